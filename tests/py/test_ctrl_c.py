"""Ctrl-C on the long call of every class and of the metric functions.

(SpectralClustering and SpectralEmbedding have none: their dense
eigensolver takes at most 64 samples, a fit of milliseconds.)

Each case sets up, in a child interpreter, a call that would run for many
seconds (a fit or a query on large data, or an iteration count without end),
then the parent sends it SIGINT: the call raises KeyboardInterrupt within a
second or so, and what the object answers (its fitted state, or its answer to
a small query) is as before. The children run one family of cases each,
under a time limit, so that a call that does not stop fails its family
instead of stopping the suite.

Run as a script (`python test_ctrl_c.py [family ...]`) it prints every case's
latency, the figures behind the bound below."""
import contextlib
import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

# Seconds from SIGINT to KeyboardInterrupt that no case may pass. The calls
# look for a request to stop every ~100 ms of device work and every
# millisecond or so of host work; the margin is for a loaded CI machine of
# two cores, where the device's threads and the test's other workers share
# them.
LATENCY_BOUND = 2.0
# Seconds the call runs before the signal.
DELAY = 0.2

PRELUDE = """
import signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np, pyarrow as pa
from zorv import _zorv as z

def X(r, c, seed=0):
    return np.random.default_rng(seed).standard_normal((r, c)).astype(np.float32)

def A(a):
    return pa.array(np.ascontiguousarray(a).ravel())

def lab(r, k=3):
    return pa.array((np.arange(r) % k).astype(np.float32))

def run(name, setup):
    # setup() returns the long call and what the object answers.
    long, answer = setup()
    before = answer()
    print("READY", name, flush=True)
    stopped = False
    try:
        long()
        print("FINISHED", name, flush=True)
    except KeyboardInterrupt:
        print("INTERRUPTED", name, flush=True)
        stopped = True
    except Exception as e:
        print("ERROR", name, repr(e)[:300], flush=True)
    if not stopped:
        # The signal is still to come: let it land here, not in the next case.
        try:
            time.sleep(5)
        except KeyboardInterrupt:
            pass
    print("SAME" if answer() == before else "CHANGED", name, flush=True)
"""

# Short queries that say what a fitted object holds.
Q8 = "q8 = A(X(16, 8, 7))"


def fit_case(make, data, fit):
    """A fit on `data` of an object made by `make`: it answers is_fitted()."""
    return data, f"m = {make}", f"lambda: {fit}", "lambda: m.is_fitted()"


def query_case(setup, call, answer):
    return setup, "", f"lambda: {call}", f"lambda: {answer}"


XY = "x = X(1_000_000, 32); xa = A(x); y = lab(1_000_000); yr = A(x[:, 0] * 2 + 1); yb = lab(1_000_000, 2)"
BIG = "q = A(X(4_000_000, 16, 1))"

CASES = {
    "linear": {
        "LinearRegression.fit": fit_case("z.LinearRegression()", XY, "m.fit(xa, yr, 1_000_000, 32)"),
        "Ridge.fit": fit_case("z.Ridge()", XY, "m.fit(xa, yr, 1_000_000, 32)"),
        "Lasso.fit": fit_case("z.Lasso(alpha=1e-6, max_iter=10**7, tol=0)", XY, "m.fit(xa, yr, 1_000_000, 32)"),
        "ElasticNet.fit": fit_case("z.ElasticNet(alpha=1e-6, max_iter=10**7, tol=0)", XY,
                                   "m.fit(xa, yr, 1_000_000, 32)"),
        "LogisticRegression.fit": fit_case("z.LogisticRegression(max_iter=10**6, tol=0)", XY,
                                           "m.fit(xa, y, 1_000_000, 32)"),
        "LinearSVC.fit": fit_case("z.LinearSVC(max_iter=10**6, tol=0)", XY, "m.fit(xa, yb, 1_000_000, 32)"),
        "LinearSVR.fit": fit_case("z.LinearSVR(max_iter=10**6, tol=0)", XY, "m.fit(xa, yr, 1_000_000, 32)"),
        "MBSGDClassifier.fit": fit_case("z.MBSGDClassifier(max_iter=10**6, tol=0)", XY,
                                        "m.fit(xa, yb, 1_000_000, 32)"),
        "MBSGDRegressor.fit": fit_case("z.MBSGDRegressor(max_iter=10**6, tol=0)", XY,
                                       "m.fit(xa, yr, 1_000_000, 32)"),
        "LogisticRegression.predict_proba": query_case(
            f"{BIG}; {Q8.replace('8, 7', '16, 7')}; m = z.LogisticRegression(); m.fit(A(X(1000, 16)), lab(1000), 1000, 16)",
            "m.predict_proba_f32(q, 4_000_000, 16)", "list(m.predict_proba_f32(q8, 16, 16))"),
        "Ridge.predict": query_case(
            f"{BIG}; q16 = A(X(16, 16, 7)); m = z.Ridge(); m.fit(A(X(1000, 16)), A(X(1000, 1)), 1000, 16)",
            "m.predict_f32(q, 4_000_000, 16)", "list(m.predict_f32(q16, 16, 16))"),
    },
    "bayes": {
        **{f"{c}.predict_proba": query_case(
            f"q = A(np.abs(X(4_000_000, 16, 1))); q16 = A(np.abs(X(16, 16, 7))); m = z.{c}(); "
            f"m.fit(A(np.abs(X(1000, 16))), lab(1000, 10), 1000, 16)",
            "m.predict_proba_f32(q, 4_000_000, 16)", "list(m.predict_proba_f32(q16, 16, 16))")
           for c in ("GaussianNB", "MultinomialNB", "BernoulliNB", "ComplementNB")},
        "GaussianNB.fit": fit_case("z.GaussianNB()", "xa = A(X(2_000_000, 16)); y = lab(2_000_000, 10)",
                                   "m.fit(xa, y, 2_000_000, 16)"),
        "CategoricalNB.predict_proba": query_case(
            "c = lambda r, s: A(np.floor(np.abs(X(r, 16, s)) * 3).clip(0, 5)); q = c(4_000_000, 1); q16 = c(16, 7); "
            "m = z.CategoricalNB(); m.fit(c(1000, 0), lab(1000, 10), 1000, 16)",
            "m.predict_proba_f32(q, 4_000_000, 16)", "list(m.predict_proba_f32(q16, 16, 16))"),
    },
    "decomposition": {
        "PCA.transform": query_case(
            "m = z.PCA(16); m.fit(A(X(256, 64)), 256, 64); q = A(X(1_000_000, 64, 1)); q64 = A(X(16, 64, 7))",
            "m.transform_f32(q, 1_000_000, 64)", "list(m.transform_f32(q64, 16, 64))"),
        "TruncatedSVD.transform": query_case(
            "m = z.TruncatedSVD(16); m.fit(A(X(256, 64)), 256, 64); q = A(X(1_000_000, 64, 1)); q64 = A(X(16, 64, 7))",
            "m.transform_f32(q, 1_000_000, 64)", "list(m.transform_f32(q64, 16, 64))"),
        "IncrementalPCA.fit": fit_case("z.IncrementalPCA(16, batch_size=200)", "xa = A(X(500_000, 64))",
                                       "m.fit(xa, 500_000, 64)"),
        "EmpiricalCovariance.fit": fit_case("z.EmpiricalCovariance()", "xa = A(X(500_000, 64))",
                                            "m.fit(xa, 500_000, 64)"),
        "LedoitWolf.fit": fit_case("z.LedoitWolf()", "xa = A(X(250_000, 128))", "m.fit(xa, 250_000, 128)"),
        **{f"{c}.transform": query_case(
            f"m = z.{c}(n_components=256); m.fit(A(X(100, 512)), 100, 512); q = A(X(150_000, 512, 1)); "
            "q1 = A(X(4, 512, 7))",
            "m.transform_f32(q, 150_000, 512)", "list(m.transform_f32(q1, 4, 512))")
           for c in ("GaussianRandomProjection", "SparseRandomProjection")},
        "KernelRidge.predict": query_case(
            "m = z.KernelRidge(kernel='rbf'); m.fit(A(X(64, 64)), A(X(64, 1)), 64, 64); q = A(X(1_000_000, 64, 1)); "
            "q64 = A(X(16, 64, 7))",
            "m.predict_f32(q, 1_000_000, 64)", "list(m.predict_f32(q64, 16, 64))"),
        "KernelDensity.score_samples": query_case(
            f"{Q8}; m = z.KernelDensity(bandwidth=0.5); m.fit(A(X(200_000, 8)), 200_000, 8); q = A(X(200_000, 8, 1))",
            "m.score_samples_f32(q, 200_000, 8)", "list(m.score_samples_f32(q8, 16, 8))"),
    },
    "neighbours": {
        "NearestNeighbors.kneighbors": query_case(
            f"{Q8}; m = z.NearestNeighbors(); m.fit(A(X(300_000, 8)), 300_000, 8); q = A(X(60_000, 8, 1))",
            "m.kneighbors_f32(q, 60_000, 8, 5)", "m.kneighbors_f32(q8, 16, 8, 5)"),
        "KNeighborsClassifier.predict_proba": query_case(
            f"{Q8}; m = z.KNeighborsClassifier(); m.fit(A(X(300_000, 8)), lab(300_000), 300_000, 8); "
            "q = A(X(60_000, 8, 1))",
            "m.predict_proba_f32(q, 60_000, 8)", "list(m.predict_proba_f32(q8, 16, 8))"),
        "KNeighborsRegressor.predict": query_case(
            f"{Q8}; m = z.KNeighborsRegressor(); m.fit(A(X(300_000, 8)), lab(300_000), 300_000, 8); "
            "q = A(X(60_000, 8, 1))",
            "m.predict_f32(q, 60_000, 8)", "list(m.predict_f32(q8, 16, 8))"),
    },
    "clustering": {
        "KMeans.fit": fit_case("z.KMeans(n_clusters=256, max_iter=10**6, tol=0)", "xa = A(X(1_000_000, 16))",
                               "m.fit(xa, 1_000_000, 16)"),
        "KMeans.predict": query_case(
            f"{BIG}; q16 = A(X(16, 16, 7)); m = z.KMeans(n_clusters=256, max_iter=2); m.fit(A(X(10000, 16)), 10000, 16)",
            "m.predict_labels(q, 4_000_000, 16)", "list(m.predict_labels(q16, 16, 16))"),
        "DBSCAN.fit": fit_case("z.DBSCAN(eps=0.5, min_samples=5)", "xa = A(X(65000, 3))", "m.fit(xa, 65000, 3)"),
        "HDBSCAN.fit": fit_case("z.HDBSCAN(min_cluster_size=10)", "xa = A(X(12000, 4))", "m.fit(xa, 12000, 4)"),
        "AgglomerativeClustering.fit": fit_case("z.AgglomerativeClustering(n_clusters=3, metric='manhattan')",
                                                "xa = A(X(20000, 8))", "m.fit(xa, 20000, 8)"),
    },
    "manifold": {
        "TSNE.fit": fit_case("z.TSNE(max_iter=2**31, random_state=0)", "xa = A(X(5000, 16))", "m.fit(xa, 5000, 16)"),
        "UMAP.fit": fit_case("z.UMAP(n_epochs=2**20, random_state=0)", "xa = A(X(50000, 16))",
                             "m.fit(xa, 50000, 16)"),
        "UMAP.transform": query_case(
            f"{Q8}; m = z.UMAP(random_state=0); m.fit(A(X(2000, 8)), 2000, 8); q = A(X(1_000_000, 8, 1))",
            "m.transform_f32(q, 1_000_000, 8)", "list(m.transform_f32(q8, 16, 8))"),
    },
    "ensembles": {
        "RandomForestClassifier.fit": fit_case("z.RandomForestClassifier(n_estimators=400, max_depth=12)",
                                               "xa = A(X(50000, 8)); y = lab(50000)", "m.fit(xa, y, 50000, 8)"),
        "RandomForestRegressor.fit": fit_case("z.RandomForestRegressor(n_estimators=400)",
                                              "xa = A(X(50000, 8)); y = A(X(50000, 1))", "m.fit(xa, y, 50000, 8)"),
        "RandomForestClassifier.predict_proba": query_case(
            f"{Q8}; m = z.RandomForestClassifier(n_estimators=200, max_depth=12); "
            "m.fit(A(X(20000, 8)), lab(20000), 20000, 8); q = A(X(2_000_000, 8, 1))",
            "m.predict_proba_f32(q, 2_000_000, 8)", "list(m.predict_proba_f32(q8, 16, 8))"),
        "RandomForestClassifier.shap_values": query_case(
            f"{Q8}; m = z.RandomForestClassifier(n_estimators=100, max_depth=10); m.fit(A(X(200, 8)), lab(200), 200, 8); "
            "q = A(X(200_000, 8, 1)); xt = A(X(200, 8))",
            "m.shap_values(xt, 200, 8, q, 200_000, 8)", "list(m.predict_proba_f32(q8, 16, 8))"),
        "HistGradientBoostingClassifier.fit": fit_case("z.HistGradientBoostingClassifier(max_iter=1000)",
                                                       "xa = A(X(200000, 8)); y = lab(200000)",
                                                       "m.fit(xa, y, 200000, 8)"),
        "HistGradientBoostingRegressor.fit": fit_case("z.HistGradientBoostingRegressor(max_iter=100000)",
                                                      "xa = A(X(200000, 8)); y = A(X(200000, 1))",
                                                      "m.fit(xa, y, 200000, 8)"),
        "HistGradientBoostingClassifier.predict_proba": query_case(
            f"{Q8}; m = z.HistGradientBoostingClassifier(max_iter=200); m.fit(A(X(20000, 8)), lab(20000), 20000, 8); "
            "q = A(X(4_000_000, 8, 1))",
            "m.predict_proba_f32(q, 4_000_000, 8)", "list(m.predict_proba_f32(q8, 16, 8))"),
        "ForestInference.predict": query_case(
            f"{Q8}; m = forest(); q = A(X(4_000_000, 8, 1))",
            "m.predict_f32(q, 4_000_000, 8)", "list(m.predict_f32(q8, 16, 8))"),
        "ForestInference.load_from_arrays": query_case(
            "arrays = forest(arrays_only=True, trees=3000)", "forest(arrays=arrays)", "True"),
        "ForestInference.shap_values": query_case(
            f"{Q8}; m = forest(depth=10); q = A(X(200_000, 8, 1))",
            "m.shap_values(q, 200_000, 8)", "list(m.predict_f32(q8, 16, 8))"),
    },
    "series": {
        "ARIMA.fit": fit_case("z.ARIMA(order=(5, 1, 5))",
                              "ys = pa.array(np.random.default_rng(0).standard_normal(1_000_000).cumsum())",
                              "m.fit(ys, len(ys))"),
        "AutoARIMA.fit": fit_case("z.AutoARIMA()",
                                  "ys = pa.array(np.random.default_rng(0).standard_normal(400_000).cumsum())",
                                  "m.fit(ys, len(ys), 1, 5, 5)"),
    },
    # The main thread's fit waits for the device while three other threads
    # fit: the wait looks for the signal too (the other threads' fits go on
    # to their ends).
    "threads": {
        "UMAP.fit beside three threads": (
            "import threading\n"
            "xs = A(X(2000, 8))\n"
            "def work():\n"
            "    for _ in range(2):\n"
            "        z.UMAP(n_epochs=300, random_state=0).fit(xs, 2000, 8)\n"
            "others = [threading.Thread(target=work) for _ in range(3)]\n"
            "for t in others:\n"
            "    t.start()",
            "m = z.UMAP(n_epochs=2**20, random_state=0)", "lambda: m.fit(xs, 2000, 8)", "lambda: m.is_fitted()"),
    },
    # The functions hold no object: what stays the same is their answer on a
    # small input.
    "metrics": {
        "f1_score_per_class": query_case("yt = np.arange(8_000_000); yp = yt[::-1].copy()", "z.f1_score_per_class(yt, yp)",
                                         "z.f1_score_per_class([0, 1, 1], [0, 1, 0])"),
        "accuracy_score.lists": query_case("yt = [1] * 50_000_000", "z.accuracy_score(yt, yt)",
                                           "z.accuracy_score([0, 1, 1], [0, 1, 0])"),
        "roc_auc_score_binary": query_case(
            "yt = np.arange(20_000_000) % 2; ys = np.random.default_rng(0).random(20_000_000)",
            "z.roc_auc_score_binary(yt, ys)", "z.roc_auc_score_binary([0, 1, 1], [0.2, 0.9, 0.1])"),
        "roc_auc_score_multiclass.ovo": query_case(
            "yt = np.arange(1_000_000) % 30; ys = np.random.default_rng(0).dirichlet(np.ones(30), 1_000_000).ravel()",
            "z.roc_auc_score_multiclass(yt, ys, 30, multi_class='ovo')",
            "z.roc_auc_score_multiclass([0, 1, 2], [.8, .1, .1, .1, .8, .1, .1, .1, .8], 3)"),
        "precision_recall_curve": query_case(
            "yt = np.arange(20_000_000) % 2; ys = np.random.default_rng(0).random(20_000_000)",
            "z.precision_recall_curve(yt, ys)", "z.precision_recall_curve([0, 1, 1], [0.2, 0.9, 0.1])"),
        "confusion_matrix": query_case(
            "yt = np.arange(20_000_000) % 7; yp = yt[::-1].copy()", "z.confusion_matrix(yt, yp)",
            "z.confusion_matrix([0, 1, 1], [0, 1, 0])"),
    },
}

# A forest of sklearn's trees for ForestInference: made once per child.
FOREST = """
def forest(depth=12, trees=100, arrays_only=False, arrays=None):
    if arrays is None:
        from sklearn.ensemble import RandomForestRegressor
        xs = X(2000, 8)
        sk = RandomForestRegressor(n_estimators=trees, max_depth=depth, random_state=0).fit(xs, xs[:, 0])
        tr = [e.tree_ for e in sk.estimators_]
        cat = lambda f: np.concatenate([f(t) for t in tr])
        arrays = (cat(lambda t: t.children_left), cat(lambda t: t.children_right), cat(lambda t: t.feature),
                  cat(lambda t: t.threshold), cat(lambda t: t.value[:, 0, 0]), cat(lambda t: t.weighted_n_node_samples),
                  [t.node_count for t in tr])
        if arrays_only:
            return arrays
    return z.ForestInference.load_from_arrays(*arrays, 1, 'regressor', 8, 'f32')
"""


def family_code(family, names=None, cases=CASES, inputs=""):
    parts = [PRELUDE, FOREST, inputs]
    for name, (data, make, call, answer) in cases[family].items():
        if names is not None and name not in names:
            continue
        body = "\n".join(s for s in (data, make) if s)
        parts.append(f"def setup():\n{textwrap.indent(body, '    ')}\n    return {call}, {answer}\n"
                     f"run({name!r}, setup)\n")
    return "\n".join(parts)


def run_family(family, limit=120, names=None, delay=DELAY, cpus=None, cases=CASES, inputs="", env=None):
    """Runs a family's cases (those of `names`, else all; a family of
    `cases`) in one child, after the child has run `inputs` once, on the CPUs
    `cpus` and with the environment variables `env` added when given: SIGINT
    `delay` seconds after each READY. Returns {case: (outcome, latency,
    same)}, the child's return code and its stderr."""
    pin = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    proc = subprocess.Popen([sys.executable, "-c", family_code(family, names, cases, inputs)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, preexec_fn=pin,
                            env={**os.environ, **env} if env else None)
    lines = queue.Queue()
    err = []

    def pump(stream, sink):
        for line in stream:
            sink(line.rstrip("\n"))
        if stream is proc.stdout:
            lines.put(None)

    threading.Thread(target=pump, args=(proc.stdout, lines.put), daemon=True).start()
    threading.Thread(target=pump, args=(proc.stderr, err.append), daemon=True).start()
    results = {}
    try:
        while True:
            try:
                line = lines.get(timeout=limit)
            except queue.Empty:
                pytest.fail(f"{family}: the child printed nothing for {limit} s after {list(results)}")
            if line is None:
                break
            word, name = line.split(" ", 1)
            if word != "READY":
                continue
            time.sleep(delay)
            # The call's outcome already printed: it ended before the signal.
            early = not lines.empty()
            sent = time.monotonic()
            proc.send_signal(signal.SIGINT)
            try:
                outcome, latency = lines.get(timeout=limit), time.monotonic() - sent
                same = outcome and lines.get(timeout=limit)
            except queue.Empty:
                pytest.fail(f"{family}: {name} did not stop within {limit} s of SIGINT")
            word = outcome and outcome.split(" ")[0]
            if early and word == "FINISHED":
                word = "FINISHED_BEFORE_SIGNAL"
            results[name] = (outcome if word == "ERROR" else word, round(latency, 2), same and same.split(" ")[0])
            if not same:
                break
        proc.wait(timeout=limit)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return results, proc.returncode, "\n".join(err)


@pytest.mark.parametrize("family", CASES)
def test_ctrl_c_stops_every_long_call_within_the_bound(family):
    results, code, err = run_family(family)
    assert code == 0, err[-3000:]
    assert list(results) == list(CASES[family]), (results, err[-3000:])
    bad = {n: r for n, r in results.items() if r[0] != "INTERRUPTED" or r[1] >= LATENCY_BOUND or r[2] != "SAME"}
    assert not bad, bad


# The calls whose host passes run long on few cores: the queries' passes
# between two device phases (the copy in the fitted units, the read-back,
# the move back to the user's units, the appends of the row blocks), the
# forests' bootstrap tables drawn on a worker beside the bin edges, and the
# ARIMA order search's filter passes on the host workers. On two cores that
# other processes keep busy, as on a loaded CI machine, a SIGINT that lands
# at any point of the call (the delays spread it over the call's phases)
# still ends it within the bound.
LOADED = {"decomposition": ("GaussianRandomProjection.transform", "SparseRandomProjection.transform",
                            "PCA.transform"),
          "ensembles": ("RandomForestClassifier.fit", "RandomForestRegressor.fit"),
          "series": ("AutoARIMA.fit",)}
LOADED_DELAYS = (0.2, 1.0, 2.5, 5.0)


@contextlib.contextmanager
def two_loaded_cores():
    """Two of the CPUs this process may use, kept busy by two spinning
    processes for the scope."""
    cpus = sorted(os.sched_getaffinity(0))[:2]
    loaders = [subprocess.Popen([sys.executable, "-c", "while True: pass"],
                                preexec_fn=lambda: os.sched_setaffinity(0, cpus)) for _ in range(2)]
    try:
        yield cpus
    finally:
        for p in loaders:
            p.kill()
            p.wait()


def run_loaded():
    """The LOADED cases at every delay on two loaded cores: yields (delay,
    family, names, results, returncode, stderr)."""
    with two_loaded_cores() as cpus:
        for family, names in LOADED.items():
            for delay in LOADED_DELAYS:
                yield (delay, family, names) + run_family(family, limit=300, names=names, delay=delay, cpus=cpus)


def check_loaded(delay, names, results, code, err):
    assert code == 0, err[-3000:]
    assert sorted(results) == sorted(names), (delay, results, err[-3000:])
    # A call that a less loaded machine ends before the later delays has
    # nothing to stop; at the first delay every call must be stopped.
    ended = ("INTERRUPTED", "FINISHED_BEFORE_SIGNAL") if delay > LOADED_DELAYS[0] else ("INTERRUPTED",)
    bad = {n: r for n, r in results.items() if r[0] not in ended or r[1] >= LATENCY_BOUND or r[2] != "SAME"}
    assert not bad, (delay, bad)


def test_ctrl_c_ends_the_long_host_passes_on_two_loaded_cores():
    with contextlib.closing(run_loaded()) as runs:
        for delay, family, names, results, code, err in runs:
            check_loaded(delay, names, results, code, err)


# Every metric function on 10**8 values, as NumPy arrays (read in place) and
# as Python lists (read item by item; their items one shared object, so
# that they are cheap to make), on two loaded cores: a SIGINT 0.3 s into the
# call (the reading of its arguments, on a loaded machine) ends it within the
# bound, and the function answers a small input as before. The arrays are
# also run with eight host workers on the two cores, the SIGINT then 1.5 s
# into the calls of the functions that go on longest after their reading
# (the scans of the values, the sorts, the counts and sums), where a
# worker's range that ran long without a look would hold the answer back; a
# fast machine may have ended one of them before the signal. The arrays are
# zeros but for one value in 2**20 (so that their pages, but those few, are
# never written: they cost neither the time to make them nor memory); the
# lists hold 2 GB of item slots.
BIG_INPUTS = {
    "arrays": "N = 10**8\nY = np.zeros(N, np.int64)\nY[::1 << 20] = 1\nH = Y[:N // 2]\n"
              "R = np.zeros(N)\nR[::1 << 20] = 0.5\n",
    "lists": "N = 10**8\nY = [0, 1] * (N // 2)\nH = [0, 1] * (N // 4)\nR = [0.5] * N\n",
}
# function: (its arguments on the inputs above (Y labels, H half as many,
# R reals), its arguments on a small input)
METRIC_CALLS = {
    "accuracy_score": ("Y, Y", "[0, 1, 1, 0], [0, 1, 0, 0]"),
    "confusion_matrix": ("Y, Y", "[0, 1, 1, 0], [0, 1, 0, 0]"),
    "precision_score": ("Y, Y", "[0, 1, 1, 0], [0, 1, 0, 0]"),
    "recall_score": ("Y, Y", "[0, 1, 1, 0], [0, 1, 0, 0]"),
    "f1_score": ("Y, Y", "[0, 1, 1, 0], [0, 1, 0, 0]"),
    "precision_score_per_class": ("Y, Y", "[0, 1, 2, 0], [0, 1, 0, 2]"),
    "recall_score_per_class": ("Y, Y", "[0, 1, 2, 0], [0, 1, 0, 2]"),
    "f1_score_per_class": ("Y, Y", "[0, 1, 2, 0], [0, 1, 0, 2]"),
    "log_loss": ("H, R, 2", "[0, 1], [0.8, 0.2, 0.3, 0.7], 2"),
    "roc_auc_score_binary": ("Y, R", "[0, 1, 1], [0.2, 0.9, 0.1]"),
    "roc_auc_score_multiclass": ("H, R, 2", "[0, 1, 2], [.8, .1, .1, .1, .8, .1, .1, .1, .8], 3"),
    "precision_recall_curve": ("Y, R", "[0, 1, 1], [0.2, 0.9, 0.1]"),
    "r2_score": ("R, R", "[1.0, 2.0, 4.0], [1.5, 2.0, 3.0]"),
    "mean_squared_error": ("R, R", "[1.0, 2.0, 4.0], [1.5, 2.0, 3.0]"),
    "mean_absolute_error": ("R, R", "[1.0, 2.0, 4.0], [1.5, 2.0, 3.0]"),
}
METRIC_CASES = {kind: {f: query_case("", f"z.{f}({big})", f"z.{f}({small})")
                       for f, (big, small) in METRIC_CALLS.items()} for kind in BIG_INPUTS}
LATER = ("confusion_matrix", "f1_score", "log_loss", "roc_auc_score_binary", "roc_auc_score_multiclass",
         "precision_recall_curve", "r2_score")
# (inputs, SIGINT delay, added environment, the functions run)
METRIC_RUNS = {"arrays": ("arrays", 0.3, None, tuple(METRIC_CALLS)),
               "lists": ("lists", 0.3, None, tuple(METRIC_CALLS)),
               "arrays, eight workers": ("arrays", 1.5, {"ZORV_CPU_UNITS": "8"}, LATER)}


@pytest.mark.parametrize("run", METRIC_RUNS)
def test_ctrl_c_stops_every_metric_function_on_large_inputs_on_two_loaded_cores(run):
    kind, delay, env, names = METRIC_RUNS[run]
    with two_loaded_cores() as cpus:
        results, code, err = run_family(kind, limit=120, names=names, delay=delay, cpus=cpus, cases=METRIC_CASES,
                                        inputs=BIG_INPUTS[kind], env=env)
    assert code == 0, err[-3000:]
    assert list(results) == list(names), (results, err[-3000:])
    ended = ("INTERRUPTED",) if delay < 1 else ("INTERRUPTED", "FINISHED_BEFORE_SIGNAL")
    bad = {n: r for n, r in results.items() if r[0] not in ended or r[1] >= LATENCY_BOUND or r[2] != "SAME"}
    assert not bad, bad


# A kernel's first use compiles it, for seconds on a slow host: a stop asked
# for meanwhile ends the call at once, the compile goes on, and the next call
# uses it and gives the bits of a process that was never interrupted.
FIRST_COMPILE = PRELUDE + """
def h(*a):
    raise KeyboardInterrupt
signal.signal(signal.SIGALRM, h)
m = z.NearestNeighbors()
m.fit(A(X(20000, 8)), 20000, 8)
q = A(X(20000, 8, 1))
if {interrupt}:
    t0 = time.monotonic()
    signal.setitimer(signal.ITIMER_REAL, 0.02)
    try:
        m.kneighbors_f32(q, 20000, 8, 5)
        print("FINISHED", flush=True)
    except KeyboardInterrupt:
        print("INTERRUPTED", round(time.monotonic() - t0, 2), flush=True)
d, i = m.kneighbors_f32(q, 20000, 8, 5)
import hashlib
print(hashlib.sha256(np.asarray(d).tobytes() + np.asarray(i).tobytes()).hexdigest(), flush=True)
"""


def test_a_stop_during_a_first_compile_ends_the_call_and_keeps_the_compile():
    # The kernels compiled afresh, not read from a shader cache of the test run.
    env = {k: v for k, v in os.environ.items() if k != "ZORV_SHADER_CACHE_DIR"}
    runs = [subprocess.run([sys.executable, "-c", FIRST_COMPILE.format(interrupt=flag)], capture_output=True,
                           text=True, timeout=300, env=env) for flag in (True, False)]
    for r in runs:
        assert r.returncode == 0, r.stderr[-3000:]
    stopped, plain = runs[0].stdout.split(), runs[1].stdout.split()
    assert stopped[0] == "INTERRUPTED" and float(stopped[1]) < LATENCY_BOUND, stopped
    assert stopped[-1] == plain[-1]


if __name__ == "__main__":
    # `python test_ctrl_c.py loaded` prints the loaded cases at every delay.
    for family in sys.argv[1:] or CASES:
        if family == "loaded":
            for delay, _, _, results, code, err in run_loaded():
                for name, r in results.items():
                    print(f"loaded {delay:4.1f} s {name:40s} {r}", flush=True)
                if code != 0:
                    print(err[-2000:])
            continue
        results, code, err = run_family(family)
        for name, r in results.items():
            print(f"{family:14s} {name:45s} {r}", flush=True)
        if code != 0:
            print(err[-2000:])
