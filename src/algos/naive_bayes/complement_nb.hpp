// Complement naive Bayes: per-class weights learnt from the feature totals of
// all other classes; rows are scored by one device product.
#pragma once
#include "algos/naive_bayes/discrete.hpp"

namespace zorv_algos::naive_bayes::complement_nb {

using namespace nb_common;
using typestate::Fitted;
using typestate::Unfit;

inline constexpr std::string_view kName = "complement_nb";

// The state parameter S gates scoring: joint_log_likelihood_host and predict_labels_host exist
// only for the Fitted type, which fit returns as a new object. An Unfit value carries the settings
// alone, with both optionals below empty.
template <class F, class S = Unfit>
struct ComplementNB {
  double alpha = 1.0;
  bool force_alpha = true;
  bool fit_prior = true;
  std::optional<std::vector<double>> class_prior;
  bool norm = false;
  size_t n_features = 0;
  std::vector<int64_t> classes_;
  // One row per class, entry c * cols + j, the rows in the order of classes_. Both the normed and
  // the plain weights are signed so that a larger score favours the class.
  std::optional<DeviceArray<F>> feature_weights;
  std::optional<std::vector<double>> class_log_prior;

  AlgoResult<void> check_input(size_t len, size_t rows, size_t cols) const {
    return check_prediction_input(kName, feature_weights && class_log_prior, len, rows, cols, n_features);
  }

  // The prior is added only when there is a single class. With two or more, class_log_prior has no
  // effect on the scores, whatever fit_prior and class_prior say.
  AlgoResult<std::vector<double>> joint_log_likelihood_host(BufferPool& pool, std::span<const F> x, size_t rows,
                                                            size_t cols) const
    requires std::same_as<S, Fitted>
  {
    ZORV_CHECK(check_input(x.size(), rows, cols));
    const size_t nc = classes_.size();
    ZORV_TRY(auto p, discrete::host_scores<F>(pool, x, rows, cols, *feature_weights, nc));
    if (nc == 1)
      for (size_t i = 0; i < rows; ++i) p[i] = p[i] + (*class_log_prior)[0];
    return p;
  }

  // The class of largest score: the scores negated, then the smallest taken.
  AlgoResult<std::vector<int32_t>> predict_labels_host(BufferPool& pool, std::span<const F> x, size_t r,
                                                       size_t c) const
    requires std::same_as<S, Fitted>
  {
    ZORV_TRY(auto jll, joint_log_likelihood_host(pool, x, r, c));
    ZORV_CHECK(zorv_device::host_parallel::for_ranges_or_stop("nb.negate", jll.size(), kMinStepsPerWorker, 1,
                                                              [&](size_t b, size_t e) {
                                                                for (size_t i = b; i < e; ++i) jll[i] = -jll[i];
                                                              }));
    ZORV_TRY(auto labels, argmin_decode(jll, classes_));
    return labels;
  }

  ZORV_NB_PROBA_MEMBERS(F, S)
};

struct ComplementNBBuilder {
  double alpha = 1.0;
  bool force_alpha = true;
  bool fit_prior = true;
  std::optional<std::vector<double>> class_prior_;
  bool norm = false;

  ComplementNBBuilder& class_prior(std::optional<std::vector<double>> p) {
    class_prior_ = std::move(p);
    return *this;
  }
  template <class F>
  BuildResult<ComplementNB<F>> build() && {
    // A view into class_prior_, so the validation that reads it has to come before the vector is
    // moved into the estimator.
    std::optional<std::span<const double>> cp;
    if (class_prior_) cp = std::span<const double>(*class_prior_);
    ZORV_TRY(double a, validate_discrete_alpha(kName, force_alpha, cp, alpha));
    ComplementNB<F> e;
    // The alpha returned by the validation is the one fit uses, not the builder's own field.
    e.alpha = a;
    e.force_alpha = force_alpha;
    e.fit_prior = fit_prior;
    e.class_prior = std::move(class_prior_);
    e.norm = norm;
    return e;
  }
};

// `host` holds the values that `x` and `y` were uploaded from where the
// caller has them (HostInput); otherwise the arrays are read back.
template <class F>
AlgoResult<ComplementNB<F, Fitted>> fit(ComplementNB<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                        const DeviceArray<F>* y, size_t rows, size_t cols,
                                        const HostInput<F>& host = {}) {
  ZORV_CHECK(check_fit_inputs(kName, x, y, rows, cols));
  ZORV_TRY(const auto xs, read_host_values(pool, x, host.x, "complement_nb.fit"));
  ZORV_TRY(auto dec, decode_classes<F>(kName, pool, *y, rows, host.y));
  const size_t nc = dec.n_classes;
  ZORV_CHECK(check_class_prior(kName, "class_prior", est.class_prior, nc));
  const uint8_t ops[] = {0};
  ZORV_TRY(auto reduced, grouped_reduce_host<F>(pool, xs.span(), rows, cols, dec.class_of_row, nc, ops));
  // Rewrites reduced[0] in place, so it has to run before the totals are formed: an infinite sum
  // would make total minus class sum inf - inf, which is NaN.
  ZORV_CHECK(discrete::widen_overflowed_sums<F>(xs.span(), rows, cols, dec.class_of_row, reduced[0]));
  const auto& fc = reduced[0];
  auto count = class_counts(dec.class_of_row, nc);
  // Summing over all classes once lets each complement be had by one subtraction instead of a pass
  // over the other classes.
  std::vector<double> total(cols, 0.0);
  for (size_t c = 0; c < nc; ++c)
    for (size_t j = 0; j < cols; ++j) total[j] += fc[c][j];
  std::vector<F> w(nc * cols);
  std::vector<double> comp(cols), share(cols);
  for (size_t c = 0; c < nc; ++c) {
    // Negative zero is the exact identity of floating-point addition, so the start value leaves
    // even the sign of a zero sum alone.
    double s = -0.0;
    for (size_t j = 0; j < cols; ++j) {
      // With alpha 1, totals (4, 6) and class sums (1, 5), comp is (4, 2) and s is 6. The logs of
      // 4/6 and 2/6 are about -0.405 and -1.099, so the plain weights are 0.405 and 1.099: the
      // feature rarer outside the class weighs more.
      comp[j] = (est.alpha + total[j]) - fc[c][j];
      s += comp[j];
    }
    // Written as a negation so that a NaN sum is refused as well. A single class with alpha 0 ends
    // here, since its total equals its own sums and every comp is 0.
    if (!(s > 0.0))
      return std::unexpected(AlgoError::Refused(
          kName, zorv_core::format::fill("alpha = 0 leaves the classes other than {} without counts (the "
                                         "complement's probabilities are 0/0): pass alpha > 0",
                                         {std::to_string(dec.classes[c])})));
    for (size_t j = 0; j < cols; ++j) share[j] = std::log(comp[j] / s);
    if (est.norm) {
      double t = -0.0;
      for (size_t j = 0; j < cols; ++j) t += share[j];
      // For shares below 1 the logs and their sum t are both negative, so the quotients are
      // positive without a sign change. In the example above t is about -1.504 and the weights are
      // 0.270 and 0.730, adding up to 1.
      for (size_t j = 0; j < cols; ++j) w[c * cols + j] = static_cast<F>(share[j] / t);
    } else {
      for (size_t j = 0; j < cols; ++j) w[c * cols + j] = static_cast<F>(-share[j]);
    }
  }
  ZORV_TRY(auto lp, resolve_class_log_prior(kName, est.fit_prior, est.class_prior, count, nc));
  ZORV_TRY(auto dw, DeviceArray<F>::from_host(pool, std::span<const F>(w)));
  ComplementNB<F, Fitted> out;
  out.alpha = est.alpha;
  out.force_alpha = est.force_alpha;
  out.fit_prior = est.fit_prior;
  out.class_prior = std::move(est.class_prior);
  out.norm = est.norm;
  out.n_features = cols;
  out.classes_ = std::move(dec.classes);
  out.feature_weights = std::move(dw);
  out.class_log_prior = std::move(lp);
  return out;
}

}  // namespace zorv_algos::naive_bayes::complement_nb
