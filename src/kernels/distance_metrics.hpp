// One-thread-per-pair distance kernels (src/kernels/glsl/distance_metrics.glsl):
// Manhattan, Chebyshev and Minkowski distance matrices between the rows of two
// row-major matrices, and the removal of each point's own entry from its
// k + 1 neighbour candidates. They have no driver: callers launch them with
// their own buffers and geometry.
//
// Pair kernels: x (rows_x x cols), y (rows_y x cols), out (rows_x x rows_y,
// entry (i, j) at i * rows_y + j); every entry is written once, so `out` needs
// no clearing. Any grid whose threads cover rows_x along x and rows_y along y
// works (the usual one is ceil(rows_x / 16) x ceil(rows_y / 16) workgroups of
// 16 x 16); `metric_dims` gives that grid folded past the device's
// per-dimension limit. A launch walks the columns [col_begin, col_end) (from
// the value already in `out` when col_begin > 0, Minkowski's root taken when
// col_end = cols); the caller keeps each range within metric_column_range so
// that every invocation stays within the device's loop budget, and a split
// walk gives the same bits as one walk. The binders refuse, with
// GeometryOverflow before launching, index products that do not fit in 32
// bits.
#pragma once
#include <cstdint>

#include "device/launch.hpp"
#include "kernels/kernel.hpp"

namespace zorv_kernels::distance {

using zorv_device::LaunchDims;

namespace detail {
inline constexpr const char* kMetricsFile = "distance_metrics.glsl";
}  // namespace detail

// The last two parameters of each record are the column range of one launch.
inline const KernelDef ManhattanDistInfo{"manhattan_dist",
                                         detail::kMetricsFile,
                                         {{"x", "F", Access::Read}, {"y", "F", Access::Read}, {"out", "F", Access::ReadWrite}},
                                         {{"rows_x", "uint"}, {"rows_y", "uint"}, {"cols", "uint"},
                                          {"col_begin", "uint"}, {"col_end", "uint"}}};
inline const KernelDef ChebyshevDistInfo{"chebyshev_dist",
                                         detail::kMetricsFile,
                                         {{"x", "F", Access::Read}, {"y", "F", Access::Read}, {"out", "F", Access::ReadWrite}},
                                         {{"rows_x", "uint"}, {"rows_y", "uint"}, {"cols", "uint"},
                                          {"col_begin", "uint"}, {"col_end", "uint"}}};
inline const KernelDef MinkowskiDistInfo{"minkowski_dist",
                                         detail::kMetricsFile,
                                         {{"x", "F", Access::Read}, {"y", "F", Access::Read}, {"out", "F", Access::ReadWrite}},
                                         {{"rows_x", "uint"}, {"rows_y", "uint"}, {"cols", "uint"}, {"p", "F"},
                                          {"col_begin", "uint"}, {"col_end", "uint"}}};
inline const KernelDef SelfDropGatherInfo{"self_drop_gather",
                                          detail::kMetricsFile,
                                          {{"in_val", "F", Access::Read},
                                           {"in_idx", "uint", Access::Read},
                                           {"out_val", "F", Access::Write},
                                           {"out_idx", "uint", Access::Write}},
                                          {{"rows", "uint"}, {"k", "uint"}, {"k1", "uint"}}};

// 16 x 16 workgroups over rows_x (x) by rows_y (y), folded into z past the
// per-dimension limit; GeometryOverflow when rows_x * rows_y does not fit in
// 32 bits or the grid cannot be folded.
PrimResult<LaunchDims> metric_dims(uint64_t rows_x, uint64_t rows_y);

// Columns one launch of each pair kernel may walk within the device's loop
// budget (at least 1).
uint32_t metric_column_range(const KernelDef& kernel);

// out[i, j] = sum_t |x[i, t] - y[j, t]|, summed in F from column 0 upward.
namespace manhattan_dist {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding x, Binding y, Binding out, uint32_t rows_x,
                        uint32_t rows_y, uint32_t cols, uint32_t col_begin, uint32_t col_end);
}

// out[i, j] = max_t |x[i, t] - y[j, t]| (NaN differences never win; 0 without columns).
namespace chebyshev_dist {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding x, Binding y, Binding out, uint32_t rows_x,
                        uint32_t rows_y, uint32_t cols, uint32_t col_begin, uint32_t col_end);
}

// out[i, j] = (sum_t |x[i, t] - y[j, t]|^p)^(1/p). Callers keep p >= 1; the
// kernel computes the formula for any p.
namespace minkowski_dist {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding x, Binding y, Binding out, uint32_t rows_x,
                        uint32_t rows_y, uint32_t cols, F p, uint32_t col_begin, uint32_t col_end);
}

// Row r of the outputs (k entries) = the row's k1 candidates in order without
// the ones whose index is r (slot t takes candidate min(t + s_t, k1 - 1), s_t
// the own entries among candidates 0..t). One workgroup per row; `dims` folds
// the rows over x and y. GeometryOverflow when rows * k1 does not fit in 32
// bits or k exceeds what one invocation may loop over.
namespace self_drop_gather {
LaunchDims dims(uint32_t rows);
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding in_val, Binding in_idx, Binding out_val,
                        Binding out_idx, uint32_t rows, uint32_t k, uint32_t k1);
}  // namespace self_drop_gather

}  // namespace zorv_kernels::distance
