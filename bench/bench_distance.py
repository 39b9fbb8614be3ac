"""Squared-Euclidean distance matrices beside SciPy's cdist on the same data in the same run.

Runs the C++ benchmark (it times zorv's direct form with each kernel and the
norm form, and prints `DIST name=<shape> ms=<value>`), then times
scipy.spatial.distance.cdist(x, y, "sqeuclidean") on the same shapes, values
and element types and prints one line per figure:

    BENCH name=dist_<shape> zorv=<ms> ref=<ms> ref_name=scipy_cdist_sqeuclidean unit=ms

Usage: python bench/bench_distance.py [--bin build/cpp/bench_distance] [shape ...]
"""

import argparse
import os
import re
import subprocess
import sys
import time

import numpy as np
from scipy.spatial.distance import cdist


def parse(name):
    m = re.match(r"(f32|f64)_\w+?_(\d+)x(\d+)x(\d+)$", name)
    dtype = np.float32 if m.group(1) == "f32" else np.float64
    return int(m.group(2)), int(m.group(3)), int(m.group(4)), dtype


def best_seconds(fn, reps=3):
    fn()
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(here, "..", "build", "cpp", "bench_distance"))
    parser.add_argument("shapes", nargs="*")
    args = parser.parse_args()

    run = subprocess.run([args.bin, *args.shapes], capture_output=True, text=True, check=False)
    if run.returncode != 0:
        sys.stderr.write(run.stdout + run.stderr)
        sys.exit(run.returncode)
    for m in re.finditer(r"^DIST name=(\S+) ms=(\S+)", run.stdout, re.M):
        name, zorv_ms = m.group(1), float(m.group(2))
        rx, ry, cols, dtype = parse(name)
        # The same values as the C++ benchmark.
        x = ((np.arange(rx * cols) % 13) * 0.1 - 0.6).astype(dtype).reshape(rx, cols)
        y = ((np.arange(ry * cols) % 11) * 0.1 - 0.5).astype(dtype).reshape(ry, cols)
        ref = best_seconds(lambda: cdist(x, y, "sqeuclidean")) * 1e3
        print(f"BENCH name=dist_{name} zorv={zorv_ms:.3f} ref={ref:.3f} ref_name=scipy_cdist_sqeuclidean unit=ms")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
