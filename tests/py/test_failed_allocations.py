"""Host allocations made to fail on purpose, one at a time, anywhere in a call.

Every class's fit (tests/py/recipes.py, in both widths), a query of every
class, the imported forest's load and query, and every metric function run
again and again with their n-th host allocation failed: the module's own C++
allocations through `_testing.fail_allocation(n)` (a switch in the module's
operator new; the n-th allocation from the arming on, on any thread, fails),
the interpreter's through `_testcapi.set_nomemory(n - 1, n)` where this
interpreter has `_testcapi` (the list, float and int objects of a result, the
Arrow capsules, the texts of errors). n runs over the first allocation of
every place in the module's code that the call allocates from (a place being
the chain of the allocation's innermost callers, noted by the switch in a
counting run), the call's first allocations one by one, its last ones (the
result handed out), and a spread in between. Every outcome is the normal answer, bit for bit (the failed
allocation was not needed), or the module's MemoryError naming the class or
function and what it was doing: never a MemoryError without a text, never
another exception, never a crash or a hang. After each failure the object
keeps its old state (a fit that failed leaves the width and answers of the
fit before it; an unfitted object stays unfitted; HDBSCAN's fit_predict,
which hands its labels out once its fit is the object's state, may leave it
fitted with those labels) and answers as before, the
call itself answers as before once the switch is off, the pool lock is
sound and no device buffer is left behind.

The calls run in child processes, side by side, under a time limit; each
child first makes every call once unarmed, which compiles the kernels (a
kernel compile's own thread is left alone by the switch) and gives the
answers to compare with. The C++ half fails allocations in both widths; the
interpreter's, whose conversions are the same code for both, in float32."""
import json
import os
import re
import subprocess
import sys
import time
from functools import lru_cache

import numpy as np
import pytest

from recipes import COLS, LABELS, SERIES, X, arr, bits, recipes, suffix

# The first allocations of a call failed one by one, its last ones, and a
# spread of this many in between (C++ allocations, counted by the switch).
FIRST, LAST, SPREAD = 6, 3, 6
# The interpreter's allocations are not counted: n runs from 1 while the call
# still fails, until QUIET trials in a row answer (at least PY_FIRST, at most
# PY_MOST trials).
PY_FIRST, QUIET, PY_MOST = 8, 6, 40
# A case whose trials have taken this long stops after its first and last
# allocations (the slow fits: TSNE, SGD, AutoARIMA).
CASE_SECONDS = 0.6
SHARDS = 2
CHILD_SECONDS = 420

HOST_RAN_OUT = "ran out of memory: the host memory it needs could not be allocated"

# A query of each class that has none in its recipe: a fitted attribute.
ATTRIBUTE_QUERIES = {
    "DBSCAN": "labels_", "EmpiricalCovariance": "covariance_{w}", "LedoitWolf": "covariance_{w}",
    "SpectralEmbedding": "embedding_{w}", "SpectralClustering": "labels_", "TSNE": "embedding_{w}",
    "HDBSCAN": "labels_", "AgglomerativeClustering": "labels_",
}
PERIODS = {"ARIMA", "AutoARIMA"}


# ---- the child's side ------------------------------------------------------------------


class Case:
    """One call made with its allocations failed. `before()` (unarmed) makes
    what a trial needs (a fresh object); `target()` gives the bound method and
    its arguments, made beforehand so that the caller allocates nothing while
    the switch is armed, where only the call runs; `view(result)` turns its
    result into bits to compare; `state()` is what the object answers
    afterwards; `restore()` brings back the state a trial that answered
    changed. `owner` and `method` are what its MemoryError must name
    (`estimator`: in the classes' form, else in the functions'), or one of
    the `sections` the call runs in; `kept_if_failed` says that a call that
    raised may also leave the state a call that answers leaves."""

    def __init__(self, owner, method, target, view=bits, state=None, before=None, restore=None, estimator=True,
                 sections=(), kept_if_failed=False):
        self.owner, self.method, self.target, self.view, self.estimator = owner, method, target, view, estimator
        self.state = state or (lambda: None)
        self.before = before or (lambda: None)
        self.restore = restore or (lambda: None)
        self.sections, self.kept_if_failed = sections, kept_if_failed

    def call(self):
        fn, args = self.target()
        return fn(*args)


def _fit_args(rc, dtype):
    if rc.fit == "series":
        return (arr(SERIES, dtype), len(SERIES), *rc.fit_args)
    x = rc.matrix()
    if rc.fit == "x":
        return (arr(x, dtype), x.shape[0], x.shape[1])
    return (arr(x, dtype), arr(rc.targets(), dtype), x.shape[0], x.shape[1])


def _query(rc, obj, dtype):
    """The class's query of `obj` in width `dtype`: (method name, bound method,
    arguments), the recipe's first query, else a fitted attribute."""
    w = suffix(dtype)
    if rc.name in PERIODS:
        return "forecast", obj.forecast, (3,)
    if not rc.queries:
        name = ATTRIBUTE_QUERIES[rc.name].format(w=w)
        return name, getattr(obj, name), ()
    method, form = rc.queries[0]
    name = method.format(w=w)
    x = np.ones((5, rc.z_cols)) if form == "z" else rc.matrix()[:10]
    args = (arr(x, dtype), x.shape[0], x.shape[1])
    if form == "x_k":
        args += (2,)
    if form == "xy":
        args = (args[0], arr(rc.targets()[:10], dtype), *args[1:])
    return name, getattr(obj, name), args


def _fitted_state(rc, obj):
    """An object's width and what its query answers in that width."""
    if not obj.is_fitted():
        return "unfitted"
    dtype = np.float32 if obj.dtype() == "f32" else np.float64
    _, fn, args = _query(rc, obj, dtype)
    return obj.dtype(), bits(fn(*args))


def _fit_case(rc, dtype):
    w, other = suffix(dtype), np.float64 if dtype == np.float32 else np.float32
    fit_args = _fit_args(rc, dtype)
    if rc.refit:
        # A refit of an object fitted in the other width: a fit that fails
        # keeps that width and its answers.
        obj = rc.make()
        obj.fit(*_fit_args(rc, other))
        return Case(rc.est, "fit", lambda: (obj.fit, fit_args), view=lambda r: r,
                    state=lambda: _fitted_state(rc, obj), restore=lambda a=_fit_args(rc, other): obj.fit(*a))
    # A class that fits once: each trial fits a new object, which a failed fit
    # leaves unfitted.
    fresh = {}
    return Case(rc.est, "fit", lambda: (fresh["fit"], fit_args), view=lambda r: r,
                before=lambda: fresh.update(obj=(o := rc.make()), fit=o.fit),
                state=lambda: _fitted_state(rc, fresh["obj"]))


def _fit_predict_case(rc, dtype):
    """HDBSCAN's fit_predict: its labels are handed out after its fit became
    the object's state, so a failure there leaves the object fitted."""
    fit_args = _fit_args(rc, dtype)
    fresh = {}
    return Case(rc.est, "fit_predict", lambda: (fresh["fit_predict"], fit_args),
                before=lambda: fresh.update(obj=(o := rc.make()), fit_predict=o.fit_predict),
                state=lambda: _fitted_state(rc, fresh["obj"]), sections=("labels_",), kept_if_failed=True)


def _query_case(rc, dtype):
    obj = rc.make()
    obj.fit(*_fit_args(rc, dtype))
    method, fn, args = _query(rc, obj, dtype)
    return Case(rc.est, method, lambda: (fn, args), state=lambda: bits(fn(*args)))


def _forest_case(z, kind, dtype):
    from sklearn.tree import DecisionTreeClassifier

    from recipes import forest_inference

    w = suffix(dtype)
    x = arr(X[:10], dtype)
    if kind == "query":
        fn = getattr(forest_inference(z, "classifier", dtype), f"predict_proba_{w}")
        return Case("forest_inference", f"predict_proba_{w}", lambda: (fn, (x, 10, COLS)),
                    state=lambda: bits(fn(x, 10, COLS)))
    # The arrays of recipes.forest_inference's classifier import.
    t = DecisionTreeClassifier(max_depth=3, random_state=0).fit(X, LABELS).tree_
    load = ([int(i) for i in t.children_left], [int(i) for i in t.children_right], [int(i) for i in t.feature],
            [float(v) for v in t.threshold], list(t.value[:, 0, :].ravel()), list(t.weighted_n_node_samples),
            [t.node_count], 3, "classifier", COLS, w)
    return Case("forest_inference", "load_from_arrays", lambda: (z.ForestInference.load_from_arrays, load),
                view=lambda m: (m.n_trees(), bits(getattr(m, f"predict_proba_{w}")(x, 10, COLS))))


def _metric_case(z, name):
    rng = np.random.default_rng(3)
    yt = [int(v) for v in rng.integers(0, 3, 64)]
    yp = [int(v) for v in rng.integers(0, 3, 64)]
    yb = [v % 2 for v in yt]
    score = [float(v) for v in rng.random(64)]
    prob = rng.random((64, 3))
    prob = [float(v) for v in (prob / prob.sum(1, keepdims=True)).ravel()]
    r1 = [float(v) for v in rng.normal(size=64)]
    r2 = [float(v) for v in rng.normal(size=64)]
    # Positional arguments only: a keyword dict would be made by the caller.
    args = {
        "accuracy_score": (yt, yp), "confusion_matrix": (yt, yp), "precision_score": (yt, yp, None, 1, "macro"),
        "precision_score_per_class": (yt, yp), "recall_score": (yt, yp, None, 1, "weighted"),
        "recall_score_per_class": (yt, yp), "f1_score": (yt, yp, None, 1, "micro"), "f1_score_per_class": (yt, yp),
        "log_loss": (yt, prob, 3), "roc_auc_score_binary": (yb, score), "roc_auc_score_multiclass": (yt, prob, 3),
        "precision_recall_curve": (yb, score), "r2_score": (r1, r2), "mean_squared_error": (r1, r2),
        "mean_absolute_error": (r1, r2),
    }[name]
    fn = getattr(z, name)
    return Case(name, name, lambda: (fn, args), estimator=False, state=lambda: bits(fn(*args)))


METRICS = ["accuracy_score", "confusion_matrix", "precision_score", "precision_score_per_class", "recall_score",
           "recall_score_per_class", "f1_score", "f1_score_per_class", "log_loss", "roc_auc_score_binary",
           "roc_auc_score_multiclass", "precision_recall_curve", "r2_score", "mean_squared_error",
           "mean_absolute_error"]


def all_cases(z):
    """Every case by name, as a function that makes it (a child makes its
    shard's alone: making a case fits its objects)."""
    cases = {}
    for name, rc in recipes(z).items():
        for dtype in (np.float32, np.float64):
            cases[f"fit:{name}:{suffix(dtype)}"] = lambda rc=rc, d=dtype: _fit_case(rc, d)
            cases[f"query:{name}:{suffix(dtype)}"] = lambda rc=rc, d=dtype: _query_case(rc, d)
            if ("fit_predict", "fit_x") in rc.extras:
                cases[f"fit_predict:{name}:{suffix(dtype)}"] = lambda rc=rc, d=dtype: _fit_predict_case(rc, d)
    for dtype in (np.float32, np.float64):
        for kind in ("fit", "query"):
            cases[f"{kind}:ForestInference:{suffix(dtype)}"] = lambda k=kind, d=dtype: _forest_case(z, k, d)
    for name in METRICS:
        cases[f"metric:{name}"] = lambda n=name: _metric_case(z, n)
    return cases


def _memory_error_problem(case, e):
    """What is wrong with the MemoryError `e` of `case`, or None."""
    text = str(e)
    if case.estimator:
        m = re.fullmatch(rf"estimator '{re.escape(case.owner)}': (.+) {HOST_RAN_OUT}", text)
        if not m:
            return f"text {text!r}"
        # Named as the call's locked section names it ("predict_proba (f32
        # path)") or by the method's own name.
        stem = m.group(1).split(" (")[0]
        if not case.method.startswith(stem) and stem not in case.sections:
            return f"names {m.group(1)!r}, not {case.method!r}"
        return None
    what = r"reading argument '\w+'|scoring|the \d+ \u00d7 \d+ matrix|the per-class table"
    if not re.fullmatch(rf"{re.escape(case.owner)}: (?:{what}) {HOST_RAN_OUT}", text):
        return f"text {text!r}"
    return None


def spread(lo, hi, k):
    """About k allocation numbers spread over [lo, hi]."""
    if hi < lo:
        return []
    return sorted({int(round(v)) for v in np.linspace(lo, hi, k + 2)[1:-1]})


def run_case(t, testcapi, name, case):
    """The case's trials: its answer and states unarmed, then each trial,
    judged; the problems found and what the trials did."""
    case.before()
    failed_state = case.state()  # what a trial that fails leaves
    answer = case.view(case.call())
    answered_state = case.state()  # what a trial that answers leaves
    case.restore()
    # The C++ allocations the call makes (a count from one call; a count
    # past it fails nothing), and the first allocation of each place in the
    # code that allocates.
    case.before()
    t.note_allocation_sites(True)
    t.fail_allocation(1 << 62)
    try:
        case.call()
    finally:
        count = t.allocations()
        t.fail_allocation(0)
        t.note_allocation_sites(False)
    sites = t.allocation_sites()
    case.restore()
    problems, tally = [], {"count": count, "sites": len(sites), "sites_failed": 0, "failed": 0, "py_failed": 0,
                           "answered": 0, "py_trials": 0}

    def trial(where, arm, disarm):
        case.before()
        fn, args = case.target()
        result, error = None, None
        a, k = args, len(args)
        arm()
        try:
            # Called as a user calls it, with the arguments written out: a
            # bound method called with *args of four or more has nanobind
            # copy them (to put self in front) before the module's code runs.
            if k == 0:
                result = fn()
            elif k == 1:
                result = fn(a[0])
            elif k == 2:
                result = fn(a[0], a[1])
            elif k == 3:
                result = fn(a[0], a[1], a[2])
            elif k == 4:
                result = fn(a[0], a[1], a[2], a[3])
            elif k == 5:
                result = fn(a[0], a[1], a[2], a[3], a[4])
            elif k == 11:
                result = fn(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10])
            else:
                raise AssertionError(f"no call written out for {k} arguments")
        except BaseException as e:  # noqa: BLE001 - judged below
            error = e
        finally:
            disarm()
        if error is None:
            tally["answered"] += 1
            if case.view(result) != answer:
                problems.append(f"{where}: a different answer")
        elif type(error) is not MemoryError:
            problems.append(f"{where}: {type(error).__module__}.{type(error).__name__}: {error}")
        else:
            tally["py_failed" if where.startswith("interpreter") else "failed"] += 1
            if (p := _memory_error_problem(case, error)) is not None:
                problems.append(f"{where}: MemoryError {p}")
        after = case.state()
        if after != (answered_state if error is None else failed_state) and not (
                error is not None and case.kept_if_failed and after == answered_state):
            problems.append(f"{where}: the state afterwards is not the one the call leaves")
        if error is None:
            case.restore()
        return error is not None

    start = time.perf_counter()
    # Every place's first allocation, and the call's first and last ones;
    # then a spread of the others while the case's time lasts.
    must = sorted(set(sites) | set(range(1, min(FIRST, count) + 1)) | set(range(max(1, count - LAST + 1), count + 1)))
    for n in must + [n for n in spread(FIRST + 1, count - LAST, SPREAD) if n not in must]:
        if n not in must and time.perf_counter() - start > CASE_SECONDS:
            break
        failed = trial(f"C++ allocation {n} of {count}", lambda: t.fail_allocation(n), lambda: t.fail_allocation(0))
        tally["sites_failed"] += failed and n in sites
    if testcapi is not None and not name.endswith(":f64"):
        quiet = 0
        for n in range(1, PY_MOST + 1):
            if n > PY_FIRST and (quiet >= QUIET or time.perf_counter() - start > 2 * CASE_SECONDS):
                break
            # set_nomemory(start, stop) fails the allocations past the
            # start-th, up to the stop-th: (n - 1, n) fails the n-th.
            failed = trial(f"interpreter allocation {n}", lambda: testcapi.set_nomemory(n - 1, n),
                           testcapi.remove_mem_hooks)
            quiet = 0 if failed else quiet + 1
            tally["py_trials"] += 1
    # Once the switch is off the call answers as before.
    case.before()
    if case.view(case.call()) != answer:
        problems.append("the call afterwards answers differently")
    case.restore()
    return {**tally, "problems": problems}


# The classes whose calls take longest, dealt out first so that the shards
# take about as long.
SLOW = ["TSNE", "AutoARIMA", "UMAP", "MBSGDRegressor", "HistGradientBoostingClassifier", "SpectralClustering",
        "HistGradientBoostingRegressor", "SpectralEmbedding", "Lasso", "ElasticNet", "LinearSVC", "LogisticRegression"]


def shard_of(names, shard, shards):
    """The cases of every `shards`-th class or function: a class's cases share
    a child, which compiles its kernels once."""
    owners = sorted({n.split(":")[1] for n in names}, key=lambda o: (SLOW.index(o) if o in SLOW else len(SLOW), o))
    mine = set(owners[shard::shards])
    return sorted(n for n in names if n.split(":")[1] in mine)


def child_main(shard, shards):
    from zorv import _zorv as z

    try:
        import _testcapi
    except ImportError:
        _testcapi = None
    t = z._testing
    makers = all_cases(z)
    names = shard_of(makers, shard, shards)
    cases = {name: makers[name]() for name in names}
    for name in names:  # every kernel compiled once before any trial
        cases[name].before()
        cases[name].view(cases[name].call())
        cases[name].restore()
    t.drop_free_buffers()
    live = t.pool_stats()["live_bytes"]
    out = {"testcapi": _testcapi is not None, "cases": {}}
    for name in names:
        out["cases"][name] = run_case(t, _testcapi, name, cases[name])
    t.drop_free_buffers()
    stats = t.pool_stats()
    out["poisoned"] = stats["poisoned"]
    out["live_bytes"] = [live, stats["live_bytes"]]
    print(json.dumps(out))


# ---- the tests -------------------------------------------------------------------------


@lru_cache(maxsize=None)
def _children():
    procs = [subprocess.Popen([sys.executable, os.path.abspath(__file__), str(i), str(SHARDS)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for i in range(SHARDS)]
    done = []
    for p in procs:
        try:
            out, err = p.communicate(timeout=CHILD_SECONDS)
        except subprocess.TimeoutExpired:
            for q in procs:
                q.kill()
                q.communicate()
            raise AssertionError(f"a shard took over {CHILD_SECONDS} s (a call that hangs once an allocation failed)")
        done.append((p.returncode, out, err))
    results = []
    for i, (code, out, err) in enumerate(done):
        assert code == 0, f"shard {i}: exit {code} (a crash once an allocation failed)\n{err[-4000:]}"
        results.append(json.loads(out.strip().splitlines()[-1]))
    return results


def _merged():
    cases = {}
    for r in _children():
        assert not r["poisoned"], "the pool lock was left poisoned"
        assert r["live_bytes"][0] == r["live_bytes"][1], f"device buffers left behind: {r['live_bytes']}"
        cases.update(r["cases"])
    return cases


def test_every_call_with_a_failed_cpp_allocation_answers_or_names_what_ran_out(z):
    cases = _merged()
    assert sorted(cases) == sorted(all_cases(z)), "a class or function without its case here"
    functions = {n for n in z.__all__ if not isinstance(getattr(z, n), type)}
    assert functions - set(METRICS) == {"backend_supports_f64", "johnson_lindenstrauss_min_dim"}
    assert {n for n in z.__all__ if isinstance(getattr(z, n), type)} == {n.split(":")[1] for n in cases
                                                                         if not n.startswith("metric:")}
    problems = {name: [p for p in c["problems"] if not p.startswith("interpreter")] for name, c in cases.items()}
    problems = {name: p for name, p in problems.items() if p}
    assert not problems, json.dumps(problems, indent=1)[:6000]
    # Every call allocates, and the failures were felt: each case failed at
    # least its first allocation.
    assert all(c["count"] > 0 and c["failed"] > 0 for c in cases.values()), \
        {n: (c["count"], c["failed"]) for n, c in cases.items() if not (c["count"] > 0 and c["failed"] > 0)}
    # The places were noted and their first allocations tried: every case
    # allocates from some place in the module, and a failure at one of them
    # was felt.
    assert all(c["sites"] > 0 and c["sites_failed"] > 0 for c in cases.values()), \
        {n: (c["sites"], c["sites_failed"]) for n, c in cases.items() if not (c["sites"] > 0 and c["sites_failed"] > 0)}


def test_every_call_with_a_failed_interpreter_allocation_answers_or_names_what_ran_out():
    results = _children()
    if not all(r["testcapi"] for r in results):
        pytest.skip("this interpreter has no _testcapi (set_nomemory)")
    cases = _merged()
    problems = {name: [p for p in c["problems"] if p.startswith("interpreter")] for name, c in cases.items()}
    problems = {name: p for name, p in problems.items() if p}
    assert not problems, json.dumps(problems, indent=1)[:6000]
    ran = {n: c for n, c in cases.items() if not n.endswith(":f64")}
    assert all(c["py_trials"] >= PY_FIRST for c in ran.values()), {n: c["py_trials"] for n, c in ran.items()}
    # The interpreter's allocations were felt (a call may need none: a float
    # result comes from the interpreter's free list), in every class's fit.
    assert all(c["py_failed"] > 0 for n, c in ran.items() if n.startswith("fit:")), \
        {n: c["py_failed"] for n, c in ran.items() if n.startswith("fit:")}


# ---- a real limit ----------------------------------------------------------------------

# In a child: both random projections fitted on 20,000 x 512 float32 rows and
# transformed into 256 components under an address-space limit of what the
# process holds once the device is open and `headroom` more. The host workers
# the calls start take their thread-local state within that limit (the C
# library ends the process when it cannot), so every call answers or raises
# the module's MemoryError, and a small call after the limit is lifted
# answers.
PROJECTIONS_UNDER_A_LIMIT = """
import json, resource
import numpy as np, pyarrow as pa
from zorv import _zorv as z

rows, cols = 20000, 512
x = pa.array(np.random.default_rng(0).normal(size=(rows, cols)).astype(np.float32).ravel())
small = pa.array(np.arange(8, dtype=np.float32))
z.GaussianRandomProjection(n_components=2).fit(small, 4, 2)
held = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) << 10
resource.setrlimit(resource.RLIMIT_AS, (held + {headroom}, resource.RLIM_INFINITY))
out = {{}}
for cls in (z.GaussianRandomProjection, z.SparseRandomProjection):
    try:
        m = cls(n_components=256, seed=0)
        m.fit(x, rows, cols)
        out[cls.__name__] = ["answer", len(m.transform_f32(x, rows, cols))]
    except BaseException as e:
        out[cls.__name__] = [type(e).__name__, str(e)]
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
m = z.GaussianRandomProjection(n_components=2, seed=0)
m.fit(small, 4, 2)
out["after"] = len(m.transform_f32(small, 4, 2))
print(json.dumps(out))
"""
HEADROOMS = [200 << 20, 384 << 20]


def test_the_projections_under_an_address_space_limit_answer_or_name_what_ran_out():
    procs = [subprocess.Popen([sys.executable, "-c", PROJECTIONS_UNDER_A_LIMIT.format(headroom=h)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for h in HEADROOMS]
    for h, p in zip(HEADROOMS, procs):
        try:
            out, err = p.communicate(timeout=180)
        finally:
            if p.poll() is None:
                p.kill()
                p.communicate()
        assert p.returncode == 0, (h, err[-3000:])
        res = json.loads(out.strip().splitlines()[-1])
        assert res.pop("after") == 8, (h, res)
        for name, (kind, value) in res.items():
            est = {"GaussianRandomProjection": "gaussian_random_projection",
                   "SparseRandomProjection": "sparse_random_projection"}[name]
            if kind == "answer":
                assert value == 20000 * 256, (h, name, value)
            else:
                assert kind == "MemoryError", (h, name, kind, value)
                assert re.fullmatch(rf"estimator '{est}': .+ ran out of memory: the (host|device) memory it needs "
                                    r"could not be allocated", value), (h, name, value)


if __name__ == "__main__":
    child_main(int(sys.argv[1]), int(sys.argv[2]))
