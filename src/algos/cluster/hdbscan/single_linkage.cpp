/*
 * Turns spanning tree edges, in the order given, into merge rows: each edge looks up the current
 * clusters of its two ends, records them, and hangs both under a fresh label that later edges will
 * find.
 */
#include "algos/cluster/hdbscan/single_linkage.hpp"

#include <cstdint>

#include "core/error.hpp"

namespace zorv_algos::cluster::hdbscan {

// Labels 0 to n - 1 are points, the rest merges; n must be at least 1, since 2 * n - 1 wraps at 0.
UnionFind::UnionFind(size_t n) : parent(2 * n - 1, SIZE_MAX), size(2 * n - 1, 0), next_label(n) {
  for (size_t i = 0; i < n; ++i) size[i] = 1;
}

size_t UnionFind::find(size_t x) {
  size_t root = x;
  while (parent[root] != SIZE_MAX) root = parent[root];
  while (parent[x] != SIZE_MAX) {
    const size_t next = parent[x];
    parent[x] = root;
    x = next;
  }
  return root;
}

size_t find_root(std::vector<size_t>& parent, size_t x) {
  size_t r = x;
  while (parent[r] != r) r = parent[r];
  while (parent[x] != r) {
    const size_t next = parent[x];
    parent[x] = r;
    x = next;
  }
  return r;
}

std::vector<SingleLinkageRow> make_single_linkage(std::span<const MstEdge> edges, size_t n) {
  std::vector<SingleLinkageRow> rows;
  if (n == 0) return rows;
  rows.reserve(n - 1);
  UnionFind uf(n);
  for (const MstEdge& e : edges) {
    // For n = 3 only labels 3 and 4 exist, so a third edge panics before indexing past the arrays.
    if (e.from >= n || e.to >= n || uf.next_label >= 2 * n - 1)
      zorv_core::error::panic("make_single_linkage: edge outside the spanning tree");
    const size_t a = uf.find(e.from), b = uf.find(e.to);
    const size_t merged = uf.size[b] + uf.size[a];
    rows.push_back({a, b, e.weight, merged});
    uf.parent[a] = uf.next_label;
    uf.parent[b] = uf.next_label;
    uf.size[uf.next_label] = merged;
    uf.next_label++;
  }
  return rows;
}

}  // namespace zorv_algos::cluster::hdbscan
