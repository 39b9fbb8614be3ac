// Minibatch-SGD linear regression on the device (squared error, epsilon-
// insensitive or squared epsilon-insensitive loss; L1, L2 or elastic-net
// penalty; four learning-rate schedules). The builder validates the
// configuration, the fit lowers it into the solver's record and keeps the
// solver's weights and bias. No centring and no host round trip of x or y.
#pragma once
#include <concepts>

#include "algos/linear/linear_fields.hpp"
#include "algos/linear/sgd_config.hpp"

namespace zorv_algos::linear {

inline constexpr std::string_view kMbsgdRegressorName = "mbsgd_regressor";

template <class F, class S = Unfit>
struct MBSGDRegressor : LinearFields<F> {
  sgd_config::SgdConfig config;

  F intercept(const BufferPool& pool) const
    requires std::same_as<S, Fitted>
  {
    return read_first(pool, this->intercept_, "intercept_", "MBSGDRegressor<F, Fitted>");
  }
};

struct MBSGDRegressorBuilder {
  // Defaults of the Python constructor; the loss is a regression loss.
  sgd_config::SgdConfig config{.loss = sgd_config::Loss::SquaredError,
                               .learning_rate = sgd_config::LearningRate::Invscaling,
                               .power_t = 0.25,
                               .epsilon = 0.1};

  // The shared SGD checks (sgd_config::check_sgd_config), then epsilon >= 0
  // (InvalidEpsilon), then a regression loss (InvalidLossForEstimator).
  template <class F>
  BuildResult<MBSGDRegressor<F>> build() const;
};

// Errors, in order: the x shape; the target's presence and length; the
// solver's (sgd_fit_error: steps that overflow are the overflow text naming
// "the SGD steps", any other error wrapped).
template <class F>
AlgoResult<MBSGDRegressor<F, Fitted>> fit(MBSGDRegressor<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                          const DeviceArray<F>* y, size_t rows, size_t cols);

}  // namespace zorv_algos::linear
