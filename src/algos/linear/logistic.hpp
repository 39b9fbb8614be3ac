// Multinomial (softmax) logistic regression with an L2 penalty on the
// weights: one weight row and one intercept per class (two rows for two
// classes), fitted by L-BFGS on the mean cross-entropy; each evaluation of
// the objective runs the softmax loss-gradient kernels over all rows on the
// device (the rows in parallel, summed in row order) and reads back once.
// Prediction multiplies the rows by the weights on the device and takes the
// softmax on the host.
#pragma once
#include <array>
#include <concepts>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "algos/linear/linear_common.hpp"

namespace zorv_algos::linear {

inline constexpr std::string_view kLogisticName = "logistic_regression";

// Switch "1": every evaluation of the objective runs the serial loss-gradient
// kernel, the reference whose bits the row-parallel form reproduces (tests
// compare whole fits through it).
inline constexpr const char* kSerialLossSwitch = "ZORV_LR_SERIAL_LOSS";

template <class F, class S = Unfit>
struct LogisticRegression {
  std::optional<DeviceArray<F>> coef_;       // k × d, class-major (class c, feature j at c·d + j)
  std::optional<DeviceArray<F>> intercept_;  // k values; zeros without an intercept
  // The values the fit computed on the host and uploaded into coef_ and
  // intercept_, so that they can be judged without reading the device back.
  std::vector<F> coef_host_;
  std::vector<F> intercept_host_;
  std::vector<int64_t> classes_;             // the distinct labels, ascending
  // The settings, as LogisticRegressionBuilder (whose defaults they are)
  // builds them.
  F c{};
  size_t max_iter{};
  F tol{};
  size_t n_classes = 0;
  size_t n_features = 0;
  bool fit_intercept{};

  // Each fitted device array (null where absent) with the host values
  // uploaded into it.
  std::array<std::pair<const DeviceArray<F>*, std::span<const F>>, 2> host_copies() const {
    return {{{coef_ ? &*coef_ : nullptr, coef_host_}, {intercept_ ? &*intercept_ : nullptr, intercept_host_}}};
  }

  // rows × k probabilities, row-major, columns in the order of classes_.
  // Checks: the x shape; cols = n_features (else the wrapped
  // DimensionMismatch "n_features" (cols, n_features)).
  AlgoResult<DeviceArray<F>> predict_proba(BufferPool& pool, const DeviceArray<F>& x, size_t rows,
                                           size_t cols) const
    requires std::same_as<S, Fitted>;
  // The arg-max class of each row (ties and NaN to the lowest index), as i32.
  AlgoResult<DeviceArray<int32_t>> predict_labels(BufferPool& pool, const DeviceArray<F>& x, size_t rows,
                                                  size_t cols) const
    requires std::same_as<S, Fitted>;
};

struct LogisticRegressionBuilder {
  double c = 1.0;
  bool fit_intercept = true;
  size_t max_iter = 300;
  double tol = 1e-5;

  // C > 0 (InvalidC; NaN fails). For f32, c and tol are held rounded.
  template <class F>
  BuildResult<LogisticRegression<F>> build() const;
};

// The objective of one fit: θ = (k·d weights, k intercepts) → (loss,
// gradient), one softmax loss-gradient evaluation on the device. A failed
// geometry check or device step is stored in `error_slot` and answered with
// the largest finite f64 and a zero gradient, as is every later call. The
// weight and intercept uploads and the output buffer come from the pool and
// go back to it.
template <class F>
struct LogisticObjective {
  std::optional<PrimError>* error_slot;
  BufferPool* pool;
  const DeviceArray<F>* x;
  const DeviceArray<F>* y_index;  // class indices as F
  size_t n, d, k;
  double l2;  // 1 / (C·n)
  bool fit_intercept;

  std::pair<double, std::vector<double>> operator()(std::span<const double> theta) const;
};

// Errors, in order: the x shape; the target's presence and length; labels
// that are not non-negative integers (|round(v) − v| > 1e-6, negative, NaN or
// infinite: "labels must be non-negative integers in 0..n_classes (got {})");
// fewer than two classes; a class from 2³¹ up ("class label {} does not fit
// in i32 (predicted labels are i32)"); then the minimiser's or the
// objective's stored error, wrapped; then lbfgs_fit_refusal with "the loss
// of this data" (the overflow text for a run that met non-finite losses or
// gradients and is no fit, FailedToConverge(max_iter) for any other refused
// run); then weights that never left their zero start although pulled from
// it (stuck_at_zero_refusal: a penalty beyond the loss's resolution); then
// coefficients that do not fit in F (overflow_error, "the
// coefficients"). The run starts from zero with the
// family's settings (lbfgs_fit_options) and absolute tests, on the weights
// of feature j scaled by √(mean(x_j²) + 4λ) as a power of two and the
// intercepts unscaled.
template <class F>
AlgoResult<LogisticRegression<F, Fitted>> fit(LogisticRegression<F, Unfit> est, BufferPool& pool,
                                              const DeviceArray<F>& x, const DeviceArray<F>* y, size_t rows,
                                              size_t cols);

}  // namespace zorv_algos::linear
