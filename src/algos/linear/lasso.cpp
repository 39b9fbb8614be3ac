/*
 * Checks the lasso settings and runs the shared coordinate-descent fit as a pure L1 problem. build
 * produces an unfitted estimator, and fit moves the cd_fit result into a new Fitted one along with
 * the settings it was trained under.
 */
#include "algos/linear/lasso.hpp"

#include "algos/linear/coordinate_descent.hpp"

namespace zorv_algos::linear {

template <class F>
BuildResult<Lasso<F>> LassoBuilder::build() const {
  if (!(alpha >= 0.0)) return std::unexpected(BuildError::InvalidAlpha(kLassoName, alpha));
  Lasso<F> e;
  e.alpha = F(alpha);
  e.max_iter = max_iter;
  e.tol = tol;
  e.fit_intercept = fit_intercept;
  return e;
}

template <class F>
AlgoResult<Lasso<F, Fitted>> fit(Lasso<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                 const DeviceArray<F>* y, size_t rows, size_t cols, const HostInput<F>& host) {
  ZORV_CHECK(check_x_shape(x.len, rows, cols));
  // The pointer must be tested here because cd_fit takes the target by reference.
  if (!y) return std::unexpected(AlgoError::NotFitted(kLassoName, "fit (requires y)"));
  // The fixed ratio 1.0 puts the whole penalty on the L1 term. With an infinite alpha the L2
  // weight becomes 0 times infinity, a NaN, which cd_fit's finiteness test catches and answers
  // with all-zero coefficients.
  ZORV_TRY(auto cw, cd_fit<F>(pool, x, *y, rows, cols, double(est.alpha), 1.0, est.tol, est.fit_intercept,
                              est.max_iter, kLassoName, host));
  Lasso<F, Fitted> out;
  out.fields() = std::move(cw);
  out.alpha = est.alpha;
  out.max_iter = est.max_iter;
  out.tol = est.tol;
  out.fit_intercept = est.fit_intercept;
  return out;
}

template BuildResult<Lasso<float>> LassoBuilder::build<float>() const;
template BuildResult<Lasso<double>> LassoBuilder::build<double>() const;
template AlgoResult<Lasso<float, Fitted>> fit<float>(Lasso<float, Unfit>, BufferPool&, const DeviceArray<float>&,
                                                     const DeviceArray<float>*, size_t, size_t,
                                                     const HostInput<float>&);
template AlgoResult<Lasso<double, Fitted>> fit<double>(Lasso<double, Unfit>, BufferPool&, const DeviceArray<double>&,
                                                       const DeviceArray<double>*, size_t, size_t,
                                                       const HostInput<double>&);

}  // namespace zorv_algos::linear
