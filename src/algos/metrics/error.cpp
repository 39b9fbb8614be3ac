/*
 * Maps a MetricError to fixed text in two forms, a sentence for the user and the bare enumerator
 * name for diagnostics. Both functions return views of string literals, which live as long as the
 * program, so callers may keep them without copying.
 */
#include "algos/metrics/error.hpp"

namespace zorv_algos::metrics {

// The switch has no default, so a compiler that checks enum switches can point at a variant left
// out; a value outside the enumerators falls through to the last return.
std::string_view message(MetricError e) {
  switch (e) {
    case MetricError::LengthMismatch:
      return "zorv.metrics: mismatched input lengths";
    case MetricError::EmptyInput:
      return "zorv.metrics: empty input";
    // Also reported when both classes occur but the weights of one sum to zero.
    case MetricError::SingleClassRocAuc:
      return "zorv.metrics: roc_auc_score requires at least two classes in y_true";
    case MetricError::BadShape:
      return "zorv.metrics: input shape does not match the declared geometry";
    case MetricError::InvalidWeight:
      return "zorv.metrics: sample_weight must be finite and non-negative";
    case MetricError::WeightedOvoUnsupported:
      return "zorv.metrics: roc_auc_score(multi_class='ovo', sample_weight=...) is not supported";
    case MetricError::NaNScore:
      return "zorv.metrics: input contains NaN";
    case MetricError::LabelNotInLabels:
      return "zorv.metrics: y_true contains a value not belonging to the passed labels";
    case MetricError::ZeroWeightSum:
      return "zorv.metrics: sample_weight must contain at least one non-zero number";
    // eps = 0.5 still leaves the single point [0.5, 0.5]; eps = 0.6 would give [0.6, 0.4].
    case MetricError::EmptyClipInterval:
      return "zorv.metrics: eps must be at most 0.5 so that the clipping interval "
             "[eps, 1 - eps] is not empty";
    // For example, a label at position 3 when y_prob has 3 columns, 0 to 2. The two literals join
    // into one, hence the space that ends the first.
    case MetricError::ClassOutOfRange:
      return "zorv.metrics: y_true contains a label whose class position is not below "
             "n_classes (y_prob has no column for it)";
    case MetricError::Interrupted:
      return "zorv.metrics: the work was interrupted";
    case MetricError::OutOfMemory:
      return "zorv.metrics: the host memory the samples' work tables need could not be allocated";
  }
  return "zorv.metrics: unknown error";
}

// A new variant needs a case here as well as in message, or it comes out as "Unknown".
std::string_view name(MetricError e) {
  switch (e) {
    case MetricError::LengthMismatch: return "LengthMismatch";
    case MetricError::EmptyInput: return "EmptyInput";
    case MetricError::SingleClassRocAuc: return "SingleClassRocAuc";
    case MetricError::BadShape: return "BadShape";
    case MetricError::InvalidWeight: return "InvalidWeight";
    case MetricError::WeightedOvoUnsupported: return "WeightedOvoUnsupported";
    case MetricError::NaNScore: return "NaNScore";
    case MetricError::LabelNotInLabels: return "LabelNotInLabels";
    case MetricError::ZeroWeightSum: return "ZeroWeightSum";
    case MetricError::EmptyClipInterval: return "EmptyClipInterval";
    case MetricError::ClassOutOfRange: return "ClassOutOfRange";
    case MetricError::Interrupted: return "Interrupted";
    case MetricError::OutOfMemory: return "OutOfMemory";
  }
  return "Unknown";
}

}  // namespace zorv_algos::metrics
