#include "kernels/kmeans.hpp"

#include <algorithm>

#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/launch.hpp"

namespace zorv_kernels::kmeans {

using zorv_device::device_array::ScopedArray;
using zorv_device::launch_dims_1d_folded;

namespace {

constexpr uint64_t kU32Span = uint64_t(1) << 32;

// A loop range [j0, j1) of a loop of `len` iterations that one launch may run.
PrimResult<void> check_range(const char* kernel, uint32_t j0, uint32_t j1, uint32_t len) {
  if (j0 > j1 || j1 > len) return std::unexpected(PrimError::ShapeMismatch(kernel, j0, j1, len));
  const uint32_t budget = zorv_device::capability::loop_budget();
  if (j1 - j0 > budget) return std::unexpected(PrimError::GeometryOverflow(kernel, j1 - j0, budget));
  return {};
}

// a·b as a u32 index product, or GeometryOverflow naming it.
PrimResult<uint32_t> product_u32(const char* name, uint32_t a, uint32_t b) {
  const uint64_t p = uint64_t(a) * b;
  if (p >= kU32Span) return std::unexpected(PrimError::GeometryOverflow(name, a, b));
  return uint32_t(p);
}

// A binding that must hold at least rows·cols elements.
PrimResult<void> check_len(const char* name, const Binding& b, uint64_t rows, uint64_t cols) {
  if (b.len < rows * cols) return std::unexpected(PrimError::ShapeMismatch(name, rows, cols, b.len));
  return {};
}

// Calls fn(j0, j1) for consecutive ranges covering [0, len) of at most
// loop_range() iterations each; once with (0, 0) when len = 0, so that the
// outputs are still written.
template <class Fn>
PrimResult<void> over_ranges(uint32_t len, Fn&& fn) {
  if (len == 0) return fn(0u, 0u);
  const uint32_t chunk = loop_range();
  for (uint32_t j0 = 0; j0 < len;) {
    const uint32_t j1 = len - j0 > chunk ? j0 + chunk : len;
    ZORV_CHECK(fn(j0, j1));
    j0 = j1;
  }
  return {};
}

// Shared by both distance kernels: checks, the folded grid of `threads_per_row`
// invocations per row, and the split feature loop.
template <class F, class Launch>
PrimResult<void> dist_all(Launch launch, Client& client, const Binding& x,
                          const Binding& centers, const Binding& dmat, uint32_t n, uint32_t d, uint32_t k,
                          uint32_t threads_per_row) {
  ZORV_CHECK(product_u32("n*k", n, k));
  ZORV_CHECK(product_u32("n*d", n, d));
  ZORV_CHECK(product_u32("k*d", k, d));
  ZORV_CHECK(check_len("x", x, n, d));
  ZORV_CHECK(check_len("centers", centers, k, d));
  ZORV_CHECK(check_len("dmat", dmat, n, k));
  // threads_per_row ≤ k, so this product fits once n·k does.
  const uint32_t count = n * threads_per_row;
  if (count == 0) return {};
  const auto g = launch_dims_1d_folded(count, kWidth);
  return over_ranges(d, [&](uint32_t j0, uint32_t j1) {
    return launch(client, g.count, g.size, x, centers, dmat, n, d, k, j0, j1);
  });
}

}  // namespace

uint32_t loop_range() { return std::max<uint32_t>(1, zorv_device::capability::loop_budget() / 2); }

namespace dist_direct_2d {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding centers, Binding dmat, uint32_t n,
                        uint32_t d, uint32_t k, uint32_t j0, uint32_t j1) {
  ZORV_CHECK(check_range("dist_direct_2d", j0, j1, d));
  return client.launch(DistDirect2dInfo, elem_of<F>(), count, size, {std::move(x), std::move(centers), std::move(dmat)},
                       {n, d, k, j0, j1});
}
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding centers, Binding dmat, uint32_t n,
                        uint32_t d, uint32_t k) {
  return launch<F>(client, count, size, std::move(x), std::move(centers), std::move(dmat), n, d, k, 0, d);
}
template <class F>
PrimResult<void> launch_all(Client& client, const Binding& x, const Binding& centers, const Binding& dmat,
                            uint32_t n, uint32_t d, uint32_t k) {
  auto one = [](Client& c, Dim3 cnt, Dim3 sz, Binding a, Binding b, Binding o, uint32_t n_, uint32_t d_, uint32_t k_,
                uint32_t j0, uint32_t j1) { return launch<F>(c, cnt, sz, a, b, o, n_, d_, k_, j0, j1); };
  return dist_all<F>(one, client, x, centers, dmat, n, d, k, k);
}
}  // namespace dist_direct_2d

namespace dist_direct_2d_c4 {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding centers, Binding dmat, uint32_t n,
                        uint32_t d, uint32_t k, uint32_t j0, uint32_t j1) {
  ZORV_CHECK(check_range("dist_direct_2d_c4", j0, j1, d));
  return client.launch(DistDirect2dC4Info, elem_of<F>(), count, size,
                       {std::move(x), std::move(centers), std::move(dmat)}, {n, d, k, j0, j1});
}
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding centers, Binding dmat, uint32_t n,
                        uint32_t d, uint32_t k) {
  return launch<F>(client, count, size, std::move(x), std::move(centers), std::move(dmat), n, d, k, 0, d);
}
template <class F>
PrimResult<void> launch_all(Client& client, const Binding& x, const Binding& centers, const Binding& dmat,
                            uint32_t n, uint32_t d, uint32_t k) {
  auto one = [](Client& c, Dim3 cnt, Dim3 sz, Binding a, Binding b, Binding o, uint32_t n_, uint32_t d_, uint32_t k_,
                uint32_t j0, uint32_t j1) { return launch<F>(c, cnt, sz, a, b, o, n_, d_, k_, j0, j1); };
  // k ≤ 2^32 − 1, so (k + 3) / 4 is formed without wrapping in 64 bits.
  const uint32_t groups = uint32_t((uint64_t(k) + 3) / 4);
  return dist_all<F>(one, client, x, centers, dmat, n, d, k, groups);
}
}  // namespace dist_direct_2d_c4

namespace argmin_dist_rows {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding dmat, Binding labels, Binding dist, uint32_t n,
                        uint32_t k, uint32_t j0, uint32_t j1) {
  ZORV_CHECK(check_range("argmin_dist_rows", j0, j1, k));
  return client.launch(ArgminDistRowsInfo, elem_of<F>(), count, size,
                       {std::move(dmat), std::move(labels), std::move(dist)}, {n, k, j0, j1});
}
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding dmat, Binding labels, Binding dist, uint32_t n,
                        uint32_t k) {
  return launch<F>(client, count, size, std::move(dmat), std::move(labels), std::move(dist), n, k, 0, k);
}
template <class F>
PrimResult<void> launch_all(Client& client, const Binding& dmat, const Binding& labels, const Binding& dist,
                            uint32_t n, uint32_t k) {
  ZORV_CHECK(product_u32("n*k", n, k));
  ZORV_CHECK(check_len("dmat", dmat, n, k));
  ZORV_CHECK(check_len("labels", labels, n, 1));
  ZORV_CHECK(check_len("dist", dist, n, 1));
  if (n == 0) return {};
  const auto g = launch_dims_1d_folded(n, kWidth);
  return over_ranges(k, [&](uint32_t j0, uint32_t j1) {
    return launch<F>(client, g.count, g.size, dmat, labels, dist, n, k, j0, j1);
  });
}
}  // namespace argmin_dist_rows

namespace inertia_rows {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding centers, Binding labels,
                        Binding out, uint32_t n, uint32_t d, uint32_t j0, uint32_t j1) {
  ZORV_CHECK(check_range("inertia_rows", j0, j1, d));
  return client.launch(InertiaRowsInfo, elem_of<F>(), count, size,
                       {std::move(x), std::move(centers), std::move(labels), std::move(out)}, {n, d, j0, j1});
}
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding centers, Binding labels,
                        Binding out, uint32_t n, uint32_t d) {
  return launch<F>(client, count, size, std::move(x), std::move(centers), std::move(labels), std::move(out), n, d, 0,
                   d);
}
template <class F>
PrimResult<void> launch_all(Client& client, const Binding& x, const Binding& centers, const Binding& labels,
                            const Binding& out, uint32_t n, uint32_t d) {
  ZORV_CHECK(product_u32("n*d", n, d));
  ZORV_CHECK(check_len("x", x, n, d));
  ZORV_CHECK(check_len("labels", labels, n, 1));
  ZORV_CHECK(check_len("out", out, n, 1));
  if (n == 0) return {};
  const auto g = launch_dims_1d_folded(n, kWidth);
  return over_ranges(d, [&](uint32_t j0, uint32_t j1) {
    return launch<F>(client, g.count, g.size, x, centers, labels, out, n, d, j0, j1);
  });
}
}  // namespace inertia_rows

namespace row_sqnorm {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding out, uint32_t n, uint32_t d,
                        uint32_t j0, uint32_t j1) {
  ZORV_CHECK(check_range("row_sqnorm", j0, j1, d));
  return client.launch(RowSqnormInfo, elem_of<F>(), count, size, {std::move(x), std::move(out)}, {n, d, j0, j1});
}
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding out, uint32_t n, uint32_t d) {
  return launch<F>(client, count, size, std::move(x), std::move(out), n, d, 0, d);
}
template <class F>
PrimResult<void> launch_all(Client& client, const Binding& x, const Binding& out, uint32_t n, uint32_t d) {
  ZORV_CHECK(product_u32("n*d", n, d));
  ZORV_CHECK(check_len("x", x, n, d));
  ZORV_CHECK(check_len("out", out, n, 1));
  if (n == 0) return {};
  const auto g = launch_dims_1d_folded(n, kWidth);
  return over_ranges(d, [&](uint32_t j0, uint32_t j1) {
    return launch<F>(client, g.count, g.size, x, out, n, d, j0, j1);
  });
}
}  // namespace row_sqnorm

namespace kmeanspp_mind2 {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding min_d2, Binding part,
                        uint32_t center_idx, uint32_t first, uint32_t n, uint32_t d, uint32_t j0, uint32_t j1) {
  ZORV_CHECK(check_range("kmeanspp_mind2", j0, j1, d));
  return client.launch(KmeansppMind2Info, elem_of<F>(), count, size,
                       {std::move(x), std::move(min_d2), std::move(part)}, {center_idx, first, n, d, j0, j1});
}
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding min_d2, uint32_t center_idx,
                        uint32_t first, uint32_t n, uint32_t d) {
  Binding part = min_d2;
  return launch<F>(client, count, size, std::move(x), std::move(min_d2), std::move(part), center_idx, first, n, d, 0,
                   d);
}
template <class F>
PrimResult<void> launch_all(BufferPool& pool, const Binding& x, const Binding& min_d2, uint32_t center_idx,
                            bool first, uint32_t n, uint32_t d) {
  ZORV_CHECK(product_u32("n*d", n, d));
  ZORV_CHECK(check_len("x", x, n, d));
  ZORV_CHECK(check_len("min_d2", min_d2, n, 1));
  if (center_idx >= n) return std::unexpected(PrimError::ShapeMismatch("center_idx", center_idx, 1, n));
  Client& client = pool.client();
  const auto g = launch_dims_1d_folded(n, kWidth);
  const uint32_t flag = first ? 1u : 0u;
  if (d <= loop_range()) return launch<F>(client, g.count, g.size, x, min_d2, center_idx, flag, n, d);
  ZORV_TRY(auto part, ScopedArray<F>::empty(pool, n));
  return over_ranges(d, [&](uint32_t j0, uint32_t j1) {
    return launch<F>(client, g.count, g.size, x, min_d2, part.bind(), center_idx, flag, n, d, j0, j1);
  });
}
}  // namespace kmeanspp_mind2

namespace gather_rows_idx {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding idx, Binding out, uint32_t d,
                        uint32_t k) {
  return client.launch(GatherRowsIdxInfo, elem_of<F>(), count, size, {std::move(x), std::move(idx), std::move(out)},
                       {d, k});
}
template <class F>
PrimResult<void> launch_all(Client& client, const Binding& x, const Binding& idx, const Binding& out, uint32_t d,
                            uint32_t k) {
  ZORV_TRY(const uint32_t kd, product_u32("k*d", k, d));
  ZORV_CHECK(check_len("idx", idx, k, 1));
  ZORV_CHECK(check_len("out", out, k, d));
  if (kd == 0) return {};
  const auto g = launch_dims_1d_folded(kd, kWidth);
  return launch<F>(client, g.count, g.size, x, idx, out, d, k);
}
}  // namespace gather_rows_idx

#define ZORV_KMEANS_INSTANTIATE(F)                                                                                   \
  template PrimResult<void> dist_direct_2d::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t,      \
                                                      uint32_t, uint32_t, uint32_t, uint32_t);                       \
  template PrimResult<void> dist_direct_2d::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t,      \
                                                      uint32_t, uint32_t);                                           \
  template PrimResult<void> dist_direct_2d::launch_all<F>(Client&, const Binding&, const Binding&, const Binding&,   \
                                                          uint32_t, uint32_t, uint32_t);                             \
  template PrimResult<void> dist_direct_2d_c4::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t,   \
                                                         uint32_t, uint32_t, uint32_t, uint32_t);                    \
  template PrimResult<void> dist_direct_2d_c4::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t,   \
                                                         uint32_t, uint32_t);                                        \
  template PrimResult<void> dist_direct_2d_c4::launch_all<F>(Client&, const Binding&, const Binding&,                \
                                                             const Binding&, uint32_t, uint32_t, uint32_t);          \
  template PrimResult<void> argmin_dist_rows::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t,    \
                                                        uint32_t, uint32_t, uint32_t);                               \
  template PrimResult<void> argmin_dist_rows::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t,    \
                                                        uint32_t);                                                   \
  template PrimResult<void> argmin_dist_rows::launch_all<F>(Client&, const Binding&, const Binding&, const Binding&, \
                                                            uint32_t, uint32_t);                                     \
  template PrimResult<void> inertia_rows::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding,         \
                                                    uint32_t, uint32_t, uint32_t, uint32_t);                         \
  template PrimResult<void> inertia_rows::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding,         \
                                                    uint32_t, uint32_t);                                             \
  template PrimResult<void> inertia_rows::launch_all<F>(Client&, const Binding&, const Binding&, const Binding&,     \
                                                        const Binding&, uint32_t, uint32_t);                         \
  template PrimResult<void> row_sqnorm::launch<F>(Client&, Dim3, Dim3, Binding, Binding, uint32_t, uint32_t,         \
                                                  uint32_t, uint32_t);                                               \
  template PrimResult<void> row_sqnorm::launch<F>(Client&, Dim3, Dim3, Binding, Binding, uint32_t, uint32_t);        \
  template PrimResult<void> row_sqnorm::launch_all<F>(Client&, const Binding&, const Binding&, uint32_t, uint32_t);  \
  template PrimResult<void> kmeanspp_mind2::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t,      \
                                                      uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);             \
  template PrimResult<void> kmeanspp_mind2::launch<F>(Client&, Dim3, Dim3, Binding, Binding, uint32_t, uint32_t,     \
                                                      uint32_t, uint32_t);                                           \
  template PrimResult<void> kmeanspp_mind2::launch_all<F>(BufferPool&, const Binding&, const Binding&, uint32_t,     \
                                                          bool, uint32_t, uint32_t);                                 \
  template PrimResult<void> gather_rows_idx::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t,     \
                                                       uint32_t);                                                    \
  template PrimResult<void> gather_rows_idx::launch_all<F>(Client&, const Binding&, const Binding&, const Binding&,  \
                                                           uint32_t, uint32_t);

ZORV_KMEANS_INSTANTIATE(float)
ZORV_KMEANS_INSTANTIATE(double)

}  // namespace zorv_kernels::kmeans
