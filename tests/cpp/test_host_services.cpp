// Launch geometry, switches and the host worker count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/launch.hpp"
#include "core/float_cast.hpp"

using namespace zorv_device;

static void expect_dims(const LaunchDims& d, uint32_t x, uint32_t y, uint32_t bx) {
  EXPECT_EQ(d.count.x, x);
  EXPECT_EQ(d.count.y, y);
  EXPECT_EQ(d.count.z, 1u);
  EXPECT_EQ(d.size.x, bx);
}

TEST(Geometry, OneDimensional) {
  expect_dims(launch_dims_1d(0, 256), 1, 1, 256);
  expect_dims(launch_dims_1d(257, 256), 2, 1, 256);
  expect_dims(launch_dims_1d(256, 256), 1, 1, 256);
}

TEST(Geometry, Folded) {
  expect_dims(launch_dims_1d_folded(16776960, 256), 65535, 1, 256);
  expect_dims(launch_dims_1d_folded(16776961, 256), 32768, 2, 256);
  expect_dims(launch_dims_1d_folded(131071u * 256u, 256), 43691, 3, 256);
  auto d = launch_dims_1d_folded(UINT32_MAX, 1);
  EXPECT_GE(uint64_t(d.count.x) * d.count.y, uint64_t(UINT32_MAX));
}

TEST(Geometry, TwoDimensional) {
  auto d = kmeans::launch_dims_2d(0, 0);
  EXPECT_EQ(d.count.x, 1u);
  EXPECT_EQ(d.count.y, 1u);
  EXPECT_EQ(d.size.x, 16u);
  EXPECT_EQ(d.size.y, 16u);
  d = kmeans::launch_dims_2d(17, 16);
  EXPECT_EQ(d.count.x, 2u);
  EXPECT_EQ(d.count.y, 1u);
}

TEST(Switches, IsOnOnlyForExactlyOne) {
  const char* name = "ZORV_TEST_SWITCH_X";
  unsetenv(name);
  EXPECT_FALSE(abflag::is_on(name));
  for (const char* off : {"true", "01", " 1", "1 ", ""}) {
    setenv(name, off, 1);
    EXPECT_FALSE(abflag::is_on(name)) << off;
  }
  setenv(name, "1", 1);
  EXPECT_TRUE(abflag::is_on(name));
  {
    // The per-thread override wins over the environment.
    abflag::ScopedOverride o(name, std::nullopt);
    EXPECT_FALSE(abflag::is_on(name));
  }
  EXPECT_TRUE(abflag::is_on(name));
  setenv(name, "\xff\xfe", 1);  // not valid UTF-8: unset
  EXPECT_FALSE(abflag::var(name).has_value());
  unsetenv(name);
}

TEST(Switches, CpuLaunchUnits) {
  unsetenv("ZORV_CPU_UNITS");
  uint32_t detected = capability::cpu_launch_units();
  EXPECT_GE(detected, 1u);
  setenv("ZORV_CPU_UNITS", "+4", 1);
  EXPECT_EQ(capability::cpu_launch_units(), 4u);
  setenv("ZORV_CPU_UNITS", "4294967295", 1);
  EXPECT_EQ(capability::cpu_launch_units(), 4294967295u);
  for (const char* bad : {"4 ", "0", "-1", "", "4294967296", "+", "x"}) {
    setenv("ZORV_CPU_UNITS", bad, 1);
    EXPECT_EQ(capability::cpu_launch_units(), detected) << bad;
  }
  unsetenv("ZORV_CPU_UNITS");
}

TEST(Capability, OverridesLowerReportedLimits) {
  EXPECT_EQ(capability::gather_launch_width(), 256u);
  EXPECT_TRUE(capability::feature_enabled(capability::kKindF64));
  EXPECT_FALSE(capability::feature_enabled(10));
  {
    abflag::ScopedOverride f64(capability::kOverrideF64, "0");
    abflag::ScopedOverride shm(capability::kOverrideMaxShared, "16384");
    EXPECT_FALSE(capability::feature_enabled(capability::kKindF64));
    EXPECT_EQ(capability::active_max_shared_memory(), 16384u);
  }
  EXPECT_TRUE(capability::feature_enabled(capability::kKindF64));
}

TEST(HostConversions, Rules) {
  std::vector<uint32_t> u = {4294967295u, 5u};
  EXPECT_EQ(zorv_core::float_cast::u32_to_i32_vec(u), (std::vector<int32_t>{-1, 5}));
  std::vector<double> d = {1e39, 0.1};
  auto f = zorv_core::float_cast::narrow_f64_to_f32_vec(d);
  EXPECT_TRUE(std::isinf(f[0]));
  EXPECT_EQ(f[1], 0.1f);
  EXPECT_EQ(zorv_core::float_cast::default_metric_euclidean(), "euclidean");
}
