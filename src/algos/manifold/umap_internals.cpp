/*
 * Turns nearest-neighbour distances into a weighted graph and places new points from such a graph.
 * The sigma and rho of smooth_knn_dist feed compute_membership_strengths, whose edge list can go
 * to fuzzy_union for a symmetric graph or to init_graph_transform for starting coordinates.
 * Neighbour tables are flat, with row i starting at i * k. Mismatched lengths panic before any
 * element is read.
 */
#include "algos/manifold/umap_internals.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "core/error.hpp"
#include "device/host_parallel.hpp"

namespace zorv_algos::manifold::umap_internals {

using zorv_core::error::panic;

namespace {
constexpr double kSigmaHi = 3.4028234663852886e38;  // the largest finite f32
}

zorv_core::error::PrimResult<Smooth> smooth_knn_dist(std::span<const double> knn_dist, size_t n, size_t k,
                                                     size_t n_neighbors, double local_connectivity) {
  if (knn_dist.size() != n * k) panic("knn_dist must be exactly n*k");
  const double target = std::log2(double(n_neighbors));
  double total = 0.0;
  for (double d : knn_dist) total += d;
  const double global_floor = knn_dist.empty() ? 0.0 : (total / double(knn_dist.size())) * 0.001;
  // Past k neighbours the index is never read (no row has more positive
  // distances than k): clamped so that the conversion stays defined.
  const size_t index = local_connectivity > 0.0 ? size_t(std::floor(std::min(local_connectivity, double(k)))) : 0;
  // A local_connectivity of 1.5 gives index 1 and interpolation 0.5, so rho lies halfway between
  // the first and second positive distances.
  const double interpolation = local_connectivity - double(index);
  Smooth out{std::vector<double>(n), std::vector<double>(n)};
  // A row's search: up to 64 rounds over its k distances.
  auto search = [&](size_t i) {
    const double* row = knn_dist.data() + i * k;
    std::vector<double> pos;
    for (size_t p = 0; p < k; ++p)
      if (row[p] > 0.0) pos.push_back(row[p]);
    const size_t m = pos.size();
    double rho = 0.0;
    // The m > 0 test protects pos[0] when local_connectivity is 0 and the row has no positive
    // distance.
    if (double(m) >= local_connectivity && m > 0) {
      if (index > 0) {
        rho = pos[index - 1];
        // pos[index] exists here: a fractional part with m >= local_connectivity means m is at
        // least index + 1.
        if (interpolation > 1e-5) rho = pos[index - 1] + (pos[index] - pos[index - 1]) * interpolation;
      } else {
        rho = pos[0] * interpolation;
      }
    } else if (m > 0) {
      rho = *std::max_element(pos.begin(), pos.end());
    }
    // The sum grows with mid, which allows bisection. While hi still holds its starting value no
    // upper bound is known and mid doubles: too small at 1 and 2, too large at 4, gives lo = 2, hi
    // = 4 and next mid = 3.
    double lo = 0.0, hi = kSigmaHi, mid = 1.0;
    for (int round = 0; round < 64; ++round) {
      double sum = 0.0;
      // Position 0 is left out of the sum, though it does count in the row mean used for the floor
      // below.
      for (size_t p = 1; p < k; ++p) {
        const double t = row[p] - rho;
        sum += t > 0.0 ? std::exp(-(t / mid)) : 1.0;
      }
      if (std::fabs(sum - target) < 1e-5) break;
      if (sum > target) {
        hi = mid;
        mid = (mid + lo) * 0.5;
      } else {
        lo = mid;
        if (hi >= kSigmaHi) mid = mid + mid;
        else mid = (hi + mid) * 0.5;
      }
    }
    double sigma = mid;
    double floor;
    if (rho > 0.0) {
      double s = 0.0;
      for (size_t p = 0; p < k; ++p) s += row[p];
      floor = (s / double(k)) * 0.001;
    } else {
      floor = global_floor;
    }
    // When many distances are at or below rho, each adds 1 whatever mid is, so the sum can stay
    // above the target while mid halves towards 0. The floor keeps sigma in proportion to the
    // distances.
    if (sigma < floor) sigma = floor;
    out.sigma[i] = sigma;
    out.rho[i] = rho;
  };
  // Rows can run in parallel because each search only reads shared input and writes its own slots
  // of out, which is sized beforehand and must not be resized meanwhile.
  ZORV_CHECK(zorv_device::host_parallel::for_ranges_or_stop("umap smooth_knn_dist", n, 64, 64 * std::max<size_t>(k, 1),
                                                            [&](size_t b, size_t e) {
                                                              for (size_t i = b; i < e; ++i) search(i);
                                                            }));
  return out;
}

Coo compute_membership_strengths(std::span<const double> knn_idx, std::span<const double> knn_dist,
                                 std::span<const double> rho, std::span<const double> sigma, size_t n, size_t k,
                                 bool drop_self) {
  if (knn_idx.size() != n * k) panic("knn_idx must be exactly n*k");
  if (knn_dist.size() != knn_idx.size()) panic("knn_dist must be exactly n*k");
  if (rho.size() != n) panic("one rho per row");
  if (sigma.size() != n) panic("one sigma per row");
  Coo g;
  g.rows.resize(n * k);
  g.cols.resize(n * k);
  g.vals.resize(n * k);
  for (size_t i = 0; i < n; ++i)
    for (size_t p = 0; p < k; ++p) {
      const size_t e = i * k + p;
      // Indices arrive as doubles, so 2.9999 becomes 3 rather than being cut to 2.
      const double r = std::round(knn_idx[e]);
      const size_t col = r > 0.0 ? size_t(r) : 0;  // negative and NaN give 0
      g.rows[e] = i;
      g.cols[e] = col;
      const double t = knn_dist[e] - rho[i];
      double v;
      // The self test must come first, since a self distance of 0 would otherwise get weight 1.
      // Dropped entries stay in the list with weight 0, keeping its length at n * k. For other
      // entries, d = 1, rho = 0.5 and sigma = 0.25 give exp(-2) = 0.135.
      if (drop_self && col == i) v = 0.0;
      else if (t <= 0.0 || sigma[i] == 0.0) v = 1.0;
      else v = std::exp(-t / sigma[i]);
      g.vals[e] = v;
    }
  return g;
}

// Builds a sorted table of unique edges, lists each edge with its mirror, then looks up both
// directions to compute one weight per pair.
Coo fuzzy_union(const Coo& in, size_t /*n*/, double set_op_mix_ratio) {
  if (in.rows.size() != in.cols.size()) panic("COO rows/cols length mismatch");
  if (in.rows.size() != in.vals.size()) panic("COO rows/vals length mismatch");
  // The weights by pair, the last entry of a repeated pair winning.
  struct Entry {
    size_t r, c;
    double v;
    size_t order;
  };
  std::vector<Entry> w;
  w.reserve(in.rows.size());
  // Zeros are skipped before duplicates are resolved, so a later zero does not erase an earlier
  // nonzero weight.
  for (size_t e = 0; e < in.rows.size(); ++e)
    if (in.vals[e] != 0.0) w.push_back({in.rows[e], in.cols[e], in.vals[e], e});
  std::sort(w.begin(), w.end(), [](const Entry& x, const Entry& y) {
    // std::sort is not stable, so the input position breaks ties and keeps the last duplicate
    // last.
    return std::tie(x.r, x.c, x.order) < std::tie(y.r, y.c, y.order);
  });
  std::vector<Entry> uniq;
  uniq.reserve(w.size());
  for (const auto& e : w) {
    if (!uniq.empty() && uniq.back().r == e.r && uniq.back().c == e.c) uniq.back() = e;
    else uniq.push_back(e);
  }
  auto weight = [&](size_t r, size_t c) {
    auto it = std::lower_bound(uniq.begin(), uniq.end(), std::pair{r, c}, [](const Entry& x, const std::pair<size_t, size_t>& k) {
      return std::tie(x.r, x.c) < std::tie(k.first, k.second);
    });
    return it != uniq.end() && it->r == r && it->c == c ? it->v : 0.0;
  };
  std::vector<std::pair<size_t, size_t>> pairs;
  pairs.reserve(2 * uniq.size());
  for (const auto& e : uniq) {
    pairs.emplace_back(e.r, e.c);
    pairs.emplace_back(e.c, e.r);
  }
  std::sort(pairs.begin(), pairs.end());
  // Edges present in both directions, and self edges, were listed twice.
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  const double r = set_op_mix_ratio, one_minus = 1.0 - r;
  Coo out;
  out.rows.reserve(pairs.size());
  out.cols.reserve(pairs.size());
  out.vals.reserve(pairs.size());
  for (const auto& [i, j] : pairs) {
    const double a = weight(i, j), at = weight(j, i);
    const double t = a * at;
    // Weights 0.5 and 0.4 give t = 0.2, so the result is 0.7 at ratio 1, 0.2 at ratio 0 and 0.45
    // at ratio 0.5. Swapping the two weights changes nothing, so both directions get the same
    // value.
    const double v = t * one_minus + ((a + at) - t) * r;
    // At ratio 0 an edge present in one direction only has t = 0 and disappears.
    if (v != 0.0) {
      out.rows.push_back(i);
      out.cols.push_back(j);
      out.vals.push_back(v);
    }
  }
  return out;
}

// Accumulates weighted coordinates and weight totals in one pass over the edges, then divides.
// Edges may come in any order, and repeated pairs all count, unlike in fuzzy_union.
std::vector<double> init_graph_transform(const Coo& g, std::span<const double> embedding_train, size_t n_new,
                                         size_t n_train, size_t dim) {
  if (g.rows.size() != g.cols.size()) panic("transform COO rows/cols length mismatch");
  if (g.rows.size() != g.vals.size()) panic("transform COO rows/vals length mismatch");
  if (embedding_train.size() != n_train * dim) panic("embedding_train must be n*n_components");
  std::vector<double> out(n_new * dim, 0.0), wsum(n_new, 0.0);
  for (size_t e = 0; e < g.rows.size(); ++e) {
    const size_t i = g.rows[e], j = g.cols[e];
    if (i >= n_new || j >= n_train) panic("transform COO index out of range");
    const double w = g.vals[e];
    wsum[i] += w;
    for (size_t q = 0; q < dim; ++q) out[i * dim + q] = embedding_train[j * dim + q] * w + out[i * dim + q];
  }
  // Weights 1 and 3 on coordinates 2 and 6 sum to 20, and 20 / 4 gives 5. A point without edges
  // skips the division, which would be 0/0, and stays at the origin.
  for (size_t i = 0; i < n_new; ++i)
    if (wsum[i] > 0.0)
      for (size_t q = 0; q < dim; ++q) out[i * dim + q] /= wsum[i];
  return out;
}

}  // namespace zorv_algos::manifold::umap_internals
