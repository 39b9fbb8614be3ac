/*
 * Launches the Gram kernels by pairing each record with its bindings and scalars in declared
 * order; nothing is kept between calls. The plain path writes partial blocks to pgram and pxty,
 * then reduces them into gram and xty. The wide and pair paths first write column sums to psum,
 * turn them into means, and pass those to the partial-block kernel, so each step needs the output
 * of the one before. A failed launch comes back as the returned result, which the caller must
 * check before going on.
 */
#include "kernels/gram.hpp"

namespace zorv_kernels::gram {

using zorv_device::runtime::elem_of;

namespace gram_xty_shared {
// Both outputs are partials, not final results; gram_xty_reduce_partials has to run on them with
// the same d and nblocks.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding y, Binding pgram, Binding pxty,
                        uint32_t n, uint32_t d, uint32_t nblocks, uint32_t rows_per_block) {
  return client.launch(GramXtySharedInfo, elem_of<F>(), count, size,
                       {std::move(x), std::move(y), std::move(pgram), std::move(pxty)},
                       {n, d, nblocks, rows_per_block});
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t,
                                        uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t,
                                         uint32_t, uint32_t);
}  // namespace gram_xty_shared

namespace gram_xty_reduce_partials {
// Inputs come first and outputs last. All four share one type, so exchanging pgram with gram would
// compile but read the destination and overwrite the partials.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding pgram, Binding pxty, Binding gram, Binding xty,
                        uint32_t d, uint32_t nblocks) {
  return client.launch(GramXtyReducePartialsInfo, elem_of<F>(), count, size,
                       {std::move(pgram), std::move(pxty), std::move(gram), std::move(xty)}, {d, nblocks});
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t);
}  // namespace gram_xty_reduce_partials

namespace gram_colsum_wide {
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding y, Binding psum, uint32_t n,
                        uint32_t d, uint32_t nblocks, uint32_t rows_per_block) {
  // The launch element type is float although psum holds doubles: the record writes out float and
  // double for its bindings instead of using F.
  return client.launch(GramColsumWideInfo, elem_of<float>(), count, size,
                       {std::move(x), std::move(y), std::move(psum)}, {n, d, nblocks, rows_per_block});
}
}  // namespace gram_colsum_wide

namespace gram_mean_wide {
// Runs after gram_colsum_wide and takes its psum, with the same n, d and nblocks. There is no
// rows_per_block here, as the record declares three scalars.
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding psum, Binding means, uint32_t n, uint32_t d,
                        uint32_t nblocks) {
  return client.launch(GramMeanWideInfo, elem_of<float>(), count, size, {std::move(psum), std::move(means)},
                       {n, d, nblocks});
}
}  // namespace gram_mean_wide

namespace gram_xty_shared_wide {
// means must already be filled by gram_mean_wide. Its place is third, after the data and before
// the outputs, as in the record.
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding y, Binding means, Binding pgram,
                        Binding pxty, uint32_t n, uint32_t d, uint32_t nblocks, uint32_t rows_per_block) {
  return client.launch(GramXtySharedWideInfo, elem_of<float>(), count, size,
                       {std::move(x), std::move(y), std::move(means), std::move(pgram), std::move(pxty)},
                       {n, d, nblocks, rows_per_block});
}
}  // namespace gram_xty_shared_wide

namespace gram_colsum_pair {
// psum is bound as floats, two per sum, so it needs twice as many elements as there are sums.
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding y, Binding psum, uint32_t n,
                        uint32_t d, uint32_t nblocks, uint32_t rows_per_block) {
  return client.launch(GramColsumPairInfo, elem_of<float>(), count, size,
                       {std::move(x), std::move(y), std::move(psum)}, {n, d, nblocks, rows_per_block});
}
}  // namespace gram_colsum_pair

namespace gram_mean_pair {
// Reads the pairs left by gram_colsum_pair and writes means as pairs too; a psum from the wide
// kernel holds doubles and cannot be used here.
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding psum, Binding means, uint32_t n, uint32_t d,
                        uint32_t nblocks) {
  return client.launch(GramMeanPairInfo, elem_of<float>(), count, size, {std::move(psum), std::move(means)},
                       {n, d, nblocks});
}
}  // namespace gram_mean_pair

namespace gram_xty_shared_pair {
// Takes means from gram_mean_pair. The pgram and pxty it writes are pairs, so they go to
// gram_reduce_pair and not to the plain reduction.
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding y, Binding means, Binding pgram,
                        Binding pxty, uint32_t n, uint32_t d, uint32_t nblocks, uint32_t rows_per_block) {
  return client.launch(GramXtySharedPairInfo, elem_of<float>(), count, size,
                       {std::move(x), std::move(y), std::move(means), std::move(pgram), std::move(pxty)},
                       {n, d, nblocks, rows_per_block});
}
}  // namespace gram_xty_shared_pair

namespace gram_reduce_pair {
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding pgram, Binding pxty, Binding gram, Binding xty,
                        uint32_t d, uint32_t nblocks) {
  // The bindings and the two scalars have the order of gram_xty_reduce_partials; only the record
  // differs, and with it how the floats are read.
  return client.launch(GramReducePairInfo, elem_of<float>(), count, size,
                       {std::move(pgram), std::move(pxty), std::move(gram), std::move(xty)}, {d, nblocks});
}
}  // namespace gram_reduce_pair

}  // namespace zorv_kernels::gram
