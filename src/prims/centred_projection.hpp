// Projection of the centred rows of a matrix onto a few axes in one device
// pass: y = (x − 1·meanᵀ) · axesᵀ without a centred copy of x.
#pragma once
#include "prims/prim.hpp"
#include <cstddef>
#include <vector>

#include "device/device_array.hpp"
#include "device/pool.hpp"

namespace zorv_prims::centred_projection {

using device_array::DeviceArray;
using pool::BufferPool;
using zorv_core::error::PrimResult;

// The axes as the projection reads them, from the nc × cols row-major axis
// matrix `axes` (host values of F): a new pooled array.
template <class F>
PrimResult<DeviceArray<F>> upload_axes(BufferPool& pool, const std::vector<F>& axes, size_t nc, size_t cols);

// The rows × nc matrix y[i·nc + j] = Σ_k (x[i·cols + k] − mean[k])·axes[j·cols + k]
// as a new pooled array, queued and not waited for; `ct` from upload_axes for
// the same nc and cols. Each difference is rounded to F and each sum is
// accumulated from 0 by fused multiply-adds in ascending k: the values of
// subtracting the means in F and taking the matrix product of the centred
// rows with the axes transposed wherever that product is not split along k.
// ShapeMismatch "x" when rows·cols overflows or differs from len(x), "mean"
// when mean is not cols long, "axes" when ct does not hold cols rows of the
// padded width of nc (or nc or cols is 0); GeometryOverflow past the grid or
// 32-bit indices. rows = 0 gives an empty result and launches nothing.
template <class F>
PrimResult<DeviceArray<F>> project(BufferPool& pool, const DeviceArray<F>& x, size_t rows, size_t cols,
                                   const DeviceArray<F>& mean, const DeviceArray<F>& ct, size_t nc);

}  // namespace zorv_prims::centred_projection
