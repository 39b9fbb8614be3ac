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

// The forecasts, the Kalman state and the differencing tails are in the
// series' units (kYUnits), sigma2 in their square (kYSquared); the log
// likelihood is a log density of the series (-inf would be a meaning), and
// an information criterion may be +inf (a sample too short for it).
constexpr std::string_view kVarianceWhat = "the squares of this series";
constexpr std::string_view kForecastWhat = "the forecasts";

// The log likelihood in the user's units, a log density over the terms of
// the likelihood (the differenced length) of the series scaled by 2^Scale::y,
// and an information criterion, which moves by -2 times as much.
double loglik_in_units(const ts::ArimaModel& m, const Scale& s) { return m.loglik + log_units_shift(m.nobs, s.y); }
double criterion_in_units(double v, const ts::ArimaModel& m, const Scale& s) {
  return v - 2.0 * log_units_shift(m.nobs, s.y);
}

// What a fitted model holds, judged in the user's units: the values it
// answers against the fitted width, the state the forecasts run from (kept
// and used in f64 only) against double's. `sigma2`: whether the class
// exposes the innovation variance (AutoARIMA keeps it from the search but
// answers nothing from it: a variance past the width there would refuse
// representable forecasts and criteria).
template <class F>
void list_model(const ts::ArimaModel& m, FittedCheck<F>& check, bool sigma2) {
  check(m.ar, kNoUnits, kProductsOfData);
  check(m.ma, kNoUnits, kProductsOfData);
  if (sigma2) check.scalar(m.sigma2, kYSquared, kVarianceWhat);
  check.held(m.state, kYUnits, kForecastWhat);
  check.held(m.state_cov, kNoUnits, kProductsOfData);
  check.held(m.diff_tails, kYUnits, kForecastWhat);
  const Scale& s = check.scale();
  check.scalar(loglik_in_units(m, s), kLogDensity, kProductsOfData);
  for (const double c : {m.aic, m.aicc, m.bic})
    check.scalar(criterion_in_units(c, m, s), kInformationCriterion, kProductsOfData);
}

// An order past the bounds every fit takes, named `name`.
std::optional<BuildError> order_bound(const char* name, const Order& o) {
  if (o.p > ts::kMaxPQ || o.d > ts::kMaxD || o.q > ts::kMaxPQ)
    return BuildError::InvalidArimaOrder(name, o.p, o.d, o.q, ts::kMaxPQ, ts::kMaxD);
  return std::nullopt;
}

// ARIMA keeps its order and fits once; AutoARIMA searches again at every fit.
// Both fit on the checked host series, in f64 and normalised (the series
// form of the fit sequence), not on the device: fit<F>(unfit, SeriesInput).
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
  static auto fit(U u, const SeriesInput& in) {
    return ts::fit_from_host<F>(u.p, u.d, u.q, in.series);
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
  using Options = Search;
  template <class F>
  static Search make(const Hyper&, const Search& s, const Scale&) {
    return s;
  }
  template <class F>
  static auto fit(Search s, const SeriesInput& in) {
    return ts::AutoArima::search_series<F>(in.series, s.d, s.max_p, s.max_q);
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
    refuse_items_past_u64(h, "order");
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

// The results are read from the fitted model of either width through
// common's attribute_fitted_width: `get(model)` for the values the width does
// not touch, `get.template operator()<F>(model)` for those judged in the
// fitted width F, in the user's units (the object's scale).

// `fit(y, n_obs, d, max_p, max_q)`: the series form of the fit, AutoARIMA's
// search bounds its fit's own arguments (ARIMA's fit is common's fit_series).
void auto_fit(PyClass<AutoArimaSpec>& self, nb::handle y, nb::handle n_obs_o, nb::handle d_o, nb::handle max_p_o,
              nb::handle max_q_o) {
  fit_series_spec(self, y, n_obs_o, [&] {
    return AutoArimaSpec::Search{to_usize(d_o, "d"), to_usize(max_p_o, "max_p"), to_usize(max_q_o, "max_q")};
  });
}

// `forecast(n_periods)`: the horizon checked, the n_periods values judged by
// their size (a list of floats), then the model run forward on the
// normalised series and brought back to the user's units; a value past the
// fitted width is the range refusal.
template <class Spec>
nb::list forecast_method(PyClass<Spec>& self, nb::handle n_o) {
  const size_t n = to_usize(n_o, "n_periods");
  return to_list(attribute_fitted_width(self, "forecast", [&]<class F>(const ts::ArimaModel& m) {
    using Values = PyResult<std::vector<double>>;
    if (auto ok = ts::check_forecast_periods(n, Spec::kName); !ok)
      return Values(std::unexpected(errors::algo_err_to_py(std::move(ok).error())));
    if (auto ok = admit_result(Spec::kName, ResultSize{"forecast", entry_bytes<double>()}, {n}); !ok)
      return Values(std::unexpected(ok.error()));
    const Scale& s = self.state.scale;
    auto v = to_py(m.forecast_values(n, Spec::kName));
    if (!v) return v;
    if (auto ok = unscale_in_width<F, double>(std::span<double>(*v), kYUnits, s, Spec::kName,
                                                           kForecastWhat);
        !ok)
      return Values(std::unexpected(ok.error()));
    return v;
  }));
}

// The log likelihood and the criteria in the user's units.
template <class Spec>
double loglik_method(PyClass<Spec>& self) {
  return attribute_fitted_width(self, "loglik",
                                [&](const ts::ArimaModel& m) { return loglik_in_units(m, self.state.scale); });
}
template <class Spec>
double criterion_method(PyClass<Spec>& self, const char* label, double ts::ArimaModel::*member) {
  return attribute_fitted_width(
      self, label, [&](const ts::ArimaModel& m) { return criterion_in_units(m.*member, m, self.state.scale); });
}

// is_fitted, dtype, ar, ma, loglik, aicc and forecast: the members both
// classes have. `docs` says whether the ARIMA docstrings go with them.
template <class Spec>
void add_common(Class<Spec>& cls, bool docs) {
  using P = PyClass<Spec>;
  auto doc = [&](const char* text) { return docs ? text : nullptr; };
  auto def = [&](const char* member, const char* sig, const char* text, auto fn) {
    if (text) cls.def(member, fn, nb::sig(sig), text);
    else cls.def(member, fn, nb::sig(sig));
  };
  def("ar", "def ar(self)", doc("Fitted AR coefficients."),
      [](P& self) {
        return attribute_fitted_width(self, "ar", [](const ts::ArimaModel& m) { return to_list(m.ar); });
      });
  def("ma", "def ma(self)", doc("Fitted MA coefficients."),
      [](P& self) {
        return attribute_fitted_width(self, "ma", [](const ts::ArimaModel& m) { return to_list(m.ma); });
      });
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
  cls.def("fit", &fit_series<ArimaSpec>, nb::arg("y").none(), nb::arg("n_obs").none(), nb::sig("def fit(self, y, n_obs)"),
          "Fit to a single series `y` (Arrow capsule, length `n_obs`).");
  add_common(cls, true);
  cls.def(
      "sigma2",
      [](PyClass<ArimaSpec>& self) {
        return attribute_fitted_width(self, "sigma2", [&]<class F>(const ts::ArimaModel& m) {
          return unscale_checked(m.sigma2, kYSquared, self.state.scale, 0, kArimaName, std::is_same_v<F, float>,
                                 kVarianceWhat);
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
      "converged", [](PyClass<ArimaSpec>& self) {
        return attribute_fitted_width(self, "converged", [](const ts::ArimaModel& m) { return m.converged; });
      },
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
        return attribute_fitted_width(self, "order",
                                      [](const ts::ArimaModel& m) { return nb::make_tuple(m.p, m.d, m.q); });
      },
      nb::sig("def order(self)"), "The `(p, d, q)` order AutoARIMA selected.");
}

}  // namespace zorv_py::estimators::timeseries
