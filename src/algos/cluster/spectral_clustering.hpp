// Spectral clustering: the rows of an n x d matrix (n <= 64) embedded through
// the eigenvectors of the m smallest eigenvalues of the normalised Laplacian
// of an affinity ("rbf" or "nearest_neighbors"; m = n_components, or
// n_clusters when absent), then one k-means fit on the embedded rows, whose
// labels are the result. The only random draws are k-means++'s, seeded by
// `seed`.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "algos/error.hpp"
#include "algos/typestate.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"

namespace zorv_algos::cluster::spectral_clustering {

using error::AlgoResult;
using typestate::Fitted;
using typestate::Unfit;
using zorv_device::device_array::DeviceArray;
using zorv_device::pool::BufferPool;

inline constexpr std::string_view kName = "spectral_clustering";

template <class F, class S = Unfit>
struct SpectralClustering {
  std::optional<size_t> n_components;
  std::optional<DeviceArray<int32_t>> labels_;  // filled by fit: n labels in 0..n_clusters-1
  std::string affinity = "rbf";
  size_t n_clusters = 8;
  F gamma = F(1);
  size_t n_neighbors = 10;
  uint64_t seed = 0;
};

struct SpectralClusteringBuilder {
  std::optional<size_t> n_components;
  std::string affinity_ = "rbf";
  size_t n_clusters = 8;
  double gamma = 1.0;
  size_t n_neighbors = 10;
  uint64_t seed = 0;

  SpectralClusteringBuilder affinity(std::string a) && {
    affinity_ = std::move(a);
    return std::move(*this);
  }
  // Validates nothing (every check needs the data's shape).
  template <class F>
  SpectralClustering<F> build() const {
    SpectralClustering<F> est;
    est.n_components = n_components;
    est.affinity = affinity_;
    est.n_clusters = n_clusters;
    est.gamma = F(gamma);
    est.n_neighbors = n_neighbors;
    est.seed = seed;
    return est;
  }
};

// Fits on x (rows x cols). Errors, in order: rows > 64
// (EigensolverCapExceeded); rows = 0, cols = 0 or len(x) != rows * cols
// (ShapeMismatch "x"); n_clusters outside 1..=rows (KOutOfRange
// "n_clusters"); m outside 1..=rows (NComponentsOutOfRange); the affinity's
// errors; the drivers' errors; the k-means fit's errors unchanged.
template <class F>
AlgoResult<SpectralClustering<F, Fitted>> fit(SpectralClustering<F, Unfit> est, BufferPool& pool,
                                              const DeviceArray<F>& x, const DeviceArray<F>* unused_y, size_t rows,
                                              size_t cols);

}  // namespace zorv_algos::cluster::spectral_clustering
