"""Naive Bayes end to end from Python, beside scikit-learn on the same data in the same run.

GaussianNB on real-valued features and MultinomialNB on counts, 200,000 x 64 with 10 classes by
default, in float32 and float64: fit, predict_labels and predict_proba, each the median of a few
runs, one line per figure:

    BENCH name=<model>_<operation>_<width> zorv=<ms> ref=<ms> ref_name=scikit-learn unit=ms

zorv's figures include the Arrow hand-over and the Python lists it returns; scikit-learn's are its
NumPy calls on the same matrix.

Usage: python bench/bench_naive_bayes.py [--bin ignored] [--rows R] [--cols C] [--classes K] [--reps N]
"""

import argparse
import os
import time

import numpy as np
import pyarrow as pa
from sklearn import naive_bayes as sknb

from zorv import _zorv


def median_ms(fn, reps):
    fn()
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    times.sort()
    return times[len(times) // 2] * 1e3


def data(rows, cols, classes, seed=7):
    rng = np.random.default_rng(seed)
    y = rng.integers(0, classes, rows).astype(np.float64)
    centres = rng.normal(0.0, 1.0, (classes, cols))
    gaussian = centres[y.astype(int)] + rng.normal(0.0, 1.5, (rows, cols))
    rates = rng.uniform(0.5, 4.0, (classes, cols))
    counts = rng.poisson(rates[y.astype(int)]).astype(np.float64)
    return {"GaussianNB": gaussian, "MultinomialNB": counts}, y


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=None, help="accepted for `make bench`; not used")
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--cols", type=int, default=64)
    parser.add_argument("--classes", type=int, default=10)
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()
    n, d = args.rows, args.cols
    matrices, y = data(n, d, args.classes)
    print(f"# naive Bayes {n} x {d}, {args.classes} classes; load average {os.getloadavg()[0]:.2f}", flush=True)
    widths = [(np.float32, "f32")]
    if _zorv.backend_supports_f64():
        widths.append((np.float64, "f64"))
    for name, X in matrices.items():
        snake = "gaussian_nb" if name == "GaussianNB" else "multinomial_nb"
        for dt, width in widths:
            Xw = np.ascontiguousarray(X, dtype=dt)
            yw = y.astype(dt)
            xa, ya = pa.array(Xw.ravel()), pa.array(yw)
            proba = getattr(_zorv.GaussianNB if name == "GaussianNB" else _zorv.MultinomialNB, f"predict_proba_{width}")

            def zorv_fit():
                est = getattr(_zorv, name)()
                est.fit(xa, ya, n, d)
                return est

            model = zorv_fit()
            ref_model = getattr(sknb, name)().fit(Xw, yw)
            figures = [
                ("fit", zorv_fit, lambda: getattr(sknb, name)().fit(Xw, yw)),
                ("predict_labels", lambda: model.predict_labels(xa, n, d), lambda: ref_model.predict(Xw)),
                ("predict_proba", lambda: proba(model, xa, n, d), lambda: ref_model.predict_proba(Xw)),
            ]
            for op, ours, ref in figures:
                z_ms = median_ms(ours, args.reps)
                r_ms = median_ms(ref, args.reps)
                print(f"BENCH name={snake}_{op}_{width} zorv={z_ms:.1f} ref={r_ms:.1f} ref_name=scikit-learn unit=ms",
                      flush=True)


if __name__ == "__main__":
    main()
