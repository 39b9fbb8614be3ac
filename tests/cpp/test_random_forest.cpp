// The random-forest driver: bin edges (total-order sort, cut rules, NaN and
// infinities, thread counts), sizing rules, the seeded host sampling, the fit
// plan's refusals, the trainer end to end (the same forest for any thread
// count, for both histogram paths and for loops split past the loop budget),
// importances and the out-of-bag score, the profiler's printout, and the
// model's construction and prediction checks.
#include <gtest/gtest.h>

#include "test_util.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/log.hpp"
#include "device/pool.hpp"
#include "kernels/tree.hpp"
#include "prims/random_forest.hpp"

using namespace zorv_device;
using abflag::ScopedOverride;
using device_array::DeviceArray;
namespace rf = zorv_prims::random_forest;
namespace tk = zorv_kernels::tree;

namespace {

runtime::Client& C() { return zorv_test::client(); }
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

std::vector<double> edges_of(std::vector<double> col, size_t n_bins) {
  std::vector<uint64_t> a, b;
  rf::radix_sort_total(col, a, b);
  std::vector<double> out(n_bins - 1);
  rf::edges_from_sorted(col, n_bins, out);
  return out;
}

template <class T>
void expect_same_bits(const std::vector<T>& a, const std::vector<T>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(T)), 0) << what;
}

// ---- bin edges ------------------------------------------------------------------

TEST(ForestEdges, RadixSortIsTheTotalOrder) {
  const double neg_nan = -kNaN;
  std::vector<double> v = {kNaN, 1.0, 0.0, -0.0, -kInf, neg_nan, kInf, -2.5, 1e-310};
  std::vector<uint64_t> a, b;
  rf::radix_sort_total(v, a, b);
  EXPECT_TRUE(std::isnan(v[0]) && std::signbit(v[0]));
  EXPECT_EQ(v[1], -kInf);
  EXPECT_EQ(v[2], -2.5);
  EXPECT_TRUE(v[3] == 0.0 && std::signbit(v[3]));
  EXPECT_TRUE(v[4] == 0.0 && !std::signbit(v[4]));
  EXPECT_EQ(v[5], 1e-310);
  EXPECT_EQ(v[6], 1.0);
  EXPECT_EQ(v[7], kInf);
  EXPECT_TRUE(std::isnan(v[8]) && !std::signbit(v[8]));
  std::vector<float> f = {3.0f, -1.0f, -0.0f, 0.0f, 2.0f};
  std::vector<uint32_t> fa, fb;
  rf::radix_sort_total_f32(f, fa, fb);
  EXPECT_EQ(f, (std::vector<float>{-1.0f, -0.0f, 0.0f, 2.0f, 3.0f}));
  EXPECT_TRUE(std::signbit(f[1]));
}

TEST(ForestEdges, CutRulesTable) {
  struct Case {
    std::vector<double> col;
    size_t n_bins;
    std::vector<double> want;
  };
  const Case cases[] = {
      {{1, 2, 3, 4, 5, 6, 7, 8}, 4, {2.5, 4.5, 6.5}},
      // Equal-count positions inside a run give no cut and do not move.
      {{1, 1, 1, 1, 1, 1, 2, 3, 4, 5}, 4, {2.5, 5 + (5e-6 + 5 + 1), 5 + (5e-6 + 5 + 1)}},
      {{0, 0, 1, 1, 1, 3}, 8, {0.5, 2.0, 3 + (3e-6 + 3 + 1), 3 + (3e-6 + 3 + 1), 3 + (3e-6 + 3 + 1), 3 + (3e-6 + 3 + 1), 3 + (3e-6 + 3 + 1)}},
      {{2, 2, 2}, 4, {2 + (2e-6 + 2 + 1), 2 + (2e-6 + 2 + 1), 2 + (2e-6 + 2 + 1)}},
      {{-5, -3}, 2, {-4}},
      {{0}, 2, {1.0}},
      {{-7.5}, 3, {-7.5 + (7.5e-6 + 7.5 + 1), -7.5 + (7.5e-6 + 7.5 + 1)}},
      {{-0.0, 0.0, -0.0}, 4, {1, 1, 1}},
      // NaN takes no part in cuts and pads, whatever its sign.
      {{3, kNaN, 1}, 4, {2.0, 3 + (3e-6 + 3 + 1), 3 + (3e-6 + 3 + 1)}},
      {{-kNaN, 2, 1}, 3, {1.5, 2 + (2e-6 + 2 + 1)}},
      {{kNaN, -kNaN}, 3, {1, 1}},
      // Infinities stay: a maximum of +inf gives pads of +inf.
      {{1, kInf}, 3, {kInf, kInf}},
      {{-kInf, 1, 2}, 4, {-kInf, 1.5, 2 + (2e-6 + 2 + 1)}},
  };
  for (const auto& c : cases) {
    auto got = edges_of(c.col, c.n_bins);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.want[i]) << "case of " << c.col.size() << " at " << i;
  }
}

// A cut between neighbouring finite values a < b lies in (a, b] (a row goes
// left when its value is strictly below it): near the largest double it is
// the midpoint without the overflow of a + b (the long-double midpoint
// rounded once), and between neighbours one step apart, whose midpoint rounds
// to a half the time, it is b.
TEST(ForestEdges, CutsStayInTheirGapAtTheEdgesOfTheWidth) {
  const double big = std::numeric_limits<double>::max();
  const double below_big = std::nextafter(big, 0.0);
  const double one_up = std::nextafter(1.0, 2.0), two_up = std::nextafter(one_up, 2.0);
  auto mid = [](double a, double b) { return double(((long double)a + (long double)b) / 2); };
  struct Case {
    double a, b, want;
  };
  const Case cases[] = {
      {1.5e308, 1.7e308, mid(1.5e308, 1.7e308)},
      {-1.7e308, -1.5e308, mid(-1.7e308, -1.5e308)},
      {1e308, big, mid(1e308, big)},
      {below_big, big, big},    // the tie rounds to the even a
      {1.0, one_up, one_up},    // the same
      {one_up, two_up, two_up}, // the tie rounds to the even b
      {-big, big, 0.0},
  };
  for (const Case& c : cases) {
    const auto got = edges_of({c.b, c.a, c.a}, 2);
    EXPECT_EQ(got[0], c.want) << c.a << " " << c.b;
    EXPECT_TRUE(got[0] > c.a && got[0] <= c.b) << c.a << " " << c.b;
  }
  // Many huge values at equal-count positions: every cut finite and inside
  // its gap.
  std::vector<double> col;
  for (int i = 0; i < 200; ++i) col.push_back(1.5e308 + double(i) * 1e305);
  const auto cuts = edges_of(col, 16);
  for (size_t k = 0; k < cuts.size(); ++k) {
    const size_t i = (k + 1) * col.size() / 16;
    EXPECT_TRUE(std::isfinite(cuts[k]) && cuts[k] > col[i - 1] && cuts[k] <= col[i]) << k;
  }
  // f32 cuts are judged once rounded to f32: between neighbouring floats the
  // cut is the upper one, and huge floats give finite cuts.
  const float f_one_up = std::nextafter(1.0f, 2.0f), f_big = std::numeric_limits<float>::max();
  const std::vector<float> fx = {1.0f, 3e38f, f_one_up, f_big};  // two rows of two columns
  const auto fc = rf::compute_edges<float>(fx, 2, 2, 2, 1);
  EXPECT_EQ(fc[0], f_one_up);
  EXPECT_EQ(fc[1], float(mid(3e38, double(f_big))));
}

TEST(ForestEdges, ComputeEdgesIsFeatureMajorRoundedOnceAndThreadFree) {
  const size_t n = 300, d = 7, nb = 16;
  auto x = zorv_test::noise<float>(n * d, 5, -2.0, 2.0);
  for (size_t i = 0; i < n; ++i) x[i * d + 3] = float(i % 4);  // few distinct values
  const auto one = rf::compute_edges<float>(x, n, d, nb, 1);
  for (size_t t : {size_t(2), size_t(3), size_t(64)}) expect_same_bits(rf::compute_edges<float>(x, n, d, nb, t), one, "threads");
  ASSERT_EQ(one.size(), d * (nb - 1));
  // Feature 3: cuts 0.5, 1.5, 2.5 then pads of 3 + (3e-6 + 3 + 1), rounded to f32.
  EXPECT_EQ(one[3 * 15 + 0], 0.5f);
  EXPECT_EQ(one[3 * 15 + 2], 2.5f);
  EXPECT_EQ(one[3 * 15 + 3], float(3 + (3e-6 + 3 + 1)));
  // f32 cuts are the double midpoints rounded once.
  std::vector<double> col(n);
  for (size_t i = 0; i < n; ++i) col[i] = x[i * d];
  const auto want = edges_of(col, nb);
  for (size_t k = 0; k < nb - 1; ++k) EXPECT_EQ(one[k], float(want[k]));
}

// ---- sizing rules -------------------------------------------------------------------

TEST(ForestSizing, RulesAtTheirBounds) {
  EXPECT_EQ(rf::partition_blocks(1, 100, 1), 6u);
  EXPECT_EQ(rf::partition_blocks(1, 10, 1), 1u);
  EXPECT_EQ(rf::partition_blocks(1, 8191, 1), 511u);
  EXPECT_EQ(rf::partition_blocks(1, 8192, 1), 512u);
  EXPECT_EQ(rf::partition_blocks(100, 1000000, 1), 512u);
  EXPECT_EQ(rf::partition_blocks(800, 1000000, 8), 164u);
  EXPECT_EQ(rf::partition_blocks(16000, 1000000, 32), 9u);
  EXPECT_EQ(rf::partition_blocks(131073, 1000000000, 1), 1u);
  EXPECT_EQ(rf::partition_blocks(0, 0, 0), 1u);
  for (auto [a, b] : {std::pair{1, 64}, {8, 64}, {16, 32}, {512, 1}, {513, 1}})
    EXPECT_EQ(rf::atomic_hist_blocks(a), size_t(b)) << a;
  EXPECT_EQ(rf::hist_blocks(10, 70000000, 100000, 1, 4), 1u);  // more than 64 MiB
  EXPECT_EQ(rf::hist_blocks(10, 1000, 100, 1, 64), 1u);        // under two rows per block
  EXPECT_EQ(rf::hist_blocks(10, 1000, 100000000, 1, 4), 512u);
  for (size_t c : {size_t(0), size_t(1)}) {
    const auto g = rf::launch_cubes_256(c);
    EXPECT_EQ(g.count.x * g.count.y, 1u);
  }
  const auto g = rf::launch_cubes_256(65536);
  EXPECT_EQ(g.count.y, 2u);
  EXPECT_EQ(g.count.x, 32768u);
  // The forest's one block-count buffer: T = 3, n = 1000, depth 4 → 186.
  rf::RfParams p;
  p.n_trees = 3, p.max_depth = 4, p.max_features = 2;
  auto pl = rf::plan_fit(1000, 2, 2000, true, 2, 4, p);
  ASSERT_TRUE(pl);
  EXPECT_EQ(pl->blk_cnt, 186u);
}

// The power of two that keeps the squared sums of n values finite: 1 up to
// 2·n·max|v| = 2^62 (f32) or 2^510 (f64), then the largest power of two that
// brings that bound below it; 1 for non-finite values.
TEST(ForestSizing, SumScaleTable) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> v;
    size_t n;
    double want;
  };
  const Case f32[] = {{{1.0f, -3.0f}, 2, 1.0},
                      {{std::ldexp(1.0f, 59)}, 2, 1.0},  // 2·2·2^59 = 2^61
                      {{std::ldexp(1.0f, 60)}, 2, 1.0},   // 2^62
                      {{std::ldexp(1.0f, 61)}, 2, 0.25},  // 2^63: scaled to 2^61
                      {{3e20f, -1e18f}, 442, std::ldexp(1.0, -16)},  // 2.65e23 ≈ 2^77.8
                      {{1e20f, inf}, 442, 1.0},
                      {{}, 10, 1.0}};
  for (const auto& c : f32) EXPECT_EQ(rf::sum_scale<float>(c.v, c.n), c.want) << c.n;
  const std::vector<double> big = {1e154, -2e154};
  EXPECT_EQ(rf::sum_scale<double>(big, 100), std::ldexp(1.0, -11));  // 4e156 ≈ 2^520.2
  EXPECT_EQ(rf::sum_scale<double>(std::vector<double>{1e150}, 100), 1.0);
}

// ---- sampling ---------------------------------------------------------------------

TEST(ForestSampling, SeededStreamsCountsOrdersAndSubsets) {
  zorv_prims::rng::SplitMix64 s0(0);
  EXPECT_EQ(s0.next_u64(), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(s0.next_u64(), 0x6E789E6AA1B965F4ull);
  EXPECT_EQ(s0.next_u64(), 0x06C45D188009454Full);
  const auto seeds = rf::derive_seeds(42, true, 2, true, 2);
  EXPECT_EQ(seeds.tree, (std::vector<uint64_t>{0xBDD732262FEB6E95ull, 0x28EFE333B266F103ull}));
  EXPECT_EQ(seeds.level, (std::vector<uint64_t>{0x47526757130F9F52ull, 0x581CE1FF0E4AE394ull, 0x09BC585A244823F2ull}));
  // Without bootstrap the level seeds are the stream's first outputs.
  EXPECT_EQ(rf::derive_seeds(42, false, 2, true, 2).level[0], rf::derive_seeds(42, false, 0, true, 0).level[0]);
  EXPECT_NE(rf::derive_seeds(42, false, 2, true, 2).level[0], seeds.level[0]);
  const auto counts = rf::bootstrap_counts(seeds.tree, 5, 1);
  EXPECT_EQ(counts, (std::vector<uint32_t>{0, 2, 2, 1, 0, 0, 2, 1, 1, 1}));
  EXPECT_EQ(rf::expand_order(counts, 2, 5, 1), (std::vector<uint32_t>{1, 1, 2, 2, 3, 1, 1, 2, 3, 4}));
  zorv_prims::rng::SplitMix64 lv(seeds.level[0]);
  EXPECT_EQ(rf::sample_features(lv, 2, 1, 2, 5), (std::vector<uint32_t>{4, 2, 1, 4}));
  EXPECT_EQ(rf::bootstrap_counts(seeds.tree, 1, 1), (std::vector<uint32_t>{1, 1}));
  zorv_prims::rng::SplitMix64 any(9);
  EXPECT_EQ(rf::sample_features(any, 1, 2, 3, 3), (std::vector<uint32_t>{0, 1, 2, 0, 1, 2}));
  // Thread counts change nothing (3 trees on 2 threads: chunks of 2 and 1).
  std::vector<uint64_t> many(7);
  for (size_t i = 0; i < many.size(); ++i) many[i] = 1000 + i;
  const auto c1 = rf::bootstrap_counts(many, 333, 1);
  for (size_t t : {size_t(2), size_t(3), size_t(64)}) {
    EXPECT_EQ(rf::bootstrap_counts(many, 333, t), c1);
    EXPECT_EQ(rf::expand_order(c1, 7, 333, t), rf::expand_order(c1, 7, 333, 1));
  }
  // All levels at once equal the level-by-level draws, whatever each level's
  // width, and fill the table the offsets lay out; without level seeds every
  // subset is 0 … d − 1.
  const size_t widths[] = {1, 2, 3};
  const auto off = rf::level_offsets(3, widths, 2);
  EXPECT_EQ(off, (std::vector<size_t>{0, 6, 18, 36}));
  std::vector<uint32_t> all(off.back(), UINT32_MAX);
  rf::sample_features_all_into(all, off, seeds.level, 3, widths, 2, 5);
  for (size_t l = 0; l <= 2; ++l) {
    zorv_prims::rng::SplitMix64 s(seeds.level[l]);
    const auto one = rf::sample_features(s, 3, widths[l], 2, 5);
    EXPECT_EQ(std::vector<uint32_t>(all.begin() + ptrdiff_t(off[l]), all.begin() + ptrdiff_t(off[l + 1])), one);
  }
  const auto full = rf::level_offsets(2, widths, 3);
  std::vector<uint32_t> plain(full.back(), UINT32_MAX);
  rf::sample_features_all_into(plain, full, {}, 2, widths, 3, 3);
  for (size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(plain[i], i % 3) << i;
}

// ---- the plan -------------------------------------------------------------------------

TEST(ForestPlan, RefusalsInOrderWithTheirTexts) {
  auto msg = [](size_t n, size_t d, size_t len, bool cls, size_t k, const rf::RfParams& p) {
    auto r = rf::plan_fit(n, d, len, cls, k, 4, p);
    return r ? std::string("ok") : r.error().message();
  };
  rf::RfParams p;
  p.max_features = 2;
  EXPECT_EQ(msg(0, 2, 0, true, 2, p), "primitive 'x' has no rows (cols = 2)");
  EXPECT_EQ(msg(3, 2, 5, true, 2, p), "primitive 'x' shape mismatch: rows(3) * cols(2) = 6 != len(5)");
  struct Bad {
    void (*set)(rf::RfParams&);
    const char* text;
    size_t k = 2;
  };
  const Bad bad[] = {
      {[](rf::RfParams& q) { q.n_trees = 0; }, "primitive 'random_forest' needs n_trees >= 1, got 0"},
      {[](rf::RfParams& q) { q.max_depth = 17; }, "primitive 'random_forest' needs 1 <= max_depth <= 16, got 17"},
      {[](rf::RfParams& q) { q.n_bins = 1; }, "primitive 'random_forest' needs 2 <= n_bins <= 256, got 1"},
      {[](rf::RfParams& q) { q.n_bins = 257; }, "primitive 'random_forest' needs 2 <= n_bins <= 256, got 257"},
      {[](rf::RfParams& q) { q.max_features = 3; }, "primitive 'random_forest' needs 1 <= max_features <= 2 (the columns), got 3"},
      {[](rf::RfParams& q) { q.min_samples_leaf = 0.0; }, "primitive 'random_forest' needs finite min_samples_split >= 2 and min_samples_leaf >= 1, got 2 and 0"},
      {[](rf::RfParams& q) { q.min_samples_split = std::nan(""); }, "primitive 'random_forest' needs finite min_samples_split >= 2 and min_samples_leaf >= 1, got NaN and 1"},
      {[](rf::RfParams& q) { q.min_samples_split = 1.5; }, "primitive 'random_forest' needs finite min_samples_split >= 2 and min_samples_leaf >= 1, got 1.5 and 1"},
      {[](rf::RfParams& q) { q.oob_score = true, q.bootstrap = false; }, "primitive 'random_forest' computes oob_score only with bootstrap samples"},
      // Refusals that one tree passes are the tree count's, with the most
      // trees that pass: past the u32 index of the row orders, the row
      // orders of 100000 rows (400000 bytes a tree) pass one binding first.
      {[](rf::RfParams& q) { q.n_trees = 50000; }, "primitive 'random_forest' lays out 50000 \u00d7 1 trees, past the 335 \u00d7 1 whose arrays fit one storage binding"},
      // The model arrays follow the depth the trees reach: at depth 16 the
      // ranges of the 65536-slot widest level (524288 bytes a tree) pass one
      // binding, not the class shares; planned at depth 16, the class shares
      // of 20 classes (10485680 bytes a tree).
      {[](rf::RfParams& q) { q.n_trees = 2000, q.max_depth = 16, q.n_bins = 256; }, "primitive 'random_forest' lays out 2000 \u00d7 1 trees, past the 256 \u00d7 1 whose arrays fit one storage binding", 20},
      {[](rf::RfParams& q) { q.n_trees = 2000, q.max_depth = 16, q.n_bins = 256, q.start_depth = 16; }, "primitive 'random_forest' lays out 2000 \u00d7 1 trees, past the 12 \u00d7 1 whose arrays fit one storage binding", 20},
      {[](rf::RfParams& q) { q.n_trees = 1000, q.max_depth = 16, q.n_bins = 256; }, "primitive 'random_forest' lays out 1000 \u00d7 1 trees, past the 256 \u00d7 1 whose arrays fit one storage binding"},
      {[](rf::RfParams& q) { q.n_trees = 256, q.max_depth = 16, q.n_bins = 256; }, "ok"},
      {[](rf::RfParams& q) { q.n_trees = 257, q.max_depth = 16, q.n_bins = 256; }, "primitive 'random_forest' lays out 257 \u00d7 1 trees, past the 256 \u00d7 1 whose arrays fit one storage binding"},
  };
  for (const auto& b : bad) {
    rf::RfParams q = p;
    b.set(q);
    EXPECT_EQ(msg(100000, 2, 200000, true, b.k, q), b.text);
  }
  // The atomic path holds mf·nb·K ≤ 4096 counters; regression never takes it.
  rf::RfParams a = p;
  a.max_features = 8, a.n_bins = 32;
  EXPECT_TRUE(rf::plan_fit(50, 8, 400, true, 16, 4, a)->atomic);
  EXPECT_FALSE(rf::plan_fit(50, 8, 400, true, 17, 4, a)->atomic);
  EXPECT_FALSE(rf::plan_fit(50, 8, 400, false, 0, 4, a)->atomic);
  // Levels whose nodes average fewer than 64 rows count on the partial path.
  a.max_depth = 6;
  const auto mixed = rf::plan_fit(1000, 8, 8000, true, 16, 4, a);
  for (size_t l = 0; l <= 6; ++l) EXPECT_EQ(mixed->levels[l].atomic, l <= 3) << l;
  // Chunks of the 64 MiB budget: 10 trees of 2 MiB shares at level 10 → 4 a chunk... of 6.5 MiB each here.
  rf::RfParams c = p;
  c.n_trees = 10, c.max_depth = 10, c.max_features = 8, c.n_bins = 256;
  auto pl = rf::plan_fit(1000, 8, 8000, false, 0, 4, c);
  ASSERT_TRUE(pl);
  const size_t share = (size_t(1) << 10) * (8 * (256 * 2 + 255) + 3) * 4;
  EXPECT_EQ(pl->levels[10].tc, std::min<size_t>(rf::kChunkBudget / share, 10));
  // Levels wider than the rows hold at most the rows' nodes: a single tree of
  // depth 14 at 256 bins on 250 × 6 rows, and depth 16 at 30 features, plan
  // within one binding in both widths.
  for (size_t elem : {size_t(4), size_t(8)}) {
    rf::RfParams t = p;
    t.n_trees = 1, t.max_depth = 14, t.n_bins = 256, t.max_features = 2;
    const auto one = rf::plan_fit(250, 6, 1500, true, 2, elem, t);
    ASSERT_TRUE(one) << one.error().message();
    for (size_t l = 0; l <= 14; ++l) {
      EXPECT_EQ(one->levels[l].cap, std::min<size_t>(size_t(1) << l, 250)) << l;
      EXPECT_EQ(one->levels[l].compact, (size_t(1) << l) > 250) << l;
    }
    t.max_depth = 16, t.n_bins = 32, t.max_features = 30;
    const auto wide = rf::plan_fit(569, 30, 569 * 30, false, 0, elem, t);
    ASSERT_TRUE(wide) << wide.error().message();
    EXPECT_EQ(wide->cap_max, 568u);
  }
  // A buffer over the largest binding is refused up front, by name.
  ScopedOverride lim(capability::kOverrideMaxBinding, "1048576");
  EXPECT_EQ(msg(200000, 2, 400000, true, 2, p),
            "primitive 'binned_t' needs 1600000 bytes, more than the device's largest storage binding (1048576 bytes)");
}

// ---- the trainer ------------------------------------------------------------------------

struct Data {
  size_t n, d;
  std::vector<double> x, y;
  std::vector<uint32_t> cls;
};
// Rows whose class (or target) follows two features, with noise features.
Data make_data(size_t n, size_t d, size_t nc, uint64_t seed) {
  Data D{n, d, zorv_test::noise<double>(n * d, seed, -1.0, 1.0), std::vector<double>(n), std::vector<uint32_t>(n)};
  auto eps = zorv_test::noise<double>(n, seed + 1, -0.3, 0.3);
  for (size_t i = 0; i < n; ++i) {
    const double a = D.x[i * d], b = D.x[i * d + 1];
    D.y[i] = 3 * a + b * b + eps[i];
    const double u = a + 0.5 * b + 0.4 * eps[i];
    D.cls[i] = uint32_t(std::clamp<double>(std::floor((u + 1.5) / 3.0 * double(nc)), 0, double(nc - 1)));
  }
  return D;
}

template <class F>
struct Fitted {
  rf::RfFit<F> fit;
  std::vector<int32_t> sf, leaf;
  std::vector<F> th, dist, dec;
};
template <class F>
Fitted<F> fit_forest(pool::BufferPool& pool, const Data& D, bool classify, size_t nc, const rf::RfParams& p) {
  std::vector<F> xf(D.x.begin(), D.x.end()), yf(D.y.begin(), D.y.end());
  auto x = *DeviceArray<F>::from_host(pool, std::span<const F>(xf));
  auto y = *DeviceArray<F>::from_host(pool, std::span<const F>(yf));
  auto r = classify ? rf::rf_fit_class<F>(pool, x, D.n, D.d, D.cls, nc, p)
                    : rf::rf_fit_impl<F>(pool, x, D.n, D.d, rf::RfTarget<F>{typename rf::RfTarget<F>::Regression{&y}}, p);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  Fitted<F> f{std::move(*r), {}, {}, {}, {}, {}};
  f.sf = f.fit.model.split_feature.to_host(pool);
  f.leaf = f.fit.model.is_leaf.to_host(pool);
  f.th = f.fit.model.threshold.to_host(pool);
  f.dist = f.fit.model.leaf_dist.to_host(pool);
  f.dec = f.fit.model.node_decrease.to_host(pool);
  return f;
}
template <class F>
void expect_same_forest(const Fitted<F>& a, const Fitted<F>& b, const char* what) {
  expect_same_bits(a.sf, b.sf, what);
  expect_same_bits(a.leaf, b.leaf, what);
  expect_same_bits(a.th, b.th, what);
  expect_same_bits(a.dist, b.dist, what);
  expect_same_bits(a.dec, b.dec, what);
  expect_same_bits(a.fit.importances, b.fit.importances, what);
  ASSERT_EQ(a.fit.oob_score.has_value(), b.fit.oob_score.has_value());
  if (a.fit.oob_score) EXPECT_EQ(*a.fit.oob_score, *b.fit.oob_score) << what;
}

template <class F>
class ForestTrainer : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ForestTrainer, Widths);

// Structure of a fitted forest: every tree a complete heap whose leaves end
// every path, class shares summing to 1, importances summing to 1, and the
// training rows predicted mostly right.
TYPED_TEST(ForestTrainer, ClassifierStructureAndPredictions) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  const Data D = make_data(900, 5, 3, 21);
  rf::RfParams p;
  p.n_trees = 6, p.max_depth = 5, p.n_bins = 32, p.max_features = 2, p.oob_score = true;
  auto f = fit_forest<F>(pool, D, true, 3, p);
  const size_t TN = 63;
  for (size_t t = 0; t < p.n_trees; ++t) {
    for (size_t i = 0; i < TN; ++i) {
      const size_t s = t * TN + i;
      if (i >= 31) EXPECT_EQ(f.leaf[s], 1) << "the last level is all leaves";
      if (f.leaf[s]) {
        EXPECT_EQ(uint32_t(f.sf[s]), 0xFFFFFFFFu);
        EXPECT_EQ(f.dec[s], F(0));
      } else {
        EXPECT_LT(f.sf[s], 5);
        EXPECT_GE(f.dec[s], F(0));
      }
      const F sum = f.dist[s * 3] + f.dist[s * 3 + 1] + f.dist[s * 3 + 2];
      if (sum != F(0)) EXPECT_NEAR(double(sum), 1.0, 1e-5);
    }
    EXPECT_EQ(f.leaf[t * TN], 0) << "the root splits";
  }
  double isum = 0;
  for (F v : f.fit.importances) isum += double(v);
  EXPECT_NEAR(isum, 1.0, 1e-5);
  EXPECT_GT(f.fit.importances[0], f.fit.importances[4]);
  ASSERT_TRUE(f.fit.oob_score);
  EXPECT_GT(*f.fit.oob_score, F(0.6));
  EXPECT_LE(*f.fit.oob_score, F(1));
  std::vector<F> xf(D.x.begin(), D.x.end());
  auto x = *DeviceArray<F>::from_host(pool, std::span<const F>(xf));
  auto proba = rf::rf_predict_proba<F>(pool, f.fit.model, x, D.n, D.d)->to_host(pool);
  size_t correct = 0;
  for (size_t i = 0; i < D.n; ++i) {
    size_t best = 0;
    for (size_t k = 1; k < 3; ++k)
      if (proba[i * 3 + k] > proba[i * 3 + best]) best = k;
    correct += best == D.cls[i];
  }
  EXPECT_GT(double(correct) / double(D.n), 0.85);
}

// The same seed gives the same forest for any host thread count, on both
// histogram paths (and the paths agree), and with every serial loop split
// over launches by a tiny loop budget.
TYPED_TEST(ForestTrainer, SameForestForThreadsPathsAndSplitLoops) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  const Data D = make_data(700, 6, 4, 33);
  rf::RfParams p;
  p.n_trees = 5, p.max_depth = 4, p.n_bins = 16, p.max_features = 3, p.oob_score = true;
  for (bool classify : {true, false}) {
    Fitted<F> base = [&] {
      ScopedOverride units("ZORV_CPU_UNITS", "1");
      return fit_forest<F>(pool, D, classify, 4, p);
    }();
    {
      ScopedOverride units("ZORV_CPU_UNITS", "8");
      expect_same_forest(fit_forest<F>(pool, D, classify, 4, p), base, "8 host threads");
    }
    if (classify) {
      ASSERT_TRUE(rf::plan_fit(D.n, D.d, D.n * D.d, true, 4, sizeof(F), p)->atomic);
      ScopedOverride shared(capability::kOverrideMaxShared, "8192");
      ASSERT_FALSE(rf::plan_fit(D.n, D.d, D.n * D.d, true, 4, sizeof(F), p)->atomic);
      expect_same_forest(fit_forest<F>(pool, D, classify, 4, p), base, "partial histograms");
    }
    {
      ScopedOverride budget(capability::kOverrideLoopBudget, "120");
      expect_same_forest(fit_forest<F>(pool, D, classify, 4, p), base, "loops split");
    }
  }
}

// More classes than the fused prediction's payload and more features than
// one best-split launch scans under a small budget.
TEST(ForestTrainer, WideClassesAndFeatures) {
  pool::BufferPool pool(C());
  const Data D = make_data(500, 12, 11, 8);
  rf::RfParams p;
  p.n_trees = 3, p.max_depth = 3, p.n_bins = 64, p.max_features = 12, p.bootstrap = false;
  auto base = fit_forest<float>(pool, D, true, 11, p);
  {
    ScopedOverride budget(capability::kOverrideLoopBudget, "300");
    expect_same_forest(fit_forest<float>(pool, D, true, 11, p), base, "split scans");
  }
  std::vector<float> xf(D.x.begin(), D.x.end());
  auto x = *DeviceArray<float>::from_host(pool, std::span<const float>(xf));
  auto proba = rf::rf_predict_proba<float>(pool, base.fit.model, x, D.n, D.d)->to_host(pool);
  ASSERT_EQ(proba.size(), D.n * 11);
  for (size_t i = 0; i < D.n; ++i) {
    double s = 0;
    for (size_t k = 0; k < 11; ++k) s += proba[i * 11 + k];
    EXPECT_NEAR(s, 1.0, 1e-5);
  }
}

// Regression means: a single tree without bootstrap on all features fits the
// training rows' means per leaf, and its importances follow the signal.
TYPED_TEST(ForestTrainer, RegressionSingleTree) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  const Data D = make_data(800, 4, 2, 4);
  rf::RfParams p;
  p.n_trees = 1, p.max_depth = 6, p.n_bins = 64, p.max_features = 4, p.bootstrap = false;
  auto f = fit_forest<F>(pool, D, false, 0, p);
  std::vector<F> xf(D.x.begin(), D.x.end());
  auto x = *DeviceArray<F>::from_host(pool, std::span<const F>(xf));
  auto pred = rf::rf_predict_reg<F>(pool, f.fit.model, x, D.n, D.d)->to_host(pool);
  auto leaves = rf::predict_leaves<F>(pool, f.fit.model, x.bind(), D.n)->to_host(pool);
  std::vector<double> sum(127, 0.0), cnt(127, 0.0);
  for (size_t i = 0; i < D.n; ++i) sum[leaves[i]] += double(F(D.y[i])), cnt[leaves[i]] += 1;
  double ss_res = 0, ss_tot = 0, mean = 0;
  for (size_t i = 0; i < D.n; ++i) mean += D.y[i] / double(D.n);
  for (size_t i = 0; i < D.n; ++i) {
    EXPECT_NEAR(double(pred[i]), sum[leaves[i]] / cnt[leaves[i]], 1e-4 * (1 + std::fabs(double(pred[i]))));
    ss_res += (D.y[i] - double(pred[i])) * (D.y[i] - double(pred[i]));
    ss_tot += (D.y[i] - mean) * (D.y[i] - mean);
  }
  EXPECT_GT(1 - ss_res / ss_tot, 0.9);
  EXPECT_GT(f.fit.importances[0], F(0.5));
}

// Out-of-bag edge cases: a row in every tree's bag is excluded with the
// warning; with no row scored the score is 0, and a regressor whose scored
// targets are all equal (no positive SS_tot) scores 0 too. The rows that have
// out-of-bag trees follow from the seeded bootstrap counts.
std::string g_warnings;
void capture(log::Level, std::string_view target, std::string_view msg) {
  g_warnings += std::string(target) + ": " + std::string(msg) + "\n";
}
template <class F>
void check_oob_edges(pool::BufferPool& pool, uint64_t seed_both_in_bag, uint64_t seed_one_out) {
  struct Case {
    const char* name;
    size_t n, n_trees;
    uint64_t seed;
  };
  const Case cases[] = {
      {"one row", 1, 3, 5},
      {"two identical rows, one tree, both in its bag", 2, 1, seed_both_in_bag},
      {"two identical rows, one tree, one out of its bag", 2, 1, seed_one_out},
      {"two identical rows, eight trees", 2, 8, 5},
  };
  for (const Case& c : cases)
    for (bool classify : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (classify ? ", classifier" : ", regressor"));
      Data D{c.n, 1, std::vector<double>(c.n, 0.25), std::vector<double>(c.n, 2.5), std::vector<uint32_t>(c.n, 1)};
      rf::RfParams p;
      p.n_trees = c.n_trees, p.max_depth = 2, p.max_features = 1, p.oob_score = true, p.seed = c.seed;
      const auto counts = rf::bootstrap_counts(rf::derive_seeds(c.seed, true, c.n_trees, false, 0).tree, c.n, 1);
      size_t excluded = 0;
      for (size_t i = 0; i < c.n; ++i) {
        bool out_of_bag = false;
        for (size_t t = 0; t < c.n_trees; ++t) out_of_bag |= counts[t * c.n + i] == 0;
        excluded += !out_of_bag;
      }
      g_warnings.clear();
      auto f = fit_forest<F>(pool, D, classify, 2, p);
      ASSERT_TRUE(f.fit.oob_score);
      // Every scored row is predicted right: accuracy 1, but R^2 0 (SS_tot = 0).
      const F want = classify && excluded < c.n ? F(1) : F(0);
      EXPECT_EQ(*f.fit.oob_score, want);
      const std::string text = "zorv_prims::random_forest: random_forest: " + std::to_string(excluded) +
                               " training row(s) had zero out-of-bag trees and were excluded from oob_score_ "
                               "(increase n_estimators or bootstrap variance)\n";
      EXPECT_EQ(g_warnings, excluded > 0 ? text : std::string()) << g_warnings;
    }
}
TEST(ForestTrainer, OutOfBagExclusionsAndNoScoredRow) {
  pool::BufferPool pool(C());
  auto old = log::set_sink(&capture);
  // Seeds for both outcomes of a one-tree bootstrap of two rows.
  std::optional<uint64_t> both, one;
  for (uint64_t seed = 1; seed < 64 && !(both && one); ++seed) {
    const auto counts = rf::bootstrap_counts(rf::derive_seeds(seed, true, 1, false, 0).tree, 2, 1);
    (counts[0] > 0 && counts[1] > 0 ? both : one) = seed;
  }
  ASSERT_TRUE(both && one);
  check_oob_edges<float>(pool, *both, *one);
  check_oob_edges<double>(pool, *both, *one);
  log::set_sink(old);
}

// A forest of stumps that never split: importances all zero.
TEST(ForestTrainer, NoSplitMeansZeroImportances) {
  pool::BufferPool pool(C());
  const Data D = make_data(40, 3, 2, 2);
  rf::RfParams p;
  p.n_trees = 2, p.max_depth = 2, p.max_features = 3, p.min_samples_split = 100;
  auto f = fit_forest<float>(pool, D, true, 2, p);
  for (float v : f.fit.importances) EXPECT_EQ(v, 0.0f);
  // Trees of one leaf: the model holds their roots only.
  EXPECT_EQ(f.fit.model.max_depth, 0u);
  EXPECT_EQ(f.fit.model.total_nodes, 1u);
  for (size_t t = 0; t < 2; ++t) EXPECT_EQ(f.leaf[t], 1);
}

TEST(ForestTrainer, ProfilePrintout) {
  pool::BufferPool pool(C());
  const Data D = make_data(100, 2, 2, 6);
  rf::RfParams p;
  p.n_trees = 2, p.max_depth = 1, p.max_features = 1;
  setenv("RF_PROFILE", "0", 1);
  ::testing::internal::CaptureStderr();
  fit_forest<float>(pool, D, true, 2, p);
  const std::string err = ::testing::internal::GetCapturedStderr();
  unsetenv("RF_PROFILE");
  const char* labels[] = {"edges(host)", "boot+feat(host,overlap)", "init(bin+order+feat)", "L0/hist+split",
                          "L0/partition", "L1/hist+split", "importances(host)", "TOTAL"};
  std::string want = "=== RF_PROFILE \\(sync per phase; totals inflated by the syncs\\) ===\n";
  for (const char* l : labels) {
    std::string e = l;
    for (char ch : std::string("()+/")) {
      size_t at = 0;
      while ((at = e.find(ch, at)) != std::string::npos) e.insert(at, "\\"), at += 2;
    }
    want += std::string(std::strlen(l) < 22 ? 22 - std::strlen(l) : 0, ' ') + e + ": [ 0-9]{4}[0-9]\\.[0-9]{3} ms\n";
  }
  EXPECT_TRUE(std::regex_match(err, std::regex(want))) << err;
  ::testing::internal::CaptureStderr();
  fit_forest<float>(pool, D, true, 2, p);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ForestTrainer, ClassificationEntryRefusals) {
  pool::BufferPool pool(C());
  auto x = *DeviceArray<float>::from_host(pool, std::span<const float>(std::vector<float>(6, 1.0f)));
  rf::RfParams p;
  p.max_features = 1;
  auto msg = [&](std::vector<uint32_t> y, size_t k) {
    auto r = rf::rf_fit_class<float>(pool, x, 6, 1, y, k, p);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(msg({0, 1}, 2), "primitive 'y_idx' shape mismatch: rows(6) * cols(1) = 6 != len(2)");
  EXPECT_EQ(msg({0, 0, 0, 0, 0, 0}, 1), "primitive 'random_forest' needs 2 to 1024 classes, got 1");
  EXPECT_EQ(msg({0, 0, 0, 0, 0, 0}, 1025), "primitive 'random_forest' needs 2 to 1024 classes, got 1025");
  EXPECT_EQ(msg({0, 1, 0, 1, 0, 2}, 2), "primitive 'random_forest' label index 2 of row 5 is out of range for 2 classes");
}

// ---- the model ------------------------------------------------------------------------

TEST(ForestModel, FromPartsAndPredictionChecks) {
  pool::BufferPool pool(C());
  using M = rf::RfModel<float>;
  std::vector<int32_t> sf(6, 0), leaf(6, 1);
  std::vector<float> th(6, 0.0f);
  auto bad = M::from_parts(pool, sf, th, leaf, std::vector<float>(17), 2, 1, 8, 3);
  EXPECT_EQ(bad.error().message(), "primitive 'leaf_dist' shape mismatch: rows(6) * cols(3) = 18 != len(17)");
  EXPECT_EQ(M::from_parts(pool, std::vector<int32_t>(5), th, leaf, std::vector<float>(18), 2, 1, 8, 3).error().message(),
            "primitive 'split_feature' shape mismatch: rows(2) * cols(3) = 6 != len(5)");
  auto m = *M::from_parts(pool, sf, th, leaf, std::vector<float>(18, 0.5f), 2, 1, 8, 3);
  EXPECT_EQ(m.node_decrease.to_host(pool), std::vector<float>(6, 0.0f));
  auto x = *DeviceArray<float>::from_host(pool, std::span<const float>(std::vector<float>(40, 1.0f)));
  auto e = [&](auto r) { return r ? std::string("ok") : r.error().message(); };
  EXPECT_EQ(e(rf::rf_predict_proba<float>(pool, m, x, 5, 8)), "ok");
  EXPECT_EQ(e(rf::rf_predict_reg<float>(pool, m, x, 5, 8)),
            "primitive dimension mismatch (n_values): lhs declares 3, rhs declares 1");
  EXPECT_EQ(e(rf::rf_predict_proba<float>(pool, m, x, 8, 5)),
            "primitive dimension mismatch (n_features): lhs declares 8, rhs declares 5");
  auto empty = *DeviceArray<float>::empty(pool, 0);
  EXPECT_EQ(e(rf::rf_predict_proba<float>(pool, m, empty, 0, 5)),
            "primitive 'xq' has no rows (cols = 5)");
  // Depth 0: one slot per tree, every row at node 0; a regression forest
  // refuses probabilities.
  auto r = *M::from_parts(pool, std::vector<int32_t>{3, 3}, std::vector<float>{1, 1}, std::vector<int32_t>{0, 0},
                          std::vector<float>{2, 4}, 2, 0, 8, 1);
  EXPECT_EQ(r.total_nodes, 1u);
  EXPECT_EQ(rf::rf_predict_reg<float>(pool, r, x, 5, 8)->to_host(pool), std::vector<float>(5, 3.0f));
  EXPECT_EQ(e(rf::rf_predict_proba<float>(pool, r, x, 5, 8)),
            "primitive dimension mismatch (n_values): lhs declares 1, rhs declares 2");
}

// The class shares (or means) a forest predicts for the data's rows.
template <class F>
std::vector<F> predict_rows(pool::BufferPool& pool, const rf::RfModel<F>& m, const DeviceArray<F>& x, const Data& D,
                            bool classify) {
  return (classify ? rf::rf_predict_proba<F>(pool, m, x, D.n, D.d) : rf::rf_predict_reg<F>(pool, m, x, D.n, D.d))
      ->to_host(pool);
}

// A deep fit of a small data set: the levels past the rows hold just their
// nodes, and the growth ends at the first level without a split. Its model
// is laid out at the depth the trees reach, and it is the shallow fit whose
// trees stopped above its last level: the same depth, the same slots, the
// same importances and predictions, bit for bit.
TYPED_TEST(ForestTrainer, DeepFitIsTheShallowFitWhereTheTreesStop) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  const Data D = make_data(300, 4, 3, 17);
  std::vector<F> xf(D.x.begin(), D.x.end());
  auto x = *DeviceArray<F>::from_host(pool, std::span<const F>(xf));
  for (bool classify : {true, false}) {
    rf::RfParams p;
    p.n_trees = 4, p.n_bins = 32, p.max_features = 2, p.min_samples_leaf = 8, p.max_depth = 11;
    const auto shallow = fit_forest<F>(pool, D, classify, 3, p);
    p.max_depth = 16;
    const auto deep = fit_forest<F>(pool, D, classify, 3, p);
    const size_t nv = classify ? 3 : 1, R = shallow.fit.model.max_depth, tn = (size_t(2) << R) - 1;
    ASSERT_LT(R, 11u) << "the trees stop above level 11";
    ASSERT_GT(R, size_t(rf::kModelStartDepth)) << "the fit lays its model out again";
    ASSERT_EQ(deep.fit.model.max_depth, R);
    ASSERT_EQ(deep.fit.model.total_nodes, tn);
    ASSERT_EQ(deep.sf.size(), p.n_trees * tn);
    ASSERT_EQ(deep.dist.size(), p.n_trees * tn * nv);
    // The last level holds a node of some tree, every node of it a leaf.
    bool any = false;
    for (size_t t = 0; t < p.n_trees; ++t)
      for (size_t i = (size_t(1) << R) - 1; i < tn; ++i) {
        ASSERT_EQ(deep.leaf[t * tn + i], 1);
        any = any || deep.dec[t * tn + i] != F(0) || deep.dist[(t * tn + i) * nv] != F(0);
      }
    EXPECT_TRUE(any) << "a node at level " << R;
    expect_same_forest(deep, shallow, "deep vs shallow");
    expect_same_bits(predict_rows(pool, deep.fit.model, x, D, classify),
                     predict_rows(pool, shallow.fit.model, x, D, classify), "predictions");
  }
}

// The model arrays grown through re-layouts, from any first depth (one level
// at a time from the root, from a middle depth, or allocated at max_depth up
// front and brought to the reached depth at the end), equal the fit at
// max_depth = the reached depth whose arrays never move, bit for bit: the
// slots, importances, out-of-bag score and predictions (on the fused walk and
// on leaf lookup).
TYPED_TEST(ForestTrainer, ModelGrownThroughRelayoutsEqualsOneLaidOutUpFront) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  const Data D = make_data(400, 5, 3, 23);
  std::vector<F> xf(D.x.begin(), D.x.end());
  auto x = *DeviceArray<F>::from_host(pool, std::span<const F>(xf));
  struct Case {
    bool classify, bootstrap;
    size_t max_features;
  };
  for (const Case& c : {Case{true, true, 2}, Case{true, false, 5}, Case{false, true, 3}, Case{false, false, 5}}) {
    rf::RfParams p;
    p.n_trees = 5, p.n_bins = 32, p.max_features = c.max_features, p.min_samples_leaf = 2, p.max_depth = 16;
    p.bootstrap = c.bootstrap, p.oob_score = c.bootstrap, p.seed = 5;
    p.start_depth = 16;
    const auto up_front = fit_forest<F>(pool, D, c.classify, 3, p);
    const size_t R = up_front.fit.model.max_depth;
    ASSERT_GT(R, 3u);
    ASSERT_LT(R, 16u);
    rf::RfParams q = p;
    q.max_depth = R, q.start_depth = R;
    const auto fixed = fit_forest<F>(pool, D, c.classify, 3, q);
    ASSERT_EQ(fixed.fit.model.max_depth, R);
    expect_same_forest(up_front, fixed, "up front vs fixed");
    const auto want = predict_rows(pool, fixed.fit.model, x, D, c.classify);
    ASSERT_TRUE(fixed.fit.model.walk_final.handle) << "the fused walk serves these forests";
    expect_same_bits(rf::rf_predict_two_pass<F>(pool, fixed.fit.model, x, D.n)->to_host(pool), want, "leaf lookup");
    for (size_t start : {size_t(0), size_t(1), size_t(3), R - 1}) {
      p.start_depth = start;
      const auto grown = fit_forest<F>(pool, D, c.classify, 3, p);
      ASSERT_EQ(grown.fit.model.max_depth, R) << start;
      ASSERT_EQ(grown.fit.model.total_nodes, (size_t(2) << R) - 1) << start;
      expect_same_forest(grown, fixed, "grown vs fixed");
      expect_same_bits(predict_rows(pool, grown.fit.model, x, D, c.classify), want, "predictions");
    }
    // A binding that holds the arrays at depth R but not deeper: growth from
    // R − 1 stops at R (not at twice the depth); one byte less refuses the
    // level that needs depth R, naming the deepest layout that fits.
    const size_t nv = c.classify ? 3 : 1, dist_bytes = p.n_trees * ((size_t(2) << R) - 1) * nv * sizeof(F);
    p.start_depth = R - 1;
    {
      ScopedOverride lim(capability::kOverrideMaxBinding, std::to_string(dist_bytes));
      const auto tight = fit_forest<F>(pool, D, c.classify, 3, p);
      expect_same_forest(tight, fixed, "grown within the binding");
    }
    {
      ScopedOverride lim(capability::kOverrideMaxBinding, std::to_string(dist_bytes - 1));
      std::vector<F> yf(D.y.begin(), D.y.end());
      auto y = *DeviceArray<F>::from_host(pool, std::span<const F>(yf));
      auto r = c.classify ? rf::rf_fit_class<F>(pool, x, D.n, D.d, D.cls, 3, p)
                          : rf::rf_fit_impl<F>(pool, x, D.n, D.d,
                                               rf::RfTarget<F>{typename rf::RfTarget<F>::Regression{&y}}, p);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), zorv_core::error::PrimError::Kind::TreesTooDeep);
      EXPECT_EQ(r.error().message(), zorv_core::error::PrimError::TreesTooDeep("random_forest", R, R - 1, p.n_trees)
                                         .message());
    }
  }
}

// The level histograms in chunks of one tree's slots (a binding smaller than
// one tree's share), the child-slot scan split over launches (a small loop
// budget): the same forest.
TYPED_TEST(ForestTrainer, SameForestInNodeChunksAndSplitSlotScans) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  const Data D = make_data(300, 4, 3, 19);
  for (bool classify : {true, false}) {
    rf::RfParams p;
    p.n_trees = 2, p.n_bins = 32, p.max_features = 3, p.max_depth = 9;
    const auto base = fit_forest<F>(pool, D, classify, 3, p);
    {
      ScopedOverride lim(capability::kOverrideMaxBinding, "65536");
      const auto plan = rf::plan_fit(D.n, D.d, D.n * D.d, classify, 3, sizeof(F), p);
      ASSERT_TRUE(plan) << plan.error().message();
      ASSERT_LT(plan->levels[6].nodes_chunk, plan->levels[6].cap) << "level 6 in chunks of one tree's slots";
      expect_same_forest(fit_forest<F>(pool, D, classify, 3, p), base, "node chunks");
    }
    {
      ScopedOverride budget(capability::kOverrideLoopBudget, "120");
      expect_same_forest(fit_forest<F>(pool, D, classify, 3, p), base, "split slot scans");
    }
  }
}

// Feature subsets drawn level by level on the host (the ids of all levels pass
// a small binding), the packed levels gathering their slots' ids from those
// of the full width, tree by tree in chunks of one tree's slots: the forest of
// one table for all levels, for classes and regression.
TEST(ForestTrainer, SameForestWithLevelByLevelFeatureDraws) {
  pool::BufferPool pool(C());
  const Data D = make_data(300, 12, 3, 29);
  for (bool classify : {true, false}) {
    rf::RfParams p;
    p.n_trees = 1, p.n_bins = 16, p.max_features = 11, p.max_depth = 8, p.bootstrap = false;
    const auto base = fit_forest<float>(pool, D, classify, 3, p);
    ASSERT_TRUE(rf::plan_fit(D.n, D.d, D.n * D.d, classify, 3, 4, p)->feat_all);
    ScopedOverride lim(capability::kOverrideMaxBinding, "16384");
    const auto plan = rf::plan_fit(D.n, D.d, D.n * D.d, classify, 3, 4, p);
    ASSERT_TRUE(plan) << plan.error().message();
    ASSERT_FALSE(plan->feat_all);
    expect_same_forest(fit_forest<float>(pool, D, classify, 3, p), base, "level-by-level draws");
  }
}

// A node larger than the real loop budget of one invocation, deep enough
// that the level's sizing rules give it one row block: the driver's split of
// the histogram row loop and the partition's block count keep every
// invocation within the device's own limit. Outliers x = 1 … 14 with targets
// 4^x are peeled off one a level; the bulk (x = 0, y = 0) stays in the
// leftmost node down to the last level.
TEST(ForestTrainer, NodesPastTheDeviceLoopBudget) {
  if (capability::loop_budget() == UINT32_MAX) GTEST_SKIP() << "no loop budget on this device";
  pool::BufferPool pool(C());
  const size_t n = 150000, depth = 14;
  Data D{n, 1, std::vector<double>(n, 0.0), std::vector<double>(n, 0.0), std::vector<uint32_t>(n, 0)};
  for (size_t k = 1; k <= depth; ++k) D.x[n / 2 + k] = double(k), D.y[n / 2 + k] = std::ldexp(1.0, int(2 * k));
  rf::RfParams p;
  p.n_trees = 1, p.max_depth = depth, p.n_bins = 16, p.max_features = 1, p.bootstrap = false;
  auto f = fit_forest<double>(pool, D, false, 0, p);
  for (size_t l = 0; l < depth; ++l) {
    const size_t chain = (size_t(1) << l) - 1;
    EXPECT_EQ(f.leaf[chain], 0) << "level " << l;
    EXPECT_EQ(f.leaf[2 * chain + 2], 1) << "level " << l;
    EXPECT_EQ(f.dist[2 * chain + 2], std::ldexp(1.0, int(2 * (depth - l)))) << "level " << l;
  }
  const size_t last = (size_t(1) << depth) - 1;
  EXPECT_EQ(f.leaf[last], 1);
  EXPECT_EQ(f.dist[last], 0.0);
}

}  // namespace
