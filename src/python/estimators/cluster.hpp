// The clustering classes of the module.
#pragma once
#include <nanobind/nanobind.h>

namespace zorv_py::estimators::cluster {

void register_kmeans(nanobind::module_& m);

}  // namespace zorv_py::estimators::cluster
