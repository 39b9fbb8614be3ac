#include "algos/timeseries/arima.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/float_cast.hpp"
#include "core/format.hpp"
#include "prims/lbfgs.hpp"

namespace zorv_algos::timeseries {

using zorv_core::error::PrimError;

namespace {

constexpr double kLn2Pi = 1.8378770664093453;
constexpr size_t kLyapunovIters = 200;
constexpr double kLyapunovTol = 1e-13;
constexpr double kVarianceFloor = 1e-300;
constexpr double kSigma2FloorRel = 1e-12;
constexpr double kLossFloorRel = 1e-10;
constexpr double kPenalty = 1e12;
// The largest start variance (units of sigma2) whose filter keeps its
// precision: the first updates subtract terms of that size, and past about
// 1e10 their rounding (1e-16 of it) reaches the likelihood's own digits, so
// that neighbouring coefficients give unrelated, often finite, values. Only
// strongly explosive AR or huge MA coefficients start that high; the
// objective penalises them like a collapsed variance.
constexpr double kMaxStartVar = 1e10;
constexpr double kStep = 1e-6;
constexpr size_t kMaxLineSearch = 50;
constexpr double kGtol = 1e-4;
constexpr double kFtol = 1.4210854715202004e-14;  // 2^-46

// The products of the public routines, into caller-held storage, so that the
// filter's inner loop allocates nothing. Every entry is summed over k
// ascending from 0.
void mat_mat_into(const double* a, const double* b, size_t r, double* out) {
  for (size_t i = 0; i < r; ++i)
    for (size_t j = 0; j < r; ++j) {
      double s = 0.0;
      for (size_t k = 0; k < r; ++k) s += a[i * r + k] * b[k * r + j];
      out[i * r + j] = s;
    }
}
void mat_mat_t_into(const double* a, const double* b, size_t r, double* out) {
  for (size_t i = 0; i < r; ++i)
    for (size_t j = 0; j < r; ++j) {
      double s = 0.0;
      for (size_t k = 0; k < r; ++k) s += a[i * r + k] * b[j * r + k];
      out[i * r + j] = s;
    }
}
void mat_vec_into(const double* a, const double* x, size_t r, double* out) {
  for (size_t i = 0; i < r; ++i) {
    double s = 0.0;
    for (size_t k = 0; k < r; ++k) s += a[i * r + k] * x[k];
    out[i] = s;
  }
}
void outer_into(const double* v, size_t r, double* out) {
  for (size_t i = 0; i < r; ++i)
    for (size_t j = 0; j < r; ++j) out[i * r + j] = v[i] * v[j];
}

// The two variance floors of a fit, in the units of its (differenced)
// series, so that a change of units scales them with the series' variance
// and leaves the fit unchanged:
//   loss_floor    a sigma2 below it is penalised: 1e-6 of the variance v,
//                 and never below 1e-10 u;
//   sigma2_floor  the Kalman pass's floor, 1e-12 u,
// where u = max(v, 1e-4 m2) (m2 the mean square) lets a series whose level
// dwarfs its spread, or a constant one, keep floors on its own scale; an
// all-zero series has no units, and u = 1.
struct SeriesUnits {
  double loss_floor;
  double sigma2_floor;
};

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

void check_len(size_t have, size_t need) {
  if (have < need) zorv_core::error::panic("arima: matrix operand shorter than its dimension");
}

}  // namespace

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

std::pair<std::vector<double>, std::vector<double>> split_params(std::span<const double> x, size_t p, size_t q) {
  check_len(x.size(), p + q);
  return {std::vector<double>(x.begin(), x.begin() + p), std::vector<double>(x.begin() + p, x.begin() + p + q)};
}

StateSpace build_state_space(std::span<const double> phi, std::span<const double> theta, size_t r) {
  StateSpace s{std::vector<double>(r * r, 0.0), std::vector<double>(r, 0.0), std::vector<double>(r, 0.0)};
  for (size_t i = 0; i < r && i < phi.size(); ++i) s.t[i * r] = phi[i];
  for (size_t i = 0; i + 1 < r; ++i) s.t[i * r + i + 1] = 1.0;
  if (r > 0) {
    s.z[0] = 1.0;
    s.r[0] = 1.0;
  }
  for (size_t j = 1; j < r && j <= theta.size(); ++j) s.r[j] = theta[j - 1];
  return s;
}

std::vector<double> outer(std::span<const double> v, size_t r) {
  check_len(v.size(), r);
  std::vector<double> out(r * r);
  outer_into(v.data(), r, out.data());
  return out;
}
std::vector<double> mat_mat(std::span<const double> a, std::span<const double> b, size_t r) {
  check_len(a.size(), r * r);
  check_len(b.size(), r * r);
  std::vector<double> out(r * r);
  mat_mat_into(a.data(), b.data(), r, out.data());
  return out;
}
std::vector<double> mat_vec(std::span<const double> a, std::span<const double> x, size_t r) {
  check_len(a.size(), r * r);
  check_len(x.size(), r);
  std::vector<double> out(r);
  mat_vec_into(a.data(), x.data(), r, out.data());
  return out;
}
std::vector<double> mat_mat_t(std::span<const double> a, std::span<const double> b, size_t r) {
  check_len(a.size(), r * r);
  check_len(b.size(), r * r);
  std::vector<double> out(r * r);
  mat_mat_t_into(a.data(), b.data(), r, out.data());
  return out;
}

KalmanOutput kalman_pass(std::span<const double> phi, std::span<const double> theta, std::span<const double> y,
                         double sigma2_floor) {
  const size_t p = phi.size(), q = theta.size();
  const size_t r = std::max(p, q + 1), rr = r * r;
  const StateSpace ss = build_state_space(phi, theta, r);
  const std::vector<double> noise = outer(ss.r, r);
  const double* t = ss.t.data();

  // Scratch: P, P', T P, K K^T; a, a', T u, T a, K.
  std::vector<double> buf(4 * rr + 5 * r, 0.0);
  double* pm = buf.data();
  double* pn = pm + rr;
  double* tp = pn + rr;
  double* kk = tp + rr;
  double* a = kk + rr;
  double* an = a + r;
  double* tu = an + r;
  double* ta = tu + r;
  double* gain = ta + r;

  // Initial covariance: fixed-point iteration of P = T P T^T + R R^T.
  std::copy(noise.begin(), noise.end(), pm);
  for (size_t it = 1;; ++it) {
    mat_mat_into(t, pm, r, tp);
    mat_mat_t_into(tp, t, r, pn);
    double delta = 0.0;
    for (size_t k = 0; k < rr; ++k) {
      pn[k] += noise[k];
      const double diff = std::fabs(pn[k] - pm[k]);
      if (diff > delta) delta = diff;  // false for NaN
    }
    std::swap(pm, pn);
    if (delta < kLyapunovTol || it == kLyapunovIters) break;
  }
  double start_var = 0.0;
  for (size_t i = 0; i < r; ++i) {
    const double v = pm[i * r + i];
    if (std::isnan(v)) {
      start_var = v;
      break;
    }
    if (v > start_var) start_var = v;
  }

  double s_acc = 0.0, l_acc = 0.0;
  for (double yt : y) {
    const double v = yt - a[0];
    const double f = pm[0] > kVarianceFloor ? pm[0] : kVarianceFloor;  // NaN gives the floor
    for (size_t i = 0; i < r; ++i) an[i] = pm[i * r];                  // u = P Z^T, held in an
    mat_vec_into(t, an, r, tu);
    for (size_t i = 0; i < r; ++i) gain[i] = tu[i] / f;
    mat_vec_into(t, a, r, ta);
    for (size_t i = 0; i < r; ++i) an[i] = ta[i] + gain[i] * v;
    mat_mat_into(t, pm, r, tp);
    mat_mat_t_into(tp, t, r, pn);
    outer_into(gain, r, kk);
    for (size_t k = 0; k < rr; ++k) pn[k] = (pn[k] + noise[k]) - f * kk[k];
    s_acc += v * v / f;
    l_acc += std::log(f);
    std::swap(a, an);
    std::swap(pm, pn);
  }

  const double n = double(y.size());
  const double quot = s_acc / n;
  KalmanOutput out;
  out.sigma2 = quot > sigma2_floor ? quot : sigma2_floor;  // NaN gives the floor
  out.loglik = -(n / 2.0) * (std::log(out.sigma2) + 1.0) - (n / 2.0) * kLn2Pi - l_acc / 2.0;
  out.state.assign(a, a + r);
  out.state_cov.assign(pm, pm + rr);
  out.start_var = start_var;
  return out;
}

AlgoResult<ArimaModel> fit_model(size_t p, size_t d, size_t q, std::span<const double> y) {
  const size_t n = y.size();
  const size_t r = std::max(p, q + 1);
  const size_t need = r + d + 1;
  if (n < need) {
    using zorv_core::format::count;
    return std::unexpected(AlgoError::Refused(
        kArimaName, zorv_core::format::fill("order ({}, {}, {}) needs at least {} observations, got {}",
                                            {count(p), count(d), count(q), count(need), count(n)})));
  }

  ArimaModel m;
  m.p = p;
  m.d = d;
  m.q = q;
  std::vector<double> w(y.begin(), y.end());
  for (size_t k = 0; k < d; ++k) {
    m.diff_tails.push_back(w.back());
    for (size_t i = 0; i + 1 < w.size(); ++i) w[i] = w[i + 1] - w[i];
    w.pop_back();
  }
  const size_t n1 = w.size();
  // The innovation variance is of the order of the mean square: past the
  // range of double, no fit is representable.
  if (!squares_representable(w))
    return std::unexpected(zorv_algos::error::overflow_error<double>(kArimaName, "the squares of this series"));
  const SeriesUnits units = series_units(w);

  std::vector<double> params;
  if (p + q > 0) {
    const double floor = units.loss_floor;
    auto loss = [&](std::span<const double> x) {
      auto [phi, theta] = split_params(x, p, q);
      const KalmanOutput k = kalman_pass(phi, theta, w, units.sigma2_floor);
      return k.sigma2 < floor || !(k.start_var <= kMaxStartVar) ? kPenalty : -k.loglik;
    };
    const size_t np = p + q;
    zorv_prims::lbfgs::Objective objective = [&](std::span<const double> x) {
      const double f0 = loss(x);
      std::vector<double> g(np), pt(x.begin(), x.end());
      for (size_t i = 0; i < np; ++i) {
        pt[i] = x[i] + kStep;
        const double up = loss(pt);
        pt[i] = x[i] - kStep;
        const double down = loss(pt);
        pt[i] = x[i];
        g[i] = (up - down) / (2.0 * kStep);
      }
      return std::pair<double, std::vector<double>>{f0, std::move(g)};
    };
    ZORV_TRY(auto res, zorv_prims::lbfgs::lbfgs_minimize(std::vector<double>(np, 0.0), objective, kMaxLineSearch,
                                                         kMaxIter, kGtol, kFtol));
    // The loss sums one term per observation, and so do the rounding and
    // truncation errors of its difference gradient: near a flat optimum the
    // line search can run out of measurable decrease while the largest
    // gradient entry is still a little over the absolute tolerance. A stop
    // whose gradient is within the tolerance per observation is therefore
    // at the optimum too; the test involves no units of the series.
    const bool at_optimum = std::isfinite(res.f) && res.grad_norm <= kGtol * double(n1);
    m.converged = res.converged || res.stop == zorv_prims::lbfgs::LbfgsStop::FunctionTolerance || at_optimum;
    params = std::move(res.x);
  } else {
    m.converged = true;
  }

  auto [phi, theta] = split_params(params, p, q);
  KalmanOutput fin = kalman_pass(phi, theta, w, units.sigma2_floor);
  m.ar = std::move(phi);
  m.ma = std::move(theta);
  m.state = std::move(fin.state);
  m.state_cov = std::move(fin.state_cov);
  m.sigma2 = fin.sigma2;
  m.loglik = fin.loglik;
  m.nobs = n1;

  const double k = double(p + q + 1);
  const double nf = double(n1);
  m.aic = 2.0 * k - 2.0 * m.loglik;
  const double dof = nf - k - 1.0;
  m.aicc = dof > 0.0 ? m.aic + 2.0 * k * (k + 1.0) / dof : std::numeric_limits<double>::infinity();
  m.bic = k * std::log(nf) - 2.0 * m.loglik;
  return m;
}

AlgoResult<std::vector<double>> ArimaModel::forecast_values(size_t n_periods, std::string_view est) const {
  if (n_periods > kMaxForecastPeriods)
    return std::unexpected(AlgoError::Refused(
        est, zorv_core::format::fill("n_periods = {} is invalid (must be <= {})",
                                     {zorv_core::format::count(n_periods), zorv_core::format::count(kMaxForecastPeriods)})));
  const size_t r = state.size();
  const StateSpace ss = build_state_space(ar, ma, r);
  std::vector<double> x = state, nx(r), out;
  out.reserve(n_periods);
  for (size_t h = 0; h < n_periods; ++h) {
    out.push_back(r > 0 ? x[0] : 0.0);
    mat_vec_into(ss.t.data(), x.data(), r, nx.data());
    std::swap(x, nx);
  }
  for (size_t i = diff_tails.size(); i >= 1; --i) {
    double acc = diff_tails[i - 1];
    for (double& v : out) {
      acc += v;
      v = acc;
    }
  }
  return out;
}

template <class F>
AlgoResult<Arima<F, Fitted>> fit(Arima<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& y, size_t n_obs) {
  if (n_obs != y.len) return std::unexpected(AlgoError(PrimError::ShapeMismatch("y", n_obs, 1, y.len)));
  const std::vector<double> host = zorv_core::float_cast::to_f64_vec<F>(y.to_host(pool));
  return fit_from_host<F>(est.p, est.d, est.q, host);
}

template AlgoResult<Arima<float, Fitted>> fit<float>(Arima<float, Unfit>, BufferPool&, const DeviceArray<float>&,
                                                     size_t);
template AlgoResult<Arima<double, Fitted>> fit<double>(Arima<double, Unfit>, BufferPool&, const DeviceArray<double>&,
                                                       size_t);

}  // namespace zorv_algos::timeseries
