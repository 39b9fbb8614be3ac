// RandomForestClassifier and RandomForestRegressor: one generic class
// pattern (`PyForest<Spec>`) over the per-class estimator, builder and
// predictions. State, borrows, lock order, uploads and deferred errors come
// from `common`; the fitted attributes live on the host, so their accessors
// take no pool lock.
#include "python/estimators/ensemble.hpp"

#include <cmath>
#include <cstdio>

#include "algos/ensemble/random_forest_classifier.hpp"
#include "algos/ensemble/random_forest_regressor.hpp"
#include "core/format.hpp"
#include "python/estimators/common.hpp"
#include "python/registry.hpp"

namespace zorv_py::estimators::ensemble {

namespace nb = nanobind;
namespace ae = zorv_algos::ensemble;
using namespace common;
using ae::MaxFeatures;
using zorv_algos::typestate::Fitted;

namespace {

// The constructor's hyperparameters; max_features is parsed, a fraction of
// the columns being resolved to a count at fit.
struct Hyper {
  ae::ForestHyper forest;
  std::optional<double> fraction;
};

const char* kAnyMaxFeatures = "\"sqrt\", \"log2\", \"all\", an int, a float, or None";

using zorv_core::format::quoted;

[[noreturn]] void bad_max_features(const std::string& msg) { errors::raise({PyExcKind::ValueError, msg}); }

// None keeps the builder's default; a string, an int (a count) or a float in
// (0, 1] (a fraction of the columns).
void parse_max_features(nb::handle h, Hyper& hy) {
  if (h.is_none()) return;
  if (PyUnicode_Check(h.ptr())) {
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(h.ptr(), &len);
    if (!utf8) nb::raise_python_error();
    const std::string s(utf8, size_t(len));
    if (s == "all") hy.forest.max_features = MaxFeatures::all();
    else if (s == "sqrt") hy.forest.max_features = MaxFeatures::sqrt();
    else if (s == "log2") hy.forest.max_features = MaxFeatures::log2();
    else
      bad_max_features("random_forest: unknown max_features string " + quoted(s) + "; expected " + kAnyMaxFeatures);
    return;
  }
  if (PyIndex_Check(h.ptr())) {
    int overflow = 0;
    nb::object idx = nb::steal(PyNumber_Index(h.ptr()));
    const long long k = idx.is_valid() ? PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow) : 0;
    if (!idx.is_valid() || PyErr_Occurred()) PyErr_Clear();
    if (idx.is_valid() && overflow == 0) {
      if (k < 1)
        bad_max_features("random_forest: max_features integer must be >= 1 (got " + std::to_string(k) + ")");
      hy.forest.max_features = MaxFeatures::of(uint64_t(k));
      return;
    }
  }
  const double f = PyFloat_AsDouble(h.ptr());
  if (f == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    bad_max_features(std::string("random_forest: max_features must be ") + kAnyMaxFeatures);
  }
  if (!(f > 0.0 && f <= 1.0))
    bad_max_features("random_forest: max_features float must be in (0.0, 1.0] (got " + zorv_core::format::real(f) +
                     ")");
  hy.fraction = f;
}

// ---- per-class descriptions ---------------------------------------------------------

struct ClassifierSpec {
  static constexpr const char* kName = "random_forest_classifier";
  static constexpr bool kClassifier = true;
  template <class F>
  using Est = ae::random_forest_classifier::RandomForestClassifier<F, Fitted>;
  using Builder = ae::random_forest_classifier::RandomForestClassifierBuilder;
  template <class F, class U>
  static auto fit(U u, BufferPool& p, const DeviceArray<F>& x, const DeviceArray<F>* y, size_t r, size_t c) {
    return ae::random_forest_classifier::fit<F>(std::move(u), p, x, y, r, c);
  }
};

struct RegressorSpec {
  static constexpr const char* kName = "random_forest_regressor";
  static constexpr bool kClassifier = false;
  template <class F>
  using Est = ae::random_forest_regressor::RandomForestRegressor<F, Fitted>;
  using Builder = ae::random_forest_regressor::RandomForestRegressorBuilder;
  template <class F, class U>
  static auto fit(U u, BufferPool& p, const DeviceArray<F>& x, const DeviceArray<F>* y, size_t r, size_t c) {
    return ae::random_forest_regressor::fit<F>(std::move(u), p, x, y, r, c);
  }
};

template <class Spec>
struct PyForest {
  AnyState<Hyper, typename Spec::template Est<float>, typename Spec::template Est<double>> state;
  BorrowFlag flag;
};

template <class F>
constexpr Width width_of() {
  return std::is_same_v<F, float> ? Width::F32 : Width::F64;
}

// The fitted estimator of width F, or the not-fitted / dtype-mismatch error
// for the accessor `label`.
template <class Spec, class F>
PyResult<const typename Spec::template Est<F>*> fitted_as(const PyForest<Spec>& self, const char* label) {
  auto w = self.state.width();
  if (!w) return std::unexpected(errors::not_fitted(Spec::kName, label));
  if (*w != width_of<F>())
    return std::unexpected(errors::dtype_mismatch(Spec::kName, width_name(width_of<F>()), width_name(*w)));
  return &std::get<typename Spec::template Est<F>>(self.state.v);
}

template <class Spec>
void fit_method(PyForest<Spec>& self, nb::handle x, nb::handle y, nb::handle rows_o, nb::handle cols_o) {
  ExclusiveBorrow borrow(self.flag);
  const size_t rows = to_usize(rows_o, "rows");
  const size_t cols = to_usize(cols_o, "cols");
  ArrayRef xa = ingress::capsule_to_array(x);
  ArrayRef ya = ingress::capsule_to_array(y);
  const auto dtype = ingress::float_dtype(xa);
  const Hyper* unfit = self.state.unfit();
  if (!unfit) errors::raise(errors::not_fitted(Spec::kName, "re-fit"));
  typename Spec::Builder builder;
  static_cast<ae::ForestHyper&>(builder) = unfit->forest;
  if (unfit->fraction) {
    const double k = std::trunc(double(cols) * *unfit->fraction);
    builder.max_features = MaxFeatures::of(std::max<uint64_t>(k > 0.0 ? uint64_t(k) : 0, 1));
  }
  using State = decltype(self.state.v);
  PyResult<State> r = run_on_device([&](BufferPool& pool) -> PyResult<State> {
    auto go = [&]<class F>() -> PyResult<State> {
      auto fitted = fit_in_width<F, typename Spec::template Est<F>>(
          pool, xa, ya, rows, cols, [&] { return builder.template build<F>(); },
          [&](auto u, BufferPool& p, const DeviceArray<F>& dx, const DeviceArray<F>* dy, size_t r, size_t c) {
            return Spec::template fit<F>(std::move(u), p, dx, dy, r, c);
          });
      if (!fitted) return std::unexpected(fitted.error());
      return State(std::move(*fitted));
    };
    return dtype == ingress::FloatDtype::F32 ? go.template operator()<float>() : go.template operator()<double>();
  });
  self.state.v = unwrap(std::move(r));
}

// A prediction of width F (probabilities or values): rows run in blocks that
// fit the device's bindings.
template <class Spec, class F>
nb::list predict_method(PyForest<Spec>& self, nb::handle x, nb::handle rows_o, nb::handle cols_o) {
  SharedBorrow borrow(self.flag);
  const size_t rows = to_usize(rows_o, "rows");
  const size_t cols = to_usize(cols_o, "cols");
  ArrayRef xa = ingress::capsule_to_array(x);
  constexpr bool f32 = std::is_same_v<F, float>;
  const char* label = Spec::kClassifier ? (f32 ? "predict_proba (f32 path)" : "predict_proba (f64 path)")
                                        : (f32 ? "predict (f32 path)" : "predict (f64 path)");
  auto r = run_on_device([&](BufferPool& pool) -> PyResult<std::vector<F>> {
    auto est = fitted_as<Spec, F>(self, label);
    if (!est) return std::unexpected(est.error());
    const auto& e = **est;
    const size_t per_row = Spec::kClassifier ? e.model_->n_values : 1;
    return predict_in_row_blocks<F, F>(pool, xa, rows, cols, per_row,
                                       [&](BufferPool& p, const DeviceArray<F>& dx, size_t n) {
                                         if constexpr (Spec::kClassifier) return e.predict_proba(p, dx, n, cols);
                                         else return e.predict(p, dx, n, cols);
                                       });
  });
  return to_list(unwrap(std::move(r)));
}

nb::list predict_labels_method(PyForest<ClassifierSpec>& self, nb::handle x, nb::handle rows_o, nb::handle cols_o) {
  SharedBorrow borrow(self.flag);
  const size_t rows = to_usize(rows_o, "rows");
  const size_t cols = to_usize(cols_o, "cols");
  ArrayRef xa = ingress::capsule_to_array(x);
  auto r = run_on_device([&](BufferPool& pool) -> PyResult<std::vector<int32_t>> {
    auto w = self.state.width();
    if (!w) return std::unexpected(errors::not_fitted(ClassifierSpec::kName, "predict"));
    auto go = [&]<class F>() {
      const auto& e = std::get<ClassifierSpec::Est<F>>(self.state.v);
      // The labels come from a block's probabilities, rows x n_classes values of F.
      return predict_in_row_blocks<F, int32_t>(
          pool, xa, rows, cols, 1,
          [&](BufferPool& p, const DeviceArray<F>& dx, size_t n) { return e.predict_labels(p, dx, n, cols); },
          e.n_classes * sizeof(F));
    };
    return *w == Width::F32 ? go.template operator()<float>() : go.template operator()<double>();
  });
  return to_list(unwrap(std::move(r)));
}

template <class Spec, class F>
nb::list importances_method(PyForest<Spec>& self) {
  SharedBorrow borrow(self.flag);
  auto e = unwrap(fitted_as<Spec, F>(
      self, std::is_same_v<F, float> ? "feature_importances_ (f32 path)" : "feature_importances_ (f64 path)"));
  return to_list(e->feature_importances_);
}

template <class Spec, class F>
nb::object oob_method(PyForest<Spec>& self) {
  SharedBorrow borrow(self.flag);
  auto e = unwrap(fitted_as<Spec, F>(self, std::is_same_v<F, float> ? "oob_score_ (f32 path)" : "oob_score_ (f64 path)"));
  if (!e->oob_score_) return nb::none();
  return nb::float_(double(*e->oob_score_));
}

nb::list classes_method(PyForest<ClassifierSpec>& self) {
  SharedBorrow borrow(self.flag);
  if (auto* e = self.state.f32()) return to_list(e->classes_);
  if (auto* e = self.state.f64()) return to_list(e->classes_);
  return nb::list();
}

template <class Spec>
void register_forest(nb::module_& m, const char* name, const char* doc) {
  using P = PyForest<Spec>;
  nb::class_<P> cls(m, name, doc);
  registry::append_all(m, name);
  cls.def(
      "__init__",
      [](P* self, nb::handle n_estimators, nb::handle max_depth, nb::handle n_bins, nb::handle max_features,
         nb::handle min_samples_split, nb::handle min_samples_leaf, nb::handle bootstrap, nb::handle oob_score,
         nb::handle seed) {
        Hyper h;
        h.forest = typename Spec::Builder();
        h.forest.n_estimators = to_usize(n_estimators, "n_estimators");
        h.forest.max_depth = to_usize(max_depth, "max_depth");
        h.forest.n_bins = to_usize(n_bins, "n_bins");
        parse_max_features(max_features, h);
        h.forest.min_samples_split = to_f64(min_samples_split, "min_samples_split");
        h.forest.min_samples_leaf = to_f64(min_samples_leaf, "min_samples_leaf");
        h.forest.bootstrap = to_bool(bootstrap, "bootstrap");
        h.forest.oob_score = to_bool(oob_score, "oob_score");
        h.forest.seed = to_usize(seed, "seed");
        new (self) P{{std::move(h)}, {}};
      },
      nb::arg("n_estimators").none() = 100, nb::arg("max_depth").none() = 10, nb::arg("n_bins").none() = 32,
      nb::arg("max_features").none() = nb::none(), nb::arg("min_samples_split").none() = 2.0,
      nb::arg("min_samples_leaf").none() = 1.0, nb::arg("bootstrap").none() = true,
      nb::arg("oob_score").none() = false, nb::arg("seed").none() = 42,
      nb::sig("def __init__(self, n_estimators=100, max_depth=10, n_bins=32, max_features=None, "
              "min_samples_split=2.0, min_samples_leaf=1.0, bootstrap=True, oob_score=False, seed=42)"));
  cls.def("fit", &fit_method<Spec>, nb::arg("x").none(), nb::arg("y").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def fit(self, x, y, rows, cols)"),
          "Fits the forest to a row-major rows x cols matrix `x` and its labels or targets `y` (Arrow arrays of "
          "one float width, Float32 or Float64); the width of `x` fixes the width of the fitted model. A fitted "
          "object is not fitted again. Returns None.");
  if constexpr (Spec::kClassifier) {
    cls.def("predict_proba_f32", &predict_method<Spec, float>, nb::arg("x").none(), nb::arg("rows").none(),
            nb::arg("cols").none(), nb::sig("def predict_proba_f32(self, x, rows, cols)"));
    cls.def("predict_proba_f64", &predict_method<Spec, double>, nb::arg("x").none(), nb::arg("rows").none(),
            nb::arg("cols").none(), nb::sig("def predict_proba_f64(self, x, rows, cols)"));
  } else {
    cls.def("predict_f32", &predict_method<Spec, float>, nb::arg("x").none(), nb::arg("rows").none(),
            nb::arg("cols").none(), nb::sig("def predict_f32(self, x, rows, cols)"));
    cls.def("predict_f64", &predict_method<Spec, double>, nb::arg("x").none(), nb::arg("rows").none(),
            nb::arg("cols").none(), nb::sig("def predict_f64(self, x, rows, cols)"));
  }
  if constexpr (Spec::kClassifier) {
    cls.def("predict_labels", &predict_labels_method, nb::arg("x").none(), nb::arg("rows").none(),
            nb::arg("cols").none(), nb::sig("def predict_labels(self, x, rows, cols)"));
    cls.def("classes_", &classes_method, nb::sig("def classes_(self)"));
  }
  cls.def("feature_importances_f32", &importances_method<Spec, float>, nb::sig("def feature_importances_f32(self)"));
  cls.def("feature_importances_f64", &importances_method<Spec, double>, nb::sig("def feature_importances_f64(self)"));
  cls.def("oob_score_f32", &oob_method<Spec, float>, nb::sig("def oob_score_f32(self)"));
  cls.def("oob_score_f64", &oob_method<Spec, double>, nb::sig("def oob_score_f64(self)"));
  add_state_methods(cls);
}

}  // namespace

void register_random_forest_classifier(nb::module_& m) {
  register_forest<ClassifierSpec>(
      m, "RandomForestClassifier",
      "RandomForestClassifier(n_estimators=100, max_depth=10, n_bins=32, max_features=None, min_samples_split=2.0, "
      "min_samples_leaf=1.0, bootstrap=True, oob_score=False, seed=42)\n\n"
      "Random-forest classifier grown on the device over binned features (Gini-type splits); max_features is "
      "\"sqrt\" (the default), \"log2\", \"all\", a count, or a fraction of the columns.");
}

void register_random_forest_regressor(nb::module_& m) {
  register_forest<RegressorSpec>(
      m, "RandomForestRegressor",
      "RandomForestRegressor(n_estimators=100, max_depth=10, n_bins=32, max_features=None, min_samples_split=2.0, "
      "min_samples_leaf=1.0, bootstrap=True, oob_score=False, seed=42)\n\n"
      "Random-forest regressor grown on the device over binned features (squared-error splits); max_features is "
      "\"all\" (the default), \"sqrt\", \"log2\", a count, or a fraction of the columns.");
}

}  // namespace zorv_py::estimators::ensemble
