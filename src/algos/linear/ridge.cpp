#include "algos/linear/ridge.hpp"

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/float_cast.hpp"
#include "core/format.hpp"
#include "device/host_parallel.hpp"
#include "prims/cholesky.hpp"
#include "prims/gram.hpp"

namespace zorv_algos::linear {

AlgoError singular_system_error(SpdSystem system, const PrimError& e) {
  namespace f = zorv_core::format;
  const std::string pivot = f::real_exp(e.value()), threshold = f::real_exp(e.threshold().value_or(0.0)),
                    index = f::count(e.a());
  if (system == SpdSystem::NormalEquations)
    return AlgoError::Refused(kRidgeName,
                              f::fill("the normal equations are singular (pivot {} ≤ threshold {} at index {}): use "
                                      "a larger alpha (alpha > 0) or drop collinear features",
                                      {pivot, threshold, index}));
  return AlgoError::Refused("kernel_ridge",
                            f::fill("the kernel system is singular or indefinite (pivot {} ≤ threshold {} at index "
                                    "{}): use a larger alpha (alpha > 0)",
                                    {pivot, threshold, index}));
}

bool pivot_overflowed(const PrimError& e) {
  return e.kind() == PrimError::Kind::NotPositiveDefinite &&
         !(std::isfinite(e.value()) && std::isfinite(e.threshold().value_or(0.0)));
}

template <class F>
BuildResult<Ridge<F>> RidgeBuilder::build() const {
  if (!(alpha >= 0.0)) return std::unexpected(BuildError::InvalidAlpha(kRidgeName, alpha));
  Ridge<F> e;
  e.alpha = F(alpha);
  e.fit_intercept = fit_intercept;
  return e;
}

namespace {

using zorv_device::host_parallel::all_finite;
using zorv_device::host_parallel::first_non_finite;

// One solve of the normal equations (XᵀX + diag(alpha))·w = Xᵀy of x and y
// as given: `w` holds the weights on success; `overflowed` says that the
// system, its factorisation or its solution left F's range; `singular` holds
// the solve's failure on a finite system.
template <class F>
struct Pass {
  std::vector<F> w;
  std::vector<double> x_means;
  double y_mean = 0.0;
  bool overflowed = false;
  std::optional<PrimError> singular;
  double center_s = 0.0, gram_s = 0.0, solve_s = 0.0;
};

template <class F>
AlgoResult<Pass<F>> solve_pass(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& y, size_t rows,
                               size_t cols, bool fit_intercept, std::span<const F> alpha, bool profile) {
  Pass<F> out;
  const uint64_t t0 = now_ns();
  out.x_means.assign(cols, 0.0);
  std::optional<ScopedArray<F>> xc, yc;
  if (fit_intercept) {
    ZORV_TRY(auto c, centre_on_device<F>(pool, x, y, rows, cols));
    xc.emplace(std::move(c.x)), yc.emplace(std::move(c.y));
    out.x_means = std::move(c.x_means), out.y_mean = c.y_mean;
  }
  out.center_s = profile ? seconds_since(t0) : 0.0;

  const uint64_t t1 = now_ns();
  ZORV_TRY(auto gb, zorv_prims::gram::gram_xty<F>(pool, xc ? xc->get() : x, yc ? yc->get() : y, rows, cols));
  ScopedArray<F> g(pool, std::move(gb.first)), b(pool, std::move(gb.second));
  if (profile) ZORV_CHECK(pool.client().settle(kRidgeName));
  out.gram_s = profile ? seconds_since(t1) : 0.0;
  xc.reset();
  yc.reset();

  // alpha on the diagonal, in F.
  ZORV_TRY(std::vector<F> shifted, g.read(kRidgeName));
  g.take().release(pool);
  for (size_t i = 0; i < cols; ++i) shifted[i * (cols + 1)] = shifted[i * (cols + 1)] + alpha[i];
  if (!all_finite<F>(shifted)) {
    out.overflowed = true;
    return out;
  }
  ZORV_TRY(auto a, DeviceArray<F>::from_host(pool, std::span<const F>(shifted)));

  const uint64_t t2 = now_ns();
  // The solve reads the matrix through the second handle and pools it after.
  DeviceArray<F> handle = a;
  auto solved = zorv_prims::cholesky::cholesky_solve<F>(pool, a, b.get(), cols, 1, std::move(handle));
  if (!solved) {
    const PrimError& e = solved.error();
    if (e.kind() != PrimError::Kind::NotPositiveDefinite) return std::unexpected(AlgoError(e));
    if (pivot_overflowed(e))
      out.overflowed = true;
    else
      out.singular = e;
    return out;
  }
  auto w = solved->read(pool, kRidgeName);
  solved->release(pool);
  if (!w) return std::unexpected(AlgoError(w.error()));
  out.w = std::move(*w);
  out.solve_s = profile ? seconds_since(t2) : 0.0;
  // A non-finite weight from a finite system: the solution (or the
  // cross-product Xᵀy it solves for) left F's range.
  if (!all_finite<F>(out.w)) out.overflowed = true;
  return out;
}

// The normal equations of x and y whose products left F's range, solved
// again from host copies (`host`, else read back) with every column of x past 1 in size, and y,
// scaled by powers of two into [0.5, 1): x′ = x·D⁻¹, y′ = y·2^-q with
// D = diag(2^p_j). Then w = 2^q·D⁻¹·z for z solving
// (x′ᵀx′ + alpha·D⁻²)·z = x′ᵀy′, exactly the same problem (the scalings are
// exact but for values pushed below F's normal range, which are lost in the
// rounding of their column's sums anyway). One huge value among ordinary
// ones thus costs the solve nothing but the range its own column needs.
template <class F>
AlgoResult<Pass<F>> solve_scaled(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& y, size_t rows,
                                 size_t cols, bool fit_intercept, F alpha, const HostInput<F>& host) {
  std::vector<F> xh = host_values(pool, x, host.x).copy(), yh = host_values(pool, y, host.y).copy();
  if (size_t i = first_non_finite<F>(xh); i < xh.size())
    return std::unexpected(AlgoError::NonFiniteInput(kRidgeName, "x", i));
  if (size_t i = first_non_finite<F>(yh); i < yh.size())
    return std::unexpected(AlgoError::NonFiniteInput(kRidgeName, "y", i));
  std::vector<int> p(cols);
  using zorv_core::float_cast::down_exponent;
  for (size_t j = 0; j < cols; ++j) p[j] = down_exponent(xh.data() + j, rows, cols);
  const int q = down_exponent(yh.data(), rows);
  Pass<F> none;
  none.overflowed = true;
  bool any = q > 0;
  for (int e : p) any = any || e > 0;
  if (!any) return none;
  for (size_t i = 0; i < rows; ++i)
    for (size_t j = 0; j < cols; ++j) xh[i * cols + j] = std::ldexp(xh[i * cols + j], -p[j]);
  for (F& v : yh) v = std::ldexp(v, -q);
  std::vector<F> alphas(cols);
  for (size_t j = 0; j < cols; ++j) alphas[j] = std::ldexp(alpha, -2 * p[j]);
  ZORV_TRY(auto xs, ScopedArray<F>::from_host(pool, std::span<const F>(xh)));
  ZORV_TRY(auto ys, ScopedArray<F>::from_host(pool, std::span<const F>(yh)));
  ZORV_TRY(auto r, solve_pass<F>(pool, xs.get(), ys.get(), rows, cols, fit_intercept, alphas, false));
  if (r.overflowed || r.singular) return r;
  for (size_t j = 0; j < cols; ++j) {
    r.w[j] = std::ldexp(r.w[j], q - p[j]);
    r.x_means[j] = std::ldexp(r.x_means[j], p[j]);
  }
  r.y_mean = std::ldexp(r.y_mean, q);
  if (!all_finite<F>(r.w)) r.overflowed = true;
  return r;
}

}  // namespace

template <class F>
AlgoResult<Ridge<F, Fitted>> fit(Ridge<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                 const DeviceArray<F>* y, size_t rows, size_t cols, const HostInput<F>& host) {
  ZORV_CHECK(check_x_shape(x.len, rows, cols));
  ZORV_CHECK(check_target(kRidgeName, y, rows));
  // The solve takes at most 64 unknowns: refuse a wider problem with its own
  // error before the Gram matrix is formed for nothing.
  if (cols > zorv_prims::cholesky::kWorkgroup)
    ZORV_CHECK(zorv_prims::cholesky::validate_geometry(cols * cols, cols, cols, 1, false, 0));

  const bool profile = profile_on("RIDGE_PROFILE");
  const std::vector<F> alphas(cols, est.alpha);
  ZORV_TRY(auto r, solve_pass<F>(pool, x, *y, rows, cols, est.fit_intercept, alphas, profile));
  if (r.overflowed) {
    if (!std::isfinite(est.alpha)) return std::unexpected(AlgoError::InvalidAlpha(kRidgeName, double(est.alpha)));
    ZORV_TRY(auto s, solve_scaled<F>(pool, x, *y, rows, cols, est.fit_intercept, est.alpha, host));
    if (s.overflowed && !s.singular) {
      const bool weights = !s.w.empty() || !r.w.empty();
      return std::unexpected(
          zorv_algos::error::overflow_error<F>(kRidgeName, weights ? "the coefficients" : error::kProductsOfData));
    }
    r = std::move(s);
  }
  if (r.singular) return std::unexpected(singular_system_error(SpdSystem::NormalEquations, *r.singular));

  const double icpt = est.fit_intercept ? intercept_from_means<F>(r.x_means, r.y_mean, r.w) : 0.0;
  if (!std::isfinite(F(icpt))) return std::unexpected(zorv_algos::error::overflow_error<F>(kRidgeName, "the coefficients"));
  ZORV_TRY(auto intercept, upload_scalar<F>(pool, icpt));
  ZORV_TRY(auto coef, DeviceArray<F>::from_host(pool, std::span<const F>(r.w)));
  if (profile)
    std::fprintf(stderr, "RIDGE_PROFILE n=%zu d=%zu: center=%.4fs gram_xty=%.4fs solve=%.4fs\n", rows, cols,
                 r.center_s, r.gram_s, r.solve_s);

  Ridge<F, Fitted> out;
  out.fields() = LinearFields<F>::uploaded(std::move(coef), std::move(intercept), std::move(r.w), F(icpt));
  out.alpha = est.alpha;
  out.fit_intercept = est.fit_intercept;
  return out;
}

template BuildResult<Ridge<float>> RidgeBuilder::build<float>() const;
template BuildResult<Ridge<double>> RidgeBuilder::build<double>() const;
template AlgoResult<Ridge<float, Fitted>> fit<float>(Ridge<float, Unfit>, BufferPool&, const DeviceArray<float>&,
                                                     const DeviceArray<float>*, size_t, size_t,
                                                     const HostInput<float>&);
template AlgoResult<Ridge<double, Fitted>> fit<double>(Ridge<double, Unfit>, BufferPool&, const DeviceArray<double>&,
                                                       const DeviceArray<double>*, size_t, size_t,
                                                       const HostInput<double>&);

}  // namespace zorv_algos::linear
