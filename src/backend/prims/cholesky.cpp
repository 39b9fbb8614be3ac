/*
 * Solves a linear system with a small square matrix by Cholesky factorisation in one kernel
 * launch. The geometry is checked first, then the solution, factor and status buffers are taken
 * from the pool, and the status record read back after the launch decides between returning the
 * solution and reporting the row that failed. When out is given, the kernel reads the matrix from
 * it instead of from a, and its buffer goes back to the pool.
 */
#include "backend/prims/cholesky.hpp"

#include <cmath>

#include "backend/capability.hpp"
#include "kernels/cholesky.hpp"

namespace zorv_backend::prims::cholesky {

using device_array::ScopedArray;

namespace {
// Failing row index from the status record: truncated toward zero, negative
// values and NaN give 0, values past the u64 range saturate.
uint64_t saturating_index(double v) {
  // Written as a negated comparison so that NaN, which fails every comparison, also gives 0.
  if (!(v > 0)) return 0;
  // The literal is 2^64. UINT64_MAX has no exact double, and converting a value this large to
  // uint64_t would be undefined, so the cast below sees only smaller ones; 2.9 becomes 2.
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return uint64_t(v);
}
}  // namespace

PrimResult<void> validate_geometry(size_t len_a, size_t len_b, size_t d, size_t n_rhs, bool has_out, size_t len_out) {
  // Must stay first, because later error reports divide by d.
  if (d == 0) return std::unexpected(PrimError::NotSquare("cholesky", 0, 0));
  uint64_t dd = 0, dr = 0;
  if (__builtin_mul_overflow(uint64_t(d), uint64_t(d), &dd) || dd != len_a)
    return std::unexpected(PrimError::NotSquare("cholesky", d, len_a / d));
  if (d > 64) return std::unexpected(PrimError::NotSquare("cholesky", d, d));
  // For d = 3 and n_rhs = 2, b must hold exactly 6 values.
  if (n_rhs == 0 || __builtin_mul_overflow(uint64_t(d), uint64_t(n_rhs), &dr) || dr != len_b)
    return std::unexpected(PrimError::ShapeMismatch("cholesky.b", d, n_rhs, len_b));
  if (has_out && len_out != len_a) return std::unexpected(PrimError::NotSquare("cholesky.out", d, len_out / d));
  // As d is at least 1, n_rhs is no larger than dr, so this bound also makes the uint32_t casts at
  // the launch lossless.
  if (dr > UINT32_MAX) return std::unexpected(PrimError::GeometryOverflow("cholesky", d, n_rhs));
  return {};
}

template <class F>
PrimResult<DeviceArray<F>> cholesky_solve(BufferPool& pool, const DeviceArray<F>& a, const DeviceArray<F>& b,
                                          size_t d, size_t n_rhs, std::optional<DeviceArray<F>> out) {
  ZORV_CHECK(validate_geometry(a.len, b.len, d, n_rhs, out.has_value(), out ? out->len : 0));
  const DeviceArray<F>& src = out ? *out : a;
  ZORV_TRY(auto x, ScopedArray<F>::empty(pool, d * n_rhs));
  ZORV_TRY(auto l, ScopedArray<F>::empty(pool, d * d));
  ZORV_TRY(auto info, ScopedArray<F>::empty(pool, 3));
  // The factor lives in shared memory where the device has room for its
  // 64 × 64 array; elsewhere the kernel keeps it in the factor buffer.
  const bool shared = zorv_kernels::cholesky::kSharedElems * sizeof(F) <= capability::active_max_shared_memory();
  ZORV_CHECK(zorv_kernels::cholesky::cholesky_solve::launch<F>(pool.client(), {1, 1, 1}, {uint32_t(d), 1, 1},
                                                               src.bind(), b.bind(), x.bind(), l.bind(),
                                                               info.bind(), uint32_t(d), uint32_t(n_rhs), shared));
  // src may refer to this buffer, so it is released only after the launch has bound it.
  if (out) out->release(pool);
  const auto status = info.to_host();
  info.take().release(pool);
  // A negative first entry marks failure; the second then carries the row index and the third the
  // value reported with it.
  if (status[0] < F(0)) {
    x.take().release(pool);
    l.take().release(pool);
    return std::unexpected(
        PrimError::NotPositiveDefinite("cholesky", double(status[2]), saturating_index(double(status[1]))));
  }
  l.take().release(pool);
  return x.take();
}

template PrimResult<DeviceArray<float>> cholesky_solve<float>(BufferPool&, const DeviceArray<float>&,
                                                              const DeviceArray<float>&, size_t, size_t,
                                                              std::optional<DeviceArray<float>>);
template PrimResult<DeviceArray<double>> cholesky_solve<double>(BufferPool&, const DeviceArray<double>&,
                                                                const DeviceArray<double>&, size_t, size_t,
                                                                std::optional<DeviceArray<double>>);

}  // namespace zorv_backend::prims::cholesky
