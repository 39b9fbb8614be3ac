// The coordinate-descent fit shared by Lasso and ElasticNet: checks the
// penalties and shapes, centres x and y on the host (column means in f64),
// hands the centred problem to the solver (with its host copy, so that the
// solver reads nothing back) with the penalties scaled by the row count, and
// forms the intercept from the means.
#pragma once
#include <string_view>
#include <utility>

#include "algos/linear/linear_fields.hpp"

namespace zorv_algos::linear {

// Checks, in order: alpha >= 0 (InvalidAlpha), 0 <= l1_ratio <= 1
// (InvalidL1Ratio), the x shape, len(y) = rows (the wrapped ShapeMismatch
// "y"). Then minimises
//   (1/(2n))·‖yc − Xc·w‖² + alpha·l1_ratio·‖w‖₁ + ½·alpha·(1 − l1_ratio)·‖w‖²
// by cd_solve with l1 = (alpha·l1_ratio)·n, l2 = ((1 − l1_ratio)·alpha)·n,
// `tol` and `max_iter` (0 means 1000); an l1 or l2 past the range of a
// double (an infinite alpha, or alpha·n overflowing) gives the exact
// minimiser, every coefficient 0, without a solve. Centred values whose largest sums
// (n·max|xc|·max|yc|, n·max|yc|²) come within 2^16 of F's range are first
// divided by powers of two near their largest magnitudes, when no value
// falls below 2^(min_exponent/2) on the way, and the penalties with them
// (l1·2^−(ex+ey), l2·2^−2ex): the same problem, whose solution times
// 2^(ey−ex) is the coefficients. Sums that still overflow (the solver's
// Overflow, or its NonFinite when x and y are finite: centring overflowed) are
// overflow_error<F>(estimator) (kProductsOfData); coefficients
// or an intercept that do not fit in F are overflow_error<F>(estimator,
// "the coefficients"); a NoConvergence (a non-finite penalty) is
// FailedToConverge(estimator, max_iter), any other solver error (NonFinite
// for non-finite input among them) the wrapped primitive error. Returns
// coef_ and intercept_ with the host values uploaded into them: intercept =
// mean(y) − Σ mean_j·w_j with `fit_intercept`, else 0. x and y are read on
// the host from `host` where it holds them, else read back once.
template <class F>
AlgoResult<LinearFields<F>> cd_fit(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& y, size_t rows,
                                   size_t cols, double alpha, double l1_ratio, double tol, bool fit_intercept,
                                   size_t max_iter, std::string_view estimator, const HostInput<F>& host = {});

}  // namespace zorv_algos::linear
