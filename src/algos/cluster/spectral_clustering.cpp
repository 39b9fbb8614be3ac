/*
 * Turns a device matrix into one cluster label per row by chaining two stages. Arguments are
 * checked first, then the affinity is built and consumed by the Laplacian step, which hands back
 * host coordinates. Those go up to the device again as the input of a k-means fit, and only its
 * labels survive into the result, next to the settings copied from the estimator.
 */
#include "algos/cluster/spectral_clustering.hpp"

#include "algos/cluster/kmeans.hpp"
#include "algos/cluster/spectral.hpp"
#include "algos/decomposition/shared.hpp"
#include "core/error.hpp"

namespace zorv_algos::cluster::spectral_clustering {

using error::AlgoError;
using zorv_device::device_array::ScopedArray;

template <class F>
AlgoResult<SpectralClustering<F, Fitted>> fit(SpectralClustering<F, Unfit> est, BufferPool& pool,
                                              const DeviceArray<F>& x, const DeviceArray<F>*, size_t rows,
                                              size_t cols) {
  const size_t n = rows, d = cols;
  ZORV_CHECK(spectral::check_input(kName, x.len, n, d));
  // Zero rows were refused above, so the valid range 1..n is never empty here.
  if (est.n_clusters == 0 || est.n_clusters > n)
    return std::unexpected(AlgoError::KOutOfRange(kName, "n_clusters", est.n_clusters, n));
  // With n_components absent and n_clusters = 3, m is 3 and k-means sees n x 3 coordinates.
  const size_t m = est.n_components.value_or(est.n_clusters);
  if (m == 0 || m > n) return std::unexpected(AlgoError::NComponentsOutOfRangeOf(kName, m, n, "n_samples"));
  ZORV_TRY(auto a, spectral::affinity_matrix<F>(pool, x, n, d, est.affinity, est.n_neighbors, est.gamma, kName));
  // The false keeps the smallest eigenvalue's vector, so m may reach n. The affinity is given up
  // here and must not be used afterwards.
  auto emb = spectral::laplacian_embedding<F>(pool, std::move(a), n, m, false);
  if (!emb) return std::unexpected(decomposition::shared::decomposition_error<F>(kName, emb.error()));
  ZORV_TRY(auto e, ScopedArray<F>::from_host(pool, *emb));

  kmeans::KMeansBuilder kb;
  kb.n_clusters = est.n_clusters;
  kb.seed = est.seed;
  auto unfit = std::move(kb).template build<F>();
  if (!unfit) zorv_core::error::panic("KMeans::build refuses only a bad tol, and the default tol is good");
  ZORV_TRY(auto km, kmeans::fit<F>(std::move(*unfit), pool, e.get(), nullptr, n, m));
  // The labels are copied to the host before release_into, which consumes the k-means model.
  const std::vector<int32_t> labels = km.labels(pool);
  std::move(km).release_into(pool);

  SpectralClustering<F, Fitted> out;
  ZORV_TRY(auto dl, DeviceArray<int32_t>::from_host(pool, labels));
  out.labels_ = std::move(dl);
  // Stored as the caller gave it: an absent value stays absent, not replaced by m.
  out.n_components = est.n_components;
  out.affinity = std::move(est.affinity);
  out.n_clusters = est.n_clusters;
  out.gamma = est.gamma;
  out.n_neighbors = est.n_neighbors;
  out.seed = est.seed;
  return out;
}

// The body of fit is visible only in this source file, so each element type callers link against
// needs an instantiation here.
template AlgoResult<SpectralClustering<float, Fitted>> fit<float>(SpectralClustering<float, Unfit>, BufferPool&,
                                                                  const DeviceArray<float>&,
                                                                  const DeviceArray<float>*, size_t, size_t);
template AlgoResult<SpectralClustering<double, Fitted>> fit<double>(SpectralClustering<double, Unfit>, BufferPool&,
                                                                    const DeviceArray<double>&,
                                                                    const DeviceArray<double>*, size_t, size_t);

}  // namespace zorv_algos::cluster::spectral_clustering
