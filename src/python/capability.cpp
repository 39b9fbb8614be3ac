/*
 * Turns the device's float64 feature flag into nothing or a ready-made error value, raising
 * nothing itself.
 */
#include "python/capability.hpp"

#include "device/capability.hpp"

namespace zorv_py::capability {

std::optional<errors::PyErr> guard_f64() {
  if (zorv_device::capability::feature_enabled(zorv_device::capability::kKindF64)) return std::nullopt;
  return errors::float64_unsupported();
}

}  // namespace zorv_py::capability
