// Host steps shared by the decomposition, covariance and projection
// estimators (and by the embeddings that decompose a matrix): the shape error
// they all raise, the refusal of products that overflow, centring and un-centring rows
// on the host, uploads of f64 host values in the estimator's element type, and
// the sign-aligned rows of a decomposition. Host arithmetic is f64 in both
// widths; f32 results are rounded once.
#pragma once
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "algos/error.hpp"
#include "core/checked.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "device/device_array.hpp"
#include "device/host_parallel.hpp"

namespace zorv_algos::decomposition::shared {

using zorv_algos::error::AlgoError;
using zorv_algos::error::AlgoResult;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;
using zorv_device::device_array::DeviceArray;
using zorv_device::pool::BufferPool;

// The estimator primitive error around the shape mismatch naming `name`.
inline AlgoError shape_error(std::string_view name, size_t rows, size_t cols, size_t len) {
  return AlgoError(PrimError::ShapeMismatch(name, rows, cols, len));
}

// rows·cols without overflow equals len.
inline bool shape_is(size_t rows, size_t cols, size_t len) { return zorv_core::checked::product_is(rows, cols, len); }

// What the SVD-based fits of estimator `est` refuse in a rows × cols input of
// `len` values, in order: a length other than rows·cols (the shape error),
// fewer than two rows, no columns, then the decomposition's size limits (at
// most `large` rows and columns, at most `small` in the smaller dimension).
inline AlgoResult<void> check_svd_input(std::string_view est, size_t rows, size_t cols, size_t len, size_t large,
                                        size_t small) {
  using zorv_core::format::count;
  if (!shape_is(rows, cols, len)) return std::unexpected(shape_error("x", rows, cols, len));
  if (rows < 2) return std::unexpected(AlgoError::Refused(est, "needs at least 2 rows, got " + count(rows)));
  if (cols == 0) return std::unexpected(AlgoError::Refused(est, "x has no columns"));
  const size_t hi = rows > cols ? rows : cols, lo = rows > cols ? cols : rows;
  if (hi > large || lo > small)
    return std::unexpected(AlgoError::Refused(
        est, zorv_core::format::fill("decomposes at most {} rows and {} columns (or {} rows and {} columns), got {} rows "
                                     "and {} columns",
                                     {count(large), count(small), count(small), count(large), count(rows), count(cols)})));
  return {};
}

// The refusal of finite data whose products overflow F (inputs reach the
// estimators checked: NaN and infinities in a product come from overflow).
template <class F>
AlgoError overflow_error(std::string_view est) {
  return zorv_algos::error::overflow_error<F>(est);
}

// A decomposition's failure as estimator `est` reports it: NaN or infinite
// entries met by the solver (or a NoConvergence whose off-diagonal measure is
// not finite), which finite data gives only when its products overflow F;
// anything else as is.
template <class F>
AlgoError decomposition_error(std::string_view est, const PrimError& e) {
  if (e.kind() == PrimError::Kind::NonFinite) return overflow_error<F>(est);
  if (e.kind() == PrimError::Kind::NoConvergence && !std::isfinite(e.value())) return overflow_error<F>(est);
  return AlgoError(e);
}
template <class F>
AlgoError decomposition_error(std::string_view est, const AlgoError& e) {
  if (const PrimError* p = e.prim()) return decomposition_error<F>(est, *p);
  return e;
}

template <class F>
std::vector<double> widen(const std::vector<F>& v) {
  return std::vector<double>(v.begin(), v.end());
}

// Each value rounded to F once.
template <class F>
std::vector<F> narrow(std::span<const double> v) {
  std::vector<F> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<F>(v[i]);
  return out;
}

// `v` rounded to F and uploaded as a new array.
template <class F>
AlgoResult<DeviceArray<F>> upload(BufferPool& pool, std::span<const double> v) {
  const auto host = narrow<F>(v);
  auto a = DeviceArray<F>::from_host(pool, host);
  if (!a) return std::unexpected(AlgoError(a.error()));
  return std::move(*a);
}

// x[i·cols + j] − mean[j] (or + mean[j] with `add`), both widened to f64,
// the result rounded to F.
// Rows over the host workers, looking for a request to stop as they go.
template <class F>
PrimResult<std::vector<F>> shift_columns(const std::vector<F>& x, std::span<const double> mean, size_t rows,
                                         size_t cols, bool add) {
  std::vector<F> out(rows * cols);
  ZORV_CHECK(zorv_device::host_parallel::for_ranges_or_stop(
      "shift_columns", rows, zorv_device::host_parallel::items_between_checks(cols), cols,
      [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
          for (size_t j = 0; j < cols; ++j) {
            const double v = double(x[i * cols + j]);
            out[i * cols + j] = static_cast<F>(add ? v + mean[j] : v - mean[j]);
          }
      }));
  return out;
}

// The rows × cols row-major matrix `m` as sign-aligned rows (each row negated
// when its entry of largest magnitude, the first on ties, is negative).
std::vector<std::vector<double>> aligned_rows(std::span<const double> m, size_t rows, size_t cols);

// The first n of the sign-aligned rows, row-major.
std::vector<double> first_rows(const std::vector<std::vector<double>>& rows, size_t n);

// What PCA and truncated SVD keep of a decomposition: the leading axes
// (n_components × n_features, row-major, sign-aligned) and, per axis, the
// explained variance, its ratio and the singular value.
template <class F>
struct Axes {
  std::optional<DeviceArray<F>> components_;
  std::optional<DeviceArray<F>> explained_variance_;
  std::optional<DeviceArray<F>> explained_variance_ratio_;
  std::optional<DeviceArray<F>> singular_values_;

  // Uploads the four, each rounded to F.
  AlgoResult<void> upload_all(BufferPool& pool, std::span<const double> components, std::span<const double> ev,
                              std::span<const double> ratio, std::span<const double> sv) {
    ZORV_TRY(auto c, upload<F>(pool, components));
    ZORV_TRY(auto e, upload<F>(pool, ev));
    ZORV_TRY(auto r, upload<F>(pool, ratio));
    ZORV_TRY(auto s, upload<F>(pool, sv));
    components_ = std::move(c);
    explained_variance_ = std::move(e);
    explained_variance_ratio_ = std::move(r);
    singular_values_ = std::move(s);
    return {};
  }
};

}  // namespace zorv_algos::decomposition::shared
