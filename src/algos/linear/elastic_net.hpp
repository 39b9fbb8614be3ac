// Elastic net: least squares with the penalty alpha·l1_ratio·‖w‖₁ +
// ½·alpha·(1 − l1_ratio)·‖w‖², fitted by coordinate descent through `cd_fit`
// (like Lasso, which is l1_ratio 1). Also home of the prediction routines of
// the fitted linear regressors: X·coef_ + intercept_ from device input
// (`predict_linear`).
#pragma once
#include <concepts>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "algos/linear/linear_common.hpp"

namespace zorv_algos::linear {

// The fitted state every linear regressor carries: `coef_` (one value per
// feature) and `intercept_` (one value), both present after a fit.
template <class F>
struct LinearFields {
  std::optional<DeviceArray<F>> coef_;
  std::optional<DeviceArray<F>> intercept_;
};

// Checks, in order: coef_ and intercept_ present (else NotFitted(estimator,
// "predict")); rows, cols non-zero and rows·cols = len(x) (else the wrapped
// ShapeMismatch "x"); len(coef_) = cols (else the wrapped DimensionMismatch
// "n_features" (len(coef_), cols)). Then x·coef_ + intercept_[0] on the
// device: a new pooled array of rows values.
template <class F>
AlgoResult<DeviceArray<F>> predict_linear(const LinearFields<F>& m, std::string_view estimator, BufferPool& pool,
                                          const DeviceArray<F>& x, size_t rows, size_t cols);

inline constexpr std::string_view kElasticNetName = "elastic_net";

template <class F, class S = Unfit>
struct ElasticNet : LinearFields<F> {
  F alpha = F(1);
  F l1_ratio = F(0.5);
  size_t max_iter = 1000;
  double tol = 1e-4;
  bool fit_intercept = true;

  F intercept(const BufferPool& pool) const
    requires std::same_as<S, Fitted>
  {
    return read_first(pool, this->intercept_, "intercept_", "ElasticNet<F, Fitted>");
  }
};

struct ElasticNetBuilder {
  double alpha = 1.0;
  double l1_ratio = 0.5;
  size_t max_iter = 1000;
  double tol = 1e-4;
  bool fit_intercept = true;

  // alpha >= 0 (InvalidAlpha), then 0 <= l1_ratio <= 1 (InvalidL1Ratio); NaN
  // fails both. For f32 alpha and l1_ratio are held rounded.
  template <class F>
  BuildResult<ElasticNet<F>> build() const;
};

// x shape, then the target's presence, then cd_fit with the name
// "elastic_net" (its errors unchanged).
template <class F>
AlgoResult<ElasticNet<F, Fitted>> fit(ElasticNet<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                      const DeviceArray<F>* y, size_t rows, size_t cols);

}  // namespace zorv_algos::linear
