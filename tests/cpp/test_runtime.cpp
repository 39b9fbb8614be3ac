// The kernel layer's contract: buffers, checked access, ordering through pool
// reuse, folded grids, refused geometry, IEEE special values, compile cache.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <thread>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "device/launch.hpp"
#include "kernels/layer_check.hpp"

using namespace zorv_device;
using namespace zorv_kernels::layer_check;
using device_array::DeviceArray;
using runtime::Binding;
using runtime::ElemType;

namespace {
runtime::Client& C() { return runtime::active_client(); }

template <class T>
std::vector<T> iota_vec(size_t n, T start = T(0)) {
  std::vector<T> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}
}  // namespace

TEST(Runtime, DeviceOpensWithExpectedLimits) {
  const auto& p = C().props();
  EXPECT_FALSE(p.name.empty());
  EXPECT_GE(p.max_workgroups[0], 65535u);
  EXPECT_GT(p.max_binding, 0u);
  EXPECT_GE(p.max_storage_buffers, 14u);
}

TEST(Runtime, RoundTripAndZeroLength) {
  pool::BufferPool pool(C());
  std::vector<float> h = {1.5f, -2.0f, 3.25f};
  auto a = DeviceArray<float>::from_host(pool, h);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->to_host(pool), h);
  auto z = DeviceArray<double>::from_host(pool, std::span<const double>());
  ASSERT_TRUE(z);
  EXPECT_EQ(z->len, 0u);
  EXPECT_TRUE(z->to_host(pool).empty());
}

TEST(Runtime, OversizeBufferRefusedBeforeAllocation) {
  pool::BufferPool pool(C());
  auto r = pool.acquire(size_t(C().props().max_binding) + 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), zorv_core::error::PrimError::Kind::GeometryOverflow);
  EXPECT_EQ(pool.misses, 1u);
  EXPECT_EQ(pool.live_bytes(), 0u);
  {
    abflag::ScopedOverride o(capability::kOverrideMaxBinding, "1024");
    EXPECT_FALSE(pool.acquire(2048));
    EXPECT_TRUE(pool.acquire(1024));
  }
}

// The live count: bytes of the pool's buffers that are out of it and alive.
// A buffer counts off when it goes back, or when its last handle goes
// elsewhere, on any thread; one handed out before a reset counts off the old
// count only; dropped cached buffers are allocated again.
TEST(Runtime, LiveBytesCountBuffersOutOfThePoolWhileTheyLive) {
  pool::BufferPool pool(C());
  auto a = *DeviceArray<float>::empty(pool, 10);
  auto b = *DeviceArray<double>::empty(pool, 3);
  EXPECT_EQ(pool.live_bytes(), 64u);
  auto copy = b.handle;  // another holder keeps b alive
  b = {};
  EXPECT_EQ(pool.live_bytes(), 64u);
  std::thread([h = std::move(copy)]() mutable { h.reset(); }).join();
  EXPECT_EQ(pool.live_bytes(), 40u);
  a.release(pool);
  EXPECT_EQ(pool.live_bytes(), 0u);
  EXPECT_EQ(pool.peak_bytes, 64u);
  auto again = *DeviceArray<float>::empty(pool, 10);  // the cached one, counted out again
  EXPECT_EQ(pool.hits, 1u);
  EXPECT_EQ(pool.live_bytes(), 40u);
  pool.reset();
  auto fresh = *DeviceArray<float>::empty(pool, 2);
  again = {};  // handed out before the reset: the new count keeps its own
  EXPECT_EQ(pool.live_bytes(), 8u);
  fresh.release(pool);
  EXPECT_EQ(pool.free_total(), 1u);
  pool.drop_free();
  EXPECT_EQ(pool.free_total(), 0u);
  const uint64_t misses = pool.misses;
  EXPECT_TRUE(DeviceArray<float>::empty(pool, 2));
  EXPECT_EQ(pool.misses, misses + 1);
  EXPECT_EQ(pool.live_bytes(), 0u);  // the temporary is gone again
}

TEST(Runtime, CheckedAccessReadsZeroAndDropsWrites) {
  pool::BufferPool pool(C());
  std::vector<float> in = {1, 2, 3, 4, 5, 6, 7, 8};
  auto a = *DeviceArray<float>::from_host(pool, in);
  std::vector<float> init(8, -1.0f);
  auto b = *DeviceArray<float>::from_host(pool, init);
  // input bound to 5 elements, output to 6: positions 5.. read 0, 6.. dropped.
  auto d = launch_dims_1d(8, 64);
  ASSERT_TRUE(C().launch(CheckCopyInfo, ElemType::F32, d.count, d.size, {a.bind(0, 5), b.bind(0, 6)}, {8u}));
  EXPECT_EQ(b.to_host(pool), (std::vector<float>{1, 2, 3, 4, 5, 0, -1, -1}));
  // A binding with an element offset.
  ASSERT_TRUE(C().launch(CheckCopyInfo, ElemType::F32, d.count, d.size, {a.bind(2, 6), b.bind(1, 7)}, {8u}));
  EXPECT_EQ(b.to_host(pool), (std::vector<float>{1, 3, 4, 5, 6, 7, 8, 0}));
}

TEST(Runtime, OrderingThroughPoolReuseInOneBatch) {
  // Upload, launch reading it, release, reacquire the same buffer, upload new
  // data, launch again: each launch must see the data uploaded just before it.
  pool::BufferPool pool(C());
  const size_t n = 1000;
  auto out1 = *DeviceArray<double>::empty(pool, n);
  auto out2 = *DeviceArray<double>::empty(pool, n);
  auto d = launch_dims_1d(n, 128);
  auto v1 = iota_vec<double>(n, 0.0);
  auto in = *DeviceArray<double>::from_host(pool, v1);
  ASSERT_TRUE(C().launch(CheckCopyInfo, ElemType::F64, d.count, d.size, {in.bind(), out1.bind()}, {uint32_t(n)}));
  auto h = in.handle;
  in.release(pool);
  auto v2 = iota_vec<double>(n, 5000.0);
  auto in2 = *DeviceArray<double>::from_host(pool, v2);
  EXPECT_EQ(in2.handle, h);
  EXPECT_EQ(pool.hits, 1u);
  ASSERT_TRUE(C().launch(CheckCopyInfo, ElemType::F64, d.count, d.size, {in2.bind(), out2.bind()}, {uint32_t(n)}));
  EXPECT_EQ(out1.to_host(pool), v1);
  EXPECT_EQ(out2.to_host(pool), v2);
}

TEST(Runtime, WritesFormedInPlaceOrStagedBehindQueuedWork) {
  // With nothing queued the values are formed in the buffers themselves;
  // behind a queued launch that reads one of them they are staged, and the
  // launch still sees the values from before.
  pool::BufferPool pool(C());
  auto values = [](size_t n, float base) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = base + float(i);
    return v;
  };
  // The copy kernel is measured first: a launch of a kind not measured yet
  // ends its batch at once, and a device that had finished it before the
  // write would leave nothing queued; a measured one waits in the batch
  // being recorded.
  {
    auto w_in = *DeviceArray<float>::empty(pool, 256), w_out = *DeviceArray<float>::empty(pool, 256);
    const auto wd = launch_dims_1d(256, 64);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(C().launch(CheckCopyInfo, ElemType::F32, wd.count, wd.size, {w_in.bind(), w_out.bind()},
                             {uint32_t(256)}));
      C().sync();
    }
    w_in.release(pool);
    w_out.release(pool);
  }
  for (size_t n : {size_t(100), size_t(400000)}) {  // within and past one staging chunk
    auto a = *DeviceArray<float>::empty(pool, n);
    auto b = *DeviceArray<float>::empty(pool, n + 3);
    auto write_both = [&](float base) {
      const runtime::Client::WriteTarget t[] = {{&a.handle, 0, a.bytes()}, {&b.handle, 4, b.bytes() - 4}};
      C().write_with(t, [&](std::span<const std::span<std::byte>> dst) {
        ASSERT_EQ(dst.size(), 2u);
        auto va = values(n, base), vb = values(n + 2, -base);
        std::memcpy(dst[0].data(), va.data(), dst[0].size());
        std::memcpy(dst[1].data(), vb.data(), dst[1].size());
      });
    };
    C().sync();
    const auto before = C().stats();
    write_both(1.0f);
    EXPECT_EQ(C().stats().direct_writes, before.direct_writes + 1);
    auto out = *DeviceArray<float>::empty(pool, n);
    auto d = launch_dims_1d(n, 64);
    ASSERT_TRUE(C().launch(CheckCopyInfo, ElemType::F32, d.count, d.size, {a.bind(), out.bind()}, {uint32_t(n)}));
    const auto queued = C().stats();
    write_both(7.0f);
    EXPECT_EQ(C().stats().recorded_writes, queued.recorded_writes + 2);
    EXPECT_EQ(out.to_host(pool), values(n, 1.0f));
    EXPECT_EQ(a.to_host(pool), values(n, 7.0f));
    auto hb = b.to_host(pool);
    EXPECT_EQ(std::vector<float>(hb.begin() + 1, hb.end()), values(n + 2, -7.0f));
    a.release(pool);
    b.release(pool);
    out.release(pool);
  }
}

TEST(Runtime, ReadWithSeesQueuedWorkInPlace) {
  // The view is taken after a queued launch has written the buffer, over a
  // sub-range; an empty range still calls back, with no bytes.
  pool::BufferPool pool(C());
  const size_t n = 5000;
  const auto v = iota_vec<float>(n, 3.0f);
  auto in = *DeviceArray<float>::from_host(pool, v);
  auto out = *DeviceArray<float>::empty(pool, n);
  auto d = launch_dims_1d(n, 64);
  ASSERT_TRUE(C().launch(CheckCopyInfo, ElemType::F32, d.count, d.size, {in.bind(), out.bind()}, {uint32_t(n)}));
  std::vector<float> seen;
  C().read_with(out.handle, 8, (n - 2) * sizeof(float), [&](std::span<const std::byte> b) {
    seen.resize(b.size() / sizeof(float));
    std::memcpy(seen.data(), b.data(), b.size());
  });
  EXPECT_EQ(seen, std::vector<float>(v.begin() + 2, v.end()));
  size_t calls = 0;
  C().read_with(out.handle, 0, 0, [&](std::span<const std::byte> b) { calls += 1 + b.size(); });
  EXPECT_EQ(calls, 1u);
  in.release(pool);
  out.release(pool);
}

TEST(Runtime, ManyLaunchesAccumulateInOrder) {
  pool::BufferPool pool(C());
  std::vector<float> z(300, 0.0f);
  auto a = *DeviceArray<float>::from_host(pool, z);
  auto d = launch_dims_1d(300, 64);
  for (int k = 0; k < 700; ++k)  // spans several batches
    ASSERT_TRUE(C().launch(CheckAddInfo, ElemType::F32, d.count, d.size, {a.bind()}, {1.0f}));
  auto h = a.to_host(pool);
  for (float v : h) ASSERT_EQ(v, 700.0f);
}

TEST(Runtime, FoldedGridVisitsEachPositionOnce) {
  pool::BufferPool pool(C());
  // Lower the per-dimension limit so that a modest size needs folding.
  abflag::ScopedOverride o(capability::kOverrideMaxWorkgroups, "1000");
  const uint32_t n = 1000 * 64 + 777;
  std::vector<uint32_t> z(n, 0);
  auto a = *DeviceArray<uint32_t>::from_host(pool, z);
  auto d = launch_dims_1d_folded(n, 64);
  EXPECT_GT(d.count.y, 1u);
  EXPECT_LE(d.count.x, 1000u);
  ASSERT_TRUE(C().launch(CheckCountInfo, ElemType::U32, d.count, d.size, {a.bind()}, {n}));
  auto h = a.to_host(pool);
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(h[i], 1u) << i;
  // The unfolded grid is over the (lowered) limit and is refused, not launched.
  auto u = launch_dims_1d(n, 64);
  auto r = C().launch(CheckCountInfo, ElemType::U32, u.count, u.size, {a.bind()}, {n});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), zorv_core::error::PrimError::Kind::GeometryOverflow);
}

TEST(Runtime, RealFoldPastDeviceLimit) {
  pool::BufferPool pool(C());
  const uint32_t n = 65535u * 64u + 100u;  // more than 65,535 workgroups of 64
  auto a = *DeviceArray<uint32_t>::from_host(pool, std::vector<uint32_t>(n, 0));
  auto d = launch_dims_1d_folded(n, 64);
  EXPECT_EQ(d.count.y, 2u);
  ASSERT_TRUE(C().launch(CheckCountInfo, ElemType::U32, d.count, d.size, {a.bind()}, {n}));
  auto h = a.to_host(pool);
  size_t bad = 0;
  for (uint32_t i = 0; i < n; ++i) bad += h[i] != 1u;
  EXPECT_EQ(bad, 0u);
}

template <class T>
void check_ieee() {
  pool::BufferPool pool(C());
  const T inf = std::numeric_limits<T>::infinity(), nan = std::numeric_limits<T>::quiet_NaN();
  std::vector<T> a = {T(-0.0), T(0.0), inf, nan, T(1), T(-1), T(0.0)};
  std::vector<T> b = {T(1), T(-1), T(0.0), T(1), T(0.0), T(0.0), T(0.0)};
  std::vector<T> c = {T(-0.0), T(-0.0), -inf, T(0), T(0), T(0), T(0)};
  auto da = *DeviceArray<T>::from_host(pool, a), db = *DeviceArray<T>::from_host(pool, b),
       dc = *DeviceArray<T>::from_host(pool, c);
  auto ds = *DeviceArray<T>::empty(pool, a.size()), dq = *DeviceArray<T>::empty(pool, a.size());
  ASSERT_TRUE(C().launch(CheckArithInfo, runtime::elem_of<T>(), {1, 1, 1}, {64, 1, 1},
                         {da.bind(), db.bind(), dc.bind(), ds.bind(), dq.bind()}));
  auto s = ds.to_host(pool), q = dq.to_host(pool);
  for (size_t i = 0; i < a.size(); ++i) {
    volatile T p = a[i] * b[i];
    T es = p + c[i], eq = a[i] / b[i];
    if (std::isnan(es)) EXPECT_TRUE(std::isnan(s[i])) << i;
    else { EXPECT_EQ(s[i], es) << i; EXPECT_EQ(std::signbit(s[i]), std::signbit(es)) << i; }
    if (std::isnan(eq)) EXPECT_TRUE(std::isnan(q[i])) << i;
    else { EXPECT_EQ(q[i], eq) << i; EXPECT_EQ(std::signbit(q[i]), std::signbit(eq)) << i; }
  }
}

TEST(Runtime, IeeeSpecialValuesF32) { check_ieee<float>(); }
TEST(Runtime, IeeeSpecialValuesF64) {
  if (!C().props().f64) GTEST_SKIP();
  check_ieee<double>();
}

TEST(Runtime, OneCompilePerKey) {
  pool::BufferPool pool(C());
  auto a = *DeviceArray<float>::from_host(pool, std::vector<float>(10, 0.0f));
  auto before = C().stats();
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(C().launch(CheckAddInfo, ElemType::F32, {1, 1, 1}, {32, 1, 1}, {a.bind()}, {1.0f}));
  auto mid = C().stats();
  EXPECT_LE(mid.compiles - before.compiles, 1u);
  EXPECT_LE(mid.pipelines - before.pipelines, 1u);
  // Another workgroup size: a new pipeline from the same SPIR-V.
  ASSERT_TRUE(C().launch(CheckAddInfo, ElemType::F32, {1, 1, 1}, {16, 1, 1}, {a.bind()}, {1.0f}));
  auto after = C().stats();
  EXPECT_EQ(after.compiles, mid.compiles);
  EXPECT_EQ(after.pipelines, mid.pipelines + 1);
  for (float v : a.to_host(pool)) EXPECT_EQ(v, 6.0f);
}

TEST(Runtime, WrongScalarTypeIsAFault) {
  pool::BufferPool pool(C());
  auto a = *DeviceArray<float>::from_host(pool, std::vector<float>(4, 0.0f));
  EXPECT_THROW((void)C().launch(CheckAddInfo, ElemType::F32, {1, 1, 1}, {4, 1, 1}, {a.bind()}, {1.0}),
               zorv_core::error::Panic);
}

TEST(Runtime, VectorBindingsCountVectorElements) {
  // The same kernel over vec4 elements: lengths count vectors, and a binding
  // that reaches past its buffer in vector units is refused.
  static const runtime::KernelDef CopyVec4{"check_copy",
                                           "layer_check.glsl",
                                           {{"input", "vec4", runtime::Access::Read},
                                            {"output", "vec4", runtime::Access::Write}},
                                           {{"n", "uint"}}};
  pool::BufferPool pool(C());
  std::vector<float> h(16);
  std::iota(h.begin(), h.end(), 1.0f);
  auto in = *DeviceArray<float>::from_host(pool, h);
  auto out = *DeviceArray<float>::from_host(pool, std::vector<float>(16, 0.0f));
  ASSERT_TRUE(C().launch(CopyVec4, ElemType::F32, {1, 1, 1}, {8, 1, 1}, {{in.handle, 0, 3}, {out.handle, 1, 3}}, {4u}));
  std::vector<float> want(16, 0.0f);
  for (int i = 0; i < 12; ++i) want[4 + i] = i < 12 ? h[i] : 0.0f;
  EXPECT_EQ(out.to_host(pool), want);
  EXPECT_THROW((void)C().launch(CopyVec4, ElemType::F32, {1, 1, 1}, {8, 1, 1}, {{in.handle, 0, 5}, {out.handle, 0, 4}},
                                {4u}),
               zorv_core::error::Panic);
}

TEST(Runtime, LoopBudgetIsReportedForLlvmpipe) {
  // On llvmpipe every loop of an invocation stops after 65,535 iterations in
  // total; the device properties must say so for drivers to split their work.
  const auto& p = C().props();
  if (p.name.find("llvmpipe") != std::string::npos) EXPECT_EQ(capability::loop_budget(), 65535u);
  {
    abflag::ScopedOverride o(capability::kOverrideLoopBudget, "1000");
    EXPECT_EQ(capability::loop_budget(), std::min<uint32_t>(1000u, p.loop_budget));
  }
}
