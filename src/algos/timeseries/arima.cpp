// The fit driver: the series differenced and checked, the grid of orders
// fitted anti-diagonal by anti-diagonal (each order from its starts, the
// runs shared by the host threads, the first run kept unless a later one is
// higher by more than the tie), the fitted model with its criteria, and the
// estimator's fit from the device.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>

#include "algos/timeseries/arima.hpp"
#include "algos/timeseries/arima_search.hpp"
#include "core/float_cast.hpp"
#include "core/format.hpp"
#include "device/capability.hpp"
#include "device/host_parallel.hpp"
#include "device/interrupt.hpp"

namespace zorv_algos::timeseries {

using zorv_core::error::PrimError;

bool squares_representable(std::span<const double> w) {
  double m = 0.0;
  for (double v : w) m = std::max(m, std::fabs(v));
  if (!std::isfinite(m)) return false;
  if (m == 0.0 || w.empty()) return true;
  // The mean square in units of the largest magnitude: an overflow of the
  // squares themselves is seen as such, not as a sum that left the range.
  double s = 0.0;
  for (double v : w) {
    const double u = v / m;
    s += u * u;
  }
  return std::isfinite(m * (m * (s / double(w.size()))));
}

namespace {

// Runs fn(0 .. count - 1) on up to `threads` host workers (0: the host's
// worker count), each item once, taken in turn by whichever worker is free
// (the items' costs differ widely). Once the work has been asked to stop no
// further item is taken: Interrupted, and the items' outputs are not used.
zorv_core::error::PrimResult<void> run_items(size_t count, size_t threads, const std::function<void(size_t)>& fn) {
  using namespace zorv_device::host_parallel;
  if (threads == 0) threads = zorv_device::capability::cpu_launch_units();
  std::atomic<size_t> next{0};
  for_ranges(std::min(threads, count), 1, [&](size_t, size_t) {
    // An item is a search of many filter passes: a look before each.
    StopTicker stop(kStepsBetweenChecks);
    for (size_t c; !stop.tick() && (c = next.fetch_add(1)) < count;) fn(c);
  });
  return zorv_device::interrupt::check("arima.search");
}

// The fitted model of an order at coefficients x: the MA part in its
// invertible form, the final pass and the criteria.
ArimaModel model_at(size_t p, size_t d, size_t q, const Series& s, std::span<const double> x, bool converged,
                    const std::vector<double>& diff_tails) {
  ArimaModel m;
  m.p = p;
  m.d = d;
  m.q = q;
  m.diff_tails = diff_tails;
  m.converged = converged;
  auto [phi, theta] = split_params(x, p, q);
  theta = invertible_ma(theta);
  KalmanOutput fin = kalman_pass(phi, theta, s.w, s.units.sigma2_floor);
  m.ar = std::move(phi);
  m.ma = std::move(theta);
  m.state = std::move(fin.state);
  m.state_cov = std::move(fin.state_cov);
  m.sigma2 = fin.sigma2;
  m.loglik = fin.loglik;
  m.nobs = s.w.size();

  const double k = double(p + q + 1);
  const double nf = double(m.nobs);
  m.aic = 2.0 * k - 2.0 * m.loglik;
  const double dof = nf - k - 1.0;
  m.aicc = dof > 0.0 ? m.aic + 2.0 * k * (k + 1.0) / dof : std::numeric_limits<double>::infinity();
  m.bic = k * std::log(nf) - 2.0 * m.loglik;
  return m;
}

// The starts made from fitted orders. The fit's coefficients with a zero
// inserted at `at`: a nested order's fit as a start of the order above it.
std::vector<double> padded(const ArimaModel& m, size_t at) {
  std::vector<double> x(m.ar);
  x.insert(x.end(), m.ma.begin(), m.ma.end());
  x.insert(x.begin() + std::ptrdiff_t(at), 0.0);
  return x;
}

// The fit of (p, 0) with q zero MA coefficients: the autoregression alone,
// as the long autoregression of the consistent start, but at the
// likelihood's maximum.
std::vector<double> padded_ar(const ArimaModel& m, size_t q) {
  std::vector<double> x(m.ar);
  x.resize(x.size() + q, 0.0);
  return x;
}

// The roots' inverses c of the shared-root starts: one each side of zero,
// the roots at modulus 2. Nearer the unit circle the searches reach the same
// maxima, but where they lead to the boundary instead they go slowly: the
// filter's covariance takes the longer to settle.
constexpr double kSharedRoots[] = {0.5, -0.5};

// The fit of (p - 1, q - 1) with both polynomials multiplied by (1 - c z):
// the same likelihood, an AR root and an MA root at 1 / c that cancel. From
// there a search can reach a maximum whose extra roots nearly cancel (an
// over-differenced series has them), which the nested starts, one
// polynomial at a time, may not.
std::vector<double> shared_root(const ArimaModel& m, double c) {
  std::vector<double> x(m.ar.size() + 1), ma(m.ma.size() + 1);
  // 1 - sum phi_i z^i times (1 - c z), and 1 + sum theta_j z^j times it.
  for (size_t i = 0; i < x.size(); ++i) x[i] = (i < m.ar.size() ? m.ar[i] : 0.0) - c * (i == 0 ? -1.0 : m.ar[i - 1]);
  for (size_t j = 0; j < ma.size(); ++j) ma[j] = (j < m.ma.size() ? m.ma[j] : 0.0) - c * (j == 0 ? 1.0 : m.ma[j - 1]);
  x.insert(x.end(), ma.begin(), ma.end());
  return x;
}

// The observations order (p, d, q) needs.
size_t observations_needed(size_t p, size_t d, size_t q) { return std::max(p, q + 1) + d + 1; }

}  // namespace

AlgoResult<std::vector<std::optional<ArimaModel>>> fit_grid(size_t max_p, size_t d, size_t max_q,
                                                           std::span<const double> y, size_t max_iter,
                                                           size_t threads, std::string_view est) {
  const size_t n = y.size(), nq = max_q + 1;
  std::vector<std::optional<ArimaModel>> fits((max_p + 1) * nq);
  if (n < observations_needed(0, d, 0)) return fits;
  std::vector<double> diff_tails;
  std::vector<double> w(y.begin(), y.end());
  for (size_t k = 0; k < d; ++k) {
    diff_tails.push_back(w.back());
    for (size_t i = 0; i + 1 < w.size(); ++i) w[i] = w[i + 1] - w[i];
    w.pop_back();
  }
  // The innovation variance is of the order of the mean square: past the
  // range of double, no fit is representable.
  if (!squares_representable(w))
    return std::unexpected(zorv_algos::error::overflow_error<double>(est, "the squares of this series"));
  const Series series{w, series_units(w), max_iter};

  // The orders of one anti-diagonal (p + q = k) depend only on those of the
  // one before: their runs, one per order and start, are independent and
  // share the host threads. Each run is its own computation, so the result
  // does not depend on the thread count.
  struct Run {
    size_t cell;
    Start start;
    std::vector<double> x0;
  };
  const double tie = kTieRel * double(w.size());
  for (size_t k = 0; k <= max_p + max_q; ++k) {
    std::vector<Run> runs;
    for (size_t p = k > max_q ? k - max_q : 0; p <= std::min(k, max_p); ++p) {
      const size_t q = k - p, cell = p * nq + q;
      if (n < observations_needed(p, d, q)) continue;
      if (k == 0) {
        fits[cell] = model_at(0, d, 0, series, {}, true, diff_tails);
        continue;
      }
      runs.push_back({cell, Start::Zero, {}});
      runs.push_back({cell, Start::Consistent, {}});
      // (0, 0)'s padding is the zero start.
      if (p > 0 && k > 1) runs.push_back({cell, Start::NestedAr, padded(*fits[cell - nq], p - 1)});
      if (q > 0 && k > 1) runs.push_back({cell, Start::NestedMa, padded(*fits[cell - 1], p + q - 1)});
      // (p, 1)'s is the nested MA start.
      if (p > 0 && q > 1) runs.push_back({cell, Start::PureAr, padded_ar(*fits[cell - q], q)});
      if (p > 0 && q > 0)
        for (const double c : kSharedRoots)
          runs.push_back({cell, Start::SharedRoot, shared_root(*fits[cell - nq - 1], c)});
    }
    std::vector<std::optional<zorv_core::error::PrimResult<RunEnd>>> results(runs.size());
    ZORV_CHECK(run_items(runs.size(), threads, [&](size_t i) {
      const size_t p = runs[i].cell / nq, q = runs[i].cell % nq;
      results[i] = search_order(p, q, series, runs[i].start, runs[i].x0);
    }));
    // Each order keeps its first start's run unless a later one's log
    // likelihood is higher by more than the tie, kTieRel per observation.
    for (size_t i = 0; i < runs.size();) {
      const size_t cell = runs[i].cell, p = cell / nq, q = cell % nq;
      ZORV_TRY(RunEnd kept, std::move(*results[i]));
      for (++i; i < runs.size() && runs[i].cell == cell; ++i) {
        ZORV_TRY(RunEnd other, std::move(*results[i]));
        if (std::isfinite(other.res.f) && (!std::isfinite(kept.res.f) || other.res.f < kept.res.f - tie))
          kept = std::move(other);
      }
      fits[cell] = model_at(p, d, q, series, kept.res.x, kept.at_maximum, diff_tails);
    }
    // The final passes, too, end early on a stop.
    ZORV_CHECK(zorv_device::interrupt::check("arima.model"));
  }
  return fits;
}

AlgoResult<ArimaModel> fit_model(size_t p, size_t d, size_t q, std::span<const double> y, size_t max_iter) {
  const size_t n = y.size();
  const size_t need = observations_needed(p, d, q);
  if (n < need) {
    using zorv_core::format::count;
    return std::unexpected(AlgoError::Refused(
        kArimaName, zorv_core::format::fill("order ({}, {}, {}) needs at least {} observations, got {}",
                                            {count(p), count(d), count(q), count(need), count(n)})));
  }
  ZORV_TRY(auto fits, fit_grid(p, d, q, y, max_iter));
  return std::move(*fits.back());
}

template <class F>
AlgoResult<std::vector<double>> read_series(BufferPool& pool, const DeviceArray<F>& y, size_t n_obs) {
  if (n_obs != y.len) return std::unexpected(AlgoError(PrimError::ShapeMismatch("y", n_obs, 1, y.len)));
  ZORV_TRY(const std::vector<F> values, y.read(pool, "arima.series"));
  return zorv_core::float_cast::to_f64_vec<F>(values);
}

template <class F>
AlgoResult<Arima<F, Fitted>> fit(Arima<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& y, size_t n_obs) {
  ZORV_TRY(const std::vector<double> host, read_series(pool, y, n_obs));
  return fit_from_host<F>(est.p, est.d, est.q, host);
}

template AlgoResult<std::vector<double>> read_series<float>(BufferPool&, const DeviceArray<float>&, size_t);
template AlgoResult<std::vector<double>> read_series<double>(BufferPool&, const DeviceArray<double>&, size_t);
template AlgoResult<Arima<float, Fitted>> fit<float>(Arima<float, Unfit>, BufferPool&, const DeviceArray<float>&,
                                                     size_t);
template AlgoResult<Arima<double, Fitted>> fit<double>(Arima<double, Unfit>, BufferPool&, const DeviceArray<double>&,
                                                       size_t);

}  // namespace zorv_algos::timeseries
