/*
 * Queues the launches of the softmax loss and gradient kernels, in a serial and a row-parallel
 * form. The serial form uses softmax_loss_grad for blocks of rows or softmax_loss_grad_walk for a
 * walk cut by step count. The row-parallel form runs softmax_logits, then softmax_row_terms, then
 * softmax_grad_sums on a chunk, passing results through the terms buffer. Progress lives in the
 * bound buffers, not here, so the caller must keep the order and bind the same buffers again.
 */
#include "kernels/lbfgs.hpp"

#include <utility>

namespace zorv_kernels::lbfgs {

namespace softmax_loss_grad {
// n remains the full row count while row_begin and row_end select the block. With n = 1000, blocks
// [0, 400) and [400, 1000) take phase 1 and then 2; one block over all rows takes both bits, 3. A
// block between the first and last takes 0.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding w, Binding b, Binding y,
                        Binding loss_out, Binding grad_w, Binding grad_b, Binding state_f, uint32_t n, uint32_t d,
                        uint32_t k_classes, F l2_reg, uint32_t row_begin, uint32_t row_end, uint32_t phase) {
  // Bindings and scalars follow the order of the record. l2_reg is the one scalar of type F, so it
  // has the width the shader's F expects.
  return client.launch(SoftmaxLossGradInfo, elem_of<F>(), count, size,
                       {std::move(x), std::move(w), std::move(b), std::move(y), std::move(loss_out), std::move(grad_w),
                        std::move(grad_b), std::move(state_f)},
                       {n, d, k_classes, l2_reg, row_begin, row_end, phase});
}
// The body is visible only in this source file, so callers elsewhere link to these two
// instantiations. If F is left to deduction it follows l2_reg, and a double literal selects the
// double kernel.
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, Binding,
                                        Binding, Binding, uint32_t, uint32_t, uint32_t, float, uint32_t, uint32_t,
                                        uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, Binding,
                                         Binding, Binding, uint32_t, uint32_t, uint32_t, double, uint32_t, uint32_t,
                                         uint32_t);
}  // namespace softmax_loss_grad

namespace softmax_loss_grad_walk {
// Takes a step budget instead of a row range and phase bits. The cursor stays in state_u and
// partial values in state_f, so both must survive unchanged between the launches of one walk.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding w, Binding b, Binding y,
                        Binding loss_out, Binding grad_w, Binding grad_b, Binding state_f, Binding state_u,
                        uint32_t n, uint32_t d, uint32_t k_classes, F l2_reg, uint32_t steps, uint32_t start) {
  return client.launch(SoftmaxLossGradWalkInfo, elem_of<F>(), count, size,
                       {std::move(x), std::move(w), std::move(b), std::move(y), std::move(loss_out), std::move(grad_w),
                        std::move(grad_b), std::move(state_f), std::move(state_u)},
                       {n, d, k_classes, l2_reg, steps, start});
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, Binding,
                                        Binding, Binding, Binding, uint32_t, uint32_t, uint32_t, float, uint32_t,
                                        uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, Binding,
                                         Binding, Binding, Binding, uint32_t, uint32_t, uint32_t, double, uint32_t,
                                         uint32_t);
}  // namespace softmax_loss_grad_walk

namespace softmax_logits {
// terms is read and written, so the features can be split over launches: d = 100 may run as [0,
// 64) and [64, 100). F appears in no parameter type, so callers must name it explicitly.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding w, Binding b, Binding terms,
                        uint32_t rows, uint32_t d, uint32_t k_classes, uint32_t row_base, uint32_t j0, uint32_t j1) {
  return client.launch(SoftmaxLogitsInfo, elem_of<F>(), count, size,
                       {std::move(x), std::move(w), std::move(b), std::move(terms)},
                       {rows, d, k_classes, row_base, j0, j1});
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t,
                                        uint32_t, uint32_t, uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t,
                                         uint32_t, uint32_t, uint32_t, uint32_t);
}  // namespace softmax_logits

namespace softmax_row_terms {
// Reads the logits from terms and writes its results to the same buffer, so it must follow the
// softmax_logits launches covering all d features of these rows.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding y, Binding terms, uint32_t rows,
                        uint32_t k_classes, uint32_t row_base) {
  return client.launch(SoftmaxRowTermsInfo, elem_of<F>(), count, size, {std::move(y), std::move(terms)},
                       {rows, k_classes, row_base});
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, uint32_t, uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, uint32_t, uint32_t, uint32_t);
}  // namespace softmax_row_terms

namespace softmax_grad_sums {
// terms is read-only here and must already hold the finished row terms of the chunk. The sums in
// loss_out, grad_w and grad_b carry over between launches, so a chunk's row ranges must not
// overlap or rows would be added twice.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding w, Binding terms, Binding wsq,
                        Binding loss_out, Binding grad_w, Binding grad_b, uint32_t n, uint32_t d, uint32_t k_classes,
                        F l2_reg, uint32_t row_base, uint32_t r0, uint32_t r1, uint32_t q0, uint32_t q1,
                        uint32_t phase) {
  // The row range r0, r1 and the weight range q0, q1 are separate neighbours of the same type, so
  // swapping them would compile without complaint.
  return client.launch(SoftmaxGradSumsInfo, elem_of<F>(), count, size,
                       {std::move(x), std::move(w), std::move(terms), std::move(wsq), std::move(loss_out),
                        std::move(grad_w), std::move(grad_b)},
                       {n, d, k_classes, l2_reg, row_base, r0, r1, q0, q1, phase});
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, Binding,
                                        Binding, uint32_t, uint32_t, uint32_t, float, uint32_t, uint32_t, uint32_t,
                                        uint32_t, uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, Binding,
                                         Binding, uint32_t, uint32_t, uint32_t, double, uint32_t, uint32_t, uint32_t,
                                         uint32_t, uint32_t, uint32_t);
}  // namespace softmax_grad_sums

}  // namespace zorv_kernels::lbfgs
