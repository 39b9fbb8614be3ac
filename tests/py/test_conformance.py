"""The conformance walk's reach: every class of `__all__` (the imported forest
included) and every method that takes data, found from the classes
themselves. The input-rule and refusal-text walks cover the recipes' queries;
this file holds what they leave: the coverage check itself, the other data
methods (partial_fit, fit_predict, fit_transform_*, log_density_*,
shap_values, forecast), the routed-NaN answers of the tree ensembles, the
imported forest, and each class's answer to one row."""
import numpy as np
import pytest

from recipes import (DTYPES, FOREST_INFERENCE_QUERIES, X, arr, data_methods, declarations, forest_inference,
                     recipe_names, recipes, suffix)

BAD = [np.nan, np.inf, -np.inf]


def x_text(v, dtype):
    if np.isnan(v):
        return "Input contains NaN."
    name = "float32" if dtype == np.float32 else "float64"
    return f"Input contains infinity or a value too large for dtype('{name}')."


def flat(result):
    """A method's answer as one flat float array (tuples concatenated)."""
    parts = result if isinstance(result, tuple) else (result,)
    out = []
    for p in parts:
        if hasattr(p, "to_pylist"):
            p = p.to_pylist()
        out.append(np.ravel(np.asarray(p, float)))
    return np.concatenate(out) if out else np.zeros(0)






def test_every_data_method_is_walked(z, table):
    for name in z.__all__:
        cls = getattr(z, name)
        if not isinstance(cls, type):
            continue
        if name == "ForestInference":
            walked = {"load_from_arrays"} | {m.format(w=w) for _, m, _ in FOREST_INFERENCE_QUERIES
                                             for w in ("f32", "f64")}
        else:
            c = table[name]
            walked = {"fit"} | {m.format(w=w) for m, _ in c.queries + c.extras for w in ("f32", "f64")}
        assert set(data_methods(cls)) == walked, name


def extras(names):
    from zorv import _zorv
    t = recipes(_zorv)
    return [(n, m, f) for n in names for m, f in t[n].extras]


@pytest.mark.parametrize("dtype", DTYPES, ids=suffix)
@pytest.mark.parametrize("name,method,form", extras(recipe_names()))
def test_other_data_methods_refuse_non_finite_input_and_answer_finitely(z, table, name, method, form, dtype):
    c = table[name]
    call = method.format(w=suffix(dtype))
    if form == "periods":
        est = c.fitted(dtype)
        a = flat(getattr(est, call)(3))
        assert a.shape == (3,) and np.all(np.isfinite(a))
        assert flat(getattr(est, call)(3)).tobytes() == a.tobytes()
        return
    if form == "fit_x":
        for v in BAD:
            bad = c.matrix().copy()
            bad[3, 1] = v
            obj = c.make()
            with pytest.raises(ValueError) as e:
                getattr(obj, call)(arr(bad, dtype), *bad.shape)
            assert str(e.value) == x_text(v, dtype)
            assert not obj.is_fitted()
        obj = c.make()
        r = getattr(obj, call)(arr(c.matrix(), dtype), *c.matrix().shape)
        if r is None:  # a fit: the object holds it
            assert obj.is_fitted()
        else:
            assert np.all(np.isfinite(flat(r)))
        return
    est = c.fitted(dtype)
    q = c.matrix()[:10].copy()
    before = flat(c.query(est, method, form, dtype, x=q))
    assert np.all(np.isfinite(before) | (before == -np.inf))
    for v in BAD:
        qb = q.copy()
        qb[2, 1] = v
        if c.accepts_nan:
            # Routed values: finite answers, the same on a repeat.
            a = flat(c.query(est, method, form, dtype, x=qb))
            assert np.all(np.isfinite(a))
            assert flat(c.query(est, method, form, dtype, x=qb)).tobytes() == a.tobytes()
            continue
        with pytest.raises(ValueError) as e:
            c.query(est, method, form, dtype, x=qb)
        assert str(e.value) == x_text(v, dtype)
    assert flat(c.query(est, method, form, dtype, x=q)).tobytes() == before.tobytes()


def routed():
    """The classes that declare NaN and infinities in x as data (they route them)."""
    from zorv import _zorv
    return [n for n, d in declarations(_zorv).items() if d["x_values"] == "routed"]


ROUTED = routed()


@pytest.mark.parametrize("dtype", DTYPES, ids=suffix)
@pytest.mark.parametrize("name", ROUTED)
def test_routed_values_give_finite_answers_equal_on_a_repeat(z, table, name, dtype):
    c = table[name]
    est = c.fitted(dtype)
    for method, form in c.queries:
        for v in BAD:
            q = c.matrix()[:10].copy()
            q[2, 1] = v
            q[5, :] = v
            a = flat(c.query(est, method, form, dtype, x=q))
            assert np.all(np.isfinite(a)), (method, v)
            assert flat(c.query(est, method, form, dtype, x=q)).tobytes() == a.tobytes(), (method, v)
        # A fit on routed values gives a model that answers finitely too.
        bad = c.matrix().copy()
        bad[::7, 0] = np.nan
        bad[3::7, 1] = -np.inf
        obj = c.make()
        c.do_fit(obj, dtype, x=bad)
        assert np.all(np.isfinite(flat(c.query(obj, method, form, dtype))))


@pytest.mark.parametrize("dtype", DTYPES, ids=suffix)
@pytest.mark.parametrize("kind,method,form", FOREST_INFERENCE_QUERIES)
def test_imported_forest_walk(z, kind, method, form, dtype):
    other = np.float64 if dtype == np.float32 else np.float32
    fi = forest_inference(z, kind, dtype)
    call = getattr(fi, method.format(w=suffix(dtype)))
    q = X[:10].copy()
    before = flat(call(arr(q, dtype), 10, 4))
    assert np.all(np.isfinite(before))
    for v in BAD:
        qb = q.copy()
        qb[2, 1] = v
        a = flat(call(arr(qb, dtype), 10, 4))
        assert np.all(np.isfinite(a)) and flat(call(arr(qb, dtype), 10, 4)).tobytes() == a.tobytes()
    # The other width and a wrong column count, in the imported forest's words.
    xname = "query" if method == "shap_values" else "x"
    wanted = np.dtype(dtype).name
    if method == "predict_class_indices":
        with pytest.raises(ValueError) as e:
            call(arr(q, other), 10, 4)
        assert str(e.value) == "forest_inference: query dtype must match the imported dtype"
    else:
        with pytest.raises(TypeError) as e:
            call(arr(q, other), 10, 4)
        assert str(e.value) == (f"{xname} is {'Float64' if other == np.float64 else 'Float32'} but this model was "
                                f"fitted in {wanted}: pass {'Float32' if dtype == np.float32 else 'Float64'} values")
    with pytest.raises(ValueError) as e:
        call(arr(q[:, :3], dtype), 10, 3)
    if method == "shap_values":
        assert str(e.value) == "shap_values: query column count must match n_features()"
    else:
        assert str(e.value) == "x has 3 columns but the model was fitted on 4"
    assert flat(call(arr(q, dtype), 10, 4)).tobytes() == before.tobytes()
    if "{w}" in method:
        name = method.format(w=suffix(other))
        with pytest.raises(ValueError) as e:
            getattr(fi, name)(arr(q, other), 10, 4)
        assert str(e.value) == f"forest_inference: {name} requires an {suffix(other)} import"


# Each class's answer to one row: None where it fits and answers its queries,
# else the exact refusal (of the fit, or of every query with "query: ").
ONE_ROW = {
    "LogisticRegression": "estimator 'logistic_regression': invalid labels \u2014 binary/multiclass fit needs at "
                          "least 2 distinct classes, found 1",
    "KMeans": "estimator 'kmeans': n_clusters = 3 is out of range (must be 1..=1 = n_samples)",
    "PCA": "pca needs at least 2 rows, got 1",
    "TruncatedSVD": "truncated_svd needs at least 2 rows, got 1",
    "NearestNeighbors": "query: estimator 'nearest_neighbors': k = 2 is out of range (must be 1..=1 = n_samples)",
    "KNeighborsClassifier": "query: estimator 'kneighbors_classifier': n_neighbors = 3 is out of range (must be "
                            "1..=1 = n_samples)",
    "KNeighborsRegressor": "query: estimator 'kneighbors_regressor': n_neighbors = 3 is out of range (must be "
                           "1..=1 = n_samples)",
    "IncrementalPCA": "estimator 'incremental_pca': n_components = 2 is out of range (must be 1..=1 = "
                      "min(n_samples, n_features))",
    "SpectralEmbedding": "spectral_embedding needs at least 2 rows, got 1",
    "SpectralClustering": "estimator 'spectral_clustering': n_clusters = 3 is out of range (must be 1..=1 = n_samples)",
    "MBSGDClassifier": "estimator 'mbsgd_classifier': invalid labels \u2014 binary classifier needs exactly 2 "
                       "classes, found 1",
    "LinearSVC": "estimator 'linear_svc': invalid labels \u2014 binary classifier needs exactly 2 classes, found 1",
    "UMAP": "umap needs at least 2 rows, got 1",
    "TSNE": "tsne needs at least 2 rows, got 1",
    "AgglomerativeClustering": "agglomerative_clustering needs at least 2 rows, got 1",
    "RandomForestClassifier": "estimator 'random_forest_classifier': invalid labels \u2014 need at least 2 "
                              "distinct classes (got 1)",
    "HistGradientBoostingClassifier": "estimator 'hist_gradient_boosting_classifier': invalid labels \u2014 need "
                                      "at least 2 distinct classes (got 1)",
    "ARIMA": "estimator 'arima': order (1, 1, 0) needs at least 3 observations, got 1",
    "AutoARIMA": "estimator 'auto_arima': d = 1 needs at least 4 observations, got 1",
}


@pytest.mark.parametrize("dtype", DTYPES, ids=suffix)
@pytest.mark.parametrize("name", recipe_names())
def test_one_row(z, table, name, dtype):
    c = table[name]
    want = ONE_ROW.get(name)
    obj = c.make()
    try:
        if c.fit == "series":
            c.do_fit(obj, dtype, y=np.arange(1, dtype=float))
        else:
            c.do_fit(obj, dtype, x=c.matrix()[:1], y=c.targets()[:1] if c.fit == "xy" else None)
    except ValueError as e:
        assert str(e) == want, name
        assert not obj.is_fitted()
        return
    assert obj.is_fitted()
    for method, form in c.queries:
        if want and want.startswith("query: "):
            with pytest.raises(ValueError) as e:
                c.query(obj, method, form, dtype, x=c.matrix()[:1])
            assert str(e.value) == want[len("query: "):], method
            continue
        assert want is None, name
        q = np.ones((1, c.z_cols)) if form == "z" else c.matrix()[:1]
        a = flat(c.query(obj, method, form, dtype, x=q))
        assert a.size > 0 and np.all(np.isfinite(a) | (a == -np.inf)), method
