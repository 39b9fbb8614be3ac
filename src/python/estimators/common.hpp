// Machinery shared by every estimator class of the module:
// - the three-arm object state (unfit hyperparameters, fitted in f32, fitted
//   in f64);
// - the per-object borrow flag (one exclusive holder, or any number of shared
//   holders; a conflicting call fails at once with RuntimeError);
// - the lock order of device work: everything Python is read with the
//   interpreter lock held, then the interpreter lock is released, then the
//   global pool lock is taken; errors made meanwhile are deferred values
//   raised after the interpreter lock is back;
// - the argument conversions with the TypeErrors that name the parameter;
// - the input check every class passes its data through, and the uploads of
//   `fit` and of the prediction bodies built on it.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nanobind/nanobind.h>

#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "python/capability.hpp"
#include "python/errors.hpp"
#include "python/ingress.hpp"

namespace zorv_py::estimators::common {

namespace nb = nanobind;
using errors::PyErr;
using errors::PyExcKind;
using ingress::ArrayRef;
using zorv_device::device_array::DeviceArray;
using zorv_device::pool::BufferPool;

template <class T>
using PyResult = std::expected<T, PyErr>;

// Raises a deferred error (interpreter lock held) or hands the value out.
template <class T>
T unwrap(PyResult<T> r) {
  if (!r) errors::raise(r.error());
  return std::move(*r);
}
inline void unwrap(PyResult<void> r) {
  if (!r) errors::raise(r.error());
}

// ---- borrow flag ------------------------------------------------------------
// 0: free; n > 0: n shared holders; -1: one exclusive holder. Checked and
// taken with the interpreter lock held, before it is released.
class BorrowFlag {
 public:
  bool try_shared() {
    int v = n_.load(std::memory_order_relaxed);
    while (v >= 0)
      if (n_.compare_exchange_weak(v, v + 1)) return true;
    return false;
  }
  bool try_exclusive() {
    int expected = 0;
    return n_.compare_exchange_strong(expected, -1);
  }
  void release_shared() { n_.fetch_sub(1); }
  void release_exclusive() { n_.store(0); }

 private:
  std::atomic<int> n_{0};
};

// Held by the methods that only read the object; fails with RuntimeError
// "Already mutably borrowed" while a mutating method runs.
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& f);
  ~SharedBorrow() { f_->release_shared(); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowFlag* f_;
};

// Held by `fit`; fails with RuntimeError "Already borrowed" while any other
// method of the object runs.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& f);
  ~ExclusiveBorrow() { f_->release_exclusive(); }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag* f_;
};

// ---- object state -------------------------------------------------------------
enum class Width { F32, F64 };
inline const char* width_name(Width w) { return w == Width::F32 ? "f32" : "f64"; }
template <class F>
constexpr Width width_of() {
  return std::is_same_v<F, float> ? Width::F32 : Width::F64;
}

// Unfit (the constructor's values), or the estimator fitted in f32 or f64.
template <class Unfit, class Fitted32, class Fitted64>
struct AnyState {
  std::variant<Unfit, Fitted32, Fitted64> v;

  const Unfit* unfit() const { return std::get_if<0>(&v); }
  const Fitted32* f32() const { return std::get_if<1>(&v); }
  const Fitted64* f64() const { return std::get_if<2>(&v); }
  bool is_fitted() const { return v.index() != 0; }
  std::optional<Width> width() const {
    if (v.index() == 1) return Width::F32;
    if (v.index() == 2) return Width::F64;
    return std::nullopt;
  }
};

// None, "f32" or "f64".
nb::object dtype_object(std::optional<Width> w);

// The refusal of a method or accessor of width `want` (labelled `label`) on
// an object that is not fitted (`have` empty: the not-fitted text) or was
// fitted in the other width (the text naming the fitted width's accessor).
PyErr width_or_fit_error(std::string_view est, std::string_view label, std::optional<Width> have, Width want);

// Registers `is_fitted()` and `dtype()` on a class whose objects hold an
// AnyState `state` and a BorrowFlag `flag`.
template <class P>
void add_state_methods(nb::class_<P>& cls) {
  cls.def(
      "is_fitted",
      [](P& self) {
        SharedBorrow borrow(self.flag);
        return self.state.is_fitted();
      },
      nb::sig("def is_fitted(self)"));
  cls.def(
      "dtype",
      [](P& self) {
        SharedBorrow borrow(self.flag);
        return dtype_object(self.state.width());
      },
      nb::sig("def dtype(self)"));
}

// ---- lock order ---------------------------------------------------------------
// Runs `fn(pool)` with the interpreter lock released and the global pool lock
// held, in that order; the pool lock is dropped before the interpreter lock is
// taken back. `fn` must not touch Python objects and reports failures as
// deferred values. A panic inside unwinds through both scopes (poisoning the
// pool lock) to the binding layer.
template <class Fn>
auto run_on_device(Fn&& fn) -> decltype(fn(std::declval<BufferPool&>())) {
  nb::gil_scoped_release unlock;
  auto guard = zorv_device::pool::lock_global_pool();
  return fn(*guard);
}

// ---- argument conversion --------------------------------------------------------
// Each raises the binding layer's TypeError naming the parameter and what it
// got (describe_argument: an int shows its value, anything else its type).
std::string describe_argument(nb::handle h);
[[noreturn]] void type_error(const char* name, const char* expected, nb::handle got);
double to_f64(nb::handle h, const char* name);
bool to_bool(nb::handle h, const char* name);  // Python bool or NumPy bool only
std::string to_str(nb::handle h, const char* name);
std::optional<double> to_opt_f64(nb::handle h, const char* name);
// None -> absent; a str is refused; any other sequence of floats -> a list.
std::optional<std::vector<double>> to_opt_f64_list(nb::handle h, const char* name);
// A non-negative integer that fits an unsigned machine word.
size_t to_usize(nb::handle h, const char* name);
// None -> absent, else as to_usize / a non-negative int within 64 bits.
std::optional<size_t> to_opt_usize(nb::handle h, const char* name);
std::optional<uint64_t> to_opt_u64(nb::handle h, const char* name);
// Non-raising forms for parameters that accept several shapes.
std::optional<uint64_t> try_u64(nb::handle h);
std::optional<std::vector<uint64_t>> try_u64_list(nb::handle h);

// Python lists of host vectors (interpreter lock held).
nb::list to_list(const std::vector<int32_t>& v);
nb::list to_list(const std::vector<int64_t>& v);
nb::list to_list(const std::vector<float>& v);
nb::list to_list(const std::vector<double>& v);

// ---- settings refused when the object is made -------------------------------------
// The fit's builders test ">= 0" and "> 0" (which NaN fails); values that pass
// those tests, or meet none, and make no model are refused by the
// constructors with the builders' form of text ("estimator '{est}': {name} =
// {v} is invalid (must be {rule})"). Each check gives the error or nothing.
using Refusal = std::optional<PyErr>;
Refusal refusal(std::string_view est, std::string_view name, double v, std::string_view rule);
// +inf passes a bound that has no upper end.
Refusal bounded(std::string_view est, std::string_view name, double v, std::string_view rule);
Refusal finite(std::string_view est, std::string_view name, double v);
Refusal tolerance(std::string_view est, double tol);
// A count of 0 would silently stand for a default.
Refusal at_least_one(std::string_view est, std::string_view name, size_t v);
// The first refusal, in parameter order; refuse_first raises it.
Refusal first_refusal(std::initializer_list<Refusal> checks);
void refuse_first(std::initializer_list<Refusal> checks);

// ---- the input check ------------------------------------------------------------
// Every class takes its data through `check_input` (or `check_series`): the
// one place where the element width, the Arrow layout, the shape and the
// values of an input are checked, before any device work. The layers below
// trust what it hands out.

// What a class accepts in x. Targets, labels, weights and series must always
// be finite.
enum class XValues {
  Finite,  // NaN and infinities are refused
  Routed,  // NaN and infinities are data (the tree ensembles route them)
  Counts,  // finite and not negative (count features)
};

struct InputRule {
  std::string_view est;                 // the snake-case name of the messages
  XValues x = XValues::Finite;
  const char* x_name = "x";             // the input's name in the texts
  const char* shape_name = nullptr;     // its name in the length text, when not x_name
  std::optional<size_t> cols;           // the columns a fitted model expects (queries)
  const char* cols_of = "the model was fitted on {}";  // what `cols` is, for the text
  size_t min_rows = 1;                  // fewer rows are refused
  bool fitted = false;                  // x must match a fitted width (queries)
};

// The rule of a query on a model fitted on `cols` columns.
inline InputRule query_rule(std::string_view est, size_t cols, XValues x = XValues::Finite) {
  InputRule r{est, x};
  r.cols = cols;
  r.fitted = true;
  return r;
}

// A checked input: the host values of x (rows x cols, row-major) and of y
// (empty without one), in width F.
template <class F>
struct Checked {
  std::span<const F> x;
  std::span<const F> y;
  size_t rows = 0, cols = 0;
};

// Checks, in this order: x (and y) of width F (a supported type of the other
// width is named as such), not sliced, without nulls and aligned; x holding
// rows x cols values, with at least `min_rows` rows, some columns and the
// fitted column count; then the values: x by `rule.x`, y finite. y's length
// stays the estimator's to check (some take several targets a row).
template <class F>
PyResult<Checked<F>> check_input(const ArrayRef& x, const ArrayRef* y, size_t rows, size_t cols,
                                 const InputRule& rule);

// One input of width F without a shape of its own (a series, a target, the
// training rows of an attribution): width, layout and values by `values`.
// `name` is the input's name in the width text; `target` picks the y texts
// ("Input y contains NaN.") and `name_index` names the first offending
// index. Its length stays the caller's to check.
template <class F>
PyResult<std::span<const F>> check_values(const ArrayRef& a, const char* name, XValues values, bool fitted,
                                          bool target = false, bool name_index = false);

// A series of width F for the time-series classes: finite, the y texts
// naming the first offending index.
template <class F>
PyResult<std::span<const F>> check_series(const ArrayRef& y) {
  return check_values<F>(y, "y", XValues::Finite, false, true, true);
}

// The checked host values uploaded as one device array.
template <class F>
PyResult<DeviceArray<F>> upload(BufferPool& pool, std::span<const F> values) {
  auto dev = DeviceArray<F>::from_host(pool, values);
  if (!dev) return std::unexpected(errors::algo_err_to_py(zorv_algos::error::AlgoError(dev.error())));
  return std::move(*dev);
}

namespace detail {
template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};
}  // namespace detail

// The data half of every `fit` in width F: the float64 guard, `x` and `y`
// checked by `rule` and uploaded, the builder run (`build()` -> BuildResult of
// the unfit estimator), then the estimator's fit (`fit(unfit, pool, checked,
// x, &y)` -> AlgoResult of the fitted one; `checked` holds the host values
// and the shape). The uploads go back to the pool on every path.
template <class F, class Fitted, class BuildFn, class FitFn>
PyResult<Fitted> fit_in_width(BufferPool& pool, const ArrayRef& x, const ArrayRef& y, size_t rows, size_t cols,
                              const InputRule& rule, BuildFn&& build, FitFn&& fit) {
  if constexpr (std::is_same_v<F, double>)
    if (auto g = capability::guard_f64()) return std::unexpected(*g);
  auto in = check_input<F>(x, &y, rows, cols, rule);
  if (!in) return std::unexpected(in.error());
  auto dx = upload<F>(pool, in->x);
  if (!dx) return std::unexpected(dx.error());
  auto dy = upload<F>(pool, in->y);
  if (!dy) {
    dx->release(pool);
    return std::unexpected(dy.error());
  }
  auto done = [&] {
    dx->release(pool);
    dy->release(pool);
  };
  auto unfit = build();
  if (!unfit) {
    done();
    return std::unexpected(errors::build_err_to_py(unfit.error()));
  }
  auto fitted = fit(std::move(*unfit), pool, *in, *dx, &*dy);
  done();
  if (!fitted) return std::unexpected(errors::algo_err_to_py(fitted.error()));
  return std::move(*fitted);
}

// `fit_in_width` for estimators fitted on `x` alone: the float64 guard, `x`
// checked by `rule` and uploaded, the unfit estimator made by `make()` (the
// estimator, or a BuildResult of it whose error is the builder's ValueError)
// and fitted (`fit(unfit, pool, checked, x, nullptr)` -> AlgoResult of the fitted
// one). The upload goes back to the pool on every path.
template <class F, class Fitted, class MakeFn, class FitFn>
PyResult<Fitted> fit_unsupervised_in_width(BufferPool& pool, const ArrayRef& x, size_t rows, size_t cols,
                                           const InputRule& rule, MakeFn&& make, FitFn&& fit) {
  if constexpr (std::is_same_v<F, double>)
    if (auto g = capability::guard_f64()) return std::unexpected(*g);
  auto in = check_input<F>(x, nullptr, rows, cols, rule);
  if (!in) return std::unexpected(in.error());
  auto dx = upload<F>(pool, in->x);
  if (!dx) return std::unexpected(dx.error());
  auto unfit = make();
  auto fitted = [&] {
    if constexpr (detail::is_expected<decltype(unfit)>::value) {
      using R = decltype(fit(std::move(*unfit), pool, *in, *dx, static_cast<const DeviceArray<F>*>(nullptr)));
      if (!unfit) return R(std::unexpected(zorv_algos::error::AlgoError(unfit.error())));
      return fit(std::move(*unfit), pool, *in, *dx, static_cast<const DeviceArray<F>*>(nullptr));
    } else {
      return fit(std::move(unfit), pool, *in, *dx, static_cast<const DeviceArray<F>*>(nullptr));
    }
  }();
  dx->release(pool);
  if constexpr (detail::is_expected<decltype(unfit)>::value)
    if (!unfit) return std::unexpected(errors::build_err_to_py(unfit.error()));
  if (!fitted) return std::unexpected(errors::algo_err_to_py(fitted.error()));
  return std::move(*fitted);
}

// ---- predictions in row blocks ------------------------------------------------------
// Rows per block for a prediction whose rows are independent: as many rows as
// keep each per-row device buffer within one storage binding (`row_bytes`: the
// bytes per input row of the largest such buffer), at most `max_rows`, at
// least 1.
size_t rows_per_block(size_t row_bytes, size_t max_rows = SIZE_MAX);

// The row blocks of `rows` rows: blocks of at most rows_per_block(row_bytes,
// max_rows) rows, as few as that allows and as even as possible (sizes differ
// by at most one row), so no block is much smaller than the others.
struct RowBlocks {
  size_t count = 1;  // number of blocks
  size_t rows = 0;   // total rows
  size_t begin(size_t b) const { return size_t((unsigned __int128)rows * b / count); }
  size_t size(size_t b) const { return begin(b + 1) - begin(b); }
};
RowBlocks plan_row_blocks(size_t rows, size_t row_bytes, size_t max_rows = SIZE_MAX);

// What a row-block prediction needs to know besides its operation.
struct RowBlockShape {
  size_t rows = 0;
  size_t cols = 0;
  size_t out_per_row = 0;     // values of the result per input row
  size_t work_row_bytes = 0;  // bytes per input row of the largest working device buffer
  size_t max_rows = SIZE_MAX; // rows one launch can take (e.g. by its grid)
};

namespace detail {
template <class T>
struct is_device_array : std::false_type {};
template <class T>
struct is_device_array<DeviceArray<T>> : std::true_type {};

// Appends one block's result to `out` (taking it over when it is the only block).
template <class R, class Res>
PyResult<void> append_result(BufferPool& pool, Res&& res, std::vector<R>& out, bool only) {
  if (!res) return std::unexpected(errors::algo_err_to_py(res.error()));
  using V = std::remove_cvref_t<decltype(*res)>;
  if constexpr (is_device_array<V>::value) {
    pool.readbacks++;
    std::vector<R> part = res->to_host(pool);
    res->release(pool);
    if (only) out = std::move(part);
    else out.insert(out.end(), part.begin(), part.end());
  } else {
    if (only) out = std::move(*res);
    else out.insert(out.end(), res->begin(), res->end());
  }
  return {};
}
}  // namespace detail

// A prediction whose output rows depend only on their own input row, in row
// blocks that fit the device:
// 1. `x` is checked by `rule` (width, layout, shape, values);
// 2. `check(len, rows)` (-> AlgoResult<void>) runs the estimator's own checks
//    of the whole input once, so their messages name the whole input;
// 3. the rows run in blocks of plan_row_blocks(rows, largest per-row device
//    buffer, max_rows), in row order;
// 4. each block is handed to `op(pool, block, block_rows)`: as host values
//    (std::span<const F>) when `op` takes them, else uploaded as a device
//    array; `op` answers an AlgoResult of a host vector or of a device array
//    of R (read back, counted in `readbacks`, and released);
// 5. the blocks' outputs are concatenated in row order: the same values as one
//    call over all rows.
template <class F, class R, class Check, class Op>
PyResult<std::vector<R>> predict_rows(BufferPool& pool, const ArrayRef& x, const RowBlockShape& shape,
                                      const InputRule& rule, Check&& check, Op&& op) {
  auto in = check_input<F>(x, nullptr, shape.rows, shape.cols, rule);
  if (!in) return std::unexpected(in.error());
  const std::span<const F> host_x = in->x;
  if (auto ok = check(host_x.size(), shape.rows); !ok) return std::unexpected(errors::algo_err_to_py(ok.error()));
  constexpr bool kHostOp = std::is_invocable_v<Op&, BufferPool&, std::span<const F>, size_t>;
  const size_t rows = shape.rows, cols = shape.cols;
  auto saturating = [](size_t n, size_t each) { return n > SIZE_MAX / each ? SIZE_MAX : n * each; };
  const size_t row_bytes = std::max(
      {saturating(cols, sizeof(F)), saturating(shape.out_per_row, sizeof(R)), shape.work_row_bytes});
  const RowBlocks blocks = plan_row_blocks(rows, row_bytes, shape.max_rows);
  const bool only = blocks.count == 1;
  std::vector<R> out;
  if (!only) out.reserve(saturating(rows, shape.out_per_row));
  for (size_t b = 0; b < blocks.count; ++b) {
    const size_t r0 = blocks.begin(b), n = blocks.size(b);
    const auto part = only ? host_x : host_x.subspan(r0 * cols, n * cols);
    if constexpr (kHostOp) {
      if (auto ok = detail::append_result<R>(pool, op(pool, part, n), out, only); !ok)
        return std::unexpected(ok.error());
    } else {
      auto dx = DeviceArray<F>::from_host(pool, part);
      if (!dx) return std::unexpected(errors::algo_err_to_py(zorv_algos::error::AlgoError(dx.error())));
      auto res = op(pool, *dx, n);
      dx->release(pool);
      if (auto ok = detail::append_result<R>(pool, std::move(res), out, only); !ok)
        return std::unexpected(ok.error());
    }
  }
  return out;
}

// predict_rows without an estimator check of the whole input: the rows of `x`
// (checked by `rule`) run in blocks that keep `x`, the output (out_per_row
// values of R a row) and a working buffer of `work_row_bytes` a row within one
// storage binding, at most `max_rows` rows a block. `op(pool, x_block,
// block_rows)`.
template <class F, class R, class Op>
PyResult<std::vector<R>> predict_in_row_blocks(BufferPool& pool, const ArrayRef& x, size_t rows, size_t cols,
                                               const InputRule& rule, size_t out_per_row, Op&& op,
                                               size_t work_row_bytes = 0, size_t max_rows = SIZE_MAX) {
  const RowBlockShape shape{rows, cols, out_per_row, work_row_bytes, max_rows};
  auto no_check = [](size_t, size_t) -> zorv_algos::error::AlgoResult<void> { return {}; };
  return predict_rows<F, R>(pool, x, shape, rule, no_check, std::forward<Op>(op));
}

}  // namespace zorv_py::estimators::common
