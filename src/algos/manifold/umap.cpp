/*
 * Gives the transform unit-length rows under the cosine metric, and both fit and transform their
 * curve parameters.
 */
#include "algos/manifold/umap.hpp"

#include <cmath>

namespace zorv_algos::manifold::umap {

std::vector<double> l2_normalize_rows(std::span<const double> x, size_t n, size_t d) {
  std::vector<double> out(n * d);
  for (size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (size_t j = 0; j < d; ++j) s += x[i * d + j] * x[i * d + j];
    const double scale = s > 0.0 ? 1.0 / std::sqrt(s) : 0.0;
    for (size_t j = 0; j < d; ++j) out[i * d + j] = x[i * d + j] * scale;
  }
  return out;
}

AlgoResult<std::pair<double, double>> resolve_ab(const Hyper& h) {
  // With only one of them given, that value is dropped and both are fitted.
  if (h.a && h.b) return std::pair{*h.a, *h.b};
  return umap_init::fit_ab(h.min_dist, h.spread);
}

}  // namespace zorv_algos::manifold::umap
