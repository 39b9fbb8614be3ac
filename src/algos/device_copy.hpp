// Device-side copies of (parts of) device arrays, for estimators that keep
// their own copy of the training data or work on row slices of an input.
// The copy is queued on the device like a launch; nothing is read back.
#pragma once
#include <cstddef>

#include "device/device_array.hpp"
#include "device/pool.hpp"

namespace zorv_algos::device_copy {

using zorv_core::error::PrimResult;
using zorv_device::device_array::DeviceArray;
using zorv_device::pool::BufferPool;

// A new pooled array holding elements [offset, offset + count) of `src`;
// the range must lie within `src`.
template <class F>
PrimResult<DeviceArray<F>> copy_range(BufferPool& pool, const DeviceArray<F>& src, size_t offset, size_t count) {
  ZORV_TRY(auto out, DeviceArray<F>::empty(pool, count));
  pool.client().copy(src.handle, offset * sizeof(F), out.handle, 0, count * sizeof(F));
  return out;
}

// A new pooled array holding all of `src`.
template <class F>
PrimResult<DeviceArray<F>> copy_of(BufferPool& pool, const DeviceArray<F>& src) {
  return copy_range(pool, src, 0, src.len);
}

}  // namespace zorv_algos::device_copy
