// Elastic net: least squares with the penalty alpha·l1_ratio·‖w‖₁ +
// ½·alpha·(1 − l1_ratio)·‖w‖², fitted by coordinate descent through `cd_fit`
// (like Lasso, which is l1_ratio 1).
#pragma once
#include <concepts>
#include <string_view>

#include "algos/linear/linear_fields.hpp"

namespace zorv_algos::linear {

inline constexpr std::string_view kElasticNetName = "elastic_net";

template <class F, class S = Unfit>
struct ElasticNet : LinearFields<F> {
  // The settings, as ElasticNetBuilder (whose defaults they are) builds them.
  F alpha{};
  F l1_ratio{};
  size_t max_iter{};
  double tol{};
  bool fit_intercept{};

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
// "elastic_net" (its errors unchanged). `host`: the host values x and y were
// uploaded from, where the caller holds them (cd_fit reads them in place).
template <class F>
AlgoResult<ElasticNet<F, Fitted>> fit(ElasticNet<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                      const DeviceArray<F>* y, size_t rows, size_t cols,
                                      const HostInput<F>& host = {});

}  // namespace zorv_algos::linear
