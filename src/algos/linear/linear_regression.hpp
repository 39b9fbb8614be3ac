// Ordinary least squares with an optional intercept, minimum-norm on
// rank-deficient, collinear and wide inputs. Two routes by size:
// - direct SVD, when max(rows, cols) ≤ 256: the data are centred on the host
//   and solved through a thin SVD of the centred matrix (at most 64 in its
//   smaller dimension);
// - Gram+eig, for taller inputs of at most 64 features: centring, XᵀX and Xᵀy
//   on the device, then XᵀX inverted through its eigen-decomposition. An f32
//   Gram matrix would lose every direction past cond(X) ≈ 2^12, so f32 data
//   have their sums formed wider: in f64 on a device with 64-bit floats (the
//   means, XᵀX and Xᵀy of the centred data in one f64 pass each, the
//   eigen-decomposition and the solve in f64), else in pairs of floats
//   (about 2^-48 per operation) decomposed and solved in double on the host;
//   the weights are rounded once to f32. Only where the blocks of those
//   kernels exceed the device's loop budget does f32 keep f32 sums, of data
//   centred by f32 means: where what those leave in the centred data would
//   move the intercept by more than its own rounding, a second pass over the
//   centred data adds it to the means.
// Directions below a relative cut-off are dropped, not inverted. Where the
// factorisation's own solve may err by more than 2^-40 relative (cond·eps
// through the SVD, cond²·eps through a Gram matrix in F: f64 data past
// cond ≈ 90, plain f32 sums always), the weights are refined on the data by
// the corrected semi-normal equations, r = y − X·w and w += (XᵀX)⁺·Xᵀr with
// r and Xᵀr device products, to the accuracy of a QR or SVD solve in F: on
// the SVD route on the design rotated by its right singular vectors (whose
// columns are orthogonal, so that each sum errs in proportion to its own
// column), on the f64 Gram route on the centred data, and for plain f32 sums
// on the design rotated by the Gram matrix's eigenvectors, whose own f32
// Gram matrix gives (XᵀX)⁺ with its small eigenvalues' relative accuracy.
// f32 data on the SVD route are refined instead on their own f64 (or pair)
// sums, by conjugate gradients preconditioned by the SVD, to the
// least-squares fit of the f32 data rounded once. Refinement moves the
// weights only within the kept directions: the cut ones stay cut. The fit does
// not depend on any one column's units: both routes solve the design with
// each column multiplied by the power of two that brings its norm (after
// centring) near the largest column's, an exact scaling taken back on the
// coefficients, so that a column in small units keeps its direction; a
// design whose columns share one power of two is solved as given, and a
// column that is zero or constant to F's precision is not scaled. The norms
// come from the host-centred columns (SVD route) and the Gram diagonal
// (Gram+eig route). On the Gram+eig route, finite data whose products leave
// the range of the sums (F, or the pairs of floats; f32 sums past about 1e38,
// data past about 1e19), above it or below it, are solved again from copies
// whose columns are scaled by powers of two. LR_PROFILE prints the phase
// times of the Gram+eig route to standard error.
#pragma once
#include <concepts>

#include "algos/linear/linear_fields.hpp"

namespace zorv_algos::linear {

inline constexpr std::string_view kLinearRegressionName = "linear_regression";
inline constexpr size_t kDirectSvdBound = 256;
inline constexpr size_t kGramMaxDim = 64;  // MAX_DIM

template <class F, class S = Unfit>
struct LinearRegression : LinearFields<F> {
  bool fit_intercept = true;

  F intercept(const BufferPool& pool) const
    requires std::same_as<S, Fitted>
  {
    return read_first(pool, this->intercept_, "intercept_", "LinearRegression<F, Fitted>");
  }
};

// No validation: the estimator is made from the builder directly.
struct LinearRegressionBuilder {
  bool fit_intercept = true;
  template <class F>
  LinearRegression<F> make() const {
    LinearRegression<F> e;
    e.fit_intercept = fit_intercept;
    return e;
  }
};

// Whether the eigenvalue λ (clamped at 0; NaN counts as 0) of XᵀX is kept
// when the largest is λ₀: √λ above t = 0.5e-6·√max(λ₀, 0) (relative only,
// as on the SVD route, so that the choice does not depend on the data's
// units; half of 1e-6 for the powers of two the columns are scaled by). The
// f32 rule is for the eigenvalues of a Gram matrix of f32 products whose
// small eigenvalues keep their relative accuracy (the rotated design's of
// the plain f32 sums): √λ above 2^10·eps_f32·√λ₀, clear of the f32 rounding
// of the products that a collinear column's direction is left with (a few
// eps_f32·√λ₀) and of every direction of a design whose unit-norm condition
// number is below 4e3. An f32 fit whose sums are formed in f64 or in pairs
// of floats takes the f64 rule.
template <class F>
bool keep_eigenvalue(double lambda, double lambda0);

// Errors, in order: the x shape; the target's presence and length; on the
// Gram+eig route more than 64 features (GramEigCapExceeded); on the SVD route
// a smaller dimension over 64 (the SVD's ShapeMismatch "a"); failures of the
// primitives, wrapped; coefficients that do not fit in F (the overflow
// refusal: "estimator 'linear_regression': the coefficients overflow in
// float32: pass float64 or scaled data"). The routes that work on host
// copies of x and y take them from `host` where it holds them, else read
// them back once.
template <class F>
AlgoResult<LinearRegression<F, Fitted>> fit(LinearRegression<F, Unfit> est, BufferPool& pool,
                                            const DeviceArray<F>& x, const DeviceArray<F>* y, size_t rows,
                                            size_t cols, const HostInput<F>& host = {});

}  // namespace zorv_algos::linear
