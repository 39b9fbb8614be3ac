// The one error type of the host metric scorers. Every variant is a unit value
// with a fixed message; the scorers return it inside std::expected. A table
// sized by the classes that cannot be allocated throws (std::bad_alloc), so
// that the caller names the result it was making.
#pragma once
#include <cstdint>
#include <expected>
#include <string_view>

namespace zorv_algos::metrics {

enum class MetricError : std::uint8_t {
  LengthMismatch,
  EmptyInput,
  SingleClassRocAuc,
  BadShape,
  InvalidWeight,
  WeightedOvoUnsupported,
  NaNScore,
  LabelNotInLabels,
  ZeroWeightSum,
  // log_loss: eps leaves no room between eps and 1 - eps (eps > 0.5 or NaN).
  EmptyClipInterval,
  // log_loss: a label's position in the class list has no column in y_prob.
  ClassOutOfRange,
  // The work stopped on request (Ctrl-C) before its result was made.
  Interrupted,
  // A work table sized by the samples (the sorted labels of both vectors,
  // their class positions) could not be allocated.
  OutOfMemory,
};

// The user-facing text of the error.
std::string_view message(MetricError e);
// The variant's name, for diagnostics and test output.
std::string_view name(MetricError e);

template <typename T>
using Result = std::expected<T, MetricError>;

}  // namespace zorv_algos::metrics
