// Ridge: least squares with the penalty alpha·‖w‖² on the weights. The data
// are centred on the device (with an intercept), XᵀX and Xᵀy are formed on
// the device, alpha is added to the diagonal on the host, and the
// one-workgroup Cholesky solve gives w; so at most 64 features. Finite data
// whose normal equations, factorisation or solution leave F's range (one
// huge value among ordinary ones, or data and alpha in huge units) are solved
// again from copies whose large columns, and target, are scaled by powers of
// two, with alpha scaled to match: the same problem, in range.
// RIDGE_PROFILE prints the phase times to standard error.
#pragma once
#include <concepts>
#include <string_view>

#include "algos/linear/linear_fields.hpp"

namespace zorv_algos::linear {

inline constexpr std::string_view kRidgeName = "ridge";

template <class F, class S = Unfit>
struct Ridge : LinearFields<F> {
  // The settings, as RidgeBuilder (whose defaults they are) builds them.
  F alpha{};
  bool fit_intercept{};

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

// The systems the Cholesky solve of an estimator stands for, which its
// refusal texts name.
enum class SpdSystem { NormalEquations, KernelSystem };

// The refusal of a finite system whose factorisation met a pivot at or below
// its threshold (the solve's NotPositiveDefinite error `e`):
//   "estimator 'ridge': the normal equations are singular (pivot {p} ≤
//    threshold {t} at index {j}): use a larger alpha (alpha > 0) or drop
//    collinear features"
//   "estimator 'kernel_ridge': the kernel system is singular or indefinite
//    (pivot {p} ≤ threshold {t} at index {j}): use a larger alpha (alpha > 0)"
AlgoError singular_system_error(SpdSystem system, const PrimError& e);

// Whether a failed factorisation (`e`) met a NaN or infinite pivot or
// threshold: arithmetic that left the float range, not a singular system.
bool pivot_overflowed(const PrimError& e);

// Errors, in order: the x shape; the target's presence and length; more than
// 64 features (the Cholesky solve's size error, found before any device
// work); failures of centring, Gram and solve, wrapped. Then, where the
// system or its solution is not finite: a non-finite x or y (NonFiniteInput,
// its first index), an infinite alpha (InvalidAlpha), else the overflow
// refusal (overflow_error naming kProductsOfData, or
// "the coefficients" when the scaled solve's weights or intercept do not fit
// in F). A pivot at or below the solve's threshold (relative to its diagonal
// entry, as for alpha 0 with an all-zero or a repeated column) is
// singular_system_error(NormalEquations). The solve again from host copies
// takes x and y from `host` where it holds them, else reads them back once.
template <class F>
AlgoResult<Ridge<F, Fitted>> fit(Ridge<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                 const DeviceArray<F>* y, size_t rows, size_t cols, const HostInput<F>& host = {});

}  // namespace zorv_algos::linear
