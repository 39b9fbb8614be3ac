// Spectral embedding: the rows of an n x d matrix (n <= 64, the dense
// eigen-solver's limit) embedded in n_components dimensions through the
// eigenvectors of the symmetric normalised Laplacian of an affinity
// ("nearest_neighbors" connectivity or an "rbf" kernel): the 2nd to
// (n_components + 1)-th smallest, divided by the degree scale and
// sign-normalised. No random draws: the same data give the same embedding.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "algos/error.hpp"
#include "algos/typestate.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"

namespace zorv_algos::cluster::spectral_embedding {

using error::AlgoResult;
using typestate::Fitted;
using typestate::Unfit;
using zorv_device::device_array::DeviceArray;
using zorv_device::pool::BufferPool;

inline constexpr std::string_view kName = "spectral_embedding";

template <class F, class S = Unfit>
struct SpectralEmbedding {
  std::optional<F> gamma;  // absent: 1 / n_features at fit time (not kept)
  std::optional<DeviceArray<F>> embedding_;  // filled by fit: n x n_components
  std::string affinity = "nearest_neighbors";
  size_t n_components = 2;
  size_t n_neighbors = 10;
};

struct SpectralEmbeddingBuilder {
  std::optional<double> gamma;
  std::string affinity_ = "nearest_neighbors";
  size_t n_components = 2;
  size_t n_neighbors = 10;

  SpectralEmbeddingBuilder affinity(std::string a) && {
    affinity_ = std::move(a);
    return std::move(*this);
  }
  // Validates nothing (every check needs the data's shape).
  template <class F>
  SpectralEmbedding<F> build() const {
    SpectralEmbedding<F> est;
    if (gamma) est.gamma = F(*gamma);
    est.affinity = affinity_;
    est.n_components = n_components;
    est.n_neighbors = n_neighbors;
    return est;
  }
};

// Fits on x (rows x cols). Errors, in order: rows > 64
// (EigensolverCapExceeded); rows = 0, cols = 0 or len(x) != rows * cols
// (ShapeMismatch "x"); n_components outside 1..=rows - 1
// (NComponentsOutOfRange); the affinity's errors (spectral::affinity_matrix);
// the distance, top-k, kernel, Laplacian and eigen drivers' errors.
template <class F>
AlgoResult<SpectralEmbedding<F, Fitted>> fit(SpectralEmbedding<F, Unfit> est, BufferPool& pool,
                                             const DeviceArray<F>& x, const DeviceArray<F>* unused_y, size_t rows,
                                             size_t cols);

}  // namespace zorv_algos::cluster::spectral_embedding
