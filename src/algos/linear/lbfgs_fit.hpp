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
#include <span>
#include <type_traits>
#include <vector>

#include "prims/lbfgs.hpp"

namespace zorv_algos::linear {

// Per column of a row-major rows × cols host matrix, Σᵢ xᵢⱼ² in f64 (f32
// values widened), rows in order.
template <class F>
std::vector<double> column_sums_of_squares(std::span<const F> x, size_t rows, size_t cols);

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
