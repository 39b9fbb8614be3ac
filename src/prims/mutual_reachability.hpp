// HDBSCAN's mutual-reachability matrix on the device.
#pragma once
#include "prims/prim.hpp"
#include <cstddef>

#include "device/device_array.hpp"
#include "device/pool.hpp"

namespace zorv_prims::mutual_reachability {

using device_array::DeviceArray;
using pool::BufferPool;
using zorv_core::error::PrimResult;

// out[i * rows_y + j] = the largest of d[i * rows_y + j] / alpha, core[i] and
// core[j], in that order with strict comparisons (ties keep the earlier value;
// a NaN quotient stands, a NaN core distance is passed over), in blocks of
// rows within the kernel's launch budget (the same bits as one launch); the
// result is a new pooled array of rows_x * rows_y elements that the caller
// owns. alpha is not checked. Errors, in order, before anything is taken from
// the pool:
//   rows_x * rows_y overflows            GeometryOverflow "d" (rows_x, rows_y)
//   len(d) != rows_x * rows_y            ShapeMismatch "d" (rows_x, rows_y, len(d))
//   len(core) != rows_x                  ShapeMismatch "core" (rows_x, 1, len(core))
//   rows_x, then rows_y, past 32 bits    ShapeMismatch "d" (size, 0, 4294967295)
//   rows_y > rows_x (core[j] would be    ShapeMismatch "core" (rows_y, 1, len(core))
//     read past the core distances)
//   rows_x * rows_y past 32 bits, or a   GeometryOverflow "d" (rows_x, rows_y)
//     grid the device cannot hold
// An empty matrix returns an empty array without launching.
template <class F>
PrimResult<DeviceArray<F>> mutual_reachability_device(BufferPool& pool, const DeviceArray<F>& d,
                                                      const DeviceArray<F>& core, size_t rows_x, size_t rows_y,
                                                      F alpha);

}  // namespace zorv_prims::mutual_reachability
