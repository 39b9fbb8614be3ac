/*
 * Computes one representative row per cluster from host rows, labels and membership probabilities.
 * Cluster labels are handled one at a time: the member rows are gathered once, then feed a
 * weighted mean, a medoid search over host_pairwise, or both. Negative labels match no cluster, so
 * noise never contributes.
 */
#include "algos/cluster/hdbscan/centers.hpp"

#include <algorithm>
#include <limits>

#include "core/error.hpp"

namespace zorv_algos::cluster::hdbscan {

std::pair<std::optional<std::vector<double>>, std::optional<std::vector<double>>> weighted_cluster_center(
    std::span<const double> x, std::span<const int32_t> labels, std::span<const double> probabilities, double p,
    size_t d, Metric metric, StoreCenters kind) {
  const size_t n = labels.size();
  if (probabilities.size() < n || x.size() < n * d) zorv_core::error::panic("weighted_cluster_center: short input");
  int32_t top = -1;
  for (int32_t l : labels) top = std::max(top, l);
  // With labels {-1, 0, 2}, top is 2 and k is 3, and row 1 stays zero. With noise only, k is 0 and
  // the requested vectors are present but empty.
  const size_t k = size_t(top + 1);
  std::optional<std::vector<double>> centroids, medoids;
  if (kind != StoreCenters::Medoid) centroids.emplace(k * d, 0.0);
  if (kind != StoreCenters::Centroid) medoids.emplace(k * d, 0.0);
  for (size_t q = 0; q < k; ++q) {
    std::vector<size_t> members;
    for (size_t i = 0; i < n; ++i)
      if (labels[i] == int32_t(q)) members.push_back(i);
    if (members.empty()) continue;
    double total = 0.0;
    for (size_t i : members) total += probabilities[i];
    if (centroids && d > 0)
      for (size_t j = 0; j < d; ++j) {
        double s = 0.0;
        for (size_t i : members) s += x[i * d + j] * probabilities[i];
        (*centroids)[q * d + j] = total > 0.0 ? s / total : s / double(members.size());
      }
    if (medoids) {
      size_t best = members[0];
      double best_cost = std::numeric_limits<double>::infinity();
      for (size_t a : members) {
        // For members at 0, 1 and 5, all of weight 1, the costs are 6, 5 and 9, so the second
        // wins.
        double cost = 0.0;
        for (size_t b : members) cost += host_pairwise(x, d, metric, a, b, p) * probabilities[b];
        if (cost < best_cost) {
          best_cost = cost;
          best = a;
        }
      }
      std::copy_n(x.begin() + ptrdiff_t(best * d), d, medoids->begin() + ptrdiff_t(q * d));
    }
  }
  return {std::move(centroids), std::move(medoids)};
}

}  // namespace zorv_algos::cluster::hdbscan
