// Multinomial naive Bayes: smoothed per-class feature log-probabilities from
// device column sums; rows are scored by one device product.
#pragma once
#include "algos/naive_bayes/discrete.hpp"

namespace zorv_algos::naive_bayes::multinomial_nb {

using namespace nb_common;
using typestate::Fitted;
using typestate::Unfit;

inline constexpr std::string_view kName = "multinomial_nb";

// The S parameter records the fitted state in the type: scoring and prediction members require S =
// Fitted, so calling them on an unfitted model does not compile. Values below from n_features on
// are filled only by fit.
template <class F, class S = Unfit>
struct MultinomialNB {
  double alpha = 1.0;
  bool force_alpha = true;
  bool fit_prior = true;
  // One probability per class in the order of classes_. When present it takes precedence over
  // fit_prior.
  std::optional<std::vector<double>> class_prior;
  size_t n_features = 0;
  // The position of a label here is its class index everywhere else: in class_log_prior and in the
  // rows of feature_log_prob.
  std::vector<int64_t> classes_;
  std::optional<std::vector<double>> class_log_prior;
  // Row-major, one row per class and one column per feature, so entry (c, j) sits at c *
  // n_features + j.
  std::optional<DeviceArray<F>> feature_log_prob;

  AlgoResult<void> check_input(size_t len, size_t rows, size_t cols) const {
    return check_prediction_input(kName, feature_log_prob && class_log_prior, len, rows, cols, n_features);
  }

  // The results are unnormalised log scores. Normalising is left to the prediction members, since
  // picking the largest score does not need it.
  AlgoResult<std::vector<double>> joint_log_likelihood_host(BufferPool& pool, std::span<const F> x, size_t rows,
                                                            size_t cols) const
    requires std::same_as<S, Fitted>
  {
    ZORV_CHECK(check_input(x.size(), rows, cols));
    ZORV_TRY(auto p, discrete::host_scores<F>(pool, x, rows, cols, *feature_log_prob, classes_.size()));
    ZORV_CHECK(discrete::add_per_class(p, *class_log_prior));
    return p;
  }
  ZORV_NB_PREDICTIONS(F, S)
};

struct MultinomialNBBuilder {
  double alpha = 1.0;
  bool force_alpha = true;
  bool fit_prior = true;
  std::optional<std::vector<double>> class_prior_;

  MultinomialNBBuilder& class_prior(std::optional<std::vector<double>> p) {
    class_prior_ = std::move(p);
    return *this;
  }
  // Callable only on an rvalue because the prior is moved out of the builder. Validation reads the
  // prior through a span, so it has to finish before that move.
  template <class F>
  BuildResult<MultinomialNB<F>> build() && {
    std::optional<std::span<const double>> cp;
    if (class_prior_) cp = std::span<const double>(*class_prior_);
    ZORV_TRY(double a, validate_discrete_alpha(kName, force_alpha, cp, alpha));
    MultinomialNB<F> e;
    // This is the validated value, which can be 1e-10 where the caller asked for less.
    e.alpha = a;
    e.force_alpha = force_alpha;
    e.fit_prior = fit_prior;
    e.class_prior = std::move(class_prior_);
    return e;
  }
};

// `host` holds the values that `x` and `y` were uploaded from where the
// caller has them (HostInput); otherwise the arrays are read back.
template <class F>
AlgoResult<MultinomialNB<F, Fitted>> fit(MultinomialNB<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                         const DeviceArray<F>* y, size_t rows, size_t cols,
                                         const HostInput<F>& host = {}) {
  // This has to come first: it rejects a null y, which the label decoding below dereferences.
  ZORV_CHECK(check_fit_inputs(kName, x, y, rows, cols));
  ZORV_TRY(const auto xs, read_host_values(pool, x, host.x, "multinomial_nb.fit"));
  ZORV_TRY(auto dec, decode_classes<F>(kName, pool, *y, rows, host.y));
  const size_t nc = dec.n_classes;
  ZORV_CHECK(check_class_prior(kName, "class_prior", est.class_prior, nc));
  const uint8_t ops[] = {0};
  ZORV_TRY(auto reduced, grouped_reduce_host<F>(pool, xs.span(), rows, cols, dec.class_of_row, nc, ops));
  ZORV_CHECK(discrete::widen_overflowed_sums<F>(xs.span(), rows, cols, dec.class_of_row, reduced[0]));
  const auto& fc = reduced[0];
  auto count = class_counts(dec.class_of_row, nc);
  std::vector<F> flp(nc * cols);
  for (size_t c = 0; c < nc; ++c) {
    // Negative zero is the exact identity of floating-point addition, so the first term enters the
    // sum unchanged.
    double total = -0.0;
    for (size_t j = 0; j < cols; ++j) total += fc[c][j];
    // Adding alpha once per feature makes the smoothed probabilities sum to 1. Counts {3, 1} with
    // alpha 1 give total 4 + 2 = 6 and probabilities 4/6 and 2/6.
    total = total + double(cols) * est.alpha;
    // Written as a negation so that a NaN total is refused along with zero.
    if (!(total > 0.0))
      return std::unexpected(AlgoError::Refused(
          kName, zorv_core::format::fill("alpha = 0 leaves class {} without counts (its feature probabilities "
                                         "are 0/0): pass alpha > 0",
                                         {std::to_string(dec.classes[c])})));
    // Computed in double and narrowed to F only at the end. With alpha 0, a feature the class
    // never had gives log(0), which is minus infinity.
    for (size_t j = 0; j < cols; ++j) flp[c * cols + j] = static_cast<F>(std::log((fc[c][j] + est.alpha) / total));
  }
  ZORV_TRY(auto lp, resolve_class_log_prior(kName, est.fit_prior, est.class_prior, count, nc));
  ZORV_TRY(auto dflp, DeviceArray<F>::from_host(pool, std::span<const F>(flp)));
  MultinomialNB<F, Fitted> out;
  out.alpha = est.alpha;
  out.force_alpha = est.force_alpha;
  out.fit_prior = est.fit_prior;
  out.class_prior = std::move(est.class_prior);
  out.n_features = cols;
  out.classes_ = std::move(dec.classes);
  out.class_log_prior = std::move(lp);
  out.feature_log_prob = std::move(dflp);
  return out;
}

}  // namespace zorv_algos::naive_bayes::multinomial_nb
