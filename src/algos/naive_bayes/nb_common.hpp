// Host routines shared by the naive-Bayes estimators: label decoding, the
// per-class column sums on the device, priors and smoothing checks,
// normalisation and decoding of joint log-likelihoods, and the accuracy.
// Every statistic is f64 whatever the estimator's element type.
//
// The feature values handed to the estimators have been checked by their
// caller (the module's input check): finite, and not negative for the
// multinomial, Bernoulli and complement models; the estimators do not scan
// them again (the categorical model still checks its categories).
//
// The host loops over rows (or over features, where a sum runs down the rows)
// are split over the host worker threads; every output entry is computed by
// the same operations in the same order whatever the number of workers.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "algos/error.hpp"
#include "algos/host_input.hpp"
#include "device/device_array.hpp"
#include "device/host_parallel.hpp"

namespace zorv_algos::naive_bayes::nb_common {

using zorv_algos::HostInput;
using zorv_algos::HostValues;
using zorv_algos::read_host_values;
using zorv_algos::error::AlgoError;
using zorv_algos::error::AlgoResult;
using zorv_algos::error::BuildError;
using zorv_algos::error::BuildResult;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;
using zorv_device::device_array::DeviceArray;
using zorv_device::pool::BufferPool;

// Work of about this many inner steps makes a worker worth starting.
inline constexpr size_t kMinStepsPerWorker = size_t(1) << 16;

// Items per worker for a loop whose items cost `steps_per_item` inner steps.
inline size_t min_items_per_worker(size_t steps_per_item) {
  return std::max<size_t>(1, kMinStepsPerWorker / std::max<size_t>(steps_per_item, 1));
}

struct DecodedClasses {
  std::vector<int64_t> classes;
  std::vector<size_t> class_of_row;
  size_t n_classes = 0;
};

// Labels as sorted distinct classes and per-row class positions: whole
// numbers (labels::Rule::Integer), each class within the i32 range.
template <class T>
AlgoResult<DecodedClasses> decode_class_labels(std::string_view estimator, std::span<const T> labels);
inline AlgoResult<DecodedClasses> decode_classes_host(std::string_view estimator, std::span<const double> labels) {
  return decode_class_labels<double>(estimator, labels);
}

template <class F>
AlgoResult<DecodedClasses> decode_classes(std::string_view estimator, BufferPool& pool, const DeviceArray<F>& y,
                                          size_t /*n_samples*/, std::span<const F> y_host = {}) {
  ZORV_TRY(const auto labels, read_host_values(pool, y, y_host, estimator));
  return decode_class_labels<F>(estimator, labels.span());
}

// Per-class column reductions of the host matrix `x` (n_samples x n_features)
// for every op of `ops` (0 sum, 5 sum of squares): each class's rows are
// gathered in ascending row order into one block, uploaded once and reduced on
// the device by each op. Result [op][class][feature], widened to f64; a class
// without rows keeps zeros. `meanwhile`, when given, runs on the host once the
// reductions are submitted and before their results are waited for.
template <class F>
PrimResult<std::vector<std::vector<std::vector<double>>>> grouped_reduce_host(
    BufferPool& pool, std::span<const F> x, size_t n_samples, size_t n_features, std::span<const size_t> class_of_row,
    size_t n_classes, std::span<const uint8_t> ops, const std::function<void()>& meanwhile = {});

// The same for one op over a device matrix (read back once).
template <class F>
PrimResult<std::vector<std::vector<double>>> grouped_reduce(BufferPool& pool, const DeviceArray<F>& x,
                                                            size_t n_samples, size_t n_features,
                                                            std::span<const size_t> class_of_row,
                                                            size_t n_classes, uint8_t op);

std::vector<double> empirical_class_log_prior(std::span<const double> class_count);

// A given prior (`name`: "priors", "class_prior") against the fit's classes:
// one entry a class ("{name} length 2 != number of classes 3"), summing to 1
// within 1e-6 (PriorsSumNotOne). A fit checks it as soon as its labels are
// decoded, before any device work; nothing when no prior is given.
AlgoResult<void> check_class_prior(std::string_view estimator, std::string_view name,
                                   const std::optional<std::vector<double>>& prior, size_t n_classes);

AlgoResult<std::vector<double>> resolve_class_log_prior(std::string_view estimator, bool fit_prior,
                                                        const std::optional<std::vector<double>>& class_prior,
                                                        std::span<const double> class_count, size_t n_classes);

BuildResult<double> validate_discrete_alpha(std::string_view estimator, bool force_alpha,
                                            std::optional<std::span<const double>> class_prior, double alpha);

struct Normalized {
  std::vector<double> proba;
  std::vector<double> log_proba;
};
Normalized log_sum_exp_normalize(std::span<const double> row, size_t n_classes);

// log_sum_exp_normalize of one row into caller storage: log_proba always,
// proba when `proba` is not null.
void normalize_row(const double* row, size_t n_classes, double* log_proba, double* proba);

// Labels by argmax (maximise) or argmin over each row of the scores. The
// long host loops here and below look for a request to stop between slices
// of about a millisecond of work and end as Interrupted.
PrimResult<std::vector<int32_t>> decode(std::span<const double> joint_ll, std::span<const int64_t> classes,
                                        bool maximise);
inline PrimResult<std::vector<int32_t>> argmax_decode(std::span<const double> jll, std::span<const int64_t> classes) {
  return decode(jll, classes, true);
}
inline PrimResult<std::vector<int32_t>> argmin_decode(std::span<const double> jll, std::span<const int64_t> classes) {
  return decode(jll, classes, false);
}

// The true labels of a score as i32, each judged by the rule of a fit's
// labels (decode_class_labels: a whole number, within the i32 range) and
// refused with the same text and value, so that a label the fit would refuse
// is never scored as some class.
template <class T>
AlgoResult<std::vector<int32_t>> score_labels(std::string_view estimator, std::span<const T> labels);

// The accuracy, or the text of the length failure
// ("accuracy_score: pred/y_true length mismatch: LengthMismatch").
std::expected<double, std::string> accuracy_score(std::span<const int32_t> pred, std::span<const int32_t> y_true);

// Per-class row counts (1.0 per row).
std::vector<double> class_counts(std::span<const size_t> class_of_row, size_t n_classes);

// Checks common to every fit: the input shape, the presence and count of labels.
template <class F>
AlgoResult<void> check_fit_inputs(std::string_view estimator, const DeviceArray<F>& x, const DeviceArray<F>* y,
                                  size_t rows, size_t cols) {
  if (rows == 0 || cols == 0 || cols > SIZE_MAX / rows || x.len != rows * cols)
    return std::unexpected(AlgoError(PrimError::ShapeMismatch("x", rows, cols, x.len)));
  if (y == nullptr) return std::unexpected(AlgoError::NotFitted(estimator, "fit (requires y)"));
  if (y->len != rows) return std::unexpected(AlgoError(PrimError::ShapeMismatch("y", rows, 1, y->len)));
  return {};
}

// Whether the prediction geometry holds (rows > 0, cols = n_features, len = rows x cols).
inline bool geometry_ok(size_t len, size_t rows, size_t cols, size_t n_features) {
  return rows > 0 && cols == n_features && cols != 0 && cols <= SIZE_MAX / rows && len == rows * cols;
}
template <class F>
bool geometry_ok(const DeviceArray<F>& x, size_t rows, size_t cols, size_t n_features) {
  return geometry_ok(x.len, rows, cols, n_features);
}
std::string geometry_message(size_t rows, size_t cols, size_t n_features);

// The checks of a prediction input every model runs first: the fitted state
// (`fitted`: whether the fitted members are present), then the geometry,
// refused as InvalidLabels (or, with `categorical`, InvalidCategoricalInput).
AlgoResult<void> check_prediction_input(std::string_view estimator, bool fitted, size_t len, size_t rows,
                                        size_t cols, size_t n_features, bool categorical = false);

// ---- the prediction operations over a model's joint log-likelihood ------------------
// Each model offers `check_input(len, rows, cols)` (fitted state, geometry)
// and `joint_log_likelihood_host(pool, x, rows, cols)` over host values; the
// operations below turn those scores into results. The `_host` forms return
// host vectors; the device forms (the models' predict_labels / predict_proba /
// predict_log_proba over device arrays) read `x` back and upload the result.

// Row-normalised probabilities (or log-probabilities) of the scores, narrowed to F.
template <class F>
PrimResult<std::vector<F>> normalized_rows(std::span<const double> jll, size_t n_classes, bool log);

template <class Model, class F>
AlgoResult<std::vector<int32_t>> labels_host(const Model& m, BufferPool& pool, std::span<const F> x, size_t rows,
                                             size_t cols) {
  ZORV_TRY(auto jll, m.joint_log_likelihood_host(pool, x, rows, cols));
  ZORV_TRY(auto labels, decode(jll, m.classes_, true));
  return labels;
}

template <class Model, class F>
AlgoResult<std::vector<F>> proba_host(const Model& m, BufferPool& pool, std::span<const F> x, size_t rows,
                                      size_t cols, bool log) {
  ZORV_TRY(auto jll, m.joint_log_likelihood_host(pool, x, rows, cols));
  ZORV_TRY(auto out, normalized_rows<F>(jll, m.classes_.size(), log));
  return out;
}

// A host result uploaded as a new device array.
template <class T>
AlgoResult<DeviceArray<T>> upload_result(BufferPool& pool, const std::vector<T>& v) {
  ZORV_TRY(auto dev, DeviceArray<T>::from_host(pool, std::span<const T>(v)));
  return dev;
}

template <class Model, class F>
AlgoResult<DeviceArray<int32_t>> predict_labels_of(const Model& m, BufferPool& pool, const DeviceArray<F>& x,
                                                   size_t rows, size_t cols) {
  ZORV_TRY(const auto xs, read_host_values(pool, x, {}, "nb.predict"));
  ZORV_TRY(auto labels, m.predict_labels_host(pool, xs.span(), rows, cols));
  return upload_result(pool, labels);
}

template <class Model, class F>
AlgoResult<DeviceArray<F>> predict_proba_of(const Model& m, BufferPool& pool, const DeviceArray<F>& x, size_t rows,
                                            size_t cols, bool log) {
  ZORV_TRY(const auto xs, read_host_values(pool, x, {}, "nb.predict_proba"));
  ZORV_TRY(auto out, log ? m.predict_log_proba_host(pool, xs.span(), rows, cols)
                         : m.predict_proba_host(pool, xs.span(), rows, cols));
  return upload_result(pool, out);
}

// The joint log-likelihood of a device input (read back once).
template <class Model, class F>
AlgoResult<std::vector<double>> joint_log_likelihood_of(const Model& m, BufferPool& pool, const DeviceArray<F>& x,
                                                        size_t rows, size_t cols) {
  ZORV_TRY(const auto xs, read_host_values(pool, x, {}, "nb.joint_log_likelihood"));
  return m.joint_log_likelihood_host(pool, xs.span(), rows, cols);
}

// Prediction members of a fitted model `Self`, host and device forms, over its
// check_input and joint_log_likelihood_host: ZORV_NB_PREDICTIONS with labels
// by argmax; a model whose labels are its own defines predict_labels_host and
// takes ZORV_NB_PROBA_MEMBERS.
#define ZORV_NB_PROBA_MEMBERS(F, S)                                                                              \
  AlgoResult<std::vector<double>> joint_log_likelihood(BufferPool& p, const DeviceArray<F>& x, size_t r,       \
                                                       size_t c) const                                         \
    requires std::same_as<S, typestate::Fitted>                                                                 \
  {                                                                                                             \
    return nb_common::joint_log_likelihood_of(*this, p, x, r, c);                                               \
  }                                                                                                             \
  AlgoResult<std::vector<F>> predict_proba_host(BufferPool& p, std::span<const F> x, size_t r, size_t c) const \
    requires std::same_as<S, typestate::Fitted>                                                                 \
  {                                                                                                             \
    return nb_common::proba_host(*this, p, x, r, c, false);                                                     \
  }                                                                                                             \
  AlgoResult<std::vector<F>> predict_log_proba_host(BufferPool& p, std::span<const F> x, size_t r, size_t c)   \
      const                                                                                                     \
    requires std::same_as<S, typestate::Fitted>                                                                 \
  {                                                                                                             \
    return nb_common::proba_host(*this, p, x, r, c, true);                                                      \
  }                                                                                                             \
  AlgoResult<DeviceArray<int32_t>> predict_labels(BufferPool& p, const DeviceArray<F>& x, size_t r, size_t c)  \
      const                                                                                                     \
    requires std::same_as<S, typestate::Fitted>                                                                 \
  {                                                                                                             \
    return nb_common::predict_labels_of(*this, p, x, r, c);                                                     \
  }                                                                                                             \
  AlgoResult<DeviceArray<F>> predict_proba(BufferPool& p, const DeviceArray<F>& x, size_t r, size_t c) const   \
    requires std::same_as<S, typestate::Fitted>                                                                 \
  {                                                                                                             \
    return nb_common::predict_proba_of(*this, p, x, r, c, false);                                               \
  }                                                                                                             \
  AlgoResult<DeviceArray<F>> predict_log_proba(BufferPool& p, const DeviceArray<F>& x, size_t r, size_t c)     \
      const                                                                                                     \
    requires std::same_as<S, typestate::Fitted>                                                                 \
  {                                                                                                             \
    return nb_common::predict_proba_of(*this, p, x, r, c, true);                                                \
  }

#define ZORV_NB_PREDICTIONS(F, S)                                                                                \
  ZORV_NB_PROBA_MEMBERS(F, S)                                                                                    \
  AlgoResult<std::vector<int32_t>> predict_labels_host(BufferPool& p, std::span<const F> x, size_t r, size_t c) \
      const                                                                                                      \
    requires std::same_as<S, typestate::Fitted>                                                                  \
  {                                                                                                              \
    return nb_common::labels_host(*this, p, x, r, c);                                                            \
  }

}  // namespace zorv_algos::naive_bayes::nb_common

// The discrete models' helpers are reached under the multinomial module too.
namespace zorv_algos::naive_bayes::multinomial_nb {
using nb_common::decode_classes;
using nb_common::resolve_class_log_prior;
using nb_common::validate_discrete_alpha;
}  // namespace zorv_algos::naive_bayes::multinomial_nb
