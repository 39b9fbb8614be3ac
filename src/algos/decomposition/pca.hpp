// Principal component analysis by a thin SVD of the column-centred data: the
// column means on the device, the centring on the host, the one-sided Jacobi
// SVD (at most 256 rows and columns, at most 64 in the smaller dimension),
// then explained variances, ratios and sign-aligned axes on the host in f64.
// Transforms centre and project in one device pass against the stored axes;
// inverse transforms are device products.
#pragma once
#include <cmath>
#include <optional>
#include <vector>

#include "algos/decomposition/shared.hpp"
#include "algos/typestate.hpp"
#include "prims/centred_projection.hpp"
#include "prims/gemm.hpp"
#include "prims/reduce.hpp"
#include "prims/svd.hpp"

namespace zorv_algos::decomposition::pca {

using namespace shared;
using typestate::Fitted;
using typestate::Unfit;
using zorv_device::device_array::ScopedArray;

inline constexpr std::string_view kName = "pca";
inline constexpr uint32_t kMaxSweeps = 30;

template <class F, class S = Unfit>
struct Pca : Axes<F> {
  using Axes<F>::components_;
  std::optional<DeviceArray<F>> mean_;  // n_features
  size_t n_components = 2;
  size_t n_features = 0;

  // components_ as the centred projection reads them.
  std::optional<DeviceArray<F>> projection_axes_;

  // rows × n_components: (x − mean) · componentsᵀ, in one device pass: each
  // entry of x minus its mean rounded to F (as fit centres, in f64 rounded
  // to F: the same value), each sum of products by fused multiply-adds in
  // ascending feature order (as the device product sums).
  AlgoResult<DeviceArray<F>> transform(BufferPool& pool, const DeviceArray<F>& x, size_t rows, size_t cols) const
    requires std::same_as<S, Fitted>
  {
    if (!components_ || !mean_ || !projection_axes_) return std::unexpected(AlgoError::NotFitted(kName, "transform"));
    if (cols != n_features || !shape_is(rows, cols, x.len)) return std::unexpected(shape_error("x", rows, cols, x.len));
    auto y = zorv_prims::centred_projection::project<F>(pool, x, rows, cols, *mean_, *projection_axes_, n_components);
    if (!y) return std::unexpected(AlgoError(y.error()));
    return std::move(*y);
  }

  // rows × n_features: z · components + mean.
  AlgoResult<DeviceArray<F>> inverse_transform(BufferPool& pool, const DeviceArray<F>& z, size_t rows,
                                               size_t k) const
    requires std::same_as<S, Fitted>
  {
    if (!components_ || !mean_) return std::unexpected(AlgoError::NotFitted(kName, "inverse_transform"));
    if (k != n_components || !shape_is(rows, k, z.len)) return std::unexpected(shape_error("z", rows, k, z.len));
    auto y = zorv_prims::gemm::gemm<F>(pool, z, rows, k, *components_, k, n_features, false, false);
    if (!y) return std::unexpected(AlgoError(y.error()));
    ScopedArray<F> prod(pool, std::move(*y));
    ZORV_TRY(const auto ph, prod.read(kName));
    const auto mean = widen(mean_->to_host(pool));
    ZORV_TRY(const auto out, shift_columns<F>(ph, mean, rows, n_features, true));
    auto d = DeviceArray<F>::from_host(pool, out);
    if (!d) return std::unexpected(AlgoError(d.error()));
    return std::move(*d);
  }
};

struct PcaBuilder {
  size_t n_components = 2;

  template <class F>
  Pca<F> build() const {
    Pca<F> p;
    p.n_components = n_components;
    return p;
  }
};

template <class F>
AlgoResult<Pca<F, Fitted>> fit(Pca<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                               const DeviceArray<F>* /*y*/, size_t rows, size_t cols) {
  namespace svd = zorv_prims::svd;
  const size_t k = rows < cols ? rows : cols;
  const size_t nc = est.n_components;
  if (nc == 0 || nc > k) return std::unexpected(AlgoError::NComponentsOutOfRange(kName, nc, k));
  // The shape, two rows and the decomposition's size limits, before any device work.
  ZORV_CHECK(check_svd_input(kName, rows, cols, x.len, svd::kMaxLargeDim, svd::kMaxSmallDim));

  auto mean_opt = zorv_prims::reduce::column_reduce<F>(pool, x, rows, cols, zorv_prims::reduce::kOpMean, 1);
  if (!mean_opt) return std::unexpected(AlgoError(mean_opt.error()));
  if (!*mean_opt) return std::unexpected(AlgoError(PrimError::UnexpectedNone("column_reduce", "ReducePath::Shared")));
  DeviceArray<F> mean_arr = std::move(**mean_opt);

  auto mean_read = mean_arr.read(pool, kName);
  if (!mean_read) {
    mean_arr.release(pool);
    return std::unexpected(AlgoError(mean_read.error()));
  }
  const auto mean = widen(*mean_read);
  ZORV_TRY(const auto xc, shift_columns<F>(x.to_host(pool), mean, rows, cols, false));
  auto dxc = DeviceArray<F>::from_host(pool, xc);
  if (!dxc) return std::unexpected(AlgoError(dxc.error()));
  ScopedArray<F> centred(pool, std::move(*dxc));

  auto f = svd::svd_with_max_sweeps<F>(pool, centred.get(), rows, cols, kMaxSweeps);
  if (!f) return std::unexpected(decomposition_error<F>(kName, f.error()));
  ScopedArray<F> u(pool, std::move(f->u)), s(pool, std::move(f->s)), vt(pool, std::move(f->vt));

  ZORV_TRY(const auto s_host, s.read(kName));
  const auto sv = widen(s_host);
  std::vector<double> ev(k), ratio(k);
  double total = 0.0;
  const double denom = double(rows - 1);
  for (size_t i = 0; i < k; ++i) {
    ev[i] = sv[i] * sv[i] / denom;
    total += ev[i];
  }
  if (total == 0.0 || std::isnan(total)) total = 1.0;
  for (size_t i = 0; i < k; ++i) ratio[i] = ev[i] / total;
  const auto axes = aligned_rows(widen(vt.to_host()), k, cols);

  Pca<F, Fitted> out;
  const auto kept = first_rows(axes, nc);
  ZORV_CHECK(out.upload_all(pool, kept, std::span<const double>(ev).first(nc), std::span<const double>(ratio).first(nc),
                            std::span<const double>(sv).first(nc)));
  auto pa = zorv_prims::centred_projection::upload_axes<F>(pool, narrow<F>(kept), nc, cols);
  if (!pa) return std::unexpected(AlgoError(pa.error()));
  out.projection_axes_ = std::move(*pa);
  u.take().release(pool);
  s.take().release(pool);
  vt.take().release(pool);
  centred.take().release(pool);
  out.mean_ = std::move(mean_arr);
  out.n_components = nc;
  out.n_features = cols;
  return out;
}

}  // namespace zorv_algos::decomposition::pca
