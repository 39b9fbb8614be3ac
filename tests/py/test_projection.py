"""GaussianRandomProjection, SparseRandomProjection and
johnson_lindenstrauss_min_dim: the components against a host copy of the
seeded stream, the automatic dimension and density against scikit-learn's
rules, transforms against x·Rᵀ, and the error, device-limit and state rules."""
import math

import numpy as np
import pyarrow as pa
import pytest
from sklearn.random_projection import johnson_lindenstrauss_min_dim as sk_jl

WIDTHS = [(np.float32, "f32", 1e-4), (np.float64, "f64", 1e-9)]
WIDTH_IDS = ["f32", "f64"]


def arr(a, dt):
    return pa.array(np.ascontiguousarray(a, dtype=dt).ravel())


def draws(seed, count):
    mask = (1 << 64) - 1
    state = seed
    out = np.empty(count)
    for i in range(count):
        state = (state + 0x9E3779B97F4A7C15) & mask
        v = state
        v = ((v ^ (v >> 30)) * 0xBF58476D1CE4E5B9) & mask
        v = ((v ^ (v >> 27)) * 0x94D049BB133111EB) & mask
        out[i] = ((v ^ (v >> 31)) >> 11) * 2.0**-53
    return out


def gaussian_ref(seed, n, d):
    count = n * d
    u = draws(seed, count + (count % 2))
    u1, u2 = u[0::2], u[1::2]
    r = np.sqrt(-2.0 * np.log(np.maximum(u1, 2.0**-53)))
    th = 6.283185307179586 * u2
    vals = np.empty(len(u))
    vals[0::2], vals[1::2] = r * np.cos(th), r * np.sin(th)
    return (vals[:count] * (1.0 / math.sqrt(n))).reshape(n, d)


def sparse_ref(seed, n, d, density):
    u = draws(seed, n * d)
    s = math.sqrt((1.0 / density) / n)
    return np.where(u < density / 2, s, np.where(u < density, -s, 0.0)).reshape(n, d)


def err_text(fn, kind=ValueError):
    with pytest.raises(kind) as info:
        fn()
    return str(info.value)


@pytest.mark.parametrize("dt,width,tol", WIDTHS, ids=WIDTH_IDS)
def test_gaussian_components_and_transform(z, dt, width, tol):
    X = np.random.default_rng(0).standard_normal((40, 7))
    est = z.GaussianRandomProjection(n_components=5, seed=3)
    est.fit(arr(X, dt), 40, 7)
    assert est.n_components_() == 5 and est.dtype() == width
    comp = np.array(getattr(est, f"components_{width}")()).reshape(5, 7)
    ref = gaussian_ref(3, 5, 7)
    np.testing.assert_allclose(comp, ref.astype(dt), rtol=1e-15 if width == "f64" else 0, atol=0)
    Xs = X.astype(dt).astype(np.float64)
    t = np.array(getattr(est, f"transform_{width}")(arr(X, dt), 40, 7)).reshape(40, 5)
    want = Xs @ comp.T
    np.testing.assert_allclose(t, want, atol=tol * np.abs(want).max(), rtol=0)


@pytest.mark.parametrize("dt,width,tol", WIDTHS, ids=WIDTH_IDS)
def test_sparse_components_density_and_transform(z, dt, width, tol):
    X = np.random.default_rng(1).standard_normal((30, 16))
    est = z.SparseRandomProjection(n_components=9, seed=11)
    est.fit(arr(X, dt), 30, 16)
    assert est.density_() == 0.25  # 1/√16
    comp = np.array(getattr(est, f"components_{width}")()).reshape(9, 16)
    np.testing.assert_array_equal(comp, sparse_ref(11, 9, 16, 0.25).astype(dt))
    t = np.array(getattr(est, f"transform_{width}")(arr(X, dt), 30, 16)).reshape(30, 9)
    want = X.astype(dt).astype(np.float64) @ comp.T
    np.testing.assert_allclose(t, want, atol=tol * np.abs(want).max(), rtol=0)
    # density 1: every entry ±1/√n.
    est = z.SparseRandomProjection(n_components=4, density=1.0)
    est.fit(arr(X, dt), 30, 16)
    vals = np.abs(np.array(getattr(est, f"components_{width}")()))
    np.testing.assert_array_equal(vals, np.full(64, np.float64(dt(0.5))))


def test_automatic_dimension_matches_sklearn(z):
    for cls in ("GaussianRandomProjection", "SparseRandomProjection"):
        for rows, eps in [(2, 0.1), (100, 0.5), (50, 0.3)]:
            est = getattr(z, cls)(eps=eps)
            est.fit(arr(np.ones((rows, 3)), np.float32), rows, 3)
            assert est.n_components_() == sk_jl(rows, eps=eps)
            assert len(est.components_f32()) == est.n_components_() * 3


def test_seeds_widths_and_refits(z):
    X = np.random.default_rng(2).standard_normal((10, 6))
    est = z.GaussianRandomProjection(n_components=5, seed=3)
    est.fit(arr(X, np.float32), 10, 6)
    c32 = est.components_f32()
    est.fit(arr(X * 100, np.float32), 10, 6)
    assert est.components_f32() == c32  # the values of x play no part
    est.fit(arr(X, np.float64), 10, 6)
    assert est.dtype() == "f64"
    assert list(np.float32(est.components_f64())) == c32
    other = z.GaussianRandomProjection(n_components=5, seed=4)
    other.fit(arr(X, np.float32), 10, 6)
    assert other.components_f32() != c32
    # An odd entry count ends on a cosine value.
    odd = z.GaussianRandomProjection(n_components=3, seed=9)
    odd.fit(arr(np.ones((2, 5)), np.float64), 2, 5)
    np.testing.assert_allclose(odd.components_f64(), gaussian_ref(9, 3, 5).ravel(), rtol=1e-15)


def test_johnson_lindenstrauss_min_dim(z):
    f = z.johnson_lindenstrauss_min_dim
    assert [f(1000, 0.1), f(1_000_000, 0.1), f(100, 0.5), f(1, 0.1), f(0, 0.1)] == [5920, 11841, 221, 0, 0]
    assert f(n_samples=1000, eps=0.1) == sk_jl(1000, eps=0.1)
    # Fewer than 2 samples need no dimension, fractions taken as they are.
    assert [f(0.5, 0.1), f(-0.0, 0.1), f(1.5, 0.5)] == [0, 0, 19]
    for eps in (0.0, 1.0, -0.5, float("nan")):
        text = err_text(lambda: f(100, eps))
        assert text == f"estimator 'random_projection': eps = {('NaN' if eps != eps else '%g' % eps)} is invalid (must be 0 < eps < 1)"
    with pytest.raises(TypeError, match="n_samples"):
        f([100], 0.1)


JL_BOUND = "estimator 'random_projection': the Johnson-Lindenstrauss bound for n_samples = {} and eps = {} is {}, " \
           "too large (must be <= 18446744073709551615)"
# (n_samples, eps, text) at the edges of johnson_lindenstrauss_min_dim: a
# count of samples that is negative or NaN is refused as a setting (before
# eps), and a bound past the width of its count is refused with its value
# (never saturated to 2^64 - 1).
JL_EDGES = [
    (-3, 0.2, "estimator 'random_projection': n_samples = -3 is invalid (must be >= 0)"),
    (-0.25, 0.2, "estimator 'random_projection': n_samples = -0.25 is invalid (must be >= 0)"),
    (float("-inf"), 0.2, "estimator 'random_projection': n_samples = -inf is invalid (must be >= 0)"),
    (float("nan"), 0.2, "estimator 'random_projection': n_samples = NaN is invalid (must be >= 0)"),
    (-3, 2.0, "estimator 'random_projection': n_samples = -3 is invalid (must be >= 0)"),
    (5000, 1e-9, JL_BOUND.format(5000, "0.000000001", "68137545576754929664")),
    (float("inf"), 0.3, JL_BOUND.format("inf", "0.3", "inf")),
    # eps^2 / 2 - eps^3 / 3 underflows to a subnormal: an infinite bound.
    (10**300, 1e-170, JL_BOUND.format(str(int(float(10**300))), "0." + "0" * 169 + "1", "inf")),
]


@pytest.mark.parametrize("n,eps,text", JL_EDGES)
def test_johnson_lindenstrauss_min_dim_edges(z, n, eps, text):
    with pytest.raises(ValueError) as e:
        z.johnson_lindenstrauss_min_dim(n, eps)
    assert str(e.value) == text


def test_johnson_lindenstrauss_min_dim_largest_bounds(z):
    f = z.johnson_lindenstrauss_min_dim
    # Bounds between 2^63 and 2^64 are counts still (scikit-learn's int64
    # cast cannot hold them): the floor of the bound in double precision.
    for n, eps in [(2**40, 4e-9), (2**40, 3.9e-9)]:
        e = np.float64(eps)
        want = int(np.floor(np.log(np.float64(n)) * 4.0 / (e * e * 0.5 + e * (e * e) / -3.0)))
        assert 2**63 < want < 2**64
        assert f(n, eps) == want


def test_errors_and_state(z):
    msg = "{} is not fitted yet: call `fit` before `{}`"
    x = arr(np.ones((5, 4)), np.float32)
    g = z.GaussianRandomProjection(eps=2.0)
    assert not g.is_fitted() and g.dtype() is None
    assert err_text(g.n_components_) == msg.format("gaussian_random_projection", "n_components_")
    assert err_text(lambda: g.fit(x, 5, 4)) == "estimator 'random_projection': eps = 2 is invalid (must be 0 < eps < 1)"
    assert not g.is_fitted()
    assert err_text(lambda: z.GaussianRandomProjection(n_components=3, eps=float("nan")).fit(x, 5, 4)) == (
        "estimator 'random_projection': eps = NaN is invalid (must be 0 < eps < 1)")
    s = z.SparseRandomProjection(density=0.0)
    assert err_text(lambda: s.fit(x, 5, 4)) == (
        "estimator 'sparse_random_projection': density = 0 is invalid (must be 0 < density <= 1)")
    assert err_text(lambda: z.SparseRandomProjection(density=1.5).fit(x, 5, 4)) == (
        "estimator 'sparse_random_projection': density = 1.5 is invalid (must be 0 < density <= 1)")
    # One row, automatic: ln 1 = 0 components, refused with that cause; an
    # explicit 0 has no upper bound to name.
    for cls, name in [("GaussianRandomProjection", "gaussian_random_projection"),
                      ("SparseRandomProjection", "sparse_random_projection")]:
        assert err_text(lambda: getattr(z, cls)().fit(arr(np.ones((1, 4)), np.float32), 1, 4)) == (
            f"estimator '{name}': the Johnson-Lindenstrauss bound of 1 row is 0 components: fit at least 2 rows or "
            "give n_components")
        assert err_text(lambda: getattr(z, cls)(n_components=0).fit(x, 5, 4)) == (
            f"estimator '{name}': n_components = 0 is invalid (must be >= 1)")
    # More components than features are accepted.
    wide = z.SparseRandomProjection(n_components=9)
    wide.fit(x, 5, 4)
    assert wide.n_components_() == 9 and wide.density_() == 0.5
    other = ("sparse_random_projection was fitted as f32; the f64 accessor does not apply \u2014 call the f32 "
             "accessor instead")
    assert err_text(lambda: wide.transform_f64(x, 5, 4)) == other
    assert err_text(wide.components_f64) == other
    shape = "estimator primitive error: primitive 'x' shape mismatch: rows({}) * cols({}) = {} != len({})"
    assert err_text(lambda: wide.transform_f32(x, 4, 5)) == "x has 5 columns but the model was fitted on 4"
    assert err_text(lambda: wide.transform_f32(x, 0, 4)) == shape.format(0, 4, 0, 20)
    assert err_text(lambda: wide.transform_f32(arr(np.ones((0, 4)), np.float32), 0, 4)) == "x has no rows"
    # A failed fit keeps the earlier one.
    comp = wide.components_f32()
    with pytest.raises(ValueError):
        wide.fit(x, 5, 5)
    assert wide.components_f32() == comp
    with pytest.raises(TypeError, match="n_components"):
        z.GaussianRandomProjection(n_components="3")
    # A seed out of range shows itself.
    for bad, got in [(-1, "-1"), ("7", "str")]:
        with pytest.raises(TypeError) as e:
            z.SparseRandomProjection(seed=bad)
        assert str(e.value) == f"argument 'seed': expected a non-negative int, got {got}"
    with pytest.raises(OverflowError) as e:
        z.SparseRandomProjection(seed=2**64)
    assert str(e.value) == "argument 'seed': 18446744073709551616 is out of the unsigned 64-bit range"


def test_device_limits(z, t):
    # The automatic dimension of 10⁶ rows at eps 0.1 is 11,841: past 2,833
    # features (1,416 in f64) the matrix exceeds one 128 MiB binding and the
    # fit refuses before drawing it, naming the most components that fit; so
    # does the bound itself where it passes that many.
    n = z.johnson_lindenstrauss_min_dim(1_000_000, 0.1)
    assert n == 11841
    assert n * 2833 * 4 <= 128 << 20 < n * 2834 * 4
    try:
        t.set_override("ZORV_CAP_MAX_BINDING", str(128 << 20))
        for dt, width, cols in [(np.float32, "f32", 2834), (np.float64, "f64", 1417)]:
            most = (128 << 20) // dt().itemsize // cols
            assert most == 11839
            x = arr(np.ones((2, cols)), dt)
            for cls, name in [("GaussianRandomProjection", "gaussian_random_projection"),
                              ("SparseRandomProjection", "sparse_random_projection")]:
                est = getattr(z, cls)(n_components=n)
                assert err_text(lambda: est.fit(x, 2, cols)) == (
                    f"estimator '{name}': n_components = {n} is out of range (must be 1..={most} = the components "
                    f"of {cols} features one storage binding holds)")
                at_most = getattr(z, cls)(n_components=most)
                at_most.fit(x, 2, cols)
                assert at_most.is_fitted()
                # 4 ln(2) / (0.02² / 2 − 0.02³ / 3) = 14,050 components
                est = getattr(z, cls)(eps=0.02)
                assert err_text(lambda: est.fit(x, 2, cols)) == (
                    f"estimator '{name}': the Johnson-Lindenstrauss bound of 2 rows at eps = 0.02 is 14050 "
                    f"components, more than the {most} components of {cols} features one storage binding holds: "
                    "raise eps or give n_components")
        # Outputs past the binding run in row blocks with the same values.
        X = np.random.default_rng(5).standard_normal((500, 12))
        est = z.SparseRandomProjection(n_components=40, seed=1)
        t.set_override("ZORV_CAP_MAX_BINDING", None)
        est.fit(arr(X, np.float32), 500, 12)
        whole = est.transform_f32(arr(X, np.float32), 500, 12)
        t.set_override("ZORV_CAP_MAX_BINDING", "8192")
        assert est.transform_f32(arr(X, np.float32), 500, 12) == whole
    finally:
        t.clear_overrides()


@pytest.mark.parametrize("dt,width,tol", WIDTHS, ids=WIDTH_IDS)
@pytest.mark.parametrize("cls", ["GaussianRandomProjection", "SparseRandomProjection"])
def test_fit_keeps_x_on_the_host(z, t, cls, dt, width, tol):
    # The fit reads only the shape of x: an x larger than one storage binding
    # (500 x 12 values against 8,192 bytes) is checked but never uploaded,
    # and draws the components of an unrestricted device; the same x is still
    # refused where it must be (NaN) and by a class whose fit uploads it.
    x = np.random.default_rng(5).standard_normal((500, 12))
    whole = getattr(z, cls)(n_components=40, seed=1)
    whole.fit(arr(x, dt), 500, 12)
    try:
        t.set_override("ZORV_CAP_MAX_BINDING", "8192")
        est = getattr(z, cls)(n_components=40, seed=1)
        est.fit(arr(x, dt), 500, 12)
        assert getattr(est, f"components_{width}")() == getattr(whole, f"components_{width}")()
        assert est.n_components_() == 40
        bad = x.copy()
        bad[499, 11] = np.nan
        with pytest.raises(ValueError, match="Input contains NaN"):
            getattr(z, cls)(n_components=40, seed=1).fit(arr(bad, dt), 500, 12)
        with pytest.raises(ValueError, match="more than the device's largest storage binding"):
            z.PCA(2).fit(arr(x, dt), 500, 12)
    finally:
        t.clear_overrides()


# ---- units: the transform is linear in x, the components are unit-free ----

UNIT_SCALES = {
    np.float32: [1e-30, 1e-20, 1e20, 1e30, 2.0**100, 2.0**-100],
    np.float64: [1e-250, 1e-25, 1e25, 1e250, 2.0**800, 2.0**-800],
}
UNIT_RTOL = {np.float32: 1e-4, np.float64: 1e-10}
PROJECTIONS = [("GaussianRandomProjection", "gaussian_random_projection", {}),
               ("SparseRandomProjection", "sparse_random_projection", {"density": 0.5})]


def range_text(est, dt, kind, what="the products of this data"):
    width = "float32" if dt == np.float32 else "float64"
    hint = "pass float64 or scaled data" if dt == np.float32 else "pass scaled data"
    return f"estimator '{est}': {what} {kind} in {width}: {hint}"


@pytest.mark.parametrize("dt,width,tol", WIDTHS, ids=WIDTH_IDS)
@pytest.mark.parametrize("cls,name,kw", PROJECTIONS, ids=[p[0] for p in PROJECTIONS])
def test_projection_answers_in_every_units(z, cls, name, kw, dt, width, tol):
    # Fitted and queried on data xs: the same components, and the x1
    # transform times s (bit for bit at powers of two: each row is normalised
    # by a power of two, which is exact).
    x = np.random.default_rng(8).normal(size=(30, 6)) * 2.0 + 3.0
    base = getattr(z, cls)(n_components=4, seed=5, **kw)
    base.fit(arr(x, dt), 30, 6)
    comp = getattr(base, f"components_{width}")()
    ref = np.array(getattr(base, f"transform_{width}")(arr(x, dt), 30, 6))
    for s in UNIT_SCALES[dt]:
        est = getattr(z, cls)(n_components=4, seed=5, **kw)
        est.fit(arr(x * s, dt), 30, 6)
        assert getattr(est, f"components_{width}")() == comp, f"x{s:g}"
        got = np.array(getattr(est, f"transform_{width}")(arr(x * s, dt), 30, 6))
        if math.frexp(s)[0] == 0.5:
            assert np.array_equal(got, np.ldexp(ref, math.frexp(s)[1] - 1)), f"x{s:g}"
        else:
            np.testing.assert_allclose(got / s, ref, rtol=0, atol=UNIT_RTOL[dt] * np.abs(ref).max(),
                                       err_msg=f"x{s:g}")


@pytest.mark.parametrize("binding", [None, "256"], ids=["one-block", "blocks"])
def test_projection_near_the_top_of_float32_answers(z, t, binding):
    # Rows of values about 3e38 whose projection (1e38) is in range, beside
    # rows 1e30 times smaller in the same blocks: the sums run on each row
    # normalised by its own power of two, where no partial sum overflows; a
    # row whose answer leaves float32 is the overflow refusal.
    est = z.SparseRandomProjection(n_components=1, density=1.0, seed=2)
    est.fit(arr(np.ones((2, 4)), np.float32), 2, 4)
    c = np.array(est.components_f32())
    assert np.all(np.abs(c) == 1.0)
    rows = np.array([[3e38, 3e38, -3e38, -2e38]] * 40) * c
    rows[::2] /= 1e30
    want = rows.astype(np.float32).astype(np.float64) @ c
    try:
        t.set_override("ZORV_CAP_MAX_BINDING", binding)
        got = est.transform_f32(arr(rows, np.float32), 40, 4)
        np.testing.assert_allclose(got, want, rtol=1e-6)
        over = np.array([[3e38, 3e38, 3e38, -2e38]]) * c
        assert err_text(lambda: est.transform_f32(arr(over, np.float32), 1, 4)) == (
            range_text("sparse_random_projection", np.float32, "overflow"))
    finally:
        t.clear_overrides()


def test_projection_below_the_normal_numbers_is_underflow(z):
    # x = 2^-124 through components ±1/8: the answer ±2^-127 is below
    # float32's normal numbers (refused, not flushed to zero); float64 holds it.
    est = z.SparseRandomProjection(n_components=64, density=1.0, seed=3)
    row = np.array([[2.0**-124, 0.0, 0.0, 0.0]])
    est.fit(arr(row, np.float32), 1, 4)
    assert err_text(lambda: est.transform_f32(arr(row, np.float32), 1, 4)) == (
        range_text("sparse_random_projection", np.float32, "underflow"))
    est.fit(arr(row, np.float64), 1, 4)
    c = np.array(est.components_f64()).reshape(64, 4)
    assert est.transform_f64(arr(row, np.float64), 1, 4) == list(row[0, 0] * c[:, 0])


# Rows bad in their own units among many rows that the host workers move back
# to the user's units: the refusal is that of the first bad row in row order,
# whatever the number of workers, and rows of ordinary values answer x·Rᵀ.
# Row kinds: an overflow (32 values of 3e38 with the signs of component 0:
# 1.2e39) and an underflow (2^-124 through ±1/8: ±2^-127, alone in its row).
ROW_REFUSALS = [
    ({}, None),
    ({19999: "overflow"}, "overflow"),
    ({3000: "overflow", 15000: "underflow"}, "overflow"),
    ({100: "underflow", 19000: "overflow"}, "underflow"),
    ({8191: "underflow", 8192: "overflow"}, "underflow"),
]


@pytest.mark.parametrize("bad,kind", ROW_REFUSALS, ids=[str(sorted(b)) for b, _ in ROW_REFUSALS])
def test_projection_refuses_the_first_bad_row_for_any_worker_count(z, t, bad, kind):
    rows, cols = 20000, 32
    est = z.SparseRandomProjection(n_components=64, density=1.0, seed=4)
    est.fit(arr(np.ones((2, cols)), np.float32), 2, cols)
    c = np.array(est.components_f32()).reshape(64, cols)
    x = np.random.default_rng(9).normal(size=(rows, cols)) * 2.0 ** np.random.default_rng(10).integers(
        -60, 60, size=(rows, 1))
    for r, what in bad.items():
        x[r] = 3e38 * np.sign(c[0]) if what == "overflow" else np.eye(1, cols)[0] * 2.0**-124
    x = x.astype(np.float32)
    want = x.astype(np.float64) @ c.T.astype(np.float64)
    try:
        for units in ("1", "8"):
            t.set_override("ZORV_CPU_UNITS", units)
            if kind is None:
                got = np.array(est.transform_f32(arr(x, np.float32), rows, cols)).reshape(rows, 64)
                scale = np.abs(want).max(axis=1, keepdims=True)
                assert np.all(np.abs(got - want) <= 1e-5 * scale), units
            else:
                assert err_text(lambda: est.transform_f32(arr(x, np.float32), rows, cols)) == (
                    range_text("sparse_random_projection", np.float32, kind)), units
    finally:
        t.clear_overrides()
