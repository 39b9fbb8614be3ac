// HDBSCAN's mutual-reachability transform against its host formula in both
// widths: order of the strict comparisons, NaN rules, alpha = 0, edges of the
// 16 x 16 grid, folded grids, empty matrices and the driver's refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "prims/mutual_reachability.hpp"
#include "test_util.hpp"

using namespace zorv_device;
namespace prims = zorv_prims;
using device_array::DeviceArray;
using prims::mutual_reachability::mutual_reachability_device;
using zorv_core::error::PrimError;

namespace {

// m = d / alpha; a core value replaces it only when strictly greater.
template <class F>
F host_mr(F d, F alpha, F ci, F cj) {
  F m = d / alpha;
  if (ci > m) m = ci;
  if (cj > m) m = cj;
  return m;
}

template <class F>
std::vector<F> run(const std::vector<F>& d, const std::vector<F>& core, size_t rx, size_t ry, F alpha) {
  pool::BufferPool pool(zorv_test::client());
  auto dd = DeviceArray<F>::from_host(pool, d).value();
  auto dc = DeviceArray<F>::from_host(pool, core).value();
  auto r = mutual_reachability_device<F>(pool, dd, dc, rx, ry, alpha);
  EXPECT_TRUE(r.has_value());
  std::vector<F> out;
  if (r) {
    EXPECT_EQ(r->len, rx * ry);
    out = r->to_host(pool);
    r->release(pool);
  }
  dd.release(pool);
  dc.release(pool);
  return out;
}

template <class F>
void expect_formula(const std::vector<F>& got, const std::vector<F>& d, const std::vector<F>& core, size_t rx,
                    size_t ry, F alpha) {
  ASSERT_EQ(got.size(), rx * ry);
  for (size_t i = 0; i < rx; ++i)
    for (size_t j = 0; j < ry; ++j) {
      F want = host_mr<F>(d[i * ry + j], alpha, core[i], core[j]);
      F g = got[i * ry + j];
      if (std::isnan(want)) EXPECT_TRUE(std::isnan(g)) << i << "," << j;
      else EXPECT_EQ(g, want) << i << "," << j;
    }
}

template <class F>
class MutualReachability : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(MutualReachability, Widths);

// Random distances and core values on a coarse grid (many exact ties between
// d / alpha and the core values), some NaN in both; n = 37 leaves partial
// workgroups on both axes.
TYPED_TEST(MutualReachability, MatchesHostFormula) {
  using F = TypeParam;
  const F nan = std::numeric_limits<F>::quiet_NaN();
  for (double alpha : {1.0, 2.0, 0.7}) {
    const size_t n = 37;
    auto u = zorv_test::noise<double>(n * n, 3, 0.0, 4.0);
    auto v = zorv_test::noise<double>(n, 4, 0.0, 2.0);
    std::vector<F> d(n * n), core(n);
    for (size_t t = 0; t < d.size(); ++t) d[t] = F(std::floor(u[t] * 4) / 4);
    for (size_t t = 0; t < n; ++t) core[t] = F(std::floor(v[t] * 4) / 4);
    d[5] = nan;
    core[3] = nan;
    SCOPED_TRACE(alpha);
    expect_formula<F>(run<F>(d, core, n, n, F(alpha)), d, core, n, n, F(alpha));
  }
}

TYPED_TEST(MutualReachability, ComparisonOrderAndSpecialValues) {
  using F = TypeParam;
  const F nan = std::numeric_limits<F>::quiet_NaN();
  // alpha = 2: (0,1): d 4 -> 2, core 1 and 3 -> 3. (1,0): d 4 -> 2, core 3 -> 3.
  // (0,0): d 1 -> 0.5 < core 1 -> 1. (1,1): d 8 -> 4 stands.
  auto g = run<F>({1, 4, 4, 8}, {1, 3}, 2, 2, F(2));
  EXPECT_EQ(g, (std::vector<F>{1, 3, 3, 4}));
  // NaN core values are passed over: core (NaN, 5), d / alpha = 2.
  g = run<F>({2, 2, 2, 2}, {nan, 5}, 2, 2, F(1));
  EXPECT_EQ(g[0 * 2 + 1], F(5));
  EXPECT_EQ(g[0], F(2));  // both core values NaN: the quotient stands
  EXPECT_EQ(g[3], F(5));
  // alpha = 0: a zero distance gives NaN whatever the core holds; a positive
  // one gives +inf.
  g = run<F>({0, 1, 1, 0}, {7, 7}, 2, 2, F(0));
  EXPECT_TRUE(std::isnan(g[0]));
  EXPECT_EQ(g[1], std::numeric_limits<F>::infinity());
  // alpha = 1 and zero core values: distances come back unchanged.
  std::vector<F> d = {0, 0.5, 3, 0.5, 0, 2, 3, 2, 0};
  EXPECT_EQ(run<F>(d, {0, 0, 0}, 3, 3, F(1)), d);
}

TYPED_TEST(MutualReachability, GridEdgesFoldsAndEmpty) {
  using F = TypeParam;
  // 17 x 1: two workgroups along x, all 17 entries written.
  std::vector<F> d17(17), c17(17);
  for (size_t t = 0; t < 17; ++t) {
    d17[t] = F(t);
    c17[t] = F(16 - t);
  }
  expect_formula<F>(run<F>(d17, c17, 17, 1, F(1)), d17, c17, 17, 1, F(1));
  // Folded grid.
  {
    abflag::ScopedOverride o(capability::kOverrideMaxWorkgroups, "4");
    const size_t n = 90;
    auto d = zorv_test::noise<F>(n * n, 8, 0.0, 3.0);
    auto core = zorv_test::noise<F>(n, 9, 0.0, 2.0);
    expect_formula<F>(run<F>(d, core, n, n, F(1.5)), d, core, n, n, F(1.5));
  }
  // Empty: passes every check, nothing launched.
  auto& c = zorv_test::client();
  const uint64_t launches = c.stats().launches;
  EXPECT_TRUE(run<F>({}, {}, 0, 0, F(1)).empty());
  EXPECT_TRUE(run<F>({}, {1, 2, 3}, 3, 0, F(1)).empty());
  EXPECT_EQ(c.stats().launches, launches);
}

TYPED_TEST(MutualReachability, RefusalsInOrder) {
  using F = TypeParam;
  pool::BufferPool pool(zorv_test::client());
  auto d8 = DeviceArray<F>::from_host(pool, std::vector<F>(8, F(1))).value();
  auto d9 = DeviceArray<F>::from_host(pool, std::vector<F>(9, F(1))).value();
  auto c2 = DeviceArray<F>::from_host(pool, std::vector<F>(2, F(1))).value();
  auto c3 = DeviceArray<F>::from_host(pool, std::vector<F>(3, F(1))).value();
  struct Row {
    const DeviceArray<F>* d;
    const DeviceArray<F>* core;
    size_t rx, ry;
    PrimError::Kind kind;
    const char* name;
    uint64_t a, b, c;
  };
  const size_t huge = size_t(1) << 33;
  const Row rows[] = {
      {&d8, &c2, huge, huge, PrimError::Kind::GeometryOverflow, "d", huge, huge, 0},
      {&d8, &c2, 3, 3, PrimError::Kind::ShapeMismatch, "d", 3, 3, 8},   // d checked before core
      {&d9, &c2, 3, 3, PrimError::Kind::ShapeMismatch, "core", 3, 1, 2},
      {&d8, &c2, 2, 4, PrimError::Kind::ShapeMismatch, "core", 4, 1, 2},  // columns beyond the core values
  };
  auto& c = zorv_test::client();
  const uint64_t launches = c.stats().launches;
  for (const Row& row : rows) {
    auto r = mutual_reachability_device<F>(pool, *row.d, *row.core, row.rx, row.ry, F(1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), row.kind);
    EXPECT_EQ(r.error().prim(), row.name);
    EXPECT_EQ(r.error().a(), row.a);
    EXPECT_EQ(r.error().b(), row.b);
    EXPECT_EQ(r.error().c(), row.c);
  }
  {
    // 65,536 x 65,536 elements pass the length checks (the array only claims
    // that length) but not the kernel's 32-bit flat index: refused unlaunched.
    const size_t side = 65536;
    auto core = DeviceArray<F>::from_host(pool, std::vector<F>(side, F(0))).value();
    DeviceArray<F> claimed{d8.handle, side * side};
    auto r = mutual_reachability_device<F>(pool, claimed, core, side, side, F(1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), PrimError::Kind::GeometryOverflow);
    core.release(pool);
  }
  auto msg = mutual_reachability_device<F>(pool, d8, c3, 3, 3, F(1)).error().message();
  EXPECT_NE(msg.find("9"), std::string::npos) << msg;
  EXPECT_EQ(c.stats().launches, launches);
  for (auto* a : {&d8, &d9, &c2, &c3}) a->release(pool);
}

}  // namespace
