"""ForestInference of scikit-learn and lightgbm forests against their own
predictions, TreeSHAP against shap.TreeExplainer (path dependent), the
forest classes' shap_values, hand-made trees for the threshold, leaf and
argmax rules, and the import and query refusals."""
import math
import re

import numpy as np
import pyarrow as pa
import pytest
import shap
from sklearn import datasets
from sklearn.ensemble import RandomForestClassifier as SkForestC, RandomForestRegressor as SkForestR

WIDTHS = [(np.float32, "f32"), (np.float64, "f64")]
NAN, INF = float("nan"), float("inf")


def arr(a, dt=np.float64):
    return pa.array(np.ascontiguousarray(a, dtype=dt).ravel())


def f32_exact(X):
    return np.asarray(X, dtype=np.float32).astype(np.float64)


def sk_arrays(model, classifier):
    """The flat per-tree arrays of a scikit-learn forest."""
    parts = {k: [] for k in ("cl", "cr", "f", "t", "v", "w")}
    counts = []
    for e in model.estimators_:
        t = e.tree_
        parts["cl"].append(t.children_left)
        parts["cr"].append(t.children_right)
        parts["f"].append(t.feature)
        parts["t"].append(t.threshold)
        parts["v"].append((t.value[:, 0, :] if classifier else t.value[:, 0, :1]).ravel())
        parts["w"].append(t.weighted_n_node_samples)
        counts.append(t.node_count)
    c = {k: np.concatenate(v) for k, v in parts.items()}
    return (c["cl"].astype(np.int64), c["cr"].astype(np.int64), c["f"].astype(np.int64), c["t"], c["v"], c["w"],
            counts)


def load_sk(z, model, classifier, d, dtype, weights=True):
    cl, cr, f, t, v, w, counts = sk_arrays(model, classifier)
    n_values = len(model.classes_) if classifier else 1
    return z.ForestInference.load_from_arrays(cl, cr, f, t, v, w if weights else [], counts, n_values,
                                              "classifier" if classifier else "regressor", d, dtype)


def load_trees(z, trees, n_values=1, kind="regressor", d=2, dtype="f64", weights=True):
    """Trees given as lists of (left, right, feature, threshold, value row, weight)."""
    cols = list(zip(*[node for tree in trees for node in tree]))
    vals = [x for row in cols[4] for x in (row if isinstance(row, (list, tuple)) else [row])]
    return z.ForestInference.load_from_arrays(list(cols[0]), list(cols[1]), list(cols[2]), list(cols[3]), vals,
                                              list(cols[5]) if weights else [], [len(t) for t in trees], n_values,
                                              kind, d, dtype)


def leaf(v, w=1.0):
    return (-1, -1, -2, -2.0, v, w)


def stump(feature, threshold, lo, hi, w=(2.0, 1.0, 1.0)):
    return [(1, 2, feature, threshold, 0.0 if not isinstance(lo, list) else [0.0] * len(lo), w[0]), leaf(lo, w[1]),
            leaf(hi, w[2])]


# ---- scikit-learn and lightgbm forests ------------------------------------------------------

@pytest.fixture(scope="module")
def sk_reg():
    X, y = datasets.load_diabetes(return_X_y=True)
    X = f32_exact(X)
    return X, SkForestR(n_estimators=20, max_depth=8, random_state=0, n_jobs=1).fit(X, y)


@pytest.fixture(scope="module", params=["iris", "breast_cancer"])
def sk_cls(request):
    X, y = getattr(datasets, "load_" + request.param)(return_X_y=True)
    X = f32_exact(X)
    return X, SkForestC(n_estimators=20, max_depth=6, random_state=1, n_jobs=1).fit(X, y)


@pytest.mark.parametrize("dt,w", WIDTHS)
def test_sklearn_regressor(z, sk_reg, dt, w):
    X, m = sk_reg
    f = load_sk(z, m, False, X.shape[1], w)
    assert f.n_trees() == 20 and f.n_features() == X.shape[1]
    p = np.array(getattr(f, "predict_" + w)(arr(X, dt), *X.shape))
    if w == "f64":
        np.testing.assert_array_equal(p, m.predict(X))
    else:
        np.testing.assert_allclose(p, m.predict(X), rtol=1e-5)


@pytest.mark.parametrize("dt,w", WIDTHS)
def test_sklearn_classifier(z, sk_cls, dt, w):
    X, m = sk_cls
    k = len(m.classes_)
    f = load_sk(z, m, True, X.shape[1], w)
    p = np.array(getattr(f, "predict_proba_" + w)(arr(X, dt), *X.shape)).reshape(-1, k)
    np.testing.assert_allclose(p, m.predict_proba(X), rtol=0, atol=1e-12 if w == "f64" else 1e-5)
    idx = np.array(f.predict_class_indices(arr(X, dt), *X.shape))
    if w == "f64":
        np.testing.assert_array_equal(m.classes_[idx], m.predict(X))
    else:
        np.testing.assert_array_equal(idx, p.argmax(1))


def lgb_arrays(booster):
    """Per-tree arrays of a lightgbm model dump (numerical splits, "<=")."""
    cl, cr, f, t, v, counts = [], [], [], [], [], []
    for info in booster.dump_model()["tree_info"]:
        nodes = []

        def visit(n):
            i = len(nodes)
            nodes.append(None)
            if "leaf_value" in n:
                nodes[i] = (-1, -1, -2, 0.0, n["leaf_value"])
            else:
                assert n["decision_type"] == "<="
                left = visit(n["left_child"])
                right = visit(n["right_child"])
                nodes[i] = (left, right, n["split_feature"], float(n["threshold"]), 0.0)
            return i

        visit(info["tree_structure"])
        for a, b, c, d, e in nodes:
            cl.append(a), cr.append(b), f.append(c), t.append(d), v.append(e)
        counts.append(len(nodes))
    return cl, cr, f, t, v, [], counts


def test_lightgbm_raw_score(z):
    lgb = pytest.importorskip("lightgbm")
    X, y = datasets.load_diabetes(return_X_y=True)
    X = f32_exact(X)
    b = lgb.LGBMRegressor(n_estimators=30, num_leaves=16, max_depth=5, learning_rate=0.1, n_jobs=1, verbose=-1).fit(X, y)
    f = z.ForestInference.load_from_arrays(*lgb_arrays(b.booster_), 1, "regressor", X.shape[1], "f64")
    p = np.array(f.predict_f64(arr(X), *X.shape)) * f.n_trees()
    np.testing.assert_allclose(p, b.booster_.predict(X, raw_score=True), rtol=0, atol=1e-9)


# ---- TreeSHAP -------------------------------------------------------------------------------

@pytest.mark.parametrize("dt,w", WIDTHS)
def test_shap_regressor_matches_shap(z, sk_reg, dt, w):
    X, m = sk_reg
    f = load_sk(z, m, False, X.shape[1], w)
    q = X[:60]
    phi, ev = f.shap_values(arr(q, dt), *q.shape)
    phi = np.array(phi).reshape(q.shape)
    ex = shap.TreeExplainer(m, feature_perturbation="tree_path_dependent")
    np.testing.assert_allclose(phi, ex.shap_values(q), rtol=0, atol=1e-5)
    np.testing.assert_allclose(ev, np.ravel(ex.expected_value), rtol=0, atol=1e-5)
    if w == "f64":
        np.testing.assert_allclose(phi.sum(1) + ev[0], m.predict(q), rtol=0, atol=1e-9)


def test_shap_classifier_matches_shap(z, sk_cls):
    X, m = sk_cls
    k = len(m.classes_)
    f = load_sk(z, m, True, X.shape[1], "f64")
    q = X[::3]
    phi, ev = f.shap_values(arr(q), *q.shape)
    phi = np.array(phi).reshape(q.shape[0], q.shape[1], k)
    ex = shap.TreeExplainer(m, feature_perturbation="tree_path_dependent")
    ref = np.array(ex.shap_values(q))
    if ref.shape[0] == k and ref.ndim == 3 and ref.shape[1] == q.shape[0]:  # older shap: a list per class
        ref = np.transpose(ref, (1, 2, 0))
    np.testing.assert_allclose(phi, ref, rtol=0, atol=1e-5)
    np.testing.assert_allclose(ev, np.ravel(ex.expected_value), rtol=0, atol=1e-5)
    np.testing.assert_allclose(phi.sum(1) + np.array(ev), m.predict_proba(q), rtol=0, atol=1e-9)


def test_shap_same_bits_for_any_thread_count(z, t, sk_reg):
    X, m = sk_reg
    f = load_sk(z, m, False, X.shape[1], "f64")
    runs = []
    try:
        for units in ("1", "8"):
            t.set_override("ZORV_CPU_UNITS", units)
            runs.append(f.shap_values(arr(X[:40]), 40, X.shape[1]))
    finally:
        t.set_override("ZORV_CPU_UNITS", None)
    assert np.array_equal(np.array(runs[0][0]).view(np.uint64), np.array(runs[1][0]).view(np.uint64))
    assert runs[0][1] == runs[1][1]


@pytest.mark.parametrize("dt,w", WIDTHS)
@pytest.mark.parametrize("classifier", [False, True])
def test_forest_classes_shap_values(z, dt, w, classifier):
    X, y = (datasets.load_wine if classifier else datasets.load_diabetes)(return_X_y=True)
    X = f32_exact(X)
    cls = z.RandomForestClassifier if classifier else z.RandomForestRegressor
    m = cls(n_estimators=15, max_depth=6, seed=3)
    m.fit(arr(X, dt), arr(y, dt), *X.shape)
    n, d = X.shape
    q = X[:25]
    phi, ev = m.shap_values(arr(X, dt), n, d, arr(q, dt), *q.shape)
    k = len(ev)
    assert k == (3 if classifier else 1)
    phi = np.array(phi).reshape(q.shape[0], d, k)
    pred = getattr(m, ("predict_proba_" if classifier else "predict_") + w)
    full = np.array(pred(arr(X, dt), n, d)).reshape(n, k)
    tol = 1e-9 if w == "f64" else 1e-4
    # The expected value is the mean prediction over x_train; the attributions
    # and the expected value add up to each row's prediction.
    np.testing.assert_allclose(ev, full.mean(0), rtol=0, atol=tol)
    np.testing.assert_allclose(phi.sum(1) + np.array(ev), full[:25], rtol=0, atol=tol)


def test_forest_classes_shap_edges(z, sk_reg):
    X, _ = sk_reg
    n, d = X.shape
    m = z.RandomForestRegressor(n_estimators=5, max_depth=4)
    with pytest.raises(ValueError, match="^random_forest_regressor is not fitted yet: call `fit` before `shap_values`$"):
        m.shap_values(arr(X), n, d, arr(X), n, d)
    m.fit(arr(X), arr(np.arange(n, dtype=np.float64)), n, d)
    phi, ev = m.shap_values(arr(X), n, d, arr(X[:0]), 0, d)
    assert phi == [] and len(ev) == 1 and ev[0] != 0
    phi, ev = m.shap_values(arr(X[:0]), 0, d, arr(X[:3]), 3, d)
    assert phi == [0.0] * (3 * d) and ev == [0.0]
    col_text = "^shap_values: x_train/query column count must match n_features_in_$"
    with pytest.raises(ValueError, match=col_text):
        m.shap_values(arr(X[:, :5]), n, 5, arr(X[:, :5]), n, 5)
    with pytest.raises(ValueError, match=col_text):
        m.shap_values(arr(X), n, d, arr(X[:, :5]), n, 5)
    with pytest.raises(TypeError):
        m.shap_values(arr(X, np.float32), n, d, arr(X, np.float32), n, d)
    with pytest.raises(ValueError) as e:
        m.shap_values(arr(X), n + 1, d, arr(X), n, d)
    assert str(e.value) == PRIM.format("x_train", n + 1, d, (n + 1) * d, n * d)
    with pytest.raises(ValueError) as e:
        m.shap_values(arr(X), n, d, arr(X[:2]), 3, d)
    assert str(e.value) == PRIM.format("query", 3, d, 3 * d, 2 * d)
    with pytest.raises(TypeError) as e:
        m.shap_values(arr(X), n, d, arr(X, np.float32), n, d)
    assert str(e.value) == "query is Float32 but this model was fitted in float64: pass Float64 values"
    # NaN and infinities in the rows walk the trees as in a prediction.
    Q = X[:4].copy()
    Q[0, 1], Q[2, 3] = np.nan, -np.inf
    phi, ev = m.shap_values(arr(X), n, d, arr(Q), 4, d)
    np.testing.assert_allclose(np.array(phi).reshape(4, d).sum(1) + ev[0], m.predict_f64(arr(Q), 4, d), atol=1e-9)
    with pytest.raises(TypeError, match="query_rows"):
        m.shap_values(arr(X), n, d, arr(X), -1, d)


def test_shap_worked_tree(z):
    # Root (cover 8) tests feature 0 against 0.5; its left child (cover 4)
    # feature 0 against 0.25 with leaves 10 (cover 1) and 20 (cover 3); its
    # right child (cover 4) feature 1 against 0 with leaves 30 and 40 (cover 2
    # each). Thresholds are met with <= in the import, so the queries stay
    # off them.
    tree = [(1, 4, 0, 0.5, 0.0, 8.0), (2, 3, 0, 0.25, 0.0, 4.0), leaf(10.0, 1.0), leaf(20.0, 3.0),
            (5, 6, 1, 0.0, 0.0, 4.0), leaf(30.0, 2.0), leaf(40.0, 2.0)]
    f = load_trees(z, [tree])
    q = [0.1, 1.0, 0.3, -1.0, 0.9, -1.0, 0.9, 1.0]
    phi, ev = f.shap_values(pa.array(q), 4, 2)
    assert ev == [26.25]
    np.testing.assert_allclose(phi, [-17.5, 1.25, -5, -1.25, 7.5, -3.75, 10, 3.75], rtol=0, atol=1e-12)


def test_shap_zero_cover_leaf_on_cold_branch(z):
    # The right leaf carries no weight: rows that go left must still get
    # finite attributions (its branch is followed neither by cover nor row).
    tree = [(1, 2, 0, 0.5, 0.0, 3.0), leaf(1.0, 3.0), leaf(5.0, 0.0)]
    phi, ev = load_trees(z, [tree]).shap_values(pa.array([0.2, 0.0]), 1, 2)
    assert ev == [1.0] and phi == [0.0, 0.0]


# ---- hand-made imports ---------------------------------------------------------------------

@pytest.mark.parametrize("dtype", ["f32", "f64"])
def test_threshold_rule(z, dtype):
    dt = np.float32 if dtype == "f32" else np.float64
    trees = [stump(0, 0.5, 1.0, 2.0), stump(1, 0.0, 10.0, 20.0), stump(2, -0.0, 100.0, 200.0),
             stump(3, 0.0, 1000.0, 2000.0), stump(4, 3e38, 1e4, 2e4)]
    f = load_trees(z, trees, d=5, dtype=dtype)
    rows = [[0.5, 0.0, -0.0, 0.0, INF], [0.5000001, 1e-30, 1e-30, -1.0, 1e30], [0.4, -1e-30, -1e-30, NAN, -INF]]
    got = np.array(getattr(f, "predict_" + dtype)(arr(rows, dt), 3, 5)) * 5
    # Left when x <= threshold: equality and ±0 against a zero threshold go
    # left, a NaN query value goes right, +inf passes the largest threshold.
    sums = [1 + 10 + 100 + 1000 + 2e4, 2 + 20 + 200 + 1000 + 1e4, 1 + 10 + 100 + 2000 + 1e4]
    np.testing.assert_allclose(got, sums, rtol=1e-6)


def test_f32_threshold_between_two_floats(z):
    # 1 + 0.75 * 2^-23 lies between 1 and the next f32, nearer the latter; an
    # f32 query equal to that next value is above the source threshold and
    # goes right.
    nxt = float(np.nextafter(np.float32(1), np.float32(2)))
    f = load_trees(z, [stump(0, 1.0 + 0.75 * 2.0 ** -23, 1.0, 2.0)], d=1, dtype="f32")
    assert f.predict_f32(pa.array(np.array([1.0, nxt], np.float32)), 2, 1) == [1.0, 2.0]


def test_single_leaf_trees_and_leaf_rows(z):
    f = load_trees(z, [[leaf(2.0)], [leaf(4.0)], [leaf(9.0)]], d=3)
    assert f.predict_f64(pa.array([0.0] * 6), 2, 3) == [5.0, 5.0]
    trees = [[(1, 2, 0, 0.5, [0, 0], 1.0), leaf([2.0, 6.0]), leaf([0.0, 0.0])],
             [(1, 2, 0, 0.5, [0, 0], 1.0), leaf([3.0, -3.0]), leaf([-2.0, 1.0])]]
    f = load_trees(z, trees, n_values=2, kind="classifier", d=1)
    p = f.predict_proba_f64(pa.array([0.0, 1.0]), 2, 1)
    np.testing.assert_allclose(p, [0.125, 0.375, 0.0, 0.0])


def test_class_index_ties_and_nan(z):
    trees = [[(1, 2, 0, 0.5, [0, 0, 0], 1.0), leaf([1.0, 1.0, 0.0]), leaf([0.0, 1.0, 1.0])]]
    f = load_trees(z, trees, n_values=3, kind="classifier", d=1)
    assert f.predict_class_indices(pa.array([0.0, 1.0]), 2, 1) == [0, 1]
    # A NaN class count never reaches the probabilities: the import refuses it.
    with pytest.raises(ValueError) as e:
        load_trees(z, [[leaf([NAN, 0.9])]], n_values=2, kind="classifier", d=1)
    assert str(e.value) == TREE.format("value of tree 0, node 0 is NaN (must be finite)")


def test_predictions_in_row_blocks(z, t, sk_cls):
    X, m = sk_cls
    f = load_sk(z, m, True, X.shape[1], "f64")
    whole = f.predict_proba_f64(arr(X), *X.shape)
    idx = f.predict_class_indices(arr(X), *X.shape)
    try:
        t.set_override("ZORV_CAP_MAX_BINDING", "4096")
        assert f.predict_proba_f64(arr(X), *X.shape) == whole
        assert f.predict_class_indices(arr(X), *X.shape) == idx
    finally:
        t.set_override("ZORV_CAP_MAX_BINDING", None)


# The import's layout (in blocks of slots and of trees) and every prediction
# launch (blocks of rows and tree ranges) in many small blocks forced by
# ZORV_CAP_LAUNCH_WORK: every result keeps its bits.
@pytest.mark.parametrize("dt,w", WIDTHS)
def test_small_launch_blocks_keep_every_bit(z, t, sk_reg, sk_cls, dt, w):
    (XR, reg), (XC, cls) = sk_reg, sk_cls

    def results():
        r, c = load_sk(z, reg, False, XR.shape[1], w), load_sk(z, cls, True, XC.shape[1], w)
        out = [getattr(r, "predict_" + w)(arr(XR, dt), *XR.shape),
               getattr(c, "predict_proba_" + w)(arr(XC, dt), *XC.shape), c.predict_class_indices(arr(XC, dt), *XC.shape)]
        return [np.asarray(v).tobytes() for v in out]

    whole = results()
    try:
        t.set_override("ZORV_CAP_LAUNCH_WORK", "2000")
        assert results() == whole
    finally:
        t.set_override("ZORV_CAP_LAUNCH_WORK", None)


# ---- refusals ------------------------------------------------------------------------------

def chain(depth):
    """A tree of `depth` splits, each with a leaf on its right and the next split on its left."""
    flat = []
    for i in range(depth):
        flat += [(2 * i + 2, 2 * i + 1, 0, float(i), 0.0, 1.0), leaf(1.0)]
    return flat + [leaf(2.0)]


PRIM = "estimator primitive error: primitive '{}' shape mismatch: rows({}) * cols({}) = {} != len({})"
TREE = "estimator 'forest_inference': invalid tree input \u2014 {}"


def test_import_refusals(z):
    ok = stump(0, 0.5, 1.0, 2.0)
    one = dict(n_values=1, kind="regressor", n_features=1, dtype="f64")

    def load(trees=None, **kw):
        a = dict(one, **kw)
        return load_trees(z, trees or [ok], a["n_values"], a["kind"], a["n_features"], a["dtype"])

    with pytest.raises(ValueError, match="^forest_inference: a regressor import requires n_values == 1$"):
        load(n_values=2)
    with pytest.raises(ValueError, match='^forest_inference: unknown kind "Regressor"; expected "classifier"/"regressor"$'):
        load(kind="Regressor")
    with pytest.raises(ValueError, match='^forest_inference: unknown dtype "f16"; expected "f32"/"f64"$'):
        load(dtype="f16")
    args = [[1, -1, -1], [2, -1, -1], [0, -2, -2], [0.5, 0, 0], [0, 1, 2], [], [3], 1, "regressor", 1, "f64"]
    for i, name in enumerate(["children_left", "children_right", "feature", "threshold", "value"]):
        bad = list(args)
        bad[i] = bad[i][:2]
        with pytest.raises(ValueError, match=f"^forest_inference: {name} has 2 entries, expected 3$"):
            z.ForestInference.load_from_arrays(*bad)
    bad = list(args)
    bad[5], bad[10] = [1.0], "f16"
    with pytest.raises(ValueError, match="^forest_inference: node_sample_weight has 1 entries, expected 0 or 3$"):
        z.ForestInference.load_from_arrays(*bad)
    bad = list(args)
    bad[6] = [2 ** 63, 2 ** 63]
    with pytest.raises(ValueError, match="^forest_inference: node_counts total overflows$"):
        z.ForestInference.load_from_arrays(*bad)
    bad = list(args)
    bad[6], bad[7], bad[8] = [2 ** 62], 8, "classifier"
    with pytest.raises(ValueError, match="^forest_inference: node_counts total overflows$"):
        z.ForestInference.load_from_arrays(*bad)
    with pytest.raises(TypeError, match="feature"):
        z.ForestInference.load_from_arrays(*(args[:2] + [[0.5, 1.5, 2.5]] + args[3:]))
    with pytest.raises(TypeError):
        z.ForestInference()

    with pytest.raises(ValueError, match="^estimator build error: estimator 'forest_inference': n_estimators = 0 is invalid"):
        z.ForestInference.load_from_arrays([], [], [], [], [], [], [], 1, "regressor", 1, "f32")
    with pytest.raises(ValueError) as e:
        z.ForestInference.load_from_arrays([-1], [-1], [-2], [0.0], [1.0], [], [0, 1], 1, "regressor", 1, "f32")
    assert str(e.value) == TREE.format("tree 0 has no nodes")
    cycle = "a link back onto its own path from the root: the links form a cycle"
    for trees, text in (
            ([ok, [(1, -1, 0, 0.5, 0.0, 1.0), leaf(1.0)]],  # a split without a right child
             "children_right of tree 1, node 0 is -1 (must be a node index below 2)"),
            ([[(1, 3, 0, 0.5, 0.0, 1.0), leaf(1.0), leaf(1.0)]],  # a child past the tree
             "children_right of tree 0, node 0 is 3 (must be a node index below 3)"),
            ([[(1, 2, 0, 0.5, 0.0, 1.0), (7, 2, 0, 0.5, 0.0, 1.0), leaf(1.0)]],
             "children_left of tree 0, node 1 is 7 (must be a node index below 3)"),
            ([[(1, 2, 0, 0.5, 0.0, 1.0), (0, 2, 0, 0.5, 0.0, 1.0), leaf(1.0)]], f"children_left of tree 0, node 1 is 0 ({cycle})"),
            ([[(0, 1, 0, 0.5, 0.0, 1.0), leaf(1.0)]], f"children_left of tree 0, node 0 is 0 ({cycle})"),
            ([stump(1, 0.5, 1.0, 2.0)], "feature of tree 0, node 0 is 1 (must be a feature index below n_features = 1)"),
            ([ok, stump(-1, 0.5, 1.0, 2.0)], "feature of tree 1, node 0 is -1 (must be a feature index below n_features = 1)"),
            ([ok, chain(17)], "tree 1 is 17 levels deep (must be at most 16)")):
        with pytest.raises(ValueError) as e:
            load(trees)
        assert str(e.value) == TREE.format(text)
    load([chain(16), ok])


OK_TREE = stump(0, 0.5, 1.0, 2.0)
# (trees, n_values, kind, the refusal) of values the forest would read: split
# thresholds, leaf values and node weights (the cover of shap_values).
VALUE_REFUSALS = [
    ([OK_TREE, stump(0, NAN, 1.0, 2.0)], 1, "regressor", "threshold of tree 1, node 0 is NaN (must be finite)"),
    ([stump(0, INF, 1.0, 2.0)], 1, "regressor", "threshold of tree 0, node 0 is inf (must be finite)"),
    ([stump(0, -INF, 1.0, 2.0)], 1, "regressor", "threshold of tree 0, node 0 is -inf (must be finite)"),
    ([stump(0, 0.5, 1.0, NAN)], 1, "regressor", "value of tree 0, node 2 is NaN (must be finite)"),
    ([OK_TREE, OK_TREE, stump(0, 0.5, -INF, 1.0)], 1, "regressor", "value of tree 2, node 1 is -inf (must be finite)"),
    ([stump(0, 0.5, [1.0, 0.0], [1.0, INF])], 2, "classifier", "value of tree 0, node 2 is inf (must be finite)"),
    ([stump(0, 0.5, 1.0, 2.0, w=(2.0, -1.0, 3.0))], 1, "regressor",
     "node_sample_weight of tree 0, node 1 is -1 (must be finite and >= 0)"),
    ([stump(0, 0.5, 1.0, 2.0, w=(NAN, 1.0, 1.0))], 1, "regressor",
     "node_sample_weight of tree 0, node 0 is NaN (must be finite and >= 0)"),
    ([OK_TREE, stump(0, 0.5, 1.0, 2.0, w=(2.0, 1.0, INF))], 1, "regressor",
     "node_sample_weight of tree 1, node 2 is inf (must be finite and >= 0)"),
]


@pytest.mark.parametrize("dtype", ["f32", "f64"])
@pytest.mark.parametrize("trees,n_values,kind,text", VALUE_REFUSALS)
def test_import_refuses_non_finite_values(z, dtype, trees, n_values, kind, text):
    with pytest.raises(ValueError) as e:
        load_trees(z, trees, n_values, kind, d=1, dtype=dtype)
    assert str(e.value) == TREE.format(text)


def test_import_ignores_values_it_never_reads(z):
    # A split's value row and a leaf's threshold are not read; a zero weight is a
    # cover like any other.
    tree = [(1, 2, 0, 0.5, NAN, 2.0), (-1, -1, -2, NAN, 1.0, 0.0), (-1, -1, -2, INF, 3.0, 2.0)]
    f = load_trees(z, [tree], d=1)
    assert f.predict_f64(pa.array([0.0, 1.0]), 2, 1) == [1.0, 3.0]
    phi, ev = f.shap_values(pa.array([0.0]), 1, 1)
    assert ev == [3.0] and phi == [-2.0]


def test_query_refusals(z):
    reg = load_trees(z, [stump(0, 0.5, 1.0, 2.0)], d=2, dtype="f32", weights=False)
    cls = load_trees(z, [stump(0, 0.5, [1.0, 0.0], [0.0, 1.0])], n_values=2, kind="classifier", d=2)
    x32, x64 = pa.array(np.zeros(4, np.float32)), pa.array(np.zeros(4))
    for meth, text in (("predict_f64", "predict_f64 requires an f64 import"),
                       ("predict_proba_f64", "predict_proba_f64 requires an f64 import")):
        with pytest.raises(ValueError, match=f"^forest_inference: {text}$"):
            getattr(reg, meth)(x64, 2, 2)
    for meth, text in (("predict_f32", "predict_f32 requires an f32 import"),
                       ("predict_proba_f32", "predict_proba_f32 requires an f32 import")):
        with pytest.raises(ValueError, match=f"^forest_inference: {text}$"):
            getattr(cls, meth)(x32, 2, 2)
    with pytest.raises(ValueError, match="^forest_inference: query dtype must match the imported dtype$"):
        reg.predict_class_indices(x64, 2, 2)
    unsupported = "^estimator 'forest_inference': operation '{}' is not supported$"
    with pytest.raises(ValueError, match=unsupported.format(r"predict \(regression\) on a classifier import")):
        cls.predict_f64(x64, 2, 2)
    with pytest.raises(ValueError, match=unsupported.format("predict_proba on a regressor import")):
        reg.predict_proba_f32(x32, 2, 2)
    with pytest.raises(ValueError, match=unsupported.format(r"predict \(class\) on a regressor import")):
        reg.predict_class_indices(x32, 2, 2)
    with pytest.raises(ValueError, match="^shap_values: query column count must match n_features\\(\\)$"):
        reg.shap_values(x32, 2, 3)
    with pytest.raises(ValueError, match=unsupported.format(r"shap_values without an imported node_sample_weight \(cover\)")):
        reg.shap_values(x32, 2, 2)
    with pytest.raises(ValueError) as e:
        cls.shap_values(x64, 3, 2)
    assert str(e.value) == PRIM.format("query", 3, 2, 6, 4)
    with pytest.raises(TypeError) as e:
        cls.shap_values(x32, 2, 2)
    assert str(e.value) == "query is Float32 but this model was fitted in float64: pass Float64 values"
    with pytest.raises(ValueError, match=r"^x has 1 column but the model was fitted on 2$"):
        cls.predict_proba_f64(x64, 4, 1)
    one = load_trees(z, [stump(0, 0.5, [1.0], [0.0])], n_values=1, kind="classifier", d=2)
    with pytest.raises(ValueError, match=r"primitive dimension mismatch \(n_values\)"):
        one.predict_proba_f64(x64, 2, 2)
    phi, ev = cls.shap_values(pa.array(np.zeros(0)), 0, 2)
    assert phi == [] and len(ev) == 2


# Every tree is laid out as deep as the deepest: a forest of more such trees
# than one storage binding holds is refused by its tree count (2 trees of
# 2,047 slots of 8 bytes in 40,000 bytes), and one tree that alone passes it
# by its depth.
@pytest.mark.parametrize("limit,trees,n_values,text", [
    (4096, [chain(10)], 1, "estimator 'forest_inference': one tree laid out 10 levels deep needs 16376 bytes, more "
                           "than one storage binding holds (4096 bytes): the deepest tree sets the depth of every tree"),
    (40000, [chain(10)] + [chain(1)] * 3, 1,
     "estimator 'forest_inference': len(node_counts) = 4 is out of range (must be 1..=2 = the trees laid out 10 "
     "levels deep one storage binding holds)"),
])
def test_model_past_one_binding_is_refused_up_front(z, t, limit, trees, n_values, text):
    try:
        t.set_override("ZORV_CAP_MAX_BINDING", str(limit))
        with pytest.raises(ValueError) as e:
            load_trees(z, trees, d=1, n_values=n_values)
        assert str(e.value) == text
        # the most it names loads
        most = re.search(r"1\.\.=(\d+)", text)
        if most:
            assert load_trees(z, trees[:int(most.group(1))], d=1, n_values=n_values).predict_f64(
                pa.array([0.5]), 1, 1)
    finally:
        t.set_override("ZORV_CAP_MAX_BINDING", None)


# ---- units ----------------------------------------------------------------------------------

FI_SCALES = {"f32": [1e-30, 1e-20, 1e20, 1e30, 2.0 ** 100, 2.0 ** -100],
             "f64": [1e-250, 1e-25, 1e25, 1e250, 2.0 ** 800, 2.0 ** -800]}


# A regressor import in units s (thresholds, values and queries): the
# predictions and SHAP values are those at x1 in units s, bit for bit at
# powers of two; a classifier import's probabilities and SHAP values do not
# move. The features lie on a coarse grid and the queries between its
# points, so that no query value is within float32's rounding of a threshold
# (where the rounding of the scaled queries would decide the side).
@pytest.mark.parametrize("dt,w", WIDTHS)
def test_imports_in_any_units_answer_in_those_units(z, dt, w):
    Xr, yr = datasets.load_diabetes(return_X_y=True)
    Xc, yc = datasets.load_iris(return_X_y=True)
    Xr, Xc = f32_exact(np.round(Xr, 3)), f32_exact(Xc)
    forests = ((Xr, SkForestR(n_estimators=10, max_depth=6, random_state=0, n_jobs=1).fit(Xr, yr), False, 2e-4),
               (Xc, SkForestC(n_estimators=10, max_depth=4, random_state=0, n_jobs=1).fit(Xc, yc), True, 0.02))
    for X, m, classifier, off in forests:
        cl, cr, f, t, v, wt, counts = sk_arrays(m, classifier)
        n_values, kind = (len(m.classes_), "classifier") if classifier else (1, "regressor")
        q = X[::4] + off

        def run(s):
            fi = z.ForestInference.load_from_arrays(cl, cr, f, t * s, v if classifier else v * s, wt, counts,
                                                    n_values, kind, X.shape[1], w)
            units = 1.0 if classifier else s
            pred = getattr(fi, ("predict_proba_" if classifier else "predict_") + w)
            phi, ev = fi.shap_values(arr(q * s, dt), *q.shape)
            return (np.array(pred(arr(q * s, dt), *q.shape)) / units, np.array(phi) / units,
                    np.array(ev) / units)

        base = run(1.0)
        for s in FI_SCALES[w]:
            for got, ref, what in zip(run(s), base, ("predictions", "shap", "expected value")):
                assert np.all(np.isfinite(got)), (kind, s, what)
                if math.frexp(s)[0] == 0.5:
                    np.testing.assert_array_equal(got, ref, err_msg=f"{kind} x{s:g} {what}")
                else:
                    err = np.max(np.abs(got - ref)) / np.max(np.abs(ref))
                    assert err <= (1e-4 if w == "f32" else 1e-10), (kind, s, what, err)


# Leaf values at the top of float64: a prediction, the mean over the trees,
# is representable and given (the sum over the trees is not formed in the
# source's units), and so are the SHAP values, never NaN.
def test_leaf_values_at_the_top_of_the_width(z):
    f = load_trees(z, [stump(0, 0.5, 1.5e308, 1.7e308), stump(0, 0.5, 1.7e308, 1.5e308),
                       stump(1, 0.5, 1.7e308, 1.7e308)], d=2)
    p = f.predict_f64(pa.array([0.0, 0.0, 1.0, 1.0]), 2, 2)
    np.testing.assert_allclose(p, [1.5e308 / 3 + 1.7e308 / 3 * 2] * 2, rtol=1e-15)
    phi, ev = f.shap_values(pa.array([0.0, 0.0, 1.0, 1.0]), 2, 2)
    np.testing.assert_allclose(ev, [1.6e308 / 3 * 2 + 1.7e308 / 3], rtol=1e-15)
    np.testing.assert_allclose(np.array(phi).reshape(2, 2).sum(1) + ev[0], p, rtol=1e-15)


# An f32 import whose values float32 cannot hold answers every query with the
# range refusal (before: an infinite leaf whose SHAP values came back as
# infinities or NaN); the values themselves are finite doubles, and a query of
# rows that no such leaf reaches is answered.
@pytest.mark.parametrize("lo,hi,text", [
    (1.0, 1e39, "estimator 'forest_inference': the products of this data overflow in float32: pass float64 or "
                "scaled data"),
    (1e-41, 2e-41, "estimator 'forest_inference': the products of this data underflow in float32: pass float64 or "
                   "scaled data"),
])
def test_f32_import_of_values_past_float32_refuses_its_queries(z, lo, hi, text):
    f = load_trees(z, [stump(0, 0.5, lo, hi), stump(0, 0.5, lo, hi)], d=1, dtype="f32")
    x = pa.array(np.array([0.0, 1.0], np.float32))
    for query in (lambda: f.predict_f32(x, 2, 1), lambda: f.shap_values(x, 2, 1)):
        with pytest.raises(ValueError) as e:
            query()
        assert str(e.value) == text
    g = load_trees(z, [stump(0, 0.5, 1.0, 1e39)], d=1, dtype="f64")
    assert g.predict_f64(pa.array([0.0, 1.0]), 2, 1) == [1.0, 1e39]
