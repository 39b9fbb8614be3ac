"""DBSCAN, AgglomerativeClustering and HDBSCAN against scikit-learn (and the
hdbscan package for outlier scores) in float32 and float64, with their error
texts, state rules, device limits lowered through the overrides, and host
loops on one and on several threads."""
import warnings

import numpy as np
import pyarrow as pa
import pytest
from sklearn import cluster as skc
from sklearn import datasets
from sklearn.metrics import adjusted_rand_score
from sklearn.preprocessing import StandardScaler

WIDTHS = [np.float32, np.float64]
WIDTH_IDS = ["f32", "f64"]


def arr(a, dt):
    return pa.array(np.ascontiguousarray(a, dtype=dt).ravel())


def seen(X, dt):
    """X as the model sees it: rounded to dt, widened back."""
    return np.asarray(X, dtype=dt).astype(np.float64)


def err_text(fn, kind=ValueError):
    with pytest.raises(kind) as info:
        fn()
    return str(info.value)


def std(X):
    return StandardScaler().fit_transform(X)


def noisy_blobs(n=300, seed=0):
    X, _ = datasets.make_blobs(n, 2, centers=3, cluster_std=0.8, random_state=seed)
    rs = np.random.RandomState(seed)
    return np.vstack([X, rs.uniform(X.min(), X.max(), (n // 10, 2))])


DATA = {
    "blobs": lambda: std(datasets.make_blobs(400, 5, centers=4, random_state=0)[0]),
    "moons": lambda: std(datasets.make_moons(300, noise=0.06, random_state=0)[0]),
    "iris": lambda: std(datasets.load_iris().data),
    "digits": lambda: std(datasets.load_digits().data[:300]),
}


@pytest.fixture
def overrides(t):
    yield t
    t.clear_overrides()


# ---- DBSCAN -------------------------------------------------------------------------------


def pair_distances(X):
    sq = np.sum(X * X, 1)
    return np.sqrt(np.maximum(sq[:, None] + sq[None, :] - 2 * X @ X.T, 0))


def safe_eps(X, target, margin=1e-5):
    """An eps near target at least `margin` away from every pair distance."""
    d = np.sort(pair_distances(X).ravel())
    for k in range(2000):
        eps = target + k * 1e-4
        i = np.searchsorted(d, eps)
        near = min(abs(d[min(i, len(d) - 1)] - eps), abs(d[max(i - 1, 0)] - eps))
        if near > margin:
            return eps
    raise AssertionError("no eps away from the pair distances")


DBSCAN_CASES = [("blobs", 0.4, 5), ("moons", 0.25, 4), ("iris", 0.6, 4), ("digits", 4.0, 5)]


@pytest.mark.parametrize("dt", WIDTHS, ids=WIDTH_IDS)
@pytest.mark.parametrize("name,target,min_samples", DBSCAN_CASES, ids=[c[0] for c in DBSCAN_CASES])
def test_dbscan_matches_sklearn(z, name, target, min_samples, dt):
    X = seen(DATA[name](), dt)
    eps = safe_eps(X, target)
    ref = skc.DBSCAN(eps=eps, min_samples=min_samples).fit(X)
    m = z.DBSCAN(eps=eps, min_samples=min_samples)
    m.fit(arr(X, dt), *X.shape)
    assert m.labels_() == ref.labels_.tolist()
    assert m.core_sample_indices_() == ref.core_sample_indices_.tolist()
    assert len(set(ref.labels_)) >= 2
    assert m.dtype() == ("f32" if dt == np.float32 else "f64")


def test_dbscan_row_blocks_give_the_same_labels(z, overrides):
    X = DATA["blobs"]()
    eps = safe_eps(X, 0.4)
    whole = z.DBSCAN(eps=eps, min_samples=5)
    whole.fit(arr(X, np.float64), *X.shape)
    # 16 KiB bindings: blocks of 5 rows against all 400.
    overrides.set_override("ZORV_CAP_MAX_BINDING", "16384")
    blocked = z.DBSCAN(eps=eps, min_samples=5)
    blocked.fit(arr(X, np.float64), *X.shape)
    assert blocked.labels_() == whole.labels_()
    assert blocked.core_sample_indices_() == whole.core_sample_indices_()


def test_dbscan_edge_cases(z):
    one = np.array([[1e4, -3e4]])
    for ms, labels, core in ((1, [0], [0]), (2, [-1], [])):
        m = z.DBSCAN(eps=0.0, min_samples=ms)
        m.fit(arr(one, np.float32), 1, 2)
        assert m.labels_() == labels and m.core_sample_indices_() == core
    # f32 rows far from the origin still count themselves.
    X = np.array([[1e4, 1e4], [1e4 + 0.01, 1e4], [5e4, 5e4]])
    m = z.DBSCAN(eps=0.1, min_samples=2)
    m.fit(arr(X, np.float32), 3, 2)
    assert m.labels_() == [0, 0, -1]
    # No core row: all noise.
    m = z.DBSCAN(eps=0.5, min_samples=50)
    m.fit(arr(DATA["iris"](), np.float64), 150, 4)
    assert m.labels_() == [-1] * 150 and m.core_sample_indices_() == []
    # min_samples past 32 bits makes no row core (not every row).
    m = z.DBSCAN(eps=100.0, min_samples=2**32)
    m.fit(arr(X, np.float64), 3, 2)
    assert m.labels_() == [-1, -1, -1]


def test_dbscan_errors_and_state(z):
    m = z.DBSCAN()
    assert not m.is_fitted() and m.dtype() is None
    assert err_text(m.labels_) == "dbscan is not fitted yet: call `fit` before `labels_`"
    assert "core_sample_indices_" in err_text(m.core_sample_indices_)
    X = DATA["iris"]()
    for eps, shown in ((-1.0, "-1"), (float("nan"), "NaN"), (float("inf"), "inf")):
        bad = z.DBSCAN(eps=eps)
        assert err_text(lambda: bad.fit(arr(X, np.float32), 150, 4)) == \
            f"estimator 'dbscan': eps = {shown} is invalid (must be >= 0)"
        assert not bad.is_fitted()
    bad = z.DBSCAN(min_samples=0)
    assert err_text(lambda: bad.fit(arr(X, np.float64), 150, 4)) == \
        "estimator 'dbscan': min_samples = 0 is invalid (must be >= 1 when Some)"
    assert "primitive 'x' shape mismatch: rows(150) * cols(3) = 450 != len(600)" in \
        err_text(lambda: m.fit(arr(X, np.float32), 150, 3))
    # A re-fit uses the stored values; a failed fit keeps the earlier one.
    m = z.DBSCAN(eps=0.3, min_samples=2)
    m.fit(arr(X, np.float32), 150, 4)
    first = m.labels_()
    m.fit(arr(X[:50], np.float64), 50, 4)
    assert m.dtype() == "f64"
    assert m.labels_() == skc.DBSCAN(eps=0.3, min_samples=2).fit(X[:50]).labels_.tolist()
    with pytest.raises(ValueError):
        m.fit(arr(X, np.float64), 0, 4)
    assert m.dtype() == "f64" and len(m.labels_()) == 50
    assert len(first) == 150


def test_dbscan_refuses_what_it_cannot_hold(z, overrides):
    X = DATA["iris"]()
    overrides.set_override("ZORV_CAP_LOOP_BUDGET", "100")
    assert "primitive 'eps_core_count' takes at most 100 rows, got 150" in \
        err_text(lambda: z.DBSCAN().fit(arr(X, np.float32), 150, 4))
    overrides.clear_overrides()
    overrides.set_override("ZORV_CLUSTER_HOST_BYTES", "2999")
    assert err_text(lambda: z.DBSCAN().fit(arr(X, np.float32), 150, 4)) == (
        "estimator 'dbscan': the n x n eps-neighbourhood table needs 3000 bytes of host memory, "
        "more than the 2999 bytes a fit may take")


# ---- AgglomerativeClustering ----------------------------------------------------------------


def untied(n=120, d=4, seed=3):
    return np.random.RandomState(seed).normal(size=(n, d)) * np.array([1.0, 2.0, 0.5, 1.5])[:d]


@pytest.mark.parametrize("dt", WIDTHS, ids=WIDTH_IDS)
@pytest.mark.parametrize("metric", ["euclidean", "manhattan", "cosine"])
def test_single_linkage_matches_sklearn(z, metric, dt):
    X = seen(untied(), dt)
    for k in (1, 3, 7):
        ref = skc.AgglomerativeClustering(n_clusters=k, linkage="single", metric=metric).fit(X)
        m = z.AgglomerativeClustering(n_clusters=k, metric=metric)
        m.fit(arr(X, dt), *X.shape)
        assert adjusted_rand_score(m.labels_(), ref.labels_) == 1.0
        ch = np.array(m.children_()).reshape(-1, 2)
        np.testing.assert_array_equal(np.sort(ch, 1), np.sort(ref.children_, 1))
        assert m.n_leaves_() == 120 and m.n_connected_components_() == 1


def test_single_linkage_small_cases(z):
    two = np.array([[0.0, 0.0], [1.0, 2.0]])
    for metric in ("euclidean", "l1", "cosine"):
        m = z.AgglomerativeClustering(n_clusters=2, metric=metric)
        m.fit(arr(two, np.float64), 2, 2)
        assert m.children_() == [0, 1] and m.labels_() == [1, 0]
    m = z.AgglomerativeClustering(n_clusters=1)
    m.fit(arr(two, np.float32), 2, 2)
    assert m.labels_() == [0, 0]
    # Two tight groups: the group whose top node has the larger id gets 0.
    X = np.array([[0.0], [0.1], [5.0], [5.12], [5.15]])
    m = z.AgglomerativeClustering(n_clusters=2, metric="cityblock")
    m.fit(arr(X, np.float64), 5, 1)
    ch = m.children_()
    assert len(ch) == 8 and m.n_leaves_() == 5
    # The last merge joins the two groups; label 0 goes to its larger id.
    big = max(ch[6], ch[7])
    labels = m.labels_()
    assert labels[:2] == [labels[0]] * 2 and labels[2:] == [labels[2]] * 3 and labels[0] != labels[2]
    top_of_pair = 5 + [i for i in range(3) if sorted(ch[2 * i:2 * i + 2]) == [0, 1]][0]
    assert labels[0] == (0 if top_of_pair == big else 1)


def test_single_linkage_errors_and_state(z, overrides):
    for bad in ("L2", "a\"b\\\n\x1b"):
        text = err_text(lambda: z.AgglomerativeClustering(metric=bad))
        assert text.startswith("agglomerative_clustering: unsupported metric ")
        assert text.endswith('; expected one of "euclidean"/"l2", "manhattan"/"l1"/"cityblock", "cosine"')
    assert err_text(lambda: z.AgglomerativeClustering(metric="L2")) == (
        'agglomerative_clustering: unsupported metric "L2"; expected one of "euclidean"/"l2", '
        '"manhattan"/"l1"/"cityblock", "cosine"')
    assert '"a\\"b\\\\\\n\\u{1b}"' in err_text(lambda: z.AgglomerativeClustering(metric="a\"b\\\n\x1b"))
    m = z.AgglomerativeClustering(n_clusters=0)
    X = untied(10)
    assert err_text(lambda: m.fit(arr(X, np.float32), 10, 4)) == \
        "estimator 'agglomerative_clustering': n_clusters = 0 is invalid (must be >= 1)"
    assert not m.is_fitted()
    assert err_text(m.n_connected_components_) == \
        "agglomerative_clustering is not fitted yet: call `fit` before `n_connected_components_`"
    m = z.AgglomerativeClustering(n_clusters=3)
    assert "n_clusters = 3 is out of range (must be 1..=2 = n_samples)" in err_text(lambda: m.fit(arr(X[:2], np.float64), 2, 4))
    assert err_text(lambda: m.fit(arr(X[:1], np.float64), 1, 4)) == "agglomerative_clustering needs at least 2 rows, got 1"
    # Re-fit keeps n_clusters and the metric.
    m = z.AgglomerativeClustering(n_clusters=3, metric="cosine")
    m.fit(arr(X, np.float32), 10, 4)
    Y = untied(30, seed=9)
    m.fit(arr(Y, np.float64), 30, 4)
    ref = skc.AgglomerativeClustering(n_clusters=3, linkage="single", metric="cosine").fit(Y)
    assert adjusted_rand_score(m.labels_(), ref.labels_) == 1.0
    # The Euclidean device matrix must fit one binding.
    overrides.set_override("ZORV_CAP_MAX_BINDING", "1024")
    assert err_text(lambda: z.AgglomerativeClustering().fit(arr(Y, np.float64), 30, 4)) == (
        "estimator primitive error: primitive 'device_buffer' needs 7200 bytes, more than the device's largest "
        "storage binding (1024 bytes)")


# ---- HDBSCAN ------------------------------------------------------------------------------------

HDBSCAN_CASES = [
    ("noisy_blobs", dict(min_cluster_size=10)),
    ("noisy_blobs", dict(min_cluster_size=8, min_samples=4, cluster_selection_method="leaf")),
    ("noisy_blobs", dict(min_cluster_size=10, cluster_selection_epsilon=0.5)),
    ("noisy_blobs", dict(min_cluster_size=5, alpha=1.5)),
    ("noisy_blobs", dict(min_cluster_size=5, max_cluster_size=80)),
    ("moons", dict(min_cluster_size=10)),
    ("iris", dict(min_cluster_size=5, min_samples=3)),
    ("digits", dict(min_cluster_size=6)),
]
HDATA = dict(DATA, noisy_blobs=noisy_blobs)


@pytest.mark.parametrize("dt,ptol", [(np.float32, 1e-3), (np.float64, 1e-6)], ids=WIDTH_IDS)
@pytest.mark.parametrize("name,kw", HDBSCAN_CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(HDBSCAN_CASES)])
def test_hdbscan_matches_sklearn(z, name, kw, dt, ptol, monkeypatch):
    X = seen(HDATA[name](), dt)
    # scikit-learn orders its spanning tree's edges with NumPy's default
    # argsort, whose SIMD forms order tied distances differently on different
    # CPUs; sorted stably, tied edges keep the order the tree search found
    # them in, the same on every machine.
    from sklearn.cluster._hdbscan import hdbscan as skh
    from sklearn.cluster._hdbscan._linkage import make_single_linkage

    monkeypatch.setattr(
        skh, "_process_mst", lambda mst: make_single_linkage(mst[np.argsort(mst["distance"], kind="stable")]))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        # The tree-based search divides only the pair distances by alpha, as
        # the fit does on feature data.
        ref = skc.HDBSCAN(algorithm="kd_tree", **kw).fit(X)
    m = z.HDBSCAN(**kw)
    labels = np.array(m.fit_predict(arr(X, dt), *X.shape))
    assert m.labels_() == labels.tolist()
    # Mutual-reachability distances tie wherever a core distance dominates,
    # and scikit-learn orders tied merges its own way: the few points whose
    # merges tie may move between a cluster and the noise.
    assert adjusted_rand_score(labels, ref.labels_) >= 0.98
    assert np.mean((labels == -1) != (ref.labels_ == -1)) <= 0.01
    prob = np.array(m.probabilities_f32() if dt == np.float32 else m.probabilities_f64())
    # With alpha one small cluster differs, and with it its members' probabilities.
    assert np.mean(np.abs(prob - ref.probabilities_) <= ptol) >= (0.85 if "alpha" in kw else 0.97)


def test_hdbscan_outlier_scores_against_hdbscan_package(z):
    import hdbscan

    X = noisy_blobs()
    for kw in (dict(min_cluster_size=10), dict(min_cluster_size=15, min_samples=10)):
        ref = hdbscan.HDBSCAN(**kw).fit(X).outlier_scores_
        m = z.HDBSCAN(**kw)
        m.fit(arr(X, np.float64), *X.shape)
        got = np.array(m.outlier_scores_f64())
        assert np.mean(np.abs(got - ref) < 1e-9) >= 0.97
        assert np.corrcoef(np.argsort(np.argsort(got)), np.argsort(np.argsort(ref)))[0, 1] >= 0.99
        m32 = z.HDBSCAN(**kw)
        m32.fit(arr(X, np.float32), *X.shape)
        assert np.mean(np.abs(np.array(m32.outlier_scores_f32()) - ref) < 1e-3) >= 0.97


@pytest.mark.parametrize("dt", WIDTHS, ids=WIDTH_IDS)
def test_hdbscan_duplicates_keep_scores_finite(z, dt):
    X = noisy_blobs(200)
    X = np.vstack([X, X[:40], X[:40]])
    m = z.HDBSCAN(min_cluster_size=5, min_samples=3)
    m.fit(arr(X, dt), *X.shape)
    f = "f32" if dt == np.float32 else "f64"
    scores = np.array(getattr(m, "outlier_scores_" + f)())
    prob = np.array(getattr(m, "probabilities_" + f)())
    assert np.isfinite(scores).all() and scores.min() >= 0 and scores.max() <= 1
    assert np.isfinite(prob).all() and prob.min() >= 0 and prob.max() <= 1
    assert (prob[np.array(m.labels_()) >= 0] > 0).any()


def test_hdbscan_same_bits_on_one_and_eight_threads(z, overrides):
    X = HDATA["digits"]()
    out = []
    for units in ("1", "8"):
        overrides.set_override("ZORV_CPU_UNITS", units)
        fits = []
        for dt, f in ((np.float64, "f64"), (np.float32, "f32")):
            m = z.HDBSCAN(min_cluster_size=6)
            m.fit(arr(X, dt), *X.shape)
            fits.append((m.labels_(), getattr(m, "probabilities_" + f)(), getattr(m, "outlier_scores_" + f)()))
        for metric, dt in (("cosine", np.float64), ("euclidean", np.float32)):
            a = z.AgglomerativeClustering(n_clusters=4, metric=metric)
            a.fit(arr(X, dt), *X.shape)
            fits.append((a.labels_(), a.children_()))
        out.append(fits)
    assert out[0] == out[1]


def test_hdbscan_errors_and_state(z):
    X = noisy_blobs(100)
    x64 = arr(X, np.float64)
    for kw, text in (
        (dict(metric="manhattan"), 'hdbscan: unsupported metric "manhattan"; expected "euclidean"'),
        (dict(cluster_selection_method="EOM"),
         'hdbscan: unsupported cluster_selection_method "EOM"; expected "eom" or "leaf"'),
        (dict(min_cluster_size=1), "estimator 'hdbscan': min_cluster_size = 1 is invalid (must be >= 2)"),
        (dict(min_samples=0), "estimator 'hdbscan': min_samples = 0 is invalid (must be >= 1 when Some)"),
        (dict(max_cluster_size=3),
         "estimator 'hdbscan': max_cluster_size = 3 is invalid (must be 0 = unbounded, or >= min_cluster_size = 5)"),
        (dict(alpha=0.0), "estimator 'hdbscan': alpha = 0 is invalid (must be > 0)"),
    ):
        m = z.HDBSCAN(**kw)
        assert err_text(lambda: m.fit(x64, *X.shape)) == text
        assert not m.is_fitted() and m.dtype() is None
    # Settings no fit can use are refused at construction.
    for kw, text in (
        (dict(alpha=float("inf")), "alpha = inf is invalid (must be finite and > 0)"),
        (dict(cluster_selection_epsilon=float("nan")), "cluster_selection_epsilon = NaN is invalid (must be finite and >= 0)"),
        (dict(cluster_selection_epsilon=float("inf")), "cluster_selection_epsilon = inf is invalid (must be finite and >= 0)"),
        (dict(cluster_selection_epsilon=-0.5), "cluster_selection_epsilon = -0.5 is invalid (must be finite and >= 0)"),
    ):
        assert err_text(lambda: z.HDBSCAN(**kw)) == "estimator 'hdbscan': " + text
    m = z.HDBSCAN()
    assert err_text(m.labels_) == "hdbscan is not fitted yet: call `fit` before `labels_`"
    assert err_text(m.probabilities_f32) == "hdbscan is not fitted yet: call `fit` before `probabilities_ (f32)`"
    m.fit(x64, *X.shape)
    once = "hdbscan is already fitted and fits once: make a new object"
    assert err_text(lambda: m.fit(x64, *X.shape)) == once
    assert err_text(lambda: m.fit_predict(x64, *X.shape)) == once
    other = "hdbscan was fitted as f64; the f32 accessor does not apply \u2014 call the f64 accessor instead"
    assert err_text(m.probabilities_f32) == other
    assert err_text(m.outlier_scores_f32) == other
    assert len(m.labels_()) == len(X) and m.dtype() == "f64"
    # fit_predict takes its rows through the same check as fit.
    bad = X.copy()
    bad[4, 1] = np.nan
    fresh = z.HDBSCAN()
    assert err_text(lambda: fresh.fit_predict(arr(bad, np.float32), *X.shape)) == "Input contains NaN."
    assert not fresh.is_fitted()
    one = z.HDBSCAN()
    assert one.fit_predict(arr(X[:1], np.float32), 1, 2) == [-1]
    assert one.probabilities_f32() == [0.0] and one.outlier_scores_f32() == [0.0]
