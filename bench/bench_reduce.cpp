// Throughput of the reductions on a large f32 matrix: the sum of all elements
// (reduce_segment), the column sums (column_reduce) and the row sums
// (row_reduce), each timed up to its result on the host, beside a plain host
// loop over the same data.
//
// Usage: bench_reduce [rows cols [matrix.f32]]  (default 4096 x 4096, values
// generated here; a raw little-endian f32 file of rows * cols values may be
// given instead, as bench_reduce.py does to share its data with NumPy).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>

#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "prims/reduce.hpp"

using namespace zorv_device;
namespace prims = zorv_prims;
namespace red = zorv_prims::reduce;
using device_array::DeviceArray;

namespace {

// Median seconds of `reps` runs after one warm-up run.
double median_seconds(int reps, const std::function<void()>& fn) {
  fn();
  std::vector<double> t;
  for (int i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void report(const char* name, double bytes, double zorv_s, double host_s) {
  std::printf("BENCH name=%s zorv=%.3f ref=%.3f ref_name=host_loop unit=GB/s\n", name, bytes / zorv_s / 1e9,
              bytes / host_s / 1e9);
  std::fflush(stdout);
}

volatile double g_sink = 0;

}  // namespace

int main(int argc, char** argv) {
  size_t rows = 4096, cols = 4096;
  if (argc >= 3) {
    rows = std::strtoull(argv[1], nullptr, 10);
    cols = std::strtoull(argv[2], nullptr, 10);
  }
  std::vector<float> m(rows * cols);
  if (argc >= 4) {
    std::ifstream f(argv[3], std::ios::binary);
    f.read(reinterpret_cast<char*>(m.data()), std::streamsize(m.size() * sizeof(float)));
    if (!f) {
      std::fprintf(stderr, "cannot read %zu values from %s\n", m.size(), argv[3]);
      return 1;
    }
  } else {
    uint64_t s = 7;
    for (auto& x : m) {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      x = float(double(s >> 40) / double(1 << 24) - 0.5);
    }
  }
  auto& client = runtime::active_client();
  pool::BufferPool pool(client);
  auto a = DeviceArray<float>::from_host(pool, m);
  if (!a) {
    std::fprintf(stderr, "upload failed: %s\n", a.error().message().c_str());
    return 1;
  }
  const double bytes = double(m.size()) * sizeof(float);
  const int reps = 5;

  auto device_sum = [&] {
    auto r = red::reduce_segment(pool, *a, a->len, red::kKindSum, 1);
    if (!r || !r->has_value()) std::abort();
    g_sink = g_sink + (*r)->to_host(pool)[0];
    (*r)->release(pool);
  };
  auto host_sum = [&] {
    float s = 0;
    for (float x : m) s += x;
    g_sink = g_sink + s;
  };
  report("sum_f32", bytes, median_seconds(reps, device_sum), median_seconds(reps, host_sum));

  auto device_colsum = [&] {
    auto r = red::column_reduce(pool, *a, rows, cols, red::kOpSum, 1);
    if (!r || !r->has_value()) std::abort();
    g_sink = g_sink + (*r)->to_host(pool)[0];
    (*r)->release(pool);
  };
  std::vector<float> acc(cols);
  auto host_colsum = [&] {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (size_t i = 0; i < rows; ++i)
      for (size_t j = 0; j < cols; ++j) acc[j] += m[i * cols + j];
    g_sink = g_sink + acc[0];
  };
  report("column_sums_f32", bytes, median_seconds(reps, device_colsum), median_seconds(reps, host_colsum));

  auto device_rowsum = [&] {
    auto r = red::row_reduce(pool, *a, rows, cols, red::kOpSum, 1);
    if (!r || !r->has_value()) std::abort();
    g_sink = g_sink + (*r)->to_host(pool)[0];
    (*r)->release(pool);
  };
  auto host_rowsum = [&] {
    double t = 0;
    for (size_t i = 0; i < rows; ++i) {
      float s = 0;
      for (size_t j = 0; j < cols; ++j) s += m[i * cols + j];
      t += s;
    }
    g_sink = g_sink + t;
  };
  report("row_sums_f32", bytes, median_seconds(reps, device_rowsum), median_seconds(reps, host_rowsum));
  a->release(pool);
  return 0;
}
