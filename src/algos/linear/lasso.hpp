// Lasso: least squares with the penalty alpha·‖w‖₁, fitted by coordinate
// descent through `cd_fit` with l1_ratio 1 (so the L2 weight is exactly 0).
#pragma once
#include <concepts>

#include "algos/linear/linear_fields.hpp"

namespace zorv_algos::linear {

inline constexpr std::string_view kLassoName = "lasso";

template <class F, class S = Unfit>
struct Lasso : LinearFields<F> {
  // The settings, as LassoBuilder (whose defaults they are) builds them.
  F alpha{};
  size_t max_iter{};
  double tol{};
  bool fit_intercept{};

  F intercept(const BufferPool& pool) const
    requires std::same_as<S, Fitted>
  {
    return read_first(pool, this->intercept_, "intercept_", "Lasso<F, Fitted>");
  }
};

struct LassoBuilder {
  double alpha = 1.0;
  size_t max_iter = 1000;
  double tol = 1e-4;
  bool fit_intercept = true;

  // alpha >= 0 (InvalidAlpha "lasso"; NaN fails). max_iter and tol pass as given.
  template <class F>
  BuildResult<Lasso<F>> build() const;
};

// x shape, the target's presence, then cd_fit(alpha, 1.0, tol, fit_intercept,
// max_iter, "lasso"), its errors unchanged. `host`: the host values x and y
// were uploaded from, where the caller holds them (cd_fit reads them in place).
template <class F>
AlgoResult<Lasso<F, Fitted>> fit(Lasso<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                 const DeviceArray<F>* y, size_t rows, size_t cols, const HostInput<F>& host = {});

}  // namespace zorv_algos::linear
