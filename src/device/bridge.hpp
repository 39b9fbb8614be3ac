// Checks that an imported Arrow array can be used in place: not sliced, no
// nulls, values aligned for the element type.
#pragma once
#include <expected>
#include <span>

#include "device/arrow.hpp"
#include "core/error.hpp"

namespace zorv_device::bridge {

using zorv_core::error::BridgeError;

std::expected<std::span<const float>, BridgeError> validate_f32(const arrow::ImportedArray& a);
std::expected<std::span<const double>, BridgeError> validate_f64(const arrow::ImportedArray& a);

}  // namespace zorv_device::bridge
