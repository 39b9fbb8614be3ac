// Launch geometry, switches and the host worker count.
#include <gtest/gtest.h>

#include <sched.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/launch.hpp"
#include "core/float_cast.hpp"

using namespace zorv_device;

// Compares both group counts but only the x group size; size.y is left unchecked. A failed check
// is reported at a line in this helper, so the values printed have to identify the calling case.
static void expect_dims(const LaunchDims& d, uint32_t x, uint32_t y, uint32_t bx) {
  EXPECT_EQ(d.count.x, x);
  EXPECT_EQ(d.count.y, y);
  EXPECT_EQ(d.count.z, 1u);
  EXPECT_EQ(d.size.x, bx);
}

TEST(Geometry, OneDimensional) {
  // Zero items still give one group, so a launch is never empty; 257 items at 256 per group round
  // up to 2.
  expect_dims(launch_dims_1d(0, 256), 1, 1, 256);
  expect_dims(launch_dims_1d(257, 256), 2, 1, 256);
  expect_dims(launch_dims_1d(256, 256), 1, 1, 256);
}

TEST(Geometry, Folded) {
  // 16776960 is 65535 * 256, the most that stays in one row. One item more needs 65536 groups,
  // folded into 2 rows of 32768. 131071 groups need 3 rows, and 131071 / 3 rounds up to 43691, so
  // the grid may hold a few more groups than the items need.
  expect_dims(launch_dims_1d_folded(16776960, 256), 65535, 1, 256);
  expect_dims(launch_dims_1d_folded(16776961, 256), 32768, 2, 256);
  expect_dims(launch_dims_1d_folded(131071u * 256u, 256), 43691, 3, 256);
  auto d = launch_dims_1d_folded(UINT32_MAX, 1);
  // The product is taken in 64 bits because a grid rounded up past UINT32_MAX would wrap in 32
  // bits and fail falsely.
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
  // Near misses of "1": the whole text has to match, with no trimming and no numeric reading.
  for (const char* off : {"true", "01", " 1", "1 ", ""}) {
    setenv(name, off, 1);
    EXPECT_FALSE(abflag::is_on(name)) << off;
  }
  setenv(name, "1", 1);
  EXPECT_TRUE(abflag::is_on(name));
  {
    // The per-thread override wins over the environment.
    abflag::ScopedOverride o(name, std::nullopt);
    // An empty override hides the variable although the environment still holds "1"; the check
    // after the block shows that the override ends with its scope.
    EXPECT_FALSE(abflag::is_on(name));
  }
  EXPECT_TRUE(abflag::is_on(name));
  setenv(name, "\xff\xfe", 1);  // not valid UTF-8: unset
  EXPECT_FALSE(abflag::var(name).has_value());
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run.
  unsetenv(name);
}

TEST(Switches, CpuLaunchUnits) {
  unsetenv("ZORV_CPU_UNITS");
  // Taken while the variable is unset, this count is the fallback expected for each bad text
  // below.
  uint32_t detected = capability::cpu_launch_units();
  EXPECT_GE(detected, 1u);
  setenv("ZORV_CPU_UNITS", "+4", 1);
  EXPECT_EQ(capability::cpu_launch_units(), 4u);
  setenv("ZORV_CPU_UNITS", "4294967295", 1);
  EXPECT_EQ(capability::cpu_launch_units(), 4294967295u);
  // Rejected texts fall back to the detected count instead of being clamped: 4294967296 is one
  // past the uint32_t range, and "4 " fails for its trailing blank.
  for (const char* bad : {"4 ", "0", "-1", "", "4294967296", "+", "x"}) {
    setenv("ZORV_CPU_UNITS", bad, 1);
    EXPECT_EQ(capability::cpu_launch_units(), detected) << bad;
  }
  unsetenv("ZORV_CPU_UNITS");
}

TEST(Switches, CpuQuotaTexts) {
  struct Case {
    const char* text;
    std::optional<uint64_t> cpus;
  };
  // Quota over period, rounded up: 150000 / 100000 gives 2 and 50000 / 100000 gives 1. The
  // 18446744073709551615 row would wrap if the rounding added period - 1 in 64 bits. Fields are
  // split by exactly one blank, and one number past 64 bits voids the text.
  for (const Case& c : std::vector<Case>{
           {"max 100000\n", std::nullopt},
           {"150000 100000\n", 2},
           {"50000 100000\n", 1},
           {"100000 100000", 1},
           {"1 100000", 1},
           {"800000 100000\n", 8},
           {"18446744073709551615 1000", 18446744073709552ull},
           {"", std::nullopt},
           {"150000", std::nullopt},
           {"150000 100000 1", std::nullopt},
           {"-1 100000", std::nullopt},
           {"0 100000", std::nullopt},
           {"150000 0", std::nullopt},
           {"1.5 1", std::nullopt},
           {"150000  100000", std::nullopt},
           {"18446744073709551616 100000", std::nullopt},
       }) {
    EXPECT_EQ(capability::quota_cpus_v2(c.text), c.cpus) << c.text;
  }
  struct V1 {
    const char* quota;
    const char* period;
    std::optional<uint64_t> cpus;
  };
  // Here quota and period come as separate texts, and -1 stands for no limit; "max" belongs to the
  // v2 form and is refused.
  for (const V1& c : std::vector<V1>{
           {"-1\n", "100000\n", std::nullopt},
           {"150000\n", "100000\n", 2},
           {"50000\n", "100000\n", 1},
           {"250000", "50000", 5},
           {"", "100000", std::nullopt},
           {"150000", "", std::nullopt},
           {"max", "100000", std::nullopt},
           {"150000", "0", std::nullopt},
           {"15x", "100000", std::nullopt},
       }) {
    EXPECT_EQ(capability::quota_cpus_v1(c.quota, c.period), c.cpus) << c.quota << " / " << c.period;
  }
}

TEST(Switches, CgroupDirectories) {
  using Dirs = std::vector<std::string>;
  // cgroup v2 alone, the process in a nested cgroup of the host's hierarchy.
  const char* v2_mounts =
      "25 30 0:23 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n"
      "26 30 0:24 / /proc rw - proc proc rw\n";
  auto d = capability::cgroup_dirs("0::/user.slice/app.scope\n", v2_mounts);
  // The process's own cgroup comes first, then each parent up to the mount point.
  EXPECT_EQ(d.v2, (Dirs{"/sys/fs/cgroup/user.slice/app.scope", "/sys/fs/cgroup/user.slice", "/sys/fs/cgroup"}));
  EXPECT_TRUE(d.v1.empty());
  // A container in its own cgroup namespace: its cgroup is the mount's root.
  d = capability::cgroup_dirs("0::/\n", v2_mounts);
  EXPECT_EQ(d.v2, (Dirs{"/sys/fs/cgroup"}));
  // cgroup v1 beside an unused v2 hierarchy; the cpu controller shares its
  // hierarchy with cpuacct, and a bind mount shows only the container's part
  // of it (its root), at a mount point with a blank.
  const char* v1_mounts =
      "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "33 32 0:30 /docker/ab /sys/fs/cgroup/cpu\\040x rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
      "35 32 0:32 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
      "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  d = capability::cgroup_dirs("12:cpuset:/docker/ab\n4:cpu,cpuacct:/docker/ab/job\n0::/docker/ab\n", v1_mounts);
  // The mount's root /docker/ab is cut from /docker/ab/job and the remaining /job is appended to
  // the mount point, whose \040 reads as a blank. The cpuset line adds no directory.
  EXPECT_EQ(d.v1, (Dirs{"/sys/fs/cgroup/cpu x/job", "/sys/fs/cgroup/cpu x"}));
  EXPECT_EQ(d.v2, (Dirs{"/sys/fs/cgroup/unified/docker/ab", "/sys/fs/cgroup/unified/docker", "/sys/fs/cgroup/unified"}));
  // A cgroup outside what the mount shows, a sibling of its root or above a
  // cgroup namespace's root: nothing to read.
  d = capability::cgroup_dirs("4:cpu,cpuacct:/docker/abc\n", v1_mounts);
  // /docker/abc begins with the text /docker/ab but is not below it, so the root must match whole
  // path components.
  EXPECT_TRUE(d.v1.empty());
  d = capability::cgroup_dirs("0::/../other\n", v2_mounts);
  EXPECT_TRUE(d.v2.empty());
  // No cgroup hierarchy mounted, or texts that do not read.
  d = capability::cgroup_dirs("0::/a\n", "26 30 0:24 / /proc rw - proc proc rw\n");
  EXPECT_TRUE(d.v2.empty());
  d = capability::cgroup_dirs("garbage", "garbage - cgroup2");
  EXPECT_TRUE(d.v2.empty());
  EXPECT_TRUE(d.v1.empty());
}

// The count follows the calling thread's affinity mask: pinned to k of the
// CPUs it may use, the count is k, or the quota's count where that is less.
TEST(Switches, DetectedCpusFollowAffinity) {
  cpu_set_t was;
  ASSERT_EQ(sched_getaffinity(0, sizeof was, &was), 0);
  const uint32_t all = capability::detected_cpus();
  EXPECT_LE(all, uint32_t(CPU_COUNT(&was)));
  std::vector<int> mine;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &was)) mine.push_back(c);
  // One and two CPUs are tried, or just one where the mask holds no more.
  for (size_t k = 1; k <= std::min<size_t>(2, mine.size()); ++k) {
    cpu_set_t some;
    CPU_ZERO(&some);
    for (size_t i = 0; i < k; ++i) CPU_SET(mine[i], &some);
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    // A non-fatal check, so a mismatch still reaches the line that restores the mask; otherwise
    // later tests on this thread would run pinned.
    EXPECT_EQ(capability::detected_cpus(), std::min<uint32_t>(uint32_t(k), all)) << k;
    ASSERT_EQ(sched_setaffinity(0, sizeof was, &was), 0);
  }
}

TEST(Capability, OverridesLowerReportedLimits) {
  EXPECT_EQ(capability::gather_launch_width(), 256u);
  EXPECT_TRUE(capability::feature_enabled(capability::kKindF64));
  EXPECT_FALSE(capability::feature_enabled(10));
  {
    // Both overrides last until the block closes; the check after it shows that the lowered answer
    // was not cached.
    abflag::ScopedOverride f64(capability::kOverrideF64, "0");
    abflag::ScopedOverride shm(capability::kOverrideMaxShared, "16384");
    EXPECT_FALSE(capability::feature_enabled(capability::kKindF64));
    EXPECT_EQ(capability::active_max_shared_memory(), 16384u);
  }
  EXPECT_TRUE(capability::feature_enabled(capability::kKindF64));
}

TEST(HostConversions, Rules) {
  // 4294967295 wraps to -1, keeping its bits, and is not clamped to the largest int32_t.
  std::vector<uint32_t> u = {4294967295u, 5u};
  EXPECT_EQ(zorv_core::float_cast::u32_to_i32_vec(u), (std::vector<int32_t>{-1, 5}));
  // 1e39 exceeds the largest float, about 3.4e38, and becomes infinity without an error; 0.1
  // rounds to the nearest float.
  std::vector<double> d = {1e39, 0.1};
  auto f = zorv_core::float_cast::narrow_f64_to_f32_vec(d);
  EXPECT_TRUE(std::isinf(f[0]));
  EXPECT_EQ(f[1], 0.1f);
  EXPECT_EQ(zorv_core::float_cast::default_metric_euclidean(), "euclidean");
}
