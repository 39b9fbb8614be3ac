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
}  // namespace

template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding w, Binding b, Binding y,
                        Binding loss_out, Binding grad_w, Binding grad_b, uint32_t n, uint32_t d, uint32_t k_classes,
                        F l2_reg) {
  constexpr uint64_t kU32Max = 0xFFFFFFFFull;
  if (uint64_t(n) * d > kU32Max) return std::unexpected(PrimError::GeometryOverflow("softmax_loss_grad", n, d));
  if (uint64_t(k_classes) * d > kU32Max)
    return std::unexpected(PrimError::GeometryOverflow("softmax_loss_grad", k_classes, d));
  // Loop iterations, counted generously (each loop run as its iterations
  // plus one, then doubled): per row three class passes, the label's logit
  // and the gradient updates; the zeroing and finishing passes once each.
  const uint64_t kk = k_classes, dd = d;
  const uint64_t per_row = 2 * (4 * kk * (dd + 1) + 3 * kk + dd + 5);
  const uint64_t fixed = 4 * (kk + 1 + kk * (dd + 1)) + 8;
  const uint64_t budget = zorv_device::capability::loop_budget();
  if (fixed + per_row > budget)
    return std::unexpected(PrimError::GeometryOverflow("softmax_loss_grad.row", k_classes, d));
  ZORV_CHECK(need(x, "x", n, d));
  ZORV_CHECK(need(w, "w", k_classes, d));
  ZORV_CHECK(need(b, "b", k_classes, 1));
  ZORV_CHECK(need(y, "y", n, 1));
  ZORV_CHECK(need(loss_out, "loss_out", 1, 1));
  ZORV_CHECK(need(grad_w, "grad_w", k_classes, d));
  ZORV_CHECK(need(grad_b, "grad_b", k_classes, 1));

  const uint64_t block = (budget - fixed) / per_row;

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

template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, Binding,
                                        Binding, uint32_t, uint32_t, uint32_t, float);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, Binding,
                                         Binding, uint32_t, uint32_t, uint32_t, double);

}  // namespace zorv_kernels::lbfgs::softmax_loss_grad
