#include "algos/metrics/bookkeeping.hpp"

#include <algorithm>
#include <functional>
#include <new>
#include <numeric>
#include <stdexcept>

#include "device/host_parallel.hpp"

namespace zorv_algos::metrics {

namespace hp = zorv_device::host_parallel;

namespace detail {

namespace {

// `make()`, whose tables are sized by the samples: OutOfMemory when one of
// them cannot be allocated.
template <class Make>
auto sample_tables(Make&& make) -> decltype(make()) {
  try {
    return make();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::unexpected(MetricError::OutOfMemory);
}

}  // namespace

Result<std::vector<std::int32_t>> class_list(Labels a, Labels b, const OptLabels& labels) {
  if (labels) return std::vector<std::int32_t>(labels->begin(), labels->end());
  return sample_tables([&]() -> Result<std::vector<std::int32_t>> {
    std::vector<std::int32_t> out;
    out.reserve(a.size() + b.size());
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    if (!hp::stable_sort(std::span<std::int32_t>(out), kMinSamplesPerWorker, std::less<>()))
      return std::unexpected(MetricError::Interrupted);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  });
}

ClassIndex::ClassIndex(std::span<const std::int32_t> list) : values_(list) {
  if (std::adjacent_find(list.begin(), list.end(), std::greater_equal<>()) == list.end()) return;
  // Positions ordered by value, a value's positions in list order: the first
  // of each run of equal values is its first occurrence.
  std::vector<std::size_t> order(list.size());
  std::iota(order.begin(), order.end(), std::size_t(0));
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return list[a] < list[b]; });
  for (const std::size_t j : order) {
    if (!sorted_.empty() && sorted_.back() == list[j]) continue;
    sorted_.push_back(list[j]);
    first_.push_back(j);
  }
  values_ = sorted_;
}

std::optional<std::size_t> ClassIndex::find(std::int32_t v) const {
  const auto it = std::lower_bound(values_.begin(), values_.end(), v);
  if (it == values_.end() || *it != v) return std::nullopt;
  const auto at = static_cast<std::size_t>(it - values_.begin());
  return first_.empty() ? at : first_[at];
}

Result<std::vector<std::int64_t>> positions(std::span<const std::int32_t> list, Labels v) {
  const ClassIndex index(list);
  auto table = sample_tables([&]() -> Result<std::vector<std::int64_t>> { return std::vector<std::int64_t>(v.size()); });
  if (!table) return std::unexpected(table.error());
  std::vector<std::int64_t>& out = *table;
  auto found = hp::for_ranges_or_stop("metrics.positions", v.size(), kMinSamplesPerWorker, kStepsPerSample,
                                      [&](std::size_t b, std::size_t e) {
                                        for (std::size_t i = b; i < e; ++i) {
                                          const auto j = index.find(v[i]);
                                          out[i] = j ? static_cast<std::int64_t>(*j) : -1;
                                        }
                                      });
  if (auto ok = unless_stopped(found); !ok) return std::unexpected(ok.error());
  return table;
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
  auto classes = detail::class_list(y_true, y_pred, labels);
  if (!classes) return std::unexpected(classes.error());
  bk.classes = std::move(*classes);
  const std::size_t k = bk.classes.size();
  bk.tp.assign(k, 0.0);
  bk.fp.assign(k, 0.0);
  bk.fn.assign(k, 0.0);
  // The class positions are looked up by the workers; the counts are summed
  // here in sample order.
  const auto tpos = detail::positions(bk.classes, y_true);
  if (!tpos) return std::unexpected(tpos.error());
  const auto ppos = detail::positions(bk.classes, y_pred);
  if (!ppos) return std::unexpected(ppos.error());
  for (std::size_t i = 0; i < y_true.size(); ++i) {
    const double w = detail::weight_at(sample_weight, i);
    if (y_true[i] == y_pred[i]) {
      if ((*tpos)[i] >= 0) bk.tp[std::size_t((*tpos)[i])] += w;
    } else {
      if ((*ppos)[i] >= 0) bk.fp[std::size_t((*ppos)[i])] += w;
      if ((*tpos)[i] >= 0) bk.fn[std::size_t((*tpos)[i])] += w;
    }
  }
  return bk;
}

}  // namespace zorv_algos::metrics
