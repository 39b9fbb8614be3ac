// Linear support-vector classification, and the primal fit it shares with
// the regressor (linear_svr): an L2-regularised squared loss over an
// augmented design matrix whose last column is `intercept_scaling` (with an
// intercept), minimised from zero by L-BFGS:
//   classifier  ½‖w‖² + C·Σᵢ max(0, 1 − yᵢ·x̃ᵢ·w)²            (yᵢ = ±1)
//   regressor   ½‖w‖² + C·Σᵢ max(0, |yᵢ − x̃ᵢ·w| − ε)²
// The intercept weight is penalised like the others; the reported intercept
// is intercept_scaling times it. The `loss` and `penalty` options are
// validated and kept but select nothing: every fit minimises the above.
#pragma once
#include <concepts>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "algos/linear/linear_fields.hpp"
#include "algos/linear/sgd_config.hpp"

namespace zorv_algos::linear {

using sgd_config::Loss;
using sgd_config::Penalty;

inline constexpr std::string_view kLinearSvcName = "linear_svc";

enum class SvmLoss { SquaredHinge, SquaredEpsilonInsensitive };

// The objective the minimiser calls: for w (p values) the value above and
// its gradient w + C·X̃ᵀs, the two products on the device (X̃·w, then X̃ᵀs)
// and the loss pass on the host in f64. A failed device step stores its
// error in `error_slot` (the first one only) and returns the largest finite
// f64 with a zero gradient; once an error is stored every later call returns
// that at once. Every per-evaluation buffer goes back to the pool.
template <class F>
struct SvmObjective {
  std::optional<PrimError>* error_slot;
  size_t n_params;
  BufferPool* pool;
  const DeviceArray<F>* design;  // rows × n_params, row-major
  size_t n_rows;
  std::span<const double> targets;
  double c;
  double epsilon;
  SvmLoss loss;

  std::pair<double, std::vector<double>> operator()(std::span<const double> w) const;
};

// Reads x back, builds and uploads X̃, runs L-BFGS from zero with the
// family's settings (lbfgs_fit_options: scale-free tests, gtol = max(tol,
// 1e-12) relative to the first gradient, a NaN tol giving 1e-12, and each
// weight scaled by √(1 + 2C·Σᵢ x̃ᵢⱼ²) to a power of two).
// A column whose 1 + 2C·Σᵢ x̃ᵢⱼ² overflows a double takes its scale from the
// logarithm of the sum (power_of_two_sqrt_log2). The objective forms X̃ᵀs in
// F, and again from s divided by a power of two when that product overflows.
// Then, in order: a minimiser error, then a stored objective error, wrapped;
// lbfgs_fit_refusal with "the loss of this data" (overflow where the start or
// the end is not finite or a failed run met non-finite evaluations, else
// FailedToConverge(estimator, max_iter)); weights that never left their zero
// start although pulled from it (stuck_at_zero_refusal); coefficients or an
// intercept that do not fit in F are overflow_error<F>(estimator, "the
// coefficients").
// Returns coef_ (cols values) and intercept_ (one value) with the host values
// uploaded into them; X̃ goes back to the pool on every path.
template <class F>
AlgoResult<LinearFields<F>> svm_lbfgs_fit(BufferPool& pool, const DeviceArray<F>& x, std::span<const double> y,
                                          size_t rows, size_t cols, double c, double intercept_scaling, double tol,
                                          bool fit_intercept, size_t max_iter, std::string_view estimator,
                                          SvmLoss loss, double epsilon);

// The hyperparameters both linear SVMs carry (the regressor adds epsilon).
// `loss` and `penalty` are validated and kept; `intercept_scaling`,
// `max_iter` and `tol` are taken as they are.
struct SvmHyper {
  Loss loss = Loss::SquaredHinge;
  Penalty penalty = Penalty::L2;
  double C = 1.0;
  double intercept_scaling = 1.0;
  bool fit_intercept = true;
  size_t max_iter = 1000;
  double tol = 1e-4;
};

// C > 0 (InvalidC; NaN fails), a loss of the two allowed
// (InvalidLossForEstimator), a penalty other than elasticnet (UnknownPenalty
// "elasticnet (<Class> supports only l1/l2)").
BuildResult<void> check_svm(std::string_view estimator, std::string_view class_name, const SvmHyper& h,
                            Loss allowed_a, Loss allowed_b);

template <class F, class S = Unfit>
struct LinearSVC : LinearFields<F> {
  SvmHyper hyper;
  std::vector<int64_t> classes_;  // the two labels, ascending; classes_[1] is the positive class
  size_t n_features = 0;

  // Labels of device rows: classes_[1] where x_i·coef_ + intercept_ ≥ 0,
  // else classes_[0]. Checks, in order: cols = n_features (else the wrapped
  // DimensionMismatch "n_features" (cols, n_features)); the fitted arrays
  // present; the x shape; len(coef_) = cols. The caller hands finite input.
  AlgoResult<std::vector<int32_t>> predict_labels(BufferPool& pool, const DeviceArray<F>& x, size_t rows,
                                                  size_t cols) const
    requires std::same_as<S, Fitted>;
};

struct LinearSVCBuilder {
  SvmHyper hyper;  // loss hinge or squared_hinge (the default)

  template <class F>
  BuildResult<LinearSVC<F>> build() const;
};

// Errors, in order: the x shape; the target's presence and length; the
// two-class label rules (binary_labels); then svm_lbfgs_fit's. The larger
// label is the positive class (+1).
template <class F>
AlgoResult<LinearSVC<F, Fitted>> fit(LinearSVC<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                     const DeviceArray<F>* y, size_t rows, size_t cols);

}  // namespace zorv_algos::linear
