// LinearRegression, Ridge, Lasso, ElasticNet, LogisticRegression,
// MBSGDClassifier, MBSGDRegressor, LinearSVC and LinearSVR: the module's class
// template (`PyClass<Spec>`) over a per-class description of the
// hyperparameters, the option strings and the builder. Everything else
// (state, borrows, lock order, uploads, deferred errors) comes from `common`.
//
// Every fit and prediction takes its input through the module's input check
// (x and y finite), so NaN and infinity are refused before any device work.
// The constructors refuse the settings that would make no model (an infinite
// penalty or bound, a tol that is not finite or negative, a count of 0); the
// builders' own checks and the option strings wait for the fit.
// Predictions run in row blocks that fit the device's largest storage
// binding; the dense regressors' predictions and LinearSVC's labels come back
// as Arrow arrays.
#include "python/estimators/linear.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>

#include "algos/linear/elastic_net.hpp"
#include "algos/linear/lasso.hpp"
#include "algos/linear/linear_regression.hpp"
#include "algos/linear/linear_svc.hpp"
#include "algos/linear/linear_svr.hpp"
#include "algos/linear/logistic.hpp"
#include "algos/linear/mbsgd_classifier.hpp"
#include "algos/linear/mbsgd_regressor.hpp"
#include "algos/linear/ridge.hpp"
#include "algos/linear/sgd_config.hpp"
#include "core/format.hpp"
#include "device/host_parallel.hpp"
#include "prims/cholesky.hpp"
#include "prims/sgd.hpp"
#include "python/capability.hpp"
#include "python/egress.hpp"
#include "python/estimators/common.hpp"
#include "python/registry.hpp"

namespace zorv_py::estimators::linear {

namespace nb = nanobind;
namespace al = zorv_algos::linear;
namespace sc = zorv_algos::linear::sgd_config;
using namespace common;
using zorv_algos::error::AlgoError;
using zorv_algos::error::BuildError;
using zorv_algos::error::BuildResult;
using zorv_algos::typestate::Fitted;
using zorv_device::device_array::ScopedArray;

namespace {

// ---- conversions ------------------------------------------------------------------

// ---- settings in the data's units ----------------------------------------------
// Every class of the family maps exactly onto itself under a change of the
// data's units, so its fit sees its data normalised (units.hpp: x
// multiplied by 2^p, y by 2^q, Scale{p, q}) and its Spec's `make` takes its
// settings to those units in double (setting_in_fit_units, each with its
// units), before the builder rounds any of them to F:
//   LinearRegression    no settings                                 x, y
//   Ridge               alpha·2^(2p)                                 x, y
//   Lasso               alpha·2^(p+q)   (½n‖r‖² against alpha·‖w‖₁)  x, y
//   ElasticNet          alpha·2^(2k)    (its L1 part moves as x·y, its
//                                        L2 part as x²: one k = p = q)  together
//   LogisticRegression  C·2^(−2p)       (the intercept unpenalised)  x (y: labels)
//   LinearSVC           C·2^(−2p), intercept_scaling·2^p             x (y: labels)
//   LinearSVR           C·2^(−2p), intercept_scaling·2^p, epsilon·2^q  x, y
//   MBSGDClassifier     as given; the solver takes each step's rates,
//   MBSGDRegressor      L1 level and epsilon to the data's units
//                       (sgd::step_units), which keeps every schedule,
//                       penalty and the unpenalised intercept exact    x (labels) / x, y
// (The SVMs penalise their intercept weight like the others: the column
// intercept_scaling moves as x so that its weight moves as the others do.)
// Coefficients move as y over x, intercepts as y; a classifier's y exponent
// is 0. The stopping tests then act on normalised data: the duality gap is
// relative to ‖y‖², the L-BFGS tests relative or on unit-free losses, the
// SGD test relative to max(|w|, 1) of the normalised weights.

// The estimator of `converted` (the builder with the settings in the data's
// units), after the builder's own checks of `passed` (the same builder with
// the settings as the user passed them: its texts name those values) and
// the range check `range` of the converted settings, in that order.
template <class F, class Builder>
auto built(const Builder& passed, Refusal range, const Builder& converted)
    -> PyResult<typename decltype(converted.template build<F>())::value_type> {
  if (auto ok = passed.template build<F>(); !ok) return std::unexpected(errors::build_err_to_py(ok.error()));
  if (range) return std::unexpected(std::move(*range));
  auto r = converted.template build<F>();
  if (!r) return std::unexpected(errors::build_err_to_py(r.error()));
  return std::move(*r);
}

// How the family's settings are held: rounded to the fit's width by the
// builder (a penalty or a rate past a double's range refused), the same for
// a penalty whose value past a double's range is a meaning (no penalty
// left, or one that holds every coefficient at 0), and the SVMs' C, kept in
// double, whose 0 would be an infinite penalty.
inline constexpr SettingRange kRounded{.held = Held::InWidth};
inline constexpr SettingRange kRoundedUnbounded{.held = Held::InWidth, .overflow_refused = false};
inline constexpr SettingRange kSvmC{.held = Held::InDouble, .underflow_refused = true};

// The fitted coefficients are in y's units over x's (kYPerX), the
// intercepts and the predictions in y's (kYUnits). A classifier's labels are
// never scaled (its y exponent is 0): its weights move like 1/x, its
// intercepts carry no units.
inline constexpr std::string_view kCoefWhat = "the coefficients";

// The backstop list of every linear model, its coefficients and intercepts:
// each Spec of the family derives it.
struct LinearFitted {
  template <class F, class E>
  static void fitted(const E& e, FittedCheck<F>& check) {
    check(e.coef_, kYPerX, kCoefWhat);
    check(e.intercept_, kYUnits, kCoefWhat);
  }
};

// ---- per-class descriptions ------------------------------------------------------

struct LinearRegressionSpec : LinearFitted {
  static constexpr const char* kName = "linear_regression";
  static constexpr const char* kType = "LinearRegression<F, Fitted>";
  static constexpr Scaling kScaling = kScaleXY;
  struct Hyper {
    bool fit_intercept = true;
  };
  template <class F>
  using Est = al::LinearRegression<F, Fitted>;
  // Up to 256 rows and features the direct SVD takes at most 64 in the
  // smaller dimension; past that the Gram route refuses more than 64
  // features itself.
  template <class F>
  static Refusal limits(const Hyper&, size_t rows, size_t cols) {
    constexpr size_t most = al::kGramMaxDim, direct = al::kDirectSvdBound;
    if (std::max(rows, cols) > direct || std::min(rows, cols) <= most) return std::nullopt;
    return errors::features_for_rows(kName, most, most + 1, direct, cols, rows);
  }
  template <class F>
  static PyResult<al::LinearRegression<F>> make(const Hyper& h, const Scale&) {
    al::LinearRegressionBuilder b;
    b.fit_intercept = h.fit_intercept;
    return b.make<F>();
  }
};

struct RidgeSpec : LinearFitted {
  static constexpr const char* kName = "ridge";
  static constexpr const char* kType = "Ridge<F, Fitted>";
  static constexpr Scaling kScaling = kScaleXY;
  struct Hyper {
    double alpha = 1.0;
    bool fit_intercept = true;
  };
  template <class F>
  using Est = al::Ridge<F, Fitted>;
  // The one-workgroup solve takes at most 64 unknowns.
  template <class F>
  static Refusal limits(const Hyper&, size_t, size_t cols) {
    constexpr size_t most = zorv_prims::cholesky::kWorkgroup;
    if (cols <= most) return std::nullopt;
    return errors::fits_at_most(kName, most, "features", cols);
  }
  // The penalty weighs the squared weights against the squared residuals:
  // alpha carries the units of x squared.
  template <class F>
  static PyResult<al::Ridge<F>> make(const Hyper& h, const Scale& s) {
    al::RidgeBuilder b;
    b.alpha = h.alpha;
    b.fit_intercept = h.fit_intercept;
    al::RidgeBuilder in_units = b;
    const FitSetting alpha = setting_in_fit_units<F>(kName, "alpha", h.alpha, kXSquared, s, kRounded);
    in_units.alpha = alpha.value;
    return built<F>(b, alpha.refusal, in_units);
  }
};

struct LassoSpec : LinearFitted {
  static constexpr const char* kName = "lasso";
  static constexpr const char* kType = "Lasso<F, Fitted>";
  static constexpr Scaling kScaling = kScaleXY;
  struct Hyper {
    double alpha = 1.0;
    bool fit_intercept = true;
    size_t max_iter = 1000;
    double tol = 1e-4;
  };
  template <class F>
  using Est = al::Lasso<F, Fitted>;
  // (1/2n)‖y − Xw‖² against alpha·‖w‖₁: alpha carries the units of x times
  // y. An alpha past a double's range holds every coefficient at 0.
  template <class F>
  static PyResult<al::Lasso<F>> make(const Hyper& h, const Scale& s) {
    al::LassoBuilder b;
    b.alpha = h.alpha;
    b.fit_intercept = h.fit_intercept;
    b.max_iter = h.max_iter;
    b.tol = h.tol;
    al::LassoBuilder in_units = b;
    const FitSetting alpha = setting_in_fit_units<F>(kName, "alpha", h.alpha, kXTimesY, s, kRoundedUnbounded);
    in_units.alpha = alpha.value;
    return built<F>(b, alpha.refusal, in_units);
  }
};

struct ElasticNetSpec : LinearFitted {
  static constexpr const char* kName = "elastic_net";
  static constexpr const char* kType = "ElasticNet<F, Fitted>";
  static constexpr Scaling kScaling = kScaleTogether;
  struct Hyper {
    double alpha = 1.0;
    double l1_ratio = 0.5;
    bool fit_intercept = true;
    size_t max_iter = 1000;
    double tol = 1e-4;
  };
  template <class F>
  using Est = al::ElasticNet<F, Fitted>;
  // The L1 part carries x·y, the L2 part x²: with x and y in one unit both
  // are alpha times its square, and the coefficients are free of it.
  template <class F>
  static PyResult<al::ElasticNet<F>> make(const Hyper& h, const Scale& s) {
    al::ElasticNetBuilder b;
    b.alpha = h.alpha;
    b.l1_ratio = h.l1_ratio;
    b.fit_intercept = h.fit_intercept;
    b.max_iter = h.max_iter;
    b.tol = h.tol;
    al::ElasticNetBuilder in_units = b;
    const FitSetting alpha = setting_in_fit_units<F>(kName, "alpha", h.alpha, kXTimesY, s, kRoundedUnbounded);
    in_units.alpha = alpha.value;
    return built<F>(b, alpha.refusal, in_units);
  }
};

struct LogisticSpec : LinearFitted {
  static constexpr const char* kName = "logistic_regression";
  static constexpr const char* kType = "LogisticRegression<F, Fitted>";
  static constexpr Scaling kScaling = kScaleX;
  struct Hyper {
    double c = 1.0;
    bool fit_intercept = true;
    size_t max_iter = 100;
    double tol = 1e-4;
  };
  template <class F>
  using Est = al::LogisticRegression<F, Fitted>;
  // The penalty ‖W‖²/(2C·n) against the mean cross-entropy (free of units):
  // C carries the inverse square of x's units. A C past a double's range
  // leaves no penalty; one that falls to 0 would be an infinite penalty.
  template <class F>
  static PyResult<al::LogisticRegression<F>> make(const Hyper& h, const Scale& s) {
    al::LogisticRegressionBuilder b;
    b.c = h.c;
    b.fit_intercept = h.fit_intercept;
    b.max_iter = h.max_iter;
    b.tol = h.tol;
    al::LogisticRegressionBuilder in_units = b;
    constexpr SettingRange kC{.held = Held::InWidth, .overflow_refused = false, .underflow_refused = true};
    const FitSetting c = setting_in_fit_units<F>(kName, "C", h.c, kPerXSquared, s, kC);
    in_units.c = c.value;
    return built<F>(b, c.refusal, in_units);
  }
  template <class F>
  static size_t proba_columns(const Est<F>& e) {
    return e.n_classes;
  }
};

// The constructor values of both SVM classes; the strings stay verbatim
// until fit.
struct SvmPyHyper {
  std::string loss, penalty;
  al::SvmHyper numbers;  // every field but the two options
  double epsilon = 0.0;  // the regressor's
};
struct SvmOptions {
  sc::Loss loss;
  sc::Penalty penalty;
};
inline BuildResult<SvmOptions> parse_svm(const SvmPyHyper& h) {
  ZORV_TRY(auto loss, sc::parse_loss(h.loss));
  ZORV_TRY(auto penalty, sc::parse_penalty(h.penalty));
  return SvmOptions{loss, penalty};
}
// The SVM settings in the data's units: ½‖w̃‖² against C·Σ (squared
// residuals of y, or of unit-free margins) makes C carry x^−2 (the weights
// carry y/x); the intercept column moves as x, so that the intercept
// (intercept_scaling times its weight) moves as y; the tube as y. C and
// epsilon stay in double through the fit, the column is rounded to F.
inline al::SvmHyper svm_hyper_of(const SvmPyHyper& h, const SvmOptions& o) {
  al::SvmHyper out = h.numbers;
  out.loss = o.loss;
  out.penalty = o.penalty;
  return out;
}
// The same in the data's units (`epsilon`, the regressor's, converted in
// place), and the range check of the converted values in parameter order.
template <class F>
inline Refusal svm_in_units(std::string_view est, const SvmPyHyper& h, const Scale& s, al::SvmHyper& out,
                            double* epsilon) {
  const FitSetting c = setting_in_fit_units<F>(est, "C", h.numbers.C, kPerXSquared, s, kSvmC);
  const FitSetting column =
      setting_in_fit_units<F>(est, "intercept_scaling", h.numbers.intercept_scaling, kXUnits, s, kRounded);
  out.C = c.value;
  out.intercept_scaling = column.value;
  Refusal r = c.refusal;
  if (epsilon) {
    const FitSetting tube =
        setting_in_fit_units<F>(est, "epsilon", h.epsilon, kYUnits, s, {.held = Held::InDouble});
    *epsilon = tube.value;
    if (!r) r = tube.refusal;
  }
  if (!r) r = column.refusal;
  return r;
}

struct LinearSvcSpec : LinearFitted {
  static constexpr const char* kName = "linear_svc";
  static constexpr const char* kType = "LinearSVC<F, Fitted>";
  static constexpr bool kFitsOnce = true;
  static constexpr Scaling kScaling = kScaleX;
  using Hyper = SvmPyHyper;
  using Options = SvmOptions;
  static BuildResult<Options> parse(const Hyper& h) { return parse_svm(h); }
  template <class F>
  using Est = al::LinearSVC<F, Fitted>;
  template <class F>
  static PyResult<al::LinearSVC<F>> make(const Hyper& h, const Options& o, const Scale& s) {
    al::LinearSVCBuilder b;
    b.hyper = svm_hyper_of(h, o);
    al::LinearSVCBuilder in_units = b;
    const Refusal range = svm_in_units<F>(kName, h, s, in_units.hyper, nullptr);
    return built<F>(b, range, in_units);
  }
};

struct LinearSvrSpec : LinearFitted {
  static constexpr const char* kName = "linear_svr";
  static constexpr const char* kType = "LinearSVR<F, Fitted>";
  static constexpr bool kFitsOnce = true;
  static constexpr Scaling kScaling = kScaleXY;
  using Hyper = SvmPyHyper;
  using Options = SvmOptions;
  static BuildResult<Options> parse(const Hyper& h) { return parse_svm(h); }
  template <class F>
  using Est = al::LinearSVR<F, Fitted>;
  template <class F>
  static PyResult<al::LinearSVR<F>> make(const Hyper& h, const Options& o, const Scale& s) {
    al::LinearSVRBuilder b;
    b.hyper = svm_hyper_of(h, o);
    b.epsilon = h.epsilon;
    al::LinearSVRBuilder in_units = b;
    const Refusal range = svm_in_units<F>(kName, h, s, in_units.hyper, &in_units.epsilon);
    return built<F>(b, range, in_units);
  }
};

// The constructor values of both SGD classes; the strings stay verbatim
// until fit.
struct SgdHyper {
  std::string loss, penalty, learning_rate;
  sc::SgdConfig numbers;  // every field but the three options
};
struct SgdOptions {
  sc::Loss loss;
  sc::Penalty penalty;
  sc::LearningRate learning_rate;
};
inline BuildResult<SgdOptions> parse_sgd(const SgdHyper& h) {
  ZORV_TRY(auto loss, sc::parse_loss(h.loss));
  ZORV_TRY(auto penalty, sc::parse_penalty(h.penalty));
  ZORV_TRY(auto rate, sc::parse_learning_rate(h.learning_rate));
  return SgdOptions{loss, penalty, rate};
}
// The SGD settings stay in the data's own units; the fit's exponents go to
// the solver, which takes each step's scalars to the scaled data's units
// (sgd::step_units). The scalars it rounds to F from the settings are checked
// here: eta0's first weight and intercept rates (the schedules other than
// "optimal" never step by more) and the tube of the epsilon losses.
inline sc::SgdConfig sgd_config_of(const SgdHyper& h, const SgdOptions& o) {
  sc::SgdConfig c = h.numbers;
  c.loss = o.loss;
  c.penalty = o.penalty;
  c.learning_rate = o.learning_rate;
  return c;
}
// The same with the fit's exponents, and the range check of what the solver
// rounds to F from them.
template <class F>
inline Refusal sgd_in_units(std::string_view est, const Scale& s, sc::SgdConfig& c) {
  c.x_exp = s.x;
  c.y_exp = s.y;
  const auto units = zorv_prims::sgd::step_units(sc::lower_config(c));
  Refusal r;
  if (c.learning_rate != sc::LearningRate::Optimal) {
    r = setting_in_fit_units<F>(est, "eta0", c.eta0, units.weight_rate, kRounded).refusal;
    if (!r && c.fit_intercept) r = setting_in_fit_units<F>(est, "eta0", c.eta0, units.bias_rate, kRounded).refusal;
  }
  if (!r && (c.loss == sc::Loss::EpsilonInsensitive || c.loss == sc::Loss::SquaredEpsilonInsensitive))
    r = setting_in_fit_units<F>(est, "epsilon", c.epsilon, units.epsilon, kRounded).refusal;
  return r;
}

struct MbsgdClassifierSpec : LinearFitted {
  static constexpr const char* kName = "mbsgd_classifier";
  static constexpr const char* kType = "MBSGDClassifier<F, Fitted>";
  static constexpr bool kFitsOnce = true;
  static constexpr Scaling kScaling = kScaleX;
  using Hyper = SgdHyper;
  using Options = SgdOptions;
  static BuildResult<Options> parse(const Hyper& h) { return parse_sgd(h); }
  template <class F>
  using Est = al::MBSGDClassifier<F, Fitted>;
  template <class F>
  static PyResult<al::MBSGDClassifier<F>> make(const Hyper& h, const Options& o, const Scale& s) {
    al::MBSGDClassifierBuilder b;
    b.config = sgd_config_of(h, o);
    al::MBSGDClassifierBuilder in_units = b;
    const Refusal range = sgd_in_units<F>(kName, s, in_units.config);
    return built<F>(b, range, in_units);
  }
  template <class F>
  static size_t proba_columns(const Est<F>&) {
    return 2;
  }
};

struct MbsgdRegressorSpec : LinearFitted {
  static constexpr const char* kName = "mbsgd_regressor";
  static constexpr const char* kType = "MBSGDRegressor<F, Fitted>";
  static constexpr bool kFitsOnce = true;
  static constexpr Scaling kScaling = kScaleXY;
  using Hyper = SgdHyper;
  using Options = SgdOptions;
  static BuildResult<Options> parse(const Hyper& h) { return parse_sgd(h); }
  template <class F>
  using Est = al::MBSGDRegressor<F, Fitted>;
  template <class F>
  static PyResult<al::MBSGDRegressor<F>> make(const Hyper& h, const Options& o, const Scale& s) {
    al::MBSGDRegressorBuilder b;
    b.config = sgd_config_of(h, o);
    al::MBSGDRegressorBuilder in_units = b;
    const Refusal range = sgd_in_units<F>(kName, s, in_units.config);
    return built<F>(b, range, in_units);
  }
};

// ---- the class ------------------------------------------------------------------------
// Every class of the family is a `PyClass` over its Spec; the Spec's
// `kFitsOnce` makes a fitted object refuse a second fit, the others fit again
// with their own hyperparameters.

// ---- prediction ---------------------------------------------------------------------

// The columns a fitted model expects: the classifiers keep the count, the
// regressors one coefficient per feature.
template <class Est>
size_t n_features_of(const Est& e) {
  if constexpr (requires { e.n_features; }) return e.n_features;
  else return e.coef_ ? e.coef_->len : 0;
}

nb::object to_pyarrow(std::vector<float> v) { return egress::f32_vec_to_pyarrow(std::move(v)); }
nb::object to_pyarrow(std::vector<double> v) { return egress::f64_vec_to_pyarrow(std::move(v)); }

// x·coef_ + intercept_ in width F: x taken in the units the model was
// fitted in, the answers given back in y's.
template <class Spec, class F>
std::vector<F> predict_values(PyClass<Spec>& self, nb::handle x, nb::handle rows_o, nb::handle cols_o) {
  return query<F>(
      self, x, rows_o, cols_o, "predict", [&](const auto& est, BufferPool& pool, const RowsArgs& a) {
        const InputRule rule = query_rule(Spec::kName, n_features_of(est), self.state.scale, kYUnits);
        return predict_in_row_blocks<F, F>(pool, a.x, a.rows, a.cols, rule, 1,
                                           [&](BufferPool& p, const DeviceArray<F>& dx, size_t n) {
                                             return al::predict_linear<F>(est, Spec::kName, p, dx, n, a.cols);
                                           });
      });
}

// predict_f32 / predict_f64 of the dense regressors: an Arrow array back.
template <class Spec, class F>
nb::object dense_predict_method(PyClass<Spec>& self, nb::handle x, nb::handle rows_o, nb::handle cols_o) {
  return to_pyarrow(predict_values<Spec, F>(self, x, rows_o, cols_o));
}

// predict_f32 / predict_f64 of the SGD regressor: a list back.
template <class Spec, class F>
nb::list device_predict_method(PyClass<Spec>& self, nb::handle x, nb::handle rows_o, nb::handle cols_o) {
  return to_list(predict_values<Spec, F>(self, x, rows_o, cols_o));
}

// predict_proba_f32 / predict_proba_f64 of the probabilistic classifiers: x
// taken in the units the model was fitted in (the probabilities have none).
template <class Spec, class F>
nb::list proba_method(PyClass<Spec>& self, nb::handle x, nb::handle rows_o, nb::handle cols_o) {
  return to_list(query<F>(
      self, x, rows_o, cols_o, "predict_proba",
      [&](const auto& est, BufferPool& pool, const RowsArgs& a) {
        const size_t k = Spec::proba_columns(est);
        return predict_in_row_blocks<F, F>(
            pool, a.x, a.rows, a.cols, query_rule(Spec::kName, n_features_of(est), self.state.scale, kNoUnits), k,
            [&](BufferPool& p, const DeviceArray<F>& dx, size_t n) { return est.predict_proba(p, dx, n, a.cols); },
            k * sizeof(F));
      }));
}

// The class labels of the classifiers, in the fitted width with the input in
// that width and taken in the units the model was fitted in; the
// probabilistic ones hold one probability per class a row on the device.
template <class Spec>
std::vector<int32_t> labels_of(PyClass<Spec>& self, nb::handle x, nb::handle rows_o, nb::handle cols_o) {
  return query_fitted_width(
      self, x, rows_o, cols_o, "predict", [&]<class F>(const auto& est, BufferPool& pool, const RowsArgs& a) {
        size_t work = 0;
        if constexpr (requires { Spec::proba_columns(est); }) work = Spec::proba_columns(est) * sizeof(F);
        return predict_in_row_blocks<F, int32_t>(
            pool, a.x, a.rows, a.cols, query_rule(Spec::kName, n_features_of(est), self.state.scale, kNoUnits), 1,
            [&](BufferPool& p, const DeviceArray<F>& dx, size_t n) { return est.predict_labels(p, dx, n, a.cols); },
            work);
      });
}

// predict_labels of the probabilistic classifiers: a list back.
template <class Spec>
nb::list labels_method(PyClass<Spec>& self, nb::handle x, nb::handle rows_o, nb::handle cols_o) {
  return to_list(labels_of(self, x, rows_o, cols_o));
}

// predict_labels of LinearSVC: an Arrow int32 array back.
nb::object svc_labels_method(PyClass<LinearSvcSpec>& self, nb::handle x, nb::handle rows_o, nb::handle cols_o) {
  return egress::i32_vec_to_pyarrow(labels_of(self, x, rows_o, cols_o));
}

// ---- accessors -------------------------------------------------------------------------
// They keep the interpreter lock and take the pool lock for the read-back; a
// not-fitted error is raised only after the pool lock is released.

// The weights carry y's units over x's, the intercepts y's (kYPerX, kYUnits;
// a classifier's y exponent is 0).

template <class Spec, class F>
nb::list coef_method(PyClass<Spec>& self) {
  std::vector<F> w = attribute<F>(
      self, "coef_", [](const auto& est, BufferPool& pool) -> PyResult<std::vector<F>> {
        return al::read_all<F>(pool, est.coef_, "coef_", Spec::kType);
      });
  unwrap(unscale_checked<F>(std::span<F>(w), kYPerX, self.state.scale, 0, Spec::kName, "the coefficients"));
  return to_list(w);
}

template <class Spec, class F>
double intercept_method(PyClass<Spec>& self) {
  const double b = attribute<F>(
      self, "intercept_", [](const auto& est, BufferPool& pool) -> PyResult<double> {
        return double(al::read_first<F>(pool, est.intercept_, "intercept_", Spec::kType));
      });
  F v = F(b);
  unwrap(unscale_checked<F>(std::span<F>(&v, 1), kYUnits, self.state.scale, 0, Spec::kName, "the intercepts"));
  return double(v);
}

// LogisticRegression: one intercept per class.
template <class F>
nb::list intercepts_method(PyClass<LogisticSpec>& self) {
  return to_list(attribute<F>(
      self, "intercept_", [](const auto& est, BufferPool& pool) -> PyResult<std::vector<F>> {
        return al::read_all<F>(pool, est.intercept_, "intercept_", LogisticSpec::kType);
      }));
}

// ---- registration -------------------------------------------------------------------------

template <class Spec>
void add_fit_and_state(nb::class_<PyClass<Spec>>& cls, const char* fit_doc) {
  cls.def("fit", &fit_xy<Spec>, nb::arg("x").none(), nb::arg("y").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def fit(self, x, y, rows, cols)"), fit_doc);
  add_state_methods(cls);
}

template <class Spec>
void add_coef(nb::class_<PyClass<Spec>>& cls) {
  cls.def("coef_f32", &coef_method<Spec, float>, nb::sig("def coef_f32(self)"));
  cls.def("coef_f64", &coef_method<Spec, double>, nb::sig("def coef_f64(self)"));
}

template <class Spec>
void add_scalar_intercept(nb::class_<PyClass<Spec>>& cls) {
  cls.def("intercept_f32", &intercept_method<Spec, float>, nb::sig("def intercept_f32(self)"));
  cls.def("intercept_f64", &intercept_method<Spec, double>, nb::sig("def intercept_f64(self)"));
}

// The dense regressors: predictions as Arrow arrays.
template <class Spec>
void add_dense_regressor(nb::class_<PyClass<Spec>>& cls, const char* fit_doc) {
  add_fit_and_state<Spec>(cls, fit_doc);
  cls.def("predict_f32", &dense_predict_method<Spec, float>, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def predict_f32(self, x, rows, cols)"),
          "Predicts x·coef_ + intercept_ for the row-major rows x cols float32 matrix `x`, returned as a "
          "length-rows pyarrow float32 array. NaN or infinity in `x` is refused with ValueError.");
  cls.def("predict_f64", &dense_predict_method<Spec, double>, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def predict_f64(self, x, rows, cols)"),
          "As predict_f32, for a model fitted in float64 and float64 input.");
  add_coef<Spec>(cls);
  add_scalar_intercept<Spec>(cls);
}

template <class Spec>
void add_probabilistic(nb::class_<PyClass<Spec>>& cls) {
  cls.def("predict_labels", &labels_method<Spec>, nb::arg("x").none(), nb::arg("rows").none(), nb::arg("cols").none(),
          nb::sig("def predict_labels(self, x, rows, cols)"),
          "One class label per row of `x` (in the fitted width), as 32-bit integers.");
  cls.def("predict_proba_f32", &proba_method<Spec, float>, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def predict_proba_f32(self, x, rows, cols)"),
          "Row-major rows x n_classes class probabilities, columns in the order of classes_.");
  cls.def("predict_proba_f64", &proba_method<Spec, double>, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def predict_proba_f64(self, x, rows, cols)"));
}

const char* kFitDoc =
    "Fits the model to the row-major rows x cols matrix `x` and the target `y` (Arrow arrays of one float "
    "width, Float32 or Float64); the width of `x` fixes the width of the fitted model. The interpreter lock is "
    "released around the device work; float64 needs a device that computes in float64. NaN or infinity in the "
    "data is refused with ValueError. Returns None.";
const char* kFitOnceDoc =
    "Fits the model to the row-major rows x cols matrix `x` and the target or labels `y` (Arrow arrays of one "
    "float width). Option strings are parsed and the data-independent hyperparameters validated (ValueError) "
    "before any device work; the interpreter lock is released around it; float64 needs a device that computes "
    "in float64. A fitted object is not fitted again. Returns None.";

// Constructor-argument helpers shared by the SGD classes.
SgdHyper sgd_hyper(nb::handle loss, nb::handle penalty, nb::handle alpha, nb::handle l1_ratio,
                   nb::handle fit_intercept, nb::handle max_iter, nb::handle tol, nb::handle learning_rate,
                   nb::handle eta0, nb::handle power_t) {
  SgdHyper h;
  h.loss = to_str(loss, "loss");
  h.penalty = to_str(penalty, "penalty");
  h.numbers.alpha = to_f64(alpha, "alpha");
  h.numbers.l1_ratio = to_f64(l1_ratio, "l1_ratio");
  h.numbers.fit_intercept = to_bool(fit_intercept, "fit_intercept");
  h.numbers.max_iter = to_usize(max_iter, "max_iter");
  h.numbers.tol = to_f64(tol, "tol");
  h.learning_rate = to_str(learning_rate, "learning_rate");
  h.numbers.eta0 = to_f64(eta0, "eta0");
  h.numbers.power_t = to_f64(power_t, "power_t");
  return h;
}

// The same for the SVM classes (`epsilon` the regressor's only, else null).
SvmPyHyper svm_hyper(nb::handle loss, nb::handle penalty, nb::handle c, nb::handle epsilon,
                     nb::handle intercept_scaling, nb::handle fit_intercept, nb::handle max_iter, nb::handle tol) {
  SvmPyHyper h;
  h.loss = to_str(loss, "loss");
  h.penalty = to_str(penalty, "penalty");
  h.numbers.C = to_f64(c, "C");
  if (epsilon) h.epsilon = to_f64(epsilon, "epsilon");
  h.numbers.intercept_scaling = to_f64(intercept_scaling, "intercept_scaling");
  h.numbers.fit_intercept = to_bool(fit_intercept, "fit_intercept");
  h.numbers.max_iter = to_usize(max_iter, "max_iter");
  h.numbers.tol = to_f64(tol, "tol");
  return h;
}

// The settings of both SGD classes refused when the object is made, in
// parameter order (`epsilon` the regressor's only).
void refuse_sgd(const char* est, const sc::SgdConfig& c, bool regressor) {
  refuse_first({bounded(est, "alpha", c.alpha, "finite and >= 0"), at_least_one(est, "max_iter", c.max_iter),
                tolerance(est, c.tol), bounded(est, "eta0", c.eta0, "finite and > 0"),
                regressor ? bounded(est, "epsilon", c.epsilon, "finite and >= 0") : Refusal(),
                at_least_one(est, "batch_size", c.batch_size)});
}

// The same for the SVM classes.
void refuse_svm(const char* est, const SvmPyHyper& h, bool regressor) {
  refuse_first({bounded(est, "C", h.numbers.C, "finite and > 0"),
                regressor ? bounded(est, "epsilon", h.epsilon, "finite and >= 0") : Refusal(),
                finite(est, "intercept_scaling", h.numbers.intercept_scaling),
                at_least_one(est, "max_iter", h.numbers.max_iter), tolerance(est, h.numbers.tol)});
}

}  // namespace

void register_linear_regression(nb::module_& m) {
  auto cls = class_of<LinearRegressionSpec>(m, "LinearRegression",
                                              "LinearRegression(fit_intercept=True)\n\n"
                                              "Ordinary least squares (minimum-norm on rank-deficient input).");
  cls.def(
      "__init__",
      [](PyClass<LinearRegressionSpec>* self, nb::handle fit_intercept) {
        LinearRegressionSpec::Hyper h;
        h.fit_intercept = to_bool(fit_intercept, "fit_intercept");
        new (self) PyClass<LinearRegressionSpec>(h);
      },
      nb::arg("fit_intercept").none() = true, nb::sig("def __init__(self, fit_intercept=True)"));
  add_dense_regressor<LinearRegressionSpec>(cls, kFitDoc);
}

void register_ridge(nb::module_& m) {
  auto cls = class_of<RidgeSpec>(m, "Ridge",
                                   "Ridge(alpha=1.0, fit_intercept=True)\n\n"
                                   "Least squares with an L2 penalty on the weights (at most 64 features).");
  cls.def(
      "__init__",
      [](PyClass<RidgeSpec>* self, nb::handle alpha, nb::handle fit_intercept) {
        RidgeSpec::Hyper h;
        h.alpha = to_f64(alpha, "alpha");
        h.fit_intercept = to_bool(fit_intercept, "fit_intercept");
        refuse_first({bounded("ridge", "alpha", h.alpha, "finite and >= 0")});
        new (self) PyClass<RidgeSpec>(h);
      },
      nb::arg("alpha").none() = 1.0, nb::arg("fit_intercept").none() = true,
      nb::sig("def __init__(self, alpha=1.0, fit_intercept=True)"));
  add_dense_regressor<RidgeSpec>(cls, kFitDoc);
}

void register_lasso(nb::module_& m) {
  auto cls = class_of<LassoSpec>(m, "Lasso",
                                   "Lasso(alpha=1.0, fit_intercept=True, max_iter=1000, tol=1e-4)\n\n"
                                   "Least squares with an L1 penalty, fitted by coordinate descent.");
  cls.def(
      "__init__",
      [](PyClass<LassoSpec>* self, nb::handle alpha, nb::handle fit_intercept, nb::handle max_iter, nb::handle tol) {
        LassoSpec::Hyper h;
        h.alpha = to_f64(alpha, "alpha");
        h.fit_intercept = to_bool(fit_intercept, "fit_intercept");
        h.max_iter = to_usize(max_iter, "max_iter");
        h.tol = to_f64(tol, "tol");
        refuse_first({bounded("lasso", "alpha", h.alpha, "finite and >= 0"),
                      at_least_one("lasso", "max_iter", h.max_iter), tolerance("lasso", h.tol)});
        new (self) PyClass<LassoSpec>(h);
      },
      nb::arg("alpha").none() = 1.0, nb::arg("fit_intercept").none() = true, nb::arg("max_iter").none() = 1000,
      nb::arg("tol").none() = 1e-4, nb::sig("def __init__(self, alpha=1.0, fit_intercept=True, max_iter=1000, tol=1e-4)"));
  add_dense_regressor<LassoSpec>(cls, kFitDoc);
}

void register_elastic_net(nb::module_& m) {
  auto cls = class_of<ElasticNetSpec>(
      m, "ElasticNet",
      "ElasticNet(alpha=1.0, l1_ratio=0.5, fit_intercept=True, max_iter=1000, tol=1e-4)\n\n"
      "Elastic net: least squares with a combined L1/L2 penalty, fitted by coordinate descent.");
  cls.def(
      "__init__",
      [](PyClass<ElasticNetSpec>* self, nb::handle alpha, nb::handle l1_ratio, nb::handle fit_intercept, nb::handle max_iter,
         nb::handle tol) {
        ElasticNetSpec::Hyper h;
        h.alpha = to_f64(alpha, "alpha");
        h.l1_ratio = to_f64(l1_ratio, "l1_ratio");
        h.fit_intercept = to_bool(fit_intercept, "fit_intercept");
        h.max_iter = to_usize(max_iter, "max_iter");
        h.tol = to_f64(tol, "tol");
        refuse_first({bounded("elastic_net", "alpha", h.alpha, "finite and >= 0"),
                      at_least_one("elastic_net", "max_iter", h.max_iter), tolerance("elastic_net", h.tol)});
        new (self) PyClass<ElasticNetSpec>(h);
      },
      nb::arg("alpha").none() = 1.0, nb::arg("l1_ratio").none() = 0.5, nb::arg("fit_intercept").none() = true,
      nb::arg("max_iter").none() = 1000, nb::arg("tol").none() = 1e-4,
      nb::sig("def __init__(self, alpha=1.0, l1_ratio=0.5, fit_intercept=True, max_iter=1000, tol=1e-4)"));
  add_dense_regressor<ElasticNetSpec>(cls, kFitDoc);
}

void register_logistic_regression(nb::module_& m) {
  auto cls = class_of<LogisticSpec>(
      m, "LogisticRegression",
      "LogisticRegression(C=1.0, fit_intercept=True, max_iter=100, tol=1e-4)\n\n"
      "Multinomial logistic regression with an L2 penalty, fitted by L-BFGS. `C` is the inverse "
      "regularisation strength.");
  cls.def(
      "__init__",
      [](PyClass<LogisticSpec>* self, nb::handle c, nb::handle fit_intercept, nb::handle max_iter, nb::handle tol) {
        LogisticSpec::Hyper h;
        h.c = to_f64(c, "C");
        h.fit_intercept = to_bool(fit_intercept, "fit_intercept");
        h.max_iter = to_usize(max_iter, "max_iter");
        h.tol = to_f64(tol, "tol");
        const char* est = LogisticSpec::kName;
        refuse_first({bounded(est, "C", h.c, "finite and > 0"), at_least_one(est, "max_iter", h.max_iter),
                      tolerance(est, h.tol)});
        new (self) PyClass<LogisticSpec>(h);
      },
      nb::arg("C").none() = 1.0, nb::arg("fit_intercept").none() = true, nb::arg("max_iter").none() = 100,
      nb::arg("tol").none() = 1e-4, nb::sig("def __init__(self, C=1.0, fit_intercept=True, max_iter=100, tol=1e-4)"));
  add_fit_and_state<LogisticSpec>(cls, kFitDoc);
  add_probabilistic<LogisticSpec>(cls);
  add_coef<LogisticSpec>(cls);
  cls.def("intercept_f32", &intercepts_method<float>, nb::sig("def intercept_f32(self)"),
          "One intercept per class, in the order of classes_.");
  cls.def("intercept_f64", &intercepts_method<double>, nb::sig("def intercept_f64(self)"));
  cls.def(
      "classes_",
      [](PyClass<LogisticSpec>& self) {
        return attribute_fitted_width(self, "classes_", [](const auto& e) { return to_list(e.classes_); });
      },
      nb::sig("def classes_(self)"),
      "The distinct training labels, ascending: map predictions through these, not through 0..n_classes-1, so "
      "that a target such as {0, 2} survives.");
  cls.def(
      "n_classes",
      [](PyClass<LogisticSpec>& self) {
        return attribute_or(self, [](const auto& e) -> size_t { return e.n_classes; }, []() -> size_t { return 0; });
      },
      nb::sig("def n_classes(self)"), "Number of classes inferred at fit (0 before fit).");
}

void register_mbsgd_classifier(nb::module_& m) {
  auto cls = class_of<MbsgdClassifierSpec>(
      m, "MBSGDClassifier",
      "MBSGDClassifier(loss=..., penalty=..., alpha=1e-4, l1_ratio=0.15, fit_intercept=True, max_iter=1000, "
      "tol=1e-3, learning_rate=..., eta0=0.01, power_t=0.5, batch_size=1, shuffle=True, seed=0)\n\n"
      "Binary linear classifier trained by minibatch SGD on the device. The loss, penalty and learning-rate "
      "strings stay verbatim until the first fit, which parses them and validates the other "
      "hyperparameters (ValueError). Settings that make no model (an infinite alpha or eta0, a tol that is "
      "not finite or negative, max_iter or batch_size 0) are refused here (ValueError).");
  cls.def(
      "__init__",
      [](PyClass<MbsgdClassifierSpec>* self, nb::handle loss, nb::handle penalty, nb::handle alpha, nb::handle l1_ratio,
         nb::handle fit_intercept, nb::handle max_iter, nb::handle tol, nb::handle learning_rate, nb::handle eta0,
         nb::handle power_t, nb::handle batch_size, nb::handle shuffle, nb::handle seed) {
        SgdHyper h = sgd_hyper(loss, penalty, alpha, l1_ratio, fit_intercept, max_iter, tol, learning_rate, eta0,
                               power_t);
        h.numbers.batch_size = to_usize(batch_size, "batch_size");
        h.numbers.shuffle = to_bool(shuffle, "shuffle");
        h.numbers.seed = to_usize(seed, "seed");
        refuse_sgd(MbsgdClassifierSpec::kName, h.numbers, false);
        new (self) PyClass<MbsgdClassifierSpec>(std::move(h));
      },
      nb::arg("loss").none() = "hinge", nb::arg("penalty").none() = "l2", nb::arg("alpha").none() = 1e-4,
      nb::arg("l1_ratio").none() = 0.15, nb::arg("fit_intercept").none() = true, nb::arg("max_iter").none() = 1000,
      nb::arg("tol").none() = 1e-3, nb::arg("learning_rate").none() = "optimal", nb::arg("eta0").none() = 0.01,
      nb::arg("power_t").none() = 0.5, nb::arg("batch_size").none() = 1, nb::arg("shuffle").none() = true,
      nb::arg("seed").none() = 0,
      nb::sig("def __init__(self, loss='hinge', penalty='l2', alpha=1e-4, l1_ratio=0.15, fit_intercept=True, "
              "max_iter=1000, tol=1e-3, learning_rate='optimal', eta0=0.01, power_t=0.5, batch_size=1, "
              "shuffle=True, seed=0)"));
  add_fit_and_state<MbsgdClassifierSpec>(cls, kFitOnceDoc);
  add_probabilistic<MbsgdClassifierSpec>(cls);
  add_coef<MbsgdClassifierSpec>(cls);
  add_scalar_intercept<MbsgdClassifierSpec>(cls);
  cls.def("classes_", &classes_or_empty<MbsgdClassifierSpec>, nb::sig("def classes_(self)"),
          "The inferred class labels: two after a fit, none before.");
}

void register_mbsgd_regressor(nb::module_& m) {
  auto cls = class_of<MbsgdRegressorSpec>(
      m, "MBSGDRegressor",
      "MBSGDRegressor(loss=..., penalty=..., alpha=1e-4, l1_ratio=0.15, fit_intercept=True, max_iter=1000, "
      "tol=1e-3, learning_rate=..., eta0=0.01, power_t=0.25, epsilon=0.1, batch_size=1, shuffle=True, seed=0)\n\n"
      "Linear regression trained by minibatch SGD on the device.");
  cls.def(
      "__init__",
      [](PyClass<MbsgdRegressorSpec>* self, nb::handle loss, nb::handle penalty, nb::handle alpha, nb::handle l1_ratio,
         nb::handle fit_intercept, nb::handle max_iter, nb::handle tol, nb::handle learning_rate, nb::handle eta0,
         nb::handle power_t, nb::handle epsilon, nb::handle batch_size, nb::handle shuffle, nb::handle seed) {
        SgdHyper h = sgd_hyper(loss, penalty, alpha, l1_ratio, fit_intercept, max_iter, tol, learning_rate, eta0,
                               power_t);
        h.numbers.epsilon = to_f64(epsilon, "epsilon");
        h.numbers.batch_size = to_usize(batch_size, "batch_size");
        h.numbers.shuffle = to_bool(shuffle, "shuffle");
        h.numbers.seed = to_usize(seed, "seed");
        refuse_sgd(MbsgdRegressorSpec::kName, h.numbers, true);
        new (self) PyClass<MbsgdRegressorSpec>(std::move(h));
      },
      nb::arg("loss").none() = "squared_error", nb::arg("penalty").none() = "l2", nb::arg("alpha").none() = 1e-4,
      nb::arg("l1_ratio").none() = 0.15, nb::arg("fit_intercept").none() = true, nb::arg("max_iter").none() = 1000,
      nb::arg("tol").none() = 1e-3, nb::arg("learning_rate").none() = "invscaling", nb::arg("eta0").none() = 0.01,
      nb::arg("power_t").none() = 0.25, nb::arg("epsilon").none() = 0.1, nb::arg("batch_size").none() = 1,
      nb::arg("shuffle").none() = true, nb::arg("seed").none() = 0,
      nb::sig("def __init__(self, loss='squared_error', penalty='l2', alpha=1e-4, l1_ratio=0.15, "
              "fit_intercept=True, max_iter=1000, tol=1e-3, learning_rate='invscaling', eta0=0.01, power_t=0.25, "
              "epsilon=0.1, batch_size=1, shuffle=True, seed=0)"));
  add_fit_and_state<MbsgdRegressorSpec>(cls, kFitOnceDoc);
  cls.def("predict_f32", &device_predict_method<MbsgdRegressorSpec, float>, nb::arg("x").none(),
          nb::arg("rows").none(), nb::arg("cols").none(), nb::sig("def predict_f32(self, x, rows, cols)"));
  cls.def("predict_f64", &device_predict_method<MbsgdRegressorSpec, double>, nb::arg("x").none(),
          nb::arg("rows").none(), nb::arg("cols").none(), nb::sig("def predict_f64(self, x, rows, cols)"));
  add_coef<MbsgdRegressorSpec>(cls);
  add_scalar_intercept<MbsgdRegressorSpec>(cls);
}

void register_linear_svc(nb::module_& m) {
  auto cls = class_of<LinearSvcSpec>(
      m, "LinearSVC",
      "LinearSVC(loss=..., penalty=..., C=1.0, intercept_scaling=1.0, fit_intercept=True, max_iter=1000, "
      "tol=1e-4)\n\n"
      "Binary linear support-vector classifier: the L2-regularized squared-hinge primal, fitted by L-BFGS.");
  cls.def(
      "__init__",
      [](PyClass<LinearSvcSpec>* self, nb::handle loss, nb::handle penalty, nb::handle c, nb::handle intercept_scaling,
         nb::handle fit_intercept, nb::handle max_iter, nb::handle tol) {
        SvmPyHyper h = svm_hyper(loss, penalty, c, nullptr, intercept_scaling, fit_intercept, max_iter, tol);
        refuse_svm(LinearSvcSpec::kName, h, false);
        new (self) PyClass<LinearSvcSpec>(std::move(h));
      },
      nb::arg("loss").none() = "squared_hinge", nb::arg("penalty").none() = "l2", nb::arg("C").none() = 1.0,
      nb::arg("intercept_scaling").none() = 1.0, nb::arg("fit_intercept").none() = true,
      nb::arg("max_iter").none() = 1000, nb::arg("tol").none() = 1e-4,
      nb::sig("def __init__(self, loss='squared_hinge', penalty='l2', C=1.0, intercept_scaling=1.0, "
              "fit_intercept=True, max_iter=1000, tol=1e-4)"));
  add_fit_and_state<LinearSvcSpec>(cls, kFitOnceDoc);
  cls.def("predict_labels", &svc_labels_method, nb::arg("x").none(), nb::arg("rows").none(), nb::arg("cols").none(),
          nb::sig("def predict_labels(self, x, rows, cols)"),
          "A length-rows pyarrow int32 array of class labels, chosen by the sign of the decision function "
          "through classes_. The validated Arrow values are read without an upload in this layer; NaN or "
          "infinity in `x` is refused with ValueError.");
  add_coef<LinearSvcSpec>(cls);
  add_scalar_intercept<LinearSvcSpec>(cls);
  cls.def("classes_", &classes_or_empty<LinearSvcSpec>, nb::sig("def classes_(self)"),
          "The inferred class labels: two after a fit, none before.");
}

void register_linear_svr(nb::module_& m) {
  auto cls = class_of<LinearSvrSpec>(
      m, "LinearSVR",
      "LinearSVR(loss=..., penalty=..., C=1.0, epsilon=0.0, intercept_scaling=1.0, fit_intercept=True, "
      "max_iter=1000, tol=1e-4)\n\n"
      "Linear support-vector regressor: the L2-regularized squared-eps-insensitive primal, fitted by L-BFGS.");
  cls.def(
      "__init__",
      [](PyClass<LinearSvrSpec>* self, nb::handle loss, nb::handle penalty, nb::handle c, nb::handle epsilon,
         nb::handle intercept_scaling, nb::handle fit_intercept, nb::handle max_iter, nb::handle tol) {
        SvmPyHyper h = svm_hyper(loss, penalty, c, epsilon, intercept_scaling, fit_intercept, max_iter, tol);
        refuse_svm(LinearSvrSpec::kName, h, true);
        new (self) PyClass<LinearSvrSpec>(std::move(h));
      },
      nb::arg("loss").none() = "squared_epsilon_insensitive", nb::arg("penalty").none() = "l2",
      nb::arg("C").none() = 1.0, nb::arg("epsilon").none() = 0.0, nb::arg("intercept_scaling").none() = 1.0,
      nb::arg("fit_intercept").none() = true, nb::arg("max_iter").none() = 1000, nb::arg("tol").none() = 1e-4,
      nb::sig("def __init__(self, loss='squared_epsilon_insensitive', penalty='l2', C=1.0, epsilon=0.0, "
              "intercept_scaling=1.0, fit_intercept=True, max_iter=1000, tol=1e-4)"));
  add_dense_regressor<LinearSvrSpec>(cls, kFitOnceDoc);
}

}  // namespace zorv_py::estimators::linear
