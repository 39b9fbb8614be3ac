#include "prims/topk.hpp"

#include <algorithm>
#include <bit>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "kernels/elementwise.hpp"

namespace zorv_prims::topk {

using zorv_core::error::PrimError;
namespace tk = zorv_kernels::topk;

namespace {
constexpr uint64_t kU32Max = 4294967295ull;

// Iterations kept in reserve below the device's budget.
uint64_t usable_budget(uint64_t budget) { return budget > 128 ? budget - 64 : std::max<uint64_t>(budget / 2, 1); }

uint32_t log2_pow2(uint32_t p) { return uint32_t(std::countr_zero(p)); }
}  // namespace

PrimResult<void> validate_geometry(size_t dist_len, size_t rows, size_t cols, size_t k, bool has_out_val,
                                   size_t out_val_len, bool has_out_idx, size_t out_idx_len) {
  uint64_t n = 0;
  bool overflow = __builtin_mul_overflow(uint64_t(rows), uint64_t(cols), &n);
  if (overflow || n != dist_len) return std::unexpected(PrimError::ShapeMismatch("dist", rows, cols, dist_len));
  if (uint64_t(k) - 1 >= uint64_t(cols)) return std::unexpected(PrimError::ShapeMismatch("k", 1, k, cols));
  if (uint64_t(rows) > kU32Max) return std::unexpected(PrimError::ShapeMismatch("rows", rows, 0, kU32Max));
  if (uint64_t(cols) > kU32Max) return std::unexpected(PrimError::ShapeMismatch("cols", cols, 0, kU32Max));
  const uint64_t out_len = uint64_t(rows) * uint64_t(k);  // k <= cols, so no overflow
  if (has_out_val && out_val_len != out_len)
    return std::unexpected(PrimError::ShapeMismatch("out_val", rows, k, out_val_len));
  if (has_out_idx && out_idx_len != out_len)
    return std::unexpected(PrimError::ShapeMismatch("out_idx", rows, k, out_idx_len));
  return {};
}

LaunchDims launch_dims_rows(uint32_t rows) { return {{std::max(rows, 1u), 1, 1}, {1, 1, 1}}; }

LaunchDims launch_dims_rows_parallel(uint32_t rows, size_t cols) {
  size_t m = std::max<size_t>(std::min<size_t>(cols, 256), 1);
  return {{std::max(rows, 1u), 1, 1}, {uint32_t(std::bit_floor(m)), 1, 1}};
}

LaunchDims fold_rows(LaunchDims dims, uint32_t rows) {
  dims.count = launch_dims_1d_folded(rows, 1).count;
  return dims;
}

bool serial_select_forced() { return abflag::is_on(kSwitchSerial); }
bool multipass_select_forced() { return abflag::is_on(kSwitchMultipass); }
bool cpu_serial_select() { return false; }

uint64_t onepass_cost(uint32_t cols, uint32_t k, uint32_t p) {
  // Scan: ceil(cols / p) columns, each inserted with a walk of up to k - 1
  // entries; merge: k steps of log2(p) reduction steps.
  const uint64_t scanned = (uint64_t(cols) + p - 1) / p;
  return scanned * (uint64_t(k) + 1) + uint64_t(k) * (log2_pow2(p) + 1) + 2;
}

std::vector<PassRange> multipass_plan(uint32_t cols, uint32_t k, uint32_t p, uint64_t budget) {
  std::vector<PassRange> plan;
  const uint64_t usable = usable_budget(budget);
  const uint64_t fixed = uint64_t(log2_pow2(p)) + 2;  // the pass loop and the reduction
  const uint64_t per_pass = (uint64_t(cols) + p - 1) / p + fixed;
  if (per_pass <= usable) {
    const uint64_t passes = std::max<uint64_t>(usable / per_pass, 1);
    for (uint64_t b = 0; b < k; b += passes)
      plan.push_back({uint32_t(b), uint32_t(std::min<uint64_t>(k, b + passes)), 0, cols});
    return plan;
  }
  const uint64_t chunk = std::max<uint64_t>(usable > fixed ? (usable - fixed) * p : p, p);
  for (uint32_t t = 0; t < k; ++t)
    for (uint64_t c = 0; c < cols; c += chunk)
      plan.push_back({t, t + 1, uint32_t(c), uint32_t(std::min<uint64_t>(cols, c + chunk))});
  return plan;
}

Kernel choose_kernel(size_t cols, size_t k) {
  if (serial_select_forced() || cpu_serial_select()) return Kernel::Serial;
  if (k > kOnepassMaxK || multipass_select_forced()) return Kernel::Shared;
  const uint32_t p = launch_dims_rows_parallel(1, cols).size.x;
  // A row too long for one invocation's loop budget cannot be held in the
  // private lists; the multi-pass kernel splits it over launches instead.
  if (onepass_cost(uint32_t(cols), uint32_t(k), p) > usable_budget(capability::loop_budget())) return Kernel::Shared;
  return Kernel::Onepass;
}

namespace {

template <class F>
PrimResult<void> run_selection(BufferPool& pool, const DeviceArray<F>& dist, size_t rows, size_t cols, size_t k,
                               bool sqrt, const Binding& vals, const Binding& idx) {
  uint64_t n = uint64_t(rows) * uint64_t(cols);
  if (n > kU32Max) return std::unexpected(PrimError::GeometryOverflow("top_k", rows, cols));
  const uint64_t limit = std::min<uint64_t>(65535u, capability::max_workgroups_per_dim());
  if ((uint64_t(rows) + limit - 1) / limit > limit) return std::unexpected(PrimError::GeometryOverflow("top_k", rows, limit));

  auto& client = pool.client();
  const uint32_t r = uint32_t(rows), c = uint32_t(cols), kk = uint32_t(k);
  const Binding in = dist.bind();
  switch (choose_kernel(cols, k)) {
    case Kernel::Serial: {
      LaunchDims d = fold_rows(launch_dims_rows(r), r);
      for (const PassRange& pr : multipass_plan(c, kk, 1, capability::loop_budget()))
        ZORV_CHECK(tk::select_k::launch<F>(client, d.count, d.size, in, vals, idx, r, c, kk, pr));
      break;
    }
    case Kernel::Shared: {
      LaunchDims d = fold_rows(launch_dims_rows_parallel(r, cols), r);
      for (const PassRange& pr : multipass_plan(c, kk, d.size.x, capability::loop_budget()))
        ZORV_CHECK(tk::select_k_shared::launch<F>(client, d.count, d.size, in, vals, idx, r, c, kk, pr));
      break;
    }
    case Kernel::Onepass: {
      LaunchDims d = fold_rows(launch_dims_rows_parallel(r, cols), r);
      ZORV_CHECK(tk::select_k_onepass::launch<F>(client, d.count, d.size, in, vals, idx, r, c, kk));
      break;
    }
  }
  if (sqrt) {
    ZORV_TRY(LaunchDims m, zorv_kernels::elementwise::map_dims(uint64_t(rows) * k, "top_k"));
    ZORV_CHECK(zorv_kernels::elementwise::sqrt_elem::launch<F>(client, m.count, m.size, vals, vals));
  }
  return {};
}

}  // namespace

template <class F>
PrimResult<std::pair<DeviceArray<F>, DeviceArray<uint32_t>>> top_k(BufferPool& pool, const DeviceArray<F>& dist,
                                                                   size_t rows, size_t cols, size_t k, bool sqrt,
                                                                   std::optional<DeviceArray<F>> out_val,
                                                                   std::optional<DeviceArray<uint32_t>> out_idx) {
  ZORV_CHECK(validate_geometry(dist.len, rows, cols, k, out_val.has_value(), out_val ? out_val->len : 0,
                               out_idx.has_value(), out_idx ? out_idx->len : 0));
  if (uint64_t(rows) * uint64_t(cols) > kU32Max)
    return std::unexpected(PrimError::GeometryOverflow("top_k", rows, cols));
  const size_t n = rows * k;
  DeviceArray<F> vals;
  if (out_val) {
    vals = std::move(*out_val);
  } else {
    ZORV_TRY(vals, DeviceArray<F>::empty(pool, n));
  }
  DeviceArray<uint32_t> idx;
  if (out_idx) {
    idx = std::move(*out_idx);
  } else {
    auto made = DeviceArray<uint32_t>::empty(pool, n);
    if (!made) {
      if (!out_val) vals.release(pool);
      return std::unexpected(made.error());
    }
    idx = std::move(*made);
  }
  auto run = run_selection<F>(pool, dist, rows, cols, k, sqrt, vals.bind(), idx.bind());
  if (!run) {
    // Nothing was queued that reaches these buffers; give back what was taken.
    if (!out_val) vals.release(pool);
    if (!out_idx) idx.release(pool);
    return std::unexpected(run.error());
  }
  return std::pair{std::move(vals), std::move(idx)};
}

template <class F>
PrimResult<void> top_k_into(BufferPool& pool, const DeviceArray<F>& dist, size_t rows, size_t cols, size_t k,
                            bool sqrt, const Binding& out_val, const Binding& out_idx) {
  ZORV_CHECK(validate_geometry(dist.len, rows, cols, k, true, out_val.len, true, out_idx.len));
  return run_selection<F>(pool, dist, rows, cols, k, sqrt, out_val, out_idx);
}

#define ZORV_TOPK_INST(F)                                                                                    \
  template PrimResult<std::pair<DeviceArray<F>, DeviceArray<uint32_t>>> top_k<F>(                            \
      BufferPool&, const DeviceArray<F>&, size_t, size_t, size_t, bool, std::optional<DeviceArray<F>>,       \
      std::optional<DeviceArray<uint32_t>>);                                                                 \
  template PrimResult<void> top_k_into<F>(BufferPool&, const DeviceArray<F>&, size_t, size_t, size_t, bool, \
                                          const Binding&, const Binding&);
ZORV_TOPK_INST(float)
ZORV_TOPK_INST(double)
#undef ZORV_TOPK_INST

}  // namespace zorv_prims::topk
