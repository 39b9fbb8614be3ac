/*
 * Computes the covariance of a matrix's columns on the device, with one private chain behind two
 * public entry points. Both entry points run the shared argument checks first. One then reduces
 * the input to its column means and hands them on, while the other takes means the caller already
 * holds. The chain centres into a temporary, multiplies that temporary by itself and scales the
 * product in place. A given output array is moved down to the product, so the returned array is
 * the one the product delivered.
 */
#include "prims/covariance.hpp"

#include "prims/center.hpp"
#include "prims/gemm.hpp"
#include "prims/launch_blocks.hpp"
#include "prims/reduce.hpp"
#include "kernels/elementwise.hpp"
#include "core/checked.hpp"

namespace zorv_prims::covariance {

using zorv_core::error::PrimError;
namespace ew = zorv_kernels::elementwise;

namespace {

// The checks shared by both forms, in order.
template <class F>
PrimResult<void> check(const DeviceArray<F>& a, size_t n, size_t d, uint32_t ddof,
                       const std::optional<DeviceArray<F>>& out) {
  if (n == 0 || d == 0 || !zorv_core::checked::product_is(n, d, a.len))
    return std::unexpected(PrimError::ShapeMismatch("a", n, d, a.len));
  // The divisor n - ddof must be at least 1: n = 3 with ddof = 3 would divide by zero, and ddof =
  // 4 would flip the sign.
  if (n <= ddof) return std::unexpected(PrimError::DimensionMismatch("n_samples-ddof", n, ddof));
  if (out && !zorv_core::checked::product_is(d, d, out->len))
    return std::unexpected(PrimError::ShapeMismatch("out", d, d, out->len));
  // Dividing keeps the test itself from overflowing, and d is nonzero by the first check. For d =
  // 65535 the quotient is 65537 and the test passes; for d = 65536 it is 65535, so d is refused,
  // since d * d would be 2^32.
  if (d > UINT32_MAX / d) return std::unexpected(PrimError::GeometryOverflow("covariance", d, d));
  // Only the error matters here; the grids are discarded, so a size that cannot be mapped fails
  // before anything is allocated.
  ZORV_TRY([[maybe_unused]] auto g_center, ew::map_dims(n * d, "covariance"));
  ZORV_TRY([[maybe_unused]] auto g_scale, ew::map_dims(d * d, "covariance"));
  return {};
}

// The centring, the product and the scaling, with the checks done. A
// temporary that is live when a step fails is dropped without going back to
// the pool.
template <class F>
PrimResult<DeviceArray<F>> centred_product(BufferPool& pool, const DeviceArray<F>& a, size_t n, size_t d,
                                           uint32_t ddof, const DeviceArray<F>& means,
                                           std::optional<DeviceArray<F>> out) {
  const size_t nd = n * d;
  auto& client = pool.client();
  ZORV_TRY(auto xc, DeviceArray<F>::empty(pool, nd));
  ZORV_CHECK(center::subtract_column_means<F>(client, a, means, xc, n, d));

  // G = Xc^T * Xc (d x d), reading Xc as its own transpose.
  ZORV_TRY(auto g, gemm::gemm<F>(pool, xc, d, n, xc, n, d, true, false, std::move(out)));
  // The scaling needs only g, so the n x d temporary goes back to the pool first.
  xc.release(pool);

  // Scale in place by 1 / (n - ddof), divided in double precision and rounded
  // once to F.
  const double factor = 1.0 / double(int64_t(n) - int64_t(ddof));
  // Each block binds the same range of g as input and output, which suits an elementwise scale.
  // With n = 5 and ddof = 1 every entry is multiplied by 0.25.
  ZORV_CHECK(launch_blocks::for_map_blocks(client, ew::ScaleInfo, runtime::elem_of<F>(), d * d, "covariance",
                                           [&](uint64_t begin, uint64_t count, const LaunchDims& dims) {
                                             return ew::scale::launch<F>(client, dims.count, dims.size,
                                                                         g.bind(begin, count), g.bind(begin, count),
                                                                         F(factor));
                                           }));
  return g;
}

}  // namespace

template <class F>
PrimResult<DeviceArray<F>> covariance(BufferPool& pool, const DeviceArray<F>& a, size_t n_samples, size_t d,
                                      uint32_t ddof, std::optional<DeviceArray<F>> out) {
  ZORV_CHECK(check(a, n_samples, d, ddof, out));
  ZORV_TRY(auto mean_opt, reduce::column_reduce<F>(pool, a, n_samples, d, reduce::kOpMean, 1));
  if (!mean_opt) zorv_core::error::panic("shared path is never plane-gated to None");
  DeviceArray<F> means = std::move(*mean_opt);
  // The result is kept unopened, without ZORV_TRY, so that the means are released on failure as
  // well as on success.
  auto g = centred_product<F>(pool, a, n_samples, d, ddof, means, std::move(out));
  means.release(pool);
  return g;
}

template <class F>
PrimResult<DeviceArray<F>> covariance_with_means(BufferPool& pool, const DeviceArray<F>& a, size_t n_samples,
                                                 size_t d, uint32_t ddof, const DeviceArray<F>& means,
                                                 std::optional<DeviceArray<F>> out) {
  ZORV_CHECK(check(a, n_samples, d, ddof, out));
  // These means stay the caller's: they are only read and never released here.
  if (means.len != d) return std::unexpected(PrimError::ShapeMismatch("means", 1, d, means.len));
  return centred_product<F>(pool, a, n_samples, d, ddof, means, std::move(out));
}

// The template bodies live in this source file, so other units can link only the instances listed
// here, float and double.
template PrimResult<DeviceArray<float>> covariance<float>(BufferPool&, const DeviceArray<float>&, size_t, size_t,
                                                          uint32_t, std::optional<DeviceArray<float>>);
template PrimResult<DeviceArray<double>> covariance<double>(BufferPool&, const DeviceArray<double>&, size_t, size_t,
                                                            uint32_t, std::optional<DeviceArray<double>>);
template PrimResult<DeviceArray<float>> covariance_with_means<float>(BufferPool&, const DeviceArray<float>&, size_t,
                                                                     size_t, uint32_t, const DeviceArray<float>&,
                                                                     std::optional<DeviceArray<float>>);
template PrimResult<DeviceArray<double>> covariance_with_means<double>(BufferPool&, const DeviceArray<double>&,
                                                                       size_t, size_t, uint32_t,
                                                                       const DeviceArray<double>&,
                                                                       std::optional<DeviceArray<double>>);

}  // namespace zorv_prims::covariance
