// The range check of values computed on normalised data, judged in the
// user's units, for the covariance, projection and time-series classes.
//
// A value v of the fit on data scaled by 2^k is v·2^shift in the user's
// units. Forming v·2^shift as a double first, as FittedCheck and
// unscale_checked do, turns a value whose user-units magnitude lies below
// double's subnormals into 0 (a float64 covariance of data x1e-200 is about
// 1e-400), and 0 always passes: the fit then reports zeros as success. Here
// the verdict is taken on the value's exponent before any rounding: past
// double's exponent range it is decided there (past the top: overflow; below
// the normal numbers: underflow, unless the value is noise under the
// rounding of the largest value it came with, a test that does not depend on
// the shift), and inside it the core's range_of decides on the exact
// product.
#pragma once
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "device/host_parallel.hpp"
#include "python/estimators/common.hpp"

namespace zorv_py::estimators::units_range {

using namespace common;

// The power of two that takes a result with `units` back to the user's
// units from data scaled by `scale`.
inline int shift_of(const Units& u, const Scale& s) { return -(u.x * s.x + u.y * s.y); }

using common::range_scaled;

// The largest finite magnitude of v.
template <class T>
double largest_finite(std::span<const T> v) {
  double m = 0.0;
  for (const T x : v)
    if (std::isfinite(double(x))) m = std::max(m, std::fabs(double(x)));
  return m;
}

// The index of the first value of v whose user-units value leaves width F
// (v.size() when none does), and its verdict.
template <class F, class T>
std::pair<size_t, Range> first_out_of_range(std::span<const T> v, const Units& u, int shift) {
  const double largest = largest_finite(v);
  const size_t bad = zorv_device::host_parallel::find_first(v.size(), 262144, [&](size_t i) {
    return range_scaled<F>(double(v[i]), shift, u, largest) != Range::Ok;
  });
  if (bad == v.size()) return {bad, Range::Ok};
  return {bad, range_scaled<F>(double(v[bad]), shift, u, largest)};
}

// Hands a verdict to a fit's list: FittedCheck records the refusal of the
// first value out of range; a value that is out of range in the same way
// with no shift carries the verdict.
template <class F>
void report(FittedCheck<F>& check, Range r, std::string_view what) {
  if (r == Range::Overflow) check.scalar(std::numeric_limits<double>::infinity(), Units{}, what);
  else if (r == Range::Underflow) check.scalar(double(std::numeric_limits<F>::denorm_min()), Units{}, what);
}

// The list entry of fitted values held on the host (any floating type), in
// the units the fit computed in.
template <class F, class T>
void check_in_units(FittedCheck<F>& check, std::span<const T> v, const Units& u, std::string_view what) {
  report<F>(check, first_out_of_range<F, T>(v, u, shift_of(u, check.scale())).second, what);
}
template <class F, class T>
void check_in_units(FittedCheck<F>& check, const std::vector<T>& v, const Units& u, std::string_view what) {
  check_in_units<F, T>(check, std::span<const T>(v), u, what);
}
// The same for values a fit of width F holds in f64 and uses only in f64
// (never handed out as values of width F): judged against double's range.
template <class F, class T>
void check_held_in_units(FittedCheck<F>& check, const std::vector<T>& v, const Units& u, std::string_view what) {
  report<F>(check, first_out_of_range<double, T>(std::span<const T>(v), u, shift_of(u, check.scale())).second, what);
}
// One fitted scalar.
template <class F>
void check_scalar_in_units(FittedCheck<F>& check, double v, const Units& u, std::string_view what) {
  report<F>(check, range_scaled<F>(v, shift_of(u, check.scale()), u, 0.0), what);
}

// Results computed on scaled data (host values of any floating type, judged
// against width F; not log densities) brought back to the user's units in
// place; a value out of range in them is the range refusal of estimator
// `est`, leaving v as it was.
template <class F, class T>
PyResult<void> unscale_in_width(std::span<T> v, const Units& u, const Scale& scale, std::string_view est,
                                std::string_view what) {
  const int shift = shift_of(u, scale);
  const auto [bad, r] = first_out_of_range<F, T>(std::span<const T>(v), u, shift);
  if (bad < v.size()) return std::unexpected(range_error(r, std::is_same_v<F, float>, est, what));
  if (shift != 0) {
    T* p = v.data();
    zorv_device::host_parallel::for_ranges(v.size(), 262144, [p, shift](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) p[i] = std::ldexp(p[i], shift);
    });
  }
  return {};
}

// One result (not a log density) brought back to the user's units, as a
// Python float.
template <class F>
PyResult<double> unscale_scalar(double v, const Units& u, const Scale& scale, std::string_view est,
                                std::string_view what) {
  const int shift = shift_of(u, scale);
  if (const Range r = range_scaled<F>(v, shift, u, 0.0); r != Range::Ok)
    return std::unexpected(range_error(r, std::is_same_v<F, float>, est, what));
  return std::ldexp(v, shift);
}

}  // namespace zorv_py::estimators::units_range
