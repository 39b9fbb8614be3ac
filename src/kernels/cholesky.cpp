#include "kernels/cholesky.hpp"

#include <vector>

namespace zorv_kernels::cholesky::cholesky_solve {

using zorv_backend::runtime::Define;
using zorv_backend::runtime::elem_of;

template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding a_in, Binding b_in, Binding x_out,
                        Binding l_out, Binding info_out, uint32_t n, uint32_t rhs, bool factor_shared) {
  std::vector<Define> defs{{"FACTOR_SHARED", factor_shared ? "1" : "0"}};
  return client.launch(CholeskySolveInfo, elem_of<F>(), count, size,
                       {std::move(a_in), std::move(b_in), std::move(x_out), std::move(l_out), std::move(info_out)},
                       {n, rhs}, defs);
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, uint32_t,
                                        uint32_t, bool);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, uint32_t,
                                         uint32_t, bool);

}  // namespace zorv_kernels::cholesky::cholesky_solve
