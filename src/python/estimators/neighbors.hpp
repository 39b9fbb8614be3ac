// The three neighbour classes of the module.
#pragma once
#include <nanobind/nanobind.h>

namespace zorv_py::estimators::neighbors {

void register_nearest_neighbors(nanobind::module_& m);
void register_kneighbors_classifier(nanobind::module_& m);
void register_kneighbors_regressor(nanobind::module_& m);

}  // namespace zorv_py::estimators::neighbors
