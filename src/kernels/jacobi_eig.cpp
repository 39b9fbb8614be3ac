/*
 * Launches the Jacobi eigen-sweep in one of two forms: all tiles in shared memory, or some of them
 * spilled to a work buffer. The caller picks the form with choose_placement and, when spilling,
 * sizes the buffer with work_elems before launching.
 */
#include "kernels/jacobi_eig.hpp"

#include <vector>

namespace zorv_kernels::jacobi_eig {

namespace jacobi_eig_sweep {
// The thresholds have type F like the record's scalars, so they follow the element type of the
// matrix.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding a_in, Binding w_out, Binding v_out,
                        Binding info_out, uint32_t n, F skip_thr, F conv_thr, uint32_t max_sweeps) {
  return client.launch(JacobiEigSweepInfo, elem_of<F>(), count, size,
                       {std::move(a_in), std::move(w_out), std::move(v_out), std::move(info_out)},
                       {n, skip_thr, conv_thr, max_sweeps});
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, float,
                                        float, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, double,
                                         double, uint32_t);
}  // namespace jacobi_eig_sweep

namespace jacobi_eig_sweep_spill {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding a_in, Binding w_out, Binding v_out,
                        Binding info_out, Binding work, uint32_t n, F skip_thr, F conv_thr, uint32_t max_sweeps,
                        TilePlacement placement) {
  // With 32768 shared bytes, float needs 8256 * 4 = 33024 for both tiles but 4160 * 4 = 16640 for
  // A alone, giving SpillV and 1. Double needs 4160 * 8 = 33280 even for A, giving SpillBoth and
  // 0. The work buffer must match: n * n elements for the first, 2 * n * n for the second.
  std::vector<Define> defs{{"A_SHARED", placement == TilePlacement::SpillV ? "1" : "0"}};
  return client.launch(JacobiEigSweepSpillInfo, elem_of<F>(), count, size,
                       {std::move(a_in), std::move(w_out), std::move(v_out), std::move(info_out), std::move(work)},
                       {n, skip_thr, conv_thr, max_sweeps}, defs);
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, uint32_t,
                                        float, float, uint32_t, TilePlacement);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, uint32_t,
                                         double, double, uint32_t, TilePlacement);
}  // namespace jacobi_eig_sweep_spill

}  // namespace zorv_kernels::jacobi_eig
