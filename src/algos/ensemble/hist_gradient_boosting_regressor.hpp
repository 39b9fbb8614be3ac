// Histogram gradient-boosting regressor: squared-error boosting from the
// mean target, trees grown level-wise on the device; predictions are the
// raw scores (the mean plus the reached leaf values of every tree).
#pragma once
#include <cmath>
#include <optional>
#include <vector>

#include "algos/ensemble/boosting_common.hpp"
#include "algos/host_input.hpp"
#include "algos/typestate.hpp"

namespace zorv_algos::ensemble::hist_gradient_boosting_regressor {

namespace hgb = zorv_prims::hist_gradient_boosting;
using typestate::Fitted;
using typestate::Unfit;

inline constexpr std::string_view kName = "hist_gradient_boosting_regressor";

template <class F, class S = Unfit>
struct HistGradientBoostingRegressor {
  std::optional<hgb::HgbModel<F>> model_;
  BoostHyper hyper;

  AlgoResult<DeviceArray<F>> predict(BufferPool& pool, const DeviceArray<F>& x, size_t rows, size_t cols) const
    requires std::same_as<S, Fitted>
  {
    ZORV_CHECK(check_x(x, rows, cols));
    if (model_->n_classes != 1)
      return std::unexpected(AlgoError(PrimError::DimensionMismatch("n_classes", model_->n_classes, 1)));
    ZORV_TRY(auto p, hgb::hgb_predict_raw<F>(pool, *model_, x, rows, cols));
    return p;
  }
};

struct HistGradientBoostingRegressorBuilder : BoostHyper {
  template <class F>
  BuildResult<HistGradientBoostingRegressor<F>> build() const {
    ZORV_CHECK(check(kName));
    HistGradientBoostingRegressor<F> est;
    est.hyper = *this;
    return est;
  }
};

// The targets are finite (checked by the caller); the baseline is their
// mean, summed in f64 in row order. `host` holds the values that `y` was
// uploaded from where the caller has them (HostInput); otherwise the targets
// are read back.
template <class F>
AlgoResult<HistGradientBoostingRegressor<F, Fitted>> fit(HistGradientBoostingRegressor<F, Unfit> est,
                                                         BufferPool& pool, const DeviceArray<F>& x,
                                                         const DeviceArray<F>* y, size_t rows, size_t cols,
                                                         const HostInput<F>& host = {}) {
  ZORV_CHECK(check_fit_data(kName, x, y, rows, cols));
  ZORV_TRY(const auto ys, read_host_values(pool, *y, host.y, "read_back"));
  const std::span<const F> yh = ys.span();
  double sum = -0.0;
  for (size_t i = 0; i < rows; ++i) sum += double(yh[i]);
  const double baseline[1] = {sum / double(rows)};
  auto model = hgb::hgb_fit_impl<F>(pool, x, rows, cols, hgb::HgbTarget::Regression, hgb::HgbY<F>{y, nullptr},
                                     baseline, 1, est.hyper.params());
  if (!model) return std::unexpected(boost_refusal(kName, std::move(model).error(), est.hyper));
  HistGradientBoostingRegressor<F, Fitted> out;
  out.model_ = std::move(*model);
  out.hyper = est.hyper;
  return out;
}

}  // namespace zorv_algos::ensemble::hist_gradient_boosting_regressor
