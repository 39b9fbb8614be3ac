// One order's search for the likelihood's maximum from one start: the
// consistent (Hannan-Rissanen) start, the objective over the coefficients and
// over the partial autocorrelations with its difference gradient and its
// wall at the stationary boundary, the L-BFGS runs that continue or polish
// one another, and the test of whether a run stopped at the maximum.
#include "algos/timeseries/arima_search.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace zorv_algos::timeseries {

namespace {

constexpr double kSigma2FloorRel = 1e-12;
constexpr double kLossFloorRel = 1e-10;
constexpr double kPenalty = 1e12;
// The largest start variance (units of sigma2) whose filter keeps its
// precision: the first updates subtract terms of that size, and past about
// 1e10 their rounding (1e-16 of it) reaches the likelihood's own digits, so
// that neighbouring coefficients give unrelated, often finite, values. Only
// AR roots within about 1e-10 of the unit circle or huge MA coefficients
// start that high; the objective's wall keeps the search out of them.
constexpr double kMaxStartVar = 1e10;
constexpr double kStep = 1e-6;
constexpr size_t kMaxLineSearch = 50;
constexpr double kGtol = 1e-4;
constexpr double kFtol = 1.4210854715202004e-14;  // 2^-46
// A search over the partial autocorrelations starts with each of them within
// tanh(kMaxPacfArg) of 1.
constexpr double kMaxPacfArg = 10.0;
// The decrease per observation a stop may still be promised at a maximum.
constexpr double kPromiseRel = 1e-8;

// Least squares of y on the k columns of row-major x (rows of k values), by
// the normal equations and Gaussian elimination with partial pivoting; false
// when they are singular or not finite.
bool least_squares(const std::vector<double>& x, const std::vector<double>& y, size_t k, std::vector<double>& beta) {
  const size_t rows = y.size();
  std::vector<double> g(k * (k + 1), 0.0);  // [X^T X | X^T y]
  for (size_t i = 0; i < rows; ++i) {
    const double* xi = &x[i * k];
    for (size_t a = 0; a < k; ++a) {
      for (size_t b = 0; b < k; ++b) g[a * (k + 1) + b] += xi[a] * xi[b];
      g[a * (k + 1) + k] += xi[a] * y[i];
    }
  }
  double scale = 0.0;
  for (size_t a = 0; a < k; ++a) scale = std::max(scale, std::fabs(g[a * (k + 1) + a]));
  if (!(scale > 0.0) || !std::isfinite(scale)) return false;
  for (size_t col = 0; col < k; ++col) {
    size_t piv = col;
    for (size_t r = col + 1; r < k; ++r)
      if (std::fabs(g[r * (k + 1) + col]) > std::fabs(g[piv * (k + 1) + col])) piv = r;
    if (!(std::fabs(g[piv * (k + 1) + col]) > 1e-12 * scale)) return false;
    if (piv != col)
      for (size_t j = 0; j <= k; ++j) std::swap(g[piv * (k + 1) + j], g[col * (k + 1) + j]);
    for (size_t r = col + 1; r < k; ++r) {
      const double f = g[r * (k + 1) + col] / g[col * (k + 1) + col];
      for (size_t j = col; j <= k; ++j) g[r * (k + 1) + j] -= f * g[col * (k + 1) + j];
    }
  }
  beta.assign(k, 0.0);
  for (size_t a = k; a-- > 0;) {
    double s = g[a * (k + 1) + k];
    for (size_t j = a + 1; j < k; ++j) s -= g[a * (k + 1) + j] * beta[j];
    beta[a] = s / g[a * (k + 1) + a];
    if (!std::isfinite(beta[a])) return false;
  }
  return true;
}

}  // namespace

std::vector<double> consistent_start(size_t p, size_t q, std::span<const double> w) {
  const size_t n = w.size(), np = p + q;
  std::vector<double> zeros(np, 0.0);
  if (np == 0) return zeros;
  // The long autoregression's order: twice the larger order, and at most a
  // third of the series, so that it has twice as many rows as columns. A
  // longer one (ln(n)^2, say) estimates the innovations better, but on the
  // bundled series its starts reach the best maximum less often.
  size_t m = 0;
  std::vector<double> e(n, 0.0);
  if (q > 0) {
    m = std::min(2 * std::max(p, q), n / 3);
    if (m < std::max(p, q) + 1) return zeros;
    std::vector<double> x((n - m) * m), yv(n - m), a;
    for (size_t t = m; t < n; ++t) {
      yv[t - m] = w[t];
      for (size_t j = 0; j < m; ++j) x[(t - m) * m + j] = w[t - 1 - j];
    }
    if (!least_squares(x, yv, m, a)) return zeros;
    for (size_t t = m; t < n; ++t) {
      double s = w[t];
      for (size_t j = 0; j < m; ++j) s -= a[j] * w[t - 1 - j];
      e[t] = s;
    }
  }
  // Rows from t0 on, where every lagged value and residual exists.
  const size_t t0 = std::max(p, m + q);
  if (n <= t0 || n - t0 < 2 * np + 2) return zeros;
  std::vector<double> x((n - t0) * np), yv(n - t0), beta;
  for (size_t t = t0; t < n; ++t) {
    double* row = &x[(t - t0) * np];
    yv[t - t0] = w[t];
    for (size_t j = 0; j < p; ++j) row[j] = w[t - 1 - j];
    for (size_t j = 0; j < q; ++j) row[p + j] = e[t - 1 - j];
  }
  if (!least_squares(x, yv, np, beta)) return zeros;
  const std::vector<double> ar = roots_outside_unit_circle(std::span<const double>(beta).first(p), false);
  const std::vector<double> ma = roots_outside_unit_circle(std::span<const double>(beta).subspan(p), true);
  std::vector<double> out(ar);
  out.insert(out.end(), ma.begin(), ma.end());
  return out;
}

namespace {

using zorv_prims::lbfgs::LbfgsResult;
using zorv_prims::lbfgs::LbfgsStop;
using zorv_prims::lbfgs::Objective;

// The loss outside the stationary region: no point there is ever accepted,
// and a gradient probe that falls there is replaced by a one-sided one.
constexpr double kWall = std::numeric_limits<double>::infinity();

// The search of ARMA(p, q) on a series from one start (x0: the nested fit's
// padded coefficients; ignored by the other starts). The objectives hold a
// pointer to the search: it is neither copied nor moved.
class OrderSearch {
 public:
  OrderSearch(size_t p, size_t q, const Series& s) : p_(p), q_(q), s_(s) {}
  OrderSearch(const OrderSearch&) = delete;
  OrderSearch& operator=(const OrderSearch&) = delete;

  zorv_core::error::PrimResult<RunEnd> run(Start start, std::vector<double> x0) const {
    if (start == Start::Zero) return descend(std::vector<double>(p_ + q_, 0.0));
    if (start != Start::Consistent) return descend(std::move(x0));
    return over_pacf(to_pacf(consistent_start(p_, q_, s_.w)));
  }

 private:
  // The negative log likelihood. kWall outside the stationary region and
  // where the start covariance is too large for the filter's precision; the
  // penalty where sigma2 collapses.
  double loss(std::span<const double> x) const {
    auto [phi, theta] = split_params(x, p_, q_);
    if (!ar_stationary(phi)) return kWall;
    const KalmanOutput k = kalman_pass(phi, theta, s_.w, s_.units.sigma2_floor);
    if (!(k.start_var <= kMaxStartVar)) return kWall;
    return k.sigma2 < s_.units.loss_floor ? kPenalty : -k.loglik;
  }

  // The partial autocorrelations' arguments u of the searches over them: AR
  // coefficients from tanh(u[0, p)), MA coefficients from the AR form of
  // tanh(u[p, p + q)), negated.
  std::vector<double> from_pacf(std::span<const double> u) const {
    std::vector<double> k(p_ + q_);
    for (size_t i = 0; i < k.size(); ++i) k[i] = std::tanh(u[i]);
    std::vector<double> x = ar_from_pacf(std::span<const double>(k).first(p_));
    for (double v : ar_from_pacf(std::span<const double>(k).subspan(p_))) x.push_back(-v);
    return x;
  }
  std::vector<double> to_pacf(std::span<const double> x) const {
    std::vector<double> u(p_ + q_, 0.0), ma(x.begin() + p_, x.end());
    for (double& v : ma) v = -v;
    const auto ka = pacf_from_ar(x.first(p_));
    const auto km = pacf_from_ar(ma);
    if (!ka || !km) return u;
    for (size_t i = 0; i < u.size(); ++i)
      u[i] = std::clamp(std::atanh(i < p_ ? (*ka)[i] : (*km)[i - p_]), -kMaxPacfArg, kMaxPacfArg);
    return u;
  }

  // A central-difference gradient of f, step kStep on every coordinate; a
  // probe beyond the wall gives way to the one-sided difference on the other
  // side. The line search reads no gradient where the loss is the wall.
  Objective with_gradient(std::function<double(std::span<const double>)> f) const {
    const size_t np = p_ + q_;
    return Objective([f = std::move(f), np](std::span<const double> x) {
      const double f0 = f(x);
      std::vector<double> g(np, 0.0), pt(x.begin(), x.end());
      if (f0 == kWall) return std::pair<double, std::vector<double>>{f0, std::move(g)};
      for (size_t i = 0; i < np; ++i) {
        pt[i] = x[i] + kStep;
        const double up = f(pt);
        pt[i] = x[i] - kStep;
        const double down = f(pt);
        pt[i] = x[i];
        if (up != kWall && down != kWall)
          g[i] = (up - down) / (2.0 * kStep);
        else if (down != kWall)
          g[i] = (f0 - down) / kStep;
        else if (up != kWall)
          g[i] = (up - f0) / kStep;
      }
      return std::pair<double, std::vector<double>>{f0, std::move(g)};
    });
  }

  zorv_core::error::PrimResult<LbfgsResult> minimize(std::vector<double> x0, const Objective& obj) const {
    return zorv_prims::lbfgs::lbfgs_minimize(std::move(x0), obj, kMaxLineSearch, s_.max_iter, kGtol, kFtol);
  }

  // True when a gradient probe of x falls beyond the wall of f: x is within
  // the probe step of the boundary.
  static bool at_wall(const std::function<double(std::span<const double>)>& f, std::span<const double> x) {
    std::vector<double> pt(x.begin(), x.end());
    for (size_t i = 0; i < pt.size(); ++i) {
      for (const double step : {kStep, -kStep}) {
        pt[i] = x[i] + step;
        if (f(pt) == kWall) return true;
      }
      pt[i] = x[i];
    }
    return false;
  }

  // Whether a search of f stopped at the maximum. The loss sums one term per
  // observation, and so do the rounding and truncation errors of its
  // difference gradient: near a flat optimum the line search can run out of
  // measurable decrease while the largest gradient entry is still a little
  // over the absolute tolerance. A stop whose gradient is within the
  // tolerance per observation is therefore at the optimum too; the test
  // involves no units of the series.
  // Where the likelihood is far more curved along some directions than
  // others (AR and MA roots close to each other near the unit circle) the
  // difference gradient can stay large at the maximum while the line search
  // finds no decrease: a stop whose last quasi-Newton step promised a
  // decrease (about -slope / 2) of at most kPromiseRel per observation is at
  // the maximum too. That is what a gradient within the tolerance per
  // observation promises at unit curvature per observation.
  // At the wall only the gradient counts: a likelihood still rising towards
  // it leaves the line search no step and the relative decrease nothing to
  // measure.
  bool stopped_at_maximum(const std::function<double(std::span<const double>)>& f, const LbfgsResult& res) const {
    const bool finite = std::isfinite(res.f);
    const double n1 = double(s_.w.size());
    const bool gradient = res.converged || (finite && res.grad_norm <= kGtol * n1);
    if (gradient) return true;
    if (at_wall(f, res.x)) return false;
    return res.stop == LbfgsStop::FunctionTolerance ||
           (finite && res.stop == LbfgsStop::LineSearchFailed && -res.slope <= kPromiseRel * n1);
  }

  // The search on the coefficients from x0. One that stops short of the
  // maximum goes on over the partial autocorrelations from where it stopped
  // (where the likelihood is far more curved along some directions than
  // others, near a unit root, say, they are the better coordinates), and the
  // continuation is kept when it ends higher. At the stationary boundary the
  // coefficient search can only creep along it (every step across is
  // refused), and the partial autocorrelations have no slope left there: the
  // continuation starts from its roots moved out to 1/0.95.
  zorv_core::error::PrimResult<RunEnd> descend(std::vector<double> x0) const {
    ZORV_TRY(LbfgsResult res, minimize(std::move(x0), objective_));
    if (stopped_at_maximum(loss_, res)) return RunEnd{std::move(res), true};
    std::vector<double> from = res.x;
    if (at_wall(loss_, res.x)) {
      auto [phi, theta] = split_params(res.x, p_, q_);
      from = roots_outside_unit_circle(phi, false);
      for (double v : roots_outside_unit_circle(invertible_ma(theta), true)) from.push_back(v);
    }
    ZORV_TRY(RunEnd further, over_pacf(to_pacf(from)));
    if (further.res.f < res.f) return further;
    return RunEnd{std::move(res), false};
  }

  // The search over the partial autocorrelations from u0, then polished on
  // the coefficients from where it stopped. At the maximum when the polish
  // stopped there, or when the search over the partial autocorrelations did
  // and the polish gained less than the tie between runs.
  zorv_core::error::PrimResult<RunEnd> over_pacf(std::vector<double> u0) const {
    ZORV_TRY(LbfgsResult searched, minimize(std::move(u0), pacf_objective_));
    ZORV_TRY(LbfgsResult polished, minimize(from_pacf(searched.x), objective_));
    const double tie = kTieRel * double(s_.w.size());
    const bool at_max = stopped_at_maximum(loss_, polished) ||
                        (stopped_at_maximum(pacf_loss_, searched) && !(polished.f < searched.f - tie));
    return RunEnd{std::move(polished), at_max};
  }

  size_t p_, q_;
  const Series& s_;
  std::function<double(std::span<const double>)> loss_ = [this](std::span<const double> x) { return loss(x); };
  std::function<double(std::span<const double>)> pacf_loss_ = [this](std::span<const double> u) {
    return loss(from_pacf(u));
  };
  Objective objective_ = with_gradient(loss_);
  Objective pacf_objective_ = with_gradient(pacf_loss_);
};

}  // namespace

SeriesUnits series_units(std::span<const double> w) {
  const double n = double(w.size());
  double sum = 0.0, sq = 0.0;
  for (double v : w) {
    sum += v;
    sq += v * v;
  }
  const double mean = sum / n;
  double ss = 0.0;
  for (double v : w) ss += (v - mean) * (v - mean);
  const double var = (1.0 / n) * ss;
  double unit = std::max(var, 1e-4 * (sq / n));
  if (!(unit > 0.0)) unit = 1.0;
  const double scaled = 1e-6 * (1.0 / n) * ss;
  const double least = kLossFloorRel * unit;
  return {scaled > least ? scaled : least, kSigma2FloorRel * unit};
}

zorv_core::error::PrimResult<RunEnd> search_order(size_t p, size_t q, const Series& s, Start start,
                                                  std::vector<double> x0) {
  return OrderSearch(p, q, s).run(start, std::move(x0));
}

}  // namespace zorv_algos::timeseries
