/*
 * Turns typed C++ calls into launches of the SGD step kernels: a binder pairs a kernel's identity
 * record with the element type of F, the caller's geometry, and its buffers and scalars in the
 * order the record declares. Where a kernel takes a loop range, a shorter overload fills in the
 * full range and forwards to the ranged one, so the argument list is built in one place. No state
 * is kept between calls, and the PrimResult of the launch goes back to the caller unchanged. The
 * template bodies live here and the header only declares them, so the explicit instantiations
 * decide which element types other units can link against.
 */
#include "kernels/sgd.hpp"

namespace zorv_kernels::sgd {

namespace sgd_margin {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding w, Binding bias, Binding p,
                        uint32_t row_offset, uint32_t b, uint32_t d, uint32_t j0, uint32_t j1) {
  // Both lists are positional and carry no names: they must follow the bindings and scalars of
  // SgdMarginInfo exactly. Exchanging two buffers, or two of the uint32_t scalars, would still
  // compile and hand the kernel the wrong values.
  return client.launch(SgdMarginInfo, elem_of<F>(), count, size,
                       {std::move(x), std::move(w), std::move(bias), std::move(p)}, {row_offset, b, d, j0, j1});
}
// F appears in no parameter, so it cannot be deduced and callers must write launch<float> or
// launch<double>.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding w, Binding bias, Binding p,
                        uint32_t row_offset, uint32_t b, uint32_t d) {
  // The full range is [0, d): with d = 100 the kernel gets j0 = 0 and j1 = 100, and d itself is
  // still passed as its own scalar.
  return launch<F>(client, count, size, std::move(x), std::move(w), std::move(bias), std::move(p), row_offset, b, d,
                   0, d);
}
// Float and double are instantiated for both overloads, told apart here by the number of trailing
// uint32_t parameters. A signature change has to be repeated in the header, the definition and
// these lines, or callers fail to link.
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t,
                                        uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t,
                                         uint32_t);
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t,
                                        uint32_t, uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t,
                                         uint32_t, uint32_t, uint32_t);
}  // namespace sgd_margin

namespace sgd_grad {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding p, Binding y, Binding g, uint32_t row_offset,
                        uint32_t b, uint32_t loss_id, F epsilon) {
  // epsilon has type F because SgdGradInfo declares it as "F" among uint scalars; it therefore has
  // the same width as the buffer elements.
  return client.launch(SgdGradInfo, elem_of<F>(), count, size, {std::move(p), std::move(y), std::move(g)},
                       {row_offset, b, loss_id, epsilon});
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t, uint32_t, uint32_t,
                                        float);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t, uint32_t, uint32_t,
                                         double);
}  // namespace sgd_grad

namespace sgd_weight_update {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding g, Binding w, Binding acc, F eta,
                        F inv_b, F l2_factor, uint32_t row_offset, uint32_t d, uint32_t b, uint32_t r0, uint32_t r1) {
  // The three F scalars come first, then row_offset, d, b. Here d precedes b, the reverse of
  // sgd_margin, and since both are uint32_t the compiler would not notice a swap.
  return client.launch(SgdWeightUpdateInfo, elem_of<F>(), count, size,
                       {std::move(x), std::move(g), std::move(w), std::move(acc)},
                       {eta, inv_b, l2_factor, row_offset, d, b, r0, r1});
}
// All rows in one launch never touch acc: w stands in for it.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding g, Binding w, F eta, F inv_b,
                        F l2_factor, uint32_t row_offset, uint32_t d, uint32_t b) {
  // The copy must be made before the call below. Function arguments are evaluated in no fixed
  // order, so copying w in the same call that moves from it could read a moved-from binding.
  Binding acc = w;
  return launch<F>(client, count, size, std::move(x), std::move(g), std::move(w), std::move(acc), eta, inv_b,
                   l2_factor, row_offset, d, b, 0, b);
}
// The binding count separates the overloads: three select the full-range form, four add acc and
// the row range.
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, float, float, float, uint32_t,
                                        uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, double, double, double,
                                         uint32_t, uint32_t, uint32_t);
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, float, float, float,
                                        uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, double, double,
                                         double, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
}  // namespace sgd_weight_update

namespace sgd_bias_update {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding g, Binding bias, Binding acc, F eta, F inv_b,
                        uint32_t b, uint32_t r0, uint32_t r1) {
  // b is passed beside r0 and r1 because the range may cover only part of the rows; the two agree
  // only when r0 = 0 and r1 = b.
  return client.launch(SgdBiasUpdateInfo, elem_of<F>(), count, size, {std::move(g), std::move(bias), std::move(acc)},
                       {eta, inv_b, b, r0, r1});
}
// All rows in one launch never touch acc: bias stands in for it.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding g, Binding bias, F eta, F inv_b, uint32_t b) {
  // Copied ahead of the call for the same reason as in sgd_weight_update: bias is moved from
  // there, in an unspecified order relative to the other arguments.
  Binding acc = bias;
  return launch<F>(client, count, size, std::move(g), std::move(bias), std::move(acc), eta, inv_b, b, 0, b);
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, float, float, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, double, double, uint32_t);
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, float, float, uint32_t,
                                        uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, double, double, uint32_t,
                                         uint32_t, uint32_t);
}  // namespace sgd_bias_update

namespace sgd_l1_shrink {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding w, Binding q, F u_start, F du, uint32_t d,
                        uint32_t r0, uint32_t r1) {
  return client.launch(SgdL1ShrinkInfo, elem_of<F>(), count, size, {std::move(w), std::move(q)},
                       {u_start, du, d, r0, r1});
}
// Differs from the ranged form only by one trailing uint32_t, so a caller who leaves out r1 still
// compiles: the arguments (d, r0) are then taken as (d, b), and the steps [0, r0) run.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding w, Binding q, F u_start, F du, uint32_t d,
                        uint32_t b) {
  return launch<F>(client, count, size, std::move(w), std::move(q), u_start, du, d, 0u, b);
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, float, float, uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, double, double, uint32_t, uint32_t);
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, float, float, uint32_t, uint32_t,
                                        uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, double, double, uint32_t, uint32_t,
                                         uint32_t);
}  // namespace sgd_l1_shrink

namespace sgd_copy {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding src, Binding dst, uint32_t n) {
  // SgdCopyInfo declares src as Read and dst as Write, so their order here sets the direction of
  // the copy.
  return client.launch(SgdCopyInfo, elem_of<F>(), count, size, {std::move(src), std::move(dst)}, {n});
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, uint32_t);
}  // namespace sgd_copy

namespace sgd_delta_max {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding w, Binding w_snap, Binding stats, uint32_t j0,
                        uint32_t j1) {
  return client.launch(SgdDeltaMaxInfo, elem_of<F>(), count, size, {std::move(w), std::move(w_snap), std::move(stats)},
                       {j0, j1});
}
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding w, Binding w_snap, Binding stats, uint32_t d) {
  // d is used only as the end of the range. This kernel has no separate length scalar, so j0 and
  // j1 are all it learns about the extent.
  return launch<F>(client, count, size, std::move(w), std::move(w_snap), std::move(stats), 0u, d);
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t);
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t, uint32_t);
}  // namespace sgd_delta_max

namespace sgd_epoch {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding y, Binding sched, Binding w,
                        Binding bias, Binding q, Binding g, Binding wd, Binding stats, uint32_t n, uint32_t d,
                        uint32_t B, uint32_t m0, uint32_t m_count, uint32_t loss_id, F epsilon, uint32_t flags) {
  // The record has nine binding positions whatever flags says, so a buffer that a flag leaves
  // unused still needs an entry. flags is a bit set: intercept with tolerance tracking is 1 | 4 =
  // 5, which leaves the L1 bit (2) clear.
  return client.launch(SgdEpochInfo, elem_of<F>(), count, size,
                       {std::move(x), std::move(y), std::move(sched), std::move(w), std::move(bias), std::move(q),
                        std::move(g), std::move(wd), std::move(stats)},
                       {n, d, B, m0, m_count, loss_id, epsilon, flags});
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, Binding,
                                        Binding, Binding, Binding, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                        uint32_t, float, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, Binding,
                                         Binding, Binding, Binding, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                         uint32_t, double, uint32_t);
}  // namespace sgd_epoch

}  // namespace zorv_kernels::sgd
