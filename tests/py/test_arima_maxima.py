"""ARIMA fits end at the likelihood's maximum over the stationary AR
polynomials, with the MA part in its invertible form: on series whose starts
lead to different optima, near-unit-root autoregressions and simulated ARMA
models of known coefficients, the log likelihood is at least statsmodels'
ARIMA on the differenced series (its default settings, which keep the AR
polynomial stationary and the MA one invertible), the fit says it converged,
it gives the same bits on any number of host threads, every order's
likelihood is at least its nested orders', and AutoARIMA's choice has the
least AICc of its grid within 1."""
import json
import math
import pathlib
import warnings

import numpy as np
import pyarrow as pa
import pytest
import statsmodels.api as sm
from statsmodels.tsa.arima.model import ARIMA as SmARIMA


def arr(a):
    return pa.array(np.ascontiguousarray(a, dtype=np.float64))


def _arma(phi, theta, n, seed, burn=200):
    rng = np.random.default_rng(seed)
    e = rng.standard_normal(n + burn)
    y = np.zeros(n + burn)
    for t in range(n + burn):
        y[t] = e[t] + sum(phi[i] * y[t - 1 - i] for i in range(len(phi)) if t - 1 - i >= 0) \
            + sum(theta[j] * e[t - 1 - j] for j in range(len(theta)) if t - 1 - j >= 0)
    return y[burn:]


FIXTURES = json.loads((pathlib.Path(__file__).parent / "fixtures" / "arima_series.json").read_text())


def _series(name):
    if name == "log airpassengers":
        return np.log(np.array(FIXTURES["airpassengers"]))
    if name == "sunspots monthly":
        y = np.array(FIXTURES["sunspots_monthly"])
        return y - y.mean()
    if name == "realcons growth":
        mac = sm.datasets.macrodata.load_pandas().data
        return 400.0 * np.diff(np.log(mac["realcons"].to_numpy(float)))
    if name == "tbilrate":
        return sm.datasets.macrodata.load_pandas().data["tbilrate"].to_numpy(float)
    if name == "random walk":
        return np.cumsum(np.random.default_rng(104).standard_normal(300))
    if name == "ar(1) 0.97":
        return _arma([0.97], [], 300, 101)
    if name == "ma(2) past the unit circle":
        # 1 - 1.6 z + 0.5776 z^2: roots 0.952 and 1.818.
        return _arma([], [-1.6, 0.5776], 300, 106)
    if name == "co2":
        weekly = sm.datasets.co2.load_pandas().data["co2"]
        monthly = weekly.resample("MS").mean()
        return monthly.fillna(monthly.bfill()).to_numpy(float)
    if name == "nile":
        return sm.datasets.nile.load_pandas().data["volume"].to_numpy(float)
    mac = sm.datasets.macrodata.load_pandas().data
    if name == "realgdp growth":
        return 400.0 * np.diff(np.log(mac["realgdp"].to_numpy(float)))
    if name in ("infl", "unemp", "realcons", "realgovt"):
        return mac[name].to_numpy(float)
    if name == "elnino yearly":
        return sm.datasets.elnino.load_pandas().data.iloc[:, 1:].mean(axis=1).to_numpy(float)
    if name == "lynx-like":
        # A ten-year cycle: AR(2) with complex roots of modulus 0.9.
        return _arma([2 * 0.9 * math.cos(2 * math.pi / 10), -0.81], [], 240, 3)
    if name == "near unit root":
        return _arma([0.995], [], 300, 5)
    if name == "arma(2,2)":
        return _arma([0.5, 0.3], [-0.4, 0.25], 400, 7)
    raise KeyError(name)


def _statsmodels_fit(yd, p, q, start=None):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return SmARIMA(yd, order=(p, 0, q), trend="n").fit(start_params=start)


def _statsmodels_llf(yd, p, q):
    return _statsmodels_fit(yd, p, q).llf


def _root_moduli(c, ma):
    """The moduli of the roots of 1 - c_1 z - ... (AR) or 1 + c_1 z + ... (MA)."""
    poly = np.r_[1.0, c] if ma else np.r_[1.0, -np.asarray(c, float)]
    poly = np.trim_zeros(poly, "b")
    return np.abs(np.roots(poly[::-1])) if len(poly) > 1 else np.array([np.inf])


def _fit(z, y, order):
    est = z.ARIMA(order=order)
    est.fit(arr(y), len(y))
    return est


def _fitted(z, name, order):
    """The series, its d-times differenced values and the fit of the order."""
    y = _series(name)
    d = order[1]
    return y, (np.diff(y, d) if d else y), _fit(z, y, order)


def _differenced_forecast(est, y, d, n):
    """The fit's n forecasts on the scale of the d-times differenced series."""
    fc = np.array(est.forecast(n))
    return np.diff(np.r_[y[len(y) - d:], fc], d) if d else fc


# (series, order): the cases where the zero start alone ends short of the
# maximum, or whose AR roots lie close to the unit circle.
ORDERS = {
    "co2": [(2, 1, 2)],
    "nile": [(2, 0, 1), (1, 0, 2), (0, 1, 3)],
    "realgdp growth": [(2, 0, 1), (1, 0, 3), (0, 1, 2)],
    "infl": [(0, 0, 2), (0, 1, 3)],
    "unemp": [(0, 0, 3), (0, 1, 2)],
    "lynx-like": [(3, 0, 1)],
    "near unit root": [(2, 0, 1)],
    "arma(2,2)": [(2, 0, 2)],
    # Orders whose zero and consistent starts both end at lower maxima.
    "sunspots monthly": [(2, 2, 2)],
    "log airpassengers": [(2, 2, 3)],
    "ma(2) past the unit circle": [(0, 1, 3)],
    # Twice differenced, one time too many: the best maximum is reached from
    # the autoregression alone, the fit of (3, 0) with a zero MA part.
    "ar(1) 0.97": [(3, 2, 3)],
}
CASES = [(name, order) for name, orders in ORDERS.items() for order in orders]


@pytest.mark.parametrize("name,order", CASES, ids=[f"{c[0]}-{c[1]}" for c in CASES])
def test_fit_reaches_statsmodels_maximum(z, t, name, order):
    y = _series(name)
    p, d, q = order
    yd = np.diff(y, d) if d else y
    fits = []
    for units in ["1", "8"]:
        t.set_override("ZORV_CPU_UNITS", units)
        try:
            est = z.ARIMA(order=order)
            est.fit(arr(y), len(y))
        finally:
            t.set_override("ZORV_CPU_UNITS", None)
        fits.append(est)
    one, many = fits
    assert (one.ar(), one.ma(), one.loglik(), one.converged()) == (many.ar(), many.ma(), many.loglik(),
                                                                   many.converged())
    assert one.converged() is True
    assert one.loglik() >= _statsmodels_llf(yd, p, q) - 0.1


def test_known_coefficients_are_recovered(z):
    # A long ARMA(2, 2): the maximum lies near the coefficients it was drawn
    # with (sampling error about 1/sqrt(n) per coefficient).
    y = _arma([0.5, 0.3], [-0.4, 0.25], 4000, 11)
    est = z.ARIMA(order=(2, 0, 2))
    est.fit(arr(y), len(y))
    assert est.converged() is True
    np.testing.assert_allclose(est.ar() + est.ma(), [0.5, 0.3, -0.4, 0.25], atol=0.08)
    assert est.sigma2() == pytest.approx(1.0, rel=0.06)


@pytest.mark.parametrize("name,d,top", [("nile", 0, 3), ("realgdp growth", 0, 3)])
def test_auto_arima_choice_has_the_grids_least_aicc(z, name, d, top):
    # The grid's least AICc, each order's likelihood taken as the better of
    # this fit's and statsmodels': the choice is within 1 of it.
    y = _series(name)
    yd = np.diff(y, d) if d else y
    n1 = len(yd)
    best = math.inf
    for p in range(top + 1):
        for q in range(top + 1):
            est = z.ARIMA(order=(p, d, q))
            est.fit(arr(y), len(y))
            ll = est.loglik() if p + q == 0 else max(est.loglik(), _statsmodels_llf(yd, p, q))
            k = p + q + 1
            best = min(best, 2 * k - 2 * ll + 2 * k * (k + 1) / (n1 - k - 1))
    auto = z.AutoARIMA()
    auto.fit(arr(y), len(y), d, max_p=top, max_q=top)
    assert auto.aicc() <= best + 1.0


# (series, order): fits whose search over the unconstrained coefficients
# runs to an explosive AR, where the filter's start covariance, iterated from
# the noise, gives a higher likelihood than any stationary model.
EXPLOSIVE = [
    ("unemp", (1, 0, 0)),
    ("unemp", (1, 0, 1)),
    ("log airpassengers", (2, 0, 0)),
    ("log airpassengers", (3, 0, 2)),
    ("random walk", (3, 1, 2)),
    ("ar(1) 0.97", (1, 2, 2)),
]


@pytest.mark.parametrize("name,order", EXPLOSIVE, ids=[f"{c[0]}-{c[1]}" for c in EXPLOSIVE])
def test_fit_stays_stationary(z, name, order):
    # Every AR root outside the unit circle, at the stationary maximum (at
    # least statsmodels'), and forecasts that settle: 400 steps ahead the
    # differenced series' forecast has died down to within its own range.
    p, d, q = order
    y, yd, est = _fitted(z, name, order)
    assert _root_moduli(est.ar(), ma=False).min() > 1.0
    assert est.converged() is True
    assert est.loglik() >= _statsmodels_llf(yd, p, q) - 0.1
    assert np.abs(_differenced_forecast(est, y, d, 400)[-50:]).max() <= np.abs(yd).max()


def test_auto_arima_never_returns_an_explosive_model(z):
    y = _series("unemp")
    auto = z.AutoARIMA()
    auto.fit(arr(y), len(y), 0, max_p=1, max_q=1)
    assert _root_moduli(auto.ar(), ma=False).min() > 1.0


# (series, order): fits whose search ends with MA roots inside the unit circle
# (the non-invertible twin of statsmodels' answer, with the same likelihood).
NON_INVERTIBLE = [
    ("nile", (0, 0, 1)),
    ("realgdp growth", (0, 0, 2)),
    ("infl", (0, 0, 3)),
    ("unemp", (0, 1, 1)),
    ("tbilrate", (0, 1, 1)),
    ("ar(1) 0.97", (0, 1, 1)),
    ("realcons growth", (0, 2, 2)),
    ("ma(2) past the unit circle", (0, 0, 2)),
]


@pytest.mark.parametrize("name,order", NON_INVERTIBLE, ids=[f"{c[0]}-{c[1]}" for c in NON_INVERTIBLE])
def test_ma_part_is_invertible(z, name, order):
    # Every MA root on or outside the unit circle, and statsmodels' MA
    # coefficients, innovation variance, likelihood and forecasts.
    p, d, q = order
    y, yd, est = _fitted(z, name, order)
    assert _root_moduli(est.ma(), ma=True).min() >= 1.0 - 1e-9
    ref = _statsmodels_fit(yd, p, q)
    assert est.loglik() >= ref.llf - 1e-6 * abs(ref.llf)
    if ref.maroots.size and np.abs(ref.maroots).min() > 1.001:
        # An MA root on the unit circle leaves the likelihood flat along it.
        np.testing.assert_allclose(est.ma(), ref.maparams, atol=2e-3)
        assert est.sigma2() == pytest.approx(ref.params[-1], rel=5e-3)
        np.testing.assert_allclose(_differenced_forecast(est, y, d, 6), ref.forecast(6),
                                   atol=2e-3 * np.abs(yd).max())


@pytest.mark.parametrize("name,d", [("realgdp growth", 0), ("log airpassengers", 1), ("ar(1) 0.97", 1)])
def test_likelihood_grows_with_the_order(z, name, d):
    # Each order's search also starts from its nested orders' fits, padded
    # with a zero: its likelihood is at least theirs (within the tie between
    # starts, 1e-6 per observation).
    y = _series(name)
    n1 = len(y) - d
    ll = {(p, q): _fit(z, y, (p, d, q)).loglik() for p in range(3) for q in range(3)}
    for (p, q), v in ll.items():
        for nested in [(p - 1, q), (p, q - 1)]:
            if nested in ll:
                assert v >= ll[nested] - 1e-6 * n1, ((p, q), nested)


# (series, order): fits whose best maximum has an AR root and an MA root that
# nearly cancel, away from where the zero, consistent and nested starts lead
# (statsmodels' default start misses it too).
SHARED_ROOT = [("elnino yearly", (1, 1, 2)), ("realcons", (1, 2, 2)), ("realgovt", (1, 2, 3))]


@pytest.mark.parametrize("name,order", SHARED_ROOT, ids=[f"{c[0]}-{c[1]}" for c in SHARED_ROOT])
def test_fit_reaches_the_maximum_of_a_cancelling_pair(z, name, order):
    # The reference: statsmodels' best over its default start and the starts
    # made from its own (p - 1, q - 1) fit with both polynomials multiplied by
    # (1 - c z), c = +-0.5, which leave the likelihood unchanged.
    p, d, q = order
    y, yd, est = _fitted(z, name, order)
    base = _statsmodels_fit(yd, p - 1, q - 1)
    ar, ma = np.r_[1.0, -base.arparams], np.r_[1.0, base.maparams]
    refs = [_statsmodels_llf(yd, p, q)]
    for c in (0.5, -0.5):
        a2, m2 = np.convolve(ar, [1.0, -c]), np.convolve(ma, [1.0, -c])
        refs.append(_statsmodels_fit(yd, p, q, np.r_[-a2[1:], m2[1:], base.params[-1]]).llf)
    assert max(refs) > refs[0] + 1.0, "the case no longer needs the cancelling pair"
    assert est.converged() is True
    assert est.loglik() >= max(refs) - 0.1
    assert _root_moduli(est.ar(), ma=False).min() > 1.0
    assert _root_moduli(est.ma(), ma=True).min() >= 1.0 - 1e-9
