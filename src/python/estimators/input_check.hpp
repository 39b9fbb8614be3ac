// The input check: the one place where an input's element width, Arrow
// layout, shape and values are checked before any device work, and where a
// fit's data is scaled into the width's safe band (the rules, the checked
// input, the series form and the upload of checked values).
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "python/estimators/result.hpp"
#include "python/estimators/units.hpp"

namespace zorv_py::estimators::common {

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

// A device array's values read back once the device has settled
// (DeviceArray::read): the interruption, naming `where`, when the work was
// asked to stop while the device still ran what was queued before.
template <class T>
PyResult<std::vector<T>> read_values(BufferPool& pool, const DeviceArray<T>& a, std::string_view where) {
  auto v = a.read(pool, where);
  if (!v) return std::unexpected(errors::algo_err_to_py(zorv_algos::error::AlgoError(v.error())));
  return std::move(*v);
}

}  // namespace zorv_py::estimators::common
