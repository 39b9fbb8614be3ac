// The 15 module-level metric functions. They run wholly on the host with the
// interpreter lock held, convert plain Python sequences, call the scorers of
// algos/metrics and return floats, lists and tuples.
#pragma once
#include <nanobind/nanobind.h>

namespace zorv_py::metrics {

// Defines the metric functions on `m` in their registration order and appends
// each name to the module's __all__.
void register_functions(nanobind::module_& m);

}  // namespace zorv_py::metrics
