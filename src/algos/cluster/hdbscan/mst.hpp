// Core distances and minimum spanning trees of the mutual-reachability graph,
// on the host in f64. Work asked to stop (device/interrupt.hpp) gives up a
// tree or a table early, its rows or edges unfinished: the caller looks for
// the stop before it uses them.
#pragma once
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "device/host_parallel.hpp"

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
// run on the host worker threads; asked to stop, they give up (Interrupted).
zorv_core::error::PrimResult<std::vector<double>> sorted_row_entries(std::span<const double> dist, size_t n,
                                                                     size_t idx);

// The k-th smallest entry of each row of the n x n matrix `dist`, counting
// the row's own (diagonal) entry: index min(k, n) - 1 of the sorted row, 0
// when k = 0. Asked to stop, Interrupted.
zorv_core::error::PrimResult<std::vector<double>> core_distances_dense(std::span<const double> dist, size_t n,
                                                                       size_t k);

// max(d, core_i, core_j) taken in that order with strict comparisons.
inline double mutual_reachability(double d, double core_i, double core_j) {
  const double t = core_i > d ? core_i : d;
  return core_j > t ? core_j : t;
}

// Prim over a dense matrix m(i, j) (a callable): from vertex 0, each step
// updates the best value of every vertex outside the tree against the vertex
// added last (best = best < m ? best : m) and adds the first vertex of
// smallest best value (strictly smaller replaces), emitting (last added,
// chosen, its best value). n - 1 edges; none for n < 2. Asked to stop, it
// ends between steps with the edges so far (not a tree: the caller looks for
// the stop before it uses them).
template <class M>
std::vector<MstEdge> mst_from_mutual_reachability(M&& m, size_t n) {
  std::vector<MstEdge> edges;
  if (n < 2) return edges;
  edges.reserve(n - 1);
  std::vector<size_t> remaining(n - 1);
  std::vector<double> best(n - 1, std::numeric_limits<double>::infinity());
  for (size_t v = 1; v < n; ++v) remaining[v - 1] = v;
  size_t current = 0;
    // Each step updates every vertex outside the tree.
  zorv_device::host_parallel::StopTicker stop(n);
  while (edges.size() < n - 1) {
    if (stop.tick()) return edges;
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

// Prim from vertex 0 over values of type V. The vertices outside the tree
// are kept in ascending order with their best value (initially `init`) and
// its source (initially 0), compacted as vertices join. Each step calls
// update(current, v, best, src) for every vertex v outside, in ascending
// order, against the vertex added last; the first vertex whose best is
// strictly below every earlier one (and below +inf) joins, or the lowest
// vertex outside when there is none. Each step ends with emit(current,
// joining vertex, its best, its source, found), found telling the two cases
// apart. n - 1 steps; none for n < 2. Asked to stop (Ctrl-C), it ends
// between steps and answers false: the steps emitted so far are not a tree,
// and the caller drops them.
template <class V, class Update, class Emit>
bool prim_scan(size_t n, V init, Update&& update, Emit&& emit) {
  if (n < 2) return true;
  std::vector<size_t> out(n - 1), src(n - 1, 0);
  std::vector<V> best(n - 1, init);
  for (size_t v = 1; v < n; ++v) out[v - 1] = v;
  const V inf = std::numeric_limits<V>::infinity();
  size_t current = 0;
  zorv_device::host_parallel::StopTicker stop(n);
  for (size_t len = n - 1; len > 0; --len) {
    if (stop.tick()) return false;
    size_t pick = SIZE_MAX;
    V thr = inf;
    for (size_t r = 0; r < len; ++r) {
      update(current, out[r], best[r], src[r]);
      if (best[r] < thr) {
        thr = best[r];
        pick = r;
      }
    }
    const bool found = pick != SIZE_MAX;
    if (!found) pick = 0;
    emit(current, out[pick], best[pick], src[pick], found);
    current = out[pick];
    std::copy(out.begin() + ptrdiff_t(pick) + 1, out.begin() + ptrdiff_t(len), out.begin() + ptrdiff_t(pick));
    std::copy(src.begin() + ptrdiff_t(pick) + 1, src.begin() + ptrdiff_t(len), src.begin() + ptrdiff_t(pick));
    std::copy(best.begin() + ptrdiff_t(pick) + 1, best.begin() + ptrdiff_t(len), best.begin() + ptrdiff_t(pick));
  }
  return true;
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
  prim_scan<double>(
      n, inf,
      [&](size_t current, size_t k, double& best, size_t& src) {
        const double cc = core[current];
        const double dk = pair(current, k) / alpha;
        const double ck = core[k] > cc ? core[k] : cc;
        const double m = dk > ck ? dk : ck;
        if (best > m) {
          best = m;
          src = current;
        }
      },
      [&](size_t current, size_t k, double best, size_t src, bool found) {
        edges.push_back(found ? MstEdge{src, k, best} : MstEdge{current, k, inf});
      });
  return edges;
}

// A copy of the edges sorted by weight in the total order, stable.
std::vector<MstEdge> argsort_by_weight(std::span<const MstEdge> edges);

}  // namespace zorv_algos::cluster::hdbscan
