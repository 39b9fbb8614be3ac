/*
 * Computes low-dimensional coordinates for the rows of a device matrix and stores them as a device
 * array in the fitted estimator. Control runs straight through: shape and range checks, kernel
 * width, affinity, then the shared Laplacian step, whose host result is uploaded. Any failure
 * returns early, so a fitted value exists only once the upload has succeeded.
 */
#include "algos/cluster/spectral_embedding.hpp"

#include "algos/cluster/spectral.hpp"
#include "algos/decomposition/shared.hpp"

namespace zorv_algos::cluster::spectral_embedding {

using error::AlgoError;

template <class F>
AlgoResult<SpectralEmbedding<F, Fitted>> fit(SpectralEmbedding<F, Unfit> est, BufferPool& pool,
                                             const DeviceArray<F>& x, const DeviceArray<F>*, size_t rows,
                                             size_t cols) {
  const size_t n = rows, d = cols;
  ZORV_CHECK(spectral::check_input(kName, x.len, n, d));
  // check_input has refused n = 0, so n - 1 cannot wrap. The bound is n - 1 because one
  // eigenvector is dropped below; a single row therefore fails for every n_components.
  if (est.n_components == 0 || est.n_components > n - 1)
    return std::unexpected(AlgoError::NComponentsOutOfRangeOf(kName, est.n_components, n - 1, "n_samples - 1"));
  // d is non-zero after check_input; d = 4 gives 0.25.
  const F gamma = est.gamma ? *est.gamma : F(1.0 / double(d));
  ZORV_TRY(auto a, spectral::affinity_matrix<F>(pool, x, n, d, est.affinity, est.n_neighbors, gamma, kName));
  // The true drops the smallest eigenvalue's vector, so n_components + 1 eigenvectors are taken.
  auto emb = spectral::laplacian_embedding<F>(pool, std::move(a), n, est.n_components, true);
  if (!emb) return std::unexpected(decomposition::shared::decomposition_error<F>(kName, emb.error()));
  SpectralEmbedding<F, Fitted> out;
  ZORV_TRY(auto de, DeviceArray<F>::from_host(pool, *emb));
  out.embedding_ = std::move(de);
  // The 1 / d default is not written back, so an absent gamma remains absent.
  out.gamma = est.gamma;
  out.affinity = std::move(est.affinity);
  out.n_components = est.n_components;
  out.n_neighbors = est.n_neighbors;
  return out;
}

template AlgoResult<SpectralEmbedding<float, Fitted>> fit<float>(SpectralEmbedding<float, Unfit>, BufferPool&,
                                                                 const DeviceArray<float>&, const DeviceArray<float>*,
                                                                 size_t, size_t);
template AlgoResult<SpectralEmbedding<double, Fitted>> fit<double>(SpectralEmbedding<double, Unfit>, BufferPool&,
                                                                   const DeviceArray<double>&,
                                                                   const DeviceArray<double>*, size_t, size_t);

}  // namespace zorv_algos::cluster::spectral_embedding
