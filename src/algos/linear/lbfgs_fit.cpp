/*
 * Supplies the steps around an L-BFGS minimisation: column magnitudes and power-of-two factors for
 * scaling, wrappers that record what the objective returns, the solver options, and the verdict on
 * a finished run. The wrappers write through pointers during the run, and the refusal functions
 * take such records afterwards, so the recorded variables must outlive the wrapped objective.
 */
#include "algos/linear/lbfgs_fit.hpp"

#include <algorithm>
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
      // Widened before squaring, so a float entry near its type's limit cannot overflow here.
      const double v = double(row[j]);
      s[j] += v * v;
    }
  }
  return s;
}

// Works on entries divided by a power of two above the largest magnitude, so the squares cannot
// overflow, then adds the exponent back. For a column 3,4 the exponent is 3, the scaled sum is
// 0.390625, and log2 of that plus 6 is about 4.64, the log2 of 25.
template <class F>
double column_log2_sum_of_squares(std::span<const F> x, size_t rows, size_t cols, size_t j) {
  double m = 0.0;
  for (size_t i = 0; i < rows; ++i) m = std::max(m, std::fabs(double(x[i * cols + j])));
  if (!(m > 0.0)) return -std::numeric_limits<double>::infinity();
  int e = 0;
  std::frexp(m, &e);
  double s = 0.0;
  for (size_t i = 0; i < rows; ++i) {
    const double v = std::ldexp(double(x[i * cols + j]), -e);
    s += v * v;
  }
  return std::log2(s) + 2.0 * double(e);
}

// Halving the logarithm takes the square root, and rounding picks a whole exponent: 4.64 becomes
// 2.32, then 2, giving 4 for a true root of 5. The clamp keeps the factor and its reciprocal
// finite and non-zero, and makes the int cast valid for infinite input.
double power_of_two_sqrt_log2(double log2_r) {
  if (std::isnan(log2_r)) return 1.0;
  double e = std::round(0.5 * log2_r);
  if (e > 1000.0) e = 1000.0;
  if (e < -1000.0) e = -1000.0;
  return std::ldexp(1.0, int(e));
}

// Adds one per evaluation, however many entries are non-finite, and passes the result on
// unchanged.
lb::Objective counting_non_finite(lb::Objective inner, size_t* count) {
  return [inner = std::move(inner), count](std::span<const double> w) {
    auto out = inner(w);
    bool bad = !std::isfinite(out.first);
    for (double v : out.second) bad = bad || !std::isfinite(v);
    if (bad) *count += 1;
    return out;
  };
}

// The vector must be empty when the run starts, since a gradient already in it is kept.
lb::Objective keeping_first_gradient(lb::Objective inner, std::vector<double>* first) {
  return [inner = std::move(inner), first](std::span<const double> w) {
    auto out = inner(w);
    if (first->empty()) *first = out.second;
    return out;
  };
}

template <class F>
std::optional<error::AlgoError> stuck_at_zero_refusal(std::span<const double> x, std::span<const double> first,
                                                      size_t penalised, std::string_view estimator) {
  const size_t n = std::min({penalised, x.size(), first.size()});
  bool moved = false, pulled = false;
  for (size_t i = 0; i < n; ++i) {
    moved = moved || x[i] != 0.0;
    pulled = pulled || (first[i] != 0.0 && std::isfinite(first[i]));
  }
  // Zero coefficients are refused only if the first gradient had a finite non-zero pull on them;
  // with no such pull, zero is a legitimate answer.
  if (moved || !pulled) return std::nullopt;
  return error::AlgoError::Underflow(estimator, kSettingsInUnits, std::is_same_v<F, float>);
}

// Non-finite evaluations count against a run only if its line search failed and it was not
// accepted, so a run that recovered from an overflowing trial step still stands. Overflow is
// tested before convergence, so it is the error reported when both apply.
template <class F>
std::optional<error::AlgoError> lbfgs_fit_refusal(const lb::LbfgsResult& run, size_t max_iter, size_t non_finite,
                                                  std::string_view estimator, std::string_view what) {
  const bool accepted = lbfgs_fit_accepted<F>(run, max_iter);
  if (run.stop == lb::LbfgsStop::NonFiniteStart || !std::isfinite(run.f) || !std::isfinite(run.grad_norm) ||
      (!accepted && run.stop == lb::LbfgsStop::LineSearchFailed && non_finite > 0))
    return error::overflow_error<F>(estimator, what);
  if (!accepted) return error::AlgoError::FailedToConverge(estimator, max_iter);
  return std::nullopt;
}

template <class F>
bool finite_in(std::span<const double> values) {
  for (double v : values)
    if (!std::isfinite(F(v))) return false;
  return true;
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
  // Relative to the starting gradient, and inclusive, so a start already at zero gradient is
  // accepted.
  if (run.grad_norm <= lbfgs_resolution_bound<F>() * run.grad_norm0) return true;
  // A failed search whose direction promised less than 64 ulps of the loss.
  const double ulps = 64.0 * double(std::numeric_limits<F>::epsilon());
  // For float the factor is 2^-17, so a loss of 1000 accepts a promised decrease up to about
  // 0.0076.
  if (run.stop == lb::LbfgsStop::LineSearchFailed && -run.slope <= ulps * std::fabs(run.f)) return true;
  // Using up the iterations counts only with convergence: under a limit of 100, a stop at 40
  // passes, while one at 100 needs the converged flag.
  return run.stop != lb::LbfgsStop::LineSearchFailed && (run.iterations < max_iter || run.converged);
}

template std::vector<double> column_sums_of_squares<float>(std::span<const float>, size_t, size_t);
template std::vector<double> column_sums_of_squares<double>(std::span<const double>, size_t, size_t);
template double column_log2_sum_of_squares<float>(std::span<const float>, size_t, size_t, size_t);
template double column_log2_sum_of_squares<double>(std::span<const double>, size_t, size_t, size_t);
template std::optional<error::AlgoError> lbfgs_fit_refusal<float>(const lb::LbfgsResult&, size_t, size_t,
                                                                  std::string_view, std::string_view);
template std::optional<error::AlgoError> lbfgs_fit_refusal<double>(const lb::LbfgsResult&, size_t, size_t,
                                                                   std::string_view, std::string_view);
template std::optional<error::AlgoError> stuck_at_zero_refusal<float>(std::span<const double>,
                                                                     std::span<const double>, size_t,
                                                                     std::string_view);
template std::optional<error::AlgoError> stuck_at_zero_refusal<double>(std::span<const double>,
                                                                      std::span<const double>, size_t,
                                                                      std::string_view);
template bool finite_in<float>(std::span<const double>);
template bool finite_in<double>(std::span<const double>);
template bool lbfgs_fit_accepted<float>(const lb::LbfgsResult&, size_t);
template bool lbfgs_fit_accepted<double>(const lb::LbfgsResult&, size_t);

}  // namespace zorv_algos::linear
