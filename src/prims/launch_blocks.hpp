// Blocks of independent items (query rows, output rows) for kernels whose one
// launch would otherwise cover caller-sized work: each block is sized afresh
// from the kernel's measured device time (items_per_launch, about 100 ms a
// launch), so that the first launches of a kernel not measured yet stay
// short and the later ones grow to the budget. A block's items are computed
// exactly as in one launch over all of them, so the results do not depend on
// the blocks.
#pragma once
#include <algorithm>
#include <cstdint>

#include "device/launch.hpp"
#include "device/runtime.hpp"
#include "kernels/elementwise.hpp"

namespace zorv_prims::launch_blocks {

// Items of the next launch: at most `remaining` and `cap` (the caller's own
// limit: binding sizes, grid limits), within the budget of `kernel` for
// `work_per_item` units an item, a multiple of `align` (a workgroup's items)
// unless it is all that remains, and at least min(align, remaining, cap).
inline uint64_t next_block(zorv_device::runtime::Client& c, const zorv_device::runtime::KernelDef& kernel,
                           zorv_device::runtime::ElemType elem, double work_per_item, uint64_t remaining,
                           uint64_t cap = UINT64_MAX, uint64_t align = 1) {
  const uint64_t most = std::min(remaining, cap);
  uint64_t items = zorv_device::items_per_launch(c, kernel, elem, work_per_item, most);
  if (items >= remaining) return remaining;
  align = std::max<uint64_t>(align, 1);
  if (items > align) items -= items % align;
  return std::min(most, std::max(items, align));
}

// Calls step(begin, count) over consecutive blocks covering [0, n) (none
// when n = 0), each sized by next_block; stops at the first error.
template <class Step>
auto for_blocks(zorv_device::runtime::Client& c, const zorv_device::runtime::KernelDef& kernel,
                zorv_device::runtime::ElemType elem, double work_per_item, uint64_t n, uint64_t cap, uint64_t align,
                Step&& step) -> decltype(step(uint64_t(0), uint64_t(0))) {
  for (uint64_t b = 0; b < n;) {
    const uint64_t count = next_block(c, kernel, elem, work_per_item, n - b, cap, align);
    auto r = step(b, count);
    if (!r) return r;
    b += count;
  }
  return {};
}

// A one-dimensional map of n elements (elementwise.hpp's geometry, a
// launch's work its invocations, one an element) in blocks of whole
// workgroups within the kernel's launch budget: step(begin, count, dims)
// launches the elements [begin, begin + count) on `dims`. `prim` names a
// block's refused geometry.
template <class Step>
zorv_core::error::PrimResult<void> for_map_blocks(zorv_device::runtime::Client& c,
                                                  const zorv_device::runtime::KernelDef& kernel,
                                                  zorv_device::runtime::ElemType elem, uint64_t n, const char* prim,
                                                  Step&& step) {
  namespace ew = zorv_kernels::elementwise;
  return for_blocks(c, kernel, elem, 1.0, n, UINT64_MAX, ew::kMapWidth,
                    [&](uint64_t begin, uint64_t count) -> zorv_core::error::PrimResult<void> {
                      ZORV_TRY(auto dims, ew::map_dims(count, prim));
                      return step(begin, count, dims);
                    });
}

}  // namespace zorv_prims::launch_blocks
