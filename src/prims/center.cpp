/*
 * Centres a row-major matrix in two stages: it first reduces each column to its mean, then
 * subtracts those means from every row into a new array. The means come either from repeated
 * passes that shrink the row count 256-fold, each pass reading the block sums of the one before,
 * or from the general column reduction. Shape and size checks run first, and the 32-bit casts
 * further down rely on them. Intermediate arrays sit in scoped holders until ownership passes to
 * the caller.
 */
#include "prims/center.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/launch_blocks.hpp"
#include "prims/reduce.hpp"
#include "kernels/colmean.hpp"
#include "kernels/elementwise.hpp"
#include "core/checked.hpp"

namespace zorv_prims::center {

using device_array::ScopedArray;
using runtime::Binding;
using runtime::BufferHandle;
using runtime::Client;
using zorv_core::error::panic;
using zorv_core::error::PrimError;

namespace {

// Rows per block, the x size of the workgroup that sums one block of one column, and the block
// rule of the CPU path: the three must agree.
constexpr uint32_t kFoldWidth = 256;
constexpr size_t kMaxFoldCols = 4096;


// Column means by the fold: passes of column_sum_fold until one row remains.
template <class F>
PrimResult<DeviceArray<F>> fold_means(BufferPool& pool, const DeviceArray<F>& a, uint32_t rows, uint32_t cols) {
  // CPU devices: the same passes (blocks of 256 rows, the last one divided by
  // the row count) with one invocation per block and column group.
  if (reduce::use_block_kernels())
    return reduce::reduce_runs_by_blocks(pool, a, reduce::RunLayout{cols, rows, 1, cols}, reduce::kKindSum,
                                         reduce::BlockRule{kFoldWidth, rows}, "center_columns");
  Client& client = pool.client();
  const uint32_t limit = std::min<uint32_t>(65535u, capability::max_workgroups_per_dim());
  std::optional<ScopedArray<F>> cur;  // the previous pass's block sums
  BufferHandle in = a.handle;
  uint32_t cur_len = rows;
  for (;;) {
    const uint32_t k = div_ceil(cur_len, kFoldWidth);
    // The pass that leaves a single block is the final one and is also given the full row count to
    // divide by. For 70000 rows the lengths go 70000, 274, 2, 1, so the third pass is final; with
    // 256 rows or fewer the first pass already is.
    const uint32_t is_final = k < 2 ? 1u : 0u;
    const uint32_t nblocks = std::max(k, 1u);
    ZORV_TRY(auto out, ScopedArray<F>::empty(pool, uint64_t(nblocks) * cols));
    // The blocks in launches of about one launch's budget, each over the
    // columns in slices of at most `limit` (the grid's y) reached through the
    // binding offsets; its blocks over x and z. A block's sum is the same
    // whichever launch holds it.
    const uint64_t in_len = uint64_t(cur_len) * cols;
    ZORV_CHECK(for_blocks(
        client,
        {.kernel = zorv_kernels::colmean::ColumnSumFoldInfo, .elem = runtime::elem_of<F>(), .items = nblocks,
         .work = per_item_and_entry(0.0, double(kFoldWidth)), .slices = cols, .max_slice = limit},
        [&](const Block& b) {
          const uint32_t count = uint32_t(b.count);
          const uint64_t r0 = b.first * kFoldWidth;
          const uint32_t x = std::min(count, limit);
          // With 100000 blocks and a limit of 65535, x is 65535 and z is 2. That grid has more
          // workgroups than blocks, so the true count is passed as well.
          const uint32_t z = std::max(div_ceil(count, x), 1u);
          // Both bindings start at the slice's first column, while the row stride handed to the
          // kernel stays the full `cols`.
          const uint64_t in_off = r0 * cols + b.slice_first, out_off = b.first * cols + b.slice_first;
          return zorv_kernels::colmean::column_sum_fold::launch<F>(
              client, {x, uint32_t(b.slice_count), z}, {kFoldWidth, 1, 1}, Binding{in, in_off, in_len - in_off},
              Binding{out.get().handle, out_off, out.len() - out_off}, cols,
              uint32_t(std::min<uint64_t>(cur_len - r0, uint64_t(count) * kFoldWidth)), count, is_final, rows);
        }));
    // The previous pass's sums are let go only here, after every launch reading them has been
    // queued. The caller's `a`, the first input, is never held in `cur`.
    cur = std::move(out);
    in = cur->get().handle;
    cur_len = nblocks;
    if (is_final == 1) return cur->take();
  }
}

}  // namespace

bool use_shared_colmean(size_t cols) {
  return cols <= kMaxFoldCols && !abflag::env("CENTER_COLUMN_REDUCE");
}

template <class F>
PrimResult<std::pair<DeviceArray<F>, DeviceArray<F>>> center_columns(BufferPool& pool, const DeviceArray<F>& a,
                                                                     size_t rows, size_t cols) {
  if (rows == 0 || cols == 0 || !zorv_core::checked::product_is(rows, cols, a.len))
    return std::unexpected(PrimError::ShapeMismatch("a", rows, cols, a.len));
  // Cannot wrap, since the product was just matched against the array length. The bound that
  // follows also keeps rows and cols within 32 bits for the casts below.
  const uint64_t total = uint64_t(rows) * cols;
  if (total > reduce::kMaxRun) return std::unexpected(PrimError::GeometryOverflow("center_columns", rows, cols));

  std::optional<ScopedArray<F>> means;
  if (use_shared_colmean(cols)) {
    ZORV_TRY(auto m, fold_means(pool, a, uint32_t(rows), uint32_t(cols)));
    means.emplace(pool, std::move(m));
  } else {
    ZORV_TRY(auto m, reduce::column_reduce(pool, a, rows, cols, reduce::kOpMean, 1));
    if (!m) panic("shared path is never plane-gated to None");
    means.emplace(pool, std::move(*m));
  }

  ZORV_TRY(auto out, ScopedArray<F>::empty(pool, total));
  const LaunchDims d = launch_dims_1d_folded(uint32_t(total), capability::gather_launch_width());
  // This grid is only measured, not launched. Folding may round it up past `total`, and 2^32
  // invocations are the most a 32-bit index can number.
  if (uint64_t(d.count.x) * d.count.y * d.size.x > (uint64_t(1) << 32))
    return std::unexpected(PrimError::GeometryOverflow("center_columns", rows, cols));
  ZORV_CHECK(subtract_column_means<F>(pool.client(), a, means->get(), out.get(), rows, cols));
  return std::pair<DeviceArray<F>, DeviceArray<F>>(out.take(), means->take());
}

template <class F>
PrimResult<void> subtract_column_means(Client& client, const DeviceArray<F>& a, const DeviceArray<F>& means,
                                       DeviceArray<F>& out, size_t rows, size_t cols) {
  // Whole rows in launches of about one launch's budget, a row's work its
  // cols invocations (the launch's own measure).
  return for_blocks(client,
                    {.kernel = zorv_kernels::elementwise::CenterColumnsInfo, .elem = runtime::elem_of<F>(),
                     .items = rows, .work = per_item(double(cols))},
                    [&](const Block& b) {
                      // Launches begin on a row boundary, so element 0 of each binding belongs to
                      // column 0 and the whole `means` array fits every launch. With 3 columns, a
                      // block starting at row 2 binds from element 6.
                      const uint64_t len = b.count * cols;
                      const LaunchDims g = launch_dims_1d_folded(uint32_t(len), capability::gather_launch_width());
                      return zorv_kernels::elementwise::center_columns::launch<F>(
                          client, g.count, g.size, a.bind(b.first * cols, len), means.bind(),
                          out.bind(b.first * cols, len), uint32_t(cols));
                    });
}

// The template bodies live in this source file, so other sources can link only the element types
// instantiated here; a further type needs its own lines.
template PrimResult<std::pair<DeviceArray<float>, DeviceArray<float>>> center_columns<float>(
    BufferPool&, const DeviceArray<float>&, size_t, size_t);
template PrimResult<std::pair<DeviceArray<double>, DeviceArray<double>>> center_columns<double>(
    BufferPool&, const DeviceArray<double>&, size_t, size_t);
template PrimResult<void> subtract_column_means<float>(Client&, const DeviceArray<float>&, const DeviceArray<float>&,
                                                       DeviceArray<float>&, size_t, size_t);
template PrimResult<void> subtract_column_means<double>(Client&, const DeviceArray<double>&,
                                                        const DeviceArray<double>&, DeviceArray<double>&, size_t,
                                                        size_t);

}  // namespace zorv_prims::center
