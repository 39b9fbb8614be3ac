/*
 * Binds buffers and constants for the two Cholesky kernels. cholesky_solve produces the factor in
 * l_out and solves the leading right-hand sides; cholesky_solve_rhs reads l_out and info_out back,
 * so it has to run after it. Both forward the caller's grid as given.
 */
#include "kernels/cholesky.hpp"

#include <vector>

namespace zorv_kernels::cholesky {

using zorv_device::runtime::Define;
using zorv_device::runtime::elem_of;

namespace cholesky_solve {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding a_in, Binding b_in, Binding x_out,
                        Binding l_out, Binding info_out, uint32_t n, uint32_t rhs, uint32_t solved,
                        bool factor_shared) {
  // The flag becomes a shader define rather than a run-time constant. With "1" the 4,096-element
  // shared array takes 16 KiB for float and 32 KiB for double.
  std::vector<Define> defs{{"FACTOR_SHARED", factor_shared ? "1" : "0"}};
  return client.launch(CholeskySolveInfo, elem_of<F>(), count, size,
                       {std::move(a_in), std::move(b_in), std::move(x_out), std::move(l_out), std::move(info_out)},
                       {n, rhs, solved}, defs);
}
// The template body lives in this file, so other sources can link only the element types
// instantiated here.
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, uint32_t,
                                        uint32_t, uint32_t, bool);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, uint32_t,
                                         uint32_t, uint32_t, bool);
}  // namespace cholesky_solve

namespace cholesky_solve_rhs {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding b_in, Binding x_out, Binding l_out,
                        Binding info_out, uint32_t n, uint32_t rhs, uint32_t r0, uint32_t n_solved,
                        bool factor_shared) {
  std::vector<Define> defs{{"FACTOR_SHARED", factor_shared ? "1" : "0"}};
  // n_solved fills the constant the record calls count, while the parameter count is the grid.
  // With r0 = 8 and n_solved = 4, right-hand sides 8 to 11 are solved.
  return client.launch(CholeskySolveRhsInfo, elem_of<F>(), count, size,
                       {std::move(b_in), std::move(x_out), std::move(l_out), std::move(info_out)},
                       {n, rhs, r0, n_solved}, defs);
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t,
                                        uint32_t, uint32_t, bool);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t,
                                         uint32_t, uint32_t, bool);
}  // namespace cholesky_solve_rhs

}  // namespace zorv_kernels::cholesky
