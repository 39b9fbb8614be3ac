/*
 * Multiplies a by the transpose of b in one kernel launch, after checking operand lengths and
 * 32-bit ranges. The result array comes from the pool before the launch, so each later failure has
 * to release it, while success passes it to the caller.
 */
#include "kernels/naive_bayes.hpp"

#include "backend/prims/launch.hpp"

namespace zorv_kernels::naive_bayes {

using zorv_backend::runtime::elem_of;
using zorv_core::error::PrimError;

namespace {
constexpr uint32_t kWidth = 256;

// Divides instead of multiplying, so the test itself cannot wrap; a == 0 is split off to avoid
// dividing by zero. 65535 x 65537 just fits, 65536 x 65536 does not.
bool fits_u32(size_t a, size_t b) { return a <= UINT32_MAX && b <= UINT32_MAX && (a == 0 || b <= UINT32_MAX / a); }
}  // namespace

template <class F>
PrimResult<DeviceArray<F>> matmul_bt(BufferPool& pool, const DeviceArray<F>& a, size_t m, size_t k,
                                     const DeviceArray<F>& b, size_t n) {
  if ((k != 0 && m > SIZE_MAX / k) || a.len != m * k) return std::unexpected(PrimError::ShapeMismatch("lhs", m, k, a.len));
  if ((k != 0 && n > SIZE_MAX / k) || b.len != n * k) return std::unexpected(PrimError::ShapeMismatch("rhs", n, k, b.len));
  if (!fits_u32(m, k) || !fits_u32(n, k) || !fits_u32(m, n))
    return std::unexpected(PrimError::GeometryOverflow("nb_matmul_bt", m, n));
  ZORV_TRY(auto out, DeviceArray<F>::empty(pool, m * n));
  if (m * n == 0) return out;
  auto d = zorv_backend::prims::launch_dims_1d_folded(uint32_t(m * n), kWidth);
  // Whole workgroups can cover more indices than m * n. Exactly 2^32 invocations pass, as the last
  // index is 2^32 - 1.
  if (uint64_t(d.count.x) * d.count.y * kWidth > (uint64_t(1) << 32)) {
    out.release(pool);
    return std::unexpected(PrimError::GeometryOverflow("nb_matmul_bt", m, n));
  }
  auto r = pool.client().launch(NbMatmulBtInfo, elem_of<F>(), d.count, d.size, {a.bind(), b.bind(), out.bind()},
                                {uint32_t(m), uint32_t(k), uint32_t(n)});
  if (!r) {
    out.release(pool);
    return std::unexpected(r.error());
  }
  return out;
}

template PrimResult<DeviceArray<float>> matmul_bt<float>(BufferPool&, const DeviceArray<float>&, size_t, size_t,
                                                         const DeviceArray<float>&, size_t);
template PrimResult<DeviceArray<double>> matmul_bt<double>(BufferPool&, const DeviceArray<double>&, size_t, size_t,
                                                           const DeviceArray<double>&, size_t);

}  // namespace zorv_kernels::naive_bayes
