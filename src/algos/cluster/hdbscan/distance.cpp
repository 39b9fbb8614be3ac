/*
 * Computes row distances on the host at three scales: one pair, one row against all rows, and the
 * full cosine matrix. The row form runs plain sums and maxima through row_fold and hands the other
 * metrics to the pair form. The cosine matrix instead normalises a copy of the rows once and takes
 * dot products, in three passes that must run in order.
 */
#include "algos/cluster/hdbscan/distance.hpp"

#include <cmath>

#include "core/error.hpp"
#include "device/host_parallel.hpp"

namespace zorv_algos::cluster::hdbscan {

double host_pairwise(std::span<const double> x, size_t d, Metric metric, size_t i, size_t j, double p) {
  if ((i + 1) * d > x.size() || (j + 1) * d > x.size()) zorv_core::error::panic("host_pairwise: row out of range");
  const double* a = x.data() + i * d;
  const double* b = x.data() + j * d;
  switch (metric) {
    case Metric::Euclidean: {
      double s = 0;
      for (size_t k = 0; k < d; ++k) s += (a[k] - b[k]) * (a[k] - b[k]);
      return std::sqrt(s);
    }
    case Metric::Manhattan: {
      double s = 0;
      for (size_t k = 0; k < d; ++k) s += std::abs(a[k] - b[k]);
      return s;
    }
    case Metric::Chebyshev: {
      double s = 0;
      for (size_t k = 0; k < d; ++k) s = std::max(s, std::abs(a[k] - b[k]));
      return s;
    }
    case Metric::Minkowski: {
      double s = 0;
      for (size_t k = 0; k < d; ++k) s += std::pow(std::abs(a[k] - b[k]), p);
      return std::pow(s, 1.0 / p);
    }
    case Metric::Cosine: {
      double g = 0, h = 0;
      for (size_t k = 0; k < d; ++k) {
        g += a[k] * a[k];
        h += b[k] * b[k];
      }
      // Written as a negation so that a NaN squared norm also returns 1 here, as a zero row does.
      if (!(g > 0) || !(h > 0)) return 1.0;
      // Each component is divided by its own row's norm before multiplying, so the product g * h,
      // which could overflow for large rows, is never formed.
      const double rg = std::sqrt(g), rh = std::sqrt(h);
      double s = 0;
      for (size_t k = 0; k < d; ++k) s += (a[k] / rg) * (b[k] / rh);
      return 1.0 - s > 0 ? 1.0 - s : 0.0;
    }
    case Metric::Precomputed: break;
  }
  zorv_core::error::panic("host_pairwise: no pair distance of a precomputed matrix");
}

namespace {
// The fold starts at 0, which suits both a sum and a maximum of absolute differences.
template <class Term, class Fold>
void row_fold(const double* x, size_t n, size_t d, size_t i, double* out, Term&& term, Fold&& fold) {
  const double* a = x + i * d;
  for (size_t j = 0; j < n; ++j) {
    const double* b = x + j * d;
    double s = 0;
    for (size_t k = 0; k < d; ++k) s = fold(s, term(a[k], b[k]));
    out[j] = s;
  }
}
}  // namespace

void host_pairwise_row(std::span<const double> x, size_t n, size_t d, Metric metric, size_t i, double p,
                       double* out) {
  if (n * d > x.size() || i >= n) zorv_core::error::panic("host_pairwise_row: row out of range");
  const double* xd = x.data();
  auto add = [](double s, double t) { return s + t; };
  switch (metric) {
    case Metric::Euclidean:
      row_fold(xd, n, d, i, out, [](double a, double b) { return (a - b) * (a - b); }, add);
      // row_fold left squared sums in out: a difference of (3, 4) gives 25, and the root makes it
      // 5.
      for (size_t j = 0; j < n; ++j) out[j] = std::sqrt(out[j]);
      return;
    case Metric::Manhattan:
      row_fold(xd, n, d, i, out, [](double a, double b) { return std::abs(a - b); }, add);
      return;
    case Metric::Chebyshev:
      row_fold(xd, n, d, i, out, [](double a, double b) { return std::abs(a - b); },
               [](double s, double t) { return std::max(s, t); });
      return;
    default:
      for (size_t j = 0; j < n; ++j) out[j] = host_pairwise(x, d, metric, i, j, p);
  }
}

zorv_core::error::PrimResult<std::vector<double>> cosine_distance_matrix(std::span<const double> x, size_t n,
                                                                         size_t d) {
  namespace hp = zorv_device::host_parallel;
  constexpr const char* kWhere = "cosine distances";
  std::vector<double> out(n * n, 1.0);
  if (d == 0) return out;
  std::vector<double> u(x.begin(), x.begin() + n * d);
  auto scale = [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      double s = 0;
      for (size_t k = 0; k < d; ++k) s += u[i * d + k] * u[i * d + k];
      // A row (3, 4) has s = 25, so f = 0.2 and it becomes (0.6, 0.8). A zero row gets f = 0
      // instead of a division by zero.
      const double f = s > 0 ? 1.0 / std::sqrt(s) : 0.0;
      for (size_t k = 0; k < d; ++k) u[i * d + k] *= f;
    }
  };
  ZORV_CHECK(hp::for_ranges_or_stop(kWhere, n, 1024, 2 * d, scale));
  // Row i holds j >= i; the lower triangle is mirrored afterwards (a product
  // of two factors does not depend on their order, so this is what every
  // ordered pair would give).
  auto upper = [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i)
      for (size_t j = i; j < n; ++j) {
        double dot = 0;
        for (size_t k = 0; k < d; ++k) dot += u[i * d + k] * u[j * d + k];
        // Rounding can push the dot product of parallel rows slightly above 1; the clamp keeps the
        // distance from going negative.
        out[i * n + j] = 1.0 - dot > 0 ? 1.0 - dot : 0.0;
      }
  };
  ZORV_CHECK(hp::for_ranges_or_stop(kWhere, n, 16, n * d, upper));
  // Needs the finished upper pass, since row i reads from the earlier rows j. It reads only above
  // the diagonal and writes only below it, so ranges running side by side do not conflict.
  auto mirror = [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i)
      for (size_t j = 0; j < i; ++j) out[i * n + j] = out[j * n + i];
  };
  ZORV_CHECK(hp::for_ranges_or_stop(kWhere, n, 64, n, mirror));
  return out;
}

}  // namespace zorv_algos::cluster::hdbscan
