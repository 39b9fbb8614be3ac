"""Decomposition, covariance and projection classes beside scikit-learn, on the
same data in the same run, in float32 and float64. One line per figure:

    BENCH name=decomposition.<Class>.<fit|transform>.<dtype> zorv=<ms> ref=<ms> unit=ms ref_name=sklearn.<Class>

Each figure is the median wall time of a few repetitions of the whole Python
call (Arrow input prepared beforehand, the result list included).

Usage: python bench/bench_decomposition.py [--bin ignored] [--reps N]
"""

import argparse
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=None)  # accepted and ignored
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()
    reps = args.reps
    rng = np.random.default_rng(7)
    scales = np.linspace(1.0, 4.0, 64)
    small = rng.standard_normal((256, 64)) * scales         # Jacobi-bound fits
    tall = rng.standard_normal((100_000, 64)) * scales      # transforms, covariances
    ipca = rng.standard_normal((2_000, 32)) * scales[:32]   # incremental fit
    wide = rng.standard_normal((50_000, 500))                # projections

    for dt, tag in [(np.float32, "f32"), (np.float64, "f64")]:
        a_small = pa.array(small.astype(dt).ravel())
        a_tall = pa.array(tall.astype(dt).ravel())
        a_ipca = pa.array(ipca.astype(dt).ravel())
        a_wide = pa.array(wide.astype(dt).ravel())
        s_small, s_tall, s_ipca, s_wide = (m.astype(dt) for m in (small, tall, ipca, wide))

        for cls, make, ref in [("PCA", lambda: z.PCA(10), lambda: skd.PCA(10, svd_solver="full")),
                               ("TruncatedSVD", lambda: z.TruncatedSVD(10),
                                lambda: skd.TruncatedSVD(10, algorithm="arpack"))]:
            est = make()
            zf = median_ms(lambda: est.fit(a_small, 256, 64), reps)
            rf = median_ms(lambda: ref().fit(s_small), reps)
            line(cls, "fit", tag, zf, rf)
            r = ref().fit(s_small)
            tr = getattr(est, "transform_" + tag)
            zt = median_ms(lambda: tr(a_tall, 100_000, 64), reps)
            rt = median_ms(lambda: r.transform(s_tall), reps)
            line(cls, "transform", tag, zt, rt)

        est = z.IncrementalPCA(10, batch_size=200)
        zf = median_ms(lambda: est.fit(a_ipca, 2_000, 32), reps)
        rf = median_ms(lambda: skd.IncrementalPCA(10, batch_size=200).fit(s_ipca), reps)
        line("IncrementalPCA", "fit", tag, zf, rf)

        for cls, make, ref in [("EmpiricalCovariance", z.EmpiricalCovariance, skc.EmpiricalCovariance),
                               ("LedoitWolf", z.LedoitWolf, skc.LedoitWolf)]:
            est = make()
            zf = median_ms(lambda: est.fit(a_tall, 100_000, 64), reps)
            rf = median_ms(lambda: ref().fit(s_tall), reps)
            line(cls, "fit", tag, zf, rf)

        for cls, make, ref in [("GaussianRandomProjection", lambda: z.GaussianRandomProjection(64, seed=1),
                                lambda: skr.GaussianRandomProjection(64, random_state=1)),
                               ("SparseRandomProjection", lambda: z.SparseRandomProjection(64, seed=1),
                                lambda: skr.SparseRandomProjection(64, random_state=1, dense_output=True))]:
            est = make()
            zf = median_ms(lambda: est.fit(a_wide, 50_000, 500), reps)
            rf = median_ms(lambda: ref().fit(s_wide), reps)
            line(cls, "fit", tag, zf, rf)
            r = ref().fit(s_wide)
            tr = getattr(est, "transform_" + tag)
            zt = median_ms(lambda: tr(a_wide, 50_000, 500), reps)
            rt = median_ms(lambda: r.transform(s_wide), reps)
            line(cls, "transform", tag, zt, rt)


if __name__ == "__main__":
    main()
