"""Finite data at the edges of the width, walked over every class's recipe in
both widths: data in tiny or huge units (x1e-18 / x1e18 in float32,
x1e-150 / x1e150 in float64) and data holding one huge value (1e37 / 1e300).

Each class either gives the right answer (the x1 answer rescaled by the units
of each result) or refuses with the module's overflow text and stays as it
was; the classes whose algorithm is equivariant under a change of units must
answer at the pure scalings. No result holds NaN or an infinity as a
success, and no refusal sends the user to the wrong cause."""
import math

import numpy as np
import pytest

from recipes import DTYPES, arr, is_overflow_text, overflow_text, recipe_names, recipes, suffix

SCALES = {np.float32: [1e-18, 1e18], np.float64: [1e-150, 1e150]}
HUGE = {np.float32: 1e37, np.float64: 1e300}
RTOL = {np.float32: 1e-4, np.float64: 1e-10}
WRONG_CAUSES = ("converge", "positive-definite", "primitive")

# Classes that must answer at the pure scalings: singular values and vectors,
# covariance and precision, least squares and ridge, distances and
# neighbours, k-means, Gaussian naive Bayes, kernel density.
EQUIVARIANT = {
    "LinearRegression", "Ridge", "PCA", "TruncatedSVD", "IncrementalPCA", "EmpiricalCovariance", "LedoitWolf",
    "NearestNeighbors", "KNeighborsClassifier", "KNeighborsRegressor", "KMeans", "GaussianNB", "KernelDensity",
    "DBSCAN", "AgglomerativeClustering", "HDBSCAN",
}

# Settings in the data's units, at units s.
IN_UNITS = {
    "Ridge": lambda z, s: z.Ridge(alpha=1.0 * s * s),
    "DBSCAN": lambda z, s: z.DBSCAN(eps=1.5 * s, min_samples=3),
    "KernelDensity": lambda z, s: z.KernelDensity(bandwidth=1.0 * s),
}

# The power of the units each query's result carries (targets scale with x).
REGRESSORS = {"LinearRegression", "Ridge", "Lasso", "ElasticNet", "KNeighborsRegressor", "KernelRidge",
              "MBSGDRegressor", "LinearSVR", "RandomForestRegressor", "HistGradientBoostingRegressor"}


def result_power(name, method):
    if method.startswith("predict_{w}") and name in REGRESSORS:
        return 1
    if "transform" in method and name not in ("UMAP",):
        return 1
    return 0


# The fitted attributes checked besides the queries, and their powers.
ACCESSORS = {
    "PCA": {"components": 0, "mean": 1, "explained_variance": 2, "explained_variance_ratio": 0},
    "TruncatedSVD": {"components": 0, "singular_values": 1, "explained_variance_ratio": 0},
    "IncrementalPCA": {"components": 0, "mean": 1, "explained_variance": 2, "singular_values": 1, "var": 2},
    "EmpiricalCovariance": {"covariance": 2, "location": 1, "precision": -2},
    "LedoitWolf": {"covariance": 2, "location": 1},
    "LinearRegression": {"coef": 0, "intercept": 1},
    "Ridge": {"coef": 0, "intercept": 1},
    "KMeans": {"cluster_centers": 1, "inertia": 2},
}


def wide(x):
    """The recipe's x stretched away from the origin: values up to ~15, so that
    squares of the scaled data leave float32 at x1e18."""
    return 2.0 * x + 3.0


def make(z, c, s):
    maker = IN_UNITS.get(c.name)
    return maker(z, s) if maker else c.make()


def answers(c, obj, dtype, s, d):
    """Every query's answer and every listed accessor, brought back to x1 units."""
    out = {}
    for method, form in c.queries:
        q = np.ones((5, c.z_cols)) * s if form == "z" else (wide(c.matrix()[:10]) * s if c.x == "x" else c.matrix()[:10])
        r = c.query(obj, method, form, dtype, x=q)
        if isinstance(r, tuple):
            out[method + ".dist"] = np.asarray(r[0], float) / s
            out[method + ".idx"] = np.asarray(r[1], float)
            continue
        if hasattr(r, "to_pylist"):
            r = r.to_pylist()
        a = np.atleast_1d(np.asarray(r, float))
        if "score_samples" in method:
            a = a + d * math.log(s)  # a log density of the x space
        out[method] = a / s ** result_power(c.name, method)
    for attr, power in ACCESSORS.get(c.name, {}).items():
        v = np.atleast_1d(np.asarray(getattr(obj, f"{attr}_{suffix(dtype)}")(), float))
        out[attr] = v / s ** power
    return out


def fit_at(z, c, dtype, s, x=None):
    obj = make(z, c, s)
    if c.fit == "series":
        from recipes import SERIES
        c.do_fit(obj, dtype, y=SERIES * s)
        return obj
    x = (wide(c.matrix()) if c.x == "x" else c.matrix()) if x is None else x
    y = c.targets() * s if c.y == "target" else None
    c.do_fit(obj, dtype, x=x * s if c.x == "x" else x, y=y)
    return obj


def all_finite(values, method=""):
    a = np.asarray(values, float)
    if "log" in method or "score_samples" in method:
        return not np.any(np.isnan(a)) and not np.any(a == np.inf)
    return bool(np.all(np.isfinite(a)))






@pytest.mark.parametrize("dtype", DTYPES, ids=suffix)
@pytest.mark.parametrize("name", recipe_names())
def test_pure_scalings_give_the_rescaled_answer_or_refuse(z, table, name, dtype):
    c = table[name]
    if c.x != "x":
        pytest.skip("count and category features have no units")
    d = c.matrix().shape[1]
    base = answers(c, fit_at(z, c, dtype, 1.0), dtype, 1.0, d)
    for s in SCALES[dtype]:
        obj = make(z, c, s)
        try:
            obj = fit_at(z, c, dtype, s)
        except ValueError as e:
            assert name not in EQUIVARIANT, f"{name} x{s:g}: {e}"
            assert is_overflow_text(str(e), c.est, dtype), f"x{s:g}: {e}"
            continue
        try:
            got = answers(c, obj, dtype, s, d)
        except ValueError as e:
            assert name not in EQUIVARIANT, f"{name} x{s:g}: {e}"
            assert is_overflow_text(str(e), c.est, dtype), f"x{s:g}: {e}"
            continue
        for key, ref in base.items():
            assert all_finite(got[key], key), f"x{s:g} {key}"
            if name not in EQUIVARIANT:
                continue
            if key.endswith(".idx") or "labels" in key:
                assert np.array_equal(got[key], ref), f"x{s:g} {key}"
                continue
            fin = np.isfinite(ref)
            assert np.array_equal(fin, np.isfinite(got[key])), f"x{s:g} {key}"
            scale = max(np.max(np.abs(ref[fin]), initial=0.0), 1e-300)
            err = np.max(np.abs(got[key][fin] - ref[fin]), initial=0.0) / scale
            assert err <= RTOL[dtype], f"x{s:g} {key}: {err:.2e}"


@pytest.mark.parametrize("dtype", DTYPES, ids=suffix)
@pytest.mark.parametrize("name", recipe_names())
def test_one_huge_value_answers_finitely_or_refuses_with_overflow(z, table, name, dtype):
    c = table[name]
    if c.fit == "series":
        from recipes import SERIES
        series = SERIES.copy()
        series[7] = HUGE[dtype]
        obj = c.make()
        try:
            c.do_fit(obj, dtype, y=series)
        except ValueError as e:
            assert str(e) == overflow_text(c.est, dtype, "the squares of this series"), str(e)
            assert not any(w in str(e) for w in WRONG_CAUSES), str(e)
            assert not obj.is_fitted()
            return
        for attr in ("ar", "ma", "sigma2", "forecast"):
            if hasattr(obj, attr):
                v = getattr(obj, attr)(3) if attr == "forecast" else getattr(obj, attr)()
                assert all_finite(v), attr
        return
    x = c.matrix().copy()
    if c.x != "x":
        pytest.skip("count and category features: one huge count is another case")
    x[3, 1] = HUGE[dtype]
    obj = c.make()
    try:
        c.do_fit(obj, dtype, x=x)
    except ValueError as e:
        assert is_overflow_text(str(e), c.est, dtype), str(e)
        assert not obj.is_fitted()
        return
    assert obj.is_fitted()
    for method, form in c.queries:
        q = np.ones((5, c.z_cols)) if form == "z" else c.matrix()[:10]
        try:
            r = c.query(obj, method, form, dtype, x=q)
        except ValueError as e:
            assert is_overflow_text(str(e), c.est, dtype), f"{method}: {e}"
            continue
        parts = r if isinstance(r, tuple) else (r,)
        for p in parts:
            if hasattr(p, "to_pylist"):
                p = p.to_pylist()
            assert all_finite(np.atleast_1d(np.asarray(p, float)), method), method


@pytest.mark.parametrize("dtype", DTYPES, ids=suffix)
def test_refused_query_leaves_the_model_as_it_was(z, dtype):
    # A query row holding a huge value whose results leave the width is
    # refused; the model answers the ordinary rows as before.
    x = wide(np.random.default_rng(1).normal(size=(40, 3)))
    est = z.LinearRegression()
    est.fit(arr(x, dtype), arr(x @ [1.0, 2.0, 3.0], dtype), 40, 3)
    before = est.predict_f64(arr(x[:5], dtype), 5, 3) if dtype == np.float64 else est.predict_f32(arr(x[:5], dtype), 5, 3)
    q = x[:5].copy()
    q[2, 1] = np.finfo(dtype).max
    predict = est.predict_f64 if dtype == np.float64 else est.predict_f32
    with pytest.raises(ValueError) as e:
        predict(arr(q, dtype), 5, 3)
    assert str(e.value) == overflow_text("linear_regression", dtype)
    assert predict(arr(x[:5], dtype), 5, 3).to_pylist() == before.to_pylist()


@pytest.mark.parametrize("dtype", DTYPES, ids=suffix)
def test_scaled_fit_keeps_exact_units_at_powers_of_two(z, dtype):
    # Units that are powers of two move every result by the same power of
    # two exactly: the band scaling itself adds no rounding.
    rng = np.random.default_rng(4)
    x = wide(rng.normal(size=(60, 4)))
    k = 50 if dtype == np.float32 else 400
    big = np.ldexp(x, k)
    if not np.all(np.isfinite(big.astype(dtype))):
        pytest.skip("past the width")
    a, b = z.PCA(2), z.PCA(2)
    a.fit(arr(x, dtype), 60, 4)
    b.fit(arr(big, dtype), 60, 4)
    w = suffix(dtype)
    assert getattr(b, f"components_{w}")() == getattr(a, f"components_{w}")()
    assert getattr(b, f"mean_{w}")() == [math.ldexp(v, k) for v in getattr(a, f"mean_{w}")()]
    assert getattr(b, f"transform_{w}")(arr(big[:5], dtype), 5, 4) == [
        math.ldexp(v, k) for v in getattr(a, f"transform_{w}")(arr(x[:5], dtype), 5, 4)]
