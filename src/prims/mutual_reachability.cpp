/*
 * Builds the mutual-reachability matrix by checking the shapes on the host, taking one output
 * array from the pool, and launching the kernel over consecutive blocks of rows. The checks come
 * first, so a refused call has taken nothing from the pool. Each block binds its own rows of the
 * distances and the output but the whole of the core distances, which are indexed by row and by
 * column.
 */
#include "prims/mutual_reachability.hpp"

#include "device/launch_blocks.hpp"
#include "kernels/elementwise.hpp"
#include "kernels/mutual_reachability.hpp"

namespace zorv_prims::mutual_reachability {

using zorv_core::error::PrimError;

template <class F>
PrimResult<DeviceArray<F>> mutual_reachability_device(BufferPool& pool, const DeviceArray<F>& d,
                                                      const DeviceArray<F>& core, size_t rows_x, size_t rows_y,
                                                      F alpha) {
  // Dividing avoids forming a product that could wrap and then match a wrong length; the zero test
  // keeps the division defined.
  if (rows_x != 0 && rows_y > SIZE_MAX / rows_x)
    return std::unexpected(PrimError::GeometryOverflow("d", rows_x, rows_y));
  const size_t count = rows_x * rows_y;
  if (d.len != count) return std::unexpected(PrimError::ShapeMismatch("d", rows_x, rows_y, d.len));
  if (core.len != rows_x) return std::unexpected(PrimError::ShapeMismatch("core", rows_x, 1, core.len));
  // These two limits keep the uint32_t casts in the launch below from truncating.
  if (rows_x > UINT32_MAX) return std::unexpected(PrimError::PastIndexLimit("d", rows_x));
  if (rows_y > UINT32_MAX) return std::unexpected(PrimError::PastIndexLimit("d", rows_y));
  // The kernel reads core[j] for every column j: the core distances must
  // cover the columns too.
  if (rows_y > rows_x) return std::unexpected(PrimError::ShapeMismatch("core", rows_y, 1, core.len));
  // With more columns than rows already refused, rows_x = 0 gets here only when rows_y is 0 too.
  if (count == 0) return DeviceArray<F>::empty(pool, 0);
  namespace ew = zorv_kernels::elementwise;
  if (!ew::dist_combine_clamp::dims(rows_x, rows_y)) return std::unexpected(PrimError::GeometryOverflow("d", rows_x, rows_y));

  ZORV_TRY(auto out, DeviceArray<F>::empty(pool, count));
  // Rows in blocks of whole 16-row workgroups within the kernel's launch
  // budget (its work its entries); each entry is computed as in one launch.
  auto& client = pool.client();
  const zorv_device::BlockPlan plan{.kernel = zorv_kernels::mutual_reachability::MutualReachabilityInfo,
                                    .elem = runtime::elem_of<F>(),
                                    .items = rows_x,
                                    .work = zorv_device::per_item(double(rows_y)),
                                    .granule = 16};
  auto launched = zorv_device::for_blocks(client, plan, [&](const zorv_device::Block& b) -> PrimResult<void> {
    auto dims = ew::dist_combine_clamp::dims(b.count, rows_y);
    if (!dims) return std::unexpected(PrimError::GeometryOverflow("d", rows_x, rows_y));
    // With rows_y = 40, a block of 16 rows starting at row 16 binds 640 elements from element 640.
    // The kernel then counts rows from the block's start, so b.first is passed to place them among
    // the core distances.
    return zorv_kernels::mutual_reachability::launch<F>(client, dims->count, dims->size,
                                                        d.bind(b.first * rows_y, b.count * rows_y), core.bind(),
                                                        out.bind(b.first * rows_y, b.count * rows_y),
                                                        uint32_t(b.count), uint32_t(rows_y), alpha, uint32_t(b.first));
  });
  // Earlier blocks may already have been launched into the output, so a failure gives up the whole
  // array rather than returning part of a matrix.
  if (!launched) {
    out.release(pool);
    return std::unexpected(launched.error());
  }
  return out;
}

// The template's body is visible only here, so other sources can link against just these two
// element types.
template PrimResult<DeviceArray<float>> mutual_reachability_device<float>(BufferPool&, const DeviceArray<float>&,
                                                                          const DeviceArray<float>&, size_t, size_t,
                                                                          float);
template PrimResult<DeviceArray<double>> mutual_reachability_device<double>(BufferPool&, const DeviceArray<double>&,
                                                                            const DeviceArray<double>&, size_t,
                                                                            size_t, double);

}  // namespace zorv_prims::mutual_reachability
