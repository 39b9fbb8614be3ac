// Host scorers that compare true labels with predicted labels (accuracy, the
// confusion matrix, precision / recall / F1), and those that judge scores and
// probabilities (ROC AUC, the precision-recall curve, log loss).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "algos/metrics/bookkeeping.hpp"
#include "algos/metrics/error.hpp"

namespace zorv_algos::metrics::classification {

enum class Average : std::uint8_t { Binary, Macro, Micro, Weighted, None_ };

// What an undefined ratio (denominator not positive) is replaced with.
enum class ZeroDivision : std::uint8_t { Zero, One, Nan };

double zero_division_value(ZeroDivision z);

// Precision, recall and F1 return one number (Scalar), or one per class in
// class-list order (PerClass) exactly when the average is None_.
using AverageResult = std::variant<double, std::vector<double>>;

// ---- count metrics ------------------------------------------------------------

Result<double> accuracy_score(Labels y_true, Labels y_pred, Weights sample_weight, bool normalize);

// The k x k summed weights of the class list `classes` (k entries), one
// row-major block: entry r * k + s is the weight of the samples whose true
// label is classes[r] and predicted label classes[s]. The two parts of the
// confusion matrix are apart so that a caller can bound k x k before the
// block is made.
struct ConfusionMatrix {
  std::vector<std::int32_t> classes;
  std::vector<double> counts;
};

// The class list of a confusion matrix, after the checks of accuracy_score
// (lengths, then the weight rule): `labels` as passed, else the sorted
// distinct values of both vectors.
Result<std::vector<std::int32_t>> confusion_classes(Labels y_true, Labels y_pred, OptLabels labels,
                                                    Weights sample_weight);

// The counts of a checked input over `classes`. The block is allocated whole
// before anything is counted, so a matrix the host cannot hold fails at once
// (std::bad_alloc, or std::length_error for a k x k past any size);
// MetricError::Interrupted when the work is stopped on request.
Result<std::vector<double>> confusion_counts(Labels y_true, Labels y_pred, std::span<const std::int32_t> classes,
                                             Weights sample_weight);

// Both steps: the class list, then its counts.
Result<ConfusionMatrix> confusion_matrix(Labels y_true, Labels y_pred, OptLabels labels, Weights sample_weight);

Result<AverageResult> precision_score(Labels y_true, Labels y_pred, OptLabels labels,
                                      std::int32_t pos_label, Average average,
                                      Weights sample_weight, ZeroDivision zero_division);
Result<AverageResult> recall_score(Labels y_true, Labels y_pred, OptLabels labels,
                                   std::int32_t pos_label, Average average, Weights sample_weight,
                                   ZeroDivision zero_division);
Result<AverageResult> f1_score(Labels y_true, Labels y_pred, OptLabels labels,
                               std::int32_t pos_label, Average average, Weights sample_weight,
                               ZeroDivision zero_division);

AverageResult average_ratio(std::span<const std::int32_t> classes,
                            std::span<const double> numerators,
                            std::span<const double> denominators, std::span<const double> support,
                            std::int32_t pos_label, Average average, ZeroDivision zero_division);

// ---- ranking and probability metrics -----------------------------------------

// Cumulative weighted positive / negative counts per distinct score, from the
// highest score to the lowest.
struct Sweep {
  std::vector<double> thresholds;
  std::vector<double> tps;
  std::vector<double> fps;
  double total_pos = 0.0;
  double total_neg = 0.0;
};

// Checks nothing: the lengths must agree and the scores must be free of NaN.
// MetricError::Interrupted when the work is stopped on request.
Result<Sweep> sweep(Labels y_true, Values y_score, std::int32_t pos_label, Weights sample_weight);

Result<double> roc_auc_score_binary(Labels y_true, Values y_score, std::int32_t pos_label,
                                    Weights sample_weight);

struct PrecisionRecallCurve {
  std::vector<double> precision;
  std::vector<double> recall;
  std::vector<double> thresholds;
};

Result<PrecisionRecallCurve> precision_recall_curve(Labels y_true, Values probas_pred,
                                                    std::int32_t pos_label, Weights sample_weight);

// y_score is row-major n x n_classes; ovo selects one-vs-one; Weighted selects
// the support-weighted combination, every other average the plain mean.
Result<double> roc_auc_score_multiclass(Labels y_true, Values y_score, std::size_t n_classes,
                                        bool ovo, Average average, Weights sample_weight);

// y_prob is row-major n x n_classes; column j belongs to the j-th entry of the
// sorted class list.
Result<double> log_loss(Labels y_true, Values y_prob, std::size_t n_classes, double eps,
                        OptLabels labels, Weights sample_weight, bool normalize);

}  // namespace zorv_algos::metrics::classification
