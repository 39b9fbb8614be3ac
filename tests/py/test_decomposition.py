"""PCA, TruncatedSVD and IncrementalPCA against scikit-learn on the values the
model sees, in float32 and float64, also on data in mixed units at several
scales; their size limits, error texts and state rules; transforms in row
blocks under a small device binding."""
import numpy as np
import pyarrow as pa
import pytest
from recipes import overflow_text
from sklearn import datasets
from sklearn import decomposition as skd

# (numpy type, width tag, tolerance relative to the largest entry, component gap rule)
WIDTHS = [(np.float32, "f32", 1e-4, 1e-2), (np.float64, "f64", 1e-9, 1e-3)]
WIDTH_IDS = ["f32", "f64"]
COMPONENT_TOL = {"f32": 1e-3, "f64": 1e-9}
# Every merge of an f32 incremental PCA decomposes its stacked matrix rounded
# to f32, so its rounding grows with the number of batches.
IPCA_TOL = {"f32": 1e-3, "f64": 1e-9}


def arr(a, dt):
    return pa.array(np.ascontiguousarray(a, dtype=dt).ravel())


def seen(X, dt):
    """The values the model sees: the data rounded to the width."""
    return np.asarray(X, dtype=dt).astype(np.float64)


def load(name, rows=None):
    X = getattr(datasets, "load_" + name)().data.astype(np.float64)
    return X if rows is None else X[:rows]


def random(rows, cols, scale, seed=0):
    return np.random.default_rng(seed).standard_normal((rows, cols)) * np.linspace(1.0, 3.0, cols) * scale


def close(got, want, tol, what=""):
    got, want = np.asarray(got, dtype=np.float64), np.asarray(want, dtype=np.float64)
    assert got.shape == want.shape, what
    scale = max(np.max(np.abs(want)), np.finfo(np.float64).tiny)
    np.testing.assert_allclose(got, want, atol=tol * scale, rtol=0, err_msg=what)


def resolved(s, gap):
    """Indices of the components whose singular value stands at least gap·σ₀
    from its neighbours: their directions are determined by the data."""
    s = np.asarray(s, dtype=np.float64)
    keep = []
    for i in range(len(s)):
        lo = s[i - 1] - s[i] if i > 0 else np.inf
        hi = s[i] - s[i + 1] if i + 1 < len(s) else s[i]
        if min(lo, hi) >= gap * s[0]:
            keep.append(i)
    return keep


def get(est, name, width):
    return np.array(getattr(est, f"{name}_{width}")())


# ---- PCA ----------------------------------------------------------------------------------

PCA_CASES = [
    ("iris-2", lambda: load("iris"), 2),
    ("iris-4", lambda: load("iris"), 4),
    ("wine-5", lambda: load("wine"), 5),
    ("breast_cancer-256-10", lambda: load("breast_cancer", 256), 10),
    ("random-1e-6", lambda: random(256, 64, 1e-6), 12),
    ("random-1", lambda: random(256, 64, 1.0), 12),
    ("random-1e6", lambda: random(256, 64, 1e6), 12),
]


@pytest.mark.parametrize("dt,width,tol,gap", WIDTHS, ids=WIDTH_IDS)
@pytest.mark.parametrize("name,load_x,k", PCA_CASES, ids=[c[0] for c in PCA_CASES])
def test_pca_agrees_with_sklearn(z, name, load_x, k, dt, width, tol, gap):
    X = seen(load_x(), dt)
    n, d = X.shape
    ref = skd.PCA(k, svd_solver="full").fit(X)
    est = z.PCA(k)
    xa = arr(X, dt)
    assert est.fit(xa, n, d) is None
    assert est.dtype() == width and est.is_fitted()
    close(get(est, "explained_variance", width), ref.explained_variance_, tol, "variance")
    close(get(est, "explained_variance_ratio", width), ref.explained_variance_ratio_, tol, "ratio")
    close(get(est, "mean", width), ref.mean_, tol, "mean")
    comp = get(est, "components", width).reshape(k, d)
    keep = resolved(ref.singular_values_, gap)
    assert keep, "no resolved component to compare"
    close(comp[keep], ref.components_[keep], COMPONENT_TOL[width], "components")
    # Every row is sign-aligned: its entry of largest magnitude is positive.
    for row in comp:
        assert row[np.argmax(np.abs(row))] >= 0
    t = np.array(getattr(est, f"transform_{width}")(xa, n, d)).reshape(n, k)
    close(t[:, keep], ref.transform(X)[:, keep], tol, "transform")
    if k == min(n, d):
        back = np.array(getattr(est, f"inverse_transform_{width}")(arr(t, dt), n, k)).reshape(n, d)
        close(back, X, tol, "inverse_transform")
        assert abs(sum(get(est, "explained_variance_ratio", width)) - 1.0) < tol


@pytest.mark.parametrize("dt,width,tol,gap", WIDTHS, ids=WIDTH_IDS)
def test_truncated_svd_agrees_with_sklearn(z, dt, width, tol, gap):
    for name, X, k in [("wine", load("wine"), 5), ("random", random(200, 64, 1.0, 3), 8),
                       ("random-T", random(200, 64, 1.0, 3).T.copy(), 8)]:
        X = seen(X, dt)
        n, d = X.shape
        ref = skd.TruncatedSVD(k, algorithm="arpack").fit(X)
        est = z.TruncatedSVD(k)
        xa = arr(X, dt)
        est.fit(xa, n, d)
        close(get(est, "singular_values", width), ref.singular_values_, tol, name + " singular values")
        close(get(est, "explained_variance_ratio", width), ref.explained_variance_ratio_, tol, name + " ratio")
        keep = resolved(ref.singular_values_, gap)
        comp = get(est, "components", width).reshape(k, d)
        close(comp[keep], ref.components_[keep], COMPONENT_TOL[width], name + " components")
        t = np.array(getattr(est, f"transform_{width}")(xa, n, d)).reshape(n, k)
        close(t[:, keep], ref.transform(X)[:, keep], tol, name + " transform")


# ---- IncrementalPCA -----------------------------------------------------------------------

def check_ipca(est, ref, X, width, tol, gap, k):
    n, d = X.shape
    assert est.n_samples_seen() == ref.n_samples_seen_
    close(get(est, "mean", width), ref.mean_, tol, "mean")
    close(get(est, "var", width), ref.var_, tol, "var")
    close(get(est, "singular_values", width), ref.singular_values_, tol, "singular values")
    close(get(est, "explained_variance", width), ref.explained_variance_, tol, "variance")
    close(get(est, "explained_variance_ratio", width), ref.explained_variance_ratio_, tol, "ratio")
    keep = resolved(ref.singular_values_, gap)
    comp = get(est, "components", width).reshape(k, d)
    close(comp[keep], ref.components_[keep], COMPONENT_TOL[width] * (10 if width == "f32" else 1), "components")
    dt = np.float32 if width == "f32" else np.float64
    t = np.array(getattr(est, f"transform_{width}")(arr(X, dt), n, d)).reshape(n, k)
    close(t[:, keep], ref.transform(X)[:, keep], tol, "transform")
    return t


@pytest.mark.parametrize("dt,width,tol,gap", WIDTHS, ids=WIDTH_IDS)
@pytest.mark.parametrize("name,k,batch", [("digits", 10, 100), ("breast_cancer", 5, 60)])
def test_incremental_pca_fit_agrees_with_sklearn(z, name, k, batch, dt, width, tol, gap):
    X = seen(load(name), dt)
    n, d = X.shape
    ref = skd.IncrementalPCA(k, batch_size=batch).fit(X)
    est = z.IncrementalPCA(k, batch_size=batch)
    est.fit(arr(X, dt), n, d)
    assert est.dtype() == width
    check_ipca(est, ref, X, width, IPCA_TOL[width], gap, k)


@pytest.mark.parametrize("dt,width,tol,gap", WIDTHS, ids=WIDTH_IDS)
def test_incremental_pca_partial_fit_and_whiten(z, dt, width, tol, gap):
    X = seen(load("breast_cancer")[:157, :8], dt)
    ref = skd.IncrementalPCA(5)
    est = z.IncrementalPCA(5)
    start = 0
    for rows in (100, 50, 7):
        part = X[start:start + rows]
        ref.partial_fit(part)
        est.partial_fit(arr(part, dt), rows, 8)
        start += rows
    assert est.n_samples_seen() == 157 and est.dtype() == width
    check_ipca(est, ref, X, width, IPCA_TOL[width], gap, 5)

    # Whitening on iris with every component: transform scales to unit
    # variance, and inverse_transform undoes it.
    Xi = seen(load("iris"), dt)
    ref = skd.IncrementalPCA(4, whiten=True, batch_size=50).fit(Xi)
    est = z.IncrementalPCA(4, whiten=True, batch_size=50)
    est.fit(arr(Xi, dt), 150, 4)
    t = check_ipca(est, ref, Xi, width, IPCA_TOL[width], gap, 4)
    back = np.array(getattr(est, f"inverse_transform_{width}")(arr(t, dt), 150, 4)).reshape(150, 4)
    close(back, Xi, tol, "inverse_transform")


# ---- data in mixed units -------------------------------------------------------------------

def relatively_resolved(s, gap=0.05):
    """Indices whose singular value stands at least gap·σᵢ from each neighbour."""
    s = np.asarray(s, dtype=np.float64)
    return [i for i in range(len(s))
            if s[i] > 0 and (i == 0 or s[i - 1] - s[i] >= gap * s[i]) and (i + 1 == len(s) or s[i] - s[i + 1] >= gap * s[i])]


def aligned(rows):
    rows = np.asarray(rows, dtype=np.float64)
    return rows * np.sign(rows[np.arange(len(rows)), np.argmax(np.abs(rows), axis=1)])[:, None]


# Columns in very different units (breast cancer: areas in the thousands beside
# ratios below 0.01; wine: proline in the hundreds beside hues near 1), at three
# scales. The reference for both widths is the f64 answer on the values the model
# sees (NumPy's SVD, scikit-learn's IncrementalPCA): every component whose
# singular value stands at least 5 % of itself from its neighbours agrees within
# 1e-4 in f32 and 1e-9 in f64, its singular value within 1e-4 / 1e-10 of itself.
UNITS_TOL = {"f32": (1e-4, 1e-4), "f64": (1e-9, 1e-10)}  # (components, singular values relative)
UNITS_CASES = [
    ("TruncatedSVD", "breast_cancer", 256, 8),
    ("TruncatedSVD", "wine", None, 13),
    ("PCA", "breast_cancer", 256, 10),
    ("PCA", "wine", None, 13),
    ("IncrementalPCA", "breast_cancer", None, 5),
    ("IncrementalPCA", "wine", None, 8),
]


@pytest.mark.parametrize("dt,width", [(np.float32, "f32"), (np.float64, "f64")], ids=WIDTH_IDS)
@pytest.mark.parametrize("scale", [1e-8, 1.0, 1e8], ids=["x1e-8", "x1", "x1e8"])
@pytest.mark.parametrize("cls,name,rows,k", UNITS_CASES, ids=[f"{c[0]}-{c[1]}" for c in UNITS_CASES])
def test_components_do_not_depend_on_units(z, cls, name, rows, k, scale, dt, width):
    X = seen(load(name, rows) * scale, dt)
    n, d = X.shape
    if cls == "IncrementalPCA":
        ref = skd.IncrementalPCA(k, batch_size=60).fit(X)
        s_ref, c_ref = ref.singular_values_, aligned(ref.components_)
        est = z.IncrementalPCA(k, batch_size=60)
    else:
        _, s_ref, vt = np.linalg.svd(X - X.mean(0) if cls == "PCA" else X, full_matrices=False)
        s_ref, c_ref = s_ref[:k], aligned(vt[:k])
        est = getattr(z, cls)(k)
    est.fit(arr(X, dt), n, d)
    if cls == "PCA":
        s = np.sqrt(get(est, "explained_variance", width) * (n - 1))
    else:
        s = get(est, "singular_values", width)
    comp = get(est, "components", width).reshape(k, d)
    keep = relatively_resolved(s_ref)
    assert len(keep) >= k // 2, keep
    comp_tol, sv_tol = UNITS_TOL[width]
    np.testing.assert_allclose(s[keep], s_ref[keep], rtol=sv_tol, atol=0, err_msg="singular values")
    np.testing.assert_allclose(comp[keep], c_ref[keep], rtol=0, atol=comp_tol, err_msg="components")


# ---- size limits, errors and state ---------------------------------------------------------

def err_text(fn):
    with pytest.raises(ValueError) as info:
        fn()
    return str(info.value)


RANGE = "estimator '{}': n_components = {} is out of range (must be 1..={} = min(n_samples, n_features))"
SHAPE = "estimator primitive error: primitive '{}' shape mismatch: rows({}) * cols({}) = {} != len({})"
SVD_SIZE = ("estimator '{}': decomposes at most 256 rows and 64 columns (or 64 rows and 256 columns), got {} rows "
            "and {} columns")


@pytest.mark.parametrize("cls,name", [("PCA", "pca"), ("TruncatedSVD", "truncated_svd"),
                                      ("IncrementalPCA", "incremental_pca")])
def test_component_range_texts(z, cls, name):
    X = random(6, 4, 1.0)
    for k in (0, 5):
        est = getattr(z, cls)(k)
        assert err_text(lambda: est.fit(arr(X, np.float64), 6, 4)) == RANGE.format(name, k, 4)
        assert not est.is_fitted()


@pytest.mark.parametrize("cls,name", [("PCA", "pca"), ("TruncatedSVD", "truncated_svd")])
def test_svd_size_limits(z, cls, name):
    for rows, cols, ok in [(256, 64, True), (64, 256, True), (257, 10, False), (65, 65, False)]:
        est = getattr(z, cls)(2)
        fit = lambda: est.fit(arr(random(rows, cols, 1.0), np.float32), rows, cols)  # noqa: E731
        if ok:
            fit()
            assert est.is_fitted()
        else:
            assert err_text(fit) == SVD_SIZE.format(name, rows, cols)
    # Whole bundled data sets past the limits are refused (IncrementalPCA fits them).
    for data in ("digits", "breast_cancer", "diabetes"):
        X = load(data)
        n, d = X.shape
        text = err_text(lambda: getattr(z, cls)(2).fit(arr(X, np.float32), n, d))
        assert text == SVD_SIZE.format(name, n, d)


def test_fit_shape_and_transform_errors(z):
    X = random(10, 3, 1.0)
    # One row is refused with its cause, before the component count.
    for cls, name in [("PCA", "pca"), ("TruncatedSVD", "truncated_svd")]:
        assert err_text(lambda: getattr(z, cls)(1).fit(arr(X[:1], np.float64), 1, 3)) == (
            f"{name} needs at least 2 rows, got 1")
    est = z.PCA(2)
    assert err_text(lambda: est.fit(arr(X, np.float64), 10, 4)) == SHAPE.format("x", 10, 4, 40, 30)
    est.fit(arr(X, np.float64), 10, 3)
    assert err_text(lambda: est.transform_f64(arr(X, np.float64), 15, 2)) == (
        "x has 2 columns but the model was fitted on 3")
    assert err_text(lambda: est.inverse_transform_f64(arr(X, np.float64), 10, 3)) == (
        "z has 3 columns but the model has 2 components")
    with pytest.raises(TypeError):
        est.transform_f64(arr(X, np.float32), 10, 3)
    with pytest.raises(TypeError, match="rows"):
        est.transform_f64(arr(X, np.float64), "10", 3)


@pytest.mark.parametrize("cls,name,methods", [
    ("PCA", "pca", ["components_", "mean_", "explained_variance_", "explained_variance_ratio_"]),
    ("TruncatedSVD", "truncated_svd", ["components_", "singular_values_", "explained_variance_ratio_"]),
    ("IncrementalPCA", "incremental_pca", ["components_", "explained_variance_", "explained_variance_ratio_",
                                           "singular_values_", "mean_", "var_"]),
])
def test_not_fitted_labels_and_width(z, cls, name, methods):
    est = getattr(z, cls)(2)
    assert not est.is_fitted() and est.dtype() is None
    x = arr(random(8, 3, 1.0), np.float32)
    msg = "{} is not fitted yet: call `fit` before `{}`"
    for w in ("f32", "f64"):
        for m in methods:
            assert err_text(getattr(est, m[:-1] + "_" + w)) == msg.format(name, f"{m} ({w})")
        # The arm is tested before the element type is read.
        assert err_text(lambda: getattr(est, "transform_" + w)(pa.array([1, 2, 3]), 1, 3)) == \
            msg.format(name, f"transform ({w} path)")
    est.fit(x, 8, 3)
    assert est.dtype() == "f32"
    # The other width's accessors and methods name the fitted width.
    other = f"{name} was fitted as f32; the f64 accessor does not apply \u2014 call the f32 accessor instead"
    for m in methods:
        assert err_text(getattr(est, m[:-1] + "_f64")) == other
    assert err_text(lambda: est.transform_f64(x, 8, 3)) == other
    # A second fit in the other width replaces the first; a failed one keeps it.
    est.fit(arr(random(8, 3, 1.0), np.float64), 8, 3)
    assert est.dtype() == "f64"
    before = est.components_f64()
    with pytest.raises(ValueError):
        est.fit(arr(random(8, 3, 1.0), np.float32), 8, 4)
    assert est.dtype() == "f64" and est.components_f64() == before


# Finite data whose products overflow the width, refused with that cause (the
# one-sided SVD scales its columns, so PCA overflows only near the float32 maximum).
@pytest.mark.parametrize("cls,name,dt,peak", [
    ("IncrementalPCA", "incremental_pca", np.float32, 1e20),
    ("IncrementalPCA", "incremental_pca", np.float64, 1e160),
    ("PCA", "pca", np.float32, 3e38),
], ids=["ipca-f32", "ipca-f64", "pca-f32"])
def test_overflowing_products_are_refused(z, cls, name, dt, peak):
    X = random(40, 4, 1.0)
    big = X / np.abs(X).max() * peak
    est = getattr(z, cls)(2)
    assert err_text(lambda: est.fit(arr(big, dt), 40, 4)) == overflow_text(name, dt)
    assert not est.is_fitted()
    # A fitted object keeps its fit.
    est.fit(arr(X, dt), 40, 4)
    w = "f32" if dt == np.float32 else "f64"
    before = getattr(est, "components_" + w)()
    assert err_text(lambda: est.fit(arr(big, dt), 40, 4)) == overflow_text(name, dt)
    assert getattr(est, "components_" + w)() == before


def test_pca_degenerate_inputs(z):
    # Two identical rows: zero variances, ratios 0 (the total is replaced by 1).
    est = z.PCA(1)
    est.fit(arr(np.array([[1.0, 2.0, 3.0], [1.0, 2.0, 3.0]]), np.float64), 2, 3)
    assert est.explained_variance_f64() == [0.0]
    assert est.explained_variance_ratio_f64() == [0.0]
    # A wide input: the axis of a zero singular value is a zero row.
    X = random(3, 6, 1.0)
    est = z.PCA(3)
    est.fit(arr(X, np.float64), 3, 6)
    comp = np.array(est.components_f64()).reshape(3, 6)
    assert np.all(comp[2] == 0.0)
    close(comp[:2] @ comp[:2].T, np.eye(2), 1e-12)


def test_incremental_pca_stack_limits(z):
    msg = "estimator 'incremental_pca': merges {}"
    # 65 features: refused at the first merge, before any device work.
    est = z.IncrementalPCA(2)
    X = random(100, 65, 1.0)
    assert err_text(lambda: est.fit(arr(X, np.float32), 100, 65)) == msg.format("at most 64 columns, got 65")
    assert err_text(lambda: est.partial_fit(arr(X[:10], np.float32), 10, 65)) == msg.format(
        "at most 64 columns, got 65")
    # First batches of 256 and 257 rows; later ones of 253 and 254 (k = 2).
    est = z.IncrementalPCA(2)
    big = random(257, 4, 1.0, 5)
    assert err_text(lambda: est.partial_fit(arr(big, np.float64), 257, 4)) == msg.format(
        "a first batch of at most 256 rows, got 257")
    assert not est.is_fitted()
    est.partial_fit(arr(big[:256], np.float64), 256, 4)
    est.partial_fit(arr(big[:253], np.float64), 253, 4)
    assert est.n_samples_seen() == 509
    state = (est.components_f64(), est.mean_f64(), est.singular_values_f64())
    assert err_text(lambda: est.partial_fit(arr(big[:254], np.float64), 254, 4)) == msg.format(
        "later batches of at most 253 rows (255 - n_components), got 254")
    # A rejected batch keeps the summary and the count.
    assert est.n_samples_seen() == 509 and est.is_fitted()
    assert (est.components_f64(), est.mean_f64(), est.singular_values_f64()) == state
    # Too few rows for the components, another width, another dtype: all kept.
    assert err_text(lambda: est.partial_fit(arr(big[:1], np.float64), 1, 4)) == RANGE.format("incremental_pca", 2, 1)
    assert err_text(lambda: est.partial_fit(arr(big[:5, :3], np.float64), 5, 3)) == (
        "x has 3 columns but the model was fitted on 4")
    assert err_text(lambda: est.partial_fit(arr(big[:5], np.float32), 5, 4)) == (
        "incremental_pca: partial_fit batch dtype disagrees with the dtype fixed by the first batch; keep every "
        "batch the same float dtype")
    assert est.n_samples_seen() == 509 and est.dtype() == "f64"
    assert (est.components_f64(), est.mean_f64(), est.singular_values_f64()) == state
    # A NaN batch is refused before the merge and keeps the state too.
    bad = big[:10].copy()
    bad[3, 1] = np.nan
    assert err_text(lambda: est.partial_fit(arr(bad, np.float64), 10, 4)) == "Input contains NaN."
    assert est.n_samples_seen() == 509
    assert (est.components_f64(), est.mean_f64(), est.singular_values_f64()) == state


@pytest.mark.parametrize("dt", [np.float32, np.float64])
def test_partial_fit_holds_one_summary_on_the_device(z, t, dt):
    # Each merge replaces the summary it was merged from and gives that one's
    # device arrays back, and a refused batch leaves none behind: the device
    # memory a stream holds stays that of one summary, whatever its length.
    est = z.IncrementalPCA(3)
    X = random(400, 8, 1.0, 3)
    live = []
    for start in range(0, 400, 40):
        est.partial_fit(arr(X[start:start + 40], dt), 40, 8)
        live.append(t.pool_stats()["live_bytes"])
        with pytest.raises(ValueError):
            est.partial_fit(arr(X[:2, :5], dt), 2, 5)
        assert t.pool_stats()["live_bytes"] == live[-1]
    assert len(set(live)) == 1 and est.n_samples_seen() == 400


def non_finite_text(v, dt):
    if np.isnan(v):
        return "Input contains NaN."
    return f"Input contains infinity or a value too large for dtype('{np.dtype(dt).name}')."


@pytest.mark.parametrize("dt", [np.float32, np.float64], ids=WIDTH_IDS)
def test_partial_fit_refuses_non_finite_batches(z, dt):
    X = random(40, 4, 1.0, 3)
    w = "f32" if dt == np.float32 else "f64"
    for v in (np.nan, np.inf, -np.inf):
        bad = X[:10].copy()
        bad[4, 2] = v
        est = z.IncrementalPCA(2)
        # A first batch leaves the object unfitted, a later one keeps the summary.
        assert err_text(lambda: est.partial_fit(arr(bad, dt), 10, 4)) == non_finite_text(v, dt)
        assert not est.is_fitted()
        est.partial_fit(arr(X, dt), 40, 4)
        before = getattr(est, "components_" + w)(), getattr(est, "mean_" + w)(), est.n_samples_seen()
        assert err_text(lambda: est.partial_fit(arr(bad, dt), 10, 4)) == non_finite_text(v, dt)
        assert (getattr(est, "components_" + w)(), getattr(est, "mean_" + w)(), est.n_samples_seen()) == before


def test_incremental_pca_batch_size_rules(z):
    X = random(60, 60, 1.0, 7)
    # Without batch_size, wide data still fits every stack (5·60 = 300 rows
    # would not): the default leaves room for the components.
    est = z.IncrementalPCA(3)
    est.fit(arr(X, np.float32), 60, 60)
    ref = skd.IncrementalPCA(3, batch_size=60).fit(seen(X, np.float32))
    close(est.singular_values_f32(), ref.singular_values_, 1e-3)
    est = z.IncrementalPCA(3, batch_size=0)
    assert err_text(lambda: est.fit(arr(X, np.float32), 60, 60)) == (
        "estimator 'incremental_pca': batch_size = 0 is invalid (must be >= 1)")
    # batch_size plays no part in partial_fit.
    est.partial_fit(arr(X[:10], np.float32), 10, 60)
    assert est.n_samples_seen() == 10
    est = z.IncrementalPCA(4, batch_size=3)
    assert err_text(lambda: est.fit(arr(X[:10, :5], np.float32), 10, 5)) == (
        "estimator 'incremental_pca': n_components = 4 is out of range (must be 1..=3 = batch_size)")
    # fit discards what partial_fit merged, and may change the width.
    est = z.IncrementalPCA(2)
    est.partial_fit(arr(X[:20, :5], np.float64), 20, 5)
    est.fit(arr(X[:30, :5], np.float32), 30, 5)
    assert est.n_samples_seen() == 30 and est.dtype() == "f32"


# ---- device limits --------------------------------------------------------------------------

@pytest.fixture
def overrides(t):
    yield t
    t.clear_overrides()


def test_transforms_run_in_row_blocks(z, overrides):
    X = random(600, 16, 1.0, 11)
    for cls, k in [("PCA", 4), ("TruncatedSVD", 4), ("IncrementalPCA", 4)]:
        est = getattr(z, cls)(k)
        est.fit(arr(X[:200], np.float32), 200, 16)
        whole = est.transform_f32(arr(X, np.float32), 600, 16)
        overrides.set_override("ZORV_CAP_MAX_BINDING", "4096")
        blocks = est.transform_f32(arr(X, np.float32), 600, 16)
        overrides.set_override("ZORV_CAP_MAX_BINDING", None)
        assert blocks == whole, cls


def test_svd_sweeps_chain_under_loop_budget(z, overrides):
    X = random(120, 20, 1.0, 13)
    est = z.PCA(5)
    est.fit(arr(X, np.float32), 120, 20)
    whole = est.components_f32()
    overrides.set_override("ZORV_CAP_LOOP_BUDGET", "3000")
    est.fit(arr(X, np.float32), 120, 20)
    assert est.components_f32() == whole


# ---- units -----------------------------------------------------------------------------------

# The data in other units: each answer is the x1 answer times the units to the
# power it carries (bit for bit at powers of two, where normalising the data
# is exact), or, where that rescaled answer leaves the width, the range
# refusal, the object left unfitted. Whitened projections carry no units.
UNIT_SCALES = {
    np.float32: [1e-30, 1e-20, 1e-15, 1e20, 1e30, 2.0**-100, 2.0**-40, 2.0**40, 2.0**100],
    np.float64: [1e-250, 1e-40, 1e-25, 1e25, 1e250, 2.0**-800, 2.0**-300, 2.0**300, 2.0**800],
}
UNIT_RTOL = {np.float32: 1e-4, np.float64: 1e-10}
UNIT_CLASSES = {
    # name: (make, {accessor: power}, est name, power of the projected values)
    "PCA": (lambda z: z.PCA(3), {"components": 0, "mean": 1, "explained_variance": 2,
                                 "explained_variance_ratio": 0}, "pca", 1),
    "TruncatedSVD": (lambda z: z.TruncatedSVD(3), {"components": 0, "singular_values": 1,
                                                   "explained_variance_ratio": 0}, "truncated_svd", 1),
    "IncrementalPCA": (lambda z: z.IncrementalPCA(3, batch_size=20), {
        "components": 0, "mean": 1, "var": 2, "singular_values": 1, "explained_variance": 2,
        "explained_variance_ratio": 0}, "incremental_pca", 1),
    "IncrementalPCA-whiten": (lambda z: z.IncrementalPCA(3, whiten=True, batch_size=20), {
        "components": 0, "mean": 1, "var": 2, "singular_values": 1, "explained_variance": 2,
        "explained_variance_ratio": 0}, "incremental_pca", 0),
}


def unit_data():
    rng = np.random.default_rng(17)
    return rng.standard_normal((48, 5)) * np.array([3.0, 2.0, 1.5, 1.0, 0.5]) + np.array([1.0, -2.0, 0.5, 3.0, 0.0])


def range_fault(values, power, s, dt):
    """'overflow', 'underflow' or None: the width's verdict on x1 values taken
    to units s (by the library's rule: a non-zero value below the normal
    numbers is noise when it lies under the rounding of the largest)."""
    info = np.finfo(dt)
    a = np.abs(np.asarray(values, dtype=np.float64))
    a = a[a > 0]
    if a.size == 0:
        return None
    log = np.log2(a) + power * np.log2(s)
    if log.max() > np.log2(float(info.max)):
        return "overflow"
    small = (log < np.log2(float(info.tiny))) & (log > log.max() + np.log2(float(info.eps)))
    return "underflow" if small.any() else None




def rescaled(v, power, s, dt):
    """x1 answers of width dt in units s: exact (rounded once to dt) at a power of two."""
    v = np.asarray(v, dtype=np.float64)
    m, e = np.frexp(s)
    if m == 0.5:
        return np.ldexp(v.astype(dt), power * (int(e) - 1)).astype(np.float64)
    return v * float(s) ** power if power else v


@pytest.mark.parametrize("dt", [np.float32, np.float64], ids=WIDTH_IDS)
@pytest.mark.parametrize("cls", list(UNIT_CLASSES))
def test_answers_move_with_the_units_or_are_refused(z, cls, dt):
    make, accessors, name, proj = UNIT_CLASSES[cls]
    width = "f32" if dt == np.float32 else "f64"
    X = unit_data()
    n, d = X.shape
    q = X[:10]
    one = make(z)
    one.fit(arr(X, dt), n, d)
    base = {a: get(one, a, width) for a in accessors}
    t1 = np.array(getattr(one, "transform_" + width)(arr(q, dt), 10, d))
    inverse = cls != "TruncatedSVD"
    if inverse:
        b1 = np.array(getattr(one, "inverse_transform_" + width)(arr(t1, dt), 10, 3))
    for s in UNIT_SCALES[dt]:
        exact = np.frexp(s)[0] == 0.5
        est = make(z)
        fault = next((f for f in (range_fault(base[a], p, s, dt) for a, p in accessors.items()) if f), None)
        if fault:
            text = err_text(lambda: est.fit(arr(X * s, dt), n, d))
            assert text == overflow_text(name, dt).replace("overflow", fault), (cls, s)
            assert not est.is_fitted()
            continue
        est.fit(arr(X * s, dt), n, d)
        got = {a: get(est, a, width) for a in accessors}
        got["transform"] = np.array(getattr(est, "transform_" + width)(arr(q * s, dt), 10, d))
        want = {a: rescaled(base[a], p, s, dt) for a, p in accessors.items()}
        want["transform"] = rescaled(t1, proj, s, dt)
        if inverse:
            zs = rescaled(t1, proj, s, dt)
            got["inverse_transform"] = np.array(getattr(est, "inverse_transform_" + width)(arr(zs, dt), 10, 3))
            want["inverse_transform"] = rescaled(b1, 1, s, dt)
        for k in got:
            if exact:
                assert np.array_equal(got[k], want[k]), (cls, s, k)
            else:
                close(got[k], want[k], UNIT_RTOL[dt], f"{cls} x{s:g} {k}")


# One column in units of 1e-30, another in units of 1e30 (f64): every
# statistic against scikit-learn's float64 answer on the same values (LAPACK's
# SVD for TruncatedSVD), each
# singular value and variance relative to itself, each column of the
# projections relative to its own largest entry.
class SvdRef:
    """TruncatedSVD's answers from LAPACK's full SVD (ARPACK's tolerance is
    relative to the largest singular value: it misses the others here)."""

    def __init__(self, k):
        self.k = k

    def fit(self, X):
        _, s, vt = np.linalg.svd(X, full_matrices=False)
        self.singular_values_, self.components_ = s[:self.k], vt[:self.k]
        t = X @ vt[:self.k].T
        self.explained_variance_ratio_ = t.var(axis=0) / X.var(axis=0).sum()
        return self

    def transform(self, X):
        return X @ self.components_.T


MIXED_CASES = {
    "PCA": (lambda z: z.PCA(4), lambda: skd.PCA(4, svd_solver="full"),
            ["mean", "explained_variance", "explained_variance_ratio"]),
    "TruncatedSVD": (lambda z: z.TruncatedSVD(3), lambda: SvdRef(3),
                     ["singular_values", "explained_variance_ratio"]),
    "IncrementalPCA": (lambda z: z.IncrementalPCA(3, batch_size=20), lambda: skd.IncrementalPCA(3, batch_size=20),
                       ["mean", "var", "singular_values", "explained_variance", "explained_variance_ratio"]),
}


@pytest.mark.parametrize("cls", list(MIXED_CASES))
def test_columns_in_far_apart_units(z, cls):
    make, make_ref, stats = MIXED_CASES[cls]
    rng = np.random.default_rng(23)
    X = (rng.standard_normal((48, 4)) @ rng.standard_normal((4, 4)) + np.array([1.0, -2.0, 0.5, 3.0])) * np.array(
        [1e-30, 1e30, 1.0, 1.0])
    n, d = X.shape
    est = make(z)
    est.fit(arr(X, np.float64), n, d)
    ref = make_ref().fit(X)
    for a in stats:
        np.testing.assert_allclose(get(est, a, "f64"), getattr(ref, a + "_"), rtol=1e-10, atol=0, err_msg=a)
    comp = get(est, "components", "f64").reshape(-1, d)
    close(comp, aligned(ref.components_), 1e-10, "components")
    t = np.array(est.transform_f64(arr(X, np.float64), n, d)).reshape(n, -1)
    want = ref.transform(X) * np.sign(ref.components_[np.arange(len(comp)), np.argmax(np.abs(ref.components_), 1)])
    for q in range(t.shape[1]):
        close(t[:, q], want[:, q], 1e-10, f"transform column {q}")


# ---- IncrementalPCA: batches in other units ---------------------------------------------------

IPCA_STATE = ["components", "mean", "var", "singular_values", "explained_variance", "explained_variance_ratio"]


def ipca_state(est, width):
    return {a: get(est, a, width) for a in IPCA_STATE} | {"n": est.n_samples_seen()}


@pytest.mark.parametrize("dt,big", [(np.float32, 1e30), (np.float64, 1e200)], ids=WIDTH_IDS)
def test_partial_fit_refuses_a_merge_past_the_width_and_keeps_the_summary(z, dt, big):
    # The merged variances would stand past the width: the merge is refused
    # and the earlier summary stays whole, to be merged into again.
    width = "f32" if dt == np.float32 else "f64"
    X = seen(random(60, 5, 1.0, 29), dt)
    est = z.IncrementalPCA(3)
    est.partial_fit(arr(X[:30], dt), 30, 5)
    before = ipca_state(est, width)
    assert err_text(lambda: est.partial_fit(arr(X[30:45] * big, dt), 15, 5)) == overflow_text("incremental_pca", dt)
    assert est.is_fitted() and est.dtype() == width
    after = ipca_state(est, width)
    assert all(np.array_equal(after[k], before[k]) for k in before)
    est.partial_fit(arr(X[30:], dt), 30, 5)
    # The same batch first: refused, the object left unfitted.
    fresh = z.IncrementalPCA(3)
    assert err_text(lambda: fresh.partial_fit(arr(X[30:45] * big, dt), 15, 5)) == overflow_text("incremental_pca", dt)
    assert not fresh.is_fitted() and fresh.n_samples_seen() == 0
    ref = skd.IncrementalPCA(3)
    ref.partial_fit(X[:30])
    ref.partial_fit(X[30:])
    check_ipca(est, ref, X, width, IPCA_TOL[width], 1e-2, 3)


@pytest.mark.parametrize("dt,first,later", [(np.float32, 1e-18, 1e18), (np.float64, 1e-150, 1e150)],
                         ids=WIDTH_IDS)
def test_partial_fit_of_batches_in_far_apart_units(z, dt, first, later):
    # Every answer lies inside the width, though the later batch, taken in
    # the first one's units, would not (f64: its variance there is 1e600).
    width = "f32" if dt == np.float32 else "f64"
    X = random(60, 5, 1.0, 31) + np.linspace(-1.0, 1.0, 5)
    parts = [seen(X[:30] * first, dt), seen(X[30:] * later, dt)]
    est, ref = z.IncrementalPCA(3), skd.IncrementalPCA(3)
    for p in parts:
        est.partial_fit(arr(p, dt), *p.shape)
        ref.partial_fit(p)
    tol = IPCA_TOL[width]
    for a in ["mean", "var", "singular_values", "explained_variance", "explained_variance_ratio"]:
        close(get(est, a, width), getattr(ref, a + "_"), tol, a)
    comp = get(est, "components", width).reshape(3, 5)
    close(comp, aligned(ref.components_), tol * 10, "components")
    assert est.n_samples_seen() == 60


@pytest.mark.parametrize("dt,k", [(np.float32, 40), (np.float64, 300)], ids=WIDTH_IDS)
def test_partial_fit_in_units_of_a_power_of_two_is_exact(z, dt, k):
    width = "f32" if dt == np.float32 else "f64"
    X = seen(random(57, 6, 1.0, 37), dt)
    one, two = z.IncrementalPCA(3, whiten=True), z.IncrementalPCA(3, whiten=True)
    for a, b in [(0, 20), (20, 50), (50, 57)]:
        one.partial_fit(arr(X[a:b], dt), b - a, 6)
        two.partial_fit(arr(np.ldexp(X[a:b], k), dt), b - a, 6)
    powers = {"components": 0, "mean": 1, "var": 2, "singular_values": 1, "explained_variance": 2,
              "explained_variance_ratio": 0}
    for a, p in powers.items():
        assert np.array_equal(get(two, a, width), np.ldexp(get(one, a, width).astype(dt), p * k)), a
    t1 = getattr(one, "transform_" + width)(arr(X, dt), 57, 6)
    assert getattr(two, "transform_" + width)(arr(np.ldexp(X, k), dt), 57, 6) == t1  # whitened: no units
    back = np.array(getattr(two, "inverse_transform_" + width)(arr(np.array(t1), dt), 57, 3))
    assert np.array_equal(back, np.ldexp(np.array(getattr(one, "inverse_transform_" + width)(
        arr(np.array(t1), dt), 57, 3)).astype(dt), k))
