/*
 * Folds each batch into the running state without revisiting earlier rows. merge wraps merged,
 * which checks the shapes, sizes the stack through stack_rows, brings the batch to the host and
 * updates mean and variance with incremental_mean_var. It then builds the stack in host memory,
 * sends it to the device for the SVD and cuts the factors down to the new state. The statistics
 * and the stack are computed in double, but the stack is narrowed to F for the decomposition, so a
 * float batch yields components of float accuracy stored as double.
 */
#include "prims/incremental_svd.hpp"

#include "core/format.hpp"

#include <cmath>
#include <vector>

#include "prims/reduce.hpp"
#include "prims/svd.hpp"
#include "core/sign_flip.hpp"

namespace zorv_prims::incremental_svd {

using device_array::ScopedArray;

// Example for one column: earlier values 1 and 3 give mean 2, variance 1 and n_seen 2; the batch
// 6, 8 has mean 7 and s = 2. Then w = (2/4)·2 = 1 and d = -5, so the variance is ((1·2 + 2) + 25)
// / 4 = 7.25 and the mean (2·2 + 14) / 4 = 4.5, as over all four values at once.
MeanVar incremental_mean_var(std::span<const double> prev_mean, std::span<const double> prev_var, size_t n_seen,
                             std::span<const double> batch, size_t n, size_t cols) {
  // Dividing the batch length by cols, rather than multiplying n by cols, keeps the test free of
  // overflow; the divisor 1 stands in when cols is zero.
  if (prev_mean.size() < cols || prev_var.size() < cols || batch.size() / (cols == 0 ? 1 : cols) < n)
    zorv_core::error::panic("incremental_mean_var: slices shorter than their shapes");
  const size_t n_total = n_seen + n;
  // Leaving here keeps n nonzero below, where q[j] / l would otherwise divide by zero.
  if (n == 0) {
    if (n_seen == 0) return {std::vector<double>(cols, 0.0), std::vector<double>(cols, 0.0), 0};
    return {std::vector<double>(prev_mean.begin(), prev_mean.begin() + cols),
            std::vector<double>(prev_var.begin(), prev_var.begin() + cols), n_total};
  }
  const double g = double(n_seen), h = double(n_total), l = double(n);
  std::vector<double> q(cols, 0.0);
  for (size_t r = 0; r < n; ++r)
    for (size_t j = 0; j < cols; ++j) q[j] = q[j] + batch[r * cols + j];
  const double w = (g / h) * l;
  MeanVar out{std::vector<double>(cols), std::vector<double>(cols), n_total};
  for (size_t j = 0; j < cols; ++j) {
    out.mean[j] = (prev_mean[j] * g + q[j]) / h;
    const double b = q[j] / l;
    double s = 0.0;
    for (size_t r = 0; r < n; ++r) {
      const double dev = batch[r * cols + j] - b;
      s = s + dev * dev;
    }
    if (n_seen > 0) {
      const double d = prev_mean[j] - b;
      out.var[j] = ((prev_var[j] * g + s) + (w * d) * d) / h;
    } else {
      out.var[j] = s / h;
    }
  }
  return out;
}

// The first batch is stacked alone; later ones share the limit with the kept components and the
// correction row. With 10 components kept, 245 new rows give exactly 256 and pass, while 246 are
// refused.
PrimResult<size_t> stack_rows(std::optional<size_t> prev_components, size_t rows, size_t cols) {
  const size_t big_r = prev_components ? *prev_components + rows + 1 : rows;
  // A sum smaller than one of its terms has wrapped around, so it is refused even though the
  // wrapped value may look small enough.
  if (big_r > kMaxStackRows || cols > kMaxStackCols || big_r < rows) {
    using zorv_core::format::count;
    const std::string got = prev_components
                                ? zorv_core::format::fill("{} rows (the batch's {} beside the summary's {})",
                                                          {big_r < rows ? "more than 2^64" : count(big_r), count(rows),
                                                           count(*prev_components + 1)})
                                : count(rows) + " rows";
    return std::unexpected(PrimError::Refused(
        "incremental_svd", zorv_core::format::fill("stacks at most {} rows and {} columns, got {} and {} columns",
                                                   {count(kMaxStackRows), count(kMaxStackCols), got, count(cols)})));
  }
  return big_r;
}

template <class F>
PrimResult<IncrementalSvdState> merged(BufferPool& pool, const IncrementalSvdState* prev, const DeviceArray<F>& x_batch,
                                       size_t rows, size_t cols, size_t n_components) {
  uint64_t len = 0;
  if (rows == 0 || cols == 0 || __builtin_mul_overflow(uint64_t(rows), uint64_t(cols), &len) || len != x_batch.len)
    return std::unexpected(PrimError::ShapeMismatch("x_batch", rows, cols, x_batch.len));
  // The loops below index the previous components and singular values by these counts, so a state
  // that disagrees with itself is refused before anything is read from it.
  if (prev) {
    const size_t np = prev->n_components;
    uint64_t comp_len = 0;
    const bool consistent = prev->n_features == cols &&
                            !__builtin_mul_overflow(uint64_t(np), uint64_t(cols), &comp_len) &&
                            comp_len == prev->components.len && prev->singular_values.size() >= np &&
                            prev->mean.size() == cols && prev->var.size() == cols;
    if (!consistent) return std::unexpected(PrimError::DimensionMismatch("n_features", prev->n_features, cols));
  }
  ZORV_TRY(const size_t big_r,
           stack_rows(prev ? std::optional<size_t>(prev->n_components) : std::nullopt, rows, cols));

  // Batch means on the device, then the batch itself.
  ZORV_TRY(auto means_opt, reduce::column_reduce<F>(pool, x_batch, rows, cols, reduce::kOpMean, 1));
  if (!means_opt) zorv_core::error::panic("shared path is never plane-gated to None");
  ScopedArray<F> means(pool, std::move(*means_opt));
  ZORV_TRY(const auto means_h, means.read("incremental_svd"));
  means.take().release(pool);
  const std::vector<double> b(means_h.begin(), means_h.end());
  const auto xf = x_batch.to_host(pool);
  const std::vector<double> x(xf.begin(), xf.end());

  std::vector<double> mu_prev(cols, 0.0), v_prev(cols, 0.0), sigma_prev, c_prev;
  size_t n_seen = 0, n_prev = 0;
  if (prev) {
    mu_prev = prev->mean;
    v_prev = prev->var;
    n_seen = prev->n_samples_seen;
    n_prev = prev->n_components;
    sigma_prev = prev->singular_values;
    c_prev = prev->components.to_host(pool);
  }

  // With no previous state, n_seen is 0 and the zero vectors only satisfy the length check; the
  // result is the batch's own mean and variance.
  MeanVar stats = incremental_mean_var(mu_prev, v_prev, n_seen, x, rows, cols);
  const size_t n_total = stats.n_total;

  std::vector<double> xc(rows * cols);
  // Later batches are centred on their own mean, not the running one, because the last stack row
  // accounts for the distance between the two.
  const std::vector<double>& centre = prev ? b : stats.mean;
  for (size_t r = 0; r < rows; ++r)
    for (size_t j = 0; j < cols; ++j) xc[r * cols + j] = x[r * cols + j] - centre[j];

  std::vector<F> stack(big_r * cols, F(0));
  if (!prev) {
    for (size_t i = 0; i < rows * cols; ++i) stack[i] = F(xc[i]);
  } else {
    // Row i is the previous component i times its singular value. These rows have the same product
    // SᵀS as the truncated data they stand for, which is all the new singular values and right
    // vectors depend on, so the left factor never has to be kept.
    for (size_t i = 0; i < n_prev; ++i)
      for (size_t j = 0; j < cols; ++j) stack[i * cols + j] = F(c_prev[i * cols + j] * sigma_prev[i]);
    for (size_t i = 0; i < rows * cols; ++i) stack[n_prev * cols + i] = F(xc[i]);
    // The square of this factor is the weight w of incremental_mean_var, so the row adds the same
    // between-means scatter here as there. In the example above it is sqrt(2·2/4)·(2 - 7) = -5,
    // and the squares 2 + 2 + 25 = 29 equal n_total times the variance 7.25.
    const double f = std::sqrt((double(n_seen) * double(rows)) / double(n_total));
    for (size_t j = 0; j < cols; ++j) stack[(big_r - 1) * cols + j] = F(f * (mu_prev[j] - b[j]));
  }

  ZORV_TRY(auto m_arr, ScopedArray<F>::from_host(pool, stack));
  ZORV_TRY(auto factors, svd::svd_with_max_sweeps<F>(pool, m_arr.get(), big_r, cols, kMaxSweeps));
  ScopedArray<F> u(pool, std::move(factors.u)), s(pool, std::move(factors.s)), vt(pool, std::move(factors.vt));
  const size_t k = s.len();
  ZORV_TRY(const auto s_h, s.read("incremental_svd"));
  const auto vt_h = vt.to_host();

  const double d = n_total > 1 ? double(n_total - 1) : 1.0;
  double var_sum = 0.0;
  for (size_t j = 0; j < cols; ++j) var_sum += stats.var[j];
  double total = double(n_total) * var_sum;
  // Constant columns give zero scatter; dividing by 1 then avoids 0/0 in the ratios.
  if (total == 0.0 || std::isnan(total)) total = 1.0;

  std::vector<std::vector<double>> vt_rows(k);
  for (size_t i = 0; i < k; ++i) vt_rows[i].assign(vt_h.begin() + i * cols, vt_h.begin() + (i + 1) * cols);
  const auto aligned = zorv_core::sign_flip::align_rows(vt_rows);
  // The factorisation may give fewer than n_components vectors. The state records the number
  // really kept, and the next merge sizes its stack from that.
  const size_t kept = k < n_components ? k : n_components;

  IncrementalSvdState next;
  std::vector<double> comp(kept * cols);
  for (size_t i = 0; i < kept; ++i)
    for (size_t j = 0; j < cols; ++j) comp[i * cols + j] = aligned[i][j];
  for (size_t i = 0; i < kept; ++i) {
    const double sig = double(s_h[i]);
    next.singular_values.push_back(sig);
    next.explained_variance.push_back(sig * sig / d);
    next.explained_variance_ratio.push_back(sig * sig / total);
  }
  // This is the last step that can return an error. new_comp has no scoped owner, so a fallible
  // step added after it would have to release the array on failure.
  ZORV_TRY(auto new_comp, DeviceArray<double>::from_host(pool, comp));

  u.take().release(pool);
  s.take().release(pool);
  vt.take().release(pool);
  m_arr.take().release(pool);

  next.components = std::move(new_comp);
  next.mean = std::move(stats.mean);
  next.var = std::move(stats.var);
  next.n_samples_seen = n_total;
  next.n_features = cols;
  next.n_components = kept;
  return next;
}

template <class F>
PrimResult<void> merge(BufferPool& pool, std::optional<IncrementalSvdState>& state, const DeviceArray<F>& x_batch,
                       size_t rows, size_t cols, size_t n_components) {
  // The old components are released only once the new state exists, and before the assignment
  // overwrites the handle to them.
  ZORV_TRY(auto next, merged<F>(pool, state ? &*state : nullptr, x_batch, rows, cols, n_components));
  if (state) state->components.release(pool);
  state = std::move(next);
  return {};
}

// The template bodies live in this source file, so another element type needs its own
// instantiations here.
template PrimResult<IncrementalSvdState> merged<float>(BufferPool&, const IncrementalSvdState*,
                                                       const DeviceArray<float>&, size_t, size_t, size_t);
template PrimResult<IncrementalSvdState> merged<double>(BufferPool&, const IncrementalSvdState*,
                                                        const DeviceArray<double>&, size_t, size_t, size_t);
template PrimResult<void> merge<float>(BufferPool&, std::optional<IncrementalSvdState>&, const DeviceArray<float>&,
                                       size_t, size_t, size_t);
template PrimResult<void> merge<double>(BufferPool&, std::optional<IncrementalSvdState>&, const DeviceArray<double>&,
                                        size_t, size_t, size_t);

}  // namespace zorv_prims::incremental_svd
