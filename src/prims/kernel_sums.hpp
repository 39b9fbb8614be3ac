// Row sums from a query x training matrix product, without a distance or
// kernel-value matrix:
//  - `kde_row_sums`: per query row, the sum over the training rows of a
//    kernel-density profile of the pair distance, with the row's shift, in
//    one pass over the product;
//  - `kernel_row_sums`: per query row, the kernel values against the training
//    rows times a weight matrix, K(q, x) w, in one pass.
#pragma once
#include "prims/prim.hpp"
#include <cstddef>
#include <cstdint>

#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "prims/kernel_matrix.hpp"

namespace zorv_prims::kernel_sums {

using device_array::DeviceArray;
using pool::BufferPool;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;

// The row stride of the products these sums read: n rounded up to a
// multiple of 4 (the kernels load four columns at a time). The product is
// rows x n in a rows x row_stride(n) array; the padding is never read.
size_t row_stride(size_t n);

// A new pooled array of 2 * rows values: entry i the sum over the n columns
// of row i's profile values, entry rows + i its shift. The pair distance is
// the norm form r^2 = max((qn[qn_offset + i] + yn[j]) - 2 xy[i * ld + j], 0)
// (NaN kept), r its square root, with ld = row_stride(n) and yn holding ld
// values (the padding unread). Kernel codes: 0 gaussian (on r^2), 1 tophat,
// 2 epanechnikov (on r^2), 3 exponential (on r), 4 linear, 5 cosine. The
// compact kernels' shift is 0; the gaussian's and the exponential's is the
// row's least r^2 or r, and their sum is that of exp(-(v - shift) c),
// c = 1 / (2 h^2) or 1 / h, so that the row's log-sum is ln(sum) - shift c.
//
// The columns run in ranges that keep each invocation within half the
// device's loop budget, one launch per range; a split changes only the
// grouping of the additions. Checks, in order (nothing is launched on
// failure):
//   rows or n zero, or len(xy) != rows * ld     ShapeMismatch "xy" (rows, ld, len)
//   len(qn) < qn_offset + rows                  ShapeMismatch "qn" (rows, 1, len)
//   len(yn) != ld                               ShapeMismatch "yn" (ld, 1, len)
//   kernel code above 5                         ShapeMismatch "kernel" (kernel, 0, 6)
//   rows * n or 2 * rows past 32 bits           GeometryOverflow "kde_row_sums"
template <class F>
PrimResult<DeviceArray<F>> kde_row_sums(BufferPool& pool, const DeviceArray<F>& xy, const DeviceArray<F>& qn,
                                        size_t qn_offset, const DeviceArray<F>& yn, size_t rows, size_t n,
                                        uint8_t kernel, F h);

// kde_row_sums over squared distances summed from the coordinate differences
// (no norm form to cancel): d2 holds rows x row_stride(n) values, row i's
// squared distances to the n training rows first (the padding unread), as
// distance_direct gives them against training rows padded to row_stride(n)
// rows. The same sums, shifts, ranges and checks ("xy" naming d2) otherwise.
template <class F>
PrimResult<DeviceArray<F>> kde_row_sums_direct(BufferPool& pool, const DeviceArray<F>& d2, size_t rows, size_t n,
                                               uint8_t kernel, F h);

// Whether one group of four training rows of kernel_row_sums fits half the
// loop budget (d + 29 ceil(t / 4) iterations), so that the call can be made.
bool kernel_row_sums_fits(size_t d, size_t t);

// A new pooled m x t array: row i is sum_j k(q_i, x_j) w[j], j ascending,
// with the kernel value from the product xy = q x^T (m x n in an
// m x row_stride(n) array): the product
// itself (linear), exp(-gamma max((|q_i|^2 + yn[j]) - 2 xy_ij, 0)) (RBF, the
// query norms summed from q), power(gamma xy_ij + coef0, degree) or
// tanh(gamma xy_ij + coef0). The training rows run in ranges within half the
// loop budget, one launch each, with the same bits as one launch. Checks, in
// order (nothing is launched on failure):
//   m or d zero, or len(q) != m * d           ShapeMismatch "q" (m, d, len)
//   n zero, or len(xy) != m * ld              ShapeMismatch "xy" (m, ld, len)
//   len(yn) != n (RBF only)                   ShapeMismatch "yn" (n, 1, len)
//   t zero, or len(w) != n * t                ShapeMismatch "w" (n, t, len)
//   m * t, m * d or m * n past 32 bits, or
//   one training row past the budget          GeometryOverflow "kernel_row_sums"
template <class F>
PrimResult<DeviceArray<F>> kernel_row_sums(BufferPool& pool, const DeviceArray<F>& q, size_t m, size_t d,
                                           const DeviceArray<F>& xy, size_t n, const DeviceArray<F>* yn,
                                           const kernel_matrix::Kernel<F>& kind, const DeviceArray<F>& w, size_t t);

}  // namespace zorv_prims::kernel_sums
