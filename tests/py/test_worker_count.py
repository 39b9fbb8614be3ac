"""Results do not depend on the host worker count (`ZORV_CPU_UNITS`).

Every class's recipe (tests/py/recipes.py) in both widths, every metric
function, and data large enough for the worker count to matter (the host
loops split their items only past some size, the device products split
their sums along k past 512 terms of k, the neighbour selection splits a
row past 1,024 columns) run in child interpreters with 1, 3, 8 and 64
workers. Each child prints a SHA-256 of the bytes of every answer (each
fitted accessor, query and data method, or the text of its refusal), and the
four children must agree on every one."""
import hashlib
import json
import os
import subprocess
import sys

import numpy as np

from recipes import DTYPES, arr, recipes, suffix

COUNTS = ("1", "3", "8", "64")
# One child walks everything once; on two cores a child takes well under
# this.
CHILD_SECONDS = 240


# ---- the child's side ---------------------------------------------------------------


def _digest(value):
    """A SHA-256 of an answer's bits: arrays by their bytes and dtype, tuples
    and lists part by part, a refusal by its type and text."""
    h = hashlib.sha256()

    def feed(v):
        if isinstance(v, BaseException):
            h.update(f"{type(v).__name__}: {v}".encode())
        elif v is None:
            h.update(b"None")
        elif isinstance(v, tuple):
            h.update(b"(")
            for p in v:
                feed(p)
                h.update(b",")
            h.update(b")")
        else:
            if hasattr(v, "to_numpy"):
                v = v.to_numpy(zero_copy_only=False)
            a = np.asarray(v)
            assert a.dtype != object, f"an answer of no fixed layout: {v!r}"
            h.update(f"{a.dtype.str}{a.shape}".encode())
            h.update(np.ascontiguousarray(a).tobytes())

    feed(value)
    return h.hexdigest()


def _attempt(call):
    try:
        return call()
    except (ValueError, RuntimeError, TypeError) as e:
        return e


def _accessors(obj, dtype):
    """The zero-argument methods of a fitted object in one width (its fitted
    accessors), found from the class itself."""
    other = "_f64" if dtype == np.float32 else "_f32"
    out = []
    for name, v in vars(type(obj)).items():
        sig = getattr(v, "__nb_signature__", None)
        if name.startswith("_") or not sig or not sig[0][0].endswith("(self)") or name == "dtype":
            continue
        if not name.endswith(other):
            out.append(name)
    return sorted(out)


def _answers(obj, dtype, prefix, out):
    for name in _accessors(obj, dtype):
        out[f"{prefix}.{name}"] = _digest(_attempt(getattr(obj, name)))


def _walk_recipes(z, out):
    for name, c in recipes(z).items():
        for dtype in DTYPES:
            key = f"{name}[{suffix(dtype)}]"
            obj = c.make()
            c.do_fit(obj, dtype)
            _answers(obj, dtype, key, out)
            for method, form in c.queries + c.extras:
                call = method.format(w=suffix(dtype))
                if form == "periods":
                    r = getattr(obj, call)(6)
                elif form == "fit_x":
                    new = c.make()
                    r = getattr(new, call)(arr(c.matrix(), dtype), *c.matrix().shape)
                    if r is None:  # a fit: the new object's accessors
                        _answers(new, dtype, f"{key}.{call}:", out)
                else:
                    r = c.query(obj, method, form, dtype)
                out[f"{key}.{call}"] = _digest(r)


# Data past the sizes where the worker count shaped the work: (class,
# settings, targets (None: the class fits on x alone), rows, cols, queries).
# Each is fitted in both widths on data of its shape; its accessors and its
# queries (on the first 64 rows, "kneighbors" on the first 16 with k = 10)
# are digested.
LARGE = [
    # The objective's products Xᵀs sum 20,000 terms of k: split along k.
    ("LinearSVR", {}, "target", 20_000, 16, ["predict_{w}"]),
    ("LinearSVC", {}, "labels01", 20_000, 16, ["predict_labels"]),
    # XᵀX over 300,000 rows, and the Ledoit-Wolf sums split by column.
    ("EmpiricalCovariance", {}, None, 300_000, 32, []),
    ("LedoitWolf", {}, None, 20_000, 48, []),
    # The softmax gradient's sums (three classes).
    ("LogisticRegression", {"max_iter": 30}, "labels", 5_000, 8, ["predict_proba_{w}"]),
    # The host Gram of the coordinate descent (blocks of 4,096 rows).
    ("Lasso", {"alpha": 0.01}, "target", 40_000, 8, ["predict_{w}"]),
    ("LinearRegression", {}, "target", 40_000, 8, ["predict_{w}"]),
    ("Ridge", {}, "target", 40_000, 8, ["predict_{w}"]),
    ("KMeans", {"n_clusters": 4, "random_state": 0}, None, 5_000, 8, ["predict_labels"]),
    # Rows of 40,000 candidates (many of them tied) cut into strips.
    ("NearestNeighbors", {"n_neighbors": 10}, None, 40_000, 4, ["kneighbors"]),
    # Per-class sums and per-feature variances over many rows.
    ("GaussianNB", {}, "labels", 100_000, 16, ["predict_log_proba_{w}"]),
    ("MultinomialNB", {}, "labels", 100_000, 16, ["predict_log_proba_{w}"]),
    ("CategoricalNB", {}, "labels", 50_000, 8, ["predict_log_proba_{w}"]),
    # Bin edges, bootstrap draws and out-of-bag votes over many rows.
    ("RandomForestClassifier", {"n_estimators": 8, "max_depth": 6, "seed": 0, "oob_score": True}, "labels",
     20_000, 8, ["predict_proba_{w}"]),
    ("HistGradientBoostingRegressor", {"max_iter": 5}, "target", 10_000, 8, ["predict_{w}"]),
    # The neighbourhood bits completed in rows of 32-row tiles.
    ("DBSCAN", {"eps": 1.0, "min_samples": 5}, None, 2_000, 4, []),
]


def _large_data(rows, cols, x_kind):
    """x of `x_kind` ("counts", "grid": small whole numbers, so that many
    distances tie; else normal columns of growing spread) and its targets
    (three classes, two classes, a linear target with noise)."""
    rng = np.random.default_rng(rows * 131 + cols)
    if x_kind == "counts":
        x = rng.integers(0, 6, size=(rows, cols)).astype(np.float64)
    elif x_kind == "grid":
        x = rng.integers(0, 4, size=(rows, cols)).astype(np.float64)
    else:
        x = rng.normal(size=(rows, cols)) * (1.0 + np.arange(cols) / cols) + 0.5
    labels = (x[:, 0] + 0.5 * x[:, 1] + rng.normal(scale=0.5, size=rows) > 0.5).astype(np.float64)
    labels += (x[:, 2] > 1.0)
    target = x @ np.linspace(-1.0, 1.0, cols) + 0.3 * rng.normal(size=rows)
    return x, {"labels": labels, "labels01": (labels > 0).astype(np.float64), "target": target}


X_KIND = {"MultinomialNB": "counts", "CategoricalNB": "grid", "NearestNeighbors": "grid"}


def _walk_large(z, out):
    for name, settings, y_kind, rows, cols, queries in LARGE:
        x, ys = _large_data(rows, cols, X_KIND.get(name, "normal"))
        for dtype in DTYPES:
            key = f"large:{name}[{suffix(dtype)}]"
            obj = getattr(z, name)(**settings)
            if y_kind is None:
                obj.fit(arr(x, dtype), rows, cols)
            else:
                obj.fit(arr(x, dtype), arr(ys[y_kind], dtype), rows, cols)
            _answers(obj, dtype, key, out)
            for method in queries:
                if method == "kneighbors":
                    call = f"kneighbors_{suffix(dtype)}"
                    r = getattr(obj, call)(arr(x[:16], dtype), 16, cols, 10)
                else:
                    call = method.format(w=suffix(dtype))
                    r = getattr(obj, call)(arr(x[:64], dtype), 64, cols)
                out[f"{key}.{call}"] = _digest(r)


def _metric_calls(z):
    """Every metric function of the module on 150,000 samples (past the
    16,384 a host worker takes at least), by name."""
    rng = np.random.default_rng(21)
    n, k = 150_000, 3
    y = rng.integers(0, k, n).tolist()
    yp = rng.integers(0, k, n).tolist()
    prob = rng.random((n, k)) + 1e-3
    prob = (prob / prob.sum(axis=1, keepdims=True)).ravel().tolist()
    score = np.round(rng.random(n), 3).tolist()
    w = (rng.random(n) + 0.5).tolist()
    yt = rng.normal(size=n).tolist()
    yr = (np.asarray(yt) + 0.3 * rng.normal(size=n)).tolist()
    per_class = lambda f: lambda: f(y, yp, sample_weight=w)
    averaged = lambda f: lambda: tuple(f(y, yp, average=a, sample_weight=w) for a in ("macro", "micro", "weighted"))
    return {
        "accuracy_score": lambda: z.accuracy_score(y, yp, sample_weight=w),
        "confusion_matrix": lambda: z.confusion_matrix(y, yp, sample_weight=w),
        "precision_score": averaged(z.precision_score),
        "precision_score_per_class": per_class(z.precision_score_per_class),
        "recall_score": averaged(z.recall_score),
        "recall_score_per_class": per_class(z.recall_score_per_class),
        "f1_score": averaged(z.f1_score),
        "f1_score_per_class": per_class(z.f1_score_per_class),
        "log_loss": lambda: z.log_loss(y, prob, k, sample_weight=w),
        "roc_auc_score_binary": lambda: z.roc_auc_score_binary(y, score, 2, w),
        "roc_auc_score_multiclass": lambda: (z.roc_auc_score_multiclass(y, prob, k),
                                             z.roc_auc_score_multiclass(y, prob, k, multi_class="ovo")),
        "precision_recall_curve": lambda: z.precision_recall_curve(y, score, 1, w),
        "r2_score": lambda: z.r2_score(yt, yr, sample_weight=w),
        "mean_squared_error": lambda: z.mean_squared_error(yt, yr, sample_weight=w),
        "mean_absolute_error": lambda: z.mean_absolute_error(yt, yr, sample_weight=w),
        "johnson_lindenstrauss_min_dim": lambda: z.johnson_lindenstrauss_min_dim(n, 0.1),
    }


def metric_functions(z):
    """The module's functions (the metrics among them): the callables of
    `__all__` that are not classes, but for the backend's query."""
    return sorted(n for n in z.__all__
                  if callable(getattr(z, n)) and not isinstance(getattr(z, n), type) and n != "backend_supports_f64")


def _walk_metrics(z, out):
    calls = _metric_calls(z)
    missing = set(metric_functions(z)) - set(calls)
    assert not missing, f"metric functions without a call here: {sorted(missing)}"
    for name, call in calls.items():
        out[f"metric:{name}"] = _digest(call())


def child_main():
    from zorv import _zorv as z

    out = {"cpu_launch_units": str(z._testing.device_info()["cpu_launch_units"])}
    _walk_recipes(z, out)
    _walk_large(z, out)
    _walk_metrics(z, out)
    print(json.dumps(out, sort_keys=True))


# ---- the test ---------------------------------------------------------------------


def _run_child(units):
    env = {**os.environ, "ZORV_CPU_UNITS": units}
    return subprocess.Popen([sys.executable, os.path.abspath(__file__)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def test_every_answer_has_the_same_bits_for_any_worker_count():
    # Two children at a time: the machine may have only two cores.
    results = {}
    for pair in (COUNTS[:2], COUNTS[2:]):
        procs = {u: _run_child(u) for u in pair}
        for u, p in procs.items():
            try:
                stdout, stderr = p.communicate(timeout=CHILD_SECONDS)
            except subprocess.TimeoutExpired:
                for q in procs.values():
                    q.kill()
                    q.communicate()
                raise AssertionError(f"the walk with ZORV_CPU_UNITS={u} took over {CHILD_SECONDS} s")
            assert p.returncode == 0, f"ZORV_CPU_UNITS={u}: exit {p.returncode}\n{stderr[-4000:]}"
            results[u] = json.loads(stdout.strip().splitlines()[-1])
    for u, r in results.items():
        assert r.pop("cpu_launch_units") == u
    base = results[COUNTS[0]]
    assert len(base) > 300
    for u in COUNTS[1:]:
        assert results[u].keys() == base.keys(), u
        differ = sorted(k for k in base if results[u][k] != base[k])
        assert not differ, f"ZORV_CPU_UNITS={u} differs from {COUNTS[0]} in {differ}"


if __name__ == "__main__":
    child_main()
