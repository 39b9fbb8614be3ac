// Helpers the spectral methods share (spectral embedding and clustering, and
// UMAP's spectral starting layout): the k-nearest-neighbour connectivity
// affinity, the affinity -> Laplacian -> eigenvectors step, and the recovery
// of embedding coordinates from the eigenvectors.
#pragma once
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "algos/error.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"

namespace zorv_algos::cluster::spectral {

using error::AlgoResult;
using zorv_device::device_array::DeviceArray;
using zorv_device::pool::BufferPool;

// Largest number of rows the dense eigen-solver takes.
inline constexpr size_t kMaxDim = 64;

// The symmetric n x n connectivity of the k nearest rows of every row of x
// (n x d), the row itself a candidate (squared distances summed from the
// coordinate differences, ties to the lower index): S[i][j] = 0.5 * (A[i][j] + A[j][i]) with A[i][j] = 1 when
// j is among row i's k nearest, so every entry is exactly 0, 0.5 or 1. A new
// device array the caller owns. 1 <= k <= n is the caller's promise.
// Finite rows whose distances overflow F (no order to take neighbours by)
// are refused as estimator `est`'s overflow.
template <class F>
AlgoResult<DeviceArray<F>> knn_connectivity_affinity(BufferPool& pool, std::string_view est, const DeviceArray<F>& x,
                                                     size_t n, size_t d, size_t k);

// The embedding read off the eigenvectors (rows of `eigenvectors`, largest
// eigenvalue first, at least n * n values): the m = nc (+1 with drop_first)
// eigenvectors of the smallest eigenvalues, smallest first; with
// norm_laplacian each is divided entrywise by the degree scale dd and
// negated when its largest-magnitude entry (the first on ties) is negative;
// with drop_first the smallest eigenvalue's is left out. n x nc row-major,
// node s in row s, computed in f64 and rounded to F only at the end.
// Preconditions: n >= 1, nc + drop_first <= n, dd holds n values.
template <class F>
std::vector<F> recover(std::span<const double> eigenvectors, std::span<const double> dd, size_t n, size_t nc,
                       bool drop_first, bool norm_laplacian);

// The spectral step of both estimators: the Laplacian of the affinity `a`
// (n x n, taken over and returned to the pool), its eigen-decomposition on
// the device, and `recover` with norm_laplacian set. Device buffers go back
// to the pool on success and are dropped on failure.
template <class F>
AlgoResult<std::vector<F>> laplacian_embedding(BufferPool& pool, DeviceArray<F> a, size_t n, size_t nc,
                                               bool drop_first);

// The affinity of an n x d matrix by name: "nearest_neighbors" (the
// connectivity of min(n, n_neighbors) neighbours; n_neighbors = 0 is
// Refused) or "rbf" (exp(-gamma |x_i - x_j|^2); gamma not finite or
// not > 0 is InvalidGamma, shown widened to f64); any other name is
// UnsupportedKernel. `est` names the estimator in the messages.
template <class F>
AlgoResult<DeviceArray<F>> affinity_matrix(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d,
                                           std::string_view affinity, size_t n_neighbors, F gamma,
                                           std::string_view est);

// The checks both estimators start with: n <= kMaxDim (EigensolverCapExceeded),
// then rows, cols non-zero and len(x) = rows * cols (ShapeMismatch "x").
AlgoResult<void> check_input(std::string_view est, size_t len, size_t rows, size_t cols);

}  // namespace zorv_algos::cluster::spectral
