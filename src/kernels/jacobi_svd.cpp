#include "kernels/jacobi_svd.hpp"

#include <vector>

#include "device/capability.hpp"

namespace zorv_kernels::jacobi_svd {

uint32_t sweeps_per_launch(uint32_t rows, uint32_t cols) {
  const uint64_t r = rows, c = cols;
  const uint64_t rows_it = r / 4 + 4, cols_it = c / 4 + 4;
  const uint64_t m = c + (c % 2), rounds = m == 0 ? 0 : m - 1;
  // Per sweep: every round's pair scan, inner products, column and V
  // rotations; the tree sum of the unsettled counts and its stride. Once per
  // launch: setup, write-back, and the off-diagonal measure (its inner
  // products and tree sum) after sweeps that ran out.
  const uint64_t per_sweep = rounds * (1 + m / 2 + 2 * rows_it + cols_it) + 16;
  const uint64_t fixed = r + 3 * c + 64 + c * (rows_it + 2) + 16;
  const uint64_t limit = zorv_device::capability::loop_budget();
  const uint64_t budget = limit - limit / 10;
  if (fixed + per_sweep >= budget) return 1;
  const uint64_t n = (budget - fixed) / per_sweep;
  return n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
}

}  // namespace zorv_kernels::jacobi_svd

namespace zorv_kernels::jacobi_svd::jacobi_svd_sweep {

template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding a_in, Binding a_out, Binding v_out,
                        Binding info_out, uint32_t rows, uint32_t cols, F scale, F skip_rel, F skip_floor,
                        uint32_t max_sweeps, bool v_shared) {
  std::vector<Define> defs{{"V_SHARED", v_shared ? "1" : "0"}};
  const uint32_t step = sweeps_per_launch(rows, cols);
  uint32_t begin = 0;
  do {
    const uint32_t end = max_sweeps - begin > step ? begin + step : max_sweeps;
    ZORV_CHECK(client.launch(JacobiSvdSweepInfo, elem_of<F>(), count, size, {a_in, a_out, v_out, info_out},
                             {rows, cols, scale, skip_rel, skip_floor, max_sweeps,
                              uint32_t(begin == 0 ? 0 : 1), end},
                             defs));
    begin = end;
  } while (begin < max_sweeps);
  return {};
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t,
                                        float, float, float, uint32_t, bool);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t,
                                         double, double, double, uint32_t, bool);

}  // namespace zorv_kernels::jacobi_svd::jacobi_svd_sweep
