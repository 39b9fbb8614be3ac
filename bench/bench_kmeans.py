"""KMeans beside scikit-learn's KMeans on the same data in the same run.

Data: make_blobs with 64 centres and 32 features, 1,000,000 rows in float32
(500,000 in float64, the largest that fits one storage binding). Figures, one
line each:

    BENCH name=cluster.KMeans.fit.<w> zorv=<s> ref=<s> unit=s ref_name=sklearn.cluster.KMeans
        a whole fit: zorv's k-means++ and Lloyd iterations, scikit-learn's
        KMeans(64, algorithm="lloyd", n_init=1) with its own k-means++
    BENCH name=cluster.KMeans.fit_from_centres.f32 ... unit=s
        one Lloyd iteration: zorv's (fit time less the time of the same fit
        with max_iter=0, over the iterations it ran) and scikit-learn's
        started from zorv's seeding (fit time over n_iter_)
    BENCH name=cluster.KMeans.predict_labels.f32 ... unit=s
        labels of the 1,000,000 rows from the fitted centres

Iteration counts come from the KM_PROFILE line of the fit. zorv's kernels
compile at their first launch (a second or two for this shape), so a short
fit runs first and the figures are those of a warm process. The machine is
shared, so figures are noisy; prediction is the best of three runs.

Usage: python bench/bench_kmeans.py [--bin ignored] [--quick]
"""

import argparse
import os
import re
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa
from sklearn.cluster import KMeans as SkKMeans
from sklearn.datasets import make_blobs

from zorv import _zorv

K = 64
D = 32


def fit_zorv(x, max_iter=300, seed=0):
    """Fits and returns (model, seconds, iterations from the KM_PROFILE line)."""
    arr = pa.array(x.ravel())
    km = _zorv.KMeans(n_clusters=K, max_iter=max_iter, random_state=seed)
    os.environ["KM_PROFILE"] = "1"
    saved = os.dup(2)
    with tempfile.TemporaryFile(mode="w+") as err:
        os.dup2(err.fileno(), 2)
        try:
            t0 = time.perf_counter()
            km.fit(arr, x.shape[0], x.shape[1])
            seconds = time.perf_counter() - t0
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            del os.environ["KM_PROFILE"]
        err.seek(0)
        text = err.read()
    m = re.search(r"iters=(\d+)", text)
    return km, seconds, int(m.group(1)) if m else 0


def centres(km, x):
    c = km.cluster_centers_f32() if x.dtype == np.float32 else km.cluster_centers_f64()
    return np.asarray(c, dtype=np.float64).reshape(K, D)


def bench(name, zorv, ref, unit="s"):
    print(f"BENCH name={name} zorv={zorv:.4g} ref={ref:.4g} ref_name=sklearn.cluster.KMeans unit={unit}", flush=True)


def run_width(n, dtype, full):
    x, _ = make_blobs(n_samples=n, n_features=D, centers=K, random_state=0)
    x = x.astype(dtype)
    w = "f32" if dtype == np.float32 else "f64"

    # Kernels compile at their first launch: one short fit first, so that
    # the figures are those of a process that has fitted this shape before.
    fit_zorv(x, max_iter=1)
    # scikit-learn likewise: one short fit and a prediction (thread pools).
    SkKMeans(K, algorithm="lloyd", n_init=1, random_state=0, max_iter=1).fit(x[:50_000]).predict(x[:50_000])
    km, t_fit, iters = fit_zorv(x)
    t0 = time.perf_counter()
    SkKMeans(K, algorithm="lloyd", n_init=1, random_state=0).fit(x)
    t_sk = time.perf_counter() - t0
    bench(f"cluster.KMeans.fit.{w}", t_fit, t_sk)
    sys.stderr.write(f"{w}: zorv {iters} iterations\n")
    if not full:
        return

    # Per iteration, both from zorv's seeding.
    seed_km, t_seed, _ = fit_zorv(x, max_iter=0)
    per_iter = (t_fit - t_seed) / max(iters, 1)
    c0 = centres(seed_km, x)
    t0 = time.perf_counter()
    sk = SkKMeans(K, init=c0.astype(dtype), n_init=1, algorithm="lloyd", max_iter=100).fit(x)
    t_sk_iter = (time.perf_counter() - t0) / max(sk.n_iter_, 1)
    bench(f"cluster.KMeans.fit_from_centres.{w}", per_iter, t_sk_iter)

    arr = pa.array(x.ravel())
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        km.predict_labels(arr, x.shape[0], x.shape[1])
        best = min(best, time.perf_counter() - t0)
    t0 = time.perf_counter()
    sk.predict(x)
    bench(f"cluster.KMeans.predict_labels.{w}", best, time.perf_counter() - t0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=None)  # accepted and ignored (make bench passes it)
    parser.add_argument("--quick", action="store_true", help="the whole fits only")
    args = parser.parse_args()
    run_width(1_000_000, np.float32, not args.quick)
    if _zorv.backend_supports_f64():
        run_width(500_000, np.float64, False)


if __name__ == "__main__":
    main()
