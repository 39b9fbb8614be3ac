"""Least squares as accurate as its width allows: LinearRegression's fitted
predictions against the exact least-squares fit of the same data (rational
arithmetic), within three times the error of LAPACK's gelsd in the same width
(through SciPy) plus 1e-6·std(y) (f32) or 1e-10·std(y) (f64), on designs
whose column-scaled condition number runs up to 1e3 (f32) and 1e6 (f64): both
routes (at most 256 rows: SVD; more: Gram), every device path of the f32 Gram
route, with and without an intercept; designs whose columns' means are
large against their spread, fitted with an intercept on both routes; and a
table of designs mixing units 1e-3 .. 1e3, means up to 40 (or thousands of
spreads) and condition numbers on every path, with and without offsets."""
import math
from fractions import Fraction
from functools import lru_cache

import numpy as np
import pytest
import scipy.linalg as sl
from recipes import arr

F32, F64 = np.float32, np.float64
LD = np.longdouble
COLS = 6
SLACK = {F32: 1e-6, F64: 1e-10}


def width(dt):
    return "f32" if dt == F32 else "f64"


# ---- exact least squares ---------------------------------------------------------------

def _as_integers(a):
    """A float matrix as integers over a power of two per column: a = B / L."""
    cols = []
    for column in np.asarray(a, dtype=F64).T:
        ratios = [float(v).as_integer_ratio() for v in column]
        den = max(q for _, q in ratios)
        cols.append(([p * (den // q) for p, q in ratios], den))
    return cols


def exact_predictions(X, y, fit_intercept):
    """The predictions of the exact least-squares fit of X, y (full column rank
    with the ones column when fit_intercept), rounded to double: the normal
    equations of the data as integers solved in fractions."""
    A = np.column_stack([X, np.ones(len(y))]) if fit_intercept else X
    cols = _as_integers(A)
    (yi, yden), = _as_integers(y[:, None])
    p = len(cols)
    # A = B·diag(1/L), y = N/K: A·w = y in least squares is B·v = N with
    # w = L·v/K, and the fitted values are B·v/K.
    rows = [[Fraction(sum(a * b for a, b in zip(cols[i][0], cols[j][0]))) for j in range(p)] +
            [Fraction(sum(a * b for a, b in zip(cols[i][0], yi)))] for i in range(p)]
    for c in range(p):
        for r in range(c + 1, p):
            f = rows[r][c] / rows[c][c]
            for k in range(c, p + 1):
                rows[r][k] -= f * rows[c][k]
    v = [Fraction(0)] * p
    for c in range(p - 1, -1, -1):
        v[c] = (rows[c][p] - sum(rows[c][k] * v[k] for k in range(c + 1, p))) / rows[c][c]
    den = math.lcm(*(vc.denominator for vc in v))
    num = [vc.numerator * (den // vc.denominator) for vc in v]
    return np.array([float(Fraction(sum(b[i] * n for (b, _), n in zip(cols, num)), den * yden))
                     for i in range(len(y))])


# ---- designs ---------------------------------------------------------------------------

def column_scaled_cond(X, fit_intercept):
    """The condition number of the design (centred with an intercept) with its
    columns scaled to unit norm."""
    A = X.astype(F64)
    if fit_intercept:
        A = A - A.mean(0)
    return np.linalg.cond(A / np.linalg.norm(A, axis=0))


def _raw(rows, spread, fit_intercept, seed):
    """Columns u·diag(1 .. 10^-spread)·vᵀ (u orthonormal, centred with an
    intercept), offset with an intercept, in units 10^-2 .. 10^2 apart."""
    rng = np.random.default_rng(seed)
    u = rng.standard_normal((rows, COLS))
    if fit_intercept:
        u -= u.mean(0)
    u = np.linalg.qr(u)[0]
    v = np.linalg.qr(rng.standard_normal((COLS, COLS)))[0]
    z = u @ np.diag(np.logspace(0, -spread, COLS)) @ v.T * np.sqrt(rows)
    offsets = rng.uniform(-3.0, 3.0, COLS) if fit_intercept else 0.0
    return (z + offsets) * 10.0 ** rng.uniform(-2.0, 2.0, COLS)


@lru_cache(maxsize=None)
def case(rows, cond, fit_intercept, dt):
    """(X, y, exact predictions, gelsd's error / std(y), the design's condition
    number) of a design in width dt whose column-scaled condition number is
    just under `cond`. The target: a signal of unit-sized weights of the
    unit-norm columns, noise of 0.3 of its spread and an offset of 5."""
    seed = rows * 7 + int(np.log10(cond) * 10) + 3 * fit_intercept + (dt == F32)
    lo, hi = 0.0, np.log10(cond) + 1.0
    for _ in range(40):
        mid = 0.5 * (lo + hi)
        if column_scaled_cond(_raw(rows, mid, fit_intercept, seed).astype(dt), fit_intercept) < cond:
            lo = mid
        else:
            hi = mid
    X = _raw(rows, lo, fit_intercept, seed).astype(dt)
    rng = np.random.default_rng(seed + 1)
    X64 = X.astype(F64)
    signal = X64 @ (rng.standard_normal(COLS) * np.sqrt(rows) / np.linalg.norm(X64, axis=0))
    y = (signal + 0.3 * signal.std() * rng.standard_normal(rows) + 5.0).astype(dt)
    ref = exact_predictions(X, y, fit_intercept)
    return X, y, ref, gelsd_error(X, y, ref, fit_intercept), column_scaled_cond(X, fit_intercept)


def prediction_error(X, y, coef, intercept, ref):
    """max |X·coef + intercept − ref| / std(y), the predictions formed in long double."""
    pred = X.astype(LD) @ np.asarray(coef, dtype=LD) + LD(intercept)
    return float(np.abs(pred.astype(F64) - ref).max() / y.astype(F64).std())


def gelsd_error(X, y, ref, fit_intercept):
    """The error of gelsd in the data's width on [X, 1] (or X), the better of
    the data as given and of its columns scaled by the powers of two nearest
    their norms (the same problem, exactly; gelsd's cut-off and its normwise
    rounding depend on the columns' units)."""
    dt = X.dtype.type
    A = np.column_stack([X, np.ones(len(y), dtype=dt)]) if fit_intercept else X
    best = np.inf
    for k in (np.zeros(A.shape[1], dtype=int), -np.round(np.log2(np.linalg.norm(A.astype(F64), axis=0))).astype(int)):
        w = sl.lstsq(np.ldexp(A, k).astype(dt), y, lapack_driver="gelsd")[0].astype(F64)
        w = np.ldexp(w, k)
        coef, icpt = (w[:-1], w[-1]) if fit_intercept else (w, 0.0)
        best = min(best, prediction_error(X, y, coef, icpt, ref))
    return best


# ---- the table -------------------------------------------------------------------------

# 120 rows take the SVD route, 300 the Gram route; the f32 Gram route's device
# paths: f64 sums ("wide"), pairs of floats (float64 hidden) and plain f32
# sums (the loop budget lowered as well).
PATHS = {"svd": (120, {}), "gram": (300, {}), "gram-pair": (300, {"ZORV_CAP_F64": "0"}),
         "gram-plain": (300, {"ZORV_CAP_F64": "0", "ZORV_CAP_LOOP_BUDGET": "1000"})}
CONDS = {F32: [3.0, 30.0, 300.0, 950.0], F64: [3.0, 1e2, 1e4, 1e5, 9.5e5]}
CASES = [(dt, path, fi, cond) for dt in (F32, F64) for path in (PATHS if dt == F32 else ["svd", "gram"])
         for fi in (True, False) for cond in CONDS[dt]]


def fit(z, t, X, y, dt, fit_intercept, overrides):
    """The weights and intercept of zorv's fit of X, y in width dt, under the path's overrides."""
    est = z.LinearRegression(fit_intercept=fit_intercept)
    try:
        for key, value in overrides.items():
            t.set_override(key, value)
        assert est.fit(arr(X, dt), arr(y, dt), X.shape[0], X.shape[1]) is None
    finally:
        for key in overrides:
            t.set_override(key, None)
    w = width(dt)
    return getattr(est, "coef_" + w)(), getattr(est, "intercept_" + w)()


@pytest.mark.parametrize("dt,path,fit_intercept,cond", CASES,
                         ids=[f"{width(d)}-{p}-{'icpt' if f else 'origin'}-cond{c:g}" for d, p, f, c in CASES])
def test_least_squares_within_three_times_gelsd_of_the_exact_fit(z, t, dt, path, fit_intercept, cond):
    rows, overrides = PATHS[path]
    X, y, ref, gelsd, got_cond = case(rows, cond, fit_intercept, dt)
    assert 0.9 * cond < got_cond < cond
    coef, icpt = fit(z, t, X, y, dt, fit_intercept, overrides)
    if not fit_intercept:
        assert icpt == 0.0
    err = prediction_error(X, y, coef, icpt, ref)
    assert err <= 3.0 * gelsd + SLACK[dt], f"zorv {err:.3g}, gelsd {gelsd:.3g}"


# A repeated column (column 1 again, last) beside the same designs: the fitted
# values are those of the design without it, to the same bound, and the
# minimum-norm answer of the column-scaled design splits the weight of the
# pair evenly; refinement keeps the cut direction cut.
REPEATED = [(dt, path, fi) for dt in (F32, F64) for path in (PATHS if dt == F32 else ["svd", "gram"])
            for fi in (True, False)]
REPEATED_COND = {F32: 300.0, F64: 1e4}


@pytest.mark.parametrize("dt,path,fit_intercept", REPEATED,
                         ids=[f"{width(d)}-{p}-{'icpt' if f else 'origin'}" for d, p, f in REPEATED])
def test_a_repeated_column_keeps_the_minimum_norm_answer(z, t, dt, path, fit_intercept):
    rows, overrides = PATHS[path]
    X, y, ref, gelsd, _ = case(rows, REPEATED_COND[dt], fit_intercept, dt)
    X2 = np.column_stack([X, X[:, 1]])
    coef, icpt = fit(z, t, X2, y, dt, fit_intercept, overrides)
    coef = np.array(coef)
    assert prediction_error(X2, y, coef, icpt, ref) <= 3.0 * gelsd + SLACK[dt]
    assert coef[COLS] == pytest.approx(coef[1], rel=1e-4 if dt == F32 else 1e-9)


# Columns whose means are large against their spread: column j is s_j·(o_j + z_j),
# the units s_j log-spaced over 1e-3 .. 1e3, z correlated noise of unit spread (a
# unit-norm condition number near 100 after centring), the offsets o_j drawn from
# offset·[0.5, 3); the target X·w + 1 plus a little noise, w_j of size 1/s_j, so that
# its mean is large against its spread too while the intercept stays near 1. Means
# found to eps of their own size leave the centred data a constant of eps·offset,
# which an intercept from them passes to every prediction. 200 rows take the SVD
# route, 2,000 the Gram route on each of its device paths. gelsd's reference is the
# better of gelsd on [X, 1] (whose error grows with the offsets) and on the data
# centred in double.
OFFSET_COLS = 8
OFFSET_ROWS = {"svd": 200, "gram": 2000, "gram-pair": 2000, "gram-plain": 2000}
OFFSET_CASES = [(path, offset, seed) for path in OFFSET_ROWS for offset in (1.0, 300.0) for seed in (0, 1)]


@lru_cache(maxsize=None)
def offset_case(rows, offset, seed):
    """(X, y, exact predictions, gelsd's error / std(y)) in float32 of the design above."""
    rng = np.random.default_rng(1000 + 10 * seed + int(offset))
    u = rng.standard_normal((rows, OFFSET_COLS))
    u = np.linalg.qr(u - u.mean(0))[0]
    v = np.linalg.qr(rng.standard_normal((OFFSET_COLS, OFFSET_COLS)))[0]
    z = u @ np.diag(np.logspace(0, -2, OFFSET_COLS)) @ v.T
    z /= z.std(0)
    units = np.logspace(-3, 3, OFFSET_COLS)
    X = (units * (offset * rng.uniform(0.5, 3.0, OFFSET_COLS) + z)).astype(F32)
    signal = X.astype(F64) @ (rng.standard_normal(OFFSET_COLS) / units)
    y = (signal + 1.0 + 0.01 * signal.std() * rng.standard_normal(rows)).astype(F32)
    ref = exact_predictions(X, y, True)
    return X, y, ref, min(gelsd_error(X, y, ref, True), gelsd_centred_error(X, y, ref))


def gelsd_centred_error(X, y, ref):
    """The error of gelsd in the data's width on X and y less their means (the
    differences and means taken in double, rounded once to the width), its columns
    scaled by the powers of two nearest their norms, with the intercept of the
    double means rounded to the width."""
    dt = X.dtype.type
    mx, my = X.astype(F64).mean(0), y.astype(F64).mean()
    xc, yc = (X.astype(F64) - mx).astype(dt), (y.astype(F64) - my).astype(dt)
    k = -np.round(np.log2(np.linalg.norm(xc.astype(F64), axis=0))).astype(int)
    w = sl.lstsq(np.ldexp(xc, k).astype(dt), yc, lapack_driver="gelsd")[0].astype(F64)
    coef = np.ldexp(w, k).astype(dt)
    return prediction_error(X, y, coef, dt(my - mx @ coef.astype(F64)), ref)


@pytest.mark.parametrize("path,offset,seed", OFFSET_CASES, ids=[f"{p}-offset{o:g}-{s}" for p, o, s in OFFSET_CASES])
def test_offset_columns_with_an_intercept_within_three_times_gelsd(z, t, path, offset, seed):
    rows = OFFSET_ROWS[path]
    X, y, ref, gelsd = offset_case(rows, offset, seed)
    assert column_scaled_cond(X, True) < 1e3
    coef, icpt = fit(z, t, X, y, F32, True, PATHS[path][1])
    err = prediction_error(X, y, coef, icpt, ref)
    assert err <= 3.0 * gelsd + SLACK[F32], f"zorv {err:.3g}, gelsd {gelsd:.3g}"


# Columns whose means are large against their spreads, in units far apart, at
# column-scaled condition numbers up to 950: column j is m_j + s_j·z_j, the
# spreads s_j log-spaced over 1e-3 .. 1e3 in a shuffled order, z correlated noise
# of unit spread. The means: 1 .. 40 in size whatever the spread ("means-40": the
# column in units of 1e-3 varies in its last few hundred ulps), of order 1
# ("means-1"), 1,500 .. 9,000 spreads of their own column ("offsets-3000"), or
# none ("centred", fitted with and without an intercept). The target: unit-sized
# shares of every column, 1 and a little noise. A column whose spread is a few
# hundred ulps of its mean is a direction of the data like any other: a test of
# "constant to rounding" at the f32 width drops it (0.1 to 1·std(y) off); means
# formed in f32 leave each centred column a constant that the solve without
# intercept takes as a direction (past the bound from offsets of some thousand
# spreads at condition numbers of some hundreds). gelsd's reference as for the
# offset designs above.
MIXED_COLS = 8
MIXED_ROWS = {"svd": 120, "gram": 2000, "gram-pair": 2000, "gram-plain": 2000}
MIXED_KINDS = ["means-40", "means-1", "offsets-3000", "centred"]
MIXED_CONDS = [3.0, 100.0, 950.0]
MIXED_CASES = [(path, kind, fi, cond) for path in MIXED_ROWS for kind in MIXED_KINDS
               for fi in ((True, False) if kind == "centred" else (True,)) for cond in MIXED_CONDS]


def _mixed_x(rows, kind, spread, fit_intercept):
    rng = np.random.default_rng([rows, MIXED_KINDS.index(kind), fit_intercept])
    u = rng.standard_normal((rows, MIXED_COLS))
    u = np.linalg.qr(u - u.mean(0) if fit_intercept else u)[0]
    v = np.linalg.qr(rng.standard_normal((MIXED_COLS, MIXED_COLS)))[0]
    z = u @ np.diag(np.logspace(0, -spread, MIXED_COLS)) @ v.T
    z /= np.sqrt((z ** 2).mean(0))
    units = rng.permutation(np.logspace(-3, 3, MIXED_COLS))
    sign = rng.choice([-1.0, 1.0], MIXED_COLS)
    means = {"means-40": rng.uniform(1.0, 40.0, MIXED_COLS), "means-1": rng.uniform(0.5, 3.0, MIXED_COLS),
             "offsets-3000": 3000.0 * rng.uniform(0.5, 3.0, MIXED_COLS) * units,
             "centred": np.zeros(MIXED_COLS)}[kind]
    return (sign * means + units * z).astype(F32), units


@lru_cache(maxsize=None)
def mixed_case(rows, kind, fit_intercept, cond):
    """(X, y, exact predictions, gelsd's error / std(y), the condition number) in
    float32 of the design above whose column-scaled condition number is just
    under `cond`."""
    lo, hi = 0.0, np.log10(cond) + 1.0
    for _ in range(40):
        mid = 0.5 * (lo + hi)
        if column_scaled_cond(_mixed_x(rows, kind, mid, fit_intercept)[0], fit_intercept) < cond:
            lo = mid
        else:
            hi = mid
    X, units = _mixed_x(rows, kind, lo, fit_intercept)
    rng = np.random.default_rng([rows, MIXED_KINDS.index(kind), int(cond)])
    signal = X.astype(F64) @ (rng.standard_normal(MIXED_COLS) / units)
    spread = signal.std() if fit_intercept else np.sqrt((signal ** 2).mean())
    y = (signal + 1.0 + 0.01 * spread * rng.standard_normal(rows)).astype(F32)
    ref = exact_predictions(X, y, fit_intercept)
    gelsd = gelsd_error(X, y, ref, fit_intercept)
    if fit_intercept:
        gelsd = min(gelsd, gelsd_centred_error(X, y, ref))
    return X, y, ref, gelsd, column_scaled_cond(X, fit_intercept)


@pytest.mark.parametrize("path,kind,fit_intercept,cond", MIXED_CASES,
                         ids=[f"{p}-{k}-{'icpt' if f else 'origin'}-cond{c:g}" for p, k, f, c in MIXED_CASES])
def test_means_large_against_spreads_in_mixed_units_within_three_times_gelsd(z, t, path, kind, fit_intercept, cond):
    X, y, ref, gelsd, got_cond = mixed_case(MIXED_ROWS[path], kind, fit_intercept, cond)
    assert 0.9 * cond < got_cond < cond
    coef, icpt = fit(z, t, X, y, F32, fit_intercept, PATHS[path][1])
    err = prediction_error(X, y, coef, icpt, ref)
    assert err <= 3.0 * gelsd + SLACK[F32], f"zorv {err:.3g}, gelsd {gelsd:.3g}"
