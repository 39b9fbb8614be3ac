#include "prims/kernel_matrix.hpp"

#include "prims/distance.hpp"
#include "prims/gemm.hpp"
#include "prims/launch_blocks.hpp"
#include "kernels/elementwise.hpp"
#include "core/checked.hpp"

namespace zorv_prims::kernel_matrix {

using zorv_core::error::PrimError;
namespace ew = zorv_kernels::elementwise;


template <class F>
PrimResult<DeviceArray<F>> kernel_matrix(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d,
                                         const DeviceArray<F>& y, size_t m, size_t d_y, const KernelKind<F>& kind,
                                         std::optional<DeviceArray<F>> out) {
  if (!zorv_core::checked::product_is(n, d, x.len))
    return std::unexpected(PrimError::ShapeMismatch("x", n, d, x.len));
  if (!zorv_core::checked::product_is(m, d_y, y.len))
    return std::unexpected(PrimError::ShapeMismatch("y", m, d_y, y.len));
  if (d != d_y) return std::unexpected(PrimError::DimensionMismatch("n_features", d, d_y));
  if (d == 0 || n == 0 || m == 0) return std::unexpected(PrimError::ShapeMismatch("x", n, d, x.len));
  // n and m are at most len(x) and len(y) here, so n * m fits in 64 bits.
  const size_t cells = n * m;
  if (out && out->len != cells) return std::unexpected(PrimError::ShapeMismatch("out", n, m, out->len));
  // One map launch covers the whole matrix with 32-bit positions; refuse
  // before the first step rather than after it.
  auto map_geo = ew::map_dims(cells, "kernel_matrix");
  if (!map_geo) return std::unexpected(PrimError::GeometryOverflow("kernel_matrix", n, m));
  runtime::Client& c = pool.client();
  // A kernel function's map over the cells in place, in blocks within its
  // launch budget.
  auto map = [&](const runtime::KernelDef& def, const DeviceArray<F>& k, auto&& launch) {
    return launch_blocks::for_map_blocks(c, def, runtime::elem_of<F>(), cells, "kernel_matrix",
                                         [&](uint64_t b, uint64_t count, const LaunchDims& g) {
                                           return launch(g, k.bind(b, count));
                                         });
  };

  // The map's failure (a device refusal) would leave the caller without its
  // buffer: hand it back to the pool then.
  auto finish = [&](DeviceArray<F> k, PrimResult<void> mapped) -> PrimResult<DeviceArray<F>> {
    if (!mapped) {
      k.release(pool);
      return std::unexpected(mapped.error());
    }
    return k;
  };

  switch (kind.index()) {
    case 0:
      return gemm::gemm(pool, x, n, d, y, d, m, false, true, std::move(out));
    case 1: {
      const auto& k = std::get<1>(kind);
      // Squared distances from the coordinate differences: the norm form
      // would round them at the scale of the rows' norms, which gamma may
      // weigh far above it.
      ZORV_TRY(auto dist, distance::distance_direct(pool, x, n, d, y, m, d, std::move(out)));
      auto r = map(ew::RbfMapInfo, dist, [&](const LaunchDims& g, const runtime::Binding& b) {
        return ew::rbf_map::launch<F>(c, g.count, g.size, b, b, k.gamma);
      });
      return finish(std::move(dist), std::move(r));
    }
    case 2: {
      const auto& k = std::get<2>(kind);
      ZORV_TRY(auto p, gemm::gemm(pool, x, n, d, y, d, m, false, true, std::move(out)));
      auto r = map(ew::PolyMapInfo, p, [&](const LaunchDims& g, const runtime::Binding& b) {
        return ew::poly_map::launch<F>(c, g.count, g.size, b, b, k.gamma, k.coef0, k.degree);
      });
      return finish(std::move(p), std::move(r));
    }
    default: {
      const auto& k = std::get<3>(kind);
      ZORV_TRY(auto p, gemm::gemm(pool, x, n, d, y, d, m, false, true, std::move(out)));
      auto r = map(ew::SigmoidMapInfo, p, [&](const LaunchDims& g, const runtime::Binding& b) {
        return ew::sigmoid_map::launch<F>(c, g.count, g.size, b, b, k.gamma, k.coef0);
      });
      return finish(std::move(p), std::move(r));
    }
  }
}

template PrimResult<DeviceArray<float>> kernel_matrix<float>(BufferPool&, const DeviceArray<float>&, size_t, size_t,
                                                             const DeviceArray<float>&, size_t, size_t,
                                                             const KernelKind<float>&,
                                                             std::optional<DeviceArray<float>>);
template PrimResult<DeviceArray<double>> kernel_matrix<double>(BufferPool&, const DeviceArray<double>&, size_t,
                                                               size_t, const DeviceArray<double>&, size_t, size_t,
                                                               const KernelKind<double>&,
                                                               std::optional<DeviceArray<double>>);

}  // namespace zorv_prims::kernel_matrix
