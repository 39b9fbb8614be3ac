// The fit sequence: the one fit of every class (`fit_sequence`: the input
// check, the estimator made, the uploads, the estimator's fit), the Spec's
// form of it in three forms (rows of x, a series, a batch merged into the
// state), and the one commit that judges a new fit and makes it the object's
// state.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "python/capability.hpp"
#include "python/estimators/class_template.hpp"

namespace zorv_py::estimators::common {

// ---- the fit sequence -------------------------------------------------------------------
// Every fit of every class runs one sequence, in three forms (rows of x, a
// series, a batch merged into the state), and ends in the one commit.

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

// Makes a fit that passed its Spec's list (`check_fitted`) the object's state.
// It allocates nothing and cannot fail: a call fails before its commit,
// leaving the object as it was, or not at all.
template <class Self, class V>
void commit_checked(Self& self, ExclusiveBorrow& borrow, V&& fitted, const Scale& scale) {
  static_assert(std::is_nothrow_move_assignable_v<std::remove_cvref_t<V>>,
                "a fitted state moves into the object without allocating");
  self.state.v = std::forward<V>(fitted);
  self.state.scale = scale;
  borrow.release();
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
      // A fit asked to stop keeps the arm it would replace (the boundary
      // raises what stopped it). The last look for a signal is made now,
      // however recently the work looked: once the new arm is the state the
      // call returns with it.
      if (auto stop = zorv_device::interrupt::check_now(Spec::kName); !stop) {
        spec_release<Spec, F>(*f, pool);
        return std::unexpected(errors::algo_err_to_py(stop.error()));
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

}  // namespace zorv_py::estimators::common
