#include "prims/dbscan.hpp"

#include <algorithm>
#include <limits>

#include "core/checked.hpp"
#include "device/capability.hpp"
#include "device/launch.hpp"
#include "kernels/dbscan.hpp"
#include "prims/distance.hpp"

namespace zorv_prims::dbscan {

using device_array::ScopedArray;
using zorv_core::error::PrimError;

std::vector<size_t> EpsCoreMask::neighbors(size_t i) const {
  const size_t n = is_core.size();
  const uint32_t* row = adjacency.data() + i * n;
  std::vector<size_t> out;
  for (size_t j = 0; j < n; ++j)
    if (row[j] != 0) out.push_back(j);
  return out;
}

std::vector<bool> core_flags_from_counts(std::span<const uint32_t> counts, uint64_t min_samples) {
  std::vector<bool> flags(counts.size());
  for (size_t i = 0; i < counts.size(); ++i) flags[i] = uint64_t(counts[i]) >= min_samples;
  return flags;
}

size_t max_rows() { return std::min<size_t>(capability::loop_budget(), 65535); }

size_t rows_per_block(size_t n, size_t elem_bytes) {
  if (n == 0) return 1;
  const uint64_t row_bytes = uint64_t(n) * std::max<size_t>(elem_bytes, sizeof(uint32_t));
  const uint64_t by_binding = capability::max_binding_bytes() / row_bytes;
  const uint64_t by_index = uint64_t(UINT32_MAX) / n;
  return size_t(std::clamp<uint64_t>(std::min(by_binding, by_index), 1, n));
}

namespace {

// eps * eps in f64, rounded to F; a square beyond F's range is +inf.
template <class F>
F squared_radius(double eps) {
  const double sq = eps * eps;
  if (sq > double(std::numeric_limits<F>::max())) return std::numeric_limits<F>::infinity();
  return F(sq);
}

PrimResult<void> check_n(size_t n, size_t elem_bytes, bool whole_table) {
  if (n > UINT32_MAX) return std::unexpected(PrimError::ShapeMismatch("n", n, 0, 4294967295ull));
  if (n > max_rows()) return std::unexpected(PrimError::GeometryOverflow("eps_core_count", n, n));
  if (whole_table && rows_per_block(n, elem_bytes) < n)
    return std::unexpected(PrimError::BindingTooLarge(
        "eps_core_count", uint64_t(n) * n * std::max<size_t>(elem_bytes, sizeof(uint32_t)),
        capability::max_binding_bytes()));
  return {};
}

// Flags and counts of the `rows` rows of `d2` (rows x n, starting at row
// row0) into the host tables at their place.
template <class F>
PrimResult<void> flag_block(BufferPool& pool, const DeviceArray<F>& d2, size_t rows, size_t n, size_t row0, F eps2,
                            EpsCoreMask& mask) {
  ZORV_TRY(auto adj, ScopedArray<uint32_t>::empty(pool, rows * n));
  ZORV_TRY(auto count, ScopedArray<uint32_t>::empty(pool, rows));
  const LaunchDims dims = launch_dims_1d_folded(uint32_t(rows), capability::gather_launch_width());
  ZORV_CHECK(zorv_kernels::dbscan::eps_core_count::launch<F>(pool.client(), dims.count, dims.size, d2.bind(),
                                                              adj.bind(), count.bind(), eps2, uint32_t(rows),
                                                              uint32_t(n), uint32_t(row0)));
  pool.client().read_into(count->handle, 0,
                          std::as_writable_bytes(std::span<uint32_t>(mask.counts.data() + row0, rows)));
  pool.client().read_into(adj->handle, 0,
                          std::as_writable_bytes(std::span<uint32_t>(mask.adjacency.data() + row0 * n, rows * n)));
  return {};
}

EpsCoreMask empty_mask(size_t n) {
  EpsCoreMask mask;
  mask.counts.resize(n);
  mask.adjacency.resize(n * n);
  return mask;
}

}  // namespace

template <class F>
PrimResult<EpsCoreMask> eps_core_mask(BufferPool& pool, DeviceArray<F> d2, size_t n, double eps,
                                      uint64_t min_samples) {
  // The distance matrix is ours: back to the pool whatever happens.
  ScopedArray<F> dist(pool, std::move(d2));
  if (!zorv_core::checked::product_is(n, n, dist.len()))
    return std::unexpected(PrimError::ShapeMismatch("d2", n, n, dist.len()));
  ZORV_CHECK(check_n(n, sizeof(F), true));
  if (n == 0) return EpsCoreMask{};
  EpsCoreMask mask = empty_mask(n);
  ZORV_CHECK(flag_block<F>(pool, dist.get(), n, n, 0, squared_radius<F>(eps), mask));
  mask.is_core = core_flags_from_counts(mask.counts, min_samples);
  return mask;
}

template <class F>
PrimResult<EpsCoreMask> eps_core_mask_from_rows(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d,
                                                double eps, uint64_t min_samples) {
  if (n == 0 || d == 0 || !zorv_core::checked::product_is(n, d, x.len))
    return std::unexpected(PrimError::ShapeMismatch("x", n, d, x.len));
  ZORV_CHECK(check_n(n, sizeof(F), false));
  const size_t block = rows_per_block(n, sizeof(F));
  const F eps2 = squared_radius<F>(eps);
  EpsCoreMask mask = empty_mask(n);
  // Blocks other than the whole matrix take their rows from one host copy.
  std::vector<F> host_x;
  if (block < n) host_x = x.to_host(pool);
  for (size_t r0 = 0; r0 < n; r0 += block) {
    const size_t rows = std::min(block, n - r0);
    std::optional<ScopedArray<F>> xb;
    if (block < n) {
      ZORV_TRY(auto up, ScopedArray<F>::from_host(pool, std::span<const F>(host_x).subspan(r0 * d, rows * d)));
      xb.emplace(std::move(up));
    }
    const DeviceArray<F>& xr = xb ? xb->get() : x;
    ZORV_TRY(auto d2, distance::distance_with_ynorm<F>(pool, xr, rows, d, x, n, d, false));
    ScopedArray<F> dist(pool, std::move(d2));
    ZORV_CHECK(flag_block<F>(pool, dist.get(), rows, n, r0, eps2, mask));
  }
  mask.is_core = core_flags_from_counts(mask.counts, min_samples);
  return mask;
}

template PrimResult<EpsCoreMask> eps_core_mask<float>(BufferPool&, DeviceArray<float>, size_t, double, uint64_t);
template PrimResult<EpsCoreMask> eps_core_mask<double>(BufferPool&, DeviceArray<double>, size_t, double, uint64_t);
template PrimResult<EpsCoreMask> eps_core_mask_from_rows<float>(BufferPool&, const DeviceArray<float>&, size_t,
                                                                size_t, double, uint64_t);
template PrimResult<EpsCoreMask> eps_core_mask_from_rows<double>(BufferPool&, const DeviceArray<double>&, size_t,
                                                                 size_t, double, uint64_t);

}  // namespace zorv_prims::dbscan
