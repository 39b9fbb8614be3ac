"""The module in a process's life: children made by fork, and Ctrl-C in long work.

Every case runs in a child interpreter under a time limit, so that a hang
fails the test instead of stopping the suite."""
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

PRELUDE = """
import sys
import numpy as np, pyarrow as pa
from zorv import _zorv as z

def data(rows, cols, classes=2, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, cols)).astype(np.float32)
    x[:, 0] += (np.arange(rows) % classes).astype(np.float32)
    y = (np.arange(rows) % classes).astype(np.float32)
    return pa.array(x.ravel()), pa.array(y), rows, cols
"""


def child(code):
    return [sys.executable, "-c", PRELUDE + textwrap.dedent(code)]


# ---- fork --------------------------------------------------------------------------------

FORK_WORK = """
import multiprocessing as mp
from concurrent.futures import ProcessPoolExecutor

def fit_labels(seed):
    x, y, r, c = data(48, 3, seed=seed)
    m = z.LogisticRegression()
    m.fit(x, y, r, c)
    return list(m.predict_labels(x, r, c))

def fit_or_refusal(seed):
    try:
        return fit_labels(seed)
    except RuntimeError as e:
        return str(e)

def inherited_predict(_):
    x, y, r, c = data(48, 3, seed=0)
    try:
        return list(parent_model.predict_labels(x, r, c))
    except RuntimeError as e:
        return str(e)

def host_metric(_):
    return z.accuracy_score([0, 1, 1], [0, 1, 0])

parent_model = None
"""

# The parent's device use before the fork, and what the children give back.
FORK_CASES = {
    # Only imported: every child opens a device of its own and its results
    # are the parent's bits.
    "import_only": ("", "same"),
    # Properties need no device: the parent still has none open.
    "property_queries": ("z.backend_supports_f64(); z._testing.device_info()", "same"),
    # A device open in the parent: the children refuse device work, naming
    # the spawn start method; host work and the parent go on.
    "after_fit": (
        "parent_model = z.LogisticRegression(); x, y, r, c = data(48, 3); parent_model.fit(x, y, r, c)",
        "refused",
    ),
}


@pytest.mark.parametrize("case", FORK_CASES)
def test_forked_children_work_or_refuse(case):
    before, expect = FORK_CASES[case]
    code = FORK_WORK + textwrap.dedent(f"""
    {before}
    ctx = mp.get_context("fork")
    with ctx.Pool(2) as p:
        got = p.map(fit_or_refusal, [0, 1])
        inherited = p.map(inherited_predict, [0]) if parent_model is not None else None
        metric = p.map(host_metric, [0])
    with ProcessPoolExecutor(2, mp_context=ctx) as ex:
        got_executor = list(ex.map(fit_or_refusal, [0, 1]))
    mine = [fit_labels(0), fit_labels(1)]
    print(repr((got, got_executor, inherited, metric, mine)))
    """)
    out = subprocess.run(child(code), capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, out.stdout + out.stderr
    got, got_executor, inherited, metric, mine = eval(out.stdout.strip().splitlines()[-1])
    assert metric == [pytest.approx(2 / 3)]
    if expect == "same":
        assert got == mine and got_executor == mine
        return
    refusals = got + got_executor + inherited
    assert all(isinstance(r, str) for r in refusals), refusals
    assert len(set(refusals)) == 1
    text = refusals[0]
    assert "'spawn' start method" in text and "forked" in text, text
    assert len(mine[0]) == 48


def test_spawned_children_after_a_fit_work():
    code = FORK_WORK + textwrap.dedent("""
    if __name__ == "__main__":
        mine = [fit_labels(0), fit_labels(1)]
        with mp.get_context("spawn").Pool(2) as p:
            got = p.map(fit_labels, [0, 1])
        print(repr(got == mine))
    """)
    # spawn re-imports the main module: run the script from a file.
    import os
    import tempfile

    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "spawned.py")
        with open(path, "w") as f:
            f.write(PRELUDE + code)
        out = subprocess.run([sys.executable, path], capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.strip().splitlines()[-1] == "True"


# ---- Ctrl-C ------------------------------------------------------------------------------

# Each case defines, in the child: `m`, the object of the long call; `long()`,
# the call that would run for hours; `answer()`, what the object says (its
# fitted state, or its predictions); `small()`, a short computation of the
# same kind whose bits must not change across the interruption.
INTERRUPT_CASES = {
    "tsne_fit": """
        xs = (data(1000, 8)[0], 1000, 8)
        m = z.TSNE(max_iter=2**31, random_state=0)
        long = lambda: m.fit(*xs)
        answer = lambda: m.is_fitted()
        def small():
            s = z.TSNE(max_iter=250, random_state=0); s.fit(data(40, 4)[0], 40, 4); return list(s.embedding_f32())
    """,
    "umap_fit": """
        xs = (data(40, 4)[0], 40, 4)
        m = z.UMAP(n_epochs=2**31, random_state=0)
        long = lambda: m.fit(*xs)
        answer = lambda: m.is_fitted()
        def small():
            s = z.UMAP(n_epochs=50, random_state=0); s.fit(*xs); return list(s.embedding_f32())
    """,
    "forest_fit": """
        x, y, r, c = data(60, 8)
        big = data(50000, 8, seed=1)
        m = z.RandomForestClassifier(n_estimators=400, max_depth=12)
        long = lambda: m.fit(*big)
        answer = lambda: m.is_fitted()
        def small():
            s = z.RandomForestClassifier(n_estimators=5); s.fit(x, y, r, c); return list(s.predict_proba_f32(x, r, c))
    """,
    "boosting_fit": """
        x, y, r, c = data(2000, 4)
        m = z.HistGradientBoostingRegressor(max_iter=100000)
        long = lambda: m.fit(x, y, r, c)
        answer = lambda: m.is_fitted()
        def small():
            s = z.HistGradientBoostingRegressor(max_iter=5); s.fit(x, y, r, c); return list(s.predict_f32(x, r, c))
    """,
    # A refit interrupted: the object keeps its first fit.
    "logistic_refit": """
        x, y, r, c = data(60, 16, classes=3)
        m = z.LogisticRegression(max_iter=10**6, tol=0.0)
        m.fit(x, y, r, c)
        big = data(400000, 16, classes=3, seed=1)
        long = lambda: m.fit(*big)
        answer = lambda: (list(m.coef_f32()), list(m.predict_proba_f32(x, r, c)))
        def small():
            s = z.LogisticRegression(); s.fit(x, y, r, c); return list(s.coef_f32())
    """,
    # Host work: the order search's filter over a long series.
    "auto_arima_fit": """
        ys = np.random.default_rng(0).standard_normal(200000).cumsum()
        m = z.AutoARIMA()
        long = lambda: m.fit(pa.array(ys), len(ys), 1, 5, 5)
        answer = lambda: m.is_fitted()
        def small():
            s = z.ARIMA(order=(1, 1, 1)); s.fit(pa.array(ys[:300]), 300); return list(s.ar())
    """,
    "forest_shap_query": """
        x, y, r, c = data(200, 8)
        m = z.RandomForestClassifier(n_estimators=100, max_depth=10)
        m.fit(x, y, r, c)
        q = data(200000, 8, seed=1)
        long = lambda: m.shap_values(x, r, c, q[0], q[2], q[3])
        answer = lambda: list(m.predict_proba_f32(x, r, c))
        few = data(20, 8, seed=2)
        small = lambda: m.shap_values(x, r, c, few[0], 20, c)
    """,
}

# A child started from a shell's background job inherits SIGINT ignored, and
# Python then keeps it so: the child asks for the usual KeyboardInterrupt.
INTERRUPT_CHILD = """
import signal
signal.signal(signal.SIGINT, signal.default_int_handler)
{case}
def pool():
    s = z._testing.pool_stats()
    return s["live_bytes"], s["poisoned"]
before, ref = answer(), small()
held = pool()
print("READY", flush=True)
try:
    long()
    print("FINISHED", flush=True)
except KeyboardInterrupt:
    print("INTERRUPTED", flush=True)
print(repr((answer() == before, pool() == held, small() == ref)), flush=True)
"""


def interrupt_child(code, delay, limit):
    """Runs `code` in a child and sends it SIGINT `delay` seconds after it
    printed READY; returns the seconds until its next line, its lines from
    that one on, its exit code and its standard error."""
    proc = subprocess.Popen(child(code), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = queue.Queue()

    def pump():
        for line in proc.stdout:
            lines.put(line.rstrip("\n"))
        lines.put(None)

    threading.Thread(target=pump, daemon=True).start()

    def line():
        try:
            return lines.get(timeout=limit)
        except queue.Empty:
            proc.kill()
            pytest.fail(f"the child printed nothing for {limit} s")

    try:
        first = line()
        if first == "READY":
            time.sleep(delay)
            sent = time.monotonic()
            proc.send_signal(signal.SIGINT)
        out = []
        while first is not None and (next_line := line()) is not None:
            if not out:
                latency = time.monotonic() - sent
            out.append(next_line)
        proc.wait(timeout=limit)
        assert first == "READY" and out, (first, out, proc.stderr.read())
        return latency, out, proc.returncode, proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.mark.parametrize("case", INTERRUPT_CASES)
def test_ctrl_c_stops_long_work_and_keeps_the_object(case):
    code = INTERRUPT_CHILD.format(case=textwrap.dedent(INTERRUPT_CASES[case]))
    latency, lines, code_, err = interrupt_child(code, delay=1.0, limit=120)
    assert code_ == 0, err
    assert lines[0] == "INTERRUPTED", (lines, err)
    # Stopped within a couple of seconds (the work itself would run for hours).
    assert latency < 5.0, latency
    # The object as before, the pool's buffers back and its lock sound, and
    # the next call giving the same bits as before.
    assert lines[-1] == "(True, True, True)", lines


# What the user's SIGINT handler does decides what the interrupted call does.
HANDLER_CASES = {
    # A handler that returns lets the work go on: the fit ends with the bits
    # it has without the signal.
    "returns": ("lambda *a: print('HANDLED', flush=True)", ["HANDLED", "FINISHED", "(True, True)"]),
    # What a handler raises is what the call raises, and the object stays
    # unfitted.
    "raises": ("raise_lookup", ["LookupError from the handler", "(False, True)"]),
    # A handler that calls the module inside the work it interrupted is
    # refused at once (its thread holds the device) instead of waiting for
    # itself.
    "calls_the_module": (
        "lambda *a: first.embedding_f32()",
        [
            "RuntimeError zorv was called from a signal handler that interrupted zorv's own device work on this "
            "thread: call it after that work has returned",
            "(False, True)",
        ],
    ),
}

HANDLER_CHILD = """
import signal
def raise_lookup(*a):
    raise LookupError("from the handler")
# Long enough (seconds) that the signal 0.4 s after READY lands inside the fit.
xs = (data(250, 8)[0], 250, 8)
def fit():
    m = z.TSNE(max_iter=1000, random_state=0)
    m.fit(*xs)
    return m
first = fit()
ref = list(first.embedding_f32())
signal.signal(signal.SIGINT, {handler})
m = z.TSNE(max_iter=1000, random_state=0)
print("READY", flush=True)
try:
    m.fit(*xs)
    print("FINISHED", flush=True)
except (LookupError, RuntimeError) as e:
    print(type(e).__name__, e, flush=True)
print(repr((m.is_fitted(), list(fit().embedding_f32()) == ref)), flush=True)
"""


@pytest.mark.parametrize("case", HANDLER_CASES)
def test_signal_handler_decides_what_the_call_does(case):
    handler, expect = HANDLER_CASES[case]
    _, lines, code, err = interrupt_child(HANDLER_CHILD.format(handler=handler), delay=0.4, limit=120)
    assert code == 0, err
    assert lines == expect, (lines, err)


# ---- a fit interrupted at any moment -------------------------------------------------------
# Every class fits (and, where it refits, refits) on a larger matrix while a
# timer raises KeyboardInterrupt at a fraction of that fit's own time, the
# last ones just before it would commit: the call either returns, the
# object holding the new fit, or raises, the object exactly as before. A
# timer that fires in the call's last steps, after the fit has committed,
# raises as Python raises after any call, at its first look once the call has
# returned: the object then holds the whole new fit, which is no partial
# state either.
COMMIT_CHILD = """
import os, signal, sys, time
sys.path.insert(0, {tests!r})
import numpy as np
from zorv import _zorv as z
from recipes import recipes, arr, bits, COUNTS, CATEGORIES, X, LABELS, SERIES

signal.signal(signal.SIGALRM, signal.default_int_handler)
table = recipes(z)
# Rows a class fits at most, where its fit takes few.
CAP = {{"PCA": 256, "TruncatedSVD": 256, "KernelRidge": 64, "SpectralEmbedding": 64, "SpectralClustering": 64,
        "TSNE": 300, "AgglomerativeClustering": 2000, "HDBSCAN": 3000, "UMAP": 2000}}
rng = np.random.default_rng(1)

def grown(r, rows):
    if r.fit == "series":
        return None, np.cumsum(rng.normal(size=rows)), rows
    base = r.matrix()
    reps = -(-rows // len(base))
    x = np.tile(base, (reps, 1))[:rows]
    if r.x == "x":
        x = x + rng.normal(scale=0.3, size=x.shape)
    y = np.tile(r.targets(), reps)[:rows] if r.fit == "xy" else None
    return x, y, rows

def fit_on(r, obj, data):
    x, y, rows = data
    if r.fit == "series":
        return r.do_fit(obj, np.float32, y=y, rows=rows)
    return r.do_fit(obj, np.float32, x=x, y=y)

def state(obj):
    out = []
    for name in sorted(dir(obj)):
        f = getattr(obj, name)
        sig = getattr(f, "__nb_signature__", None)
        if name.startswith("_") or not sig or not sig[0][0].endswith("(self)") or name == "__init__":
            continue
        try:
            out.append((name, bits(f())))
        except (ValueError, TypeError) as e:
            out.append((name, type(e).__name__))
    return out

bad = []
for name in {names!r}:
    r = table[name]
    rows = 400
    while True:
        data = grown(r, min(rows, CAP.get(name, 10**9)))
        ref = r.make()
        t0 = time.perf_counter()
        fit_on(r, ref, data)
        took = time.perf_counter() - t0
        if took >= 0.05 or rows >= CAP.get(name, 10**9) or rows >= 64000:
            break
        rows *= 4
    new = state(ref)
    for frac in (0.05, 0.4, 0.8, 0.95, 0.99):
        obj = r.make()
        if r.refit:
            r.do_fit(obj, np.float32)
        before = state(obj)
        try:
            signal.setitimer(signal.ITIMER_REAL, max(took * frac, 1e-4))
            fit_on(r, obj, data)
            signal.setitimer(signal.ITIMER_REAL, 0)
            outcome, want = "returned", new
        except KeyboardInterrupt:
            signal.setitimer(signal.ITIMER_REAL, 0)
            outcome, want = "raised", before
        now = state(obj)
        if now != want and not (outcome == "raised" and now == new):
            bad.append((name, frac, outcome))
print(repr(bad), flush=True)
"""

COMMIT_GROUPS = {
    "linear": ["LinearRegression", "Ridge", "Lasso", "ElasticNet", "LogisticRegression", "MBSGDClassifier",
               "MBSGDRegressor", "LinearSVC", "LinearSVR"],
    "bayes_decomposition": ["GaussianNB", "MultinomialNB", "BernoulliNB", "ComplementNB", "CategoricalNB", "PCA",
                            "TruncatedSVD", "IncrementalPCA", "EmpiricalCovariance", "LedoitWolf",
                            "GaussianRandomProjection", "SparseRandomProjection", "KernelRidge", "KernelDensity"],
    "neighbours_clusters": ["KMeans", "DBSCAN", "NearestNeighbors", "KNeighborsClassifier", "KNeighborsRegressor",
                            "SpectralEmbedding", "SpectralClustering", "HDBSCAN", "AgglomerativeClustering"],
    "embeddings_trees_series": ["UMAP", "TSNE", "RandomForestClassifier", "RandomForestRegressor",
                                "HistGradientBoostingClassifier", "HistGradientBoostingRegressor", "ARIMA",
                                "AutoARIMA"],
}


def test_commit_groups_hold_every_class(table):
    grouped = [n for g in COMMIT_GROUPS.values() for n in g]
    assert sorted(grouped) == sorted(table), set(table) ^ set(grouped)


@pytest.mark.parametrize("group", COMMIT_GROUPS)
def test_an_interrupted_fit_leaves_the_object_as_before(group):
    import pathlib

    code = COMMIT_CHILD.format(tests=str(pathlib.Path(__file__).resolve().parent), names=COMMIT_GROUPS[group])
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.strip().splitlines()[-1] == "[]", out.stdout


# Interrupted fits keep nothing: in a child, a long fit is stopped over and
# over by a signal whose handler raises (SIGALRM half a second in), and the
# memory the process's heaps hold from the system (glibc's mallinfo2: the
# arenas' and the mapped chunks' bytes, device buffers included, less the
# pool's cached buffers) after eight more stops is that after the first
# four. A forest's host tables made on
# short-lived worker threads stayed in those threads' heaps, and the
# process's resident size grew by 10 to 20 MB a stop (its resident size also
# moves as the pool's kept buffers are first written, which is why the heaps
# are measured); t-SNE is the baseline.
REPEATED_STOPS = """
import ctypes, signal
def stop(*a):
    raise KeyboardInterrupt
signal.signal(signal.SIGALRM, stop)
{case}
class MallInfo2(ctypes.Structure):
    _fields_ = [(f, ctypes.c_size_t) for f in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                  "fsmblks", "uordblks", "fordblks", "keepcost")]
mallinfo2 = ctypes.CDLL("libc.so.6").mallinfo2
mallinfo2.restype = MallInfo2
def held():
    # What the heaps hold but the pool's cached buffers: the pool keeps the
    # buffers of the largest fit it has seen, and a fit stopped later than
    # the ones before may add some.
    m = mallinfo2()
    return m.arena + m.hblkhd - z._testing.pool_stats()["free_bytes"]
def stopped(after=0.5):
    signal.setitimer(signal.ITIMER_REAL, after)
    try:
        long()
        return False
    except KeyboardInterrupt:
        return True
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
# Warm-up stops later than the measured ones, so that the pool has seen the
# buffers of every step the measured stops may reach.
warm = [stopped(after) for after in (0.5, 1.0, 1.5, 1.5)]
before = held()
rest = [stopped() for _ in range(8)]
print(repr((all(warm + rest), held() - before, z._testing.pool_stats()["live_bytes"])), flush=True)
"""

STOPPED_FITS = {
    "forest": """
        big = data(50000, 8, seed=1)
        long = lambda: z.RandomForestClassifier(n_estimators=400, max_depth=12).fit(*big)
    """,
    "tsne": """
        xs = (data(1000, 8)[0], 1000, 8)
        long = lambda: z.TSNE(max_iter=2**31, random_state=0).fit(*xs)
    """,
}


def side_by_side_children(codes, limit, env=None):
    """Runs each code in a child, all at once, each under a time limit of
    `limit` seconds; returns their (exit code, standard output, standard
    error) in order."""
    procs = [subprocess.Popen(child(code), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
             for code in codes]
    done = []
    for proc in procs:
        try:
            out, err = proc.communicate(timeout=limit)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        done.append((proc.returncode, out, err))
    return done


def test_interrupted_fits_keep_no_memory():
    done = side_by_side_children([REPEATED_STOPS.format(case=textwrap.dedent(code)) for code in STOPPED_FITS.values()],
                                 limit=180)
    grown = {}
    for case, (code, out, err) in zip(STOPPED_FITS, done):
        assert code == 0, err
        every_one_stopped, grown[case], live = eval(out.strip().splitlines()[-1])
        assert every_one_stopped and live == 0, (case, out)
    # Eight stops change what the heaps hold by a few pages at most (the
    # forest's came to about 100 MB before).
    assert all(g < 24 << 20 for g in grown.values()), grown


# ---- memory limits -------------------------------------------------------------------------

# In a child: every class of the recipes fitted and queried once with no
# limit, on 240 rows (64 where a class takes no more), which compiles every
# kernel the calls need (lavapipe's compiler itself cannot live without
# memory) and gives the answers. Then the pool's cached buffers are dropped,
# the address space is capped at what the process holds, so that nothing new
# can be mapped (with glibc's stack cache off, no host worker thread can be
# started either), and the free heap is filled but for `headroom` bytes; each
# call then runs again and a small fit after it. Inputs are made beforehand
# and results compared once the limit is lifted, so that the child's own
# bookkeeping needs next to no memory under it.
CAPPED_CHILD = r"""
import ctypes, json, resource, sys, threading
sys.path.insert(0, {tests!r})
import numpy as np, pyarrow as pa
from zorv import _zorv as z
import recipes as R

headroom = {headroom}
table = R.recipes(z)
F32 = np.float32
TAKES_64 = {{"KernelRidge", "SpectralEmbedding", "SpectralClustering"}}
rng = np.random.default_rng(3)

def grown(a, tiles):
    out = np.tile(a, (tiles,) + (1,) * (a.ndim - 1))
    return out + rng.normal(scale=0.05, size=out.shape) if a is R.X else out

DATA = {{}}
for name, rc in table.items():
    tiles = 1 if name in TAKES_64 else 6
    DATA[name] = ({{"y": grown(R.SERIES, tiles)}} if rc.fit == "series"
                  else {{"x": grown(rc.matrix(), tiles), "y": grown(rc.targets(), tiles) if rc.fit == "xy" else None}})

uploads = {{}}
plain_arr = R.arr
def arr(a, dtype):
    key = (id(a), np.dtype(dtype).str)
    if key not in uploads:
        uploads[key] = plain_arr(a, dtype)
    return uploads[key]
R.arr = arr

def call(name):
    rc, d = table[name], DATA[name]
    obj = rc.make()
    if rc.fit == "series":
        rc.do_fit(obj, F32, y=d["y"])
    else:
        rc.do_fit(obj, F32, x=d["x"], y=d["y"])
    if not rc.queries:
        return None
    method, form = rc.queries[0]
    return rc.query(obj, method, form, F32, x=None if form == "z" else d["x"])

xs = pa.array(np.array([0, 0, 0, 1, 1, 0, 1, 1], F32))
ys = pa.array(np.array([0, 0, 1, 1], F32))
def small():
    m = z.GaussianNB()
    m.fit(xs, ys, 4, 2)
    return m.predict_labels(xs, 4, 2)

ref = {{name: call(name) for name in table}}
small_ref = small()

libc = ctypes.CDLL("libc.so.6")
libc.malloc.restype, libc.malloc.argtypes, libc.free.argtypes = ctypes.c_void_p, [ctypes.c_size_t], [ctypes.c_void_p]
ptrs = np.ones(1 << 21, np.uint64)
sizes = np.ones(1 << 21, np.uint64)
got = dict.fromkeys(table)
after = dict.fromkeys(table)
z._testing.drop_free_buffers()
held = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) << 10
resource.setrlimit(resource.RLIMIT_AS, (held, resource.RLIM_INFINITY))
count = 0
for size in (1 << 20, 1 << 16, 1 << 12, 1 << 8, 1 << 5):
    while count < len(ptrs) and (p := libc.malloc(size)):
        ptrs[count], sizes[count] = p, size
        count += 1
first = freed = 0
while first < count and freed < headroom:
    libc.free(int(ptrs[first]))
    freed += int(sizes[first])
    first += 1
try:
    threading.Thread(target=int).start()
    threads_refused = False
except RuntimeError:
    threads_refused = True
def cap():
    # What the process holds now: whatever earlier calls gave back to the
    # system is not to be had again.
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[0])
    resource.setrlimit(resource.RLIMIT_AS, (pages * resource.getpagesize(), resource.RLIM_INFINITY))
for name in table:
    cap()
    try:
        got[name] = ("answer", call(name))
    except BaseException as e:
        got[name] = (type(e).__module__ + "." + type(e).__name__, str(e))
    try:
        after[name] = small() == small_ref
    except BaseException as e:
        after[name] = repr(e)
for i in range(first, count):
    libc.free(int(ptrs[i]))
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
def outcome(name):
    kind, value = got[name]
    if kind != "answer":
        return [kind, value]
    same = value is None and ref[name] is None or value is not None and R.bits(value) == R.bits(ref[name])
    return ["same" if same else "differs"]
print(json.dumps({{"threads_refused": threads_refused, "calls": {{n: outcome(n) for n in table}}, "after": after}}))
"""

HEADROOMS = [16 << 10, 256 << 10, 4 << 20]
# Classes whose fits share their host work out among worker threads: with a
# few MB to spare they answer, on the calling thread alone.
THREADED = ["RandomForestClassifier", "RandomForestRegressor", "LedoitWolf", "UMAP", "TSNE", "HDBSCAN"]


def test_every_class_under_a_memory_limit_answers_or_raises_memory_error():
    import json
    import os
    import re

    from zorv import _zorv
    from recipes import recipes

    est = {name: rc.est for name, rc in recipes(_zorv).items()}
    env = dict(os.environ, GLIBC_TUNABLES=":".join(
        filter(None, [os.environ.get("GLIBC_TUNABLES"), "glibc.pthread.stack_cache_size=0"])))
    tests = os.path.dirname(os.path.abspath(__file__))
    done = side_by_side_children([CAPPED_CHILD.format(tests=tests, headroom=h) for h in HEADROOMS], limit=240, env=env)
    ran_out = []
    for headroom, (code, out, err) in zip(HEADROOMS, done):
        # No crash, no killed process.
        assert code == 0, (headroom, err[-3000:])
        res = json.loads(out.strip().splitlines()[-1])
        assert res["threads_refused"], "the limit lets threads start: the workers' fallback is not reached"
        for name, r in res["calls"].items():
            if r != ["same"]:
                # The module's MemoryError (an Exception), naming the class.
                assert r[0] == "builtins.MemoryError", (headroom, name, r)
                assert re.fullmatch(rf"estimator '{est[name]}': .+ ran out of memory: the (host|device) memory it "
                                    r"needs could not be allocated", r[1]), (headroom, name, r)
                ran_out.append((headroom, name))
        # The next small call works as before, whatever the call before it did.
        assert all(v is True for v in res["after"].values()), (headroom, res["after"])
        if headroom == HEADROOMS[-1]:
            assert all(res["calls"][name] == ["same"] for name in THREADED), res["calls"]
    # The tightest limit is felt.
    assert any(h == HEADROOMS[0] for h, _ in ran_out), ran_out


# ---- host workers and the CPUs the process may use --------------------------------------
#
# A child pinned to k of the test's CPUs before the module is imported: with
# ZORV_CPU_UNITS unset it counts k CPUs (or the container's CPU quota, where
# that is less: what the test process counts), and a host-parallel call (a
# binary ROC AUC of 2^20 samples: the finite scan and the sort of the scores
# on the host workers) starts no more workers than that. The workers are
# counted from outside, as the child's threads in /proc/<pid>/task while the
# calls run, over the threads it had before them (the calling thread is one
# of the workers). With ZORV_CPU_UNITS=6 the same pinned child starts more:
# the count sees the workers.

PINNED_CHILD = """
import os, sys
os.sched_setaffinity(0, {cpus!r})
import numpy as np
from zorv import _zorv as z

y = (np.arange(1 << 20) % 2).astype(np.int32)
s = np.random.default_rng(0).random(1 << 20)
z.roc_auc_score_binary(y, s)
print("ready", flush=True)
sys.stdin.readline()
for _ in range(3):
    z.roc_auc_score_binary(y, s)
print("done", flush=True)
sys.stdin.readline()
print(z._testing.device_info()["cpu_launch_units"], flush=True)
"""


def pinned_workers(cpus, units=None, limit=120):
    """(cpu_launch_units, the most host workers seen) of a child pinned to `cpus`."""
    import os
    import select

    env = {k: v for k, v in os.environ.items() if k != "ZORV_CPU_UNITS"}
    if units is not None:
        env["ZORV_CPU_UNITS"] = str(units)
    p = subprocess.Popen([sys.executable, "-c", PINNED_CHILD.format(cpus=sorted(cpus))], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert p.stdout.readline() == "ready\n"
        task = f"/proc/{p.pid}/task"
        before = len(os.listdir(task))
        most = before
        p.stdin.write("go\n")
        p.stdin.flush()
        deadline = time.monotonic() + limit
        while not select.select([p.stdout], [], [], 0)[0]:
            most = max(most, len(os.listdir(task)))
            assert time.monotonic() < deadline, "the pinned child's calls did not end"
        assert p.stdout.readline() == "done\n"
        p.stdin.write("units\n")
        p.stdin.flush()
        reported = int(p.stdout.readline())
        assert p.wait(timeout=limit) == 0
        return reported, most - before + 1
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def test_a_pinned_process_counts_and_starts_only_the_cpus_it_may_use():
    import os

    mine = sorted(os.sched_getaffinity(0))
    if len(mine) < 2:
        pytest.skip("the test process may use a single CPU")
    # What a process with the test's CPUs counts (its quota included).
    env = {k: v for k, v in os.environ.items() if k != "ZORV_CPU_UNITS"}
    here = int(subprocess.run([sys.executable, "-c", "from zorv import _zorv as z; "
                               "print(z._testing.device_info()['cpu_launch_units'])"],
                              capture_output=True, text=True, env=env, timeout=120, check=True).stdout)
    assert 1 <= here <= len(mine)
    for k in (1, 2):
        units, workers = pinned_workers(mine[:k])
        assert units == min(k, here), k
        assert 1 <= workers <= units, k
    units, workers = pinned_workers(mine[:2], units=6)
    assert units == 6
    assert workers >= 3
