// Host pieces of the decomposition, covariance and projection estimators:
// batch ranges and the default batch size of incremental PCA, whitening
// scales, the Johnson–Lindenstrauss bound, the precision's pseudo-inverse
// cut-off, and the Ledoit–Wolf sums (against a plain host evaluation, and
// bit for bit across thread counts); and the one-pass centred projection of
// PCA's transform against centring followed by the device product. The
// estimators themselves are checked against scikit-learn in tests/py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "algos/covariance/ledoit_wolf.hpp"
#include "algos/decomposition/incremental_pca.hpp"
#include "algos/projection/bound.hpp"
#include "device/abflag.hpp"
#include "device/device_array.hpp"
#include "device/launch_blocks.hpp"
#include "device/pool.hpp"
#include "prims/centred_projection.hpp"
#include "prims/gemm.hpp"
#include "test_util.hpp"

namespace ipca = zorv_algos::decomposition::incremental_pca;
namespace cov = zorv_algos::covariance;
namespace proj = zorv_algos::projection;

namespace {

using Ranges = std::vector<std::pair<size_t, size_t>>;

TEST(IncrementalPcaHost, GenBatches) {
  struct Case {
    size_t n, b, m;
    Ranges want;
  };
  const Case cases[] = {
      {12, 4, 2, {{0, 4}, {4, 8}, {8, 12}}},
      {10, 4, 3, {{0, 4}, {4, 10}}},
      {7, 10, 2, {{0, 7}}},
      {8, 4, 0, {{0, 4}, {4, 8}}},
      {9, 4, 1, {{0, 4}, {4, 8}, {8, 9}}},
      {9, 4, 2, {{0, 4}, {4, 9}}},
      {1, 1, 1, {{0, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ipca::gen_batches(c.n, c.b, c.m), c.want) << c.n << " " << c.b << " " << c.m;
}

// Without a configured batch size every stack of a fit fits in 256 rows:
// the first batch, and every later batch under the k components kept.
TEST(IncrementalPcaHost, DefaultBatchKeepsEveryStackWithin256Rows) {
  EXPECT_EQ(ipca::default_batch_size(3, 2), 15u);
  EXPECT_EQ(ipca::default_batch_size(64, 10), 236u);
  EXPECT_EQ(ipca::default_batch_size(52, 2), 252u);
  for (size_t cols : {1, 7, 32, 51, 52, 64})
    for (size_t k = 1; k <= cols; k += 3)
      for (size_t rows : {size_t(1), cols, size_t(255), size_t(256), size_t(1000), size_t(1797)}) {
        if (rows < k) continue;
        const auto ranges = ipca::gen_batches(rows, ipca::default_batch_size(cols, k), k);
        for (size_t i = 0; i < ranges.size(); ++i) {
          const size_t n = ranges[i].second - ranges[i].first;
          EXPECT_LE(i == 0 ? n : k + n + 1, 256u) << cols << " " << k << " " << rows << " " << i;
          EXPECT_GE(n, std::min(rows, k));
        }
      }
}

TEST(IncrementalPcaHost, WhitenScales) {
  zorv_prims::incremental_svd::IncrementalSvdState st;
  st.n_components = 4;
  st.explained_variance = {4.0, 1e-12, 2e-12, std::nan("")};
  EXPECT_EQ(ipca::whiten_scales(false, st), (std::vector<double>{1, 1, 1, 1}));
  const auto s = ipca::whiten_scales(true, st);
  EXPECT_EQ(s[0], 0.5);
  EXPECT_EQ(s[1], 1.0);
  EXPECT_DOUBLE_EQ(s[2], 1.0 / std::sqrt(2e-12));
  EXPECT_EQ(s[3], 1.0);
}

TEST(ProjectionHost, JohnsonLindenstraussBound) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double n, eps;
    uint64_t want;
  };
  const Case cases[] = {
      {1000, 0.1, 5920}, {1e6, 0.1, 11841}, {100, 0.5, 221}, {2, 0.1, 594}, {100, 0.1, 3947},
      {1, 0.1, 0},       {0, 0.1, 0},       {0.5, 0.1, 0},   {std::nan(""), 0.1, 0},
  };
  for (const auto& c : cases) {
    auto got = proj::johnson_lindenstrauss_min_dim(c.n, c.eps);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.n << " " << c.eps;
  }
  // A bound of 2⁶⁴ or more has no count: refused with its value, neither
  // saturated nor wrapped.
  struct Past {
    double n, eps;
    std::string shown;  // n_samples, eps and the bound as the refusal shows them
  };
  const Past past[] = {
      {1e6, 1e-9, "n_samples = 1000000 and eps = 0.000000001 is 110524084537396903936"},
      {1e30, 1e-9,
       "n_samples = 1000000000000000019884624838656 and eps = 0.000000001 is 552620422686984503296"},
      {inf, 0.1, "n_samples = inf and eps = 0.1 is inf"},
      // eps² underflows: an infinite bound, not a converted infinity.
      {10, 1e-170, "is inf"},
  };
  const std::string head = "estimator 'random_projection': the Johnson-Lindenstrauss bound for ";
  const std::string tail = ", too large (must be <= 18446744073709551615)";
  for (const auto& c : past) {
    auto got = proj::johnson_lindenstrauss_min_dim(c.n, c.eps);
    ASSERT_FALSE(got) << *got;
    const std::string m = got.error().message();
    EXPECT_EQ(m.rfind(head, 0), 0u) << m;
    EXPECT_EQ(m.substr(m.size() - c.shown.size() - tail.size()), c.shown + tail) << m;
  }
  EXPECT_FALSE(proj::eps_is_valid(0.0));
  EXPECT_FALSE(proj::eps_is_valid(1.0));
  EXPECT_FALSE(proj::eps_is_valid(std::nan("")));
  EXPECT_TRUE(proj::eps_is_valid(0.5));
  auto r = proj::resolve_n_components("gaussian_random_projection", std::nullopt, 0.1, 1, 7, 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "estimator 'gaussian_random_projection': the Johnson-Lindenstrauss bound of 1 row is 0 components: fit "
            "at least 2 rows or give n_components");
  r = proj::resolve_n_components("gaussian_random_projection", 0, 0.1, 5, 7, 100);
  EXPECT_EQ(r.error().message(), "estimator 'gaussian_random_projection': n_components = 0 is invalid (must be >= 1)");
  r = proj::resolve_n_components("gaussian_random_projection", 10, 0.1, 5, 7, 100);
  EXPECT_EQ(r.value(), 10u);  // more components than features
  r = proj::resolve_n_components("sparse_random_projection", 5, 2.0, 1, 7, 100);
  EXPECT_EQ(r.error().message(), "estimator 'random_projection': eps = 2 is invalid (must be 0 < eps < 1)");
  // The most that one storage binding holds is taken, one more is refused
  // by its count; so is a bound past it, naming eps.
  EXPECT_EQ(proj::resolve_n_components("gaussian_random_projection", 100, 0.1, 5, 7, 100).value(), 100u);
  for (const uint64_t n : {uint64_t(101), uint64_t(1) << 40, UINT64_MAX}) {
    r = proj::resolve_n_components("gaussian_random_projection", n, 0.1, 5, 7, 100);
    EXPECT_EQ(r.error().message(), "estimator 'gaussian_random_projection': n_components = " + std::to_string(n) +
                                       " is out of range (must be 1..=100 = the components of 7 features one "
                                       "storage binding holds)");
  }
  // 4·ln(1000) / (0.5²/2 − 0.5³/3) = 331.6: 331 components.
  EXPECT_EQ(proj::resolve_n_components("sparse_random_projection", std::nullopt, 0.5, 1000, 1, 331).value(), 331u);
  r = proj::resolve_n_components("sparse_random_projection", std::nullopt, 0.5, 1000, 1, 330);
  EXPECT_EQ(r.error().message(),
            "estimator 'sparse_random_projection': the Johnson-Lindenstrauss bound of 1000 rows at eps = 0.5 is 331 "
            "components, more than the 330 components of 1 feature one storage binding holds: raise eps or give "
            "n_components");
  r = proj::resolve_n_components("sparse_random_projection", 1, 0.5, 1000, 40000000, 0);
  EXPECT_EQ(r.error().message(),
            "estimator 'sparse_random_projection': one component of 40000000 features is more than one storage "
            "binding holds");
}

// The pseudo-inverse drops only eigenvalues that are zero to the working
// precision, |λ| ≤ p·eps·max|λ|, whatever the scale: 1e-7 of the largest is
// kept in f64 and dropped in f32 (3·eps = 3.6e-7), just above the cut-off is
// kept and at it dropped; negative eigenvalues keep their sign.
TEST(CovarianceHost, PseudoInverseCutOffIsRelative) {
  const std::vector<double> e{1, 0, 0, 0, 1, 0, 0, 0, 1};  // identity eigenvectors
  const double tiny = std::numeric_limits<double>::min();
  const double e64 = std::numeric_limits<double>::epsilon(), e32 = std::numeric_limits<float>::epsilon();
  struct Case {
    double eps, second;  // eps of the width; the second eigenvalue relative to the first (2)
    bool kept;
  };
  const Case cases[] = {{e64, 1e-7, true}, {e32, 1e-7, false}, {e32, 1e-5, true},
                        {e32, 3 * e32 * 1.0000001, true}, {e32, 3 * e32, false}, {e64, 3 * e64, false}};
  for (const auto& c : cases)
    for (double scale : {1.0, 1e-12, 1e-200, 1e200}) {
      const auto p = cov::pseudo_inverse({2 * scale, 2 * c.second * scale, 0.0}, e, 3, c.eps, tiny);
      EXPECT_DOUBLE_EQ(p[0], 0.5 / scale) << scale;
      if (c.kept) {
        EXPECT_DOUBLE_EQ(p[4], 1.0 / (2 * c.second * scale)) << c.second << " " << scale;
      } else {
        EXPECT_EQ(p[4], 0.0) << c.second << " " << scale;
      }
      EXPECT_EQ(p[8], 0.0) << scale;
    }
  const auto q = cov::pseudo_inverse({-4.0, 2.0, 0.0}, e, 3, e32, tiny);
  EXPECT_EQ(q[0], -0.25);
  EXPECT_EQ(q[4], 0.5);
}

// Plain evaluation of the Ledoit–Wolf formulas in the order they are stated.
cov::Shrunk reference(const std::vector<double>& x, size_t n, size_t p) {
  std::vector<double> s(p * p);
  for (size_t i = 0; i < p; ++i)
    for (size_t j = 0; j < p; ++j) {
      double a = 0;
      for (size_t k = 0; k < n; ++k) a += x[k * p + i] * x[k * p + j];
      s[i * p + j] = a;
    }
  double t = 0, b = 0, d = 0;
  for (size_t j = 0; j < p; ++j) t += s[j * p + j] / double(n);
  for (size_t i = 0; i < p; ++i)
    for (size_t j = 0; j < p; ++j) {
      double a = 0;
      for (size_t k = 0; k < n; ++k) a += (x[k * p + j] * x[k * p + j]) * (x[k * p + i] * x[k * p + i]);
      b += a;
    }
  for (double v : s) d += v * v;
  const double mu = t / double(p), dn = d / (double(n) * double(n));
  const double beta = (b / double(n) - dn) * (1.0 / (double(n) * double(p)));
  const double delta = ((mu * double(p)) * mu + (dn - t * (mu + mu))) / double(p);
  double sh = std::min(beta, delta) / delta;
  sh = std::min(1.0, std::max(0.0, sh));
  cov::Shrunk r{sh, std::vector<double>(p * p)};
  for (size_t e = 0; e < p * p; ++e) r.covariance[e] = s[e] / double(n) * (1 - sh);
  for (size_t j = 0; j < p; ++j) r.covariance[j * p + j] += mu * sh;
  return r;
}

TEST(CovarianceHost, LedoitWolfSumsSameBitsForEveryThreadCount) {
  for (auto [n, p] : {std::pair<size_t, size_t>{300, 13}, {130, 64}, {5, 1}, {70, 3}}) {
    auto x = zorv_test::noise<double>(n * p, n + p, -2.0, 3.0);
    // Centre the columns so that the data looks like what the fit passes.
    for (size_t j = 0; j < p; ++j) {
      double m = 0;
      for (size_t k = 0; k < n; ++k) m += x[k * p + j];
      m /= double(n);
      for (size_t k = 0; k < n; ++k) x[k * p + j] -= m;
    }
    const auto one = *cov::ledoit_wolf_host(x, n, p, 1);
    const auto ref = reference(x, n, p);
    EXPECT_NEAR(one.shrinkage, ref.shrinkage, 1e-12);
    for (size_t e = 0; e < p * p; ++e) ASSERT_NEAR(one.covariance[e], ref.covariance[e], 1e-12) << n << "x" << p;
    for (unsigned t : {2u, 3u, 8u, 64u}) {
      const auto many = *cov::ledoit_wolf_host(x, n, p, t);
      EXPECT_EQ(std::bit_cast<uint64_t>(many.shrinkage), std::bit_cast<uint64_t>(one.shrinkage)) << t;
      EXPECT_EQ(many.covariance, one.covariance) << t;
    }
  }
  // Constant data: shrinkage 0 and a zero matrix, without an error.
  const auto z = *cov::ledoit_wolf_host(std::vector<double>(12, 0.0), 4, 3, 4);
  EXPECT_EQ(z.shrinkage, 0.0);
  EXPECT_EQ(z.covariance, std::vector<double>(9, 0.0));
}

// ---- the centred projection of PCA's transform ----

template <class F>
class CentredProjection : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(CentredProjection, Widths);

// Bit for bit the device product of the rows centred in F with the axes
// transposed, on shapes that take both reading forms (columns a multiple of
// 4 or not) and every block of outputs (up to 4, up to 8, more), row counts
// that leave a partial block, one row, and the largest shapes PCA keeps (256
// features, 64 components); the pool gets back every temporary.
TYPED_TEST(CentredProjection, SameBitsAsCentringThenProduct) {
  using F = TypeParam;
  namespace cp = zorv_prims::centred_projection;
  using zorv_device::device_array::DeviceArray;
  zorv_device::pool::BufferPool pool(zorv_test::client());
  struct Shape {
    size_t rows, cols, nc;
  };
  const Shape shapes[] = {{1, 1, 1},   {37, 4, 2},    {100, 13, 3}, {65, 7, 8},     {257, 64, 10},
                          {3001, 30, 17}, {50, 256, 40}, {16, 64, 64}, {9, 256, 64}, {20000, 64, 10}};
  uint64_t seed = 90;
  for (const auto& sh : shapes) {
    const std::string what = std::to_string(sh.rows) + "x" + std::to_string(sh.cols) + " nc " + std::to_string(sh.nc);
    const auto x = zorv_test::noise<F>(sh.rows * sh.cols, seed++, -3.0, 5.0);
    const auto mean = zorv_test::noise<F>(sh.cols, seed++, 0.0, 2.0);
    const auto axes = zorv_test::noise<F>(sh.nc * sh.cols, seed++);
    std::vector<F> xc(x.size());
    for (size_t i = 0; i < sh.rows; ++i)
      for (size_t k = 0; k < sh.cols; ++k) xc[i * sh.cols + k] = F(double(x[i * sh.cols + k]) - double(mean[k]));
    auto dx = *DeviceArray<F>::from_host(pool, x);
    auto dxc = *DeviceArray<F>::from_host(pool, xc);
    auto dm = *DeviceArray<F>::from_host(pool, mean);
    auto da = *DeviceArray<F>::from_host(pool, axes);
    auto ct = cp::upload_axes<F>(pool, axes, sh.nc, sh.cols);
    ASSERT_TRUE(ct.has_value()) << what;
    const uint64_t live = pool.live_bytes();
    auto y = cp::project<F>(pool, dx, sh.rows, sh.cols, dm, *ct, sh.nc);
    ASSERT_TRUE(y.has_value()) << what << ": " << y.error().message();
    auto want = *zorv_prims::gemm::gemm<F>(pool, dxc, sh.rows, sh.cols, da, sh.cols, sh.nc, false, true);
    const auto got = y->to_host(pool), ref = want.to_host(pool);
    ASSERT_EQ(got.size(), sh.rows * sh.nc) << what;
    ASSERT_EQ(ref.size(), got.size()) << what;
    EXPECT_EQ(std::memcmp(got.data(), ref.data(), got.size() * sizeof(F)), 0) << what;
    {
      // Cut into launches of a few row blocks each: the same bits.
      zorv_device::abflag::ScopedOverride cap(zorv_device::kOverrideLaunchWork, "100000");
      auto cut = cp::project<F>(pool, dx, sh.rows, sh.cols, dm, *ct, sh.nc);
      ASSERT_TRUE(cut.has_value()) << what;
      const auto c = cut->to_host(pool);
      EXPECT_EQ(std::memcmp(c.data(), got.data(), got.size() * sizeof(F)), 0) << what;
      cut->release(pool);
    }
    y->release(pool);
    want.release(pool);
    EXPECT_EQ(pool.live_bytes(), live) << what;
    for (auto* a : {&dx, &dxc, &dm, &da, &*ct}) a->release(pool);
  }
}

// No rows give an empty result; a mismatched x, mean or axis array is refused.
TYPED_TEST(CentredProjection, EmptyAndShapeErrors) {
  using F = TypeParam;
  namespace cp = zorv_prims::centred_projection;
  using zorv_device::device_array::DeviceArray;
  using zorv_core::error::PrimError;
  zorv_device::pool::BufferPool pool(zorv_test::client());
  auto dm = *DeviceArray<F>::from_host(pool, zorv_test::noise<F>(6, 1));
  auto ct = *cp::upload_axes<F>(pool, zorv_test::noise<F>(3 * 6, 2), 3, 6);
  auto none = *DeviceArray<F>::from_host(pool, std::vector<F>{});
  auto y = cp::project<F>(pool, none, 0, 6, dm, ct, 3);
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(y->len, 0u);
  y->release(pool);
  auto x = *DeviceArray<F>::from_host(pool, zorv_test::noise<F>(4 * 6, 3));
  struct Case {
    size_t rows, cols, nc;
    const DeviceArray<F>* mean;
    const char* msg;
  };
  auto short_mean = *DeviceArray<F>::from_host(pool, zorv_test::noise<F>(5, 4));
  const Case cases[] = {
      {5, 6, 3, &dm, "primitive 'x' shape mismatch: rows(5) * cols(6) = 30 != len(24)"},
      {4, 6, 3, &short_mean, "primitive 'mean' shape mismatch: rows(1) * cols(6) = 6 != len(5)"},
      {4, 6, 5, &dm, "primitive 'axes' shape mismatch: rows(6) * cols(5) = 30 != len(24)"},
      {4, 6, 0, &dm, "primitive 'axes' shape mismatch: rows(6) * cols(0) = 0 != len(24)"},
  };
  for (const auto& c : cases) {
    auto r = cp::project<F>(pool, x, c.rows, c.cols, *c.mean, ct, c.nc);
    ASSERT_FALSE(r.has_value()) << c.msg;
    EXPECT_EQ(r.error().kind(), PrimError::Kind::ShapeMismatch);
    EXPECT_EQ(r.error().message(), c.msg);
  }
  for (auto* a : {&dm, &ct, &none, &x, &short_mean}) a->release(pool);
  EXPECT_EQ(pool.live_bytes(), 0u);
}

}  // namespace
