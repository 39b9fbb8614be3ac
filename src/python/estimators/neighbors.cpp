// NearestNeighbors, KNeighborsRegressor and KNeighborsClassifier: Euclidean
// neighbours with uniform votes. State, borrows, lock order, uploads and
// deferred errors come from `common`; queries run in row blocks that fit the
// device's largest storage binding.
#include "python/estimators/neighbors.hpp"

#include <nanobind/stl/pair.h>

#include "algos/neighbors/classifier.hpp"
#include "algos/neighbors/nearest.hpp"
#include "algos/neighbors/regressor.hpp"
#include "python/estimators/common.hpp"
#include "python/registry.hpp"

namespace zorv_py::estimators::neighbors {

namespace nb = nanobind;
namespace an = zorv_algos::neighbors;
using namespace common;
using zorv_algos::typestate::Fitted;

namespace {

// The constructor's n_neighbors, kept in the unfit arm.
struct Hyper {
  uint64_t n_neighbors = 5;
};

template <class F>
using NN = an::nearest::NearestNeighbors<F, Fitted>;
template <class F>
using Reg = an::regressor::KNeighborsRegressor<F, Fitted>;
template <class F>
using Clf = an::classifier::KNeighborsClassifier<F, Fitted>;

}  // namespace

struct PyNearestNeighbors {
  AnyState<Hyper, NN<float>, NN<double>> state;
  BorrowFlag flag;
};
struct PyKNeighborsRegressor {
  AnyState<Hyper, Reg<float>, Reg<double>> state;
  BorrowFlag flag;
};
struct PyKNeighborsClassifier {
  AnyState<Hyper, Clf<float>, Clf<double>> state;
  BorrowFlag flag;
};

namespace {

// n_neighbors from wherever the current arm keeps it.
template <class State>
uint64_t n_neighbors_of(const State& s) {
  if (auto* u = s.unfit()) return u->n_neighbors;
  if (auto* e = s.f32()) return e->n_neighbors;
  return s.f64()->n_neighbors;
}


// `fit` of the three classes: the width from x, then (pool lock held) the
// float64 guard, the checks and uploads, the builder and the estimator's
// fit. `Builder` builds the unfit estimator of width F; `with_y` takes y as
// well.
template <class Py, class Builder, class FitFn>
void fit_method(Py& self, nb::handle x, nb::handle y, nb::handle rows_o, nb::handle cols_o, bool with_y,
                const char* name, FitFn&& fit) {
  ExclusiveBorrow borrow(self.flag);
  const size_t rows = to_usize(rows_o, "rows");
  const size_t cols = to_usize(cols_o, "cols");
  ArrayRef xa = ingress::capsule_to_array(x);
  std::optional<ArrayRef> ya;
  if (with_y) ya = ingress::capsule_to_array(y);
  const auto dtype = ingress::float_dtype(xa);
  const uint64_t k = n_neighbors_of(self.state);
  using State = decltype(self.state.v);
  Scale scale;
  PyResult<State> r = run_on_device([&](BufferPool& pool) -> PyResult<State> {
    auto go = [&]<class F>() -> PyResult<State> {
      Builder b;
      b.n_neighbors = k;
      auto build = [&] { return b.template build<F>(); };
      auto run = [&](auto u, BufferPool& p, const Checked<F>& in, const DeviceArray<F>* dx, const DeviceArray<F>* dy) {
        return fit(std::move(u), p, *dx, dy, in.rows, in.cols);
      };
      using Fitted_ = typename decltype(fit(std::move(*build()), pool, std::declval<const DeviceArray<F>&>(),
                                            static_cast<const DeviceArray<F>*>(nullptr), 0, 0))::value_type;
      auto fitted = fit_sequence<F, Fitted_>(pool, xa, with_y ? &*ya : nullptr, rows, cols, InputRule{name},
                                             with_y ? Upload::XY : Upload::X, scale, build, run);
      if (!fitted) return std::unexpected(fitted.error());
      return State(std::move(*fitted));
    };
    return dtype == ingress::FloatDtype::F32 ? go.template operator()<float>() : go.template operator()<double>();
  });
  commit_fit(self, borrow, unwrap(std::move(r)), scale, name);
}

// How a query of a fitted neighbour model checks x: the fitted column count,
// and the search's name for the query in the length text.
template <class Est>
InputRule neighbour_query(const char* name, const Est& e) {
  InputRule r = query_rule(name, e.fit_shape ? e.fit_shape->n_features : 0);
  r.shape_name = "xq";
  return r;
}

// The fitted estimator of width F, or the refusal of `label` on an object
// not fitted or fitted in the other width.
template <class F, class State>
auto fitted_in(const State& s, const char* name, const char* label) {
  using Est = std::remove_pointer_t<decltype(std::is_same_v<F, float> ? nullptr : s.f64())>;
  using Want = std::conditional_t<std::is_same_v<F, float>, std::remove_pointer_t<decltype(s.f32())>, Est>;
  PyResult<Want*> r = std::unexpected(width_or_fit_error(name, label, s.width(), width_of<F>()));
  if constexpr (std::is_same_v<F, float>) {
    if (auto* e = s.f32()) r = e;
  } else {
    if (auto* e = s.f64()) r = e;
  }
  return r;
}

// ---- NearestNeighbors -------------------------------------------------------------

template <class F>
std::pair<nb::list, nb::list> kneighbors_method(PyNearestNeighbors& self, nb::handle x, nb::handle rows_o,
                                                nb::handle cols_o, nb::handle k_o) {
  SharedBorrow borrow(self.flag);
  const size_t rows = to_usize(rows_o, "rows");
  const size_t cols = to_usize(cols_o, "cols");
  const size_t k = to_usize(k_o, "k");
  ArrayRef xa = ingress::capsule_to_array(x);
  const char* label = std::is_same_v<F, float> ? "kneighbors (f32 path)" : "kneighbors (f64 path)";
  using Out = std::pair<std::vector<F>, std::vector<int32_t>>;
  auto r = run_on_device([&](BufferPool& pool) -> PyResult<Out> {
    const auto* state = &self.state;
    auto est = fitted_in<F>(*state, an::nearest::kName, label);
    if (!est) return std::unexpected(est.error());
    const NN<F>& e = **est;
    // Distances and indices come back together; both halves are read in the
    // same row blocks.
    Out out;
    auto dist = predict_in_row_blocks<F, F>(
        pool, xa, rows, cols, neighbour_query(an::nearest::kName, e), k,
        [&](BufferPool& p, const DeviceArray<F>& dx, size_t n) -> zorv_algos::error::AlgoResult<DeviceArray<F>> {
          auto res = an::nearest::neighbor_indices<F>(p, e.x_train ? &*e.x_train : nullptr, e.fit_shape, dx, n, cols,
                                                      k);
          if (!res) return std::unexpected(res.error());
          res->indices.release(p);
          out.second.insert(out.second.end(), res->host_indices.begin(), res->host_indices.end());
          return std::move(res->distances);
        });
    if (!dist) return std::unexpected(dist.error());
    out.first = std::move(*dist);
    return out;
  });
  Out host = unwrap(std::move(r));
  return {to_list(host.first), to_list(host.second)};
}

// ---- KNeighborsRegressor ------------------------------------------------------------

template <class F>
nb::list predict_method(PyKNeighborsRegressor& self, nb::handle x, nb::handle rows_o, nb::handle cols_o) {
  SharedBorrow borrow(self.flag);
  const size_t rows = to_usize(rows_o, "rows");
  const size_t cols = to_usize(cols_o, "cols");
  ArrayRef xa = ingress::capsule_to_array(x);
  const char* label = std::is_same_v<F, float> ? "predict (f32 path)" : "predict (f64 path)";
  auto r = run_on_device([&](BufferPool& pool) -> PyResult<std::vector<F>> {
    auto est = fitted_in<F>(self.state, "kneighbors_regressor", label);
    if (!est) return std::unexpected(est.error());
    const size_t k = (*est)->n_neighbors;
    return predict_in_row_blocks<F, F>(
        pool, xa, rows, cols, neighbour_query("kneighbors_regressor", **est), 1,
        [&](BufferPool& p, const DeviceArray<F>& dx, size_t n) { return (*est)->predict(p, dx, n, cols); },
        k * (sizeof(F) + sizeof(uint32_t)));
  });
  return to_list(unwrap(std::move(r)));
}

// ---- KNeighborsClassifier ------------------------------------------------------------

template <class F>
nb::list proba_method(PyKNeighborsClassifier& self, nb::handle x, nb::handle rows_o, nb::handle cols_o) {
  SharedBorrow borrow(self.flag);
  const size_t rows = to_usize(rows_o, "rows");
  const size_t cols = to_usize(cols_o, "cols");
  ArrayRef xa = ingress::capsule_to_array(x);
  const char* label = std::is_same_v<F, float> ? "predict_proba (f32 path)" : "predict_proba (f64 path)";
  auto r = run_on_device([&](BufferPool& pool) -> PyResult<std::vector<F>> {
    auto est = fitted_in<F>(self.state, "kneighbors_classifier", label);
    if (!est) return std::unexpected(est.error());
    const size_t k = (*est)->n_neighbors;
    return predict_in_row_blocks<F, F>(
        pool, xa, rows, cols, neighbour_query("kneighbors_classifier", **est), (*est)->n_classes,
        [&](BufferPool& p, const DeviceArray<F>& dx, size_t n) { return (*est)->predict_proba(p, dx, n, cols); },
        k * (sizeof(F) + sizeof(uint32_t)));
  });
  return to_list(unwrap(std::move(r)));
}

nb::list labels_method(PyKNeighborsClassifier& self, nb::handle x, nb::handle rows_o, nb::handle cols_o) {
  SharedBorrow borrow(self.flag);
  const size_t rows = to_usize(rows_o, "rows");
  const size_t cols = to_usize(cols_o, "cols");
  ArrayRef xa = ingress::capsule_to_array(x);
  auto r = run_on_device([&](BufferPool& pool) -> PyResult<std::vector<int32_t>> {
    auto w = self.state.width();
    if (!w) return std::unexpected(errors::not_fitted("kneighbors_classifier", "predict"));
    auto go = [&]<class F>() {
      const Clf<F>& e = *fitted_in<F>(self.state, "kneighbors_classifier", "predict").value();
      return predict_in_row_blocks<F, int32_t>(
          pool, xa, rows, cols, neighbour_query("kneighbors_classifier", e), 1,
          [&](BufferPool& p, const DeviceArray<F>& dx, size_t n) { return e.predict_labels(p, dx, n, cols); },
          e.n_neighbors * (sizeof(F) + sizeof(uint32_t)));
    };
    return *w == Width::F32 ? go.template operator()<float>() : go.template operator()<double>();
  });
  return to_list(unwrap(std::move(r)));
}

template <class Py>
nb::class_<Py> make_class(nb::module_& m, const char* name, const char* doc) {
  nb::class_<Py> cls(m, name, doc);
  registry::append_all(m, name);
  cls.def(
      "__init__", [](Py* self, nb::handle n) { new (self) Py{{Hyper{to_usize(n, "n_neighbors")}}, {}}; },
      nb::arg("n_neighbors").none() = 5, nb::sig("def __init__(self, n_neighbors=5)"));
  add_state_methods(cls);
  return cls;
}

}  // namespace

void register_nearest_neighbors(nb::module_& m) {
  auto cls = make_class<PyNearestNeighbors>(
      m, "NearestNeighbors",
      "NearestNeighbors(n_neighbors=5)\n\nUnsupervised Euclidean neighbour index.");
  cls.def(
      "fit",
      [](PyNearestNeighbors& self, nb::handle x, nb::handle rows, nb::handle cols) {
        fit_method<PyNearestNeighbors, an::nearest::NearestNeighborsBuilder>(
            self, x, nb::none(), rows, cols, false, an::nearest::kName, [](auto u, auto& p, const auto& dx, const auto* dy, size_t r, size_t c) {
              return an::nearest::fit(std::move(u), p, dx, dy, r, c);
            });
      },
      nb::arg("x").none(), nb::arg("rows").none(), nb::arg("cols").none(), nb::sig("def fit(self, x, rows, cols)"),
      "Keeps a device copy of the row-major rows x cols matrix `x` (Float32 or Float64). Returns None.");
  cls.def("kneighbors_f32", &kneighbors_method<float>, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::arg("k").none(), nb::sig("def kneighbors_f32(self, x, rows, cols, k)"),
          "(distances, indices) of the k nearest training rows of every query row, row-major.");
  cls.def("kneighbors_f64", &kneighbors_method<double>, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::arg("k").none(), nb::sig("def kneighbors_f64(self, x, rows, cols, k)"),
          "(distances, indices) of the k nearest training rows of every query row, row-major.");
}

void register_kneighbors_classifier(nb::module_& m) {
  auto cls = make_class<PyKNeighborsClassifier>(
      m, "KNeighborsClassifier",
      "KNeighborsClassifier(n_neighbors=5)\n\nk-nearest-neighbours classifier (Euclidean, uniform votes).");
  cls.def(
      "fit",
      [](PyKNeighborsClassifier& self, nb::handle x, nb::handle y, nb::handle rows, nb::handle cols) {
        fit_method<PyKNeighborsClassifier, an::classifier::KNeighborsClassifierBuilder>(
            self, x, y, rows, cols, true, "kneighbors_classifier", [](auto u, auto& p, const auto& dx, const auto* dy, size_t r, size_t c) {
              return an::classifier::fit(std::move(u), p, dx, dy, r, c);
            });
      },
      nb::arg("x").none(), nb::arg("y").none(), nb::arg("rows").none(), nb::arg("cols").none(),
      nb::sig("def fit(self, x, y, rows, cols)"),
      "Fits to a row-major rows x cols matrix `x` and integer-valued labels `y` of the same float width.");
  cls.def("predict_proba_f32", &proba_method<float>, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def predict_proba_f32(self, x, rows, cols)"));
  cls.def("predict_proba_f64", &proba_method<double>, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def predict_proba_f64(self, x, rows, cols)"));
  cls.def("predict_labels", &labels_method, nb::arg("x").none(), nb::arg("rows").none(), nb::arg("cols").none(),
          nb::sig("def predict_labels(self, x, rows, cols)"));
  cls.def(
      "classes_",
      [](PyKNeighborsClassifier& self) {
        SharedBorrow borrow(self.flag);
        if (auto* e = self.state.f32()) return to_list(e->classes_);
        if (auto* e = self.state.f64()) return to_list(e->classes_);
        errors::raise(errors::not_fitted("kneighbors_classifier", "classes_"));
      },
      nb::sig("def classes_(self)"));
  cls.def(
      "n_classes",
      [](PyKNeighborsClassifier& self) -> uint64_t {
        SharedBorrow borrow(self.flag);
        if (auto* e = self.state.f32()) return e->n_classes;
        if (auto* e = self.state.f64()) return e->n_classes;
        errors::raise(errors::not_fitted("kneighbors_classifier", "n_classes"));
      },
      nb::sig("def n_classes(self)"));
}

void register_kneighbors_regressor(nb::module_& m) {
  auto cls = make_class<PyKNeighborsRegressor>(
      m, "KNeighborsRegressor",
      "KNeighborsRegressor(n_neighbors=5)\n\nk-nearest-neighbours regressor (Euclidean, unweighted mean).");
  cls.def(
      "fit",
      [](PyKNeighborsRegressor& self, nb::handle x, nb::handle y, nb::handle rows, nb::handle cols) {
        fit_method<PyKNeighborsRegressor, an::regressor::KNeighborsRegressorBuilder>(
            self, x, y, rows, cols, true, "kneighbors_regressor", [](auto u, auto& p, const auto& dx, const auto* dy, size_t r, size_t c) {
              return an::regressor::fit(std::move(u), p, dx, dy, r, c);
            });
      },
      nb::arg("x").none(), nb::arg("y").none(), nb::arg("rows").none(), nb::arg("cols").none(),
      nb::sig("def fit(self, x, y, rows, cols)"),
      "Fits to a row-major rows x cols matrix `x` and one target per row `y` of the same float width.");
  cls.def("predict_f32", &predict_method<float>, nb::arg("x").none(), nb::arg("rows").none(), nb::arg("cols").none(),
          nb::sig("def predict_f32(self, x, rows, cols)"));
  cls.def("predict_f64", &predict_method<double>, nb::arg("x").none(), nb::arg("rows").none(), nb::arg("cols").none(),
          nb::sig("def predict_f64(self, x, rows, cols)"));
}

}  // namespace zorv_py::estimators::neighbors
