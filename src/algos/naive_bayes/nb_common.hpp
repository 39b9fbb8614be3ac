// Host routines shared by the naive-Bayes estimators: label decoding, the
// per-class column sums on the device, priors, smoothing and count checks,
// normalisation and decoding of joint log-likelihoods, and the accuracy.
// Every statistic is f64 whatever the estimator's element type.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "algos/error.hpp"
#include "device/device_array.hpp"
#include "core/float_cast.hpp"

namespace zorv_algos::naive_bayes::nb_common {

using zorv_algos::error::AlgoError;
using zorv_algos::error::AlgoResult;
using zorv_algos::error::BuildError;
using zorv_algos::error::BuildResult;
using zorv_device::device_array::DeviceArray;
using zorv_device::pool::BufferPool;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;

struct DecodedClasses {
  std::vector<int64_t> classes;
  std::vector<size_t> class_of_row;
  size_t n_classes = 0;
};

// Labels as sorted distinct classes and per-row class positions (f64 labels).
AlgoResult<DecodedClasses> decode_classes_host(std::string_view estimator, std::span<const double> labels);

template <class F>
AlgoResult<DecodedClasses> decode_classes(std::string_view estimator, BufferPool& pool, const DeviceArray<F>& y,
                                          size_t /*n_samples*/) {
  auto host = y.to_host(pool);
  auto wide = zorv_core::float_cast::to_f64_vec<F>(host);
  return decode_classes_host(estimator, wide);
}

// Per-class column reductions (op 0 sum, op 5 sum of squares): each class's
// rows are uploaded as one block and reduced on the device.
template <class F>
PrimResult<std::vector<std::vector<double>>> grouped_reduce(BufferPool& pool, const DeviceArray<F>& x,
                                                            size_t n_samples, size_t n_features,
                                                            std::span<const size_t> class_of_row,
                                                            size_t n_classes, uint8_t op);

std::vector<double> empirical_class_log_prior(std::span<const double> class_count);

AlgoResult<std::vector<double>> resolve_class_log_prior(std::string_view estimator, bool fit_prior,
                                                        const std::optional<std::vector<double>>& class_prior,
                                                        std::span<const double> class_count, size_t n_classes);

BuildResult<double> validate_discrete_alpha(std::string_view estimator, bool force_alpha,
                                            std::optional<std::span<const double>> class_prior, double alpha);

AlgoResult<void> validate_non_negative_counts(std::string_view estimator, std::span<const double> values);

struct Normalized {
  std::vector<double> proba;
  std::vector<double> log_proba;
};
Normalized log_sum_exp_normalize(std::span<const double> row, size_t n_classes);

std::vector<int32_t> decode(std::span<const double> joint_ll, std::span<const int64_t> classes, bool maximise);
inline std::vector<int32_t> argmax_decode(std::span<const double> jll, std::span<const int64_t> classes) {
  return decode(jll, classes, true);
}
inline std::vector<int32_t> argmin_decode(std::span<const double> jll, std::span<const int64_t> classes) {
  return decode(jll, classes, false);
}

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
template <class F>
bool geometry_ok(const DeviceArray<F>& x, size_t rows, size_t cols, size_t n_features) {
  return rows > 0 && cols == n_features && cols != 0 && cols <= SIZE_MAX / rows && x.len == rows * cols;
}
std::string geometry_message(size_t rows, size_t cols, size_t n_features);

// The three prediction operations over a model's joint log-likelihood.
template <class F>
PrimResult<DeviceArray<F>> upload_normalized(BufferPool& pool, std::span<const double> jll, size_t n_classes,
                                             bool log) {
  std::vector<F> out(jll.size(), F(0));
  const size_t rows = n_classes == 0 ? 0 : jll.size() / n_classes;
  for (size_t i = 0; i < rows; ++i) {
    auto n = log_sum_exp_normalize(jll.subspan(i * n_classes, n_classes), n_classes);
    const auto& v = log ? n.log_proba : n.proba;
    for (size_t c = 0; c < n_classes; ++c) out[i * n_classes + c] = static_cast<F>(v[c]);
  }
  return DeviceArray<F>::from_host(pool, std::span<const F>(out));
}

template <class Model, class F>
AlgoResult<DeviceArray<int32_t>> predict_labels_of(const Model& m, BufferPool& pool, const DeviceArray<F>& x,
                                                   size_t rows, size_t cols) {
  ZORV_TRY(auto jll, m.joint_log_likelihood(pool, x, rows, cols));
  auto labels = argmax_decode(jll, m.classes_);
  ZORV_TRY(auto dev, DeviceArray<int32_t>::from_host(pool, std::span<const int32_t>(labels)));
  return dev;
}

template <class Model, class F>
AlgoResult<DeviceArray<F>> predict_proba_of(const Model& m, BufferPool& pool, const DeviceArray<F>& x, size_t rows,
                                            size_t cols, bool log) {
  ZORV_TRY(auto jll, m.joint_log_likelihood(pool, x, rows, cols));
  ZORV_TRY(auto dev, upload_normalized<F>(pool, jll, m.classes_.size(), log));
  return dev;
}

}  // namespace zorv_algos::naive_bayes::nb_common

// The discrete models' helpers are reached under the multinomial module too.
namespace zorv_algos::naive_bayes::multinomial_nb {
using nb_common::decode_classes;
using nb_common::resolve_class_log_prior;
using nb_common::validate_discrete_alpha;
using nb_common::validate_non_negative_counts;
}  // namespace zorv_algos::naive_bayes::multinomial_nb
