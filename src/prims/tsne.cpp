#include "prims/tsne.hpp"

#include "core/format.hpp"

#include <algorithm>
#include <cmath>

#include "core/checked.hpp"
#include "kernels/tsne.hpp"
#include "device/launch_blocks.hpp"

namespace zorv_prims::tsne {

namespace k = zorv_kernels::tsne;
using device_array::ScopedArray;
using runtime::Client;

namespace {

constexpr uint64_t kU32Max = 4294967295ull;
constexpr double kEps = 0x1.0p-52;
// Workgroup width of the fused kernels' 1-D grids.
constexpr uint32_t kRowsWidth = 64;

// The loop budget's share of a loop whose iterations each cost
// `cost_per_iteration` of it: the longest range one launch may run.
uint64_t loop_chunk(uint32_t cost_per_iteration = 1) {
  return std::max<uint32_t>(1, capability::loop_budget() / std::max<uint32_t>(1, cost_per_iteration));
}

// The plan of a launch that covers all n rows at once and loops over the
// columns [j0, j1) of a slice: one block of every row (granule n), the
// columns as the second axis within `max_slice`, `column_work` units a row
// and column. The loop sums carry over the slices exactly, so the slices do
// not change a bit. With n = 0 (never for the gradient) nothing runs.
zorv_device::BlockPlan all_rows_over_columns(const runtime::KernelDef& kernel, runtime::ElemType elem, uint32_t n,
                                             double column_work, uint64_t max_slice) {
  return {.kernel = kernel,
          .elem = elem,
          .items = n,
          .work = zorv_device::per_item_and_entry(0, column_work),
          .granule = n,
          .slices = n,
          .max_slice = max_slice};
}

// Queues the distances of x's rows into `out` (n·n elements): blocks of rows
// (16 a workgroup along x), each over feature ranges within the loop budget
// (one range of none when d = 0, so that the output is still written).
template <class F>
PrimResult<void> launch_sqdist(Client& c, const DeviceArray<F>& x, const DeviceArray<F>& out, uint32_t n,
                               uint32_t d) {
  return zorv_device::for_blocks(c,
                                 {.kernel = k::TsneSqdistInfo,
                                  .elem = runtime::elem_of<F>(),
                                  .items = n,
                                  .work = zorv_device::per_item_and_entry(double(n), double(n)),
                                  .granule = 16,
                                  .slices = d,
                                  .max_slice = loop_chunk()},
                                 [&](const zorv_device::Block& b) {
                                   const uint32_t r0 = uint32_t(b.first), rows = uint32_t(b.count);
                                   const auto g = launch_dims_2d(rows, n);
                                   return k::tsne_sqdist::launch<F>(c, g.count, g.size, x.bind(), out.bind(), n, d,
                                                                    uint32_t(b.slice_first), uint32_t(b.slice_end()),
                                                                    r0, rows);
                                 });
}

}  // namespace

template <class F>
PrimResult<void> check_pairwise_fits(std::string_view name, size_t n, size_t d) {
  const uint64_t limit = capability::max_binding_bytes();
  const auto nn = zorv_core::checked::mul(n, n);
  const auto bytes = nn ? zorv_core::checked::mul(*nn, sizeof(F)) : std::nullopt;
  if (!bytes || *bytes > limit) return std::unexpected(PrimError::BindingTooLarge(name, bytes ? *bytes : UINT64_MAX, limit));
  if (*nn > kU32Max) return std::unexpected(PrimError::PastIndexLimit(name, *nn));
  const auto nd = zorv_core::checked::mul(n, d);
  if (!nd || *nd > kU32Max) return std::unexpected(PrimError::PastIndexLimit(name, nd ? *nd : UINT64_MAX));
  return {};
}

template <class F>
PrimResult<DeviceArray<F>> squared_distance(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d) {
  if (!zorv_core::checked::product_is(n, d, x.len)) return std::unexpected(PrimError::ShapeMismatch("x", n, d, x.len));
  ZORV_CHECK(check_pairwise_fits<F>("out", n, d));
  ZORV_TRY(auto out, ScopedArray<F>::empty(pool, n * n));
  if (n == 0) return out.take();
  ZORV_CHECK(launch_sqdist<F>(pool.client(), x, out.get(), uint32_t(n), uint32_t(d)));
  return out.take();
}

template <class F>
PrimResult<Gradient<F>> tsne_gradient(BufferPool& pool, const DeviceArray<F>& y, const DeviceArray<F>& p, size_t n,
                                      size_t d, double dof, GradientPath path) {
  if (!zorv_core::checked::mul(n, n)) return std::unexpected(PrimError::GeometryOverflow("p", n, n));
  if (!zorv_core::checked::mul(n, d)) return std::unexpected(PrimError::GeometryOverflow("y", n, d));
  if (n * d != y.len) return std::unexpected(PrimError::ShapeMismatch("y", n, d, y.len));
  if (n < 2) return std::unexpected(PrimError::OutOfRange("tsne", "at least 2 rows", zorv_core::format::count(n)));
  if (n * n != p.len) return std::unexpected(PrimError::ShapeMismatch("p", n, n, p.len));
  if (d > kU32Max) return std::unexpected(PrimError::PastIndexLimit("y", d));
  ZORV_CHECK(check_pairwise_fits<F>("p", n, d));

  Client& c = pool.client();
  const uint32_t n32 = uint32_t(n), d32 = uint32_t(d);

  const F inv_dof = F(1.0 / dof);
  const F exponent = F(-0.5 * (dof + 1.0));
  const auto g1 = launch_dims_1d(n32, capability::gather_launch_width());
  ZORV_TRY(auto qnum, ScopedArray<F>::empty(pool, n * n));
  ZORV_TRY(auto rs, ScopedArray<F>::empty(pool, n));
  // A component loop past the loop budget needs the separate distance launches.
  if (uint64_t(d32) + 1 > capability::loop_budget()) path = GradientPath::Separate;
  const runtime::ElemType elem = runtime::elem_of<F>();
  if (path == GradientPath::Fused) {
    // Numerators and row sums in one pass; each column costs the k loop too.
    const auto g = launch_dims_1d_folded(n32, kRowsWidth);
    ZORV_CHECK(zorv_device::for_blocks(
        c, all_rows_over_columns(k::TsneQnumRowsInfo, elem, n32, double(d) + 1, loop_chunk(d32 + 1)),
        [&](const zorv_device::Block& b) {
          return k::tsne_qnum_rows::launch<F>(c, g.count, g.size, y.bind(), qnum.bind(), rs.bind(), n32, d32, inv_dof,
                                              exponent, uint32_t(b.slice_first), uint32_t(b.slice_end()));
        }));
  } else {
    // Distances, then numerators (the distances go back as soon as their
    // launch is queued), then row sums.
    ZORV_TRY(auto dsq, ScopedArray<F>::empty(pool, n * n));
    ZORV_CHECK(launch_sqdist<F>(c, y, dsq.get(), n32, d32));
    ZORV_CHECK(zorv_device::for_blocks(
        c,
        {.kernel = k::TsneQnumInfo, .elem = elem, .items = n32, .work = zorv_device::per_item(double(n)),
         .granule = 16},
        [&](const zorv_device::Block& b) {
          const uint32_t r0 = uint32_t(b.first), rows = uint32_t(b.count);
          const auto sq = launch_dims_2d(rows, n32);
          return k::tsne_qnum::launch<F>(c, sq.count, sq.size, dsq.bind(), qnum.bind(), n32, inv_dof, exponent, r0,
                                         rows);
        }));
    dsq.take().release(pool);
    ZORV_CHECK(zorv_device::for_blocks(c, all_rows_over_columns(k::TsneRowsumInfo, elem, n32, 1, loop_chunk()),
                                       [&](const zorv_device::Block& b) {
                                         return k::tsne_rowsum::launch<F>(c, g1.count, g1.size, qnum.bind(), rs.bind(),
                                                                          n32, n32, uint32_t(b.slice_first),
                                                                          uint32_t(b.slice_end()));
                                       }));
  }
  // The row sums added on the host in row order.
  ZORV_TRY(const auto rs_host, rs.read("tsne_gradient"));
  double sum = -0.0;
  for (F v : rs_host) sum += double(v);
  rs.take().release(pool);
  const double qsum = sum > kEps ? sum : kEps;

  ZORV_TRY(auto grad, ScopedArray<F>::empty(pool, n * d));
  const F inv_qsum = F(1.0 / qsum);
  const F eps = F(kEps);
  const F c_f = F(((dof + 1.0) + (dof + 1.0)) / dof);
  if (path == GradientPath::Fused) {
    const uint32_t groups = (d32 + 3) / 4;
    const auto g = launch_dims_1d_folded(n32 * groups, kRowsWidth);
    ZORV_CHECK(zorv_device::for_blocks(
        c, all_rows_over_columns(k::TsneGradRowsInfo, elem, n32, double(d) + 1, loop_chunk()),
        [&](const zorv_device::Block& b) {
          const uint32_t j0 = uint32_t(b.slice_first), j1 = uint32_t(b.slice_end());
          return k::tsne_grad_rows::launch<F>(c, g.count, g.size, p.bind(), qnum.bind(), y.bind(), grad.bind(), n32,
                                              d32, inv_qsum, eps, c_f, j0, j1, j1 == n32);
        }));
  } else {
    const auto gg = launch_dims_2d(n32, d32);
    ZORV_CHECK(zorv_device::for_blocks(
        c, all_rows_over_columns(k::TsneGradInfo, elem, n32, double(d), loop_chunk()),
        [&](const zorv_device::Block& b) {
          const uint32_t j0 = uint32_t(b.slice_first), j1 = uint32_t(b.slice_end());
          return k::tsne_grad::launch<F>(c, gg.count, gg.size, p.bind(), qnum.bind(), y.bind(), grad.bind(), n32, d32,
                                         inv_qsum, eps, c_f, j0, j1, j1 == n32);
        }));
  }
  Gradient<F> out;
  ZORV_TRY(out.grad, grad.read("tsne_gradient"));
  out.qsum = qsum;
  out.qnum = qnum.take();
  return out;
}

#define ZORV_TSNE_INST(F)                                                                                   \
  template PrimResult<void> check_pairwise_fits<F>(std::string_view, size_t, size_t);                      \
  template PrimResult<DeviceArray<F>> squared_distance<F>(BufferPool&, const DeviceArray<F>&, size_t, size_t); \
  template PrimResult<Gradient<F>> tsne_gradient<F>(BufferPool&, const DeviceArray<F>&, const DeviceArray<F>&, \
                                                    size_t, size_t, double, GradientPath);
ZORV_TSNE_INST(float)
ZORV_TSNE_INST(double)
#undef ZORV_TSNE_INST

}  // namespace zorv_prims::tsne
