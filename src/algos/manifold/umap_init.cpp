/*
 * Fits the two curve parameters and produces or rescales starting coordinates stored flat, row by
 * row. The functions share no state: the fit works in local arrays, while the rescaling functions
 * overwrite the caller's span. Random values come from a generator created locally from the seed,
 * so equal arguments repeat the same result.
 */
#include "algos/manifold/umap_init.hpp"

#include <cmath>

#include "prims/rng.hpp"

namespace zorv_algos::manifold::umap_init {

using zorv_prims::rng::SplitMix64;

AlgoResult<std::pair<double, double>> fit_ab(double min_dist, double spread) {
  constexpr int kN = 300;
  double x[kN], y[kN];
  const double step = (3.0 * spread) / 299.0;
  for (int k = 0; k < kN; ++k) {
    x[k] = double(k) * step + 0.0;
    // With min_dist 0.1 and spread 1 the step is about 0.01003, so x[9] = 0.0903 gets 1 and x[10]
    // = 0.1003 gets exp(-0.0003) = 0.9997.
    y[k] = min_dist > x[k] ? 1.0 : std::exp(-(x[k] - min_dist) / spread);
  }
  auto sse_of = [&](double a, double b) {
    double s = 0.0;
    for (int k = 0; k < kN; ++k) {
      const double r = 1.0 / (a * std::pow(x[k], 2.0 * b) + 1.0) - y[k];
      s += r * r;
    }
    return s;
  };
  double a = 1.0, b = 1.0, lambda = 0.001;
  double sse = 0.0;
  for (int k = 0; k < kN; ++k) {
    const double r = 1.0 / (1.0 + x[k] * x[k]) - y[k];
    sse += r * r;
  }
  for (int outer = 0; outer < 200; ++outer) {
    double saa = 0, sbb = 0, sab = 0, ga = 0, gb = 0;
    for (int k = 0; k < kN; ++k) {
      double f, da, db;
      // At x = 0 the general branch would multiply 0 by log(0) and put NaN into every sum; the
      // curve is 1 there whatever a and b are.
      if (x[k] <= 0.0) {
        f = 1.0;
        da = db = 0.0;
      } else {
        const double p = std::pow(x[k], 2.0 * b);
        const double aa = a * p, bb = aa + 1.0;
        f = 1.0 / bb;
        db = -2.0 * aa * std::log(x[k]) / (bb * bb);
        da = -p / (bb * bb);
      }
      const double r = f - y[k];
      saa += da * da;
      sbb += db * db;
      sab += da * db;
      ga += r * da;
      gb += r * db;
    }
    bool accepted = false;
    double a2 = a, b2 = b, sse2 = sse;
    for (int trial = 0; trial < 30; ++trial) {
      // Only the diagonal is damped, so a larger lambda shortens the step. The 2 × 2 system is
      // then solved by Cramer's rule.
      const double daa = (1.0 + lambda) * saa, dbb = (1.0 + lambda) * sbb;
      const double det = daa * dbb - sab * sab;
      if (std::fabs(det) >= 2.2250738585072014e-308) {
        const double step_a = (dbb * ga - sab * gb) / det;
        const double step_b = (daa * gb - sab * ga) / det;
        a2 = a - step_a;
        b2 = b - step_b;
        sse2 = sse_of(a2, b2);
        // A step counts only if it strictly lowers the error, and NaN or infinity is rejected.
        // Each rejection multiplies lambda by 10; running out of trials returns the last accepted
        // pair as the answer, not an error.
        if (std::isfinite(sse2) && sse2 < sse) {
          accepted = true;
          break;
        }
        if (10.0 * lambda > 1e12) return std::pair{a, b};
      }
      if (trial == 29) return std::pair{a, b};
      lambda = 10.0 * lambda;
    }
    if (!accepted) return std::pair{a, b};
    // The gain is compared with 1e-15 times the error, or with 1e-15 itself once the error is
    // below 1.
    if (std::max(sse2, 1.0) * 1e-15 >= sse - sse2) return std::pair{a2, b2};
    lambda = std::max(0.1 * lambda, 1e-12);
    a = a2;
    b = b2;
    sse = sse2;
  }
  return std::unexpected(AlgoError::FailedToConverge("umap_fit_ab", 200));
}

void noisy_scale_coords(std::span<double> coords, uint64_t seed, double max_coord, double noise) {
  if (coords.empty()) return;
  double m = 0.0;
  for (double v : coords)
    if (std::fabs(v) > m) m = std::fabs(v);
  if (m > 0.0) {
    const double f = max_coord / m;
    for (double& v : coords) v *= f;
  }
  SplitMix64 rng(seed);
  for (size_t k = 0; k < coords.size(); k += 2) {
    const double u1 = rng.next_f64(), u2 = rng.next_f64();
    // The lower bound on u1 avoids log(0) and caps r at about 8.57.
    const double r = std::sqrt(-2.0 * std::log(std::max(u1, 0x1.0p-53)));
    const double theta = 6.283185307179586 * u2;
    coords[k] += noise * r * std::cos(theta);
    // An odd length drops the last sine, though both draws are still taken.
    if (k + 1 < coords.size()) coords[k + 1] += noise * r * std::sin(theta);
  }
}

void box_coords(std::span<double> coords, size_t n, size_t nc, double side) {
  for (size_t j = 0; j < nc; ++j) {
    double lo = INFINITY, hi = -INFINITY;
    for (size_t i = 0; i < n; ++i) lo = std::min(lo, coords[i * nc + j]), hi = std::max(hi, coords[i * nc + j]);
    const double range = hi - lo;
    for (size_t i = 0; i < n; ++i) {
      double& v = coords[i * nc + j];
      // A column 2, 4, 6 with side 10 becomes 0, 5, 10; the range test avoids 0/0.
      v = range > 0.0 ? side * ((v - lo) / range) : 0.0;
    }
  }
}

template <class F>
std::vector<double> random_init(size_t n, size_t nc, uint64_t seed) {
  std::vector<double> out(n * nc);
  SplitMix64 rng(seed);
  for (auto& v : out) v = double(F((rng.next_f64() * 20.0) + (-10.0)));
  return out;
}

// The template body is visible only here, so another F needs its own line to link.
template std::vector<double> random_init<float>(size_t, size_t, uint64_t);
template std::vector<double> random_init<double>(size_t, size_t, uint64_t);

}  // namespace zorv_algos::manifold::umap_init
