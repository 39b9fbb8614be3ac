#include "algos/naive_bayes/nb_common.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "algos/metrics/classification.hpp"
#include "device/log.hpp"
#include "core/format.hpp"
#include "prims/reduce.hpp"

namespace zorv_algos::naive_bayes::nb_common {

using zorv_core::format::count;
using zorv_core::format::fill;
using zorv_core::format::real;

namespace {
int64_t saturate_i64(double r) {
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}
}  // namespace

AlgoResult<DecodedClasses> decode_classes_host(std::string_view estimator, std::span<const double> labels) {
  std::vector<int64_t> ints(labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    const double v = labels[i];
    const double r = std::round(v);
    if (!(std::fabs(r - v) <= 1e-6))
      return std::unexpected(AlgoError::InvalidLabels(estimator, fill("labels must be integers (got {})", {real(v)})));
    ints[i] = saturate_i64(r);
  }
  DecodedClasses d;
  d.classes = ints;
  std::sort(d.classes.begin(), d.classes.end());
  d.classes.erase(std::unique(d.classes.begin(), d.classes.end()), d.classes.end());
  for (int64_t c : d.classes) {
    if (c < std::numeric_limits<int32_t>::min() || c > std::numeric_limits<int32_t>::max()) {
      std::string s = count(c < 0 ? uint64_t(0) - uint64_t(c) : uint64_t(c));
      if (c < 0) s.insert(s.begin(), '-');
      return std::unexpected(AlgoError::InvalidLabels(
          estimator, fill("class label {} does not fit in i32 (predicted labels are i32)", {s})));
    }
  }
  d.n_classes = d.classes.size();
  d.class_of_row.resize(ints.size());
  for (size_t i = 0; i < ints.size(); ++i)
    d.class_of_row[i] = size_t(std::lower_bound(d.classes.begin(), d.classes.end(), ints[i]) - d.classes.begin());
  return d;
}

template <class F>
PrimResult<std::vector<std::vector<double>>> grouped_reduce(BufferPool& pool, const DeviceArray<F>& x,
                                                            size_t n_samples, size_t n_features,
                                                            std::span<const size_t> class_of_row,
                                                            size_t n_classes, uint8_t op) {
  if ((n_features != 0 && n_samples > SIZE_MAX / n_features) || x.len != n_samples * n_features)
    return std::unexpected(PrimError::ShapeMismatch("x", n_samples, n_features, x.len));
  if (class_of_row.size() != n_samples)
    zorv_core::error::panic(fill("grouped_reduce: class_of_row length {} != n_samples {}",
                                 {count(class_of_row.size()), count(n_samples)}));
  auto host = x.to_host(pool);
  std::vector<std::vector<double>> out(n_classes, std::vector<double>(n_features, 0.0));
  // Row lists per class, in ascending row order.
  std::vector<std::vector<size_t>> members(n_classes);
  for (size_t i = 0; i < n_samples; ++i) members[class_of_row[i]].push_back(i);
  std::vector<F> block;
  for (size_t c = 0; c < n_classes; ++c) {
    const auto& rows = members[c];
    if (rows.empty()) continue;
    block.resize(rows.size() * n_features);
    for (size_t r = 0; r < rows.size(); ++r)
      std::copy_n(host.begin() + rows[r] * n_features, n_features, block.begin() + r * n_features);
    ZORV_TRY(auto dev, DeviceArray<F>::from_host(pool, std::span<const F>(block)));
    // The shared-memory path always produces a result.
    auto red = zorv_prims::reduce::column_reduce<F>(pool, dev, rows.size(), n_features, op, 1);
    if (!red) {
      dev.release(pool);
      return std::unexpected(red.error());
    }
    if (!*red) zorv_core::error::panic("grouped_reduce: shared-memory column reduction gave no result");
    auto sums = (*red)->to_host(pool);
    for (size_t j = 0; j < n_features; ++j) out[c][j] = static_cast<double>(sums[j]);
    (*red)->release(pool);
    dev.release(pool);
  }
  return out;
}

template PrimResult<std::vector<std::vector<double>>> grouped_reduce<float>(BufferPool&, const DeviceArray<float>&,
                                                                            size_t, size_t, std::span<const size_t>,
                                                                            size_t, uint8_t);
template PrimResult<std::vector<std::vector<double>>> grouped_reduce<double>(BufferPool&, const DeviceArray<double>&,
                                                                             size_t, size_t, std::span<const size_t>,
                                                                             size_t, uint8_t);

std::vector<double> empirical_class_log_prior(std::span<const double> class_count) {
  if (class_count.empty()) zorv_core::error::panic("empirical_class_log_prior: empty class_count");
  double total = 0.0;
  for (double c : class_count) total += c;
  if (!(total > 0.0))
    zorv_core::error::panic(fill("empirical_class_log_prior: non-positive total count {}", {real(total)}));
  std::vector<double> out(class_count.size());
  for (size_t c = 0; c < class_count.size(); ++c) out[c] = std::log(class_count[c] / total);
  return out;
}

AlgoResult<std::vector<double>> resolve_class_log_prior(std::string_view estimator, bool fit_prior,
                                                        const std::optional<std::vector<double>>& class_prior,
                                                        std::span<const double> class_count, size_t n_classes) {
  if (class_prior) {
    if (class_prior->size() != n_classes)
      return std::unexpected(AlgoError::InvalidLabels(
          estimator, fill("class_prior length {} != number of classes {}", {count(class_prior->size()), count(n_classes)})));
    double s = -0.0;
    for (double p : *class_prior) s += p;
    if (std::fabs(s - 1.0) > 1e-6)
      return std::unexpected(
          AlgoError::InvalidLabels(estimator, fill("the sum of the priors should be 1 (got {})", {real(s)})));
    std::vector<double> out(n_classes);
    for (size_t c = 0; c < n_classes; ++c) out[c] = std::log((*class_prior)[c]);
    return out;
  }
  if (fit_prior) return empirical_class_log_prior(class_count);
  return std::vector<double>(n_classes, std::log(1.0 / double(n_classes)));
}

BuildResult<double> validate_discrete_alpha(std::string_view estimator, bool force_alpha,
                                            std::optional<std::span<const double>> class_prior, double alpha) {
  if (!(alpha >= 0.0)) return std::unexpected(BuildError::InvalidAlpha(estimator, alpha));
  if (class_prior)
    for (double p : *class_prior)
      if (!std::isfinite(p) || p < 0.0) return std::unexpected(BuildError::InvalidClassPrior(estimator));
  if (alpha < 1e-10 && !force_alpha) {
    zorv_device::log::warn("zorv::naive_bayes",
                            fill("estimator '{}': alpha too small, setting alpha=1e-10. Use force_alpha=true to keep "
                                 "alpha unchanged.",
                                 {estimator}));
    return 1e-10;
  }
  return alpha;
}

AlgoResult<void> validate_non_negative_counts(std::string_view estimator, std::span<const double> values) {
  for (double v : values)
    if (!std::isfinite(v) || v < 0.0)
      return std::unexpected(
          AlgoError::InvalidLabels(estimator, fill("input X must be finite and non-negative (got {})", {real(v)})));
  return {};
}

Normalized log_sum_exp_normalize(std::span<const double> row, size_t n_classes) {
  if (n_classes == 0) zorv_core::error::panic("log_sum_exp_normalize: n_classes must be > 0");
  if (row.size() != n_classes)
    zorv_core::error::panic(fill("log_sum_exp_normalize: joint_ll length {} != n_classes {}",
                                 {count(row.size()), count(n_classes)}));
  double m = -std::numeric_limits<double>::infinity();
  for (double v : row)
    if (v > m) m = v;  // NaN operands never win
  double s = -0.0;
  for (double v : row) s += std::exp(v - m);
  const double lse = m + std::log(s);
  Normalized out{std::vector<double>(n_classes), std::vector<double>(n_classes)};
  for (size_t k = 0; k < n_classes; ++k) {
    out.log_proba[k] = row[k] - lse;
    out.proba[k] = std::exp(out.log_proba[k]);
  }
  return out;
}

std::vector<int32_t> decode(std::span<const double> jll, std::span<const int64_t> classes, bool maximise) {
  if (classes.empty()) zorv_core::error::panic("decode: empty classes_");
  const size_t n = classes.size();
  if (jll.size() % n != 0)
    zorv_core::error::panic(fill("decode: joint_ll length {} not a multiple of n_classes {}", {count(jll.size()), count(n)}));
  const size_t rows = jll.size() / n;
  std::vector<int32_t> out(rows);
  for (size_t i = 0; i < rows; ++i) {
    const double* r = jll.data() + i * n;
    size_t best = 0;
    for (size_t k = 1; k < n; ++k)
      if (maximise ? (r[k] > r[best]) : (r[k] < r[best])) best = k;
    out[i] = static_cast<int32_t>(classes[best]);
  }
  return out;
}

std::expected<double, std::string> accuracy_score(std::span<const int32_t> pred, std::span<const int32_t> y_true) {
  namespace m = zorv_algos::metrics;
  auto r = m::classification::accuracy_score(y_true, pred, std::nullopt, true);
  if (!r) return std::unexpected(std::string("accuracy_score: pred/y_true length mismatch: ") +
                                 std::string(m::name(r.error())));
  return *r;
}

std::vector<double> class_counts(std::span<const size_t> class_of_row, size_t n_classes) {
  std::vector<double> out(n_classes, 0.0);
  for (size_t c : class_of_row) out[c] += 1.0;
  return out;
}

std::string geometry_message(size_t rows, size_t cols, size_t n_features) {
  return fill("predict geometry: got {}x{}, fitted n_features={}", {count(rows), count(cols), count(n_features)});
}

}  // namespace zorv_algos::naive_bayes::nb_common
