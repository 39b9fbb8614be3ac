#include "prims/linear_predict.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "kernels/linear_predict.hpp"

namespace zorv_prims::linear_predict {

using device_array::ScopedArray;
using zorv_core::error::panic;

namespace {

constexpr size_t kValuesPerWorker = 262144;
constexpr uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

bool force_gather() {
  static std::once_flag once;
  static bool value = false;
  std::call_once(once, [] { value = abflag::var("ZORV_LR_PREDICT_GATHER").has_value(); });
  return value;
}

// Branch-free: the exponent field of every value is tested and the outcomes
// ANDed, so the time does not depend on where a non-finite value sits.
template <class F>
bool chunk_finite(const F* p, size_t n) {
  bool ok = true;
  if constexpr (sizeof(F) == 8) {
    for (size_t i = 0; i < n; ++i) {
      uint64_t b;
      std::memcpy(&b, p + i, 8);
      ok &= (b & 0x7FFFFFFFFFFFFFFFull) < 0x7FF0000000000000ull;
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      uint32_t b;
      std::memcpy(&b, p + i, 4);
      ok &= (b & 0x7FFFFFFFu) < 0x7F800000u;
    }
  }
  return ok;
}

template <class F>
std::optional<PrimError> validate_x(size_t x_len, const DeviceArray<F>& coef, size_t n, size_t d) {
  uint64_t nd = 0;
  if (n == 0 || d == 0 || __builtin_mul_overflow(uint64_t(n), uint64_t(d), &nd) || nd != x_len)
    return PrimError::ShapeMismatch("x", n, d, x_len);
  if (coef.len != d) return PrimError::DimensionMismatch("n_features", coef.len, d);
  return std::nullopt;
}

template <class F>
std::optional<PrimError> validate(size_t x_len, const DeviceArray<F>& coef, const DeviceArray<F>& bias, size_t n,
                                  size_t d) {
  if (auto e = validate_x(x_len, coef, n, d)) return e;
  if (bias.len == 0) return PrimError::Refused("linear_predict", "needs one bias value, got none");
  return std::nullopt;
}

}  // namespace

bool use_shared_predict(size_t d, size_t element_bytes) {
  const bool gather = force_gather();
  if (d < 24 || d > 64) return false;
  if (gather) return false;
  return element_bytes * zorv_kernels::linear_predict::kSharedElems <= capability::active_max_shared_memory();
}

size_t host_units(size_t len) {
  if (len < kValuesPerWorker) return 1;
  return std::min<size_t>(len / kValuesPerWorker, std::max<size_t>(1, capability::cpu_launch_units()));
}

LaunchDims launch_cubes_block(uint32_t nblocks) {
  const uint64_t limit = std::min<uint64_t>(65535, capability::max_workgroups_per_dim());
  const uint64_t t = std::max<uint32_t>(nblocks, 1);
  const uint64_t y = ceil_div(t, limit);
  const uint64_t x = ceil_div(t, y);
  return {{uint32_t(x), uint32_t(y), 1}, {64, 1, 1}};
}

uint32_t feature_chunk() { return std::max<uint32_t>(1, capability::loop_budget() / 2); }

ScanPlan scan_plan(size_t len) {
  ScanPlan p;
  p.workers = host_units(len);
  p.chunk = p.workers > 1 ? size_t(ceil_div(len, p.workers)) : len;
  return p;
}

template <class F>
bool all_finite_parallel(std::span<const F> x) {
  const ScanPlan plan = scan_plan(x.size());
  if (plan.workers <= 1) return x.empty() || chunk_finite(x.data(), x.size());
  const size_t chunks = size_t(ceil_div(x.size(), plan.chunk));
  std::vector<std::thread> threads;
  std::vector<char> result(chunks, 0), failed(chunks, 0);
  threads.reserve(chunks);
  bool start_failed = false;
  for (size_t c = 0; c < chunks; ++c) {
    const size_t begin = c * plan.chunk, len = std::min(plan.chunk, x.size() - begin);
    try {
      threads.emplace_back([&, c, begin, len] {
        try {
          result[c] = chunk_finite(x.data() + begin, len);
        } catch (...) {
          failed[c] = 1;
        }
      });
    } catch (...) {
      start_failed = true;
      break;
    }
  }
  // Join in chunk order; after the first false the remaining results are not
  // looked at, but every worker is still waited for.
  bool answer = true, stopped = false, panicked = false, late_panic = false;
  for (size_t c = 0; c < threads.size(); ++c) {
    threads[c].join();
    if (stopped) {
      late_panic |= failed[c] != 0;
      continue;
    }
    if (failed[c]) {
      panicked = true;
      stopped = true;
      continue;
    }
    if (!result[c]) {
      answer = false;
      stopped = true;
    }
  }
  if (panicked || start_failed || late_panic) panic("linear predict finiteness worker panicked");
  return answer;
}

template <class F>
PrimResult<DeviceArray<F>> linear_predict(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& coef,
                                          const DeviceArray<F>& bias, size_t n, size_t d) {
  if (auto e = validate(x.len, coef, bias, n, d)) return std::unexpected(*e);
  // The kernels index in 32 bits: n·d must fit (it does whenever x fits in
  // one device binding).
  if (uint64_t(n) * d > UINT32_MAX) return std::unexpected(PrimError::GeometryOverflow("linear_predict", n, d));
  ZORV_TRY(auto out, ScopedArray<F>::empty(pool, n));
  if (use_shared_predict(d, sizeof(F))) {
    const uint64_t nblocks = ceil_div(n, 64);
    const LaunchDims g = launch_cubes_block(uint32_t(nblocks));
    ZORV_CHECK(zorv_kernels::linear_predict::linear_predict_bias_shared::launch<F>(
        pool.client(), g.count, g.size, x.bind(), coef.bind(), bias.bind(), out.bind(), uint32_t(n), uint32_t(d),
        uint32_t(nblocks)));
  } else {
    // Consecutive feature ranges of at most feature_chunk() terms, one
    // accumulating launch each (a single launch below the loop budget).
    const LaunchDims g = launch_dims_1d_folded(uint32_t(n), capability::gather_launch_width());
    const uint64_t chunk = feature_chunk();
    for (uint64_t j0 = 0; j0 < d; j0 += chunk) {
      const uint64_t j1 = std::min<uint64_t>(d, j0 + chunk);
      ZORV_CHECK(zorv_kernels::linear_predict::linear_predict_bias::launch<F>(
          pool.client(), g.count, g.size, x.bind(), coef.bind(), bias.bind(), out.bind(), uint32_t(n), uint32_t(d),
          uint32_t(j0), uint32_t(j1)));
    }
  }
  return out.take();
}

ResidualBlocks residual_blocks(uint64_t n, uint64_t d) {
  const uint64_t h = capability::loop_budget() / 2;
  const uint64_t c = ceil_div(d, 64);
  const uint64_t p = d + 65 * c + 1;
  const uint64_t fit = h > c ? (h - c) / p : 0;
  const uint64_t q = std::max<uint64_t>(ceil_div(n, 64 * std::max<uint64_t>(h, 1)), std::min<uint64_t>(4, fit));
  if (q == 0 || q * p + c > h) return {};
  const uint64_t rows = 64 * q;
  return {rows, ceil_div(n, rows)};
}

template <class F>
PrimResult<DeviceArray<F>> residual_xtr(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& coef,
                                        const DeviceArray<F>& y, size_t n, size_t d) {
  if (auto e = validate_x(x.len, coef, n, d)) return std::unexpected(*e);
  if (y.len != n) return std::unexpected(PrimError::ShapeMismatch("y", n, 1, y.len));
  if (uint64_t(n) * d > UINT32_MAX) return std::unexpected(PrimError::GeometryOverflow("residual_xtr", n, d));
  const ResidualBlocks b = residual_blocks(n, d);
  if (b.nblocks == 0)
    return std::unexpected(PrimError::Refused("residual_xtr", "cannot fit a run of 64 rows in the loop budget"));
  if (b.nblocks * d > UINT32_MAX) return std::unexpected(PrimError::GeometryOverflow("residual_xtr", b.nblocks, d));
  ZORV_TRY(auto partial, ScopedArray<F>::empty(pool, b.nblocks * d));
  ZORV_TRY(auto out, ScopedArray<F>::empty(pool, d));
  const LaunchDims g = launch_cubes_block(uint32_t(b.nblocks));
  ZORV_CHECK(zorv_kernels::linear_predict::linear_residual_xtr::launch<F>(
      pool.client(), g.count, g.size, x.bind(), coef.bind(), y.bind(), partial.bind(), uint32_t(n), uint32_t(d),
      uint32_t(b.nblocks), uint32_t(b.rows_per_block)));
  const LaunchDims r = launch_dims_1d_folded(uint32_t(d), 64);
  ZORV_CHECK(zorv_kernels::linear_predict::linear_xtr_reduce::launch<F>(pool.client(), r.count, r.size,
                                                                        partial.bind(), out.bind(), uint32_t(d),
                                                                        uint32_t(b.nblocks)));
  return out.take();
}

template <class F>
PrimResult<std::pair<std::vector<F>, bool>> linear_predict_from_host(BufferPool& pool, std::span<const F> x,
                                                                     const DeviceArray<F>& coef,
                                                                     const DeviceArray<F>& bias, size_t n, size_t d) {
  if (!all_finite_parallel(x)) {
    if (auto e = validate(x.size(), coef, bias, n, d)) return std::unexpected(*e);
    return std::pair{std::vector<F>{}, false};
  }
  // The upload goes into a pooled buffer and back to the pool afterwards, on
  // failure too, so repeated predictions do not grow the pool.
  ZORV_TRY(auto dx, ScopedArray<F>::from_host(pool, x));
  ZORV_TRY(auto out, linear_predict(pool, dx.get(), coef, bias, n, d));
  pool.readbacks += 1;
  auto host = out.to_host(pool);
  dx.take().release(pool);
  out.release(pool);
  return std::pair{std::move(host), true};
}

template bool all_finite_parallel<float>(std::span<const float>);
template bool all_finite_parallel<double>(std::span<const double>);
template PrimResult<DeviceArray<float>> linear_predict<float>(BufferPool&, const DeviceArray<float>&,
                                                              const DeviceArray<float>&, const DeviceArray<float>&,
                                                              size_t, size_t);
template PrimResult<DeviceArray<double>> linear_predict<double>(BufferPool&, const DeviceArray<double>&,
                                                                const DeviceArray<double>&,
                                                                const DeviceArray<double>&, size_t, size_t);
template PrimResult<DeviceArray<float>> residual_xtr<float>(BufferPool&, const DeviceArray<float>&,
                                                            const DeviceArray<float>&, const DeviceArray<float>&,
                                                            size_t, size_t);
template PrimResult<DeviceArray<double>> residual_xtr<double>(BufferPool&, const DeviceArray<double>&,
                                                              const DeviceArray<double>&, const DeviceArray<double>&,
                                                              size_t, size_t);
template PrimResult<std::pair<std::vector<float>, bool>> linear_predict_from_host<float>(BufferPool&,
                                                                                         std::span<const float>,
                                                                                         const DeviceArray<float>&,
                                                                                         const DeviceArray<float>&,
                                                                                         size_t, size_t);
template PrimResult<std::pair<std::vector<double>, bool>> linear_predict_from_host<double>(
    BufferPool&, std::span<const double>, const DeviceArray<double>&, const DeviceArray<double>&, size_t, size_t);

}  // namespace zorv_prims::linear_predict
