"""Histogram gradient boosting beside scikit-learn and lightgbm on the same
data in the same run.

make_classification (two classes) / make_regression with 200,000 rows of 32
features in float32; 100 iterations, learning rate 0.1, depth 6 grown
level-wise (scikit-learn with max_leaf_nodes=None, lightgbm with num_leaves =
2^6), 64 bins, min_samples_leaf 20, l2 0, no early stopping. The references
are warmed by one small fit first. Fits are timed once (seconds),
predictions on the training rows as the median of three runs
(milliseconds). Each figure prints one line beside scikit-learn, then one
beside lightgbm. Then the cost of deep trees on small data: 100 iterations
of depth 16 against the same fit at depth 6 on breast cancer (569 × 30,
classifier) and diabetes (442 × 10, regressor), float32, the median of three
fits each (seconds), one line each:

    BENCH name=<what> zorv=<value> ref=<value> ref_name=<reference> unit=<unit>

Usage: python bench/bench_boosting.py [--bin ignored] [--rows R] [--cols C] [--iters I] [--depth D] [--bins B]
                                     [--deep-only]
"""

import argparse

import lightgbm
import numpy as np
import pyarrow as pa
from sklearn.datasets import load_breast_cancer, load_diabetes, make_classification, make_regression
from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

from bench_forest import deep_vs_shallow, line, median, once
from zorv import _zorv


def run(kind, x, y, args):
    n, d = x.shape
    cls = kind == "HistGradientBoostingClassifier"
    xa, ya = pa.array(x.ravel()), pa.array(y.astype(np.float32))
    ours = getattr(_zorv, kind)(max_iter=args.iters, learning_rate=0.1, max_depth=args.depth, n_bins=args.bins,
                                min_samples_leaf=20)
    sk_kw = dict(max_iter=args.iters, learning_rate=0.1, max_depth=args.depth, max_leaf_nodes=None,
                 max_bins=args.bins - 1, min_samples_leaf=20, l2_regularization=0.0, early_stopping=False)
    lgb_kw = dict(n_estimators=args.iters, learning_rate=0.1, max_depth=args.depth, num_leaves=2 ** args.depth,
                  max_bin=args.bins - 1, min_child_samples=20, min_child_weight=1e-3, reg_lambda=0.0, verbose=-1)
    sk = (HistGradientBoostingClassifier if cls else HistGradientBoostingRegressor)(**sk_kw)
    lgb = (lightgbm.LGBMClassifier if cls else lightgbm.LGBMRegressor)(**lgb_kw)
    # Warm every tool on a small fit with the timed settings (zorv compiles
    # its kernels, the references start their thread pools).
    warm = getattr(_zorv, kind)(max_iter=2, learning_rate=0.1, max_depth=args.depth, n_bins=args.bins,
                                min_samples_leaf=20)
    warm.fit(pa.array(np.ascontiguousarray(x[:2000]).ravel()), pa.array(y[:2000].astype(np.float32)), 2000, d)
    sk.set_params(max_iter=2).fit(x[:2000], y[:2000])
    sk.set_params(max_iter=args.iters)
    lgb.set_params(n_estimators=2).fit(x[:2000], y[:2000])
    lgb.set_params(n_estimators=args.iters)

    t_fit, _ = once(lambda: ours.fit(xa, ya, n, d))
    s_fit, _ = once(lambda: sk.fit(x, y))
    l_fit, _ = once(lambda: lgb.fit(x, y))
    name = f"boosting.{kind}.fit.f32"
    line(name, t_fit, s_fit, f"sklearn.ensemble.{kind}", "s")
    line(name, t_fit, l_fit, "lightgbm." + ("LGBMClassifier" if cls else "LGBMRegressor"), "s")

    if cls:
        t_pred = median(lambda: ours.predict_proba_f32(xa, n, d))
        s_pred = median(lambda: sk.predict_proba(x))
        l_pred = median(lambda: lgb.predict_proba(x))
        name = f"boosting.{kind}.predict_proba.f32"
    else:
        t_pred = median(lambda: ours.predict_f32(xa, n, d))
        s_pred = median(lambda: sk.predict(x))
        l_pred = median(lambda: lgb.predict(x))
        name = f"boosting.{kind}.predict.f32"
    line(name, t_pred * 1e3, s_pred * 1e3, f"sklearn.ensemble.{kind}", "ms")
    line(name, t_pred * 1e3, l_pred * 1e3, "lightgbm." + ("LGBMClassifier" if cls else "LGBMRegressor"), "ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=None, help="accepted for `make bench`; unused")
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--cols", type=int, default=32)
    parser.add_argument("--iters", type=int, default=100)
    parser.add_argument("--depth", type=int, default=6)
    parser.add_argument("--bins", type=int, default=64)
    parser.add_argument("--deep-only", action="store_true", help="only the depth-16 against depth-6 lines")
    args = parser.parse_args()
    n, d = args.rows, args.cols

    deep_vs_shallow("HistGradientBoostingClassifier", "boosting.breast_cancer", *load_breast_cancer(return_X_y=True))
    deep_vs_shallow("HistGradientBoostingRegressor", "boosting.diabetes", *load_diabetes(return_X_y=True))
    if args.deep_only:
        return

    x, y = make_classification(n_samples=n, n_features=d, n_informative=d // 2, random_state=0)
    run("HistGradientBoostingClassifier", x.astype(np.float32), y, args)
    x, y = make_regression(n_samples=n, n_features=d, n_informative=d // 2, noise=1.0, random_state=0)
    run("HistGradientBoostingRegressor", x.astype(np.float32), y.astype(np.float32), args)


if __name__ == "__main__":
    main()
