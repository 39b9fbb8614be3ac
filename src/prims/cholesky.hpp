// Small symmetric positive-definite solves on the device: A·X = B for A of
// order d ≤ 64 and n_rhs right-hand sides, with one read-back of a
// four-value status. The one-workgroup kernel cholesky_solve factors A and
// solves the first right-hand sides; when the device's per-invocation loop
// budget (capability::loop_budget) cannot take them all, cholesky_solve_rhs
// launches solve the rest from the factor, one right-hand side per
// invocation. Every column of X is computed by the same operations in the
// same order whichever launch solves it, so X does not depend on the split.
#pragma once
#include "prims/prim.hpp"
#include <cstddef>
#include <cstdint>
#include <optional>

#include "device/device_array.hpp"
#include "device/pool.hpp"

namespace zorv_prims::cholesky {

using device_array::DeviceArray;
using pool::BufferPool;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;

// Invocations of every Cholesky workgroup.
inline constexpr uint32_t kWorkgroup = 64;
// Entries of the kernel's status record: success flag, failing row, its
// pivot, its pivot threshold.
inline constexpr size_t kStatusElems = 4;

// How one solve of order d with n_rhs right-hand sides is split: `fused`
// right-hand sides in the factor launch, the rest in launches of at most
// `per_launch`. The factor launch's invocations each run the factor phase
// and ceil(fused / 64) solves within half of capability::loop_budget().
struct SolvePlan {
  uint64_t fused = 0;
  uint64_t per_launch = 0;
};
SolvePlan plan_solve(size_t d, size_t n_rhs);

// The geometry checks, in order; the first failure decides:
//   d = 0                                  → Refused "cholesky" ("got an empty matrix")
//   d·d overflows or len_a ≠ d·d           → ShapeMismatch "cholesky" (d, d, len_a)
//   d > 64                                 → Refused "cholesky" ("solves at most 64
//                                            unknowns, got d")
//   n_rhs = 0, d·n_rhs overflows, or
//   len_b ≠ d·n_rhs                        → ShapeMismatch "cholesky.b" (d, n_rhs, len_b)
//   has_out and len_out ≠ len_a            → ShapeMismatch "cholesky.out" (d, d, len_out)
//   d·n_rhs ≥ 2³² (the kernel's indices)   → GeometryOverflow "cholesky" (d, n_rhs)
// No side effect.
PrimResult<void> validate_geometry(size_t len_a, size_t len_b, size_t d, size_t n_rhs, bool has_out, size_t len_out);

// X (d × n_rhs, row-major like b) for the symmetric matrix mirrored from the
// lower triangle of A (d × d, row-major; the upper triangle is never read).
//
// `out`: an optional second handle to a d × d matrix. When given, the kernel
// reads the matrix from `out` instead of `a` (a then only serves for its
// length check) and `out` goes back to the pool after the launch; callers
// pass a second handle of a's own buffer so that it is recycled, and must not
// use that buffer afterwards. On a failed geometry check `out` is dropped,
// not pooled. a and b are never modified.
//
// NotPositiveDefinite "cholesky" (pivot, index, threshold) when the diagonal
// remainder of a row j is not greater than its threshold d·eps·max(a[j,j], 0),
// eps the machine epsilon of F (so the test scales with the matrix and with
// each variable): the first such row, its remainder, NaN included (shown as
// "NaN"), and its threshold. The returned X is a new pooled array the caller
// owns.
template <class F>
PrimResult<DeviceArray<F>> cholesky_solve(BufferPool& pool, const DeviceArray<F>& a, const DeviceArray<F>& b,
                                          size_t d, size_t n_rhs, std::optional<DeviceArray<F>> out = std::nullopt);

}  // namespace zorv_prims::cholesky
