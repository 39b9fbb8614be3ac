"""What a neighbour query moves between host and device, by class and search
path. The query rows go up once. The search's distances come back once, to
find the rows the device may have answered wrongly (overflowed squares or
norms, cancellation in the norm form); kneighbors and the classifier read the
row numbers back once too and build their answers on the host from those
copies, uploading nothing more. The regressor's mean gathers the targets by
the row numbers on the device: it never reads them back, and writes to them
only the rows the host mended. Counted by `_testing.client_stats()` ("reads",
"uploads") and `pool_stats()["readbacks"]` over one call; the answers are
checked against each other and, in the mended rows, against the long-double
search."""
import numpy as np
import pyarrow as pa
import pytest

DTYPES = [np.float32, np.float64]
N_TRAIN = 300


def arr(a, dt):
    return pa.array(np.ascontiguousarray(a, dtype=dt).ravel())


def sfx(dt):
    return "f32" if dt == np.float32 else "f64"


def plain(rng, nq, d, dt):
    return rng.uniform(-2, 2, (N_TRAIN, d)), rng.uniform(-2, 2, (nq, d)), None


def overflow(rng, nq, d, dt):
    """Query row 5 far past the square root of the width's range in one
    column: every squared distance of it overflows, in either form."""
    xtr, xq, _ = plain(rng, nq, d, dt)
    xq[5, 1] = 1e30 if dt == np.float32 else 1e200
    return xtr, xq, 5


def norm_sum(rng, nq, d, dt):
    """A training row whose square fits the width but whose norm summed with
    that of the query row 7 next to it does not: only the norm form goes
    wrong there (the near pair comes back NaN, ranked last)."""
    xtr, xq, _ = plain(rng, nq, d, dt)
    xtr[3, 1] = 1.5e19 if dt == np.float32 else 1.2e154
    xq[7] = xtr[3] + 0.1
    return xtr, xq, 7


# (path, query rows, features, k, data and its mended row, the norm form). Fused:
# 4096 query rows or more and k <= 16; the norm form for up to 32 features.
PATHS = [
    ("tiled", 1000, 7, 5, plain, False),
    ("tiled_k17", 4200, 8, 17, plain, False),
    ("fused_direct", 4200, 33, 5, plain, False),
    ("fused_norm", 4200, 8, 5, plain, True),
    ("tiled_mend", 1000, 7, 5, overflow, False),
    ("fused_direct_mend", 4200, 33, 5, overflow, False),
    ("fused_norm_mend", 4200, 8, 5, norm_sum, True),
]


def transfers(t, call):
    """(reads, uploads, pool read-backs, live bytes left) of one call."""
    t.drop_free_buffers()
    c0, p0 = t.client_stats(), t.pool_stats()
    out = call()
    c1, p1 = t.client_stats(), t.pool_stats()
    counts = (c1["reads"] - c0["reads"], c1["uploads"] - c0["uploads"], p1["readbacks"] - p0["readbacks"])
    return out, counts, p1["live_bytes"] - p0["live_bytes"]


def long_double_row(xtr, q, k, dt):
    """The k nearest training rows of q by (squared distance, row), summed
    column by column in long double from the coordinate differences."""
    y = np.asarray(xtr, dtype=dt).astype(np.longdouble)
    qq = np.asarray(q, dtype=dt).astype(np.longdouble)
    s = np.zeros(len(y), dtype=np.longdouble)
    for c in range(y.shape[1]):
        diff = qq[c] - y[:, c]
        s = s + diff * diff
    order = np.lexsort((np.arange(len(y)), s))[:k]
    return order, np.sqrt(s[order]).astype(np.float64).astype(dt)


@pytest.mark.parametrize("dt", DTYPES, ids=["f32", "f64"])
@pytest.mark.parametrize("path,nq,d,k,make,norm", PATHS, ids=[p[0] for p in PATHS])
def test_each_result_crosses_once(z, t, dt, path, nq, d, k, make, norm):
    rng = np.random.default_rng(nq + d + k)
    xtr, xq, mended = make(rng, nq, d, dt)
    labels = (np.arange(N_TRAIN) * 7 % 4).astype(float)
    target = rng.uniform(-5, 5, N_TRAIN)
    w = sfx(dt)
    nn, clf, reg = z.NearestNeighbors(), z.KNeighborsClassifier(k), z.KNeighborsRegressor(k)
    nn.fit(arr(xtr, dt), N_TRAIN, d)
    clf.fit(arr(xtr, dt), arr(labels, dt), N_TRAIN, d)
    reg.fit(arr(xtr, dt), arr(target, dt), N_TRAIN, d)
    q = arr(xq, dt)
    calls = {
        "kneighbors": lambda: getattr(nn, "kneighbors_" + w)(q, nq, d, k),
        "predict_labels": lambda: clf.predict_labels(q, nq, d),
        "predict_proba": lambda: getattr(clf, "predict_proba_" + w)(q, nq, d),
        "predict": lambda: getattr(reg, "predict_" + w)(q, nq, d),
    }
    # The search reads its distances; in the norm form the squared norms of
    # the query and training rows; where a row is mended, the query and the
    # training rows.
    search = 1 + (2 if norm else 0) + (2 if mended is not None else 0)
    want = {
        # ... and the row numbers, once.
        "kneighbors": (search + 1, 1),
        "predict_labels": (search + 1, 1),
        "predict_proba": (search + 1, 1),
        # ... and its out-of-range flags and its means; the mended row's
        # numbers go down.
        "predict": (search + 2, 1 + (mended is not None)),
    }
    got = {}
    for name, call in calls.items():
        out, counts, left = transfers(t, call)
        reads, uploads = want[name]
        assert counts == (reads, uploads, reads), name
        assert left == 0, name
        got[name] = out

    dist = np.asarray(got["kneighbors"][0], dtype=np.float64).reshape(nq, k)
    idx = np.asarray(got["kneighbors"][1]).reshape(nq, k)
    assert np.isfinite(dist).all()
    # The votes, labels and means of the rows kneighbors found.
    votes = np.stack([(labels[idx] == c).sum(1) for c in range(4)], 1)
    np.testing.assert_allclose(np.asarray(got["predict_proba"]).reshape(nq, 4), votes / k, atol=1e-6)
    assert (np.asarray(got["predict_labels"]) == votes.argmax(1)).all()
    tol = 1e-5 if dt == np.float32 else 1e-12
    np.testing.assert_allclose(got["predict"], np.asarray(target, dtype=dt).astype(np.float64)[idx].mean(1),
                               atol=tol * 5, rtol=0)
    if mended is not None:
        ref_idx, ref_dist = long_double_row(xtr, xq[mended], k, dt)
        assert idx[mended].tolist() == ref_idx.tolist()
        np.testing.assert_array_equal(dist[mended].astype(dt), ref_dist)
