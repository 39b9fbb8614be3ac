#include "prims/knn.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "core/checked.hpp"
#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/launch_blocks.hpp"
#include "kernels/elementwise.hpp"
#include "kernels/topk.hpp"
#include "prims/launch_blocks.hpp"
#include "prims/reduce.hpp"

namespace zorv_prims::knn {

using device_array::ScopedArray;
using runtime::Binding;
using runtime::Client;
using runtime::Dim3;
using zorv_core::error::panic;
using zorv_core::error::PrimError;
namespace kk = zorv_kernels::knn;
namespace ke = zorv_kernels::elementwise;

namespace {

constexpr uint64_t kU32Max = 4294967295ull;
// Loop back-edges kept in reserve below the device's budget.
constexpr uint64_t kLoopMargin = 256;

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }
uint64_t round_up64(uint64_t n) { return ceil_div(n, 64) * 64; }

// An unsigned decimal with an optional single leading '+', no overflow.
std::optional<uint64_t> parse_count(const std::string& s) {
  size_t i = s.size() > 0 && s[0] == '+' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    const uint64_t digit = uint64_t(s[i] - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

bool register_kernels_available() {
  if (!capability::plane_supported()) return false;
  const auto kind = pool::global_pool_unlocked().client().props().kind;
  if (kind != runtime::DeviceKind::Cpu) return false;
  const uint32_t w = capability::active_plane_width();
  return w == 4 || w == 8 || w == 16 || w == 32 || w == 64;
}

}  // namespace

bool fused_topk_forced_off() { return abflag::is_on("ZORV_KNN_UNFUSED"); }

bool dot_fused_selected() {
  if (abflag::is_on("ZORV_KNN_DOT")) return true;
  return !abflag::is_on("ZORV_KNN_DIRECT");
}

int dot_variant_selected(size_t) {
  auto is_zero = [](const char* name) {
    auto v = abflag::var(name);
    return v && *v == "0";
  };
  if (!is_zero("ZORV_KNN_VEC8")) return 2;
  if (!is_zero("ZORV_KNN_VEC")) return 1;
  return 0;
}

bool shared_tiles_forced() { return abflag::is_on("ZORV_KNN_TILES"); }

std::pair<uint32_t, uint32_t> pick_strips(size_t, size_t n_train) {
  uint64_t cap = 1;
  if (auto v = abflag::var("ZORV_KNN_STRIPS"))
    if (auto n = parse_count(*v)) cap = *n == 0 ? 1 : std::min<uint64_t>(*n, 64);
  const uint64_t n = n_train;
  uint64_t s = std::max<uint64_t>(1, std::min<uint64_t>(n / 64, cap));
  for (;;) {
    const uint64_t len = round_up64(ceil_div(n, s));
    if (s == 1) return {1u, uint32_t(std::max<uint64_t>(len, 64))};
    if (n < (s - 1) * len + 64) {
      --s;
      continue;
    }
    return {uint32_t(s), uint32_t(len)};
  }
}

LaunchDims merge_launch_dims(uint32_t rows, size_t cols) {
  const size_t m = std::min<size_t>(cols, 256);
  const uint32_t p = m < 2 ? 1u : uint32_t(std::bit_floor(m));
  return {{std::max(rows, 1u), 1, 1}, {p, 1, 1}};
}

FusedChoice choose_fused_kernel(size_t d, size_t elem_bytes, size_t n_train) {
  const bool norm = d <= 32 && dot_fused_selected();
  FusedChoice c{norm ? FusedKernel::Dot : FusedKernel::Direct, {}};
  if (register_kernels_available() && !shared_tiles_forced()) {
    c.kernel = norm ? FusedKernel::DotReg : FusedKernel::DirectReg;
    c.reg.lanes = capability::active_plane_width();
    // Measured on a CPU device: 4 query rows per lane against blocks of 16
    // reference rows; larger blocks spill their accumulators.
    c.reg.qr = 4;
    c.reg.rc = std::max<uint32_t>(16u, c.reg.lanes);
    // The direct form runs pre-filtered for rows of a multiple of 4 features
    // (read four at a time; unrolled one by one, the kernel takes long to
    // compile) where the prefilter rows of y fit one binding (64-bit words
    // of floats: the device holds doubles) and the row masks of a block fit
    // one 32-bit word. Measured on a CPU device: 24 query rows per workgroup
    // at 64 features, fewer for wider rows (the unrolled code and its compile
    // time stay the same size), blocks of 16 reference rows.
    const uint64_t cols8 = (uint64_t(d) + 7) / 8;
    const uint32_t lanes = c.reg.lanes;
    if (!norm && d > 0 && d % 4 == 0 && cols8 <= kPreMaxCols8 && lanes <= 32 &&
        capability::feature_enabled(capability::kKindF64) &&
        uint64_t(n_train) * cols8 * 32 <= capability::max_binding_bytes()) {
      c.kernel = FusedKernel::DirectPreReg;
      const uint32_t slots = uint32_t(std::clamp<uint64_t>(192 / cols8 / lanes, 1, 32 / lanes));
      c.reg.qr = slots * lanes;
      c.reg.rc = std::max<uint32_t>(1, 16 / lanes);
      c.reg.cols = uint32_t(d);
      c.reg.vec = 4;
      return c;
    }
    // Four features per load where every row starts on a multiple of 4.
    c.reg.vec = d % 4 == 0 ? 4 : 1;
    return c;
  }
  if (norm && dot_variant_selected(d) == 2) c.kernel = FusedKernel::DotVec8;
  return c;
}

std::optional<std::pair<uint32_t, uint32_t>> strip_plan(const FusedChoice& choice, size_t n_train, size_t d,
                                                        size_t k) {
  const uint64_t budget = capability::loop_budget();
  const uint64_t fixed = kk::loops_fixed(choice.kernel, uint32_t(k)) + kLoopMargin;
  const uint64_t per64 = kk::loops_per_64_rows(choice.kernel, uint32_t(std::min<uint64_t>(d, kU32Max)), choice.reg);
  if (budget <= fixed || per64 == 0 || (budget - fixed) / per64 == 0) return std::nullopt;
  const uint64_t max_len = (budget - fixed) / per64 * 64;
  auto [s0, len0] = pick_strips(0, n_train);
  if (len0 <= max_len) return std::pair{s0, len0};
  // Longest strips within the budget whose last strip still holds k rows
  // (every strip then supplies k real candidates).
  const uint64_t n = n_train;
  for (uint64_t len = std::min<uint64_t>(max_len, round_up64(ceil_div(n, s0))); len >= 64; len -= 64) {
    const uint64_t s = ceil_div(n, len);
    if (s > kU32Max) break;
    if (s == 1 || n - (s - 1) * len >= std::max<uint64_t>(k, 1)) return std::pair{uint32_t(s), uint32_t(len)};
  }
  return std::nullopt;
}

namespace {

// Rows of the per-query work that one launch may cover: the candidate
// buffers within one binding, the grid within the per-dimension limit.
uint64_t query_block_rows(uint64_t n_query, uint64_t strips, uint64_t k, size_t elem_bytes, uint32_t per_wg,
                          uint64_t prefilter_row_bytes) {
  const uint64_t per_row = strips * k * elem_bytes;
  uint64_t by_binding = strips > 1 ? capability::max_binding_bytes() / per_row : n_query;
  if (prefilter_row_bytes > 0) by_binding = std::min(by_binding, capability::max_binding_bytes() / prefilter_row_bytes);
  const uint64_t by_grid = uint64_t(capability::max_workgroups_per_dim()) * per_wg;
  uint64_t rows = std::min({n_query, by_binding, by_grid});
  if (rows < n_query && rows > per_wg) rows -= rows % per_wg;
  return rows;
}

// The k best of every query row's strip candidates (rows x wide).
template <class F>
PrimResult<void> merge_strips(Client& c, Binding cv, Binding ci, Binding out_v, Binding out_i, uint64_t rows,
                              uint64_t wide, uint64_t k) {
  LaunchDims m = merge_launch_dims(uint32_t(rows), wide);
  m.count = launch_dims_1d_folded(uint32_t(rows), 1).count;
  return zorv_kernels::topk::select_k_onepass_indexed::launch<F>(c, m.count, m.size, cv, ci, out_v, out_i,
                                                                 uint32_t(rows), uint32_t(wide), uint32_t(k));
}

// A binding's elements [offset, offset + len).
Binding sub(const Binding& b, uint64_t offset, uint64_t len) { return Binding{b.buffer, b.offset + offset, len}; }

// Prefilter rows and shifted norms of `rows` rows of src, in blocks of rows
// within the kernel's launch budget (a row's work its prefilter row).
template <class F>
PrimResult<void> prefilter_rows(Client& c, const Binding& src, const Binding& colsum, const Binding& out,
                                const Binding& norm, uint64_t rows, uint64_t d, uint32_t cols8, uint64_t n_mean,
                                uint32_t scale) {
  ZORV_CHECK(ke::map_dims(rows, "knn_prefilter_rows"));
  const uint64_t width = 8 * uint64_t(cols8);
  const zorv_device::BlockPlan plan{.kernel = kk::KnnPrefilterRowsInfo,
                                    .elem = runtime::elem_of<F>(),
                                    .items = rows,
                                    .work = zorv_device::per_item(double(width)),
                                    .granule = ke::kMapWidth};
  return zorv_device::for_blocks(c, plan, [&](const zorv_device::Block& b) -> PrimResult<void> {
    ZORV_TRY(LaunchDims dims, ke::map_dims(b.count, "knn_prefilter_rows"));
    return kk::knn_prefilter_rows::launch<F>(c, dims.count, dims.size, sub(src, b.first * d, b.count * d), colsum,
                                             sub(out, b.first * width, b.count * width), sub(norm, b.first, b.count),
                                             uint32_t(b.count), uint32_t(d), cols8, uint32_t(n_mean), scale);
  });
}

// The squared norms of the `rows` rows of a (d features each) into out, in
// blocks of rows within the kernel's launch budget.
template <class F>
PrimResult<void> row_norms(Client& c, const DeviceArray<F>& a, uint64_t rows, uint64_t d, const DeviceArray<F>& out) {
  ZORV_CHECK(ke::map_dims(rows, "row_sumsq"));
  const zorv_device::BlockPlan plan{.kernel = kk::RowSumsqInfo,
                                    .elem = runtime::elem_of<F>(),
                                    .items = rows,
                                    .work = zorv_device::per_item(double(d)),
                                    .granule = ke::kMapWidth};
  return zorv_device::for_blocks(c, plan, [&](const zorv_device::Block& b) -> PrimResult<void> {
    ZORV_TRY(LaunchDims dims, ke::map_dims(b.count, "row_sumsq"));
    return kk::row_sumsq::launch<F>(c, dims.count, dims.size, a.bind(b.first * d, b.count * d),
                                    out.bind(b.first, b.count), uint32_t(b.count), uint32_t(d));
  });
}

}  // namespace

template <class F>
PrimResult<std::pair<DeviceArray<F>, DeviceArray<uint32_t>>> fused_distance_topk(
    BufferPool& pool, const DeviceArray<F>& x, size_t n_query, size_t d, const DeviceArray<F>& y, size_t n_train,
    size_t d_y, size_t k, bool sqrt) {
  return fused_distance_topk_as<F>(pool, choose_fused_kernel(d, sizeof(F), n_train), x, n_query, d, y, n_train, d_y,
                                   k, sqrt);
}

namespace {

// The argument checks of a fused search, in order.
template <class F>
PrimResult<void> check_fused_args(const DeviceArray<F>& x, size_t n_query, size_t d, const DeviceArray<F>& y,
                                  size_t n_train, size_t d_y, size_t k) {
  if (d != d_y) return std::unexpected(PrimError::DimensionMismatch("cols", d, d_y));
  if (!zorv_core::checked::product_is(n_query, d, x.len))
    return std::unexpected(PrimError::ShapeMismatch("x", n_query, d, x.len));
  if (!zorv_core::checked::product_is(n_train, d, y.len))
    return std::unexpected(PrimError::ShapeMismatch("y", n_train, d, y.len));
  if (k == 0 || k > n_train || k > kMaxFusedK)
    return std::unexpected(PrimError::ShapeMismatch("k", 1, k, std::min<uint64_t>(n_train, kMaxFusedK)));
  if (n_query > kMaxFusedQueries) return std::unexpected(PrimError::ShapeMismatch("n_query", n_query, 0, kMaxFusedQueries));
  if (n_train > kU32Max) return std::unexpected(PrimError::PastIndexLimit("cols", n_train));
  if (d > kU32Max) return std::unexpected(PrimError::PastIndexLimit("features", d));
  return {};
}

// The shape of one fused search: the kernel, the sizes, the strips of y and
// the query blocks of x.
struct FusedShape {
  const FusedChoice& choice;
  uint64_t n_query, n_train, d, k;
  uint32_t strips, strip_len;
  uint32_t per_wg;  // query rows a workgroup
  uint64_t block;   // query rows a launch
  uint32_t cols8;   // 8-feature groups of a prefilter row
  bool norm, pre;   // a norm form; the pre-filtered form
};

// The buffers a fused search binds beside x, y and its results: the rows'
// squared norms (the norm forms); y's column sums, the prefilter rows and
// shifted norms of y and of one query block of x (the pre-filtered form); the
// candidates of one query block's strips (more than one strip).
template <class F>
struct FusedBuffers {
  std::optional<ScopedArray<F>> xnorm, ynorm, colsum;
  std::optional<ScopedArray<float>> yp, ys, xp, xs;
  std::optional<ScopedArray<F>> cand_val;
  std::optional<ScopedArray<uint32_t>> cand_idx;
};

// The squared row norms of x and y.
template <class F>
PrimResult<void> norm_inputs(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& y,
                             const FusedShape& sh, FusedBuffers<F>& b) {
  Client& c = pool.client();
  auto sumsq = [&](const DeviceArray<F>& a, size_t rows) -> PrimResult<ScopedArray<F>> {
    ZORV_TRY(auto raw, DeviceArray<F>::empty(pool, rows));
    ScopedArray<F> out(pool, std::move(raw));
    ZORV_CHECK(row_norms<F>(c, a, rows, sh.d, out.get()));
    return out;
  };
  ZORV_TRY(auto xn, sumsq(x, sh.n_query));
  b.xnorm.emplace(std::move(xn));
  ZORV_TRY(auto yn, sumsq(y, sh.n_train));
  b.ynorm.emplace(std::move(yn));
  return {};
}

// The pre-filtered form's inputs: prefilter rows of y (centred on the column
// means, doubled) once, and room for those of one query block of x.
template <class F>
PrimResult<void> prefilter_inputs(BufferPool& pool, const DeviceArray<F>& y, const FusedShape& sh,
                                  FusedBuffers<F>& b) {
  const size_t n_train = sh.n_train, d = sh.d;
  const uint32_t cols8 = sh.cols8;
  ZORV_TRY(auto sums, zorv_prims::reduce::column_reduce<F>(pool, y, n_train, d, zorv_prims::reduce::kOpSum, 1));
  if (!sums) return std::unexpected(PrimError::UnexpectedNone("column_reduce", "knn prefilter"));
  b.colsum.emplace(pool, std::move(*sums));
  ZORV_TRY(auto ypr, DeviceArray<float>::empty(pool, size_t(n_train) * 8 * cols8));
  b.yp.emplace(pool, std::move(ypr));
  ZORV_TRY(auto ysr, DeviceArray<float>::empty(pool, n_train));
  b.ys.emplace(pool, std::move(ysr));
  const size_t xrows = size_t(std::min<uint64_t>(sh.block, sh.n_query));
  ZORV_TRY(auto xpr, DeviceArray<float>::empty(pool, xrows * 8 * cols8));
  b.xp.emplace(pool, std::move(xpr));
  ZORV_TRY(auto xsr, DeviceArray<float>::empty(pool, xrows));
  b.xs.emplace(pool, std::move(xsr));
  return prefilter_rows<F>(pool.client(), y.bind(), b.colsum->bind(), b.yp->bind(), b.ys->bind(), n_train, d, cols8,
                           n_train, 2);
}

// The candidates of one query block's strips.
template <class F>
PrimResult<void> candidate_buffers(BufferPool& pool, const FusedShape& sh, FusedBuffers<F>& b) {
  const size_t cand = size_t(std::min<uint64_t>(sh.block, sh.n_query)) * sh.strips * sh.k;
  ZORV_TRY(auto cv, DeviceArray<F>::empty(pool, cand));
  b.cand_val.emplace(pool, std::move(cv));
  ZORV_TRY(auto ci, DeviceArray<uint32_t>::empty(pool, cand));
  b.cand_idx.emplace(pool, std::move(ci));
  return {};
}

// The k nearest of the query rows [r0, r0 + rows) into out_v and out_i: the
// fused kernel over every strip of y (with more than one strip into the
// candidates, then merged), after the block's prefilter rows in the
// pre-filtered form.
template <class F>
PrimResult<void> search_block(Client& c, const DeviceArray<F>& x, const DeviceArray<F>& y, const FusedShape& sh,
                              const FusedBuffers<F>& b, uint64_t r0, uint64_t rows, Binding out_v, Binding out_i) {
  const FusedChoice& choice = sh.choice;
  const uint64_t d = sh.d, k = sh.k, n_train = sh.n_train;
  const uint32_t strips = sh.strips, strip_len = sh.strip_len, cols8 = sh.cols8;
  const Dim3 grid{strips, uint32_t(ceil_div(rows, sh.per_wg)), 1};
  const Binding xv = x.bind(r0 * d, rows * d);
  // The direct forms bind y in the unused norm slots.
  const Binding xnv = sh.norm ? b.xnorm->bind(r0, rows) : y.bind();
  const Binding yn_bind = sh.norm ? b.ynorm->bind() : y.bind();
  if (sh.pre) {
    ZORV_CHECK(prefilter_rows<F>(c, xv, b.colsum->bind(), b.xp->bind(0, rows * 8 * cols8), b.xs->bind(0, rows), rows,
                                 d, cols8, n_train, 1));
    auto fused = [&](Binding ov, Binding oi) {
      return kk::launch_fused_pre<F>(c, choice.reg, grid, xv, y.bind(), b.xp->bind(0, rows * 8 * cols8),
                                     b.yp->bind(), b.xs->bind(0, rows), b.ys->bind(), ov, oi, uint32_t(rows),
                                     uint32_t(n_train), uint32_t(d), uint32_t(k), strip_len, strips, cols8);
    };
    if (strips == 1) return fused(out_v, out_i);
    const uint64_t wide = uint64_t(strips) * k;
    const Binding cv = b.cand_val->bind(0, rows * wide);
    const Binding ci = b.cand_idx->bind(0, rows * wide);
    ZORV_CHECK(fused(cv, ci));
    return merge_strips<F>(c, cv, ci, out_v, out_i, rows, wide, k);
  }
  if (strips == 1)
    return kk::launch_fused<F>(c, choice.kernel, choice.reg, grid, xv, y.bind(), xnv, yn_bind, out_v, out_i,
                               uint32_t(rows), uint32_t(n_train), uint32_t(d), uint32_t(k), strip_len, strips);
  const uint64_t wide = uint64_t(strips) * k;
  const Binding cv = b.cand_val->bind(0, rows * wide);
  const Binding ci = b.cand_idx->bind(0, rows * wide);
  ZORV_CHECK(kk::launch_fused<F>(c, choice.kernel, choice.reg, grid, xv, y.bind(), xnv, yn_bind, cv, ci,
                                 uint32_t(rows), uint32_t(n_train), uint32_t(d), uint32_t(k), strip_len, strips));
  return merge_strips<F>(c, cv, ci, out_v, out_i, rows, wide, k);
}

}  // namespace

template <class F>
PrimResult<std::pair<DeviceArray<F>, DeviceArray<uint32_t>>> fused_distance_topk_as(
    BufferPool& pool, const FusedChoice& choice, const DeviceArray<F>& x, size_t n_query, size_t d,
    const DeviceArray<F>& y, size_t n_train, size_t d_y, size_t k, bool sqrt) {
  ZORV_CHECK(check_fused_args(x, n_query, d, y, n_train, d_y, k));

  auto plan = strip_plan(choice, n_train, d, k);
  if (!plan) return std::unexpected(PrimError::GeometryOverflow("fused_distance_topk", n_train, d));
  const auto [strips, strip_len] = *plan;
  // 32-bit flat indices: the matrices, and every query row's candidates.
  if (uint64_t(n_query) * d > kU32Max || uint64_t(n_train) * d > kU32Max ||
      uint64_t(n_query) * strips * k > kU32Max || uint64_t(n_query) * k * sizeof(F) > capability::max_binding_bytes())
    return std::unexpected(PrimError::GeometryOverflow("fused_distance_topk", n_query, uint64_t(strips) * k));
  if (n_query == 0) {
    ZORV_TRY(auto v, DeviceArray<F>::empty(pool, 0));
    ZORV_TRY(auto i, DeviceArray<uint32_t>::empty(pool, 0));
    return std::pair{std::move(v), std::move(i)};
  }

  const uint32_t per_wg = kk::query_rows_per_workgroup(choice.kernel, choice.reg);
  const bool pre = choice.kernel == FusedKernel::DirectPreReg;
  const uint32_t cols8 = uint32_t((d + 7) / 8);
  const uint64_t block = query_block_rows(n_query, strips, k, sizeof(F), per_wg, pre ? uint64_t(cols8) * 32 : 0);
  if (block == 0) return std::unexpected(PrimError::GeometryOverflow("fused_distance_topk", n_query, uint64_t(strips) * k));
  const FusedShape sh{choice, n_query, n_train, d, k, strips, strip_len, per_wg, block, cols8,
                      kk::is_norm_form(choice.kernel), pre};
  const size_t total = n_query * k;
  ZORV_TRY(auto vals_raw, DeviceArray<F>::empty(pool, total));
  ScopedArray<F> vals(pool, std::move(vals_raw));
  ZORV_TRY(auto idx_raw, DeviceArray<uint32_t>::empty(pool, total));
  ScopedArray<uint32_t> idx(pool, std::move(idx_raw));

  Client& c = pool.client();
  FusedBuffers<F> b;
  if (sh.norm) ZORV_CHECK(norm_inputs(pool, x, y, sh, b));
  if (pre) ZORV_CHECK(prefilter_inputs(pool, y, sh, b));
  if (strips > 1) ZORV_CHECK(candidate_buffers(pool, sh, b));
  // Blocks of whole workgroups within the fused kernel's launch budget too.
  const zorv_device::BlockPlan query_blocks{.kernel = kk::info_of(choice.kernel),
                                            .elem = runtime::elem_of<F>(),
                                            .items = n_query,
                                            .work = zorv_device::per_item(kk::fused_row_work(n_train, d)),
                                            .granule = per_wg,
                                            .max_block = block};
  ZORV_CHECK(zorv_device::for_blocks(c, query_blocks, [&](const zorv_device::Block& blk) {
    return search_block(c, x, y, sh, b, blk.first, blk.count, vals.bind(blk.first * k, blk.count * k),
                        idx.bind(blk.first * k, blk.count * k));
  }));
  if (sqrt) {
    ZORV_CHECK(ke::map_dims(total, "sqrt_elem"));
    ZORV_CHECK(launch_blocks::for_map_blocks(c, ke::SqrtElemInfo, runtime::elem_of<F>(), total, "sqrt_elem",
                                             [&](uint64_t e0, uint64_t count, const LaunchDims& g) {
                                               return ke::sqrt_elem::launch<F>(c, g.count, g.size,
                                                                               vals.bind(e0, count),
                                                                               vals.bind(e0, count));
                                             }));
  }
  return std::pair{vals.take(), idx.take()};
}

template <class F>
PrimResult<DeviceArray<F>> knn_regress_mean_gather(BufferPool& pool, const DeviceArray<F>& y_train,
                                                   const DeviceArray<uint32_t>& idx, size_t n_query, size_t k,
                                                   size_t n_train) {
  if (n_query == 0 || k == 0) return std::unexpected(PrimError::ShapeMismatch("k", n_query, k, idx.len));
  if (!zorv_core::checked::product_is(n_query, k, idx.len))
    return std::unexpected(PrimError::ShapeMismatch("idx", n_query, k, idx.len));
  if (y_train.len != n_train || n_train == 0)
    return std::unexpected(PrimError::ShapeMismatch("y_train", n_train, 1, y_train.len));
  if (n_query > kU32Max) return std::unexpected(PrimError::PastIndexLimit("n_query", n_query));
  if (k > kU32Max) return std::unexpected(PrimError::PastIndexLimit("k", k));
  if (n_train > kU32Max) return std::unexpected(PrimError::PastIndexLimit("n_train", n_train));
  if (uint64_t(n_query) * k > kU32Max)
    return std::unexpected(PrimError::GeometryOverflow("knn_regress_mean", n_query, k));
  ZORV_CHECK(ke::map_dims(n_query, "knn_regress_mean"));

  ZORV_TRY(auto out_raw, DeviceArray<F>::empty(pool, n_query));
  ScopedArray<F> out(pool, std::move(out_raw));
  ZORV_TRY(auto oob_raw, DeviceArray<uint32_t>::empty(pool, n_query));
  ScopedArray<uint32_t> oob(pool, std::move(oob_raw));
  // The query rows in blocks within the kernel's launch budget, each over
  // ranges of its neighbours within the loop budget (shorter only where a
  // block's rows over one would take far past the launch budget); the
  // compensation of a walk split over launches is carried in `comp`.
  const uint64_t budget = capability::loop_budget();
  const uint64_t range = std::max<uint64_t>(1, budget > 2 * kLoopMargin ? budget - kLoopMargin : budget / 2);
  std::optional<ScopedArray<F>> comp;
  if (k > 1) {
    ZORV_TRY(auto cr, DeviceArray<F>::empty(pool, n_query));
    comp.emplace(pool, std::move(cr));
  }
  Client& c = pool.client();
  const zorv_device::BlockPlan plan{.kernel = kk::KnnRegressMeanInfo,
                                    .elem = runtime::elem_of<F>(),
                                    .items = n_query,
                                    .work = zorv_device::per_item_and_entry(1.0, 1.0),
                                    .granule = ke::kMapWidth,
                                    .slices = k,
                                    .max_slice = range};
  ZORV_CHECK(zorv_device::for_blocks(c, plan, [&](const zorv_device::Block& b) -> PrimResult<void> {
    ZORV_TRY(LaunchDims dims, ke::map_dims(b.count, "knn_regress_mean"));
    const Binding ob = out.bind(b.first, b.count);
    return kk::knn_regress_mean::launch<F>(c, dims.count, dims.size, y_train.bind(), idx.bind(b.first * k, b.count * k),
                                           ob, oob.bind(b.first, b.count), comp ? comp->bind(b.first, b.count) : ob,
                                           uint32_t(b.count), uint32_t(k), uint32_t(n_train),
                                           uint32_t(b.slice_first), uint32_t(b.slice_end()));
  }));
  pool.readbacks++;
  ZORV_TRY(const std::vector<uint32_t> flags, oob.read("knn_regress_mean"));
  for (size_t q = 0; q < flags.size(); ++q)
    if (flags[q] != 0) return std::unexpected(PrimError::ShapeMismatch("knn.train_idx", q, k, n_train));
  return out.take();
}

#define ZORV_KNN_PRIM_INST(F)                                                                                     \
  template PrimResult<std::pair<DeviceArray<F>, DeviceArray<uint32_t>>> fused_distance_topk<F>(                   \
      BufferPool&, const DeviceArray<F>&, size_t, size_t, const DeviceArray<F>&, size_t, size_t, size_t, bool);    \
  template PrimResult<std::pair<DeviceArray<F>, DeviceArray<uint32_t>>> fused_distance_topk_as<F>(                \
      BufferPool&, const FusedChoice&, const DeviceArray<F>&, size_t, size_t, const DeviceArray<F>&, size_t,      \
      size_t, size_t, bool);                                                                                      \
  template PrimResult<DeviceArray<F>> knn_regress_mean_gather<F>(BufferPool&, const DeviceArray<F>&,               \
                                                                 const DeviceArray<uint32_t>&, size_t, size_t,   \
                                                                 size_t);
ZORV_KNN_PRIM_INST(float)
ZORV_KNN_PRIM_INST(double)
#undef ZORV_KNN_PRIM_INST

}  // namespace zorv_prims::knn
