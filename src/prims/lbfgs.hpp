// Host L-BFGS minimiser of smooth objectives (history of 10 correction pairs,
// two-loop recursion, strong-Wolfe line search by doubling and bisection),
// and the softmax loss-gradient driver that the logistic-regression objective
// runs, with its geometry check.
//
// All vector arithmetic of the minimiser is host f64; device work happens
// only inside the objective.
#pragma once
#include "prims/prim.hpp"
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "device/runtime.hpp"
#include "kernels/lbfgs.hpp"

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

// The softmax loss and its gradients on the device (kernels/lbfgs), in two
// forms that give the same bits.
//
// The serial form runs on one invocation. The CPU Vulkan driver ends any
// loop silently once one invocation has run 65,535 loop iterations in total,
// which would leave part of the sums out, so the serial driver cuts the work
// into launches that each stay within half the device's loop budget
// (capability::loop_budget()), each resuming where the previous one
// stopped, so the sums accumulate exactly as in one pass:
// - softmax_loss_grad, when one row's loops fit in a launch: blocks of whole
//   rows, in row order;
// - softmax_loss_grad_walk, for rows longer than that (many classes times
//   many features): the same operations as one walk, cut anywhere.
// It is the reference, and the form for rows whose class passes do not fit
// one invocation's loop budget (see softmax_row_parallel::applies).
//
// The row-parallel form computes the per-row terms of a chunk of rows at
// once and then every output sum in its own invocation, adding the rows in
// the serial order.
//
// Both take x (n·d, row-major), w (k_classes·d, class-major), b
// (k_classes), y (n class indices as F), loss_out (1), grad_w (k_classes·d)
// and grad_b (k_classes), and queue the launches of one evaluation. The loss
// is a compensated sum over the rows, so its error does not grow with their
// count. The kernels index without checks, so the drivers refuse, before
// launching, any binding shorter than these sizes (ShapeMismatch
// "softmax_loss_grad.<binding>" with the expected rows and cols and the
// bound length) and index ranges n·d or k_classes·d over 2³² − 1
// (GeometryOverflow "softmax_loss_grad" with the two factors).
namespace softmax_loss_grad {
// The serial kernels' state: kStateElemsF values of F (the walk's phase at
// kWalkPhaseAt, kWalkDone once it has ended) and kStateElemsU of u32.
using zorv_kernels::lbfgs::kStateElemsF;
using zorv_kernels::lbfgs::kStateElemsU;
inline constexpr uint32_t kWalkPhaseAt = 8, kWalkDone = 3;

// Whether one row of d features and k_classes classes fits in one launch of
// the row-block kernel (else the driver launches the walk).
bool row_fits(uint64_t d, uint64_t k_classes);

// Loop iterations of the whole walk, (n·(4k + 1) + 2k)·(d + 1) plus per row
// 2k exponentials and one logarithm: every launch of `steps` iterations but
// the last advances it by at least steps − 1.
uint64_t walk_iterations(uint64_t n, uint64_t d, uint64_t k);

// The serial form on a grid of `count` workgroups of `size` (the kernels
// work on the grid's first invocation alone), with state_f
// (kernels::lbfgs::kStateElemsF of F) and, for the walk, state_u
// (kStateElemsU of u32), both refused when short.
template <class F>
PrimResult<void> run(runtime::Client& client, runtime::Dim3 count, runtime::Dim3 size, runtime::Binding x,
                     runtime::Binding w, runtime::Binding b, runtime::Binding y, runtime::Binding loss_out,
                     runtime::Binding grad_w, runtime::Binding grad_b, runtime::Binding state_f,
                     runtime::Binding state_u, uint32_t n, uint32_t d, uint32_t k_classes, F l2_reg);
// The same with the state in small buffers the driver makes itself.
template <class F>
PrimResult<void> run(runtime::Client& client, runtime::Dim3 count, runtime::Dim3 size, runtime::Binding x,
                     runtime::Binding w, runtime::Binding b, runtime::Binding y, runtime::Binding loss_out,
                     runtime::Binding grad_w, runtime::Binding grad_b, uint32_t n, uint32_t d, uint32_t k_classes,
                     F l2_reg);
}  // namespace softmax_loss_grad

namespace softmax_row_parallel {
// Whether the row-parallel form fits the device: one row's class passes
// (3k loop iterations, 2k exponentials and a logarithm) within one
// invocation's loop budget.
bool applies(uint64_t k_classes);

// Rows held at once in the scratch: all n, or as many as one binding of
// (k + 1) values a row (plus two) allows.
uint64_t chunk_rows(uint64_t n, uint64_t k_classes, size_t elem_bytes);
// Elements of F the scratch binding needs: chunk_rows·(k + 1) + 2 (the rows'
// terms, then the squared weights' sum and the loss sum's compensation
// between launches).
uint64_t scratch_len(uint64_t n, uint64_t k_classes, size_t elem_bytes);
// Launches the driver queues for one evaluation while each kernel's rows fit
// one launch's budget; larger evaluations are cut into more launches of
// whole rows.
uint64_t launch_count(uint64_t n, uint64_t d, uint64_t k_classes, size_t elem_bytes);

// The row-parallel form with `scratch` (scratch_len values of F, contents
// unspecified): per chunk of rows the logits (cut along the features to fit
// the loop budget), the row terms and the sums over its rows (cut along the
// rows); the squared weights ride on the last sums' launches. Every kernel's
// rows are cut into launch blocks (device/launch_blocks.hpp); the bits are
// those of one launch. Refuses what the serial form refuses (the same
// errors), a scratch shorter than scratch_len (ShapeMismatch
// "softmax_loss_grad.scratch") and class counts for which the form does not
// apply (GeometryOverflow "softmax_row_terms" with k and the loop budget).
template <class F>
PrimResult<void> run(runtime::Client& client, runtime::Binding x, runtime::Binding w, runtime::Binding b,
                     runtime::Binding y, runtime::Binding loss_out, runtime::Binding grad_w, runtime::Binding grad_b,
                     runtime::Binding scratch, uint32_t n, uint32_t d, uint32_t k_classes, F l2_reg);
}  // namespace softmax_row_parallel

}  // namespace zorv_prims::lbfgs
