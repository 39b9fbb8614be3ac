// k-means assignment kernels against plain host loops in the kernels' own
// order (so every comparison is bit for bit): both distance kernels over
// centre counts of every remainder mod 4, the arg-min's tie and NaN rules,
// inertia terms and their sum order, row norms, the k-means++ running
// minimum, row gathers at the index edges, folded grids, loops split past the
// device's loop budget, launch blocks, and the refusals of the whole passes.
#include <gtest/gtest.h>

#include "test_util.hpp"
#include "kmeans_reference.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "device/launch.hpp"
#include "device/launch_blocks.hpp"
#include "kernels/kmeans.hpp"
#include "prims/kmeans.hpp"

using namespace zorv_device;
using device_array::DeviceArray;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;
namespace km = zorv_kernels::kmeans;
namespace kp = zorv_prims::kmeans::pass;
using namespace zorv_test::kmeans_ref;

namespace {

constexpr float kMarker = -7.25f;

// Device array of `len` marker values plus one spare that no launch may touch.
template <class F>
DeviceArray<F> marked(pool::BufferPool& pool, size_t len) {
  return *DeviceArray<F>::from_host(pool, std::vector<F>(len + 1, F(kMarker)));
}

template <class F>
std::vector<F> head(std::vector<F> v, size_t len, const std::string& what) {
  EXPECT_EQ(v.back(), F(kMarker)) << what << ": spare element written";
  v.resize(len);
  return v;
}

enum class Dist { C1, C4 };

template <class F>
std::vector<F> run_dist(Dist kind, const std::vector<F>& x, const std::vector<F>& c, uint32_t n, uint32_t d,
                        uint32_t k) {
  pool::BufferPool pool(C());
  auto dx = *DeviceArray<F>::from_host(pool, x.empty() ? std::vector<F>{F(0)} : x);
  auto dc = *DeviceArray<F>::from_host(pool, c.empty() ? std::vector<F>{F(0)} : c);
  auto dm = marked<F>(pool, size_t(n) * k);
  const auto r = kind == Dist::C1 ? kp::dist_direct_2d<F>(C(), dx.bind(), dc.bind(), dm.bind(), n, d, k)
                                  : kp::dist_direct_2d_c4<F>(C(), dx.bind(), dc.bind(), dm.bind(), n, d, k);
  EXPECT_TRUE(r.has_value());
  return head(dm.to_host(pool), size_t(n) * k, "dmat");
}

template <class F>
class KmeansKernels : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(KmeansKernels, Widths);

// Every remainder of k mod 4 (k = 1 … 9), d = 0, a row equal to a centre,
// stale dmat contents: both kernels equal the host loop and each other.
TYPED_TEST(KmeansKernels, DistancesBothWidthsEveryTail) {
  using F = TypeParam;
  struct Case { uint32_t n, d, k; };
  const Case cases[] = {{7, 3, 1}, {5, 4, 2}, {6, 3, 3}, {4, 5, 4}, {9, 5, 5}, {3, 6, 6},
                        {11, 2, 7}, {300, 3, 8}, {13, 17, 9}, {4, 0, 2}, {5, 0, 5}};
  for (const auto& cs : cases) {
    auto x = zorv_test::noise<F>(size_t(cs.n) * cs.d, cs.n * 31 + cs.k, -3, 3);
    auto c = zorv_test::noise<F>(size_t(cs.k) * cs.d, cs.k * 7 + 1, -3, 3);
    if (cs.d > 0) std::copy(c.begin(), c.begin() + cs.d, x.begin() + cs.d);  // row 1 = centre 0
    const auto want = host_dmat(x, c, cs.n, cs.d, cs.k);
    const std::string what = "n=" + std::to_string(cs.n) + " d=" + std::to_string(cs.d) + " k=" + std::to_string(cs.k);
    const auto c1 = run_dist(Dist::C1, x, c, cs.n, cs.d, cs.k);
    const auto c4 = run_dist(Dist::C4, x, c, cs.n, cs.d, cs.k);
    expect_bits(c1, want, "c1 " + what);
    expect_bits(c4, want, "c4 " + what);
    if (cs.d > 0) {
      EXPECT_EQ(c4[1 * cs.k + 0], F(0)) << what;
    }
  }
  // The worked example: x = (0, 10), centres (0, 1, 10).
  const std::vector<F> want{0, 1, 100, 100, 81, 0};
  expect_bits(run_dist<F>(Dist::C4, {0, 10}, {0, 1, 10}, 2, 1, 3), want, "example c4");
  expect_bits(run_dist<F>(Dist::C1, {0, 10}, {0, 1, 10}, 2, 1, 3), want, "example c1");
}

// A NaN in a data row poisons that row, a NaN in a centre that column; the
// rest is untouched.
TYPED_TEST(KmeansKernels, DistancesPropagateNaN) {
  using F = TypeParam;
  const uint32_t n = 4, d = 3, k = 6;
  auto x = zorv_test::noise<F>(n * d, 5);
  auto c = zorv_test::noise<F>(k * d, 6);
  x[2 * d + 1] = kNaN<F>;
  c[4 * d + 2] = kNaN<F>;
  for (Dist kind : {Dist::C1, Dist::C4}) {
    const auto dm = run_dist(kind, x, c, n, d, k);
    for (uint32_t r = 0; r < n; ++r)
      for (uint32_t q = 0; q < k; ++q) EXPECT_EQ(std::isnan(dm[r * k + q]), r == 2 || q == 4) << r << "," << q;
  }
}

// Row (row, table) cases of the arg-min, each with its expected label and
// distance; NaN ranks last, ties take the lowest index.
TYPED_TEST(KmeansKernels, ArgminTiesAndNaN) {
  using F = TypeParam;
  const F nan = kNaN<F>, inf = kInf<F>;
  struct Case { std::vector<F> row; uint32_t label; F dist; };
  const std::vector<Case> cases = {
      {{4, 1, 3}, 1, 1},   {{3, 1, 1}, 1, 1},       {{2, 2, 2}, 0, 2},   {{2, 1, 1}, 1, 1},
      {{nan, 1, 2}, 1, 1}, {{nan, 0, 1}, 1, 0},     {{2, nan, 1}, 2, 1}, {{1, nan, 0}, 2, 0},
      {{inf, inf}, 0, inf}, {{1, -2}, 1, -2},       {{nan, nan, nan}, 0, nan}, {{7}, 0, 7},
      {{F(0), -F(0)}, 0, F(0)}, {{5, 4, 3, 2, 1, 0, 0, 1}, 5, 0}, {{nan, 3, nan, 3}, 1, 3}};
  for (const auto& cs : cases) {
    pool::BufferPool pool(C());
    const uint32_t k = uint32_t(cs.row.size());
    // Two rows: the case and its reverse order through the host rule.
    std::vector<F> dm = cs.row;
    dm.insert(dm.end(), cs.row.rbegin(), cs.row.rend());
    auto ddm = *DeviceArray<F>::from_host(pool, dm);
    auto lab = marked<uint32_t>(pool, 2);
    auto dist = marked<F>(pool, 2);
    ASSERT_TRUE(kp::argmin_dist_rows<F>(C(), ddm.bind(), lab.bind(), dist.bind(), 2, k));
    std::vector<uint32_t> hl;
    std::vector<F> hd;
    host_argmin(dm, 2, k, hl, hd);
    EXPECT_EQ(hl[0], cs.label);
    const auto gl = lab.to_host(pool);
    const auto gd = dist.to_host(pool);
    EXPECT_EQ(gl[2], uint32_t(kMarker));
    EXPECT_EQ(gl[0], cs.label) << "case of k=" << k;
    EXPECT_EQ(gl[1], hl[1]);
    expect_bits(std::vector<F>{gd[0], gd[1]}, std::vector<F>{cs.dist, hd[1]}, "argmin dist");
    EXPECT_FALSE(std::signbit(gd[0]) && cs.dist == F(0) && !std::signbit(cs.dist));
  }
  // k = 0 (raw launch): label 0, distance 0.
  pool::BufferPool pool(C());
  auto ddm = *DeviceArray<F>::from_host(pool, std::vector<F>{F(1)});
  auto lab = marked<uint32_t>(pool, 3);
  auto dist = marked<F>(pool, 3);
  const auto g = launch_dims_1d_folded(3, 256);
  ASSERT_TRUE(km::argmin_dist_rows::launch<F>(C(), g.count, g.size, ddm.bind(), lab.bind(), dist.bind(), 3, 0));
  EXPECT_EQ(lab.to_host(pool), (std::vector<uint32_t>{0, 0, 0, uint32_t(kMarker)}));
  expect_bits(dist.to_host(pool), std::vector<F>{0, 0, 0, F(kMarker)}, "k=0");
}

// Inertia terms: the labelled centre's dmat entry bit for bit, and the
// sequential sum order (full-mantissa data over many features would differ
// in the low bits under any other order); NaN only in its own row.
TYPED_TEST(KmeansKernels, InertiaRowsMatchLabelledDistance) {
  using F = TypeParam;
  const uint32_t n = 300, d = 37, k = 5;
  auto x = zorv_test::noise<F>(n * d, 11, -50, 50);
  auto c = zorv_test::noise<F>(k * d, 12, -50, 50);
  x[7 * d + 3] = kNaN<F>;
  std::vector<uint32_t> labels(n);
  for (uint32_t r = 0; r < n; ++r) labels[r] = (r * 7 + 3) % k;
  pool::BufferPool pool(C());
  auto dx = *DeviceArray<F>::from_host(pool, x);
  auto dc = *DeviceArray<F>::from_host(pool, c);
  auto dl = *DeviceArray<uint32_t>::from_host(pool, labels);
  auto out = marked<F>(pool, n);
  ASSERT_TRUE(kp::inertia_rows<F>(C(), dx.bind(), dc.bind(), dl.bind(), out.bind(), n, d));
  const auto got = head(out.to_host(pool), n, "inertia");
  const auto dm = host_dmat(x, c, n, d, k);
  std::vector<F> want(n);
  for (uint32_t r = 0; r < n; ++r) want[r] = dm[r * k + labels[r]];
  expect_bits(got, want, "inertia");
  for (uint32_t r = 0; r < n; ++r) EXPECT_EQ(std::isnan(got[r]), r == 7);
  // d = 0 writes zeros.
  auto out0 = marked<F>(pool, 4);
  ASSERT_TRUE(kp::inertia_rows<F>(C(), dx.bind(), dc.bind(), dl.bind(), out0.bind(), 4, 0));
  expect_bits(out0.to_host(pool), std::vector<F>{0, 0, 0, 0, F(kMarker)}, "inertia d=0");
}

TYPED_TEST(KmeansKernels, RowSqnorm) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  {
    auto dx = *DeviceArray<F>::from_host(pool, std::vector<F>{3, 4, 0, 0, -1, 2});
    auto out = marked<F>(pool, 3);
    ASSERT_TRUE(kp::row_sqnorm<F>(C(), dx.bind(), out.bind(), 3, 2));
    expect_bits(out.to_host(pool), std::vector<F>{25, 0, 5, F(kMarker)}, "small");
  }
  const uint32_t n = 300, d = 29;
  auto x = zorv_test::noise<F>(n * d, 21, -10, 10);
  x[3 * d] = kInf<F>;
  auto dx = *DeviceArray<F>::from_host(pool, x);
  auto out = marked<F>(pool, n);
  ASSERT_TRUE(kp::row_sqnorm<F>(C(), dx.bind(), out.bind(), n, d));
  std::vector<F> zero(d, F(0)), want(n);
  for (uint32_t r = 0; r < n; ++r) {
    F acc = F(0);
    for (uint32_t j = 0; j < d; ++j) acc = acc + x[r * d + j] * x[r * d + j];
    want[r] = acc;
  }
  expect_bits(head(out.to_host(pool), n, "norms"), want, "norms");
  auto out0 = marked<F>(pool, 5);
  ASSERT_TRUE(kp::row_sqnorm<F>(C(), dx.bind(), out0.bind(), 5, 0));
  expect_bits(out0.to_host(pool), std::vector<F>{0, 0, 0, 0, 0, F(kMarker)}, "d=0");
}

// A k-means++ sequence on a buffer of stale NaNs: first = 1 stores, later
// launches (first = 0 and 2) keep the NaN-last minimum; a NaN data row stays
// NaN, a NaN centre row is replaced by the next finite centre.
TYPED_TEST(KmeansKernels, KmeansppRunningMinimum) {
  using F = TypeParam;
  const uint32_t n = 301, d = 6;
  auto x = zorv_test::noise<F>(n * d, 31, -4, 4);
  x[5 * d + 2] = kNaN<F>;    // a NaN data row
  x[9 * d + 0] = kNaN<F>;    // a NaN row that is chosen first
  std::copy(x.begin() + 20 * d, x.begin() + 21 * d, x.begin() + 40 * d);  // row 40 = row 20
  pool::BufferPool pool(C());
  auto dx = *DeviceArray<F>::from_host(pool, x);
  auto m = *DeviceArray<F>::from_host(pool, std::vector<F>(n + 1, kNaN<F>));
  std::vector<F> want(n + 1, kNaN<F>);
  struct Step { uint32_t center; uint32_t first; };
  const Step steps[] = {{9, 1}, {20, 0}, {100, 2}, {20, 0}, {300, 0}, {0, 0}};
  for (const auto& st : steps) {
    const auto g = launch_dims_1d_folded(n, 256);
    ASSERT_TRUE(km::kmeanspp_mind2::launch<F>(C(), g.count, g.size, dx.bind(0, n * d), m.bind(), st.center,
                                               st.first, n, d));
    for (uint32_t r = 0; r < n; ++r) {
      const F s = host_sqdist(&x[r * d], &x[st.center * d], d);
      if (st.first == 1 || s < want[r] || (std::isnan(want[r]) && !std::isnan(s))) want[r] = s;
    }
    const auto got = m.to_host(pool);
    expect_bits(got, want, "after centre " + std::to_string(st.center));
  }
  const auto got = m.to_host(pool);
  EXPECT_TRUE(std::isnan(got[5]));
  EXPECT_EQ(got[20], F(0));
  EXPECT_EQ(got[40], F(0));
  EXPECT_FALSE(std::isnan(got[10]));  // NaN after the NaN first centre, then replaced
  EXPECT_TRUE(std::isnan(got[n]));  // past n: untouched
  // The whole pass: the same rule, and a refused centre index.
  auto m2 = marked<F>(pool, n);
  ASSERT_TRUE(kp::kmeanspp_mind2<F>(pool, dx.bind(), m2.bind(), 20, true, n, d));
  ASSERT_TRUE(kp::kmeanspp_mind2<F>(pool, dx.bind(), m2.bind(), 100, false, n, d));
  std::vector<F> w2(n);
  for (uint32_t r = 0; r < n; ++r) {
    const F a = host_sqdist(&x[r * d], &x[20 * d], d), b = host_sqdist(&x[r * d], &x[100 * d], d);
    w2[r] = b < a ? b : a;
  }
  expect_bits(head(m2.to_host(pool), n, "mind2"), w2, "whole pass");
  const auto bad = kp::kmeanspp_mind2<F>(pool, dx.bind(), m2.bind(), n, true, n, d);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), PrimError::Kind::ShapeMismatch);
  EXPECT_EQ(bad.error().prim(), "center_idx");
}

// Gathers with the first and last source rows, repeats, unsorted order; the
// identity gather; d = 0 writes nothing.
TYPED_TEST(KmeansKernels, GatherRowsAtTheEdges) {
  using F = TypeParam;
  const uint32_t n = 50, d = 7;
  const auto x = zorv_test::noise<F>(n * d, 41);
  pool::BufferPool pool(C());
  auto dx = *DeviceArray<F>::from_host(pool, x);
  std::vector<std::vector<uint32_t>> lists = {{n - 1, 0, n - 1, 0}, {2, 0, 2}, {0}, {n - 1}};
  std::vector<uint32_t> all(n);
  for (uint32_t i = 0; i < n; ++i) all[i] = i;
  lists.push_back(all);
  for (const auto& idx : lists) {
    const uint32_t k = uint32_t(idx.size());
    auto di = *DeviceArray<uint32_t>::from_host(pool, idx);
    auto out = marked<F>(pool, size_t(k) * d);
    ASSERT_TRUE(kp::gather_rows_idx<F>(C(), dx.bind(), di.bind(), out.bind(), d, k));
    std::vector<F> want;
    for (uint32_t s : idx) want.insert(want.end(), x.begin() + s * d, x.begin() + (s + 1) * d);
    expect_bits(head(out.to_host(pool), size_t(k) * d, "gather"), want, "gather k=" + std::to_string(k));
  }
  auto di = *DeviceArray<uint32_t>::from_host(pool, std::vector<uint32_t>{1, 2});
  auto out = marked<F>(pool, 2);
  ASSERT_TRUE(kp::gather_rows_idx<F>(C(), dx.bind(), di.bind(), out.bind(), 0, 2));
  expect_bits(out.to_host(pool), std::vector<F>(3, F(kMarker)), "gather d=0");
}

// Grids folded into two dimensions (the per-dimension limit lowered to 2
// workgroups; every work count below is 600, three workgroups laid out as
// 2 x 2 with one spare): every kernel still covers its work exactly once and
// leaves the spare element alone.
TYPED_TEST(KmeansKernels, FoldedGrids) {
  using F = TypeParam;
  abflag::ScopedOverride lim(capability::kOverrideMaxWorkgroups, "2");
  const auto g = launch_dims_1d_folded(600, 256);
  ASSERT_EQ(g.count.x, 2u);
  ASSERT_EQ(g.count.y, 2u);
  const uint32_t d = 3;
  struct Case { Dist kind; uint32_t n, k; };
  for (const Case& cs : {Case{Dist::C1, 100, 6}, Case{Dist::C1, 300, 2}, Case{Dist::C4, 300, 7}, Case{Dist::C4, 150, 16}}) {
    auto x = zorv_test::noise<F>(cs.n * d, 51 + cs.n);
    auto c = zorv_test::noise<F>(cs.k * d, 52 + cs.k);
    expect_bits(run_dist(cs.kind, x, c, cs.n, d, cs.k), host_dmat(x, c, cs.n, d, cs.k), "dist folded");
  }
  const uint32_t n = 600, k = 3;
  auto x = zorv_test::noise<F>(n * d, 53);
  auto c = zorv_test::noise<F>(k * d, 54);
  const auto dm = host_dmat(x, c, n, d, k);
  pool::BufferPool pool(C());
  auto ddm = *DeviceArray<F>::from_host(pool, dm);
  auto lab = marked<uint32_t>(pool, n);
  auto dist = marked<F>(pool, n);
  ASSERT_TRUE(kp::argmin_dist_rows<F>(C(), ddm.bind(), lab.bind(), dist.bind(), n, k));
  std::vector<uint32_t> hl;
  std::vector<F> hd;
  host_argmin(dm, n, k, hl, hd);
  auto gl = lab.to_host(pool);
  EXPECT_EQ(gl.back(), uint32_t(kMarker));
  gl.resize(n);
  EXPECT_EQ(gl, hl);
  expect_bits(head(dist.to_host(pool), n, "dist"), hd, "argmin folded");
  auto dx = *DeviceArray<F>::from_host(pool, x);
  auto dc = *DeviceArray<F>::from_host(pool, c);
  auto dl = *DeviceArray<uint32_t>::from_host(pool, hl);
  auto in = marked<F>(pool, n);
  ASSERT_TRUE(kp::inertia_rows<F>(C(), dx.bind(), dc.bind(), dl.bind(), in.bind(), n, d));
  expect_bits(head(in.to_host(pool), n, "inertia"), hd, "inertia folded");
  auto norms = marked<F>(pool, n);
  ASSERT_TRUE(kp::row_sqnorm<F>(C(), dx.bind(), norms.bind(), n, d));
  expect_bits(head(norms.to_host(pool), n, "norms"), host_dmat(x, std::vector<F>(d, F(0)), n, d, 1), "norms");
  auto m = marked<F>(pool, n);
  ASSERT_TRUE(kp::kmeanspp_mind2<F>(pool, dx.bind(), m.bind(), n - 1, true, n, d));
  std::vector<F> wm(n);
  for (uint32_t r = 0; r < n; ++r) wm[r] = host_sqdist(&x[r * d], &x[(n - 1) * d], d);
  expect_bits(head(m.to_host(pool), n, "mind2"), wm, "mind2 folded");
  const uint32_t gk = 200;  // 200 x 3 = 600 gathered elements
  std::vector<uint32_t> idx(gk);
  for (uint32_t i = 0; i < gk; ++i) idx[i] = (n - 1 - 3 * i) % n;
  auto di = *DeviceArray<uint32_t>::from_host(pool, idx);
  auto out = marked<F>(pool, gk * d);
  ASSERT_TRUE(kp::gather_rows_idx<F>(C(), dx.bind(), di.bind(), out.bind(), d, gk));
  std::vector<F> wg;
  for (uint32_t s : idx) wg.insert(wg.end(), x.begin() + s * d, x.begin() + (s + 1) * d);
  expect_bits(head(out.to_host(pool), gk * d, "gather"), wg, "gather folded");
}

// Feature and centre loops longer than the device's loop budget (65,535 on
// this device) are split over launches and give the one-pass bits. A budget
// lowered to 5 splits short loops at many boundaries too (k-means++ then
// keeps partial sums in a pooled buffer).
TYPED_TEST(KmeansKernels, LoopsSplitPastTheBudget) {
  using F = TypeParam;
  struct Case { uint32_t n, d, k; const char* budget; };
  const Case cases[] = {{3, 70000, 5, nullptr}, {2, 66000, 1, nullptr}, {5, 23, 7, "5"}, {4, 11, 4, "5"}};
  for (const auto& cs : cases) {
    std::optional<abflag::ScopedOverride> o;
    if (cs.budget) o.emplace(capability::kOverrideLoopBudget, cs.budget);
    if (!cs.budget) {
      ASSERT_GT(cs.d, capability::loop_budget());
    }
    const std::string what = "d=" + std::to_string(cs.d) + (cs.budget ? " budget 5" : "");
    const uint32_t n = cs.n, d = cs.d, k = cs.k;
    auto x = zorv_test::noise<F>(size_t(n) * d, d + 1, -2, 2);
    auto c = zorv_test::noise<F>(size_t(k) * d, d + 2, -2, 2);
    const auto want = host_dmat(x, c, n, d, k);
    expect_bits(run_dist(Dist::C1, x, c, n, d, k), want, "c1 " + what);
    expect_bits(run_dist(Dist::C4, x, c, n, d, k), want, "c4 " + what);
    pool::BufferPool pool(C());
    auto dx = *DeviceArray<F>::from_host(pool, x);
    auto dc = *DeviceArray<F>::from_host(pool, c);
    std::vector<uint32_t> labels(n);
    for (uint32_t r = 0; r < n; ++r) labels[r] = r % k;
    auto dl = *DeviceArray<uint32_t>::from_host(pool, labels);
    auto in = marked<F>(pool, n);
    ASSERT_TRUE(kp::inertia_rows<F>(C(), dx.bind(), dc.bind(), dl.bind(), in.bind(), n, d));
    std::vector<F> wi(n);
    for (uint32_t r = 0; r < n; ++r) wi[r] = want[r * k + labels[r]];
    expect_bits(head(in.to_host(pool), n, "inertia"), wi, "inertia " + what);
    auto nm = marked<F>(pool, n);
    ASSERT_TRUE(kp::row_sqnorm<F>(C(), dx.bind(), nm.bind(), n, d));
    expect_bits(head(nm.to_host(pool), n, "norms"), host_dmat(x, std::vector<F>(d, F(0)), n, d, 1),
                "norms " + what);
    auto m = marked<F>(pool, n);
    ASSERT_TRUE(kp::kmeanspp_mind2<F>(pool, dx.bind(), m.bind(), n - 1, true, n, d));
    ASSERT_TRUE(kp::kmeanspp_mind2<F>(pool, dx.bind(), m.bind(), 0, false, n, d));
    std::vector<F> wm(n);
    for (uint32_t r = 0; r < n; ++r) {
      const F a = host_sqdist(&x[r * d], &x[(n - 1) * d], d), b = host_sqdist(&x[r * d], &x[0], d);
      wm[r] = b < a ? b : a;
    }
    expect_bits(head(m.to_host(pool), n, "mind2"), wm, "mind2 " + what);
  }
  // Centre loop past the budget in the arg-min: minimum planted late, a tie
  // across the split boundary keeps the earlier index.
  const uint32_t n = 2, k = 70000;
  auto dm = zorv_test::noise<F>(size_t(n) * k, 77, 1, 2);
  dm[0 * k + 69990] = F(0.5);
  dm[1 * k + 40000] = F(0.25);
  dm[1 * k + 40000 + km::loop_range()] = F(0.25);
  dm[1 * k + 0] = kNaN<F>;
  pool::BufferPool pool(C());
  auto ddm = *DeviceArray<F>::from_host(pool, dm);
  auto lab = marked<uint32_t>(pool, n);
  auto dist = marked<F>(pool, n);
  ASSERT_TRUE(kp::argmin_dist_rows<F>(C(), ddm.bind(), lab.bind(), dist.bind(), n, k));
  EXPECT_EQ(lab.to_host(pool), (std::vector<uint32_t>{69990, 40000, uint32_t(kMarker)}));
  expect_bits(dist.to_host(pool), std::vector<F>{F(0.5), F(0.25), F(kMarker)}, "argmin split");
}

// Every assignment pass cut into launch blocks by a lowered launch work
// budget (blocks of one workgroup of rows and, where such a block over all
// the features or centres would pass twice the budget, shorter feature or
// centre ranges; the k-means++ minimum then keeps partial sums past the
// fused kernel's features) gives the host loops' bits, as the whole pass
// does, and the cut makes more launches than the whole pass.
TYPED_TEST(KmeansKernels, PassesInSmallLaunchBlocks) {
  using F = TypeParam;
  struct Case { uint32_t n, d, k; const char* cap; };
  const Case cases[] = {{700, 7, 5, "1"}, {513, 33, 9, "3000"}, {300, 130, 3, "1"}, {1030, 2, 70, "20000"}};
  for (const auto& cs : cases) {
    const uint32_t n = cs.n, d = cs.d, k = cs.k;
    const std::string what = "n=" + std::to_string(n) + " d=" + std::to_string(d) + " k=" + std::to_string(k) +
                             " cap " + cs.cap;
    const auto x = zorv_test::noise<F>(size_t(n) * d, n + d, -4, 4);
    const auto c = zorv_test::noise<F>(size_t(k) * d, k + 2 * d, -4, 4);
    const auto dm = host_dmat(x, c, n, d, k);
    std::vector<uint32_t> hl;
    std::vector<F> hd;
    host_argmin(dm, n, k, hl, hd);
    std::vector<F> want_norms = host_dmat(x, std::vector<F>(d, F(0)), n, d, 1), want_mind2(n);
    for (uint32_t r = 0; r < n; ++r) {
      const F a = host_sqdist(&x[r * d], &x[(n - 1) * d], d), b = host_sqdist(&x[r * d], &x[3 * d], d);
      want_mind2[r] = b < a ? b : a;
    }
    std::vector<uint32_t> idx(k);
    for (uint32_t i = 0; i < k; ++i) idx[i] = (n - 1 - 7 * i) % n;
    std::vector<F> want_gather;
    for (uint32_t s : idx) want_gather.insert(want_gather.end(), x.begin() + s * d, x.begin() + (s + 1) * d);

    pool::BufferPool pool(C());
    auto dx = *DeviceArray<F>::from_host(pool, x);
    auto dc = *DeviceArray<F>::from_host(pool, c);
    auto ddm = *DeviceArray<F>::from_host(pool, dm);
    auto dl = *DeviceArray<uint32_t>::from_host(pool, hl);
    auto di = *DeviceArray<uint32_t>::from_host(pool, idx);
    // Every pass on fresh outputs: its launches, and each output checked.
    auto run = [&](const std::string& how) {
      const uint64_t before = C().stats().launches;
      for (bool c4 : {false, true}) {
        auto out = marked<F>(pool, size_t(n) * k);
        EXPECT_TRUE(c4 ? kp::dist_direct_2d_c4<F>(C(), dx.bind(), dc.bind(), out.bind(), n, d, k)
                       : kp::dist_direct_2d<F>(C(), dx.bind(), dc.bind(), out.bind(), n, d, k));
        expect_bits(head(out.to_host(pool), size_t(n) * k, "dmat"), dm, (c4 ? "c4 " : "c1 ") + how);
      }
      auto lab = marked<uint32_t>(pool, n);
      auto dist = marked<F>(pool, n);
      EXPECT_TRUE(kp::argmin_dist_rows<F>(C(), ddm.bind(), lab.bind(), dist.bind(), n, k));
      EXPECT_EQ(head(lab.to_host(pool), n, "labels"), hl) << how;
      expect_bits(head(dist.to_host(pool), n, "dist"), hd, "argmin " + how);
      auto in = marked<F>(pool, n);
      EXPECT_TRUE(kp::inertia_rows<F>(C(), dx.bind(), dc.bind(), dl.bind(), in.bind(), n, d));
      expect_bits(head(in.to_host(pool), n, "inertia"), hd, "inertia " + how);
      auto nm = marked<F>(pool, n);
      EXPECT_TRUE(kp::row_sqnorm<F>(C(), dx.bind(), nm.bind(), n, d));
      expect_bits(head(nm.to_host(pool), n, "norms"), want_norms, "norms " + how);
      auto m = marked<F>(pool, n);
      EXPECT_TRUE(kp::kmeanspp_mind2<F>(pool, dx.bind(), m.bind(), n - 1, true, n, d));
      EXPECT_TRUE(kp::kmeanspp_mind2<F>(pool, dx.bind(), m.bind(), 3, false, n, d));
      expect_bits(head(m.to_host(pool), n, "mind2"), want_mind2, "mind2 " + how);
      auto g = marked<F>(pool, size_t(k) * d);
      EXPECT_TRUE(kp::gather_rows_idx<F>(C(), dx.bind(), di.bind(), g.bind(), d, k));
      expect_bits(head(g.to_host(pool), size_t(k) * d, "gather"), want_gather, "gather " + how);
      return C().stats().launches - before;
    };
    const uint64_t whole = run("whole " + what);
    abflag::ScopedOverride cap(kOverrideLaunchWork, cs.cap);
    const uint64_t cut = run("cut " + what);
    EXPECT_GT(cut, whole) << what;
  }
}

// Refusals before anything is queued: u32 index products, short bindings,
// and a single launch whose loop would pass the budget.
TYPED_TEST(KmeansKernels, Refusals) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  auto a = *DeviceArray<F>::from_host(pool, std::vector<F>(16, F(1)));
  auto u = *DeviceArray<uint32_t>::from_host(pool, std::vector<uint32_t>(16, 0));
  using K = PrimError::Kind;
  expect_err(kp::dist_direct_2d<F>(C(), a.bind(), a.bind(), a.bind(), 70000, 1, 70000),
                                   K::GeometryOverflow, "n*k");
  expect_err(kp::dist_direct_2d_c4<F>(C(), a.bind(), a.bind(), a.bind(), 1u << 20, 1u << 13, 2),
                                      K::GeometryOverflow, "n*d");
  expect_err(kp::dist_direct_2d_c4<F>(C(), a.bind(), a.bind(), a.bind(), 5, 4, 2), K::ShapeMismatch, "x");
  expect_err(kp::dist_direct_2d<F>(C(), a.bind(), a.bind(0, 7), a.bind(), 2, 4, 2), K::ShapeMismatch,
                                   "centers");
  expect_err(kp::dist_direct_2d_c4<F>(C(), a.bind(), a.bind(), a.bind(0, 5), 3, 2, 2), K::ShapeMismatch,
                                      "dmat");
  expect_err(kp::argmin_dist_rows<F>(C(), a.bind(), u.bind(0, 3), a.bind(), 4, 4), K::ShapeMismatch,
                                     "labels");
  expect_err(kp::argmin_dist_rows<F>(C(), a.bind(), u.bind(), a.bind(0, 3), 4, 4), K::ShapeMismatch,
                                     "dist");
  expect_err(kp::inertia_rows<F>(C(), a.bind(), a.bind(), u.bind(), a.bind(0, 3), 4, 4),
                                 K::ShapeMismatch, "out");
  expect_err(kp::row_sqnorm<F>(C(), a.bind(), a.bind(), 5, 4), K::ShapeMismatch, "x");
  expect_err(kp::gather_rows_idx<F>(C(), a.bind(), u.bind(), a.bind(), 1u << 16, 1u << 16),
                                    K::GeometryOverflow, "k*d");
  expect_err(kp::gather_rows_idx<F>(C(), a.bind(), u.bind(0, 2), a.bind(), 2, 3), K::ShapeMismatch,
                                    "idx");
  const auto g = launch_dims_1d_folded(1, 256);
  const uint32_t big = capability::loop_budget() + 1;
  expect_err(km::row_sqnorm::launch<F>(C(), g.count, g.size, a.bind(), a.bind(), 0, big), K::GeometryOverflow,
             "row_sqnorm");
  expect_err(km::argmin_dist_rows::launch<F>(C(), g.count, g.size, a.bind(), u.bind(), a.bind(), 0, big, 0, big),
             K::GeometryOverflow, "argmin_dist_rows");
  expect_err(km::dist_direct_2d::launch<F>(C(), g.count, g.size, a.bind(), a.bind(), a.bind(), 1, 4, 1, 3, 5),
             K::ShapeMismatch, "dist_direct_2d");
}

}  // namespace
