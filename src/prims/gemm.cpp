#include "prims/gemm.hpp"

#include <algorithm>
#include <string>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/launch_blocks.hpp"
#include "kernels/gemm.hpp"

namespace zorv_prims::gemm {

using device_array::ScopedArray;
using runtime::Binding;
using runtime::Client;
using runtime::Dim3;
using zorv_kernels::gemm::ProductParams;

namespace {

constexpr const char* kPathSwitch = "ZORV_GEMM_PATH";
constexpr uint32_t kNaiveWidth = 256;
// Shortest k slice worth a launch of its own when splitting along k.
constexpr size_t kMinSlice = 256;
// Products at or below this many multiply-adds take the naive kernel.
constexpr uint64_t kSmallWork = 65536;
// Independent work units a product wants on a CPU device: four for each of
// eight threads, which keeps common core counts busy. A fixed number, not the
// host's thread count, so that a product's k slices (and so the order of its
// sums) follow from its shape alone and its bits are the same on any host.
constexpr uint64_t kCpuWorkUnits = 32;
// The same on other devices.
constexpr uint64_t kDeviceWorkUnits = 128;

// Rows per register tile, at least one per lane: 32 for f32 (4 or 8 columns
// per lane), 16 for f64 (4 columns per lane, each a double). Measured on a
// CPU device: taller tiles save loads of op(B), which dominate, until the
// accumulators no longer fit the vector registers and their spill slots.
uint32_t register_rows(size_t elem_bytes, uint32_t lanes) {
  uint32_t base = elem_bytes == 8 ? 16u : 32u;
  return std::max(base, lanes);
}

bool register_available() {
  if (!capability::plane_supported()) return false;
  uint32_t w = capability::active_plane_width();
  return w == 4 || w == 8 || w == 16 || w == 32 || w == 64;
}

bool tiled_available(size_t elem_bytes) {
  return capability::active_max_shared_memory() >= 2 * 16 * 65 * elem_bytes;
}

bool mul_ok(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// Validates a view against its array: the largest index must lie inside.
bool view_fits(const MatView& v, size_t len) {
  if (v.rows == 0 || v.cols == 0) return true;
  uint64_t r, c, s;
  if (!mul_ok(v.rows - 1, v.row_stride, r) || !mul_ok(v.cols - 1, v.col_stride, c)) return false;
  if (__builtin_add_overflow(uint64_t(v.offset), r, &s) || __builtin_add_overflow(s, c, &s)) return false;
  return s < len;
}

// Workgroup grid for `tiles` tiles folded over x and y, `slices` along z.
PrimResult<Dim3> tile_grid(uint64_t tiles, uint64_t slices, const char* prim) {
  const uint64_t limit = capability::max_workgroups_per_dim();
  uint64_t t = std::max<uint64_t>(tiles, 1);
  uint64_t y = (t + limit - 1) / limit;
  uint64_t x = (t + y - 1) / y;
  if (y > limit || slices > limit) return std::unexpected(PrimError::GeometryOverflow(prim, tiles, slices));
  return Dim3{uint32_t(x), uint32_t(y), uint32_t(std::max<uint64_t>(slices, 1))};
}

// A 1-D grid of `n` invocations in workgroups of `block`, folded.
PrimResult<LaunchDims> flat_grid(uint64_t n, uint32_t block, const char* prim) {
  if (n > UINT32_MAX - block) return std::unexpected(PrimError::GeometryOverflow(prim, n, 1));
  auto d = launch_dims_1d_folded(uint32_t(n), block);
  if (d.count.y > capability::max_workgroups_per_dim())
    return std::unexpected(PrimError::GeometryOverflow(prim, n, block));
  return d;
}

// Number of k slices: enough independent work units for the device, each
// slice at least kMinSlice long, a multiple of 16 long, and the scratch of
// all partial products within one device binding. Whatever the work units,
// a slice is never longer than one invocation may loop over: the kernel's k
// loop consumes k_per_iter steps of k per iteration, and one slice runs at
// most half the device's per-invocation loop budget of them (rounded down to
// a multiple of 16 steps of k). The slices the budget demands come before the
// binding cap (a scratch buffer too large for a binding is then refused).
struct Split {
  uint64_t slices = 1;
  uint64_t kslice = 0;
};
Split choose_split(uint64_t units, uint64_t k, uint64_t mn, size_t elem_bytes, bool cpu, uint64_t k_per_iter) {
  Split s;
  s.kslice = std::max<uint64_t>(k, 1);
  const uint64_t max_kslice = std::max<uint64_t>(16, capability::loop_budget() / 2 * k_per_iter / 16 * 16);
  const uint64_t need = (k + max_kslice - 1) / max_kslice;
  const uint64_t target = cpu ? kCpuWorkUnits : kDeviceWorkUnits;
  uint64_t want = 1;
  if (units < target && k >= 2 * kMinSlice) {
    want = std::min<uint64_t>((target + units - 1) / units, k / kMinSlice);
    const uint64_t max_slices = capability::max_binding_bytes() / std::max<uint64_t>(mn * elem_bytes, 1);
    want = std::min<uint64_t>(want, max_slices);
  }
  want = std::max<uint64_t>(want, need);
  if (want <= 1) return s;
  uint64_t ks = (k + want - 1) / want;
  ks = (ks + 15) / 16 * 16;
  s.kslice = ks;
  s.slices = (k + ks - 1) / ks;
  return s;
}

ProductParams params_of(const MatView& va, const MatView& vb, const MatView& vc) {
  ProductParams p;
  p.m = uint32_t(va.rows);
  p.k = uint32_t(va.cols);
  p.n = uint32_t(vb.cols);
  p.a_start = uint32_t(va.offset);
  p.a_rs = uint32_t(va.row_stride);
  p.a_cs = uint32_t(va.col_stride);
  p.b_start = uint32_t(vb.offset);
  p.b_rs = uint32_t(vb.row_stride);
  p.b_cs = uint32_t(vb.col_stride);
  p.c_start = uint32_t(vc.offset);
  p.c_rs = uint32_t(vc.row_stride);
  return p;
}

// Whether the register kernel may read the views in groups of `w` elements
// (w = 4 or 8), and which dimension of each operand is contiguous.
struct Layout {
  bool vec4 = false;
  bool trans_a = false, trans_b = false;
};
Layout register_layout(const MatView& va, const MatView& vb, const MatView& vc, size_t w) {
  auto quad = [w](size_t v) { return v % w == 0; };
  Layout l;
  const size_t m = va.rows, k = va.cols, n = vb.cols;
  l.trans_a = va.col_stride != 1 && va.row_stride == 1;
  l.trans_b = vb.col_stride != 1 && vb.row_stride == 1;
  bool a_ok = false, b_ok = false;
  if (va.col_stride == 1 && quad(k) && quad(va.offset) && quad(va.row_stride)) {
    a_ok = true;
    l.trans_a = false;
  } else if (va.row_stride == 1 && quad(m) && quad(va.offset) && quad(va.col_stride)) {
    a_ok = true;
    l.trans_a = true;
  }
  if (vb.col_stride == 1 && quad(n) && quad(vb.offset) && quad(vb.row_stride)) {
    b_ok = true;
    l.trans_b = false;
  } else if (vb.row_stride == 1 && quad(k) && quad(vb.offset) && quad(vb.col_stride)) {
    b_ok = true;
    l.trans_b = true;
  }
  bool c_ok = quad(n) && quad(vc.offset) && quad(vc.row_stride);
  l.vec4 = a_ok && b_ok && c_ok;
  return l;
}

template <class F>
PrimResult<void> reduce_slices(BufferPool& pool, const DeviceArray<F>& part, uint64_t slices, const DeviceArray<F>& c,
                               const MatView& vc) {
  ZORV_TRY(auto d, flat_grid(uint64_t(vc.rows) * vc.cols, kNaiveWidth, "gemm"));
  return zorv_kernels::gemm::gemm_reduce::launch<F>(pool.client(), d.count, d.size, part.bind(), c.bind(),
                                                    uint32_t(vc.rows), uint32_t(vc.cols), uint32_t(slices),
                                                    uint32_t(vc.offset), uint32_t(vc.row_stride));
}

template <class F>
PrimResult<void> run_naive(BufferPool& pool, const DeviceArray<F>& a, const MatView& va, const DeviceArray<F>& b,
                           const MatView& vb, const DeviceArray<F>& c, const MatView& vc, bool cpu) {
  const uint64_t mn = uint64_t(va.rows) * vb.cols, k = va.cols;
  Split s = choose_split((mn + kNaiveWidth - 1) / kNaiveWidth, k, mn, sizeof(F), cpu, 1);
  ProductParams p = params_of(va, vb, vc);
  p.kslice = uint32_t(std::max<uint64_t>(s.kslice, 1));
  p.slices = uint32_t(s.slices);
  // The grid of the whole product is checked first, so that a product is
  // refused (or not) whatever its blocks.
  const uint64_t positions = mn * s.slices;
  ZORV_CHECK(flat_grid(positions, kNaiveWidth, "gemm"));
  std::optional<ScopedArray<F>> part;
  if (s.slices > 1) {
    ZORV_TRY(part, ScopedArray<F>::empty(pool, positions));
    p.c_start = 0;
    p.c_rs = uint32_t(vc.cols);
    p.slice_stride = uint32_t(mn);
  }
  const Binding out = part ? part->bind() : c.bind();
  // The positions (output elements × slices), kslice multiply-adds each, in
  // blocks of consecutive positions of about one launch's budget.
  Client& client = pool.client();
  ZORV_CHECK(for_blocks(client,
                        {.kernel = zorv_kernels::gemm::GemmNaiveInfo, .elem = runtime::elem_of<F>(),
                         .items = positions, .work = per_item(double(p.kslice))},
                        [&](const Block& blk) -> PrimResult<void> {
                          ZORV_TRY(auto d, flat_grid(blk.count, kNaiveWidth, "gemm"));
                          p.first = uint32_t(blk.first);
                          p.count = uint32_t(blk.count);
                          return zorv_kernels::gemm::gemm_naive::launch<F>(client, d.count, d.size, a.bind(),
                                                                           b.bind(), out, p);
                        }));
  if (!part) return {};
  return reduce_slices(pool, part->get(), s.slices, c, vc);
}

// A tiled kernel's product in blocks of whole tiles (each with all of its k
// slices) of about one launch's budget, `tile_work` multiply-adds a tile.
// The grid of the whole product is checked first (tile_grid), so that a
// product is refused (or not) whatever its blocks.
BlockPlan tile_plan(const runtime::KernelDef& def, runtime::ElemType elem, const ProductParams& p, double tile_work) {
  return {.kernel = def, .elem = elem, .items = uint64_t(p.row_tiles) * p.col_tiles, .work = per_item(tile_work)};
}

template <class F>
PrimResult<void> run_tiled(BufferPool& pool, const DeviceArray<F>& a, const MatView& va, const DeviceArray<F>& b,
                           const MatView& vb, const DeviceArray<F>& c, const MatView& vc, bool cpu) {
  const uint64_t m = va.rows, n = vb.cols, k = va.cols, mn = m * n;
  ProductParams p = params_of(va, vb, vc);
  p.row_tiles = uint32_t((m + 63) / 64);
  p.col_tiles = uint32_t((n + 63) / 64);
  const uint64_t tiles = uint64_t(p.row_tiles) * p.col_tiles;
  Split s = choose_split(tiles, k, mn, sizeof(F), cpu, 16);
  p.kslice = uint32_t(s.kslice);
  ZORV_CHECK(tile_grid(tiles, s.slices, "gemm"));
  const bool ta = va.row_stride == 1 && va.col_stride != 1;
  const bool tb = vb.row_stride == 1 && vb.col_stride != 1;
  std::optional<ScopedArray<F>> part;
  if (s.slices > 1) {
    ZORV_TRY(part, ScopedArray<F>::empty(pool, mn * s.slices));
    p.c_start = 0;
    p.c_rs = uint32_t(n);
    p.slice_stride = uint32_t(mn);
  }
  const Binding out = part ? part->bind() : c.bind();
  Client& client = pool.client();
  ZORV_CHECK(for_blocks(client,
                        tile_plan(zorv_kernels::gemm::GemmTiledInfo, runtime::elem_of<F>(), p, 64.0 * 64.0 * double(k)),
                        [&](const Block& blk) -> PrimResult<void> {
                          ZORV_TRY(Dim3 grid, tile_grid(blk.count, s.slices, "gemm"));
                          p.tile0 = uint32_t(blk.first);
                          p.tile_count = uint32_t(blk.count);
                          return zorv_kernels::gemm::gemm_tiled::launch<F>(client, grid, {16, 16, 1}, ta, tb,
                                                                           a.bind(), b.bind(), out, p);
                        }));
  if (!part) return {};
  return reduce_slices(pool, part->get(), s.slices, c, vc);
}

// A binding counting groups of w elements (the register kernels' vector
// bindings) or single elements (w = 1).
template <class F>
Binding bind_as(const DeviceArray<F>& arr, uint32_t w) {
  return arr.bind(0, arr.len / w);
}

// The f32 register kernel with 8-float loads needs 64-bit floats on the
// device; ZORV_GEMM_F32X8 = "0" turns it off.
bool register_f32x8_enabled() {
  if (!capability::feature_enabled(capability::kKindF64)) return false;
  auto v = abflag::var("ZORV_GEMM_F32X8");
  return !(v && *v == "0");
}

// Whether an f32 array of `len` elements can be bound as float texels: the
// device has texel bindings and ZORV_GEMM_TEXEL is not "0". A CPU device
// gathers texels with vector loads, where it reads a storage buffer one
// invocation at a time.
bool texel_reads(const runtime::DeviceProps& props, size_t len) {
  if (!props.texel_buffers || len / 4 > props.max_texel_elements) return false;
  auto v = abflag::var("ZORV_GEMM_TEXEL");
  return !(v && *v == "0");
}

// Products of at least this many multiply-adds pack the operand that the
// wide kernel reads k-row by k-row: those rows lie a whole matrix row apart,
// on a new page at every step, which hardware prefetchers do not follow.
// Packing costs one pass over the operand and a dispatch. ZORV_GEMM_PACK =
// "0" never packs, "1" packs whatever the size.
constexpr uint64_t kPackWork = uint64_t(1) << 25;
bool pack_wanted(uint64_t work, uint32_t other_tiles) {
  auto v = abflag::var("ZORV_GEMM_PACK");
  if (v && *v == "0") return false;
  if (v && *v == "1") return true;
  return work >= kPackWork && other_tiles >= 2;
}

// Elements in one 32-byte unit of the wide kernels (8 floats, 4 doubles), and
// in one 16-byte texel.
template <class F>
constexpr uint32_t kUnit = 32 / sizeof(F);
template <class F>
constexpr uint32_t kPerTexel = 16 / sizeof(F);

// Packs an operand whose contiguous dimension holds ncu units (starting at
// unit `start`, k rows `ks` units apart) into k-major panels of pw units for
// the texel products. No value when the panels do not fit one binding (the
// product then reads the operand in place).
template <class F>
PrimResult<std::optional<ScopedArray<F>>> pack_panels(BufferPool& pool, const DeviceArray<F>& src, uint64_t start,
                                                      uint64_t ks, uint64_t ncu, uint64_t k, uint32_t pw) {
  const uint64_t panels = (ncu + pw - 1) / pw;
  const uint64_t units = panels * k * pw;
  const auto& props = pool.client().props();
  if (units * 32 > capability::max_binding_bytes() || units * 2 > props.max_texel_elements ||
      units > UINT32_MAX - kNaiveWidth)
    return std::optional<ScopedArray<F>>{};
  ZORV_CHECK(flat_grid(units, kNaiveWidth, "gemm"));
  ZORV_TRY(auto dst, ScopedArray<F>::empty(pool, units * kUnit<F>));
  // One unit copied is one unit of work; large operands go in blocks of
  // consecutive units.
  Client& client = pool.client();
  ZORV_CHECK(for_blocks(
      client,
      {.kernel = zorv_kernels::gemm::GemmPackInfo, .elem = runtime::ElemType::F32, .items = units,
       .work = per_item(1.0)},
      [&](const Block& blk) -> PrimResult<void> {
        ZORV_TRY(auto d, flat_grid(blk.count, kNaiveWidth, "gemm"));
        return zorv_kernels::gemm::gemm_pack::launch(client, d.count, d.size, bind_as(src, kPerTexel<F>),
                                                     bind_as(dst.get(), kUnit<F>), uint32_t(start), uint32_t(ks),
                                                     uint32_t(ncu), uint32_t(k), pw, uint32_t(blk.end()),
                                                     uint32_t(blk.first));
      }));
  return std::optional<ScopedArray<F>>(std::move(dst));
}

// The wide kernels (gemm_reg8, gemm_reg8t, gemm_reg4dt): which dimension of
// each operand is contiguous, and whether every view is aligned to its groups:
// units of `unit` values along i, j and the result rows, groups of `ks` along k.
struct WideLayout {
  bool ok = false;
  bool trans_a = false, trans_b = false;
};
WideLayout wide_layout(const MatView& va, const MatView& vb, const MatView& vc, size_t ks, size_t unit) {
  auto div = [](size_t v, size_t g) { return v % g == 0; };
  const size_t m = va.rows, k = va.cols, n = vb.cols;
  WideLayout l;
  bool a_ok = false, b_ok = false;
  if (va.col_stride == 1 && div(k, ks) && div(va.offset, ks) && div(va.row_stride, ks)) {
    a_ok = true;
  } else if (va.row_stride == 1 && div(m, unit) && div(va.offset, unit) && div(va.col_stride, unit)) {
    a_ok = l.trans_a = true;
  }
  if (vb.col_stride == 1 && div(n, unit) && div(vb.offset, unit) && div(vb.row_stride, unit)) {
    b_ok = true;
  } else if (vb.row_stride == 1 && div(k, ks) && div(vb.offset, ks) && div(vb.col_stride, ks)) {
    b_ok = l.trans_b = true;
  }
  l.ok = a_ok && b_ok && div(n, unit) && div(vc.offset, unit) && div(vc.row_stride, unit);
  return l;
}

// Wide-kernel geometry: every invocation computes 32 rows × 2 units of
// columns (16 f32 or 8 f64 columns), k in steps of 8; the invocations of a
// workgroup (one subgroup: 8 on lavapipe's 256-bit vectors, 16 on its 512-bit
// ones) stand lr × lc with lc = 4 (an 8-invocation tile of 64 × 64 for f32),
// or lc = 2 and 1 for results of at most 2 and 1 blocks of columns, so that
// narrow products keep every invocation busy. Measured on a CPU device, where
// handing values between invocations costs more than loading them and the
// compiled loop body streams through the instruction cache: 32 × 16 f32
// blocks load each value once per 16 or 32 multiply-adds, and compile in a
// third of the time of 32 × 32 blocks at the same speed.
// A product of at most 32 rows (a few classes or components against many
// samples) takes the shortest of 8, 16 or 32 rows per invocation that covers
// them and one row of invocations, all of them along the columns: rows past
// the matrix are computed and never stored, so a 64-row tile over 10 rows
// would waste five sixths of the work.
constexpr uint32_t kWideRows = 32, kWideColumnUnits = 2, kWideKStep = 8;
struct WideGeometry {
  uint32_t rows = kWideRows, lr = 1, lc = 1;
};
WideGeometry wide_geometry(uint64_t m, uint64_t n, uint32_t lanes, uint32_t unit) {
  const uint64_t block_cols = uint64_t(unit) * kWideColumnUnits;
  WideGeometry g;
  if (m <= kWideRows) {
    g.rows = m <= 8 ? 8 : (m <= 16 ? 16 : 32);
    uint64_t blocks = (n + block_cols - 1) / block_cols;
    g.lc = 1;
    while (g.lc * 2 <= lanes && g.lc * 2 <= blocks) g.lc *= 2;
    return g;
  }
  g.lc = std::min<uint32_t>(n <= block_cols ? 1 : (n <= 2 * block_cols ? 2 : 4), lanes);
  g.lr = std::max<uint32_t>(lanes / g.lc, 1);
  return g;
}

// The register kernel's options and scalars for one product, the elements
// per binding unit of a, b and c, its tiles and workgroup, and the steps of k
// one loop iteration consumes.
struct RegisterPlan {
  zorv_kernels::gemm::gemm_reg::Options opt;
  ProductParams p;
  uint32_t wa = 1, wb = 1, wc = 1;
  uint32_t rows_per_tile = 0, cols_per_tile = 0;
  Dim3 wg;
  uint32_t k_per_iter = 4;
};

// The wide kernels' layout: 32-byte units (where the views are aligned to
// them, `wl`), the tiles of wide_geometry.
template <class F>
void plan_wide(RegisterPlan& r, const WideLayout& wl, bool texel, uint64_t m, uint64_t n) {
  auto& opt = r.opt;
  auto& p = r.p;
  constexpr uint32_t unit = kUnit<F>;
  opt.vec = 8;
  opt.texel = texel;
  const WideGeometry g = wide_geometry(m, n, std::clamp<uint32_t>(opt.lanes, 1, 64), unit);
  opt.tms = g.rows;
  opt.cw = kWideColumnUnits;
  opt.ks = kWideKStep;
  opt.lc = g.lc;
  opt.lr = g.lr;
  opt.trans_a = wl.trans_a;
  opt.trans_b = wl.trans_b;
  r.wa = wl.trans_a ? unit : opt.ks;
  r.wb = wl.trans_b ? opt.ks : unit;
  r.wc = unit;
  r.rows_per_tile = opt.lr * opt.tms;
  r.cols_per_tile = opt.lc * unit * opt.cw;
  r.wg = Dim3{opt.lr * opt.lc, 1, 1};
  r.k_per_iter = opt.ks;
  p.a_start /= r.wa;
  if (wl.trans_a) p.a_cs /= r.wa; else p.a_rs /= r.wa;
  p.b_start /= r.wb;
  if (wl.trans_b) p.b_cs /= r.wb; else p.b_rs /= r.wb;
}

// The plain register layout: 4 elements a load where the views are aligned
// to 4, else one.
template <class F>
void plan_narrow(RegisterPlan& r, const MatView& va, const MatView& vb, const MatView& vc) {
  auto& opt = r.opt;
  auto& p = r.p;
  Layout lay = register_layout(va, vb, vc, 4);
  const uint32_t w = lay.vec4 ? 4 : 1;
  opt.vec = w;
  opt.tms = register_rows(sizeof(F), opt.lanes);
  opt.trans_a = lay.trans_a;
  opt.trans_b = lay.trans_b;
  r.wa = r.wb = r.wc = w;
  r.rows_per_tile = opt.tms;
  r.cols_per_tile = 4 * opt.lanes;
  if (w > 1) {
    // Offsets and the strides of the non-contiguous dimensions in groups.
    p.a_start /= w;
    if (lay.trans_a) p.a_cs /= w; else p.a_rs /= w;
    p.b_start /= w;
    if (lay.trans_b) p.b_cs /= w; else p.b_rs /= w;
  }
}

// Operands aligned to 32-byte units are read a unit per load (f32: where
// the device has 64-bit floats; f64: where it has texel bindings); else 4
// at a time where aligned to 4, else one at a time.
template <class F>
RegisterPlan plan_register(const runtime::DeviceProps& props, const DeviceArray<F>& a, const MatView& va,
                           const DeviceArray<F>& b, const MatView& vb, const MatView& vc) {
  const uint64_t m = va.rows, n = vb.cols;
  RegisterPlan r;
  r.opt.lanes = capability::active_plane_width();
  r.p = params_of(va, vb, vc);
  r.wg = Dim3{r.opt.lanes, 1, 1};
  WideLayout wl;
  const bool texel = texel_reads(props, a.len) && texel_reads(props, b.len);
  const bool wide = sizeof(F) == 4 ? register_f32x8_enabled() : texel;
  if (wide && (wl = wide_layout(va, vb, vc, kWideKStep, kUnit<F>)).ok) plan_wide<F>(r, wl, texel, m, n);
  else plan_narrow<F>(r, va, vb, vc);
  r.p.c_start /= r.wc;
  r.p.c_rs /= r.wc;
  r.p.row_tiles = uint32_t((m + r.rows_per_tile - 1) / r.rows_per_tile);
  r.p.col_tiles = uint32_t((n + r.cols_per_tile - 1) / r.cols_per_tile);
  return r;
}

// The operands packed into panels for the wide kernel reading texels.
template <class F>
struct PackedOperands {
  std::optional<ScopedArray<F>> a, b;
};

// The wide kernel reading texels reads an operand that it would read k-row
// by k-row (op(B) along j, op(A) along i) from panels packed for it.
template <class F>
PrimResult<PackedOperands<F>> pack_operands(BufferPool& pool, const DeviceArray<F>& a, const DeviceArray<F>& b,
                                            RegisterPlan& r, uint64_t m, uint64_t n, uint64_t k) {
  auto& opt = r.opt;
  auto& p = r.p;
  constexpr uint32_t unit = kUnit<F>;
  PackedOperands<F> out;
  if (opt.vec == 8 && opt.texel) {
    const uint64_t work = uint64_t(m) * n * k;
    if (!opt.trans_b && pack_wanted(work, p.row_tiles)) {
      ZORV_TRY(out.b, pack_panels(pool, b, p.b_start, p.b_rs, n / unit, k, opt.cw));
      if (out.b) {
        opt.pack_b = true;
        p.b_start = 0;
        p.b_rs = opt.cw;
        p.b_cs = uint32_t(k * opt.cw);
      }
    }
    if (opt.trans_a && pack_wanted(work, p.col_tiles)) {
      ZORV_TRY(out.a, pack_panels(pool, a, p.a_start, p.a_cs, m / unit, k, opt.tms / unit));
      if (out.a) {
        opt.pack_a = true;
        p.a_start = 0;
        p.a_cs = opt.tms / unit;
        p.a_rs = uint32_t(k * (opt.tms / unit));
      }
    }
  }
  return out;
}

template <class F>
PrimResult<void> run_register(BufferPool& pool, const DeviceArray<F>& a, const MatView& va, const DeviceArray<F>& b,
                              const MatView& vb, const DeviceArray<F>& c, const MatView& vc) {
  const uint64_t m = va.rows, n = vb.cols, k = va.cols, mn = m * n;
  RegisterPlan r = plan_register(pool.client().props(), a, va, b, vb, vc);
  auto& opt = r.opt;
  ProductParams& p = r.p;
  const uint64_t tiles = uint64_t(p.row_tiles) * p.col_tiles;
  Split s = choose_split(tiles, k, mn, sizeof(F), true, r.k_per_iter);
  p.kslice = uint32_t(s.kslice);
  ZORV_CHECK(tile_grid(tiles, s.slices, "gemm"));
  ZORV_TRY(const PackedOperands<F> packed, pack_operands(pool, a, b, r, m, n, k));
  auto bind_op = [&](const DeviceArray<F>& arr, const std::optional<ScopedArray<F>>& pk, uint32_t w) {
    const DeviceArray<F>& src = pk ? pk->get() : arr;
    return opt.texel ? bind_as(src, kPerTexel<F>) : bind_as(src, w);
  };
  std::optional<ScopedArray<F>> part;
  if (s.slices > 1) {
    ZORV_TRY(part, ScopedArray<F>::empty(pool, mn * s.slices));
    p.c_start = 0;
    p.c_rs = uint32_t(n / r.wc);
    p.slice_stride = uint32_t(mn / r.wc);
  }
  const Binding out = bind_as(part ? part->get() : c, r.wc);
  const Binding ab = bind_op(a, packed.a, r.wa), bb = bind_op(b, packed.b, r.wb);
  Client& client = pool.client();
  // A tile's work: every multiply-add of its rows and columns, those past
  // the matrix included.
  const double tile_work = double(r.rows_per_tile) * double(r.cols_per_tile) * double(k);
  const BlockPlan plan = tile_plan(zorv_kernels::gemm::gemm_reg::def<F>(opt), runtime::elem_of<F>(), p, tile_work);
  ZORV_CHECK(for_blocks(client, plan, [&](const Block& blk) -> PrimResult<void> {
    ZORV_TRY(Dim3 grid, tile_grid(blk.count, s.slices, "gemm"));
    p.tile0 = uint32_t(blk.first);
    p.tile_count = uint32_t(blk.count);
    return zorv_kernels::gemm::gemm_reg::launch<F>(client, grid, r.wg, opt, ab, bb, out, p);
  }));
  if (!part) return {};
  return reduce_slices(pool, part->get(), s.slices, c, vc);
}

}  // namespace

Path choose_path(size_t m, size_t n, size_t k, size_t elem_bytes) {
  const bool reg = register_available();
  const bool tiled = tiled_available(elem_bytes);
  if (auto forced = abflag::var(kPathSwitch)) {
    if (*forced == "naive") return Path::Naive;
    if (*forced == "register" && reg) return Path::Register;
    if (*forced == "tiled" && tiled) return Path::Tiled;
  }
  uint64_t work = 0;
  if (m < 4 || n < 4 || !mul_ok(uint64_t(m) * n, k, work) || work <= kSmallWork) return Path::Naive;
  const bool cpu = runtime::active_client().props().kind == runtime::DeviceKind::Cpu;
  if (cpu && reg) return Path::Register;
  if (tiled) return Path::Tiled;
  if (reg) return Path::Register;
  return Path::Naive;
}

template <class F>
PrimResult<void> gemm_view(BufferPool& pool, const DeviceArray<F>& a, const MatView& va, const DeviceArray<F>& b,
                           const MatView& vb, const DeviceArray<F>& c, const MatView& vc) {
  if (va.cols != vb.rows) return std::unexpected(PrimError::DimensionMismatch("k", va.cols, vb.rows));
  if (vc.rows != va.rows) return std::unexpected(PrimError::DimensionMismatch("rows", va.rows, vc.rows));
  if (vc.cols != vb.cols) return std::unexpected(PrimError::DimensionMismatch("cols", vb.cols, vc.cols));
  if (!view_fits(va, a.len)) return std::unexpected(PrimError::ShapeMismatch("lhs", va.rows, va.cols, a.len));
  if (!view_fits(vb, b.len)) return std::unexpected(PrimError::ShapeMismatch("rhs", vb.rows, vb.cols, b.len));
  if (!view_fits(vc, c.len) || (vc.cols > 1 && vc.col_stride != 1))
    return std::unexpected(PrimError::ShapeMismatch("out", vc.rows, vc.cols, c.len));
  const size_t m = va.rows, k = va.cols, n = vb.cols;
  if (m == 0 || n == 0) return {};
  // Every index the kernels form is at most a view's last index, which lies
  // inside a device binding and so fits in 32 bits; the sizes must too.
  if (m > UINT32_MAX || n > UINT32_MAX || k > UINT32_MAX || uint64_t(m) * n > UINT32_MAX)
    return std::unexpected(PrimError::GeometryOverflow("gemm", m, n));
  const bool cpu = pool.client().props().kind == runtime::DeviceKind::Cpu;
  if (k == 0) return run_naive(pool, a, va, b, vb, c, vc, cpu);
  switch (choose_path(m, n, k, sizeof(F))) {
    case Path::Register: return run_register(pool, a, va, b, vb, c, vc);
    case Path::Tiled: return run_tiled(pool, a, va, b, vb, c, vc, cpu);
    case Path::Naive: break;
  }
  return run_naive(pool, a, va, b, vb, c, vc, cpu);
}

template <class F>
PrimResult<DeviceArray<F>> gemm(BufferPool& pool, const DeviceArray<F>& a, size_t m, size_t k,
                                const DeviceArray<F>& b, size_t k2, size_t n, bool trans_a, bool trans_b,
                                std::optional<DeviceArray<F>> out) {
  uint64_t mk = 0, kn = 0, mn = 0;
  if (!mul_ok(m, k, mk) || mk != a.len) return std::unexpected(PrimError::ShapeMismatch("lhs", m, k, a.len));
  if (!mul_ok(k2, n, kn) || kn != b.len) return std::unexpected(PrimError::ShapeMismatch("rhs", k2, n, b.len));
  if (k != k2) return std::unexpected(PrimError::DimensionMismatch("k", k, k2));
  const bool mn_ok = mul_ok(m, n, mn);
  if (out && (!mn_ok || out->len != mn)) return std::unexpected(PrimError::ShapeMismatch("out", m, n, out->len));
  if (!mn_ok) return std::unexpected(PrimError::GeometryOverflow("gemm", m, n));
  const MatView va = trans_a ? MatView::row_major(k, m).transposed() : MatView::row_major(m, k);
  const MatView vb = trans_b ? MatView::row_major(n, k).transposed() : MatView::row_major(k, n);
  const MatView vc = MatView::row_major(m, n);
  if (out) {
    ZORV_CHECK(gemm_view(pool, a, va, b, vb, *out, vc));
    return std::move(*out);
  }
  ZORV_TRY(auto c, ScopedArray<F>::empty(pool, mn));
  ZORV_CHECK(gemm_view(pool, a, va, b, vb, c.get(), vc));
  return c.take();
}

template PrimResult<void> gemm_view<float>(BufferPool&, const DeviceArray<float>&, const MatView&,
                                           const DeviceArray<float>&, const MatView&, const DeviceArray<float>&,
                                           const MatView&);
template PrimResult<void> gemm_view<double>(BufferPool&, const DeviceArray<double>&, const MatView&,
                                            const DeviceArray<double>&, const MatView&, const DeviceArray<double>&,
                                            const MatView&);
template PrimResult<DeviceArray<float>> gemm<float>(BufferPool&, const DeviceArray<float>&, size_t, size_t,
                                                    const DeviceArray<float>&, size_t, size_t, bool, bool,
                                                    std::optional<DeviceArray<float>>);
template PrimResult<DeviceArray<double>> gemm<double>(BufferPool&, const DeviceArray<double>&, size_t, size_t,
                                                      const DeviceArray<double>&, size_t, size_t, bool, bool,
                                                      std::optional<DeviceArray<double>>);

}  // namespace zorv_prims::gemm
