"""KernelRidge and KernelDensity against scikit-learn (and host references
where scikit-learn's own numbers are unsound), their error texts, state rules
and the row blocks and slices that keep device buffers within one binding."""
import math

import numpy as np
import pyarrow as pa
import pytest
from scipy.integrate import quad
from sklearn import datasets
from sklearn.kernel_ridge import KernelRidge as SkKernelRidge
from sklearn.neighbors import KernelDensity as SkKernelDensity
from sklearn.preprocessing import StandardScaler

WIDTHS = [(np.float32, "f32"), (np.float64, "f64")]


def arr(a, dt):
    return pa.array(np.ascontiguousarray(a, dtype=dt).ravel())


def seen(a, dt):
    """The values the model sees in width dt, as f64."""
    return np.asarray(a, dtype=dt).astype(np.float64)


# ---- KernelRidge against scikit-learn -------------------------------------------------

def _diabetes():
    X, y = datasets.load_diabetes(return_X_y=True)
    return X[:64], y[:64], X[64:], y[64:]


def _linnerud():
    d = datasets.load_linnerud()
    X, Y = d.data.astype(np.float64), d.target.astype(np.float64)
    return X[:15], Y[:15], X[15:], Y[15:]


RIDGE_CASES = [
    ("linear a1", _diabetes, dict(kernel="linear", alpha=1.0)),
    ("linear a0.01", _diabetes, dict(kernel="linear", alpha=0.01)),
    ("rbf default gamma", _diabetes, dict(kernel="rbf")),
    ("rbf gamma 0.5", _diabetes, dict(kernel="rbf", gamma=0.5)),
    ("poly degree 2", _diabetes, dict(kernel="poly", degree=2.0)),
    ("poly degree 3", _diabetes, dict(kernel="poly", degree=3.0)),
    ("sigmoid gamma 0.01", _diabetes, dict(kernel="sigmoid", gamma=0.01)),
    ("sigmoid gamma 0.01 a0", _diabetes, dict(kernel="sigmoid", gamma=0.01, alpha=0.0)),
    ("linnerud linear", _linnerud, dict(kernel="linear", alpha=1.0)),
    ("linnerud rbf", _linnerud, dict(kernel="rbf", gamma=1e-4, alpha=0.1)),
]


def _sk_kernel_matrix(X, kw):
    """K + alpha I of scikit-learn's kernel for the rows X (f64)."""
    ref = SkKernelRidge(**kw)
    k = ref._get_kernel(X)
    return k + kw.get("alpha", 1.0) * np.eye(len(X))


@pytest.mark.parametrize("dt,width", WIDTHS, ids=["f32", "f64"])
@pytest.mark.parametrize("name,load,kw", RIDGE_CASES, ids=[c[0] for c in RIDGE_CASES])
def test_kernel_ridge_agrees_with_sklearn(z, name, load, kw, dt, width):
    X, Y, Xt, _ = load()
    n, d = X.shape
    Xs, Ys, Xts = seen(X, dt), seen(Y, dt), seen(Xt, dt)
    kreg = _sk_kernel_matrix(Xs, kw)
    est = z.KernelRidge(**kw)
    if np.linalg.eigvalsh(kreg).min() <= 0:
        # scikit-learn falls back to least squares; the Cholesky solve refuses.
        with pytest.raises(ValueError, match=r"^estimator 'kernel_ridge': the kernel system is singular or "
                                             r"indefinite \(pivot \S+ ≤ threshold \S+ at index \d+\): use a "
                                             r"larger alpha \(alpha > 0\)$"):
            est.fit(arr(X, dt), arr(Y, dt), n, d)
        assert not est.is_fitted()
        return
    ref = SkKernelRidge(**kw).fit(Xs, Ys)
    assert est.fit(arr(X, dt), arr(Y, dt), n, d) is None
    assert est.dtype() == width and est.is_fitted()
    t = 1 if Y.ndim == 1 else Y.shape[1]
    tol = 1e-9 if width == "f64" else 2e-6 * np.linalg.cond(kreg)
    dual = np.array(getattr(est, f"dual_coef_{width}")()).reshape(n, t)
    ref_dual = ref.dual_coef_.reshape(n, t)
    assert np.abs(dual - ref_dual).max() <= tol * np.abs(ref_dual).max()
    pred = np.array(getattr(est, f"predict_{width}")(arr(Xt, dt), len(Xt), d)).reshape(len(Xt), t)
    ref_pred = ref.predict(Xts).reshape(len(Xt), t)
    assert np.abs(pred - ref_pred).max() <= tol * np.abs(ref_pred).max()


@pytest.mark.parametrize("dt,width", WIDTHS, ids=["f32", "f64"])
@pytest.mark.parametrize("scale", [1e-8, 1.0, 1e8])
def test_kernel_ridge_linear_kernel_of_small_features(z, scale, dt, width):
    # 20 rows of 30 features near 1e-7 (times 1e-8, 1 or 1e8), no penalty:
    # the linear kernel matrix is well-conditioned at every scale, though its
    # pivots are tiny in absolute terms at the small ones.
    rng = np.random.default_rng(8)
    X = 1e-7 * scale * rng.standard_normal((20, 30))
    y = rng.standard_normal(20)
    Xs, ys = seen(X, dt), seen(y, dt)
    k = Xs @ Xs.T
    want = np.linalg.solve(k, ys)
    est = z.KernelRidge(kernel="linear", alpha=0.0)
    assert est.fit(arr(X, dt), arr(y, dt), 20, 30) is None
    tol = 1e-9 if width == "f64" else 2e-6 * np.linalg.cond(k)
    dual = np.array(getattr(est, f"dual_coef_{width}")())
    assert np.abs(dual - want).max() <= tol * np.abs(want).max()
    # Two equal rows make the kernel matrix singular at every scale.
    X[7] = X[3]
    with pytest.raises(ValueError, match=r"^estimator 'kernel_ridge': the kernel system is singular or indefinite "
                                         r"\(pivot \S+ ≤ threshold \S+ at index 7\)"):
        z.KernelRidge(kernel="linear", alpha=0.0).fit(arr(X, dt), arr(y, dt), 20, 30)


def test_kernel_ridge_sigmoid_cases_hit_both_outcomes(z):
    # With gamma 0.01 the sigmoid kernel of the diabetes rows is indefinite
    # (least eigenvalue about -2e-7): alpha 1 makes it definite, alpha 0 not.
    X, _, _, _ = _diabetes()
    assert np.linalg.eigvalsh(_sk_kernel_matrix(X, dict(kernel="sigmoid", gamma=0.01))).min() > 0
    assert np.linalg.eigvalsh(_sk_kernel_matrix(X, dict(kernel="sigmoid", gamma=0.01, alpha=0.0))).min() < 0


def test_kernel_ridge_polynomial_alias_and_targets(z):
    X, y, Xt, _ = _diabetes()
    a = z.KernelRidge(kernel="poly", degree=2.0)
    b = z.KernelRidge(kernel="polynomial", degree=2.0)
    Y2 = np.stack([y, -2 * y + 1], axis=1)
    # n_targets is checked as an integer but t comes from len(y) / rows.
    a.fit(arr(X, np.float64), arr(Y2, np.float64), 64, 10, n_targets=5)
    b.fit(arr(X, np.float64), arr(Y2, np.float64), 64, 10)
    assert a.dual_coef_f64() == b.dual_coef_f64()
    assert len(a.dual_coef_f64()) == 128
    p = np.array(a.predict_f64(arr(Xt[:7], np.float64), 7, 10)).reshape(7, 2)
    ref = SkKernelRidge(kernel="poly", degree=2.0).fit(X, Y2).predict(Xt[:7])
    np.testing.assert_allclose(p, ref, rtol=1e-9, atol=1e-9 * np.abs(ref).max())
    with pytest.raises(TypeError, match="n_targets"):
        a.fit(arr(X, np.float64), arr(y, np.float64), 64, 10, n_targets=-1)


def _ridge_err(z, kw, X, y, rows, cols, dt=np.float64):
    with pytest.raises(ValueError) as e:
        z.KernelRidge(**kw).fit(arr(X, dt), arr(y, dt), rows, cols)
    return str(e.value)


def test_kernel_ridge_fit_errors(z):
    X, y, _, _ = _diabetes()
    big = np.vstack([X, X[:1] * 1.5])
    # 64 rows fit; 65 are more than the one-workgroup solve holds.
    z.KernelRidge(kernel="rbf").fit(arr(X, np.float64), arr(y, np.float64), 64, 10)
    msg = _ridge_err(z, dict(kernel="rbf"), big, np.append(y, 1.0), 65, 10)
    assert msg == "kernel_ridge fits at most 64 training rows, got 65"
    cases = [
        # y of 7 values with 3 rows, before any kernel work.
        (dict(), X[:3], np.arange(7.0), 3, 10,
         "estimator primitive error: primitive 'y' shape mismatch: rows(3) * cols(0) = 0 != len(7)"),
        # No targets: measured against one a row.
        (dict(), X[:3], np.zeros(0), 3, 10,
         "estimator primitive error: primitive 'y' shape mismatch: rows(3) * cols(1) = 3 != len(0)"),
        (dict(kernel="poly", degree=0.5), X[:3], y[:3], 3, 10,
         "estimator 'kernel_ridge': degree = 0.5 is invalid (must be >= 1)"),
        # The shape of x is checked with the input, before the degree.
        (dict(kernel="poly", degree=0.5), X[:3], y[:3], 3, 9,
         "estimator primitive error: primitive 'x' shape mismatch: rows(3) * cols(9) = 27 != len(30)"),
        # gamma is checked for every kernel, the linear one included.
        (dict(kernel="linear", gamma=0.0), X, y, 64, 10,
         "estimator 'kernel_ridge': gamma = 0 is invalid (must be a finite value > 0)"),
        (dict(kernel="rbf", gamma=-1.0), X, y, 64, 10,
         "estimator 'kernel_ridge': gamma = -1 is invalid (must be a finite value > 0)"),
        (dict(kernel="rbf", gamma=math.inf), X, y, 64, 10,
         "estimator 'kernel_ridge': gamma = inf is invalid (must be a finite value > 0)"),
        (dict(alpha=-1.0), X, y, 64, 10, "estimator 'kernel_ridge': alpha = -1 is invalid (must be >= 0)"),
        (dict(), X, y, 0, 10, "estimator primitive error: primitive 'x' shape mismatch: rows(0) * cols(10) = 0 != len(640)"),
        (dict(), X[:0], y[:0], 0, 10, "x has no rows"),
    ]
    for kw, Xc, yc, rows, cols, want in cases:
        assert _ridge_err(z, kw, Xc, yc, rows, cols) == want, kw
    # The same degree with another kernel is accepted.
    z.KernelRidge(kernel="rbf", degree=0.5).fit(arr(X, np.float64), arr(y, np.float64), 64, 10)
    # Names are checked at fit, not at construction.
    bad = z.KernelRidge(kernel="Poly")
    with pytest.raises(ValueError) as e:
        bad.fit(arr(X, np.float64), arr(y, np.float64), 64, 10)
    assert str(e.value) == "KernelRidge: unknown kernel 'Poly' (expected one of linear/rbf/poly/sigmoid)"
    with pytest.raises(TypeError, match="kernel"):
        z.KernelRidge(kernel=3)
    # y of the other width: TypeError.
    with pytest.raises(TypeError) as e:
        z.KernelRidge().fit(arr(X, np.float64), arr(y, np.float32), 64, 10)
    assert str(e.value) == "y is Float32 but x is Float64: pass both in one width"


# Settings the fit would take but that make no model: refused when the object
# is made (a negative alpha and a bad gamma stay the fit's).
@pytest.mark.parametrize("kw,text", [
    (dict(alpha=math.nan), "estimator 'kernel_ridge': alpha = NaN is invalid (must be finite and >= 0)"),
    (dict(alpha=math.inf), "estimator 'kernel_ridge': alpha = inf is invalid (must be finite and >= 0)"),
    (dict(kernel="poly", degree=math.nan), "estimator 'kernel_ridge': degree = NaN is invalid (must be a finite value)"),
    (dict(degree=math.inf, coef0=math.nan), "estimator 'kernel_ridge': degree = inf is invalid (must be a finite value)"),
    (dict(kernel="sigmoid", coef0=-math.inf), "estimator 'kernel_ridge': coef0 = -inf is invalid (must be a finite value)"),
])
def test_kernel_ridge_settings_refused_when_made(z, kw, text):
    with pytest.raises(ValueError) as e:
        z.KernelRidge(**kw)
    assert str(e.value) == text


def test_kernel_ridge_state_rules(z):
    X, y, Xt, _ = _diabetes()
    est = z.KernelRidge(kernel="rbf", alpha=0.5)
    assert not est.is_fitted() and est.dtype() is None
    for method, args, label in [
        ("predict_f32", (arr(Xt, np.float32), len(Xt), 10), "predict (f32 path)"),
        ("predict_f64", (arr(Xt, np.float64), len(Xt), 10), "predict (f64 path)"),
        ("dual_coef_f32", (), "dual_coef_ (f32)"),
        ("dual_coef_f64", (), "dual_coef_ (f64)"),
    ]:
        with pytest.raises(ValueError) as e:
            getattr(est, method)(*args)
        assert str(e.value) == f"kernel_ridge is not fitted yet: call `fit` before `{label}`"
    est.fit(arr(X, np.float32), arr(y, np.float32), 64, 10)
    assert est.dtype() == "f32"
    other = ("kernel_ridge was fitted as f32; the f64 accessor does not apply \u2014 call the f32 accessor "
             "instead")
    for call in (lambda: est.predict_f64(arr(Xt, np.float64), len(Xt), 10), est.dual_coef_f64):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == other
    first = est.dual_coef_f32()
    # A failing second fit (65 rows) keeps the first model usable.
    big = np.vstack([X, X[:1] * 1.5])
    with pytest.raises(ValueError):
        est.fit(arr(big, np.float32), arr(np.append(y, 1.0), np.float32), 65, 10)
    assert est.dual_coef_f32() == first
    with pytest.raises(ValueError) as e:
        est.predict_f32(arr(Xt[:, :3], np.float32), len(Xt), 3)
    assert str(e.value) == "x has 3 columns but the model was fitted on 10"
    # A second fit uses the stored hyperparameters again (rbf, alpha 0.5), in f64.
    est.fit(arr(X, np.float64), arr(y, np.float64), 64, 10)
    assert est.dtype() == "f64"
    ref = SkKernelRidge(kernel="rbf", alpha=0.5, gamma=0.1).fit(X, y)
    np.testing.assert_allclose(est.dual_coef_f64(), ref.dual_coef_, rtol=0, atol=1e-9 * np.abs(ref.dual_coef_).max())


@pytest.mark.parametrize("dt,width", WIDTHS, ids=["f32", "f64"])
def test_kernel_ridge_predict_in_row_blocks(z, t, dt, width):
    X, y, Xt, _ = _diabetes()
    rng = np.random.default_rng(4)
    Q = np.vstack([Xt] * 12) + rng.normal(0, 0.01, (12 * len(Xt), 10))
    est = z.KernelRidge(kernel="rbf")
    est.fit(arr(X, dt), arr(y, dt), 64, 10)
    whole = getattr(est, f"predict_{width}")(arr(Q, dt), len(Q), 10)
    # With a 64 KiB binding the 4,536 x 64 kernel matrix runs in row blocks.
    t.set_override("ZORV_CAP_MAX_BINDING", "65536")
    try:
        blocked = getattr(est, f"predict_{width}")(arr(Q, dt), len(Q), 10)
    finally:
        t.set_override("ZORV_CAP_MAX_BINDING", None)
    tol = 1e-12 if width == "f64" else 1e-5
    np.testing.assert_allclose(blocked, whole, rtol=tol, atol=tol * np.abs(whole).max())


# ---- KernelDensity against scikit-learn -------------------------------------------------

KERNELS = ["gaussian", "tophat", "epanechnikov", "exponential", "linear", "cosine"]
COMPACT = {"tophat", "epanechnikov", "linear", "cosine"}
HALF_PI_F32 = float(np.float32(np.pi / 2))


def _iris():
    X = datasets.load_iris().data.astype(np.float64)
    return X[::2], X[1::2]


def _cancer():
    X = StandardScaler().fit_transform(datasets.load_breast_cancer().data)
    return X[::2], X[1::2]


def _cosine_log_norm(d, h):
    """-ln of the cosine kernel's integral at bandwidth h, by quadrature."""
    radial = quad(lambda r: r ** (d - 1) * math.cos(math.pi * r / 2), 0, 1, epsabs=0, epsrel=1e-13, limit=200)[0]
    log_sphere = math.log(2) + (d / 2) * math.log(math.pi) - math.lgamma(d / 2)
    return -(log_sphere + math.log(radial)) - d * math.log(h)


def _host_cosine_scores(Xtr, Q, h):
    """The cosine log-densities on the host: the profile with the
    single-precision pi/2 (clamped at 0), normalised by quadrature."""
    r = np.sqrt(((Q[:, None, :] - Xtr[None, :, :]) ** 2).sum(-1))
    prof = np.where(r < h, np.maximum(np.cos(HALF_PI_F32 * r / h), 0.0), 0.0)
    with np.errstate(divide="ignore"):
        return np.log(prof.sum(1)) + _cosine_log_norm(Xtr.shape[1], h) - math.log(len(Xtr))


def _sk_bandwidth(bw, n, d):
    if bw == "scott":
        return n ** (-1.0 / (d + 4))
    if bw == "silverman":
        return (n * (d + 2) / 4.0) ** (-1.0 / (d + 4))
    return bw


@pytest.mark.parametrize("dt,width", WIDTHS, ids=["f32", "f64"])
@pytest.mark.parametrize("bw", [0.3, 1.0, "scott", "silverman"])
@pytest.mark.parametrize("data", ["iris", "cancer"])
def test_kernel_density_agrees_with_sklearn(z, data, bw, dt, width):
    Xtr, Q = _iris() if data == "iris" else _cancer()
    n, d = Xtr.shape
    Xs, Qs = seen(Xtr, dt), seen(Q, dt)
    h = _sk_bandwidth(bw, n, d)
    dist = np.sqrt(((Qs[:, None, :] - Xs[None, :, :]) ** 2).sum(-1))
    for kernel in KERNELS:
        if isinstance(bw, str):
            est = z.KernelDensity(kernel=kernel, bandwidth_rule=bw, bandwidth=123.0)
        else:
            est = z.KernelDensity(kernel=kernel, bandwidth=bw)
        est.fit(arr(Xtr, dt), n, d)
        assert est.bandwidth_() == pytest.approx(h, rel=1e-15, abs=0)
        got = np.array(getattr(est, f"score_samples_{width}")(arr(Q, dt), len(Q), d))
        if kernel == "cosine":
            # scikit-learn's cosine normaliser is unsound past d = 3 (NaN on
            # iris, meaningless on the 30 cancer features): a host reference.
            ref = _host_cosine_scores(Xs, Qs, h)
        else:
            ref = SkKernelDensity(kernel=kernel, bandwidth=h, leaf_size=10 * n).fit(Xs).score_samples(Qs)
        keep = np.ones(len(Q), bool)
        if kernel in COMPACT:
            # Queries with a training row within rounding of h may fall on
            # either side of the cut-off.
            keep = (np.abs(dist - h) > (1e-9 if width == "f64" else 1e-4) * max(h, 1.0)).all(1)
        assert keep.sum() > len(Q) // 2
        inf = np.isinf(ref[keep])
        np.testing.assert_array_equal(np.isinf(got[keep]), inf, err_msg=kernel)
        fin_g, fin_r = got[keep][~inf], ref[keep][~inf]
        if width == "f64":
            tol = 1e-8 if kernel != "cosine" else 2e-6
        else:
            tol = 1e-4
        assert np.all(np.abs(fin_g - fin_r) <= tol * np.maximum(1.0, np.abs(fin_r))), (kernel, data, bw)


@pytest.mark.parametrize("d", [1, 3])
def test_kernel_density_cosine_agrees_with_sklearn_in_low_dimensions(z, d):
    # Where scikit-learn's cosine normaliser is exact (d = 1 and 3) the two agree.
    Xtr, Q = _iris()
    Xtr, Q = Xtr[:, :d], Q[:, :d]
    est = z.KernelDensity(kernel="cosine", bandwidth=0.77)
    est.fit(arr(Xtr, np.float64), len(Xtr), d)
    got = np.array(est.score_samples_f64(arr(Q, np.float64), len(Q), d))
    ref = SkKernelDensity(kernel="cosine", bandwidth=0.77, leaf_size=1000).fit(Xtr).score_samples(Q)
    dist = np.sqrt(((Q[:, None, :] - Xtr[None, :, :]) ** 2).sum(-1))
    keep = (np.abs(dist - 0.77) > 1e-9).all(1) & np.isfinite(ref)
    assert keep.sum() > 10
    np.testing.assert_allclose(got[keep], ref[keep], rtol=2e-6, atol=2e-6)


@pytest.mark.parametrize("dt,width", WIDTHS, ids=["f32", "f64"])
def test_kernel_density_far_queries_stay_finite(z, dt, width):
    # Held-out digits at h = 1: every kernel value underflows in f32 without
    # the per-row shift (exp flushes below e^-87).
    X = datasets.load_digits().data.astype(np.float64)
    Xtr, Q = X[::2], X[1::2][:200]
    n, d = Xtr.shape
    for kernel in ["gaussian", "exponential"]:
        est = z.KernelDensity(kernel=kernel, bandwidth=1.0)
        est.fit(arr(Xtr, dt), n, d)
        got = np.array(getattr(est, f"score_samples_{width}")(arr(Q, dt), len(Q), d))
        ref = SkKernelDensity(kernel=kernel, bandwidth=1.0, leaf_size=10 * n).fit(seen(Xtr, dt)).score_samples(
            seen(Q, dt))
        assert np.isfinite(got).all()
        tol = 1e-8 if width == "f64" else 1e-4
        assert np.all(np.abs(got - ref) <= tol * np.maximum(1.0, np.abs(ref))), kernel
    # f64 past r^2 / 2h^2 = 708.
    est = z.KernelDensity(kernel="gaussian", bandwidth=1.0)
    est.fit(arr([[0.0]], np.float64), 1, 1)
    far = est.score_samples_f64(arr([[40.0]], np.float64), 1, 1)[0]
    assert far == pytest.approx(-800.0 - 0.9189385332046727, rel=1e-15)


def test_kernel_density_worked_values(z):
    # One training row at the origin, d = 1, h = 1: a query at the origin
    # scores -ln of the normalising factor of each kernel.
    factors = {"gaussian": math.sqrt(2 * math.pi), "tophat": 2.0, "epanechnikov": 4.0 / 3.0,
               "exponential": 2.0, "linear": 1.0, "cosine": 4.0 / math.pi}
    for kernel, f in factors.items():
        est = z.KernelDensity(kernel=kernel)
        est.fit(arr([[0.0]], np.float64), 1, 1)
        assert est.score_samples_f64(arr([[0.0]], np.float64), 1, 1)[0] == pytest.approx(-math.log(f), abs=1e-15)
    est = z.KernelDensity()
    est.fit(arr([[0.0]], np.float64), 1, 1)
    assert est.score_samples_f64(arr([[0.0]], np.float64), 1, 1) == [-0.9189385332046727]
    # tophat, d = 2: distance 0.5 scores -ln pi, distance 1 (= h) -inf.
    est = z.KernelDensity(kernel="tophat")
    est.fit(arr([[0.0, 0.0]], np.float64), 1, 2)
    got = est.score_samples_f64(arr([[0.3, 0.4], [0.6, 0.8]], np.float64), 2, 2)
    assert got[0] == pytest.approx(-1.1447298858494002, abs=1e-15)
    assert got[1] == -math.inf
    # The f32 estimator returns the f64 result rounded to f32.
    est = z.KernelDensity(kernel="epanechnikov", bandwidth=0.75)
    X = np.array([[0.0], [0.25], [1.0]])
    q = np.array([[0.5], [0.125]])
    est.fit(arr(X, np.float32), 3, 1)
    got32 = est.score_samples_f32(arr(q, np.float32), 2, 1)
    est.fit(arr(X, np.float64), 3, 1)
    got64 = est.score_samples_f64(arr(q, np.float64), 2, 1)
    assert np.allclose(got32, np.float32(got64), rtol=1e-6, atol=0)


def test_kernel_density_bandwidth_rules(z):
    X = np.linspace(-1, 1, 100)[:, None]
    for rule, want in [("scott", 0.3981071705534972), ("silverman", 0.42168460634274996), ("numeric", 0.7)]:
        est = z.KernelDensity(bandwidth=0.7, bandwidth_rule=rule)
        est.fit(arr(X, np.float64), 100, 1)
        assert est.bandwidth_() == pytest.approx(want, rel=1e-15)


def test_kernel_density_cosine_inside_cutoff_is_not_nan(z):
    # In f32 the profile just inside h overshoots the root of the cosine
    # (single-precision pi/2); a query whose only neighbour sits there sums
    # a clamped 0, not a negative number.
    est = z.KernelDensity(kernel="cosine", bandwidth=0.7)
    est.fit(arr([[0.0]], np.float32), 1, 1)
    q = float(np.nextafter(np.float32(0.7), np.float32(0)))
    got = est.score_samples_f32(arr([[q]], np.float32), 1, 1)[0]
    assert not math.isnan(got)


def test_kernel_density_errors_and_state(z):
    Xtr, Q = _iris()
    est = z.KernelDensity()
    assert not est.is_fitted() and est.dtype() is None
    for method, args, label in [
        ("score_samples_f32", (arr(Q, np.float32), 75, 4), "score_samples (f32 path)"),
        ("score_samples_f64", (arr(Q, np.float64), 75, 4), "score_samples (f64 path)"),
        ("log_density_f32", (arr(Q, np.float32), 75, 4), "score_samples (f32 path)"),
        ("log_density_f64", (arr(Q, np.float64), 75, 4), "score_samples (f64 path)"),
        ("bandwidth_", (), "bandwidth_"),
    ]:
        with pytest.raises(ValueError) as e:
            getattr(est, method)(*args)
        assert str(e.value) == f"kernel_density is not fitted yet: call `fit` before `{label}`"
    for kw, want in [
        (dict(bandwidth=0.0), "estimator 'kernel_density': bandwidth = 0 is invalid (must be > 0)"),
        (dict(bandwidth=-2.5), "estimator 'kernel_density': bandwidth = -2.5 is invalid (must be > 0)"),
        (dict(bandwidth=math.nan), "estimator 'kernel_density': bandwidth = NaN is invalid (must be finite and > 0)"),
        (dict(bandwidth=math.inf), "estimator 'kernel_density': bandwidth = inf is invalid (must be finite and > 0)"),
        (dict(kernel="Gaussian"), "KernelDensity: unknown kernel 'Gaussian' (expected one of "
                                  "gaussian/tophat/epanechnikov/exponential/linear/cosine)"),
        (dict(bandwidth_rule="Scott"), "KernelDensity: unknown bandwidth rule 'Scott' (expected a numeric "
                                       "value, 'scott', or 'silverman')"),
        # The empty string is no rule either: refused like any unknown one.
        (dict(bandwidth_rule=""), "KernelDensity: unknown bandwidth rule '' (expected a numeric "
                                  "value, 'scott', or 'silverman')"),
    ]:
        with pytest.raises(ValueError) as e:
            z.KernelDensity(**kw).fit(arr(Xtr, np.float64), 75, 4)
        assert str(e.value) == want
    est.fit(arr(Xtr, np.float64), 75, 4)
    assert est.dtype() == "f64"
    a = est.score_samples_f64(arr(Q, np.float64), 75, 4)
    assert est.log_density_f64(arr(Q, np.float64), 75, 4) == a
    for method in ("score_samples_f32", "log_density_f32"):
        with pytest.raises(ValueError) as e:
            getattr(est, method)(arr(Q, np.float32), 75, 4)
        assert str(e.value) == ("kernel_density was fitted as f64; the f32 accessor does not apply \u2014 call the "
                                "f64 accessor instead")
    with pytest.raises(TypeError) as e:
        est.score_samples_f64(arr(Q, np.float32), 75, 4)
    assert str(e.value) == "x is Float32 but this model was fitted in float64: pass Float64 values"
    with pytest.raises(ValueError) as e:
        est.score_samples_f64(arr(Q[:, :3], np.float64), 75, 3)
    assert str(e.value) == "x has 3 columns but the model was fitted on 4"
    with pytest.raises(ValueError) as e:
        est.score_samples_f64(arr(Q, np.float64), 74, 4)
    assert str(e.value) == "estimator primitive error: primitive 'q' shape mismatch: rows(74) * cols(4) = 296 != len(300)"
    # A failed refit keeps the fitted model.
    bad = z.KernelDensity(bandwidth=-1.0)
    with pytest.raises(ValueError):
        bad.fit(arr(Xtr, np.float64), 75, 4)
    with pytest.raises(ValueError):
        est.fit(arr(Xtr, np.float64), 75, 5)
    assert est.score_samples_f64(arr(Q, np.float64), 75, 4) == a


@pytest.mark.parametrize("dt,width", WIDTHS, ids=["f32", "f64"])
def test_kernel_density_scores_in_slices(z, t, dt, width):
    rng = np.random.default_rng(7)
    Xtr = rng.normal(size=(300, 5))
    Q = rng.normal(size=(900, 5))
    for kernel in ["gaussian", "epanechnikov"]:
        est = z.KernelDensity(kernel=kernel, bandwidth=0.8)
        est.fit(arr(Xtr, dt), 300, 5)
        whole = np.array(getattr(est, f"score_samples_{width}")(arr(Q, dt), 900, 5))
        # A 16 KiB binding holds 6 (f64) or 13 (f32) query rows of kernel values.
        t.set_override("ZORV_CAP_MAX_BINDING", "16384")
        try:
            sliced = np.array(getattr(est, f"score_samples_{width}")(arr(Q, dt), 900, 5))
        finally:
            t.set_override("ZORV_CAP_MAX_BINDING", None)
        tol = 1e-12 if width == "f64" else 1e-5
        fin = np.isfinite(whole)
        np.testing.assert_array_equal(np.isfinite(sliced), fin)
        np.testing.assert_allclose(sliced[fin], whole[fin], rtol=tol, atol=tol)
    # One query row of kernel values past the binding is refused.
    est = z.KernelDensity()
    est.fit(arr(Xtr, dt), 300, 5)
    t.set_override("ZORV_CAP_MAX_BINDING", "1024")
    try:
        with pytest.raises(ValueError) as e:
            getattr(est, f"score_samples_{width}")(arr(Q[:3], dt), 3, 5)
    finally:
        t.set_override("ZORV_CAP_MAX_BINDING", None)
    assert str(e.value).startswith("estimator primitive error: primitive 'kernel_density' needs ")
    assert str(e.value).endswith("bytes, more than the device's largest storage binding (1024 bytes)")


@pytest.mark.parametrize("dt,width", WIDTHS, ids=["f32", "f64"])
def test_kernel_ridge_predict_routes_agree(z, t, dt, width):
    # Predictions fold the kernel values from the product row by row; with a
    # loop budget too small for that (40) they go through the kernel matrix
    # and a second product instead. Both give the same predictions.
    X, Y, Xt, _ = _linnerud()
    for kw in [dict(kernel="linear"), dict(kernel="rbf", gamma=1e-4), dict(kernel="poly", degree=2.0, gamma=1e-3),
               dict(kernel="sigmoid", gamma=1e-4, coef0=0.1)]:
        est = z.KernelRidge(**kw)
        est.fit(arr(X, dt), arr(Y, dt), 15, 3)
        folded = np.array(getattr(est, f"predict_{width}")(arr(Xt, dt), 5, 3))
        t.set_override("ZORV_CAP_LOOP_BUDGET", "40")
        try:
            matrix = np.array(getattr(est, f"predict_{width}")(arr(Xt, dt), 5, 3))
        finally:
            t.set_override("ZORV_CAP_LOOP_BUDGET", None)
        tol = 1e-12 if width == "f64" else 1e-5
        np.testing.assert_allclose(folded, matrix, rtol=tol, atol=tol * np.abs(matrix).max(), err_msg=str(kw))


# ---- units -------------------------------------------------------------------------------------------


# scikit-learn's rules give the bandwidth from the shape alone, in the data's
# units: the same bandwidth and the densities it gives at any scale.
@pytest.mark.parametrize("dt,width,s", [(np.float64, "f64", 1.0), (np.float64, "f64", 1e-200),
                                        (np.float64, "f64", 1e3), (np.float32, "f32", 1e-30),
                                        (np.float32, "f32", 1.0)], ids=["f64-1", "f64-1e-200", "f64-1e3",
                                                                        "f32-1e-30", "f32-1"])
@pytest.mark.parametrize("rule", ["scott", "silverman"])
def test_kernel_density_rules_in_the_data_units(z, rule, dt, width, s):
    Xtr, Q = _iris()
    n, d = Xtr.shape
    h = _sk_bandwidth(rule, n, d)
    Xs, Qs = seen(Xtr * s, dt), seen(Q * s, dt)
    for kernel in ["gaussian", "exponential", "epanechnikov"]:
        est = z.KernelDensity(kernel=kernel, bandwidth_rule=rule)
        est.fit(arr(Xtr * s, dt), n, d)
        assert est.bandwidth_() == pytest.approx(h, rel=1e-15, abs=0)
        got = np.array(getattr(est, f"score_samples_{width}")(arr(Q * s, dt), len(Q), d))
        ref = SkKernelDensity(kernel=kernel, bandwidth=h, leaf_size=10 * n).fit(Xs).score_samples(Qs)
        inf = np.isinf(ref)
        assert np.array_equal(np.isinf(got), inf) and not inf.all()
        tol = 1e-8 if width == "f64" else 1e-4
        assert np.all(np.abs(got[~inf] - ref[~inf]) <= tol * np.maximum(1.0, np.abs(ref[~inf]))), kernel


# The default gamma is scikit-learn's 1 / n_features, in the data's units.
@pytest.mark.parametrize("s", [1e-100, 1e-3, 1e2])
@pytest.mark.parametrize("kernel", ["rbf", "poly"])
def test_kernel_ridge_default_gamma_in_the_data_units(z, kernel, s):
    X, y, Xt, _ = _diabetes()
    X, Xt = X * s, Xt * s
    kw = dict(kernel=kernel, alpha=0.5, **({"coef0": 0.5} if kernel != "rbf" else {}))
    ref = SkKernelRidge(**kw).fit(X, y)
    est = z.KernelRidge(**kw)
    est.fit(arr(X, np.float64), arr(y, np.float64), len(X), X.shape[1])
    want = ref.predict(Xt)
    got = np.array(est.predict_f64(arr(Xt, np.float64), len(Xt), X.shape[1]))
    assert np.abs(got - want).max() <= 1e-8 * np.abs(want).max()


# A setting float32 cannot hold (in the fit's units) is refused in an f32
# fit, as passed, not taken as infinite; float64 takes it.
@pytest.mark.parametrize("make,name,text", [
    (lambda z: z.KernelRidge(kernel="rbf", gamma=5e58), "kernel_ridge", "gamma = 5e+58"),
    (lambda z: z.KernelRidge(kernel="linear", gamma=5e58), "kernel_ridge", "gamma = 5e+58"),
    (lambda z: z.KernelRidge(kernel="linear", alpha=5e58), "kernel_ridge", "alpha = 5e+58"),
    (lambda z: z.KernelRidge(kernel="poly", coef0=-1e39), "kernel_ridge", "coef0 = -1e+39"),
    (lambda z: z.KernelDensity(bandwidth=5e58), "kernel_density", "bandwidth = 5e+58"),
    (lambda z: z.KernelDensity(bandwidth=1e-50), "kernel_density", "bandwidth = 1e-50"),
], ids=["rbf-gamma", "linear-gamma", "alpha", "coef0", "bandwidth", "bandwidth-tiny"])
def test_settings_past_float32_are_refused(z, make, name, text):
    X, y, _, _ = _diabetes()
    X = X * 100
    fit = (lambda m, dt: m.fit(arr(X, dt), arr(y, dt), len(X), X.shape[1])) if name == "kernel_ridge" else (
        lambda m, dt: m.fit(arr(X, dt), len(X), X.shape[1]))
    m = make(z)
    with pytest.raises(ValueError) as e:
        fit(m, np.float32)
    assert str(e.value) == f"estimator '{name}': {text} is outside float32's range: pass float64"
    assert not m.is_fitted()
