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

namespace dist_combine_clamp {
PrimResult<LaunchDims> dims(uint64_t rows, uint64_t cols) {
  constexpr const char* kName = "dist_combine_clamp";
  if (rows > UINT32_MAX || cols > UINT32_MAX || (rows != 0 && cols > UINT32_MAX / rows))
    return std::unexpected(PrimError::GeometryOverflow(kName, rows, cols));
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

}  // namespace zorv_kernels::elementwise
