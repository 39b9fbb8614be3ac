// The names every header of the estimator classes shares: the namespace
// aliases, `PyResult` (a value or a deferred Python error, raised once the
// interpreter lock is back) with `unwrap`, which raises it, and the trait
// that tells a std::expected from a plain value.
#pragma once
#include <expected>
#include <type_traits>
#include <utility>

#include <nanobind/nanobind.h>

#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "python/errors.hpp"
#include "python/ingress.hpp"

namespace zorv_py::estimators::common {

namespace nb = nanobind;
using errors::PyErr;
using errors::PyExcKind;
template <class T>
using PyResult = std::expected<T, PyErr>;

using ingress::ArrayRef;
using zorv_device::device_array::DeviceArray;
using zorv_device::pool::BufferPool;

// Raises a deferred error (interpreter lock held) or hands the value out.
template <class T>
T unwrap(PyResult<T> r) {
  if (!r) errors::raise(r.error());
  return std::move(*r);
}
inline void unwrap(PyResult<void> r) {
  if (!r) errors::raise(r.error());
}

namespace detail {
template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};
}  // namespace detail

}  // namespace zorv_py::estimators::common
