// Linear support-vector regression: the L2-regularised squared
// epsilon-insensitive primal of svm_lbfgs_fit (linear_svc).
#pragma once
#include <concepts>

#include "algos/linear/linear_svc.hpp"

namespace zorv_algos::linear {

inline constexpr std::string_view kLinearSvrName = "linear_svr";

template <class F, class S = Unfit>
struct LinearSVR : LinearFields<F> {
  Loss loss = Loss::SquaredEpsilonInsensitive;
  Penalty penalty = Penalty::L2;
  double C = 1.0;
  double epsilon = 0.0;
  double intercept_scaling = 1.0;
  bool fit_intercept = true;
  size_t max_iter = 1000;
  double tol = 1e-4;

  F intercept(const BufferPool& pool) const
    requires std::same_as<S, Fitted>
  {
    return read_first(pool, this->intercept_, "intercept_", "LinearSVR<F, Fitted>");
  }
};

struct LinearSVRBuilder {
  Loss loss = Loss::SquaredEpsilonInsensitive;
  Penalty penalty = Penalty::L2;
  double C = 1.0;
  double epsilon = 0.0;
  double intercept_scaling = 1.0;
  bool fit_intercept = true;
  size_t max_iter = 1000;
  double tol = 1e-4;

  // C > 0 (InvalidC), epsilon >= 0 (InvalidEpsilon), loss epsilon_insensitive
  // or squared_epsilon_insensitive (InvalidLossForEstimator), penalty not
  // elasticnet (UnknownPenalty "elasticnet (LinearSVR supports only l1/l2)").
  template <class F>
  BuildResult<LinearSVR<F>> build() const;
};

// Errors, in order: the x shape; the target's presence and length; then
// svm_lbfgs_fit's.
template <class F>
AlgoResult<LinearSVR<F, Fitted>> fit(LinearSVR<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                     const DeviceArray<F>* y, size_t rows, size_t cols);

}  // namespace zorv_algos::linear
