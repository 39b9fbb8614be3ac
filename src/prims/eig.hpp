// Symmetric eigen-decomposition of one matrix of order n ≤ 64 on the device:
// one launch of the one-workgroup Jacobi kernel runs every sweep, the host
// reads a two-value status, judges convergence and orders the eigenpairs.
#pragma once
#include "prims/prim.hpp"
#include <cstddef>
#include <cstdint>
#include <optional>

#include "device/device_array.hpp"
#include "device/pool.hpp"

namespace zorv_prims::eig {

using device_array::DeviceArray;
using pool::BufferPool;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;

// Largest order and sweep limit.
inline constexpr size_t kMaxOrder = 64;
inline constexpr uint32_t kMaxSweeps = 30;

// Per-thread override (never the environment) that lowers the sweep limit,
// for tests of the no-convergence path.
inline constexpr const char* kOverrideMaxSweeps = "ZORV_EIG_MAX_SWEEPS";

template <class F>
struct EigResult {
  DeviceArray<F> values;   // n eigenvalues, largest first (stable order for ties)
  DeviceArray<F> vectors;  // n × n row-major; row k is the unit eigenvector of values[k]
};

// The rotation thresholds derived from the Frobenius norm of the input, in
// double precision: skip = eps·norm, conv = max(8·eps·norm·√max(n(n−1)/2, 1), skip),
// eps the machine epsilon of F, a NaN operand of the maximum ignored. Both
// are relative, so a matrix and any scaled copy rotate alike (the zero
// matrix gets 0 and 0: nothing rotates, and off = 0 converges).
struct Thresholds {
  double skip;
  double conv;
};
template <class F>
Thresholds thresholds(double norm, size_t n);

// Eigenpairs of the symmetric n × n row-major matrix `a` (symmetry is the
// caller's promise; only the loaded matrix is rotated, nothing is tested).
// A matrix whose norm lies near the ends of F's range (outside
// [2^-(e/4), 2^(e/4)], e = F's max_exponent) is decomposed from a copy scaled
// by a power of two and its eigenvalues scaled back, exactly.
//
// `out`: an optional second handle to an n² matrix. When given, the kernel
// reads the matrix from `out` (the norm still comes from `a`; a scaled copy
// takes its place where one is made) and `out` goes
// back to the pool right after the launch; callers pass a second handle of
// a's own buffer and must not use that buffer afterwards. On a failed
// geometry check `out` is dropped, not pooled. `a` is never modified.
//
// Errors, in this order (the geometry ones before any device work):
//   n = 0                                → Refused "eig" ("got an empty matrix")
//   n·n overflows or len(a) ≠ n²         → ShapeMismatch "eig" (n, n, len(a))
//   n > 64                               → Refused "eig" ("decomposes at most 64
//                                          rows, got n")
//   out given and len(out) ≠ len(a)      → ShapeMismatch "eig.out" (n, n, len(out))
//   a non-finite entry (NaN or ±inf)     → NonFinite "eig"; nothing is launched
//   the sweep limit reached without the off-diagonal norm falling to the
//   convergence threshold (an overflowed, non-finite norm included)
//                                        → NoConvergence "eig" (limit, the
//                                          off-diagonal norm, scaled back)
// The returned arrays are new pooled arrays the caller owns.
template <class F>
PrimResult<EigResult<F>> eig(BufferPool& pool, const DeviceArray<F>& a, size_t n,
                             std::optional<DeviceArray<F>> out = std::nullopt);

}  // namespace zorv_prims::eig
