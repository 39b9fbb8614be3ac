// Elastic-net coordinate descent with a duality-gap stopping test.
//
// cd_solve minimises  ½·‖y − X·w‖² + l1·‖w‖₁ + ½·l2·‖w‖²  for a row-major
// n × d matrix X by cyclic coordinate descent, with l1 and l2 exactly as
// given (callers scale their penalties by n themselves). The coefficients
// live on the host in double precision, the residual r = y − X·w on the
// device. Per coefficient j (ascending, every sweep), unless column j is all
// zeros: the device computes x_jᵀ·r (one launch, one single-value read-back),
// the host sets
//   ρ = x_jᵀ·r + w_j·‖x_j‖²,  w_j ← S(ρ, l1) / (‖x_j‖² + l2)
// with S the soft threshold, and when w_j moved the device adds
// (w_old − w_new)·x_j to r. After a sweep whose largest coefficient change is
// at most tol times its largest coefficient (or whose coefficients are all
// 0), and after the last sweep, the device computes the duality gap; the solve
// has converged when gap ≤ tol·‖y‖².
//
// Both device sums are serial in one invocation, in ascending index order;
// each launch runs at most floor(capability::loop_budget() / 2) loop
// iterations, so x_jᵀ·r takes ceil(n / that) launches over consecutive row
// ranges and the gap ceil((d + 1)·(n + 1) / that) launches over its walk,
// each resuming from the state the previous one stored (no bit changes).
//
// Host arithmetic is double precision in both instances; the f32 instance
// rounds only what crosses to the device (residual factors, penalties of the
// gap, coefficient uploads) and widens what comes back.
#pragma once
#include "prims/prim.hpp"
#include <cstddef>

#include "device/device_array.hpp"
#include "device/pool.hpp"

namespace zorv_prims::coordinate_descent {

using device_array::DeviceArray;
using pool::BufferPool;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;

// Default sweep limit, used when max_iter is 0.
inline constexpr size_t kDefaultMaxIter = 1000;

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
//   a NaN or infinity in x or y                 → NoConvergence "cd" (0 sweeps, the value)
// and during the solve:
//   a gap that reads back NaN or infinite (non-finite penalties, or values so
//   large that the sums overflow)               → NoConvergence "cd" (the sweep, the gap)
// instead of sweeping on to the limit and returning meaningless coefficients.
//
// The penalties are the caller's contract: l1 ≥ 0 and l2 ≥ 0.
template <class F>
PrimResult<DeviceArray<F>> cd_solve(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& y, size_t n,
                                    size_t d, double l1, double l2, double tol, size_t max_iter);

}  // namespace zorv_prims::coordinate_descent
