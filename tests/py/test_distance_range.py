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
    fit = lambda: m.fit(arr(x, dtype), N, D)  # noqa: E731
    if (dtype, big) == (np.float32, 1e38):
        refused(fit, "spectral_clustering", dtype)
        assert not m.is_fitted()
        return
    fit()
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
