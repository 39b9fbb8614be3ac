"""ARIMA fits at their likelihood's maximum: a sweep of zero-mean ARIMA(p, d, q)
fits over the full grid p, q <= 3 and d = 0, 1, 2, on the series statsmodels
and pmdarima bundle and on simulated series near the edges of the stationary
and invertible regions, beside statsmodels' ARIMA(trend="n") with its default
settings; the AutoARIMA choice on each series and d beside the best AICc of
the grid.

Series: statsmodels' nile, sunspots (SUNACTIVITY, demeaned), macrodata's
realgdp, realcons and realinv growth (400 diff log), infl, unemp and
tbilrate, monthly co2, danish_data's lry and ibo, interest_inflation's R;
pmdarima's airpassengers (log), austres, wineind, taylor (the first 600
half-hours) and monthly sunspots (the last 600 months, demeaned), when
pmdarima is installed; simulated (300 values each): AR(1) 0.97, MA(1) -0.9,
an AR(2) cycle of period 12 with roots of modulus 1/0.97, a random walk,
ARMA(1, 1) (0.9, -0.7), an MA(2) with a root inside the unit circle
(-1.6, 0.5776), AR(3) (0.5, 0.2, 0.25). statsmodels fits the d-times
differenced series with d = 0, so both sides maximise the same likelihood:
the exact ARMA likelihood of the n - d differences (statsmodels' default for
d > 0 keeps a diffuse state for the integrated part instead, a likelihood of
another definition).

A fit reaches statsmodels when its log likelihood is at least statsmodels'
minus 0.1; fits where statsmodels' AR polynomial is not stationary (a root of
modulus 1 or less) or its fit fails are left out of that count. A fit is
explosive when an AR root lies inside the unit circle, non-invertible when an
MA root does (both counted over every fit). AutoARIMA's choice is within 1
of the grid's best AICc when its AICc is at most the least AICc of the grid
(each order's log likelihood taken as the better of the two) plus 1. Times
are the sums over the sweep, one fit each. One line per figure:

    BENCH name=arima.sweep.reached zorv=<count> ref=<fits> ref_name=statsmodels.ARIMA unit=fits
    BENCH name=arima.sweep.worst_shortfall zorv=<loglik> ref=0 ref_name=statsmodels.ARIMA unit=loglik
    BENCH name=arima.sweep.explosive zorv=<count> ref=<count> ref_name=statsmodels.ARIMA unit=fits
    BENCH name=arima.sweep.non_invertible zorv=<count> ref=<count> ref_name=statsmodels.ARIMA unit=fits
    BENCH name=arima.sweep.time zorv=<s> ref=<s> ref_name=statsmodels.ARIMA unit=s
    BENCH name=arima.auto.within_1_aicc zorv=<count> ref=<cases> ref_name=grid_best unit=cases
    BENCH name=arima.auto.sunspots_holdout_rmse zorv=<rmse> ref=<rmse> ref_name=statsmodels.ARIMA unit=rmse

Usage: python bench/bench_arima_maxima.py [--bin ignored] [--quick] [--verbose]
"""

import argparse
import math
import subprocess
import sys
import time
import warnings

import numpy as np
import pyarrow as pa

from zorv import _zorv as z


def _arma(phi, theta, n, seed, burn=200):
    rng = np.random.default_rng(seed)
    e = rng.standard_normal(n + burn)
    y = np.zeros(n + burn)
    for t in range(n + burn):
        y[t] = e[t] + sum(phi[i] * y[t - 1 - i] for i in range(len(phi)) if t - 1 - i >= 0) \
            + sum(theta[j] * e[t - 1 - j] for j in range(len(theta)) if t - 1 - j >= 0)
    return y[burn:]


def _demeaned(y):
    return y - y.mean()


def _statsmodels_series():
    import statsmodels.api as sm

    mac = sm.datasets.macrodata.load_pandas().data
    dan = sm.datasets.danish_data.load_pandas().data

    def growth(col):
        return 400.0 * np.diff(np.log(mac[col].to_numpy(float)))

    def co2():
        weekly = sm.datasets.co2.load_pandas().data["co2"]
        monthly = weekly.resample("MS").mean()
        return monthly.fillna(monthly.bfill()).to_numpy(float)

    return {
        "nile": lambda: sm.datasets.nile.load_pandas().data["volume"].to_numpy(float),
        "sunspots": lambda: _demeaned(sm.datasets.sunspots.load_pandas().data["SUNACTIVITY"].to_numpy(float)),
        "realgdp": lambda: growth("realgdp"),
        "realcons": lambda: growth("realcons"),
        "realinv": lambda: growth("realinv"),
        "infl": lambda: mac["infl"].to_numpy(float),
        "unemp": lambda: mac["unemp"].to_numpy(float),
        "tbilrate": lambda: mac["tbilrate"].to_numpy(float),
        "co2": co2,
        "lry": lambda: dan["lry"].to_numpy(float),
        "ibo": lambda: dan["ibo"].to_numpy(float),
        "R": lambda: sm.datasets.interest_inflation.load_pandas().data["R"].to_numpy(float),
    }


def _pmdarima_series():
    try:
        import pmdarima.datasets as pmd
    except ImportError:
        print("pmdarima is not installed: its series are left out (make bench-deps installs it)")
        return {}
    return {
        "airpassengers": lambda: np.log(pmd.load_airpassengers().astype(float)),
        "austres": lambda: pmd.load_austres().astype(float),
        "wineind": lambda: pmd.load_wineind().astype(float),
        "taylor": lambda: pmd.load_taylor().astype(float)[:600],
        "sunspots_monthly": lambda: _demeaned(pmd.load_sunspots().astype(float)[-600:]),
    }


def _simulated_series():
    r, w = 1 / 0.97, 2 * math.pi / 12
    return {
        "sim_ar1_0.97": lambda: _arma([0.97], [], 300, 101),
        "sim_ma1_-0.9": lambda: _arma([], [-0.9], 300, 102),
        "sim_ar2_cycle": lambda: _arma([2 * math.cos(w) / r, -1 / r ** 2], [], 300, 103),
        "sim_random_walk": lambda: np.cumsum(np.random.default_rng(104).standard_normal(300)),
        "sim_arma11": lambda: _arma([0.9], [-0.7], 300, 105),
        "sim_ma2_past_unit_circle": lambda: _arma([], [-1.6, 0.5776], 300, 106),
        "sim_ar3": lambda: _arma([0.5, 0.2, 0.25], [], 300, 107),
    }


def line(name, zorv, ref, ref_name, unit):
    print(f"BENCH name={name} zorv={zorv} ref={ref} ref_name={ref_name} unit={unit}")
    sys.stdout.flush()


def aicc(ll, k, n1):
    return 2 * k - 2 * ll + (2 * k * (k + 1) / (n1 - k - 1) if n1 - k - 1 > 0 else np.inf)


def root_moduli(c, ma):
    """The moduli of the roots of 1 - c_1 z - ... (AR) or 1 + c_1 z + ... (MA)."""
    poly = np.trim_zeros(np.r_[1.0, c] if ma else np.r_[1.0, -np.asarray(c, float)], "b")
    return np.abs(np.roots(poly[::-1])) if len(poly) > 1 else np.array([np.inf])


def statsmodels_fit(y, p, q):
    from statsmodels.tsa.arima.model import ARIMA

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return ARIMA(y, order=(p, 0, q), trend="n").fit()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=None, help="ignored (no C++ companion)")
    parser.add_argument("--quick", action="store_true", help="three series and d <= 1 only, for a smoke run")
    parser.add_argument("--verbose", action="store_true", help="one line per fit")
    args = parser.parse_args()
    print("uptime:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    series = {**_statsmodels_series(), **_pmdarima_series(), **_simulated_series()}
    names = ["nile", "sunspots", "sim_ma2_past_unit_circle"] if args.quick else list(series)
    orders = [(p, q) for p in range(4) for q in range(4)]
    fits = reached = explosive = non_invertible = ref_explosive = ref_non_invertible = left_out = 0
    worst, worst_at = -np.inf, ""
    # Warm-up: one fit of each (statsmodels' imports and first-call set-up).
    y0 = series[names[0]]()
    z.ARIMA(order=(1, 0, 1)).fit(pa.array(y0), len(y0))
    statsmodels_fit(y0, 1, 1)
    t_zorv = t_ref = 0.0
    auto_ok = auto_cases = 0
    for name in names:
        y = series[name]()
        ya = pa.array(y)
        for d in (0, 1) if args.quick else (0, 1, 2):
            yd = np.diff(y, d) if d else y
            n1 = len(yd)
            best = {}
            for p, q in orders:
                t0 = time.perf_counter()
                est = z.ARIMA(order=(p, d, q))
                est.fit(ya, len(y))
                t1 = time.perf_counter()
                t_zorv += t1 - t0
                explosive += root_moduli(est.ar(), ma=False).min() < 1.0
                non_invertible += root_moduli(est.ma(), ma=True).min() < 1.0
                ll = est.loglik()
                if p + q == 0:
                    best[(p, q)] = aicc(ll, 1, n1)
                    continue
                try:
                    ref = statsmodels_fit(yd, p, q)
                except Exception as e:  # a Lyapunov solve that fails at a unit root, say
                    left_out += 1
                    best[(p, q)] = aicc(ll, p + q + 1, n1)
                    if args.verbose:
                        print(f"  {name} ({p},{d},{q}) statsmodels failed: {e}")
                    continue
                t_ref += time.perf_counter() - t1
                ref_ar, ref_ma = root_moduli(ref.arparams, ma=False), root_moduli(ref.maparams, ma=True)
                ref_explosive += ref_ar.min() < 1.0
                ref_non_invertible += ref_ma.min() < 1.0
                best[(p, q)] = aicc(max(ll, ref.llf), p + q + 1, n1)
                short = ref.llf - ll
                if not ref_ar.min() > 1.0:
                    left_out += 1
                else:
                    fits += 1
                    reached += short <= 0.1
                    if short > worst:
                        worst, worst_at = short, f"{name}({p},{d},{q})"
                if args.verbose or short > 0.1:
                    print(f"  {name} ({p},{d},{q}) zorv={ll:.4f} statsmodels={ref.llf:.4f} short={short:+.4f} "
                          f"converged={est.converged()} ms={1e3 * (t1 - t0):.1f}")
            auto = z.AutoARIMA()
            auto.fit(ya, len(y), d, max_p=3, max_q=3)
            grid_best = min(best.values())
            auto_cases += 1
            ok = auto.aicc() <= grid_best + 1.0
            auto_ok += ok
            if args.verbose or not ok:
                print(f"  AutoARIMA {name} d={d}: {auto.order()} aicc={auto.aicc():.2f} grid best={grid_best:.2f}")
    print(f"{len(names)} series; worst shortfall at {worst_at}; {left_out} fits left out "
          "(statsmodels not stationary or failed)")
    line("arima.sweep.reached", reached, fits, "statsmodels.ARIMA", "fits")
    line("arima.sweep.worst_shortfall", f"{worst:.4f}", 0, "statsmodels.ARIMA", "loglik")
    line("arima.sweep.explosive", explosive, ref_explosive, "statsmodels.ARIMA", "fits")
    line("arima.sweep.non_invertible", non_invertible, ref_non_invertible, "statsmodels.ARIMA", "fits")
    line("arima.sweep.time", f"{t_zorv:.3f}", f"{t_ref:.3f}", "statsmodels.ARIMA", "s")
    line("arima.auto.within_1_aicc", auto_ok, auto_cases, "grid_best", "cases")

    # Sunspots: the order AutoARIMA picks on all but the last 20 years, and its
    # 20-step forecast against them, beside statsmodels' ARIMA of that order.
    y = series["sunspots"]()
    train, test = y[:-20], y[-20:]
    auto = z.AutoARIMA()
    auto.fit(pa.array(train), len(train), 0, max_p=3, max_q=3)
    p, d, q = auto.order()
    fz = np.array(auto.forecast(20))
    fr = statsmodels_fit(train, p, q).forecast(20)
    print(f"sunspots AutoARIMA order {auto.order()} aicc={auto.aicc():.2f}")
    line("arima.auto.sunspots_holdout_rmse", f"{np.sqrt(np.mean((fz - test) ** 2)):.3f}",
         f"{np.sqrt(np.mean((fr - test) ** 2)):.3f}", "statsmodels.ARIMA", "rmse")
    print("uptime:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    main()
