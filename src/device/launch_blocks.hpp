// Launch blocks: work whose one launch would grow with the caller's sizes
// (every query row against every training row, every row through every
// tree) runs in blocks of independent items, each as many items as one
// launch of its kernel should hold (Client::launch_work_budget: about
// kLaunchTime of device time), so that the looks for a request to stop
// between launches come often and the device's other limits (a loop budget,
// a binding) hold. The one mechanism a driver uses for it:
//
//   for_blocks(client, BlockPlan{.kernel = K, .elem = E, .items = n,
//                                .work = per_item(w), ...},
//              [&](const Block& b) { ...launch K over b's items... });
//
// A Block carries its own work: while the body runs, the launches of the
// plan's kernel on this thread count the block's work as theirs
// (runtime::StatedWork), so that binders never pass it. A plan may have a
// second axis (features of a distance, quads of a bit row, trees of a
// walk): each block of items then runs over slices of it, cut shorter than
// the caller's own limit only where one granule of items over a whole slice
// would take a launch far past the budget. The caller splits only items
// (and slices) that are computed alike whatever block holds them, so that
// results do not depend on the blocks.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>

#include "core/error.hpp"
#include "device/abflag.hpp"
#include "device/runtime.hpp"

namespace zorv_device {

// Test override (never the environment): the work units one launch block may
// hold at most, so that tests can split work finely.
inline constexpr const char* kOverrideLaunchWork = "ZORV_CAP_LAUNCH_WORK";

// Work no block is cut below (units of the kernel's own measure): a launch of
// less runs for a millisecond or so, where cutting gains nothing, and one
// slow measurement of a tiny launch would otherwise cut small problems into
// many launches. The test override lifts the floor, so that tests can force
// small blocks.
inline constexpr double kMinBlockWork = 65536.0;

// A block's second axis is cut shorter than the caller's limit only where one
// granule of items over a whole slice would pass this many budgets: partial
// sums carried through memory from slice to slice cost more than a launch a
// little past the budget.
inline constexpr double kSliceOverBudget = 2.0;

// Before a kernel's time is known its budget is a guess, a small one, and
// the first block is one granule of items: its second axis is cut only
// where that granule over a whole slice would pass this much work. The
// first launch then holds enough work to measure the kernel truly (a short
// one's time is mostly its fixed cost), and a whole slice needs no partial
// sums through memory.
inline constexpr double kFirstSliceWork = double(1 << 27);

// One launch's share of the work: items [first, first + count) and, where the
// plan has a second axis, its entries [slice_first, slice_first +
// slice_count) (else both 0); `work` the launch's work in the units of the
// plan's kernel.
struct Block {
  uint64_t first = 0;
  uint64_t count = 0;
  uint64_t slice_first = 0;
  uint64_t slice_count = 0;
  double work = 0;
  uint64_t end() const { return first + count; }
  uint64_t slice_end() const { return slice_first + slice_count; }
};

// The work of `count` items from `first` over `slice` entries of the second
// axis (0 where there is none), in the units of the plan's kernel; it must
// not decrease as count or slice grow.
using BlockWork = std::function<double(uint64_t first, uint64_t count, uint64_t slice)>;

// `w` units an item, whatever its slice.
inline BlockWork per_item(double w) {
  return [w](uint64_t, uint64_t count, uint64_t) { return w * double(count); };
}

// `fixed` units an item plus `per_entry` units for each entry of its slice.
inline BlockWork per_item_and_entry(double fixed, double per_entry) {
  return [fixed, per_entry](uint64_t, uint64_t count, uint64_t slice) {
    return double(count) * (fixed + per_entry * double(slice));
  };
}

struct BlockPlan {
  const runtime::KernelDef& kernel;  // the launches the blocks size
  runtime::ElemType elem;
  uint64_t items = 0;
  BlockWork work;
  // A block holds a multiple of `granule` items (kernels that cover their
  // items in fixed groups) unless it is all that remains, at most
  // `max_block` (a limit of the caller's own: a binding's rows, a loop
  // budget; taken in whole granules where it holds one), at least one.
  uint64_t granule = 1;
  uint64_t max_block = UINT64_MAX;
  // The second axis: `slices` entries (0: none), in slices of at most
  // `max_slice` entries (the caller's limit), a multiple of `slice_granule`
  // but the last.
  uint64_t slices = 0;
  uint64_t slice_granule = 1;
  uint64_t max_slice = UINT64_MAX;
  // With no items, one block of none (over the whole second axis) all the
  // same: for kernels whose outputs must still be written.
  bool launch_when_empty = false;
};

// The work units one block of `kernel` in `elem` may hold: the kernel's
// launch budget, lowered by the test override, never below kMinBlockWork
// unless the override lowers it.
inline double block_budget(runtime::Client& c, const runtime::KernelDef& kernel, runtime::ElemType elem) {
  const double budget = c.launch_work_budget(kernel, elem);
  const uint64_t cap = abflag::limit_override(kOverrideLaunchWork, UINT64_MAX);
  if (cap != UINT64_MAX) return std::min(budget, double(cap));
  return std::max(budget, kMinBlockWork);
}

// The items of one block of `work_per_item` units an item: block_budget over
// the item's work, at most max_items, at least 1. For drivers that size a
// share of their own (rows of a walk beside its trees) before they run it
// through for_blocks.
inline uint64_t items_per_block(runtime::Client& c, const runtime::KernelDef& kernel, runtime::ElemType elem,
                                double work_per_item, uint64_t max_items) {
  const double items = std::floor(block_budget(c, kernel, elem) / std::max(work_per_item, 1e-300));
  if (!(items >= 1)) return 1;
  return items >= double(max_items) ? std::max<uint64_t>(max_items, 1) : uint64_t(items);
}

namespace launch_blocks_detail {
// The largest m in [1, most] with fits(m), or 1 when none does; fits must
// not turn true again once false.
template <class Fits>
uint64_t largest_fitting(uint64_t most, Fits&& fits) {
  if (most <= 1 || !fits(uint64_t(2))) return 1;
  uint64_t lo = 2, hi = 4;
  while (hi <= most && fits(hi)) {
    lo = hi;
    hi = hi > most / 2 ? most + 1 : hi * 2;
  }
  hi = std::min(hi, most + 1);
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    (fits(mid) ? lo : hi) = mid;
  }
  return lo;
}
}  // namespace launch_blocks_detail

// The plan's blocks in order (items first to last; each block over its
// slices in order), body(block) launching one; the first failure ends the
// loop. Each block is sized anew from the kernel's budget; all the items come
// in one block where they fit.
template <class Body>
zorv_core::error::PrimResult<void> for_blocks(runtime::Client& c, const BlockPlan& plan, Body&& body) {
  namespace d = launch_blocks_detail;
  auto run = [&](const Block& b) -> zorv_core::error::PrimResult<void> {
    runtime::StatedWork stated(plan.kernel, plan.elem, b.work);
    return body(b);
  };
  const bool sliced = plan.slices > 0;
  const uint64_t whole_slice = sliced ? std::max<uint64_t>(std::min(plan.slices, plan.max_slice), 1) : 0;
  if (plan.items == 0) {
    if (!plan.launch_when_empty) return {};
    return run(Block{0, 0, 0, plan.slices, plan.work(0, 0, plan.slices)});
  }
  const uint64_t granule = std::max<uint64_t>(plan.granule, 1);
  for (uint64_t first = 0; first < plan.items;) {
    const double budget = block_budget(c, plan.kernel, plan.elem);
    // The caller's limit in whole granules (unless it is less than one).
    const uint64_t limit = plan.max_block >= granule ? plan.max_block - plan.max_block % granule : plan.max_block;
    const uint64_t most = std::max<uint64_t>(std::min(plan.items - first, limit), 1);
    const uint64_t groups = most / granule + (most % granule != 0);
    auto items_of = [&](uint64_t m) { return std::min(most, m * granule); };
    const uint64_t count = items_of(d::largest_fitting(
        groups, [&](uint64_t m) { return plan.work(first, items_of(m), whole_slice) <= budget; }));
    if (!sliced) {
      ZORV_CHECK(run(Block{first, count, 0, 0, plan.work(first, count, 0)}));
    } else {
      // The work past which the second axis is cut (the test override keeps
      // its own budget, so that tests can force small slices).
      const bool guess = !c.launch_cost_known(plan.kernel, plan.elem) &&
                         abflag::limit_override(kOverrideLaunchWork, UINT64_MAX) == UINT64_MAX;
      const double slice_limit = guess ? std::max(kFirstSliceWork, kSliceOverBudget * budget) : kSliceOverBudget * budget;
      const double slice_budget = guess ? std::max(kFirstSliceWork, budget) : budget;
      uint64_t len = whole_slice;
      if (plan.work(first, count, len) > slice_limit) {
        const uint64_t sg = std::max<uint64_t>(plan.slice_granule, 1);
        const uint64_t slice_groups = std::max<uint64_t>(len / sg, 1);
        len = std::min(len, sg * d::largest_fitting(slice_groups, [&](uint64_t m) {
                              return plan.work(first, count, m * sg) <= slice_budget;
                            }));
      }
      for (uint64_t s0 = 0; s0 < plan.slices; s0 += len) {
        const uint64_t s = std::min(len, plan.slices - s0);
        ZORV_CHECK(run(Block{first, count, s0, s, plan.work(first, count, s)}));
      }
    }
    first += count;
  }
  return {};
}

}  // namespace zorv_device
