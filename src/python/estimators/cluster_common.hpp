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
// cols)`); a Spec with `kFitsOnce` refuses a second fit.
//
// A Spec whose settings carry the data's units (`kScaling`) builds with
// `build<F>(parsed, scale, cols, refused)`: the settings taken into the units
// of the scaled data; a setting the width cannot hold there sets `refused`
// (and the build fails), which is the fit's refusal.
template <class Spec>
void cluster_fit(PyEst<Spec>& self, nb::handle x, nb::handle rows, nb::handle cols) {
  std::optional<decltype(Spec::parse(self.hyper))> parsed;
  fit_class(self, x, nullptr, rows, cols, [&] { parsed.emplace(Spec::parse(self.hyper)); },
            [&]<class F>(BufferPool& pool, const RowsArgs& a, const ArrayRef*, Scale& scale) {
              std::optional<PyErr> refused;
              auto r = fit_sequence<F, typename Spec::template Est<F>>(
                  pool, a.x, nullptr, a.rows, a.cols, fit_rule<Spec>(), Upload::X, scale,
                  [&](const Scale& s) {
                    if constexpr (requires { Spec::template build<F>(*parsed, s, a.cols, refused); })
                      return Spec::template build<F>(*parsed, s, a.cols, refused);
                    else return Spec::template build<F>(*parsed);
                  },
                  [&](auto unfit, BufferPool& p, const Checked<F>&, const DeviceArray<F>* dx, const DeviceArray<F>*) {
                    // The estimator's own namespace holds its fit (found by argument-dependent lookup).
                    return fit<F>(std::move(unfit), p, *dx, static_cast<const DeviceArray<F>*>(nullptr), a.rows,
                                  a.cols);
                  });
              if (refused) return decltype(r)(std::unexpect, std::move(*refused));
              return r;
            });
}

// A fitted device array read back under the pool lock (interpreter lock
// held): `get(est)` -> the optional array of either width's estimator; the
// not-fitted error with `label` when unfit.
template <class T, class Spec, class Get>
std::vector<T> read_fitted(PyEst<Spec>& self, const char* label, const char* invariant, Get&& get) {
  SharedBorrow borrow(self.flag);
  PyResult<std::vector<T>> r = [&]() -> PyResult<std::vector<T>> {
    auto guard = zorv_device::pool::lock_global_pool();
    const auto w = self.state.width();
    if (!w) return std::unexpected(errors::not_fitted(Spec::kName, label));
    return in_width(*w, [&]<class F>() { return read_back(get(*self.template fitted<F>()), *guard, invariant); });
  }();
  return unwrap(std::move(r));
}

template <class Spec>
void add_fit_method(nb::class_<PyEst<Spec>>& cls, const char* doc) {
  cls.def("fit", &cluster_fit<Spec>, nb::arg("x").none(), nb::arg("rows").none(), nb::arg("cols").none(),
          nb::sig("def fit(self, x, rows, cols)"), doc);
}

}  // namespace zorv_py::estimators::cluster_common
