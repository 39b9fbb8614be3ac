#include "algos/cluster/hdbscan/outlier.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "algos/cluster/hdbscan/mst.hpp"

namespace zorv_algos::cluster::hdbscan {

std::vector<double> outlier_scores(std::span<const CondensedNode> tree, size_t n) {
  std::vector<double> scores(n, 0.0);
  if (tree.empty()) return scores;
  std::vector<double> deaths = max_lambdas(tree);
  size_t root = SIZE_MAX;
  for (const auto& r : tree) root = std::min(root, r.parent);
  for (size_t i = tree.size(); i-- > 0;) {
    const CondensedNode& r = tree[i];
    if (r.child < deaths.size() && deaths[r.child] > deaths[r.parent]) deaths[r.parent] = deaths[r.child];
  }
  for (const auto& r : tree) {
    if (r.child >= root) continue;
    const double m = deaths[r.parent];
    scores[r.child] = (m != 0.0 && std::isfinite(r.lambda)) ? (m - r.lambda) / m : 0.0;
  }
  return scores;
}

std::vector<double> hdbscan_outlier_scores(std::span<const double> dist, size_t n, size_t min_samples,
                                           size_t min_cluster_size) {
  if (n <= 1) return std::vector<double>(n, 0.0);
  const size_t k = std::min(n - 1, min_samples);
  // Core distances cut short by a stop are none, and so are the scores.
  const auto core = sorted_row_entries(dist, n, k);
  if (!core) return {};
  return hdbscan_outlier_scores_with_core(dist, n, *core, min_cluster_size);
}

std::vector<double> hdbscan_outlier_scores_with_core(std::span<const double> dist, size_t n,
                                                     std::span<const double> core, size_t min_cluster_size) {
  // Prim from point 0 over the mutual reachability, formed on the fly: each
  // point records its nearest tree point as its source. A scan asked to stop
  // leaves no tree to condense: no scores (the fit looks for the stop).
  std::vector<MstEdge> edges;
  edges.reserve(n - 1);
  const bool whole = prim_scan<double>(
      n, std::numeric_limits<double>::max(),
      [&](size_t current, size_t j, double& best, size_t& src) {
        const double m = mutual_reachability(dist[current * n + j], core[current], core[j]);
        if (m < best) {
          best = m;
          src = current;
        }
      },
      [&](size_t, size_t j, double best, size_t src, bool) { edges.push_back({src, j, best}); });
  if (!whole) return {};
  const auto sorted = argsort_by_weight(edges);
  const auto hierarchy = make_single_linkage(sorted, n);
  const auto tree = condense_tree(hierarchy, min_cluster_size);
  return outlier_scores(tree, n);
}

}  // namespace zorv_algos::cluster::hdbscan
