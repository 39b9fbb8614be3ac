// Column centring: the means from the column-sum fold (and from the column
// reduction when CENTER_COLUMN_REDUCE is set or the matrix is wide) against
// host means, the centred matrix against a - mean computed on the host from the
// returned means, folded grids, the path rule and refused shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "prims/center.hpp"
#include "device/launch_blocks.hpp"
#include "kernels/colmean.hpp"

using namespace zorv_device;
namespace prims = zorv_prims;
namespace ctr = zorv_prims::center;
using device_array::DeviceArray;
using zorv_core::error::PrimError;

namespace {

runtime::Client& C() { return runtime::active_client(); }

// Sets or clears CENTER_COLUMN_REDUCE for one scope.
struct ScopedEnv : zorv_test::ScopedEnv {
  explicit ScopedEnv(const char* value) : zorv_test::ScopedEnv("CENTER_COLUMN_REDUCE", value) {}
};

template <class F>
std::vector<F> make_values(size_t n, uint64_t seed) {
  std::vector<F> v(n);
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 99;
  for (auto& x : v) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    x = F(double(s >> 11) / double(1ull << 53) * 4.0 - 1.0);
  }
  return v;
}

template <class F>
class CenterTyped : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::is_same_v<F, double> && !capability::feature_enabled(capability::kKindF64))
      GTEST_SKIP() << "device has no float64";
  }
  pool::BufferPool pool{C()};

  // Centres the matrix and checks the means against the host (within the
  // error of a pairwise sum in F) and every centred element against
  // a - mean in F, exactly.
  void check(const std::vector<F>& m, size_t rows, size_t cols) {
    auto a = *DeviceArray<F>::from_host(pool, m);
    const uint64_t live = pool.live_bytes();
    auto r = ctr::center_columns(pool, a, rows, cols);
    ASSERT_TRUE(r) << r.error().message();
    auto& [centred, means] = *r;
    ASSERT_EQ(centred.len, rows * cols);
    ASSERT_EQ(means.len, cols);
    // Only the two results stay live: every fold buffer went back.
    EXPECT_EQ(pool.live_bytes() - live, centred.bytes() + means.bytes());
    const auto hm = means.to_host(pool);
    const auto hc = centred.to_host(pool);
    const double eps = std::numeric_limits<F>::epsilon();
    for (size_t j = 0; j < cols; ++j) {
      long double s = 0, abs = 0;
      for (size_t i = 0; i < rows; ++i) {
        s += m[i * cols + j];
        abs += std::fabs((long double)m[i * cols + j]);
      }
      const double ref = double(s / rows);
      const double tol = (4 + 2 * std::log2(double(rows) + 1)) * eps * double(abs / rows) + eps * std::fabs(ref);
      if (std::isnan(ref))
        EXPECT_TRUE(std::isnan(hm[j])) << j;
      else
        EXPECT_NEAR(double(hm[j]), ref, tol) << "column " << j;
    }
    size_t bad = 0;
    for (size_t p = 0; p < rows * cols; ++p) {
      const F want = m[p] - hm[p % cols];
      if (!(hc[p] == want || (std::isnan(hc[p]) && std::isnan(want)))) ++bad;
    }
    EXPECT_EQ(bad, 0u);
    centred.release(pool);
    means.release(pool);
    a.release(pool);
  }
};
using ElemTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(CenterTyped, ElemTypes);

}  // namespace

TYPED_TEST(CenterTyped, TwoByThreeExample) {
  using F = TypeParam;
  auto& pool = this->pool;
  const std::vector<F> m{1, 2, 3, 4, 5, 6};
  auto a = *DeviceArray<F>::from_host(pool, m);
  for (const char* env : {static_cast<const char*>(nullptr), "1"}) {
    ScopedEnv e(env);
    auto r = ctr::center_columns(pool, a, 2, 3);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->second.to_host(pool), (std::vector<F>{2.5, 3.5, 4.5}));
    EXPECT_EQ(r->first.to_host(pool), (std::vector<F>{-1.5, -1.5, -1.5, 1.5, 1.5, 1.5}));
    r->first.release(pool);
    r->second.release(pool);
  }
  EXPECT_EQ(a.to_host(pool), m);  // the input is only read
}

// Row counts that take one to three fold passes (1, 256, 257, 300, 65,536,
// 65,537), with one and several columns, on the fold path and on the column
// reduction path.
TYPED_TEST(CenterTyped, MeansAndCentredMatrixMatchHost) {
  using F = TypeParam;
  const std::pair<size_t, size_t> shapes[] = {{1, 1},   {1, 5},     {256, 3},   {257, 1},
                                              {300, 7}, {65536, 2}, {65537, 3}, {3, 4096}};
  for (const char* env : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv e(env);
    for (auto [rows, cols] : shapes) {
      SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols) + (env ? " column reduction" : " fold"));
      this->check(make_values<F>(rows * cols, rows + 7 * cols), rows, cols);
    }
  }
  // Past 4,096 columns the means come from the column reduction.
  this->check(make_values<F>(2 * 4097, 3), 2, 4097);
}

// Launches cut into a few rows each by a lowered launch budget: the means
// and the centred matrix keep their bits, on the fold path and on the column
// reduction path.
TYPED_TEST(CenterTyped, LaunchBlocksKeepTheBits) {
  using F = TypeParam;
  auto& pool = this->pool;
  auto bits = [&](const DeviceArray<F>& a, size_t rows, size_t cols) {
    auto r = ctr::center_columns(pool, a, rows, cols);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return std::pair<std::vector<F>, std::vector<F>>{};
    std::pair<std::vector<F>, std::vector<F>> out{r->first.to_host(pool), r->second.to_host(pool)};
    r->first.release(pool);
    r->second.release(pool);
    return out;
  };
  const std::pair<size_t, size_t> shapes[] = {{65537, 3}, {300, 7}, {3, 4097}};
  for (const char* env : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv e(env);
    for (auto [rows, cols] : shapes) {
      SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
      auto a = *DeviceArray<F>::from_host(pool, make_values<F>(rows * cols, rows + cols));
      const auto whole = bits(a, rows, cols);
      abflag::ScopedOverride cap(kOverrideLaunchWork, "4000");
      const auto cut = bits(a, rows, cols);
      EXPECT_EQ(std::memcmp(cut.first.data(), whole.first.data(), whole.first.size() * sizeof(F)), 0);
      EXPECT_EQ(std::memcmp(cut.second.data(), whole.second.data(), whole.second.size() * sizeof(F)), 0);
      a.release(pool);
    }
  }
}

// One row: the means are the row and the centred matrix is zero.
TYPED_TEST(CenterTyped, OneRowCentresToZero) {
  using F = TypeParam;
  auto& pool = this->pool;
  const std::vector<F> m{3, -1, 0.5, 8};
  auto a = *DeviceArray<F>::from_host(pool, m);
  auto r = ctr::center_columns(pool, a, 1, 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second.to_host(pool), m);
  EXPECT_EQ(r->first.to_host(pool), std::vector<F>(4, F(0)));
  r->first.release(pool);
  r->second.release(pool);
  a.release(pool);
}

// A NaN stays in its own column: the other columns' means are untouched.
TYPED_TEST(CenterTyped, NanStaysInItsColumn) {
  using F = TypeParam;
  auto m = make_values<F>(300 * 3, 11);
  m[150 * 3 + 1] = std::numeric_limits<F>::quiet_NaN();
  this->check(m, 300, 3);
}

// Under a per-dimension limit lowered to 30 the fold's 257 blocks per column
// (65,537 rows) spread over x and z, and 40 columns go in batches of 30.
TYPED_TEST(CenterTyped, FoldedFoldGrid) {
  using F = TypeParam;
  abflag::ScopedOverride o(capability::kOverrideMaxWorkgroups, "30");
  this->check(make_values<F>(65537 * 3, 5), 65537, 3);
  this->check(make_values<F>(5 * 40, 6), 5, 40);
}

// A pass of the fold on its own: block sums without division unless is_final
// is exactly 1.
TYPED_TEST(CenterTyped, FoldPassDividesOnlyWhenFinal) {
  using F = TypeParam;
  auto& pool = this->pool;
  const size_t rows = 257, cols = 2;
  std::vector<F> m(rows * cols);
  for (size_t i = 0; i < rows; ++i) {
    m[i * cols] = F(1);
    m[i * cols + 1] = F(i);
  }
  auto a = *DeviceArray<F>::from_host(pool, m);
  auto out = *DeviceArray<F>::empty(pool, 2 * cols);
  for (uint32_t is_final : {0u, 2u}) {
    ASSERT_TRUE(zorv_kernels::colmean::column_sum_fold::launch<F>(C(), {2, cols, 1}, {256, 1, 1}, a.bind(),
                                                                  out.bind(), cols, rows, 2, is_final, rows));
    EXPECT_EQ(out.to_host(pool), (std::vector<F>{256, 32640, 1, 256})) << is_final;
  }
  auto one = *DeviceArray<F>::empty(pool, cols);
  ASSERT_TRUE(zorv_kernels::colmean::column_sum_fold::launch<F>(C(), {1, cols, 1}, {256, 1, 1}, out.bind(),
                                                                one.bind(), cols, 2, 1, 1, 4));
  EXPECT_EQ(one.to_host(pool), (std::vector<F>{F(257) / F(4), F(32896) / F(4)}));
}

// The fold's means are bit for bit the halving-tree sums of blocks of 256 rows,
// pass after pass, divided once by the row count in F.
TYPED_TEST(CenterTyped, FoldFollowsTheHalvingTree) {
  using F = TypeParam;
  auto& pool = this->pool;
  const size_t rows = 65537, cols = 3;
  std::vector<F> m = make_values<F>(rows * cols, 21);
  for (size_t p = 0; p < m.size(); ++p) m[p] *= F(std::pow(10.0, double(p % 5) * 1.7));
  auto fold_pass = [&](const std::vector<F>& v, size_t len) {
    const size_t blocks = (len + 255) / 256;
    std::vector<F> out(blocks * cols);
    for (size_t b = 0; b < blocks; ++b)
      for (size_t j = 0; j < cols; ++j) {
        std::vector<F> s(256, F(0));
        for (size_t t = 0; t < 256 && b * 256 + t < len; ++t) s[t] = v[(b * 256 + t) * cols + j];
        for (size_t st = 128; st > 0; st /= 2)
          for (size_t t = 0; t < st; ++t) s[t] = s[t] + s[t + st];
        out[b * cols + j] = s[0];
      }
    return out;
  };
  std::vector<F> ref = m;
  size_t len = rows;
  while (len > 1 || ref.size() > cols) {
    ref = fold_pass(ref, len);
    len = (len + 255) / 256;
  }
  auto a = *DeviceArray<F>::from_host(pool, m);
  auto r = ctr::center_columns(pool, a, rows, cols);
  ASSERT_TRUE(r);
  const auto means = r->second.to_host(pool);
  for (size_t j = 0; j < cols; ++j) EXPECT_EQ(means[j], ref[j] / F(rows)) << j;
  r->first.release(pool);
  r->second.release(pool);
  a.release(pool);
}

TEST(CenterRules, UseSharedColmean) {
  {
    ScopedEnv e(nullptr);
    EXPECT_TRUE(ctr::use_shared_colmean(0));
    EXPECT_TRUE(ctr::use_shared_colmean(3));
    EXPECT_TRUE(ctr::use_shared_colmean(4096));
    EXPECT_FALSE(ctr::use_shared_colmean(4097));
    // The switch overrides do not reach this rule: it reads the environment.
    abflag::ScopedOverride o("CENTER_COLUMN_REDUCE", "1");
    EXPECT_TRUE(ctr::use_shared_colmean(3));
  }
  for (const char* v : {"", "0", "1", "yes"}) {
    ScopedEnv e(v);
    EXPECT_FALSE(ctr::use_shared_colmean(3)) << '"' << v << '"';
    EXPECT_FALSE(ctr::use_shared_colmean(0)) << '"' << v << '"';
  }
  // A value that is not valid UTF-8 counts as unset.
  for (const char* v : {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80"}) {
    ScopedEnv e(v);
    EXPECT_TRUE(ctr::use_shared_colmean(3));
  }
  ScopedEnv e("caf\xc3\xa9");
  EXPECT_FALSE(ctr::use_shared_colmean(3));
}

TYPED_TEST(CenterTyped, BadShapesAreRefusedBeforeAnyWork) {
  using F = TypeParam;
  auto& pool = this->pool;
  auto a = *DeviceArray<F>::from_host(pool, make_values<F>(6, 1));
  const uint64_t live = pool.live_bytes();
  const uint64_t launches = C().stats().launches;
  const std::pair<size_t, size_t> bad[] = {{0, 6}, {6, 0}, {4, 2}, {SIZE_MAX / 2 + 1, 2}};
  for (auto [rows, cols] : bad) {
    auto r = ctr::center_columns(pool, a, rows, cols);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PrimError::Kind::ShapeMismatch);
    EXPECT_EQ(r.error().prim(), "a");
    EXPECT_EQ(r.error().a(), rows);
    EXPECT_EQ(r.error().b(), cols);
    EXPECT_EQ(r.error().c(), 6u);
  }
  // Element positions past 32 bits (a claimed length, never bound).
  DeviceArray<F> huge{a.handle, size_t(1) << 32};
  auto r = ctr::center_columns(pool, huge, size_t(1) << 30, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PrimError::Kind::GeometryOverflow);
  EXPECT_EQ(pool.live_bytes(), live);
  EXPECT_EQ(C().stats().launches, launches);
  a.release(pool);
}

// The fold on the one-invocation-per-block kernels (CPU devices; 8 or 4
// columns per load where the width allows) gives the bits of the
// workgroup-tree kernel, over one and several passes.
TYPED_TEST(CenterTyped, FoldMeansEqualOnBothKernels) {
  using F = TypeParam;
  auto& pool = this->pool;
  const std::pair<size_t, size_t> shapes[] = {{300, 16}, {65537, 8}, {200, 40}, {257, 12}, {9, 4096}};
  for (auto [rows, cols] : shapes) {
    std::vector<F> m = make_values<F>(rows * cols, rows + cols);
    for (size_t p = 0; p < m.size(); ++p) m[p] *= F(std::pow(10.0, double(p % 5) * 1.7));
    auto a = *DeviceArray<F>::from_host(pool, m);
    std::vector<F> means[2];
    for (int k = 0; k < 2; ++k) {
      abflag::ScopedOverride o("ZORV_REDUCE_KERNEL", std::string(k == 0 ? "blocks" : "tree"));
      auto r = ctr::center_columns(pool, a, rows, cols);
      ASSERT_TRUE(r);
      means[k] = r->second.to_host(pool);
      r->first.release(pool);
      r->second.release(pool);
    }
    EXPECT_EQ(means[0], means[1]) << rows << "x" << cols;
    a.release(pool);
  }
}
