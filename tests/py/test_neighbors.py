"""NearestNeighbors, KNeighborsClassifier, KNeighborsRegressor and the k-NN
graph against scikit-learn's brute-force neighbours (bundled datasets and
generated data), every search path and switch, the device limits and the
error texts."""
import numpy as np
import pyarrow as pa
import pytest
from sklearn.datasets import load_diabetes, load_digits, load_iris, load_wine
from sklearn.neighbors import KNeighborsClassifier, KNeighborsRegressor, NearestNeighbors, kneighbors_graph

DTYPES = [np.float32, np.float64]
EPS = {np.float32: np.finfo(np.float32).eps, np.float64: np.finfo(np.float64).eps}


def arr(a, dtype):
    return pa.array(np.ascontiguousarray(a, dtype=dtype).ravel())


@pytest.fixture(autouse=True)
def _no_overrides(t):
    t.clear_overrides()
    yield
    t.clear_overrides()


def datasets():
    iris = load_iris().data  # holds exact duplicate rows
    wine = load_wine().data
    digits = load_digits().data  # small integers: exact ties
    return {"iris": iris, "wine": wine, "digits": digits}


def fit_nn(z, x, dtype):
    nn = z.NearestNeighbors()
    nn.fit(arr(x, dtype), x.shape[0], x.shape[1])
    return nn


def query(nn, xq, k, dtype):
    f = nn.kneighbors_f32 if dtype == np.float32 else nn.kneighbors_f64
    d, i = f(arr(xq, dtype), xq.shape[0], xq.shape[1], k)
    return np.array(d).reshape(-1, k), np.array(i, dtype=np.int64).reshape(-1, k)


def check_against_reference(xtr, xq, dist, idx, k, dtype):
    """Our rows ordered by (distance, index); squared distances exact up to
    16 eps (|q|^2 + |y|^2); index sets equal to scikit-learn's where its k-th
    and (k+1)-th distances are apart."""
    xtr64 = np.asarray(xtr, dtype=dtype).astype(np.float64)
    xq64 = np.asarray(xq, dtype=dtype).astype(np.float64)
    nq = xq.shape[0]
    assert dist.shape == (nq, k) and idx.shape == (nq, k)
    assert (dist >= 0).all()
    # (distance, index) order: ascending distances, and exact ties (duplicate
    # rows, or equal distances of integer data, exact on every path) by index.
    assert (dist[:, 1:] >= dist[:, :-1]).all()
    diff = xq64[:, None, :] - xtr64[idx]
    exact = (diff * diff).sum(-1)
    tie = (xtr64[idx[:, 1:]] == xtr64[idx[:, :-1]]).all(-1)
    if (np.round(xtr64) == xtr64).all() and (np.round(xq64) == xq64).all():
        tie |= exact[:, 1:] == exact[:, :-1]
    assert (idx[:, 1:][tie] > idx[:, :-1][tie]).all()
    # Squared distances against the exact ones of the pairs we returned.
    bound = 16 * EPS[dtype] * ((xq64 ** 2).sum(1)[:, None] + (xtr64[idx] ** 2).sum(-1)) + 1e-300
    assert (np.abs(dist.astype(np.float64) ** 2 - exact) <= bound + 4 * EPS[dtype] * exact).all()
    # Neighbour sets where the reference's k-th and (k+1)-th distances differ.
    kk = min(k + 1, xtr.shape[0])
    rd, ri = NearestNeighbors(n_neighbors=kk, algorithm="brute").fit(xtr64).kneighbors(xq64)
    rd2 = rd ** 2
    tol = 16 * EPS[dtype] * ((xq64 ** 2).sum(1) + (xtr64 ** 2).sum(1).max()) + 1e-12
    if kk > k:
        clear = rd2[:, k] - rd2[:, k - 1] > 2 * tol
    else:
        clear = np.ones(nq, dtype=bool)
    for r in np.nonzero(clear)[0]:
        assert set(idx[r]) == set(ri[r, :k]), r
    return clear


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("k", [1, 5, 16, 17])
def test_kneighbors_bundled_datasets(z, dtype, k):
    for name, x in datasets().items():
        nn = fit_nn(z, x, dtype)
        dist, idx = query(nn, x, k, dtype)
        check_against_reference(x, x, dist, idx, k, dtype)
        # Every row finds itself (or an identical row of lower index) first.
        assert (dist[:, 0] == 0).all(), name
        assert (idx[:, 0] <= np.arange(x.shape[0])).all(), name


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("d", [64, 32])
def test_kneighbors_generated_fused(z, dtype, d):
    # 5k queries take the fused search: the direct form at d = 64, the norm
    # form at d = 32.
    rng = np.random.default_rng(7 + d)
    xtr = rng.standard_normal((20000, d))
    xq = rng.standard_normal((5000, d))
    nn = fit_nn(z, xtr, dtype)
    dist, idx = query(nn, xq, 5, dtype)
    clear = check_against_reference(xtr, xq, dist, idx, 5, dtype)
    assert clear.mean() > 0.99


def run_paths(z, t, xtr, xq, k, dtype, settings):
    """The neighbours under each list of switch settings."""
    out = []
    nn = fit_nn(z, xtr, dtype)
    for s in settings:
        t.clear_overrides()
        for name, value in s.items():
            t.set_override(name, value)
        out.append(query(nn, xq, k, dtype))
    t.clear_overrides()
    return out


SWITCHES = [
    {},
    {"ZORV_KNN_UNFUSED": "1"},
    {"ZORV_KNN_UNFUSED": "1", "ZORV_KNN_GEMM_DISTANCE": "1"},
    {"ZORV_KNN_DIRECT": "1"},
    {"ZORV_KNN_DIRECT": "1", "ZORV_KNN_DOT": "1"},
    {"ZORV_KNN_STRIPS": "4"},
    {"ZORV_KNN_STRIPS": "64"},
    {"ZORV_KNN_TILES": "1"},
    {"ZORV_KNN_TILES": "1", "ZORV_KNN_VEC8": "0"},
    {"ZORV_KNN_TILES": "1", "ZORV_KNN_VEC8": "0", "ZORV_KNN_VEC": "0"},
    {"ZORV_KNN_TILES": "1", "ZORV_KNN_DIRECT": "1", "ZORV_KNN_STRIPS": "4"},
    {"ZORV_KNN_UNFUSED": "1", "ZORV_TOPK_SERIAL": "1"},
]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("nq,k,d", [(4096, 16, 32), (4095, 16, 33), (4096, 17, 32), (4096, 5, 33)])
def test_every_switch_same_neighbours(z, t, dtype, nq, k, d):
    # Small integers: the distances are exact in every form, so every path
    # must give the same (distance, index) lists, ties by index.
    rng = np.random.default_rng(nq + k + d)
    xtr = rng.integers(-3, 4, size=(1500, d)).astype(np.float64)
    xtr[7] = xtr[3]
    xq = rng.integers(-3, 4, size=(nq, d)).astype(np.float64)
    results = run_paths(z, t, xtr, xq, k, dtype, SWITCHES)
    base_d, base_i = results[0]
    for (dd, ii), s in zip(results[1:], SWITCHES[1:]):
        np.testing.assert_array_equal(ii, base_i, err_msg=str(s))
        np.testing.assert_allclose(dd, base_d, rtol=1e-6, atol=1e-6, err_msg=str(s))
    check_against_reference(xtr, xq[:300], base_d[:300], base_i[:300], k, dtype)


@pytest.mark.parametrize("dtype", DTYPES)
def test_device_limits(z, t, dtype):
    # Loop budget (more strips), storage binding (row blocks, smaller tiles),
    # workgroup grid (folded launches): the same neighbours as without.
    rng = np.random.default_rng(3)
    xtr = rng.integers(-3, 4, size=(3000, 40)).astype(np.float64)
    xq = rng.integers(-3, 4, size=(4200, 40)).astype(np.float64)
    limits = [
        {"ZORV_CAP_LOOP_BUDGET": "1500"},
        {"ZORV_CAP_LOOP_BUDGET": "1500", "ZORV_KNN_TILES": "1"},
        {"ZORV_CAP_MAX_BINDING": "1048576"},
        {"ZORV_CAP_MAX_BINDING": "1048576", "ZORV_KNN_UNFUSED": "1"},
        {"ZORV_CAP_MAX_WORKGROUPS": "64"},
        {"ZORV_CAP_MAX_WORKGROUPS": "64", "ZORV_KNN_STRIPS": "8"},
    ]
    results = run_paths(z, t, xtr, xq, 6, dtype, [{}] + limits)
    for (dd, ii), s in zip(results[1:], limits):
        np.testing.assert_array_equal(ii, results[0][1], err_msg=str(s))
        np.testing.assert_array_equal(dd, results[0][0], err_msg=str(s))


PATHS = [{}, {"ZORV_KNN_UNFUSED": "1"}, {"ZORV_CAP_MAX_BINDING": "65536"}]


# A NaN or infinite query row once got a label (NaN) or an order that differed
# between the fused and the tiled search (+inf): it is refused on every path,
# in every block, before any device work, and the models answer as before.
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("settings", PATHS, ids=["fused", "tiled", "row-blocks"])
def test_non_finite_queries_are_refused_on_every_path(z, t, dtype, settings):
    rng = np.random.default_rng(11)
    xtr = rng.integers(-3, 4, size=(300, 8)).astype(np.float64)
    ytr = (np.arange(300) % 3).astype(np.float64)
    xq = rng.integers(-3, 4, size=(4096, 8)).astype(np.float64)
    w = "f32" if dtype == np.float32 else "f64"
    nn, clf, reg = z.NearestNeighbors(), z.KNeighborsClassifier(5), z.KNeighborsRegressor(5)
    nn.fit(arr(xtr, dtype), 300, 8)
    clf.fit(arr(xtr, dtype), arr(ytr, dtype), 300, 8)
    reg.fit(arr(xtr, dtype), arr(ytr, dtype), 300, 8)
    calls = [lambda q: getattr(nn, "kneighbors_" + w)(q, 4096, 8, 5), lambda q: clf.predict_labels(q, 4096, 8),
             lambda q: getattr(clf, "predict_proba_" + w)(q, 4096, 8),
             lambda q: getattr(reg, "predict_" + w)(q, 4096, 8)]
    for name, value in settings.items():
        t.set_override(name, value)
    before = [c(arr(xq, dtype)) for c in calls]
    inf_text = f"Input contains infinity or a value too large for dtype('{np.dtype(dtype).name}')."
    for bad, text in ((np.nan, "Input contains NaN."), (np.inf, inf_text), (-np.inf, inf_text)):
        q = xq.copy()
        q[4095, 3] = bad
        for c in calls:
            with pytest.raises(ValueError) as e:
                c(arr(q, dtype))
            assert str(e.value) == text
    assert [c(arr(xq, dtype)) for c in calls] == before


def test_kneighbors_all_rows(z):
    x = load_iris().data
    nn = fit_nn(z, x, np.float32)
    dist, idx = query(nn, x, 150, np.float32)
    for r in range(150):
        assert sorted(idx[r]) == list(range(150))
    assert (dist[:, 0] == 0).all()


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("k", [1, 5, 16, 17])
def test_classifier_matches_sklearn(z, dtype, k):
    for loader in (load_iris, load_wine, load_digits):
        x, y = loader(return_X_y=True)
        clf = z.KNeighborsClassifier(n_neighbors=k)
        clf.fit(arr(x, dtype), arr(y, dtype), x.shape[0], x.shape[1])
        assert clf.classes_() == sorted(set(y.tolist()))
        assert clf.n_classes() == len(set(y.tolist()))
        assert clf.dtype() == ("f32" if dtype == np.float32 else "f64")
        f = clf.predict_proba_f32 if dtype == np.float32 else clf.predict_proba_f64
        proba = np.array(f(arr(x, dtype), x.shape[0], x.shape[1])).reshape(x.shape[0], -1)
        labels = np.array(clf.predict_labels(arr(x, dtype), x.shape[0], x.shape[1]))
        ref = KNeighborsClassifier(n_neighbors=k, algorithm="brute").fit(x.astype(dtype).astype(np.float64), y)
        xq = x.astype(dtype).astype(np.float64)
        rd, _ = ref.kneighbors(xq, n_neighbors=k + 1)
        clear = (rd[:, k] ** 2 - rd[:, k - 1] ** 2) > 1e-3
        np.testing.assert_allclose(proba[clear], ref.predict_proba(xq)[clear], atol=1e-6)
        np.testing.assert_array_equal(labels[clear], ref.predict(xq)[clear])
        np.testing.assert_allclose(proba.sum(1), 1.0, atol=1e-5)


MISMATCH = "{} was fitted as {}; the {} accessor does not apply \u2014 call the {} accessor instead"


def test_classifier_vote_ties_and_labels(z):
    # k = 4 with two classes voted two to two: 0.5 each, the smaller label.
    x = np.array([[0.0], [1.0], [2.0], [3.0], [100.0]])
    y = np.array([7.0, 3.0, 7.0, 3.0, 9.0])
    clf = z.KNeighborsClassifier(4)
    clf.fit(arr(x, np.float32), arr(y, np.float32), 5, 1)
    p = clf.predict_proba_f32(arr([[1.5]], np.float32), 1, 1)
    assert p == [0.5, 0.5, 0.0]
    assert clf.predict_labels(arr([[1.5]], np.float32), 1, 1) == [3]
    # Labels [0, 2, 2, 5].
    clf = z.KNeighborsClassifier(2)
    clf.fit(arr([[0.0], [1.0], [2.0], [3.0]], np.float32), arr([0, 2, 2, 5], np.float32), 4, 1)
    assert clf.classes_() == [0, 2, 5] and clf.n_classes() == 3
    with pytest.raises(ValueError) as e:
        clf.predict_proba_f64(arr([[0.0]], np.float64), 1, 1)
    assert str(e.value) == MISMATCH.format("kneighbors_classifier", "f32", "f64", "f32")
    with pytest.raises(TypeError) as e:
        clf.predict_labels(arr([[0.0]], np.float64), 1, 1)
    assert str(e.value) == "x is Float64 but this model was fitted in float32: pass Float32 values"


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("k", [1, 5, 16, 17])
def test_regressor_matches_sklearn(z, dtype, k):
    x, y = load_diabetes(return_X_y=True)
    reg = z.KNeighborsRegressor(n_neighbors=k)
    reg.fit(arr(x, dtype), arr(y, dtype), x.shape[0], x.shape[1])
    f = reg.predict_f32 if dtype == np.float32 else reg.predict_f64
    pred = np.array(f(arr(x, dtype), x.shape[0], x.shape[1]))
    xq = x.astype(dtype).astype(np.float64)
    ref = KNeighborsRegressor(n_neighbors=k, algorithm="brute").fit(xq, y.astype(dtype).astype(np.float64))
    rd, _ = ref.kneighbors(xq, n_neighbors=k + 1)
    clear = (rd[:, k] ** 2 - rd[:, k - 1] ** 2) > 1e-5
    tol = (1e-5 if dtype == np.float32 else 1e-12) * np.abs(y).max()
    np.testing.assert_allclose(pred[clear], ref.predict(xq)[clear], atol=tol, rtol=0)


def test_regressor_refit_and_all_rows(z):
    reg = z.KNeighborsRegressor(n_neighbors=3)
    reg.fit(arr([[0.0], [1.0], [2.0]], np.float64), arr([1.0, 2.0, 6.0], np.float64), 3, 1)
    assert reg.predict_f64(arr([[5.0]], np.float64), 1, 1) == [3.0]
    reg.fit(arr([[0.0], [1.0], [2.0], [3.0]], np.float64), arr([0.0, 0.0, 3.0, 6.0], np.float64), 4, 1)
    assert reg.predict_f64(arr([[5.0]], np.float64), 1, 1) == [3.0]
    assert reg.dtype() == "f64"
    with pytest.raises(ValueError) as e:
        reg.predict_f32(arr([[5.0]], np.float32), 1, 1)
    assert str(e.value) == MISMATCH.format("kneighbors_regressor", "f64", "f32", "f64")


GRAPH_METRICS = [(0, "euclidean", 2.0), (1, "manhattan", 2.0), (2, "cosine", 2.0), (3, "chebyshev", 2.0),
                 (4, "minkowski", 3.0)]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("include_self", [True, False])
@pytest.mark.parametrize("code,metric,p", GRAPH_METRICS)
def test_knn_graph_matches_kneighbors_graph(t, dtype, include_self, code, metric, p):
    x = load_wine().data
    x = (x - x.mean(0)) / x.std(0)
    x = x.astype(dtype)
    n, d = x.shape
    k = 7
    idx, dist = t.knn_graph(arr(x, dtype), n, d, k, p, p if code == 4 else 2.0, code, include_self)
    idx = np.array(idx).reshape(n, k)
    dist = np.array(dist).reshape(n, k)
    kw = {"p": p} if metric == "minkowski" else {}
    g = kneighbors_graph(x.astype(np.float64), k + 1, mode="distance", metric=metric, include_self=include_self,
                         **kw)
    tol = (1e-2 if code == 0 else 2e-3) if dtype == np.float32 else 1e-6
    same = dist[:, 1:] == dist[:, :-1]
    assert (dist[:, 1:] >= dist[:, :-1]).all()
    assert (idx[:, 1:][same] > idx[:, :-1][same]).all()
    for r in range(n):
        cols = g.indices[g.indptr[r]:g.indptr[r + 1]]
        vals = g.data[g.indptr[r]:g.indptr[r + 1]]
        order = np.lexsort((cols, vals))
        cols, vals = cols[order], vals[order]
        np.testing.assert_allclose(dist[r], vals[:k], atol=tol, rtol=1e-4)
        if not include_self:
            assert r not in idx[r]
        if vals[k] - vals[k - 1] > 4 * tol:
            assert set(idx[r].tolist()) == set(cols[:k].tolist()), r


def test_knn_graph_edges(t):
    x = np.array([[1.0, 0.0], [2.0, 0.0], [0.0, 0.0], [0.0, 0.0], [0.0, 3.0]])
    # Cosine: the zero rows stay zero; distance 0.5 to any non-zero row, 0
    # between each other; positive multiples at distance 0.
    idx, dist = t.knn_graph(arr(x, np.float64), 5, 2, 4, 2.0, 2.0, 2, False)
    idx = np.array(idx).reshape(5, 4)
    dist = np.array(dist).reshape(5, 4)
    assert idx[2, 0] == 3 and dist[2, 0] == 0.0
    np.testing.assert_allclose(dist[2, 1:], 0.5)
    assert idx[0, 0] == 1 and abs(dist[0, 0]) < 1e-12
    # Manhattan with the point itself: a lower-index duplicate comes first.
    idx, dist = t.knn_graph(arr(x, np.float64), 5, 2, 1, 2.0, 2.0, 1, True)
    assert idx == [0, 1, 2, 2, 4] and dist == [0.0] * 5
    # n = 9: chunks keep the rows in input order.
    x9 = np.arange(18, dtype=np.float64).reshape(9, 2)
    idx, _ = t.knn_graph(arr(x9, np.float64), 9, 2, 8, 2.0, 2.0, 0, False)
    for r in range(9):
        assert sorted(np.array(idx).reshape(9, 8)[r].tolist()) == [c for c in range(9) if c != r]
    # Minkowski p = 1 is Manhattan.
    a = t.knn_graph(arr(x9, np.float64), 9, 2, 3, 1.0, 1.0, 4, True)
    b = t.knn_graph(arr(x9, np.float64), 9, 2, 3, 2.0, 2.0, 1, True)
    assert a[0] == b[0]
    np.testing.assert_allclose(a[1], b[1])


def test_knn_graph_errors(t):
    x = arr(np.zeros((4, 2)), np.float64)
    cases = [
        ((x, 4, 2, 4, 2.0, 2.0, 0, False), "needs k <= 3 (the rows other than the query), got k = 4"),
        ((x, 4, 2, 5, 2.0, 2.0, 0, True), "needs k <= 4 (the rows), got k = 5"),
        ((arr(np.zeros((1, 2)), np.float64), 1, 2, 1, 2.0, 2.0, 0, False),
         "needs k <= 0 (the rows other than the query), got k = 1"),
        ((x, 4, 2, 0, 2.0, 2.0, 0, True), "needs k >= 1, got k = 0"),
        ((x, 4, 2, 2, 0.5, 0.5, 4, True), "needs a Minkowski p >= 1, got 0.5"),
        ((x, 4, 2, 2, float("nan"), 2.0, 4, True), "needs a Minkowski p >= 1, got NaN"),
        ((x, 4, 2, 2, 3.0, 2.0, 4, True), "needs one Minkowski p, got p = 3 and effective p = 2"),
        ((x, 4, 2, 2, 2.0, 2.0, 5, True), "has no metric 5"),
    ]
    for args, text in cases:
        with pytest.raises(ValueError) as e:
            t.knn_graph(*args)
        assert str(e.value) == "estimator primitive error: primitive 'knn_graph' " + text
    with pytest.raises(ValueError, match=r"primitive 'x' shape mismatch: rows\(5\) \* cols\(2\) = 10 != len\(8\)"):
        t.knn_graph(x, 5, 2, 2, 2.0, 2.0, 0, True)


def test_errors(z):
    x = arr(np.zeros((4, 3)), np.float32)
    nn = z.NearestNeighbors()
    with pytest.raises(ValueError, match=r"nearest_neighbors is not fitted yet: call `fit` before `kneighbors \(f32 path\)`"):
        nn.kneighbors_f32(x, 4, 3, 1)
    nn.fit(x, 4, 3)
    with pytest.raises(ValueError, match=r"^estimator 'nearest_neighbors': k = 0 is out of range \(must be 1..=4 = n_samples\)$"):
        nn.kneighbors_f32(x, 4, 3, 0)
    with pytest.raises(ValueError, match=r"^estimator 'nearest_neighbors': k = 5 is out of range \(must be 1..=4 = n_samples\)$"):
        nn.kneighbors_f32(x, 4, 3, 5)
    with pytest.raises(ValueError, match=r"primitive 'xq' shape mismatch: rows\(0\) \* cols\(3\) = 0 != len\(12\)"):
        nn.kneighbors_f32(x, 0, 3, 1)
    with pytest.raises(ValueError, match=r"^x has 4 columns but the model was fitted on 3$"):
        nn.kneighbors_f32(x, 3, 4, 1)
    with pytest.raises(ValueError) as e:
        nn.kneighbors_f64(arr(np.zeros((4, 3)), np.float64), 4, 3, 1)
    assert str(e.value) == MISMATCH.format("nearest_neighbors", "f32", "f64", "f32")
    with pytest.raises(ValueError, match=r"primitive 'x' shape mismatch: rows\(0\) \* cols\(3\)"):
        z.NearestNeighbors().fit(x, 0, 3)

    bad = z.NearestNeighbors(n_neighbors=0)
    with pytest.raises(ValueError, match=r"estimator 'nearest_neighbors': n_neighbors = 0 is invalid \(must be >= 1\)"):
        bad.fit(x, 4, 3)
    assert not bad.is_fitted() and bad.dtype() is None

    clf = z.KNeighborsClassifier(n_neighbors=3)
    with pytest.raises(ValueError, match="kneighbors_classifier is not fitted yet: call `fit` before `classes_`"):
        clf.classes_()
    with pytest.raises(ValueError, match="before `n_classes`"):
        clf.n_classes()
    with pytest.raises(ValueError, match="before `predict`"):
        clf.predict_labels(x, 4, 3)
    for label, text in [(2.5, "2.5"), (0.1, "0.10000000149011612")]:
        with pytest.raises(ValueError, match=r"estimator 'knn_classifier': invalid labels — labels must be i32-range "
                                             r"integers \(got " + text.replace(".", r"\.") + r"\)"):
            clf.fit(x, arr([0, 1, label, 1], np.float32), 4, 3)
    with pytest.raises(ValueError, match=r"^Input y contains NaN\.$"):
        clf.fit(x, arr([0, 1, float("nan"), 1], np.float32), 4, 3)
    with pytest.raises(ValueError, match=r"primitive 'y' shape mismatch: rows\(4\) \* cols\(1\) = 4 != len\(5\)"):
        clf.fit(x, arr([0, 1, 0, 1, 1], np.float32), 4, 3)
    clf.fit(x, arr([0, 1, 1, 1], np.float32), 4, 3)
    # A failed second fit leaves the first in place.
    with pytest.raises(ValueError, match="invalid labels"):
        clf.fit(x, arr([0, 1.5, 1, 1], np.float32), 4, 3)
    assert clf.predict_labels(x, 4, 3) == [1, 1, 1, 1]
    with pytest.raises(TypeError):
        clf.fit(arr(np.zeros((4, 3)), np.float64), arr([0, 1, 1, 1], np.float32), 4, 3)
    assert clf.dtype() == "f32"
    with pytest.raises(ValueError, match=r"estimator 'knn_regressor': n_neighbors = 0 is invalid"):
        z.KNeighborsRegressor(n_neighbors=0).fit(x, arr([0, 1, 1, 1], np.float32), 4, 3)
    with pytest.raises(TypeError):
        z.NearestNeighbors(n_neighbors=-1)


K_TEXT = "estimator '{}': {} = {} is out of range (must be 1..=4 = n_samples)"
NN_K = "nearest_neighbors", "k"
CLF_K = "kneighbors_classifier", "n_neighbors"
REG_K = "kneighbors_regressor", "n_neighbors"
NAN_X = np.array([[0.0, 0.0, np.nan], [0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])
GOOD_X = NAN_X[[1, 1, 2, 3]]
XQ_2_40 = ("estimator primitive error: primitive 'xq' shape mismatch: rows(1099511627776) * cols(3) = 3298534883328 "
           "!= len(12)")


# Each query checks its neighbour count once, in one place, in the words of
# the class called: after the width of the fit it asks for (the call's own
# arguments), before any check of the query's rows (values, width of x,
# columns, shape) and before anything is uploaded. A query with two faults is
# refused by the first; with the count in range, the second fault is the one
# refused. The models are fitted on 4 rows (f32) with `n` neighbours.
K_PLACES = [
    ("kneighbors k=0, NaN", 4, lambda nn, clf, reg: nn.kneighbors_f32(arr(NAN_X, np.float32), 4, 3, 0),
     ValueError, K_TEXT.format(*NN_K, 0)),
    ("kneighbors k=5, columns", 4, lambda nn, clf, reg: nn.kneighbors_f32(arr(NAN_X, np.float32), 3, 4, 5),
     ValueError, K_TEXT.format(*NN_K, 5)),
    ("kneighbors k=2^40, shape", 4, lambda nn, clf, reg: nn.kneighbors_f32(arr(NAN_X, np.float32), 2**40, 3, 2**40),
     ValueError, K_TEXT.format(*NN_K, 2**40)),
    ("kneighbors k=4, NaN", 4, lambda nn, clf, reg: nn.kneighbors_f32(arr(NAN_X, np.float32), 4, 3, 4),
     ValueError, "Input contains NaN."),
    ("kneighbors k=4, shape", 4, lambda nn, clf, reg: nn.kneighbors_f32(arr(GOOD_X, np.float32), 2**40, 3, 4),
     ValueError, XQ_2_40),
    ("kneighbors_f64 k=0 of an f32 fit", 4, lambda nn, clf, reg: nn.kneighbors_f64(arr(GOOD_X, np.float64), 4, 3, 0),
     ValueError, MISMATCH.format("nearest_neighbors", "f32", "f64", "f32")),
    ("predict_labels n=5", 5, lambda nn, clf, reg: clf.predict_labels(arr(NAN_X[1:], np.float32), 3, 3),
     ValueError, K_TEXT.format(*CLF_K, 5)),
    ("predict_labels n=5, NaN", 5, lambda nn, clf, reg: clf.predict_labels(arr(NAN_X, np.float32), 4, 3),
     ValueError, K_TEXT.format(*CLF_K, 5)),
    ("predict_labels n=4, NaN", 4, lambda nn, clf, reg: clf.predict_labels(arr(NAN_X, np.float32), 4, 3),
     ValueError, "Input contains NaN."),
    ("predict_labels n=5, x of f64", 5, lambda nn, clf, reg: clf.predict_labels(arr(GOOD_X, np.float64), 4, 3),
     ValueError, K_TEXT.format(*CLF_K, 5)),
    ("predict_labels n=4, x of f64", 4, lambda nn, clf, reg: clf.predict_labels(arr(GOOD_X, np.float64), 4, 3),
     TypeError, "x is Float64 but this model was fitted in float32: pass Float32 values"),
    ("predict_proba n=5, columns", 5, lambda nn, clf, reg: clf.predict_proba_f32(arr(GOOD_X, np.float32), 3, 4),
     ValueError, K_TEXT.format(*CLF_K, 5)),
    ("predict_proba n=4, columns", 4, lambda nn, clf, reg: clf.predict_proba_f32(arr(GOOD_X, np.float32), 3, 4),
     ValueError, "x has 4 columns but the model was fitted on 3"),
    ("predict_proba_f64 n=5 of an f32 fit", 5,
     lambda nn, clf, reg: clf.predict_proba_f64(arr(GOOD_X, np.float64), 4, 3),
     ValueError, MISMATCH.format("kneighbors_classifier", "f32", "f64", "f32")),
    ("predict n=5", 5, lambda nn, clf, reg: reg.predict_f32(arr(NAN_X[1:], np.float32), 3, 3),
     ValueError, K_TEXT.format(*REG_K, 5)),
    ("predict n=5, NaN", 5, lambda nn, clf, reg: reg.predict_f32(arr(NAN_X, np.float32), 4, 3),
     ValueError, K_TEXT.format(*REG_K, 5)),
    ("predict n=5, shape", 5, lambda nn, clf, reg: reg.predict_f32(arr(GOOD_X, np.float32), 2**40, 3),
     ValueError, K_TEXT.format(*REG_K, 5)),
    ("predict n=4, NaN", 4, lambda nn, clf, reg: reg.predict_f32(arr(NAN_X, np.float32), 4, 3),
     ValueError, "Input contains NaN."),
    ("predict n=4, shape", 4, lambda nn, clf, reg: reg.predict_f32(arr(GOOD_X, np.float32), 2**40, 3),
     ValueError, XQ_2_40),
    ("predict_f64 n=5 of an f32 fit", 5, lambda nn, clf, reg: reg.predict_f64(arr(GOOD_X, np.float64), 4, 3),
     ValueError, MISMATCH.format("kneighbors_regressor", "f32", "f64", "f32")),
]


@pytest.mark.parametrize("case,n,call,error,text", K_PLACES, ids=[c[0] for c in K_PLACES])
def test_k_refusal_and_its_place_among_the_checks(z, t, case, n, call, error, text):
    x = arr(GOOD_X, np.float32)
    y = arr([0, 1, 1, 0], np.float32)
    nn, clf, reg = z.NearestNeighbors(), z.KNeighborsClassifier(n), z.KNeighborsRegressor(n)
    nn.fit(x, 4, 3)
    clf.fit(x, y, 4, 3)
    reg.fit(x, y, 4, 3)
    before = t.client_stats()
    with pytest.raises(error) as e:
        call(nn, clf, reg)
    after = t.client_stats()
    assert str(e.value) == text, case
    # Refused on the host: nothing uploaded, launched or read back.
    for counter in ("uploads", "launches", "reads"):
        assert after[counter] == before[counter], (case, counter)


# Rows far from the origin next to their spread: the fused search's norm form
# rounds squared distances at the scale of the norms (here far above the
# neighbours' distances), so its rows are searched again by the direct form.
# The neighbour sets are those of long double wherever its k-th and
# (k+1)-th distances lie apart by more than the width's rounding of them.
@pytest.mark.parametrize("dtype,offset", [(np.float32, 1000.0), (np.float64, 1e9)], ids=["f32", "f64"])
def test_fused_search_far_from_the_origin(z, dtype, offset):
    rng = np.random.default_rng(5)
    x = rng.normal(size=(300, 3)) + offset
    q = rng.normal(size=(4200, 3)) + offset
    nn = fit_nn(z, x, dtype)
    dist, idx = query(nn, q, 4, dtype)
    xs = np.asarray(x, dtype=dtype).astype(np.longdouble)
    qs = np.asarray(q, dtype=dtype).astype(np.longdouble)
    d2 = ((qs[::7, None, :] - xs[None, :, :]) ** 2).sum(-1)
    order = np.argsort(d2, axis=1, kind="stable")
    sd = np.take_along_axis(d2, order, axis=1)
    clear = sd[:, 4] - sd[:, 3] > 64 * EPS[dtype] * sd[:, 4]
    assert clear.mean() > 0.9
    for r in np.nonzero(clear)[0]:
        assert set(idx[7 * r]) == set(order[r, :4]), r
    want = np.sqrt(sd[:, :4]).astype(np.float64)
    np.testing.assert_allclose(dist[::7], want, rtol=64 * EPS[dtype])
