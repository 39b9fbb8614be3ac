#include "prims/lbfgs.hpp"

#include "core/format.hpp"
#include "device/capability.hpp"
#include "device/interrupt.hpp"
#include "device/launch_blocks.hpp"
#include "kernels/lbfgs.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>
#include <string>
#include <vector>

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
  // An objective that a stop cut short (a filter pass ends early) is not used.
  ZORV_CHECK(zorv_device::interrupt::check("lbfgs"));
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
  ZORV_CHECK(zorv_device::interrupt::check("lbfgs"));
  auto [f0, g0] = objective(std::span<const double>(r.x));
  ZORV_CHECK(zorv_device::interrupt::check("lbfgs"));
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

namespace {

namespace kl = zorv_kernels::lbfgs;
using runtime::Binding;
using runtime::Client;
using runtime::Dim3;
using runtime::elem_of;

PrimResult<void> need(const Binding& bnd, const char* name, uint64_t rows, uint64_t cols) {
  if (bnd.len < rows * cols)
    return std::unexpected(PrimError::ShapeMismatch(std::string("softmax_loss_grad.") + name, rows, cols, bnd.len));
  return {};
}

// The checks both forms make before launching.
PrimResult<void> check_bindings(const Binding& x, const Binding& w, const Binding& b, const Binding& y,
                                const Binding& loss_out, const Binding& grad_w, const Binding& grad_b, uint32_t n,
                                uint32_t d, uint32_t k_classes) {
  constexpr uint64_t kU32Max = 0xFFFFFFFFull;
  if (uint64_t(n) * d > kU32Max) return std::unexpected(PrimError::GeometryOverflow("softmax_loss_grad", n, d));
  if (uint64_t(k_classes) * d > kU32Max)
    return std::unexpected(PrimError::GeometryOverflow("softmax_loss_grad", k_classes, d));
  ZORV_CHECK(need(x, "x", n, d));
  ZORV_CHECK(need(w, "w", k_classes, d));
  ZORV_CHECK(need(b, "b", k_classes, 1));
  ZORV_CHECK(need(y, "y", n, 1));
  ZORV_CHECK(need(loss_out, "loss_out", 1, 1));
  ZORV_CHECK(need(grad_w, "grad_w", k_classes, d));
  ZORV_CHECK(need(grad_b, "grad_b", k_classes, 1));
  return {};
}

Binding sub(const Binding& b, uint64_t offset, uint64_t len) { return Binding{b.buffer, b.offset + offset, len}; }

// Loop iterations of the row-block kernel, counted generously (each loop as
// its iterations plus one, then doubled): per row three class passes, the
// label's logit, the gradient updates, 2k exponentials and a logarithm; the
// zeroing and finishing passes once per launch.
uint64_t serial_per_row(uint64_t d, uint64_t k) {
  return 2 * (4 * k * (d + 1) + 3 * k + d + 5 + 2 * k * kl::kExpCost + kl::kLogCost);
}
uint64_t serial_fixed_cost(uint64_t d, uint64_t k) { return 4 * (k + 1 + k * (d + 1)) + 8; }

// Loop iterations one invocation of the row-parallel kernels may run in a
// launch: the budget less a margin for the loops' bookkeeping.
uint64_t span() {
  const uint64_t budget = capability::loop_budget();
  return std::max<uint64_t>(1, budget > 256 ? budget - 64 : budget / 2);
}

// Loop iterations of one row's terms, counted generously: three class
// passes, 2k exponentials and a logarithm, doubled.
uint64_t row_terms_cost(uint64_t k) { return 2 * (3 * (k + 1) + 2 * k * kl::kExpCost + kl::kLogCost); }

// The squared weights the last sums' launch of an evaluation takes beside
// its `rows` rows, within the span (kd of them in all).
uint64_t weights_beside(uint64_t rows, uint64_t kd) { return std::min(kd, span() > rows ? span() - rows : 0); }

// The launches of the sums of a chunk of `rows` rows, `max_rows` rows at
// most a launch, and those of the squared weights past the last one's
// (last chunk only).
uint64_t sums_launches(uint64_t rows, bool last_chunk, uint64_t kd, uint64_t max_rows) {
  const uint64_t rs = std::max<uint64_t>(1, std::min(span(), max_rows));
  const uint64_t row_launches = (rows + rs - 1) / rs;
  if (!last_chunk) return row_launches;
  const uint64_t tail = rows - (row_launches - 1) * rs;
  const uint64_t rest = kd - weights_beside(tail, kd);
  return row_launches + (rest + span() - 1) / span();
}

uint64_t logit_launches(uint64_t d) { return std::max<uint64_t>(1, (d + span() - 1) / span()); }

// Workgroups of the sums: at least 16 of them (two for each of eight
// threads, which keeps a CPU device of common core counts busy), never below
// eight invocations. A fixed number, not the host's thread count, so that
// the launch's shape follows from the sums alone.
constexpr uint64_t kSumsGroups = 16;
uint32_t sums_width(uint64_t entries) {
  uint32_t wg = kl::kTermsWidth;
  while (wg > 8 && (entries + wg - 1) / wg < kSumsGroups) wg /= 2;
  return wg;
}

}  // namespace

namespace softmax_loss_grad {

bool row_fits(uint64_t d, uint64_t k_classes) {
  return serial_fixed_cost(d, k_classes) + serial_per_row(d, k_classes) <= capability::loop_budget();
}

uint64_t walk_iterations(uint64_t n, uint64_t d, uint64_t k) {
  return (n * (4 * k + 1) + 2 * k) * (d + 1) + n * (2 * k * kl::kExpCost + kl::kLogCost);
}

template <class F>
PrimResult<void> run(Client& client, Dim3 count, Dim3 size, Binding x, Binding w, Binding b, Binding y,
                     Binding loss_out, Binding grad_w, Binding grad_b, Binding state_f, Binding state_u, uint32_t n,
                     uint32_t d, uint32_t k_classes, F l2_reg) {
  ZORV_CHECK(check_bindings(x, w, b, y, loss_out, grad_w, grad_b, n, d, k_classes));
  ZORV_CHECK(need(state_f, "state_f", kl::kStateElemsF, 1));
  const uint64_t budget = capability::loop_budget();

  if (row_fits(d, k_classes)) {
    // Blocks of whole rows in row order, each within the loop budget: a
    // block's work its rows' loop iterations.
    const uint64_t per_row = serial_per_row(d, k_classes);
    const uint64_t rows = (budget - serial_fixed_cost(d, k_classes)) / per_row;
    return zorv_device::for_blocks(
        client,
        {.kernel = kl::SoftmaxLossGradInfo, .elem = elem_of<F>(), .items = n,
         .work = zorv_device::per_item(double(per_row)), .max_block = rows},
        [&](const zorv_device::Block& blk) {
          const uint32_t phase = (blk.first == 0 ? kl::kPhaseFirst : 0u) | (blk.end() == n ? kl::kPhaseLast : 0u);
          return kl::softmax_loss_grad::launch<F>(client, count, size, x, w, b, y, loss_out, grad_w, grad_b,
                                                  state_f, n, d, k_classes, l2_reg, uint32_t(blk.first),
                                                  uint32_t(blk.end()), phase);
        });
  }

  // The walk: each launch but the last advances it by at least steps − 1 of
  // its iterations (a cut inside a pass costs one more outer iteration); one
  // launch more than that bound needs is queued, past the end it does nothing.
  ZORV_CHECK(need(state_u, "state_u", kl::kStateElemsU, 1));
  const uint64_t steps = std::max<uint64_t>(2, budget / 2);
  const uint64_t total = walk_iterations(n, d, k_classes);
  const uint64_t launches = (total + steps - 2) / (steps - 1) + 1;
  return zorv_device::for_blocks(
      client,
      {.kernel = kl::SoftmaxLossGradWalkInfo, .elem = elem_of<F>(), .items = launches,
       .work = zorv_device::per_item(double(steps)), .max_block = 1},
      [&](const zorv_device::Block& blk) {
        return kl::softmax_loss_grad_walk::launch<F>(client, count, size, x, w, b, y, loss_out, grad_w, grad_b,
                                                     state_f, state_u, n, d, k_classes, l2_reg, uint32_t(steps),
                                                     blk.first == 0 ? 1u : 0u);
      });
}

template <class F>
PrimResult<void> run(Client& client, Dim3 count, Dim3 size, Binding x, Binding w, Binding b, Binding y,
                     Binding loss_out, Binding grad_w, Binding grad_b, uint32_t n, uint32_t d, uint32_t k_classes,
                     F l2_reg) {
  ZORV_TRY(auto f, client.create_empty(kl::kStateElemsF * sizeof(F)));
  Binding sf{f, 0, kl::kStateElemsF}, su{};
  if (!row_fits(d, k_classes)) {
    ZORV_TRY(auto u, client.create_empty(kl::kStateElemsU * sizeof(uint32_t)));
    su = Binding{u, 0, kl::kStateElemsU};
  }
  return run<F>(client, count, size, std::move(x), std::move(w), std::move(b), std::move(y), std::move(loss_out),
                std::move(grad_w), std::move(grad_b), std::move(sf), std::move(su), n, d, k_classes, l2_reg);
}

template PrimResult<void> run<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, Binding,
                                     Binding, Binding, Binding, uint32_t, uint32_t, uint32_t, float);
template PrimResult<void> run<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, Binding,
                                      Binding, Binding, Binding, uint32_t, uint32_t, uint32_t, double);
template PrimResult<void> run<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, Binding,
                                     Binding, uint32_t, uint32_t, uint32_t, float);
template PrimResult<void> run<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, Binding,
                                      Binding, uint32_t, uint32_t, uint32_t, double);

}  // namespace softmax_loss_grad

namespace softmax_row_parallel {

bool applies(uint64_t k_classes) { return row_terms_cost(k_classes) <= capability::loop_budget(); }

uint64_t chunk_rows(uint64_t n, uint64_t k_classes, size_t elem_bytes) {
  const uint64_t elems = capability::max_binding_bytes() / elem_bytes;
  const uint64_t fit = elems > 2 ? (elems - 2) / (k_classes + 1) : 0;
  return std::max<uint64_t>(1, std::min(n, fit));
}

uint64_t scratch_len(uint64_t n, uint64_t k_classes, size_t elem_bytes) {
  return chunk_rows(n, k_classes, elem_bytes) * (k_classes + 1) + 2;
}

uint64_t launch_count(uint64_t n, uint64_t d, uint64_t k_classes, size_t elem_bytes) {
  const uint64_t cap = chunk_rows(n, k_classes, elem_bytes);
  uint64_t count = 0, cb = 0;
  do {
    const uint64_t ce = std::min(n, cb + cap);
    count += logit_launches(d) + 1 + sums_launches(ce - cb, ce == n, k_classes * d, UINT64_MAX);
    cb = ce;
  } while (cb < n);
  return count;
}

template <class F>
PrimResult<void> run(Client& client, Binding x, Binding w, Binding b, Binding y, Binding loss_out, Binding grad_w,
                     Binding grad_b, Binding scratch, uint32_t n, uint32_t d, uint32_t k_classes, F l2_reg) {
  namespace dv = zorv_device;
  ZORV_CHECK(check_bindings(x, w, b, y, loss_out, grad_w, grad_b, n, d, k_classes));
  if (!applies(k_classes))
    return std::unexpected(PrimError::GeometryOverflow("softmax_row_terms", k_classes, capability::loop_budget()));
  const uint64_t k = k_classes, kd = k * d;
  const uint64_t cap = chunk_rows(n, k, sizeof(F));
  ZORV_CHECK(need(scratch, "scratch", cap * (k + 1) + 2, 1));
  const Binding terms = sub(scratch, 0, cap * (k + 1));
  const Binding wsq = sub(scratch, cap * (k + 1), 2);
  const uint64_t s = span();
  const uint64_t entries = kd + k + 1;
  if (entries > 0xFFFFFFFFull) return std::unexpected(PrimError::GeometryOverflow("softmax_grad_sums", kd, k));
  const auto sums_dims = launch_dims_1d_folded(uint32_t(entries), sums_width(entries));

  bool first = true;
  // One launch of the sums over the chunk's rows [r0, r1) (relative to cb)
  // and the squared weights [q0, q1).
  auto sums = [&](uint64_t cb, uint64_t r0, uint64_t r1, uint64_t q0, uint64_t q1, bool last) {
    const uint32_t phase = (first ? kl::kPhaseFirst : 0u) | (last ? kl::kPhaseLast : 0u);
    first = false;
    return kl::softmax_grad_sums::launch<F>(client, sums_dims.count, sums_dims.size, x, w, terms, wsq, loss_out,
                                            grad_w, grad_b, n, d, k_classes, l2_reg, uint32_t(cb),
                                            uint32_t(cb + r0), uint32_t(cb + r1), uint32_t(q0), uint32_t(q1), phase);
  };
  uint64_t cb = 0;
  do {
    const uint64_t ce = std::min<uint64_t>(n, cb + cap);
    const uint64_t rows = ce - cb;
    const bool last_chunk = ce == n;
    // The chunk's logits in blocks of whole rows of about one launch's
    // budget, each over the features in slices within the loop budget; then
    // the row terms in blocks of rows. A row's logits and terms are the same
    // in any block (the block's terms bound from its first row, its rows read
    // from row cb + first).
    ZORV_CHECK(dv::for_blocks(
        client,
        {.kernel = kl::SoftmaxLogitsInfo, .elem = elem_of<F>(), .items = rows,
         .work = dv::per_item_and_entry(0.0, double(k)), .slices = d, .max_slice = s},
        [&](const dv::Block& blk) {
          const auto dims = launch_dims_1d_folded(uint32_t(blk.count * k), kl::kTermsWidth);
          return kl::softmax_logits::launch<F>(client, dims.count, dims.size, x, w, b,
                                               sub(terms, blk.first * (k + 1), blk.count * (k + 1)),
                                               uint32_t(blk.count), d, k_classes, uint32_t(cb + blk.first),
                                               uint32_t(blk.slice_first), uint32_t(blk.slice_end()));
        }));
    ZORV_CHECK(dv::for_blocks(
        client,
        {.kernel = kl::SoftmaxRowTermsInfo, .elem = elem_of<F>(), .items = rows,
         .work = dv::per_item(double(k))},
        [&](const dv::Block& blk) {
          const auto dims = launch_dims_1d_folded(uint32_t(blk.count), kl::kTermsWidth);
          return kl::softmax_row_terms::launch<F>(client, dims.count, dims.size, y,
                                                  sub(terms, blk.first * (k + 1), blk.count * (k + 1)),
                                                  uint32_t(blk.count), k_classes, uint32_t(cb + blk.first));
        }));
    // The sums in blocks of rows of about one launch's budget (each row adds
    // one term to each of the `entries` sums), at most the span a launch; the
    // last chunk's last block also takes the squared weights that fit beside
    // its rows, and further launches the rest, the span at most a launch.
    auto is_last = [&](uint64_t first, uint64_t count) { return last_chunk && first + count == rows; };
    const dv::BlockWork sum_work = [&](uint64_t first, uint64_t count, uint64_t) {
      return double(entries) * double(count) + (is_last(first, count) ? double(weights_beside(count, kd)) : 0.0);
    };
    uint64_t q_done = 0;
    ZORV_CHECK(dv::for_blocks(
        client,
        {.kernel = kl::SoftmaxGradSumsInfo, .elem = elem_of<F>(), .items = rows, .work = sum_work,
         .max_block = s},
        [&](const dv::Block& blk) {
          const bool tail = is_last(blk.first, blk.count);
          q_done = tail ? weights_beside(blk.count, kd) : 0;
          return sums(cb, blk.first, blk.end(), 0, q_done, tail && q_done == kd);
        }));
    if (last_chunk && q_done < kd) {
      ZORV_CHECK(dv::for_blocks(
          client,
          {.kernel = kl::SoftmaxGradSumsInfo, .elem = elem_of<F>(), .items = kd - q_done,
           .work = dv::per_item(1.0), .max_block = s},
          [&](const dv::Block& blk) {
            return sums(cb, rows, rows, q_done + blk.first, q_done + blk.end(), q_done + blk.end() == kd);
          }));
    }
    cb = ce;
  } while (cb < n);
  return {};
}

template PrimResult<void> run<float>(Client&, Binding, Binding, Binding, Binding, Binding, Binding, Binding, Binding,
                                     uint32_t, uint32_t, uint32_t, float);
template PrimResult<void> run<double>(Client&, Binding, Binding, Binding, Binding, Binding, Binding, Binding,
                                      Binding, uint32_t, uint32_t, uint32_t, double);

}  // namespace softmax_row_parallel

}  // namespace zorv_prims::lbfgs
