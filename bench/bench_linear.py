"""The nine linear models beside scikit-learn on the same data in the same run.

Fits and predicts each class on one 50,000 x 32 float32 problem (three classes
for LogisticRegression, two for the binary classifiers) with the same
hyperparameters on both sides, and prints one line per figure:

    BENCH name=linear.<Class>.<fit|predict>.f32 zorv=<s> ref=<s> ref_name=sklearn.<Class> unit=s

LinearRegression also fits where its solve is refined on the data (a column
within 1e-4 of another): the whole problem in float64 (Gram route) and its
first 200 rows in both widths (SVD route):

    BENCH name=linear.LinearRegression.<fit_refined|fit_small>.<f32|f64> ...

LogisticRegression also fits the standardised digits data (1,797 x 64, ten
classes) on both sides:

    BENCH name=linear.LogisticRegression.fit_digits.f32 ...

The SGD models run 5 epochs in minibatches of 256 rows against scikit-learn's
5 epochs of single-row steps (shuffle off, no tolerance). Times are the best
of a few runs after one warm-up run (which also compiles the kernels); a
zorv fit is timed until its intercept has been read back, so that the device
work it queued is included.

Usage: python bench/bench_linear.py [--bin ignored] [--rows N] [--reps K] [Class ...]
"""

import argparse
import sys
import time
import warnings

import numpy as np
import pyarrow as pa
from sklearn import datasets
from sklearn import linear_model as lm
from sklearn import svm
from sklearn.preprocessing import StandardScaler

from zorv import _zorv as z


def best_seconds(fn, reps):
    fn()
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def problem(rows, cols):
    rng = np.random.default_rng(0)
    x = rng.standard_normal((rows, cols)).astype(np.float32)
    w = rng.standard_normal(cols)
    y_reg = (x @ w + 0.5 * rng.standard_normal(rows) + 3.0).astype(np.float32)
    scores = x @ rng.standard_normal((cols, 3)) + rng.standard_normal((rows, 3))
    y3 = np.argmax(scores, axis=1).astype(np.float32)
    y2 = (x @ w + rng.standard_normal(rows) > 0).astype(np.float32)
    return x, y_reg, y3, y2


# (class, zorv kwargs, sklearn estimator factory, target, prediction method)
def cases():
    sgd = dict(max_iter=5, tol=0.0, shuffle=False)
    return [
        ("LinearRegression", {}, lambda: lm.LinearRegression(), "reg", "predict_f32"),
        ("Ridge", {"alpha": 1.0}, lambda: lm.Ridge(alpha=1.0), "reg", "predict_f32"),
        ("Lasso", {"alpha": 0.01}, lambda: lm.Lasso(alpha=0.01), "reg", "predict_f32"),
        ("ElasticNet", {"alpha": 0.01, "l1_ratio": 0.5}, lambda: lm.ElasticNet(alpha=0.01, l1_ratio=0.5), "reg",
         "predict_f32"),
        ("LogisticRegression", {"C": 1.0, "max_iter": 100, "tol": 1e-4},
         lambda: lm.LogisticRegression(C=1.0, max_iter=100, tol=1e-4), "cls3", "predict_proba_f32"),
        ("LinearSVC", {"C": 1.0, "tol": 1e-2}, lambda: svm.LinearSVC(C=1.0, dual=False, tol=1e-2), "cls2",
         "predict_labels"),
        ("LinearSVR", {"C": 1.0, "tol": 1e-2},
         lambda: svm.LinearSVR(C=1.0, loss="squared_epsilon_insensitive", dual=False, tol=1e-2), "reg",
         "predict_f32"),
        ("MBSGDClassifier", dict(sgd, batch_size=256),
         lambda: lm.SGDClassifier(max_iter=5, tol=None, shuffle=False), "cls2", "predict_labels"),
        ("MBSGDRegressor", dict(sgd, batch_size=256),
         lambda: lm.SGDRegressor(max_iter=5, tol=None, shuffle=False), "reg", "predict_f32"),
    ]


def digits_fit(reps):
    x, y = datasets.load_digits(return_X_y=True)
    x = StandardScaler().fit_transform(x).astype(np.float32)
    y = y.astype(np.float32)
    n, d = x.shape
    xa, ya = pa.array(x.ravel()), pa.array(y)

    def zorv_fit():
        e = z.LogisticRegression(C=1.0, max_iter=100, tol=1e-4)
        e.fit(xa, ya, n, d)
        e.intercept_f32()

    zf = best_seconds(zorv_fit, reps)
    rf = best_seconds(lambda: lm.LogisticRegression(C=1.0, max_iter=100, tol=1e-4).fit(x, y), reps)
    print(f"BENCH name=linear.LogisticRegression.fit_digits.f32 zorv={zf:.4f} ref={rf:.4f} "
          f"ref_name=sklearn.LogisticRegression unit=s")
    sys.stdout.flush()


def linear_regression_refined(x, y, reps):
    """LinearRegression where its solve is refined on the data: the last
    column within 1e-4 of the first (cond ≈ 1e4), in f64 on the Gram route
    (all rows) and in both widths on the SVD route (the first 200 rows)."""
    x = x.astype(np.float64)
    x[:, -1] = x[:, 0] + 1e-4 * x[:, -1]
    for tag, rows, dt in (("fit_refined", len(y), np.float64), ("fit_small", 200, np.float32),
                          ("fit_small", 200, np.float64)):
        xs, ys = x[:rows].astype(dt), y[:rows].astype(dt)
        n, d = xs.shape
        xa, ya = pa.array(xs.ravel()), pa.array(ys)
        suffix = "f32" if dt == np.float32 else "f64"

        def zorv_fit():
            e = z.LinearRegression()
            e.fit(xa, ya, n, d)
            getattr(e, "intercept_" + suffix)()

        zf = best_seconds(zorv_fit, reps)
        rf = best_seconds(lambda: lm.LinearRegression().fit(xs, ys), reps)
        print(f"BENCH name=linear.LinearRegression.{tag}.{suffix} zorv={zf:.4f} ref={rf:.4f} "
              f"ref_name=sklearn.LinearRegression unit=s")
        sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=None, help="ignored (no C++ companion)")
    parser.add_argument("--rows", type=int, default=50000)
    parser.add_argument("--cols", type=int, default=32)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("classes", nargs="*")
    args = parser.parse_args()
    warnings.filterwarnings("ignore")

    x, y_reg, y3, y2 = problem(args.rows, args.cols)
    n, d = x.shape
    xa = pa.array(x.ravel())
    targets = {"reg": y_reg, "cls3": y3, "cls2": y2}
    for name, kw, ref_factory, target, predict in cases():
        if args.classes and name not in args.classes:
            continue
        y = targets[target]
        ya = pa.array(y)
        fitted = {}

        def zorv_fit():
            e = getattr(z, name)(**kw)
            e.fit(xa, ya, n, d)
            e.intercept_f32()  # waits for the device work the fit queued
            fitted["z"] = e

        def ref_fit():
            fitted["r"] = ref_factory().fit(x, y)

        reps = args.reps
        zf = best_seconds(zorv_fit, reps)
        rf = best_seconds(ref_fit, reps)
        print(f"BENCH name=linear.{name}.fit.f32 zorv={zf:.4f} ref={rf:.4f} ref_name=sklearn.{name} unit=s")
        sys.stdout.flush()
        ref_predict = fitted["r"].predict_proba if predict == "predict_proba_f32" else fitted["r"].predict
        zp = best_seconds(lambda: getattr(fitted["z"], predict)(xa, n, d), reps)
        rp = best_seconds(lambda: ref_predict(x), reps)
        print(f"BENCH name=linear.{name}.predict.f32 zorv={zp:.4f} ref={rp:.4f} ref_name=sklearn.{name} unit=s")
        sys.stdout.flush()
        if name == "LinearRegression":
            linear_regression_refined(x, y_reg, reps)
        if name == "LogisticRegression":
            digits_fit(reps)


if __name__ == "__main__":
    main()
