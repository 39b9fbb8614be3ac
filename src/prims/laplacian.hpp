// The symmetric normalised graph Laplacian of a dense affinity matrix, on the
// device.
//
// With A the n x n affinity (row-major) and A0 the same matrix with its
// diagonal set to zero:
//   w_i  = sum_j A0[i][j]                  (self-affinities never count)
//   dd_i = sqrt(w_i), or 1 where w_i == 0
//   L[i][j] = -A0[i][j] / (dd_i * dd_j)    for i != j
//   L[i][i] = 1 where w_i != 0, 0 where w_i == 0
// For nodes of non-zero degree this is I - D^(-1/2) A0 D^(-1/2). Nothing is
// symmetrised (a non-symmetric affinity gives a non-symmetric L), and values
// are not validated: only an exact zero degree is guarded.
#pragma once
#include "prims/prim.hpp"
#include <cstddef>
#include <utility>

#include "device/device_array.hpp"

namespace zorv_prims::laplacian {

using device_array::DeviceArray;
using pool::BufferPool;
using zorv_core::error::PrimResult;

// Returns (L, dd): new pooled arrays of n * n and n elements owned by the
// caller. `a` must hold n * n elements with n >= 1, else ShapeMismatch naming
// "a" (rows n, cols n, len of a) before any device work; it is only read.
// Errors of the row sums are returned unchanged. Matrices of more than 4,096
// nodes run on folded grids; an element count past 32 bits is refused with
// GeometryOverflow. Launches are queued; nothing waits except the row sums'
// own read-backs.
template <class F>
PrimResult<std::pair<DeviceArray<F>, DeviceArray<F>>> laplacian(BufferPool& pool, const DeviceArray<F>& a, size_t n);

}  // namespace zorv_prims::laplacian
