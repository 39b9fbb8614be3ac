"""The iterative linear solvers (coordinate descent, L-BFGS, minibatch SGD) on
finite data at the edge of the float width: one huge value among ordinary
ones, or every value multiplied by a large power of ten. Each fit either
answers with finite coefficients that agree with a float64 reference fit of
the same penalised problem, or is refused with the overflow text and leaves
the object unfitted; a refusal never sends the user to max_iter. A fit that
is genuinely short of iterations still says so."""
import warnings

import numpy as np
import pytest
from recipes import arr, overflow_text
from sklearn import linear_model as lm
from sklearn import svm

ROWS, COLS = 200, 5
HUGE_AT = (3, 1)
HUGE = {np.float32: 1e38, np.float64: 1e300}
SCALE = {np.float32: 1e18, np.float64: 1e150}
WIDTHS = [np.float32, np.float64]

SNAKE = {"Lasso": "lasso", "ElasticNet": "elastic_net", "LogisticRegression": "logistic_regression",
         "LinearSVC": "linear_svc", "LinearSVR": "linear_svr", "MBSGDClassifier": "mbsgd_classifier",
         "MBSGDRegressor": "mbsgd_regressor"}
CLASSIFIERS = {"LogisticRegression", "LinearSVC", "MBSGDClassifier"}
# What each family's overflow refusal names.
WHAT = {"Lasso": ("the products of this data", "the coefficients"),
        "ElasticNet": ("the products of this data", "the coefficients"),
        "LogisticRegression": ("the loss of this data", "the coefficients"),
        "LinearSVC": ("the loss of this data", "the coefficients"),
        "LinearSVR": ("the loss of this data", "the coefficients"),
        "MBSGDClassifier": ("the SGD steps",),
        "MBSGDRegressor": ("the SGD steps",)}
# The SGD fits run a fixed number of epochs, as scikit-learn's reference does.
SGD_KW = {"tol": 0.0, "max_iter": 5}


# Two draws: the second has features four times as spread and a noisier,
# steeper target, where more of the fits pass the width.
DRAWS = {0: (1.0, 1.0, 0.1), 1: (4.0, 3.0, 1.0)}


def base_data(name, draw=0):
    spread, steep, noise = DRAWS[draw]
    rng = np.random.default_rng(draw)
    x = spread * rng.standard_normal((ROWS, COLS))
    y = steep * (x @ np.array([1.0, -2.0, 0.5, 3.0, 1.5])) + noise * rng.standard_normal(ROWS)
    if name in CLASSIFIERS:
        y = (y > 0).astype(np.float64)
    return x, y


def case_data(name, kind, dt, draw=0):
    """The data as the width holds it (returned in float64)."""
    x, y = base_data(name, draw)
    if kind == "huge":
        x[HUGE_AT] = HUGE[dt]
    else:
        x = x * SCALE[dt]
        if name not in CLASSIFIERS:
            y = y * SCALE[dt]
    return x.astype(dt).astype(np.float64), y.astype(dt).astype(np.float64)


def make(z, name):
    return getattr(z, name)(**(SGD_KW if name.startswith("MBSGD") else {}))


def _quiet(fit):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model = fit()
    return model, caught


def reference(name, kind, dt, x, y):
    """A float64 fit of the same penalised problem as (coefficients, intercept,
    labels or None), or None where the reference does not converge. The
    scaled data is the unit problem with the penalty rescaled (coefficients
    of the regressors unchanged, of the classifiers divided by the scale);
    one huge value x[3, 1] is fitted exactly by a coefficient near 1 / x[3, 1]
    at no cost, so the rest is the fit of the other rows without that column.
    SGD has no such identity: scikit-learn runs the same epochs on the same
    data."""
    if name.startswith("MBSGD"):
        cls = lm.SGDClassifier if name == "MBSGDClassifier" else lm.SGDRegressor
        try:
            ref, caught = _quiet(lambda: cls(shuffle=False, tol=None, max_iter=5).fit(x, y))
        except ValueError:  # scikit-learn's own overflow refusal
            return None
        coef = np.ravel(ref.coef_)
        if not np.all(np.isfinite(coef)):
            return None
        return coef, float(np.ravel(ref.intercept_)[0]), ref.predict(x) if name in CLASSIFIERS else None
    s, keep_rows, keep_cols = 1.0, np.ones(ROWS, bool), np.ones(COLS, bool)
    if kind == "scaled":
        s = SCALE[dt]
        xs = x / s
        ys = y if name in CLASSIFIERS else y / s
    else:
        keep_rows[HUGE_AT[0]] = False
        keep_cols[HUGE_AT[1]] = False
        xs, ys = x[keep_rows][:, keep_cols], y[keep_rows]
    n = keep_rows.sum()
    pen = s * s  # the unit problem's C grows, its alpha shrinks, by s²
    if name in ("Lasso", "ElasticNet", "LinearSVR") and pen > 1e12:
        # Squared residuals against a vanishing penalty: least squares.
        w = np.linalg.lstsq(np.column_stack([xs, np.ones(n)]), ys, rcond=None)[0]
        return w[:COLS], w[COLS] * s, None
    if name in ("Lasso", "ElasticNet"):
        alpha = 1.0 * (ROWS / n) / pen
        kw = {"l1_ratio": 0.5} if name == "ElasticNet" else {}
        cls = lm.ElasticNet if name == "ElasticNet" else lm.Lasso
        ref, caught = _quiet(lambda: cls(alpha=alpha, tol=1e-12, max_iter=100000, **kw).fit(xs, ys))
    elif name == "LinearSVR":
        ref, caught = _quiet(lambda: svm.LinearSVR(loss="squared_epsilon_insensitive", dual=False,
                                                   tol=1e-12, max_iter=100000).fit(xs, ys))
    elif name == "LinearSVC" and pen > 1e12:
        return None  # a hard margin that scikit-learn's solver does not reach
    elif name == "LinearSVC":
        ref, caught = _quiet(lambda: svm.LinearSVC(dual=False, tol=1e-12, max_iter=100000).fit(xs, ys))
    else:  # the two-row softmax of two classes is the binomial fit with twice C
        ref, caught = _quiet(lambda: lm.LogisticRegression(C=2.0 * pen, tol=1e-12, max_iter=100000).fit(xs, ys))
    if any("converge" in str(w.message) for w in caught):
        return None
    coef = np.zeros(COLS)
    coef[keep_cols] = np.ravel(ref.coef_)
    intercept = float(np.ravel(ref.intercept_)[0])
    if name in CLASSIFIERS:
        return coef / s, intercept, None
    return coef, intercept * s, None


def fitted_model(est, name, width):
    c = np.array(getattr(est, "coef_" + width)())
    b = np.atleast_1d(getattr(est, "intercept_" + width)())
    if name == "LogisticRegression":
        w = c.reshape(2, COLS)
        return w[1] - w[0], float(b[1] - b[0])
    return c, float(b[0])


CASES = [(name, kind, dt) for name in SNAKE for dt in WIDTHS for kind in ("huge", "scaled")]


@pytest.mark.parametrize("draw", sorted(DRAWS))
@pytest.mark.parametrize("name,kind,dt", CASES,
                         ids=[f"{n}-{k}-{'f32' if d == np.float32 else 'f64'}" for n, k, d in CASES])
def test_fit_is_right_or_refused_as_overflow(z, name, kind, dt, draw):
    x, y = case_data(name, kind, dt, draw)
    width = "f32" if dt == np.float32 else "f64"
    est = make(z, name)
    try:
        est.fit(arr(x, dt), arr(y, dt), ROWS, COLS)
    except ValueError as e:
        msg = str(e)
        assert msg in {overflow_text(SNAKE[name], dt, w) for w in WHAT[name]}, msg
        for word in ("converge", "positive-definite", "primitive"):
            assert word not in msg
        assert not est.is_fitted()
        return
    assert est.is_fitted()
    coef, intercept = fitted_model(est, name, width)
    assert np.all(np.isfinite(coef)) and np.isfinite(intercept)
    ref = reference(name, kind, dt, x, y)
    assert ref is not None or not name.startswith("MBSGD"), "an SGD fit answered where scikit-learn overflowed"
    if ref is None:
        return
    ref_coef, ref_intercept, ref_labels = ref
    if name in CLASSIFIERS:
        # A classifier's penalised optimum is nearly flat along its margins:
        # the labels it gives are compared (every row but a huge one, which
        # the reference of the other rows does not see).
        # The huge row's margin may itself pass the width: its query answers
        # or says overflow.
        try:
            est.predict_labels(arr(x, dt), ROWS, COLS)
        except ValueError as e:
            assert str(e) == overflow_text(SNAKE[name], dt)
        rows = np.arange(ROWS) != HUGE_AT[0]
        xr, m = x[rows], ROWS - 1
        labels = np.array(est.predict_labels(arr(xr, dt), m, COLS))
        if hasattr(est, "predict_proba_" + width):
            proba = np.array(getattr(est, "predict_proba_" + width)(arr(xr, dt), m, COLS))
            assert np.all(np.isfinite(proba)) and np.allclose(proba.reshape(m, 2).sum(axis=1), 1.0)
        if ref_labels is None:
            ref_labels = (x @ ref_coef + ref_intercept > 0).astype(np.float64)
        assert (labels == ref_labels[rows]).mean() >= 0.97
        return
    unit = np.abs(ref_coef).max()
    np.testing.assert_allclose(coef, ref_coef, rtol=0, atol=1e-2 * unit)
    scale = SCALE[dt] if kind == "scaled" else 1.0
    assert intercept == pytest.approx(ref_intercept, abs=1e-2 * max(unit, 1.0) * scale)


@pytest.mark.parametrize("dt", WIDTHS, ids=["f32", "f64"])
@pytest.mark.parametrize("name", ["LogisticRegression", "LinearSVC", "LinearSVR"])
def test_a_short_max_iter_still_fails_to_converge(z, name, dt):
    x, y = base_data(name)
    est = getattr(z, name)(max_iter=1)
    with pytest.raises(ValueError) as info:
        est.fit(arr(x, dt), arr(y, dt), ROWS, COLS)
    assert str(info.value) == f"estimator '{SNAKE[name]}': failed to converge within max_iter = 1 iterations"
    assert not est.is_fitted()


def test_sgd_classifier_margins_whose_terms_overflow_both_ways_are_refused(z):
    # A finite model and a finite query whose margin sums +inf and -inf: no
    # label or probability follows from it, and the query says overflow.
    x, y = base_data("MBSGDClassifier")
    est = make(z, "MBSGDClassifier")
    est.fit(arr(x, np.float32), arr(y, np.float32), ROWS, COLS)
    c = np.array(est.coef_f32())
    hi, lo = int(np.argmax(c)), int(np.argmin(c))
    assert c[hi] > 1.0 and c[lo] < -1.0
    q = np.zeros((2, COLS))
    q[1, hi] = q[1, lo] = np.finfo(np.float32).max
    for method in ("predict_labels", "predict_proba_f32"):
        with pytest.raises(ValueError) as info:
            getattr(est, method)(arr(q, np.float32), 2, COLS)
        assert str(info.value) == overflow_text("mbsgd_classifier", np.float32)
    assert est.is_fitted()
