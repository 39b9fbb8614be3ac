// ARIMA and AutoARIMA. Both take one series (an Arrow array of Float32 or
// Float64 values and its length n_obs) and fit on the host in f64 under the
// global pool lock; the fitted model stays on the host: the accessors and
// `forecast` read host values with the interpreter lock held and take no
// pool lock. Both fitted arms hold f64 values; the arm decides what `dtype`
// answers and the width the results are judged in.
//
// The problem maps exactly onto itself under a change of the series' units
// y -> s y: the fit sees the series multiplied by the power of two 2^k that
// puts its largest magnitude in [1, 2) (Scale::y = k), so that the floors and
// tolerances inside it act on the same numbers in any units, and the model
// it keeps is the one of that series. In the user's units the coefficients
// are unit-free, sigma2 moves by 2^-2k, the forecasts (and the state and
// differencing tails they run from) by 2^-k, the log likelihood by
// n·k·ln 2 and each information criterion by -2·n·k·ln 2 (n the terms of the
// likelihood: the differenced length).
#include "python/estimators/timeseries.hpp"

#include <cmath>
#include <span>
#include <variant>
#include <vector>

#include "algos/timeseries/arima.hpp"
#include "algos/timeseries/auto_arima.hpp"
#include "core/float_cast.hpp"
#include "device/host_parallel.hpp"
#include "python/estimators/common.hpp"
#include "python/registry.hpp"

namespace zorv_py::estimators::timeseries {

namespace nb = nanobind;
namespace ts = zorv_algos::timeseries;
using namespace common;
using zorv_algos::error::BuildError;
using zorv_algos::typestate::Fitted;

namespace {

constexpr const char* kArimaName = "arima";
constexpr const char* kAutoName = "auto_arima";

struct Order {
  size_t p = 0, d = 0, q = 0;
};

constexpr Units kSeriesUnits{0, 1};    // forecasts, the Kalman state, the differencing tails
constexpr Units kVarianceUnits{0, 2};  // sigma2
constexpr Units kLogLikelihood{0, 0, true, true};                // -inf would be a meaning
constexpr Units kCriterion{0, 0, true, false, true};             // +inf: a sample too short for it
constexpr std::string_view kVarianceWhat = "the squares of this series";
constexpr std::string_view kForecastWhat = "the forecasts";
constexpr std::string_view kWhat = "the products of this data";

// The log likelihood in the user's units, and an information criterion's
// shift: n·k·ln 2 and -2 of it.
double loglik_in_units(const ts::ArimaModel& m, const Scale& s) {
  return m.loglik + double(m.nobs) * double(s.y) * std::log(2.0);
}
double criterion_in_units(double v, const ts::ArimaModel& m, const Scale& s) {
  return v - 2.0 * (double(m.nobs) * double(s.y) * std::log(2.0));
}

// What a fitted model holds, judged in the user's units: the values it
// answers against the fitted width, the state the forecasts run from (kept
// and used in f64 only) against double's. `sigma2`: whether the class
// exposes the innovation variance (AutoARIMA keeps it from the search but
// answers nothing from it: a variance past the width there would refuse
// representable forecasts and criteria).
template <class F>
void list_model(const ts::ArimaModel& m, FittedCheck<F>& check, bool sigma2) {
    check(m.ar, Units{}, kWhat);
  check(m.ma, Units{}, kWhat);
  if (sigma2) check.scalar(m.sigma2, kVarianceUnits, kVarianceWhat);
  check.held(m.state, kSeriesUnits, kForecastWhat);
  check.held(m.state_cov, Units{}, kWhat);
  check.held(m.diff_tails, kSeriesUnits, kForecastWhat);
  const Scale& s = check.scale();
  check.scalar(loglik_in_units(m, s), kLogLikelihood, kWhat);
  for (const double c : {m.aic, m.aicc, m.bic}) check.scalar(criterion_in_units(c, m, s), kCriterion, kWhat);
}

// An order past the bounds every fit takes, named `name`.
std::optional<BuildError> order_bound(const char* name, const Order& o) {
  if (o.p > ts::kMaxPQ || o.d > ts::kMaxD || o.q > ts::kMaxPQ)
    return BuildError::InvalidArimaOrder(name, o.p, o.d, o.q, ts::kMaxPQ, ts::kMaxD);
  return std::nullopt;
}

// ARIMA keeps its order and fits once; AutoARIMA searches again at every fit.
// Both fit on the checked host series, in f64 and normalised (`fit_series`),
// not on the device: a Spec's fit<F>(unfit, series) takes its place.
struct ArimaSpec {
  static constexpr const char* kName = kArimaName;
  static constexpr bool kFitsOnce = true;
  using Hyper = Order;
  template <class F>
  using Est = ts::Arima<F, Fitted>;
  // The unfit model of the kept order (an order past the bounds is refused
  // with the constructor's text); an order carries no units.
  template <class F>
  static zorv_algos::error::BuildResult<ts::Arima<F>> make(const Hyper& o, const Scale&) {
    if (auto e = order_bound(kArimaName, o)) return std::unexpected(*e);
    return ts::make_arima<F>(o.p, o.d, o.q);
  }
  template <class F, class U>
  static auto fit(U u, std::span<const double> series) {
    return ts::fit_from_host<F>(u.p, u.d, u.q, series);
  }
  template <class F>
  static void fitted(const Est<F>& e, FittedCheck<F>& check) {
    list_model<F>(e, check, true);
  }
};
struct AutoArimaSpec {
  static constexpr const char* kName = kAutoName;
  using Hyper = Order;
  template <class F>
  using Est = ts::Arima<F, Fitted>;
  // The bounds of one search, the arguments of its fit: what AutoARIMA's fit
  // starts from (the constructor keeps nothing).
  struct Search {
    size_t d = 0, max_p = 5, max_q = 5;
  };
  template <class F, class U>
  static auto fit(U s, std::span<const double> series) {
    return ts::AutoArima::search_series<F>(series, s.d, s.max_p, s.max_q);
  }
  template <class F>
  static void fitted(const Est<F>& e, FittedCheck<F>& check) {
    list_model<F>(e, check, false);
  }
};

// `order`: a tuple of three non-negative integers.
Order to_order(nb::handle h) {
  if (PyTuple_Check(h.ptr()) && PyTuple_Size(h.ptr()) == 3) {
    auto p = try_u64(nb::handle(PyTuple_GetItem(h.ptr(), 0)));
    auto d = try_u64(nb::handle(PyTuple_GetItem(h.ptr(), 1)));
    auto q = try_u64(nb::handle(PyTuple_GetItem(h.ptr(), 2)));
    if (p && d && q) return Order{size_t(*p), size_t(*d), size_t(*q)};
  }
  // A tuple shows itself ((-1, 0, 0), (1, 0)); anything else as describe_argument.
  std::string got = describe_argument(h);
  if (PyTuple_Check(h.ptr())) {
    nb::object r = nb::steal(PyObject_Repr(h.ptr()));
    if (r.is_valid()) got = nb::str(r).c_str();
    else PyErr_Clear();
  }
  errors::raise(errors::argument_type("order", "a tuple of three non-negative ints", got));
}

template <class T>
PyResult<T> to_py(zorv_algos::error::AlgoResult<T> r) {
  if (!r) return std::unexpected(errors::algo_err_to_py(std::move(r).error()));
  return std::move(*r);
}

// The fit sequence of a series, in width F: the float64 guard, the series
// checked (finite, the y texts) and its length against n_obs, the series in
// f64 multiplied by the power of two that puts its largest magnitude in
// [1, 2) (its exponent to `scale.y`; a series spanning more than double's
// band is taken as given), the unfit estimator made by `make(scale)` (the
// estimator, or a BuildResult of it), `Spec::fit<F>(unfit, series)` on the
// normalised series, and the Spec's list of fitted values in the user's
// units.
template <class Spec, class F, class Make>
PyResult<typename Spec::template Est<F>> fit_series(BufferPool& pool, const ArrayRef& ya, size_t n_obs, Scale& scale,
                                                    Make&& make) {
  if constexpr (std::is_same_v<F, double>)
    if (auto g = capability::guard_f64()) return std::unexpected(*g);
  auto values = check_series<F>(ya);
  if (!values) return std::unexpected(values.error());
  if (n_obs != values->size())
    return std::unexpected(errors::algo_err_to_py(
        zorv_algos::error::AlgoError(zorv_core::error::PrimError::ShapeMismatch("y", n_obs, 1, values->size()))));
  std::vector<double> y = zorv_core::float_cast::to_f64_vec<F>(*values);
  const auto range = zorv_device::host_parallel::abs_range<double>(y);
  scale = Scale{0, unit_exponent<double>(range.max_abs, range.min_nonzero, 2)};
  if (scale.y != 0)
    for (double& v : y) v = std::ldexp(v, scale.y);
  const std::span<const double> series(y);
  auto fitted = [&]() -> PyResult<typename Spec::template Est<F>> {
    auto unfit = make(std::as_const(scale));
    if constexpr (detail::is_expected<decltype(unfit)>::value) {
      if (!unfit) return std::unexpected(errors::build_err_to_py(unfit.error()));
      return to_py(Spec::template fit<F>(std::move(*unfit), series));
    } else {
      return to_py(Spec::template fit<F>(std::move(unfit), series));
    }
  }();
  if (!fitted) return fitted;
  if (auto bad = check_fitted<Spec, F>(*fitted, pool, scale)) return std::unexpected(std::move(*bad));
  return fitted;
}

// `fit(y, n_obs, ...)` of a time-series class: the series' fit sequence in
// the width of y, with the interpreter lock released and the pool lock held;
// a fit that passed its list becomes the state. `make.template
// operator()<F>(scale)` makes the unfit estimator of width F.
template <class Spec, class Make>
void fit_series_class(PyClass<Spec>& self, ExclusiveBorrow& borrow, const ArrayRef& ya, size_t n_obs, Make&& make) {
  const auto dtype = ingress::float_dtype(ya);
  using State = decltype(self.state.v);
  Scale scale;
  PyResult<State> r = run_on_device([&](BufferPool& pool) -> PyResult<State> {
    return in_width(dtype, [&]<class F>() -> PyResult<State> {
      auto f = fit_series<Spec, F>(pool, ya, n_obs, scale,
                                   [&](const Scale& s) { return make.template operator()<F>(s); });
      if (!f) return std::unexpected(f.error());
      return State(std::in_place_index<std::is_same_v<F, float> ? 1 : 2>, std::move(*f));
    });
  });
  commit_checked(self, borrow, unwrap(std::move(r)), scale);
}

// The fitted model of either width, or the not-fitted error with `label`.
template <class Spec>
const ts::ArimaModel& fitted_model(PyClass<Spec>& self, const char* label) {
  return host_member(self, label, [](const ts::ArimaModel& m) -> const ts::ArimaModel& { return m; });
}

// A result of the fitted model in the user's units: `get.template
// operator()<F>(model, scale)` (-> PyResult of the value) for the fitted
// width F, or the not-fitted error with `label`; a refusal is raised.
template <class Spec, class Get>
auto model_value(PyClass<Spec>& self, const char* label, Get&& get) {
  SharedBorrow borrow(self.flag);
  if (const auto* e = self.state.f32()) return unwrap(get.template operator()<float>(*e, self.state.scale));
  if (const auto* e = self.state.f64()) return unwrap(get.template operator()<double>(*e, self.state.scale));
  errors::raise(errors::not_fitted(Spec::kName, label));
}

// `fit(y, n_obs, ...)`: a series takes the place of rows of x, so the fits
// convert their own arguments; the refusal of a second fit is checked
// before the fit sequence.
void arima_fit(PyClass<ArimaSpec>& self, nb::handle y, nb::handle n_obs_o) {
  ExclusiveBorrow borrow(self.flag);
  const size_t n_obs = to_usize(n_obs_o, "n_obs");
  ArrayRef ya = ingress::capsule_to_array(y);
  if constexpr (fits_once<ArimaSpec>())
    if (self.state.is_fitted()) errors::raise(errors::already_fitted(kArimaName));
  fit_series_class(self, borrow, ya, n_obs,
                   [&]<class F>(const Scale& s) { return ArimaSpec::make<F>(self.hyper, s); });
}

void auto_fit(PyClass<AutoArimaSpec>& self, nb::handle y, nb::handle n_obs_o, nb::handle d_o, nb::handle max_p_o,
              nb::handle max_q_o) {
  ExclusiveBorrow borrow(self.flag);
  const size_t n_obs = to_usize(n_obs_o, "n_obs");
  const size_t d = to_usize(d_o, "d");
  const size_t max_p = to_usize(max_p_o, "max_p");
  const size_t max_q = to_usize(max_q_o, "max_q");
  ArrayRef ya = ingress::capsule_to_array(y);
  fit_series_class(self, borrow, ya, n_obs,
                   [&]<class F>(const Scale&) { return AutoArimaSpec::Search{d, max_p, max_q}; });
}

// `forecast(n_periods)`: the model run forward on the normalised series and
// brought back to the user's units; a value past the fitted width is the
// range refusal.
template <class Spec>
nb::list forecast_method(PyClass<Spec>& self, nb::handle n_o) {
  const size_t n = to_usize(n_o, "n_periods");
  return to_list(model_value(self, "forecast", [&]<class F>(const ts::ArimaModel& m, const Scale& s) {
    auto v = to_py(m.forecast_values(n, Spec::kName));
    if (!v) return v;
    if (auto ok = unscale_in_width<F, double>(std::span<double>(*v), kSeriesUnits, s, Spec::kName,
                                                           kForecastWhat);
        !ok)
      return PyResult<std::vector<double>>(std::unexpected(ok.error()));
    return v;
  }));
}

// The log likelihood and the criteria in the user's units.
template <class Spec>
double loglik_method(PyClass<Spec>& self) {
  return model_value(self, "loglik", [&]<class F>(const ts::ArimaModel& m, const Scale& s) {
    return PyResult<double>(loglik_in_units(m, s));
  });
}
template <class Spec>
double criterion_method(PyClass<Spec>& self, const char* label, double ts::ArimaModel::*member) {
  return model_value(self, label, [&]<class F>(const ts::ArimaModel& m, const Scale& s) {
    return PyResult<double>(criterion_in_units(m.*member, m, s));
  });
}

// is_fitted, dtype, ar, ma, loglik, aicc and forecast: the members both
// classes have. `docs` says whether the ARIMA docstrings go with them.
template <class Spec>
void add_common(nb::class_<PyClass<Spec>>& cls, bool docs) {
  using P = PyClass<Spec>;
  auto doc = [&](const char* text) { return docs ? text : nullptr; };
  auto def = [&](const char* member, const char* sig, const char* text, auto fn) {
    if (text) cls.def(member, fn, nb::sig(sig), text);
    else cls.def(member, fn, nb::sig(sig));
  };
  def("ar", "def ar(self)", doc("Fitted AR coefficients."),
      [](P& self) { return to_list(fitted_model(self, "ar").ar); });
  def("ma", "def ma(self)", doc("Fitted MA coefficients."),
      [](P& self) { return to_list(fitted_model(self, "ma").ma); });
  def("loglik", "def loglik(self)", doc("Log-likelihood at the fitted parameters."),
      [](P& self) { return loglik_method(self); });
  def("aicc", "def aicc(self)", doc("Corrected AIC."),
      [](P& self) { return criterion_method(self, "aicc", &ts::ArimaModel::aicc); });
  auto fc = [](P& self, nb::handle n) { return forecast_method(self, n); };
  if (docs)
    cls.def("forecast", fc, nb::arg("n_periods").none(), nb::sig("def forecast(self, n_periods)"),
            "Forecast `n_periods` steps ahead (original series scale).");
  else
    cls.def("forecast", fc, nb::arg("n_periods").none(), nb::sig("def forecast(self, n_periods)"));
  add_state_methods(cls);
}

}  // namespace

void register_arima(nb::module_& m) {
  auto cls = class_of<ArimaSpec>(m, "ARIMA",
                          "ARIMA(order=...)\n\n"
                          "A zero-mean ARIMA(p, d, q) model of one series: no trend or constant term and no "
                          "seasonal component; the AR and MA coefficients of the differenced series are fitted by "
                          "exact maximum likelihood.");
  cls.def(
      "__init__",
      [](PyClass<ArimaSpec>* self, nb::handle order) {
        const Order o = order.is_none() ? Order{} : to_order(order);
        if (auto e = order_bound(kArimaName, o)) errors::raise(errors::build_err_to_py(*e));
        new (self) PyClass<ArimaSpec>(o);
      },
      nb::arg("order").none() = nb::make_tuple(0, 0, 0), nb::sig("def __init__(self, order=(0, 0, 0))"));
  cls.def("fit", &arima_fit, nb::arg("y").none(), nb::arg("n_obs").none(), nb::sig("def fit(self, y, n_obs)"),
          "Fit to a single series `y` (Arrow capsule, length `n_obs`).");
  add_common(cls, true);
  cls.def(
      "sigma2",
      [](PyClass<ArimaSpec>& self) {
        return model_value(self, "sigma2", [&]<class F>(const ts::ArimaModel& m, const Scale& s) {
          return unscale_checked(m.sigma2, kVarianceUnits, s, 0, kArimaName, std::is_same_v<F, float>, kVarianceWhat);
        });
      },
      nb::sig("def sigma2(self)"), "Fitted concentrated innovation variance.");
  cls.def(
      "aic", [](PyClass<ArimaSpec>& self) { return criterion_method(self, "aic", &ts::ArimaModel::aic); },
      nb::sig("def aic(self)"), "Akaike information criterion.");
  cls.def(
      "bic", [](PyClass<ArimaSpec>& self) { return criterion_method(self, "bic", &ts::ArimaModel::bic); },
      nb::sig("def bic(self)"), "Bayesian information criterion.");
  cls.def(
      "converged", [](PyClass<ArimaSpec>& self) { return fitted_model(self, "converged").converged; },
      nb::sig("def converged(self)"), "Whether the L-BFGS MLE reported `gtol` convergence.");
}

void register_auto_arima(nb::module_& m) {
  auto cls = class_of<AutoArimaSpec>(m, "AutoARIMA",
                              "AutoARIMA()\n\n"
                              "A bounded (p, q) grid search over AICc at a fixed d: the search is the fit, and "
                              "it returns an ARIMA-shaped result directly.");
  cls.def(
      "__init__", [](PyClass<AutoArimaSpec>* self) { new (self) PyClass<AutoArimaSpec>(Order{}); },
      nb::sig("def __init__(self)"));
  cls.def("fit", &auto_fit, nb::arg("y").none(), nb::arg("n_obs").none(), nb::arg("d").none(),
          nb::arg("max_p").none() = 5, nb::arg("max_q").none() = 5,
          nb::sig("def fit(self, y, n_obs, d, max_p=5, max_q=5)"),
          "Search `p \u2208 0..=max_p`, `q \u2208 0..=max_q` at `d`, on series `y`.");
  add_common(cls, false);
  cls.def(
      "order",
      [](PyClass<AutoArimaSpec>& self) {
        const auto& x = fitted_model(self, "order");
        return nb::make_tuple(x.p, x.d, x.q);
      },
      nb::sig("def order(self)"), "The `(p, d, q)` order AutoARIMA selected.");
}

}  // namespace zorv_py::estimators::timeseries
