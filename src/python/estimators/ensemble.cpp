// RandomForestClassifier, RandomForestRegressor and the two
// HistGradientBoosting classes: the class template `PyClass<Spec>` over the
// per-class estimator, builder and predictions; each fits once. State,
// borrows, lock order, uploads and deferred errors come from `common`; the
// fitted attributes live on the host, so their accessors take no pool lock.
// (ForestInference, a forest loaded from arrays, is forest_inference.cpp.)
// The forests' `shap_values` compute TreeSHAP on the host under the pool
// lock. The regressors hold their targets normalised by a power of two (see
// "units"), and every prediction and SHAP value goes back to the user's units
// through the range check.
#include "python/estimators/ensemble.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <variant>

#include "algos/ensemble/hist_gradient_boosting_classifier.hpp"
#include "algos/ensemble/hist_gradient_boosting_regressor.hpp"
#include "algos/ensemble/random_forest_classifier.hpp"
#include "algos/ensemble/random_forest_regressor.hpp"
#include "core/format.hpp"
#include "python/estimators/common.hpp"
#include "python/estimators/trees.hpp"
#include "python/registry.hpp"

namespace zorv_py::estimators::ensemble {

namespace nb = nanobind;
namespace ae = zorv_algos::ensemble;
using namespace common;
using ae::MaxFeatures;
using zorv_algos::typestate::Fitted;

namespace {

// The name the max_features texts give the forests (both classes).
constexpr const char* kForestName = "random_forest";

// max_features as passed: None (the builder's default), a named rule or a
// count, or a fraction of the columns (resolved to a count at fit).
using MaxFeaturesArg = std::variant<std::monostate, MaxFeatures, double>;

// A forest's constructor values: its builder's, with max_features as passed.
template <class Builder>
struct ForestPyHyper : Builder {
  MaxFeaturesArg max_features_arg;
};

// None keeps the builder's default; a string, an int (a count) or a float in
// (0, 1] (a fraction of the columns).
MaxFeaturesArg max_features(nb::handle h, const char*, std::string_view) {
  if (h.is_none()) return {};
  if (PyUnicode_Check(h.ptr())) {
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(h.ptr(), &len);
    if (!utf8) nb::raise_python_error();
    const std::string s(utf8, size_t(len));
    if (s == "all") return MaxFeatures::all();
    if (s == "sqrt") return MaxFeatures::sqrt();
    if (s == "log2") return MaxFeatures::log2();
    errors::raise(errors::max_features_string(kForestName, s));
  }
  if (PyIndex_Check(h.ptr())) {
    // A count: every int up to 2^64 - 1 (past that, the overflow refusal),
    // never taken for a fraction.
    refuse_past_u64(h, "max_features");
    if (auto k = try_u64(h); k && *k > 0) return MaxFeatures::of(*k);
    int overflow = 0;
    nb::object idx = nb::steal(PyNumber_Index(h.ptr()));
    const long long k = idx.is_valid() ? PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow) : 0;
    if (!idx.is_valid() || PyErr_Occurred()) PyErr_Clear();
    if (idx.is_valid() && overflow == 0) {
      if (k < 1)
        errors::raise(errors::max_features_count(kForestName, k));
      return MaxFeatures::of(uint64_t(k));
    }
  }
  const double f = PyFloat_AsDouble(h.ptr());
  if (f == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    errors::raise(errors::max_features_type(kForestName));
  }
  if (!(f > 0.0 && f <= 1.0))
    errors::raise(errors::max_features_fraction(kForestName, f));
  return f;
}

// ---- per-class descriptions ---------------------------------------------------------

// The settings of both forests and of both boosting classes.
template <class H>
inline constexpr auto kForestSettings = settings<H>(
    arg("n_estimators", &H::n_estimators), arg("max_depth", &H::max_depth), arg("n_bins", &H::n_bins),
    arg("max_features", &H::max_features_arg).converted_by(max_features).shown_as("None", none_object),
    arg("min_samples_split", &H::min_samples_split), arg("min_samples_leaf", &H::min_samples_leaf),
    arg("bootstrap", &H::bootstrap), arg("oob_score", &H::oob_score), arg("seed", &H::seed));
template <class H>
inline constexpr auto kBoostSettings =
    settings<H>(arg("max_iter", &H::max_iter), arg("learning_rate", &H::learning_rate),
                arg("max_depth", &H::max_depth), arg("n_bins", &H::n_bins),
                arg("l2_regularization", &H::l2_regularization), arg("min_samples_leaf", &H::min_samples_leaf));

// A forest's builder from the stored hyperparameters: a fraction of the
// columns becomes a count of at least one feature.
template <class Builder>
Builder forest_builder(const ForestPyHyper<Builder>& h, size_t cols) {
  Builder b = h;
  if (const auto* named = std::get_if<MaxFeatures>(&h.max_features_arg)) b.max_features = *named;
  if (const auto* fraction = std::get_if<double>(&h.max_features_arg)) {
    const double k = std::trunc(double(cols) * *fraction);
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
  const auto v = check.read(a);
  if (v && may_leave_width<F>(*v, units, check.scale())) check(*v, units, what);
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
Refusal f32_settings(std::string_view est, const ae::ForestHyper& h) {
  return first_refusal({outside_f32(est, "min_samples_split", h.min_samples_split),
                        outside_f32(est, "min_samples_leaf", h.min_samples_leaf)});
}
Refusal f32_settings(std::string_view est, const ae::BoostHyper& h) {
  return first_refusal({outside_f32(est, "learning_rate", h.learning_rate),
                        outside_f32(est, "l2_regularization", h.l2_regularization)});
}

// The builder of class Spec from its stored hyperparameters, for `cols`
// features (a boosting class keeps its builder itself).
template <class Spec>
typename Spec::Builder settings_of(const ForestPyHyper<typename Spec::Builder>& h, size_t cols) {
  return forest_builder<typename Spec::Builder>(h, cols);
}
template <class Spec>
const typename Spec::Builder& settings_of(const typename Spec::Builder& h, size_t) {
  return h;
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
// float32 cannot hold. A regressor holds its targets normalised, and its
// leaf values, predictions and SHAP values are in the targets' units; a
// classifier's are class shares or raw scores.
template <class Self, class B, bool Regressor>
struct TreeEnsembleSpec {
  using Builder = B;
  static constexpr bool kRegressor = Regressor;
  static constexpr bool kFitsOnce = true;
  static constexpr XValues kXValues = XValues::Routed;
  static constexpr Scaling kScaling = Regressor ? kScaleTargets : kNoScaling;
  static constexpr Units kValues = Regressor ? kYUnits : kNoUnits;
  template <class F, class H>
  static auto make(const H& h, const Scale&, size_t, size_t cols) {
    return settings_of<Self>(h, cols).template build<F>();
  }
  template <class F, class H>
  static Refusal limits(const H& h, size_t, size_t cols) {
    return f32_refusal<Self, F>(h, cols);
  }
};

// The forests: their builder's settings with max_features as passed.
template <class Self, class B, bool Regressor>
struct ForestSpec : TreeEnsembleSpec<Self, B, Regressor> {
  using Hyper = ForestPyHyper<B>;
  static constexpr auto kSettings = kForestSettings<Hyper>;
  template <class F, class E>
  static void fitted(const E& e, FittedCheck<F>& check) {
    forest_fitted(e, check, Self::kValues);
  }
};

// The boosting classes: their builder is their Hyper.
template <class Self, class B, bool Regressor>
struct BoostSpec : TreeEnsembleSpec<Self, B, Regressor> {
  using Hyper = B;
  static constexpr auto kSettings = kBoostSettings<Hyper>;
  template <class F, class E>
  static void fitted(const E& e, FittedCheck<F>& check) {
    boost_fitted(e, check, Self::kValues);
  }
};

namespace rfc = ae::random_forest_classifier;
namespace rfr = ae::random_forest_regressor;
namespace hgbc = ae::hist_gradient_boosting_classifier;
namespace hgbr = ae::hist_gradient_boosting_regressor;

struct ClassifierSpec : ForestSpec<ClassifierSpec, rfc::RandomForestClassifierBuilder, false> {
  static constexpr const char* kClass = "RandomForestClassifier";
  static constexpr const char* kName = rfc::kName.data();
  template <class F>
  using Est = rfc::RandomForestClassifier<F, Fitted>;
  static constexpr const char* kDoc =
      "Random-forest classifier grown on the device over binned features (Gini-type splits); max_features is "
      "\"sqrt\" (the default), \"log2\", \"all\", a count, or a fraction of the columns.";
};

struct RegressorSpec : ForestSpec<RegressorSpec, rfr::RandomForestRegressorBuilder, true> {
  static constexpr const char* kClass = "RandomForestRegressor";
  static constexpr const char* kName = rfr::kName.data();
  template <class F>
  using Est = rfr::RandomForestRegressor<F, Fitted>;
  static constexpr const char* kDoc =
      "Random-forest regressor grown on the device over binned features (squared-error splits); max_features is "
      "\"all\" (the default), \"sqrt\", \"log2\", a count, or a fraction of the columns.";
};

struct BoostClassifierSpec : BoostSpec<BoostClassifierSpec, hgbc::HistGradientBoostingClassifierBuilder, false> {
  static constexpr const char* kClass = "HistGradientBoostingClassifier";
  static constexpr const char* kName = hgbc::kName.data();
  template <class F>
  using Est = hgbc::HistGradientBoostingClassifier<F, Fitted>;
  static constexpr const char* kDoc =
      "Histogram gradient-boosting classifier: logistic loss for two classes, softmax (one tree per class and "
      "iteration) for more, trees of depth max_depth grown level-wise on the device over n_bins bins per "
      "feature. The defaults are the builder's own; they are checked at fit.";
};

struct BoostRegressorSpec : BoostSpec<BoostRegressorSpec, hgbr::HistGradientBoostingRegressorBuilder, true> {
  static constexpr const char* kClass = "HistGradientBoostingRegressor";
  static constexpr const char* kName = hgbr::kName.data();
  template <class F>
  using Est = hgbr::HistGradientBoostingRegressor<F, Fitted>;
  static constexpr const char* kDoc =
      "Histogram gradient-boosting regressor (squared error from the mean target), trees of depth max_depth "
      "grown level-wise on the device over n_bins bins per feature. The defaults are the builder's own; they "
      "are checked at fit.";
};

// The classifiers predict probabilities and labels, the regressors values
// (their units: each Spec's kValues).
template <class Spec>
constexpr bool is_classifier() {
  return !Spec::kRegressor;
}


// A prediction of width F (probabilities or values): rows run in blocks that
// fit the device's bindings.
template <class Spec, class F>
nb::list predict_method(PyClass<Spec>& self, nb::handle x, nb::handle rows, nb::handle cols) {
  const char* name = is_classifier<Spec>() ? "predict_proba" : "predict";
  return to_list(query<F>(
      self, x, rows, cols, name, [&](const typename Spec::template Est<F>& e, BufferPool& pool, const QueryArgs& a) {
        size_t per_row = 1;
        if constexpr (is_classifier<Spec>()) per_row = e.n_classes;
        const InputRule rule = routed_query(Spec::kName, e.model_->n_features, self.state.scale, Spec::kValues);
        return predict_in_row_blocks<F, F>(pool, a.x, a.rows, a.cols, rule, per_row, a.result<F>(),
                                           [&](BufferPool& p, const DeviceArray<F>& dx, size_t n) {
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
      []<class Est>(const Est& e, BufferPool& pool, const QueryArgs& a) -> PyResult<std::vector<int32_t>> {
        using F = width_of_est<Spec, Est>;
        // The labels come from a block's probabilities, rows x n_classes values of F.
        return predict_in_row_blocks<F, int32_t>(
            pool, a.x, a.rows, a.cols, routed_query(Spec::kName, e.model_->n_features), 1, a.result<int32_t>(),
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
      if (auto ok = admit_shap(Spec::kName, query_rows, e.model_->n_features, e.model_->n_values); !ok)
        return std::unexpected(ok.error());
      ts::ShapValues v = e.shap_values(pool, shap_widened<F>(*xt), train_rows, shap_widened<F>(*qv), query_rows);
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
void add_fit_and_predictions(Class<Spec>& cls) {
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
void register_forest(nb::module_& m) {
  auto cls = declared_class<Spec>(m);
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
void register_boost(nb::module_& m) {
  auto cls = declared_class<Spec>(m);
  add_fit_and_predictions(cls);
  add_state_methods(cls);
}

}  // namespace

void register_random_forest_classifier(nb::module_& m) { register_forest<ClassifierSpec>(m); }

void register_random_forest_regressor(nb::module_& m) { register_forest<RegressorSpec>(m); }


void register_hist_gradient_boosting_classifier(nb::module_& m) { register_boost<BoostClassifierSpec>(m); }

void register_hist_gradient_boosting_regressor(nb::module_& m) { register_boost<BoostRegressorSpec>(m); }

}  // namespace zorv_py::estimators::ensemble
