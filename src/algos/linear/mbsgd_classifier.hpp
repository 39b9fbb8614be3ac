// Minibatch-SGD binary linear classifier on the device (hinge, log or
// squared-hinge loss). The two labels map to −1 (smaller) and +1 (larger);
// predictions come from the margins x·coef_ + intercept_: the label by their
// sign, probabilities as the logistic function of them (whatever the loss).
#pragma once
#include <concepts>
#include <vector>

#include "algos/linear/linear_fields.hpp"
#include "algos/linear/sgd_config.hpp"

namespace zorv_algos::linear {

inline constexpr std::string_view kMbsgdClassifierName = "mbsgd_classifier";

template <class F, class S = Unfit>
struct MBSGDClassifier : LinearFields<F> {
  sgd_config::SgdConfig config;   // epsilon is always 0
  std::vector<int64_t> classes_;  // the two labels, ascending, after fit
  size_t n_features = 0;

  // Per-row margins in f64. Checks: the x shape; cols = n_features (else the
  // wrapped DimensionMismatch "n_features" (cols, n_features)); a NaN margin
  // (terms that overflowed both ways) is overflow_error<F> ("the products of
  // this data").
  AlgoResult<std::vector<double>> decision_margin(BufferPool& pool, const DeviceArray<F>& x, size_t rows,
                                                  size_t cols) const
    requires std::same_as<S, Fitted>;
  // classes_[1] where the margin is ≥ 0, else classes_[0], as i32.
  AlgoResult<DeviceArray<int32_t>> predict_labels(BufferPool& pool, const DeviceArray<F>& x, size_t rows,
                                                  size_t cols) const
    requires std::same_as<S, Fitted>;
  // rows × 2: (1 − p, p) with p the logistic function of the margin,
  // computed without overflow.
  AlgoResult<DeviceArray<F>> predict_proba(BufferPool& pool, const DeviceArray<F>& x, size_t rows,
                                           size_t cols) const
    requires std::same_as<S, Fitted>;
};

struct MBSGDClassifierBuilder {
  sgd_config::SgdConfig config;  // the Python constructor's defaults

  // The shared SGD checks, then a classification loss
  // (InvalidLossForEstimator). Sets epsilon to 0.
  template <class F>
  BuildResult<MBSGDClassifier<F>> build() const;
};

// Errors, in order: the x shape; the target's presence and length; the
// two-class label rules (binary_labels); the solver's (sgd_fit_error: steps
// that overflow are the overflow text naming "the SGD steps").
template <class F>
AlgoResult<MBSGDClassifier<F, Fitted>> fit(MBSGDClassifier<F, Unfit> est, BufferPool& pool,
                                           const DeviceArray<F>& x, const DeviceArray<F>* y, size_t rows,
                                           size_t cols);

}  // namespace zorv_algos::linear
