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
//    Results are reproducible run to run: every sum follows a fixed order.
//  - product: two general matrix products, XᵀX = gemm(xᵀ, x) and
//    Xᵀy = gemm(xᵀ, y) (prims/gemm).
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

}  // namespace zorv_prims::gram
