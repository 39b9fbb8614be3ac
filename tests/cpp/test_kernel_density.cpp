// Kernel density's host pieces: the Lanczos lgamma against the C library,
// the normalising constants against closed forms and quadrature, the
// bandwidth rules; and the estimator's checks and slices on the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "algos/density/kernel_density.hpp"
#include "prims/kernel_sums.hpp"
#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "test_util.hpp"

namespace kd = zorv_algos::density::kernel_density;
using zorv_device::device_array::DeviceArray;
using zorv_device::pool::BufferPool;

namespace {

constexpr double kPi = 3.141592653589793;

// The radial integral of a profile over [0, 1] in d dimensions by composite
// Simpson's rule (the integrands are smooth on [0, 1]).
template <class Fn>
double radial(Fn profile, int d) {
  const int steps = 20000;
  const double hstep = 1.0 / steps;
  double s = 0.0;
  for (int i = 0; i <= steps; ++i) {
    const double r = i * hstep;
    const double w = (i == 0 || i == steps) ? 1.0 : (i % 2 ? 4.0 : 2.0);
    s += w * std::pow(r, d - 1) * profile(r);
  }
  return s * hstep / 3.0;
}

double log_sphere(int d) { return std::log(2.0) + 0.5 * d * std::log(kPi) - std::lgamma(0.5 * d); }

}  // namespace

TEST(KernelDensityHost, LgammaMatchesTheCLibrary) {
  for (int d = 1; d <= 200; ++d)
    for (double x : {0.5 * d + 1.0, 0.5 * d, double(d)}) {
      const double want = std::lgamma(x);
      EXPECT_NEAR(kd::lgamma(x), want, 1e-14 * std::max(1.0, std::fabs(want))) << "x = " << x;
    }
  // Below 0.5 through the reflection formula (positive arguments: the
  // formula is the log of the signed gamma function).
  for (double x : {0.25, 0.1, 0.01})
    EXPECT_NEAR(kd::lgamma(x), std::lgamma(x), 1e-13 * std::max(1.0, std::fabs(std::lgamma(x)))) << x;
  EXPECT_NEAR(kd::lgamma(1.0), 0.0, 1e-15);
  EXPECT_NEAR(kd::lgamma(2.0), 0.0, 1e-15);
  EXPECT_NEAR(kd::lgamma(0.5), 0.5 * std::log(kPi), 1e-15);
}

TEST(KernelDensityHost, OneDimensionalFactors) {
  // exp(-log_norm) at h = 1 in one dimension.
  const double want[6] = {std::sqrt(2 * kPi), 2.0, 4.0 / 3.0, 2.0, 1.0, 4.0 / kPi};
  for (uint8_t k = 0; k < 6; ++k) EXPECT_NEAR(kd::kde_log_norm(k, 1, 1.0), -std::log(want[k]), 2e-15) << int(k);
  EXPECT_DOUBLE_EQ(kd::kde_log_norm(kd::kGaussian, 1, 1.0), -0.9189385332046727);
  EXPECT_NEAR(kd::kde_log_norm(kd::kTophat, 2, 1.0), -1.1447298858494002, 1e-15);
  // The bandwidth enters as -d ln h.
  EXPECT_NEAR(kd::kde_log_norm(kd::kLinear, 5, 0.25) - kd::kde_log_norm(kd::kLinear, 5, 1.0), -5 * std::log(0.25),
              1e-13);
}

TEST(KernelDensityHost, NormalisersMatchQuadratureInEveryDimension) {
  // ln of each profile's integral over R^d is ln|S^(d-1)| + ln of its radial
  // integral; the exponential's runs to infinity: Gamma(d) exactly.
  for (int d : {1, 2, 3, 4, 5, 8, 13, 30, 64}) {
    SCOPED_TRACE(::testing::Message() << "d = " << d);
    const double ls = log_sphere(d);
    const double want[6] = {
        0.5 * d * std::log(2 * kPi),
        ls + std::log(radial([](double) { return 1.0; }, d)),
        ls + std::log(radial([](double r) { return 1.0 - r * r; }, d)),
        ls + std::lgamma(double(d)),
        ls + std::log(radial([](double r) { return 1.0 - r; }, d)),
        ls + std::log(radial([](double r) { return std::cos(kPi * r / 2); }, d)),
    };
    for (uint8_t k = 0; k < 6; ++k) {
      const double got = -kd::kde_log_norm(k, size_t(d), 1.0);
      EXPECT_NEAR(got, want[k], 1e-9 * std::max(1.0, std::fabs(want[k]))) << "kernel " << int(k);
    }
  }
}

TEST(KernelDensityHost, BandwidthRules) {
  EXPECT_DOUBLE_EQ(kd::resolve_bandwidth(kd::kRuleScott, 9.0, 100, 1), 0.3981071705534972);
  EXPECT_DOUBLE_EQ(kd::resolve_bandwidth(kd::kRuleSilverman, 9.0, 100, 1), 0.42168460634274996);
  EXPECT_EQ(kd::resolve_bandwidth(kd::kRuleNumeric, 9.0, 100, 1), 9.0);
}

// The device path: fit checks; row sums split over launches and query rows
// scored in slices give the same scores.
template <class F>
class KernelDensityDevice : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(KernelDensityDevice, Widths);

TYPED_TEST(KernelDensityDevice, FitChecksAndSlicedScores) {
  using F = TypeParam;
  BufferPool pool(zorv_test::client());
  const size_t n = 1030, d = 3, m = 41;
  auto hx = zorv_test::noise<F>(n * d, 3, -2.0, 2.0);
  auto hq = zorv_test::noise<F>(m * d, 4, -2.5, 2.5);
  auto x = DeviceArray<F>::from_host(pool, hx).value();
  auto q = DeviceArray<F>::from_host(pool, hq).value();

  kd::KernelDensityBuilder b;
  b.bandwidth = 0.0;
  auto bad = kd::fit<F>(b.template build<F>(), pool, x, nullptr, n, d);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "estimator 'kernel_density': bandwidth = 0 is invalid (must be > 0)");
  auto shape = kd::fit<F>(b.template build<F>(), pool, x, nullptr, n, 4);
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().message(),
            "estimator primitive error: primitive 'x' shape mismatch: rows(1030) * cols(4) = 4120 != len(3090)");

  namespace cap = zorv_device::capability;
  using zorv_device::abflag::ScopedOverride;
  const double tol = sizeof(F) == 4 ? 2e-5 : 1e-12;
  for (uint8_t kernel : {kd::kGaussian, kd::kExponential, kd::kEpanechnikov, kd::kCosine}) {
    SCOPED_TRACE(::testing::Message() << "kernel " << int(kernel));
    b.kernel = kernel;
    b.bandwidth = 0.9;
    auto est = kd::fit<F>(b.template build<F>(), pool, x, nullptr, n, d).value();
    auto score = [&] { return est.score_samples(pool, q, m, d).value().to_host(pool); };
    const auto whole = score();
    std::vector<F> chunked, sliced;
    {
      // Each row's 258 groups of four columns over two launches (a loop
      // budget of 24 leaves one group a lane beside the tree).
      ScopedOverride o(cap::kOverrideLoopBudget, "24");
      chunked = score();
    }
    {
      // 7 query rows of products a slice.
      ScopedOverride s(cap::kOverrideMaxBinding, std::to_string(7 * n * sizeof(F)));
      sliced = score();
    }
    ASSERT_EQ(chunked.size(), m);
    ASSERT_EQ(sliced.size(), m);
    size_t finite = 0;
    for (size_t i = 0; i < m; ++i) {
      if (std::isinf(whole[i])) {
        EXPECT_EQ(chunked[i], whole[i]) << i;
        EXPECT_EQ(sliced[i], whole[i]) << i;
        continue;
      }
      ++finite;
      const double w = double(whole[i]), t = tol * std::max(1.0, std::fabs(w));
      EXPECT_NEAR(double(chunked[i]), w, t) << i;
      EXPECT_NEAR(double(sliced[i]), w, t) << i;
    }
    EXPECT_GT(finite, m / 2);
    // One query row of products past the binding is refused.
    ScopedOverride s(cap::kOverrideMaxBinding, std::to_string(n * sizeof(F) - 1));
    auto r = est.score_samples(pool, q, m, d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "estimator primitive error: primitive 'kernel_density' needs " +
                                       std::to_string(zorv_prims::kernel_sums::row_stride(n) * sizeof(F)) +
                                       " bytes, more than the device's largest storage binding (" +
                                       std::to_string(n * sizeof(F) - 1) + " bytes)");
  }
  x.release(pool);
  q.release(pool);
}

// Gaussian log-densities in long double from the coordinate differences:
// the log-sum-exp of -r^2 / (2 h^2) over the training rows, less ln n and
// (d / 2) ln(2 pi h^2).
template <class F>
std::vector<long double> gaussian_reference(const std::vector<F>& x, size_t n, const std::vector<F>& q, size_t m,
                                            size_t d, long double h) {
  std::vector<long double> out(m);
  for (size_t i = 0; i < m; ++i) {
    std::vector<long double> lk(n);
    long double top = -INFINITY;
    for (size_t j = 0; j < n; ++j) {
      long double r2 = 0.0L;
      for (size_t c = 0; c < d; ++c) {
        const long double t = (long double)(q[i * d + c]) - (long double)(x[j * d + c]);
        r2 += t * t;
      }
      lk[j] = -r2 / (2.0L * h * h);
      top = std::max(top, lk[j]);
    }
    long double s = 0.0L;
    for (long double v : lk) s += std::exp(v - top);
    out[i] = top + std::log(s) - std::log((long double)(n)) -
             0.5L * (long double)(d) * std::log(2.0L * 3.14159265358979323846L * h * h);
  }
  return out;
}

// Pairs whose squared distance overflows the width: training data with one
// value far beyond the others scores every row finitely (the kernel sum of
// the huge row is its own term); a query row far from all training rows has
// a finite log-density where the bandwidth is as wide, density 0 (-inf) where
// it is not, and the other query rows keep their bits.
TYPED_TEST(KernelDensityDevice, OverflowingPairsDoNotPoisonOtherRows) {
  using F = TypeParam;
  BufferPool pool(zorv_test::client());
  const size_t n = 60, d = 5;
  const bool f32 = sizeof(F) == 4;
  const F big = f32 ? F(1e37) : F(1e300);
  const double tol = f32 ? 1e-5 : 1e-12;
  auto hx = zorv_test::noise<F>(n * d, 21, -2.0, 2.0);
  auto near = [&](long double want, F got, size_t i) {
    ASSERT_TRUE(std::isfinite(double(got))) << i;
    EXPECT_NEAR(double(got), double(want), tol * std::max(1.0, std::fabs(double(want)))) << i;
  };
  {
    std::vector<F> wide = hx;
    wide[3 * d + 1] = big;
    auto x = DeviceArray<F>::from_host(pool, std::span<const F>(wide)).value();
    kd::KernelDensityBuilder b;
    auto est = kd::fit<F>(b.template build<F>(), pool, x, nullptr, n, d).value();
    const auto got = est.score_samples(pool, x, n, d).value().to_host(pool);
    const auto want = gaussian_reference<F>(wide, n, wide, n, d, 1.0L);
    for (size_t i = 0; i < n; ++i) near(want[i], got[i], i);
    x.release(pool);
  }
  auto x = DeviceArray<F>::from_host(pool, std::span<const F>(hx)).value();
  const size_t m = 6;
  std::vector<F> hq(hx.begin(), hx.begin() + m * d);
  hq[2 * d + 3] = big;
  auto q = DeviceArray<F>::from_host(pool, std::span<const F>(hq)).value();
  std::vector<F> hq_small(hq);
  hq_small[2 * d + 3] = F(0);
  auto q_small = DeviceArray<F>::from_host(pool, std::span<const F>(hq_small)).value();
  for (const double h : {1.0, f32 ? 1e30 : 1e290}) {
    SCOPED_TRACE(::testing::Message() << "bandwidth " << h);
    kd::KernelDensityBuilder b;
    b.bandwidth = h;
    auto est = kd::fit<F>(b.template build<F>(), pool, x, nullptr, n, d).value();
    const auto got = est.score_samples(pool, q, m, d).value().to_host(pool);
    const auto plain = est.score_samples(pool, q_small, m, d).value().to_host(pool);
    const auto want = gaussian_reference<F>(hx, n, hq, m, d, (long double)(h));
    for (size_t i = 0; i < m; ++i) {
      if (i != 2) {
        EXPECT_EQ(std::memcmp(&got[i], &plain[i], sizeof(F)), 0) << i;
      } else if (h == 1.0) {
        EXPECT_EQ(got[i], -std::numeric_limits<F>::infinity());
      } else {
        near(want[i], got[i], i);
      }
    }
  }
  x.release(pool);
  q.release(pool);
  q_small.release(pool);
}
