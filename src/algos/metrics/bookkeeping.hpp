// What the metric scorers share: the sample-weight rule, the per-class
// weighted counts behind precision, recall and F1, and the way their serial
// passes and work tables sized by the samples leave no long stretch without
// a look for a stop (Ctrl-C).
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "algos/host_memory.hpp"
#include "algos/metrics/error.hpp"
#include "core/error.hpp"
#include "device/host_parallel.hpp"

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

// Items a serial pass of the scorers (a sum in sample order, a scan that
// ends at its first hit, a copy) handles between two looks for a stop: a
// few milliseconds of work.
inline constexpr std::size_t kItemsPerStep = std::size_t(1) << 20;

// body(b, e) over [0, n) in order on the calling thread, a step of
// kItemsPerStep items at a time, with a look for a stop (a StopTicker's
// tick, every tick a look) before each step: Interrupted once a look says
// stop, the rest of the pass left undone. A body that returns a bool ends
// the pass early (and well) by returning false.
template <class Body>
Result<void> in_steps(std::size_t n, Body&& body) {
  zorv_device::host_parallel::StopTicker stop(kItemsPerStep);
  for (std::size_t b = 0; b < n; b += kItemsPerStep) {
    if (stop.tick()) return std::unexpected(MetricError::Interrupted);
    const std::size_t e = std::min(n, b + kItemsPerStep);
    if constexpr (std::is_same_v<decltype(body(b, e)), bool>) {
      if (!body(b, e)) return {};
    } else {
      body(b, e);
    }
  }
  return {};
}

// A work table sized by the samples whose every entry is written before it
// is read: made without a fill (host_memory::UninitAllocator), so that the
// pages are first touched by the loop that writes them, which looks for a
// stop.
template <class T>
using SampleTable = std::vector<T, zorv_algos::host_memory::UninitAllocator<T>>;

// The weight rule for any float type: the length must be n, and the first
// weight that is NaN, infinite or negative is refused (zero and -0 are fine).
// One pass in order, in steps that look for a stop (Interrupted).
template <typename T>
Result<void> validate_weight(std::size_t n, std::optional<std::span<const T>> w) {
  if (!w) return {};
  if (w->size() != n) return std::unexpected(MetricError::LengthMismatch);
  bool refused = false;
  const auto scanned = in_steps(n, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const T x = (*w)[i];
      // !(x >= 0) catches NaN and negatives; -0.0 >= 0 holds.
      if (!(x >= T(0)) || x == std::numeric_limits<T>::infinity()) {
        refused = true;
        return false;
      }
    }
    return true;
  });
  if (!scanned) return scanned;
  if (refused) return std::unexpected(MetricError::InvalidWeight);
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
// allocated (a copy of given labels that cannot be allocated throws
// std::bad_alloc: a table sized by the classes).
Result<std::vector<std::int32_t>> class_list(Labels a, Labels b, const OptLabels& labels);

// What position(list, v) answers, by a binary search: the distinct values of
// `list` in ascending order, each with the position of its first occurrence.
// A list that already ascends strictly (a class list found in the data) is
// searched in place; any other (given labels, in their order and with their
// repeats) is sorted once. `list` must outlive the index. Made by `of`,
// whose passes over the list look for a stop (MetricError::Interrupted).
class ClassIndex {
 public:
  static Result<ClassIndex> of(std::span<const std::int32_t> list);
  std::optional<std::size_t> find(std::int32_t v) const;

 private:
  explicit ClassIndex(std::span<const std::int32_t> list) : list_(list) {}
  std::span<const std::int32_t> list_;
  // When `list` does not ascend strictly: its distinct values, and the first
  // position of each (both empty otherwise, the list searched in place).
  std::vector<std::int32_t> sorted_;
  std::vector<std::size_t> first_;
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
Result<SampleTable<std::int64_t>> positions(std::span<const std::int32_t> list, Labels v);

}  // namespace detail

Result<void> validate_weight(std::size_t n, Weights sample_weight);

Result<ClassBookkeeping> class_bookkeeping(Labels y_true, Labels y_pred, Weights sample_weight,
                                           OptLabels labels);

}  // namespace zorv_algos::metrics
