// Minibatch SGD: every step kernel against host formulas in both widths (the
// six loss derivatives with their thresholds, clipping and non-finite cases,
// the margins, the weight step with L2 decay, the cumulative L1 clipping, the
// intercept step and the tolerance measures), the host schedule helpers, and
// the driver against a host run of the same epochs in the same order
// (losses × penalties × schedules × batch sizes), its tolerance stop, launch
// sequence, pool use, folded grids and errors.
#include <gtest/gtest.h>

#include "test_util.hpp"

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
#include "prims/sgd.hpp"
#include "kernels/sgd.hpp"

using namespace zorv_device;
namespace prims = zorv_prims;
using device_array::DeviceArray;
using prims::sgd::LearningRate;
using prims::sgd::Loss;
using prims::sgd::SgdParams;
using zorv_core::error::PrimError;
namespace ks = zorv_kernels::sgd;

namespace {

runtime::Client& C() { return zorv_test::client(); }

template <class F>
constexpr F kInf = std::numeric_limits<F>::infinity();
template <class F>
constexpr F kNaN = std::numeric_limits<F>::quiet_NaN();

template <class F>
bool same_bits(F a, F b) {
  return std::memcmp(&a, &b, sizeof(F)) == 0 || (std::isnan(a) && std::isnan(b));
}

template <class F>
DeviceArray<F> up(pool::BufferPool& pool, const std::vector<F>& v) {
  return *DeviceArray<F>::from_host(pool, v);
}

prims::LaunchDims rows256(uint32_t n) { return prims::launch_dims_1d(n, 256); }

template <class F>
class SgdKernels : public ::testing::Test {};
using ElemTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(SgdKernels, ElemTypes);

// ---- loss derivatives ---------------------------------------------------------

// The derivative the kernel must give, formed in F in the kernel's order.
template <class F>
F host_grad(uint32_t loss, F p, F y, F eps) {
  F d = F(0);
  if (loss == 0 && p * y <= F(1)) d = F(0) - y;
  if (loss == 1) d = (F(0) - y) / (F(1) + std::exp(y * p));
  if (loss == 2) {
    F m = F(1) - p * y;
    if (m > F(0)) d = ((F(0) - F(2)) * y) * m;
  }
  if (loss == 3) d = p - y;
  if (loss == 4) {
    if (y - p > eps) d = F(-1);
    if (p - y > eps) d = F(1);
  }
  if (loss == 5) {
    F e = y - p;
    if (e > eps) d = F(-2) * (e - eps);
    if (F(0) - e > eps) d = F(2) * ((F(0) - e) - eps);
  }
  const F c = F(ks::kGradClip);
  if (d > c) d = c;
  if (d < -c) d = -c;
  return d;
}

// Runs sgd_grad over b rows from row_offset; g has `spare` marked elements
// past b that must survive.
template <class F>
std::vector<F> run_grad(uint32_t loss, const std::vector<F>& p, const std::vector<F>& y, uint32_t row_offset, F eps,
                        size_t spare = 0) {
  pool::BufferPool pool(C());
  const uint32_t b = uint32_t(p.size());
  auto dp = up(pool, p), dy = up(pool, y);
  auto dg = up(pool, std::vector<F>(b + spare, F(-7)));
  auto geo = rows256(b);
  EXPECT_TRUE(ks::sgd_grad::launch<F>(C(), geo.count, geo.size, dp.bind(), dy.bind(), dg.bind(), row_offset, b, loss,
                                      eps));
  auto g = dg.to_host(pool);
  for (size_t i = b; i < g.size(); ++i) EXPECT_EQ(g[i], F(-7)) << "row past b written: " << i;
  g.resize(b);
  return g;
}

struct GradCase {
  uint32_t loss;
  double p, y, eps, want;
  const char* what;
};

TYPED_TEST(SgdKernels, LossDerivativeSpecialCases) {
  using F = TypeParam;
  const double inf = std::numeric_limits<double>::infinity();
  const double c = ks::kGradClip;
  const GradCase cases[] = {
      {0, 1.0, 1.0, 0, -1.0, "hinge at the margin (inclusive)"},
      {0, -1.0, -1.0, 0, 1.0, "hinge at the margin, negative class"},
      {0, 1.5, 1.0, 0, 0.0, "hinge past the margin"},
      {0, 0.5, -1.0, 0, 1.0, "hinge wrong side"},
      {1, 0.0, 1.0, 0, -0.5, "log loss at 0"},
      {1, 0.0, -1.0, 0, 0.5, "log loss at 0, negative class"},
      {1, -1000.0, 1.0, 0, -1.0, "log loss far wrong"},
      {1, 1000.0, 1.0, 0, -0.0, "log loss far right: exp overflows, quotient -0"},
      {1, -1000.0, -1.0, 0, 0.0, "log loss far right, negative class"},
      {2, 1.0, 1.0, 0, 0.0, "squared hinge at the margin (strict)"},
      {2, 0.0, 1.0, 0, -2.0, "squared hinge at 0"},
      {2, 0.5, -1.0, 0, 3.0, "squared hinge wrong side"},
      {3, 3.0, 1.0, 0, 2.0, "squared error"},
      {3, 2e12, 0.0, 0, c, "squared error clipped above"},
      {3, -2e12, 0.0, 0, -c, "squared error clipped below"},
      {3, inf, 0.0, 0, c, "+inf clipped"},
      {3, -inf, 0.0, 0, -c, "-inf clipped"},
      {4, 0.0, 0.25, 0.25, 0.0, "eps-insensitive at the threshold (strict)"},
      {4, 0.0, 0.5, 0.25, -1.0, "eps-insensitive below"},
      {4, 0.5, 0.0, 0.25, 1.0, "eps-insensitive above"},
      {4, 0.5, 0.5, -0.25, 1.0, "eps-insensitive, negative eps: the second test wins"},
      {5, 0.0, 0.5, 0.25, -0.5, "squared eps-insensitive below"},
      {5, 0.5, 0.0, 0.25, 0.5, "squared eps-insensitive above"},
      {5, 0.0, 0.25, 0.25, 0.0, "squared eps-insensitive at the threshold"},
      {5, 0.5, 0.5, -0.25, 0.5, "squared eps-insensitive, negative eps"},
      {7, 3.0, 1.0, 0, 0.0, "unknown loss code"},
  };
  for (const auto& k : cases) {
    auto g = run_grad<F>(k.loss, {F(k.p)}, {F(k.y)}, 0, F(k.eps));
    EXPECT_TRUE(same_bits(g[0], F(k.want))) << k.what << ": got " << g[0] << " want " << k.want;
  }
  if constexpr (sizeof(F) == 8) {
    auto g = run_grad<F>(3, {1e12}, {0.0}, 0, 0.0);
    EXPECT_EQ(g[0], 999999995904.0) << "f64 clips to the f32 rounding of 1e12";
  }
}

TYPED_TEST(SgdKernels, LossDerivativeNonFinite) {
  using F = TypeParam;
  // NaN margin: every code gives NaN, so that the step carries it into the
  // weights (where the driver refuses the fit) instead of skipping the row.
  for (uint32_t loss = 0; loss <= 5; ++loss) {
    auto g = run_grad<F>(loss, {kNaN<F>}, {F(1)}, 0, F(0.1));
    EXPECT_TRUE(std::isnan(g[0])) << loss << ": " << g[0];
  }
}

TYPED_TEST(SgdKernels, LossDerivativesMatchHostOverTwoWorkgroups) {
  using F = TypeParam;
  const uint32_t b = 300, off = 512;
  auto p = zorv_test::noise<F>(b, 3, -3.0, 3.0);
  auto y = zorv_test::noise<F>(off + b, 4, -2.0, 2.0);
  auto labels = y;
  for (auto& v : labels) v = v < F(0) ? F(-1) : F(1);
  for (uint32_t loss = 0; loss <= 5; ++loss) {
    const auto& yy = loss <= 2 ? labels : y;
    const F eps = F(0.125);
    auto g = run_grad<F>(loss, p, yy, off, eps, 212);
    for (uint32_t i = 0; i < b; ++i) {
      const F want = host_grad<F>(loss, p[i], yy[off + i], eps);
      if (loss == 1) {  // exp of the device library and of the host may differ in the last bit
        EXPECT_NEAR(double(g[i]), double(want), 4 * std::numeric_limits<F>::epsilon()) << loss << " row " << i;
      } else {
        EXPECT_TRUE(same_bits(g[i], want)) << loss << " row " << i << ": " << g[i] << " vs " << want;
      }
    }
  }
}

// ---- margins ------------------------------------------------------------------

TYPED_TEST(SgdKernels, MarginsMatchHostAndStayInTheBatch) {
  using F = TypeParam;
  const uint32_t n = 700, d = 7, off = 333, b = 300;
  auto x = zorv_test::noise<F>(n * d, 11);
  auto w = zorv_test::noise<F>(d, 12);
  const F bias = F(0.375);
  pool::BufferPool pool(C());
  auto dx = up(pool, x), dw = up(pool, w), db = up(pool, std::vector<F>{bias});
  auto dp = up(pool, std::vector<F>(512, F(-7)));
  auto geo = rows256(b);
  ASSERT_TRUE(ks::sgd_margin::launch<F>(C(), geo.count, geo.size, dx.bind(), dw.bind(), db.bind(), dp.bind(), off, b,
                                        d));
  auto p = dp.to_host(pool);
  for (uint32_t r = 0; r < b; ++r) {
    F acc = F(0);
    for (uint32_t j = 0; j < d; ++j) acc = acc + x[(off + r) * d + j] * w[j];
    EXPECT_TRUE(same_bits(p[r], acc + bias)) << r;
  }
  for (uint32_t r = b; r < 512; ++r) ASSERT_EQ(p[r], F(-7)) << r;
}

// ---- weight update ----------------------------------------------------------

TYPED_TEST(SgdKernels, WeightUpdateWorkedExample) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  auto dx = up<F>(pool, {1, 2, 3, 4, 5, 6});
  auto dg = up<F>(pool, {0.5, -1});
  auto dw = up<F>(pool, {1, 1});
  ASSERT_TRUE(ks::sgd_weight_update::launch<F>(C(), {1, 1, 1}, {256, 1, 1}, dx.bind(), dg.bind(), dw.bind(), F(0.1),
                                               F(0.5), F(0.5), 1, 2, 2));
  auto w = dw.to_host(pool);
  // Sums −3.5 and −4: (1 + 0.05·3.5)·0.5 and (1 + 0.05·4)·0.5.
  const F t = F(0.1) * F(0.5);
  EXPECT_EQ(w[0], (F(1) - t * F(-3.5)) * F(0.5));
  EXPECT_EQ(w[1], (F(1) - t * F(-4)) * F(0.5));
  EXPECT_NEAR(double(w[0]), 0.5875, 1e-7);
  EXPECT_NEAR(double(w[1]), 0.6, 1e-7);
}

TYPED_TEST(SgdKernels, WeightUpdateMatchesHostOverTwoWorkgroups) {
  using F = TypeParam;
  const uint32_t n = 9, d = 300, off = 2, b = 5;
  auto x = zorv_test::noise<F>(n * d, 21);
  auto g = zorv_test::noise<F>(8, 22);  // longer than b: only b entries count
  auto w0 = zorv_test::noise<F>(d, 23);
  std::vector<F> wbuf = w0;
  wbuf.resize(512, F(-7));
  const F eta = F(0.3), inv_b = F(1.0 / 5.0), l2 = F(0.9);
  pool::BufferPool pool(C());
  auto dx = up(pool, x), dg = up(pool, g), dw = up(pool, wbuf);
  ASSERT_TRUE(ks::sgd_weight_update::launch<F>(C(), {2, 1, 1}, {256, 1, 1}, dx.bind(), dg.bind(), dw.bind(), eta,
                                               inv_b, l2, off, d, b));
  auto w = dw.to_host(pool);
  for (uint32_t j = 0; j < d; ++j) {
    F s = F(0);
    for (uint32_t r = 0; r < b; ++r) s = s + g[r] * x[(off + r) * d + j];
    EXPECT_TRUE(same_bits(w[j], (w0[j] - (eta * inv_b) * s) * l2)) << j;
  }
  for (uint32_t j = d; j < 512; ++j) ASSERT_EQ(w[j], F(-7)) << j;
}

// ---- intercept --------------------------------------------------------------

TYPED_TEST(SgdKernels, BiasUpdate) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  auto dg = up<F>(pool, {1, 3, 100});  // the third entry is past b
  auto db = up<F>(pool, {0});
  ASSERT_TRUE(ks::sgd_bias_update::launch<F>(C(), {1, 1, 1}, {1, 1, 1}, dg.bind(), db.bind(), F(0.1), F(0.5), 2));
  EXPECT_EQ(db.to_host(pool)[0], F(0) - (F(0.1) * F(0.5)) * F(4));
  EXPECT_NEAR(double(db.to_host(pool)[0]), -0.2, 1e-7);
  // More invocations than one: only invocation 0 of workgroup 0 works, once.
  ASSERT_TRUE(ks::sgd_bias_update::launch<F>(C(), {3, 1, 1}, {4, 1, 1}, dg.bind(), db.bind(), F(1), F(1), 1));
  EXPECT_NEAR(double(db.to_host(pool)[0]), -1.2, 1e-6);
  // b = 0 rewrites the value unchanged.
  ASSERT_TRUE(ks::sgd_bias_update::launch<F>(C(), {1, 1, 1}, {1, 1, 1}, dg.bind(), db.bind(), F(1), F(1), 0));
  EXPECT_NEAR(double(db.to_host(pool)[0]), -1.2, 1e-6);
}

// ---- cumulative L1 ----------------------------------------------------------

struct L1Case {
  std::vector<double> w, q;
  double u_start, du;
  uint32_t b;
  std::vector<double> want_w, want_q;
  const char* what;
};

TYPED_TEST(SgdKernels, CumulativeL1Steps) {
  using F = TypeParam;
  const L1Case cases[] = {
      {{0.5, -0.5, 0, 0.0625}, {0, 0, 0, 0}, 0, 0.125, 1, {0.375, -0.375, 0, 0}, {-0.125, 0.125, 0, -0.0625},
       "one step; the last weight stops at zero"},
      {{0.5}, {0}, 0, 0.125, 3, {0.125}, {-0.375}, "three steps"},
      {{0.1875}, {0}, 0, 0.125, 3, {0}, {-0.1875}, "stops at zero, q records the change made"},
      {{-0.1875}, {0}, 0, 0.125, 3, {0}, {0.1875}, "negative weight stops at zero"},
      {{0.5}, {-0.25}, 0.25, 0.125, 1, {0.375}, {-0.375}, "penalty partly received before"},
      {{0.5}, {0.25}, 0.25, 0.125, 1, {0}, {-0.25}, "turned positive with q of a negative past"},
      {{0.0, -0.0}, {0.5, -0.5}, 1.0, 0.5, 4, {0.0, -0.0}, {0.5, -0.5}, "zeros of both signs are left alone"},
      {{0.5, -0.25}, {0.125, 0.5}, 1.0, 0.5, 0, {0.5, -0.25}, {0.125, 0.5}, "b = 0 takes no step"},
  };
  pool::BufferPool pool(C());
  for (const auto& k : cases) {
    const uint32_t d = uint32_t(k.w.size());
    std::vector<F> w(k.w.begin(), k.w.end()), q(k.q.begin(), k.q.end());
    w.push_back(F(9));  // past d: must survive the surplus workgroups
    q.push_back(F(9));
    auto dw = up(pool, w), dq = up(pool, q);
    // d + 2 workgroups of 2 invocations: only invocation 0 of workgroups below d works.
    ASSERT_TRUE(ks::sgd_l1_shrink::launch<F>(C(), {d + 2, 1, 1}, {2, 1, 1}, dw.bind(), dq.bind(), F(k.u_start),
                                             F(k.du), d, k.b));
    auto gw = dw.to_host(pool), gq = dq.to_host(pool);
    for (uint32_t j = 0; j < d; ++j) {
      EXPECT_TRUE(same_bits(gw[j], F(k.want_w[j]))) << k.what << " w[" << j << "] = " << gw[j];
      EXPECT_TRUE(same_bits(gq[j], F(k.want_q[j]))) << k.what << " q[" << j << "] = " << gq[j];
    }
    EXPECT_EQ(gw[d], F(9)) << k.what;
    EXPECT_EQ(gq[d], F(9)) << k.what;
  }
}

// ---- tolerance measures -----------------------------------------------------

TYPED_TEST(SgdKernels, CopyStaysInRangeAndKeepsNonFinite) {
  using F = TypeParam;
  std::vector<F> src = zorv_test::noise<F>(300, 31);
  src[5] = kInf<F>;
  src[6] = -kInf<F>;
  src[7] = kNaN<F>;
  pool::BufferPool pool(C());
  auto ds = up(pool, src);
  auto dd = up(pool, std::vector<F>(512, F(-7)));
  ASSERT_TRUE(ks::sgd_copy::launch<F>(C(), {2, 1, 1}, {256, 1, 1}, ds.bind(), dd.bind(), 300));
  auto dst = dd.to_host(pool);
  for (size_t i = 0; i < 300; ++i) EXPECT_TRUE(same_bits(dst[i], src[i])) << i;
  for (size_t i = 300; i < 512; ++i) ASSERT_EQ(dst[i], F(-7)) << i;
}

struct DeltaCase {
  std::vector<double> w, snap, stats, want;
  const char* what;
};

TYPED_TEST(SgdKernels, DeltaMaxFoldsIntoStats) {
  using F = TypeParam;
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  const DeltaCase cases[] = {
      {{0.5, -2, 1}, {0.25, -1, 1}, {0, 0}, {1, 2}, "worked example"},
      {{0.5, -2.5, 1}, {0.5, -2, 1}, {1, 2}, {1, 2.5}, "resumes from stats"},
      {{0.5, 1}, {0.25, 1}, {8, 9}, {8, 9}, "larger stats are kept"},
      {{0.5, -3}, {0.5, -3}, {0, 0}, {0, 3}, "no change"},
      {{0.0, -0.0}, {0.0, -0.0}, {0, 0}, {0, 0}, "all zero"},
      {{nan, nan}, {1, 2}, {0.5, 0.25}, {0.5, 0.25}, "NaN never replaces"},
      {{nan, 3}, {1, 1}, {0, 0}, {2, 3}, "NaN skipped, the rest counts"},
      {{-inf}, {1}, {0, 0}, {inf, inf}, "infinite weight"},
      {{inf}, {inf}, {0.5, 0}, {0.5, inf}, "inf − inf leaves the change alone"},
      {{}, {}, {0.5, 0.75}, {0.5, 0.75}, "d = 0"},
  };
  pool::BufferPool pool(C());
  for (const auto& k : cases) {
    std::vector<F> w(k.w.begin(), k.w.end()), s(k.snap.begin(), k.snap.end()), st(k.stats.begin(), k.stats.end());
    const uint32_t d = uint32_t(w.size());
    if (w.empty()) w = s = {F(123)};  // a binding needs a buffer; d = 0 reads none of it
    auto dw = up(pool, w), ds = up(pool, s), dst = up(pool, st);
    // Two workgroups of four invocations: only one of them works.
    ASSERT_TRUE(ks::sgd_delta_max::launch<F>(C(), {2, 1, 1}, {4, 1, 1}, dw.bind(), ds.bind(), dst.bind(), d));
    auto got = dst.to_host(pool);
    EXPECT_TRUE(same_bits(got[0], F(k.want[0]))) << k.what << ": change " << got[0];
    EXPECT_TRUE(same_bits(got[1], F(k.want[1]))) << k.what << ": magnitude " << got[1];
  }
}

// ---- host schedule helpers ----------------------------------------------------

TEST(SgdSchedule, OptimalT0) {
  EXPECT_EQ(prims::sgd::optimal_t0(Loss::Hinge, 0.0), 1.0);
  EXPECT_EQ(prims::sgd::optimal_t0(Loss::Hinge, -1.0), 1.0);
  // alpha = 1/16: typw = 2. Hinge: |dloss| = 1, eta_start = 2, t0 = 1/(alpha·2) = 8.
  EXPECT_DOUBLE_EQ(prims::sgd::optimal_t0(Loss::Hinge, 0.0625), 8.0);
  EXPECT_DOUBLE_EQ(prims::sgd::optimal_t0(Loss::EpsilonInsensitive, 0.0625), 8.0);
  // Squared error: dloss = −3, eta_start = 2/3, t0 = 24.
  EXPECT_DOUBLE_EQ(prims::sgd::optimal_t0(Loss::SquaredError, 0.0625), 24.0);
  // Squared hinge and squared eps-insensitive: dloss = −6, eta_start = 1/3, t0 = 48.
  EXPECT_DOUBLE_EQ(prims::sgd::optimal_t0(Loss::SquaredHinge, 0.0625), 48.0);
  EXPECT_DOUBLE_EQ(prims::sgd::optimal_t0(Loss::SquaredEpsilonInsensitive, 0.0625), 48.0);
  // Log loss: |dloss| < 1, eta_start = typw = 2.
  EXPECT_DOUBLE_EQ(prims::sgd::optimal_t0(Loss::LogLoss, 0.0625), 8.0);
  // With t = 1 the optimal schedule steps with eta_start.
  SgdParams p;
  p.alpha = 0.0625;
  p.loss = Loss::SquaredError;
  p.learning_rate = LearningRate::Optimal;
  EXPECT_DOUBLE_EQ(prims::sgd::schedule_eta(p, 24.0, 1), 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(prims::sgd::schedule_eta(p, 24.0, 11), 1.0 / (0.0625 * 34.0));
}

TEST(SgdSchedule, RatesAndDecay) {
  SgdParams p;
  p.eta0 = 0.5;
  p.power_t = 0.25;
  p.learning_rate = LearningRate::Invscaling;
  EXPECT_DOUBLE_EQ(prims::sgd::schedule_eta(p, 1.0, 16), 0.25);
  p.learning_rate = LearningRate::Constant;
  EXPECT_EQ(prims::sgd::schedule_eta(p, 1.0, 1000), 0.5);
  p.learning_rate = LearningRate::Adaptive;
  EXPECT_EQ(prims::sgd::schedule_eta(p, 1.0, 1000), 0.5);

  for (uint64_t m : {0, 1, 2, 3, 5, 8, 13, 64, 1000}) {
    double want = 1.0;
    for (uint64_t i = 0; i < m; ++i) want *= 0.999;
    EXPECT_NEAR(prims::sgd::int_pow(0.999, m), want, 1e-15 * double(m + 1)) << m;
  }
  EXPECT_EQ(prims::sgd::int_pow(0.5, 10), 1.0 / 1024.0);

  p.alpha = 0.1;
  p.l1_ratio = 0.0;
  EXPECT_DOUBLE_EQ(prims::sgd::l2_factor(p, 0.5, 3), 0.95 * 0.95 * 0.95);
  EXPECT_EQ(prims::sgd::l2_factor(p, 10.0, 3), 0.0) << "shrink of 1 or more gives 0";
  EXPECT_EQ(prims::sgd::l2_factor(p, 20.0, 1), 0.0);
  p.l1_ratio = 1.0;
  EXPECT_EQ(prims::sgd::l2_factor(p, 0.5, 7), 1.0) << "pure L1 has no decay";
  p.l1_ratio = 0.5;
  EXPECT_DOUBLE_EQ(prims::sgd::l2_factor(p, 0.5, 2), 0.975 * 0.975);
  p.alpha = 0.0;
  EXPECT_EQ(prims::sgd::l2_factor(p, 0.5, 7), 1.0);
  p.alpha = 0.1;
  EXPECT_TRUE(std::isnan(prims::sgd::l2_factor(p, std::nan(""), 2))) << "a NaN rate is not turned into 0";
}

// ---- driver -----------------------------------------------------------------

// A host run of the same epochs: the same rows in the same order, the same
// host scalars in f64 rounded to F, every device operation in F.
template <class F>
struct HostFit {
  std::vector<F> w;
  F bias = F(0);
  uint64_t epochs = 0;
  uint64_t launches = 0;
};

template <class F>
HostFit<F> host_sgd(const std::vector<F>& x, const std::vector<F>& y, uint64_t n, uint64_t d, const SgdParams& P) {
  HostFit<F> h;
  h.w.assign(d, F(0));
  std::vector<F> q(d, F(0)), snap(d);
  const uint64_t E = P.max_iter == 0 ? 1000 : P.max_iter;
  const uint64_t B = P.batch_size == 0 ? 1 : std::min<uint64_t>(P.batch_size, n);
  // t0 of the optimal schedule, written out independently of the library.
  double t0 = 1.0;
  if (P.alpha > 0) {
    const double typw = std::sqrt(1.0 / std::sqrt(P.alpha));
    double dl = 0;
    switch (P.loss) {
      case Loss::Hinge:
      case Loss::EpsilonInsensitive: dl = -1.0; break;
      case Loss::LogLoss: dl = -1.0 / (std::exp(-typw) + 1.0); break;
      case Loss::SquaredError: dl = -1.0 - typw; break;
      default: dl = -2.0 * (1.0 + typw); break;
    }
    t0 = 1.0 / (P.alpha * (typw / std::max(std::fabs(dl), 1.0)));
  }
  const bool l1 = P.has_l1 && P.l1_ratio > 0 && P.alpha > 0;
  const bool tol = P.tol > 0;
  uint64_t t = 1;
  double u = 0;
  const F eps = F(P.epsilon);
  for (uint64_t e = 1;; ++e) {
    h.epochs = e;
    F mc = F(0), mw = F(0);
    for (uint64_t J = 0; J < n; J += B) {
      const uint64_t M = std::min(B, n - J);
      std::vector<F> g(M);
      for (uint64_t r = 0; r < M; ++r) {
        F acc = F(0);
        for (uint64_t j = 0; j < d; ++j) acc = acc + x[(J + r) * d + j] * h.w[j];
        g[r] = host_grad<F>(uint32_t(P.loss), acc + h.bias, y[J + r], eps);
      }
      double eta = P.eta0;
      if (P.learning_rate == LearningRate::Optimal) eta = 1.0 / (P.alpha * ((double(t) + t0) - 1.0));
      if (P.learning_rate == LearningRate::Invscaling) eta = P.eta0 / std::pow(double(t), P.power_t);
      double l2 = 1.0;
      if (P.alpha > 0) {
        const double base = std::max(0.0, 1.0 - ((1.0 - P.l1_ratio) * eta) * P.alpha);
        double b = base;  // square-and-multiply, lowest bit first
        for (uint64_t m = M; m != 0; m >>= 1, b *= b)
          if (m & 1) l2 *= b;
      }
      const F fe = F(eta), fib = F(1.0 / double(M)), fl2 = F(l2);
      snap = h.w;
      for (uint64_t j = 0; j < d; ++j) {
        F s = F(0);
        for (uint64_t r = 0; r < M; ++r) s = s + g[r] * x[(J + r) * d + j];
        h.w[j] = (h.w[j] - (fe * fib) * s) * fl2;
      }
      h.launches += 3 + (tol ? 2 : 0) + (l1 ? 1 : 0) + (P.fit_intercept ? 1 : 0);
      if (l1) {
        const double du = (P.l1_ratio * eta) * P.alpha;
        const F fu = F(u), fdu = F(du);
        for (uint64_t j = 0; j < d; ++j)
          for (uint32_t r = 0; r < M; ++r) {
            const F lvl = fu + F(r + 1) * fdu;
            const F z = h.w[j];
            if (z > F(0)) h.w[j] = std::max(F(0), z - (lvl + q[j]));
            if (z < F(0)) h.w[j] = std::min(F(0), z + (lvl - q[j]));
            q[j] = q[j] + (h.w[j] - z);
          }
        u += du * double(M);
      }
      if (P.fit_intercept) {
        F s = F(0);
        for (uint64_t r = 0; r < M; ++r) s = s + g[r];
        h.bias = h.bias - (fe * fib) * s;
      }
      for (uint64_t j = 0; j < d; ++j) {
        mc = std::max(mc, F(std::fabs(h.w[j] - snap[j])));
        mw = std::max(mw, F(std::fabs(h.w[j])));
      }
      t += M;
    }
    if (tol && double(mc) <= P.tol * std::max(double(mw), 1.0)) break;
    if (e >= E) break;
  }
  return h;
}

// Whether every run of an epoch is cut only by the run-length override
// (the whole epoch within half the loop budget).
bool epoch_fits_one_run(uint64_t n, uint64_t d, uint64_t batch) {
  uint64_t cost = 0;
  for (uint64_t J = 0; J < n; J += batch)
    cost += prims::sgd::epoch_run_cost(std::min(batch, n - J), d, true, true, true);
  return cost <= capability::loop_budget() / 2;
}

// A small, well-conditioned regression and its ±1 labels.
template <class F>
struct Problem {
  uint64_t n, d;
  std::vector<F> x, y, labels;
};

template <class F>
Problem<F> make_problem(uint64_t n, uint64_t d, uint64_t seed) {
  Problem<F> pr{n, d, zorv_test::noise<F>(n * d, seed), {}, {}};
  auto coef = zorv_test::noise<F>(d, seed + 1, -2.0, 2.0);
  auto noise = zorv_test::noise<F>(n, seed + 2, -0.1, 0.1);
  for (uint64_t i = 0; i < n; ++i) {
    F s = F(0.5) + noise[i];
    for (uint64_t j = 0; j < d; ++j) s = s + pr.x[i * d + j] * coef[j];
    pr.y.push_back(s);
    pr.labels.push_back(s < F(0.5) ? F(-1) : F(1));
  }
  return pr;
}

struct FitOut {
  std::vector<double> w;
  double bias;
  uint64_t launches;
};

template <class F>
FitOut device_fit(pool::BufferPool& pool, const std::vector<F>& x, const std::vector<F>& y, uint64_t n, uint64_t d,
                  const SgdParams& P) {
  auto dx = up(pool, x), dy = up(pool, y);
  const uint64_t before = C().stats().launches;
  auto r = prims::sgd::sgd_solve<F>(pool, dx, dy, n, d, P);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if (!r) return {};
  const uint64_t launches = C().stats().launches - before;
  auto w = r->first.to_host(pool);
  auto b = r->second.to_host(pool);
  r->first.release(pool);
  r->second.release(pool);
  dx.release(pool);
  dy.release(pool);
  return {std::vector<double>(w.begin(), w.end()), double(b.at(0)), launches};
}

struct DriverCase {
  const char* what;
  Loss loss;
  LearningRate lr;
  double alpha, l1_ratio;
  bool has_l1, fit_intercept;
  uint64_t batch, epochs;
  double tol;
};

template <class F>
void check_driver_case(const DriverCase& k) {
  SCOPED_TRACE(k.what);
  const auto pr = make_problem<F>(13, 3, 41);
  SgdParams P;
  P.loss = k.loss;
  P.learning_rate = k.lr;
  P.alpha = k.alpha;
  P.l1_ratio = k.l1_ratio;
  P.has_l1 = k.has_l1;
  P.fit_intercept = k.fit_intercept;
  P.batch_size = k.batch;
  P.max_iter = k.epochs;
  P.tol = k.tol;
  P.eta0 = 0.05;
  P.power_t = 0.5;
  P.epsilon = 0.125;
  const bool classify = uint8_t(k.loss) <= 2;
  const auto& y = classify ? pr.labels : pr.y;
  pool::BufferPool pool(C());
  const auto want = host_sgd<F>(pr.x, y, pr.n, pr.d, P);
  // Stepwise (one step kernel at a time), then the default fused runs: each
  // epoch of this small problem is one sgd_epoch launch.
  for (bool stepwise : {true, false}) {
    SCOPED_TRACE(stepwise ? "stepwise" : "fused");
    std::optional<abflag::ScopedOverride> o;
    if (stepwise) o.emplace(prims::sgd::kOverrideEpochBatches, "0");
    const auto got = device_fit<F>(pool, pr.x, y, pr.n, pr.d, P);
    ASSERT_EQ(got.w.size(), pr.d);
    // Identical operations in IEEE arithmetic give identical bits; only the
    // device exp (log loss) may differ from the host's in the last bit.
    const double tol = k.loss == Loss::LogLoss ? (sizeof(F) == 4 ? 2e-5 : 1e-13) : 0.0;
    for (uint64_t j = 0; j < pr.d; ++j)
      EXPECT_NEAR(got.w[j], double(want.w[j]), tol * (1 + std::fabs(double(want.w[j])))) << "w[" << j << "]";
    EXPECT_NEAR(got.bias, double(want.bias), tol * (1 + std::fabs(double(want.bias))));
    EXPECT_EQ(got.launches, stepwise ? want.launches : want.epochs)
        << "launch sequence (epochs run by the host: " << want.epochs << ")";
    if (!k.fit_intercept) {
      EXPECT_EQ(got.bias, 0.0);
    }
  }
}

const DriverCase kDriverCases[] = {
    {"hinge, l2, optimal, batch 1", Loss::Hinge, LearningRate::Optimal, 0.01, 0.0, false, true, 1, 3, 0},
    {"log loss, l2, optimal, batch 4 (last batch 1)", Loss::LogLoss, LearningRate::Optimal, 0.01, 0.0, false, true, 4,
     4, 0},
    {"squared hinge, l1, constant, batch 5", Loss::SquaredHinge, LearningRate::Constant, 0.01, 1.0, true, true, 5, 3,
     0},
    {"squared error, elasticnet, invscaling, batch 3", Loss::SquaredError, LearningRate::Invscaling, 0.02, 0.5, true,
     true, 3, 4, 0},
    {"eps-insensitive, l1, adaptive, batch 0 → 1", Loss::EpsilonInsensitive, LearningRate::Adaptive, 0.05, 1.0, true,
     true, 0, 2, 0},
    {"squared eps-insensitive, l2, constant, batch ≥ n", Loss::SquaredEpsilonInsensitive, LearningRate::Constant, 0.01,
     0.0, false, true, 100, 5, 0},
    {"squared error, no intercept, elasticnet, batch 2", Loss::SquaredError, LearningRate::Constant, 0.1, 0.3, true,
     false, 2, 3, 0},
    {"elasticnet with has_l1 false: no L1 step", Loss::SquaredError, LearningRate::Constant, 0.1, 0.3, false, true, 2,
     2, 0},
    {"alpha 0 with l1: no penalty at all", Loss::SquaredError, LearningRate::Constant, 0.0, 1.0, true, true, 3, 2, 0},
    {"strong L1 clips weights to zero", Loss::SquaredError, LearningRate::Constant, 2.0, 1.0, true, true, 1, 2, 0},
    {"strong L2: decay factor 0", Loss::Hinge, LearningRate::Constant, 25.0, 0.0, false, true, 3, 2, 0},
    {"tolerance stop, l1, batch 3", Loss::SquaredError, LearningRate::Constant, 0.001, 1.0, true, true, 3, 200, 1e-3},
    {"tolerance never met, max_iter ends", Loss::Hinge, LearningRate::Optimal, 0.01, 0.0, false, true, 2, 3, 1e-12},
};

TYPED_TEST(SgdKernels, DriverMatchesHostEpochs) {
  for (const auto& k : kDriverCases) check_driver_case<TypeParam>(k);
}

// Data multiplied by 2^x_exp (x) and 2^y_exp (y, a regression's), with the
// settings left in the data's own units and the exponents passed, takes the
// same steps on values multiplied by their powers of two: the weights come
// back times 2^(y_exp − x_exp) and the intercept times 2^y_exp, bit for bit,
// in every loss, penalty and schedule (the tolerance cases aside: their test
// compares against a floor of 1 in the scaled units), stepwise and fused.
TYPED_TEST(SgdKernels, DataInOtherUnitsTakeTheSameStepsScaled) {
  using F = TypeParam;
  const auto pr = make_problem<F>(13, 3, 41);
  pool::BufferPool pool(C());
  for (const auto& k : kDriverCases) {
    if (k.tol > 0) continue;
    SCOPED_TRACE(k.what);
    SgdParams P;
    P.loss = k.loss;
    P.learning_rate = k.lr;
    P.alpha = k.alpha;
    P.l1_ratio = k.l1_ratio;
    P.has_l1 = k.has_l1;
    P.fit_intercept = k.fit_intercept;
    P.batch_size = k.batch;
    P.max_iter = k.epochs;
    P.eta0 = 0.05;
    P.epsilon = 0.125;
    const bool classify = uint8_t(k.loss) <= 2;
    const auto& y = classify ? pr.labels : pr.y;
    const auto base = device_fit<F>(pool, pr.x, y, pr.n, pr.d, P);
    for (const auto [px, qy] : {std::pair{-3, 5}, std::pair{7, -2}, std::pair{4, 4}}) {
      const int q = classify ? 0 : qy;
      SCOPED_TRACE(std::to_string(px) + ", " + std::to_string(q));
      std::vector<F> xs(pr.x), ys(y);
      for (F& v : xs) v = std::ldexp(v, px);
      for (F& v : ys) v = std::ldexp(v, q);
      SgdParams S = P;
      S.x_exp = px;
      S.y_exp = q;
      for (bool stepwise : {true, false}) {
        std::optional<abflag::ScopedOverride> o;
        if (stepwise) o.emplace(prims::sgd::kOverrideEpochBatches, "0");
        const auto got = device_fit<F>(pool, xs, ys, pr.n, pr.d, S);
        ASSERT_EQ(got.w.size(), pr.d);
        for (uint64_t j = 0; j < pr.d; ++j) EXPECT_EQ(got.w[j], std::ldexp(base.w[j], q - px)) << "w[" << j << "]";
        EXPECT_EQ(got.bias, std::ldexp(base.bias, q));
      }
    }
  }
}

TYPED_TEST(SgdKernels, ToleranceStopsAtTheLeastSquaresSolution) {
  using F = TypeParam;
  // Full-batch gradient descent on squared error with a constant rate is
  // plain gradient descent: it converges to the least-squares solution, here
  // the exact one of a consistent system, and the tolerance stops it early.
  const uint64_t n = 6, d = 2;
  const std::vector<F> x = {1, 0, 0, 1, 1, 1, 2, 1, 1, 2, 0.5, 0.25};
  std::vector<F> y;
  for (uint64_t i = 0; i < n; ++i) y.push_back(F(0.75) * x[i * d] - F(1.5) * x[i * d + 1] + F(0.25));
  SgdParams P;
  P.loss = Loss::SquaredError;
  P.learning_rate = LearningRate::Constant;
  P.eta0 = 0.3;
  P.alpha = 0;
  P.batch_size = n;
  P.max_iter = 5000;
  P.tol = sizeof(F) == 8 ? 1e-10 : 1e-6;
  pool::BufferPool pool(C());
  auto got = device_fit<F>(pool, x, y, n, d, P);
  const uint64_t epochs = got.launches;  // one fused run per epoch
  EXPECT_LT(epochs, 5000u) << "the tolerance test stopped the fit";
  const double acc = sizeof(F) == 8 ? 1e-7 : 2e-3;
  EXPECT_NEAR(got.w[0], 0.75, acc);
  EXPECT_NEAR(got.w[1], -1.5, acc);
  EXPECT_NEAR(got.bias, 0.25, acc);
}

TYPED_TEST(SgdKernels, DriverLaunchCountsAndPool) {
  using F = TypeParam;
  const auto pr = make_problem<F>(10, 4, 51);
  SgdParams P;
  P.loss = Loss::SquaredError;
  P.learning_rate = LearningRate::Constant;
  P.eta0 = 0.01;
  P.alpha = 0.01;
  pool::BufferPool pool(C());
  auto dx = up(pool, pr.x), dy = up(pool, pr.y);
  const uint64_t live = pool.live_bytes();
  struct Row {
    bool has_l1, fit_intercept;
    double tol;
    uint64_t batch, max_iter, want;
    const char* runs;  // kOverrideEpochBatches
  } rows[] = {
      {false, true, 0.0, 3, 3, 3 * 4 * 4, "0"},       // stepwise, 4 minibatches: margin, grad, update, bias
      {true, true, -1.0, 3, 2, 2 * 4 * 5, "0"},       // + l1 shrink
      {false, false, 0.0, 50, 0, 1000 * 1 * 3, "0"},  // one minibatch of all rows; max_iter 0 runs 1000 epochs
      {true, true, 1e-9, 3, 3, 3 * 1, nullptr},       // fused: one run per epoch
      {true, true, 0.0, 1, 2, 2 * 4, "3"},            // runs of at most 3 of the 10 minibatches
  };
  for (const auto& r : rows) {
    std::optional<abflag::ScopedOverride> o;
    if (r.runs) o.emplace(prims::sgd::kOverrideEpochBatches, r.runs);
    P.has_l1 = r.has_l1;
    P.l1_ratio = r.has_l1 ? 1.0 : 0.0;
    P.fit_intercept = r.fit_intercept;
    P.tol = r.tol;
    P.max_iter = r.max_iter;
    P.batch_size = r.batch;
    const uint64_t before = C().stats().launches;
    auto res = prims::sgd::sgd_solve<F>(pool, dx, dy, pr.n, pr.d, P);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(C().stats().launches - before, r.want);
    EXPECT_EQ(res->first.len, pr.d);
    EXPECT_EQ(res->second.len, 1u);
    // Only the two results are still live: every temporary went back.
    EXPECT_EQ(pool.live_bytes(), live + (pr.d + 1) * sizeof(F));
    if (!r.fit_intercept) {
      EXPECT_EQ(res->second.to_host(pool)[0], F(0));
    }
    res->first.release(pool);
    res->second.release(pool);
  }
}

TYPED_TEST(SgdKernels, NoMovementStopsAfterOneEpoch) {
  using F = TypeParam;
  // Zero targets under squared error and no penalty: every derivative is 0,
  // no weight moves, stats stays [0, 0] and epoch 1 is the last.
  const uint64_t n = 5, d = 3;
  SgdParams P;
  P.loss = Loss::SquaredError;
  P.learning_rate = LearningRate::Constant;
  P.eta0 = 0.1;
  P.alpha = 0;
  P.tol = 1e-3;
  P.max_iter = 50;
  pool::BufferPool pool(C());
  auto got = device_fit<F>(pool, zorv_test::noise<F>(n * d, 61), std::vector<F>(n, F(0)), n, d, P);
  EXPECT_EQ(got.launches, 1u);
  for (double v : got.w) EXPECT_EQ(v, 0.0);
}

TYPED_TEST(SgdKernels, FoldedGridsGiveTheSameFit) {
  using F = TypeParam;
  // With at most 270 workgroups per dimension, 70,000 features need 274
  // workgroups of 256 and 70,000 single-invocation workgroups, and a
  // 70,000-row minibatch 274 workgroups: all of them are folded over a
  // second grid dimension and must give the same bits as the plain grids.
  struct Shape {
    uint64_t n, d;
  } shapes[] = {{2, 70000}, {70000, 2}};
  for (const auto& sh : shapes) {
    SCOPED_TRACE(sh.n);
    const auto pr = make_problem<F>(sh.n, sh.d, 71);
    SgdParams P;
    P.loss = Loss::SquaredError;
    P.learning_rate = LearningRate::Constant;
    P.eta0 = 0.01;
    P.alpha = 1e-6;  // the L1 level grows by alpha/2 per row: keep it small over 70,000 rows
    P.l1_ratio = 0.5;
    P.has_l1 = true;
    P.batch_size = sh.n;
    P.max_iter = 2;
    P.tol = 1e-30;
    pool::BufferPool pool(C());
    const auto plain = device_fit<F>(pool, pr.x, pr.y, pr.n, pr.d, P);
    FitOut folded;
    {
      abflag::ScopedOverride o(capability::kOverrideMaxWorkgroups, "270");
      folded = device_fit<F>(pool, pr.x, pr.y, pr.n, pr.d, P);
    }
    ASSERT_EQ(plain.w.size(), folded.w.size());
    size_t moved = 0;
    for (size_t j = 0; j < plain.w.size(); ++j) {
      ASSERT_EQ(plain.w[j], folded.w[j]) << j;
      moved += plain.w[j] != 0.0;
    }
    EXPECT_EQ(plain.bias, folded.bias);
    EXPECT_GT(moved, 0u);
    // Both loops pass the device's per-invocation loop budget (65,535): the
    // driver cuts them into resuming launches, and the fit is still the
    // host's, bit for bit.
    const auto want = host_sgd<F>(pr.x, pr.y, pr.n, pr.d, P);
    for (size_t j = 0; j < plain.w.size(); ++j) ASSERT_EQ(plain.w[j], double(want.w[j])) << j;
    EXPECT_EQ(plain.bias, double(want.bias));
  }
}

// Constant-rate elastic-net steps for the cut tests, max_iter epochs.
SgdParams cut_params(uint64_t max_iter) {
  SgdParams P;
  P.loss = Loss::SquaredError;
  P.learning_rate = LearningRate::Constant;
  P.eta0 = 0.01;
  P.alpha = 1e-3;
  P.l1_ratio = 0.5;
  P.has_l1 = true;
  P.max_iter = max_iter;
  P.tol = 1e-30;
  return P;
}

// A lowered loop budget cuts small problems the same way (chunks of 20 rows
// or features): the fit keeps the host's bits, with one launch more per cut.
TYPED_TEST(SgdKernels, LoopBudgetCutsGiveTheSameFit) {
  using F = TypeParam;
  const auto pr = make_problem<F>(50, 45, 81);
  SgdParams P = cut_params(3);
  for (uint64_t batch : {50u, 7u}) {
    SCOPED_TRACE(batch);
    P.batch_size = batch;
    pool::BufferPool pool(C());
    const auto want = host_sgd<F>(pr.x, pr.y, pr.n, pr.d, P);
    FitOut got;
    {
      abflag::ScopedOverride o(capability::kOverrideLoopBudget, "40");
      got = device_fit<F>(pool, pr.x, pr.y, pr.n, pr.d, P);
    }
    for (size_t j = 0; j < pr.d; ++j) ASSERT_EQ(got.w[j], double(want.w[j])) << j;
    EXPECT_EQ(got.bias, double(want.bias));
    // Per minibatch: margins and delta_max over 3 feature cuts; weight, L1
    // and intercept steps over ceil(M / 20) row cuts.
    uint64_t launches = 0;
    for (uint64_t J = 0; J < pr.n; J += batch) {
      const uint64_t M = std::min<uint64_t>(batch, pr.n - J), cuts = (M + 19) / 20;
      launches += 3 + 1 + 1 + 3 * cuts + 3;  // margin, grad, copy, update/l1/bias, delta_max
    }
    EXPECT_EQ(got.launches, launches * P.max_iter);
  }
}

// A lowered launch budget cuts the step kernels' margins and loss
// derivatives into launches of a few rows each: the fit keeps the host's
// bits, with more launches.
TYPED_TEST(SgdKernels, LaunchBudgetCutsGiveTheSameFit) {
  using F = TypeParam;
  const auto pr = make_problem<F>(120, 45, 83);
  SgdParams P = cut_params(2);
  P.batch_size = 50;
  pool::BufferPool pool(C());
  const auto want = host_sgd<F>(pr.x, pr.y, pr.n, pr.d, P);
  abflag::ScopedOverride stepwise(prims::sgd::kOverrideEpochBatches, "0");
  const auto whole = device_fit<F>(pool, pr.x, pr.y, pr.n, pr.d, P);
  FitOut got;
  {
    abflag::ScopedOverride cap(kOverrideLaunchWork, "200");
    got = device_fit<F>(pool, pr.x, pr.y, pr.n, pr.d, P);
  }
  for (size_t j = 0; j < pr.d; ++j) ASSERT_EQ(got.w[j], double(want.w[j])) << j;
  EXPECT_EQ(got.bias, double(want.bias));
  EXPECT_GT(got.launches, whole.launches + 20);
}

// Fused runs of any length, minibatches wider and narrower than the
// workgroup, more features than invocations, the L1 state and the tolerance
// measure carried across runs: the same bits as the step kernels.
TYPED_TEST(SgdKernels, FusedRunsMatchTheStepKernels) {
  using F = TypeParam;
  struct Shape {
    uint64_t n, d, batch;
  } shapes[] = {{37, 5, 1}, {200, 3, 150}, {90, 130, 8}};
  for (const auto& sh : shapes) {
    const auto pr = make_problem<F>(sh.n, sh.d, 91);
    SgdParams P;
    P.loss = Loss::SquaredError;
    P.learning_rate = LearningRate::Invscaling;
    P.eta0 = 0.02;
    P.alpha = 1e-3;
    P.l1_ratio = 0.4;
    P.has_l1 = true;
    P.batch_size = sh.batch;
    P.max_iter = 3;
    P.tol = 1e-12;
    pool::BufferPool pool(C());
    FitOut want;
    {
      abflag::ScopedOverride o(prims::sgd::kOverrideEpochBatches, "0");
      want = device_fit<F>(pool, pr.x, pr.y, sh.n, sh.d, P);
    }
    const uint64_t batches = (sh.n + sh.batch - 1) / sh.batch;
    for (const char* runs : {"1", "4", "1000000"}) {
      SCOPED_TRACE(std::to_string(sh.n) + "x" + std::to_string(sh.d) + " runs of " + runs);
      abflag::ScopedOverride o(prims::sgd::kOverrideEpochBatches, runs);
      const auto got = device_fit<F>(pool, pr.x, pr.y, sh.n, sh.d, P);
      for (size_t j = 0; j < sh.d; ++j) ASSERT_EQ(got.w[j], want.w[j]) << j;
      EXPECT_EQ(got.bias, want.bias);
      const uint64_t per_run = std::min<uint64_t>(std::stoull(runs), batches);
      if (epoch_fits_one_run(sh.n, sh.d, sh.batch))
        EXPECT_EQ(got.launches, P.max_iter * ((batches + per_run - 1) / per_run));
    }
  }
}

TYPED_TEST(SgdKernels, BadInputIsRefusedBeforeAnyWork) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  auto x6 = up<F>(pool, std::vector<F>(6, F(1)));
  auto y3 = up<F>(pool, std::vector<F>(3, F(1)));
  auto y2 = up<F>(pool, std::vector<F>(2, F(1)));
  DeviceArray<F> empty{};
  const uint64_t misses = pool.misses, hits = pool.hits, launches = C().stats().launches;
  SgdParams ok;
  struct Row {
    const DeviceArray<F>* x;
    const DeviceArray<F>* y;
    uint64_t n, d;
    SgdParams p;
    PrimError::Kind kind;
    std::string message;
  };
  auto with = [&](auto f) {
    SgdParams p = ok;
    f(p);
    return p;
  };
  const Row rows[] = {
      {&empty, &empty, 0, 2, ok, PrimError::Kind::ShapeMismatch,
       "primitive 'x' has no rows (cols = 2)"},
      {&x6, &y3, 3, 0, ok, PrimError::Kind::ShapeMismatch,
       "primitive 'x' shape mismatch: rows(3) * cols(0) = 0 != len(6)"},
      {&x6, &y3, 2, 2, ok, PrimError::Kind::ShapeMismatch,
       "primitive 'x' shape mismatch: rows(2) * cols(2) = 4 != len(6)"},
      {&x6, &y3, uint64_t(1) << 33, uint64_t(1) << 33, ok, PrimError::Kind::ShapeMismatch, ""},
      {&x6, &y2, 3, 2, ok, PrimError::Kind::ShapeMismatch,
       "primitive 'y' shape mismatch: rows(3) * cols(1) = 3 != len(2)"},
      {&x6, &y3, 3, 2, with([](SgdParams& p) { p.loss = Loss(6); }), PrimError::Kind::UnexpectedNone, ""},
      {&x6, &y3, 3, 2, with([](SgdParams& p) { p.learning_rate = LearningRate(4); }),
       PrimError::Kind::UnexpectedNone, ""},
      {&x6, &y3, 3, 2, with([](SgdParams& p) { p.alpha = 0.0; }), PrimError::Kind::UnexpectedNone, ""},
      {&x6, &y3, 3, 2, with([](SgdParams& p) { p.alpha = std::nan(""); }), PrimError::Kind::UnexpectedNone, ""},
  };
  for (const auto& r : rows) {
    auto res = prims::sgd::sgd_solve<F>(pool, *r.x, *r.y, r.n, r.d, r.p);
    ASSERT_FALSE(res.has_value()) << r.message;
    EXPECT_EQ(res.error().kind(), r.kind) << res.error().message();
    if (!r.message.empty()) {
      EXPECT_EQ(res.error().message(), r.message);
    }
  }
  EXPECT_EQ(pool.misses, misses);
  EXPECT_EQ(pool.hits, hits);
  EXPECT_EQ(C().stats().launches, launches);
  // alpha = 0 is fine for the other schedules.
  auto res = prims::sgd::sgd_solve<F>(pool, x6, y3, 3, 2, with([](SgdParams& p) {
                                        p.alpha = 0.0;
                                        p.learning_rate = LearningRate::Constant;
                                        p.max_iter = 1;
                                      }));
  ASSERT_TRUE(res.has_value());
  res->first.release(pool);
  res->second.release(pool);
}

TEST(SgdDriver, IndexSpaceTooLargeIsRefused) {
  // A fake x length that matches a shape beyond the 32-bit index space: the
  // refusal comes before any buffer is touched.
  pool::BufferPool pool(C());
  const uint64_t n = uint64_t(1) << 20, d = (uint64_t(1) << 11) + 1;
  DeviceArray<float> x{nullptr, n * d};
  DeviceArray<float> y{nullptr, n};
  auto res = prims::sgd::sgd_solve<float>(pool, x, y, n, d, SgdParams{});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(),
            "primitive 'sgd_solve' takes at most 2147483648 values (rows * cols), got 1048576 * 2049");
  EXPECT_EQ(pool.misses, 0u);
}

}  // namespace

// A step that leaves the range of F (one entry near F's largest value, a
// squared-error step on it) is refused as Overflow "sgd_solve", whether the
// tolerance test reads the stats every epoch or the fit runs to max_iter, on
// the fused and the stepwise paths; the pool gets every temporary back.
TYPED_TEST(SgdKernels, OverflowingStepsAreRefused) {
  using F = TypeParam;
  const uint64_t n = 6, d = 2;
  std::vector<F> x = {F(1), F(0.5), F(-1), F(2), F(0.25), F(1), F(1), F(-0.5), F(2), F(1), F(-1), F(0.5)};
  std::vector<F> y = {F(1), F(-1), F(2), F(0.5), F(1), F(-2)};
  x[5] = std::numeric_limits<F>::max() / F(4);
  for (const char* batches : {"", "0"}) {
    abflag::ScopedOverride runs(prims::sgd::kOverrideEpochBatches,
                                batches[0] ? std::optional<std::string>(batches) : std::nullopt);
    for (double tol : {0.0, 1e-3}) {
      SCOPED_TRACE(std::string("tol ") + std::to_string(tol) + (batches[0] ? " stepwise" : " fused"));
      pool::BufferPool pool(C());
      auto dx = up<F>(pool, x);
      auto dy = up<F>(pool, y);
      SgdParams p;
      p.loss = Loss::SquaredError;
      p.learning_rate = LearningRate::Constant;
      p.eta0 = 0.01;
      p.max_iter = 5;
      p.tol = tol;
      const uint64_t live0 = pool.live_bytes();
      auto r = prims::sgd::sgd_solve<F>(pool, dx, dy, n, d, p);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), PrimError::Kind::Overflow);
      EXPECT_EQ(r.error().prim(), "sgd_solve");
      EXPECT_EQ(pool.live_bytes(), live0);
      // The same data at an ordinary scale fits to finite weights.
      auto xs = x;
      xs[5] = F(3);
      auto dxs = up<F>(pool, xs);
      auto ok = prims::sgd::sgd_solve<F>(pool, dxs, dy, n, d, p);
      ASSERT_TRUE(ok);
      for (F v : ok->first.to_host(pool)) EXPECT_TRUE(std::isfinite(v));
    }
  }
}
