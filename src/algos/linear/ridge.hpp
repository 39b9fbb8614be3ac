// Ridge: least squares with the penalty alpha·‖w‖² on the weights. The data
// are centred on the device (with an intercept), XᵀX and Xᵀy are formed on
// the device, alpha is added to the diagonal on the host, and the
// one-workgroup Cholesky solve gives w; so at most 64 features.
// RIDGE_PROFILE prints the phase times to standard error.
#pragma once
#include <concepts>

#include "algos/linear/elastic_net.hpp"

namespace zorv_algos::linear {

inline constexpr std::string_view kRidgeName = "ridge";

template <class F, class S = Unfit>
struct Ridge : LinearFields<F> {
  F alpha = F(1);
  bool fit_intercept = true;

  F intercept(const BufferPool& pool) const
    requires std::same_as<S, Fitted>
  {
    return read_first(pool, this->intercept_, "intercept_", "Ridge<F, Fitted>");
  }
};

struct RidgeBuilder {
  double alpha = 1.0;
  bool fit_intercept = true;

  // alpha >= 0 (InvalidAlpha "ridge"; NaN fails). For f32 alpha is held rounded.
  template <class F>
  BuildResult<Ridge<F>> build() const;
};

// Errors, in order: the x shape; the target's presence and length; more than
// 64 features (the Cholesky solve's size error, found before any device
// work); failures of centring, Gram and solve, wrapped (a pivot at or below
// the solve's threshold, relative to the largest diagonal, as for alpha 0
// with an all-zero or a repeated column, is the solve's not-positive-definite
// error).
template <class F>
AlgoResult<Ridge<F, Fitted>> fit(Ridge<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                 const DeviceArray<F>* y, size_t rows, size_t cols);

}  // namespace zorv_algos::linear
