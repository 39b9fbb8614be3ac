#include "kernels/coordinate.hpp"

#include <cstdint>
#include <utility>

namespace zorv_kernels::coordinate {

namespace col_dot {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding r, Binding out, uint32_t rows,
                        uint32_t cols, uint32_t j) {
  return launch<F>(client, count, size, std::move(x), std::move(r), std::move(out), cols, j, 0u, rows);
}
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding r, Binding out, uint32_t cols,
                        uint32_t j, uint32_t i0, uint32_t i1) {
  return client.launch(ColDotInfo, elem_of<F>(), count, size, {std::move(x), std::move(r), std::move(out)},
                       {cols, j, i0, i1});
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t, uint32_t, uint32_t,
                                        uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t, uint32_t, uint32_t,
                                         uint32_t);
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t, uint32_t,
                                        uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t, uint32_t,
                                         uint32_t);
}  // namespace col_dot

namespace residual_axpy {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding r, F factor, uint32_t rows,
                        uint32_t cols, uint32_t j) {
  return client.launch(ResidualAxpyInfo, elem_of<F>(), count, size, {std::move(x), std::move(r)},
                       {Scalar(factor), rows, cols, j});
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, float, uint32_t, uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, double, uint32_t, uint32_t,
                                         uint32_t);
}  // namespace residual_axpy

namespace enet_gap {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding r, Binding y, Binding w,
                        Binding gap_out, Binding state, uint32_t rows, uint32_t cols, F l1_reg, F l2_reg, uint32_t c0,
                        uint32_t i0, uint32_t steps) {
  return client.launch(EnetGapInfo, elem_of<F>(), count, size,
                       {std::move(x), std::move(r), std::move(y), std::move(w), std::move(gap_out), std::move(state)},
                       {rows, cols, Scalar(l1_reg), Scalar(l2_reg), c0, i0, steps});
}
// The whole walk in one launch never touches state: gap_out stands in for it.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding r, Binding y, Binding w,
                        Binding gap_out, uint32_t rows, uint32_t cols, F l1_reg, F l2_reg) {
  const uint64_t steps = (uint64_t(cols) + 1) * (uint64_t(rows) + 1);
  if (steps > UINT32_MAX) return std::unexpected(PrimError::GeometryOverflow("enet_gap", rows, cols));
  Binding state = gap_out;
  return launch<F>(client, count, size, std::move(x), std::move(r), std::move(y), std::move(w), std::move(gap_out),
                   std::move(state), rows, cols, l1_reg, l2_reg, 0u, 0u, uint32_t(steps));
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, Binding,
                                        uint32_t, uint32_t, float, float, uint32_t, uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, Binding,
                                         uint32_t, uint32_t, double, double, uint32_t, uint32_t, uint32_t);
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, uint32_t,
                                        uint32_t, float, float);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, uint32_t,
                                         uint32_t, double, double);
}  // namespace enet_gap

}  // namespace zorv_kernels::coordinate
