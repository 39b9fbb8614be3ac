// HDBSCAN: hierarchical density clustering. The fit builds the minimum
// spanning tree of the mutual-reachability graph (core distance = distance to
// the k-th nearest point, itself included), its single-linkage tree, the
// condensed tree, selects clusters by excess of mass or leaves, labels the
// points with membership probabilities, scores outliers (GLOSH) and, on
// request, computes cluster centres. Apart from the cosine path's mutual
// reachability all work is host code in f64: the pair distances from the
// rows' coordinate differences, and the core distances read off them.
#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "algos/cluster/hdbscan/centers.hpp"
#include "algos/cluster/hdbscan/distance.hpp"
#include "algos/cluster/hdbscan/selection.hpp"
#include "algos/cluster/hdbscan/single_linkage.hpp"
#include "algos/error.hpp"
#include "algos/typestate.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"

namespace zorv_algos::cluster::hdbscan {

using error::AlgoResult;
using error::BuildResult;
using typestate::Fitted;
using typestate::Unfit;
using zorv_device::device_array::DeviceArray;
using zorv_device::pool::BufferPool;

inline constexpr std::string_view kName = "hdbscan";

template <class F, class S = Unfit>
struct Hdbscan {
  size_t min_cluster_size = 5;
  size_t min_samples = 5;  // resolved: min_samples if given, else min_cluster_size
  Metric metric = Metric::Euclidean;
  double p = 2.0;  // the Minkowski exponent
  double alpha = 1.0;
  double cluster_selection_epsilon = 0.0;
  size_t max_cluster_size = 0;
  uint8_t cluster_selection_method = 0;  // 0 "eom", 1 "leaf"
  bool single_cluster_allowed = false;
  std::optional<StoreCenters> store_centers;

  // Filled by fit.
  std::optional<DeviceArray<int32_t>> labels_;
  std::optional<DeviceArray<F>> probabilities_;
  std::optional<DeviceArray<F>> outlier_scores_;
  std::optional<DeviceArray<F>> centroids;
  std::optional<DeviceArray<F>> medoids;
  std::vector<SingleLinkageRow> linkage_rows;
  size_t n_features = 0;
};

struct HdbscanBuilder {
  size_t min_cluster_size = 5;
  std::optional<size_t> min_samples = 5;
  Metric metric = Metric::Euclidean;
  double p = 2.0;
  double alpha = 1.0;
  double cluster_selection_epsilon = 0.0;
  size_t max_cluster_size = 0;
  uint8_t cluster_selection_method = 0;
  bool single_cluster_allowed = false;
  std::optional<StoreCenters> store_centers;

  // The real settings no fit can use, checked before the others (callers
  // that keep settings for a later fit run it at once): an infinite alpha
  // (it scales every distance to 0), a cluster_selection_epsilon that is
  // NaN, infinite or negative.
  BuildResult<void> check_settings() const;

  // check_settings, then in order: min_cluster_size <= 1, min_samples given
  // as 0, max_cluster_size nonzero and below min_cluster_size, alpha not > 0,
  // a Minkowski p not >= 1.
  template <class F>
  BuildResult<Hdbscan<F>> build() const;
};

// Fits on x: rows x cols features, or under Precomputed an n x n distance
// matrix. Errors, in order: rows = 0, cols = 0 or len(x) != rows * cols
// (ShapeMismatch "x"); store_centers with Precomputed (UnsupportedOperation);
// a precomputed matrix that is not square (ShapeMismatch
// "precomputed_distance_matrix"); host n x n tables past the host bound
// (HostMemoryExceeded); then the neighbour search's or the device mutual
// reachability's errors.
template <class F>
AlgoResult<Hdbscan<F, Fitted>> fit(Hdbscan<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                   const DeviceArray<F>* unused_y, size_t rows, size_t cols);

}  // namespace zorv_algos::cluster::hdbscan
