"""Kernel ridge, kernel density, ARIMA and AutoARIMA beside the libraries a
user would otherwise pick, on the same data in the same run:

- KernelRidge (rbf) fit on 64 x 10 and predict on 100,000 x 10, beside
  sklearn.kernel_ridge.KernelRidge;
- KernelDensity (gaussian, epanechnikov; h = 0.5) scoring 10,000 queries
  against 10,000 x 8 training rows, beside sklearn.neighbors.KernelDensity;
- ARIMA (2, 1, 1) on monthly co2, beside statsmodels' SARIMAX;
- AutoARIMA at d = 1 over p, q in 0..2, beside pmdarima.auto_arima with
  stepwise=False.

One line per figure, times in milliseconds (best of a few runs after a warm-up
run that compiles the device kernels):

    BENCH name=kernel.<Class>.<op>.<dtype> zorv=<ms> ref=<ms> ref_name=<reference> unit=ms
    BENCH name=timeseries.<Class>.fit.f64 zorv=<ms> ref=<ms> ref_name=<reference> unit=ms

Usage: python bench/bench_kernel_timeseries.py [--bin ignored] [--quick]
"""

import argparse
import sys
import time
import warnings

import numpy as np
import pyarrow as pa

from zorv import _zorv as z


def best_ms(fn, reps=3, warm=True):
    if warm:
        fn()
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best * 1e3


def line(name, zorv_ms, ref_ms, ref_name):
    print(f"BENCH name={name} zorv={zorv_ms:.3f} ref={ref_ms:.3f} ref_name={ref_name} unit=ms")
    sys.stdout.flush()


def kernel_ridge(rng, quick):
    from sklearn.kernel_ridge import KernelRidge

    X = rng.normal(size=(64, 10))
    y = rng.normal(size=64)
    Q = rng.normal(size=(20_000 if quick else 100_000, 10))
    for dt, width in [(np.float32, "f32"), (np.float64, "f64")]:
        Xd, yd, Qd = X.astype(dt), y.astype(dt), Q.astype(dt)
        xa, ya, qa = pa.array(Xd.ravel()), pa.array(yd), pa.array(Qd.ravel())
        est = z.KernelRidge(kernel="rbf")
        ref = KernelRidge(kernel="rbf")
        fit_z = best_ms(lambda: est.fit(xa, ya, 64, 10), reps=5)
        fit_r = best_ms(lambda: ref.fit(Xd, yd), reps=5)
        line(f"kernel.KernelRidge.fit.{width}", fit_z, fit_r, "sklearn.kernel_ridge.KernelRidge")
        predict = getattr(est, f"predict_{width}")
        pred_z = best_ms(lambda: predict(qa, len(Qd), 10))
        pred_r = best_ms(lambda: ref.predict(Qd))
        line(f"kernel.KernelRidge.predict.{width}", pred_z, pred_r, "sklearn.kernel_ridge.KernelRidge")


def kernel_density(rng, quick):
    from sklearn.neighbors import KernelDensity

    n = 2_000 if quick else 10_000
    X = rng.normal(size=(n, 8))
    Q = rng.normal(size=(n, 8))
    for kernel in ["gaussian", "epanechnikov"]:
        ref = KernelDensity(kernel=kernel, bandwidth=0.5).fit(X)
        ref.score_samples(Q[:200])  # warm-up: the timed tree query on a few rows
        ref_ms = best_ms(lambda: ref.score_samples(Q), reps=1, warm=False)
        for dt, width in [(np.float32, "f32"), (np.float64, "f64")]:
            est = z.KernelDensity(kernel=kernel, bandwidth=0.5)
            est.fit(pa.array(X.astype(dt).ravel()), n, 8)
            qa = pa.array(Q.astype(dt).ravel())
            score = getattr(est, f"score_samples_{width}")
            zorv_ms = best_ms(lambda: score(qa, n, 8), reps=2)
            line(f"kernel.KernelDensity.score_samples_{kernel}.{width}", zorv_ms, ref_ms,
                 "sklearn.neighbors.KernelDensity")


def monthly_co2():
    import statsmodels.api as sm

    weekly = sm.datasets.co2.load_pandas().data["co2"]
    monthly = weekly.resample("MS").mean()
    return monthly.fillna(monthly.bfill()).to_numpy(float)


def arima(quick):
    from statsmodels.tsa.statespace.sarimax import SARIMAX

    y = monthly_co2()
    ya = pa.array(y)

    def fit_zorv():
        z.ARIMA(order=(2, 1, 1)).fit(ya, len(y))

    def fit_ref():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            SARIMAX(y, order=(2, 1, 1), trend="n").fit(disp=False)

    line("timeseries.ARIMA.fit.f64", best_ms(fit_zorv, reps=5), best_ms(fit_ref, reps=3),
         "statsmodels.SARIMAX")

    def auto_zorv():
        z.AutoARIMA().fit(ya, len(y), 1, max_p=2, max_q=2)

    try:
        import pmdarima
    except ImportError:
        line("timeseries.AutoARIMA.fit.f64", best_ms(auto_zorv, reps=3), float("nan"), "pmdarima.auto_arima")
        return

    def auto_ref():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            pmdarima.auto_arima(y, d=1, start_p=0, start_q=0, max_p=2, max_q=2, seasonal=False, stepwise=False,
                                suppress_warnings=True, error_action="ignore")

    line("timeseries.AutoARIMA.fit.f64", best_ms(auto_zorv, reps=3), best_ms(auto_ref, reps=1 if quick else 2),
         "pmdarima.auto_arima")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=None, help="ignored (no C++ companion)")
    parser.add_argument("--quick", action="store_true", help="smaller shapes, for a smoke run")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    kernel_ridge(rng, args.quick)
    kernel_density(rng, args.quick)
    arima(args.quick)


if __name__ == "__main__":
    main()
