// The boosting trainer: set-up (bin edges and both bin layouts, the raw
// scores from the baselines, the buffers every iteration reuses, the model
// arrays), then per iteration the gradients and the levels of its k trees
// (histograms, split search, leaf values added to the raw scores, row
// partition), and the finish (the model arrays at the deepest level run, the
// packed walk); and the classification entry with its labels and baselines.
// Every launch of the fit is queued on the one compute client; past the
// read-back of x for the bin edges, the fit waits only on deep packed levels,
// for their split counts.
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "core/float_cast.hpp"
#include "core/format.hpp"
#include "kernels/gbt.hpp"
#include "kernels/tree.hpp"
#include "prims/hist_gradient_boosting.hpp"
#include "prims/random_forest.hpp"
#include "prims/tree_model.hpp"

namespace zorv_prims::hist_gradient_boosting {

namespace gk = zorv_kernels::gbt;
namespace tk = zorv_kernels::tree;
namespace rf = zorv_prims::random_forest;
using device_array::ScopedArray;

namespace {

constexpr uint32_t kWidth = 256;
// A compacted level wider than this (slots a tree) is laid out with just its
// nodes, read back, even where the wait cannot end the iteration early.
constexpr size_t kReadBackSlots = 64;

size_t ceil_div(size_t a, size_t b) { return a / b + (a % b != 0); }
LaunchDims over(size_t count) { return launch_dims_1d_folded(uint32_t(count), kWidth); }
uint32_t u32(size_t v) { return uint32_t(v); }

// ---- the trainer's phases -------------------------------------------------------
//
// hgb_fit_impl runs them in order: bin_rows, init_raw_scores,
// acquire_buffers, model_arrays, then per iteration compute_gradients,
// Trainer::reset_partition and Trainer::grow_trees (per level
// Trainer::level: split_level, add_leaf_values, compact_next_level and
// partition_rows), and the finish: the model arrays laid out at the deepest
// level run and assemble_model.

// What every phase of one fit reads: the fit's pool, plan, profiler, inputs
// and sizes (T trees of the whole fit, k of an iteration, D levels below the
// root).
template <class F>
struct FitContext {
  BufferPool& pool;
  runtime::Client& client;
  const HgbPlan& plan;
  const HgbParams& p;
  HgbProf& prof;
  const DeviceArray<F>& x;
  HgbTarget loss;
  const HgbY<F>& y;
  size_t n, d, nb, k, D, T;
};

// The plan of a kernel over blocks of the fit's n rows, `per_row` units a
// row (every row computed alike whatever block holds it).
template <class F>
BlockPlan row_plan(const FitContext<F>& c, const runtime::KernelDef& kernel, double per_row) {
  return BlockPlan{.kernel = kernel, .elem = runtime::elem_of<F>(), .items = c.n, .work = per_item(per_row)};
}

// The bin edges and both bin layouts of x (row-major for the histograms,
// feature-major for the partition), and the power of two that scales the
// squared-error gradients.
template <class F>
struct BinnedRows {
  ScopedArray<F> edges;
  ScopedArray<uint32_t> binned, binned_t;
  double g_scale;
};

// Bin edges from the host copy of x, then both bin layouts. The
// squared-error gradients are scaled by a power of two where their sums
// could overflow (targets within about 1/n of F's largest square root).
template <class F>
PrimResult<BinnedRows<F>> bin_rows(const FitContext<F>& c) {
  auto& pool = c.pool;
  auto& client = c.client;
  const size_t n = c.n, d = c.d, nb = c.nb;
  double g_scale = 1.0;
  auto edges_up = [&]() -> PrimResult<ScopedArray<F>> {
    ZORV_TRY(const std::vector<F> xh, c.x.read(pool, kPrim));
    if (c.loss == HgbTarget::Regression) {
      ZORV_TRY(const std::vector<F> yh, c.y.values->read(pool, kPrim));
      g_scale = rf::sum_scale<F>(yh, n);
    }
    const std::vector<F> cuts = rf::compute_edges<F>(xh, n, d, nb, capability::cpu_launch_units());
    return ScopedArray<F>::from_host(pool, cuts);
  }();
  if (!edges_up) return std::unexpected(edges_up.error());
  ScopedArray<F> edges = std::move(*edges_up);
  const size_t wpr = gk::words_per_row(d);
  ZORV_TRY(auto binned, ScopedArray<uint32_t>::empty(pool, n * wpr));
  ZORV_TRY(auto binned_t, ScopedArray<uint32_t>::empty(pool, n * d));
  // Both binnings in blocks of rows (two units a row's feature: its search
  // over the edges).
  ZORV_CHECK(for_blocks(client, row_plan(c, gk::GbtBinPackedInfo, double(2 * d)), [&](const Block& b) {
    const size_t r0 = b.first, rows = b.count;
    const auto g = over(rows * wpr);
    return gk::gbt_bin_packed<F>(client, g.count, g.size, c.x.bind(r0 * d, rows * d), edges.bind(),
                                 binned.bind(r0 * wpr, rows * wpr), u32(rows), u32(d), u32(nb - 1));
  }));
  ZORV_CHECK(for_blocks(client, row_plan(c, tk::RfBinFeaturesTInfo, double(2 * d)), [&](const Block& b) {
    const auto g = over(b.count * d);
    return tk::rf_bin_features_t<F>(client, g.count, g.size, c.x.bind(), edges.bind(), binned_t.bind(), u32(n), u32(d),
                                    u32(nb - 1), u32(b.first), u32(b.count));
  }));
  c.prof.lap(client, "edges+bin");
  return BinnedRows<F>{std::move(edges), std::move(binned), std::move(binned_t), g_scale};
}

// The baselines on the device (they go to the model) and the raw scores they
// start from: raw[r·k + c] = baseline[c].
template <class F>
struct RawScores {
  ScopedArray<F> baseline;
  ScopedArray<F> raw;
};

template <class F>
PrimResult<RawScores<F>> init_raw_scores(const FitContext<F>& c, std::span<const double> baseline) {
  std::vector<F> base_f(baseline.size());
  for (size_t j = 0; j < c.k; ++j) base_f[j] = zorv_core::float_cast::f64_to_host<F>(baseline[j]);
  ZORV_TRY(auto base_dev, ScopedArray<F>::from_host(c.pool, std::span<const F>(base_f)));
  ZORV_TRY(auto raw, ScopedArray<F>::empty(c.pool, c.n * c.k));
  const size_t k = c.k;
  ZORV_CHECK(for_blocks(c.client, row_plan(c, gk::GbtInitRawInfo, double(k)), [&](const Block& b) {
    const auto g = over(b.count * k);
    return gk::gbt_init_raw<F>(c.client, g.count, g.size, base_dev.bind(), raw.bind(b.first * k, b.count * k),
                               u32(b.count), u32(k));
  }));
  return RawScores<F>{std::move(base_dev), std::move(raw)};
}

// The buffers every iteration reuses: gradients and hessians (with the
// softmax staging of the Multi loss), the row orders of this level and the
// next, and the level's slots: ranges and heap indices, for this level and
// the next; on compacted levels also each split node's child slot, each
// child pair's parent and each tree's count of split nodes.
template <class F>
struct FitBuffers {
  ScopedArray<F> g, h;
  std::optional<ScopedArray<F>> row_max, row_sumexp;
  ScopedArray<uint32_t> order_a, order_b, ranges_a, ranges_b, pos_a, pos_b;
  std::optional<ScopedArray<uint32_t>> child_slot, pair_parent, live;
};

template <class F>
PrimResult<FitBuffers<F>> acquire_buffers(const FitContext<F>& c) {
  auto& pool = c.pool;
  const size_t n = c.n, k = c.k, cap_max = c.plan.cap_max;
  ZORV_TRY(auto g, ScopedArray<F>::empty(pool, n * k));
  ZORV_TRY(auto h, ScopedArray<F>::empty(pool, n * k));
  std::optional<ScopedArray<F>> row_max, row_sumexp;
  if (c.loss == HgbTarget::Multi) {
    ZORV_TRY(auto a, ScopedArray<F>::empty(pool, n));
    ZORV_TRY(auto b, ScopedArray<F>::empty(pool, n));
    row_max.emplace(std::move(a));
    row_sumexp.emplace(std::move(b));
  }
  ZORV_TRY(auto order_a, ScopedArray<uint32_t>::empty(pool, n * k));
  ZORV_TRY(auto order_b, ScopedArray<uint32_t>::empty(pool, n * k));
  ZORV_TRY(auto ranges_a, ScopedArray<uint32_t>::empty(pool, 2 * k * cap_max));
  ZORV_TRY(auto ranges_b, ScopedArray<uint32_t>::empty(pool, 2 * k * cap_max));
  ZORV_TRY(auto pos_a, ScopedArray<uint32_t>::empty(pool, k * cap_max));
  ZORV_TRY(auto pos_b, ScopedArray<uint32_t>::empty(pool, k * cap_max));
  std::optional<ScopedArray<uint32_t>> child_slot, pair_parent, live;
  if (c.plan.any_compact) {
    ZORV_TRY(auto s, ScopedArray<uint32_t>::empty(pool, k * cap_max));
    ZORV_TRY(auto q, ScopedArray<uint32_t>::empty(pool, k * std::max<size_t>(cap_max / 2, 1)));
    ZORV_TRY(auto v, ScopedArray<uint32_t>::empty(pool, k));
    child_slot.emplace(std::move(s));
    pair_parent.emplace(std::move(q));
    live.emplace(std::move(v));
  }
  return FitBuffers<F>{std::move(g),          std::move(h),           std::move(row_max), std::move(row_sumexp),
                       std::move(order_a),    std::move(order_b),     std::move(ranges_a), std::move(ranges_b),
                       std::move(pos_a),      std::move(pos_b),       std::move(child_slot),
                       std::move(pair_parent), std::move(live)};
}

// The model arrays of all the fit's trees laid out at depth ma.depth()
// (ma.total_nodes() slots a tree), every slot an empty leaf until its level
// writes it (tree_model::ModelArrays). They start at the first depth and are
// laid out again deeper (tree_model::grow_depth) before a level past them
// runs, and at the end at the deepest level run; the earlier iterations'
// trees go with them.
template <class F>
using BoostArrays = tree_model::ModelArrays<F, uint32_t>;

template <class F>
PrimResult<BoostArrays<F>> model_arrays(const FitContext<F>& c) {
  auto checked = [](size_t n_trees, size_t to, size_t, size_t elem_bytes) {
    return check_model(n_trees, to, elem_bytes);
  };
  return BoostArrays<F>::make(c.pool, gk::kModel, c.T, 1, std::min(c.p.start_depth, c.D), +checked);
}

// The loss gradients and hessians of every row and raw-score column from the
// current raw scores (the softmax over a row's columns for the Multi loss).
template <class F>
PrimResult<void> compute_gradients(const FitContext<F>& c, const ScopedArray<F>& raw, FitBuffers<F>& b,
                                   double g_scale) {
  auto& client = c.client;
  const size_t k = c.k;
  // Every kernel in blocks of rows (a row's k columns, k units).
  auto rows_of = [](const ScopedArray<F>& a, const Block& r, size_t per) { return a.bind(r.first * per, r.count * per); };
  switch (c.loss) {
    case HgbTarget::Regression:
      ZORV_CHECK(for_blocks(client, row_plan(c, gk::GbtGradRegInfo, 1.0), [&](const Block& r) {
        const auto g = over(r.count);
        return gk::gbt_grad_reg<F>(client, g.count, g.size, rows_of(raw, r, 1), c.y.values->bind(r.first, r.count),
                                   rows_of(b.g, r, 1), rows_of(b.h, r, 1), u32(r.count),
                                   zorv_core::float_cast::f64_to_host<F>(g_scale));
      }));
      break;
    case HgbTarget::Binary:
      ZORV_CHECK(for_blocks(client, row_plan(c, gk::GbtGradBinaryInfo, 1.0), [&](const Block& r) {
        const auto g = over(r.count);
        return gk::gbt_grad_binary<F>(client, g.count, g.size, rows_of(raw, r, 1), c.y.values->bind(r.first, r.count),
                                      rows_of(b.g, r, 1), rows_of(b.h, r, 1), u32(r.count));
      }));
      break;
    case HgbTarget::Multi:
      if (!b.row_max || !b.row_sumexp) zorv_core::error::panic("softmax staging buffers exist for the Multi target");
      ZORV_CHECK(for_blocks(client, row_plan(c, gk::GbtRowMaxInfo, double(k)), [&](const Block& r) {
        const auto g = over(r.count);
        return gk::gbt_row_max<F>(client, g.count, g.size, rows_of(raw, r, k), rows_of(*b.row_max, r, 1),
                                  u32(r.count), u32(k));
      }));
      ZORV_CHECK(for_blocks(client, row_plan(c, gk::GbtRowSumexpInfo, double(k)), [&](const Block& r) {
        const auto g = over(r.count);
        return gk::gbt_row_sumexp<F>(client, g.count, g.size, rows_of(raw, r, k), rows_of(*b.row_max, r, 1),
                                     rows_of(*b.row_sumexp, r, 1), u32(r.count), u32(k));
      }));
      ZORV_CHECK(for_blocks(client, row_plan(c, gk::GbtGradMultiInfo, double(2 * k)), [&](const Block& r) {
        const auto g = over(r.count * k);
        return gk::gbt_grad_multi<F>(client, g.count, g.size, rows_of(raw, r, k), rows_of(*b.row_max, r, 1),
                                     rows_of(*b.row_sumexp, r, 1), c.y.classes->bind(r.first, r.count),
                                     rows_of(b.g, r, k), rows_of(b.h, r, k), u32(r.count), u32(k));
      }));
      break;
  }
  c.prof.lap(client, "grad");
  return {};
}

// The scalars the split search takes from the fit's settings: the leaf
// limits, the penalty, the learning rate and the leaf values' scale (the
// inverse of the gradients').
template <class F>
struct SplitScalars {
  F min_leaf, min_hessian, l2, lr, leaf_scale;
};

// The levels of the fit's trees over its buffers, and what passes from one
// level to the next.
template <class F>
struct Trainer {
  const FitContext<F>& c;
  const BinnedRows<F>& bins;
  ScopedArray<F>& raw;
  FitBuffers<F>& b;
  BoostArrays<F>& ma;
  const SplitScalars<F> sc;
  ScopedArray<F>& best_val;  // the running best of feature scans split over launches
  ScopedArray<uint32_t>& best_idx;
  size_t TN = ma.total_nodes();
  gk::ModelBindings tree = ma.bindings();
  ScopedArray<uint32_t>* order = &b.order_a;  // current level's rows
  ScopedArray<uint32_t>* order_next = &b.order_b;
  ScopedArray<uint32_t>* ranges = &b.ranges_a;  // current level's slots: ranges and heap indices
  ScopedArray<uint32_t>* ranges_next = &b.ranges_b;
  ScopedArray<uint32_t>* pos = &b.pos_a;
  ScopedArray<uint32_t>* pos_next = &b.pos_b;
  std::optional<ScopedArray<F>> parent;  // the level histogram kept for the next level
  size_t tree_base_ = 0;                 // the model tree of the iteration's first tree
  size_t deepest = 0;                    // the deepest level run
  // Slots a tree of the current level and of the one above: the plan's, or
  // on a compacted level whose split counts were read back, twice the most
  // split nodes of a tree on the level above.
  size_t slots_ = 1, parent_slots_ = 0;

  // The cumulative (count, g, h) histograms of `nodes` slots of each tree:
  // level slots node_base + j·stride of a level of `slots` slots a tree, the
  // row blocks those of a gather of rule_nodes slots. With `parent` (the
  // histograms of the level above, parent_slots a tree) the child with fewer
  // rows of each sibling pair is gathered and the result is the whole level,
  // the other child being the parent minus it (the pairs' parents in
  // pair_parent when the level is compacted).
  PrimResult<ScopedArray<F>> gather(size_t slots, size_t node_base, size_t nodes, size_t rule_nodes, size_t stride,
                                    const ScopedArray<F>* parent, size_t parent_slots, bool mapped,
                                    size_t pair_stride) {
    auto& pool = c.pool;
    auto& client = c.client;
    const size_t n = c.n, d = c.d, nb = c.nb, k = c.k;
    const size_t cols = k * d * nodes;
    const HistBlocks hb = hist_blocks(k * d * rule_nodes, n, nb, sizeof(F));
    ZORV_TRY(auto hist, ScopedArray<F>::empty(pool, 3 * cols * nb * (parent ? 2 : 1)));
    // The partials in vectors of four F (count, g, h, 0) per bin.
    ZORV_TRY(auto part, ScopedArray<F>::empty(pool, 4 * cols * nb * hb.blocks));
    if (hb.fill) client.fill_u32(part->handle, 0, part->bytes(), 0u);
    const Binding vec{part->handle, 0, cols * nb * hb.blocks};
    const gk::HistGather s{u32(n),         u32(d),     u32(nb),        u32(k),      u32(slots),
                           u32(node_base), u32(nodes), u32(hb.blocks), u32(stride), parent ? 1u : 0u,
                           u32(hb.lanes)};
    const size_t invocations = k * nodes * hb.blocks * gk::words_per_row(d);
    const auto gh = hb.lanes > 0 ? launch_dims_1d_folded(u32(invocations), u32(hb.lanes)) : over(invocations);
    // The gather's walk in equal shares of every block's rows, one item over
    // its shares: at least the launches the loop budget asks for, more where
    // the work budget does (each of the k trees' n rows four units a word of
    // a row, half of them for the smaller children of sibling pairs, and the
    // invocations every launch).
    const auto elem = runtime::elem_of<F>();
    const tree_model::TreeCount count{{double(4 * k * (parent ? n / 2 + 1 : n) * gk::words_per_row(d))},
                                      double(invocations)};
    const size_t shares = tree_model::count_shares(count, block_budget(client, gk::GbtHistInfo, elem), hb.launches);
    ZORV_CHECK(for_blocks(client, tree_model::count_plan(gk::GbtHistInfo, elem, count, shares), [&](const Block& bk) {
      const size_t part = bk.slice_first;
      return gk::gbt_hist<F>(client, gh.count, gh.size, bins.binned.bind(), b.g.bind(), b.h.bind(), order->bind(),
                             ranges->bind(), vec, s, u32(part), u32(shares), part == 0 && !hb.fill ? 1u : 0u);
    }));
    const gk::HistFinish fs{u32(nb),          u32(d),            u32(k),           u32(nodes), u32(hb.blocks),
                            parent ? 1u : 0u, u32(parent_slots), mapped ? 1u : 0u, u32(pair_stride)};
    const Binding parent_bind = parent ? parent->bind() : hist.bind();
    const Binding parents = mapped ? b.pair_parent->bind() : ranges->bind();
    // Few columns at the upper levels: narrow workgroups spread the serial
    // block and bin sums over more of the device's threads. The bins are the
    // second axis of the one item, in ranges within the loop budget (every
    // column's block sums of a bin, a unit each).
    const auto gf = launch_dims_1d_folded(u32(3 * cols), 16);
    const size_t per = std::max<size_t>((rf::loop_room() - 16) / hb.blocks, 1);
    ZORV_CHECK(for_blocks(client,
                          {.kernel = gk::GbtHistFinishInfo, .elem = elem, .items = 1,
                           .work = per_item_and_entry(0.0, double(3 * cols * hb.blocks)), .slices = nb,
                           .max_slice = per},
                          [&](const Block& bk) {
                            return gk::gbt_hist_finish<F>(client, gf.count, gf.size, vec, parent_bind, parents,
                                                          ranges->bind(), hist.bind(), fs, u32(bk.slice_first),
                                                          u32(bk.slice_end()));
                          }));
    return hist;
  }

  // The split of `nodes` slots per tree from their histogram (slots
  // node_base … of a level of `slots` slots a tree): each feature's best
  // candidate, then each node's best split or leaf at its heap slot.
  PrimResult<void> split_search(const ScopedArray<F>& hist, size_t slots, size_t node_base, size_t nodes,
                                bool root, bool force_leaf) {
    auto& pool = c.pool;
    auto& client = c.client;
    const size_t d = c.d, nb = c.nb, k = c.k;
    ZORV_TRY(auto feat_val, ScopedArray<F>::empty(pool, k * nodes * d));
    ZORV_TRY(auto feat_bin, ScopedArray<uint32_t>::empty(pool, k * nodes * d));
    const auto gs = over(k * nodes * d);
    ZORV_CHECK(gk::gbt_split_scores<F>(client, gs.count, gs.size, hist.bind(), feat_val.bind(), feat_bin.bind(),
                                       sc.min_leaf, sc.min_hessian, sc.l2, u32(d), u32(nb), u32(nodes), u32(k),
                                       root ? 1u : 0u));
    const gk::BestSplit<F> bs{hist.bind(),       feat_val.bind(),    feat_bin.bind(),  bins.edges.bind(),
                              tree,              best_val.bind(),    best_idx.bind(),  pos->bind(),
                              sc.lr,             sc.l2,              sc.leaf_scale,    u32(d),
                              u32(nb),           u32(nodes),         u32(k),           u32(tree_base_),
                              u32(slots),        u32(node_base),     u32(TN),          force_leaf ? 1u : 0u};
    // The features are the second axis of the one item, in ranges within
    // the loop budget (the running best kept between launches): a unit a
    // node and feature, and eight a node every launch.
    const auto gb = over(k * nodes);
    const double split_nodes = double(k * nodes);
    return for_blocks(client,
                      {.kernel = gk::GbtBestSplitInfo, .elem = runtime::elem_of<F>(), .items = 1,
                       .work = per_item_and_entry(8.0 * split_nodes, split_nodes), .slices = d,
                       .max_slice = scan_per_launch()},
                      [&](const Block& bk) {
                        return gk::gbt_best_split<F>(client, gb.count, gb.size, bs, u32(bk.slice_first),
                                                     u32(bk.slice_end()));
                      });
  }

  // Features one best-split invocation scans per launch.
  static size_t scan_per_launch() {
    const uint32_t room = rf::loop_room();
    return room > 64 ? room - 32 : std::max<uint32_t>(room / 2, 1);
  }

  // Every tree's order segment back to 0 … n − 1 and its root range [0, n)
  // at slot 0, for the iteration's first level.
  PrimResult<void> reset_partition() {
    // In blocks of whole trees (a tree's order segment holds 0 … n − 1).
    const size_t n = c.n;
    ZORV_CHECK(for_blocks(c.client,
                          {.kernel = gk::GbtInitPartitionInfo, .elem = runtime::ElemType::U32, .items = c.k,
                           .work = per_item(double(n))},
                          [&](const Block& bk) {
                            const auto g = over(bk.count * n);
                            return gk::gbt_init_partition(c.client, g.count, g.size, order->bind(bk.first * n, bk.count * n),
                                                          ranges->bind(2 * bk.first, 2 * bk.count), u32(n),
                                                          u32(bk.count));
                          }));
    c.client.fill_u32(pos->get().handle, 0, c.k * 4, 0u);
    c.prof.lap(c.client, "init_part");
    return {};
  }

  // The levels of iteration it's k trees from the root down, until a level
  // ends them, each in model arrays laid out deep enough for it.
  PrimResult<void> grow_trees(size_t it) {
    tree_base_ = it * c.k;
    for (size_t L = 0; L <= c.D; ++L) {
      if (L > ma.depth()) {
        ZORV_CHECK(ma.deepen(L, c.D, kPrim));
        TN = ma.total_nodes();
        tree = ma.bindings();
      }
      deepest = std::max(deepest, L);
      ZORV_TRY(const bool more, level(L));
      if (!more) break;
    }
    return {};
  }

  // The slots of level L of the iteration's k trees, the leaf values of the
  // level added to the raw scores of their rows, then (below the last level)
  // the rows of the split nodes moved into their children's slots. False when
  // the iteration's trees are done: no level below this one can hold a node.
  PrimResult<bool> level(size_t L) {
    const HgbLevelPlan& lp = c.plan.levels[L];
    const size_t C = slots_, n = c.n, k = c.k;
    const bool last = L == c.D;
    ZORV_CHECK(split_level(L, lp));
    const HgbLevelPlan* next = last ? nullptr : &c.plan.levels[L + 1];
    // Row blocks of the partition and the leaf values (they do not change
    // the result), within the block-count buffer's plan.
    const size_t bcount = C == lp.cap ? lp.pb
                                      : std::max(rf::partition_blocks(k * C, n, C), ceil_div(n, rf::loop_room()));
    gk::PartitionLevel pl{u32(n),  u32(C),      u32(k),
                          u32(TN), u32(bcount), u32(next ? next->cap : 0),
                          next && next->compact ? 1u : 0u, u32(tree_base_)};
    ZORV_CHECK(add_leaf_values(pl));
    if (!next || next->cap == 0) return done();
    size_t next_slots = next->cap;
    if (next->compact) {
      ZORV_TRY(next_slots, compact_next_level(L, *next, pl));
      if (next_slots == 0) return done();
    }
    ZORV_CHECK(partition_rows(*next, pl));
    std::swap(order, order_next);
    std::swap(ranges, ranges_next);
    std::swap(pos, pos_next);
    parent_slots_ = C;
    slots_ = next_slots;
    return true;
  }

  // The histograms, split scores and best splits of level L's slots (a leaf
  // at every slot of the last level): in one gather while the level fits one
  // launch (one child a sibling pair, the other from the kept parent level,
  // where the plan pairs them), else in chunks of nodes. The level's
  // histogram is kept for the next level where the plan says so.
  PrimResult<void> split_level(size_t L, const HgbLevelPlan& lp) {
    const size_t C = slots_;
    const bool root = L == 0, last = L == c.D;
    if (lp.single) {
      std::optional<ScopedArray<F>> hist;
      if (lp.pairs && parent) {
        ZORV_TRY(auto full, gather(C, 0, C / 2, lp.rule / 2, 2, &*parent, parent_slots_, lp.compact, lp.cap / 2));
        parent.reset();
        hist.emplace(std::move(full));
      } else {
        ZORV_TRY(auto full, gather(C, 0, C, lp.rule, 1, nullptr, 0, false, 0));
        hist.emplace(std::move(full));
      }
      c.prof.lap(c.client, "hist");
      ZORV_CHECK(split_search(*hist, C, 0, C, root, last));
      c.prof.lap(c.client, "scores+split");
      if (lp.keep) parent.emplace(std::move(*hist));
      return {};
    }
    parent.reset();
    for (size_t start = 0; start < C; start += c.plan.nodes_chunk) {
      const size_t nodes = std::min(c.plan.nodes_chunk, C - start);
      ZORV_TRY(auto hist, gather(C, start, nodes, nodes, 1, nullptr, 0, false, 0));
      c.prof.lap(c.client, "hist");
      ZORV_CHECK(split_search(hist, C, start, nodes, root, last));
      c.prof.lap(c.client, "scores+split");
    }
    return {};
  }

  // The work of a count over the level's row blocks, one item (the k trees
  // together) over its shares: the k trees' rows, at most n each, two units
  // a row, and the row blocks every launch.
  tree_model::TreeCount row_count(const gk::PartitionLevel& pl) const {
    return {{double(2 * c.k * c.n)}, double(c.k * slots_ * pl.bcount)};
  }
  // The level's scalars for share `bk.slice_first` of `shares`.
  static gk::PartitionLevel share_of(gk::PartitionLevel pl, const Block& bk, size_t shares) {
    pl.part = u32(bk.slice_first);
    pl.parts = u32(shares);
    return pl;
  }

  // The level's leaf values added to the raw scores of their rows.
  PrimResult<void> add_leaf_values(const gk::PartitionLevel& pl) {
    const auto gb = over(c.k * slots_ * pl.bcount);
    const auto elem = runtime::elem_of<F>();
    const tree_model::TreeCount count = row_count(pl);
    const size_t shares = tree_model::count_shares(count, block_budget(c.client, gk::GbtLeafRawInfo, elem), 1);
    ZORV_CHECK(for_blocks(c.client, tree_model::count_plan(gk::GbtLeafRawInfo, elem, count, shares),
                          [&](const Block& bk) {
                            return gk::gbt_leaf_raw<F>(c.client, gb.count, gb.size, order->bind(), ranges->bind(),
                                                       pos->bind(), tree, raw.bind(), share_of(pl, bk, shares));
                          }));
    c.prof.lap(c.client, "leaf_raw");
    return {};
  }

  // A compacted next level: each split node's child slot, each child pair's
  // parent and each tree's count of split nodes, and the next level's slots
  // cleared; returns its slots a tree (0: no node splits).
  PrimResult<size_t> compact_next_level(size_t L, const HgbLevelPlan& next, gk::PartitionLevel& pl) {
    const size_t C = slots_, k = c.k;
    size_t next_slots = next.cap;
    // Blocks of the trees over their slots in ranges within the loop budget
    // (the counts carried between launches).
    const size_t pairs = next.cap / 2;
    ZORV_CHECK(for_blocks(c.client,
                          {.kernel = gk::GbtChildSlotsInfo, .elem = runtime::ElemType::U32, .items = k,
                           .work = per_item_and_entry(0.0, 1.0), .slices = C, .max_slice = rf::loop_room()},
                          [&](const Block& bk) {
                            const size_t t0 = bk.first, tc = bk.count;
                            const auto gt = over(tc);
                            gk::PartitionLevel s = pl;
                            s.trees = u32(tc);
                            s.tree_base = u32(tree_base_ + t0);
                            return gk::gbt_child_slots(c.client, gt.count, gt.size, pos->bind(t0 * C, tc * C),
                                                       tree.is_leaf, b.child_slot->bind(t0 * C, tc * C),
                                                       b.pair_parent->bind(t0 * pairs, tc * pairs),
                                                       b.live->bind(t0, tc), s, u32(pairs), u32(bk.slice_first),
                                                       u32(bk.slice_end()));
                          }));
    // The split counts are read back (a wait) where that can pay: with at
    // least two levels to follow, growth stops when no node splits; a wide
    // next level is laid out with just its nodes.
    if (c.D - (L + 1) >= 2 || next.cap > kReadBackSlots) {
      ZORV_TRY(const std::vector<uint32_t> counts, b.live->read(kPrim));
      next_slots = 2 * size_t(*std::max_element(counts.begin(), counts.end()));
      if (next_slots == 0) return size_t(0);
      pl.next_nodes = u32(next_slots);
    }
    c.client.fill_u32(ranges_next->get().handle, 0, 2 * k * next_slots * 4, 0u);
    c.client.fill_u32(pos_next->get().handle, 0, k * next_slots * 4, tk::kNone);
    return next_slots;
  }

  // The rows of the level's split nodes moved into their children's slots of
  // the next level: each row block's count of left rows, the children's
  // ranges, then a stable scatter of the rows.
  PrimResult<void> partition_rows(const HgbLevelPlan& next, const gk::PartitionLevel& pl) {
    auto& client = c.client;
    const size_t C = slots_, k = c.k, bcount = pl.bcount;
    const auto gb = over(k * C * bcount), ga = over(k * C);
    ZORV_TRY(auto blk_cnt, ScopedArray<uint32_t>::empty(c.pool, bcount * k * C));
    const gk::LevelArrays arrays{bins.binned_t.bind(), order->bind(),      ranges->bind(),
                                 pos->bind(),          next.compact ? b.child_slot->bind() : pos->bind(),
                                 tree.split_feature,   tree.split_bin,     tree.is_leaf,
                                 blk_cnt.bind()};
    const auto u32t = runtime::ElemType::U32;
    const tree_model::TreeCount count = row_count(pl);
    const size_t count_shares = tree_model::count_shares(count, block_budget(client, gk::GbtCountLeftBlocksInfo, u32t), 1);
    ZORV_CHECK(for_blocks(client, tree_model::count_plan(gk::GbtCountLeftBlocksInfo, u32t, count, count_shares),
                          [&](const Block& bk) {
                            return gk::gbt_count_left_blocks(client, gb.count, gb.size, arrays,
                                                             share_of(pl, bk, count_shares));
                          }));
    ZORV_CHECK(gk::gbt_child_ranges(client, ga.count, ga.size, arrays, ranges_next->bind(), pos_next->bind(), pl));
    const size_t scatter_shares =
        tree_model::count_shares(count, block_budget(client, gk::GbtPartitionBlocksInfo, u32t), 1);
    ZORV_CHECK(for_blocks(client, tree_model::count_plan(gk::GbtPartitionBlocksInfo, u32t, count, scatter_shares),
                          [&](const Block& bk) {
                            return gk::gbt_partition_blocks(client, gb.count, gb.size, arrays, ranges_next->bind(),
                                                            order_next->bind(), share_of(pl, bk, scatter_shares));
                          }));
    c.prof.lap(client, "partition");
    return {};
  }

  // The end of an iteration's trees: the next one starts from the root.
  bool done() {
    parent.reset();
    slots_ = 1;
    parent_slots_ = 0;
    return false;
  }
};

// The fitted model from the model arrays (moved out) and the baselines, with
// the packed layout of its trees. The packed layout only speeds prediction
// up: a model whose layout passes the fused budget or cannot get its memory
// walks its arrays instead.
template <class F>
HgbModel<F> assemble_model(const FitContext<F>& c, BoostArrays<F>& ma, DeviceArray<F>& baseline, size_t n_classes) {
  HgbModel<F> m;
  m.split_feature = ma.split_feature.take();
  m.threshold = ma.threshold.take();
  m.is_leaf = ma.is_leaf.take();
  m.leaf_value = ma.leaf.take();
  m.baseline = std::move(baseline);
  m.n_iters = c.p.max_iter;
  m.k = c.k;
  m.n_classes = n_classes;
  m.max_depth = ma.depth();
  m.total_nodes = ma.total_nodes();
  m.n_features = c.d;
  auto packed = rf::pack_trees<F>(c.pool, m.split_feature.bind(), m.threshold.bind(), m.is_leaf.bind(),
                                  m.leaf_value.bind(), m.n_iters * c.k, m.max_depth, m.total_nodes, c.d, 1);
  if (packed && *packed) {
    m.walk = std::move((*packed)->walk);
    m.walk_final = std::move((*packed)->final_);
  }
  return m;
}

}  // namespace

template <class F>
PrimResult<HgbModel<F>> hgb_fit_impl(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d, HgbTarget loss,
                                     const HgbY<F>& y, std::span<const double> baseline, size_t n_classes,
                                     const HgbParams& p) {
  const size_t k = baseline.size();
  ZORV_TRY(const HgbPlan plan, plan_fit(n, d, x.len, k, sizeof(F), p));
  HgbProf prof;
  const FitContext<F> c{pool, pool.client(), plan, p, prof, x, loss, y, n, d, plan.nb, k, plan.max_depth,
                        plan.n_trees};

  ZORV_TRY(BinnedRows<F> bins, bin_rows(c));
  ZORV_TRY(RawScores<F> raw, init_raw_scores(c, baseline));
  ZORV_TRY(FitBuffers<F> b, acquire_buffers(c));
  ZORV_TRY(BoostArrays<F> ma, model_arrays(c));
  // The running best of feature scans split over launches.
  const bool split_scan = d > Trainer<F>::scan_per_launch();
  const size_t best_len = split_scan ? k * plan.launch_nodes : 1;
  ZORV_TRY(auto best_val, ScopedArray<F>::empty(pool, best_len));
  ZORV_TRY(auto best_idx, ScopedArray<uint32_t>::empty(pool, best_len));

  using zorv_core::float_cast::f64_to_host;
  const SplitScalars<F> sc{f64_to_host<F>(double(p.min_samples_leaf)), f64_to_host<F>(kMinHessian),
                           f64_to_host<F>(p.l2_regularization), f64_to_host<F>(p.learning_rate),
                           f64_to_host<F>(1.0 / bins.g_scale)};
  Trainer<F> tr{c, bins, raw.raw, b, ma, sc, best_val, best_idx};
  for (size_t it = 0; it < p.max_iter; ++it) {
    ZORV_CHECK(compute_gradients(c, raw.raw, b, bins.g_scale));
    ZORV_CHECK(tr.reset_partition());
    ZORV_CHECK(tr.grow_trees(it));
  }
  if (ma.depth() != tr.deepest) ZORV_CHECK(ma.relayout(tr.deepest));
  prof.dump();
  DeviceArray<F> base = raw.baseline.take();
  return assemble_model(c, ma, base, n_classes);
}

template <class F>
PrimResult<HgbModel<F>> hgb_fit_class(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d,
                                      std::span<const uint32_t> y_idx, size_t n_classes, const HgbParams& params) {
  if (y_idx.size() != n) return std::unexpected(PrimError::ShapeMismatch("y_idx", n, 1, y_idx.size()));
  if (n_classes < 2 || n_classes > 1024)
    return std::unexpected(
        PrimError::OutOfRange("hist_gradient_boosting", "2 to 1024 classes", zorv_core::format::count(n_classes)));
  std::vector<uint64_t> counts(n_classes, 0);
  for (size_t i = 0; i < n; ++i) {
    if (y_idx[i] >= n_classes)
      return std::unexpected(PrimError::LabelOutOfRange("hist_gradient_boosting", y_idx[i], i, n_classes));
    counts[y_idx[i]] += 1;
  }
  for (size_t c = 0; c < n_classes; ++c)
    if (counts[c] == 0)
      return std::unexpected(PrimError::Refused(
          "hist_gradient_boosting", zorv_core::format::fill("class {} of {} has no rows",
                                                            {zorv_core::format::count(c),
                                                             zorv_core::format::count(n_classes)})));
  // Every check of the fit before the labels go up: one tree an iteration
  // for two classes, one a class past two.
  ZORV_CHECK(plan_fit(n, d, x.len, n_classes == 2 ? 1 : n_classes, sizeof(F), params));
  if (n_classes == 2) {
    std::vector<F> labels(n);
    for (size_t i = 0; i < n; ++i) labels[i] = y_idx[i] == 1 ? F(1) : F(0);
    const double pr = double(counts[1]) / double(n);
    const double base[1] = {std::log(pr / (1.0 - pr))};
    ZORV_TRY(auto dy, DeviceArray<F>::from_host(pool, std::span<const F>(labels)));
    auto m = hgb_fit_impl<F>(pool, x, n, d, HgbTarget::Binary, HgbY<F>{&dy, nullptr}, base, 2, params);
    dy.release(pool);
    return m;
  }
  std::vector<double> base(n_classes);
  double sum = -0.0;
  for (size_t c = 0; c < n_classes; ++c) {
    base[c] = std::log(double(counts[c]) / double(n));
    sum += base[c];
  }
  const double mean = sum / double(n_classes);
  for (double& b : base) b -= mean;
  ZORV_TRY(auto dy, DeviceArray<uint32_t>::from_host(pool, y_idx));
  auto m = hgb_fit_impl<F>(pool, x, n, d, HgbTarget::Multi, HgbY<F>{nullptr, &dy}, base, n_classes, params);
  dy.release(pool);
  return m;
}

#define ZORV_HGB_FIT(F)                                                                                          \
  template PrimResult<HgbModel<F>> hgb_fit_impl<F>(BufferPool&, const DeviceArray<F>&, size_t, size_t, HgbTarget, \
                                                   const HgbY<F>&, std::span<const double>, size_t,              \
                                                   const HgbParams&);                                            \
  template PrimResult<HgbModel<F>> hgb_fit_class<F>(BufferPool&, const DeviceArray<F>&, size_t, size_t,          \
                                                    std::span<const uint32_t>, size_t, const HgbParams&);
ZORV_HGB_FIT(float)
ZORV_HGB_FIT(double)
#undef ZORV_HGB_FIT

}  // namespace zorv_prims::hist_gradient_boosting
