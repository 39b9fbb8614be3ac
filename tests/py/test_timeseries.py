"""ARIMA and AutoARIMA: likelihoods, variances, criteria and forecasts against
statsmodels' SARIMAX on the differenced series, fits and order choices that do not depend on the series' units, the order
search's rules, and the error texts and state rules of both classes."""
import math
import warnings

import numpy as np
import pyarrow as pa
import pytest
import statsmodels.api as sm
from statsmodels.tsa.arima.model import ARIMA as SmARIMA
from statsmodels.tsa.statespace.sarimax import SARIMAX

LN_2PI = 1.8378770664093453


def arr(a, dt=np.float64):
    return pa.array(np.ascontiguousarray(a, dtype=dt).ravel())


def _series(name):
    if name == "random walk":
        return np.cumsum(np.random.default_rng(0).standard_normal(300))
    if name == "nile":
        return sm.datasets.nile.load_pandas().data["volume"].to_numpy(float)
    if name == "sunspots":
        return sm.datasets.sunspots.load_pandas().data["SUNACTIVITY"].to_numpy(float)
    mac = sm.datasets.macrodata.load_pandas().data
    if name == "log realgdp":
        return np.log(mac["realgdp"].to_numpy(float))
    return mac[name].to_numpy(float)


def _undiff(fc, y, d):
    tails = []
    w = np.asarray(y, float)
    for _ in range(d):
        tails.append(w[-1])
        w = np.diff(w)
    out = np.asarray(fc, float)
    for i in range(d, 0, -1):
        out = tails[i - 1] + np.cumsum(out)
    return out


def _criteria(ll, k, n1):
    aic = 2 * k - 2 * ll
    aicc = aic + 2 * k * (k + 1) / (n1 - k - 1) if n1 - k - 1 > 0 else math.inf
    bic = k * math.log(n1) - 2 * ll
    return aic, aicc, bic


# (series, order): both start the filter from the stationary covariance,
# unemp's and infl's AR roots near the unit circle included.
ORACLE = [
    ("nile", (1, 1, 1)),
    ("nile", (0, 1, 1)),
    ("sunspots", (2, 0, 0)),
    ("sunspots", (2, 0, 1)),
    ("log realgdp", (1, 1, 0)),
    ("log realgdp", (2, 1, 2)),
    ("infl", (1, 0, 1)),
    ("unemp", (2, 0, 0)),
]


@pytest.mark.parametrize("name,order", ORACLE, ids=[f"{o[0]}-{o[1]}" for o in ORACLE])
def test_arima_agrees_with_statsmodels(z, name, order):
    y = _series(name)
    p, d, q = order
    est = z.ARIMA(order=order)
    assert est.fit(arr(y), len(y)) is None
    assert est.is_fitted() and est.dtype() == "f64"
    # converged() is the solver's gradient stop (largest entry <= 1e-4), its
    # relative-decrease stop (2^-46), any other stop at a finite loss whose
    # largest gradient entry is within 1e-4 per observation (<= 1e-4 n1, n1 the
    # differenced length), or a failed line search whose step promised at most
    # 1e-8 n1. unemp's AR roots sum to 0.998: a stop over the absolute
    # tolerance but within 1e-4 n1 = 0.02 is at the optimum, and converged.
    assert est.converged() is True
    params = np.array(est.ar() + est.ma())
    assert len(est.ar()) == p and len(est.ma()) == q
    yd = np.diff(y, d) if d else y
    n1 = len(yd)
    ll = est.loglik()
    fc = np.array(est.forecast(12))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        mod = SARIMAX(yd, order=(p, 0, q), trend="n", concentrate_scale=True)
        res = mod.fit(disp=False)
        at_ours = mod.filter(params)
    ref_ll = mod.loglike(params)
    assert abs(ll - ref_ll) <= 1e-9 * max(1.0, abs(ref_ll))
    # Not worse than statsmodels' own optimum (whose MA roots it keeps
    # invertible; ours may come out inverted with the same likelihood).
    assert ll >= res.llf - 1e-6 * max(1.0, abs(res.llf))
    assert est.sigma2() == pytest.approx(at_ours.scale, rel=1e-8)
    ref_fc = _undiff(at_ours.forecast(12), y, d)
    np.testing.assert_allclose(fc, ref_fc, rtol=1e-8, atol=1e-8 * np.abs(ref_fc).max())
    aic, aicc, bic = _criteria(ref_ll, p + q + 1, n1)
    for got, want in [(est.aic(), aic), (est.aicc(), aicc), (est.bic(), bic)]:
        assert got == pytest.approx(want, rel=1e-9)


# Changes of units the fits must not notice, and the cases.
SCALES = [1e-10, 1e-8, 1e8, 1e10]
UNIT_ORDERS = {"nile": [(1, 1, 1), (0, 1, 1)], "unemp": [(2, 0, 0), (1, 1, 1)],
               "random walk": [(1, 1, 1), (0, 1, 0)]}
UNIT_CASES = [(name, order) for name, orders in UNIT_ORDERS.items() for order in orders]


@pytest.fixture(scope="module")
def unit_fits(z):
    """The fit of every unit case at x1, fitted once."""
    out = {}
    for name, order in UNIT_CASES:
        y = _series(name)
        est = z.ARIMA(order=order)
        est.fit(arr(y), len(y))
        out[name, order] = est
    return out


@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("name,order", UNIT_CASES, ids=[f"{c[0]}-{c[1]}" for c in UNIT_CASES])
def test_arima_fit_does_not_depend_on_units(z, unit_fits, name, order, scale):
    # y -> s y keeps the coefficients, scales sigma2 by s^2 and the forecasts
    # by s, and shifts the log-likelihood by -n' log s and every criterion by
    # 2 n' log s (n' the differenced length); both fits are at the optimum.
    ref = unit_fits[name, order]
    y = _series(name) * scale
    p, d, q = order
    est = z.ARIMA(order=order)
    est.fit(arr(y), len(y))
    assert ref.converged() is True and est.converged() is True
    params = np.array(est.ar() + est.ma())
    np.testing.assert_allclose(params, ref.ar() + ref.ma(), rtol=0, atol=1e-5)
    assert est.sigma2() == pytest.approx(ref.sigma2() * scale**2, rel=1e-5)
    yd = np.diff(y, d) if d else y
    shift = len(yd) * math.log(scale)
    assert est.loglik() == pytest.approx(ref.loglik() - shift, rel=0, abs=1e-6)
    for got, want in [(est.aic(), ref.aic()), (est.aicc(), ref.aicc()), (est.bic(), ref.bic())]:
        assert got == pytest.approx(want + 2 * shift, rel=0, abs=2e-6)
    fc = np.array(est.forecast(12)) / scale
    ref_fc = np.array(ref.forecast(12))
    np.testing.assert_allclose(fc, ref_fc, rtol=1e-5, atol=1e-5 * np.abs(ref_fc).max())
    # The likelihood is the model's at this scale too: statsmodels' ARIMA.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        mod = SmARIMA(yd, order=(p, 0, q), trend="n", concentrate_scale=True)
        ref_ll = mod.loglike(params)
        if p + q:
            res = mod.fit()
            assert est.loglik() >= res.llf - 1e-6 * abs(res.llf)
    assert abs(est.loglik() - ref_ll) <= 1e-9 * max(1.0, abs(ref_ll))


@pytest.mark.parametrize("name,d", [("nile", 1), ("unemp", 0), ("random walk", 1)])
def test_auto_arima_choice_does_not_depend_on_units(z, name, d):
    y = _series(name)
    ref = z.AutoARIMA()
    ref.fit(arr(y), len(y), d)
    n1 = len(y) - d
    for scale in SCALES:
        auto = z.AutoARIMA()
        auto.fit(arr(y * scale), len(y), d)
        assert auto.order() == ref.order(), scale
        assert auto.loglik() == pytest.approx(ref.loglik() - n1 * math.log(scale), rel=0, abs=1e-6)
        assert auto.aicc() == pytest.approx(ref.aicc() + 2 * n1 * math.log(scale), rel=0, abs=2e-6)
        np.testing.assert_allclose(np.array(auto.forecast(4)) / scale, ref.forecast(4), rtol=1e-5)


def test_arima_f32_series_gives_the_f64_floats(z):
    y32 = _series("nile").astype(np.float32)
    a = z.ARIMA(order=(2, 1, 1))
    a.fit(arr(y32, np.float32), len(y32))
    b = z.ARIMA(order=(2, 1, 1))
    b.fit(arr(y32.astype(np.float64)), len(y32))
    assert a.dtype() == "f32" and b.dtype() == "f64"
    for m in ["ar", "ma", "sigma2", "loglik", "aic", "aicc", "bic", "converged"]:
        assert getattr(a, m)() == getattr(b, m)(), m
    assert a.forecast(5) == b.forecast(5)


def test_arima_edge_cases(z):
    y = _series("nile")
    e = z.ARIMA()  # (0, 0, 0): nothing to estimate
    e.fit(arr(y), len(y))
    assert e.converged() is True and e.ar() == [] and e.ma() == []
    n = len(y)
    s2 = max(float(np.mean(y * y)), 1e-12)
    assert e.sigma2() == pytest.approx(s2, rel=1e-12)
    assert e.loglik() == pytest.approx(-(n / 2) * (math.log(s2) + 1) - (n / 2) * LN_2PI, rel=1e-12)
    assert e.aic() == pytest.approx(2 - 2 * e.loglik(), rel=1e-12)
    assert e.forecast(0) == []
    assert e.forecast(3) == [0.0, 0.0, 0.0]
    # d = 1, p = q = 0: every forecast is the last value.
    e = z.ARIMA(order=(0, 1, 0))
    e.fit(arr(y), n)
    assert e.forecast(4) == [y[-1]] * 4
    # A constant series differenced: every loss is the penalty, the solver
    # stops at zero coefficients and reports convergence. sigma2 is the
    # floor, 1e-12 in the units of the series normalised to a largest
    # magnitude in [1, 2) (7.5 = 1.875 * 2^2): 1e-12 * 2^4, and it moves with
    # the series' units like any variance.
    c = np.full(30, 7.5)
    for k in (0, 40, -40):
        e = z.ARIMA(order=(1, 1, 1))
        e.fit(arr(np.ldexp(c, k)), 30)
        assert e.converged() is True and e.ar() == [0.0] and e.ma() == [0.0]
        assert e.sigma2() == math.ldexp(1e-12, 4 + 2 * k) and e.forecast(3) == [math.ldexp(7.5, k)] * 3
    # n = max(p, q + 1) + d + 1 fits; one value fewer does not.
    e = z.ARIMA(order=(2, 1, 1))
    e.fit(arr(y[:4]), 4)
    assert e.aicc() == math.inf and math.isfinite(e.aic()) and math.isfinite(e.bic())
    with pytest.raises(ValueError) as err:
        z.ARIMA(order=(2, 1, 1)).fit(arr(y[:3]), 3)
    assert str(err.value) == "estimator 'arima': order (2, 1, 1) needs at least 4 observations, got 3"


def test_arima_errors_and_state(z):
    y = _series("nile")
    z.ARIMA(order=(10, 5, 10))
    for order in [(11, 0, 0), (0, 6, 0), (0, 0, 11)]:
        with pytest.raises(ValueError) as err:
            z.ARIMA(order=order)
        p, d, q = order
        assert str(err.value) == (f"estimator 'arima': order ({p}, {d}, {q}) has a component over the zorv bound "
                                  "(p, q <= 10, d <= 5)")
    for bad, got in [([1, 0, 0], "list"), ((1, 0), "(1, 0)"), ((-1, 0, 0), "(-1, 0, 0)"), ((1.5, 0, 0), "(1.5, 0, 0)"),
                     ("abc", "str"), (-2, "-2")]:
        with pytest.raises(TypeError) as err:
            z.ARIMA(order=bad)
        assert str(err.value) == f"argument 'order': expected a tuple of three non-negative ints, got {got}"
    est = z.ARIMA(order=(1, 1, 1))
    labels = ["ar", "ma", "sigma2", "loglik", "aic", "aicc", "bic", "converged"]
    for label in labels + ["forecast"]:
        with pytest.raises(ValueError) as err:
            getattr(est, label)(*([3] if label == "forecast" else []))
        assert str(err.value) == f"arima is not fitted yet: call `fit` before `{label}`"
    assert not est.is_fitted() and est.dtype() is None
    with pytest.raises(ValueError) as err:
        est.fit(arr(y), len(y) - 1)
    assert str(err.value) == ("estimator primitive error: primitive 'y' shape mismatch: rows(99) * cols(1) = 99 "
                              "!= len(100)")
    bad = y.copy()
    bad[3] = np.nan
    with pytest.raises(ValueError) as err:
        est.fit(arr(bad), len(bad))
    assert str(err.value) == "Input y contains NaN (first at index 3)."
    bad[3], bad[57] = 1.0, -np.inf
    with pytest.raises(ValueError) as err:
        est.fit(arr(bad, np.float32), len(bad))
    assert str(err.value) == "Input y contains infinity or a value too large for dtype('float32') (first at index 57)."
    with pytest.raises(TypeError):
        est.fit(pa.array(np.arange(5, dtype=np.int32)), 5)
    assert not est.is_fitted()
    est.fit(arr(y), len(y))
    first = est.ar(), est.ma(), est.loglik()
    with pytest.raises(ValueError) as err:
        est.fit(arr(y[:50]), 50)
    assert str(err.value) == "arima is already fitted and fits once: make a new object"
    assert (est.ar(), est.ma(), est.loglik()) == first


def _grid_choice(z, y, d, max_p, max_q):
    """The least AICc among the converged ARIMA fits of the grid, ties to the
    smaller p, then q."""
    best = None
    for p in range(max_p + 1):
        for q in range(max_q + 1):
            e = z.ARIMA(order=(p, d, q))
            try:
                e.fit(arr(y), len(y))
            except ValueError:
                continue
            if not e.converged() or not math.isfinite(e.aicc()):
                continue
            if best is None or e.aicc() < best.aicc():
                best = e
    return best


@pytest.mark.parametrize("name,d,mp,mq", [("nile", 1, 2, 2), ("sunspots", 0, 3, 2), ("log realgdp", 1, 2, 1)])
def test_auto_arima_picks_least_aicc_of_converged_fits(z, t, name, d, mp, mq):
    y = _series(name)
    best = _grid_choice(z, y, d, mp, mq)
    assert best is not None
    for units in ["1", "8"]:
        t.set_override("ZORV_CPU_UNITS", units)
        try:
            auto = z.AutoARIMA()
            auto.fit(arr(y), len(y), d, max_p=mp, max_q=mq)
        finally:
            t.set_override("ZORV_CPU_UNITS", None)
        p, dd, q = auto.order()
        assert dd == d
        assert (p, q) == (len(best.ar()), len(best.ma()))
        assert auto.ar() == best.ar() and auto.ma() == best.ma()
        assert auto.loglik() == best.loglik() and auto.aicc() == best.aicc()
        assert auto.forecast(6) == best.forecast(6)


def test_auto_arima_skips_orders_too_large_for_the_series(z):
    # Six values: the orders with r = max(p, q + 1) above 5 are refused for
    # too few observations, the smaller ones still compete.
    y = _series("nile")[:6]
    auto = z.AutoARIMA()
    auto.fit(arr(y), 6, 0, max_p=6, max_q=6)
    best = _grid_choice(z, y, 0, 6, 6)
    assert auto.order() == (len(best.ar()), 0, len(best.ma()))


def test_auto_arima_errors_and_state(z):
    y = _series("nile")
    auto = z.AutoARIMA()
    assert not auto.is_fitted() and auto.dtype() is None
    for label in ["ar", "ma", "aicc", "loglik", "order", "forecast"]:
        with pytest.raises(ValueError) as err:
            getattr(auto, label)(*([2] if label == "forecast" else []))
        assert str(err.value) == f"auto_arima is not fitted yet: call `fit` before `{label}`"
    for missing in ["sigma2", "aic", "bic", "converged"]:
        assert not hasattr(auto, missing)
    with pytest.raises(ValueError) as err:
        auto.fit(arr(y), len(y), 6)
    assert str(err.value) == ("estimator build error: estimator 'auto_arima': order (5, 6, 5) has a component over "
                              "the zorv bound (p, q <= 10, d <= 5)")
    with pytest.raises(ValueError) as err:
        auto.fit(arr(y), 10, 6, max_p=11)
    assert str(err.value) == ("estimator primitive error: primitive 'y' shape mismatch: rows(10) * cols(1) = 10 "
                              "!= len(100)")
    with pytest.raises(ValueError, match=r"order \(0, 1, 11\)"):
        auto.fit(arr(y), len(y), 1, max_p=0, max_q=11)
    bad = y.copy()
    bad[0] = np.inf
    with pytest.raises(ValueError) as err:
        auto.fit(arr(bad), len(bad), 1)
    assert str(err.value) == ("Input y contains infinity or a value too large for dtype('float64') "
                              "(first at index 0).")
    # Too short for any order at this d: refused with the count it needs.
    # Two differenced values leave every AICc infinite: refused as too short.
    for n in (0, 1, 2, 3):
        with pytest.raises(ValueError) as err:
            auto.fit(arr(y[:n]), n, 1)
        assert str(err.value) == f"estimator 'auto_arima': d = 1 needs at least 4 observations, got {n}"
    assert not auto.is_fitted()
    auto.fit(arr(y), len(y), 1, max_p=1, max_q=1)
    first = auto.order(), auto.ar(), auto.ma()
    with pytest.raises(ValueError):
        auto.fit(arr([1.0, 2.0, 4.0]), 3, 1)
    assert (auto.order(), auto.ar(), auto.ma()) == first
    # A later fit replaces the model, in the other width too.
    auto.fit(arr(y, np.float32), len(y), 0, max_p=1, max_q=0)
    assert auto.dtype() == "f32" and auto.order()[1] == 0
    only = z.AutoARIMA()
    only.fit(arr(y), len(y), 1, max_p=0, max_q=0)
    assert only.order() == (0, 1, 0) and only.ar() == [] and only.ma() == []


FORECAST_LIMIT = 2**24


@pytest.mark.parametrize("cls", ["ARIMA", "AutoARIMA"])
@pytest.mark.parametrize("dt", [np.float32, np.float64])
def test_forecast_horizon_is_bounded(z, cls, dt):
    # One forecast returns at most 2^24 values; a longer horizon is refused
    # before anything is allocated and leaves the model as it was. 2^64 and up
    # are not 64-bit counts at all.
    y = _series("nile")
    if cls == "ARIMA":
        est, name = z.ARIMA(order=(1, 1, 1)), "arima"
        est.fit(arr(y, dt), len(y))
    else:
        est, name = z.AutoARIMA(), "auto_arima"
        est.fit(arr(y, dt), len(y), 1, max_p=1, max_q=1)
    before = est.forecast(8)
    full = est.forecast(FORECAST_LIMIT)
    assert len(full) == FORECAST_LIMIT and full[:8] == before and math.isfinite(full[-1])
    del full
    for n in [FORECAST_LIMIT + 1, 10**12, 2**62, 2**64 - 1]:
        with pytest.raises(ValueError) as err:
            est.forecast(n)
        assert str(err.value) == f"estimator '{name}': n_periods = {n} is invalid (must be <= 16777216)"
        assert est.forecast(8) == before
    for n in [2**64, 2**80]:
        with pytest.raises(OverflowError) as err:
            est.forecast(n)
        assert str(err.value) == f"argument 'n_periods': {n} is out of the unsigned 64-bit range"
    assert est.forecast(8) == before


# ---- units: the table of scales in both widths ------------------------------

TABLE_SCALES = {
    np.float32: [1e-30, 1e-20, 1e20, 1e30, 2.0**100, 2.0**-100, 2.0**40, 2.0**-40],
    np.float64: [1e-250, 1e-25, 1e25, 1e250, 2.0**800, 2.0**-800, 1e-150, 1e150],
}
TABLE_RTOL = {np.float32: 1e-4, np.float64: 1e-10}
# The coefficients are the solver's (its gradient stop at 1e-4): a series
# that is not the x1 series normalised bit for bit may stop it a step away,
# well within this of the optimum; the likelihood there is the optimum's to
# TABLE_RTOL (it is flat to second order).
SOLVER_RTOL = {np.float32: 1e-4, np.float64: 1e-6}


def range_text(est, dt, kind, what):
    width = "float32" if dt == np.float32 else "float64"
    hint = "pass float64 or scaled data" if dt == np.float32 else "pass scaled data"
    return f"estimator '{est}': {what} {kind} in {width}: {hint}"


def out_of_range(v, dt):
    """'overflow', 'underflow' or None for values v (long double) in width dt."""
    info = np.finfo(dt)
    a = np.abs(np.atleast_1d(v))
    if np.any(a > info.max):
        return "overflow"
    small = (a > 0) & (a < info.tiny) & (a > a.max() * np.longdouble(info.eps))
    return "underflow" if np.any(small) else None


def _table_fit(z, cls, y, dt):
    if cls == "ARIMA":
        est = z.ARIMA(order=(1, 1, 1))
        est.fit(arr(y, dt), len(y))
    else:
        est = z.AutoARIMA()
        est.fit(arr(y, dt), len(y), 1, max_p=2, max_q=2)
    return est


def _table_answers(est, cls):
    out = {"ar": np.array(est.ar()), "ma": np.array(est.ma()), "forecast": np.array(est.forecast(6)),
           "loglik": est.loglik(), "aicc": est.aicc()}
    if cls == "ARIMA":
        out.update(sigma2=est.sigma2(), aic=est.aic(), bic=est.bic(), converged=est.converged())
    else:
        out.update(order=est.order())
    return out


@pytest.mark.parametrize("dt", [np.float32, np.float64], ids=["f32", "f64"])
@pytest.mark.parametrize("cls,est_name", [("ARIMA", "arima"), ("AutoARIMA", "auto_arima")])
def test_answers_follow_the_series_units_or_refuse_with_the_range(z, cls, est_name, dt):
    # y -> s y: the same coefficients (and order), sigma2 x s^2, forecasts x s,
    # the log likelihood - n' ln s and the criteria + 2 n' ln s (n' the
    # differenced length), bit for bit at powers of two but for the shifts of
    # the logs; or, where sigma2 (ARIMA) or the forecasts leave the width in
    # the user's units, the range refusal, the object left unfitted.
    y = _series("nile")
    n1 = len(y) - 1
    ref = _table_answers(_table_fit(z, cls, y, dt), cls)
    for s in TABLE_SCALES[dt]:
        ys = y * s
        kind, what = None, None
        if cls == "ARIMA":
            kind, what = out_of_range(np.longdouble(ref["sigma2"]) * np.longdouble(s) ** 2, dt), "the squares of this series"
        if not kind:
            kind, what = out_of_range(np.asarray(ref["forecast"], np.longdouble) * np.longdouble(s), dt), "the forecasts"
        if kind:
            est = z.ARIMA(order=(1, 1, 1)) if cls == "ARIMA" else z.AutoARIMA()
            with pytest.raises(ValueError) as err:
                if cls == "ARIMA":
                    est.fit(arr(ys, dt), len(ys))
                else:
                    est.fit(arr(ys, dt), len(ys), 1, max_p=2, max_q=2)
            assert str(err.value) == range_text(est_name, dt, kind, what), f"x{s:g}"
            assert not est.is_fitted()
            continue
        got = _table_answers(_table_fit(z, cls, ys, dt), cls)
        shift = n1 * math.log(s)
        exact = math.frexp(s)[0] == 0.5
        rtol = TABLE_RTOL[dt]
        if cls == "ARIMA":
            assert got["converged"] is True
        else:
            assert got["order"] == ref["order"], f"x{s:g}"
        for key, power in [("ar", 0), ("ma", 0), ("forecast", 1), ("sigma2", 2)]:
            if key not in ref:
                continue
            want = np.ldexp(ref[key], (math.frexp(s)[1] - 1) * power) if exact else ref[key] * s**power
            if exact:
                assert np.array_equal(got[key], want), f"x{s:g} {key}"
            else:
                scale = max(np.max(np.abs(want), initial=0.0), 1.0 if key in ("ar", "ma") else 1e-300)
                err = np.max(np.abs(np.asarray(got[key]) - want), initial=0.0)
                assert err <= SOLVER_RTOL[dt] * scale, f"x{s:g} {key}"
        for key, sign in [("loglik", -1), ("aic", 2), ("aicc", 2), ("bic", 2)]:
            if key not in ref:
                continue
            want = ref[key] + sign * shift
            tol = (1e-12 if exact else rtol) * max(1.0, abs(ref[key])) + 1e-14 * abs(shift)
            assert abs(got[key] - want) <= tol, f"x{s:g} {key}: {got[key]} vs {want}"


def test_series_x1e_minus_200(z):
    # ARIMA's sigma2 of nile x1e-200 is about 1e-396, below float64's range:
    # refused as underflow (it was once answered as ar = ma = 0, sigma2 =
    # 1e-12, converged). AutoARIMA holds no answer that small: the x1 order,
    # coefficients and forecasts x1e-200.
    y = _series("nile")
    est = z.ARIMA(order=(1, 1, 1))
    with pytest.raises(ValueError) as err:
        est.fit(arr(y * 1e-200), len(y))
    assert str(err.value) == range_text("arima", np.float64, "underflow", "the squares of this series")
    assert not est.is_fitted()
    ref, auto = z.AutoARIMA(), z.AutoARIMA()
    ref.fit(arr(y), len(y), 1, max_p=2, max_q=2)
    auto.fit(arr(y * 1e-200), len(y), 1, max_p=2, max_q=2)
    assert auto.order() == ref.order()
    np.testing.assert_allclose(auto.ar() + auto.ma(), ref.ar() + ref.ma(), rtol=0, atol=1e-6)
    np.testing.assert_allclose(np.array(auto.forecast(5)) / 1e-200, ref.forecast(5), rtol=1e-6)
    n1 = len(y) - 1
    assert auto.loglik() == pytest.approx(ref.loglik() - n1 * math.log(1e-200), rel=1e-12)


@pytest.mark.parametrize("dt,step,horizon", [(np.float32, 1e33, 10**6), (np.float64, 1e303, 10**6)],
                         ids=["f32", "f64"])
def test_forecasts_past_the_width_are_refused(z, dt, step, horizon):
    # A straight line, differenced twice, forecasts the line: its values
    # pass the width's largest finite within `horizon` periods. Those
    # forecasts are refused with the overflow text, the shorter ones answer,
    # and the model stays as it was.
    y = step * np.arange(10)
    auto = z.AutoARIMA()
    auto.fit(arr(y, dt), 10, 2, max_p=0, max_q=0)
    assert auto.order() == (0, 2, 0)
    y32 = np.asarray(y, dt).astype(np.float64)
    slope = y32[-1] - y32[-2]
    short = auto.forecast(20)
    np.testing.assert_allclose(short, y32[-1] + slope * np.arange(1, 21), rtol=1e-12)
    with pytest.raises(ValueError) as err:
        auto.forecast(horizon)
    assert str(err.value) == range_text("auto_arima", dt, "overflow", "the forecasts")
    assert auto.forecast(20) == short
