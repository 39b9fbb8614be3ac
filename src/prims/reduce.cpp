#include "prims/reduce.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "device/capability.hpp"
#include "device/log.hpp"
#include "device/launch.hpp"
#include "kernels/reduce.hpp"
#include "core/checked.hpp"

namespace zorv_prims::reduce {

using device_array::ScopedArray;
using runtime::Binding;
using runtime::BufferHandle;
using runtime::Client;
using runtime::Dim3;
using zorv_core::error::panic;
using zorv_core::error::PrimError;
namespace kr = zorv_kernels::reduce;

namespace {

constexpr const char* kTarget = "zorv_prims::reduce";

// Kernel-level operations (the RK_OP codes of the reduction kernels).
enum KernelOp : uint32_t { kSum = 0, kSumSq = 1, kMin = 2, kMax = 3 };

uint8_t kind_of_op(uint8_t op) {
  switch (op) {
    case kOpSum:
    case kOpMean: return kKindSum;
    case kOpMin: return kKindMin;
    case kOpMax: return kKindMax;
    case kOpNorm:
    case kOpSumSq: return kKindSumSq;
  }
  panic("reduce: undefined operation code " + std::to_string(op));
}

void check_kind(uint8_t kind) {
  if (kind > kKindSumSq) panic("reduce: undefined kernel kind " + std::to_string(kind));
}

// The kernel of a pass: a sum of squares squares in its first pass only.
KernelOp kernel_op(uint8_t kind, bool first) {
  switch (kind) {
    case kKindSum: return kSum;
    case kKindMin: return kMin;
    case kKindMax: return kMax;
    default: return first ? kSumSq : kSum;
  }
}

uint32_t grid_limit() { return std::min<uint32_t>(65535u, capability::max_workgroups_per_dim()); }

// Workgroup width of a pass over `count` values.
uint32_t pass_width(uint32_t count, bool shared, uint32_t plane_width) {
  uint32_t b = cube_dim_for(count);
  return shared ? b : std::min<uint32_t>(256u, std::max(b, plane_width));
}

// Blocks of a pass over `count` values, folded over two grid dimensions. The
// kernels form positions as block * B + t in 32 bits: the fold's spare
// workgroups must not carry that past 2^32.
PrimResult<LaunchDims> pass_dims(uint32_t count, uint32_t width, const char* prim) {
  LaunchDims d = launch_dims_1d_folded(count, width);
  if (uint64_t(d.count.x) * d.count.y * width > (uint64_t(1) << 32))
    return std::unexpected(PrimError::GeometryOverflow(prim, count, width));
  return d;
}

template <class F>
PrimResult<void> launch_one(Client& c, KernelOp op, bool plane, const LaunchDims& d, Binding in, Binding out) {
  if (!plane) {
    switch (op) {
      case kSum: return kr::reduce_sum_shared::launch<F>(c, d.count, d.size, std::move(in), std::move(out));
      case kSumSq: return kr::reduce_sumsq_shared::launch<F>(c, d.count, d.size, std::move(in), std::move(out));
      case kMin: return kr::reduce_min_shared::launch<F>(c, d.count, d.size, std::move(in), std::move(out));
      case kMax: return kr::reduce_max_shared::launch<F>(c, d.count, d.size, std::move(in), std::move(out));
    }
  } else {
    switch (op) {
      case kSum: return kr::reduce_sum_plane::launch<F>(c, d.count, d.size, std::move(in), std::move(out));
      case kSumSq: return kr::reduce_sumsq_plane::launch<F>(c, d.count, d.size, std::move(in), std::move(out));
      case kMin: return kr::reduce_min_plane::launch<F>(c, d.count, d.size, std::move(in), std::move(out));
      case kMax: return kr::reduce_max_plane::launch<F>(c, d.count, d.size, std::move(in), std::move(out));
    }
  }
  panic("reduce: undefined kernel operation");
}

PrimResult<void> check_shape(const char* prim, size_t rows, size_t cols, size_t len) {
  if (rows == 0 || cols == 0 || !zorv_core::checked::product_is(rows, cols, len))
    return std::unexpected(PrimError::ShapeMismatch(prim, rows, cols, len));
  return {};
}

// Reduces `nseg` runs of `seg_len` values of `a` (value i of run s at
// s * seg_stride + i * elem_stride) by the passes of reduce_segment, all runs
// of a pass in one launch (one per `grid_limit()` runs). Returns the nseg
// results, unprocessed.
template <class F>
PrimResult<DeviceArray<F>> reduce_runs(BufferPool& pool, const DeviceArray<F>& a, uint32_t nseg, uint32_t seg_len,
                                       uint32_t seg_stride, uint32_t elem_stride, uint8_t kind, bool shared,
                                       const char* prim) {
  Client& client = pool.client();
  const uint32_t plane_width = shared ? 1u : cube_dim_for(std::max<uint32_t>(capability::active_plane_width(), 1u));
  const uint32_t limit = grid_limit();
  ZORV_TRY(auto result, ScopedArray<F>::empty(pool, nseg));

  std::optional<ScopedArray<F>> cur;  // the previous pass's partials
  BufferHandle in = a.handle;
  uint64_t in_len = a.len;
  uint32_t in_seg = seg_stride, in_elem = elem_stride, count = seg_len;
  for (bool first = true;; first = false) {
    const uint32_t width = pass_width(count, shared, plane_width);
    const uint32_t blocks = div_ceil(count, width);
    const bool last = blocks == 1;
    std::optional<ScopedArray<F>> part;
    if (!last) {
      ZORV_TRY(auto p, ScopedArray<F>::empty(pool, uint64_t(nseg) * blocks));
      part.emplace(std::move(p));
    }
    const DeviceArray<F>& out = last ? result.get() : part->get();
    const uint32_t out_seg = last ? 1u : blocks;
    // Runs over x, in batches of at most `limit`; blocks of a run over y (and
    // z when folded).
    ZORV_TRY(LaunchDims d, pass_dims(count, width, prim));
    d.count.z = d.count.y;
    d.count.y = d.count.x;
    for (uint32_t s0 = 0; s0 < nseg; s0 += std::min(limit, nseg - s0)) {
      const uint32_t c = std::min(limit, nseg - s0);
      const uint64_t in_off = uint64_t(s0) * in_seg, out_off = uint64_t(s0) * out_seg;
      d.count.x = c;
      ZORV_CHECK(kr::reduce_segments::launch<F>(client, d.count, d.size, Binding{in, in_off, in_len - in_off},
                                                Binding{out.handle, out_off, out.len - out_off},
                                                kernel_op(kind, first), !shared, count, in_seg, in_elem, out_seg));
    }
    if (last) return result.take();
    cur = std::move(part);
    in = cur->get().handle;
    in_len = cur->len();
    in_seg = blocks;
    in_elem = 1;
    count = blocks;
  }
}

enum class Axis { Rows, Columns };

template <class F>
PrimResult<std::optional<DeviceArray<F>>> axis_reduce(BufferPool& pool, const DeviceArray<F>& a, size_t rows,
                                                      size_t cols, uint8_t op, uint8_t use_shared, Axis axis) {
  ZORV_CHECK(check_shape("input", rows, cols, a.len));
  const bool shared = use_shared != 0;
  if (!shared && !capability::plane_supported()) {
    log::warn(kTarget, axis == Axis::Rows ? "reduce row plane-path skipped: adapter lacks subgroup support"
                                          : "reduce column plane-path skipped: adapter lacks subgroup support");
    return std::optional<DeviceArray<F>>();
  }
  const uint8_t kind = kind_of_op(op);
  const char* prim = axis == Axis::Rows ? "row_reduce" : "column_reduce";
  if (uint64_t(a.len) > kMaxRun) return std::unexpected(PrimError::GeometryOverflow(prim, rows, cols));
  const uint32_t r = uint32_t(rows), c = uint32_t(cols);
  const uint32_t seg_len = axis == Axis::Rows ? c : r;
  DeviceArray<F> res;
  if (axis == Axis::Rows) {
    ZORV_TRY(res, reduce_runs(pool, a, r, c, c, 1u, kind, shared, prim));
  } else {
    ZORV_TRY(res, reduce_runs(pool, a, c, r, 1u, c, kind, shared, prim));
  }
  if (op == kOpMean || op == kOpNorm) {
    std::vector<F> host = res.to_host(pool);
    pool.readbacks++;
    for (F& x : host) {
      if (op == kOpMean)
        x = F(double(x) / double(seg_len));
      else
        x = std::sqrt(x);
    }
    pool.client().write(res.handle, 0, std::as_bytes(std::span<const F>(host)));
  }
  return std::optional<DeviceArray<F>>(std::move(res));
}

}  // namespace

uint32_t cube_dim_for(size_t n) {
  const size_t cap = std::min<size_t>(n, 256);
  uint32_t w = 1;
  while (w < cap) w *= 2;
  return w;
}

template <class F>
PrimResult<std::optional<DeviceArray<F>>> row_reduce(BufferPool& pool, const DeviceArray<F>& a, size_t rows,
                                                     size_t cols, uint8_t op, uint8_t use_shared) {
  return axis_reduce(pool, a, rows, cols, op, use_shared, Axis::Rows);
}

template <class F>
PrimResult<std::optional<DeviceArray<F>>> column_reduce(BufferPool& pool, const DeviceArray<F>& a, size_t rows,
                                                        size_t cols, uint8_t op, uint8_t use_shared) {
  return axis_reduce(pool, a, rows, cols, op, use_shared, Axis::Columns);
}

template <class F>
PrimResult<std::optional<DeviceArray<F>>> reduce_segment(BufferPool& pool, DeviceArray<F> segment, size_t len,
                                                         uint8_t kind, uint8_t use_shared) {
  check_kind(kind);
  const bool shared = use_shared != 0;
  if (!shared && !capability::plane_supported()) {
    log::warn(kTarget, "reduce plane-path skipped: adapter lacks subgroup support");
    return std::optional<DeviceArray<F>>();
  }
  if (len == 0 || len > segment.len) return std::unexpected(PrimError::ShapeMismatch("segment", 1, len, segment.len));
  if (uint64_t(len) > kMaxRun) return std::unexpected(PrimError::GeometryOverflow("reduce_segment", len, 1));
  Client& client = pool.client();
  const uint32_t plane_width = shared ? 1u : cube_dim_for(std::max<uint32_t>(capability::active_plane_width(), 1u));

  std::optional<ScopedArray<F>> cur;  // the previous pass's partials
  Binding in = segment.bind(0, len);
  uint32_t count = uint32_t(len);
  for (bool first = true;; first = false) {
    const uint32_t width = pass_width(count, shared, plane_width);
    const uint32_t blocks = div_ceil(count, width);
    ZORV_TRY(auto out, ScopedArray<F>::empty(pool, blocks));
    ZORV_TRY(LaunchDims d, pass_dims(count, width, "reduce_segment"));
    ZORV_CHECK(launch_one<F>(client, kernel_op(kind, first), !shared, d, std::move(in), out.bind()));
    if (blocks == 1) return std::optional<DeviceArray<F>>(out.take());
    cur = std::move(out);
    in = cur->bind();
    count = blocks;
  }
}

template <class F>
uint32_t argmax_merge(std::span<const F> out_val, std::span<const uint32_t> out_idx, uint32_t block) {
  const size_t n = std::min(out_val.size(), out_idx.size());
  if (n == 0) return 0;
  double best = double(out_val[0]);
  uint64_t best_pos = out_idx[0];
  for (size_t g = 1; g < n; ++g) {
    const double v = double(out_val[g]);
    const uint64_t pos = uint64_t(g) * block + out_idx[g];
    const bool vn = std::isnan(v), bn = std::isnan(best);
    const bool take = (vn || bn) ? (vn && (!bn || pos < best_pos)) : (v > best || (v == best && pos < best_pos));
    if (take) {
      best = v;
      best_pos = pos;
    }
  }
  return uint32_t(best_pos);
}

template <class F>
PrimResult<uint32_t> argmax(BufferPool& pool, const DeviceArray<F>& input, size_t len) {
  if (len == 0 || len > input.len) return std::unexpected(PrimError::ShapeMismatch("input", 1, len, input.len));
  if (uint64_t(len) > kMaxRun) return std::unexpected(PrimError::GeometryOverflow("argmax", len, 1));
  const uint32_t width = cube_dim_for(len);
  const uint32_t blocks = div_ceil(uint32_t(len), width);
  ZORV_TRY(auto vals, ScopedArray<F>::empty(pool, blocks));
  ZORV_TRY(auto idx, ScopedArray<uint32_t>::empty(pool, blocks));
  ZORV_TRY(LaunchDims d, pass_dims(uint32_t(len), width, "argmax"));
  ZORV_CHECK(kr::argmax_shared::launch<F>(pool.client(), d.count, d.size, input.bind(0, len), vals.bind(), idx.bind()));
  const std::vector<F> hv = vals.to_host();
  const std::vector<uint32_t> hi = idx.to_host();
  pool.readbacks += 2;
  return argmax_merge<F>(hv, hi, width);
}

#define ZORV_REDUCE_INSTANTIATE(F)                                                                                  \
  template PrimResult<std::optional<DeviceArray<F>>> row_reduce<F>(BufferPool&, const DeviceArray<F>&, size_t,    \
                                                                   size_t, uint8_t, uint8_t);                     \
  template PrimResult<std::optional<DeviceArray<F>>> column_reduce<F>(BufferPool&, const DeviceArray<F>&, size_t, \
                                                                      size_t, uint8_t, uint8_t);                  \
  template PrimResult<std::optional<DeviceArray<F>>> reduce_segment<F>(BufferPool&, DeviceArray<F>, size_t,       \
                                                                       uint8_t, uint8_t);                         \
  template PrimResult<uint32_t> argmax<F>(BufferPool&, const DeviceArray<F>&, size_t);                            \
  template uint32_t argmax_merge<F>(std::span<const F>, std::span<const uint32_t>, uint32_t);
ZORV_REDUCE_INSTANTIATE(float)
ZORV_REDUCE_INSTANTIATE(double)
#undef ZORV_REDUCE_INSTANTIATE

}  // namespace zorv_prims::reduce
