"""HistGradientBoostingClassifier and HistGradientBoostingRegressor against
scikit-learn (matched models exactly, held-out scores statistically), their
hyperparameter and state texts, NaN handling, device limits and the phase
profile."""
import os
import re
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pytest
from sklearn import datasets
from sklearn.ensemble import HistGradientBoostingClassifier as SkHgbC, HistGradientBoostingRegressor as SkHgbR
from sklearn.metrics import log_loss
from sklearn.model_selection import train_test_split
from threadpoolctl import threadpool_limits

WIDTHS = [(np.float32, "f32"), (np.float64, "f64")]
CLS, REG = "hist_gradient_boosting_classifier", "hist_gradient_boosting_regressor"


@pytest.fixture(autouse=True, scope="module")
def one_reference_thread():
    # scikit-learn's OpenMP threads spin on a shared machine; one thread keeps
    # the reference fits short.
    with threadpool_limits(1):
        yield


def arr(a, dt):
    return pa.array(np.ascontiguousarray(a, dtype=dt).ravel())


def load(name):
    if name == "friedman1":
        return datasets.make_friedman1(n_samples=600, n_features=10, noise=1.0, random_state=0)
    return getattr(datasets, "load_" + name)(return_X_y=True)


def fit(z, cls, X, y, dt=np.float64, **kw):
    m = (z.HistGradientBoostingClassifier if cls else z.HistGradientBoostingRegressor)(**kw)
    m.fit(arr(X, dt), arr(y, dt), X.shape[0], X.shape[1])
    return m


def predict(m, X, dt, width):
    n, d = X.shape
    if hasattr(m, "classes_"):
        return np.array(getattr(m, "predict_proba_" + width)(arr(X, dt), n, d)).reshape(n, -1)
    return np.array(getattr(m, "predict_" + width)(arr(X, dt), n, d))


def reference(cls, iters, depth, bins, leaf, l2=0.0):
    return (SkHgbC if cls else SkHgbR)(max_iter=iters, learning_rate=0.1, max_depth=depth, max_leaf_nodes=None,
                                       max_bins=bins, l2_regularization=l2, min_samples_leaf=leaf,
                                       early_stopping=False)


# ---- matched models exactly ---------------------------------------------------------------

# Digits has at most 17 distinct values per feature, fewer than the bins, so
# the cuts are scikit-learn's midpoints; at l2 = 0 the same trees grow and the
# training-row predictions agree up to scikit-learn's float32 gradients.
# Deeper multiclass trees hit exact ties between pure splits at the first
# iteration (all rows of a class share one gradient), which the two break by
# rounding noise, so the multiclass case stays at depth 3.
@pytest.mark.parametrize("case,depth,leaf", [("multi", 3, 5), ("binary", 6, 20), ("regression", 4, 20)])
def test_matched_model_matches_scikit_learn(z, case, depth, leaf):
    X, y = load("digits")
    if case == "binary":
        X, y = X[y < 2], y[y < 2]
    cls = case != "regression"
    target = y if cls else X[:, 36] + 0.5 * y
    Xt = X if cls else np.delete(X, 36, axis=1)
    m = fit(z, cls, Xt, target, np.float64, max_iter=5, max_depth=depth, n_bins=64, min_samples_leaf=leaf)
    ref = reference(cls, 5, depth, 64, leaf).fit(Xt, target)
    ours = predict(m, Xt, np.float64, "f64")
    theirs = ref.predict_proba(Xt) if cls else ref.predict(Xt)
    np.testing.assert_allclose(ours, theirs, rtol=0, atol=1e-5)
    if cls:
        assert m.classes_() == sorted(set(int(v) for v in y))
        np.testing.assert_allclose(ours.sum(axis=1), 1.0, rtol=0, atol=1e-12)


# ---- held-out scores statistically -----------------------------------------------------

CASES = [("breast_cancer", True), ("iris", True), ("digits", True), ("diabetes", False), ("friedman1", False)]


@pytest.mark.parametrize("dt,width", WIDTHS)
@pytest.mark.parametrize("name,cls", CASES)
def test_held_out_scores_agree_with_scikit_learn(z, name, cls, dt, width):
    X, y = load(name)
    iters = 20 if name == "digits" else 40
    for seed in (0, 1, 2):
        Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.3, random_state=seed)
        ours = fit(z, cls, Xtr, ytr, dt, max_iter=iters, max_depth=3, n_bins=64, min_samples_leaf=20)
        ref = reference(cls, iters, 3, 64, 20).fit(Xtr, ytr)
        if cls:
            labels = np.array(ours.predict_labels(arr(Xte, dt), *Xte.shape))
            p = predict(ours, Xte, dt, width).astype(np.float64)
            p /= p.sum(axis=1, keepdims=True)  # float32 rows sum to 1 within rounding
            assert abs((labels == yte).mean() - ref.score(Xte, yte)) <= 0.02 + 1e-12, (seed, name)
            assert abs(log_loss(yte, p, labels=ours.classes_()) - log_loss(yte, ref.predict_proba(Xte))) <= 0.05
        else:
            p = predict(ours, Xte, dt, width)
            r2 = 1 - float(((yte - p) ** 2).sum() / ((yte - yte.mean()) ** 2).sum())
            assert abs(r2 - ref.score(Xte, yte)) <= 0.03, (seed, name)


# Depth 16 on a few hundred rows: the levels past min_samples_leaf's reach hold
# just their nodes and an iteration's trees end at the first level without a
# split. Held-out scores, the means over three 70/30 splits, against
# scikit-learn's at the same depth.
@pytest.mark.parametrize("dt,width", WIDTHS)
@pytest.mark.parametrize("name,cls", [("breast_cancer", True), ("diabetes", False)])
def test_depth_16_agrees_with_scikit_learn(z, name, cls, dt, width):
    check_depth_16_held_out(z, name, cls, dt, width, 40)


# Held-out accuracy or R² of depth-16 fits of `iters` iterations (64 bins, 20
# rows a leaf), the means over three 70/30 splits, against scikit-learn's.
def check_depth_16_held_out(z, name, cls, dt, width, iters):
    X, y = load(name)
    ours_scores, ref_scores = [], []
    for seed in (0, 1, 2):
        Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.3, random_state=seed)
        ours = fit(z, cls, Xtr, ytr, dt, max_iter=iters, max_depth=16, n_bins=64, min_samples_leaf=20)
        ref = reference(cls, iters, 16, 64, 20).fit(Xtr, ytr)
        if cls:
            ours_scores.append((np.array(ours.predict_labels(arr(Xte, dt), *Xte.shape)) == yte).mean())
        else:
            p = predict(ours, Xte, dt, width)
            ours_scores.append(1 - float(((yte - p) ** 2).sum() / ((yte - yte.mean()) ** 2).sum()))
        ref_scores.append(ref.score(Xte, yte))
    assert abs(np.mean(ours_scores) - np.mean(ref_scores)) <= (0.02 if cls else 0.03), (ours_scores, ref_scores)


# Depth 16 with the default 100 iterations on wine and breast cancer: the tree
# arrays follow the deepest level the fit runs, so the three-class wine fit,
# whose 300 trees of 2^17 − 1 slots would pass one binding, runs. Wine's trees
# (at most 8 leaves of 20 rows) are the fit at depth 8 bit for bit; the
# held-out scores, the means over three 70/30 splits, are scikit-learn's at
# the same depth.
@pytest.mark.parametrize("dt,width", WIDTHS)
@pytest.mark.parametrize("name,cls", [("wine", True), ("wine", False), ("breast_cancer", True),
                                      ("breast_cancer", False)])
def test_default_fit_at_depth_16_runs_and_agrees(z, name, cls, dt, width):
    X, y = load(name)
    if name == "wine":
        deep, at8 = (fit(z, cls, X, y, dt, max_depth=depth) for depth in (16, 8))
        assert predict(deep, X, dt, width).tobytes() == predict(at8, X, dt, width).tobytes()
    check_depth_16_held_out(z, name, cls, dt, width, 100)


# Targets whose squared-error sums would pass the largest float: the gradients
# are summed scaled by a power of two, so the trees are those of the targets at
# scale 1 (predictions / scale as at ×1), never a single leaf.
@pytest.mark.parametrize("dt,width,scales", [(np.float32, "f32", [1e17, 1e18, 1e20]),
                                             (np.float64, "f64", [1e150, 1e154, 1e160])], ids=["f32", "f64"])
def test_large_targets_keep_the_trees(z, dt, width, scales):
    X, y = load("diabetes")
    r2 = lambda p: 1 - float(((y - p) ** 2).sum() / ((y - y.mean()) ** 2).sum())
    base = predict(fit(z, False, X, y, dt, max_iter=30), X, dt, width)
    assert r2(base) > 0.7
    for scale in scales:
        p = predict(fit(z, False, X, y * scale, dt, max_iter=30), X, dt, width) / scale
        assert abs(r2(p) - r2(base)) <= 1e-4, scale
        np.testing.assert_allclose(p, base, rtol=1e-4, atol=1e-3, err_msg=str(scale))


# lightgbm as the second reference: depth-bounded trees of 2^depth leaves.
@pytest.mark.parametrize("name,cls", [("breast_cancer", True), ("friedman1", False)])
def test_held_out_scores_agree_with_lightgbm(z, name, cls):
    lightgbm = pytest.importorskip("lightgbm")
    X, y = load(name)
    for seed in (0, 1, 2):
        Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.3, random_state=seed)
        ours = fit(z, cls, Xtr, ytr, np.float64, max_iter=40, max_depth=3, n_bins=64, min_samples_leaf=20)
        kw = dict(n_estimators=40, learning_rate=0.1, max_depth=3, num_leaves=8, max_bin=63, min_child_samples=20,
                  min_child_weight=1e-3, reg_lambda=0.0, n_jobs=1, verbose=-1)
        ref = (lightgbm.LGBMClassifier if cls else lightgbm.LGBMRegressor)(**kw).fit(Xtr, ytr)
        if cls:
            labels = np.array(ours.predict_labels(arr(Xte, np.float64), *Xte.shape))
            assert abs((labels == yte).mean() - ref.score(Xte, yte)) <= 0.02 + 1e-12, seed
            p = predict(ours, Xte, np.float64, "f64")
            assert abs(log_loss(yte, p) - log_loss(yte, ref.predict_proba(Xte))) <= 0.05, seed
        else:
            p = predict(ours, Xte, np.float64, "f64")
            r2 = 1 - float(((yte - p) ** 2).sum() / ((yte - yte.mean()) ** 2).sum())
            assert abs(r2 - ref.score(Xte, yte)) <= 0.03, seed


# ---- builder, target and state texts ------------------------------------------------------

@pytest.mark.parametrize("kw,text", [
    ({"max_iter": 0}, "estimator '{}': max_iter = 0 is invalid (must be >= 1)"),
    ({"max_iter": 0, "n_bins": 1}, "estimator '{}': max_iter = 0 is invalid (must be >= 1)"),
    ({"learning_rate": 0.0}, "estimator '{}': learning_rate = 0 is invalid (must be finite and > 0)"),
    ({"learning_rate": -0.1}, "estimator '{}': learning_rate = -0.1 is invalid (must be finite and > 0)"),
    ({"learning_rate": float("nan")}, "estimator '{}': learning_rate = NaN is invalid (must be finite and > 0)"),
    ({"learning_rate": float("inf")}, "estimator '{}': learning_rate = inf is invalid (must be finite and > 0)"),
    ({"max_depth": 0}, "estimator '{}': max_depth = 0 is invalid (must be in 1..=16; zorv trees are depth-bounded, "
                       "unlike an unbounded max_depth=None)"),
    ({"max_depth": 17}, "estimator '{}': max_depth = 17 is invalid (must be in 1..=16; zorv trees are "
                        "depth-bounded, unlike an unbounded max_depth=None)"),
    ({"n_bins": 257}, "estimator '{}': n_bins = 257 is invalid (must be in 2..=256)"),
    ({"l2_regularization": -1e-300}, "estimator '{}': l2_regularization = -0.000" + "0" * 296 + "1 is invalid "
                                     "(must be finite and >= 0)"),
    ({"min_samples_leaf": 0}, "estimator '{}': min_samples_leaf = 0 is invalid (min_samples_split must be >= 2, "
                              "min_samples_leaf >= 1, both finite)"),
])
def test_builder_texts_at_fit_and_object_stays_unfit(z, kw, text):
    X, y = load("iris")
    for cls, name in ((z.HistGradientBoostingClassifier, CLS), (z.HistGradientBoostingRegressor, REG)):
        m = cls(**kw)
        with pytest.raises(ValueError) as e:
            m.fit(arr(X, np.float32), arr(y, np.float32), *X.shape)
        assert str(e.value) == text.format(name)
        assert not m.is_fitted() and m.dtype() is None


def test_extreme_valid_hyperparameters_fit(z):
    X, y = load("iris")
    fit(z, False, X, y, max_iter=1, learning_rate=5e-324, l2_regularization=-0.0, max_depth=16, n_bins=256)
    fit(z, True, X, y, max_iter=1, n_bins=2, max_depth=1, min_samples_leaf=1)


# A non-finite target is refused before any device work (NaN named before an
# infinity), by the regressors of both families; NaN and infinities in x stay
# data.
@pytest.mark.parametrize("cls", ["HistGradientBoostingRegressor", "RandomForestRegressor"])
@pytest.mark.parametrize("bad,second", [(np.nan, None), (np.inf, None), (-np.inf, None), (np.inf, np.nan)])
def test_non_finite_target_is_refused(z, cls, bad, second):
    X, y = load("diabetes")
    X, y = X.copy(), y.copy()
    y[7] = bad
    if second is not None:
        y[300] = second
    X[3, 2], X[9, 0] = np.nan, -np.inf
    for dt in (np.float32, np.float64):
        m = getattr(z, cls)(max_iter=2) if cls.startswith("Hist") else getattr(z, cls)(n_estimators=2)
        with pytest.raises(ValueError) as e:
            m.fit(arr(X, dt), arr(y, dt), *X.shape)
        if np.isnan(bad) or second is not None:
            assert str(e.value) == "Input y contains NaN."
        else:
            assert str(e.value) == f"Input y contains infinity or a value too large for dtype('{np.dtype(dt).name}')."
        assert not m.is_fitted()
        y_ok = np.where(np.isfinite(y), y, 0.0)
        m.fit(arr(X, dt), arr(y_ok, dt), *X.shape)
        assert np.isfinite(predict(m, X, dt, "f32" if dt == np.float32 else "f64")).all()


def test_labels_class_list_and_binary_columns(z):
    X = np.arange(24, dtype=np.float64).reshape(12, 2)
    y = np.array([2.0, 0.0] * 6)
    m = fit(z, True, X, y, max_iter=3, min_samples_leaf=1)
    assert m.classes_() == [0, 2]
    assert set(m.predict_labels(arr(X, np.float64), 12, 2)) <= {0, 2}
    p = np.array(m.predict_proba_f64(arr(X[:3], np.float64), 3, 2))
    assert p.shape == (6,)
    np.testing.assert_allclose(p[0::2] + p[1::2], 1.0, rtol=0, atol=1e-15)
    bad = z.HistGradientBoostingClassifier(max_iter=2)
    with pytest.raises(ValueError) as e:
        bad.fit(arr(X, np.float64), arr(np.r_[2.5, y[1:]], np.float64), 12, 2)
    assert str(e.value) == f"estimator '{CLS}': invalid labels \u2014 labels must be i32-range integers (got 2.5)"
    assert not bad.is_fitted()


def test_constant_target_predicts_it(z):
    X, _ = load("iris")
    for dt, width in WIDTHS:
        m = fit(z, False, X, np.full(len(X), 2.5), dt, max_iter=5)
        assert set(predict(m, X, dt, width).tolist()) == {2.5}


def test_state_rules_and_texts(z):
    X, y = load("iris")
    c, r = z.HistGradientBoostingClassifier(max_iter=3), z.HistGradientBoostingRegressor(max_iter=3)
    assert c.classes_() == [] and not c.is_fitted() and c.dtype() is None
    assert not r.is_fitted() and r.dtype() is None
    for m, name, meth, label in ((c, CLS, "predict_proba_f32", "predict_proba (f32 path)"),
                                 (c, CLS, "predict_labels", "predict"), (r, REG, "predict_f32", "predict (f32 path)")):
        with pytest.raises(ValueError) as e:
            getattr(m, meth)(arr(X, np.float64), *X.shape)
        assert str(e.value) == f"{name} is not fitted yet: call `fit` before `{label}`"
    c.fit(arr(X, np.float64), arr(y, np.float64), *X.shape)
    r.fit(arr(X, np.float64), arr(y, np.float64), *X.shape)
    before = predict(c, X, np.float64, "f64")
    with pytest.raises(ValueError) as e:
        c.fit(arr(X, np.float64), arr(y, np.float64), *X.shape)
    assert str(e.value) == f"{CLS} is already fitted and fits once: make a new object"
    np.testing.assert_array_equal(predict(c, X, np.float64, "f64"), before)
    assert c.dtype() == "f64" and c.is_fitted() and c.classes_() == [0, 1, 2]
    mismatch = "{} was fitted as f64; the f32 accessor does not apply \u2014 call the f64 accessor instead"
    for m, name, meth in ((c, CLS, "predict_proba_f32"), (r, REG, "predict_f32")):
        with pytest.raises(ValueError) as e:
            getattr(m, meth)(arr(X, np.float32), *X.shape)
        assert str(e.value) == mismatch.format(name)
    with pytest.raises(TypeError) as e:
        c.predict_labels(arr(X, np.float32), *X.shape)
    assert str(e.value) == "x is Float32 but this model was fitted in float64: pass Float64 values"
    assert len(c.predict_labels(arr(X, np.float64), *X.shape)) == len(X)
    with pytest.raises(TypeError) as e:
        z.HistGradientBoostingClassifier().fit(arr(X, np.float32), arr(y, np.float64), *X.shape)
    assert str(e.value) == "y is Float64 but x is Float32: pass both in one width"
    with pytest.raises(ValueError) as e:
        r.predict_f64(arr(X[:, :3], np.float64), len(X), 3)
    assert str(e.value) == "x has 3 columns but the model was fitted on 4"
    with pytest.raises(ValueError) as e:
        z.HistGradientBoostingRegressor().fit(arr([], np.float64), arr([], np.float64), 0, 4)
    assert str(e.value) == "x has no rows"


# ---- data edge cases --------------------------------------------------------------------------

# NaN takes the top bin: right at every split, in training as in prediction.
def test_nan_goes_right_in_training_and_prediction(z):
    X = np.array([[0.0], [1.0], [2.0], [3.0], [np.nan], [np.nan]] * 5)
    y = np.array([0.0, 0.0, 0.0, 5.0, 5.0, 5.0] * 5)
    for dt, width in WIDTHS:
        m = fit(z, False, X, y, dt, max_iter=1, max_depth=1, n_bins=4, min_samples_leaf=1, learning_rate=1.0)
        q = np.array([[np.nan], [2.0], [2.6], [-np.inf], [np.inf]])
        np.testing.assert_allclose(predict(m, q, dt, width), [5.0, 0.0, 5.0, 0.0, 5.0], rtol=0, atol=1e-5)


def test_device_limits_keep_results(z, t):
    X, y = load("breast_cancer")
    F, fy = load("friedman1")
    kw = dict(max_iter=4, max_depth=5, n_bins=32, min_samples_leaf=5)
    m, r = fit(z, True, X, y, np.float32, **kw), fit(z, False, F, fy, np.float32, **kw)
    whole_p, whole_r = predict(m, X, np.float32, "f32"), predict(r, F, np.float32, "f32")
    whole_l = m.predict_labels(arr(X, np.float32), *X.shape)
    try:
        # Predictions in row blocks equal one pass.
        t.set_override("ZORV_CAP_MAX_BINDING", str(16 * 1024))
        np.testing.assert_array_equal(predict(m, X, np.float32, "f32"), whole_p)
        np.testing.assert_array_equal(predict(r, F, np.float32, "f32"), whole_r)
        assert m.predict_labels(arr(X, np.float32), *X.shape) == whole_l
        t.set_override("ZORV_CAP_MAX_BINDING", None)
        # A small loop budget splits the histogram rows, the split scans and
        # the tree walks over more launches and blocks: the same trees.
        t.set_override("ZORV_CAP_LOOP_BUDGET", "300")
        np.testing.assert_allclose(predict(m, X, np.float32, "f32"), whole_p, rtol=0, atol=1e-6)
        np.testing.assert_allclose(predict(fit(z, True, X, y, np.float32, **kw), X, np.float32, "f32"), whole_p,
                                   rtol=0, atol=1e-5)
        np.testing.assert_allclose(predict(fit(z, False, F, fy, np.float32, **kw), F, np.float32, "f32"), whole_r,
                                   rtol=0, atol=1e-4)
        t.set_override("ZORV_CAP_LOOP_BUDGET", None)
        # Little workgroup memory: the histograms sum in place.
        t.set_override("ZORV_CAP_MAX_SHARED", "4096")
        np.testing.assert_allclose(predict(fit(z, True, X, y, np.float32, **kw), X, np.float32, "f32"), whole_p,
                                   rtol=0, atol=1e-5)
    finally:
        t.clear_overrides()


# The fitted trees are packed for a walk of eight trees side by side; the walk
# over the tree arrays remains for models too large to pack. Both add the
# leaf values in the same order, so they give the same bits: on NaN and
# infinite values, at 100,000 rows and more (iteration blocks of 10 and 9
# iterations, or one of 19), with the rows split over bindings (scores that
# match the whole only up to the blocks' summation order), and with the
# iterations split over launches by a small loop budget.
@pytest.mark.parametrize("dt,width", WIDTHS)
@pytest.mark.parametrize("name,cls,rows", [("breast_cancer", True, 140000), ("wine", True, 100000),
                                           ("diabetes", False, 140000)])
def test_packed_walk_equals_array_walk(z, t, name, cls, rows, dt, width):
    X, y = load(name)
    X = X[:, :13]
    m = fit(z, cls, X, y, dt, max_iter=19, max_depth=5, n_bins=32, min_samples_leaf=10)
    rng = np.random.default_rng(3)
    Q = X[rng.integers(0, len(X), rows)] * (1 + 0.01 * rng.normal(size=(rows, X.shape[1])))
    Q[rng.random(Q.shape) < 0.03] = np.nan
    Q[::97, 0], Q[1::97, 1] = np.inf, -np.inf
    settings = [("ZORV_CAP_MAX_BINDING", None), ("ZORV_CAP_MAX_BINDING", str(dt().itemsize << 20)),
                ("ZORV_CAP_LOOP_BUDGET", "60")]
    try:
        for cap, value in settings:
            if cap == "ZORV_CAP_MAX_BINDING" and value is not None:
                assert Q.astype(dt).nbytes > 1.2 * int(value)  # the rows take two blocks at least
            t.set_override(cap, value)
            packed = predict(m, Q, dt, width)
            t.set_override("ZORV_HGB_ARRAY_WALK", "1")
            arrays = predict(m, Q, dt, width)
            t.set_override("ZORV_HGB_ARRAY_WALK", None)
            t.set_override(cap, None)
            assert packed.dtype == np.float64 and np.isfinite(packed).all(), (cap, value)
            assert packed.astype(dt).tobytes() == arrays.astype(dt).tobytes(), (cap, value)
    finally:
        t.clear_overrides()


# A fit whose packed layout would pass the binding (10 depth-8 trees: 5,110
# slots of 8 bytes against 30,000, while its tree arrays of 4 bytes a slot
# fit) keeps its arrays and predicts the same bits.
def test_model_too_large_to_pack_predicts_the_same(z, t):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 1))
    y = np.sin(3 * X[:, 0]) + 0.1 * rng.normal(size=300)
    kw = dict(max_iter=10, max_depth=8, n_bins=4, min_samples_leaf=1)
    packed = fit(z, False, X, y, np.float32, **kw)
    t.set_override("ZORV_CAP_MAX_BINDING", "30000")
    try:
        arrays = fit(z, False, X, y, np.float32, **kw)
    finally:
        t.set_override("ZORV_CAP_MAX_BINDING", None)
    Q = np.concatenate([X, [[np.nan], [np.inf], [-np.inf]]])
    assert predict(arrays, Q, np.float32, "f32").tobytes() == predict(packed, Q, np.float32, "f32").tobytes()


# Every launch of a fit and of a prediction covers the blocks of rows, row
# shares or iterations its work allows; ZORV_CAP_LAUNCH_WORK forces many small
# ones and every result keeps its bits: the binning, the gradients, the
# histograms, leaf values and partition of the fit, and both walks (packed
# and over the tree arrays) in blocks of iterations (small queries) or in
# blocks of rows (one block of iterations: k · rows of 262,144 and more).
@pytest.mark.parametrize("classes,dt,width", [(3, np.float32, "f32"), (2, np.float64, "f64"), (0, np.float32, "f32")],
                         ids=["three classes", "binary", "regression"])
def test_small_launch_blocks_keep_every_bit(z, t, classes, dt, width):
    rng = np.random.default_rng(0)
    X, big = rng.standard_normal((1200, 5)), rng.standard_normal((90000, 5))
    cls = classes > 0
    y = np.arange(1200) % classes if cls else X[:, 0] * 2 + np.sin(X[:, 1])

    def results(fit_cap, walk_cap):
        t.set_override("ZORV_CAP_LAUNCH_WORK", fit_cap)
        m = fit(z, cls, X, y, dt, max_iter=8, max_depth=4)
        out = []
        for walk in [None, "1"]:
            t.set_override("ZORV_HGB_ARRAY_WALK", walk)
            t.set_override("ZORV_CAP_LAUNCH_WORK", fit_cap)
            out.append(predict(m, X[:300], dt, width))
            if cls:
                out.append(m.predict_labels(arr(X[:300], dt), 300, 5))
            t.set_override("ZORV_CAP_LAUNCH_WORK", walk_cap)
            out.append(predict(m, big, dt, width))
        return [np.asarray(r).tobytes() for r in out]

    try:
        whole = results(None, None)
        assert results("4000", "200000") == whole
    finally:
        t.clear_overrides()


# Every buffer of a fit is checked against one storage binding: the n x k raw
# scores of many classes on few features before any device work (one
# iteration would not pass either: the buffer is named), the tree arrays of
# many trees when a level needs them laid out past it (1,000 trees fit at
# depth 7 in 1 MiB, not at the depth 8 that 2,000 rows of 20 a leaf reach;
# 60 trees at depth 6 in 40,000 bytes, not at 7): max_depth is named with
# the deepest that fits, and a fit at that depth passes.
@pytest.mark.parametrize("limit,classes,iters,depth,text,deepest", [
    (1 << 20, 10, 100, 10, "estimator 'hist_gradient_boosting_classifier': max_depth = 10 is out of range (must "
                           "be 1..=7 = the depth of 1000 trees one storage binding holds)", None),
    (40000, 3, 20, 10, "estimator 'hist_gradient_boosting_classifier': max_depth = 10 is out of range (must be "
                       "1..=6 = the depth of 60 trees one storage binding holds)", 6),
    (40000, 10, 1, 1, "estimator primitive error: primitive 'raw' needs 80000 bytes, more than the device's largest "
                      "storage binding (40000 bytes)", None),
])
def test_fit_refuses_a_buffer_over_the_binding(z, t, limit, classes, iters, depth, text, deepest):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(2000, 2))
    y = np.arange(2000) % classes
    t.set_override("ZORV_CAP_MAX_BINDING", str(limit))
    try:
        m = z.HistGradientBoostingClassifier(max_iter=iters, max_depth=depth)
        with pytest.raises(ValueError) as e:
            m.fit(arr(X, np.float32), arr(y, np.float32), *X.shape)
        assert str(e.value) == text
        assert not m.is_fitted()
        if deepest:
            m = z.HistGradientBoostingClassifier(max_iter=iters, max_depth=deepest)
            m.fit(arr(X, np.float32), arr(y, np.float32), *X.shape)
            assert m.is_fitted()
    finally:
        t.set_override("ZORV_CAP_MAX_BINDING", None)


def test_profile_lines(z):
    code = ("import numpy as np, pyarrow as pa\nfrom zorv import _zorv as z\n"
            "x = np.arange(200, dtype=np.float32)\n"
            "m = z.HistGradientBoostingRegressor(max_iter=2, max_depth=2)\n"
            "m.fit(pa.array(x), pa.array(x[:100] * 2), 100, 2)\n")
    env = dict(os.environ, HGB_PROFILE="0")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    lines = [ln for ln in out.stderr.splitlines() if re.fullmatch(r" *\S+: +\d+\.\d{3} ms  \( *\d+ laps\)", ln)]
    labels = [ln.split(":")[0].strip() for ln in lines]
    assert "hist" in labels and "grad" in labels, out.stderr
    grad = next(ln for ln in lines if ln.split(":")[0].strip() == "grad")
    assert grad.endswith("(    2 laps)")
    env.pop("HGB_PROFILE")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert "laps" not in out.stderr
