// Per-row k-smallest selection of device matrices.
//
// top_k(pool, dist, rows, cols, k, sqrt, out_val, out_idx) -> (values, indices):
// for every row r of the row-major rows x cols matrix `dist`, the k first
// (value, column) pairs of the row in selection order, at r * k ... r * k + k - 1
// of the two rows x k arrays; the index is the column within the row.
// Selection order: ascending value (-0 == +0), equal values by ascending
// column, NaN after every number (+inf included), NaNs among themselves by
// column; so a NaN never displaces a smaller number, and NaNs come out only
// when the row has fewer than k numbers. With `sqrt` the selected values are
// replaced by their square roots afterwards (one map over the rows x k values).
//
// The outputs are the given arrays (written in place) or, when absent, new
// pooled arrays; either way they belong to the caller afterwards. top_k_into
// writes through two bindings instead, so a caller can pass views into larger
// result buffers. `dist` is only read. Nothing waits for the device.
//
// Kernels, by the first rule that holds:
//   ZORV_TOPK_SERIAL is "1"                       -> select_k (one thread per row)
//   k >= 33, or ZORV_TOPK_MULTIPASS is "1"        -> select_k_shared
//   a CPU device, rows of at least kRowsMinCols
//     and strips of 2k columns within the budget  -> select_k_rows (row strips,
//                                                    merged by select_k_rows_merge)
//   the one-pass kernel fits the loop budget      -> select_k_onepass
//   otherwise (very long rows)                    -> select_k_shared
// The switches act only when exactly "1" and are read at every call
// (MULTIPASS only when the serial rule did not apply and k <= 32). The
// multi-pass kernels are launched as many times as needed to keep every
// invocation inside the device's loop budget (see multipass_plan). Rows are
// folded over two grid dimensions past the per-dimension workgroup limit.
//
// Errors, all before anything is acquired or launched (ShapeMismatch, in this
// order): rows * cols overflowing or differing from the length of dist (prim
// "dist"); k = 0 or k > cols ("k", rows 1, cols k, len cols); rows or cols not
// fitting in u32 ("rows" / "cols", len 4294967295); out_val or out_idx of a
// length other than rows * k. Then GeometryOverflow ("top_k") when
// rows * cols does not fit the kernels' 32-bit offsets or the rows do not fit
// the folded grid.
#pragma once
#include "prims/prim.hpp"
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "device/device_array.hpp"
#include "device/launch.hpp"
#include "kernels/topk.hpp"

namespace zorv_prims::topk {

using device_array::DeviceArray;
using pool::BufferPool;
using runtime::Binding;
using zorv_core::error::PrimResult;
using zorv_kernels::topk::PassRange;

inline constexpr const char* kSwitchSerial = "ZORV_TOPK_SERIAL";
inline constexpr const char* kSwitchMultipass = "ZORV_TOPK_MULTIPASS";
// Largest k of the one-pass kernel's private lists.
inline constexpr size_t kOnepassMaxK = 32;
// Shortest rows the row-strip kernel takes: below it a row is too short to
// keep the device's threads busy one invocation per row, and the one-pass
// kernel's workgroup per row serves it.
inline constexpr size_t kRowsMinCols = 1024;

enum class Kernel { Serial, Shared, Onepass, Rows };

PrimResult<void> validate_geometry(size_t dist_len, size_t rows, size_t cols, size_t k, bool has_out_val,
                                   size_t out_val_len, bool has_out_idx, size_t out_idx_len);

// (max(rows, 1), 1, 1) workgroups of (1, 1, 1).
LaunchDims launch_dims_rows(uint32_t rows);
// (max(rows, 1), 1, 1) workgroups of (p, 1, 1), p the largest power of two not
// above max(min(cols, 256), 1).
LaunchDims launch_dims_rows_parallel(uint32_t rows, size_t cols);
// The same counts folded over x and y past the device's per-dimension limit.
LaunchDims fold_rows(LaunchDims dims, uint32_t rows);

bool serial_select_forced();
bool multipass_select_forced();
bool cpu_serial_select();  // false: this build has no host selection

// Loop iterations of one one-pass invocation in the worst case (every scanned
// pair inserted), for rows of `cols` with workgroups of p.
uint64_t onepass_cost(uint32_t cols, uint32_t k, uint32_t p);
// The launches of a multi-pass kernel with workgroups of p (1 for select_k):
// as many passes per launch as the budget allows over whole rows, or, when one
// pass over a row does not fit, one pass per launch over column chunks.
std::vector<PassRange> multipass_plan(uint32_t cols, uint32_t k, uint32_t p, uint64_t budget);
// The kernel top_k runs for this shape under the current switches and budget.
Kernel choose_kernel(size_t cols, size_t k);

// One launch of the row-strip kernels: strips of strip_len columns per row.
struct RowsPlan {
  uint32_t strip_len = 0, strips = 0;
};
// The strips for rows of `cols` values (or candidates): as few as keep about
// 256 invocations per CPU launch unit busy, each at least min(cols, 256)
// and 2k long and at most the loop budget allows. A plan of several strips is
// followed by merges of strips * k candidates per row, planned alike, until one
// strip remains (choose_kernel checks that the budget allows strips of 2k).
RowsPlan rows_plan(size_t rows, size_t cols, size_t k, uint64_t budget);

// top_k of the norm-form squared distances max(xnorm[r] + ynorm[c] - 2 xy[r, c], 0)
// (the values dist_combine_clamp forms; a NaN stays NaN) of a rows x cols
// product xy: the same results as forming those values and selecting from
// them. The row-strip kernel forms them as it reads xy; where top_k would run
// another kernel they are formed in a pooled temporary first. Errors: those
// of top_k with xy as `dist`, then ShapeMismatch "xnorm" (rows, 1, len) and
// "ynorm" (cols, 1, len) for norms of other lengths.
template <class F>
PrimResult<std::pair<DeviceArray<F>, DeviceArray<uint32_t>>> top_k_norm(BufferPool& pool, const DeviceArray<F>& xy,
                                                                        const DeviceArray<F>& xnorm,
                                                                        const DeviceArray<F>& ynorm, size_t rows,
                                                                        size_t cols, size_t k, bool sqrt);

template <class F>
PrimResult<std::pair<DeviceArray<F>, DeviceArray<uint32_t>>> top_k(
    BufferPool& pool, const DeviceArray<F>& dist, size_t rows, size_t cols, size_t k, bool sqrt,
    std::optional<DeviceArray<F>> out_val = std::nullopt, std::optional<DeviceArray<uint32_t>> out_idx = std::nullopt);

template <class F>
PrimResult<void> top_k_into(BufferPool& pool, const DeviceArray<F>& dist, size_t rows, size_t cols, size_t k,
                            bool sqrt, const Binding& out_val, const Binding& out_idx);

}  // namespace zorv_prims::topk
