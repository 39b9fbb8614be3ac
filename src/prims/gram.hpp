// XᵀX and Xᵀy of a device matrix: the Gram driver and its rules.
//
// `gram_xty` forms, for x (n × d, row-major) and y (n values), the Gram matrix
// XᵀX (d × d, row-major) and the cross-product Xᵀy (d values), both left on
// the device in new pooled arrays that the caller owns. Nothing is read back.
//
// Paths:
//  - blocks (d ≤ 64 and the switch LR_GRAM_GEMM unset): the rows are cut
//    into blocks of about 256 rows; one workgroup per block accumulates the
//    block's partial XᵀX and Xᵀy (gram_xty_shared), then
//    gram_xty_reduce_partials adds the partials in ascending block order.
//    The block kernels run in launches of whole blocks of about one
//    launch's budget each.
//    Results are reproducible run to run: every sum follows a fixed order.
//  - product: two general matrix products, XᵀX = gemm(xᵀ, x) and
//    Xᵀy = gemm(xᵀ, y) (prims/gemm).
//
// `gram_xty_wide` forms the same sums of f32 data in f64 on a device with
// 64-bit floats, optionally of the data less their column means (found in f64
// in a first pass), and `gram_xty_pair` the same sums as pairs of floats on a
// device without; see below.
#pragma once
#include "prims/prim.hpp"
#include <cstddef>
#include <cstdint>
#include <utility>

#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "device/launch.hpp"

namespace zorv_prims::gram {

using device_array::DeviceArray;
using pool::BufferPool;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;

// False when LR_GRAM_GEMM is set to any value (the empty string and "0"
// included; looked up through abflag::var at every call); otherwise true
// exactly when d_squared ≤ 4,096.
bool use_shared_gram(size_t d_squared);

// Grid of `nblocks` workgroups of 64 invocations: B = max(nblocks, 1),
// y = ceil(B / L), x = ceil(B / y), with L the device's per-dimension limit
// (65,535 on every real device). The grid may hold up to y − 1 surplus
// workgroups, which the kernel turns away.
LaunchDims launch_cubes_64(uint32_t nblocks);

// Row blocks of the shared path: cap = 8,388,608 / max(d², 1) (0 when d² is
// larger), target = min(ceil(n / 256), max(cap, 64), max(1, floor(budget / 4)))
// with budget = capability::loop_budget() (the reduction kernel's
// invocations each loop twice over the blocks), rows_per_block =
// ceil(n / target), nblocks = ceil(n / rows_per_block). Requires n, d ≥ 1.
struct Blocks {
  uint64_t rows_per_block = 0;
  uint64_t nblocks = 0;
};
Blocks gram_blocks(uint64_t n, uint64_t d);

// Whether one invocation of the block kernel stays within half the loop
// budget for blocks of rows_per_block rows: rows_per_block · c + 2c ≤
// floor(budget / 2) with c = ceil(d² / 64) + 3 (at least its loop iterations
// per row: one per 4 × 4 tile it owns, and one for Xᵀy).
// When not, gram_xty takes the product path instead.
bool block_within_budget(uint64_t rows_per_block, uint64_t d);

// Checks, in order (nothing is acquired or launched on failure):
//   n = 0, d = 0, n·d overflows or len(x) ≠ n·d → ShapeMismatch "x" (n, d, len(x))
//   len(y) ≠ n                                 → ShapeMismatch "y" (n, 1, len(y))
// Errors of the product path are passed through unchanged.
template <class F>
PrimResult<std::pair<DeviceArray<F>, DeviceArray<F>>> gram_xty(BufferPool& pool, const DeviceArray<F>& x,
                                                               const DeviceArray<F>& y, size_t n, size_t d);

// The sums of f32 data in f64: `gram` (d × d, row-major) = Σ (x_r − m)(x_r − m)ᵀ
// and `xty` (d) = Σ (x_r − m)(y_r − m_y) over the rows, every value turned to
// double and the mean taken off in double before the products; `means` (d + 1)
// holds m, then m_y. With `centre` the means are those of the columns of x
// and of y, each the f64 sum of its block sums divided by n; without it they
// are zeros and the sums are those of the data themselves (each product of two
// floats exact in double, only the sums rounded). Same blocks as the shared
// path (gram_blocks), every sum in a fixed order: reproducible run to run.
// Launches, in order: gram_colsum_wide and gram_mean_wide (with `centre`),
// gram_xty_shared_wide, then gram_xty_reduce_partials in f64. Nothing is read
// back; the three arrays are new pooled arrays the caller owns.
struct WideSums {
  DeviceArray<double> gram;
  DeviceArray<double> xty;
  DeviceArray<double> means;
};

// Whether gram_xty_pair can run: 1 ≤ d ≤ 64, n ≥ 1, n·d ≤ 2^32 − 1 and
// blocks within the loop budget (block_within_budget of gram_blocks(n, d)).
// gram_xty_wide needs 64-bit floats on the device too
// (capability::feature_enabled).
bool pair_available(size_t n, size_t d);
bool wide_available(size_t n, size_t d);

// Checks, in order: the shape checks of gram_xty (the same errors); then
// !wide_available(n, d) → Refused "gram_xty_wide" ("needs 64-bit floats on the
// device, at most 64 columns and blocks within the loop budget").
PrimResult<WideSums> gram_xty_wide(BufferPool& pool, const DeviceArray<float>& x, const DeviceArray<float>& y,
                                   size_t n, size_t d, bool centre);

// The sums of gram_xty_wide for a device without 64-bit floats: each value
// an unevaluated pair hi + lo of floats (hi at 2k, lo at 2k + 1: `gram` 2d²,
// `xty` 2d, `means` 2(d + 1) floats), carried to about 2^-48 relative by
// error-free transformations (exact products by splitting, two-sums; kernels
// gram_colsum_pair, gram_mean_pair, gram_xty_shared_pair, gram_reduce_pair):
// a sum of k terms errs by about √k·2^-48 of its magnitudes. Data past about
// 2^115 in magnitude, or products past the float range, give values that are
// not finite: the caller scales such data. Products below about 2^-100 lose
// the low parts to underflow (data scaled into the usual band never come
// near). Same blocks, orders and checks as gram_xty_wide (Refused
// "gram_xty_pair": "needs at most 64 columns and blocks within the loop
// budget").
struct PairSums {
  DeviceArray<float> gram;
  DeviceArray<float> xty;
  DeviceArray<float> means;
};
PrimResult<PairSums> gram_xty_pair(BufferPool& pool, const DeviceArray<float>& x, const DeviceArray<float>& y,
                                   size_t n, size_t d, bool centre);

}  // namespace zorv_prims::gram
