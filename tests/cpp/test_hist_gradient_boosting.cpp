// The boosting driver: the fit plan's refusals in order, the block rules of
// the histogram gathers and of the raw-score prediction (also under a small
// loop budget), the classification baselines and the model's layout, the
// raw scores of both tree walks beside a host walk of the model's arrays, and
// the probability kernels' exact end values.
#include <gtest/gtest.h>

#include "test_util.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/launch_blocks.hpp"
#include "device/pool.hpp"
#include "kernels/gbt.hpp"
#include "prims/hist_gradient_boosting.hpp"
#include "prims/random_forest.hpp"

using namespace zorv_device;
using abflag::ScopedOverride;
using device_array::DeviceArray;
namespace hgb = zorv_prims::hist_gradient_boosting;
namespace gk = zorv_kernels::gbt;

namespace {

std::string plan_text(size_t n, size_t d, size_t len, size_t k, const hgb::HgbParams& p) {
  auto r = hgb::plan_fit(n, d, len, k, 4, p);
  return r ? std::string("ok") : r.error().message();
}

std::string binding(const char* name, uint64_t bytes, uint64_t limit) {
  return "primitive '" + std::string(name) + "' needs " + std::to_string(bytes) +
         " bytes, more than the device's largest storage binding (" + std::to_string(limit) + " bytes)";
}

std::string needs(const char* rule, const std::string& got) {
  return "primitive 'hist_gradient_boosting' needs " + std::string(rule) + ", got " + got;
}

std::string past_index_limit(const char* name, uint64_t value) {
  return "primitive '" + std::string(name) + "' is " + std::to_string(value) + ", past the 32-bit index limit 4294967295";
}

// The plan's refusal of `rounds` iterations of k trees where at most `most` fit.
std::string too_many(uint64_t rounds, uint64_t most, uint64_t k) {
  return zorv_core::error::PrimError::TooManyTrees("hist_gradient_boosting", rounds, most, k).message();
}

std::string mismatch(const char* name, uint64_t rows, uint64_t cols, uint64_t len) {
  return "primitive '" + std::string(name) + "' shape mismatch: rows(" + std::to_string(rows) + ") * cols(" +
         std::to_string(cols) + ") = " + std::to_string(rows * cols) + " != len(" + std::to_string(len) + ")";
}

TEST(BoostPlan, ChecksInOrder) {
  const hgb::HgbParams ok;
  EXPECT_EQ(plan_text(100, 4, 400, 1, ok), "ok");
  EXPECT_EQ(plan_text(0, 4, 0, 1, ok), "primitive 'x' has no rows (cols = 4)");
  EXPECT_EQ(plan_text(100, 4, 399, 1, ok), mismatch("x", 100, 4, 399));
  struct Case {
    hgb::HgbParams p;
    std::string text;
  };
  auto with = [](auto f) {
    hgb::HgbParams p;
    f(p);
    return p;
  };
  const double sub = std::numeric_limits<double>::denorm_min();
  const std::vector<Case> cases = {
      {with([](auto& p) { p.max_iter = 0, p.n_bins = 1; }), needs("max_iter >= 1", "0")},
      {with([](auto& p) { p.max_depth = 0; }), needs("1 <= max_depth <= 16", "0")},
      {with([](auto& p) { p.max_depth = 17; }), needs("1 <= max_depth <= 16", "17")},
      {with([](auto& p) { p.max_depth = 16, p.n_bins = 256, p.max_iter = 1; }), "ok"},
      {with([](auto& p) { p.n_bins = 257; }), needs("2 <= n_bins <= 256", "257")},
      {with([](auto& p) { p.learning_rate = std::nan(""); }), needs("a finite learning_rate > 0", "NaN")},
      {with([](auto& p) { p.learning_rate = -0.0; }), needs("a finite learning_rate > 0", "-0")},
      {with([&](auto& p) { p.learning_rate = sub; }), "ok"},
      {with([](auto& p) { p.l2_regularization = -1.5; }), needs("a finite l2_regularization >= 0", "-1.5")},
      {with([](auto& p) { p.l2_regularization = -0.0; }), "ok"},
      {with([](auto& p) { p.min_samples_leaf = 0; }), needs("min_samples_leaf >= 1", "0")},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_text(100, 4, 400, 1, c.p), c.text);
}

TEST(BoostPlan, SizeProductsAndBuffersAreRefused) {
  hgb::HgbParams p;
  // n·64 passes u32 first among the products that n alone drives.
  EXPECT_EQ(plan_text(70000000, 1, 70000000, 1, p), past_index_limit("n*blocks", 70000000ull * 64));
  // Refusals that fewer iterations pass are the iterations': the most whose
  // tree arrays (10 trees of 127 slots of 4 bytes an iteration) fit one
  // binding, past the u32 index of the slots as well.
  p.max_iter = 10000000;
  EXPECT_EQ(plan_text(100, 4, 400, 10, p), too_many(10000000, 134217728 / (10 * 127 * 4), 10));
  p.max_iter = 134217728 / (10 * 127 * 4);
  EXPECT_EQ(plan_text(100, 4, 400, 10, p), "ok");
  p.max_iter += 1;
  EXPECT_EQ(plan_text(100, 4, 400, 10, p), too_many(p.max_iter, p.max_iter - 1, 10));
  // Tree arrays past one binding: 100 iterations x 10 classes x depth 16.
  p.max_iter = 100;
  p.max_depth = 16;
  p.n_bins = 4;
  // The tree arrays follow the levels that run: depth 16 plans them at their
  // first depth, and grows them at most to the binding.
  EXPECT_EQ(plan_text(100, 1, 100, 10, p), "ok");
  p.start_depth = 16;
  EXPECT_EQ(plan_text(100, 1, 100, 10, p), too_many(100, 134217728 / (10 * 131071 * 4), 10));
  // The row buffers against a small binding, in their order.
  ScopedOverride o(capability::kOverrideMaxBinding, "40000");
  p = hgb::HgbParams{};
  p.max_iter = 1;
  EXPECT_EQ(plan_text(1000, 40, 40000, 1, p), binding("binned_t", 160000, 40000));
  EXPECT_EQ(plan_text(5000, 2, 10000, 3, p), binding("raw", 60000, 40000));
}

// ---- block rules ---------------------------------------------------------------

TEST(BoostBlocks, PredictionBlocksFollowTheTable) {
  struct Case {
    size_t n_iters, qk, ipb, blocks;
  };
  for (const Case& c : std::vector<Case>{{100, 1000, 1, 100},
                                         {100, 10000, 4, 25},
                                         {10, 100000, 4, 3},
                                         {100, 262144, 100, 1},
                                         {100, 1000000, 100, 1},
                                         {1, 7, 1, 1}}) {
    const hgb::PredictBlocks pb = hgb::predict_blocks(c.qk, c.n_iters);
    EXPECT_EQ(pb.iters_per_block, c.ipb) << c.n_iters << " " << c.qk;
    EXPECT_EQ(pb.n_blocks, c.blocks) << c.n_iters << " " << c.qk;
  }
}

// No histogram invocation walks more loop steps than the budget allows: its
// rows of one launch plus the clearing and storing of its partials.
TEST(BoostBlocks, HistogramBlocksStayInsideTheLoopBudget) {
  for (const char* budget : {"65535", "2000", "600"}) {
    ScopedOverride o(capability::kOverrideLoopBudget, budget);
    const size_t room = zorv_prims::random_forest::loop_room();
    for (size_t n : {size_t(100), size_t(200000), size_t(5000000)})
      for (size_t cols : {size_t(8), size_t(32 * 64), size_t(10000)})
        for (size_t nb : {size_t(16), size_t(64), size_t(256)}) {
          const hgb::HistBlocks hb = hgb::hist_blocks(cols, n, nb, 4);
          const size_t per_block = (n + hb.blocks - 1) / hb.blocks;
          EXPECT_GE(hb.rows_per_launch * hb.launches, per_block) << budget << " " << n << " " << cols << " " << nb;
          const size_t clears = hb.lanes > 0 ? 8 * nb : (hb.fill ? 0 : 4 * nb);
          EXPECT_LE(hb.rows_per_launch + clears, room) << budget << " " << n << " " << cols << " " << nb;
          EXPECT_GE(hb.blocks, 1u);
        }
  }
}

// ---- classification entry and model layout -----------------------------------------------

template <class F>
std::vector<F> baseline_of(const std::vector<uint32_t>& y, size_t n_classes) {
  pool::BufferPool pool(zorv_test::client());
  const size_t n = y.size();
  std::vector<F> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = F(i % 7);
  auto dx = *DeviceArray<F>::from_host(pool, std::span<const F>(x));
  hgb::HgbParams p;
  p.max_iter = 1;
  p.max_depth = 1;
  auto m = hgb::hgb_fit_class<F>(pool, dx, n, 1, y, n_classes, p);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  if (!m) return {};
  const size_t k = n_classes == 2 ? 1 : n_classes;
  EXPECT_EQ(m->k, k);
  EXPECT_EQ(m->split_feature.len, k * 3);
  EXPECT_EQ(m->leaf_value.len, k * 3);
  const auto sf = m->split_feature.to_host(pool);
  const auto th = m->threshold.to_host(pool);
  const auto leaf = m->is_leaf.to_host(pool);
  for (size_t s = 0; s < sf.size(); ++s) {
    if (leaf[s]) {
      EXPECT_EQ(sf[s], 0xFFFFFFFFu);
      EXPECT_EQ(th[s], F(0));
    } else {
      EXPECT_LT(sf[s], 1u);
    }
  }
  return m->baseline.to_host(pool);
}

TEST(BoostClassEntry, BaselinesOfTheClassShares) {
  auto labels = [](std::vector<size_t> counts) {
    std::vector<uint32_t> y;
    for (size_t c = 0; c < counts.size(); ++c) y.insert(y.end(), counts[c], uint32_t(c));
    return y;
  };
  EXPECT_EQ(baseline_of<double>(labels({500, 500}), 2), std::vector<double>{0.0});
  EXPECT_NEAR(baseline_of<double>(labels({250, 750}), 2)[0], std::log(3.0), 1e-15);
  EXPECT_NEAR(baseline_of<double>(labels({999, 1}), 2)[0], std::log(1.0 / 999.0), 1e-14);
  const auto b = baseline_of<double>(labels({200, 100, 100}), 3);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_NEAR(b[0], 0.462098120373297, 1e-12);
  EXPECT_NEAR(b[1], -0.231049060186648, 1e-12);
  EXPECT_NEAR(b[2], -0.231049060186648, 1e-12);
  const auto f = baseline_of<float>(labels({30, 30, 30}), 3);
  EXPECT_EQ(f, (std::vector<float>{0.0f, 0.0f, 0.0f}));
}

TEST(BoostClassEntry, RefusesEmptyClassesAndBadLabels) {
  pool::BufferPool pool(zorv_test::client());
  std::vector<float> x = {0, 1, 2, 3};
  auto dx = *DeviceArray<float>::from_host(pool, std::span<const float>(x));
  const hgb::HgbParams p;
  const std::vector<uint32_t> gap = {0, 2, 0, 2};
  auto r = hgb::hgb_fit_class<float>(pool, dx, 4, 1, gap, 3, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "primitive 'hist_gradient_boosting' class 1 of 3 has no rows");
  const std::vector<uint32_t> high = {0, 1, 5, 1};
  r = hgb::hgb_fit_class<float>(pool, dx, 4, 1, high, 3, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "primitive 'hist_gradient_boosting' label index 5 of row 2 is out of range for 3 classes");
}

// ---- raw-score walks ----------------------------------------------------------------

// The raw scores of the model's own arrays walked on the host: per iteration
// block (the driver's rule) the leaf values of its iterations added one by
// one in increasing iteration, block 0 from baseline[c], the others from 0;
// the blocks then summed in order from 0 when there are several. A walk goes
// left when the value is strictly below the threshold (NaN right) and ends at
// a leaf or at depth max_depth.
template <class F>
std::vector<F> host_raw(pool::BufferPool& pool, const hgb::HgbModel<F>& m, const std::vector<F>& x, size_t q) {
  const auto sf = m.split_feature.to_host(pool);
  const auto th = m.threshold.to_host(pool);
  const auto leaf = m.is_leaf.to_host(pool);
  const auto value = m.leaf_value.to_host(pool);
  const auto base = m.baseline.to_host(pool);
  const size_t k = m.k, d = m.n_features, tn = m.total_nodes;
  const hgb::PredictBlocks pb = hgb::predict_blocks(q * k, m.n_iters);
  std::vector<F> raw(q * k);
  for (size_t r = 0; r < q; ++r)
    for (size_t c = 0; c < k; ++c) {
      F total = F(0);
      for (size_t b = 0; b < pb.n_blocks; ++b) {
        F acc = b == 0 ? base[c] : F(0);
        for (size_t it = b * pb.iters_per_block; it < std::min((b + 1) * pb.iters_per_block, m.n_iters); ++it) {
          const size_t t = (it * k + c) * tn;
          size_t node = 0;
          for (size_t depth = 0; depth < m.max_depth && !leaf[t + node]; ++depth)
            node = x[r * d + sf[t + node]] < th[t + node] ? 2 * node + 1 : 2 * node + 2;
          acc = acc + value[t + node];
        }
        total = pb.n_blocks == 1 ? acc : total + acc;
      }
      raw[r * k + c] = total;
    }
  return raw;
}

template <class F>
bool same_bits(const std::vector<F>& a, const std::vector<F>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(F)) == 0;
}

struct WalkCase {
  size_t classes;  // 0: regression
  size_t iters, depth, min_leaf, q;
  const char* loop_budget;  // nullptr: the device's own
};

// A fitted model on 300 rows of 4 features (some NaN), and q query rows:
// noise with NaNs and infinities, and rows that sit exactly on the root
// thresholds of the first trees.
template <class F>
void check_walks(const WalkCase& wc) {
  pool::BufferPool pool(zorv_test::client());
  const size_t n = 300, d = 4;
  std::vector<F> x = zorv_test::noise<F>(n * d, 11 + wc.iters);
  for (size_t i = 7; i < x.size(); i += 29) x[i] = std::numeric_limits<F>::quiet_NaN();
  auto dx = *DeviceArray<F>::from_host(pool, std::span<const F>(x));
  hgb::HgbParams p;
  p.max_iter = wc.iters;
  p.max_depth = wc.depth;
  p.n_bins = 32;
  p.min_samples_leaf = wc.min_leaf;
  std::optional<hgb::HgbModel<F>> model;
  if (wc.classes == 0) {
    std::vector<F> y(n);
    for (size_t i = 0; i < n; ++i) y[i] = F(std::sin(0.37 * double(i)) + double(x[i * d + 2] > 0 ? 1 : 0));
    auto dy = *DeviceArray<F>::from_host(pool, std::span<const F>(y));
    const double base[1] = {0.25};
    auto m = hgb::hgb_fit_impl<F>(pool, dx, n, d, hgb::HgbTarget::Regression, hgb::HgbY<F>{&dy, nullptr}, base, 0, p);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    model.emplace(std::move(*m));
  } else {
    std::vector<uint32_t> y(n);
    for (size_t i = 0; i < n; ++i) y[i] = uint32_t(i * 7919 % 13 + (x[i * d] > 0 ? 13 : 0)) % uint32_t(wc.classes);
    auto m = hgb::hgb_fit_class<F>(pool, dx, n, d, y, wc.classes, p);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    model.emplace(std::move(*m));
  }
  auto& m = *model;
  ASSERT_TRUE(m.walk.handle) << "the model is packed for the uniform walk";

  std::vector<F> xq = zorv_test::noise<F>(wc.q * d, 5, -1.5, 1.5);
  for (size_t i = 3; i < xq.size(); i += 17) xq[i] = std::numeric_limits<F>::quiet_NaN();
  for (size_t i = 5; i < xq.size(); i += 41) xq[i] = (i & 1) ? std::numeric_limits<F>::infinity() : -std::numeric_limits<F>::infinity();
  const auto sf = m.split_feature.to_host(pool);
  const auto th = m.threshold.to_host(pool);
  for (size_t t = 0; t < std::min<size_t>(m.n_iters * m.k, 40); ++t) {
    const size_t root = t * m.total_nodes;
    if (sf[root] < d) xq[t * d + sf[root]] = th[root];
  }
  auto dq = *DeviceArray<F>::from_host(pool, std::span<const F>(xq));

  std::optional<ScopedOverride> budget;
  if (wc.loop_budget) budget.emplace(capability::kOverrideLoopBudget, wc.loop_budget);
  const std::vector<F> want = host_raw(pool, m, xq, wc.q);
  auto device_raw = [&]() -> std::vector<F> {
    auto r = hgb::hgb_predict_raw<F>(pool, m, dq, wc.q, d);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (!r) return {};
    auto v = r->to_host(pool);
    r->release(pool);
    return v;
  };
  EXPECT_TRUE(same_bits(device_raw(), want)) << "packed walk";
  {
    ScopedOverride arrays("ZORV_HGB_ARRAY_WALK", "1");
    EXPECT_TRUE(same_bits(device_raw(), want)) << "array walk";
  }
  // A model too large to pack keeps only its arrays.
  m.walk.release(pool);
  m.walk_final.release(pool);
  EXPECT_TRUE(same_bits(device_raw(), want)) << "unpacked model";
}

// Query sizes choose the iteration blocks: 140,000 · k scores give two
// blocks of 12 and 11 iterations (walked eight at a time plus a rest),
// 270,000 one block; the small loop budget splits each block's iterations
// over launches of ten. Few rows leaf early (min_leaf 60 of 300).
const WalkCase kWalkCases[] = {
    {0, 23, 6, 20, 140000, nullptr}, {0, 19, 3, 60, 270000, nullptr}, {2, 17, 5, 10, 140000, nullptr},
    {3, 23, 4, 20, 50000, nullptr},  {0, 23, 6, 5, 140000, "100"},    {3, 9, 8, 2, 50000, "100"},
};

TEST(BoostWalk, PackedAndArrayWalksEqualTheHostWalkF32) {
  for (const WalkCase& c : kWalkCases) {
    SCOPED_TRACE(testing::Message() << c.classes << " classes, " << c.iters << " iters, depth " << c.depth);
    check_walks<float>(c);
  }
}

TEST(BoostWalk, PackedAndArrayWalksEqualTheHostWalkF64) {
  if (!capability::feature_enabled(capability::kKindF64)) GTEST_SKIP() << "no float64";
  for (const WalkCase& c : kWalkCases) {
    SCOPED_TRACE(testing::Message() << c.classes << " classes, " << c.iters << " iters, depth " << c.depth);
    check_walks<double>(c);
  }
}

// Packing answers nothing when the layout passes one binding.
TEST(BoostWalk, PackingDeclinesPastTheBinding) {
  pool::BufferPool pool(zorv_test::client());
  const size_t n_trees = 4, depth = 6, tn = (size_t(2) << depth) - 1;
  auto sf = *DeviceArray<uint32_t>::from_host(pool, std::span<const uint32_t>(std::vector<uint32_t>(n_trees * tn, 0)));
  auto leaf = *DeviceArray<uint32_t>::from_host(pool, std::span<const uint32_t>(std::vector<uint32_t>(n_trees * tn, 1)));
  auto th = *DeviceArray<float>::from_host(pool, std::span<const float>(std::vector<float>(n_trees * tn, 0.5f)));
  auto packed = zorv_prims::random_forest::pack_trees<float>(pool, sf.bind(), th.bind(), leaf.bind(), th.bind(),
                                                             n_trees, depth, tn, 3, 1);
  ASSERT_TRUE(packed.has_value());
  EXPECT_TRUE(packed->has_value());
  ScopedOverride small(capability::kOverrideMaxBinding, std::to_string(n_trees * tn * 8 - 4));
  packed = zorv_prims::random_forest::pack_trees<float>(pool, sf.bind(), th.bind(), leaf.bind(), th.bind(), n_trees,
                                                        depth, tn, 3, 1);
  ASSERT_TRUE(packed.has_value());
  EXPECT_FALSE(packed->has_value());
}

// ---- probability kernels --------------------------------------------------------

template <class F>
std::vector<F> binary_proba(const std::vector<F>& raw) {
  pool::BufferPool pool(zorv_test::client());
  auto dr = *DeviceArray<F>::from_host(pool, std::span<const F>(raw));
  const std::vector<F> sentinel(2 * raw.size() + 2, F(7));
  auto dp = *DeviceArray<F>::from_host(pool, std::span<const F>(sentinel));
  const auto g = launch_dims_1d_folded(uint32_t(raw.size()), 256);
  EXPECT_TRUE(gk::gbt_proba_binary<F>(zorv_test::client(), g.count, g.size, dr.bind(), dp.bind(),
                                      uint32_t(raw.size())));
  return dp.to_host(pool);
}

TEST(BoostProba, BinaryEndValuesAreExact) {
  const auto d = binary_proba<double>({0.0, 40.0, -800.0});
  EXPECT_EQ(d, (std::vector<double>{0.5, 0.5, 0.0, 1.0, 1.0, 0.0, 7.0, 7.0}));
  const auto f = binary_proba<float>({0.0f, 20.0f, -100.0f, 0.3f});
  EXPECT_EQ(std::vector<float>(f.begin(), f.begin() + 6), (std::vector<float>{0.5f, 0.5f, 0.0f, 1.0f, 1.0f, 0.0f}));
  EXPECT_EQ(f[6] + f[7], 1.0f);
  EXPECT_EQ(f[8], 7.0f);
}

template <class F>
std::vector<F> multi_proba(const std::vector<F>& raw, uint32_t q, uint32_t k) {
  pool::BufferPool pool(zorv_test::client());
  auto& c = zorv_test::client();
  auto dr = *DeviceArray<F>::from_host(pool, std::span<const F>(raw));
  auto mx = *DeviceArray<F>::empty(pool, q);
  auto se = *DeviceArray<F>::empty(pool, q);
  auto dp = *DeviceArray<F>::empty(pool, size_t(q) * k);
  const auto gq = launch_dims_1d_folded(q, 256), gqk = launch_dims_1d_folded(q * k, 256);
  EXPECT_TRUE(gk::gbt_row_max<F>(c, gq.count, gq.size, dr.bind(), mx.bind(), q, k));
  EXPECT_TRUE(gk::gbt_row_sumexp<F>(c, gq.count, gq.size, dr.bind(), mx.bind(), se.bind(), q, k));
  EXPECT_TRUE(gk::gbt_proba_multi<F>(c, gqk.count, gqk.size, dr.bind(), mx.bind(), se.bind(), dp.bind(), q, k));
  return dp.to_host(pool);
}

TEST(BoostProba, SoftmaxRowsEqualShiftedAndSaturated) {
  // Equal scores, a shifted row, and one score far above the rest (past the
  // underflow of e^(−x) in each width).
  const auto d = multi_proba<double>({2, 2, 2, 2, -1, 0, 1, 2, 0, 800, 0, -5}, 3, 4);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(d[j], 0.25);
  const auto shifted = multi_proba<double>({1000, 1001, 1002, 1003}, 1, 4);
  double sum = 0.0;
  for (int j = 0; j < 4; ++j) {
    EXPECT_NEAR(shifted[j], d[4 + j], 1e-15);
    sum += d[4 + j];
  }
  EXPECT_NEAR(sum, 1.0, 1e-15);
  EXPECT_EQ(std::vector<double>(d.begin() + 8, d.end()), (std::vector<double>{0, 1, 0, 0}));
  const auto f = multi_proba<float>({0, 105, 0, -5}, 1, 4);
  EXPECT_EQ(f, (std::vector<float>{0, 1, 0, 0}));
}

// ---- deep trees ----------------------------------------------------------------------

// A fit on 300 rows of 4 features: regression (classes 0), two or three
// classes; min_samples_leaf 20 leaves room for at most 15 leaves a tree.
template <class F>
hgb::HgbModel<F> fit_small(pool::BufferPool& pool, size_t classes, size_t depth, size_t iters,
                           size_t start_depth = hgb::HgbParams{}.start_depth, size_t min_leaf = 20) {
  const size_t n = 300, d = 4;
  std::vector<F> x = zorv_test::noise<F>(n * d, 23);
  auto dx = *DeviceArray<F>::from_host(pool, std::span<const F>(x));
  hgb::HgbParams p;
  p.max_iter = iters, p.max_depth = depth, p.n_bins = 32, p.min_samples_leaf = min_leaf;
  p.start_depth = start_depth;
  if (classes == 0) {
    std::vector<F> y(n);
    for (size_t i = 0; i < n; ++i) y[i] = F(3 * x[i * d] + x[i * d + 1] * x[i * d + 1] + 0.1 * std::sin(double(i)));
    auto dy = *DeviceArray<F>::from_host(pool, std::span<const F>(y));
    const double base[1] = {0.5};
    auto m = hgb::hgb_fit_impl<F>(pool, dx, n, d, hgb::HgbTarget::Regression, hgb::HgbY<F>{&dy, nullptr}, base, 0, p);
    EXPECT_TRUE(m.has_value()) << m.error().message();
    return std::move(*m);
  }
  std::vector<uint32_t> y(n);
  for (size_t i = 0; i < n; ++i) y[i] = uint32_t((x[i * d] + x[i * d + 1] > 0 ? 1 : 0) + (x[i * d + 2] > 0.5 ? 1 : 0)) % uint32_t(classes);
  auto m = hgb::hgb_fit_class<F>(pool, dx, n, d, y, classes, p);
  EXPECT_TRUE(m.has_value()) << m.error().message();
  return std::move(*m);
}

// Two models' trees equal slot for slot where both have the slot; a slot only
// one of them has (its model laid out deeper) is an empty leaf (leaf value
// −0, what a leaf without rows computes).
template <class F>
void expect_same_trees(pool::BufferPool& pool, const hgb::HgbModel<F>& a, const hgb::HgbModel<F>& b) {
  const auto host = [&](const hgb::HgbModel<F>& m) {
    return std::tuple{m.split_feature.to_host(pool), m.threshold.to_host(pool), m.is_leaf.to_host(pool),
                      m.leaf_value.to_host(pool)};
  };
  const auto [sfa, tha, leafa, lva] = host(a);
  const auto [sfb, thb, leafb, lvb] = host(b);
  const size_t ta = a.total_nodes, tb = b.total_nodes, trees = a.n_iters * a.k;
  ASSERT_EQ(ta, (size_t(2) << a.max_depth) - 1);
  ASSERT_EQ(tb, (size_t(2) << b.max_depth) - 1);
  ASSERT_EQ(trees, b.n_iters * b.k);
  ASSERT_EQ(sfa.size(), trees * ta);
  ASSERT_EQ(sfb.size(), trees * tb);
  const F neg0 = -F(0);
  for (size_t t = 0; t < trees; ++t)
    for (size_t i = 0; i < std::max(ta, tb); ++i) {
      if (i < ta && i < tb) {
        const size_t x = t * ta + i, y = t * tb + i;
        ASSERT_EQ(sfa[x], sfb[y]) << t << " " << i;
        ASSERT_EQ(leafa[x], leafb[y]) << t << " " << i;
        ASSERT_EQ(std::memcmp(&tha[x], &thb[y], sizeof(F)), 0) << t << " " << i;
        ASSERT_EQ(std::memcmp(&lva[x], &lvb[y], sizeof(F)), 0) << t << " " << i;
      } else {
        const bool in_a = i < ta;
        const size_t x = in_a ? t * ta + i : t * tb + i;
        const auto& sf = in_a ? sfa : sfb;
        const auto& leaf = in_a ? leafa : leafb;
        const auto& th = in_a ? tha : thb;
        const auto& lv = in_a ? lva : lvb;
        ASSERT_TRUE(leaf[x] == 1u && sf[x] == 0xFFFFFFFFu && th[x] == F(0) && std::memcmp(&lv[x], &neg0, sizeof(F)) == 0)
            << "an empty leaf at " << t << " " << i;
      }
    }
}

// Depth 16 on 300 rows: the levels past min_samples_leaf's reach hold just
// their nodes, and an iteration's trees stop at the first level without a
// split. The model is laid out at the deepest level the fit ran, not at
// depth 16, and its trees are those of depth 8 where those stopped above
// level 8: the same slots, empty leaves where one model is laid out deeper,
// the same raw scores bit for bit.
template <class F>
void check_deep_is_shallow(size_t classes) {
  pool::BufferPool pool(zorv_test::client());
  const auto shallow = fit_small<F>(pool, classes, 8, 12);
  const auto deep = fit_small<F>(pool, classes, 16, 12);
  ASSERT_LE(shallow.max_depth, 8u);
  ASSERT_LT(deep.max_depth, 16u);
  expect_same_trees(pool, shallow, deep);
  std::vector<F> xq = zorv_test::noise<F>(400 * 4, 5, -1.5, 1.5);
  auto dq = *DeviceArray<F>::from_host(pool, std::span<const F>(xq));
  const auto raw8 = hgb::hgb_predict_raw<F>(pool, shallow, dq, 400, 4)->to_host(pool);
  const auto raw16 = hgb::hgb_predict_raw<F>(pool, deep, dq, 400, 4)->to_host(pool);
  EXPECT_TRUE(same_bits(raw8, raw16));
  EXPECT_TRUE(same_bits(raw16, host_raw(pool, deep, xq, 400)));
}

TEST(BoostDeep, DeepFitIsTheShallowFitWhereTheTreesStop) {
  for (size_t classes : {size_t(0), size_t(2), size_t(3)}) {
    SCOPED_TRACE(testing::Message() << classes << " classes");
    check_deep_is_shallow<float>(classes);
    check_deep_is_shallow<double>(classes);
  }
}

// The tree arrays grown through re-layouts (from the root one level at a
// time, from a middle depth, or allocated at max_depth up front and brought
// to the deepest level run at the end) equal the fit laid out at that depth
// from the start, whose arrays never move: the same slots bit for bit, the
// later iterations' trees reaching deeper than the earlier ones', and the
// same raw scores on both walks.
TEST(BoostDeep, ModelGrownThroughRelayoutsEqualsOneLaidOutUpFront) {
  std::vector<float> xq = zorv_test::noise<float>(200 * 4, 5, -1.5, 1.5);
  bool moved_finished = false;
  for (size_t classes : {size_t(0), size_t(2), size_t(3)}) {
    SCOPED_TRACE(testing::Message() << classes << " classes");
    pool::BufferPool pool(zorv_test::client());
    auto dq = *DeviceArray<float>::from_host(pool, std::span<const float>(xq));
    const auto up_front = fit_small<float>(pool, classes, 16, 6, 16, 4);
    const size_t R = up_front.max_depth;
    ASSERT_GT(R, 3u);
    ASSERT_LT(R, 16u);
    // Where the first iteration's trees stop above the deepest level, later
    // ones went deeper and the re-layouts moved finished trees.
    const auto leaf = up_front.is_leaf.to_host(pool);
    const size_t tn = up_front.total_nodes;
    size_t first_depth = 0;
    for (size_t i = 0; i < tn * up_front.k; ++i)
      if (leaf[i] == 0) first_depth = std::max(first_depth, size_t(std::bit_width(i % tn + 1)));
    moved_finished = moved_finished || first_depth < R;
    const auto fixed = fit_small<float>(pool, classes, 16, 6, R, 4);
    ASSERT_EQ(fixed.max_depth, R);
    expect_same_trees(pool, up_front, fixed);
    const auto want = hgb::hgb_predict_raw<float>(pool, fixed, dq, 200, 4)->to_host(pool);
    EXPECT_TRUE(same_bits(want, host_raw(pool, fixed, xq, 200)));
    for (size_t start : {size_t(0), size_t(2), R - 1}) {
      const auto grown = fit_small<float>(pool, classes, 16, 6, start, 4);
      ASSERT_EQ(grown.max_depth, R) << start;
      expect_same_trees(pool, grown, fixed);
      EXPECT_TRUE(same_bits(hgb::hgb_predict_raw<float>(pool, grown, dq, 200, 4)->to_host(pool), want)) << start;
    }
  }
  EXPECT_TRUE(moved_finished);
}

// A node budget of a few nodes: the levels past it gather their node slots in
// chunks (no sibling subtraction), also the compacted ones; the raw scores
// are those of the model's own trees.
TEST(BoostDeep, LevelsInNodeChunks) {
  for (size_t classes : {size_t(0), size_t(3)}) {
    pool::BufferPool pool(zorv_test::client());
    ScopedOverride lim(capability::kOverrideMaxBinding, "16384");
    const auto plan = hgb::plan_fit(300, 4, 1200, classes == 0 ? 1 : classes, 4, [] {
      hgb::HgbParams p;
      p.max_iter = 2, p.max_depth = 8, p.n_bins = 32, p.min_samples_leaf = 20;
      return p;
    }());
    ASSERT_TRUE(plan) << plan.error().message();
    ASSERT_FALSE(plan->levels[6].single) << "level 6 in chunks";
    ASSERT_TRUE(plan->levels[6].compact);
    const auto m = fit_small<float>(pool, classes, 8, 2);
    std::vector<float> xq = zorv_test::noise<float>(50 * 4, 5, -1.5, 1.5);
    auto dq = *DeviceArray<float>::from_host(pool, std::span<const float>(xq));
    EXPECT_TRUE(same_bits(hgb::hgb_predict_raw<float>(pool, m, dq, 50, 4)->to_host(pool), host_raw(pool, m, xq, 50)));
    // The trees split (the chunks gathered real histograms).
    const auto leaf = m.is_leaf.to_host(pool);
    EXPECT_EQ(leaf[0], 0u);
  }
}

}  // namespace
