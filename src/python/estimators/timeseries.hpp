// The time-series classes of the module: ARIMA and AutoARIMA.
#pragma once
#include <nanobind/nanobind.h>

namespace zorv_py::estimators::timeseries {

void register_arima(nanobind::module_& m);
void register_auto_arima(nanobind::module_& m);

}  // namespace zorv_py::estimators::timeseries
