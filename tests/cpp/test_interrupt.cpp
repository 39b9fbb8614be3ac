// Stopping watched work on request: launches refuse once the probe has said
// stop, every thread of the work sees the stop, unwatched work never asks the
// probe, and the end of the watch lets the next work run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "device/device_array.hpp"
#include "device/interrupt.hpp"
#include "device/launch.hpp"
#include "device/pool.hpp"
#include "kernels/layer_check.hpp"

using namespace zorv_device;
using namespace zorv_kernels::layer_check;
using device_array::DeviceArray;
using runtime::ElemType;
using zorv_core::error::PrimError;

namespace {
std::atomic<int> g_asked{0};
std::atomic<int> g_stop_after{0};
bool counting_probe() { return ++g_asked >= g_stop_after.load(); }

struct ProbeScope {
  explicit ProbeScope(int stop_after) {
    g_asked = 0;
    g_stop_after = stop_after;
    interrupt::set_probe(&counting_probe);
  }
  ~ProbeScope() { interrupt::set_probe(nullptr); }
};
}  // namespace

TEST(Interrupt, LaunchesStopWhenAskedAndTheNextWorkRuns) {
  runtime::Client& c = runtime::active_client();
  pool::BufferPool pool(c);
  auto a = *DeviceArray<float>::from_host(pool, std::vector<float>(64, 0.0f));
  const auto d = launch_dims_1d(64, 64);
  ProbeScope probe(2);  // the second question says stop
  int launched = 0;
  {
    interrupt::Watch watch;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto r = c.launch(CheckAddInfo, ElemType::F32, d.count, d.size, {a.bind()}, {1.0f});
      if (!r) {
        EXPECT_EQ(r.error().kind(), PrimError::Kind::Interrupted);
        EXPECT_EQ(r.error().message(), "primitive 'check_add' stopped: the work was interrupted");
        break;
      }
      ++launched;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the probe was never asked twice";
    }
    // Asked at most once per interval, and the stop holds on every thread of
    // the work until the watch ends.
    EXPECT_EQ(g_asked.load(), 2);
    EXPECT_TRUE(interrupt::requested());
    bool other = false;
    std::thread([&] { other = interrupt::requested(); }).join();
    EXPECT_TRUE(other);
  }
  EXPECT_FALSE(interrupt::requested());
  // Every launch made before the stop ran; the next ones run as usual, and
  // work outside a watch never asks the probe.
  ASSERT_TRUE(c.launch(CheckAddInfo, ElemType::F32, d.count, d.size, {a.bind()}, {1.0f}));
  for (float v : a.to_host(pool)) ASSERT_EQ(v, float(launched + 1));
  EXPECT_EQ(g_asked.load(), 2);
}

TEST(Interrupt, UnwatchedThreadsNeverAskTheProbe) {
  ProbeScope probe(1);
  interrupt::Watch watch;  // this thread's work is watched, another's is not
  bool other = true;
  std::thread([&] {
    std::this_thread::sleep_for(interrupt::kProbeInterval * 2);
    other = interrupt::requested();
  }).join();
  EXPECT_FALSE(other);
  EXPECT_EQ(g_asked.load(), 0);
  EXPECT_TRUE(interrupt::requested());  // past the interval: this thread asks
  EXPECT_EQ(g_asked.load(), 1);
}
