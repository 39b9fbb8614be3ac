// Squared-Euclidean distances: the five direct kernels through their launch
// binders (exact against a host loop that adds the same terms in the same
// order), the direct driver's kernel choice, feature slicing and grid
// folding, and the norm form (clamping, NaN, square root, given norms), with
// the argument errors of both entry points.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/launch_blocks.hpp"
#include "device/pool.hpp"
#include "prims/distance.hpp"
#include "prims/gemm.hpp"
#include "prims/reduce.hpp"
#include "kernels/distance.hpp"
#include "test_util.hpp"

using namespace zorv_device;
namespace prims = zorv_prims;
using device_array::DeviceArray;
using prims::LaunchDims;
using prims::distance::DirectKernel;
using zorv_core::error::PrimError;
namespace dist = prims::distance;
namespace kd = zorv_kernels::distance;

namespace {

runtime::Client& C() { return runtime::active_client(); }

// Host reference in F with the kernels' order of operations: from 0, add
// (x - y) * (x - y) feature by feature (the host is built without
// contraction, so the results must agree bit for bit).
template <class F>
std::vector<F> host_direct(const std::vector<F>& x, const std::vector<F>& y, size_t rx, size_t ry, size_t cols) {
  std::vector<F> out(rx * ry);
  for (size_t i = 0; i < rx; ++i)
    for (size_t j = 0; j < ry; ++j) {
      F acc = F(0);
      for (size_t k = 0; k < cols; ++k) {
        F d = x[i * cols + k] - y[j * cols + k];
        F s = d * d;
        acc = acc + s;
      }
      out[i * ry + j] = acc;
    }
  return out;
}

template <class F>
bool same(F a, F b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof(F)) == 0;
}

template <class F>
void expect_same(const std::vector<F>& got, const std::vector<F>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  size_t bad = 0;
  for (size_t p = 0; p < got.size(); ++p)
    if (!same(got[p], want[p]) && bad++ < 5)
      ADD_FAILURE() << what << ": entry " << p << " is " << got[p] << ", expected " << want[p];
  EXPECT_EQ(bad, 0u) << what;
}

const char* name_of(DirectKernel k) {
  switch (k) {
    case DirectKernel::Untiled: return "untiled";
    case DirectKernel::Tiled: return "tiled";
    case DirectKernel::Rb2: return "rb2";
    case DirectKernel::Rb4: return "rb4";
    case DirectKernel::Reg: return "reg";
  }
  return "?";
}

constexpr DirectKernel kAllKernels[] = {DirectKernel::Untiled, DirectKernel::Tiled, DirectKernel::Rb2,
                                        DirectKernel::Rb4, DirectKernel::Reg};

// The plain (unfolded) geometry of each kernel.
LaunchDims plain_dims(DirectKernel k, uint32_t rx, uint32_t ry) {
  switch (k) {
    case DirectKernel::Untiled: return dist::launch_dims_2d(rx, ry);
    case DirectKernel::Tiled: return dist::launch_dims_2d(ry, rx);
    case DirectKernel::Rb2: return dist::launch_dims_blocked(ry, rx, 32);
    case DirectKernel::Rb4:
    case DirectKernel::Reg: return dist::launch_dims_blocked(ry, rx, 64);
  }
  return {};
}

template <class F>
zorv_core::error::PrimResult<void> launch_kernel(DirectKernel k, const LaunchDims& d, runtime::Binding x,
                                                 runtime::Binding y, runtime::Binding out, uint32_t rx, uint32_t ry,
                                                 uint32_t cols, uint32_t vec = 1) {
  switch (k) {
    case DirectKernel::Reg:
      return kd::euclidean_sq_dist_reg::launch<F>(C(), d.count, d.size, x, y, out, rx, ry, cols, 0, kd::kAllFeatures,
                                                  vec);
    case DirectKernel::Untiled: return kd::euclidean_sq_dist::launch<F>(C(), d.count, d.size, x, y, out, rx, ry, cols);
    case DirectKernel::Tiled:
      return kd::euclidean_sq_dist_tiled::launch<F>(C(), d.count, d.size, x, y, out, rx, ry, cols);
    case DirectKernel::Rb2: return kd::euclidean_sq_dist_rb::launch<F>(C(), d.count, d.size, x, y, out, rx, ry, cols);
    case DirectKernel::Rb4: return kd::euclidean_sq_dist_rb4::launch<F>(C(), d.count, d.size, x, y, out, rx, ry, cols);
  }
  return {};
}

// Forces `k` in the direct driver through the switches (this device is a CPU
// device, so the register kernel unless ZORV_DIST_TILES; its 32 KiB of shared
// memory is tier 3 for both widths); every other switch is marked unset on
// this thread whatever the environment says.
struct ForceKernel {
  abflag::ScopedOverride s, u, t, r;
  explicit ForceKernel(DirectKernel k)
      : s("ZORV_DIST_TILES", k == DirectKernel::Reg ? std::nullopt : std::optional<std::string>("1")),
        u("ZORV_DIST_UNTILED", k == DirectKernel::Untiled ? std::optional<std::string>("1") : std::nullopt),
        t("ZORV_DIST_TILED1X1", k == DirectKernel::Tiled ? std::optional<std::string>("1") : std::nullopt),
        r("ZORV_DIST_RB2", k == DirectKernel::Rb2 ? std::optional<std::string>("1") : std::nullopt) {}
};

struct Shape {
  size_t rx, ry, cols;
};

template <class F>
class DistanceTyped : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(DistanceTyped, Widths);

// Odd shapes: single pair, partial blocks of 16/32/64, feature counts off the
// chunk lengths, zero rows on either side, zero features.
constexpr Shape kShapes[] = {{1, 1, 1},   {17, 5, 17},  {5, 17, 31}, {33, 1, 33}, {65, 1, 1},
                             {20, 20, 16}, {63, 65, 33}, {70, 40, 100}, {0, 5, 3},  {5, 0, 3},
                             {4, 6, 0},   {0, 0, 0}};

// Each kernel through its own binder with its plain geometry: every entry of
// the matrix is exact and nothing past it is written (the output buffer is
// longer than the matrix and pre-filled with a sentinel).
TYPED_TEST(DistanceTyped, KernelsMatchHostExactly) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  constexpr size_t kTail = 37;
  const F sentinel = F(-7.25);
  for (const Shape& s : kShapes) {
    auto hx = zorv_test::noise<F>(s.rx * s.cols, 11 + s.rx);
    auto hy = zorv_test::noise<F>(s.ry * s.cols, 23 + s.ry);
    // A few non-finite coordinates (inf - inf is NaN, inf - x is inf).
    if (hx.size() > 3) hx[3] = std::numeric_limits<F>::infinity();
    if (hy.size() > 5) hy[5] = -std::numeric_limits<F>::infinity();
    if (hy.size() > 40) hy[40] = std::numeric_limits<F>::quiet_NaN();
    auto x = DeviceArray<F>::from_host(pool, hx).value();
    auto y = DeviceArray<F>::from_host(pool, hy).value();
    const auto want = host_direct(hx, hy, s.rx, s.ry, s.cols);
    // The register kernel also with four features per load where the rows
    // allow it.
    struct Run {
      DirectKernel k;
      uint32_t vec;
    };
    std::vector<Run> runs;
    for (DirectKernel k : kAllKernels) runs.push_back({k, 1});
    if (s.cols % 4 == 0) runs.push_back({DirectKernel::Reg, 4});
    for (auto [k, vec] : runs) {
      std::vector<F> init(s.rx * s.ry + kTail, sentinel);
      auto out = DeviceArray<F>::from_host(pool, init).value();
      auto r = launch_kernel<F>(k, plain_dims(k, uint32_t(s.rx), uint32_t(s.ry)), x.bind(), y.bind(), out.bind(),
                                uint32_t(s.rx), uint32_t(s.ry), uint32_t(s.cols), vec);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      auto got = out.to_host(pool);
      const std::string what = std::string(name_of(k)) + (vec == 4 ? "x4 " : " ") + std::to_string(s.rx) + "x" +
                               std::to_string(s.ry) + "x" + std::to_string(s.cols);
      expect_same(std::vector<F>(got.begin(), got.begin() + long(s.rx * s.ry)), want, what);
      for (size_t p = s.rx * s.ry; p < got.size(); ++p) ASSERT_EQ(got[p], sentinel) << what << " wrote past the matrix";
      out.release(pool);
    }
    x.release(pool);
    y.release(pool);
  }
}

// x against itself through the driver: exactly symmetric with a zero diagonal
// in every kernel; a NaN in one row of x poisons that row only (nothing is
// clamped or skipped by the direct form).
TYPED_TEST(DistanceTyped, DirectSelfAndNaN) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  const size_t n = 45, cols = 19;
  auto hx = zorv_test::noise<F>(n * cols, 5, -3.0, 3.0);
  auto x = DeviceArray<F>::from_host(pool, hx).value();
  auto hn = hx;
  hn[7 * cols + 18] = std::numeric_limits<F>::quiet_NaN();
  auto xn = DeviceArray<F>::from_host(pool, hn).value();
  for (DirectKernel k : kAllKernels) {
    ForceKernel force(k);
    auto d = dist::distance_direct<F>(pool, x, n, cols, x, n, cols).value().to_host(pool);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(d[i * n + i], F(0)) << name_of(k);
      for (size_t j = 0; j < i; ++j) EXPECT_TRUE(same(d[i * n + j], d[j * n + i])) << name_of(k);
    }
    auto e = dist::distance_direct<F>(pool, xn, n, cols, x, n, cols).value().to_host(pool);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) EXPECT_EQ(std::isnan(e[i * n + j]), i == 7) << name_of(k) << " " << i << "," << j;
  }
}

// Feature counts past the loop budget run as several launches over feature
// slices, with exactly the bits of one pass: once under a lowered budget with
// many slices, once past the device's real 65,535-iteration limit.
TYPED_TEST(DistanceTyped, FeatureSlicesKeepExactSums) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  struct Case {
    const char* budget;  // nullptr: the device's own
    Shape s;
    enum Which { All, Others, RegOnly } which;  // the register kernel's slices are 4 times longer
  };
  // Feature counts on and off multiples of 4 (the register kernel's four- and
  // one-feature loads).
  // 72 columns of the result take the register kernel's four-entry stores.
  const Case cases[] = {{"100", {37, 70, 300}, Case::All},
                        {"100", {37, 70, 301}, Case::All},
                        {"100", {37, 72, 301}, Case::RegOnly},
                        {nullptr, {3, 2, 70000}, Case::Others},
                        {nullptr, {3, 2, 270000}, Case::RegOnly},
                        {nullptr, {3, 2, 270002}, Case::RegOnly}};
  for (const Case& c : cases) {
    std::optional<abflag::ScopedOverride> b;
    if (c.budget) b.emplace(capability::kOverrideLoopBudget, std::string(c.budget));
    auto hx = zorv_test::noise<F>(c.s.rx * c.s.cols, 3);
    auto hy = zorv_test::noise<F>(c.s.ry * c.s.cols, 4);
    auto x = DeviceArray<F>::from_host(pool, hx).value();
    auto y = DeviceArray<F>::from_host(pool, hy).value();
    const auto want = host_direct(hx, hy, c.s.rx, c.s.ry, c.s.cols);
    for (DirectKernel k : kAllKernels) {
      if (c.which != Case::All && (c.which == Case::RegOnly) != (k == DirectKernel::Reg)) continue;
      ForceKernel force(k);
      EXPECT_LT(dist::direct_slice_features(k), c.s.cols) << "the case must need several slices";
      auto d = dist::distance_direct<F>(pool, x, c.s.rx, c.s.cols, y, c.s.ry, c.s.cols);
      ASSERT_TRUE(d.has_value()) << d.error().message();
      expect_same(d->to_host(pool), want, std::string(name_of(k)) + " cols " + std::to_string(c.s.cols));
      d->release(pool);
    }
  }
}

// A lowered launch work budget runs the rows of x in many blocks of whole
// workgroups (each over every feature slice, and from a row offset of x)
// with exactly the bits of one launch.
TYPED_TEST(DistanceTyped, LaunchBlocksKeepExactSums) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  struct Case {
    const char* budget;  // the loop budget, nullptr: the device's own
    Shape s;
    size_t row0;
  };
  // Rows past several blocks with a partial last one, result rows on and off
  // multiples of 4 (the register kernel's four-entry stores), feature counts
  // on and off multiples of 4, and feature slices inside every block.
  const Case cases[] = {{nullptr, {150, 70, 5}, 0}, {nullptr, {150, 72, 8}, 4}, {"100", {130, 37, 301}, 3}};
  for (const Case& c : cases) {
    std::optional<abflag::ScopedOverride> b;
    if (c.budget) b.emplace(capability::kOverrideLoopBudget, std::string(c.budget));
    const size_t rows_all = c.row0 + c.s.rx;
    auto hx = zorv_test::noise<F>(rows_all * c.s.cols, 5);
    auto hy = zorv_test::noise<F>(c.s.ry * c.s.cols, 6);
    auto x = DeviceArray<F>::from_host(pool, hx).value();
    auto y = DeviceArray<F>::from_host(pool, hy).value();
    const std::vector<F> mine(hx.begin() + ptrdiff_t(c.row0 * c.s.cols), hx.end());
    const auto want = host_direct(mine, hy, c.s.rx, c.s.ry, c.s.cols);
    for (DirectKernel k : kAllKernels) {
      ForceKernel force(k);
      const std::string what = std::string(name_of(k)) + " cols " + std::to_string(c.s.cols);
      std::vector<F> got[2];
      uint64_t launches[2];
      for (int capped = 0; capped < 2; ++capped) {
        std::optional<abflag::ScopedOverride> cap;
        if (capped) cap.emplace(kOverrideLaunchWork, "1");
        const uint64_t before = C().stats().launches;
        auto d = dist::distance_direct_rows<F>(pool, x, c.row0, c.s.rx, c.s.cols, y, c.s.ry, c.s.cols);
        ASSERT_TRUE(d.has_value()) << what << ": " << d.error().message();
        launches[capped] = C().stats().launches - before;
        got[capped] = d->to_host(pool);
        d->release(pool);
      }
      expect_same(got[0], want, what);
      expect_same(got[1], want, what + " in blocks");
      // One block a workgroup's rows, each over slices of one pass of the
      // kernel's feature loop (its rows too long for the smallest budget).
      const uint64_t block = k == DirectKernel::Reg || k == DirectKernel::Rb4 ? 64 : k == DirectKernel::Rb2 ? 32 : 16;
      const uint64_t chunk = k == DirectKernel::Untiled ? 1
                             : k == DirectKernel::Reg   ? 4
                             : k == DirectKernel::Rb4   ? 32
                                                        : 16;
      EXPECT_EQ(launches[1], (c.s.rx + block - 1) / block * ((c.s.cols + chunk - 1) / chunk)) << what;
    }
    x.release(pool);
    y.release(pool);
  }
}

// Grids past a lowered per-dimension workgroup limit are folded into z (spare
// workgroups write nothing); a grid that cannot be folded within the limit is
// refused before anything is taken from the pool.
TYPED_TEST(DistanceTyped, FoldedGrids) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  struct Case {
    DirectKernel k;
    size_t rx, ry;
  };
  // With a limit of 4 each needs 5 blocks along one axis (and 2 or 3 along
  // the other), so every grid folds.
  const Case cases[] = {{DirectKernel::Untiled, 70, 40}, {DirectKernel::Tiled, 40, 70},
                        {DirectKernel::Rb2, 80, 150},    {DirectKernel::Rb4, 130, 300},
                        {DirectKernel::Reg, 130, 300},   {DirectKernel::Reg, 300, 130}};
  for (const Case& c : cases) for (const size_t cols : {size_t(5), size_t(8)}) {
    auto hx = zorv_test::noise<F>(c.rx * cols, 8);
    auto hy = zorv_test::noise<F>(c.ry * cols, 9);
    auto x = DeviceArray<F>::from_host(pool, hx).value();
    auto y = DeviceArray<F>::from_host(pool, hy).value();
    ForceKernel force(c.k);
    {
      abflag::ScopedOverride lim(capability::kOverrideMaxWorkgroups, "4");
      auto d = dist::distance_direct<F>(pool, x, c.rx, cols, y, c.ry, cols);
      ASSERT_TRUE(d.has_value()) << name_of(c.k) << ": " << d.error().message();
      expect_same(d->to_host(pool), host_direct(hx, hy, c.rx, c.ry, cols), std::string("folded ") + name_of(c.k));
      d->release(pool);
    }
    {
      abflag::ScopedOverride lim(capability::kOverrideMaxWorkgroups, "2");
      const uint64_t taken = pool.hits + pool.misses;
      const uint64_t launches = C().stats().launches;
      auto d = dist::distance_direct<F>(pool, x, c.rx, cols, y, c.ry, cols);
      ASSERT_FALSE(d.has_value()) << name_of(c.k);
      EXPECT_EQ(d.error().kind(), PrimError::Kind::GeometryOverflow);
      EXPECT_EQ(pool.hits + pool.misses, taken);
      EXPECT_EQ(C().stats().launches, launches);
    }
  }
}

// On this CPU device the register kernel, whatever the shared memory and the
// other switches, unless ZORV_DIST_TILES is exactly "1".
TEST(DistanceChoice, CpuDeviceTakesRegisterKernel) {
  for (const char* shared : {"32768", "2047"}) {
    abflag::ScopedOverride sh(capability::kOverrideMaxShared, std::string(shared));
    abflag::ScopedOverride u("ZORV_DIST_UNTILED", "1");
    for (const char* v : {static_cast<const char*>(nullptr), "0", "true", "1 "}) {
      abflag::ScopedOverride s("ZORV_DIST_TILES", v ? std::optional<std::string>(v) : std::nullopt);
      EXPECT_EQ(dist::choose_direct_kernel(4), DirectKernel::Reg) << shared << " " << (v ? v : "unset");
      EXPECT_EQ(dist::choose_direct_kernel(8), DirectKernel::Reg) << shared << " " << (v ? v : "unset");
    }
    abflag::ScopedOverride s("ZORV_DIST_TILES", "1");
    EXPECT_EQ(dist::choose_direct_kernel(8), DirectKernel::Untiled) << shared;
  }
}

// With ZORV_DIST_TILES (the choice of every other device type): the tier
// follows the device's shared memory (lowered per thread), read at every
// call; the switches only ever move the choice down, each read only when the
// earlier ones did not decide, and only the exact text "1" counts.
TEST(DistanceChoice, TiersAndSwitches) {
  struct Case {
    size_t elem;
    const char* shared;
    const char* untiled;
    const char* tiled;
    const char* rb2;
    DirectKernel want;
  };
  const char* no = nullptr;
  const Case cases[] = {
      {8, "32768", no, no, no, DirectKernel::Rb4},     {8, "32767", no, no, no, DirectKernel::Rb2},
      {8, "8192", no, no, no, DirectKernel::Rb2},      {8, "8191", no, no, no, DirectKernel::Tiled},
      {8, "4096", no, no, no, DirectKernel::Tiled},    {8, "4095", no, no, no, DirectKernel::Untiled},
      {4, "16384", no, no, no, DirectKernel::Rb4},     {4, "16383", no, no, no, DirectKernel::Rb2},
      {4, "4096", no, no, no, DirectKernel::Rb2},      {4, "4095", no, no, no, DirectKernel::Tiled},
      {4, "2048", no, no, no, DirectKernel::Tiled},    {4, "2047", no, no, no, DirectKernel::Untiled},
      {8, "32768", "1", no, no, DirectKernel::Untiled}, {8, "32768", "1", "1", "1", DirectKernel::Untiled},
      {8, "32768", no, "1", no, DirectKernel::Tiled},  {8, "8192", no, "1", no, DirectKernel::Tiled},
      {8, "32768", no, "1", "1", DirectKernel::Tiled}, {8, "32768", no, no, "1", DirectKernel::Rb2},
      {4, "2048", no, no, "1", DirectKernel::Tiled},   {4, "2047", no, "1", "1", DirectKernel::Untiled},
      {8, "32768", "true", "01", "1 ", DirectKernel::Rb4}, {4, "16384", "0", "", "2", DirectKernel::Rb4},
  };
  abflag::ScopedOverride tiles("ZORV_DIST_TILES", "1");
  for (const Case& c : cases) {
    abflag::ScopedOverride sh(capability::kOverrideMaxShared, std::string(c.shared));
    auto opt = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    abflag::ScopedOverride u("ZORV_DIST_UNTILED", opt(c.untiled));
    abflag::ScopedOverride t("ZORV_DIST_TILED1X1", opt(c.tiled));
    abflag::ScopedOverride r("ZORV_DIST_RB2", opt(c.rb2));
    EXPECT_EQ(dist::choose_direct_kernel(c.elem), c.want)
        << "f" << c.elem * 8 << " shared " << c.shared << " -> " << name_of(dist::choose_direct_kernel(c.elem));
  }
}

TEST(DistanceChoice, Geometry) {
  auto eq = [](const LaunchDims& d, uint32_t x, uint32_t y) {
    return d.count.x == x && d.count.y == y && d.count.z == 1 && d.size.x == 16 && d.size.y == 16 && d.size.z == 1;
  };
  EXPECT_TRUE(eq(dist::launch_dims_2d(17, 5), 2, 1));
  EXPECT_TRUE(eq(dist::launch_dims_2d(5, 17), 1, 2));
  EXPECT_TRUE(eq(dist::launch_dims_2d(0, 0), 1, 1));
  EXPECT_TRUE(eq(dist::launch_dims_2d(32, 33), 2, 3));
  EXPECT_TRUE(eq(dist::launch_dims_blocked(5, 17, 32), 1, 1));
  EXPECT_TRUE(eq(dist::launch_dims_blocked(5, 17, 64), 1, 1));
  EXPECT_TRUE(eq(dist::launch_dims_blocked(65, 64, 64), 2, 1));
  EXPECT_TRUE(eq(dist::launch_dims_blocked(0, 97, 32), 1, 4));
}

// The driver under each tier of a lowered shared memory gives the host bits.
TYPED_TEST(DistanceTyped, DirectDriverPerTier) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  const size_t rx = 33, ry = 70, cols = 21;
  auto hx = zorv_test::noise<F>(rx * cols, 1);
  auto hy = zorv_test::noise<F>(ry * cols, 2);
  auto x = DeviceArray<F>::from_host(pool, hx).value();
  auto y = DeviceArray<F>::from_host(pool, hy).value();
  const auto want = host_direct(hx, hy, rx, ry, cols);
  const size_t e = sizeof(F);
  for (size_t shared : {2048 * e / 4 - 1, 2048 * e / 4, 4096 * e / 4, 16384 * e / 4}) {
    abflag::ScopedOverride sh(capability::kOverrideMaxShared, std::to_string(shared));
    ForceKernel none(DirectKernel::Rb4);
    // A given output is filled and handed back.
    auto given = DeviceArray<F>::empty(pool, rx * ry).value();
    auto h = given.handle;
    auto d = dist::distance_direct<F>(pool, x, rx, cols, y, ry, cols, std::move(given));
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->handle, h);
    EXPECT_EQ(d->len, rx * ry);
    expect_same(d->to_host(pool), want, "shared " + std::to_string(shared));
    d->release(pool);
  }
}

TYPED_TEST(DistanceTyped, ArgumentErrors) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  auto arr = [&](size_t n) { return DeviceArray<F>::empty(pool, n).value(); };
  auto x10 = arr(10), x12 = arr(12), y15 = arr(15), y20 = arr(20), empty = arr(0);
  struct Want {
    PrimError::Kind kind;
    std::string prim;
    uint64_t a, b, c;
  };
  auto check = [&](const zorv_core::error::PrimResult<DeviceArray<F>>& r, const Want& w, const char* what) {
    ASSERT_FALSE(r.has_value()) << what;
    EXPECT_EQ(r.error().kind(), w.kind) << what;
    EXPECT_EQ(r.error().prim(), w.prim) << what << ": " << r.error().message();
    EXPECT_EQ(r.error().a(), w.a) << what;
    EXPECT_EQ(r.error().b(), w.b) << what;
    EXPECT_EQ(r.error().c(), w.c) << what;
  };
  using K = PrimError::Kind;
  const uint64_t taken = pool.hits + pool.misses;
  const uint64_t launches = C().stats().launches;
  for (int form = 0; form < 2; ++form) {
    auto call = [&](const DeviceArray<F>& x, size_t rx, size_t c, const DeviceArray<F>& y, size_t ry, size_t cy,
                    std::optional<DeviceArray<F>> out = std::nullopt) {
      return form == 0 ? dist::distance_direct<F>(pool, x, rx, c, y, ry, cy, std::move(out))
                       : dist::distance_with_ynorm<F>(pool, x, rx, c, y, ry, cy, false, std::move(out));
    };
    check(call(x10, 3, 4, y20, 5, 4), {K::ShapeMismatch, "x", 3, 4, 10}, "x length");
    check(call(x12, 3, 4, y20, 3, 5), {K::ShapeMismatch, "y", 3, 5, 20}, "y length");
    check(call(x12, 3, 4, y20, 4, 5, arr(7)), {K::DimensionMismatch, "cols", 4, 5, 0}, "cols before out");
    check(call(x12, 3, 4, y20, 5, 4, arr(11)), {K::ShapeMismatch, "out", 3, 5, 11}, "out length");
  }
  const uint64_t big = 4294967296ull;
  check(dist::distance_direct<F>(pool, empty, big, 0, empty, 2, 0), {K::Refused, "rows_x", 0, 0, 0},
        "rows_x over u32");
  check(dist::distance_direct<F>(pool, empty, 2, 0, empty, big, 0), {K::Refused, "rows_y", 0, 0, 0},
        "rows_y over u32");
  check(dist::distance_direct<F>(pool, empty, 0, big, empty, 0, big), {K::Refused, "cols", 0, 0, 0},
        "cols over u32");
  // Entries the kernels' 32-bit indices cannot address.
  check(dist::distance_direct<F>(pool, empty, 70000, 0, empty, 70000, 0),
        {K::GeometryOverflow, "distance_direct", 70000, 70000, 0}, "rows_x * rows_y over u32");
  check(dist::distance_with_ynorm<F>(pool, x12, 3, 4, y20, 5, 4, false, std::nullopt, &x10),
        {K::ShapeMismatch, "ynorm", 5, 1, 10}, "ynorm length");
  check(dist::distance_with_ynorm<F>(pool, empty, 0, 4, y20, 5, 4, false), {K::ShapeMismatch, "input", 0, 4, 0},
        "norm form with no rows");
  check(dist::distance_with_ynorm<F>(pool, empty, 3, 0, empty, 5, 0, false), {K::ShapeMismatch, "input", 3, 0, 0},
        "norm form with no features");
  EXPECT_EQ(C().stats().launches, launches) << "a failed call launched something";
  // Only the arrays made by this test came from the pool (7 + 11 + 7 + 11 for the given outs).
  EXPECT_EQ(pool.hits + pool.misses, taken + 4);
}

// Norm form against a host reference in double, with and without square root
// and given row norms of y; zero rows of y with given norms give an empty
// result.
TYPED_TEST(DistanceTyped, NormForm) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  const double tol = sizeof(F) == 8 ? 1e-11 : 2e-4;
  for (const Shape& s : {Shape{1, 1, 1}, Shape{17, 5, 17}, Shape{70, 33, 65}}) {
    auto hx = zorv_test::noise<F>(s.rx * s.cols, 31);
    auto hy = zorv_test::noise<F>(s.ry * s.cols, 32);
    auto x = DeviceArray<F>::from_host(pool, hx).value();
    auto y = DeviceArray<F>::from_host(pool, hy).value();
    std::vector<F> norms(s.ry);
    for (size_t j = 0; j < s.ry; ++j) {
      double a = 0;
      for (size_t k = 0; k < s.cols; ++k) a += double(hy[j * s.cols + k]) * double(hy[j * s.cols + k]);
      norms[j] = F(a);
    }
    auto yn = DeviceArray<F>::from_host(pool, norms).value();
    for (int variant = 0; variant < 4; ++variant) {
      const bool sq = variant & 1, given = variant & 2;
      auto d = dist::distance_with_ynorm<F>(pool, x, s.rx, s.cols, y, s.ry, s.cols, sq, std::nullopt,
                                            given ? &yn : nullptr);
      ASSERT_TRUE(d.has_value()) << d.error().message();
      auto got = d->to_host(pool);
      for (size_t i = 0; i < s.rx; ++i)
        for (size_t j = 0; j < s.ry; ++j) {
          double want = 0;
          for (size_t k = 0; k < s.cols; ++k) {
            double t = double(hx[i * s.cols + k]) - double(hy[j * s.cols + k]);
            want += t * t;
          }
          if (sq) want = std::sqrt(want);
          ASSERT_NEAR(double(got[i * s.ry + j]), want, tol * (1 + s.cols)) << i << "," << j << " variant " << variant;
        }
      d->release(pool);
    }
    EXPECT_EQ(yn.len, s.ry) << "given norms are the caller's";
    auto empty_y = DeviceArray<F>::empty(pool, 0).value();
    auto empty_n = DeviceArray<F>::empty(pool, 0).value();
    auto e = dist::distance_with_ynorm<F>(pool, x, s.rx, s.cols, empty_y, 0, s.cols, false, std::nullopt, &empty_n);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ(e->len, 0u);
  }
}

// The norm form cancels badly for near-identical rows far from the origin.
// Built from the device's own product and norms (read back here), the
// unclamped formula comes out negative for some entries; the driver gives
// exactly 0 there and exactly the formula elsewhere. A NaN stays NaN (it is
// not below zero), through the square root too.
TYPED_TEST(DistanceTyped, NormFormClampsAndKeepsNaN) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  const size_t n = 40, cols = 24;
  const double offset = sizeof(F) == 8 ? 1e7 : 1e3;
  auto hx = zorv_test::noise<F>(n * cols, 77, offset, offset + 1e-3 * offset);
  auto x = DeviceArray<F>::from_host(pool, hx).value();
  auto xy = prims::gemm::gemm<F>(pool, x, n, cols, x, cols, n, false, true).value().to_host(pool);
  auto norms = prims::reduce::row_reduce<F>(pool, x, n, cols, prims::reduce::kOpSumSq, 1).value()->to_host(pool);
  auto d = dist::distance_with_ynorm<F>(pool, x, n, cols, x, n, cols, false).value().to_host(pool);
  size_t negatives = 0;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      F sum = norms[i] + norms[j];
      F twice = F(2) * xy[i * n + j];
      F raw = sum - twice;
      if (raw < F(0)) {
        ++negatives;
        EXPECT_EQ(d[i * n + j], F(0)) << i << "," << j;
      } else {
        EXPECT_EQ(d[i * n + j], raw) << i << "," << j;
      }
    }
  EXPECT_GT(negatives, 0u) << "the fixture must provoke negative values";

  auto hn = zorv_test::noise<F>(n * cols, 78);
  hn[3 * cols + 5] = std::numeric_limits<F>::quiet_NaN();
  auto xn = DeviceArray<F>::from_host(pool, hn).value();
  auto e = dist::distance_with_ynorm<F>(pool, xn, n, cols, x, n, cols, true).value().to_host(pool);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) EXPECT_EQ(std::isnan(e[i * n + j]), i == 3) << i << "," << j;
}

}  // namespace

// The norm form's two combines (eight entries per invocation on this CPU
// device, one with ZORV_DIST_COMBINE_ELEMS) give the same bits, with and
// without the square root, on row lengths on and off multiples of 4.
TYPED_TEST(DistanceTyped, NormFormCombinesAgree) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  {
    abflag::ScopedOverride e("ZORV_DIST_COMBINE_ELEMS", std::nullopt);
    EXPECT_TRUE(dist::combine_rows_selected());
    abflag::ScopedOverride on("ZORV_DIST_COMBINE_ELEMS", "1");
    EXPECT_FALSE(dist::combine_rows_selected());
  }
  const Shape shapes[] = {{33, 70, 5}, {64, 48, 7}, {5, 13, 3}};
  for (const Shape& s : shapes) {
    auto hx = zorv_test::noise<F>(s.rx * s.cols, 31);
    auto hy = zorv_test::noise<F>(s.ry * s.cols, 32);
    hy[s.cols] = std::numeric_limits<F>::quiet_NaN();
    auto x = DeviceArray<F>::from_host(pool, hx).value();
    auto y = DeviceArray<F>::from_host(pool, hy).value();
    for (bool root : {false, true}) {
      std::vector<F> got[2];
      for (int elems = 0; elems < 2; ++elems) {
        abflag::ScopedOverride e("ZORV_DIST_COMBINE_ELEMS", elems ? std::optional<std::string>("1") : std::nullopt);
        auto d = dist::distance_with_ynorm<F>(pool, x, s.rx, s.cols, y, s.ry, s.cols, root);
        ASSERT_TRUE(d.has_value()) << d.error().message();
        got[elems] = d->to_host(pool);
        d->release(pool);
      }
      expect_same(got[0], got[1], std::to_string(s.rx) + "x" + std::to_string(s.ry) + (root ? " sqrt" : ""));
    }
    x.release(pool);
    y.release(pool);
  }
}
