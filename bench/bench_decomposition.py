"""Decomposition, covariance and projection classes beside scikit-learn, on the
same data in the same run, in float32 and float64. One line per figure:

    BENCH name=decomposition.<Class>.<fit|transform>.<dtype> zorv=<ms> ref=<ms> unit=ms ref_name=sklearn.<Class>

Each figure is the median wall time of a few repetitions of the whole Python
call (Arrow input prepared beforehand, the result list included). The load
average is printed before and after the figures.

Usage: python bench/bench_decomposition.py [--bin ignored] [--reps N] [--only CLASS ...]
"""

import argparse
import os
import time

import numpy as np
import pyarrow as pa
from sklearn import covariance as skc
from sklearn import decomposition as skd
from sklearn import random_projection as skr

from zorv import _zorv as z


def median_ms(fn, reps):
    fn()
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    times.sort()
    return 1e3 * times[len(times) // 2]


def line(cls, what, dtype, zorv_ms, ref_ms):
    print(f"BENCH name=decomposition.{cls}.{what}.{dtype} zorv={zorv_ms:.3f} ref={ref_ms:.3f} unit=ms "
          f"ref_name=sklearn.{cls}", flush=True)


ONLY = None  # class names to measure (all when None)


def fit_figures(cls, tag, est, ref, a_fit, s_fit, shape, reps, transform=None):
    """The fit line, and with `transform` = (arrow x, numpy x, shape) the transform line."""
    if ONLY and cls not in ONLY:
        return
    line(cls, "fit", tag, median_ms(lambda: est.fit(a_fit, *shape), reps), median_ms(lambda: ref().fit(s_fit), reps))
    if transform:
        a_tr, s_tr, tr_shape = transform
        fitted = ref().fit(s_fit)
        tr = getattr(est, "transform_" + tag)
        line(cls, "transform", tag, median_ms(lambda: tr(a_tr, *tr_shape), reps),
             median_ms(lambda: fitted.transform(s_tr), reps))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=None)  # accepted and ignored
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--only", nargs="*", default=None, help="class names to measure (default: all)")
    args = parser.parse_args()
    global ONLY
    ONLY = set(args.only) if args.only else None
    reps = args.reps
    print(f"# decomposition; load average {os.getloadavg()[0]:.2f}", flush=True)
    rng = np.random.default_rng(7)
    scales = np.linspace(1.0, 4.0, 64)
    small = rng.standard_normal((256, 64)) * scales         # Jacobi-bound fits
    tall = rng.standard_normal((100_000, 64)) * scales      # transforms, covariances
    ipca = rng.standard_normal((2_000, 32)) * scales[:32]   # incremental fit
    wide = rng.standard_normal((50_000, 500))                # projections

    for dt, tag in [(np.float32, "f32"), (np.float64, "f64")]:
        a_small, a_tall, a_ipca, a_wide = (pa.array(m.astype(dt).ravel()) for m in (small, tall, ipca, wide))
        s_small, s_tall, s_ipca, s_wide = (m.astype(dt) for m in (small, tall, ipca, wide))
        on_tall = (a_tall, s_tall, (100_000, 64))
        on_wide = (a_wide, s_wide, (50_000, 500))
        fit_figures("PCA", tag, z.PCA(10), lambda: skd.PCA(10, svd_solver="full"), a_small, s_small, (256, 64),
                    reps, on_tall)
        fit_figures("TruncatedSVD", tag, z.TruncatedSVD(10), lambda: skd.TruncatedSVD(10, algorithm="arpack"),
                    a_small, s_small, (256, 64), reps, on_tall)
        fit_figures("IncrementalPCA", tag, z.IncrementalPCA(10, batch_size=200),
                    lambda: skd.IncrementalPCA(10, batch_size=200), a_ipca, s_ipca, (2_000, 32), reps)
        fit_figures("EmpiricalCovariance", tag, z.EmpiricalCovariance(), skc.EmpiricalCovariance, a_tall, s_tall,
                    (100_000, 64), reps)
        fit_figures("LedoitWolf", tag, z.LedoitWolf(), skc.LedoitWolf, a_tall, s_tall, (100_000, 64), reps)
        fit_figures("GaussianRandomProjection", tag, z.GaussianRandomProjection(64, seed=1),
                    lambda: skr.GaussianRandomProjection(64, random_state=1), a_wide, s_wide, (50_000, 500), reps,
                    on_wide)
        fit_figures("SparseRandomProjection", tag, z.SparseRandomProjection(64, seed=1),
                    lambda: skr.SparseRandomProjection(64, random_state=1, dense_output=True), a_wide, s_wide,
                    (50_000, 500), reps, on_wide)
    print(f"# load average {os.getloadavg()[0]:.2f}", flush=True)


if __name__ == "__main__":
    main()
