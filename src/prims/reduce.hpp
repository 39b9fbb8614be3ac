// Reductions of device matrices: every row, or every column, of a row-major
// rows x cols matrix to one value, and one run of values to one value.
//
// Operation codes of row_reduce and column_reduce (`op`):
//   0 sum | 1 mean (sum / length) | 2 minimum | 3 maximum |
//   4 Euclidean norm (square root of the sum of squares) | 5 sum of squares.
// Kernel kinds of reduce_segment (`kind`):
//   0 sum | 1 minimum | 2 maximum | 3 sum of squares.
// Any other code is a caller bug and panics.
//
// `use_shared` != 0 selects the shared-memory kernels, which every device
// runs; 0 selects the subgroup kernels. On a device without subgroup
// operations the subgroup path gives no result (std::nullopt), launches
// nothing and logs a warning (target "zorv_prims::reduce") to the
// logging facade; the shared path always gives a result.
//
// How a run is reduced: repeated passes, each turning count values into
// ceil(count / B) block results with B = cube_dim_for(count) (subgroup path:
// min(256, max(cube_dim_for(count), cube_dim_for(subgroup width)))), until one
// value remains. Sum and mean use the sum kernel in every pass; the sum of
// squares and the norm square in the first pass only and add in the later
// ones; minimum and maximum use their own kernel in every pass. Sums add in F
// along the kernels' fixed pairwise tree (no wider accumulator). Minimum and
// maximum are NaN when any value is NaN; among equal values (+0 and -0) the
// first one is kept. Host post-steps: the mean divides the F sum in f64 by
// the length and rounds once to F; the norm takes the square root in F.
//
// row_reduce and column_reduce give each row (column) exactly the value that
// reduce_segment gives on that row (column) alone; all rows (columns) run in
// the same launches, so the launch count grows with the number of passes, not
// with the number of rows (columns). Only the mean and the norm read their
// results back (once per call, for the host post-step).
//
// Shapes: rows and cols at least 1 and rows * cols equal to the length of `a`
// without overflow, else ShapeMismatch with prim "input". A matrix or run of
// more than 2^32 - 256 values (positions are 32-bit on the device) gives
// GeometryOverflow; passes longer than the per-dimension workgroup limit run on
// folded grids. Results are new pooled arrays owned by the caller (release them
// to the pool with their byte size); inputs are only read. Launches are queued
// in order; nothing waits except the read-backs named above.
#pragma once
#include "prims/prim.hpp"
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "device/device_array.hpp"

namespace zorv_prims::reduce {

using device_array::DeviceArray;
using pool::BufferPool;
using zorv_core::error::PrimResult;

inline constexpr uint8_t kOpSum = 0;
inline constexpr uint8_t kOpMean = 1;
inline constexpr uint8_t kOpMin = 2;
inline constexpr uint8_t kOpMax = 3;
inline constexpr uint8_t kOpNorm = 4;
inline constexpr uint8_t kOpSumSq = 5;

inline constexpr uint8_t kKindSum = 0;
inline constexpr uint8_t kKindMin = 1;
inline constexpr uint8_t kKindMax = 2;
inline constexpr uint8_t kKindSumSq = 3;

// The longest run the device positions can address: 2^32 - 256 values.
inline constexpr uint64_t kMaxRun = 0xFFFFFF00ull;

// The workgroup width for a one-pass block reduction of n values: the smallest
// power of two not below min(n, 256); 1 for n <= 1, 256 for n >= 129.
uint32_t cube_dim_for(size_t n);

// One value per row of the rows x cols matrix `a` (result length rows).
template <class F>
PrimResult<std::optional<DeviceArray<F>>> row_reduce(BufferPool& pool, const DeviceArray<F>& a, size_t rows,
                                                     size_t cols, uint8_t op, uint8_t use_shared);

// One value per column of the rows x cols matrix `a` (result length cols).
template <class F>
PrimResult<std::optional<DeviceArray<F>>> column_reduce(BufferPool& pool, const DeviceArray<F>& a, size_t rows,
                                                        size_t cols, uint8_t op, uint8_t use_shared);

// Column sums and column sums of squares of the rows x cols matrix `a`, bit
// for bit column_reduce(kOpSum) and column_reduce(kOpSumSq) on the shared
// path (same shapes and errors); with the block kernels (CPU devices) one read
// of `a` forms both first passes. Both results are the caller's.
template <class F>
PrimResult<std::pair<DeviceArray<F>, DeviceArray<F>>> column_sums_and_squares(BufferPool& pool, const DeviceArray<F>& a,
                                                                              size_t rows, size_t cols);

// The reduction (by `kind`) of the first `len` values of `segment` as a
// one-element array. Takes its own handle of the segment's buffer; the caller's
// array stays valid and is never released here. len = 0 or len beyond the
// segment's length gives ShapeMismatch with prim "segment".
template <class F>
PrimResult<std::optional<DeviceArray<F>>> reduce_segment(BufferPool& pool, DeviceArray<F> segment, size_t len,
                                                         uint8_t kind, uint8_t use_shared);

// Argmax of the first `len` values of `input`: the position of the first NaN
// if there is one, else of the first value equal to the largest. One launch of
// argmax_shared (B = cube_dim_for(len), ceil(len / B) blocks, folded grid when
// needed), a read-back of the block results and the host merge below.
// len = 0 or beyond the array gives ShapeMismatch with prim "input".
template <class F>
PrimResult<uint32_t> argmax(BufferPool& pool, const DeviceArray<F>& input, size_t len);

// The host merge of argmax_shared's block results (out_val[g], out_idx[g]) of
// blocks of `block` values: block g's candidate position is g * block +
// out_idx[g]; a candidate wins when it is NaN and the held value is not, or
// both are NaN (or both numbers comparing equal) and its position is lower,
// or both are numbers and it is greater. Callers that launch argmax_shared
// themselves merge with this. Empty spans give 0.
template <class F>
uint32_t argmax_merge(std::span<const F> out_val, std::span<const uint32_t> out_idx, uint32_t block);

// Whether the shared-memory path runs on reduce_blocks, one invocation per
// block (the default on CPU devices), instead of the workgroup-tree kernels;
// both give the same bits. The switch ZORV_REDUCE_KERNEL ("blocks" or "tree",
// looked up through abflag::var) forces one.
bool use_block_kernels();

// nseg runs of seg_len values of an array: value i of run s at
// s * seg_stride + i * elem_stride.
struct RunLayout {
  uint32_t nseg = 1, seg_len = 1, seg_stride = 0, elem_stride = 1;
};
// How the passes of reduce_runs_by_blocks are cut: blocks of `block` values in
// every pass (0: cube_dim_for of the pass's count, as reduce_segment does),
// and the last pass's results divided by `divisor` in F (0: not divided).
struct BlockRule {
  uint32_t block = 0;
  uint32_t divisor = 0;
};

// Reduces every run of `a` (by `kind`, as reduce_segment) with passes of
// reduce_blocks until one value per run remains; each run gets bit for bit the
// result of the shared-memory passes on that run alone (with the same block
// rule). The result holds nseg values, one per run, and is the caller's. The
// caller checks the layout against the array; a pass grid that cannot be
// folded gives GeometryOverflow with `prim`.
template <class F>
PrimResult<DeviceArray<F>> reduce_runs_by_blocks(BufferPool& pool, const DeviceArray<F>& a, const RunLayout& runs,
                                                 uint8_t kind, const BlockRule& rule, const char* prim);

}  // namespace zorv_prims::reduce
