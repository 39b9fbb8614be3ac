// k-means assignment kernels (src/kernels/glsl/kmeans.glsl): identity records,
// launch binders, and whole-work launchers.
//
// Two levels:
// - `<kernel>::launch(client, count, size, ...)` queues one launch on the
//   caller's geometry and checks nothing but its loop range: the features (or,
//   for argmin_dist_rows, the centres) [j0, j1) of that launch, which must lie
//   within the whole loop and within capability::loop_budget() iterations
//   (GeometryOverflow otherwise). The overload without j0, j1 covers the whole
//   loop in one launch.
// - `<kernel>::launch_all(...)` queues the kernel over all of its work: it
//   refuses u32 index products that do not fit (GeometryOverflow naming the
//   product) and bindings shorter than the work (ShapeMismatch naming the
//   binding) before anything is queued, lays the work over 256-wide
//   workgroups on the folded grid of launch_dims_1d_folded, and splits the
//   loop into consecutive ranges of at most loop_range() iterations, one
//   launch each. The split does not change any result bit. No work (a zero
//   work count) queues nothing.
#pragma once
#include <cstdint>

#include "device/pool.hpp"
#include "kernels/kernel.hpp"

namespace zorv_kernels::kmeans {

using zorv_device::pool::BufferPool;

// Workgroup width of every launch made by launch_all.
inline constexpr uint32_t kWidth = 256;

// Loop iterations one launch_all launch gives each invocation: half the
// device's loop budget, at least 1.
uint32_t loop_range();

inline const KernelDef DistDirect2dInfo{"dist_direct_2d",
                                        "kmeans.glsl",
                                        {{"x", "F", Access::Read},
                                         {"centers", "F", Access::Read},
                                         {"dmat", "F", Access::ReadWrite}},
                                        {{"n", "uint"}, {"d", "uint"}, {"k", "uint"}, {"j0", "uint"}, {"j1", "uint"}}};

inline const KernelDef DistDirect2dC4Info{"dist_direct_2d_c4",
                                          "kmeans.glsl",
                                          {{"x", "F", Access::Read},
                                           {"centers", "F", Access::Read},
                                           {"dmat", "F", Access::ReadWrite}},
                                          {{"n", "uint"}, {"d", "uint"}, {"k", "uint"}, {"j0", "uint"}, {"j1", "uint"}}};

inline const KernelDef ArgminDistRowsInfo{"argmin_dist_rows",
                                          "kmeans.glsl",
                                          {{"dmat", "F", Access::Read},
                                           {"labels", "uint", Access::ReadWrite},
                                           {"dist", "F", Access::ReadWrite}},
                                          {{"n", "uint"}, {"k", "uint"}, {"j0", "uint"}, {"j1", "uint"}}};

inline const KernelDef InertiaRowsInfo{"inertia_rows",
                                       "kmeans.glsl",
                                       {{"x", "F", Access::Read},
                                        {"centers", "F", Access::Read},
                                        {"labels", "uint", Access::Read},
                                        {"out", "F", Access::ReadWrite}},
                                       {{"n", "uint"}, {"d", "uint"}, {"j0", "uint"}, {"j1", "uint"}}};

inline const KernelDef RowSqnormInfo{"row_sqnorm",
                                     "kmeans.glsl",
                                     {{"x", "F", Access::Read}, {"out", "F", Access::ReadWrite}},
                                     {{"n", "uint"}, {"d", "uint"}, {"j0", "uint"}, {"j1", "uint"}}};

// `part` holds per-row partial sums between the launches of a split feature
// loop; a launch that covers every feature never touches it.
inline const KernelDef KmeansppMind2Info{"kmeanspp_mind2",
                                         "kmeans.glsl",
                                         {{"x", "F", Access::Read},
                                          {"min_d2", "F", Access::ReadWrite},
                                          {"part", "F", Access::ReadWrite}},
                                         {{"center_idx", "uint"},
                                          {"first", "uint"},
                                          {"n", "uint"},
                                          {"d", "uint"},
                                          {"j0", "uint"},
                                          {"j1", "uint"}}};

inline const KernelDef GatherRowsIdxInfo{"gather_rows_idx",
                                         "kmeans.glsl",
                                         {{"x", "F", Access::Read},
                                          {"idx", "uint", Access::Read},
                                          {"out", "F", Access::Write}},
                                         {{"d", "uint"}, {"k", "uint"}}};

// dmat (n × k, row-major) [r·k + q] = Σ_j (x[r·d + j] − centers[q·d + j])²;
// one invocation per (row, centre): work count n·k.
namespace dist_direct_2d {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding centers, Binding dmat, uint32_t n,
                        uint32_t d, uint32_t k, uint32_t j0, uint32_t j1);
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding centers, Binding dmat, uint32_t n,
                        uint32_t d, uint32_t k);
template <class F>
PrimResult<void> launch_all(Client& client, const Binding& x, const Binding& centers, const Binding& dmat,
                            uint32_t n, uint32_t d, uint32_t k);
}  // namespace dist_direct_2d

// The same matrix, one invocation per row and group of four consecutive
// centres: work count n·ceil(k / 4). Bit for bit equal to dist_direct_2d.
namespace dist_direct_2d_c4 {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding centers, Binding dmat, uint32_t n,
                        uint32_t d, uint32_t k, uint32_t j0, uint32_t j1);
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding centers, Binding dmat, uint32_t n,
                        uint32_t d, uint32_t k);
template <class F>
PrimResult<void> launch_all(Client& client, const Binding& x, const Binding& centers, const Binding& dmat,
                            uint32_t n, uint32_t d, uint32_t k);
}  // namespace dist_direct_2d_c4

// labels[r], dist[r]: the nearest centre of row r of dmat (n × k) and its
// distance; ties go to the lowest index, NaN ranks after every number (see
// the kernel file). Work count n; the loop runs over the k centres.
namespace argmin_dist_rows {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding dmat, Binding labels, Binding dist, uint32_t n,
                        uint32_t k, uint32_t j0, uint32_t j1);
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding dmat, Binding labels, Binding dist, uint32_t n,
                        uint32_t k);
template <class F>
PrimResult<void> launch_all(Client& client, const Binding& dmat, const Binding& labels, const Binding& dist,
                            uint32_t n, uint32_t k);
}  // namespace argmin_dist_rows

// out[r] = Σ_j (x[r·d + j] − centers[labels[r]·d + j])²; work count n. The
// labels and the size of centers are not examined (a label past the centre
// rows reads zeros, never memory outside the binding).
namespace inertia_rows {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding centers, Binding labels,
                        Binding out, uint32_t n, uint32_t d, uint32_t j0, uint32_t j1);
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding centers, Binding labels,
                        Binding out, uint32_t n, uint32_t d);
template <class F>
PrimResult<void> launch_all(Client& client, const Binding& x, const Binding& centers, const Binding& labels,
                            const Binding& out, uint32_t n, uint32_t d);
}  // namespace inertia_rows

// out[r] = Σ_j x[r·d + j]²; work count n.
namespace row_sqnorm {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding out, uint32_t n, uint32_t d,
                        uint32_t j0, uint32_t j1);
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding out, uint32_t n, uint32_t d);
template <class F>
PrimResult<void> launch_all(Client& client, const Binding& x, const Binding& out, uint32_t n, uint32_t d);
}  // namespace row_sqnorm

// min_d2[r] becomes s = Σ_j (x[r·d + j] − x[center_idx·d + j])² when first = 1,
// otherwise only where s ranks before it (strictly smaller, or the stored
// value is NaN and s is not). Work count n.
namespace kmeanspp_mind2 {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding min_d2, Binding part,
                        uint32_t center_idx, uint32_t first, uint32_t n, uint32_t d, uint32_t j0, uint32_t j1);
// The whole feature loop in one launch; `part` is then bound to min_d2 and untouched.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding min_d2, uint32_t center_idx,
                        uint32_t first, uint32_t n, uint32_t d);
// Also refuses center_idx ≥ n (ShapeMismatch "center_idx"). A split feature
// loop keeps its partial sums in a buffer of n values from `pool`, returned
// to it afterwards; one that fits in one launch takes no buffer.
template <class F>
PrimResult<void> launch_all(BufferPool& pool, const Binding& x, const Binding& min_d2, uint32_t center_idx,
                            bool first, uint32_t n, uint32_t d);
}  // namespace kmeanspp_mind2

// out (k × d, row-major) row r = row idx[r] of x; work count k·d, no loop.
// The indices are not compared with the source rows here (their caller does
// that); one past the source reads zeros, never memory outside the binding.
namespace gather_rows_idx {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding idx, Binding out, uint32_t d,
                        uint32_t k);
template <class F>
PrimResult<void> launch_all(Client& client, const Binding& x, const Binding& idx, const Binding& out, uint32_t d,
                            uint32_t k);
}  // namespace gather_rows_idx

}  // namespace zorv_kernels::kmeans
