// The nine classes of the linear family.
#pragma once
#include <nanobind/nanobind.h>

namespace zorv_py::estimators::linear {

// Declares one registration function per linear estimator, each taking the nanobind module by
// mutable reference and returning nothing, so a caller gets no status to check and a failure would
// have to surface as an exception.
void register_linear_regression(nanobind::module_& m);
void register_ridge(nanobind::module_& m);
void register_lasso(nanobind::module_& m);
void register_elastic_net(nanobind::module_& m);
void register_logistic_regression(nanobind::module_& m);
void register_mbsgd_classifier(nanobind::module_& m);
void register_mbsgd_regressor(nanobind::module_& m);
void register_linear_svc(nanobind::module_& m);
void register_linear_svr(nanobind::module_& m);

}  // namespace zorv_py::estimators::linear
