"""ARIMA fits at their likelihood's maximum: a sweep of zero-mean ARIMA(p, d, q)
fits, p, q <= 3 and d <= 1 (p = q = 0 left out), on six series that
statsmodels bundles, beside statsmodels' ARIMA(trend="n") with its default
settings, and the AutoARIMA choice on each series and d beside the best AICc
of the grid.

Series: nile; sunspots (SUNACTIVITY, demeaned); elnino (the monthly values in
time order, demeaned); macrodata's realgdp growth (400 diff log), infl and
unemp. For d = 1 statsmodels fits the differenced series with d = 0, so both
sides maximise the same likelihood: the exact ARMA likelihood of the n - 1
differences (statsmodels' default for d = 1 keeps a diffuse state for the
integrated part instead, a likelihood of another definition).

A fit reaches statsmodels when its log likelihood is at least statsmodels'
minus 0.1. AutoARIMA's choice is within 1 of the grid's best AICc when its
AICc is at most the least AICc of the grid (each order's log likelihood taken
as the better of the two) plus 1. Times are the sums over the sweep, one fit
each. One line per figure:

    BENCH name=arima.sweep.reached zorv=<count> ref=<fits> ref_name=statsmodels.ARIMA unit=fits
    BENCH name=arima.sweep.worst_shortfall zorv=<loglik> ref=0 ref_name=statsmodels.ARIMA unit=loglik
    BENCH name=arima.sweep.time zorv=<s> ref=<s> ref_name=statsmodels.ARIMA unit=s
    BENCH name=arima.auto.within_1_aicc zorv=<count> ref=<cases> ref_name=grid_best unit=cases
    BENCH name=arima.auto.sunspots_holdout_rmse zorv=<rmse> ref=<rmse> ref_name=statsmodels.ARIMA unit=rmse

Usage: python bench/bench_arima_maxima.py [--bin ignored] [--quick] [--verbose]
"""

import argparse
import subprocess
import sys
import time
import warnings

import numpy as np
import pyarrow as pa

from zorv import _zorv as z


def load(name):
    import statsmodels.api as sm

    if name == "nile":
        return sm.datasets.nile.load_pandas().data["volume"].to_numpy(float)
    if name == "sunspots":
        y = sm.datasets.sunspots.load_pandas().data["SUNACTIVITY"].to_numpy(float)
        return y - y.mean()
    if name == "elnino":
        y = sm.datasets.elnino.load_pandas().data.iloc[:, 1:13].to_numpy(float).ravel()
        return y - y.mean()
    mac = sm.datasets.macrodata.load_pandas().data
    if name == "realgdp":
        return 400.0 * np.diff(np.log(mac["realgdp"].to_numpy(float)))
    return mac[name].to_numpy(float)


SERIES = ["nile", "sunspots", "elnino", "realgdp", "infl", "unemp"]


def line(name, zorv, ref, ref_name, unit):
    print(f"BENCH name={name} zorv={zorv} ref={ref} ref_name={ref_name} unit={unit}")
    sys.stdout.flush()


def aicc(ll, k, n1):
    return 2 * k - 2 * ll + (2 * k * (k + 1) / (n1 - k - 1) if n1 - k - 1 > 0 else np.inf)


def statsmodels_fit(y, p, q):
    from statsmodels.tsa.arima.model import ARIMA

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return ARIMA(y, order=(p, 0, q), trend="n").fit()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=None, help="ignored (no C++ companion)")
    parser.add_argument("--quick", action="store_true", help="two series only, for a smoke run")
    parser.add_argument("--verbose", action="store_true", help="one line per fit")
    args = parser.parse_args()
    print("uptime:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    names = SERIES[:2] if args.quick else SERIES
    # Warm-up: one fit of each (statsmodels' imports and first-call set-up).
    y0 = load(names[0])
    z.ARIMA(order=(1, 0, 1)).fit(pa.array(y0), len(y0))
    statsmodels_fit(y0, 1, 1)
    fits = reached = 0
    worst = -np.inf
    worst_at = ""
    t_zorv = t_ref = 0.0
    auto_ok = auto_cases = 0
    for name in names:
        y = load(name)
        for d in (0, 1):
            yd = np.diff(y, d) if d else y
            n1 = len(yd)
            ya = pa.array(y)
            best = {}
            for p in range(4):
                for q in range(4):
                    if p == q == 0:
                        continue
                    t0 = time.perf_counter()
                    est = z.ARIMA(order=(p, d, q))
                    est.fit(ya, len(y))
                    t1 = time.perf_counter()
                    ref = statsmodels_fit(yd, p, q)
                    t2 = time.perf_counter()
                    t_zorv += t1 - t0
                    t_ref += t2 - t1
                    fits += 1
                    short = ref.llf - est.loglik()
                    reached += short <= 0.1
                    if short > worst:
                        worst, worst_at = short, f"{name}({p},{d},{q})"
                    best[(p, q)] = aicc(max(est.loglik(), ref.llf), p + q + 1, n1)
                    if args.verbose:
                        print(f"  {name} ({p},{d},{q}) zorv={est.loglik():.4f} statsmodels={ref.llf:.4f} "
                              f"short={short:+.4f} converged={est.converged()} ms={1e3 * (t1 - t0):.1f}")
            e00 = z.ARIMA(order=(0, d, 0))
            e00.fit(ya, len(y))
            best[(0, 0)] = aicc(e00.loglik(), 1, n1)
            auto = z.AutoARIMA()
            auto.fit(ya, len(y), d, max_p=3, max_q=3)
            grid_best = min(best.values())
            auto_cases += 1
            ok = auto.aicc() <= grid_best + 1.0
            auto_ok += ok
            if args.verbose or not ok:
                print(f"  AutoARIMA {name} d={d}: {auto.order()} aicc={auto.aicc():.2f} grid best={grid_best:.2f}")
    print(f"worst shortfall at {worst_at}")
    line("arima.sweep.reached", reached, fits, "statsmodels.ARIMA", "fits")
    line("arima.sweep.worst_shortfall", f"{worst:.4f}", 0, "statsmodels.ARIMA", "loglik")
    line("arima.sweep.time", f"{t_zorv:.3f}", f"{t_ref:.3f}", "statsmodels.ARIMA", "s")
    line("arima.auto.within_1_aicc", auto_ok, auto_cases, "grid_best", "cases")

    # Sunspots: the order AutoARIMA picks on all but the last 20 years, and its
    # 20-step forecast against them, beside statsmodels' ARIMA of that order.
    y = load("sunspots")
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
