// Agglomerative clustering with single linkage: the complete merge tree of
// the rows under the Euclidean, Manhattan or cosine metric, cut into
// n_clusters flat clusters. Euclidean distances come from the device; the
// other metrics, the spanning tree, the merge tree and the cut run on the
// host in f64.
#pragma once
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "algos/cluster/hdbscan/mst.hpp"
#include "algos/error.hpp"
#include "algos/typestate.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"

namespace zorv_algos::cluster::agglomerative {

using error::AlgoResult;
using error::BuildResult;
using hdbscan::MstEdge;
using typestate::Fitted;
using typestate::Unfit;
using zorv_device::device_array::DeviceArray;
using zorv_device::pool::BufferPool;

inline constexpr std::string_view kName = "agglomerative_clustering";

enum class AgglomerativeMetric : uint8_t { Euclidean = 0, Manhattan = 1, Cosine = 2 };

template <class F, class S = Unfit>
struct AgglomerativeClustering {
  // Filled by fit: the flat cluster of each row, and the merge tree: row k
  // joins two node ids (rows 0..n-1, merge k makes node n + k).
  std::optional<DeviceArray<int32_t>> labels_;
  std::optional<std::vector<std::array<int64_t, 2>>> children_;
  size_t n_clusters = 2;
  size_t n_leaves_ = 0;
  size_t n_features = 0;
  AgglomerativeMetric metric = AgglomerativeMetric::Euclidean;
};

struct AgglomerativeClusteringBuilder {
  size_t n_clusters = 2;
  AgglomerativeMetric metric = AgglomerativeMetric::Euclidean;

  // n_clusters = 0: InvalidNClusters.
  template <class F>
  BuildResult<AgglomerativeClustering<F>> build() const;
};

// Dense Prim from vertex 0: each step adds the vertex outside the tree
// nearest to the tree (ties to the lowest index; when none is finite, the
// lowest at +inf), emitting (vertex added before it, it, that distance).
// T is float or double.
template <class T>
std::vector<MstEdge> mst_linkage_core_dense(std::span<const T> dist, size_t n);

// Merge rows (smaller root id, larger root id) of the sorted edges.
std::vector<std::array<int64_t, 2>> ordered_linkage_children(std::span<const MstEdge> sorted, size_t n);

// Labels of the n_clusters subtrees left after undoing the n_clusters - 1
// last merges, numbered by the slots of a max-heap of node ids (label 0 goes
// to the largest id).
std::vector<int32_t> hc_cut(size_t n_clusters, std::span<const std::array<int64_t, 2>> children, size_t n_leaves);

// Fits on x (rows x cols). Errors, in order: rows = 0, cols = 0 or len(x) !=
// rows * cols (ShapeMismatch "x"); one row (Refused: at least 2 rows);
// n_clusters > rows (KOutOfRange "n_clusters"); n * n
// overflowing (GeometryOverflow "agglomerative_distance_matrix"); the host
// n x n table past the host bound (HostMemoryExceeded); on the Euclidean
// path, an n x n device matrix past one storage binding (the pool's
// BindingTooLarge "device_buffer").
template <class F>
AlgoResult<AgglomerativeClustering<F, Fitted>> fit(AgglomerativeClustering<F, Unfit> est, BufferPool& pool,
                                                   const DeviceArray<F>& x, const DeviceArray<F>* unused_y,
                                                   size_t rows, size_t cols);

}  // namespace zorv_algos::cluster::agglomerative
