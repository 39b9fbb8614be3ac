"""Counts checked against their bound before anything is sized from them: a
neighbour count past the training rows, a cluster, component, tree or
iteration count, a forecast horizon, a negative-sample rate, a random
layout's components or a categorical model's tables past what the data lets
them size are refused in the module's words, never with MemoryError or a C++
library text; every setting whose range follows from the data's shape is
refused before any device work, in the words of the class called and by the
name the user gave. Each refusal leaves the pool lock sound (the autouse guard
of conftest) and the object as it was. Where host memory does run out under the
pool lock, the module's own MemoryError names the method and the lock stays
sound."""
import numpy as np
import pyarrow as pa
import pytest

RNG = np.random.default_rng(11)
X = RNG.normal(size=(24, 3))
LABELS = (np.arange(24) % 3).astype(np.float64)
TARGET = X @ np.array([1.0, -1.0, 2.0])
SERIES = np.cumsum(X[:, 0])
F32, F64 = np.float32, np.float64

# A count against the 24 fitted rows, in the words of the class called: a
# query's k, a model's n_neighbors.
K_RANGE = "estimator '{}': {} = {} is out of range (must be 1..=24 = n_samples)"
# A count past what one storage binding of 128 MiB holds.
PAST_BINDING = "estimator '{}': {} = {} is out of range (must be 1..={} = {} one storage binding holds)"
OUT_OF_MEMORY = ("estimator 'testing': allocate_in_locked_section ran out of memory: the host memory it needs could "
                 "not be allocated")


def a(v, dt=F32):
    return pa.array(np.ascontiguousarray(v, dtype=dt).ravel())


@pytest.fixture
def overrides(t):
    yield t
    t.clear_overrides()


def fitted(make, fit):
    """A new object of `make`, fitted by `fit`: the set-up of a refused query."""
    def setup(z):
        m = make(z)
        fit(m)
        return m
    return setup


def nearest(dt):
    return fitted(lambda z: z.NearestNeighbors(), lambda m: m.fit(a(X, dt), 24, 3))


def kneighbors(m, k, rows=30):
    """kneighbors of the first `rows` of X stacked on itself, in the fitted width."""
    dt = F32 if m.dtype() == "f32" else F64
    q = np.resize(X, (rows, 3))
    return (m.kneighbors_f32 if dt == F32 else m.kneighbors_f64)(a(q, dt), rows, 3, k)


def fit_x(make, dt=F32):
    return lambda z: make(z).fit(a(X, dt), 24, 3)


def fit_xy(make, y):
    return lambda z: make(z).fit(a(X), a(y), 24, 3)


# (case, set-up of a fitted object or None, the refused call (on that object,
# else on the module), its exact text, what the fitted object answers before
# and after). The counts are those a user could pass: a k of 2^40 asks the
# query to size n_queries·k values (past any memory), a rate of 2^31 a
# negative list of 2^31 an edge, 2^24 components of 24 rows a 24 x 2^24
# layout.
REFUSALS = [
    ("kneighbors k=2^40 (f32)", nearest(F32), lambda m: kneighbors(m, 2**40), K_RANGE.format("nearest_neighbors", "k", 2**40),
     lambda m: kneighbors(m, 3, rows=4)),
    ("kneighbors k=2^63 (f64)", nearest(F64), lambda m: kneighbors(m, 2**63), K_RANGE.format("nearest_neighbors", "k", 2**63),
     lambda m: kneighbors(m, 24, rows=2)),
    ("KNeighborsClassifier n_neighbors=2^40",
     fitted(lambda z: z.KNeighborsClassifier(n_neighbors=2**40), lambda m: m.fit(a(X), a(LABELS), 24, 3)),
     lambda m: m.predict_labels(a(X), 24, 3), K_RANGE.format("kneighbors_classifier", "n_neighbors", 2**40),
     lambda m: m.classes_()),
    ("KNeighborsRegressor n_neighbors=2^62",
     fitted(lambda z: z.KNeighborsRegressor(n_neighbors=2**62), lambda m: m.fit(a(X, F64), a(TARGET, F64), 24, 3)),
     lambda m: m.predict_f64(a(X, F64), 24, 3), K_RANGE.format("kneighbors_regressor", "n_neighbors", 2**62),
     lambda m: m.dtype()),
    ("KMeans n_clusters=2^33", None, fit_x(lambda z: z.KMeans(n_clusters=2**33)),
     "estimator 'kmeans': n_clusters = 8589934592 is out of range (must be 1..=24 = n_samples)", None),
    ("AgglomerativeClustering n_clusters=2^40", None, fit_x(lambda z: z.AgglomerativeClustering(n_clusters=2**40)),
     "estimator 'agglomerative_clustering': n_clusters = 1099511627776 is out of range (must be 1..=24 = n_samples)",
     None),
    ("SpectralClustering n_clusters=2^35", None, fit_x(lambda z: z.SpectralClustering(n_clusters=2**35)),
     "estimator 'spectral_clustering': n_clusters = 34359738368 is out of range (must be 1..=24 = n_samples)", None),
    ("PCA n_components=2^31", None, fit_x(lambda z: z.PCA(2**31)),
     "estimator 'pca': n_components = 2147483648 is out of range (must be 1..=3 = min(n_samples, n_features))", None),
    ("IncrementalPCA n_components=2^33", None, fit_x(lambda z: z.IncrementalPCA(2**33)),
     "estimator 'incremental_pca': n_components = 8589934592 is out of range (must be 1..=3 = "
     "min(n_samples, n_features))", None),
    ("SpectralEmbedding n_components=2^35", None, fit_x(lambda z: z.SpectralEmbedding(n_components=2**35)),
     "estimator 'spectral_embedding': n_components = 34359738368 is out of range (must be 1..=23 = n_samples - 1)",
     None),
    ("UMAP n_components=2^40", None, fit_x(lambda z: z.UMAP(n_components=2**40)),
     "estimator 'umap': n_components = 1099511627776 is out of range (must be 1..=23 = n_samples - 1)", None),
    # The random matrices: 2^25 values of 4 bytes, 11184810 components of 3 features.
    ("GaussianRandomProjection n_components=2^30", None,
     fit_x(lambda z: z.GaussianRandomProjection(n_components=2**30)),
     PAST_BINDING.format("gaussian_random_projection", "n_components", 2**30, 11184810, "the components of 3 features"),
     None),
    ("GaussianRandomProjection n_components=2^63 (f64)", None,
     fit_x(lambda z: z.GaussianRandomProjection(n_components=2**63), F64),
     PAST_BINDING.format("gaussian_random_projection", "n_components", 2**63, 5592405, "the components of 3 features"),
     None),
    ("SparseRandomProjection n_components=10^9", None,
     fit_x(lambda z: z.SparseRandomProjection(n_components=10**9)),
     PAST_BINDING.format("sparse_random_projection", "n_components", 10**9, 11184810, "the components of 3 features"),
     None),
    # 4 ln(24) / (eps^2 / 2 - eps^3 / 3) at eps = 0.001 is 25,441,391 components.
    ("SparseRandomProjection eps=0.001", None, fit_x(lambda z: z.SparseRandomProjection(eps=0.001)),
     "estimator 'sparse_random_projection': the Johnson-Lindenstrauss bound of 24 rows at eps = 0.001 is 25441391 "
     "components, more than the 11184810 components of 3 features one storage binding holds: raise eps or give "
     "n_components", None),
    # The tree counts: the most trees whose arrays (each tree's row order of
    # 24 rows, the model's slots) one storage binding of 128 MiB holds.
    ("RandomForestRegressor n_estimators=2^40", None,
     fit_xy(lambda z: z.RandomForestRegressor(n_estimators=2**40), TARGET),
     "estimator 'random_forest_regressor': n_estimators = 1099511627776 is out of range (must be 1..=264208 = the "
     "trees of 24 rows one storage binding holds)", None),
    ("RandomForestClassifier n_estimators=2^26", None,
     fit_xy(lambda z: z.RandomForestClassifier(n_estimators=2**26, max_depth=3), LABELS),
     "estimator 'random_forest_classifier': n_estimators = 67108864 is out of range (must be 1..=745654 = the "
     "trees of 24 rows one storage binding holds)", None),
    ("HistGradientBoostingRegressor max_iter=2^30", None,
     fit_xy(lambda z: z.HistGradientBoostingRegressor(max_iter=2**30, max_depth=2), TARGET),
     "estimator 'hist_gradient_boosting_regressor': max_iter = 1073741824 is out of range (must be 1..=4793490 = "
     "the iterations of one tree one storage binding holds)", None),
    # 3 classes: 3 trees of 127 slots an iteration, 1524 bytes of each 32-bit array.
    ("HistGradientBoostingClassifier max_iter=100000", None,
     fit_xy(lambda z: z.HistGradientBoostingClassifier(max_iter=100000), LABELS),
     "estimator 'hist_gradient_boosting_classifier': max_iter = 100000 is out of range (must be 1..=88069 = the "
     "iterations of 3 trees (one a class) one storage binding holds)", None),
    ("ARIMA forecast of 2^40 periods", fitted(lambda z: z.ARIMA(order=(1, 0, 0)), lambda m: m.fit(a(SERIES, F64), 24)),
     lambda m: m.forecast(2**40), "estimator 'arima': n_periods = 1099511627776 is invalid (must be <= 16777216)",
     lambda m: m.forecast(3)),
    ("AutoARIMA max_p=2^33", None, lambda z: z.AutoARIMA().fit(a(SERIES, F64), 24, 1, max_p=2**33),
     "estimator build error: estimator 'auto_arima': order (8589934592, 1, 5) has a component over the zorv bound "
     "(p, q <= 10, d <= 5)", None),
    ("UMAP negative_sample_rate=2^31 (fit)", None,
     fit_x(lambda z: z.UMAP(n_neighbors=5, negative_sample_rate=2**31)),
     "estimator 'umap': negative_sample_rate = 2147483648 is out of range (must be 0..=8947848 = the negative "
     "samples one epoch can count over 240 edges)", None),
    ("UMAP negative_sample_rate=2^63 (fit_transform)", None,
     lambda z: z.UMAP(n_neighbors=3, negative_sample_rate=2**63).fit_transform_f64(a(X, F64), 24, 3),
     "estimator 'umap': negative_sample_rate = 9223372036854775808 is out of range (must be 0..=14913080 = the "
     "negative samples one epoch can count over 144 edges)", None),
    # The rate a fit on 24 rows takes is refused for 2^18 new rows, whose 5
    # neighbours each make 1310720 edges.
    ("UMAP negative_sample_rate=2000 (transform of 2^18 rows)",
     fitted(lambda z: z.UMAP(n_neighbors=5, negative_sample_rate=2000, n_epochs=2, init="random"),
            lambda m: m.fit(a(X), 24, 3)),
     lambda m: m.transform_f32(a(np.resize(X, (2**18, 3))), 2**18, 3),
     "estimator 'umap': negative_sample_rate = 2000 is out of range (must be 0..=1637 = the negative samples one "
     "epoch can count over 1310720 edges)", lambda m: m.embedding_f32()),
    ("TSNE n_components=2^24 (random, f32)", None,
     fit_x(lambda z: z.TSNE(n_components=2**24, perplexity=3.0, init="random")),
     "estimator 'tsne': n_components = 16777216 is out of range (must be 1..=1398101 = the components of 24 rows "
     "one storage binding holds)", None),
    ("TSNE n_components=2^21 (random, f64)", None,
     fit_x(lambda z: z.TSNE(n_components=2**21, perplexity=3.0, init="random"), F64),
     "estimator 'tsne': n_components = 2097152 is out of range (must be 1..=699050 = the components of 24 rows "
     "one storage binding holds)", None),
    # Past 2^32 values of the layout, whose count the index limit of "p" named before.
    ("TSNE n_components=10^9 (random, f32)", None,
     fit_x(lambda z: z.TSNE(n_components=10**9, perplexity=3.0, init="random")),
     "estimator 'tsne': n_components = 1000000000 is out of range (must be 1..=1398101 = the components of 24 rows "
     "one storage binding holds)", None),
    ("TSNE n_components=2^64-1 (random, f64)", None,
     fit_x(lambda z: z.TSNE(n_components=2**64 - 1, perplexity=3.0, init="random"), F64),
     "estimator 'tsne': n_components = 18446744073709551615 is out of range (must be 1..=699050 = the components of "
     "24 rows one storage binding holds)", None),
    ("TSNE n_components=10^9 (pca)", None, fit_x(lambda z: z.TSNE(n_components=10**9, perplexity=3.0)),
     "estimator 'tsne': n_components = 1000000000 is out of range (must be 1..=3 = min(n_samples, n_features))", None),
]


@pytest.mark.parametrize("case, setup, call, text, probe", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_counts_are_refused_before_they_size_memory(z, case, setup, call, text, probe):
    obj = setup(z) if setup else z
    before = probe(obj) if probe else None
    with pytest.raises(ValueError) as e:
        call(obj)
    assert str(e.value) == text
    # A refused query leaves the fitted object answering as before.
    if probe:
        assert probe(obj) == before


# UMAP's embedding of n rows lives in one storage binding: where that holds
# fewer than n - 1 components (2,048 bytes: 21 of 24 rows in float32), a
# count past it is refused by its count before the neighbour graph is made,
# and the same count fits once the binding is what the device has.
def test_umap_components_past_one_binding_are_refused_by_their_count(z, overrides):
    def fit(nc):
        m = z.UMAP(n_components=nc, init="random", n_neighbors=5, n_epochs=5)
        m.fit(a(X), 24, 3)
        return m

    overrides.set_override("ZORV_CAP_MAX_BINDING", "2048")
    for nc in (22, 23):
        with pytest.raises(ValueError) as e:
            fit(nc)
        assert str(e.value) == PAST_BINDING.format("umap", "n_components", nc, 21, "the components of 24 rows")
    overrides.set_override("ZORV_CAP_MAX_BINDING", None)
    assert len(fit(22).embedding_f32()) == 24 * 22


def test_refused_refit_keeps_the_fitted_state(z):
    # The same settings on data that bounds them lower: the refit is refused
    # and the first fit stays.
    km = z.KMeans(n_clusters=20, max_iter=5, random_state=0)
    km.fit(a(X), 24, 3)
    centres = km.cluster_centers_f32()
    with pytest.raises(ValueError) as e:
        km.fit(a(X[:10]), 10, 3)
    assert str(e.value) == "estimator 'kmeans': n_clusters = 20 is out of range (must be 1..=10 = n_samples)"
    assert km.cluster_centers_f32() == centres and km.labels_() and len(km.labels_()) == 24


# Settings and call arguments whose range follows from the data's shape (its
# rows, columns, classes or length, a query's rows, the fitted rows), each
# refused before any device work (no launch and no read-back; no upload but
# the call's own inputs), in the words of the class called and by the name the
# user gave, leaving the object as it was. (case, class, settings, how it fits
# ("x", "labels", "target", "counts" or ("series", extra fit arguments)),
# the shape it is fitted on first (None: the refused call is the fit of a new
# object), the refused call ("fit", or (method, extra arguments) called with
# x), the refused call's shape (rows, cols[, classes]), what the text names
# ("setting = value", "setting length"), the text, or the text of each width
# where the bound is what one storage binding holds).
SHAPE_BOUND = [
    ("KMeans", "KMeans", dict(n_clusters=5, random_state=0), "x", (24, 3), "fit", (4, 3), "n_clusters = 5",
     "estimator 'kmeans': n_clusters = 5 is out of range (must be 1..=4 = n_samples)"),
    ("AgglomerativeClustering", "AgglomerativeClustering", dict(n_clusters=5), "x", (24, 3), "fit", (4, 3),
     "n_clusters = 5",
     "estimator 'agglomerative_clustering': n_clusters = 5 is out of range (must be 1..=4 = n_samples)"),
    ("SpectralClustering n_clusters", "SpectralClustering", dict(n_clusters=5, affinity="rbf"), "x", (24, 3), "fit",
     (4, 3), "n_clusters = 5",
     "estimator 'spectral_clustering': n_clusters = 5 is out of range (must be 1..=4 = n_samples)"),
    ("SpectralClustering n_components", "SpectralClustering", dict(n_clusters=2, n_components=5), "x", (24, 3),
     "fit", (4, 3), "n_components = 5",
     "estimator 'spectral_clustering': n_components = 5 is out of range (must be 1..=4 = n_samples)"),
    ("SpectralEmbedding", "SpectralEmbedding", dict(n_components=4, n_neighbors=3), "x", (24, 3), "fit", (4, 3),
     "n_components = 4",
     "estimator 'spectral_embedding': n_components = 4 is out of range (must be 1..=3 = n_samples - 1)"),
    ("PCA", "PCA", dict(n_components=3), "x", (24, 3), "fit", (24, 2), "n_components = 3",
     "estimator 'pca': n_components = 3 is out of range (must be 1..=2 = min(n_samples, n_features))"),
    ("TruncatedSVD", "TruncatedSVD", dict(n_components=3), "x", (24, 3), "fit", (2, 4), "n_components = 3",
     "estimator 'truncated_svd': n_components = 3 is out of range (must be 1..=2 = min(n_samples, n_features))"),
    ("IncrementalPCA fit", "IncrementalPCA", dict(n_components=3), "x", (24, 3), "fit", (24, 2), "n_components = 3",
     "estimator 'incremental_pca': n_components = 3 is out of range (must be 1..=2 = min(n_samples, n_features))"),
    # A later batch of fewer rows than the components.
    ("IncrementalPCA partial_fit", "IncrementalPCA", dict(n_components=3), "x", (24, 3), ("partial_fit",), (2, 3),
     "n_components = 3",
     "estimator 'incremental_pca': n_components = 3 is out of range (must be 1..=2 = min(n_samples, n_features))"),
    ("UMAP n_components", "UMAP", dict(n_components=4, n_neighbors=3), "x", None, "fit", (4, 3), "n_components = 4",
     "estimator 'umap': n_components = 4 is out of range (must be 1..=3 = n_samples - 1)"),
    # 24 rows of 5 neighbours, both ways: 240 edges.
    ("UMAP negative_sample_rate", "UMAP", dict(n_neighbors=5, negative_sample_rate=2**31), "x", None, "fit", (24, 3),
     "negative_sample_rate = 2147483648",
     "estimator 'umap': negative_sample_rate = 2147483648 is out of range (must be 0..=8947848 = the negative "
     "samples one epoch can count over 240 edges)"),
    # The rate a fit on 24 rows takes is past what 2^18 new rows' 1310720 edges can count.
    ("UMAP transform", "UMAP", dict(n_neighbors=5, negative_sample_rate=2000, n_epochs=2, init="random"), "x",
     (24, 3), ("transform_{w}",), (2**18, 3), "negative_sample_rate = 2000",
     "estimator 'umap': negative_sample_rate = 2000 is out of range (must be 0..=1637 = the negative samples one "
     "epoch can count over 1310720 edges)"),
    # The PCA start takes at most min(rows, cols) axes; past 64 columns too,
    # where it starts at random.
    ("TSNE n_components", "TSNE", dict(n_components=3, perplexity=3.0), "x", None, "fit", (24, 2), "n_components = 3",
     "estimator 'tsne': n_components = 3 is out of range (must be 1..=2 = min(n_samples, n_features))"),
    ("TSNE n_components past 64 columns", "TSNE", dict(n_components=11, perplexity=3.0), "x", None, "fit", (10, 65),
     "n_components = 11",
     "estimator 'tsne': n_components = 11 is out of range (must be 1..=10 = min(n_samples, n_features))"),
    ("TSNE perplexity", "TSNE", dict(perplexity=24.0), "x", None, "fit", (24, 3), "perplexity = 24",
     "estimator 'tsne': perplexity = 24 must be less than n_samples = 24"),
    ("TSNE random n_components", "TSNE", dict(n_components=2**24, perplexity=3.0, init="random"), "x", None, "fit",
     (24, 3), "n_components = 16777216",
     {w: PAST_BINDING.format("tsne", "n_components", 2**24, most, "the components of 24 rows")
      for w, most in (("f32", 1398101), ("f64", 699050))}),
    ("GaussianRandomProjection", "GaussianRandomProjection", dict(n_components=2**30), "x", None, "fit", (24, 3),
     "n_components = 1073741824",
     {w: PAST_BINDING.format("gaussian_random_projection", "n_components", 2**30, most, "the components of 3 features")
      for w, most in (("f32", 11184810), ("f64", 5592405))}),
    ("SparseRandomProjection eps", "SparseRandomProjection", dict(eps=0.001), "x", None, "fit", (24, 3),
     "eps = 0.001",
     {w: "estimator 'sparse_random_projection': the Johnson-Lindenstrauss bound of 24 rows at eps = 0.001 is "
         f"25441391 components, more than the {most} components of 3 features one storage binding holds: raise "
         "eps or give n_components" for w, most in (("f32", 11184810), ("f64", 5592405))}),
    ("RandomForestClassifier n_estimators", "RandomForestClassifier", dict(n_estimators=2**26, max_depth=3),
     "labels", None, "fit", (24, 3, 3), "n_estimators = 67108864",
     {w: PAST_BINDING.format("random_forest_classifier", "n_estimators", 2**26, most, "the trees of 24 rows")
      for w, most in (("f32", 745654), ("f64", 372827))}),
    ("RandomForestRegressor n_estimators", "RandomForestRegressor", dict(n_estimators=2**40), "target", None, "fit",
     (24, 3), "n_estimators = 1099511627776",
     {w: PAST_BINDING.format("random_forest_regressor", "n_estimators", 2**40, most, "the trees of 24 rows")
      for w, most in (("f32", 264208), ("f64", 132104))}),
    ("HistGradientBoostingClassifier", "HistGradientBoostingClassifier", dict(max_iter=100000), "labels", None,
     "fit", (24, 3, 3), "max_iter = 100000",
     {w: PAST_BINDING.format("hist_gradient_boosting_classifier", "max_iter", 100000, most,
                             "the iterations of 3 trees (one a class)")
      for w, most in (("f32", 88069), ("f64", 44034))}),
    ("HistGradientBoostingRegressor", "HistGradientBoostingRegressor", dict(max_iter=2**30, max_depth=2), "target",
     None, "fit", (24, 3), "max_iter = 1073741824",
     {w: PAST_BINDING.format("hist_gradient_boosting_regressor", "max_iter", 2**30, most,
                             "the iterations of one tree")
      for w, most in (("f32", 4793490), ("f64", 2396745))}),
    ("RandomForestClassifier", "RandomForestClassifier", dict(n_estimators=3, max_features=4), "labels", None, "fit",
     (24, 3, 3), "max_features = 4",
     "estimator 'random_forest_classifier': max_features = 4 is out of range (must be 1..=3 = n_features)"),
    ("RandomForestRegressor", "RandomForestRegressor", dict(n_estimators=3, max_features=4), "target", None, "fit",
     (24, 3), "max_features = 4",
     "estimator 'random_forest_regressor': max_features = 4 is out of range (must be 1..=3 = n_features)"),
    ("GaussianNB", "GaussianNB", dict(priors=[0.5, 0.5]), "labels", None, "fit", (24, 3, 3), "priors length",
     "estimator 'gaussian_nb': invalid labels \u2014 priors length 2 != number of classes 3"),
    ("MultinomialNB", "MultinomialNB", dict(class_prior=[0.5, 0.5]), "counts", None, "fit", (24, 3, 3),
     "class_prior length", "estimator 'multinomial_nb': invalid labels \u2014 class_prior length 2 != number of "
                           "classes 3"),
    ("BernoulliNB", "BernoulliNB", dict(class_prior=[0.5, 0.5], binarize=1.0), "counts", None, "fit",
     (24, 3, 3), "class_prior length",
     "estimator 'bernoulli_nb': invalid labels \u2014 class_prior length 2 != number of classes 3"),
    ("ComplementNB", "ComplementNB", dict(class_prior=[0.5, 0.5]), "counts", None, "fit", (24, 3, 3),
     "class_prior length",
     "estimator 'complement_nb': invalid labels \u2014 class_prior length 2 != number of classes 3"),
    ("CategoricalNB class_prior", "CategoricalNB", dict(class_prior=[0.5, 0.5]), "counts", None, "fit",
     (24, 3, 3), "class_prior length",
     "estimator 'categorical_nb': invalid labels \u2014 class_prior length 2 != number of classes 3"),
    ("CategoricalNB min_categories", "CategoricalNB", dict(min_categories=[5, 5, 5]), "counts", None, "fit",
     (24, 2, 2), "min_categories (per-feature) length",
     "estimator 'categorical_nb': invalid categorical input \u2014 min_categories (per-feature) length 3 != "
     "n_features 2"),
    ("EmpiricalCovariance", "EmpiricalCovariance", dict(), "x", (24, 3), "fit", (66, 65), "store_precision",
     "estimator 'empirical_covariance': the precision takes at most 64 columns, got 65 (store_precision=False "
     "fits without it)"),
    ("NearestNeighbors", "NearestNeighbors", dict(), "x", (24, 3), ("kneighbors_{w}", 25), (5, 3), "k = 25",
     "estimator 'nearest_neighbors': k = 25 is out of range (must be 1..=24 = n_samples)"),
    ("KNeighborsClassifier predict_labels", "KNeighborsClassifier", dict(n_neighbors=25), "labels", (24, 3, 3),
     ("predict_labels",), (5, 3), "n_neighbors = 25",
     "estimator 'kneighbors_classifier': n_neighbors = 25 is out of range (must be 1..=24 = n_samples)"),
    ("KNeighborsClassifier predict_proba", "KNeighborsClassifier", dict(n_neighbors=25), "labels", (24, 3, 3),
     ("predict_proba_{w}",), (5, 3), "n_neighbors = 25",
     "estimator 'kneighbors_classifier': n_neighbors = 25 is out of range (must be 1..=24 = n_samples)"),
    ("KNeighborsRegressor", "KNeighborsRegressor", dict(n_neighbors=25), "target", (24, 3), ("predict_{w}",), (5, 3),
     "n_neighbors = 25",
     "estimator 'kneighbors_regressor': n_neighbors = 25 is out of range (must be 1..=24 = n_samples)"),
    ("ARIMA", "ARIMA", dict(order=(2, 1, 2)), ("series",), None, "fit", (4,), "order (2, 1, 2)",
     "estimator 'arima': order (2, 1, 2) needs at least 5 observations, got 4"),
    ("AutoARIMA", "AutoARIMA", dict(), ("series", 3, 1, 1), None, "fit", (4,), "d = 3",
     "estimator 'auto_arima': d = 3 needs at least 6 observations, got 4"),
]


def shaped(how, shape, dtype):
    """The inputs of a call of `shape`: x (rows x cols; counts 0 to 3 for
    "counts"), labels of `classes` classes or a target, a series."""
    rng = np.random.default_rng(sum(shape) + 5)
    if how[0] == "series":
        return [a(np.cumsum(rng.normal(size=shape[0])), dtype)]
    rows, cols = shape[:2]
    x = rng.integers(0, 4, size=(rows, cols)).astype(float) if how == "counts" else rng.normal(size=(rows, cols))
    if how == "x":
        return [a(x, dtype)]
    y = x[:, 0] * 2.0 + 1.0 if how == "target" else np.arange(rows) % (shape[2] if len(shape) > 2 else 3)
    return [a(x, dtype), a(y, dtype)]


def fit_call(obj, how, shape, dtype):
    inputs = shaped(how, shape, dtype)
    if how[0] == "series":
        obj.fit(inputs[0], shape[0], *how[1:])
    else:
        obj.fit(*inputs, *shape[:2])


def state_of(obj):
    """Every answer of an object that takes no argument (its fitted
    attributes, bit for bit, or the refusal of an attribute of the other
    width)."""
    out = {}
    for name in dir(obj):
        sig = getattr(getattr(type(obj), name), "__nb_signature__", None)
        if name.startswith("__") or not sig or not sig[0][0].endswith(f"{name}(self)"):
            continue
        try:
            out[name] = bits(getattr(obj, name)())
        except ValueError as e:
            out[name] = str(e)
    return out


def bits(v):
    if isinstance(v, tuple):
        return tuple(bits(u) for u in v)
    a = np.asarray(v.to_pylist() if hasattr(v, "to_pylist") else v)
    return a.tobytes(), a.dtype.str, a.shape


@pytest.mark.parametrize("dtype", [F32, F64], ids=["f32", "f64"])
@pytest.mark.parametrize("case, cls, settings, how, fitted_on, call, shape, names, text", SHAPE_BOUND,
                         ids=[c[0] for c in SHAPE_BOUND])
def test_shape_bound_settings_are_refused_first_in_the_class_words(z, t, dtype, case, cls, settings, how, fitted_on,
                                                                    call, shape, names, text):
    est = t.declarations()[cls]["est"]
    w = "f32" if dtype == F32 else "f64"
    if isinstance(text, dict):
        text = text[w]
    # What the refused call may upload: its own x (a series, a query), and y.
    inputs = 2 if call == "fit" and how in ("labels", "target", "counts") else 1

    def refused(go):
        before = t.client_stats()
        with pytest.raises(ValueError) as e:
            go()
        after = t.client_stats()
        msg = str(e.value)
        assert msg == text
        assert msg.startswith(f"estimator '{est}': ") and names in msg
        # No device work: the call's own inputs (x, and y) may be uploaded, nothing else.
        assert after["launches"] == before["launches"], msg
        assert after["reads"] == before["reads"], msg
        assert after["uploads"] - before["uploads"] <= inputs, msg

    if call == "fit":
        fresh = getattr(z, cls)(**settings)
        refused(lambda: fit_call(fresh, how, shape, dtype))
        assert not fresh.is_fitted()
    if fitted_on is None:
        return
    # A fitted object keeps its fit: a refused refit, or a refused query.
    old = getattr(z, cls)(**settings)
    fit_call(old, how, fitted_on, dtype)
    before = state_of(old)
    if call == "fit":
        assert not t.declarations()[cls]["fits_once"], "a class that fits once has no refit to refuse"
        refused(lambda: fit_call(old, how, shape, dtype))
    else:
        method, *extra = call
        refused(lambda: getattr(old, method.format(w=w))(shaped("x", shape, dtype)[0], *shape[:2], *extra))
    assert old.is_fitted() and state_of(old) == before


@pytest.mark.parametrize("cols, text", [
    (1, None),
    (3, "estimator 'categorical_nb': the category tables needs 72000 bytes of host memory, more than the 50000 "
        "bytes a fit may take"),
])
def test_category_tables_within_the_host_bound(z, overrides, cols, text):
    # 3 classes x 1000 categories a feature: 24000 bytes of tables for one
    # feature, 72000 for three, against a bound lowered to 50000 bytes.
    overrides.set_override("ZORV_CLUSTER_HOST_BYTES", "50000")
    cats = RNG.integers(0, 4, size=(24, cols)).astype(np.float64)
    nb = z.CategoricalNB(min_categories=1000)
    if text is None:
        nb.fit(a(cats, F64), a(LABELS, F64), 24, cols)
        assert len(nb.predict_proba_f64(a(cats, F64), 24, cols)) == 24 * 3
        return
    with pytest.raises(ValueError) as e:
        nb.fit(a(cats, F64), a(LABELS, F64), 24, cols)
    assert str(e.value) == text
    assert not nb.is_fitted()


# Counts past the data that have a meaning of their own are answered, not
# refused: a min_samples above every neighbourhood makes every row noise, and
# HDBSCAN's behaves as the row count.
def test_counts_past_the_data_that_mean_something(z):
    db = z.DBSCAN(eps=0.5, min_samples=2**40)
    db.fit(a(X), 24, 3)
    assert db.labels_() == [-1] * 24 and db.core_sample_indices_() == []
    labels = []
    for ms in (24, 2**40):
        h = z.HDBSCAN(min_cluster_size=3, min_samples=ms)
        h.fit(a(X, F64), 24, 3)
        labels.append(h.labels_())
    assert labels[0] == labels[1]


@pytest.mark.parametrize("count", [2**59, 2**60], ids=["bad_alloc", "length_error"])
def test_host_memory_that_runs_out_under_the_lock(t, count):
    # The section holds a pooled buffer when the allocation fails. The lock
    # is not poisoned, so the cache survives: the buffer cached before is
    # served again (a poisoned lock would empty the cache at every lock).
    values = pa.array([1.0, 2.0, 3.0, 4.0, 5.0], pa.float64())
    t.arrow_roundtrip(values)
    with pytest.raises(MemoryError) as e:
        t.allocate_in_locked_section(count)
    assert str(e.value) == OUT_OF_MEMORY
    hits = t.pool_stats()["hits"]
    assert t.arrow_roundtrip(values).to_pylist() == values.to_pylist()
    stats = t.pool_stats()
    assert not stats["poisoned"] and stats["hits"] == hits + 1
