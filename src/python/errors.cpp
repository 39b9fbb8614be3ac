#include "python/errors.hpp"

#include <cmath>

#include <nanobind/nanobind.h>

#include "core/format.hpp"

namespace nb = nanobind;

namespace zorv_py::errors {

using zorv_core::format::fill;

void raise(const PyErr& e) {
  PyObject* type = PyExc_ValueError;
  nb::object arrow_exc;
  switch (e.kind) {
    case PyExcKind::TypeError: type = PyExc_TypeError; break;
    case PyExcKind::ValueError: type = PyExc_ValueError; break;
    case PyExcKind::RuntimeError: type = PyExc_RuntimeError; break;
    case PyExcKind::OverflowError: type = PyExc_OverflowError; break;
    case PyExcKind::ImportError: type = PyExc_ImportError; break;
    case PyExcKind::ArrowException:
      arrow_exc = nb::module_::import_("pyarrow").attr("ArrowException");
      type = arrow_exc.ptr();
      break;
  }
  PyErr_SetString(type, e.message.c_str());
  throw nb::python_error();
}

PyErr algo_err_to_py(zorv_algos::error::AlgoError e) { return {PyExcKind::ValueError, e.message()}; }
PyErr build_err_to_py(zorv_algos::error::BuildError e) { return {PyExcKind::ValueError, e.message()}; }
PyErr bridge_err_to_py(zorv_core::error::BridgeError e) {
  using K = zorv_core::error::BridgeError::Kind;
  return {e.kind() == K::TypeMismatch ? PyExcKind::TypeError : PyExcKind::ValueError, e.message()};
}

PyErr not_fitted(std::string_view estimator, std::string_view label) {
  return {PyExcKind::ValueError, fill("{} is not fitted yet: call `fit` before `{}`", {estimator, label})};
}

PyErr already_fitted(std::string_view estimator) {
  return {PyExcKind::ValueError, fill("{} is already fitted and fits once: make a new object", {estimator})};
}

PyErr dtype_mismatch(std::string_view estimator, std::string_view requested, std::string_view fitted) {
  return {PyExcKind::ValueError,
          fill("{} was fitted as {}; the {} accessor does not apply \u2014 call the {} accessor instead",
               {estimator, fitted, requested, fitted})};
}

PyErr dtype_mismatch_in_stream(std::string_view estimator) {
  return {PyExcKind::ValueError,
          fill("{}: partial_fit batch dtype disagrees with the dtype fixed by the first batch; keep every batch the "
               "same float dtype",
               {estimator})};
}

PyErr non_finite(std::string_view input, bool nan, std::string_view dtype_label, std::optional<uint64_t> index) {
  return {PyExcKind::ValueError, zorv_algos::error::non_finite_text(input, nan, dtype_label, index)};
}

}  // namespace zorv_py::errors
