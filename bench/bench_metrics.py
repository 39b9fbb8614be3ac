"""Per-class metrics over many distinct labels, beside scikit-learn in the same run.

n samples whose n distinct labels (both signs, in random order) are found in the data, the
predictions a permutation of them moved on a third of the samples; the per-class F1 of every
label, and the per-class precision of the labels given in a shuffled order, at 10^5 and 10^6
labels. Both sides take the same NumPy int64 vectors; each figure is the median of a few runs,
one line per figure:

    BENCH name=<metric>_<labels>_<n> zorv=<s> ref=<s> ref_name=scikit-learn unit=s

with the machine's `uptime` printed before and after.

Usage: python bench/bench_metrics.py [--bin ignored] [--sizes N ...] [--reps R]
"""

import argparse
import statistics
import subprocess
import timeit
import warnings

import numpy as np
import sklearn.metrics as skm

from zorv import _zorv


def uptime():
    print("uptime:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip(), flush=True)


def median_s(fn, reps):
    return statistics.median(timeit.repeat(fn, number=1, repeat=reps))


def data(n, seed=7):
    rng = np.random.default_rng(seed)
    y_true = rng.permutation(np.arange(n, dtype=np.int64) * 2147 - 2**30)
    y_pred = y_true.copy()
    moved = np.flatnonzero(rng.random(n) < 1 / 3)
    y_pred[moved] = y_true[rng.permutation(moved)]
    return y_true, y_pred, rng.permutation(y_true)


def quiet(fn, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fn(*args, **kwargs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=None, help="accepted for `make bench`; not used")
    parser.add_argument("--sizes", type=int, nargs="+", default=[10**5, 10**6])
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()
    uptime()
    for n in args.sizes:
        yt, yp, given = data(n)
        figures = [
            ("f1_score_per_class_found", lambda: _zorv.f1_score_per_class(yt, yp),
             lambda: quiet(skm.f1_score, yt, yp, average=None)),
            ("precision_score_per_class_given", lambda: _zorv.precision_score_per_class(yt, yp, labels=given),
             lambda: quiet(skm.precision_score, yt, yp, labels=given, average=None)),
        ]
        for name, ours, ref in figures:
            if not np.array_equal(np.asarray(ours()), ref()):
                raise SystemExit(f"{name} at {n} labels differs from scikit-learn")
            z_s = median_s(ours, args.reps)
            r_s = median_s(ref, args.reps)
            print(f"BENCH name={name}_{n} zorv={z_s:.4f} ref={r_s:.4f} ref_name=scikit-learn unit=s", flush=True)
    uptime()


if __name__ == "__main__":
    main()
