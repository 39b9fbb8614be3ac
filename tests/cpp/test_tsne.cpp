// Exact t-SNE: the distance and gradient drivers against host references in
// the kernels' own order of operations, their worked examples, errors, split
// loops equal to one launch bit for bit; the host steps (joint probabilities,
// layouts, gains) and the estimator's phases, limits and errors.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <thread>
#include <vector>

#include "algos/decomposition/pca.hpp"
#include "algos/manifold/tsne.hpp"
#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/interrupt.hpp"
#include "device/launch_blocks.hpp"
#include "device/pool.hpp"
#include "prims/rng.hpp"
#include "prims/tsne.hpp"
#include "test_util.hpp"

using namespace zorv_device;
using device_array::DeviceArray;
using zorv_core::error::PrimError;
namespace pt = zorv_prims::tsne;
namespace mt = zorv_algos::manifold::tsne;

namespace {

pool::BufferPool& P() {
  static pool::BufferPool p(runtime::active_client());
  return p;
}

template <class F>
DeviceArray<F> up(const std::vector<F>& v) {
  return *DeviceArray<F>::from_host(P(), v);
}

template <class F>
std::vector<F> sqdist_ref(const std::vector<F>& x, size_t n, size_t d) {
  std::vector<F> out(n * n);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      F s = F(0);
      for (size_t k = 0; k < d; ++k) {
        const F diff = x[i * d + k] - x[j * d + k];
        s = s + diff * diff;
      }
      out[i * n + j] = s;
    }
  return out;
}

// The gradient in f64 from the definition.
std::vector<double> grad_ref(const std::vector<double>& y, const std::vector<double>& p, size_t n, size_t d,
                             double dof, double* qsum_out) {
  std::vector<double> num(n * n, 0.0);
  double qsum = 0.0;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      if (i == j) continue;
      double s = 0.0;
      for (size_t k = 0; k < d; ++k) s += (y[i * d + k] - y[j * d + k]) * (y[i * d + k] - y[j * d + k]);
      num[i * n + j] = std::pow(1.0 + s / dof, -(dof + 1.0) / 2.0);
      qsum += num[i * n + j];
    }
  *qsum_out = qsum;
  std::vector<double> g(n * d, 0.0);
  for (size_t i = 0; i < n; ++i)
    for (size_t k = 0; k < d; ++k) {
      double acc = 0.0;
      for (size_t j = 0; j < n; ++j)
        if (j != i)
          acc += (p[i * n + j] - std::max(num[i * n + j] / qsum, 0x1.0p-52)) * num[i * n + j] *
                 (y[i * d + k] - y[j * d + k]);
      g[i * d + k] = 2.0 * (dof + 1.0) / dof * acc;
    }
  return g;
}

template <class F>
std::vector<F> as(const std::vector<double>& v) {
  return std::vector<F>(v.begin(), v.end());
}

template <class F>
class TsneTyped : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(TsneTyped, Widths);

TYPED_TEST(TsneTyped, SquaredDistanceMatchesDifferencesAndSplitsBitForBit) {
  using F = TypeParam;
  // Worked example, then a 17-row case (two workgroups per axis), then d = 0.
  auto two = pt::squared_distance<F>(P(), up<F>({0, 0, 3, 4}), 2, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->to_host(P()), (std::vector<F>{0, 25, 25, 0}));
  two->release(P());

  const size_t n = 17, d = 23;
  const auto x = zorv_test::noise<F>(n * d, 7, -3.0, 3.0);
  auto one = pt::squared_distance<F>(P(), up<F>(x), n, d);
  ASSERT_TRUE(one);
  const auto got = one->to_host(P());
  one->release(P());
  EXPECT_EQ(got, sqdist_ref(x, n, d));
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(got[i * n + i], F(0));
    for (size_t j = 0; j < n; ++j) EXPECT_EQ(got[i * n + j], got[j * n + i]);
  }
  for (const bool by_work : {false, true}) {
    // Feature ranges of the loop budget, or blocks of 16 rows each over every
    // feature range (a launch work budget of one unit).
    abflag::ScopedOverride budget(by_work ? kOverrideLaunchWork : capability::kOverrideLoopBudget,
                                  std::string(by_work ? "1" : "5"));
    auto split = pt::squared_distance<F>(P(), up<F>(x), n, d);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->to_host(P()), got);
    split->release(P());
  }
  auto zero = pt::squared_distance<F>(P(), up<F>(std::vector<F>{}), 3, 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->to_host(P()), std::vector<F>(9, F(0)));
  zero->release(P());

  auto bad = pt::squared_distance<F>(P(), up<F>(x), n, d + 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "primitive 'x' shape mismatch: rows(17) * cols(24) = 408 != len(391)");
}

TYPED_TEST(TsneTyped, GradientWorkedExamples) {
  using F = TypeParam;
  // n = 2, d = 1, y = (0, 1), dof = 1: numerators (0, .5, .5, 0), qsum 1.
  auto g = pt::tsne_gradient<F>(P(), up<F>({0, 1}), up<F>({0, 0.5, 0.5, 0}), 2, 1, 1.0);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->qnum.to_host(P()), (std::vector<F>{0, 0.5, 0.5, 0}));
  EXPECT_EQ(g->qsum, 1.0);
  // out(0) = 4 · (0.5 − 0.5) · 0.5 · (0 − 1) = 0.
  EXPECT_EQ(g->grad, (std::vector<F>{0, 0}));
  g->qnum.release(P());

  // dof = 2: a pair at squared distance 1 has 1.5^-1.5.
  auto g2 = pt::tsne_gradient<F>(P(), up<F>({0, 1}), up<F>({0, 0.25, 0.25, 0}), 2, 1, 2.0);
  ASSERT_TRUE(g2);
  const auto q2 = g2->qnum.to_host(P());
  EXPECT_NEAR(double(q2[1]), 0.5443310539518174, (std::is_same_v<F, float> ? 1e-7 : 1e-15));
  EXPECT_EQ(q2[0], F(0));
  g2->qnum.release(P());

  // All points equal: every off-diagonal numerator is 1.
  const size_t n = 6;
  auto ge = pt::tsne_gradient<F>(P(), up<F>(std::vector<F>(n * 2, F(0.25))), up<F>(std::vector<F>(n * n, F(0.01))),
                                 n, 2, 1.0);
  ASSERT_TRUE(ge);
  EXPECT_EQ(ge->qsum, double(n * (n - 1)));
  ge->qnum.release(P());

  // A NaN coordinate: the sum is NaN and qsum falls to 2^-52.
  auto gn = pt::tsne_gradient<F>(P(), up<F>({0, F(NAN), 1, 2}), up<F>({0, .5, .5, 0}), 2, 2, 1.0);
  ASSERT_TRUE(gn);
  EXPECT_EQ(gn->qsum, 0x1.0p-52);
  gn->qnum.release(P());
}

TYPED_TEST(TsneTyped, GradientMatchesDefinitionAndSplitsBitForBit) {
  using F = TypeParam;
  const double tol = std::is_same_v<F, float> ? 2e-4 : 1e-10;
  for (size_t d : {size_t(1), size_t(2), size_t(3), size_t(6)}) {
    const size_t n = 37;
    const double dof = std::max(double(d) - 1.0, 1.0);
    const auto yh = zorv_test::noise<double>(n * d, 11 + d, -2.0, 2.0);
    auto ph = zorv_test::noise<double>(n * n, 5, 0.0, 1.0);
    const double ps = std::accumulate(ph.begin(), ph.end(), 0.0);
    for (auto& v : ph) v /= ps;
    const auto y = as<F>(yh);
    const auto p = as<F>(ph);
    double qref = 0.0;
    const auto ref = grad_ref(std::vector<double>(y.begin(), y.end()), std::vector<double>(p.begin(), p.end()), n,
                              d, dof, &qref);
    auto g = pt::tsne_gradient<F>(P(), up<F>(y), up<F>(p), n, d, dof);
    ASSERT_TRUE(g);
    EXPECT_NEAR(g->qsum, qref, qref * tol);
    double scale = 0.0;
    for (double v : ref) scale = std::max(scale, std::fabs(v));
    for (size_t k = 0; k < n * d; ++k) EXPECT_NEAR(double(g->grad[k]), ref[k], scale * tol) << k;
    const auto qn = g->qnum.to_host(P());
    g->qnum.release(P());

    // The four kernels of the definition, and both forms split over launches
    // of a few loop iterations each, give the same bits as the fused pair.
    auto same = [&](pt::GradientPath path) {
      auto s = pt::tsne_gradient<F>(P(), up<F>(y), up<F>(p), n, d, dof, path);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->grad, g->grad);
      EXPECT_EQ(s->qsum, g->qsum);
      EXPECT_EQ(s->qnum.to_host(P()), qn);
      s->qnum.release(P());
    };
    same(pt::GradientPath::Separate);
    {
      // One column (or one block of 16 rows) a launch under a launch work
      // budget of one unit.
      abflag::ScopedOverride cap(kOverrideLaunchWork, "1");
      same(pt::GradientPath::Separate);
      same(pt::GradientPath::Fused);
    }
    abflag::ScopedOverride budget(capability::kOverrideLoopBudget, "5");
    same(pt::GradientPath::Separate);
    same(pt::GradientPath::Fused);
  }
}

TYPED_TEST(TsneTyped, GradientErrors) {
  using F = TypeParam;
  auto msg = [](auto r) { return r ? std::string("ok") : r.error().message(); };
  EXPECT_EQ(msg(pt::tsne_gradient<F>(P(), up<F>({1, 2, 3}), up<F>({0}), 1, 3, 1.0)),
            "primitive 'tsne' needs at least 2 rows, got 1");
  EXPECT_EQ(msg(pt::tsne_gradient<F>(P(), up<F>(std::vector<F>{}), up<F>(std::vector<F>{}), 0, 2, 1.0)),
            "primitive 'tsne' needs at least 2 rows, got 0");
  EXPECT_EQ(msg(pt::tsne_gradient<F>(P(), up<F>({0, 1, 2, 3}), up<F>({0, 1, 1}), 2, 2, 1.0)),
            "primitive 'p' shape mismatch: rows(2) * cols(2) = 4 != len(3)");
  EXPECT_EQ(msg(pt::tsne_gradient<F>(P(), up<F>({0, 1}), up<F>({0, 1, 1, 0}), size_t(1) << 33, 2, 1.0)),
            "primitive 'p' geometry overflows usize: 8589934592 * 8589934592 does not fit in usize");
  // Matrices past one binding are refused before any work.
  const size_t n = 17;  // 17·17·size > 1024 for both widths
  auto y = up<F>(std::vector<F>(n * 2));
  auto p = up<F>(std::vector<F>(n * n));
  abflag::ScopedOverride bind(capability::kOverrideMaxBinding, "1024");
  EXPECT_EQ(msg(pt::tsne_gradient<F>(P(), y, p, n, 2, 1.0)),
            "primitive 'p' needs " + std::to_string(n * n * sizeof(F)) +
                " bytes, more than the device's largest storage binding (1024 bytes)");
}

// ---- host steps ---------------------------------------------------------------

TEST(TsneHost, JointProbabilitiesAreSymmetricFlooredAndNormalised) {
  const size_t n = 30, d = 4;
  const auto x = zorv_test::noise<double>(n * d, 3, -1.0, 1.0);
  const auto d2 = sqdist_ref(x, n, d);
  const auto p = mt::joint_probabilities(d2, n, 5.0).value();
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      sum += p[i * n + j];
      if (i == j) {
        EXPECT_EQ(p[i * n + j], 0.0);
      } else {
        EXPECT_EQ(p[i * n + j], p[j * n + i]);
        EXPECT_GE(p[i * n + j], 0x1.0p-52);
      }
    }
  EXPECT_NEAR(sum, 1.0, 1e-12);
  // The search reads the distances rounded to f32.
  auto nudged = d2;
  for (auto& v : nudged) v = double(float(v));
  EXPECT_EQ(mt::joint_probabilities(nudged, n, 5.0).value(), p);
  // The same on one and on eight host threads.
  {
    abflag::ScopedOverride one("ZORV_CPU_UNITS", "1");
    EXPECT_EQ(mt::joint_probabilities(d2, n, 5.0).value(), p);
  }
  // A point far from every other: its exponentials underflow and the row
  // divides by 1e-8 instead of 0; the result stays finite.
  std::vector<double> far(4, 0.0);
  far[1] = far[2] = 1e6;
  const auto pf = mt::joint_probabilities(far, 2, 1.5).value();
  for (double v : pf) EXPECT_TRUE(std::isfinite(v));
}

// Asked to stop, the search of the affinities ends as an error value, not
// as a matrix of rows left unsearched; once the stop is over the same call
// gives the whole result.
TEST(TsneHost, JointProbabilitiesAskedToStopAreAnError) {
  const size_t n = 40, d = 3;
  const auto d2 = sqdist_ref(zorv_test::noise<double>(n * d, 8, -1.0, 1.0), n, d);
  const auto want = mt::joint_probabilities(d2, n, 6.0).value();
  namespace ir = zorv_device::interrupt;
  ir::set_probe(+[] { return true; });
  {
    ir::Watch watch;
    std::this_thread::sleep_for(ir::kProbeInterval * 2);
    ASSERT_TRUE(ir::requested());
    const auto r = mt::joint_probabilities(d2, n, 6.0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), zorv_core::error::PrimError::Kind::Interrupted);
    EXPECT_EQ(r.error().message(), "primitive 'tsne affinities' stopped: the work was interrupted");
  }
  ir::set_probe(nullptr);
  EXPECT_EQ(mt::joint_probabilities(d2, n, 6.0).value(), want);
}

TEST(TsneHost, RandomLayoutIsBoxMullerOfSplitMix) {
  const auto y = mt::random_layout(3, 1, 9);  // odd count: the last value is a cosine
  ASSERT_EQ(y.size(), 3u);
  zorv_prims::rng::SplitMix64 r(9);
  double u1 = std::max(r.next_f64(), 2.2250738585072014e-308), u2 = r.next_f64();
  double rr = std::sqrt(std::log(u1) * -2.0), th = u2 * 6.283185307179586;
  EXPECT_EQ(y[0], std::cos(th) * rr * 1e-4);
  EXPECT_EQ(y[1], std::sin(th) * rr * 1e-4);
  u1 = std::max(r.next_f64(), 2.2250738585072014e-308);
  u2 = r.next_f64();
  rr = std::sqrt(std::log(u1) * -2.0);
  th = u2 * 6.283185307179586;
  EXPECT_EQ(y[2], std::cos(th) * rr * 1e-4);
}

TEST(TsneHost, GainsGrowOnSignChangeAndShrinkOtherwise) {
  std::vector<double> y{0, 0, 0}, upd{1, -1, 0}, gains{1, 1, 0.011};
  const std::vector<double> g{-1, -1, 1};
  const double norm = mt::apply_step(y, upd, gains, g, 0.5, 10.0);
  EXPECT_DOUBLE_EQ(gains[0], 1.2);   // opposite signs: +0.2
  EXPECT_DOUBLE_EQ(gains[1], 0.8);   // same sign: ×0.8
  EXPECT_DOUBLE_EQ(gains[2], 0.01);  // product 0: ×0.8, floored at 0.01
  EXPECT_DOUBLE_EQ(upd[0], 0.5 - 10.0 * (1.2 * -1));
  EXPECT_DOUBLE_EQ(y[0], upd[0]);
  EXPECT_DOUBLE_EQ(norm, std::sqrt(1.2 * 1.2 + 0.8 * 0.8 + 0.01 * 0.01));
}

TEST(TsneHost, EmptyPhaseEvaluatesNothing) {
  std::vector<double> y(4), p(4);
  auto r = mt::gradient_descent<float>(P(), y, p, 2, 2, 1.0, 0.5, 1.0, 1e-7, 5, 5, 250);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, std::numeric_limits<double>::max());
  EXPECT_EQ(r->second, 4u);
  r = mt::gradient_descent<float>(P(), y, p, 2, 2, 1.0, 0.5, 1.0, 1e-7, 0, 0, 250);
  EXPECT_EQ(r->second, 0u);
}

// ---- the estimator --------------------------------------------------------------

template <class F>
zorv_algos::error::AlgoResult<mt::Tsne<F, zorv_algos::manifold::Fitted>> fit_with(const std::vector<F>& x, size_t n, size_t d,
                                                                mt::TsneBuilder b) {
  auto unfit = b.build<F>();
  EXPECT_TRUE(unfit);
  auto dx = up<F>(x);
  auto r = mt::fit<F>(std::move(*unfit), P(), dx, nullptr, n, d);
  dx.release(P());
  return r;
}

TYPED_TEST(TsneTyped, FitPhasesAndDivergence) {
  using F = TypeParam;
  const size_t n = 40, d = 5;
  const auto x = zorv_test::noise<F>(n * d, 21, -1.0, 1.0);
  mt::TsneBuilder b;
  b.perplexity = 8.0;
  b.max_iter = 1;
  auto one = fit_with<F>(x, n, d, b);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->n_iter_, 0u);
  b.max_iter = 300;
  auto r = fit_with<F>(x, n, d, b);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->embedding_->len, n * 2);
  EXPECT_GT(r->n_iter_, 249u);
  EXPECT_LE(r->n_iter_, 299u);
  // The divergence is the one of the returned embedding against P.
  const auto emb = r->embedding_->to_host(P());
  auto d2 = pt::squared_distance<F>(P(), up<F>(x), n, d);
  const auto dh = d2->to_host(P());
  d2->release(P());
  const auto p = mt::joint_probabilities(std::vector<double>(dh.begin(), dh.end()), n, 8.0).value();
  std::vector<double> num(n * n, 0.0);
  double qs = 0.0;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j)
      if (i != j) {
        double s = 0.0;
        for (size_t k = 0; k < 2; ++k) s += std::pow(double(emb[i * 2 + k]) - double(emb[j * 2 + k]), 2);
        num[i * n + j] = 1.0 / (1.0 + s);
        qs += num[i * n + j];
      }
  const double kl = mt::kl_from_numerators(p, num, qs, n);
  EXPECT_NEAR(r->kl_divergence_, kl, kl * (std::is_same_v<F, float> ? 1e-4 : 1e-9));
}

TYPED_TEST(TsneTyped, FitErrors) {
  using F = TypeParam;
  auto msg = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
  mt::TsneBuilder b;
  EXPECT_EQ(msg(fit_with<F>(std::vector<F>(10), 5, 3, b)),
            "estimator primitive error: primitive 'x' shape mismatch: rows(5) * cols(3) = 15 != len(10)");
  EXPECT_EQ(msg(fit_with<F>(std::vector<F>(10), 5, 2, b)),
            "estimator 'tsne': perplexity = 30 must be less than n_samples = 5");
  b.perplexity = 0.5;
  EXPECT_EQ(msg(fit_with<F>(std::vector<F>(3), 1, 3, b)),
            "estimator 'tsne': needs at least 2 rows, got 1");
  b.perplexity = 2.0;
  // The PCA start's count is refused by TSNE before any launch (the
  // distances, the affinities): on the PCA estimator's path, and past 64
  // columns, where the start is the random one but the count stays bounded.
  const uint64_t launches = runtime::active_client().stats().launches;
  b.n_components = 4;
  EXPECT_EQ(msg(fit_with<F>(zorv_test::noise<F>(30, 1), 10, 3, b)),
            "estimator 'tsne': n_components = 4 is out of range (must be 1..=3 = min(n_samples, n_features))");
  b.n_components = 11;
  EXPECT_EQ(msg(fit_with<F>(zorv_test::noise<F>(10 * 70, 2), 10, 70, b)),
            "estimator 'tsne': n_components = 11 is out of range (must be 1..=10 = min(n_samples, n_features))");
  EXPECT_EQ(runtime::active_client().stats().launches, launches);
  b.n_components = 2;
  {
    abflag::ScopedOverride bind(capability::kOverrideMaxBinding, "1024");
    EXPECT_EQ(msg(fit_with<F>(zorv_test::noise<F>(17 * 3, 1), 17, 3, b)),
              "estimator primitive error: primitive 'p' needs " + std::to_string(17 * 17 * sizeof(F)) +
                  " bytes, more than the device's largest storage binding (1024 bytes)");
  }
  mt::TsneBuilder bad;
  bad.early_exaggeration = 0.999;
  EXPECT_EQ(bad.build<F>().error().message(),
            "estimator 'tsne': early_exaggeration = 0.999 is invalid (must be finite and >= 1)");
  bad = {};
  bad.early_exaggeration = 1.0;
  EXPECT_TRUE(bad.build<F>());
  bad.learning_rate = 0.0;
  EXPECT_EQ(bad.build<F>().error().message(),
            "estimator 'tsne': learning_rate = 0 is invalid (must be finite and > 0)");
  bad = {};
  bad.perplexity = NAN;
  EXPECT_EQ(bad.build<F>().error().message(), "estimator 'tsne': perplexity = NaN is invalid (must be finite and > 0)");
  bad = {};
  bad.max_iter = 0;
  EXPECT_EQ(bad.build<F>().error().message(), "estimator 'tsne': max_iter = 0 is invalid (must be >= 1)");
  bad.n_components = 0;
  EXPECT_EQ(bad.build<F>().error().message(), "estimator 'tsne': n_components = 0 is invalid (must be >= 1)");
}

// Past the SVD's row limit the PCA layout comes from the scatter matrix's
// eigenvectors: the same projection as the PCA estimator's.
TYPED_TEST(TsneTyped, ScatterProjectionEqualsPca) {
  using F = TypeParam;
  const size_t n = 200, d = 7, nc = 3;
  auto x = zorv_test::noise<F>(n * d, 17, -1.0, 1.0);
  for (size_t i = 0; i < n; ++i) x[i * d] *= F(4), x[i * d + 1] *= F(2);  // distinct leading axes
  auto dx = up<F>(x);
  auto s = mt::scatter_projection<F>(P(), dx, n, d, nc);
  ASSERT_TRUE(s) << s.error().message();
  namespace pca = zorv_algos::decomposition::pca;
  pca::PcaBuilder pb;
  pb.n_components = nc;
  auto f = pca::fit<F>(pb.build<F>(), P(), dx, nullptr, n, d);
  ASSERT_TRUE(f);
  auto t = f->transform(P(), dx, n, d);
  const auto ref = t->to_host(P());
  t->release(P());
  const double tol = std::is_same_v<F, float> ? 2e-3 : 1e-8;
  for (size_t k = 0; k < n * nc; ++k) EXPECT_NEAR((*s)[k], double(ref[k]), tol) << k;
  dx.release(P());
}

}  // namespace
