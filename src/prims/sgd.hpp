// Minibatch stochastic gradient descent for linear models: coefficients w (d
// values) and an intercept fitted to a row-major n × d matrix x and n targets
// y. The host runs the epoch and minibatch loops in f64 (in the f32 instance
// too) and passes the learning rate and the penalty factors to the device as
// launch scalars, rounded to F; all data and intermediates stay on the device.
//
// Every epoch visits the rows in stored order, minibatch after minibatch from
// row 0; there is no random element, so equal inputs give equal launches.
// The steps of a minibatch of M rows from row J, in order:
//   sgd_margin         p[r] = x[J + r]·w + bias
//   sgd_grad           g[r] = clipped loss derivative at (p[r], y[J + r])
//   sgd_copy           w_snap ← w                        (tol > 0)
//   sgd_weight_update  w ← (w − (eta/M)·Σ g[r]·x[J + r]) · l2_factor
//   sgd_l1_shrink      cumulative L1 clipping, M row steps  (L1 active)
//   sgd_bias_update    bias ← bias − (eta_b/M)·Σ g[r]      (fit_intercept)
//   sgd_delta_max      fold max|w − w_snap| and max|w| into stats (tol > 0)
// (eta_b is eta for data in the settings' units; see step_units.)
// With tol > 0 the two stats values are read back once per epoch and the fit
// stops when stats[0] ≤ tol · max(stats[1], 1); otherwise after max_iter epochs.
//
// A run of consecutive minibatches of one epoch goes to the device as one
// launch of sgd_epoch, one workgroup that takes these steps in order with
// barriers between them and the host's per-minibatch scalars from a small
// table (rounded to F as the step kernels get them): the same operations on
// the same values, so the same bits as the step kernels, at one launch per
// run instead of three to seven per minibatch. A fit whose single minibatch
// would pass the loop budget below runs the step kernels one by one.
// The serial loops of these kernels (features of sgd_margin and sgd_delta_max,
// rows of sgd_weight_update, sgd_l1_shrink and sgd_bias_update) run at most
// floor(capability::loop_budget() / 2) iterations per launch; a longer loop is
// cut into consecutive launches that resume where the previous one stopped
// (partial sums of a long minibatch in a pooled scratch of d + 1 values), so
// the results are the same bits as one uncut pass.
#pragma once
#include "prims/prim.hpp"
#include <cstdint>
#include <utility>

#include "device/device_array.hpp"
#include "device/pool.hpp"

namespace zorv_prims::sgd {

using device_array::DeviceArray;
using pool::BufferPool;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;

enum class Loss : uint8_t {
  Hinge = 0,
  LogLoss = 1,
  SquaredHinge = 2,
  SquaredError = 3,
  EpsilonInsensitive = 4,
  SquaredEpsilonInsensitive = 5,
};

enum class LearningRate : uint8_t { Optimal = 0, Invscaling = 1, Constant = 2, Adaptive = 3 };

// Reaches the solver only through l1_ratio and has_l1: "l1" → (1.0, true),
// "l2" → (0.0, false), "elasticnet" → (the l1_ratio option, true).
enum class Penalty : uint8_t { L1 = 0, L2 = 1, Elasticnet = 2 };

struct SgdParams {
  double alpha = 0.0001;     // regularisation strength
  double l1_ratio = 0.0;     // share of alpha applied as L1
  double eta0 = 0.001;       // base rate of "invscaling", "constant", "adaptive"
  double power_t = 0.5;      // exponent of "invscaling"
  double epsilon = 0.0;      // insensitive zone of the epsilon losses
  uint64_t batch_size = 1;   // rows per minibatch; 0 means 1, above n means n
  uint64_t max_iter = 1000;  // most epochs; 0 means 1000
  double tol = 0.0;          // ≤ 0 (or NaN) switches the convergence test off
  Loss loss = Loss::Hinge;
  LearningRate learning_rate = LearningRate::Optimal;
  bool has_l1 = false;       // false only for the "l2" penalty
  bool fit_intercept = true;
  // The exponents the caller multiplied its data by: x holds x·2^x_exp and y
  // y·2^y_exp (0 and 0: the data as the settings' units have it). The
  // settings above stay in the data's own units; see sgd_solve.
  int x_exp = 0;
  int y_exp = 0;
};

// The powers of two that take a step's host scalars from the settings'
// units to those of data multiplied by 2^x_exp (x) and 2^y_exp (y): the
// weights carry y over x, the intercept y, the loss derivative y for the
// squared losses of a regression (squared error, squared epsilon-insensitive)
// and nothing for the others (G below):
//   weight rate  eta·2^(y_exp − 2·x_exp − G)   (Δw = rate·g·x)
//   bias rate    eta·2^(y_exp − G)             (Δb = rate·g)
//   L1 level     u·2^(y_exp − x_exp)           (weight units)
//   epsilon      ε·2^y_exp
// The L2 decay (eta·alpha) and the schedules are free of units. Steps
// taken on the scaled data with these scalars are then the steps on the
// data as given, each value multiplied by its power of two: exact, bar the
// derivative clip and the tolerance test's floor of 1, which act on the
// scaled values.
struct StepUnits {
  int weight_rate = 0, bias_rate = 0, level = 0, epsilon = 0;
};
StepUnits step_units(const SgdParams& params);

// Time offset of the "optimal" schedule: 1.0 when alpha ≤ 0, else
// 1 / (alpha · eta_start) with typw = sqrt(1 / sqrt(alpha)) and
// eta_start = typw / max(|dloss|, 1), dloss the loss derivative for target +1
// at prediction −typw (epsilon 0).
double optimal_t0(Loss loss, double alpha);

// The learning rate of a minibatch whose first row has row counter t (t − 1
// rows processed before it): "optimal" 1 / (alpha · ((t + t0) − 1)),
// "invscaling" eta0 / t^power_t, "constant" and "adaptive" eta0.
double schedule_eta(const SgdParams& params, double t0, uint64_t t);

// base^m by square-and-multiply in f64 (lowest bit first).
double int_pow(double base, uint64_t m);

// The L2 decay of a minibatch of m rows: (max(0, 1 − ((1 − l1_ratio)·eta)·alpha))^m
// when alpha > 0, else 1. A NaN base stays NaN.
double l2_factor(const SgdParams& params, double eta, uint64_t m);

// Whether the cumulative L1 step runs: has_l1, l1_ratio > 0 and alpha > 0.
bool l1_active(const SgdParams& params);

// Loop iterations the busiest invocation of sgd_epoch runs for one minibatch
// of m rows and d features (every serial loop of the run counted with its
// exit test): runs of minibatches are sized so that their sum stays within
// half the device's loop budget, and a fit whose full minibatch alone passes
// that runs stepwise instead.
uint64_t epoch_run_cost(uint64_t m, uint64_t d, bool l1, bool tol, bool intercept);

// Per-thread override (never the environment) of the most minibatches one
// sgd_epoch launch may run; "0" runs every fit stepwise. For tests.
inline constexpr const char* kOverrideEpochBatches = "ZORV_SGD_EPOCH_BATCHES";

// What the Overflow error of sgd_solve names.
inline constexpr const char* kStepsOverflow = "the SGD steps";

// Errors, all before any pool or device work:
//   n = 0, d = 0, n·d overflows or len(x) ≠ n·d → ShapeMismatch "x" (n, d, len(x))
//   len(y) ≠ n                                 → ShapeMismatch "y" (n, 1, len(y))
//   n·d > 2^31 (kernel indices are 32-bit)     → Refused "sgd_solve" naming the limit
//   a loss or learning-rate code outside its enumeration, or the "optimal"
//   schedule with alpha not > 0 (its step 1 / (alpha·…) would be unbounded)
//                                              → UnexpectedNone "sgd_solve"
// and during the fit:
//   a weight or the bias that is no longer finite (a step left the range of
//   F: the epoch check of the tolerance test, or the one read-back of w and
//   bias after the last epoch)             → Overflow "sgd_solve" (kStepsOverflow)
// Returns (w, bias) in the units of the data as passed (x·2^x_exp,
// y·2^y_exp; step_units), new device arrays of d and 1 values owned by the
// caller; every temporary goes back to the pool.
template <class F>
PrimResult<std::pair<DeviceArray<F>, DeviceArray<F>>> sgd_solve(BufferPool& pool, const DeviceArray<F>& x,
                                                                const DeviceArray<F>& y, uint64_t n, uint64_t d,
                                                                const SgdParams& params);

}  // namespace zorv_prims::sgd
