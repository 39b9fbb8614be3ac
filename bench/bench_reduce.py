"""Reduction throughput beside NumPy on the same data in the same run.

Writes one f32 matrix to a temporary file, runs the C++ benchmark on it (it
prints its own figures against a host loop), then times NumPy's sum, column sums
and row sums of the same matrix and prints one line per figure:

    BENCH name=<what> zorv=<GB/s> ref=<GB/s> ref_name=numpy unit=GB/s

Usage: python bench/bench_reduce.py [--bin build/cpp/bench_reduce] [--rows R] [--cols C]
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np


def median_seconds(fn, reps=5):
    fn()
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    times.sort()
    return times[len(times) // 2]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(here, "..", "build", "cpp", "bench_reduce"))
    parser.add_argument("--rows", type=int, default=4096)
    parser.add_argument("--cols", type=int, default=4096)
    args = parser.parse_args()

    rng = np.random.default_rng(7)
    a = (rng.random((args.rows, args.cols), dtype=np.float32) - np.float32(0.5)).astype(np.float32)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "matrix.f32")
        a.astype("<f4").tofile(path)
        run = subprocess.run([args.bin, str(args.rows), str(args.cols), path],
                             capture_output=True, text=True, check=False)
    if run.returncode != 0:
        sys.stderr.write(run.stdout + run.stderr)
        sys.exit(run.returncode)
    sys.stdout.write(run.stdout)

    zorv = {}
    for m in re.finditer(r"^BENCH name=(\S+) zorv=(\S+) ", run.stdout, re.M):
        zorv[m.group(1)] = float(m.group(2))

    nbytes = a.nbytes
    sink = []
    numpy_figures = {
        "sum_f32": lambda: sink.append(a.sum()),
        "column_sums_f32": lambda: sink.append(a.sum(axis=0)),
        "row_sums_f32": lambda: sink.append(a.sum(axis=1)),
    }
    for name, fn in numpy_figures.items():
        ref = nbytes / median_seconds(fn) / 1e9
        sink.clear()
        if name in zorv:
            print(f"BENCH name={name} zorv={zorv[name]:.3f} ref={ref:.3f} ref_name=numpy unit=GB/s", flush=True)


if __name__ == "__main__":
    main()
