"""The host threads of the module's work keep to the worker count.

A child pinned to one CPU fits every class's recipe (tests/py/recipes.py)
in both widths, and a few fits large enough for the host loops to split
their work (a forest's bin edges, bootstrap draws and per-level feature
draws side by side, boosting's bin edges, HDBSCAN's host rows and tree, a
metric's scan and sort), each once to compile its kernels and
then once for each worker count: `ZORV_CPU_UNITS` unset (one CPU: one
worker), 1 and 3. Each measured fit is counted twice:

- exactly, by the library's own count (`_testing.thread_stats()`): the most
  host-loop worker threads alive at once stay below the worker count (the
  calling thread is the one more), and at most one compile thread runs;
- from outside, as the parent reads the child's /proc/<pid>/task while the
  fit runs, over the threads the child had before it (the device's driver
  threads exist from its opening and are in that baseline): at most the
  worker count less one, plus the compile thread the README names.

With three workers the large fits take both places the budget gives: the
host parallelism is kept where the count allows it.

A kernel compile that a stop left running is the one compile thread: the
next call, which needs other kernels, waits for it instead of starting a
second one beside it. A child forked while a loop's workers are out has the
whole budget."""
import json
import os
import select
import subprocess
import sys
import tempfile
import textwrap
import time

# Settings of ZORV_CPU_UNITS each fit is measured under (None: unset), with
# the worker count each gives on one CPU.
SETTINGS = ((None, 1), ("1", 1), ("3", 3))
# The threads besides the workers that the README names: the kernel compile.
FIXED_THREADS = 1
# The whole walk takes about a minute on one CPU of this machine.
CHILD_SECONDS = 600

# Fits whose host loops split (name, settings, rows, cols, target kind).
LARGE = [
    ("RandomForestClassifier", {"n_estimators": 16, "max_depth": 8, "seed": 0}, 20_000, 8, "labels"),
    ("RandomForestRegressor", {"n_estimators": 16, "max_depth": 8, "seed": 0, "oob_score": True}, 20_000, 8,
     "target"),
    ("HistGradientBoostingClassifier", {"max_iter": 5}, 20_000, 8, "labels"),
    ("HDBSCAN", {"min_cluster_size": 5}, 1_500, 4, None),
]


# ---- the child's side ---------------------------------------------------------------


def _large_fits(z, arr, dtypes, suffix):
    import numpy as np

    fits = []
    for name, settings, rows, cols, y_kind in LARGE:
        rng = np.random.default_rng(rows + cols)
        x = rng.normal(size=(rows, cols))
        ys = {"labels": (x[:, 0] + x[:, 1] > 0).astype(np.float64), "target": x @ np.linspace(-1, 1, cols)}
        for dtype in dtypes:
            xa = arr(x, dtype)
            if y_kind is None:
                call = (lambda name=name, s=settings, xa=xa, r=rows, c=cols: getattr(z, name)(**s).fit(xa, r, c))
            else:
                ya = arr(ys[y_kind], dtype)
                call = (lambda name=name, s=settings, xa=xa, ya=ya, r=rows, c=cols:
                        getattr(z, name)(**s).fit(xa, ya, r, c))
            fits.append((f"large:{name}[{suffix(dtype)}]", call))
    n = 1 << 20
    y = (np.arange(n) % 2).astype(np.int32)
    s = np.random.default_rng(0).random(n)
    fits.append(("metric:roc_auc_score_binary", lambda: z.roc_auc_score_binary(y, s)))
    return fits


def child_main():
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    from zorv import _zorv as z

    from recipes import DTYPES, arr, recipes, suffix

    fits = []
    for name, c in recipes(z).items():
        for dtype in DTYPES:
            fits.append((f"{name}[{suffix(dtype)}]", lambda c=c, dtype=dtype: c.do_fit(c.make(), dtype)))
    fits += _large_fits(z, arr, DTYPES, suffix)
    for key, fit in fits:
        os.environ.pop("ZORV_CPU_UNITS", None)
        fit()  # its kernels compiled, its pool buffers made
        for setting, _ in SETTINGS:
            if setting is None:
                os.environ.pop("ZORV_CPU_UNITS", None)
            else:
                os.environ["ZORV_CPU_UNITS"] = setting
            units = z._testing.device_info()["cpu_launch_units"]
            z._testing.reset_thread_peaks()
            print(json.dumps({"ready": key, "setting": setting}), flush=True)
            sys.stdin.readline()
            fit()
            print(json.dumps({"done": key, "units": units, **z._testing.thread_stats()}), flush=True)
    print(json.dumps({"end": True}), flush=True)


# ---- the test ---------------------------------------------------------------------


class _Lines:
    """The child's messages, one JSON line each, read from its stdout pipe
    without a buffer that select() cannot see."""

    def __init__(self, p, err):
        self.p, self.err, self.buf = p, err, b""

    def ready(self):
        """True once a whole line has come (a poll that does not wait)."""
        while b"\n" not in self.buf and select.select([self.p.stdout], [], [], 0)[0]:
            chunk = os.read(self.p.stdout.fileno(), 65536)
            if not chunk:
                self.err.seek(0)
                raise AssertionError(f"the child ended early:\n{self.err.read()[-3000:]}")
            self.buf += chunk
        return b"\n" in self.buf

    def next(self, deadline):
        """The next message, waited for until the deadline."""
        while not self.ready():
            assert time.monotonic() < deadline, "the child's fits did not end in time"
            select.select([self.p.stdout], [], [], 0.5)
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)


def test_every_fit_keeps_its_host_threads_to_the_worker_count():
    env = {k: v for k, v in os.environ.items() if k != "ZORV_CPU_UNITS"}
    err = tempfile.TemporaryFile("w+")
    p = subprocess.Popen([sys.executable, os.path.abspath(__file__)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=err, text=True, env=env, cwd=os.path.dirname(os.path.abspath(__file__)))
    lines = _Lines(p, err)
    task = f"/proc/{p.pid}/task"
    deadline = time.monotonic() + CHILD_SECONDS
    over, seen, took_both = [], 0, set()
    try:
        while True:
            msg = lines.next(deadline)
            if msg.get("end"):
                break
            key, setting = msg["ready"], msg["setting"]
            before = len(os.listdir(task))
            most = before
            p.stdin.write("go\n")
            p.stdin.flush()
            # The child's threads, read until it says the fit is done.
            while not lines.ready():
                most = max(most, len(os.listdir(task)))
                assert time.monotonic() < deadline, f"{key} did not end in time"
            done = lines.next(deadline)
            assert done["done"] == key
            units = done["units"]
            assert units == dict(SETTINGS)[setting], (key, setting, units)
            seen += 1
            where = f"{key} with ZORV_CPU_UNITS={setting}"
            if done["peak_workers"] > units - 1 or done["peak_compile"] > FIXED_THREADS:
                over.append(f"{where}: {done['peak_workers']} workers, {done['peak_compile']} compile threads")
            if most - before > units - 1 + FIXED_THREADS:
                over.append(f"{where}: {most - before} threads beside the calling one in /proc")
            assert done["workers"] == 0 and done["compile"] == 0, (where, done)
            if units == 3 and done["peak_workers"] == 2:
                took_both.add(key)
        assert p.wait(timeout=60) == 0
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        err.close()
    assert seen > 3 * 80
    assert not over, "\n".join(over)
    large = {k for k in (f"large:{n}[{w}]" for n, *_ in LARGE for w in ("f32", "f64"))}
    assert large <= took_both, sorted(large - took_both)


# A kernel's first compile stopped 20 ms in (as in test_ctrl_c.py) goes on on
# its thread; the next call needs kernels of its own (a k-means fit): it waits
# for that compile to end before it starts one, so that no two compile threads
# are alive at once.
STOPPED_COMPILE = textwrap.dedent("""
    import json, signal
    import numpy as np, pyarrow as pa
    from zorv import _zorv as z

    def h(*a):
        raise KeyboardInterrupt
    signal.signal(signal.SIGALRM, h)
    x = pa.array(np.random.default_rng(0).standard_normal((20000, 8)).astype(np.float32).ravel())
    m = z.NearestNeighbors()
    m.fit(x, 20000, 8)
    z._testing.reset_thread_peaks()
    signal.setitimer(signal.ITIMER_REAL, 0.02)
    try:
        m.kneighbors_f32(x, 20000, 8, 5)
        stopped = False
    except KeyboardInterrupt:
        stopped = True
    left_running = z._testing.thread_stats()["compile"]
    z.KMeans(n_clusters=3, random_state=0).fit(x, 20000, 8)
    after = z._testing.thread_stats()
    print(json.dumps({"stopped": stopped, "left_running": left_running, "peak_compile": after["peak_compile"],
                      "compile": after["compile"]}))
""")


def test_a_compile_left_running_by_a_stop_is_the_one_compile_thread():
    r = subprocess.run([sys.executable, "-c", STOPPED_COMPILE], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    out = json.loads(r.stdout.strip().splitlines()[-1])
    assert out["stopped"] and out["left_running"] == 1, out
    assert out["peak_compile"] == 1 and out["compile"] == 0, out


# A child forked while another thread's fit has host workers out (a forest's
# host tables: its bin edges beside its bootstrap draws) has only the forking
# thread: none of the parent's workers holds a place there, and a loop of the
# child (a metric's scan and sort, host work that a forked child still runs)
# takes every place of its worker count (three: two).
FORKED_WHILE_WORKING = textwrap.dedent("""
    import json, os, threading, time
    import numpy as np, pyarrow as pa
    from zorv import _zorv as z

    rng = np.random.default_rng(0)
    x = rng.normal(size=(50000, 8)).astype(np.float32)
    xa, ya = pa.array(x.ravel()), pa.array((x[:, 0] > 0).astype(np.float32))
    done = threading.Event()
    def work():
        while not done.is_set():
            z.RandomForestClassifier(n_estimators=64, max_depth=4, seed=0).fit(xa, ya, 50000, 8)
    t = threading.Thread(target=work)
    t.start()
    deadline = time.monotonic() + 120
    while z._testing.thread_stats()["workers"] == 0 and time.monotonic() < deadline:
        pass
    pid = os.fork()
    if pid == 0:
        inherited = z._testing.thread_stats()["workers"]
        z._testing.reset_thread_peaks()
        n = 1 << 20
        z.roc_auc_score_binary((np.arange(n) % 2).astype(np.int32), rng.random(n))
        print(json.dumps({"inherited": inherited, "peak": z._testing.thread_stats()["peak_workers"]}), flush=True)
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    done.set()
    t.join()
    print(json.dumps({"status": status}), flush=True)
""")


def test_a_child_forked_during_a_loop_has_the_whole_budget():
    env = {**os.environ, "ZORV_CPU_UNITS": "3"}
    r = subprocess.run([sys.executable, "-c", FORKED_WHILE_WORKING], capture_output=True, text=True, timeout=300,
                       env=env)
    assert r.returncode == 0, r.stderr[-3000:]
    lines = [json.loads(l) for l in r.stdout.strip().splitlines()]
    assert lines[-1] == {"status": 0}, lines
    assert lines[0] == {"inherited": 0, "peak": 2}, lines


if __name__ == "__main__":
    child_main()
