// Squared-Euclidean distance matrices on the active device: the direct form
// with each of its five kernels (forced through the switches) and the norm
// form with each of its two combines, f32 and f64, timed from the first launch to the finished device work,
// best of several runs. Prints one line per figure:
//   DIST name=<shape> ms=<value>
// bench_distance.py runs this binary and prints the BENCH lines beside SciPy.
// Arguments (optional): a list of shape names to run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "device/abflag.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "prims/distance.hpp"

using namespace zorv_device;
namespace prims = zorv_prims;
using device_array::DeviceArray;

namespace {

struct Shape {
  const char* name;
  size_t rx, ry, cols;
  bool f64;
  bool norm;            // norm form instead of the direct form
  const char* force;    // switch that forces the direct kernel or the combine, or nullptr
  bool tiles;           // ZORV_DIST_TILES: the shared-tile kernels on a CPU device
  int reps;
};

template <class F>
double run(pool::BufferPool& pool, const Shape& s) {
  std::optional<abflag::ScopedOverride> force;
  abflag::ScopedOverride u("ZORV_DIST_UNTILED", std::nullopt), t("ZORV_DIST_TILED1X1", std::nullopt),
      r2("ZORV_DIST_RB2", std::nullopt), e("ZORV_DIST_COMBINE_ELEMS", std::nullopt),
      tl("ZORV_DIST_TILES", s.tiles ? std::optional<std::string>("1") : std::nullopt);
  if (s.force) force.emplace(s.force, std::string("1"));
  std::vector<F> hx(s.rx * s.cols), hy(s.ry * s.cols);
  for (size_t i = 0; i < hx.size(); ++i) hx[i] = F(double(i % 13) * 0.1 - 0.6);
  for (size_t i = 0; i < hy.size(); ++i) hy[i] = F(double(i % 11) * 0.1 - 0.5);
  auto x = *DeviceArray<F>::from_host(pool, hx);
  auto y = *DeviceArray<F>::from_host(pool, hy);
  auto once = [&] {
    auto d = s.norm ? prims::distance::distance_with_ynorm<F>(pool, x, s.rx, s.cols, y, s.ry, s.cols, false)
                    : prims::distance::distance_direct<F>(pool, x, s.rx, s.cols, y, s.ry, s.cols);
    if (!d) {
      std::fprintf(stderr, "distance failed: %s\n", d.error().message().c_str());
      std::exit(1);
    }
    pool.client().sync();
    d->release(pool);
  };
  once();  // compiles the kernels
  double best = 1e30;
  for (int i = 0; i < s.reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    once();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  x.release(pool);
  y.release(pool);
  return best * 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  pool::BufferPool pool(runtime::active_client());
  const Shape shapes[] = {
      {"f32_direct_reg_2048x2048x64", 2048, 2048, 64, false, false, nullptr, false, 3},
      {"f32_direct_rb4_2048x2048x64", 2048, 2048, 64, false, false, nullptr, true, 3},
      {"f32_direct_rb2_2048x2048x64", 2048, 2048, 64, false, false, "ZORV_DIST_RB2", true, 3},
      {"f32_direct_tiled_2048x2048x64", 2048, 2048, 64, false, false, "ZORV_DIST_TILED1X1", true, 3},
      {"f32_direct_untiled_2048x2048x64", 2048, 2048, 64, false, false, "ZORV_DIST_UNTILED", true, 3},
      {"f32_norm_2048x2048x64", 2048, 2048, 64, false, true, nullptr, false, 3},
      {"f32_direct_reg_4000x4000x16", 4000, 4000, 16, false, false, nullptr, false, 3},
      {"f32_direct_rb4_4000x4000x16", 4000, 4000, 16, false, false, nullptr, true, 3},
      {"f32_norm_5000x5000x16", 5000, 5000, 16, false, true, nullptr, false, 3},
      {"f32_norm_elems_5000x5000x16", 5000, 5000, 16, false, true, "ZORV_DIST_COMBINE_ELEMS", false, 3},
      {"f64_direct_reg_1024x1024x64", 1024, 1024, 64, true, false, nullptr, false, 3},
      {"f64_direct_rb4_1024x1024x64", 1024, 1024, 64, true, false, nullptr, true, 3},
      {"f64_norm_1024x1024x64", 1024, 1024, 64, true, true, nullptr, false, 3},
  };
  for (const auto& s : shapes) {
    bool wanted = argc == 1;
    for (int i = 1; i < argc; ++i) wanted |= std::strcmp(argv[i], s.name) == 0;
    if (!wanted) continue;
    double ms = s.f64 ? run<double>(pool, s) : run<float>(pool, s);
    std::printf("DIST name=%s ms=%.3f\n", s.name, ms);
    std::fflush(stdout);
  }
  return 0;
}
