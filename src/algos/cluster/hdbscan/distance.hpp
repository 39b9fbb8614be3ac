// Host distances of the clustering estimators, in f64 on row-major matrices.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace zorv_algos::cluster::hdbscan {

// Distance codes; 0 to 4 also number the neighbour-search metrics.
enum class Metric : uint8_t { Euclidean = 0, Manhattan = 1, Cosine = 2, Chebyshev = 3, Minkowski = 4, Precomputed = 5 };

// Distance between rows i and j of x (d columns) under `metric` (p: the
// Minkowski exponent), sums and maxima over the columns in ascending order.
// With d = 0: 0 (Euclidean, Manhattan, Chebyshev), 1 (cosine), pow(0, 1/p)
// (Minkowski). Cosine: 1 - sum (a_k / |a|)(b_k / |b|), clamped at 0, and 1
// when either row is zero. Precomputed is an internal error.
double host_pairwise(std::span<const double> x, size_t d, Metric metric, size_t i, size_t j, double p);

// out[j] = host_pairwise(x, d, metric, i, j, p) for every row j of the n
// rows of x (the same values, the metric switch taken once per row).
void host_pairwise_row(std::span<const double> x, size_t n, size_t d, Metric metric, size_t i, double p,
                       double* out);

// The n x n cosine distances of the rows of x: rows scaled by 1/|row| (a zero
// row stays zero), D(i, j) = 1 - u_i . u_j when that is > 0, else 0 (so a
// zero row is at distance 1 from every row, itself included); every entry 1
// when d = 0. Exactly symmetric. Rows are computed on the host worker threads;
// asked to stop, they give up (Interrupted).
zorv_core::error::PrimResult<std::vector<double>> cosine_distance_matrix(std::span<const double> x, size_t n,
                                                                         size_t d);

}  // namespace zorv_algos::cluster::hdbscan
