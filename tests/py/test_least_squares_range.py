"""Least squares, Ridge and KernelRidge across the float range: data in tiny
units on both LinearRegression routes, the single-precision Gram route on
ill-conditioned problems (scikit-learn's digits, offset columns up to
cond(X) = 1e5, a repeated column) against the f64 answer, least squares on
columns in far-apart units against the exact fit, one huge value among
ordinary ones, and the texts of singular systems. References: scikit-learn,
NumPy and a host solve in long double."""
import math

import numpy as np
import pytest
from recipes import arr, overflow_text
from sklearn import datasets
from sklearn import linear_model as lm

F32, F64 = np.float32, np.float64


def width(dt):
    return "f32" if dt == F32 else "f64"


def seen(a, dt):
    """The values the model sees in width dt, in long double."""
    return np.asarray(a, dtype=dt).astype(np.longdouble)


def solve_ld(a, b):
    """a⁻¹·b by Gaussian elimination with partial pivoting, in long double."""
    a, b = a.astype(np.longdouble).copy(), b.astype(np.longdouble).copy()
    n = len(b)
    for c in range(n):
        p = c + int(np.argmax(np.abs(a[c:, c])))
        a[[c, p]], b[[c, p]] = a[[p, c]], b[[p, c]]
        for r in range(c + 1, n):
            f = a[r, c] / a[c, c]
            a[r, c:] -= f * a[c, c:]
            b[r] -= f * b[c]
    x = np.zeros(n, dtype=np.longdouble)
    for i in range(n - 1, -1, -1):
        x[i] = (b[i] - a[i, i + 1:] @ x[i + 1:]) / a[i, i]
    return x


def ridge_ld(X, y, alpha):
    """Ridge weights and intercept of X, y (long double) with an intercept."""
    xm, ym = X.mean(0), y.mean()
    xc, yc = X - xm, y - ym
    w = solve_ld(xc.T @ xc + alpha * np.eye(X.shape[1], dtype=np.longdouble), xc.T @ yc)
    return w, ym - xm @ w


# ---- LinearRegression on data in tiny units ----------------------------------------------

# 200 rows take the direct SVD route, 400 the Gram+eig route.
TINY = [(rows, dt, s) for rows in (200, 400) for dt in (F32, F64) for s in (1e-10, 1e-12)] + \
       [(rows, F64, 1e-20) for rows in (200, 400)]


@pytest.mark.parametrize("rows,dt,scale", TINY, ids=[f"{r}-{width(d)}-{s:g}" for r, d, s in TINY])
def test_linear_regression_in_tiny_units(z, rows, dt, scale):
    # x and y both in units of `scale`: the coefficients are those of the
    # data in units of 1, the intercept is in units of `scale`.
    rng = np.random.default_rng(3)
    X = (rng.standard_normal((rows, 5)) + [0.0, 1.0, -1.0, 2.0, 0.5]) * scale
    y = X @ np.array([1.0, -2.0, 3.0, 0.5, 4.0]) + (0.1 * rng.standard_normal(rows) + 3.0) * scale
    Xs, ys = seen(X, dt).astype(F64), seen(y, dt).astype(F64)
    ref = lm.LinearRegression().fit(Xs, ys)
    est = z.LinearRegression()
    assert est.fit(arr(X, dt), arr(y, dt), rows, 5) is None
    w = width(dt)
    tol = 1e-4 if dt == F32 else 1e-9
    coef = np.array(getattr(est, "coef_" + w)())
    np.testing.assert_allclose(coef, ref.coef_, rtol=0, atol=tol * np.abs(ref.coef_).max())
    assert getattr(est, "intercept_" + w)() == pytest.approx(ref.intercept_, rel=0, abs=tol * 3.0 * scale)


# ---- the single-precision Gram route on an ill-conditioned problem ----------------------

def test_linear_regression_f32_gram_route_follows_the_condition_of_the_data(z):
    # digits (1797 x 64, cond(X) about 659) takes the Gram+eig route; solved
    # through XᵀX alone, f32 would carry cond(X)²·eps (about 2e-2).
    X, y = datasets.load_digits(return_X_y=True)
    X, y = X.astype(F64), y.astype(F64)
    n, d = X.shape
    ref = lm.LinearRegression().fit(X, y).predict(X)
    got = {}
    for dt in (F32, F64):
        est = z.LinearRegression()
        assert est.fit(arr(X, dt), arr(y, dt), n, d) is None
        got[dt] = np.asarray(getattr(est, "predict_" + width(dt))(arr(X, dt), n, d), dtype=F64)
    assert np.abs(got[F64] - ref).max() <= 1e-9 * y.std()
    assert np.abs(got[F32] - ref).max() <= 1e-4 * y.std()


# ---- f32 least squares against the f64 answer, design by design -------------------------

def _offset_x(spread, n=300, d=10):
    """A column of ones beside d − 1 columns with offsets in [−4, 4] whose
    centred part has singular values 10^0 .. 10^-spread (times √n)."""
    rng = np.random.default_rng(7)
    u = rng.standard_normal((n, d - 1))
    u = np.linalg.qr(u - u.mean(0))[0]
    v = np.linalg.qr(rng.standard_normal((d - 1, d - 1)))[0]
    w = u @ np.diag(np.logspace(0, -spread, d - 1)) @ v.T * np.sqrt(n)
    return np.column_stack([np.ones(n), w + rng.uniform(-4, 4, d - 1)]).astype(F32).astype(F64)


def _fit_cond(X, fit_intercept):
    """The condition number of the matrix the fit solves with: X itself, or X
    centred without its ones column (which centres to zero)."""
    return np.linalg.cond(X[:, 1:] - X[:, 1:].mean(0) if fit_intercept else X)


def offset_design(cond, fit_intercept):
    """An offset-column design whose _fit_cond is `cond` (bisection on the spread)."""
    lo, hi = 0.0, np.log10(cond)
    for _ in range(40):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if _fit_cond(_offset_x(mid), fit_intercept) < cond else (lo, mid)
    X = _offset_x(lo)
    rng = np.random.default_rng(int(np.log10(cond)))
    return X, X @ rng.standard_normal(X.shape[1]) + 0.1 * rng.standard_normal(X.shape[0])


def digits_design(fit_intercept):
    X, y = datasets.load_digits(return_X_y=True)  # 1797 x 64, three columns all zeros
    return X.astype(F64), y.astype(F64)


def repeated_column_design(fit_intercept):
    rng = np.random.default_rng(3)
    X = rng.standard_normal((300, 10)) + rng.uniform(-3, 3, 10)
    X[:, 6] = X[:, 2]
    return X, X @ rng.standard_normal(10) + 0.1 * rng.standard_normal(300)


def lstsq_f64(X, y, fit_intercept):
    """Minimum-norm least squares in f64 (NumPy): weights and intercept."""
    xm, ym = (X.mean(0), y.mean()) if fit_intercept else (np.zeros(X.shape[1]), 0.0)
    w = np.linalg.lstsq(X - xm, y - ym, rcond=None)[0]
    return w, ym - xm @ w


DESIGNS = [("digits", digits_design)] + \
          [(f"offset-cond{c:g}", lambda fi, c=c: offset_design(c, fi)) for c in (1e3, 1e4, 1e5)] + \
          [("repeated-column", repeated_column_design)]
# "wide": the device's own path (f64 sums where the device has 64-bit floats);
# "f32-only": the same fit with the device's float64 hidden.
DEVICE = ["wide", "f32-only"]


@pytest.mark.parametrize("device", DEVICE)
@pytest.mark.parametrize("fit_intercept", [True, False], ids=["intercept", "no-intercept"])
@pytest.mark.parametrize("name,design", DESIGNS, ids=[d[0] for d in DESIGNS])
def test_linear_regression_f32_gram_route_matches_the_f64_answer(z, t, name, design, fit_intercept, device):
    # More than 256 rows: the Gram route. The f32 fit of the f32 data must
    # predict within max(1e-4, 3 × scikit-learn's own f32 error)·std(y) of the
    # f64 least-squares answer of the same data; a repeated column splits its
    # weight evenly (the minimum-norm solution).
    X, y = design(fit_intercept)
    X, y = X.astype(F32), y.astype(F32)
    X64, y64 = X.astype(F64), y.astype(F64)
    n, d = X.shape
    w_ref, b_ref = lstsq_f64(X64, y64, fit_intercept)
    ref = X64 @ w_ref + b_ref
    sk = lm.LinearRegression(fit_intercept=fit_intercept).fit(X, y).predict(X).astype(F64)
    bound = max(1e-4, 3.0 * np.abs(sk - ref).max() / y64.std())
    est = z.LinearRegression(fit_intercept=fit_intercept)
    try:
        if device == "f32-only":
            t.set_override("ZORV_CAP_F64", "0")
        assert est.fit(arr(X, F32), arr(y, F32), n, d) is None
    finally:
        t.set_override("ZORV_CAP_F64", None)
    pred = np.asarray(est.predict_f32(arr(X, F32), n, d), dtype=F64)
    assert np.abs(pred - ref).max() <= bound * y64.std()
    coef = np.array(est.coef_f32(), dtype=F64)
    # Columns that centre to zeros (all zeros; with an intercept, any constant)
    # drop out: their weight is 0.
    zero = np.all(X == X[0], axis=0) if fit_intercept else ~X.any(axis=0)
    assert np.all(coef[zero] == 0.0)
    if name == "repeated-column":
        assert coef[6] == pytest.approx(coef[2], rel=1e-4)
        np.testing.assert_allclose(coef, w_ref, rtol=0, atol=1e-4 * np.abs(w_ref).max())


@pytest.mark.parametrize("device", DEVICE)
def test_linear_regression_f32_coefficients_past_the_range_are_refused_on_both_paths(z, t, device):
    # Weights of 2e39 do not fit in float32: the same refusal whichever sums
    # the Gram route forms, and the object stays unfitted.
    rng = np.random.default_rng(6)
    X = 0.01 * rng.standard_normal((400, 5))
    y = X @ np.full(5, 2e39)
    est = z.LinearRegression()
    try:
        if device == "f32-only":
            t.set_override("ZORV_CAP_F64", "0")
        with pytest.raises(ValueError) as e:
            est.fit(arr(X, F32), arr(y, F32), 400, 5)
    finally:
        t.set_override("ZORV_CAP_F64", None)
    assert str(e.value) == overflow_text("linear_regression", F32, "the coefficients")
    assert not est.is_fitted()


# ---- columns in far-apart units -------------------------------------------------------------
# Least squares does not depend on any one column's units: whatever the units,
# the fit is the exact least-squares fit wherever the design with its centred
# columns scaled to unit norm is well conditioned (all of these: cond < 4),
# within 1e-4·std(y) (f32) and 1e-8·std(y) (f64) in its predictions and its
# weights of the unit-norm columns. A relative cut-off on the raw columns
# drops the direction of a column in small units (scikit-learn does: 0.5 to
# 2·std(y) off here). Designs with a repeated or a zero column keep the
# minimum-norm answer: the repeated pair splits its weight, the zero column
# gets none, and so does a constant column with an intercept (its centred
# values are zeros up to the rounding of its mean, which scaling must not
# make a direction).

LD = np.longdouble
FAR_TOL = {F32: 1e-4, F64: 1e-8}


def far_apart(name, rows, dt):
    """(X, y) of one design: ordinary columns (offset, some correlated) in the
    units of `name`."""
    rng = np.random.default_rng([rows, len(name)])
    if name == "five-units":
        Z = rng.standard_normal((rows, 5)) + [0.0, 1.0, -1.0, 2.0, 0.5]
        units = [1e-6, 1e6, 1.0, 1e-3, 1e4]
    elif name == "correlated":
        mix = np.eye(4) + np.diag([0.8, 0.8, 0.8], 1)
        Z = rng.standard_normal((rows, 4)) @ mix + [3.0, -2.0, 0.0, 1.0]
        units = [1e8, 1e-8, 1e3, 1e-2]
    elif name == "far":  # past the range of the squares of one width's sums
        Z = rng.standard_normal((rows, 3)) + [1.0, 0.0, -2.0]
        units = [1e-22, 1e12, 1.0] if dt == F32 else [1e-170, 1e150, 1.0]
    else:
        Z = rng.standard_normal((rows, 5)) + [1.0, 0.0, 0.0, 0.0, 2.0]
        if name == "repeated-column":
            Z[:, 2] = Z[:, 0]
        elif name == "zero-column":
            Z[:, 2] = 0.0
        else:  # "constant-column"
            Z[:, 2] = 0.1
        units = [1e-6, 1e6, 1e-6, 1.0, 1e3]
    y = Z @ rng.standard_normal(Z.shape[1]) + 0.1 * rng.standard_normal(rows) + 5.0
    return (Z * units).astype(dt), y.astype(dt)


def exact_fit(X, y, fit_intercept):
    """The minimum-norm least-squares fit of X, y: centred in long double, each
    column scaled to unit norm (a zero column left alone), solved by NumPy in
    float64 and mapped back. Weights, intercept and the column norms."""
    Xl, yl = X.astype(LD), y.astype(LD)
    xm, ym = (Xl.mean(0), yl.mean()) if fit_intercept else (np.zeros(X.shape[1], dtype=LD), LD(0))
    xc = Xl - xm
    if fit_intercept:
        xc[:, np.all(X == X[0], axis=0)] = 0  # constant columns centre to zeros
    norm = np.sqrt((xc ** 2).sum(0))
    norm[norm == 0] = 1
    v = np.linalg.lstsq((xc / norm).astype(F64), (yl - ym).astype(F64), rcond=None)[0]
    w = v.astype(LD) / norm
    return w, ym - xm @ w, norm


def check_exact_fit(est, X, y, fit_intercept):
    """The fitted `est` against exact_fit: its predictions on X and its weights
    of the unit-norm columns."""
    dt = X.dtype.type
    n, d = X.shape
    tol = FAR_TOL[dt]
    w, b, norm = exact_fit(X, y, fit_intercept)
    pred = np.asarray(getattr(est, "predict_" + width(dt))(arr(X, dt), n, d), dtype=F64)
    ref = (X.astype(LD) @ w + b).astype(F64)
    assert np.abs(pred - ref).max() <= tol * y.astype(F64).std()
    coef = np.array(getattr(est, "coef_" + width(dt))(), dtype=LD)
    v, v_ref = (coef * norm).astype(F64), (w * norm).astype(F64)
    np.testing.assert_allclose(v, v_ref, rtol=0, atol=tol * np.abs(v_ref).max())
    return coef.astype(F64)


FAR = ["five-units", "correlated", "far", "repeated-column", "zero-column", "constant-column"]
# 200 rows take the direct SVD route, 600 the Gram+eig route.
FAR_CASES = [(name, rows, dt, fi) for name in FAR for rows in (200, 600) for dt in (F32, F64) for fi in (True, False)]


@pytest.mark.parametrize("name,rows,dt,fit_intercept", FAR_CASES,
                         ids=[f"{m}-{r}-{width(d)}-{'icpt' if f else 'origin'}" for m, r, d, f in FAR_CASES])
def test_least_squares_on_columns_in_far_apart_units(z, name, rows, dt, fit_intercept):
    X, y = far_apart(name, rows, dt)
    est = z.LinearRegression(fit_intercept=fit_intercept)
    assert est.fit(arr(X, dt), arr(y, dt), rows, X.shape[1]) is None
    coef = check_exact_fit(est, X, y, fit_intercept)
    if name == "repeated-column":
        assert coef[2] == pytest.approx(coef[0], rel=10 * FAR_TOL[dt])
    if name == "zero-column":
        assert coef[2] == 0.0
    if name == "constant-column" and fit_intercept:
        assert abs(coef[2] * X[0, 2]) <= FAR_TOL[dt] * y.astype(F64).std()
    if not fit_intercept:
        assert getattr(est, "intercept_" + width(dt))() == 0.0


# The device's other ways to the f32 Gram route: pairs of floats (float64
# hidden; "far" puts the small column's squares under the float range) and
# plain f32 sums refined on the data (the loop budget lowered as well).
DEVICE_PATHS = {"f32-only": {"ZORV_CAP_F64": "0"},
                "plain": {"ZORV_CAP_F64": "0", "ZORV_CAP_LOOP_BUDGET": "1500"}}


@pytest.mark.parametrize("fit_intercept", [True, False], ids=["icpt", "origin"])
@pytest.mark.parametrize("name", ["far", "correlated", "repeated-column", "constant-column"])
@pytest.mark.parametrize("device", list(DEVICE_PATHS))
def test_f32_gram_route_on_columns_in_far_apart_units_on_every_device_path(z, t, device, name, fit_intercept):
    X, y = far_apart(name, 600, F32)
    est = z.LinearRegression(fit_intercept=fit_intercept)
    try:
        for key, value in DEVICE_PATHS[device].items():
            t.set_override(key, value)
        assert est.fit(arr(X, F32), arr(y, F32), 600, X.shape[1]) is None
    finally:
        for key in DEVICE_PATHS[device]:
            t.set_override(key, None)
    check_exact_fit(est, X, y, fit_intercept)


@pytest.mark.parametrize("fit_intercept", [True, False], ids=["icpt", "origin"])
@pytest.mark.parametrize("rows", [200, 600], ids=["svd", "gram"])
@pytest.mark.parametrize("dt", [F32, F64], ids=["f32", "f64"])
def test_a_columns_units_at_powers_of_two_carry_through_exactly(z, dt, rows, fit_intercept):
    # One column in units 2^40 or 2^-30 (a new largest or smallest column):
    # the same predictions and intercept, bit for bit, and that column's
    # weight moved by exactly the inverse power.
    X, y = far_apart("five-units", rows, dt)
    fits = []
    for k in (0, 40, -30):
        Xk = X.copy()
        Xk[:, 0] = np.ldexp(Xk[:, 0], k)
        est = z.LinearRegression(fit_intercept=fit_intercept)
        assert est.fit(arr(Xk, dt), arr(y, dt), rows, 5) is None
        w = width(dt)
        fits.append((getattr(est, "predict_" + w)(arr(Xk, dt), rows, 5).to_pylist(),
                     getattr(est, "intercept_" + w)(), getattr(est, "coef_" + w)()))
    (pred, b, coef) = fits[0]
    for k, (pred_k, b_k, coef_k) in zip((40, -30), fits[1:]):
        assert pred_k == pred and b_k == b
        assert [math.ldexp(coef_k[0], k)] + coef_k[1:] == coef


# ---- one huge value among ordinary ones ----------------------------------------------------

def _huge_data(dt, huge, where):
    rng = np.random.default_rng(5)
    X = rng.standard_normal((50, 4)) + [0.0, 1.0, 2.0, -1.0]
    y = X @ np.array([1.0, 2.0, 3.0, 4.0]) + 0.1 * rng.standard_normal(50)
    if where == "x":
        X[3, 1] = huge
    else:
        y[3] = huge
    return X, y


# (estimator, its settings, width, the huge value, where it goes, the
# outcome): "fit" gives the long-double answer; "overflow" the overflow text
# on an unchanged object.
HUGE = [
    ("Ridge", dict(alpha=1.0), F32, 1e38, "x", "fit"),
    ("Ridge", dict(alpha=0.0), F32, 1e38, "x", "fit"),
    ("Ridge", dict(alpha=1.0), F64, 1e300, "x", "fit"),
    ("Ridge", dict(alpha=0.0), F64, 1e300, "x", "fit"),
    ("Ridge", dict(alpha=1.0), F32, 3e38, "y", "fit"),
    ("Ridge", dict(alpha=1.0), F64, 1e300, "y", "fit"),
    ("KernelRidge", dict(kernel="linear", alpha=1.0), F32, 1e38, "x", "fit"),
    ("KernelRidge", dict(kernel="linear", alpha=1.0), F64, 1e300, "x", "fit"),
    ("KernelRidge", dict(kernel="linear", alpha=0.5), F32, 1e38, "x", "fit"),
    ("KernelRidge", dict(kernel="poly", alpha=1.0), F32, 1e38, "x", "overflow"),
    ("KernelRidge", dict(kernel="poly", alpha=1.0), F64, 1e300, "x", "overflow"),
]


@pytest.mark.parametrize("cls,kw,dt,huge,where,outcome", HUGE,
                         ids=[f"{c}-{k.get('kernel', k['alpha'])}-{width(d)}-{w}" for c, k, d, _, w, _ in HUGE])
def test_one_huge_value(z, cls, kw, dt, huge, where, outcome):
    X, y = _huge_data(dt, huge, where)
    est = getattr(z, cls)(**kw)
    if outcome == "overflow":
        est_name = "ridge" if cls == "Ridge" else "kernel_ridge"
        with pytest.raises(ValueError) as e:
            est.fit(arr(X, dt), arr(y, dt), 50, 4)
        assert str(e.value) == overflow_text(est_name, dt)
        assert not est.is_fitted()
        return
    assert est.fit(arr(X, dt), arr(y, dt), 50, 4) is None
    tol = 1e-4 if dt == F32 else 1e-9
    if cls == "KernelRidge":
        # (K + alpha·I)⁻¹·y in long double; the huge row's coefficient is
        # about y/1e76 (f32) or y/1e600 (f64), below the range: 0.
        Xs = seen(X, dt)
        want = solve_ld(Xs @ Xs.T + kw["alpha"] * np.eye(50, dtype=np.longdouble), seen(y, dt))
        dual = np.array(getattr(est, "dual_coef_" + width(dt))(), dtype=F64)
        np.testing.assert_allclose(dual, want.astype(F64), rtol=0, atol=tol * float(np.abs(want).max()))
        # Predictions on ordinary rows.
        Xt = np.random.default_rng(6).standard_normal((8, 4))
        pred = np.asarray(getattr(est, "predict_" + width(dt))(arr(Xt, dt), 8, 4), dtype=F64)
        ref = (seen(Xt, dt) @ Xs.T @ want).astype(F64)
        assert np.abs(pred - ref).max() <= 10 * tol * np.abs(ref).max()
        return
    w_ref, b_ref = ridge_ld(seen(X, dt), seen(y, dt), kw["alpha"])
    coef = np.array(getattr(est, "coef_" + width(dt))(), dtype=np.longdouble)
    # Every weight to its own relative accuracy: the huge column's is tiny.
    np.testing.assert_allclose(coef.astype(F64), w_ref.astype(F64), rtol=tol, atol=0)
    assert getattr(est, "intercept_" + width(dt))() == pytest.approx(float(b_ref), rel=tol)
    # The fitted values, the huge row's included.
    pred = np.asarray(getattr(est, "predict_" + width(dt))(arr(X, dt), 50, 4), dtype=F64)
    want = (seen(X, dt) @ w_ref + b_ref).astype(F64)
    assert np.abs(pred - want).max() <= 10 * tol * np.abs(want).max()


def test_ridge_with_alpha_in_the_units_of_the_data(z):
    # x and y times 1e18 with alpha times 1e36 is the same problem: in f32 its
    # Gram matrix (about 5e37 a diagonal entry) leaves the float32 range.
    rng = np.random.default_rng(9)
    X = rng.standard_normal((200, 3)) * 2.0
    y = X @ np.array([1.5, -1.0, 2.0]) + 0.2 * rng.standard_normal(200)
    ref = lm.Ridge(alpha=10.0).fit(X.astype(F32).astype(F64), y.astype(F32).astype(F64))
    est = z.Ridge(alpha=10.0 * 1e36)
    assert est.fit(arr(X * 1e18, F32), arr(y * 1e18, F32), 200, 3) is None
    np.testing.assert_allclose(np.array(est.coef_f32()), ref.coef_, rtol=1e-4, atol=0)
    assert est.intercept_f32() == pytest.approx(ref.intercept_ * 1e18, rel=1e-3, abs=1e-4 * 1e18)


# ---- singular systems ------------------------------------------------------------------

def _repeated_column():
    rng = np.random.default_rng(2)
    X = rng.standard_normal((60, 4))
    X[:, 2] = X[:, 0]
    return X, X @ np.array([1.0, 2.0, 3.0, 4.0]) + rng.standard_normal(60)


def _repeated_row():
    rng = np.random.default_rng(4)
    X = rng.standard_normal((10, 12))
    X[6] = X[2]
    return X, rng.standard_normal(10)


RIDGE_TEXT = (r"^estimator 'ridge': the normal equations are singular \(pivot \S+ ≤ threshold \S+ at index 2\): "
              r"use a larger alpha \(alpha > 0\) or drop collinear features$")
KERNEL_TEXT = (r"^estimator 'kernel_ridge': the kernel system is singular or indefinite \(pivot \S+ ≤ threshold \S+ "
               r"at index 6\): use a larger alpha \(alpha > 0\)$")
SINGULAR = [("Ridge", dict(alpha=0.0), _repeated_column, RIDGE_TEXT),
            ("KernelRidge", dict(kernel="linear", alpha=0.0), _repeated_row, KERNEL_TEXT)]


@pytest.mark.parametrize("dt", [F32, F64], ids=["f32", "f64"])
@pytest.mark.parametrize("cls,kw,data,text", SINGULAR, ids=[c[0] for c in SINGULAR])
def test_singular_system_says_so_and_how_to_regularise(z, cls, kw, data, text, dt):
    X, y = data()
    n, d = X.shape
    est = getattr(z, cls)(**kw)
    with pytest.raises(ValueError, match=text) as e:
        est.fit(arr(X, dt), arr(y, dt), n, d)
    assert "positive-definite" not in str(e.value) and "primitive" not in str(e.value)
    assert not est.is_fitted()
    # The remedy named works.
    est = getattr(z, cls)(**{**kw, "alpha": 1.0})
    assert est.fit(arr(X, dt), arr(y, dt), n, d) is None and est.is_fitted()
