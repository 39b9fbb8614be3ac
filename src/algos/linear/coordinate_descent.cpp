#include "algos/linear/coordinate_descent.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "device/host_parallel.hpp"
#include "device/interrupt.hpp"
#include "prims/coordinate_descent.hpp"

namespace zorv_algos::linear {

namespace {

// Exponent e of a power of two with max|v|·2^−e in [½, 1), and whether v·2^−e
// keeps every value whole: no non-zero entry falls below 2^(min_exponent/2),
// so that its square and its products with values near 1 stay normal in F;
// e = 0 for all zeros. The scan looks for a stop every ~millisecond and
// leaves the answer unfinished on one (the caller looks before using it).
template <class F>
std::pair<int, bool> exact_exponent(std::span<const F> v) {
  double big = 0.0, small = std::numeric_limits<double>::infinity();
  zorv_device::host_parallel::StopTicker stop(1);
  for (F e : v) {
    if (stop.tick()) break;
    const double a = std::fabs(double(e));
    big = std::max(big, a);
    if (a > 0.0) small = std::min(small, a);
  }
  if (!(big > 0.0) || !std::isfinite(big)) return {0, false};
  int ex = 0;
  std::frexp(big, &ex);
  return {ex, std::ldexp(small, -ex) >= std::ldexp(1.0, std::numeric_limits<F>::min_exponent / 2)};
}

// When n·max|xc|·max|yc| or n·max|yc|² (the largest sums the solve forms in F)
// come within 2^16 of F's largest value, and dividing xc and yc by powers of
// two near their largest magnitudes is exact, divides them (in place) and the
// penalties to match; returns ey − ex, the exponent that takes the solution
// back, else 0 (nothing changed).
template <class F>
AlgoResult<int> scale_for_sums(std::vector<F>& xc, std::vector<F>& yc, size_t rows, double& l1, double& l2) {
  const auto [ex, x_exact] = exact_exponent<F>(xc);
  const auto [ey, y_exact] = exact_exponent<F>(yc);
  ZORV_CHECK(zorv_device::interrupt::check("cd_fit"));
  const double room = double(std::numeric_limits<F>::max_exponent) - 16.0;
  const double log_n = std::log2(double(rows));
  if (log_n + double(ex) + double(ey) <= room && log_n + 2.0 * double(ey) <= room) return 0;
  if (!x_exact || !y_exact) return 0;  // the solve meets the overflow and says so
  {
    zorv_device::host_parallel::StopTicker stop(1);
    for (F& v : xc) {
      if (stop.tick()) break;
      v = F(std::ldexp(double(v), -ex));
    }
  }
  ZORV_CHECK(zorv_device::interrupt::check("cd_fit"));
  for (F& v : yc) v = F(std::ldexp(double(v), -ey));
  l1 = std::ldexp(l1, -(ex + ey));
  l2 = std::ldexp(l2, -2 * ex);
  return ey - ex;
}

}  // namespace

template <class F>
AlgoResult<LinearFields<F>> cd_fit(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& y, size_t rows,
                                   size_t cols, double alpha, double l1_ratio, double tol, bool fit_intercept,
                                   size_t max_iter, std::string_view estimator, const HostInput<F>& host) {
  if (!(alpha >= 0.0)) return std::unexpected(AlgoError::InvalidAlpha(estimator, alpha));
  if (!(l1_ratio >= 0.0 && l1_ratio <= 1.0)) return std::unexpected(AlgoError::InvalidL1Ratio(estimator, l1_ratio));
  ZORV_CHECK(check_x_shape(x.len, rows, cols));
  if (y.len != rows) return std::unexpected(AlgoError(PrimError::ShapeMismatch("y", rows, 1, y.len)));

  const auto xv = host_values(pool, x, host.x);
  const auto yv = host_values(pool, y, host.y);
  const std::span<const F> xh = xv.span(), yh = yv.span();
  ZORV_TRY(const Means m, host_means<F>(xh, yh, rows, cols, fit_intercept));

  // Centred copies: the mean rounded to F, the difference taken in f64 for x
  // and in F for y, each stored as F. Made with and without an intercept.
  std::vector<F> mean_f(cols);
  for (size_t j = 0; j < cols; ++j) mean_f[j] = F(m.x[j]);
  std::vector<F> xc(rows * cols), yc(rows);
  {
    zorv_device::host_parallel::StopTicker stop(cols);
    for (size_t i = 0; i < rows; ++i) {
      if (stop.tick()) break;
      for (size_t j = 0; j < cols; ++j) xc[i * cols + j] = F(double(xh[i * cols + j]) - double(mean_f[j]));
    }
  }
  ZORV_CHECK(zorv_device::interrupt::check("cd_fit"));
  const F ymean_f = F(m.y);
  for (size_t i = 0; i < rows; ++i) yc[i] = F(yh[i] - ymean_f);

  const double n = double(rows);
  double l1 = (alpha * l1_ratio) * n;
  double l2 = ((1.0 - l1_ratio) * alpha) * n;
  if (!std::isfinite(l1) || !std::isfinite(l2)) {
    // A penalty past the range of a double (alpha·n, or an alpha taken to
    // the data's units) holds every coefficient at exactly 0: the soft
    // threshold at an infinite L1 weight is 0, and an infinite L2 weight
    // leaves no other minimiser.
    const std::vector<F> zeros(cols, F(0));
    ZORV_TRY(auto coef, DeviceArray<F>::from_host(pool, std::span<const F>(zeros)));
    const double b = fit_intercept ? m.y : 0.0;
    auto intercept = upload_scalar<F>(pool, b);
    if (!intercept) {
      coef.release(pool);
      return std::unexpected(AlgoError(intercept.error()));
    }
    return LinearFields<F>::uploaded(std::move(coef), std::move(*intercept), zeros, F(b));
  }
  // Values whose sums could leave F are solved on xc·2^−ex and yc·2^−ey
  // when that is exact: the same problem with l1·2^−(ex+ey) and l2·2^−2ex,
  // whose solution times 2^(ey−ex) is the coefficients.
  ZORV_TRY(const int shift, scale_for_sums<F>(xc, yc, rows, l1, l2));
  ZORV_TRY(auto dxc, ScopedArray<F>::from_host(pool, std::span<const F>(xc)));
  ZORV_TRY(auto dyc, ScopedArray<F>::from_host(pool, std::span<const F>(yc)));

  namespace pcd = zorv_prims::coordinate_descent;
  auto coef = pcd::cd_solve<F>(pool, dxc.get(), dyc.get(), rows, cols, l1, l2, tol, max_iter,
                               pcd::HostCopy<F>{xc, yc});
  if (!coef) {
    const auto kind = coef.error().kind();
    // NonFinite from finite input: the centring overflowed.
    const auto finite = [](F v) { return std::isfinite(v); };
    const bool finite_input = std::all_of(xh.begin(), xh.end(), finite) && std::all_of(yh.begin(), yh.end(), finite);
    if (kind == PrimError::Kind::Overflow || (kind == PrimError::Kind::NonFinite && finite_input))
      return std::unexpected(error::overflow_error<F>(estimator));
    if (kind == PrimError::Kind::NoConvergence)
      return std::unexpected(AlgoError::FailedToConverge(estimator, max_iter));
    return std::unexpected(AlgoError(coef.error()));
  }
  auto w_read = coef->read(pool, estimator);
  if (!w_read) {
    coef->release(pool);
    return std::unexpected(AlgoError(w_read.error()));
  }
  std::vector<F> w = std::move(*w_read);
  if (shift != 0) {
    for (F& v : w) v = F(std::ldexp(double(v), shift));
    coef->release(pool);
    ZORV_TRY(auto scaled, DeviceArray<F>::from_host(pool, std::span<const F>(w)));
    *coef = std::move(scaled);
  }
  const double b = fit_intercept ? intercept_from_means<F>(m.x, m.y, w) : 0.0;
  const auto finite = [](double v) { return std::isfinite(F(v)); };
  if (!std::all_of(w.begin(), w.end(), finite) || !finite(b)) {
    coef->release(pool);
    return std::unexpected(error::overflow_error<F>(estimator, "the coefficients"));
  }
  ZORV_TRY(auto intercept, upload_scalar<F>(pool, b));
  return LinearFields<F>::uploaded(std::move(*coef), std::move(intercept), std::move(w), F(b));
}

template AlgoResult<LinearFields<float>> cd_fit<float>(
    BufferPool&, const DeviceArray<float>&, const DeviceArray<float>&, size_t, size_t, double, double, double, bool,
    size_t, std::string_view, const HostInput<float>&);
template AlgoResult<LinearFields<double>> cd_fit<double>(
    BufferPool&, const DeviceArray<double>&, const DeviceArray<double>&, size_t, size_t, double, double, double, bool,
    size_t, std::string_view, const HostInput<double>&);

}  // namespace zorv_algos::linear
