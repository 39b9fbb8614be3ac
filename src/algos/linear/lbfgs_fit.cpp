#include "algos/linear/lbfgs_fit.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace zorv_algos::linear {

namespace lb = zorv_prims::lbfgs;

template <class F>
std::vector<double> column_sums_of_squares(std::span<const F> x, size_t rows, size_t cols) {
  std::vector<double> s(cols, 0.0);
  for (size_t i = 0; i < rows; ++i) {
    const F* row = x.data() + i * cols;
    for (size_t j = 0; j < cols; ++j) {
      const double v = double(row[j]);
      s[j] += v * v;
    }
  }
  return s;
}

lb::LbfgsOptions lbfgs_fit_options(size_t max_iter, double gtol, std::vector<double> scale, bool scale_free) {
  lb::LbfgsOptions o;
  o.max_ls = 50;
  o.max_iter = max_iter;
  o.gtol = gtol;
  o.ftol = 1.4210854715202004e-14;  // 2⁻⁴⁶
  o.scale_free = scale_free;
  o.scale = std::move(scale);
  return o;
}

template <class F>
bool lbfgs_fit_accepted(const lb::LbfgsResult& run, size_t max_iter) {
  if (run.stop == lb::LbfgsStop::NonFiniteStart) return false;
  if (run.grad_norm <= lbfgs_resolution_bound<F>() * run.grad_norm0) return true;
  // A failed search whose direction promised less than 64 ulps of the loss.
  const double ulps = 64.0 * double(std::numeric_limits<F>::epsilon());
  if (run.stop == lb::LbfgsStop::LineSearchFailed && -run.slope <= ulps * std::fabs(run.f)) return true;
  return run.stop != lb::LbfgsStop::LineSearchFailed && (run.iterations < max_iter || run.converged);
}

template std::vector<double> column_sums_of_squares<float>(std::span<const float>, size_t, size_t);
template std::vector<double> column_sums_of_squares<double>(std::span<const double>, size_t, size_t);
template bool lbfgs_fit_accepted<float>(const lb::LbfgsResult&, size_t);
template bool lbfgs_fit_accepted<double>(const lb::LbfgsResult&, size_t);

}  // namespace zorv_algos::linear
