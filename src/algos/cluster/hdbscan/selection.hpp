// Cluster selection on a condensed tree (excess of mass or leaves, with the
// size limit and the epsilon merge), and the labels and membership
// probabilities of the points.
#pragma once
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "algos/cluster/hdbscan/condensed.hpp"

namespace zorv_algos::cluster::hdbscan {

struct SelectionOptions {
  uint8_t method = 0;  // 0 excess of mass ("eom"), anything else "leaf"
  bool single_cluster_allowed = false;
  double cluster_selection_epsilon = 0.0;  // 0: no merge; any other value (NaN too) merges
  size_t max_cluster_size = 0;             // 0: no limit (excess of mass only)
};

// bfs_root followed by its descendants in the cluster tree (the rows with
// child_size > 1), level order.
std::vector<size_t> bfs_from_cluster_tree(std::span<const CondensedNode> cluster_tree, size_t bfs_root);

// Selected clusters after the epsilon merge: a cluster born below epsilon
// (1 / lambda of its creation row < epsilon) is replaced by its nearest
// ancestor born above epsilon, or, when the walk reaches a child of the root,
// by that child (the root itself with single_cluster_allowed).
std::set<size_t> epsilon_search(const std::set<size_t>& clusters, std::span<const CondensedNode> cluster_tree,
                                double epsilon, bool single_cluster_allowed);

// n labels (-1 noise, selected clusters numbered 0, 1, ... by increasing
// label) and n membership probabilities of a non-empty tree.
std::pair<std::vector<int64_t>, std::vector<double>> get_clusters(std::span<const CondensedNode> tree,
                                                                  const Stability& stability,
                                                                  const SelectionOptions& opt, size_t n);

// Condensed tree, stability, selection and labelling of a single-linkage
// hierarchy of n points; a tree without rows (one point) gives all noise.
std::pair<std::vector<int32_t>, std::vector<double>> tree_to_labels(std::span<const SingleLinkageRow> hierarchy,
                                                                    size_t n, size_t min_cluster_size,
                                                                    const SelectionOptions& opt);

}  // namespace zorv_algos::cluster::hdbscan
