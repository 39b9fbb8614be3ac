// Linear support-vector regression: the L2-regularised squared
// epsilon-insensitive primal of svm_lbfgs_fit (linear_svc).
#pragma once
#include <concepts>

#include "algos/linear/linear_svc.hpp"

namespace zorv_algos::linear {

inline constexpr std::string_view kLinearSvrName = "linear_svr";

template <class F, class S = Unfit>
struct LinearSVR : LinearFields<F> {
  SvmHyper hyper{.loss = Loss::SquaredEpsilonInsensitive};
  double epsilon = 0.0;  // half-width of the insensitive tube

  F intercept(const BufferPool& pool) const
    requires std::same_as<S, Fitted>
  {
    return read_first(pool, this->intercept_, "intercept_", "LinearSVR<F, Fitted>");
  }
};

struct LinearSVRBuilder {
  SvmHyper hyper{.loss = Loss::SquaredEpsilonInsensitive};  // loss epsilon_insensitive or squared_epsilon_insensitive
  double epsilon = 0.0;

  // C > 0, then epsilon >= 0 (InvalidEpsilon; NaN fails), then the loss and
  // the penalty (check_svm).
  template <class F>
  BuildResult<LinearSVR<F>> build() const;
};

// Errors, in order: the x shape; the target's presence and length; then
// svm_lbfgs_fit's.
template <class F>
AlgoResult<LinearSVR<F, Fitted>> fit(LinearSVR<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                     const DeviceArray<F>* y, size_t rows, size_t cols);

}  // namespace zorv_algos::linear
