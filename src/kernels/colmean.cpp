/*
 * Binds one pass of the column-sum fold; the caller repeats it, feeding each pass the previous
 * block sums.
 */
#include "kernels/colmean.hpp"

namespace zorv_kernels::colmean::column_sum_fold {

using zorv_device::runtime::elem_of;

template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding input, Binding output, uint32_t d,
                        uint32_t cur_len, uint32_t nblocks, uint32_t is_final, uint32_t n) {
  // With groups of 256, 1000 rows fold to nblocks = 4, then a second pass with cur_len = 4 and
  // is_final = 1 gives the means.
  return client.launch(ColumnSumFoldInfo, elem_of<F>(), count, size, {std::move(input), std::move(output)},
                       {d, cur_len, nblocks, is_final, n});
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, uint32_t, uint32_t, uint32_t,
                                        uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, uint32_t, uint32_t, uint32_t,
                                         uint32_t, uint32_t);

}  // namespace zorv_kernels::colmean::column_sum_fold
