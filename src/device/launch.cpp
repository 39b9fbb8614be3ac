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
  uint32_t x = std::max(1u, div_ceil(g, y));
  return {{x, y, 1}, {block, 1, 1}};
}

uint64_t items_per_launch(runtime::Client& c, const runtime::KernelDef& kernel, runtime::ElemType elem,
                          double work_per_item, uint64_t max_items) {
  double budget = c.launch_work_budget(kernel, elem);
  const uint64_t cap = abflag::limit_override(kOverrideLaunchWork, UINT64_MAX);
  if (cap != UINT64_MAX) budget = std::min(budget, double(cap));
  const double items = std::floor(budget / std::max(work_per_item, 1.0));
  if (!(items >= 1)) return 1;
  return items >= double(max_items) ? std::max<uint64_t>(max_items, 1) : uint64_t(items);
}

}  // namespace zorv_device

namespace zorv_device::kmeans {
LaunchDims launch_dims_2d(uint32_t a, uint32_t b) {
  return {{std::max(1u, (a + 15) >> 4), std::max(1u, (b + 15) >> 4), 1}, {16, 16, 1}};
}
}  // namespace zorv_device::kmeans
