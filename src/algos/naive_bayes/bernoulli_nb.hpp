// Bernoulli naive Bayes: binary features (after an optional threshold),
// smoothed per-class presence log-odds; rows are scored by one device product
// plus a per-class constant that carries the absent-feature terms.
#pragma once
#include "algos/naive_bayes/discrete.hpp"

namespace zorv_algos::naive_bayes::bernoulli_nb {

using namespace nb_common;
using typestate::Fitted;
using typestate::Unfit;

inline constexpr std::string_view kName = "bernoulli_nb";

// The values as the model sees them: thresholded into a new vector (a value
// becomes 1 when the threshold is strictly below it, else 0), or the input
// itself when there is no threshold.
template <class F>
PrimResult<HostValues<F>> binarized(std::span<const F> x, std::optional<double> t) {
  if (!t) return HostValues<F>(x);
  std::vector<F> out(x.size());
  const double thr = *t;
  ZORV_CHECK(zorv_device::host_parallel::for_ranges_or_stop(
      "nb.binarize", x.size(), kMinStepsPerWorker, 1, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) out[i] = (thr < double(x[i])) ? F(1) : F(0);
      }));
  return HostValues<F>(std::move(out));
}

template <class F, class S = Unfit>
struct BernoulliNB {
  double alpha = 1.0;
  bool force_alpha = true;
  std::optional<double> binarize;
  bool fit_prior = true;
  std::optional<std::vector<double>> class_prior;
  size_t n_features = 0;
  std::vector<int64_t> classes_;
  std::optional<DeviceArray<F>> feature_log_odds;
  std::optional<std::vector<double>> all_absent_log_prob;
  std::optional<std::vector<double>> class_log_prior;

  AlgoResult<void> check_input(size_t len, size_t rows, size_t cols) const {
    return check_prediction_input(kName, feature_log_odds && all_absent_log_prob && class_log_prior, len, rows, cols, n_features);
  }

  AlgoResult<std::vector<double>> joint_log_likelihood_host(BufferPool& pool, std::span<const F> x, size_t rows,
                                                            size_t cols) const
    requires std::same_as<S, Fitted>
  {
    ZORV_CHECK(check_input(x.size(), rows, cols));
    ZORV_TRY(const auto xb, binarized(x, binarize));
    const size_t nc = classes_.size();
    ZORV_TRY(auto p, discrete::host_scores<F>(pool, xb.span(), rows, cols, *feature_log_odds, nc));
    std::vector<double> add(nc);
    for (size_t c = 0; c < nc; ++c) add[c] = (*class_log_prior)[c] + (*all_absent_log_prob)[c];
    ZORV_CHECK(discrete::add_per_class(p, add));
    return p;
  }
  ZORV_NB_PREDICTIONS(F, S)
};

struct BernoulliNBBuilder {
  double alpha = 1.0;
  bool force_alpha = true;
  std::optional<double> binarize = 0.0;
  bool fit_prior = true;
  std::optional<std::vector<double>> class_prior_;

  BernoulliNBBuilder& class_prior(std::optional<std::vector<double>> p) {
    class_prior_ = std::move(p);
    return *this;
  }
  template <class F>
  BuildResult<BernoulliNB<F>> build() && {
    std::optional<std::span<const double>> cp;
    if (class_prior_) cp = std::span<const double>(*class_prior_);
    ZORV_TRY(double a, validate_discrete_alpha(kName, force_alpha, cp, alpha));
    BernoulliNB<F> e;
    e.alpha = a;
    e.force_alpha = force_alpha;
    e.binarize = binarize;
    e.fit_prior = fit_prior;
    e.class_prior = std::move(class_prior_);
    return e;
  }
};

// `host` holds the values that `x` and `y` were uploaded from where the
// caller has them (HostInput); otherwise the arrays are read back.
template <class F>
AlgoResult<BernoulliNB<F, Fitted>> fit(BernoulliNB<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                       const DeviceArray<F>* y, size_t rows, size_t cols,
                                       const HostInput<F>& host = {}) {
  ZORV_CHECK(check_fit_inputs(kName, x, y, rows, cols));
  ZORV_TRY(auto dec, decode_classes<F>(kName, pool, *y, rows, host.y));
  const size_t nc = dec.n_classes;
  ZORV_CHECK(check_class_prior(kName, "class_prior", est.class_prior, nc));
  ZORV_TRY(const auto xs, read_host_values(pool, x, host.x, "bernoulli_nb.fit"));
  ZORV_TRY(const auto xb, binarized(xs.span(), est.binarize));
  const uint8_t ops[] = {0};
  ZORV_TRY(auto reduced, grouped_reduce_host<F>(pool, xb.span(), rows, cols, dec.class_of_row, nc, ops));
  ZORV_CHECK(discrete::widen_overflowed_sums<F>(xb.span(), rows, cols, dec.class_of_row, reduced[0]));
  const auto* fc = &reduced[0];
  auto count = class_counts(dec.class_of_row, nc);
  std::vector<F> odds(nc * cols);
  std::vector<double> absent(nc, 0.0);
  for (size_t c = 0; c < nc; ++c) {
    const double d = count[c] + 2.0 * est.alpha;
    for (size_t j = 0; j < cols; ++j) {
      // Without a threshold x is taken as presence: a feature present in
      // more rows than its class holds (values past 1) has no probability.
      if (!(((*fc)[c][j] + est.alpha) <= d))
        return std::unexpected(AlgoError::Refused(
            kName, zorv_core::format::fill(
                       "with binarize=None x holds presences (0 or 1), but feature {} sums to {} over the {} rows "
                       "of class {}: pass x in [0, 1] or a binarize threshold",
                       {zorv_core::format::count(j), zorv_core::format::real((*fc)[c][j]),
                        zorv_core::format::count(uint64_t(count[c])), std::to_string(dec.classes[c])})));
      const double p = ((*fc)[c][j] + est.alpha) / d;
      const double q = std::log(1.0 - p);
      odds[c * cols + j] = static_cast<F>(std::log(p) - q);
      absent[c] += q;
    }
  }
  ZORV_TRY(auto lp, resolve_class_log_prior(kName, est.fit_prior, est.class_prior, count, nc));
  ZORV_TRY(auto dodds, DeviceArray<F>::from_host(pool, std::span<const F>(odds)));
  BernoulliNB<F, Fitted> out;
  out.alpha = est.alpha;
  out.force_alpha = est.force_alpha;
  out.binarize = est.binarize;
  out.fit_prior = est.fit_prior;
  out.class_prior = std::move(est.class_prior);
  out.n_features = cols;
  out.classes_ = std::move(dec.classes);
  out.feature_log_odds = std::move(dodds);
  out.all_absent_log_prob = std::move(absent);
  out.class_log_prior = std::move(lp);
  return out;
}

}  // namespace zorv_algos::naive_bayes::bernoulli_nb
