// EmpiricalCovariance and LedoitWolf.
#pragma once
#include <nanobind/nanobind.h>

namespace zorv_py::estimators::covariance {

// Declares one registration function per covariance estimator, each taking the nanobind module by
// reference.
void register_empirical_covariance(nanobind::module_& m);
void register_ledoit_wolf(nanobind::module_& m);

}  // namespace zorv_py::estimators::covariance
