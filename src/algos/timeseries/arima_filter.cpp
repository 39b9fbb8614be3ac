// The state space of an ARMA model and its Gaussian likelihood: the system
// arrays, the small dense products (the transition matrix's through its
// non-zero entries), the stationary start covariance, the Kalman filter's
// concentrated likelihood, and the forecast that runs the filtered state
// forward and undifferences it.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "algos/timeseries/arima.hpp"
#include "core/format.hpp"
#include "device/host_parallel.hpp"

namespace zorv_algos::timeseries {

namespace {

constexpr double kLn2Pi = 1.8378770664093453;
constexpr size_t kLyapunovIters = 200;
constexpr double kLyapunovTol = 1e-13;
// Doubling steps of the stationary covariance: 2^64 terms of the series at
// most, and a stop once the added term is below this part of the sum.
constexpr size_t kDoublingSteps = 64;
constexpr double kDoublingTol = 1e-16;
constexpr double kVarianceFloor = 1e-300;

// The products of the public routines, into caller-held storage, so that the
// filter's inner loop allocates nothing. Every entry is summed over k
// ascending from 0.
// A B, or A B^T when `b_transposed`: B's entry (k, j) is read at
// b[k * r + j], or at b[j * r + k].
void product_into(const double* a, const double* b, size_t r, double* out, bool b_transposed) {
  const size_t k_stride = b_transposed ? 1 : r, j_stride = b_transposed ? r : 1;
  for (size_t i = 0; i < r; ++i)
    for (size_t j = 0; j < r; ++j) {
      double s = 0.0;
      for (size_t k = 0; k < r; ++k) s += a[i * r + k] * b[k * k_stride + j * j_stride];
      out[i * r + j] = s;
    }
}
void mat_mat_into(const double* a, const double* b, size_t r, double* out) { product_into(a, b, r, out, false); }
void mat_mat_t_into(const double* a, const double* b, size_t r, double* out) { product_into(a, b, r, out, true); }
void mat_vec_into(const double* a, const double* x, size_t r, double* out) {
  for (size_t i = 0; i < r; ++i) {
    double s = 0.0;
    for (size_t k = 0; k < r; ++k) s += a[i * r + k] * x[k];
    out[i] = s;
  }
}
// The same three products with A = T, the transition matrix: its first
// column c (T[i][0]) and the ones of its superdiagonal are its only non-zero
// entries. Each entry sums the same non-zero terms in the same order, from
// 0.0, as the full product does; the zero terms it leaves out add nothing
// to a finite sum, so the results are the full product's bits (for finite
// operands) at O(r) rather than O(r^2) per entry.
void transition_mat_into(const double* c, const double* b, size_t r, double* out) {  // T B
  for (size_t i = 0; i < r; ++i)
    for (size_t j = 0; j < r; ++j) {
      double s = 0.0;
      if (c[i] != 0.0) s += c[i] * b[j];
      if (i + 1 < r) s += b[(i + 1) * r + j];
      out[i * r + j] = s;
    }
}
void mat_transition_t_into(const double* a, const double* c, size_t r, double* out) {  // A T^T
  for (size_t i = 0; i < r; ++i)
    for (size_t j = 0; j < r; ++j) {
      double s = 0.0;
      if (c[j] != 0.0) s += a[i * r] * c[j];
      if (j + 1 < r) s += a[i * r + j + 1];
      out[i * r + j] = s;
    }
}
void transition_vec_into(const double* c, const double* x, size_t r, double* out) {  // T x
  for (size_t i = 0; i < r; ++i) {
    double s = 0.0;
    if (c[i] != 0.0) s += c[i] * x[0];
    if (i + 1 < r) s += x[i + 1];
    out[i] = s;
  }
}
void outer_into(const double* v, size_t r, double* out) {
  for (size_t i = 0; i < r; ++i)
    for (size_t j = 0; j < r; ++j) out[i * r + j] = v[i] * v[j];
}

// The start covariance into pm (pn and tp are r x r scratch): the fixed
// point of P = T P T^T + N, iterated, then solved by doubling where the
// iteration has not settled and phi is stationary.
void start_covariance_into(std::span<const double> phi, const double* t, const double* noise, size_t r, double* pm,
                           double* pn, double* tp) {
  const size_t rr = r * r;
  std::vector<double> c(r);
  for (size_t i = 0; i < r; ++i) c[i] = t[i * r];
  std::copy(noise, noise + rr, pm);
  double delta = 0.0;
  for (size_t it = 1;; ++it) {
    transition_mat_into(c.data(), pm, r, tp);
    mat_transition_t_into(tp, c.data(), r, pn);
    delta = 0.0;
    for (size_t k = 0; k < rr; ++k) {
      pn[k] += noise[k];
      const double diff = std::fabs(pn[k] - pm[k]);
      if (diff > delta) delta = diff;  // false for NaN
    }
    std::copy(pn, pn + rr, pm);
    if (delta < kLyapunovTol || it == kLyapunovIters) break;
  }
  if (delta < kLyapunovTol || !ar_stationary(phi)) return;
  // P = sum_j T^j N T^jT: after step k, X holds the first 2^k terms and A is
  // T^(2^k), so that X + A X A^T holds the first 2^(k+1).
  std::vector<double> x(noise, noise + rr), a(t, t + rr), ax(rr), add(rr), aa(rr);
  for (size_t step = 0; step < kDoublingSteps; ++step) {
    mat_mat_into(a.data(), x.data(), r, ax.data());
    mat_mat_t_into(ax.data(), a.data(), r, add.data());
    double big = 0.0, size = 0.0;
    for (size_t k = 0; k < rr; ++k) {
      x[k] += add[k];
      big = std::max(big, std::fabs(add[k]));
      size = std::max(size, std::fabs(x[k]));
    }
    if (!std::isfinite(size) || big <= kDoublingTol * size) break;
    mat_mat_into(a.data(), a.data(), r, aa.data());
    std::swap(a, aa);
  }
  std::copy(x.begin(), x.end(), pm);
}

void check_len(size_t have, size_t need) {
  if (have < need) zorv_core::error::panic("arima: matrix operand shorter than its dimension");
}

// A B (or A B^T) as a new matrix, both operands checked to hold r x r values.
std::vector<double> checked_product(std::span<const double> a, std::span<const double> b, size_t r,
                                    bool b_transposed) {
  check_len(a.size(), r * r);
  check_len(b.size(), r * r);
  std::vector<double> out(r * r);
  product_into(a.data(), b.data(), r, out.data(), b_transposed);
  return out;
}

}  // namespace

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
  return checked_product(a, b, r, false);
}
std::vector<double> mat_vec(std::span<const double> a, std::span<const double> x, size_t r) {
  check_len(a.size(), r * r);
  check_len(x.size(), r);
  std::vector<double> out(r);
  mat_vec_into(a.data(), x.data(), r, out.data());
  return out;
}
std::vector<double> mat_mat_t(std::span<const double> a, std::span<const double> b, size_t r) {
  return checked_product(a, b, r, true);
}

std::vector<double> start_covariance(std::span<const double> phi, std::span<const double> theta) {
  const size_t r = std::max(phi.size(), theta.size() + 1), rr = r * r;
  const StateSpace ss = build_state_space(phi, theta, r);
  const std::vector<double> noise = outer(ss.r, r);
  std::vector<double> buf(3 * rr);
  start_covariance_into(phi, ss.t.data(), noise.data(), r, buf.data(), buf.data() + rr, buf.data() + 2 * rr);
  buf.resize(rr);
  return buf;
}

KalmanOutput kalman_pass(std::span<const double> phi, std::span<const double> theta, std::span<const double> y,
                         double sigma2_floor) {
  const size_t p = phi.size(), q = theta.size();
  const size_t r = std::max(p, q + 1), rr = r * r;
  const StateSpace ss = build_state_space(phi, theta, r);
  const std::vector<double> noise = outer(ss.r, r);
  const double* t = ss.t.data();

  // Scratch: P, P', T P, K K^T; a, a', T u, T a, K; T's first column.
  std::vector<double> buf(4 * rr + 6 * r, 0.0);
  double* pm = buf.data();
  double* pn = pm + rr;
  double* tp = pn + rr;
  double* kk = tp + rr;
  double* a = kk + rr;
  double* an = a + r;
  double* tu = an + r;
  double* ta = tu + r;
  double* gain = ta + r;
  double* c = gain + r;
  for (size_t i = 0; i < r; ++i) c[i] = t[i * r];

  start_covariance_into(phi, t, noise.data(), r, pm, pn, tp);
  double start_var = 0.0;
  for (size_t i = 0; i < r; ++i) {
    const double v = pm[i * r + i];
    if (std::isnan(v)) {
      start_var = v;
      break;
    }
    if (v > start_var) start_var = v;
  }

  // Once an update leaves P's bits as they were, every later one does too
  // (it is a function of P alone): F, log F and the gain are then constants
  // and the covariance update is skipped, with the same bits.
  bool settled = false;
  double f = 0.0, log_f = 0.0;
  double s_acc = 0.0, l_acc = 0.0;
  // A pass over a long series may take a good part of a second: it ends
  // early once the work has been asked to stop, its output then unfinished
  // (the fit answers the stop before it uses a pass).
  // The steps go in spans of kStepsPerTick, a tick a span, so that the
  // settled steps (a few operations each) keep their loop to themselves.
  constexpr size_t kStepsPerTick = 4096;
  zorv_device::host_parallel::StopTicker stop(kStepsPerTick * (rr + r));
  for (size_t t0 = 0; t0 < y.size() && !stop.tick(); t0 += kStepsPerTick) {
    for (const double yt : y.subspan(t0, std::min(kStepsPerTick, y.size() - t0))) {
      const double v = yt - a[0];
      if (!settled) {
        f = pm[0] > kVarianceFloor ? pm[0] : kVarianceFloor;  // NaN gives the floor
        log_f = std::log(f);
        for (size_t i = 0; i < r; ++i) an[i] = pm[i * r];      // u = P Z^T, held in an
        transition_vec_into(c, an, r, tu);
        for (size_t i = 0; i < r; ++i) gain[i] = tu[i] / f;
      }
      transition_vec_into(c, a, r, ta);
      for (size_t i = 0; i < r; ++i) an[i] = ta[i] + gain[i] * v;
      if (!settled) {
        transition_mat_into(c, pm, r, tp);
        mat_transition_t_into(tp, c, r, pn);
        outer_into(gain, r, kk);
        for (size_t k = 0; k < rr; ++k) pn[k] = (pn[k] + noise[k]) - f * kk[k];
        settled = std::memcmp(pn, pm, rr * sizeof(double)) == 0;
        std::swap(pm, pn);
      }
      s_acc += v * v / f;
      l_acc += log_f;
      std::swap(a, an);
    }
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

AlgoResult<void> check_forecast_periods(size_t n_periods, std::string_view est) {
  if (n_periods > kMaxForecastPeriods)
    return std::unexpected(AlgoError::Refused(
        est, zorv_core::format::fill("n_periods = {} is invalid (must be <= {})",
                                     {zorv_core::format::count(n_periods), zorv_core::format::count(kMaxForecastPeriods)})));
  return {};
}

AlgoResult<std::vector<double>> ArimaModel::forecast_values(size_t n_periods, std::string_view est) const {
  ZORV_CHECK(check_forecast_periods(n_periods, est));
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

}  // namespace zorv_algos::timeseries
