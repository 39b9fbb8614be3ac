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

// The squared norms of a's rows, queued on the device.
template <class F>
AlgoResult<ScopedArray<F>> row_norms(BufferPool& pool, const DeviceArray<F>& a, size_t rows, size_t d) {
  ZORV_TRY(auto r, zorv_prims::reduce::row_reduce<F>(pool, a, rows, d, zorv_prims::reduce::kOpSumSq, 1));
  if (!r) return std::unexpected(AlgoError(PrimError::UnexpectedNone("row_reduce", "norms")));
  return ScopedArray<F>(pool, std::move(*r));
}

template <class F>
AlgoResult<std::pair<DeviceArray<F>, DeviceArray<uint32_t>>> tiled_topk(BufferPool& pool, const DeviceArray<F>& x_train,
                                                                       size_t n_train, size_t d,
                                                                       const DeviceArray<F>& xq, size_t n_query,
                                                                       size_t k, bool gemm);

// What the host holds of one search while its rows are mended: the device's
// distances (read back first) and, the first time a mend asks for them, its
// row numbers and the query rows. A mend replaces whole rows of `dist` and
// `ids` and marks them in `replaced`. Row numbers left on the device
// (IndicesOn::Device) are not read back for this: the rows a mend replaces
// are all it writes, and only they are written back.
template <class F>
struct HostSide {
  BufferPool& pool;
  const DeviceArray<F>& xq;
  const DeviceArray<uint32_t>& idx;
  IndicesOn on;
  size_t n_query, k;
  std::vector<F> dist;
  std::optional<std::vector<uint32_t>> ids;
  std::optional<std::vector<F>> q;
  std::vector<bool> replaced;

  AlgoResult<std::vector<uint32_t>*> indices() {
    if (ids) return &*ids;
    if (on == IndicesOn::Device) {
      ids.emplace(n_query * k);
      return &*ids;
    }
    pool.readbacks++;
    ZORV_TRY(ids, idx.read(pool, "knn indices"));
    return &*ids;
  }
  AlgoResult<const std::vector<F>*> queries() {
    if (!q) {
      pool.readbacks++;
      ZORV_TRY(q, xq.read(pool, "knn queries"));
    }
    return &*q;
  }
  void mark(size_t row) {
    if (replaced.empty()) replaced.resize(n_query);
    replaced[row] = true;
  }
};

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
// are left to mend_overflowed_rows. `qn`: the query rows' squared norms.
template <class F>
AlgoResult<void> redo_cancelled_rows(HostSide<F>& h, const DeviceArray<F>& x_train, size_t n_train, size_t d,
                                     size_t n_query, size_t k, const std::vector<F>& qn) {
  BufferPool& pool = h.pool;
  const double rounding = 4.0 * double(d + 2) * double(std::numeric_limits<F>::epsilon());
  std::vector<size_t> rows;
  for (size_t i = 0; i < n_query; ++i) {
    const double dk = double(h.dist[i * k + k - 1]);
    const double q2 = double(qn[i]), reach = std::sqrt(q2) + dk;
    const double norms = q2 + reach * reach;
    if (std::isfinite(dk) && std::isfinite(norms) && dk * dk <= 16.0 * rounding * norms) rows.push_back(i);
  }
  if (rows.empty()) return {};
  ZORV_TRY(std::vector<uint32_t>* ids, h.indices());
  ZORV_TRY(const std::vector<F>* q, h.queries());
  std::vector<F> sub(rows.size() * d);
  for (size_t r = 0; r < rows.size(); ++r)
    std::copy_n(q->begin() + ptrdiff_t(rows[r] * d), d, sub.begin() + ptrdiff_t(r * d));
  ZORV_TRY(auto dsub_raw, DeviceArray<F>::from_host(pool, std::span<const F>(sub)));
  ScopedArray<F> dsub(pool, std::move(dsub_raw));
  ZORV_TRY(auto again, tiled_topk<F>(pool, x_train, n_train, d, dsub.get(), rows.size(), k, false));
  ScopedArray<F> again_vals(pool, std::move(again.first));
  ScopedArray<uint32_t> again_idx(pool, std::move(again.second));
  pool.readbacks += 2;
  ZORV_TRY(const std::vector<F> av, again_vals.read("knn distances"));
  ZORV_TRY(const std::vector<uint32_t> ai, again_idx.read("knn indices"));
  for (size_t r = 0; r < rows.size(); ++r) {
    std::copy_n(av.begin() + ptrdiff_t(r * k), k, h.dist.begin() + ptrdiff_t(rows[r] * k));
    std::copy_n(ai.begin() + ptrdiff_t(r * k), k, ids->begin() + ptrdiff_t(rows[r] * k));
    h.mark(rows[r]);
  }
  return {};
}

// The query rows of a search whose k distances are not all finite (a squared
// distance or norm past F: the true distance may still be a finite F) get
// their distances to every training row again from the coordinate
// differences in long double, and their k nearest by (distance, row); the
// other rows keep the device's values. After the norm form |x|^2 + |y|^2 -
// 2 x.y (`qn` and `yn` the squared norms of the query and training rows, else
// null), so do the rows whose norm sum with the largest training norm passes
// F: a pair of them may have come back NaN, ranked last, though it was near.
template <class F>
AlgoResult<void> mend_overflowed_rows(HostSide<F>& h, const DeviceArray<F>& x_train, size_t n_train, size_t d,
                                      size_t n_query, size_t k, const std::vector<F>* qn,
                                      const std::vector<F>* yn) {
  BufferPool& pool = h.pool;
  std::vector<F>& dist = h.dist;
  std::vector<size_t> rows;
  double ymax = 0.0;
  if (yn)
    for (const F v : *yn) ymax = std::isfinite(double(v)) ? std::max(ymax, double(v)) : HUGE_VAL;
  const double limit = double(std::numeric_limits<F>::max());
  for (size_t i = 0; i < n_query; ++i) {
    bool bad = qn && !(double((*qn)[i]) + ymax <= limit);
    for (size_t j = 0; j < k && !bad; ++j) bad = !std::isfinite(double(dist[i * k + j]));
    if (bad) rows.push_back(i);
  }
  if (rows.empty()) return {};
  ZORV_TRY(std::vector<uint32_t>* ids_p, h.indices());
  ZORV_TRY(const std::vector<F>* q_p, h.queries());
  pool.readbacks++;
  ZORV_TRY(const std::vector<F> y, x_train.read(pool, "knn training rows"));
  std::vector<uint32_t>& ids = *ids_p;
  const std::vector<F>& q = *q_p;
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
  for (const size_t i : rows) h.mark(i);
  return {};
}

template <class F>
AlgoResult<NeighborResult<F>> tiled_distance_topk(BufferPool& pool, const DeviceArray<F>& x_train, size_t n_train,
                                                  size_t d, const DeviceArray<F>& xq, size_t n_query, size_t k,
                                                  IndicesOn on) {
  const bool norm_form =
      fused_path_taken<F>(n_query, n_train, d, k) ? d <= 32 && pk::dot_fused_selected() : gemm_distance_forced();
  ZORV_TRY(auto found, device_distance_topk<F>(pool, x_train, n_train, d, xq, n_query, k));
  ScopedArray<F> vals(pool, std::move(found.first));
  ScopedArray<uint32_t> idx(pool, std::move(found.second));
  // The norms the mends of the norm form read, queued behind the search so
  // that one wait serves them all.
  std::optional<ScopedArray<F>> qn_dev, yn_dev;
  if (norm_form) {
    ZORV_TRY(qn_dev, row_norms<F>(pool, xq, n_query, d));
    ZORV_TRY(yn_dev, row_norms<F>(pool, x_train, n_train, d));
  }
  pool.readbacks++;
  ZORV_TRY(std::vector<F> dist, vals.read("knn distances"));
  vals.take().release(pool);
  HostSide<F> h{pool, xq, idx.get(), on, n_query, k, std::move(dist)};
  if (norm_form) {
    pool.readbacks += 2;
    ZORV_TRY(const std::vector<F> qn, qn_dev->read("knn norms"));
    ZORV_TRY(const std::vector<F> yn, yn_dev->read("knn norms"));
    qn_dev.reset();
    yn_dev.reset();
    ZORV_CHECK(redo_cancelled_rows<F>(h, x_train, n_train, d, n_query, k, qn));
    ZORV_CHECK(mend_overflowed_rows<F>(h, x_train, n_train, d, n_query, k, &qn, &yn));
  } else {
    ZORV_CHECK(mend_overflowed_rows<F>(h, x_train, n_train, d, n_query, k, nullptr, nullptr));
  }
  NeighborResult<F> out;
  if (on == IndicesOn::Host) {
    ZORV_TRY(std::vector<uint32_t>* ids, h.indices());
    out.indices = std::move(*ids);
  } else {
    // The replaced rows' numbers reach the device in the search's own array,
    // a run of adjacent rows at a time.
    for (size_t i = 0; i < h.replaced.size();) {
      if (!h.replaced[i]) {
        ++i;
        continue;
      }
      size_t end = i + 1;
      while (end < h.replaced.size() && h.replaced[end]) ++end;
      const auto run = std::span<const uint32_t>(*h.ids).subspan(i * k, (end - i) * k);
      pool.client().write(idx->handle, i * k * sizeof(uint32_t), std::as_bytes(run));
      i = end;
    }
    out.device_indices = idx.take();
  }
  out.distances = std::move(h.dist);
  return out;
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

AlgoResult<CheckedK> check_k(const FitShape& fit_shape, size_t k, std::string_view estimator,
                             std::string_view param) {
  if (k == 0 || k > fit_shape.n_samples)
    return std::unexpected(AlgoError::KOutOfRange(estimator, param, k, fit_shape.n_samples));
  return CheckedK(k);
}

template <class F>
AlgoResult<CheckedK> check_fitted_k(const DeviceArray<F>* x_train, const std::optional<FitShape>& fit_shape,
                                    size_t k, std::string_view estimator, std::string_view param) {
  if (!x_train || !fit_shape) return std::unexpected(AlgoError::NotFitted(kQueryName, "kneighbors"));
  return check_k(*fit_shape, k, estimator, param);
}

template <class F>
AlgoResult<void> check_query(const DeviceArray<F>* x_train, const std::optional<FitShape>& fit_shape,
                             const DeviceArray<F>& xq, size_t n_query, size_t d) {
  if (!x_train || !fit_shape) return std::unexpected(AlgoError::NotFitted(kQueryName, "kneighbors"));
  if (n_query == 0 || d == 0 || !zorv_core::checked::product_is(n_query, d, xq.len))
    return std::unexpected(AlgoError(PrimError::ShapeMismatch("xq", n_query, d, xq.len)));
  if (d != fit_shape->n_features)
    return std::unexpected(AlgoError(PrimError::DimensionMismatch("n_features", d, fit_shape->n_features)));
  return {};
}

template <class F>
AlgoResult<NeighborResult<F>> neighbor_indices(BufferPool& pool, const DeviceArray<F>* x_train,
                                               const std::optional<FitShape>& fit_shape, const DeviceArray<F>& xq,
                                               size_t n_query, size_t d, CheckedK k, IndicesOn on) {
  ZORV_CHECK(check_query<F>(x_train, fit_shape, xq, n_query, d));
  return tiled_distance_topk<F>(pool, *x_train, fit_shape->n_samples, d, xq, n_query, k.value(), on);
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
  template AlgoResult<NeighborResult<F>> tiled_distance_topk<F>(BufferPool&, const DeviceArray<F>&, size_t, size_t, \
                                                                const DeviceArray<F>&, size_t, size_t, IndicesOn); \
  template AlgoResult<std::pair<DeviceArray<F>, DeviceArray<uint32_t>>> device_distance_topk<F>(                   \
      BufferPool&, const DeviceArray<F>&, size_t, size_t, const DeviceArray<F>&, size_t, size_t);                  \
  template AlgoResult<CheckedK> check_fitted_k<F>(const DeviceArray<F>*, const std::optional<FitShape>&, size_t,   \
                                                  std::string_view, std::string_view);                             \
  template AlgoResult<void> check_query<F>(const DeviceArray<F>*, const std::optional<FitShape>&,                  \
                                           const DeviceArray<F>&, size_t, size_t);                                 \
  template AlgoResult<NeighborResult<F>> neighbor_indices<F>(BufferPool&, const DeviceArray<F>*,                   \
                                                             const std::optional<FitShape>&, const DeviceArray<F>&, \
                                                             size_t, size_t, CheckedK, IndicesOn);                 \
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
