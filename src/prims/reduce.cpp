#include "prims/reduce.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/log.hpp"
#include "device/launch_blocks.hpp"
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

// The kernel record of launch_one's kernel.
const runtime::KernelDef& kernel_def(KernelOp op, bool plane) {
  switch (op) {
    case kSum: return plane ? kr::ReduceSumPlaneInfo : kr::ReduceSumSharedInfo;
    case kSumSq: return plane ? kr::ReduceSumsqPlaneInfo : kr::ReduceSumsqSharedInfo;
    case kMin: return plane ? kr::ReduceMinPlaneInfo : kr::ReduceMinSharedInfo;
    case kMax: return plane ? kr::ReduceMaxPlaneInfo : kr::ReduceMaxSharedInfo;
  }
  panic("reduce: undefined kernel operation");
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
  if (shared && use_block_kernels())
    return reduce_runs_by_blocks(pool, a, RunLayout{nseg, seg_len, seg_stride, elem_stride}, kind, BlockRule{}, prim);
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
    // Runs over x, in launch blocks of at most `limit` runs; blocks of a run
    // over y (and z when folded).
    ZORV_TRY(LaunchDims d, pass_dims(count, width, prim));
    d.count.z = d.count.y;
    d.count.y = d.count.x;
    ZORV_CHECK(for_blocks(client,
                          {.kernel = kr::ReduceSegmentsInfo, .elem = runtime::elem_of<F>(), .items = nseg,
                           .work = per_item(double(count)), .max_block = limit},
                          [&](const Block& b) {
                            const uint64_t in_off = b.first * in_seg, out_off = b.first * out_seg;
                            Dim3 grid = d.count;
                            grid.x = uint32_t(b.count);
                            return kr::reduce_segments::launch<F>(
                                client, grid, d.size, Binding{in, in_off, in_len - in_off},
                                Binding{out.handle, out_off, out.len - out_off}, kernel_op(kind, first), !shared,
                                count, in_seg, in_elem, out_seg);
                          }));
    if (last) return result.take();
    cur = std::move(part);
    in = cur->get().handle;
    in_len = cur->len();
    in_seg = blocks;
    in_elem = 1;
    count = blocks;
  }
}

// ---- one invocation per block (CPU devices) -----------------------------------

constexpr const char* kKernelSwitch = "ZORV_REDUCE_KERNEL";
// Invocations per workgroup of reduce_blocks.
constexpr uint32_t kBlocksGroup = 64;
// Leaves per loop iteration of reduce_blocks: wide elements, or single values.
constexpr uint32_t kWideLeaves = 16;
constexpr uint32_t kScalarLeaves = 16;

uint32_t round_up(uint32_t n, uint32_t m) { return div_ceil(n, m) * m; }

// Values one wide load of reduce_blocks carries (dvec4 elements), or 1 where
// the device has no 64-bit floats.
template <class F>
uint32_t wide_width() {
  if (!capability::feature_enabled(capability::kKindF64)) return 1;
  return sizeof(F) == 4 ? 8u : 4u;
}

}  // namespace

bool use_block_kernels() {
  if (auto v = abflag::var(kKernelSwitch)) {
    if (*v == "blocks") return true;
    if (*v == "tree") return false;
  }
  return runtime::active_client().props().kind == runtime::DeviceKind::Cpu;
}

namespace {

// The runs as one pass reads them: `count` values a run, value i of run s
// at s * in_seg + i * in_elem of an input of in_len values.
struct PassInput {
  uint32_t in_seg, in_elem, count;
  uint64_t in_len;
};

// One pass of reduce_blocks: its kernel options and scalars, its blocks a
// run, whether it is the last (one block a run, into the result), and the
// values of each of its partials buffers otherwise.
struct BlockPass {
  kr::reduce_blocks::Options opt;
  kr::reduce_blocks::Params p;
  uint32_t nblk;
  bool last;
  uint64_t part_size = 0;
};

// The pass over `in` of nseg runs; `pair`: the first pass of paired sums.
BlockPass plan_block_pass(uint8_t kind, const BlockRule& rule, uint32_t nseg, const PassInput& in, bool first,
                          bool pair, uint32_t wmax) {
  const uint32_t in_seg = in.in_seg, in_elem = in.in_elem, count = in.count;
  const uint32_t block = rule.block ? rule.block : cube_dim_for(count);
  const uint32_t nblk = div_ceil(count, block);
  const bool last = nblk == 1;
  kr::reduce_blocks::Options opt;
  opt.op = pair ? 4u : uint32_t(kernel_op(kind, first));
  opt.across = in_elem != 1;
  kr::reduce_blocks::Params p{
      .nseg = nseg, .seg_len = count, .nblk = nblk, .block = block, .in_seg = in_seg, .in_elem = in_elem};
  // Wide loads where the layout is aligned to them.
  const uint32_t w = wmax;
  if (w > 1) {
    if (!opt.across) {
      if (block >= w && count >= w && (nseg == 1 || in_seg % w == 0)) {
        opt.width = w;
        // The partials of the driver's own passes are padded to whole elements.
        opt.tail = count % w != 0 && first;
      }
    } else if (in_seg == 1 && in_elem % w == 0 &&
               uint64_t(count - 1) * in_elem + uint64_t(round_up(nseg, w)) <= in.in_len) {
      opt.width = w;
    }
  }
  p.ngroups = opt.across ? div_ceil(nseg, opt.width) : nseg;
  const uint32_t leaves = opt.width > 1 && !opt.across ? block / opt.width : block;
  opt.leaves = std::min(leaves, opt.width > 1 ? kWideLeaves : kScalarLeaves);
  // Partials: run-major along the runs, block-major across them, each run
  // (block) padded to whole wide elements so that the next pass reads them wide.
  uint32_t out_seg = 1, out_blk = 0;
  uint64_t size = 0;
  if (!last) {
    if (opt.across) {
      out_blk = round_up(nseg, wmax);
      size = uint64_t(nblk) * out_blk;
    } else {
      out_seg = round_up(nblk, wmax);
      out_blk = 1;
      size = uint64_t(nseg) * out_seg;
    }
  } else if (rule.divisor != 0) {
    opt.divide = true;
    p.divisor = rule.divisor;
  }
  p.out_seg = out_seg;
  p.out_blk = out_blk;
  return BlockPass{opt, p, nblk, last, size};
}

// Launches one pass of reduce_blocks in blocks of about one launch's budget,
// bound to their own part of the input and the outputs (every index of the
// kernel is relative to its bindings): along several runs, whole runs; across
// them (or along a single run), whole blocks for the sums (min and max, whose
// padding takes the run's first value, run in one launch). Each result is
// computed exactly as in one launch.
template <class F>
PrimResult<void> launch_pass(Client& client, const BlockPass& bp, BufferHandle in, uint64_t in_len, Binding out,
                             std::optional<Binding> out2) {
  const kr::reduce_blocks::Options& opt = bp.opt;
  const kr::reduce_blocks::Params& p = bp.p;
  const runtime::KernelDef& kernel = out2 ? kr::ReduceBlocks2Info : kr::ReduceBlocksInfo;
  const uint32_t w = opt.width;
  auto from = [](const Binding& b, uint64_t off) { return Binding{b.buffer, b.offset + off, b.len - off}; };
  // The pass as launched over [lo, lo + cnt) of `items` (runs along, blocks
  // across); the input starts `in_off` values in.
  auto launch = [&](kr::reduce_blocks::Params q, uint64_t in_off, uint64_t out_off, uint64_t groups) {
    const LaunchDims g = launch_dims_1d_folded(uint32_t(groups), kBlocksGroup);
    const Binding input{in, in_off, in_len - in_off};
    const Binding wide = w > 1 ? Binding{in, in_off / w, in_len / w - in_off / w} : Binding{in, 0, 0};
    std::optional<Binding> o2;
    if (out2) o2 = from(*out2, out_off);
    return kr::reduce_blocks::launch<F>(client, g.count, g.size, opt, input, wide, from(out, out_off), q, o2);
  };
  const bool sums = opt.op <= 1 || opt.op == 4;
  if (!opt.across && p.nseg > 1) {
    return zorv_device::for_blocks(
        client,
        {.kernel = kernel, .elem = runtime::elem_of<F>(), .items = p.nseg, .work = zorv_device::per_item(double(p.seg_len))},
        [&](const zorv_device::Block& b) {
          kr::reduce_blocks::Params q = p;
          q.nseg = q.ngroups = uint32_t(b.count);
          return launch(q, b.first * p.in_seg, b.first * p.out_seg, b.count * bp.nblk);
        });
  }
  if ((opt.across || p.nseg == 1) && sums && bp.nblk > 1) {
    // The values of blocks [g0, g0 + cnt) of every run.
    auto values = [&](uint64_t g0, uint64_t cnt) {
      return std::min<uint64_t>(p.seg_len - g0 * p.block, cnt * p.block);
    };
    return zorv_device::for_blocks(
        client,
        {.kernel = kernel,
         .elem = runtime::elem_of<F>(),
         .items = bp.nblk,
         .work = [&](uint64_t g0, uint64_t cnt, uint64_t) { return double(values(g0, cnt)) * double(p.nseg); }},
        [&](const zorv_device::Block& b) {
          kr::reduce_blocks::Params q = p;
          q.nblk = uint32_t(b.count);
          q.seg_len = uint32_t(values(b.first, b.count));
          return launch(q, b.first * p.block * p.in_elem, b.first * p.out_blk, uint64_t(p.ngroups) * b.count);
        });
  }
  // One launch: its work the values it reads.
  return zorv_device::for_blocks(
      client,
      {.kernel = kernel, .elem = runtime::elem_of<F>(), .items = 1,
       .work = zorv_device::per_item(double(p.seg_len) * double(p.nseg))},
      [&](const zorv_device::Block&) { return launch(p, 0, 0, uint64_t(p.ngroups) * bp.nblk); });
}

// reduce_runs_by_blocks; with `squares` (kind sum, no divisor) the first pass
// also forms the block sums of squares of the values it reads (reduce_blocks2)
// and the sums of squares of the runs, finished by passes of their own, go to
// *squares: bit for bit those of kind sum of squares.
template <class F>
PrimResult<DeviceArray<F>> runs_by_blocks(BufferPool& pool, const DeviceArray<F>& a, const RunLayout& runs,
                                          uint8_t kind, const BlockRule& rule, const char* prim,
                                          std::optional<DeviceArray<F>>* squares) {
  if (squares && (kind != kKindSum || rule.divisor != 0)) panic("reduce: paired sums take kind sum, no divisor");
  Client& client = pool.client();
  const uint32_t wmax = wide_width<F>();
  const uint32_t nseg = runs.nseg;
  ZORV_TRY(auto result, ScopedArray<F>::empty(pool, nseg));

  std::optional<ScopedArray<F>> cur;  // the previous pass's partials
  BufferHandle in = a.handle;
  uint64_t in_len = a.len;
  uint32_t in_seg = runs.seg_stride, in_elem = runs.elem_stride, count = runs.seg_len;
  for (bool first = true;; first = false) {
    const bool pair = squares && first;
    const BlockPass bp = plan_block_pass(kind, rule, nseg, PassInput{in_seg, in_elem, count, in_len}, first, pair, wmax);
    const kr::reduce_blocks::Options& opt = bp.opt;
    const kr::reduce_blocks::Params& p = bp.p;
    const uint32_t nblk = bp.nblk;
    const bool last = bp.last;
    std::optional<ScopedArray<F>> part, part2;
    if (!last) {
      ZORV_TRY(auto pa, ScopedArray<F>::empty(pool, bp.part_size));
      part.emplace(std::move(pa));
      if (pair) {
        ZORV_TRY(auto pb, ScopedArray<F>::empty(pool, bp.part_size));
        part2.emplace(std::move(pb));
      }
    }
    const DeviceArray<F>& out = last ? result.get() : part->get();

    const uint64_t total = uint64_t(p.ngroups) * nblk;
    if (total > UINT32_MAX - kBlocksGroup) return std::unexpected(PrimError::GeometryOverflow(prim, nseg, count));
    const LaunchDims d = launch_dims_1d_folded(uint32_t(total), kBlocksGroup);
    if (uint64_t(d.count.x) * d.count.y * kBlocksGroup > (uint64_t(1) << 32))
      return std::unexpected(PrimError::GeometryOverflow(prim, nseg, count));
    std::optional<ScopedArray<F>> result2;
    std::optional<Binding> out2;
    if (pair) {
      if (last) {
        ZORV_TRY(auto r2, ScopedArray<F>::empty(pool, nseg));
        result2.emplace(std::move(r2));
      }
      out2 = last ? result2->bind() : part2->bind();
    }
    ZORV_CHECK(launch_pass<F>(client, bp, in, in_len, out.bind(), out2));
    if (opt.across) {
      in_seg = 1;
      in_elem = p.out_blk;
    } else {
      in_seg = p.out_seg;
      in_elem = 1;
    }
    if (pair) {
      // The sums of squares go on through passes of their own.
      if (last) {
        *squares = result2->take();
      } else {
        ZORV_TRY(auto sq, reduce_runs_by_blocks(pool, part2->get(), RunLayout{nseg, nblk, in_seg, in_elem}, kKindSum,
                                                rule, prim));
        *squares = std::move(sq);
      }
    }
    if (last) return result.take();
    cur = std::move(part);
    in = cur->get().handle;
    in_len = cur->len();
    count = nblk;
  }
}

}  // namespace

template <class F>
PrimResult<DeviceArray<F>> reduce_runs_by_blocks(BufferPool& pool, const DeviceArray<F>& a, const RunLayout& runs,
                                                 uint8_t kind, const BlockRule& rule, const char* prim) {
  return runs_by_blocks(pool, a, runs, kind, rule, prim, static_cast<std::optional<DeviceArray<F>>*>(nullptr));
}

namespace {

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
    ZORV_TRY(std::vector<F> host, res.read(pool, prim));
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
PrimResult<std::pair<DeviceArray<F>, DeviceArray<F>>> column_sums_and_squares(BufferPool& pool, const DeviceArray<F>& a,
                                                                              size_t rows, size_t cols) {
  if (!use_block_kernels()) {
    auto sums = column_reduce(pool, a, rows, cols, kOpSum, 1);
    if (!sums) return std::unexpected(sums.error());
    auto squares = column_reduce(pool, a, rows, cols, kOpSumSq, 1);
    if (!squares) {
      (*sums)->release(pool);
      return std::unexpected(squares.error());
    }
    return std::pair<DeviceArray<F>, DeviceArray<F>>(std::move(**sums), std::move(**squares));
  }
  ZORV_CHECK(check_shape("input", rows, cols, a.len));
  if (uint64_t(a.len) > kMaxRun) return std::unexpected(PrimError::GeometryOverflow("column_reduce", rows, cols));
  std::optional<DeviceArray<F>> squares;
  ZORV_TRY(auto sums, runs_by_blocks(pool, a, RunLayout{uint32_t(cols), uint32_t(rows), 1u, uint32_t(cols)}, kKindSum,
                                     BlockRule{}, "column_reduce", &squares));
  return std::pair<DeviceArray<F>, DeviceArray<F>>(std::move(sums), std::move(*squares));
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
  if (shared && use_block_kernels()) {
    const DeviceArray<F> run{segment.handle, len};
    ZORV_TRY(auto r, reduce_runs_by_blocks(pool, run, RunLayout{1, uint32_t(len), 0, 1}, kind, BlockRule{},
                                           "reduce_segment"));
    return std::optional<DeviceArray<F>>(std::move(r));
  }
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
    const KernelOp op = kernel_op(kind, first);
    // A minimum or maximum pads its last block with the pass's first value:
    // one launch, so that the padding is the same.
    if (op == kMin || op == kMax) {
      ZORV_CHECK(launch_one<F>(client, op, !shared, d, std::move(in), out.bind()));
    } else {
      // A sum's blocks of `width` values in launch blocks, each bound to its
      // own values and results (the padding is zeros): a block's result is
      // the same in any launch.
      ZORV_CHECK(for_blocks(client,
                            {.kernel = kernel_def(op, !shared), .elem = runtime::elem_of<F>(), .items = blocks,
                             .work = per_item(double(width))},
                            [&](const Block& b) -> PrimResult<void> {
                              const uint64_t v0 = b.first * width;
                              const uint64_t values = std::min<uint64_t>(count - v0, b.count * width);
                              ZORV_TRY(LaunchDims db, pass_dims(uint32_t(values), width, "reduce_segment"));
                              return launch_one<F>(client, op, !shared, db, Binding{in.buffer, in.offset + v0, values},
                                                   out.bind(b.first, b.count));
                            }));
    }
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
  ZORV_CHECK(pass_dims(uint32_t(len), width, "argmax"));
  // The blocks of `width` values in launch blocks, each bound to its own
  // values and results. A block's fill slots hold the first value of its
  // launch, which an earlier position of the same value beats in the merge,
  // so every block's result is that of one launch.
  Client& client = pool.client();
  ZORV_CHECK(for_blocks(client,
                        {.kernel = kr::ArgmaxSharedInfo, .elem = runtime::elem_of<F>(), .items = blocks,
                         .work = per_item(double(width))},
                        [&](const Block& b) -> PrimResult<void> {
                          const uint64_t v0 = b.first * width;
                          const uint64_t values = std::min<uint64_t>(len - v0, b.count * width);
                          ZORV_TRY(LaunchDims d, pass_dims(uint32_t(values), width, "argmax"));
                          return kr::argmax_shared::launch<F>(client, d.count, d.size, input.bind(v0, values),
                                                              vals.bind(b.first, b.count), idx.bind(b.first, b.count));
                        }));
  ZORV_TRY(const std::vector<F> hv, vals.read("argmax"));
  const std::vector<uint32_t> hi = idx.to_host();
  pool.readbacks += 2;
  return argmax_merge<F>(hv, hi, width);
}

#define ZORV_REDUCE_INSTANTIATE(F)                                                                                  \
  template PrimResult<std::optional<DeviceArray<F>>> row_reduce<F>(BufferPool&, const DeviceArray<F>&, size_t,    \
                                                                   size_t, uint8_t, uint8_t);                     \
  template PrimResult<std::optional<DeviceArray<F>>> column_reduce<F>(BufferPool&, const DeviceArray<F>&, size_t, \
                                                                      size_t, uint8_t, uint8_t);                  \
  template PrimResult<std::pair<DeviceArray<F>, DeviceArray<F>>> column_sums_and_squares<F>(                    \
      BufferPool&, const DeviceArray<F>&, size_t, size_t);                                                          \
  template PrimResult<std::optional<DeviceArray<F>>> reduce_segment<F>(BufferPool&, DeviceArray<F>, size_t,       \
                                                                       uint8_t, uint8_t);                         \
  template PrimResult<uint32_t> argmax<F>(BufferPool&, const DeviceArray<F>&, size_t);                            \
  template uint32_t argmax_merge<F>(std::span<const F>, std::span<const uint32_t>, uint32_t);                   \
  template PrimResult<DeviceArray<F>> reduce_runs_by_blocks<F>(BufferPool&, const DeviceArray<F>&, const RunLayout&, \
                                                               uint8_t, const BlockRule&, const char*);
ZORV_REDUCE_INSTANTIATE(float)
ZORV_REDUCE_INSTANTIATE(double)
#undef ZORV_REDUCE_INSTANTIATE

}  // namespace zorv_prims::reduce
