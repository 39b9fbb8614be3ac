#include "python/capability.hpp"

#include "device/capability.hpp"
#include "core/format.hpp"

namespace zorv_py::capability {

std::optional<errors::PyErr> guard_f64() {
  if (zorv_device::capability::feature_enabled(zorv_device::capability::kKindF64)) return std::nullopt;
  return errors::PyErr{errors::PyExcKind::ValueError,
                       zorv_core::format::fill("backend '{}' does not support float64 \u2014 pass float32 or install "
                                               "zorv-cpu",
                                               {errors::kBackendName})};
}

}  // namespace zorv_py::capability
