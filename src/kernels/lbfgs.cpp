#include "kernels/lbfgs.hpp"

#include "device/capability.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace zorv_kernels::lbfgs::softmax_loss_grad {

namespace {
PrimResult<void> need(const Binding& bnd, const char* name, uint64_t rows, uint64_t cols) {
  if (bnd.len < rows * cols)
    return std::unexpected(PrimError::ShapeMismatch(std::string("softmax_loss_grad.") + name, rows, cols, bnd.len));
  return {};
}

// Loop iterations of the row-block kernel, counted generously (each loop as
// its iterations plus one, then doubled): per row three class passes, the
// label's logit, the gradient updates, 2k exponentials and a logarithm; the
// zeroing and finishing passes once per launch.
uint64_t per_row(uint64_t d, uint64_t k) { return 2 * (4 * k * (d + 1) + 3 * k + d + 5 + 2 * k * kExpCost + kLogCost); }
uint64_t fixed_cost(uint64_t d, uint64_t k) { return 4 * (k + 1 + k * (d + 1)) + 8; }
}  // namespace

bool row_fits(uint64_t d, uint64_t k_classes) {
  return fixed_cost(d, k_classes) + per_row(d, k_classes) <= zorv_device::capability::loop_budget();
}

uint64_t walk_iterations(uint64_t n, uint64_t d, uint64_t k) {
  return (n * (4 * k + 1) + 2 * k) * (d + 1) + n * (2 * k * kExpCost + kLogCost);
}

template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding w, Binding b, Binding y,
                        Binding loss_out, Binding grad_w, Binding grad_b, Binding state_f, Binding state_u,
                        uint32_t n, uint32_t d, uint32_t k_classes, F l2_reg) {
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
  const uint64_t budget = zorv_device::capability::loop_budget();

  if (row_fits(d, k_classes)) {
    // Blocks of whole rows, in row order.
    const uint64_t block = (budget - fixed_cost(d, k_classes)) / per_row(d, k_classes);
    std::vector<Binding> binds{std::move(x), std::move(w), std::move(b), std::move(y), std::move(loss_out),
                               std::move(grad_w), std::move(grad_b)};
    uint32_t begin = 0;
    do {
      uint32_t end = uint32_t(std::min<uint64_t>(n, begin + block));
      uint32_t phase = (begin == 0 ? 1u : 0u) | (end == n ? 2u : 0u);
      std::vector<Scalar> scalars{n, d, k_classes, l2_reg, begin, end, phase};
      ZORV_CHECK(client.launch(SoftmaxLossGradInfo, elem_of<F>(), count, size, binds, scalars));
      begin = end;
    } while (begin < n);
    return {};
  }

  // The walk: each launch but the last advances it by at least steps − 1 of
  // its iterations (a cut inside a pass costs one more outer iteration); one
  // launch more than that bound needs is queued, past the end it does nothing.
  ZORV_CHECK(need(state_f, "state_f", kStateElemsF, 1));
  ZORV_CHECK(need(state_u, "state_u", kStateElemsU, 1));
  const uint64_t steps = std::max<uint64_t>(2, budget / 2);
  const uint64_t total = walk_iterations(n, d, k_classes);
  const uint64_t launches = (total + steps - 2) / (steps - 1) + 1;
  std::vector<Binding> binds{std::move(x), std::move(w), std::move(b), std::move(y), std::move(loss_out),
                             std::move(grad_w), std::move(grad_b), std::move(state_f), std::move(state_u)};
  for (uint64_t i = 0; i < launches; ++i) {
    std::vector<Scalar> scalars{n, d, k_classes, l2_reg, uint32_t(steps), i == 0 ? 1u : 0u};
    ZORV_CHECK(client.launch(SoftmaxLossGradWalkInfo, elem_of<F>(), count, size, binds, scalars));
  }
  return {};
}

template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding w, Binding b, Binding y,
                        Binding loss_out, Binding grad_w, Binding grad_b, uint32_t n, uint32_t d, uint32_t k_classes,
                        F l2_reg) {
  Binding sf{}, su{};
  if (!row_fits(d, k_classes)) {
    ZORV_TRY(auto f, client.create_empty(kStateElemsF * sizeof(F)));
    ZORV_TRY(auto u, client.create_empty(kStateElemsU * sizeof(uint32_t)));
    sf = Binding{f, 0, kStateElemsF};
    su = Binding{u, 0, kStateElemsU};
  }
  return launch<F>(client, count, size, std::move(x), std::move(w), std::move(b), std::move(y), std::move(loss_out),
                   std::move(grad_w), std::move(grad_b), std::move(sf), std::move(su), n, d, k_classes, l2_reg);
}

template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, Binding,
                                        Binding, Binding, Binding, uint32_t, uint32_t, uint32_t, float);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, Binding,
                                         Binding, Binding, Binding, uint32_t, uint32_t, uint32_t, double);
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, Binding,
                                        Binding, uint32_t, uint32_t, uint32_t, float);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, Binding,
                                         Binding, uint32_t, uint32_t, uint32_t, double);

}  // namespace zorv_kernels::lbfgs::softmax_loss_grad
