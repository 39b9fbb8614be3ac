// Queries and attributes of a fitted object: the check of a result's size
// before it is built, predictions in row blocks that fit the device, the
// labels of the not-fitted and width texts, queries over rows of x in a width
// or in the fitted width, and the fitted attributes read from the host or
// under the pool lock.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/estimators/class_template.hpp"
#include "python/estimators/units.hpp"

namespace zorv_py::estimators::common {

// ---- results sized before they are built ----------------------------------------------
// A query whose result's size follows from its arguments and the fitted model
// (rows x classes, rows x k, rows x components, rows x features x outputs, a
// forecast's periods) judges that size before anything is allocated for it or
// any device work starts: once its input has passed the input check and its
// counts their own checks, a result whose bytes on the host would pass the
// bound on one call's host tables (half the machine's memory,
// host_memory::table_limit) is refused with the module's MemoryError naming
// its shape (errors::result_too_large). An entry is counted by what the call
// holds of it at its peak, so that a result within the bound can be built:
// the host vector of its type and, handed out as a Python list, the list's
// slot and its object (a float, or an int past the interpreter's cached
// small ones: 32 bytes in the interpreter's allocator). The blocks a query
// runs in are bounded by the device's bindings, not counted here.

// The bytes a Python list holds for one item: its slot and the object.
inline constexpr uint64_t kListItemBytes = 8 + 32;

// How a result is handed out: as a Python list, or as its host vector alone
// (given to Arrow without a copy, or kept on the host).
enum class Handout { List, Vector };

// The bytes one entry of type R holds at the call's peak, handed out as `h`.
template <class R>
constexpr uint64_t entry_bytes(Handout h = Handout::List) {
  return sizeof(R) + (h == Handout::List ? kListItemBytes : 0);
}

// A result as its size check names it: the call's label (as the not-fitted
// texts name it, "predict_proba (f32 path)") and the bytes one entry holds.
struct ResultSize {
  std::string_view label;
  uint64_t entry_bytes = 0;
};

// Refuses, before anything is built, a result of `shape` (its axes, rows
// first) at `result.entry_bytes` bytes an entry that would pass
// host_memory::table_limit(): the MemoryError of errors::result_too_large
// naming the estimator `est` and `result.label`.
PyResult<void> admit_result(std::string_view est, const ResultSize& result, std::initializer_list<uint64_t> shape);

// The arguments of a query over rows of x with the label its texts name it
// by, as `query` and `query_fitted_width` hand them to their body.
struct QueryArgs : RowsArgs {
  std::string label;
  // The result of this query, entries of type R handed out as `h`.
  template <class R>
  ResultSize result(Handout h = Handout::List) const {
    return {label, entry_bytes<R>(h)};
  }
};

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

// Appends `part` to `out` in slices of about kStepsBetweenChecks values, a
// tick of a StopTicker each: the interruption naming `est` when the work was
// asked to stop (`out` then holds part of it).
template <class R>
PyResult<void> append_or_stop(std::vector<R>& out, std::span<const R> part, std::string_view est) {
  constexpr size_t kSlice = zorv_device::host_parallel::kStepsBetweenChecks;
  zorv_device::host_parallel::StopTicker stop(kSlice);
  for (size_t i = 0; i < part.size(); i += kSlice) {
    if (stop.tick()) return std::unexpected(interrupted_error(est));
    const size_t n = std::min(kSlice, part.size() - i);
    out.insert(out.end(), part.begin() + i, part.begin() + i + n);
  }
  return {};
}

// Appends one block's result to `out` (taking it over when it is the only
// block); a device array is read back once the device has settled and
// released. Before the first of several blocks is appended, `out` is sized
// for all `total` values: only once the estimator has answered a block, so
// that the counts the output is sized from (a k of neighbours) have passed
// its checks first.
template <class R, class Res>
PyResult<void> append_result(BufferPool& pool, Res&& res, std::vector<R>& out, bool only, size_t total,
                             std::string_view est) {
  if (!res) return std::unexpected(errors::algo_err_to_py(res.error()));
  if (!only && out.capacity() == 0) out.reserve(total);
  using V = std::remove_cvref_t<decltype(*res)>;
  if constexpr (is_device_array<V>::value) {
    pool.readbacks++;
    auto part = read_values(pool, *res, est);
    res->release(pool);
    if (!part) return std::unexpected(part.error());
    if (only) out = std::move(*part);
    else return append_or_stop<R>(out, *part, est);
  } else {
    if (only) out = std::move(*res);
    else return append_or_stop<R>(out, *res, est);
  }
  return {};
}
}  // namespace detail

// A prediction whose output rows depend only on their own input row, in row
// blocks that fit the device:
// 1. `x` (rows x cols) is checked by `rule` (width, layout, shape, values),
//    then the rows x out_per_row result by its size (admit_result, naming
//    rule.est and `result`);
// 2. the rows run in blocks of plan_row_blocks(rows, largest per-row device
//    buffer, max_rows), in row order: the input (cols values of F a row),
//    the output (`out_per_row` values of R a row) and a working buffer of
//    `work_row_bytes` a row each stay within one storage binding;
// 3. each block is handed to `op(pool, block, block_rows)`: as host values
//    (std::span<const F>) when `op` takes them, else uploaded as a device
//    array; `op` answers an AlgoResult of a host vector or of a device array
//    of R (read back once the device has settled, counted in `readbacks`,
//    and released);
// 4. the blocks' outputs are concatenated in row order: the same values as one
//    call over all rows;
// 5. x is taken in the units the model was fitted in (`rule.scale`) and
//    floating outputs go back to the user's (`rule.out`); a NaN or an
//    infinity left in them is the overflow refusal.
// Every host pass over the rows (the scaled copy, the read-back, the
// appends, the move back to the user's units) looks for a request to stop as
// it goes: the call then ends as the interruption.
template <class F, class R, class Op>
PyResult<std::vector<R>> predict_in_row_blocks(BufferPool& pool, const ArrayRef& x, size_t rows, size_t cols,
                                               const InputRule& rule, size_t out_per_row,
                                               const ResultSize& result, Op&& op, size_t work_row_bytes = 0,
                                               size_t max_rows = SIZE_MAX) {
  auto in = check_input<F>(x, nullptr, rows, cols, rule);
  if (!in) return std::unexpected(in.error());
  if (auto ok = admit_result(rule.est, result, {rows, out_per_row}); !ok) return std::unexpected(ok.error());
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
      auto s = scaled_copy<F>(part, rule.scale.x, rule.est);
      if (!s) return std::unexpected(s.error());
      scaled = std::move(*s);
      part = scaled;
    }
    if constexpr (kHostOp) {
      if (auto ok = detail::append_result<R>(pool, op(pool, part, n), out, only, total, rule.est); !ok)
        return std::unexpected(ok.error());
    } else {
      auto dx = DeviceArray<F>::from_host(pool, part);
      if (!dx) return std::unexpected(errors::algo_err_to_py(zorv_algos::error::AlgoError(dx.error())));
      auto res = op(pool, *dx, n);
      dx->release(pool);
      if (auto ok = detail::append_result<R>(pool, std::move(res), out, only, total, rule.est); !ok)
        return std::unexpected(ok.error());
    }
  }
  if constexpr (std::is_floating_point_v<R>)
    if (auto ok = unscale_checked<R>(std::span<R>(out), rule.out, rule.scale, cols, rule.est); !ok)
      return std::unexpected(ok.error());
  return out;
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
// answer; `args` a QueryArgs carrying that label for the check of the
// result's size); errors are raised once the interpreter lock is back.
template <class F, class Spec, class Body>
auto query(PyClass<Spec>& self, nb::handle x, nb::handle rows, nb::handle cols, std::string_view name, Body&& body,
           const char* cols_name = "cols") {
  SharedBorrow borrow(self.flag);
  const QueryArgs args{rows_args(x, rows, cols, cols_name), label_of<F>(name, LabelForm::Path)};
  using Est = typename Spec::template Est<F>;
  using R = decltype(body(std::declval<const Est&>(), std::declval<BufferPool&>(), args));
  return unwrap(run_on_device({Spec::kName, args.label}, [&](BufferPool& pool) -> R {
    const Est* est = self.template fitted<F>();
    if (!est) return std::unexpected(width_or_fit_error(Spec::kName, args.label, self.state.width(), width_of<F>()));
    return body(*est, pool, args);
  }));
}

// A query in the fitted width, whichever it is (the labels of a classifier):
// as `query`, with `body(est, pool, args)` (generic over the estimator), or
// `body.template operator()<F>(est, pool, args)` where the body names the
// width; before a fit the not-fitted text labelled `name`, which `args`
// carries.
template <class Spec, class Body>
auto query_fitted_width(PyClass<Spec>& self, nb::handle x, nb::handle rows, nb::handle cols, std::string_view name,
                        Body&& body) {
  SharedBorrow borrow(self.flag);
  const QueryArgs args{rows_args(x, rows, cols), std::string(name)};
  using E32 = typename Spec::template Est<float>;
  constexpr bool kGeneric = std::is_invocable_v<Body&, const E32&, BufferPool&, const QueryArgs&>;
  auto call = [&]<class F>(BufferPool& pool) {
    if constexpr (kGeneric) return body(*self.template fitted<F>(), pool, args);
    else return body.template operator()<F>(*self.template fitted<F>(), pool, args);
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

// A checked query input taken into the units its model was fitted in (the
// interruption naming `est` when the work was asked to stop meanwhile).
template <class F>
PyResult<void> in_fit_units(Checked<F>& in, const Scale& scale, std::string_view est) {
  if (scale.x == 0) return {};
  auto scaled = scaled_copy<F>(in.x, scale.x, est);
  if (!scaled) return std::unexpected(scaled.error());
  in.scaled_x = std::move(*scaled);
  in.x = in.scaled_x;
  return {};
}

}  // namespace zorv_py::estimators::common
