// Elastic-net coordinate descent with a duality-gap stopping test.
//
// cd_solve minimises  ½·‖y − X·w‖² + l1·‖w‖₁ + ½·l2·‖w‖²  for a row-major
// n × d matrix X by cyclic coordinate descent, with l1 and l2 exactly as
// given (callers scale their penalties by n themselves). The coefficients
// live on the host in double precision, the residual r = y − X·w on the
// device. Per coefficient j (ascending, every sweep), unless column j is all
// zeros, the host sets
//   ρ = x_jᵀ·r + w_j·‖x_j‖²,  w_j ← S(ρ, l1) / (‖x_j‖² + l2)
// with S the soft threshold, r the residual with every earlier change. Two
// ways to x_jᵀ·r:
// - d ≤ kSweepMaxCols, a sweep at a time: XᵀX once (on the host in double,
//   from the host copy, in an order that does not depend on the worker
//   count); per sweep
//   one read-back of Xᵀr for the residual at its start, to which the host
//   adds δ_k·(x_jᵀx_k) for each earlier change δ_k = w_old − w_new of the
//   sweep; then one launch applies all the sweep's changes to r (in ascending
//   k, each rounded as alone) and one forms the next sums.
// - wider, a coefficient at a time: one launch applies the change of the
//   last coefficient that moved and forms x_jᵀ·r, and one read-back brings
//   it (ceil(n / 4096) chunk sums, added on the host in double).
// After a sweep whose largest coefficient change is at most tol times its
// largest coefficient (or whose coefficients are all 0), and after the last
// sweep, the sums of the duality gap for the residual after the sweep give
// the gap (duality_gap); the solve has converged when gap ≤ tol·‖y‖².
//
// The device sums run over chunks of 4,096 rows, each in a fixed order
// (kernels/glsl/coordinate.glsl), so results are the same run to run and do
// not depend on the grid; every invocation loops a fixed 24 times, within
// any device's loop budget.
//
// Host arithmetic is double precision in both instances; the f32 instance
// rounds only what crosses to the device (residual factors, the result) and
// widens what comes back.
#pragma once
#include "prims/prim.hpp"
#include <cstddef>
#include <optional>
#include <span>

#include "device/device_array.hpp"
#include "device/pool.hpp"

namespace zorv_prims::coordinate_descent {

using device_array::DeviceArray;
using pool::BufferPool;
using zorv_core::error::kProductsOfData;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;

// Default sweep limit, used when max_iter is 0.
inline constexpr size_t kDefaultMaxIter = 1000;
// Most coefficients solved a sweep at a time (the Gram matrix is d × d).
inline constexpr size_t kSweepMaxCols = 64;

// Host copies of x and y (the same values as the device arrays), when the
// caller has them: the solve then reads nothing back for its set-up.
template <class F>
struct HostCopy {
  std::span<const F> x, y;
};

// The duality gap of the coefficients w from the sums of the residual
// r = y − X·w: res_sq = ‖r‖², res_y = rᵀy and xr[j] = x_jᵀ·r, in double.
// With M = maxⱼ |xr_j − l2·w_j| and s = l1 / M when M > l1, else 1:
//   gap = (M > l1 ? ½·(res_sq + s²·res_sq) : res_sq)
//         + (l1·‖w‖₁ − s·res_y) + ½·l2·(1 + s²)·‖w‖²,
// NaN when any correlation is NaN (a running maximum would pass it over).
double duality_gap(double res_sq, double res_y, std::span<const double> xr, std::span<const double> w, double l1,
                   double l2);

// Returns a new pooled array of the d coefficients (the caller owns it); x and
// y are only read. Reaching the sweep limit without passing the gap test is
// not an error: the coefficients of the last sweep are returned.
//
// Errors, checked in this order before any device work other than the one
// read-back of x and y:
//   n = 0, d = 0, n·d overflows or len(x) ≠ n·d → ShapeMismatch "cd.x" (n, d, len(x))
//   len(y) ≠ n                                  → ShapeMismatch "cd.y" (n, 1, len(y))
//   n > 2³² − 1                                 → ShapeMismatch "cd.n" (n, 0, 2³² − 1)
//   d > 2³² − 1                                 → ShapeMismatch "cd.d" (d, 0, 2³² − 1)
//   n·d ≥ 2³² (the kernels index in 32 bits)    → GeometryOverflow "cd" (n, d)
//   `host` given with other sizes               → ShapeMismatch "cd.host" (n, d, len(host x))
//   a NaN or infinity in x or y                 → NonFinite "cd"
// and during the solve:
//   a gap that reads back NaN or infinite, or a coefficient that is no longer
//   finite (tested at once), with finite penalties: values so large that the
//   sums overflow                               → Overflow "cd" (kProductsOfData)
//   the same with a non-finite penalty          → NoConvergence "cd" (the sweep, the gap)
// instead of sweeping on to the limit and returning meaningless coefficients.
//
// The penalties are the caller's contract: l1 ≥ 0 and l2 ≥ 0.
template <class F>
PrimResult<DeviceArray<F>> cd_solve(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& y, size_t n,
                                    size_t d, double l1, double l2, double tol, size_t max_iter,
                                    std::optional<HostCopy<F>> host = std::nullopt);

}  // namespace zorv_prims::coordinate_descent
