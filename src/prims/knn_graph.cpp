/*
 * Builds a k-nearest-neighbour graph of a set of rows against itself and returns it as n × k
 * arrays of indices and distances. Arguments are validated first, then the rows are read to the
 * host and taken as queries in chunks, so that a full n × n distance matrix is never held.
 * Euclidean and cosine go through a matrix product and row norms, the other metrics through an
 * explicit distance block filled by kernels. Each chunk's selection is read back into host
 * vectors, which are uploaded once at the end. When a row must not be its own neighbour, one extra
 * candidate is searched and a last kernel drops the self-match.
 */
#include "prims/knn_graph.hpp"

#include "core/format.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/checked.hpp"
#include "device/capability.hpp"
#include "kernels/distance_metrics.hpp"
#include "prims/gemm.hpp"
#include "device/launch_blocks.hpp"
#include "prims/reduce.hpp"
#include "prims/topk.hpp"

namespace zorv_prims::knn_graph {

using device_array::ScopedArray;
using zorv_core::error::PrimError;
namespace kd = zorv_kernels::distance;

namespace {
constexpr uint64_t kU32Max = 4294967295ull;
constexpr uint64_t kChunkBudget = 134217728;  // 2^27 bytes of distances
}  // namespace

// Runs before anything is read or allocated, and the order of the checks decides which error a
// caller sees. Once it passes, n and k are at least 1, and the later code relies on that.
PrimResult<void> validate_geometry(size_t x_len, size_t n, size_t d, size_t k, uint32_t metric, double p,
                                   double effective_p, bool include_self) {
  if (!zorv_core::checked::product_is(n, d, x_len)) return std::unexpected(PrimError::ShapeMismatch("x", n, d, x_len));
  // Without self-matches a row has n - 1 possible neighbours. The test for n = 0 keeps the
  // unsigned subtraction from wrapping to a huge limit; an empty input then has limit 0 and is
  // refused for any k.
  const size_t max_k = include_self ? n : (n == 0 ? 0 : n - 1);
  using zorv_core::format::count;
  using zorv_core::format::fill;
  if (k == 0) return std::unexpected(PrimError::Refused("knn_graph", "needs k >= 1, got k = 0"));
  if (k > max_k)
    return std::unexpected(PrimError::Refused(
        "knn_graph", include_self ? fill("needs k <= {} (the rows), got k = {}", {count(n), count(k)})
                                  : fill("needs k <= {} (the rows other than the query), got k = {}",
                                         {count(max_k), count(k)})));
  using zorv_core::format::real;
  // Written as a negated >= so that a NaN exponent is refused too, which p < 1 would let through.
  if (metric == Minkowski && !(p >= 1.0 && effective_p >= 1.0))
    return std::unexpected(PrimError::Refused("knn_graph", "needs a Minkowski p >= 1, got " + real(!(p >= 1.0) ? p : effective_p)));
  if (metric == Minkowski && p != effective_p)
    return std::unexpected(PrimError::Refused(
        "knn_graph", fill("needs one Minkowski p, got p = {} and effective p = {}", {real(p), real(effective_p)})));
  if (metric > Minkowski) return std::unexpected(PrimError::Refused("knn_graph", "has no metric " + count(metric)));
  if (n > kU32Max)
    return std::unexpected(
        PrimError::Refused("knn_graph", fill("takes at most {} rows, got {}", {count(kU32Max), count(n)})));
  if (d > kU32Max) return std::unexpected(PrimError::PastIndexLimit("x", d));
  // The search without self-matches asks for k + 1 candidates and passes that count to the kernel
  // in 32 bits. The sum is formed in 64 bits, so k = 4294967295 is refused here instead of
  // wrapping to 0.
  if (uint64_t(k) + 1 > kU32Max) return std::unexpected(PrimError::PastIndexLimit("k", uint64_t(k) + 1));
  return {};
}

// One workgroup of a single invocation per row, with at least one workgroup even for zero rows.
LaunchDims launch_dims_rows(uint32_t rows) { return {{std::max(rows, 1u), 1, 1}, {1, 1, 1}}; }

// Number of query rows whose distances to all n rows are handled at once. The result is 0 when
// even one row of n distances exceeds a storage binding, and the caller must turn that into an
// error, since its loop advances by this amount.
size_t chunk_rows(size_t n, size_t elem_bytes) {
  const uint64_t row = std::max<uint64_t>(1, uint64_t(n) * elem_bytes);
  // Rounds down to a multiple of 8 with a floor of 8. For n = 100,000 floats a row takes 400,000
  // bytes, the budget holds 335 rows, and 328 are used. For very large n the floor may exceed the
  // budget.
  uint64_t rows = std::max<uint64_t>(8, (kChunkBudget / row) / 8 * 8);
  // The binding limit is applied last, so it overrides the floor of 8 and may leave a count that
  // is no multiple of 8.
  rows = std::min<uint64_t>(rows, capability::max_binding_bytes() / row);
  return size_t(rows);
}

// Fills out with the rows × n distances from xq to y, row-major. Any metric other than Manhattan
// and Chebyshev falls through to the Minkowski kernel, so Euclidean and cosine callers must take
// the norm form instead.
template <class F>
PrimResult<void> metric_distances(runtime::Client& c, const DeviceArray<F>& xq, size_t rows, const DeviceArray<F>& y,
                                  size_t n, size_t d, uint32_t metric, F p, const DeviceArray<F>& out) {
  ZORV_CHECK(kd::metric_dims(rows, n));
  // The kernels' 32-bit row offsets, checked for every block at once.
  if (uint64_t(rows) * d > kU32Max || uint64_t(n) * d > kU32Max)
    return std::unexpected(PrimError::GeometryOverflow("distance_metrics", uint64_t(rows) * n, d));
  const runtime::KernelDef& def = metric == Manhattan   ? kd::ManhattanDistInfo
                                  : metric == Chebyshev ? kd::ChebyshevDistInfo
                                                        : kd::MinkowskiDistInfo;
  // Rows of xq in blocks of whole 16-row workgroups, each over the column
  // ranges in order (a range continues from the entries the one before
  // left).
  const zorv_device::BlockPlan plan{
      .kernel = def,
      .elem = runtime::elem_of<F>(),
      .items = rows,
      .work = [n](uint64_t, uint64_t count, uint64_t cols) { return double(count) * double(n) * double(cols + 4); },
      .granule = 16,
      .slices = d,
      .max_slice = kd::metric_column_range(def)};
  // Blocks cover query rows and slices cover feature columns. As a later slice adds to what an
  // earlier one wrote, the slices of a block have to run in ascending order.
  return zorv_device::for_blocks(c, plan, [&](const zorv_device::Block& b) -> PrimResult<void> {
    ZORV_TRY(LaunchDims dims, kd::metric_dims(b.count, n));
    // Binding at the block's first row lets the kernel count rows from 0. With d = 8 and n = 100,
    // a block starting at row 16 reads from element 128 and writes from element 1600; y is bound
    // whole every time.
    const runtime::Binding xb = xq.bind(b.first * d, b.count * d), ob = out.bind(b.first * n, b.count * n);
    const uint32_t r32 = uint32_t(b.count), n32 = uint32_t(n), d32 = uint32_t(d);
    const uint32_t c0 = uint32_t(b.slice_first), c1 = uint32_t(b.slice_end());
    if (metric == Manhattan)
      return kd::manhattan_dist::launch<F>(c, dims.count, dims.size, xb, y.bind(), ob, r32, n32, d32, c0, c1);
    if (metric == Chebyshev)
      return kd::chebyshev_dist::launch<F>(c, dims.count, dims.size, xb, y.bind(), ob, r32, n32, d32, c0, c1);
    return kd::minkowski_dist::launch<F>(c, dims.count, dims.size, xb, y.bind(), ob, r32, n32, d32, p, c0, c1);
  });
}

namespace {

// The graph of each row's candidates as they are, uploaded.
template <class F>
PrimResult<std::pair<DeviceArray<int32_t>, DeviceArray<F>>> graph_of(BufferPool& pool,
                                                                      const std::vector<int32_t>& g_idx,
                                                                      const std::vector<F>& g_val) {
  ZORV_TRY(auto di, DeviceArray<int32_t>::from_host(pool, std::span<const int32_t>(g_idx)));
  auto dv = DeviceArray<F>::from_host(pool, std::span<const F>(g_val));
  // The index array is a plain one with no scope guard, so it has to be given back by hand when
  // the second upload fails.
  if (!dv) {
    di.release(pool);
    return std::unexpected(dv.error());
  }
  return std::pair{std::move(di), std::move(*dv)};
}

// Self-match removal on the device: row r keeps its k + 1 candidates in
// order without the one whose index is r (or its first k).
template <class F>
PrimResult<std::pair<DeviceArray<int32_t>, DeviceArray<F>>> graph_without_self(BufferPool& pool,
                                                                                const std::vector<int32_t>& g_idx,
                                                                                const std::vector<F>& g_val, size_t n,
                                                                                size_t k) {
  auto& client = pool.client();
  std::vector<uint32_t> u_idx(g_idx.begin(), g_idx.end());
  ZORV_TRY(auto iv_raw, DeviceArray<F>::from_host(pool, std::span<const F>(g_val)));
  ScopedArray<F> in_val(pool, std::move(iv_raw));
  ZORV_TRY(auto ii_raw, DeviceArray<uint32_t>::from_host(pool, std::span<const uint32_t>(u_idx)));
  ScopedArray<uint32_t> in_idx(pool, std::move(ii_raw));
  ZORV_TRY(auto ov_raw, DeviceArray<F>::empty(pool, n * k));
  ScopedArray<F> out_val(pool, std::move(ov_raw));
  ZORV_TRY(auto oi_raw, DeviceArray<int32_t>::empty(pool, n * k));
  ScopedArray<int32_t> out_idx(pool, std::move(oi_raw));
  const LaunchDims dims = kd::self_drop_gather::dims(uint32_t(n));
  // With k = 2, row 5 with candidates 3, 5, 9 keeps 3, 9. If copies of the row crowd it out of its
  // own list, say 1, 2, 3, the first two stay.
  ZORV_CHECK(kd::self_drop_gather::launch<F>(client, dims.count, dims.size, in_val.bind(), in_idx.bind(), out_val.bind(),
                                             out_idx.bind(), uint32_t(n), uint32_t(k), uint32_t(k + 1)));
  // Taking the arrays out of their guards hands them to the caller; the two input arrays stay
  // guarded and are released on return.
  return std::pair{out_idx.take(), out_val.take()};
}

}  // namespace

template <class F>
PrimResult<std::pair<DeviceArray<int32_t>, DeviceArray<F>>> knn_graph(BufferPool& pool, const DeviceArray<F>& x,
                                                                       size_t n, size_t d, size_t k, double p,
                                                                       double effective_p, uint32_t metric,
                                                                       bool include_self) {
  ZORV_CHECK(validate_geometry(x.len, n, d, k, metric, p, effective_p, include_self));
  // One spare candidate makes up for the self-match dropped at the end. Validation capped k at n -
  // 1 in that case, so kk never exceeds n.
  const size_t kk = include_self ? k : k + 1;
  const size_t chunk = chunk_rows(n, sizeof(F));
  if (chunk == 0) return std::unexpected(PrimError::GeometryOverflow("knn_graph", n, sizeof(F)));

  pool.readbacks++;
  ZORV_TRY(std::vector<F> host, x.read(pool, "knn_graph"));
  // Scales each row to unit length, so that squared Euclidean distance equals 2 - 2 cos. The sum
  // runs in double: (3, 4) gives 25, scale 0.2 and the row (0.6, 0.8). An all-zero row gets scale
  // 0 and stays zero, avoiding a division by zero.
  if (metric == Cosine) {
    for (size_t r = 0; r < n; ++r) {
      F* row = host.data() + r * d;
      double s = 0.0;
      for (size_t f = 0; f < d; ++f) s += double(row[f]) * double(row[f]);
      const double scale = s > 0.0 ? 1.0 / std::sqrt(s) : 0.0;
      for (size_t f = 0; f < d; ++f) row[f] = F(double(row[f]) * scale);
    }
  }
  // Uploaded from the host copy, not taken from x, so that reference rows and query chunks carry
  // the same scaling.
  ZORV_TRY(auto y_raw, DeviceArray<F>::from_host(pool, std::span<const F>(host)));
  ScopedArray<F> y(pool, std::move(y_raw));
  const bool norm_form = metric == Euclidean || metric == Cosine;
  std::optional<ScopedArray<F>> ynorm;
  // The reference norms are the same for every chunk and are computed once; only the query norms
  // are redone in the loop.
  if (norm_form) {
    ZORV_TRY(auto yn, reduce::row_reduce<F>(pool, y.get(), n, d, reduce::kOpSumSq, 1));
    if (!yn) return std::unexpected(PrimError::UnexpectedNone("row_reduce", "norms"));
    ynorm.emplace(pool, std::move(*yn));
  }

  std::vector<int32_t> g_idx(n * kk, 0);
  std::vector<F> g_val(n * kk, F(0));
  auto& client = pool.client();
  const F pf = F(p);
  for (size_t c0 = 0; c0 < n; c0 += chunk) {
    const size_t rows = std::min(chunk, n - c0);
    ZORV_TRY(auto xc_raw, DeviceArray<F>::from_host(pool, std::span<const F>(host).subspan(c0 * d, rows * d)));
    ScopedArray<F> xc(pool, std::move(xc_raw));
    std::pair<DeviceArray<F>, DeviceArray<uint32_t>> sel;
    if (norm_form) {
      // The selection forms max(|x|^2 + |y|^2 - 2 x.y, 0) from the product as
      // it reads it: no distance matrix of the chunk is written.
      ZORV_TRY(auto xy_raw, gemm::gemm<F>(pool, xc.get(), rows, d, y.get(), d, n, false, true));
      ScopedArray<F> xy(pool, std::move(xy_raw));
      ZORV_TRY(auto xn_raw, reduce::row_reduce<F>(pool, xc.get(), rows, d, reduce::kOpSumSq, 1));
      if (!xn_raw) return std::unexpected(PrimError::UnexpectedNone("row_reduce", "norms"));
      ScopedArray<F> xn(pool, std::move(*xn_raw));
      // The last flag is set for Euclidean alone. Cosine needs the squared distance, because the
      // halving below is only right for that.
      ZORV_TRY(sel, topk::top_k_norm<F>(pool, xy.get(), xn.get(), ynorm->get(), rows, n, kk, metric == Euclidean));
    } else {
      DeviceArray<F> dist;
      ZORV_TRY(dist, DeviceArray<F>::empty(pool, rows * n));
      // Guards the buffer while the kernels are launched, so that an error return does not lose
      // it.
      ScopedArray<F> guard(pool, std::move(dist));
      ZORV_CHECK(metric_distances<F>(client, xc.get(), rows, y.get(), n, d, metric, pf, guard.get()));
      ScopedArray<F> dmat(pool, guard.take());
      ZORV_TRY(sel, topk::top_k<F>(pool, dmat.get(), rows, n, kk, false));
    }
    ScopedArray<F> sv(pool, std::move(sel.first));
    ScopedArray<uint32_t> si(pool, std::move(sel.second));
    pool.readbacks += 2;
    ZORV_TRY(const std::vector<uint32_t> ih, si.read("knn_graph"));
    ZORV_TRY(const std::vector<F> vh, sv.read("knn_graph"));
    for (size_t e = 0; e < rows * kk; ++e) {
      // Selected indices are columns of the whole reference set and need no chunk offset; only the
      // destination is shifted. With c0 = 328 and kk = 6, the chunk's entries start at 1968.
      g_idx[c0 * kk + e] = int32_t(ih[e]);
      // Half the squared distance of unit rows is 1 - cos: (0.6, 0.8) against (1, 0) gives 0.8,
      // stored as 0.4.
      g_val[c0 * kk + e] = metric == Cosine ? F(vh[e] * F(0.5)) : vh[e];
    }
  }

  if (include_self) return graph_of(pool, g_idx, g_val);
  return graph_without_self(pool, g_idx, g_val, n, k);
}

#define ZORV_KNN_GRAPH_INST(F)                                                                                   \
  template PrimResult<void> metric_distances<F>(runtime::Client&, const DeviceArray<F>&, size_t,                  \
                                                const DeviceArray<F>&, size_t, size_t, uint32_t, F,               \
                                                const DeviceArray<F>&);                                           \
  template PrimResult<std::pair<DeviceArray<int32_t>, DeviceArray<F>>> knn_graph<F>(                             \
      BufferPool&, const DeviceArray<F>&, size_t, size_t, size_t, double, double, uint32_t, bool);
// The template bodies live in this source file, so other translation units can link only the
// element types instantiated here.
ZORV_KNN_GRAPH_INST(float)
ZORV_KNN_GRAPH_INST(double)
#undef ZORV_KNN_GRAPH_INST

}  // namespace zorv_prims::knn_graph
