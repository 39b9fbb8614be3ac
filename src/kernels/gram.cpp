#include "kernels/gram.hpp"

namespace zorv_kernels::gram {

using zorv_device::runtime::elem_of;

namespace gram_xty_shared {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding y, Binding pgram, Binding pxty,
                        uint32_t n, uint32_t d, uint32_t nblocks, uint32_t rows_per_block) {
  return client.launch(GramXtySharedInfo, elem_of<F>(), count, size,
                       {std::move(x), std::move(y), std::move(pgram), std::move(pxty)}, {n, d, nblocks, rows_per_block});
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t,
                                        uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t,
                                         uint32_t, uint32_t);
}  // namespace gram_xty_shared

namespace gram_xty_reduce_partials {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding pgram, Binding pxty, Binding gram, Binding xty,
                        uint32_t d, uint32_t nblocks) {
  return client.launch(GramXtyReducePartialsInfo, elem_of<F>(), count, size,
                       {std::move(pgram), std::move(pxty), std::move(gram), std::move(xty)}, {d, nblocks});
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t);
}  // namespace gram_xty_reduce_partials

}  // namespace zorv_kernels::gram
