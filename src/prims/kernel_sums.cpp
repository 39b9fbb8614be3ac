#include "prims/kernel_sums.hpp"

#include <algorithm>

#include "core/checked.hpp"
#include "device/launch_blocks.hpp"
#include "kernels/kernel_sums.hpp"

namespace zorv_prims::kernel_sums {

namespace ks = zorv_kernels::kernel_sums;

namespace {
uint64_t loop_half() { return std::max<uint64_t>(1, capability::loop_budget() / 2); }
// Targets are summed in groups of four (the kernel's KS_GROUP).
uint64_t target_groups(size_t t) { return (uint64_t(t) + 3) / 4; }
}  // namespace


size_t row_stride(size_t n) { return n + (4 - n % 4) % 4; }

namespace {
// The sums of kde_row_sums (qn, yn given) or of kde_row_sums_direct (both
// null: xy holds the squared distances).
template <class F>
PrimResult<DeviceArray<F>> kde_sums(BufferPool& pool, const DeviceArray<F>& xy, const DeviceArray<F>* qn,
                                    size_t qn_offset, const DeviceArray<F>* yn, size_t rows, size_t n, uint8_t kernel,
                                    F h) {
  constexpr const char* kName = "kde_row_sums";
  const bool direct = qn == nullptr;
  const size_t ld = row_stride(n);
  if (rows == 0 || n == 0 || !zorv_core::checked::product_is(rows, ld, xy.len))
    return std::unexpected(PrimError::ShapeMismatch("xy", rows, ld, xy.len));
  if (!direct) {
    if (qn->len < qn_offset || qn->len - qn_offset < rows)
      return std::unexpected(
          PrimError::ShapeMismatch("qn", rows, 1, qn->len < qn_offset ? 0 : qn->len - qn_offset));
    if (yn->len != ld) return std::unexpected(PrimError::ShapeMismatch("yn", ld, 1, yn->len));
  }
  if (kernel > 5) return std::unexpected(PrimError::ShapeMismatch("kernel", kernel, 0, 6));
  constexpr uint64_t kSpan = uint64_t(1) << 32;
  if (xy.len >= kSpan || 2 * uint64_t(rows) >= kSpan) return std::unexpected(PrimError::GeometryOverflow(kName, rows, n));

  // The row in groups of four columns. Width: the smallest power of two
  // covering the groups, at most 256.
  const size_t groups = ld / 4;
  uint32_t width = 1;
  while (width < ks::kMaxWidth && width < groups) width *= 2;
  uint32_t tree = 0;
  for (uint32_t w = width; w > 1; w /= 2) ++tree;
  // Groups per launch: each invocation runs ceil(len / width) loop
  // iterations of four columns plus the tree's, within half the loop budget.
  const uint64_t half = loop_half();
  const uint64_t per_lane = half > 5 * uint64_t(tree) + 5 ? (half - tree) / 5 : 1;
  const uint64_t chunk = per_lane * width;

  ZORV_TRY(auto acc, DeviceArray<F>::empty(pool, 2 * rows));
  // Rows in blocks within the kernel's launch budget, each block over every
  // column range (whole ranges of `chunk` groups: a range's lanes fold their
  // columns before they meet, so the ranges are never cut); its sums and
  // shifts at its rows of acc.
  runtime::Client& c = pool.client();
  const zorv_device::BlockPlan plan{
      .kernel = ks::KdeRowSumsInfo,
      .elem = runtime::elem_of<F>(),
      .items = rows,
      .work = [](uint64_t, uint64_t count, uint64_t range) { return double(count) * ks::kde_row_work(4 * range); },
      .slices = groups,
      .slice_granule = chunk,
      .max_slice = chunk};
  auto r = zorv_device::for_blocks(c, plan, [&](const zorv_device::Block& b) -> PrimResult<void> {
    const uint64_t r0 = b.first, nb = b.count;
    LaunchDims g = launch_dims_1d_folded(uint32_t(nb), 1);
    g.size = {width, 1, 1};
    // The direct form reads neither norm binding: the distances stand in.
    return ks::kde_row_sums::launch<F>(c, g.count, g.size, xy.bind(r0 * groups, nb * groups),
                                       direct ? xy.bind(0, nb) : qn->bind(qn_offset + r0, nb),
                                       direct ? xy.bind(0, groups) : yn->bind(0, groups), acc.bind(r0, 2 * rows - r0),
                                       kernel, h, uint32_t(nb), uint32_t(n), uint32_t(b.slice_first),
                                       uint32_t(b.slice_end()), uint32_t(rows), direct);
  });
  if (!r) {
    acc.release(pool);
    return std::unexpected(r.error());
  }
  return acc;
}
}  // namespace

template <class F>
PrimResult<DeviceArray<F>> kde_row_sums(BufferPool& pool, const DeviceArray<F>& xy, const DeviceArray<F>& qn,
                                        size_t qn_offset, const DeviceArray<F>& yn, size_t rows, size_t n,
                                        uint8_t kernel, F h) {
  return kde_sums<F>(pool, xy, &qn, qn_offset, &yn, rows, n, kernel, h);
}

template <class F>
PrimResult<DeviceArray<F>> kde_row_sums_direct(BufferPool& pool, const DeviceArray<F>& d2, size_t rows, size_t n,
                                               uint8_t kernel, F h) {
  return kde_sums<F>(pool, d2, nullptr, 0, nullptr, rows, n, kernel, h);
}

bool kernel_row_sums_fits(size_t d, size_t t) { return uint64_t(d) + 29 * target_groups(t) <= loop_half(); }

template <class F>
PrimResult<DeviceArray<F>> kernel_row_sums(BufferPool& pool, const DeviceArray<F>& q, size_t m, size_t d,
                                           const DeviceArray<F>& xy, size_t n, const DeviceArray<F>* yn,
                                           const kernel_matrix::Kernel<F>& kind, const DeviceArray<F>& w, size_t t) {
  constexpr const char* kName = "kernel_row_sums";
  if (m == 0 || d == 0 || !zorv_core::checked::product_is(m, d, q.len))
    return std::unexpected(PrimError::ShapeMismatch("q", m, d, q.len));
  const size_t ld = row_stride(n);
  if (n == 0 || !zorv_core::checked::product_is(m, ld, xy.len))
    return std::unexpected(PrimError::ShapeMismatch("xy", m, ld, xy.len));
  const bool rbf = kind.index() == 1;
  if (rbf && (!yn || yn->len != n)) return std::unexpected(PrimError::ShapeMismatch("yn", n, 1, yn ? yn->len : 0));
  if (t == 0 || !zorv_core::checked::product_is(n, t, w.len))
    return std::unexpected(PrimError::ShapeMismatch("w", n, t, w.len));
  constexpr uint64_t kSpan = uint64_t(1) << 32;
  auto mt = zorv_core::checked::mul(m, t);
  if (!mt || *mt >= kSpan || q.len >= kSpan || xy.len >= kSpan || w.len >= kSpan || !kernel_row_sums_fits(d, t))
    return std::unexpected(PrimError::GeometryOverflow(kName, m, t));

  // Training rows per launch, in groups of four: the query norms' d loop
  // iterations, then per group of four targets 8 plus 21 per row group.
  const uint64_t tg = target_groups(t), half = loop_half();
  const uint64_t chunk = 4 * std::max<uint64_t>(1, (half - d - 8 * tg) / (21 * tg));
  F gamma = F(0), degree = F(0), coef0 = F(0);
  if (const auto* k = std::get_if<1>(&kind)) gamma = k->gamma;
  if (const auto* k = std::get_if<2>(&kind)) {
    gamma = k->gamma;
    degree = k->degree;
    coef0 = k->coef0;
  }
  if (const auto* k = std::get_if<3>(&kind)) {
    gamma = k->gamma;
    coef0 = k->coef0;
  }
  ZORV_TRY(auto out, DeviceArray<F>::empty(pool, *mt));
  // The norms binding is unused outside RBF; any array serves.
  const runtime::Binding ynb = rbf ? yn->bind() : w.bind();
  // Query rows in blocks of whole workgroups within the kernel's launch
  // budget, each block over the ranges of training rows (groups of four,
  // cut shorter than the loop budget's only where a block's rows over one
  // would take far past the launch budget: each row adds its ranges in
  // order, so any cut gives the same bits).
  runtime::Client& c = pool.client();
  const size_t groups = ld / 4;
  const zorv_device::BlockPlan plan{
      .kernel = ks::KernelRowSumsInfo,
      .elem = runtime::elem_of<F>(),
      .items = m,
      .work = [t](uint64_t, uint64_t count, uint64_t range) { return double(count) * ks::kernel_row_work(range, t); },
      .granule = ks::kRowWidth,
      .slices = n,
      .slice_granule = 4,
      .max_slice = chunk};
  auto r = zorv_device::for_blocks(c, plan, [&](const zorv_device::Block& b) -> PrimResult<void> {
    const uint64_t r0 = b.first, nb = b.count;
    const LaunchDims g = launch_dims_1d_folded(uint32_t(nb), ks::kRowWidth);
    return ks::kernel_row_sums::launch<F>(c, g.count, g.size, q.bind(r0 * d, nb * d), xy.bind(r0 * groups, nb * groups),
                                          ynb, w.bind(), out.bind(r0 * t, nb * t), uint8_t(kind.index()), gamma,
                                          degree, coef0, uint32_t(nb), uint32_t(d), uint32_t(n), uint32_t(t),
                                          uint32_t(b.slice_first), uint32_t(b.slice_end()));
  });
  if (!r) {
    out.release(pool);
    return std::unexpected(r.error());
  }
  return out;
}

template PrimResult<DeviceArray<float>> kernel_row_sums<float>(BufferPool&, const DeviceArray<float>&, size_t,
                                                               size_t, const DeviceArray<float>&, size_t,
                                                               const DeviceArray<float>*,
                                                               const kernel_matrix::Kernel<float>&,
                                                               const DeviceArray<float>&, size_t);
template PrimResult<DeviceArray<double>> kernel_row_sums<double>(BufferPool&, const DeviceArray<double>&, size_t,
                                                                 size_t, const DeviceArray<double>&, size_t,
                                                                 const DeviceArray<double>*,
                                                                 const kernel_matrix::Kernel<double>&,
                                                                 const DeviceArray<double>&, size_t);

template PrimResult<DeviceArray<float>> kde_row_sums_direct<float>(BufferPool&, const DeviceArray<float>&, size_t,
                                                                   size_t, uint8_t, float);
template PrimResult<DeviceArray<double>> kde_row_sums_direct<double>(BufferPool&, const DeviceArray<double>&, size_t,
                                                                     size_t, uint8_t, double);
template PrimResult<DeviceArray<float>> kde_row_sums<float>(BufferPool&, const DeviceArray<float>&,
                                                            const DeviceArray<float>&, size_t,
                                                            const DeviceArray<float>&, size_t, size_t, uint8_t, float);
template PrimResult<DeviceArray<double>> kde_row_sums<double>(BufferPool&, const DeviceArray<double>&,
                                                              const DeviceArray<double>&, size_t,
                                                              const DeviceArray<double>&, size_t, size_t, uint8_t,
                                                              double);

}  // namespace zorv_prims::kernel_sums
