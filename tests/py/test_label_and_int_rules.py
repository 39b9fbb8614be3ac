"""Two rules walked over every class of the module.

Class labels are whole numbers: every classifier refuses a label that is not
one (a fraction, a value within rounding of an integer) with its "not an
integer" text and the value as passed, never merging it into a class, and
shows a label past 64 bits as passed; -0.0 is the label 0. A score's true
labels are held to the same rule as a fit's. Integer arguments
(row and column counts, k, n_obs, n_periods, every integer setting) past
2^64 - 1 are refused with the OverflowError the metric functions give, naming
the argument, the value and the range."""
import ast

import numpy as np
import pytest

from recipes import COLS, DTYPES, LABELS, ROWS, SERIES, X, arr, bits, forest_inference, recipe_names, suffix

# ---- class labels -------------------------------------------------------------------------

# Each classifier's name in its messages and its rule: "integer" (any whole
# number, then the i32 check of the classes), "i32" (whole numbers in the
# i32 range, row by row) or "non_negative" (whole numbers from 0).
CLASSIFIERS = {
    "LogisticRegression": ("logistic_regression", "non_negative"),
    "KNeighborsClassifier": ("knn_classifier", "i32"),
    "MBSGDClassifier": ("mbsgd_classifier", "integer"),
    "LinearSVC": ("linear_svc", "integer"),
    "GaussianNB": ("gaussian_nb", "integer"),
    "MultinomialNB": ("multinomial_nb", "integer"),
    "BernoulliNB": ("bernoulli_nb", "integer"),
    "ComplementNB": ("complement_nb", "integer"),
    "CategoricalNB": ("categorical_nb", "integer"),
    "RandomForestClassifier": ("random_forest_classifier", "i32"),
    "HistGradientBoostingClassifier": ("hist_gradient_boosting_classifier", "i32"),
}
NOT_INTEGER = {
    "integer": "labels must be integers (got {})",
    "i32": "labels must be i32-range integers (got {})",
    "non_negative": "labels must be non-negative integers in 0..n_classes (got {})",
}
OUTSIDE_I32 = "class label {} does not fit in i32 (predicted labels are i32)"
BIG = 2.0 ** 70
BIG_TEXT = "1180591620717411303424"


def near_one(dtype):
    """A value next to 1 in the width, and how a refusal shows it."""
    if dtype == np.float32:
        return 1 + 2.0 ** -23, "1.0000001192092896"
    return 1 + 2.0 ** -40, "1.0000000000009095"


def label_case(case, y, dtype, rule):
    """(labels, refusal detail) of one case on the recipe's labels `y`."""
    y = y.copy()
    if case == "near an integer":
        v, shown = near_one(dtype)
        y[4] = v
        return y, NOT_INTEGER[rule].format(shown)
    if case == "fraction":
        y[7], y[9] = -3.25, 0.5  # the first in row order is reported
        return y, NOT_INTEGER[rule].format("-3.25")
    if case == "past 64 bits":
        y[y == y.max()] = BIG
        return y, (NOT_INTEGER[rule] if rule == "i32" else OUTSIDE_I32).format(BIG_TEXT)
    if case == "negative past 64 bits":
        y[y == 0] = -BIG
        return y, (OUTSIDE_I32 if rule == "integer" else NOT_INTEGER[rule]).format("-" + BIG_TEXT)
    raise AssertionError(case)


CASES = ["near an integer", "fraction", "past 64 bits", "negative past 64 bits"]


def test_every_classifier_is_walked(table):
    assert sorted(n for n, c in table.items() if c.fit == "xy" and c.y in ("labels", "labels01")) == sorted(CLASSIFIERS)


@pytest.mark.parametrize("dtype", DTYPES, ids=suffix)
@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("name", sorted(CLASSIFIERS))
def test_labels_that_are_not_whole_numbers_are_refused(z, table, name, case, dtype):
    c = table[name]
    est, rule = CLASSIFIERS[name]
    y, detail = label_case(case, c.targets(), dtype, rule)
    obj = c.make()
    with pytest.raises(ValueError) as e:
        c.do_fit(obj, dtype, y=y)
    assert str(e.value) == f"estimator '{est}': invalid labels \u2014 {detail}"
    assert not obj.is_fitted()


@pytest.mark.parametrize("name", sorted(CLASSIFIERS))
def test_negative_zero_is_the_label_zero(z, table, name):
    c = table[name]
    y = c.targets()
    signed = np.where(y == 0, -0.0, y)
    assert np.signbit(signed).any()
    for dtype in DTYPES:
        plain, negative = c.make(), c.make()
        c.do_fit(plain, dtype, y=y)
        c.do_fit(negative, dtype, y=signed)
        assert negative.classes_() == plain.classes_()
        for method, form in c.queries:
            assert bits(c.query(negative, method, form, dtype)) == bits(c.query(plain, method, form, dtype)), method


# ---- the true labels of a score ---------------------------------------------------------

# Every class whose `score` takes true labels: the same label as a fit's is
# refused with the fit's text and value, never rounded to a class (1.6 and
# 2.4 on the rows of class 2 are not class 2, nor is 2.5 class 3).
def scorers(table):
    return sorted(n for n, c in table.items() if ("score", "xy") in c.queries)


def score_case(case, y, dtype, rule):
    """(labels, refusal detail) of a score case: those of a fit, and a value
    near class 2 on its rows."""
    if case not in ("1.6", "2.4", "2.5"):
        return label_case(case, y, dtype, rule)
    y = y.copy()
    y[y == 2] = float(case)
    shown = repr(float(dtype(float(case))))
    return y, NOT_INTEGER[rule].format(shown)


SCORE_CASES = CASES + ["1.6", "2.4", "2.5"]

# Fits once and answers every (class, width, labels) read from stdin with what
# the fit and then the score of a fitted object make of those labels; in a
# child with a time limit, so a score that never returns fails the test.
SCORE_SCRIPT = r"""
import json, sys
import numpy as np
from recipes import arr, recipes
from zorv import _zorv as z
table = recipes(z)

def outcome(call):
    try:
        return ["ok", call()]
    except Exception as e:
        return [type(e).__name__, str(e)]

out, fitted = {}, {}
for key, (name, width, y) in json.loads(sys.stdin.read()).items():
    c, dtype = table[name], np.dtype(width).type
    if (name, width) not in fitted:
        fitted[name, width] = c.fitted(dtype)
    x, y = c.matrix(), np.array(y)
    obj, rows, cols = fitted[name, width], x.shape[0], x.shape[1]
    out[key] = {"fit": outcome(lambda: c.do_fit(c.make(), dtype, y=y)),
                "score": outcome(lambda: obj.score(arr(x, dtype), arr(y, dtype), rows, cols)),
                "predicted": obj.predict_labels(arr(x, dtype), rows, cols)}
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def score_outcomes(table):
    import json
    import pathlib
    import subprocess
    import sys

    asked = {}
    for name in scorers(table):
        for dtype in DTYPES:
            for case in SCORE_CASES:
                y, _ = score_case(case, table[name].targets(), dtype, CLASSIFIERS[name][1])
                asked[f"{name}/{suffix(dtype)}/{case}"] = [name, np.dtype(dtype).name, y.tolist()]
            signed = np.where(table[name].targets() == 0, -0.0, table[name].targets())
            asked[f"{name}/{suffix(dtype)}/-0.0"] = [name, np.dtype(dtype).name, signed.tolist()]
            asked[f"{name}/{suffix(dtype)}/plain"] = [name, np.dtype(dtype).name, table[name].targets().tolist()]
    run = subprocess.run([sys.executable, "-c", SCORE_SCRIPT], input=json.dumps(asked), capture_output=True,
                         text=True, timeout=300, cwd=pathlib.Path(__file__).parent)
    assert run.returncode == 0, run.stdout + run.stderr
    return json.loads(run.stdout)


def test_every_score_is_walked(table):
    assert scorers(table) == sorted(n for n in CLASSIFIERS if n.endswith("NB"))


@pytest.mark.parametrize("dtype", DTYPES, ids=suffix)
@pytest.mark.parametrize("case", SCORE_CASES)
@pytest.mark.parametrize("name", ["GaussianNB", "MultinomialNB", "BernoulliNB", "ComplementNB", "CategoricalNB"])
def test_score_refuses_the_labels_fit_refuses(table, score_outcomes, name, case, dtype):
    est, rule = CLASSIFIERS[name]
    _, detail = score_case(case, table[name].targets(), dtype, rule)
    got = score_outcomes[f"{name}/{suffix(dtype)}/{case}"]
    refusal = ["ValueError", f"estimator '{est}': invalid labels \u2014 {detail}"]
    assert (got["fit"], got["score"]) == (refusal, refusal)


@pytest.mark.parametrize("name", ["GaussianNB", "MultinomialNB", "BernoulliNB", "ComplementNB", "CategoricalNB"])
def test_score_takes_whole_labels_and_negative_zero(score_outcomes, name):
    y = LABELS
    for dtype in DTYPES:
        plain = score_outcomes[f"{name}/{suffix(dtype)}/plain"]
        assert plain["score"] == ["ok", np.mean(np.array(plain["predicted"]) == y)]
        assert score_outcomes[f"{name}/{suffix(dtype)}/-0.0"]["score"] == plain["score"]


# ---- integers past 64 bits ----------------------------------------------------------------

HUGE = [2**64, 2**80]


def past_u64(param, v):
    return f"argument '{param}': {v} is out of the unsigned 64-bit range"


def refused_past_u64(call, param, v):
    with pytest.raises(OverflowError) as e:
        call()
    assert str(e.value) == past_u64(param, v)


# The arguments of data methods: arrays by name, every other one an integer.
ARRAYS = {"x", "y", "z", "q", "query", "x_train"}
INTS = {"rows": ROWS, "cols": COLS, "k": 2, "n_obs": len(SERIES), "d": 1, "max_p": 1, "max_q": 1, "n_targets": 1,
        "n_periods": 3, "train_rows": ROWS, "train_cols": COLS, "query_rows": ROWS, "query_cols": COLS}


def parameters(fn):
    """The names of a method's parameters after self, from its text signature."""
    text = fn.__nb_signature__[0][0]
    args = ast.parse(text + ": pass").body[0].args
    return [a.arg for a in args.args[1:]]


def int_settings(cls):
    """The constructor's integer settings (those with an int default, and
    those whose default None stands for an integer) and its required
    arguments (all integers, given 2)."""
    text = cls.__init__.__nb_signature__[0][0]
    args = ast.parse(text + ": pass").body[0].args
    names = [a.arg for a in args.args[1:]]
    required = names[:len(names) - len(args.defaults)]
    defaults = dict(zip(names[len(required):], args.defaults))
    out = [n for n, d in defaults.items()
           if isinstance(d, ast.Constant) and type(d.value) is int]
    return required + out + [n for n in OPTIONAL_INTS.get(cls.__name__, []) if n in names], {n: 2 for n in required}


OPTIONAL_INTS = {
    "KMeans": ["random_state"], "UMAP": ["random_state", "n_epochs"], "TSNE": ["random_state"],
    "PCA": ["n_components"], "IncrementalPCA": ["n_components", "batch_size"],
    "GaussianRandomProjection": ["n_components"], "SparseRandomProjection": ["n_components"],
    "SpectralClustering": ["n_components"], "HDBSCAN": ["min_samples"], "CategoricalNB": ["min_categories"],
    "RandomForestClassifier": ["max_features"], "RandomForestRegressor": ["max_features"],
}


def walk_data_methods(make, cls, arrays):
    """Every integer argument of every data method of `cls`, past 64 bits, on
    an object from `make()`; the count of calls."""
    walked = 0
    # load_from_arrays, which makes the imported forest, is walked on its own.
    skip = {"__init__", "load_from_arrays"}
    for method in [m for m in vars(cls) if m not in skip and hasattr(getattr(cls, m), "__nb_signature__")]:
        params = parameters(getattr(cls, method))
        assert set(params) <= ARRAYS | set(INTS), (method, params)
        for p in [q for q in params if q in INTS]:
            for v in HUGE:
                kw = {q: (arrays[q] if q in ARRAYS else INTS[q]) for q in params}
                kw[p] = v
                refused_past_u64(lambda: getattr(make(), method)(**kw), p, v)
                walked += 1
    return walked


def arrays_for(x, y):
    dt = np.float32
    return {"x": arr(x, dt), "y": arr(y, dt), "q": arr(x, dt), "query": arr(X, dt), "x_train": arr(X, dt),
            "z": arr(np.ones((5, 2)), dt)}


@pytest.mark.parametrize("name", recipe_names())
def test_integer_arguments_past_64_bits(z, table, name):
    c = table[name]
    cls = getattr(z, name)
    y = SERIES if c.fit == "series" else c.targets()
    assert walk_data_methods(c.make, cls, arrays_for(c.matrix(), y)) > 0
    settings, required = int_settings(cls)
    for p in settings:
        for v in HUGE:
            refused_past_u64(lambda: cls(**{**required, p: v}), p, v)


def test_integer_items_past_64_bits(z):
    imported = forest_inference(z, "regressor", np.float32)
    assert walk_data_methods(lambda: imported, z.ForestInference, arrays_for(X, X[:, 0])) > 0
    for v in HUGE:
        for order in [(v, 0, 0), (1, v, 0), (1, 0, v)]:
            refused_past_u64(lambda: z.ARIMA(order=order), "order", v)
        refused_past_u64(lambda: z.CategoricalNB(min_categories=[2, v]), "min_categories", v)
        good = dict(children_left=[-1], children_right=[-1], feature=[-2], threshold=[-2.0], value=[1.0],
                    node_sample_weight=[1.0], node_counts=[1], n_values=1, kind="regressor", n_features=2,
                    dtype="f64")
        for param, bad in [("node_counts", [1, v]), ("n_values", v), ("n_features", v)]:
            refused_past_u64(lambda: z.ForestInference.load_from_arrays(**{**good, param: bad}), param, v)
    # The largest count still converts, a count of features (not a fraction).
    z.RandomForestClassifier(max_features=2**64 - 1)
    with pytest.raises(ValueError) as e:
        z.RandomForestClassifier(max_features=2**63).fit(arr(X, np.float32), arr(X[:, 0] > 0, np.float32), ROWS,
                                                         COLS)
    assert str(e.value) == ("estimator 'random_forest_classifier': max_features = 9223372036854775808 is out of range "
                            "(must be 1..=4 = n_features)")
