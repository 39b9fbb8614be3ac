#include "prims/sgd.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/launch.hpp"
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

template <class F>
PrimResult<std::pair<DeviceArray<F>, DeviceArray<F>>> sgd_solve(BufferPool& pool, const DeviceArray<F>& x,
                                                                const DeviceArray<F>& y, uint64_t n, uint64_t d,
                                                                const SgdParams& params) {
  using zorv_core::format::count;
  using zorv_core::format::fill;
  uint64_t nd = 0;
  if (n == 0 || d == 0 || __builtin_mul_overflow(n, d, &nd) || nd != x.len)
    return std::unexpected(PrimError::ShapeMismatch("x", n, d, x.len));
  if (y.len != n) return std::unexpected(PrimError::ShapeMismatch("y", n, 1, y.len));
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

  auto& client = pool.client();
  const uint64_t epochs = params.max_iter == 0 ? 1000 : params.max_iter;
  const uint64_t B = params.batch_size == 0 ? 1 : (params.batch_size < n ? params.batch_size : n);
  const double t0 = optimal_t0(params.loss, params.alpha);
  const bool use_tol = params.tol > 0.0;
  const bool use_l1 = l1_active(params);
  const uint32_t d32 = uint32_t(d);
  const uint32_t loss_id = uint32_t(params.loss);
  const StepUnits units = step_units(params);
  const F epsilon = F(std::ldexp(params.epsilon, units.epsilon));
  const uint64_t chunk = std::max<uint64_t>(1, capability::loop_budget() / 2);
  const uint64_t run_cap = abflag::limit_override(kOverrideEpochBatches, UINT32_MAX);
  const bool fused = run_cap > 0 && epoch_run_cost(B, d, use_l1, use_tol, params.fit_intercept) <= chunk;

  const std::vector<F> zeros(d, F(0));
  const F zero1[1] = {F(0)};
  ZORV_TRY(auto w, ScopedArray<F>::from_host(pool, zeros));
  ZORV_TRY(auto bias, ScopedArray<F>::from_host(pool, std::span<const F>(zero1, 1)));
  ZORV_TRY(auto g, ScopedArray<F>::empty(pool, B));
  std::optional<ScopedArray<F>> p, w_snap, q;
  if (!fused) {
    ZORV_TRY(auto s, ScopedArray<F>::empty(pool, B));
    p.emplace(std::move(s));
  }
  if (use_tol) {  // the stepwise snapshot, or the fused run's per-feature changes
    ZORV_TRY(auto s, ScopedArray<F>::empty(pool, fused ? 2 * d : d));
    w_snap.emplace(std::move(s));
  }
  if (use_l1) {
    ZORV_TRY(auto s, ScopedArray<F>::from_host(pool, zeros));
    q.emplace(std::move(s));
  }

  // Stepwise: serial loops (features of a margin or of the tolerance
  // measures, rows of a minibatch in the weight, L1 and intercept steps) run
  // at most `chunk` iterations per launch, half the device's per-invocation
  // loop budget; a longer loop is cut into launches that resume where the
  // previous one stopped, which changes no result. Minibatches longer than
  // one chunk keep their partial sums in `acc` (d weight sums, then the
  // intercept sum).
  std::optional<ScopedArray<F>> acc;
  if (!fused && B > chunk) {
    ZORV_TRY(auto s, ScopedArray<F>::empty(pool, d + 1));
    acc.emplace(std::move(s));
  }
  auto pieces = [chunk](uint64_t total, auto&& body) -> PrimResult<void> {
    for (uint64_t lo = 0; lo < total; lo += chunk) ZORV_CHECK(body(uint32_t(lo), uint32_t(std::min(total, lo + chunk))));
    return {};
  };

  // Geometries that depend only on d.
  const LaunchDims by_feature = launch_dims_1d_folded(d32, kWidth);
  const LaunchDims per_weight = launch_dims_1d_folded(d32, 1);
  const Dim3 one{1, 1, 1};
  const uint32_t flags = (params.fit_intercept ? k::kEpochIntercept : 0u) | (use_l1 ? k::kEpochL1 : 0u) |
                         (use_tol ? k::kEpochTol : 0u);

  // The host scalars of one minibatch of M rows, from the row counter t and
  // the L1 level u before it (both advanced here).
  uint64_t t = 1;
  double u = 0.0;
  // The schedule, the decay and the L1 level run in the settings' units;
  // the rates and the level go to the data's units (step_units) before
  // they are rounded to F.
  struct Step {
    double eta, eta_b, decay, inv_b, u_start, du;
  };
  auto next_step = [&](uint64_t M) {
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
  };

  std::vector<F> sched;
  for (uint64_t epoch = 1;; ++epoch) {
    std::optional<ScopedArray<F>> stats;
    if (use_tol) {
      const F init[2] = {F(0), F(0)};
      ZORV_TRY(auto s, ScopedArray<F>::from_host(pool, std::span<const F>(init, 2)));
      stats.emplace(std::move(s));
    }
    if (fused) {
      // Runs of consecutive minibatches, each within the loop budget.
      const uint64_t batches = (n + B - 1) / B;
      for (uint64_t m0 = 0; m0 < batches;) {
        uint64_t count = 0, cost = 0;
        sched.clear();
        while (m0 + count < batches && count < run_cap) {
          const uint64_t J = (m0 + count) * B, M = std::min(B, n - J);
          const uint64_t c = epoch_run_cost(M, d, use_l1, use_tol, params.fit_intercept);
          if (count > 0 && cost + c > chunk) break;
          cost += c;
          const Step st = next_step(M);
          for (double v : {st.eta, st.inv_b, st.decay, st.u_start, st.du, st.eta_b}) sched.push_back(F(v));
          ++count;
        }
        ZORV_TRY(auto sd, ScopedArray<F>::from_host(pool, std::span<const F>(sched)));
        const runtime::Binding none = w.bind();
        ZORV_CHECK(k::sgd_epoch::launch<F>(client, one, {k::kEpochWidth, 1, 1}, x.bind(), y.bind(), sd.bind(),
                                           w.bind(), bias.bind(), q ? q->bind() : none, g.bind(),
                                           w_snap ? w_snap->bind() : none, stats ? stats->bind() : none, uint32_t(n),
                                           d32, uint32_t(B), uint32_t(m0), uint32_t(count), loss_id, epsilon, flags));
        m0 += count;
      }
    }
    for (uint64_t J = 0; !fused && J < n;) {
      const uint64_t M = B < n - J ? B : n - J;
      const uint32_t J32 = uint32_t(J), M32 = uint32_t(M);
      const LaunchDims by_row = launch_dims_1d_folded(M32, kWidth);
      ZORV_CHECK(pieces(d, [&](uint32_t j0, uint32_t j1) {
        return k::sgd_margin::launch<F>(client, by_row.count, by_row.size, x.bind(), w.bind(), bias.bind(),
                                        p->bind(0, M), J32, M32, d32, j0, j1);
      }));
      ZORV_CHECK(k::sgd_grad::launch<F>(client, by_row.count, by_row.size, p->bind(0, M), y.bind(), g.bind(0, M),
                                        J32, M32, loss_id, epsilon));
      const Step st = next_step(M);
      if (use_tol)
        ZORV_CHECK(k::sgd_copy::launch<F>(client, by_feature.count, by_feature.size, w.bind(), w_snap->bind(), d32));
      // (A minibatch within one chunk never touches acc: w stands in for it.)
      ZORV_CHECK(pieces(M, [&](uint32_t r0, uint32_t r1) {
        return k::sgd_weight_update::launch<F>(client, by_feature.count, by_feature.size, x.bind(), g.bind(0, M),
                                               w.bind(), acc ? acc->bind(0, d) : w.bind(), F(st.eta), F(st.inv_b),
                                               F(st.decay), J32, d32, M32, r0, r1);
      }));
      if (use_l1)
        ZORV_CHECK(pieces(M, [&](uint32_t r0, uint32_t r1) {
          return k::sgd_l1_shrink::launch<F>(client, per_weight.count, per_weight.size, w.bind(), q->bind(),
                                             F(st.u_start), F(st.du), d32, r0, r1);
        }));
      if (params.fit_intercept)
        ZORV_CHECK(pieces(M, [&](uint32_t r0, uint32_t r1) {
          return k::sgd_bias_update::launch<F>(client, one, one, g.bind(0, M), bias.bind(),
                                               acc ? acc->bind(d, 1) : bias.bind(), F(st.eta_b), F(st.inv_b), M32, r0,
                                               r1);
        }));
      if (use_tol)
        ZORV_CHECK(pieces(d, [&](uint32_t j0, uint32_t j1) {
          return k::sgd_delta_max::launch<F>(client, one, one, w.bind(), w_snap->bind(), stats->bind(), j0, j1);
        }));
      J += M;
    }
    if (use_tol) {
      const std::vector<F> s = stats->to_host();
      stats.reset();
      const double change = double(s[0]), magnitude = double(s[1]);
      // A weight that left the range shows as an infinite magnitude or
      // change (the folds skip NaN, which the final check below catches).
      if (!std::isfinite(change) || !std::isfinite(magnitude)) return std::unexpected(steps_overflow());
      if (change <= params.tol * (magnitude > 1.0 ? magnitude : 1.0)) break;
    }
    if (epoch >= epochs) break;
  }
  // NaN stays NaN through every later step, so the weights and the bias at
  // the end show any step that overflowed on the way: one read-back a fit.
  {
    const std::vector<F> wh = w.to_host(), bh = bias.to_host();
    auto finite = [](const std::vector<F>& v) {
      return std::all_of(v.begin(), v.end(), [](F e) { return std::isfinite(e); });
    };
    if (!finite(wh) || !finite(bh)) return std::unexpected(steps_overflow());
  }
  return std::pair{w.take(), bias.take()};
}

template PrimResult<std::pair<DeviceArray<float>, DeviceArray<float>>> sgd_solve<float>(BufferPool&,
                                                                                        const DeviceArray<float>&,
                                                                                        const DeviceArray<float>&,
                                                                                        uint64_t, uint64_t,
                                                                                        const SgdParams&);
template PrimResult<std::pair<DeviceArray<double>, DeviceArray<double>>> sgd_solve<double>(
    BufferPool&, const DeviceArray<double>&, const DeviceArray<double>&, uint64_t, uint64_t, const SgdParams&);

}  // namespace zorv_prims::sgd
