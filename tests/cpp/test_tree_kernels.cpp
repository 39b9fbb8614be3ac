// Tree kernels against host loops and the worked examples of their layouts:
// binning (NaN to the top bin, class packing), the set-up kernels, the model
// arrays of both families (empty leaves, re-layout bit for bit), the level
// partition of forest and boosting (random layouts with leaves and repeated
// rows, tree_base, whole-word bins), histograms (atomic = partial = host,
// split row loops, reduction order), split search (scores, first strict
// maximum, leaf rules, payload and decrease, split scans) and prediction
// (leaf walk rules, votes, means, the fused walk bit for bit).
#include <gtest/gtest.h>

#include "test_util.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/launch_blocks.hpp"
#include "device/pool.hpp"
#include "kernels/gbt.hpp"
#include "kernels/tree.hpp"
#include "prims/random_forest.hpp"

using namespace zorv_device;
using device_array::DeviceArray;
using runtime::Binding;
namespace tk = zorv_kernels::tree;
namespace gk = zorv_kernels::gbt;
namespace rf = zorv_prims::random_forest;

namespace {

runtime::Client& C() { return zorv_test::client(); }
constexpr uint32_t kMark = 0xDEADBEEFu;

template <class T>
DeviceArray<T> up(pool::BufferPool& p, const std::vector<T>& v) {
  return *DeviceArray<T>::from_host(p, std::span<const T>(v));
}
LaunchDims G(size_t n) { return launch_dims_1d_folded(uint32_t(n), 256); }

template <class F>
void expect_bits(const std::vector<F>& got, const std::vector<F>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i)
    if (!(std::isnan(got[i]) && std::isnan(want[i])))
      EXPECT_EQ(std::memcmp(&got[i], &want[i], sizeof(F)), 0) << what << " at " << i << ": " << got[i] << " vs " << want[i];
}

template <class F>
class TreeKernels : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(TreeKernels, Widths);

// ---- binning --------------------------------------------------------------------

TYPED_TEST(TreeKernels, BinningLayoutsNanAndPacking) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  const F nan = std::numeric_limits<F>::quiet_NaN(), inf = std::numeric_limits<F>::infinity();
  // Two features (cuts 2.5, 4.5, 6.5 and 0, 1, +inf), three rows.
  const std::vector<F> x = {2.5, -1, 2.4, 0.5, 7, inf, nan, nan, -inf, 1};
  const size_t n = 5, d = 2;
  const std::vector<F> edges = {2.5, 4.5, 6.5, 0, 1, inf};
  auto dx = up(pool, x), de = up(pool, edges);
  auto out = *DeviceArray<uint32_t>::empty(pool, n * d);
  ASSERT_TRUE(tk::rf_bin_features<F>(C(), G(n * d).count, G(n * d).size, dx.bind(), de.bind(), out.bind(), n, d, 3));
  // Value = cut counts its bin; NaN takes the top bin 3; +inf counts an +inf pad.
  EXPECT_EQ(out.to_host(pool), (std::vector<uint32_t>{1, 0, 0, 1, 3, 3, 3, 3, 0, 2}));
  const std::vector<uint32_t> feature_major = {1, 0, 3, 3, 0, 0, 1, 3, 3, 2};
  ASSERT_TRUE(tk::rf_bin_features_t<F>(C(), G(n * d).count, G(n * d).size, dx.bind(), de.bind(), out.bind(), n, d, 3,
                                       0, n));
  EXPECT_EQ(out.to_host(pool), feature_major);
  // In blocks of rows: rows [0, 2), then [2, 5), each written at its place.
  C().fill_u32(out.handle, 0, out.bytes(), kMark);
  for (auto [r0, rows] : {std::pair{0u, 2u}, std::pair{2u, 3u}})
    ASSERT_TRUE(tk::rf_bin_features_t<F>(C(), G(rows * d).count, G(rows * d).size, dx.bind(), de.bind(), out.bind(),
                                         n, d, 3, r0, rows));
  EXPECT_EQ(out.to_host(pool), feature_major);
  auto y = up(pool, std::vector<uint32_t>{3, 0, 1, 2, 1});
  ASSERT_TRUE(tk::rf_bin_features_t_packed<F>(C(), G(n * d).count, G(n * d).size, dx.bind(), de.bind(), y.bind(),
                                              out.bind(), n, d, 3, 0, n));
  auto p = out.to_host(pool);
  EXPECT_EQ(p[0], 3u * 65536 + 1);
  EXPECT_EQ(p[5], 3u * 65536 + 0);
  EXPECT_EQ(p[9], 1u * 65536 + 2);
  C().fill_u32(out.handle, 0, out.bytes(), kMark);
  for (auto [r0, rows] : {std::pair{0u, 4u}, std::pair{4u, 1u}})
    ASSERT_TRUE(tk::rf_bin_features_t_packed<F>(C(), G(rows * d).count, G(rows * d).size, dx.bind(), de.bind(),
                                                y.bind(), out.bind(), n, d, 3, r0, rows));
  EXPECT_EQ(out.to_host(pool), p);
}

// ---- set-up ---------------------------------------------------------------------

TEST(TreeSetup, IotaRootRangesAndBoostingInit) {
  pool::BufferPool pool(C());
  auto order = up(pool, std::vector<uint32_t>(6, kMark));
  ASSERT_TRUE(tk::rf_order_iota(C(), G(6).count, G(6).size, order.bind(), 3, 2));
  EXPECT_EQ(order.to_host(pool), (std::vector<uint32_t>{0, 1, 2, 0, 1, 2}));
  auto ranges = up(pool, std::vector<uint32_t>(8, kMark));
  ASSERT_TRUE(tk::rf_root_ranges(C(), G(2).count, G(2).size, ranges.bind(), 3, 2));
  EXPECT_EQ(ranges.to_host(pool), (std::vector<uint32_t>{0, 3, 0, 3, kMark, kMark, kMark, kMark}));
  auto o2 = up(pool, std::vector<uint32_t>(16, kMark));
  auto r2 = up(pool, std::vector<uint32_t>(8, kMark));
  ASSERT_TRUE(gk::gbt_init_partition(C(), G(15).count, G(15).size, o2.bind(), r2.bind(), 5, 3));
  auto oh = o2.to_host(pool);
  for (uint32_t g = 0; g < 15; ++g) EXPECT_EQ(oh[g], g % 5);
  EXPECT_EQ(oh[15], kMark);
  EXPECT_EQ(r2.to_host(pool), (std::vector<uint32_t>{0, 5, 0, 5, 0, 5, kMark, kMark}));
}

// ---- model arrays ------------------------------------------------------------------

// The model arrays of both families (random_forest::ModelArrays on the
// kernels of tree.hpp and gbt.hpp): made as empty leaves (the forest's payload
// +0 and node_decrease 0, boosting's payload -0 and no node_decrease), laid
// out deeper and shallower with every tree's slots copied bit for bit and the
// new slots empty; a refusing check stops make and relayout before any work.
template <class F, class I>
void check_model_arrays(pool::BufferPool& pool, const tk::ModelKernels& kernels, size_t nv, F empty_payload) {
  const size_t T = 3;
  auto pass = [](size_t, size_t, size_t, size_t) -> zorv_core::error::PrimResult<void> { return {}; };
  auto m = rf::ModelArrays<F, I>::make(pool, kernels, T, nv, 1, pass);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->total_nodes(), 3u);
  ASSERT_EQ(m->node_decrease.has_value(), kernels.decrease);
  // Host images of the arrays: slot s of the current layout.
  struct Image {
    std::vector<I> sf, il;
    std::vector<uint32_t> sb;
    std::vector<F> th, leaf, dec;
  };
  auto empty_image = [&](size_t slots) {
    return Image{std::vector<I>(slots, I(0xFFFFFFFFu)), std::vector<I>(slots, I(1)), std::vector<uint32_t>(slots, 0),
                 std::vector<F>(slots, F(0)),           std::vector<F>(slots * nv, empty_payload),
                 std::vector<F>(kernels.decrease ? slots : 0, F(0))};
  };
  auto expect_image = [&](const Image& want, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(m->split_feature.to_host(), want.sf);
    EXPECT_EQ(m->split_bin.to_host(), want.sb);
    EXPECT_EQ(m->is_leaf.to_host(), want.il);
    expect_bits(m->threshold.to_host(), want.th, "threshold");
    expect_bits(m->leaf.to_host(), want.leaf, "leaf");
    if (kernels.decrease) expect_bits(m->node_decrease->to_host(), want.dec, "node_decrease");
  };
  expect_image(empty_image(T * 3), "made");
  // Trees of distinct contents at depth 1, NaN and -0 thresholds among them.
  Image cur = empty_image(T * 3);
  std::mt19937 rng(7);
  for (size_t s = 0; s < T * 3; ++s) {
    cur.sf[s] = I(rng() % 50), cur.il[s] = I(rng() % 2), cur.sb[s] = rng() % 255;
    cur.th[s] = s == 4 ? std::numeric_limits<F>::quiet_NaN() : s == 5 ? F(-0.0) : F(int(rng() % 1000) - 500) / F(8);
    for (size_t c = 0; c < nv; ++c) cur.leaf[s * nv + c] = F(int(rng() % 1000)) / F(16);
    if (kernels.decrease) cur.dec[s] = F(int(rng() % 1000)) / F(32);
  }
  auto put = [&](const auto& arr, const auto& host) {
    C().write(arr.get().handle, 0, std::as_bytes(std::span(host)));
  };
  put(m->split_feature, cur.sf), put(m->split_bin, cur.sb), put(m->threshold, cur.th), put(m->is_leaf, cur.il);
  put(m->leaf, cur.leaf);
  if (kernels.decrease) put(*m->node_decrease, cur.dec);
  // Re-layout: slot i of tree t moves to t·tn + i where i < min(old, new).
  auto moved = [&](const Image& from, size_t sn, size_t tn) {
    Image to = empty_image(T * tn);
    for (size_t t = 0; t < T; ++t)
      for (size_t i = 0; i < std::min(sn, tn); ++i) {
        const size_t a = t * sn + i, b = t * tn + i;
        to.sf[b] = from.sf[a], to.il[b] = from.il[a], to.sb[b] = from.sb[a], to.th[b] = from.th[a];
        for (size_t c = 0; c < nv; ++c) to.leaf[b * nv + c] = from.leaf[a * nv + c];
        if (kernels.decrease) to.dec[b] = from.dec[a];
      }
    return to;
  };
  ASSERT_TRUE(m->relayout(3));
  EXPECT_EQ(m->depth(), 3u);
  cur = moved(cur, 3, 15);
  expect_image(cur, "deeper");
  ASSERT_TRUE(m->relayout(2));
  cur = moved(cur, 15, 7);
  expect_image(cur, "shallower");
  // A refusing check: nothing is made, nothing laid out.
  auto refuse = [](size_t, size_t depth, size_t, size_t) -> zorv_core::error::PrimResult<void> {
    if (depth > 2) return std::unexpected(zorv_core::error::PrimError::Refused("model", "too deep"));
    return {};
  };
  EXPECT_FALSE((rf::ModelArrays<F, I>::make(pool, kernels, T, nv, 3, refuse)));
  auto small = rf::ModelArrays<F, I>::make(pool, kernels, T, nv, 2, refuse);
  ASSERT_TRUE(small);
  auto r = small->relayout(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), zorv_core::error::PrimError::Refused("model", "too deep").message());
  EXPECT_EQ(small->depth(), 2u);
}

TYPED_TEST(TreeKernels, ModelArraysOfBothFamilies) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  {
    SCOPED_TRACE("forest, three classes");
    check_model_arrays<F, int32_t>(pool, tk::kModel, 3, F(0));
  }
  {
    SCOPED_TRACE("forest, one mean");
    check_model_arrays<F, int32_t>(pool, tk::kModel, 1, F(0));
  }
  {
    SCOPED_TRACE("boosting");
    check_model_arrays<F, uint32_t>(pool, gk::kModel, 1, F(-0.0));
  }
}

// ---- partition --------------------------------------------------------------------

// One level of a partition on the host, as the kernels define it: slot g of
// tree t holds the node at heap index pos[g] (kNone: none). The children of a
// split node go to the next level's slots 2s, 2s + 1 (uncompacted, every
// other slot's children written empty) or, compacted, to 2m, 2m + 1 for the
// m-th split node of its tree (the other slots untouched).
struct PartHost {
  std::vector<uint32_t> blk, ranges_next, pos_next, order_next, child_slot, pair_parent, live;
  // The rows of each tree's split nodes (the forest's child-slot kernel
  // counts them beside `live`).
  std::vector<uint32_t> split_rows;
};
PartHost partition_host(const std::vector<uint32_t>& binned_t, const std::vector<uint32_t>& order,
                        const std::vector<uint32_t>& ranges, const std::vector<uint32_t>& pos,
                        const std::vector<uint32_t>& sf, const std::vector<uint32_t>& sb,
                        const std::vector<uint32_t>& leaf, uint32_t n, uint32_t nodes, uint32_t trees,
                        uint32_t tree_base, uint32_t tn, uint32_t bcount, bool mask, bool compact, uint32_t next_nodes,
                        std::vector<uint32_t> ranges_next, std::vector<uint32_t> pos_next,
                        std::vector<uint32_t> order_next) {
  PartHost h{std::vector<uint32_t>(trees * nodes * bcount), std::move(ranges_next), std::move(pos_next),
             std::move(order_next), std::vector<uint32_t>(trees * nodes, tk::kNone),
             std::vector<uint32_t>(trees * (next_nodes / 2), kMark), std::vector<uint32_t>(trees, 0),
             std::vector<uint32_t>(trees, 0)};
  auto bin = [&](uint32_t w) { return mask ? (w & 0xFFFFu) : w; };
  for (uint32_t g = 0; g < trees * nodes; ++g) {
    const uint32_t t = g / nodes, i = g % nodes;
    const bool split = pos[g] != tk::kNone && !leaf[(tree_base + t) * tn + pos[g]];
    uint32_t q = t * next_nodes + 2 * i;
    if (compact && split) {
      h.child_slot[g] = 2 * h.live[t];
      h.pair_parent[t * (next_nodes / 2) + h.live[t]] = i;
      q = t * next_nodes + 2 * h.live[t]++;
    }
    if (!split) {
      if (!compact) {
        for (int k = 0; k < 4; ++k) h.ranges_next[2 * q + k] = 0;
        h.pos_next[q] = h.pos_next[q + 1] = tk::kNone;
      }
      continue;
    }
    const uint32_t slot = (tree_base + t) * tn + pos[g];
    const uint32_t s = ranges[2 * g], e = ranges[2 * g + 1];
    h.split_rows[t] += e - s;
    const uint32_t chunk = (e - s + bcount - 1) / bcount;
    std::vector<uint32_t> left, right;
    for (uint32_t b = 0; b < bcount; ++b) {
      const uint32_t b0 = s + b * chunk, b1 = std::min(b0 + chunk, e);
      h.blk[g * bcount + b] = uint32_t(left.size());
      for (uint32_t r = b0; r < b1; ++r) {
        const uint32_t row = order[t * n + r];
        (bin(binned_t[sf[slot] * n + row]) <= sb[slot] ? left : right).push_back(row);
      }
    }
    const uint32_t nl = uint32_t(left.size());
    h.ranges_next[2 * q] = s;
    h.ranges_next[2 * q + 1] = s + nl;
    h.ranges_next[2 * q + 2] = s + nl;
    h.ranges_next[2 * q + 3] = e;
    h.pos_next[q] = 2 * pos[g] + 1;
    h.pos_next[q + 1] = 2 * pos[g] + 2;
    for (uint32_t k = 0; k < nl; ++k) h.order_next[t * n + s + k] = left[k];
    for (uint32_t k = 0; k < right.size(); ++k) h.order_next[t * n + s + nl + k] = right[k];
  }
  return h;
}

// Random level layouts (leaves, empty ranges, bootstrap repeats, blocks of
// every fill) through child slots, count, child ranges and scatter, forest
// and boosting, with one slot a node (heap order) and compacted (the nodes
// in the first slots of their tree, the rest empty).
TEST(TreePartition, RandomLevelsMatchHost) {
  pool::BufferPool pool(C());
  std::mt19937 rng(7);
  for (int trial = 0; trial < 16; ++trial) {
    const bool boost = trial % 2 == 1, compact = trial % 4 >= 2;
    const uint32_t n = 37 + trial * 29, d = 3, trees = 1 + trial % 3, level = trial % 4 + (compact ? 2 : 0);
    const uint32_t depth = 6, tn = (2u << depth) - 1, level_base = (1u << level) - 1;
    // Compacted: fewer slots than the level's width, the last ones empty.
    const uint32_t nodes = compact ? 3 + trial % 3 : 1u << level, live_nodes = compact ? nodes - 1 : nodes;
    const uint32_t tree_base = boost ? 2 : 0, model_trees = trees + tree_base;
    const uint32_t bcount = 1 + uint32_t(rng() % 6);
    std::vector<uint32_t> binned(n * d), order(trees * n), ranges(2 * trees * nodes, kMark),
        pos(trees * nodes, tk::kNone);
    for (auto& w : binned) w = (boost ? 0u : (rng() % 5) * 65536u) + rng() % 8;
    std::vector<uint32_t> sf(model_trees * tn, kMark), sb(model_trees * tn, kMark), leaf(model_trees * tn, 0);
    uint32_t most_splits = 0;
    for (uint32_t t = 0; t < trees; ++t) {
      // Rows with repeats, then cut into ascending ranges (some empty).
      for (uint32_t q = 0; q < n; ++q) order[t * n + q] = rng() % n;
      std::vector<uint32_t> cuts = {0, n};
      for (uint32_t k = 1; k < live_nodes; ++k) cuts.push_back(rng() % (n + 1));
      std::sort(cuts.begin(), cuts.end());
      uint32_t h = level_base, splits = 0;
      for (uint32_t i = 0; i < nodes; ++i) {
        const uint32_t g = t * nodes + i;
        if (i >= live_nodes) {
          ranges[2 * g] = ranges[2 * g + 1] = 0;
          continue;
        }
        pos[g] = h;
        h += compact ? 1 + rng() % 2 : 1;
        const uint32_t slot = (tree_base + t) * tn + pos[g];
        ranges[2 * g] = cuts[i];
        ranges[2 * g + 1] = cuts[i + 1];
        leaf[slot] = rng() % 4 == 0;
        sf[slot] = leaf[slot] ? 0xFFFFFFFFu : rng() % d;
        sb[slot] = rng() % 8;
        splits += !leaf[slot];
      }
      most_splits = std::max(most_splits, splits);
    }
    const uint32_t next_nodes = compact ? 2 * most_splits + 2 : 2 * nodes;
    const std::vector<uint32_t> next0(2 * trees * next_nodes, kMark), pnext0(trees * next_nodes, kMark),
        onext0(trees * n, kMark);
    auto want = partition_host(binned, order, ranges, pos, sf, sb, leaf, n, nodes, trees, tree_base, tn, bcount,
                               !boost, compact, next_nodes, next0, pnext0, onext0);
    auto dbin = up(pool, binned), dord = up(pool, order), drng = up(pool, ranges), dpos = up(pool, pos),
         dsf = up(pool, sf), dsb = up(pool, sb), dleaf = up(pool, leaf), dnext = up(pool, next0),
         dpnext = up(pool, pnext0), donext = up(pool, onext0);
    auto dblk = up(pool, std::vector<uint32_t>(trees * nodes * bcount, kMark));
    auto dchild = up(pool, std::vector<uint32_t>(trees * nodes, kMark));
    auto dpair = up(pool, std::vector<uint32_t>(trees * (next_nodes / 2), kMark));
    // The forest keeps two counts a tree: split nodes and their rows.
    auto dlive = up(pool, std::vector<uint32_t>(boost ? trees : 2 * trees, kMark));
    const auto gb = G(trees * nodes * bcount), ga = G(trees * nodes), gt = G(trees);
    const tk::PartitionLevel s{n, nodes, trees, tn, bcount, next_nodes, compact ? 1u : 0u, tree_base};
    const tk::LevelArrays arrays{dbin.bind(), dord.bind(), drng.bind(), dpos.bind(), dchild.bind(),
                                 dsf.bind(),  dsb.bind(),  dleaf.bind(), dblk.bind()};
    if (compact) {
      // The slots in two launches, the count carried between them.
      const uint32_t mid = nodes / 2, pairs = next_nodes / 2;
      for (auto [s0, s1] : {std::pair{0u, mid}, std::pair{mid, nodes}})
        ASSERT_TRUE(boost ? gk::gbt_child_slots(C(), gt.count, gt.size, dpos.bind(), dleaf.bind(), dchild.bind(),
                                                dpair.bind(), dlive.bind(), s, pairs, s0, s1)
                          : tk::rf_child_slots(C(), gt.count, gt.size, dpos.bind(), dleaf.bind(), dchild.bind(),
                                               dpair.bind(), dlive.bind(), drng.bind(), s, pairs, s0, s1));
      EXPECT_EQ(dchild.to_host(pool), want.child_slot) << "trial " << trial;
      EXPECT_EQ(dpair.to_host(pool), want.pair_parent) << "trial " << trial;
      std::vector<uint32_t> live = want.live;
      if (!boost) {
        live.clear();
        for (uint32_t t = 0; t < trees; ++t) live.insert(live.end(), {want.live[t], want.split_rows[t]});
      }
      EXPECT_EQ(dlive.to_host(pool), live) << "trial " << trial;
    }
    // The count and the scatter in 1 to 4 shares of every block.
    const uint32_t parts = 1 + trial % 4;
    auto shares = [&](auto&& launch) {
      for (uint32_t p = 0; p < parts; ++p) {
        tk::PartitionLevel sp = s;
        sp.part = p;
        sp.parts = parts;
        ASSERT_TRUE(launch(sp));
      }
    };
    if (boost) {
      shares([&](const tk::PartitionLevel& sp) { return gk::gbt_count_left_blocks(C(), gb.count, gb.size, arrays, sp); });
      // Counts before the prefix: the left rows of each block.
      auto counts = dblk.to_host(pool);
      for (uint32_t g = 0; g < trees * nodes; ++g) {
        if (pos[g] == tk::kNone || leaf[(tree_base + g / nodes) * tn + pos[g]]) continue;
        uint32_t total = 0;
        for (uint32_t b = 0; b < bcount; ++b) total += counts[g * bcount + b];
        const uint32_t q = compact ? (g / nodes) * next_nodes + want.child_slot[g] : 2 * g;
        EXPECT_EQ(total, want.ranges_next[2 * q + 1] - want.ranges_next[2 * q]);
      }
      ASSERT_TRUE(gk::gbt_child_ranges(C(), ga.count, ga.size, arrays, dnext.bind(), dpnext.bind(), s));
    } else {
      shares([&](const tk::PartitionLevel& sp) { return tk::rf_count_left_blocks(C(), gb.count, gb.size, arrays, sp); });
      ASSERT_TRUE(tk::rf_child_ranges(C(), ga.count, ga.size, arrays, dnext.bind(), dpnext.bind(), s));
    }
    // The blocks' exclusive prefixes of left rows, which the scatter starts from.
    auto blk = dblk.to_host(pool);
    for (uint32_t g = 0; g < trees * nodes; ++g) {
      const bool split = pos[g] != tk::kNone && !leaf[(tree_base + g / nodes) * tn + pos[g]];
      for (uint32_t b = 0; b < bcount; ++b)
        if (split) EXPECT_EQ(blk[g * bcount + b], want.blk[g * bcount + b]) << "trial " << trial;
        else EXPECT_EQ(blk[g * bcount + b], 0u) << "trial " << trial;  // a leaf keeps its zero counts
    }
    shares([&](const tk::PartitionLevel& sp) {
      return boost ? gk::gbt_partition_blocks(C(), gb.count, gb.size, arrays, dnext.bind(), donext.bind(), sp)
                   : tk::rf_partition_blocks(C(), gb.count, gb.size, arrays, dnext.bind(), donext.bind(), sp);
    });
    EXPECT_EQ(dnext.to_host(pool), want.ranges_next) << "trial " << trial;
    EXPECT_EQ(dpnext.to_host(pool), want.pos_next) << "trial " << trial;
    EXPECT_EQ(donext.to_host(pool), want.order_next) << "trial " << trial;
  }
}

// The worked example: range [40, 70), four blocks sending 3, 0, 5, 2 rows
// left; a class-packed word compares by its bin only, a boosting word whole.
TEST(TreePartition, WorkedExampleAndWordTests) {
  pool::BufferPool pool(C());
  const uint32_t n = 80;
  std::vector<uint32_t> bins(n, 9);
  const uint32_t lefts[] = {40, 41, 42, 56, 57, 58, 59, 60, 64, 65};
  for (uint32_t q : lefts) bins[q] = 3u * 65536 + 7;  // left under split bin 7 (class ignored)
  bins[43] = 3u * 65536 + 8;
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  auto dbin = up(pool, bins), dord = up(pool, order), drng = up(pool, std::vector<uint32_t>{40, 70});
  auto dsf = up(pool, std::vector<uint32_t>{0}), dsb = up(pool, std::vector<uint32_t>{7}),
       dleaf = up(pool, std::vector<uint32_t>{0}), dpos = up(pool, std::vector<uint32_t>{0});
  auto dblk = *DeviceArray<uint32_t>::empty(pool, 4);
  auto dnext = *DeviceArray<uint32_t>::empty(pool, 4);
  auto dpnext = *DeviceArray<uint32_t>::empty(pool, 2);
  auto donext = up(pool, std::vector<uint32_t>(n, kMark));
  const tk::PartitionLevel s{n, 1, 1, 1, 4, 2};
  const tk::LevelArrays a{dbin.bind(), dord.bind(), drng.bind(), dpos.bind(), dpos.bind(),
                          dsf.bind(),  dsb.bind(),  dleaf.bind(), dblk.bind()};
  ASSERT_TRUE(tk::rf_count_left_blocks(C(), G(4).count, G(4).size, a, s));
  EXPECT_EQ(dblk.to_host(pool), (std::vector<uint32_t>{3, 0, 5, 2}));
  ASSERT_TRUE(tk::rf_child_ranges(C(), G(1).count, G(1).size, a, dnext.bind(), dpnext.bind(), s));
  EXPECT_EQ(dblk.to_host(pool), (std::vector<uint32_t>{0, 3, 3, 8}));
  EXPECT_EQ(dnext.to_host(pool), (std::vector<uint32_t>{40, 50, 50, 70}));
  EXPECT_EQ(dpnext.to_host(pool), (std::vector<uint32_t>{1, 2}));
  ASSERT_TRUE(tk::rf_partition_blocks(C(), G(4).count, G(4).size, a, dnext.bind(), donext.bind(), s));
  auto on = donext.to_host(pool);
  for (uint32_t k = 0; k < 10; ++k) EXPECT_EQ(on[40 + k], lefts[k]);
  EXPECT_EQ(on[50], 43u);  // right rows keep their order
  EXPECT_EQ(on[69], 69u);
  EXPECT_EQ(on[39], kMark);
  EXPECT_EQ(on[70], kMark);
  // Boosting compares the whole word: 65536 + 7 is not at most 7.
  auto gbin = up(pool, std::vector<uint32_t>{65536u + 7, 7, 8});
  auto gord = up(pool, std::vector<uint32_t>{0, 1, 2});
  auto grng = up(pool, std::vector<uint32_t>{0, 3});
  // tree_base 2 with total_nodes 1: the model arrays are read at slot 2.
  auto gsf = up(pool, std::vector<uint32_t>{9, 9, 0}), gsb = up(pool, std::vector<uint32_t>{0, 0, 7}),
       gleaf = up(pool, std::vector<uint32_t>{1, 1, 0});
  auto gblk = *DeviceArray<uint32_t>::empty(pool, 1);
  auto gpos = up(pool, std::vector<uint32_t>{0});
  const gk::PartitionLevel gs{3, 1, 1, 1, 1, 2, 0, 2};
  const gk::LevelArrays ga{gbin.bind(), gord.bind(), grng.bind(), gpos.bind(), gpos.bind(),
                           gsf.bind(),  gsb.bind(),  gleaf.bind(), gblk.bind()};
  ASSERT_TRUE(gk::gbt_count_left_blocks(C(), G(1).count, G(1).size, ga, gs));
  EXPECT_EQ(gblk.to_host(pool), std::vector<uint32_t>{1});
}

// ---- histograms ---------------------------------------------------------------------

struct HistCase {
  uint32_t n, d, mf, nb, nc, trees, nodes, tree_base;
  std::vector<uint32_t> binned, order, ranges, feat_ids;
};
HistCase hist_case(uint32_t seed, uint32_t nc, bool packed) {
  std::mt19937 rng(seed);
  HistCase h{700, 6, 3, 5, nc, 3, 4, 1, {}, {}, {}, {}};
  const uint32_t model_trees = h.trees + h.tree_base;
  h.binned.resize(h.n * h.d);
  for (auto& w : h.binned) w = (packed ? (rng() % nc) * 65536u : 0u) + rng() % h.nb;
  h.order.resize(model_trees * h.n);
  for (auto& r : h.order) r = rng() % h.n;
  h.ranges.resize(2 * model_trees * h.nodes);
  for (uint32_t t = 0; t < model_trees; ++t) {
    std::vector<uint32_t> cuts = {0, h.n};
    for (uint32_t k = 1; k < h.nodes; ++k) cuts.push_back(rng() % (h.n + 1));
    std::sort(cuts.begin(), cuts.end());
    for (uint32_t i = 0; i < h.nodes; ++i) {
      h.ranges[2 * (t * h.nodes + i)] = cuts[i];
      h.ranges[2 * (t * h.nodes + i) + 1] = cuts[i + 1];
    }
  }
  // Level block at feat_base 5 (after a previous level's ids).
  h.feat_ids.assign(5, kMark);
  for (uint32_t s = 0; s < model_trees * h.nodes; ++s) {
    std::vector<uint32_t> f(h.d);
    std::iota(f.begin(), f.end(), 0u);
    std::shuffle(f.begin(), f.end(), rng);
    h.feat_ids.insert(h.feat_ids.end(), f.begin(), f.begin() + h.mf);
  }
  return h;
}

// Per-bin class counts of the chunk (trees tree_base …), as doubles.
std::vector<double> class_counts_host(const HistCase& h) {
  std::vector<double> out(h.trees * h.nodes * h.mf * h.nb * h.nc, 0.0);
  for (uint32_t c = 0; c < h.trees; ++c)
    for (uint32_t v = 0; v < h.nodes; ++v) {
      const uint32_t t = h.tree_base + c, s = t * h.nodes + v;
      for (uint32_t j = 0; j < h.mf; ++j) {
        const uint32_t g = h.feat_ids[5 + s * h.mf + j];
        for (uint32_t r = h.ranges[2 * s]; r < h.ranges[2 * s + 1]; ++r) {
          const uint32_t w = h.binned[g * h.n + h.order[t * h.n + r]];
          out[(((c * h.nodes + v) * h.mf + j) * h.nb + (w & 0xFFFF)) * h.nc + (w >> 16)] += 1.0;
        }
      }
    }
  return out;
}
std::vector<double> cumulate(std::vector<double> v, size_t nb, size_t ncs) {
  for (size_t m = 0; m < v.size() / (nb * ncs); ++m)
    for (size_t k = 0; k < ncs; ++k)
      for (size_t b = 1; b < nb; ++b) v[(m * nb + b) * ncs + k] += v[(m * nb + b - 1) * ncs + k];
  return v;
}

// The chunk's feature ids start at its first tree's (the case's ids are laid
// out from 5 over all trees).
uint32_t feat_base(const HistCase& h) { return 5 + h.tree_base * h.nodes * h.mf; }

// Whether chunk node slot s of the case holds rows.
bool has_rows(const HistCase& h, size_t s) {
  const size_t g = 2 * (h.tree_base * h.nodes + s);
  return h.ranges[g + 1] > h.ranges[g];
}

// The atomic path and the partial path (one block, several blocks, the row
// loop split over launches) give the host's cumulative counts exactly.
TYPED_TEST(TreeKernels, ClassHistogramsAtomicEqualsPartialEqualsHost) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  const HistCase h = hist_case(3, 3, true);
  const auto want = cumulate(class_counts_host(h), h.nb, h.nc);
  const size_t H = want.size(), cols = h.trees * h.nodes * h.mf;
  auto dbin = up(pool, h.binned), dord = up(pool, h.order), drng = up(pool, h.ranges), dfeat = up(pool, h.feat_ids);
  auto hist = *DeviceArray<F>::empty(pool, H);
  const tk::ChunkShape shape{h.mf, h.nb, h.nc, h.nodes, h.trees, h.tree_base};
  // Nodes without rows are skipped: their columns are never read.
  auto check = [&](const char* what) {
    auto got = hist.to_host(pool);
    for (size_t i = 0; i < H; ++i)
      if (has_rows(h, i / (h.mf * h.nb * h.nc))) ASSERT_EQ(double(got[i]), want[i]) << what << " at " << i;
  };
  {
    auto hu = up(pool, std::vector<uint32_t>(H, kMark));
    ASSERT_TRUE(tk::rf_hist_zero_u32(C(), G(H).count, G(H).size, hu.bind(), uint32_t(H)));
    for (uint32_t ab : {1u, 3u}) {
      if (ab == 3) ASSERT_TRUE(tk::rf_hist_zero_u32(C(), G(H).count, G(H).size, hu.bind(), uint32_t(H)));
      const tk::HistChunk hc{h.n, h.mf, h.nb, h.nc, h.nodes, h.trees, h.tree_base, feat_base(h), ab};
      const auto cubes = rf::launch_cubes_256(ab * h.trees * h.nodes);
      // The row steps (one covers ab·256 positions) in three shares, the
      // largest node's walk two or three steps long: some shares are empty.
      // One workgroup a node stores its slice first (no zeroing needed).
      const uint32_t store = ab == 1 ? 1u : 0u;
      if (store) C().fill_u32(hu.handle, 0, hu.bytes(), kMark);
      for (uint32_t part = 0; part < 3; ++part)
        ASSERT_TRUE(tk::rf_hist_class_atomic(C(), cubes.count, cubes.size, dbin.bind(), dord.bind(), drng.bind(),
                                             dfeat.bind(), hu.bind(), hc, part, 3, part == 0 ? store : 0u));
      const auto gc = G(cols * h.nc);
      ASSERT_TRUE(tk::rf_hist_cum_u32<F>(C(), gc.count, gc.size, hu.bind(), hist.bind(), drng.bind(), shape));
      check(ab == 1 ? "atomic, one workgroup per node" : "atomic, three per node");
    }
  }
  for (uint32_t bh : {1u, 4u}) {
    auto part = *DeviceArray<F>::empty(pool, bh * H);
    const tk::HistChunk hc{h.n, h.mf, h.nb, h.nc, h.nodes, h.trees, h.tree_base, feat_base(h), bh};
    const auto gp = G(bh * cols);
    auto& target = bh == 1 ? hist : part;
    // The row loop in one launch, in three and in 200 (more shares than
    // most walks have steps), the first clearing the slices.
    for (uint32_t parts : {1u, 3u, 200u}) {
      for (uint32_t p = 0; p < parts; ++p)
        ASSERT_TRUE(tk::rf_hist_class_part<F>(C(), gp.count, gp.size, dbin.bind(), dord.bind(), drng.bind(),
                                              dfeat.bind(), target.bind(), hc, p, parts, p == 0 ? 1u : 0u));
      if (bh > 1)
        ASSERT_TRUE(tk::rf_hist_reduce<F>(C(), G(H).count, G(H).size, part.bind(), hist.bind(), drng.bind(),
                                          h.nb * h.nc, uint32_t(cols), bh, shape));
      ASSERT_TRUE(
          tk::rf_hist_cum<F>(C(), G(cols * h.nc).count, G(cols * h.nc).size, hist.bind(), drng.bind(), shape));
      check(bh == 1 ? "partial, one block" : "partial, four blocks");
    }
  }
}

// Regression: per block (positions k, k + bh, …) the count and the sum of y
// in position order, blocks added in ascending order, then the prefix, bit for
// bit.
TYPED_TEST(TreeKernels, RegressionHistogramOrderOfSums) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  const HistCase h = hist_case(5, 2, false);
  const auto yv = zorv_test::noise<F>(h.n, 11, -3.0, 5.0);
  const uint32_t bh = 3;
  const size_t cols = h.trees * h.nodes * h.mf, H = cols * h.nb * 2;
  std::vector<F> want(H, F(0));
  for (uint32_t c = 0; c < h.trees; ++c)
    for (uint32_t v = 0; v < h.nodes; ++v) {
      const uint32_t t = h.tree_base + c, s = t * h.nodes + v;
      for (uint32_t j = 0; j < h.mf; ++j) {
        const uint32_t g = h.feat_ids[5 + s * h.mf + j], m = (c * h.nodes + v) * h.mf + j;
        std::vector<F> part(bh * h.nb * 2, F(0));
        for (uint32_t k = 0; k < bh; ++k)
          for (uint32_t r = h.ranges[2 * s] + k; r < h.ranges[2 * s + 1]; r += bh) {
            const uint32_t row = h.order[t * h.n + r], b = h.binned[g * h.n + row];
            part[(k * h.nb + b) * 2] += F(1);
            part[(k * h.nb + b) * 2 + 1] += yv[row];
          }
        for (uint32_t e = 0; e < h.nb * 2; ++e) {
          F acc = F(0);
          for (uint32_t k = 0; k < bh; ++k) acc += part[k * h.nb * 2 + e];
          want[m * h.nb * 2 + e] = acc;
        }
        for (uint32_t ch = 0; ch < 2; ++ch) {
          F acc = F(0);
          for (uint32_t b = 0; b < h.nb; ++b) {
            acc += want[(m * h.nb + b) * 2 + ch];
            want[(m * h.nb + b) * 2 + ch] = acc;
          }
        }
      }
    }
  auto dbin = up(pool, h.binned), dord = up(pool, h.order), drng = up(pool, h.ranges), dfeat = up(pool, h.feat_ids);
  auto dy = up(pool, yv);
  auto part = *DeviceArray<F>::empty(pool, bh * H);
  auto hist = *DeviceArray<F>::empty(pool, H);
  C().fill_u32(part.handle, 0, part.bytes(), 0u);  // cleared beforehand: every launch continues
  const tk::HistChunk hc{h.n, h.mf, h.nb, 0, h.nodes, h.trees, h.tree_base, feat_base(h), bh};
  const auto gp = G(bh * cols);
  for (uint32_t p = 0; p < 6; ++p)
    ASSERT_TRUE(tk::rf_hist_reg_part<F>(C(), gp.count, gp.size, dbin.bind(), dy.bind(), dord.bind(), drng.bind(),
                                        dfeat.bind(), part.bind(), hc, p, 6, 0));
  const tk::ChunkShape shape{h.mf, h.nb, 2, h.nodes, h.trees, h.tree_base};
  ASSERT_TRUE(tk::rf_hist_reduce<F>(C(), G(H).count, G(H).size, part.bind(), hist.bind(), drng.bind(), h.nb * 2,
                                    uint32_t(cols), bh, shape));
  ASSERT_TRUE(tk::rf_hist_cum<F>(C(), G(cols * 2).count, G(cols * 2).size, hist.bind(), drng.bind(), shape));
  auto got = hist.to_host(pool);
  for (size_t i = 0; i < H; ++i)
    if (!has_rows(h, i / (h.mf * h.nb * 2))) got[i] = want[i];
  expect_bits(got, want, "regression histogram");
}

TYPED_TEST(TreeKernels, ReduceAndCumulativeExamples) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  auto part = up(pool, std::vector<F>{1, 2, 10, 20, 100, 200, 3, 4, 30, 40, 300, 400});
  auto out = up(pool, std::vector<F>(5, F(-9)));
  auto one = up(pool, std::vector<uint32_t>{0, 1});
  ASSERT_TRUE(tk::rf_hist_reduce<F>(C(), G(4).count, G(4).size, part.bind(), out.bind(), one.bind(), 2, 2, 3,
                                    tk::ChunkShape{2, 1, 2, 1, 1, 0}));
  EXPECT_EQ(out.to_host(pool), (std::vector<F>{111, 222, 333, 444, -9}));
  auto h = up(pool, std::vector<F>{2, 3.0, 0, 0.0, 1, -1.5, 7});
  ASSERT_TRUE(tk::rf_hist_cum<F>(C(), G(2).count, G(2).size, h.bind(), one.bind(), tk::ChunkShape{1, 3, 2, 1, 1, 0}));
  EXPECT_EQ(h.to_host(pool), (std::vector<F>{2, 3.0, 2, 3.0, 3, 1.5, 7}));
  // Without ranges every column is summed; with an empty node none is.
  auto h2 = up(pool, std::vector<F>{1, 2, 3, 4});
  ASSERT_TRUE(tk::rf_hist_cum<F>(C(), G(1).count, G(1).size, h2.bind(), Binding{}, tk::ChunkShape{1, 4, 1, 1, 1, 0}));
  EXPECT_EQ(h2.to_host(pool), (std::vector<F>{1, 3, 6, 10}));
  auto none = up(pool, std::vector<uint32_t>{5, 5});
  ASSERT_TRUE(tk::rf_hist_cum<F>(C(), G(1).count, G(1).size, h2.bind(), none.bind(), tk::ChunkShape{1, 4, 1, 1, 1, 0}));
  EXPECT_EQ(h2.to_host(pool), (std::vector<F>{1, 3, 6, 10}));
}

// ---- split search -------------------------------------------------------------------

TYPED_TEST(TreeKernels, NodeStatsAndScoreExamples) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  // Classification: one node, one slot, nb 4, classes 2, cumulative counts
  // class 0: 3 5 5 6, class 1: 0 1 4 4 (interleaved by bin).
  auto hist = up(pool, std::vector<F>{3, 0, 5, 1, 5, 4, 6, 4});
  auto tot = *DeviceArray<F>::empty(pool, 1), mx = *DeviceArray<F>::empty(pool, 1), sq = *DeviceArray<F>::empty(pool, 1);
  auto rows = up(pool, std::vector<uint32_t>{0, 10});
  const tk::ChunkShape one{1, 4, 2, 1, 1, 0};
  ASSERT_TRUE(tk::rf_node_stats<F>(C(), G(1).count, G(1).size, hist.bind(), tot.bind(), mx.bind(), sq.bind(),
                                   rows.bind(), one, 2));
  EXPECT_EQ(tot.to_host(pool)[0], F(10));
  EXPECT_EQ(mx.to_host(pool)[0], F(6));
  EXPECT_EQ(sq.to_host(pool)[0], F(52));
  auto node_total = up(pool, std::vector<F>{10});
  auto scores = *DeviceArray<F>::empty(pool, 3);
  ASSERT_TRUE(tk::rf_split_scores_class<F>(C(), G(3).count, G(3).size, hist.bind(), node_total.bind(), scores.bind(),
                                           rows.bind(), F(2), one));
  expect_bits(scores.to_host(pool), {F(9) / F(3) + F(25) / F(7), F(26) / F(6) + F(10) / F(4), F(-1)}, "class scores");
  // Regression: counts 3 5 9 10, sums 6 8 20 22.
  auto rh = up(pool, std::vector<F>{3, 6, 5, 8, 9, 20, 10, 22});
  ASSERT_TRUE(tk::rf_split_scores_reg<F>(C(), G(3).count, G(3).size, rh.bind(), scores.bind(), rows.bind(), F(2),
                                         tk::ChunkShape{1, 4, 2, 1, 1, 0}));
  expect_bits(scores.to_host(pool), {F(36) / F(3) + F(256) / F(7), F(52), F(-1)}, "regression scores");
  // Negative channel totals never lower the maximum below 0.
  auto neg = up(pool, std::vector<F>{3, -5});
  ASSERT_TRUE(tk::rf_node_stats<F>(C(), G(1).count, G(1).size, neg.bind(), tot.bind(), mx.bind(), sq.bind(),
                                   rows.bind(), tk::ChunkShape{1, 1, 2, 1, 1, 0}, 0));
  EXPECT_EQ(tot.to_host(pool)[0], F(0));
  EXPECT_EQ(mx.to_host(pool)[0], F(3));
  EXPECT_EQ(sq.to_host(pool)[0], F(34));
}

// rf_best_split over prepared statistics and scores: the first strict
// maximum, the leaf rules, the outputs and their sentinels, payloads and
// decreases, the chunk's feature ids from feat_base, the heap slots from
// `pos` (a slot without rows writes nothing), and the scan split over
// launches.
TYPED_TEST(TreeKernels, BestSplitRulesAndOutputs) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  // Chunk of 2 trees from tree_base 8, nodes 4 at level 2 (level_base 3),
  // mf 3, nb 4, classes 3; total_nodes 7.
  const uint32_t nodes = 4, mf = 3, nb = 4, nc = 3, t_chunk = 2, tree_base = 8, tn = 7, lb = 3;
  const uint32_t cn = nodes * t_chunk, nk = mf * (nb - 1);
  std::vector<F> hist(cn * mf * nb * nc, F(0));
  std::vector<F> total(cn), maxc(cn), sqr(cn), scores(cn * nk, F(-1));
  // Node totals at the last bin of slot 0.
  const std::vector<std::vector<F>> counts = {{3, 1, 0}, {2, 2, 0}, {0, 0, 0}, {5, 0, 0},
                                              {1, 1, 1}, {1, 2, 0}, {3, 3, 0}, {1, 3, 0}};
  for (uint32_t s = 0; s < cn; ++s) {
    F t = 0, m = 0, q = 0;
    for (uint32_t c = 0; c < nc; ++c) {
      hist[((s * mf) * nb + nb - 1) * nc + c] = counts[s][c];
      t += counts[s][c];
      m = std::max(m, counts[s][c]);
      q += counts[s][c] * counts[s][c];
    }
    total[s] = t, maxc[s] = m, sqr[s] = q;
  }
  // Node 0: the best score 4 twice (k = 5 and 7): the first wins (slot 1, bin 2).
  scores[0 * nk + 5] = 4, scores[0 * nk + 7] = 4, scores[0 * nk + 1] = 3.5;
  // Node 1: only a zero score: still a split. Node 2: no rows (its scores
  // and histogram are never read). Node 3: pure.
  scores[1 * nk + 0] = 0;
  scores[2 * nk + 4] = 100;
  hist[((2 * mf) * nb + nb - 1) * nc] = 7;
  scores[3 * nk + 2] = 9;
  // Node 4: no valid candidate. Node 5: total 3 < min_split 4. Node 6: fine.
  scores[5 * nk + 1] = 5;
  scores[6 * nk + 8] = 20;
  scores[7 * nk + 3] = 11;
  // feat_ids at feat_base 2 over the forest's trees (10 of them, 4 nodes each).
  std::vector<uint32_t> feat(2 + 10 * nodes * mf);
  for (size_t i = 0; i < feat.size(); ++i) feat[i] = uint32_t(i % 5);
  std::vector<F> edges(5 * (nb - 1));
  for (size_t i = 0; i < edges.size(); ++i) edges[i] = F(0.5) + F(i);
  std::vector<uint32_t> rng_(2 * 10 * nodes, 0), pos(10 * nodes, tk::kNone);
  for (uint32_t s = 0; s < cn; ++s)
    if (s != 2) rng_[2 * (tree_base * nodes + s) + 1] = 1, pos[tree_base * nodes + s] = lb + s % nodes;
  auto dh = up(pool, hist), dt = up(pool, total), dm = up(pool, maxc), dq = up(pool, sqr), ds = up(pool, scores),
       df = up(pool, feat), de = up(pool, edges), dr = up(pool, rng_), dp = up(pool, pos);
  const size_t NT = 10 * tn;
  auto sf = up(pool, std::vector<uint32_t>(NT, kMark)), sb = up(pool, std::vector<uint32_t>(NT, kMark)),
       leaf = up(pool, std::vector<uint32_t>(NT, kMark));
  auto th = up(pool, std::vector<F>(NT, F(-7))), ld = up(pool, std::vector<F>(NT * nc, F(-7))),
       dec = up(pool, std::vector<F>(NT, F(-7)));
  auto bv = *DeviceArray<F>::empty(pool, cn);
  auto bi = *DeviceArray<uint32_t>::empty(pool, cn);
  for (uint32_t per : {nk, 4u, 1u}) {
    const uint32_t feat_base = 2 + tree_base * nodes * mf;
    const tk::BestSplitArgs<F> a{dh.bind(), dt.bind(), dm.bind(), dq.bind(), ds.bind(),   df.bind(), de.bind(),
                                 sf.bind(), sb.bind(), th.bind(), leaf.bind(), ld.bind(), dec.bind(), bv.bind(),
                                 bi.bind(), dr.bind(), dp.bind(), F(4),     F(1),      mf,        nb,
                                 nc,        nc,        nodes,     t_chunk,   tree_base,   feat_base, tn,
                                 0,         1};
    for (uint32_t k0 = 0; k0 < nk; k0 += per)
      ASSERT_TRUE(tk::rf_best_split<F>(C(), G(cn).count, G(cn).size, a, k0, std::min(nk, k0 + per)));
    auto hsf = sf.to_host(pool), hsb = sb.to_host(pool), hleaf = leaf.to_host(pool);
    auto hth = th.to_host(pool), hld = ld.to_host(pool), hdec = dec.to_host(pool);
    auto slot = [&](uint32_t s) { return (tree_base + s / nodes) * tn + lb + s % nodes; };
    const uint32_t want_leaf[] = {0, 0, kMark, 1, 1, 1, 0, 0};
    for (uint32_t s = 0; s < cn; ++s) EXPECT_EQ(hleaf[slot(s)], want_leaf[s]) << "node " << s << " per " << per;
    // Node 0: K = 5 → slot 1, bin 2; feature feat[2 + (8·4 + 0)·3 + 1].
    const uint32_t f0 = feat[2 + (8 * 4 + 0) * 3 + 1];
    EXPECT_EQ(hsf[slot(0)], f0);
    EXPECT_EQ(hsb[slot(0)], 2u);
    EXPECT_EQ(hth[slot(0)], edges[f0 * 3 + 2]);
    EXPECT_EQ(hdec[slot(0)], F(4) - F(10) / F(4));  // 1.5: the node's weighted Gini
    EXPECT_EQ(hld[slot(0) * nc + 0], F(0.75));
    EXPECT_EQ(hld[slot(0) * nc + 1], F(0.25));
    EXPECT_EQ(hld[slot(0) * nc + 2], F(0));
    // Node 6 (tree 9, node 2) reads feat_ids of global tree 9.
    EXPECT_EQ(hsf[slot(6)], feat[2 + (9 * 4 + 2) * 3 + 2]);
    // Leaves: sentinels, zero decrease, payload still written.
    for (uint32_t s : {3u, 4u, 5u}) {
      EXPECT_EQ(hsf[slot(s)], 0xFFFFFFFFu);
      EXPECT_EQ(hsb[slot(s)], 0u);
      EXPECT_EQ(hth[slot(s)], F(0));
      EXPECT_EQ(hdec[slot(s)], F(0));
    }
    EXPECT_EQ(hld[slot(3) * nc], F(1));
    // The slot without rows: nothing written.
    EXPECT_EQ(hsf[slot(2)], kMark);
    EXPECT_EQ(hth[slot(2)], F(-7));
    EXPECT_EQ(hld[slot(2) * nc], F(-7));
    // Slots outside the launch are untouched.
    EXPECT_EQ(hleaf[0], kMark);
    EXPECT_EQ(hleaf[slot(0) - 1], kMark);
  }
  // Regression payload and decrease: targets 1, 1, 4, 4 (count 4, sum 10),
  // split score 34; force_leaf makes the node a leaf with its mean, which
  // mean_scale multiplies (the decrease stays in the histogram's units).
  auto rh = up(pool, std::vector<F>{0, 0, 4, 10});
  auto rt = up(pool, std::vector<F>{4}), rs = up(pool, std::vector<F>{34});
  auto rf0 = up(pool, std::vector<uint32_t>{0});
  auto r4 = up(pool, std::vector<uint32_t>{0, 4});
  for (auto [force, scale] : {std::pair{0u, F(1)}, std::pair{1u, F(1)}, std::pair{0u, F(0.25)}}) {
    const tk::BestSplitArgs<F> a{rh.bind(), rt.bind(), rt.bind(), rt.bind(),   rs.bind(), rf0.bind(), de.bind(),
                                 sf.bind(), sb.bind(), th.bind(), leaf.bind(), ld.bind(), dec.bind(), bv.bind(),
                                 bi.bind(), r4.bind(), rf0.bind(), F(2),       scale,     1,          2,
                                 2,         1,         1,          1,          0,         0,          tn,
                                 force,     0};
    ASSERT_TRUE(tk::rf_best_split<F>(C(), G(1).count, G(1).size, a, 0, 1));
    EXPECT_EQ(leaf.to_host(pool)[0], force);
    EXPECT_EQ(ld.to_host(pool)[0], F(2.5) * scale);
    EXPECT_EQ(dec.to_host(pool)[0], force ? F(0) : F(9));
  }
}

// ---- prediction ---------------------------------------------------------------------

// A forest of 3 trees of depth 2 over 2 features, written by hand.
template <class F>
rf::RfModel<F> small_model(pool::BufferPool& pool, size_t nv) {
  const F nan = std::numeric_limits<F>::quiet_NaN();
  // Tree 0: root splits f0 < 1; left child leaf; right child splits f1 < 0
  // (a path of two internal nodes ends on a node of depth 2 that is no leaf).
  // Tree 1: a root leaf (is_leaf 2). Tree 2: root f1 < NaN (always right), then f0 < 5.
  std::vector<int32_t> sf = {0, -1, 1, 0, 0, 0, 0, /**/ 7, 7, 7, 7, 7, 7, 7, /**/ 1, 7, 0, 7, 7, 7, 7};
  std::vector<F> th = {1, 0, 0, 0, 0, 0, 0, /**/ 0, 0, 0, 0, 0, 0, 0, /**/ nan, 0, 5, 0, 0, 0, 0};
  std::vector<int32_t> leaf = {0, 1, 0, 1, 1, 0, 0, /**/ 2, 1, 1, 1, 1, 1, 1, /**/ 0, 1, 0, 1, 1, 1, 1};
  std::vector<F> dist(21 * nv);
  for (size_t i = 0; i < dist.size(); ++i) dist[i] = F(0.125) * F(i % 13) + F(i / 13);
  return *rf::RfModel<F>::from_parts(pool, sf, th, leaf, dist, 3, 2, 2, nv);
}

TYPED_TEST(TreeKernels, LeafWalkRulesAndFusedEqualsTwoPass) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  const F nan = std::numeric_limits<F>::quiet_NaN();
  // Rows: below / equal to / NaN at the root threshold, and on to the right.
  const std::vector<F> x = {0.5, 9, 1, -1, 1, 0, nan, 3, 7, -2, 4.99, 1};
  const size_t q = 6;
  auto dx = up(pool, x);
  for (size_t nv : {size_t(1), size_t(3), size_t(11)}) {
    auto m = small_model<F>(pool, nv);
    auto leaves = *rf::predict_leaves<F>(pool, m, dx.bind(), q);
    auto lv = leaves.to_host(pool);
    // Tree 0: 0.5 → 1; 1 (equal) → right 2, f1 −1 < 0 → 5; 1, 0 → 6 (equal goes
    // right); NaN → 2, 3 ≥ 0 → 6; 7 → 2, −2 → 5; 4.99 → 2, 1 → 6.
    EXPECT_EQ(std::vector<uint32_t>(lv.begin(), lv.begin() + 6), (std::vector<uint32_t>{1, 5, 6, 6, 5, 6}));
    for (size_t r = 0; r < q; ++r) EXPECT_EQ(lv[q + r], 0u);  // a root leaf
    // Tree 2: right at the NaN threshold, then f0 < 5: 0.5, 1, 1 → 5; NaN → 6; 7 → 6; 4.99 → 5.
    EXPECT_EQ(std::vector<uint32_t>(lv.begin() + 12, lv.end()), (std::vector<uint32_t>{5, 5, 5, 6, 6, 5}));
    auto two = *rf::rf_predict_two_pass<F>(pool, m, dx, q);
    const auto want = two.to_host(pool);
    // Host means of the reached payloads, trees in order.
    auto dist = m.leaf_dist.to_host(pool);
    for (size_t r = 0; r < q; ++r)
      for (size_t j = 0; j < nv; ++j) {
        F s = F(0);
        for (size_t t = 0; t < 3; ++t) s += dist[(t * 7 + lv[t * q + r]) * nv + j];
        EXPECT_EQ(want[r * nv + j], s / F(3));
      }
    auto got = nv == 1 ? *rf::rf_predict_reg<F>(pool, m, dx, q, 2) : *rf::rf_predict_proba<F>(pool, m, dx, q, 2);
    expect_bits(got.to_host(pool), want, "prediction");
  }
}

// Random forests with leaves at every depth, more trees than one side-by-side
// group of the fused walk and a remainder, query values on the thresholds and
// NaN: the fused path gives the two-pass bits.
TYPED_TEST(TreeKernels, FusedWalkEqualsTwoPassOnRandomForests) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  std::mt19937 rng(17);
  const size_t T = 13, D = 5, TN = (2u << D) - 1, d = 4, q = 700;
  std::vector<int32_t> sf(T * TN), leaf(T * TN, 0);
  std::vector<F> th(T * TN);
  for (size_t t = 0; t < T; ++t)
    for (size_t i = 0; i < TN; ++i) {
      const size_t s = t * TN + i;
      const bool below_leaf = i > 0 && leaf[t * TN + (i - 1) / 2] != 0;
      leaf[s] = (i >= (1u << D) - 1 || below_leaf || rng() % 5 == 0) ? 1 : 0;
      sf[s] = leaf[s] ? -1 : int32_t(rng() % d);
      th[s] = F(int(rng() % 9) - 4) * F(0.25);
    }
  std::vector<F> x(q * d);
  for (auto& v : x) v = rng() % 17 == 0 ? std::numeric_limits<F>::quiet_NaN() : F(int(rng() % 9) - 4) * F(0.25);
  auto dx = up(pool, x);
  for (size_t nv : {size_t(1), size_t(3)}) {
    std::vector<F> dist(T * TN * nv);
    for (auto& v : dist) v = F(rng() % 1000) / F(7);
    auto m = *rf::RfModel<F>::from_parts(pool, sf, th, leaf, dist, T, D, d, nv);
    ASSERT_TRUE(m.walk_final.handle);
    const auto want = rf::rf_predict_two_pass<F>(pool, m, dx, q)->to_host(pool);
    auto got = nv == 1 ? *rf::rf_predict_reg<F>(pool, m, dx, q, d) : *rf::rf_predict_proba<F>(pool, m, dx, q, d);
    expect_bits(got.to_host(pool), want, "fused walk");
    // Trees over several launches (9 and 4 under this budget).
    abflag::ScopedOverride budget(capability::kOverrideLoopBudget, "100");
    auto split = nv == 1 ? *rf::rf_predict_reg<F>(pool, m, dx, q, d) : *rf::rf_predict_proba<F>(pool, m, dx, q, d);
    expect_bits(split.to_host(pool), want, "fused walk over tree ranges");
    expect_bits(rf::rf_predict_two_pass<F>(pool, m, dx, q)->to_host(pool), want, "votes over tree ranges");
  }
}

}  // namespace
