/*
 * Does the host arithmetic of exact t-SNE on dense row-major matrices. Squared distances become
 * the symmetric P, a starting layout is drawn or rescaled, and each gradient then moves that
 * layout through apply_step, while kl_from_numerators scores it against P. The update and gains
 * arrays carry state from one step to the next, so a caller keeps them for a whole phase.
 */
#include "algos/manifold/tsne.hpp"

#include <cmath>

#include "device/host_parallel.hpp"
#include "device/interrupt.hpp"
#include "prims/rng.hpp"

namespace zorv_algos::manifold::tsne {

namespace {

// The binary search of one row: C[i][·] for the precision whose entropy
// matches `target`, at most 100 evaluations; c[i] stays 0.
void search_row(const float* d, double* c, size_t i, size_t n, double target) {
  double beta = 1.0;
  double beta_min = -std::numeric_limits<double>::infinity();
  double beta_max = std::numeric_limits<double>::infinity();
  for (int eval = 0; eval < 100; ++eval) {
    double s = 0.0;
    for (size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      c[j] = std::exp(-beta * double(d[j]));
      s += c[j];
    }
    // When every exponential underflows, this avoids 0/0; h becomes ln(1e-8), about -18.4, so for
    // a target above that the precision falls and the next pass sees wider weights.
    if (s == 0.0) s = 1e-8;
    double w = 0.0;
    for (size_t j = 0; j < n; ++j) {
      c[j] /= s;
      w += c[j] * double(d[j]);
    }
    // Entropy without a logarithm per entry: for p = exp(-beta·d)/s, -Σ p·ln p equals beta·Σ p·d +
    // ln s.
    const double h = w * beta + std::log(s);
    const double delta = h - target;
    if (std::fabs(delta) <= 1e-5) break;
    if (delta > 0.0) {
      beta_min = beta;
      // Too much entropy means too wide a Gaussian, so the precision rises. It doubles until an
      // upper bound is known, then bisects: 1, 2, 4, and if 4 is too much, 3.
      beta = beta_max == std::numeric_limits<double>::infinity() ? beta * 2.0 : (beta + beta_max) / 2.0;
    } else {
      beta_max = beta;
      beta = beta_min == -std::numeric_limits<double>::infinity() ? beta / 2.0 : (beta + beta_min) / 2.0;
    }
  }
  c[i] = 0.0;
}

}  // namespace

zorv_core::error::PrimResult<std::vector<double>> joint_probabilities(std::span<const double> d2, size_t n,
                                                                     double perplexity) {
  std::vector<float> d(n * n);
  for (size_t k = 0; k < n * n; ++k) d[k] = float(d2[k]);
  const double target = std::log(perplexity);
  std::vector<double> c(n * n, 0.0);
  // A row's search costs a few dozen evaluations of two passes over it.
  ZORV_CHECK(zorv_device::host_parallel::for_ranges_or_stop("tsne affinities", n, 1, 64 * n, [&](size_t b, size_t e) {
    // Each row writes only its own n entries of c, so the workers share no output.
    for (size_t i = b; i < e; ++i) search_row(d.data() + i * n, c.data() + i * n, i, n, target);
  }));
  std::vector<double> p(n * n, 0.0);
  double t = 0.0;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      p[i * n + j] = c[i * n + j] + c[j * n + i];
      t += p[i * n + j];
    }
  const double denom = std::max(t, kEps);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) p[i * n + j] = i == j ? 0.0 : std::max(p[i * n + j] / denom, kEps);
  return p;
}

std::vector<double> random_layout(size_t n, size_t nc, uint64_t seed) {
  const size_t count = n * nc;
  std::vector<double> y(count);
  zorv_prims::rng::SplitMix64 rng(seed);
  for (size_t k = 0; k < count; k += 2) {
    // A draw of 0 would make the logarithm, and with it the radius, infinite.
    const double u1 = std::max(rng.next_f64(), 2.2250738585072014e-308);
    const double u2 = rng.next_f64();
    const double r = std::sqrt(std::log(u1) * -2.0);
    const double theta = u2 * 6.283185307179586;
    y[k] = (std::cos(theta) * r) * 1e-4;
    // With an odd count the last pair's sine has no place and is dropped.
    if (k + 1 < count) y[k + 1] = (std::sin(theta) * r) * 1e-4;
  }
  return y;
}

double kl_from_numerators(std::span<const double> p, std::span<const double> qnum, double qsum, size_t n) {
  double kl = 0.0;
  zorv_device::host_parallel::StopTicker stop(n);
  for (size_t i = 0; i < n; ++i) {
    if (stop.tick()) break;
    for (size_t j = 0; j < n; ++j) {
      if (i == j) continue;
      const double pij = p[i * n + j];
      // The floors keep the logarithm finite, so a pij of 0 adds 0 and not NaN.
      kl += pij * std::log(std::max(pij, kEps) / std::max(qnum[i * n + j] / qsum, kEps));
    }
  }
  return kl;
}

double apply_step(std::span<double> y, std::span<double> update, std::span<double> gains, std::span<const double> grad,
                  double momentum, double learning_rate) {
  double sq = 0.0;
  for (size_t k = 0; k < y.size(); ++k) {
    const double g = grad[k];
    // Opposite signs mean the last move already went downhill, so the gain grows. On a first step
    // update is 0 and a gain of 1 becomes 0.8.
    if (update[k] * g < 0.0) gains[k] = gains[k] + 0.2;
    else gains[k] = gains[k] * 0.8;
    if (gains[k] < 0.01) gains[k] = 0.01;
    const double s = gains[k] * g;
    update[k] = momentum * update[k] - learning_rate * s;
    y[k] = y[k] + update[k];
    sq += s * s;
  }
  return std::sqrt(sq);
}

void scale_pca_layout(std::vector<double>& y, size_t n, size_t nc) {
  double sum = -0.0;
  for (size_t i = 0; i < n; ++i) sum += y[i * nc];
  const double mean = sum / double(n);
  double ss = -0.0;
  for (size_t i = 0; i < n; ++i) ss += (y[i * nc] - mean) * (y[i * nc] - mean);
  const double var = ss / double(n);
  const double scale = var > 0.0 ? 1e-4 / std::sqrt(var) : 1e-4;
  // One factor for all columns keeps their relative spreads; the mean is not removed.
  for (auto& v : y) v *= scale;
}

}  // namespace zorv_algos::manifold::tsne
