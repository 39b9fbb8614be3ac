// Matrix-product throughput on the active device: square products (512,
// 1024, 2048) and a tall-skinny one (500,000 × 64 by 64 × 64), f32 and f64,
// timed from the first launch to the finished wait, best of several runs, and
// the process's CPU time per product (user + system, averaged over the runs):
// on a shared machine the CPU time shows the kernel's cost when the wall time
// is dominated by other load. Prints one line per figure:
//   GEMM name=<shape> gflops=<value> cpu_gflops=<value>
// (cpu_gflops: floating-point operations per CPU-second of the process.)
// bench_gemm.py runs this binary and prints the BENCH lines beside NumPy.
// Arguments (optional): --reps=N (runs per shape), then a list of shape names.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "prims/gemm.hpp"

using namespace zorv_device;
namespace prims = zorv_prims;
using device_array::DeviceArray;

namespace {

struct Shape {
  const char* name;
  size_t m, k, n;
  bool f64;
  int reps;
};

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

struct Figures {
  double gflops = 0, cpu_gflops = 0;
};

template <class F>
Figures run(pool::BufferPool& pool, const Shape& s, int reps) {
  std::vector<F> ha(s.m * s.k), hb(s.k * s.n);
  for (size_t i = 0; i < ha.size(); ++i) ha[i] = F(double(i % 13) * 0.1 - 0.6);
  for (size_t i = 0; i < hb.size(); ++i) hb[i] = F(double(i % 11) * 0.1 - 0.5);
  auto a = *DeviceArray<F>::from_host(pool, ha);
  auto b = *DeviceArray<F>::from_host(pool, hb);
  auto c = *DeviceArray<F>::empty(pool, s.m * s.n);
  auto once = [&] {
    auto r = prims::gemm::gemm<F>(pool, a, s.m, s.k, b, s.k, s.n, false, false, c);
    if (!r) {
      std::fprintf(stderr, "gemm failed: %s\n", r.error().message().c_str());
      std::exit(1);
    }
    c = std::move(*r);
    pool.client().sync();
  };
  once();  // compiles the kernel
  double best = 1e30;
  const double c0 = cpu_seconds();
  for (int i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    once();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  const double cpu = (cpu_seconds() - c0) / reps;
  a.release(pool);
  b.release(pool);
  c.release(pool);
  const double flop = 2.0 * double(s.m) * double(s.n) * double(s.k);
  return {flop / best / 1e9, flop / cpu / 1e9};
}

}  // namespace

int main(int argc, char** argv) {
  pool::BufferPool pool(runtime::active_client());
  const Shape shapes[] = {
      {"f32_square_512", 512, 512, 512, false, 5},     {"f32_square_1024", 1024, 1024, 1024, false, 3},
      {"f32_square_2048", 2048, 2048, 2048, false, 2}, {"f32_tall_500000x64x64", 500000, 64, 64, false, 3},
      {"f64_square_512", 512, 512, 512, true, 3},      {"f64_square_1024", 1024, 1024, 1024, true, 2},
  };
  int reps = 0;
  std::vector<const char*> names;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--reps=", 7) == 0) reps = std::max(1, std::atoi(argv[i] + 7));
    else names.push_back(argv[i]);
  }
  for (const auto& s : shapes) {
    bool wanted = names.empty();
    for (const char* n : names) wanted |= std::strcmp(n, s.name) == 0;
    if (!wanted) continue;
    const int r = reps > 0 ? reps : s.reps;
    Figures g = s.f64 ? run<double>(pool, s, r) : run<float>(pool, s, r);
    std::printf("GEMM name=%s gflops=%.2f cpu_gflops=%.2f\n", s.name, g.gflops, g.cpu_gflops);
    std::fflush(stdout);
  }
  return 0;
}
