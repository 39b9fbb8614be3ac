// The k-neighbours classifier: equal-weight votes of the k nearest training
// rows (Euclidean distance). The probabilities are the vote fractions; the
// label is that of the most voted class, the smallest label among equal
// votes.
#pragma once
#include "algos/neighbors/nearest.hpp"

namespace zorv_algos::neighbors::classifier {

using namespace nearest;

// The classifier's name in its builder's and fit's texts ("estimator
// 'knn_classifier': ..."); its queries' not-fitted texts say
// nearest::kQueryName, and the range of n_neighbors is refused in the words
// checked_n_neighbors is given (the Python class's "kneighbors_classifier").
inline constexpr const char* kName = "knn_classifier";

template <class F, class S = Unfit>
struct KNeighborsClassifier {
  uint64_t n_neighbors = 5;
  std::optional<FitShape> fit_shape;
  std::optional<DeviceArray<F>> x_train;
  std::vector<int32_t> classes_;   // ascending distinct labels
  std::vector<int32_t> y_class_;   // class id of every training row
  uint64_t n_classes = 0;

  // n_neighbors against the fitted rows (check_fitted_k, refused in the words
  // of `estimator`): the count the predictions take, checked once a call
  // before its rows are checked.
  AlgoResult<CheckedK> checked_n_neighbors(std::string_view estimator) const
    requires std::same_as<S, Fitted>
  {
    return check_fitted_k<F>(x_train ? &*x_train : nullptr, fit_shape, n_neighbors, estimator, "n_neighbors");
  }
  // rows × n_classes vote fractions (F values), column c for classes_[c], on
  // the host; `k` from checked_n_neighbors.
  AlgoResult<std::vector<F>> predict_proba(BufferPool& pool, const DeviceArray<F>& x, size_t rows, size_t cols,
                                           CheckedK k) const
    requires std::same_as<S, Fitted>;
  // One label per query row, on the host; `k` from checked_n_neighbors.
  AlgoResult<std::vector<int32_t>> predict_labels(BufferPool& pool, const DeviceArray<F>& x, size_t rows,
                                                  size_t cols, CheckedK k) const
    requires std::same_as<S, Fitted>;
};

struct KNeighborsClassifierBuilder {
  uint64_t n_neighbors = 5;
  template <class F>
  BuildResult<KNeighborsClassifier<F>> build() const {
    if (n_neighbors == 0) return std::unexpected(BuildError::InvalidNNeighbors(kName, 0));
    KNeighborsClassifier<F> e;
    e.n_neighbors = n_neighbors;
    return e;
  }
};

template <class F>
AlgoResult<KNeighborsClassifier<F, Fitted>> fit(KNeighborsClassifier<F, Unfit> est, BufferPool& pool,
                                                const DeviceArray<F>& x, const DeviceArray<F>* y, size_t rows,
                                                size_t cols);

}  // namespace zorv_algos::neighbors::classifier
