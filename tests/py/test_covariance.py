"""EmpiricalCovariance and LedoitWolf against scikit-learn on the values the
model sees, in float32 and float64, the precision also at several scales of
the data, with their error texts, caches and state rules."""
import math

import numpy as np
import pyarrow as pa
import pytest
from recipes import overflow_text
from sklearn import covariance as skc
from sklearn import datasets

WIDTHS = [(np.float32, "f32", 1e-4), (np.float64, "f64", 1e-9)]
WIDTH_IDS = ["f32", "f64"]


def arr(a, dt):
    return pa.array(np.ascontiguousarray(a, dtype=dt).ravel())


def seen(X, dt):
    return np.asarray(X, dtype=dt).astype(np.float64)


def load(name):
    return getattr(datasets, "load_" + name)().data.astype(np.float64)


def close(got, want, tol, what="", scale=None):
    """Equal within tol times the largest entry of `want` (or `scale`)."""
    got, want = np.asarray(got, dtype=np.float64), np.asarray(want, dtype=np.float64)
    if scale is None:
        scale = max(np.max(np.abs(want)), np.finfo(np.float64).tiny)
    np.testing.assert_allclose(got.reshape(want.shape), want, atol=tol * scale, rtol=0, err_msg=what)


def err_text(fn, kind=ValueError):
    with pytest.raises(kind) as info:
        fn()
    return str(info.value)


# (dataset, assume_centered, compare the precision in f32 too: only where cond < 1e3)
EMPIRICAL = [("iris", False, True), ("diabetes", False, True), ("digits", False, False), ("iris", True, True)]


@pytest.mark.parametrize("dt,width,tol", WIDTHS, ids=WIDTH_IDS)
@pytest.mark.parametrize("name,centered,f32_precision", EMPIRICAL,
                         ids=[f"{e[0]}{'-centered' if e[1] else ''}" for e in EMPIRICAL])
def test_empirical_agrees_with_sklearn(z, name, centered, f32_precision, dt, width, tol):
    X = seen(load(name), dt)
    n, d = X.shape
    ref = skc.EmpiricalCovariance(assume_centered=centered).fit(X)
    est = z.EmpiricalCovariance(assume_centered=centered)
    est.fit(arr(X, dt), n, d)
    assert est.is_fitted() and est.dtype() == width
    close(getattr(est, f"covariance_{width}")(), ref.covariance_, tol, "covariance")
    # Means at rounding level (standardised columns) compare on the data's scale.
    close(getattr(est, f"location_{width}")(), ref.location_, tol, "location", np.abs(X).max())
    if width == "f64" or f32_precision:
        close(getattr(est, f"precision_{width}")(), ref.precision_, tol, "precision")


def exact_spread():
    """Eight rows whose covariance is exact in f32: columns a = ±1 and b = ±2⁻¹⁰,
    uncorrelated, and a copy of a. Eigenvalues 2, 2⁻²⁰ (5e-7 of the largest,
    resolved exactly) and 0 (the duplicate)."""
    a = np.array([1.0, 1.0, -1.0, -1.0] * 2)
    b = np.array([1.0, -1.0, 1.0, -1.0] * 2) * 2.0 ** -10
    return np.column_stack([a, b, a])


# The precision is a pseudo-inverse that drops only eigen-directions that are
# zero to the working precision, |λ| ≤ p·eps·max|λ| (as NumPy's and SciPy's
# pseudo-inverses do), whatever the data's units: on raw wine (covariance
# condition 1.2e7) in f64 it is the inverse (scikit-learn's within 1e-9 of its
# largest entry, C·P = I within 1e-8); on exact_spread in both widths the
# 5e-7 direction is inverted and the duplicate's dropped, within 1e-4 (f32) /
# 1e-9 (f64) of scikit-learn's, the duplicate pair's block to its own scale.
# Raw wine is out of f32's reach:
# its f32 covariance resolves no eigenvalue below ~1e-6 of the largest.
PRECISION_CASES = [("wine", load, "f64"), ("exact_spread", lambda _: exact_spread(), "f32"),
                   ("exact_spread", lambda _: exact_spread(), "f64")]


@pytest.mark.parametrize("scale", [1e-8, 1.0, 1e8], ids=["x1e-8", "x1", "x1e8"])
@pytest.mark.parametrize("name,make,width", PRECISION_CASES, ids=[f"{c[0]}-{c[2]}" for c in PRECISION_CASES])
def test_precision_does_not_depend_on_units(z, name, make, width, scale):
    dt = np.float32 if width == "f32" else np.float64
    X = seen(make(name) * scale, dt)
    n, d = X.shape
    ref = skc.EmpiricalCovariance().fit(X)
    est = z.EmpiricalCovariance()
    est.fit(arr(X, dt), n, d)
    P = np.array(getattr(est, f"precision_{width}")()).reshape(d, d)
    C = np.array(getattr(est, f"covariance_{width}")()).reshape(d, d)
    tol = 1e-4 if width == "f32" else 1e-9
    if name == "wine":
        close(P, ref.precision_, tol, "precision")
        assert np.abs(C @ P - np.eye(d)).max() <= 1e-8
    else:
        # The 2⁻²⁰ direction's 1/λ, and beside it the duplicate pair's 1/4 to
        # its own scale.
        close(P, ref.precision_, tol, "precision")
        assert P[1, 1] > 1e5 / scale ** 2
        pair = np.ix_([0, 2], [0, 2])
        np.testing.assert_allclose(P[pair], ref.precision_[pair], rtol=tol, atol=0, err_msg="duplicate pair")


@pytest.mark.parametrize("dt,width,tol", WIDTHS, ids=WIDTH_IDS)
@pytest.mark.parametrize("name", ["iris", "wine", "digits", "breast_cancer"])
def test_ledoit_wolf_agrees_with_sklearn(z, name, dt, width, tol):
    X = seen(load(name), dt)
    n, d = X.shape
    ref = skc.LedoitWolf().fit(X)
    est = z.LedoitWolf()
    est.fit(arr(X, dt), n, d)
    assert abs(est.shrinkage_() - ref.shrinkage_) <= 1e-9 * max(1.0, ref.shrinkage_) * (1e4 if width == "f32" else 1)
    close(getattr(est, f"covariance_{width}")(), ref.covariance_, tol, "covariance")
    close(getattr(est, f"location_{width}")(), ref.location_, tol, "location", np.abs(X).max())


def test_ledoit_wolf_same_bits_for_every_thread_count(z, t):
    X = load("breast_cancer")
    out = []
    try:
        for units in ("1", "3", "8"):
            t.set_override("ZORV_CPU_UNITS", units)
            est = z.LedoitWolf()
            est.fit(arr(X, np.float64), *X.shape)
            out.append((est.shrinkage_(), est.covariance_f64()))
    finally:
        t.clear_overrides()
    assert out[0] == out[1] == out[2]


def test_ledoit_wolf_edge_cases(z):
    # Centred, and all columns constant: shrinkage 0 and a zero covariance.
    est = z.LedoitWolf(assume_centered=True)
    X = np.array([[1.0, 2.0], [3.0, -1.0], [0.5, 0.5]])
    est.fit(arr(X, np.float64), 3, 2)
    ref = skc.LedoitWolf(assume_centered=True).fit(X)
    assert est.location_f64() == [0.0, 0.0]
    close(est.covariance_f64(), ref.covariance_, 1e-12)
    est = z.LedoitWolf()
    est.fit(arr(np.tile([[4.0, -2.0, 7.0]], (5, 1)), np.float64), 5, 3)
    assert est.shrinkage_() == 0.0 and est.covariance_f64() == [0.0] * 9
    assert est.location_f64() == [4.0, -2.0, 7.0]
    # More than 64 features fit: no eigen-decomposition is involved.
    Xw = np.random.default_rng(1).standard_normal((80, 70))
    est.fit(arr(Xw, np.float64), 80, 70)
    assert abs(est.shrinkage_() - skc.LedoitWolf().fit(Xw).shrinkage_) < 1e-9


def test_empirical_precision_rules(z, t):
    # Small variances keep their precision (the cut-off is relative only).
    X = np.random.default_rng(2).standard_normal((50, 3)) * 1e-6
    est = z.EmpiricalCovariance()
    est.fit(arr(X, np.float64), 50, 3)
    close(est.precision_f64(), np.linalg.inv(np.cov(X, rowvar=False, bias=True)), 1e-8)
    # A constant feature: its direction is dropped, not inverted.
    Xc = np.column_stack([X[:, :2], np.full(50, 3.0)])
    est.fit(arr(Xc, np.float64), 50, 3)
    close(est.precision_f64(), skc.EmpiricalCovariance().fit(Xc).precision_, 1e-8)
    # The eigen tiles in device memory give the same precision.
    X = load("iris")
    est.fit(arr(X, np.float64), 150, 4)
    shared = est.precision_f64()
    try:
        for limit in ("40000", "16000"):
            t.set_override("ZORV_CAP_MAX_SHARED", limit)
            spilled = z.EmpiricalCovariance()
            spilled.fit(arr(X, np.float64), 150, 4)
            assert spilled.precision_f64() == shared, limit
    finally:
        t.clear_overrides()


def test_errors_and_state(z):
    msg = "{} is not fitted yet: call `fit` before `{}`"
    emp, lw = z.EmpiricalCovariance(), z.LedoitWolf()
    for est, name, attrs in [(emp, "empirical_covariance", ["covariance_", "location_", "precision_"]),
                             (lw, "ledoit_wolf", ["covariance_", "location_"])]:
        assert not est.is_fitted() and est.dtype() is None
        for a in attrs:
            for w in ("f32", "f64"):
                assert err_text(getattr(est, f"{a[:-1]}_{w}")) == msg.format(name, f"{a} ({w})")
    assert err_text(lw.shrinkage_) == msg.format("ledoit_wolf", "shrinkage_")
    X = load("iris")
    # 65 features: refused with the precision (the eigen-decomposition's limit), fitted without.
    Xw = np.random.default_rng(3).standard_normal((100, 65))
    text = err_text(lambda: emp.fit(arr(Xw, np.float32), 100, 65))
    assert text == ("estimator 'empirical_covariance': the precision takes at most 64 columns, got 65 "
                    "(store_precision=False fits without it)")
    nop = z.EmpiricalCovariance(store_precision=False)
    nop.fit(arr(Xw, np.float32), 100, 65)
    assert err_text(nop.precision_f32) == (
        "empirical_covariance keeps no precision_: it was made with store_precision=False, which fits the covariance "
        "alone (make it with store_precision=True to read the precision)")
    # Width rules, shape errors and a failed fit keeping the earlier one.
    emp.fit(arr(X, np.float32), 150, 4)
    lw.fit(arr(X, np.float32), 150, 4)
    assert emp.dtype() == "f32"
    other = "{} was fitted as f32; the f64 accessor does not apply \u2014 call the f32 accessor instead"
    for est, name, attrs in [(emp, "empirical_covariance", ["covariance_", "location_", "precision_"]),
                             (lw, "ledoit_wolf", ["covariance_", "location_"])]:
        for a in attrs:
            assert err_text(getattr(est, f"{a[:-1]}_f64")) == other.format(name)
    assert isinstance(lw.shrinkage_(), float)
    before = emp.covariance_f32()
    assert emp.covariance_f32() == before  # the cached copy
    shape = "estimator primitive error: primitive 'x' shape mismatch: rows({}) * cols({}) = {} != len({})"
    for est in (emp, lw):
        assert err_text(lambda: est.fit(arr(X, np.float64), 150, 5)) == shape.format(150, 5, 750, 600)
        assert err_text(lambda: est.fit(arr(X, np.float64), 0, 4)) == shape.format(0, 4, 0, 600)
        assert err_text(lambda: est.fit(arr(X[:0], np.float64), 0, 4)) == "x has no rows"
        assert est.dtype() == "f32"
    assert emp.covariance_f32() == before
    with pytest.raises(TypeError, match="store_precision"):
        z.EmpiricalCovariance(store_precision=1)
    with pytest.raises(TypeError):
        emp.fit(pa.array([1, 2, 3, 4]), 1, 4)



# Finite data whose products overflow the width: f32 past about 1e19, f64 past about 1e154.
OVERFLOW_SCALE = [(np.float32, 1e20), (np.float64, 1e160)]


@pytest.mark.parametrize("dt,scale", OVERFLOW_SCALE, ids=["f32", "f64"])
@pytest.mark.parametrize("make,name", [(lambda z: z.EmpiricalCovariance(), "empirical_covariance"),
                                       (lambda z: z.EmpiricalCovariance(store_precision=False), "empirical_covariance"),
                                       (lambda z: z.LedoitWolf(), "ledoit_wolf")], ids=["emp", "emp-no-precision", "lw"])
def test_overflowing_products_are_refused(z, make, name, dt, scale):
    X = load("iris")
    est = make(z)
    assert err_text(lambda: est.fit(arr(X * scale, dt), 150, 4)) == overflow_text(name, dt)
    assert not est.is_fitted()
    # A fitted object keeps its fit.
    est.fit(arr(X, dt), 150, 4)
    w = "f32" if dt == np.float32 else "f64"
    before = getattr(est, "covariance_" + w)()
    assert err_text(lambda: est.fit(arr(X * scale, dt), 150, 4)) == overflow_text(name, dt)
    assert getattr(est, "covariance_" + w)() == before


def test_one_sample_and_zero_input(z):
    est = z.EmpiricalCovariance()
    est.fit(arr([[1.0, 2.0, 3.0]], np.float64), 1, 3)
    assert est.location_f64() == [1.0, 2.0, 3.0]
    assert est.covariance_f64() == [0.0] * 9 and est.precision_f64() == [0.0] * 9
    est.fit(arr(np.zeros((4, 2)), np.float32), 4, 2)
    assert est.covariance_f32() == [0.0] * 4 and est.precision_f32() == [0.0] * 4


# ---- units: x -> s x moves the covariance by s^2, the location by s, the
# precision by s^-2 and leaves the shrinkage -------------------------------

UNIT_SCALES = {
    np.float32: [1e-30, 1e-20, 1e20, 1e30, 2.0**100, 2.0**-100, 2.0**40, 2.0**-40],
    np.float64: [1e-250, 1e-25, 1e25, 1e250, 2.0**800, 2.0**-800, 2.0**300, 2.0**-300],
}
UNIT_RTOL = {np.float32: 1e-4, np.float64: 1e-10}
# What each class answers, in the order its fit judges them, with the power
# of the units each carries.
UNIT_ANSWERS = {
    "EmpiricalCovariance": [("covariance", 2), ("location", 1), ("precision", -2)],
    "LedoitWolf": [("covariance", 2), ("location", 1), ("shrinkage", 0)],
}


def range_text(est, dt, kind, what="the products of this data"):
    width = "float32" if dt == np.float32 else "float64"
    hint = "pass float64 or scaled data" if dt == np.float32 else "pass scaled data"
    return f"estimator '{est}': {what} {kind} in {width}: {hint}"


def rescaled(values, s, power):
    """values x s^power in long double (whose exponent range holds every case
    of the table), as an array."""
    return np.asarray(values, dtype=np.longdouble) * np.longdouble(s) ** power


def out_of_range(v, dt):
    """'overflow', 'underflow' or None for values v (long double) in width dt:
    past the largest finite, or a non-zero value below the smallest normal
    that is not noise under the rounding of the largest."""
    info = np.finfo(dt)
    a = np.abs(v)
    if np.any(a > info.max):
        return "overflow"
    small = (a > 0) & (a < info.tiny) & (a > a.max() * np.longdouble(info.eps))
    return "underflow" if np.any(small) else None


def unit_data():
    rng = np.random.default_rng(11)
    x = rng.normal(size=(60, 4)) * [1.0, 2.0, 0.5, 3.0] + [1.0, -2.0, 3.0, 0.0]
    return x + 0.4 * x[:, [1]]  # correlated columns


def answers(est, name, w):
    out = {}
    for attr, _ in UNIT_ANSWERS[name]:
        v = est.shrinkage_() if attr == "shrinkage" else getattr(est, f"{attr}_{w}")()
        out[attr] = np.atleast_1d(np.asarray(v, dtype=np.float64))
    return out


@pytest.mark.parametrize("dt,width,tol", WIDTHS, ids=WIDTH_IDS)
@pytest.mark.parametrize("name,est_name", [("EmpiricalCovariance", "empirical_covariance"),
                                           ("LedoitWolf", "ledoit_wolf")])
def test_answers_follow_the_units_or_refuse_with_the_range(z, name, est_name, dt, width, tol):
    # At every scale of the table the fit gives the x1 answer rescaled (bit
    # for bit at powers of two: the scaling is exact), or, where a rescaled
    # answer leaves the width, the range refusal of the first value out of
    # range, leaving the object as it was.
    x = unit_data()
    n, d = x.shape
    base = getattr(z, name)()
    base.fit(arr(x, dt), n, d)
    ref = answers(base, name, width)
    for s in UNIT_SCALES[dt]:
        want = {attr: rescaled(ref[attr], s, p) for attr, p in UNIT_ANSWERS[name]}
        kind = next((k for k in (out_of_range(want[a], dt) for a, _ in UNIT_ANSWERS[name]) if k), None)
        est = getattr(z, name)()
        if kind:
            assert err_text(lambda: est.fit(arr(x * s, dt), n, d)) == range_text(est_name, dt, kind), f"x{s:g}"
            assert not est.is_fitted()
            continue
        est.fit(arr(x * s, dt), n, d)
        got = answers(est, name, width)
        exact = math.frexp(s)[0] == 0.5
        for attr, _ in UNIT_ANSWERS[name]:
            w = want[attr].astype(np.float64)
            if exact:
                assert np.array_equal(got[attr], w), f"x{s:g} {attr}"
            else:
                close(got[attr], w, UNIT_RTOL[dt], f"x{s:g} {attr}")


@pytest.mark.parametrize("name,est_name", [("EmpiricalCovariance", "empirical_covariance"),
                                           ("LedoitWolf", "ledoit_wolf")])
@pytest.mark.parametrize("dt,s", [(np.float32, 1e-25), (np.float64, 1e-200)], ids=["f32", "f64"])
def test_covariance_below_the_width_is_underflow_not_zeros(z, name, est_name, dt, s):
    # Data x1e-25 in f32 (covariance ~1e-50) and x1e-200 in f64 (~1e-400,
    # below even the subnormals): refused as underflow; a fitted object keeps
    # its fit.
    x = unit_data()
    n, d = x.shape
    w = "f32" if dt == np.float32 else "f64"
    est = getattr(z, name)()
    assert err_text(lambda: est.fit(arr(x * s, dt), n, d)) == range_text(est_name, dt, "underflow")
    assert not est.is_fitted()
    est.fit(arr(x, dt), n, d)
    before = getattr(est, f"covariance_{w}")()
    assert err_text(lambda: est.fit(arr(x * s, dt), n, d)) == range_text(est_name, dt, "underflow")
    assert getattr(est, f"covariance_{w}")() == before


def test_mixed_column_units_agree_with_sklearn(z):
    # One column x1e-30, another x1e30 (f64): the data's span is within the
    # normalising band, so the fit sees it normalised as a whole; the answers
    # are scikit-learn's (its f64 arithmetic holds these products).
    x = unit_data() * [1e-30, 1e30, 1.0, 1.0]
    n, d = x.shape
    emp = z.EmpiricalCovariance()
    emp.fit(arr(x, np.float64), n, d)
    ref = skc.EmpiricalCovariance().fit(x)
    C = np.array(emp.covariance_f64()).reshape(d, d)
    # Each entry to the rounding of its own variances.
    bound = 1e-10 * np.sqrt(np.outer(np.diag(ref.covariance_), np.diag(ref.covariance_)))
    assert np.all(np.abs(C - ref.covariance_) <= bound)
    np.testing.assert_allclose(emp.location_f64(), ref.location_, rtol=1e-12)
    # The precision drops the direction whose eigenvalue is below d·eps of the
    # largest, as scikit-learn's pinvh does.
    close(emp.precision_f64(), ref.precision_, 1e-9, "precision")
    lw = z.LedoitWolf()
    lw.fit(arr(x, np.float64), n, d)
    ref = skc.LedoitWolf().fit(x)
    assert lw.shrinkage_() == pytest.approx(ref.shrinkage_, rel=1e-10)
    close(lw.covariance_f64(), ref.covariance_, 1e-10, "covariance")
    np.testing.assert_allclose(lw.location_f64(), ref.location_, rtol=1e-12)


def ledoit_wolf_long_double(x):
    """scikit-learn's Ledoit-Wolf formulas in long double, whose exponent range
    holds the fourth powers of values that double's does not."""
    x = np.asarray(x, dtype=np.longdouble)
    n, p = x.shape
    xc = x - x.sum(axis=0) / n
    emp = xc.T @ xc / n
    x2 = xc ** 2
    trace = x2.sum(axis=0) / n
    mu = trace.sum() / p
    beta_ = (x2.T @ x2).sum()
    delta_ = ((xc.T @ xc) ** 2).sum() / n ** 2
    beta = (beta_ / n - delta_) / (p * n)
    delta = (delta_ - 2 * mu * trace.sum() + p * mu ** 2) / p
    beta = min(beta, delta)
    shrink = np.longdouble(0) if beta == 0 else beta / delta
    cov = (1 - shrink) * emp
    cov[np.diag_indices(p)] += shrink * mu
    return float(shrink), cov.astype(np.float64)


def test_ledoit_wolf_on_data_spanning_past_the_band(z):
    # Columns x1e-100 and x1e-190 (f64): a span past the normalising band, so
    # the data come as given; the sums still run on normalised centred values,
    # where double holds the fourth powers (1e-400 as given), and the answer
    # is the long-double one.
    x = unit_data()[:, :3] * [1e-100, 1e-190, 1e-100]
    n, d = x.shape
    lw = z.LedoitWolf()
    lw.fit(arr(x, np.float64), n, d)
    shrink, cov = ledoit_wolf_long_double(x)
    assert 0.0 < shrink < 1.0
    assert lw.shrinkage_() == pytest.approx(shrink, rel=1e-10)
    close(lw.covariance_f64(), cov, 1e-10, "covariance")
