"""Nearest-neighbour queries beside scikit-learn on the same data in the same run.

kneighbors of 10,000 queries against 100,000 training rows of 64 and of 32
features (k = 5, float32 and float64), and the k-neighbours classifier's
predict_labels and the regressor's predict at 64 features, each beside
scikit-learn's brute-force search (and its kd-tree for the float32 queries).
One line per figure:

    BENCH name=neighbors.NearestNeighbors.kneighbors.f32 zorv=<s> ref=<s> unit=s ref_name=sklearn.NearestNeighbors.brute

Figures are the best of the timed runs after one warm-up run (zorv compiles
its kernels at their first launch). `--quick` skips the kd-tree, which takes
minutes. `--bin` is accepted and ignored.

Usage: python bench/bench_neighbors.py [--quick] [--bin ...]
"""

import argparse
import os
import sys
import time

# OpenBLAS workarounds for older processors slow a current NumPy down; the
# reference runs without them (this process only).
if os.environ.get("OPENBLAS_CORETYPE") and not os.environ.get("ZORV_BENCH_REEXEC"):
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    env["ZORV_BENCH_REEXEC"] = "1"
    os.execve(sys.executable, [sys.executable, *sys.argv], env)

import numpy as np
import pyarrow as pa
from sklearn.neighbors import KNeighborsClassifier, KNeighborsRegressor, NearestNeighbors

from zorv import _zorv

N_TRAIN, N_QUERY, K = 100_000, 10_000, 5


def best(fn, reps):
    fn()
    t = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - t0)
    return t


def once(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def line(name, zorv_s, ref_s, ref_name):
    print(f"BENCH name={name} zorv={zorv_s:.3f} ref={ref_s:.3f} unit=s ref_name={ref_name}")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=None)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    for d in (64, 32):
        xtr64 = rng.standard_normal((N_TRAIN, d))
        xq64 = rng.standard_normal((N_QUERY, d))
        for dtype, tag in ((np.float32, "f32"), (np.float64, "f64")):
            xtr = xtr64.astype(dtype)
            xq = xq64.astype(dtype)
            nn = _zorv.NearestNeighbors()
            nn.fit(pa.array(xtr.ravel()), N_TRAIN, d)
            q = pa.array(xq.ravel())
            f = nn.kneighbors_f32 if dtype == np.float32 else nn.kneighbors_f64
            z = best(lambda: f(q, N_QUERY, d, K), 1)
            ref = NearestNeighbors(n_neighbors=K, algorithm="brute").fit(xtr)
            r = best(lambda: ref.kneighbors(xq), 2)
            suffix = "" if d == 64 else ".d32"
            line(f"neighbors.NearestNeighbors.kneighbors.{tag}{suffix}", z, r, "sklearn.NearestNeighbors.brute")
            if dtype == np.float32 and not args.quick:
                tree = NearestNeighbors(n_neighbors=K, algorithm="kd_tree").fit(xtr)
                tree.kneighbors(xq[:100])  # warm-up: the timed query on a few rows
                line(f"neighbors.NearestNeighbors.kneighbors.{tag}{suffix}", z, once(lambda: tree.kneighbors(xq)),
                     "sklearn.NearestNeighbors.kd_tree")

    d = 64
    xtr = rng.standard_normal((N_TRAIN, d)).astype(np.float32)
    xq = rng.standard_normal((N_QUERY, d)).astype(np.float32)
    labels = (rng.random(N_TRAIN) * 10).astype(np.int64)
    targets = rng.standard_normal(N_TRAIN)
    q = pa.array(xq.ravel())

    clf = _zorv.KNeighborsClassifier(n_neighbors=K)
    clf.fit(pa.array(xtr.ravel()), pa.array(labels.astype(np.float32)), N_TRAIN, d)
    z = best(lambda: clf.predict_labels(q, N_QUERY, d), 1)
    ref = KNeighborsClassifier(n_neighbors=K, algorithm="brute").fit(xtr, labels)
    line("neighbors.KNeighborsClassifier.predict_labels.f32", z, best(lambda: ref.predict(xq), 2),
         "sklearn.KNeighborsClassifier.brute")

    reg = _zorv.KNeighborsRegressor(n_neighbors=K)
    reg.fit(pa.array(xtr.ravel()), pa.array(targets.astype(np.float32)), N_TRAIN, d)
    z = best(lambda: reg.predict_f32(q, N_QUERY, d), 1)
    ref = KNeighborsRegressor(n_neighbors=K, algorithm="brute").fit(xtr, targets.astype(np.float32))
    line("neighbors.KNeighborsRegressor.predict.f32", z, best(lambda: ref.predict(xq), 2),
         "sklearn.KNeighborsRegressor.brute")


if __name__ == "__main__":
    main()
