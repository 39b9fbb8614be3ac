#include "prims/coordinate_descent.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "device/host_parallel.hpp"
#include "device/launch.hpp"
#include "kernels/coordinate.hpp"

namespace zorv_prims::coordinate_descent {

using device_array::ScopedArray;
using runtime::Client;
namespace kc = zorv_kernels::coordinate;
namespace host_parallel = zorv_device::host_parallel;

namespace {

constexpr uint64_t kU32Max = 4294967295ull;

// A folded grid of `groups` workgroups of the kernels' width.
LaunchDims group_grid(uint64_t groups) {
  LaunchDims g = launch_dims_1d_folded(uint32_t(groups), 1);
  g.size = {kc::kGroup, 1, 1};
  return g;
}

// XᵀX of the row-major n × d host matrix in double, row-major d × d: the rows
// cut into at most 64 blocks of at least 4,096 rows, each block's products
// added in row order and the blocks' sums in block order (on the host worker
// threads, a block per item), so the bits do not depend on the worker count.
template <class F>
std::vector<double> host_gram(std::span<const F> x, size_t n, size_t d) {
  const size_t nblocks = std::min<size_t>(64, (n + 4095) / 4096);
  const size_t per = (n + nblocks - 1) / nblocks;
  std::vector<double> parts(nblocks * d * d, 0.0);
  host_parallel::for_ranges(nblocks, 1, [&](size_t b0, size_t b1) {
    std::vector<double> row(d);
    for (size_t b = b0; b < b1; ++b) {
      double* g = parts.data() + b * d * d;
      for (size_t i = b * per; i < std::min(n, (b + 1) * per); ++i) {
        for (size_t k = 0; k < d; ++k) row[k] = double(x[i * d + k]);
        for (size_t j = 0; j < d; ++j) {
          const double xj = row[j];
          for (size_t k = j; k < d; ++k) g[j * d + k] = g[j * d + k] + xj * row[k];
        }
      }
    }
  });
  std::vector<double> g(d * d, 0.0);
  for (size_t b = 0; b < nblocks; ++b)
    for (size_t j = 0; j < d; ++j)
      for (size_t k = j; k < d; ++k) g[j * d + k] = g[j * d + k] + parts[b * d * d + j * d + k];
  for (size_t j = 0; j < d; ++j)
    for (size_t k = 0; k < j; ++k) g[j * d + k] = g[k * d + j];
  return g;
}

// The sum in double of v[first], …, v[first + count − 1], in that order.
template <class F>
double sum_of(const std::vector<F>& v, uint64_t first, uint64_t count) {
  double s = 0.0;
  for (uint64_t i = 0; i < count; ++i) s = s + double(v[first + i]);
  return s;
}

// Soft threshold of rho at l1; a NaN rho fails both tests and gives 0.
double soft_threshold(double rho, double l1) {
  if (rho > l1) return rho - l1;
  if (rho < -l1) return rho + l1;
  return 0.0;
}

}  // namespace

double duality_gap(double res_sq, double res_y, std::span<const double> xr, std::span<const double> w, double l1,
                   double l2) {
  double corr_max = 0.0, coef_sq = 0.0, coef_abs = 0.0;
  bool corr_nan = false;
  for (size_t j = 0; j < xr.size(); ++j) {
    const double cc = std::fabs(xr[j] - l2 * w[j]);
    // A NaN correlation would be passed over by the running maximum and
    // leave a finite, meaningless gap.
    if (std::isnan(cc)) corr_nan = true;
    if (cc > corr_max) corr_max = cc;
    coef_sq = coef_sq + w[j] * w[j];
    coef_abs = coef_abs + std::fabs(w[j]);
  }
  if (corr_nan) return std::numeric_limits<double>::quiet_NaN();
  const double s = corr_max > l1 ? l1 / corr_max : 1.0;
  const double primal = corr_max > l1 ? 0.5 * (res_sq + (res_sq * s) * s) : res_sq;
  return primal + ((l1 * coef_abs - s * res_y) + ((0.5 * l2) * (1.0 + s * s)) * coef_sq);
}

template <class F>
PrimResult<DeviceArray<F>> cd_solve(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& y, size_t n,
                                    size_t d, double l1, double l2, double tol, size_t max_iter,
                                    std::optional<HostCopy<F>> host) {
  uint64_t nd = 0;
  if (n == 0 || d == 0 || __builtin_mul_overflow(uint64_t(n), uint64_t(d), &nd) || nd != x.len)
    return std::unexpected(PrimError::ShapeMismatch("cd.x", n, d, x.len));
  if (y.len != n) return std::unexpected(PrimError::ShapeMismatch("cd.y", n, 1, y.len));
  if (n > kU32Max) return std::unexpected(PrimError::PastIndexLimit("cd.n", n));
  if (d > kU32Max) return std::unexpected(PrimError::PastIndexLimit("cd.d", d));
  // Flat indices i·d + j and the gap's partial index (d + 2)·chunks are u32.
  if (nd > kU32Max || (uint64_t(d) + 2) * kc::chunks(n) > kU32Max)
    return std::unexpected(PrimError::GeometryOverflow("cd", n, d));
  if (host && (host->x.size() != nd || host->y.size() != n))
    return std::unexpected(PrimError::ShapeMismatch("cd.host", n, d, host->x.size()));

  Client& client = pool.client();
  const uint32_t rows = uint32_t(n), cols = uint32_t(d);

  // Squared column norms and ‖y‖², each summed in ascending row order in
  // double, from the caller's host copy or a read-back.
  std::vector<F> xh_read, yh_read;
  if (!host) {
    xh_read = x.to_host(pool);
    yh_read = y.to_host(pool);
    host = HostCopy<F>{xh_read, yh_read};
  }
  const std::span<const F> xh = host->x, yh = host->y;
  // The centred copies of checked input: non-finite only where centring overflowed.
  if (host_parallel::find_non_finite<F>(xh).any() || host_parallel::find_non_finite<F>(yh).any())
    return std::unexpected(PrimError::NonFinite("cd"));
  std::vector<double> c(d, 0.0);
  for (size_t i = 0; i < n; ++i) {
    const F* row = xh.data() + i * d;
    for (size_t j = 0; j < d; ++j) {
      const double v = double(row[j]);
      c[j] = c[j] + v * v;
    }
  }
  double ysq = 0.0;
  for (F v : yh) ysq = ysq + double(v) * double(v);

  // The residual starts as an exact copy of y (w = 0).
  const uint64_t nchunks = kc::chunks(n);
  ZORV_TRY(auto r, ScopedArray<F>::from_host(pool, yh));
  ZORV_TRY(auto gap_part, ScopedArray<F>::empty(pool, (uint64_t(d) + 2) * nchunks));
  const LaunchDims gap_grid = group_grid(kc::gap_groups(n, d));

  std::vector<double> w(d, 0.0);
  const double gap_tol = ysq * tol;
  const size_t limit = max_iter == 0 ? kDefaultMaxIter : max_iter;
  double max_change = 0.0, max_coef = 0.0;
  // A coefficient that is no longer finite sends the sweep to the gap test
  // at once (the maxima pass NaN over), where it fails.
  bool non_finite = false;
  // The exact minimiser along coordinate j given v = x_jᵀ·r; returns the
  // change w_old − w_new (NaN counts as a change) and tracks the sweep's maxima.
  auto update = [&](uint32_t j, double v) {
    const double w_old = w[j];
    const double rho = v + w_old * c[j];
    const double w_new = soft_threshold(rho, l1) / (c[j] + l2);
    w[j] = w_new;
    if (!std::isfinite(w_new)) non_finite = true;
    const double delta = w_old - w_new;
    const double ad = std::fabs(delta), aw = std::fabs(w_new);
    if (ad > max_change) max_change = ad;
    if (aw > max_coef) max_coef = aw;
    return delta;
  };
  auto evaluate = [&](size_t k) {
    return k == limit || non_finite || max_coef == 0.0 || max_change / max_coef <= tol;
  };
  // The gap of the coefficients (as F holds them) from the gap partials; a
  // non-finite one can never pass and would only spin to the limit.
  auto gap_passes = [&](const std::vector<F>& part, size_t k) -> PrimResult<bool> {
    std::vector<double> xr(d), wf(d);
    for (size_t j = 0; j < d; ++j) {
      xr[j] = sum_of<F>(part, (j + 2) * nchunks, nchunks);
      wf[j] = double(F(w[j]));
    }
    const double gap = duality_gap(sum_of<F>(part, 0, nchunks), sum_of<F>(part, nchunks, nchunks), xr, wf, l1, l2);
    if (!std::isfinite(gap)) {
      // Finite data and penalties: the sums left the range of F.
      if (std::isfinite(l1) && std::isfinite(l2)) return std::unexpected(PrimError::Overflow("cd", kSumsOverflow));
      return std::unexpected(PrimError::NoConvergence("cd", uint32_t(std::min<size_t>(k, UINT32_MAX)), gap));
    }
    return gap <= gap_tol;
  };

  if (d <= kSweepMaxCols) {
    // Sweep at a time: x_jᵀ·r at the start of the sweep from the device, the
    // changes of the sweep's earlier coefficients added on the host through
    // the Gram matrix, v_j = x_jᵀ·r₀ + Σ_{k<j} δ_k·(x_jᵀx_k), then all of
    // the sweep's changes applied to r in one launch (in ascending k, as
    // one at a time) and the next sums formed from it. The residual itself
    // stays exact: the Gram matrix only carries the changes within a sweep.
    const std::vector<double> g = host_gram<F>(xh, n, d);
    const LaunchDims row_grid = launch_dims_1d_folded(rows, kc::kGroup);
    ZORV_CHECK(kc::cd_gap_partials::launch<F>(client, gap_grid.count, gap_grid.size, x.bind(), r.bind(), y.bind(),
                                              gap_part.bind(), {}, rows, cols));
    std::vector<F> part = gap_part.to_host();
    std::vector<double> corr(d);
    std::vector<F> deltas(d);
    for (size_t k = 1; k <= limit; ++k) {
      max_change = max_coef = 0.0;
      for (size_t j = 0; j < d; ++j) corr[j] = sum_of<F>(part, (j + 2) * nchunks, nchunks);
      std::fill(deltas.begin(), deltas.end(), F(0));
      bool moved = false;
      for (uint32_t j = 0; j < cols; ++j) {
        if (c[j] == 0.0) continue;  // an all-zero column keeps w_j = 0
        const double delta = update(j, corr[j]);
        if (delta == 0.0) continue;
        deltas[j] = F(delta);
        moved = true;
        const double df = double(deltas[j]);
        for (size_t m = j + 1; m < d; ++m) corr[m] = corr[m] + df * g[m * d + j];
      }
      if (moved) {
        ZORV_TRY(auto dd, ScopedArray<F>::from_host(pool, std::span<const F>(deltas)));
        ZORV_CHECK(kc::cd_update::launch<F>(client, row_grid.count, row_grid.size, x.bind(), r.bind(), dd.bind(),
                                            rows, cols));
      }
      ZORV_CHECK(kc::cd_gap_partials::launch<F>(client, gap_grid.count, gap_grid.size, x.bind(), r.bind(), y.bind(),
                                                gap_part.bind(), {}, rows, cols));
      const bool eval = evaluate(k);
      if (eval) pool.readbacks += 1;
      part = gap_part.to_host();
      if (!eval) continue;
      ZORV_TRY(const bool done, gap_passes(part, k));
      if (done) break;
    }
  } else {
    // Coefficient at a time: one launch and one read-back per coefficient.
    ZORV_TRY(auto dot_part, ScopedArray<F>::empty(pool, nchunks));
    const LaunchDims dot_grid = group_grid(nchunks);
    // The change of the last coefficient that moved, not yet applied to r:
    // the next launch applies it first.
    kc::PendingUpdate<F> pending;
    for (size_t k = 1; k <= limit; ++k) {
      max_change = max_coef = 0.0;
      for (uint32_t j = 0; j < cols; ++j) {
        if (c[j] == 0.0) continue;  // an all-zero column keeps w_j = 0
        ZORV_CHECK(kc::cd_dot::launch<F>(client, dot_grid.count, dot_grid.size, x.bind(), r.bind(),
                                         dot_part.bind(), pending, rows, cols, j));
        pending = {};
        const double delta = update(j, sum_of<F>(dot_part.to_host(), 0, nchunks));
        if (delta != 0.0) pending = {true, j, F(delta)};
      }
      if (!evaluate(k)) continue;
      ZORV_CHECK(kc::cd_gap_partials::launch<F>(client, gap_grid.count, gap_grid.size, x.bind(), r.bind(), y.bind(),
                                                gap_part.bind(), pending, rows, cols));
      pool.readbacks += 1;
      ZORV_TRY(const bool done, gap_passes(gap_part.to_host(), k));
      if (done) break;
    }
  }

  r.take().release(pool);
  gap_part.take().release(pool);
  std::vector<F> w_dev(d);
  for (size_t j = 0; j < d; ++j) w_dev[j] = F(w[j]);
  return DeviceArray<F>::from_host(pool, w_dev);
}

template PrimResult<DeviceArray<float>> cd_solve<float>(BufferPool&, const DeviceArray<float>&,
                                                        const DeviceArray<float>&, size_t, size_t, double, double,
                                                        double, size_t, std::optional<HostCopy<float>>);
template PrimResult<DeviceArray<double>> cd_solve<double>(BufferPool&, const DeviceArray<double>&,
                                                          const DeviceArray<double>&, size_t, size_t, double, double,
                                                          double, size_t, std::optional<HostCopy<double>>);

}  // namespace zorv_prims::coordinate_descent
