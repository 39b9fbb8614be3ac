#include "algos/kernel_ridge/kernel_ridge.hpp"

#include "core/float_cast.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "algos/device_copy.hpp"
#include "algos/linear/ridge.hpp"
#include "core/checked.hpp"
#include "device/host_parallel.hpp"
#include "prims/cholesky.hpp"
#include "prims/gemm.hpp"
#include "prims/kernel_sums.hpp"

namespace zorv_algos::kernel_ridge {

using zorv_core::error::PrimError;
namespace km = zorv_prims::kernel_matrix;
using zorv_device::device_array::ScopedArray;
using zorv_device::host_parallel::all_finite;

namespace {

template <class F>
Kernel<F> resolve_kernel(uint8_t code, F gamma, F degree, F coef0) {
  switch (code) {
    case kLinear: return km::Linear<F>{};
    case kRbf: return km::Rbf<F>{gamma};
    case kPoly: return km::Poly<F>{gamma, degree, coef0};
    default: return km::Sigmoid<F>{gamma, coef0};
  }
}

// The refusal of a system or solution that is not finite. The training rows
// and targets are finite (the module's input check refuses any other before
// a fit), so it is a non-finite alpha, else the overflow of the arithmetic
// on them (`what`).
template <class F>
AlgoError non_finite_refusal(F alpha, std::string_view what) {
  if (!std::isfinite(alpha)) return AlgoError::InvalidAlpha(kName, double(alpha));
  return error::overflow_error<F>(kName, what);
}

// Solves K'·c = rhs for the regularised kernel matrix K' (on the host) on
// the device: c, or the refusal of its failure (a singular or indefinite
// finite system, or arithmetic that left F's range).
template <class F>
AlgoResult<DeviceArray<F>> solve_system(BufferPool& pool, F alpha, const std::vector<F>& kreg_host,
                                        const DeviceArray<F>& rhs, size_t n, size_t t) {
  ZORV_TRY(auto kreg, DeviceArray<F>::from_host(pool, std::span<const F>(kreg_host)));
  // The solve consumes a second handle on K' and returns its buffer to the
  // pool; this handle is only dropped afterwards.
  DeviceArray<F> kreg_owned{kreg.handle, kreg.len};
  auto solved = zorv_prims::cholesky::cholesky_solve<F>(pool, kreg, rhs, n, t, std::move(kreg_owned));
  kreg.handle.reset();
  if (solved) return std::move(*solved);
  const PrimError& e = solved.error();
  if (e.kind() != PrimError::Kind::NotPositiveDefinite) return std::unexpected(AlgoError(e));
  if (zorv_algos::linear::pivot_overflowed(e))
    return std::unexpected(non_finite_refusal<F>(alpha, zorv_core::error::kProductsOfData));
  return std::unexpected(zorv_algos::linear::singular_system_error(zorv_algos::linear::SpdSystem::KernelSystem, e));
}

// The linear kernel of finite rows whose products leave F's range (one huge
// row among ordinary ones): the same system solved from rows scaled by powers
// of two. With D = diag(2^p_i) bringing every row past 1 in size into
// [0.5, 1) and 2^q doing so for y, K = D·K′·D for the kernel K′ of the
// scaled rows, and (K + alpha·I)·c = y is (K′ + alpha·D⁻²)·z = 2^-q·D⁻¹·y with
// c = 2^q·D⁻¹·z: exact but for values pushed below F's normal range, which
// fall under the rounding of their sums anyway.
template <class F>
AlgoResult<DeviceArray<F>> solve_linear_scaled(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& y,
                                               F alpha, size_t n, size_t d, size_t t) {
  ZORV_TRY(std::vector<F> xh, x.read(pool, kName));
  std::vector<F> yh = y.to_host(pool);
  if (!std::isfinite(alpha)) return std::unexpected(AlgoError::InvalidAlpha(kName, double(alpha)));
  std::vector<int> p(n);
  using zorv_core::float_cast::down_exponent;
  for (size_t i = 0; i < n; ++i) p[i] = down_exponent(xh.data() + i * d, d);
  const int q = down_exponent(yh.data(), yh.size());
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < d; ++j) xh[i * d + j] = std::ldexp(xh[i * d + j], -p[i]);
    for (size_t j = 0; j < t; ++j) yh[i * t + j] = std::ldexp(yh[i * t + j], -q - p[i]);
  }
  ZORV_TRY(auto xs, ScopedArray<F>::from_host(pool, std::span<const F>(xh)));
  ZORV_TRY(auto ys, ScopedArray<F>::from_host(pool, std::span<const F>(yh)));
  ZORV_TRY(auto k, km::kernel_matrix<F>(pool, xs.get(), n, d, xs.get(), n, d, km::Linear<F>{}));
  auto k_read = k.read(pool, kName);
  k.release(pool);
  ZORV_TRY(std::vector<F> host_k, std::move(k_read));
  for (size_t i = 0; i < n; ++i) host_k[i * (n + 1)] += std::ldexp(alpha, -2 * p[i]);
  if (!all_finite<F>(host_k)) return std::unexpected(error::overflow_error<F>(kName));
  ZORV_TRY(auto zd, solve_system<F>(pool, alpha, host_k, ys.get(), n, t));
  ScopedArray<F> z(pool, std::move(zd));
  ZORV_TRY(std::vector<F> c, z.read(kName));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < t; ++j) c[i * t + j] = std::ldexp(c[i * t + j], q - p[i]);
  ZORV_TRY(auto out, DeviceArray<F>::from_host(pool, std::span<const F>(c)));
  return out;
}

}  // namespace

template <class F>
AlgoResult<KernelRidge<F, Fitted>> fit(KernelRidge<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                       const DeviceArray<F>* y, size_t rows, size_t cols) {
  const size_t n = rows, d = cols;
  // No targets at all is measured against one target a row, so the text
  // shows the count it lacks.
  if (!y || y->len == 0) return std::unexpected(AlgoError(PrimError::ShapeMismatch("y", n, 1, 0)));
  if (n == 0 || y->len % n != 0) return std::unexpected(AlgoError(PrimError::ShapeMismatch("y", n, 0, y->len)));
  const size_t t = y->len / n;
  if (est.kernel == kPoly && est.degree < F(1)) return std::unexpected(AlgoError::InvalidDegree(kName, est.degree));
  if (d == 0 || !zorv_core::checked::product_is(n, d, x.len))
    return std::unexpected(AlgoError(PrimError::ShapeMismatch("x", n, d, x.len)));
  const F gamma = est.gamma ? *est.gamma : F(1.0 / double(d));
  if (!std::isfinite(gamma) || !(gamma > F(0))) return std::unexpected(AlgoError::InvalidGamma(kName, double(gamma)));
  const Kernel<F> kernel = resolve_kernel<F>(est.kernel, gamma, est.degree, est.coef0);
  // The solve holds the whole system in one workgroup: refuse a system it
  // cannot take (with its own error) before the n x n kernel matrix is made.
  ZORV_CHECK(zorv_prims::cholesky::validate_geometry(n * n, y->len, n, t, false, 0));

  // K, regularised on the host, back as K'.
  ZORV_TRY(auto k, km::kernel_matrix<F>(pool, x, n, d, x, n, d, kernel));
  auto k_read = k.read(pool, kName);
  k.release(pool);
  ZORV_TRY(std::vector<F> host_k, std::move(k_read));
  for (size_t i = 0; i < n; ++i) host_k[i * (n + 1)] += est.alpha;
  std::optional<DeviceArray<F>> solution;
  if (all_finite<F>(host_k)) {
    ZORV_TRY(auto c, solve_system<F>(pool, est.alpha, host_k, *y, n, t));
    solution.emplace(std::move(c));
  } else if (est.kernel == kLinear) {
    ZORV_TRY(auto c, solve_linear_scaled<F>(pool, x, *y, est.alpha, n, d, t));
    solution.emplace(std::move(c));
  } else {
    return std::unexpected(non_finite_refusal<F>(est.alpha, zorv_core::error::kProductsOfData));
  }
  DeviceArray<F> coef = std::move(*solution);
  auto coef_read = coef.read(pool, kName);
  if (!coef_read) {
    coef.release(pool);
    return std::unexpected(AlgoError(coef_read.error()));
  }
  const std::vector<F>& coef_host = *coef_read;
  if (!all_finite<F>(coef_host)) {
    coef.release(pool);
    return std::unexpected(non_finite_refusal<F>(est.alpha, "the coefficients"));
  }

  auto x_own = zorv_algos::device_copy::copy_of(pool, x);
  if (!x_own) {
    coef.release(pool);
    return std::unexpected(AlgoError(x_own.error()));
  }

  KernelRidge<F, Fitted> out;
  out.kernel = est.kernel;
  out.alpha = est.alpha;
  out.gamma = est.gamma;
  out.degree = est.degree;
  out.coef0 = est.coef0;
  out.kernel_ = kernel;
  out.x_fit_ = std::move(*x_own);
  out.fit_shape_ = {n, d};
  out.n_targets_ = t;
  out.dual_coef_ = std::move(coef);
  out.dual_coef_host_ = std::move(coef_host);
  return out;
}

template <class F, class S>
AlgoResult<DeviceArray<F>> KernelRidge<F, S>::predict(BufferPool& pool, const DeviceArray<F>& x, size_t rows,
                                                      size_t cols) const
  requires std::same_as<S, Fitted>
{
  if (!kernel_ || !x_fit_ || !dual_coef_) return std::unexpected(AlgoError::NotFitted(kName, "predict"));
  const auto [n, d] = fit_shape_;
  if (rows == 0 || cols == 0 || !zorv_core::checked::product_is(rows, cols, x.len))
    return std::unexpected(AlgoError(PrimError::ShapeMismatch("x_test", rows, cols, x.len)));
  if (cols != d) return std::unexpected(AlgoError(PrimError::DimensionMismatch("n_features", cols, d)));
  // The product with the training rows, then K(x, x_fit) dual_coef folded
  // from it row by row, without the rows x n kernel matrix. Past the loop
  // budget (very many features or targets), and for the RBF kernel, whose
  // distances come from the coordinate differences (as at fit: the norm form
  // would round them at the scale of the rows' norms), the kernel matrix and
  // a product.
  if (kernel_->index() != 1 && zorv_prims::kernel_sums::kernel_row_sums_fits(d, n_targets_)) {
    namespace gm = zorv_prims::gemm;
    const size_t ld = zorv_prims::kernel_sums::row_stride(n);
    ZORV_TRY(auto xy_raw, DeviceArray<F>::empty(pool, rows * ld));
    ScopedArray<F> xy(pool, std::move(xy_raw));
    ZORV_CHECK(gm::gemm_view<F>(pool, x, gm::MatView::row_major(rows, d), *x_fit_,
                                gm::MatView::row_major(n, d).transposed(), xy.get(), gm::MatView{0, rows, n, ld, 1}));
    ZORV_TRY(auto p, zorv_prims::kernel_sums::kernel_row_sums<F>(pool, x, rows, d, xy.get(), n, nullptr, *kernel_,
                                                                 *dual_coef_, n_targets_));
    return p;
  }
  ZORV_TRY(auto kq, km::kernel_matrix<F>(pool, x, rows, d, *x_fit_, n, d, *kernel_));
  auto p = zorv_prims::gemm::gemm<F>(pool, kq, rows, n, *dual_coef_, n, n_targets_, false, false);
  kq.release(pool);
  if (!p) return std::unexpected(AlgoError(p.error()));
  return std::move(*p);
}

template AlgoResult<KernelRidge<float, Fitted>> fit<float>(KernelRidge<float, Unfit>, BufferPool&,
                                                           const DeviceArray<float>&, const DeviceArray<float>*,
                                                           size_t, size_t);
template AlgoResult<KernelRidge<double, Fitted>> fit<double>(KernelRidge<double, Unfit>, BufferPool&,
                                                             const DeviceArray<double>&, const DeviceArray<double>*,
                                                             size_t, size_t);
template struct KernelRidge<float, Fitted>;
template struct KernelRidge<double, Fitted>;

}  // namespace zorv_algos::kernel_ridge
