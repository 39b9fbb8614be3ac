#include "kernels/kernel_sums.hpp"

#include <string>
#include <vector>

namespace zorv_kernels::kernel_sums {

namespace kde_row_sums {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding xy, Binding qn, Binding yn, Binding acc,
                        uint8_t kernel, F h, uint32_t rows, uint32_t n, uint32_t j0, uint32_t j1, uint32_t phase) {
  const std::vector<Define> defs{{"KS_KERNEL", std::to_string(kernel)}};
  return c.launch(KdeRowSumsInfo, elem_of<F>(), count, size, {xy, qn, yn, acc},
                  {Scalar(h), Scalar(rows), Scalar(n), Scalar(j0), Scalar(j1), Scalar(phase)}, defs);
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint8_t, float,
                                        uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint8_t, double,
                                         uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
}  // namespace kde_row_sums

}  // namespace zorv_kernels::kernel_sums
