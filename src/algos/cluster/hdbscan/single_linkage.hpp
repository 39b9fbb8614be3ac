// The single-linkage merge tree of a sorted spanning tree.
#pragma once
#include <cstddef>
#include <span>
#include <vector>

#include "algos/cluster/hdbscan/mst.hpp"

namespace zorv_algos::cluster::hdbscan {

// One merge: the clusters holding the edge's `from` (left) and `to` (right)
// vertices just before it, the edge weight and the merged size. Row i
// creates the cluster labelled n + i.
struct SingleLinkageRow {
  size_t left;
  size_t right;
  double distance;
  size_t size;
};

// Union-find over the n points and the n - 1 cluster labels, with path
// compression; a root has parent SIZE_MAX.
struct UnionFind {
  std::vector<size_t> parent;
  std::vector<size_t> size;
  size_t next_label;

  explicit UnionFind(size_t n);
  size_t find(size_t x);
};

// The root of x in a forest whose roots are their own parent, pointing every
// node of the walked path straight at it.
size_t find_root(std::vector<size_t>& parent, size_t x);

// One row per edge of `edges` (sorted by weight), in order.
std::vector<SingleLinkageRow> make_single_linkage(std::span<const MstEdge> edges, size_t n);

}  // namespace zorv_algos::cluster::hdbscan
