// The k-neighbours regressor: the unweighted mean of the targets of the k
// nearest training rows (Euclidean distance), computed on the device.
#pragma once
#include "algos/neighbors/nearest.hpp"

namespace zorv_algos::neighbors::regressor {

using namespace nearest;

// The regressor's name in its builder's and fit's texts ("estimator
// 'knn_regressor': ..."); its queries' texts say nearest::kQueryName and the
// Python class's own texts "kneighbors_regressor".
inline constexpr const char* kName = "knn_regressor";

template <class F, class S = Unfit>
struct KNeighborsRegressor {
  uint64_t n_neighbors = 5;
  std::optional<FitShape> fit_shape;
  std::optional<DeviceArray<F>> x_train;
  std::optional<DeviceArray<F>> y_reg_;

  // One prediction per query row; the query checks are those of the
  // nearest-neighbour query.
  AlgoResult<DeviceArray<F>> predict(BufferPool& pool, const DeviceArray<F>& x, size_t rows, size_t cols) const
    requires std::same_as<S, Fitted>;
};

struct KNeighborsRegressorBuilder {
  uint64_t n_neighbors = 5;
  template <class F>
  BuildResult<KNeighborsRegressor<F>> build() const {
    if (n_neighbors == 0) return std::unexpected(BuildError::InvalidNNeighbors(kName, 0));
    KNeighborsRegressor<F> e;
    e.n_neighbors = n_neighbors;
    return e;
  }
};

// Keeps device copies of x and y (one target per row).
template <class F>
AlgoResult<KNeighborsRegressor<F, Fitted>> fit(KNeighborsRegressor<F, Unfit> est, BufferPool& pool,
                                               const DeviceArray<F>& x, const DeviceArray<F>* y, size_t rows,
                                               size_t cols);

}  // namespace zorv_algos::neighbors::regressor
