// Incremental PCA: batches of rows folded one at a time into a running
// low-rank summary (the incremental SVD state, always f64), so the data is
// never decomposed whole. `fit` cuts a matrix into row batches; `merge_batch`
// merges one batch, the streaming form. A batch that is refused, or whose
// merge fails, leaves the estimator and its summary exactly as they were.
#pragma once
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "algos/decomposition/shared.hpp"
#include "algos/typestate.hpp"
#include "prims/gemm.hpp"
#include "prims/incremental_svd.hpp"

namespace zorv_algos::decomposition::incremental_pca {

using namespace shared;
using typestate::Fitted;
using typestate::Unfit;
using zorv_device::device_array::ScopedArray;
using zorv_prims::incremental_svd::IncrementalSvdState;

inline constexpr std::string_view kName = "incremental_pca";

// Half-open row ranges of n rows in batches of b (b ≥ 1): every range but the
// last holds b rows; the last takes the remainder, fewer than b + m rows.
std::vector<std::pair<size_t, size_t>> gen_batches(size_t n, size_t b, size_t m);

// Per-component scale of the transform: 1/√e of each explained variance e
// above 1e-12 when whitening (1 otherwise, NaN included); all ones without.
std::vector<double> whiten_scales(bool whiten, const IncrementalSvdState& state);

// The batch size `fit` uses: the configured one, else min(5·cols, 256 − 2·k)
// (k = n_components), which keeps every stacked matrix of the merges within
// 256 rows; 5·cols where k leaves no such room (cols > 64 then, which the
// merge refuses anyway).
size_t default_batch_size(size_t cols, size_t n_components);

template <class F, class S = Unfit>
struct IncrementalPCA {
  std::optional<size_t> batch_size;
  std::optional<IncrementalSvdState> state;
  size_t n_components = 2;
  size_t n_features = 0;
  bool whiten = false;

  const IncrementalSvdState& summary() const
    requires std::same_as<S, Fitted>
  {
    if (!state) zorv_core::error::panic("state is Some by construction on IncrementalPCA<F, Fitted>");
    return *state;
  }

  // rows × n_components: (x − mean) · (C scaled by the whitening scales)ᵀ.
  AlgoResult<DeviceArray<F>> transform(BufferPool& pool, const DeviceArray<F>& x, size_t rows, size_t cols) const
    requires std::same_as<S, Fitted>
  {
    const auto& st = summary();
    if (rows == 0 || cols != n_features || !shape_is(rows, cols, x.len))
      return std::unexpected(shape_error("x", rows, cols, x.len));
    const size_t k = st.n_components;
    ZORV_TRY(const auto c, st.components.read(pool, kName));
    const auto sc = whiten_scales(whiten, st);
    std::vector<double> w(k * cols);
    for (size_t i = 0; i < k; ++i)
      for (size_t j = 0; j < cols; ++j) w[i * cols + j] = c[i * cols + j] * sc[i];
    ZORV_TRY(auto dw, upload<F>(pool, w));
    ScopedArray<F> wa(pool, std::move(dw));
    ZORV_TRY(const auto xc, shift_columns<F>(x.to_host(pool), st.mean, rows, cols, false));
    auto dxc = DeviceArray<F>::from_host(pool, xc);
    if (!dxc) return std::unexpected(AlgoError(dxc.error()));
    ScopedArray<F> centred(pool, std::move(*dxc));
    auto y = zorv_prims::gemm::gemm<F>(pool, centred.get(), rows, cols, wa.get(), cols, k, false, true);
    if (!y) return std::unexpected(AlgoError(y.error()));
    return std::move(*y);
  }

  // rows × n_features: z · (C divided by the whitening scales) + mean.
  AlgoResult<DeviceArray<F>> inverse_transform(BufferPool& pool, const DeviceArray<F>& z, size_t rows,
                                               size_t k) const
    requires std::same_as<S, Fitted>
  {
    const auto& st = summary();
    if (rows == 0 || k != st.n_components || !shape_is(rows, k, z.len))
      return std::unexpected(shape_error("z", rows, k, z.len));
    const size_t cols = n_features;
    ZORV_TRY(const auto c, st.components.read(pool, kName));
    const auto sc = whiten_scales(whiten, st);
    std::vector<double> v(k * cols);
    for (size_t i = 0; i < k; ++i) {
      const double inv = 1.0 / sc[i];
      for (size_t j = 0; j < cols; ++j) v[i * cols + j] = c[i * cols + j] * inv;
    }
    ZORV_TRY(auto dv, upload<F>(pool, v));
    ScopedArray<F> va(pool, std::move(dv));
    auto y = zorv_prims::gemm::gemm<F>(pool, z, rows, k, va.get(), k, cols, false, false);
    if (!y) return std::unexpected(AlgoError(y.error()));
    va.take().release(pool);
    ScopedArray<F> prod(pool, std::move(*y));
    ZORV_TRY(const auto ph, prod.read(kName));
    ZORV_TRY(const auto out, shift_columns<F>(ph, st.mean, rows, cols, true));
    prod.take().release(pool);
    auto d = DeviceArray<F>::from_host(pool, out);
    if (!d) return std::unexpected(AlgoError(d.error()));
    return std::move(*d);
  }

  // n_components × n_features, row-major, rounded to F.
  std::vector<F> components(BufferPool& pool) const
    requires std::same_as<S, Fitted>
  {
    const auto c = summary().components.to_host(pool);
    return narrow<F>(c);
  }
};

struct IncrementalPcaBuilder {
  std::optional<size_t> batch_size;
  size_t n_components = 2;
  bool whiten = false;

  template <class F>
  IncrementalPCA<F> build() const {
    IncrementalPCA<F> e;
    e.batch_size = batch_size;
    e.n_components = n_components;
    e.whiten = whiten;
    return e;
  }
};

// The estimator with `state`, in the fitted state.
template <class F, class S>
IncrementalPCA<F, Fitted> with_state(IncrementalPCA<F, S>&& est) {
  IncrementalPCA<F, Fitted> out;
  out.batch_size = est.batch_size;
  out.n_components = est.n_components;
  out.whiten = est.whiten;
  out.n_features = est.state->n_features;
  out.state = std::move(est.state);
  return out;
}

// The merge's size limits for a batch of rows × cols, refused with their
// cause before any device work: at most 64 columns; a first batch (`kept`
// absent) of at most 256 rows, a later one of at most 255 − kept rows (its
// stack also holds the `kept` components and one correction row).
inline AlgoResult<void> check_stack(std::optional<size_t> kept, size_t rows, size_t cols) {
  namespace isvd = zorv_prims::incremental_svd;
  using zorv_core::format::count;
  using zorv_core::format::fill;
  if (cols > isvd::kMaxStackCols)
    return std::unexpected(AlgoError::Refused(
        kName, fill("merges at most {} columns, got {}", {count(isvd::kMaxStackCols), count(cols)})));
  if (!kept) {
    if (rows > isvd::kMaxStackRows)
      return std::unexpected(AlgoError::Refused(
          kName, fill("merges a first batch of at most {} rows, got {}", {count(isvd::kMaxStackRows), count(rows)})));
    return {};
  }
  const size_t most = *kept + 1 < isvd::kMaxStackRows ? isvd::kMaxStackRows - 1 - *kept : 0;
  if (rows > most)
    return std::unexpected(AlgoError::Refused(
        kName, fill("merges later batches of at most {} rows ({} - n_components), got {}",
                    {count(most), count(isvd::kMaxStackRows - 1), count(rows)})));
  return {};
}

// Checks of one batch against the estimator: shape and width, then the
// component count against the batch, then the merge's size limits.
template <class F, class S>
AlgoResult<void> check_batch(const IncrementalPCA<F, S>& est, const DeviceArray<F>& x, size_t rows, size_t cols) {
  if (rows == 0 || cols == 0 || !shape_is(rows, cols, x.len) || (est.state && cols != est.state->n_features))
    return std::unexpected(shape_error("x", rows, cols, x.len));
  const size_t k = rows < cols ? rows : cols;
  if (est.n_components == 0 || est.n_components > k)
    return std::unexpected(AlgoError::NComponentsOutOfRange(kName, est.n_components, k));
  return check_stack(est.state ? std::optional<size_t>(est.state->n_components) : std::nullopt, rows, cols);
}

// Merges one batch (rows × cols) into the estimator, unfit or fitted. On
// success the estimator is moved into the result; on failure it is left
// untouched, summary included.
template <class F, class S>
AlgoResult<IncrementalPCA<F, Fitted>> merge_batch(IncrementalPCA<F, S>&& est, BufferPool& pool,
                                                  const DeviceArray<F>& x, size_t rows, size_t cols) {
  ZORV_CHECK(check_batch(est, x, rows, cols));
  auto m = zorv_prims::incremental_svd::merge<F>(pool, est.state, x, rows, cols, est.n_components);
  if (!m) return std::unexpected(decomposition_error<F>(kName, m.error()));
  return with_state(std::move(est));
}

// The estimator `est` with one more batch (rows × cols) merged into `summary`
// (est's own summary, or a copy of it in other units; null before the first
// batch), neither of them touched: the new summary holds new components, so a
// caller can still refuse the result and keep `est` (it then releases the new
// components, else the ones it replaces).
template <class F, class S>
AlgoResult<IncrementalPCA<F, Fitted>> with_batch(const IncrementalPCA<F, S>& est, const IncrementalSvdState* summary,
                                                 BufferPool& pool, const DeviceArray<F>& x, size_t rows, size_t cols) {
  ZORV_CHECK(check_batch(est, x, rows, cols));
  auto m = zorv_prims::incremental_svd::merged<F>(pool, summary, x, rows, cols, est.n_components);
  if (!m) return std::unexpected(decomposition_error<F>(kName, m.error()));
  IncrementalPCA<F, Fitted> out;
  out.batch_size = est.batch_size;
  out.n_components = est.n_components;
  out.whiten = est.whiten;
  out.n_features = m->n_features;
  out.state = std::move(*m);
  return out;
}

template <class F>
AlgoResult<IncrementalPCA<F, Fitted>> fit(IncrementalPCA<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                          const DeviceArray<F>* /*y*/, size_t rows, size_t cols) {
  namespace isvd = zorv_prims::incremental_svd;
  if (rows == 0 || cols == 0 || !shape_is(rows, cols, x.len)) return std::unexpected(shape_error("x", rows, cols, x.len));
  const size_t nc = est.n_components;
  const size_t k = rows < cols ? rows : cols;
  if (nc == 0 || nc > k) return std::unexpected(AlgoError::NComponentsOutOfRange(kName, nc, k));
  size_t batch = 0;
  if (est.batch_size) {
    batch = *est.batch_size;
    if (batch == 0) return std::unexpected(AlgoError::InvalidBatchSize(kName, 0));
    if (batch < nc)
      return std::unexpected(AlgoError::NComponentsOutOfRangeOf(kName, nc, batch, "batch_size"));
  } else {
    batch = default_batch_size(cols, nc);
  }
  const auto ranges = gen_batches(rows, batch, nc);
  // Every stacked matrix must fit before any device work: the first batch
  // alone, every later one under the nc components kept before it.
  for (size_t i = 0; i < ranges.size(); ++i)
    ZORV_CHECK(check_stack(i == 0 ? std::nullopt : std::optional<size_t>(nc), ranges[i].second - ranges[i].first, cols));
  est.state.reset();
  ZORV_TRY(const auto host, x.read(pool, kName));
  for (const auto& [start, end] : ranges) {
    const size_t n = end - start;
    auto batch_arr = DeviceArray<F>::from_host(pool, std::span<const F>(host).subspan(start * cols, n * cols));
    if (!batch_arr) return std::unexpected(AlgoError(batch_arr.error()));
    auto m = isvd::merge<F>(pool, est.state, *batch_arr, n, cols, nc);
    batch_arr->release(pool);
    if (!m) return std::unexpected(decomposition_error<F>(kName, m.error()));
  }
  return with_state(std::move(est));
}

}  // namespace zorv_algos::decomposition::incremental_pca
