// Host L-BFGS minimiser of smooth objectives (history of 10 correction pairs,
// two-loop recursion, strong-Wolfe line search by doubling and bisection),
// and the geometry check of the softmax loss-gradient kernel that the
// logistic-regression objective launches.
//
// All vector arithmetic is host f64; device work happens only inside the
// objective.
#pragma once
#include "prims/prim.hpp"
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace zorv_prims::lbfgs {

using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;

enum class LbfgsStop : uint8_t {
  GradientTolerance = 0,  // grad_norm ≤ gtol (the only converged ending)
  FunctionTolerance = 1,  // relative loss change over one step ≤ ftol
  LineSearchFailed = 2,   // no acceptable step, or no descent direction
  MaxIterations = 3,      // the iteration limit was reached
  NonFiniteStart = 4,     // the loss at x0 is NaN or infinite: nothing was tried
};

struct LbfgsResult {
  std::vector<double> x;  // the last accepted point
  double f = 0.0;         // the loss at x
  // The largest absolute gradient component at x; NaN when a component of
  // that gradient is NaN (such a gradient never passes the gtol test).
  double grad_norm = 0.0;
  size_t iterations = 0;  // iterations begun, a failed last one included
  bool converged = false; // true only for GradientTolerance
  LbfgsStop stop = LbfgsStop::GradientTolerance;
  // The largest absolute component of the first gradient (at x0), measured
  // like grad_norm: the unit of the scale-free tests.
  double grad_norm0 = 0.0;
  // ⟨g, d⟩ of the last search direction d (negative; 0 when the run made no
  // search): −slope is about twice the decrease that a full quasi-Newton
  // step from x promises.
  double slope = 0.0;
};

// Maps a point (n values) to its loss and a gradient of n values.
using Objective = std::function<std::pair<double, std::vector<double>>(std::span<const double>)>;

// The largest |v_i|, starting from 0.0; NaN entries are skipped; 0.0 when empty.
double max_abs(std::span<const double> values);

// The settings of one run.
struct LbfgsOptions {
  size_t max_ls = 50;    // objective evaluations allowed per line search
  size_t max_iter = 0;   // iteration limit, 0 meaning 100
  double gtol = 0.0;     // gradient tolerance
  double ftol = 0.0;     // relative loss-change tolerance
  // Tests that do not depend on the units of the loss or of the parameters:
  // the run stops on the gradient when |g|∞ ≤ gtol·|g₀|∞ (g₀ the gradient
  // at x0), on the loss when |f − f_new| ≤ ftol·max(|f|, |f_new|), and a
  // correction pair is kept when ⟨s, y⟩ > 1e-10·‖s‖·‖y‖. Off: the absolute
  // tests |g|∞ ≤ gtol, |f − f_new| ≤ ftol·max(|f|, |f_new|, 1) and
  // ⟨s, y⟩ > 1e-10.
  bool scale_free = false;
  // Empty, or one positive scale σ_j per parameter: the run then works on
  // u = σ ⊙ x, whose gradient is g / σ (a diagonal preconditioner; powers of
  // two keep the change of variables exact). grad_norm and grad_norm0 are
  // measured on that gradient; the result's x is in the caller's variables.
  std::vector<double> scale;
};

// 2^round(½·log2 r): the power of two nearest √r on a log scale, for r > 0,
// its exponent held within ±500 (so +inf gives 2^500); 1 for r NaN or ≤ 0.
double power_of_two_sqrt(double r);

// Minimises `objective` from x0.
//   max_ls   objective evaluations allowed per line search (0: every line
//            search fails at once)
//   max_iter iteration limit, 0 meaning 100
//   gtol     stop when the largest absolute gradient component is ≤ gtol
//   ftol     stop when |f − f_new| / max(|f|, |f_new|, 1) ≤ ftol
// Errors: empty x0 → ShapeMismatch "lbfgs.x0" (0, 1, 0) before any
// evaluation; a gradient whose length is not n, from any evaluation →
// ShapeMismatch "lbfgs.grad" (n, 1, gradient length). Every other ending is a
// result with its `stop` value and the last accepted point.
//
// A loss at x0 that is NaN or infinite ends the run at once with
// NonFiniteStart (iterations 0, converged false), whatever its gradient: no
// step can be judged against it, and it is never a converged ending.
//
// Non-finite values: a NaN trial loss counts as a failed sufficient-decrease
// test (like +inf), so a point whose loss is NaN is never accepted; a search
// direction whose slope ⟨g, d⟩ is NaN is replaced by −g, and if that slope is
// not negative either the run ends with LineSearchFailed.
PrimResult<LbfgsResult> lbfgs_minimize(std::vector<double> x0, const Objective& objective, size_t max_ls,
                                       size_t max_iter, double gtol, double ftol);

// The same minimiser with every setting of LbfgsOptions (the call above is
// this one with `scale_free` off and no scale). A wrong `scale` length is
// ShapeMismatch "lbfgs.scale" (n, 1, its length), before any evaluation. In
// scale-free mode a first gradient whose size is NaN or infinite ends the run
// at once with NonFiniteStart, like a non-finite start loss.
PrimResult<LbfgsResult> lbfgs_minimize(std::vector<double> x0, const Objective& objective,
                                       const LbfgsOptions& options);

// Checks the buffer lengths and sizes of a softmax loss-gradient launch, in
// this order (the first failure is returned, as ShapeMismatch):
//   n, d or k 0, n·d overflows, or len_x ≠ n·d → "lbfgs.x" (n, d, len_x)
//   len_y ≠ n                                 → "lbfgs.y" (n, 1, len_y)
//   k·d overflows or len_w ≠ k·d              → "lbfgs.w" (k, d, len_w)
//   len_b ≠ k                                 → "lbfgs.b" (k, 1, len_b)
//   n, then d, then k above 2³² − 1           → "lbfgs.n" / "lbfgs.d" /
//                                                "lbfgs.k" (value, 0, 4294967295)
PrimResult<void> validate_softmax_geometry(uint64_t len_x, uint64_t len_y, uint64_t len_w, uint64_t len_b, uint64_t n,
                                           uint64_t d, uint64_t k_classes);

}  // namespace zorv_prims::lbfgs
