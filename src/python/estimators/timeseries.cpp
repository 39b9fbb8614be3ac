// ARIMA and AutoARIMA. Both take one series (an Arrow array of Float32 or
// Float64 values and its length n_obs), upload it, fit under the global pool
// lock and keep the fitted model on the host: the accessors and `forecast`
// read host values with the interpreter lock held and take no pool lock. Both
// fitted arms hold f64 values; the arm only decides what `dtype` answers.
#include "python/estimators/timeseries.hpp"

#include <variant>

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

// ARIMA keeps its order and fits once; AutoARIMA searches again at every fit.
struct ArimaSpec {
  static constexpr const char* kName = kArimaName;
  static constexpr bool kFitsOnce = true;
  using Hyper = Order;
  template <class F>
  using Est = ts::Arima<F, Fitted>;
};
struct AutoArimaSpec {
  static constexpr const char* kName = kAutoName;
  using Hyper = Order;
  template <class F>
  using Est = ts::Arima<F, Fitted>;
};
using PyArima = PyClass<ArimaSpec>;
using PyAutoArima = PyClass<AutoArimaSpec>;
using AnyArima = decltype(PyArima::state);

std::optional<PyErr> order_bound_error(const char* name, const Order& o) {
  if (o.p > ts::kMaxPQ || o.d > ts::kMaxD || o.q > ts::kMaxPQ)
    return errors::build_err_to_py(BuildError::InvalidArimaOrder(name, o.p, o.d, o.q, ts::kMaxPQ, ts::kMaxD));
  return std::nullopt;
}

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
  errors::raise({PyExcKind::TypeError, "argument 'order': expected a tuple of three non-negative ints, got " + got});
}

// The check, the upload and the fit of width F (`fit(pool, device series)` -> the
// fitted model or a deferred error); the upload goes back to the pool on
// every path.
template <class F, class Fit>
PyResult<AnyArima> fit_series(BufferPool& pool, const ArrayRef& ya, Fit&& fit) {
  if constexpr (std::is_same_v<F, double>)
    if (auto g = capability::guard_f64()) return std::unexpected(*g);
  auto values = check_series<F>(ya);
  if (!values) return std::unexpected(values.error());
  auto dy = upload_values<F>(pool, *values);
  if (!dy) return std::unexpected(dy.error());
  PyResult<ts::Arima<F, Fitted>> fitted = fit(pool, *dy);
  dy->release(pool);
  if (!fitted) return std::unexpected(fitted.error());
  return AnyArima{std::move(*fitted)};
}

template <class T>
PyResult<T> to_py(zorv_algos::error::AlgoResult<T> r) {
  if (!r) return std::unexpected(errors::algo_err_to_py(std::move(r).error()));
  return std::move(*r);
}

template <class Fit>
PyResult<AnyArima> fit_either(ingress::FloatDtype dtype, const ArrayRef& ya, Fit&& fit) {
  return run_on_device([&](BufferPool& pool) -> PyResult<AnyArima> {
    if (dtype == ingress::FloatDtype::F32)
      return fit_series<float>(pool, ya, [&](BufferPool& p, const DeviceArray<float>& y) { return fit(p, y); });
    return fit_series<double>(pool, ya, [&](BufferPool& p, const DeviceArray<double>& y) { return fit(p, y); });
  });
}

// The fitted model of either width, or the not-fitted error with `label`.
template <class Spec>
const ts::ArimaModel& fitted_model(PyClass<Spec>& self, const char* label) {
  return host_member(self, label, [](const ts::ArimaModel& m) -> const ts::ArimaModel& { return m; });
}

// `fit(y, n_obs, ...)`: a series takes the place of rows of x, so the fits
// convert their own arguments; the refusal of a second fit, the width
// dispatch and the commit are the template's.
void arima_fit(PyArima& self, nb::handle y, nb::handle n_obs_o) {
  ExclusiveBorrow borrow(self.flag);
  const size_t n_obs = to_usize(n_obs_o, "n_obs");
  ArrayRef ya = ingress::capsule_to_array(y);
  const auto dtype = ingress::float_dtype(ya);
  if constexpr (fits_once<ArimaSpec>())
    if (self.state.is_fitted()) errors::raise(errors::already_fitted(kArimaName));
  const Order o = self.hyper;
  auto r = fit_either(dtype, ya, [&]<class F>(BufferPool& pool, const DeviceArray<F>& dy) -> PyResult<ts::Arima<F, Fitted>> {
    if (auto e = order_bound_error(kArimaName, o)) return std::unexpected(*e);
    return to_py(ts::fit<F>(ts::make_arima<F>(o.p, o.d, o.q), pool, dy, n_obs));
  });
  commit_fit(self, borrow, unwrap(std::move(r)).v, Scale{}, kArimaName);
}

void auto_fit(PyAutoArima& self, nb::handle y, nb::handle n_obs_o, nb::handle d_o, nb::handle max_p_o,
              nb::handle max_q_o) {
  ExclusiveBorrow borrow(self.flag);
  const size_t n_obs = to_usize(n_obs_o, "n_obs");
  const size_t d = to_usize(d_o, "d");
  const size_t max_p = to_usize(max_p_o, "max_p");
  const size_t max_q = to_usize(max_q_o, "max_q");
  ArrayRef ya = ingress::capsule_to_array(y);
  const auto dtype = ingress::float_dtype(ya);
  auto r = fit_either(dtype, ya, [&]<class F>(BufferPool& pool, const DeviceArray<F>& dy) {
    return to_py(ts::AutoArima::search<F>(pool, dy, n_obs, d, max_p, max_q));
  });
  commit_fit(self, borrow, unwrap(std::move(r)).v, Scale{}, kAutoName);
}

template <class P>
nb::list forecast_method(P& self, nb::handle n_o, const char* name) {
  const size_t n = to_usize(n_o, "n_periods");
  return to_list(unwrap(to_py(fitted_model(self, "forecast").forecast_values(n, name))));
}

// is_fitted, dtype, ar, ma, loglik, aicc and forecast: the members both
// classes have. `docs` says whether the ARIMA docstrings go with them.
template <class P>
void add_common(nb::class_<P>& cls, const char* name, bool docs) {
  auto doc = [&](const char* text) { return docs ? text : nullptr; };
  auto def_value = [&](const char* member, const char* sig, const char* text, auto get) {
    auto fn = [member, get](P& self) { return get(fitted_model(self, member)); };
    if (text) cls.def(member, fn, nb::sig(sig), text);
    else cls.def(member, fn, nb::sig(sig));
  };
  def_value("ar", "def ar(self)", doc("Fitted AR coefficients."),
            [](const ts::ArimaModel& m) { return to_list(m.ar); });
  def_value("ma", "def ma(self)", doc("Fitted MA coefficients."),
            [](const ts::ArimaModel& m) { return to_list(m.ma); });
  def_value("loglik", "def loglik(self)", doc("Log-likelihood at the fitted parameters."),
            [](const ts::ArimaModel& m) { return m.loglik; });
  def_value("aicc", "def aicc(self)", doc("Corrected AIC."), [](const ts::ArimaModel& m) { return m.aicc; });
  auto fc = [name](P& self, nb::handle n) { return forecast_method(self, n, name); };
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
      [](PyArima* self, nb::handle order) {
        const Order o = order.is_none() ? Order{} : to_order(order);
        if (auto e = order_bound_error(kArimaName, o)) errors::raise(*e);
        new (self) PyArima(o);
      },
      nb::arg("order").none() = nb::make_tuple(0, 0, 0), nb::sig("def __init__(self, order=(0, 0, 0))"));
  cls.def("fit", &arima_fit, nb::arg("y").none(), nb::arg("n_obs").none(), nb::sig("def fit(self, y, n_obs)"),
          "Fit to a single series `y` (Arrow capsule, length `n_obs`).");
  add_common(cls, kArimaName, true);
  auto value = [](const char* label, auto get) {
    return [label, get](PyArima& self) { return get(fitted_model(self, label)); };
  };
  cls.def("sigma2", value("sigma2", [](const ts::ArimaModel& x) { return x.sigma2; }), nb::sig("def sigma2(self)"),
          "Fitted concentrated innovation variance.");
  cls.def("aic", value("aic", [](const ts::ArimaModel& x) { return x.aic; }), nb::sig("def aic(self)"),
          "Akaike information criterion.");
  cls.def("bic", value("bic", [](const ts::ArimaModel& x) { return x.bic; }), nb::sig("def bic(self)"),
          "Bayesian information criterion.");
  cls.def("converged", value("converged", [](const ts::ArimaModel& x) { return x.converged; }),
          nb::sig("def converged(self)"), "Whether the L-BFGS MLE reported `gtol` convergence.");
}

void register_auto_arima(nb::module_& m) {
  auto cls = class_of<AutoArimaSpec>(m, "AutoARIMA",
                              "AutoARIMA()\n\n"
                              "A bounded (p, q) grid search over AICc at a fixed d: the search is the fit, and "
                              "it returns an ARIMA-shaped result directly.");
  cls.def(
      "__init__", [](PyAutoArima* self) { new (self) PyAutoArima(Order{}); },
      nb::sig("def __init__(self)"));
  cls.def("fit", &auto_fit, nb::arg("y").none(), nb::arg("n_obs").none(), nb::arg("d").none(),
          nb::arg("max_p").none() = 5, nb::arg("max_q").none() = 5,
          nb::sig("def fit(self, y, n_obs, d, max_p=5, max_q=5)"),
          "Search `p \u2208 0..=max_p`, `q \u2208 0..=max_q` at `d`, on series `y`.");
  add_common(cls, kAutoName, false);
  cls.def(
      "order",
      [](PyAutoArima& self) {
        const auto& x = fitted_model(self, "order");
        return nb::make_tuple(x.p, x.d, x.q);
      },
      nb::sig("def order(self)"), "The `(p, d, q)` order AutoARIMA selected.");
}

}  // namespace zorv_py::estimators::timeseries
