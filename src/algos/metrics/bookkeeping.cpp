/*
 * Tallies weighted true positives, false positives and false negatives per class from paired true
 * and predicted labels. The class list is settled first, either as given by the caller or as the
 * sorted distinct labels of both inputs. An index over that list then turns every label into a
 * class position, or -1 when the list lacks it, and one last pass adds each sample's weight at
 * those positions. Errors travel as Result values, so each stage is tested before the next one
 * uses its output.
 */
#include "algos/metrics/bookkeeping.hpp"

#include <algorithm>
#include <functional>
#include <new>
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
  // Reached from both handlers: bad_alloc when the memory is not there, length_error when the
  // requested size is beyond what a container can hold.
  return std::unexpected(MetricError::OutOfMemory);
}

// `out` (whose capacity holds them) with the items of `v` appended, a step
// at a time.
Result<void> append(std::vector<std::int32_t>& out, Labels v) {
  return in_steps(v.size(), [&](std::size_t b, std::size_t e) { out.insert(out.end(), v.begin() + b, v.begin() + e); });
}

}  // namespace

Result<std::vector<std::int32_t>> class_list(Labels a, Labels b, const OptLabels& labels) {
  // A given list is returned as it stands, order and duplicates included, so the counts line up
  // with the caller's own order.
  if (labels) {
    std::vector<std::int32_t> out;
    out.reserve(labels->size());
    if (auto ok = append(out, *labels); !ok) return std::unexpected(ok.error());
    return out;
  }
  return sample_tables([&]() -> Result<std::vector<std::int32_t>> {
    std::vector<std::int32_t> out;
    out.reserve(a.size() + b.size());
    if (auto ok = append(out, a); !ok) return std::unexpected(ok.error());
    if (auto ok = append(out, b); !ok) return std::unexpected(ok.error());
    if (!hp::stable_sort(std::span<std::int32_t>(out), kMinSamplesPerWorker, std::less<>()))
      return std::unexpected(MetricError::Interrupted);
    // std::unique, a step at a time: the first of each run of equal values
    // is kept.
    std::size_t kept = 0;
    // `kept` carries over from step to step, so a run of equal values that crosses a step boundary
    // is still kept once. Writing in place works because k never passes i. For 1 1 2 3 3 the front
    // becomes 1 2 3 and `kept` ends at 3.
    const auto ran = in_steps(out.size(), [&](std::size_t lo, std::size_t hi) {
      std::size_t k = kept;
      for (std::size_t i = lo; i < hi; ++i)
        if (k == 0 || out[i] != out[k - 1]) out[k++] = out[i];
      kept = k;
    });
    if (!ran) return std::unexpected(ran.error());
    out.resize(kept);
    return out;
  });
}

// A strictly ascending list leaves `sorted_` and `first_` empty, and `find` then searches the list
// directly. Any other list fills both: 5 2 5 gives the order 1 0 2, hence `sorted_` 2 5 and
// `first_` 1 0.
Result<ClassIndex> ClassIndex::of(std::span<const std::int32_t> list) {
  ClassIndex index(list);
  // Whether the list ascends strictly: a scan that ends at the first pair
  // out of order.
  bool ascends = true;
  // Counts neighbouring pairs; the test for an empty list keeps size() - 1 from wrapping round.
  // Equal neighbours count as out of order, so duplicates take the sorting path.
  auto scanned = in_steps(list.size() > 0 ? list.size() - 1 : 0, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      if (list[i] >= list[i + 1]) {
        ascends = false;
        return false;
      }
    return true;
  });
  if (!scanned) return std::unexpected(scanned.error());
  if (ascends) return index;
  // Positions ordered by value, a value's positions in list order: the first
  // of each run of equal values is its first occurrence.
  SampleTable<std::size_t> order(list.size());
  scanned = in_steps(order.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) order[k] = k;
  });
  if (!scanned) return std::unexpected(scanned.error());
  if (!hp::stable_sort(std::span<std::size_t>(order), kMinSamplesPerWorker,
                       [&](std::size_t a, std::size_t b) { return list[a] < list[b]; }))
    return std::unexpected(MetricError::Interrupted);
  scanned = in_steps(order.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      const std::size_t j = order[k];
      // Equal values are adjacent in this order, so comparing with the last value pushed is enough
      // to drop repeats.
      if (!index.sorted_.empty() && index.sorted_.back() == list[j]) continue;
      index.sorted_.push_back(list[j]);
      index.first_.push_back(j);
    }
  });
  if (!scanned) return std::unexpected(scanned.error());
  return index;
}

std::optional<std::size_t> ClassIndex::find(std::int32_t v) const {
  // An empty `first_` marks the ascending case. A list that failed the scan has at least two
  // entries, so its `first_` is never empty.
  const std::span<const std::int32_t> values = first_.empty() ? list_ : std::span<const std::int32_t>(sorted_);
  const auto it = std::lower_bound(values.begin(), values.end(), v);
  if (it == values.end() || *it != v) return std::nullopt;
  const auto at = static_cast<std::size_t>(it - values.begin());
  return first_.empty() ? at : first_[at];
}

Result<SampleTable<std::int64_t>> positions(std::span<const std::int32_t> list, Labels v) {
  const auto index = ClassIndex::of(list);
  if (!index) return std::unexpected(index.error());
  auto table = sample_tables([&]() -> Result<SampleTable<std::int64_t>> { return SampleTable<std::int64_t>(v.size()); });
  if (!table) return std::unexpected(table.error());
  SampleTable<std::int64_t>& out = *table;
  // Workers share the index for reading, and each writes only the entries of its own range.
  auto found = hp::for_ranges_or_stop("metrics.positions", v.size(), kMinSamplesPerWorker, kStepsPerSample,
                                      [&](std::size_t b, std::size_t e) {
                                        for (std::size_t i = b; i < e; ++i) {
                                          const auto j = index->find(v[i]);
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
  // Must come first: the counting loop indexes both label arrays up to the size of `y_true`.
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
  // Floating-point sums depend on the order of addition, so a single ordered pass keeps them
  // independent of the number of workers. With classes 0 1, true labels 0 1 1, predictions 0 0 1
  // and unit weights, tp is 1 1, fp is 1 0 and fn is 0 1.
  const auto counted = detail::in_steps(y_true.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const double w = detail::weight_at(sample_weight, i);
      if (y_true[i] == y_pred[i]) {
        if ((*tpos)[i] >= 0) bk.tp[std::size_t((*tpos)[i])] += w;
      } else {
        // The two sides are tested separately: a mismatch with only one label in the list still
        // counts for that label. A class listed twice collects everything at its first position,
        // and the later entry stays 0.
        if ((*ppos)[i] >= 0) bk.fp[std::size_t((*ppos)[i])] += w;
        if ((*tpos)[i] >= 0) bk.fn[std::size_t((*tpos)[i])] += w;
      }
    }
  });
  if (!counted) return std::unexpected(counted.error());
  return bk;
}

}  // namespace zorv_algos::metrics
