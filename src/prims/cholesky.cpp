#include "prims/cholesky.hpp"

#include "core/format.hpp"

#include <algorithm>
#include <cmath>

#include "device/capability.hpp"
#include "device/launch_blocks.hpp"
#include "kernels/cholesky.hpp"

namespace zorv_prims::cholesky {

using device_array::ScopedArray;

namespace {
// Failing row index from the status record: truncated toward zero, negative
// values and NaN give 0, values past the u64 range saturate.
uint64_t saturating_index(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return uint64_t(v);
}
}  // namespace

SolvePlan plan_solve(size_t d, size_t n_rhs) {
  using zorv_kernels::cholesky::factor_loop_cost;
  using zorv_kernels::cholesky::solve_loop_cost;
  // Half the device's loop budget, so that the cost bounds need not be exact.
  const uint64_t usable = capability::loop_budget() / 2;
  const uint64_t factor = factor_loop_cost(d), per_rhs = solve_loop_cost(d);
  const uint64_t per_invocation = usable > factor ? (usable - factor) / per_rhs : 0;
  SolvePlan p;
  p.fused = std::min<uint64_t>(n_rhs, per_invocation * kWorkgroup);
  // One right-hand side per invocation of the follow-up launches, as many as
  // a folded grid holds (and a whole number of workgroups below 2³¹).
  const uint64_t limit = std::min<uint64_t>(65535, capability::max_workgroups_per_dim());
  p.per_launch = std::min<uint64_t>(limit * limit, (uint64_t(1) << 31) / kWorkgroup) * kWorkgroup;
  return p;
}

PrimResult<void> validate_geometry(size_t len_a, size_t len_b, size_t d, size_t n_rhs, bool has_out, size_t len_out) {
  if (d == 0) return std::unexpected(PrimError::Refused("cholesky", "got an empty matrix"));
  uint64_t dd = 0, dr = 0;
  if (__builtin_mul_overflow(uint64_t(d), uint64_t(d), &dd) || dd != len_a)
    return std::unexpected(PrimError::ShapeMismatch("cholesky", d, d, len_a));
  if (d > 64)
    return std::unexpected(PrimError::Refused("cholesky", "solves at most 64 unknowns, got " + zorv_core::format::count(d)));
  if (n_rhs == 0 || __builtin_mul_overflow(uint64_t(d), uint64_t(n_rhs), &dr) || dr != len_b)
    return std::unexpected(PrimError::ShapeMismatch("cholesky.b", d, n_rhs, len_b));
  if (has_out && len_out != len_a) return std::unexpected(PrimError::ShapeMismatch("cholesky.out", d, d, len_out));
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
  ZORV_TRY(auto info, ScopedArray<F>::empty(pool, kStatusElems));
  // The factor lives in shared memory where the device has room for its
  // 64 × 64 array; elsewhere the kernels keep it in the factor buffer.
  const bool shared = zorv_kernels::cholesky::kSharedElems * sizeof(F) <= capability::active_max_shared_memory();
  const SolvePlan plan = plan_solve(d, n_rhs);
  ZORV_CHECK(zorv_kernels::cholesky::cholesky_solve::launch<F>(
      pool.client(), {1, 1, 1}, {kWorkgroup, 1, 1}, src.bind(), b.bind(), x.bind(), l.bind(), info.bind(),
      uint32_t(d), uint32_t(n_rhs), uint32_t(plan.fused), shared));
  // The remaining right-hand sides from the factor in l, in launch blocks of
  // at most plan.per_launch (a right-hand side's work its solve's loop
  // iterations); they do nothing when the factor failed.
  ZORV_CHECK(for_blocks(pool.client(),
                        {.kernel = zorv_kernels::cholesky::CholeskySolveRhsInfo, .elem = runtime::elem_of<F>(),
                         .items = n_rhs - plan.fused,
                         .work = per_item(double(zorv_kernels::cholesky::solve_loop_cost(d))),
                         .max_block = plan.per_launch},
                        [&](const Block& blk) {
                          const LaunchDims g = launch_dims_1d_folded(uint32_t(blk.count), kWorkgroup);
                          return zorv_kernels::cholesky::cholesky_solve_rhs::launch<F>(
                              pool.client(), g.count, g.size, b.bind(), x.bind(), l.bind(), info.bind(), uint32_t(d),
                              uint32_t(n_rhs), uint32_t(plan.fused + blk.first), uint32_t(blk.count), shared);
                        }));
  if (out) out->release(pool);
  ZORV_TRY(const auto status, info.read("cholesky"));
  info.take().release(pool);
  if (status[0] < F(0)) {
    x.take().release(pool);
    l.take().release(pool);
    return std::unexpected(PrimError::NotPositiveDefinite("cholesky", double(status[2]),
                                                          saturating_index(double(status[1])), double(status[3])));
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

}  // namespace zorv_prims::cholesky
