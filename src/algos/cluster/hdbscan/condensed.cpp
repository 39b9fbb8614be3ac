/*
 * Turns a single-linkage hierarchy into a tree of clusters that lose points as lambda grows, then
 * reduces that tree to numbers per label. In the hierarchy, ids below n are points and id n + i is
 * row i. condense_tree walks the nodes of bfs_from_hierarchy from the root down and emits rows;
 * compute_stability and max_lambdas each read those rows independently.
 */
#include "algos/cluster/hdbscan/condensed.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/error.hpp"

namespace zorv_algos::cluster::hdbscan {

std::vector<size_t> bfs_from_hierarchy(std::span<const SingleLinkageRow> hierarchy, size_t bfs_root) {
  const size_t n = hierarchy.size() + 1;
  std::vector<size_t> result, level{bfs_root}, next;
  while (!level.empty()) {
    result.insert(result.end(), level.begin(), level.end());
    next.clear();
    for (size_t x : level)
      if (x >= n) {
        const SingleLinkageRow& r = hierarchy[x - n];
        next.push_back(r.left);
        next.push_back(r.right);
      }
    level.swap(next);
  }
  return result;
}

std::vector<CondensedNode> condense_tree(std::span<const SingleLinkageRow> hierarchy, size_t min_cluster_size) {
  std::vector<CondensedNode> result;
  const size_t m = hierarchy.size();
  if (m == 0) return result;
  const size_t n = m + 1, root = 2 * m;
  const std::vector<size_t> nodes = bfs_from_hierarchy(hierarchy, root);
  // Maps a hierarchy node to the condensed cluster it continues. Level order visits a node before
  // its children, so an entry is written before it is read.
  std::vector<size_t> relabel(2 * m + 1, 0);
  std::vector<char> ignore(2 * m + 1, 0);
  relabel[root] = n;
  size_t next_label = n + 1;
  // Only points become rows, yet the whole subtree is marked in ignore, so the outer loop skips
  // its inner nodes when it reaches them.
  auto fall_out = [&](size_t parent_label, size_t side, double lambda) {
    for (size_t id : bfs_from_hierarchy(hierarchy, side)) {
      if (id < n) result.push_back({parent_label, id, lambda, 1});
      ignore[id] = 1;
    }
  };
  auto count = [&](size_t id) { return id >= n ? hierarchy[id - n].size : size_t(1); };
  for (size_t node : nodes) {
    if (node < n || ignore[node]) continue;
    const SingleLinkageRow& r = hierarchy[node - n];
    const double lambda = r.distance > 0 ? 1.0 / r.distance : std::numeric_limits<double>::infinity();
    const size_t lc = count(r.left), rc = count(r.right);
    const size_t here = relabel[node];
    const bool big_l = lc >= min_cluster_size, big_r = rc >= min_cluster_size;
    if (big_l && big_r) {
      relabel[r.left] = next_label;
      result.push_back({here, next_label, lambda, lc});
      relabel[r.right] = next_label + 1;
      result.push_back({here, next_label + 1, lambda, rc});
      next_label += 2;
    } else if (!big_l && !big_r) {
      fall_out(here, r.left, lambda);
      fall_out(here, r.right, lambda);
    } else if (!big_l) {
      // The big side keeps the parent's label and no cluster row is written. With min_cluster_size
      // 5, a split into 3 and 40 emits three point rows.
      relabel[r.right] = here;
      fall_out(here, r.left, lambda);
    } else {
      relabel[r.left] = here;
      fall_out(here, r.right, lambda);
    }
  }
  return result;
}

// A label below root wraps around in size_t, so values.at throws.
double Stability::at(size_t label) const { return values.at(label - root); }
double& Stability::at(size_t label) { return values.at(label - root); }

Stability compute_stability(std::span<const CondensedNode> tree) {
  Stability s;
  if (tree.empty()) return s;
  size_t smallest = SIZE_MAX, largest_parent = 0, largest_child = 0;
  for (const auto& r : tree) {
    smallest = std::min(smallest, r.parent);
    largest_parent = std::max(largest_parent, r.parent);
    largest_child = std::max(largest_child, r.child);
  }
  // When every child is a point, the root label exceeds them all, hence the max: three points
  // under root 3 need four slots.
  std::vector<double> births(std::max(largest_child, smallest) + 1, std::numeric_limits<double>::quiet_NaN());
  for (const auto& r : tree) births[r.child] = r.lambda;
  births[smallest] = 0.0;
  s.root = smallest;
  s.values.assign(largest_parent - smallest + 1, 0.0);
  // A cluster born at 0.5 that loses two points at lambda 2 gains 2 * 1.5 = 3. Birth and departure
  // both at +inf make the sum NaN.
  for (const auto& r : tree) s.values[r.parent - smallest] += (r.lambda - births[r.parent]) * double(r.child_size);
  return s;
}

std::vector<double> max_lambdas(std::span<const CondensedNode> tree) {
  if (tree.empty()) return {};
  size_t largest_parent = 0;
  for (const auto& r : tree) largest_parent = std::max(largest_parent, r.parent);
  std::vector<double> deaths(largest_parent + 1, 0.0);
  for (const auto& r : tree)
    if (std::isfinite(r.lambda) && r.lambda > deaths[r.parent]) deaths[r.parent] = r.lambda;
  return deaths;
}

}  // namespace zorv_algos::cluster::hdbscan
