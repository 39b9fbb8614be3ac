// DBSCAN's eps-neighbourhood step: flags, counts and core flags against a host
// count, with distances exactly at eps^2, NaN, the rounding of eps^2 to F,
// radii beyond F's range, the diagonal always flagged, several workgroups,
// row blocks against the whole table, and the driver's refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <limits>
#include <string>
#include <vector>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "prims/dbscan.hpp"
#include "test_util.hpp"

using namespace zorv_device;
namespace prims = zorv_prims;
using device_array::DeviceArray;
using prims::dbscan::EpsCoreMask;
using prims::dbscan::eps_core_mask;
using zorv_core::error::PrimError;

namespace {

template <class F>
EpsCoreMask run(const std::vector<F>& d2, size_t n, double eps, uint32_t min_samples) {
  pool::BufferPool pool(zorv_test::client());
  auto dev = DeviceArray<F>::from_host(pool, d2).value();
  auto r = eps_core_mask<F>(pool, std::move(dev), n, eps, min_samples);
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : EpsCoreMask{};
}

// Host reference: flag d2 <= eps2 (eps2 as given, already in F) and the
// diagonal, count per row.
template <class F>
void expect_mask(const EpsCoreMask& got, const std::vector<F>& d2, size_t n, F eps2, uint32_t min_samples) {
  ASSERT_EQ(got.is_core.size(), n);
  ASSERT_EQ(got.counts.size(), n);
  ASSERT_EQ(got.adjacency.size(), n * n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = 0;
    std::vector<size_t> nb;
    for (size_t j = 0; j < n; ++j) {
      const bool flag = d2[i * n + j] <= eps2 || i == j;
      c += flag;
      if (flag) nb.push_back(j);
      ASSERT_EQ(got.adjacency[i * n + j], flag ? 1u : 0u) << i << "," << j;
    }
    EXPECT_EQ(got.counts[i], c) << "row " << i;
    EXPECT_EQ(got.is_core[i], c >= min_samples) << "row " << i;
    EXPECT_EQ(got.neighbors(i), nb) << "row " << i;
  }
}

template <class F>
class EpsCore : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(EpsCore, Widths);

// Distances on a grid of quarters, so many land exactly on eps^2 = 0.25; a few
// NaN; a non-symmetric matrix; n = 300 spans two workgroups of 256.
TYPED_TEST(EpsCore, MatchesHostCountWithTiesAtEps) {
  using F = TypeParam;
  for (size_t n : {size_t(1), size_t(256), size_t(257), size_t(300)}) {
    auto u = zorv_test::noise<double>(n * n, n, 0.0, 1.0);
    std::vector<F> d2(n * n);
    for (size_t t = 0; t < d2.size(); ++t) d2[t] = F(std::floor(u[t] * 5.0) * 0.25);  // 0, 0.25, ..., 1
    for (size_t t = 7; t < d2.size(); t += 101) d2[t] = std::numeric_limits<F>::quiet_NaN();
    for (uint32_t min_samples : {1u, 40u, 75u}) {
      SCOPED_TRACE(::testing::Message() << "n " << n << " min_samples " << min_samples);
      auto m = run<F>(d2, n, 0.5, min_samples);
      expect_mask<F>(m, d2, n, F(0.25), min_samples);
    }
  }
}

// eps^2 is squared in f64 and rounded once to F: for eps = 0.1 in f32 that is
// 0.0099999998f, not 0.1f * 0.1f = 0.010000001f.
TYPED_TEST(EpsCore, SquaredRadiusRoundsOnceToF) {
  using F = TypeParam;
  const F eps2 = F(0.1 * 0.1);
  const F above = std::nextafter(eps2, F(1));
  const F f32_square = F(float(0.1) * float(0.1));
  std::vector<F> d2 = {eps2, above, f32_square, F(0)};
  auto m = run<F>(d2, 2, 0.1, 2);
  std::vector<F> d2t = {above, eps2, f32_square, above};
  auto t = run<F>(d2t, 2, 0.1, 2);
  EXPECT_EQ(m.adjacency, (std::vector<uint32_t>{1, 0, f32_square <= eps2 ? 1u : 0u, 1}));
  EXPECT_EQ(t.adjacency, (std::vector<uint32_t>{1, 1, f32_square <= eps2 ? 1u : 0u, 1}));
  if constexpr (std::is_same_v<F, float>) EXPECT_EQ(m.adjacency[2], 0u);
}

// eps = 0 flags only zeros (either sign) and the diagonal, whatever its
// value; a radius whose square passes F's range flags every non-NaN distance.
TYPED_TEST(EpsCore, ZeroAndHugeRadii) {
  using F = TypeParam;
  const F nan = std::numeric_limits<F>::quiet_NaN(), big = std::numeric_limits<F>::max();
  std::vector<F> d2 = {F(0), F(-0.0), std::numeric_limits<F>::min(), nan, big, F(1e-30),
                       std::numeric_limits<F>::infinity(), F(0), F(3)};
  auto zero = run<F>(d2, 3, 0.0, 1);
  EXPECT_EQ(zero.adjacency, (std::vector<uint32_t>{1, 1, 0, 0, 1, 0, 0, 1, 1}));
  EXPECT_EQ(zero.counts, (std::vector<uint32_t>{2, 1, 2}));
  EXPECT_EQ(zero.is_core, (std::vector<bool>{true, true, true}));
  auto huge = run<F>(d2, 3, 1e200, 3);
  EXPECT_EQ(huge.adjacency, (std::vector<uint32_t>{1, 1, 1, 0, 1, 1, 1, 1, 1}));
  EXPECT_EQ(huge.counts, (std::vector<uint32_t>{3, 2, 3}));
  EXPECT_EQ(huge.is_core, (std::vector<bool>{true, false, true}));
  // More samples required than there are points: nothing is core.
  auto none = run<F>(d2, 3, 1e200, 4);
  EXPECT_EQ(none.is_core, (std::vector<bool>{false, false, false}));
}

TYPED_TEST(EpsCore, RefusesBadShapesAndReturnsTheMatrix) {
  using F = TypeParam;
  pool::BufferPool pool(zorv_test::client());
  auto& c = zorv_test::client();
  const uint64_t launches = c.stats().launches;
  {
    auto d = DeviceArray<F>::from_host(pool, std::vector<F>(8, F(0))).value();
    auto r = eps_core_mask<F>(pool, std::move(d), 3, 1.0, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), PrimError::Kind::ShapeMismatch);
    EXPECT_EQ(r.error().prim(), "d2");
    EXPECT_EQ(r.error().c(), 8u);
  }
  {
    // A row longer than one invocation may loop over.
    abflag::ScopedOverride o(capability::kOverrideLoopBudget, "100");
    auto d = DeviceArray<F>::from_host(pool, std::vector<F>(101 * 101, F(0))).value();
    auto r = eps_core_mask<F>(pool, std::move(d), 101, 1.0, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "primitive 'eps_core_count' takes at most 100 rows, got 101");
  }
  {
    // A flag table larger than one binding.
    auto d = DeviceArray<F>::from_host(pool, std::vector<F>(40 * 40, F(0))).value();
    abflag::ScopedOverride o(capability::kOverrideMaxBinding, "4096");
    auto r = eps_core_mask<F>(pool, std::move(d), 40, 1.0, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), PrimError::Kind::GeometryOverflow);
    EXPECT_NE(r.error().message().find("largest storage binding (4096 bytes)"), std::string::npos);
  }
  EXPECT_EQ(c.stats().launches, launches);
  auto d = DeviceArray<F>::from_host(pool, std::vector<F>{}).value();
  auto r = eps_core_mask<F>(pool, std::move(d), 0, 1.0, 1);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_core.empty());
  EXPECT_EQ(c.stats().launches, launches);
}

// The bit rows from the points: against host distances (pairs well away from
// eps), symmetric, and the same bits whatever the split: row blocks from a
// lowered binding limit (d = 3), column quads over several launches from a lowered
// loop budget. 150 rows span five word columns, so the transposed lower
// tiles and a partial last tile are both exercised; d = 3 and 5 take
// one-feature loads, the others four. eps is the 10 % quantile of the pair
// distances. The blobs (five tight groups on a line, in shuffled rows) leave
// most tile pairs uncomputed by their bounds; uniform noise leaves few.
TYPED_TEST(EpsCore, NeighbourBitsFromThePoints) {
  using F = TypeParam;
  pool::BufferPool pool(zorv_test::client());
  const size_t n = 150;
  struct Case {
    size_t d;
    bool blobs;
  };
  for (const Case c : {Case{3, false}, Case{8, false}, Case{120, false}, Case{348, false}, Case{5, true}}) {
    const size_t d = c.d;
    auto x = zorv_test::noise<F>(n * d, 5 + d);
    if (c.blobs)
      for (size_t i = 0; i < n; ++i)
        for (size_t k = 0; k < d; ++k) x[i * d + k] = F(0.05 * double(x[i * d + k]) + 10.0 * double((i * 7) % 5));
    std::vector<double> d2(n * n);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) {
        double s = 0;
        for (size_t k = 0; k < d; ++k)
          s += (double(x[i * d + k]) - x[j * d + k]) * (double(x[i * d + k]) - x[j * d + k]);
        d2[i * n + j] = s;
      }
    std::vector<double> sorted = d2;
    std::nth_element(sorted.begin(), sorted.begin() + n * n / 10, sorted.end());
    const double eps2 = sorted[n * n / 10], eps = std::sqrt(eps2);
    auto clear = [&](size_t i, size_t j) { return std::abs(d2[i * n + j] - eps2) > 1e-3 * eps2; };
    auto dx = DeviceArray<F>::from_host(pool, x).value();
    auto run = [&](const char* budget, const char* binding) {
      std::optional<abflag::ScopedOverride> b, l;
      if (budget) l.emplace(capability::kOverrideLoopBudget, budget);
      if (binding) b.emplace(capability::kOverrideMaxBinding, binding);
      return prims::dbscan::eps_neighbour_bits<F>(pool, dx, n, d, eps, 12);
    };
    auto whole = run(nullptr, nullptr);
    ASSERT_TRUE(whole.has_value());
    ASSERT_EQ(whole->words, 5u);
    ASSERT_EQ(whole->bits.size(), n * 5);
    for (size_t i = 0; i < n; ++i) {
      uint32_t count = 0;
      for (size_t j = 0; j < n; ++j) {
        const bool in = whole->test(i, j);
        count += in;
        ASSERT_EQ(in, whole->test(j, i)) << d << ": " << i << "," << j;
        if (clear(i, j)) {
          ASSERT_EQ(in, d2[i * n + j] <= eps2 || i == j) << d << ": " << i << "," << j;
        }
      }
      ASSERT_EQ(whole->row_at(i)[4] >> (n - 4 * 32), 0u) << "bits past n";
      ASSERT_EQ(whole->counts[i], count);
      ASSERT_EQ(whole->is_core[i], count >= 12);
    }
    if (c.blobs) {
      EXPECT_GT(whole->tile_pairs_skipped, 0u);
    } else {
      EXPECT_LT(whole->tile_pairs_skipped, 15u);
    }
    auto same = [&](const char* what, const auto& got) {
      ASSERT_TRUE(got.has_value()) << what;
      EXPECT_EQ(got->bits, whole->bits) << d << ": " << what;
      EXPECT_EQ(got->counts, whole->counts) << d << ": " << what;
      EXPECT_EQ(got->is_core, whole->is_core) << d << ": " << what;
    };
    // A binding just holding x: blocks of 64 (f32) or 128 (f64) rows.
    if (d == 3) same("row blocks", run(nullptr, std::to_string(n * d * sizeof(F)).c_str()));
    // A budget of 150 leaves 86 iterations: 2 quads per launch at d = 120
    // (30 iterations a quad); at d = 348 (87) not one, so blocks of flagged
    // norm-form distances give the bits, equal where the pair is clear of eps.
    auto low = run("150", nullptr);
    if (d == 348) {
      ASSERT_TRUE(low.has_value());
      for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
          if (clear(i, j)) {
            ASSERT_EQ(low->test(i, j), whole->test(i, j)) << i << "," << j;
          }
      EXPECT_EQ(low->is_core.size(), n);
    } else {
      same("quads over launches", low);
    }
    auto bad = prims::dbscan::eps_neighbour_bits<F>(pool, dx, n, 0, eps, 4);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().prim(), "x");
    dx.release(pool);
  }
}

// The host completes the table (transposed tiles, counts) and bounds the tile
// pairs over its worker threads: 1 and 8 workers give the same bits. 2,100
// blobby rows make 66 tile rows, enough for several workers.
TYPED_TEST(EpsCore, NeighbourBitsSameOnAnyThreadCount) {
  using F = TypeParam;
  pool::BufferPool pool(zorv_test::client());
  const size_t n = 2100, d = 3;
  auto x = zorv_test::noise<F>(n * d, 17);
  for (size_t i = 0; i < n; ++i) x[i * d] = F(double(x[i * d]) + 4.0 * double(i % 7));
  auto dx = DeviceArray<F>::from_host(pool, x).value();
  std::vector<prims::dbscan::EpsNeighbourBits> runs;
  for (const char* units : {"1", "8"}) {
    abflag::ScopedOverride o("ZORV_CPU_UNITS", units);
    auto r = prims::dbscan::eps_neighbour_bits<F>(pool, dx, n, d, 0.3, 5);
    ASSERT_TRUE(r.has_value());
    runs.push_back(std::move(*r));
  }
  EXPECT_GT(runs[0].tile_pairs_skipped, 0u);
  EXPECT_EQ(runs[0].order, runs[1].order);
  EXPECT_EQ(runs[0].bits, runs[1].bits);
  EXPECT_EQ(runs[0].counts, runs[1].counts);
  EXPECT_EQ(runs[0].tile_pairs_skipped, runs[1].tile_pairs_skipped);
  dx.release(pool);
}

TEST(EpsCoreFlags, CountsAgainstMinSamples) {
  std::vector<uint32_t> counts = {0, 1, 2, 5, 4294967295u};
  EXPECT_EQ(prims::dbscan::core_flags_from_counts(counts, 1), (std::vector<bool>{false, true, true, true, true}));
  EXPECT_EQ(prims::dbscan::core_flags_from_counts(counts, 5), (std::vector<bool>{false, false, false, true, true}));
  // Past the 32-bit counts no row is core (a narrowed 2^32 would be 0).
  EXPECT_EQ(prims::dbscan::core_flags_from_counts(counts, 1ull << 32),
            (std::vector<bool>{false, false, false, false, false}));
}

}  // namespace
