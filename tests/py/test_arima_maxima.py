"""ARIMA fits end at the likelihood's maximum: on series whose zero start and
consistent start lead to different optima, near-unit-root autoregressions and
simulated ARMA models of known coefficients, the log likelihood is at least
statsmodels' ARIMA on the differenced series (its default settings, which
keep the AR polynomial stationary and the MA one invertible), the fit says
it converged, it gives the same bits on any number of host threads, and
AutoARIMA's choice has the least AICc of its grid within 1."""
import math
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


def _series(name):
    if name == "co2":
        weekly = sm.datasets.co2.load_pandas().data["co2"]
        monthly = weekly.resample("MS").mean()
        return monthly.fillna(monthly.bfill()).to_numpy(float)
    if name == "nile":
        return sm.datasets.nile.load_pandas().data["volume"].to_numpy(float)
    mac = sm.datasets.macrodata.load_pandas().data
    if name == "realgdp growth":
        return 400.0 * np.diff(np.log(mac["realgdp"].to_numpy(float)))
    if name in ("infl", "unemp"):
        return mac[name].to_numpy(float)
    if name == "lynx-like":
        # A ten-year cycle: AR(2) with complex roots of modulus 0.9.
        return _arma([2 * 0.9 * math.cos(2 * math.pi / 10), -0.81], [], 240, 3)
    if name == "near unit root":
        return _arma([0.995], [], 300, 5)
    if name == "arma(2,2)":
        return _arma([0.5, 0.3], [-0.4, 0.25], 400, 7)
    raise KeyError(name)


def _statsmodels_llf(yd, p, q):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return SmARIMA(yd, order=(p, 0, q), trend="n").fit().llf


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
