/*
 * Grows the module's `__all__` one name per call, without checking for duplicates.
 */
#include "python/registry.hpp"

namespace nb = nanobind;

namespace zorv_py::registry {

void append_all(nb::module_& m, const char* name) {
  nb::object all;
  if (nb::hasattr(m, "__all__")) {
    all = m.attr("__all__");
  } else {
    all = nb::list();
    // Module and `all` share this list, so the append below shows in both.
    m.attr("__all__") = all;
  }
  nb::cast<nb::list>(all).append(nb::str(name));
}

void add(nb::module_& m, const char* name, nb::handle obj) {
  m.attr(name) = obj;
  append_all(m, name);
}

}  // namespace zorv_py::registry
