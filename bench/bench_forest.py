"""Random forests beside scikit-learn on the same data in the same run.

make_classification / make_regression with 200,000 rows of 32 features in
float32, 100 trees of depth 10 (the classifier samples sqrt(32) features per
split, the regressor all of them), bootstrap on; scikit-learn runs with
n_jobs=-1. Fits are timed once (seconds), predictions on the training rows
as the median of three runs (milliseconds). Then the cost of deep trees on
small data: 100 trees of depth 16 against the same forest at depth 6 on
breast cancer (569 × 30, classifier) and diabetes (442 × 10, regressor),
float32, the median of three fits each (seconds). One line per figure:

    BENCH name=<what> zorv=<value> ref=<value> ref_name=<reference> unit=<unit>

Usage: python bench/bench_forest.py [--bin ignored] [--rows R] [--cols C] [--trees T] [--depth D] [--deep-only]
"""

import argparse
import time

import numpy as np
import pyarrow as pa
from sklearn.datasets import load_breast_cancer, load_diabetes, make_classification, make_regression
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

from zorv import _zorv


def once(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def median(fn, reps=3):
    fn()
    times = []
    for _ in range(reps):
        t, _ = once(fn)
        times.append(t)
    times.sort()
    return times[len(times) // 2]


def line(name, zorv, ref, ref_name, unit):
    print(f"BENCH name={name} zorv={zorv:.4g} ref={ref:.4g} ref_name={ref_name} unit={unit}", flush=True)


def warm_fits(ours, ref, x, y, rows=5_000):
    """A fit of each on the first rows with the timed settings: zorv compiles
    the kernels of this shape and settings, scikit-learn starts its threads."""
    xa, ya = pa.array(np.ascontiguousarray(x[:rows]).ravel()), pa.array(y[:rows].astype(np.float32))
    ours.fit(xa, ya, rows, x.shape[1])
    ref.fit(x[:rows], y[:rows])


def deep_vs_shallow(kind, name, x, y, **kw):
    """The median fit time at depth 16 beside the same fit at depth 6."""
    n, d = x.shape
    xa, ya = pa.array(x.astype(np.float32).ravel()), pa.array(y.astype(np.float32))
    fit = lambda depth: getattr(_zorv, kind)(max_depth=depth, **kw).fit(xa, ya, n, d)
    deep, shallow = median(lambda: fit(16)), median(lambda: fit(6))
    line(f"{name}.{kind}.fit_depth16.f32", deep, shallow, f"zorv.{kind}.fit_depth6", "s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=None, help="accepted for `make bench`; unused")
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--cols", type=int, default=32)
    parser.add_argument("--trees", type=int, default=100)
    parser.add_argument("--depth", type=int, default=10)
    parser.add_argument("--deep-only", action="store_true", help="only the depth-16 against depth-6 lines")
    args = parser.parse_args()
    n, d = args.rows, args.cols

    deep_vs_shallow("RandomForestClassifier", "forest.breast_cancer", *load_breast_cancer(return_X_y=True),
                    n_estimators=100)
    deep_vs_shallow("RandomForestRegressor", "forest.diabetes", *load_diabetes(return_X_y=True), n_estimators=100)
    if args.deep_only:
        return

    x, y = make_classification(n_samples=n, n_features=d, n_informative=d // 2, random_state=0)
    x = x.astype(np.float32)
    xa, ya = pa.array(x.ravel()), pa.array(y.astype(np.float32))
    ours = _zorv.RandomForestClassifier(n_estimators=args.trees, max_depth=args.depth, max_features="sqrt")
    ref = RandomForestClassifier(n_estimators=args.trees, max_depth=args.depth, max_features="sqrt", n_jobs=-1,
                                 random_state=0)
    warm_fits(_zorv.RandomForestClassifier(n_estimators=args.trees, max_depth=args.depth, max_features="sqrt"),
              ref, x, y)
    t_fit, _ = once(lambda: ours.fit(xa, ya, n, d))
    r_fit, _ = once(lambda: ref.fit(x, y))
    line("forest.RandomForestClassifier.fit.f32", t_fit, r_fit, "sklearn.ensemble.RandomForestClassifier", "s")
    t_pred = median(lambda: ours.predict_proba_f32(xa, n, d))
    r_pred = median(lambda: ref.predict_proba(x))
    line("forest.RandomForestClassifier.predict_proba.f32", t_pred * 1e3, r_pred * 1e3,
         "sklearn.ensemble.RandomForestClassifier", "ms")

    x, y = make_regression(n_samples=n, n_features=d, n_informative=d // 2, noise=1.0, random_state=0)
    x, y = x.astype(np.float32), y.astype(np.float32)
    xa, ya = pa.array(x.ravel()), pa.array(y)
    ours = _zorv.RandomForestRegressor(n_estimators=args.trees, max_depth=args.depth, max_features="all")
    ref = RandomForestRegressor(n_estimators=args.trees, max_depth=args.depth, max_features=1.0, n_jobs=-1,
                                random_state=0)
    warm_fits(_zorv.RandomForestRegressor(n_estimators=args.trees, max_depth=args.depth, max_features="all"),
              ref, x, y)
    t_fit, _ = once(lambda: ours.fit(xa, ya, n, d))
    r_fit, _ = once(lambda: ref.fit(x, y))
    line("forest.RandomForestRegressor.fit.f32", t_fit, r_fit, "sklearn.ensemble.RandomForestRegressor", "s")
    t_pred = median(lambda: ours.predict_f32(xa, n, d))
    r_pred = median(lambda: ref.predict(x))
    line("forest.RandomForestRegressor.predict.f32", t_pred * 1e3, r_pred * 1e3,
         "sklearn.ensemble.RandomForestRegressor", "ms")


if __name__ == "__main__":
    main()
