// The host L-BFGS minimiser on objectives with known minima (quadratics of
// several condition numbers, Rosenbrock), its stopping rules, the line
// search's budget, extrapolation and failure paths, non-finite objective
// values and the error returns; its scale-free tests and per-parameter
// scale, and the rule that says which runs are fits; the softmax loss-gradient kernel in both
// widths against a host computation, its binder checks and geometry check;
// and a small multinomial logistic fit through the kernel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/launch_blocks.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "algos/linear/lbfgs_fit.hpp"
#include "algos/linear/linear_svc.hpp"
#include "prims/lbfgs.hpp"
#include "test_util.hpp"

using namespace zorv_device;
namespace prims = zorv_prims;
using device_array::DeviceArray;
using prims::lbfgs::LbfgsResult;
using prims::lbfgs::LbfgsStop;
using prims::lbfgs::lbfgs_minimize;
using prims::lbfgs::max_abs;
using prims::lbfgs::validate_softmax_geometry;
using zorv_core::error::PrimError;

namespace {

constexpr double kFtol = 1.4210854715202004e-14;  // 2⁻⁴⁶
constexpr double kSentinel = std::numeric_limits<double>::max();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

using Eval = std::pair<double, std::vector<double>>;

// An objective that records every point it is called at.
struct Recorder {
  std::function<Eval(std::span<const double>)> fn;
  std::vector<std::vector<double>> calls;
  prims::lbfgs::Objective objective() {
    return [this](std::span<const double> x) {
      calls.emplace_back(x.begin(), x.end());
      return fn(x);
    };
  }
};

// ½ Σ a_i (x_i − c_i)² with a_i spread log-uniformly over [1, cond].
struct DiagQuadratic {
  std::vector<double> a, c;
  DiagQuadratic(size_t n, double cond) : a(n), c(zorv_test::noise<double>(n, 7, -2.0, 2.0)) {
    for (size_t i = 0; i < n; ++i) a[i] = n == 1 ? 1.0 : std::pow(cond, double(i) / double(n - 1));
  }
  Eval operator()(std::span<const double> x) const {
    double f = 0.0;
    std::vector<double> g(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      double r = x[i] - c[i];
      f += 0.5 * a[i] * r * r;
      g[i] = a[i] * r;
    }
    return {f, g};
  }
};

// The extended Rosenbrock function Σ 100 (x_{2i+1} − x_{2i}²)² + (1 − x_{2i})².
Eval rosenbrock(std::span<const double> x) {
  double f = 0.0;
  std::vector<double> g(x.size(), 0.0);
  for (size_t i = 0; i + 1 < x.size(); i += 2) {
    double t = x[i + 1] - x[i] * x[i], u = 1.0 - x[i];
    f += 100.0 * t * t + u * u;
    g[i] = -400.0 * x[i] * t - 2.0 * u;
    g[i + 1] = 200.0 * t;
  }
  return {f, g};
}

// ---------------------------------------------------------------------------
// Minimiser: known minima.

struct QuadCase {
  size_t n;
  double cond;
};

TEST(LbfgsMinimize, QuadraticsOfSeveralConditionNumbersReachTheMinimum) {
  for (QuadCase qc : {QuadCase{1, 1.0}, QuadCase{5, 1.0}, QuadCase{20, 1e2}, QuadCase{50, 1e3}, QuadCase{10, 1e4}, QuadCase{2, 1e6}}) {
    SCOPED_TRACE("n=" + std::to_string(qc.n) + " cond=" + std::to_string(qc.cond));
    DiagQuadratic q(qc.n, qc.cond);
    // ftol 0: near the minimum the loss change is below 2⁻⁴⁶ long before the gradient is.
    auto r = lbfgs_minimize(std::vector<double>(qc.n, 0.0), q, 50, 5000, 1e-8, 0.0);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->converged);
    EXPECT_EQ(r->stop, LbfgsStop::GradientTolerance);
    EXPECT_LE(r->grad_norm, 1e-8);
    EXPECT_GE(r->iterations, 1u);
    ASSERT_EQ(r->x.size(), qc.n);
    for (size_t i = 0; i < qc.n; ++i) EXPECT_NEAR(r->x[i], q.c[i], 1e-8 / q.a[i] * (1 + 1e-9)) << i;
    // The report describes the returned point.
    auto [f, g] = q(r->x);
    EXPECT_EQ(r->f, f);
    EXPECT_EQ(r->grad_norm, max_abs(g));
  }
}

TEST(LbfgsMinimize, RosenbrockReachesOneOne) {
  for (size_t n : {2u, 10u}) {
    std::vector<double> x0(n);
    for (size_t i = 0; i < n; i += 2) x0[i] = -1.2, x0[i + 1] = 1.0;
    auto r = lbfgs_minimize(x0, rosenbrock, 50, 500, 1e-8, kFtol);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->converged) << int(r->stop);
    for (double v : r->x) EXPECT_NEAR(v, 1.0, 1e-6);
    EXPECT_LT(r->f, 1e-12);
  }
}

TEST(LbfgsMinimize, FirstStepIsSteepestDescentWithUnitTrialThenSecantScaling) {
  // 1-D quadratic ½·3·(x − 1)² from 0: the first trial is x0 − g0 = 3; the
  // second iteration's direction is scaled by the stored pair and lands on
  // the minimum at its unit trial.
  Recorder rec{[](std::span<const double> x) {
    double r = x[0] - 1.0;
    return Eval{1.5 * r * r, {3.0 * r}};
  }};
  auto r = lbfgs_minimize({0.0}, rec.objective(), 50, 0, 1e-9, kFtol);
  ASSERT_TRUE(r.has_value());
  ASSERT_GE(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[0][0], 0.0);
  EXPECT_EQ(rec.calls[1][0], 3.0);
  EXPECT_TRUE(r->converged);
  EXPECT_EQ(r->iterations, 2u);
  EXPECT_NEAR(r->x[0], 1.0, 1e-12);
  EXPECT_NEAR(rec.calls.back()[0], 1.0, 1e-12);
}

// ---------------------------------------------------------------------------
// Minimiser: stopping rules and limits.

// f = cᵀx: the gradient never shrinks and sᵀy = 0, so no pair is ever stored.
Eval linear(std::span<const double> x) {
  std::vector<double> c{1.0, -2.0};
  return {c[0] * x[0] + c[1] * x[1], c};
}

TEST(LbfgsMinimize, ExtrapolationDoublesUpToTheCapThenTriesTheCapOnce) {
  Recorder rec{linear};
  auto r = lbfgs_minimize({0.0, 0.0}, rec.objective(), 50, 1, 1e-9, kFtol);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stop, LbfgsStop::MaxIterations);
  EXPECT_FALSE(r->converged);
  EXPECT_EQ(r->iterations, 1u);
  // x0, then steps 1, 2, 4, …, 2³³ and 1e10 along d = −c.
  ASSERT_EQ(rec.calls.size(), 1u + 34u + 1u);
  for (size_t k = 0; k < 34; ++k) EXPECT_EQ(rec.calls[1 + k][0], -std::ldexp(1.0, int(k))) << k;
  EXPECT_EQ(rec.calls.back()[0], -1e10);
  EXPECT_EQ(r->x[0], -1e10);
  EXPECT_EQ(r->x[1], 2e10);
  EXPECT_EQ(r->f, -5e10);
  EXPECT_EQ(r->grad_norm, 2.0);
}

TEST(LbfgsMinimize, IterationLimitZeroMeansOneHundredAndUnstoredPairsKeepSteepestDescent) {
  Recorder rec{linear};
  auto r = lbfgs_minimize({0.0, 0.0}, rec.objective(), 50, 0, 1e-9, kFtol);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stop, LbfgsStop::MaxIterations);
  EXPECT_EQ(r->iterations, 100u);
  // Every iteration searched along −c from its start (no pair changed d).
  ASSERT_EQ(rec.calls.size(), 1u + 100u * 35u);
  EXPECT_EQ(r->x[0], -1e12);
  EXPECT_EQ(r->x[1], 2e12);
}

TEST(LbfgsMinimize, ZeroLineSearchBudgetFailsTheFirstIteration) {
  Recorder rec{[](std::span<const double> x) { return DiagQuadratic(3, 10.0)(x); }};
  auto r = lbfgs_minimize({0.5, 0.5, 0.5}, rec.objective(), 0, 10, 1e-9, kFtol);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stop, LbfgsStop::LineSearchFailed);
  EXPECT_FALSE(r->converged);
  EXPECT_EQ(r->iterations, 1u);
  EXPECT_EQ(r->x, (std::vector<double>{0.5, 0.5, 0.5}));
  EXPECT_EQ(rec.calls.size(), 1u);
}

TEST(LbfgsMinimize, ExhaustedExtrapolationBudgetFails) {
  Recorder rec{linear};
  auto r = lbfgs_minimize({0.0, 0.0}, rec.objective(), 5, 10, 1e-9, kFtol);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stop, LbfgsStop::LineSearchFailed);
  EXPECT_EQ(r->iterations, 1u);
  EXPECT_EQ(rec.calls.size(), 1u + 5u);  // steps 1, 2, 4, 8, 16
  EXPECT_EQ(r->x, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(r->f, 0.0);
}

TEST(LbfgsMinimize, StallInTheLossEndsOnFunctionTolerance) {
  // ½(x₁² + 2x₂²) + 100 from (1, 1): the accepted unit step lowers the loss
  // from 101.5 to 101, a relative change of 0.5/101.5.
  auto f = [](std::span<const double> x) {
    return Eval{0.5 * (x[0] * x[0] + 2.0 * x[1] * x[1]) + 100.0, {x[0], 2.0 * x[1]}};
  };
  auto r = lbfgs_minimize({1.0, 1.0}, f, 50, 10, 1e-9, 0.01);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stop, LbfgsStop::FunctionTolerance);
  EXPECT_FALSE(r->converged);
  EXPECT_EQ(r->iterations, 1u);
  EXPECT_EQ(r->f, 101.0);
  EXPECT_EQ(r->grad_norm, 2.0);
  EXPECT_EQ(r->x, (std::vector<double>{0.0, -1.0}));
}

TEST(LbfgsMinimize, StartAtAZeroGradientReturnsAtOnce) {
  struct Case {
    const char* name;
    Eval value;
  };
  for (const Case& c : {Case{"zero gradient", {3.0, {0.0, 0.0}}}, Case{"failure sentinel", {kSentinel, {0.0, 0.0}}}}) {
    SCOPED_TRACE(c.name);
    Recorder rec{[&](std::span<const double>) { return c.value; }};
    auto r = lbfgs_minimize({4.0, -1.0}, rec.objective(), 50, 10, 1e-9, kFtol);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->stop, LbfgsStop::GradientTolerance);
    EXPECT_TRUE(r->converged);
    EXPECT_EQ(r->iterations, 0u);
    EXPECT_EQ(r->x, (std::vector<double>{4.0, -1.0}));
    EXPECT_EQ(r->f, c.value.first);
    EXPECT_EQ(r->grad_norm, 0.0);
    EXPECT_EQ(rec.calls.size(), 1u);
  }
}

TEST(LbfgsMinimize, NonFiniteLossAtTheStartIsNeverConverged) {
  // A zero gradient would pass gtol at once; a NaN or infinite loss there
  // must end the run as a failure, with no further evaluation.
  for (double f0 : {kNaN, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(f0);
    for (double g0 : {0.0, 1.0}) {
      Recorder rec{[&](std::span<const double>) { return Eval{f0, {g0}}; }};
      auto r = lbfgs_minimize({2.0}, rec.objective(), 50, 10, 1e-9, kFtol);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->stop, LbfgsStop::NonFiniteStart);
      EXPECT_FALSE(r->converged);
      EXPECT_EQ(r->iterations, 0u);
      EXPECT_EQ(r->x, (std::vector<double>{2.0}));
      EXPECT_EQ(rec.calls.size(), 1u);
    }
  }
}

TEST(LbfgsMinimize, FailedEvaluationsDuringTheSearchEndAtTheLastGoodPoint) {
  // Good at x0, then every evaluation signals failure: the zoom bisects
  // towards 0 until the bracket is under 1e-14 (47 halvings after the unit
  // trial) or the budget is spent.
  for (size_t max_ls : {10u, 50u}) {
    SCOPED_TRACE(max_ls);
    Recorder rec;
    rec.fn = [&](std::span<const double> x) {
      if (rec.calls.size() == 1) return Eval{2.0, {1.0, 1.0}};
      (void)x;
      return Eval{kSentinel, {0.0, 0.0}};
    };
    auto r = lbfgs_minimize({1.0, 2.0}, rec.objective(), max_ls, 10, 1e-9, kFtol);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->stop, LbfgsStop::LineSearchFailed);
    EXPECT_EQ(r->iterations, 1u);
    EXPECT_EQ(r->x, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(r->f, 2.0);
    EXPECT_EQ(r->grad_norm, 1.0);
    EXPECT_EQ(rec.calls.size(), 1u + std::min<size_t>(max_ls, 48));
  }
}

TEST(LbfgsMinimize, NonFiniteLossesAreNeverAccepted) {
  // (x − 1)² defined only for x ≤ 1.5 (NaN beyond, gradient too), from −10:
  // the unit trial lands at 12 in the NaN region and must count as a step
  // that is too long.
  Recorder rec{[](std::span<const double> x) {
    if (x[0] > 1.5) return Eval{kNaN, {kNaN}};
    double r = x[0] - 1.0;
    return Eval{r * r, {2.0 * r}};
  }};
  auto r = lbfgs_minimize({-10.0}, rec.objective(), 50, 100, 1e-9, kFtol);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->converged);
  EXPECT_NEAR(r->x[0], 1.0, 1e-9);
  EXPECT_TRUE(std::isfinite(r->f));
  EXPECT_EQ(rec.calls[1][0], 12.0);

  // +inf beyond the same bound behaves the same.
  auto inf_obj = [](std::span<const double> x) {
    if (x[0] > 1.5) return Eval{std::numeric_limits<double>::infinity(), {1.0}};
    double r = x[0] - 1.0;
    return Eval{r * r, {2.0 * r}};
  };
  auto ri = lbfgs_minimize({-10.0}, inf_obj, 50, 100, 1e-9, kFtol);
  ASSERT_TRUE(ri.has_value());
  EXPECT_TRUE(ri->converged);
  EXPECT_NEAR(ri->x[0], 1.0, 1e-9);
}

TEST(LbfgsMinimize, NaNGradientIsNeverConverged) {
  // A gradient with a NaN component has no descent direction: the run ends
  // with LineSearchFailed and a NaN grad_norm, not with GradientTolerance.
  Recorder rec{[](std::span<const double>) { return Eval{1.0, {kNaN, 0.0}}; }};
  auto r = lbfgs_minimize({0.0, 0.0}, rec.objective(), 50, 10, 1e-9, kFtol);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->converged);
  EXPECT_EQ(r->stop, LbfgsStop::LineSearchFailed);
  EXPECT_EQ(r->iterations, 1u);
  EXPECT_TRUE(std::isnan(r->grad_norm));
  EXPECT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(r->x, (std::vector<double>{0.0, 0.0}));
}

TEST(LbfgsMinimize, MaxAbsSkipsNaN) {
  EXPECT_EQ(max_abs(std::vector<double>{}), 0.0);
  EXPECT_EQ(max_abs(std::vector<double>{-3.0, kNaN, 2.0}), 3.0);
  EXPECT_EQ(max_abs(std::vector<double>{kNaN}), 0.0);
  EXPECT_EQ(max_abs(std::vector<double>{1.0, -std::numeric_limits<double>::infinity()}),
            std::numeric_limits<double>::infinity());
}

TEST(LbfgsMinimize, ShapeErrors) {
  int calls = 0;
  auto counting = [&](std::span<const double> x) {
    ++calls;
    return Eval{0.0, std::vector<double>(x.size() + 1, 1.0)};
  };
  auto e0 = lbfgs_minimize({}, counting, 50, 10, 1e-9, kFtol);
  ASSERT_FALSE(e0.has_value());
  EXPECT_EQ(e0.error().kind(), PrimError::Kind::ShapeMismatch);
  EXPECT_EQ(e0.error().message(), "primitive 'lbfgs.x0' has no rows (cols = 1)");
  EXPECT_EQ(calls, 0);

  auto e1 = lbfgs_minimize({1.0, 2.0, 3.0}, counting, 50, 10, 1e-9, kFtol);
  ASSERT_FALSE(e1.has_value());
  EXPECT_EQ(e1.error().message(), "primitive 'lbfgs.grad' shape mismatch: rows(3) * cols(1) = 3 != len(4)");

  // A wrong length from a later evaluation is refused too, never read past.
  Recorder rec;
  rec.fn = [&](std::span<const double> x) {
    if (rec.calls.size() == 1) return DiagQuadratic(2, 1.0)(x);
    return Eval{0.0, {1.0}};
  };
  auto e2 = lbfgs_minimize({3.0, 3.0}, rec.objective(), 50, 10, 1e-9, kFtol);
  ASSERT_FALSE(e2.has_value());
  EXPECT_EQ(e2.error().message(), "primitive 'lbfgs.grad' shape mismatch: rows(2) * cols(1) = 2 != len(1)");
}

// ---------------------------------------------------------------------------
// Scale-free runs, the per-parameter scale, and the fit rule built on them.

// F_s(x) = F₁(s·x) / s² with F₁(v) = ½(v − c)ᵀA(v − c) + 1 and a coupled A:
// the same problem with its parameters in units 1/s and its loss in units
// 1/s². Powers of two keep every value the exact rescaling of F₁'s.
struct UnitsQuadratic {
  double s;
  Eval operator()(std::span<const double> x) const {
    static const double a[3][3] = {{4.0, 1.0, 0.5}, {1.0, 3.0, 0.25}, {0.5, 0.25, 2.0}};
    static const double c[3] = {1.5, -2.0, 0.75};
    double r[3], ar[3], f = 0.0;
    for (size_t i = 0; i < 3; ++i) r[i] = s * x[i] - c[i];
    for (size_t i = 0; i < 3; ++i) {
      ar[i] = a[i][0] * r[0] + a[i][1] * r[1] + a[i][2] * r[2];
      f += 0.5 * r[i] * ar[i];
    }
    std::vector<double> g(3);
    for (size_t i = 0; i < 3; ++i) g[i] = ar[i] * (1.0 / s);
    return {(f + 1.0) * (1.0 / (s * s)), g};
  }
};

prims::lbfgs::LbfgsOptions options(double gtol, bool scale_free, std::vector<double> scale = {}) {
  prims::lbfgs::LbfgsOptions o;
  o.max_ls = 50;
  o.max_iter = 200;
  o.gtol = gtol;
  o.ftol = kFtol;
  o.scale_free = scale_free;
  o.scale = std::move(scale);
  return o;
}

TEST(LbfgsScaleFree, TheRunDoesNotDependOnTheUnits) {
  auto unit = lbfgs_minimize({0.0, 0.0, 0.0}, UnitsQuadratic{1.0}, options(1e-10, true));
  ASSERT_TRUE(unit.has_value());
  EXPECT_NE(unit->stop, LbfgsStop::LineSearchFailed);
  EXPECT_GE(unit->iterations, 3u);
  const double c[3] = {1.5, -2.0, 0.75};
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(unit->x[i], c[i], 1e-6) << i;
  for (double s : {0x1p-40, 0x1p40}) {
    SCOPED_TRACE(s);
    auto r = lbfgs_minimize({0.0, 0.0, 0.0}, UnitsQuadratic{s}, options(1e-10, true));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->stop, unit->stop);
    EXPECT_EQ(r->iterations, unit->iterations);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(r->x[i] * s, unit->x[i]) << i;  // bit for bit
    EXPECT_EQ(r->f * (s * s), unit->f);
    EXPECT_EQ(r->grad_norm * s, unit->grad_norm);
    EXPECT_EQ(r->grad_norm0 * s, unit->grad_norm0);
  }
  // The absolute tests see units: with the parameters in units of 2⁻⁴⁰ the
  // first gradient already passes gtol and the zero start is returned.
  auto absolute = lbfgs_minimize({0.0, 0.0, 0.0}, UnitsQuadratic{0x1p40}, options(1e-10, false));
  ASSERT_TRUE(absolute.has_value());
  EXPECT_EQ(absolute->iterations, 0u);
  EXPECT_EQ(absolute->x, (std::vector<double>{0.0, 0.0, 0.0}));
}

TEST(LbfgsScaleFree, ThePerParameterScaleTakesTheConditioningOut) {
  // Curvatures a from 1e-12 to 1e12, each minimum c_i as far from the start
  // as its curvature allows for the same loss (√a_i·|c_i − x0_i| alike). On
  // the parameters scaled by √a every direction has curvature near 1 and the
  // run ends in a few iterations at the minimum; unscaled, the stiff
  // directions dominate the gradient and the soft ones are left where they
  // started when it passes the relative test.
  DiagQuadratic q(7, 1.0);
  std::vector<double> sigma(7);
  const std::vector<double> x0{1.0, -1.0, 0.5, 2.0, -0.25, 0.75, 3.0};
  for (size_t i = 0; i < 7; ++i) {
    q.a[i] = std::pow(10.0, -12.0 + 4.0 * double(i));
    q.c[i] = x0[i] + (1.0 + 0.1 * double(i)) / std::sqrt(q.a[i]);
    sigma[i] = prims::lbfgs::power_of_two_sqrt(q.a[i]);
  }
  Recorder rec{q};
  auto o = options(1e-10, true, sigma);
  o.ftol = 0.0;
  o.max_iter = 30;
  auto r = lbfgs_minimize(x0, rec.objective(), o);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->converged) << int(r->stop);
  EXPECT_LE(r->iterations, 20u);
  EXPECT_EQ(rec.calls.front(), x0);  // the objective sees the caller's variables
  for (size_t i = 0; i < 7; ++i) EXPECT_NEAR(r->x[i], q.c[i], 1e-8 * std::fabs(q.c[i] - x0[i])) << i;
  auto [f, g] = q(r->x);
  EXPECT_EQ(r->f, f);
  std::vector<double> gu(7);
  for (size_t i = 0; i < 7; ++i) gu[i] = g[i] / sigma[i];
  EXPECT_EQ(r->grad_norm, max_abs(gu));  // measured on the scaled parameters

  o.scale.clear();
  auto plain = lbfgs_minimize(x0, q, o);
  ASSERT_TRUE(plain.has_value());
  EXPECT_GT(std::fabs(plain->x[0] - q.c[0]), 0.5 * std::fabs(q.c[0] - x0[0])) << int(plain->stop);
}

TEST(LbfgsScaleFree, ReportsTheFirstGradientAndTheLastSlope) {
  // ½·3·(x − 1)² from 0: g₀ = −3, the first direction is +3, ⟨g₀, d⟩ = −9.
  auto q = [](std::span<const double> x) { return Eval{1.5 * (x[0] - 1.0) * (x[0] - 1.0), {3.0 * (x[0] - 1.0)}}; };
  auto o = options(0.0, true);
  o.max_iter = 1;
  auto r = lbfgs_minimize({0.0}, q, o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->grad_norm0, 3.0);
  EXPECT_EQ(r->slope, -9.0);
  // No search, no slope.
  auto flat = lbfgs_minimize({1.0}, q, o);
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(flat->iterations, 0u);
  EXPECT_EQ(flat->grad_norm0, 0.0);
  EXPECT_EQ(flat->slope, 0.0);
}

TEST(LbfgsScaleFree, BadScaleAndNonFiniteFirstGradient) {
  int calls = 0;
  auto counting = [&](std::span<const double> x) {
    ++calls;
    return Eval{1.0, std::vector<double>(x.size(), 1.0)};
  };
  auto e = lbfgs_minimize({1.0, 2.0}, counting, options(1e-9, true, {1.0, 2.0, 4.0}));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "primitive 'lbfgs.scale' shape mismatch: rows(2) * cols(1) = 2 != len(3)");
  EXPECT_EQ(calls, 0);
  // Relative to an infinite or NaN first gradient nothing can be judged.
  for (double g0 : {std::numeric_limits<double>::infinity(), kNaN}) {
    SCOPED_TRACE(g0);
    Recorder rec{[&](std::span<const double>) { return Eval{1.0, {g0, 1.0}}; }};
    auto r = lbfgs_minimize({2.0, 3.0}, rec.objective(), options(1e-9, true));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->stop, LbfgsStop::NonFiniteStart);
    EXPECT_FALSE(r->converged);
    EXPECT_EQ(r->iterations, 0u);
    EXPECT_EQ(rec.calls.size(), 1u);
  }
}

TEST(LbfgsScaleFree, PowerOfTwoSquareRoot) {
  struct Case {
    double r, want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (Case c : {Case{1.0, 1.0}, Case{4.0, 2.0}, Case{0.25, 0.5}, Case{3.0, 2.0}, Case{2.0, 2.0}, Case{1.9, 1.0},
                 Case{0.6, 1.0}, Case{1e16, 0x1p27}, Case{1e-16, 0x1p-27}, Case{inf, 0x1p500}, Case{1e-320, 0x1p-500},
                 Case{0.0, 1.0}, Case{-4.0, 1.0}, Case{kNaN, 1.0}}) {
    SCOPED_TRACE(c.r);
    EXPECT_EQ(prims::lbfgs::power_of_two_sqrt(c.r), c.want);
  }
}

TEST(LbfgsScaleFree, WhichRunsAreFits) {
  using zorv_algos::linear::lbfgs_fit_accepted;
  struct Case {
    const char* name;
    LbfgsStop stop;
    size_t iterations;
    double grad_norm, grad_norm0, f, slope;
    size_t max_iter;
    bool f64, f32;
  };
  const Case cases[] = {
      {"converged", LbfgsStop::GradientTolerance, 4, 1e-5, 1.0, 1.0, -1e-3, 10, true, true},
      {"non-finite start", LbfgsStop::NonFiniteStart, 0, 0.0, 0.0, kNaN, 0.0, 10, false, false},
      {"failed search, gradient at f32's resolution", LbfgsStop::LineSearchFailed, 4, 1e-4, 1.0, 1.0, -1e-3, 10,
       false, true},
      {"failed search, gradient at f64's resolution", LbfgsStop::LineSearchFailed, 4, 7e-9, 1.0, 1.0, -1e-3, 10,
       true, true},
      {"failed search, resolution in the gradient's units", LbfgsStop::LineSearchFailed, 4, 7e-13, 1e-4, 1.0, -1e-3,
       10, true, true},
      {"failed search promising less than f32's 64 ulps", LbfgsStop::LineSearchFailed, 4, 1.0, 1.0, 2.0, -1.5e-5, 10,
       false, true},
      {"failed search promising less than f64's 64 ulps", LbfgsStop::LineSearchFailed, 4, 1.0, 1.0, 2.0, -2e-14, 10,
       true, true},
      {"failed search far from the optimum", LbfgsStop::LineSearchFailed, 4, 1e-2, 1.0, 1.0, -1e-3, 10, false, false},
      {"loss test before the limit", LbfgsStop::FunctionTolerance, 9, 1e-2, 1.0, 1.0, -1e-3, 10, true, true},
      {"loss test at the limit", LbfgsStop::FunctionTolerance, 10, 1e-2, 1.0, 1.0, -1e-3, 10, false, false},
      {"iteration limit", LbfgsStop::MaxIterations, 10, 1e-2, 1.0, 1.0, -1e-3, 10, false, false},
      {"iteration limit at the resolution", LbfgsStop::MaxIterations, 10, 1e-9, 1.0, 1.0, -1e-3, 10, true, true},
      {"max_iter 0 compares with 0", LbfgsStop::FunctionTolerance, 7, 1e-2, 1.0, 1.0, -1e-3, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LbfgsResult r;
    r.stop = c.stop;
    r.converged = c.stop == LbfgsStop::GradientTolerance;
    r.iterations = c.iterations;
    r.grad_norm = c.grad_norm;
    r.grad_norm0 = c.grad_norm0;
    r.f = c.f;
    r.slope = c.slope;
    EXPECT_EQ(lbfgs_fit_accepted<double>(r, c.max_iter), c.f64);
    EXPECT_EQ(lbfgs_fit_accepted<float>(r, c.max_iter), c.f32);
  }
}

// A run that never moved its penalised weights off zero although the start's
// gradient pulled them is refused; an unpenalised parameter that moved, a
// zero pull, or a weight that moved at all is a fit.
TEST(LbfgsScaleFree, RunsThatNeverLeftTheirStart) {
  using zorv_algos::linear::stuck_at_zero_refusal;
  struct Case {
    const char* name;
    std::vector<double> x, first;
    size_t penalised;
    bool refused;
  };
  const Case cases[] = {
      {"weights at zero, pulled", {0.0, 0.0, 0.0}, {1e-30, 0.0, 2.0}, 3, true},
      {"weights at zero, the intercept moved", {0.0, 0.0, 0.5}, {0.0, 3e-20, 1.0}, 2, true},
      {"one weight moved", {0.0, 1e-300, 0.0}, {1.0, 1.0, 0.0}, 3, false},
      {"no pull on the weights", {0.0, 0.0, 0.7}, {0.0, 0.0, 1.0}, 2, false},
      {"a non-finite pull is not one", {0.0, 0.0}, {kNaN, std::numeric_limits<double>::infinity()}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = stuck_at_zero_refusal<float>(c.x, c.first, c.penalised, "linear_svc");
    EXPECT_EQ(r.has_value(), c.refused);
    if (r)
      EXPECT_EQ(r->message(),
                "estimator 'linear_svc': the settings in these units underflow in float32: pass float64 or scaled "
                "data");
  }
}

// ---------------------------------------------------------------------------
// Softmax geometry check.

TEST(SoftmaxGeometry, ChecksInOrder) {
  constexpr uint64_t kBig = 4294967296ull;  // 2³²
  struct Case {
    uint64_t lx, ly, lw, lb, n, d, k;
    const char* message;  // nullptr: success
  };
  const Case cases[] = {
      {6, 3, 4, 2, 3, 2, 2, nullptr},
      {6, 3, 0, 0, 3, 2, 0, "primitive 'softmax' needs at least one class, got 0"},
      {0, 0, 4, 2, 0, 2, 2, "primitive 'lbfgs.x' has no rows (cols = 2)"},
      {0, 3, 0, 2, 3, 0, 2, "primitive 'lbfgs.x' has no columns (rows = 3)"},
      {5, 3, 4, 2, 3, 2, 2, "primitive 'lbfgs.x' shape mismatch: rows(3) * cols(2) = 6 != len(5)"},
      {6, 2, 4, 2, 3, 2, 2, "primitive 'lbfgs.y' shape mismatch: rows(3) * cols(1) = 3 != len(2)"},
      {6, 3, 5, 3, 3, 2, 2, "primitive 'lbfgs.w' shape mismatch: rows(2) * cols(2) = 4 != len(5)"},
      {6, 3, 4, 3, 3, 2, 2, "primitive 'lbfgs.b' shape mismatch: rows(2) * cols(1) = 2 != len(3)"},
      {kBig * 2, kBig, 2, 1, kBig, 2, 1,
       "primitive \'lbfgs.n\' is 4294967296, past the 32-bit index limit 4294967295"},
      {kBig * 2, 2, kBig * 3, 3, 2, kBig, 3,
       "primitive \'lbfgs.d\' is 4294967296, past the 32-bit index limit 4294967295"},
      {2, 2, kBig, kBig, 2, 1, kBig,
       "primitive \'lbfgs.k\' is 4294967296, past the 32-bit index limit 4294967295"},
      // n·d overflowing 64 bits.
      {0, 1ull << 40, 1ull << 40, 1, 1ull << 40, 1ull << 40, 1,
       "primitive 'lbfgs.x' shape mismatch: rows(1099511627776) * cols(1099511627776) = "
       "1208925819614629174706176 != len(0)"},
  };
  for (const Case& c : cases) {
    auto r = validate_softmax_geometry(c.lx, c.ly, c.lw, c.lb, c.n, c.d, c.k);
    if (!c.message) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.message;
    // Sizes that disagree are shape mismatches; a missing class and sizes past
    // the kernels' indices are refused by name.
    const std::string_view text(c.message);
    const bool refused = text.find("past the 32-bit") != text.npos || text.find("at least one class") != text.npos;
    EXPECT_EQ(r.error().kind(), refused ? PrimError::Kind::Refused : PrimError::Kind::ShapeMismatch);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// ---------------------------------------------------------------------------
// Softmax loss-gradient kernel.

struct SoftmaxOut {
  double loss;
  std::vector<double> gw, gb;
};

// Host reference in long double, straight from the definition.
SoftmaxOut host_softmax(const std::vector<double>& x, const std::vector<double>& w, const std::vector<double>& b,
                        const std::vector<double>& y, size_t n, size_t d, size_t k, double l2) {
  using LD = long double;
  std::vector<LD> gw(k * d, 0), gb(k, 0), z(k);
  LD loss = 0;
  for (size_t i = 0; i < n; ++i) {
    LD m = -INFINITY;
    for (size_t c = 0; c < k; ++c) {
      LD s = b[c];
      for (size_t j = 0; j < d; ++j) s += LD(x[i * d + j]) * LD(w[c * d + j]);
      z[c] = s;
      m = std::max(m, s);
    }
    LD se = 0;
    for (size_t c = 0; c < k; ++c) se += std::exp(z[c] - m);
    LD lse = m + std::log(se);
    size_t t = size_t(y[i]);
    loss += lse - z[t];
    for (size_t c = 0; c < k; ++c) {
      LD g = std::exp(z[c] - lse) - (c == t ? 1 : 0);
      gb[c] += g;
      for (size_t j = 0; j < d; ++j) gw[c * d + j] += g * LD(x[i * d + j]);
    }
  }
  LD wsq = 0;
  for (double v : w) wsq += LD(v) * LD(v);
  SoftmaxOut out{double(loss / LD(n) + LD(0.5) * LD(l2) * wsq), std::vector<double>(k * d), std::vector<double>(k)};
  for (size_t c = 0; c < k; ++c) {
    out.gb[c] = double(gb[c] / LD(n));
    for (size_t j = 0; j < d; ++j) out.gw[c * d + j] = double(gw[c * d + j] / LD(n) + LD(l2) * LD(w[c * d + j]));
  }
  return out;
}

template <class F>
std::vector<F> cast(const std::vector<double>& v) {
  return std::vector<F>(v.begin(), v.end());
}
template <class F>
std::vector<double> widen(const std::vector<F>& v) {
  return std::vector<double>(v.begin(), v.end());
}

// Uploads, launches (outputs prefilled with `marker`) and reads back.
template <class F>
SoftmaxOut run_softmax(const std::vector<double>& x, const std::vector<double>& w, const std::vector<double>& b,
                       const std::vector<double>& y, uint32_t n, uint32_t d, uint32_t k, double l2,
                       runtime::Dim3 count = {1, 1, 1}, runtime::Dim3 size = {1, 1, 1}, F marker = F(7777)) {
  pool::BufferPool pool(zorv_test::client());
  auto dx = *DeviceArray<F>::from_host(pool, cast<F>(x));
  auto dw = *DeviceArray<F>::from_host(pool, cast<F>(w));
  auto db = *DeviceArray<F>::from_host(pool, cast<F>(b));
  auto dy = *DeviceArray<F>::from_host(pool, cast<F>(y));
  auto dl = *DeviceArray<F>::from_host(pool, std::vector<F>(1, marker));
  auto dgw = *DeviceArray<F>::from_host(pool, std::vector<F>(size_t(k) * d, marker));
  auto dgb = *DeviceArray<F>::from_host(pool, std::vector<F>(k, marker));
  auto st = zorv_prims::lbfgs::softmax_loss_grad::run<F>(zorv_test::client(), count, size, dx.bind(), dw.bind(),
                                                              db.bind(), dy.bind(), dl.bind(), dgw.bind(), dgb.bind(),
                                                              n, d, k, F(l2));
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
  SoftmaxOut out{double(dl.to_host(pool)[0]), widen(dgw.to_host(pool)), widen(dgb.to_host(pool))};
  for (auto* a : {&dx, &dw, &db, &dy, &dl, &dgw, &dgb}) a->release(pool);
  return out;
}

struct SoftmaxCase {
  const char* name;
  uint32_t n, d, k;
  double l2;
  double w_scale;  // weights drawn from ±w_scale (0: all zero)
  double b_shift;  // added to intercept of class 0
};

template <class F>
void check_softmax_cases() {
  const SoftmaxCase cases[] = {
      {"one class", 7, 3, 1, 0.3, 1.0, 0.0},
      {"two classes", 9, 4, 2, 0.0, 1.0, 0.0},
      {"many classes", 33, 5, 7, 0.05, 0.7, 0.0},
      {"zero weights", 12, 3, 4, 0.5, 0.0, 0.0},
      {"large logits", 10, 3, 3, 0.01, 40.0, 500.0},
      {"one feature one row", 1, 1, 3, 0.2, 1.0, 0.0},
      {"rows past one grid dimension", 70000, 2, 3, 1e-3, 1.0, 0.0},
  };
  const double eps = std::numeric_limits<F>::epsilon();
  for (const SoftmaxCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = widen(cast<F>(zorv_test::noise<double>(size_t(c.n) * c.d, 11, -1.5, 1.5)));
    auto w = widen(cast<F>(zorv_test::noise<double>(size_t(c.k) * c.d, 12, -c.w_scale, c.w_scale)));
    auto b = widen(cast<F>(zorv_test::noise<double>(c.k, 13, -0.5, 0.5)));
    if (c.w_scale == 0.0) std::fill(b.begin(), b.end(), 0.0);
    b[0] += c.b_shift;
    std::vector<double> y(c.n);
    for (uint32_t i = 0; i < c.n; ++i) y[i] = double((i * 7 + 3) % c.k);
    double l2 = double(F(c.l2));
    auto ref = host_softmax(x, w, b, y, c.n, c.d, c.k, l2);
    auto got = run_softmax<F>(x, w, b, y, c.n, c.d, c.k, l2);
    // Logits reach |z| ≈ 500 + 40·d in the large case: errors scale with them.
    double zmax = c.b_shift + c.w_scale * 1.5 * c.d + 1.0;
    double tol = eps * 64 * zmax * (1.0 + std::sqrt(double(c.n)) / 8);
    EXPECT_NEAR(got.loss, ref.loss, tol * (1.0 + std::fabs(ref.loss)));
    for (size_t i = 0; i < ref.gw.size(); ++i) EXPECT_NEAR(got.gw[i], ref.gw[i], tol) << "grad_w " << i;
    for (size_t i = 0; i < ref.gb.size(); ++i) EXPECT_NEAR(got.gb[i], ref.gb[i], tol) << "grad_b " << i;
    if (c.k == 1) {
      // The only class is every row's label: nothing but the penalty.
      double wsq = 0.0;
      for (double v : w) wsq += v * v;
      EXPECT_NEAR(got.loss, 0.5 * l2 * wsq, eps * 8);
      EXPECT_EQ(got.gb[0], 0.0);
    }
    if (c.w_scale == 0.0) EXPECT_NEAR(got.loss, std::log(double(c.k)), eps * 8);
  }
}

TEST(SoftmaxLossGrad, MatchesHostF32) { check_softmax_cases<float>(); }
TEST(SoftmaxLossGrad, MatchesHostF64) { check_softmax_cases<double>(); }

template <class F>
void check_large_logits_exact() {
  // Intercepts 1000 and 0, features 0: row losses 0 (label 0) and 1000
  // (label 1), with no overflow in either width.
  std::vector<double> x{0.0, 0.0, 0.0, 0.0}, w{0.5, -0.5, 0.25, 2.0}, b{1000.0, 0.0}, y{0.0, 1.0};
  auto got = run_softmax<F>(x, w, b, y, 2, 2, 2, 0.0);
  EXPECT_EQ(got.loss, 500.0);
  for (double v : got.gw) EXPECT_EQ(v, 0.0);
  // Row 0: probabilities (1, e⁻¹⁰⁰⁰ → 0), label 0 → (0, 0); row 1: label 1 → (1, −1).
  EXPECT_EQ(got.gb[0], 0.5);
  EXPECT_EQ(got.gb[1], -0.5);
}
TEST(SoftmaxLossGrad, LargeLogitsDoNotOverflow) {
  check_large_logits_exact<float>();
  check_large_logits_exact<double>();
}

template <class F>
void check_invalid_labels() {
  // Labels outside {0, …, k−1} never index past b and w; the loss shows the
  // fault as NaN. The valid rows alone still give finite gradients.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double bad : {2.0, 3.0, -1.0, 0.5, nan, 1e30}) {
    SCOPED_TRACE(bad);
    std::vector<double> x{1.0, 2.0, -1.0, 0.5}, w{0.1, 0.2, -0.3, 0.4}, b{0.0, 0.1}, y{1.0, bad};
    auto got = run_softmax<F>(x, w, b, y, 2, 2, 2, 0.0);
    EXPECT_TRUE(std::isnan(got.loss));
    for (double v : got.gw) EXPECT_TRUE(std::isfinite(v));
    for (double v : got.gb) EXPECT_TRUE(std::isfinite(v));
  }
}
TEST(SoftmaxLossGrad, InvalidLabelsGiveNaNLoss) {
  check_invalid_labels<float>();
  check_invalid_labels<double>();
}

TEST(SoftmaxLossGrad, WiderLaunchesComputeOnceAndAgree) {
  auto x = zorv_test::noise<double>(40 * 3, 21), w = zorv_test::noise<double>(4 * 3, 22),
       b = zorv_test::noise<double>(4, 23);
  std::vector<double> y(40);
  for (size_t i = 0; i < y.size(); ++i) y[i] = double(i % 4);
  auto one = run_softmax<double>(x, w, b, y, 40, 3, 4, 0.1);
  auto wide = run_softmax<double>(x, w, b, y, 40, 3, 4, 0.1, {3, 2, 1}, {16, 1, 1});
  EXPECT_EQ(one.loss, wide.loss);
  EXPECT_EQ(one.gw, wide.gw);
  EXPECT_EQ(one.gb, wide.gb);
}

// Rows longer than one launch: the walk, cut anywhere (inside a row, inside
// a class's pass, inside the zeroing and finishing passes), gives the bits
// of one launch.
TEST(SoftmaxLossGrad, CutsAnywhereGiveTheBitsOfOnePass) {
  auto x = zorv_test::noise<double>(31 * 7, 41), w = zorv_test::noise<double>(5 * 7, 42),
       b = zorv_test::noise<double>(5, 43);
  std::vector<double> y(31);
  for (size_t i = 0; i < y.size(); ++i) y[i] = double((i * 3) % 5);
  y[4] = 2.5;  // one invalid label: the NaN must come through the cuts too
  auto whole = run_softmax<double>(x, w, b, y, 31, 7, 5, 0.05);
  y[4] = 1.0;
  whole = run_softmax<double>(x, w, b, y, 31, 7, 5, 0.05);
  for (const char* budget : {"4", "9", "23", "60", "101", "600"}) {
    SCOPED_TRACE(budget);
    abflag::ScopedOverride o(capability::kOverrideLoopBudget, budget);
    ASSERT_FALSE(zorv_prims::lbfgs::softmax_loss_grad::row_fits(7, 5));
    auto cut = run_softmax<double>(x, w, b, y, 31, 7, 5, 0.05);
    EXPECT_EQ(cut.loss, whole.loss);
    EXPECT_EQ(cut.gw, whole.gw);
    EXPECT_EQ(cut.gb, whole.gb);
  }
  {
    auto fwhole = run_softmax<float>(x, w, b, y, 31, 7, 5, 0.05);
    abflag::ScopedOverride o(capability::kOverrideLoopBudget, "17");
    auto fcut = run_softmax<float>(x, w, b, y, 31, 7, 5, 0.05);
    EXPECT_EQ(fcut.loss, fwhole.loss);
    EXPECT_EQ(fcut.gw, fwhole.gw);
    EXPECT_EQ(fcut.gb, fwhole.gb);
  }
  y[4] = 2.5;
  abflag::ScopedOverride o(capability::kOverrideLoopBudget, "13");
  EXPECT_TRUE(std::isnan(run_softmax<double>(x, w, b, y, 31, 7, 5, 0.05).loss));
}

// Rows that fit cut into blocks of whole rows, and rows too long for a
// launch walked: both give the bits of one launch.
TEST(SoftmaxLossGrad, RowBlocksAndTheWalkAgree) {
  auto x = zorv_test::noise<double>(31 * 7, 41), w = zorv_test::noise<double>(5 * 7, 42),
       b = zorv_test::noise<double>(5, 43);
  std::vector<double> y(31);
  for (size_t i = 0; i < y.size(); ++i) y[i] = double((i * 3) % 5);
  namespace ks = zorv_prims::lbfgs::softmax_loss_grad;
  auto whole = run_softmax<double>(x, w, b, y, 31, 7, 5, 0.05);
  abflag::ScopedOverride o(capability::kOverrideLoopBudget, "1500");
  ASSERT_TRUE(ks::row_fits(7, 5));  // blocks of a few rows
  auto blocks = run_softmax<double>(x, w, b, y, 31, 7, 5, 0.05);
  EXPECT_EQ(blocks.loss, whole.loss);
  EXPECT_EQ(blocks.gw, whole.gw);
  EXPECT_EQ(blocks.gb, whole.gb);
}

// ---------------------------------------------------------------------------
// The row-parallel form against the serial kernel: the same bits.

// One evaluation by either form; every output and the scratch start out
// holding `marker`, as a pooled buffer holds an earlier evaluation's values.
template <class F>
std::vector<F> run_form(bool parallel, const std::vector<F>& x, const std::vector<F>& w, const std::vector<F>& b,
                        const std::vector<F>& y, uint32_t n, uint32_t d, uint32_t k, F l2, F marker = F(-3)) {
  namespace kl = zorv_prims::lbfgs;
  pool::BufferPool pool(zorv_test::client());
  const size_t kd = size_t(k) * d;
  auto dx = *DeviceArray<F>::from_host(pool, x);
  auto dw = *DeviceArray<F>::from_host(pool, w);
  auto db = *DeviceArray<F>::from_host(pool, b);
  auto dy = *DeviceArray<F>::from_host(pool, y);
  auto out = *DeviceArray<F>::from_host(pool, std::vector<F>(1 + kd + k, marker));
  zorv_core::error::PrimResult<void> st;
  if (parallel) {
    auto scratch = *DeviceArray<F>::from_host(
        pool, std::vector<F>(kl::softmax_row_parallel::scratch_len(n, k, sizeof(F)), marker));
    st = kl::softmax_row_parallel::run<F>(zorv_test::client(), dx.bind(), dw.bind(), db.bind(), dy.bind(),
                                             out.bind(0, 1), out.bind(1, kd), out.bind(1 + kd, k), scratch.bind(), n,
                                             d, k, l2);
    scratch.release(pool);
  } else {
    st = kl::softmax_loss_grad::run<F>(zorv_test::client(), {1, 1, 1}, {1, 1, 1}, dx.bind(), dw.bind(), db.bind(),
                                          dy.bind(), out.bind(0, 1), out.bind(1, kd), out.bind(1 + kd, k), n, d, k,
                                          l2);
  }
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
  auto host = out.to_host(pool);
  for (auto* a : {&dx, &dw, &db, &dy, &out}) a->release(pool);
  return host;
}

// Bitwise equality (signed zeros included), naming the first output that
// differs (0 the loss, then grad_w, then grad_b). A NaN matches any NaN: the
// shader compiler may swap the operands of a sum, which changes no number
// but may change which NaN's sign and payload come through.
template <class F>
::testing::AssertionResult same_bits(const std::vector<F>& a, const std::vector<F>& b) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
  for (size_t i = 0; i < a.size(); ++i)
    if (!(std::isnan(a[i]) && std::isnan(b[i])) && std::memcmp(&a[i], &b[i], sizeof(F)) != 0)
      return ::testing::AssertionFailure() << "output " << i << ": " << a[i] << " and " << b[i];
  return ::testing::AssertionSuccess();
}

struct FormCase {
  const char* name;
  uint32_t n, d, k;
  double w_scale, b_shift;  // weights from ±w_scale; intercept of class 0 shifted
  const char* budget;       // loop budget override, or nullptr
  const char* binding;      // largest binding override (bytes), or nullptr
  int poison;               // 0 none, 1 an invalid label, 2 a NaN and an infinity in x
  const char* workgroups = nullptr;  // workgroups-per-dimension override, or nullptr
  const char* launch_work = nullptr; // launch budget override (work units), or nullptr
};

template <class F>
void check_forms(const FormCase& c) {
  SCOPED_TRACE(c.name);
  auto x = zorv_test::noise<F>(size_t(c.n) * c.d, 51 + c.d, -1.5, 1.5);
  auto w = zorv_test::noise<F>(size_t(c.k) * c.d, 52 + c.k, -c.w_scale, c.w_scale);
  auto b = zorv_test::noise<F>(c.k, 53, -0.5, 0.5);
  b[0] = F(double(b[0]) + c.b_shift);
  std::vector<F> y(c.n);
  for (uint32_t i = 0; i < c.n; ++i) y[i] = F((i * 7 + 3) % c.k);
  if (c.poison == 1) y[c.n / 2] = F(0.5);
  if (c.poison == 2) {
    x[0] = std::numeric_limits<F>::quiet_NaN();
    x[x.size() - 1] = std::numeric_limits<F>::infinity();
  }
  const F l2 = F(0.0123);
  const auto serial = run_form<F>(false, x, w, b, y, c.n, c.d, c.k, l2);
  std::optional<abflag::ScopedOverride> budget, binding, workgroups, launch_work;
  if (c.budget) budget.emplace(capability::kOverrideLoopBudget, c.budget);
  if (c.binding) binding.emplace(capability::kOverrideMaxBinding, c.binding);
  if (c.workgroups) workgroups.emplace(capability::kOverrideMaxWorkgroups, c.workgroups);
  if (c.launch_work) launch_work.emplace(kOverrideLaunchWork, c.launch_work);
  ASSERT_TRUE(zorv_prims::lbfgs::softmax_row_parallel::applies(c.k));
  const auto parallel = run_form<F>(true, x, w, b, y, c.n, c.d, c.k, l2);
  EXPECT_TRUE(same_bits(parallel, serial));
  if (c.poison == 0) {
    for (F v : parallel) ASSERT_TRUE(std::isfinite(double(v)));
  }
}

template <class F>
void check_forms_all() {
  std::vector<FormCase> cases;
  // Every class count from 2 to 10 on a few shapes.
  for (uint32_t k = 2; k <= 10; ++k) {
    cases.push_back({"one row, one feature", 1, 1, k, 1.0, 0.0, nullptr, nullptr, 0});
    cases.push_back({"rows and features", 37, 5, k, 1.0, 0.0, nullptr, nullptr, 0});
    cases.push_back({"digits-like", 300, 64, k, 0.3, 0.0, nullptr, nullptr, 0});
  }
  const FormCase more[] = {
      {"hundreds of features", 150, 300, 4, 0.2, 0.0, nullptr, nullptr, 0},
      {"extreme logits", 64, 8, 5, 40.0, 1000.0, nullptr, nullptr, 0},
      {"logits beyond exp's range", 40, 6, 3, 300.0, -2000.0, nullptr, nullptr, 0},
      {"an invalid label", 50, 4, 3, 1.0, 0.0, nullptr, nullptr, 1},
      {"a NaN and an infinity in x", 50, 4, 3, 1.0, 0.0, nullptr, nullptr, 2},
      // Budget 300: 236 iterations a launch, so the rows, the features and
      // the squared weights are all cut into several launches.
      {"rows, features and weights past the budget", 700, 250, 3, 0.1, 0.0, "300", nullptr, 0},
      {"rows past the budget, ten classes", 1000, 3, 10, 1.0, 0.0, "500", nullptr, 0},
      // Budget 140 (70 a launch): the smallest that three classes' row
      // terms fit.
      {"smallest budget for three classes", 130, 7, 3, 1.0, 0.0, "140", nullptr, 0},
      // A binding of 4,096 bytes: chunks of 63 (f64) or 127 (f32) rows; of
      // 16,384 bytes: 255 or 511 rows, each cut by the budget.
      {"rows in chunks", 300, 1, 7, 1.0, 0.0, nullptr, "4096", 0},
      {"rows in chunks cut by the budget", 1200, 1, 7, 1.0, 0.0, "300", "16384", 0},
      // At most 6 workgroups a dimension: the grids fold into y, with
      // invocations past the count (2,100 logits in 33 workgroups as 6 × 6).
      {"grids folded into y", 300, 5, 7, 1.0, 0.0, nullptr, nullptr, 0, "6"},
      // A launch budget of 2,000 units: the logits, row terms and sums in
      // launches of a few rows each, also beside budget and chunk cuts.
      {"rows in launches of a lowered budget", 900, 40, 5, 0.3, 0.0, nullptr, nullptr, 0, nullptr, "2000"},
      {"launch, loop and binding cuts together", 1200, 1, 7, 0.3, 0.0, "300", "16384", 0, nullptr, "2000"},
  };
  cases.insert(cases.end(), std::begin(more), std::end(more));
  for (const FormCase& c : cases) check_forms<F>(c);
}

TEST(SoftmaxRowParallel, SameBitsAsTheSerialKernelF32) { check_forms_all<float>(); }
TEST(SoftmaxRowParallel, SameBitsAsTheSerialKernelF64) { check_forms_all<double>(); }

// At the device's own budget a launch's sums cover all but 64 of the budget's
// iterations: the loss's invocation, which adds the squared weights after
// the rows, runs exactly that many, and the driver must not cut it short.
TEST(SoftmaxRowParallel, SumsUpToTheRealBudgetInOneLaunch) {
  namespace kp = zorv_prims::lbfgs::softmax_row_parallel;
  const uint32_t budget = capability::loop_budget();
  if (budget > 1000000) GTEST_SKIP() << "no loop budget on this device";
  const uint32_t d = 1, k = 2, n = budget - 64 - k * d;
  ASSERT_EQ(kp::launch_count(n, d, k, sizeof(float)), 3u);  // logits, row terms, sums
  ASSERT_EQ(kp::launch_count(n + 1, d, k, sizeof(float)), 4u);
  auto x = zorv_test::noise<float>(n, 61), w = zorv_test::noise<float>(2, 62), b = zorv_test::noise<float>(2, 63);
  std::vector<float> y(n);
  for (uint32_t i = 0; i < n; ++i) y[i] = float(i % 3 == 0);
  EXPECT_TRUE(same_bits(run_form<float>(true, x, w, b, y, n, d, k, 0.5f),
                        run_form<float>(false, x, w, b, y, n, d, k, 0.5f)));
}

// The loss of many rows whose losses are all about log k (weights at or near
// zero, as at the start of a fit): a plain running sum rounds each addition
// alike once it is large, which moves the mean by hundreds of units in its
// last place at 100,000 float rows; the compensated sum stays within a few,
// in both forms, over the row blocks and the sums' launches alike.
template <class F>
void check_loss_of_many_rows() {
  const uint32_t n = 100000, d = 2, k = 4;
  const double eps = std::numeric_limits<F>::epsilon();
  const auto x = zorv_test::noise<F>(size_t(n) * d, 71, -1.5, 1.5);
  std::vector<F> y(n);
  for (uint32_t i = 0; i < n; ++i) y[i] = F((i * 7 + 3) % k);
  for (double w_scale : {0.0, 1e-3}) {
    SCOPED_TRACE(w_scale);
    const auto w = zorv_test::noise<F>(size_t(k) * d, 72, -w_scale, w_scale);
    const std::vector<F> b(k, F(0));
    const auto ref = host_softmax(widen(x), widen(w), widen(b), widen(y), n, d, k, 0.0);
    const auto serial = run_form<F>(false, x, w, b, y, n, d, k, F(0));
    const auto parallel = run_form<F>(true, x, w, b, y, n, d, k, F(0));
    EXPECT_NEAR(double(serial[0]), ref.loss, 8 * eps * ref.loss);
    EXPECT_TRUE(same_bits(parallel, serial));
  }
}

TEST(SoftmaxRowParallel, LossOfManyRowsF32) { check_loss_of_many_rows<float>(); }
TEST(SoftmaxRowParallel, LossOfManyRowsF64) { check_loss_of_many_rows<double>(); }

TEST(SoftmaxRowParallel, LaunchesPerEvaluation) {
  namespace kp = zorv_prims::lbfgs::softmax_row_parallel;
  EXPECT_EQ(kp::launch_count(1797, 64, 10, sizeof(float)), 3u);
  EXPECT_EQ(kp::launch_count(50000, 32, 3, sizeof(double)), 3u);
  abflag::ScopedOverride o(capability::kOverrideLoopBudget, "300");  // 236 a launch
  // The logits in 2 launches (236 + 14 features), the row terms in 1, the
  // sums over the rows in 3 (236 + 236 + 228), the 500 squared weights 8
  // beside the last rows and in 3 more.
  EXPECT_EQ(kp::launch_count(700, 250, 2, sizeof(float)), 2u + 1u + 3u + 3u);
}

TEST(SoftmaxRowParallel, RefusesWhatItCannotRun) {
  namespace kp = zorv_prims::lbfgs::softmax_row_parallel;
  pool::BufferPool pool(zorv_test::client());
  auto a = *DeviceArray<float>::from_host(pool, std::vector<float>(64, 0.0f));
  auto launch = [&](runtime::Binding x, runtime::Binding scratch, uint32_t n, uint32_t d, uint32_t k) {
    return kp::run<float>(zorv_test::client(), x, a.bind(), a.bind(), a.bind(), a.bind(0, 1), a.bind(), a.bind(),
                             scratch, n, d, k, 0.0f);
  };
  auto e1 = launch(a.bind(0, 11), a.bind(), 4, 3, 2);
  ASSERT_FALSE(e1.has_value());
  EXPECT_EQ(e1.error().message(),
            "primitive 'softmax_loss_grad.x' shape mismatch: rows(4) * cols(3) = 12 != len(11)");
  auto e2 = launch(a.bind(), a.bind(0, 13), 4, 3, 2);  // needs 4·3 + 2
  ASSERT_FALSE(e2.has_value());
  EXPECT_EQ(e2.error().prim(), "softmax_loss_grad.scratch");
  {
    abflag::ScopedOverride o(capability::kOverrideLoopBudget, "100");
    ASSERT_FALSE(kp::applies(3));
    auto e3 = launch(a.bind(), a.bind(), 4, 3, 3);
    ASSERT_FALSE(e3.has_value());
    EXPECT_EQ(e3.error().kind(), PrimError::Kind::GeometryOverflow);
    EXPECT_EQ(e3.error().prim(), "softmax_row_terms");
  }
  a.release(pool);
}

TEST(SoftmaxLossGrad, WalkIterationCount) {
  // (n·(4k + 1) + 2k)·(d + 1): per class a zeroing and a finishing pass of
  // d + 1, per row four passes over the classes and the label's logit; and
  // per row 2k exponentials and a logarithm.
  EXPECT_EQ(zorv_prims::lbfgs::softmax_loss_grad::walk_iterations(3, 2, 4), (3u * 17 + 8) * 3 + 3 * (8 * 8 + 10));
}

TEST(SoftmaxLossGrad, BinderRefusesShortBindingsAndWideIndices) {
  pool::BufferPool pool(zorv_test::client());
  auto a = *DeviceArray<float>::from_host(pool, std::vector<float>(12, 0.0f));
  auto one = *DeviceArray<float>::from_host(pool, std::vector<float>(1, 0.0f));
  auto launch = [&](runtime::Binding x, runtime::Binding gw, uint32_t n, uint32_t d, uint32_t k) {
    return zorv_prims::lbfgs::softmax_loss_grad::run<float>(zorv_test::client(), {1, 1, 1}, {1, 1, 1}, x,
                                                                 a.bind(), a.bind(), a.bind(), one.bind(), gw,
                                                                 a.bind(), n, d, k, 0.0f);
  };
  auto e1 = launch(a.bind(0, 11), a.bind(), 4, 3, 2);
  ASSERT_FALSE(e1.has_value());
  EXPECT_EQ(e1.error().message(),
            "primitive 'softmax_loss_grad.x' shape mismatch: rows(4) * cols(3) = 12 != len(11)");
  auto e2 = launch(a.bind(), a.bind(0, 5), 4, 3, 2);
  ASSERT_FALSE(e2.has_value());
  EXPECT_EQ(e2.error().prim(), "softmax_loss_grad.grad_w");
  auto e3 = launch(a.bind(), a.bind(), 70000, 70000, 1);
  ASSERT_FALSE(e3.has_value());
  EXPECT_EQ(e3.error().kind(), PrimError::Kind::GeometryOverflow);
  auto e4 = launch(a.bind(), a.bind(), 1, 70000, 70000);
  ASSERT_FALSE(e4.has_value());
  EXPECT_EQ(e4.error().kind(), PrimError::Kind::GeometryOverflow);
  a.release(pool);
  one.release(pool);
}

// ---------------------------------------------------------------------------
// A multinomial logistic fit: L-BFGS over the kernel, as the estimator's
// objective drives it (weights then intercepts in θ).

template <class F>
void check_logistic_fit() {
  constexpr bool kF32 = std::is_same_v<F, float>;
  const uint32_t n = 60, d = 2, k = 3;
  // Three overlapping blobs, so the penalised optimum is finite and unique.
  auto noise = zorv_test::noise<double>(size_t(n) * d, 31, -1.2, 1.2);
  std::vector<double> x(size_t(n) * d), y(n);
  const double centres[3][2] = {{1.0, 0.0}, {-0.5, 0.8}, {-0.5, -0.8}};
  for (uint32_t i = 0; i < n; ++i) {
    y[i] = double(i % k);
    for (uint32_t j = 0; j < d; ++j) x[i * d + j] = double(F(centres[i % k][j] + noise[i * d + j]));
  }
  const double l2 = double(F(1.0 / (1.0 * n)));  // C = 1
  pool::BufferPool pool(zorv_test::client());
  auto dx = *DeviceArray<F>::from_host(pool, cast<F>(x));
  auto dy = *DeviceArray<F>::from_host(pool, cast<F>(y));
  int evaluations = 0;
  auto objective = [&](std::span<const double> theta) {
    ++evaluations;
    std::vector<double> w(theta.begin(), theta.begin() + k * d), b(theta.begin() + k * d, theta.end());
    EXPECT_TRUE(validate_softmax_geometry(dx.len, dy.len, w.size(), b.size(), n, d, k).has_value());
    auto dw = *DeviceArray<F>::from_host(pool, cast<F>(w));
    auto db = *DeviceArray<F>::from_host(pool, cast<F>(b));
    auto dl = *DeviceArray<F>::empty(pool, 1);
    auto dgw = *DeviceArray<F>::empty(pool, size_t(k) * d);
    auto dgb = *DeviceArray<F>::empty(pool, k);
    EXPECT_TRUE(zorv_prims::lbfgs::softmax_loss_grad::run<F>(zorv_test::client(), {1, 1, 1}, {1, 1, 1},
                                                                  dx.bind(), dw.bind(), db.bind(), dy.bind(),
                                                                  dl.bind(), dgw.bind(), dgb.bind(), n, d, k, F(l2)));
    double loss = double(dl.to_host(pool)[0]);
    auto g = widen(dgw.to_host(pool));
    for (F v : dgb.to_host(pool)) g.push_back(double(v));
    for (auto* a : {&dw, &db, &dl, &dgw, &dgb}) a->release(pool);
    return Eval{loss, g};
  };
  const double gtol = kF32 ? 1e-4 : 1e-8;
  auto r = lbfgs_minimize(std::vector<double>(size_t(k) * (d + 1), 0.0), objective, 50, 100, gtol, kFtol);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->converged || r->grad_norm <= 10 * gtol) << int(r->stop) << " " << r->grad_norm;
  EXPECT_EQ(evaluations > 1, true);
  // Optimality on the host: the exact gradient at the returned point.
  std::vector<double> w(r->x.begin(), r->x.begin() + k * d), b(r->x.begin() + k * d, r->x.end());
  auto ref = host_softmax(x, widen(cast<F>(w)), widen(cast<F>(b)), y, n, d, k, l2);
  double gmax = std::max(max_abs(ref.gw), max_abs(ref.gb));
  EXPECT_LE(gmax, kF32 ? 1e-3 : 1e-7);
  EXPECT_NEAR(r->f, ref.loss, kF32 ? 1e-5 : 1e-12);
  // The multinomial intercepts are only fixed up to a common shift, which the
  // unpenalised problem leaves at its start: they sum to zero.
  EXPECT_NEAR(b[0] + b[1] + b[2], 0.0, kF32 ? 1e-3 : 1e-7);
  dx.release(pool);
  dy.release(pool);
}
TEST(SoftmaxLossGrad, LogisticFitReachesTheOptimumF32) { check_logistic_fit<float>(); }
TEST(SoftmaxLossGrad, LogisticFitReachesTheOptimumF64) { check_logistic_fit<double>(); }

}  // namespace

// Which finished runs are refused, and with which text: a start or an end
// that is not finite, and a failed line search among non-finite evaluations,
// are the overflow text; a run that ran out of iterations (or whose search
// failed on finite values) is "failed to converge"; a fit is not refused.
TEST(LbfgsScaleFree, RefusalsSayOverflowOrFailedToConverge) {
  using zorv_algos::linear::lbfgs_fit_refusal;
  const std::string overflow = "estimator 'e': the loss of this data overflow in float64: pass scaled data";
  const std::string converge = "estimator 'e': failed to converge within max_iter = 10 iterations";
  struct Case {
    const char* name;
    LbfgsStop stop;
    size_t iterations;
    double f, grad_norm;
    size_t non_finite;
    std::string want;  // empty: a fit
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"converged", LbfgsStop::GradientTolerance, 4, 1.0, 1e-12, 0, ""},
      {"converged after rejecting overflowing trials", LbfgsStop::GradientTolerance, 4, 1.0, 1e-12, 3, ""},
      {"loss at the start overflows", LbfgsStop::NonFiniteStart, 0, inf, 1.0, 1, overflow},
      {"first gradient overflows", LbfgsStop::NonFiniteStart, 0, 1.0, inf, 1, overflow},
      {"final gradient NaN", LbfgsStop::FunctionTolerance, 4, 1.0, kNaN, 1, overflow},
      {"failed search among overflowing trials", LbfgsStop::LineSearchFailed, 1, 1.0, 1e-2, 50, overflow},
      {"iteration limit among overflowing trials", LbfgsStop::MaxIterations, 10, 1.0, 1e-2, 2, converge},
      {"finite iteration limit", LbfgsStop::MaxIterations, 10, 1.0, 1e-2, 0, converge},
      {"finite failed search", LbfgsStop::LineSearchFailed, 4, 1.0, 1e-2, 0, converge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LbfgsResult r;
    r.stop = c.stop;
    r.converged = c.stop == LbfgsStop::GradientTolerance;
    r.iterations = c.iterations;
    r.grad_norm = c.grad_norm;
    r.grad_norm0 = 1.0;
    r.f = c.f;
    r.slope = -1e-3;
    auto refusal = lbfgs_fit_refusal<double>(r, 10, c.non_finite, "e", "the loss of this data");
    if (c.want.empty()) {
      EXPECT_FALSE(refusal.has_value());
    } else {
      ASSERT_TRUE(refusal.has_value());
      EXPECT_EQ(refusal->message(), c.want);
    }
  }
  LbfgsResult start;
  start.stop = LbfgsStop::NonFiniteStart;
  start.f = inf;
  auto f32 = lbfgs_fit_refusal<float>(start, 10, 1, "e", "the loss of this data");
  ASSERT_TRUE(f32.has_value());
  EXPECT_EQ(f32->message(), "estimator 'e': the loss of this data overflow in float32: pass float64 or scaled data");
}

// The scale of a column whose sum of squares overflows a double comes from
// its logarithm: the same power of two as the plain route where both work,
// and one near the column's root sum of squares where only the logarithm does.
TEST(LbfgsScaleFree, ScaleOfAColumnPastTheRangeOfADouble) {
  using zorv_algos::linear::column_log2_sum_of_squares;
  using zorv_algos::linear::power_of_two_sqrt_log2;
  const std::vector<double> x = {3.0, 1e-3, -4.0, 0.0};  // 2 × 2, column 0 = (3, −4), column 1 = (1e-3, 0)
  EXPECT_NEAR(column_log2_sum_of_squares<double>(x, 2, 2, 0), std::log2(25.0), 1e-12);
  EXPECT_NEAR(column_log2_sum_of_squares<double>(x, 2, 2, 1), std::log2(1e-6), 1e-12);
  const std::vector<double> zeros = {0.0, 0.0};
  EXPECT_EQ(column_log2_sum_of_squares<double>(zeros, 2, 1, 0), -std::numeric_limits<double>::infinity());
  for (double r : {1.0, 3.0, 1e10, 1e-7})
    EXPECT_EQ(power_of_two_sqrt_log2(std::log2(r)), prims::lbfgs::power_of_two_sqrt(r)) << r;
  const std::vector<double> huge = {1e300, 1.0, 2.0};  // 3 × 1
  const double l = column_log2_sum_of_squares<double>(huge, 3, 1, 0);
  EXPECT_NEAR(l, 2.0 * std::log2(1e300), 1e-9);
  EXPECT_EQ(power_of_two_sqrt_log2(l), std::ldexp(1.0, int(std::round(std::log2(1e300)))));
  EXPECT_EQ(power_of_two_sqrt_log2(1e6), std::ldexp(1.0, 1000));
  EXPECT_EQ(power_of_two_sqrt_log2(-1e6), std::ldexp(1.0, -1000));
}

// The SVM objective's gradient X̃ᵀs in f32 where one product passes f32's
// range: formed again from s over a power of two, it is the f64 value; the
// loss, summed in f64, never needed it.
TEST(LbfgsScaleFree, SvmGradientPastTheF32RangeIsFormedScaled) {
  pool::BufferPool pool(zorv_test::client());
  const float big = 1e38f;
  auto design = *DeviceArray<float>::from_host(pool, std::vector<float>{big, 1.0f, 0.5f, 1.0f});  // 2 × 2
  const std::vector<double> targets = {3.0, -1.0};
  std::optional<PrimError> slot;
  namespace al = zorv_algos::linear;
  al::SvmObjective<float> eps{&slot, 2, &pool, &design, 2, targets, 1.0, 0.0, al::SvmLoss::SquaredEpsilonInsensitive};
  auto [f, g] = eps(std::vector<double>{0.0, 0.0});
  EXPECT_FALSE(slot);
  EXPECT_EQ(f, 9.0 + 1.0);
  // s = −2·r = (−6, 2): column 0 gives −6·1e38 + 2·0.5, column 1 −6 + 2.
  ASSERT_EQ(g.size(), 2u);
  EXPECT_NEAR(g[0], -6.0 * double(big), 1e-6 * 6.0 * double(big));
  EXPECT_EQ(g[1], -4.0);
  design.release(pool);
}
