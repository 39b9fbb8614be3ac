// Thin singular value decomposition A = U·diag(S)·Vt of a small device matrix
// (min(m, n) ≤ 64, max(m, n) ≤ 256): the one-sided Jacobi kernel
// jacobi_svd_sweep on the tall form of A (every sweep on the device, queued as
// one launch or a short chain of launches, one status read-back), then A·V by
// a matrix product and its column norms by a column reduction; U, the ordering
// and, for a wide A, the transposes are built on the host. V is kept in
// workgroup shared memory where the device has room for its 64 × 64 tile
// (f32 on this device), else in device memory.
#pragma once
#include "prims/prim.hpp"
#include <cstddef>
#include <cstdint>

#include "device/device_array.hpp"
#include "device/pool.hpp"

namespace zorv_prims::svd {

using device_array::DeviceArray;
using pool::BufferPool;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;

inline constexpr size_t kMaxSmallDim = 64;
inline constexpr size_t kMaxLargeDim = 256;
// Singular values at most max(m, n)·eps·σ_max (eps of F, σ_max the largest
// singular value), and NaN ones, count as zero: their left vector (tall A) or
// right vector (wide A) is all zeros. The bound scales with the matrix.
template <class F>
double zero_singular_bound(size_t m, size_t n, double sigma_max);

// The three factors, new pooled arrays owned by the caller; k = min(m, n):
// u m × k (column j the left singular vector of s[j]), s k values largest
// first (equal values keep their column order), vt k × n (row j the right
// singular vector of s[j]); all row-major.
template <class F>
struct SvdFactors {
  DeviceArray<F> u, s, vt;
};

// ShapeMismatch "a" (m, n, len) when m·n overflows or differs from len, m or
// n is 0, max(m, n) > 256 or min(m, n) > 64.
PrimResult<void> validate_geometry(size_t len, size_t m, size_t n);

// The SVD of the m × n row-major matrix `a` (never modified), with at most
// `max_sweeps` Jacobi sweeps. The tests are relative: with eps of F and its
// smallest normal value tiny, a pair of columns is rotated when
// |γ| > max(eps·√(α·β), tiny) (α, β their squared norms, γ their inner
// product), and the sweeps converge after the first sweep that rotates no
// pair, so columns of small norm end as orthogonal as large ones. A matrix
// and any scaled copy rotate alike; one whose Frobenius norm ‖A‖ (read back
// once) would take the inner products out of F's range is swept from an
// exactly scaled (power of two) copy.
// NoConvergence "svd" (sweeps, off-diagonal norm) when the sweeps ran out with
// pairs still unsettled and the off-diagonal Gram norm of the rotated columns
// above 8·eps·‖A‖²·√max(k(k−1)/2, 1) (at most that bound, the result is
// accepted), when A holds a NaN or an infinity (norm NaN), and, with no sweep
// run, when max_sweeps = 0. Failures of the product or the reduction pass
// unchanged.
template <class F>
PrimResult<SvdFactors<F>> svd_with_max_sweeps(BufferPool& pool, const DeviceArray<F>& a, size_t m, size_t n,
                                              uint32_t max_sweeps);

}  // namespace zorv_prims::svd
