#include "algos/neighbors/nearest.hpp"

#include "algos/device_copy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "core/checked.hpp"
#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/host_parallel.hpp"
#include "prims/distance.hpp"
#include "prims/knn.hpp"
#include "prims/reduce.hpp"
#include "prims/topk.hpp"

namespace zorv_algos::neighbors::nearest {

using zorv_core::error::PrimError;
using zorv_device::device_array::ScopedArray;
namespace capability = zorv_device::capability;
namespace pk = zorv_prims::knn;

bool gemm_distance_forced() { return zorv_device::abflag::is_on("ZORV_KNN_GEMM_DISTANCE"); }

template <class F>
bool fused_path_taken(size_t n_query, size_t n_train, size_t d, size_t k) {
  constexpr bool f32 = sizeof(F) == 4;
  if (f32 && n_train > (uint64_t(1) << 24)) return false;
  if (n_query > pk::kMaxFusedQueries || n_query < kMinFusedQueries) return false;
  if (k > n_train || k < 1 || k > pk::kMaxFusedK) return false;
  if (capability::active_max_shared_memory() < (f32 ? 16384u : 32768u)) return false;
  if (pk::fused_topk_forced_off()) return false;
  // Rows so wide that 64 of them pass one invocation's loop budget are left
  // to the tiled search, whose distance kernels split the features.
  return pk::strip_plan(pk::choose_fused_kernel(d, sizeof(F)), n_train, d, k).has_value();
}

template <class F>
size_t tile_rows(size_t n_query, size_t n_train) {
  uint64_t b = uint64_t(n_train) * sizeof(F);
  if (b == 0) b = 1;
  uint64_t q = b > kTileBudgetBytes ? 0 : kTileBudgetBytes / b;
  q -= q % 64;
  uint64_t tile = std::min<uint64_t>(std::max<uint64_t>(q, 64), n_query);
  return size_t(std::min<uint64_t>(tile, capability::max_binding_bytes() / b));
}

// The squared norms of a's rows, read back.
template <class F>
AlgoResult<std::vector<F>> host_row_norms(BufferPool& pool, const DeviceArray<F>& a, size_t rows, size_t d) {
  ZORV_TRY(auto r, zorv_prims::reduce::row_reduce<F>(pool, a, rows, d, zorv_prims::reduce::kOpSumSq, 1));
  if (!r) return std::unexpected(AlgoError(PrimError::UnexpectedNone("row_reduce", "norms")));
  ScopedArray<F> norms(pool, std::move(*r));
  pool.readbacks++;
  ZORV_TRY(std::vector<F> host, norms.read("knn norms"));
  return host;
}

template <class F>
AlgoResult<std::pair<DeviceArray<F>, DeviceArray<uint32_t>>> tiled_topk(BufferPool& pool, const DeviceArray<F>& x_train,
                                                                       size_t n_train, size_t d,
                                                                       const DeviceArray<F>& xq, size_t n_query,
                                                                       size_t k, bool gemm);

// The search results `vals` and `idx` replaced by the host rows `dist` and
// `ids` (the old arrays given back to the pool).
template <class F>
AlgoResult<void> replace_results(BufferPool& pool, DeviceArray<F>& vals, DeviceArray<uint32_t>& idx,
                                 const std::vector<F>& dist, const std::vector<uint32_t>& ids) {
  ZORV_TRY(auto new_vals, DeviceArray<F>::from_host(pool, std::span<const F>(dist)));
  auto new_idx = DeviceArray<uint32_t>::from_host(pool, std::span<const uint32_t>(ids));
  if (!new_idx) {
    new_vals.release(pool);
    return std::unexpected(AlgoError(new_idx.error()));
  }
  vals.release(pool);
  idx.release(pool);
  vals = std::move(new_vals);
  idx = std::move(*new_idx);
  return {};
}

// After the norm form |q|^2 + |y|^2 - 2 q.y, whose squared distances are
// rounded at the scale of the rows' norms (about 4 (d + 2) eps (|q|^2 +
// |y|^2)), not of the distances: a training row y that is, or should have
// been, among the k nearest of q lies within about the k-th distance d_k of
// it, so |y| <= |q| + d_k. The query rows whose k-th squared distance lies
// within 16 times that rounding (rows far from the origin next to their
// neighbours, or neighbours told apart by columns in units far below the
// others') may hold the wrong neighbours and distances. They are searched
// again by the direct form, from the coordinate differences, and their
// results replace the first ones; rows whose distance or norm is not finite
// are left to mend_overflowed_rows.
template <class F>
AlgoResult<void> redo_cancelled_rows(BufferPool& pool, const DeviceArray<F>& x_train, size_t n_train, size_t d,
                                     const DeviceArray<F>& xq, size_t n_query, size_t k, DeviceArray<F>& vals,
                                     DeviceArray<uint32_t>& idx) {
  ZORV_TRY(const auto qn, host_row_norms<F>(pool, xq, n_query, d));
  pool.readbacks++;
  ZORV_TRY(std::vector<F> dist, vals.read(pool, "knn distances"));
  const double rounding = 4.0 * double(d + 2) * double(std::numeric_limits<F>::epsilon());
  std::vector<size_t> rows;
  for (size_t i = 0; i < n_query; ++i) {
    const double dk = double(dist[i * k + k - 1]);
    const double q2 = double(qn[i]), reach = std::sqrt(q2) + dk;
    const double norms = q2 + reach * reach;
    if (std::isfinite(dk) && std::isfinite(norms) && dk * dk <= 16.0 * rounding * norms) rows.push_back(i);
  }
  if (rows.empty()) return {};
  pool.readbacks += 2;
  ZORV_TRY(std::vector<uint32_t> ids, idx.read(pool, "knn indices"));
  ZORV_TRY(const std::vector<F> q, xq.read(pool, "knn queries"));
  std::vector<F> sub(rows.size() * d);
  for (size_t r = 0; r < rows.size(); ++r)
    std::copy_n(q.begin() + ptrdiff_t(rows[r] * d), d, sub.begin() + ptrdiff_t(r * d));
  ZORV_TRY(auto dsub_raw, DeviceArray<F>::from_host(pool, std::span<const F>(sub)));
  ScopedArray<F> dsub(pool, std::move(dsub_raw));
  ZORV_TRY(auto again, tiled_topk<F>(pool, x_train, n_train, d, dsub.get(), rows.size(), k, false));
  ScopedArray<F> again_vals(pool, std::move(again.first));
  ScopedArray<uint32_t> again_idx(pool, std::move(again.second));
  pool.readbacks += 2;
  ZORV_TRY(const std::vector<F> av, again_vals.read("knn distances"));
  ZORV_TRY(const std::vector<uint32_t> ai, again_idx.read("knn indices"));
  for (size_t r = 0; r < rows.size(); ++r) {
    std::copy_n(av.begin() + ptrdiff_t(r * k), k, dist.begin() + ptrdiff_t(rows[r] * k));
    std::copy_n(ai.begin() + ptrdiff_t(r * k), k, ids.begin() + ptrdiff_t(rows[r] * k));
  }
  return replace_results<F>(pool, vals, idx, dist, ids);
}

// The query rows of a search whose k distances are not all finite (a squared
// distance or norm past F: the true distance may still be a finite F) get
// their distances to every training row again from the coordinate
// differences in long double, and their k nearest by (distance, row); the
// other rows keep the device's values. After the norm form |x|^2 + |y|^2 -
// 2 x.y (`norm_form`), so do the rows whose norm sum with the largest
// training norm passes F: a pair of them may have come back NaN, ranked last,
// though it was near.
template <class F>
AlgoResult<void> mend_overflowed_rows(BufferPool& pool, const DeviceArray<F>& x_train, size_t n_train, size_t d,
                                      const DeviceArray<F>& xq, size_t n_query, size_t k, bool norm_form,
                                      DeviceArray<F>& vals, DeviceArray<uint32_t>& idx) {
  pool.readbacks++;
  ZORV_TRY(std::vector<F> dist, vals.read(pool, "knn distances"));
  std::vector<size_t> rows;
  std::vector<F> qn;
  double ymax = 0.0;
  if (norm_form) {
    ZORV_TRY(qn, host_row_norms<F>(pool, xq, n_query, d));
    ZORV_TRY(const auto yn, host_row_norms<F>(pool, x_train, n_train, d));
    for (const F v : yn) ymax = std::isfinite(double(v)) ? std::max(ymax, double(v)) : HUGE_VAL;
  }
  const double limit = double(std::numeric_limits<F>::max());
  for (size_t i = 0; i < n_query; ++i) {
    bool bad = norm_form && !(double(qn[i]) + ymax <= limit);
    for (size_t j = 0; j < k && !bad; ++j) bad = !std::isfinite(double(dist[i * k + j]));
    if (bad) rows.push_back(i);
  }
  if (rows.empty()) return {};
  pool.readbacks += 3;
  ZORV_TRY(std::vector<uint32_t> ids, idx.read(pool, "knn indices"));
  ZORV_TRY(const std::vector<F> q, xq.read(pool, "knn queries"));
  ZORV_TRY(const std::vector<F> y, x_train.read(pool, "knn training rows"));
  // Rows shared out among the host threads, each with its own candidates;
  // asked to stop, they give up (and the search with them).
  const size_t pair_steps = std::max<size_t>(1, n_train * d);
  const size_t per = std::max<size_t>(1, (size_t(1) << 16) / pair_steps);
  auto search = [&](size_t b, size_t e) {
    std::vector<std::pair<long double, uint32_t>> cand(n_train);
    for (size_t r = b; r < e; ++r) {
      const size_t i = rows[r];
      for (size_t j = 0; j < n_train; ++j) {
        long double s = 0.0L;
        for (size_t c = 0; c < d; ++c) {
          const long double diff = (long double)(q[i * d + c]) - (long double)(y[j * d + c]);
          s += diff * diff;
        }
        cand[j] = {s, uint32_t(j)};
      }
      std::partial_sort(cand.begin(), cand.begin() + ptrdiff_t(k), cand.end());
      for (size_t j = 0; j < k; ++j) {
        dist[i * k + j] = F(double(std::sqrt(cand[j].first)));
        ids[i * k + j] = cand[j].second;
      }
    }
  };
  ZORV_CHECK(zorv_device::host_parallel::for_ranges_or_stop("knn host distances", rows.size(), per, pair_steps, search));
  return replace_results<F>(pool, vals, idx, dist, ids);
}

template <class F>
AlgoResult<std::pair<DeviceArray<F>, DeviceArray<uint32_t>>> tiled_distance_topk(
    BufferPool& pool, const DeviceArray<F>& x_train, size_t n_train, size_t d, const DeviceArray<F>& xq,
    size_t n_query, size_t k) {
  const bool norm_form =
      fused_path_taken<F>(n_query, n_train, d, k) ? d <= 32 && pk::dot_fused_selected() : gemm_distance_forced();
  ZORV_TRY(auto found, device_distance_topk<F>(pool, x_train, n_train, d, xq, n_query, k));
  auto mended = norm_form ? redo_cancelled_rows<F>(pool, x_train, n_train, d, xq, n_query, k, found.first,
                                                   found.second)
                          : AlgoResult<void>{};
  if (mended)
    mended =
        mend_overflowed_rows<F>(pool, x_train, n_train, d, xq, n_query, k, norm_form, found.first, found.second);
  if (!mended) {
    found.first.release(pool);
    found.second.release(pool);
    return std::unexpected(mended.error());
  }
  return found;
}

// The tiled search: query rows in tiles, each tile's squared distances by
// the direct form (or, with `gemm`, the norm form through a matrix product)
// and its k smallest per row selected into the result.
template <class F>
AlgoResult<std::pair<DeviceArray<F>, DeviceArray<uint32_t>>> tiled_topk(BufferPool& pool, const DeviceArray<F>& x_train,
                                                                       size_t n_train, size_t d,
                                                                       const DeviceArray<F>& xq, size_t n_query,
                                                                       size_t k, bool gemm) {
  const size_t tile = tile_rows<F>(n_query, n_train);
  if (tile == 0 && n_query > 0) return std::unexpected(AlgoError(PrimError::GeometryOverflow("knn.tile", n_train, sizeof(F))));
  auto total = zorv_core::checked::mul(n_query, k);
  if (!total) return std::unexpected(AlgoError(PrimError::ShapeMismatch("xq", n_query, k, 0)));
  ZORV_TRY(auto vals_raw, DeviceArray<F>::empty(pool, *total));
  ScopedArray<F> vals(pool, std::move(vals_raw));
  ZORV_TRY(auto idx_raw, DeviceArray<uint32_t>::empty(pool, *total));
  ScopedArray<uint32_t> idx(pool, std::move(idx_raw));

  std::optional<ScopedArray<F>> ynorm;
  if (gemm) {
    ZORV_TRY(auto yn, zorv_prims::reduce::row_reduce<F>(pool, x_train, n_train, d, zorv_prims::reduce::kOpSumSq, 1));
    if (!yn) return std::unexpected(AlgoError(PrimError::UnexpectedNone("row_reduce", "norms")));
    ynorm.emplace(pool, std::move(*yn));
  }
  size_t r0 = 0;
  do {
    const size_t rows = std::min(n_query - r0, tile);
    DeviceArray<F> dist;
    if (gemm) {
      // The matrix product reads whole arrays: the tile's query rows are
      // copied into one of their own on the device.
      ZORV_TRY(auto part_raw, DeviceArray<F>::empty(pool, rows * d));
      ScopedArray<F> part(pool, std::move(part_raw));
      if (rows * d > 0) pool.client().copy(xq.handle, r0 * d * sizeof(F), part->handle, 0, rows * d * sizeof(F));
      ZORV_TRY(dist, zorv_prims::distance::distance_with_ynorm<F>(pool, part.get(), rows, d, x_train, n_train, d,
                                                                  false, std::nullopt, &ynorm->get()));
    } else {
      ZORV_TRY(dist, zorv_prims::distance::distance_direct_rows<F>(pool, xq, r0, rows, d, x_train, n_train, d));
    }
    ScopedArray<F> dmat(pool, std::move(dist));
    ZORV_CHECK(zorv_prims::topk::top_k_into<F>(pool, dmat.get(), rows, n_train, k, true, vals.bind(r0 * k, rows * k),
                                               idx.bind(r0 * k, rows * k)));
    r0 += rows;
  } while (r0 < n_query);
  return std::pair{vals.take(), idx.take()};
}

template <class F>
AlgoResult<std::pair<DeviceArray<F>, DeviceArray<uint32_t>>> device_distance_topk(
    BufferPool& pool, const DeviceArray<F>& x_train, size_t n_train, size_t d, const DeviceArray<F>& xq,
    size_t n_query, size_t k) {
  if (fused_path_taken<F>(n_query, n_train, d, k)) {
    auto r = pk::fused_distance_topk<F>(pool, xq, n_query, d, x_train, n_train, d, k, true);
    if (!r) return std::unexpected(AlgoError(r.error()));
    return std::move(*r);
  }
  return tiled_topk<F>(pool, x_train, n_train, d, xq, n_query, k, gemm_distance_forced());
}

AlgoResult<void> check_k(const FitShape& fit_shape, size_t k, std::string_view estimator, std::string_view param) {
  if (k == 0 || k > fit_shape.n_samples)
    return std::unexpected(AlgoError::KOutOfRange(estimator, param, k, fit_shape.n_samples));
  return {};
}

template <class F>
AlgoResult<void> check_query(const DeviceArray<F>* x_train, const std::optional<FitShape>& fit_shape,
                             const DeviceArray<F>& xq, size_t n_query, size_t d, size_t k) {
  if (!x_train || !fit_shape) return std::unexpected(AlgoError::NotFitted(kQueryName, "kneighbors"));
  ZORV_CHECK(check_k(*fit_shape, k, kQueryName, "k"));
  if (n_query == 0 || d == 0 || !zorv_core::checked::product_is(n_query, d, xq.len))
    return std::unexpected(AlgoError(PrimError::ShapeMismatch("xq", n_query, d, xq.len)));
  if (d != fit_shape->n_features)
    return std::unexpected(AlgoError(PrimError::DimensionMismatch("n_features", d, fit_shape->n_features)));
  return {};
}

template <class F>
AlgoResult<NeighborResult<F>> neighbor_indices(BufferPool& pool, const DeviceArray<F>* x_train,
                                               const std::optional<FitShape>& fit_shape, const DeviceArray<F>& xq,
                                               size_t n_query, size_t d, size_t k) {
  ZORV_CHECK(check_query<F>(x_train, fit_shape, xq, n_query, d, k));
  ZORV_TRY(auto found, tiled_distance_topk<F>(pool, *x_train, fit_shape->n_samples, d, xq, n_query, k));
  auto [dist, idx] = std::move(found);
  pool.readbacks++;
  auto read = idx.read(pool, "knn indices");
  if (!read) {
    dist.release(pool);
    idx.release(pool);
    return std::unexpected(AlgoError(read.error()));
  }
  std::vector<uint32_t> host = std::move(*read);
  idx.release(pool);
  std::vector<int32_t> signed_idx(host.begin(), host.end());
  auto up = DeviceArray<int32_t>::from_host(pool, std::span<const int32_t>(signed_idx));
  if (!up) {
    dist.release(pool);
    return std::unexpected(AlgoError(up.error()));
  }
  return NeighborResult<F>{std::move(dist), std::move(*up), std::move(host)};
}

template <class F>
AlgoResult<void> check_fit_x(const DeviceArray<F>& x, size_t rows, size_t cols) {
  if (rows == 0 || cols == 0 || !zorv_core::checked::product_is(rows, cols, x.len))
    return std::unexpected(AlgoError(PrimError::ShapeMismatch("x", rows, cols, x.len)));
  return {};
}

template <class F>
AlgoResult<void> check_fit_xy(const char* estimator, const DeviceArray<F>& x, const DeviceArray<F>* y, size_t rows,
                              size_t cols) {
  ZORV_CHECK(check_fit_x<F>(x, rows, cols));
  if (!y) return std::unexpected(AlgoError::NotFitted(estimator, "fit (requires y)"));
  if (y->len != rows) return std::unexpected(AlgoError(PrimError::ShapeMismatch("y", rows, 1, y->len)));
  return {};
}

template <class F>
AlgoResult<NearestNeighbors<F, Fitted>> fit(NearestNeighbors<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                            const DeviceArray<F>*, size_t rows, size_t cols) {
  ZORV_CHECK(check_fit_x<F>(x, rows, cols));
  NearestNeighbors<F, Fitted> out;
  out.n_neighbors = est.n_neighbors;
  ZORV_TRY(out.x_train, device_copy::copy_of<F>(pool, x));
  out.fit_shape = FitShape{rows, cols};
  return out;
}

#define ZORV_NEAREST_INST(F)                                                                                       \
  template bool fused_path_taken<F>(size_t, size_t, size_t, size_t);                                               \
  template size_t tile_rows<F>(size_t, size_t);                                                                    \
  template AlgoResult<std::pair<DeviceArray<F>, DeviceArray<uint32_t>>> tiled_distance_topk<F>(                    \
      BufferPool&, const DeviceArray<F>&, size_t, size_t, const DeviceArray<F>&, size_t, size_t);                  \
  template AlgoResult<std::pair<DeviceArray<F>, DeviceArray<uint32_t>>> device_distance_topk<F>(                   \
      BufferPool&, const DeviceArray<F>&, size_t, size_t, const DeviceArray<F>&, size_t, size_t);                  \
  template AlgoResult<void> check_query<F>(const DeviceArray<F>*, const std::optional<FitShape>&,                  \
                                           const DeviceArray<F>&, size_t, size_t, size_t);                         \
  template AlgoResult<NeighborResult<F>> neighbor_indices<F>(BufferPool&, const DeviceArray<F>*,                   \
                                                             const std::optional<FitShape>&, const DeviceArray<F>&, \
                                                             size_t, size_t, size_t);                              \
  template AlgoResult<void> check_fit_x<F>(const DeviceArray<F>&, size_t, size_t);                                 \
  template AlgoResult<void> check_fit_xy<F>(const char*, const DeviceArray<F>&, const DeviceArray<F>*, size_t,      \
                                            size_t);                                                               \
  template AlgoResult<NearestNeighbors<F, Fitted>> fit<F>(NearestNeighbors<F, Unfit>, BufferPool&,                 \
                                                          const DeviceArray<F>&, const DeviceArray<F>*, size_t,    \
                                                          size_t);
ZORV_NEAREST_INST(float)
ZORV_NEAREST_INST(double)
#undef ZORV_NEAREST_INST

}  // namespace zorv_algos::neighbors::nearest
