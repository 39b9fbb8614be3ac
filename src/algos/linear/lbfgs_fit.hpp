// What the L-BFGS fits of the linear family (logistic regression and the
// two linear SVMs) share: the minimiser's settings, the diagonal scale that
// takes the data's units out of the run, and the rule that says whether a
// finished run is a fit.
//
// Each run works on its parameters multiplied by a power of two each, near
// the square root of the Hessian's diagonal there over a reference
// curvature, so that the data's units no longer shape the run. The SVM
// losses carry the units of C and of the target, so their stopping tests are
// scale-free (relative to the first gradient's size and to the loss); the
// mean cross-entropy has no units, and on the scaled parameters the
// logistic fit keeps absolute tests. Features multiplied by s (with C and
// the intercept's column rescaled to keep the problem the same) then give
// the same run on the same scaled parameters, bit for bit when s is a power
// of two: the fit is the same model in the new units.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "algos/error.hpp"
#include "prims/lbfgs.hpp"

namespace zorv_algos::linear {

// Per column of a row-major rows × cols host matrix, Σᵢ xᵢⱼ² in f64 (f32
// values widened), rows in order.
template <class F>
std::vector<double> column_sums_of_squares(std::span<const F> x, size_t rows, size_t cols);

// log2(Σᵢ xᵢⱼ²) of column j, from the column divided by a power of two near
// its largest magnitude, so that it is finite where the plain sum of squares
// overflows; −inf for an all-zero column.
template <class F>
double column_log2_sum_of_squares(std::span<const F> x, size_t rows, size_t cols, size_t j);

// 2^round(½·log2_r) with the exponent held within ±1000: the power of two
// near √r given log2 r, for a curvature r too large for a double (the plain
// power_of_two_sqrt holds its exponent within ±500).
double power_of_two_sqrt_log2(double log2_r);

// The objective `inner` with a count of its evaluations whose loss or
// gradient is NaN or infinite (the minimiser rejects such points; a run that
// met them and still failed is refused as an overflow, not as a run short of
// iterations).
zorv_prims::lbfgs::Objective counting_non_finite(zorv_prims::lbfgs::Objective inner, size_t* count);

// The same objective, keeping the gradient of its first evaluation (the
// start's) in `*first`.
zorv_prims::lbfgs::Objective keeping_first_gradient(zorv_prims::lbfgs::Objective inner, std::vector<double>* first);

// What the refusal of a fit that could not leave its start names: the
// settings (a penalty) measured in the data's units.
inline constexpr std::string_view kSettingsInUnits = "the settings in these units";

// The refusal of a finished run that never moved its first `penalised`
// parameters (the weights) from their zero start although the start's
// gradient `first` along them was not zero: every decrease the fit could
// make lies below the resolution of its loss, as when the penalty outweighs
// the loss by more than the width resolves (C far too small for the data's
// units), and its zeros are not the minimiser. The underflow refusal
// (AlgoError::Underflow(estimator, kSettingsInUnits)), or none.
template <class F>
std::optional<error::AlgoError> stuck_at_zero_refusal(std::span<const double> x, std::span<const double> first,
                                                      size_t penalised, std::string_view estimator);

// The refusal of a finished run, or none when it is a fit
// (lbfgs_fit_accepted). A start whose loss or first gradient is not finite,
// a final loss or gradient that is not, and a refused run whose line search
// failed after meeting non-finite evaluations (`non_finite` > 0: no step
// could be judged) are overflow_error<F>(estimator, what); any other refused
// run (one that ran out of iterations, or whose search failed on finite
// values) is FailedToConverge(estimator, max_iter).
template <class F>
std::optional<error::AlgoError> lbfgs_fit_refusal(const zorv_prims::lbfgs::LbfgsResult& run, size_t max_iter,
                                                  size_t non_finite, std::string_view estimator,
                                                  std::string_view what);

// Whether every value is finite once rounded to F (coefficients held as F).
template <class F>
bool finite_in(std::span<const double> values);

// max_ls 50, ftol 2⁻⁴⁶, and the caller's iteration limit, gradient
// tolerance, scale and choice of scale-free tests.
zorv_prims::lbfgs::LbfgsOptions lbfgs_fit_options(size_t max_iter, double gtol, std::vector<double> scale,
                                                  bool scale_free);

// The bound ½·√eps_F, relative to the first gradient's size, under which a
// run that could not improve its loss any further has reached the
// resolution of F's loss: 2⁻²⁷ for f64, 2^−12.5 for f32.
template <class F>
constexpr double lbfgs_resolution_bound() {
  return std::is_same_v<F, float> ? 0.00017263349150062197 : 7.450580596923828e-09;
}

// Whether a finished run is a fit, in order: never when its start was not
// finite; always when grad_norm ≤ lbfgs_resolution_bound<F>()·grad_norm0;
// a failed line search when its direction promised a decrease −slope of at
// most 64·eps_F·|f| (the loss of an F evaluation cannot show it); otherwise
// when it did not end on a failed line search and it converged or stopped
// before `max_iter` iterations.
template <class F>
bool lbfgs_fit_accepted(const zorv_prims::lbfgs::LbfgsResult& run, size_t max_iter);

}  // namespace zorv_algos::linear
