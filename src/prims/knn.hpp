// The fused k-nearest-neighbour search and the device helpers of the
// neighbour estimators.
//
// fused_distance_topk(pool, x, n_query, d, y, n_train, d_y, k, sqrt) ->
// (distances, indices): for every query row of x (n_query × d) the k rows of
// y (n_train × d) at the smallest squared Euclidean distance, in ascending
// (distance, row) order (NaN after +inf, ties by the lower row), as two
// n_query × k row-major arrays (F, u32) that the caller owns; with `sqrt` the
// distances are square-rooted on the device. No distance matrix is ever
// formed: one fused kernel launch per block of query rows scans the reference
// rows in strips and keeps per-query lists; with several strips the
// candidates of every query row are merged by the indexed one-pass selection.
// Nothing waits for the device.
//
// Form and kernel, chosen afresh at every call:
//  - the norm form |x|^2 + |y|^2 - 2 x.y (clamped at 0) when d <= 32 and
//    dot_fused_selected(), else the direct form sum (x - y)^2;
//  - on a CPU device with subgroups, the register kernels of that form
//    (unless ZORV_KNN_TILES is "1"); the direct form runs pre-filtered there
//    (the same results, most distances never formed) where its prefilter
//    rows fit, for rows of a multiple of 4 features up to 256;
//  - otherwise the shared-tile kernels: direct, or the norm form's 8-wide
//    kernel (dot_variant_selected() = 2) or scalar kernel (1 or 0: the 4-wide
//    choice runs the scalar kernel, which has the same results).
//
// Strips: pick_strips gives the plan that ZORV_KNN_STRIPS asks for; the
// search raises the strip count further where one strip would pass the
// device's per-invocation loop budget (strip_plan). Query rows run in blocks
// whose candidate buffers fit one storage binding, whose grid fits the
// per-dimension workgroup limit and whose launch takes about 100 ms of the
// device's time (launch_blocks); results are those of one launch.
//
// Errors (PrimError, before anything is taken from the pool), in this order:
//   d != d_y                                  DimensionMismatch "cols" (d, d_y)
//   n_query·d overflowing or != len(x)        ShapeMismatch "x"
//   n_train·d overflowing or != len(y)        ShapeMismatch "y"
//   k = 0, k > n_train or k >= 17             ShapeMismatch "k" (1, k, min(n_train, 16))
//   n_query >= 4,194,241                      ShapeMismatch "n_query" (n_query, 0, 4194240)
//   n_train >= 2^32                           ShapeMismatch "cols" (n_train, 0, 4294967295)
//   d >= 2^32                                 ShapeMismatch "features" (d, 0, 4294967295)
// then GeometryOverflow "fused_distance_topk" when no strip plan fits the
// loop budget (very wide rows; the tiled search serves them), when a flat
// index would not fit in 32 bits, or when the result does not fit one
// binding.
#pragma once
#include "prims/prim.hpp"
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "device/device_array.hpp"
#include "kernels/knn.hpp"

namespace zorv_prims::knn {

using device_array::DeviceArray;
using pool::BufferPool;
using zorv_core::error::PrimResult;
using zorv_kernels::knn::FusedKernel;
using zorv_kernels::knn::RegShape;

inline constexpr uint64_t kMaxFusedQueries = 4194240;  // 65,535 × 64
inline constexpr uint64_t kMaxFusedK = 16;
// The widest rows (in vectors of 8 features) the pre-filtered kernel takes.
inline constexpr uint64_t kPreMaxCols8 = 32;

// Switches, read at every call ("on" is exactly "1").
bool fused_topk_forced_off();   // ZORV_KNN_UNFUSED
bool dot_fused_selected();      // ZORV_KNN_DOT, else not ZORV_KNN_DIRECT
// 2 (8-wide) unless ZORV_KNN_VEC8 is exactly "0"; then 1 (4-wide) unless
// ZORV_KNN_VEC is exactly "0", then 0 (scalar). d does not matter.
int dot_variant_selected(size_t d);
bool shared_tiles_forced();     // ZORV_KNN_TILES

// (strips, strip_len) from ZORV_KNN_STRIPS (a cap of 1 to 64); the query count
// does not matter.
std::pair<uint32_t, uint32_t> pick_strips(size_t n_query, size_t n_train);

// (max(rows, 1), 1, 1) workgroups of P, P the largest power of two not above
// min(cols, 256) (1 below 2).
LaunchDims merge_launch_dims(uint32_t rows, size_t cols);

// The kernel and shape fused_distance_topk runs for rows of d features of
// `elem_bytes`-byte floats.
struct FusedChoice {
  FusedKernel kernel;
  RegShape reg;
};
// n_train: the reference rows, for the size of the pre-filtered kernel's
// prefilter rows (0: not checked).
FusedChoice choose_fused_kernel(size_t d, size_t elem_bytes, size_t n_train = 0);

// The strip plan of a search: pick_strips' plan, with more strips (each a
// multiple of 64 rows long, the last one at least k rows) where a strip would
// pass the loop budget. Absent when even 64 rows of d
// features pass it.
std::optional<std::pair<uint32_t, uint32_t>> strip_plan(const FusedChoice& choice, size_t n_train, size_t d, size_t k);

template <class F>
PrimResult<std::pair<DeviceArray<F>, DeviceArray<uint32_t>>> fused_distance_topk(
    BufferPool& pool, const DeviceArray<F>& x, size_t n_query, size_t d, const DeviceArray<F>& y, size_t n_train,
    size_t d_y, size_t k, bool sqrt);

// The search with the kernel and shape of `choice` (one that
// choose_fused_kernel gives for these rows), so that kernels can be held
// against each other.
template <class F>
PrimResult<std::pair<DeviceArray<F>, DeviceArray<uint32_t>>> fused_distance_topk_as(
    BufferPool& pool, const FusedChoice& choice, const DeviceArray<F>& x, size_t n_query, size_t d,
    const DeviceArray<F>& y, size_t n_train, size_t d_y, size_t k, bool sqrt);

// Prediction of the k-neighbours regressor: the mean of the k neighbour
// targets y_train[idx[q·k + j]] of every query row q, by Neumaier-compensated
// summation in neighbour order (an infinite or NaN sum gives sum / k). A new
// array of n_query values owned by the caller. ShapeMismatch, in this order:
// "k" (n_query or k zero), "idx" (n_query·k overflowing or != len(idx)),
// "y_train" (len != n_train or n_train zero), "n_query" / "k" / "n_train"
// above 4,294,967,295, and after the kernel "knn.train_idx" (lowest query row
// with an index >= n_train, k, n_train). Every buffer taken goes back on error.
template <class F>
PrimResult<DeviceArray<F>> knn_regress_mean_gather(BufferPool& pool, const DeviceArray<F>& y_train,
                                                   const DeviceArray<uint32_t>& idx, size_t n_query, size_t k,
                                                   size_t n_train);


}  // namespace zorv_prims::knn
