#include "algos/timeseries/arima.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>

#include "core/float_cast.hpp"
#include "device/capability.hpp"
#include "device/host_parallel.hpp"
#include "core/format.hpp"
#include "prims/lbfgs.hpp"

namespace zorv_algos::timeseries {

using zorv_core::error::PrimError;

namespace {

constexpr double kLn2Pi = 1.8378770664093453;
constexpr size_t kLyapunovIters = 200;
constexpr double kLyapunovTol = 1e-13;
// Doubling steps of the stationary covariance: 2^64 terms of the series at
// most, and a stop once the added term is below this part of the sum.
constexpr size_t kDoublingSteps = 64;
constexpr double kDoublingTol = 1e-16;
constexpr double kVarianceFloor = 1e-300;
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
// An order keeps its first start's fit unless a later one's log likelihood
// is higher by more than this many units per observation.
constexpr double kTieRel = 1e-6;
// The decrease per observation a stop may still be promised at a maximum.
constexpr double kPromiseRel = 1e-8;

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

std::vector<double> start_covariance(std::span<const double> phi, std::span<const double> theta) {
  const size_t r = std::max(phi.size(), theta.size() + 1), rr = r * r;
  const StateSpace ss = build_state_space(phi, theta, r);
  const std::vector<double> noise = outer(ss.r, r);
  std::vector<double> buf(3 * rr);
  start_covariance_into(phi, ss.t.data(), noise.data(), r, buf.data(), buf.data() + rr, buf.data() + 2 * rr);
  buf.resize(rr);
  return buf;
}

std::optional<std::vector<double>> pacf_from_ar(std::span<const double> c) {
  std::vector<double> a(c.begin(), c.end()), prev(a.size()), out(a.size());
  for (size_t k = a.size(); k >= 1; --k) {
    const double kap = a[k - 1];
    if (!(std::fabs(kap) < 1.0)) return std::nullopt;  // NaN too
    out[k - 1] = kap;
    const double den = 1.0 - kap * kap;
    for (size_t j = 1; j < k; ++j) prev[j - 1] = (a[j - 1] + kap * a[k - j - 1]) / den;
    std::copy(prev.begin(), prev.begin() + (k - 1), a.begin());
  }
  return out;
}

std::vector<double> ar_from_pacf(std::span<const double> k) {
  std::vector<double> a, prev;
  a.reserve(k.size());
  for (size_t m = 0; m < k.size(); ++m) {
    prev = a;
    for (size_t j = 0; j < m; ++j) a[j] = prev[j] - k[m] * prev[m - 1 - j];
    a.push_back(k[m]);
  }
  return a;
}

bool ar_stationary(std::span<const double> c) { return pacf_from_ar(c).has_value(); }

std::vector<double> roots_outside_unit_circle(std::span<const double> c, bool ma) {
  std::vector<double> a(c.begin(), c.end());
  if (ma)
    for (double& v : a) v = -v;
  // The AR form of the polynomial at z s: its roots are the polynomial's
  // divided by s.
  auto stationary_at = [&](double s) {
    std::vector<double> b(a.size());
    double pw = 1.0;
    for (size_t j = 0; j < a.size(); ++j) b[j] = a[j] * (pw *= s);
    return ar_stationary(b);
  };
  std::vector<double> out(c.begin(), c.end());
  if (stationary_at(1.0 / kStartRootRadius)) return out;
  // rho, the largest inverse root modulus, is below 1 + sum |a_j| (Cauchy's
  // bound); the polynomial at z / s is stationary exactly when s > rho.
  double lo = 0.0, hi = 1.0;
  for (double v : a) hi += std::fabs(v);
  if (!std::isfinite(hi)) return std::vector<double>(c.size(), 0.0);
  for (int it = 0; it < 200 && hi - lo > 1e-15 * hi; ++it) {
    const double mid = 0.5 * (lo + hi);
    if (stationary_at(1.0 / mid))
      hi = mid;
    else
      lo = mid;
  }
  const double l = kStartRootRadius / hi;
  double pw = 1.0;
  for (double& v : out) v *= (pw *= l);
  return out;
}

namespace {

// p(z) = sum_k c_k z^k and p'(z), by Horner's rule.
std::pair<std::complex<double>, std::complex<double>> horner(std::span<const double> c, std::complex<double> z) {
  std::complex<double> v = 0.0, dv = 0.0;
  for (size_t k = c.size(); k-- > 0;) {
    dv = dv * z + v;
    v = v * z + c[k];
  }
  return {v, dv};
}

}  // namespace

std::vector<std::complex<double>> polynomial_roots(std::span<const double> c) {
  size_t m = c.size();
  while (m > 0 && c[m - 1] == 0.0) --m;
  if (m <= 1) return {};
  const std::span<const double> a = c.first(m);
  const size_t deg = m - 1;
  // Aberth's iteration from points on the circle of the roots' geometric
  // mean modulus, at angles that avoid the real axis.
  const double radius = std::pow(std::fabs(a[0] / a[deg]), 1.0 / double(deg));
  std::vector<std::complex<double>> z(deg);
  for (size_t k = 0; k < deg; ++k) z[k] = std::polar(radius, (2.0 * std::numbers::pi * double(k) + 0.4) / double(deg));
  for (int it = 0; it < 500; ++it) {
    double moved = 0.0;
    for (size_t k = 0; k < deg; ++k) {
      const auto [v, dv] = horner(a, z[k]);
      if (v == 0.0) continue;
      const std::complex<double> ratio = v / dv;
      std::complex<double> repel = 0.0;
      for (size_t j = 0; j < deg; ++j)
        if (j != k) repel += 1.0 / (z[k] - z[j]);
      const std::complex<double> step = ratio / (1.0 - ratio * repel);
      if (!std::isfinite(step.real()) || !std::isfinite(step.imag())) continue;
      z[k] -= step;
      moved = std::max(moved, std::abs(step) / std::max(std::abs(z[k]), 1e-300));
    }
    if (moved <= 1e-15) break;
  }
  return z;
}

std::vector<double> invertible_ma(std::span<const double> theta) {
  std::vector<double> out(theta.begin(), theta.end());
  {
    std::vector<double> a(out);
    for (double& v : a) v = -v;
    if (ar_stationary(a)) return out;
  }
  std::vector<double> c{1.0};
  c.insert(c.end(), theta.begin(), theta.end());
  auto roots = polynomial_roots(c);
  bool any = false;
  for (auto& r : roots)
    if (std::abs(r) < 1.0) {
      r = 1.0 / std::conj(r);
      any = true;
    }
  if (!any) return out;
  // prod_k (1 - z / r_k): the polynomial of the roots, constant term 1.
  std::vector<std::complex<double>> poly{1.0};
  for (const auto& r : roots) {
    poly.push_back(0.0);
    for (size_t j = poly.size() - 1; j >= 1; --j) poly[j] -= poly[j - 1] / r;
  }
  std::fill(out.begin(), out.end(), 0.0);
  for (size_t j = 1; j < poly.size(); ++j) out[j - 1] = poly[j].real();
  return out;
}

namespace {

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
  for (double yt : y) {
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

namespace {

using zorv_prims::lbfgs::LbfgsResult;
using zorv_prims::lbfgs::LbfgsStop;
using zorv_prims::lbfgs::Objective;

// The loss outside the stationary region: no point there is ever accepted,
// and a gradient probe that falls there is replaced by a one-sided one.
constexpr double kWall = std::numeric_limits<double>::infinity();

// The series one grid of orders is fitted to: the differenced values, their
// floors and the solver's iteration cap.
struct Series {
  std::span<const double> w;
  SeriesUnits units;
  size_t max_iter;
};

// Where one run of an order's search starts.
enum class Start : uint8_t {
  Zero,        // the zero coefficients
  Consistent,  // consistent_start, searched over partial autocorrelations first
  NestedAr,    // the fit of (p - 1, q), its AR part padded with a zero
  NestedMa,    // the fit of (p, q - 1), its MA part padded with a zero
};

// Where a run ended, and whether that is the likelihood's maximum.
struct RunEnd {
  LbfgsResult res;
  bool at_maximum = false;
};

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

// Runs fn(0 .. count - 1) on up to `threads` host workers (0: the host's
// worker count), each item once, taken in turn by whichever worker is free
// (the items' costs differ widely).
void run_items(size_t count, size_t threads, const std::function<void(size_t)>& fn) {
  if (threads == 0) threads = zorv_device::capability::cpu_launch_units();
  std::atomic<size_t> next{0};
  zorv_device::host_parallel::for_ranges(std::min(threads, count), 1, [&](size_t, size_t) {
    for (size_t c; (c = next.fetch_add(1)) < count;) fn(c);
  });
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
  auto padded = [&](size_t cell, size_t at) {
    const ArimaModel& m = *fits[cell];
    std::vector<double> x(m.ar);
    x.insert(x.end(), m.ma.begin(), m.ma.end());
    x.insert(x.begin() + std::ptrdiff_t(at), 0.0);
    return x;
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
      if (p > 0 && k > 1) runs.push_back({cell, Start::NestedAr, padded(cell - nq, p - 1)});
      if (q > 0 && k > 1) runs.push_back({cell, Start::NestedMa, padded(cell - 1, p + q - 1)});
    }
    std::vector<std::optional<zorv_core::error::PrimResult<RunEnd>>> results(runs.size());
    run_items(runs.size(), threads, [&](size_t i) {
      const size_t p = runs[i].cell / nq, q = runs[i].cell % nq;
      results[i] = OrderSearch(p, q, series).run(runs[i].start, runs[i].x0);
    });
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
