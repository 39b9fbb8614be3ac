// LinearRegression, Ridge, Lasso, ElasticNet, LogisticRegression,
// MBSGDClassifier, MBSGDRegressor, LinearSVC and LinearSVR: the module's class
// template (`PyClass<Spec>`) over each class's declared settings
// (settings.hpp), its option strings and its builder. Everything else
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
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "algos/linear/elastic_net.hpp"
#include "algos/linear/lasso.hpp"
#include "algos/linear/linear_fields.hpp"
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
  static constexpr const char* kClass = "LinearRegression";
  static constexpr const char* kName = al::kLinearRegressionName.data();
  static constexpr const char* kDoc = "Ordinary least squares (minimum-norm on rank-deficient input).";
  static constexpr Scaling kScaling = kScaleXY;
  using Hyper = al::LinearRegressionBuilder;
  static constexpr auto kSettings = settings<Hyper>(arg("fit_intercept", &Hyper::fit_intercept));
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
    return h.make<F>();
  }
};

// The builder of a Spec's settings taken to the data's units, built after
// the builder's own checks of the settings as passed (built).
template <class F, class Spec>
auto built_in_units(const typename Spec::Hyper& h, const Scale& s) {
  typename Spec::Hyper in_units = h;
  const Refusal range = settings_in_fit_units<F>(Spec::kSettings, Spec::kName, h, s, in_units);
  return built<F>(h, range, in_units);
}

struct RidgeSpec : LinearFitted {
  static constexpr const char* kClass = "Ridge";
  static constexpr const char* kName = al::kRidgeName.data();
  static constexpr const char* kDoc = "Least squares with an L2 penalty on the weights (at most 64 features).";
  static constexpr Scaling kScaling = kScaleXY;
  // The penalty weighs the squared weights against the squared residuals:
  // alpha carries the units of x squared.
  using Hyper = al::RidgeBuilder;
  static constexpr auto kSettings =
      settings<Hyper>(arg("alpha", &Hyper::alpha, kNonNegative).in_units(kXSquared, kRounded),
                      arg("fit_intercept", &Hyper::fit_intercept));
  template <class F>
  using Est = al::Ridge<F, Fitted>;
  // The one-workgroup solve takes at most 64 unknowns.
  template <class F>
  static Refusal limits(const Hyper&, size_t, size_t cols) {
    constexpr size_t most = zorv_prims::cholesky::kWorkgroup;
    if (cols <= most) return std::nullopt;
    return errors::fits_at_most(kName, most, "features", cols);
  }
  template <class F>
  static auto make(const Hyper& h, const Scale& s) {
    return built_in_units<F, RidgeSpec>(h, s);
  }
};

// The coordinate-descent settings after alpha (and ElasticNet's l1_ratio).
template <class H>
inline constexpr auto kDescentSettings = settings<H>(
    arg("fit_intercept", &H::fit_intercept), arg("max_iter", &H::max_iter, kAtLeastOne), arg("tol", &H::tol, kTolerance));

struct LassoSpec : LinearFitted {
  static constexpr const char* kClass = "Lasso";
  static constexpr const char* kName = al::kLassoName.data();
  static constexpr const char* kDoc = "Least squares with an L1 penalty, fitted by coordinate descent.";
  static constexpr Scaling kScaling = kScaleXY;
  // (1/2n)‖y − Xw‖² against alpha·‖w‖₁: alpha carries the units of x times
  // y. An alpha past a double's range holds every coefficient at 0.
  using Hyper = al::LassoBuilder;
  static constexpr auto kSettings =
      join(settings<Hyper>(arg("alpha", &Hyper::alpha, kNonNegative).in_units(kXTimesY, kRoundedUnbounded)),
           kDescentSettings<Hyper>);
  template <class F>
  using Est = al::Lasso<F, Fitted>;
  template <class F>
  static auto make(const Hyper& h, const Scale& s) {
    return built_in_units<F, LassoSpec>(h, s);
  }
};

struct ElasticNetSpec : LinearFitted {
  static constexpr const char* kClass = "ElasticNet";
  static constexpr const char* kName = al::kElasticNetName.data();
  static constexpr const char* kDoc =
      "Elastic net: least squares with a combined L1/L2 penalty, fitted by coordinate descent.";
  static constexpr Scaling kScaling = kScaleTogether;
  // The L1 part carries x·y, the L2 part x²: with x and y in one unit both
  // are alpha times its square, and the coefficients are free of it.
  using Hyper = al::ElasticNetBuilder;
  static constexpr auto kSettings =
      join(settings<Hyper>(arg("alpha", &Hyper::alpha, kNonNegative).in_units(kXTimesY, kRoundedUnbounded),
                           arg("l1_ratio", &Hyper::l1_ratio)),
           kDescentSettings<Hyper>);
  template <class F>
  using Est = al::ElasticNet<F, Fitted>;
  template <class F>
  static auto make(const Hyper& h, const Scale& s) {
    return built_in_units<F, ElasticNetSpec>(h, s);
  }
};

struct LogisticSpec : LinearFitted {
  static constexpr const char* kClass = "LogisticRegression";
  static constexpr const char* kName = al::kLogisticName.data();
  static constexpr const char* kDoc =
      "Multinomial logistic regression with an L2 penalty, fitted by L-BFGS. `C` is the inverse "
      "regularisation strength.";
  static constexpr Scaling kScaling = kScaleX;
  // The penalty ‖W‖²/(2C·n) against the mean cross-entropy (free of units):
  // C carries the inverse square of x's units. A C past a double's range
  // leaves no penalty; one that falls to 0 would be an infinite penalty.
  using Hyper = al::LogisticRegressionBuilder;
  static constexpr SettingRange kC{.held = Held::InWidth, .overflow_refused = false, .underflow_refused = true};
  static constexpr auto kSettings =
      join(settings<Hyper>(arg("C", &Hyper::c, kPositive).in_units(kPerXSquared, kC)), kDescentSettings<Hyper>);
  // The class's own iteration budget and tolerance (the builder's serve its
  // C++ callers).
  static Hyper defaults() { return {.max_iter = 100, .tol = 1e-4}; }
  template <class F>
  using Est = al::LogisticRegression<F, Fitted>;
  template <class F>
  static auto make(const Hyper& h, const Scale& s) {
    return built_in_units<F, LogisticSpec>(h, s);
  }
  template <class F>
  static size_t proba_columns(const Est<F>& e) {
    return e.n_classes;
  }
};

// The constructor values of both SVM classes: the numbers as the fit takes
// them, the option strings verbatim until fit, and the regressor's tube.
struct SvmPyHyper : al::SvmHyper {
  std::string loss_option, penalty_option;
  double epsilon = 0.0;
};
struct SvmOptions {
  sc::Loss loss;
  sc::Penalty penalty;
};
inline BuildResult<SvmOptions> parse_svm(const SvmPyHyper& h) {
  ZORV_TRY(auto loss, sc::parse_loss(h.loss_option));
  ZORV_TRY(auto penalty, sc::parse_penalty(h.penalty_option));
  return SvmOptions{loss, penalty};
}
inline al::SvmHyper svm_hyper_of(const SvmPyHyper& h, const SvmOptions& o) {
  al::SvmHyper out = h;
  out.loss = o.loss;
  out.penalty = o.penalty;
  return out;
}
// The SVM settings in the data's units: ½‖w̃‖² against C·Σ (squared
// residuals of y, or of unit-free margins) makes C carry x^−2 (the weights
// carry y/x); the intercept column moves as x, so that the intercept
// (intercept_scaling times its weight) moves as y; the tube as y. C and
// epsilon stay in double through the fit, the column is rounded to F.
inline constexpr auto kSvmHead =
    settings<SvmPyHyper>(arg("loss", &SvmPyHyper::loss_option), arg("penalty", &SvmPyHyper::penalty_option),
                         arg("C", &SvmPyHyper::C, kPositive).in_units(kPerXSquared, kSvmC));
inline constexpr auto kSvmTail = settings<SvmPyHyper>(
    arg("intercept_scaling", &SvmPyHyper::intercept_scaling, kFiniteValue).in_units(kXUnits, kRounded),
    arg("fit_intercept", &SvmPyHyper::fit_intercept), arg("max_iter", &SvmPyHyper::max_iter, kAtLeastOne),
    arg("tol", &SvmPyHyper::tol, kTolerance));
// The numbers of `h` with the option strings of the builder's default loss.
inline SvmPyHyper svm_defaults(const al::SvmHyper& h) {
  SvmPyHyper out;
  static_cast<al::SvmHyper&>(out) = h;
  out.loss_option = sc::loss_name(h.loss);
  out.penalty_option = "l2";
  return out;
}

// The SVM builder of both the passed and the converted settings, built.
template <class F, class Spec, class Builder>
auto built_svm(const SvmPyHyper& h, const SvmOptions& o, const Scale& s) {
  SvmPyHyper in_units = h;
  const Refusal range = settings_in_fit_units<F>(Spec::kSettings, Spec::kName, h, s, in_units);
  Builder passed, converted;
  passed.hyper = svm_hyper_of(h, o);
  converted.hyper = svm_hyper_of(in_units, o);
  if constexpr (requires { passed.epsilon; }) {
    passed.epsilon = h.epsilon;
    converted.epsilon = in_units.epsilon;
  }
  return built<F>(passed, range, converted);
}

struct LinearSvcSpec : LinearFitted {
  static constexpr const char* kClass = "LinearSVC";
  static constexpr const char* kName = al::kLinearSvcName.data();
  static constexpr const char* kDoc =
      "Binary linear support-vector classifier: the L2-regularized squared-hinge primal, fitted by L-BFGS.";
  static constexpr bool kFitsOnce = true;
  static constexpr Scaling kScaling = kScaleX;
  using Hyper = SvmPyHyper;
  using Options = SvmOptions;
  static constexpr auto kSettings = join(kSvmHead, kSvmTail);
  static Hyper defaults() { return svm_defaults(al::LinearSVCBuilder{}.hyper); }
  static BuildResult<Options> parse(const Hyper& h) { return parse_svm(h); }
  template <class F>
  using Est = al::LinearSVC<F, Fitted>;
  template <class F>
  static auto make(const Hyper& h, const Options& o, const Scale& s) {
    return built_svm<F, LinearSvcSpec, al::LinearSVCBuilder>(h, o, s);
  }
};

struct LinearSvrSpec : LinearFitted {
  static constexpr const char* kClass = "LinearSVR";
  static constexpr const char* kName = al::kLinearSvrName.data();
  static constexpr const char* kDoc =
      "Linear support-vector regressor: the L2-regularized squared-eps-insensitive primal, fitted by L-BFGS.";
  static constexpr bool kFitsOnce = true;
  static constexpr Scaling kScaling = kScaleXY;
  using Hyper = SvmPyHyper;
  using Options = SvmOptions;
  static constexpr auto kSettings = join(
      kSvmHead,
      settings<Hyper>(arg("epsilon", &Hyper::epsilon, kNonNegative).in_units(kYUnits, {.held = Held::InDouble})),
      kSvmTail);
  static Hyper defaults() {
    const al::LinearSVRBuilder b;
    Hyper h = svm_defaults(b.hyper);
    h.epsilon = b.epsilon;
    return h;
  }
  static BuildResult<Options> parse(const Hyper& h) { return parse_svm(h); }
  template <class F>
  using Est = al::LinearSVR<F, Fitted>;
  template <class F>
  static auto make(const Hyper& h, const Options& o, const Scale& s) {
    return built_svm<F, LinearSvrSpec, al::LinearSVRBuilder>(h, o, s);
  }
};

// The constructor values of both SGD classes: the configuration the solver
// takes, with the option strings verbatim until fit.
struct SgdHyper : sc::SgdConfig {
  std::string loss_option, penalty_option, learning_rate_option;
};
struct SgdOptions {
  sc::Loss loss;
  sc::Penalty penalty;
  sc::LearningRate learning_rate;
};
inline BuildResult<SgdOptions> parse_sgd(const SgdHyper& h) {
  ZORV_TRY(auto loss, sc::parse_loss(h.loss_option));
  ZORV_TRY(auto penalty, sc::parse_penalty(h.penalty_option));
  ZORV_TRY(auto rate, sc::parse_learning_rate(h.learning_rate_option));
  return SgdOptions{loss, penalty, rate};
}
// The SGD settings stay in the data's own units; the fit's exponents go to
// the solver, which takes each step's scalars to the scaled data's units
// (sgd::step_units). The scalars it rounds to F from the settings are checked
// here: eta0's first weight and intercept rates (the schedules other than
// "optimal" never step by more) and the tube of the epsilon losses.
inline sc::SgdConfig sgd_config_of(const SgdHyper& h, const SgdOptions& o) {
  sc::SgdConfig c = h;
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
// The settings of both SGD classes around the regressor's epsilon.
inline constexpr auto kSgdHead = settings<SgdHyper>(
    arg("loss", &SgdHyper::loss_option), arg("penalty", &SgdHyper::penalty_option),
    arg("alpha", &SgdHyper::alpha, kNonNegative), arg("l1_ratio", &SgdHyper::l1_ratio),
    arg("fit_intercept", &SgdHyper::fit_intercept), arg("max_iter", &SgdHyper::max_iter, kAtLeastOne),
    arg("tol", &SgdHyper::tol, kTolerance), arg("learning_rate", &SgdHyper::learning_rate_option),
    arg("eta0", &SgdHyper::eta0, kPositive), arg("power_t", &SgdHyper::power_t));
inline constexpr auto kSgdTail =
    settings<SgdHyper>(arg("batch_size", &SgdHyper::batch_size, kAtLeastOne), arg("shuffle", &SgdHyper::shuffle),
                       arg("seed", &SgdHyper::seed));
// The builder's configuration with the option strings of its defaults.
inline SgdHyper sgd_defaults(const sc::SgdConfig& c, const char* learning_rate) {
  SgdHyper h;
  static_cast<sc::SgdConfig&>(h) = c;
  h.loss_option = sc::loss_name(c.loss);
  h.penalty_option = "l2";
  h.learning_rate_option = learning_rate;
  return h;
}

// The SGD builder of the passed and the converted settings, built.
template <class F, class Builder>
auto built_sgd(std::string_view est, const SgdHyper& h, const SgdOptions& o, const Scale& s) {
  Builder b;
  b.config = sgd_config_of(h, o);
  Builder in_units = b;
  const Refusal range = sgd_in_units<F>(est, s, in_units.config);
  return built<F>(b, range, in_units);
}

struct MbsgdClassifierSpec : LinearFitted {
  static constexpr const char* kClass = "MBSGDClassifier";
  static constexpr const char* kName = al::kMbsgdClassifierName.data();
  static constexpr const char* kDoc =
      "Binary linear classifier trained by minibatch SGD on the device. The loss, penalty and learning-rate "
      "strings stay verbatim until the first fit, which parses them and validates the other "
      "hyperparameters (ValueError). Settings that make no model (an infinite alpha or eta0, a tol that is "
      "not finite or negative, max_iter or batch_size 0) are refused here (ValueError).";
  static constexpr bool kFitsOnce = true;
  static constexpr Scaling kScaling = kScaleX;
  using Hyper = SgdHyper;
  using Options = SgdOptions;
  static constexpr auto kSettings = join(kSgdHead, kSgdTail);
  static Hyper defaults() { return sgd_defaults(al::MBSGDClassifierBuilder{}.config, "optimal"); }
  static BuildResult<Options> parse(const Hyper& h) { return parse_sgd(h); }
  template <class F>
  using Est = al::MBSGDClassifier<F, Fitted>;
  template <class F>
  static auto make(const Hyper& h, const Options& o, const Scale& s) {
    return built_sgd<F, al::MBSGDClassifierBuilder>(kName, h, o, s);
  }
  template <class F>
  static size_t proba_columns(const Est<F>&) {
    return 2;
  }
};

struct MbsgdRegressorSpec : LinearFitted {
  static constexpr const char* kClass = "MBSGDRegressor";
  static constexpr const char* kName = al::kMbsgdRegressorName.data();
  static constexpr const char* kDoc = "Linear regression trained by minibatch SGD on the device.";
  static constexpr bool kFitsOnce = true;
  static constexpr Scaling kScaling = kScaleXY;
  using Hyper = SgdHyper;
  using Options = SgdOptions;
  static constexpr auto kSettings =
      join(kSgdHead, settings<Hyper>(arg("epsilon", &Hyper::epsilon, kNonNegative)), kSgdTail);
  static Hyper defaults() { return sgd_defaults(al::MBSGDRegressorBuilder{}.config, "invscaling"); }
  static BuildResult<Options> parse(const Hyper& h) { return parse_sgd(h); }
  template <class F>
  using Est = al::MBSGDRegressor<F, Fitted>;
  template <class F>
  static auto make(const Hyper& h, const Options& o, const Scale& s) {
    return built_sgd<F, al::MBSGDRegressorBuilder>(kName, h, o, s);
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
// fitted in, the answers given back in y's and handed out as `h`.
template <class Spec, class F>
std::vector<F> predict_values(PyClass<Spec>& self, nb::handle x, nb::handle rows_o, nb::handle cols_o, Handout h) {
  return query<F>(
      self, x, rows_o, cols_o, "predict", [&](const auto& est, BufferPool& pool, const QueryArgs& a) {
        const InputRule rule = query_rule(Spec::kName, n_features_of(est), self.state.scale, kYUnits);
        return predict_in_row_blocks<F, F>(pool, a.x, a.rows, a.cols, rule, 1, a.result<F>(h),
                                           [&](BufferPool& p, const DeviceArray<F>& dx, size_t n) {
                                             return al::predict_linear<F>(est, Spec::kName, p, dx, n, a.cols);
                                           });
      });
}

// predict_f32 / predict_f64 of the dense regressors: an Arrow array back.
template <class Spec, class F>
nb::object dense_predict_method(PyClass<Spec>& self, nb::handle x, nb::handle rows_o, nb::handle cols_o) {
  return to_pyarrow(predict_values<Spec, F>(self, x, rows_o, cols_o, Handout::Vector));
}

// predict_f32 / predict_f64 of the SGD regressor: a list back.
template <class Spec, class F>
nb::list device_predict_method(PyClass<Spec>& self, nb::handle x, nb::handle rows_o, nb::handle cols_o) {
  return to_list(predict_values<Spec, F>(self, x, rows_o, cols_o, Handout::List));
}

// predict_proba_f32 / predict_proba_f64 of the probabilistic classifiers: x
// taken in the units the model was fitted in (the probabilities have none).
template <class Spec, class F>
nb::list proba_method(PyClass<Spec>& self, nb::handle x, nb::handle rows_o, nb::handle cols_o) {
  return to_list(query<F>(
      self, x, rows_o, cols_o, "predict_proba",
      [&](const auto& est, BufferPool& pool, const QueryArgs& a) {
        const size_t k = Spec::proba_columns(est);
        return predict_in_row_blocks<F, F>(
            pool, a.x, a.rows, a.cols, query_rule(Spec::kName, n_features_of(est), self.state.scale, kNoUnits), k,
            a.result<F>(),
            [&](BufferPool& p, const DeviceArray<F>& dx, size_t n) { return est.predict_proba(p, dx, n, a.cols); },
            k * sizeof(F));
      }));
}

// The class labels of the classifiers, in the fitted width with the input in
// that width and taken in the units the model was fitted in, handed out as
// `h`; the probabilistic ones hold one probability per class a row on the
// device.
template <class Spec>
std::vector<int32_t> labels_of(PyClass<Spec>& self, nb::handle x, nb::handle rows_o, nb::handle cols_o, Handout h) {
  return query_fitted_width(
      self, x, rows_o, cols_o, "predict", [&]<class F>(const auto& est, BufferPool& pool, const QueryArgs& a) {
        size_t work = 0;
        if constexpr (requires { Spec::proba_columns(est); }) work = Spec::proba_columns(est) * sizeof(F);
        return predict_in_row_blocks<F, int32_t>(
            pool, a.x, a.rows, a.cols, query_rule(Spec::kName, n_features_of(est), self.state.scale, kNoUnits), 1,
            a.result<int32_t>(h),
            [&](BufferPool& p, const DeviceArray<F>& dx, size_t n) { return est.predict_labels(p, dx, n, a.cols); },
            work);
      });
}

// predict_labels of the probabilistic classifiers: a list back.
template <class Spec>
nb::list labels_method(PyClass<Spec>& self, nb::handle x, nb::handle rows_o, nb::handle cols_o) {
  return to_list(labels_of(self, x, rows_o, cols_o, Handout::List));
}

// predict_labels of LinearSVC: an Arrow int32 array back.
nb::object svc_labels_method(PyClass<LinearSvcSpec>& self, nb::handle x, nb::handle rows_o, nb::handle cols_o) {
  return egress::i32_vec_to_pyarrow(labels_of(self, x, rows_o, cols_o, Handout::Vector));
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
        return al::read_all<F>(pool, est.coef_, "coef_", spec_type<Spec>());
      });
  unwrap(unscale_checked<F>(std::span<F>(w), kYPerX, self.state.scale, 0, Spec::kName, "the coefficients"));
  return to_list(w);
}

template <class Spec, class F>
double intercept_method(PyClass<Spec>& self) {
  const double b = attribute<F>(
      self, "intercept_", [](const auto& est, BufferPool& pool) -> PyResult<double> {
        return double(al::read_first<F>(pool, est.intercept_, "intercept_", spec_type<Spec>()));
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
        return al::read_all<F>(pool, est.intercept_, "intercept_", spec_type<LogisticSpec>());
      }));
}

// ---- registration -------------------------------------------------------------------------

template <class Spec>
void add_fit_and_state(Class<Spec>& cls, const char* fit_doc) {
  cls.def("fit", &fit_xy<Spec>, nb::arg("x").none(), nb::arg("y").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def fit(self, x, y, rows, cols)"), fit_doc);
  add_state_methods(cls);
}

template <class Spec>
void add_coef(Class<Spec>& cls) {
  cls.def("coef_f32", &coef_method<Spec, float>, nb::sig("def coef_f32(self)"));
  cls.def("coef_f64", &coef_method<Spec, double>, nb::sig("def coef_f64(self)"));
}

template <class Spec>
void add_scalar_intercept(Class<Spec>& cls) {
  cls.def("intercept_f32", &intercept_method<Spec, float>, nb::sig("def intercept_f32(self)"));
  cls.def("intercept_f64", &intercept_method<Spec, double>, nb::sig("def intercept_f64(self)"));
}

// The dense regressors: predictions as Arrow arrays.
template <class Spec>
void add_dense_regressor(Class<Spec>& cls, const char* fit_doc) {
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

// The class of a dense regressor, registered whole.
template <class Spec>
void register_dense_regressor(nb::module_& m, const char* fit_doc) {
  auto cls = declared_class<Spec>(m);
  add_dense_regressor<Spec>(cls, fit_doc);
}

template <class Spec>
void add_probabilistic(Class<Spec>& cls) {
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

}  // namespace

void register_linear_regression(nb::module_& m) { register_dense_regressor<LinearRegressionSpec>(m, kFitDoc); }

void register_ridge(nb::module_& m) { register_dense_regressor<RidgeSpec>(m, kFitDoc); }

void register_lasso(nb::module_& m) { register_dense_regressor<LassoSpec>(m, kFitDoc); }

void register_elastic_net(nb::module_& m) { register_dense_regressor<ElasticNetSpec>(m, kFitDoc); }

void register_logistic_regression(nb::module_& m) {
  auto cls = declared_class<LogisticSpec>(m);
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
  auto cls = declared_class<MbsgdClassifierSpec>(m);
  add_fit_and_state<MbsgdClassifierSpec>(cls, kFitOnceDoc);
  add_probabilistic<MbsgdClassifierSpec>(cls);
  add_coef<MbsgdClassifierSpec>(cls);
  add_scalar_intercept<MbsgdClassifierSpec>(cls);
  cls.def("classes_", &classes_or_empty<MbsgdClassifierSpec>, nb::sig("def classes_(self)"),
          "The inferred class labels: two after a fit, none before.");
}

void register_mbsgd_regressor(nb::module_& m) {
  auto cls = declared_class<MbsgdRegressorSpec>(m);
  add_fit_and_state<MbsgdRegressorSpec>(cls, kFitOnceDoc);
  cls.def("predict_f32", &device_predict_method<MbsgdRegressorSpec, float>, nb::arg("x").none(),
          nb::arg("rows").none(), nb::arg("cols").none(), nb::sig("def predict_f32(self, x, rows, cols)"));
  cls.def("predict_f64", &device_predict_method<MbsgdRegressorSpec, double>, nb::arg("x").none(),
          nb::arg("rows").none(), nb::arg("cols").none(), nb::sig("def predict_f64(self, x, rows, cols)"));
  add_coef<MbsgdRegressorSpec>(cls);
  add_scalar_intercept<MbsgdRegressorSpec>(cls);
}

void register_linear_svc(nb::module_& m) {
  auto cls = declared_class<LinearSvcSpec>(m);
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

void register_linear_svr(nb::module_& m) { register_dense_regressor<LinearSvrSpec>(m, kFitOnceDoc); }

}  // namespace zorv_py::estimators::linear
