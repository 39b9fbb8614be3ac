#include "kernels/kmeans.hpp"

#include <algorithm>
#include <optional>

#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/launch.hpp"
#include "device/launch_blocks.hpp"

namespace zorv_kernels::kmeans {

using zorv_device::device_array::ScopedArray;
using zorv_device::launch_dims_1d_folded;

namespace {

constexpr uint64_t kU32Span = uint64_t(1) << 32;

// Workgroup width of the kernels with few invocations (one per block, per
// cluster or per centre cell), so that they spread over more workgroups.
constexpr uint32_t kNarrowWidth = 64;

// A range [j0, j1) within a loop of `len` iterations.
PrimResult<void> check_bounds(const char* kernel, uint32_t j0, uint32_t j1, uint32_t len) {
  if (j0 > j1 || j1 > len) return std::unexpected(PrimError::ShapeMismatch(kernel, j0, j1, len));
  return {};
}

// A loop range [j0, j1) of a loop of `len` iterations that one launch may run.
PrimResult<void> check_range(const char* kernel, uint32_t j0, uint32_t j1, uint32_t len) {
  ZORV_CHECK(check_bounds(kernel, j0, j1, len));
  const uint32_t budget = zorv_device::capability::loop_budget();
  if (j1 - j0 > budget) return std::unexpected(PrimError::GeometryOverflow(kernel, j1 - j0, budget));
  return {};
}

// a·b as a u32 index product, or GeometryOverflow naming it.
PrimResult<uint32_t> product_u32(const char* name, uint32_t a, uint32_t b) {
  const uint64_t p = uint64_t(a) * b;
  if (p >= kU32Span) return std::unexpected(PrimError::GeometryOverflow(name, a, b));
  return uint32_t(p);
}

// A binding that must hold at least rows·cols elements.
PrimResult<void> check_len(const char* name, const Binding& b, uint64_t rows, uint64_t cols) {
  if (b.len < rows * cols) return std::unexpected(PrimError::ShapeMismatch(name, rows, cols, b.len));
  return {};
}

// The rows [r0, r0 + rows) of a binding of rows of `width` elements.
Binding sub_rows(const Binding& b, uint64_t r0, uint64_t rows, uint64_t width) {
  return Binding{b.buffer, b.offset + r0 * width, rows * width};
}

// Calls fn(j0, j1) for consecutive ranges covering [0, len) of at most
// loop_range() iterations each; once with (0, 0) when len = 0, so that the
// outputs are still written.
template <class Fn>
PrimResult<void> over_ranges(uint32_t len, uint32_t chunk, Fn&& fn) {
  if (len == 0) return fn(0u, 0u);
  chunk = std::max<uint32_t>(chunk, 1);
  for (uint32_t j0 = 0; j0 < len;) {
    const uint32_t j1 = len - j0 > chunk ? j0 + chunk : len;
    ZORV_CHECK(fn(j0, j1));
    j0 = j1;
  }
  return {};
}
template <class Fn>
PrimResult<void> over_ranges(uint32_t len, Fn&& fn) {
  return over_ranges(len, loop_range(), std::forward<Fn>(fn));
}

// over_ranges whose ranges also keep to about one launch's budget of
// `kernel`, `per_step` units of work a step of the loop.
template <class Fn>
PrimResult<void> over_paced_ranges(Client& client, const KernelDef& kernel, ElemType elem, double per_step,
                                   uint32_t len, uint32_t chunk, Fn&& fn) {
  if (len == 0) return fn(0u, 0u);
  return zorv_device::for_launch_blocks(
      client, kernel, elem, per_step, len,
      [&](uint64_t j0, uint64_t count) { return fn(uint32_t(j0), uint32_t(j0 + count)); }, 1,
      std::max<uint32_t>(chunk, 1));
}

// Rows [0, n) in blocks of about one launch's budget of `kernel`, `per_row`
// units of work a row, whole groups of `granule` rows but the last:
// fn(r0, rows) queues one block.
template <class Fn>
PrimResult<void> over_row_blocks(Client& client, const KernelDef& kernel, ElemType elem, double per_row, uint32_t n,
                                 Fn&& fn, uint32_t granule = kWidth) {
  return zorv_device::for_launch_blocks(
      client, kernel, elem, per_row, n, [&](uint64_t r0, uint64_t rows) { return fn(uint32_t(r0), uint32_t(rows)); },
      granule);
}

// Blocks that leave no row of n outside them.
PrimResult<void> check_blocks(Blocks b, uint32_t n) {
  if (uint64_t(b.nblocks) * b.rows_per_block < n)
    return std::unexpected(PrimError::ShapeMismatch("nblocks", b.nblocks, b.rows_per_block, n));
  return {};
}

// Launches fn(grid, i0, i1, work) over the row offsets [0, rows_per_block)
// of the blocks in ranges of at most `chunk` and about one launch's budget
// of `kernel`, with `count` invocations in all, in workgroups of `width`;
// each invocation walks its block's rows of the range, `count` units of work
// an offset.
template <class Fn>
PrimResult<void> over_block_rows(Client& client, const KernelDef& kernel, ElemType elem, Blocks b, uint32_t count,
                                 uint32_t chunk, Fn&& fn, uint32_t width = kWidth) {
  if (count == 0) return {};
  const auto g = launch_dims_1d_folded(count, width);
  return over_paced_ranges(client, kernel, elem, double(count), b.rows_per_block, chunk,
                           [&](uint32_t i0, uint32_t i1) { return fn(g, i0, i1, double(count) * (i1 - i0)); });
}

// Shared by both distance kernels: checks, then blocks of rows of about one
// launch's budget, each over the folded grid of `threads_per_row`
// invocations per row and the split feature loop.
template <class F, class Launch>
PrimResult<void> dist_all(Launch launch, const KernelDef& kernel, Client& client, const Binding& x,
                          const Binding& centers, const Binding& dmat, uint32_t n, uint32_t d, uint32_t k,
                          uint32_t threads_per_row) {
  ZORV_CHECK(product_u32("n*k", n, k));
  ZORV_CHECK(product_u32("n*d", n, d));
  ZORV_CHECK(product_u32("k*d", k, d));
  ZORV_CHECK(check_len("x", x, n, d));
  ZORV_CHECK(check_len("centers", centers, k, d));
  ZORV_CHECK(check_len("dmat", dmat, n, k));
  // threads_per_row ≤ k, so this product fits once n·k does.
  if (uint64_t(n) * threads_per_row == 0) return {};
  return over_row_blocks(client, kernel, elem_of<F>(), double(k) * d, n, [&](uint32_t r0, uint32_t rows) {
    const auto g = launch_dims_1d_folded(rows * threads_per_row, kWidth);
    const Binding xr = sub_rows(x, r0, rows, d), dr = sub_rows(dmat, r0, rows, k);
    return over_ranges(d, [&](uint32_t j0, uint32_t j1) {
      return launch(client, g.count, g.size, xr, centers, dr, rows, d, k, j0, j1, double(rows) * k * (j1 - j0));
    });
  });
}

}  // namespace


uint32_t loop_range() { return std::max<uint32_t>(1, zorv_device::capability::loop_budget() / 2); }

bool broadcast_device() {
  return zorv_device::capability::plane_supported() &&
         zorv_device::runtime::active_client().props().kind == zorv_device::runtime::DeviceKind::Cpu;
}

namespace dist_direct_2d {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding centers, Binding dmat, uint32_t n,
                        uint32_t d, uint32_t k, uint32_t j0, uint32_t j1, double work) {
  ZORV_CHECK(check_range("dist_direct_2d", j0, j1, d));
  return client.launch(DistDirect2dInfo, elem_of<F>(), count, size, {std::move(x), std::move(centers), std::move(dmat)},
                       {n, d, k, j0, j1}, {}, work);
}
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding centers, Binding dmat, uint32_t n,
                        uint32_t d, uint32_t k) {
  return launch<F>(client, count, size, std::move(x), std::move(centers), std::move(dmat), n, d, k, 0, d);
}
template <class F>
PrimResult<void> launch_all(Client& client, const Binding& x, const Binding& centers, const Binding& dmat,
                            uint32_t n, uint32_t d, uint32_t k) {
  auto one = [](Client& c, Dim3 cnt, Dim3 sz, Binding a, Binding b, Binding o, uint32_t n_, uint32_t d_, uint32_t k_,
                uint32_t j0, uint32_t j1, double w) { return launch<F>(c, cnt, sz, a, b, o, n_, d_, k_, j0, j1, w); };
  return dist_all<F>(one, DistDirect2dInfo, client, x, centers, dmat, n, d, k, k);
}
}  // namespace dist_direct_2d

namespace dist_direct_2d_c4 {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding centers, Binding dmat, uint32_t n,
                        uint32_t d, uint32_t k, uint32_t j0, uint32_t j1, double work) {
  ZORV_CHECK(check_range("dist_direct_2d_c4", j0, j1, d));
  return client.launch(DistDirect2dC4Info, elem_of<F>(), count, size,
                       {std::move(x), std::move(centers), std::move(dmat)}, {n, d, k, j0, j1}, {}, work);
}
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding centers, Binding dmat, uint32_t n,
                        uint32_t d, uint32_t k) {
  return launch<F>(client, count, size, std::move(x), std::move(centers), std::move(dmat), n, d, k, 0, d);
}
template <class F>
PrimResult<void> launch_all(Client& client, const Binding& x, const Binding& centers, const Binding& dmat,
                            uint32_t n, uint32_t d, uint32_t k) {
  auto one = [](Client& c, Dim3 cnt, Dim3 sz, Binding a, Binding b, Binding o, uint32_t n_, uint32_t d_, uint32_t k_,
                uint32_t j0, uint32_t j1, double w) { return launch<F>(c, cnt, sz, a, b, o, n_, d_, k_, j0, j1, w); };
  // k ≤ 2^32 − 1, so (k + 3) / 4 is formed without wrapping in 64 bits.
  const uint32_t groups = uint32_t((uint64_t(k) + 3) / 4);
  return dist_all<F>(one, DistDirect2dC4Info, client, x, centers, dmat, n, d, k, groups);
}
}  // namespace dist_direct_2d_c4

namespace argmin_dist_rows {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding dmat, Binding labels, Binding dist, uint32_t n,
                        uint32_t k, uint32_t j0, uint32_t j1, double work) {
  ZORV_CHECK(check_range("argmin_dist_rows", j0, j1, k));
  return client.launch(ArgminDistRowsInfo, elem_of<F>(), count, size,
                       {std::move(dmat), std::move(labels), std::move(dist)}, {n, k, j0, j1}, {}, work);
}
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding dmat, Binding labels, Binding dist, uint32_t n,
                        uint32_t k) {
  return launch<F>(client, count, size, std::move(dmat), std::move(labels), std::move(dist), n, k, 0, k);
}
template <class F>
PrimResult<void> launch_all(Client& client, const Binding& dmat, const Binding& labels, const Binding& dist,
                            uint32_t n, uint32_t k) {
  ZORV_CHECK(product_u32("n*k", n, k));
  ZORV_CHECK(check_len("dmat", dmat, n, k));
  ZORV_CHECK(check_len("labels", labels, n, 1));
  ZORV_CHECK(check_len("dist", dist, n, 1));
  if (n == 0) return {};
  return over_row_blocks(client, ArgminDistRowsInfo, elem_of<F>(), double(k), n, [&](uint32_t r0, uint32_t rows) {
    const auto g = launch_dims_1d_folded(rows, kWidth);
    const Binding dm = sub_rows(dmat, r0, rows, k), lb = sub_rows(labels, r0, rows, 1), db = sub_rows(dist, r0, rows, 1);
    return over_ranges(k, [&](uint32_t j0, uint32_t j1) {
      return launch<F>(client, g.count, g.size, dm, lb, db, rows, k, j0, j1, double(rows) * (j1 - j0));
    });
  });
}
}  // namespace argmin_dist_rows

namespace inertia_rows {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding centers, Binding labels,
                        Binding out, uint32_t n, uint32_t d, uint32_t j0, uint32_t j1, double work) {
  ZORV_CHECK(check_range("inertia_rows", j0, j1, d));
  return client.launch(InertiaRowsInfo, elem_of<F>(), count, size,
                       {std::move(x), std::move(centers), std::move(labels), std::move(out)}, {n, d, j0, j1}, {},
                       work);
}
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding centers, Binding labels,
                        Binding out, uint32_t n, uint32_t d) {
  return launch<F>(client, count, size, std::move(x), std::move(centers), std::move(labels), std::move(out), n, d, 0,
                   d);
}
template <class F>
PrimResult<void> launch_all(Client& client, const Binding& x, const Binding& centers, const Binding& labels,
                            const Binding& out, uint32_t n, uint32_t d) {
  ZORV_CHECK(product_u32("n*d", n, d));
  ZORV_CHECK(check_len("x", x, n, d));
  ZORV_CHECK(check_len("labels", labels, n, 1));
  ZORV_CHECK(check_len("out", out, n, 1));
  if (n == 0) return {};
  return over_row_blocks(client, InertiaRowsInfo, elem_of<F>(), double(d), n, [&](uint32_t r0, uint32_t rows) {
    const auto g = launch_dims_1d_folded(rows, kWidth);
    const Binding xr = sub_rows(x, r0, rows, d), lb = sub_rows(labels, r0, rows, 1), ob = sub_rows(out, r0, rows, 1);
    return over_ranges(d, [&](uint32_t j0, uint32_t j1) {
      return launch<F>(client, g.count, g.size, xr, centers, lb, ob, rows, d, j0, j1, double(rows) * (j1 - j0));
    });
  });
}
}  // namespace inertia_rows

namespace row_sqnorm {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding out, uint32_t n, uint32_t d,
                        uint32_t j0, uint32_t j1, double work) {
  ZORV_CHECK(check_range("row_sqnorm", j0, j1, d));
  return client.launch(RowSqnormInfo, elem_of<F>(), count, size, {std::move(x), std::move(out)}, {n, d, j0, j1}, {},
                       work);
}
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding out, uint32_t n, uint32_t d) {
  return launch<F>(client, count, size, std::move(x), std::move(out), n, d, 0, d);
}
template <class F>
PrimResult<void> launch_all(Client& client, const Binding& x, const Binding& out, uint32_t n, uint32_t d) {
  ZORV_CHECK(product_u32("n*d", n, d));
  ZORV_CHECK(check_len("x", x, n, d));
  ZORV_CHECK(check_len("out", out, n, 1));
  if (n == 0) return {};
  return over_row_blocks(client, RowSqnormInfo, elem_of<F>(), double(d), n, [&](uint32_t r0, uint32_t rows) {
    const auto g = launch_dims_1d_folded(rows, kWidth);
    const Binding xr = sub_rows(x, r0, rows, d), ob = sub_rows(out, r0, rows, 1);
    return over_ranges(d, [&](uint32_t j0, uint32_t j1) {
      return launch<F>(client, g.count, g.size, xr, ob, rows, d, j0, j1, double(rows) * (j1 - j0));
    });
  });
}
}  // namespace row_sqnorm

namespace kmeanspp_mind2 {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding min_d2, Binding part,
                        uint32_t center_idx, uint32_t first, uint32_t n, uint32_t d, uint32_t j0, uint32_t j1,
                        uint32_t row0, double work) {
  ZORV_CHECK(check_range("kmeanspp_mind2", j0, j1, d));
  const Define defs[] = {{"XV", "F"}};
  return client.launch(KmeansppMind2Info, elem_of<F>(), count, size,
                       std::initializer_list<Binding>{std::move(x), std::move(min_d2), std::move(part)},
                       {center_idx, first, n, d, j0, j1, row0}, defs, work);
}
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding min_d2, uint32_t center_idx,
                        uint32_t first, uint32_t n, uint32_t d) {
  Binding part = min_d2;
  return launch<F>(client, count, size, std::move(x), std::move(min_d2), std::move(part), center_idx, first, n, d, 0,
                   d);
}
template <class F>
PrimResult<void> launch_all(BufferPool& pool, const Binding& x, const Binding& min_d2, uint32_t center_idx,
                            bool first, uint32_t n, uint32_t d) {
  ZORV_CHECK(product_u32("n*d", n, d));
  ZORV_CHECK(check_len("x", x, n, d));
  ZORV_CHECK(check_len("min_d2", min_d2, n, 1));
  if (center_idx >= n) return std::unexpected(PrimError::ShapeMismatch("center_idx", center_idx, 1, n));
  Client& client = pool.client();
  const uint32_t flag = first ? 1u : 0u;
  if (n == 0) return {};
  // The rows [r0, r1) of each launch are absolute (the centre row may lie
  // anywhere), in blocks of about one launch's budget, d terms a row.
  if (assign_rows_fused::supported(d)) {
    // Unrolled over the features, the centre row shared by broadcasts.
    // Rows read as 4-wide vectors where their layout allows.
    const bool vec = d % 4 == 0 && x.offset % 4 == 0 && x.len % 4 == 0;
    const char* xv = !vec ? "F" : sizeof(F) == 4 ? "vec4" : "dvec4";
    const Define defs[] = {{"D", std::to_string(d)},
                           {"SG", std::to_string(zorv_device::capability::active_plane_width())},
                           {"V", vec ? "4" : "1"},
                           {"XV", xv}};
    const Binding xb = vec ? Binding{x.buffer, x.offset / 4, x.len / 4} : x;
    return over_row_blocks(client, KmeansppMind2Info, elem_of<F>(), double(d), n, [&](uint32_t r0, uint32_t rows) {
      const auto g = launch_dims_1d_folded(rows, kWidth);
      return client.launch(KmeansppMind2Info, elem_of<F>(), g.count, g.size, {xb, min_d2, min_d2},
                           {center_idx, flag, r0 + rows, d, 0u, d, r0}, defs, double(rows) * d);
    });
  }
  std::optional<ScopedArray<F>> part;
  if (d > loop_range()) {
    ZORV_TRY(auto p, ScopedArray<F>::empty(pool, n));
    part.emplace(std::move(p));
  }
  const Binding pb = part ? part->bind() : min_d2;
  return over_row_blocks(client, KmeansppMind2Info, elem_of<F>(), double(d), n, [&](uint32_t r0, uint32_t rows) {
    const auto g = launch_dims_1d_folded(rows, kWidth);
    return over_ranges(d, [&](uint32_t j0, uint32_t j1) {
      return launch<F>(client, g.count, g.size, x, min_d2, pb, center_idx, flag, r0 + rows, d, j0, j1, r0,
                       double(rows) * (j1 - j0));
    });
  });
}
}  // namespace kmeanspp_mind2

namespace gather_rows_idx {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding idx, Binding out, uint32_t d,
                        uint32_t k) {
  return client.launch(GatherRowsIdxInfo, elem_of<F>(), count, size, {std::move(x), std::move(idx), std::move(out)},
                       {d, k});
}
template <class F>
PrimResult<void> launch_all(Client& client, const Binding& x, const Binding& idx, const Binding& out, uint32_t d,
                            uint32_t k) {
  ZORV_TRY(const uint32_t kd, product_u32("k*d", k, d));
  ZORV_CHECK(check_len("idx", idx, k, 1));
  ZORV_CHECK(check_len("out", out, k, d));
  if (kd == 0) return {};
  const auto g = launch_dims_1d_folded(kd, kWidth);
  return launch<F>(client, g.count, g.size, x, idx, out, d, k);
}
}  // namespace gather_rows_idx

namespace assign_rows_fused {
bool supported(uint32_t d) { return d >= 1 && d <= kFusedMaxFeatures && broadcast_device(); }
uint32_t rows_per_invocation(uint32_t n, uint32_t d, uint32_t k) {
  // The unrolled body holds rows × d terms per centre: larger blocks reuse
  // each broadcast centre value more, but compile for longer (about a second
  // at 512 terms), which only large assignments repay.
  const uint64_t work = uint64_t(n) * d * k;
  const uint32_t terms = work >= (uint64_t(1) << 28) ? 512 : work >= (uint64_t(1) << 24) ? 128 : 32;
  return std::clamp<uint32_t>(terms / std::max<uint32_t>(d, 1), 1, 16);
}
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding centers, Binding labels,
                        Binding dist, uint32_t n, uint32_t d, uint32_t k, uint32_t q0, uint32_t q1, uint32_t rows,
                        double work) {
  ZORV_CHECK(check_range("assign_rows_fused", q0, q1, k));
  const Define defs[] = {{"D", std::to_string(d)},
                         {"R", std::to_string(rows != 0 ? rows : rows_per_invocation(n, d, k))},
                         {"SG", std::to_string(zorv_device::capability::active_plane_width())}};
  return client.launch(AssignRowsFusedInfo, elem_of<F>(), count, size,
                       std::initializer_list<Binding>{std::move(x), std::move(centers), std::move(labels),
                                                      std::move(dist)},
                       {n, q0, q1}, defs, work);
}
template <class F>
PrimResult<void> launch_all(Client& client, const Binding& x, const Binding& centers, const Binding& labels,
                            const Binding& dist, uint32_t n, uint32_t d, uint32_t k) {
  ZORV_CHECK(product_u32("n*d", n, d));
  ZORV_CHECK(product_u32("k*d", k, d));
  ZORV_CHECK(check_len("x", x, n, d));
  ZORV_CHECK(check_len("centers", centers, k, d));
  ZORV_CHECK(check_len("labels", labels, n, 1));
  ZORV_CHECK(check_len("dist", dist, n, 1));
  if (!supported(d)) return std::unexpected(PrimError::ShapeMismatch("assign_rows_fused", d, 1, kFusedMaxFeatures));
  if (n == 0 || k == 0) return {};
  // Rows an invocation from the whole assignment; blocks of whole
  // workgroups of rows of about one launch's budget, k·d terms a row.
  const uint32_t per = rows_per_invocation(n, d, k);
  return over_row_blocks(
      client, AssignRowsFusedInfo, elem_of<F>(), double(k) * d, n,
      [&](uint32_t r0, uint32_t rows) {
        const uint32_t items = rows / per + (rows % per != 0 ? 1u : 0u);
        const auto g = launch_dims_1d_folded(items, kFusedWidth);
        const Binding xr = sub_rows(x, r0, rows, d), lb = sub_rows(labels, r0, rows, 1),
                      db = sub_rows(dist, r0, rows, 1);
        return over_ranges(k, [&](uint32_t q0, uint32_t q1) {
          return launch<F>(client, g.count, g.size, xr, centers, lb, db, rows, d, k, q0, q1, per,
                           double(rows) * d * (q1 - q0));
        });
      },
      per * kFusedWidth);
}
}  // namespace assign_rows_fused


namespace centroid_sumcount_shared {
namespace {
struct Shape {
  uint32_t width;    // workgroup width
  uint32_t vec;      // columns per element
  bool dyn;          // a loop over the columns instead of an unrolled walk
  uint64_t fixed;    // loop iterations outside the row walk
  uint64_t per_step; // loop iterations per step of W rows
};
Shape shape_of(uint64_t k, uint64_t d) {
  Shape s;
  s.width = broadcast_device() ? zorv_device::capability::active_plane_width() : 64;
  s.width = std::clamp<uint32_t>(s.width, 1, 64);
  s.vec = d % 4 == 0 ? 4 : 1;
  const uint64_t cols = d / s.vec;
  const uint64_t col_steps = (cols + s.width - 1) / s.width;
  s.dyn = col_steps > 16;
  const uint64_t kdv = k * cols;
  s.fixed = 2 * ((kdv + s.width - 1) / s.width) + 2 * ((k + s.width - 1) / s.width) + 4;
  s.per_step = 1 + (s.dyn ? s.width * (col_steps + 1) : 0);
  return s;
}
// Rows one launch walks in each block.
uint32_t rows_per_launch(const Shape& s) {
  const uint64_t room = loop_range() > s.fixed ? loop_range() - s.fixed : 1;
  return uint32_t(std::clamp<uint64_t>(room / s.per_step, 1, UINT32_MAX / s.width) * s.width);
}
}  // namespace

bool fits(uint64_t k, uint64_t d, size_t elem_bytes, bool counts) {
  const uint64_t kd = k * d;
  if (kd == 0) return false;
  const uint64_t bytes = kd * elem_bytes + (counts ? 4 * k : 0);
  if (bytes > zorv_device::capability::active_max_shared_memory()) return false;
  const Shape s = shape_of(k, d);
  return s.fixed + s.per_step <= loop_range();
}
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Binding x, Binding labels, Binding psums, Binding pcounts,
                        uint32_t n, uint32_t d, uint32_t k, Blocks blocks, bool counts, uint32_t i0, uint32_t i1,
                        double work) {
  ZORV_CHECK(check_bounds("centroid_sumcount_shared", i0, i1, blocks.rows_per_block));
  const Shape s = shape_of(k, d);
  const uint64_t iters = s.fixed + uint64_t((i1 - i0) / s.width + 1) * s.per_step;
  if (iters > zorv_device::capability::loop_budget())
    return std::unexpected(PrimError::GeometryOverflow("centroid_sumcount_shared", iters,
                                                       zorv_device::capability::loop_budget()));
  const char* scalar = sizeof(F) == 4 ? "float" : "double";
  const char* vec4 = sizeof(F) == 4 ? "vec4" : "dvec4";
  const bool subgroup = broadcast_device();
  const Define defs[] = {{"D", std::to_string(d)},
                         {"KD", std::to_string(uint64_t(k) * d)},
                         {"V", std::to_string(s.vec)},
                         {"XV", s.vec == 4 ? vec4 : scalar},
                         {"W", std::to_string(s.width)},
                         {"DYN", s.dyn ? "1" : "0"},
                         {"COUNTS", counts ? "1" : "0"},
                         {"USE_SUBGROUP", subgroup ? "1" : "0"}};
  // Bindings of 4-wide elements count vectors.
  auto widen = [&](Binding b) {
    if (s.vec == 4) {
      b.offset /= 4;
      b.len /= 4;
    }
    return b;
  };
  return client.launch(CentroidSumcountSharedInfo, elem_of<F>(), count, Dim3{s.width, 1, 1},
                       std::initializer_list<Binding>{widen(std::move(x)), std::move(labels), widen(std::move(psums)),
                                                      std::move(pcounts)},
                       {n, blocks.nblocks, blocks.rows_per_block, i0, i1}, defs, work);
}
template <class F>
PrimResult<void> launch_all(Client& client, const Binding& x, const Binding& labels, const Binding& psums,
                            const Binding& pcounts, uint32_t n, uint32_t d, uint32_t k, Blocks blocks, bool counts) {
  ZORV_CHECK(product_u32("n*d", n, d));
  ZORV_TRY(const uint32_t kd, product_u32("k*d", k, d));
  ZORV_CHECK(product_u32("nblocks*k*d", blocks.nblocks, kd));
  ZORV_CHECK(check_len("x", x, n, d));
  ZORV_CHECK(check_len("labels", labels, n, 1));
  ZORV_CHECK(check_len("psums", psums, uint64_t(blocks.nblocks) * k, d));
  if (counts) ZORV_CHECK(check_len("pcounts", pcounts, blocks.nblocks, k));
  ZORV_CHECK(check_blocks(blocks, n));
  if (!fits(k, d, sizeof(F), counts))
    return std::unexpected(PrimError::GeometryOverflow("centroid_sumcount_shared", uint64_t(kd) * sizeof(F),
                                                       zorv_device::capability::active_max_shared_memory()));
  // 4-wide elements need 4-aligned bindings.
  if (d % 4 == 0 && (x.offset % 4 != 0 || psums.offset % 4 != 0))
    return std::unexpected(PrimError::ShapeMismatch("x", x.offset, 4, 0));
  if (blocks.nblocks == 0 || kd == 0) return {};
  const auto g = launch_dims_1d_folded(blocks.nblocks, 1);
  const Shape s = shape_of(k, d);
  // Each step of the row offsets walks a row of every block: nblocks·d terms.
  const double per_step = double(blocks.nblocks) * d;
  return over_paced_ranges(client, CentroidSumcountSharedInfo, elem_of<F>(), per_step, blocks.rows_per_block,
                           rows_per_launch(s), [&](uint32_t i0, uint32_t i1) {
                             return launch<F>(client, g.count, x, labels, psums, pcounts, n, d, k, blocks, counts, i0,
                                              i1, per_step * (i1 - i0));
                           });
}
}  // namespace centroid_sumcount_shared

namespace centroid_sumcount_blocked {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding labels, Binding psums,
                        Binding pcounts, uint32_t n, uint32_t d, uint32_t k, Blocks blocks, uint32_t i0, uint32_t i1,
                        double work) {
  ZORV_CHECK(check_range("centroid_sumcount_blocked", i0, i1, blocks.rows_per_block));
  return client.launch(CentroidSumcountBlockedInfo, elem_of<F>(), count, size,
                       {std::move(x), std::move(labels), std::move(psums), std::move(pcounts)},
                       {n, d, k, blocks.nblocks, blocks.rows_per_block, i0, i1}, {}, work);
}
template <class F>
PrimResult<void> launch_all(Client& client, const Binding& x, const Binding& labels, const Binding& psums,
                            const Binding& pcounts, uint32_t n, uint32_t d, uint32_t k, Blocks blocks) {
  ZORV_CHECK(product_u32("n*d", n, d));
  ZORV_TRY(const uint32_t kd, product_u32("k*d", k, d));
  ZORV_TRY(const uint32_t count, product_u32("nblocks*k*d", blocks.nblocks, kd));
  ZORV_CHECK(check_len("x", x, n, d));
  ZORV_CHECK(check_len("labels", labels, n, 1));
  ZORV_CHECK(check_len("psums", psums, uint64_t(blocks.nblocks) * k, d));
  ZORV_CHECK(check_len("pcounts", pcounts, blocks.nblocks, k));
  ZORV_CHECK(check_blocks(blocks, n));
  return over_block_rows(client, CentroidSumcountBlockedInfo, elem_of<F>(), blocks, count, loop_range(),
                         [&](const zorv_device::LaunchDims& g, uint32_t i0, uint32_t i1, double work) {
                           return launch<F>(client, g.count, g.size, x, labels, psums, pcounts, n, d, k, blocks, i0,
                                            i1, work);
                         });
}
}  // namespace centroid_sumcount_blocked

namespace centroid_reduce_partials {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding psums, Binding pcounts, Binding sums,
                        Binding counts, uint32_t d, uint32_t k, uint32_t b0, uint32_t b1, double work) {
  ZORV_CHECK(check_bounds("centroid_reduce_partials", b0, b1, b1));
  // The count fold runs a second loop over the same blocks.
  const uint64_t iters = 2 * uint64_t(b1 - b0);
  if (iters > zorv_device::capability::loop_budget())
    return std::unexpected(PrimError::GeometryOverflow("centroid_reduce_partials", iters,
                                                       zorv_device::capability::loop_budget()));
  return client.launch(CentroidReducePartialsInfo, elem_of<F>(), count, size,
                       {std::move(psums), std::move(pcounts), std::move(sums), std::move(counts)}, {d, k, b0, b1}, {},
                       work);
}
template <class F>
PrimResult<void> launch_all(Client& client, const Binding& psums, const Binding& pcounts, const Binding& sums,
                            const Binding& counts, uint32_t d, uint32_t k, uint32_t nblocks) {
  ZORV_TRY(const uint32_t kd, product_u32("k*d", k, d));
  ZORV_CHECK(product_u32("nblocks*k*d", nblocks, kd));
  ZORV_CHECK(check_len("psums", psums, uint64_t(nblocks) * k, d));
  ZORV_CHECK(check_len("pcounts", pcounts, nblocks, k));
  ZORV_CHECK(check_len("sums", sums, k, d));
  ZORV_CHECK(check_len("counts", counts, k, 1));
  if (kd == 0) return {};
  const auto g = launch_dims_1d_folded(kd, kNarrowWidth);
  // The count folds run a second loop over the blocks: half a range each.
  return over_paced_ranges(client, CentroidReducePartialsInfo, elem_of<F>(), double(kd), nblocks,
                           std::max<uint32_t>(1, loop_range() / 2), [&](uint32_t b0, uint32_t b1) {
                             return launch<F>(client, g.count, g.size, psums, pcounts, sums, counts, d, k, b0, b1,
                                              double(kd) * (b1 - b0));
                           });
}
}  // namespace centroid_reduce_partials

namespace onehot_from_labels {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding labels, Binding onehot, uint32_t n,
                        uint32_t k, double work) {
  return client.launch(OnehotFromLabelsInfo, elem_of<F>(), count, size, {std::move(labels), std::move(onehot)},
                       {n, k}, {}, work);
}
template <class F>
PrimResult<void> launch_all(Client& client, const Binding& labels, const Binding& onehot, uint32_t n, uint32_t k) {
  ZORV_TRY(const uint32_t nk, product_u32("n*k", n, k));
  ZORV_CHECK(check_len("labels", labels, n, 1));
  ZORV_CHECK(check_len("onehot", onehot, n, k));
  if (nk == 0) return {};
  return over_row_blocks(client, OnehotFromLabelsInfo, elem_of<F>(), double(k), n, [&](uint32_t r0, uint32_t rows) {
    const auto g = launch_dims_1d_folded(rows * k, kWidth);
    return launch<F>(client, g.count, g.size, sub_rows(labels, r0, rows, 1), sub_rows(onehot, r0, rows, k), rows, k,
                     double(rows) * k);
  });
}
}  // namespace onehot_from_labels

namespace count_blocked {
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding labels, Binding pcounts, uint32_t n,
                        uint32_t k, Blocks blocks, uint32_t i0, uint32_t i1, double work) {
  ZORV_CHECK(check_range("count_blocked", i0, i1, blocks.rows_per_block));
  return client.launch(CountBlockedInfo, ElemType::U32, count, size, {std::move(labels), std::move(pcounts)},
                       {n, k, blocks.nblocks, blocks.rows_per_block, i0, i1}, {}, work);
}
PrimResult<void> launch_all(Client& client, const Binding& labels, const Binding& pcounts, uint32_t n, uint32_t k,
                            Blocks blocks) {
  ZORV_TRY(const uint32_t count, product_u32("nblocks*k", blocks.nblocks, k));
  ZORV_CHECK(check_len("labels", labels, n, 1));
  ZORV_CHECK(check_len("pcounts", pcounts, blocks.nblocks, k));
  ZORV_CHECK(check_blocks(blocks, n));
  return over_block_rows(client, CountBlockedInfo, ElemType::U32, blocks, count, loop_range(),
                         [&](const zorv_device::LaunchDims& g, uint32_t i0, uint32_t i1, double work) {
                           return launch(client, g.count, g.size, labels, pcounts, n, k, blocks, i0, i1, work);
                         });
}
}  // namespace count_blocked

namespace count_reduce {
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding pcounts, Binding counts, uint32_t k,
                        uint32_t b0, uint32_t b1, double work) {
  ZORV_CHECK(check_range("count_reduce", b0, b1, b1));
  return client.launch(CountReduceInfo, ElemType::U32, count, size, {std::move(pcounts), std::move(counts)},
                       {k, b0, b1}, {}, work);
}
PrimResult<void> launch_all(Client& client, const Binding& pcounts, const Binding& counts, uint32_t k,
                            uint32_t nblocks) {
  ZORV_CHECK(product_u32("nblocks*k", nblocks, k));
  ZORV_CHECK(check_len("pcounts", pcounts, nblocks, k));
  ZORV_CHECK(check_len("counts", counts, k, 1));
  if (k == 0) return {};
  const auto g = launch_dims_1d_folded(k, kNarrowWidth);
  return over_paced_ranges(client, CountReduceInfo, ElemType::U32, double(k), nblocks, loop_range(),
                           [&](uint32_t b0, uint32_t b1) {
                             return launch(client, g.count, g.size, pcounts, counts, k, b0, b1,
                                           double(k) * (b1 - b0));
                           });
}
}  // namespace count_reduce

namespace labels_diff_blocked {
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding a, Binding b, Binding out, uint32_t n,
                        Blocks blocks, uint32_t out_offset, uint32_t i0, uint32_t i1, double work) {
  ZORV_CHECK(check_range("labels_diff_blocked", i0, i1, blocks.rows_per_block));
  return client.launch(LabelsDiffBlockedInfo, ElemType::U32, count, size,
                       {std::move(a), std::move(b), std::move(out)},
                       {n, blocks.nblocks, blocks.rows_per_block, out_offset, i0, i1}, {}, work);
}
PrimResult<void> launch_all(Client& client, const Binding& a, const Binding& b, const Binding& out, uint32_t n,
                            Blocks blocks, uint32_t out_offset) {
  ZORV_CHECK(check_len("a", a, n, 1));
  ZORV_CHECK(check_len("b", b, n, 1));
  ZORV_CHECK(check_len("out", out, uint64_t(out_offset) + blocks.nblocks, 1));
  ZORV_CHECK(check_blocks(blocks, n));
  return over_block_rows(
      client, LabelsDiffBlockedInfo, ElemType::U32, blocks, blocks.nblocks, loop_range(),
      [&](const zorv_device::LaunchDims& g, uint32_t i0, uint32_t i1, double work) {
        return launch(client, g.count, g.size, a, b, out, n, blocks, out_offset, i0, i1, work);
      },
      kNarrowWidth);
}
}  // namespace labels_diff_blocked

namespace col_sum_blocked {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding psums, uint32_t n, uint32_t d,
                        Blocks blocks, uint32_t i0, uint32_t i1, double work) {
  ZORV_CHECK(check_range("col_sum_blocked", i0, i1, blocks.rows_per_block));
  return client.launch(ColSumBlockedInfo, elem_of<F>(), count, size, {std::move(x), std::move(psums)},
                       {n, d, blocks.nblocks, blocks.rows_per_block, i0, i1}, {}, work);
}
template <class F>
PrimResult<void> launch_all(Client& client, const Binding& x, const Binding& psums, uint32_t n, uint32_t d,
                            Blocks blocks) {
  ZORV_CHECK(product_u32("n*d", n, d));
  ZORV_TRY(const uint32_t count, product_u32("nblocks*d", blocks.nblocks, d));
  ZORV_CHECK(check_len("x", x, n, d));
  ZORV_CHECK(check_len("psums", psums, blocks.nblocks, d));
  ZORV_CHECK(check_blocks(blocks, n));
  return over_block_rows(client, ColSumBlockedInfo, elem_of<F>(), blocks, count, loop_range(),
                         [&](const zorv_device::LaunchDims& g, uint32_t i0, uint32_t i1, double work) {
                           return launch<F>(client, g.count, g.size, x, psums, n, d, blocks, i0, i1, work);
                         });
}
}  // namespace col_sum_blocked

namespace col_sqdiff_blocked {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding means, Binding psumsq, uint32_t n,
                        uint32_t d, Blocks blocks, uint32_t i0, uint32_t i1, double work) {
  ZORV_CHECK(check_range("col_sqdiff_blocked", i0, i1, blocks.rows_per_block));
  return client.launch(ColSqdiffBlockedInfo, elem_of<F>(), count, size,
                       {std::move(x), std::move(means), std::move(psumsq)},
                       {n, d, blocks.nblocks, blocks.rows_per_block, i0, i1}, {}, work);
}
template <class F>
PrimResult<void> launch_all(Client& client, const Binding& x, const Binding& means, const Binding& psumsq,
                            uint32_t n, uint32_t d, Blocks blocks) {
  ZORV_CHECK(product_u32("n*d", n, d));
  ZORV_TRY(const uint32_t count, product_u32("nblocks*d", blocks.nblocks, d));
  ZORV_CHECK(check_len("x", x, n, d));
  ZORV_CHECK(check_len("means", means, d, 1));
  ZORV_CHECK(check_len("psumsq", psumsq, blocks.nblocks, d));
  ZORV_CHECK(check_blocks(blocks, n));
  return over_block_rows(client, ColSqdiffBlockedInfo, elem_of<F>(), blocks, count, loop_range(),
                         [&](const zorv_device::LaunchDims& g, uint32_t i0, uint32_t i1, double work) {
                           return launch<F>(client, g.count, g.size, x, means, psumsq, n, d, blocks, i0, i1, work);
                         });
}
}  // namespace col_sqdiff_blocked

namespace block_sum_f {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding v, Binding out, uint32_t n, Blocks blocks,
                        uint32_t i0, uint32_t i1, double work) {
  ZORV_CHECK(check_range("block_sum_f", i0, i1, blocks.rows_per_block));
  return client.launch(BlockSumFInfo, elem_of<F>(), count, size, {std::move(v), std::move(out)},
                       {n, blocks.nblocks, blocks.rows_per_block, i0, i1}, {}, work);
}
template <class F>
PrimResult<void> launch_all(Client& client, const Binding& v, const Binding& out, uint32_t n, Blocks blocks) {
  ZORV_CHECK(check_len("v", v, n, 1));
  ZORV_CHECK(check_len("out", out, blocks.nblocks, 1));
  ZORV_CHECK(check_blocks(blocks, n));
  return over_block_rows(
      client, BlockSumFInfo, elem_of<F>(), blocks, blocks.nblocks, loop_range(),
      [&](const zorv_device::LaunchDims& g, uint32_t i0, uint32_t i1, double work) {
        return launch<F>(client, g.count, g.size, v, out, n, blocks, i0, i1, work);
      },
      kNarrowWidth);
}
}  // namespace block_sum_f

#define ZORV_KMEANS_INSTANTIATE(F)                                                                                   \
  template PrimResult<void> dist_direct_2d::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t,      \
                                                      uint32_t, uint32_t, uint32_t, uint32_t, double);               \
  template PrimResult<void> dist_direct_2d::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t,      \
                                                      uint32_t, uint32_t);                                           \
  template PrimResult<void> dist_direct_2d::launch_all<F>(Client&, const Binding&, const Binding&, const Binding&,   \
                                                          uint32_t, uint32_t, uint32_t);                             \
  template PrimResult<void> dist_direct_2d_c4::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t,   \
                                                         uint32_t, uint32_t, uint32_t, uint32_t, double);            \
  template PrimResult<void> dist_direct_2d_c4::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t,   \
                                                         uint32_t, uint32_t);                                        \
  template PrimResult<void> dist_direct_2d_c4::launch_all<F>(Client&, const Binding&, const Binding&,                \
                                                             const Binding&, uint32_t, uint32_t, uint32_t);          \
  template PrimResult<void> argmin_dist_rows::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t,    \
                                                        uint32_t, uint32_t, uint32_t, double);                       \
  template PrimResult<void> argmin_dist_rows::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t,    \
                                                        uint32_t);                                                   \
  template PrimResult<void> argmin_dist_rows::launch_all<F>(Client&, const Binding&, const Binding&, const Binding&, \
                                                            uint32_t, uint32_t);                                     \
  template PrimResult<void> inertia_rows::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding,         \
                                                    uint32_t, uint32_t, uint32_t, uint32_t, double);                 \
  template PrimResult<void> inertia_rows::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding,         \
                                                    uint32_t, uint32_t);                                             \
  template PrimResult<void> inertia_rows::launch_all<F>(Client&, const Binding&, const Binding&, const Binding&,     \
                                                        const Binding&, uint32_t, uint32_t);                         \
  template PrimResult<void> row_sqnorm::launch<F>(Client&, Dim3, Dim3, Binding, Binding, uint32_t, uint32_t,         \
                                                  uint32_t, uint32_t, double);                                       \
  template PrimResult<void> row_sqnorm::launch<F>(Client&, Dim3, Dim3, Binding, Binding, uint32_t, uint32_t);        \
  template PrimResult<void> row_sqnorm::launch_all<F>(Client&, const Binding&, const Binding&, uint32_t, uint32_t);  \
  template PrimResult<void> kmeanspp_mind2::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t,      \
                                                      uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,    \
                                                      double);                                                       \
  template PrimResult<void> kmeanspp_mind2::launch<F>(Client&, Dim3, Dim3, Binding, Binding, uint32_t, uint32_t,     \
                                                      uint32_t, uint32_t);                                           \
  template PrimResult<void> kmeanspp_mind2::launch_all<F>(BufferPool&, const Binding&, const Binding&, uint32_t,     \
                                                          bool, uint32_t, uint32_t);                                 \
  template PrimResult<void> gather_rows_idx::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t,     \
                                                       uint32_t);                                                    \
  template PrimResult<void> gather_rows_idx::launch_all<F>(Client&, const Binding&, const Binding&, const Binding&,  \
                                                           uint32_t, uint32_t);                                  \
  template PrimResult<void> assign_rows_fused::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding,  \
                                                         uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, \
                                                         double);                                                    \
  template PrimResult<void> assign_rows_fused::launch_all<F>(Client&, const Binding&, const Binding&,                \
                                                             const Binding&, const Binding&, uint32_t, uint32_t,     \
                                                             uint32_t);                                              \
  template PrimResult<void> centroid_sumcount_shared::launch<F>(Client&, Dim3, Binding, Binding, Binding, Binding,   \
                                                                uint32_t, uint32_t, uint32_t, Blocks, bool,          \
                                                                uint32_t, uint32_t, double);                         \
  template PrimResult<void> centroid_sumcount_shared::launch_all<F>(Client&, const Binding&, const Binding&,         \
                                                                    const Binding&, const Binding&, uint32_t,        \
                                                                    uint32_t, uint32_t, Blocks, bool);               \
  template PrimResult<void> centroid_sumcount_blocked::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding,     \
                                                                 Binding, uint32_t, uint32_t, uint32_t, Blocks,      \
                                                                 uint32_t, uint32_t, double);                        \
  template PrimResult<void> centroid_sumcount_blocked::launch_all<F>(Client&, const Binding&, const Binding&,        \
                                                                     const Binding&, const Binding&, uint32_t,       \
                                                                     uint32_t, uint32_t, Blocks);                    \
  template PrimResult<void> centroid_reduce_partials::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding,      \
                                                                Binding, uint32_t, uint32_t, uint32_t, uint32_t,     \
                                                                double);                                             \
  template PrimResult<void> centroid_reduce_partials::launch_all<F>(Client&, const Binding&, const Binding&,         \
                                                                    const Binding&, const Binding&, uint32_t,        \
                                                                    uint32_t, uint32_t);                             \
  template PrimResult<void> onehot_from_labels::launch<F>(Client&, Dim3, Dim3, Binding, Binding, uint32_t, uint32_t, \
                                                          double);                                                   \
  template PrimResult<void> onehot_from_labels::launch_all<F>(Client&, const Binding&, const Binding&, uint32_t,     \
                                                              uint32_t);                                             \
  template PrimResult<void> col_sum_blocked::launch<F>(Client&, Dim3, Dim3, Binding, Binding, uint32_t, uint32_t,    \
                                                       Blocks, uint32_t, uint32_t, double);                          \
  template PrimResult<void> col_sum_blocked::launch_all<F>(Client&, const Binding&, const Binding&, uint32_t,        \
                                                           uint32_t, Blocks);                                        \
  template PrimResult<void> col_sqdiff_blocked::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t,  \
                                                          uint32_t, Blocks, uint32_t, uint32_t, double);             \
  template PrimResult<void> col_sqdiff_blocked::launch_all<F>(Client&, const Binding&, const Binding&,               \
                                                              const Binding&, uint32_t, uint32_t, Blocks);           \
  template PrimResult<void> block_sum_f::launch<F>(Client&, Dim3, Dim3, Binding, Binding, uint32_t, Blocks,          \
                                                   uint32_t, uint32_t, double);                                      \
  template PrimResult<void> block_sum_f::launch_all<F>(Client&, const Binding&, const Binding&, uint32_t, Blocks);

ZORV_KMEANS_INSTANTIATE(float)
ZORV_KMEANS_INSTANTIATE(double)

}  // namespace zorv_kernels::kmeans
