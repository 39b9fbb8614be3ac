"""ForestInference beside the library that trained the forest, on the same
data in the same run.

- predict: a scikit-learn RandomForestRegressor of 100 trees of depth 10
  (make_regression, 32 features, fitted on --train rows), imported in f32 and
  predicting 1,000,000 rows beside its own `predict` (n_jobs=-1); median of
  three runs, milliseconds.
- shap_values: 100 trees of depth 8 imported in f64 with their node sample
  weights, path-dependent TreeSHAP of 1,000 rows beside
  shap.TreeExplainer(model, feature_perturbation="tree_path_dependent");
  one run each, milliseconds.

One line per figure:

    BENCH name=<what> zorv=<value> ref=<value> ref_name=<reference> unit=<unit>

Usage: python bench/bench_forest_inference.py [--bin ignored] [--rows R] [--train N] [--shap-rows Q]
"""

import argparse

import numpy as np
import pyarrow as pa
from sklearn.datasets import make_regression
from sklearn.ensemble import RandomForestRegressor

from bench_forest import line, median, once
from zorv import _zorv


def load(model, d, dtype):
    """The forest's trees as flat arrays, imported as a ForestInference."""
    trees = [e.tree_ for e in model.estimators_]
    cat = lambda f: np.concatenate([f(t) for t in trees])
    return _zorv.ForestInference.load_from_arrays(
        cat(lambda t: t.children_left).astype(np.int64), cat(lambda t: t.children_right).astype(np.int64),
        cat(lambda t: t.feature).astype(np.int64), cat(lambda t: t.threshold), cat(lambda t: t.value[:, 0, 0]),
        cat(lambda t: t.weighted_n_node_samples), [t.node_count for t in trees], 1, "regressor", d, dtype)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=None, help="accepted for `make bench`; unused")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--train", type=int, default=20_000)
    parser.add_argument("--shap-rows", type=int, default=1_000)
    args = parser.parse_args()
    d = 32

    x, y = make_regression(n_samples=args.train + args.rows, n_features=d, n_informative=d // 2, noise=1.0,
                           random_state=0)
    x = x.astype(np.float32)
    xt, yt, xq = x[:args.train], y[:args.train], x[args.train:]

    ref = RandomForestRegressor(n_estimators=100, max_depth=10, max_features=1.0, n_jobs=-1, random_state=0)
    ref.fit(xt, yt)
    ours = load(ref, d, "f32")
    xa = pa.array(xq.ravel())
    t_pred = median(lambda: ours.predict_f32(xa, args.rows, d))
    r_pred = median(lambda: ref.predict(xq))
    line("forest.ForestInference.predict.f32", t_pred * 1e3, r_pred * 1e3, "sklearn.ensemble.RandomForestRegressor",
         "ms")

    import shap

    ref = RandomForestRegressor(n_estimators=100, max_depth=8, max_features=1.0, n_jobs=-1, random_state=0)
    ref.fit(xt, yt)
    ours = load(ref, d, "f64")
    q = xq[:args.shap_rows].astype(np.float64)
    qa = pa.array(q.ravel())
    explainer = shap.TreeExplainer(ref, feature_perturbation="tree_path_dependent")
    # Warm-up on a few rows: zorv compiles its kernels, shap runs its first call.
    ours.shap_values(pa.array(q[:20].ravel()), 20, d)
    explainer.shap_values(q[:20])
    t_shap, _ = once(lambda: ours.shap_values(qa, q.shape[0], d))
    r_shap, _ = once(lambda: explainer.shap_values(q))
    line("forest.ForestInference.shap_values.f64", t_shap * 1e3, r_shap * 1e3, "shap.TreeExplainer", "ms")


if __name__ == "__main__":
    main()
