// The float64 guard every f64 method runs before it uploads anything.
#pragma once
#include <optional>

#include "python/errors.hpp"

namespace zorv_py::capability {

// Nothing when the device computes in float64, else the deferred ValueError.
std::optional<errors::PyErr> guard_f64();

}  // namespace zorv_py::capability
