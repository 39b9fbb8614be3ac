"""Matrix-product throughput beside NumPy's matmul on the same shapes in the same run.

Runs the C++ benchmark (it times zorv's gemm on the device and prints
`GEMM name=<shape> gflops=<value> cpu_gflops=<value>`), then times NumPy's
matmul on the same shapes and element types and prints two lines per shape:

    BENCH name=gemm_<shape> zorv=<GFLOP/s> ref=<GFLOP/s> ref_name=numpy_matmul unit=GFLOP/s
    BENCH name=gemm_<shape>_per_cpu_second zorv=<GFLOP/cpu-s> ref=<GFLOP/cpu-s> ref_name=numpy_matmul_1_thread unit=GFLOP/cpu-s

The second line divides the work by the CPU time spent on it (zorv: the whole
process, every device thread; NumPy: one BLAS thread in a process of its own,
whose CPU time is not inflated by spinning idle threads): on a machine shared
with other work it shows the throughput each core gives when the wall time
mostly measures the load.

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


ONE_THREAD = """
import sys, time
import numpy as np
m, k, n, reps = map(int, sys.argv[1:5])
rng = np.random.default_rng(3)
a = rng.random((m, k)).astype(sys.argv[5])
b = rng.random((k, n)).astype(sys.argv[5])
a @ b
t0 = time.process_time()
for _ in range(reps):
    a @ b
print((time.process_time() - t0) / reps)
"""


def one_thread_cpu_seconds(m, k, n, dtype, reps):
    """CPU seconds of one matmul by NumPy with one BLAS thread, in a fresh process (no idle BLAS threads)."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", ONE_THREAD, str(m), str(k), str(n), str(reps), np.dtype(dtype).name],
                         capture_output=True, text=True, check=True, env=env)
    return float(out.stdout.strip())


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
    zorv_cpu = {m.group(1): float(m.group(2))
                for m in re.finditer(r"^GEMM name=(\S+) .*cpu_gflops=(\S+)", run.stdout, re.M)}

    rng = np.random.default_rng(3)
    for name in args.shapes:
        m, k, n, dtype = SHAPES[name]
        a = rng.random((m, k)).astype(dtype)
        b = rng.random((k, n)).astype(dtype)
        reps = 3 if m * n * k > 1e9 else 5
        seconds = best_seconds(lambda: a @ b, reps=reps)
        ref = 2.0 * m * n * k / seconds / 1e9
        print(f"BENCH name=gemm_{name} zorv={zorv.get(name, float('nan')):.2f} ref={ref:.2f} "
              f"ref_name=numpy_matmul unit=GFLOP/s", flush=True)
        cpu = one_thread_cpu_seconds(m, k, n, dtype, reps)
        print(f"BENCH name=gemm_{name}_per_cpu_second zorv={zorv_cpu.get(name, float('nan')):.2f} "
              f"ref={2.0 * m * n * k / cpu / 1e9:.2f} ref_name=numpy_matmul_1_thread unit=GFLOP/cpu-s", flush=True)


if __name__ == "__main__":
    main()
