// The AR and MA polynomials: stationarity by the partial autocorrelations
// (the step-down recursion and its inverse), the roots moved within a radius
// for the starts, the roots themselves (Aberth's iteration) and the MA
// part's invertible twin, each root inside the unit circle reflected out.
#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "algos/timeseries/arima.hpp"

namespace zorv_algos::timeseries {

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

}  // namespace zorv_algos::timeseries
