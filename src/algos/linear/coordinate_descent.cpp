#include "algos/linear/coordinate_descent.hpp"

#include <vector>

#include "prims/coordinate_descent.hpp"

namespace zorv_algos::linear {

template <class F>
AlgoResult<std::pair<DeviceArray<F>, DeviceArray<F>>> cd_fit(BufferPool& pool, const DeviceArray<F>& x,
                                                             const DeviceArray<F>& y, size_t rows, size_t cols,
                                                             double alpha, double l1_ratio, double tol,
                                                             bool fit_intercept, size_t max_iter,
                                                             std::string_view estimator) {
  if (!(alpha >= 0.0)) return std::unexpected(AlgoError::InvalidAlpha(estimator, alpha));
  if (!(l1_ratio >= 0.0 && l1_ratio <= 1.0)) return std::unexpected(AlgoError::InvalidL1Ratio(estimator, l1_ratio));
  ZORV_CHECK(check_x_shape(x.len, rows, cols));
  if (y.len != rows) return std::unexpected(AlgoError(PrimError::ShapeMismatch("y", rows, 1, y.len)));

  const std::vector<F> xh = x.to_host(pool);
  const std::vector<F> yh = y.to_host(pool);
  const Means m = host_means<F>(xh, yh, rows, cols, fit_intercept);

  // Centred copies: the mean rounded to F, the difference taken in f64 for x
  // and in F for y, each stored as F. Made with and without an intercept.
  std::vector<F> mean_f(cols);
  for (size_t j = 0; j < cols; ++j) mean_f[j] = F(m.x[j]);
  std::vector<F> xc(rows * cols), yc(rows);
  for (size_t i = 0; i < rows; ++i)
    for (size_t j = 0; j < cols; ++j) xc[i * cols + j] = F(double(xh[i * cols + j]) - double(mean_f[j]));
  const F ymean_f = F(m.y);
  for (size_t i = 0; i < rows; ++i) yc[i] = F(yh[i] - ymean_f);
  ZORV_TRY(auto dxc, ScopedArray<F>::from_host(pool, std::span<const F>(xc)));
  ZORV_TRY(auto dyc, ScopedArray<F>::from_host(pool, std::span<const F>(yc)));

  const double n = double(rows);
  const double l1 = (alpha * l1_ratio) * n;
  const double l2 = ((1.0 - l1_ratio) * alpha) * n;
  namespace pcd = zorv_prims::coordinate_descent;
  auto coef = pcd::cd_solve<F>(pool, dxc.get(), dyc.get(), rows, cols, l1, l2, tol, max_iter,
                               pcd::HostCopy<F>{xc, yc});
  if (!coef) {
    if (coef.error().kind() == PrimError::Kind::NoConvergence)
      return std::unexpected(AlgoError::FailedToConverge(estimator, max_iter));
    return std::unexpected(AlgoError(coef.error()));
  }
  const std::vector<F> w = coef->to_host(pool);
  const double b = fit_intercept ? intercept_from_means<F>(m.x, m.y, w) : 0.0;
  ZORV_TRY(auto intercept, upload_scalar<F>(pool, b));
  return std::pair{std::move(*coef), std::move(intercept)};
}

template AlgoResult<std::pair<DeviceArray<float>, DeviceArray<float>>> cd_fit<float>(
    BufferPool&, const DeviceArray<float>&, const DeviceArray<float>&, size_t, size_t, double, double, double, bool,
    size_t, std::string_view);
template AlgoResult<std::pair<DeviceArray<double>, DeviceArray<double>>> cd_fit<double>(
    BufferPool&, const DeviceArray<double>&, const DeviceArray<double>&, size_t, size_t, double, double, double, bool,
    size_t, std::string_view);

}  // namespace zorv_algos::linear
