// The module's panic exception: what an internal fatal error (a failed
// read-back, a kernel that does not compile, a broken invariant) becomes in
// Python. It derives from BaseException so that ordinary `except Exception`
// handlers do not swallow it, and it is not part of `__all__`.
#pragma once
#include <nanobind/nanobind.h>

namespace zorv_py::panic {

void install(nanobind::module_& m);
PyObject* exception_type();

}  // namespace zorv_py::panic
