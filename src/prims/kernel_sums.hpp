// Kernel-density row sums from a query x training matrix product: for each
// query row, the sum over the training rows of a kernel-density profile of
// the pair distance, with the row's shift, in one pass over the product
// (two for the shifted profiles) and without a distance matrix.
#pragma once
#include "prims/prim.hpp"
#include <cstddef>
#include <cstdint>

#include "device/device_array.hpp"
#include "device/pool.hpp"

namespace zorv_prims::kernel_sums {

using device_array::DeviceArray;
using pool::BufferPool;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;

// A new pooled array of 2 * rows values: entry i the sum over the n columns
// of row i's profile values, entry rows + i its shift. The pair distance is
// the norm form r^2 = max((qn[qn_offset + i] + yn[j]) - 2 xy[i * n + j], 0)
// (NaN kept), r its square root. Kernel codes: 0 gaussian (on r^2), 1 tophat,
// 2 epanechnikov (on r^2), 3 exponential (on r), 4 linear, 5 cosine. The
// compact kernels' shift is 0; the gaussian's and the exponential's is the
// row's least r^2 or r, and their sum is that of exp(-(v - shift) c),
// c = 1 / (2 h^2) or 1 / h, so that the row's log-sum is ln(sum) - shift c.
//
// The columns run in ranges that keep each invocation within half the
// device's loop budget, one launch per range and phase; a split changes only
// the grouping of the additions. Checks, in order (nothing is launched on
// failure):
//   rows or n zero, or len(xy) != rows * n      ShapeMismatch "xy" (rows, n, len)
//   len(qn) < qn_offset + rows                  ShapeMismatch "qn" (rows, 1, len)
//   len(yn) != n                                ShapeMismatch "yn" (n, 1, len)
//   kernel code above 5                         ShapeMismatch "kernel" (kernel, 0, 6)
//   rows * n or 2 * rows past 32 bits           GeometryOverflow "kde_row_sums"
template <class F>
PrimResult<DeviceArray<F>> kde_row_sums(BufferPool& pool, const DeviceArray<F>& xy, const DeviceArray<F>& qn,
                                        size_t qn_offset, const DeviceArray<F>& yn, size_t rows, size_t n,
                                        uint8_t kernel, F h);

}  // namespace zorv_prims::kernel_sums
