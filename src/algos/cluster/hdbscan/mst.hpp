// Core distances and minimum spanning trees of the mutual-reachability graph,
// on the host in f64.
#pragma once
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace zorv_algos::cluster::hdbscan {

// A spanning-tree edge: `to` joins the tree through `from` at `weight`.
struct MstEdge {
  size_t from;
  size_t to;
  double weight;
};

// The IEEE total order of f64 (-0 before +0, NaN after +inf).
inline bool total_less(double a, double b) {
  auto key = [](double v) {
    int64_t k = std::bit_cast<int64_t>(v);
    return k ^ int64_t(uint64_t(k >> 63) >> 1);
  };
  return key(a) < key(b);
}

// Entry `idx` of the values in ascending total order (the values are
// reordered).
double nth_smallest(std::span<double> values, size_t idx);

// Entry `idx` of each sorted row of the n x n matrix `dist` (idx < n). Rows
// run on the host worker threads.
std::vector<double> sorted_row_entries(std::span<const double> dist, size_t n, size_t idx);

// The k-th smallest entry of each row of the n x n matrix `dist`, counting
// the row's own (diagonal) entry: index min(k, n) - 1 of the sorted row, 0
// when k = 0.
std::vector<double> core_distances_dense(std::span<const double> dist, size_t n, size_t k);

// max(d, core_i, core_j) taken in that order with strict comparisons.
inline double mutual_reachability(double d, double core_i, double core_j) {
  const double t = core_i > d ? core_i : d;
  return core_j > t ? core_j : t;
}

// Prim over a dense matrix m(i, j) (a callable): from vertex 0, each step
// updates the best value of every vertex outside the tree against the vertex
// added last (best = best < m ? best : m) and adds the first vertex of
// smallest best value (strictly smaller replaces), emitting (last added,
// chosen, its best value). n - 1 edges; none for n < 2.
template <class M>
std::vector<MstEdge> mst_from_mutual_reachability(M&& m, size_t n) {
  std::vector<MstEdge> edges;
  if (n < 2) return edges;
  edges.reserve(n - 1);
  std::vector<size_t> remaining(n - 1);
  std::vector<double> best(n - 1, std::numeric_limits<double>::infinity());
  for (size_t v = 1; v < n; ++v) remaining[v - 1] = v;
  size_t current = 0;
  while (edges.size() < n - 1) {
    size_t pick = 0;
    for (size_t r = 0; r < remaining.size(); ++r) {
      const double mv = m(current, remaining[r]);
      best[r] = best[r] < mv ? best[r] : mv;
      if (best[r] < best[pick]) pick = r;
    }
    const size_t to = remaining[pick];
    edges.push_back({current, to, best[pick]});
    remaining.erase(remaining.begin() + ptrdiff_t(pick));
    best.erase(best.begin() + ptrdiff_t(pick));
    current = to;
  }
  return edges;
}

// Prim that asks pair(i, j) for each distance: each step scans the vertices
// outside the tree in ascending order, m = max(pair / alpha, max(core_k,
// core_current)); a vertex keeps its older source when m only equals its
// best. `from` is the tree vertex giving the smallest value; a step where
// nothing is finite joins the lowest vertex outside at +inf.
template <class Pair>
std::vector<MstEdge> mst_from_data_matrix(std::span<const double> core, size_t n, Pair&& pair, double alpha) {
  std::vector<MstEdge> edges;
  if (n <= 1) return edges;
  edges.reserve(n - 1);
  const double inf = std::numeric_limits<double>::infinity();
  // The vertices outside the tree in ascending order, with their best value
  // and its source, compacted as vertices join.
  std::vector<size_t> out(n - 1), src(n - 1, 0);
  std::vector<double> best(n - 1, inf);
  for (size_t v = 1; v < n; ++v) out[v - 1] = v;
  size_t current = 0;
  while (edges.size() < n - 1) {
    MstEdge cand{current, current, inf};
    size_t pick = SIZE_MAX;
    const double cc = core[current];
    for (size_t r = 0; r < out.size(); ++r) {
      const size_t k = out[r];
      const double dk = pair(current, k) / alpha;
      const double ck = core[k] > cc ? core[k] : cc;
      const double m = dk > ck ? dk : ck;
      if (best[r] > m) {
        best[r] = m;
        src[r] = current;
        if (m < cand.weight) {
          cand = {current, k, m};
          pick = r;
        }
      } else if (best[r] < cand.weight) {
        cand = {src[r], k, best[r]};
        pick = r;
      }
    }
    // Nothing finite outside the tree: the lowest vertex joins at +inf.
    if (pick == SIZE_MAX) {
      pick = 0;
      cand = {current, out[0], inf};
    }
    edges.push_back(cand);
    current = cand.to;
    out.erase(out.begin() + ptrdiff_t(pick));
    src.erase(src.begin() + ptrdiff_t(pick));
    best.erase(best.begin() + ptrdiff_t(pick));
  }
  return edges;
}

// A copy of the edges sorted by weight in the total order, stable.
std::vector<MstEdge> argsort_by_weight(std::span<const MstEdge> edges);

}  // namespace zorv_algos::cluster::hdbscan
