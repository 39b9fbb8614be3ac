// Categorical naive Bayes: per feature, a table of smoothed category
// log-probabilities per class. The whole model lives on the host.
#pragma once
#include <algorithm>
#include <cmath>
#include <string>
#include <variant>

#include "algos/host_memory.hpp"
#include "algos/naive_bayes/discrete.hpp"

namespace zorv_algos::naive_bayes::categorical_nb {

using namespace nb_common;
using typestate::Fitted;
using typestate::Unfit;

inline constexpr std::string_view kName = "categorical_nb";

// Category tables are sized from the data, so both the number of categories
// of one feature and the entries of one table are bounded before anything is
// allocated.
inline constexpr uint64_t kMaxCategories = uint64_t(1) << 24;
inline constexpr uint64_t kMaxTableEntries = uint64_t(1) << 26;

// Unset; one count for every feature; one count per feature.
using MinCategories = std::variant<std::monostate, uint64_t, std::vector<uint64_t>>;

// The category of a value, or nothing when it is not a non-negative integer.
inline std::optional<uint64_t> category_of(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  const double r = std::round(v);
  if (r < 0.0 || std::fabs(r - v) > 1e-6) return std::nullopt;
  if (r >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(r);
}

// A category value as the user passed it, for the refusals: the integer in
// plain decimal (a value past 64 bits, which category_of saturates, as its
// double's plain decimal form, never as the saturated index).
inline std::string category_text(double v) {
  const double r = std::round(v);
  if (r < 18446744073709551616.0) return zorv_core::format::count(static_cast<uint64_t>(r));
  return zorv_core::format::real(r);
}

template <class F, class S = Unfit>
struct CategoricalNB {
  double alpha = 1.0;
  bool force_alpha = true;
  bool fit_prior = true;
  std::optional<std::vector<double>> class_prior;
  MinCategories min_categories;
  size_t n_features = 0;
  std::vector<int64_t> classes_;
  std::optional<std::vector<uint64_t>> n_categories;
  std::optional<std::vector<std::vector<double>>> category_log_prob;
  std::optional<std::vector<double>> class_log_prior;
  std::optional<std::vector<double>> class_count;

  AlgoResult<void> check_input(size_t len, size_t rows, size_t cols) const {
    return check_prediction_input(kName, n_categories && category_log_prob && class_log_prior && class_count, len, rows, cols, n_features, true);
  }

  // Entry (i, c) = class_log_prior[c] plus, over the features j in order, the
  // table entry of row i's category of feature j. The first value (row-major)
  // that is no category, or a category past its feature's table, fails.
  AlgoResult<std::vector<double>> joint_log_likelihood_host(BufferPool& pool, std::span<const F> x, size_t rows,
                                                            size_t cols) const
    requires std::same_as<S, Fitted>
  {
    using zorv_core::format::count;
    using zorv_core::format::fill;
    ZORV_CHECK(check_input(x.size(), rows, cols));
    const auto& ncat = *n_categories;
    auto bad = [&](size_t at) {
      auto k = category_of(double(x[at]));
      return !k || *k >= ncat[at % cols];
    };
    ZORV_TRY(const size_t at,
             zorv_device::host_parallel::find_first_or_stop("categorical_nb.check", x.size(), kMinStepsPerWorker, bad));
    if (at < x.size()) {
      const double v = double(x[at]);
      const size_t j = at % cols;
      auto k = category_of(v);
      if (!k)
        return std::unexpected(AlgoError::InvalidCategoricalInput(
            kName, fill("feature values must be non-negative integers (got {} for feature {})",
                        {zorv_core::format::real(v), count(j)})));
      return std::unexpected(AlgoError::InvalidCategoricalInput(
          kName, fill("category index {} >= n_categories {} for feature {}",
                      {category_text(v), count(ncat[j]), count(j)})));
    }
    const size_t nc = classes_.size();
    const auto& tables = *category_log_prob;
    std::vector<double> jll(rows * nc);
    ZORV_CHECK(zorv_device::host_parallel::for_ranges_or_stop(
        "categorical_nb.scores", rows, min_items_per_worker(nc * cols), nc * cols, [&](size_t begin, size_t end) {
          for (size_t i = begin; i < end; ++i) {
            double* l = jll.data() + i * nc;
            for (size_t c = 0; c < nc; ++c) l[c] = (*class_log_prior)[c];
            for (size_t j = 0; j < cols; ++j) {
              const uint64_t k = *category_of(double(x[i * cols + j]));
              const uint64_t nk = ncat[j];
              const double* t = tables[j].data();
              for (size_t c = 0; c < nc; ++c) l[c] = l[c] + t[c * nk + k];
            }
          }
        }));
    return jll;
  }
  ZORV_NB_PREDICTIONS(F, S)
};

struct CategoricalNBBuilder {
  double alpha = 1.0;
  bool force_alpha = true;
  bool fit_prior = true;
  std::optional<std::vector<double>> class_prior_;
  MinCategories min_categories_;

  CategoricalNBBuilder& class_prior(std::optional<std::vector<double>> p) {
    class_prior_ = std::move(p);
    return *this;
  }
  CategoricalNBBuilder& min_categories(MinCategories m) {
    min_categories_ = std::move(m);
    return *this;
  }
  template <class F>
  BuildResult<CategoricalNB<F>> build() && {
    std::optional<std::span<const double>> cp;
    if (class_prior_) cp = std::span<const double>(*class_prior_);
    ZORV_TRY(double a, validate_discrete_alpha(kName, force_alpha, cp, alpha));
    CategoricalNB<F> e;
    e.alpha = a;
    e.force_alpha = force_alpha;
    e.fit_prior = fit_prior;
    e.class_prior = std::move(class_prior_);
    e.min_categories = std::move(min_categories_);
    return e;
  }
};

// `host` holds the values that `x` and `y` were uploaded from where the
// caller has them (HostInput); otherwise the arrays are read back.
template <class F>
AlgoResult<CategoricalNB<F, Fitted>> fit(CategoricalNB<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                         const DeviceArray<F>* y, size_t rows, size_t cols,
                                         const HostInput<F>& host = {}) {
  using zorv_core::format::count;
  using zorv_core::format::fill;
  namespace hp = zorv_device::host_parallel;
  ZORV_CHECK(check_fit_inputs(kName, x, y, rows, cols));
  ZORV_TRY(const auto xs, read_host_values(pool, x, host.x, "categorical_nb.fit"));
  const auto xv = xs.span();
  auto no_category = [&](size_t i) { return !category_of(double(xv[i])); };
  ZORV_TRY(const size_t first_bad, hp::find_first_or_stop("categorical_nb.fit", xv.size(), kMinStepsPerWorker, no_category));
  if (first_bad < xv.size())
    return std::unexpected(AlgoError::InvalidCategoricalInput(
        kName, fill("feature values must be non-negative integers (got {})",
                    {zorv_core::format::real(double(xv[first_bad]))})));
  std::vector<uint64_t> cat(xv.size());
  ZORV_CHECK(hp::for_ranges_or_stop("categorical_nb.fit", xv.size(), kMinStepsPerWorker, 1, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) cat[i] = *category_of(double(xv[i]));
  }));
  ZORV_TRY(auto dec, decode_classes<F>(kName, pool, *y, rows, host.y));
  const size_t nc = dec.n_classes;
  ZORV_CHECK(check_class_prior(kName, "class_prior", est.class_prior, nc));
  auto cc = class_counts(dec.class_of_row, nc);
  if (auto* list = std::get_if<std::vector<uint64_t>>(&est.min_categories); list && list->size() != cols)
    return std::unexpected(AlgoError::InvalidCategoricalInput(
        kName, fill("min_categories (per-feature) length {} != n_features {}", {count(list->size()), count(cols)})));
  // The largest category of every feature, one worker per run of features.
  std::vector<uint64_t> largest(cols, 0);
  hp::for_ranges(cols, min_items_per_worker(rows), [&](size_t j0, size_t j1) {
    hp::StopTicker stop(j1 - j0);
    for (size_t i = 0; i < rows && !stop.tick(); ++i)
      for (size_t j = j0; j < j1; ++j) largest[j] = std::max(largest[j], cat[i * cols + j]);
  });
  ZORV_CHECK(zorv_device::interrupt::check("categorical_nb.fit"));
  std::vector<uint64_t> ncat(cols);
  for (size_t j = 0; j < cols; ++j) {
    const uint64_t m = largest[j];
    if (m >= kMaxCategories) {
      // The largest value of the feature as passed (its category may have
      // saturated at 2^64 - 1).
      double top = 0.0;
      for (size_t i = 0; i < rows; ++i) top = std::max(top, double(xv[i * cols + j]));
      return std::unexpected(AlgoError::InvalidCategoricalInput(
          kName, fill("category index {} for feature {} exceeds the largest supported category {}",
                      {category_text(top), count(j), count(kMaxCategories - 1)})));
    }
    const uint64_t seen = m + 1;  // m < kMaxCategories, so no overflow
    uint64_t lo = 0;
    if (auto* one = std::get_if<uint64_t>(&est.min_categories)) lo = *one;
    if (auto* list = std::get_if<std::vector<uint64_t>>(&est.min_categories)) lo = (*list)[j];
    const uint64_t n = std::max(seen, lo);
    if (n > kMaxCategories)
      return std::unexpected(AlgoError::InvalidCategoricalInput(
          kName, fill("n_categories {} for feature {} exceeds the supported maximum {}",
                      {count(n), count(j), count(kMaxCategories)})));
    if (nc != 0 && n > kMaxTableEntries / nc)
      return std::unexpected(AlgoError::InvalidCategoricalInput(
          kName, fill("category table of {} classes x {} categories for feature {} exceeds {} entries",
                      {count(nc), count(n), count(j), count(kMaxTableEntries)})));
    ncat[j] = n;
  }
  // Every feature's table is held at once: their total, classes x categories
  // summed over the features, within the host bound.
  uint64_t entries = 0;  // each term is at most kMaxTableEntries; the sum saturates
  for (const uint64_t n : ncat) entries = nc * n > UINT64_MAX - entries ? UINT64_MAX : entries + nc * n;
  ZORV_CHECK(host_memory::check_table(kName, "the category tables", entries, sizeof(double)));
  // Per feature: counts per (class, category) down the rows, then smoothed
  // log-probabilities; features are independent, one worker per run.
  std::vector<std::vector<double>> tables(cols);
  hp::for_ranges(cols, min_items_per_worker(rows), [&](size_t j0, size_t j1) {
    for (size_t j = j0; j < j1; ++j) {
      const uint64_t nk = ncat[j];
      std::vector<double> t(nc * nk, 0.0);
      hp::StopTicker stop(1);
      for (size_t i = 0; i < rows; ++i) {
        if (stop.tick()) return;
        t[dec.class_of_row[i] * nk + cat[i * cols + j]] += 1.0;
      }
      for (size_t c = 0; c < nc; ++c) {
        const double d = cc[c] + double(nk) * est.alpha;
        for (uint64_t k = 0; k < nk; ++k) t[c * nk + k] = std::log((t[c * nk + k] + est.alpha) / d);
      }
      tables[j] = std::move(t);
    }
  });
  ZORV_CHECK(zorv_device::interrupt::check("categorical_nb.fit"));
  ZORV_TRY(auto lp, resolve_class_log_prior(kName, est.fit_prior, est.class_prior, cc, nc));
  CategoricalNB<F, Fitted> out;
  out.alpha = est.alpha;
  out.force_alpha = est.force_alpha;
  out.fit_prior = est.fit_prior;
  out.class_prior = std::move(est.class_prior);
  out.min_categories = std::move(est.min_categories);
  out.n_features = cols;
  out.classes_ = std::move(dec.classes);
  out.n_categories = std::move(ncat);
  out.category_log_prob = std::move(tables);
  out.class_log_prior = std::move(lp);
  out.class_count = std::move(cc);
  return out;
}

}  // namespace zorv_algos::naive_bayes::categorical_nb
