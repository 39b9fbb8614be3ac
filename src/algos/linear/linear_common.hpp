// Host routines shared by the linear-model estimators: the input checks of
// every fit, column means and intercepts in double precision, the one-value
// device arrays, and the label rules and maps of the classifiers.
//
// Host arithmetic is f64 in both widths: f32 values are widened exactly and a
// result is rounded to F only where it is stored or uploaded.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "algos/error.hpp"
#include "algos/host_input.hpp"
#include "algos/typestate.hpp"
#include "core/error.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"

namespace zorv_algos::linear {

using error::AlgoError;
using error::AlgoResult;
using error::BuildError;
using error::BuildResult;
using typestate::Fitted;
using typestate::Unfit;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;
using zorv_device::device_array::DeviceArray;
using zorv_device::device_array::ScopedArray;
using zorv_device::pool::BufferPool;

// rows > 0, cols > 0 and rows·cols (without overflow) = len, else the wrapped
// ShapeMismatch "x" (rows, cols, len).
AlgoResult<void> check_x_shape(size_t len, size_t rows, size_t cols);

// y present (else NotFitted(estimator, "fit (requires y)")) and of `rows`
// values (else the wrapped ShapeMismatch "y" (rows, 1, len)).
AlgoResult<void> check_target(std::string_view estimator, const size_t* y_len, size_t rows);
template <class F>
AlgoResult<void> check_target(std::string_view estimator, const DeviceArray<F>* y, size_t rows) {
  const size_t len = y ? y->len : 0;
  return check_target(estimator, y ? &len : nullptr, rows);
}

// Column means of a row-major rows × cols host matrix and the mean of y, in
// f64: sums in row order from 0, each multiplied by 1/rows (the reciprocal,
// not a division per sum). All zeros when `fit_intercept` is false. The
// sums look for a stop every ~millisecond of rows.
struct Means {
  std::vector<double> x;
  double y = 0.0;
};
template <class F>
AlgoResult<Means> host_means(std::span<const F> x, std::span<const F> y, size_t rows, size_t cols, bool fit_intercept);

// x and y centred on the device (every column less its mean), with the
// means read back in f64.
template <class F>
struct Centred {
  ScopedArray<F> x, y;
  std::vector<double> x_means;
  double y_mean = 0.0;
};
template <class F>
AlgoResult<Centred<F>> centre_on_device(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& y,
                                        size_t rows, size_t cols);

// y_mean − Σ_j mean_j·w_j in f64, j ascending, the weights widened.
template <class F>
double intercept_from_means(std::span<const double> means, double y_mean, std::span<const F> w);

// A new device array of the one value v rounded to F.
template <class F>
PrimResult<DeviceArray<F>> upload_scalar(BufferPool& pool, double v);
// A new device array of host values rounded to F.
template <class F>
PrimResult<DeviceArray<F>> upload_rounded(BufferPool& pool, std::span<const double> v);

// Element 0 of a fitted one-value array, read back. An absent array breaks
// the fitted invariant: the panic "<field> is Some by construction on <type>".
template <class F>
F read_first(const BufferPool& pool, const std::optional<DeviceArray<F>>& a, std::string_view field,
             std::string_view fitted_type);
// The whole array, read back, with the same invariant.
template <class F>
std::vector<F> read_all(const BufferPool& pool, const std::optional<DeviceArray<F>>& a, std::string_view field,
                        std::string_view fitted_type);

// The labels of a two-class fit (MBSGDClassifier, LinearSVC), in row order:
// whole numbers (labels::Rule::Integer), exactly two distinct ones, each
// within the i32 range (the smaller tested first). Failures are InvalidLabels
// with "labels must be integers (got {})", "binary classifier needs exactly 2
// classes, found {}" or "class label {} does not fit in i32 (predicted labels
// are i32)".
struct BinaryLabels {
  std::vector<int64_t> classes;  // the two labels, ascending
  std::vector<int64_t> labels;   // one per row
};
AlgoResult<BinaryLabels> binary_labels(std::string_view estimator, std::span<const double> y);

// +1 where the label equals classes[1] (the larger), −1 otherwise.
template <class F>
std::vector<F> two_class_map(std::span<const int64_t> labels, std::span<const int64_t> classes);
// margin_i = product_i + intercept in f64 (f32 products widened).
template <class F>
std::vector<double> decision_margins(std::span<const F> product, double intercept);

// The profiling switches (LR_PROFILE, RIDGE_PROFILE): on when the variable
// holds any valid UTF-8 value in the process environment, the empty string
// and "0" included (read there directly, not through the overrides).
bool profile_on(std::string_view name);
// Seconds since `t0` of a monotonic clock.
double seconds_since(uint64_t t0_ns);
uint64_t now_ns();

}  // namespace zorv_algos::linear
