// The fused k-NN search (every kernel, through the driver and its switches),
// its strip plan, the neighbour-mean kernel and device_copy, against host
// references that form each distance with the same operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "algos/neighbors/nearest.hpp"
#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/launch_blocks.hpp"
#include "device/pool.hpp"
#include "kernels/knn.hpp"
#include "prims/knn.hpp"
#include "test_util.hpp"

namespace {

using zorv_device::abflag::ScopedOverride;
using zorv_device::device_array::DeviceArray;
using zorv_device::pool::BufferPool;
using zorv_kernels::knn::FusedKernel;
namespace pk = zorv_prims::knn;

template <class F>
bool precedes(F a, uint32_t ia, F b, uint32_t ib) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(b) && (!std::isnan(a) || ia < ib);
  return a < b || (a == b && ia < ib);
}

template <class F>
struct Knn {
  std::vector<F> val;
  std::vector<uint32_t> idx;
};

// Host search: distances by the kernels' formula in F, selection in the
// kernels' order.
template <class F>
Knn<F> host_knn(const std::vector<F>& x, size_t nq, const std::vector<F>& y, size_t nt, size_t d, size_t k,
                bool norm) {
  std::vector<F> yn(nt, F(0)), xn(nq, F(0));
  for (size_t j = 0; j < nt; ++j)
    for (size_t f = 0; f < d; ++f) yn[j] = yn[j] + y[j * d + f] * y[j * d + f];
  for (size_t i = 0; i < nq; ++i)
    for (size_t f = 0; f < d; ++f) xn[i] = xn[i] + x[i * d + f] * x[i * d + f];
  Knn<F> out;
  std::vector<F> dist(nt);
  std::vector<uint32_t> order(nt);
  for (size_t i = 0; i < nq; ++i) {
    for (size_t j = 0; j < nt; ++j) {
      F s = F(0);
      for (size_t f = 0; f < d; ++f) {
        if (norm) {
          s = s + x[i * d + f] * y[j * d + f];
        } else {
          F e = x[i * d + f] - y[j * d + f];
          s = s + e * e;
        }
      }
      if (norm) {
        s = (xn[i] + yn[j]) - (s + s);
        if (s < F(0)) s = F(0);
      }
      dist[j] = s;
    }
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return precedes(dist[a], a, dist[b], b); });
    for (size_t o = 0; o < k; ++o) {
      out.val.push_back(dist[order[o]]);
      out.idx.push_back(order[o]);
    }
  }
  return out;
}

// Small integers: every distance is exact in both widths and in both forms,
// and ties abound, so every kernel must match the host bit for bit.
template <class F>
std::vector<F> small_ints(size_t n, uint64_t seed) {
  auto v = zorv_test::noise<double>(n, seed, -3.0, 4.0);
  std::vector<F> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = F(std::floor(v[i]));
  return out;
}

// The switch settings that route the driver to each kernel.
struct Route {
  const char* name;
  bool norm;
  bool tiles;
  const char* vec8;  // ZORV_KNN_VEC8
};
const Route kRoutes[] = {
    {"direct_reg", false, false, nullptr}, {"dot_reg", true, false, nullptr}, {"direct_tiles", false, true, nullptr},
    {"vec8_tiles", true, true, nullptr},   {"scalar_tiles", true, true, "0"},
};

struct RouteScope {
  ScopedOverride direct, tiles, vec8, vec;
  explicit RouteScope(const Route& r)
      : direct("ZORV_KNN_DIRECT", r.norm ? std::nullopt : std::optional<std::string>("1")),
        tiles("ZORV_KNN_TILES", r.tiles ? std::optional<std::string>("1") : std::nullopt),
        vec8("ZORV_KNN_VEC8", r.vec8 ? std::optional<std::string>(r.vec8) : std::nullopt),
        vec("ZORV_KNN_VEC", r.vec8 ? std::optional<std::string>("0") : std::nullopt) {}
};

template <class F>
Knn<F> device_knn(BufferPool& pool, const std::vector<F>& x, size_t nq, const std::vector<F>& y, size_t nt, size_t d,
                  size_t k, bool sqrt = false) {
  auto dx = DeviceArray<F>::from_host(pool, std::span<const F>(x)).value();
  auto dy = DeviceArray<F>::from_host(pool, std::span<const F>(y)).value();
  auto r = pk::fused_distance_topk<F>(pool, dx, nq, d, dy, nt, d, k, sqrt);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  Knn<F> out;
  if (!r) return out;
  out.val = r->first.to_host(pool);
  out.idx = r->second.to_host(pool);
  r->first.release(pool);
  r->second.release(pool);
  dx.release(pool);
  dy.release(pool);
  return out;
}

template <class F>
class KnnTyped : public ::testing::Test {};
using Floats = ::testing::Types<float, double>;
TYPED_TEST_SUITE(KnnTyped, Floats);

// Every kernel, exact integer data with ties, shapes around the tile edges.
TYPED_TEST(KnnTyped, EveryKernelMatchesHostExactly) {
  using F = TypeParam;
  BufferPool pool(zorv_test::client());
  struct Shape {
    size_t nq, nt, d, k;
    const char* strips;
  };
  const Shape shapes[] = {{70, 129, 3, 5, nullptr}, {65, 200, 17, 16, "3"}, {33, 64, 32, 1, nullptr},
                          {100, 300, 33, 7, "4"},   {9, 16, 1, 16, nullptr}};
  for (const Route& route : kRoutes) {
    for (const Shape& s : shapes) {
      const bool norm = route.norm && s.d <= 32;
      if (route.norm && !norm) continue;
      SCOPED_TRACE(std::string(route.name) + " nq=" + std::to_string(s.nq) + " nt=" + std::to_string(s.nt) +
                   " d=" + std::to_string(s.d) + " k=" + std::to_string(s.k));
      RouteScope scope(route);
      ScopedOverride strips("ZORV_KNN_STRIPS", s.strips ? std::optional<std::string>(s.strips) : std::nullopt);
      auto x = small_ints<F>(s.nq * s.d, 11 + s.d);
      auto y = small_ints<F>(s.nt * s.d, 29 + s.nt);
      // Duplicate reference rows: exact ties by row.
      for (size_t f = 0; f < s.d; ++f) y[5 * s.d + f] = y[2 * s.d + f];
      auto want = host_knn<F>(x, s.nq, y, s.nt, s.d, s.k, norm);
      auto got = device_knn<F>(pool, x, s.nq, y, s.nt, s.d, s.k);
      ASSERT_EQ(got.idx, want.idx);
      ASSERT_EQ(got.val, want.val);
    }
  }
}

// Random data: every kernel lists the host's neighbours wherever the host's
// k-th and (k+1)-th distances are apart, with close distances.
TYPED_TEST(KnnTyped, RandomDataAllKernels) {
  using F = TypeParam;
  BufferPool pool(zorv_test::client());
  const size_t nq = 150, nt = 1000, k = 10;
  for (size_t d : {8u, 40u}) {
    auto x = zorv_test::noise<F>(nq * d, 3 + d);
    auto y = zorv_test::noise<F>(nt * d, 5 + d);
    for (const Route& route : kRoutes) {
      if (route.norm && d > 32) continue;
      SCOPED_TRACE(std::string(route.name) + " d=" + std::to_string(d));
      RouteScope scope(route);
      auto want = host_knn<F>(x, nq, y, nt, d, k + 1, route.norm && d <= 32);
      auto got = device_knn<F>(pool, x, nq, y, nt, d, k, true);
      const double tol = (sizeof(F) == 4 ? 1e-5 : 1e-12) * 4.0 * double(d);
      for (size_t i = 0; i < nq; ++i) {
        for (size_t o = 0; o < k; ++o)
          ASSERT_NEAR(double(got.val[i * k + o]), std::sqrt(double(want.val[i * (k + 1) + o])), tol);
        if (double(want.val[i * (k + 1) + k]) - double(want.val[i * (k + 1) + k - 1]) > tol) {
          std::vector<uint32_t> a(got.idx.begin() + i * k, got.idx.begin() + (i + 1) * k);
          std::vector<uint32_t> b(want.idx.begin() + i * (k + 1), want.idx.begin() + i * (k + 1) + k);
          std::sort(a.begin(), a.end());
          std::sort(b.begin(), b.end());
          ASSERT_EQ(a, b) << "row " << i;
        }
      }
    }
  }
}

// Infinite and NaN distances: numbers first, then +inf by row, then NaN by
// row; no row twice, every path in the same order.
TYPED_TEST(KnnTyped, InfinityAndNaNRankLast) {
  using F = TypeParam;
  BufferPool pool(zorv_test::client());
  const size_t nq = 5, nt = 20, d = 4, k = 16;
  auto x = small_ints<F>(nq * d, 7);
  auto y = small_ints<F>(nt * d, 8);
  for (size_t j : {1u, 6u, 13u}) y[j * d + 2] = std::numeric_limits<F>::quiet_NaN();
  for (size_t j : {0u, 9u, 17u}) y[j * d + 1] = std::numeric_limits<F>::infinity();
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    RouteScope scope(route);
    for (const char* strips : {"1", "4"}) {
      ScopedOverride so("ZORV_KNN_STRIPS", strips);
      auto got = device_knn<F>(pool, x, nq, y, nt, d, k);
      for (size_t i = 0; i < nq; ++i) {
        std::vector<uint32_t> row(got.idx.begin() + i * k, got.idx.begin() + (i + 1) * k);
        std::vector<uint32_t> sorted = row;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) << "row twice";
        for (size_t o = 1; o < k; ++o)
          ASSERT_TRUE(precedes(got.val[i * k + o - 1], row[o - 1], got.val[i * k + o], row[o]));
        size_t nan_seen = 0;
        for (size_t o = 0; o < k; ++o) nan_seen += std::isnan(got.val[i * k + o]) ? 1 : 0;
        ASSERT_LE(nan_seen, 6u);
      }
      auto want = host_knn<F>(x, nq, y, nt, d, k, route.norm);
      ASSERT_EQ(got.idx, want.idx);
    }
  }
}

// A lowered loop budget raises the strip count; the results do not change.
TYPED_TEST(KnnTyped, LoopBudgetRaisesStrips) {
  using F = TypeParam;
  BufferPool pool(zorv_test::client());
  const size_t nq = 100, nt = 3000, d = 24, k = 6;
  auto x = small_ints<F>(nq * d, 1);
  auto y = small_ints<F>(nt * d, 2);
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    RouteScope scope(route);
    auto want = host_knn<F>(x, nq, y, nt, d, k, route.norm);
    {
      auto choice = pk::choose_fused_kernel(d, sizeof(F));
      ScopedOverride budget("ZORV_CAP_LOOP_BUDGET", "800");
      auto plan = pk::strip_plan(choice, nt, d, k);
      ASSERT_TRUE(plan.has_value());
      EXPECT_GT(plan->first, 1u);
      auto got = device_knn<F>(pool, x, nq, y, nt, d, k);
      ASSERT_EQ(got.idx, want.idx);
      ASSERT_EQ(got.val, want.val);
    }
  }
}

// A lowered launch work budget runs the query rows in blocks of one
// workgroup's rows (the last one partial), one strip or several, with every
// kernel's bits of one launch.
TYPED_TEST(KnnTyped, LaunchBlocksKeepEveryBit) {
  using F = TypeParam;
  BufferPool pool(zorv_test::client());
  const size_t nq = 203, nt = 1500, k = 5;
  for (size_t d : {8u, 64u}) {
    auto x = zorv_test::noise<F>(nq * d, 41 + d);
    auto y = zorv_test::noise<F>(nt * d, 43 + d);
    auto dx = DeviceArray<F>::from_host(pool, std::span<const F>(x)).value();
    auto dy = DeviceArray<F>::from_host(pool, std::span<const F>(y)).value();
    std::vector<pk::FusedChoice> choices;
    for (const Route& route : kRoutes) {
      if (route.norm && d > 32) continue;
      RouteScope scope(route);
      choices.push_back(pk::choose_fused_kernel(d, sizeof(F)));
    }
    {
      ScopedOverride direct_form("ZORV_KNN_DIRECT", "1");
      const auto pre = pk::choose_fused_kernel(d, sizeof(F), nt);
      if (pre.kernel == FusedKernel::DirectPreReg) choices.push_back(pre);
    }
    for (const auto& choice : choices) {
      for (const char* strips : {"1", "3"}) {
        SCOPED_TRACE("kernel " + std::to_string(int(choice.kernel)) + " d=" + std::to_string(d) + " strips " + strips);
        ScopedOverride so("ZORV_KNN_STRIPS", strips);
        Knn<F> got[2];
        uint64_t launches[2];
        for (int capped = 0; capped < 2; ++capped) {
          // Capped: every block a workgroup's rows.
          std::optional<ScopedOverride> cap;
          if (capped) cap.emplace(zorv_device::kOverrideLaunchWork, "1");
          const uint64_t before = zorv_test::client().stats().launches;
          auto r = pk::fused_distance_topk_as<F>(pool, choice, dx, nq, d, dy, nt, d, k, true);
          ASSERT_TRUE(r.has_value()) << r.error().message();
          launches[capped] = zorv_test::client().stats().launches - before;
          got[capped].val = r->first.to_host(pool);
          got[capped].idx = r->second.to_host(pool);
          r->first.release(pool);
          r->second.release(pool);
        }
        ASSERT_EQ(got[1].idx, got[0].idx);
        for (size_t i = 0; i < got[0].val.size(); ++i)
          ASSERT_TRUE(std::memcmp(&got[0].val[i], &got[1].val[i], sizeof(F)) == 0) << "at " << i;
        const uint64_t per_wg = zorv_kernels::knn::query_rows_per_workgroup(choice.kernel, choice.reg);
        // A fused launch a workgroup's rows, each with its merge past one strip.
        EXPECT_GE(launches[1], (nq + per_wg - 1) / per_wg * (std::string(strips) == "1" ? 1 : 2));
      }
    }
    dx.release(pool);
    dy.release(pool);
  }
}

// The pre-filtered direct kernel against the direct register kernel it
// stands in for: the same neighbours and the same distances, bit for bit,
// on data that stresses the prefilter's bound (offsets far from zero, tiny
// spreads, values past the float range, NaN and infinite rows, exact ties),
// with fillers where a strip holds fewer than k rows and with the strips
// that a lowered loop budget asks for.
TYPED_TEST(KnnTyped, PrefilteredMatchesDirectRegisterKernel) {
  using F = TypeParam;
  BufferPool pool(zorv_test::client());
  struct Case {
    const char* name;
    size_t nq, nt, d, k;
    const char* budget;  // ZORV_CAP_LOOP_BUDGET
  };
  const Case cases[] = {
      {"noise", 97, 2000, 64, 5, nullptr},      {"offset", 50, 800, 64, 9, nullptr},
      {"tiny_spread", 50, 800, 64, 16, nullptr}, {"wide", 20, 300, 100, 7, nullptr},
      {"narrow", 70, 700, 8, 1, nullptr},       {"nonfinite", 33, 400, 8, 16, nullptr},
      {"huge", 30, 300, 8, 6, nullptr},         {"ints_ties", 60, 900, 12, 16, nullptr},
      {"k_is_n", 9, 7, 12, 7, nullptr},         {"budget", 64, 3000, 12, 11, "600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " d=" + std::to_string(c.d) + " k=" + std::to_string(c.k));
    const std::string n = c.name;
    std::vector<F> x, y;
    if (n == "ints_ties") {
      x = small_ints<F>(c.nq * c.d, 5);
      y = small_ints<F>(c.nt * c.d, 6);
      for (size_t f = 0; f < c.d; ++f) y[400 * c.d + f] = y[3 * c.d + f] = y[17 * c.d + f];
    } else {
      x = zorv_test::noise<F>(c.nq * c.d, 100 + c.d);
      y = zorv_test::noise<F>(c.nt * c.d, 200 + c.d);
    }
    if (n == "offset") {
      for (auto& v : x) v = F(1000) + v;
      for (auto& v : y) v = F(1000) + v;
    }
    if (n == "tiny_spread") {
      const F eps = sizeof(F) == 4 ? F(1e-3) : F(1e-9);
      for (auto& v : x) v = F(1) + eps * v;
      for (auto& v : y) v = F(1) + eps * v;
    }
    if (n == "nonfinite") {
      const F nan = std::numeric_limits<F>::quiet_NaN(), inf = std::numeric_limits<F>::infinity();
      for (size_t j : {0u, 7u, 123u, 399u}) y[j * c.d + 3] = nan;
      for (size_t j : {1u, 64u, 200u}) y[j * c.d + 5] = inf;
      x[2 * c.d] = nan;
      x[4 * c.d + 1] = -inf;
    }
    if (n == "huge") {
      // Squares past the float range (f64 also values past it): never
      // pre-filtered, always formed exactly.
      const F big = sizeof(F) == 4 ? F(1e19) : F(1e300);
      for (size_t j : {2u, 50u, 51u}) y[j * c.d] = big;
      x[c.d] = big;
    }
    auto dx = DeviceArray<F>::from_host(pool, std::span<const F>(x)).value();
    auto dy = DeviceArray<F>::from_host(pool, std::span<const F>(y)).value();
    ScopedOverride direct_form("ZORV_KNN_DIRECT", "1");
    std::optional<ScopedOverride> budget;
    if (c.budget) budget.emplace("ZORV_CAP_LOOP_BUDGET", c.budget);
    const auto pre = pk::choose_fused_kernel(c.d, sizeof(F), c.nt);
    if (pre.kernel != FusedKernel::DirectPreReg) GTEST_SKIP() << "no pre-filtered kernel on this device";
    // Prefilter rows too large for a binding: the direct register kernel.
    const auto direct = pk::choose_fused_kernel(c.d, sizeof(F), size_t(1) << 40);
    ASSERT_EQ(direct.kernel, FusedKernel::DirectReg);
    if (c.budget) {
      auto plan = pk::strip_plan(pre, c.nt, c.d, c.k);
      ASSERT_TRUE(plan.has_value());
      EXPECT_GT(plan->first, 4u);
    }
    Knn<F> got[2];
    for (int v = 0; v < 2; ++v) {
      auto r = pk::fused_distance_topk_as<F>(pool, v == 0 ? pre : direct, dx, c.nq, c.d, dy, c.nt, c.d, c.k, false);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      got[v].val = r->first.to_host(pool);
      got[v].idx = r->second.to_host(pool);
      r->first.release(pool);
      r->second.release(pool);
    }
    dx.release(pool);
    dy.release(pool);
    ASSERT_EQ(got[0].idx, got[1].idx);
    ASSERT_EQ(got[0].val.size(), got[1].val.size());
    for (size_t i = 0; i < got[0].val.size(); ++i)
      ASSERT_TRUE(std::memcmp(&got[0].val[i], &got[1].val[i], sizeof(F)) == 0) << "at " << i;
    if (n == "ints_ties") {
      auto want = host_knn<F>(x, c.nq, y, c.nt, c.d, c.k, false);
      ASSERT_EQ(got[0].idx, want.idx);
    }
  }
}

TEST(KnnPlan, PickStrips) {
  struct Case {
    const char* env;
    size_t n;
    uint32_t strips, len;
  };
  const Case cases[] = {{nullptr, 1000, 1, 1024}, {"", 1000, 1, 1024},     {"x", 1000, 1, 1024},
                        {"-4", 1000, 1, 1024},    {"0", 1000, 1, 1024},    {"4", 1000, 4, 256},
                        {"+8", 1000, 8, 128},     {"64", 200, 2, 128},     {"1000", 100000, 63, 1600},
                        {"4", 100, 1, 128},       {"99999999999999999999", 1000, 1, 1024},
                        {" 4", 1000, 1, 1024}};
  for (const Case& c : cases) {
    ScopedOverride so("ZORV_KNN_STRIPS", c.env ? std::optional<std::string>(c.env) : std::nullopt);
    auto [s, len] = pk::pick_strips(0, c.n);
    EXPECT_EQ(s, c.strips) << (c.env ? c.env : "unset") << " n=" << c.n;
    EXPECT_EQ(len, c.len) << (c.env ? c.env : "unset") << " n=" << c.n;
  }
  EXPECT_EQ(pk::merge_launch_dims(7, 1).size.x, 1u);
  EXPECT_EQ(pk::merge_launch_dims(7, 48).size.x, 32u);
  EXPECT_EQ(pk::merge_launch_dims(0, 1024).size.x, 256u);
  EXPECT_EQ(pk::merge_launch_dims(0, 1024).count.x, 1u);
}

TEST(KnnPlan, VariantSwitches) {
  {
    EXPECT_EQ(pk::dot_variant_selected(8), 2);
    ScopedOverride v8("ZORV_KNN_VEC8", "0");
    EXPECT_EQ(pk::dot_variant_selected(8), 1);
    ScopedOverride v4("ZORV_KNN_VEC", "0");
    EXPECT_EQ(pk::dot_variant_selected(8), 0);
  }
  {
    ScopedOverride v4("ZORV_KNN_VEC", "0");
    EXPECT_EQ(pk::dot_variant_selected(8), 2);
    ScopedOverride v8("ZORV_KNN_VEC8", "00");
    EXPECT_EQ(pk::dot_variant_selected(8), 2);
  }
  EXPECT_TRUE(pk::dot_fused_selected());
  ScopedOverride direct("ZORV_KNN_DIRECT", "1");
  EXPECT_FALSE(pk::dot_fused_selected());
  ScopedOverride dot("ZORV_KNN_DOT", "1");
  EXPECT_TRUE(pk::dot_fused_selected());
  // d = 33 takes the direct form whatever the switches say.
  auto c = pk::choose_fused_kernel(33, 4);
  EXPECT_FALSE(zorv_kernels::knn::is_norm_form(c.kernel));
}

TYPED_TEST(KnnTyped, DriverErrors) {
  using F = TypeParam;
  BufferPool pool(zorv_test::client());
  auto x = DeviceArray<F>::from_host(pool, std::span<const F>(std::vector<F>(12))).value();
  auto y = DeviceArray<F>::from_host(pool, std::span<const F>(std::vector<F>(30))).value();
  auto msg = [&](size_t nq, size_t d, size_t nt, size_t dy, size_t k) {
    auto r = pk::fused_distance_topk<F>(pool, x, nq, d, y, nt, dy, k, true);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(msg(4, 3, 10, 4, 1), "primitive dimension mismatch (cols): lhs declares 3, rhs declares 4");
  EXPECT_EQ(msg(5, 3, 10, 3, 1), "primitive 'x' shape mismatch: rows(5) * cols(3) = 15 != len(12)");
  EXPECT_EQ(msg(4, 3, 11, 3, 1), "primitive 'y' shape mismatch: rows(11) * cols(3) = 33 != len(30)");
  EXPECT_EQ(msg(4, 3, 10, 3, 0), "primitive 'k' shape mismatch: rows(1) * cols(0) = 0 != len(10)");
  EXPECT_EQ(msg(4, 3, 10, 3, 11), "primitive 'k' shape mismatch: rows(1) * cols(11) = 11 != len(10)");
  EXPECT_EQ(msg(4, 3, 10, 3, 4), "ok");
}

TYPED_TEST(KnnTyped, RegressMean) {
  using F = TypeParam;
  BufferPool pool(zorv_test::client());
  auto run = [&](const std::vector<F>& yt, const std::vector<uint32_t>& idx, size_t nq, size_t k,
                 size_t nt) -> std::pair<std::vector<F>, std::string> {
    auto dy = DeviceArray<F>::from_host(pool, std::span<const F>(yt)).value();
    auto di = DeviceArray<uint32_t>::from_host(pool, std::span<const uint32_t>(idx)).value();
    auto r = pk::knn_regress_mean_gather<F>(pool, dy, di, nq, k, nt);
    dy.release(pool);
    di.release(pool);
    if (!r) return {{}, r.error().message()};
    auto h = r->to_host(pool);
    r->release(pool);
    return {h, ""};
  };
  const F inf = std::numeric_limits<F>::infinity();
  if constexpr (sizeof(F) == 8) {
    auto [m, e] = run({1.0, 1e100, 1.0, -1e100}, {0, 1, 2, 3}, 1, 4, 4);
    ASSERT_EQ(e, "");
    EXPECT_EQ(m[0], 0.5);
  } else {
    auto [m, e] = run({1e8f, 1.0f, -1e8f}, {0, 1, 2}, 1, 3, 3);
    ASSERT_EQ(e, "");
    EXPECT_EQ(m[0], 1.0f / 3.0f);
  }
  // Non-finite sums: {1, +inf} -> +inf, {+inf, -inf} -> NaN.
  {
    auto [m, e] = run({F(1), inf, -inf}, {0, 1, 1, 2, 0, 0}, 3, 2, 3);
    ASSERT_EQ(e, "");
    EXPECT_EQ(m[0], inf);
    EXPECT_TRUE(std::isnan(m[1]));
    EXPECT_EQ(m[2], F(1));
  }
  EXPECT_EQ(run({F(1), F(2)}, {0, 2, 1, 4294967295u}, 2, 2, 2).second,
            "primitive 'knn.train_idx' shape mismatch: rows(0) * cols(2) = 0 != len(2)");
  EXPECT_EQ(run({F(1)}, {}, 0, 1, 1).second, "primitive 'k' has no rows (cols = 1)");
  EXPECT_EQ(run({}, {0}, 1, 1, 0).second, "primitive 'y_train' has no rows (cols = 1)");
  EXPECT_EQ(run({F(1)}, {0, 0}, 1, 3, 1).second, "primitive 'idx' shape mismatch: rows(1) * cols(3) = 3 != len(2)");
  // A walk longer than the loop budget: split over launches, same mean.
  {
    const size_t k = 5000;
    std::vector<F> yt(k);
    std::vector<uint32_t> idx(2 * k);
    for (size_t j = 0; j < k; ++j) {
      yt[j] = F(double(j % 97) * 0.25 - 3.0);
      idx[j] = uint32_t(j);
      idx[k + j] = uint32_t(k - 1 - j);
    }
    auto whole = run(yt, idx, 2, k, k).first;
    ScopedOverride budget("ZORV_CAP_LOOP_BUDGET", "1000");
    auto split = run(yt, idx, 2, k, k).first;
    ASSERT_EQ(whole.size(), 2u);
    EXPECT_EQ(split, whole);
  }
}

// The neighbour search with coordinates far beyond the others: the query
// rows whose distances overflowed on the device (or, after the norm form,
// whose norms summed past the width, so that a near pair came back NaN)
// get the long-double answer, the others keep the device's bits, on the
// tiled path and on the fused one. Two fixtures: one value past the square
// root of the width's range with another of the opposite sign (a distance
// of the two still a finite F); and one whose square fits but whose norm sum
// with a near query does not.
TYPED_TEST(KnnTyped, OverflowedRowsTakeTheLongDoubleAnswer) {
  using F = TypeParam;
  namespace nn = zorv_algos::neighbors::nearest;
  BufferPool pool(zorv_test::client());
  const size_t n = 60, d = 5, k = 4;
  const bool f32 = sizeof(F) == 4;
  const double tol = f32 ? 1e-5 : 1e-13;
  struct Case {
    F big;
    bool norms_only;  // only the norm form goes wrong
  };
  for (const Case cs : {Case{f32 ? F(1e37) : F(1e300), false}, Case{f32 ? F(1.5e19) : F(1.2e154), true}}) {
    auto hy = zorv_test::noise<F>(n * d, 11, -2.0, 2.0);
    hy[3 * d + 1] = cs.big;
    if (!cs.norms_only) hy[17 * d + 4] = F(-0.5) * cs.big;
    auto dy = DeviceArray<F>::from_host(pool, std::span<const F>(hy)).value();
    for (const size_t nq : {n + 2, size_t(nn::kMinFusedQueries)}) {
      SCOPED_TRACE(::testing::Message() << "big " << double(cs.big) << ", query rows " << nq);
      const bool fused = nq > n + 2;
      if (fused && !nn::fused_path_taken<F>(nq, n, d, k)) continue;
      // The training rows, then rows near them (the huge ones kept).
      std::vector<F> hq(nq * d);
      const auto jitter = zorv_test::noise<F>(nq * d, 12, -0.25, 0.25);
      for (size_t i = 0; i < nq; ++i)
        for (size_t c = 0; c < d; ++c) {
          const F base = hy[(i % n) * d + c];
          hq[i * d + c] = i < n ? base : (std::fabs(double(base)) > 1e6 ? base : F(base + jitter[i * d + c]));
        }
      auto dq = DeviceArray<F>::from_host(pool, std::span<const F>(hq)).value();
      auto dev = nn::device_distance_topk<F>(pool, dy, n, d, dq, nq, k);
      ASSERT_TRUE(dev.has_value());
      const auto dev_val = dev->first.to_host(pool);
      const auto dev_idx = dev->second.to_host(pool);
      dev->first.release(pool);
      dev->second.release(pool);
      auto got = nn::tiled_distance_topk<F>(pool, dy, n, d, dq, nq, k);
      ASSERT_TRUE(got.has_value());
      const auto& val = got->distances;
      const auto& idx = got->indices;
      // The same rows, their numbers left on the device.
      auto on_device = nn::tiled_distance_topk<F>(pool, dy, n, d, dq, nq, k, nn::IndicesOn::Device);
      ASSERT_TRUE(on_device.has_value());
      EXPECT_TRUE(on_device->indices.empty());
      ASSERT_EQ(on_device->distances.size(), val.size());
      EXPECT_EQ(std::memcmp(on_device->distances.data(), val.data(), val.size() * sizeof(F)), 0);
      EXPECT_EQ(on_device->device_indices.to_host(pool), idx);
      on_device->device_indices.release(pool);
      dq.release(pool);
      size_t mended = 0, renumbered = 0;
      for (size_t i = 0; i < nq; ++i) {
        renumbered += std::equal(idx.begin() + ptrdiff_t(i * k), idx.begin() + ptrdiff_t(i * k + k),
                                 dev_idx.begin() + ptrdiff_t(i * k))
                          ? 0
                          : 1;
        // Reference: every distance in long double, the k least by (distance, row).
        std::vector<std::pair<long double, uint32_t>> all(n);
        for (size_t j = 0; j < n; ++j) {
          long double s = 0.0L;
          for (size_t c = 0; c < d; ++c) {
            const long double t = (long double)(hq[i * d + c]) - (long double)(hy[j * d + c]);
            s += t * t;
          }
          all[j] = {std::sqrt(s), uint32_t(j)};
        }
        std::vector<std::pair<long double, uint32_t>> by_row = all;
        std::sort(all.begin(), all.end());
        const bool same = std::memcmp(&val[i * k], &dev_val[i * k], k * sizeof(F)) == 0 &&
                          std::equal(idx.begin() + ptrdiff_t(i * k), idx.begin() + ptrdiff_t(i * k + k),
                                     dev_idx.begin() + ptrdiff_t(i * k));
        mended += same ? 0 : 1;
        for (size_t j = 0; j < k; ++j) {
          const long double want = all[j].first;
          ASSERT_TRUE(std::isfinite(double(val[i * k + j]))) << i;
          if (!same) {
            // A recomputed row is the long-double answer itself.
            EXPECT_EQ(idx[i * k + j], all[j].second) << i << " rank " << j;
            EXPECT_EQ(val[i * k + j], F(double(want))) << i << " rank " << j;
            continue;
          }
          // A device row: right to the width's precision (another row only
          // where the two lie within that precision).
          const double t = tol * std::max(1.0, double(want));
          EXPECT_NEAR(double(val[i * k + j]), double(want), t) << i << " rank " << j;
          ASSERT_LT(idx[i * k + j], n);
          EXPECT_NEAR(double(by_row[idx[i * k + j]].first), double(want), t) << i << " rank " << j;
        }
      }
      // The huge rows and the queries near them at least, where the device
      // went wrong.
      if (!cs.norms_only || (fused && nn::fused_path_taken<F>(nq, n, d, k) && pk::dot_fused_selected()))
        EXPECT_GE(mended, 2u);
      // Where the norm form ranked a near pair last, the mend moves it up:
      // the row numbers left on the device (compared above) are the mended
      // ones, not the device's.
      if (cs.norms_only && fused && pk::dot_fused_selected()) {
        EXPECT_GE(renumbered, 1u);
      }
    }
    dy.release(pool);
  }
}

}  // namespace
