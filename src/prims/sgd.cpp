#include "prims/sgd.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/launch_blocks.hpp"
#include "core/format.hpp"
#include "kernels/sgd.hpp"

namespace zorv_prims::sgd {

using device_array::ScopedArray;
namespace k = zorv_kernels::sgd;

namespace {

// Largest n·d accepted: every kernel index (row·d + j, and the thread index
// of a folded grid, which may overshoot the count by a few workgroups) stays
// well inside u32.
constexpr uint64_t kMaxElems = uint64_t(1) << 31;
constexpr uint32_t kWidth = 256;

PrimError steps_overflow() { return PrimError::Overflow("sgd_solve", kStepsOverflow); }

}  // namespace

uint64_t epoch_run_cost(uint64_t m, uint64_t d, bool l1, bool tol, bool intercept) {
  const uint64_t w = zorv_kernels::sgd::kEpochWidth;
  const uint64_t rows = (m + w - 1) / w, feats = (d + w - 1) / w;
  return 4 + rows * (d + 1) + feats * (m + 1 + (l1 ? m + 1 : 0)) + (intercept ? m + 1 : 0) + (tol ? d + 1 : 0);
}

double optimal_t0(Loss loss, double alpha) {
  if (!(alpha > 0.0)) return 1.0;
  const double typw = std::sqrt(1.0 / std::sqrt(alpha));
  double dloss = 0.0;
  switch (loss) {
    case Loss::Hinge: dloss = typw >= -1.0 ? -1.0 : 0.0; break;
    case Loss::LogLoss: dloss = -1.0 / (std::exp(-typw) + 1.0); break;
    case Loss::SquaredHinge:
    case Loss::SquaredEpsilonInsensitive: dloss = 1.0 + typw > 0.0 ? -2.0 * (1.0 + typw) : 0.0; break;
    case Loss::SquaredError: dloss = -1.0 - typw; break;
    case Loss::EpsilonInsensitive: dloss = typw > -1.0 ? -1.0 : 0.0; break;
  }
  const double a = std::fabs(dloss);
  const double eta_start = typw / (a > 1.0 ? a : 1.0);
  return 1.0 / (alpha * eta_start);
}

double schedule_eta(const SgdParams& params, double t0, uint64_t t) {
  const double tf = double(t);
  switch (params.learning_rate) {
    case LearningRate::Optimal: return 1.0 / (params.alpha * ((tf + t0) - 1.0));
    case LearningRate::Invscaling: return params.eta0 / std::pow(tf, params.power_t);
    case LearningRate::Constant:
    case LearningRate::Adaptive: return params.eta0;
  }
  return params.eta0;
}

double int_pow(double base, uint64_t m) {
  double result = 1.0;
  while (m != 0) {
    if (m & 1u) result *= base;
    m >>= 1;
    if (m != 0) base *= base;
  }
  return result;
}

double l2_factor(const SgdParams& params, double eta, uint64_t m) {
  if (!(params.alpha > 0.0)) return 1.0;
  double base = 1.0 - ((1.0 - params.l1_ratio) * eta) * params.alpha;
  if (base < 0.0) base = 0.0;  // written so that a NaN base is kept
  return int_pow(base, m);
}

bool l1_active(const SgdParams& params) { return params.has_l1 && params.l1_ratio > 0.0 && params.alpha > 0.0; }

StepUnits step_units(const SgdParams& params) {
  const bool squared = params.loss == Loss::SquaredError || params.loss == Loss::SquaredEpsilonInsensitive;
  const int g = squared ? params.y_exp : 0;
  StepUnits u;
  u.weight_rate = params.y_exp - 2 * params.x_exp - g;
  u.bias_rate = params.y_exp - g;
  u.level = params.y_exp - params.x_exp;
  u.epsilon = params.y_exp;
  return u;
}

namespace {

// ---- the solver's phases ---------------------------------------------------------
//
// sgd_solve runs them in order: check_solve, solve_context, acquire_buffers,
// then per epoch run_epoch (fused_runs, or minibatch_step for each
// minibatch, and epoch_converged with a tolerance), and the finish:
// check_finite.

// The refusals of a solve, before anything is taken from the pool: the
// shapes, the size limit and the parameter codes.
PrimResult<void> check_solve(uint64_t n, uint64_t d, uint64_t x_len, uint64_t y_len, const SgdParams& params) {
  using zorv_core::format::count;
  using zorv_core::format::fill;
  uint64_t nd = 0;
  if (n == 0 || d == 0 || __builtin_mul_overflow(n, d, &nd) || nd != x_len)
    return std::unexpected(PrimError::ShapeMismatch("x", n, d, x_len));
  if (y_len != n) return std::unexpected(PrimError::ShapeMismatch("y", n, 1, y_len));
  if (nd > kMaxElems)
    return std::unexpected(PrimError::Refused(
        "sgd_solve", fill("takes at most {} values (rows * cols), got {} * {}", {count(kMaxElems), count(n), count(d)})));
  if (uint8_t(params.loss) > uint8_t(Loss::SquaredEpsilonInsensitive))
    return std::unexpected(
        PrimError::UnexpectedNone("sgd_solve", fill("unknown loss code {}", {count(uint8_t(params.loss))})));
  if (uint8_t(params.learning_rate) > uint8_t(LearningRate::Adaptive))
    return std::unexpected(PrimError::UnexpectedNone(
        "sgd_solve", fill("unknown learning-rate code {}", {count(uint8_t(params.learning_rate))})));
  if (params.learning_rate == LearningRate::Optimal && !(params.alpha > 0.0))
    return std::unexpected(
        PrimError::UnexpectedNone("sgd_solve", "the 'optimal' learning rate needs alpha > 0"));
  return {};
}

// What every phase of one solve reads: the pool, the inputs and the
// settings fixed before the first epoch (epochs at most, the batch size B,
// which steps run, the epsilon in the data's units, the serial loop
// iterations one launch may run and whether the epochs run fused).
template <class F>
struct SolveContext {
  BufferPool& pool;
  runtime::Client& client;
  const DeviceArray<F>& x;
  const DeviceArray<F>& y;
  const SgdParams& params;
  uint64_t n, d, epochs, B;
  bool use_tol, use_l1;
  StepUnits units;
  F epsilon;
  uint64_t chunk, run_cap;
  bool fused;
  uint32_t flags;
};

template <class F>
SolveContext<F> solve_context(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& y, uint64_t n,
                              uint64_t d, const SgdParams& params) {
  const uint64_t epochs = params.max_iter == 0 ? 1000 : params.max_iter;
  const uint64_t B = params.batch_size == 0 ? 1 : (params.batch_size < n ? params.batch_size : n);
  const bool use_tol = params.tol > 0.0;
  const bool use_l1 = l1_active(params);
  const StepUnits units = step_units(params);
  const F epsilon = F(std::ldexp(params.epsilon, units.epsilon));
  const uint64_t chunk = std::max<uint64_t>(1, capability::loop_budget() / 2);
  const uint64_t run_cap = abflag::limit_override(kOverrideEpochBatches, UINT32_MAX);
  const bool fused = run_cap > 0 && epoch_run_cost(B, d, use_l1, use_tol, params.fit_intercept) <= chunk;
  const uint32_t flags = (params.fit_intercept ? k::kEpochIntercept : 0u) | (use_l1 ? k::kEpochL1 : 0u) |
                         (use_tol ? k::kEpochTol : 0u);
  return SolveContext<F>{pool,  pool.client(), x,       y,     params,  n,     d,    epochs, B,
                         use_tol, use_l1,      units,   epsilon, chunk, run_cap, fused, flags};
}

// The device state of a solve: the weights and the intercept (the result),
// the loss derivatives of a minibatch, the margins (stepwise), the
// tolerance's snapshot of w (stepwise) or per-feature changes (fused), the L1
// applied so far per weight, and the partial sums of a minibatch's steps cut
// along its rows (stepwise: d weight sums, then the intercept sum).
template <class F>
struct SolveBuffers {
  ScopedArray<F> w, bias, g;
  std::optional<ScopedArray<F>> p, w_snap, q, acc;
};

template <class F>
PrimResult<SolveBuffers<F>> acquire_buffers(const SolveContext<F>& c) {
  auto& pool = c.pool;
  const uint64_t d = c.d, B = c.B;
  const std::vector<F> zeros(d, F(0));
  const F zero1[1] = {F(0)};
  ZORV_TRY(auto w, ScopedArray<F>::from_host(pool, zeros));
  ZORV_TRY(auto bias, ScopedArray<F>::from_host(pool, std::span<const F>(zero1, 1)));
  ZORV_TRY(auto g, ScopedArray<F>::empty(pool, B));
  std::optional<ScopedArray<F>> p, w_snap, q, acc;
  if (!c.fused) {
    ZORV_TRY(auto s, ScopedArray<F>::empty(pool, B));
    p.emplace(std::move(s));
  }
  if (c.use_tol) {  // the stepwise snapshot, or the fused run's per-feature changes
    ZORV_TRY(auto s, ScopedArray<F>::empty(pool, c.fused ? 2 * d : d));
    w_snap.emplace(std::move(s));
  }
  if (c.use_l1) {
    ZORV_TRY(auto s, ScopedArray<F>::from_host(pool, zeros));
    q.emplace(std::move(s));
  }
  if (!c.fused) {
    ZORV_TRY(auto s, ScopedArray<F>::empty(pool, d + 1));
    acc.emplace(std::move(s));
  }
  return SolveBuffers<F>{std::move(w), std::move(bias), std::move(g), std::move(p), std::move(w_snap), std::move(q),
                         std::move(acc)};
}

// The host scalars of one minibatch.
struct Step {
  double eta, eta_b, decay, inv_b, u_start, du;
};

// The learning-rate schedule over the solve: the row counter t and the L1
// level u run on across epochs. The schedule, the decay and the L1 level run
// in the settings' units; the rates and the level go to the data's units
// (step_units) before they are rounded to F.
struct Schedule {
  const SgdParams& params;
  double t0;
  StepUnits units;
  bool use_l1;
  uint64_t t = 1;
  double u = 0.0;

  // The scalars of the next minibatch of M rows, from t and the level u
  // before it (both advanced here).
  Step next(uint64_t M) {
    Step st;
    const double eta = schedule_eta(params, t0, t);
    st.eta = std::ldexp(eta, units.weight_rate);
    st.eta_b = std::ldexp(eta, units.bias_rate);
    st.decay = l2_factor(params, eta, M);
    st.inv_b = 1.0 / double(M);
    st.u_start = std::ldexp(u, units.level);
    const double du = use_l1 ? (params.l1_ratio * eta) * params.alpha : 0.0;
    st.du = std::ldexp(du, units.level);
    if (use_l1) u = u + du * double(M);
    t += M;
    return st;
  }
};

// One epoch fused: runs of consecutive minibatches, each run one launch
// within the loop budget, with its minibatches' scalars uploaded before it.
template <class F>
PrimResult<void> fused_runs(const SolveContext<F>& c, SolveBuffers<F>& b, Schedule& sched,
                            const std::optional<ScopedArray<F>>& stats) {
  const uint64_t n = c.n, d = c.d, B = c.B;
  const uint64_t batches = (n + B - 1) / B;
  const Dim3 one{1, 1, 1};
  std::vector<F> scalars;
  for (uint64_t m0 = 0; m0 < batches;) {
    uint64_t count = 0, cost = 0;
    scalars.clear();
    while (m0 + count < batches && count < c.run_cap) {
      const uint64_t J = (m0 + count) * B, M = std::min(B, n - J);
      const uint64_t cost_m = epoch_run_cost(M, d, c.use_l1, c.use_tol, c.params.fit_intercept);
      if (count > 0 && cost + cost_m > c.chunk) break;
      cost += cost_m;
      const Step st = sched.next(M);
      for (double v : {st.eta, st.inv_b, st.decay, st.u_start, st.du, st.eta_b}) scalars.push_back(F(v));
      ++count;
    }
    ZORV_TRY(auto sd, ScopedArray<F>::from_host(c.pool, std::span<const F>(scalars)));
    const runtime::Binding none = b.w.bind();
    ZORV_CHECK(k::sgd_epoch::launch<F>(c.client, one, {k::kEpochWidth, 1, 1}, c.x.bind(), c.y.bind(), sd.bind(),
                                       b.w.bind(), b.bias.bind(), b.q ? b.q->bind() : none, b.g.bind(),
                                       b.w_snap ? b.w_snap->bind() : none, stats ? stats->bind() : none,
                                       uint32_t(n), uint32_t(d), uint32_t(B), uint32_t(m0), uint32_t(count),
                                       uint32_t(c.params.loss), c.epsilon, c.flags));
    m0 += count;
  }
  return {};
}

// One minibatch of M rows from row J, a step kernel at a time: the margins,
// the loss derivatives, the snapshot of w (with a tolerance), the weight
// update with its L2 decay, the cumulative L1 step, the intercept step and
// the change measure. Each step runs in launch blocks (device/launch_blocks):
// the margins and loss derivatives in blocks of whole rows, each margin over
// its features in slices of at most `chunk`; the weight, L1 and intercept
// steps over the minibatch's rows in blocks of at most `chunk` rows, and the
// change measure over the features in blocks of at most `chunk`, so that no
// serial loop of a launch runs past half the device's per-invocation loop
// budget. A step cut along its rows or features resumes where the previous
// launch stopped (the partial sums in acc), which changes no result.
template <class F>
PrimResult<void> minibatch_step(const SolveContext<F>& c, SolveBuffers<F>& b, Schedule& sched,
                                const std::optional<ScopedArray<F>>& stats, uint64_t J, uint64_t M) {
  namespace dv = zorv_device;
  auto& client = c.client;
  const uint64_t d = c.d, chunk = c.chunk;
  const uint32_t d32 = uint32_t(d), J32 = uint32_t(J), M32 = uint32_t(M);
  const LaunchDims by_feature = launch_dims_1d_folded(d32, kWidth);
  const LaunchDims per_weight = launch_dims_1d_folded(d32, 1);
  const Dim3 one{1, 1, 1};
  const ScopedArray<F>& acc = *b.acc;
  const auto elem = runtime::elem_of<F>();
  // A row's margin runs over its features alike in any block and slice.
  ZORV_CHECK(dv::for_blocks(client,
                            {.kernel = k::SgdMarginInfo, .elem = elem, .items = M,
                             .work = dv::per_item_and_entry(0.0, 1.0), .slices = d, .max_slice = chunk},
                            [&](const dv::Block& blk) {
                              const LaunchDims by_row = launch_dims_1d_folded(uint32_t(blk.count), kWidth);
                              return k::sgd_margin::launch<F>(client, by_row.count, by_row.size, c.x.bind(),
                                                              b.w.bind(), b.bias.bind(), b.p->bind(blk.first, blk.count),
                                                              uint32_t(J + blk.first), uint32_t(blk.count), d32,
                                                              uint32_t(blk.slice_first), uint32_t(blk.slice_end()));
                            }));
  ZORV_CHECK(dv::for_blocks(
      client, {.kernel = k::SgdGradInfo, .elem = elem, .items = M, .work = dv::per_item(1.0)},
      [&](const dv::Block& blk) {
        const LaunchDims by_row = launch_dims_1d_folded(uint32_t(blk.count), kWidth);
        return k::sgd_grad::launch<F>(client, by_row.count, by_row.size, b.p->bind(blk.first, blk.count), c.y.bind(),
                                      b.g.bind(blk.first, blk.count), uint32_t(J + blk.first), uint32_t(blk.count),
                                      uint32_t(c.params.loss), c.epsilon);
      }));
  const Step st = sched.next(M);
  if (c.use_tol)
    ZORV_CHECK(k::sgd_copy::launch<F>(client, by_feature.count, by_feature.size, b.w.bind(), b.w_snap->bind(), d32));
  ZORV_CHECK(dv::for_blocks(
      client,
      {.kernel = k::SgdWeightUpdateInfo, .elem = elem, .items = M, .work = dv::per_item(double(d)),
       .max_block = chunk},
      [&](const dv::Block& blk) {
        return k::sgd_weight_update::launch<F>(client, by_feature.count, by_feature.size, c.x.bind(), b.g.bind(0, M),
                                               b.w.bind(), acc.bind(0, d), F(st.eta), F(st.inv_b), F(st.decay), J32,
                                               d32, M32, uint32_t(blk.first), uint32_t(blk.end()));
      }));
  if (c.use_l1)
    ZORV_CHECK(dv::for_blocks(
        client,
        {.kernel = k::SgdL1ShrinkInfo, .elem = elem, .items = M, .work = dv::per_item(double(d)),
         .max_block = chunk},
        [&](const dv::Block& blk) {
          return k::sgd_l1_shrink::launch<F>(client, per_weight.count, per_weight.size, b.w.bind(), b.q->bind(),
                                             F(st.u_start), F(st.du), d32, uint32_t(blk.first), uint32_t(blk.end()));
        }));
  if (c.params.fit_intercept)
    ZORV_CHECK(dv::for_blocks(
        client,
        {.kernel = k::SgdBiasUpdateInfo, .elem = elem, .items = M, .work = dv::per_item(1.0), .max_block = chunk},
        [&](const dv::Block& blk) {
          return k::sgd_bias_update::launch<F>(client, one, one, b.g.bind(0, M), b.bias.bind(), acc.bind(d, 1),
                                               F(st.eta_b), F(st.inv_b), M32, uint32_t(blk.first),
                                               uint32_t(blk.end()));
        }));
  if (c.use_tol)
    ZORV_CHECK(dv::for_blocks(
        client,
        {.kernel = k::SgdDeltaMaxInfo, .elem = elem, .items = d, .work = dv::per_item(1.0), .max_block = chunk},
        [&](const dv::Block& blk) {
          return k::sgd_delta_max::launch<F>(client, one, one, b.w.bind(), b.w_snap->bind(), stats->bind(),
                                             uint32_t(blk.first), uint32_t(blk.end()));
        }));
  return {};
}

// The convergence test at the end of an epoch: the largest coefficient
// change of its minibatches against tol, scaled by the largest magnitude
// past 1 (the stats read back, their buffer released).
template <class F>
PrimResult<bool> epoch_converged(const SolveContext<F>& c, std::optional<ScopedArray<F>>& stats) {
  ZORV_TRY(const std::vector<F> s, stats->read("sgd_solve"));
  stats.reset();
  const double change = double(s[0]), magnitude = double(s[1]);
  // A weight that left the range shows as an infinite magnitude or
  // change (the folds skip NaN, which the final check catches).
  if (!std::isfinite(change) || !std::isfinite(magnitude)) return std::unexpected(steps_overflow());
  return change <= c.params.tol * (magnitude > 1.0 ? magnitude : 1.0);
}

// One epoch over the rows in stored order, fused or a minibatch at a time;
// true when it passes the convergence test.
template <class F>
PrimResult<bool> run_epoch(const SolveContext<F>& c, SolveBuffers<F>& b, Schedule& sched) {
  std::optional<ScopedArray<F>> stats;
  if (c.use_tol) {
    const F init[2] = {F(0), F(0)};
    ZORV_TRY(auto s, ScopedArray<F>::from_host(c.pool, std::span<const F>(init, 2)));
    stats.emplace(std::move(s));
  }
  if (c.fused) ZORV_CHECK(fused_runs(c, b, sched, stats));
  for (uint64_t J = 0; !c.fused && J < c.n;) {
    const uint64_t M = c.B < c.n - J ? c.B : c.n - J;
    ZORV_CHECK(minibatch_step(c, b, sched, stats, J, M));
    J += M;
  }
  if (!c.use_tol) return false;
  return epoch_converged(c, stats);
}

// NaN stays NaN through every later step, so the weights and the bias at
// the end show any step that overflowed on the way: one read-back a fit.
template <class F>
PrimResult<void> check_finite(const SolveBuffers<F>& b) {
  ZORV_TRY(const std::vector<F> wh, b.w.read("sgd_solve"));
  const std::vector<F> bh = b.bias.to_host();
  auto finite = [](const std::vector<F>& v) {
    return std::all_of(v.begin(), v.end(), [](F e) { return std::isfinite(e); });
  };
  if (!finite(wh) || !finite(bh)) return std::unexpected(steps_overflow());
  return {};
}

}  // namespace

template <class F>
PrimResult<std::pair<DeviceArray<F>, DeviceArray<F>>> sgd_solve(BufferPool& pool, const DeviceArray<F>& x,
                                                                const DeviceArray<F>& y, uint64_t n, uint64_t d,
                                                                const SgdParams& params) {
  ZORV_CHECK(check_solve(n, d, x.len, y.len, params));
  const SolveContext<F> c = solve_context(pool, x, y, n, d, params);
  ZORV_TRY(SolveBuffers<F> b, acquire_buffers(c));
  Schedule sched{params, optimal_t0(params.loss, params.alpha), c.units, c.use_l1};
  for (uint64_t epoch = 1;; ++epoch) {
    ZORV_TRY(const bool converged, run_epoch(c, b, sched));
    if (converged || epoch >= c.epochs) break;
  }
  ZORV_CHECK(check_finite(b));
  return std::pair{b.w.take(), b.bias.take()};
}

template PrimResult<std::pair<DeviceArray<float>, DeviceArray<float>>> sgd_solve<float>(BufferPool&,
                                                                                        const DeviceArray<float>&,
                                                                                        const DeviceArray<float>&,
                                                                                        uint64_t, uint64_t,
                                                                                        const SgdParams&);
template PrimResult<std::pair<DeviceArray<double>, DeviceArray<double>>> sgd_solve<double>(
    BufferPool&, const DeviceArray<double>&, const DeviceArray<double>&, uint64_t, uint64_t, const SgdParams&);

}  // namespace zorv_prims::sgd
