#include "prims/laplacian.hpp"

#include "prims/launch_blocks.hpp"
#include "prims/reduce.hpp"
#include "kernels/elementwise.hpp"
#include "core/checked.hpp"

namespace zorv_prims::laplacian {

using zorv_core::error::PrimError;
namespace ew = zorv_kernels::elementwise;

// A temporary that is live when a step fails is dropped without going back to
// the pool: its contents and pending launches are no longer trusted.
template <class F>
PrimResult<std::pair<DeviceArray<F>, DeviceArray<F>>> laplacian(BufferPool& pool, const DeviceArray<F>& a, size_t n) {
  if (n == 0 || !zorv_core::checked::product_is(n, n, a.len))
    return std::unexpected(PrimError::ShapeMismatch("a", n, n, a.len));
  const size_t nn = n * n;
  // Both geometries before the first allocation, so that a refused size
  // leaves the pool untouched.
  ZORV_CHECK(ew::map_dims(nn, "laplacian"));
  ZORV_CHECK(ew::map_dims(n, "laplacian"));
  const uint32_t n32 = uint32_t(n);
  auto& client = pool.client();
  const runtime::ElemType elem = runtime::elem_of<F>();
  // The n x n maps run over blocks of whole rows within their kernel's
  // launch budget (its work its elements).
  auto rows_plan = [&](const runtime::KernelDef& kernel) {
    return zorv_device::BlockPlan{.kernel = kernel, .elem = elem, .items = n, .work = zorv_device::per_item(double(n))};
  };

  // A0: the affinity with its diagonal set to zero.
  ZORV_TRY(auto copy, DeviceArray<F>::empty(pool, nn));
  ZORV_CHECK(zorv_device::for_blocks(client, rows_plan(ew::ZeroDiagCopyInfo),
                                     [&](const zorv_device::Block& b) -> PrimResult<void> {
                                       ZORV_TRY(auto g, ew::map_dims(b.count * n, "laplacian"));
                                       return ew::zero_diag_copy::launch<F>(client, g.count, g.size,
                                                                            a.bind(b.first * n, b.count * n),
                                                                            copy.bind(b.first * n, b.count * n), n32,
                                                                            uint32_t(b.first));
                                     }));

  // Degrees: the row sums of A0.
  ZORV_TRY(auto sums, reduce::row_reduce<F>(pool, copy, n, n, reduce::kOpSum, 1));
  if (!sums) zorv_core::error::panic("shared path is never plane-gated to None");
  DeviceArray<F> w = std::move(*sums);

  // Scales, then every element of L.
  ZORV_TRY(auto dd, DeviceArray<F>::empty(pool, n));
  ZORV_CHECK(launch_blocks::for_map_blocks(client, ew::DegreeGuardInfo, elem, n, "laplacian",
                                           [&](uint64_t b, uint64_t count, const LaunchDims& g) {
                                             return ew::degree_guard::launch<F>(client, g.count, g.size,
                                                                                w.bind(b, count), dd.bind(b, count));
                                           }));
  ZORV_TRY(auto l, DeviceArray<F>::empty(pool, nn));
  ZORV_CHECK(zorv_device::for_blocks(client, rows_plan(ew::LaplacianMapInfo),
                                     [&](const zorv_device::Block& b) -> PrimResult<void> {
                                       ZORV_TRY(auto g, ew::map_dims(b.count * n, "laplacian"));
                                       return ew::laplacian_map::launch<F>(client, g.count, g.size,
                                                                           copy.bind(b.first * n, b.count * n),
                                                                           w.bind(), dd.bind(),
                                                                           l.bind(b.first * n, b.count * n), n32,
                                                                           uint32_t(b.first));
                                     }));

  copy.release(pool);
  w.release(pool);
  return std::pair<DeviceArray<F>, DeviceArray<F>>{std::move(l), std::move(dd)};
}

template PrimResult<std::pair<DeviceArray<float>, DeviceArray<float>>> laplacian<float>(BufferPool&,
                                                                                        const DeviceArray<float>&,
                                                                                        size_t);
template PrimResult<std::pair<DeviceArray<double>, DeviceArray<double>>> laplacian<double>(BufferPool&,
                                                                                           const DeviceArray<double>&,
                                                                                           size_t);

}  // namespace zorv_prims::laplacian
