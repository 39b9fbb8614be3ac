// Kernel matrices between the rows of two row-major matrices: K[i * m + j] =
// k(x_i, y_j) for the linear, RBF, polynomial and sigmoid kernels. Each is a
// matrix product or a squared-distance matrix followed by one elementwise map
// applied in place on that buffer (the RBF kernel's distances summed from the
// coordinate differences).
#pragma once
#include "prims/prim.hpp"
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "device/device_array.hpp"
#include "device/pool.hpp"

namespace zorv_prims::kernel_matrix {

using device_array::DeviceArray;
using pool::BufferPool;
using zorv_core::error::PrimResult;

// The four kernel kinds; the variant index is the kind's tag (0 to 3).
template <class F>
struct Linear {};                        // x_i . y_j
template <class F>
struct Rbf {                             // exp(-gamma * |x_i - y_j|^2)
  F gamma;
};
template <class F>
struct Poly {                            // (gamma * x_i . y_j + coef0)^degree, degree real
  F gamma, degree, coef0;
};
template <class F>
struct Sigmoid {                         // tanh(gamma * x_i . y_j + coef0)
  F gamma, coef0;
};
template <class F>
using KernelKind = std::variant<Linear<F>, Rbf<F>, Poly<F>, Sigmoid<F>>;
template <class F>
using Kernel = KernelKind<F>;

// The n x m kernel matrix of x (n x d) against y (m x d_y). Checks, in order
// (the first failure is returned; nothing is taken from the pool or launched,
// and a given `out` is dropped, not pooled):
//   n * d overflows or != len(x)       ShapeMismatch "x" (n, d, len(x))
//   m * d_y overflows or != len(y)     ShapeMismatch "y" (m, d_y, len(y))
//   d != d_y                           DimensionMismatch "n_features" (d, d_y)
//   d, n or m zero                     ShapeMismatch "x" (n, d, len(x))
//   out given with len != n * m        ShapeMismatch "out" (n, m, len(out))
//   n * m past what one map launch     GeometryOverflow "kernel_matrix" (n, m)
//     addresses (32-bit positions)
// Errors of the product or distance step come back unchanged, with no map
// launched. The result is `out` when given, else a new pooled array the caller
// owns. Launches are queued, not awaited.
template <class F>
PrimResult<DeviceArray<F>> kernel_matrix(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d,
                                         const DeviceArray<F>& y, size_t m, size_t d_y, const KernelKind<F>& kind,
                                         std::optional<DeviceArray<F>> out = std::nullopt);

}  // namespace zorv_prims::kernel_matrix
