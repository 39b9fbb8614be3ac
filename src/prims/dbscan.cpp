#include "prims/dbscan.hpp"

#include <limits>

#include "device/capability.hpp"
#include "device/launch.hpp"
#include "kernels/dbscan.hpp"
#include "core/checked.hpp"

namespace zorv_prims::dbscan {

using device_array::ScopedArray;
using zorv_core::error::PrimError;

std::vector<size_t> EpsCoreMask::neighbors(size_t i) const {
  const size_t n = is_core.size();
  const size_t base = i * n;
  std::vector<size_t> out;
  for (size_t j = 0; j < n; ++j)
    if (adjacency[base + j] != 0) out.push_back(j);
  return out;
}

std::vector<bool> core_flags_from_counts(std::span<const uint32_t> counts, uint32_t min_samples) {
  std::vector<bool> flags(counts.size());
  for (size_t i = 0; i < counts.size(); ++i) flags[i] = counts[i] >= min_samples;
  return flags;
}

namespace {
// eps * eps in f64, rounded to F; a square beyond F's range is +inf.
template <class F>
F squared_radius(double eps) {
  const double sq = eps * eps;
  if (sq > double(std::numeric_limits<F>::max())) return std::numeric_limits<F>::infinity();
  return F(sq);
}
}  // namespace

template <class F>
PrimResult<EpsCoreMask> eps_core_mask(BufferPool& pool, DeviceArray<F> d2, size_t n, double eps,
                                      uint32_t min_samples) {
  // The distance matrix is ours: back to the pool whatever happens.
  ScopedArray<F> dist(pool, std::move(d2));
  if (n != 0 && !zorv_core::checked::product_is(n, n, dist.len()))
    return std::unexpected(PrimError::ShapeMismatch("d2", n, n, dist.len()));
  if (n == 0 && dist.len() != 0) return std::unexpected(PrimError::ShapeMismatch("d2", n, n, dist.len()));
  if (n > UINT32_MAX) return std::unexpected(PrimError::ShapeMismatch("n", n, 0, 4294967295ull));
  if (n == 0) return EpsCoreMask{};
  // One thread walks a whole row; the table and the distances must each fit
  // one binding and their flat indices 32 bits.
  const uint64_t cells = uint64_t(n) * n;
  if (cells > UINT32_MAX || cells * sizeof(F) > capability::max_binding_bytes() ||
      n > capability::loop_budget() / 2)
    return std::unexpected(PrimError::GeometryOverflow("eps_core_count", n, n));

  ZORV_TRY(auto adj, ScopedArray<uint32_t>::empty(pool, cells));
  ZORV_TRY(auto count, ScopedArray<uint32_t>::empty(pool, n));
  const uint32_t width = capability::gather_launch_width();
  const LaunchDims dims = launch_dims_1d_folded(uint32_t(n), width);
  ZORV_CHECK(zorv_kernels::dbscan::eps_core_count::launch<F>(pool.client(), dims.count, dims.size, dist.bind(),
                                                              adj.bind(), count.bind(), squared_radius<F>(eps),
                                                              uint32_t(n)));
  EpsCoreMask mask;
  mask.counts = count.to_host();
  mask.adjacency = adj.to_host();
  mask.is_core = core_flags_from_counts(mask.counts, min_samples);
  return mask;
}

template PrimResult<EpsCoreMask> eps_core_mask<float>(BufferPool&, DeviceArray<float>, size_t, double, uint32_t);
template PrimResult<EpsCoreMask> eps_core_mask<double>(BufferPool&, DeviceArray<double>, size_t, double, uint32_t);

}  // namespace zorv_prims::dbscan
