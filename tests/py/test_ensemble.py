"""RandomForestClassifier and RandomForestRegressor against scikit-learn (one
tree exactly, forests statistically), their hyperparameter and state texts,
NaN handling, and predictions in row blocks."""
import numpy as np
import pyarrow as pa
import pytest
from scipy.stats import spearmanr
from sklearn import datasets
from sklearn.ensemble import RandomForestClassifier as SkForestC, RandomForestRegressor as SkForestR
from sklearn.model_selection import train_test_split
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

WIDTHS = [(np.float32, "f32"), (np.float64, "f64")]
CLS, REG = "random_forest_classifier", "random_forest_regressor"


def arr(a, dt):
    return pa.array(np.ascontiguousarray(a, dtype=dt).ravel())


def load(name):
    if name == "make_regression":
        return datasets.make_regression(n_samples=600, n_features=10, n_informative=5, noise=10.0, random_state=0)
    return getattr(datasets, "load_" + name)(return_X_y=True)


def fit(z, cls, X, y, dt=np.float64, **kw):
    m = (z.RandomForestClassifier if cls else z.RandomForestRegressor)(**kw)
    m.fit(arr(X, dt), arr(y, dt), X.shape[0], X.shape[1])
    return m


def predict(m, X, dt, width):
    n, d = X.shape
    if hasattr(m, "classes_"):
        return np.array(getattr(m, "predict_proba_" + width)(arr(X, dt), n, d)).reshape(n, -1)
    return np.array(getattr(m, "predict_" + width)(arr(X, dt), n, d))


# ---- one tree exactly ------------------------------------------------------------------

# One tree, no bootstrap, all features and 256 bins (at least every feature's
# distinct values, so the cuts are scikit-learn's midpoints), on values that
# float32 represents (scikit-learn splits float32).
@pytest.mark.parametrize("name,depth", [("digits", 3), ("wine", 2)])
def test_one_tree_matches_decision_tree_classifier(z, name, depth):
    X, y = load(name)
    X = X.astype(np.float32).astype(np.float64)
    m = fit(z, True, X, y, n_estimators=1, max_depth=depth, n_bins=256, max_features="all", bootstrap=False)
    ref = DecisionTreeClassifier(max_depth=depth, random_state=0).fit(X.astype(np.float32), y)
    np.testing.assert_allclose(predict(m, X, np.float64, "f64"), ref.predict_proba(X.astype(np.float32)), rtol=0,
                               atol=1e-12)
    np.testing.assert_allclose(m.feature_importances_f64(), ref.feature_importances_, rtol=0, atol=1e-9)
    assert m.classes_() == sorted(set(int(v) for v in y))


def test_one_tree_matches_decision_tree_regressor(z):
    X, y = load("diabetes")
    X, y = X[:250].astype(np.float32).astype(np.float64), y[:250]
    m = fit(z, False, X, y, n_estimators=1, max_depth=3, n_bins=256, max_features="all", bootstrap=False)
    ref = DecisionTreeRegressor(max_depth=3, random_state=0).fit(X.astype(np.float32), y)
    np.testing.assert_allclose(predict(m, X, np.float64, "f64"), ref.predict(X.astype(np.float32)), rtol=1e-9)
    np.testing.assert_allclose(m.feature_importances_f64(), ref.feature_importances_, rtol=0, atol=1e-9)


# ---- forests ----------------------------------------------------------------------------

def forest_pair(z, name, cls, seed, dt):
    X, y = load(name)
    Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.3, random_state=seed)
    ours = fit(z, cls, Xtr, ytr, dt, n_estimators=100, max_depth=10, n_bins=64, seed=seed, oob_score=True)
    sk = (SkForestC(max_features="sqrt") if cls else SkForestR(max_features=1.0)).set_params(
        n_estimators=100, max_depth=10, oob_score=True, random_state=seed).fit(Xtr, ytr)
    width = "f32" if dt == np.float32 else "f64"
    if cls:
        labels = np.array(ours.predict_labels(arr(Xte, dt), *Xte.shape))
        score = float((labels == yte).mean())
    else:
        p = predict(ours, Xte, dt, width)
        score = 1 - float(((yte - p) ** 2).sum() / ((yte - yte.mean()) ** 2).sum())
    return dict(score=score, sk_score=sk.score(Xte, yte), oob=getattr(ours, "oob_score_" + width)(),
                sk_oob=sk.oob_score_, imp=np.array(getattr(ours, "feature_importances_" + width)()),
                sk_imp=sk.feature_importances_)


# Held-out scores, out-of-bag scores and importance ranks over 70/30 splits of
# three seeds, each width: the means over the seeds against scikit-learn's
# (64 bins, close to its exact thresholds also on the deep noise-fitting
# splits that impurity importances count).
@pytest.mark.parametrize("dt,width", WIDTHS, ids=["f32", "f64"])
@pytest.mark.parametrize("name,cls", [("iris", True), ("wine", True), ("digits", True), ("diabetes", False),
                                      ("make_regression", False)])
def test_forests_agree_with_scikit_learn(z, name, cls, dt, width):
    runs = [forest_pair(z, name, cls, seed, dt) for seed in (0, 1, 2)]
    mean = lambda k: float(np.mean([r[k] for r in runs]))
    assert abs(mean("score") - mean("sk_score")) <= (0.03 if cls else 0.05), runs
    if name in ("wine", "diabetes"):
        assert abs(mean("oob") - mean("sk_oob")) <= 0.03, runs
    if name in ("wine", "diabetes", "make_regression"):
        ours = np.mean([r["imp"] for r in runs], axis=0)
        ref = np.mean([r["sk_imp"] for r in runs], axis=0)
        assert spearmanr(ours, ref).correlation >= 0.8, (ours, ref)
    for r in runs:
        assert abs(r["imp"].sum() - 1) < 1e-5


# ---- deep trees and large targets ------------------------------------------------------

# Depth 16 on a few hundred rows: the levels wider than the rows hold just
# their nodes, so the fit runs in both widths (30 features at 32 bins), and the
# held-out scores, the means over three 70/30 splits, are scikit-learn's at the
# same depth.
@pytest.mark.parametrize("dt,width", WIDTHS, ids=["f32", "f64"])
@pytest.mark.parametrize("name,cls", [("breast_cancer", True), ("diabetes", False)])
def test_depth_16_forest_agrees_with_scikit_learn(z, name, cls, dt, width):
    X, y = load(name)
    ours_scores, ref_scores = [], []
    for seed in (0, 1, 2):
        Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.3, random_state=seed)
        ours = fit(z, cls, Xtr, ytr, dt, n_estimators=30, max_depth=16, seed=seed)
        sk = (SkForestC(max_features="sqrt") if cls else SkForestR(max_features=1.0)).set_params(
            n_estimators=30, max_depth=16, random_state=seed).fit(Xtr, ytr)
        if cls:
            ours_scores.append((np.array(ours.predict_labels(arr(Xte, dt), *Xte.shape)) == yte).mean())
        else:
            p = predict(ours, Xte, dt, width)
            ours_scores.append(1 - float(((yte - p) ** 2).sum() / ((yte - yte.mean()) ** 2).sum()))
        ref_scores.append(sk.score(Xte, yte))
    assert abs(np.mean(ours_scores) - np.mean(ref_scores)) <= (0.03 if cls else 0.05), (ours_scores, ref_scores)


# Depth 16 with the default 100 trees: the model arrays follow the depth the
# trees reach (up to 12 here; scikit-learn's unbounded trees reach 7 on wine
# and 11 on breast cancer), so fits whose 2^17 − 1 slots a tree would pass one
# binding (wine's class shares in both widths, breast cancer's in f64) run.
# They are the fits at depth 13, bit for bit: predictions, importances and
# the out-of-bag score.
@pytest.mark.parametrize("dt,width", WIDTHS, ids=["f32", "f64"])
@pytest.mark.parametrize("name,cls", [("wine", True), ("wine", False), ("breast_cancer", True),
                                      ("breast_cancer", False)])
def test_default_forest_at_depth_16_is_the_forest_of_its_reached_depth(z, name, cls, dt, width):
    X, y = load(name)
    deep, at13 = (fit(z, cls, X, y, dt, max_depth=depth, oob_score=True) for depth in (16, 13))
    assert predict(deep, X, dt, width).tobytes() == predict(at13, X, dt, width).tobytes()
    imp = lambda m: np.array(getattr(m, "feature_importances_" + width)())
    assert imp(deep).tobytes() == imp(at13).tobytes()
    assert getattr(deep, "oob_score_" + width)() == getattr(at13, "oob_score_" + width)()
    if cls:
        assert (np.array(deep.predict_labels(arr(X, dt), *X.shape)) == y).mean() == 1.0


# The refused wine forest, held out: the mean accuracy over three 70/30
# splits is scikit-learn's at the same depth.
@pytest.mark.parametrize("dt,width", WIDTHS, ids=["f32", "f64"])
def test_default_wine_forest_at_depth_16_agrees_with_scikit_learn(z, dt, width):
    X, y = load("wine")
    ours, ref = [], []
    for seed in (0, 1, 2):
        Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.3, random_state=seed)
        m = fit(z, True, Xtr, ytr, dt, max_depth=16, seed=seed)
        ours.append((np.array(m.predict_labels(arr(Xte, dt), *Xte.shape)) == yte).mean())
        ref.append(SkForestC(max_features="sqrt", max_depth=16, random_state=seed).fit(Xtr, ytr).score(Xte, yte))
    assert abs(np.mean(ours) - np.mean(ref)) <= 0.03, (ours, ref)


# One deep tree on 250 × 6 rows at 256 bins: no bootstrap and every feature,
# it grows until its leaves are pure, whatever the depth.
@pytest.mark.parametrize("dt,width", WIDTHS, ids=["f32", "f64"])
@pytest.mark.parametrize("depth", [14, 16])
def test_one_deep_tree_fits_its_rows(z, dt, width, depth):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(250, 6))
    y = (X[:, 0] + X[:, 1] ** 2 + 0.5 * rng.normal(size=250) > 0.5).astype(np.float64)
    m = fit(z, True, X, y, dt, n_estimators=1, max_depth=depth, n_bins=256, max_features="all", bootstrap=False)
    assert (np.array(m.predict_labels(arr(X, dt), *X.shape)) == y).all()


# Targets whose squared sums would pass the largest float: the histograms sum
# them scaled by a power of two, so the forest is that of the targets at scale
# 1 (R² of predictions / scale as at ×1), never a single leaf.
@pytest.mark.parametrize("dt,width,scales", [(np.float32, "f32", [1e17, 1e18, 1e20]),
                                             (np.float64, "f64", [1e150, 1e154, 1e160])], ids=["f32", "f64"])
def test_large_targets_keep_the_forest(z, dt, width, scales):
    X, y = load("diabetes")
    r2 = lambda p: 1 - float(((y - p) ** 2).sum() / ((y - y.mean()) ** 2).sum())
    base = r2(predict(fit(z, False, X, y, dt, n_estimators=30), X, dt, width))
    assert base > 0.8
    for scale in scales:
        p = predict(fit(z, False, X, y * scale, dt, n_estimators=30), X, dt, width) / scale
        assert abs(r2(p) - base) <= 2e-3, scale


def test_same_seed_same_forest_and_widths_agree(z):
    X, y = load("wine")
    a = fit(z, True, X, y, n_estimators=20, seed=7)
    b = fit(z, True, X, y, n_estimators=20, seed=7)
    c = fit(z, True, X, y, n_estimators=20, seed=8)
    pa_, pb, pc = (predict(m, X, np.float64, "f64") for m in (a, b, c))
    np.testing.assert_array_equal(pa_, pb)
    assert not np.array_equal(pa_, pc)
    assert a.feature_importances_f64() == b.feature_importances_f64()


# ---- max_features ---------------------------------------------------------------------

def test_max_features_choices_resolve_as_counts(z):
    X, y = load("breast_cancer")
    X = X[:, :10]
    base = lambda **kw: predict(fit(z, True, X, y, n_estimators=8, max_depth=4, **kw), X, np.float64, "f64")
    np.testing.assert_array_equal(base(), base(max_features=3))            # sqrt(10) -> 3
    np.testing.assert_array_equal(base(max_features="sqrt"), base(max_features=3))
    np.testing.assert_array_equal(base(max_features="log2"), base(max_features=3))
    np.testing.assert_array_equal(base(max_features=0.05), base(max_features=1))
    np.testing.assert_array_equal(base(max_features=0.25), base(max_features=2))
    np.testing.assert_array_equal(base(max_features=1.0), base(max_features="all"))
    reg = lambda **kw: predict(fit(z, False, X, y, n_estimators=4, max_depth=4, **kw), X, np.float64, "f64")
    np.testing.assert_array_equal(reg(), reg(max_features=10))


@pytest.mark.parametrize("value,text", [
    ("SQRT", 'random_forest: unknown max_features string "SQRT"; expected "sqrt", "log2", "all", an int, a float, '
             'or None'),
    ('a"b', 'random_forest: unknown max_features string "a\\"b"; expected "sqrt", "log2", "all", an int, a float, '
            'or None'),
    (0, "random_forest: max_features integer must be >= 1 (got 0)"),
    (-3, "random_forest: max_features integer must be >= 1 (got -3)"),
    (1.5, "random_forest: max_features float must be in (0.0, 1.0] (got 1.5)"),
    (2.0, "random_forest: max_features float must be in (0.0, 1.0] (got 2)"),
    (float("nan"), "random_forest: max_features float must be in (0.0, 1.0] (got NaN)"),
    ([1], 'random_forest: max_features must be "sqrt", "log2", "all", an int, a float, or None'),
])
def test_max_features_refused_at_construction(z, value, text):
    for cls in (z.RandomForestClassifier, z.RandomForestRegressor):
        with pytest.raises(ValueError) as e:
            cls(max_features=value)
        assert str(e.value) == text


def test_max_features_count_above_columns_fails_in_fit_and_leaves_unfit(z):
    X, y = load("iris")
    m = z.RandomForestClassifier(max_features=20)
    with pytest.raises(ValueError) as e:
        m.fit(arr(X, np.float64), arr(y, np.float64), *X.shape)
    assert str(e.value) == ("estimator 'random_forest_classifier': max_features = 20 is out of range (must be "
                            "1..=4 = n_features)")
    assert not m.is_fitted()


# ---- builder, label and state texts -----------------------------------------------------

@pytest.mark.parametrize("kw,text", [
    ({"n_estimators": 0}, "estimator '{}': n_estimators = 0 is invalid (must be >= 1)"),
    ({"n_estimators": 0, "max_depth": 0}, "estimator '{}': n_estimators = 0 is invalid (must be >= 1)"),
    ({"max_depth": 0}, "estimator '{}': max_depth = 0 is invalid (must be in 1..=16; zorv trees are depth-bounded, "
                       "unlike an unbounded max_depth=None)"),
    ({"max_depth": 17}, "estimator '{}': max_depth = 17 is invalid (must be in 1..=16; zorv trees are "
                        "depth-bounded, unlike an unbounded max_depth=None)"),
    ({"n_bins": 1}, "estimator '{}': n_bins = 1 is invalid (must be in 2..=256)"),
    ({"n_bins": 257}, "estimator '{}': n_bins = 257 is invalid (must be in 2..=256)"),
    ({"min_samples_split": 1.5}, "estimator '{}': min_samples_split = 1.5 is invalid (min_samples_split must be "
                                 ">= 2, min_samples_leaf >= 1, both finite)"),
    ({"min_samples_leaf": 0.5}, "estimator '{}': min_samples_leaf = 0.5 is invalid (min_samples_split must be "
                                ">= 2, min_samples_leaf >= 1, both finite)"),
    ({"min_samples_leaf": float("inf")}, "estimator '{}': min_samples_leaf = inf is invalid (min_samples_split "
                                         "must be >= 2, min_samples_leaf >= 1, both finite)"),
    ({"min_samples_split": float("nan")}, "estimator '{}': min_samples_split = NaN is invalid (min_samples_split "
                                          "must be >= 2, min_samples_leaf >= 1, both finite)"),
    ({"oob_score": True, "bootstrap": False}, "estimator '{}': oob_score = true requires bootstrap = true "
                                              "(out-of-bag estimation only available if bootstrap=True)"),
])
def test_builder_texts_at_fit_and_object_stays_unfit(z, kw, text):
    X, y = load("iris")
    for cls, name in ((z.RandomForestClassifier, CLS), (z.RandomForestRegressor, REG)):
        m = cls(**kw)
        with pytest.raises(ValueError) as e:
            m.fit(arr(X, np.float32), arr(y, np.float32), *X.shape)
        assert str(e.value) == text.format(name)
        assert not m.is_fitted() and m.dtype() is None


@pytest.mark.parametrize("labels,text", [
    ([0.0, 2.5, 1.0, 1.0], "labels must be i32-range integers (got 2.5)"),
    ([0.0, 3e9, 1.0, 1.0], "labels must be i32-range integers (got 3000000000)"),
    ([1.0, 1.0, 1.0, 1.0], "need at least 2 distinct classes (got 1)"),
    ([0.0, float("nan"), 1.0, 1.0], "Input y contains NaN."),
    ([0.0, float("inf"), 1.0, 1.0], "Input y contains infinity or a value too large for dtype('float64')."),
])
def test_label_texts(z, labels, text):
    X = np.arange(8, dtype=np.float64).reshape(4, 2)
    m = z.RandomForestClassifier(n_estimators=2)
    with pytest.raises(ValueError) as e:
        m.fit(arr(X, np.float64), arr(labels, np.float64), 4, 2)
    if not text.startswith("Input y"):
        text = f"estimator '{CLS}': invalid labels \u2014 {text}"
    assert str(e.value) == text
    assert not m.is_fitted()
    m.fit(arr(X, np.float64), arr([0, 1, 0, 1], np.float64), 4, 2)  # a failed fit can be retried
    assert m.is_fitted()


def test_labels_f32_value_and_class_list(z):
    X = np.arange(12, dtype=np.float32).reshape(6, 2)
    m = z.RandomForestClassifier(n_estimators=2)
    with pytest.raises(ValueError) as e:
        m.fit(arr(X, np.float32), arr([0, 0.1, 0, 1, 1, 1], np.float32), 6, 2)
    assert str(e.value).endswith("labels must be i32-range integers (got 0.10000000149011612)")
    m.fit(arr(X, np.float32), arr([3, 3, 5, 5, 3, 5], np.float32), 6, 2)
    assert m.classes_() == [3, 5]
    assert set(m.predict_labels(arr(X, np.float32), 6, 2)) <= {3, 5}
    assert len(m.predict_proba_f32(arr(X, np.float32), 6, 2)) == 12


def test_state_rules_and_texts(z):
    X, y = load("iris")
    c, r = z.RandomForestClassifier(n_estimators=5), z.RandomForestRegressor(n_estimators=5)
    assert c.classes_() == [] and not c.is_fitted() and c.dtype() is None
    for m, name, labels in ((c, CLS, ["predict_proba_f32", "predict_labels"]), (r, REG, ["predict_f64"])):
        for meth, label in [("oob_score_f32", "oob_score_ (f32 path)"),
                            ("feature_importances_f64", "feature_importances_ (f64 path)")]:
            with pytest.raises(ValueError) as e:
                getattr(m, meth)()
            assert str(e.value) == f"{name} is not fitted yet: call `fit` before `{label}`"
        for meth in labels:
            label = {"predict_proba_f32": "predict_proba (f32 path)", "predict_labels": "predict",
                     "predict_f64": "predict (f64 path)"}[meth]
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
    assert c.dtype() == "f64" and c.is_fitted() and c.oob_score_f64() is None
    mismatch = "{} was fitted as f64; the f32 accessor does not apply \u2014 call the f64 accessor instead"
    for m, name, meths in ((c, CLS, ["predict_proba_f32"]), (r, REG, ["predict_f32"])):
        for meth in meths:
            with pytest.raises(ValueError) as e:
                getattr(m, meth)(arr(X, np.float32), *X.shape)
            assert str(e.value) == mismatch.format(name)
        for meth in ("feature_importances_f32", "oob_score_f32"):
            with pytest.raises(ValueError) as e:
                getattr(m, meth)()
            assert str(e.value) == mismatch.format(name)
    with pytest.raises(TypeError) as e:
        c.predict_labels(arr(X, np.float32), *X.shape)
    assert str(e.value) == "x is Float32 but this model was fitted in float64: pass Float64 values"
    with pytest.raises(TypeError) as e:
        z.RandomForestClassifier().fit(arr(X, np.float32), arr(y, np.float64), *X.shape)
    assert str(e.value) == "y is Float64 but x is Float32: pass both in one width"


def test_shape_texts(z):
    X, y = load("iris")
    n, d = X.shape
    m = z.RandomForestRegressor(n_estimators=3)
    with pytest.raises(ValueError) as e:
        m.fit(arr(X, np.float64), arr(y, np.float64), 0, d)
    assert str(e.value) == "estimator primitive error: primitive 'x' shape mismatch: rows(0) * cols(4) = 0 != len(600)"
    with pytest.raises(ValueError) as e:
        m.fit(arr(X, np.float64), arr(np.append(y, 1.0), np.float64), n, d)
    assert str(e.value) == ("estimator primitive error: primitive 'y' shape mismatch: rows(150) * cols(1) = 150 != "
                            "len(151)")
    with pytest.raises(ValueError) as e:
        m.fit(arr(X[:0], np.float64), arr(y[:0], np.float64), 0, d)
    assert str(e.value) == "x has no rows"
    m.fit(arr(X, np.float64), arr(y, np.float64), n, d)
    with pytest.raises(ValueError) as e:
        m.predict_f64(arr(X[:, :3], np.float64), n, 3)
    assert str(e.value) == "x has 3 columns but the model was fitted on 4"


def test_out_of_bag_score_present_only_when_asked(z):
    X, y = load("wine")
    m = fit(z, True, X, y, n_estimators=30, oob_score=True)
    assert 0.8 < m.oob_score_f64() <= 1.0
    m = fit(z, False, X[:, 1:], X[:, 0], np.float32, n_estimators=30, oob_score=True)
    assert 0.0 < m.oob_score_f32() <= 1.0


@pytest.mark.parametrize("dt,width", WIDTHS)
def test_out_of_bag_score_with_no_row_or_no_spread_scored(z, dt, width):
    oob = lambda m: getattr(m, "oob_score_" + width)()
    # A single row is in every tree's bag: no row is scored, the score is 0.
    assert oob(fit(z, False, np.array([[0.0]]), np.array([1.0]), dt, n_estimators=3, oob_score=True)) == 0.0
    # Two identical rows with one target: whichever rows are scored, SS_tot is
    # 0 and so is R^2, with one tree (both rows in its bag for some seeds) or
    # thirty.
    X2 = np.array([[0.5], [0.5]])
    for n_estimators, seed in [(1, s) for s in range(6)] + [(30, 0)]:
        m = fit(z, False, X2, np.array([3.0, 3.0]), dt, n_estimators=n_estimators, seed=seed, oob_score=True)
        assert oob(m) == 0.0, (n_estimators, seed)
    # Two identical rows of two classes, one tree: a tree that bags both rows
    # predicts (1/2, 1/2) and scores no row; one that bags one row twice
    # predicts its class and misses the other. Either way the score is 0, and
    # the seeds give both bags.
    bags = set()
    for seed in range(6):
        m = fit(z, True, X2, np.array([0, 1]), dt, n_estimators=1, seed=seed, oob_score=True)
        bags.add(tuple(predict(m, X2[:1], dt, width)[0]))
        assert oob(m) == 0.0, seed
    assert bags == {(0.5, 0.5), (1.0, 0.0), (0.0, 1.0)}


# ---- data edge cases --------------------------------------------------------------------------

def test_nan_goes_right_in_training_and_prediction(z):
    X = np.array([[0.0], [1.0], [2.0], [3.0], [np.nan], [np.nan]])
    y = np.array([0.0, 0.0, 0.0, 1.0, 1.0, 1.0])
    for dt, width in WIDTHS:
        m = fit(z, True, X, y, dt, n_estimators=1, max_depth=1, n_bins=4, max_features="all", bootstrap=False)
        assert getattr(m, "feature_importances_" + width)() == [1.0]
        q = np.array([[np.nan], [2.0], [2.6], [-np.inf], [np.inf]])
        np.testing.assert_array_equal(predict(m, q, dt, width)[:, 1], [1.0, 0.0, 1.0, 0.0, 1.0])


def test_constant_and_infinite_features(z):
    rng = np.random.default_rng(0)
    X = np.c_[np.full(200, 3.0), rng.normal(size=200), np.where(rng.random(200) < 0.1, np.inf, 0.0)]
    y = (X[:, 1] > 0).astype(np.float64)
    m = fit(z, True, X, y, n_estimators=10, max_features="all")
    imp = m.feature_importances_f64()
    assert imp[0] == 0.0 and imp[1] > 0.9
    assert (np.array(m.predict_labels(arr(X, np.float64), 200, 3)) == y).mean() > 0.95


def test_predictions_in_row_blocks_equal_one_pass(z, t):
    X, y = load("digits")
    m = fit(z, True, X, y, np.float32, n_estimators=10, max_depth=6)
    r = fit(z, False, X, X[:, 20], np.float32, n_estimators=10, max_depth=6)
    whole_p, whole_r = predict(m, X, np.float32, "f32"), predict(r, X, np.float32, "f32")
    whole_l = m.predict_labels(arr(X, np.float32), *X.shape)
    t.set_override("ZORV_CAP_MAX_BINDING", str(64 * 1024))
    try:
        np.testing.assert_array_equal(predict(m, X, np.float32, "f32"), whole_p)
        np.testing.assert_array_equal(predict(r, X, np.float32, "f32"), whole_r)
        assert m.predict_labels(arr(X, np.float32), *X.shape) == whole_l
    finally:
        t.set_override("ZORV_CAP_MAX_BINDING", None)


# A level's histograms past one storage binding are built in chunks: the same
# forest. Model arrays that a level needs laid out deeper than one storage
# binding holds are refused when that level is reached, by max_depth and the
# deepest that fits, which then fits.
def test_fit_within_a_small_binding_and_refusal_past_it(z, t):
    X, y = load("digits")
    whole = predict(fit(z, True, X, y, np.float32, n_estimators=10), X, np.float32, "f32")
    t.set_override("ZORV_CAP_MAX_BINDING", str(1 << 20))
    try:
        m = fit(z, True, X, y, np.float32, n_estimators=10)
        t.set_override("ZORV_CAP_MAX_BINDING", None)
        assert predict(m, X, np.float32, "f32").tobytes() == whole.tobytes()
        # The class shares of 10 trees of 2,047 slots (818,800 bytes); of
        # 1,023 slots at depth 9 (409,200 bytes).
        t.set_override("ZORV_CAP_MAX_BINDING", "600000")
        m = z.RandomForestClassifier(n_estimators=10)
        with pytest.raises(ValueError) as e:
            m.fit(arr(X, np.float32), arr(y, np.float32), *X.shape)
        assert str(e.value) == ("estimator 'random_forest_classifier': max_depth = 10 is out of range (must be "
                                "1..=9 = the depth of 10 trees one storage binding holds)")
        assert not m.is_fitted()
        assert fit(z, True, X, y, np.float32, n_estimators=10, max_depth=9).is_fitted()
    finally:
        t.set_override("ZORV_CAP_MAX_BINDING", None)


# Every launch of a fit and of a prediction covers the blocks of trees, node
# slots, rows or row shares its work allows; ZORV_CAP_LAUNCH_WORK forces many
# small ones and every result keeps its bits: the binning, the counting (on
# the atomic path of the upper levels and the partial one below), the split
# search, the partition, the out-of-bag scores, the fused walk (two classes)
# and the two-pass one (twelve classes), and the split search of chunks of
# one tree's slots (a small binding in both fits).
@pytest.mark.parametrize("case,dt,width,cap", [("classes", np.float32, "f32", 1000),
                                               ("regression", np.float64, "f64", 4000),
                                               ("12 classes", np.float32, "f32", 4000),
                                               ("one-tree chunks", np.float32, "f32", 20000)])
def test_small_launch_blocks_keep_every_bit(z, t, case, dt, width, cap):
    rng = np.random.default_rng(0)
    X, Q = rng.standard_normal((2000, 5)), rng.standard_normal((1000, 5))
    cls = "classes" in case
    y = np.arange(2000) % (12 if case == "12 classes" else 3) if cls else X[:, 0] * 2 + np.sin(X[:, 1])
    kw = dict(n_estimators=5, max_depth=8 if cls else 10, oob_score=case != "12 classes")

    def results():
        m = fit(z, cls, X, y, dt, **kw)
        out = [predict(m, Q, dt, width), getattr(m, "feature_importances_" + width)()]
        if kw["oob_score"]:
            out.append(getattr(m, "oob_score_" + width)())
        if cls:
            out.append(m.predict_labels(arr(Q, dt), *Q.shape))
        return [np.asarray(r).tobytes() for r in out]

    try:
        if case == "one-tree chunks":
            t.set_override("ZORV_CAP_MAX_BINDING", str(1 << 20))
        whole = results()
        t.set_override("ZORV_CAP_LAUNCH_WORK", str(cap))
        assert results() == whole
    finally:
        t.clear_overrides()
