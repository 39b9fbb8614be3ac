// Truncated SVD: the leading right singular vectors of the data itself (no
// centring) as components, from the one-sided Jacobi SVD, with the variance
// each component explains in the training data. Transforms are one device
// product against the stored components.
#pragma once
#include <cmath>
#include <optional>
#include <vector>

#include "algos/decomposition/shared.hpp"
#include "algos/typestate.hpp"
#include "prims/gemm.hpp"
#include "prims/svd.hpp"

namespace zorv_algos::decomposition::truncated_svd {

using namespace shared;
using typestate::Fitted;
using typestate::Unfit;
using zorv_device::device_array::ScopedArray;

inline constexpr std::string_view kName = "truncated_svd";
inline constexpr uint32_t kMaxSweeps = 30;

template <class F, class S = Unfit>
struct TruncatedSvd : Axes<F> {
  using Axes<F>::components_;
  size_t n_components = 2;
  size_t n_features = 0;

  // rows × n_components: x · componentsᵀ, entirely on the device.
  AlgoResult<DeviceArray<F>> transform(BufferPool& pool, const DeviceArray<F>& x, size_t rows, size_t cols) const
    requires std::same_as<S, Fitted>
  {
    if (!components_) return std::unexpected(AlgoError::NotFitted(kName, "transform"));
    if (cols != n_features || !shape_is(rows, cols, x.len)) return std::unexpected(shape_error("x", rows, cols, x.len));
    auto y = zorv_prims::gemm::gemm<F>(pool, x, rows, cols, *components_, cols, n_components, false, true);
    if (!y) return std::unexpected(AlgoError(y.error()));
    return std::move(*y);
  }
};

struct TruncatedSvdBuilder {
  size_t n_components = 2;

  template <class F>
  TruncatedSvd<F> build() const {
    TruncatedSvd<F> t;
    t.n_components = n_components;
    return t;
  }
};

template <class F>
AlgoResult<TruncatedSvd<F, Fitted>> fit(TruncatedSvd<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                        const DeviceArray<F>* /*y*/, size_t rows, size_t cols) {
  namespace svd = zorv_prims::svd;
  const size_t k = rows < cols ? rows : cols;
  const size_t nc = est.n_components;
  if (nc == 0 || nc > k) return std::unexpected(AlgoError::NComponentsOutOfRange(kName, nc, k));
  // The shape, two rows and the decomposition's size limits, before any device work.
  ZORV_CHECK(check_svd_input(kName, rows, cols, x.len, svd::kMaxLargeDim, svd::kMaxSmallDim));

  auto f = svd::svd_with_max_sweeps<F>(pool, x, rows, cols, kMaxSweeps);
  if (!f) return std::unexpected(decomposition_error<F>(kName, f.error()));
  ScopedArray<F> u(pool, std::move(f->u)), s(pool, std::move(f->s)), vt(pool, std::move(f->vt));
  ZORV_TRY(const auto s_host, s.read(kName));
  const auto sv = widen(s_host);
  const auto axes = aligned_rows(widen(vt.to_host()), k, cols);
  const auto uh = u.to_host();

  // Variance of each projected column t_q = U[:, q]·s_q, divisor rows. A
  // singular value within the rounding of the largest has no left vector
  // (the SVD leaves it zero): its column is then formed as x·v_q, in f64, so
  // that a component of data in far smaller units than the others still
  // explains its own, tiny, variance.
  const auto xh = x.to_host(pool);
  const double n = double(rows);
  std::vector<double> ev(nc);
  std::vector<double> t(rows);
  for (size_t q = 0; q < nc; ++q) {
    bool has_left = false;
    for (size_t i = 0; i < rows && !has_left; ++i) has_left = uh[i * k + q] != F(0);
    for (size_t i = 0; i < rows; ++i) {
      if (has_left || !(sv[q] > 0.0)) {
        t[i] = double(uh[i * k + q]) * sv[q];
      } else {
        double dot = 0.0;
        for (size_t j = 0; j < cols; ++j) dot += double(xh[i * cols + j]) * axes[q][j];
        t[i] = dot;
      }
    }
    double sum = 0.0;
    for (size_t i = 0; i < rows; ++i) sum += t[i];
    const double m = sum / n;
    double ss = 0.0;
    for (size_t i = 0; i < rows; ++i) {
      const double d = t[i] - m;
      ss += d * d;
    }
    ev[q] = ss / n;
  }
  // Total variance of the input's columns, divisor rows.
  std::vector<double> mu(cols, 0.0), var(cols, 0.0);
  for (size_t i = 0; i < rows; ++i)
    for (size_t j = 0; j < cols; ++j) mu[j] += double(xh[i * cols + j]);
  for (double& m : mu) m /= n;
  for (size_t i = 0; i < rows; ++i)
    for (size_t j = 0; j < cols; ++j) {
      const double d = double(xh[i * cols + j]) - mu[j];
      var[j] += d * d;
    }
  double total = 0.0;
  for (double v : var) total += v / n;
  if (total == 0.0 || std::isnan(total)) total = 1.0;
  std::vector<double> ratio(nc);
  for (size_t q = 0; q < nc; ++q) ratio[q] = ev[q] / total;
  TruncatedSvd<F, Fitted> out;
  ZORV_CHECK(out.upload_all(pool, first_rows(axes, nc), ev, ratio, std::span<const double>(sv).first(nc)));
  u.take().release(pool);
  s.take().release(pool);
  vt.take().release(pool);
  out.n_components = nc;
  out.n_features = cols;
  return out;
}

}  // namespace zorv_algos::decomposition::truncated_svd
