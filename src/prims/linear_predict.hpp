// Linear predictions y = X·w + b on the device, for an n × d row-major X, d
// coefficients and an intercept (element 0 of `bias`; longer bias arrays are
// accepted, their other elements ignored).
//
// Kernels: `linear_predict_bias_shared` (64 rows per workgroup through a
// shared tile) when 24 ≤ d ≤ 64, the switch LR_PREDICT_GATHER was unset at
// the first prediction of the process, and the device's workgroup shared
// memory holds 4,224 elements of F; `linear_predict_bias` (one row per
// invocation) otherwise. Both give the same bits: every row is summed as
// ((…((0 + x[r,0]·coef[0]) + x[r,1]·coef[1]) + …) + x[r,d−1]·coef[d−1]) + bias[0],
// each product rounded before its addition. Rows wider than feature_chunk()
// run through several launches of `linear_predict_bias`, each adding the
// next feature_chunk() terms to the partial sums the previous one left in
// the output, which keeps that order and its bits.
#pragma once
#include "prims/prim.hpp"
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "device/launch.hpp"

namespace zorv_prims::linear_predict {

using device_array::DeviceArray;
using pool::BufferPool;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;

// Whether the tiled kernel runs for d features of `element_bytes` bytes: true
// exactly when 24 ≤ d ≤ 64, FORCE_GATHER is false, and element_bytes · 4,224
// ≤ the device's workgroup shared memory. FORCE_GATHER is fixed at the first
// call in the process (before the range test): true when LR_PREDICT_GATHER is
// set to any valid UTF-8 value in the process environment, the empty string
// and "0" included (read there directly, not through the overrides); later
// changes have no effect. The device is asked only when d is in range
// and the switch is false.
bool use_shared_predict(size_t d, size_t element_bytes);

// Features one launch of `linear_predict_bias` adds per row: half the
// device's per-invocation loop budget (capability::loop_budget()), at least 1.
uint32_t feature_chunk();

// Grid of the tiled kernel: t = max(nblocks, 1), y = ceil(t / L),
// x = ceil(t / y), workgroups of 64 × 1 × 1, with L the device's
// per-dimension limit (65,535 on every real device).
LaunchDims launch_cubes_block(uint32_t nblocks);

// Checks, in order, before any pool or device work:
//   n = 0, d = 0, n·d overflows or len(x) ≠ n·d → ShapeMismatch "x" (n, d, len(x))
//   len(coef) ≠ d                               → DimensionMismatch "n_features" (len(coef), d)
//   bias empty                                  → ShapeMismatch "bias" (1, 1, 0)
// Returns a new pooled array of n predictions (the caller owns it); nothing
// is read back.
template <class F>
PrimResult<DeviceArray<F>> linear_predict(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& coef,
                                          const DeviceArray<F>& bias, size_t n, size_t d);

// The products Xᵀr of the residual r = y − X·w of least squares, in two
// launches whatever the worker count: linear_residual_xtr, one workgroup of
// 64 per block of rows (residual_blocks), forms each row's residual
// y[r] − x[r, ·]·coef in F (the product summed in the order linear_predict
// sums it) and each block's partial Σ x[r, c]·res[r] over its rows in
// ascending order; linear_xtr_reduce adds the partials in ascending block
// order. Checks, in order, before any pool or device work: the x shape and
// coef length as linear_predict, then len(y) ≠ n → ShapeMismatch "y"
// (n, 1, len(y)), n·d past 2^32 − 1 → GeometryOverflow, no block plan
// within the loop budget → Refused "residual_xtr". Returns a new
// pooled array of d values; nothing is read back.
template <class F>
PrimResult<DeviceArray<F>> residual_xtr(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& coef,
                                        const DeviceArray<F>& y, size_t n, size_t d);

// Row blocks of residual_xtr, from n, d and the loop budget B alone: with
// h = floor(B / 2), c = ceil(d / 64) and a run of 64 rows costing
// p = d + 65·c + 1 loop iterations per invocation, q runs a block, q =
// max(ceil(n / (64·h)), min(4, floor((h − c) / p))): blocks of 256 rows
// where the budget allows, longer ones where the blocks would be more than
// the reduction's invocations can loop over. rows_per_block = 64·q, nblocks
// = ceil(n / rows_per_block); both 0 (no plan) when q·p + c > h.
struct ResidualBlocks {
  uint64_t rows_per_block = 0;
  uint64_t nblocks = 0;
};
ResidualBlocks residual_blocks(uint64_t n, uint64_t d);

// Scans x for non-finite values first (host_parallel::all_finite). Some
// value not finite: the shape checks above are run on the host and their
// first failure returned, else
// ({}, false), with nothing uploaded or launched. All finite: x is uploaded
// into a pooled buffer, predicted, read back (the pool's `readbacks` counter
// rises by one), and both buffers go back to the pool: ({predictions}, true).
// Repeated calls of one shape keep the pool at a fixed size.
template <class F>
PrimResult<std::pair<std::vector<F>, bool>> linear_predict_from_host(BufferPool& pool, std::span<const F> x,
                                                                     const DeviceArray<F>& coef,
                                                                     const DeviceArray<F>& bias, size_t n, size_t d);

}  // namespace zorv_prims::linear_predict
