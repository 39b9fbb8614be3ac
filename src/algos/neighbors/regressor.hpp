// The k-neighbours regressor: the unweighted mean of the targets of the k
// nearest training rows (Euclidean distance), computed on the device.
#pragma once
#include "algos/neighbors/nearest.hpp"

namespace zorv_algos::neighbors::regressor {

using namespace nearest;

// The regressor's name in its builder's and fit's texts ("estimator
// 'knn_regressor': ..."); its queries' not-fitted texts say
// nearest::kQueryName, and the range of n_neighbors is refused in the words
// checked_n_neighbors is given (the Python class's "kneighbors_regressor").
inline constexpr const char* kName = "knn_regressor";

template <class F, class S = Unfit>
struct KNeighborsRegressor {
  uint64_t n_neighbors = 5;
  std::optional<FitShape> fit_shape;
  std::optional<DeviceArray<F>> x_train;
  std::optional<DeviceArray<F>> y_reg_;

  // n_neighbors against the fitted rows (check_fitted_k, refused in the words
  // of `estimator`): the count predict takes, checked once a call before its
  // rows are checked.
  AlgoResult<CheckedK> checked_n_neighbors(std::string_view estimator) const
    requires std::same_as<S, Fitted>
  {
    return check_fitted_k<F>(x_train ? &*x_train : nullptr, fit_shape, n_neighbors, estimator, "n_neighbors");
  }
  // One prediction per query row, `k` from checked_n_neighbors; the checks of
  // the rows are those of the nearest-neighbour query.
  AlgoResult<DeviceArray<F>> predict(BufferPool& pool, const DeviceArray<F>& x, size_t rows, size_t cols,
                                     CheckedK k) const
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
