/*
 * Turns nearest-neighbour search results into class votes. Fitting reduces the labels to dense
 * class ids, one per training row, and stores them beside a device array of the training rows.
 * Prediction searches that array, maps each neighbour's row number to its class id and adds up
 * equal votes on the host; labels are then read off the vote fractions.
 */
#include "algos/neighbors/classifier.hpp"

#include "algos/device_copy.hpp"

#include <algorithm>
#include <cmath>

#include "algos/labels.hpp"
#include "core/format.hpp"
#include "prims/knn.hpp"

namespace zorv_algos::neighbors::classifier {

using zorv_core::error::PrimError;

template <class F, class S>
AlgoResult<std::vector<F>> KNeighborsClassifier<F, S>::predict_proba(BufferPool& pool, const DeviceArray<F>& x,
                                                                     size_t rows, size_t cols, CheckedK checked) const
  requires std::same_as<S, Fitted>
{
  ZORV_TRY(const auto found,
           neighbor_indices<F>(pool, x_train ? &*x_train : nullptr, fit_shape, x, rows, cols, checked));
  const size_t k = checked.value();
  const size_t nc = n_classes;
  // Starts at zero, so a class without a vote among the k neighbours keeps probability 0.
  std::vector<F> p(rows * nc, F(0));
  // k is at least 1, as check_k refuses 0. With k = 5 each vote adds 0.2, so three votes give
  // about 0.6.
  const double inc = 1.0 / double(k);
  for (size_t i = 0; i < rows; ++i) {
    for (size_t j = 0; j < k; ++j) {
      const uint32_t t = found.indices[i * k + j];
      if (t >= y_class_.size())
        return std::unexpected(AlgoError(PrimError::ShapeMismatch("knn.train_idx", t, 1, y_class_.size())));
      const int32_t c = y_class_[t];
      // The sign is tested before the cast, which would turn a negative id into a huge one; the
      // error reports such an id as 0.
      if (c < 0 || uint64_t(c) >= nc)
        return std::unexpected(AlgoError(PrimError::ShapeMismatch("knn.class_id", uint64_t(std::max(c, 0)), 1, nc)));
      F& cell = p[i * nc + size_t(c)];
      // Classes with equal votes in a row go through the same additions from zero, so their
      // fractions are exactly equal and predict_labels can detect ties with a plain comparison.
      cell = F(double(cell) + inc);
    }
  }
  return p;
}

template <class F, class S>
AlgoResult<std::vector<int32_t>> KNeighborsClassifier<F, S>::predict_labels(BufferPool& pool, const DeviceArray<F>& x,
                                                                            size_t rows, size_t cols,
                                                                            CheckedK k) const
  requires std::same_as<S, Fitted>
{
  // One pass over the vote fractions of all rows: the largest fraction, the
  // lowest class id among equal ones (a NaN never wins).
  ZORV_TRY(const auto p, predict_proba(pool, x, rows, cols, k));
  const size_t nc = n_classes;
  std::vector<int32_t> labels(rows);
  for (size_t i = 0; i < rows; ++i) {
    const F* row = p.data() + i * nc;
    size_t best = 0;
    for (size_t c = 1; c < nc; ++c)
      if (row[c] > row[best]) best = c;
    // Maps the column back to the caller's label: with classes_ {3, 7, 9}, best = 1 gives 7.
    labels[i] = classes_[best];
  }
  return labels;
}

template <class F>
AlgoResult<KNeighborsClassifier<F, Fitted>> fit(KNeighborsClassifier<F, Unfit> est, BufferPool& pool,
                                                const DeviceArray<F>& x, const DeviceArray<F>* y, size_t rows,
                                                size_t cols) {
  // Must come first: it refuses a null y, which is dereferenced below, and a y whose length is not
  // rows.
  ZORV_CHECK(check_fit_xy<F>(kName, x, y, rows, cols));
  pool.readbacks++;
  ZORV_TRY(const std::vector<F> yh, y->read(pool, "knn labels"));
  ZORV_TRY(auto lab, labels::classes_of<F>(kName, yh, labels::Rule::I32Integer));
  KNeighborsClassifier<F, Fitted> out;
  out.classes_ = labels::as_integers<int32_t>(lab.classes);
  out.n_classes = out.classes_.size();
  out.y_class_.resize(rows);
  // Labels 7, 3, 7 with classes_ {3, 7} are stored as ids 1, 0, 1.
  for (size_t i = 0; i < rows; ++i) out.y_class_[i] = int32_t(lab.class_of_row[i]);
  out.n_neighbors = est.n_neighbors;
  ZORV_TRY(out.x_train, device_copy::copy_of<F>(pool, x));
  // Queries are refused as not fitted unless both this and x_train are set; it also bounds k and
  // fixes the column count a query must have.
  out.fit_shape = FitShape{rows, cols};
  return out;
}

template struct KNeighborsClassifier<float, Fitted>;
template struct KNeighborsClassifier<double, Fitted>;
template AlgoResult<KNeighborsClassifier<float, Fitted>> fit<float>(KNeighborsClassifier<float, Unfit>, BufferPool&,
                                                                    const DeviceArray<float>&,
                                                                    const DeviceArray<float>*, size_t, size_t);
template AlgoResult<KNeighborsClassifier<double, Fitted>> fit<double>(KNeighborsClassifier<double, Unfit>, BufferPool&,
                                                                      const DeviceArray<double>&,
                                                                      const DeviceArray<double>*, size_t, size_t);

}  // namespace zorv_algos::neighbors::classifier
