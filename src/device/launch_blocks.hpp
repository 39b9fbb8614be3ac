// Launches of caller-sized work cut into blocks of about one launch's budget
// (items_per_launch, never below kMinBlockWork), so that the checks between
// launches come often.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/error.hpp"
#include "device/abflag.hpp"
#include "device/launch.hpp"

namespace zorv_device {

// Work no block is cut below (units of the kernel's own measure): a launch of
// less runs for a millisecond or so, where cutting gains nothing, and one
// slow measurement of a tiny launch (a descheduled device thread) would
// otherwise cut small problems into many launches. The test override of the
// launch budget (kOverrideLaunchWork) lifts the floor, so that tests can force
// small blocks.
inline constexpr double kMinBlockWork = 65536.0;

// items_per_launch with that floor: at least the items of kMinBlockWork
// units (and one), at most max_items.
inline uint64_t block_items(runtime::Client& c, const runtime::KernelDef& kernel, runtime::ElemType elem,
                            double work_per_item, uint64_t max_items) {
  const uint64_t items = items_per_launch(c, kernel, elem, work_per_item, max_items);
  if (abflag::limit_override(kOverrideLaunchWork, UINT64_MAX) != UINT64_MAX) return items;
  const double least = std::floor(kMinBlockWork / std::max(work_per_item, 1.0));
  return least >= double(max_items) ? std::max<uint64_t>(max_items, 1) : std::max(items, uint64_t(least));
}

// The items [0, items) in consecutive blocks sized by items_per_launch:
// body(first, count) launches one block (stating count · work_per_item of
// work), and the first failure ends the loop. Each block's size is asked
// anew, so that the blocks after a kernel's first measured launch take about
// the launch budget; all the items come in one block where they fit. A
// `granule` > 1 keeps every block but the last a multiple of it (kernels
// that cover their items in fixed groups); no block holds more than
// `max_block` items (a limit of the caller's own, such as a loop budget; at
// least one granule). The caller splits only items that are computed alike
// whatever block holds them.
template <class Body>
zorv_core::error::PrimResult<void> for_launch_blocks(runtime::Client& c, const runtime::KernelDef& kernel,
                                                     runtime::ElemType elem, double work_per_item, uint64_t items,
                                                     Body&& body, uint64_t granule = 1,
                                                     uint64_t max_block = UINT64_MAX) {
  granule = std::max<uint64_t>(granule, 1);
  const uint64_t max_groups = std::max<uint64_t>(max_block / granule, 1);
  for (uint64_t first = 0; first < items;) {
    const uint64_t left = items - first;
    const uint64_t groups = block_items(c, kernel, elem, work_per_item * double(granule),
                                        std::min(max_groups, left / granule + (left % granule != 0)));
    const uint64_t count = std::min(left, groups * granule);
    ZORV_CHECK(body(first, count));
    first += count;
  }
  return {};
}

}  // namespace zorv_device
