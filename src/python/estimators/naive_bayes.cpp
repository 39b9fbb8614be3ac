// GaussianNB, MultinomialNB, BernoulliNB, ComplementNB and CategoricalNB:
// the module's class template (`PyClass<Spec>`) over a per-class description
// of the hyperparameters, the builder and the estimator. Everything else (state,
// borrows, lock order, uploads, deferred errors) comes from `common`.
#include "python/estimators/naive_bayes.hpp"

#include <cmath>
#include <limits>

#include "algos/naive_bayes/bernoulli_nb.hpp"
#include "algos/naive_bayes/categorical_nb.hpp"
#include "algos/naive_bayes/complement_nb.hpp"
#include "algos/naive_bayes/gaussian_nb.hpp"
#include "algos/naive_bayes/multinomial_nb.hpp"
#include "device/bridge.hpp"
#include "device/host_parallel.hpp"
#include "python/estimators/common.hpp"
#include "python/registry.hpp"

namespace zorv_py::estimators::naive_bayes {

namespace nb = nanobind;
namespace an = zorv_algos::naive_bayes;
using namespace common;
using zorv_algos::typestate::Fitted;

namespace {

// ---- per-class descriptions ------------------------------------------------------
// Each Spec lists its fitted values (`fitted`) for the check of a new fit:
// GaussianNB scales x to its safe band (its problem maps onto itself under a
// change of units: var_smoothing is relative to the largest variance); the
// count and category models take x as given (a smoothing alpha is added to
// counts, and a binarize threshold compares exactly in any units).

// Log-odds and log-shares: -inf and +inf are meanings (a probability of 0 or 1).
inline constexpr Units kLogOdds = kBothInfinities;

// ---- the settings -------------------------------------------------------------------
// Settings that would make every score NaN are refused as they are
// converted, in the builders' form (common::refusal); the builders check the
// rest at fit.

// var_smoothing and alpha: a smoothing that is not finite makes every score NaN.
double finite_smoothing(nb::handle h, const char* name, std::string_view est) {
  const double v = to_f64(h, name);
  if (!std::isfinite(v)) errors::raise(*refusal(est, name, v, "finite and >= 0"));
  return v;
}
std::optional<double> finite_var_smoothing(nb::handle h, const char* name, std::string_view est) {
  return finite_smoothing(h, name, est);
}
// BernoulliNB's threshold: left out (the Ellipsis default) is 0.0, None is no
// threshold; a NaN threshold would mark every feature absent.
std::optional<double> threshold(nb::handle h, const char* name, std::string_view est) {
  if (h.ptr() == Py_Ellipsis) return 0.0;
  std::optional<double> t = to_opt_f64(h, name);
  if (t && std::isnan(*t)) errors::raise(*refusal(est, name, *t, "a number or None"));
  return t;
}

// The smoothing and the priors of the count models, in parameter order
// around their own settings.
template <class H>
inline constexpr auto kSmoothing = settings<H>(arg("alpha", &H::alpha).converted_by(finite_smoothing),
                                               arg("force_alpha", &H::force_alpha));
template <class H>
inline constexpr auto kPriors = settings<H>(arg("fit_prior", &H::fit_prior), arg("class_prior", &H::class_prior_));

struct GaussianSpec : BuiltFromHyper {
  static constexpr const char* kClass = "GaussianNB";
  static constexpr const char* kName = an::gaussian_nb::kName.data();
  static constexpr const char* kDoc = "Gaussian naive Bayes classifier.";
  static constexpr bool kFitsOnce = true;
  static constexpr Scaling kScaling = kScaleX;
  static constexpr XValues kXValues = XValues::Finite;
  using Hyper = an::gaussian_nb::GaussianNBBuilder;
  static constexpr auto kSettings =
      settings<Hyper>(arg("var_smoothing", &Hyper::var_smoothing).converted_by(finite_var_smoothing),
                      arg("priors", &Hyper::priors_));
  static Hyper defaults() { return {.var_smoothing = an::gaussian_nb::kDefaultVarSmoothing}; }
  template <class F>
  using Est = an::gaussian_nb::GaussianNB<F, Fitted>;
  // The means and standard deviations are in x's units; the score tables'
  // ln var + ln 2 pi is judged finite as it is, in whatever units.
  // The moments as the scores read them (the score tables hold the device
  // means and variances widened): the means in x units; each variance by
  // its standard deviation, in x units, since a variance past F is held
  // through its square root (its scores read ((x - mean) / sd)^2), so that
  // a variance is within the model's reach wherever its root is. epsilon
  // (var_smoothing times the largest feature variance, or the smallest
  // normal f64 where the data have no spread) is the floor inside every
  // variance, checked by its root among theirs; a +inf epsilon stands for
  // one past f64, whose variances are held through their roots.
  template <class F>
  static void fitted(const Est<F>& e, FittedCheck<F>& check) {
    check(e.class_count, kNoUnits);
    check(e.class_log_prior, kLogProbability);
    if (!e.tables) return;
    const auto& t = *e.tables;
    check(t.mean, kXUnits);
    std::vector<double> sd(t.var.size());
    for (size_t i = 0; i < sd.size(); ++i)
      sd[i] = std::isinf(t.var[i]) && !t.sd.empty() ? t.sd[i] : std::sqrt(t.var[i]);
    if (e.epsilon && !std::isinf(*e.epsilon)) sd.push_back(std::sqrt(*e.epsilon));
    check(sd, kXUnits);
    check(t.log_term, kLogValue);
  }
};

struct MultinomialSpec : BuiltFromHyper {
  static constexpr const char* kClass = "MultinomialNB";
  static constexpr const char* kName = an::multinomial_nb::kName.data();
  static constexpr const char* kDoc = "Multinomial naive Bayes classifier for count features.";
  static constexpr bool kFitsOnce = true;
  static constexpr XValues kXValues = XValues::Counts;
  using Hyper = an::multinomial_nb::MultinomialNBBuilder;
  static constexpr auto kSettings = join(kSmoothing<Hyper>, kPriors<Hyper>);
  template <class F>
  using Est = an::multinomial_nb::MultinomialNB<F, Fitted>;
  // Counts carry no units here: log-probabilities, -inf where one is zero.
  template <class F>
  static void fitted(const Est<F>& e, FittedCheck<F>& check) {
    check(e.class_log_prior, kLogProbability);
    check(e.feature_log_prob, kLogProbability);
  }
};

struct BernoulliSpec : BuiltFromHyper {
  static constexpr const char* kClass = "BernoulliNB";
  static constexpr const char* kName = an::bernoulli_nb::kName.data();
  static constexpr const char* kDoc = "Bernoulli naive Bayes classifier for binary (or thresholded) features.";
  static constexpr bool kFitsOnce = true;
  static constexpr XValues kXValues = XValues::Counts;
  using Hyper = an::bernoulli_nb::BernoulliNBBuilder;
  static constexpr auto kSettings =
      join(kSmoothing<Hyper>,
           settings<Hyper>(arg("binarize", &Hyper::binarize).converted_by(threshold).shown_as("...", ellipsis_object)),
           kPriors<Hyper>);
  template <class F>
  using Est = an::bernoulli_nb::BernoulliNB<F, Fitted>;
  // Log-odds of presence: +-inf where a probability is 0 or 1 (alpha = 0).
  template <class F>
  static void fitted(const Est<F>& e, FittedCheck<F>& check) {
    check(e.class_log_prior, kLogProbability);
    check(e.all_absent_log_prob, kLogProbability);
    check(e.feature_log_odds, kLogOdds);
  }
};

struct ComplementSpec : BuiltFromHyper {
  static constexpr const char* kClass = "ComplementNB";
  static constexpr const char* kName = an::complement_nb::kName.data();
  static constexpr const char* kDoc = "Complement naive Bayes classifier for count features.";
  static constexpr bool kFitsOnce = true;
  static constexpr XValues kXValues = XValues::Counts;
  using Hyper = an::complement_nb::ComplementNBBuilder;
  static constexpr auto kSettings =
      join(kSmoothing<Hyper>, kPriors<Hyper>, settings<Hyper>(arg("norm", &Hyper::norm)));
  template <class F>
  using Est = an::complement_nb::ComplementNB<F, Fitted>;
  // Weights from log-shares of the complement counts: +-inf where a share
  // is 0 (alpha = 0).
  template <class F>
  static void fitted(const Est<F>& e, FittedCheck<F>& check) {
    check(e.class_log_prior, kLogProbability);
    check(e.feature_weights, kLogOdds);
  }
};

// CategoricalNB's minimum category counts: None, one count or a count a
// feature; anything else is refused with the class's own text.
an::categorical_nb::MinCategories min_categories(nb::handle h, const char* name, std::string_view) {
  if (h.is_none()) return {};
  if (auto one = try_u64(h)) return *one;
  if (auto list = try_u64_list(h)) return std::move(*list);
  refuse_past_u64(h, name);
  refuse_items_past_u64(h, name);
  // The min_categories text names the class ("CategoricalNB: min_categories
  // must be ..."); every other text says kName.
  errors::raise(errors::min_categories_type("CategoricalNB"));
}

struct CategoricalSpec : BuiltFromHyper {
  static constexpr const char* kClass = "CategoricalNB";
  static constexpr const char* kName = an::categorical_nb::kName.data();
  static constexpr const char* kDoc = "Categorical naive Bayes classifier for features holding category indices.";
  static constexpr bool kFitsOnce = true;
  static constexpr XValues kXValues = XValues::Finite;
  using Hyper = an::categorical_nb::CategoricalNBBuilder;
  static constexpr auto kSettings = join(
      kSmoothing<Hyper>, kPriors<Hyper>,
      settings<Hyper>(
          arg("min_categories", &Hyper::min_categories_).converted_by(min_categories).shown_as("None", none_object)));
  template <class F>
  using Est = an::categorical_nb::CategoricalNB<F, Fitted>;
  // Category indices carry no units: counts and log-probabilities.
  template <class F>
  static void fitted(const Est<F>& e, FittedCheck<F>& check) {
    check(e.class_count, kNoUnits);
    check(e.class_log_prior, kLogProbability);
    if (e.category_log_prob)
      for (const auto& table : *e.category_log_prob) check(table, kLogProbability);
  }
};

// ---- the class ------------------------------------------------------------------------
// Every class of the family is a `PyClass` over its Spec and fits once.

// The rule of a query on a fitted model: its columns and values, the units
// its data was fitted in and how the answer moves with them.
template <class Spec, class Est, class State>
InputRule nb_query_rule(const Est& est, const State& state, const Units& out = {}) {
  InputRule rule = query_rule(Spec::kName, est.n_features, Spec::kXValues);
  rule.scale = state.scale;
  rule.out = out;
  return rule;
}

enum class Kind { Proba, LogProba };

// The probabilities or log-probabilities of width F.
template <class Spec, class F, Kind K>
nb::list proba_method(PyClass<Spec>& self, nb::handle x, nb::handle rows_o, nb::handle cols_o) {
  return to_list(query<F>(
      self, x, rows_o, cols_o, K == Kind::Proba ? "predict_proba" : "predict_log_proba",
      [&](const auto& est, BufferPool& pool, const QueryArgs& a) {
        const size_t nc = est.classes_.size();
        // The discrete models' device product holds one F per class a row.
        return predict_in_row_blocks<F, F>(
            pool, a.x, a.rows, a.cols,
            nb_query_rule<Spec>(est, self.state, K == Kind::LogProba ? kLogProbability : kNoUnits), nc,
            a.result<F>(), [&](BufferPool& p, std::span<const F> xb, size_t r) {
              return K == Kind::Proba ? est.predict_proba_host(p, xb, r, a.cols)
                                      : est.predict_log_proba_host(p, xb, r, a.cols);
            },
            nc * sizeof(F));
      }));
}

// The labels of converted arguments by a model of width F, handed out as
// `h` (a list, or kept on the host by `score`).
template <class Spec>
auto labels_body(PyClass<Spec>& self, Handout h) {
  return [&self, h]<class F>(const auto& est, BufferPool& pool, const QueryArgs& a) {
    return predict_in_row_blocks<F, int32_t>(
        pool, a.x, a.rows, a.cols, nb_query_rule<Spec>(est, self.state), 1, a.result<int32_t>(h),
        [&](BufferPool& p, std::span<const F> xb, size_t r) { return est.predict_labels_host(p, xb, r, a.cols); },
        est.classes_.size() * sizeof(F));
  };
}

// The labels, in either fitted width.
template <class Spec>
nb::list predict_labels_method(PyClass<Spec>& self, nb::handle x, nb::handle rows_o, nb::handle cols_o) {
  return to_list(query_fitted_width(self, x, rows_o, cols_o, "predict", labels_body(self, Handout::List)));
}

// The true labels of `score`: Float32 or Float64, read in place through the
// shared value reader, so a sliced array, nulls or a non-finite label are
// refused as the same defect in `x` would be; then held to the rule of fit's
// labels, so a label that is not a whole number is refused as fit refuses it.
std::vector<int32_t> labels_as_i32(std::string_view estimator, const ArrayRef& y) {
  const auto dtype = ingress::float_dtype(y);
  auto convert = [&]<class T>() {
    // The shared value reader: unsliced, null-free, aligned and finite.
    const std::span<const T> vals = unwrap(check_values<T>(y, "y", XValues::Finite, false, true));
    auto labels = an::nb_common::score_labels<T>(estimator, vals);
    if (!labels) errors::raise(errors::algo_err_to_py(std::move(labels.error())));
    return std::move(*labels);
  };
  return dtype == ingress::FloatDtype::F32 ? convert.template operator()<float>() : convert.template operator()<double>();
}

template <class Spec>
double score_method(PyClass<Spec>& self, nb::handle x, nb::handle y, nb::handle rows_o, nb::handle cols_o) {
  SharedBorrow borrow(self.flag);
  // The arguments in fit's order: rows, cols, x's import, then y's.
  const QueryArgs args{rows_args(x, rows_o, cols_o), "score"};
  const ArrayRef ya = ingress::capsule_to_array(y);
  using Labels = PyResult<std::vector<int32_t>>;
  auto body = labels_body(self, Handout::Vector);
  auto pred = unwrap(run_on_device({Spec::kName, "score"}, [&](BufferPool& pool) -> Labels {
    const auto w = self.state.width();
    if (!w) return std::unexpected(errors::not_fitted(Spec::kName, "predict"));
    return in_width(*w, [&]<class F>() -> Labels {
      return body.template operator()<F>(*self.template fitted<F>(), pool, args);
    });
  }));
  auto truth = labels_as_i32(Spec::kName, ya);
  auto acc = an::nb_common::accuracy_score(pred, truth);
  if (!acc) errors::raise({PyExcKind::ValueError, acc.error()});
  return *acc;
}

// Registers the ten methods shared by the family. `fit_doc` follows the
// text signature of `fit`.
template <class Spec>
void add_methods(Class<Spec>& cls, const char* fit_doc) {
  auto fit = &fit_xy<Spec>;
  if (fit_doc)
    cls.def("fit", fit, nb::arg("x").none(), nb::arg("y").none(), nb::arg("rows").none(), nb::arg("cols").none(),
            nb::sig("def fit(self, x, y, rows, cols)"), fit_doc);
  else
    cls.def("fit", fit, nb::arg("x").none(), nb::arg("y").none(), nb::arg("rows").none(), nb::arg("cols").none(),
            nb::sig("def fit(self, x, y, rows, cols)"));
  cls.def("predict_labels", &predict_labels_method<Spec>, nb::arg("x").none(), nb::arg("rows").none(), nb::arg("cols").none(),
          nb::sig("def predict_labels(self, x, rows, cols)"));
  cls.def("predict_proba_f32", &proba_method<Spec, float, Kind::Proba>, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def predict_proba_f32(self, x, rows, cols)"));
  cls.def("predict_proba_f64", &proba_method<Spec, double, Kind::Proba>, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def predict_proba_f64(self, x, rows, cols)"));
  cls.def("predict_log_proba_f32", &proba_method<Spec, float, Kind::LogProba>, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def predict_log_proba_f32(self, x, rows, cols)"));
  cls.def("predict_log_proba_f64", &proba_method<Spec, double, Kind::LogProba>, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def predict_log_proba_f64(self, x, rows, cols)"));
  cls.def("score", &score_method<Spec>, nb::arg("x").none(), nb::arg("y").none(), nb::arg("rows").none(), nb::arg("cols").none(),
          nb::sig("def score(self, x, y, rows, cols)"));
  cls.def("classes_", &classes_or_empty<Spec>, nb::sig("def classes_(self)"));
  add_state_methods(cls);
}

const char* kFitDocWithData =
    "Fits the model to a row-major rows x cols matrix `x` and its labels `y` (Arrow arrays of one float "
    "width, Float32 or Float64); the width of `x` fixes the width of the fitted model. Returns None.";

// The class of Spec, registered whole.
template <class Spec>
void register_nb(nb::module_& m, const char* fit_doc) {
  auto cls = declared_class<Spec>(m);
  add_methods<Spec>(cls, fit_doc);
}

}  // namespace

void register_gaussian_nb(nb::module_& m) { register_nb<GaussianSpec>(m, kFitDocWithData); }

void register_multinomial_nb(nb::module_& m) { register_nb<MultinomialSpec>(m, kFitDocWithData); }

void register_bernoulli_nb(nb::module_& m) { register_nb<BernoulliSpec>(m, nullptr); }

void register_complement_nb(nb::module_& m) { register_nb<ComplementSpec>(m, nullptr); }

void register_categorical_nb(nb::module_& m) { register_nb<CategoricalSpec>(m, nullptr); }

}  // namespace zorv_py::estimators::naive_bayes
