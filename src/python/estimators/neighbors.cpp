// NearestNeighbors, KNeighborsRegressor and KNeighborsClassifier: Euclidean
// neighbours with uniform votes. State, borrows, lock order, uploads and
// deferred errors come from `common`; queries run in row blocks that fit the
// device's largest storage binding.
//
// Units: the neighbours of a row do not depend on the units of x, the
// distances have power 1 in x, the regressor's predictions are means of the
// targets (power 1 in y) and the votes are unit-free. The fits scale x (and
// the regressor's y) by a power of two; the queries take x into the same
// units and bring the distances and predictions back. The fitted models hold
// copies of their training rows, targets and labels only (the input scaled by
// a power of two, in range in the user's units by construction): their lists
// of fitted results are empty.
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

// The constructor's one setting, held by each class's builder.
template <class Builder>
struct NeighborsSettings : BuiltFromHyper {
  using Hyper = Builder;
  static constexpr auto kSettings = settings<Hyper>(arg("n_neighbors", &Hyper::n_neighbors));
};

// Each Spec's kName names its class in the class's own texts (not fitted,
// widths, rows and columns, and the range of the neighbour count against the
// fitted rows: a query's k, a model's n_neighbors, checked here before the
// query's input). The estimator texts name the builders and fits by
// an::*::kName: KNeighborsRegressor is "kneighbors_regressor" here and
// "knn_regressor" in its builder's texts.
struct NearestSpec : NeighborsSettings<an::nearest::NearestNeighborsBuilder> {
  static constexpr const char* kClass = "NearestNeighbors";
  static constexpr const char* kName = an::nearest::kName;
  static constexpr const char* kDoc = "Unsupervised Euclidean neighbour index.";
  template <class F>
  using Est = an::nearest::NearestNeighbors<F, Fitted>;
  static constexpr Scaling kScaling = kScaleX;
  // The distances to the neighbours are in x's units (kXUnits).
  template <class F>
  static void fitted(const Est<F>&, FittedCheck<F>&) {}
};

struct RegressorSpec : NeighborsSettings<an::regressor::KNeighborsRegressorBuilder> {
  static constexpr const char* kClass = "KNeighborsRegressor";
  static constexpr const char* kName = "kneighbors_regressor";
  static constexpr const char* kDoc = "k-nearest-neighbours regressor (Euclidean, unweighted mean).";
  template <class F>
  using Est = an::regressor::KNeighborsRegressor<F, Fitted>;
  static constexpr Scaling kScaling = kScaleXY;
  // The predictions, means of the neighbours' targets, are in y's units
  // (kYUnits).
  template <class F>
  static void fitted(const Est<F>&, FittedCheck<F>&) {}
};

struct ClassifierSpec : NeighborsSettings<an::classifier::KNeighborsClassifierBuilder> {
  static constexpr const char* kClass = "KNeighborsClassifier";
  static constexpr const char* kName = "kneighbors_classifier";
  static constexpr const char* kDoc = "k-nearest-neighbours classifier (Euclidean, uniform votes).";
  template <class F>
  using Est = an::classifier::KNeighborsClassifier<F, Fitted>;
  static constexpr Scaling kScaling = kScaleX;
  template <class F>
  static void fitted(const Est<F>&, FittedCheck<F>&) {}
};

using PyNearestNeighbors = PyClass<NearestSpec>;
using PyKNeighborsRegressor = PyClass<RegressorSpec>;
using PyKNeighborsClassifier = PyClass<ClassifierSpec>;

// How a query of a fitted neighbour model checks x: the fitted column count,
// and the search's name for the query in the length text; x taken into the
// units of the fit (`scale`), the results brought back by `out`.
template <class Est>
InputRule neighbour_query(const char* name, const Est& e, const Scale& scale, const Units& out) {
  InputRule r = query_rule(name, e.fit_shape ? e.fit_shape->n_features : 0, scale, out);
  r.shape_name = "xq";
  return r;
}

// The range of a query's neighbour count (k, or the model's n_neighbors)
// against the fitted rows, in the words of the class called, before the
// query's input is checked or anything is uploaded: the count's one check in
// the call, whose CheckedK the search takes.
PyResult<an::nearest::CheckedK> neighbour_count(zorv_algos::error::AlgoResult<an::nearest::CheckedK> checked) {
  if (!checked) return std::unexpected(errors::algo_err_to_py(checked.error()));
  return *checked;
}

// ---- NearestNeighbors -------------------------------------------------------------

template <class F>
std::pair<nb::list, nb::list> kneighbors_method(PyNearestNeighbors& self, nb::handle x, nb::handle rows,
                                                nb::handle cols, nb::handle k_o) {
  const size_t k = to_usize(k_o, "k");
  using Out = std::pair<std::vector<F>, std::vector<int32_t>>;
  Out host = query<F>(
      self, x, rows, cols, "kneighbors",
      [&](const NearestSpec::Est<F>& e, BufferPool& pool, const QueryArgs& a) -> PyResult<Out> {
        // k is checked against the fitted rows here, once, before the query's
        // input is checked and its rows x k result judged by its size (two
        // lists, of distances and of indices). The search takes the checked
        // count.
        const DeviceArray<F>* train = e.x_train ? &*e.x_train : nullptr;
        const auto checked =
            neighbour_count(an::nearest::check_fitted_k<F>(train, e.fit_shape, k, NearestSpec::kName, "k"));
        if (!checked) return std::unexpected(checked.error());
        const ResultSize result{a.label, entry_bytes<F>() + entry_bytes<int32_t>()};
        // Distances and indices come back together, on the host, in the same
        // row blocks.
        Out out;
        auto dist = predict_in_row_blocks<F, F>(
            pool, a.x, a.rows, a.cols,
            neighbour_query(NearestSpec::kName, e, self.state.scale, kXUnits), k, result,
            [&](BufferPool& p, const DeviceArray<F>& dx,
                size_t n) -> zorv_algos::error::AlgoResult<std::vector<F>> {
              if (out.second.capacity() == 0) out.second.reserve(a.rows * k);
              auto res = an::nearest::neighbor_indices<F>(p, train, e.fit_shape, dx, n, a.cols, *checked);
              if (!res) return std::unexpected(res.error());
              out.second.insert(out.second.end(), res->indices.begin(), res->indices.end());
              return std::move(res->distances);
            });
        if (!dist) return std::unexpected(dist.error());
        out.first = std::move(*dist);
        return out;
      });
  return {to_list(host.first), to_list(host.second)};
}

// ---- KNeighborsRegressor ------------------------------------------------------------

template <class F>
nb::list predict_method(PyKNeighborsRegressor& self, nb::handle x, nb::handle rows, nb::handle cols) {
  return to_list(query<F>(
      self, x, rows, cols, "predict",
      [&](const RegressorSpec::Est<F>& e, BufferPool& pool, const QueryArgs& a) -> PyResult<std::vector<F>> {
        const auto k = neighbour_count(e.checked_n_neighbors(RegressorSpec::kName));
        if (!k) return std::unexpected(k.error());
        return predict_in_row_blocks<F, F>(
            pool, a.x, a.rows, a.cols,
            neighbour_query(RegressorSpec::kName, e, self.state.scale, kYUnits), 1, a.result<F>(),
            [&](BufferPool& p, const DeviceArray<F>& dx, size_t n) { return e.predict(p, dx, n, a.cols, *k); },
            e.n_neighbors * (sizeof(F) + sizeof(uint32_t)));
      }));
}

// ---- KNeighborsClassifier ------------------------------------------------------------

template <class F>
nb::list proba_method(PyKNeighborsClassifier& self, nb::handle x, nb::handle rows, nb::handle cols) {
  return to_list(query<F>(
      self, x, rows, cols, "predict_proba",
      [&](const ClassifierSpec::Est<F>& e, BufferPool& pool, const QueryArgs& a) -> PyResult<std::vector<F>> {
        const auto k = neighbour_count(e.checked_n_neighbors(ClassifierSpec::kName));
        if (!k) return std::unexpected(k.error());
        return predict_in_row_blocks<F, F>(
            pool, a.x, a.rows, a.cols, neighbour_query(ClassifierSpec::kName, e, self.state.scale, kNoUnits),
            e.n_classes, a.result<F>(),
            [&](BufferPool& p, const DeviceArray<F>& dx, size_t n) { return e.predict_proba(p, dx, n, a.cols, *k); },
            e.n_neighbors * (sizeof(F) + sizeof(uint32_t)));
      }));
}

nb::list labels_method(PyKNeighborsClassifier& self, nb::handle x, nb::handle rows, nb::handle cols) {
  return to_list(query_fitted_width(
      self, x, rows, cols, "predict",
      [&]<class Est>(const Est& e, BufferPool& pool, const QueryArgs& a) -> PyResult<std::vector<int32_t>> {
        using F = std::conditional_t<std::is_same_v<Est, ClassifierSpec::Est<float>>, float, double>;
        const auto k = neighbour_count(e.checked_n_neighbors(ClassifierSpec::kName));
        if (!k) return std::unexpected(k.error());
        return predict_in_row_blocks<F, int32_t>(
            pool, a.x, a.rows, a.cols, neighbour_query(ClassifierSpec::kName, e, self.state.scale, kNoUnits), 1,
            a.result<int32_t>(),
            [&](BufferPool& p, const DeviceArray<F>& dx, size_t n) { return e.predict_labels(p, dx, n, a.cols, *k); },
            e.n_neighbors * (sizeof(F) + sizeof(uint32_t)));
      }));
}

template <class Spec>
Class<Spec> neighbors_class(nb::module_& m) {
  auto cls = declared_class<Spec>(m);
  add_state_methods(cls);
  return cls;
}

}  // namespace

void register_nearest_neighbors(nb::module_& m) {
  auto cls = neighbors_class<NearestSpec>(m);
  cls.def("fit", &fit_x<NearestSpec>, nb::arg("x").none(), nb::arg("rows").none(), nb::arg("cols").none(),
          nb::sig("def fit(self, x, rows, cols)"),
          "Keeps a device copy of the row-major rows x cols matrix `x` (Float32 or Float64). Returns None.");
  cls.def("kneighbors_f32", &kneighbors_method<float>, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::arg("k").none(), nb::sig("def kneighbors_f32(self, x, rows, cols, k)"),
          "(distances, indices) of the k nearest training rows of every query row, row-major.");
  cls.def("kneighbors_f64", &kneighbors_method<double>, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::arg("k").none(), nb::sig("def kneighbors_f64(self, x, rows, cols, k)"),
          "(distances, indices) of the k nearest training rows of every query row, row-major.");
}

void register_kneighbors_classifier(nb::module_& m) {
  auto cls = neighbors_class<ClassifierSpec>(m);
  cls.def("fit", &fit_xy<ClassifierSpec>, nb::arg("x").none(), nb::arg("y").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def fit(self, x, y, rows, cols)"),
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
        return attribute_fitted_width(self, "classes_", [](const auto& e) { return to_list(e.classes_); });
      },
      nb::sig("def classes_(self)"));
  cls.def(
      "n_classes",
      [](PyKNeighborsClassifier& self) -> uint64_t {
        return attribute_fitted_width(self, "n_classes", [](const auto& e) -> uint64_t { return e.n_classes; });
      },
      nb::sig("def n_classes(self)"));
}

void register_kneighbors_regressor(nb::module_& m) {
  auto cls = neighbors_class<RegressorSpec>(m);
  cls.def("fit", &fit_xy<RegressorSpec>, nb::arg("x").none(), nb::arg("y").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def fit(self, x, y, rows, cols)"),
          "Fits to a row-major rows x cols matrix `x` and one target per row `y` of the same float width.");
  cls.def("predict_f32", &predict_method<float>, nb::arg("x").none(), nb::arg("rows").none(), nb::arg("cols").none(),
          nb::sig("def predict_f32(self, x, rows, cols)"));
  cls.def("predict_f64", &predict_method<double>, nb::arg("x").none(), nb::arg("rows").none(), nb::arg("cols").none(),
          nb::sig("def predict_f64(self, x, rows, cols)"));
}

}  // namespace zorv_py::estimators::neighbors
