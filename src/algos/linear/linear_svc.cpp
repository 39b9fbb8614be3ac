/*
 * Trains linear models under two squared margin losses and labels rows with the resulting
 * classifier. fit turns a two-class target into signed targets, and svm_lbfgs_fit, which the
 * regressor calls too, builds the design matrix, scales the parameters and lets L-BFGS call
 * SvmObjective. The objective can only answer the minimiser with a number and a gradient, so a
 * device error travels through a shared slot that svm_lbfgs_fit reads once the run is over. The
 * fitted coefficients are kept both on the device and on the host, and predict_labels scores with
 * the device copies.
 */
#include "algos/linear/linear_svc.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "algos/linear/lbfgs_fit.hpp"
#include "core/float_cast.hpp"
#include "prims/gemm.hpp"
#include "prims/lbfgs.hpp"
#include "prims/linear_predict.hpp"

namespace zorv_algos::linear {

namespace {

using zorv_prims::gemm::gemm;
namespace lb = zorv_prims::lbfgs;

// Finite rather than infinite, so the minimiser still gets an ordinary number after a failed
// device step. The stored error, not this value, is what the fit reports.
constexpr double kSentinel = std::numeric_limits<double>::max();
constexpr std::string_view kLossOverflow = "the loss of this data";

}  // namespace

template <class F>
std::pair<double, std::vector<double>> SvmObjective<F>::operator()(std::span<const double> w) const {
  // The zero gradient has the full length n_params, so even a failed evaluation returns a result
  // of the shape the minimiser works with.
  auto fail = [&](PrimError e) {
    if (!*error_slot) *error_slot = std::move(e);
    return std::pair{kSentinel, std::vector<double>(n_params, 0.0)};
  };
  if (*error_slot) return {kSentinel, std::vector<double>(n_params, 0.0)};
  BufferPool& p = *pool;

  // The device product sees w rounded to F, while the penalty and the w term of the gradient
  // further down use the unrounded doubles.
  auto wd = upload_rounded<F>(p, w);
  if (!wd) return fail(wd.error());
  // Each raw array is wrapped before the next call that can fail, so the early returns below
  // cannot leave it outside the pool.
  ScopedArray<F> wdev(p, std::move(*wd));
  auto md = gemm<F>(p, *design, n_rows, n_params, wdev.get(), n_params, 1, false, false);
  if (!md) return fail(md.error());
  ScopedArray<F> mdev(p, std::move(*md));
  auto m_read = mdev.read("linear_svm");
  if (!m_read) return fail(m_read.error());
  const std::vector<F> m = std::move(*m_read);
  // The scores are on the host by now, so their device buffer goes back before the second product
  // asks for its own.
  mdev.take().release(p);

  // Loss pass in f64, rows in order; s rounded to F for the second product.
  double sum = 0.0;
  std::vector<F> s(n_rows);
  // The unrounded copy of s is what the second attempt at the product rescales; by then the values
  // in s may already have been rounded past F's range.
  std::vector<double> s64(n_rows);
  for (size_t j = 0; j < n_rows; ++j) {
    const double mj = double(m[j]), yj = targets[j];
    double sj = 0.0;
    // With y = 1 and a score of 0.25, z is 0.75, so the row adds 0.5625 to the sum and s is −1.5,
    // the derivative of z² by the score. A score of 2 gives z = −1, and the row adds nothing to
    // either. The factor C is left out of both and applied once at the end.
    if (loss == SvmLoss::SquaredHinge) {
      const double z = 1.0 - yj * mj;
      if (z > 0.0) {
        sum += z * z;
        sj = (yj * -2.0) * z;
      }
    } else {
      // With y = 3, a score of 1 and epsilon 0.5, r is 2 and z is 1.5: the row adds 2.25 and s is
      // −3, which pushes the score up. A score of 5 gives r = −2 and s = +3. A residual inside the
      // tube leaves s at 0.
      const double r = yj - mj;
      const double z = std::fabs(r) - epsilon;
      if (z > 0.0) {
        sum += z * z;
        sj = r >= 0.0 ? z * -2.0 : z * 2.0;
      }
    }
    s[j] = F(sj);
    s64[j] = sj;
  }
  // X̃ᵀs in F, times 2^shift: a product that overflows F (or an s past F's
  // range) is formed again from s divided by a power of two near its largest
  // magnitude (exact but for entries that become subnormal), and the power
  // put back in f64.
  int shift = 0;
  // Captures s by reference, so the second call multiplies the rescaled values without being
  // passed anything new.
  auto product = [&]() -> PrimResult<std::vector<F>> {
    ZORV_TRY(auto sd, ScopedArray<F>::from_host(p, std::span<const F>(s)));
    ZORV_TRY(auto gd, gemm<F>(p, *design, n_params, n_rows, sd.get(), n_rows, 1, true, false));
    ScopedArray<F> gdev(p, std::move(gd));
    return gdev.read("linear_svm");
  };
  auto gp = product();
  if (!gp) return fail(gp.error());
  std::vector<F> g = std::move(*gp);
  if (!std::all_of(g.begin(), g.end(), [](F v) { return std::isfinite(v); })) {
    double smax = 0.0;
    for (double v : s64) smax = std::max(smax, std::fabs(v));
    // frexp writes smax as a fraction in [0.5, 1) times 2^shift, so after the division no entry
    // exceeds 1 in magnitude. With smax = 6 the fraction is 0.75 and shift is 3, and an s of 6
    // becomes 0.75.
    std::frexp(smax, &shift);
    for (size_t j = 0; j < n_rows; ++j) s[j] = F(std::ldexp(s64[j], -shift));
    auto again = product();
    if (!again) return fail(again.error());
    g = std::move(*again);
  }

  double penalty = 0.0;
  for (size_t i = 0; i < n_params; ++i) penalty += w[i] * w[i];
  penalty = 0.5 * penalty;
  std::vector<double> grad(n_params);
  // The power is restored in double, where an entry past float's range still fits: g = 0.5 with
  // shift = 130 gives 2^129. A shift of 0 means that g already has its true size.
  if (shift == 0)
    for (size_t i = 0; i < n_params; ++i) grad[i] = c * double(g[i]) + w[i];
  else
    for (size_t i = 0; i < n_params; ++i) grad[i] = c * std::ldexp(double(g[i]), shift) + w[i];
  return {penalty + c * sum, std::move(grad)};
}

// The design columns, the scales and theta share one order: positions 0 to cols − 1 are the
// features, and position cols, present only with an intercept, is the intercept's weight.
template <class F>
AlgoResult<LinearFields<F>> svm_lbfgs_fit(BufferPool& pool, const DeviceArray<F>& x, std::span<const double> y,
                                          size_t rows, size_t cols, double c, double intercept_scaling, double tol,
                                          bool fit_intercept, size_t max_iter, std::string_view estimator,
                                          SvmLoss loss, double epsilon) {
  const size_t p = fit_intercept ? cols + 1 : cols;
  std::vector<F> design;
  {
    // The enclosing block ends the life of this host copy of x before the augmented matrix is
    // uploaded.
    ZORV_TRY(const std::vector<F> xh, x.read(pool, estimator));
    if (!fit_intercept) {
      design = xh;
    } else {
      // Rows grow from cols to cols + 1 values. With cols = 2 and a scaling of 1, the rows (1, 2)
      // and (3, 4) are stored as 1, 2, 1, 3, 4, 1.
      design.resize(rows * p);
      const F kappa = F(intercept_scaling);
      for (size_t i = 0; i < rows; ++i) {
        std::copy(xh.begin() + i * cols, xh.begin() + (i + 1) * cols, design.begin() + i * p);
        design[i * p + cols] = kappa;
      }
    }
  }
  ZORV_TRY(auto dd, ScopedArray<F>::from_host(pool, std::span<const F>(design)));
  // The Hessian's diagonal, with every row in the loss, is 1 + 2C·Σᵢ x̃ᵢⱼ²;
  // each weight is scaled by its square root.
  // A diagonal past the range of a double is taken from its logarithm.
  std::vector<double> scale = column_sums_of_squares<F>(design, rows, p);
  for (size_t j = 0; j < p; ++j) {
    // With c = 1 and a column sum of 7.5, r is 16 and its root is 4. The logarithmic branch drops
    // the leading 1, which is negligible beside a term too large for a double.
    const double r = 1.0 + 2.0 * c * scale[j];
    scale[j] = std::isfinite(r) ? lb::power_of_two_sqrt(r)
                                : power_of_two_sqrt_log2(std::log2(2.0 * c) +
                                                         column_log2_sum_of_squares<F>(design, rows, p, j));
  }
  // Must stay after the loop above, whose logarithmic branch goes through the rows again. From
  // here on the minimisation needs only the device copy.
  design.clear();
  design.shrink_to_fit();

  std::optional<PrimError> slot;
  // Holds pointers to slot, pool and the uploaded design and a view of y, so all of them must
  // outlive the run. The initialisers follow the order of the struct's fields.
  const SvmObjective<F> objective{&slot, p, &pool, &dd.get(), rows, y, c, epsilon, loss};
  const double gtol = tol > 1e-12 ? tol : 1e-12;  // a NaN tol gives 1e-12
  size_t non_finite = 0;
  std::vector<double> first;
  // Both wrappers are given addresses of locals here, and the refusals after the run depend on
  // what was recorded there.
  const lb::Objective counted = keeping_first_gradient(counting_non_finite(objective, &non_finite), &first);
  auto run = lb::lbfgs_minimize(std::vector<double>(p, 0.0), counted,
                                lbfgs_fit_options(max_iter, gtol, std::move(scale), true));
  if (!run) return std::unexpected(AlgoError(run.error()));
  // The run can end without an error of its own even though a device step failed, because the
  // objective still answered it with a number. The slot is therefore read before any part of the
  // result is used.
  if (slot) return std::unexpected(AlgoError(*slot));
  if (auto refusal = lbfgs_fit_refusal<F>(*run, max_iter, non_finite, estimator, kLossOverflow))
    return std::unexpected(std::move(*refusal));
  // Every weight, the intercept's among them, is penalised.
  if (auto refusal = stuck_at_zero_refusal<F>(run->x, first, p, estimator)) return std::unexpected(std::move(*refusal));

  const std::span<const double> theta(run->x);
  // The last design column holds intercept_scaling, so the constant added to each score is that
  // scaling times its weight: 10 times 0.2 gives 2. The product is range-checked by itself, since
  // it can exceed F even when the weight does not.
  const double icpt_value = fit_intercept ? intercept_scaling * theta[cols] : 0.0;
  if (!finite_in<F>(theta.subspan(0, cols)) || !finite_in<F>(std::span<const double>(&icpt_value, 1)))
    return std::unexpected(error::overflow_error<F>(estimator, "the coefficients"));
  ZORV_TRY(auto coef, upload_rounded<F>(pool, theta.subspan(0, cols)));
  ZORV_TRY(auto intercept, upload_scalar<F>(pool, icpt_value));
  // The host values are converted from the same doubles as the uploads, so filling them needs no
  // readback.
  return LinearFields<F>::uploaded(std::move(coef), std::move(intercept),
                                   std::vector<F>(theta.begin(), theta.begin() + cols), F(icpt_value));
}

template <class F, class S>
AlgoResult<std::vector<int32_t>> LinearSVC<F, S>::predict_labels(BufferPool& pool, const DeviceArray<F>& x,
                                                                 size_t rows, size_t cols) const
  requires std::same_as<S, Fitted>
{
  if (cols != n_features)
    return std::unexpected(AlgoError(PrimError::DimensionMismatch("n_features", cols, n_features)));
  if (!this->coef_ || !this->intercept_) return std::unexpected(AlgoError::NotFitted(kLinearSvcName, "predict"));
  ZORV_CHECK(check_x_shape(x.len, rows, cols));
  // The coefficient length is checked apart from n_features because both are public fields that
  // could be set independently.
  if (this->coef_->len != cols)
    return std::unexpected(AlgoError(PrimError::DimensionMismatch("n_features", this->coef_->len, cols)));
  ZORV_TRY(auto dev, zorv_prims::linear_predict::linear_predict<F>(pool, x, *this->coef_, *this->intercept_, rows, cols));
  ScopedArray<F> scores(pool, std::move(dev));
  pool.readbacks += 1;
  ZORV_TRY(const auto host, scores.read(kLinearSvcName));
  std::vector<int32_t> labels(rows);
  // A NaN score fails the comparison and takes classes_[0]. With classes {3, 7}, a score of −0.2
  // gives 3 and a score of 0 gives 7.
  for (size_t i = 0; i < rows; ++i) labels[i] = int32_t(host[i] >= F(0) ? classes_[1] : classes_[0]);
  return labels;
}

BuildResult<void> check_svm(std::string_view estimator, std::string_view class_name, const SvmHyper& h,
                            Loss allowed_a, Loss allowed_b) {
  if (!(h.C > 0.0)) return std::unexpected(BuildError::InvalidC(estimator, h.C));
  if (h.loss != allowed_a && h.loss != allowed_b)
    return std::unexpected(BuildError::InvalidLossForEstimator(estimator, sgd_config::loss_name(h.loss)));
  if (h.penalty == Penalty::Elasticnet)
    return std::unexpected(
        BuildError::UnknownPenalty(std::string("elasticnet (") + std::string(class_name) + " supports only l1/l2)"));
  return {};
}

template <class F>
BuildResult<LinearSVC<F>> LinearSVCBuilder::build() const {
  ZORV_CHECK(check_svm(kLinearSvcName, "LinearSVC", hyper, Loss::Hinge, Loss::SquaredHinge));
  LinearSVC<F> e;
  e.hyper = hyper;
  return e;
}

template <class F>
AlgoResult<LinearSVC<F, Fitted>> fit(LinearSVC<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                     const DeviceArray<F>* y, size_t rows, size_t cols) {
  ZORV_CHECK(check_x_shape(x.len, rows, cols));
  // Has to come before y->read, because y is a pointer and this is where its presence is checked.
  ZORV_CHECK(check_target(kLinearSvcName, y, rows));
  ZORV_TRY(const std::vector<F> y_read, y->read(pool, kLinearSvcName));
  const std::vector<double> yh = zorv_core::float_cast::to_f64_vec<F>(y_read);
  ZORV_TRY(auto labels, binary_labels(kLinearSvcName, yh));
  // The objective keeps only a view of these values, so the vector must live until svm_lbfgs_fit
  // returns. With classes {0, 1}, the labels 0, 1, 1 become −1, +1, +1.
  const std::vector<double> targets = two_class_map<double>(labels.labels, labels.classes);
  const SvmHyper& h = est.hyper;
  // The loss is fixed here and not read from h.loss, so a builder set to Loss::Hinge gets the same
  // fit. The final 0.0 is epsilon, which the squared hinge branch does not read.
  ZORV_TRY(auto cw, svm_lbfgs_fit<F>(pool, x, targets, rows, cols, h.C, h.intercept_scaling, h.tol, h.fit_intercept,
                                     h.max_iter, kLinearSvcName, SvmLoss::SquaredHinge, 0.0));
  LinearSVC<F, Fitted> out;
  out.fields() = std::move(cw);
  out.hyper = h;
  // The classes can be moved out only now, after two_class_map has used them.
  out.classes_ = std::move(labels.classes);
  out.n_features = cols;
  return out;
}

// The template bodies live in this source file, so other files can link only against the
// instantiations listed here, for float and double.
#define ZORV_LINEAR_SVC(F)                                                                                        \
  template struct SvmObjective<F>;                                                                                \
  template AlgoResult<LinearFields<F>> svm_lbfgs_fit<F>(                                                          \
      BufferPool&, const DeviceArray<F>&, std::span<const double>, size_t, size_t, double, double, double, bool,  \
      size_t, std::string_view, SvmLoss, double);                                                                 \
  template AlgoResult<std::vector<int32_t>> LinearSVC<F, Fitted>::predict_labels(      \
      BufferPool&, const DeviceArray<F>&, size_t, size_t) const;                                                     \
  template BuildResult<LinearSVC<F>> LinearSVCBuilder::build<F>() const;                                          \
  template AlgoResult<LinearSVC<F, Fitted>> fit<F>(LinearSVC<F, Unfit>, BufferPool&, const DeviceArray<F>&,       \
                                                   const DeviceArray<F>*, size_t, size_t);
ZORV_LINEAR_SVC(float)
ZORV_LINEAR_SVC(double)
#undef ZORV_LINEAR_SVC

}  // namespace zorv_algos::linear
