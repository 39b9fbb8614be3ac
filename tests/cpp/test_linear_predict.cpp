// Linear prediction: both kernels bit for bit against each other and a host
// loop in the same order, the kernel choice rule, the grids, the shape
// errors of both entry points, the host path's finiteness scan (its thread
// split and answers) and its pool behaviour.
#include <gtest/gtest.h>

#include "test_util.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/launch.hpp"
#include "device/launch_blocks.hpp"
#include "device/pool.hpp"
#include "prims/linear_predict.hpp"
#include "kernels/linear_predict.hpp"

using namespace zorv_device;
namespace prims = zorv_prims;
using device_array::DeviceArray;
using namespace prims::linear_predict;
using zorv_core::error::PrimError;

namespace {

template <class F>
std::vector<F> noise(size_t n, uint64_t seed) { return zorv_test::noise<F>(n, seed, -2.0, 2.0); }

runtime::Client& C() { return zorv_test::client(); }


template <class F>
std::vector<F> host_predict(const std::vector<F>& x, const std::vector<F>& coef, F bias, size_t m, size_t n) {
  std::vector<F> out(m);
  for (size_t r = 0; r < m; ++r) {
    F acc = F(0);
    for (size_t j = 0; j < n; ++j) acc = acc + x[r * n + j] * coef[j];
    out[r] = acc + bias;
  }
  return out;
}

bool gather_forced_by_environment() { return std::getenv("LR_PREDICT_GATHER") != nullptr; }

// Runs one kernel on (m, n) data; `out` gets one spare element past m that
// must keep its marker. shared: the tiled kernel on a grid with one surplus
// workgroup.
template <class F>
std::vector<F> run_kernel(bool shared, const std::vector<F>& x, const std::vector<F>& coef,
                          const std::vector<F>& bias, uint32_t m, uint32_t n) {
  pool::BufferPool pool(C());
  auto dx = *DeviceArray<F>::from_host(pool, x);
  auto dc = *DeviceArray<F>::from_host(pool, coef);
  auto db = *DeviceArray<F>::from_host(pool, bias);
  auto dout = *DeviceArray<F>::from_host(pool, std::vector<F>(m + 1, F(-9)));
  if (shared) {
    const uint32_t nblocks = (m + 63) / 64;
    const uint32_t gx = (nblocks + 2) / 2;  // gx · 2 ≥ nblocks + 1
    EXPECT_TRUE(zorv_kernels::linear_predict::linear_predict_bias_shared::launch<F>(
        C(), {gx, 2, 1}, {64, 1, 1}, dx.bind(), dc.bind(), db.bind(), dout.bind(), m, n, nblocks));
  } else {
    auto g = prims::launch_dims_1d_folded(m, 256);
    EXPECT_TRUE(zorv_kernels::linear_predict::linear_predict_bias::launch<F>(C(), g.count, g.size, dx.bind(),
                                                                             dc.bind(), db.bind(), dout.bind(), m, n));
  }
  auto out = dout.to_host(pool);
  EXPECT_EQ(out.back(), F(-9));
  out.pop_back();
  return out;
}

template <class F>
void check_kernels_agree() {
  const uint32_t ms[] = {1, 63, 64, 65, 100, 1000};
  const uint32_t ns[] = {1, 23, 24, 37, 64};
  for (uint32_t m : ms)
    for (uint32_t n : ns) {
      auto x = noise<F>(size_t(m) * n, m * 131 + n);
      auto coef = noise<F>(n, n + 3);
      std::vector<F> bias{F(0.375), F(100), F(-100)};  // only the first counts
      auto want = host_predict(x, coef, bias[0], m, n);
      EXPECT_EQ(run_kernel<F>(false, x, coef, bias, m, n), want) << m << "x" << n;
      EXPECT_EQ(run_kernel<F>(true, x, coef, bias, m, n), want) << m << "x" << n;
    }
}

}  // namespace

TEST(LinearPredict, BothKernelsBitIdenticalToHostOrder) {
  check_kernels_agree<float>();
  check_kernels_agree<double>();
}

TEST(LinearPredict, NonFiniteRowsStayInTheirRows) {
  std::vector<float> x(4 * 30, 0.5f), coef(30, 1.0f), bias{1.0f};
  x[1 * 30 + 7] = std::numeric_limits<float>::quiet_NaN();
  x[2 * 30 + 3] = std::numeric_limits<float>::infinity();
  for (bool shared : {false, true}) {
    auto out = run_kernel<float>(shared, x, coef, bias, 4, 30);
    EXPECT_EQ(out[0], 16.0f);
    EXPECT_TRUE(std::isnan(out[1]));
    EXPECT_TRUE(std::isinf(out[2]));
    EXPECT_EQ(out[3], 16.0f);
  }
}

TEST(LinearPredict, KernelChoiceRule) {
  if (gather_forced_by_environment()) GTEST_SKIP() << "LR_PREDICT_GATHER is set in the environment";
  EXPECT_FALSE(use_shared_predict(23, 4));
  EXPECT_TRUE(use_shared_predict(24, 4));
  EXPECT_TRUE(use_shared_predict(64, 4));
  EXPECT_FALSE(use_shared_predict(65, 4));
  // 4,224 elements: 16,896 bytes in f32, 33,792 in f64.
  struct Row {
    const char* max_shared;
    bool f32, f64;
  };
  // (An override can only lower the device's limit.)
  const bool f64_room = C().props().max_shared_memory >= 33792;
  const Row rows[] = {{"16384", false, false}, {"16896", true, false}, {"33791", true, false}, {"33792", true, f64_room}};
  for (const auto& r : rows) {
    abflag::ScopedOverride o(capability::kOverrideMaxShared, std::string(r.max_shared));
    EXPECT_EQ(use_shared_predict(40, 4), r.f32) << r.max_shared;
    EXPECT_EQ(use_shared_predict(40, 8), r.f64) << r.max_shared;
  }
}

TEST(LinearPredict, Grids) {
  struct Row {
    uint32_t nblocks, x, y;
  };
  const Row rows[] = {{0, 1, 1}, {1, 1, 1}, {65535, 65535, 1}, {65536, 32768, 2}, {65537, 32769, 2},
                      {70000, 35000, 2}, {200000, 50000, 4}};
  for (const auto& r : rows) {
    auto g = launch_cubes_block(r.nblocks);
    EXPECT_EQ(g.count.x, r.x) << r.nblocks;
    EXPECT_EQ(g.count.y, r.y) << r.nblocks;
    EXPECT_EQ(g.size.x, 64u);
  }
}

// Through the driver, on both kernels and on folded grids (the device limit
// lowered to 3 workgroups per dimension), in both types.
template <class F>
void check_driver() {
  abflag::ScopedOverride lim(capability::kOverrideMaxWorkgroups, "3");
  for (size_t d : {5u, 30u, 64u, 70u}) {
    pool::BufferPool pool(C());
    const size_t n = 1500;  // 6 row workgroups or 24 blocks of 64
    auto x = noise<F>(n * d, d);
    auto coef = noise<F>(d, d + 1);
    auto dx = *DeviceArray<F>::from_host(pool, x);
    auto dc = *DeviceArray<F>::from_host(pool, coef);
    auto db = *DeviceArray<F>::from_host(pool, std::vector<F>{F(-0.25)});
    auto r = linear_predict<F>(pool, dx, dc, db, n, d);
    if (d >= 24 && d <= 64 && use_shared_predict(d, sizeof(F))) {
      // 24 blocks cannot fold into 3 × 3: refused, never launched.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), PrimError::Kind::GeometryOverflow);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->to_host(pool), host_predict(x, coef, F(-0.25), n, d)) << d;
  }
}

TEST(LinearPredict, DriverOnFoldedGrids) {
  check_driver<float>();
  check_driver<double>();
  // The tiled kernel on a folded grid: 8 blocks over 3 × 3.
  abflag::ScopedOverride lim(capability::kOverrideMaxWorkgroups, "3");
  pool::BufferPool pool(C());
  auto x = noise<float>(500 * 30, 1);
  auto coef = noise<float>(30, 2);
  auto dx = *DeviceArray<float>::from_host(pool, x);
  auto dc = *DeviceArray<float>::from_host(pool, coef);
  auto db = *DeviceArray<float>::from_host(pool, std::vector<float>{2.0f});
  auto r = linear_predict<float>(pool, dx, dc, db, 500, 30);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->to_host(pool), host_predict(x, coef, 2.0f, 500, 30));
}

TEST(LinearPredict, ShapeErrorsOfBothEntryPoints) {
  pool::BufferPool pool(C());
  auto x = *DeviceArray<double>::from_host(pool, std::vector<double>(12, 1.0));
  auto empty = *DeviceArray<double>::from_host(pool, std::span<const double>());
  auto coef3 = *DeviceArray<double>::from_host(pool, std::vector<double>(3, 1.0));
  auto coef4 = *DeviceArray<double>::from_host(pool, std::vector<double>(4, 1.0));
  auto bias = *DeviceArray<double>::from_host(pool, std::vector<double>{0.5});
  struct Row {
    const DeviceArray<double>* x;
    const DeviceArray<double>* coef;
    const DeviceArray<double>* bias;
    size_t n, d;
    const char* message;
  };
  const Row rows[] = {
      {&empty, &coef3, &bias, 0, 3, "primitive 'x' has no rows (cols = 3)"},
      {&x, &coef3, &bias, 4, 0, "primitive 'x' shape mismatch: rows(4) * cols(0) = 0 != len(12)"},
      {&x, &coef3, &bias, 3, 3, "primitive 'x' shape mismatch: rows(3) * cols(3) = 9 != len(12)"},
      {&x, &coef4, &bias, 4, 3, "primitive dimension mismatch (n_features): lhs declares 4, rhs declares 3"},
      {&x, &coef3, &empty, 4, 3, "primitive 'linear_predict' needs one bias value, got none"},
  };
  for (const auto& row : rows) {
    auto r = linear_predict<double>(pool, *row.x, *row.coef, *row.bias, row.n, row.d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.message);
    auto host = row.x->to_host(pool);
    auto h = linear_predict_from_host<double>(pool, host, *row.coef, *row.bias, row.n, row.d);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), row.message);
    // The same checks when the input holds a NaN (no upload on that path).
    if (!host.empty()) {
      host[0] = std::nan("");
      auto hn = linear_predict_from_host<double>(pool, host, *row.coef, *row.bias, row.n, row.d);
      ASSERT_FALSE(hn);
      EXPECT_EQ(hn.error().message(), row.message);
    }
  }
}

// A non-finite value with valid shapes: an empty result, the flag false, and
// the pool untouched. A finite input: one read-back, and repeated
// predictions keep the pool at a fixed size.
TEST(LinearPredict, HostPathFlagAndPool) {
  pool::BufferPool pool(C());
  const size_t n = 200, d = 30;
  auto x = noise<float>(n * d, 4);
  auto coef = noise<float>(d, 5);
  auto dc = *DeviceArray<float>::from_host(pool, coef);
  auto db = *DeviceArray<float>::from_host(pool, std::vector<float>{1.5f});
  auto bad = x;
  bad[n * d - 1] = -std::numeric_limits<float>::infinity();
  const auto hits = pool.hits, misses = pool.misses, reads = pool.readbacks;
  auto r = linear_predict_from_host<float>(pool, bad, dc, db, n, d);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->second);
  EXPECT_TRUE(r->first.empty());
  EXPECT_EQ(pool.hits, hits);
  EXPECT_EQ(pool.misses, misses);
  EXPECT_EQ(pool.readbacks, reads);

  auto ok = linear_predict_from_host<float>(pool, x, dc, db, n, d);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->second);
  EXPECT_EQ(ok->first, host_predict(x, coef, 1.5f, n, d));
  EXPECT_EQ(pool.readbacks, reads + 1);
  const auto free_after_one = pool.free_total();
  const auto misses_after_one = pool.misses;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(linear_predict_from_host<float>(pool, x, dc, db, n, d));
  EXPECT_EQ(pool.free_total(), free_after_one);
  EXPECT_EQ(pool.misses, misses_after_one);
  EXPECT_EQ(pool.readbacks, reads + 6);
}

// Rows wider than the device's loop budget (65,535 iterations per
// invocation): the feature loop is split over accumulating launches, and the
// predictions are still the host's sum in feature order, bit for bit. A
// lowered budget splits narrower rows the same way (chunks of 500 features
// for a budget of 1,000, the last one partial).
template <class F>
void check_wide_rows() {
  struct Row {
    size_t n, d;
    const char* budget;  // nullptr: the device's
  };
  const Row rows[] = {{3, 70000, nullptr}, {300, 2500, "1000"}, {2, 1001, "1000"}, {5, 499, "1000"}};
  for (const auto& row : rows) {
    std::optional<abflag::ScopedOverride> o;
    if (row.budget) o.emplace(capability::kOverrideLoopBudget, std::string(row.budget));
    pool::BufferPool pool(C());
    auto x = noise<F>(row.n * row.d, row.d);
    auto coef = noise<F>(row.d, row.d + 7);
    auto dx = *DeviceArray<F>::from_host(pool, x);
    auto dc = *DeviceArray<F>::from_host(pool, coef);
    auto db = *DeviceArray<F>::from_host(pool, std::vector<F>{F(0.5)});
    auto r = linear_predict<F>(pool, dx, dc, db, row.n, row.d);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->to_host(pool), host_predict(x, coef, F(0.5), row.n, row.d)) << row.n << "x" << row.d;
  }
  // All ones: every term counts (a truncated loop gave 65,535.5).
  pool::BufferPool pool(C());
  const size_t n = 3, d = 70000;
  auto dx = *DeviceArray<F>::from_host(pool, std::vector<F>(n * d, F(1)));
  auto dc = *DeviceArray<F>::from_host(pool, std::vector<F>(d, F(1)));
  auto db = *DeviceArray<F>::from_host(pool, std::vector<F>{F(0.5)});
  auto r = linear_predict<F>(pool, dx, dc, db, n, d);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->to_host(pool), std::vector<F>(n, F(70000.5)));
}

TEST(LinearPredict, RowsWiderThanTheLoopBudget) {
  check_wide_rows<float>();
  check_wide_rows<double>();
  abflag::ScopedOverride o(capability::kOverrideLoopBudget, "1000");
  EXPECT_EQ(feature_chunk(), 500u);
}

// The row blocks of the residual products: 256 rows where the budget allows,
// fewer where a run of 64 rows is long, more where the blocks would outrun
// the reduction, none where a run does not fit.
TEST(ResidualXtr, Blocks) {
  struct Row {
    uint64_t n, d;
    const char* budget;
    uint64_t rows_per_block, nblocks;
  };
  const Row rows[] = {
      {1, 1, nullptr, 256, 1},       {257, 6, nullptr, 256, 2},  {50000, 32, nullptr, 256, 196},
      {1000, 64, "1000", 192, 6},    {160000, 1, "1000", 320, 500}, {300, 70, "500", 64, 5},
      {100, 100, "200", 0, 0},       {300000, 1, "1000", 0, 0},
  };
  for (const Row& row : rows) {
    std::optional<abflag::ScopedOverride> o;
    if (row.budget) o.emplace(capability::kOverrideLoopBudget, std::string(row.budget));
    const ResidualBlocks b = residual_blocks(row.n, row.d);
    EXPECT_EQ(b.rows_per_block, row.rows_per_block) << row.n << "x" << row.d;
    EXPECT_EQ(b.nblocks, row.nblocks) << row.n << "x" << row.d;
  }
}

// The products Xᵀ(y − x·coef): bit for bit the host's residual in the
// prediction's order taken from y, summed per block of rows in order, the
// blocks then in order; for widths 1 to 70 (two columns an invocation past
// 64), blocks short and long, a last block shorter than the others; the same
// bits whatever the host's worker count; then the shape errors and the
// refusal where no block fits the loop budget.
template <class F>
void check_residual_xtr() {
  struct Row {
    size_t n, d;
    const char* budget;
  };
  const Row rows[] = {{1, 1, nullptr},     {257, 6, nullptr},     {1000, 64, nullptr},
                      {300, 70, "500"},    {160000, 1, "1000"},   {3000, 5, nullptr}};
  for (const Row& row : rows) {
    std::optional<abflag::ScopedOverride> o;
    if (row.budget) o.emplace(capability::kOverrideLoopBudget, std::string(row.budget));
    pool::BufferPool pool(C());
    auto x = noise<F>(row.n * row.d, row.d + 1);
    auto coef = noise<F>(row.d, row.d + 2);
    auto y = noise<F>(row.n, row.d + 3);
    auto dx = *DeviceArray<F>::from_host(pool, x);
    auto dc = *DeviceArray<F>::from_host(pool, coef);
    auto dy = *DeviceArray<F>::from_host(pool, y);
    std::vector<F> res = host_predict(x, coef, F(0), row.n, row.d);
    for (size_t i = 0; i < row.n; ++i) res[i] = y[i] - res[i];
    const ResidualBlocks b = residual_blocks(row.n, row.d);
    std::vector<F> want(row.d, F(0));
    for (size_t c = 0; c < row.d; ++c)
      for (size_t k = 0; k < b.nblocks; ++k) {
        F acc = F(0);
        for (size_t i = k * b.rows_per_block; i < std::min<size_t>(row.n, (k + 1) * b.rows_per_block); ++i)
          acc = acc + x[i * row.d + c] * res[i];
        want[c] = want[c] + acc;
      }
    for (const char* units : {"1", "3", "16"}) {
      setenv("ZORV_CPU_UNITS", units, 1);
      auto r = residual_xtr<F>(pool, dx, dc, dy, row.n, row.d);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->to_host(pool), want) << row.n << "x" << row.d << " units " << units;
    }
    unsetenv("ZORV_CPU_UNITS");
  }
}

TEST(ResidualXtr, BitIdenticalToHostOrderOverBlocks) {
  check_residual_xtr<float>();
  check_residual_xtr<double>();
}

// Rows cut into launches of a few rows (or blocks of rows) each by a lowered
// launch budget: the predictions of both kernels, wide rows split over
// feature ranges too, and the residual products keep the bits of the host
// order.
template <class F>
void check_launch_blocks() {
  abflag::ScopedOverride cap(kOverrideLaunchWork, "2000");
  for (size_t d : {5u, 30u, 70u}) {
    pool::BufferPool pool(C());
    const size_t n = 1500;
    auto x = noise<F>(n * d, d + 11);
    auto coef = noise<F>(d, d + 12);
    auto y = noise<F>(n, d + 13);
    auto dx = *DeviceArray<F>::from_host(pool, x);
    auto dc = *DeviceArray<F>::from_host(pool, coef);
    auto db = *DeviceArray<F>::from_host(pool, std::vector<F>{F(0.75)});
    auto dy = *DeviceArray<F>::from_host(pool, y);
    const uint64_t before = C().stats().launches;
    auto r = linear_predict<F>(pool, dx, dc, db, n, d);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_GE(C().stats().launches - before, n * d / 2000) << d;
    EXPECT_EQ(r->to_host(pool), host_predict(x, coef, F(0.75), n, d)) << d;
    {
      abflag::ScopedOverride budget(capability::kOverrideLoopBudget, "40");
      auto w = linear_predict<F>(pool, dx, dc, db, n, d);
      ASSERT_TRUE(w) << w.error().message();
      EXPECT_EQ(w->to_host(pool), host_predict(x, coef, F(0.75), n, d)) << d;
    }
    std::vector<F> res = host_predict(x, coef, F(0), n, d);
    for (size_t i = 0; i < n; ++i) res[i] = y[i] - res[i];
    const ResidualBlocks b = residual_blocks(n, d);
    std::vector<F> want(d, F(0));
    for (size_t c = 0; c < d; ++c)
      for (size_t k = 0; k < b.nblocks; ++k) {
        F acc = F(0);
        for (size_t i = k * b.rows_per_block; i < std::min<size_t>(n, (k + 1) * b.rows_per_block); ++i)
          acc = acc + x[i * d + c] * res[i];
        want[c] = want[c] + acc;
      }
    auto xr = residual_xtr<F>(pool, dx, dc, dy, n, d);
    ASSERT_TRUE(xr) << xr.error().message();
    EXPECT_EQ(xr->to_host(pool), want) << d;
  }
}

TEST(LinearPredict, LaunchBlocksKeepTheBits) {
  check_launch_blocks<float>();
  check_launch_blocks<double>();
}

TEST(ResidualXtr, ShapeErrorsAndRefusal) {
  pool::BufferPool pool(C());
  auto x = *DeviceArray<float>::from_host(pool, std::vector<float>(12, 1.0f));
  auto coef3 = *DeviceArray<float>::from_host(pool, std::vector<float>(3, 1.0f));
  auto coef4 = *DeviceArray<float>::from_host(pool, std::vector<float>(4, 1.0f));
  auto y4 = *DeviceArray<float>::from_host(pool, std::vector<float>(4, 1.0f));
  auto y5 = *DeviceArray<float>::from_host(pool, std::vector<float>(5, 1.0f));
  struct Row {
    const DeviceArray<float>* coef;
    const DeviceArray<float>* y;
    size_t n, d;
    const char* budget;
    const char* message;
  };
  const Row rows[] = {
      {&coef3, &y4, 3, 3, nullptr, "primitive 'x' shape mismatch: rows(3) * cols(3) = 9 != len(12)"},
      {&coef4, &y4, 4, 3, nullptr, "primitive dimension mismatch (n_features): lhs declares 4, rhs declares 3"},
      {&coef3, &y5, 4, 3, nullptr, "primitive 'y' shape mismatch: rows(4) * cols(1) = 4 != len(5)"},
      {&coef3, &y4, 4, 3, "100", "primitive 'residual_xtr' cannot fit a run of 64 rows in the loop budget"},
  };
  for (const auto& row : rows) {
    std::optional<abflag::ScopedOverride> o;
    if (row.budget) o.emplace(capability::kOverrideLoopBudget, std::string(row.budget));
    auto r = residual_xtr<float>(pool, x, *row.coef, *row.y, row.n, row.d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.message);
  }
}
