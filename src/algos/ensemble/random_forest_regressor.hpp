// Random-forest regressor: the forest grown on the device (squared-error
// split scores, mean targets in the leaves); predictions are the mean of the
// reached leaves' values.
#pragma once
#include <optional>
#include <vector>

#include "algos/ensemble/forest_common.hpp"
#include "algos/ensemble/tree_shap.hpp"
#include "algos/typestate.hpp"

namespace zorv_algos::ensemble::random_forest_regressor {

namespace rf = zorv_prims::random_forest;
using typestate::Fitted;
using typestate::Unfit;

inline constexpr std::string_view kName = "random_forest_regressor";

template <class F, class S = Unfit>
struct RandomForestRegressor {
  ForestHyper hyper;
  std::optional<rf::RfModel<F>> model_;
  std::vector<F> feature_importances_;
  std::optional<F> oob_score_;

  AlgoResult<DeviceArray<F>> predict(BufferPool& pool, const DeviceArray<F>& x, size_t rows, size_t cols) const
    requires std::same_as<S, Fitted>
  {
    ZORV_CHECK(check_x(x, rows, cols));
    ZORV_TRY(auto p, rf::rf_predict_reg<F>(pool, *model_, x, rows, cols));
    return p;
  }

  // TreeSHAP of the query rows with the cover counted from the rows of
  // x_train (both f64, row-major over the fitted features).
  tree_shap::ShapValues shap_values(BufferPool& pool, std::span<const double> x_train, size_t n_train,
                                    std::span<const double> query, size_t n_query) const
    requires std::same_as<S, Fitted>
  {
    return tree_shap::native_forest_shap_values<F>(pool, *model_, x_train, n_train, query, n_query);
  }
};

struct RandomForestRegressorBuilder : ForestHyper {
  RandomForestRegressorBuilder() { max_features = MaxFeatures::all(); }

  template <class F>
  BuildResult<RandomForestRegressor<F>> build() const {
    ZORV_CHECK(check(kName));
    RandomForestRegressor<F> est;
    est.hyper = *this;
    return est;
  }
};

// The targets are finite (checked by the caller): a NaN target would make
// the mean of every leaf it reaches NaN.
template <class F>
AlgoResult<RandomForestRegressor<F, Fitted>> fit(RandomForestRegressor<F, Unfit> est, BufferPool& pool,
                                                 const DeviceArray<F>& x, const DeviceArray<F>* y, size_t rows,
                                                 size_t cols) {
  ZORV_CHECK(check_fit_data(kName, x, y, rows, cols));
  ZORV_CHECK(est.hyper.check_columns(kName, cols));
  const rf::RfTarget<F> target{typename rf::RfTarget<F>::Regression{y}};
  auto res = rf::rf_fit_impl<F>(pool, x, rows, cols, target, est.hyper.params(cols));
  if (!res) return std::unexpected(forest_refusal(kName, std::move(res).error(), est.hyper, rows));
  RandomForestRegressor<F, Fitted> out;
  out.hyper = est.hyper;
  out.model_ = std::move(res->model);
  out.feature_importances_ = std::move(res->importances);
  out.oob_score_ = res->oob_score;
  return out;
}

}  // namespace zorv_algos::ensemble::random_forest_regressor
