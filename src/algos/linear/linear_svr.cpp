/*
 * Builds and fits the linear regressor as a thin layer over the classifier's solver. build
 * validates the options and copies them into an unfitted estimator; fit checks the shapes, widens
 * the target to double and passes it unmapped to svm_lbfgs_fit with the epsilon-insensitive loss.
 */
#include "algos/linear/linear_svr.hpp"

#include "core/float_cast.hpp"

namespace zorv_algos::linear {

template <class F>
BuildResult<LinearSVR<F>> LinearSVRBuilder::build() const {
  // check_svm tests C as well, but only after epsilon. Testing it here first means that C is the
  // one reported when both are bad.
  if (!(hyper.C > 0.0)) return std::unexpected(BuildError::InvalidC(kLinearSvrName, hyper.C));
  if (!(epsilon >= 0.0)) return std::unexpected(BuildError::InvalidEpsilon(kLinearSvrName, epsilon));
  ZORV_CHECK(check_svm(kLinearSvrName, "LinearSVR", hyper, Loss::EpsilonInsensitive, Loss::SquaredEpsilonInsensitive));
  LinearSVR<F> e;
  e.hyper = hyper;
  e.epsilon = epsilon;
  return e;
}

template <class F>
AlgoResult<LinearSVR<F, Fitted>> fit(LinearSVR<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                     const DeviceArray<F>* y, size_t rows, size_t cols) {
  ZORV_CHECK(check_x_shape(x.len, rows, cols));
  // Guards the dereference of y just below.
  ZORV_CHECK(check_target(kLinearSvrName, y, rows));
  ZORV_TRY(const std::vector<F> yh, y->read(pool, kLinearSvrName));
  const std::vector<double> targets = zorv_core::float_cast::to_f64_vec<F>(yh);
  const SvmHyper& h = est.hyper;
  // est.epsilon travels apart from h because SvmHyper has no such field. The loss is fixed here
  // whichever of the two allowed ones h.loss names.
  ZORV_TRY(auto cw, svm_lbfgs_fit<F>(pool, x, targets, rows, cols, h.C, h.intercept_scaling, h.tol, h.fit_intercept,
                                     h.max_iter, kLinearSvrName, SvmLoss::SquaredEpsilonInsensitive, est.epsilon));
  LinearSVR<F, Fitted> out;
  out.fields() = std::move(cw);
  out.hyper = h;
  out.epsilon = est.epsilon;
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
