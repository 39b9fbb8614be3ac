// Machinery shared by every estimator class of the module, in this order:
// - the per-object borrow flag (one exclusive holder, or any number of shared
//   holders; a conflicting call fails at once with RuntimeError);
// - units (units.hpp): data normalised by a power of two, results judged and
//   brought back to the user's units;
// - the three-arm object state (unfit hyperparameters, fitted in f32, fitted
//   in f64);
// - the lock order of device work: everything Python is read with the
//   interpreter lock held, then the interpreter lock is released, then the
//   global pool lock is taken; errors made meanwhile are deferred values
//   raised after the interpreter lock is back;
// - the argument conversions with the TypeErrors that name the parameter, and
//   the settings refused when an object is made;
// - the input check every class passes its data through;
// - the backstop (every fitted value inside the width) and the predictions in
//   row blocks;
// - the class template `PyClass<Spec>`, the Spec vocabulary, the fit
//   sequence in its three forms ending in the one commit, the queries and
//   attributes, and the registration helpers the classes share.
// A family file states its Specs and registers their methods over these; the
// few methods with inputs of their own (the forests' SHAP values, naive
// Bayes' score, UMAP's fit_transform) build their prologue from the same
// pieces.
#pragma once
#include <algorithm>
#include <cmath>
#include <concepts>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <initializer_list>
#include <new>
#include <span>
#include <stdexcept>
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
#include "python/estimators/units.hpp"
#include "python/ingress.hpp"
#include "python/registry.hpp"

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
  ~ExclusiveBorrow() { release(); }
  // Gives the borrow up before the end of the scope (once).
  void release() {
    if (f_) f_->release_exclusive();
    f_ = nullptr;
  }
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
  Scale scale;  // the exponents the fitted arm's data was scaled by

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
// What a locked section runs: the estimator's snake-case name and the method
// or attribute, labelled as the not-fitted texts label it.
struct Section {
  std::string_view est;
  std::string_view operation;
};

// Runs `fn(pool)` (-> a PyResult) with the global pool lock held: the one
// locked section of the classes. A host allocation that fails inside it
// (std::bad_alloc, or std::length_error for a size no container holds) ends
// the section with the module's MemoryError naming `section`. It is caught
// within the guard's scope, so the lock is released as after any refusal and
// stays sound (poisoning is for panics): the buffers the section held go back
// to the device as their owners unwind. A panic unwinds through the guard,
// poisoning the pool lock, to the binding layer.
template <class Fn>
auto locked_section(const Section& section, Fn&& fn) -> decltype(fn(std::declval<BufferPool&>())) {
  auto guard = zorv_device::pool::lock_global_pool();
  try {
    return fn(*guard);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::unexpected(errors::out_of_memory(section.est, section.operation));
}

// The locked section with the interpreter lock released first; the pool lock
// is dropped before the interpreter lock is taken back. `fn` must not touch
// Python objects and reports failures as deferred values.
template <class Fn>
auto run_on_device(const Section& section, Fn&& fn) -> decltype(fn(std::declval<BufferPool&>())) {
  nb::gil_scoped_release unlock;
  return locked_section(section, std::forward<Fn>(fn));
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
// An int past 2^64 - 1 (whatever a parameter's own limit, nothing wider than
// 64 bits is taken): OverflowError "argument '{name}': {h} is out of the
// unsigned 64-bit range", as the metric functions word it.
void refuse_past_u64(nb::handle h, const char* name);
// The same for the items of a sequence (not a str), the first such item.
void refuse_items_past_u64(nb::handle h, const char* name);
// The refusal of `got` where a non-negative int below 2^64 (`expected`) was
// wanted: the overflow above for an int past 2^64 - 1, else type_error.
[[noreturn]] void count_error(const char* name, const char* expected, nb::handle got);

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
// A finite setting that float32 cannot hold, in an f32 fit: "estimator
// '{est}': {name} = {v} is outside float32's range: pass float64" (the value
// as passed). Settings are converted to the fit's width after their units.
Refusal outside_f32(std::string_view est, std::string_view name, double v);
// That refusal for a setting `passed` whose value in the data's units float32
// cannot hold (the caller has judged the converted value).
PyErr outside_f32_error(std::string_view est, std::string_view name, double passed);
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
  Scaling scaling = kNoScaling;         // what a fit may scale into the width's safe band
  Scale scale;                          // a query: the exponents the model's data was scaled by
  Units out;                            // a query: how its results move with the data's units
};

// The rule of a query on a model fitted on `cols` columns.
inline InputRule query_rule(std::string_view est, size_t cols, XValues x = XValues::Finite) {
  InputRule r{est, x};
  r.cols = cols;
  r.fitted = true;
  return r;
}
// The same for a model fitted on data scaled by `scale`, whose results move
// by `out`.
inline InputRule query_rule(std::string_view est, size_t cols, const Scale& scale, const Units& out) {
  InputRule r = query_rule(est, cols);
  r.scale = scale;
  r.out = out;
  return r;
}

// A checked input: the host values of x (rows x cols, row-major) and of y
// (empty without one), in width F, multiplied by 2^scale.x and 2^scale.y
// (copies, held here, where the exponents are not 0).
template <class F>
struct Checked {
  std::span<const F> x;
  std::span<const F> y;
  size_t rows = 0, cols = 0;
  Scale scale;
  std::vector<F> scaled_x, scaled_y;
};

// Checks, in this order: x (and y) of width F (a supported type of the other
// width is named as such), not sliced, without nulls and aligned; x holding
// rows x cols values, with at least `min_rows` rows, some columns and the
// fitted column count; then the values: x by `rule.x`, y finite. y's length
// stays the estimator's to check (some take several targets a row). Where
// `rule.scaling` allows, x and y whose values lie outside the width's safe
// band are handed out scaled into it (`Checked::scale`).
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

// A checked series in f64, multiplied by the power of two that puts its
// largest magnitude in [1, 2) (its exponent to `scale.y`, scale.x 0; a series
// spanning more than double's band of safe squares is taken as given).
template <class F>
std::vector<double> normalised_series(std::span<const F> values, Scale& scale);

// The checked host values uploaded as one device array.
template <class F>
PyResult<DeviceArray<F>> upload_values(BufferPool& pool, std::span<const F> values) {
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

// What a fit hands its estimator on the device.
enum class Upload { None, X, XY };

// The one fit of every class, in width F:
// 1. the float64 guard;
// 2. x (and y, when given) checked by `rule`, and scaled into the width's
//    safe band where `rule.scaling` allows (the exponents go to `scale`);
// 3. the unfit estimator made by `build(scale)` or `build()`: the estimator
//    itself, or a BuildResult of it whose error is the builder's ValueError
//    (or a PyResult whose error is handed on as it is);
// 4. the checked values uploaded as `upload` says;
// 5. `fit(unfit, pool, checked, dx, dy)` (dx, dy: the uploads, or null) ->
//    AlgoResult of the fitted estimator.
// The uploads go back to the pool on every path. What the fit exposes is
// checked before it becomes the object's state (`check_fitted`, then `commit_checked`).
template <class F, class Fitted, class BuildFn, class FitFn>
PyResult<Fitted> fit_sequence(BufferPool& pool, const ArrayRef& x, const ArrayRef* y, size_t rows, size_t cols,
                              const InputRule& rule, Upload upload, Scale& scale, BuildFn&& build, FitFn&& fit) {
  if constexpr (std::is_same_v<F, double>)
    if (auto g = capability::guard_f64()) return std::unexpected(*g);
  auto in = check_input<F>(x, y, rows, cols, rule);
  if (!in) return std::unexpected(in.error());
  scale = in->scale;
  // The estimator is made from its settings in the data's units before any
  // device memory is taken, so that a setting those units refuse is refused
  // first.
  auto unfit = [&] {
    if constexpr (std::is_invocable_v<BuildFn&, const Scale&>) return build(std::as_const(in->scale));
    else return build();
  }();
  if constexpr (detail::is_expected<decltype(unfit)>::value)
    if (!unfit) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(unfit.error())>, PyErr>)
        return std::unexpected(unfit.error());
      else return std::unexpected(errors::build_err_to_py(unfit.error()));
    }
  std::optional<DeviceArray<F>> dx, dy;
  auto done = [&] {
    if (dx) dx->release(pool);
    if (dy) dy->release(pool);
  };
  if (upload != Upload::None) {
    auto d = upload_values<F>(pool, in->x);
    if (!d) return std::unexpected(d.error());
    dx.emplace(std::move(*d));
  }
  if (upload == Upload::XY && y) {
    auto d = upload_values<F>(pool, in->y);
    if (!d) {
      done();
      return std::unexpected(d.error());
    }
    dy.emplace(std::move(*d));
  }
  const DeviceArray<F>* px = dx ? &*dx : nullptr;
  const DeviceArray<F>* py = dy ? &*dy : nullptr;
  auto fitted = [&] {
    if constexpr (detail::is_expected<decltype(unfit)>::value)
      return fit(std::move(*unfit), pool, std::as_const(*in), px, py);
    else return fit(std::move(unfit), pool, std::as_const(*in), px, py);
  }();
  done();
  if (!fitted) return std::unexpected(errors::algo_err_to_py(fitted.error()));
  return Fitted(std::move(*fitted));
}

// ---- the backstop: every fitted value in the width's range --------------------------
// Each Spec lists what its fitted estimator holds and exposes,
//   template <class F> static void fitted(const Est<F>& est, FittedCheck<F>& check);
// calling `check(what, values, units)` for every fitted array (host vectors or
// spans of any floating type, device arrays, optional ones) and
// `check.scalar(what, v, units)` for every fitted scalar, in the units the fit
// computed in; `what` names the values in the refusal ("the coefficients").
// The fit sequence runs the list under the pool lock before the fit becomes
// the object's state: a value that, in the user's units, leaves width F is
// the range refusal and the object keeps what it had.
template <class F>
class FittedCheck {
 public:
  FittedCheck(BufferPool& pool, const Scale& scale, std::string_view est) : pool_(pool), scale_(scale), est_(est) {}

  template <class T>
    requires std::is_floating_point_v<T>
  void operator()(std::span<const T> v, const Units& units = {}, std::string_view what = kWhat) {
    judge<F>(v, units, what);
  }
  template <class T>
    requires std::is_floating_point_v<T>
  void operator()(const std::vector<T>& v, const Units& units = {}, std::string_view what = kWhat) {
    (*this)(std::span<const T>(v), units, what);
  }
  void operator()(const DeviceArray<F>& a, const Units& units = {}, std::string_view what = kWhat) {
    if (error_) return;
    pool_.readbacks++;
    const std::vector<F> v = a.to_host(pool_);
    (*this)(std::span<const F>(v), units, what);
  }
  template <class A>
  void operator()(const std::optional<A>& a, const Units& units = {}, std::string_view what = kWhat) {
    if (a) (*this)(*a, units, what);
  }
  // Values a fit of width F keeps in double and uses only in double (never
  // handed out in width F): judged against double's range.
  template <class T>
    requires std::is_floating_point_v<T>
  void held(const std::vector<T>& v, const Units& units = {}, std::string_view what = kWhat) {
    judge<double>(std::span<const T>(v), units, what);
  }
  void scalar(double v, const Units& units = {}, std::string_view what = kWhat) {
    if (error_) return;
    if (const Range r = range_scaled<F>(v, shift(units), units); r != Range::Ok) fail(r, what);
  }

  BufferPool& pool() { return pool_; }
  const Scale& scale() const { return scale_; }
  // The first refusal, if any value was out of range.
  std::optional<PyErr> take_error() { return std::move(error_); }

 private:
  static constexpr std::string_view kWhat = "the products of this data";
  // Every value of v in the user's units against width W.
  template <class W, class T>
  void judge(std::span<const T> v, const Units& units, std::string_view what) {
    if (error_ || v.empty()) return;
    double largest = 0.0;
    for (const T x : v)
      if (std::isfinite(double(x))) largest = std::max(largest, std::fabs(double(x)));
    const int k = shift(units);
    for (const T x : v)
      if (const Range r = range_scaled<W>(double(x), k, units, largest); r != Range::Ok) return fail(r, what);
  }
  int shift(const Units& u) const { return u.log_density ? 0 : -(u.x * scale_.x + u.y * scale_.y); }
  void fail(Range r, std::string_view what) { error_ = range_error(r, std::is_same_v<F, float>, est_, what); }

  BufferPool& pool_;
  Scale scale_;
  std::string_view est_;
  std::optional<PyErr> error_;
};

template <class Spec>
concept ListsFitted = requires(const typename Spec::template Est<float>& e, FittedCheck<float>& c) {
  Spec::template fitted<float>(e, c);
};

// Runs Spec's list over a new fit of width F (pool lock held): the range
// refusal, or nothing.
template <class Spec, class F>
std::optional<PyErr> check_fitted(const typename Spec::template Est<F>& est, BufferPool& pool, const Scale& scale) {
  FittedCheck<F> check(pool, scale, Spec::kName);
  Spec::template fitted<F>(est, check);
  return check.take_error();
}

// Makes a fit that passed its Spec's list (`check_fitted`) the object's state.
template <class Self, class V>
void commit_checked(Self& self, ExclusiveBorrow& borrow, V&& fitted, const Scale& scale) {
  self.state.v = std::forward<V>(fitted);
  self.state.scale = scale;
  borrow.release();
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

namespace detail {
template <class T>
struct is_device_array : std::false_type {};
template <class T>
struct is_device_array<DeviceArray<T>> : std::true_type {};

// Appends one block's result to `out` (taking it over when it is the only
// block). Before the first of several blocks is appended, `out` is sized for
// all `total` values: only once the estimator has answered a block, so that
// the counts the output is sized from (a k of neighbours) have passed its
// checks first.
template <class R, class Res>
PyResult<void> append_result(BufferPool& pool, Res&& res, std::vector<R>& out, bool only, size_t total) {
  if (!res) return std::unexpected(errors::algo_err_to_py(res.error()));
  if (!only && out.capacity() == 0) out.reserve(total);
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
// 1. `x` (rows x cols) is checked by `rule` (width, layout, shape, values);
// 2. the rows run in blocks of plan_row_blocks(rows, largest per-row device
//    buffer, max_rows), in row order: the input (cols values of F a row),
//    the output (`out_per_row` values of R a row) and a working buffer of
//    `work_row_bytes` a row each stay within one storage binding;
// 3. each block is handed to `op(pool, block, block_rows)`: as host values
//    (std::span<const F>) when `op` takes them, else uploaded as a device
//    array; `op` answers an AlgoResult of a host vector or of a device array
//    of R (read back, counted in `readbacks`, and released);
// 4. the blocks' outputs are concatenated in row order: the same values as one
//    call over all rows;
// 5. x is taken in the units the model was fitted in (`rule.scale`) and
//    floating outputs go back to the user's (`rule.out`); a NaN or an
//    infinity left in them is the overflow refusal.
template <class F, class R, class Op>
PyResult<std::vector<R>> predict_in_row_blocks(BufferPool& pool, const ArrayRef& x, size_t rows, size_t cols,
                                               const InputRule& rule, size_t out_per_row, Op&& op,
                                               size_t work_row_bytes = 0, size_t max_rows = SIZE_MAX) {
  auto in = check_input<F>(x, nullptr, rows, cols, rule);
  if (!in) return std::unexpected(in.error());
  const std::span<const F> host_x = in->x;
  constexpr bool kHostOp = std::is_invocable_v<Op&, BufferPool&, std::span<const F>, size_t>;
  auto saturating = [](size_t n, size_t each) { return n > SIZE_MAX / each ? SIZE_MAX : n * each; };
  const size_t row_bytes =
      std::max({saturating(cols, sizeof(F)), saturating(out_per_row, sizeof(R)), work_row_bytes});
  const RowBlocks blocks = plan_row_blocks(rows, row_bytes, max_rows);
  const bool only = blocks.count == 1;
  const size_t total = saturating(rows, out_per_row);
  std::vector<R> out;
  std::vector<F> scaled;
  for (size_t b = 0; b < blocks.count; ++b) {
    const size_t r0 = blocks.begin(b), n = blocks.size(b);
    std::span<const F> part = only ? host_x : host_x.subspan(r0 * cols, n * cols);
    if (rule.scale.x != 0) {
      scaled = scaled_copy<F>(part, rule.scale.x);
      part = scaled;
    }
    if constexpr (kHostOp) {
      if (auto ok = detail::append_result<R>(pool, op(pool, part, n), out, only, total); !ok)
        return std::unexpected(ok.error());
    } else {
      auto dx = DeviceArray<F>::from_host(pool, part);
      if (!dx) return std::unexpected(errors::algo_err_to_py(zorv_algos::error::AlgoError(dx.error())));
      auto res = op(pool, *dx, n);
      dx->release(pool);
      if (auto ok = detail::append_result<R>(pool, std::move(res), out, only, total); !ok)
        return std::unexpected(ok.error());
    }
  }
  if constexpr (std::is_floating_point_v<R>)
    if (auto ok = unscale_checked<R>(std::span<R>(out), rule.out, rule.scale, cols, rule.est); !ok)
      return std::unexpected(ok.error());
  return out;
}

// ---- the class template ------------------------------------------------------------
// Every class of the module is a `PyClass` over a Spec that gives
//   kName        the snake-case name its texts use;
//   Hyper        the constructor's values, kept for the object's whole life;
//   Est<F>       the fitted estimator of width F;
//   kFitsOnce    (optional, true) a fitted object refuses a second fit.
// The object holds the three-arm state (unfit, or fitted in f32 or f64, with
// the units its data was scaled by) and the borrow flag. The helpers below
// hold what every method shares: the borrow, the conversion of rows and
// columns, the Arrow import, the width dispatch and the lock order; a family
// writes only the body of each method.
template <class Spec>
struct PyClass {
  using Hyper = typename Spec::Hyper;
  template <class F>
  using Est = typename Spec::template Est<F>;

  Hyper hyper;
  AnyState<Hyper, Est<float>, Est<double>> state;
  BorrowFlag flag;

  explicit PyClass(Hyper h) : hyper(h), state{std::move(h)} {}

  // The fitted estimator of width F, or null.
  template <class F>
  const Est<F>* fitted() const {
    if constexpr (std::is_same_v<F, float>) return state.f32();
    else return state.f64();
  }
};

template <class Spec>
constexpr bool fits_once() {
  if constexpr (requires { Spec::kFitsOnce; }) return Spec::kFitsOnce;
  else return false;
}

// `go.template operator()<F>()` in the width an input or a fit names.
template <class Fn>
decltype(auto) in_width(ingress::FloatDtype d, Fn&& go) {
  return d == ingress::FloatDtype::F32 ? go.template operator()<float>() : go.template operator()<double>();
}
template <class Fn>
decltype(auto) in_width(Width w, Fn&& go) {
  return w == Width::F32 ? go.template operator()<float>() : go.template operator()<double>();
}

// The arguments of a method over rows of data, converted in this order:
// rows, cols (named `cols_name` in the TypeError), then the Arrow import of x.
struct RowsArgs {
  size_t rows = 0;
  size_t cols = 0;
  ArrayRef x;
};
RowsArgs rows_args(nb::handle x, nb::handle rows, nb::handle cols, const char* cols_name = "cols");

// ---- the Spec vocabulary -------------------------------------------------------------
// A Spec states, of its class:
//   kName                  the snake-case name of its texts;
//   Hyper                  the constructor's values, kept for the object's life;
//   Est<F>                 the fitted estimator of width F;
//   make<F>(hyper, scale)  the unfit estimator (or a BuildResult or PyResult
//                          of it), its settings taken to the data's normalised
//                          units; with Options, make<F>(hyper, options,
//                          scale); where the settings depend on the data's
//                          shape, either form with `rows, cols` appended;
//   fitted<F>(est, check)  every fitted value with its units, for the backstop;
//                          the units named once on the Spec (`static constexpr
//                          Units` members, or a static function of the fitted
//                          estimator where the fit decides them), the names
//                          its accessors and queries use too;
// and may state:
//   fit<F>(unfit, input)   the estimator's fit on a FitInput (or, for a
//                          series, a SeriesInput) -> AlgoResult of Est<F>,
//                          where the estimator's own `fit(unfit, pool, x, y,
//                          rows, cols)` (found with the estimator) does not
//                          serve;
//   Options                what `make` takes besides the kept values: what
//                          `parse(hyper)` reads, or a fit's own arguments
//                          (AutoARIMA's search bounds);
//   parse(hyper)           the option strings, read with the interpreter lock
//                          held (-> BuildResult or PyResult of the Options);
//   limits<F>(hyper, rows, cols)  refusals checked before anything else of
//                          the fit (-> Refusal): shape limits, settings width F
//                          cannot hold;
//   kFitsOnce    a fitted object refuses a second fit (default: refits);
//   kXValues     what x may hold (default XValues::Finite);
//   kScaling     what the fit normalises (default: the data as given);
//   kMinRows     the fewest rows a fit takes (default 1);
//   kUpload      what the fit hands its estimator on the device (default: x,
//                and y where the fit takes one);
//   merge<F>(hyper, before, input)  a batch folded into the fitted state
//                (partial_fit; -> PyResult of Est<F>), with release<F>(est,
//                pool) giving a refused or replaced state's device arrays
//                back to the pool.
// Everything optional is read through the `spec_*` helpers below.

// What the estimator's fit is handed: the checked (normalised) host input,
// and its uploads where the Spec asks for them.
template <class F>
struct FitInput {
  BufferPool& pool;
  const Checked<F>& in;
  const DeviceArray<F>* x = nullptr;
  const DeviceArray<F>* y = nullptr;
};

// What a series fit is handed: the checked series in f64, normalised by
// 2^scale.y.
struct SeriesInput {
  BufferPool& pool;
  std::span<const double> series;
};

// What a merge is handed: the batch as passed (checked by the merge itself,
// against the state it folds into) and the exponents the state is kept in,
// which the merge may move.
struct MergeInput {
  BufferPool& pool;
  const ArrayRef& x;
  size_t rows = 0, cols = 0;
  Scale& scale;
};

template <class Spec>
concept EstimatorSpec = requires {
  { Spec::kName } -> std::convertible_to<const char*>;
  typename Spec::Hyper;
  typename Spec::template Est<float>;
  typename Spec::template Est<double>;
} && ListsFitted<Spec>;

namespace detail {
// The unfit estimator a `make` gives (the value of a BuildResult).
template <class T>
struct unfit_of {
  using type = T;
};
template <class T, class E>
struct unfit_of<std::expected<T, E>> {
  using type = T;
};
}  // namespace detail
// The Spec reads option strings with the interpreter lock held.
template <class Spec>
concept Parses = requires(const typename Spec::Hyper& h) { Spec::parse(h); };
// The Spec's make takes options.
template <class Spec>
concept TakesOptions = Parses<Spec> || requires { typename Spec::Options; };
namespace detail {
template <class Spec>
struct options_of {
  using type = int;  // no options
};
template <class Spec>
  requires(!Parses<Spec> && TakesOptions<Spec>)
struct options_of<Spec> {
  using type = typename Spec::Options;
};
template <class Spec>
  requires Parses<Spec>
struct options_of<Spec> {
  using type = typename unfit_of<std::remove_cvref_t<decltype(Spec::parse(
      std::declval<const typename Spec::Hyper&>()))>>::type;
};
}  // namespace detail
template <class Spec>
using OptionsOf = typename detail::options_of<Spec>::type;
namespace detail {
// make<F> of a Spec, with its options where it takes them and the data's
// shape where its settings depend on it.
template <class Spec, class F>
auto make_of(const typename Spec::Hyper& h, const OptionsOf<Spec>& o, const Scale& s, size_t rows, size_t cols) {
  if constexpr (TakesOptions<Spec>) {
    if constexpr (requires { Spec::template make<F>(h, o, s, rows, cols); })
      return Spec::template make<F>(h, o, s, rows, cols);
    else return Spec::template make<F>(h, o, s);
  } else {
    if constexpr (requires { Spec::template make<F>(h, s, rows, cols); })
      return Spec::template make<F>(h, s, rows, cols);
    else return Spec::template make<F>(h, s);
  }
}
}  // namespace detail
template <class Spec, class F>
using UnfitOf = typename detail::unfit_of<decltype(detail::make_of<Spec, F>(
    std::declval<const typename Spec::Hyper&>(), std::declval<const OptionsOf<Spec>&>(), Scale{}, 0, 0))>::type;
// The Spec states its own fit<F>(unfit, FitInput).
template <class Spec, class F>
concept OwnFit = requires(UnfitOf<Spec, F> u, const FitInput<F>& in) { Spec::template fit<F>(std::move(u), in); };

// The estimator's fit on a FitInput: the Spec's own where it states one,
// else the estimator's `fit(unfit, pool, x, y, rows, cols)` (found with the
// estimator).
template <class Spec, class F, class U>
auto fit_estimator(U unfit, const FitInput<F>& in) {
  if constexpr (OwnFit<Spec, F>) return Spec::template fit<F>(std::move(unfit), in);
  else return fit(std::move(unfit), in.pool, *in.x, in.y, in.in.rows, in.in.cols);
}

template <class Spec>
constexpr Scaling spec_scaling() {
  if constexpr (requires { Spec::kScaling; }) return Spec::kScaling;
  else return kNoScaling;
}
template <class Spec>
constexpr XValues spec_x_values() {
  if constexpr (requires { Spec::kXValues; }) return Spec::kXValues;
  else return XValues::Finite;
}
template <class Spec>
constexpr size_t spec_min_rows() {
  if constexpr (requires { Spec::kMinRows; }) return Spec::kMinRows;
  else return 1;
}
template <class Spec>
constexpr Upload spec_upload(bool has_y) {
  if constexpr (requires { Spec::kUpload; }) return Spec::kUpload;
  else return has_y ? Upload::XY : Upload::X;
}
// The Spec's first refusals of a fit of width F, or nothing.
template <class Spec, class F>
Refusal spec_limits(const typename Spec::Hyper& hyper, size_t rows, size_t cols) {
  if constexpr (requires { Spec::template limits<F>(hyper, rows, cols); })
    return Spec::template limits<F>(hyper, rows, cols);
  else return std::nullopt;
}
// Gives the device arrays of a fitted state that the class will not keep
// back to the pool, where the Spec says how.
template <class Spec, class F>
void spec_release(typename Spec::template Est<F>& est, BufferPool& pool) {
  if constexpr (requires { Spec::template release<F>(est, pool); }) Spec::template release<F>(est, pool);
}

// How a Spec's fit checks x (and y).
template <class Spec>
InputRule spec_fit_rule() {
  InputRule r{Spec::kName, spec_x_values<Spec>()};
  r.min_rows = spec_min_rows<Spec>();
  r.scaling = spec_scaling<Spec>();
  return r;
}

// The options of a Spec that parses them, read with the interpreter lock held
// (raises the refusal), else nothing.
template <class Spec>
OptionsOf<Spec> spec_options(const typename Spec::Hyper& hyper) {
  if constexpr (Parses<Spec>) {
    auto o = Spec::parse(hyper);
    if (!o) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(o.error())>, PyErr>) errors::raise(o.error());
      else errors::raise(errors::build_err_to_py(o.error()));
    }
    return std::move(*o);
  } else {
    return {};
  }
}

// ---- the fit sequence -------------------------------------------------------------------
// Every fit of every class runs one sequence, in three forms (rows of x, a
// series, a batch merged into the state), and ends in the one commit.

// The fit sequence of a Spec in width F, without making it the object's
// state (pool lock held): the Spec's limits, then fit_sequence with the
// Spec's rule, uploads, make and fit. `fit_spec` commits it; a method that
// hands its result out without keeping it (UMAP's fit_transform) calls it
// directly.
template <class Spec, class F>
PyResult<typename Spec::template Est<F>> spec_sequence(BufferPool& pool, const ArrayRef& x, const ArrayRef* y,
                                                      size_t rows, size_t cols, const typename Spec::Hyper& hyper,
                                                      const OptionsOf<Spec>& opts, Scale& scale) {
  if (auto e = spec_limits<Spec, F>(hyper, rows, cols)) return std::unexpected(std::move(*e));
  return fit_sequence<F, typename Spec::template Est<F>>(
      pool, x, y, rows, cols, spec_fit_rule<Spec>(), spec_upload<Spec>(y != nullptr), scale,
      [&](const Scale& s) { return detail::make_of<Spec, F>(hyper, opts, s, rows, cols); },
      [&](auto unfit, BufferPool& p, const Checked<F>& in, const DeviceArray<F>* dx, const DeviceArray<F>* dy) {
        return fit_estimator<Spec, F>(std::move(unfit), FitInput<F>{p, in, dx, dy});
      });
}

// The series form, in width F (pool lock held): the float64 guard, the
// series checked (finite, the y texts naming the first offending index) and
// its length against n_obs, the series in f64 multiplied by the power of two
// that puts its largest magnitude in [1, 2) (its exponent to `scale.y`; a
// series spanning more than double's band is taken as given), the unfit
// estimator made, and `Spec::fit<F>(unfit, SeriesInput)` on the normalised
// series.
template <class Spec, class F>
PyResult<typename Spec::template Est<F>> series_sequence(BufferPool& pool, const ArrayRef& ya, size_t n_obs,
                                                        const typename Spec::Hyper& hyper,
                                                        const OptionsOf<Spec>& opts, Scale& scale) {
  using Est = typename Spec::template Est<F>;
  if constexpr (std::is_same_v<F, double>)
    if (auto g = capability::guard_f64()) return std::unexpected(*g);
  auto values = check_series<F>(ya);
  if (!values) return std::unexpected(values.error());
  if (n_obs != values->size())
    return std::unexpected(errors::algo_err_to_py(
        zorv_algos::error::AlgoError(zorv_core::error::PrimError::ShapeMismatch("y", n_obs, 1, values->size()))));
  std::vector<double> series = normalised_series<F>(*values, scale);
  auto unfit = detail::make_of<Spec, F>(hyper, opts, scale, n_obs, 1);
  auto fitted = [&] {
    if constexpr (detail::is_expected<decltype(unfit)>::value)
      return Spec::template fit<F>(std::move(*unfit), SeriesInput{pool, series});
    else return Spec::template fit<F>(std::move(unfit), SeriesInput{pool, series});
  };
  if constexpr (detail::is_expected<decltype(unfit)>::value)
    if (!unfit) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(unfit.error())>, PyErr>)
        return std::unexpected(unfit.error());
      else return std::unexpected(errors::build_err_to_py(unfit.error()));
    }
  auto f = fitted();
  if (!f) return std::unexpected(errors::algo_err_to_py(f.error()));
  return Est(std::move(*f));
}

// The one commit of every fit: `body.template operator()<F>(pool, scale)`
// (-> PyResult of the new Est<F>; it sets `scale` to the exponents the new
// state is kept in) in width `dtype`, with the interpreter lock released and
// the pool lock held; the new fit passes its Spec's list (`check_fitted`), the
// arm it replaces is released (`spec_release`), and it becomes the object's
// state. A refused fit is released and leaves the object as it was.
// `operation` names the method ("fit", "partial_fit").
template <class Spec, class Body>
void fit_commit(PyClass<Spec>& self, ExclusiveBorrow& borrow, ingress::FloatDtype dtype, Scale scale, Body&& body,
                std::string_view operation = "fit") {
  static_assert(EstimatorSpec<Spec>, "every Spec states the vocabulary, its fitted values (`fitted`) included");
  using State = decltype(self.state.v);
  PyResult<State> r = run_on_device({Spec::kName, operation}, [&](BufferPool& pool) -> PyResult<State> {
    return in_width(dtype, [&]<class F>() -> PyResult<State> {
      constexpr size_t kArm = std::is_same_v<F, float> ? 1 : 2;
      auto f = body.template operator()<F>(pool, scale);
      if (!f) return std::unexpected(f.error());
      if (auto bad = check_fitted<Spec, F>(*f, pool, scale)) {
        spec_release<Spec, F>(*f, pool);
        return std::unexpected(std::move(*bad));
      }
      if (auto* old = std::get_if<kArm>(&self.state.v)) spec_release<Spec, F>(*old, pool);
      return State(std::in_place_index<kArm>, std::move(*f));
    });
  });
  commit_checked(self, borrow, unwrap(std::move(r)), scale);
}
inline void nothing_before() {}

// The one fit of a class stated in the vocabulary above: `fit(x, rows, cols)`
// (y null) or `fit(x, y, rows, cols)`. In this order: the exclusive borrow,
// rows, cols, x's import (and y's), the refusal of a second fit where the
// class fits once, `extra()` (the fit's own further arguments, converted with
// the interpreter lock held), the Spec's options, then with the interpreter
// lock released and the pool lock held spec_sequence in the width of x, and
// the commit.
template <class Spec, class Extra = void (*)()>
  requires EstimatorSpec<Spec>
void fit_spec(PyClass<Spec>& self, nb::handle x, const nb::handle* y, nb::handle rows, nb::handle cols,
              Extra&& extra = nothing_before) {
  ExclusiveBorrow borrow(self.flag);
  RowsArgs args = rows_args(x, rows, cols);
  std::optional<ArrayRef> ya;
  if (y) ya = ingress::capsule_to_array(*y);
  const auto dtype = ingress::float_dtype(args.x);
  if constexpr (fits_once<Spec>())
    if (self.state.is_fitted()) errors::raise(errors::already_fitted(Spec::kName));
  extra();
  const OptionsOf<Spec> opts = spec_options<Spec>(self.hyper);
  fit_commit(self, borrow, dtype, Scale{}, [&]<class F>(BufferPool& pool, Scale& scale) {
    return spec_sequence<Spec, F>(pool, args.x, ya ? &*ya : nullptr, args.rows, args.cols, self.hyper, opts, scale);
  });
}

// `fit(x, rows, cols)` and `fit(x, y, rows, cols)` of a Spec, as methods.
template <class Spec>
void fit_x(PyClass<Spec>& self, nb::handle x, nb::handle rows, nb::handle cols) {
  fit_spec(self, x, nullptr, rows, cols);
}
template <class Spec>
void fit_xy(PyClass<Spec>& self, nb::handle x, nb::handle y, nb::handle rows, nb::handle cols) {
  fit_spec(self, x, &y, rows, cols);
}

// The fit of a series class: `fit(y, n_obs, ...)`. In this order: the
// exclusive borrow, n_obs, `options()` (the fit's own further arguments, as
// the Spec's Options), y's import, the refusal of a second fit where the class
// fits once, then series_sequence in the width of y and the commit.
template <class Spec, class Options>
  requires EstimatorSpec<Spec>
void fit_series_spec(PyClass<Spec>& self, nb::handle y, nb::handle n_obs_o, Options&& options) {
  ExclusiveBorrow borrow(self.flag);
  const size_t n_obs = to_usize(n_obs_o, "n_obs");
  const OptionsOf<Spec> opts = options();
  ArrayRef ya = ingress::capsule_to_array(y);
  if constexpr (fits_once<Spec>())
    if (self.state.is_fitted()) errors::raise(errors::already_fitted(Spec::kName));
  fit_commit(self, borrow, ingress::float_dtype(ya), Scale{}, [&]<class F>(BufferPool& pool, Scale& scale) {
    return series_sequence<Spec, F>(pool, ya, n_obs, self.hyper, opts, scale);
  });
}

// `fit(y, n_obs)` of a series Spec that takes no further arguments, as a
// method.
template <class Spec>
void fit_series(PyClass<Spec>& self, nb::handle y, nb::handle n_obs) {
  fit_series_spec(self, y, n_obs, [] { return OptionsOf<Spec>{}; });
}

// `partial_fit(x, rows, cols)`: a batch merged into the state of its width.
// In this order: the exclusive borrow, rows, cols, x's import, then with the
// interpreter lock released and the pool lock held the float64 guard, the
// refusal of a batch of the other width than the state's, and
// `Spec::merge<F>(hyper, before, input)` (before: the state of width F, or
// null for the first batch), which checks the batch, folds it in and may move
// the units the state is kept in (`input.scale`); then the commit.
template <class Spec>
  requires EstimatorSpec<Spec>
void merge_spec(PyClass<Spec>& self, nb::handle x, nb::handle rows_o, nb::handle cols_o) {
  ExclusiveBorrow borrow(self.flag);
  const size_t rows = to_usize(rows_o, "rows");
  const size_t cols = to_usize(cols_o, "cols");
  ArrayRef xa = ingress::capsule_to_array(x);
  fit_commit(self, borrow, ingress::float_dtype(xa), self.state.scale,
             [&]<class F>(BufferPool& pool, Scale& scale) -> PyResult<typename Spec::template Est<F>> {
               if constexpr (std::is_same_v<F, double>)
                 if (auto g = capability::guard_f64()) return std::unexpected(*g);
               if (self.state.is_fitted() && self.state.width() != width_of<F>())
                 return std::unexpected(errors::dtype_mismatch_in_stream(Spec::kName));
               return Spec::template merge<F>(self.hyper, self.template fitted<F>(),
                                              MergeInput{pool, xa, rows, cols, scale});
             },
             "partial_fit");
}

// ---- queries and attributes ----------------------------------------------------------
// How a method or an attribute is named in the not-fitted text and in the
// refusal of the other width: a method of width F as "predict (f32 path)", an
// attribute of width F as "coef_ (f32)" (the tree ensembles name theirs in
// the method form), one of the fitted width, whichever it is, by its bare
// name. The helpers below derive the label from the name they are given.
enum class LabelForm { Path, Attribute };
template <class F>
std::string label_of(std::string_view name, LabelForm form) {
  const char* width = std::is_same_v<F, float> ? "f32" : "f64";
  return std::string(name) + " (" + width + (form == LabelForm::Path ? " path)" : ")");
}

namespace detail {
// A value, or a PyResult of one raised or handed out (interpreter lock held).
template <class R>
auto unwrap_result(R&& r) {
  if constexpr (is_expected<std::remove_cvref_t<R>>::value) return unwrap(std::forward<R>(r));
  else return std::forward<R>(r);
}
// The value type of a result that may be a PyResult.
template <class R>
struct value_of {
  using type = R;
};
template <class T>
struct value_of<PyResult<T>> {
  using type = T;
};
template <class R>
using ValueOf = typename value_of<std::remove_cvref_t<R>>::type;
// `get` of the fitted estimator `est` of width F, handed the pool where it
// takes one: `get.template operator()<F>(est[, pool])` where `get` names the
// width, else `get(est[, pool])`.
template <class F, class Get, class Est>
decltype(auto) read_attribute(Get& get, const Est& est, BufferPool* pool) {
  if constexpr (std::is_invocable_v<Get&, const Est&, BufferPool&>) return get(est, *pool);
  else if constexpr (std::is_invocable_v<Get&, const Est&>) return get(est);
  else if constexpr (requires { get.template operator()<F>(est, *pool); })
    return get.template operator()<F>(est, *pool);
  else return get.template operator()<F>(est);
}
// Whether `get` reads device arrays (it takes the pool).
template <class Spec, class Get>
constexpr bool reads_device() {
  using E32 = const typename Spec::template Est<float>&;
  return std::is_invocable_v<Get&, E32, BufferPool&> ||
         requires(Get& g, E32 e, BufferPool& p) { g.template operator()<float>(e, p); };
}
}  // namespace detail

// A query of width F over rows of x, `name(x, rows, cols)`: the shared
// borrow, the arguments (the columns named `cols_name`), then with the
// interpreter lock released and the pool lock held the fitted arm of width F
// (else the not-fitted text labelled "name (fNN path)", or the text naming
// the fitted width) handed to `body(est, pool, args)` (-> PyResult of the
// answer); errors are raised once the interpreter lock is back.
template <class F, class Spec, class Body>
auto query(PyClass<Spec>& self, nb::handle x, nb::handle rows, nb::handle cols, std::string_view name, Body&& body,
           const char* cols_name = "cols") {
  SharedBorrow borrow(self.flag);
  RowsArgs args = rows_args(x, rows, cols, cols_name);
  using Est = typename Spec::template Est<F>;
  using R = decltype(body(std::declval<const Est&>(), std::declval<BufferPool&>(), args));
  const std::string label = label_of<F>(name, LabelForm::Path);
  return unwrap(run_on_device({Spec::kName, label}, [&](BufferPool& pool) -> R {
    const Est* est = self.template fitted<F>();
    if (!est) return std::unexpected(width_or_fit_error(Spec::kName, label, self.state.width(), width_of<F>()));
    return body(*est, pool, std::as_const(args));
  }));
}

// A query in the fitted width, whichever it is (the labels of a classifier):
// as `query`, with `body(est, pool, args)` (generic over the estimator), or
// `body.template operator()<F>(est, pool, args)` where the body names the
// width; before a fit the not-fitted text labelled `name`.
template <class Spec, class Body>
auto query_fitted_width(PyClass<Spec>& self, nb::handle x, nb::handle rows, nb::handle cols, std::string_view name,
                        Body&& body) {
  SharedBorrow borrow(self.flag);
  RowsArgs args = rows_args(x, rows, cols);
  using E32 = typename Spec::template Est<float>;
  constexpr bool kGeneric = std::is_invocable_v<Body&, const E32&, BufferPool&, const RowsArgs&>;
  auto call = [&]<class F>(BufferPool& pool) {
    if constexpr (kGeneric) return body(*self.template fitted<F>(), pool, std::as_const(args));
    else return body.template operator()<F>(*self.template fitted<F>(), pool, std::as_const(args));
  };
  using R = decltype(call.template operator()<float>(std::declval<BufferPool&>()));
  return unwrap(run_on_device({Spec::kName, name}, [&](BufferPool& pool) -> R {
    const auto w = self.state.width();
    if (!w) return std::unexpected(errors::not_fitted(Spec::kName, name));
    return in_width(*w, [&]<class F>() -> R { return call.template operator()<F>(pool); });
  }));
}

// A fitted attribute of width F, `name_fNN()`: the shared borrow, then the
// fitted arm of width F (else the not-fitted text labelled by `name` in
// `form`, or the text naming the fitted width) read by `get(est, pool)` with
// the pool lock taken (the interpreter lock held), or by `get(est)` from the
// host without it; a PyResult is raised or handed out.
template <class F, class Spec, class Get>
auto attribute(PyClass<Spec>& self, std::string_view name, Get&& get, LabelForm form = LabelForm::Attribute) {
  SharedBorrow borrow(self.flag);
  using Est = typename Spec::template Est<F>;
  const std::string label = label_of<F>(name, form);
  auto refused = [&] { return width_or_fit_error(Spec::kName, label, self.state.width(), width_of<F>()); };
  if constexpr (detail::reads_device<Spec, Get>()) {
    using V = detail::ValueOf<decltype(get(std::declval<const Est&>(), std::declval<BufferPool&>()))>;
    return unwrap(locked_section({Spec::kName, label}, [&](BufferPool& pool) -> PyResult<V> {
      const Est* est = self.template fitted<F>();
      if (!est) return std::unexpected(refused());
      return get(*est, pool);
    }));
  } else {
    const Est* est = self.template fitted<F>();
    if (!est) errors::raise(refused());
    return detail::unwrap_result(get(*est));
  }
}

// A fitted attribute of the fitted width, whichever it is, `name()`: the
// shared borrow, then `get` (see detail::read_attribute) on the fitted arm,
// with the pool lock taken where it reads device arrays; before a fit the
// not-fitted text labelled `name`. A PyResult is raised or handed out.
template <class Spec, class Get>
auto attribute_fitted_width(PyClass<Spec>& self, std::string_view name, Get&& get) {
  SharedBorrow borrow(self.flag);
  const auto w = self.state.width();
  if constexpr (detail::reads_device<Spec, Get>()) {
    using V = detail::ValueOf<decltype(detail::read_attribute<float>(
        get, std::declval<const typename Spec::template Est<float>&>(), nullptr))>;
    return unwrap(locked_section({Spec::kName, name}, [&](BufferPool& pool) -> PyResult<V> {
      if (!w) return std::unexpected(errors::not_fitted(Spec::kName, name));
      return in_width(*w, [&]<class F>() -> PyResult<V> {
        return detail::read_attribute<F>(get, *self.template fitted<F>(), &pool);
      });
    }));
  } else {
    if (!w) errors::raise(errors::not_fitted(Spec::kName, name));
    return in_width(*w, [&]<class F>() {
      return detail::unwrap_result(detail::read_attribute<F>(get, *self.template fitted<F>(), nullptr));
    });
  }
}

// A host attribute of the fitted arm, whichever its width (`get(est)`), or
// `before_fit()` on an object not fitted yet.
template <class Spec, class Get, class BeforeFit>
decltype(auto) attribute_or(PyClass<Spec>& self, Get&& get, BeforeFit&& before_fit) {
  SharedBorrow borrow(self.flag);
  if (const auto* e = self.state.f32()) return get(*e);
  if (const auto* e = self.state.f64()) return get(*e);
  return before_fit();
}

// `classes_()` of a classifier: the fitted class labels, empty before a fit.
template <class Spec>
nb::list classes_or_empty(PyClass<Spec>& self) {
  return attribute_or(self, [](const auto& e) { return to_list(e.classes_); }, [] { return nb::list(); });
}

// A checked query input taken into the units its model was fitted in.
template <class F>
void in_fit_units(Checked<F>& in, const Scale& scale) {
  if (scale.x == 0) return;
  in.scaled_x = scaled_copy<F>(in.x, scale.x);
  in.x = in.scaled_x;
}

// The class object of Spec, registered in the module's `__all__`, with
// `is_fitted` and `dtype` registered by `add_state_methods` where the
// class's order puts them.
// What a class declares on its Spec, recorded at registration so that the
// tests read the class's behaviour from the module (`_testing.declarations()`)
// instead of restating it.
struct Declaration {
  std::string name;        // the Python class
  std::string est;         // the snake-case name of its texts
  bool fits_once = false;  // a fitted object refuses a second fit
  XValues x = XValues::Finite;
  std::optional<Scaling> scaling;  // what its fit normalises (none: data as given)
  bool lists_fitted = false;       // its fitted values are checked from its list
};
void declare(Declaration d);
const std::vector<Declaration>& declarations();

template <class Spec>
Declaration declaration_of(const char* name) {
  Declaration d{name, Spec::kName, fits_once<Spec>()};
  if constexpr (requires { Spec::kXValues; }) d.x = Spec::kXValues;
  if constexpr (requires { Spec::kScaling; }) d.scaling = Spec::kScaling;
  d.lists_fitted = ListsFitted<Spec>;
  return d;
}

template <class Spec>
nb::class_<PyClass<Spec>> class_of(nb::module_& m, const char* name, const char* doc) {
  nb::class_<PyClass<Spec>> cls(m, name, doc);
  registry::append_all(m, name);
  declare(declaration_of<Spec>(name));
  return cls;
}

// ---- registration: the methods and accessors the classes share --------------------------
// The pattern of the classes fitted on x alone (decomposition, covariance,
// projection, clustering): a `fit` on `x`, width-specific rows methods run in
// row blocks, and accessors that read a fitted array back under the pool lock.
// A string that lives as long as the module (method names and signatures
// built at registration).
inline const char* intern(std::string s) {
  static std::deque<std::string> store;
  return store.emplace_back(std::move(s)).c_str();
}

// How a rows method reads its input: the method's name and those of its
// arguments, what the input's columns are (`cols_of`, with the count the
// fitted model expects) and the fewest rows it takes.
struct RowsInput {
  const char* name;
  const char* x_name = "x";
  const char* cols_name = "cols";
  const char* cols_of = "the model was fitted on {}";
  size_t min_rows = 1;
  Units out{};  // how the outputs move with the data's units
};

// A width-F method `in.name` computing rows of output from rows of input
// (`rows` × `cols` values in x): the arm is checked first (as `query` does),
// then x is checked
// (against `in_cols(est)` columns) and run through `op(est, pool, x_block, n,
// cols)` in row blocks that fit the device, each with `out_per_row(est)`
// outputs.
template <class Spec, class F, class Op, class OutPerRow, class InCols>
nb::list rows_method(PyClass<Spec>& self, nb::handle x, nb::handle rows_o, nb::handle cols_o, const RowsInput& in,
                     Op&& op, OutPerRow&& out_per_row, InCols&& in_cols) {
  return to_list(query<F>(
      self, x, rows_o, cols_o, in.name,
      [&](const auto& est, BufferPool& pool, const RowsArgs& a) -> PyResult<std::vector<F>> {
        InputRule rule = query_rule(Spec::kName, in_cols(est), self.state.scale, in.out);
        rule.x_name = in.x_name;
        rule.cols_of = in.cols_of;
        rule.min_rows = in.min_rows;
        return predict_in_row_blocks<F, F>(
            pool, a.x, a.rows, a.cols, rule, out_per_row(est),
            [&](BufferPool& p, const DeviceArray<F>& dx, size_t n) { return op(est, p, dx, n, a.cols); });
      },
      in.cols_name));
}

// A width-F accessor of a fitted array: `get(est, pool)` (-> PyResult of a
// host vector) read under the pool lock and brought back to the user's units
// (`units`); a NaN or an infinity in it is the overflow refusal.
template <class Spec, class F, class Get>
nb::list array_accessor(PyClass<Spec>& self, const char* attr, Get&& get, const Units& units) {
  return to_list(attribute<F>(self, attr, [&](const auto& est, BufferPool& pool) -> PyResult<std::vector<F>> {
    auto v = get(est, pool);
    if (!v) return v;
    if (auto ok = unscale_checked<F>(std::span<F>(*v), units, self.state.scale, 0, Spec::kName); !ok)
      return std::unexpected(ok.error());
    return v;
  }));
}

// A fitted device array read back whole, for `array_accessor`.
template <class F>
PyResult<std::vector<F>> read_back(const std::optional<DeviceArray<F>>& a, BufferPool& pool, const char* est_type) {
  if (!a) zorv_core::error::panic(std::string("fitted attribute is Some by construction on ") + est_type);
  return a->to_host(pool);
}

// The text most `fit` methods of the classes fitted on x alone carry.
inline constexpr const char* kFitDoc =
    "Fits on the row-major rows x cols matrix `x` (an Arrow Float32 or Float64 array; unsupervised). Runs with "
    "the interpreter lock released; float64 is refused on a device without float64 support.";

// Registers `fit(x, rows, cols)`: a fresh estimator from the kept
// hyperparameters, fitted in the width of x by `fit_spec` (the state changes
// only on success), with `doc` after its text signature when given.
template <class Spec>
  requires EstimatorSpec<Spec>
void add_fit(nb::class_<PyClass<Spec>>& cls, const char* doc) {
  auto fit = &fit_x<Spec>;
  if (doc)
    cls.def("fit", fit, nb::arg("x").none(), nb::arg("rows").none(), nb::arg("cols").none(),
            nb::sig("def fit(self, x, rows, cols)"), doc);
  else
    cls.def("fit", fit, nb::arg("x").none(), nb::arg("rows").none(), nb::arg("cols").none(),
            nb::sig("def fit(self, x, rows, cols)"));
}

// Registers the f32 and f64 forms of an accessor `name` + "_f32" / "_f64";
// `get` is a generic callable (est, pool) -> PyResult of a host vector, the
// labels are `attr` with the width, and `units` how the values move with the
// data's units.
template <class Spec, class Get>
void add_array_accessors(nb::class_<PyClass<Spec>>& cls, const char* name, const char* attr, Get get,
                         Units units = {}) {
  using P = PyClass<Spec>;
  const char* n32 = intern(std::string(name) + "_f32");
  const char* n64 = intern(std::string(name) + "_f64");
  cls.def(
      n32,
      [attr, get, units](P& self) { return array_accessor<Spec, float>(self, attr, get, units); },
      nb::sig(intern(std::string("def ") + n32 + "(self)")));
  cls.def(
      n64,
      [attr, get, units](P& self) { return array_accessor<Spec, double>(self, attr, get, units); },
      nb::sig(intern(std::string("def ") + n64 + "(self)")));
}

// Registers the f32 and f64 forms of a rows method `in.name` with arguments
// (x, rows, <cols_name>); `op`, `out_per_row` and `in_cols` (the columns the
// fitted estimator expects) are generic callables.
template <class Spec, class Op, class OutPerRow, class InCols>
void add_rows_methods(nb::class_<PyClass<Spec>>& cls, const RowsInput& in, Op op, OutPerRow out_per_row,
                      InCols in_cols, const char* doc32 = nullptr) {
  using P = PyClass<Spec>;
  const char* n32 = intern(std::string(in.name) + "_f32");
  const char* n64 = intern(std::string(in.name) + "_f64");
  const std::string args = std::string("(self, ") + in.x_name + ", rows, " + in.cols_name + ")";
  auto m32 = [in, op, out_per_row, in_cols](P& self, nb::handle x, nb::handle r, nb::handle c) {
    return rows_method<Spec, float>(self, x, r, c, in, op, out_per_row, in_cols);
  };
  auto m64 = [in, op, out_per_row, in_cols](P& self, nb::handle x, nb::handle r, nb::handle c) {
    return rows_method<Spec, double>(self, x, r, c, in, op, out_per_row, in_cols);
  };
  const char* s32 = intern("def " + std::string(n32) + args);
  const char* s64 = intern("def " + std::string(n64) + args);
  if (doc32)
    cls.def(n32, m32, nb::arg(in.x_name).none(), nb::arg("rows").none(), nb::arg(in.cols_name).none(), nb::sig(s32),
            doc32);
  else
    cls.def(n32, m32, nb::arg(in.x_name).none(), nb::arg("rows").none(), nb::arg(in.cols_name).none(), nb::sig(s32));
  cls.def(n64, m64, nb::arg(in.x_name).none(), nb::arg("rows").none(), nb::arg(in.cols_name).none(), nb::sig(s64));
}

}  // namespace zorv_py::estimators::common
