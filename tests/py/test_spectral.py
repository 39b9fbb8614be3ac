"""SpectralEmbedding and SpectralClustering against scikit-learn in float32 and
float64 on at most 64 rows, with their error texts and state rules."""
import warnings

import numpy as np
import pyarrow as pa
import pytest
from recipes import overflow_text
from sklearn import cluster as skc
from sklearn import datasets
from sklearn.manifold import SpectralEmbedding as SkSpectralEmbedding
from sklearn.metrics import adjusted_rand_score

WIDTHS = [np.float32, np.float64]
WIDTH_IDS = ["f32", "f64"]


def arr(a, dt):
    return pa.array(np.ascontiguousarray(a, dtype=dt).ravel())


def seen(X, dt):
    return np.asarray(X, dtype=dt).astype(np.float64)


def err_text(fn, kind=ValueError):
    with pytest.raises(kind) as info:
        fn()
    return str(info.value)


# ---- SpectralEmbedding ---------------------------------------------------------------------------


def unit_columns(E):
    E = E / np.linalg.norm(E, axis=0)
    return E * np.sign(E[np.abs(E).argmax(0), range(E.shape[1])])


@pytest.mark.parametrize("dt,tol", [(np.float32, 5e-3), (np.float64, 1e-5)], ids=WIDTH_IDS)
@pytest.mark.parametrize("kw", [dict(affinity="rbf", gamma=1.0), dict(affinity="rbf"),
                                dict(affinity="nearest_neighbors", n_neighbors=12)], ids=["rbf", "rbf-default", "knn"])
def test_spectral_embedding_matches_sklearn(z, kw, dt, tol):
    X = seen(np.random.RandomState(0).rand(48, 3), dt)
    m = z.SpectralEmbedding(n_components=2, **kw)
    m.fit(arr(X, dt), *X.shape)
    got = np.array(m.embedding_f32() if dt == np.float32 else m.embedding_f64()).reshape(48, 2)
    ref = SkSpectralEmbedding(n_components=2, random_state=0, **kw).fit(X).embedding_
    np.testing.assert_allclose(unit_columns(got), unit_columns(ref), atol=tol, rtol=0)
    # Each column's largest-magnitude entry is positive.
    assert (got[np.abs(got).argmax(0), range(2)] > 0).all()


def test_spectral_embedding_small_and_errors(z):
    m = z.SpectralEmbedding(n_components=1)
    m.fit(arr(np.array([[0.0], [1.0]]), np.float64), 2, 1)
    np.testing.assert_allclose(m.embedding_f64(), [2**-0.5, -(2**-0.5)], atol=1e-12)
    assert err_text(m.embedding_f32) == (
        "spectral_embedding was fitted as f64; the f32 accessor does not apply \u2014 call the f64 accessor instead")
    assert err_text(z.SpectralEmbedding().embedding_f32) == (
        "spectral_embedding is not fitted yet: call `fit` before `embedding_ (f32)`")
    X = np.random.RandomState(1).rand(65, 2)
    assert err_text(lambda: m.fit(arr(X, np.float32), 65, 2)) == \
        "estimator 'spectral_embedding': n_samples = 65 exceeds the dense eigensolver cap (must be <= 64 = MAX_DIM)"
    # One row has no second row to embed against.
    assert err_text(lambda: m.fit(arr(X[:1], np.float32), 1, 2)) == "spectral_embedding needs at least 2 rows, got 1"
    assert m.dtype() == "f64" and len(m.embedding_f64()) == 2
    x = arr(X[:20], np.float32)
    for kw, text in (
        (dict(affinity="rbf", gamma=-1.0), "gamma = -1 is invalid (must be a finite value > 0)"),
        (dict(affinity="rbf", gamma=1e-50), "gamma = 0 is invalid (must be a finite value > 0)"),
        (dict(affinity="RBF"), "kernel 'RBF' is not supported"),
        (dict(n_components=20), "n_components = 20 is out of range (must be 1..=19 = n_samples - 1)"),
        (dict(n_neighbors=0), "n_neighbors = 0 is invalid (must be >= 1)"),
    ):
        bad = z.SpectralEmbedding(**kw)
        assert err_text(lambda: bad.fit(x, 20, 2)) == "estimator 'spectral_embedding': " + text
        assert not bad.is_fitted()
    with pytest.raises(TypeError):
        z.SpectralEmbedding(n_components=None)


# An RBF gamma of 1 on rows whose squared distances pass the width: gamma
# |x_i - x_j|^2 overflows it in the data's units as in the fit's, and is
# refused with that cause.
@pytest.mark.parametrize("dt,scale", [(np.float32, 1e20), (np.float64, 1e160)], ids=WIDTH_IDS)
@pytest.mark.parametrize("make,name", [(lambda z: z.SpectralEmbedding(affinity="rbf", gamma=1.0), "spectral_embedding"),
                                       (lambda z: z.SpectralClustering(n_clusters=3), "spectral_clustering")],
                         ids=["embedding-rbf", "clustering"])
def test_overflowing_products_are_refused(z, make, name, dt, scale):
    X = SC_DATA_BLOBS()
    m = make(z)
    text = err_text(lambda: m.fit(arr(X * scale, dt), *X.shape))
    assert text == overflow_text(name, dt)
    assert not m.is_fitted()


# The connectivity of the nearest neighbours carries no units: at any scale
# the embedding is the x1 one.
@pytest.mark.parametrize("dt,scale", [(np.float32, 1e20), (np.float64, 1e160)], ids=WIDTH_IDS)
def test_neighbour_embedding_of_any_units(z, dt, scale):
    X = SC_DATA_BLOBS()
    get = lambda m: np.array(m.embedding_f32() if dt == np.float32 else m.embedding_f64())  # noqa: E731
    plain, scaled = z.SpectralEmbedding(n_neighbors=5), z.SpectralEmbedding(n_neighbors=5)
    plain.fit(arr(X, dt), *X.shape)
    scaled.fit(arr(X * scale, dt), *X.shape)
    assert np.array_equal(get(scaled), get(plain))


# A setting float32 cannot hold in the units of the fit is refused as such in
# an f32 fit (the value as passed), not taken as infinite.
@pytest.mark.parametrize("make,name", [(lambda z: z.SpectralEmbedding(affinity="rbf", gamma=5e58), "spectral_embedding"),
                                       (lambda z: z.SpectralClustering(n_clusters=3, gamma=5e58),
                                        "spectral_clustering")], ids=["embedding", "clustering"])
def test_gamma_past_float32_is_refused(z, make, name):
    X = SC_DATA_BLOBS()
    m = make(z)
    text = err_text(lambda: m.fit(arr(X, np.float32), *X.shape))
    assert text == f"estimator '{name}': gamma = 5e+58 is outside float32's range: pass float64"
    assert not m.is_fitted()
    m.fit(arr(X, np.float64), *X.shape)
    assert m.is_fitted()
    # In units where it is an ordinary gamma, float32 holds it.
    m = make(z)
    m.fit(arr(X * 1e-30, np.float32), *X.shape)
    assert m.is_fitted()


def SC_DATA_BLOBS():
    return datasets.make_blobs(40, 3, centers=3, random_state=1)[0]


# ---- SpectralClustering ----------------------------------------------------------------------

SC_CASES = [
    ("blobs", 3, dict(affinity="rbf", gamma=1.0)),
    ("blobs", 3, dict(affinity="nearest_neighbors", n_neighbors=8, n_components=2)),
    ("moons", 2, dict(affinity="rbf", gamma=30.0)),
    ("moons", 2, dict(affinity="nearest_neighbors", n_neighbors=6)),
    ("circles", 2, dict(affinity="rbf", gamma=30.0)),
    ("circles", 2, dict(affinity="nearest_neighbors", n_neighbors=6)),
]
SC_DATA = {
    "blobs": lambda: datasets.make_blobs(60, 2, centers=3, random_state=0)[0],
    "moons": lambda: datasets.make_moons(64, noise=0.05, random_state=0)[0],
    "circles": lambda: datasets.make_circles(64, noise=0.03, factor=0.4, random_state=0)[0],
}


@pytest.mark.parametrize("dt", WIDTHS, ids=WIDTH_IDS)
@pytest.mark.parametrize("name,k,kw", SC_CASES, ids=[f"{c[0]}-{c[2]['affinity']}" for c in SC_CASES])
def test_spectral_clustering_matches_sklearn(z, name, k, kw, dt):
    X = seen(SC_DATA[name](), dt)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = skc.SpectralClustering(n_clusters=k, random_state=0, **kw).fit(X).labels_
    m = z.SpectralClustering(n_clusters=k, **kw)
    m.fit(arr(X, dt), *X.shape)
    labels = m.labels_()
    assert adjusted_rand_score(labels, ref) >= 0.95
    assert set(labels) <= set(range(k))


def test_spectral_clustering_state_and_errors(z):
    X = SC_DATA["blobs"]()
    m = z.SpectralClustering(n_clusters=3, seed=7)
    assert err_text(m.labels_) == "spectral_clustering is not fitted yet: call `fit` before `labels_`"
    m.fit(arr(X, np.float32), 60, 2)
    first = m.labels_()
    m.fit(arr(X, np.float32), 60, 2)
    assert m.labels_() == first  # the same seed, the same labels
    Y = SC_DATA["moons"]()
    m.fit(arr(Y, np.float64), 64, 2)
    assert m.dtype() == "f64" and set(m.labels_()) <= {0, 1, 2}  # still 3 clusters
    one = z.SpectralClustering(n_clusters=1)
    one.fit(arr(X[:1], np.float64), 1, 2)
    assert one.labels_() == [0]
    x = arr(X[:20], np.float32)
    for kw, text in (
        (dict(n_clusters=21), "n_clusters = 21 is out of range (must be 1..=20 = n_samples)"),
        (dict(n_clusters=2, n_components=21), "n_components = 21 is out of range (must be 1..=20 = n_samples)"),
        (dict(n_clusters=2, gamma=0.0), "gamma = 0 is invalid (must be a finite value > 0)"),
        (dict(n_clusters=2, affinity="precomputed"), "kernel 'precomputed' is not supported"),
        (dict(n_clusters=2, affinity="nearest_neighbors", n_neighbors=0), "n_neighbors = 0 is invalid (must be >= 1)"),
    ):
        bad = z.SpectralClustering(**kw)
        assert err_text(lambda: bad.fit(x, 20, 2)) == "estimator 'spectral_clustering': " + text
        assert not bad.is_fitted()
    big = np.random.RandomState(0).rand(65, 2)
    assert "n_samples = 65 exceeds the dense eigensolver cap" in err_text(lambda: m.fit(arr(big, np.float64), 65, 2))
    assert m.dtype() == "f64" and len(m.labels_()) == 64
    with pytest.raises(TypeError):
        z.SpectralClustering(gamma=None)
