// The tree-ensemble classes of the module: RandomForestClassifier,
// RandomForestRegressor, ForestInference, HistGradientBoostingClassifier and
// HistGradientBoostingRegressor.
#pragma once
#include <nanobind/nanobind.h>

namespace zorv_py::estimators::ensemble {

void register_random_forest_classifier(nanobind::module_& m);
void register_random_forest_regressor(nanobind::module_& m);
void register_forest_inference(nanobind::module_& m);
void register_hist_gradient_boosting_classifier(nanobind::module_& m);
void register_hist_gradient_boosting_regressor(nanobind::module_& m);

}  // namespace zorv_py::estimators::ensemble
