// XᵀX and Xᵀy: the partial-block kernel and its reduction bit for bit against
// host sums in the same order, the path rule, the block geometry, the
// shared-memory fallback and the shape errors.
#include <gtest/gtest.h>

#include "test_util.hpp"

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/launch_blocks.hpp"
#include "device/pool.hpp"
#include "prims/gram.hpp"
#include "kernels/gram.hpp"

using namespace zorv_device;
namespace prims = zorv_prims;
using device_array::DeviceArray;
using prims::gram::gram_blocks;
using zorv_core::error::PrimError;

namespace {

using zorv_test::noise;

runtime::Client& C() { return zorv_test::client(); }


// The partial of block b: rows b·rpb .. min((b+1)·rpb, n) − 1 added one at a
// time from zero, then the partials added in block order from zero.
template <class F>
void host_gram(const std::vector<F>& x, const std::vector<F>& y, size_t n, size_t d, size_t rpb, size_t nblocks,
               std::vector<F>& pgram, std::vector<F>& pxty, std::vector<F>& gram, std::vector<F>& xty) {
  pgram.assign(nblocks * d * d, F(0));
  pxty.assign(nblocks * d, F(0));
  for (size_t b = 0; b < nblocks; ++b) {
    size_t end = std::min(n, b * rpb + rpb);
    for (size_t r = b * rpb; r < end; ++r) {
      for (size_t i = 0; i < d; ++i) {
        for (size_t j = 0; j < d; ++j) pgram[b * d * d + i * d + j] += x[r * d + i] * x[r * d + j];
        pxty[b * d + i] += x[r * d + i] * y[r];
      }
    }
  }
  gram.assign(d * d, F(0));
  xty.assign(d, F(0));
  for (size_t b = 0; b < nblocks; ++b) {
    for (size_t p = 0; p < d * d; ++p) gram[p] += pgram[b * d * d + p];
    for (size_t i = 0; i < d; ++i) xty[i] += pxty[b * d + i];
  }
}

template <class F>
void check_shared_path_exact(size_t n, size_t d) {
  pool::BufferPool pool(C());
  auto hx = noise<F>(n * d, n + d);
  auto hy = noise<F>(n, n * 7 + 1);
  auto x = *DeviceArray<F>::from_host(pool, hx);
  auto y = *DeviceArray<F>::from_host(pool, hy);
  auto blk = gram_blocks(n, d);
  std::vector<F> pg, px, g, xy;
  host_gram(hx, hy, n, d, blk.rows_per_block, blk.nblocks, pg, px, g, xy);
  auto r = prims::gram::gram_xty<F>(pool, x, y, n, d);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->first.to_host(pool), g) << "n=" << n << " d=" << d;
  EXPECT_EQ(r->second.to_host(pool), xy) << "n=" << n << " d=" << d;
  // The shared path left its partial buffers in the pool.
  const size_t pg_bytes = blk.nblocks * d * d * sizeof(F), px_bytes = blk.nblocks * d * sizeof(F);
  EXPECT_EQ(pool.free_count(pg_bytes), pg_bytes == px_bytes ? 2u : 1u);
}

}  // namespace

// Both widths, tile edges included (d not a multiple of 4).
TEST(Gram, SharedPathMatchesHostSumsBitForBit) {
  const size_t shapes[][2] = {{1, 1}, {256, 3}, {257, 3}, {1000, 10}, {300, 7}, {5000, 64}, {777, 33}, {90, 61}};
  for (auto& s : shapes) check_shared_path_exact<float>(s[0], s[1]);
  for (auto& s : shapes) check_shared_path_exact<double>(s[0], s[1]);
}

// The kernel itself: a block past n writes zeros, surplus workgroups of the
// grid write nothing, the last block stops at row n − 1, and every partial
// equals the host sum exactly (and is symmetric).
TEST(Gram, PartialKernelBlocksAndSurplusWorkgroups) {
  pool::BufferPool pool(C());
  const size_t n = 50, d = 10, rpb = 12, nblocks = 6;  // blocks 0-4 hold rows, block 5 none
  auto hx = noise<float>(n * d, 5);
  auto hy = noise<float>(n, 6);
  auto x = *DeviceArray<float>::from_host(pool, hx);
  auto y = *DeviceArray<float>::from_host(pool, hy);
  // One spare slice past nblocks, filled with a marker, must stay untouched.
  auto pgram = *DeviceArray<float>::from_host(pool, std::vector<float>((nblocks + 1) * d * d, -5.0f));
  auto pxty = *DeviceArray<float>::from_host(pool, std::vector<float>((nblocks + 1) * d, -5.0f));
  // 8 workgroups over a 4 × 2 grid for 6 blocks.
  ASSERT_TRUE(zorv_kernels::gram::gram_xty_shared::launch<float>(C(), {4, 2, 1}, {64, 1, 1}, x.bind(), y.bind(),
                                                                  pgram.bind(), pxty.bind(), n, d, nblocks, rpb));
  std::vector<float> pg, px, g, xy;
  host_gram(hx, hy, n, d, rpb, nblocks, pg, px, g, xy);
  auto got = pgram.to_host(pool);
  auto gotx = pxty.to_host(pool);
  for (size_t i = 0; i < nblocks * d * d; ++i) ASSERT_EQ(got[i], pg[i]) << i;
  for (size_t i = 0; i < nblocks * d; ++i) ASSERT_EQ(gotx[i], px[i]) << i;
  for (size_t i = nblocks * d * d; i < got.size(); ++i) ASSERT_EQ(got[i], -5.0f);
  for (size_t i = nblocks * d; i < gotx.size(); ++i) ASSERT_EQ(gotx[i], -5.0f);
  for (size_t p = 5 * d * d; p < 6 * d * d; ++p) ASSERT_EQ(got[p], 0.0f);  // block without rows
  for (size_t b = 0; b < nblocks; ++b)
    for (size_t i = 0; i < d; ++i)
      for (size_t j = 0; j < d; ++j) ASSERT_EQ(got[b * d * d + i * d + j], got[b * d * d + j * d + i]);
}

TEST(Gram, ReduceKernelWithNoBlocksWritesZeros) {
  pool::BufferPool pool(C());
  auto pg = *DeviceArray<float>::from_host(pool, std::vector<float>(4, 1.0f));
  auto px = *DeviceArray<float>::from_host(pool, std::vector<float>(2, 1.0f));
  auto g = *DeviceArray<float>::from_host(pool, std::vector<float>(4, 3.0f));
  auto xy = *DeviceArray<float>::from_host(pool, std::vector<float>(2, 3.0f));
  ASSERT_TRUE(zorv_kernels::gram::gram_xty_reduce_partials::launch<float>(C(), {1, 1, 1}, {256, 1, 1}, pg.bind(),
                                                                         px.bind(), g.bind(), xy.bind(), 2, 0));
  EXPECT_EQ(g.to_host(pool), std::vector<float>(4, 0.0f));
  EXPECT_EQ(xy.to_host(pool), std::vector<float>(2, 0.0f));
}

TEST(Gram, BlockGeometryWorkedValues) {
  struct Row {
    uint64_t n, d, rpb, nblocks;
  };
  const Row rows[] = {{1, 1, 1, 1},         {256, 3, 256, 1},       {257, 3, 129, 2},
                      {1000, 10, 250, 4},   {5000, 64, 250, 20},    {1000000, 64, 489, 2045},
                      // nblocks capped at a quarter of the loop budget (65,535 / 4).
                      {20000000, 2, 1221, 16381}};
  for (auto& r : rows) {
    auto b = gram_blocks(r.n, r.d);
    EXPECT_EQ(b.rows_per_block, r.rpb) << r.n << "x" << r.d;
    EXPECT_EQ(b.nblocks, r.nblocks) << r.n << "x" << r.d;
  }
  struct Grid {
    uint32_t nblocks, x, y;
  };
  const Grid grids[] = {{0, 1, 1}, {1, 1, 1}, {65535, 65535, 1}, {65536, 32768, 2}, {131071, 43691, 3}};
  for (auto& g : grids) {
    auto d = prims::gram::launch_cubes_64(g.nblocks);
    EXPECT_EQ(d.count.x, g.x);
    EXPECT_EQ(d.count.y, g.y);
    EXPECT_EQ(d.size.x, 64u);
  }
}

TEST(Gram, PathRule) {
  {
    abflag::ScopedOverride unset("LR_GRAM_GEMM", std::nullopt);
    EXPECT_TRUE(prims::gram::use_shared_gram(4096));
    EXPECT_FALSE(prims::gram::use_shared_gram(4097));
  }
  for (const char* v : {"", "0", "1"}) {
    abflag::ScopedOverride set("LR_GRAM_GEMM", std::string(v));
    EXPECT_FALSE(prims::gram::use_shared_gram(1)) << "'" << v << "'";
  }
}

// Both paths agree with the host up to rounding: d = 64 (blocks), d = 65
// (products), the switch forcing products, and a device with little shared
// memory (the block kernel uses none).
template <class F>
void check_paths() {
  struct Case {
    size_t n, d;
    bool force;
    const char* max_shared;
  };
  const Case cases[] = {{700, 64, false, nullptr}, {700, 65, false, nullptr}, {900, 12, true, nullptr},
                        {900, 12, false, "32768"}, {900, 12, false, "16384"}};
  const double tol = sizeof(F) == 8 ? 1e-10 : 2e-4;
  for (const auto& cs : cases) {
    pool::BufferPool pool(C());
    std::optional<abflag::ScopedOverride> sw, sh;
    if (cs.force) sw.emplace("LR_GRAM_GEMM", std::string("0"));
    if (cs.max_shared) sh.emplace(capability::kOverrideMaxShared, std::string(cs.max_shared));
    auto hx = noise<F>(cs.n * cs.d, 11);
    auto hy = noise<F>(cs.n, 12);
    auto x = *DeviceArray<F>::from_host(pool, hx);
    auto y = *DeviceArray<F>::from_host(pool, hy);
    auto r = prims::gram::gram_xty<F>(pool, x, y, cs.n, cs.d);
    ASSERT_TRUE(r) << r.error().message();
    auto g = r->first.to_host(pool);
    auto xy = r->second.to_host(pool);
    ASSERT_EQ(g.size(), cs.d * cs.d);
    ASSERT_EQ(xy.size(), cs.d);
    for (size_t i = 0; i < cs.d; ++i) {
      double sy = 0;
      for (size_t r2 = 0; r2 < cs.n; ++r2) sy += double(hx[r2 * cs.d + i]) * hy[r2];
      ASSERT_NEAR(xy[i], sy, tol * (1 + std::abs(sy)));
      for (size_t j = 0; j < cs.d; ++j) {
        double s = 0;
        for (size_t r2 = 0; r2 < cs.n; ++r2) s += double(hx[r2 * cs.d + i]) * hx[r2 * cs.d + j];
        ASSERT_NEAR(g[i * cs.d + j], s, tol * (1 + std::abs(s)));
      }
    }
    const bool shared = cs.d <= 64 && !cs.force;
    auto blk = gram_blocks(cs.n, cs.d);
    EXPECT_EQ(pool.free_count(blk.nblocks * cs.d * cs.d * sizeof(F)), shared ? 1u : 0u) << cs.n << "x" << cs.d;
  }
}

TEST(Gram, BothPathsAgreeWithHost) {
  check_paths<float>();
  check_paths<double>();
}

// More blocks than one grid dimension holds: the partial grid folds.
TEST(Gram, FoldedPartialGrid) {
  abflag::ScopedOverride lim(capability::kOverrideMaxWorkgroups, "5");
  check_shared_path_exact<float>(2600, 2);  // 11 blocks over a 4 × 3 grid
}

TEST(Gram, ShapeErrors) {
  pool::BufferPool pool(C());
  auto x = *DeviceArray<float>::from_host(pool, std::vector<float>(12, 1.0f));
  auto y = *DeviceArray<float>::from_host(pool, std::vector<float>(4, 1.0f));
  auto empty = *DeviceArray<float>::from_host(pool, std::span<const float>());
  struct Row {
    const DeviceArray<float>* x;
    const DeviceArray<float>* y;
    size_t n, d;
    const char* message;
  };
  const Row rows[] = {
      {&empty, &empty, 0, 3, "primitive 'x' has no rows (cols = 3)"},
      {&x, &y, 4, 0, "primitive 'x' shape mismatch: rows(4) * cols(0) = 0 != len(12)"},
      {&x, &y, 3, 3, "primitive 'x' shape mismatch: rows(3) * cols(3) = 9 != len(12)"},
      {&x, &y, 6, 2, "primitive 'y' shape mismatch: rows(6) * cols(1) = 6 != len(4)"},
  };
  for (const auto& row : rows) {
    auto r = prims::gram::gram_xty<float>(pool, *row.x, *row.y, row.n, row.d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PrimError::Kind::ShapeMismatch);
    EXPECT_EQ(r.error().message(), row.message);
  }
  EXPECT_EQ(pool.misses + pool.hits, 3u);  // only the three uploads touched the pool
}

// More blocks than one invocation of the reduction may loop over (65,535
// iterations on this device) without the cap: 256 · 65,537 rows of one
// column would make 65,537 blocks. The cap keeps nblocks within a quarter of
// the budget, and the result is still the host's block sums, bit for bit. A
// lowered budget caps a smaller problem the same way, and blocks too long for
// the budget send the problem to the product path.
TEST(Gram, BlockCountWithinTheLoopBudget) {
  {
    const size_t n = 256 * 65537;
    const auto blk = gram_blocks(n, 1);
    EXPECT_LE(blk.nblocks, capability::loop_budget() / 4);
    EXPECT_TRUE(prims::gram::block_within_budget(blk.rows_per_block, 1));
    check_shared_path_exact<float>(n, 1);
  }
  abflag::ScopedOverride o(capability::kOverrideLoopBudget, "2000");
  const auto blk = gram_blocks(200000, 2);
  EXPECT_EQ(blk.nblocks, 500u);
  EXPECT_EQ(blk.rows_per_block, 400u);
  EXPECT_FALSE(prims::gram::block_within_budget(blk.rows_per_block, 2));  // 400 · 4 + 8 > 1,000
  const auto small = gram_blocks(100000, 1);  // 391 blocks of 256 rows: 256 · 4 + 8 > 1,000 too
  EXPECT_FALSE(prims::gram::block_within_budget(small.rows_per_block, 1));
  EXPECT_TRUE(prims::gram::block_within_budget(200, 1));
  // Through the driver: the product path, checked against a host sum.
  pool::BufferPool pool(C());
  const size_t n = 20000, d = 3;
  auto hx = noise<float>(n * d, 3), hy = noise<float>(n, 4);
  auto x = *DeviceArray<float>::from_host(pool, hx);
  auto y = *DeviceArray<float>::from_host(pool, hy);
  auto r = prims::gram::gram_xty<float>(pool, x, y, n, d);
  ASSERT_TRUE(r) << r.error().message();
  auto g = r->first.to_host(pool);
  auto xy = r->second.to_host(pool);
  for (size_t i = 0; i < d; ++i) {
    double s = 0;
    for (size_t k = 0; k < n; ++k) s += double(hx[k * d + i]) * hy[k];
    EXPECT_NEAR(xy[i], s, 1e-4 * (1 + std::fabs(s)));
    for (size_t j = 0; j < d; ++j) {
      double t = 0;
      for (size_t k = 0; k < n; ++k) t += double(hx[k * d + i]) * hx[k * d + j];
      EXPECT_NEAR(g[i * d + j], t, 1e-4 * (1 + std::fabs(t)));
    }
  }
}

// ---- f32 data, f64 and pair sums ---------------------------------------------------------

namespace {

// The sums of gram_xty_wide on the host in the kernels' orders: per block in
// ascending rows from zero, then the blocks in ascending order; the means
// the f64 totals divided by n.
struct HostWide {
  std::vector<double> means, gram, xty;
};
HostWide host_wide(const std::vector<float>& x, const std::vector<float>& y, size_t n, size_t d, bool centre) {
  const auto blk = gram_blocks(n, d);
  const size_t rpb = blk.rows_per_block, nb = blk.nblocks;
  HostWide h;
  h.means.assign(d + 1, 0.0);
  if (centre) {
    std::vector<double> tot(d + 1, 0.0);
    for (size_t b = 0; b < nb; ++b) {
      std::vector<double> part(d + 1, 0.0);
      for (size_t r = b * rpb; r < std::min(n, b * rpb + rpb); ++r) {
        for (size_t c = 0; c < d; ++c) part[c] += double(x[r * d + c]);
        part[d] += double(y[r]);
      }
      for (size_t c = 0; c <= d; ++c) tot[c] += part[c];
    }
    for (size_t c = 0; c <= d; ++c) h.means[c] = tot[c] / double(n);
  }
  h.gram.assign(d * d, 0.0);
  h.xty.assign(d, 0.0);
  for (size_t b = 0; b < nb; ++b) {
    std::vector<double> pg(d * d, 0.0), px(d, 0.0);
    for (size_t r = b * rpb; r < std::min(n, b * rpb + rpb); ++r) {
      for (size_t i = 0; i < d; ++i) {
        const double a = double(x[r * d + i]) - h.means[i];
        for (size_t j = 0; j < d; ++j) pg[i * d + j] += a * (double(x[r * d + j]) - h.means[j]);
        px[i] += a * (double(y[r]) - h.means[d]);
      }
    }
    for (size_t p = 0; p < d * d; ++p) h.gram[p] += pg[p];
    for (size_t i = 0; i < d; ++i) h.xty[i] += px[i];
  }
  return h;
}

std::vector<double> joined(const std::vector<float>& v) {
  std::vector<double> out(v.size() / 2);
  for (size_t k = 0; k < out.size(); ++k) out[k] = double(v[2 * k]) + double(v[2 * k + 1]);
  return out;
}

// Data on which f32 sums fail: a column near 1000 (its centred Gram entry
// cancels eleven bits of an f32 sum) beside ordinary columns.
// The shapes the sums are checked on: tile edges, one column, 64 columns,
// several blocks.
constexpr size_t kSumShapes[][2] = {{1, 1}, {257, 3}, {1000, 10}, {5000, 64}, {777, 33}, {3000, 1}};

std::vector<float> offset_data(size_t n, size_t d, uint64_t seed) {
  auto v = noise<float>(n * d, seed);
  for (size_t r = 0; r < n; ++r) v[r * d] = 1000.0f + v[r * d];
  return v;
}

// The wide sums, centred and not, bit for bit the host's double sums.
void check_wide_sums(pool::BufferPool& pool, const std::vector<float>& hx, const std::vector<float>& hy,
                     const DeviceArray<float>& x, const DeviceArray<float>& y, size_t n, size_t d) {
  for (bool centre : {true, false}) {
    auto r = prims::gram::gram_xty_wide(pool, x, y, n, d, centre);
    ASSERT_TRUE(r) << r.error().message();
    const HostWide h = host_wide(hx, hy, n, d, centre);
    EXPECT_EQ(r->means.to_host(pool), h.means) << n << "x" << d << " centre=" << centre;
    EXPECT_EQ(r->gram.to_host(pool), h.gram) << n << "x" << d << " centre=" << centre;
    EXPECT_EQ(r->xty.to_host(pool), h.xty) << n << "x" << d << " centre=" << centre;
  }
}

}  // namespace

// The f64 sums of f32 data equal the host's double sums in the same order,
// bit for bit, centred and not (tile edges, one column, 64 columns, several
// blocks); no intercept gives zero means and the sums of the data.
TEST(GramWide, MatchesHostDoubleSumsBitForBit) {
  if (!capability::feature_enabled(capability::kKindF64)) GTEST_SKIP() << "no float64 on this device";
  pool::BufferPool pool(C());
  for (auto& s : kSumShapes) {
    const size_t n = s[0], d = s[1];
    const auto hx = offset_data(n, d, n + d), hy = noise<float>(n, n * 3 + 1);
    auto x = *DeviceArray<float>::from_host(pool, hx);
    auto y = *DeviceArray<float>::from_host(pool, hy);
    check_wide_sums(pool, hx, hy, x, y, n, d);
  }
  // More blocks than one grid dimension holds: 11 blocks over a 4 × 3 grid,
  // the surplus workgroup turned away.
  abflag::ScopedOverride lim(capability::kOverrideMaxWorkgroups, "5");
  const size_t n = 2600, d = 2;
  const auto hx = offset_data(n, d, 4), hy = noise<float>(n, 5);
  auto x = *DeviceArray<float>::from_host(pool, hx);
  auto y = *DeviceArray<float>::from_host(pool, hy);
  auto r = prims::gram::gram_xty_wide(pool, x, y, n, d, true);
  ASSERT_TRUE(r) << r.error().message();
  const HostWide h = host_wide(hx, hy, n, d, true);
  EXPECT_EQ(r->gram.to_host(pool), h.gram);
  EXPECT_EQ(r->xty.to_host(pool), h.xty);
  auto p = prims::gram::gram_xty_pair(pool, x, y, n, d, true);
  ASSERT_TRUE(p) << p.error().message();
  const auto g = joined(p->gram.to_host(pool));
  for (size_t k = 0; k < d * d; ++k) EXPECT_NEAR(g[k], h.gram[k], 1e-12 * std::fabs(h.gram[0])) << k;
}

// Launches of one block each (a lowered launch budget): the blocks' partials,
// and so every sum, keep their bits on all three paths (the plain sums
// against the host order, the pair sums against an uncapped run).
TEST(GramWide, LaunchBlocksKeepTheBits) {
  pool::BufferPool pool(C());
  for (const auto& s : {std::array<size_t, 2>{5000, 64}, {1000, 10}, {777, 33}}) {
    const size_t n = s[0], d = s[1];
    const auto hx = offset_data(n, d, n + d + 2), hy = noise<float>(n, n + 9);
    auto x = *DeviceArray<float>::from_host(pool, hx);
    auto y = *DeviceArray<float>::from_host(pool, hy);
    // The pair sums, centred and not, as host vectors.
    auto pair_sums = [&] {
      std::vector<std::vector<float>> out;
      for (bool centre : {true, false}) {
        auto p = prims::gram::gram_xty_pair(pool, x, y, n, d, centre);
        EXPECT_TRUE(p) << p.error().message();
        out.push_back(p->gram.to_host(pool));
        out.push_back(p->xty.to_host(pool));
        out.push_back(p->means.to_host(pool));
      }
      return out;
    };
    const auto pair_before = pair_sums();
    abflag::ScopedOverride cap(kOverrideLaunchWork, "1000");
    const auto blk = gram_blocks(n, d);
    const uint64_t before = C().stats().launches;
    check_shared_path_exact<float>(n, d);
    EXPECT_GE(C().stats().launches - before, blk.nblocks) << n << "x" << d;
    check_shared_path_exact<double>(n, d);
    EXPECT_EQ(pair_sums(), pair_before) << n << "x" << d;
    if (!capability::feature_enabled(capability::kKindF64)) continue;
    check_wide_sums(pool, hx, hy, x, y, n, d);
  }
}

// The pair sums, joined in double, hold the double sums to 2^-40 (about
// 2^-48 per addition) relative to the sums of magnitudes, also on the
// centred offset column, which cancels eleven bits of f32 sums; the means are the
// double means to 2^-46 relative.
TEST(GramPair, HoldsTheDoubleSumsFarBeyondF32) {
  pool::BufferPool pool(C());
  for (auto& s : kSumShapes) {
    const size_t n = s[0], d = s[1];
    const auto hx = offset_data(n, d, n + d), hy = noise<float>(n, n * 3 + 1);
    auto x = *DeviceArray<float>::from_host(pool, hx);
    auto y = *DeviceArray<float>::from_host(pool, hy);
    for (bool centre : {true, false}) {
      auto r = prims::gram::gram_xty_pair(pool, x, y, n, d, centre);
      ASSERT_TRUE(r) << r.error().message();
      const HostWide h = host_wide(hx, hy, n, d, centre);
      const auto m = joined(r->means.to_host(pool)), g = joined(r->gram.to_host(pool)),
                 xy = joined(r->xty.to_host(pool));
      ASSERT_EQ(m.size(), d + 1);
      ASSERT_EQ(g.size(), d * d);
      ASSERT_EQ(xy.size(), d);
      for (size_t c = 0; c <= d; ++c) EXPECT_NEAR(m[c], h.means[c], 0x1p-46 * (1.0 + std::fabs(h.means[c]))) << c;
      // Σ|a_i·a_j| over the rows bounds the rounding of every sum.
      std::vector<double> mag(d * d, 0.0), magy(d, 0.0);
      for (size_t k = 0; k < n; ++k)
        for (size_t i = 0; i < d; ++i) {
          const double a = std::fabs(double(hx[k * d + i]) - h.means[i]);
          for (size_t j = 0; j < d; ++j) mag[i * d + j] += a * std::fabs(double(hx[k * d + j]) - h.means[j]);
          magy[i] += a * std::fabs(double(hy[k]) - h.means[d]);
        }
      for (size_t p = 0; p < d * d; ++p)
        ASSERT_NEAR(g[p], h.gram[p], 0x1p-40 * mag[p] + 1e-300) << n << "x" << d << " centre=" << centre << " " << p;
      for (size_t i = 0; i < d; ++i)
        ASSERT_NEAR(xy[i], h.xty[i], 0x1p-40 * magy[i] + 1e-300) << n << "x" << d << " centre=" << centre << " " << i;
    }
  }
  // The centred offset column: f32 sums lose it, the pairs keep it.
  const size_t n = 4000, d = 2;
  const auto hx = offset_data(n, d, 9), hy = noise<float>(n, 10);
  auto x = *DeviceArray<float>::from_host(pool, hx);
  auto y = *DeviceArray<float>::from_host(pool, hy);
  auto r = prims::gram::gram_xty_pair(pool, x, y, n, d, true);
  ASSERT_TRUE(r) << r.error().message();
  const HostWide h = host_wide(hx, hy, n, d, true);
  EXPECT_NEAR(joined(r->gram.to_host(pool))[0], h.gram[0], 1e-10 * h.gram[0]);
}

// Which devices and shapes take the f64 and the pair sums, and the refusals.
TEST(GramWide, AvailabilityAndRefusals) {
  pool::BufferPool pool(C());
  const size_t n = 600, d = 4;
  auto x = *DeviceArray<float>::from_host(pool, noise<float>(n * d, 1));
  auto y = *DeviceArray<float>::from_host(pool, noise<float>(n, 2));
  EXPECT_TRUE(prims::gram::pair_available(n, d));
  EXPECT_FALSE(prims::gram::pair_available(n, 65));
  EXPECT_FALSE(prims::gram::pair_available(0, d));
  EXPECT_FALSE(prims::gram::pair_available(n, 0));
  EXPECT_FALSE(prims::gram::pair_available(size_t(1) << 27, 64));  // n·d past 2^32 − 1
  EXPECT_EQ(prims::gram::wide_available(n, d), capability::feature_enabled(capability::kKindF64));
  {
    abflag::ScopedOverride f64(capability::kOverrideF64, "0");
    EXPECT_FALSE(prims::gram::wide_available(n, d));
    EXPECT_TRUE(prims::gram::pair_available(n, d));
    auto r = prims::gram::gram_xty_wide(pool, x, y, n, d, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PrimError::Kind::Refused);
    EXPECT_NE(r.error().message().find("needs 64-bit floats on the device"), std::string::npos)
        << r.error().message();
    EXPECT_TRUE(prims::gram::gram_xty_pair(pool, x, y, n, d, true));
  }
  {
    // Blocks too long for a lowered loop budget: neither runs.
    abflag::ScopedOverride o(capability::kOverrideLoopBudget, "2000");
    EXPECT_FALSE(prims::gram::pair_available(200000, 2));
    EXPECT_FALSE(prims::gram::wide_available(200000, 2));
  }
  // The shape checks of gram_xty, word for word, before anything else.
  abflag::ScopedOverride f64(capability::kOverrideF64, "0");
  auto bad = prims::gram::gram_xty_pair(pool, x, y, n, d + 1, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "primitive 'x' shape mismatch: rows(600) * cols(5) = 3000 != len(2400)");
  auto bad_y = prims::gram::gram_xty_wide(pool, x, y, n / 2, 2 * d, true);
  ASSERT_FALSE(bad_y);
  EXPECT_EQ(bad_y.error().message(), "primitive 'y' shape mismatch: rows(300) * cols(1) = 300 != len(600)");
}

// Past 2^24 rows n is no float: the pair means divide by n as a pair of
// floats; both means match the host's double mean.
TEST(GramPair, MeansPastTwoToThe24Rows) {
  pool::BufferPool pool(C());
  const size_t n = (size_t(1) << 24) + 201, d = 1;
  std::vector<float> hx(n), hy(n);
  double sx = 0.0, sy = 0.0;
  for (size_t r = 0; r < n; ++r) {
    hx[r] = float(r % 7) + 0.25f;
    hy[r] = float(r % 5) - 1.5f;
    sx += hx[r];
    sy += hy[r];
  }
  auto x = *DeviceArray<float>::from_host(pool, hx);
  auto y = *DeviceArray<float>::from_host(pool, hy);
  auto p = prims::gram::gram_xty_pair(pool, x, y, n, d, true);
  ASSERT_TRUE(p) << p.error().message();
  const auto m = joined(p->means.to_host(pool));
  EXPECT_NEAR(m[0], sx / double(n), 0x1p-46 * (sx / double(n)));
  EXPECT_NEAR(m[1], sy / double(n), 0x1p-46 * std::fabs(sy / double(n)));
  if (capability::feature_enabled(capability::kKindF64)) {
    auto w = prims::gram::gram_xty_wide(pool, x, y, n, d, true);
    ASSERT_TRUE(w) << w.error().message();
    const auto mw = w->means.to_host(pool);
    EXPECT_DOUBLE_EQ(mw[0], sx / double(n));
    EXPECT_DOUBLE_EQ(mw[1], sy / double(n));
  }
}
