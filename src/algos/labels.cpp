/*
 * Turns float class labels into a sorted list of distinct values and a class index for each row,
 * refusing labels the rule does not admit. classes_of makes two parallel passes: the first
 * validates and gathers distinct values per range, merging results under a mutex, and the second
 * looks each label up in the finished list. The lookup relies on that list being complete and
 * sorted. check_i32 is a separate range test for classes already gathered.
 */
#include "algos/labels.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/format.hpp"
#include "device/host_parallel.hpp"

namespace zorv_algos::labels {

using zorv_core::format::fill;
using zorv_core::format::real;

namespace host_parallel = zorv_device::host_parallel;

namespace {
// Labels per worker.
constexpr size_t kScanItems = size_t(1) << 15;

bool accepted(double v, Rule rule) {
  if (!is_integer(v)) return false;
  switch (rule) {
    case Rule::Integer: return true;
    case Rule::I32Integer: return v >= -2147483648.0 && v <= 2147483647.0;
    case Rule::NonNegativeInteger: return v >= 0.0;
  }
  return false;
}

std::string_view refusal(Rule rule) {
  switch (rule) {
    case Rule::Integer: return "labels must be integers (got {})";
    case Rule::I32Integer: return "labels must be i32-range integers (got {})";
    case Rule::NonNegativeInteger: return "labels must be non-negative integers in 0..n_classes (got {})";
  }
  return "";
}
}  // namespace

// The finiteness test comes first because trunc leaves an infinity equal to itself, which would
// otherwise pass as whole.
bool is_integer(double v) { return std::isfinite(v) && std::trunc(v) == v; }

template <class T>
AlgoResult<Classes> classes_of(std::string_view estimator, std::span<const T> labels, Rule rule) {
  const size_t n = labels.size();
  // One pass: the distinct labels of each worker's range, and the first
  // refused label of the range (the smallest over the ranges is reported).
  std::vector<std::vector<double>> seen;
  size_t bad = n;
  std::mutex seen_lock;
  host_parallel::for_ranges(n, kScanItems, [&](size_t begin, size_t end) {
    std::vector<double> local;
    for (size_t i = begin; i < end; ++i) {
      const double v = double(labels[i]);
      if (!accepted(v, rule)) {
        // A range can stop at its first refusal, since its later rows could not lower the minimum.
        std::lock_guard hold(seen_lock);
        bad = std::min(bad, i);
        return;
      }
      // Skips runs of equal labels to keep the list short: 0,0,1,1,0 stores 0,1,0, and the sort
      // and unique below reduce it to 0,1.
      if (local.empty() || local.back() != v) local.push_back(v);
    }
    std::sort(local.begin(), local.end());
    local.erase(std::unique(local.begin(), local.end()), local.end());
    std::lock_guard hold(seen_lock);
    seen.push_back(std::move(local));
  });
  if (bad < n)
    return std::unexpected(AlgoError::InvalidLabels(estimator, fill(refusal(rule), {real(double(labels[bad]))})));
  Classes out;
  for (auto& s : seen) out.classes.insert(out.classes.end(), s.begin(), s.end());
  // Ranges finish in any order, so sorting the merged values makes the class order independent of
  // scheduling.
  std::sort(out.classes.begin(), out.classes.end());
  out.classes.erase(std::unique(out.classes.begin(), out.classes.end()), out.classes.end());
  out.class_of_row.resize(n);
  // Every label is in the list by now, so lower_bound lands exactly on it: with classes 2,5,9 the
  // label 5 gets index 1. The vector is already sized, so workers write separate slots without a
  // lock.
  host_parallel::for_ranges(n, kScanItems, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i)
      out.class_of_row[i] = size_t(std::lower_bound(out.classes.begin(), out.classes.end(), double(labels[i])) -
                                   out.classes.begin());
  });
  return out;
}

template AlgoResult<Classes> classes_of<float>(std::string_view, std::span<const float>, Rule);
template AlgoResult<Classes> classes_of<double>(std::string_view, std::span<const double>, Rule);

AlgoResult<void> check_i32(std::string_view estimator, std::span<const double> classes) {
  for (double c : classes)
    if (c < -2147483648.0 || c > 2147483647.0)
      return std::unexpected(AlgoError::InvalidLabels(
          estimator, fill("class label {} does not fit in i32 (predicted labels are i32)", {real(c)})));
  return {};
}

}  // namespace zorv_algos::labels
