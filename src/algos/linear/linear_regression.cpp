/*
 * Fits least squares by choosing a solver from the input's size and turning its solution into a
 * fitted estimator. Either solver returns the same Solved value, so reading back, unscaling, the
 * overflow test and the intercept are shared. The weights are kept both on the device and on the
 * host, and the two copies must stay equal.
 */
#include "algos/linear/linear_regression.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "algos/linear/least_squares_parts.hpp"
#include "device/host_parallel.hpp"

namespace zorv_algos::linear {

using namespace least_squares;
using zorv_device::host_parallel::all_finite;

// The comparison is strict, so an all-zero spectrum keeps nothing. For float the factor is
// 2^10·2^-23 = 2^-13, about 1.22e-4: with λ₀ = 1, λ = 4e-8 (root 2e-4) is kept and 1e-8 (root
// 1e-4) is dropped.
template <class F>
bool keep_eigenvalue(double lambda, double lambda0) {
  const double lp = lambda > 0.0 ? lambda : 0.0;
  const double l0 = lambda0 > 0.0 ? lambda0 : 0.0;
  if constexpr (std::is_same_v<F, float>) {
    return std::sqrt(lp) > 0x1p10 * double(std::numeric_limits<float>::epsilon()) * std::sqrt(l0);
  } else {
    return std::sqrt(lp) > cut_off<F>(std::sqrt(l0));
  }
}

template <class F>
AlgoResult<LinearRegression<F, Fitted>> fit(LinearRegression<F, Unfit> est, BufferPool& pool,
                                            const DeviceArray<F>& x, const DeviceArray<F>* y, size_t rows,
                                            size_t cols, const HostInput<F>& host) {
  ZORV_CHECK(check_x_shape(x.len, rows, cols));
  ZORV_CHECK(check_target(kLinearRegressionName, y, rows));
  std::optional<Solved<F>> r;
  // The larger dimension decides: 256 × 10 takes the SVD, 300 × 64 the Gram route, while 300 × 65
  // and 100 × 300 are refused for their column count.
  if (std::max(rows, cols) <= kDirectSvdBound) {
    ZORV_TRY(auto v, fit_svd<F>(pool, x, *y, rows, cols, est.fit_intercept, host));
    r.emplace(std::move(v));
  } else if (cols > kGramMaxDim) {
    return std::unexpected(AlgoError::GramEigCapExceeded(kLinearRegressionName, cols, kGramMaxDim));
  } else {
    ZORV_TRY(auto v, fit_gram_eig<F>(pool, x, *y, rows, cols, est.fit_intercept, host));
    r.emplace(std::move(v));
  }
  ZORV_TRY(std::vector<F> w, r->coef.read(pool, kLinearRegressionName));
  // Exponents are present when the solver worked on scaled columns. The weights are unscaled on
  // the host and uploaded again, so that device and host copies agree. This precedes the finite
  // test because the scaling itself can overflow.
  if (!r->coef_exp.empty()) {
    scale_by<F>(w, r->coef_exp);
    ZORV_TRY(auto coef, DeviceArray<F>::from_host(pool, std::span<const F>(w)));
    r->coef.release(pool);
    r->coef = std::move(coef);
  }
  // Weights past F's range (small data fitting a large target) are refused.
  if (!all_finite<F>(w)) return std::unexpected(overflow_error<F>("coefficients"));
  // Uses the unscaled weights, since the means are in the units of x as given.
  const double icpt = est.fit_intercept ? intercept_from_means<F>(r->means.x, r->means.y, w) : 0.0;
  ZORV_TRY(auto intercept, upload_scalar<F>(pool, icpt));
  if (r->profile)
    std::fprintf(stderr, "LR_PROFILE n=%zu d=%zu: center=%.4fs gram_xty=%.4fs eig=%.4fs\n", rows, cols,
                 (*r->profile)[0], (*r->profile)[1], (*r->profile)[2]);
  LinearRegression<F, Fitted> out;
  // w is moved only now, after its last use. F(icpt) repeats the rounding in upload_scalar, so the
  // host intercept equals the uploaded one. fields() assigns just the base part, which is why
  // fit_intercept is copied separately.
  out.fields() = LinearFields<F>::uploaded(std::move(r->coef), std::move(intercept), std::move(w), F(icpt));
  out.fit_intercept = est.fit_intercept;
  return out;
}

template bool keep_eigenvalue<float>(double, double);
template bool keep_eigenvalue<double>(double, double);
template AlgoResult<LinearRegression<float, Fitted>> fit<float>(LinearRegression<float, Unfit>, BufferPool&,
                                                                const DeviceArray<float>&, const DeviceArray<float>*,
                                                                size_t, size_t, const HostInput<float>&);
template AlgoResult<LinearRegression<double, Fitted>> fit<double>(LinearRegression<double, Unfit>, BufferPool&,
                                                                  const DeviceArray<double>&,
                                                                  const DeviceArray<double>*, size_t, size_t,
                                                                  const HostInput<double>&);

}  // namespace zorv_algos::linear

