/*
 * Predicts from fitted linear weights on the device. The model and the input shape are checked on
 * the host first, and only then is the product started, so a rejected call allocates no output
 * array.
 */
#include "algos/linear/linear_fields.hpp"

#include "prims/linear_predict.hpp"

namespace zorv_algos::linear {

namespace {
// Presence comes first because the width test dereferences coef_. The width needs its own test: 12
// values as 3 rows by 4 columns pass the shape check, yet do not fit a model of 3 weights.
template <class F>
AlgoResult<void> check_predict(const LinearFields<F>& m, std::string_view estimator, size_t len, size_t rows,
                               size_t cols) {
  if (!m.coef_ || !m.intercept_) return std::unexpected(AlgoError::NotFitted(estimator, "predict"));
  ZORV_CHECK(check_x_shape(len, rows, cols));
  if (m.coef_->len != cols)
    return std::unexpected(AlgoError(PrimError::DimensionMismatch("n_features", m.coef_->len, cols)));
  return {};
}
}  // namespace

template <class F>
AlgoResult<DeviceArray<F>> predict_linear(const LinearFields<F>& m, std::string_view estimator, BufferPool& pool,
                                          const DeviceArray<F>& x, size_t rows, size_t cols) {
  ZORV_CHECK(check_predict(m, estimator, x.len, rows, cols));
  // Both optionals can be dereferenced here only because check_predict has returned without error.
  ZORV_TRY(auto out, zorv_prims::linear_predict::linear_predict<F>(pool, x, *m.coef_, *m.intercept_, rows, cols));
  return out;
}

template AlgoResult<DeviceArray<float>> predict_linear<float>(const LinearFields<float>&, std::string_view,
                                                              BufferPool&, const DeviceArray<float>&, size_t,
                                                              size_t);
template AlgoResult<DeviceArray<double>> predict_linear<double>(const LinearFields<double>&, std::string_view,
                                                                BufferPool&, const DeviceArray<double>&, size_t,
                                                                size_t);

}  // namespace zorv_algos::linear
