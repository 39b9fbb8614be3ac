// The class pattern of the clustering classes (DBSCAN, AgglomerativeClustering,
// HDBSCAN, SpectralEmbedding, SpectralClustering), over the family pattern of
// decomposition.hpp: the object keeps its constructor's values; `fit` parses
// the option strings with the interpreter lock held, then uploads x, runs the
// builder and the fit with the interpreter lock released; the accessors read
// fitted arrays back under the pool lock.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/format.hpp"
#include "python/estimators/decomposition.hpp"

namespace zorv_py::estimators::cluster_common {

namespace nb = nanobind;
using namespace family;

using zorv_core::format::quoted;

// `fit(x, rows, cols)` of a Spec giving `kName`, `Hyper`, `Est<F>`,
// `parse(hyper)` (raises for a bad option string, interpreter lock held;
// returns what `build<F>` takes) and `build<F>(parsed)` (BuildResult of the
// unfit estimator, whose namespace offers `fit<F>(unfit, pool, x, y, rows,
// cols)`). With `kNoRefit` a
// fitted object refuses: it fits once.
template <class Spec>
void cluster_fit(PyEst<Spec>& self, nb::handle x, nb::handle rows_o, nb::handle cols_o) {
  ExclusiveBorrow borrow(self.flag);
  const size_t rows = to_usize(rows_o, "rows");
  const size_t cols = to_usize(cols_o, "cols");
  ArrayRef xa = ingress::capsule_to_array(x);
  const auto dtype = ingress::float_dtype(xa);
  if constexpr (requires { Spec::kNoRefit; })
    if (self.state.is_fitted()) errors::raise(errors::already_fitted(Spec::kName));
  const auto parsed = Spec::parse(self.hyper);
  using State = decltype(self.state.v);
  Scale scale;
  PyResult<State> r = run_on_device([&](BufferPool& pool) -> PyResult<State> {
    auto go = [&]<class F>() -> PyResult<State> {
      auto fitted = fit_sequence<F, typename Spec::template Est<F>>(
          pool, xa, nullptr, rows, cols, fit_rule<Spec>(), Upload::X, scale,
          [&] { return Spec::template build<F>(parsed); },
          [&](auto unfit, BufferPool& p, const Checked<F>&, const DeviceArray<F>* dx, const DeviceArray<F>*) {
            // The estimator's own namespace holds its fit (found by argument-dependent lookup).
            return fit<F>(std::move(unfit), p, *dx, static_cast<const DeviceArray<F>*>(nullptr), rows, cols);
          });
      if (!fitted) return std::unexpected(fitted.error());
      return State(std::in_place_index<std::is_same_v<F, float> ? 1 : 2>, std::move(*fitted));
    };
    return dtype == ingress::FloatDtype::F32 ? go.template operator()<float>() : go.template operator()<double>();
  });
  commit_fit(self, borrow, unwrap(std::move(r)), scale, Spec::kName);
}

// A fitted device array read back under the pool lock (interpreter lock
// held): `get(est)` -> the optional array of either width's estimator; the
// not-fitted error with `label` when unfit.
template <class T, class Spec, class Get>
std::vector<T> read_fitted(PyEst<Spec>& self, const char* label, const char* invariant, Get&& get) {
  SharedBorrow borrow(self.flag);
  PyResult<std::vector<T>> r = [&]() -> PyResult<std::vector<T>> {
    auto guard = zorv_device::pool::lock_global_pool();
    if (const auto* e = self.state.f32()) return read_back(get(*e), *guard, invariant);
    if (const auto* e = self.state.f64()) return read_back(get(*e), *guard, invariant);
    return std::unexpected(errors::not_fitted(Spec::kName, label));
  }();
  return unwrap(std::move(r));
}

template <class Spec>
void add_fit_method(nb::class_<PyEst<Spec>>& cls, const char* doc) {
  cls.def("fit", &cluster_fit<Spec>, nb::arg("x").none(), nb::arg("rows").none(), nb::arg("cols").none(),
          nb::sig("def fit(self, x, rows, cols)"), doc);
}

// A host member of either fitted arm, or the not-fitted error with `label`.
template <class Spec, class Get>
auto host_member(PyEst<Spec>& self, const char* label, Get&& get) {
  SharedBorrow borrow(self.flag);
  if (const auto* e = self.state.f32()) return get(*e);
  if (const auto* e = self.state.f64()) return get(*e);
  errors::raise(errors::not_fitted(Spec::kName, label));
}

}  // namespace zorv_py::estimators::cluster_common
