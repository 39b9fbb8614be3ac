/*
 * Builds a table of pairwise distances, grows a spanning tree over it, sorts the tree's edges into
 * merges and cuts the merge tree into flat labels. For the Euclidean metric the device computes
 * the table and the tree reads it in place; for the others the rows are read back and the table is
 * made on the host in f64. Both paths end in one edge list. It must be sorted before merging,
 * because a merge's position gives its node id, and the cut finds a node's children by that id.
 */
#include "algos/cluster/agglomerative.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "algos/cluster/hdbscan/distance.hpp"
#include "algos/cluster/hdbscan/single_linkage.hpp"
#include "algos/cluster/host.hpp"
#include "core/checked.hpp"
#include "core/float_cast.hpp"
#include "device/host_parallel.hpp"
#include "device/interrupt.hpp"
#include "prims/distance.hpp"

namespace zorv_algos::cluster::agglomerative {

using zorv_device::device_array::ScopedArray;
using error::AlgoError;
using error::BuildError;
using zorv_core::error::PrimError;

// Only zero is refused here; the upper limit depends on the row count, so fit checks it.
template <class F>
BuildResult<AgglomerativeClustering<F>> AgglomerativeClusteringBuilder::build() const {
  if (n_clusters == 0) return std::unexpected(BuildError::InvalidNClusters(kName, 0));
  AgglomerativeClustering<F> est;
  est.n_clusters = n_clusters;
  est.metric = metric;
  return est;
}

// prim_scan drives the two callbacks: the first lowers the best distance of j using the vertex
// cur, the second records the chosen vertex. The edge starts at the vertex added before, not at
// the nearest one. With d01 = 1, d02 = 2 and d12 = 5 the edges are (0, 1, 1) and (1, 2, 2), where
// the weight 2 is d02.
template <class T>
std::vector<MstEdge> mst_linkage_core_dense(std::span<const T> dist, size_t n) {
  std::vector<MstEdge> edges;
  if (n < 2) return edges;
  edges.reserve(n - 1);
  hdbscan::prim_scan<T>(
      n, std::numeric_limits<T>::infinity(),
      [&](size_t cur, size_t j, T& best, size_t&) {
        const T v = dist[cur * n + j];
        // The strict comparison keeps the earlier value on a tie, and a NaN distance never
        // replaces it.
        if (v < best) best = v;
      },
      [&](size_t cur, size_t j, T best, size_t, bool found) {
        edges.push_back({cur, j, found ? double(best) : std::numeric_limits<double>::infinity()});
      });
  return edges;
}
template std::vector<MstEdge> mst_linkage_core_dense<float>(std::span<const float>, size_t);
template std::vector<MstEdge> mst_linkage_core_dense<double>(std::span<const double>, size_t);

// Each edge joins the current roots of its ends under a new node id. For n = 3 and sorted edges
// 1-2, 0-1 the rows are {1, 2}, making node 3, then {0, 3}, making node 4. The n - 1 edges of a
// tree use up exactly the 2n - 1 ids.
std::vector<std::array<int64_t, 2>> ordered_linkage_children(std::span<const MstEdge> sorted, size_t n) {
  std::vector<std::array<int64_t, 2>> out;
  if (n == 0) return out;
  std::vector<size_t> parent(2 * n - 1);
  for (size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  size_t next_id = n;
  for (const MstEdge& e : sorted) {
    const size_t a = hdbscan::find_root(parent, e.from), b = hdbscan::find_root(parent, e.to);
    out.push_back({int64_t(std::min(a, b)), int64_t(std::max(a, b))});
    parent[a] = parent[b] = next_id++;
  }
  return out;
}

// Starts from the root and splits the largest node id n_clusters - 1 times. With 4 leaves,
// children {0,1}, {2,3}, {4,5} and 2 clusters, root 6 is split and the heap becomes {5, 4}: leaves
// 2 and 3 get label 0, leaves 0 and 1 get label 1.
std::vector<int32_t> hc_cut(size_t n_clusters, std::span<const std::array<int64_t, 2>> children, size_t n_leaves) {
  std::vector<int32_t> labels(n_leaves, 0);
  if (children.empty()) return labels;
  // The last merge always takes in the newest node before it, so the root's id is one more than
  // its larger child. The two children may come in either order, hence the max.
  std::vector<int64_t> heap{1 + std::max(children.back()[0], children.back()[1])};
  auto sift_up = [&](size_t s, int64_t v) {
    while (s > 0 && v > heap[(s - 1) / 2]) {
      heap[s] = heap[(s - 1) / 2];
      s = (s - 1) / 2;
    }
    heap[s] = v;
  };
  // Requires n_clusters <= n_leaves, which fit ensures. While there are fewer subtrees than
  // leaves, at least one is a merge node, and its id is above every leaf id, so the top always has
  // children to look up.
  for (size_t step = 1; step < n_clusters; ++step) {
    const int64_t top = heap[0];
    const auto [p, q] = children[size_t(top) - n_leaves];
    heap.push_back(p);
    sift_up(heap.size() - 1, p);
    // Replace the top by q: move the larger child up until a leaf slot,
    // store q there and let it climb.
    size_t s = 0;
    for (;;) {
      const size_t l = 2 * s + 1, r = 2 * s + 2;
      if (l >= heap.size()) break;
      const size_t c = (r < heap.size() && !(heap[l] > heap[r])) ? r : l;
      heap[s] = heap[c];
      s = c;
    }
    sift_up(s, q);
  }
  // An explicit stack is used because single linkage can produce a chain about as deep as the
  // number of leaves, too deep for recursion on large inputs.
  std::vector<int64_t> stack;
  for (size_t slot = 0; slot < heap.size(); ++slot) {
    stack.assign(1, heap[slot]);
    while (!stack.empty()) {
      const int64_t node = stack.back();
      stack.pop_back();
      if (size_t(node) < n_leaves) {
        labels[size_t(node)] = int32_t(slot);
      } else {
        const auto& c = children[size_t(node) - n_leaves];
        stack.push_back(c[0]);
        stack.push_back(c[1]);
      }
    }
  }
  return labels;
}

template <class F>
AlgoResult<AgglomerativeClustering<F, Fitted>> fit(AgglomerativeClustering<F, Unfit> est, BufferPool& pool,
                                                   const DeviceArray<F>& x, const DeviceArray<F>*, size_t rows,
                                                   size_t cols) {
  const size_t n = rows, d = cols;
  if (n == 0 || d == 0 || !zorv_core::checked::product_is(n, d, x.len))
    return std::unexpected(AlgoError(PrimError::ShapeMismatch("x", n, d, x.len)));
  if (n == 1) return std::unexpected(AlgoError::Refused(kName, "needs at least 2 rows, got 1"));
  if (est.n_clusters > n)
    return std::unexpected(AlgoError::KOutOfRange(kName, "n_clusters", est.n_clusters, n));
  // This has to pass before n * n is used as a size or an index below.
  if (!zorv_core::checked::mul(n, n))
    return std::unexpected(AlgoError(PrimError::GeometryOverflow("agglomerative_distance_matrix", n, n)));
  ZORV_CHECK(host::check_table(kName, "the n x n distance matrix", uint64_t(n) * n, sizeof(double)));

  std::vector<MstEdge> edges;
  if (est.metric == AgglomerativeMetric::Euclidean) {
    // Squared distances, summed from coordinate differences (their rounding
    // is relative to the distance itself); single linkage on squared
    // distances gives the same tree and labels. The spanning tree reads them
    // in F: widening to f64 is exact and keeps every comparison, so only the
    // emitted weights are widened.
    auto squared = [&] { return zorv_prims::distance::distance_direct<F>(pool, x, n, d, x, n, d); };
    ZORV_TRY(auto d2, squared());
    ScopedArray<F> sq(pool, std::move(d2));
    // The tree reads the matrix where the device left it, once the device
    // has finished it (a stop is seen while it works).
    ZORV_CHECK(pool.client().settle(kName));
    // The edges hold copies of indices and weights, so nothing refers to the mapped bytes once the
    // callback returns.
    pool.client().read_with(sq->handle, 0, sq->bytes(), [&](std::span<const std::byte> b) {
      edges = mst_linkage_core_dense<F>(std::span<const F>(reinterpret_cast<const F*>(b.data()), n * n), n);
    });
    // A tree cut short by a stop is no tree.
    ZORV_CHECK(zorv_device::interrupt::check(kName));
  } else {
    ZORV_TRY(const std::vector<F> xf, x.read(pool, kName));
    const std::vector<double> xh = zorv_core::float_cast::to_f64_vec<F>(xf);
    if (est.metric == AgglomerativeMetric::Cosine) {
      ZORV_TRY(const std::vector<double> dist, hdbscan::cosine_distance_matrix(xh, n, d));
      edges = mst_linkage_core_dense<double>(dist, n);
    } else {
      // Every entry is written by the rows (the diagonal and the upper
      // triangle, on the workers) or the mirror: no fill comes first.
      host::Table dist(n * n);
      // A range writes only the diagonal and upper cells of its own rows, so workers never touch
      // the same cell.
      auto upper = [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
          dist[i * n + i] = 0.0;
          for (size_t j = i + 1; j < n; ++j)
            dist[i * n + j] = hdbscan::host_pairwise(xh, d, hdbscan::Metric::Manhattan, i, j, 0.0);
        }
      };
      // Row i copies column i from above the diagonal: for n = 3, row 2 fills cells 6 and 7 from
      // cells 2 and 5. The upper pass must therefore be complete before this one starts.
      auto mirror = [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i)
          for (size_t j = 0; j < i; ++j) dist[i * n + j] = dist[j * n + i];
      };
      namespace hp = zorv_device::host_parallel;
      ZORV_CHECK(hp::for_ranges_or_stop(kName, n, 16, n * d, upper));
      ZORV_CHECK(hp::for_ranges_or_stop(kName, n, 64, n, mirror));
      edges = mst_linkage_core_dense<double>(dist, n);
    }
    ZORV_CHECK(zorv_device::interrupt::check(kName));
  }
  const auto sorted = hdbscan::argsort_by_weight(edges);
  std::vector<std::array<int64_t, 2>> children;
  // The order inside a pair matters: hc_cut pushes the first id and puts the second at the top, so
  // swapping them can change which label a cluster gets.
  if (est.metric == AgglomerativeMetric::Cosine) {
    children = ordered_linkage_children(sorted, n);
  } else {
    for (const auto& r : hdbscan::make_single_linkage(sorted, n))
      children.push_back({int64_t(r.left), int64_t(r.right)});
  }
  const std::vector<int32_t> labels = hc_cut(est.n_clusters, children, n);

  AgglomerativeClustering<F, Fitted> out;
  ZORV_TRY(auto dl, DeviceArray<int32_t>::from_host(pool, labels));
  out.labels_ = std::move(dl);
  out.children_ = std::move(children);
  out.n_clusters = est.n_clusters;
  out.n_leaves_ = n;
  out.n_features = d;
  out.metric = est.metric;
  return out;
}

// The template bodies live in this source file, so other files can link only against the float and
// double versions instantiated here.
template BuildResult<AgglomerativeClustering<float>> AgglomerativeClusteringBuilder::build<float>() const;
template BuildResult<AgglomerativeClustering<double>> AgglomerativeClusteringBuilder::build<double>() const;
template AlgoResult<AgglomerativeClustering<float, Fitted>> fit<float>(AgglomerativeClustering<float, Unfit>,
                                                                       BufferPool&, const DeviceArray<float>&,
                                                                       const DeviceArray<float>*, size_t, size_t);
template AlgoResult<AgglomerativeClustering<double, Fitted>> fit<double>(AgglomerativeClustering<double, Unfit>,
                                                                         BufferPool&, const DeviceArray<double>&,
                                                                         const DeviceArray<double>*, size_t, size_t);

}  // namespace zorv_algos::cluster::agglomerative
