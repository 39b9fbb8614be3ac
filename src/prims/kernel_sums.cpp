#include "prims/kernel_sums.hpp"

#include <algorithm>

#include "core/checked.hpp"
#include "kernels/kernel_sums.hpp"

namespace zorv_prims::kernel_sums {

namespace ks = zorv_kernels::kernel_sums;

template <class F>
PrimResult<DeviceArray<F>> kde_row_sums(BufferPool& pool, const DeviceArray<F>& xy, const DeviceArray<F>& qn,
                                        size_t qn_offset, const DeviceArray<F>& yn, size_t rows, size_t n,
                                        uint8_t kernel, F h) {
  constexpr const char* kName = "kde_row_sums";
  if (rows == 0 || n == 0 || !zorv_core::checked::product_is(rows, n, xy.len))
    return std::unexpected(PrimError::ShapeMismatch("xy", rows, n, xy.len));
  if (qn.len < qn_offset || qn.len - qn_offset < rows)
    return std::unexpected(PrimError::ShapeMismatch("qn", rows, 1, qn.len));
  if (yn.len != n) return std::unexpected(PrimError::ShapeMismatch("yn", n, 1, yn.len));
  if (kernel > 5) return std::unexpected(PrimError::ShapeMismatch("kernel", kernel, 0, 6));
  constexpr uint64_t kSpan = uint64_t(1) << 32;
  if (xy.len >= kSpan || 2 * uint64_t(rows) >= kSpan) return std::unexpected(PrimError::GeometryOverflow(kName, rows, n));

  // Width: the smallest power of two covering the row, at most 256.
  uint32_t width = 1;
  while (width < ks::kMaxWidth && width < n) width *= 2;
  uint32_t tree = 0;
  for (uint32_t w = width; w > 1; w /= 2) ++tree;
  // Columns per launch: each invocation runs ceil(len / width) loop
  // iterations plus the tree's, within half the loop budget.
  const uint64_t half = std::max<uint64_t>(1, capability::loop_budget() / 2);
  const uint64_t per_lane = half > tree + 1 ? half - tree : 1;
  const uint64_t chunk = per_lane * width;

  LaunchDims g = launch_dims_1d_folded(uint32_t(rows), 1);
  g.size = {width, 1, 1};
  ZORV_TRY(auto acc, DeviceArray<F>::empty(pool, 2 * rows));
  const bool shifted = kernel == 0 || kernel == 3;
  for (uint32_t phase = shifted ? 0u : 1u; phase < 2; ++phase)
    for (size_t j0 = 0; j0 < n;) {
      const size_t j1 = n - j0 > chunk ? size_t(j0 + chunk) : n;
      auto r = ks::kde_row_sums::launch<F>(pool.client(), g.count, g.size, xy.bind(), qn.bind(qn_offset, rows),
                                           yn.bind(), acc.bind(), kernel, h, uint32_t(rows), uint32_t(n),
                                           uint32_t(j0), uint32_t(j1), phase);
      if (!r) {
        acc.release(pool);
        return std::unexpected(r.error());
      }
      j0 = j1;
    }
  return acc;
}

template PrimResult<DeviceArray<float>> kde_row_sums<float>(BufferPool&, const DeviceArray<float>&,
                                                            const DeviceArray<float>&, size_t,
                                                            const DeviceArray<float>&, size_t, size_t, uint8_t, float);
template PrimResult<DeviceArray<double>> kde_row_sums<double>(BufferPool&, const DeviceArray<double>&,
                                                              const DeviceArray<double>&, size_t,
                                                              const DeviceArray<double>&, size_t, size_t, uint8_t,
                                                              double);

}  // namespace zorv_prims::kernel_sums
