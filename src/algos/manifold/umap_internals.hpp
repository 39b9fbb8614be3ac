// The UMAP fuzzy simplicial set on the host, in f64 for both widths: per-row
// smoothing of the neighbour distances, directed membership strengths, their
// fuzzy union into the symmetric graph, and the initial placement of new
// points at the weighted mean of their training neighbours. Length
// preconditions are internal invariants: a violation panics with its message.
#pragma once
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace zorv_algos::manifold::umap_internals {

// An edge list: three parallel vectors, entry e the edge rows[e] → cols[e]
// of weight vals[e].
struct Coo {
  std::vector<size_t> rows, cols;
  std::vector<double> vals;
};

struct Smooth {
  std::vector<double> sigma, rho;
};

// Per row of the n × k distances (nearest first): ρ, the distance to the
// local_connectivity-th positive neighbour (interpolated), and σ, found by
// binary search so that Σ_{p ≥ 1} exp(−max(d_p − ρ, 0) / σ) = log2(n_neighbors)
// within 1e-5 (at most 64 rounds), floored at 1e-3 of the row's mean distance
// (of the global mean for a row with ρ = 0). A row without positive
// distances gets ρ = 0, whatever local_connectivity is. Rows are searched on
// the host workers; asked to stop, Interrupted naming "umap smooth_knn_dist".
zorv_core::error::PrimResult<Smooth> smooth_knn_dist(std::span<const double> knn_dist, size_t n, size_t k,
                                                     size_t n_neighbors, double local_connectivity);

// One entry per (row, neighbour position), n·k in row-major order: weight 1
// when d − ρ ≤ 0 or σ = 0, else exp(−(d − ρ) / σ). With `drop_self` (the fit)
// an entry whose neighbour is its own row gets weight 0.
Coo compute_membership_strengths(std::span<const double> knn_idx, std::span<const double> knn_dist,
                                 std::span<const double> rho, std::span<const double> sigma, size_t n, size_t k,
                                 bool drop_self = true);

// The symmetric graph: for every pair present in either direction,
// v = t·(1 − r) + (w + wᵀ − t)·r with t = w·wᵀ (absent weights 0), kept when
// not 0, sorted by (row, col). A later entry of a repeated pair replaces the
// earlier one; zero weights are not entries.
Coo fuzzy_union(const Coo& in, size_t n, double set_op_mix_ratio);

// n_new × dim: each new point at the weight-weighted mean of its edges'
// training coordinates (origin when its weights sum to 0).
std::vector<double> init_graph_transform(const Coo& g, std::span<const double> embedding_train, size_t n_new,
                                         size_t n_train, size_t dim);

}  // namespace zorv_algos::manifold::umap_internals
