// ROC AUC (binary, one-vs-rest, one-vs-one), the precision-recall curve and
// log loss. The two curve scorers share one threshold sweep.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

#include "algos/metrics/classification.hpp"
#include "device/host_parallel.hpp"
#include "device/interrupt.hpp"

namespace zorv_algos::metrics::classification {

using detail::weight_at;
namespace hp = zorv_device::host_parallel;
namespace interrupt = zorv_device::interrupt;

namespace {

// Key whose signed order is the IEEE 754 total order: -0 below +0, negative
// NaN below -inf, positive NaN above +inf.
std::int64_t total_order_key(double x) {
  std::int64_t b = std::bit_cast<std::int64_t>(x);
  b ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
  return b;
}

// rows * cols, or nothing when the product does not fit in size_t.
std::optional<std::size_t> checked_product(std::size_t rows, std::size_t cols) {
  std::size_t out = 0;
  if (__builtin_mul_overflow(rows, cols, &out)) return std::nullopt;
  return out;
}

bool shape_matches(std::size_t len, std::size_t rows, std::size_t cols) {
  const auto expected = checked_product(rows, cols);
  return expected && *expected == len;
}

// Whether a score is NaN: a scan on the host workers, which look for a stop
// (Interrupted).
Result<bool> any_nan(Values v) {
  const auto at = hp::find_first_or_stop("metrics.scores", v.size(), detail::kMinSamplesPerWorker,
                                         [v](std::size_t i) { return std::isnan(v[i]); });
  if (!at) return std::unexpected(MetricError::Interrupted);
  return *at < v.size();
}

// Whether every label is the first one (or there are fewer than two): the
// same scan for the first other label.
Result<bool> fewer_than_two_values(Labels y) {
  if (y.size() < 2) return true;
  const auto at = hp::find_first_or_stop("metrics.labels", y.size() - 1, detail::kMinSamplesPerWorker,
                                         [y](std::size_t i) { return y[i + 1] != y[0]; });
  if (!at) return std::unexpected(MetricError::Interrupted);
  return *at == y.size() - 1;
}

}  // namespace

Result<Sweep> sweep(Labels y_true, Values y_score, std::int32_t pos_label, Weights w) {
  const std::size_t n = y_true.size();
  Sweep out;
  // Each step sums into locals, in sample order.
  const auto totalled = detail::in_steps(n, [&](std::size_t b, std::size_t e) {
    double p = out.total_pos, q = out.total_neg;
    for (std::size_t i = b; i < e; ++i) {
      if (y_true[i] == pos_label) p += weight_at(w, i);
      else q += weight_at(w, i);
    }
    out.total_pos = p;
    out.total_neg = q;
  });
  if (!totalled) return std::unexpected(totalled.error());

  // Sorted as (key, index) pairs, highest key first and equal keys in index
  // order: the order of a stable sort of the indices by key, with every
  // comparison made on the pair itself rather than through the indices.
  struct Entry {
    std::int64_t key;
    std::size_t index;
  };
  detail::SampleTable<Entry> order(n);
  auto keyed = hp::for_ranges_or_stop("metrics.sweep", n, detail::kMinSamplesPerWorker, 1,
                                      [&](std::size_t b, std::size_t e) {
                                        for (std::size_t i = b; i < e; ++i) order[i] = {total_order_key(y_score[i]), i};
                                      });
  if (auto ok = detail::unless_stopped(keyed); !ok) return std::unexpected(ok.error());
  if (!hp::stable_sort(std::span<Entry>(order), detail::kMinSamplesPerWorker, [](const Entry& a, const Entry& b) {
        return a.key > b.key || (a.key == b.key && a.index < b.index);
      }))
    return std::unexpected(MetricError::Interrupted);

  // The scores, weights and classes in sorted order, gathered by the workers,
  // which also count the threshold groups (below) so that the curve is
  // allocated once rather than grown (each growth a copy with no look): a
  // key that differs from the one before opens a group, except the key of -0
  // after that of +0 (IEEE equal). A capacity only: the groups themselves are
  // formed below.
  const std::int64_t plus_zero = total_order_key(0.0), minus_zero = total_order_key(-0.0);
  std::atomic<std::size_t> groups{0};
  detail::SampleTable<double> score(n), weight(n);
  detail::SampleTable<std::uint8_t> positive(n);
  auto gathered = hp::for_ranges_or_stop("metrics.sweep", n, detail::kMinSamplesPerWorker, detail::kStepsPerSample,
                                         [&](std::size_t b, std::size_t e) {
                                           std::size_t opened = 0;
                                           for (std::size_t i = b; i < e; ++i) {
                                             const std::size_t s = order[i].index;
                                             score[i] = y_score[s];
                                             weight[i] = weight_at(w, s);
                                             positive[i] = y_true[s] == pos_label;
                                             const std::int64_t key = order[i].key;
                                             opened += i == 0 || (key != order[i - 1].key &&
                                                                  !(key == minus_zero && order[i - 1].key == plus_zero));
                                           }
                                           groups.fetch_add(opened, std::memory_order_relaxed);
                                         });
  if (auto ok = detail::unless_stopped(gathered); !ok) return std::unexpected(ok.error());
  out.thresholds.reserve(groups.load());
  out.tps.reserve(groups.load());
  out.fps.reserve(groups.load());

  double pos = 0.0, neg = 0.0;
  std::size_t i = 0;
  // A tick a sample (a group may hold any number of them).
  hp::StopTicker stop(1);
  bool stopped = false;
  while (i < n && !stopped) {
    const double threshold = score[i];
    // IEEE equality: -0 and +0 share the group that +0 (sorted first) opens.
    while (i < n && score[i] == threshold) {
      if (stop.tick()) {
        stopped = true;
        break;
      }
      if (positive[i]) pos += weight[i];
      else neg += weight[i];
      ++i;
    }
    out.thresholds.push_back(threshold);
    out.tps.push_back(pos);
    out.fps.push_back(neg);
  }
  if (auto ok = detail::unless_stopped(interrupt::check("metrics.sweep")); !ok) return std::unexpected(ok.error());
  return out;
}

Result<double> roc_auc_score_binary(Labels y_true, Values y_score, std::int32_t pos_label,
                                    Weights w) {
  if (y_true.size() != y_score.size()) return std::unexpected(MetricError::LengthMismatch);
  if (auto ok = validate_weight(y_true.size(), w); !ok) return std::unexpected(ok.error());
  const auto nan = any_nan(y_score);
  if (!nan) return std::unexpected(nan.error());
  if (*nan) return std::unexpected(MetricError::NaNScore);
  const auto single = fewer_than_two_values(y_true);
  if (!single) return std::unexpected(single.error());
  if (*single) return std::unexpected(MetricError::SingleClassRocAuc);

  auto swept = sweep(y_true, y_score, pos_label, w);
  if (!swept) return std::unexpected(swept.error());
  const Sweep& s = *swept;
  if (s.total_pos <= 0.0 || s.total_neg <= 0.0)
    return std::unexpected(MetricError::SingleClassRocAuc);

  // Trapezoids from (0, 0) through every point: a group holding positives and
  // negatives counts as half.
  double auc = 0.0, prev_fpr = 0.0, prev_tpr = 0.0;
  const auto summed = detail::in_steps(s.thresholds.size(), [&](std::size_t b, std::size_t e) {
    double a = auc, pf = prev_fpr, pt = prev_tpr;
    for (std::size_t k = b; k < e; ++k) {
      const double fpr = s.fps[k] / s.total_neg;
      const double tpr = s.tps[k] / s.total_pos;
      a += (fpr - pf) * (tpr + pt) * 0.5;
      pf = fpr;
      pt = tpr;
    }
    auc = a;
    prev_fpr = pf;
    prev_tpr = pt;
  });
  if (!summed) return std::unexpected(summed.error());
  return auc;
}

Result<PrecisionRecallCurve> precision_recall_curve(Labels y_true, Values probas_pred,
                                                    std::int32_t pos_label, Weights w) {
  if (y_true.size() != probas_pred.size()) return std::unexpected(MetricError::LengthMismatch);
  if (auto ok = validate_weight(y_true.size(), w); !ok) return std::unexpected(ok.error());
  const auto nan = any_nan(probas_pred);
  if (!nan) return std::unexpected(nan.error());
  if (*nan) return std::unexpected(MetricError::NaNScore);

  auto swept = sweep(y_true, probas_pred, pos_label, w);
  if (!swept) return std::unexpected(swept.error());
  const Sweep& s = *swept;
  const std::size_t m = s.thresholds.size();
  PrecisionRecallCurve out;
  out.precision.reserve(m + 1);
  out.recall.reserve(m + 1);
  out.thresholds.reserve(m);
  // From the lowest threshold up, so the thresholds come out ascending.
  const auto made = detail::in_steps(m, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) {
      const std::size_t k = m - 1 - j;
      const double predicted = s.tps[k] + s.fps[k];
      out.thresholds.push_back(s.thresholds[k]);
      out.precision.push_back(predicted > 0.0 ? s.tps[k] / predicted : 1.0);
      out.recall.push_back(s.total_pos > 0.0 ? s.tps[k] / s.total_pos : 0.0);
    }
  });
  if (!made) return std::unexpected(made.error());
  out.precision.push_back(1.0);
  out.recall.push_back(0.0);
  return out;
}

Result<double> roc_auc_score_multiclass(Labels y_true, Values y_score, std::size_t n_classes,
                                        bool ovo, Average average, Weights w) {
  const std::size_t n = y_true.size();
  const std::size_t K = n_classes;
  if (!shape_matches(y_score.size(), n, K)) return std::unexpected(MetricError::BadShape);
  if (auto ok = validate_weight(n, w); !ok) return std::unexpected(ok.error());
  if (ovo && w) return std::unexpected(MetricError::WeightedOvoUnsupported);
  const bool weighted = average == Average::Weighted;

  // Class u is the integer u; labels are i32, so classes beyond its range
  // simply never occur.
  auto is_class = [](std::int32_t label, std::size_t u) {
    return label >= 0 && static_cast<std::size_t>(label) == u;
  };

  if (!ovo) {
    detail::SampleTable<std::int32_t> indicator(n);
    detail::SampleTable<double> column(n);
    double sum = 0.0, weighted_sum = 0.0, support_sum = 0.0;
    for (std::size_t l = 0; l < K; ++l) {
      if (auto ok = detail::unless_stopped(interrupt::check("roc_auc_score_multiclass")); !ok)
        return std::unexpected(ok.error());
      double support = 0.0;
      const auto picked = detail::in_steps(n, [&](std::size_t b, std::size_t e) {
        double sup = support;
        for (std::size_t i = b; i < e; ++i) {
          const bool hit = is_class(y_true[i], l);
          indicator[i] = hit ? 1 : 0;
          column[i] = y_score[i * K + l];
          if (hit) sup += weight_at(w, i);
        }
        support = sup;
      });
      if (!picked) return std::unexpected(picked.error());
      auto auc = roc_auc_score_binary(indicator, column, 1, w);
      if (!auc) return std::unexpected(auc.error());
      sum += *auc;
      weighted_sum += *auc * support;
      support_sum += support;
    }
    return weighted ? weighted_sum / support_sum : sum / static_cast<double>(K);
  }

  // One-vs-one: every pair i < j over the samples labelled i or j. The pair
  // counts come from the same scan, so nothing of size n_classes is allocated.
  std::vector<std::int32_t> labels;
  std::vector<double> col_i, col_j;
  double sum = 0.0, weighted_sum = 0.0, weight_sum = 0.0, pairs = 0.0;
  for (std::size_t ci = 0; ci < K; ++ci) {
    for (std::size_t cj = ci + 1; cj < K; ++cj) {
      if (auto ok = detail::unless_stopped(interrupt::check("roc_auc_score_multiclass")); !ok)
        return std::unexpected(ok.error());
      labels.clear();
      col_i.clear();
      col_j.clear();
      // The pair's samples counted first, so that its vectors are allocated
      // once rather than grown (each growth a copy with no look).
      std::size_t in_pair = 0;
      const auto counted = detail::in_steps(n, [&](std::size_t b, std::size_t e) {
        for (std::size_t s = b; s < e; ++s) in_pair += is_class(y_true[s], ci) || is_class(y_true[s], cj);
      });
      if (!counted) return std::unexpected(counted.error());
      labels.reserve(in_pair);
      col_i.reserve(in_pair);
      col_j.reserve(in_pair);
      double count = 0.0;
      const auto picked = detail::in_steps(n, [&](std::size_t b, std::size_t e) {
        for (std::size_t s = b; s < e; ++s) {
          if (!is_class(y_true[s], ci) && !is_class(y_true[s], cj)) continue;
          labels.push_back(y_true[s]);
          col_i.push_back(y_score[s * K + ci]);
          col_j.push_back(y_score[s * K + cj]);
          count += 1.0;
        }
      });
      if (!picked) return std::unexpected(picked.error());
      // Pair classes beyond the i32 range have no samples; any label value
      // serves as their pos_label since no sample can equal it anyway.
      const auto as_label = [](std::size_t u) {
        return u <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
                   ? static_cast<std::int32_t>(u)
                   : std::int32_t{-1};
      };
      auto a = roc_auc_score_binary(labels, col_i, as_label(ci), std::nullopt);
      if (!a) return std::unexpected(a.error());
      auto b = roc_auc_score_binary(labels, col_j, as_label(cj), std::nullopt);
      if (!b) return std::unexpected(b.error());
      const double pair_auc = (*a + *b) * 0.5;
      sum += pair_auc;
      weighted_sum += pair_auc * count;
      weight_sum += count;
      pairs += 1.0;
    }
  }
  // Fewer than two classes: no pair, 0/0 = NaN.
  return weighted ? weighted_sum / weight_sum : sum / pairs;
}

Result<double> log_loss(Labels y_true, Values y_prob, std::size_t n_classes, double eps,
                        OptLabels labels, Weights w, bool normalize) {
  const std::size_t n = y_true.size();
  const std::size_t K = n_classes;
  if (!shape_matches(y_prob.size(), n, K)) return std::unexpected(MetricError::BadShape);
  if (auto ok = validate_weight(n, w); !ok) return std::unexpected(ok.error());

  std::vector<std::int32_t> classes;
  if (labels) {
    classes.assign(labels->begin(), labels->end());
    // duplicates stay (equal ints: a stable sort gives what any sort does)
    if (!hp::stable_sort(std::span<std::int32_t>(classes), detail::kMinSamplesPerWorker, std::less<>()))
      return std::unexpected(MetricError::Interrupted);
  } else {
    auto found = detail::class_list(y_true, {}, std::nullopt);
    if (!found) return std::unexpected(found.error());
    classes = std::move(*found);
  }

  if (n == 0) return normalize ? std::numeric_limits<double>::quiet_NaN() : 0.0;

  const double lo = eps;
  const double hi = 1.0 - eps;
  const auto index = detail::ClassIndex::of(classes);
  if (!index) return std::unexpected(index.error());
  auto column_of = [&](std::size_t i) -> Result<std::size_t> {
    const auto k = index->find(y_true[i]);
    if (!k) return std::unexpected(MetricError::LabelNotInLabels);
    if (*k >= K) return std::unexpected(MetricError::ClassOutOfRange);
    return *k;
  };

  // The first sample's label is resolved before the interval is judged, so a
  // bad label there is the error reported.
  if (auto k0 = column_of(0); !k0) return std::unexpected(k0.error());
  if (!(lo <= hi)) return std::unexpected(MetricError::EmptyClipInterval);  // also NaN

  // Each sample's term -- ln of its clipped probability times its weight --
  // is formed by the workers; the sums run here in sample order, and the
  // first sample whose label fails decides the error.
  detail::SampleTable<double> term(n);  // set where the label resolves
  detail::SampleTable<std::uint8_t> failed(n);  // 0, or 1 + the index of the error below
  const MetricError errs[] = {MetricError::LabelNotInLabels, MetricError::ClassOutOfRange};
  auto formed = hp::for_ranges_or_stop("log_loss", n, detail::kMinSamplesPerWorker, detail::kStepsPerSample,
                                       [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const auto k = column_of(i);
      if (!k) {
        failed[i] = k.error() == errs[0] ? 1 : 2;
        continue;
      }
      failed[i] = 0;
      const double p = y_prob[i * K + *k];
      const double q = p < lo ? lo : (p > hi ? hi : p);  // a NaN p stays NaN
      term[i] = std::log(q) * weight_at(w, i);
    }
  });
  if (auto ok = detail::unless_stopped(formed); !ok) return std::unexpected(ok.error());
  double loss = 0.0, total = 0.0;
  std::uint8_t first_failed = 0;
  // Each step sums into locals, in sample order.
  const auto summed = detail::in_steps(n, [&](std::size_t b, std::size_t e) {
    double l = loss, t = total;
    for (std::size_t i = b; i < e; ++i) {
      if (failed[i]) {
        first_failed = failed[i];
        return false;
      }
      l -= term[i];
      t += weight_at(w, i);
    }
    loss = l;
    total = t;
    return true;
  });
  if (!summed) return std::unexpected(summed.error());
  if (first_failed) return std::unexpected(errs[first_failed - 1]);
  return normalize ? loss / total : loss;
}

}  // namespace zorv_algos::metrics::classification
