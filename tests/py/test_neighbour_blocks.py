"""The neighbour, distance, clustering and embedding classes split their long
launches into blocks sized to the device's time (about 100 ms a launch): with
ZORV_CAP_LAUNCH_WORK forcing small blocks (the smallest, one workgroup's rows
or one column, wherever that stays quick), every fit and query gives the same
bits as with the blocks the device's time asks for."""
import numpy as np
import pyarrow as pa
import pytest

WIDTHS = [np.float32, np.float64]
WIDTH_IDS = ["f32", "f64"]


@pytest.fixture
def overrides(t):
    yield t
    t.clear_overrides()


def arr(a, dt):
    return pa.array(np.ascontiguousarray(a, dtype=dt).ravel())


def rows(n, d, seed, dt):
    return np.random.default_rng(seed).standard_normal((n, d)).astype(dt)


def sfx(dt):
    return "f32" if dt == np.float32 else "f64"


def bits(*values):
    """The exact bits of the answers (lists of floats or ints, nested)."""
    return [np.asarray(v, dtype=np.float64).tobytes() for v in values]


def kneighbors(z, dt, n_train, n_query, d, k, seed=0, direct=False):
    if direct:
        z._testing.set_override("ZORV_KNN_DIRECT", "1")
    m = z.NearestNeighbors()
    m.fit(arr(rows(n_train, d, seed, dt), dt), n_train, d)
    q = rows(n_query, d, seed + 1, dt)
    return bits(*getattr(m, "kneighbors_" + sfx(dt))(arr(q, dt), n_query, d, k))


def kernel_ridge(z, dt, kernel, n_query=700):
    x, y = rows(60, 6, 2, dt), rows(60, 2, 3, dt)
    m = z.KernelRidge(kernel=kernel, gamma=0.1, alpha=5.0)
    m.fit(arr(x, dt), arr(y, dt), 60, 6)
    q = rows(n_query, 6, 4, dt)
    return bits(getattr(m, "dual_coef_" + sfx(dt))(), getattr(m, "predict_" + sfx(dt))(arr(q, dt), n_query, 6))


def kde(z, dt, kernel):
    m = z.KernelDensity(kernel=kernel, bandwidth=0.7)
    m.fit(arr(rows(900, 3, 5, dt), dt), 900, 3)
    return bits(getattr(m, "score_samples_" + sfx(dt))(arr(rows(300, 3, 6, dt), dt), 300, 3))


def fitted(make, x, dt, *reads):
    m = make()
    m.fit(arr(x, dt), *x.shape)
    return bits(*(r(m) for r in reads))


def embedding(dt):
    return lambda m: getattr(m, "embedding_" + sfx(dt))()


def umap_transform(z, dt):
    m = z.UMAP(n_neighbors=8, n_epochs=30, random_state=0)
    m.fit(arr(rows(300, 5, 7, dt), dt), 300, 5)
    q = rows(120, 5, 8, dt)
    return bits(getattr(m, "embedding_" + sfx(dt))(), getattr(m, "transform_" + sfx(dt))(arr(q, dt), 120, 5))


CASES = {
    # The fused search (4,096 queries and more): the norm form, the direct
    # form (pre-filtered on CPU devices), the largest k.
    "kneighbors_fused": lambda z, dt: kneighbors(z, dt, 300, 4100, 8, 5),
    "kneighbors_fused_direct": lambda z, dt: kneighbors(z, dt, 200, 4100, 8, 3, direct=True),
    "kneighbors_fused_k16": lambda z, dt: kneighbors(z, dt, 300, 4100, 3, 16),
    # The tiled search: direct distances, then the row-strip selection (rows
    # of 1,024 columns and more) or the one-pass one; k past 32 takes the
    # multi-pass kernel.
    "kneighbors_tiled": lambda z, dt: kneighbors(z, dt, 1500, 300, 7, 5),
    "kneighbors_tiled_short": lambda z, dt: kneighbors(z, dt, 500, 300, 7, 5),
    "kneighbors_tiled_k40": lambda z, dt: kneighbors(z, dt, 600, 200, 7, 40),
    # Kernel matrices and their maps, the product-free row sums.
    "kernel_ridge_rbf": lambda z, dt: kernel_ridge(z, dt, "rbf"),
    "kernel_ridge_linear": lambda z, dt: kernel_ridge(z, dt, "linear"),
    "kernel_ridge_poly": lambda z, dt: kernel_ridge(z, dt, "poly"),
    "kernel_ridge_sigmoid": lambda z, dt: kernel_ridge(z, dt, "sigmoid"),
    "kde_gaussian": lambda z, dt: kde(z, dt, "gaussian"),
    "kde_tophat": lambda z, dt: kde(z, dt, "tophat"),
    "dbscan": lambda z, dt: fitted(lambda: z.DBSCAN(eps=0.35, min_samples=4), rows(1500, 3, 9, dt), dt,
                                   lambda m: m.labels_(), lambda m: m.core_sample_indices_()),
    "agglomerative": lambda z, dt: fitted(lambda: z.AgglomerativeClustering(n_clusters=4), rows(300, 4, 10, dt), dt,
                                          lambda m: m.labels_(), lambda m: m.children_()),
    "spectral_embedding_rbf": lambda z, dt: fitted(lambda: z.SpectralEmbedding(affinity="rbf", gamma=0.5),
                                                   rows(60, 4, 12, dt), dt, embedding(dt)),
    "spectral_embedding_nn": lambda z, dt: fitted(lambda: z.SpectralEmbedding(n_neighbors=8), rows(60, 4, 13, dt),
                                                  dt, embedding(dt)),
    "spectral_clustering": lambda z, dt: fitted(lambda: z.SpectralClustering(n_clusters=3, gamma=0.5),
                                                rows(60, 4, 14, dt), dt, lambda m: m.labels_()),
    # A few columns a launch at every step of every iteration.
    "tsne": lambda z, dt: fitted(lambda: z.TSNE(max_iter=260, random_state=0, perplexity=10.0), rows(60, 5, 15, dt),
                                 dt, embedding(dt), lambda m: [m.kl_divergence_()]),
    "umap": umap_transform,
}


# The launch work cap of the cases whose smallest blocks would take long.
CAPS = {"tsne": "1500"}


@pytest.mark.parametrize("dt", WIDTHS, ids=WIDTH_IDS)
@pytest.mark.parametrize("case", sorted(CASES))
def test_small_blocks_keep_every_bit(z, overrides, case, dt):
    if dt == np.float64 and not z.backend_supports_f64():
        pytest.skip("no float64 on this device")
    want = CASES[case](z, dt)
    overrides.set_override("ZORV_CAP_LAUNCH_WORK", CAPS.get(case, "1"))
    got = CASES[case](z, dt)
    assert got == want
