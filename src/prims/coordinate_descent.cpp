#include "prims/coordinate_descent.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "device/host_parallel.hpp"
#include "device/launch_blocks.hpp"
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
// The workers look for a stop between blocks (a block of 4,096 rows or more
// holds millions of products).
template <class F>
PrimResult<std::vector<double>> host_gram(std::span<const F> x, size_t n, size_t d) {
  const size_t nblocks = std::min<size_t>(64, (n + 4095) / 4096);
  const size_t per = (n + nblocks - 1) / nblocks;
  std::vector<double> parts(nblocks * d * d, 0.0);
  ZORV_CHECK(host_parallel::for_ranges_or_stop("cd", nblocks, 1, per * d * (d + 1) / 2, [&](size_t b0, size_t b1) {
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
  }));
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

namespace {

// ---- the solver's phases ---------------------------------------------------------
//
// cd_solve runs them in order: check_solve, the host copies (read back
// unless the caller passed them) and column_norms, device_setup (the
// residual and the gap partials), then sweep_at_a_time (d ≤ kSweepMaxCols,
// each sweep's updates on the host by sweep_on_host) or
// coefficient_at_a_time, each sweep followed by the movement test and,
// where that passes, gap_passes; and the finish: the coefficients uploaded.

// The refusals of a solve, before any device work.
template <class F>
PrimResult<void> check_solve(const DeviceArray<F>& x, const DeviceArray<F>& y, size_t n, size_t d,
                             const std::optional<HostCopy<F>>& host) {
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
  return {};
}

// Squared column norms of the row-major n × d host matrix, each summed in
// ascending row order in double, looking for a stop every ~millisecond of
// rows.
template <class F>
PrimResult<std::vector<double>> column_norms(std::span<const F> xh, size_t n, size_t d) {
  std::vector<double> c(d, 0.0);
  host_parallel::StopTicker stop(d);
  for (size_t i = 0; i < n; ++i) {
    if (stop.tick()) break;
    const F* row = xh.data() + i * d;
    for (size_t j = 0; j < d; ++j) {
      const double v = double(row[j]);
      c[j] = c[j] + v * v;
    }
  }
  ZORV_CHECK(zorv_device::interrupt::check("cd"));
  return c;
}

// The host side of a solve: the squared column norms, the coefficients, the
// penalties, the tolerances and sweep limit, and the running maxima of the
// current sweep.
struct Coordinates {
  std::vector<double> c, w;
  double l1, l2, tol, gap_tol;
  size_t limit;
  double max_change = 0.0, max_coef = 0.0;
  // A coefficient that is no longer finite sends the sweep to the gap test
  // at once (the maxima pass NaN over), where it fails.
  bool non_finite = false;

  void start_sweep() { max_change = max_coef = 0.0; }

  // The exact minimiser along coordinate j given v = x_jᵀ·r; returns the
  // change w_old − w_new (NaN counts as a change) and tracks the sweep's
  // maxima.
  double update(uint32_t j, double v) {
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
  }

  // Whether sweep k is followed by the gap test: the last sweep, a
  // coefficient no longer finite, all coefficients 0, or little movement.
  bool evaluate(size_t k) const {
    return k == limit || non_finite || max_coef == 0.0 || max_change / max_coef <= tol;
  }
};

// The gap of the coefficients (as F holds them) from the gap partials; a
// non-finite one can never pass and would only spin to the limit.
template <class F>
PrimResult<bool> gap_passes(const Coordinates& s, const std::vector<F>& part, uint64_t nchunks, size_t k) {
  const size_t d = s.w.size();
  std::vector<double> xr(d), wf(d);
  for (size_t j = 0; j < d; ++j) {
    xr[j] = sum_of<F>(part, (j + 2) * nchunks, nchunks);
    wf[j] = double(F(s.w[j]));
  }
  const double gap =
      duality_gap(sum_of<F>(part, 0, nchunks), sum_of<F>(part, nchunks, nchunks), xr, wf, s.l1, s.l2);
  if (!std::isfinite(gap)) {
    // Finite data and penalties: the sums left the range of F.
    if (std::isfinite(s.l1) && std::isfinite(s.l2)) return std::unexpected(PrimError::Overflow("cd", kProductsOfData));
    return std::unexpected(PrimError::NoConvergence("cd", uint32_t(std::min<size_t>(k, UINT32_MAX)), gap));
  }
  return gap <= s.gap_tol;
}

// The device side of a solve: the pool, the inputs, their sizes as the
// kernels take them, the residual r = y − X·w (an exact copy of y while
// w = 0) and the gap partials with their grid.
template <class F>
struct SolveDevice {
  BufferPool& pool;
  Client& client;
  const DeviceArray<F>& x;
  const DeviceArray<F>& y;
  uint32_t rows, cols;
  uint64_t nchunks;
  ScopedArray<F> r, gap_part;

  // The gap partials (‖r‖², rᵀy, then every x_jᵀr, chunk by chunk) of the
  // residual with the pending update applied, in launches of whole chunks of
  // about one launch's budget (a chunk's sums do not depend on the launch).
  PrimResult<void> gap_partials(kc::PendingUpdate<F> pending) const {
    auto rows_in = [&](uint64_t c0, uint64_t count) {
      return std::min<uint64_t>(rows - c0 * kc::kChunkRows, count * kc::kChunkRows);
    };
    return zorv_device::for_blocks(
        client,
        {.kernel = kc::CdGapPartialsInfo,
         .elem = runtime::elem_of<F>(),
         .items = nchunks,
         .work = [&](uint64_t c0, uint64_t count, uint64_t) {
           return double(rows_in(c0, count)) * (double(cols) + 2.0);
         }},
        [&](const zorv_device::Block& b) {
          const LaunchDims g = group_grid(kc::gap_groups_of_chunks(b.count, cols));
          return kc::cd_gap_partials::launch<F>(client, g.count, g.size, x.bind(), r.bind(), y.bind(),
                                                gap_part.bind(), pending, rows, cols, uint32_t(b.first),
                                                uint32_t(b.count));
        });
  }

  // The changes of a sweep applied to r, in launches of whole rows.
  PrimResult<void> apply_sweep(const DeviceArray<F>& deltas) const {
    return zorv_device::for_blocks(
        client,
        {.kernel = kc::CdUpdateInfo, .elem = runtime::elem_of<F>(), .items = rows,
         .work = zorv_device::per_item(double(cols))},
        [&](const zorv_device::Block& b) {
          const LaunchDims g = launch_dims_1d_folded(uint32_t(b.count), kc::kGroup);
          return kc::cd_update::launch<F>(client, g.count, g.size, x.bind(b.first * cols, b.count * cols),
                                          r.bind(b.first, b.count), deltas.bind(), uint32_t(b.count), cols);
        });
  }

  // x_jᵀr chunk by chunk into `part` after the pending update, in launches
  // of whole chunks, each bound to its own rows and partials.
  PrimResult<void> column_dot(const DeviceArray<F>& part, kc::PendingUpdate<F> pending, uint32_t j) const {
    auto rows_in = [&](uint64_t c0, uint64_t count) {
      return std::min<uint64_t>(rows - c0 * kc::kChunkRows, count * kc::kChunkRows);
    };
    return zorv_device::for_blocks(
        client,
        {.kernel = kc::CdDotInfo,
         .elem = runtime::elem_of<F>(),
         .items = nchunks,
         .work = [&](uint64_t c0, uint64_t count, uint64_t) { return double(rows_in(c0, count)); }},
        [&](const zorv_device::Block& b) {
          const LaunchDims g = group_grid(b.count);
          const uint64_t r0 = b.first * kc::kChunkRows, n = rows_in(b.first, b.count);
          return kc::cd_dot::launch<F>(client, g.count, g.size, x.bind(r0 * cols, n * cols), r.bind(r0, n),
                                       part.bind(b.first, b.count), pending, uint32_t(n), cols, j);
        });
  }
};

template <class F>
PrimResult<SolveDevice<F>> device_setup(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& y,
                                        size_t n, size_t d, std::span<const F> yh) {
  const uint64_t nchunks = kc::chunks(n);
  ZORV_TRY(auto r, ScopedArray<F>::from_host(pool, yh));
  ZORV_TRY(auto gap_part, ScopedArray<F>::empty(pool, (uint64_t(d) + 2) * nchunks));
  return SolveDevice<F>{pool, pool.client(), x, y, uint32_t(n), uint32_t(d), nchunks, std::move(r),
                        std::move(gap_part)};
}

// One sweep's updates on the host from x_jᵀ·r at the start of the sweep
// (summed from the gap partials): v_j = x_jᵀ·r₀ + Σ_{k<j} δ_k·(x_jᵀx_k), the
// changes of the sweep's earlier coefficients added through the Gram matrix
// g. The changes, as F, go to `deltas`; false when none moved.
template <class F>
bool sweep_on_host(Coordinates& s, const std::vector<double>& g, const std::vector<F>& part, uint64_t nchunks,
                   std::vector<double>& corr, std::vector<F>& deltas) {
  const size_t d = s.w.size();
  s.start_sweep();
  for (size_t j = 0; j < d; ++j) corr[j] = sum_of<F>(part, (j + 2) * nchunks, nchunks);
  std::fill(deltas.begin(), deltas.end(), F(0));
  bool moved = false;
  for (uint32_t j = 0; j < uint32_t(d); ++j) {
    if (s.c[j] == 0.0) continue;  // an all-zero column keeps w_j = 0
    const double delta = s.update(j, corr[j]);
    if (delta == 0.0) continue;
    deltas[j] = F(delta);
    moved = true;
    const double df = double(deltas[j]);
    for (size_t m = j + 1; m < d; ++m) corr[m] = corr[m] + df * g[m * d + j];
  }
  return moved;
}

// Sweep at a time: x_jᵀ·r at the start of the sweep from the device, the
// sweep's updates on the host (sweep_on_host), then all of the sweep's
// changes applied to r in one launch (in ascending k, as one at a time) and
// the next sums formed from it. The residual itself stays exact: the Gram
// matrix only carries the changes within a sweep.
template <class F>
PrimResult<void> sweep_at_a_time(SolveDevice<F>& dev, Coordinates& s, std::span<const F> xh) {
  const size_t n = dev.rows, d = dev.cols;
  ZORV_TRY(const std::vector<double> g, host_gram<F>(xh, n, d));
  ZORV_CHECK(dev.gap_partials({}));
  ZORV_TRY(std::vector<F> part, dev.gap_part.read("cd"));
  std::vector<double> corr(d);
  std::vector<F> deltas(d);
  for (size_t k = 1; k <= s.limit; ++k) {
    if (sweep_on_host<F>(s, g, part, dev.nchunks, corr, deltas)) {
      ZORV_TRY(auto dd, ScopedArray<F>::from_host(dev.pool, std::span<const F>(deltas)));
      ZORV_CHECK(dev.apply_sweep(dd.get()));
    }
    ZORV_CHECK(dev.gap_partials({}));
    const bool eval = s.evaluate(k);
    if (eval) dev.pool.readbacks += 1;
    ZORV_TRY(part, dev.gap_part.read("cd"));
    if (!eval) continue;
    ZORV_TRY(const bool done, gap_passes(s, part, dev.nchunks, k));
    if (done) break;
  }
  return {};
}

// Coefficient at a time: one launch and one read-back per coefficient, the
// change of the last coefficient that moved applied to r by the next launch.
template <class F>
PrimResult<void> coefficient_at_a_time(SolveDevice<F>& dev, Coordinates& s) {
  const uint64_t nchunks = dev.nchunks;
  ZORV_TRY(auto dot_part, ScopedArray<F>::empty(dev.pool, nchunks));
  // The change of the last coefficient that moved, not yet applied to r:
  // the next launch applies it first.
  kc::PendingUpdate<F> pending;
  for (size_t k = 1; k <= s.limit; ++k) {
    s.start_sweep();
    for (uint32_t j = 0; j < dev.cols; ++j) {
      if (s.c[j] == 0.0) continue;  // an all-zero column keeps w_j = 0
      ZORV_CHECK(dev.column_dot(dot_part.get(), pending, j));
      pending = {};
      ZORV_TRY(const std::vector<F> dots, dot_part.read("cd"));
      const double delta = s.update(j, sum_of<F>(dots, 0, nchunks));
      if (delta != 0.0) pending = {true, j, F(delta)};
    }
    if (!s.evaluate(k)) continue;
    ZORV_CHECK(dev.gap_partials(pending));
    dev.pool.readbacks += 1;
    ZORV_TRY(const std::vector<F> part, dev.gap_part.read("cd"));
    ZORV_TRY(const bool done, gap_passes(s, part, nchunks, k));
    if (done) break;
  }
  return {};
}

}  // namespace

template <class F>
PrimResult<DeviceArray<F>> cd_solve(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& y, size_t n,
                                    size_t d, double l1, double l2, double tol, size_t max_iter,
                                    std::optional<HostCopy<F>> host) {
  ZORV_CHECK(check_solve(x, y, n, d, host));
  // The column norms and ‖y‖², each summed in ascending row order in
  // double, from the caller's host copy or a read-back.
  std::vector<F> xh_read, yh_read;
  if (!host) {
    ZORV_TRY(xh_read, x.read(pool, "cd"));
    ZORV_TRY(yh_read, y.read(pool, "cd"));
    host = HostCopy<F>{xh_read, yh_read};
  }
  const std::span<const F> xh = host->x, yh = host->y;
  // The centred copies of checked input: non-finite only where centring overflowed.
  if (host_parallel::find_non_finite<F>(xh).any() || host_parallel::find_non_finite<F>(yh).any())
    return std::unexpected(PrimError::NonFinite("cd"));
  ZORV_TRY(std::vector<double> c, column_norms<F>(xh, n, d));
  double ysq = 0.0;
  {
    host_parallel::StopTicker stop(1);
    for (F v : yh) {
      if (stop.tick()) break;
      ysq = ysq + double(v) * double(v);
    }
  }
  ZORV_CHECK(zorv_device::interrupt::check("cd"));

  ZORV_TRY(SolveDevice<F> dev, device_setup(pool, x, y, n, d, yh));
  Coordinates s{std::move(c), std::vector<double>(d, 0.0), l1, l2, tol, ysq * tol,
                max_iter == 0 ? kDefaultMaxIter : max_iter};
  if (d <= kSweepMaxCols)
    ZORV_CHECK(sweep_at_a_time(dev, s, xh));
  else
    ZORV_CHECK(coefficient_at_a_time(dev, s));

  dev.r.take().release(pool);
  dev.gap_part.take().release(pool);
  std::vector<F> w_dev(d);
  for (size_t j = 0; j < d; ++j) w_dev[j] = F(s.w[j]);
  return DeviceArray<F>::from_host(pool, w_dev);
}

template PrimResult<DeviceArray<float>> cd_solve<float>(BufferPool&, const DeviceArray<float>&,
                                                        const DeviceArray<float>&, size_t, size_t, double, double,
                                                        double, size_t, std::optional<HostCopy<float>>);
template PrimResult<DeviceArray<double>> cd_solve<double>(BufferPool&, const DeviceArray<double>&,
                                                          const DeviceArray<double>&, size_t, size_t, double, double,
                                                          double, size_t, std::optional<HostCopy<double>>);

}  // namespace zorv_prims::coordinate_descent
