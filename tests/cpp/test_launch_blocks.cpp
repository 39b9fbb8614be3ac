// The launch-block mechanism and the pace: blocks cover their items once, in
// order, in granules within the caller's limits and the budget; a second axis
// is cut only where one granule over a whole slice passes twice the budget; a
// block's work is what its kernel's launches count; the budget follows the
// measured launches; and the waits for the device (the pace before a launch,
// the settle before a read-back) see a request to stop while the device still
// works.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "device/abflag.hpp"
#include "device/device_array.hpp"
#include "device/interrupt.hpp"
#include "device/launch.hpp"
#include "device/launch_blocks.hpp"
#include "device/pool.hpp"
#include "device/runtime_impl.hpp"
#include "kernels/layer_check.hpp"

using namespace zorv_device;
using namespace zorv_kernels::layer_check;
using device_array::DeviceArray;
using runtime::ElemType;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;

namespace {
runtime::Client& C() { return runtime::active_client(); }

// Records of their own, so that no other test's launches have measured them.
const runtime::KernelDef kBlocked{CheckAddInfo.name, CheckAddInfo.file, CheckAddInfo.bindings, CheckAddInfo.scalars};
const runtime::KernelDef kOther{CheckAddInfo.name, CheckAddInfo.file, CheckAddInfo.bindings, CheckAddInfo.scalars};

struct Seen {
  Block block;
  double stated = 0;  // the work a launch of the plan's kernel counts inside the body
  double other = 0;   // and a launch of another kernel
};

std::vector<Seen> blocks_of(const BlockPlan& plan) {
  std::vector<Seen> seen;
  auto r = for_blocks(C(), plan, [&](const Block& b) -> PrimResult<void> {
    seen.push_back({b, runtime::StatedWork::of(plan.kernel, plan.elem), runtime::StatedWork::of(kOther, plan.elem)});
    return {};
  });
  EXPECT_TRUE(r);
  return seen;
}
}  // namespace

// One-axis plans over a table of shapes under a lowered budget: every item
// once and in order, whole granules but the last block, never past the
// caller's limit, within the budget unless one granule alone passes it, the
// block's work stated for its kernel only, and nothing stated outside.
TEST(LaunchBlocks, BlocksCoverTheItemsInGranulesWithinTheBudget) {
  struct Case {
    uint64_t items, granule, max_block;
    double per_item;
    const char* cap;
  };
  const Case cases[] = {
      {1000, 1, UINT64_MAX, 10.0, "1000"},   // 100 items a block
      {1000, 64, UINT64_MAX, 10.0, "1000"},  // a granule passes the budget: one granule a block
      {1000, 16, 40, 1.0, "1000"},           // the caller's limit, rounded down to granules
      {1001, 7, UINT64_MAX, 3.0, "100"},
      {5, 1, UINT64_MAX, 1.0, "1000000"},  // all in one block
      {1, 256, UINT64_MAX, 1e9, "10"},     // one item over the budget still runs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "items " << c.items << " granule " << c.granule << " cap " << c.cap);
    abflag::ScopedOverride cap(kOverrideLaunchWork, c.cap);
    const double budget = block_budget(C(), kBlocked, ElemType::F32);
    ASSERT_EQ(budget, std::stod(c.cap));
    const auto seen = blocks_of({.kernel = kBlocked,
                                 .elem = ElemType::F32,
                                 .items = c.items,
                                 .work = per_item(c.per_item),
                                 .granule = c.granule,
                                 .max_block = c.max_block});
    uint64_t next = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
      const Block& b = seen[i].block;
      EXPECT_EQ(b.first, next);
      EXPECT_GE(b.count, 1u);
      EXPECT_LE(b.count, std::max<uint64_t>(c.max_block, 1));
      if (b.end() < c.items) EXPECT_EQ(b.count % c.granule, 0u);
      EXPECT_EQ(b.work, c.per_item * double(b.count));
      if (b.count > c.granule) EXPECT_LE(b.work, budget);
      // The next granule would not have fitted (blocks are as large as allowed).
      if (b.end() < c.items && b.count + c.granule <= c.max_block)
        EXPECT_GT(c.per_item * double(b.count + c.granule), budget);
      EXPECT_EQ(seen[i].stated, b.work);
      EXPECT_EQ(seen[i].other, 0.0);
      EXPECT_EQ(b.slice_first, 0u);
      EXPECT_EQ(b.slice_count, 0u);
      next = b.end();
    }
    EXPECT_EQ(next, c.items);
    EXPECT_EQ(runtime::StatedWork::of(kBlocked, ElemType::F32), 0.0);
  }
}

TEST(LaunchBlocks, NoItemsRunNothingUnlessAnEmptyLaunchIsAsked) {
  BlockPlan plan{.kernel = kBlocked, .elem = ElemType::F32, .items = 0, .work = per_item(1.0), .slices = 9};
  EXPECT_TRUE(blocks_of(plan).empty());
  plan.launch_when_empty = true;
  const auto seen = blocks_of(plan);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].block.count, 0u);
  EXPECT_EQ(seen[0].block.slice_first, 0u);
  EXPECT_EQ(seen[0].block.slice_count, 9u);
}

// The second axis: slices of the caller's longest where a granule of items
// fits in twice the budget, shorter slices (whole slice granules, at least
// one) only past that; every (item, entry) pair exactly once, each block's
// slices in order.
TEST(LaunchBlocks, TheSecondAxisIsCutOnlyPastTwiceTheBudget) {
  struct Case {
    uint64_t items, granule, slices, slice_granule, max_slice;
    double fixed, per_entry;
    const char* cap;
    uint64_t want_slice;  // the slice length of the blocks
  };
  const Case cases[] = {
      // One row over 100 entries: 4 + 100 = 104 <= 2 x 60: not cut below the caller's 100.
      {10, 1, 100, 4, 100, 4.0, 1.0, "60", 100},
      // The caller's limit alone.
      {10, 1, 100, 4, 30, 0.0, 1.0, "1000000", 30},
      // 16 rows x 100 entries = 1600 > 2 x 100: slices of 4 entries (16 x 4 = 64 <= 100, 16 x 8 > 100).
      {64, 16, 100, 4, 100, 0.0, 1.0, "100", 4},
      // Even one slice granule passes the budget: one granule of entries.
      {64, 16, 100, 4, 100, 0.0, 10.0, "100", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "slices " << c.slices << " cap " << c.cap);
    abflag::ScopedOverride cap(kOverrideLaunchWork, c.cap);
    const auto seen = blocks_of({.kernel = kBlocked,
                                 .elem = ElemType::F32,
                                 .items = c.items,
                                 .work = per_item_and_entry(c.fixed, c.per_entry),
                                 .granule = c.granule,
                                 .slices = c.slices,
                                 .slice_granule = c.slice_granule,
                                 .max_slice = c.max_slice});
    std::vector<int> covered(c.items * c.slices, 0);
    uint64_t items_done = 0, entry = c.slices;
    for (const Seen& s : seen) {
      const Block& b = s.block;
      if (b.slice_first == 0) {  // the next block of items, after the whole axis of the last one
        EXPECT_EQ(entry, c.slices);
        EXPECT_EQ(b.first, items_done);
        items_done = b.end();
        entry = 0;
      }
      EXPECT_EQ(b.first + b.count, items_done);
      EXPECT_EQ(b.slice_first, entry);
      if (b.slice_end() < c.slices) EXPECT_EQ(b.slice_count, c.want_slice);
      EXPECT_EQ(b.work, double(b.count) * (c.fixed + c.per_entry * double(b.slice_count)));
      EXPECT_EQ(s.stated, b.work);
      for (uint64_t i = b.first; i < b.end(); ++i)
        for (uint64_t j = b.slice_first; j < b.slice_end(); ++j) covered[i * c.slices + j]++;
      entry = b.slice_end();
    }
    EXPECT_EQ(items_done, c.items);
    for (int k : covered) ASSERT_EQ(k, 1);
  }
}

// Before its kernel has been measured, a plan's first block is one granule
// of items whose second axis is cut only past kFirstSliceWork (the guessed
// budget is small; a granule over many short slices would carry partial sums
// through memory and give the kernel's first measure from launches too short
// to tell its time per unit).
TEST(LaunchBlocks, AnUnmeasuredKernelsSliceIsCutOnlyPastTheFirstSliceWork) {
  static const runtime::KernelDef kFresh{CheckAddInfo.name, CheckAddInfo.file, CheckAddInfo.bindings,
                                         CheckAddInfo.scalars};
  ASSERT_FALSE(C().launch_cost_known(kFresh, ElemType::F32));
  struct Case {
    uint64_t slices;
    uint64_t want_slice;
  };
  // 64 items x 1e5 units an entry: 20 entries (1.28e8) fit 2^27, 32 do not and
  // are cut in 4-entry granules to 20 (24 would be 1.54e8).
  for (const Case& c : {Case{20, 20}, Case{32, 20}}) {
    SCOPED_TRACE(c.slices);
    const auto seen = blocks_of({.kernel = kFresh,
                                 .elem = ElemType::F32,
                                 .items = 128,
                                 .work = per_item_and_entry(0.0, 1e5),
                                 .granule = 64,
                                 .slices = c.slices,
                                 .slice_granule = 4});
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].block.count, 64u);
    EXPECT_EQ(seen[0].block.slice_count, c.want_slice);
    uint64_t entries = 0;
    for (const Seen& s : seen) entries += s.block.count * s.block.slice_count;
    EXPECT_EQ(entries, 128 * c.slices);
  }
}

// The expectation of a command kind: the first measure as it is; a faster
// one from a command at least as long as any measured before taken as it is
// (a short first launch overstates the time per unit by its fixed cost); a
// faster one from a shorter command halfway, a slower one a quarter of the way.
TEST(RuntimePace, ACostTakesLongerFasterMeasuresAtOnce) {
  runtime::detail::Cost c;
  EXPECT_LT(c.ns_per_unit, 0.0);
  c.measured(10e6, 1e6);  // 10 ns a unit from a 10 ms launch
  EXPECT_DOUBLE_EQ(c.ns_per_unit, 10.0);
  c.measured(160e6, 40e6);  // 4 ns a unit from a longer launch: taken at once
  EXPECT_DOUBLE_EQ(c.ns_per_unit, 4.0);
  c.measured(20e6, 10e6);  // 2 ns a unit, but from a shorter launch: halfway
  EXPECT_DOUBLE_EQ(c.ns_per_unit, 3.0);
  c.measured(700e6, 100e6);  // 7 ns a unit (a busy host): a quarter of the way
  EXPECT_DOUBLE_EQ(c.ns_per_unit, 4.0);
  c.measured(600e6, 200e6);  // 3 ns a unit, shorter than the longest (700 ms): halfway
  EXPECT_DOUBLE_EQ(c.ns_per_unit, 3.5);
}

// Work that varies by item (a prefix sum of per-item weights): each block as
// large as the budget allows, the blocks in order.
TEST(LaunchBlocks, VariableWorkSizesEachBlockByItsOwnItems) {
  std::vector<double> prefix{0};
  for (int i = 0; i < 200; ++i) prefix.push_back(prefix.back() + double(1 + (i * 37) % 11));
  abflag::ScopedOverride cap(kOverrideLaunchWork, "50");
  const auto seen = blocks_of({.kernel = kBlocked,
                               .elem = ElemType::F32,
                               .items = 200,
                               .work = [&](uint64_t first, uint64_t count,
                                           uint64_t) { return prefix[first + count] - prefix[first]; }});
  uint64_t next = 0;
  for (const Seen& s : seen) {
    const Block& b = s.block;
    EXPECT_EQ(b.first, next);
    EXPECT_LE(b.work, 50.0);
    if (b.end() < 200) EXPECT_GT(prefix[b.end() + 1] - prefix[b.first], 50.0);
    next = b.end();
  }
  EXPECT_EQ(next, 200u);
}

TEST(LaunchBlocks, StatementsNestAndNameTheirKernelAndType) {
  EXPECT_EQ(runtime::StatedWork::of(kBlocked, ElemType::F32), 0.0);
  {
    runtime::StatedWork outer(kBlocked, ElemType::F32, 5.0);
    {
      runtime::StatedWork inner(kOther, ElemType::F32, 7.0);
      EXPECT_EQ(runtime::StatedWork::of(kBlocked, ElemType::F32), 5.0);
      EXPECT_EQ(runtime::StatedWork::of(kOther, ElemType::F32), 7.0);
      EXPECT_EQ(runtime::StatedWork::of(kBlocked, ElemType::F64), 0.0);
      runtime::StatedWork again(kBlocked, ElemType::F32, 9.0);
      EXPECT_EQ(runtime::StatedWork::of(kBlocked, ElemType::F32), 9.0);
    }
    EXPECT_EQ(runtime::StatedWork::of(kBlocked, ElemType::F32), 5.0);
    EXPECT_EQ(runtime::StatedWork::of(kOther, ElemType::F32), 0.0);
  }
  EXPECT_EQ(runtime::StatedWork::of(kBlocked, ElemType::F32), 0.0);
}

// A kernel's budget is 2^22 units until its launches have been measured (in
// the units their blocks state), then its launch time over its measured time
// per unit; blocks follow it, never below the floor without the override.
TEST(RuntimePace, TheBudgetFollowsTheMeasuredLaunches) {
  static const runtime::KernelDef kPaced{CheckAddInfo.name, CheckAddInfo.file, CheckAddInfo.bindings,
                                         CheckAddInfo.scalars};
  pool::BufferPool pool(C());
  EXPECT_EQ(C().launch_work_budget(kPaced, ElemType::F32), double(1 << 22));
  EXPECT_EQ(block_budget(C(), kPaced, ElemType::F32), double(1 << 22));
  EXPECT_EQ(items_per_block(C(), kPaced, ElemType::F32, 1024.0, UINT64_MAX), uint64_t(1 << 12));
  std::vector<float> z(1 << 20, 0.0f);
  auto a = *DeviceArray<float>::from_host(pool, z);
  const auto d = launch_dims_1d_folded(1 << 20, 64);
  ASSERT_TRUE(for_blocks(C(), {.kernel = kPaced, .elem = ElemType::F32, .items = 8, .work = per_item(1e6)},
                         [&](const Block& b) -> PrimResult<void> {
                           for (uint64_t i = 0; i < b.count; ++i)
                             ZORV_CHECK(C().launch(kPaced, ElemType::F32, d.count, d.size, {a.bind()}, {1.0f}));
                           return {};
                         }));
  EXPECT_EQ(a.to_host(pool), std::vector<float>(1 << 20, 8.0f));
  const double budget = C().launch_work_budget(kPaced, ElemType::F32);
  EXPECT_NE(budget, double(1 << 22));
  EXPECT_GT(budget, 0.0);
  EXPECT_EQ(block_budget(C(), kPaced, ElemType::F32), std::max(budget, kMinBlockWork));
  const uint64_t per = items_per_block(C(), kPaced, ElemType::F32, 1e6, UINT64_MAX);
  EXPECT_EQ(per, std::max<uint64_t>(1, uint64_t(std::max(budget, kMinBlockWork) / 1e6)));
  EXPECT_EQ(items_per_block(C(), kPaced, ElemType::F32, 1e6, 3), std::min<uint64_t>(per, 3));
  {
    abflag::ScopedOverride cap(kOverrideLaunchWork, "1000");
    EXPECT_EQ(items_per_block(C(), kPaced, ElemType::F32, 10.0, UINT64_MAX), std::min<uint64_t>(per * 100000, 100));
    EXPECT_EQ(items_per_block(C(), kPaced, ElemType::F32, 5000.0, UINT64_MAX), 1u);
  }
  a.release(pool);
}

namespace {
std::atomic<int> g_asked{0};
bool stop_at_once() {
  ++g_asked;
  return true;
}
// Queues about `seconds` of device work (check_add over a large buffer, its
// time measured first) outside any watch, and returns the launches queued
// after the measured one; the pace keeps the last of them in flight.
int queue_device_work(DeviceArray<float>& a, double seconds) {
  const auto d = launch_dims_1d_folded(uint32_t(a.len), 256);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(C().launch(CheckAddInfo, ElemType::F32, d.count, d.size, {a.bind()}, {1.0f}));
  C().sync();
  const double one = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const int n = std::max(4, int(seconds / std::max(one, 1e-3)));
  for (int i = 0; i < n; ++i) EXPECT_TRUE(C().launch(CheckAddInfo, ElemType::F32, d.count, d.size, {a.bind()}, {1.0f}));
  C().flush();
  return n;
}
}  // namespace

// Asked to stop while the device runs a long queue, the wait before a
// read-back ends with Interrupted at the watch's first probe (kProbeInterval
// after it began), not when the queue is done: the device is still busy
// then, and the next read waits for all of it.
TEST(RuntimePace, SettleSeesAStopWhileTheDeviceWorks) {
  pool::BufferPool pool(C());
  auto a = *DeviceArray<float>::from_host(pool, std::vector<float>(24u << 20, 0.0f));
  const int queued = queue_device_work(a, 2.0);
  interrupt::set_probe(&stop_at_once);
  g_asked = 0;
  double settled = 0;
  {
    interrupt::Watch watch;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = C().settle("test_settle");
    settled = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PrimError::Kind::Interrupted);
    EXPECT_EQ(r.error().message(), "primitive 'test_settle' stopped: the work was interrupted");
  }
  interrupt::set_probe(nullptr);
  EXPECT_EQ(g_asked.load(), 1);
  const auto t0 = std::chrono::steady_clock::now();
  auto h = a.read(pool);
  const double drain = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(h);
  // Most of what was in flight was still to run when the wait gave up.
  EXPECT_LT(settled, drain);
  EXPECT_EQ(*h, std::vector<float>(a.len, float(queued + 1)));
  a.release(pool);
}

// The pace before a launch: with more than it allows in flight, a launch
// waits for the device, and a request to stop ends that wait with
// Interrupted before the queue has drained.
TEST(RuntimePace, ThePaceSeesAStopWhileItWaits) {
  pool::BufferPool pool(C());
  auto a = *DeviceArray<float>::from_host(pool, std::vector<float>(24u << 20, 0.0f));
  const int queued = queue_device_work(a, 2.0);
  interrupt::set_probe(&stop_at_once);
  int more = 0;
  double paced = 0;
  {
    interrupt::Watch watch;
    const auto t0 = std::chrono::steady_clock::now();
    const auto d = launch_dims_1d_folded(uint32_t(a.len), 256);
    PrimResult<void> r{};
    for (; more < 1000; ++more) {
      r = C().launch(CheckAddInfo, ElemType::F32, d.count, d.size, {a.bind()}, {1.0f});
      if (!r) break;
    }
    paced = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PrimError::Kind::Interrupted);
  }
  interrupt::set_probe(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  auto h = a.read(pool);
  const double drain = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(h);
  EXPECT_LT(paced, drain);
  EXPECT_EQ(*h, std::vector<float>(a.len, float(queued + 1 + more)));
  a.release(pool);
}
