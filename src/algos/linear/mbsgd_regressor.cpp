/*
 * Validates the settings of a linear regressor and fits it by passing x and y, both already on the
 * device, straight to the shared SGD solver. The configuration checked by the builder travels
 * unchanged through the unfitted estimator into the fitted one, and is lowered to the solver's
 * form only for the call.
 */
#include "algos/linear/mbsgd_regressor.hpp"

#include <cmath>

namespace zorv_algos::linear {

template <class F>
BuildResult<MBSGDRegressor<F>> MBSGDRegressorBuilder::build() const {
  ZORV_CHECK(sgd_config::check_sgd_config(kMbsgdRegressorName, config));
  // Written as a negated comparison so that NaN is refused too. The test applies whatever the
  // loss, and comes before the loss is judged.
  if (!(config.epsilon >= 0.0)) return std::unexpected(BuildError::InvalidEpsilon(kMbsgdRegressorName, config.epsilon));
  if (sgd_config::is_classification_loss(config.loss))
    return std::unexpected(
        BuildError::InvalidLossForEstimator(kMbsgdRegressorName, sgd_config::loss_name(config.loss)));
  MBSGDRegressor<F> e;
  e.config = config;
  return e;
}

template <class F>
AlgoResult<MBSGDRegressor<F, Fitted>> fit(MBSGDRegressor<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                          const DeviceArray<F>* y, size_t rows, size_t cols) {
  ZORV_CHECK(check_x_shape(x.len, rows, cols));
  ZORV_CHECK(check_target(kMbsgdRegressorName, y, rows));
  // Dereferencing y relies on check_target having refused an absent target.
  auto solved = zorv_prims::sgd::sgd_solve<F>(pool, x, *y, rows, cols, sgd_config::lower_config(est.config));
  if (!solved) return std::unexpected(sgd_config::sgd_fit_error<F>(solved.error(), kMbsgdRegressorName));
  // The solver's pair holds the weights first and the bias second; both are moved, so the model
  // takes over the device arrays without a copy.
  auto wb = std::move(*solved);
  MBSGDRegressor<F, Fitted> out;
  out.coef_ = std::move(wb.first);
  out.intercept_ = std::move(wb.second);
  out.config = est.config;
  return out;
}

// Only float and double are instantiated; another element type would compile against the header
// but fail to link.
template BuildResult<MBSGDRegressor<float>> MBSGDRegressorBuilder::build<float>() const;
template BuildResult<MBSGDRegressor<double>> MBSGDRegressorBuilder::build<double>() const;
template AlgoResult<MBSGDRegressor<float, Fitted>> fit<float>(MBSGDRegressor<float, Unfit>, BufferPool&,
                                                              const DeviceArray<float>&, const DeviceArray<float>*,
                                                              size_t, size_t);
template AlgoResult<MBSGDRegressor<double, Fitted>> fit<double>(MBSGDRegressor<double, Unfit>, BufferPool&,
                                                                const DeviceArray<double>&,
                                                                const DeviceArray<double>*, size_t, size_t);

}  // namespace zorv_algos::linear
