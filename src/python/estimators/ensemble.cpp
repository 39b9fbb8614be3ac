// RandomForestClassifier, RandomForestRegressor and the two
// HistGradientBoosting classes: the class template `PyClass<Spec>` over the
// per-class estimator, builder and predictions; each fits once. State,
// borrows, lock order, uploads and deferred errors come from `common`; the
// fitted attributes live on the host, so their accessors take no pool lock.
// ForestInference: a forest trained elsewhere, loaded from flat per-tree
// arrays, predicting through the same forest drivers. The forests'
// `shap_values` compute TreeSHAP on the host under the pool lock. The
// regressors hold their targets normalised by a power of two (see "units"),
// and every prediction and SHAP value goes back to the user's units through
// the range check.
#include "python/estimators/ensemble.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <variant>

#include "algos/ensemble/forest_inference.hpp"
#include "algos/ensemble/hist_gradient_boosting_classifier.hpp"
#include "algos/ensemble/hist_gradient_boosting_regressor.hpp"
#include "algos/ensemble/random_forest_classifier.hpp"
#include "algos/ensemble/random_forest_regressor.hpp"
#include "core/format.hpp"
#include "device/host_parallel.hpp"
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

// The name the max_features texts give the forests (both classes).
constexpr const char* kForestName = "random_forest";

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
      errors::raise(errors::max_features_string(kForestName, s));
    return;
  }
  if (PyIndex_Check(h.ptr())) {
    // A count: every int up to 2^64 - 1 (past that, the overflow refusal),
    // never taken for a fraction.
    refuse_past_u64(h, "max_features");
    if (auto k = try_u64(h); k && *k > 0) {
      hy.forest.max_features = MaxFeatures::of(*k);
      return;
    }
    int overflow = 0;
    nb::object idx = nb::steal(PyNumber_Index(h.ptr()));
    const long long k = idx.is_valid() ? PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow) : 0;
    if (!idx.is_valid() || PyErr_Occurred()) PyErr_Clear();
    if (idx.is_valid() && overflow == 0) {
      if (k < 1)
        errors::raise(errors::max_features_count(kForestName, k));
      hy.forest.max_features = MaxFeatures::of(uint64_t(k));
      return;
    }
  }
  const double f = PyFloat_AsDouble(h.ptr());
  if (f == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    errors::raise(errors::max_features_type(kForestName));
  }
  if (!(f > 0.0 && f <= 1.0))
    errors::raise(errors::max_features_fraction(kForestName, f));
  hy.fraction = f;
}

// ---- per-class descriptions ---------------------------------------------------------

// A forest's builder from the stored hyperparameters: a fraction of the
// columns becomes a count of at least one feature.
template <class Builder>
Builder forest_builder(const Hyper& h, size_t cols) {
  Builder b;
  static_cast<ae::ForestHyper&>(b) = h.forest;
  if (h.fraction) {
    const double k = std::trunc(double(cols) * *h.fraction);
    b.max_features = MaxFeatures::of(std::max<uint64_t>(k > 0.0 ? uint64_t(k) : 0, 1));
  }
  return b;
}

// ---- units ------------------------------------------------------------------------
// A tree's splits depend on the order of each feature's values only, and its
// cuts are midpoints, which a power-of-two change of units moves exactly: the
// features are taken as given (the cuts are formed without overflow), so the
// split thresholds are in the user's units. A regressor's problem scales
// exactly in y: its targets are normalised (Scale::y), so that the squared
// sums of the forest's split scores and of boosting's gains neither underflow
// (a tree of equal scores, or a single leaf) nor overflow, and the
// comparisons of gains with 0 act on normalised sums; leaf values, baselines,
// predictions and SHAP values carry y's units and go back to the user's
// (l2_regularization and the hessian floor act on the squared error's
// hessians, counts of rows, and carry no units). The classifiers' labels
// have no units.
constexpr Scaling kScaleTargets{.y = true};
// Split thresholds: ±inf is a cut above or below every finite value (a cut
// next to an infinite value, or a pad above a column's maximum).
constexpr Units kCuts = kBothInfinities;

// A fitted device array of width F through the check: read back once, and
// tested value by value where the screen (may_leave_width) flags it.
template <class F>
void check_array(FittedCheck<F>& check, const DeviceArray<F>& a, const Units& units, std::string_view what) {
  check.pool().readbacks++;
  const std::vector<F> v = a.to_host(check.pool());
  if (may_leave_width<F>(v, units, check.scale())) check(v, units, what);
}

// Every fitted array and scalar of a forest: the model arrays (the packed
// walk copies their bits), the impurity decreases (relative weights in the
// units of the fit's normalised sums: only their ratios reach the
// importances), the importances and the out-of-bag score.
template <class E, class F>
void forest_fitted(const E& e, FittedCheck<F>& check, const Units& values) {
  check_array(check, e.model_->threshold, kCuts, "the split thresholds");
  check_array(check, e.model_->leaf_dist, values, "the leaf values");
  check_array(check, e.model_->node_decrease, kNoUnits, "the impurity decreases");
  check(e.feature_importances_, kNoUnits, "the feature importances");
  if (e.oob_score_) check.scalar(double(*e.oob_score_), kNoUnits, "the out-of-bag score");
}

// Every fitted array of a boosting model: the model arrays (the packed walk
// copies their bits) and the baseline scores.
template <class E, class F>
void boost_fitted(const E& e, FittedCheck<F>& check, const Units& values) {
  check_array(check, e.model_->threshold, kCuts, "the split thresholds");
  check_array(check, e.model_->leaf_value, values, "the leaf values");
  check(e.model_->baseline, values, "the baseline scores");
}

// The settings an f32 fit converts to float32 (the forests' least rows of a
// split and of a leaf, boosting's learning rate and l2 penalty): a finite one
// past float32's range is refused, not taken as an infinity.
Refusal f32_settings(std::string_view est, const Hyper& h) {
  return first_refusal({outside_f32(est, "min_samples_split", h.forest.min_samples_split),
                        outside_f32(est, "min_samples_leaf", h.forest.min_samples_leaf)});
}
Refusal f32_settings(std::string_view est, const ae::BoostHyper& h) {
  return first_refusal({outside_f32(est, "learning_rate", h.learning_rate),
                        outside_f32(est, "l2_regularization", h.l2_regularization)});
}

// A boosting builder from the stored hyperparameters, unchanged.
template <class Builder>
Builder boost_builder(const ae::BoostHyper& h) {
  Builder b;
  static_cast<ae::BoostHyper&>(b) = h;
  return b;
}

// The builder of class Spec from its stored hyperparameters, for `cols`
// features.
template <class Spec>
typename Spec::Builder settings_of(const Hyper& h, size_t cols) {
  return forest_builder<typename Spec::Builder>(h, cols);
}
template <class Spec>
typename Spec::Builder settings_of(const ae::BoostHyper& h, size_t) {
  return boost_builder<typename Spec::Builder>(h);
}

// Settings the builder accepts but float32 cannot hold, refused first in an
// f32 fit, before its input check (the builder's own refusals keep their
// place in the fit): the Specs' limits.
template <class Spec, class F>
Refusal f32_refusal(const typename Spec::Hyper& h, size_t cols) {
  if constexpr (std::is_same_v<F, double>) return std::nullopt;
  else {
    if (!settings_of<Spec>(h, cols).check(Spec::kName)) return std::nullopt;
    return f32_settings(Spec::kName, h);
  }
}

// What the four tree-ensemble Specs share: each fits once, takes NaN and
// infinities in x as data (the trees route them), makes its estimator with
// its builder `B` from the kept values for the data's column count (a
// fraction of the features becomes a count), and refuses first the settings
// float32 cannot hold.
template <class Self, class B>
struct TreeEnsembleSpec {
  using Builder = B;
  static constexpr bool kFitsOnce = true;
  static constexpr XValues kXValues = XValues::Routed;
  template <class F, class H>
  static auto make(const H& h, const Scale&, size_t, size_t cols) {
    return settings_of<Self>(h, cols).template build<F>();
  }
  template <class F, class H>
  static Refusal limits(const H& h, size_t, size_t cols) {
    return f32_refusal<Self, F>(h, cols);
  }
};

struct ClassifierSpec
    : TreeEnsembleSpec<ClassifierSpec, ae::random_forest_classifier::RandomForestClassifierBuilder> {
  static constexpr const char* kName = "random_forest_classifier";
  using Hyper = ensemble::Hyper;
  template <class F>
  using Est = ae::random_forest_classifier::RandomForestClassifier<F, Fitted>;
  static constexpr Scaling kScaling = kNoScaling;
  // The leaf values, predictions and SHAP values: class shares or raw scores.
  static constexpr Units kValues = kNoUnits;
  template <class F>
  static void fitted(const Est<F>& e, FittedCheck<F>& check) {
    forest_fitted(e, check, kValues);
  }
};

struct RegressorSpec
    : TreeEnsembleSpec<RegressorSpec, ae::random_forest_regressor::RandomForestRegressorBuilder> {
  static constexpr const char* kName = "random_forest_regressor";
  using Hyper = ensemble::Hyper;
  template <class F>
  using Est = ae::random_forest_regressor::RandomForestRegressor<F, Fitted>;
  static constexpr Scaling kScaling = kScaleTargets;
  // The leaf values, predictions and SHAP values: in the targets' units.
  static constexpr Units kValues = kYUnits;
  template <class F>
  static void fitted(const Est<F>& e, FittedCheck<F>& check) {
    forest_fitted(e, check, kValues);
  }
};

struct BoostClassifierSpec
    : TreeEnsembleSpec<BoostClassifierSpec,
                       ae::hist_gradient_boosting_classifier::HistGradientBoostingClassifierBuilder> {
  static constexpr const char* kName = "hist_gradient_boosting_classifier";
  using Hyper = ae::BoostHyper;
  template <class F>
  using Est = ae::hist_gradient_boosting_classifier::HistGradientBoostingClassifier<F, Fitted>;
  static constexpr Scaling kScaling = kNoScaling;
  // The leaf values, predictions and SHAP values: class shares or raw scores.
  static constexpr Units kValues = kNoUnits;
  template <class F>
  static void fitted(const Est<F>& e, FittedCheck<F>& check) {
    boost_fitted(e, check, kValues);
  }
};

struct BoostRegressorSpec
    : TreeEnsembleSpec<BoostRegressorSpec,
                       ae::hist_gradient_boosting_regressor::HistGradientBoostingRegressorBuilder> {
  static constexpr const char* kName = "hist_gradient_boosting_regressor";
  using Hyper = ae::BoostHyper;
  template <class F>
  using Est = ae::hist_gradient_boosting_regressor::HistGradientBoostingRegressor<F, Fitted>;
  static constexpr Scaling kScaling = kScaleTargets;
  // The leaf values, predictions and SHAP values: in the targets' units.
  static constexpr Units kValues = kYUnits;
  template <class F>
  static void fitted(const Est<F>& e, FittedCheck<F>& check) {
    boost_fitted(e, check, kValues);
  }
};

// The classifiers predict probabilities and labels, the regressors values
// (their units: each Spec's kValues).
template <class Spec>
constexpr bool is_classifier() {
  return std::is_same_v<Spec, ClassifierSpec> || std::is_same_v<Spec, BoostClassifierSpec>;
}


// A query of a fitted forest: NaN and infinities are routed by the trees.
InputRule routed_query(std::string_view est, size_t cols) { return query_rule(est, cols, XValues::Routed); }
// The same for results that move by `out` with the units the model's data
// was scaled by.
InputRule routed_query(std::string_view est, size_t cols, const Scale& scale, const Units& out) {
  InputRule r = query_rule(est, cols, scale, out);
  r.x = XValues::Routed;
  return r;
}

// A prediction of width F (probabilities or values): rows run in blocks that
// fit the device's bindings.
template <class Spec, class F>
nb::list predict_method(PyClass<Spec>& self, nb::handle x, nb::handle rows, nb::handle cols) {
  const char* name = is_classifier<Spec>() ? "predict_proba" : "predict";
  return to_list(query<F>(
      self, x, rows, cols, name, [&](const typename Spec::template Est<F>& e, BufferPool& pool, const RowsArgs& a) {
        size_t per_row = 1;
        if constexpr (is_classifier<Spec>()) per_row = e.n_classes;
        const InputRule rule = routed_query(Spec::kName, e.model_->n_features, self.state.scale, Spec::kValues);
        return predict_in_row_blocks<F, F>(pool, a.x, a.rows, a.cols, rule,
                                           per_row, [&](BufferPool& p, const DeviceArray<F>& dx, size_t n) {
                                             if constexpr (is_classifier<Spec>()) return e.predict_proba(p, dx, n, a.cols);
                                             else return e.predict(p, dx, n, a.cols);
                                           });
      }));
}

// The float width of a fitted estimator of Spec.
template <class Spec, class Est>
using width_of_est = std::conditional_t<std::is_same_v<Est, typename Spec::template Est<float>>, float, double>;

template <class Spec>
nb::list predict_labels_method(PyClass<Spec>& self, nb::handle x, nb::handle rows, nb::handle cols) {
  return to_list(query_fitted_width(
      self, x, rows, cols, "predict",
      []<class Est>(const Est& e, BufferPool& pool, const RowsArgs& a) -> PyResult<std::vector<int32_t>> {
        using F = width_of_est<Spec, Est>;
        // The labels come from a block's probabilities, rows x n_classes values of F.
        return predict_in_row_blocks<F, int32_t>(
            pool, a.x, a.rows, a.cols, routed_query(Spec::kName, e.model_->n_features), 1,
            [&](BufferPool& p, const DeviceArray<F>& dx, size_t n) { return e.predict_labels(p, dx, n, a.cols); },
            e.n_classes * sizeof(F));
      }));
}

// The fitted attributes live on the host: read under the shared borrow
// alone. Their labels take the method form ("oob_score_ (f32 path)").
template <class Spec, class F>
nb::list importances_method(PyClass<Spec>& self) {
  return attribute<F>(
      self, "feature_importances_", [](const auto& e) { return to_list(e.feature_importances_); }, LabelForm::Path);
}

template <class Spec, class F>
nb::object oob_method(PyClass<Spec>& self) {
  return attribute<F>(
      self, "oob_score_",
      [](const auto& e) -> nb::object {
        if (!e.oob_score_) return nb::none();
        return nb::float_(double(*e.oob_score_));
      },
      LabelForm::Path);
}



// ---- SHAP values ------------------------------------------------------------------

namespace ts = ae::tree_shap;

// The rows of a SHAP input (`name`, rows x cols of the fitted width F) as f64
// values, f32 widened exactly. NaN and infinities walk the trees as in a
// prediction; no rows is an empty input.
template <class F>
PyResult<std::vector<double>> shap_rows(const ArrayRef& a, const char* name, std::string_view est, size_t rows,
                                        size_t cols) {
  InputRule rule{est, XValues::Routed, name};
  rule.min_rows = 0;
  rule.fitted = true;
  auto in = check_input<F>(a, nullptr, rows, cols, rule);
  if (!in) return std::unexpected(in.error());
  return std::vector<double>(in->x.begin(), in->x.end());
}

nb::tuple shap_tuple(const ts::ShapValues& v) { return nb::make_tuple(to_list(v.phi), to_list(v.expected_value)); }

// SHAP values and expected values, computed in f64 on the model's values,
// brought back to the user's units (`units`, the model's `scale`) and judged
// against the model's width F, as a prediction is: each array by its own
// largest value.
template <class F>
PyResult<void> shap_in_units(ts::ShapValues& v, const Units& units, const Scale& scale, std::string_view est) {
  if (auto ok = unscale_then_check<F>(v.phi, units, scale, est); !ok) return ok;
  return unscale_then_check<F>(v.expected_value, units, scale, est);
}

// Two inputs with their own argument names: the prologue stays here, the
// fitted width picked as in query_fitted_width.
template <class Spec>
nb::tuple shap_method(PyClass<Spec>& self, nb::handle x_train, nb::handle train_rows_o, nb::handle train_cols_o,
                      nb::handle query, nb::handle query_rows_o, nb::handle query_cols_o) {
  SharedBorrow borrow(self.flag);
  const size_t train_rows = to_usize(train_rows_o, "train_rows");
  const size_t train_cols = to_usize(train_cols_o, "train_cols");
  const size_t query_rows = to_usize(query_rows_o, "query_rows");
  const size_t query_cols = to_usize(query_cols_o, "query_cols");
  ArrayRef xa = ingress::capsule_to_array(x_train);
  ArrayRef qa = ingress::capsule_to_array(query);
  auto r = run_on_device({Spec::kName, "shap_values"}, [&](BufferPool& pool) -> PyResult<ts::ShapValues> {
    auto w = self.state.width();
    if (!w) return std::unexpected(errors::not_fitted(Spec::kName, "shap_values"));
    return in_width(*w, [&]<class F>() -> PyResult<ts::ShapValues> {
      const auto& e = *self.template fitted<F>();
      auto xt = shap_rows<F>(xa, "x_train", Spec::kName, train_rows, train_cols);
      if (!xt) return std::unexpected(xt.error());
      auto qv = shap_rows<F>(qa, "query", Spec::kName, query_rows, query_cols);
      if (!qv) return std::unexpected(qv.error());
      if (query_cols != train_cols || train_cols != e.model_->n_features)
        return std::unexpected(errors::shap_columns("x_train/query", "n_features_in_"));
      ts::ShapValues v = e.shap_values(pool, *xt, train_rows, *qv, query_rows);
      if (auto ok = shap_in_units<F>(v, Spec::kValues, self.state.scale, Spec::kName); !ok)
        return std::unexpected(ok.error());
      return v;
    });
  });
  return shap_tuple(unwrap(std::move(r)));
}

constexpr const char* kForestShapDoc =
    "shap_values(self, x_train, train_rows, train_cols, query, query_rows, query_cols)\n\n"
    "Path-dependent TreeSHAP of the query rows (row-major query_rows x query_cols), with the node covers counted "
    "from the training rows x_train (row-major train_rows x train_cols); both Arrow arrays of the fitted width and "
    "with the fitted feature count. Returns a tuple (phi, expected_value): phi flattened query_rows x n_features x "
    "n_outputs (row q, feature f, output k at (q*n_features + f)*n_outputs + k) and the n_outputs expected values; "
    "n_outputs is 1 for the regressor and the number of classes (class probabilities) for the classifier.";

template <class Spec>
void add_fit_and_predictions(nb::class_<PyClass<Spec>>& cls) {
  cls.def("fit", &fit_xy<Spec>, nb::arg("x").none(), nb::arg("y").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def fit(self, x, y, rows, cols)"),
          "Fits the model to a row-major rows x cols matrix `x` and its labels or targets `y` (Arrow arrays of "
          "one float width, Float32 or Float64); the width of `x` fixes the width of the fitted model. A fitted "
          "object is not fitted again. Returns None.");
  if constexpr (is_classifier<Spec>()) {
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
  if constexpr (is_classifier<Spec>()) {
    cls.def("predict_labels", &predict_labels_method<Spec>, nb::arg("x").none(), nb::arg("rows").none(),
            nb::arg("cols").none(), nb::sig("def predict_labels(self, x, rows, cols)"));
    cls.def("classes_", &classes_or_empty<Spec>, nb::sig("def classes_(self)"));
  }
}

template <class Spec>
void register_forest(nb::module_& m, const char* name, const char* doc) {
  using P = PyClass<Spec>;
  auto cls = class_of<Spec>(m, name, doc);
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
        new (self) P(std::move(h));
      },
      nb::arg("n_estimators").none() = 100, nb::arg("max_depth").none() = 10, nb::arg("n_bins").none() = 32,
      nb::arg("max_features").none() = nb::none(), nb::arg("min_samples_split").none() = 2.0,
      nb::arg("min_samples_leaf").none() = 1.0, nb::arg("bootstrap").none() = true,
      nb::arg("oob_score").none() = false, nb::arg("seed").none() = 42,
      nb::sig("def __init__(self, n_estimators=100, max_depth=10, n_bins=32, max_features=None, "
              "min_samples_split=2.0, min_samples_leaf=1.0, bootstrap=True, oob_score=False, seed=42)"));
  add_fit_and_predictions(cls);
  cls.def("feature_importances_f32", &importances_method<Spec, float>, nb::sig("def feature_importances_f32(self)"));
  cls.def("feature_importances_f64", &importances_method<Spec, double>, nb::sig("def feature_importances_f64(self)"));
  cls.def("oob_score_f32", &oob_method<Spec, float>, nb::sig("def oob_score_f32(self)"));
  cls.def("oob_score_f64", &oob_method<Spec, double>, nb::sig("def oob_score_f64(self)"));
  cls.def("shap_values", &shap_method<Spec>, nb::arg("x_train").none(), nb::arg("train_rows").none(),
          nb::arg("train_cols").none(), nb::arg("query").none(), nb::arg("query_rows").none(),
          nb::arg("query_cols").none(),
          nb::sig("def shap_values(self, x_train, train_rows, train_cols, query, query_rows, query_cols)"),
          kForestShapDoc);
  add_state_methods(cls);
}

template <class Spec>
void register_boost(nb::module_& m, const char* name, const char* doc) {
  using P = PyClass<Spec>;
  auto cls = class_of<Spec>(m, name, doc);
  cls.def(
      "__init__",
      [](P* self, nb::handle max_iter, nb::handle learning_rate, nb::handle max_depth, nb::handle n_bins,
         nb::handle l2_regularization, nb::handle min_samples_leaf) {
        ae::BoostHyper h;
        h.max_iter = to_usize(max_iter, "max_iter");
        h.learning_rate = to_f64(learning_rate, "learning_rate");
        h.max_depth = to_usize(max_depth, "max_depth");
        h.n_bins = to_usize(n_bins, "n_bins");
        h.l2_regularization = to_f64(l2_regularization, "l2_regularization");
        h.min_samples_leaf = to_usize(min_samples_leaf, "min_samples_leaf");
        new (self) P(h);
      },
      nb::arg("max_iter").none() = 100, nb::arg("learning_rate").none() = 0.1, nb::arg("max_depth").none() = 6,
      nb::arg("n_bins").none() = 64, nb::arg("l2_regularization").none() = 0.0,
      nb::arg("min_samples_leaf").none() = 20,
      nb::sig("def __init__(self, max_iter=100, learning_rate=0.1, max_depth=6, n_bins=64, l2_regularization=0.0, "
              "min_samples_leaf=20)"));
  add_fit_and_predictions(cls);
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

// ---- ForestInference --------------------------------------------------------------

namespace {

namespace fi = ae::forest_inference;

// A loaded forest in the width of its import. Not a PyClass: it is made by
// `load_from_arrays`, never fitted or refitted (so it has no unfit state, no
// is_fitted/dtype and no borrow: nothing mutates it), and a query of the
// other width gets its own text, not the fitted-width accessor text.
// A regressor import holds its leaf values normalised by a power of two
// (`scale.y`, as a fitted regressor holds its targets), so that the sums of
// its predictions and SHAP values neither overflow nor underflow in the
// width; they are scaled back to the source's units.
struct PyForestInference {
  std::variant<fi::ForestInference<float>, fi::ForestInference<double>> arm;
  size_t n_features = 0;
  size_t n_trees = 0;
  Scale scale;
  Units values;  // of the predictions and SHAP values: the source's y units for a regressor
};

// The exponent that normalises the leaf values of a regressor import for
// width F (0 for a classifier): values at split nodes are never read, and
// non-finite ones are refused by the import.
template <class F>
int leaf_value_exponent(std::span<const fi::TreeSpec> trees, fi::Kind kind) {
  if (kind != fi::Kind::Regressor) return 0;
  double largest = 0.0, smallest = 0.0;
  for (const fi::TreeSpec& t : trees)
    for (size_t i = 0; i < t.children_left.size() && i < t.value.size(); ++i) {
      const double a = std::fabs(t.value[i]);
      if (t.children_left[i] >= 0 || !std::isfinite(a) || a == 0.0) continue;
      largest = std::max(largest, a);
      smallest = smallest == 0.0 ? a : std::min(smallest, a);
    }
  return unit_exponent<F>(largest, smallest, 2);
}


// A sequence of T (int64 or float64): a contiguous buffer of that exact type
// is copied at once, any other sequence converted item by item (floats as
// common's float lists).
template <class T>
std::vector<T> to_seq(nb::handle h, const char* name) {
  constexpr bool kInt = std::is_same_v<T, int64_t>;
  const char* expected = kInt ? "a sequence of ints" : "a sequence of floats";
  if (PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr())) type_error(name, expected, h);
  if (PyObject_CheckBuffer(h.ptr())) {
    Py_buffer view;
    if (PyObject_GetBuffer(h.ptr(), &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) == 0) {
      const std::string_view fmt = view.format ? view.format : "B";
      const bool match = view.itemsize == sizeof(T) &&
                         (kInt ? (fmt == "q" || fmt == "l" || fmt == "<q" || fmt == "<l" || fmt == "=q" || fmt == "=l")
                               : (fmt == "d" || fmt == "<d" || fmt == "=d"));
      if (match) {
        std::vector<T> out(size_t(view.len) / sizeof(T));
        if (!out.empty()) std::memcpy(out.data(), view.buf, out.size() * sizeof(T));
        PyBuffer_Release(&view);
        return out;
      }
      PyBuffer_Release(&view);
    } else {
      PyErr_Clear();
    }
  }
  if constexpr (!kInt) {
    if (h.is_none()) type_error(name, expected, h);
    return *to_opt_f64_list(h, name);
  }
  if (!PySequence_Check(h.ptr())) type_error(name, expected, h);
  std::vector<T> out;
  const bool read = for_each_item(h, [&](nb::handle item) {
    int overflow = 0;
    const long long v = PyIndex_Check(item.ptr()) ? PyLong_AsLongLongAndOverflow(item.ptr(), &overflow) : -1;
    if (!PyIndex_Check(item.ptr()) || overflow != 0 || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      type_error(name, expected, h);
    }
    out.push_back(T(v));
    return true;
  });
  if (!read) type_error(name, expected, h);
  return out;
}

PyForestInference* load_from_arrays(nb::handle children_left_o, nb::handle children_right_o, nb::handle feature_o,
                                    nb::handle threshold_o, nb::handle value_o, nb::handle node_sample_weight_o,
                                    nb::handle node_counts_o, nb::handle n_values_o, nb::handle kind_o,
                                    nb::handle n_features_o, nb::handle dtype_o) {
  const auto children_left = to_seq<int64_t>(children_left_o, "children_left");
  const auto children_right = to_seq<int64_t>(children_right_o, "children_right");
  const auto feature = to_seq<int64_t>(feature_o, "feature");
  const auto threshold = to_seq<double>(threshold_o, "threshold");
  const auto value = to_seq<double>(value_o, "value");
  const auto weight = to_seq<double>(node_sample_weight_o, "node_sample_weight");
  const auto node_counts = try_u64_list(node_counts_o);
  if (!node_counts || PyUnicode_Check(node_counts_o.ptr())) {
    refuse_items_past_u64(node_counts_o, "node_counts");
    type_error("node_counts", "a sequence of non-negative ints", node_counts_o);
  }
  const size_t n_values = to_usize(n_values_o, "n_values");
  const std::string kind = to_str(kind_o, "kind");
  const size_t n_features = to_usize(n_features_o, "n_features");
  const std::string dtype = to_str(dtype_o, "dtype");

  fi::Kind k;
  if (kind == "regressor") {
    if (n_values != 1) errors::raise(errors::regressor_values(fi::kName));
    k = fi::Kind::Regressor;
  } else if (kind == "classifier") {
    k = fi::Kind::Classifier;
  } else {
    errors::raise(errors::unknown_choice(fi::kName, "kind", kind, "\"classifier\"/\"regressor\""));
  }
  size_t total = 0, total_values = 0;
  for (const uint64_t c : *node_counts)
    if (__builtin_add_overflow(total, c, &total)) errors::raise(errors::node_counts_overflow(fi::kName));
  if (__builtin_mul_overflow(total, n_values, &total_values)) errors::raise(errors::node_counts_overflow(fi::kName));
  auto check_len = [](const char* name, size_t have, size_t want) {
    if (have != want) errors::raise(errors::entry_count(fi::kName, name, have, want));
  };
  check_len("children_left", children_left.size(), total);
  check_len("children_right", children_right.size(), total);
  check_len("feature", feature.size(), total);
  check_len("threshold", threshold.size(), total);
  check_len("value", value.size(), total_values);
  if (!weight.empty() && weight.size() != total)
    errors::raise(errors::optional_entry_count(fi::kName, "node_sample_weight", weight.size(), total));

  std::vector<fi::TreeSpec> trees(node_counts->size());
  size_t o = 0;
  for (size_t t = 0; t < trees.size(); ++t) {
    const size_t c = (*node_counts)[t];
    fi::TreeSpec& ts = trees[t];
    ts.children_left.assign(children_left.begin() + o, children_left.begin() + o + c);
    ts.children_right.assign(children_right.begin() + o, children_right.begin() + o + c);
    ts.feature.assign(feature.begin() + o, feature.begin() + o + c);
    ts.threshold.assign(threshold.begin() + o, threshold.begin() + o + c);
    if (!weight.empty()) ts.node_sample_weight.assign(weight.begin() + o, weight.begin() + o + c);
    ts.value.assign(value.begin() + o * n_values, value.begin() + (o + c) * n_values);
    o += c;
  }

  using Arm = decltype(PyForestInference::arm);
  Scale scale;
  PyResult<Arm> r = run_on_device({fi::kName, "load_from_arrays"}, [&](BufferPool& pool) -> PyResult<Arm> {
    auto build = [&]<class F>() -> PyResult<Arm> {
      scale.y = leaf_value_exponent<F>(trees, k);
      auto f = fi::ForestInference<F>::from_trees(pool, trees, k, n_values, n_features, scale.y);
      if (!f) return std::unexpected(errors::algo_err_to_py(f.error()));
      return Arm(std::move(*f));
    };
    if (dtype == "f32") return build.template operator()<float>();
    if (dtype == "f64") {
      if (auto g = capability::guard_f64()) return std::unexpected(*g);
      return build.template operator()<double>();
    }
    return std::unexpected(errors::unknown_choice(fi::kName, "dtype", dtype, "\"f32\"/\"f64\""));
  });
  return new PyForestInference{unwrap(std::move(r)), n_features, trees.size(), scale,
                               k == fi::Kind::Regressor ? kYUnits : kNoUnits};
}

template <class F>
constexpr size_t arm_index() {
  return std::is_same_v<F, float> ? 0 : 1;
}

// predict_f32 / predict_f64 / predict_proba_f32 / predict_proba_f64.
template <class F, bool kProba>
nb::list fi_predict_method(const PyForestInference& self, nb::handle x, nb::handle rows, nb::handle cols) {
  const RowsArgs a = rows_args(x, rows, cols);
  constexpr bool f32 = std::is_same_v<F, float>;
  const char* method = kProba ? (f32 ? "predict_proba_f32" : "predict_proba_f64")
                              : (f32 ? "predict_f32" : "predict_f64");
  auto r = run_on_device({fi::kName, method}, [&](BufferPool& pool) -> PyResult<std::vector<F>> {
    if (self.arm.index() != arm_index<F>())
      return std::unexpected(errors::import_width(fi::kName, method, f32 ? "f32" : "f64"));
    if constexpr (std::is_same_v<F, double>)
      if (auto g = capability::guard_f64()) return std::unexpected(*g);
    const auto& f = std::get<arm_index<F>()>(self.arm);
    const size_t per_row = kProba ? f.model.n_values : 1;
    const InputRule rule = routed_query(fi::kName, self.n_features, self.scale, self.values);
    return predict_in_row_blocks<F, F>(pool, a.x, a.rows, a.cols, rule,
                                       per_row, [&](BufferPool& p, const DeviceArray<F>& dx, size_t n) {
                                         if constexpr (kProba) return f.predict_proba(p, dx, n, a.cols);
                                         else return f.predict(p, dx, n, a.cols);
                                       });
  });
  return to_list(unwrap(std::move(r)));
}

nb::list fi_class_indices_method(const PyForestInference& self, nb::handle x, nb::handle rows, nb::handle cols) {
  const RowsArgs a = rows_args(x, rows, cols);
  const auto dtype = ingress::float_dtype(a.x);
  using Indices = PyResult<std::vector<uint32_t>>;
  auto r = run_on_device({fi::kName, "predict_class_indices"}, [&](BufferPool& pool) -> Indices {
    return in_width(dtype, [&]<class F>() -> PyResult<std::vector<uint32_t>> {
      if (self.arm.index() != arm_index<F>())
        return std::unexpected(errors::query_dtype(fi::kName));
      if constexpr (std::is_same_v<F, double>)
        if (auto g = capability::guard_f64()) return std::unexpected(*g);
      const auto& f = std::get<arm_index<F>()>(self.arm);
      // Each block's probabilities, rows x n_values values of F, are read back.
      return predict_in_row_blocks<F, uint32_t>(
          pool, a.x, a.rows, a.cols, routed_query(fi::kName, self.n_features), 1,
          [&](BufferPool& p, const DeviceArray<F>& dx, size_t n) { return f.predict_class_indices(p, dx, n, a.cols); },
          f.model.n_values * sizeof(F));
    });
  });
  const std::vector<uint32_t> idx = unwrap(std::move(r));
  return to_list(std::vector<int64_t>(idx.begin(), idx.end()));
}

nb::tuple fi_shap_method(const PyForestInference& self, nb::handle query, nb::handle rows, nb::handle cols) {
  const RowsArgs a = rows_args(query, rows, cols);
  const Width w = self.arm.index() == 0 ? Width::F32 : Width::F64;
  auto r = run_on_device({fi::kName, "shap_values"}, [&](BufferPool& pool) -> PyResult<ts::ShapValues> {
    return in_width(w, [&]<class F>() -> PyResult<ts::ShapValues> {
      if constexpr (std::is_same_v<F, double>)
        if (auto g = capability::guard_f64()) return std::unexpected(*g);
      if (a.cols != self.n_features)
        return std::unexpected(errors::shap_columns("query", "n_features()"));
      auto qv = shap_rows<F>(a.x, "query", fi::kName, a.rows, a.cols);
      if (!qv) return std::unexpected(qv.error());
      auto res = std::get<arm_index<F>()>(self.arm).shap_values(pool, *qv, a.rows);
      if (!res) return std::unexpected(errors::algo_err_to_py(res.error()));
      if (auto ok = shap_in_units<F>(*res, self.values, self.scale, fi::kName); !ok)
        return std::unexpected(ok.error());
      return std::move(*res);
    });
  });
  return shap_tuple(unwrap(std::move(r)));
}

}  // namespace

void register_forest_inference(nb::module_& m) {
  using P = PyForestInference;
  nb::class_<P> cls(m, "ForestInference",
                    "ForestInference\n\n"
                    "A forest trained elsewhere, loaded from flat per-tree arrays, with batched inference on the "
                    "device. Construct it with ForestInference.load_from_arrays (a companion function of the "
                    "Python package extracts the arrays from a trained model); its predictions mirror those of "
                    "the native random-forest classes.");
  registry::append_all(m, "ForestInference");
  cls.def_static("load_from_arrays", &load_from_arrays, nb::arg("children_left").none(),
                 nb::arg("children_right").none(), nb::arg("feature").none(), nb::arg("threshold").none(),
                 nb::arg("value").none(), nb::arg("node_sample_weight").none(), nb::arg("node_counts").none(),
                 nb::arg("n_values").none(), nb::arg("kind").none(), nb::arg("n_features").none(),
                 nb::arg("dtype").none(), nb::rv_policy::take_ownership,
                 nb::sig("def load_from_arrays(children_left, children_right, feature, threshold, value, "
                         "node_sample_weight, node_counts, n_values, kind, n_features, dtype)"),
                 "load_from_arrays(children_left, children_right, feature, threshold, value, node_sample_weight, "
                 "node_counts, n_values, kind, n_features, dtype)\n\n"
                 "Imports a forest from flattened per-tree arrays: node_counts[t] is tree t's node count and the "
                 "per-node arrays are the trees' arrays concatenated in tree order (child indices stay within "
                 "their own tree, a negative left child marks a leaf, a row goes left when x <= threshold); value "
                 "holds n_values entries per node, row-major; node_sample_weight is the per-node weighted sample "
                 "count (the cover of shap_values) or empty. kind is \"classifier\" (n_values = the number of "
                 "classes) or \"regressor\" (n_values = 1); dtype (\"f32\"/\"f64\") picks the device width.");
  cls.def("n_trees", [](const P& self) { return self.n_trees; }, nb::sig("def n_trees(self)"),
          "n_trees(self)\n\nTrees in the imported forest.");
  cls.def("n_features", [](const P& self) { return self.n_features; }, nb::sig("def n_features(self)"),
          "n_features(self)\n\nThe declared feature count.");
  cls.def("predict_f32", &fi_predict_method<float, false>, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def predict_f32(self, x, rows, cols)"),
          "predict_f32(self, x, rows, cols)\n\nRegressor predictions, f32 arm.");
  cls.def("predict_f64", &fi_predict_method<double, false>, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def predict_f64(self, x, rows, cols)"),
          "predict_f64(self, x, rows, cols)\n\nRegressor predictions, f64 arm.");
  cls.def("predict_proba_f32", &fi_predict_method<float, true>, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def predict_proba_f32(self, x, rows, cols)"),
          "predict_proba_f32(self, x, rows, cols)\n\nClassifier probabilities, f32 arm (`rows x n_classes`, "
          "flattened).");
  cls.def("predict_proba_f64", &fi_predict_method<double, true>, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def predict_proba_f64(self, x, rows, cols)"),
          "predict_proba_f64(self, x, rows, cols)\n\nClassifier probabilities, f64 arm.");
  cls.def("predict_class_indices", &fi_class_indices_method, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def predict_class_indices(self, x, rows, cols)"),
          "predict_class_indices(self, x, rows, cols)\n\nClassifier argmax class indices (positions 0 .. "
          "n_values - 1 along the value axis; the first of equal largest probabilities), for `x` of the imported "
          "width; the Python package maps them onto the source model's class labels.");
  cls.def("shap_values", &fi_shap_method, nb::arg("query").none(), nb::arg("rows").none(), nb::arg("cols").none(),
          nb::sig("def shap_values(self, query, rows, cols)"),
          "shap_values(self, query, rows, cols)\n\nPath-dependent TreeSHAP of the query rows (row-major rows x "
          "cols Arrow array of the imported width, cols = n_features()) with the imported node_sample_weight as "
          "the cover. Returns a tuple (phi, expected_value): phi flattened rows x n_features x n_values (row q, "
          "feature f, output k at (q*n_features + f)*n_values + k) and the n_values expected values. Fails when "
          "the import carried no node_sample_weight.");
}

void register_hist_gradient_boosting_classifier(nb::module_& m) {
  register_boost<BoostClassifierSpec>(
      m, "HistGradientBoostingClassifier",
      "HistGradientBoostingClassifier(max_iter=100, learning_rate=0.1, max_depth=6, n_bins=64, "
      "l2_regularization=0.0, min_samples_leaf=20)\n\n"
      "Histogram gradient-boosting classifier: logistic loss for two classes, softmax (one tree per class and "
      "iteration) for more, trees of depth max_depth grown level-wise on the device over n_bins bins per "
      "feature. The defaults are the builder's own; they are checked at fit.");
}

void register_hist_gradient_boosting_regressor(nb::module_& m) {
  register_boost<BoostRegressorSpec>(
      m, "HistGradientBoostingRegressor",
      "HistGradientBoostingRegressor(max_iter=100, learning_rate=0.1, max_depth=6, n_bins=64, "
      "l2_regularization=0.0, min_samples_leaf=20)\n\n"
      "Histogram gradient-boosting regressor (squared error from the mean target), trees of depth max_depth "
      "grown level-wise on the device over n_bins bins per feature. The defaults are the builder's own; they "
      "are checked at fit.");
}

}  // namespace zorv_py::estimators::ensemble
