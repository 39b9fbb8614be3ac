// Representative points of HDBSCAN clusters: membership-weighted centroids
// and medoids.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "algos/cluster/hdbscan/distance.hpp"

namespace zorv_algos::cluster::hdbscan {

enum class StoreCenters : uint8_t { Centroid, Medoid, Both };

// k = 1 + the largest label (0 when all are noise) rows of d values each:
// centroids (unless `kind` is Medoid) = sum of x weighted by the
// probabilities over the cluster's members / their total weight (/ the member
// count when that is 0); medoids (unless Centroid) = the first member whose
// weighted distance sum to the members is strictly smallest. Clusters without
// members stay 0.
std::pair<std::optional<std::vector<double>>, std::optional<std::vector<double>>> weighted_cluster_center(
    std::span<const double> x, std::span<const int32_t> labels, std::span<const double> probabilities, double p,
    size_t d, Metric metric, StoreCenters kind);

}  // namespace zorv_algos::cluster::hdbscan
