// GLOSH outlier scores, from a dense distance matrix through a hierarchy of
// their own.
#pragma once
#include <cstddef>
#include <span>
#include <vector>

#include "algos/cluster/hdbscan/condensed.hpp"

namespace zorv_algos::cluster::hdbscan {

// Per point, (death - lambda) / death, the death being the largest finite
// lambda in the subtree of the point's parent cluster; 0 for a point leaving
// at a non-finite lambda or under a death of 0. Scores lie in [0, 1].
std::vector<double> outlier_scores(std::span<const CondensedNode> tree, size_t n);

// Scores of the n points of the n x n distances `dist`: core distance = entry
// min(n - 1, min_samples) of each sorted row, mutual reachability, Prim from
// point 0 (each point joins through its nearest tree point), single linkage,
// the condensed tree with min_cluster_size, then outlier_scores. n <= 1 gives
// zeros. Core distances run on the host worker threads. Asked to stop
// (Ctrl-C) before the core distances or the tree are whole, no scores: an
// empty vector.
std::vector<double> hdbscan_outlier_scores(std::span<const double> dist, size_t n, size_t min_samples,
                                           size_t min_cluster_size);

// The same with the core distances given (entry min(n - 1, min_samples) of
// each sorted row of `dist`, as hdbscan_outlier_scores takes them), for a
// caller that reads them off the rows as it writes them; n >= 2.
std::vector<double> hdbscan_outlier_scores_with_core(std::span<const double> dist, size_t n,
                                                     std::span<const double> core, size_t min_cluster_size);

}  // namespace zorv_algos::cluster::hdbscan
