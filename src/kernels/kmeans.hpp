// k-means kernels (src/kernels/glsl/kmeans.glsl): identity records, launch
// binders and the geometry facts of their variants, for the assignment side
// (centre distances, nearest centres, inertia terms, row norms, k-means++
// minima, row gathers) and the update side (centroid partial sums and counts,
// their reduction, one-hot labels, label counts and differences, column
// statistics, block sums).
//
// `<kernel>::launch(client, count, size, ...)` queues one launch on the
// caller's geometry and checks nothing but its loop range: the features (or,
// for argmin_dist_rows and assign_rows_fused, the centres; for the row-block
// kernels, the row offsets within a block; for the reductions, the blocks)
// [j0, j1) of that launch, which must lie within the whole loop and within
// capability::loop_budget() iterations (GeometryOverflow otherwise). The
// overload without a range, where there is one, covers the whole loop in one
// launch. A launch with j0 > 0 resumes from the partial result an earlier one
// left in its output, so a loop split over consecutive ranges gives the bits
// of one launch. The drivers that cover a kernel's whole work (their checks,
// grids, row blocks and loop ranges) are zorv_prims::kmeans::pass.
//
// Row blocks (the update side): block b covers rows
// [b·rows_per_block, min((b + 1)·rows_per_block, n)); partials are written for
// every block below nblocks, zeros included, so output buffers need no
// clearing.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernels/kernel.hpp"

namespace zorv_kernels::kmeans {

// Workgroup width of the row and pair kernels' launches.
inline constexpr uint32_t kWidth = 256;
// Workgroup width of the kernels with few invocations (one per block, per
// cluster or per centre cell), so that they spread over more workgroups.
inline constexpr uint32_t kNarrowWidth = 64;

// Loop iterations the drivers give each invocation of one launch: half the
// device's loop budget, at least 1.
uint32_t loop_range();

// Whether the kernels that hand values round by subgroup broadcasts run on
// the active device: CPU devices with subgroups, whose subgroups are always
// as wide as they report and which pay every buffer load per invocation (the
// kernels assume a workgroup or chunk of that width is one subgroup).
bool broadcast_device();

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
// loop; a launch that covers every feature never touches it. The element type
// of x is the option XV: F, or its 4-wide vector on the unrolled path.
inline const KernelDef KmeansppMind2Info{"kmeanspp_mind2",
                                         "kmeans.glsl",
                                         {{"x", "XV", Access::Read},
                                          {"min_d2", "F", Access::ReadWrite},
                                          {"part", "F", Access::ReadWrite}},
                                         {{"center_idx", "uint"},
                                          {"first", "uint"},
                                          {"n", "uint"},
                                          {"d", "uint"},
                                          {"j0", "uint"},
                                          {"j1", "uint"},
                                          {"row0", "uint"}}};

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
}  // namespace inertia_rows

// out[r] = Σ_j x[r·d + j]²; work count n.
namespace row_sqnorm {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding out, uint32_t n, uint32_t d,
                        uint32_t j0, uint32_t j1);
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding out, uint32_t n, uint32_t d);
}  // namespace row_sqnorm

// min_d2[r] becomes s = Σ_j (x[r·d + j] − x[center_idx·d + j])² when first = 1,
// otherwise only where s ranks before it (strictly smaller, or the stored
// value is NaN and s is not). Work count n.
namespace kmeanspp_mind2 {
// The rows [row0, n) (absolute indices into x, min_d2 and part, so that the
// centre row may lie outside them).
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding min_d2, Binding part,
                        uint32_t center_idx, uint32_t first, uint32_t n, uint32_t d, uint32_t j0, uint32_t j1,
                        uint32_t row0 = 0);
// The whole feature loop in one launch; `part` is then bound to min_d2 and untouched.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding min_d2, uint32_t center_idx,
                        uint32_t first, uint32_t n, uint32_t d);
// The variant unrolled over the d features, for the d the fused assignment
// serves (assign_rows_fused::supported): the centre row is shared by subgroup
// broadcasts and one launch covers every feature of the rows [row0, n). Rows
// are read as 4-wide vectors where d and the binding of x allow. The same
// bits as the plain form. Workgroups of kWidth invocations.
template <class F>
PrimResult<void> launch_unrolled(Client& client, Dim3 count, Dim3 size, Binding x, Binding min_d2,
                                 uint32_t center_idx, uint32_t first, uint32_t n, uint32_t d, uint32_t row0);
}  // namespace kmeanspp_mind2

// out (k × d, row-major) row r = row idx[r] of x; work count k·d, no loop.
// The indices are not compared with the source rows here (their caller does
// that); one past the source reads zeros, never memory outside the binding.
namespace gather_rows_idx {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding idx, Binding out, uint32_t d,
                        uint32_t k);
}  // namespace gather_rows_idx

// ---- fused assignment ----------------------------------------------------------

// Workgroup width of assign_rows_fused.
inline constexpr uint32_t kFusedWidth = 64;
// Largest feature count assign_rows_fused is compiled for.
inline constexpr uint32_t kFusedMaxFeatures = 128;

inline const KernelDef AssignRowsFusedInfo{"assign_rows_fused",
                                           "kmeans.glsl",
                                           {{"x", "F", Access::Read},
                                            {"centers", "F", Access::Read},
                                            {"labels", "uint", Access::ReadWrite},
                                            {"dist", "F", Access::ReadWrite}},
                                           {{"n", "uint"}, {"q0", "uint"}, {"q1", "uint"}}};

// labels[r], dist[r] for every row of x (n × d) against centers (k × d)
// without a distance matrix: the same values, bit for bit, as
// dist_direct_2d followed by argmin_dist_rows. A variant is compiled per
// (d, rows per invocation, subgroup width); it needs subgroups. Workgroups
// of kFusedWidth invocations, rows_per_invocation rows each.
namespace assign_rows_fused {
// Whether the kernel serves d features on the active device:
// broadcast_device() and 1 ≤ d ≤ kFusedMaxFeatures.
bool supported(uint32_t d);
// Rows each invocation keeps in registers for n rows of d features and k
// centres: more for larger assignments, 1 to 16.
uint32_t rows_per_invocation(uint32_t n, uint32_t d, uint32_t k);
// `rows` rows an invocation (0: rows_per_invocation(n, d, k)).
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding centers, Binding labels,
                        Binding dist, uint32_t n, uint32_t d, uint32_t k, uint32_t q0, uint32_t q1,
                        uint32_t rows = 0);
}  // namespace assign_rows_fused

// ---- centroid update -------------------------------------------------------------

// The shared-memory kernel is compiled per (d, k·d, vector width, workgroup
// width, whether it counts); its element type option XV (F or a 4-wide
// vector of F) types x and psums.
inline const KernelDef CentroidSumcountSharedInfo{"centroid_sumcount_shared",
                                                  "kmeans.glsl",
                                                  {{"x", "XV", Access::Read},
                                                   {"labels", "uint", Access::Read},
                                                   {"psums", "XV", Access::ReadWrite},
                                                   {"pcounts", "uint", Access::ReadWrite}},
                                                  {{"n", "uint"},
                                                   {"nblocks", "uint"},
                                                   {"rows_per_block", "uint"},
                                                   {"i0", "uint"},
                                                   {"i1", "uint"}}};

inline const KernelDef CentroidSumcountBlockedInfo{"centroid_sumcount_blocked",
                                                   "kmeans.glsl",
                                                   {{"x", "F", Access::Read},
                                                    {"labels", "uint", Access::Read},
                                                    {"psums", "F", Access::ReadWrite},
                                                    {"pcounts", "uint", Access::ReadWrite}},
                                                   {{"n", "uint"},
                                                    {"d", "uint"},
                                                    {"k", "uint"},
                                                    {"nblocks", "uint"},
                                                    {"rows_per_block", "uint"},
                                                    {"i0", "uint"},
                                                    {"i1", "uint"}}};

inline const KernelDef CentroidReducePartialsInfo{"centroid_reduce_partials",
                                                  "kmeans.glsl",
                                                  {{"psums", "F", Access::Read},
                                                   {"pcounts", "uint", Access::Read},
                                                   {"sums", "F", Access::ReadWrite},
                                                   {"counts", "uint", Access::ReadWrite}},
                                                  {{"d", "uint"}, {"k", "uint"}, {"b0", "uint"}, {"b1", "uint"}}};

inline const KernelDef OnehotFromLabelsInfo{"onehot_from_labels",
                                            "kmeans.glsl",
                                            {{"labels", "uint", Access::Read}, {"onehot", "F", Access::Write}},
                                            {{"n", "uint"}, {"k", "uint"}}};

inline const KernelDef CountBlockedInfo{"count_blocked",
                                        "kmeans.glsl",
                                        {{"labels", "uint", Access::Read}, {"pcounts", "uint", Access::ReadWrite}},
                                        {{"n", "uint"},
                                         {"k", "uint"},
                                         {"nblocks", "uint"},
                                         {"rows_per_block", "uint"},
                                         {"i0", "uint"},
                                         {"i1", "uint"}}};

inline const KernelDef CountReduceInfo{"count_reduce",
                                       "kmeans.glsl",
                                       {{"pcounts", "uint", Access::Read}, {"counts", "uint", Access::ReadWrite}},
                                       {{"k", "uint"}, {"b0", "uint"}, {"b1", "uint"}}};

inline const KernelDef LabelsDiffBlockedInfo{"labels_diff_blocked",
                                             "kmeans.glsl",
                                             {{"a", "uint", Access::Read},
                                              {"b", "uint", Access::Read},
                                              {"out", "uint", Access::ReadWrite}},
                                             {{"n", "uint"},
                                              {"nblocks", "uint"},
                                              {"rows_per_block", "uint"},
                                              {"out_offset", "uint"},
                                              {"i0", "uint"},
                                              {"i1", "uint"}}};

inline const KernelDef ColSumBlockedInfo{"col_sum_blocked",
                                         "kmeans.glsl",
                                         {{"x", "F", Access::Read}, {"psums", "F", Access::ReadWrite}},
                                         {{"n", "uint"},
                                          {"d", "uint"},
                                          {"nblocks", "uint"},
                                          {"rows_per_block", "uint"},
                                          {"i0", "uint"},
                                          {"i1", "uint"}}};

inline const KernelDef ColSqdiffBlockedInfo{"col_sqdiff_blocked",
                                            "kmeans.glsl",
                                            {{"x", "F", Access::Read},
                                             {"means", "F", Access::Read},
                                             {"psumsq", "F", Access::ReadWrite}},
                                            {{"n", "uint"},
                                             {"d", "uint"},
                                             {"nblocks", "uint"},
                                             {"rows_per_block", "uint"},
                                             {"i0", "uint"},
                                             {"i1", "uint"}}};

inline const KernelDef BlockSumFInfo{"block_sum_f",
                                     "kmeans.glsl",
                                     {{"v", "F", Access::Read}, {"out", "F", Access::ReadWrite}},
                                     {{"n", "uint"},
                                      {"nblocks", "uint"},
                                      {"rows_per_block", "uint"},
                                      {"i0", "uint"},
                                      {"i1", "uint"}}};

// The row-block geometry shared by the update kernels: nblocks blocks of
// rows_per_block rows over n rows.
struct Blocks {
  uint32_t nblocks = 0;
  uint32_t rows_per_block = 0;
};

// psums (nblocks × k × d)[(b·k + q)·d + j]: Σ of feature j over the rows of
// block b labelled q, kept in workgroup memory (one workgroup per block);
// rows labelled k or more are left out. With `counts`, also pcounts
// (nblocks × k)[b·k + q], the rows of block b labelled q (else pcounts is
// not touched). Needs k·d·size(F) bytes of workgroup memory, and k·4 more
// with `counts` (`fits`). The workgroup is one subgroup where
// broadcast_device() (it hands the labels round by broadcasts), else 64 wide.
namespace centroid_sumcount_shared {
// Whether the kernel's workgroup memory (k·d sums of `elem_bytes`, and k
// counts with `counts`) fits the device and its fixed loops the loop budget.
bool fits(uint64_t k, uint64_t d, size_t elem_bytes, bool counts);
// The row offsets of every block one launch may walk within loop_range()
// iterations (a multiple of the workgroup width, at least one width); the
// launch itself refuses a range whose loops pass the device's budget.
uint32_t offsets_per_launch(uint64_t k, uint64_t d);
// One workgroup per block on the grid `count` (the workgroup size is the
// kernel's own).
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Binding x, Binding labels, Binding psums, Binding pcounts,
                        uint32_t n, uint32_t d, uint32_t k, Blocks blocks, bool counts, uint32_t i0, uint32_t i1);
}  // namespace centroid_sumcount_shared

// psums as above and pcounts (nblocks × k)[b·k + q], the rows of block b
// labelled q; one invocation per (block, cluster, feature), no workgroup
// memory; rows labelled k or more count nowhere.
namespace centroid_sumcount_blocked {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding labels, Binding psums,
                        Binding pcounts, uint32_t n, uint32_t d, uint32_t k, Blocks blocks, uint32_t i0, uint32_t i1);
}  // namespace centroid_sumcount_blocked

// sums (k × d)[q·d + j] = Σ_b psums[b·k·d + q·d + j] and counts[q] =
// Σ_b pcounts[b·k + q], the blocks added in ascending order.
namespace centroid_reduce_partials {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding psums, Binding pcounts, Binding sums,
                        Binding counts, uint32_t d, uint32_t k, uint32_t b0, uint32_t b1);
}  // namespace centroid_reduce_partials

// onehot (n × k)[r·k + q] = 1 when labels[r] = q, else 0.
namespace onehot_from_labels {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding labels, Binding onehot, uint32_t n,
                        uint32_t k);
}  // namespace onehot_from_labels

// pcounts (nblocks × k)[b·k + q]: the rows of block b labelled q (u32 only).
namespace count_blocked {
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding labels, Binding pcounts, uint32_t n,
                        uint32_t k, Blocks blocks, uint32_t i0, uint32_t i1);
}  // namespace count_blocked

// counts[q] = Σ_b pcounts[b·k + q] (u32 only).
namespace count_reduce {
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding pcounts, Binding counts, uint32_t k,
                        uint32_t b0, uint32_t b1);
}  // namespace count_reduce

// out[out_offset + b]: the rows of block b where a and b differ (u32 only).
namespace labels_diff_blocked {
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding a, Binding b, Binding out, uint32_t n,
                        Blocks blocks, uint32_t out_offset, uint32_t i0, uint32_t i1);
}  // namespace labels_diff_blocked

// psums (nblocks × d)[b·d + j]: Σ of column j over the rows of block b.
namespace col_sum_blocked {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding psums, uint32_t n, uint32_t d,
                        Blocks blocks, uint32_t i0, uint32_t i1);
}  // namespace col_sum_blocked

// psumsq (nblocks × d)[b·d + j]: Σ of (x[r·d + j] − means[j])² over the rows of block b.
namespace col_sqdiff_blocked {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding means, Binding psumsq, uint32_t n,
                        uint32_t d, Blocks blocks, uint32_t i0, uint32_t i1);
}  // namespace col_sqdiff_blocked

// out[b]: Σ of v over block b.
namespace block_sum_f {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding v, Binding out, uint32_t n, Blocks blocks,
                        uint32_t i0, uint32_t i1);
}  // namespace block_sum_f

}  // namespace zorv_kernels::kmeans
