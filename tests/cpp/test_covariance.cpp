// The covariance driver against a host form of np.cov(x, rowvar=False,
// ddof=ddof), its degenerate data, its argument checks and its use of the
// pool; the Ledoit-Wolf estimator on data in tiny, huge and exact units.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "algos/covariance/ledoit_wolf.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "prims/covariance.hpp"
#include "prims/reduce.hpp"

using namespace zorv_device;
namespace prims = zorv_prims;
using device_array::DeviceArray;
using prims::covariance::covariance;
using zorv_core::error::PrimError;

namespace {

runtime::Client& C() { return runtime::active_client(); }

// np.cov(x, rowvar=False, ddof=ddof) in double, with two-pass centring.
template <class F>
std::vector<double> reference(const std::vector<F>& x, size_t n, size_t d, uint32_t ddof) {
  std::vector<double> mean(d, 0.0), cov(d * d, 0.0);
  for (size_t s = 0; s < n; ++s)
    for (size_t j = 0; j < d; ++j) mean[j] += double(x[s * d + j]);
  for (auto& m : mean) m /= double(n);
  for (size_t s = 0; s < n; ++s)
    for (size_t i = 0; i < d; ++i)
      for (size_t j = 0; j < d; ++j)
        cov[i * d + j] += (double(x[s * d + i]) - mean[i]) * (double(x[s * d + j]) - mean[j]);
  for (auto& c : cov) c /= double(n) - double(ddof);
  return cov;
}

template <class F>
std::vector<F> run(pool::BufferPool& pool, const std::vector<F>& x, size_t n, size_t d, uint32_t ddof) {
  auto dx = *DeviceArray<F>::from_host(pool, x);
  auto r = covariance<F>(pool, dx, n, d, ddof, std::nullopt);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r) return {};
  EXPECT_EQ(r->len, d * d);
  auto h = r->to_host(pool);
  r->release(pool);
  dx.release(pool);
  return h;
}

// The error bound scales with the variances involved: |c_ij| <= sqrt(c_ii c_jj).
template <class F>
void expect_matches(const std::vector<F>& got, const std::vector<double>& want, size_t d, const char* what) {
  ASSERT_EQ(got.size(), d * d) << what;
  const double rel = std::is_same_v<F, float> ? 3e-5 : 1e-12;
  for (size_t i = 0; i < d; ++i)
    for (size_t j = 0; j < d; ++j) {
      double scale = std::sqrt(want[i * d + i] * want[j * d + j]) + 1e-30;
      ASSERT_NEAR(double(got[i * d + j]), want[i * d + j], rel * scale) << what << " (" << i << "," << j << ")";
    }
}

template <class F>
std::vector<F> sample_matrix(size_t n, size_t d, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> scale(d), shift(d);
  for (size_t j = 0; j < d; ++j) scale[j] = 0.5 + double(j % 5), shift[j] = double(j % 7) - 3.0;
  std::vector<F> x(n * d);
  for (size_t s = 0; s < n; ++s) {
    double common = g(rng);  // correlates the columns
    for (size_t j = 0; j < d; ++j) x[s * d + j] = F(shift[j] + scale[j] * (g(rng) + 0.5 * common));
  }
  return x;
}

template <class F>
class Covariance : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::is_same_v<F, double> && !capability::feature_enabled(capability::kKindF64))
      GTEST_SKIP() << "device without float64";
  }
};
using ElemTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Covariance, ElemTypes);

}  // namespace

TYPED_TEST(Covariance, MatchesNumpyFormOnRandomData) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  struct Case {
    size_t n, d;
    uint32_t ddof;
  } cases[] = {{5, 1, 1}, {2, 3, 1}, {50, 7, 0}, {200, 33, 1}, {3, 70, 2}, {1000, 64, 0}, {4097, 5, 3}};
  for (auto c : cases) {
    auto x = sample_matrix<F>(c.n, c.d, unsigned(c.n * 31 + c.d));
    auto got = run(pool, x, c.n, c.d, c.ddof);
    expect_matches(got, reference(x, c.n, c.d, c.ddof), c.d, "random");
  }
}

TYPED_TEST(Covariance, DegenerateData) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  {
    // One sample with ddof 0: every centred value is 0, so is the result.
    auto got = run(pool, std::vector<F>{F(3), F(-1), F(2.5)}, 1, 3, 0);
    EXPECT_EQ(got, std::vector<F>(9, F(0)));
  }
  {
    // Constant columns (1 and 3 of 4) give zero rows and columns, up to the
    // rounding of their means; the other entries are unaffected.
    const size_t n = 300, d = 4;
    auto x = sample_matrix<F>(n, d, 9);
    for (size_t s = 0; s < n; ++s) x[s * d + 1] = F(0.1), x[s * d + 3] = F(-7);
    auto got = run(pool, x, n, d, 1);
    auto want = reference(x, n, d, 1);
    for (size_t k : {1u, 3u})
      for (size_t j = 0; j < d; ++j) {
        EXPECT_NEAR(double(got[k * d + j]), 0.0, 1e-6) << k << "," << j;
        EXPECT_NEAR(double(got[j * d + k]), 0.0, 1e-6) << j << "," << k;
      }
    const double rel = std::is_same_v<F, float> ? 3e-5 : 1e-12;
    for (size_t i : {0u, 2u})
      for (size_t j : {0u, 2u}) EXPECT_NEAR(double(got[i * d + j]), want[i * d + j], rel * want[0]) << i << "," << j;
  }
  {
    // Columns far from zero: the centring keeps the small spread.
    const size_t n = 400, d = 3;
    auto x = sample_matrix<F>(n, d, 4);
    for (auto& v : x) v = F(double(v) + 1000.0);
    expect_matches(run(pool, x, n, d, 0), reference(x, n, d, 0), d, "offset");
  }
  {
    // The f32 factor is the float nearest the double quotient: 1 / 3 here.
    // Column (0, 1, 2): centred (-1, 0, 1), product 2.
    auto got = run(pool, std::vector<F>{F(0), F(1), F(2)}, 3, 1, 0);
    EXPECT_EQ(got[0], F(2) * F(1.0 / 3.0));
    // ddof 1: divisor 2.
    got = run(pool, std::vector<F>{F(0), F(1), F(2)}, 3, 1, 1);
    EXPECT_EQ(got[0], F(1));
  }
}

TYPED_TEST(Covariance, ArgumentChecksInOrderWithoutDeviceWork) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  auto x6 = *DeviceArray<F>::from_host(pool, std::vector<F>(6, F(1)));
  auto empty = *DeviceArray<F>::from_host(pool, std::vector<F>{});
  auto out4 = *DeviceArray<F>::from_host(pool, std::vector<F>(4, F(0)));
  auto out5 = *DeviceArray<F>::from_host(pool, std::vector<F>(5, F(0)));
  const auto misses = pool.misses, hits = pool.hits;
  const auto launches = C().stats().launches;
  struct Case {
    const DeviceArray<F>* a;
    size_t n, d;
    uint32_t ddof;
    const DeviceArray<F>* out;
    PrimError::Kind kind;
    const char* msg;
  } cases[] = {
      {&empty, 0, 3, 0, nullptr, PrimError::Kind::ShapeMismatch,
       "primitive 'a' has no rows (cols = 3)"},
      {&empty, 3, 0, 0, nullptr, PrimError::Kind::ShapeMismatch,
       "primitive 'a' has no columns (rows = 3)"},
      {&x6, 2, 2, 0, nullptr, PrimError::Kind::ShapeMismatch,
       "primitive 'a' shape mismatch: rows(2) * cols(2) = 4 != len(6)"},
      {&x6, size_t(1) << 33, size_t(1) << 33, 0, nullptr, PrimError::Kind::ShapeMismatch, nullptr},
      {&x6, 3, 2, 3, nullptr, PrimError::Kind::DimensionMismatch,
       "primitive dimension mismatch (n_samples-ddof): lhs declares 3, rhs declares 3"},
      {&x6, 6, 1, 7, nullptr, PrimError::Kind::DimensionMismatch,
       "primitive dimension mismatch (n_samples-ddof): lhs declares 6, rhs declares 7"},
      {&x6, 3, 2, 0, &out5, PrimError::Kind::ShapeMismatch,
       "primitive 'out' shape mismatch: rows(2) * cols(2) = 4 != len(5)"},
      // A bad ddof is reported before a bad out.
      {&x6, 3, 2, 4, &out5, PrimError::Kind::DimensionMismatch,
       "primitive dimension mismatch (n_samples-ddof): lhs declares 3, rhs declares 4"},
  };
  for (const auto& c : cases) {
    std::optional<DeviceArray<F>> out;
    if (c.out) out = *c.out;
    auto r = covariance<F>(pool, *c.a, c.n, c.d, c.ddof, std::move(out));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    if (c.msg) {
      EXPECT_EQ(r.error().message(), c.msg);
    }
  }
  {
    auto r = covariance<F>(pool, x6, 1, 6, 1, std::nullopt);  // n = ddof = 1
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "primitive dimension mismatch (n_samples-ddof): lhs declares 1, rhs declares 1");
  }
  EXPECT_EQ(pool.misses, misses);
  EXPECT_EQ(pool.hits, hits);
  EXPECT_EQ(C().stats().launches, launches);
  (void)out4;
}

TYPED_TEST(Covariance, WritesIntoGivenOutAndReturnsTemporaries) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  const size_t n = 40, d = 6;
  auto x = sample_matrix<F>(n, d, 2);
  auto dx = *DeviceArray<F>::from_host(pool, x);
  auto out = *DeviceArray<F>::from_host(pool, std::vector<F>(d * d, F(-5)));
  const auto handle = out.handle;
  const auto live = pool.live_bytes();
  auto r = covariance<F>(pool, dx, n, d, 1, out);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->handle, handle);
  EXPECT_EQ(r->len, d * d);
  // The means and the centred copy went back to the pool.
  EXPECT_EQ(pool.live_bytes(), live);
  expect_matches(r->to_host(pool), reference(x, n, d, 1), d, "into out");
  // A second call without out reuses the pooled temporaries.
  const auto misses = pool.misses;
  auto r2 = covariance<F>(pool, dx, n, d, 1, std::nullopt);
  ASSERT_TRUE(r2);
  EXPECT_EQ(pool.live_bytes(), live + d * d * sizeof(F));
  EXPECT_LE(pool.misses, misses + 1);  // at most the new result buffer
  expect_matches(r2->to_host(pool), reference(x, n, d, 1), d, "pooled");
}

TEST(CovarianceLarge, PastSixteenMillionElementsRunsFolded) {
  // 262,150 x 64 = 16,777,600 elements: the centring needs more than 65,535
  // workgroups of 256.
  pool::BufferPool pool(C());
  const size_t n = 262'150, d = 64;
  std::vector<float> x(n * d);
  for (size_t s = 0; s < n; ++s)
    for (size_t j = 0; j < d; ++j) x[s * d + j] = float(int((s * (j + 3) + j * 7) % 23) - 11) * 0.25f;
  auto got = run(pool, x, n, d, 1);
  auto want = reference(x, n, d, 1);
  const double tol = 1e-4;
  for (size_t i = 0; i < d; ++i)
    for (size_t j = 0; j < d; ++j) {
      double scale = std::sqrt(want[i * d + i] * want[j * d + j]);
      ASSERT_NEAR(double(got[i * d + j]), want[i * d + j], tol * scale) << i << "," << j;
    }
}

// Given the column means (as column_reduce gives them), the result is the
// same bits as the form that reduces them itself; means of a wrong length
// are refused.
TYPED_TEST(Covariance, GivenMeansGiveTheSameBits) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  const size_t n = 300, d = 9;
  auto x = sample_matrix<F>(n, d, 5);
  auto dx = *DeviceArray<F>::from_host(pool, x);
  auto means = std::move(**prims::reduce::column_reduce<F>(pool, dx, n, d, prims::reduce::kOpMean, 1));
  auto a = *covariance<F>(pool, dx, n, d, 1, std::nullopt);
  auto b = *prims::covariance::covariance_with_means<F>(pool, dx, n, d, 1, means, std::nullopt);
  EXPECT_EQ(a.to_host(pool), b.to_host(pool));
  auto short_means = *DeviceArray<F>::from_host(pool, std::vector<F>(d - 1, F(0)));
  auto r = prims::covariance::covariance_with_means<F>(pool, dx, n, d, 1, short_means, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "primitive 'means' shape mismatch: rows(1) * cols(9) = 9 != len(8)");
  for (auto* arr : {&a, &b, &means, &short_means, &dx}) arr->release(pool);
  EXPECT_EQ(pool.live_bytes(), 0u);
}

// ---- the Ledoit-Wolf estimator on data in any units ----------------------------

namespace {

namespace lw = zorv_algos::covariance;

template <class F>
zorv_algos::error::AlgoResult<lw::LedoitWolf<F, lw::Fitted>> fit_lw(pool::BufferPool& pool, const std::vector<F>& x,
                                                                    size_t n, size_t p) {
  auto dx = *DeviceArray<F>::from_host(pool, x);
  auto r = lw::fit<F>(lw::LedoitWolfBuilder{}.build<F>(), pool, dx, nullptr, n, p);
  dx.release(pool);
  return r;
}

// scikit-learn's Ledoit-Wolf shrinkage in long double, whose exponent range
// holds fourth powers that double's does not.
long double shrinkage_long_double(const std::vector<double>& x, size_t n, size_t p) {
  std::vector<long double> xc(n * p), mean(p, 0.0L);
  for (size_t k = 0; k < n; ++k)
    for (size_t j = 0; j < p; ++j) mean[j] += x[k * p + j];
  for (auto& m : mean) m /= n;
  for (size_t k = 0; k < n; ++k)
    for (size_t j = 0; j < p; ++j) xc[k * p + j] = x[k * p + j] - mean[j];
  long double trace = 0, beta_ = 0, delta_ = 0;
  for (size_t i = 0; i < p; ++i)
    for (size_t j = 0; j < p; ++j) {
      long double s = 0, b = 0;
      for (size_t k = 0; k < n; ++k) {
        s += xc[k * p + i] * xc[k * p + j];
        b += xc[k * p + i] * xc[k * p + i] * xc[k * p + j] * xc[k * p + j];
      }
      if (i == j) trace += s / n;
      beta_ += b;
      delta_ += s * s;
    }
  delta_ /= (long double)n * n;
  const long double mu = trace / p;
  long double beta = (beta_ / n - delta_) / ((long double)p * n);
  const long double delta = (delta_ - 2 * mu * trace + p * mu * mu) / p;
  beta = std::min(beta, delta);
  return beta == 0 ? 0.0L : beta / delta;
}

}  // namespace

TEST(LedoitWolfUnits, CovarianceBelowTheWidthIsUnderflowNotZeros) {
  // f32 data x1e-25 as the estimator gets them (the module normalises first;
  // the estimator meets such data when their span is past the band): the
  // covariance, ~1e-50, rounds to zero in f32 and is refused as underflow.
  pool::BufferPool pool(C());
  auto x = sample_matrix<float>(40, 3, 7);
  for (auto& v : x) v *= 1e-25f;
  auto r = fit_lw<float>(pool, x, 40, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "estimator 'ledoit_wolf': the products of this data underflow in float32: pass float64 or scaled data");
}

TEST(LedoitWolfUnits, FourthPowersPastDoubleStillGiveTheShrinkage) {
  if (!capability::feature_enabled(capability::kKindF64)) GTEST_SKIP() << "device without float64";
  // Columns x1e-100 and x1e-190: their fourth powers (1e-400 and below)
  // vanish in double as given, which once made the shrinkage 0; on the
  // centred values normalised to [1, 2) the sums hold them.
  pool::BufferPool pool(C());
  const size_t n = 50, p = 3;
  auto x = sample_matrix<double>(n, p, 3);
  const double units[] = {1e-100, 1e-190, 1e-100};
  for (size_t k = 0; k < n; ++k)
    for (size_t j = 0; j < p; ++j) x[k * p + j] *= units[j];
  auto r = fit_lw<double>(pool, x, n, p);
  ASSERT_TRUE(r) << r.error().message();
  const double want = double(shrinkage_long_double(x, n, p));
  ASSERT_GT(want, 0.0);
  EXPECT_NEAR(r->shrinkage(), want, 1e-12 * want);
}

TEST(LedoitWolfUnits, PowersOfTwoGiveTheSameBits) {
  if (!capability::feature_enabled(capability::kKindF64)) GTEST_SKIP() << "device without float64";
  // Data x2^-500 (whose fourth powers leave double) and x2^300: the same
  // shrinkage bits, the covariance moved by exactly 2^-1000 and 2^600.
  pool::BufferPool pool(C());
  const size_t n = 30, p = 4;
  const auto x = sample_matrix<double>(n, p, 5);
  auto base = fit_lw<double>(pool, x, n, p);
  ASSERT_TRUE(base);
  const auto cov = base->covariance(pool);
  for (const int k : {-500, 300}) {
    std::vector<double> xs(x.size());
    for (size_t i = 0; i < x.size(); ++i) xs[i] = std::ldexp(x[i], k);
    auto r = fit_lw<double>(pool, xs, n, p);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->shrinkage(), base->shrinkage()) << k;
    const auto got = r->covariance(pool);
    for (size_t e = 0; e < cov.size(); ++e) EXPECT_EQ(got[e], std::ldexp(cov[e], 2 * k)) << k << " " << e;
  }
}
