/*
 * Binds the three coordinate-descent kernels, which share the residual r. A pending update is
 * unpacked into the factor, j_upd and upd constants, so a dot or gap launch can take account of it
 * without a separate pass. cd_update takes its changes from the delta buffer instead.
 */
#include "kernels/coordinate.hpp"

#include <cstdint>
#include <utility>

namespace zorv_kernels::coordinate {

namespace cd_dot {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding r, Binding partial,
                        PendingUpdate<F> upd, uint32_t rows, uint32_t cols, uint32_t j_dot) {
  // The kernel writes the pending update into r, but upd is a copy here, so the caller must drop
  // its own afterwards or the next launch would add it again. When present is false, upd is sent
  // as 0.
  return client.launch(CdDotInfo, elem_of<F>(), count, size, {std::move(x), std::move(r), std::move(partial)},
                       {Scalar(upd.factor), rows, cols, upd.j, uint32_t(upd.present ? 1 : 0), j_dot});
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, PendingUpdate<float>,
                                        uint32_t, uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, PendingUpdate<double>,
                                         uint32_t, uint32_t, uint32_t);
}  // namespace cd_dot

namespace cd_gap_partials {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding r, Binding y, Binding partial,
                        PendingUpdate<F> upd, uint32_t rows, uint32_t cols, uint32_t chunk0, uint32_t chunk_count) {
  // r is only read here, so a pending update is still pending after this launch. The chunk total
  // comes from all rows, not from chunk_count, because it sets the layout of partial: 10000 rows
  // make 3 chunks, even if chunk0 = 2 and chunk_count = 1 write just the last.
  return client.launch(CdGapPartialsInfo, elem_of<F>(), count, size,
                       {std::move(x), std::move(r), std::move(y), std::move(partial)},
                       {Scalar(upd.factor), rows, cols, upd.j, uint32_t(upd.present ? 1 : 0),
                        uint32_t(chunks(rows)), chunk0, chunk_count});
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding,
                                        PendingUpdate<float>, uint32_t, uint32_t, uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding,
                                         PendingUpdate<double>, uint32_t, uint32_t, uint32_t, uint32_t);
}  // namespace cd_gap_partials

namespace cd_update {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding r, Binding delta, uint32_t rows,
                        uint32_t cols) {
  return client.launch(CdUpdateInfo, elem_of<F>(), count, size, {std::move(x), std::move(r), std::move(delta)},
                       {rows, cols});
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t, uint32_t);
}  // namespace cd_update

}  // namespace zorv_kernels::coordinate
