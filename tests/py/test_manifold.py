"""TSNE and UMAP against scikit-learn's exact t-SNE and umap-learn: divergence,
trustworthiness and the held-out neighbours of a transform, UMAP's with few
epochs or neighbours too; the divergence recomputed from the embedding; UMAP's
fits and transforms repeating their bits;
option texts, state rules and device limits."""
import functools
import warnings

import numpy as np
import pyarrow as pa
import pytest
from recipes import overflow_text
from scipy.spatial.distance import squareform
from sklearn.datasets import load_breast_cancer, load_digits, load_iris, load_wine, make_blobs, make_s_curve
from sklearn.manifold import TSNE as SkTSNE
from sklearn.manifold import trustworthiness
from sklearn.manifold._t_sne import _joint_probabilities
from sklearn.metrics import pairwise_distances
from sklearn.preprocessing import StandardScaler

WIDTHS = [np.float32, np.float64]


def arrow(x, dtype):
    return pa.array(np.ascontiguousarray(x, dtype=dtype).ravel())


def dataset(name):
    if name == "iris":
        return load_iris().data
    if name == "wine":
        return StandardScaler().fit_transform(load_wine().data)
    if name == "breast_cancer":
        return StandardScaler().fit_transform(load_breast_cancer().data)
    return load_digits().data[:500]


# ---- TSNE ----------------------------------------------------------------------------

TSNE_CASES = {
    # name: (perplexity, max_iter, init)
    "iris": (30.0, 1000, "pca"),
    "wine": (20.0, 500, "random"),
    "breast_cancer": (30.0, 500, "pca"),  # 569 rows: past the PCA estimator's SVD rows
    "digits": (30.0, 500, "pca"),  # 500 x 64
}


@pytest.fixture(scope="module")
def sk_tsne():
    cache = {}

    def get(name):
        if name not in cache:
            perp, it, init = TSNE_CASES[name]
            x = dataset(name)
            sk = SkTSNE(method="exact", perplexity=perp, max_iter=it, init=init, learning_rate="auto",
                        early_exaggeration=12.0, random_state=0)
            e = sk.fit_transform(x)
            cache[name] = (sk.kl_divergence_, trustworthiness(x, e, n_neighbors=10))
        return cache[name]

    return get


def tsne_fit(z, x, dtype, **kw):
    t = z.TSNE(**kw)
    t.fit(arrow(x, dtype), x.shape[0], x.shape[1])
    name = "embedding_f32" if dtype == np.float32 else "embedding_f64"
    return t, np.array(getattr(t, name)()).reshape(x.shape[0], -1)


def kl_of(x, emb, perplexity):
    """The divergence of `emb` against scikit-learn's P of the input."""
    d2 = pairwise_distances(x, metric="euclidean", squared=True)
    p = squareform(_joint_probabilities(d2, perplexity, 0))
    e = emb.astype(np.float64)
    num = 1.0 / (1.0 + pairwise_distances(e, squared=True))
    np.fill_diagonal(num, 0.0)
    q = num / max(num.sum(), 2.0**-52)
    eps = 2.0**-52
    off = ~np.eye(len(x), dtype=bool)
    return float(np.sum(p[off] * np.log(np.maximum(p[off], eps) / np.maximum(q[off], eps))))


@pytest.mark.parametrize("dtype", WIDTHS, ids=["f32", "f64"])
@pytest.mark.parametrize("name", list(TSNE_CASES))
def test_tsne_against_sklearn(z, sk_tsne, name, dtype):
    perp, it, init = TSNE_CASES[name]
    x = dataset(name)
    t, emb = tsne_fit(z, x, dtype, perplexity=perp, max_iter=it, init=init)
    sk_kl, sk_trust = sk_tsne(name)
    assert t.kl_divergence_() <= 1.1 * sk_kl + 0.02
    assert abs(trustworthiness(x, emb, n_neighbors=10) - sk_trust) <= 0.02
    assert 250 <= t.n_iter_() <= it - 1
    # The reported divergence is the one of the returned embedding.
    rel = 1e-4 if dtype == np.float32 else 1e-8
    assert t.kl_divergence_() == pytest.approx(kl_of(x, emb, perp), rel=rel)


def test_tsne_state_and_texts(z):
    t = z.TSNE()
    assert t.dtype() is None and not t.is_fitted()
    with pytest.raises(ValueError, match=r"^tsne is not fitted yet: call `fit` before `kl_divergence_`$"):
        t.kl_divergence_()
    with pytest.raises(ValueError, match=r"^tsne is not fitted yet: call `fit` before `n_iter_`$"):
        t.n_iter_()
    with pytest.raises(ValueError) as e:
        z.TSNE(init="PCA", method="barnes_hut")
    assert str(e.value) == 'tsne: unsupported init "PCA"; expected "pca" or "random"'
    with pytest.raises(ValueError) as e:
        z.TSNE(method="barnes_hut")
    assert str(e.value) == 'tsne: unsupported method "barnes_hut"; zorv supports "exact" only'
    with pytest.raises(ValueError) as e:
        z.TSNE(metric='cos"ine')
    assert str(e.value) == 'tsne: unsupported metric "cos\\"ine"; expected "euclidean"'
    with pytest.raises(TypeError, match="init"):
        z.TSNE(init=3)

    x = load_iris().data[:60]
    bad = z.TSNE(perplexity=-1.0)
    with pytest.raises(ValueError) as e:
        bad.fit(arrow(x, np.float64), 60, 4)
    assert str(e.value) == "estimator 'tsne': perplexity = -1 is invalid (must be finite and > 0)"
    assert not bad.is_fitted()
    with pytest.raises(ValueError) as e:
        z.TSNE(early_exaggeration=0.999).fit(arrow(x, np.float32), 60, 4)
    assert str(e.value) == "estimator 'tsne': early_exaggeration = 0.999 is invalid (must be finite and >= 1)"
    with pytest.raises(ValueError) as e:
        z.TSNE(perplexity=60.0).fit(arrow(x, np.float32), 60, 4)
    assert str(e.value) == "estimator 'tsne': perplexity = 60 must be less than n_samples = 60"
    with pytest.raises(ValueError) as e:
        z.TSNE(n_components=5, perplexity=5.0).fit(arrow(x, np.float32), 60, 4)
    assert str(e.value) == ("estimator 'tsne': n_components = 5 is out of range (must be 1..=4 = "
                            "min(n_samples, n_features))")

    t = z.TSNE(perplexity=10.0, max_iter=260)
    t.fit(arrow(x, np.float64), 60, 4)
    assert t.dtype() == "f64" and t.is_fitted()
    assert len(t.embedding_f64()) == 120
    with pytest.raises(ValueError) as e:
        t.embedding_f32()
    assert str(e.value) == "tsne was fitted as f64; the f32 accessor does not apply \u2014 call the f64 accessor instead"
    before = t.embedding_f64()
    with pytest.raises(ValueError, match=r"^tsne is already fitted and fits once: make a new object$"):
        t.fit(arrow(x, np.float64), 60, 4)
    assert t.embedding_f64() == before
    with pytest.raises(ValueError, match=r"^tsne needs at least 2 rows, got 1$"):
        z.TSNE().fit(arrow(x[:1], np.float64), 1, 4)
    with pytest.raises(TypeError):
        z.TSNE().fit(pa.array(np.arange(8, dtype=np.int64)), 4, 2)
    with pytest.raises(ValueError):
        z.TSNE().fit(arrow(x, np.float32).slice(4), 59, 4)


def test_tsne_random_state_none_is_zero_and_max_iter_one(z):
    x = load_iris().data[:50]
    _, a = tsne_fit(z, x, np.float32, perplexity=10.0, init="random", max_iter=300)
    _, b = tsne_fit(z, x, np.float32, perplexity=10.0, init="random", max_iter=300, random_state=0)
    assert np.array_equal(a, b)
    t, _ = tsne_fit(z, x, np.float32, perplexity=10.0, max_iter=1)
    assert t.n_iter_() == 0


def test_tsne_refuses_matrices_past_one_binding(z, t):
    x = load_iris().data[:100]
    t.set_override("ZORV_CAP_MAX_BINDING", "32768")  # 100·100·8 bytes do not fit
    try:
        with pytest.raises(ValueError) as e:
            z.TSNE(perplexity=5.0).fit(arrow(x, np.float64), 100, 4)
    finally:
        t.clear_overrides()
    assert str(e.value) == ("estimator primitive error: primitive 'p' needs 80000 bytes, more than the device's "
                            "largest storage binding (32768 bytes)")


def test_tsne_split_loops_same_bits(z, t):
    x = load_iris().data[:70]
    _, ref = tsne_fit(z, x, np.float32, perplexity=10.0, max_iter=60, init="random")
    t.set_override("ZORV_CAP_LOOP_BUDGET", "16")
    try:
        _, split = tsne_fit(z, x, np.float32, perplexity=10.0, max_iter=60, init="random")
    finally:
        t.clear_overrides()
    assert np.array_equal(ref, split)


# Finite rows whose squared distances overflow the width are embedded in units
# scaled into the width: an embedding places rows relative to each other, so
# data in units of a power of two gives the x1 embedding bit for bit, at fit
# and (UMAP) when transforming such rows; other huge units give a finite one.
@pytest.mark.parametrize("dt,k,scale", [(np.float32, 70, 1e20), (np.float64, 600, 1e160)], ids=["f32", "f64"])
@pytest.mark.parametrize("make,name", [(lambda z: z.TSNE(perplexity=5.0, max_iter=250, random_state=0), "tsne"),
                                       (lambda z: z.UMAP(n_neighbors=5, n_epochs=20, random_state=0), "umap"),
                                       (lambda z: z.UMAP(n_neighbors=5, n_epochs=20, init="random", random_state=0),
                                        "umap")],
                         ids=["tsne", "umap-spectral", "umap-random"])
def test_data_whose_distances_overflow_is_embedded_in_scaled_units(z, make, name, dt, k, scale):
    x = load_iris().data[::3]
    w = "f32" if dt == np.float32 else "f64"
    one, two, big = make(z), make(z), make(z)
    one.fit(arrow(x, dt), *x.shape)
    two.fit(arrow(np.ldexp(x, k), dt), *x.shape)
    big.fit(arrow(x * scale, dt), *x.shape)
    assert getattr(two, "embedding_" + w)() == getattr(one, "embedding_" + w)()
    assert np.all(np.isfinite(getattr(big, "embedding_" + w)()))
    if name == "umap":
        q = x[:5]
        assert getattr(two, "transform_" + w)(arrow(np.ldexp(q, k), dt), 5, 4) == getattr(one, "transform_" + w)(
            arrow(q, dt), 5, 4)


# ---- UMAP ----------------------------------------------------------------------------


def umap_ref(x, **kw):
    import umap

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return umap.UMAP(compatibility_layout=True, **kw).fit(x)


def held_out_overlap(x_train, x_test, e_train, e_test, k=10):
    """How often a held-out row keeps its k nearest training rows in the embedding."""
    near_x = np.argsort(pairwise_distances(x_test, x_train), axis=1)[:, :k]
    near_e = np.argsort(pairwise_distances(e_test, e_train), axis=1)[:, :k]
    return float(np.mean([len(set(a) & set(b)) / k for a, b in zip(near_x, near_e)]))


@pytest.fixture(scope="module")
def digits_split():
    x = load_digits().data
    rng = np.random.default_rng(3)
    idx = rng.permutation(len(x))
    cut = int(0.8 * len(x))
    return x[idx[:cut]], x[idx[cut:]]


@pytest.fixture(scope="module")
def umap_reference(digits_split):
    xtr, xte = digits_split
    r = umap_ref(xtr, init="random", random_state=7)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ete = r.transform(xte)
    return trustworthiness(xtr, r.embedding_, n_neighbors=10), held_out_overlap(xtr, xte, r.embedding_, ete)


@pytest.mark.parametrize("dtype", WIDTHS, ids=["f32", "f64"])
def test_umap_against_umap_learn(z, digits_split, umap_reference, dtype):
    xtr, xte = digits_split
    ref_trust, ref_overlap = umap_reference
    u = z.UMAP(init="random", random_state=7)
    u.fit(arrow(xtr, dtype), *xtr.shape)
    suffix = "f32" if dtype == np.float32 else "f64"
    emb = np.array(getattr(u, "embedding_" + suffix)()).reshape(len(xtr), 2)
    assert abs(trustworthiness(xtr, emb, n_neighbors=10) - ref_trust) <= 0.03
    ete = np.array(getattr(u, "transform_" + suffix)(arrow(xte, dtype), *xte.shape)).reshape(len(xte), 2)
    assert abs(held_out_overlap(xtr, xte, emb, ete) - ref_overlap) <= 0.1


# Few epochs and few neighbours: the layout is as trustworthy as umap-learn's
# with the same settings (random start), mean of two seeds, wherever the
# graph is thin or the epochs few: within 0.01 from 30 epochs on, 0.03 at 10.
UMAP_FEW_CASES = [
    # (data, n_epochs, n_neighbors, dtype)
    ("s_curve", 10, 15, np.float32),
    ("s_curve", 30, 5, np.float64),
    ("breast_cancer", 30, 10, np.float32),
    ("breast_cancer", 50, 5, np.float32),
    ("blobs", 10, 10, np.float64),
    ("blobs", 50, 15, np.float32),
]


@functools.cache
def few_data(name):
    if name == "s_curve":
        return make_s_curve(1000, noise=0.05, random_state=2)[0]
    if name == "blobs":
        return make_blobs(700, n_features=12, centers=7, cluster_std=2.5, random_state=4)[0]
    return dataset(name)


@functools.cache
def umap_learn_trust(name, epochs, k, seed):
    x = few_data(name)
    return trustworthiness(x, umap_ref(x, n_neighbors=k, n_epochs=epochs, init="random", random_state=seed).embedding_,
                           n_neighbors=10)


@pytest.mark.parametrize("name,epochs,k,dtype", UMAP_FEW_CASES,
                         ids=[f"{c[0]}-{c[1]}ep-{c[2]}nn-{np.dtype(c[3]).name}" for c in UMAP_FEW_CASES])
def test_umap_few_epochs_and_neighbours(z, name, epochs, k, dtype):
    x = few_data(name)
    w = "f32" if dtype == np.float32 else "f64"
    ours, ref = [], []
    for seed in (1, 2):
        u = z.UMAP(n_neighbors=k, n_epochs=epochs, init="random", random_state=seed)
        e = np.array(getattr(u, "fit_transform_" + w)(arrow(x, dtype), *x.shape)).reshape(len(x), 2)
        ours.append(trustworthiness(x, e, n_neighbors=10))
        ref.append(umap_learn_trust(name, epochs, k, seed))
    assert np.mean(ours) >= np.mean(ref) - (0.03 if epochs < 30 else 0.01), (ours, ref)


# Fits and transforms that repeat their bits: with the same data, settings and
# random_state every run gives the same embedding and the same transform, on
# one host thread or several, while the layout of each epoch runs hundreds of
# rows that pull on and push away one another in one launch; and the layout
# is as trustworthy as umap-learn's with the same settings (its mean over
# three seeds, which one seed's layout may stray from by a few thousandths).
UMAP_REPEAT_CASES = {
    # name: (rows of the set, n_neighbors, n_epochs)
    "breast_cancer": (slice(None), 15, 120),
    "digits-tail": (slice(1000, 1600), 12, 120),
    "iris": (slice(None), 10, 120),
}


def umap_repeat_data(name):
    rows, _, _ = UMAP_REPEAT_CASES[name]
    x = load_digits().data if name == "digits-tail" else dataset(name)
    x = x[rows]
    return x[np.arange(len(x)) % 4 != 0], x[::4]


@pytest.fixture(scope="module")
def umap_repeat_reference():
    @functools.cache
    def trust_of(name):
        _, k, epochs = UMAP_REPEAT_CASES[name]
        xtr, _ = umap_repeat_data(name)
        return np.mean([trustworthiness(xtr, umap_ref(xtr, n_neighbors=k, n_epochs=epochs, init="random",
                                                      random_state=seed).embedding_, n_neighbors=10)
                        for seed in (11, 12, 13)])

    return trust_of


@pytest.mark.parametrize("dtype", WIDTHS, ids=["f32", "f64"])
@pytest.mark.parametrize("name", list(UMAP_REPEAT_CASES))
def test_umap_repeats_its_bits(z, t, umap_repeat_reference, name, dtype):
    _, k, epochs = UMAP_REPEAT_CASES[name]
    xtr, xte = umap_repeat_data(name)
    w = "f32" if dtype == np.float32 else "f64"

    def run(units):
        t.set_override("ZORV_CPU_UNITS", units)
        try:
            u = z.UMAP(n_neighbors=k, n_epochs=epochs, init="random", random_state=11)
            u.fit(arrow(xtr, dtype), *xtr.shape)
            tr = getattr(u, "transform_" + w)
            return getattr(u, "embedding_" + w)(), tr(arrow(xte, dtype), *xte.shape), tr(arrow(xte, dtype), *xte.shape)
        finally:
            t.set_override("ZORV_CPU_UNITS", None)

    emb, first, second = run("1")
    assert first == second
    for units in ("1", "6"):
        assert run(units) == (emb, first, first), units
    e = np.array(emb).reshape(len(xtr), 2)
    assert abs(trustworthiness(xtr, e, n_neighbors=10) - umap_repeat_reference(name)) <= 0.01


def test_umap_spectral_small_set(z):
    x = load_iris().data[::3]  # 50 rows: the spectral start
    ref = umap_ref(x, random_state=1)
    out = np.array(z.UMAP(random_state=1).fit_transform_f64(arrow(x, np.float64), *x.shape)).reshape(50, 2)
    assert abs(trustworthiness(x, out, n_neighbors=10) - trustworthiness(x, ref.embedding_, n_neighbors=10)) <= 0.03


def test_umap_texts_and_state(z):
    x = load_iris().data
    u = z.UMAP(metric="cosine")
    with pytest.raises(ValueError) as e:
        u.fit(arrow(x, np.float32), 150, 4)
    assert str(e.value) == 'umap: unsupported metric "cosine"; expected "euclidean"'
    with pytest.raises(ValueError) as e:
        z.UMAP(init="pca").fit(arrow(x, np.float32), 150, 4)
    assert str(e.value) == 'umap: unsupported init "pca"; expected "spectral" or "random"'
    with pytest.raises(ValueError) as e:
        z.UMAP(min_dist=0.5, spread=0.25, n_components=0).fit(arrow(x, np.float32), 150, 4)
    assert str(e.value) == "estimator 'umap': min_dist = 0.5 is invalid (must be finite and <= spread)"
    with pytest.raises(ValueError) as e:
        z.UMAP(n_components=10).fit(arrow(x[:10], np.float32), 10, 4)
    assert str(e.value) == "estimator 'umap': n_components = 10 is out of range (must be 1..=9 = n_samples - 1)"
    with pytest.raises(ValueError) as e:
        z.UMAP().fit(arrow(x[:1], np.float32), 1, 4)
    assert str(e.value) == "umap needs at least 2 rows, got 1"
    with pytest.raises(ValueError, match=r"call `fit` before `transform \(f32 path\)`"):
        z.UMAP().transform_f32(arrow(x, np.float32), 150, 4)

    u = z.UMAP(n_epochs=50, init="random")
    ft = u.fit_transform_f32(arrow(x, np.float32), 150, 4)
    assert len(ft) == 300 and not u.is_fitted() and u.dtype() is None
    with pytest.raises(TypeError) as e:
        u.fit_transform_f32(arrow(x, np.float64), 150, 4)
    assert str(e.value) == "x is Float64 but fit_transform_f32 takes Float32: pass Float32 values"
    with pytest.raises(TypeError) as e:
        u.fit_transform_f64(arrow(x, np.float32), 150, 4)
    assert str(e.value) == "x is Float32 but fit_transform_f64 takes Float64: pass Float64 values"
    u.fit(arrow(x, np.float64), 150, 4)
    assert u.dtype() == "f64" and len(u.embedding_f64()) == 300
    once = "umap is already fitted and fits once: make a new object"
    for refit in (u.fit, u.fit_transform_f64):
        with pytest.raises(ValueError) as e:
            refit(arrow(x, np.float64), 150, 4)
        assert str(e.value) == once
    other = "umap was fitted as f64; the f32 accessor does not apply \u2014 call the f64 accessor instead"
    for call in (u.embedding_f32, lambda: u.transform_f32(arrow(x, np.float32), 150, 4)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == other
    with pytest.raises(TypeError, match="Float32"):
        u.transform_f64(arrow(x, np.float32), 150, 4)
    with pytest.raises(ValueError) as e:
        u.transform_f64(arrow(x[:10, :3], np.float64), 10, 3)
    assert str(e.value) == "x has 3 columns but the model was fitted on 4"
    with pytest.raises(ValueError, match=r"^x has no rows$"):
        u.transform_f64(arrow(x[:0], np.float64), 0, 4)
    out = u.transform_f64(arrow(x[:5], np.float64), 5, 4)
    assert len(out) == 10 and np.all(np.isfinite(out))
    assert u.transform_f64(arrow(x[:5], np.float64), 5, 4) == out  # the same negatives each call
    with pytest.raises(TypeError, match="n_epochs"):
        z.UMAP(n_epochs="many")


@pytest.mark.parametrize("dt", WIDTHS, ids=["f32", "f64"])
def test_umap_fit_transform_refuses_non_finite_rows(z, dt):
    # fit_transform is no recipe query: the same rule, and the object stays unfitted.
    x = load_iris().data[::3].copy()
    for v in (np.nan, np.inf, -np.inf):
        bad = x.copy()
        bad[7, 1] = v
        u = z.UMAP(n_neighbors=5, n_epochs=20)
        fn = u.fit_transform_f32 if dt == np.float32 else u.fit_transform_f64
        with pytest.raises(ValueError) as e:
            fn(arrow(bad, dt), *bad.shape)
        want = "Input contains NaN." if np.isnan(v) else (
            f"Input contains infinity or a value too large for dtype('{np.dtype(dt).name}').")
        assert str(e.value) == want
        assert not u.is_fitted()


UMAP_BAD_SETTINGS = [
    # (keyword arguments, the text after "estimator 'umap': ")
    (dict(n_neighbors=0), "n_neighbors = 0 is invalid (must be >= 2)"),
    (dict(n_neighbors=1), "n_neighbors = 1 is invalid (must be >= 2)"),
    (dict(spread=0.0, min_dist=0.0), "spread = 0 is invalid (must be finite and > 0)"),
    (dict(spread=float("inf")), "spread = inf is invalid (must be finite and > 0)"),
    (dict(learning_rate=0.0), "learning_rate = 0 is invalid (must be finite and > 0)"),
    (dict(learning_rate=float("nan")), "learning_rate = NaN is invalid (must be finite and > 0)"),
    (dict(set_op_mix_ratio=-0.1), "set_op_mix_ratio = -0.1 is invalid (must be in [0, 1])"),
    (dict(set_op_mix_ratio=1.5), "set_op_mix_ratio = 1.5 is invalid (must be in [0, 1])"),
    (dict(set_op_mix_ratio=float("nan")), "set_op_mix_ratio = NaN is invalid (must be in [0, 1])"),
    (dict(local_connectivity=float("inf")), "local_connectivity = inf is invalid (must be finite and >= 0)"),
    (dict(local_connectivity=-1.0), "local_connectivity = -1 is invalid (must be finite and >= 0)"),
    (dict(repulsion_strength=-1.0), "repulsion_strength = -1 is invalid (must be finite and >= 0)"),
    (dict(repulsion_strength=float("inf")), "repulsion_strength = inf is invalid (must be finite and >= 0)"),
    (dict(a=float("nan")), "a = NaN is invalid (must be finite and > 0)"),
    (dict(a=0.0, b=1.0), "a = 0 is invalid (must be finite and > 0)"),
    (dict(a=1.0, b=-2.0), "b = -2 is invalid (must be finite and > 0)"),
    (dict(b=float("inf")), "b = inf is invalid (must be finite and > 0)"),
]


@pytest.mark.parametrize("kw,text", UMAP_BAD_SETTINGS, ids=[t.split(" is ")[0] for _, t in UMAP_BAD_SETTINGS])
def test_umap_refuses_settings_at_construction(z, kw, text):
    with pytest.raises(ValueError) as e:
        z.UMAP(**kw)
    assert str(e.value) == "estimator 'umap': " + text


def test_umap_edge_settings_fit(z):
    """The ends of the accepted ranges fit to a finite embedding."""
    x = load_iris().data[::3]
    for kw in (dict(n_neighbors=2), dict(set_op_mix_ratio=0.0), dict(repulsion_strength=0.0),
               dict(local_connectivity=0.0), dict(negative_sample_rate=0), dict(a=1.5, b=0.8)):
        u = z.UMAP(n_epochs=30, init="random", random_state=0, **kw)
        u.fit(arrow(x, np.float32), *x.shape)
        assert np.all(np.isfinite(u.embedding_f32())), kw


def test_umap_limits_lowered(z, t):
    """Folded layout grids, budget-split epochs and transform blocks give usable results."""
    x = load_iris().data
    xtr, xte = x[::2], x[1::2]
    t.set_override("ZORV_CAP_MAX_WORKGROUPS", "32")
    t.set_override("ZORV_CAP_LOOP_BUDGET", "2000")
    t.set_override("ZORV_CAP_MAX_BINDING", "16384")  # 75 training rows: 54 rows a block in f32
    try:
        u = z.UMAP(n_epochs=60, init="random", random_state=3)
        u.fit(arrow(xtr, np.float32), *xtr.shape)
        emb = np.array(u.embedding_f32()).reshape(-1, 2)
        out = np.array(u.transform_f32(arrow(xte, np.float32), *xte.shape)).reshape(-1, 2)
    finally:
        t.clear_overrides()
    assert trustworthiness(xtr, emb, n_neighbors=10) > 0.9
    assert np.all(np.isfinite(out)) and held_out_overlap(xtr, xte, emb, out) > 0.5


# ---- data in other units -----------------------------------------------------------------

# An embedding carries no units: data in units of a power of two gives the x1
# embedding (and divergence) bit for bit, and data in any other units an
# embedding of the same quality, from the perplexity search or the neighbour
# graph acting on the data normalised. Every scale here is answered.
EMBED_SCALES = {
    np.float32: [1e-30, 1e-20, 1e20, 1e30, 2.0**-100, 2.0**100],
    np.float64: [1e-250, 1e-25, 1e25, 1e250, 2.0**-800, 2.0**90, 2.0**800],
}
EMBEDDERS = {
    # name: (make, the trustworthiness allowed below the x1 one)
    "tsne-pca": (lambda z: z.TSNE(perplexity=10.0, max_iter=1000, random_state=0), 0.03),
    "tsne-random": (lambda z: z.TSNE(perplexity=10.0, max_iter=1000, init="random", random_state=0), 0.03),
    "umap-spectral": (lambda z: z.UMAP(n_neighbors=10, n_epochs=200, random_state=0), 0.03),
    # From a random start a layout now and then strands a row away from its
    # cluster, whatever the units (one rounding of the data in ten, in f32).
    "umap-random": (lambda z: z.UMAP(n_neighbors=10, n_epochs=200, init="random", random_state=0), 0.12),
}


@pytest.mark.parametrize("dt", WIDTHS, ids=["f32", "f64"])
@pytest.mark.parametrize("name", list(EMBEDDERS))
def test_embeddings_do_not_depend_on_units(z, name, dt):
    x = load_iris().data[::3]  # 50 rows
    w = "f32" if dt == np.float32 else "f64"
    tsne = name.startswith("tsne")

    def fit(s):
        est = EMBEDDERS[name][0](z)
        est.fit(arrow(x * s, dt), *x.shape)
        emb = np.array(getattr(est, "embedding_" + w)()).reshape(len(x), -1)
        return est, emb

    one, e1 = fit(1.0)
    trust1 = trustworthiness(x, e1, n_neighbors=10)
    assert trust1 > 0.95
    for s in EMBED_SCALES[dt]:
        est, e = fit(s)
        if np.frexp(s)[0] == 0.5:
            assert np.array_equal(e, e1), s
            if tsne:
                assert est.kl_divergence_() == one.kl_divergence_()
            else:
                ft = getattr(EMBEDDERS[name][0](z), "fit_transform_" + w)(arrow(x * s, dt), *x.shape)
                assert np.array_equal(np.array(ft).reshape(e.shape), e1), s
            continue
        assert np.all(np.isfinite(e))
        assert trustworthiness(x, e, n_neighbors=10) >= trust1 - EMBEDDERS[name][1], s
        if tsne:
            # The divergence of a converged layout: the x1 one within the
            # spread that rounding the data differently gives.
            assert abs(est.kl_divergence_() - one.kl_divergence_()) <= 0.25 * one.kl_divergence_(), s


@pytest.mark.parametrize("name", ["tsne", "umap"])
def test_embedding_of_columns_in_far_apart_units(z, name):
    # One column in units of 1e-30, the others in units of 1e30 (f64): the
    # reference sees the same data in units of 2^-100, where its own
    # arithmetic holds it.
    x = load_iris().data[::3] * np.array([1e-30, 1e30, 1e30, 1e30])
    if name == "tsne":
        est = z.TSNE(perplexity=10.0, max_iter=500, random_state=0)
        ref = SkTSNE(method="exact", perplexity=10.0, max_iter=500, init="pca", learning_rate="auto",
                     random_state=0).fit_transform(np.ldexp(x, -100))
    else:
        est = z.UMAP(n_neighbors=10, random_state=0)
        ref = umap_ref(np.ldexp(x, -100), n_neighbors=10, random_state=0).embedding_
    est.fit(arrow(x, np.float64), *x.shape)
    emb = np.array(est.embedding_f64()).reshape(len(x), 2)
    assert abs(trustworthiness(x, emb, n_neighbors=10) - trustworthiness(x, ref, n_neighbors=10)) <= 0.03
