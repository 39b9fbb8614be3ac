"""The tree ensembles in any units: the forests and boosting in both widths
with x and the targets in tiny or huge units (the x1 answer rescaled, bit for
bit at powers of two), columns in mixed units against scikit-learn, features
and targets at the top of the float64 range (split thresholds and SHAP values
without overflow), and the check of the fitted model arrays."""
import math

import numpy as np
import pyarrow as pa
import pytest
from sklearn import datasets
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from recipes import overflow_text

WIDTHS = [(np.float32, "f32"), (np.float64, "f64")]
SCALES = {np.float32: [1e-30, 1e-20, 1e20, 1e30, 2.0 ** 100, 2.0 ** -100],
          np.float64: [1e-250, 1e-25, 1e25, 1e250, 2.0 ** 800, 2.0 ** -800]}
RTOL = {np.float32: 1e-4, np.float64: 1e-10}


def arr(a, dt):
    return pa.array(np.ascontiguousarray(a, dtype=dt).ravel())


def power_of_two(s):
    return math.frexp(s)[0] == 0.5


def data():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(300, 4)) * 2 + 3
    labels = (x[:, 0] + x[:, 1] > 6).astype(float) + (x[:, 2] > 4)
    target = x @ [1.0, -2.0, 0.5, 3.0] + 0.3 * rng.normal(size=300)
    return x, labels, target


X, LABELS, TARGET = data()


# Leaves of at least ten rows: no two features split a node into the same
# rows, so no two candidate splits have scores equal but for their rounding
# (which the targets' rounding at units that are not powers of two would
# decide).
MAKERS = {
    "RandomForestClassifier": lambda z: z.RandomForestClassifier(n_estimators=10, seed=1, oob_score=True),
    "RandomForestRegressor": lambda z: z.RandomForestRegressor(n_estimators=10, max_depth=4, min_samples_leaf=10.0,
                                                               seed=1, oob_score=True),
    "HistGradientBoostingClassifier": lambda z: z.HistGradientBoostingClassifier(max_iter=20, min_samples_leaf=5),
    "HistGradientBoostingRegressor": lambda z: z.HistGradientBoostingRegressor(max_iter=20, min_samples_leaf=5),
}


def regressor(name):
    return name.endswith("Regressor")


def fit_at(z, name, dt, s, x=X):
    m = MAKERS[name](z)
    y = TARGET * s if regressor(name) else LABELS
    m.fit(arr(x * s, dt), arr(y, dt), *x.shape)
    return m


def answers(name, m, dt, s, x=X):
    """Every query of the model at units s, and every accessor, back in x1 units."""
    w = "f32" if dt == np.float32 else "f64"
    q, n, d = x * s, *x.shape
    y_units = s if regressor(name) else 1.0
    out = {}
    if regressor(name):
        out["predict"] = np.array(getattr(m, "predict_" + w)(arr(q, dt), n, d)) / s
    else:
        out["predict_proba"] = np.array(getattr(m, "predict_proba_" + w)(arr(q, dt), n, d))
        out["predict_labels"] = np.array(m.predict_labels(arr(q, dt), n, d))
    if name.startswith("RandomForest"):
        phi, ev = m.shap_values(arr(q, dt), n, d, arr(q[:20], dt), 20, d)
        out["shap"] = np.array(phi) / y_units
        out["expected_value"] = np.array(ev) / y_units
        out["importances"] = np.array(getattr(m, "feature_importances_" + w)())
        out["oob_score"] = np.array([getattr(m, "oob_score_" + w)()])
    return out


# x (and a regressor's targets) in units s: a classifier's answers are those
# at x1 bit for bit (its splits follow the order of each feature's values); a
# regressor's are the x1 answers in units s, bit for bit where s is a power of
# two. Never a refusal: every answer is representable.
@pytest.mark.parametrize("dt,w", WIDTHS, ids=["f32", "f64"])
@pytest.mark.parametrize("name", list(MAKERS))
def test_answers_in_any_units_are_the_rescaled_ones(z, name, dt, w):
    base = answers(name, fit_at(z, name, dt, 1.0), dt, 1.0)
    for s in SCALES[dt]:
        got = answers(name, fit_at(z, name, dt, s), dt, s)
        for key, ref in base.items():
            assert np.all(np.isfinite(got[key])), f"x{s:g} {key}"
            if power_of_two(s) or not regressor(name):
                np.testing.assert_array_equal(got[key], ref, err_msg=f"x{s:g} {key}")
            else:
                err = np.max(np.abs(got[key] - ref)) / max(np.max(np.abs(ref)), 1e-300)
                assert err <= RTOL[dt], f"x{s:g} {key}: {err:.2e}"


# Columns of one matrix in very different units (float64): one exact tree is
# scikit-learn's on the columns in one unit (float32 values, which it splits),
# with the targets in their own units. (scikit-learn cannot take the mixed
# units itself: it takes a column spanning less than 1e-7 for a constant and
# a node whose targets vary by less than its epsilon for pure.)
@pytest.mark.parametrize("y_units", [1e-30, 1.0, 1e30])
def test_one_tree_on_mixed_column_units_matches_scikit_learn(z, y_units):
    units = np.array([1e-30, 1e30, 1.0, 1e-25, 1e25, 1e-30, 1e30, 1.0, 1e-20, 1e20])
    X, y = datasets.load_diabetes(return_X_y=True)
    X, y = X[:250].astype(np.float32).astype(np.float64), y[:250]
    m = z.RandomForestRegressor(n_estimators=1, max_depth=3, n_bins=256, max_features="all", bootstrap=False)
    m.fit(arr(X * units, np.float64), arr(y * y_units, np.float64), *X.shape)
    ref = DecisionTreeRegressor(max_depth=3, random_state=0).fit(X.astype(np.float32), y)
    np.testing.assert_allclose(np.array(m.predict_f64(arr(X * units, np.float64), *X.shape)) / y_units,
                               ref.predict(X.astype(np.float32)), rtol=1e-9)
    np.testing.assert_allclose(m.feature_importances_f64(), ref.feature_importances_, rtol=0, atol=1e-9)
    Xw, yw = datasets.load_wine(return_X_y=True)
    Xw = Xw.astype(np.float32).astype(np.float64)
    wu = np.resize(units, Xw.shape[1])
    c = z.RandomForestClassifier(n_estimators=1, max_depth=2, n_bins=256, max_features="all", bootstrap=False)
    c.fit(arr(Xw * wu, np.float64), arr(yw, np.float64), *Xw.shape)
    refc = DecisionTreeClassifier(max_depth=2, random_state=0).fit(Xw.astype(np.float32), yw)
    np.testing.assert_allclose(np.array(c.predict_proba_f64(arr(Xw * wu, np.float64), *Xw.shape)).reshape(-1, 3),
                               refc.predict_proba(Xw.astype(np.float32)), rtol=0, atol=1e-12)
    np.testing.assert_allclose(c.feature_importances_f64(), refc.feature_importances_, rtol=0, atol=1e-9)


# Boosting on columns in mixed units: the trees of the same columns in one
# unit (the splits follow the order of each feature), so the probabilities
# are the same bits and the predictions the same in the targets' units.
@pytest.mark.parametrize("name", ["HistGradientBoostingClassifier", "HistGradientBoostingRegressor"])
def test_boosting_on_mixed_column_units_is_the_fit_in_one_unit(z, name):
    units = np.array([1e-30, 1e30, 1e-250, 1e250])
    base = answers(name, fit_at(z, name, np.float64, 1.0), np.float64, 1.0)
    got = answers(name, fit_at(z, name, np.float64, 1.0, x=X * units), np.float64, 1.0, x=X * units)
    for key, ref in base.items():
        np.testing.assert_array_equal(got[key], ref, err_msg=key)


# ---- the top of the width ----------------------------------------------------------------

# Two classes at 1.5e308 and 1.7e308 (and their negatives, and float32's
# 3.0e38 and 3.3e38): the cut between them is finite and separates them, so
# every class fits its training rows exactly; a NaN third group goes right at
# a cut of +inf above the column, which is a cut like any other.
@pytest.mark.parametrize("dt,lo,hi", [(np.float64, 1.5e308, 1.7e308), (np.float64, -1.7e308, -1.5e308),
                                      (np.float32, 3.0e38, 3.3e38)], ids=["f64", "f64-negative", "f32"])
@pytest.mark.parametrize("name", list(MAKERS))
def test_features_at_the_top_of_the_width_split_exactly(z, name, dt, lo, hi):
    w = "f32" if dt == np.float32 else "f64"
    groups = np.arange(240) % 3
    x = np.where(groups == 0, lo, np.where(groups == 1, hi, np.nan))[:, None] * np.ones((1, 2))
    y = groups.astype(float)
    m = MAKERS[name](z)
    if name == "RandomForestRegressor":
        m = z.RandomForestRegressor(n_estimators=10, seed=1)
    if name == "HistGradientBoostingRegressor":
        m = z.HistGradientBoostingRegressor(max_iter=50, learning_rate=0.5, min_samples_leaf=5)
    m.fit(arr(x, dt), arr(y, dt), 240, 2)
    if regressor(name):
        p = np.array(getattr(m, "predict_" + w)(arr(x, dt), 240, 2))
        np.testing.assert_allclose(p, y, rtol=0, atol=1e-3)
    else:
        assert np.array_equal(np.array(m.predict_labels(arr(x, dt), 240, 2)), groups)
    if name.startswith("RandomForest"):
        phi, ev = m.shap_values(arr(x, dt), 240, 2, arr(x[:6], dt), 6, 2)
        assert np.all(np.isfinite(phi)) and np.all(np.isfinite(ev))


def reference_shap(z, y, dt=np.float64):
    """The forest regressor's SHAP values on X for targets y."""
    m = z.RandomForestRegressor(n_estimators=5, max_depth=3, seed=2)
    m.fit(arr(X, dt), arr(y, dt), *X.shape)
    phi, ev = m.shap_values(arr(X, dt), *X.shape, arr(X[:10], dt), 10, 4)
    return m, np.array(phi), np.array(ev)


# Targets of ±1.5e308: the trees hold them normalised, so the SHAP values are
# those of the targets ±1.5 times 1e308, not NaN; where an attribution itself
# passes the largest double (a rare class against the mean of the common one)
# the query is refused with the overflow text.
def test_shap_values_of_targets_at_the_top_of_the_width(z):
    sign = np.where(X[:, 0] > 3, 1.0, -1.0)
    _, phi1, ev1 = reference_shap(z, 1.5 * sign)
    m, phi, ev = reference_shap(z, 1.5e308 * sign)
    # The normalised targets differ from ±1.5 in their rounding: attributions
    # that are 0 at x1 are noise far below the largest.
    np.testing.assert_allclose(phi, phi1 * 1e308, rtol=1e-12, atol=1e-12 * np.max(np.abs(phi)))
    np.testing.assert_allclose(ev, ev1 * 1e308, rtol=1e-12, atol=0)
    np.testing.assert_allclose(m.predict_f64(arr(X[:10], np.float64), 10, 4),
                               np.sum(phi.reshape(10, 4), axis=1) + ev[0], rtol=1e-12)
    rare = np.where(X[:, 0] > 5.5, 1.5e308, -1.5e308)
    m = z.RandomForestRegressor(n_estimators=5, max_depth=3, seed=2)
    m.fit(arr(X, np.float64), arr(rare, np.float64), *X.shape)
    with pytest.raises(ValueError) as e:
        m.shap_values(arr(X, np.float64), *X.shape, arr(X[X[:, 0] > 5.5][:3], np.float64), 3, 4)
    assert str(e.value) == overflow_text("random_forest_regressor", np.float64)


# Boosting on targets of ±1.5e308 starts from their mean and fits them, in
# units of 1e308 as it fits ±1.5.
@pytest.mark.parametrize("name", ["HistGradientBoostingRegressor", "RandomForestRegressor"])
def test_regressors_fit_targets_at_the_top_of_the_width(z, name):
    sign = np.where(X[:, 0] > 3, 1.0, -1.0)
    make = MAKERS[name]
    a, b = make(z), make(z)
    a.fit(arr(X, np.float64), arr(1.5 * sign, np.float64), *X.shape)
    b.fit(arr(X, np.float64), arr(1.5e308 * sign, np.float64), *X.shape)
    np.testing.assert_allclose(b.predict_f64(arr(X, np.float64), *X.shape),
                               np.array(a.predict_f64(arr(X, np.float64), *X.shape)) * 1e308, rtol=1e-12)


# ---- the fitted model arrays -------------------------------------------------------------

# A learning rate of 1.9 on targets near the largest value takes the first
# leaf values past it: the fit is refused with the overflow text naming them
# and the object stays unfit.
@pytest.mark.parametrize("dt,big", [(np.float64, 1.5e308), (np.float32, 3e38)], ids=["f64", "f32"])
def test_fitted_leaf_values_past_the_width_refuse_the_fit(z, dt, big):
    y = np.where(X[:, 0] > 3, big, -big)
    m = z.HistGradientBoostingRegressor(max_iter=3, learning_rate=1.9)
    with pytest.raises(ValueError) as e:
        m.fit(arr(X, dt), arr(y, dt), *X.shape)
    assert str(e.value) == overflow_text("hist_gradient_boosting_regressor", dt, "the leaf values")
    assert not m.is_fitted()
    m = z.HistGradientBoostingRegressor(max_iter=3, learning_rate=0.9)
    m.fit(arr(X, dt), arr(y, dt), *X.shape)
    w = "f32" if dt == np.float32 else "f64"
    p = np.array(getattr(m, "predict_" + w)(arr(X, dt), *X.shape))
    assert np.all(np.isfinite(p)) and np.mean(np.sign(p) == np.sign(y)) > 0.9


# A finite setting that float32 cannot hold is refused in an f32 fit (not
# taken as an infinity: a learning rate of inf makes every leaf infinite, an
# l2 penalty of inf a constant model), and fits in float64; a setting the
# builder refuses keeps the builder's text.
@pytest.mark.parametrize("name,kw,text", [
    ("HistGradientBoostingRegressor", {"learning_rate": 1e39, "max_iter": 1}, "learning_rate = 1e+39"),
    ("HistGradientBoostingClassifier", {"l2_regularization": 5e38}, "l2_regularization = 5e+38"),
    ("RandomForestRegressor", {"min_samples_split": 1e40}, "min_samples_split = 1e+40"),
    ("RandomForestClassifier", {"min_samples_leaf": 3.5e38}, "min_samples_leaf = 3.5e+38"),
])
def test_settings_past_float32_are_refused_in_f32_fits(z, name, kw, text):
    y = TARGET if regressor(name) else LABELS
    m = getattr(z, name)(**kw)
    with pytest.raises(ValueError) as e:
        m.fit(arr(X, np.float32), arr(y, np.float32), *X.shape)
    est = {"HistGradientBoostingRegressor": "hist_gradient_boosting_regressor",
           "HistGradientBoostingClassifier": "hist_gradient_boosting_classifier",
           "RandomForestRegressor": "random_forest_regressor",
           "RandomForestClassifier": "random_forest_classifier"}[name]
    assert str(e.value) == f"estimator '{est}': {text} is outside float32's range: pass float64"
    assert not m.is_fitted()
    m.fit(arr(X, np.float64), arr(y, np.float64), *X.shape)
    assert m.is_fitted()


def test_settings_refused_by_the_builder_keep_its_text_in_f32(z):
    m = z.HistGradientBoostingRegressor(learning_rate=-1e39)
    with pytest.raises(ValueError) as e:
        m.fit(arr(X, np.float32), arr(TARGET, np.float32), *X.shape)
    assert str(e.value) == ("estimator 'hist_gradient_boosting_regressor': learning_rate = "
                            "-999999999999999939709166371603178586112 is invalid (must be finite and > 0)")
