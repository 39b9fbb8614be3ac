"""KMeans against scikit-learn started from zorv's own k-means++ centres, the
quality of that seeding, the class's state and error rules, and the switches
and device limits that change its paths but not its answers."""
import math
import os
import sys
import threading
import time

import numpy as np
import pyarrow as pa
import pytest
from recipes import overflow_text
from sklearn import datasets
from sklearn.cluster import KMeans as SkKMeans

WIDTHS = [(np.float32, "f32"), (np.float64, "f64")]
# Centres (relative to the data's scale) and inertia (relative) per width.
TOL = {"f32": (1e-3, 1e-4), "f64": (1e-6, 1e-8)}


def arr(a, dt):
    return pa.array(np.ascontiguousarray(a, dtype=dt).ravel())


def fit(z, x, k, dt, **kw):
    km = z.KMeans(n_clusters=k, **kw)
    assert km.fit(arr(x, dt), x.shape[0], x.shape[1]) is None
    return km


def centres_of(km, k):
    c = km.cluster_centers_f32() if km.dtype() == "f32" else km.cluster_centers_f64()
    return np.array(c).reshape(k, -1)


def inertia_of(km):
    return km.inertia_f32() if km.dtype() == "f32" else km.inertia_f64()


def _blobs(k):
    x, _ = datasets.make_blobs(n_samples=1500, n_features=5, centers=k, cluster_std=1.5, random_state=k)
    return x


def _wine_std():
    x = datasets.load_wine().data
    return (x - x.mean(axis=0)) / x.std(axis=0)


DATA = [
    ("blobs3", lambda: _blobs(3), 3),
    ("blobs8", lambda: _blobs(8), 8),
    ("blobs20", lambda: _blobs(20), 20),
    ("iris", lambda: datasets.load_iris().data, 3),
    ("wine_std", _wine_std, 3),
    ("digits", lambda: datasets.load_digits().data, 10),
]


@pytest.mark.parametrize("dt,width", WIDTHS, ids=["f32", "f64"])
@pytest.mark.parametrize("name,load,k", DATA, ids=[d[0] for d in DATA])
def test_lloyd_agrees_with_sklearn_from_our_seeding(z, name, load, k, dt, width):
    x = load().astype(dt)
    xw = x.astype(np.float64)  # the same values, widened
    seed = 3
    c0 = centres_of(fit(z, x, k, dt, max_iter=0, random_state=seed), k)
    km = fit(z, x, k, dt, random_state=seed)
    assert km.dtype() == width and km.is_fitted()
    ref = SkKMeans(n_clusters=k, init=c0, n_init=1, algorithm="lloyd", max_iter=300, tol=1e-4).fit(xw)
    ctol, itol = TOL[width]
    scale = np.abs(xw).max()
    np.testing.assert_allclose(centres_of(km, k), ref.cluster_centers_, rtol=0, atol=ctol * scale)
    assert inertia_of(km) == pytest.approx(ref.inertia_, rel=itol)
    labels = np.array(km.labels_())
    differ = np.nonzero(labels != ref.labels_)[0]
    if differ.size:
        # Only rows tied (within rounding) between the two centres may differ.
        d = ((xw[differ, None, :] - ref.cluster_centers_[None, :, :]) ** 2).sum(axis=2)
        gap = np.abs(d[np.arange(differ.size), labels[differ]] - d[np.arange(differ.size), ref.labels_[differ]])
        assert np.all(gap <= 1e-5 * scale * scale), (name, differ, gap)
    assert km.predict_labels(arr(x, dt), *x.shape) == labels.tolist()


def test_seeding_quality(z):
    # One candidate per step: mean inertia over 5 seeds at most 3 % above
    # scikit-learn's greedy k-means++ (several candidates per step), each with
    # its Lloyd iterations. On data with many overlapping blobs one candidate
    # per step ends 10-30 % higher, as plain k-means++ does anywhere.
    x, k = datasets.load_digits().data, 10
    ours = [inertia_of(fit(z, x, k, np.float64, random_state=s)) for s in range(5)]
    theirs = [SkKMeans(n_clusters=k, n_init=1, algorithm="lloyd", random_state=s).fit(x).inertia_ for s in range(5)]
    assert np.mean(ours) <= 1.03 * np.mean(theirs), (ours, theirs)


@pytest.mark.parametrize("dt,width", WIDTHS, ids=["f32", "f64"])
def test_edge_fits(z, dt, width):
    # k = n on distinct rows: every row a centre, inertia 0.
    x = np.array([[0, 0], [1, 0], [0, 3], [5, 5], [2, 7], [9, 1]], dtype=dt)
    km = fit(z, x, 6, dt, random_state=1)
    assert inertia_of(km) == 0.0
    assert sorted(map(tuple, centres_of(km, 6))) == sorted(map(tuple, x.astype(np.float64)))
    # max_iter = 0: the seeding's rows and their assignment.
    km0 = fit(z, x, 2, dt, max_iter=0, random_state=1)
    c = centres_of(km0, 2)
    assert all(any((row == c[i]).all() for row in x) for i in range(2))
    nearest = ((x[:, None, :] - c[None]) ** 2).sum(axis=2).argmin(axis=1)
    assert km0.labels_() == nearest.tolist()
    # All-zero rows with k = 3: one relocation, every label 0, inertia 0.
    zeros = np.zeros((10, 2), dtype=dt)
    kz = fit(z, zeros, 3, dt)
    assert kz.labels_() == [0] * 10 and inertia_of(kz) == 0.0
    # Duplicated rows seed duplicated centres; the cluster of the later one
    # is empty after the first assignment and is refilled.
    dup = np.repeat(np.array([[0.0, 0.0], [10.0, 10.0]], dtype=dt), 10, axis=0)
    kd = fit(z, dup, 3, dt, random_state=2)
    assert inertia_of(kd) == 0.0
    assert np.allclose(sorted(map(tuple, centres_of(kd, 3))), [(0, 0), (0, 0), (10, 10)]) or np.allclose(
        sorted(map(tuple, centres_of(kd, 3))), [(0, 0), (10, 10), (10, 10)])


def test_state_and_accessors(z):
    km = z.KMeans()
    assert not km.is_fitted() and km.dtype() is None
    for method, label in [("labels_", "labels_"), ("cluster_centers_f32", "cluster_centers_ (f32)"),
                          ("cluster_centers_f64", "cluster_centers_ (f64)"), ("inertia_f32", "inertia_ (f32)"),
                          ("inertia_f64", "inertia_ (f64)")]:
        with pytest.raises(ValueError, match=f"^kmeans is not fitted yet: call `fit` before `{label}`$".replace("(", r"\(").replace(")", r"\)")):
            getattr(km, method)()
    x = datasets.load_iris().data
    with pytest.raises(ValueError, match="before `predict`"):
        km.predict_labels(arr(x, np.float32), *x.shape)
    # None and 0 are the same seed.
    a = fit(z, x, 3, np.float32, random_state=None)
    b = fit(z, x, 3, np.float32, random_state=0)
    assert a.cluster_centers_f32() == b.cluster_centers_f32()
    # A float32 fit answers the f32 accessors only (labels_ either way); the
    # f64 ones name the fitted width.
    assert len(a.labels_()) == 150 and isinstance(a.inertia_f32(), float)
    other = "kmeans was fitted as f32; the f64 accessor does not apply \u2014 call the f32 accessor instead"
    for method in (a.cluster_centers_f64, a.inertia_f64):
        with pytest.raises(ValueError) as e:
            method()
        assert str(e.value) == other
    # Predictions: another column count, another width.
    with pytest.raises(ValueError, match=r"^x has 3 columns but the model was fitted on 4$"):
        a.predict_labels(arr(x[:, :3], np.float32), 150, 3)
    with pytest.raises(TypeError):
        a.predict_labels(arr(x, np.float64), *x.shape)
    # A failed re-fit keeps the earlier fit; the hyperparameters stay.
    before = a.cluster_centers_f32()
    with pytest.raises(ValueError, match=r"^estimator 'kmeans': n_clusters = 3 is out of range \(must be 1..=2 = n_samples\)$"):
        a.fit(arr(x[:2], np.float64), 2, 4)
    assert a.dtype() == "f32" and a.cluster_centers_f32() == before
    a.fit(arr(x, np.float64), *x.shape)
    assert a.dtype() == "f64" and len(a.cluster_centers_f64()) == 12


def test_refusals(z, t):
    x = datasets.load_iris().data
    for k in (0, 151):
        km = z.KMeans(n_clusters=k)
        before = t.pool_stats()
        with pytest.raises(ValueError, match=f"^estimator 'kmeans': n_clusters = {k} is out of range \\(must be 1..=150 = n_samples\\)$"):
            km.fit(arr(x, np.float32), *x.shape)
        after = t.pool_stats()
        # The upload made before the estimator's own check went back to the pool.
        assert after["live_bytes"] == before["live_bytes"] and not after["poisoned"]
        assert not km.is_fitted()
    km = z.KMeans(3)
    with pytest.raises(ValueError, match=r"primitive 'x' shape mismatch: rows\(150\) \* cols\(0\)"):
        km.fit(arr(x, np.float32), 150, 0)
    with pytest.raises(ValueError, match=r"primitive 'x' shape mismatch: rows\(10\) \* cols\(4\) = 40 != len\(600\)"):
        km.fit(arr(x, np.float32), 10, 4)
    for bad, name in [("a", "n_clusters"), (-1, "n_clusters")]:
        with pytest.raises(TypeError, match=name):
            z.KMeans(n_clusters=bad)
    with pytest.raises(TypeError) as e:
        z.KMeans(random_state=-1)
    assert str(e.value) == "argument 'random_state': expected None or a non-negative int, got -1"
    with pytest.raises(TypeError, match="tol"):
        z.KMeans(tol="x")
    # A tol no fit can use is refused at construction.
    for tol, shown in [(float("nan"), "NaN"), (float("inf"), "inf"), (-1e-3, "-0.001")]:
        with pytest.raises(ValueError) as e:
            z.KMeans(tol=tol)
        assert str(e.value) == f"estimator 'kmeans': tol = {shown} is invalid (must be finite and >= 0)"
    assert z.KMeans(tol=0.0).fit(arr(x, np.float32), *x.shape) is None
    with pytest.raises(TypeError):
        km.fit(pa.array([1, 2, 3], type=pa.int32()), 3, 1)
    with pytest.raises(ValueError, match="non-zero offset"):
        km.fit(arr(x, np.float32).slice(4), 149, 4)


@pytest.mark.parametrize("dt,width", WIDTHS, ids=["f32", "f64"])
def test_non_finite_input(z, t, dt, width):
    x = datasets.load_iris().data.astype(dt)
    inf_text = f"Input contains infinity or a value too large for dtype('{'float32' if width == 'f32' else 'float64'}')."
    for bad, text in [(np.nan, "Input contains NaN."), (np.inf, inf_text), (-np.inf, inf_text)]:
        y = x.copy()
        y[77, 2] = bad
        km = z.KMeans(3)
        before = t.pool_stats()
        with pytest.raises(ValueError) as e:
            km.fit(arr(y, dt), *y.shape)
        assert str(e.value) == text
        after = t.pool_stats()
        assert (after["hits"], after["misses"]) == (before["hits"], before["misses"])
        assert not km.is_fitted()
        good = fit(z, x, 3, dt)
        with pytest.raises(ValueError) as e:
            good.predict_labels(arr(y, dt), *y.shape)
        assert str(e.value) == text
    y = x.copy()
    y[3, 0], y[9, 1] = np.inf, np.nan
    with pytest.raises(ValueError, match="^Input contains NaN.$"):
        z.KMeans(3).fit(arr(y, dt), *y.shape)


@pytest.mark.parametrize("dt,scale", [(np.float32, 1.5e18), (np.float64, 1e120)], ids=["f32", "f64"])
def test_data_whose_squares_overflow_is_clustered_in_scaled_units(z, dt, scale):
    # Finite rows whose sums of squares overflow the width (but whose inertia
    # does not) are clustered in normalised units: the same labels, the
    # centres and inertia of the x1 fit in the data's units.
    x = datasets.load_iris().data
    one, big = z.KMeans(3, random_state=0), z.KMeans(3, random_state=0)
    one.fit(arr(x, dt), *x.shape)
    big.fit(arr(x * scale, dt), *x.shape)
    w = "f32" if dt == np.float32 else "f64"
    assert big.labels_() == one.labels_()
    tol = 1e-4 if dt == np.float32 else 1e-10
    np.testing.assert_allclose(np.array(getattr(big, f"cluster_centers_{w}")()) / scale,
                               getattr(one, f"cluster_centers_{w}")(), rtol=tol)
    np.testing.assert_allclose(getattr(big, f"inertia_{w}")() / scale**2, getattr(one, f"inertia_{w}")(), rtol=tol)
    assert big.predict_labels(arr(x[:20] * scale, dt), 20, 4) == one.predict_labels(arr(x[:20], dt), 20, 4)


@pytest.mark.parametrize("dt,huge", [(np.float32, 3e38), (np.float64, 1.7e308)], ids=["f32", "f64"])
def test_inertia_past_the_width_is_refused(z, dt, huge):
    # Two rows near the top of the width: their squared distance (the
    # inertia of one cluster) is past any float of the width.
    x = np.array([[huge, 0.0], [-huge, 0.0], [0.0, 1.0]])
    km = z.KMeans(1, random_state=0)
    with pytest.raises(ValueError) as e:
        km.fit(arr(x, dt), 3, 2)
    assert str(e.value) == overflow_text("kmeans", dt)
    assert not km.is_fitted()


def test_profile_line(z, capfd):
    x = datasets.load_iris().data
    os.environ["KM_PROFILE"] = ""
    try:
        fit(z, x, 3, np.float32, max_iter=0)
        fit(z, x, 3, np.float32)
    finally:
        del os.environ["KM_PROFILE"]
    err = capfd.readouterr().err.splitlines()
    assert err[0] == ("KM_PROFILE n=150 d=4 k=3: iters=0 sums+readback=0.0000s host+upload=0.0000s "
                      "assign+changed=0.0000s")
    assert err[1].startswith("KM_PROFILE n=150 d=4 k=3: iters=") and len(err) == 2
    fit(z, x, 3, np.float32)
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("switch", [None, "KM_GEMM", "KM_ASSIGN_C1", "KM_SUMS_GATHER",
                                    "KM_GEMM_SUMS", "ZORV_CAP_SUBGROUP"])
def test_paths_agree(z, t, switch):
    # Well-separated blobs: every assignment and sum path ends at the same
    # labels and (within rounding) centres.
    x, _ = datasets.make_blobs(n_samples=2000, n_features=6, centers=7, cluster_std=0.5, random_state=5)
    base = fit(z, x, 7, np.float64, random_state=1)
    if switch:
        t.set_override(switch, "0" if switch == "ZORV_CAP_SUBGROUP" else "")
    try:
        km = fit(z, x, 7, np.float64, random_state=1)
    finally:
        t.clear_overrides()
    assert km.labels_() == base.labels_()
    np.testing.assert_allclose(centres_of(km, 7), centres_of(base, 7), rtol=1e-9, atol=1e-9)


def test_predict_in_row_blocks(z, t):
    # A binding limit lowered below the rows: prediction runs in row blocks
    # with the labels of one block; a fit past the limit is refused.
    x, _ = datasets.make_blobs(n_samples=6000, n_features=4, centers=5, random_state=2)
    x = x.astype(np.float32)
    km = fit(z, x, 5, np.float32, random_state=0)
    whole = km.predict_labels(arr(x, np.float32), *x.shape)
    t.set_override("ZORV_CAP_MAX_BINDING", "8192")
    try:
        assert km.predict_labels(arr(x, np.float32), *x.shape) == whole
        with pytest.raises(ValueError, match="largest storage binding|geometry overflows"):
            z.KMeans(5).fit(arr(x, np.float32), *x.shape)
    finally:
        t.clear_overrides()
    assert whole == km.labels_()


# ---- the inertia is a host value ---------------------------------------------------------------

def test_inertia_answers_while_another_fit_holds_the_device(z):
    # The inertia accessors read a host member: they answer while another
    # object's fit holds the device (the pool lock) instead of waiting for
    # it with the interpreter lock held, which would stall every thread.
    x = datasets.load_iris().data
    small = {w: fit(z, x, 3, dt) for dt, w in WIDTHS}
    want = {w: inertia_of(km) for w, km in small.items()}
    big, _ = datasets.make_blobs(n_samples=100_000, n_features=16, centers=40, random_state=0)
    xa = arr(big, np.float32)
    slow = z.KMeans(n_clusters=40, max_iter=300, tol=0.0, random_state=0)
    started, reads_done = threading.Event(), threading.Event()
    seen = {}

    def run():
        started.set()
        slow.fit(xa, *big.shape)
        seen["reads done before the fit ended"] = reads_done.is_set()

    # A reader that waited for the device would get it only when the fit's
    # device part ends; the fit's thread must then win the interpreter lock
    # back at once to see the reads unfinished, not after a long interval.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        th = threading.Thread(target=run)
        th.start()
        started.wait()
        # The fit holds its object's exclusive borrow from its start to its
        # end: wait until it is inside (the device part follows at once).
        while True:
            try:
                slow.is_fitted()
            except RuntimeError:
                break
        time.sleep(0.2)
        for _ in range(200):
            for w, km in small.items():
                assert getattr(km, f"inertia_{w}")() == want[w]
        reads_done.set()
        th.join()
    finally:
        sys.setswitchinterval(interval)
    assert seen["reads done before the fit ended"], "the inertia waited for another object's fit"
    assert slow.is_fitted()


# ---- units -------------------------------------------------------------------------------------

UNIT_SCALES = {np.float32: [1e-30, 1e-20, 1e20, 1e30, 2.0 ** -100, 2.0 ** 100, 1e-15, 1e15, 2.0 ** -40, 2.0 ** 40],
               np.float64: [1e-250, 1e-25, 1e25, 1e250, 2.0 ** -800, 2.0 ** 800, 2.0 ** -400, 2.0 ** 400]}
UNIT_RTOL = {np.float32: 1e-4, np.float64: 1e-10}


def range_text(dt, kind):
    hint = "pass float64 or scaled data" if dt == np.float32 else "pass scaled data"
    name = "float32" if dt == np.float32 else "float64"
    return f"estimator 'kmeans': the products of this data {kind} in {name}: {hint}"


@pytest.mark.parametrize("dt,width", WIDTHS, ids=["f32", "f64"])
def test_units_move_the_centres_and_the_inertia(z, dt, width):
    # k-means maps onto itself under a change of units (its tolerance is
    # relative to the data's variance): at x*s the labels are those of x1,
    # the centres x1's times s and the inertia x1's times s^2 (bit for bit
    # where s is a power of two), or, where that inertia leaves the width,
    # the range refusal, the object left as it was.
    from recipes import X
    one = fit(z, X, 3, dt, random_state=0)
    labels, centres, inertia = one.labels_(), centres_of(one, 3), inertia_of(one)
    for s in UNIT_SCALES[dt]:
        km = z.KMeans(n_clusters=3, random_state=0)
        log_want = math.log(inertia) + 2 * math.log(s)  # the inertia at x*s, which f64 may not hold
        if not math.log(np.finfo(dt).tiny) <= log_want <= math.log(np.finfo(dt).max):
            with pytest.raises(ValueError) as e:
                km.fit(arr(X * s, dt), *X.shape)
            assert str(e.value) == range_text(dt, "overflow" if log_want > 0 else "underflow"), f"x{s:g}"
            assert not km.is_fitted()
            continue
        km.fit(arr(X * s, dt), *X.shape)
        assert km.labels_() == labels, f"x{s:g}"
        assert km.predict_labels(arr(X * s, dt), *X.shape) == labels, f"x{s:g}"
        if math.frexp(s)[0] == 0.5:
            assert centres_of(km, 3).tolist() == (centres * s).tolist(), f"x{s:g}"
            assert inertia_of(km) == inertia * s * s, f"x{s:g}"
            continue
        np.testing.assert_allclose(centres_of(km, 3) / s, centres, rtol=0, atol=UNIT_RTOL[dt] * np.abs(centres).max())
        assert inertia_of(km) / (s * s) == pytest.approx(inertia, rel=UNIT_RTOL[dt]), f"x{s:g}"


@pytest.mark.parametrize("dt,width", WIDTHS, ids=["f32", "f64"])
def test_mixed_column_units(z, dt, width):
    # One column x1e-30, another x1e30 in float64 (x1e-15 and x1e15 in
    # float32, whose inertia would pass f32 otherwise), the others as they
    # are: Lloyd's iterations to their fixed point (tol = 0) from the
    # module's own seeding against scikit-learn's on the values the module
    # sees; the large column decides the clusters.
    e = 30 if dt == np.float64 else 15
    x = _blobs(3)[:600] * np.array([10.0 ** -e, 10.0 ** e, 1.0, 3.0, 1e-3])
    seen = x.astype(dt).astype(np.float64)
    c0 = centres_of(fit(z, x, 3, dt, max_iter=0, random_state=3), 3)
    km = fit(z, x, 3, dt, random_state=3, tol=0.0)
    ref = SkKMeans(n_clusters=3, init=c0, n_init=1, algorithm="lloyd", max_iter=300, tol=0.0).fit(seen)
    assert km.labels_() == ref.labels_.tolist()
    col = np.abs(seen).max(axis=0)
    gap = np.abs(centres_of(km, 3) - ref.cluster_centers_)
    assert np.all(gap <= UNIT_RTOL[dt] * col[None, :]), gap / col
    assert inertia_of(km) == pytest.approx(ref.inertia_, rel=UNIT_RTOL[dt])
