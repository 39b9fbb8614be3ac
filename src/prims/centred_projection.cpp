/*
 * Pads host axes into the layout the kernel reads, then projects matrix rows onto them in blocks
 * of rows. upload_axes builds the padded array and project consumes it, recomputing the padded
 * width from nc to check its length, so both calls need the same nc and cols. Sizes are checked
 * before the result is allocated, and the block launches then fill disjoint row ranges of that one
 * result.
 */
#include "prims/centred_projection.hpp"

#include <cstdint>

#include "core/checked.hpp"
#include "device/launch_blocks.hpp"
#include "kernels/centred_projection.hpp"

namespace zorv_prims::centred_projection {

using device_array::ScopedArray;
using runtime::Client;
using zorv_core::error::PrimError;
namespace kp = zorv_kernels::centred_projection;

template <class F>
PrimResult<DeviceArray<F>> upload_axes(BufferPool& pool, const std::vector<F>& axes, size_t nc, size_t cols) {
  if (nc == 0 || cols == 0 || nc > UINT32_MAX || cols > UINT32_MAX || !zorv_core::checked::product_is(nc, cols, axes.size()))
    return std::unexpected(PrimError::ShapeMismatch("axes", nc, cols, axes.size()));
  return DeviceArray<F>::from_host(pool, kp::padded_axes<F>(axes, uint32_t(nc), uint32_t(cols)));
}

template <class F>
PrimResult<DeviceArray<F>> project(BufferPool& pool, const DeviceArray<F>& x, size_t rows, size_t cols,
                                   const DeviceArray<F>& mean, const DeviceArray<F>& ct, size_t nc) {
  if (!zorv_core::checked::product_is(rows, cols, x.len))
    return std::unexpected(PrimError::ShapeMismatch("x", rows, cols, x.len));
  if (mean.len != cols) return std::unexpected(PrimError::ShapeMismatch("mean", 1, cols, mean.len));
  // The range tests come first because nc is narrowed for padded_width: nc = 4294967299 would
  // become 3 and be checked against the wrong width.
  if (nc == 0 || cols == 0 || nc > UINT32_MAX || cols > UINT32_MAX ||
      !zorv_core::checked::product_is(cols, kp::padded_width(uint32_t(nc)), ct.len))
    return std::unexpected(PrimError::ShapeMismatch("axes", cols, nc, ct.len));
  // Checks the grid for all rows before allocating; the dims are discarded, since each block
  // computes its own.
  ZORV_CHECK(kp::dims(rows, cols, uint32_t(nc)));
  ZORV_TRY(auto y, ScopedArray<F>::empty(pool, rows * nc));
  // The rows in launches of about one launch's budget, whole workgroups of
  // row blocks each (every row's sums are formed alike whichever launch
  // holds it), a row's work its multiply-adds.
  Client& client = pool.client();
  const uint64_t ncp = kp::padded_width(uint32_t(nc));
  // Work is counted over the padded width, not nc.
  const double per_row = double(cols) * double(ncp);
  ZORV_CHECK(for_blocks(client,
                        {.kernel = kp::CentredProjectionInfo, .elem = runtime::elem_of<F>(), .items = rows,
                         .work = per_item(per_row), .granule = uint64_t(kp::block_rows(uint32_t(nc))) * 64},
                        [&](const Block& b) -> PrimResult<void> {
                          // Each block is launched as a smaller matrix of its own. With cols = 10
                          // and nc = 3, a block at row 128 of 64 rows binds x from 1280 for 640
                          // values and y from 384 for 192; mean and ct are bound whole because
                          // every row needs them.
                          ZORV_TRY(auto d, kp::dims(b.count, cols, uint32_t(nc)));
                          return kp::launch<F>(client, d.count, d.size, x.bind(b.first * cols, b.count * cols),
                                               mean.bind(), ct.bind(), y.bind(b.first * nc, b.count * nc),
                                               uint32_t(b.count), uint32_t(cols), uint32_t(nc));
                        }));
  return y.take();
}

// The template bodies live in this source file, so another element type needs its own
// instantiation here to link.
template PrimResult<DeviceArray<float>> upload_axes<float>(BufferPool&, const std::vector<float>&, size_t, size_t);
template PrimResult<DeviceArray<double>> upload_axes<double>(BufferPool&, const std::vector<double>&, size_t, size_t);
template PrimResult<DeviceArray<float>> project<float>(BufferPool&, const DeviceArray<float>&, size_t, size_t,
                                                       const DeviceArray<float>&, const DeviceArray<float>&, size_t);
template PrimResult<DeviceArray<double>> project<double>(BufferPool&, const DeviceArray<double>&, size_t, size_t,
                                                         const DeviceArray<double>&, const DeviceArray<double>&,
                                                         size_t);

}  // namespace zorv_prims::centred_projection
