#include "kernels/elementwise.hpp"

#include <algorithm>

#include "device/capability.hpp"

namespace zorv_kernels::elementwise {

using zorv_core::error::PrimError;

namespace {
uint64_t blocks(uint64_t n, uint64_t w) { return n / w + (n % w != 0 ? 1 : 0); }
}  // namespace

PrimResult<LaunchDims> map_dims(uint64_t n, const char* prim) {
  if (n > UINT32_MAX) return std::unexpected(PrimError::GeometryOverflow(prim, n, 1));
  LaunchDims d = zorv_device::launch_dims_1d_folded(uint32_t(n), kMapWidth);
  // The kernels form their linear position in 32 bits; the spare workgroups of
  // a fold must not carry it past 2^32, where it would wrap onto real elements.
  uint64_t threads = uint64_t(d.count.x) * d.count.y * kMapWidth;
  if (threads > (uint64_t(1) << 32)) return std::unexpected(PrimError::GeometryOverflow(prim, n, 1));
  return d;
}

namespace {
constexpr const char* kCombineName = "dist_combine_clamp";

// A rows × cols matrix whose flat index does not fit in 32 bits.
bool combine_too_large(uint64_t rows, uint64_t cols) {
  return rows > UINT32_MAX || cols > UINT32_MAX || (rows != 0 && cols > UINT32_MAX / rows);
}
}  // namespace

namespace dist_combine_clamp {
PrimResult<LaunchDims> dims(uint64_t rows, uint64_t cols) {
  constexpr const char* kName = kCombineName;
  if (combine_too_large(rows, cols)) return std::unexpected(PrimError::GeometryOverflow(kName, rows, cols));
  const uint64_t limit = std::min<uint64_t>(65535, zorv_device::capability::max_workgroups_per_dim());
  const uint64_t rb = blocks(rows, 16), cb = blocks(cols, 16);
  // x and y stay within the limit; the slices they leave over go to z, which
  // the kernel decodes as (z mod rz, z / rz) with rz computed there as here.
  const uint64_t nx = std::max<uint64_t>(1, blocks(rb, std::max<uint64_t>(1, blocks(rb, limit))));
  const uint64_t ny = std::max<uint64_t>(1, blocks(cb, std::max<uint64_t>(1, blocks(cb, limit))));
  const uint64_t rz = std::max<uint64_t>(1, blocks(rb, nx));
  const uint64_t cz = std::max<uint64_t>(1, blocks(cb, ny));
  if (rz * cz > limit) return std::unexpected(PrimError::GeometryOverflow(kName, rows, cols));
  return LaunchDims{{uint32_t(nx), uint32_t(ny), uint32_t(rz * cz)}, {16, 16, 1}};
}
}  // namespace dist_combine_clamp

namespace dist_combine_clamp_rows {
PrimResult<LaunchDims> dims(uint64_t rows, uint64_t cols) {
  // The 32-bit check on the whole matrix, then the grid of its groups.
  if (combine_too_large(rows, cols)) return std::unexpected(PrimError::GeometryOverflow(kCombineName, rows, cols));
  auto d = dist_combine_clamp::dims(rows, blocks(cols, 8));
  if (!d) return std::unexpected(PrimError::GeometryOverflow(kCombineName, rows, cols));
  return d;
}

template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding xy, Binding xnorm, Binding ynorm, Binding out,
                        uint32_t rows, uint32_t cols) {
  const bool vec = cols % 4 == 0 && xy.offset % 4 == 0 && ynorm.offset % 4 == 0 && out.offset % 4 == 0;
  if (vec) {
    xy = in_vec4(std::move(xy));
    ynorm = in_vec4(std::move(ynorm));
    out = in_vec4(std::move(out));
  }
  const Define defs[] = {{"VEC", vec ? "4" : "1"}, {"KV", vector_type<F>(vec)}};
  return c.launch(DistCombineClampRowsInfo, elem_of<F>(), count, size, {xy, xnorm, ynorm, out}, {rows, cols}, defs);
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t);
}  // namespace dist_combine_clamp_rows

}  // namespace zorv_kernels::elementwise
