#include "algos/metrics/bookkeeping.hpp"

#include <algorithm>

namespace zorv_algos::metrics {

namespace detail {

std::vector<std::int32_t> class_list(Labels a, Labels b, const OptLabels& labels) {
  if (labels) return std::vector<std::int32_t>(labels->begin(), labels->end());
  std::vector<std::int32_t> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace detail

Result<void> validate_weight(std::size_t n, Weights sample_weight) {
  return detail::validate_weight<double>(n, sample_weight);
}

Result<ClassBookkeeping> class_bookkeeping(Labels y_true, Labels y_pred, Weights sample_weight,
                                           OptLabels labels) {
  if (y_true.size() != y_pred.size()) return std::unexpected(MetricError::LengthMismatch);
  if (auto ok = validate_weight(y_true.size(), sample_weight); !ok) return std::unexpected(ok.error());

  ClassBookkeeping bk;
  bk.classes = detail::class_list(y_true, y_pred, labels);
  const std::size_t k = bk.classes.size();
  bk.tp.assign(k, 0.0);
  bk.fp.assign(k, 0.0);
  bk.fn.assign(k, 0.0);
  for (std::size_t i = 0; i < y_true.size(); ++i) {
    const double w = detail::weight_at(sample_weight, i);
    const std::int32_t t = y_true[i];
    const std::int32_t p = y_pred[i];
    if (t == p) {
      if (auto j = detail::position(bk.classes, t)) bk.tp[*j] += w;
    } else {
      if (auto j = detail::position(bk.classes, p)) bk.fp[*j] += w;
      if (auto j = detail::position(bk.classes, t)) bk.fn[*j] += w;
    }
  }
  return bk;
}

}  // namespace zorv_algos::metrics
