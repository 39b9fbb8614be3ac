#include "algos/linear/linear_svr.hpp"

#include "core/float_cast.hpp"

namespace zorv_algos::linear {

template <class F>
BuildResult<LinearSVR<F>> LinearSVRBuilder::build() const {
  if (!(C > 0.0)) return std::unexpected(BuildError::InvalidC(kLinearSvrName, C));
  if (!(epsilon >= 0.0)) return std::unexpected(BuildError::InvalidEpsilon(kLinearSvrName, epsilon));
  if (loss != Loss::EpsilonInsensitive && loss != Loss::SquaredEpsilonInsensitive)
    return std::unexpected(BuildError::InvalidLossForEstimator(kLinearSvrName, sgd_config::loss_name(loss)));
  if (penalty == Penalty::Elasticnet)
    return std::unexpected(BuildError::UnknownPenalty("elasticnet (LinearSVR supports only l1/l2)"));
  LinearSVR<F> e;
  e.loss = loss;
  e.penalty = penalty;
  e.C = C;
  e.epsilon = epsilon;
  e.intercept_scaling = intercept_scaling;
  e.fit_intercept = fit_intercept;
  e.max_iter = max_iter;
  e.tol = tol;
  return e;
}

template <class F>
AlgoResult<LinearSVR<F, Fitted>> fit(LinearSVR<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                     const DeviceArray<F>* y, size_t rows, size_t cols) {
  ZORV_CHECK(check_x_shape(x.len, rows, cols));
  ZORV_CHECK(check_target(kLinearSvrName, y, rows));
  const std::vector<double> targets = zorv_core::float_cast::to_f64_vec<F>(y->to_host(pool));
  ZORV_TRY(auto cw, svm_lbfgs_fit<F>(pool, x, targets, rows, cols, est.C, est.intercept_scaling, est.tol,
                                     est.fit_intercept, est.max_iter, kLinearSvrName,
                                     SvmLoss::SquaredEpsilonInsensitive, est.epsilon));
  LinearSVR<F, Fitted> out;
  out.coef_ = std::move(cw.first);
  out.intercept_ = std::move(cw.second);
  out.loss = est.loss;
  out.penalty = est.penalty;
  out.C = est.C;
  out.epsilon = est.epsilon;
  out.intercept_scaling = est.intercept_scaling;
  out.fit_intercept = est.fit_intercept;
  out.max_iter = est.max_iter;
  out.tol = est.tol;
  return out;
}

template BuildResult<LinearSVR<float>> LinearSVRBuilder::build<float>() const;
template BuildResult<LinearSVR<double>> LinearSVRBuilder::build<double>() const;
template AlgoResult<LinearSVR<float, Fitted>> fit<float>(LinearSVR<float, Unfit>, BufferPool&,
                                                         const DeviceArray<float>&, const DeviceArray<float>*, size_t,
                                                         size_t);
template AlgoResult<LinearSVR<double, Fitted>> fit<double>(LinearSVR<double, Unfit>, BufferPool&,
                                                           const DeviceArray<double>&, const DeviceArray<double>*,
                                                           size_t, size_t);

}  // namespace zorv_algos::linear
