// The linear-model estimators below the Python layer: option parsing and the
// lowering into the SGD record, the builders' checks and their order, the
// label rules and maps, the eigenvalue cut-off of least squares, f32 least
// squares on the Gram route against the f64 fit (f64 sums, pairs of floats,
// huge data), least squares on columns in far-apart units, the SVM and
// logistic objectives (values at zero, the failure protocol), the mapping of
// solver failures, and the fitted models' invariants.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "algos/linear/coordinate_descent.hpp"
#include "algos/linear/elastic_net.hpp"
#include "algos/linear/lasso.hpp"
#include "algos/linear/linear_regression.hpp"
#include "algos/linear/linear_svc.hpp"
#include "algos/linear/linear_svr.hpp"
#include "algos/linear/logistic.hpp"
#include "algos/linear/mbsgd_classifier.hpp"
#include "algos/linear/mbsgd_regressor.hpp"
#include "algos/linear/ridge.hpp"
#include "algos/linear/sgd_config.hpp"
#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "test_util.hpp"

namespace al = zorv_algos::linear;
namespace sc = zorv_algos::linear::sgd_config;
using zorv_device::device_array::DeviceArray;
using zorv_device::pool::BufferPool;

namespace {

BufferPool& pool() {
  static BufferPool p(zorv_test::client());
  return p;
}

template <class F>
DeviceArray<F> up(const std::vector<F>& v) {
  return *DeviceArray<F>::from_host(pool(), std::span<const F>(v));
}

template <class T>
std::string err(const T& r) {
  return r ? std::string("<ok>") : r.error().message();
}

// ---- options ------------------------------------------------------------------

TEST(LinearOptions, ParsingIsExactAndAliasesShareAValue) {
  EXPECT_EQ(*sc::parse_loss("log"), *sc::parse_loss("log_loss"));
  EXPECT_EQ(*sc::parse_loss("squared_error"), *sc::parse_loss("squared_loss"));
  EXPECT_EQ(uint8_t(*sc::parse_loss("squared_epsilon_insensitive")), 5);
  EXPECT_EQ(sc::loss_name(*sc::parse_loss("log_loss")), "log");
  EXPECT_EQ(sc::loss_name(*sc::parse_loss("squared_loss")), "squared_error");
  for (const char* bad : {"Hinge", " hinge", "hinge ", "", "log-loss"})
    EXPECT_EQ(err(sc::parse_loss(bad)), std::string("unknown loss '") + bad + "'");
  EXPECT_EQ(err(sc::parse_penalty("L2")), "unknown penalty 'L2'");
  EXPECT_EQ(err(sc::parse_penalty("none")), "unknown penalty 'none'");
  EXPECT_EQ(err(sc::parse_learning_rate("invscale")), "unknown learning_rate 'invscale'");
  EXPECT_EQ(uint8_t(*sc::parse_learning_rate("adaptive")), 3);
}

TEST(LinearOptions, LoweringIntoTheSolverRecord) {
  sc::SgdConfig c;
  c.l1_ratio = 0.15;
  c.epsilon = 0.3;
  c.shuffle = false;
  c.seed = 42;
  struct Row {
    sc::Penalty p;
    double ratio;
    bool has_l1;
  } rows[] = {{sc::Penalty::L1, 1.0, true}, {sc::Penalty::L2, 0.0, false}, {sc::Penalty::Elasticnet, 0.15, true}};
  for (const auto& r : rows) {
    c.penalty = r.p;
    const auto p = sc::lower_config(c);
    EXPECT_EQ(p.l1_ratio, r.ratio);
    EXPECT_EQ(p.has_l1, r.has_l1);
    EXPECT_EQ(p.epsilon, 0.3);
  }
  sc::SgdConfig other = c;
  other.shuffle = true;
  other.seed = 7;
  const auto a = sc::lower_config(c), b = sc::lower_config(other);
  EXPECT_EQ(a.alpha, b.alpha);
  EXPECT_EQ(a.l1_ratio, b.l1_ratio);
  EXPECT_EQ(a.batch_size, b.batch_size);
  // The classifier's builder always sets epsilon to 0.
  al::MBSGDClassifierBuilder cb;
  cb.config.epsilon = 5.0;
  EXPECT_EQ(cb.build<double>()->config.epsilon, 0.0);
}

// ---- builders ------------------------------------------------------------------

TEST(LinearBuilders, SgdChecksInOrder) {
  using L = sc::LearningRate;
  auto reg = [](auto f) {
    al::MBSGDRegressorBuilder b;
    f(b.config);
    return err(b.build<float>());
  };
  auto cls = [](auto f) {
    al::MBSGDClassifierBuilder b;
    f(b.config);
    return err(b.build<double>());
  };
  const std::string R = "estimator 'mbsgd_regressor': ", C = "estimator 'mbsgd_classifier': ";
  EXPECT_EQ(reg([](auto&) {}), "<ok>");
  EXPECT_EQ(cls([](auto&) {}), "<ok>");
  EXPECT_EQ(reg([](auto& c) { c.alpha = -1; c.eta0 = 0; }), R + "alpha = -1 is invalid (must be >= 0)");
  EXPECT_EQ(cls([](auto& c) { c.alpha = 0; }), C + "alpha = 0 is invalid (must be > 0 with learning_rate 'optimal')");
  EXPECT_EQ(cls([](auto& c) { c.alpha = 0; c.penalty = sc::Penalty::Elasticnet; c.l1_ratio = 5; }),
            C + "alpha = 0 is invalid (must be > 0 with learning_rate 'optimal')");
  EXPECT_EQ(cls([](auto& c) { c.alpha = std::nan(""); }), C + "alpha = NaN is invalid (must be >= 0)");
  EXPECT_EQ(reg([](auto& c) { c.alpha = 0; c.learning_rate = L::Constant; }), "<ok>");  // alpha 0 away from 'optimal'
  EXPECT_EQ(reg([](auto& c) { c.penalty = sc::Penalty::L2; c.l1_ratio = 5; }), "<ok>");
  EXPECT_EQ(reg([](auto& c) { c.penalty = sc::Penalty::Elasticnet; c.l1_ratio = 5; c.eta0 = 0; }),
            R + "l1_ratio = 5 is invalid (must be 0 <= l1_ratio <= 1)");
  EXPECT_EQ(cls([](auto& c) { c.eta0 = 0; }), "<ok>");  // eta0 unused by 'optimal'
  EXPECT_EQ(reg([](auto& c) { c.eta0 = 0; c.power_t = INFINITY; }), R + "eta0 = 0 is invalid (must be > 0)");
  EXPECT_EQ(reg([](auto& c) { c.power_t = -2; }), "<ok>");
  EXPECT_EQ(reg([](auto& c) { c.power_t = std::nan(""); }), R + "power_t = NaN is invalid (must be a finite value)");
  EXPECT_EQ(reg([](auto& c) { c.epsilon = -1; c.loss = sc::Loss::Hinge; }), R + "epsilon = -1 is invalid (must be >= 0)");
  EXPECT_EQ(reg([](auto& c) { c.loss = sc::Loss::LogLoss; }), R + "loss 'log' is not valid for this estimator");
  EXPECT_EQ(cls([](auto& c) { c.loss = sc::Loss::SquaredError; }),
            C + "loss 'squared_error' is not valid for this estimator");
}

TEST(LinearBuilders, LeastSquaresAndSvmChecks) {
  EXPECT_EQ(err((al::RidgeBuilder{-0.0, true}.build<float>())), "<ok>");
  EXPECT_EQ(err((al::LassoBuilder{std::nan(""), 0, -1, true}.build<float>())),
            "estimator 'lasso': alpha = NaN is invalid (must be >= 0)");
  EXPECT_EQ(err((al::LassoBuilder{0.5, 0, -1, true}.build<float>())), "<ok>");  // max_iter and tol unchecked
  EXPECT_EQ(err((al::ElasticNetBuilder{-1, 2}.build<double>())), "estimator 'elastic_net': alpha = -1 is invalid (must be >= 0)");
  EXPECT_EQ(err((al::ElasticNetBuilder{1, 1.0}.build<double>())), "<ok>");
  EXPECT_EQ(err((al::ElasticNetBuilder{1, std::nan("")}.build<double>())),
            "estimator 'elastic_net': l1_ratio = NaN is invalid (must be 0 <= l1_ratio <= 1)");
  auto en = *al::ElasticNetBuilder{0.1, 0.3}.build<float>();
  EXPECT_EQ(en.alpha, 0.1f);  // held rounded to F
  EXPECT_EQ(err((al::LogisticRegressionBuilder{INFINITY}.build<float>())), "<ok>");
  EXPECT_EQ(err((al::LogisticRegressionBuilder{0.0}.build<float>())),
            "estimator 'logistic_regression': C = 0 is invalid (must be > 0)");
  al::LinearSVCBuilder svc;
  svc.hyper.loss = sc::Loss::LogLoss;
  svc.hyper.C = -1;
  EXPECT_EQ(err(svc.build<float>()), "estimator 'linear_svc': C = -1 is invalid (must be > 0)");
  svc.hyper.C = 1;
  EXPECT_EQ(err(svc.build<float>()), "estimator 'linear_svc': loss 'log' is not valid for this estimator");
  svc.hyper.loss = sc::Loss::Hinge;
  svc.hyper.penalty = sc::Penalty::Elasticnet;
  EXPECT_EQ(err(svc.build<float>()), "unknown penalty 'elasticnet (LinearSVC supports only l1/l2)'");
  al::LinearSVRBuilder svr;
  svr.epsilon = -0.5;
  svr.hyper.loss = sc::Loss::Hinge;
  EXPECT_EQ(err(svr.build<double>()), "estimator 'linear_svr': epsilon = -0.5 is invalid (must be >= 0)");
  svr.epsilon = 0;
  EXPECT_EQ(err(svr.build<double>()), "estimator 'linear_svr': loss 'hinge' is not valid for this estimator");
  svr.hyper.loss = sc::Loss::EpsilonInsensitive;
  svr.hyper.penalty = sc::Penalty::L1;
  EXPECT_EQ(err(svr.build<double>()), "<ok>");
}

// ---- labels ----------------------------------------------------------------------

TEST(LinearLabels, BinaryRuleAndMaps) {
  auto ok = al::binary_labels("m", std::vector<double>{1.0, -0.0, 0.0, 1.0});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->classes, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(ok->labels, (std::vector<int64_t>{1, 0, 0, 1}));
  const std::string bad = "estimator 'm': invalid labels \u2014 ";
  EXPECT_EQ(err(al::binary_labels("m", std::vector<double>{0, 1.0000005})),
            bad + "labels must be integers (got 1.0000005)");
  EXPECT_EQ(err(al::binary_labels("m", std::vector<double>{-INFINITY, 0})), bad + "labels must be integers (got -inf)");
  // Labels past 64 bits stay distinct and show as passed.
  EXPECT_EQ(err(al::binary_labels("m", std::vector<double>{0x1p70, 0x1p71})),
            bad + "class label 1180591620717411303424 does not fit in i32 (predicted labels are i32)");
  EXPECT_EQ(err(al::binary_labels("m", std::vector<double>{1e20, 0, 1e20})),
            bad + "class label 100000000000000000000 does not fit in i32 (predicted labels are i32)");
  EXPECT_EQ(err(al::binary_labels("m", std::vector<double>{-2147483648.0, 2147483647.0})), "<ok>");
  const std::vector<int64_t> two{-3, 7};
  EXPECT_EQ(al::two_class_map<float>(std::vector<int64_t>{7, -3, 7}, two), (std::vector<float>{1, -1, 1}));
  EXPECT_EQ(al::decision_margins<float>(std::vector<float>{0.5f, -1.0f}, 0.25), (std::vector<double>{0.75, -0.75}));
}

// ---- least squares ----------------------------------------------------------------

TEST(LinearRegressionCutOff, SinglePrecisionDropsEigenvaluesUnderItsRounding) {
  // A collinear column's noise eigenvalue sits near (eps_f32)²·λ₀ in the
  // rotated design's f32 Gram matrix: inverted it would blow up its
  // direction; f32 cuts below (2^10·eps_f32)² = 2^-26 of λ₀. f64 keeps the
  // relative cut of (0.5e-6)² = 2.5e-13.
  EXPECT_TRUE(al::keep_eigenvalue<double>(5e-7, 1.0));
  EXPECT_TRUE(al::keep_eigenvalue<float>(5e-7, 1.0));
  EXPECT_TRUE(al::keep_eigenvalue<float>(1.6e-8, 1.0));
  EXPECT_FALSE(al::keep_eigenvalue<float>(1.4e-8, 1.0));
  EXPECT_FALSE(al::keep_eigenvalue<float>(1e-12, 1.0));
  EXPECT_FALSE(al::keep_eigenvalue<double>(2.4e-13, 1.0));
  EXPECT_TRUE(al::keep_eigenvalue<double>(2.6e-13, 1.0));
  // Relative only: data in tiny units keep their directions.
  EXPECT_TRUE(al::keep_eigenvalue<double>(1e-17, 1e-16));
  EXPECT_TRUE(al::keep_eigenvalue<double>(2.6e-53, 1e-40));
  EXPECT_FALSE(al::keep_eigenvalue<double>(2.4e-53, 1e-40));
  EXPECT_TRUE(al::keep_eigenvalue<float>(2e-30, 1e-24));
  EXPECT_FALSE(al::keep_eigenvalue<double>(std::nan(""), 1.0));
  EXPECT_FALSE(al::keep_eigenvalue<double>(-1.0, 1.0));
}

template <class F>
void check_one_row_and_constant_target() {
  // One row: everything centres to zero, the intercept is that target.
  auto x1 = up<F>({F(2), F(3), F(-1)});
  auto y1 = up<F>({F(7)});
  auto lr = al::fit<F>(al::LinearRegressionBuilder{}.make<F>(), pool(), x1, &y1, 1, 3);
  ASSERT_TRUE(lr) << lr.error().message();
  EXPECT_EQ(lr->intercept(pool()), F(7));
  for (F v : lr->coef_->to_host(pool())) EXPECT_EQ(v, F(0));
  // A constant target under ridge: zero weights, the value as intercept.
  const size_t n = 300, d = 3;
  auto hx = zorv_test::noise<F>(n * d, 5);
  auto x = up<F>(hx);
  auto y = up<F>(std::vector<F>(n, F(4.5)));
  auto r = al::fit<F>(*al::RidgeBuilder{}.build<F>(), pool(), x, &y, n, d);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NEAR(double(r->intercept(pool())), 4.5, 1e-5);
  for (F v : r->coef_->to_host(pool())) EXPECT_NEAR(double(v), 0.0, 1e-5);
}
TEST(LinearRegressionCutOff, OneRowAndConstantTarget) {
  check_one_row_and_constant_target<float>();
  check_one_row_and_constant_target<double>();
}

// f32 on the Gram route (more than 256 rows): a column of ones, one near 10,
// three ordinary ones, one within 4e-4 of another, and a column of zeros:
// cond(X) ≈ 6e4 without an intercept, 5e3 of the centred data with one. The f32 fit must be the f64 fit of the
// same data to f32 rounding, with the sums in f64 (a device with float64)
// and in pairs of floats (float64 hidden); the zero column keeps weight 0.
// Through plain f32 sums (the loop budget lowered as well), whose eigenvalues
// lose the directions past cond ≈ 2^11 to their rounding, the design rotated
// by their eigenvectors and refined on the data keeps every direction: the
// fit follows the f64 fit to within cond·eps_f32 (7e-3 here) of the largest
// weight, 1e-3.
struct GramDesign {
  std::vector<float> x, y;
  size_t n = 400, d = 7;
};
GramDesign offset_design() {
  GramDesign g;
  const auto u = zorv_test::noise<double>(g.n * 5, 11), e = zorv_test::noise<double>(g.n, 12);
  g.x.resize(g.n * g.d);
  g.y.resize(g.n);
  for (size_t r = 0; r < g.n; ++r) {
    const double* a = &u[r * 5];
    const double row[7] = {1.0, 10.0 + a[0], a[1], a[2], a[2] + 4e-4 * a[4], 0.0, a[3]};
    double t = 0.1 * e[r];
    for (size_t j = 0; j < g.d; ++j) {
      g.x[r * g.d + j] = float(row[j]);
      t += double(g.x[r * g.d + j]) * (0.5 + double(j));
    }
    g.y[r] = float(t);
  }
  return g;
}

template <class F>
std::vector<double> lr_coef(const GramDesign& g, bool fit_intercept, double* icpt) {
  std::vector<F> x(g.x.begin(), g.x.end()), y(g.y.begin(), g.y.end());
  auto dx = up<F>(x), dy = up<F>(y);
  al::LinearRegressionBuilder b;
  b.fit_intercept = fit_intercept;
  auto lr = al::fit<F>(b.make<F>(), pool(), dx, &dy, g.n, g.d);
  EXPECT_TRUE(lr) << err(lr);
  if (!lr) return {};
  if (icpt) *icpt = double(lr->intercept(pool()));
  const auto w = lr->coef_->to_host(pool());
  return std::vector<double>(w.begin(), w.end());
}

TEST(LinearRegressionF32Gram, FollowsTheF64FitOnBothDevicePaths) {
  const GramDesign g = offset_design();
  for (bool fi : {false, true}) {
    double b64 = 0.0;
    const auto w64 = lr_coef<double>(g, fi, &b64);
    ASSERT_EQ(w64.size(), g.d);
    double wmax = 0.0;
    for (double v : w64) wmax = std::max(wmax, std::fabs(v));
    struct Path {
      const char* name;
      const char* f64;
      const char* budget;
      double tol;  // of the weights, relative to the largest
    };
    const Path paths[] = {{"wide", nullptr, nullptr, 1e-5}, {"pair", "0", nullptr, 1e-5}, {"plain", "0", "1500", 1e-3}};
    for (const Path& p : paths) {
      std::optional<zorv_device::abflag::ScopedOverride> f64, budget;
      if (p.f64) f64.emplace(zorv_device::capability::kOverrideF64, p.f64);
      if (p.budget) budget.emplace(zorv_device::capability::kOverrideLoopBudget, p.budget);
      double b32 = 0.0;
      const auto w32 = lr_coef<float>(g, fi, &b32);
      ASSERT_EQ(w32.size(), g.d) << p.name;
      double diff = 0.0;
      for (size_t j = 0; j < g.d; ++j) diff = std::max(diff, std::fabs(w32[j] - w64[j]));
      EXPECT_LE(diff, p.tol * wmax) << p.name << " fit_intercept=" << fi;
      EXPECT_EQ(w32[5], 0.0) << p.name;
      if (fi) EXPECT_NEAR(b32, b64, p.tol * std::fabs(b64) + 1e-3) << p.name;
    }
  }
}

// Data past the square root of f32's range (times 2^70, the products past
// 2^128): the f64 sums hold them, the pair sums overflow and the fit is
// formed again from copies scaled by powers of two; both give the weights
// of the unscaled data exactly scaled back.
TEST(LinearRegressionF32Gram, HugeDataOnBothDevicePaths) {
  GramDesign g = offset_design();
  double b_ref = 0.0;
  const auto w_ref = lr_coef<float>(g, true, &b_ref);
  for (float& v : g.x) v = std::ldexp(v, 70);
  for (float& v : g.y) v = std::ldexp(v, 70);
  for (const char* f64 : {static_cast<const char*>(nullptr), "0"}) {
    std::optional<zorv_device::abflag::ScopedOverride> o;
    if (f64) o.emplace(zorv_device::capability::kOverrideF64, f64);
    double b = 0.0;
    const auto w = lr_coef<float>(g, true, &b);
    ASSERT_EQ(w.size(), g.d);
    for (size_t j = 0; j < g.d; ++j) EXPECT_NEAR(w[j], w_ref[j], 1e-6 * std::fabs(w_ref[j]) + 1e-6) << j;
    EXPECT_NEAR(b, std::ldexp(b_ref, 70), 1e-5 * std::ldexp(std::fabs(b_ref), 70));
  }
}

// Columns in units of powers of two far apart (one at 2^-60 in f32, 2^-600 in
// f64, whose squares fall below the range of the sums; others at 2^±20), fitted
// directly, unnormalised: every weight is the weight of the data in units of
// one moved by exactly its column's power, and the intercept is the same, on
// both routes (100 rows: SVD, 400: Gram+eig) and, for f32 on the Gram route,
// on every device path (f64 sums, pairs of floats, plain f32 sums refined).
// Solved as given, the small columns would lose their directions to the
// relative cut-off (weights 0).
template <class F>
void check_columns_in_far_apart_units(const char* path) {
  const size_t d = 4;
  const int small = std::is_same_v<F, float> ? -60 : -600;
  const int units[d] = {small, 20, 0, -20};
  for (size_t n : {size_t(100), size_t(400)}) {
    const auto u = zorv_test::noise<double>(n * d, 21), e = zorv_test::noise<double>(n, 22);
    std::vector<F> x1(n * d), xu(n * d), y(n);
    for (size_t r = 0; r < n; ++r) {
      double t = 0.05 * e[r] + 2.0;
      for (size_t j = 0; j < d; ++j) {
        x1[r * d + j] = F(u[r * d + j] + 0.5 * double(j));
        xu[r * d + j] = std::ldexp(x1[r * d + j], units[j]);
        t += double(x1[r * d + j]) * (1.0 + double(j));
      }
      y[r] = F(t);
    }
    for (bool fi : {true, false}) {
      al::LinearRegressionBuilder b;
      b.fit_intercept = fi;
      auto dx1 = up<F>(x1), dxu = up<F>(xu), dy = up<F>(y);
      auto one = al::fit<F>(b.make<F>(), pool(), dx1, &dy, n, d);
      auto far = al::fit<F>(b.make<F>(), pool(), dxu, &dy, n, d);
      ASSERT_TRUE(one && far) << err(one) << " " << err(far);
      const auto w1 = one->coef_->to_host(pool()), wu = far->coef_->to_host(pool());
      for (size_t j = 0; j < d; ++j)
        EXPECT_EQ(wu[j], std::ldexp(w1[j], -units[j])) << path << " n=" << n << " fi=" << fi << " j=" << j;
      EXPECT_NE(w1[0], F(0));
      EXPECT_EQ(far->intercept(pool()), one->intercept(pool())) << path << " n=" << n << " fi=" << fi;
    }
  }
}

TEST(LinearRegressionColumns, UnitsOfEachColumnCarryThroughExactly) {
  check_columns_in_far_apart_units<double>("f64");
  check_columns_in_far_apart_units<float>("wide");
  {
    zorv_device::abflag::ScopedOverride f64(zorv_device::capability::kOverrideF64, "0");
    check_columns_in_far_apart_units<float>("pair");
    zorv_device::abflag::ScopedOverride budget(zorv_device::capability::kOverrideLoopBudget, "1500");
    check_columns_in_far_apart_units<float>("plain");
  }
}

// Refinement costs a few launches and read-backs, not a loop of them: the
// same fit of a design with a column within 1e-5 of another (cond ≈ 1e5,
// refined) against one without (cond ≈ 2, not refined), f64, on both routes,
// without and with an intercept. Printed for the record.
TEST(LinearRegressionRefinement, CostsAFewLaunchesAndWaits) {
  for (size_t n : {size_t(200), size_t(2000)}) {
    const size_t d = 6;
    const auto u = zorv_test::noise<double>(n * d, 31), e = zorv_test::noise<double>(n, 32);
    std::vector<double> plain(n * d), close(n * d), y(n);
    for (size_t r = 0; r < n; ++r) {
      for (size_t j = 0; j < d; ++j) plain[r * d + j] = close[r * d + j] = u[r * d + j] + 0.25 * double(j);
      close[r * d + d - 1] = close[r * d] + 1e-5 * u[r * d + d - 1];
      y[r] = 0.3 * e[r] + 1.0;
      for (size_t j = 0; j < d; ++j) y[r] += close[r * d + j];
    }
    auto dy = up<double>(y);
    for (bool fi : {false, true}) {
      zorv_device::runtime::ClientStats cost[2];
      for (int k = 0; k < 2; ++k) {
        auto dx = up<double>(k == 0 ? plain : close);
        al::LinearRegressionBuilder b;
        b.fit_intercept = fi;
        const auto before = zorv_test::client().stats();
        auto lr = al::fit<double>(b.make<double>(), pool(), dx, &dy, n, d);
        ASSERT_TRUE(lr) << err(lr);
        const auto after = zorv_test::client().stats();
        cost[k].launches = after.launches - before.launches;
        cost[k].waits = after.waits - before.waits;
      }
      std::printf("n=%zu fit_intercept=%d: launches %llu -> %llu, waits %llu -> %llu\n", n, int(fi),
                  (unsigned long long)cost[0].launches, (unsigned long long)cost[1].launches,
                  (unsigned long long)cost[0].waits, (unsigned long long)cost[1].waits);
      EXPECT_LE(cost[1].launches, cost[0].launches + 8) << n;
      EXPECT_LE(cost[1].waits, cost[0].waits + 3) << n;
    }
  }
}

// A refined fit has the same bits whatever the host's worker count: f64 on
// both routes and f32 on the SVD route, with and without an intercept, the
// design of the test above with a column within 1e-5 of another.
template <class F>
void check_refined_bits_over_worker_counts(const char* path, std::initializer_list<size_t> sizes) {
  for (size_t n : sizes) {
    const size_t d = 6;
    const auto u = zorv_test::noise<double>(n * d, 31), e = zorv_test::noise<double>(n, 32);
    std::vector<F> x(n * d), y(n);
    for (size_t r = 0; r < n; ++r) {
      double t = 0.3 * e[r] + 1.0;
      for (size_t j = 0; j < d; ++j) x[r * d + j] = F(u[r * d + j] + 0.25 * double(j));
      x[r * d + d - 1] = F(double(x[r * d]) + 1e-5 * u[r * d + d - 1]);
      for (size_t j = 0; j < d; ++j) t += double(x[r * d + j]);
      y[r] = F(t);
    }
    auto dx = up<F>(x), dy = up<F>(y);
    for (bool fi : {false, true}) {
      std::vector<std::vector<F>> coefs;
      for (const char* units : {"1", "3", "16"}) {
        setenv("ZORV_CPU_UNITS", units, 1);
        al::LinearRegressionBuilder b;
        b.fit_intercept = fi;
        auto lr = al::fit<F>(b.make<F>(), pool(), dx, &dy, n, d);
        ASSERT_TRUE(lr) << err(lr);
        std::vector<F> w = lr->coef_->to_host(pool());
        w.push_back(lr->intercept(pool()));
        coefs.push_back(std::move(w));
      }
      unsetenv("ZORV_CPU_UNITS");
      EXPECT_EQ(coefs[1], coefs[0]) << path << " n=" << n << " fi=" << fi;
      EXPECT_EQ(coefs[2], coefs[0]) << path << " n=" << n << " fi=" << fi;
    }
  }
}

TEST(LinearRegressionRefinement, SameBitsWhateverTheWorkerCount) {
  check_refined_bits_over_worker_counts<double>("f64", {200, 2000});
  check_refined_bits_over_worker_counts<float>("f32", {200});
}

// ---- ridge: failed solves name their cause ------------------------------------------

TEST(RidgeSolve, SingularSystemTextsAndOverflowedPivots) {
  using zorv_core::error::PrimError;
  const auto e = PrimError::NotPositiveDefinite("cholesky", -3.0, 1, 4.440892098500626e-16);
  EXPECT_EQ(al::singular_system_error(al::SpdSystem::NormalEquations, e).message(),
            "estimator 'ridge': the normal equations are singular (pivot -3e0 ≤ threshold 4.440892098500626e-16 at "
            "index 1): use a larger alpha (alpha > 0) or drop collinear features");
  EXPECT_EQ(al::singular_system_error(al::SpdSystem::KernelSystem, e).message(),
            "estimator 'kernel_ridge': the kernel system is singular or indefinite (pivot -3e0 ≤ threshold "
            "4.440892098500626e-16 at index 1): use a larger alpha (alpha > 0)");
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  struct Row {
    double pivot, threshold;
    bool overflowed;
  };
  for (const Row& r : {Row{-3.0, 1e-16, false}, Row{0.0, 0.0, false}, Row{nan, inf, true}, Row{nan, 1.0, true},
                       Row{-inf, 1.0, true}, Row{1.0, inf, true}})
    EXPECT_EQ(al::pivot_overflowed(PrimError::NotPositiveDefinite("cholesky", r.pivot, 0, r.threshold)), r.overflowed)
        << r.pivot << " " << r.threshold;
  EXPECT_FALSE(al::pivot_overflowed(PrimError::NonFinite("cholesky")));
}

// Ridge weights and intercept of row-major x (n × d) and y on the host, in
// long double: the centred normal equations by Gaussian elimination.
std::pair<std::vector<long double>, long double> host_ridge(const std::vector<double>& x, const std::vector<double>& y,
                                                            size_t n, size_t d, double alpha) {
  std::vector<long double> xm(d, 0.0L), a(d * d, 0.0L), b(d, 0.0L);
  long double ym = 0.0L;
  for (size_t i = 0; i < n; ++i) {
    ym += y[i];
    for (size_t j = 0; j < d; ++j) xm[j] += x[i * d + j];
  }
  ym /= n;
  for (auto& m : xm) m /= n;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < d; ++j) {
      const long double xj = x[i * d + j] - xm[j];
      b[j] += xj * (y[i] - ym);
      for (size_t k = 0; k < d; ++k) a[j * d + k] += xj * (x[i * d + k] - xm[k]);
    }
  for (size_t j = 0; j < d; ++j) a[j * (d + 1)] += alpha;
  for (size_t c = 0; c < d; ++c)
    for (size_t r = c + 1; r < d; ++r) {
      const long double f = a[r * d + c] / a[c * d + c];
      for (size_t k = c; k < d; ++k) a[r * d + k] -= f * a[c * d + k];
      b[r] -= f * b[c];
    }
  std::vector<long double> w(d);
  for (size_t i = d; i-- > 0;) {
    long double t = b[i];
    for (size_t k = i + 1; k < d; ++k) t -= a[i * d + k] * w[k];
    w[i] = t / a[i * d + i];
  }
  long double icpt = ym;
  for (size_t j = 0; j < d; ++j) icpt -= xm[j] * w[j];
  return {w, icpt};
}

template <class F>
void check_ridge_failures_name_their_cause() {
  const bool f32 = sizeof(F) == 4;
  const size_t n = 300, d = 4;
  const std::vector<F> base = zorv_test::noise<F>(n * d, 21);
  std::vector<F> target(n);
  for (size_t i = 0; i < n; ++i)
    target[i] = F(base[i * d] + 2 * base[i * d + 1] - base[i * d + 2] + 0.5 * base[i * d + 3] + 0.01 * double(i % 7));
  struct Row {
    const char* name;
    double alpha;
    size_t x_at, y_at;  // where x_value and y_value go (SIZE_MAX: nowhere)
    double x_value, y_value, scale_x, scale_y;
    bool repeat_column;
    std::string message;  // empty: the fit succeeds and matches the host
  };
  const double huge = f32 ? 1e38 : 1e300;
  const std::string width = f32 ? "float32: pass float64 or scaled data" : "float64: pass scaled data";
  const Row rows[] = {
      {"nan in x", 1.0, 5, SIZE_MAX, std::nan(""), 0, 1, 1, false, "estimator 'ridge': x holds a non-finite value at index 5"},
      {"inf in y", 1.0, SIZE_MAX, 2, 0, std::numeric_limits<double>::infinity(), 1, 1, false,
       "estimator 'ridge': y holds a non-finite value at index 2"},
      {"repeated column", 0.0, SIZE_MAX, SIZE_MAX, 0, 0, 1, 1, true, "singular"},
      {"one huge value", 1.0, 13, SIZE_MAX, huge, 0, 1, 1, false, ""},
      {"one huge value, no penalty", 0.0, 13, SIZE_MAX, huge, 0, 1, 1, false, ""},
      {"coefficients past the range", 0.0, SIZE_MAX, SIZE_MAX, 0, 0, f32 ? 1e-10 : 1e-100, f32 ? 1e30 : 1e300, false,
       "estimator 'ridge': the coefficients overflow in " + width},
  };
  for (const Row& row : rows) {
    std::vector<F> hx = base, hy = target;
    for (F& v : hx) v = F(double(v) * row.scale_x);
    for (F& v : hy) v = F(double(v) * row.scale_y);
    if (row.repeat_column)
      for (size_t i = 0; i < n; ++i) hx[i * d + 2] = hx[i * d];
    if (row.x_at != SIZE_MAX) hx[row.x_at] = F(row.x_value);
    if (row.y_at != SIZE_MAX) hy[row.y_at] = F(row.y_value);
    al::RidgeBuilder b;
    b.alpha = row.alpha;
    auto x = up<F>(hx);
    auto y = up<F>(hy);
    auto r = al::fit<F>(*b.build<F>(), pool(), x, &y, n, d);
    if (row.message == "singular") {
      ASSERT_FALSE(r) << row.name;
      const std::string m = r.error().message();
      EXPECT_TRUE(m.starts_with("estimator 'ridge': the normal equations are singular (pivot ")) << m;
      EXPECT_TRUE(m.ends_with(" at index 2): use a larger alpha (alpha > 0) or drop collinear features")) << m;
    } else if (!row.message.empty()) {
      EXPECT_EQ(err(r), row.message) << row.name;
    } else {
      ASSERT_TRUE(r) << row.name << ": " << r.error().message();
      const auto [w, icpt] = host_ridge(std::vector<double>(hx.begin(), hx.end()),
                                        std::vector<double>(hy.begin(), hy.end()), n, d, row.alpha);
      const std::vector<F> got = r->coef_->to_host(pool());
      const double tol = f32 ? 1e-4 : 1e-9;
      for (size_t j = 0; j < d; ++j)  // each weight to its own size: the huge column's is tiny
        EXPECT_NEAR(double(got[j]), double(w[j]), tol * std::fabs(double(w[j]))) << row.name << " weight " << j;
      EXPECT_NEAR(double(r->intercept(pool())), double(icpt), tol * std::fabs(double(icpt))) << row.name;
    }
  }
}
TEST(RidgeSolve, FailuresNameTheirCause) {
  check_ridge_failures_name_their_cause<float>();
  check_ridge_failures_name_their_cause<double>();
}

TEST(LinearFits, ShapeAndTargetChecksComeFirst) {
  auto x = up<double>(std::vector<double>(6, 1.0));
  auto y5 = up<double>(std::vector<double>(5, 1.0));
  auto wrong = al::fit<double>(al::LinearRegressionBuilder{}.make<double>(), pool(), x, nullptr, 2, 4);
  EXPECT_EQ(err(wrong), "estimator primitive error: primitive 'x' shape mismatch: rows(2) * cols(4) = 8 != len(6)");
  EXPECT_EQ(err(al::fit<double>(*al::RidgeBuilder{}.build<double>(), pool(), x, nullptr, 3, 2)),
            "estimator 'ridge': 'fit (requires y)' called before fit (no fitted state)");
  EXPECT_EQ(err(al::fit<double>(*al::LassoBuilder{}.build<double>(), pool(), x, &y5, 3, 2)),
            "estimator primitive error: primitive 'y' shape mismatch: rows(3) * cols(1) = 3 != len(5)");
  // Ridge past 64 features is refused before any device work.
  auto wide = up<double>(std::vector<double>(65, 1.0));
  auto y1 = up<double>(std::vector<double>(1, 1.0));
  const uint64_t misses = pool().misses, hits = pool().hits;
  EXPECT_EQ(err(al::fit<double>(*al::RidgeBuilder{}.build<double>(), pool(), wide, &y1, 1, 65)),
            "estimator primitive error: primitive 'cholesky' solves at most 64 unknowns, got 65");
  EXPECT_EQ(pool().misses + pool().hits, misses + hits);
}

// ---- coordinate descent -------------------------------------------------------------

TEST(LinearCoordinateDescent, SolverRefusals) {
  // Non-finite data reaching the solver (the Python layer refuses it first).
  auto x = up<double>({1.0, INFINITY, 0.5, 2.0});
  auto y = up<double>({1.0, 2.0});
  EXPECT_EQ(err(al::cd_fit<double>(pool(), x, y, 2, 2, 0.1, 1.0, 1e-4, true, 7, "lasso")),
            "estimator primitive error: primitive 'cd' met a NaN or an infinity (in its input, or in products that overflow the float width)");
  EXPECT_EQ(err(al::cd_fit<double>(pool(), x, y, 2, 2, -0.1, 2.0, 1e-4, true, 7, "elastic_net")),
            "estimator 'elastic_net': alpha = -0.1 is invalid (must be >= 0)");
  EXPECT_EQ(err(al::cd_fit<double>(pool(), x, y, 2, 2, 0.1, 2.0, 1e-4, true, 7, "elastic_net")),
            "estimator 'elastic_net': l1_ratio = 2 is invalid (must be 0 <= l1_ratio <= 1)");
  // alpha 0: least squares by coordinate descent; no intercept: exactly 0.
  auto xs = up<double>({1.0, 0.0, 0.0, 1.0, 1.0, 1.0});
  auto ys = up<double>({1.0, 2.0, 3.0});
  auto r = al::cd_fit<double>(pool(), xs, ys, 3, 2, 0.0, 1.0, 1e-12, false, 0, "lasso");
  ASSERT_TRUE(r) << r.error().message();
  auto w = r->coef_->to_host(pool());
  EXPECT_NEAR(w[0], 1.0, 1e-9);
  EXPECT_NEAR(w[1], 2.0, 1e-9);
  EXPECT_EQ(r->intercept_->to_host(pool())[0], 0.0);
  EXPECT_EQ(r->coef_host_, w);
  EXPECT_EQ(r->intercept_host_, std::vector<double>{0.0});
}

// ---- objectives --------------------------------------------------------------------------

TEST(LinearObjectives, SvmValuesAtZero) {
  // Squared hinge at w = 0: C·n and −2C·Σ y_j·A_j; squared eps-insensitive:
  // C·Σ max(0, |y| − ε)².
  const std::vector<double> a{1.0, 2.0, 1.0, -1.0, 0.5, 1.0};  // 3 × 2, last column the intercept's
  auto design = up<double>(a);
  const std::vector<double> t{1.0, -1.0, 1.0}, r{2.0, -0.5, 0.25};
  std::optional<zorv_core::error::PrimError> slot;
  al::SvmObjective<double> hinge{&slot, 2, &pool(), &design, 3, t, 0.5, 0.0, al::SvmLoss::SquaredHinge};
  auto [v, g] = hinge(std::vector<double>{0.0, 0.0});
  EXPECT_EQ(v, 0.5 * 3);
  EXPECT_EQ(g, (std::vector<double>{-2 * 0.5 * (1.0 - 1.0 + 0.5), -2 * 0.5 * (2.0 + 1.0 + 1.0)}));
  al::SvmObjective<double> eps{&slot, 2, &pool(), &design, 3, r, 2.0, 0.5, al::SvmLoss::SquaredEpsilonInsensitive};
  EXPECT_EQ(eps(std::vector<double>{0.0, 0.0}).first, 2.0 * 1.5 * 1.5);
  EXPECT_FALSE(slot);
  // A stored failure answers every later call with the sentinel.
  slot = zorv_core::error::PrimError::ShapeMismatch("probe", 1, 1, 0);
  auto [sv, sg] = hinge(std::vector<double>{1.0, 1.0});
  EXPECT_EQ(sv, std::numeric_limits<double>::max());
  EXPECT_EQ(sg, (std::vector<double>{0.0, 0.0}));
}

TEST(LinearObjectives, LogisticGeometryFailureIsStoredOnce) {
  auto x = up<float>(std::vector<float>(6, 1.0f));
  auto y = up<float>(std::vector<float>(2, 0.0f));  // one short
  std::optional<zorv_core::error::PrimError> slot;
  al::LogisticObjective<float> obj{&slot, &pool(), &x, &y, 3, 2, 2, 0.1, true};
  const uint64_t launches = zorv_test::client().stats().launches;
  auto [v, g] = obj(std::vector<double>(6, 0.0));
  EXPECT_EQ(v, std::numeric_limits<double>::max());
  EXPECT_EQ(g, std::vector<double>(6, 0.0));
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->message(), "primitive 'lbfgs.y' shape mismatch: rows(3) * cols(1) = 3 != len(2)");
  (void)obj(std::vector<double>(6, 1.0));
  EXPECT_EQ(slot->message(), "primitive 'lbfgs.y' shape mismatch: rows(3) * cols(1) = 3 != len(2)");
  EXPECT_EQ(zorv_test::client().stats().launches, launches);
}

TEST(LinearObjectives, LogisticAtZeroIsUniform) {
  // All-zero features with balanced classes: the gradient at 0 is zero, the
  // fit takes no step and predicts 1/k everywhere.
  const size_t n = 6, d = 2;
  auto x = up<double>(std::vector<double>(n * d, 0.0));
  auto y = up<double>({0, 1, 2, 0, 1, 2});
  auto est = al::fit<double>(*al::LogisticRegressionBuilder{}.build<double>(), pool(), x, &y, n, d);
  ASSERT_TRUE(est) << est.error().message();
  EXPECT_EQ(est->n_classes, 3u);
  auto p = est->predict_proba(pool(), x, n, d);
  ASSERT_TRUE(p);
  for (double v : p->to_host(pool())) EXPECT_NEAR(v, 1.0 / 3.0, 1e-15);
  auto labels = est->predict_labels(pool(), x, n, d);
  ASSERT_TRUE(labels);
  for (int32_t l : labels->to_host(pool())) EXPECT_EQ(l, 0);  // ties go to the smallest class
  EXPECT_EQ(err(est->predict_proba(pool(), x, 4, 3)),
            "estimator primitive error: primitive dimension mismatch (n_features): lhs declares 3, rhs declares 2");
}

TEST(LinearObjectives, SvmFitThatCannotConvergeSaysSo) {
  const size_t n = 40, d = 3;
  auto hx = zorv_test::noise<double>(n * d, 9);
  std::vector<double> hy(n);
  for (size_t i = 0; i < n; ++i) hy[i] = hx[i * d] + hx[i * d + 1] > 0 ? 1.0 : 0.0;
  auto x = up<double>(hx);
  auto y = up<double>(hy);
  al::LinearSVCBuilder b;
  b.hyper.max_iter = 2;
  b.hyper.tol = 1e-14;
  EXPECT_EQ(err(al::fit<double>(*b.build<double>(), pool(), x, &y, n, d)),
            "estimator 'linear_svc': failed to converge within max_iter = 2 iterations");
  b.hyper.max_iter = 1000;
  b.hyper.tol = 1e-10;
  auto ok = al::fit<double>(*b.build<double>(), pool(), x, &y, n, d);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->classes_, (std::vector<int64_t>{0, 1}));
  // The model's labels come from the sign of the decision value, 0 to the larger class.
  auto zero = up<double>(std::vector<double>(d, 0.0));
  auto lab = ok->predict_labels(pool(), zero, 1, d);
  ASSERT_TRUE(lab);
  const double score = ok->intercept_->to_host(pool())[0];
  EXPECT_EQ((*lab)[0], score >= 0 ? 1 : 0);
}

}  // namespace

// ---- host copies of the input ---------------------------------------------------
// A fit handed the host values its inputs were uploaded from (HostInput)
// gives the bits of the fit that reads them back, on each route that works
// on host copies: coordinate descent (Lasso, ElasticNet), LinearRegression's
// SVD route and its Gram route past the range of the sums (the rescaled
// copies), Ridge past the range of its normal equations (the scaled solve).
// Handed other values than the device holds, coordinate descent fits those:
// the host copy is what the fit reads, not a read-back.
namespace {
namespace host_input {

template <class F>
struct Fitted {
  std::vector<F> coef;
  F intercept = F(0);
  std::string error;
};

enum class Est { Lasso, ElasticNet, Ridge, Lr };

template <class F>
Fitted<F> fit_with(Est e, const std::vector<F>& xd, const std::vector<F>& yd, size_t n, size_t d,
                   const zorv_algos::HostInput<F>& host) {
  auto dx = up<F>(xd), dy = up<F>(yd);
  Fitted<F> out;
  auto take = [&](auto r) {
    if (!r) {
      out.error = r.error().message();
      return;
    }
    out.coef = r->coef_->to_host(pool());
    out.intercept = r->intercept(pool());
  };
  switch (e) {
    case Est::Lasso: {
      al::LassoBuilder b;
      b.alpha = 0.01;
      take(al::fit<F>(*b.build<F>(), pool(), dx, &dy, n, d, host));
      break;
    }
    case Est::ElasticNet: {
      al::ElasticNetBuilder b;
      b.alpha = 0.01;
      b.l1_ratio = 0.5;
      take(al::fit<F>(*b.build<F>(), pool(), dx, &dy, n, d, host));
      break;
    }
    case Est::Ridge: {
      al::RidgeBuilder b;
      b.alpha = 0.5;
      take(al::fit<F>(*b.build<F>(), pool(), dx, &dy, n, d, host));
      break;
    }
    case Est::Lr:
      take(al::fit<F>(al::LinearRegressionBuilder{}.make<F>(), pool(), dx, &dy, n, d, host));
      break;
  }
  dx.release(pool());
  dy.release(pool());
  return out;
}

// n × d noise with the given scale and y = x·(1, 2, ...) + noise.
template <class F>
std::pair<std::vector<F>, std::vector<F>> data(size_t n, size_t d, double scale, uint64_t seed) {
  const auto u = zorv_test::noise<double>(n * d, seed), e = zorv_test::noise<double>(n, seed + 1);
  std::vector<F> x(n * d), y(n);
  for (size_t i = 0; i < n; ++i) {
    double t = 0.01 * e[i];
    for (size_t j = 0; j < d; ++j) {
      x[i * d + j] = F(u[i * d + j] * scale);
      t += double(x[i * d + j]) * double(j + 1);
    }
    y[i] = F(t);
  }
  return {x, y};
}

template <class F>
void check_same_bits() {
  struct Case {
    Est est;
    size_t n, d;
    double scale;
    const char* name;
  };
  const double huge = std::is_same_v<F, float> ? 1e20 : 1e160;  // products past F's range
  const Case cases[] = {
      {Est::Lasso, 50, 4, 1.0, "lasso"},
      {Est::ElasticNet, 50, 4, 1.0, "elastic net"},
      {Est::Lr, 50, 4, 1.0, "least squares, SVD route"},
      {Est::Lr, 300, 3, huge, "least squares, Gram route rescaled"},
      {Est::Ridge, 50, 3, huge, "ridge, scaled solve"},
  };
  for (const Case& c : cases) {
    const auto [x, y] = data<F>(c.n, c.d, c.scale, 21);
    const auto read_back = fit_with<F>(c.est, x, y, c.n, c.d, {});
    const auto in_place = fit_with<F>(c.est, x, y, c.n, c.d, {x, y});
    EXPECT_EQ(read_back.error, in_place.error) << c.name;
    EXPECT_EQ(read_back.coef, in_place.coef) << c.name;
    EXPECT_EQ(read_back.intercept, in_place.intercept) << c.name;
    EXPECT_EQ(read_back.coef.size(), c.d) << c.name << ": " << read_back.error;
  }
}

template <class F>
void check_host_copy_is_read() {
  const size_t n = 50, d = 4;
  const auto [x, y] = data<F>(n, d, 1.0, 33);
  std::vector<F> x2 = x;
  for (F& v : x2) v = v * F(2);
  for (Est e : {Est::Lasso, Est::ElasticNet}) {
    const auto want = fit_with<F>(e, x2, y, n, d, {});
    const auto got = fit_with<F>(e, x, y, n, d, {x2, y});
    ASSERT_EQ(want.coef.size(), d) << want.error;
    EXPECT_EQ(got.coef, want.coef);
    EXPECT_EQ(got.intercept, want.intercept);
  }
}

}  // namespace host_input
}  // namespace

TEST(LinearHostInput, SameBitsAsTheReadBack) {
  host_input::check_same_bits<float>();
  host_input::check_same_bits<double>();
}

TEST(LinearHostInput, TheHostCopyIsWhatTheFitReads) {
  host_input::check_host_copy_is_read<float>();
  host_input::check_host_copy_is_read<double>();
}
