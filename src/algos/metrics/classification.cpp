/*
 * Scores predicted labels against true ones by summing sample weights. Accuracy and the confusion
 * matrix check their input first and then add up in sample order, while precision, recall and F1
 * share one path: the per-class tp, fp and fn become numerators, denominators and supports, which
 * average_ratio reduces to one number or a vector. Nothing is kept between calls. Failed checks
 * and stops come back as a MetricError, whereas a class-sized table that cannot be allocated
 * throws.
 */
#include "algos/metrics/classification.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/checked.hpp"

namespace zorv_algos::metrics::classification {

using detail::position;
using detail::weight_at;

// Zero leaves the switch for the shared return, so a value outside the enumerators also gives 0.0.
double zero_division_value(ZeroDivision z) {
  switch (z) {
    case ZeroDivision::One: return 1.0;
    case ZeroDivision::Nan: return std::numeric_limits<double>::quiet_NaN();
    case ZeroDivision::Zero: break;
  }
  return 0.0;
}

namespace {

// Two label vectors of the same length, then the weight rule.
Result<void> check_pair(Labels y_true, Labels y_pred, const Weights& w) {
  // The lengths come first: the weight rule sees only the size of y_true, and the later loops
  // index both label vectors with one i.
  if (y_true.size() != y_pred.size()) return std::unexpected(MetricError::LengthMismatch);
  return validate_weight(y_true.size(), w);
}

enum class Ratio { Precision, Recall, F1 };

// Picks the numerator and denominator per class and leaves the division to average_ratio. With tp
// = 3, fp = 1, fn = 2, precision is 3/4, recall 3/5 and F1 6/9; the support is 5 in all three
// cases.
Result<AverageResult> ratio_score(Ratio which, Labels y_true, Labels y_pred, OptLabels labels,
                                  std::int32_t pos_label, Average average, Weights w,
                                  ZeroDivision zd) {
  auto bk = class_bookkeeping(y_true, y_pred, w, labels);
  if (!bk) return std::unexpected(bk.error());
  const std::size_t k = bk->classes.size();
  std::vector<double> num(k), den(k), sup(k);
  for (std::size_t j = 0; j < k; ++j) {
    const double tp = bk->tp[j], fp = bk->fp[j], fn = bk->fn[j];
    sup[j] = tp + fn;
    switch (which) {
      case Ratio::Precision: num[j] = tp; den[j] = tp + fp; break;
      case Ratio::Recall: num[j] = tp; den[j] = tp + fn; break;
      // Built from the counts rather than from precision and recall, so F1 is undefined only when
      // tp, fp and fn are all zero.
      case Ratio::F1: num[j] = tp + tp; den[j] = ((tp + tp) + fp) + fn; break;
    }
  }
  return average_ratio(bk->classes, num, den, sup, pos_label, average, zd);
}

}  // namespace

// With weights 1, 1, 2 and only the last sample wrong, the result is 2/4 = 0.5 normalised and 2
// otherwise.
Result<double> accuracy_score(Labels y_true, Labels y_pred, Weights w, bool normalize) {
  if (auto ok = check_pair(y_true, y_pred, w); !ok) return std::unexpected(ok.error());
  double correct = 0.0, total = 0.0;
  // Each step sums into locals, in sample order.
  const auto summed = detail::in_steps(y_true.size(), [&](std::size_t b, std::size_t e) {
    // Picks up where the previous step ended, so the additions form one chain and the step size
    // does not change the rounding.
    double c = correct, t = total;
    for (std::size_t i = b; i < e; ++i) {
      const double wi = weight_at(w, i);
      if (y_true[i] == y_pred[i]) c += wi;
      t += wi;
    }
    correct = c;
    total = t;
  });
  if (!summed) return std::unexpected(summed.error());
  // No test of the total: an empty input normalises to 0/0 = NaN.
  return normalize ? correct / total : correct;
}

Result<std::vector<std::int32_t>> confusion_classes(Labels y_true, Labels y_pred, OptLabels labels, Weights w) {
  if (auto ok = check_pair(y_true, y_pred, w); !ok) return std::unexpected(ok.error());
  return detail::class_list(y_true, y_pred, labels);
}

// Relies on confusion_classes having checked the input: the counting loop runs over y_true and
// indexes the positions of both vectors.
Result<std::vector<double>> confusion_counts(Labels y_true, Labels y_pred, std::span<const std::int32_t> classes,
                                             Weights w) {
  const std::size_t k = classes.size();
  // A product past 64 bits asks for more than any vector holds. The block is
  // allocated whole, then set to zeros a step at a time.
  const auto entries = zorv_core::checked::mul(k, k);
  const std::size_t cells = entries ? std::size_t(*entries) : SIZE_MAX;
  std::vector<double> cm;
  // With the capacity in place, the resizes below fill new cells without moving the old ones.
  cm.reserve(cells);
  const auto zeroed = detail::in_steps(cells, [&](std::size_t, std::size_t e) { cm.resize(e, 0.0); });
  if (!zeroed) return std::unexpected(zeroed.error());
  // A label repeated in `classes` resolves to its first position, so the rows and columns of later
  // repeats stay zero.
  const auto rpos = detail::positions(classes, y_true);
  if (!rpos) return std::unexpected(rpos.error());
  const auto cpos = detail::positions(classes, y_pred);
  if (!cpos) return std::unexpected(cpos.error());
  const auto counted = detail::in_steps(y_true.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      // A sample counts only if both of its labels are listed.
      if ((*rpos)[i] < 0 || (*cpos)[i] < 0) continue;
      // Row-major: with k = 3, true position 1 and predicted position 2 land in cell 1 * 3 + 2 =
      // 5.
      cm[std::size_t((*rpos)[i]) * k + std::size_t((*cpos)[i])] += weight_at(w, i);
    }
  });
  if (!counted) return std::unexpected(counted.error());
  return cm;
}

Result<ConfusionMatrix> confusion_matrix(Labels y_true, Labels y_pred, OptLabels labels, Weights w) {
  auto classes = confusion_classes(y_true, y_pred, labels, w);
  if (!classes) return std::unexpected(classes.error());
  auto counts = confusion_counts(y_true, y_pred, *classes, w);
  if (!counts) return std::unexpected(counts.error());
  // The class list is moved only now, since the counting above reads it through a span.
  return ConfusionMatrix{std::move(*classes), std::move(*counts)};
}

Result<AverageResult> precision_score(Labels y_true, Labels y_pred, OptLabels labels,
                                      std::int32_t pos_label, Average average, Weights w,
                                      ZeroDivision zd) {
  return ratio_score(Ratio::Precision, y_true, y_pred, labels, pos_label, average, w, zd);
}

Result<AverageResult> recall_score(Labels y_true, Labels y_pred, OptLabels labels,
                                   std::int32_t pos_label, Average average, Weights w,
                                   ZeroDivision zd) {
  return ratio_score(Ratio::Recall, y_true, y_pred, labels, pos_label, average, w, zd);
}

Result<AverageResult> f1_score(Labels y_true, Labels y_pred, OptLabels labels,
                               std::int32_t pos_label, Average average, Weights w,
                               ZeroDivision zd) {
  return ratio_score(Ratio::F1, y_true, y_pred, labels, pos_label, average, w, zd);
}

// Numerators 1 and 3 over denominators 2 and 4 give ratios 0.5 and 0.75: Macro is 0.625, Micro
// 4/6, and Weighted with supports 1 and 3 is 2.75/4 = 0.6875.
AverageResult average_ratio(std::span<const std::int32_t> classes,
                            std::span<const double> numerators,
                            std::span<const double> denominators, std::span<const double> support,
                            std::int32_t pos_label, Average average, ZeroDivision zero_division) {
  const double z = zero_division_value(zero_division);
  const std::size_t k = classes.size();
  std::vector<double> ratio(k);
  for (std::size_t j = 0; j < k; ++j)
    // A NaN denominator is not positive either.
    ratio[j] = denominators[j] > 0.0 ? numerators[j] / denominators[j] : z;

  switch (average) {
    case Average::Binary: {
      const auto j = position(classes, pos_label);
      // An absent pos_label yields the zero-division value, not an error.
      return j ? ratio[*j] : z;
    }
    case Average::Macro: {
      double s = 0.0;
      for (double r : ratio) s += r;
      return s / static_cast<double>(k);  // k = 0: 0/0 = NaN
    }
    // Pools the counts before dividing, so the per-class substitutes in `ratio` play no part here.
    case Average::Micro: {
      double n = 0.0, d = 0.0;
      for (std::size_t j = 0; j < k; ++j) {
        n += numerators[j];
        d += denominators[j];
      }
      return d > 0.0 ? n / d : z;
    }
    case Average::Weighted: {
      double total = 0.0;
      for (double s : support) total += s;
      if (total <= 0.0) return z;  // also k = 0; a NaN total divides
      double s = 0.0;
      // A NaN substitute carries through even for a class of zero support, because NaN * 0 is NaN.
      for (std::size_t j = 0; j < k; ++j) s += ratio[j] * support[j];
      return s / total;
    }
    case Average::None_:
      break;
  }
  return ratio;
}

}  // namespace zorv_algos::metrics::classification
