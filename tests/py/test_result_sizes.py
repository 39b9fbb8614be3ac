"""Query results sized before they are built: a result whose size follows
from the query's arguments and the fitted model (probabilities, neighbours,
transforms, predictions, SHAP values, forecasts) is judged against the bound
on one call's host tables (half the machine's memory, lowered here by the
host-bytes override) once its input and counts have passed their checks, and
refused at once with the module's MemoryError naming its shape and what an
entry costs on the host: 40 bytes for a Python list's slot and object beside
the host value (4 or 8 bytes), the host value alone for an Arrow result. A
refused query leaves the object as it was; a small one is answered."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from recipes import COLS, DTYPES, ROWS, X, arr, bits, data_methods, forest_inference, recipes, suffix

BOUND = 1000  # bytes: every 1-row answer below fits, every query of HUGE rows does not
HUGE = 300    # query rows
PERIODS = 1000

TEXT = ("estimator '{est}': {label}: the {shape} result needs more host memory than the {limit} bytes one call "
        "may take ({bytes} bytes an entry)")


def too_large(est, label, shape, limit, entry):
    axes = " \u00d7 ".join(str(n) for n in shape)
    return TEXT.format(est=est, label=label, shape=axes if len(shape) > 1 else f"{axes}-entry", limit=limit,
                       bytes=entry)


# What an entry costs, by the width's bytes s: a list of floats (the host
# value, the slot, the float), a list of int32 labels, the host vector alone
# (an Arrow array, or the labels `score` keeps), kneighbors' two lists,
# predict_class_indices' u32 and i64 vectors and its list, SHAP values and
# forecasts (f64 lists).
LIST = lambda s: s + 40
LABELS = lambda s: 4 + 40
VECTOR = lambda s: s
LABEL_VECTOR = lambda s: 4
NEIGHBOURS = lambda s: s + 40 + 4 + 40
INDICES = lambda s: 4 + 8 + 40
F64_LIST = lambda s: 8 + 40

# (class, method, form, result shape for HUGE query rows, entry bytes,
# label): form as the recipes call it ("x", "z", "xy", "shap"), "k" for
# kneighbors of one row with k = the 40 training rows, "periods" for
# forecast(PERIODS); the label names the query in its texts, with the width
# (" (f32 path)") where the method has one; None: the method's own name.
NB = ["GaussianNB", "MultinomialNB", "BernoulliNB", "ComplementNB", "CategoricalNB"]
LINEAR = ["LinearRegression", "Ridge", "Lasso", "ElasticNet", "LinearSVR"]
BOUNDED = (
    [(c, "predict_{w}", "x", (HUGE, 1), VECTOR, "predict") for c in LINEAR]
    + [("MBSGDRegressor", "predict_{w}", "x", (HUGE, 1), LIST, "predict"),
       ("LogisticRegression", "predict_proba_{w}", "x", (HUGE, 3), LIST, "predict_proba"),
       ("LogisticRegression", "predict_labels", "x", (HUGE, 1), LABELS, "predict"),
       ("MBSGDClassifier", "predict_proba_{w}", "x", (HUGE, 2), LIST, "predict_proba"),
       ("MBSGDClassifier", "predict_labels", "x", (HUGE, 1), LABELS, "predict"),
       ("LinearSVC", "predict_labels", "x", (HUGE, 1), LABEL_VECTOR, "predict"),
       ("KMeans", "predict_labels", "x", (HUGE, 1), LABELS, "predict"),
       ("PCA", "transform_{w}", "x", (HUGE, 2), LIST, "transform"),
       ("PCA", "inverse_transform_{w}", "z", (HUGE, COLS), LIST, "inverse_transform"),
       ("TruncatedSVD", "transform_{w}", "x", (HUGE, 2), LIST, "transform"),
       ("IncrementalPCA", "transform_{w}", "x", (HUGE, 2), LIST, "transform"),
       ("IncrementalPCA", "inverse_transform_{w}", "z", (HUGE, COLS), LIST, "inverse_transform"),
       ("GaussianRandomProjection", "transform_{w}", "x", (HUGE, 2), LIST, "transform"),
       ("SparseRandomProjection", "transform_{w}", "x", (HUGE, 2), LIST, "transform"),
       ("NearestNeighbors", "kneighbors_{w}", "k", (1, ROWS), NEIGHBOURS, "kneighbors"),
       ("KNeighborsClassifier", "predict_proba_{w}", "x", (HUGE, 3), LIST, "predict_proba"),
       ("KNeighborsClassifier", "predict_labels", "x", (HUGE, 1), LABELS, "predict"),
       ("KNeighborsRegressor", "predict_{w}", "x", (HUGE, 1), LIST, "predict"),
       ("KernelRidge", "predict_{w}", "x", (HUGE, 1), LIST, "predict"),
       ("KernelDensity", "score_samples_{w}", "x", (HUGE, 1), LIST, "score_samples"),
       ("KernelDensity", "log_density_{w}", "x", (HUGE, 1), LIST, "score_samples"),
       ("UMAP", "transform_{w}", "x", (HUGE, 2), LIST, "transform"),
       ("RandomForestClassifier", "predict_proba_{w}", "x", (HUGE, 3), LIST, "predict_proba"),
       ("RandomForestClassifier", "predict_labels", "x", (HUGE, 1), LABELS, "predict"),
       ("RandomForestClassifier", "shap_values", "shap", (HUGE, COLS, 3), F64_LIST, None),
       ("RandomForestRegressor", "predict_{w}", "x", (HUGE, 1), LIST, "predict"),
       ("RandomForestRegressor", "shap_values", "shap", (HUGE, COLS, 1), F64_LIST, None),
       ("HistGradientBoostingClassifier", "predict_proba_{w}", "x", (HUGE, 3), LIST, "predict_proba"),
       ("HistGradientBoostingClassifier", "predict_labels", "x", (HUGE, 1), LABELS, "predict"),
       ("HistGradientBoostingRegressor", "predict_{w}", "x", (HUGE, 1), LIST, "predict"),
       ("ARIMA", "forecast", "periods", (PERIODS,), F64_LIST, None),
       ("AutoARIMA", "forecast", "periods", (PERIODS,), F64_LIST, None)]
    + [(c, m, "x", (HUGE, k), LIST, m[:-4]) for c in NB
       for m, k in (("predict_proba_{w}", 3), ("predict_log_proba_{w}", 3))]
    + [(c, "predict_labels", "x", (HUGE, 1), LABELS, "predict") for c in NB]
    + [(c, "score", "xy", (HUGE, 1), LABEL_VECTOR, None) for c in NB]
)
# ForestInference's queries, on an import of the recipes' tree: (kind,
# method, form, shape, entry bytes); each is labelled by its method's name.
IMPORTED = [
    ("regressor", "predict_{w}", (HUGE, 1), LIST),
    ("classifier", "predict_proba_{w}", (HUGE, 3), LIST),
    ("classifier", "predict_class_indices", (HUGE, 1), INDICES),
    ("classifier", "shap_values", (HUGE, COLS, 3), F64_LIST),
    ("regressor", "shap_values", (HUGE, COLS, 1), F64_LIST),
]
# The methods that take data and hand out nothing sized by their arguments:
# the fits, and the fits that hand out what they fitted (bounded as the fit
# makes it).
UNBOUNDED = {"fit", "partial_fit", "fit_predict", "fit_transform_f32", "fit_transform_f64", "load_from_arrays"}


@pytest.fixture(scope="module")
def recipe(z):
    return recipes(z)


@pytest.fixture
def bound(t):
    """Lowers the bound on one call's host tables on this thread."""
    yield lambda n: t.set_override("ZORV_CLUSTER_HOST_BYTES", str(n))
    t.clear_overrides()


def call(c, obj, method, form, dtype, rows):
    """The recipe's query of `rows` rows (a forecast of `rows` periods, the
    neighbours of one row with k = `rows`)."""
    if form == "periods":
        return obj.forecast(rows)
    if form == "k":
        return getattr(obj, method.format(w=suffix(dtype)))(arr(c.matrix()[:1], dtype), 1, COLS, rows)
    x = np.resize(np.ones((1, c.z_cols)) if form == "z" else c.matrix(), (rows, c.z_cols if form == "z" else COLS))
    y = np.resize(c.targets(), rows) if form == "xy" else None
    return c.query(obj, method, form, dtype, x=x, y=y)


def label_of(method, label, dtype):
    if label is None:
        return method
    return f"{label} ({suffix(dtype)} path)" if "{w}" in method else label


def sizes(form):
    """The rows (periods, k) of the refused query and of the small one."""
    return {"periods": (PERIODS, 3), "k": (ROWS, 2)}.get(form, (HUGE, 1))


def assert_refused_then_answers(bound, query, small, text):
    before = bits(small())
    bound(BOUND)
    with pytest.raises(MemoryError) as e:
        query()
    assert str(e.value) == text
    assert bits(small()) == before


@pytest.mark.parametrize("dtype", DTYPES, ids=suffix)
@pytest.mark.parametrize("cls,method,form,shape,entry,label", BOUNDED,
                         ids=[f"{r[0]}.{r[1].replace('_{w}', '')}" for r in BOUNDED])
def test_a_result_past_the_bound_is_refused_at_once(recipe, bound, cls, method, form, shape, entry, label, dtype):
    c = recipe[cls]
    obj = c.fitted(dtype)
    huge, small = sizes(form)
    text = too_large(c.est, label_of(method, label, dtype), shape, BOUND, entry(np.dtype(dtype).itemsize))
    assert_refused_then_answers(bound, lambda: call(c, obj, method, form, dtype, huge),
                                lambda: call(c, obj, method, form, dtype, small), text)


@pytest.mark.parametrize("dtype", DTYPES, ids=suffix)
@pytest.mark.parametrize("kind,method,shape,entry", IMPORTED, ids=[f"{r[0]}.{r[1].replace('_{w}', '')}" for r in IMPORTED])
def test_an_imported_forests_result_past_the_bound_is_refused_at_once(z, bound, kind, method, shape, entry, dtype):
    f = forest_inference(z, kind, dtype)
    fn = getattr(f, method.format(w=suffix(dtype)))
    query = lambda rows: fn(arr(np.resize(X, (rows, COLS)), dtype), rows, COLS)
    text = too_large("forest_inference", method.format(w=suffix(dtype)), shape, BOUND, entry(np.dtype(dtype).itemsize))
    assert_refused_then_answers(bound, lambda: query(HUGE), lambda: query(1), text)


def test_every_query_that_takes_data_is_bounded(z):
    """Each method of every class that takes data is in the tables above, or
    is a fit: a query added to the module cannot escape the bound."""
    tabled = {(c, m.format(w=w)) for c, m, *_ in BOUNDED for w in ("f32", "f64")}
    tabled |= {("ForestInference", m.format(w=w)) for _, m, *_ in IMPORTED for w in ("f32", "f64")}
    missing = [(name, m) for name in z.__all__ if isinstance(getattr(z, name), type)
               for m in data_methods(getattr(z, name)) if m not in UNBOUNDED and (name, m) not in tabled]
    assert missing == []


def test_a_result_at_the_bound_is_answered(recipe, bound):
    c = recipe["GaussianNB"]
    obj = c.fitted(np.float32)
    x = arr(c.matrix(), np.float32)
    want = obj.predict_proba_f32(x, ROWS, COLS)
    bound(ROWS * 3 * 44)
    assert obj.predict_proba_f32(x, ROWS, COLS) == want
    bound(ROWS * 3 * 44 - 1)
    with pytest.raises(MemoryError) as e:
        obj.predict_proba_f32(x, ROWS, COLS)
    assert str(e.value) == too_large("gaussian_nb", "predict_proba (f32 path)", (ROWS, 3), ROWS * 3 * 44 - 1, 44)


# The checks that come before the size: the input's shape, a count against
# what the fit lets it size (k, a horizon), the fitted state. Under a bound
# that every such result passes, each keeps its own text.
EARLIER = [
    ("shape", "GaussianNB", lambda c, o: o.predict_proba_f32(arr(c.matrix(), np.float32), 10**12, COLS),
     ValueError, "estimator primitive error: primitive 'x' shape mismatch: rows(1000000000000) * cols(4) = "
                 "4000000000000 != len(160)"),
    ("k", "NearestNeighbors", lambda c, o: o.kneighbors_f32(arr(c.matrix(), np.float32), ROWS, COLS, 2**40),
     ValueError, "estimator 'nearest_neighbors': k = 1099511627776 is out of range (must be 1..=40 = n_samples)"),
    ("periods", "ARIMA", lambda c, o: o.forecast(2**24 + 1),
     ValueError, "estimator 'arima': n_periods = 16777217 is invalid (must be <= 16777216)"),
    ("width", "PCA", lambda c, o: o.transform_f64(arr(c.matrix(), np.float64), ROWS, COLS),
     ValueError, "pca was fitted as f32; the f64 accessor does not apply \u2014 call the f32 accessor instead"),
]


@pytest.mark.parametrize("case,cls,query,exc,text", EARLIER, ids=[r[0] for r in EARLIER])
def test_the_checks_before_the_size_keep_their_texts(recipe, bound, case, cls, query, exc, text):
    c = recipe[cls]
    obj = c.fitted(np.float32)
    bound(1)
    with pytest.raises(exc) as e:
        query(c, obj)
    assert str(e.value) == text


# The reported case at full size, in a child under an address-space limit 1
# GiB above what it holds after the fit and a time limit: GaussianNB with
# 50,000 classes asked for the probabilities of 100,000 rows (5 * 10^9
# entries, 20 GB of f32 alone) is refused within a second, without growing,
# and then answers two rows.
FULL_SIZE = r"""
import json, resource, time
import numpy as np, pyarrow as pa
from zorv import _zorv as z

def status(key):
    return int(next(l for l in open("/proc/self/status") if l.startswith(key)).split()[1]) << 10

k = 50_000
classes = np.arange(k, dtype=np.float32)
model = z.GaussianNB()
model.fit(pa.array(classes), pa.array(classes), k, 1)
limit = status("VmSize") + (1 << 30)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
peak = status("VmHWM")
rows = pa.array(np.zeros(100_000, dtype=np.float32))
start = time.monotonic()
try:
    model.predict_proba_f32(rows, 100_000, 1)
    out = {"refused": None}
except BaseException as e:
    out = {"refused": [type(e).__name__, str(e)]}
out["seconds"] = time.monotonic() - start
out["grew"] = status("VmHWM") - peak
two = model.predict_proba_f32(pa.array(classes[:2]), 2, 1)
out["after"] = [len(two), two[0], two[k + 1]]
print(json.dumps(out))
"""


def test_the_reported_case_is_refused_at_full_size_under_an_address_space_limit():
    limit = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 2
    entries = 100_000 * 50_000
    if entries * 44 <= limit:
        pytest.skip("this machine's bound admits the result")
    run = subprocess.run([sys.executable, "-c", FULL_SIZE], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    out = json.loads(run.stdout)
    assert out["refused"] == ["MemoryError", too_large("gaussian_nb", "predict_proba (f32 path)", (100_000, 50_000),
                                                       limit, 44)]
    assert out["seconds"] < 1.0
    assert out["grew"] < 64 << 20
    assert out["after"][0] == 100_000 and out["after"][1] > 0.5 and out["after"][2] > 0.5
