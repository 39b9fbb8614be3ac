/*
 * Runs the device side of k-means: assigning rows to centres, summing rows per cluster, counting
 * label changes, k-means++ seeding and some statistics, plus a host routine that refills empty
 * clusters. The functions in pass check binding lengths and u32 index products, then cut a
 * kernel's work into launches through for_blocks. The functions after them check array shapes,
 * choose a kernel path, take pooled scratch arrays and call those passes. Reductions go in two
 * steps: rows are folded into per-block partials laid out by a BlockPlan, then the partials are
 * folded on the device or, in double, on the host. Centroid sums and label changes can be queued
 * first and read later, so a caller may launch other work in between.
 */
#include "prims/kmeans.hpp"

#include "core/format.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/launch_blocks.hpp"
#include "kernels/elementwise.hpp"
#include "kernels/kmeans.hpp"
#include "prims/gemm.hpp"
#include "prims/rng.hpp"

namespace zorv_prims::kmeans {

using device_array::ScopedArray;
using runtime::Dim3;
using runtime::ElemType;
using runtime::KernelDef;
using runtime::elem_of;
using zorv_device::Block;
using zorv_device::for_blocks;
using zorv_device::per_item;
using zorv_device::per_item_and_entry;
namespace kk = zorv_kernels::kmeans;

namespace {

// The largest value the kernels can index with. It is itself allowed, so the tests against it use
// > and not >=.
constexpr uint64_t kU32Max = 4294967295ull;

// Built from quotient and remainder, so it does not wrap for a near the top of size_t as (a + b -
// 1) / b would. ceil_div(1000, 256) is 3 + 1 = 4 and ceil_div(0, b) is 0; b must not be 0.
size_t ceil_div(size_t a, size_t b) { return a / b + (a % b != 0); }

// What counts is whether abflag::var yields a value for the name; the value itself is not looked
// at here. The path switches in this file (KM_GEMM, KM_ASSIGN_C1, KM_SUMS_GATHER, KM_GEMM_SUMS) go
// through it.
bool present(const char* name) { return abflag::var(name).has_value(); }

// n·d against the length of x (ShapeMismatch "x" when it overflows or differs).
PrimResult<void> check_x(size_t x_len, size_t n, size_t d) {
  uint64_t nd = 0;
  // The overflow test has to come first: a product that wrapped past 64 bits could equal x_len by
  // chance, and the builtin leaves the wrapped value in nd.
  if (__builtin_mul_overflow(uint64_t(n), uint64_t(d), &nd) || nd != x_len)
    return std::unexpected(PrimError::ShapeMismatch("x", n, d, x_len));
  return {};
}
// The same, and n, d not 0 (the block geometries divide by n, and d = 0
// leaves per-cluster counts unwritten).
PrimResult<void> check_x_nonempty(size_t x_len, size_t n, size_t d) {
  // Tested apart from the product, because n = 0 or d = 0 gives n·d = 0, which an empty x would
  // match in check_x.
  if (n == 0 || d == 0) return std::unexpected(PrimError::ShapeMismatch("x", n, d, x_len));
  return check_x(x_len, n, d);
}
PrimResult<void> check_k(size_t k, size_t n) {
  // Accepts k from 1 to n. The error carries n in its last place, so a caller sees the bound that
  // k was held against.
  if (k == 0 || k > n) return std::unexpected(PrimError::ShapeMismatch("k", 1, k, n));
  return {};
}
// A size handed to the kernels as u32.
PrimResult<void> check_u32(const char* name, size_t v) {
  if (uint64_t(v) > kU32Max) return std::unexpected(PrimError::PastIndexLimit(name, v));
  return {};
}

// Narrows without a check of its own. Both fields are at most n for a plan made by
// plan_with_target, so the callers' earlier u32 test of n covers them.
kk::Blocks blocks_of(const BlockPlan& p) { return {uint32_t(p.nblocks), uint32_t(p.rows_per_block)}; }

// Cuts n rows into at most target blocks of equal size, the last one possibly shorter. For n = 10
// and target 4, rows_per_block is 3 and nblocks is 4; for n = 9 it is 3 and 3, fewer than asked.
// nblocks * rows_per_block is at least n, which pass::check_blocks requires. n must be at least 1,
// since with n = 0 the second division would have 0 as its divisor.
BlockPlan plan_with_target(size_t n, size_t target) {
  target = std::max<size_t>(target, 1);
  BlockPlan p;
  p.rows_per_block = ceil_div(n, target);
  p.nblocks = ceil_div(n, p.rows_per_block);
  return p;
}

template <class F>
Binding rows_of(const DeviceArray<F>& a, size_t r0, size_t rows, size_t width) {
  // Offsets and lengths are in elements, not bytes: row r0 of a row-major array with the given
  // width starts at element r0 * width.
  return a.bind(r0 * width, rows * width);
}

// Rows per block of a path that holds a rows × width matrix of F: as many as
// keep it within one storage binding, at most n, at least 1.
template <class F>
size_t binding_rows(size_t n, size_t width) {
  // A width of 0 counts as 1, so the division below has a divisor.
  const uint64_t per_row = uint64_t(std::max<size_t>(width, 1)) * sizeof(F);
  // The upper bound is raised to 1 for n = 0, since std::clamp needs its low bound not to exceed
  // its high one. With width 1000, float and a limit of 134217728 bytes, a row takes 4000 bytes
  // and 33554 rows fit. A row wider than the limit still yields 1.
  return std::clamp<uint64_t>(capability::max_binding_bytes() / per_row, 1, std::max<size_t>(n, 1));
}

// The matrix-product assignment of rows [r0, r0 + rows): dmat = x·cᵀ, then
// ‖x‖² + ‖c‖² − 2·dmat clamped at 0, in place.
template <class F>
PrimResult<void> gemm_distances(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& centers,
                                const DeviceArray<F>& xnorm, const DeviceArray<F>& cnorm, const DeviceArray<F>& dmat,
                                size_t r0, size_t rows, size_t d, size_t k) {
  using gemm::MatView;
  // The product covers the rows from r0 on, through the view offset r0 * d into x, and writes them
  // from row 0 of dmat. The k x d centres are viewed transposed, so no transposed copy of them is
  // made here.
  ZORV_CHECK(gemm::gemm_view<F>(pool, x, MatView::row_major(rows, d, r0 * d), centers,
                                MatView::row_major(k, d).transposed(), dmat, MatView::row_major(rows, k)));
  namespace ew = zorv_kernels::elementwise;
  // The whole rows x k grid is tested before the first block, so a refusal comes before part of
  // dmat has been overwritten in place.
  ZORV_CHECK(ew::dist_combine_clamp::dims(rows, k));
  // The combination in blocks of whole rows of about one launch's budget
  // (k invocations a row).
  Client& client = pool.client();
  return for_blocks(client,
                    {.kernel = ew::DistCombineClampInfo, .elem = runtime::elem_of<F>(), .items = rows,
                     .work = per_item(double(k))},
                    [&](const Block& b) -> PrimResult<void> {
                      // i0 counts from the start of dmat, which holds just this row block, while
                      // xnorm spans all rows of x. With r0 = 1000, i0 = 64 and k = 8, dmat is
                      // bound from element 512 and xnorm from element 1064.
                      const size_t i0 = b.first, m = b.count;
                      ZORV_TRY(const auto g, ew::dist_combine_clamp::dims(m, k));
                      // dmat is bound twice over the same range, as the product read and as the
                      // distance written, so the raw products are gone after this launch. cnorm is
                      // bound whole because each row is combined with all k centres.
                      return ew::dist_combine_clamp::launch<F>(client, g.count, g.size, dmat.bind(i0 * k, m * k),
                                                               xnorm.bind(r0 + i0, m), cnorm.bind(),
                                                               dmat.bind(i0 * k, m * k), uint32_t(m), uint32_t(k));
                    });
}

}  // namespace

// ---- whole passes of the kernels --------------------------------------------------

namespace pass {

namespace {

// One past the largest u32, so product_u32 refuses with >=. It is the same limit as kU32Max,
// stated as an exclusive bound.
constexpr uint64_t kU32Span = uint64_t(1) << 32;

// a·b as a u32 index product, or GeometryOverflow naming it.
PrimResult<uint32_t> product_u32(const char* name, uint32_t a, uint32_t b) {
  // Widened before the multiplication, so the product is exact in 64 bits. 65535 * 65537 =
  // 4294967295 still passes, while 65536 * 65536 = 2^32 is refused.
  const uint64_t p = uint64_t(a) * b;
  if (p >= kU32Span) return std::unexpected(PrimError::GeometryOverflow(name, a, b));
  return uint32_t(p);
}

// A binding that must hold at least rows·cols elements.
PrimResult<void> check_len(const char* name, const Binding& b, uint64_t rows, uint64_t cols) {
  // A longer binding is accepted. The product rows * cols is formed in 64 bits, and the passes
  // that hand in a product as rows have already held the full index product to u32.
  if (b.len < rows * cols) return std::unexpected(PrimError::ShapeMismatch(name, rows, cols, b.len));
  return {};
}

// Blocks that leave no row of n outside them.
PrimResult<void> check_blocks(Blocks b, uint32_t n) {
  // The product may exceed n, in which case trailing blocks are short or hold no row. With 4
  // blocks of 250 rows, n = 1000 and n = 900 pass and n = 1001 is refused.
  if (uint64_t(b.nblocks) * b.rows_per_block < n)
    return std::unexpected(PrimError::ShapeMismatch("nblocks", b.nblocks, b.rows_per_block, n));
  return {};
}

// The rows [r0, r0 + rows) of a binding of rows of `width` elements.
Binding sub_rows(const Binding& b, uint64_t r0, uint64_t rows, uint64_t width) {
  // Adds to the offset the binding already has, so a caller's own sub-range is kept. No bounds are
  // tested here: the passes check the full length first, and the blocks stay within those rows.
  return Binding{b.buffer, b.offset + r0 * width, rows * width};
}

// A block's feature (or centre) range as the kernels take it.
uint32_t j0_of(const Block& b) { return uint32_t(b.slice_first); }
uint32_t j1_of(const Block& b) { return uint32_t(b.slice_end()); }

// Both distance kernels: checks, then blocks of rows (whole workgroups of
// them) of about one launch's budget, k·d terms a row, each over the folded
// grid of `threads_per_row` invocations a row and over the feature ranges.
template <class F, class Launch>
PrimResult<void> distances(Launch launch, const KernelDef& kernel, Client& client, const Binding& x,
                           const Binding& centers, const Binding& dmat, uint32_t n, uint32_t d, uint32_t k,
                           uint32_t threads_per_row) {
  // The product is not kept; the check is what makes the u32 arithmetic below exact. rows *
  // threads_per_row is at most n * k, so it cannot wrap in the launch.
  ZORV_CHECK(product_u32("n*k", n, k));
  ZORV_CHECK(product_u32("n*d", n, d));
  ZORV_CHECK(product_u32("k*d", k, d));
  ZORV_CHECK(check_len("x", x, n, d));
  ZORV_CHECK(check_len("centers", centers, k, d));
  ZORV_CHECK(check_len("dmat", dmat, n, k));
  // threads_per_row ≤ k, so this product fits once n·k does.
  if (uint64_t(n) * threads_per_row == 0) return {};
  // The entry work k times the d feature slices makes the k·d terms of a row. When d exceeds
  // loop_range(), one row block takes several launches over successive feature ranges, and dmat is
  // the one output they share, so its values are complete once the whole call has run.
  return for_blocks(client,
                    {.kernel = kernel, .elem = elem_of<F>(), .items = n, .work = per_item_and_entry(0, k),
                     .granule = kk::kWidth, .slices = d, .max_slice = kk::loop_range()},
                    [&](const Block& b) {
                      const uint32_t rows = uint32_t(b.count);
                      const auto g = launch_dims_1d_folded(rows * threads_per_row, kk::kWidth);
                      // x and dmat are rebased to the block, so the kernel sees its rows counted
                      // from 0. The centres stay whole, as any row may be compared with any of
                      // them.
                      return launch(client, g.count, g.size, sub_rows(x, b.first, rows, d), centers,
                                    sub_rows(dmat, b.first, rows, k), rows, d, k, j0_of(b), j1_of(b));
                    });
}

// The plan of a row-block kernel's row offsets [0, rows_per_block): each
// launch walks the rows of every block at its offsets, `per_offset` units of
// work an offset (the kernel's invocations), in ranges of at most `most`
// offsets (a loop limit) and about one launch's budget. Blocks of no rows
// still write their outputs.
zorv_device::BlockPlan offsets_plan(const KernelDef& kernel, ElemType elem, Blocks blocks, uint32_t per_offset,
                                    uint32_t most) {
  // The floor of 1 on max_block keeps a range from holding no offset. The work of an offset is the
  // number of invocations, since each invocation takes one row of its block at each offset: 4
  // blocks, k = 8 and d = 16 make 512 invocations and so 512 units an offset.
  return {.kernel = kernel, .elem = elem, .items = blocks.rows_per_block, .work = per_item(double(per_offset)),
          .max_block = std::max<uint32_t>(most, 1), .launch_when_empty = true};
}

}  // namespace

// Fills dmat with the n x k distances, formed directly from the coordinates, with one invocation
// for each row and centre pair. The lambda gives the kernel's launch the parameter list that
// distances calls, so the checks and the splitting are shared with the four-centre variant.
template <class F>
PrimResult<void> dist_direct_2d(Client& client, const Binding& x, const Binding& centers, const Binding& dmat,
                                uint32_t n, uint32_t d, uint32_t k) {
  auto one = [](Client& c, Dim3 cnt, Dim3 sz, Binding a, Binding b, Binding o, uint32_t n_, uint32_t d_, uint32_t k_,
                uint32_t j0, uint32_t j1) {
    return kk::dist_direct_2d::launch<F>(c, cnt, sz, a, b, o, n_, d_, k_, j0, j1);
  };
  return distances<F>(one, kk::DistDirect2dInfo, client, x, centers, dmat, n, d, k, k);
}

// The same n x k output as dist_direct_2d, with four centres handled by one invocation. The
// invocation count changes, while the work estimate passed on stays at k terms per row and
// feature.
template <class F>
PrimResult<void> dist_direct_2d_c4(Client& client, const Binding& x, const Binding& centers, const Binding& dmat,
                                   uint32_t n, uint32_t d, uint32_t k) {
  auto one = [](Client& c, Dim3 cnt, Dim3 sz, Binding a, Binding b, Binding o, uint32_t n_, uint32_t d_, uint32_t k_,
                uint32_t j0, uint32_t j1) {
    return kk::dist_direct_2d_c4::launch<F>(c, cnt, sz, a, b, o, n_, d_, k_, j0, j1);
  };
  // k ≤ 2^32 − 1, so (k + 3) / 4 is formed without wrapping in 64 bits.
  const uint32_t groups = uint32_t((uint64_t(k) + 3) / 4);
  // With k = 10, groups is (10 + 3) / 4 = 3, so 1000 rows take 3000 invocations where the
  // single-centre kernel takes 10000. The last group then covers just two centres.
  return distances<F>(one, kk::DistDirect2dC4Info, client, x, centers, dmat, n, d, k, groups);
}

// Reduces each row of dmat to the index of its least entry in labels and that entry in dist.
// Beyond loop_range() centres, a row is scanned by several launches; labels and dist are the only
// outputs bound, so they hold the running minimum in between.
template <class F>
PrimResult<void> argmin_dist_rows(Client& client, const Binding& dmat, const Binding& labels, const Binding& dist,
                                  uint32_t n, uint32_t k) {
  ZORV_CHECK(product_u32("n*k", n, k));
  ZORV_CHECK(check_len("dmat", dmat, n, k));
  ZORV_CHECK(check_len("labels", labels, n, 1));
  ZORV_CHECK(check_len("dist", dist, n, 1));
  if (n == 0) return {};
  // Blocks of rows, k terms a row, each over the centre ranges.
  return for_blocks(client,
                    {.kernel = kk::ArgminDistRowsInfo, .elem = elem_of<F>(), .items = n,
                     .work = per_item_and_entry(0, 1), .granule = kk::kWidth, .slices = k,
                     .max_slice = kk::loop_range()},
                    [&](const Block& b) {
                      const uint32_t rows = uint32_t(b.count);
                      // One invocation a row, so the folded grid needs no factor of k; the centre
                      // loop runs inside the invocation over [j0, j1).
                      const auto g = launch_dims_1d_folded(rows, kk::kWidth);
                      return kk::argmin_dist_rows::launch<F>(client, g.count, g.size, sub_rows(dmat, b.first, rows, k),
                                                             sub_rows(labels, b.first, rows, 1),
                                                             sub_rows(dist, b.first, rows, 1), rows, k, j0_of(b),
                                                             j1_of(b));
                    });
}

// Writes to out, for each row, its squared distance to the centre its label names. centers has no
// length check, because k is not a parameter here: the caller must make sure that each label times
// d plus d stays within it.
template <class F>
PrimResult<void> inertia_rows(Client& client, const Binding& x, const Binding& centers, const Binding& labels,
                              const Binding& out, uint32_t n, uint32_t d) {
  ZORV_CHECK(product_u32("n*d", n, d));
  ZORV_CHECK(check_len("x", x, n, d));
  ZORV_CHECK(check_len("labels", labels, n, 1));
  ZORV_CHECK(check_len("out", out, n, 1));
  if (n == 0) return {};
  return for_blocks(client,
                    {.kernel = kk::InertiaRowsInfo, .elem = elem_of<F>(), .items = n, .work = per_item_and_entry(0, 1),
                     .granule = kk::kWidth, .slices = d, .max_slice = kk::loop_range()},
                    [&](const Block& b) {
                      const uint32_t rows = uint32_t(b.count);
                      const auto g = launch_dims_1d_folded(rows, kk::kWidth);
                      return kk::inertia_rows::launch<F>(client, g.count, g.size, sub_rows(x, b.first, rows, d),
                                                         centers, sub_rows(labels, b.first, rows, 1),
                                                         sub_rows(out, b.first, rows, 1), rows, d, j0_of(b), j1_of(b));
                    });
}

// Sums the squares of each row into out. It serves any row-major matrix: assign_min calls it with
// the k centres as the rows to get the centre norms of the matrix-product path.
template <class F>
PrimResult<void> row_sqnorm(Client& client, const Binding& x, const Binding& out, uint32_t n, uint32_t d) {
  ZORV_CHECK(product_u32("n*d", n, d));
  ZORV_CHECK(check_len("x", x, n, d));
  ZORV_CHECK(check_len("out", out, n, 1));
  if (n == 0) return {};
  return for_blocks(client,
                    {.kernel = kk::RowSqnormInfo, .elem = elem_of<F>(), .items = n, .work = per_item_and_entry(0, 1),
                     .granule = kk::kWidth, .slices = d, .max_slice = kk::loop_range()},
                    [&](const Block& b) {
                      const uint32_t rows = uint32_t(b.count);
                      const auto g = launch_dims_1d_folded(rows, kk::kWidth);
                      return kk::row_sqnorm::launch<F>(client, g.count, g.size, sub_rows(x, b.first, rows, d),
                                                       sub_rows(out, b.first, rows, 1), rows, d, j0_of(b), j1_of(b));
                    });
}

// Lowers min_d2 to the squared distance from each row to the row center_idx, where that is
// smaller. On the first centre the caller sets first, since min_d2 then holds no distances yet;
// later calls pass false and build on what the earlier ones left. Calls for successive centres
// must therefore use the same min_d2.
template <class F>
PrimResult<void> kmeanspp_mind2(BufferPool& pool, const Binding& x, const Binding& min_d2, uint32_t center_idx,
                                bool first, uint32_t n, uint32_t d) {
  ZORV_CHECK(product_u32("n*d", n, d));
  ZORV_CHECK(check_len("x", x, n, d));
  ZORV_CHECK(check_len("min_d2", min_d2, n, 1));
  // The centre is itself a row of x, so its index must be below n. An empty x is refused here too,
  // as no index is below 0.
  if (center_idx >= n) return std::unexpected(PrimError::ShapeMismatch("center_idx", center_idx, 1, n));
  Client& client = pool.client();
  const uint32_t flag = first ? 1u : 0u;
  if (n == 0) return {};
  // The rows [row0, end) of each launch are absolute (the centre row may lie
  // anywhere), in blocks of about one launch's budget, d terms a row.
  if (kk::assign_rows_fused::supported(d))
    return for_blocks(client,
                      {.kernel = kk::KmeansppMind2Info, .elem = elem_of<F>(), .items = n, .work = per_item(double(d)),
                       .granule = kk::kWidth},
                      [&](const Block& b) {
                        const auto g = launch_dims_1d_folded(uint32_t(b.count), kk::kWidth);
                        // This variant takes no feature range: for the d it supports, the whole
                        // feature loop is run in one launch, so no partial sums are needed.
                        return kk::kmeanspp_mind2::launch_unrolled<F>(client, g.count, g.size, x, min_d2, center_idx,
                                                                      flag, uint32_t(b.end()), d, uint32_t(b.first));
                      });
  // The partial sums of a feature loop split over launches, taken at the
  // first launch that does not cover every feature.
  std::optional<ScopedArray<F>> part;
  return for_blocks(client,
                    {.kernel = kk::KmeansppMind2Info, .elem = elem_of<F>(), .items = n,
                     .work = per_item_and_entry(0, 1), .granule = kk::kWidth, .slices = d,
                     .max_slice = kk::loop_range()},
                    [&](const Block& b) -> PrimResult<void> {
                      // slice_count below d means the feature loop did not fit one launch. The
                      // array is taken once and has n entries because rows are addressed
                      // absolutely, so later blocks reuse it. It is declared outside the lambda so
                      // that the sums outlive a single launch.
                      if (b.slice_count < d && !part) {
                        ZORV_TRY(auto p, ScopedArray<F>::empty(pool, n));
                        part.emplace(std::move(p));
                      }
                      const auto g = launch_dims_1d_folded(uint32_t(b.count), kk::kWidth);
                      // The kernel needs something bound in the partial-sum place even when the
                      // features are not split; min_d2 then fills it and no extra array is taken.
                      return kk::kmeanspp_mind2::launch<F>(client, g.count, g.size, x, min_d2,
                                                           part ? part->bind() : min_d2, center_idx, flag,
                                                           uint32_t(b.end()), d, j0_of(b), j1_of(b),
                                                           uint32_t(b.first));
                    });
}

// Copies row idx[i] of x to row i of out. n is not a parameter, so neither the length of x nor the
// indices are tested here; gather_rows_device does both before it calls this.
template <class F>
PrimResult<void> gather_rows_idx(Client& client, const Binding& x, const Binding& idx, const Binding& out, uint32_t d,
                                 uint32_t k) {
  ZORV_TRY(const uint32_t kd, product_u32("k*d", k, d));
  ZORV_CHECK(check_len("idx", idx, k, 1));
  ZORV_CHECK(check_len("out", out, k, d));
  if (kd == 0) return {};
  // Blocks of output rows, d elements a row.
  return for_blocks(client,
                    {.kernel = kk::GatherRowsIdxInfo, .elem = elem_of<F>(), .items = k, .work = per_item(double(d))},
                    [&](const Block& b) {
                      const uint32_t rows = uint32_t(b.count);
                      // One invocation for each output element. rows * d is at most k * d, which
                      // was held to u32 above, so the product cannot wrap.
                      const auto g = launch_dims_1d_folded(rows * d, kk::kWidth);
                      // idx and out are cut to the block, while x is bound whole because the
                      // indices in idx count from its first row.
                      return kk::gather_rows_idx::launch<F>(client, g.count, g.size, x, sub_rows(idx, b.first, rows, 1),
                                                            sub_rows(out, b.first, rows, d), d, rows);
                    });
}

// Finds the nearest centre of each row in one kernel, without a distance matrix in between, for
// those d the kernel supports. It therefore needs no n * k index product, unlike the passes that
// go through dmat.
template <class F>
PrimResult<void> assign_rows_fused(Client& client, const Binding& x, const Binding& centers, const Binding& labels,
                                   const Binding& dist, uint32_t n, uint32_t d, uint32_t k) {
  ZORV_CHECK(product_u32("n*d", n, d));
  ZORV_CHECK(product_u32("k*d", k, d));
  ZORV_CHECK(check_len("x", x, n, d));
  ZORV_CHECK(check_len("centers", centers, k, d));
  ZORV_CHECK(check_len("labels", labels, n, 1));
  ZORV_CHECK(check_len("dist", dist, n, 1));
  if (!kk::assign_rows_fused::supported(d))
    return std::unexpected(PrimError::ShapeMismatch("assign_rows_fused", d, 1, kk::kFusedMaxFeatures));
  if (n == 0 || k == 0) return {};
  // Rows an invocation from the whole assignment; blocks of whole
  // workgroups of rows of about one launch's budget, k·d terms a row, each
  // over the centre ranges.
  const uint32_t per = kk::assign_rows_fused::rows_per_invocation(n, d, k);
  // The granule is in rows: a full workgroup has kFusedWidth invocations of per rows each, so a
  // block boundary does not split a group. per comes from the whole assignment and stays the same
  // for shorter blocks.
  return for_blocks(client,
                    {.kernel = kk::AssignRowsFusedInfo, .elem = elem_of<F>(), .items = n,
                     .work = per_item_and_entry(0, d), .granule = per * kk::kFusedWidth, .slices = k,
                     .max_slice = kk::loop_range()},
                    [&](const Block& b) {
                      const uint32_t rows = uint32_t(b.count);
                      // Rounded up so that a remainder of rows gets an invocation of its own: 10
                      // rows at 4 an invocation give 2 + 1 = 3. Written with quotient and
                      // remainder, it cannot wrap near the top of u32.
                      const uint32_t items = rows / per + (rows % per != 0 ? 1u : 0u);
                      const auto g = launch_dims_1d_folded(items, kk::kFusedWidth);
                      return kk::assign_rows_fused::launch<F>(client, g.count, g.size, sub_rows(x, b.first, rows, d),
                                                              centers, sub_rows(labels, b.first, rows, 1),
                                                              sub_rows(dist, b.first, rows, 1), rows, d, k, j0_of(b),
                                                              j1_of(b), per);
                    });
}

// Accumulates each block's k x d sums in workgroup memory and writes them to psums, with the
// cluster counts to pcounts when counts is set. A row adds its d values just to its own cluster,
// so all rows together cost about n·d terms. The k·d sums must fit the device's shared memory.
template <class F>
PrimResult<void> centroid_sumcount_shared(Client& client, const Binding& x, const Binding& labels, const Binding& psums,
                                          const Binding& pcounts, uint32_t n, uint32_t d, uint32_t k, Blocks blocks,
                                          bool counts) {
  namespace sh = kk::centroid_sumcount_shared;
  ZORV_CHECK(product_u32("n*d", n, d));
  ZORV_TRY(const uint32_t kd, product_u32("k*d", k, d));
  ZORV_CHECK(product_u32("nblocks*k*d", blocks.nblocks, kd));
  ZORV_CHECK(check_len("x", x, n, d));
  ZORV_CHECK(check_len("labels", labels, n, 1));
  ZORV_CHECK(check_len("psums", psums, uint64_t(blocks.nblocks) * k, d));
  // pcounts is tested just when this kernel is to fill it. Otherwise it is still passed on, and
  // the caller has to fill it by count_blocked.
  if (counts) ZORV_CHECK(check_len("pcounts", pcounts, blocks.nblocks, k));
  ZORV_CHECK(check_blocks(blocks, n));
  if (!sh::fits(k, d, sizeof(F), counts))
    return std::unexpected(PrimError::GeometryOverflow("centroid_sumcount_shared", uint64_t(kd) * sizeof(F),
                                                       capability::active_max_shared_memory()));
  // 4-wide elements need 4-aligned bindings.
  if (d % 4 == 0 && (x.offset % 4 != 0 || psums.offset % 4 != 0))
    return std::unexpected(PrimError::ShapeMismatch("x", x.offset, 4, 0));
  if (blocks.nblocks == 0 || kd == 0) return {};
  // One workgroup for each block, since the sums of a block live in that group's memory. With a
  // width of 1, g.count counts blocks; g.size is not handed to the launch.
  const auto g = launch_dims_1d_folded(blocks.nblocks, 1);
  // Each row offset walks a row of every block: nblocks·d terms.
  return for_blocks(client,
                    {.kernel = kk::CentroidSumcountSharedInfo, .elem = elem_of<F>(), .items = blocks.rows_per_block,
                     .work = per_item(double(blocks.nblocks) * d), .max_block = sh::offsets_per_launch(k, d),
                     .launch_when_empty = true},
                    [&](const Block& b) {
                      return sh::launch<F>(client, g.count, x, labels, psums, pcounts, n, d, k, blocks, counts,
                                           uint32_t(b.first), uint32_t(b.end()));
                    });
}

// Computes the same partials as the shared-memory kernel without its memory limit: each (block,
// cluster, feature) entry has an invocation that walks all rows of its block and picks those with
// its label. The price is a factor of k. For n = 1024, k = 8, d = 16 and 4 blocks of 256 rows that
// is 512 * 256 = 131072 steps, against 4 * 16 * 256 = 16384.
template <class F>
PrimResult<void> centroid_sumcount_blocked(Client& client, const Binding& x, const Binding& labels,
                                           const Binding& psums, const Binding& pcounts, uint32_t n, uint32_t d,
                                           uint32_t k, Blocks blocks) {
  ZORV_CHECK(product_u32("n*d", n, d));
  ZORV_TRY(const uint32_t kd, product_u32("k*d", k, d));
  // The number of psums entries and of invocations alike, so it must fit u32 for the kernel's
  // index and for the launch grid.
  ZORV_TRY(const uint32_t count, product_u32("nblocks*k*d", blocks.nblocks, kd));
  ZORV_CHECK(check_len("x", x, n, d));
  ZORV_CHECK(check_len("labels", labels, n, 1));
  ZORV_CHECK(check_len("psums", psums, uint64_t(blocks.nblocks) * k, d));
  ZORV_CHECK(check_len("pcounts", pcounts, blocks.nblocks, k));
  ZORV_CHECK(check_blocks(blocks, n));
  if (count == 0) return {};
  const auto g = launch_dims_1d_folded(count, kk::kWidth);
  return for_blocks(client,
                    offsets_plan(kk::CentroidSumcountBlockedInfo, elem_of<F>(), blocks, count, kk::loop_range()),
                    [&](const Block& b) {
                      return kk::centroid_sumcount_blocked::launch<F>(client, g.count, g.size, x, labels, psums,
                                                                      pcounts, n, d, k, blocks, uint32_t(b.first),
                                                                      uint32_t(b.end()));
                    });
}

// Folds the nblocks partial slabs of k x d sums and k counts into one of each. A launch takes a
// range of blocks, and sums and counts are the only outputs, so with several launches they hold
// running totals until the last one.
template <class F>
PrimResult<void> centroid_reduce_partials(Client& client, const Binding& psums, const Binding& pcounts,
                                          const Binding& sums, const Binding& counts, uint32_t d, uint32_t k,
                                          uint32_t nblocks) {
  ZORV_TRY(const uint32_t kd, product_u32("k*d", k, d));
  ZORV_CHECK(product_u32("nblocks*k*d", nblocks, kd));
  ZORV_CHECK(check_len("psums", psums, uint64_t(nblocks) * k, d));
  ZORV_CHECK(check_len("pcounts", pcounts, nblocks, k));
  ZORV_CHECK(check_len("sums", sums, k, d));
  ZORV_CHECK(check_len("counts", counts, k, 1));
  if (kd == 0) return {};
  const auto g = launch_dims_1d_folded(kd, kk::kNarrowWidth);
  // Ranges of blocks, kd terms a block; the count folds run a second loop
  // over the blocks: half a loop range each. No block still writes zeros.
  return for_blocks(client,
                    {.kernel = kk::CentroidReducePartialsInfo, .elem = elem_of<F>(), .items = nblocks,
                     .work = per_item(double(kd)), .max_block = std::max<uint32_t>(1, kk::loop_range() / 2),
                     .launch_when_empty = true},
                    [&](const Block& b) {
                      return kk::centroid_reduce_partials::launch<F>(client, g.count, g.size, psums, pcounts, sums,
                                                                     counts, d, k, uint32_t(b.first),
                                                                     uint32_t(b.end()));
                    });
}

// Writes an n x k matrix with 1 in the column of the row's label and 0 elsewhere, so that its
// transpose times x gives the per-cluster sums. onehot_sums depends on this layout.
template <class F>
PrimResult<void> onehot_from_labels(Client& client, const Binding& labels, const Binding& onehot, uint32_t n,
                                    uint32_t k) {
  ZORV_TRY(const uint32_t nk, product_u32("n*k", n, k));
  ZORV_CHECK(check_len("labels", labels, n, 1));
  ZORV_CHECK(check_len("onehot", onehot, n, k));
  if (nk == 0) return {};
  return for_blocks(client,
                    {.kernel = kk::OnehotFromLabelsInfo, .elem = elem_of<F>(), .items = n, .work = per_item(double(k)),
                     .granule = kk::kWidth},
                    [&](const Block& b) {
                      const uint32_t rows = uint32_t(b.count);
                      // Block offsets into labels and onehot differ by the factor k, which is why
                      // both are rebased by their own width below. rows * k is at most the checked
                      // n * k.
                      const auto g = launch_dims_1d_folded(rows * k, kk::kWidth);
                      return kk::onehot_from_labels::launch<F>(client, g.count, g.size,
                                                               sub_rows(labels, b.first, rows, 1),
                                                               sub_rows(onehot, b.first, rows, k), rows, k);
                    });
}

// One invocation for each (block, cluster) entry counts the rows of its block with that label. It
// yields the pcounts layout of the centroid kernels, nblocks x k, so either reduction pass can
// read it.
PrimResult<void> count_blocked(Client& client, const Binding& labels, const Binding& pcounts, uint32_t n, uint32_t k,
                               Blocks blocks) {
  ZORV_TRY(const uint32_t count, product_u32("nblocks*k", blocks.nblocks, k));
  ZORV_CHECK(check_len("labels", labels, n, 1));
  ZORV_CHECK(check_len("pcounts", pcounts, blocks.nblocks, k));
  ZORV_CHECK(check_blocks(blocks, n));
  if (count == 0) return {};
  const auto g = launch_dims_1d_folded(count, kk::kWidth);
  return for_blocks(client, offsets_plan(kk::CountBlockedInfo, ElemType::U32, blocks, count, kk::loop_range()),
                    [&](const Block& b) {
                      return kk::count_blocked::launch(client, g.count, g.size, labels, pcounts, n, k, blocks,
                                                       uint32_t(b.first), uint32_t(b.end()));
                    });
}

// The counterpart of centroid_reduce_partials for counts alone. It has a single loop over the
// blocks, so a launch may take a full loop range where that pass allows half of one. With nblocks
// = 0 it still launches.
PrimResult<void> count_reduce(Client& client, const Binding& pcounts, const Binding& counts, uint32_t k,
                              uint32_t nblocks) {
  ZORV_CHECK(product_u32("nblocks*k", nblocks, k));
  ZORV_CHECK(check_len("pcounts", pcounts, nblocks, k));
  ZORV_CHECK(check_len("counts", counts, k, 1));
  if (k == 0) return {};
  const auto g = launch_dims_1d_folded(k, kk::kNarrowWidth);
  return for_blocks(client,
                    {.kernel = kk::CountReduceInfo, .elem = ElemType::U32, .items = nblocks,
                     .work = per_item(double(k)), .max_block = kk::loop_range(), .launch_when_empty = true},
                    [&](const Block& b) {
                      return kk::count_reduce::launch(client, g.count, g.size, pcounts, counts, k, uint32_t(b.first),
                                                      uint32_t(b.end()));
                    });
}

// Writes for each block the number of rows where a and b differ, starting at out[out_offset]. The
// offset lets a caller keep the results of several comparisons in one array.
PrimResult<void> labels_diff_blocked(Client& client, const Binding& a, const Binding& b, const Binding& out,
                                     uint32_t n, Blocks blocks, uint32_t out_offset) {
  ZORV_CHECK(check_len("a", a, n, 1));
  ZORV_CHECK(check_len("b", b, n, 1));
  // out_offset + nblocks is summed in 64 bits, so a large offset cannot wrap to a small length and
  // pass.
  ZORV_CHECK(check_len("out", out, uint64_t(out_offset) + blocks.nblocks, 1));
  ZORV_CHECK(check_blocks(blocks, n));
  if (blocks.nblocks == 0) return {};
  const auto g = launch_dims_1d_folded(blocks.nblocks, kk::kNarrowWidth);
  return for_blocks(client,
                    offsets_plan(kk::LabelsDiffBlockedInfo, ElemType::U32, blocks, blocks.nblocks, kk::loop_range()),
                    [&](const Block& blk) {
                      return kk::labels_diff_blocked::launch(client, g.count, g.size, a, b, out, n, blocks, out_offset,
                                                             uint32_t(blk.first), uint32_t(blk.end()));
                    });
}

// Writes nblocks x d partial column sums, one invocation for each (block, feature) entry. The host
// adds them up over the blocks, as feature_mean_var does.
template <class F>
PrimResult<void> col_sum_blocked(Client& client, const Binding& x, const Binding& psums, uint32_t n, uint32_t d,
                                 Blocks blocks) {
  ZORV_CHECK(product_u32("n*d", n, d));
  ZORV_TRY(const uint32_t count, product_u32("nblocks*d", blocks.nblocks, d));
  ZORV_CHECK(check_len("x", x, n, d));
  ZORV_CHECK(check_len("psums", psums, blocks.nblocks, d));
  ZORV_CHECK(check_blocks(blocks, n));
  if (count == 0) return {};
  const auto g = launch_dims_1d_folded(count, kk::kWidth);
  return for_blocks(client, offsets_plan(kk::ColSumBlockedInfo, elem_of<F>(), blocks, count, kk::loop_range()),
                    [&](const Block& b) {
                      return kk::col_sum_blocked::launch<F>(client, g.count, g.size, x, psums, n, d, blocks,
                                                            uint32_t(b.first), uint32_t(b.end()));
                    });
}

// The second half of the two-pass variance: sums (x - means[j])^2 for each (block, feature) entry,
// in the layout of col_sum_blocked. means must hold the finished column means, so the first pass
// has to be read back before this one is launched.
template <class F>
PrimResult<void> col_sqdiff_blocked(Client& client, const Binding& x, const Binding& means, const Binding& psumsq,
                                    uint32_t n, uint32_t d, Blocks blocks) {
  ZORV_CHECK(product_u32("n*d", n, d));
  ZORV_TRY(const uint32_t count, product_u32("nblocks*d", blocks.nblocks, d));
  ZORV_CHECK(check_len("x", x, n, d));
  ZORV_CHECK(check_len("means", means, d, 1));
  ZORV_CHECK(check_len("psumsq", psumsq, blocks.nblocks, d));
  ZORV_CHECK(check_blocks(blocks, n));
  if (count == 0) return {};
  const auto g = launch_dims_1d_folded(count, kk::kWidth);
  return for_blocks(client, offsets_plan(kk::ColSqdiffBlockedInfo, elem_of<F>(), blocks, count, kk::loop_range()),
                    [&](const Block& b) {
                      return kk::col_sqdiff_blocked::launch<F>(client, g.count, g.size, x, means, psumsq, n, d,
                                                               blocks, uint32_t(b.first), uint32_t(b.end()));
                    });
}

// Folds n values into one partial sum for each block. Adding the partials is left to the caller,
// which can do it in double.
template <class F>
PrimResult<void> block_sum_f(Client& client, const Binding& v, const Binding& out, uint32_t n, Blocks blocks) {
  ZORV_CHECK(check_len("v", v, n, 1));
  ZORV_CHECK(check_len("out", out, blocks.nblocks, 1));
  ZORV_CHECK(check_blocks(blocks, n));
  if (blocks.nblocks == 0) return {};
  const auto g = launch_dims_1d_folded(blocks.nblocks, kk::kNarrowWidth);
  return for_blocks(client, offsets_plan(kk::BlockSumFInfo, elem_of<F>(), blocks, blocks.nblocks, kk::loop_range()),
                    [&](const Block& b) {
                      return kk::block_sum_f::launch<F>(client, g.count, g.size, v, out, n, blocks, uint32_t(b.first),
                                                        uint32_t(b.end()));
                    });
}

}  // namespace pass

// ---- assignment ------------------------------------------------------------------

bool use_gemm_assign() { return present("KM_GEMM"); }

// The order of the tests is the precedence. The matrix product needs the row norms, so KM_GEMM has
// no effect when the caller has none; KM_ASSIGN_C1 then wins over the fused kernel, and the
// four-centre distances take any d that is left.
AssignPath assign_path(size_t d, bool have_xnorm) {
  if (have_xnorm && use_gemm_assign()) return AssignPath::Gemm;
  if (present("KM_ASSIGN_C1")) return AssignPath::Direct1;
  // d is compared as size_t before it is narrowed. Otherwise a d of 2^32 + 3 would be cut to 3 and
  // look supported.
  if (d <= kk::kFusedMaxFeatures && kk::assign_rows_fused::supported(uint32_t(d))) return AssignPath::Fused;
  return AssignPath::Direct4;
}

template <class F>
PrimResult<DeviceArray<F>> row_sqnorms(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d) {
  ZORV_CHECK(check_x_nonempty(x.len, n, d));
  ZORV_CHECK(check_u32("n", n));
  ZORV_CHECK(check_u32("d", d));
  ZORV_TRY(auto out, ScopedArray<F>::empty(pool, n));
  ZORV_CHECK(pass::row_sqnorm<F>(pool.client(), x.bind(), out.bind(), uint32_t(n), uint32_t(d)));
  // take() hands the array to the caller; until then the scoped wrapper holds it, so the early
  // returns above need no clean-up code.
  return out.take();
}

template <class F>
PrimResult<void> assign_min(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& centers,
                            const DeviceArray<uint32_t>& labels, const DeviceArray<F>& dist,
                            const DeviceArray<F>* xnorm, size_t n, size_t d, size_t k) {
  // The plain check and not the nonempty one: n = 0 is accepted here. The row loop then does not
  // run and nothing is assigned.
  ZORV_CHECK(check_x(x.len, n, d));
  // k may pass n: assigning fewer rows than there are centres is sound.
  if (k == 0) return std::unexpected(PrimError::ShapeMismatch("k", 1, k, n));
  ZORV_CHECK(check_u32("n", n));
  ZORV_CHECK(check_u32("d", d));
  ZORV_CHECK(check_u32("k", k));
  // Both factors were held to u32 above, so the 64-bit product is exact and a wrapped value cannot
  // match the length.
  if (uint64_t(centers.len) != uint64_t(k) * d)
    return std::unexpected(PrimError::ShapeMismatch("centers", k, d, centers.len));
  if (labels.len != n) return std::unexpected(PrimError::ShapeMismatch("labels", n, 1, labels.len));
  if (dist.len != n) return std::unexpected(PrimError::ShapeMismatch("dist", n, 1, dist.len));
  if (xnorm && xnorm->len != n) return std::unexpected(PrimError::ShapeMismatch("xnorm", n, 1, xnorm->len));
  // This holds for the fused path as well, although that path forms no n x k matrix, so the limit
  // does not depend on which path is chosen.
  if (uint64_t(n) * k > kU32Max) return std::unexpected(PrimError::PastIndexLimit("n*k", n * k));
  Client& client = pool.client();
  const uint32_t n32 = uint32_t(n), d32 = uint32_t(d), k32 = uint32_t(k);
  const AssignPath path = assign_path(d, xnorm != nullptr);
  // The fused kernel writes labels and dist itself, so it returns before any distance matrix is
  // taken.
  if (path == AssignPath::Fused)
    return pass::assign_rows_fused<F>(client, x.bind(), centers.bind(), labels.bind(), dist.bind(), n32, d32, k32);

  // The centre norms are needed by the matrix product alone. They are computed once before the row
  // loop and reused by each row block, as the centres do not change within a call.
  std::optional<ScopedArray<F>> cnorm;
  if (path == AssignPath::Gemm) {
    ZORV_TRY(auto c, ScopedArray<F>::empty(pool, k));
    ZORV_CHECK(pass::row_sqnorm<F>(client, centers.bind(), c.bind(), k32, d32));
    cnorm.emplace(std::move(c));
  }
  const size_t block = binding_rows<F>(n, k);
  // One matrix serves all row blocks in turn. Taking the smaller of block and n keeps it no larger
  // than needed, and gives 0 elements for n = 0, where block is 1.
  ZORV_TRY(auto dmat, ScopedArray<F>::empty(pool, std::min(block, n) * k));
  for (size_t r0 = 0; r0 < n; r0 += block) {
    const size_t rows = std::min(block, n - r0);
    const uint32_t r32 = uint32_t(rows);
    // Bound to the rows of this block, which may be fewer in the last one. With n = 70000 and
    // blocks of 33554 rows, the third block has 2892 rows.
    const Binding dm = dmat.bind(0, rows * k);
    switch (path) {
      case AssignPath::Gemm:
        ZORV_CHECK(gemm_distances<F>(pool, x, centers, *xnorm, cnorm->get(), dmat.get(), r0, rows, d, k));
        break;
      case AssignPath::Direct1:
        ZORV_CHECK(pass::dist_direct_2d<F>(client, rows_of(x, r0, rows, d), centers.bind(), dm, r32, d32, k32));
        break;
      default:
        ZORV_CHECK(pass::dist_direct_2d_c4<F>(client, rows_of(x, r0, rows, d), centers.bind(), dm, r32, d32, k32));
        break;
    }
    // The minimum is queued before the next turn overwrites dmat. labels and dist are bound from
    // r0, as they span all rows while dm starts at this block's first row.
    ZORV_CHECK(pass::argmin_dist_rows<F>(client, dm, labels.bind(r0, rows), dist.bind(r0, rows), r32, k32));
  }
  return {};
}

// ---- centroid sums ------------------------------------------------------------------

bool use_shared_sums(size_t kd, size_t elem_bytes) {
  // Set, this variable turns the shared-memory kernel off, and queue_centroid_sums falls back to
  // centroid_sumcount_blocked.
  if (present("KM_SUMS_GATHER")) return false;
  if (kd == 0 || kd > 4096) return false;
  // kd values of the element type must fit the active shared-memory limit: 4096 doubles need 32768
  // bytes, 4096 floats half of that. It is a first filter; queue_centroid_sums also asks the
  // kernel's own fits.
  return uint64_t(kd) * elem_bytes <= capability::active_max_shared_memory();
}

// Folds a number of 64-wide workgroups into an x by y grid when one dimension cannot hold them.
// With a limit of 65535, 100000 blocks give y = 2 and x = 50000. The grid can have more groups
// than blocks: 65537 blocks give 2 * 32769 = 65538. Zero blocks count as one.
LaunchDims launch_cubes_64(uint32_t blocks) {
  const uint32_t limit = std::min<uint32_t>(65535u, capability::max_workgroups_per_dim());
  const uint32_t a = std::max<uint32_t>(blocks, 1);
  const uint32_t y = div_ceil(a, limit);
  const uint32_t x = div_ceil(a, y);
  return {{x, y, 1}, {64, 1, 1}};
}

BlockPlan partial_blocks(size_t n, size_t kd, size_t elem_bytes) {
  // Bounds the partial sums to 8388608 elements in total, as nblocks * kd stays within it while
  // the floor of 64 blocks below does not apply. That floor takes over when kd exceeds 131072.
  const size_t budget = size_t(8388608) / std::max<size_t>(kd, 1);
  size_t cap = std::max<size_t>(budget, 64);
  const uint64_t slab = uint64_t(std::max<size_t>(kd, 1)) * elem_bytes;
  // Applied after the floor of 64, so the binding limit wins over it: all partial slabs go into
  // one psums array, which must be bound whole. At least one block remains even if a single slab
  // is larger than the limit.
  cap = std::min<uint64_t>(cap, std::max<uint64_t>(capability::max_binding_bytes() / slab, 1));
  // For n = 1000000, kd = 3200 and float with a 134217728-byte binding, the cap is 2621 and ceil(n
  // / 256) is 3907. The target 2621 gives 382 rows a block and 2618 blocks.
  return plan_with_target(n, std::min(ceil_div(n, 256), cap));
}

// At most 256 blocks, for results that are small per block. n = 1000 gives 4 blocks of 250 rows; n
// = 1000000 gives 256 blocks of up to 3907 rows.
BlockPlan small_blocks(size_t n) { return plan_with_target(n, std::min<size_t>(ceil_div(n, 256), 256)); }

namespace {

// The one-hot path: sums = onehotᵀ·x in row blocks whose one-hot matrix fits
// one binding (the block products read back and added on the host in block
// order), counts by count_blocked and count_reduce.
template <class F>
PrimResult<CentroidSums> onehot_sums(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<uint32_t>& labels,
                                     size_t n, size_t d, size_t k) {
  if (uint64_t(n) * k > kU32Max) return std::unexpected(PrimError::PastIndexLimit("n*k", n * k));
  Client& client = pool.client();
  const size_t kd = k * d;
  const size_t block = binding_rows<F>(n, k);
  ZORV_TRY(auto onehot, ScopedArray<F>::empty(pool, std::min(block, n) * k));
  ZORV_TRY(auto part, ScopedArray<F>::empty(pool, kd));
  CentroidSums out;
  out.sums.assign(kd, 0.0);
  using gemm::MatView;
  for (size_t r0 = 0; r0 < n; r0 += block) {
    const size_t rows = std::min(block, n - r0);
    ZORV_CHECK(pass::onehot_from_labels<F>(client, labels.bind(r0, rows), onehot.bind(0, rows * k), uint32_t(rows),
                                           uint32_t(k)));
    // The transposed one-hot matrix (k x rows) times the rows of x (rows x d) adds up the rows of
    // each cluster. onehot starts at this block's first row, so just the view of x carries the
    // offset r0 * d.
    ZORV_CHECK(gemm::gemm_view<F>(pool, onehot.get(), MatView::row_major(rows, k).transposed(), x,
                                  MatView::row_major(rows, d, r0 * d), part.get(), MatView::row_major(k, d)));
    // part is reused by the next row block, so it has to be read back before the loop goes on.
    ZORV_TRY(const auto hp, part.read("kmeans centroid sums"));
    // The first block is assigned and not added, which keeps a sum of -0.0 as it is; 0.0 + -0.0
    // would give 0.0.
    for (size_t i = 0; i < kd; ++i) out.sums[i] = r0 == 0 ? double(hp[i]) : out.sums[i] + double(hp[i]);
  }
  // The counts run over all n labels in a plan of their own. They do not depend on how the one-hot
  // matrix was cut into row blocks.
  const BlockPlan cb = small_blocks(n);
  ZORV_TRY(auto pcounts, ScopedArray<uint32_t>::empty(pool, cb.nblocks * k));
  ZORV_TRY(auto counts, ScopedArray<uint32_t>::empty(pool, k));
  ZORV_CHECK(pass::count_blocked(client, labels.bind(), pcounts.bind(), uint32_t(n), uint32_t(k), blocks_of(cb)));
  ZORV_CHECK(pass::count_reduce(client, pcounts.bind(), counts.bind(), uint32_t(k), uint32_t(cb.nblocks)));
  ZORV_TRY(const auto hc, counts.read("kmeans counts"));
  out.counts.assign(hc.begin(), hc.end());
  return out;
}

}  // namespace

template <class F>
PrimResult<QueuedSums<F>> queue_centroid_sums(BufferPool& pool, const DeviceArray<F>& x,
                                              const DeviceArray<uint32_t>& labels, size_t n, size_t d, size_t k) {
  ZORV_CHECK(check_x_nonempty(x.len, n, d));
  ZORV_CHECK(check_k(k, n));
  ZORV_CHECK(check_u32("n", n));
  ZORV_CHECK(check_u32("d", d));
  if (labels.len != n) return std::unexpected(PrimError::ShapeMismatch("labels", n, 1, labels.len));
  // k is at most n, and n and d fit u32 by now, so this 64-bit product is exact and can be
  // compared with the limit.
  const uint64_t kd = uint64_t(k) * d;
  if (kd > kU32Max) return std::unexpected(PrimError::GeometryOverflow("k*d", k, d));
  QueuedSums<F> out;
  // This path reads its sums back as it goes, so nothing stays queued: the finished result is
  // stored in host, and read() returns it from there.
  if (present("KM_GEMM_SUMS")) {
    ZORV_TRY(auto host, onehot_sums<F>(pool, x, labels, n, d, k));
    out.host.emplace(std::move(host));
    return out;
  }

  const BlockPlan plan = partial_blocks(n, kd, sizeof(F));
  // Tested before the partial arrays are taken. The kernels index psums with u32, and the plan
  // alone does not bound the product when its floor of 64 blocks applies.
  if (uint64_t(plan.nblocks) * kd > kU32Max)
    return std::unexpected(PrimError::GeometryOverflow("nblocks*k*d", plan.nblocks, kd));
  Client& client = pool.client();
  const uint32_t n32 = uint32_t(n), d32 = uint32_t(d), k32 = uint32_t(k);
  const kk::Blocks blocks = blocks_of(plan);
  ZORV_TRY(auto psums, ScopedArray<F>::empty(pool, plan.nblocks * kd));
  ZORV_TRY(auto pcounts, ScopedArray<uint32_t>::empty(pool, plan.nblocks * k));
  ZORV_TRY(auto sums, ScopedArray<F>::empty(pool, kd));
  ZORV_TRY(auto counts, ScopedArray<uint32_t>::empty(pool, k));
  // Two conditions, as use_shared_sums looks at the environment switch and the size of the sums,
  // and fits is the test that the pass itself repeats. Without both, the blocked kernel is used.
  if (use_shared_sums(kd, sizeof(F)) && kk::centroid_sumcount_shared::fits(k, d, sizeof(F), false)) {
    // The rows are counted beside the sums when the counts fit too.
    const bool counted = kk::centroid_sumcount_shared::fits(k, d, sizeof(F), true);
    ZORV_CHECK(pass::centroid_sumcount_shared<F>(client, x.bind(), labels.bind(), psums.bind(), pcounts.bind(), n32,
                                                 d32, k32, blocks, counted));
    // When sums and counts together do not fit shared memory, the counts come from a pass of their
    // own. It must use the same blocks, because the reduction below reads psums and pcounts with
    // one nblocks.
    if (!counted) ZORV_CHECK(pass::count_blocked(client, labels.bind(), pcounts.bind(), n32, k32, blocks));
  } else {
    ZORV_CHECK(pass::centroid_sumcount_blocked<F>(client, x.bind(), labels.bind(), psums.bind(), pcounts.bind(),
                                                  n32, d32, k32, blocks));
  }
  // Runs after either branch: both leave nblocks slabs of sums and counts in the same layout, so a
  // single reduction serves them.
  ZORV_CHECK(pass::centroid_reduce_partials<F>(client, psums.bind(), pcounts.bind(), sums.bind(), counts.bind(), d32,
                                               k32, blocks.nblocks));
  out.sums.emplace(std::move(sums));
  out.counts.emplace(std::move(counts));
  return out;
}

template <class F>
PrimResult<CentroidSums> QueuedSums<F>::read() const {
  // Set by the one-hot path alone, in which case sums and counts hold no device arrays and must
  // not be read.
  if (host) return *host;
  CentroidSums out;
  ZORV_TRY(const auto hs, sums->read("kmeans centroid sums"));
  // The device values are widened to double, so later host work on the sums, such as
  // relocate_empty_clusters, runs in double.
  out.sums.assign(hs.begin(), hs.end());
  // The device has settled: the counts' read-back waits for its own copy.
  const auto hc = counts->to_host();
  out.counts.assign(hc.begin(), hc.end());
  return out;
}

// Queues and reads in one call, for callers with nothing to launch in between. The call returns
// after the sums and counts have reached the host.
template <class F>
PrimResult<CentroidSums> centroid_sums_dev(BufferPool& pool, const DeviceArray<F>& x,
                                           const DeviceArray<uint32_t>& labels, size_t n, size_t d, size_t k) {
  ZORV_TRY(const auto queued, queue_centroid_sums<F>(pool, x, labels, n, d, k));
  return queued.read();
}

// ---- label changes ------------------------------------------------------------------

PrimResult<QueuedChanges> queue_labels_changed(BufferPool& pool, const DeviceArray<uint32_t>& a,
                                               const DeviceArray<uint32_t>& b, size_t n) {
  // Refused up front, because small_blocks(0) would end in a division by a block size of 0.
  if (n == 0) return std::unexpected(PrimError::ShapeMismatch("x", 0, 1, std::min(a.len, b.len)));
  if (a.len != n) return std::unexpected(PrimError::ShapeMismatch("labels", n, 1, a.len));
  if (b.len != n) return std::unexpected(PrimError::ShapeMismatch("labels", n, 1, b.len));
  ZORV_CHECK(check_u32("n", n));
  const BlockPlan plan = small_blocks(n);
  ZORV_TRY(auto out, ScopedArray<uint32_t>::empty(pool, plan.nblocks));
  ZORV_CHECK(pass::labels_diff_blocked(pool.client(), a.bind(), b.bind(), out.bind(), uint32_t(n), blocks_of(plan), 0));
  return QueuedChanges{std::move(out)};
}

PrimResult<size_t> QueuedChanges::read() const {
  ZORV_TRY(const auto counts, parts.read("kmeans label changes"));
  // Block counts are u32 and are added in 64 bits. Each row is counted in one block, so the total
  // is at most n.
  uint64_t total = 0;
  for (uint32_t v : counts) total += v;
  return size_t(total);
}

PrimResult<size_t> labels_changed(BufferPool& pool, const DeviceArray<uint32_t>& a, const DeviceArray<uint32_t>& b,
                                  size_t n) {
  ZORV_TRY(const auto queued, queue_labels_changed(pool, a, b, n));
  return queued.read();
}

// ---- seeding ------------------------------------------------------------------------

namespace {
// The k-means++ update into a host buffer of n values that the caller keeps.
template <class F>
PrimResult<void> mind2_update_into(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& min_d2,
                                   size_t n, size_t d, uint32_t center_idx, bool first, std::vector<F>& host) {
  // The order matters: the launch is queued, settle waits for it and reports a device failure as
  // an error, and then min_d2 is copied out. A copy made without the settle would leave such a
  // failure unreported.
  ZORV_CHECK(pass::kmeanspp_mind2<F>(pool, x.bind(), min_d2.bind(), center_idx, first, uint32_t(n), uint32_t(d)));
  // After the first call the size is already n, so the later picks of kmeanspp_sample do not
  // allocate again.
  host.resize(n);
  ZORV_CHECK(pool.client().settle("kmeans++ seeding"));
  pool.client().read_into(min_d2.handle, 0, std::as_writable_bytes(std::span<F>(host)));
  return {};
}
}  // namespace

// One seeding update with its result widened to double, for a caller that makes the picks itself.
// It uses a fresh host buffer on each call, unlike kmeanspp_sample, which keeps one.
template <class F>
PrimResult<std::vector<double>> mind2_update_readback(BufferPool& pool, const DeviceArray<F>& x,
                                                      const DeviceArray<F>& min_d2, size_t n, size_t d,
                                                      uint32_t center_idx, bool first) {
  std::vector<F> host;
  ZORV_CHECK(mind2_update_into<F>(pool, x, min_d2, n, d, center_idx, first, host));
  return std::vector<double>(host.begin(), host.end());
}

// Draws k distinct rows, each with a probability proportional to its squared distance to the
// nearest row chosen so far. The distances are kept on the device and copied back after each pick,
// while the draw runs on the host. Equal seed, data and distances give equal picks, since all
// random values come from the one generator.
template <class F>
PrimResult<std::vector<size_t>> kmeanspp_sample(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d,
                                                size_t k, uint64_t seed) {
  ZORV_CHECK(check_x(x.len, n, d));
  ZORV_CHECK(check_k(k, n));
  ZORV_CHECK(check_u32("n", n));
  ZORV_CHECK(check_u32("d", d));
  rng::SplitMix64 rng(seed);
  std::vector<size_t> chosen;
  chosen.reserve(k);
  std::vector<uint8_t> taken(n, 0);
  size_t first = 0;
  if (n > 1) {
    const uint64_t max = UINT64_MAX;
    // Draws at or above zone are thrown away to keep the modulo uniform. zone is the largest
    // multiple of n not above max: for n = 10, max ends in 5, so the top 6 values are rejected and
    // each remainder has the same number of draws. With n = 1 no value is drawn.
    const uint64_t zone = max - max % n;
    uint64_t z = rng.next_u64();
    while (z >= zone) z = rng.next_u64();
    first = size_t(z % n);
  }
  chosen.push_back(first);
  taken[first] = 1;
  // The distances are read back after every pick into one host buffer and
  // widened to f64 as they are summed.
  ZORV_TRY(auto min_d2, ScopedArray<F>::empty(pool, n));
  std::vector<F> host;
  // first is true because min_d2 comes from the pool with arbitrary contents, which must not enter
  // the minimum.
  ZORV_CHECK(mind2_update_into<F>(pool, x, min_d2.get(), n, d, uint32_t(first), true, host));
  // Moves forward only, as taken entries are not cleared, so all searches together cost at most n
  // steps. A free row exists whenever it is called, because fewer than k rows are chosen and k is
  // at most n.
  size_t next_unchosen = 0;
  auto smallest_unchosen = [&] {
    while (taken[next_unchosen]) ++next_unchosen;
    return next_unchosen;
  };
  while (chosen.size() < k) {
    double total = -0.0;
    for (F v : host) total += double(v);
    size_t pick;
    // A total of zero means that all rows coincide with chosen ones, so there is nothing to weigh
    // by and the first free row is taken. A NaN total is let in here: no cumulative sum reaches a
    // NaN target, so the pick stays at n - 1.
    if (total > 0.0 || std::isnan(total)) {
      // Inverse sampling on the running sum: with distances 0, 1, 3, 0 the total is 4, a draw of
      // 0.5 gives target 2, and the sums 0, 1, 4 first reach it at row 2.
      const double target = rng.next_f64() * total;
      double cum = 0.0;
      pick = n - 1;
      for (size_t i = 0; i < n; ++i) {
        cum += double(host[i]);
        if (cum >= target) {
          pick = i;
          break;
        }
      }
      // A target of 0 is met by the first row even if its distance is 0. In the example 0, 1, 3, 0
      // a draw of 0 picks row 0, and this search from the end replaces it by row 2, the last one
      // with a positive distance.
      if (host[pick] <= F(0)) {
        for (size_t j = n; j-- > 0;)
          if (host[j] > F(0)) {
            pick = j;
            break;
          }
      }
      // Keeps the picks distinct. A chosen row can still come up, for example by the n - 1 default
      // under a NaN total.
      if (taken[pick]) pick = smallest_unchosen();
    } else {
      pick = smallest_unchosen();
    }
    // The order of chosen is the order of the picks; taken mirrors it for a constant-time test.
    chosen.push_back(pick);
    taken[pick] = 1;
    // first is false from here on, so the new centre can just lower the stored distances and the
    // earlier centres stay accounted for.
    ZORV_CHECK(mind2_update_into<F>(pool, x, min_d2.get(), n, d, uint32_t(pick), false, host));
  }
  return chosen;
}

template <class F>
PrimResult<DeviceArray<F>> gather_rows_device(BufferPool& pool, const DeviceArray<F>& x,
                                              std::span<const uint32_t> idx, size_t n, size_t d) {
  const size_t k = idx.size();
  ZORV_CHECK(check_x(x.len, n, d));
  // An empty idx is refused, and so is one longer than n. Repeated indices within that length are
  // accepted and give repeated rows.
  ZORV_CHECK(check_k(k, n));
  ZORV_CHECK(check_u32("n", n));
  ZORV_CHECK(check_u32("d", d));
  if (uint64_t(k) * d > kU32Max) return std::unexpected(PrimError::GeometryOverflow("k*d", k, d));
  // The indices are checked on the host, before the upload, because the gather pass has no n to
  // compare them with.
  for (uint32_t i : idx)
    if (i >= n)
      return std::unexpected(PrimError::Refused(
          "gather_rows", zorv_core::format::fill("row index {} is out of range for {} rows",
                                                 {zorv_core::format::count(i), zorv_core::format::count(n)})));
  ZORV_TRY(auto di, ScopedArray<uint32_t>::from_host(pool, idx));
  ZORV_TRY(auto out, ScopedArray<F>::empty(pool, k * d));
  ZORV_CHECK(pass::gather_rows_idx<F>(pool.client(), x.bind(), di.bind(), out.bind(), uint32_t(d), uint32_t(k)));
  return out.take();
}

// ---- relocation ---------------------------------------------------------------------

template <class F>
PrimResult<void> relocate_empty_clusters(std::vector<double>& sums, std::vector<int64_t>& counts,
                                         std::span<const F> x, std::span<const uint32_t> labels,
                                         std::span<const double> dist, size_t n, size_t d, size_t k) {
  // Lengths are lower bounds, so longer buffers are accepted and their tails left alone. All
  // checks come before the first write to sums or counts.
  if (sums.size() < k * d) return std::unexpected(PrimError::ShapeMismatch("sums", k, d, sums.size()));
  if (counts.size() < k) return std::unexpected(PrimError::ShapeMismatch("counts", k, 1, counts.size()));
  if (x.size() < n * d) return std::unexpected(PrimError::ShapeMismatch("x", n, d, x.size()));
  if (labels.size() < n) return std::unexpected(PrimError::ShapeMismatch("labels", n, 1, labels.size()));
  if (dist.size() < n) return std::unexpected(PrimError::ShapeMismatch("dist", n, 1, dist.size()));
  std::vector<size_t> empty;
  for (size_t c = 0; c < k; ++c)
    if (counts[c] == 0) empty.push_back(c);
  // With no empty cluster the labels are not examined at all, so the usual case costs k
  // comparisons.
  if (empty.empty()) return {};
  // labels index counts and sums below, so one at or above k is refused before anything is moved.
  for (size_t r = 0; r < n; ++r)
    if (labels[r] >= k)
      return std::unexpected(PrimError::Refused(
          "kmeans", zorv_core::format::fill("label {} of row {} is out of range for {} clusters",
                                            {zorv_core::format::count(labels[r]), zorv_core::format::count(r),
                                             zorv_core::format::count(k)})));
  // Farther rows first; NaN distances after every number; then by row.
  auto before = [&](size_t a, size_t b) {
    // NaN is handled apart because comparisons with it are all false, which would break the strict
    // ordering that std::sort needs. The tie on the row index makes the order total, so equal
    // distances rank the same way however the rows are sorted.
    const double da = dist[a], db = dist[b];
    const bool na = std::isnan(da), nb = std::isnan(db);
    if (na != nb) return nb;
    if (!na && da != db) return da > db;
    return a < b;
  };
  const size_t m = empty.size();
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t(0));
  size_t ranked = n;
  // Few rows are normally needed, so just the first 8m + 64 are ranked: 2 empty clusters among
  // 100000 rows need 80. nth_element brings those 80 to the front in any order, and the sort then
  // runs over them alone.
  if (8 * m + 64 < n) {
    ranked = 8 * m + 64;
    std::nth_element(order.begin(), order.begin() + (ranked - 1), order.end(), before);
    std::sort(order.begin(), order.begin() + ranked, before);
  } else {
    std::sort(order.begin(), order.end(), before);
  }
  std::vector<uint8_t> moved(n, 0);
  // Shared by all empty clusters and not reset between them. A row skipped for one cluster cannot
  // become usable later: the count of a donor only falls, and a refilled cluster stays at one row.
  size_t at = 0;
  for (size_t c : empty) {
    for (;;) {
      // The ranked rows are used up. If that was all n, no row is left to give; clusters filled
      // earlier in this call keep their moves when the error is returned.
      if (at == ranked) {
        if (ranked == n)
          return std::unexpected(PrimError::Refused(
              "kmeans", zorv_core::format::fill("cannot move a row into each of {} empty clusters from {} rows",
                                                {zorv_core::format::count(m), zorv_core::format::count(n)})));
        // Ranks all rows from scratch while at stays where it is. The order is total, so the first
        // entries come out exactly as before and the scan goes on with the next row.
        std::iota(order.begin(), order.end(), size_t(0));
        std::sort(order.begin(), order.end(), before);
        ranked = n;
      }
      const size_t r = order[at++];
      if (moved[r]) continue;
      const size_t g = labels[r];
      // The donor must keep at least one row, or filling one cluster would empty another.
      if (counts[g] < 2) continue;
      for (size_t j = 0; j < d; ++j) {
        // Works on totals and not on means. If a donor has 3 rows that sum to 12 and gives up a
        // row of 9, it is left with sum 3 and count 2, and the empty cluster gets 9 and count 1.
        const double v = double(x[r * d + j]);
        sums[c * d + j] += v;
        sums[g * d + j] -= v;
      }
      counts[c] += 1;
      counts[g] -= 1;
      moved[r] = 1;
      break;
    }
  }
  return {};
}

// ---- statistics ---------------------------------------------------------------------

template <class F>
PrimResult<double> feature_mean_var(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d) {
  ZORV_CHECK(check_x_nonempty(x.len, n, d));
  ZORV_CHECK(check_u32("n", n));
  ZORV_CHECK(check_u32("d", d));
  // Bounds the partials to 4194304 elements unless the floor of 64 blocks applies. d is not 0
  // here, by the nonempty check. For n = 10000 and d = 20 the cap is 209715, ceil(n / 256) = 40
  // decides, and the plan is 40 blocks of 250 rows.
  const size_t cap = std::max<size_t>(size_t(4194304) / d, 64);
  const BlockPlan plan = plan_with_target(n, std::min(ceil_div(n, 256), cap));
  if (uint64_t(plan.nblocks) * d > kU32Max)
    return std::unexpected(PrimError::GeometryOverflow("nblocks*d", plan.nblocks, d));
  Client& client = pool.client();
  const kk::Blocks blocks = blocks_of(plan);
  ZORV_TRY(auto parts, ScopedArray<F>::empty(pool, plan.nblocks * d));
  ZORV_CHECK(pass::col_sum_blocked<F>(client, x.bind(), parts.bind(), uint32_t(n), uint32_t(d), blocks));
  const double inv_n = 1.0 / double(n);
  std::vector<F> means(d);
  {
    // The column sums must be on the host before the second pass, both to form the means and
    // because that pass writes over the same parts array.
    ZORV_TRY(const auto hp, parts.read("kmeans feature variance"));
    for (size_t j = 0; j < d; ++j) {
      double s = 0.0;
      for (size_t b = 0; b < plan.nblocks; ++b) s += double(hp[b * d + j]);
      // Added and scaled in double, then rounded to F once, as the device pass reads the means in
      // the element type of x.
      means[j] = F(s * inv_n);
    }
  }
  ZORV_TRY(auto dmeans, ScopedArray<F>::from_host(pool, means));
  ZORV_CHECK(pass::col_sqdiff_blocked<F>(client, x.bind(), dmeans.bind(), parts.bind(), uint32_t(n), uint32_t(d),
                                         blocks));
  ZORV_TRY(const auto hq, parts.read("kmeans feature variance"));
  double total = 0.0;
  // The blocks need not be told apart by feature: the result is the mean over the features, so all
  // partials go into one sum.
  for (F v : hq) total += double(v);
  // Divides by n, not n - 1, and then by d. For n = 2, d = 1 and values 1 and 3, the mean is 2,
  // the squares add up to 2 and the result is 1.
  return (inv_n * total) / double(d);
}

template <class F>
PrimResult<void> inertia_rows_device(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& centers,
                                     const DeviceArray<uint32_t>& labels, const DeviceArray<F>& out, size_t n,
                                     size_t d) {
  ZORV_CHECK(check_x_nonempty(x.len, n, d));
  if (labels.len != n) return std::unexpected(PrimError::ShapeMismatch("labels", n, 1, labels.len));
  if (out.len != n) return std::unexpected(PrimError::ShapeMismatch("out", n, 1, out.len));
  ZORV_CHECK(check_u32("n", n));
  ZORV_CHECK(check_u32("d", d));
  // k is not known here, so centers is not checked. The caller must pass labels that name rows
  // within it.
  return pass::inertia_rows<F>(pool.client(), x.bind(), centers.bind(), labels.bind(), out.bind(), uint32_t(n),
                               uint32_t(d));
}

template <class F>
PrimResult<double> sum_device(BufferPool& pool, const DeviceArray<F>& v, size_t n) {
  // An empty array is an error and not a sum of 0, as the block plan needs at least one row.
  if (n == 0) return std::unexpected(PrimError::ShapeMismatch("x", 0, 1, v.len));
  if (v.len != n) return std::unexpected(PrimError::ShapeMismatch("v", n, 1, v.len));
  ZORV_CHECK(check_u32("n", n));
  const BlockPlan plan = small_blocks(n);
  ZORV_TRY(auto out, ScopedArray<F>::empty(pool, plan.nblocks));
  ZORV_CHECK(pass::block_sum_f<F>(pool.client(), v.bind(), out.bind(), uint32_t(n), blocks_of(plan)));
  ZORV_TRY(const auto parts, out.read("kmeans sum"));
  // Starts at -0.0, the value that changes nothing when added to, so partials that are all -0.0
  // keep their sign. The partials are of type F and are added in double.
  double total = -0.0;
  for (F p : parts) total += double(p);
  return total;
}

// The templates are defined in this source file, so other files can link only against the types
// instantiated here. A new element type needs a line for this macro and one for the pass macro,
// and a new template function needs an entry in the matching list.
#define ZORV_PRIMS_KMEANS_INSTANTIATE(F)                                                                              \
  template PrimResult<DeviceArray<F>> row_sqnorms<F>(BufferPool&, const DeviceArray<F>&, size_t, size_t);            \
  template PrimResult<void> assign_min<F>(BufferPool&, const DeviceArray<F>&, const DeviceArray<F>&,                 \
                                          const DeviceArray<uint32_t>&, const DeviceArray<F>&, const DeviceArray<F>*, \
                                          size_t, size_t, size_t);                                                   \
  template PrimResult<CentroidSums> centroid_sums_dev<F>(BufferPool&, const DeviceArray<F>&,                        \
                                                         const DeviceArray<uint32_t>&, size_t, size_t, size_t);      \
  template PrimResult<QueuedSums<F>> queue_centroid_sums<F>(BufferPool&, const DeviceArray<F>&,                     \
                                                            const DeviceArray<uint32_t>&, size_t, size_t, size_t);   \
  template struct QueuedSums<F>;                                                                                     \
  template PrimResult<std::vector<double>> mind2_update_readback<F>(BufferPool&, const DeviceArray<F>&,             \
                                                                    const DeviceArray<F>&, size_t, size_t, uint32_t, \
                                                                    bool);                                           \
  template PrimResult<std::vector<size_t>> kmeanspp_sample<F>(BufferPool&, const DeviceArray<F>&, size_t, size_t,   \
                                                              size_t, uint64_t);                                     \
  template PrimResult<DeviceArray<F>> gather_rows_device<F>(BufferPool&, const DeviceArray<F>&,                     \
                                                            std::span<const uint32_t>, size_t, size_t);              \
  template PrimResult<void> relocate_empty_clusters<F>(std::vector<double>&, std::vector<int64_t>&,                 \
                                                       std::span<const F>, std::span<const uint32_t>,                \
                                                       std::span<const double>, size_t, size_t, size_t);             \
  template PrimResult<double> feature_mean_var<F>(BufferPool&, const DeviceArray<F>&, size_t, size_t);               \
  template PrimResult<void> inertia_rows_device<F>(BufferPool&, const DeviceArray<F>&, const DeviceArray<F>&,        \
                                                   const DeviceArray<uint32_t>&, const DeviceArray<F>&, size_t,     \
                                                   size_t);                                                          \
  template PrimResult<double> sum_device<F>(BufferPool&, const DeviceArray<F>&, size_t);

ZORV_PRIMS_KMEANS_INSTANTIATE(float)
ZORV_PRIMS_KMEANS_INSTANTIATE(double)

#define ZORV_PRIMS_KMEANS_PASS_INSTANTIATE(F)                                                                         \
  template PrimResult<void> pass::dist_direct_2d<F>(Client&, const Binding&, const Binding&, const Binding&,         \
                                                    uint32_t, uint32_t, uint32_t);                                   \
  template PrimResult<void> pass::dist_direct_2d_c4<F>(Client&, const Binding&, const Binding&, const Binding&,      \
                                                       uint32_t, uint32_t, uint32_t);                                \
  template PrimResult<void> pass::argmin_dist_rows<F>(Client&, const Binding&, const Binding&, const Binding&,       \
                                                      uint32_t, uint32_t);                                           \
  template PrimResult<void> pass::inertia_rows<F>(Client&, const Binding&, const Binding&, const Binding&,           \
                                                  const Binding&, uint32_t, uint32_t);                               \
  template PrimResult<void> pass::row_sqnorm<F>(Client&, const Binding&, const Binding&, uint32_t, uint32_t);       \
  template PrimResult<void> pass::kmeanspp_mind2<F>(BufferPool&, const Binding&, const Binding&, uint32_t, bool,     \
                                                    uint32_t, uint32_t);                                             \
  template PrimResult<void> pass::gather_rows_idx<F>(Client&, const Binding&, const Binding&, const Binding&,        \
                                                     uint32_t, uint32_t);                                            \
  template PrimResult<void> pass::assign_rows_fused<F>(Client&, const Binding&, const Binding&, const Binding&,      \
                                                       const Binding&, uint32_t, uint32_t, uint32_t);                \
  template PrimResult<void> pass::centroid_sumcount_shared<F>(Client&, const Binding&, const Binding&,               \
                                                              const Binding&, const Binding&, uint32_t, uint32_t,    \
                                                              uint32_t, pass::Blocks, bool);                         \
  template PrimResult<void> pass::centroid_sumcount_blocked<F>(Client&, const Binding&, const Binding&,              \
                                                               const Binding&, const Binding&, uint32_t, uint32_t,   \
                                                               uint32_t, pass::Blocks);                              \
  template PrimResult<void> pass::centroid_reduce_partials<F>(Client&, const Binding&, const Binding&,               \
                                                              const Binding&, const Binding&, uint32_t, uint32_t,    \
                                                              uint32_t);                                             \
  template PrimResult<void> pass::onehot_from_labels<F>(Client&, const Binding&, const Binding&, uint32_t,           \
                                                        uint32_t);                                                   \
  template PrimResult<void> pass::col_sum_blocked<F>(Client&, const Binding&, const Binding&, uint32_t, uint32_t,    \
                                                     pass::Blocks);                                                  \
  template PrimResult<void> pass::col_sqdiff_blocked<F>(Client&, const Binding&, const Binding&, const Binding&,     \
                                                        uint32_t, uint32_t, pass::Blocks);                           \
  template PrimResult<void> pass::block_sum_f<F>(Client&, const Binding&, const Binding&, uint32_t, pass::Blocks);

ZORV_PRIMS_KMEANS_PASS_INSTANTIATE(float)
ZORV_PRIMS_KMEANS_PASS_INSTANTIATE(double)

}  // namespace zorv_prims::kmeans
