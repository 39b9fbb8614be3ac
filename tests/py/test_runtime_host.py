"""Pool poisoning and live count, random matrices and sign alignment."""
import gc
import math
import threading

import numpy as np
import pyarrow as pa
import pytest


def _splitmix(seed):
    state = seed
    mask = (1 << 64) - 1
    while True:
        state = (state + 0x9E3779B97F4A7C15) & mask
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
        yield ((z ^ (z >> 31)) >> 11) * 2.0**-53


def _gaussian_ref(seed, nc, nf):
    draws = _splitmix(seed)
    out = []
    scale = 1.0 / math.sqrt(nc)
    while len(out) < nc * nf:
        u1, u2 = next(draws), next(draws)
        r = math.sqrt(-2.0 * math.log(max(u1, 2.0**-53)))
        th = 6.283185307179586 * u2
        out += [r * math.cos(th) * scale, r * math.sin(th) * scale]
    return out[: nc * nf]


@pytest.mark.parametrize("seed, nc, nf", [(0, 1, 1), (7, 3, 1), (42, 4, 5)])
def test_gaussian_matrix_matches_reference_stream(t, seed, nc, nf):
    ref = np.array(_gaussian_ref(seed, nc, nf))
    f64 = np.array(t.gaussian_matrix(seed, nc, nf, "f64"))
    f32 = np.array(t.gaussian_matrix(seed, nc, nf, "f32"))
    np.testing.assert_allclose(f64, ref, rtol=1e-15, atol=0)
    np.testing.assert_array_equal(f32, f64.astype(np.float32))
    assert t.gaussian_matrix(seed, nc, nf, "f64") == list(f64)


def test_sparse_matrix_values_and_density(t):
    vals = np.array(t.sparse_matrix(3, 50, 40, 1.0, "f64"))
    s = math.sqrt(1.0 / 50)
    assert set(np.round(vals / s, 12)) <= {1.0, -1.0}
    vals = np.array(t.sparse_matrix(3, 100, 100, 0.1, "f64"))
    assert 0.08 < np.mean(vals != 0) < 0.12


@pytest.mark.parametrize("args, text", [
    ((1, 0, 4, "f64"), "primitive 'rng' needs n_components >= 1, got 0"),
    ((1, 3, 0, "f32"), "primitive 'rng' needs n_features >= 1, got 0"),
])
def test_gaussian_zero_dims(t, args, text):
    with pytest.raises(ValueError, match=None) as info:
        t.gaussian_matrix(*args)
    assert str(info.value) == "estimator primitive error: " + text


@pytest.mark.parametrize("density", [0.0, 1.5, float("nan"), float("inf"), -0.1])
def test_sparse_bad_density(t, density):
    with pytest.raises(ValueError) as info:
        t.sparse_matrix(1, 2, 2, density, "f64")
    assert "primitive 'rng' needs 0 < density <= 1, got " in str(info.value)


@pytest.mark.parametrize("v, expected", [
    ([1, -3, 3], [-1, 3, -3]),
    ([2, -2], [2, -2]),
    ([0, 0], [0, 0]),
    ([-0.0, 5], [-0.0, 5]),
    ([], []),
    ([-1.0, float("nan")], [1.0, float("nan")]),
])
def test_align_sign(t, v, expected):
    out = t.align_sign(v)
    assert len(out) == len(expected)
    for a, b in zip(out, expected):
        assert (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))


POISON_SCRIPT = """
import pyarrow as pa
from zorv import _zorv as z
t = z._testing
t.arrow_roundtrip(pa.array([1.0, 2.0], pa.float64()))
assert t.pool_stats()["free_buffers"] > 0 and not t.pool_stats()["poisoned"]
try:
    t.panic_in_locked_section()
    raise SystemExit("no panic")
except z.PanicException as e:
    assert "deliberate failure" in str(e)
s = t.pool_stats()
assert s["poisoned"] is True
assert (s["misses"], s["hits"], s["free_buffers"], s["live_bytes"]) == (0, 0, 0, 0), s
# Work goes on, and every later lock starts from an empty pool again.
assert t.arrow_roundtrip(pa.array([3.0], pa.float64())).to_pylist() == [3.0]
assert t.pool_stats()["free_buffers"] == 0
print("ok")
"""


def test_poisoned_pool_resets_on_every_lock():
    # Poisoning lasts for the process, so it runs in a child interpreter.
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", POISON_SCRIPT], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stdout + out.stderr


def test_live_bytes_come_back_when_fitted_objects_go(z, t, table):
    # `live_bytes` counts the pooled buffers that are out of the pool and
    # alive: a fitted object's arrays count while it lives and stop counting
    # when it goes, on whatever thread it goes (a reference cycle's objects go
    # inside the garbage collector, here on another thread too), and a query
    # keeps nothing. The second cycle takes its buffers back from the pool.
    def cycle():
        held = []
        for r in table.values():
            obj = r.fitted(np.float32)
            fitted = t.pool_stats()["live_bytes"]
            for method, form in r.queries:
                r.query(obj, method, form, np.float32)
            assert t.pool_stats()["live_bytes"] == fitted, (r.name, method)
            held.append(obj)
        return held

    gc.collect()
    before = t.pool_stats()["live_bytes"]
    for _ in range(2):
        hits = t.pool_stats()["hits"]
        held = cycle()
        assert t.pool_stats()["live_bytes"] > before and t.pool_stats()["hits"] > hits
        ring = held[::2]
        ring.append(ring)
        del held[::2]
        gone = threading.Thread(target=lambda: (held.clear(), gc.collect()))
        gone.start()
        gone.join()
        assert t.pool_stats()["live_bytes"] > before
        del ring
        gc.collect()
        assert t.pool_stats()["live_bytes"] == before


# ---- kernels kept on disk ------------------------------------------------------------
# With ZORV_SHADER_CACHE_DIR naming a directory, a process keeps there the
# SPIR-V of every kernel it compiles, and the next process reads it instead
# of compiling, to the same bits. A file that does not hold the exact text
# its kernel compiles from (damaged, cut short, another build's) is compiled
# anew and written again; a directory that cannot be written leaves every
# compile as it is without one.
CACHE_CHILD = """
import hashlib, json
import numpy as np, pyarrow as pa
from zorv import _zorv as z
x = np.random.default_rng(0).standard_normal((3000, 12))
h = hashlib.sha256()
for dt in (np.float32, np.float64):
    xa = pa.array(x.astype(dt).ravel())
    km = z.KMeans(n_clusters=5, random_state=0)
    km.fit(xa, 3000, 12)
    nn = z.NearestNeighbors()
    nn.fit(xa, 3000, 12)
    d, i = nn.kneighbors_f64(xa, 3000, 12, 4) if dt == np.float64 else nn.kneighbors_f32(xa, 3000, 12, 4)
    for v in (km.labels_(), d, i):
        h.update(np.asarray(v).tobytes())
s = z._testing.client_stats()
print(json.dumps({"digest": h.hexdigest(), "compiles": s["compiles"], "loads": s["cache_loads"]}))
"""


def test_kernels_kept_on_disk_are_read_back_by_the_next_process(tmp_path):
    import json
    import os
    import subprocess
    import sys

    def run(cache):
        env = {k: v for k, v in os.environ.items() if k != "ZORV_SHADER_CACHE_DIR"}
        if cache is not None:
            env["ZORV_SHADER_CACHE_DIR"] = str(cache)
        r = subprocess.run([sys.executable, "-c", CACHE_CHILD], capture_output=True, text=True, timeout=300, env=env)
        assert r.returncode == 0, r.stderr[-3000:]
        return json.loads(r.stdout.strip().splitlines()[-1])

    plain = run(None)
    assert plain["compiles"] > 0 and plain["loads"] == 0
    cache = tmp_path / "kernels"
    first = run(cache)
    files = sorted(cache.iterdir())
    assert first == plain and len(files) == plain["compiles"], (first, plain, len(files))
    again = run(cache)
    assert again == {"digest": plain["digest"], "compiles": 0, "loads": plain["compiles"]}, again
    # One file with a byte of its source text changed, one cut short, one
    # replaced by other bytes: those three kernels are compiled again.
    damaged = files[:3]
    body = bytearray(damaged[0].read_bytes())
    body[40] ^= 1
    damaged[0].write_bytes(bytes(body))
    damaged[1].write_bytes(damaged[1].read_bytes()[:-4])
    damaged[2].write_bytes(b"not a kernel")
    mended = run(cache)
    assert mended == {"digest": plain["digest"], "compiles": 3, "loads": plain["compiles"] - 3}, mended
    assert run(cache)["compiles"] == 0
    # A path that is no directory (a file): nothing kept, the same answers.
    blocked = tmp_path / "a_file"
    blocked.write_text("")
    assert run(blocked) == plain
