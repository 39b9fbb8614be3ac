#include "prims/kmeans.hpp"

#include "core/format.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/launch_blocks.hpp"
#include "kernels/elementwise.hpp"
#include "kernels/kmeans.hpp"
#include "prims/gemm.hpp"
#include "prims/rng.hpp"

namespace zorv_prims::kmeans {

using device_array::ScopedArray;
using runtime::Binding;
using runtime::Client;
namespace kk = zorv_kernels::kmeans;

namespace {

constexpr uint64_t kU32Max = 4294967295ull;

size_t ceil_div(size_t a, size_t b) { return a / b + (a % b != 0); }

bool present(const char* name) { return abflag::var(name).has_value(); }

// n·d against the length of x (ShapeMismatch "x" when it overflows or differs).
PrimResult<void> check_x(size_t x_len, size_t n, size_t d) {
  uint64_t nd = 0;
  if (__builtin_mul_overflow(uint64_t(n), uint64_t(d), &nd) || nd != x_len)
    return std::unexpected(PrimError::ShapeMismatch("x", n, d, x_len));
  return {};
}
// The same, and n, d not 0 (the block geometries divide by n, and d = 0
// leaves per-cluster counts unwritten).
PrimResult<void> check_x_nonempty(size_t x_len, size_t n, size_t d) {
  if (n == 0 || d == 0) return std::unexpected(PrimError::ShapeMismatch("x", n, d, x_len));
  return check_x(x_len, n, d);
}
PrimResult<void> check_k(size_t k, size_t n) {
  if (k == 0 || k > n) return std::unexpected(PrimError::ShapeMismatch("k", 1, k, n));
  return {};
}
// A size handed to the kernels as u32.
PrimResult<void> check_u32(const char* name, size_t v) {
  if (uint64_t(v) > kU32Max) return std::unexpected(PrimError::PastIndexLimit(name, v));
  return {};
}

kk::Blocks blocks_of(const BlockPlan& p) { return {uint32_t(p.nblocks), uint32_t(p.rows_per_block)}; }

BlockPlan plan_with_target(size_t n, size_t target) {
  target = std::max<size_t>(target, 1);
  BlockPlan p;
  p.rows_per_block = ceil_div(n, target);
  p.nblocks = ceil_div(n, p.rows_per_block);
  return p;
}

template <class F>
Binding rows_of(const DeviceArray<F>& a, size_t r0, size_t rows, size_t width) {
  return a.bind(r0 * width, rows * width);
}

// Rows per block of a path that holds a rows × width matrix of F: as many as
// keep it within one storage binding, at most n, at least 1.
template <class F>
size_t binding_rows(size_t n, size_t width) {
  const uint64_t per_row = uint64_t(std::max<size_t>(width, 1)) * sizeof(F);
  return std::clamp<uint64_t>(capability::max_binding_bytes() / per_row, 1, std::max<size_t>(n, 1));
}

// The matrix-product assignment of rows [r0, r0 + rows): dmat = x·cᵀ, then
// ‖x‖² + ‖c‖² − 2·dmat clamped at 0, in place.
template <class F>
PrimResult<void> gemm_distances(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& centers,
                                const DeviceArray<F>& xnorm, const DeviceArray<F>& cnorm, const DeviceArray<F>& dmat,
                                size_t r0, size_t rows, size_t d, size_t k) {
  using gemm::MatView;
  ZORV_CHECK(gemm::gemm_view<F>(pool, x, MatView::row_major(rows, d, r0 * d), centers,
                                MatView::row_major(k, d).transposed(), dmat, MatView::row_major(rows, k)));
  namespace ew = zorv_kernels::elementwise;
  ZORV_CHECK(ew::dist_combine_clamp::dims(rows, k));
  // The combination in blocks of whole rows of about one launch's budget
  // (k invocations a row).
  Client& client = pool.client();
  return for_launch_blocks(client, ew::DistCombineClampInfo, runtime::elem_of<F>(), double(k), rows,
                           [&](uint64_t i0, uint64_t m) -> PrimResult<void> {
                             ZORV_TRY(const auto g, ew::dist_combine_clamp::dims(m, k));
                             return ew::dist_combine_clamp::launch<F>(client, g.count, g.size, dmat.bind(i0 * k, m * k),
                                                                      xnorm.bind(r0 + i0, m), cnorm.bind(),
                                                                      dmat.bind(i0 * k, m * k), uint32_t(m),
                                                                      uint32_t(k));
                           });
}

}  // namespace

// ---- assignment ------------------------------------------------------------------

bool use_gemm_assign() { return present("KM_GEMM"); }

AssignPath assign_path(size_t d, bool have_xnorm) {
  if (have_xnorm && use_gemm_assign()) return AssignPath::Gemm;
  if (present("KM_ASSIGN_C1")) return AssignPath::Direct1;
  if (d <= kk::kFusedMaxFeatures && kk::assign_rows_fused::supported(uint32_t(d))) return AssignPath::Fused;
  return AssignPath::Direct4;
}

template <class F>
PrimResult<DeviceArray<F>> row_sqnorms(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d) {
  ZORV_CHECK(check_x_nonempty(x.len, n, d));
  ZORV_CHECK(check_u32("n", n));
  ZORV_CHECK(check_u32("d", d));
  ZORV_TRY(auto out, ScopedArray<F>::empty(pool, n));
  ZORV_CHECK(kk::row_sqnorm::launch_all<F>(pool.client(), x.bind(), out.bind(), uint32_t(n), uint32_t(d)));
  return out.take();
}

template <class F>
PrimResult<void> assign_min(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& centers,
                            const DeviceArray<uint32_t>& labels, const DeviceArray<F>& dist,
                            const DeviceArray<F>* xnorm, size_t n, size_t d, size_t k) {
  ZORV_CHECK(check_x(x.len, n, d));
  // k may pass n: assigning fewer rows than there are centres is sound.
  if (k == 0) return std::unexpected(PrimError::ShapeMismatch("k", 1, k, n));
  ZORV_CHECK(check_u32("n", n));
  ZORV_CHECK(check_u32("d", d));
  ZORV_CHECK(check_u32("k", k));
  if (uint64_t(centers.len) != uint64_t(k) * d)
    return std::unexpected(PrimError::ShapeMismatch("centers", k, d, centers.len));
  if (labels.len != n) return std::unexpected(PrimError::ShapeMismatch("labels", n, 1, labels.len));
  if (dist.len != n) return std::unexpected(PrimError::ShapeMismatch("dist", n, 1, dist.len));
  if (xnorm && xnorm->len != n) return std::unexpected(PrimError::ShapeMismatch("xnorm", n, 1, xnorm->len));
  if (uint64_t(n) * k > kU32Max) return std::unexpected(PrimError::PastIndexLimit("n*k", n * k));
  Client& client = pool.client();
  const uint32_t n32 = uint32_t(n), d32 = uint32_t(d), k32 = uint32_t(k);
  const AssignPath path = assign_path(d, xnorm != nullptr);
  if (path == AssignPath::Fused)
    return kk::assign_rows_fused::launch_all<F>(client, x.bind(), centers.bind(), labels.bind(), dist.bind(), n32,
                                                d32, k32);

  std::optional<ScopedArray<F>> cnorm;
  if (path == AssignPath::Gemm) {
    ZORV_TRY(auto c, ScopedArray<F>::empty(pool, k));
    ZORV_CHECK(kk::row_sqnorm::launch_all<F>(client, centers.bind(), c.bind(), k32, d32));
    cnorm.emplace(std::move(c));
  }
  const size_t block = binding_rows<F>(n, k);
  ZORV_TRY(auto dmat, ScopedArray<F>::empty(pool, std::min(block, n) * k));
  for (size_t r0 = 0; r0 < n; r0 += block) {
    const size_t rows = std::min(block, n - r0);
    const uint32_t r32 = uint32_t(rows);
    const Binding dm = dmat.bind(0, rows * k);
    switch (path) {
      case AssignPath::Gemm:
        ZORV_CHECK(gemm_distances<F>(pool, x, centers, *xnorm, cnorm->get(), dmat.get(), r0, rows, d, k));
        break;
      case AssignPath::Direct1:
        ZORV_CHECK(kk::dist_direct_2d::launch_all<F>(client, rows_of(x, r0, rows, d), centers.bind(), dm, r32, d32,
                                                     k32));
        break;
      default:
        ZORV_CHECK(kk::dist_direct_2d_c4::launch_all<F>(client, rows_of(x, r0, rows, d), centers.bind(), dm, r32,
                                                        d32, k32));
        break;
    }
    ZORV_CHECK(kk::argmin_dist_rows::launch_all<F>(client, dm, labels.bind(r0, rows), dist.bind(r0, rows), r32, k32));
  }
  return {};
}

// ---- centroid sums ------------------------------------------------------------------

bool use_shared_sums(size_t kd, size_t elem_bytes) {
  if (present("KM_SUMS_GATHER")) return false;
  if (kd == 0 || kd > 4096) return false;
  return uint64_t(kd) * elem_bytes <= capability::active_max_shared_memory();
}

LaunchDims launch_cubes_64(uint32_t blocks) {
  const uint32_t limit = std::min<uint32_t>(65535u, capability::max_workgroups_per_dim());
  const uint32_t a = std::max<uint32_t>(blocks, 1);
  const uint32_t y = div_ceil(a, limit);
  const uint32_t x = div_ceil(a, y);
  return {{x, y, 1}, {64, 1, 1}};
}

BlockPlan partial_blocks(size_t n, size_t kd, size_t elem_bytes) {
  const size_t budget = size_t(8388608) / std::max<size_t>(kd, 1);
  size_t cap = std::max<size_t>(budget, 64);
  const uint64_t slab = uint64_t(std::max<size_t>(kd, 1)) * elem_bytes;
  cap = std::min<uint64_t>(cap, std::max<uint64_t>(capability::max_binding_bytes() / slab, 1));
  return plan_with_target(n, std::min(ceil_div(n, 256), cap));
}

BlockPlan small_blocks(size_t n) { return plan_with_target(n, std::min<size_t>(ceil_div(n, 256), 256)); }

namespace {

template <class F>
CentroidSums read_sums(BufferPool& pool, const DeviceArray<F>& sums, const DeviceArray<uint32_t>& counts) {
  CentroidSums out;
  const auto hs = sums.to_host(pool);
  out.sums.assign(hs.begin(), hs.end());
  const auto hc = counts.to_host(pool);
  out.counts.assign(hc.begin(), hc.end());
  return out;
}

// The one-hot path: sums = onehotᵀ·x in row blocks whose one-hot matrix fits
// one binding (the block products read back and added on the host in block
// order), counts by count_blocked and count_reduce.
template <class F>
PrimResult<CentroidSums> onehot_sums(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<uint32_t>& labels,
                                     size_t n, size_t d, size_t k) {
  if (uint64_t(n) * k > kU32Max) return std::unexpected(PrimError::PastIndexLimit("n*k", n * k));
  Client& client = pool.client();
  const size_t kd = k * d;
  const size_t block = binding_rows<F>(n, k);
  ZORV_TRY(auto onehot, ScopedArray<F>::empty(pool, std::min(block, n) * k));
  ZORV_TRY(auto part, ScopedArray<F>::empty(pool, kd));
  CentroidSums out;
  out.sums.assign(kd, 0.0);
  using gemm::MatView;
  for (size_t r0 = 0; r0 < n; r0 += block) {
    const size_t rows = std::min(block, n - r0);
    ZORV_CHECK(kk::onehot_from_labels::launch_all<F>(client, labels.bind(r0, rows), onehot.bind(0, rows * k),
                                                     uint32_t(rows), uint32_t(k)));
    ZORV_CHECK(gemm::gemm_view<F>(pool, onehot.get(), MatView::row_major(rows, k).transposed(), x,
                                  MatView::row_major(rows, d, r0 * d), part.get(), MatView::row_major(k, d)));
    const auto hp = part.to_host();
    for (size_t i = 0; i < kd; ++i) out.sums[i] = r0 == 0 ? double(hp[i]) : out.sums[i] + double(hp[i]);
  }
  const BlockPlan cb = small_blocks(n);
  ZORV_TRY(auto pcounts, ScopedArray<uint32_t>::empty(pool, cb.nblocks * k));
  ZORV_TRY(auto counts, ScopedArray<uint32_t>::empty(pool, k));
  ZORV_CHECK(kk::count_blocked::launch_all(client, labels.bind(), pcounts.bind(), uint32_t(n), uint32_t(k),
                                           blocks_of(cb)));
  ZORV_CHECK(kk::count_reduce::launch_all(client, pcounts.bind(), counts.bind(), uint32_t(k), uint32_t(cb.nblocks)));
  const auto hc = counts.to_host();
  out.counts.assign(hc.begin(), hc.end());
  return out;
}

}  // namespace

template <class F>
PrimResult<CentroidSums> centroid_sums_dev(BufferPool& pool, const DeviceArray<F>& x,
                                           const DeviceArray<uint32_t>& labels, size_t n, size_t d, size_t k) {
  ZORV_CHECK(check_x_nonempty(x.len, n, d));
  ZORV_CHECK(check_k(k, n));
  ZORV_CHECK(check_u32("n", n));
  ZORV_CHECK(check_u32("d", d));
  if (labels.len != n) return std::unexpected(PrimError::ShapeMismatch("labels", n, 1, labels.len));
  const uint64_t kd = uint64_t(k) * d;
  if (kd > kU32Max) return std::unexpected(PrimError::GeometryOverflow("k*d", k, d));
  if (present("KM_GEMM_SUMS")) return onehot_sums<F>(pool, x, labels, n, d, k);

  const BlockPlan plan = partial_blocks(n, kd, sizeof(F));
  if (uint64_t(plan.nblocks) * kd > kU32Max)
    return std::unexpected(PrimError::GeometryOverflow("nblocks*k*d", plan.nblocks, kd));
  Client& client = pool.client();
  const uint32_t n32 = uint32_t(n), d32 = uint32_t(d), k32 = uint32_t(k);
  const kk::Blocks blocks = blocks_of(plan);
  ZORV_TRY(auto psums, ScopedArray<F>::empty(pool, plan.nblocks * kd));
  ZORV_TRY(auto pcounts, ScopedArray<uint32_t>::empty(pool, plan.nblocks * k));
  ZORV_TRY(auto sums, ScopedArray<F>::empty(pool, kd));
  ZORV_TRY(auto counts, ScopedArray<uint32_t>::empty(pool, k));
  if (use_shared_sums(kd, sizeof(F)) && kk::centroid_sumcount_shared::fits(k, d, sizeof(F), false)) {
    // The rows are counted beside the sums when the counts fit too.
    const bool counts = kk::centroid_sumcount_shared::fits(k, d, sizeof(F), true);
    ZORV_CHECK(kk::centroid_sumcount_shared::launch_all<F>(client, x.bind(), labels.bind(), psums.bind(),
                                                           pcounts.bind(), n32, d32, k32, blocks, counts));
    if (!counts) ZORV_CHECK(kk::count_blocked::launch_all(client, labels.bind(), pcounts.bind(), n32, k32, blocks));
  } else {
    ZORV_CHECK(kk::centroid_sumcount_blocked::launch_all<F>(client, x.bind(), labels.bind(), psums.bind(),
                                                            pcounts.bind(), n32, d32, k32, blocks));
  }
  ZORV_CHECK(kk::centroid_reduce_partials::launch_all<F>(client, psums.bind(), pcounts.bind(), sums.bind(),
                                                         counts.bind(), d32, k32, blocks.nblocks));
  return read_sums(pool, sums.get(), counts.get());
}

// ---- label changes ------------------------------------------------------------------

PrimResult<size_t> labels_changed(BufferPool& pool, const DeviceArray<uint32_t>& a, const DeviceArray<uint32_t>& b,
                                  size_t n) {
  if (n == 0) return std::unexpected(PrimError::ShapeMismatch("x", 0, 1, std::min(a.len, b.len)));
  if (a.len != n) return std::unexpected(PrimError::ShapeMismatch("labels", n, 1, a.len));
  if (b.len != n) return std::unexpected(PrimError::ShapeMismatch("labels", n, 1, b.len));
  ZORV_CHECK(check_u32("n", n));
  const BlockPlan plan = small_blocks(n);
  ZORV_TRY(auto out, ScopedArray<uint32_t>::empty(pool, plan.nblocks));
  ZORV_CHECK(kk::labels_diff_blocked::launch_all(pool.client(), a.bind(), b.bind(), out.bind(), uint32_t(n),
                                                 blocks_of(plan), 0));
  const auto parts = out.to_host();
  uint64_t total = 0;
  for (uint32_t v : parts) total += v;
  return size_t(total);
}

// ---- seeding ------------------------------------------------------------------------

namespace {
// The k-means++ update into a host buffer of n values that the caller keeps.
template <class F>
PrimResult<void> mind2_update_into(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& min_d2,
                                   size_t n, size_t d, uint32_t center_idx, bool first, std::vector<F>& host) {
  ZORV_CHECK(kk::kmeanspp_mind2::launch_all<F>(pool, x.bind(), min_d2.bind(), center_idx, first, uint32_t(n),
                                               uint32_t(d)));
  host.resize(n);
  pool.client().read_into(min_d2.handle, 0, std::as_writable_bytes(std::span<F>(host)));
  return {};
}
}  // namespace

template <class F>
PrimResult<std::vector<double>> mind2_update_readback(BufferPool& pool, const DeviceArray<F>& x,
                                                      const DeviceArray<F>& min_d2, size_t n, size_t d,
                                                      uint32_t center_idx, bool first) {
  std::vector<F> host;
  ZORV_CHECK(mind2_update_into<F>(pool, x, min_d2, n, d, center_idx, first, host));
  return std::vector<double>(host.begin(), host.end());
}

template <class F>
PrimResult<std::vector<size_t>> kmeanspp_sample(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d,
                                                size_t k, uint64_t seed) {
  ZORV_CHECK(check_x(x.len, n, d));
  ZORV_CHECK(check_k(k, n));
  ZORV_CHECK(check_u32("n", n));
  ZORV_CHECK(check_u32("d", d));
  rng::SplitMix64 rng(seed);
  std::vector<size_t> chosen;
  chosen.reserve(k);
  std::vector<uint8_t> taken(n, 0);
  size_t first = 0;
  if (n > 1) {
    const uint64_t max = UINT64_MAX;
    const uint64_t zone = max - max % n;
    uint64_t z = rng.next_u64();
    while (z >= zone) z = rng.next_u64();
    first = size_t(z % n);
  }
  chosen.push_back(first);
  taken[first] = 1;
  // The distances are read back after every pick into one host buffer and
  // widened to f64 as they are summed.
  ZORV_TRY(auto min_d2, ScopedArray<F>::empty(pool, n));
  std::vector<F> host;
  ZORV_CHECK(mind2_update_into<F>(pool, x, min_d2.get(), n, d, uint32_t(first), true, host));
  size_t next_unchosen = 0;
  auto smallest_unchosen = [&] {
    while (taken[next_unchosen]) ++next_unchosen;
    return next_unchosen;
  };
  while (chosen.size() < k) {
    double total = -0.0;
    for (F v : host) total += double(v);
    size_t pick;
    if (total > 0.0 || std::isnan(total)) {
      const double target = rng.next_f64() * total;
      double cum = 0.0;
      pick = n - 1;
      for (size_t i = 0; i < n; ++i) {
        cum += double(host[i]);
        if (cum >= target) {
          pick = i;
          break;
        }
      }
      if (host[pick] <= F(0)) {
        for (size_t j = n; j-- > 0;)
          if (host[j] > F(0)) {
            pick = j;
            break;
          }
      }
      if (taken[pick]) pick = smallest_unchosen();
    } else {
      pick = smallest_unchosen();
    }
    chosen.push_back(pick);
    taken[pick] = 1;
    ZORV_CHECK(mind2_update_into<F>(pool, x, min_d2.get(), n, d, uint32_t(pick), false, host));
  }
  return chosen;
}

template <class F>
PrimResult<DeviceArray<F>> gather_rows_device(BufferPool& pool, const DeviceArray<F>& x,
                                              std::span<const uint32_t> idx, size_t n, size_t d) {
  const size_t k = idx.size();
  ZORV_CHECK(check_x(x.len, n, d));
  ZORV_CHECK(check_k(k, n));
  ZORV_CHECK(check_u32("n", n));
  ZORV_CHECK(check_u32("d", d));
  if (uint64_t(k) * d > kU32Max) return std::unexpected(PrimError::GeometryOverflow("k*d", k, d));
  for (uint32_t i : idx)
    if (i >= n)
      return std::unexpected(PrimError::Refused(
          "gather_rows", zorv_core::format::fill("row index {} is out of range for {} rows",
                                                 {zorv_core::format::count(i), zorv_core::format::count(n)})));
  ZORV_TRY(auto di, ScopedArray<uint32_t>::from_host(pool, idx));
  ZORV_TRY(auto out, ScopedArray<F>::empty(pool, k * d));
  ZORV_CHECK(kk::gather_rows_idx::launch_all<F>(pool.client(), x.bind(), di.bind(), out.bind(), uint32_t(d),
                                                uint32_t(k)));
  return out.take();
}

// ---- relocation ---------------------------------------------------------------------

template <class F>
PrimResult<void> relocate_empty_clusters(std::vector<double>& sums, std::vector<int64_t>& counts,
                                         std::span<const F> x, std::span<const uint32_t> labels,
                                         std::span<const double> dist, size_t n, size_t d, size_t k) {
  if (sums.size() < k * d) return std::unexpected(PrimError::ShapeMismatch("sums", k, d, sums.size()));
  if (counts.size() < k) return std::unexpected(PrimError::ShapeMismatch("counts", k, 1, counts.size()));
  if (x.size() < n * d) return std::unexpected(PrimError::ShapeMismatch("x", n, d, x.size()));
  if (labels.size() < n) return std::unexpected(PrimError::ShapeMismatch("labels", n, 1, labels.size()));
  if (dist.size() < n) return std::unexpected(PrimError::ShapeMismatch("dist", n, 1, dist.size()));
  std::vector<size_t> empty;
  for (size_t c = 0; c < k; ++c)
    if (counts[c] == 0) empty.push_back(c);
  if (empty.empty()) return {};
  for (size_t r = 0; r < n; ++r)
    if (labels[r] >= k)
      return std::unexpected(PrimError::Refused(
          "kmeans", zorv_core::format::fill("label {} of row {} is out of range for {} clusters",
                                            {zorv_core::format::count(labels[r]), zorv_core::format::count(r),
                                             zorv_core::format::count(k)})));
  // Farther rows first; NaN distances after every number; then by row.
  auto before = [&](size_t a, size_t b) {
    const double da = dist[a], db = dist[b];
    const bool na = std::isnan(da), nb = std::isnan(db);
    if (na != nb) return nb;
    if (!na && da != db) return da > db;
    return a < b;
  };
  const size_t m = empty.size();
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t(0));
  size_t ranked = n;
  if (8 * m + 64 < n) {
    ranked = 8 * m + 64;
    std::nth_element(order.begin(), order.begin() + (ranked - 1), order.end(), before);
    std::sort(order.begin(), order.begin() + ranked, before);
  } else {
    std::sort(order.begin(), order.end(), before);
  }
  std::vector<uint8_t> moved(n, 0);
  size_t at = 0;
  for (size_t c : empty) {
    for (;;) {
      if (at == ranked) {
        if (ranked == n)
          return std::unexpected(PrimError::Refused(
              "kmeans", zorv_core::format::fill("cannot move a row into each of {} empty clusters from {} rows",
                                                {zorv_core::format::count(m), zorv_core::format::count(n)})));
        std::iota(order.begin(), order.end(), size_t(0));
        std::sort(order.begin(), order.end(), before);
        ranked = n;
      }
      const size_t r = order[at++];
      if (moved[r]) continue;
      const size_t g = labels[r];
      if (counts[g] < 2) continue;
      for (size_t j = 0; j < d; ++j) {
        const double v = double(x[r * d + j]);
        sums[c * d + j] += v;
        sums[g * d + j] -= v;
      }
      counts[c] += 1;
      counts[g] -= 1;
      moved[r] = 1;
      break;
    }
  }
  return {};
}

// ---- statistics ---------------------------------------------------------------------

template <class F>
PrimResult<double> feature_mean_var(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d) {
  ZORV_CHECK(check_x_nonempty(x.len, n, d));
  ZORV_CHECK(check_u32("n", n));
  ZORV_CHECK(check_u32("d", d));
  const size_t cap = std::max<size_t>(size_t(4194304) / d, 64);
  const BlockPlan plan = plan_with_target(n, std::min(ceil_div(n, 256), cap));
  if (uint64_t(plan.nblocks) * d > kU32Max)
    return std::unexpected(PrimError::GeometryOverflow("nblocks*d", plan.nblocks, d));
  Client& client = pool.client();
  const kk::Blocks blocks = blocks_of(plan);
  ZORV_TRY(auto parts, ScopedArray<F>::empty(pool, plan.nblocks * d));
  ZORV_CHECK(kk::col_sum_blocked::launch_all<F>(client, x.bind(), parts.bind(), uint32_t(n), uint32_t(d), blocks));
  const double inv_n = 1.0 / double(n);
  std::vector<F> means(d);
  {
    const auto hp = parts.to_host();
    for (size_t j = 0; j < d; ++j) {
      double s = 0.0;
      for (size_t b = 0; b < plan.nblocks; ++b) s += double(hp[b * d + j]);
      means[j] = F(s * inv_n);
    }
  }
  ZORV_TRY(auto dmeans, ScopedArray<F>::from_host(pool, means));
  ZORV_CHECK(kk::col_sqdiff_blocked::launch_all<F>(client, x.bind(), dmeans.bind(), parts.bind(), uint32_t(n),
                                                   uint32_t(d), blocks));
  const auto hq = parts.to_host();
  double total = 0.0;
  for (F v : hq) total += double(v);
  return (inv_n * total) / double(d);
}

template <class F>
PrimResult<void> inertia_rows_device(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& centers,
                                     const DeviceArray<uint32_t>& labels, const DeviceArray<F>& out, size_t n,
                                     size_t d) {
  ZORV_CHECK(check_x_nonempty(x.len, n, d));
  if (labels.len != n) return std::unexpected(PrimError::ShapeMismatch("labels", n, 1, labels.len));
  if (out.len != n) return std::unexpected(PrimError::ShapeMismatch("out", n, 1, out.len));
  ZORV_CHECK(check_u32("n", n));
  ZORV_CHECK(check_u32("d", d));
  return kk::inertia_rows::launch_all<F>(pool.client(), x.bind(), centers.bind(), labels.bind(), out.bind(),
                                         uint32_t(n), uint32_t(d));
}

template <class F>
PrimResult<double> sum_device(BufferPool& pool, const DeviceArray<F>& v, size_t n) {
  if (n == 0) return std::unexpected(PrimError::ShapeMismatch("x", 0, 1, v.len));
  if (v.len != n) return std::unexpected(PrimError::ShapeMismatch("v", n, 1, v.len));
  ZORV_CHECK(check_u32("n", n));
  const BlockPlan plan = small_blocks(n);
  ZORV_TRY(auto out, ScopedArray<F>::empty(pool, plan.nblocks));
  ZORV_CHECK(kk::block_sum_f::launch_all<F>(pool.client(), v.bind(), out.bind(), uint32_t(n), blocks_of(plan)));
  const auto parts = out.to_host();
  double total = -0.0;
  for (F p : parts) total += double(p);
  return total;
}

#define ZORV_PRIMS_KMEANS_INSTANTIATE(F)                                                                              \
  template PrimResult<DeviceArray<F>> row_sqnorms<F>(BufferPool&, const DeviceArray<F>&, size_t, size_t);            \
  template PrimResult<void> assign_min<F>(BufferPool&, const DeviceArray<F>&, const DeviceArray<F>&,                 \
                                          const DeviceArray<uint32_t>&, const DeviceArray<F>&, const DeviceArray<F>*, \
                                          size_t, size_t, size_t);                                                   \
  template PrimResult<CentroidSums> centroid_sums_dev<F>(BufferPool&, const DeviceArray<F>&,                        \
                                                         const DeviceArray<uint32_t>&, size_t, size_t, size_t);      \
  template PrimResult<std::vector<double>> mind2_update_readback<F>(BufferPool&, const DeviceArray<F>&,             \
                                                                    const DeviceArray<F>&, size_t, size_t, uint32_t, \
                                                                    bool);                                           \
  template PrimResult<std::vector<size_t>> kmeanspp_sample<F>(BufferPool&, const DeviceArray<F>&, size_t, size_t,   \
                                                              size_t, uint64_t);                                     \
  template PrimResult<DeviceArray<F>> gather_rows_device<F>(BufferPool&, const DeviceArray<F>&,                     \
                                                            std::span<const uint32_t>, size_t, size_t);              \
  template PrimResult<void> relocate_empty_clusters<F>(std::vector<double>&, std::vector<int64_t>&,                 \
                                                       std::span<const F>, std::span<const uint32_t>,                \
                                                       std::span<const double>, size_t, size_t, size_t);             \
  template PrimResult<double> feature_mean_var<F>(BufferPool&, const DeviceArray<F>&, size_t, size_t);               \
  template PrimResult<void> inertia_rows_device<F>(BufferPool&, const DeviceArray<F>&, const DeviceArray<F>&,        \
                                                   const DeviceArray<uint32_t>&, const DeviceArray<F>&, size_t,     \
                                                   size_t);                                                          \
  template PrimResult<double> sum_device<F>(BufferPool&, const DeviceArray<F>&, size_t);

ZORV_PRIMS_KMEANS_INSTANTIATE(float)
ZORV_PRIMS_KMEANS_INSTANTIATE(double)

}  // namespace zorv_prims::kmeans
