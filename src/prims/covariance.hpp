// The covariance matrix of the columns of a device matrix, on the device.
//
// For the row-major n x d matrix `a` (row s is sample s):
//   result[i][j] = (1 / (n - ddof)) * sum_s (a[s][i] - m_i) * (a[s][j] - m_j),
// with m_j the mean of column j: np.cov(a, rowvar=False, ddof=ddof). The
// chain is the column means, a centred copy, the product Xc^T * Xc and a
// scaling in place; the result is the product as the matrix multiplication
// delivers it (nothing symmetrises it).
#pragma once
#include "prims/prim.hpp"
#include <cstddef>
#include <cstdint>
#include <optional>

#include "device/device_array.hpp"

namespace zorv_prims::covariance {

using device_array::DeviceArray;
using pool::BufferPool;
using zorv_core::error::PrimResult;

// Returns the d x d result: `out` when one is given (taken over by the call),
// else a new pooled array owned by the caller. Checks, in order, before any
// allocation or launch:
//   n = 0, d = 0, n * d overflowing or differing from the length of `a`:
//     ShapeMismatch naming "a" (rows n, cols d, len of a);
//   n <= ddof: DimensionMismatch naming "n_samples-ddof" (lhs n, rhs ddof);
//   `out` given with a length other than d * d: ShapeMismatch naming "out";
//   n * d or d * d past 32 bits: GeometryOverflow naming "covariance".
// On any failure `out` is dropped. Errors of the column means and of the
// matrix product are returned unchanged. Large matrices run on folded grids.
template <class F>
PrimResult<DeviceArray<F>> covariance(BufferPool& pool, const DeviceArray<F>& a, size_t n_samples, size_t d,
                                      uint32_t ddof, std::optional<DeviceArray<F>> out);

// The same with the column means of `a` given (d values, as column_reduce
// with the mean operation gives them), for callers that hold them already:
// the result is the one `covariance` gives, without a second reduction.
// `means` of another length than d is ShapeMismatch "means" (1, d, len),
// checked after the checks above.
template <class F>
PrimResult<DeviceArray<F>> covariance_with_means(BufferPool& pool, const DeviceArray<F>& a, size_t n_samples,
                                                 size_t d, uint32_t ddof, const DeviceArray<F>& means,
                                                 std::optional<DeviceArray<F>> out);

}  // namespace zorv_prims::covariance
