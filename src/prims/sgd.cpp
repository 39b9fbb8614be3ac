#include "prims/sgd.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <vector>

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

}  // namespace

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
  if (nd > kMaxElems) return std::unexpected(PrimError::GeometryOverflow("sgd_solve", n, d));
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
  const F epsilon = F(params.epsilon);

  const std::vector<F> zeros(d, F(0));
  const F zero1[1] = {F(0)};
  ZORV_TRY(auto w, ScopedArray<F>::from_host(pool, zeros));
  ZORV_TRY(auto bias, ScopedArray<F>::from_host(pool, std::span<const F>(zero1, 1)));
  ZORV_TRY(auto p, ScopedArray<F>::empty(pool, B));
  ZORV_TRY(auto g, ScopedArray<F>::empty(pool, B));
  std::optional<ScopedArray<F>> w_snap, q;
  if (use_tol) {
    ZORV_TRY(auto s, ScopedArray<F>::empty(pool, d));
    w_snap.emplace(std::move(s));
  }
  if (use_l1) {
    ZORV_TRY(auto s, ScopedArray<F>::from_host(pool, zeros));
    q.emplace(std::move(s));
  }

  // Serial loops (features of a margin or of the tolerance measures, rows of
  // a minibatch in the weight, L1 and intercept steps) run at most `chunk`
  // iterations per launch, half the device's per-invocation loop budget; a
  // longer loop is cut into launches that resume where the previous one
  // stopped, which changes no result. Minibatches longer than one chunk keep
  // their partial sums in `acc` (d weight sums, then the intercept sum).
  const uint64_t chunk = std::max<uint64_t>(1, capability::loop_budget() / 2);
  std::optional<ScopedArray<F>> acc;
  if (B > chunk) {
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

  uint64_t t = 1;
  double u = 0.0;
  for (uint64_t epoch = 1;; ++epoch) {
    std::optional<ScopedArray<F>> stats;
    if (use_tol) {
      const F init[2] = {F(0), F(0)};
      ZORV_TRY(auto s, ScopedArray<F>::from_host(pool, std::span<const F>(init, 2)));
      stats.emplace(std::move(s));
    }
    for (uint64_t J = 0; J < n;) {
      const uint64_t M = B < n - J ? B : n - J;
      const uint32_t J32 = uint32_t(J), M32 = uint32_t(M);
      const LaunchDims by_row = launch_dims_1d_folded(M32, kWidth);
      ZORV_CHECK(pieces(d, [&](uint32_t j0, uint32_t j1) {
        return k::sgd_margin::launch<F>(client, by_row.count, by_row.size, x.bind(), w.bind(), bias.bind(),
                                        p.bind(0, M), J32, M32, d32, j0, j1);
      }));
      ZORV_CHECK(k::sgd_grad::launch<F>(client, by_row.count, by_row.size, p.bind(0, M), y.bind(), g.bind(0, M),
                                        J32, M32, loss_id, epsilon));
      const double eta = schedule_eta(params, t0, t);
      if (use_tol)
        ZORV_CHECK(k::sgd_copy::launch<F>(client, by_feature.count, by_feature.size, w.bind(), w_snap->bind(), d32));
      const double decay = l2_factor(params, eta, M);
      const double inv_b = 1.0 / double(M);
      // (A minibatch within one chunk never touches acc: w stands in for it.)
      ZORV_CHECK(pieces(M, [&](uint32_t r0, uint32_t r1) {
        return k::sgd_weight_update::launch<F>(client, by_feature.count, by_feature.size, x.bind(), g.bind(0, M),
                                               w.bind(), acc ? acc->bind(0, d) : w.bind(), F(eta), F(inv_b),
                                               F(decay), J32, d32, M32, r0, r1);
      }));
      if (use_l1) {
        const double du = (params.l1_ratio * eta) * params.alpha;
        ZORV_CHECK(pieces(M, [&](uint32_t r0, uint32_t r1) {
          return k::sgd_l1_shrink::launch<F>(client, per_weight.count, per_weight.size, w.bind(), q->bind(), F(u),
                                             F(du), d32, r0, r1);
        }));
        u = u + du * double(M);
      }
      if (params.fit_intercept)
        ZORV_CHECK(pieces(M, [&](uint32_t r0, uint32_t r1) {
          return k::sgd_bias_update::launch<F>(client, one, one, g.bind(0, M), bias.bind(),
                                               acc ? acc->bind(d, 1) : bias.bind(), F(eta), F(inv_b), M32, r0, r1);
        }));
      if (use_tol)
        ZORV_CHECK(pieces(d, [&](uint32_t j0, uint32_t j1) {
          return k::sgd_delta_max::launch<F>(client, one, one, w.bind(), w_snap->bind(), stats->bind(), j0, j1);
        }));
      t += M;
      J += M;
    }
    if (use_tol) {
      const std::vector<F> s = stats->to_host();
      stats.reset();
      const double change = double(s[0]), magnitude = double(s[1]);
      if (change <= params.tol * (magnitude > 1.0 ? magnitude : 1.0)) break;
    }
    if (epoch >= epochs) break;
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
