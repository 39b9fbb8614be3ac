"""Distances, neighbours, kernel densities, clusterings and Gaussian naive
Bayes on data with one value far beyond the others (x[3, 1] = 1e37 or 1e38
in float32, 1e300 in float64: its square, and every squared distance to its
row, leave the width). Each class gives the answer an independent reference
gives where that answer is a number of the width, or refuses with the
overflow text and is left as it was; never NaN or infinity as a result.

References: scikit-learn in float64 on the values the module sees, or host
code in long double. A row that far from the others is, for the clusterings,
a row alone: noise for the density clusterings, a component of its own for
single linkage and an RBF affinity, and the other rows are clustered as
they are without it."""
import math
import warnings

import numpy as np
import pytest
from sklearn.cluster import DBSCAN, HDBSCAN, AgglomerativeClustering, SpectralClustering
from sklearn.metrics import adjusted_rand_score
from sklearn.neighbors import KernelDensity

from recipes import arr, overflow_text

N, D, K = 60, 5, 3
HUGE = (3, 1)
KEEP = np.arange(N) != HUGE[0]
CASES = [(np.float32, 1e37), (np.float32, 1e38), (np.float64, 1e300)]
IDS = ["f32-1e37", "f32-1e38", "f64-1e300"]


def _blobs():
    rng = np.random.default_rng(3)
    labels = np.arange(N) % 3
    centres = np.array([[0, 0, 0, 0, 0], [5, 5, 0, 0, 0], [0, 5, 5, 5, 0]], dtype=float)
    x = centres[labels] + rng.normal(scale=0.7, size=(N, D))
    return x, labels.astype(float), x @ np.array([1.0, -2.0, 0.5, 3.0, 1.0])


X0, LABELS, TARGET = _blobs()


def data(dtype, big):
    """The fixture with its huge value, and the values the module sees, in
    float64 (exact) and long double."""
    x = X0.copy()
    x[HUGE] = big
    seen = x.astype(dtype).astype(np.float64)
    return x, seen, seen.astype(np.longdouble)


def queries(x, dtype):
    """The training rows and one row nearer the huge one than the others are
    (its distances to all rows overflow the squares), for the module and in
    long double."""
    q = np.vstack([x, X0[10]])
    q[-1, HUGE[1]] = 0.75 * x[HUGE]
    return q, q.astype(dtype).astype(np.longdouble)


def w(dtype):
    return "f32" if dtype == np.float32 else "f64"


def rtol(dtype):
    return 1e-4 if dtype == np.float32 else 1e-10


def close(got, want, dtype):
    got = np.asarray(got, dtype=np.float64)
    want = np.asarray(want, dtype=np.float64)
    assert np.all(np.isfinite(got))
    np.testing.assert_allclose(got, want, rtol=rtol(dtype), atol=rtol(dtype))


def ld_neighbours(q, x, k):
    """The k nearest rows of x for every row of q, by (distance, row), with
    distances in long double."""
    d = np.sqrt(((q[:, None, :] - x[None, :, :]) ** 2).sum(axis=2))
    idx = np.argsort(d, axis=1, kind="stable")[:, :k]
    return np.take_along_axis(d, idx, axis=1), idx


def refused(fn, est, dtype):
    with pytest.raises(ValueError) as e:
        fn()
    assert str(e.value) == overflow_text(est, dtype)


# ---- answers ------------------------------------------------------------------------------------------


def kernel_density(z, dtype, big, kernel):
    x, seen, _ = data(dtype, big)
    kd = z.KernelDensity(kernel=kernel)
    kd.fit(arr(x, dtype), N, D)
    got = getattr(kd, f"score_samples_{w(dtype)}")(arr(x, dtype), N, D)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        want = KernelDensity(kernel=kernel, bandwidth=1.0).fit(seen).score_samples(seen)
    close(got, want, dtype)


def nearest_neighbors(z, dtype, big):
    x, _, ld = data(dtype, big)
    nn = z.NearestNeighbors(n_neighbors=K)
    nn.fit(arr(x, dtype), N, D)
    q, qld = queries(x, dtype)
    dist, idx = getattr(nn, f"kneighbors_{w(dtype)}")(arr(q, dtype), N + 1, D, K)
    want_d, want_i = ld_neighbours(qld, ld, K)
    assert np.array_equal(np.asarray(idx).reshape(N + 1, K), want_i)
    close(np.asarray(dist).reshape(N + 1, K), want_d.astype(np.float64), dtype)


def kneighbors_classifier(z, dtype, big):
    x, _, ld = data(dtype, big)
    c = z.KNeighborsClassifier(n_neighbors=K)
    c.fit(arr(x, dtype), arr(LABELS, dtype), N, D)
    q, qld = queries(x, dtype)
    _, idx = ld_neighbours(qld, ld, K)
    want = np.stack([(LABELS[idx] == c_).mean(axis=1) for c_ in range(3)], axis=1)
    got = np.asarray(getattr(c, f"predict_proba_{w(dtype)}")(arr(q, dtype), N + 1, D)).reshape(N + 1, 3)
    close(got, want, dtype)


def kneighbors_regressor(z, dtype, big):
    x, _, ld = data(dtype, big)
    r = z.KNeighborsRegressor(n_neighbors=K)
    r.fit(arr(x, dtype), arr(TARGET, dtype), N, D)
    q, qld = queries(x, dtype)
    _, idx = ld_neighbours(qld, ld, K)
    want = TARGET.astype(dtype).astype(np.float64)[idx].mean(axis=1)
    close(getattr(r, f"predict_{w(dtype)}")(arr(q, dtype), N + 1, D), want, dtype)


def kmeans(z, dtype, big):
    # Lloyd's iterations to their fixed point (tol = 0): the labels are the
    # nearest centres, the centres their rows' means, the inertia their sum
    # of squared distances, all in long double from the fitted centres.
    x, _, ld = data(dtype, big)
    km = z.KMeans(n_clusters=4, random_state=0, tol=0.0)
    km.fit(arr(x, dtype), N, D)
    c = np.asarray(getattr(km, f"cluster_centers_{w(dtype)}")(), dtype=np.float64).reshape(4, D)
    d2 = ((ld[:, None, :] - c.astype(np.longdouble)[None]) ** 2).sum(axis=2)
    labels = np.asarray(km.labels_())
    assert np.array_equal(labels, d2.argmin(axis=1))
    assert km.predict_labels(arr(x, dtype), N, D) == labels.tolist()
    means = np.stack([ld[labels == j].mean(axis=0) for j in range(4)])
    close(c, means.astype(np.float64), dtype)
    close(getattr(km, f"inertia_{w(dtype)}")(), float(d2.min(axis=1).sum()), dtype)


def far_queries(dtype, big):
    """Rows of the plain fixture with huge values of both signs in two rows."""
    q = X0[:6].copy()
    q[1, 1], q[2, 0] = big, -big
    return q, q.astype(dtype).astype(np.longdouble)


def gnb_reference(ld, q):
    # Per-class means and centred variances in long double, smoothed by 1e-9
    # of the largest feature variance; probabilities from the joint
    # log-likelihoods less their row maximum.
    m = np.stack([ld[LABELS == c].mean(axis=0) for c in range(3)])
    v = np.stack([((ld[LABELS == c] - m[c]) ** 2).mean(axis=0) for c in range(3)])
    v = v + 1e-9 * ((ld - ld.mean(axis=0)) ** 2).mean(axis=0).max()
    jll = np.log(np.full(3, 1.0 / 3, dtype=np.longdouble))[None] - 0.5 * (
        ((q[:, None, :] - m[None]) ** 2 / v[None]) + np.log(2 * np.pi * v)[None]).sum(axis=2)
    p = np.exp(jll - jll.max(axis=1, keepdims=True))
    return (p / p.sum(axis=1, keepdims=True)).astype(np.float64)


def gaussian_nb(z, dtype, big):
    x, _, ld = data(dtype, big)
    g = z.GaussianNB()
    g.fit(arr(x, dtype), arr(LABELS, dtype), N, D)
    want = gnb_reference(ld, ld)
    close(np.asarray(getattr(g, f"predict_proba_{w(dtype)}")(arr(x, dtype), N, D)).reshape(N, 3), want, dtype)
    assert g.predict_labels(arr(x, dtype), N, D) == want.argmax(axis=1).tolist()


def gaussian_nb_far_queries(z, dtype, big):
    g = z.GaussianNB()
    g.fit(arr(X0, dtype), arr(LABELS, dtype), N, D)
    q, qld = far_queries(dtype, big)
    want = gnb_reference(X0.astype(dtype).astype(np.longdouble), qld)
    close(np.asarray(getattr(g, f"predict_proba_{w(dtype)}")(arr(q, dtype), 6, D)).reshape(6, 3), want, dtype)
    assert g.predict_labels(arr(q, dtype), 6, D) == want.argmax(axis=1).tolist()


def kmeans_far_queries(z, dtype, big):
    km = z.KMeans(n_clusters=3, random_state=0)
    km.fit(arr(X0, dtype), N, D)
    c = np.asarray(getattr(km, f"cluster_centers_{w(dtype)}")(), dtype=np.float64).reshape(3, D)
    q, qld = far_queries(dtype, big)
    d2 = ((qld[:, None, :] - c.astype(np.longdouble)[None]) ** 2).sum(axis=2)
    assert km.predict_labels(arr(q, dtype), 6, D) == d2.argmin(axis=1).tolist()


def dbscan(z, dtype, big):
    x, seen, _ = data(dtype, big)
    m = z.DBSCAN(eps=1.5, min_samples=3)
    m.fit(arr(x, dtype), N, D)
    ref = DBSCAN(eps=1.5, min_samples=3).fit(seen[KEEP])
    labels = np.asarray(m.labels_())
    assert labels[HUGE[0]] == -1
    assert np.array_equal(labels[KEEP], ref.labels_)
    assert m.core_sample_indices_() == np.arange(N)[KEEP][ref.core_sample_indices_].tolist()


def hdbscan(z, dtype, big):
    x, seen, _ = data(dtype, big)
    m = z.HDBSCAN(min_cluster_size=5)
    m.fit(arr(x, dtype), N, D)
    ref = HDBSCAN(min_cluster_size=5).fit(seen[KEEP])
    labels = np.asarray(m.labels_())
    assert labels[HUGE[0]] == -1
    assert np.array_equal(labels[KEEP], ref.labels_)
    prob = np.asarray(getattr(m, f"probabilities_{w(dtype)}")())
    assert prob[HUGE[0]] == 0.0
    close(prob[KEEP], ref.probabilities_, dtype)


def alone_and_the_rest(labels, ref_labels):
    labels = np.asarray(labels)
    assert np.sum(labels == labels[HUGE[0]]) == 1
    assert adjusted_rand_score(labels[KEEP], ref_labels) == 1.0


def agglomerative(z, dtype, big):
    x, seen, _ = data(dtype, big)
    m = z.AgglomerativeClustering(n_clusters=4)
    m.fit(arr(x, dtype), N, D)
    alone_and_the_rest(m.labels_(), AgglomerativeClustering(n_clusters=3, linkage="single").fit(seen[KEEP]).labels_)


def spectral_clustering(z, dtype, big):
    x, seen, _ = data(dtype, big)
    m = z.SpectralClustering(n_clusters=4)
    # The RBF affinity's distances come from the coordinate differences: those
    # of the huge row pass the width and its affinities are exactly 0.
    m.fit(arr(x, dtype), N, D)
    ref = SpectralClustering(n_clusters=3, affinity="rbf", gamma=1.0, random_state=0).fit(seen[KEEP])
    alone_and_the_rest(m.labels_(), ref.labels_)


ANSWERS = {
    "KernelDensity-gaussian": lambda z, dt, b: kernel_density(z, dt, b, "gaussian"),
    "KernelDensity-exponential": lambda z, dt, b: kernel_density(z, dt, b, "exponential"),
    "KernelDensity-epanechnikov": lambda z, dt, b: kernel_density(z, dt, b, "epanechnikov"),
    "NearestNeighbors": nearest_neighbors,
    "KNeighborsClassifier": kneighbors_classifier,
    "KNeighborsRegressor": kneighbors_regressor,
    "KMeans": kmeans,
    "KMeans-far-queries": kmeans_far_queries,
    "GaussianNB": gaussian_nb,
    "GaussianNB-far-queries": gaussian_nb_far_queries,
    "DBSCAN": dbscan,
    "HDBSCAN": hdbscan,
    "AgglomerativeClustering": agglomerative,
    "SpectralClustering": spectral_clustering,
}


@pytest.mark.parametrize("name", list(ANSWERS))
@pytest.mark.parametrize("dtype,big", CASES, ids=IDS)
def test_the_answer_where_it_is_representable(z, name, dtype, big):
    ANSWERS[name](z, dtype, big)


# ---- refusals -----------------------------------------------------------------------------------------

REFUSALS = [
    # One centre for all rows: the inertia is about the huge value squared.
    ("KMeans", "kmeans", lambda z: z.KMeans(n_clusters=1, random_state=0)),
    ("SpectralEmbedding", "spectral_embedding", lambda z: z.SpectralEmbedding(n_neighbors=5)),
    ("UMAP", "umap", lambda z: z.UMAP(n_neighbors=5, n_epochs=20, random_state=0)),
    ("TSNE", "tsne", lambda z: z.TSNE(perplexity=5.0, max_iter=250, random_state=0)),
]


@pytest.mark.parametrize("name,est,make", REFUSALS, ids=[r[0] for r in REFUSALS])
@pytest.mark.parametrize("dtype,big", CASES, ids=IDS)
def test_the_overflow_refusal_leaves_the_object_unfitted(z, name, est, make, dtype, big):
    x, _, _ = data(dtype, big)
    m = make(z)
    refused(lambda: m.fit(arr(x, dtype), N, D), est, dtype)
    assert not m.is_fitted()


@pytest.mark.parametrize("dtype,big", CASES, ids=IDS)
def test_a_refused_refit_keeps_the_earlier_model(z, dtype, big):
    x, _, _ = data(dtype, big)
    km = z.KMeans(n_clusters=1, random_state=0)
    km.fit(arr(X0, dtype), N, D)
    before = (km.labels_(), getattr(km, f"cluster_centers_{w(dtype)}")(), getattr(km, f"inertia_{w(dtype)}")())
    refused(lambda: km.fit(arr(x, dtype), N, D), "kmeans", dtype)
    assert km.is_fitted()
    after = (km.labels_(), getattr(km, f"cluster_centers_{w(dtype)}")(), getattr(km, f"inertia_{w(dtype)}")())
    assert after == before
    assert km.predict_labels(arr(X0, dtype), N, D) == [0] * N


@pytest.mark.parametrize("dtype,big", CASES, ids=IDS)
def test_a_refused_query_keeps_the_earlier_answers(z, dtype, big):
    u = z.UMAP(n_neighbors=5, n_epochs=20, random_state=0)
    u.fit(arr(X0, dtype), N, D)
    embedding = getattr(u, f"embedding_{w(dtype)}")()
    transform = getattr(u, f"transform_{w(dtype)}")
    plain = transform(arr(X0[:6], dtype), 6, D)
    q, _ = far_queries(dtype, big)
    refused(lambda: transform(arr(q, dtype), 6, D), "umap", dtype)
    assert getattr(u, f"embedding_{w(dtype)}")() == embedding
    assert transform(arr(X0[:6], dtype), 6, D) == plain


# ---- units ---------------------------------------------------------------------------------------------
# Every class of the distance and kernel family on the blobs in units s (the
# settings that carry units scaled with them): each answer is the x1 answer
# in those units (bit for bit where s is a power of two and the answer pure
# arithmetic), since each of these problems maps exactly onto itself under a
# change of units; the range refusal only where that answer leaves the width.
# A setting that the units take past the double range cannot be passed at
# all: that case is skipped.

UNIT_SCALES = {
    np.float32: [1e-30, 1e-20, 1e20, 1e30, 2.0 ** 100, 2.0 ** -100],
    np.float64: [1e-250, 1e-25, 1e25, 1e250, 2.0 ** 800, 2.0 ** -800],
}
UNIT_CASES = [(dt, s) for dt in (np.float32, np.float64) for s in UNIT_SCALES[dt]]
UNIT_IDS = [f"{w(dt)}-{s:.3g}" for dt, s in UNIT_CASES]
XQ = X0[::7] + 0.3  # query rows off the training rows
Y_UNITS = 1e3        # the targets' own units, apart from x's


def _setting(v):
    if not math.isfinite(v) or v == 0.0:
        pytest.skip("the setting in these units is past the double range")
    return float(v)


def _sq(s):
    """s^2 in double, infinite or 0 past its range (the settings then skip)."""
    with np.errstate(over="ignore", under="ignore", divide="ignore"):
        return np.float64(s) * np.float64(s)


def _v(values, power=0):
    """An answer and the power of x its units carry (None: a count or label;
    "log": a log density of the x space)."""
    kind = power if power in (None, "log") else "real"
    return np.asarray(values, dtype=np.int64 if power is None else np.float64), kind, power


def units_nearest(z, dt, s):
    m = z.NearestNeighbors(n_neighbors=K)
    m.fit(arr(X0 * s, dt), N, D)
    dist, idx = getattr(m, f"kneighbors_{w(dt)}")(arr(XQ * s, dt), len(XQ), D, K)
    return {"dist": _v(dist, 1), "idx": _v(idx, None)}


def units_classifier(z, dt, s):
    m = z.KNeighborsClassifier(n_neighbors=5)
    m.fit(arr(X0 * s, dt), arr(LABELS, dt), N, D)
    return {"proba": _v(getattr(m, f"predict_proba_{w(dt)}")(arr(XQ * s, dt), len(XQ), D)),
            "labels": _v(m.predict_labels(arr(XQ * s, dt), len(XQ), D), None)}


def units_regressor(z, dt, s):
    m = z.KNeighborsRegressor(n_neighbors=4)
    m.fit(arr(X0 * s, dt), arr(TARGET * Y_UNITS, dt), N, D)
    return {"predict": _v(getattr(m, f"predict_{w(dt)}")(arr(XQ * s, dt), len(XQ), D))}


def units_dbscan(z, dt, s):
    m = z.DBSCAN(eps=_setting(1.3 * s), min_samples=4)
    m.fit(arr(X0 * s, dt), N, D)
    return {"labels": _v(m.labels_(), None), "core": _v(m.core_sample_indices_(), None)}


def units_hdbscan(z, dt, s):
    m = z.HDBSCAN(min_cluster_size=5, min_samples=4, cluster_selection_epsilon=_setting(0.8 * s))
    m.fit(arr(X0 * s, dt), N, D)
    return {"labels": _v(m.labels_(), None), "prob": _v(getattr(m, f"probabilities_{w(dt)}")()),
            "outlier": _v(getattr(m, f"outlier_scores_{w(dt)}")())}


def units_agglomerative(metric):
    def run(z, dt, s):
        m = z.AgglomerativeClustering(n_clusters=3, metric=metric)
        m.fit(arr(X0 * s, dt), N, D)
        return {"labels": _v(m.labels_(), None), "children": _v(m.children_(), None)}
    return run


def units_embedding(affinity):
    def run(z, dt, s):
        kw = dict(gamma=_setting(0.2 / _sq(s))) if affinity == "rbf" else dict(n_neighbors=6)
        m = z.SpectralEmbedding(n_components=2, affinity=affinity, **kw)
        m.fit(arr(X0 * s, dt), N, D)
        return {"embedding": _v(getattr(m, f"embedding_{w(dt)}")())}
    return run


def units_spectral_clustering(z, dt, s):
    m = z.SpectralClustering(n_clusters=3, gamma=_setting(0.2 / _sq(s)))
    m.fit(arr(X0 * s, dt), N, D)
    return {"labels": _v(m.labels_(), None)}


def units_kernel_density(kernel):
    def run(z, dt, s):
        m = z.KernelDensity(kernel=kernel, bandwidth=_setting(1.2 * s))
        m.fit(arr(X0 * s, dt), N, D)
        log = getattr(m, f"score_samples_{w(dt)}")(arr(XQ * s, dt), len(XQ), D)
        return {"log_density": _v(log, "log"), "bandwidth": _v(m.bandwidth_(), 1)}
    return run


RIDGE_KERNELS = {
    # kernel: (settings at units s, the power of the kernel in x)
    "linear": (lambda s: dict(alpha=_setting(0.5 * _sq(s))), 2),
    "rbf": (lambda s: dict(alpha=0.3, gamma=_setting(0.05 / _sq(s))), 0),
    "poly": (lambda s: dict(alpha=0.3, gamma=_setting(0.02 / _sq(s)), degree=2.0, coef0=1.0), 0),
    "sigmoid": (lambda s: dict(alpha=0.3, gamma=_setting(0.01 / _sq(s)), coef0=0.5), 0),
}


def units_kernel_ridge(kernel):
    def run(z, dt, s):
        settings, power = RIDGE_KERNELS[kernel]
        m = z.KernelRidge(kernel=kernel, **settings(s))
        m.fit(arr(X0 * s, dt), arr(TARGET * Y_UNITS, dt), N, D)
        predict = getattr(m, f"predict_{w(dt)}")(arr(XQ * s, dt), len(XQ), D)
        # The dual coefficients solve (K + alpha I) c = y.
        return {"predict": _v(predict), "dual": _v(getattr(m, f"dual_coef_{w(dt)}")(), -power)}
    return run


UNITS = {
    "NearestNeighbors": units_nearest,
    "KNeighborsClassifier": units_classifier,
    "KNeighborsRegressor": units_regressor,
    "DBSCAN": units_dbscan,
    "HDBSCAN": units_hdbscan,
    "AgglomerativeClustering-euclidean": units_agglomerative("euclidean"),
    "AgglomerativeClustering-manhattan": units_agglomerative("manhattan"),
    "AgglomerativeClustering-cosine": units_agglomerative("cosine"),
    "SpectralEmbedding-nearest_neighbors": units_embedding("nearest_neighbors"),
    "SpectralEmbedding-rbf": units_embedding("rbf"),
    "SpectralClustering": units_spectral_clustering,
    "KernelDensity-gaussian": units_kernel_density("gaussian"),
    "KernelDensity-epanechnikov": units_kernel_density("epanechnikov"),
    "KernelDensity-exponential": units_kernel_density("exponential"),
    **{f"KernelRidge-{k}": units_kernel_ridge(k) for k in RIDGE_KERNELS},
}
_UNIT_BASE = {}


def _unit_base(z, name, dt):
    """The x1 answers in width dt, and the width's own error on them (against
    the float64 answers): the room the problem's conditioning leaves."""
    if (name, dt) not in _UNIT_BASE:
        base, wide = UNITS[name](z, dt, 1.0), UNITS[name](z, np.float64, 1.0)
        own = {k: float(np.max(np.abs(v - wide[k][0]), initial=0.0)) if kind != None else 0.0
               for k, (v, kind, _) in base.items()}
        _UNIT_BASE[name, dt] = base, own
    return _UNIT_BASE[name, dt]


def _leaves(values, dt):
    """The range refusal's cause where `values` (in the user's units) leave
    width dt: "overflow", "underflow" (a non-zero value below the normal
    numbers, but noise under the rounding of the largest), or None."""
    fi = np.finfo(dt)
    a = np.abs(values)
    if np.any(a > float(fi.max)):
        return "overflow"
    top = np.max(a, initial=0.0)
    if np.any((a > 0) & (a < float(fi.tiny)) & (a > top * float(fi.eps))):
        return "underflow"
    return None


@pytest.mark.parametrize("name", list(UNITS))
@pytest.mark.parametrize("dt,s", UNIT_CASES, ids=UNIT_IDS)
def test_answers_in_any_units_are_the_x1_answers(z, name, dt, s):
    base, own = _unit_base(z, name, dt)
    with np.errstate(over="ignore", under="ignore"):
        want = {k: v * np.float64(s) ** p if kind == "real" else v for k, (v, kind, p) in base.items()}
    causes = {_leaves(v, dt) for k, v in want.items() if base[k][1] == "real"} - {None}
    if causes:
        # The answer in these units is past the width: the range refusal.
        with pytest.raises(ValueError) as e:
            UNITS[name](z, dt, s)
        hint = "pass float64 or scaled data" if dt == np.float32 else "pass scaled data"
        assert any(f" {c} in {'float32' if dt == np.float32 else 'float64'}: {hint}" in str(e.value)
                   for c in causes), str(e.value)
        return
    got = UNITS[name](z, dt, s)
    exact = math.frexp(s)[0] == 0.5  # s a power of two
    for key, (have, kind, power) in got.items():
        ref = base[key][0]
        assert have.shape == ref.shape, key
        if kind is None:
            assert np.array_equal(have, ref), key
            continue
        x1 = have + D * math.log(s) if kind == "log" else have / np.float64(s) ** power
        if exact and kind != "log":
            assert np.array_equal(x1, ref), key
            continue
        # The x1 data rounded to the width is not the scaled data rounded to
        # it: the answers agree to the width's rounding, amplified by the
        # problem's conditioning (measured on the x1 answer) only.
        scale = max(np.max(np.abs(ref)), 1e-300)
        assert np.max(np.abs(x1 - ref)) <= rtol(dt) * scale + 4 * own[key], key


# ---- mixed units -----------------------------------------------------------------------------------------
# float64 rows whose columns carry units 1e30 apart: two continuous columns
# in units of 1e-30 and a group column (0, 1 or 2) in units of 1e30. Within
# a group only the small columns tell the rows apart, so a distance formed
# from the norms (|a|^2 + |b|^2 - 2 a.b, at the scale of the group column)
# would lose them; the answers are those of scikit-learn's tree searches
# (coordinate differences) or of long double.

MIXED_N = 45


def _mixed():
    rng = np.random.default_rng(11)
    group = np.arange(MIXED_N) % 3
    x = np.c_[rng.normal(size=MIXED_N) * 1e-30, group * 1e30, rng.normal(size=MIXED_N) * 1e-30]
    q = np.c_[rng.normal(size=9) * 1e-30, (np.arange(9) % 3) * 1e30, rng.normal(size=9) * 1e-30]
    return x, q, group


def _many_mixed_queries(n):
    rng = np.random.default_rng(12)
    return np.c_[rng.normal(size=n) * 1e-30, (np.arange(n) % 3) * 1e30, rng.normal(size=n) * 1e-30]


# Few query rows take the tiled search by the direct form; thousands the
# fused search by the norm form, whose rows with neighbours closer than its
# rounding are searched again by the direct form; the norm form through a
# matrix product (ZORV_KNN_GEMM_DISTANCE) likewise.
@pytest.mark.parametrize("queries,switch", [(9, None), (4200, None), (9, "ZORV_KNN_GEMM_DISTANCE")],
                         ids=["tiled", "fused", "gemm"])
def test_mixed_units_neighbours(z, t, queries, switch):
    x, q, group = _mixed()
    if queries > len(q):
        q = _many_mixed_queries(queries)
    nn = z.NearestNeighbors(n_neighbors=4)
    nn.fit(arr(x, np.float64), MIXED_N, 3)
    if switch:
        t.set_override(switch, "1")
    try:
        dist, idx = nn.kneighbors_f64(arr(q, np.float64), len(q), 3, 4)
    finally:
        t.clear_overrides()
    want_d, want_i = ld_neighbours(q.astype(np.longdouble), x.astype(np.longdouble), 4)
    assert np.array_equal(np.asarray(idx).reshape(-1, 4), want_i)
    close(np.asarray(dist).reshape(-1, 4), want_d.astype(np.float64), np.float64)
    if queries > 9:
        return
    # The votes and means of those neighbours.
    c = z.KNeighborsClassifier(n_neighbors=4)
    labels = (np.arange(MIXED_N) % 5).astype(float)
    c.fit(arr(x, np.float64), arr(labels, np.float64), MIXED_N, 3)
    want = np.stack([(labels[want_i] == k).mean(axis=1) for k in range(5)], axis=1)
    close(np.asarray(c.predict_proba_f64(arr(q, np.float64), len(q), 3)).reshape(-1, 5), want, np.float64)
    r = z.KNeighborsRegressor(n_neighbors=4)
    r.fit(arr(x, np.float64), arr(TARGET[:MIXED_N], np.float64), MIXED_N, 3)
    close(r.predict_f64(arr(q, np.float64), len(q), 3), TARGET[:MIXED_N][want_i].mean(axis=1), np.float64)


def test_mixed_units_dbscan(z):
    x, _, _ = _mixed()
    ref = DBSCAN(eps=0.9e-30, min_samples=3, algorithm="kd_tree").fit(x)
    m = z.DBSCAN(eps=0.9e-30, min_samples=3)
    m.fit(arr(x, np.float64), MIXED_N, 3)
    assert len(set(ref.labels_) - {-1}) > 3  # the groups split by their small columns
    assert m.labels_() == ref.labels_.tolist()
    assert m.core_sample_indices_() == ref.core_sample_indices_.tolist()


def test_mixed_units_hdbscan(z):
    x, _, _ = _mixed()
    ref = HDBSCAN(min_cluster_size=4, min_samples=3, algorithm="kd_tree").fit(x)
    m = z.HDBSCAN(min_cluster_size=4, min_samples=3)
    m.fit(arr(x, np.float64), MIXED_N, 3)
    assert adjusted_rand_score(m.labels_(), ref.labels_) == 1.0
    close(m.probabilities_f64(), ref.probabilities_, np.float64)


@pytest.mark.parametrize("metric", ["euclidean", "manhattan"])
def test_mixed_units_single_linkage(z, metric):
    x, _, _ = _mixed()
    ref = AgglomerativeClustering(n_clusters=7, linkage="single", metric=metric).fit(x)
    m = z.AgglomerativeClustering(n_clusters=7, metric=metric)
    m.fit(arr(x, np.float64), MIXED_N, 3)
    assert adjusted_rand_score(m.labels_(), ref.labels_) == 1.0


@pytest.mark.parametrize("kernel", ["gaussian", "exponential", "epanechnikov", "tophat"])
def test_mixed_units_kernel_density(z, kernel):
    x, q, _ = _mixed()
    ref = KernelDensity(kernel=kernel, bandwidth=0.8e-30).fit(x).score_samples(q)
    m = z.KernelDensity(kernel=kernel, bandwidth=0.8e-30)
    m.fit(arr(x, np.float64), MIXED_N, 3)
    got = np.asarray(m.score_samples_f64(arr(q, np.float64), len(q), 3))
    fin = np.isfinite(ref)
    assert np.array_equal(np.isfinite(got), fin) and fin.sum() >= 3
    np.testing.assert_allclose(got[fin], ref[fin], rtol=1e-12)


def _equivalent_rows(x):
    """The mixed rows' geometry in ordinary units: the small columns x1e30,
    the groups 1e3 apart (as far from each other, next to the rows within a
    group, as 1e30 is next to 1e-30 in the RBF and neighbour affinities)."""
    return np.c_[x[:, 0] * 1e30, x[:, 1] * 1e-27, x[:, 2] * 1e30]


def test_mixed_units_spectral(z):
    x, _, _ = _mixed()
    plain = _equivalent_rows(x)
    knn_a, knn_b = z.SpectralEmbedding(n_neighbors=5), z.SpectralEmbedding(n_neighbors=5)
    knn_a.fit(arr(plain, np.float64), MIXED_N, 3)
    knn_b.fit(arr(x, np.float64), MIXED_N, 3)
    # The same neighbour sets: the same affinity, the same embedding.
    assert knn_b.embedding_f64() == knn_a.embedding_f64()
    # gamma 0.5 in the plain units is 0.5e60 in the mixed ones.
    for make in (lambda g: z.SpectralEmbedding(affinity="rbf", gamma=g, n_components=3),
                 lambda g: z.SpectralClustering(n_clusters=5, gamma=g)):
        a, b = make(0.5), make(0.5e60)
        a.fit(arr(plain, np.float64), MIXED_N, 3)
        b.fit(arr(x, np.float64), MIXED_N, 3)
        if hasattr(a, "embedding_f64"):
            close(b.embedding_f64(), a.embedding_f64(), np.float64)
        else:
            assert adjusted_rand_score(b.labels_(), a.labels_()) == 1.0


def test_mixed_units_kernel_ridge(z):
    # RBF with gamma in the small columns' units: the kernel of two rows of a
    # group is exp(-gamma |a - b|^2) of their small columns, that of rows of
    # different groups 0. Reference: the system formed and solved in long
    # double from the coordinate differences.
    x, q, _ = _mixed()
    y = TARGET[:MIXED_N]
    gamma, alpha = 0.3e60, 0.1
    xl, ql = x.astype(np.longdouble), q.astype(np.longdouble)
    k = np.exp(-gamma * ((xl[:, None, :] - xl[None, :, :]) ** 2).sum(axis=2))
    dual = np.linalg.solve((k + alpha * np.eye(MIXED_N)).astype(np.float64), y)
    kq = np.exp(-gamma * ((ql[:, None, :] - xl[None, :, :]) ** 2).sum(axis=2)).astype(np.float64)
    m = z.KernelRidge(kernel="rbf", gamma=gamma, alpha=alpha)
    m.fit(arr(x, np.float64), arr(y, np.float64), MIXED_N, 3)
    close(m.dual_coef_f64(), dual, np.float64)
    close(m.predict_f64(arr(q, np.float64), len(q), 3), kq @ dual, np.float64)


# ---- answers past the width --------------------------------------------------------------------------
# Finite rows whose answer leaves the width in the user's units: refused with
# the range text (and the answers that do not leave it given).


def test_distances_past_float32_are_refused(z):
    x = np.array([[-3e38, 0.0], [3e38, 0.0], [2.9e38, 1.0], [-2.9e38, 1.0]])
    nn = z.NearestNeighbors(n_neighbors=2)
    nn.fit(arr(x, np.float32), 4, 2)
    # The two nearest rows of each row lie within 1e37: answered.
    dist, idx = nn.kneighbors_f32(arr(x, np.float32), 4, 2, 2)
    want_d, want_i = ld_neighbours(x.astype(np.float32).astype(np.longdouble),
                                   x.astype(np.float32).astype(np.longdouble), 2)
    assert np.array_equal(np.asarray(idx).reshape(4, 2), want_i)
    close(np.asarray(dist).reshape(4, 2), want_d.astype(np.float64), np.float32)
    # The fourth nearest of every row lies 6e38 away.
    refused(lambda: nn.kneighbors_f32(arr(x, np.float32), 4, 2, 4), "nearest_neighbors", np.float32)


def test_distances_below_float32_normals_are_refused(z):
    # Rows in units of 1e-42 (subnormal floats): their distances are too; the
    # neighbours' votes carry no units and are answered as at x1.
    x, labels = X0 * 1e-42, LABELS
    nn = z.NearestNeighbors(n_neighbors=3)
    nn.fit(arr(x, np.float32), N, D)
    with pytest.raises(ValueError) as e:
        nn.kneighbors_f32(arr(x[:5], np.float32), 5, D, 3)
    assert str(e.value) == ("estimator 'nearest_neighbors': the products of this data underflow in float32: "
                            "pass float64 or scaled data")
    c = z.KNeighborsClassifier(n_neighbors=3)
    c.fit(arr(x, np.float32), arr(labels, np.float32), N, D)
    seen_x = x.astype(np.float32).astype(np.longdouble)
    _, idx = ld_neighbours(seen_x, seen_x, 3)
    want = np.stack([(labels[idx] == k).mean(axis=1) for k in range(3)], axis=1)
    close(np.asarray(c.predict_proba_f32(arr(x, np.float32), N, D)).reshape(N, 3), want, np.float32)
