"""Matrix-product throughput beside NumPy's matmul on the same shapes in the same run.

Runs the C++ benchmark (it times zorv's gemm on the device and prints
`GEMM name=<shape> gflops=<value>`), then times NumPy's matmul on the same
shapes and element types and prints one line per figure:

    BENCH name=gemm_<shape> zorv=<GFLOP/s> ref=<GFLOP/s> ref_name=numpy_matmul unit=GFLOP/s

Shapes: square 512, 1024 and 2048 (f32), 512 and 1024 (f64), and the
tall-skinny 500,000 × 64 by 64 × 64 (f32).

Usage: python bench/bench_gemm.py [--bin build/cpp/bench_gemm] [shape ...]
"""

import argparse
import os
import re
import subprocess
import sys
import time

import numpy as np

SHAPES = {
    "f32_square_512": (512, 512, 512, np.float32),
    "f32_square_1024": (1024, 1024, 1024, np.float32),
    "f32_square_2048": (2048, 2048, 2048, np.float32),
    "f32_tall_500000x64x64": (500000, 64, 64, np.float32),
    "f64_square_512": (512, 512, 512, np.float64),
    "f64_square_1024": (1024, 1024, 1024, np.float64),
}


def best_seconds(fn, reps=5):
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
    parser.add_argument("--bin", default=os.path.join(here, "..", "build", "cpp", "bench_gemm"))
    parser.add_argument("shapes", nargs="*", default=list(SHAPES))
    args = parser.parse_args()

    run = subprocess.run([args.bin, *args.shapes], capture_output=True, text=True, check=False)
    if run.returncode != 0:
        sys.stderr.write(run.stdout + run.stderr)
        sys.exit(run.returncode)
    zorv = {m.group(1): float(m.group(2)) for m in re.finditer(r"^GEMM name=(\S+) gflops=(\S+)", run.stdout, re.M)}

    rng = np.random.default_rng(3)
    for name in args.shapes:
        m, k, n, dtype = SHAPES[name]
        a = rng.random((m, k)).astype(dtype)
        b = rng.random((k, n)).astype(dtype)
        seconds = best_seconds(lambda: a @ b, reps=3 if m * n * k > 1e9 else 5)
        ref = 2.0 * m * n * k / seconds / 1e9
        print(f"BENCH name=gemm_{name} zorv={zorv.get(name, float('nan')):.2f} ref={ref:.2f} "
              f"ref_name=numpy_matmul unit=GFLOP/s", flush=True)


if __name__ == "__main__":
    main()
