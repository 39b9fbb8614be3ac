"""The five naive-Bayes classes against scikit-learn, their error and state
rules, and the guards against degenerate input."""
import math
import threading

import numpy as np
import pyarrow as pa
import pytest
from sklearn import datasets
from sklearn import naive_bayes as sknb

WIDTHS = [(np.float32, "f32", 1e-4), (np.float64, "f64", 1e-6)]
NAMES = ["GaussianNB", "MultinomialNB", "BernoulliNB", "ComplementNB", "CategoricalNB"]
SNAKE = {"GaussianNB": "gaussian_nb", "MultinomialNB": "multinomial_nb", "BernoulliNB": "bernoulli_nb",
         "ComplementNB": "complement_nb", "CategoricalNB": "categorical_nb"}


def arr(a, dt):
    return pa.array(np.ascontiguousarray(a, dtype=dt).ravel())


def _load(name):
    X, y = getattr(datasets, "load_" + name)(return_X_y=True)
    return X.astype(np.float64), y.astype(np.float64)


def _digits_coarse():
    # Digits pixels (0..16) folded to 5 levels: categories for the categorical model.
    X, y = _load("digits")
    return np.floor(X / 4.0), y


# (zorv class, kwargs, dataset loader, sklearn kwargs)
ORACLE = [
    ("GaussianNB", {}, lambda: _load("iris"), {}),
    ("GaussianNB", {"var_smoothing": 1e-6}, lambda: _load("wine"), {"var_smoothing": 1e-6}),
    ("GaussianNB", {}, lambda: _load("breast_cancer"), {}),
    ("MultinomialNB", {}, lambda: _load("digits"), {}),
    ("MultinomialNB", {"alpha": 0.5, "fit_prior": False}, lambda: _load("wine"), {"alpha": 0.5, "fit_prior": False}),
    ("BernoulliNB", {"binarize": 7.5}, lambda: _load("digits"), {"binarize": 7.5}),
    ("ComplementNB", {}, _digits_coarse, {}),
    ("ComplementNB", {"norm": True}, _digits_coarse, {"norm": True}),
    ("CategoricalNB", {"min_categories": 5}, _digits_coarse, {"min_categories": 5}),
]


@pytest.mark.parametrize("dt,width,tol", WIDTHS, ids=["f32", "f64"])
@pytest.mark.parametrize("name,kw,load,skw", ORACLE, ids=[f"{o[0]}-{i}" for i, o in enumerate(ORACLE)])
def test_agrees_with_sklearn(z, name, kw, load, skw, dt, width, tol):
    X, y = load()
    n, d = X.shape
    ref = getattr(sknb, name)(**skw).fit(X, y)
    est = getattr(z, name)(**kw)
    xa = arr(X, dt)
    assert est.fit(xa, arr(y, dt), n, d) is None
    assert est.classes_() == [int(c) for c in ref.classes_]
    assert est.dtype() == width and est.is_fitted()
    labels = est.predict_labels(xa, n, d)
    assert all(type(v) is int for v in labels[:3])
    np.testing.assert_array_equal(labels, ref.predict(X).astype(int))
    proba = np.array(getattr(est, f"predict_proba_{width}")(x=xa, rows=n, cols=d)).reshape(n, -1)
    np.testing.assert_allclose(proba, ref.predict_proba(X), atol=tol, rtol=0)
    # Log-probabilities where they are not dominated by underflow.
    logp = np.array(getattr(est, f"predict_log_proba_{width}")(xa, n, d)).reshape(n, -1)
    ref_logp = ref.predict_log_proba(X)
    keep = ref_logp > -30
    np.testing.assert_allclose(logp[keep], ref_logp[keep], atol=tol * 30, rtol=tol)
    score = est.score(xa, pa.array(y), n, d)
    assert score == pytest.approx(ref.score(X, y), abs=1e-12)


# ---- state and error rules ------------------------------------------------------

def _small(dt=np.float64):
    X = np.array([[1.0, 0.0, 2.0], [0.0, 3.0, 1.0], [2.0, 1.0, 0.0], [1.0, 1.0, 1.0]])
    y = np.array([7.0, 3.0, 7.0, 3.0])
    return arr(X, dt), arr(y, dt), 4, 3


@pytest.mark.parametrize("name", NAMES)
def test_unfit_object_answers_not_fitted_first(z, name):
    est = getattr(z, name)()
    assert est.classes_() == [] and est.is_fitted() is False and est.dtype() is None
    bad = pa.array(np.arange(3, dtype=np.int64))  # wrong element type: still the not-fitted text
    for method, label in [("predict_labels", "predict"), ("predict_proba_f32", "predict_proba (f32 path)"),
                          ("predict_proba_f64", "predict_proba (f64 path)"),
                          ("predict_log_proba_f32", "predict_log_proba (f32 path)"),
                          ("predict_log_proba_f64", "predict_log_proba (f64 path)")]:
        with pytest.raises(ValueError) as e:
            getattr(est, method)(bad, 1, 3)
        assert str(e.value) == f"{SNAKE[name]} is not fitted yet: call `fit` before `{label}`"
    with pytest.raises(ValueError, match="before `predict`"):
        est.score(bad, pa.array([1.0]), 1, 3)
    with pytest.raises(TypeError):  # a y that is no array fails its import, after x's
        est.score(bad, object(), 1, 3)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("dt,width,other", [(np.float32, "f32", "f64"), (np.float64, "f64", "f32")])
def test_width_mismatch_and_refit(z, name, dt, width, other):
    est = getattr(z, name)()
    x, y, n, d = _small(dt)
    est.fit(x, y, n, d)
    assert est.classes_() == [3, 7] and est.dtype() == width
    for kind in ("predict_proba", "predict_log_proba"):
        with pytest.raises(ValueError) as e:
            getattr(est, f"{kind}_{other}")(x, n, d)
        assert str(e.value) == (f"{SNAKE[name]} was fitted as {width}; the {other} accessor does not apply "
                                f"\u2014 call the {width} accessor instead")
    # Labels serve both widths but the array must be of the fitted width.
    big, small = ("Float64", "Float32") if dt == np.float32 else ("Float32", "Float64")
    with pytest.raises(TypeError) as e:
        est.predict_labels(_small(np.float32 if dt == np.float64 else np.float64)[0], n, d)
    assert str(e.value) == f"x is {big} but this model was fitted in {np.dtype(dt).name}: pass {small} values"
    # A second fit is refused and changes nothing.
    x2, y2 = arr(np.ones((2, 3)), dt), arr([1.0, 2.0], dt)
    with pytest.raises(ValueError) as e:
        est.fit(x2, y2, 2, 3)
    assert str(e.value) == f"{SNAKE[name]} is already fitted and fits once: make a new object"
    assert est.classes_() == [3, 7] and est.dtype() == width
    with pytest.raises(TypeError, match="Int64"):
        est.fit(pa.array([1, 2, 3]), y2, 1, 3)


# (class, constructor kwargs, fit arguments transform, exception, text fragment)
FIT_FAILURES = [
    ("GaussianNB", {"var_smoothing": -1.0}, None, ValueError,
     "estimator 'gaussian_nb': var_smoothing = -1 is invalid (must be >= 0)"),
    ("GaussianNB", {"priors": [0.5, 0.6]}, None, ValueError, "the sum of the priors should be 1 (got 1.1)"),
    ("GaussianNB", {"priors": [1.0]}, None, ValueError, "priors length 1 != number of classes 2"),
    ("MultinomialNB", {"alpha": -1.0}, None, ValueError, "alpha = -1 is invalid (must be >= 0)"),
    ("MultinomialNB", {"class_prior": [0.5, float("nan")]}, None, ValueError,
     "class prior entries must be finite and non-negative"),
    ("MultinomialNB", {"class_prior": [0.5, 0.6]}, None, ValueError,
     "estimator 'multinomial_nb': invalid labels \u2014 the sum of the priors should be 1 (got 1.1)"),
    ("ComplementNB", {"class_prior": [0.2, 0.3, 0.5]}, None, ValueError, "class_prior length 3 != number of classes 2"),
    ("MultinomialNB", {}, "negative", ValueError,
     "estimator 'multinomial_nb': input X must be finite and non-negative (got -1)"),
    ("BernoulliNB", {}, "negative", ValueError, "estimator 'bernoulli_nb': input X must be finite and non-negative (got -1)"),
    ("CategoricalNB", {}, "fraction", ValueError,
     "invalid categorical input \u2014 feature values must be non-negative integers (got 0.5)"),
    ("CategoricalNB", {"min_categories": [2, 2]}, None, ValueError,
     "min_categories (per-feature) length 2 != n_features 3"),
    ("GaussianNB", {}, "shape", ValueError, "primitive 'x' shape mismatch: rows(5) * cols(3) = 15 != len(12)"),
    ("MultinomialNB", {}, "labels", ValueError, "labels must be integers (got 0.5)"),
    ("GaussianNB", {}, "mixed", TypeError, "y is Float32 but x is Float64: pass both in one width"),
    ("BernoulliNB", {}, "sliced", ValueError, "non-zero offset 1"),
]


@pytest.mark.parametrize("name,kw,case,exc,text", FIT_FAILURES)
def test_failed_fit_leaves_object_unfit(z, name, kw, case, exc, text):
    est = getattr(z, name)(**kw)
    x, y, n, d = _small()
    X = np.array(x.to_pylist())
    if case == "negative":
        X[4] = -1.0
        x = arr(X, np.float64)
    elif case == "fraction":
        X[4] = 0.5
        x = arr(X, np.float64)
    elif case == "shape":
        n = 5
    elif case == "labels":
        y = pa.array([7.0, 0.5, 7.0, 3.0])
    elif case == "mixed":
        y = pa.array(np.array(y.to_pylist(), dtype=np.float32))
    elif case == "sliced":
        x = pa.array([0.0] + X.tolist()).slice(1)
    with pytest.raises(exc) as e:
        est.fit(x, y, n, d)
    assert text in str(e.value)
    assert not est.is_fitted() and est.dtype() is None and est.classes_() == []
    if case is not None:  # the data was at fault: the same object fits good data
        x, y, n, d = _small()
        est.fit(x, y, n, d)
        assert est.is_fitted()


def test_prediction_geometry_and_input_errors(z):
    x, y, n, d = _small()
    for name in NAMES:
        est = getattr(z, name)()
        est.fit(x, y, n, d)
        with pytest.raises(ValueError, match=r"^estimator primitive error: primitive 'x' shape mismatch: "
                                             r"rows\(2\) \* cols\(3\) = 6 != len\(12\)$"):
            est.predict_labels(x, 2, 3)
        with pytest.raises(ValueError, match="^x has 4 columns but the model was fitted on 3$"):
            est.predict_labels(x, 3, 4)
        with pytest.raises(ValueError, match="non-zero offset"):
            est.predict_proba_f64(pa.array([0.0] + x.to_pylist()).slice(1), n, d)
        with pytest.raises(ValueError, match="null"):
            est.predict_proba_f64(pa.array([None] + x.to_pylist()[1:], pa.float64()), n, d)
    cat = z.CategoricalNB()
    cat.fit(x, y, n, d)
    with pytest.raises(ValueError, match="category index 9 >= n_categories 4 for feature 1"):
        cat.predict_labels(arr([[1, 9, 0]], np.float64), 1, 3)


CONSTRUCTION = [
    (lambda z: z.MultinomialNB(force_alpha=1), TypeError, "force_alpha"),
    (lambda z: z.GaussianNB(priors="ab"), TypeError, "priors"),
    (lambda z: z.GaussianNB(var_smoothing="x"), TypeError, "var_smoothing"),
    (lambda z: z.ComplementNB(norm=0), TypeError, "norm"),
    (lambda z: z.GaussianNB(1e-9, None, 3), TypeError, ""),
    (lambda z: z.BernoulliNB(bogus=1), TypeError, ""),
] + [(lambda z, v=v: z.CategoricalNB(min_categories=v), ValueError,
      "CategoricalNB: min_categories must be None, a non-negative int, or a list of non-negative ints")
     for v in (-1, 2.5, "abc", [1, -2])]


@pytest.mark.parametrize("make,exc,text", CONSTRUCTION)
def test_constructor_conversion_errors(z, make, exc, text):
    with pytest.raises(exc) as e:
        make(z)
    assert text in str(e.value)


NAN, INF = float("nan"), float("inf")
# Settings that would make every score NaN: refused when the object is made.
SETTINGS = [
    (lambda z: z.GaussianNB(var_smoothing=INF), "gaussian_nb", "var_smoothing", "inf", "finite and >= 0"),
    (lambda z: z.GaussianNB(var_smoothing=NAN), "gaussian_nb", "var_smoothing", "NaN", "finite and >= 0"),
    (lambda z: z.GaussianNB(-INF), "gaussian_nb", "var_smoothing", "-inf", "finite and >= 0"),
    (lambda z: z.MultinomialNB(alpha=INF), "multinomial_nb", "alpha", "inf", "finite and >= 0"),
    (lambda z: z.BernoulliNB(alpha=NAN), "bernoulli_nb", "alpha", "NaN", "finite and >= 0"),
    (lambda z: z.ComplementNB(alpha=np.float32(INF)), "complement_nb", "alpha", "inf", "finite and >= 0"),
    (lambda z: z.CategoricalNB(alpha=-INF), "categorical_nb", "alpha", "-inf", "finite and >= 0"),
    (lambda z: z.BernoulliNB(binarize=NAN), "bernoulli_nb", "binarize", "NaN", "a number or None"),
]


@pytest.mark.parametrize("make,est,name,shown,must", SETTINGS)
def test_settings_refused_at_construction(z, make, est, name, shown, must):
    with pytest.raises(ValueError) as e:
        make(z)
    assert str(e.value) == f"estimator '{est}': {name} = {shown} is invalid (must be {must})"


def test_infinite_binarize_thresholds_are_kept(z):
    # Every value below +inf: all features absent; every value above -inf: all present.
    x, y, n, d = _small()
    for t, present in ((INF, False), (-INF, True)):
        est = z.BernoulliNB(binarize=t)
        est.fit(x, y, n, d)
        ref = sknb.BernoulliNB(binarize=None).fit(np.full((n, d), float(present)), np.array(y.to_pylist()))
        np.testing.assert_allclose(est.predict_proba_f64(x, n, d), ref.predict_proba(np.full((n, d), float(present))).ravel(),
                                   atol=1e-12)


def test_constructor_accepts_numpy_and_sequences(z):
    x, y, n, d = _small()
    z.MultinomialNB(alpha=np.float32(0.5), force_alpha=np.bool_(False)).fit(x, y, n, d)
    g = z.GaussianNB(priors=(0.5, 0.5))
    g.fit(x, y, n, d)
    assert g.is_fitted()
    z.CategoricalNB(min_categories=[2, 0, 5]).fit(x, y, n, d)
    assert z.GaussianNB.__doc__.startswith("GaussianNB(var_smoothing=1e-9, priors=None)")
    assert z.BernoulliNB.__doc__.startswith("BernoulliNB(alpha=1.0, force_alpha=True, binarize=...,")
    for name in NAMES:
        with pytest.raises(TypeError):
            getattr(z, name)().fit(x, y, -1, d)


def test_bernoulli_binarize_forms(z):
    # Values 0, 0.25 and 1 in one column: the default threshold 0 makes 0.25 and 1
    # present, the threshold 1 makes the equal value 1 absent, None keeps them raw.
    X = np.array([[0.0, 1.0], [0.25, 0.0], [1.0, 1.0], [0.0, 0.0]])
    y = np.array([0.0, 1.0, 1.0, 0.0])
    for kw, skw in [({}, {}), ({"binarize": None}, {"binarize": None}), ({"binarize": 1}, {"binarize": 1.0})]:
        est = z.BernoulliNB(**kw)
        est.fit(arr(X, np.float64), arr(y, np.float64), 4, 2)
        ref = sknb.BernoulliNB(**skw).fit(X, y)
        got = np.array(est.predict_proba_f64(arr(X, np.float64), 4, 2)).reshape(4, 2)
        np.testing.assert_allclose(got, ref.predict_proba(X), atol=1e-9)


# ---- score --------------------------------------------------------------------------

def test_score_label_conversion_and_errors(z):
    X = np.zeros((5, 1))
    X[:, 0] = [0, 1, 2, 3, 4]
    y = np.array([1.0, 2.0, 3.0, -1.0, -2.0])
    est = z.CategoricalNB()
    est.fit(arr(X, np.float32), arr(y, np.float32), 5, 1)  # each row its own class
    x = arr(X, np.float32)
    # A label that is not a whole number is refused as fit refuses it, never rounded.
    with pytest.raises(ValueError) as e:
        est.score(x, pa.array([1.0, 1.5, 2.5, -0.5, -1.5]), 5, 1)
    assert str(e.value) == "estimator 'categorical_nb': invalid labels \u2014 labels must be integers (got 1.5)"
    assert est.score(x, pa.array(np.array([1, 2, 3, -1, -2], dtype=np.float64)), 5, 1) == 1.0
    assert est.score(x, pa.array([0.0, 0.0, 0.0, 0.0, 0.0]), 5, 1) == 0.0
    # A sliced y is refused as a sliced x is.
    with pytest.raises(ValueError, match="non-zero offset 1"):
        est.score(x=x, y=pa.array([9.0, 1.0, 2.0, 3.0, -1.0, -2.0]).slice(1), rows=5, cols=1)
    with pytest.raises(TypeError, match="unsupported Arrow dtype Int64"):
        est.score(x, pa.array([1, 2, 3, -1, -2]), 5, 1)
    with pytest.raises(ValueError, match="^accuracy_score: pred/y_true length mismatch: LengthMismatch$"):
        est.score(x, pa.array([1.0, 2.0, 3.0, -1.0, -2.0, 0.0]), 5, 1)
    with pytest.raises(ValueError, match="null"):
        est.score(x, pa.array([1.0, None, 3.0, -1.0, -2.0]), 5, 1)
    for bad, text in ((float("nan"), "Input y contains NaN."),
                      (float("inf"), "Input y contains infinity or a value too large for dtype('float64')."),
                      (float("-inf"), "Input y contains infinity or a value too large for dtype('float64').")):
        with pytest.raises(ValueError) as e:
            est.score(x, pa.array([1.0, 2.0, bad, -1.0, -2.0]), 5, 1)
        assert str(e.value) == text


# ---- degenerate input -----------------------------------------------------------------

def test_gaussian_f32_constant_feature_without_smoothing_stays_finite(z):
    X = np.array([[1.0, 5.0], [2.0, 5.0], [3.0, 7.0], [4.0, 7.0]])
    y = np.array([0.0, 0.0, 1.0, 1.0])  # feature 1 is constant within each class
    est = z.GaussianNB(var_smoothing=0.0)
    est.fit(arr(X, np.float32), arr(y, np.float32), 4, 2)
    p = np.array(est.predict_proba_f32(arr(X, np.float32), 4, 2)).reshape(4, 2)
    assert np.all(np.isfinite(p))
    np.testing.assert_allclose(p, [[1, 0], [1, 0], [0, 1], [0, 1]], atol=1e-6)
    assert est.predict_labels(arr(X, np.float32), 4, 2) == [0, 0, 1, 1]


@pytest.mark.parametrize("kw,value,text", [
    ({}, 1e12, "exceeds the largest supported category"),
    ({}, 1e30, "exceeds the largest supported category"),
    ({"min_categories": 2 ** 63}, 1.0, "exceeds the supported maximum"),
    ({"min_categories": [0, 2 ** 64 - 1]}, 1.0, "exceeds the supported maximum"),
])
def test_categorical_refuses_absurd_table_sizes(z, kw, value, text):
    X = np.array([[0.0, value], [1.0, 0.0]])
    est = z.CategoricalNB(**kw)
    with pytest.raises(ValueError, match="invalid categorical input") as e:
        est.fit(arr(X, np.float64), arr([0.0, 1.0], np.float64), 2, 2)
    assert text in str(e.value)
    assert not est.is_fitted()


# ---- concurrency ---------------------------------------------------------------------

def test_borrow_flags_while_fit_runs(z):
    X, y = _load("digits")
    X = np.tile(X, (40, 1))
    y = np.tile(y, 40)
    est = z.MultinomialNB()
    xa, ya = arr(X, np.float32), arr(y, np.float32)
    done = threading.Event()
    errors = []

    def run():
        try:
            est.fit(xa, ya, *X.shape)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)
        done.set()

    seen = set()
    th = threading.Thread(target=run)
    th.start()
    while not done.is_set():
        for call in (est.is_fitted, lambda: est.fit(xa, ya, *X.shape)):
            try:
                call()
            except RuntimeError as e:
                seen.add(str(e))
            except ValueError:
                pass  # the fit had already finished: re-fit refused
    th.join()
    assert not errors
    assert est.is_fitted()
    assert "Already mutably borrowed" in seen and "Already borrowed" in seen


# ---- non-finite and negative input -----------------------------------------------------------

COUNT_MODELS = ["MultinomialNB", "BernoulliNB", "ComplementNB"]
# (values written into a 4 x 3 input at flat positions, the refusal's kind)
BAD_VALUES = [
    ({5: np.nan}, "nan"),
    ({5: np.inf}, "inf"),
    ({5: -np.inf}, "inf"),
    ({7: np.nan, 2: np.inf}, "nan"),       # NaN is named before an infinity, wherever each sits
    ({11: -np.inf, 3: np.nan, 9: np.inf}, "nan"),
    ({7: -0.5, 4: -2.0, 10: -1e-30}, "negative"),  # the count models name the first negative value
]
BAD_CASES = [(name, bad, kind) for name in NAMES for bad, kind in BAD_VALUES
             if kind != "negative" or name in COUNT_MODELS]


def refusal(kind, name, dt):
    if kind == "nan":
        return "Input contains NaN."
    if kind == "inf":
        return f"Input contains infinity or a value too large for dtype('{np.dtype(dt).name}')."
    return f"estimator '{SNAKE[name]}': input X must be finite and non-negative (got -2)"


@pytest.mark.parametrize("dt,width", [(np.float32, "f32"), (np.float64, "f64")])
@pytest.mark.parametrize("name,bad,kind", BAD_CASES)
def test_bad_values_refused_at_fit_and_every_query(z, name, bad, kind, dt, width):
    x, y, n, d = _small(dt)
    X = np.array(x.to_pylist(), dtype=dt)
    for at, v in bad.items():
        X[at] = v
    text = refusal(kind, name, dt)
    est = getattr(z, name)()
    with pytest.raises(ValueError) as e:
        est.fit(arr(X, dt), y, n, d)
    assert str(e.value) == text
    assert not est.is_fitted()
    est.fit(x, y, n, d)
    calls = [lambda xa: est.predict_labels(xa, n, d),
             lambda xa: getattr(est, f"predict_proba_{width}")(xa, n, d),
             lambda xa: getattr(est, f"predict_log_proba_{width}")(xa, n, d),
             lambda xa: est.score(xa, y, n, d)]
    before = [call(x) for call in calls]
    for call in calls:
        with pytest.raises(ValueError) as e:
            call(arr(X, dt))
        assert str(e.value) == text
    assert [call(x) for call in calls] == before
    if kind == "negative":  # -0.0 is no negative count
        X = np.array(x.to_pylist(), dtype=dt)
        X[4] = -0.0
        assert len(est.predict_labels(arr(X, dt), n, d)) == n


@pytest.mark.parametrize("dt,tiny", [(np.float32, 1e-40), (np.float64, 1e-310)])
def test_gaussian_accepts_negative_zero_and_subnormals(z, dt, tiny):
    X = np.array([[-0.0, 1.0], [tiny, 2.0], [1.0, -tiny], [2.0, 3.0]])
    y = np.array([0.0, 0.0, 1.0, 1.0])
    xa = arr(X, dt)
    assert X.astype(dt)[1, 0] != 0 and np.signbit(X.astype(dt)[0, 0])
    est = z.GaussianNB()
    est.fit(xa, arr(y, dt), 4, 2)
    width = "f32" if dt == np.float32 else "f64"
    p = np.array(getattr(est, f"predict_proba_{width}")(xa, 4, 2)).reshape(4, 2)
    assert np.all(np.isfinite(p))
    ref = sknb.GaussianNB().fit(X.astype(dt), y)
    assert est.predict_labels(xa, 4, 2) == ref.predict(X.astype(dt)).astype(int).tolist()


# ---- predictions past the device's largest binding -------------------------------------------

def _bits(values):
    """The exact bits of a result list (floats as f64 patterns, ints as themselves)."""
    a = np.array(values)
    return a.view(np.uint64) if a.dtype == np.float64 else a


def _block_fixture(name, rows, cols, seed=3):
    rng = np.random.default_rng(seed)
    X = rng.integers(0, 4, size=(rows, cols)).astype(np.float32)
    if name == "GaussianNB":
        X += rng.standard_normal((rows, cols), dtype=np.float32)
    return X


# (the later value, the earlier value) written into a late block, and the refusal.
BLOCK_BAD = {"GaussianNB": (np.nan, np.inf), "MultinomialNB": (-1.0, -3.0), "BernoulliNB": (-1.0, -3.0),
             "ComplementNB": (-1.0, -3.0), "CategoricalNB": (1.5, 2.5)}
BLOCK_BAD_TEXT = {
    "GaussianNB": "Input contains NaN.",
    **{n: f"estimator '{SNAKE[n]}': input X must be finite and non-negative (got -3)"
       for n in ("MultinomialNB", "BernoulliNB", "ComplementNB")},
    "CategoricalNB": "estimator 'categorical_nb': invalid categorical input \u2014 feature values must be non-negative "
                     "integers (got 2.5 for feature 1)",
}


@pytest.mark.parametrize("name", NAMES)
def test_row_blocks_give_the_values_of_one_block(z, t, name):
    # The same input predicted in one piece and, with the binding lowered, in
    # many blocks (the last one shorter) gives the same bits.
    rows, cols = 30001, 8
    X = _block_fixture(name, rows, cols)
    y = (np.arange(rows) % 3).astype(np.float32)
    est = getattr(z, name)()
    xa = arr(X, np.float32)
    est.fit(xa, arr(y, np.float32), rows, cols)
    whole = [est.predict_labels(xa, rows, cols), est.predict_proba_f32(xa, rows, cols),
             est.predict_log_proba_f32(xa, rows, cols)]
    try:
        t.set_override("ZORV_CAP_MAX_BINDING", str(4096))  # 128 rows a block
        blocked = [est.predict_labels(xa, rows, cols), est.predict_proba_f32(xa, rows, cols),
                   est.predict_log_proba_f32(xa, rows, cols)]
        score = est.score(xa, arr(y, np.float32), rows, cols)
        # Whole-input errors name the whole input, not a block of it.
        with pytest.raises(ValueError, match="^x has 4 columns but the model was fitted on 8$"):
            est.predict_labels(xa, 2 * rows, 4)
        # A bad value in a late block is refused before any block runs; of
        # two, the first in row-major order is named.
        Xbad = X.copy()
        Xbad[-1, 5], Xbad[-2, 1] = BLOCK_BAD[name]
        with pytest.raises(ValueError) as e:
            est.predict_proba_f32(arr(Xbad, np.float32), rows, cols)
        assert str(e.value) == BLOCK_BAD_TEXT[name]
    finally:
        t.set_override("ZORV_CAP_MAX_BINDING", None)
    for a, b in zip(whole, blocked):
        np.testing.assert_array_equal(_bits(a), _bits(b))
    assert score == est.score(xa, arr(y, np.float32), rows, cols)


@pytest.mark.parametrize("name", ["GaussianNB", "MultinomialNB"])
def test_five_million_rows_past_the_binding_limit(z, t, name):
    rows, cols, block = 5_000_000, 8, 131072
    X = _block_fixture(name, rows, cols, seed=11)
    est = getattr(z, name)()
    small = X[:600]
    est.fit(arr(small, np.float32), arr(np.arange(600) % 2, np.float32), 600, cols)
    xa = pa.array(X.ravel())
    try:
        # 4 MiB: the 160 MB input and its results run in about 40 blocks.
        t.set_override("ZORV_CAP_MAX_BINDING", str(4 << 20))
        labels = est.predict_labels(xa, rows, cols)
        proba = est.predict_proba_f32(xa, rows, cols)
        assert len(labels) == rows and len(proba) == 2 * rows
        for r0 in range(0, rows, block):
            n = min(block, rows - r0)
            part = pa.array(X[r0:r0 + n].ravel())
            assert est.predict_labels(part, n, cols) == labels[r0:r0 + n]
            assert est.predict_proba_f32(part, n, cols) == proba[2 * r0:2 * (r0 + n)]
    finally:
        t.set_override("ZORV_CAP_MAX_BINDING", None)


def _binding_limit(t):
    return t.device_info()["max_binding_bytes"]


# (what is called, lowered binding limit or None, expected text)
LARGE_INPUT_TEXTS = [
    ("fit_huge_shape", None,
     "estimator primitive error: primitive 'x' shape mismatch: rows(1099511627776) * cols(1073741824) = "
     "1180591620717411303424 != len(400)"),
    ("fit_product_past_64_bits", None,
     "estimator primitive error: primitive 'x' shape mismatch: rows(18446744073709551615) * cols(3) = "
     "55340232221128654845 != len(400)"),
    ("fit_5m_x_8", None,
     "estimator primitive error: primitive 'device_buffer' needs 160000000 bytes, more than the device's "
     "largest storage binding ({limit} bytes)"),
    ("fit_small_lowered", 16384,
     "estimator primitive error: primitive 'device_buffer' needs 32000 bytes, more than the device's "
     "largest storage binding (16384 bytes)"),
    ("roundtrip_lowered", 1000,
     "estimator primitive error: primitive 'device_buffer' needs 4000 bytes, more than the device's "
     "largest storage binding (1000 bytes)"),
]


@pytest.mark.parametrize("case,lowered,text", LARGE_INPUT_TEXTS, ids=[c[0] for c in LARGE_INPUT_TEXTS])
def test_huge_shape_and_binding_limit_texts(z, t, case, lowered, text):
    est = z.GaussianNB()
    y = arr(np.zeros(4), np.float32)
    if lowered is not None:
        t.set_override("ZORV_CAP_MAX_BINDING", str(lowered))
    try:
        with pytest.raises(ValueError) as e:
            if case == "fit_huge_shape":
                est.fit(arr(np.zeros(400), np.float32), y, 2 ** 40, 2 ** 30)
            elif case == "fit_product_past_64_bits":
                est.fit(arr(np.zeros(400), np.float32), y, 2 ** 64 - 1, 3)
            elif case == "fit_5m_x_8":
                if _binding_limit(t) >= 160_000_000:
                    pytest.skip("the device binds 160 MB")
                est.fit(pa.array(np.ones(40_000_000, dtype=np.float32)), arr(np.zeros(5_000_000), np.float32),
                        5_000_000, 8)
            elif case == "fit_small_lowered":
                est.fit(arr(np.ones(8000), np.float32), arr(np.zeros(1000), np.float32), 1000, 8)
            else:
                t.arrow_roundtrip(pa.array(np.ones(1000, dtype=np.float32)))
    finally:
        t.set_override("ZORV_CAP_MAX_BINDING", None)
    assert str(e.value) == text.format(limit=_binding_limit(t))
    assert not est.is_fitted()


# ---- host worker threads ---------------------------------------------------------------------

@pytest.mark.parametrize("name", NAMES)
def test_one_and_eight_host_workers_give_the_same_bits(z, t, name):
    rows, cols = 40000, 16
    X = _block_fixture(name, rows, cols, seed=5).astype(np.float64)
    y = ((np.floor(X[:, 0]) + np.floor(X[:, 1])) % 3).astype(np.float64)
    xa, ya = arr(X, np.float64), arr(y, np.float64)
    results = []
    for units in ("1", "8"):
        t.set_override("ZORV_CPU_UNITS", units)
        try:
            est = getattr(z, name)()
            est.fit(xa, ya, rows, cols)
            results.append([est.predict_labels(xa, rows, cols), est.predict_proba_f64(xa, rows, cols),
                            est.predict_log_proba_f64(xa, rows, cols)])
        finally:
            t.set_override("ZORV_CPU_UNITS", None)
    for a, b in zip(*results):
        np.testing.assert_array_equal(_bits(a), _bits(b))


# ---- argument order -------------------------------------------------------------------------

# (rows, cols, x, y) with some of them bad: the error names the first bad one
# in the order rows, cols, x, then y, for score as for fit (a TypeError, or
# the OverflowError of an int past 64 bits).
_GOOD_X = object()  # stands for a good x / y in the table
ARG_ORDER = [
    (("a", "b", "x-str", object()), "argument 'rows': expected a non-negative int, got str"),
    ((-1, "b", "x-str", object()), "argument 'rows': expected a non-negative int, got -1"),
    ((4, "b", "x-str", object()), "argument 'cols': expected a non-negative int, got str"),
    ((4, 2 ** 64, "x-str", object()), "argument 'cols': 18446744073709551616 is out of the unsigned 64-bit range"),
    ((4, 3, "x-str", object()), "Expected instance of pyarrow.lib.Array, got builtins.str"),
    ((4, 3, _GOOD_X, object()), "Expected instance of pyarrow.lib.Array, got builtins.object"),
    ((4, 3, "x-str", _GOOD_X), "Expected instance of pyarrow.lib.Array, got builtins.str"),
]


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("args,text", ARG_ORDER)
def test_score_converts_its_arguments_in_the_order_of_fit(z, name, args, text):
    x, y, n, d = _small()
    rows, cols, xa, ya = args
    xa = x if xa is _GOOD_X else xa
    ya = y if ya is _GOOD_X else ya
    fitted = getattr(z, name)()
    fitted.fit(x, y, n, d)
    for call in (lambda: fitted.score(xa, ya, rows, cols), lambda: getattr(z, name)().fit(xa, ya, rows, cols),
                 lambda: getattr(z, name)().score(xa, ya, rows, cols)):
        with pytest.raises(OverflowError if "64-bit" in text else TypeError) as e:
            call()
        assert str(e.value) == text


# ---- values shown as passed ------------------------------------------------------------------

# (where the value goes, the value, the text): a category past 64 bits is
# shown as the value passed ({v}: its integer in the width), never as the
# saturated index 2^64 - 1.
SHOWN_AS_PASSED = [
    ("fit", 1e30, "category index {v} for feature 1 exceeds the largest supported category 16777215"),
    ("fit", 2.0 ** 64, "category index {v} for feature 1 exceeds the largest supported category 16777215"),
    ("fit", 2.0 ** 64 - 2 ** 40, "category index {v} for feature 1 exceeds the largest supported category 16777215"),
    ("fit", 1e12, "category index {v} for feature 1 exceeds the largest supported category 16777215"),
    ("predict", 1e30, "category index {v} >= n_categories 4 for feature 1"),
    ("predict", 2.0 ** 70, "category index {v} >= n_categories 4 for feature 1"),
    ("predict", 9.0, "category index {v} >= n_categories 4 for feature 1"),
]


@pytest.mark.parametrize("dt", [np.float32, np.float64], ids=["f32", "f64"])
@pytest.mark.parametrize("where,value,text", SHOWN_AS_PASSED)
def test_categorical_refusals_show_the_value_as_passed(z, where, value, text, dt):
    x, y, n, d = _small(dt)
    est = z.CategoricalNB()
    X = np.array(x.to_pylist()).reshape(n, d)
    X[2, 1] = value
    shown = str(int(float(np.array(value, dtype=dt))))
    assert "18446744073709551615" not in shown
    if where == "fit":
        with pytest.raises(ValueError) as e:
            est.fit(arr(X, dt), y, n, d)
        assert not est.is_fitted()
    else:
        est.fit(x, y, n, d)
        with pytest.raises(ValueError) as e:
            est.predict_labels(arr(X, dt), n, d)
    assert str(e.value) == f"estimator 'categorical_nb': invalid categorical input \u2014 {text.format(v=shown)}"


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("label,shown", [(1e19, "10000000000000000000"), (-1e30, "-1000000000000000019884624838656"),
                                         (3e9, "3000000000")])
def test_labels_past_i32_are_shown_as_passed(z, name, label, shown):
    x, _, n, d = _small()
    est = getattr(z, name)()
    with pytest.raises(ValueError) as e:
        est.fit(x, arr([7.0, label, 7.0, 3.0], np.float64), n, d)
    assert str(e.value) == (f"estimator '{SNAKE[name]}': invalid labels \u2014 class label {shown} does not fit "
                            "in i32 (predicted labels are i32)")


# ---- units -------------------------------------------------------------------------------------

from recipes import COUNTS as UNIT_COUNTS, LABELS as UNIT_LABELS, X as UNIT_X  # noqa: E402

UNIT_SCALES = {np.float32: [1e-30, 1e-20, 1e20, 1e30, 2.0 ** -100, 2.0 ** 100, 2.0 ** -40, 2.0 ** 40],
               np.float64: [1e-250, 1e-25, 1e25, 1e250, 2.0 ** -800, 2.0 ** 800, 2.0 ** -400, 2.0 ** 400]}
UNIT_RTOL = {np.float32: 1e-4, np.float64: 1e-10}


def _w(dt):
    return "f32" if dt == np.float32 else "f64"


def _power_of_two(s):
    return math.frexp(s)[0] == 0.5


def nb_answers(est, x, y, dt):
    """Every query of a fitted naive-Bayes model on the rows x (labels y)."""
    n, d = x.shape
    xa, w = arr(x, dt), _w(dt)
    return {"labels": np.array(est.predict_labels(xa, n, d)),
            "proba": np.array(getattr(est, f"predict_proba_{w}")(xa, n, d)).reshape(n, -1),
            "log_proba": np.array(getattr(est, f"predict_log_proba_{w}")(xa, n, d)).reshape(n, -1),
            "score": np.array([est.score(xa, arr(y, dt), n, d)])}


def same_answers(got, ref, rtol, exact):
    for key, r in ref.items():
        g = got[key]
        assert np.all(np.isfinite(g)), key
        if exact or key in ("labels", "score"):
            np.testing.assert_array_equal(g, r, err_msg=key)
            if exact:  # the bits, -0.0 included
                assert np.array_equal(np.signbit(g), np.signbit(r)), key
            continue
        scale = max(np.max(np.abs(r)), 1e-300)
        assert np.max(np.abs(g - r)) <= rtol * scale, key


@pytest.mark.parametrize("dt", [np.float32, np.float64], ids=["f32", "f64"])
@pytest.mark.parametrize("name,make,data", [
    # GaussianNB: its problem maps onto itself (var_smoothing is relative to
    # the largest variance); x is scaled into its band, every answer is free
    # of units.
    ("GaussianNB", lambda z, s: z.GaussianNB(), UNIT_X),
    # BernoulliNB: x enters through a threshold in x's units, compared
    # exactly; the presences and everything after them are free of units.
    ("BernoulliNB", lambda z, s: z.BernoulliNB(binarize=2.5 * s), UNIT_COUNTS),
    ("BernoulliNB", lambda z, s: z.BernoulliNB(alpha=0.3, binarize=0.5 * s, fit_prior=False), UNIT_COUNTS),
])
def test_units_of_x_change_no_answer(z, name, make, data, dt):
    # Each answer at x*s equals the x1 answer: to rounding, and bit for bit
    # where s is a power of two (or where x enters only through exact
    # comparisons). None is refused: every answer is representable.
    base = make(z, 1.0)
    base.fit(arr(data, dt), arr(UNIT_LABELS, dt), *data.shape)
    ref = nb_answers(base, data, UNIT_LABELS, dt)
    for s in UNIT_SCALES[dt]:
        est = make(z, s)
        est.fit(arr(data * s, dt), arr(UNIT_LABELS, dt), *data.shape)
        got = nb_answers(est, data * s, UNIT_LABELS, dt)
        same_answers(got, ref, UNIT_RTOL[dt], _power_of_two(s) or name == "BernoulliNB")


def sk_answers(ref, x, y):
    return {"labels": ref.predict(x).astype(int), "proba": ref.predict_proba(x), "log_proba": ref.predict_log_proba(x),
            "score": np.array([ref.score(x, y)])}


def count_reference(name, ref, seen, y, dt):
    """A discrete model's answers from scikit-learn's fitted weights rounded to
    the width (as the module holds them), the scores formed in long double."""
    q = seen.astype(np.longdouble)
    if name == "BernoulliNB":
        lp = ref.feature_log_prob_
        w = (lp - np.log1p(-np.exp(lp))).astype(dt)
        extra = np.log1p(-np.exp(lp)).sum(axis=1) + ref.class_log_prior_
    else:
        w = ref.feature_log_prob_.astype(dt)
        extra = ref.class_log_prior_ if name == "MultinomialNB" or len(ref.classes_) == 1 else 0.0
    jll = q @ w.astype(np.longdouble).T + extra
    log_p = jll - jll.max(axis=1, keepdims=True)
    log_p = log_p - np.log(np.exp(log_p).sum(axis=1, keepdims=True))
    labels = ref.classes_[np.argmax(jll, axis=1)].astype(int)
    return {"labels": labels, "proba": np.exp(log_p).astype(np.float64), "log_proba": log_p.astype(np.float64),
            "score": np.array([np.mean(labels == y)])}


def close_to_reference(got, want, rtol, dt=np.float64):
    """Labels and score exactly, probabilities to rtol absolute, log-probabilities
    to rtol of their largest size (they grow with the counts); a log-probability
    below the width's range is -inf (the log of a zero probability)."""
    for key in ("labels", "score"):
        np.testing.assert_array_equal(got[key], want[key], err_msg=key)
    assert np.all(np.isfinite(got["proba"]))
    np.testing.assert_allclose(got["proba"], want["proba"], rtol=0, atol=rtol)
    with np.errstate(over="ignore"):
        want_log = want["log_proba"].astype(dt).astype(np.float64)
    fin = np.isfinite(want_log)
    assert np.array_equal(np.isfinite(got["log_proba"]), fin) and np.all(got["log_proba"][~fin] == -np.inf)
    scale = max(np.max(np.abs(want_log[fin])), 1.0)
    assert np.max(np.abs(got["log_proba"][fin] - want_log[fin])) <= rtol * scale


COUNT_SCALES = {np.float32: UNIT_SCALES[np.float32] + [1e37], np.float64: UNIT_SCALES[np.float64] + [1e300]}


@pytest.mark.parametrize("dt", [np.float32, np.float64], ids=["f32", "f64"])
@pytest.mark.parametrize("name,kw", [("MultinomialNB", {}), ("MultinomialNB", {"alpha": 0.01, "fit_prior": False}),
                                     ("ComplementNB", {}), ("ComplementNB", {"norm": True})])
def test_count_models_compute_the_counts_as_given(z, name, kw, dt):
    # alpha is added to counts, so counts in other units are another problem:
    # computed as given, and equal to scikit-learn's model on the same values
    # (its weights rounded to the width, the scores in long double), up to
    # counts near the top of the width (1e37 in float32: the class sums pass
    # the f32 sums and the query products pass f32; 1e300 in float64).
    for s in COUNT_SCALES[dt]:
        x = UNIT_COUNTS * s
        seen = x.astype(dt).astype(np.float64)
        est = getattr(z, name)(**kw)
        est.fit(arr(x, dt), arr(UNIT_LABELS, dt), *x.shape)
        with np.errstate(all="ignore"):
            ref = getattr(sknb, name)(**kw).fit(seen, UNIT_LABELS)
            want = count_reference(name, ref, seen, UNIT_LABELS, dt)
        close_to_reference(nb_answers(est, x, UNIT_LABELS, dt), want, UNIT_RTOL[dt], dt)


@pytest.mark.parametrize("dt", [np.float32, np.float64], ids=["f32", "f64"])
@pytest.mark.parametrize("name", ["MultinomialNB", "ComplementNB", "BernoulliNB"])
def test_count_queries_past_the_width_of_the_product(z, name, dt):
    # A model fitted on ordinary counts, queried with counts whose products
    # with the weights pass the width (each count below its largest value):
    # the labels and probabilities of the long double scores.
    kw = {"binarize": None} if name == "BernoulliNB" else {}
    X = np.minimum(UNIT_COUNTS, 1.0) if name == "BernoulliNB" else UNIT_COUNTS
    est = getattr(z, name)(**kw)
    est.fit(arr(X, dt), arr(UNIT_LABELS, dt), *X.shape)
    ref = getattr(sknb, name)(**kw).fit(X.astype(dt).astype(np.float64), UNIT_LABELS)
    q = X[:12] / X[:12].max() * (0.9 * float(np.finfo(dt).max))
    q[0] = X[0]  # an ordinary row among them
    seen = q.astype(dt).astype(np.float64)
    with np.errstate(all="ignore"):
        want = count_reference(name, ref, seen, UNIT_LABELS[:12], dt)
    close_to_reference(nb_answers(est, q, UNIT_LABELS[:12], dt), want, UNIT_RTOL[dt], dt)


@pytest.mark.parametrize("dt", [np.float32, np.float64], ids=["f32", "f64"])
@pytest.mark.parametrize("name,kw", [("GaussianNB", {}), ("GaussianNB", {"var_smoothing": 1e-3}),
                                     ("MultinomialNB", {}), ("ComplementNB", {})])
def test_mixed_column_units(z, name, kw, dt):
    # One column x1e-30, another x1e30 (float64; float32 holds both as well):
    # against scikit-learn on the values the module sees.
    gaussian = name == "GaussianNB"
    x = (UNIT_X if gaussian else UNIT_COUNTS) * np.array([1e-30, 1e30, 1.0, 3.0])
    seen = x.astype(dt).astype(np.float64)
    est = getattr(z, name)(**kw)
    est.fit(arr(x, dt), arr(UNIT_LABELS, dt), *x.shape)
    ref = getattr(sknb, name)(**kw).fit(seen, UNIT_LABELS)
    want = sk_answers(ref, seen, UNIT_LABELS) if gaussian else count_reference(name, ref, seen, UNIT_LABELS, dt)
    close_to_reference(nb_answers(est, x, UNIT_LABELS, dt), want, UNIT_RTOL[dt], dt)


@pytest.mark.parametrize("dt", [np.float32, np.float64], ids=["f32", "f64"])
def test_bernoulli_without_threshold_takes_presences(z, dt):
    # binarize=None counts x as presences: values in [0, 1] answer as
    # scikit-learn does; a feature that sums past its class's rows (values
    # past 1) has no probability and is refused, never a NaN model.
    X = np.array([[0.0, 1.0, 0.5], [1.0, 0.0, 0.25], [1.0, 1.0, 1.0], [0.0, 0.75, 0.0]])
    y = np.array([3.0, 7.0, 7.0, 3.0])
    est = z.BernoulliNB(binarize=None)
    est.fit(arr(X, dt), arr(y, dt), 4, 3)
    ref = sknb.BernoulliNB(binarize=None).fit(X, y)
    close_to_reference(nb_answers(est, X, y, dt), sk_answers(ref, X, y), UNIT_RTOL[dt])
    for scale in (3.0, 1e30):
        # Feature 1 of class 3 (rows 0 and 3): 1 + 0.75 in x's units, summed in the width.
        total = (X[y == 3.0, 1] * scale).astype(dt).sum(dtype=dt)
        shown = str(int(total)) if total == int(total) else repr(float(total))
        bad = z.BernoulliNB(binarize=None)
        with pytest.raises(ValueError) as e:
            bad.fit(arr(X * scale, dt), arr(y, dt), 4, 3)
        assert str(e.value) == ("estimator 'bernoulli_nb': with binarize=None x holds presences (0 or 1), but feature 1 "
                                f"sums to {shown} over the 2 rows of class 3: pass x in [0, 1] or a binarize threshold")
        assert not bad.is_fitted()


@pytest.mark.parametrize("dt", [np.float32, np.float64], ids=["f32", "f64"])
@pytest.mark.parametrize("name,text", [
    ("MultinomialNB", "alpha = 0 leaves class 0 without counts (its feature probabilities are 0/0): pass alpha > 0"),
    ("ComplementNB", "alpha = 0 leaves the classes other than 1 without counts (the complement's probabilities are "
                     "0/0): pass alpha > 0"),
])
def test_zero_alpha_without_counts_is_refused_by_its_cause(z, name, text, dt):
    # A class (or a complement) without counts and no smoothing has no
    # probabilities: refused as such, not as an overflow nor as a NaN model.
    X = np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 0.0], [1.0, 2.0, 0.0], [3.0, 0.0, 1.0]])
    y = np.array([0.0, 0.0, 1.0, 1.0])
    est = getattr(z, name)(alpha=0.0)
    with pytest.raises(ValueError) as e:
        est.fit(arr(X, dt), arr(y, dt), 4, 3)
    assert str(e.value) == f"estimator '{SNAKE[name]}': {text}"
    assert not est.is_fitted()
    # Smoothed, the same counts answer as scikit-learn does.
    est = getattr(z, name)(alpha=0.5)
    est.fit(arr(X, dt), arr(y, dt), 4, 3)
    ref = getattr(sknb, name)(alpha=0.5).fit(X, y)
    close_to_reference(nb_answers(est, X, y, dt), sk_answers(ref, X, y), UNIT_RTOL[dt], dt)
