// Categorical naive Bayes: per feature, a table of smoothed category
// log-probabilities per class. The whole model lives on the host.
#pragma once
#include <cmath>
#include <variant>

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

  AlgoResult<std::vector<double>> joint_log_likelihood(BufferPool& pool, const DeviceArray<F>& x, size_t rows,
                                                       size_t cols) const
    requires std::same_as<S, Fitted>
  {
    using zorv_core::format::count;
    using zorv_core::format::fill;
    if (!n_categories || !category_log_prob || !class_log_prior || !class_count)
      return std::unexpected(AlgoError::NotFitted(kName, "predict (call fit first)"));
    if (!geometry_ok(x, rows, cols, n_features))
      return std::unexpected(AlgoError::InvalidCategoricalInput(kName, geometry_message(rows, cols, n_features)));
    auto xs = zorv_core::float_cast::to_f64_vec<F>(x.to_host(pool));
    const size_t nc = classes_.size();
    std::vector<double> jll(rows * nc);
    for (size_t i = 0; i < rows; ++i)
      for (size_t c = 0; c < nc; ++c) {
        double l = (*class_log_prior)[c];
        for (size_t j = 0; j < cols; ++j) {
          const double v = xs[i * cols + j];
          auto k = category_of(v);
          if (!k)
            return std::unexpected(AlgoError::InvalidCategoricalInput(
                kName, fill("feature values must be non-negative integers (got {} for feature {})",
                            {zorv_core::format::real(v), count(j)})));
          const uint64_t nk = (*n_categories)[j];
          if (*k >= nk)
            return std::unexpected(AlgoError::InvalidCategoricalInput(
                kName, fill("category index {} >= n_categories {} for feature {}", {count(*k), count(nk), count(j)})));
          l = l + (*category_log_prob)[j][c * nk + *k];
        }
        jll[i * nc + c] = l;
      }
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

template <class F>
AlgoResult<CategoricalNB<F, Fitted>> fit(CategoricalNB<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                         const DeviceArray<F>* y, size_t rows, size_t cols) {
  using zorv_core::format::count;
  using zorv_core::format::fill;
  ZORV_CHECK(check_fit_inputs(kName, x, y, rows, cols));
  auto xs = zorv_core::float_cast::to_f64_vec<F>(x.to_host(pool));
  std::vector<uint64_t> cat(xs.size());
  for (size_t i = 0; i < xs.size(); ++i) {
    auto k = category_of(xs[i]);
    if (!k)
      return std::unexpected(AlgoError::InvalidCategoricalInput(
          kName, fill("feature values must be non-negative integers (got {})", {zorv_core::format::real(xs[i])})));
    cat[i] = *k;
  }
  ZORV_TRY(auto dec, decode_classes<F>(kName, pool, *y, rows));
  const size_t nc = dec.n_classes;
  auto cc = class_counts(dec.class_of_row, nc);
  if (auto* list = std::get_if<std::vector<uint64_t>>(&est.min_categories); list && list->size() != cols)
    return std::unexpected(AlgoError::InvalidCategoricalInput(
        kName, fill("min_categories (per-feature) length {} != n_features {}", {count(list->size()), count(cols)})));
  std::vector<uint64_t> ncat(cols);
  for (size_t j = 0; j < cols; ++j) {
    uint64_t m = 0;
    for (size_t i = 0; i < rows; ++i) m = std::max(m, cat[i * cols + j]);
    if (m >= kMaxCategories)
      return std::unexpected(AlgoError::InvalidCategoricalInput(
          kName, fill("category index {} for feature {} exceeds the largest supported category {}",
                      {count(m), count(j), count(kMaxCategories - 1)})));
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
  std::vector<std::vector<double>> tables;
  tables.reserve(cols);
  for (size_t j = 0; j < cols; ++j) {
    const uint64_t nk = ncat[j];
    std::vector<double> t(nc * nk, 0.0);
    for (size_t i = 0; i < rows; ++i) t[dec.class_of_row[i] * nk + cat[i * cols + j]] += 1.0;
    for (size_t c = 0; c < nc; ++c) {
      const double d = cc[c] + double(nk) * est.alpha;
      for (uint64_t k = 0; k < nk; ++k) t[c * nk + k] = std::log((t[c * nk + k] + est.alpha) / d);
    }
    tables.push_back(std::move(t));
  }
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
