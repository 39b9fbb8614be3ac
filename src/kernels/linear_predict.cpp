/*
 * Launches four linear-prediction kernels. Each binder pairs a kernel record with the element type
 * of F, the grid and positional lists of buffers and scalars, then hands back the client's result
 * unchanged. Both lists must keep the record's order: the scalars share one type, so a swap would
 * still compile. The residual and reduce steps form a pair, the second reading the partial sums
 * that the first writes.
 */
#include "kernels/linear_predict.hpp"

namespace zorv_kernels::linear_predict {

using zorv_device::runtime::elem_of;

namespace linear_predict_bias {
// The record declares out as read-write, so the kernel can see what an earlier launch left there;
// linear_predict_bias_shared declares it write-only.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding coef, Binding bias, Binding out,
                        uint32_t m, uint32_t n, uint32_t j0, uint32_t j1) {
  return client.launch(LinearPredictBiasInfo, elem_of<F>(), count, size,
                       {std::move(x), std::move(coef), std::move(bias), std::move(out)}, {m, n, j0, j1});
}
// Chosen by argument count, nine against eleven. Passing 0 and n satisfies j0 < j1 only when n is
// at least 1, so n = 0 has to be handled by the caller.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding coef, Binding bias, Binding out,
                        uint32_t m, uint32_t n) {
  return launch<F>(client, count, size, std::move(x), std::move(coef), std::move(bias), std::move(out), m, n, 0, n);
}
// The template bodies exist only in this source file, so callers elsewhere link against these
// instantiations; another element type needs its own here.
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t,
                                        uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t,
                                         uint32_t, uint32_t);
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t);
}  // namespace linear_predict_bias

namespace linear_residual_xtr {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding coef, Binding y, Binding partial,
                        uint32_t m, uint32_t n, uint32_t nblocks, uint32_t rows_per_block) {
  return client.launch(LinearResidualXtrInfo, elem_of<F>(), count, size,
                       {std::move(x), std::move(coef), std::move(y), std::move(partial)},
                       {m, n, nblocks, rows_per_block});
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t,
                                        uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t,
                                         uint32_t, uint32_t);
}  // namespace linear_residual_xtr

namespace linear_xtr_reduce {
// n and nblocks must equal the values given to linear_residual_xtr, since partial holds the sums
// of those blocks.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding partial, Binding out, uint32_t n,
                        uint32_t nblocks) {
  return client.launch(LinearXtrReduceInfo, elem_of<F>(), count, size, {std::move(partial), std::move(out)},
                       {n, nblocks});
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, uint32_t, uint32_t);
}  // namespace linear_xtr_reduce

namespace linear_predict_bias_shared {
// With kSharedElems at 4224, shared memory takes 16896 bytes for float and 33792 for double;
// nothing here compares that with the device limit.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding coef, Binding bias, Binding out,
                        uint32_t m, uint32_t n, uint32_t nblocks) {
  return client.launch(LinearPredictBiasSharedInfo, elem_of<F>(), count, size,
                       {std::move(x), std::move(coef), std::move(bias), std::move(out)}, {m, n, nblocks});
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t,
                                        uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t,
                                         uint32_t);
}  // namespace linear_predict_bias_shared

}  // namespace zorv_kernels::linear_predict
