// Incremental SVD: folds batches of rows into a running column mean, a
// population variance and a truncated SVD of the centred data, without
// keeping the rows. Each merge decomposes one small stacked matrix (previous
// components scaled by their singular values, the centred batch and one
// mean-correction row) with the tall SVD driver.
#pragma once
#include "prims/prim.hpp"
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "device/device_array.hpp"
#include "device/pool.hpp"

namespace zorv_prims::incremental_svd {

using device_array::DeviceArray;
using pool::BufferPool;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;

// Largest stacked matrix one merge decomposes.
inline constexpr size_t kMaxStackRows = 256;
inline constexpr size_t kMaxStackCols = 64;
inline constexpr uint32_t kMaxSweeps = 30;

// The running state, in double precision whatever the batches' element type.
struct IncrementalSvdState {
  // n_components × n_features, row-major: row i is the right singular vector
  // of singular_values[i], sign-aligned (its largest-magnitude entry, the
  // first on ties, is not negative). A pooled array owned by the state.
  DeviceArray<double> components;
  std::vector<double> singular_values;           // n_components, largest first
  std::vector<double> explained_variance;        // σ² / max(n_samples_seen − 1, 1)
  std::vector<double> explained_variance_ratio;  // σ² / (n_samples_seen · Σ var), see merge
  std::vector<double> mean;                      // n_features running means
  std::vector<double> var;                       // n_features population variances
  size_t n_samples_seen = 0;
  size_t n_features = 0;
  size_t n_components = 0;
};

struct MeanVar {
  std::vector<double> mean;
  std::vector<double> var;
  size_t n_total = 0;
};

// Running column mean and population variance after one more batch of n rows
// (row-major, n·cols values) on top of n_seen earlier rows with mean
// prev_mean and variance prev_var (cols values each; zeros when n_seen = 0).
// The batch's own scatter is taken about its exact mean in a second pass and
// combined with the previous scatter and the shift between the two means:
//   var = ((prev_var·g + s) + (g/h·n)·d·d) / h,  g = n_seen, h = n_seen + n,
//   d = prev_mean − batch mean;  var = s / h when n_seen = 0.
// An empty batch leaves the statistics as they were (zeros when nothing has
// been seen). Slices shorter than the shapes they claim are an internal fault.
MeanVar incremental_mean_var(std::span<const double> prev_mean, std::span<const double> prev_var, size_t n_seen,
                             std::span<const double> batch, size_t n, size_t cols);

// Folds the rows × cols batch `x_batch` (row-major, only read) into `state`
// (empty before the first batch) and keeps at most n_components components.
// Every check runs before any device work:
//   rows or cols 0, rows·cols overflowing or ≠ len(x_batch)
//                                → ShapeMismatch "x_batch" (rows, cols, len)
//   cols ≠ state.n_features, or a state whose vectors do not match its counts
//                                → DimensionMismatch "n_features" (state's, cols)
//   stack rows R > 256 or cols > 64, R = rows (first batch) or
//   state.n_components + rows + 1 → ShapeMismatch "incremental_svd_stack" (R, cols, R·cols)
// and the SVD's own errors (NoConvergence "svd") pass unchanged. On success
// `state` holds the new state (the previous components go back to the pool);
// on any failure it is left exactly as it was, so a rejected batch costs the
// caller nothing of what was merged before.
template <class F>
PrimResult<void> merge(BufferPool& pool, std::optional<IncrementalSvdState>& state, const DeviceArray<F>& x_batch,
                       size_t rows, size_t cols, size_t n_components);

// The same merge without touching `prev` (null before the first batch): the
// new state, whose components are a new pooled array; `prev` keeps its own,
// so a caller can still refuse the result and keep what it had (it then
// releases the new components, else the previous ones).
template <class F>
PrimResult<IncrementalSvdState> merged(BufferPool& pool, const IncrementalSvdState* prev, const DeviceArray<F>& x_batch,
                                       size_t rows, size_t cols, size_t n_components);

// The stack rows R of merging a rows × cols batch into a state that keeps
// `prev_components` components (none before the first batch), or the refusal
// of merge when the stack would not fit.
PrimResult<size_t> stack_rows(std::optional<size_t> prev_components, size_t rows, size_t cols);

}  // namespace zorv_prims::incremental_svd
