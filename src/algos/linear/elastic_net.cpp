/*
 * Checks elastic-net settings and wraps the shared coordinate-descent fit in the estimator type.
 * build turns validated doubles into an unfitted estimator; fit consumes that estimator, lets
 * cd_fit do the numerical work, and returns a new Fitted object holding the coefficients and the
 * same settings.
 */
#include "algos/linear/elastic_net.hpp"

#include "algos/linear/coordinate_descent.hpp"

namespace zorv_algos::linear {

template <class F>
BuildResult<ElasticNet<F>> ElasticNetBuilder::build() const {
  // Negated because a comparison with NaN is false, so `alpha < 0.0` would let NaN through.
  if (!(alpha >= 0.0)) return std::unexpected(BuildError::InvalidAlpha(kElasticNetName, alpha));
  if (!(l1_ratio >= 0.0 && l1_ratio <= 1.0))
    return std::unexpected(BuildError::InvalidL1Ratio(kElasticNetName, l1_ratio));
  ElasticNet<F> e;
  e.alpha = F(alpha);
  e.l1_ratio = F(l1_ratio);
  e.max_iter = max_iter;
  e.tol = tol;
  e.fit_intercept = fit_intercept;
  return e;
}

template <class F>
AlgoResult<ElasticNet<F, Fitted>> fit(ElasticNet<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                      const DeviceArray<F>* y, size_t rows, size_t cols, const HostInput<F>& host) {
  // Repeated inside cd_fit, but tested here so that a bad x shape is reported ahead of a missing
  // target or a refused penalty.
  ZORV_CHECK(check_x_shape(x.len, rows, cols));
  if (!y) return std::unexpected(AlgoError::NotFitted(kElasticNetName, "fit (requires y)"));
  ZORV_TRY(auto cw, cd_fit<F>(pool, x, *y, rows, cols, double(est.alpha), double(est.l1_ratio), est.tol,
                              est.fit_intercept, est.max_iter, kElasticNetName, host));
  ElasticNet<F, Fitted> out;
  out.fields() = std::move(cw);
  out.alpha = est.alpha;
  out.l1_ratio = est.l1_ratio;
  out.max_iter = est.max_iter;
  out.tol = est.tol;
  out.fit_intercept = est.fit_intercept;
  return out;
}

// One macro instantiates build and fit together, so both exist for the same element types.
#define ZORV_ELASTIC_NET(F)                                                                                       \
  template BuildResult<ElasticNet<F>> ElasticNetBuilder::build<F>() const;                                        \
  template AlgoResult<ElasticNet<F, Fitted>> fit<F>(ElasticNet<F, Unfit>, BufferPool&, const DeviceArray<F>&,     \
                                                    const DeviceArray<F>*, size_t, size_t, const HostInput<F>&);
ZORV_ELASTIC_NET(float)
ZORV_ELASTIC_NET(double)
#undef ZORV_ELASTIC_NET

}  // namespace zorv_algos::linear
