/*
 * Turns item counts into workgroup counts by rounding up, with at least one group on each axis
 * even for zero items.
 */
#include "device/launch.hpp"

#include <algorithm>
#include <cmath>

#include "device/abflag.hpp"
#include "device/capability.hpp"

namespace zorv_device {

LaunchDims launch_dims_1d(uint32_t n, uint32_t block) {
  return {{std::max(1u, div_ceil(n, block)), 1, 1}, {block, 1, 1}};
}

LaunchDims launch_dims_1d_folded(uint32_t n, uint32_t block) {
  const uint32_t limit = std::min<uint32_t>(65535u, capability::max_workgroups_per_dim());
  uint32_t g = std::max(1u, div_ceil(n, block));
  uint32_t y = std::max(1u, div_ceil(g, limit));
  // With limit 65535, g = 65537 gives y = 2 and x = 32769: 65538 groups, one more than needed.
  uint32_t x = std::max(1u, div_ceil(g, y));
  return {{x, y, 1}, {block, 1, 1}};
}

}  // namespace zorv_device

namespace zorv_device::kmeans {
LaunchDims launch_dims_2d(uint32_t a, uint32_t b) {
  return {{std::max(1u, (a + 15) >> 4), std::max(1u, (b + 15) >> 4), 1}, {16, 16, 1}};
}
}  // namespace zorv_device::kmeans
