"""The nine linear models against scikit-learn (coefficients of the exact
solvers, objectives of the iterative ones, SGD steps), their routes, error
texts and state rules, the finiteness checks, and the device limits (loop
budget cuts, row blocks, buffers past the binding limit)."""
import json
import math
import subprocess
import sys
import warnings

import numpy as np
import pyarrow as pa
import pytest
from recipes import is_overflow_text, overflow_text
from sklearn import datasets
from sklearn import linear_model as lm
from sklearn import svm
from sklearn.preprocessing import StandardScaler

WIDTHS = [(np.float64, "f64"), (np.float32, "f32")]
IDS = ["f64", "f32"]


def arr(a, dt):
    return pa.array(np.ascontiguousarray(a, dtype=dt).ravel())


def load(name, scale=False, rows=None):
    X, y = getattr(datasets, "load_" + name)(return_X_y=True)
    X = X.astype(np.float64)[:rows]
    y = y.astype(np.float64)[:rows]
    if scale:
        X = StandardScaler().fit_transform(X)
    return X, y


def fit(est, X, y, dt):
    n, d = X.shape
    assert est.fit(arr(X, dt), arr(y, dt), n, d) is None
    return est


def coef(est, width):
    return np.array(getattr(est, "coef_" + width)())


def collinear():
    # 300 x 8 random data whose column 5 repeats column 2 and column 7 is constant.
    rng = np.random.default_rng(1)
    X = rng.standard_normal((300, 8))
    X[:, 5] = X[:, 2]
    X[:, 7] = 3.0
    y = X @ rng.standard_normal(8) + 0.1 * rng.standard_normal(300)
    return X, y


def min_norm(X, y):
    xm, ym = X.mean(0), y.mean()
    w = np.linalg.lstsq(X - xm, y - ym, rcond=None)[0]
    return w, ym - xm @ w


# ---- exact solvers, by coefficients ------------------------------------------------

EXACT_TOL = {"f64": 1e-6, "f32": 2e-3}


@pytest.mark.parametrize("dt,width", WIDTHS, ids=IDS)
@pytest.mark.parametrize("case", ["diabetes", "diabetes_200", "collinear"])
def test_linear_regression_is_the_minimum_norm_solution(z, case, dt, width):
    # diabetes (442 x 10) takes the Gram+eig route, its first 200 rows the SVD route.
    X, y = {"diabetes": lambda: load("diabetes"), "diabetes_200": lambda: load("diabetes", rows=200),
            "collinear": collinear}[case]()
    w, b = min_norm(X, y)
    est = fit(z.LinearRegression(), X, y, dt)
    scale = np.abs(w).max()
    np.testing.assert_allclose(coef(est, width), w, atol=EXACT_TOL[width] * scale, rtol=0)
    assert getattr(est, "intercept_" + width)() == pytest.approx(b, abs=EXACT_TOL[width] * max(abs(b), scale))
    if case == "collinear":  # the duplicated pair shares its weight; the constant column gets none
        c = coef(est, width)
        assert c[2] == pytest.approx(c[5], abs=EXACT_TOL[width] * scale)
        assert abs(c[7]) <= EXACT_TOL[width] * scale
    n, d = X.shape
    pred = getattr(est, "predict_" + width)(arr(X, dt), n, d)
    assert isinstance(pred, pa.Array) and pred.type == (pa.float32() if width == "f32" else pa.float64())
    np.testing.assert_allclose(np.asarray(pred), X @ w + b, atol=EXACT_TOL[width] * np.abs(y).max(), rtol=0)


# Alcohol from the other twelve wine columns (178 rows: the SVD route), whose
# units range from hundreds (proline) to tenths (hue), at three scales of the
# features. The reference is the f64 least-squares answer on the values the
# model sees; NumPy's own f32 lstsq reaches it within 1e-6, and so must the
# f32 fit within 1e-4 (f64: 1e-9), relative to the largest coefficient.
@pytest.mark.parametrize("dt,width", WIDTHS, ids=IDS)
@pytest.mark.parametrize("scale", [1e-8, 1.0, 1e8], ids=["x1e-8", "x1", "x1e8"])
def test_linear_regression_does_not_depend_on_units(z, scale, dt, width):
    data = datasets.load_wine().data
    X = (data[:, 1:] * scale).astype(dt).astype(np.float64)
    y = data[:, 0].astype(dt).astype(np.float64)
    w, b = min_norm(X, y)
    scale_w = np.abs(w).max()
    if width == "f32":
        X32, y32 = X.astype(np.float32), y.astype(np.float32)
        w32 = np.linalg.lstsq(X32 - X32.mean(0), y32 - y32.mean(), rcond=None)[0]
        assert np.abs(w32 - w).max() <= 1e-6 * scale_w
    tol = {"f32": 1e-4, "f64": 1e-9}[width]
    est = fit(z.LinearRegression(), X, y, dt)
    np.testing.assert_allclose(coef(est, width), w, atol=tol * scale_w, rtol=0)
    assert getattr(est, "intercept_" + width)() == pytest.approx(b, abs=tol * max(abs(b), 1.0))


@pytest.mark.parametrize("dt,width", WIDTHS, ids=IDS)
@pytest.mark.parametrize("name", ["diabetes", "breast_cancer"])
@pytest.mark.parametrize("alpha", [1.0, 0.1])
def test_ridge_matches_sklearn(z, name, alpha, dt, width):
    X, y = load(name)
    ref = lm.Ridge(alpha=alpha).fit(X, y)
    est = fit(z.Ridge(alpha=alpha), X, y, dt)
    scale = np.abs(ref.coef_).max()
    np.testing.assert_allclose(coef(est, width), ref.coef_, atol=EXACT_TOL[width] * scale, rtol=0)
    assert getattr(est, "intercept_" + width)() == pytest.approx(ref.intercept_, rel=EXACT_TOL[width], abs=1e-9)


@pytest.mark.parametrize("dt,width", WIDTHS, ids=IDS)
def test_fits_without_intercept(z, dt, width):
    X, y = load("diabetes")
    for est, ref in [(z.LinearRegression(fit_intercept=False), lm.LinearRegression(fit_intercept=False)),
                     (z.Ridge(alpha=0.5, fit_intercept=False), lm.Ridge(alpha=0.5, fit_intercept=False)),
                     (z.Lasso(alpha=0.05, fit_intercept=False, tol=1e-10 if width == "f64" else 1e-7),
                      lm.Lasso(alpha=0.05, fit_intercept=False, tol=1e-10, max_iter=10000))]:
        fit(est, X, y, dt)
        ref.fit(X, y)
        assert getattr(est, "intercept_" + width)() == 0.0
        np.testing.assert_allclose(coef(est, width), ref.coef_, atol=EXACT_TOL[width] * np.abs(ref.coef_).max())


# ---- iterative solvers, by objective ------------------------------------------------

def enet_objective(X, y, w, b, alpha, l1_ratio):
    r = y - X @ w - b
    return (r @ r) / (2 * len(y)) + alpha * l1_ratio * np.abs(w).sum() + 0.5 * alpha * (1 - l1_ratio) * (w @ w)


@pytest.mark.parametrize("dt,width,rel", [(np.float64, "f64", 1e-6), (np.float32, "f32", 1e-4)], ids=IDS)
@pytest.mark.parametrize("name,kw", [("Lasso", {"alpha": 0.1}), ("ElasticNet", {"alpha": 0.1, "l1_ratio": 0.5})])
def test_coordinate_descent_reaches_sklearns_objective(z, name, kw, dt, width, rel):
    X, y = load("diabetes", scale=True)
    ref = getattr(lm, name)(tol=1e-12, max_iter=100000, **kw).fit(X, y)
    # The duality gap of an f32 solve stops falling near f32 rounding of ‖y‖².
    est = fit(getattr(z, name)(tol=1e-10 if width == "f64" else 1e-7, max_iter=20000, **kw), X, y, dt)
    l1 = kw.get("l1_ratio", 1.0)
    got = enet_objective(X, y, coef(est, width), getattr(est, "intercept_" + width)(), kw["alpha"], l1)
    want = enet_objective(X, y, ref.coef_, ref.intercept_, kw["alpha"], l1)
    assert got == pytest.approx(want, rel=rel)
    assert got >= want * (1 - 1e-12)


@pytest.mark.parametrize("dt,width,tol,atol", [(np.float64, "f64", 1e-8, 1e-4), (np.float32, "f32", 1e-5, 1e-3)],
                         ids=IDS)
@pytest.mark.parametrize("name", ["iris", "wine"])
def test_logistic_regression_probabilities(z, name, dt, width, tol, atol):
    X, y = load(name, scale=True)
    n, d = X.shape
    ref = lm.LogisticRegression(C=1.0, tol=1e-12, max_iter=100000).fit(X, y)
    est = fit(z.LogisticRegression(C=1.0, tol=tol, max_iter=1000), X, y, dt)
    xa = arr(X, dt)
    proba = np.array(getattr(est, "predict_proba_" + width)(xa, n, d)).reshape(n, -1)
    np.testing.assert_allclose(proba, ref.predict_proba(X), atol=atol, rtol=0)
    assert est.classes_() == [0, 1, 2] and est.n_classes() == 3
    assert len(coef(est, width)) == 3 * d and len(getattr(est, "intercept_" + width)()) == 3
    np.testing.assert_array_equal(est.predict_labels(xa, n, d), np.argmax(proba, axis=1))


def test_two_class_softmax_is_the_binomial_fit_with_twice_c(z):
    X, y = load("breast_cancer", scale=True)
    n, d = X.shape
    ref = lm.LogisticRegression(C=2.0, tol=1e-12, max_iter=100000).fit(X, y)
    est = fit(z.LogisticRegression(C=1.0, tol=1e-9, max_iter=1000), X, y, np.float64)
    w = coef(est, "f64").reshape(2, d)
    b = np.array(est.intercept_f64())
    scale = np.abs(ref.coef_).max()
    np.testing.assert_allclose(w[1], -w[0], atol=1e-6 * scale)
    np.testing.assert_allclose(w[1] - w[0], ref.coef_[0], atol=1e-5 * scale)
    assert b[1] - b[0] == pytest.approx(ref.intercept_[0], abs=1e-5 * scale)
    proba = np.array(est.predict_proba_f64(arr(X, np.float64), n, d)).reshape(n, 2)
    np.testing.assert_allclose(proba, ref.predict_proba(X), atol=1e-5)


# A fit in a child interpreter on n x d standard normal rows (of the dtype
# named) with k classes drawn at random: {"loss": mean cross-entropy of its
# probabilities} or {"stopped": the refusal}.
UNEXPLAINED_FIT = """
import json, sys
import numpy as np, pyarrow as pa
from zorv import _zorv as z
n, d, k, dt = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), np.dtype(sys.argv[4])
rng = np.random.default_rng(0)
x = rng.standard_normal((n, d)).astype(dt)
y = rng.integers(0, k, n)
est = z.LogisticRegression(max_iter=20)
try:
    est.fit(pa.array(x.ravel()), pa.array(y.astype(dt)), n, d)
except ValueError as e:
    print(json.dumps({"stopped": str(e)}))
    sys.exit()
width = "f32" if dt == np.float32 else "f64"
p = np.array(getattr(est, "predict_proba_" + width)(pa.array(x.ravel()), n, d), dtype=np.float64).reshape(n, k)
print(json.dumps({"loss": float(-np.mean(np.log(p[np.arange(n), y])))}))
"""


@pytest.mark.parametrize("dt", ["float32", "float64"])
def test_labels_the_features_do_not_explain_fit_in_a_few_evaluations(dt):
    # Every row's loss starts at log k and the optimum lies about
    # (k - 1)·d / 2n below it, so a fit takes a few evaluations of the n rows
    # and ends far within the limit (8 s here). A loss summed with an error
    # that grows with the rows hid the decrease of every step, and the line
    # search spent its 50 evaluations on each (232 s for float32).
    n, d, k, limit = 250_000, 32, 4, 60
    try:
        run = subprocess.run([sys.executable, "-c", UNEXPLAINED_FIT, str(n), str(d), str(k), dt],
                             capture_output=True, text=True, timeout=limit)
    except subprocess.TimeoutExpired:
        pytest.fail(f"a fit of {n} x {d} {dt} rows with unexplained labels did not end within {limit} s")
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    if "stopped" in out:
        assert "converge" in out["stopped"]
    else:
        assert out["loss"] < math.log(k) - 0.5 * (k - 1) * d / (2 * n)


def svm_primal(X, y, w, b, kind, eps=0.0):
    m = X @ w + b
    if kind == "svc":
        t = np.where(y == y.max(), 1.0, -1.0)
        loss = np.maximum(0.0, 1.0 - t * m) ** 2
    else:
        loss = np.maximum(0.0, np.abs(y - m) - eps) ** 2
    return 0.5 * (w @ w + b * b) + loss.sum()  # the intercept weight is penalised (scaling 1)


# tol is relative to the first gradient; an f32 run that asks for more than
# single-precision losses resolve ends, accepted, at that resolution.
@pytest.mark.parametrize("dt,width", WIDTHS, ids=IDS)
@pytest.mark.parametrize("kind", ["svc", "svr"])
def test_linear_svms_reach_liblinears_primal(z, kind, dt, width):
    if kind == "svc":
        X, y = load("breast_cancer", scale=True)
        ref = svm.LinearSVC(dual=False, tol=1e-12, max_iter=100000).fit(X, y)
        est = z.LinearSVC(tol=1e-10)
    else:
        X, y = load("diabetes", scale=True)
        ref = svm.LinearSVR(loss="squared_epsilon_insensitive", dual=False, tol=1e-12, max_iter=100000).fit(X, y)
        est = z.LinearSVR(tol=1e-10)
    fit(est, X, y, dt)
    got = svm_primal(X, y, coef(est, width), getattr(est, "intercept_" + width)(), kind)
    want = svm_primal(X, y, ref.coef_.ravel(), float(np.ravel(ref.intercept_)[0]), kind)
    assert got == pytest.approx(want, rel=1e-5)
    n, d = X.shape
    if kind == "svc":
        labels = est.predict_labels(arr(X, dt), n, d)
        assert labels.type == pa.int32() and est.classes_() == [0, 1]
        np.testing.assert_array_equal(np.asarray(labels), ref.predict(X))


# ---- SGD against scikit-learn, batch 1 -------------------------------------------------

SGD_REGRESSOR = [
    {},
    {"penalty": "l1", "alpha": 0.01},
    {"penalty": "elasticnet", "l1_ratio": 0.3, "learning_rate": "constant", "eta0": 0.001},
]


@pytest.mark.parametrize("kw", SGD_REGRESSOR, ids=["l2-invscaling", "l1", "elasticnet-constant"])
def test_sgd_regressor_matches_sklearn(z, kw):
    X, y = load("diabetes", scale=True)
    ref = lm.SGDRegressor(shuffle=False, tol=None, max_iter=3, **kw).fit(X, y)
    est = fit(z.MBSGDRegressor(tol=0.0, max_iter=3, **kw), X, y, np.float64)
    np.testing.assert_allclose(coef(est, "f64"), ref.coef_, rtol=0, atol=1e-5 * np.abs(ref.coef_).max())
    assert est.intercept_f64() == pytest.approx(ref.intercept_[0], rel=1e-5)
    n, d = X.shape
    pred = est.predict_f64(arr(X, np.float64), n, d)
    assert isinstance(pred, list)
    np.testing.assert_allclose(pred, ref.predict(X), rtol=1e-5)


@pytest.mark.parametrize("dt,width", WIDTHS, ids=IDS)
@pytest.mark.parametrize("loss", ["hinge", "log_loss"])
def test_sgd_classifier_labels_agree_with_sklearn(z, loss, dt, width):
    X, y = load("breast_cancer", scale=True)
    y = np.where(y == 1, 7.0, -3.0)  # labels other than 0 and 1
    n, d = X.shape
    ref = lm.SGDClassifier(loss=loss, shuffle=False, tol=None, max_iter=3).fit(X, y)
    est = fit(z.MBSGDClassifier(loss=loss, tol=0.0, max_iter=3), X, y, dt)
    assert est.classes_() == [-3, 7]
    xa = arr(X, dt)
    labels = np.array(est.predict_labels(xa, n, d))
    assert (labels == ref.predict(X)).mean() >= 0.97
    proba = np.array(getattr(est, "predict_proba_" + width)(xa, n, d)).reshape(n, 2)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, atol=1e-6)
    np.testing.assert_array_equal(np.where(proba[:, 1] >= 0.5, 7, -3), labels)


def test_sgd_settings_that_change_nothing(z):
    X, y = load("diabetes", scale=True)
    a = fit(z.MBSGDRegressor(max_iter=2, shuffle=True, seed=1), X, y, np.float64)
    b = fit(z.MBSGDRegressor(max_iter=2, shuffle=False, seed=99), X, y, np.float64)
    assert a.coef_f64() == b.coef_f64()
    c = fit(z.MBSGDRegressor(max_iter=2, learning_rate="adaptive", eta0=0.02), X, y, np.float64)
    e = fit(z.MBSGDRegressor(max_iter=2, learning_rate="constant", eta0=0.02), X, y, np.float64)
    assert c.coef_f64() == e.coef_f64()


# ---- routes and their boundaries --------------------------------------------------------

def _rand(n, d, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, d))
    return X, X @ rng.standard_normal(d) + 1.0


@pytest.mark.parametrize("n,d,error", [
    (256, 64, None),  # direct SVD
    (257, 64, None),  # Gram+eig
    (257, 65, "estimator 'linear_regression': n_features = 65 exceeds the large-n_samples Gram+eig cap (must be "
              "<= 64 = MAX_DIM); reduce n_features or keep n_samples.max(n_features) within the direct-SVD path"),
    (200, 65, "linear_regression fits at most 64 features when it has 65 to 256 rows, got 65 features on 200 rows"),
    (65, 256, "linear_regression fits at most 64 features when it has 65 to 256 rows, got 256 features on 65 rows"),
    (64, 256, None),  # direct SVD of a wide matrix
])
def test_least_squares_routes(z, n, d, error, capfd):
    X, y = _rand(n, d)
    est = z.LinearRegression()
    if error is None:
        fit(est, X, y, np.float64)
        w, b = min_norm(X, y)
        np.testing.assert_allclose(coef(est, "f64"), w, atol=1e-6 * np.abs(w).max())
    else:
        with pytest.raises(ValueError) as e:
            fit(est, X, y, np.float64)
        assert str(e.value) == error
        assert not est.is_fitted()


def test_profile_lines(z, t, capfd, monkeypatch):
    X, y = _rand(300, 5)
    small, _ = _rand(100, 5)
    monkeypatch.setenv("LR_PROFILE", "0")
    monkeypatch.setenv("RIDGE_PROFILE", "")
    capfd.readouterr()
    fit(z.LinearRegression(), small, y[:100], np.float64)  # the SVD route never prints
    assert capfd.readouterr().err == ""
    fit(z.LinearRegression(), X, y, np.float64)
    fit(z.Ridge(), X, y, np.float32)
    err = capfd.readouterr().err.splitlines()
    assert len(err) == 2
    assert err[0].startswith("LR_PROFILE n=300 d=5: center=") and " gram_xty=" in err[0] and err[0].endswith("s")
    assert err[1].startswith("RIDGE_PROFILE n=300 d=5: center=") and " solve=" in err[1]
    monkeypatch.delenv("LR_PROFILE")
    monkeypatch.delenv("RIDGE_PROFILE")
    fit(z.LinearRegression(), X, y, np.float64)
    fit(z.Ridge(), X, y, np.float64)
    assert capfd.readouterr().err == ""


def test_ridge_size_and_definiteness(z):
    X, y = _rand(300, 65)
    with pytest.raises(ValueError) as e:
        fit(z.Ridge(), X, y, np.float64)
    assert str(e.value) == "ridge fits at most 64 features, got 65"
    X, y = _rand(300, 4)
    X[:, 1] = 0.0
    with pytest.raises(ValueError, match=r"^estimator 'ridge': the normal equations are singular \(pivot \S+ ≤ "
                                         r"threshold \S+ at index 1\): use a larger alpha \(alpha > 0\) or drop "
                                         r"collinear features$"):
        fit(z.Ridge(alpha=0.0, fit_intercept=False), X, y, np.float64)
    est = fit(z.Ridge(alpha=1.0), X, y, np.float64)
    assert coef(est, "f64")[1] == 0.0


SCALES = [1e-8, 1.0, 1e8]


@pytest.mark.parametrize("dt,width", WIDTHS, ids=IDS)
@pytest.mark.parametrize("scale", SCALES)
def test_ridge_without_penalty_on_small_features_is_least_squares(z, scale, dt, width):
    # Well-posed 50 x 3 data with features near 1e-7 (times 1e-8, 1 or 1e8):
    # the normal equations' pivots are tiny in absolute terms at the small
    # scales, yet the system is well-conditioned and factors.
    rng = np.random.default_rng(11)
    X = 1e-7 * scale * (rng.standard_normal((50, 3)) + [0.0, 1.0, -2.0])
    y = X @ (np.array([3.0, -1.0, 2.0]) / (1e-7 * scale)) + 0.01 * rng.standard_normal(50) + 4.0
    Xs, ys = X.astype(dt).astype(np.float64), y.astype(dt).astype(np.float64)
    w, b = min_norm(Xs, ys)
    est = fit(z.Ridge(alpha=0.0), X, y, dt)
    np.testing.assert_allclose(coef(est, width), w, atol=EXACT_TOL[width] * np.abs(w).max(), rtol=0)
    assert getattr(est, "intercept_" + width)() == pytest.approx(b, abs=EXACT_TOL[width] * max(abs(b), 1.0))
    # A repeated column makes the system singular at every scale: the pivot
    # falls to the threshold, relative to its own diagonal entry.
    X[:, 2] = X[:, 0]
    with pytest.raises(ValueError, match=r"^estimator 'ridge': the normal equations are singular \(pivot \S+ ≤ "
                                         r"threshold \S+ at index 2\): use a larger alpha"):
        fit(z.Ridge(alpha=0.0), X, y, dt)


@pytest.mark.parametrize("dt,width", WIDTHS, ids=IDS)
@pytest.mark.parametrize("scale", [1e20 * s for s in SCALES])
def test_linear_regression_gram_route_past_the_float32_range(z, scale, dt, width):
    # 400 x 5 data times 1e12, 1e20 or 1e28 (the Gram+eig route): an f32
    # Gram of the last two passes the float32 range; the fit still gives the
    # minimum-norm solution of the data.
    rng = np.random.default_rng(5)
    X = rng.standard_normal((400, 5))
    y = X @ rng.standard_normal(5) + 0.1 * rng.standard_normal(400) + 2.0
    X, y = X * scale, y * scale
    Xs, ys = X.astype(dt).astype(np.float64), y.astype(dt).astype(np.float64)
    w, b = min_norm(Xs, ys)
    est = fit(z.LinearRegression(), X, y, dt)
    np.testing.assert_allclose(coef(est, width), w, atol=EXACT_TOL[width] * np.abs(w).max(), rtol=0)
    assert getattr(est, "intercept_" + width)() == pytest.approx(b, rel=EXACT_TOL[width])
    pred = np.asarray(getattr(est, "predict_" + width)(arr(X, dt), 400, 5))
    np.testing.assert_allclose(pred, Xs @ w + b, atol=EXACT_TOL[width] * np.abs(ys).max(), rtol=0)


def test_linear_regression_refuses_coefficients_past_float32(z):
    # Finite f32 data (y near 1e38) whose least-squares weights (2e39) do
    # not fit in float32: refused, while f64 fits them.
    rng = np.random.default_rng(6)
    X = 0.01 * rng.standard_normal((400, 5))
    y = X @ np.full(5, 2e39)
    with pytest.raises(ValueError) as e:
        fit(z.LinearRegression(), X, y, np.float32)
    assert str(e.value) == overflow_text("linear_regression", np.float32, "the coefficients")
    w, _ = min_norm(X, y)
    est = fit(z.LinearRegression(), X, y, np.float64)
    np.testing.assert_allclose(coef(est, "f64"), w, rtol=1e-9)


# ---- checks, texts and state ---------------------------------------------------------------

def _tiny(dt=np.float64, labels=(0.0, 1.0, 1.0, 0.0, 1.0, 0.0)):
    X = np.array([[0.0, 1.0], [1.0, 0.5], [2.0, 2.0], [0.5, 0.0], [3.0, 1.0], [0.2, 0.3]])
    return X, np.array(labels)


ALL = ["LinearRegression", "Ridge", "Lasso", "ElasticNet", "LogisticRegression", "LinearSVC", "LinearSVR",
       "MBSGDClassifier", "MBSGDRegressor"]
SNAKE = {"LinearRegression": "linear_regression", "Ridge": "ridge", "Lasso": "lasso", "ElasticNet": "elastic_net",
         "LogisticRegression": "logistic_regression", "LinearSVC": "linear_svc", "LinearSVR": "linear_svr",
         "MBSGDClassifier": "mbsgd_classifier", "MBSGDRegressor": "mbsgd_regressor"}
REFIT = {"LinearRegression", "Ridge", "Lasso", "ElasticNet", "LogisticRegression"}
DENSE = {"LinearRegression", "Ridge", "Lasso", "ElasticNet", "LinearSVR"}
CLASSIFIERS = {"LogisticRegression", "LinearSVC", "MBSGDClassifier"}


def _not_fitted(name, label):
    return f"{SNAKE[name]} is not fitted yet: call `fit` before `{label}`"


def _other_width(name, fitted):
    asked = "f64" if fitted == "f32" else "f32"
    return (f"{SNAKE[name]} was fitted as {fitted}; the {asked} accessor does not apply — "
            f"call the {fitted} accessor instead")


@pytest.mark.parametrize("name", ALL)
def test_state_accessors_and_refit_rule(z, name):
    est = getattr(z, name)()
    assert not est.is_fitted() and est.dtype() is None
    for acc in ("coef_f32", "coef_f64", "intercept_f32", "intercept_f64"):
        with pytest.raises(ValueError) as e:
            getattr(est, acc)()
        assert str(e.value) == _not_fitted(name, acc[:-3] + " (" + acc[-3:] + ")")
    X, y = _tiny()
    fit(est, X, y, np.float32)
    assert est.is_fitted() and est.dtype() == "f32"
    assert len(est.coef_f32()) == (2 * 2 if name == "LogisticRegression" else 2)
    for acc in ("coef_f64", "intercept_f64"):
        with pytest.raises(ValueError) as e:
            getattr(est, acc)()
        assert str(e.value) == _other_width(name, "f32")
    before = est.coef_f32()
    if name in REFIT:
        fit(est, X, y, np.float64)  # a second fit replaces the first, in its own width
        assert est.dtype() == "f64"
    else:
        with pytest.raises(ValueError) as e:
            fit(est, X, y, np.float64)
        assert str(e.value) == f"{SNAKE[name]} is already fitted and fits once: make a new object"
        assert est.dtype() == "f32" and est.coef_f32() == before
        with pytest.raises(TypeError, match="Int64"):  # the dtype check comes before the refusal
            est.fit(pa.array([1, 2]), arr(y, np.float64), 1, 2)


def test_refit_uses_the_objects_own_hyperparameters(z):
    X, y = load("diabetes")
    n, d = X.shape
    est = fit(z.Ridge(alpha=5.0), X, y, np.float64)
    first = est.coef_f64()
    fit(est, X, y, np.float64)
    assert est.coef_f64() == first
    np.testing.assert_allclose(first, lm.Ridge(alpha=5.0).fit(X, y).coef_, rtol=1e-9)
    with pytest.raises(ValueError, match="failed to converge within max_iter = 2 iterations"):
        fit(z.LogisticRegression(max_iter=2), *load("iris", scale=True), np.float64)
    lr = fit(z.LogisticRegression(C=0.5, max_iter=50), *load("iris", scale=True), np.float64)
    with pytest.raises(ValueError, match="max_iter = 50 iterations"):  # still 50 the second time
        fit(lr, *load("wine"), np.float64)
    assert lr.n_classes() == 3 and lr.dtype() == "f64"  # the failed fit kept the first one


def test_prediction_paths_before_and_after_fit(z):
    bad = object()
    dense = [(name, "predict_" + w, f"predict ({w} path)") for name in sorted(DENSE) for w in ("f32", "f64")]
    for name, method, label in dense + [("MBSGDRegressor", "predict_f64", "predict (f64 path)"),
                                        ("LogisticRegression", "predict_proba_f32", "predict_proba (f32 path)"),
                                        ("MBSGDClassifier", "predict_proba_f64", "predict_proba (f64 path)"),
                                        ("LinearSVC", "predict_labels", "predict"),
                                        ("LogisticRegression", "predict_labels", "predict"),
                                        ("MBSGDClassifier", "predict_labels", "predict")]:
        est = getattr(z, name)()
        with pytest.raises(TypeError):  # x is imported before the state is looked at
            getattr(est, method)(bad, 1, 2)
        with pytest.raises(ValueError) as e:
            getattr(est, method)(arr([1.0, 2.0], np.float64), 1, 2)
        assert str(e.value) == _not_fitted(name, label)
    assert z.LinearSVC().classes_() == [] and z.MBSGDClassifier().classes_() == []
    assert z.LogisticRegression().n_classes() == 0
    with pytest.raises(ValueError, match="before `classes_`"):
        z.LogisticRegression().classes_()


@pytest.mark.parametrize("name", ALL)
def test_prediction_shape_errors(z, name):
    X, y = _tiny()
    est = fit(getattr(z, name)(), X, y, np.float64)
    method = {"LogisticRegression": "predict_proba_f64", "MBSGDClassifier": "predict_proba_f64",
              "LinearSVC": "predict_labels"}.get(name, "predict_f64")
    pred = getattr(est, method)
    with pytest.raises(ValueError) as e:
        pred(arr(np.zeros(5), np.float64), 3, 2)
    assert str(e.value) == "estimator primitive error: primitive 'x' shape mismatch: rows(3) * cols(2) = 6 != len(5)"
    with pytest.raises(ValueError) as e:
        pred(pa.array([], pa.float64()), 0, 2)
    assert str(e.value) == "x has no rows"
    with pytest.raises(ValueError) as e:
        pred(arr(np.zeros(6), np.float64), 2, 3)
    assert str(e.value) == "x has 3 columns but the model was fitted on 2"
    with pytest.raises(TypeError) as e:
        pred(arr(X, np.float32), 6, 2)
    assert str(e.value) == "x is Float32 but this model was fitted in float64: pass Float64 values"
    if method != "predict_labels":  # the method of the other width names the fitted one
        with pytest.raises(ValueError) as e:
            getattr(est, method.replace("f64", "f32"))(arr(X, np.float32), 6, 2)
        assert str(e.value) == _other_width(name, "f64")


@pytest.mark.parametrize("name", ALL)
@pytest.mark.parametrize("where,value,text", [
    ("x", np.nan, "Input contains NaN."),
    ("x", np.inf, "Input contains infinity or a value too large for dtype('{}')."),
    ("y", -np.inf, "Input y contains infinity or a value too large for dtype('{}')."),
    ("y", np.nan, "Input y contains NaN."),
])
@pytest.mark.parametrize("dt,label", [(np.float32, "float32"), (np.float64, "float64")], ids=IDS[::-1])
def test_non_finite_training_data_is_refused(z, name, where, value, text, dt, label):
    # Labels too: a NaN or infinite label is refused as a non-finite y
    # before the label rules look at it.
    X, y = _tiny()
    if where == "x":
        X[3, 1] = value
    else:
        y[2] = value
    est = getattr(z, name)()
    with pytest.raises(ValueError) as e:
        fit(est, X, y, dt)
    assert str(e.value) == text.format(label)
    assert not est.is_fitted()


@pytest.mark.parametrize("name", sorted(DENSE) + ["LinearSVC"])
def test_non_finite_prediction_input_on_the_host_road(z, name):
    X, y = _tiny()
    est = fit(getattr(z, name)(), X, y, np.float32)
    method = "predict_labels" if name == "LinearSVC" else "predict_f32"
    Xb = X.copy()
    Xb[1, 0] = np.inf
    with pytest.raises(ValueError, match=r"^Input contains infinity or a value too large for dtype\('float32'\)\.$"):
        getattr(est, method)(arr(Xb, np.float32), 6, 2)
    Xb[4, 1] = np.nan
    with pytest.raises(ValueError, match=r"^Input contains NaN\.$"):
        getattr(est, method)(arr(Xb, np.float32), 6, 2)
    with pytest.raises(ValueError, match="shape mismatch"):  # a malformed input is a shape error first
        getattr(est, method)(arr(Xb, np.float32), 5, 2)


INVALID_LABELS = "estimator '{}': invalid labels \u2014 "
INF_Y = "Input y contains infinity or a value too large for dtype('float64')."
LABEL_FAILURES = [
    ("LinearSVC", (0, 1, 0.5, 0, 1, 0), INVALID_LABELS + "labels must be integers (got 0.5)"),
    ("LinearSVC", (0, 1, np.nan, 0, 1, 0), "Input y contains NaN."),
    ("MBSGDClassifier", (0, 1, 2, 0, 1, 0), INVALID_LABELS + "binary classifier needs exactly 2 classes, found 3"),
    ("MBSGDClassifier", (4, 4, 4, 4, 4, 4), INVALID_LABELS + "binary classifier needs exactly 2 classes, found 1"),
    ("MBSGDClassifier", (0, np.inf, 0, 0, 0, 0), INF_Y),
    ("LinearSVC", (0, -np.inf, 0, 1, 0, 0), INF_Y),
    ("LinearSVC", (0, 3e9, 0, 3e9, 0, 0),
     INVALID_LABELS + "class label 3000000000 does not fit in i32 (predicted labels are i32)"),
    ("LogisticRegression", (0, 1, -1, 0, 1, 0),
     INVALID_LABELS + "labels must be non-negative integers in 0..n_classes (got -1)"),
    ("LogisticRegression", (0, 1, 2.5, 0, 1, 0),
     INVALID_LABELS + "labels must be non-negative integers in 0..n_classes (got 2.5)"),
    ("LogisticRegression", (0, 1, np.inf, 0, 1, 0), INF_Y),
    ("LogisticRegression", (5, 5, 5, 5, 5, 5),
     INVALID_LABELS + "binary/multiclass fit needs at least 2 distinct classes, found 1"),
    ("LogisticRegression", (0, 2**31, 0, 1, 1, 0),
     INVALID_LABELS + "class label 2147483648 does not fit in i32 (predicted labels are i32)"),
]


@pytest.mark.parametrize("name,labels,text", LABEL_FAILURES)
def test_label_rules(z, name, labels, text):
    X, y = _tiny(labels=labels)
    est = getattr(z, name)()
    with pytest.raises(ValueError) as e:
        fit(est, X, y, np.float64)
    assert str(e.value) == text.format(SNAKE[name])
    assert not est.is_fitted()


def test_labels_close_to_integers_and_non_contiguous_classes(z):
    # A label within rounding of an integer is no label: refused, the first
    # in row order shown as passed.
    X, near = _tiny(labels=(0.0, 2.0, 2.0, -0.0, 1.9999995, 0.0000005))
    texts = {"LogisticRegression": "labels must be non-negative integers in 0..n_classes (got 1.9999995)",
             "LinearSVC": "labels must be integers (got 1.9999995)",
             "MBSGDClassifier": "labels must be integers (got 1.9999995)"}
    for name, text in texts.items():
        est = getattr(z, name)()
        with pytest.raises(ValueError) as e:
            fit(est, X, near, np.float64)
        assert str(e.value) == INVALID_LABELS.format(SNAKE[name]) + text
    X, y = _tiny(labels=(0.0, 2.0, 2.0, -0.0, 2.0, 0.0))
    n, d = X.shape
    for name in ("LogisticRegression", "LinearSVC", "MBSGDClassifier"):
        est = fit(getattr(z, name)(), X, y, np.float64)
        assert est.classes_() == [0, 2]
        assert set(np.asarray(est.predict_labels(arr(X, np.float64), n, d)).tolist()) <= {0, 2}
    lab = z.LogisticRegression()
    fit(lab, X, np.array([0.0, 2.0, 5.0, 0.0, 2.0, 5.0]), np.float32)
    assert lab.classes_() == [0, 2, 5] and lab.n_classes() == 3


# (class, kwargs, text) of hyperparameters refused at fit, after the uploads:
# the options and the out-of-range values the builders test.
BUILD_FAILURES = [
    ("Ridge", {"alpha": -1.0}, "estimator 'ridge': alpha = -1 is invalid (must be >= 0)"),
    ("Lasso", {"alpha": float("nan")}, "estimator 'lasso': alpha = NaN is invalid (must be >= 0)"),
    ("ElasticNet", {"alpha": -1.0, "l1_ratio": 2.0}, "estimator 'elastic_net': alpha = -1 is invalid (must be >= 0)"),
    ("ElasticNet", {"l1_ratio": 1.5},
     "estimator 'elastic_net': l1_ratio = 1.5 is invalid (must be 0 <= l1_ratio <= 1)"),
    ("LogisticRegression", {"C": 0.0}, "estimator 'logistic_regression': C = 0 is invalid (must be > 0)"),
    ("LinearSVC", {"C": -1.0}, "estimator 'linear_svc': C = -1 is invalid (must be > 0)"),
    ("LinearSVC", {"loss": "log"}, "estimator 'linear_svc': loss 'log' is not valid for this estimator"),
    ("LinearSVC", {"penalty": "elasticnet"}, "unknown penalty 'elasticnet (LinearSVC supports only l1/l2)'"),
    ("LinearSVR", {"epsilon": -0.1}, "estimator 'linear_svr': epsilon = -0.1 is invalid (must be >= 0)"),
    ("LinearSVR", {"loss": "hinge"}, "estimator 'linear_svr': loss 'hinge' is not valid for this estimator"),
    ("LinearSVR", {"penalty": "elasticnet"}, "unknown penalty 'elasticnet (LinearSVR supports only l1/l2)'"),
    ("MBSGDRegressor", {"loss": "log_loss"}, "estimator 'mbsgd_regressor': loss 'log' is not valid for this estimator"),
    ("MBSGDClassifier", {"loss": "squared_loss"},
     "estimator 'mbsgd_classifier': loss 'squared_error' is not valid for this estimator"),
    ("MBSGDClassifier", {"alpha": 0.0},
     "estimator 'mbsgd_classifier': alpha = 0 is invalid (must be > 0 with learning_rate 'optimal')"),
    ("MBSGDRegressor", {"alpha": 0.0, "learning_rate": "optimal"},
     "estimator 'mbsgd_regressor': alpha = 0 is invalid (must be > 0 with learning_rate 'optimal')"),
    ("MBSGDRegressor", {"alpha": -1.0, "learning_rate": "optimal"},
     "estimator 'mbsgd_regressor': alpha = -1 is invalid (must be >= 0)"),
    ("MBSGDRegressor", {"eta0": 0.0, "learning_rate": "constant"},
     "estimator 'mbsgd_regressor': eta0 = 0 is invalid (must be > 0)"),
    ("MBSGDRegressor", {"penalty": "elasticnet", "l1_ratio": 5.0},
     "estimator 'mbsgd_regressor': l1_ratio = 5 is invalid (must be 0 <= l1_ratio <= 1)"),
    ("MBSGDRegressor", {"power_t": float("inf")},
     "estimator 'mbsgd_regressor': power_t = inf is invalid (must be a finite value)"),
    ("MBSGDRegressor", {"epsilon": -1.0}, "estimator 'mbsgd_regressor': epsilon = -1 is invalid (must be >= 0)"),
    ("MBSGDRegressor", {"loss": "Hinge"}, "unknown loss 'Hinge'"),
    ("MBSGDRegressor", {"loss": "bad", "learning_rate": "bad"}, "unknown loss 'bad'"),
    ("MBSGDClassifier", {"penalty": "L2"}, "unknown penalty 'L2'"),
    ("MBSGDClassifier", {"learning_rate": "Optimal"}, "unknown learning_rate 'Optimal'"),
    ("LinearSVR", {"loss": ""}, "unknown loss ''"),
]


@pytest.mark.parametrize("name,kw,text", BUILD_FAILURES)
def test_hyperparameters_refused_at_fit(z, name, kw, text):
    est = getattr(z, name)(**kw)  # the constructor leaves these to the fit
    X, y = _tiny()
    with pytest.raises(ValueError) as e:
        fit(est, X, y, np.float64)
    assert str(e.value) == text
    assert not est.is_fitted()


INF, NAN = float("inf"), float("nan")
# (class, kwargs, text) of settings that the fit would take but that make no
# model: refused when the object is made, the first in parameter order.
SETTINGS_REFUSED = [
    ("Ridge", {"alpha": INF}, "estimator 'ridge': alpha = inf is invalid (must be finite and >= 0)"),
    ("Lasso", {"alpha": INF}, "estimator 'lasso': alpha = inf is invalid (must be finite and >= 0)"),
    ("Lasso", {"max_iter": 0}, "estimator 'lasso': max_iter = 0 is invalid (must be >= 1)"),
    ("Lasso", {"tol": NAN}, "estimator 'lasso': tol = NaN is invalid (must be finite and >= 0)"),
    ("ElasticNet", {"max_iter": 0, "tol": -1.0}, "estimator 'elastic_net': max_iter = 0 is invalid (must be >= 1)"),
    ("ElasticNet", {"tol": -0.5}, "estimator 'elastic_net': tol = -0.5 is invalid (must be finite and >= 0)"),
    ("LogisticRegression", {"C": INF}, "estimator 'logistic_regression': C = inf is invalid (must be finite and > 0)"),
    ("LogisticRegression", {"max_iter": 0}, "estimator 'logistic_regression': max_iter = 0 is invalid (must be >= 1)"),
    ("LogisticRegression", {"tol": INF}, "estimator 'logistic_regression': tol = inf is invalid (must be finite and >= 0)"),
    ("LinearSVC", {"C": INF}, "estimator 'linear_svc': C = inf is invalid (must be finite and > 0)"),
    ("LinearSVC", {"intercept_scaling": NAN},
     "estimator 'linear_svc': intercept_scaling = NaN is invalid (must be a finite value)"),
    ("LinearSVC", {"max_iter": 0}, "estimator 'linear_svc': max_iter = 0 is invalid (must be >= 1)"),
    ("LinearSVR", {"epsilon": INF, "C": INF}, "estimator 'linear_svr': C = inf is invalid (must be finite and > 0)"),
    ("LinearSVR", {"epsilon": INF}, "estimator 'linear_svr': epsilon = inf is invalid (must be finite and >= 0)"),
    ("LinearSVR", {"intercept_scaling": -INF},
     "estimator 'linear_svr': intercept_scaling = -inf is invalid (must be a finite value)"),
    ("LinearSVR", {"tol": -INF}, "estimator 'linear_svr': tol = -inf is invalid (must be finite and >= 0)"),
    ("MBSGDClassifier", {"alpha": INF}, "estimator 'mbsgd_classifier': alpha = inf is invalid (must be finite and >= 0)"),
    ("MBSGDClassifier", {"max_iter": 0}, "estimator 'mbsgd_classifier': max_iter = 0 is invalid (must be >= 1)"),
    ("MBSGDClassifier", {"eta0": INF}, "estimator 'mbsgd_classifier': eta0 = inf is invalid (must be finite and > 0)"),
    ("MBSGDClassifier", {"batch_size": 0}, "estimator 'mbsgd_classifier': batch_size = 0 is invalid (must be >= 1)"),
    ("MBSGDRegressor", {"tol": NAN}, "estimator 'mbsgd_regressor': tol = NaN is invalid (must be finite and >= 0)"),
    ("MBSGDRegressor", {"epsilon": INF}, "estimator 'mbsgd_regressor': epsilon = inf is invalid (must be finite and >= 0)"),
    # the option strings still wait for the fit
    ("MBSGDRegressor", {"loss": "bad", "max_iter": 0}, "estimator 'mbsgd_regressor': max_iter = 0 is invalid (must be >= 1)"),
]


@pytest.mark.parametrize("name,kw,text", SETTINGS_REFUSED)
def test_settings_refused_when_the_object_is_made(z, name, kw, text):
    with pytest.raises(ValueError) as e:
        getattr(z, name)(**kw)
    assert str(e.value) == text


@pytest.mark.parametrize("name,kw", [
    ("Ridge", {"alpha": 0.0}), ("Lasso", {"tol": 0.0, "max_iter": 1}), ("ElasticNet", {"alpha": -0.0, "tol": 0.0}),
    ("LogisticRegression", {"C": 1e300, "max_iter": 1}), ("LinearSVC", {"intercept_scaling": 0.0, "tol": 0.0}),
    ("LinearSVR", {"epsilon": 0.0, "max_iter": 1}), ("MBSGDClassifier", {"max_iter": 1, "batch_size": 1, "tol": 0.0}),
    ("MBSGDRegressor", {"eta0": 1e300, "learning_rate": "optimal", "epsilon": 1e300}),
])
def test_settings_at_their_bounds_are_accepted(z, name, kw):
    est = getattr(z, name)(**kw)
    assert not est.is_fitted()
    if name in ("Lasso", "MBSGDClassifier", "MBSGDRegressor"):  # one step still makes a model
        fit(est, *_tiny(), np.float64)
        assert est.is_fitted()


def test_fit_check_order(z, t):
    X, y = _tiny()
    # Option strings are parsed before the body: even a float64 fit on a device
    # without float64 reports the loss first.
    try:
        t.set_override("ZORV_CAP_F64", "0")
        with pytest.raises(ValueError, match="unknown loss 'nope'"):
            fit(z.MBSGDRegressor(loss="nope"), X, y, np.float64)
        with pytest.raises(ValueError) as e:  # numeric checks come after the guard
            fit(z.Ridge(alpha=-1.0), X, y, np.float64)
        assert "alpha" not in str(e.value)
    finally:
        t.set_override("ZORV_CAP_F64", None)
    with pytest.raises(ValueError, match="non-zero offset"):  # ... and after x's validation
        z.Ridge(alpha=-1.0).fit(pa.array([0.0] + X.ravel().tolist()).slice(1), arr(y, np.float64), 6, 2)
    with pytest.raises(TypeError) as e:
        z.Lasso().fit(arr(X, np.float32), arr(y, np.float64), 6, 2)
    assert str(e.value) == "y is Float64 but x is Float32: pass both in one width"
    with pytest.raises(TypeError, match="unsupported Arrow dtype Int32"):
        z.Lasso().fit(pa.array([1, 2], pa.int32()), arr(y, np.float64), 1, 2)
    with pytest.raises(TypeError, match="rows"):
        z.Lasso().fit(arr(X, np.float64), arr(y, np.float64), 6.0, 2)
    with pytest.raises(ValueError) as e:
        z.ElasticNet().fit(arr(X[:5], np.float64), arr(y, np.float64), 4, 3)
    assert str(e.value) == "estimator primitive error: primitive 'x' shape mismatch: rows(4) * cols(3) = 12 != len(10)"
    with pytest.raises(ValueError) as e:
        z.LinearSVR().fit(arr(X, np.float64), arr(y[:5], np.float64), 6, 2)
    assert str(e.value) == "estimator primitive error: primitive 'y' shape mismatch: rows(6) * cols(1) = 6 != len(5)"


# The family's own steps around the input check: the shape limits come before
# the float64 guard and the value checks, and the estimator is made (its
# settings judged in the data's units) before x and y take device memory.
LIMIT_FIRST = [
    ("LinearRegression", {}, 100, 65,
     "linear_regression fits at most 64 features when it has 65 to 256 rows, got 65 features on 100 rows"),
    ("Ridge", {}, 30, 65, "ridge fits at most 64 features, got 65"),
]


@pytest.mark.parametrize("name, kw, rows, cols, text", LIMIT_FIRST)
def test_shape_limits_come_before_the_guard_and_the_values(z, t, name, kw, rows, cols, text):
    X = np.random.default_rng(1).normal(size=(rows, cols))
    X[0, 0] = np.nan
    y = np.zeros(rows)
    with pytest.raises(ValueError) as e:
        fit(getattr(z, name)(**kw), X, y, np.float32)
    assert str(e.value) == text
    try:
        t.set_override("ZORV_CAP_F64", "0")
        with pytest.raises(ValueError) as e:
            fit(getattr(z, name)(**kw), X, y, np.float64)
        assert str(e.value) == text
    finally:
        t.set_override("ZORV_CAP_F64", None)


MADE_BEFORE_UPLOAD = [
    ("ElasticNet", {"l1_ratio": 2.0}, np.float64,
     "estimator 'elastic_net': l1_ratio = 2 is invalid (must be 0 <= l1_ratio <= 1)"),
    ("Ridge", {"alpha": 1e300}, np.float32, "estimator 'ridge': alpha = 1e+300 is outside float32's range: pass float64"),
    ("LogisticRegression", {"C": 1e-320}, np.float32,
     "estimator 'logistic_regression': C = 1e-320 is outside float32's range: pass float64"),
    ("MBSGDRegressor", {"eta0": 1e38, "learning_rate": "constant", "max_iter": 3}, np.float32,
     "estimator 'mbsgd_regressor': eta0 = 1e+38 is outside float32's range: pass float64"),
]


@pytest.mark.parametrize("name, kw, dt, text", MADE_BEFORE_UPLOAD)
def test_settings_are_judged_before_the_uploads(z, t, name, kw, dt, text):
    X, y = _tiny()
    with pytest.raises(ValueError) as e:
        fit(getattr(z, name)(**kw), X, y, dt)
    assert str(e.value) == text
    try:
        t.set_override("ZORV_CAP_MAX_BINDING", "16")  # x (12 values) cannot be uploaded
        with pytest.raises(ValueError, match="device_buffer"):
            fit(getattr(z, name)(), X, y, dt)
        with pytest.raises(ValueError) as e:
            fit(getattr(z, name)(**kw), X, y, dt)
        assert str(e.value) == text
    finally:
        t.set_override("ZORV_CAP_MAX_BINDING", None)


def test_constructor_conversions(z):
    assert z.ElasticNet(0.1, 0.9) is not None
    with pytest.raises(TypeError, match="argument 'alpha'"):
        z.ElasticNet(alpha="x")
    with pytest.raises(TypeError, match="argument 'loss'"):
        z.MBSGDClassifier(loss=None)
    with pytest.raises(TypeError, match="argument 'max_iter'"):
        z.MBSGDRegressor(max_iter=-1)
    with pytest.raises(TypeError, match="argument 'seed'"):
        z.MBSGDRegressor(seed=-1)
    with pytest.raises(TypeError, match="argument 'fit_intercept'"):
        z.LinearRegression(fit_intercept=1)
    with pytest.raises(TypeError):
        z.Ridge(bogus=1)
    assert z.LinearSVC(C=0.5).is_fitted() is False


def test_cut_intercept_and_epsilon_tube(z):
    X, y = load("diabetes", scale=True)
    est = fit(z.LinearSVR(intercept_scaling=0.0), X, y, np.float64)
    assert est.intercept_f64() == 0.0
    est = fit(z.LinearSVR(epsilon=1000.0), X, y, np.float64)  # every target inside the tube
    assert est.coef_f64() == [0.0] * X.shape[1] and est.intercept_f64() == 0.0
    a = fit(z.LinearSVC(loss="hinge", penalty="l1"), *_tiny(), np.float64)
    b = fit(z.LinearSVC(), *_tiny(), np.float64)
    assert a.coef_f64() == b.coef_f64()


# ---- device limits ------------------------------------------------------------------------------

def test_loop_budget_cuts_give_the_same_fits(z, t):
    # A tiny per-invocation loop budget cuts coordinate descent's column sums
    # (inside a column), the SGD steps (inside a minibatch) and the softmax
    # loss (inside its row blocks) into many launches; each resumes exactly.
    Xr, yr = load("diabetes", scale=True, rows=120)
    Xc, yc = load("iris", scale=True)
    Xc, yc = Xc[::2], yc[::2]

    def run():
        out = []
        out.append(fit(z.Lasso(alpha=0.1, tol=1e-8), Xr, yr, np.float32).coef_f32())
        out.append(fit(z.ElasticNet(alpha=0.1, tol=1e-8), Xr, yr, np.float64).coef_f64())
        out.append(fit(z.MBSGDRegressor(max_iter=2, batch_size=50, tol=1e-9, penalty="elasticnet"), Xr, yr,
                       np.float32).coef_f32())
        out.append(fit(z.LogisticRegression(max_iter=30), Xc, yc, np.float64).coef_f64())
        return out

    whole = run()
    try:
        t.set_override("ZORV_CAP_LOOP_BUDGET", "96")
        cut = run()
    finally:
        t.set_override("ZORV_CAP_LOOP_BUDGET", None)
    for a, b in zip(whole, cut):
        assert a == b


@pytest.mark.parametrize("dt,width", WIDTHS, ids=IDS)
@pytest.mark.parametrize("name,rows,kw", [
    ("iris", None, {}),                                    # 3 classes
    ("wine", None, {"fit_intercept": False}),              # 3 classes, no intercept
    ("breast_cancer", None, {"C": 0.5}),                   # binary
    ("digits", 400, {"C": 0.1, "max_iter": 60}),           # 10 classes, 64 features, some constant
])
def test_row_parallel_loss_gives_the_serial_fits_bits(z, t, name, rows, kw, dt, width):
    # Every objective evaluation through the row-parallel kernels against the
    # serial reference kernel: the whole L-BFGS run, so the coefficients and
    # intercepts must match bit for bit.
    X, y = load(name, scale=True, rows=rows)

    def run():
        est = fit(z.LogisticRegression(**kw), X, y, dt)
        return (np.array(coef(est, width)).view(np.uint8).tobytes(),
                np.array(getattr(est, "intercept_" + width)()).view(np.uint8).tobytes())

    parallel = run()
    try:
        t.set_override("ZORV_LR_SERIAL_LOSS", "1")
        serial = run()
    finally:
        t.set_override("ZORV_LR_SERIAL_LOSS", None)
    assert parallel == serial


def test_row_blocks_and_the_binding_limit(z, t):
    X, y = load("diabetes", scale=True)
    n, d = X.shape
    labels = (y > np.median(y)).astype(float)
    models = {"Ridge": fit(z.Ridge(), X, y, np.float32),
              "MBSGDRegressor": fit(z.MBSGDRegressor(max_iter=2), X, y, np.float32),
              "LogisticRegression": fit(z.LogisticRegression(), X, labels, np.float32),
              "LinearSVC": fit(z.LinearSVC(tol=1e-2), X, labels, np.float32)}
    xa = arr(X, np.float32)
    calls = [("Ridge", "predict_f32"), ("MBSGDRegressor", "predict_f32"), ("LogisticRegression", "predict_proba_f32"),
             ("LogisticRegression", "predict_labels"), ("LinearSVC", "predict_labels")]
    whole = [getattr(models[m], f)(xa, n, d) for m, f in calls]
    try:
        t.set_override("ZORV_CAP_MAX_BINDING", "1024")  # blocks of 25 rows of 10 floats
        blocks = [getattr(models[m], f)(xa, n, d) for m, f in calls]
        # A fit never splits its data (sizes no earlier test left in the pool).
        with pytest.raises(ValueError, match="device_buffer"):
            fit(z.Ridge(), X[:401], y[:401], np.float32)
        with pytest.raises(ValueError, match="device_buffer"):
            fit(z.LinearSVR(), X[:25], y[:25], np.float32)  # 25 x 10 fits, its 25 x 11 design does not
    finally:
        t.set_override("ZORV_CAP_MAX_BINDING", None)
    for a, b in zip(whole, blocks):
        assert list(a) == list(b)


def test_pool_stays_bounded_across_evaluations(z, t):
    # The objectives' per-evaluation uploads come from the pool and go back.
    X, y = load("iris", scale=True)
    fit(z.LogisticRegression(), X, y, np.float64)
    fit(z.LinearSVC(), X, (y > 0).astype(float), np.float64)
    counts = []
    for _ in range(3):
        fit(z.LogisticRegression(), X, y, np.float64)
        fit(z.LinearSVC(), X, (y > 0).astype(float), np.float64)
        counts.append(t.pool_stats()["free_buffers"])
    assert counts[0] == counts[1] == counts[2]


# ---- results that do not depend on the data's units -------------------------------------------
# Features ×s with C ×1/s² (and intercept_scaling ×s where the intercept is
# penalised) is the same problem in new units: its coefficients are the ×1
# ones ×1/s, its intercept and predictions the same.

def _separable():
    # 60 x 4, two classes split by a plane with a margin.
    rng = np.random.default_rng(0)
    X = rng.standard_normal((60, 4))
    return X, (X @ np.array([1.0, -2.0, 0.5, 1.5]) + 0.3 > 0).astype(float)


LBFGS_CASES = {
    "svc-separable": ("LinearSVC", _separable),
    "svc-breast_cancer": ("LinearSVC", lambda: load("breast_cancer", scale=True)),
    "svr-diabetes": ("LinearSVR", lambda: load("diabetes")),  # as shipped: columns of unit norm
    "logistic-iris": ("LogisticRegression", lambda: load("iris", scale=True)),
    "logistic-breast_cancer": ("LogisticRegression", lambda: load("breast_cancer", scale=True)),
}
UNIT_SCALES = [1e-8, 1.0, 1e8]


def _units_kw(cls, s):
    kw = {"C": 1.0 / s**2}
    if cls != "LogisticRegression":
        kw["intercept_scaling"] = s
    return kw


def _sklearn_reference(cls, X, y):
    """sklearn's tight fit at x1 as (coefficients, intercepts, score)."""
    if cls == "LinearSVC":
        ref = svm.LinearSVC(dual=False, tol=1e-12, max_iter=100000).fit(X, y)
    elif cls == "LinearSVR":
        ref = svm.LinearSVR(loss="squared_epsilon_insensitive", dual=False, tol=1e-12, max_iter=100000).fit(X, y)
    else:  # the two-row softmax of two classes is the binomial fit with twice C
        ref = lm.LogisticRegression(C=2.0 if len(np.unique(y)) == 2 else 1.0, tol=1e-12, max_iter=100000).fit(X, y)
    return np.ravel(ref.coef_), np.ravel(ref.intercept_), ref.score(X, y)


def _model(est, cls, width, X, y, s):
    """(coefficients x s, intercepts, score on the data it was fitted to) in sklearn's layout."""
    n, d = X.shape
    c = coef(est, width) * s
    b = np.atleast_1d(getattr(est, "intercept_" + width)())
    xa = arr(X * s, np.float32 if width == "f32" else np.float64)
    if cls == "LinearSVR":
        pred = np.asarray(getattr(est, "predict_" + width)(xa, n, d))
        score = 1.0 - ((y - pred) ** 2).sum() / ((y - y.mean()) ** 2).sum()
    else:
        score = (np.asarray(est.predict_labels(xa, n, d)) == y).mean()
    if cls == "LogisticRegression" and len(b) == 2:
        w = c.reshape(2, d)
        c, b = w[1] - w[0], b[1:] - b[:1]
    return c, b, score


@pytest.mark.parametrize("s", UNIT_SCALES)
@pytest.mark.parametrize("case", LBFGS_CASES)
def test_default_lbfgs_fits_agree_across_widths_and_units(z, case, s):
    # Default tol and max_iter: f32 fits what f64 fits, in any units, with
    # scikit-learn's accuracy / R² to 1e-3 (f32 LinearSVC() used to stop
    # "failed to converge" on the separable set).
    cls, data = LBFGS_CASES[case]
    X, y = data()
    _, _, want = _sklearn_reference(cls, X, y)
    got = {}
    for dt, width in WIDTHS:
        est = fit(getattr(z, cls)(**_units_kw(cls, s)), X * s, y, dt)
        got[width] = _model(est, cls, width, X, y, s)[2]
        assert got[width] == pytest.approx(want, abs=1e-3), width
    assert got["f32"] == pytest.approx(got["f64"], abs=1e-3)


# f64 reaches scikit-learn's optimum; f32 ends where its losses resolve no finer.
TIGHT_TOL = {"f64": (5e-5, 5e-5), "f32": (5e-3, 2e-3)}  # (coefficients, intercepts), relative


@pytest.mark.parametrize("dt,width", WIDTHS, ids=IDS)
@pytest.mark.parametrize("s", UNIT_SCALES)
@pytest.mark.parametrize("case", LBFGS_CASES)
def test_tight_lbfgs_fits_reach_the_optimum_in_any_units(z, case, s, dt, width):
    cls, data = LBFGS_CASES[case]
    X, y = data()
    wc, wb, _ = _sklearn_reference(cls, X, y)
    est = fit(getattr(z, cls)(tol=1e-10, max_iter=1000, **_units_kw(cls, s)), X * s, y, dt)
    c, b, _ = _model(est, cls, width, X, y, s)
    ct, bt = TIGHT_TOL[width]
    np.testing.assert_allclose(c, wc, rtol=0, atol=ct * np.abs(wc).max())
    np.testing.assert_allclose(b, wb, rtol=0, atol=bt * max(1.0, np.abs(wb).max()))


@pytest.mark.parametrize("dt,width", WIDTHS, ids=IDS)
@pytest.mark.parametrize("case", LBFGS_CASES)
def test_power_of_two_units_give_the_same_bits(z, case, dt, width):
    # Scaling by a power of two is exact, and so is every step of the fit.
    cls, data = LBFGS_CASES[case]
    X, y = data()
    base = _model(fit(getattr(z, cls)(**_units_kw(cls, 1.0)), X, y, dt), cls, width, X, y, 1.0)
    for s in (2.0**-27, 2.0**27):
        got = _model(fit(getattr(z, cls)(**_units_kw(cls, s)), X * s, y, dt), cls, width, X, y, s)
        assert got[0].tolist() == base[0].tolist() and got[1].tolist() == base[1].tolist(), s


@pytest.mark.parametrize("dt,width", WIDTHS, ids=IDS)
@pytest.mark.parametrize("s", [1e-8, 1e8])
def test_linear_svr_at_default_c_reaches_the_optimum_of_scaled_features(z, s, dt, width):
    # Features x1e-8 with the default C: each coefficient used to be hundreds
    # of times too small, returned as a success.
    X, y = load("diabetes")
    ref = svm.LinearSVR(loss="squared_epsilon_insensitive", dual=False, tol=1e-12, max_iter=100000).fit(X * s, y)
    est = fit(z.LinearSVR(tol=1e-10), X * s, y, dt)
    np.testing.assert_allclose(coef(est, width), ref.coef_, rtol=1e-2)
    assert getattr(est, "intercept_" + width)() == pytest.approx(ref.intercept_[0], rel=1e-6)


# The other linear models: the whole data set in new units (x and y ×s, the
# penalty ×s²) leaves the coefficients and R² alone. The minibatch-SGD
# models are held to f32 = f64 at x1 only: a fixed learning rate is not
# scale-free.
def _diabetes_std(rows=None):
    X, y = load("diabetes", scale=True, rows=rows)
    return X, y


OTHER_CASES = [
    ("LinearRegression", "gram", {}, _diabetes_std, UNIT_SCALES),
    ("LinearRegression", "svd", {}, lambda: _diabetes_std(200), UNIT_SCALES),  # up to 256 rows: the SVD route
    ("Ridge", "", {"alpha": 1.0}, _diabetes_std, UNIT_SCALES),
    ("Lasso", "", {"alpha": 1.0}, _diabetes_std, UNIT_SCALES),
    ("ElasticNet", "", {"alpha": 1.0, "l1_ratio": 0.5}, _diabetes_std, UNIT_SCALES),
    ("MBSGDRegressor", "", {}, _diabetes_std, [1.0]),
    ("MBSGDClassifier", "", {}, _separable, [1.0]),
]


def _other_params():
    for cls, route, kw, data, scales in OTHER_CASES:
        for s in scales:
            yield pytest.param(cls, kw, data, s, id="-".join(filter(None, [cls, route, f"{s:g}"])))


@pytest.mark.parametrize("cls,kw,data,s", list(_other_params()))
def test_other_linear_fits_agree_across_widths_and_units(z, cls, kw, data, s):
    X, y = data()
    n, d = X.shape
    kw = {k: (v * s * s if k == "alpha" else v) for k, v in kw.items()}
    ys = y if cls == "MBSGDClassifier" else y * s
    fits = {}
    for dt, width in WIDTHS:
        est = fit(getattr(z, cls)(**kw), X * s, ys, dt)
        xa = arr(X * s, dt)
        if cls == "MBSGDClassifier":
            score = (np.asarray(est.predict_labels(xa, n, d)) == y).mean()
        else:
            pred = np.asarray(getattr(est, "predict_" + width)(xa, n, d))
            score = 1.0 - ((ys - pred) ** 2).sum() / ((ys - ys.mean()) ** 2).sum()
        fits[width] = (coef(est, width), score)
    assert fits["f32"][1] == pytest.approx(fits["f64"][1], abs=1e-3)
    if s != 1.0:  # the x1 fit in the same width, unchanged by the units
        for dt, width in WIDTHS:
            base = fit(getattr(z, cls)(**{k: v / (s * s) if k == "alpha" else v for k, v in kw.items()}), X, y, dt)
            w = coef(base, width)
            np.testing.assert_allclose(fits[width][0], w, rtol=0, atol=1e-4 * np.abs(w).max())


# ---- the data's units, at the edges of both widths ----------------------------------------------
# Every class of the family normalises its data by powers of two and takes
# its settings to those units, so data in other units (x by a, y by b) with
# the settings in the same units give the x1 answer rescaled: coefficients
# by b/a, intercepts and predictions by b, labels and probabilities as they
# were; to 1e-4 (f32) and 1e-10 (f64) of the largest value, and bit for bit
# where the units are powers of two. A rescaled answer past the width is the
# range refusal instead. The settings in units (a, b): Ridge alpha·a², Lasso
# alpha·a·b, ElasticNet alpha·a² (x and y in one unit), C/a²,
# intercept_scaling·a, epsilon·b; the SGD steps keep their units without an
# intercept with eta0/a² and alpha·a² (squared losses; eta0·b/a² and
# alpha·a²/b for the epsilon-insensitive one), and with an intercept only
# when y alone moves (its step and the weights' cannot both keep theirs).
UNIT_SCALES_TABLE = {np.float32: [1e-30, 1e-20, 1e20, 1e30, 2.0**-100, 2.0**100],
                     np.float64: [1e-250, 1e-25, 1e25, 1e250, 2.0**-800, 2.0**800]}
UNIT_RTOL = {np.float32: 1e-4, np.float64: 1e-10}
# The logistic fit stops where its loss changes by less than 2^-46 of itself
# (f64) or at the resolution of its f32 loss: the x1 fit and one on data
# rounded in other units each end within ~1e-7 (f64) / ~5e-5 (f32) of the
# optimum, so they agree to twice that, not to the rounding of the data.
UNIT_RTOL_OF = {"LogisticRegression": {np.float32: 3e-4, np.float64: 2e-7}}
_SGD_STEPS = {"tol": 0.0, "max_iter": 5, "learning_rate": "constant"}
_TIGHT = {"tol": 1e-10, "max_iter": 1000}


def _same(s):
    return s, s


def _x_only(s):
    return s, 1.0


# (id, class, units (a, b) at s, settings at s)
UNIT_TABLE = [
    ("LinearRegression", "LinearRegression", _same, lambda s: {}),
    ("Ridge", "Ridge", _same, lambda s: {"alpha": 0.5 * s * s}),
    ("Ridge-y", "Ridge", lambda s: (1.0, s), lambda s: {"alpha": 0.5}),
    ("Lasso", "Lasso", _same, lambda s: {"alpha": 0.05 * s * s, "tol": 1e-8}),
    ("Lasso-alpha-0", "Lasso", _same, lambda s: {"alpha": 0.0, "tol": 1e-10}),
    ("Lasso-y-over-x", "Lasso", lambda s: (s, 1.0 / s), lambda s: {"alpha": 0.05, "tol": 1e-8}),
    ("ElasticNet", "ElasticNet", _same, lambda s: {"alpha": 0.05 * s * s, "l1_ratio": 0.3, "tol": 1e-8}),
    ("LinearSVR", "LinearSVR", _same,
     lambda s: {"C": 0.5 / s / s, "epsilon": 0.1 * s, "intercept_scaling": 2.0 * s, **_TIGHT}),
    ("LinearSVR-y", "LinearSVR", lambda s: (1.0, s), lambda s: {"C": 0.5, "epsilon": 0.1 * s, **_TIGHT}),
    ("LogisticRegression", "LogisticRegression", _x_only, lambda s: {"C": 0.5 / s / s, **_TIGHT}),
    ("LinearSVC", "LinearSVC", _x_only, lambda s: {"C": 0.5 / s / s, "intercept_scaling": 2.0 * s, **_TIGHT}),
    ("MBSGDRegressor", "MBSGDRegressor", _same,
     lambda s: {"fit_intercept": False, "alpha": 1e-3 * s * s, "eta0": 0.01 / s / s, **_SGD_STEPS}),
    ("MBSGDRegressor-epsilon", "MBSGDRegressor", _same,
     lambda s: {"loss": "epsilon_insensitive", "fit_intercept": False, "alpha": 1e-3 * s, "eta0": 0.01 / s,
                "epsilon": 0.1 * s, **_SGD_STEPS}),
    ("MBSGDRegressor-y", "MBSGDRegressor", lambda s: (1.0, s),
     lambda s: {"penalty": "l2", "learning_rate": "invscaling", "tol": 0.0, "max_iter": 5}),
    ("MBSGDClassifier", "MBSGDClassifier", _x_only,
     lambda s: {"fit_intercept": False, "alpha": 1e-3 * s * s, "eta0": 0.01 / s / s, **_SGD_STEPS}),
]
_UNIT_CASES = {case[0]: case for case in UNIT_TABLE}


def _unit_data(classify):
    rng = np.random.default_rng(11)
    X = 2.0 * rng.standard_normal((40, 4)) + 3.0
    y = X @ np.array([1.0, -2.0, 0.5, 3.0]) + 0.3 * rng.standard_normal(40)
    if classify:
        y = (y > np.median(y)).astype(np.float64)
    return X, y


def _unit_answers(z, case, dt, s):
    """Fits the case in units s: {answer: its values as given}."""
    _, cls, units, settings = _UNIT_CASES[case]
    a, b = units(s)
    classify = cls in CLASSIFIERS
    X, y = _unit_data(classify)
    width = "f32" if dt == np.float32 else "f64"
    n, d = X.shape
    est = getattr(z, cls)(**settings(s))
    fit(est, X * a, y if classify else y * b, dt)
    out = {"coef": coef(est, width), "intercept": getattr(est, "intercept_" + width)()}
    q = arr(X[:10] * a, dt)
    if classify:
        out["labels"] = est.predict_labels(q, 10, d)
        if hasattr(est, "predict_proba_" + width):
            out["proba"] = getattr(est, "predict_proba_" + width)(q, 10, d)
    else:
        out["predict"] = getattr(est, "predict_" + width)(q, 10, d)
    return {k: np.atleast_1d(np.asarray(v, float)) for k, v in out.items()}


_unit_base = {}


def _stated(v, base):
    """Whether a setting at units s is the x1 setting moved by its units: a
    double that is finite, and non-zero where the x1 one is."""
    return bool(np.isfinite(v)) and (v != 0.0 or base == 0.0)


def _range_refusal(text, est, dt):
    """The overflow or underflow refusal of `est` in `dt`, whatever it names."""
    under = overflow_text(est, dt, "\0").replace(" overflow in ", " underflow in ")
    return is_overflow_text(text, est, dt) or (text.startswith(under.split("\0")[0])
                                               and text.endswith(under.split("\0")[1]))


def _check_units(z, case, dt, s):
    """The x1 answer of `case` rescaled to units s, or the range refusal where
    the rescaled answer leaves the width (see the table above)."""
    _, cls, units, settings = _UNIT_CASES[case]
    at_one = settings(1.0)
    if not all(_stated(v, at_one[key]) for key, v in settings(s).items() if isinstance(v, float)):
        pytest.skip(f"the settings at x{s:g} leave the range of a double: the problem cannot be passed")
    if (case, dt) not in _unit_base:
        _unit_base[(case, dt)] = _unit_answers(z, case, dt, 1.0)
    base = _unit_base[(case, dt)]
    a, b = (np.longdouble(u) for u in units(s))  # long double: a/b may pass a double's range
    factors = {"coef": a / b, "intercept": 1 / b, "predict": 1 / b, "labels": 1, "proba": 1}
    # The x1 answers moved to these units, and whether any leaves the width.
    info = np.finfo(dt)
    outside = False
    for name, ref in base.items():
        moved = ref.astype(np.longdouble) / factors[name]
        moved = np.abs(moved[moved != 0])
        outside = outside or bool(np.any(moved > info.max) or np.any(moved < info.tiny))
    try:
        got = _unit_answers(z, case, dt, s)
    except ValueError as e:
        assert outside, f"x{s:g}: a representable answer refused: {e}"
        assert _range_refusal(str(e), SNAKE[cls], dt), str(e)
        return None
    assert not outside, f"x{s:g}: an answer past the width came back"
    exact = math.frexp(s)[0] == 0.5
    rtol = UNIT_RTOL_OF.get(case, UNIT_RTOL)[dt]
    # An intercept is judged against the answers it offsets (the predictions,
    # a classifier's margins on the query rows): an intercept near 0 has no
    # digits of its own to keep.
    X, _ = _unit_data(cls in CLASSIFIERS)
    w, icpt = base["coef"].reshape(-1, X.shape[1]), base["intercept"]
    offsets = max(np.abs(icpt).max(), np.abs(X[:10] @ w.T + icpt).max())
    for name, ref in base.items():
        g = (got[name].astype(np.longdouble) * factors[name]).astype(np.float64)
        if name == "labels" or exact:
            assert g.tolist() == ref.tolist(), f"x{s:g} {name}: {g} != {ref}"
            continue
        scale = offsets if name == "intercept" else np.abs(ref).max()
        err = np.abs(g - ref).max() / max(scale, 1e-300)
        assert err <= rtol, f"x{s:g} {name}: {err:.2e}"
    return got


_UNIT_POINTS = [(dt, s) for dt in (np.float32, np.float64) for s in UNIT_SCALES_TABLE[dt]]


@pytest.mark.parametrize("dt,s", _UNIT_POINTS, ids=[f"{'f32' if dt == np.float32 else 'f64'}-x{s:.3g}"
                                                    for dt, s in _UNIT_POINTS])
@pytest.mark.parametrize("case", list(_UNIT_CASES))
def test_units_give_the_rescaled_answer_or_the_range_refusal(z, case, dt, s):
    _check_units(z, case, dt, s)


# Faults seen before the family took its data's units: each answered all
# zeros, or refused a units problem as one of iterations.
@pytest.mark.parametrize("case,dt,s", [
    ("Lasso", np.float32, 1e-25), ("Lasso", np.float32, 3e30), ("ElasticNet", np.float32, 1e-25),
    ("ElasticNet", np.float32, 3e30), ("Lasso-alpha-0", np.float64, 1e-200), ("LinearSVR", np.float32, 1e-30),
], ids=["lasso-f32-1e-25", "lasso-f32-3e30", "enet-f32-1e-25", "enet-f32-3e30", "lasso-f64-1e-200",
        "svr-f32-1e-30"])
def test_units_that_gave_zero_coefficients_or_no_convergence(z, case, dt, s):
    got = _check_units(z, case, dt, s)
    assert got is not None and np.all(got["coef"] != 0)


def _host_sgd(X, y, alpha, eta, epochs):
    """Batch-1 SGD on squared error with an L2 penalty, a constant rate and an
    intercept, in f64, in the order of the device's steps (no clip)."""
    n, d = X.shape
    w, b = np.zeros(d), 0.0
    decay = 1.0 - eta * alpha
    for _ in range(epochs):
        for i in range(n):
            acc = 0.0
            for j in range(d):
                acc = acc + X[i, j] * w[j]
            g = (acc + b) - y[i]
            for j in range(d):
                w[j] = (w[j] - eta * (0.0 + g * X[i, j])) * decay
            b = b - eta * (0.0 + g)
    return w, b


@pytest.mark.parametrize("s", [1.0, 2.0**90, 1e25])
def test_sgd_regressor_steps_as_given_in_any_units(z, s):
    # x and y in units s with alpha·s² and eta0/s²: the weights' steps keep
    # their units and the intercept's do not (it learns s² times slower), so
    # this is not the x1 problem, and the fit is the one of the steps as
    # given. At x2^90 the derivative used to be clipped at 1e12 in the
    # data's units: coefficients 1e-15 where the steps give ~1.
    X, y = _unit_data(False)
    alpha, eta = 1e-4 * s * s, 0.01 / s / s
    est = fit(z.MBSGDRegressor(alpha=alpha, eta0=eta, learning_rate="constant", tol=0.0, max_iter=5), X * s, y * s,
              np.float64)
    w, b = _host_sgd(X * s, y * s, alpha, eta, 5)
    np.testing.assert_allclose(coef(est, "f64"), w, rtol=1e-12)
    assert est.intercept_f64() == pytest.approx(b, rel=1e-12)
    assert np.abs(w - [1.0, -2.0, 0.5, 3.0]).max() < 0.1


def test_logistic_regression_with_a_penalty_below_a_double_still_fits(z):
    # Features x1e200 with C = 1: in the data's units the penalty is 2^-1328
    # of the loss, none a double can hold; the fit is the unpenalised one and
    # separates these labels as the x1 fit at C = 1e300 does ("failed to
    # converge" before).
    X, y = _unit_data(True)
    n, d = X.shape
    for s, c in ((1e200, 1.0), (1.0, 1e300)):
        est = fit(z.LogisticRegression(C=c), X * s, y, np.float64)
        assert np.array_equal(np.asarray(est.predict_labels(arr(X * s, np.float64), n, d), float), y), s
        assert np.all(np.isfinite(coef(est, "f64") * s))


# Settings whose value in the data's units the fit's width cannot hold, the
# first in parameter order; the value named is the one passed.
def _outside(est, name, v):
    return f"estimator '{est}': {name} = {v} is outside float32's range: pass float64"


def _settings_range(est, dt, under=False):
    return overflow_text(est, dt, "the settings in these units").replace(
        " overflow in ", " underflow in " if under else " overflow in ")


SETTINGS_IN_UNITS = [  # (class, settings, width, x's units, y's units, refusal)
    ("Ridge", {"alpha": 1e42}, np.float32, 1.0, 1.0, _outside("ridge", "alpha", "1e+42")),
    ("Ridge", {"alpha": 1e300}, np.float64, 1e-200, 1.0, _settings_range("ridge", np.float64)),
    ("Lasso", {"alpha": 1e42}, np.float32, 1.0, 1.0, _outside("lasso", "alpha", "1e+42")),
    ("ElasticNet", {"alpha": 1.0}, np.float32, 1e-25, 1e-25, _outside("elastic_net", "alpha", "1")),
    ("LogisticRegression", {"C": 1.0}, np.float32, 1e20, 1.0, _outside("logistic_regression", "C", "1")),
    ("LogisticRegression", {"C": 1.0}, np.float32, 1e-20, 1.0, _outside("logistic_regression", "C", "1")),
    ("LogisticRegression", {"C": 1e-300}, np.float64, 1e-10, 1.0,
     _settings_range("logistic_regression", np.float64, True)),
    ("LinearSVC", {"C": 1.0}, np.float64, 1e-200, 1.0, _settings_range("linear_svc", np.float64, True)),
    ("LinearSVC", {"C": 1.0}, np.float64, 1e200, 1.0, _settings_range("linear_svc", np.float64)),
    ("LinearSVC", {"intercept_scaling": 1e30}, np.float32, 1e-10, 1.0,
     _outside("linear_svc", "intercept_scaling", "1e+30")),
    ("LinearSVR", {"C": 1.0, "epsilon": 1e300}, np.float64, 1e-200, 1e-200,
     _settings_range("linear_svr", np.float64, True)),
    ("LinearSVR", {"epsilon": 1e300}, np.float64, 1.0, 1e-200, _settings_range("linear_svr", np.float64)),
    ("MBSGDRegressor", {"eta0": 1e30, "learning_rate": "constant"}, np.float32, 1e5, 1.0,
     _outside("mbsgd_regressor", "eta0", "1e+30")),
    ("MBSGDRegressor", {"loss": "epsilon_insensitive", "epsilon": 1e30}, np.float32, 1.0, 1e-10,
     _outside("mbsgd_regressor", "epsilon", "1e+30")),
    ("MBSGDClassifier", {"eta0": 1e30, "learning_rate": "constant"}, np.float32, 1e5, 1.0,
     _outside("mbsgd_classifier", "eta0", "1e+30")),
    # A penalty that outweighs the loss beyond what the width resolves: no
    # step of the fit can show, and its zero start is no minimiser.
    ("LogisticRegression", {}, np.float64, 1e-20, 1.0, _settings_range("logistic_regression", np.float64, True)),
    ("LinearSVC", {}, np.float64, 1e-100, 1.0, _settings_range("linear_svc", np.float64, True)),
]


@pytest.mark.parametrize("name,kw,dt,a,b,text", SETTINGS_IN_UNITS)
def test_settings_the_width_cannot_hold_in_the_datas_units_are_refused(z, name, kw, dt, a, b, text):
    X, y = _unit_data(name in CLASSIFIERS)
    est = getattr(z, name)(**kw)
    with pytest.raises(ValueError) as e:
        fit(est, X * a, y if name in CLASSIFIERS else y * b, dt)
    assert str(e.value) == text
    assert not est.is_fitted()


@pytest.mark.parametrize("name", ["Lasso", "ElasticNet"])
def test_a_penalty_past_a_double_gives_zero_coefficients(z, name):
    # alpha·n past the range of a double holds every coefficient at 0 (it
    # used to be "failed to converge"); the intercept is the mean of y.
    X, y = _unit_data(False)
    est = fit(getattr(z, name)(alpha=1e307), X, y, np.float64)
    assert coef(est, "f64").tolist() == [0.0] * 4
    assert est.intercept_f64() == pytest.approx(y.mean(), rel=1e-15)


# ---- columns in mixed units (f64) --------------------------------------------------------------
# One column x1e-30, one x1e30, one as it is: the normalised fit must still
# solve the penalised problem as given (each coefficient measured against its
# column: v_j = coef_j·unit_j), against scikit-learn or a host solve of the
# same objective in the column-free variables v.
MIXED_UNITS = np.array([1e-30, 1e30, 1.0])


def _mixed_data(classify):
    rng = np.random.default_rng(5)
    X0 = 2.0 * rng.standard_normal((60, 3)) + 1.0
    y = X0 @ np.array([1.0, -2.0, 0.5]) + 0.3 * rng.standard_normal(60)
    if classify:
        y = (y > np.median(y)).astype(np.float64)
    return X0, y


def _newton(grad_hess, v, steps=100):
    """Newton's method with halving on a convex objective given as
    v -> (value, gradient, Hessian)."""
    for _ in range(steps):
        f, g, h = grad_hess(v)
        step = np.linalg.solve(h, g)
        t = 1.0
        while grad_hess(v - t * step)[0] > f and t > 1e-12:
            t *= 0.5
        v = v - t * step
        if np.abs(t * step).max() <= 1e-15 * max(np.abs(v).max(), 1.0):
            break
    return v


def _mixed_reference(name, X0, y, u):
    """(v, intercept) of the fit on x = X0·u: v_j = coef_j·u_j."""
    n, d = X0.shape
    X = X0 * u
    if name in ("Ridge", "Lasso", "ElasticNet"):
        kw = {"Ridge": {"alpha": 1.0, "solver": "cholesky"}, "Lasso": {"alpha": 0.05, "tol": 1e-13, "max_iter": 10**6},
              "ElasticNet": {"alpha": 0.05, "l1_ratio": 0.3, "tol": 1e-13, "max_iter": 10**6}}[name]
        with warnings.catch_warnings():  # XᵀX spans 1e120: scipy says so, the solve is still accurate
            warnings.simplefilter("ignore")
            ref = getattr(lm, name)(**kw).fit(X, y)
        return ref.coef_ * u, ref.intercept_
    pen = np.append(1.0 / u**2, 1.0)  # ½‖w‖² in v (the SVMs' intercept weight last)
    Xa = np.column_stack([X0, np.ones(n)])
    if name == "LinearSVR":  # epsilon 0: C·Σ r² exactly
        c = 0.5
        v = np.linalg.solve(np.diag(pen) + 2 * c * Xa.T @ Xa, 2 * c * Xa.T @ y)
        return v[:d], v[d]
    t = 2 * y - 1
    if name == "LinearSVC":
        c = 0.5

        def obj(v):
            m = 1 - t * (Xa @ v)
            on = m > 0
            f = 0.5 * pen @ v**2 + c * (m[on] ** 2).sum()
            g = pen * v - 2 * c * Xa[on].T @ (t[on] * m[on])
            return f, g, np.diag(pen) + 2 * c * Xa[on].T @ Xa[on]
        v = _newton(obj, np.zeros(d + 1))
        return v[:d], v[d]
    # LogisticRegression: the two-row softmax is the binomial fit with twice C;
    # ‖β‖²/(4C) with β = v / u, the intercept unpenalised.
    c = 0.5
    pen = np.append(1.0 / (2 * c * u**2), 0.0)

    def obj(v):
        m = t * (Xa @ v)
        p = 1 / (1 + np.exp(m))
        f = np.logaddexp(0, -m).sum() + 0.5 * pen @ v**2
        g = -Xa.T @ (t * p) + pen * v
        return f, g, (Xa.T * (p * (1 - p))) @ Xa + np.diag(pen)
    v = _newton(obj, np.zeros(d + 1))
    return v[:d], v[d]


MIXED = {"Ridge": ({"alpha": 1.0}, 1e-9), "Lasso": ({"alpha": 0.05, "tol": 1e-12}, 1e-9),
         "ElasticNet": ({"alpha": 0.05, "l1_ratio": 0.3, "tol": 1e-12}, 1e-9),
         "LinearSVR": ({"C": 0.5, **_TIGHT}, 1e-9), "LinearSVC": ({"C": 0.5, **_TIGHT}, 1e-8),
         "LogisticRegression": ({"C": 0.5, **_TIGHT}, 1e-6)}


@pytest.mark.parametrize("name", list(MIXED))
def test_columns_in_mixed_units_solve_the_problem_as_given(z, name):
    kw, rtol = MIXED[name]
    classify = name in CLASSIFIERS
    X0, y = _mixed_data(classify)
    want_v, want_b = _mixed_reference(name, X0, y, MIXED_UNITS)
    est = fit(getattr(z, name)(**kw), X0 * MIXED_UNITS, y, np.float64)
    c = coef(est, "f64")
    b = np.atleast_1d(est.intercept_f64())
    if name == "LogisticRegression":
        w = c.reshape(2, 3)
        c, b = w[1] - w[0], b[1:] - b[:1]
    v = c * MIXED_UNITS
    np.testing.assert_allclose(v, want_v, rtol=0, atol=rtol * np.abs(want_v).max())
    offsets = max(abs(want_b), np.abs(X0 @ want_v).max())
    assert abs(b[0] - want_b) <= rtol * offsets


@pytest.mark.parametrize("name", ["MBSGDRegressor", "MBSGDClassifier"])
def test_sgd_on_columns_in_mixed_units_takes_scikit_learns_steps(z, name):
    # The steps as given (a constant rate that the x1e30 column can take):
    # each coefficient, however small its column leaves it, and the
    # intercept are scikit-learn's own epochs.
    classify = name in CLASSIFIERS
    X0, y = _mixed_data(classify)
    X = X0 * MIXED_UNITS
    kw = {"learning_rate": "constant", "eta0": 0.01 / np.abs(X).max() ** 2, "alpha": 1e-4, "max_iter": 5}
    cls = lm.SGDClassifier if classify else lm.SGDRegressor
    ref = cls(shuffle=False, tol=None, **kw).fit(X, y)
    est = fit(getattr(z, name)(tol=0.0, **kw), X, y, np.float64)
    np.testing.assert_allclose(coef(est, "f64"), ref.coef_.ravel(), rtol=1e-9)
    assert est.intercept_f64() == pytest.approx(ref.intercept_[0], rel=1e-9)

