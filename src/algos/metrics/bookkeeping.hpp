// What the metric scorers share: the sample-weight rule and the per-class
// weighted counts behind precision, recall and F1.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "algos/metrics/error.hpp"
#include "core/error.hpp"

namespace zorv_algos::metrics {

using Labels = std::span<const std::int32_t>;
using Values = std::span<const double>;
using Weights = std::optional<std::span<const double>>;
using OptLabels = std::optional<std::span<const std::int32_t>>;

// Per-class weighted counts; index j of every vector is classes[j].
struct ClassBookkeeping {
  std::vector<std::int32_t> classes;
  std::vector<double> tp;
  std::vector<double> fp;
  std::vector<double> fn;
};

namespace detail {

// The weight rule for any float type: the length must be n, and the first
// weight that is NaN, infinite or negative is refused (zero and -0 are fine).
template <typename T>
Result<void> validate_weight(std::size_t n, std::optional<std::span<const T>> w) {
  if (!w) return {};
  if (w->size() != n) return std::unexpected(MetricError::LengthMismatch);
  for (T x : *w) {
    // !(x >= 0) catches NaN and negatives; -0.0 >= 0 holds.
    if (!(x >= T(0)) || x == std::numeric_limits<T>::infinity())
      return std::unexpected(MetricError::InvalidWeight);
  }
  return {};
}

// Weight of sample i: 1 without a weight vector.
inline double weight_at(const Weights& w, std::size_t i) { return w ? (*w)[i] : 1.0; }

// First position of `v` in `list`, found by a linear scan (for one lookup;
// ClassIndex answers many).
inline std::optional<std::size_t> position(std::span<const std::int32_t> list, std::int32_t v) {
  for (std::size_t j = 0; j < list.size(); ++j)
    if (list[j] == v) return j;
  return std::nullopt;
}

// `labels` as passed when given, else the sorted distinct values of `a` and
// `b`; MetricError::Interrupted when the work is stopped on request,
// MetricError::OutOfMemory when the sorted copy of `a` and `b` cannot be
// allocated.
Result<std::vector<std::int32_t>> class_list(Labels a, Labels b, const OptLabels& labels);

// What position(list, v) answers, by a binary search: the distinct values of
// `list` in ascending order, each with the position of its first occurrence.
// A list that already ascends strictly (a class list found in the data) is
// searched in place; any other (given labels, in their order and with their
// repeats) is sorted once. `list` must outlive the index.
class ClassIndex {
 public:
  explicit ClassIndex(std::span<const std::int32_t> list);
  std::optional<std::size_t> find(std::int32_t v) const;

 private:
  std::span<const std::int32_t> values_;
  std::vector<std::int32_t> sorted_;  // the distinct values, when `list` does not ascend strictly
  std::vector<std::size_t> first_;    // the first position of each of sorted_
};

// Samples per host worker in the metric scans.
inline constexpr std::size_t kMinSamplesPerWorker = std::size_t(1) << 14;

// The inner steps one sample's lookup or gather counts as in the host loops'
// looks for a stop (a binary search over the classes, or reads at random
// places): 16, so that a worker looks once every 65,536 samples.
inline constexpr std::size_t kStepsPerSample = 16;

// The metrics' error of a host loop that may stop on request (the loop verb,
// a finished ticker's check): Interrupted when it stopped.
inline Result<void> unless_stopped(const zorv_core::error::PrimResult<void>& r) {
  if (r) return {};
  return std::unexpected(MetricError::Interrupted);
}

// position(list, v[i]) for every i, as an index or -1 when absent; the
// samples are shared out among the host workers. MetricError::Interrupted
// when the work is stopped on request, MetricError::OutOfMemory when the
// positions cannot be allocated.
Result<std::vector<std::int64_t>> positions(std::span<const std::int32_t> list, Labels v);

}  // namespace detail

Result<void> validate_weight(std::size_t n, Weights sample_weight);

Result<ClassBookkeeping> class_bookkeeping(Labels y_true, Labels y_pred, Weights sample_weight,
                                           OptLabels labels);

}  // namespace zorv_algos::metrics
