// Module registration: every public name is added through `add`, which sets
// the attribute and appends the name to `__all__`, so `__all__` lists the
// surface in registration order.
#pragma once
#include <nanobind/nanobind.h>

namespace zorv_py::registry {

void add(nanobind::module_& m, const char* name, nanobind::handle obj);

// Appends a name that is already set on the module (for example by m.def).
void append_all(nanobind::module_& m, const char* name);

}  // namespace zorv_py::registry
