// The condensed tree of a single-linkage hierarchy and the per-cluster
// quantities read off it: stability and the largest lambda ("death").
#pragma once
#include <cstddef>
#include <span>
#include <vector>

#include "algos/cluster/hdbscan/single_linkage.hpp"

namespace zorv_algos::cluster::hdbscan {

// `child` (a point below n, or a cluster label above n) leaves `parent` at
// lambda = 1 / distance (+inf for a distance not > 0); child_size is 1 for a
// point, the cluster's size for a cluster. The root cluster is labelled n,
// new clusters n + 1, n + 2, ... in creation order; a cluster's creation row
// comes before every row that has it as parent.
struct CondensedNode {
  size_t parent;
  size_t child;
  double lambda;
  size_t child_size;
};

// The node ids of the subtree under bfs_root (itself included), level order.
std::vector<size_t> bfs_from_hierarchy(std::span<const SingleLinkageRow> hierarchy, size_t bfs_root);

// A split counts when both sides hold at least min_cluster_size points; the
// points of a smaller side fall out of the continuing cluster at the split's
// lambda.
std::vector<CondensedNode> condense_tree(std::span<const SingleLinkageRow> hierarchy, size_t min_cluster_size);

// Excess-of-mass stability of every cluster label from the root (smallest
// parent) to the largest parent: entry l - root is the sum over the rows with
// parent l of (lambda - birth of l) * child_size, the birth being the lambda of
// l's creation row (0 for the root). Empty for an empty tree.
struct Stability {
  size_t root = 0;
  std::vector<double> values;
  double at(size_t label) const;
  double& at(size_t label);
};
Stability compute_stability(std::span<const CondensedNode> tree);

// Per label (0 up to the largest parent), the largest finite lambda of the
// rows that have it as parent; 0 where there is none (points, labels that are
// never a parent, clusters whose rows all leave at +inf or NaN). Dividing by
// it keeps probabilities and scores finite where duplicates put lambda at
// +inf. Empty for an empty tree.
std::vector<double> max_lambdas(std::span<const CondensedNode> tree);

}  // namespace zorv_algos::cluster::hdbscan
