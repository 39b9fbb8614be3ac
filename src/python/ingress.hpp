// Arrow ingress: the array behind a Python object (PyCapsule interface, or
// pyarrow's own export), its float width, and the validated upload.
#pragma once
#include <expected>
#include <span>
#include <nanobind/nanobind.h>

#include "device/arrow.hpp"
#include "device/device_array.hpp"
#include "python/errors.hpp"

namespace zorv_py::ingress {

using zorv_device::arrow::ArrayRef;
using zorv_device::device_array::DeviceArray;
using zorv_device::pool::BufferPool;

enum class FloatDtype { F32, F64 };

// Requires the interpreter lock; raises the Python exception on failure.
ArrayRef capsule_to_array(nanobind::handle obj);
// Requires the interpreter lock; raises TypeError for a non-float type.
FloatDtype float_dtype(const ArrayRef& array);

// These run without the interpreter lock: errors come back as deferred values.
std::expected<const zorv_device::arrow::ImportedArray*, errors::PyErr> as_f32(const ArrayRef& array);
std::expected<const zorv_device::arrow::ImportedArray*, errors::PyErr> as_f64(const ArrayRef& array);
std::expected<DeviceArray<float>, errors::PyErr> validated_f32(const ArrayRef& array, BufferPool& pool);
std::expected<DeviceArray<double>, errors::PyErr> validated_f64(const ArrayRef& array, BufferPool& pool);
// The validated host values, without uploading them (for uploads in row blocks).
std::expected<std::span<const float>, errors::PyErr> validated_span_f32(const ArrayRef& array);
std::expected<std::span<const double>, errors::PyErr> validated_span_f64(const ArrayRef& array);

}  // namespace zorv_py::ingress
