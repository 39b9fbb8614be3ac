#include "prims/lbfgs.hpp"

#include "core/format.hpp"
#include "device/interrupt.hpp"

#include <cmath>
#include <deque>
#include <optional>

namespace zorv_prims::lbfgs {

namespace {

constexpr size_t kHistory = 10;
constexpr double kC1 = 1e-4;        // sufficient decrease
constexpr double kC2 = 0.9;         // curvature
constexpr double kMaxStep = 1e10;   // extrapolation cap
constexpr double kMinBracket = 1e-14;
constexpr double kMinCurvature = 1e-10;  // smallest sᵀy kept in the history (relative: over ‖s‖·‖y‖)

double dot(std::span<const double> a, std::span<const double> b) {
  double s = 0.0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// max_abs, but NaN when any component is NaN: the reported gradient size,
// so that a NaN gradient never passes as converged.
double grad_size(std::span<const double> g) {
  for (double v : g)
    if (std::isnan(v)) return v;
  return max_abs(g);
}

// The larger of two magnitudes, skipping a NaN operand.
double max_skip_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}

struct Trial {
  double alpha;
  double f;
  double slope;  // ⟨g(α), d⟩
  std::vector<double> g;
};

// φ(α): the objective at x + α·d, on a fresh point vector.
PrimResult<Trial> evaluate(const Objective& objective, std::span<const double> x, std::span<const double> d,
                           double alpha) {
  // A host objective may take long (a filter over a long series): Ctrl-C is
  // looked for before each evaluation of the line search.
  ZORV_CHECK(zorv_device::interrupt::check("lbfgs"));
  std::vector<double> pt(x.size());
  for (size_t i = 0; i < x.size(); ++i) pt[i] = x[i] + alpha * d[i];
  auto [f, g] = objective(pt);
  if (g.size() != x.size()) return std::unexpected(PrimError::ShapeMismatch("lbfgs.grad", x.size(), 1, g.size()));
  double slope = dot(g, d);
  return Trial{alpha, f, slope, std::move(g)};
}

// Strong-Wolfe line search along d from the point x with loss f and slope
// dg < 0. Returns the accepted trial, or nothing when the search fails; an
// error only for a gradient of the wrong length.
PrimResult<std::optional<Trial>> line_search_wolfe(const Objective& objective, std::span<const double> x,
                                                   std::span<const double> d, double f, double dg, size_t max_ls) {
  // A NaN trial loss fails the sufficient-decrease test, as +inf does.
  auto decrease_fails = [&](const Trial& t) { return !(t.f <= f + kC1 * t.alpha * dg); };
  auto curvature_holds = [&](const Trial& t) { return std::fabs(t.slope) <= -kC2 * dg; };

  if (max_ls == 0) return std::optional<Trial>{};
  size_t k = 0;

  // Bisection of the bracket [lo, hi] (either order); lo is the best step
  // passing the sufficient-decrease test so far.
  auto zoom = [&](double lo, double f_lo, double hi) -> PrimResult<std::optional<Trial>> {
    if (k >= max_ls) return std::optional<Trial>{};
    for (;;) {
      double alpha = (lo + hi) / 2.0;
      ZORV_TRY(Trial t, evaluate(objective, x, d, alpha));
      ++k;
      if (decrease_fails(t) || t.f >= f_lo) {
        hi = alpha;
      } else if (curvature_holds(t)) {
        return std::optional<Trial>(std::move(t));
      } else {
        if (t.slope * (hi - lo) >= 0.0) hi = lo;
        lo = alpha;
        f_lo = t.f;
      }
      if (std::fabs(hi - lo) < kMinBracket) {
        if (t.f < f) return std::optional<Trial>(std::move(t));
        return std::optional<Trial>{};
      }
      if (k == max_ls) return std::optional<Trial>{};
    }
  };

  ZORV_TRY(Trial t1, evaluate(objective, x, d, 1.0));
  k = 1;
  if (decrease_fails(t1)) return zoom(0.0, f, 1.0);
  if (curvature_holds(t1)) return std::optional<Trial>(std::move(t1));
  if (t1.slope >= 0.0) return zoom(1.0, t1.f, 0.0);
  if (k == max_ls) return std::optional<Trial>{};

  double alpha_prev = 1.0, f_prev = t1.f, alpha = 2.0;
  for (;;) {
    ZORV_TRY(Trial t, evaluate(objective, x, d, alpha));
    ++k;
    if (decrease_fails(t) || t.f >= f_prev) return zoom(alpha_prev, f_prev, alpha);
    if (curvature_holds(t)) return std::optional<Trial>(std::move(t));
    if (t.slope >= 0.0) return zoom(alpha, t.f, alpha_prev);
    double next = 2.0 * alpha < kMaxStep ? 2.0 * alpha : kMaxStep;
    if (next >= kMaxStep) {
      // One last evaluation at the cap, outside the budget.
      ZORV_TRY(Trial tc, evaluate(objective, x, d, kMaxStep));
      if (tc.f < f) return std::optional<Trial>(std::move(tc));
      return std::optional<Trial>{};
    }
    if (k == max_ls) return std::optional<Trial>{};
    alpha_prev = alpha;
    f_prev = t.f;
    alpha = next;
  }
}

struct Pair {
  std::vector<double> s, y;
  double rho;
};

// The two-loop recursion: d = −H·g, H the inverse-Hessian estimate of the
// history (scaled by sᵀy / yᵀy of the newest pair); q is scratch.
void two_loop(const std::deque<Pair>& hist, const std::vector<double>& g, std::vector<double>& q,
              std::vector<double>& d) {
  const size_t n = g.size();
  double alpha_coef[kHistory];
  q = g;
  for (size_t i = hist.size(); i-- > 0;) {
    alpha_coef[i] = hist[i].rho * dot(hist[i].s, q);
    for (size_t j = 0; j < n; ++j) q[j] -= alpha_coef[i] * hist[i].y[j];
  }
  if (!hist.empty()) {
    const Pair& newest = hist.back();
    double yy = dot(newest.y, newest.y);
    if (yy > 0.0) {
      double gamma = dot(newest.s, newest.y) / yy;
      for (double& v : q) v *= gamma;
    }
  }
  for (size_t i = 0; i < hist.size(); ++i) {
    double beta = hist[i].rho * dot(hist[i].y, q);
    for (size_t j = 0; j < n; ++j) q[j] += (alpha_coef[i] - beta) * hist[i].s[j];
  }
  for (size_t j = 0; j < n; ++j) d[j] = -q[j];
}

// The accepted step α·d from x (moved by it) as a correction pair: s = α·d,
// y = g(x + s) − g.
Pair take_step(std::vector<double>& x, const std::vector<double>& d, const Trial& t, const std::vector<double>& g) {
  const size_t n = x.size();
  Pair p;
  p.s.resize(n);
  p.y.resize(n);
  for (size_t j = 0; j < n; ++j) {
    p.s[j] = t.alpha * d[j];
    p.y[j] = t.g[j] - g[j];
    x[j] += p.s[j];
  }
  return p;
}

// Keeps the pair in the history (dropping the oldest of a full one) when its
// curvature sᵀy is large enough to keep H positive definite.
void remember(std::deque<Pair>& hist, Pair p, bool scale_free) {
  double sy = dot(p.s, p.y);
  const double min_sy =
      scale_free ? kMinCurvature * std::sqrt(dot(p.s, p.s)) * std::sqrt(dot(p.y, p.y)) : kMinCurvature;
  if (sy > min_sy) {
    if (hist.size() == kHistory) hist.pop_front();
    p.rho = 1.0 / sy;
    hist.push_back(std::move(p));
  }
}

}  // namespace

double max_abs(std::span<const double> values) {
  double m = 0.0;
  for (double v : values) {
    double a = std::fabs(v);
    if (a > m) m = a;  // false for NaN: the running maximum stays
  }
  return m;
}

double power_of_two_sqrt(double r) {
  if (!(r > 0.0)) return 1.0;
  double e = std::round(0.5 * std::log2(r));
  if (e > 500.0) e = 500.0;
  if (e < -500.0) e = -500.0;
  return std::ldexp(1.0, int(e));
}

PrimResult<LbfgsResult> lbfgs_minimize(std::vector<double> x0, const Objective& objective, size_t max_ls,
                                       size_t max_iter, double gtol, double ftol) {
  LbfgsOptions o;
  o.max_ls = max_ls;
  o.max_iter = max_iter;
  o.gtol = gtol;
  o.ftol = ftol;
  return lbfgs_minimize(std::move(x0), objective, o);
}

PrimResult<LbfgsResult> lbfgs_minimize(std::vector<double> x0, const Objective& caller_objective,
                                       const LbfgsOptions& options) {
  const size_t n = x0.size();
  if (n == 0) return std::unexpected(PrimError::ShapeMismatch("lbfgs.x0", 0, 1, 0));
  const std::vector<double>& sigma = options.scale;
  if (!sigma.empty() && sigma.size() != n)
    return std::unexpected(PrimError::ShapeMismatch("lbfgs.scale", n, 1, sigma.size()));
  const bool scale_free = options.scale_free;
  const size_t max_ls = options.max_ls;
  const double ftol = options.ftol;

  // With a scale the run works on u = σ ⊙ x: the caller's objective sees
  // x = u / σ and the run sees the gradient g / σ.
  const Objective scaled = [&](std::span<const double> u) {
    std::vector<double> xs(u.size());
    for (size_t j = 0; j < u.size(); ++j) xs[j] = u[j] / sigma[j];
    auto out = caller_objective(xs);
    if (out.second.size() == n)
      for (size_t j = 0; j < n; ++j) out.second[j] /= sigma[j];
    return out;
  };
  const Objective& objective = sigma.empty() ? caller_objective : scaled;

  LbfgsResult r;
  r.x = std::move(x0);
  if (!sigma.empty())
    for (size_t j = 0; j < n; ++j) r.x[j] *= sigma[j];
  auto [f0, g0] = objective(std::span<const double>(r.x));
  if (g0.size() != n) return std::unexpected(PrimError::ShapeMismatch("lbfgs.grad", n, 1, g0.size()));
  double f = f0;
  std::vector<double> g = std::move(g0);
  const size_t limit = options.max_iter == 0 ? 100 : options.max_iter;

  auto finish = [&](LbfgsStop stop, double fv, double gn) {
    r.f = fv;
    r.grad_norm = gn;
    r.stop = stop;
    r.converged = stop == LbfgsStop::GradientTolerance;
    if (!sigma.empty())
      for (size_t j = 0; j < n; ++j) r.x[j] /= sigma[j];
    return r;
  };

  double gnorm = grad_size(g);
  r.grad_norm0 = gnorm;
  if (!std::isfinite(f) || (scale_free && !std::isfinite(gnorm))) return finish(LbfgsStop::NonFiniteStart, f, gnorm);
  const double gtol = scale_free ? options.gtol * gnorm : options.gtol;
  if (gnorm <= gtol) return finish(LbfgsStop::GradientTolerance, f, gnorm);

  std::deque<Pair> hist;
  std::vector<double> q(n), d(n);

  for (;;) {
    two_loop(hist, g, q, d);

    // Not a descent direction (or a NaN slope): steepest descent instead.
    double dg = dot(g, d);
    if (!(dg < 0.0)) {
      for (size_t j = 0; j < n; ++j) d[j] = -g[j];
      dg = dot(g, d);
    }
    ++r.iterations;
    r.slope = dg;
    if (!(dg < 0.0)) return finish(LbfgsStop::LineSearchFailed, f, gnorm);

    ZORV_TRY(auto found, line_search_wolfe(objective, r.x, d, f, dg, max_ls));
    if (!found) return finish(LbfgsStop::LineSearchFailed, f, gnorm);
    Trial& t = *found;

    Pair p = take_step(r.x, d, t, g);
    gnorm = grad_size(t.g);
    remember(hist, std::move(p), scale_free);

    if (gnorm <= gtol) return finish(LbfgsStop::GradientTolerance, t.f, gnorm);
    double denom = max_skip_nan(std::fabs(f), std::fabs(t.f));
    if (!scale_free && !(denom >= 1.0)) denom = 1.0;
    double rel = std::fabs(f - t.f) / denom;  // NaN (no stop) for two zero losses in scale-free mode
    if (rel <= ftol) return finish(LbfgsStop::FunctionTolerance, t.f, gnorm);

    f = t.f;
    g = std::move(t.g);
    if (r.iterations == limit) return finish(LbfgsStop::MaxIterations, f, gnorm);
  }
}

PrimResult<void> validate_softmax_geometry(uint64_t len_x, uint64_t len_y, uint64_t len_w, uint64_t len_b, uint64_t n,
                                           uint64_t d, uint64_t k_classes) {
  constexpr uint64_t kU32Max = 4294967295ull;
  uint64_t nd = 0;
  if (k_classes == 0) return std::unexpected(PrimError::Refused("softmax", "needs at least one class, got 0"));
  if (n == 0 || d == 0 || __builtin_mul_overflow(n, d, &nd) || len_x != nd)
    return std::unexpected(PrimError::ShapeMismatch("lbfgs.x", n, d, len_x));
  if (len_y != n) return std::unexpected(PrimError::ShapeMismatch("lbfgs.y", n, 1, len_y));
  uint64_t kd = 0;
  if (__builtin_mul_overflow(k_classes, d, &kd) || len_w != kd)
    return std::unexpected(PrimError::ShapeMismatch("lbfgs.w", k_classes, d, len_w));
  if (len_b != k_classes) return std::unexpected(PrimError::ShapeMismatch("lbfgs.b", k_classes, 1, len_b));
  if (n > kU32Max) return std::unexpected(PrimError::PastIndexLimit("lbfgs.n", n));
  if (d > kU32Max) return std::unexpected(PrimError::PastIndexLimit("lbfgs.d", d));
  if (k_classes > kU32Max) return std::unexpected(PrimError::PastIndexLimit("lbfgs.k", k_classes));
  return {};
}

}  // namespace zorv_prims::lbfgs
