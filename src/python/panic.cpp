/*
 * Creates the panic exception type once and turns any zorv_core Panic leaving a bound function
 * into it.
 */
#include "python/panic.hpp"

#include "core/error.hpp"

namespace nb = nanobind;

namespace zorv_py::panic {

namespace {
// Null until install() creates it, so users of exception_type() need a fallback.
PyObject* g_panic_type = nullptr;
}

PyObject* exception_type() { return g_panic_type; }

void install(nb::module_& m) {
  if (!g_panic_type) {
    g_panic_type = PyErr_NewExceptionWithDoc("zorv._zorv.PanicException",
                                             "An internal fatal error of the zorv runtime.", PyExc_BaseException,
                                             nullptr);
    if (!g_panic_type) throw nb::python_error();
  }
  m.attr("PanicException") = nb::handle(g_panic_type);
  // Only Panic is caught; any other exception leaves the lambda, and nanobind tries its next
  // translator.
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const zorv_core::error::Panic& e) {
      PyErr_SetString(g_panic_type, e.message.c_str());
    }
  });
}

}  // namespace zorv_py::panic
