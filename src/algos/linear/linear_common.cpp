/*
 * Checks the shape of linear-model input, computes or removes means, moves weights between host
 * and device, and turns class labels into the form a two-class fit needs. The shape checks belong
 * first, because the numeric helpers index by rows and cols without testing lengths. Means go from
 * host_means or centre_on_device into intercept_from_means together with the solved weights. The
 * functions keep no state between calls; device memory comes from the BufferPool the caller passes
 * in.
 */
#include "algos/linear/linear_common.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "algos/labels.hpp"
#include "core/checked.hpp"
#include "core/format.hpp"
#include "core/float_cast.hpp"
#include "device/abflag.hpp"
#include "device/host_parallel.hpp"
#include "device/interrupt.hpp"
#include "prims/center.hpp"

namespace zorv_algos::linear {

using zorv_core::format::fill;
using zorv_core::format::real;

// Zero is tested separately because an empty array would satisfy the product test: 0 rows by 4
// columns equals length 0. Later code divides by rows, so that case must stop here.
AlgoResult<void> check_x_shape(size_t len, size_t rows, size_t cols) {
  if (rows == 0 || cols == 0 || !zorv_core::checked::product_is(rows, cols, len))
    return std::unexpected(AlgoError(PrimError::ShapeMismatch("x", rows, cols, len)));
  return {};
}

// Absence is tested before the length is dereferenced. The DeviceArray overload passes a null
// pointer for a missing y, which keeps it distinct from a y of length 0.
AlgoResult<void> check_target(std::string_view estimator, const size_t* y_len, size_t rows) {
  if (!y_len) return std::unexpected(AlgoError::NotFitted(estimator, "fit (requires y)"));
  if (*y_len != rows) return std::unexpected(AlgoError(PrimError::ShapeMismatch("y", rows, 1, *y_len)));
  return {};
}

// Needs rows > 0, x of rows·cols values and, with an intercept, y of rows values; y is not read
// otherwise. For rows (1, 2) and (3, 6) with y = 1, 3, the sums 4, 8 and 4 are multiplied by 0.5,
// giving means 2, 4 and 2.
template <class F>
AlgoResult<Means> host_means(std::span<const F> x, std::span<const F> y, size_t rows, size_t cols,
                             bool fit_intercept) {
  Means m;
  m.x.assign(cols, 0.0);
  if (!fit_intercept) return m;
  double sum_y = 0.0;
  // The ticker gets cols + 1 because each row costs that many additions: one per column and one
  // for y.
  zorv_device::host_parallel::StopTicker stop(cols + 1);
  for (size_t i = 0; i < rows; ++i) {
    if (stop.tick()) break;
    const F* row = x.data() + i * cols;
    for (size_t j = 0; j < cols; ++j) m.x[j] += double(row[j]);
    sum_y += double(y[i]);
  }
  // A stop seen in the loop only breaks out of it, leaving partial sums. This check has to come
  // before the scaling so that they are not returned as means.
  ZORV_CHECK(zorv_device::interrupt::check("host_means"));
  const double inv = 1.0 / double(rows);
  for (double& v : m.x) v = v * inv;
  m.y = inv * sum_y;
  return m;
}

template <class F>
double intercept_from_means(std::span<const double> means, double y_mean, std::span<const F> w) {
  double s = 0.0;
  for (size_t j = 0; j < means.size(); ++j) s += means[j] * double(w[j]);
  return y_mean - s;
}

template <class F>
PrimResult<DeviceArray<F>> upload_scalar(BufferPool& pool, double v) {
  const F one[1] = {F(v)};
  return DeviceArray<F>::from_host(pool, std::span<const F>(one, 1));
}

template <class F>
PrimResult<DeviceArray<F>> upload_rounded(BufferPool& pool, std::span<const double> v) {
  // Doubles need no rounding, so the caller's span is passed on without a temporary; floats are
  // narrowed into a vector first.
  if constexpr (std::is_same_v<F, double>) {
    return DeviceArray<F>::from_host(pool, v);
  } else {
    std::vector<F> r(v.begin(), v.end());
    return DeviceArray<F>::from_host(pool, std::span<const F>(r));
  }
}

namespace {
// Being noreturn, it lets the readers below dereference the optional right after their test.
[[noreturn]] void missing(std::string_view field, std::string_view fitted_type) {
  zorv_core::error::panic(fill("{} is Some by construction on {}", {field, fitted_type}));
}
}  // namespace

template <class F>
F read_first(const BufferPool& pool, const std::optional<DeviceArray<F>>& a, std::string_view field,
             std::string_view fitted_type) {
  // An empty array panics with the same message as an absent one, since it has no element 0 to
  // return.
  if (!a || a->len == 0) missing(field, fitted_type);
  return a->to_host(pool)[0];
}

template <class F>
std::vector<F> read_all(const BufferPool& pool, const std::optional<DeviceArray<F>>& a, std::string_view field,
                        std::string_view fitted_type) {
  // Only absence panics here; unlike read_first, a present array of length 0 is read like the
  // others.
  if (!a) missing(field, fitted_type);
  return a->to_host(pool);
}

// For y = 3, -1, 3 the classes are -1, 3 and the rows index them as 1, 0, 1, so the labels come
// out as 3, -1, 3.
AlgoResult<BinaryLabels> binary_labels(std::string_view estimator, std::span<const double> y) {
  ZORV_TRY(auto c, labels::classes_of<double>(estimator, y, labels::Rule::Integer));
  // The count is tested before the i32 range, so three classes are reported as such even when one
  // of them is also too large.
  if (c.classes.size() != 2)
    return std::unexpected(AlgoError::InvalidLabels(
        estimator,
        fill("binary classifier needs exactly 2 classes, found {}", {zorv_core::format::count(c.classes.size())})));
  ZORV_CHECK(labels::check_i32(estimator, c.classes));
  BinaryLabels out;
  out.classes = labels::as_integers<int64_t>(c.classes);
  out.labels.resize(y.size());
  for (size_t i = 0; i < y.size(); ++i) out.labels[i] = out.classes[c.class_of_row[i]];
  return out;
}

// Only classes[1] is read, so classes must hold two entries. A label found in neither class is not
// rejected but becomes -1.
template <class F>
std::vector<F> two_class_map(std::span<const int64_t> labels, std::span<const int64_t> classes) {
  std::vector<F> t(labels.size());
  for (size_t i = 0; i < labels.size(); ++i) t[i] = labels[i] == classes[1] ? F(1) : F(-1);
  return t;
}

template <class F>
std::vector<double> decision_margins(std::span<const F> product, double intercept) {
  std::vector<double> m(product.size());
  for (size_t i = 0; i < product.size(); ++i) m[i] = double(product[i]) + intercept;
  return m;
}

bool profile_on(std::string_view name) { return zorv_device::abflag::env(name).has_value(); }

// The clock's epoch is arbitrary, so a value means something only as a difference from another one
// taken in the same process.
uint64_t now_ns() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// Passing y as a matrix of one column lets the same primitive centre both. Each call returns the
// centred data first and the means second.
template <class F>
AlgoResult<Centred<F>> centre_on_device(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& y,
                                        size_t rows, size_t cols) {
  ZORV_TRY(auto cx, zorv_prims::center::center_columns<F>(pool, x, rows, cols));
  // Both results get their owners before the next call that can fail, so an early return does not
  // leave them without one.
  ScopedArray<F> xc(pool, std::move(cx.first)), mx(pool, std::move(cx.second));
  ZORV_TRY(auto cy, zorv_prims::center::center_columns<F>(pool, y, rows, 1));
  ScopedArray<F> yc(pool, std::move(cy.first)), my(pool, std::move(cy.second));
  ZORV_TRY(const std::vector<F> means, mx.read("center_columns"));
  // Only the centred arrays move into the result; the device copies of the means stay local and
  // end with this function.
  Centred<F> out{std::move(xc), std::move(yc), zorv_core::float_cast::to_f64_vec<F>(means), 0.0};
  out.y_mean = double(my.to_host()[0]);
  return out;
}

// t0_ns must be an earlier now_ns value, as the unsigned difference would wrap otherwise. Whole
// seconds and the remainder are converted separately to keep the nanoseconds: 2500000000 gives 2 +
// 0.5.
double seconds_since(uint64_t t0_ns) {
  const uint64_t d = now_ns() - t0_ns;
  return double(d / 1000000000ull) + double(d % 1000000000ull) / 1e9;
}

// The template bodies are visible only in this source file, so a new template declared in the
// header must be added to this list, or its callers will not link.
#define ZORV_LINEAR_COMMON(F)                                                                                     \
  template AlgoResult<Means> host_means<F>(std::span<const F>, std::span<const F>, size_t, size_t, bool);        \
  template double intercept_from_means<F>(std::span<const double>, double, std::span<const F>);                   \
  template AlgoResult<Centred<F>> centre_on_device<F>(BufferPool&, const DeviceArray<F>&, const DeviceArray<F>&, \
                                                      size_t, size_t);                                            \
  template PrimResult<DeviceArray<F>> upload_scalar<F>(BufferPool&, double);                                      \
  template PrimResult<DeviceArray<F>> upload_rounded<F>(BufferPool&, std::span<const double>);                    \
  template F read_first<F>(const BufferPool&, const std::optional<DeviceArray<F>>&, std::string_view,             \
                           std::string_view);                                                                     \
  template std::vector<F> read_all<F>(const BufferPool&, const std::optional<DeviceArray<F>>&, std::string_view,  \
                                      std::string_view);                                                          \
  template std::vector<F> two_class_map<F>(std::span<const int64_t>, std::span<const int64_t>);                  \
  template std::vector<double> decision_margins<F>(std::span<const F>, double);
ZORV_LINEAR_COMMON(float)
ZORV_LINEAR_COMMON(double)
#undef ZORV_LINEAR_COMMON

}  // namespace zorv_algos::linear
