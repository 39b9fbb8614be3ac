// The forest trainer: set-up (seeds, the host worker, bin edges, binning, row
// orders), level-wise growth of all trees (histograms, split search and the
// row partition per level, in chunks of trees or of one tree's node slots for
// the level buffers), and the finish (the importances from the levels'
// splits; the out-of-bag score, with the importances' sums, in
// random_forest_finish.cpp).
// Every launch of the fit is queued on the one compute client; the fit waits
// once a level, for its trees' split counts, which lay out the next level and
// end the growth at a level without a split.
#include <algorithm>
#include <cmath>
#include <memory>

#include "core/float_cast.hpp"
#include "core/format.hpp"
#include "device/host_parallel.hpp"
#include "device/interrupt.hpp"
#include "kernels/tree.hpp"
#include "prims/random_forest.hpp"

namespace zorv_prims::random_forest {

namespace tk = zorv_kernels::tree;
namespace host_parallel = zorv_device::host_parallel;
using device_array::ScopedArray;

namespace {

constexpr uint32_t kWidth = 256;

size_t ceil_div(size_t a, size_t b) { return a / b + (a % b != 0); }

LaunchDims over(size_t count) { return launch_dims_1d_folded(uint32_t(count), kWidth); }

// The host worker's tables: the bootstrap counts and row order (with
// bootstrap) and the feature ids of all levels with their offsets (when they
// fit the budget). They are allocated by the thread that runs the fit: a
// worker thread's allocations would stay in its own heap once freed, and
// each fit starts workers of its own.
struct WorkerTables {
  std::unique_ptr<uint32_t[]> counts, order;
  std::unique_ptr<uint32_t[]> feats;
  std::vector<size_t> feat_offsets;  // each level's start, the table's size last
  size_t order_len = 0, feats_len = 0;
};

WorkerTables worker_tables(const RfSeeds& seeds, size_t n, size_t n_trees, std::span<const size_t> widths,
                           size_t mf, bool feat_all) {
  WorkerTables w;
  if (!seeds.tree.empty()) {
    w.order_len = n_trees * n;
    w.counts = std::make_unique_for_overwrite<uint32_t[]>(w.order_len);
    w.order = std::make_unique_for_overwrite<uint32_t[]>(w.order_len);
  }
  if (feat_all) {
    w.feat_offsets = level_offsets(n_trees, widths, mf);
    w.feats_len = w.feat_offsets.back();
    w.feats = std::make_unique_for_overwrite<uint32_t[]>(w.feats_len);
  }
  return w;
}

// Fills the tables: the bootstrap counts, then the row orders, and the
// feature ids of all levels.
void host_worker(WorkerTables& w, const RfSeeds& seeds, size_t n, size_t n_trees, std::span<const size_t> widths,
                 size_t mf, size_t d, size_t threads) {
  if (w.order) {
    bootstrap_counts_into({w.counts.get(), w.order_len}, seeds.tree, n, threads);
    expand_order_into({w.order.get(), w.order_len}, {w.counts.get(), w.order_len}, n_trees, n, threads);
  }
  if (w.feats)
    sample_features_all_into({w.feats.get(), w.feats_len}, w.feat_offsets, seeds.level, n_trees, widths, mf, d);
}

// One chunk of a level: trees [tree_base, tree_base + t_chunk), slots
// [node_base, node_base + nodes) of each (all the level's slots when the
// chunk holds whole trees; one tree otherwise).
struct Chunk {
  size_t tree_base, t_chunk, node_base, nodes;
  bool whole;
};

std::vector<Chunk> level_chunks(const RfChunking& ck, size_t slots, size_t n_trees) {
  std::vector<Chunk> out;
  if (ck.nodes_chunk == slots) {
    for (size_t tb = 0; tb < n_trees; tb += ck.tc) out.push_back({tb, std::min(ck.tc, n_trees - tb), 0, slots, true});
  } else {
    for (size_t t = 0; t < n_trees; ++t)
      for (size_t v0 = 0; v0 < slots; v0 += ck.nodes_chunk)
        out.push_back({t, 1, v0, std::min(ck.nodes_chunk, slots - v0), false});
  }
  return out;
}

// ---- the trainer's phases -------------------------------------------------------
//
// rf_fit_impl runs them in order: host_inputs, device_setup, the model
// arrays, then per level search_level (per chunk chunk_features,
// chunk_histograms, chunk_split_search), record_level_splits and
// partition_level, and the finish: release_work, importances_of_levels,
// assemble_model and the out-of-bag score.

// What every phase of one fit reads: the fit's pool, plan, inputs and
// sizes.
template <class F>
struct FitContext {
  BufferPool& pool;
  runtime::Client& client;
  const RfPlan& plan;
  const RfParams& p;
  const DeviceArray<F>& x;
  const RfTarget<F>& target;
  const RfSeeds& seeds;
  bool cls;
  size_t K, n, d, T, D, mf, nb, ncs, nv;
  size_t threads;
  uint32_t room;
};

// The host's part of the set-up, uploaded: the bin edges, the bootstrap
// row order (with bootstrap), the feature ids of all levels with their
// offsets (when they fit the budget) and the targets' sum scale.
template <class F>
struct HostInputs {
  ScopedArray<F> edges;
  std::optional<ScopedArray<uint32_t>> order_up, feat_all;
  std::vector<size_t> feat_offsets;
  double y_scale;
};

// The host worker draws the bootstrap orders and feature ids while this
// thread reads x (and a regression target) back and computes the bin edges;
// the worker's host data then goes up while the device is idle (direct
// copies).
template <class F>
PrimResult<HostInputs<F>> host_inputs(const FitContext<F>& c, RfProf& prof) {
  auto& pool = c.pool;
  std::vector<size_t> widths;
  for (const RfLevelPlan& lp : c.plan.levels) widths.push_back(lp.width());
  WorkerTables work = worker_tables(c.seeds, c.n, c.T, widths, c.mf, c.plan.feat_all);
  double y_scale = 1.0;
  std::optional<PrimResult<ScopedArray<F>>> edges_up;
  host_parallel::side_by_side(
      [&] {
        edges_up = [&]() -> PrimResult<ScopedArray<F>> {
          ZORV_TRY(const std::vector<F> xh, c.x.read(pool));
          if (!c.cls) {
            ZORV_TRY(const std::vector<F> yh, std::get<1>(c.target.v).y->read(pool));
            y_scale = sum_scale<F>(yh, c.n);
          }
          const std::vector<F> cuts = compute_edges<F>(xh, c.n, c.d, c.nb, c.threads);
          return ScopedArray<F>::from_host(pool, cuts);
        }();
        if (*edges_up) prof.lap(c.client, "edges(host)");
      },
      [&] { host_worker(work, c.seeds, c.n, c.T, widths, c.mf, c.d, c.threads); });
  if (!*edges_up) return std::unexpected(edges_up->error());
  // The worker's tables are unfinished after a stop.
  ZORV_CHECK(zorv_device::interrupt::check(kPrim));
  ScopedArray<F> edges = std::move(**edges_up);
  work.counts.reset();
  prof.lap(c.client, "boot+feat(host,overlap)");
  std::optional<ScopedArray<uint32_t>> order_up, feat_all;
  if (work.order) {
    ZORV_TRY(auto o, ScopedArray<uint32_t>::from_host(pool, {work.order.get(), work.order_len}));
    order_up.emplace(std::move(o));
    work.order.reset();
  }
  std::vector<size_t> feat_offsets;
  if (work.feats) {
    ZORV_TRY(auto f, ScopedArray<uint32_t>::from_host(pool, {work.feats.get(), work.feats_len}));
    feat_all.emplace(std::move(f));
    work.feats.reset();
    feat_offsets = std::move(work.feat_offsets);
    feat_offsets.pop_back();
  }
  return HostInputs<F>{std::move(edges), std::move(order_up), std::move(feat_all), std::move(feat_offsets), y_scale};
}

// The device buffers of the growth: the binned rows, the row orders of this
// level and the next, the level's slots (ranges and heap indices, for this
// level and the next; each split node's child slot, each child pair's
// parent and each tree's count of split nodes), and the work buffers at the
// plan's largest sizes.
template <class F>
struct FitBuffers {
  ScopedArray<uint32_t> binned_t;
  std::optional<ScopedArray<uint32_t>> order_a, order_b;
  ScopedArray<uint32_t> ranges_a, ranges_b, pos_a, pos_b, child_slot, pair_parent, live;
  ScopedArray<F> hist, scores, node_total, node_max, node_sq;
  std::optional<ScopedArray<F>> hist_part;
  std::optional<ScopedArray<uint32_t>> hist_u32;
  ScopedArray<uint32_t> blk_cnt;
  ScopedArray<F> best_val;
  ScopedArray<uint32_t> best_idx;
  // A packed level's feature ids by slot, from those of its full width.
  std::optional<ScopedArray<uint32_t>> feat_gathered;
};

// Binning, row orders and root ranges, and the growth's buffers.
template <class F>
PrimResult<FitBuffers<F>> device_setup(const FitContext<F>& c, HostInputs<F>& in) {
  auto& pool = c.pool;
  auto& client = c.client;
  const RfPlan& plan = c.plan;
  const size_t n = c.n, d = c.d, T = c.T, nb = c.nb;
  ZORV_TRY(auto binned_t, ScopedArray<uint32_t>::empty(pool, n * d));
  // The binning in blocks of rows (two units a row's feature: its search
  // over the edges), the row orders in blocks of trees.
  const auto& bin_def = c.cls ? tk::RfBinFeaturesTPackedInfo : tk::RfBinFeaturesTInfo;
  ZORV_CHECK(for_blocks(client,
                        {.kernel = bin_def, .elem = runtime::elem_of<F>(), .items = n, .work = per_item(double(2 * d)),
                         .granule = kWidth},
                        [&](const Block& b) {
                          const auto g = over(b.count * d);
                          const uint32_t r0 = uint32_t(b.first), rows = uint32_t(b.count);
                          if (c.cls)
                            return tk::rf_bin_features_t_packed<F>(
                                client, g.count, g.size, c.x.bind(), in.edges.bind(),
                                std::get<0>(c.target.v).y_idx->bind(), binned_t.bind(), uint32_t(n), uint32_t(d),
                                uint32_t(nb - 1), r0, rows);
                          return tk::rf_bin_features_t<F>(client, g.count, g.size, c.x.bind(), in.edges.bind(),
                                                          binned_t.bind(), uint32_t(n), uint32_t(d), uint32_t(nb - 1),
                                                          r0, rows);
                        }));
  std::optional<ScopedArray<uint32_t>> order_a = std::move(in.order_up), order_b;
  if (!order_a) {
    ZORV_TRY(auto o, ScopedArray<uint32_t>::empty(pool, T * n));
    ZORV_CHECK(for_blocks(client,
                          {.kernel = tk::RfOrderIotaInfo, .elem = runtime::ElemType::U32, .items = T,
                           .work = per_item(double(n))},
                          [&](const Block& b) {
                            const auto g = over(b.count * n);
                            return tk::rf_order_iota(client, g.count, g.size, o.bind(b.first * n, b.count * n),
                                                     uint32_t(n), uint32_t(b.count));
                          }));
    order_a.emplace(std::move(o));
  }
  {
    ZORV_TRY(auto o, ScopedArray<uint32_t>::empty(pool, T * n));
    order_b.emplace(std::move(o));
  }
  const size_t cap_max = plan.cap_max;
  ZORV_TRY(auto ranges_a, ScopedArray<uint32_t>::empty(pool, 2 * T * cap_max));
  ZORV_TRY(auto ranges_b, ScopedArray<uint32_t>::empty(pool, 2 * T * cap_max));
  ZORV_TRY(auto pos_a, ScopedArray<uint32_t>::empty(pool, T * cap_max));
  ZORV_TRY(auto pos_b, ScopedArray<uint32_t>::empty(pool, T * cap_max));
  ZORV_TRY(auto child_slot, ScopedArray<uint32_t>::empty(pool, T * cap_max));
  ZORV_TRY(auto pair_parent, ScopedArray<uint32_t>::empty(pool, T * std::max<size_t>(cap_max / 2, 1)));
  // Each tree's split nodes and their rows, two counts a tree.
  ZORV_TRY(auto live, ScopedArray<uint32_t>::empty(pool, 2 * T));
  {
    const auto g = over(T);
    ZORV_CHECK(tk::rf_root_ranges(client, g.count, g.size, ranges_a.bind(), uint32_t(n), uint32_t(T)));
    client.fill_u32(pos_a->handle, 0, T * 4, 0u);
  }

  ZORV_TRY(auto hist, ScopedArray<F>::empty(pool, plan.hist));
  ZORV_TRY(auto scores, ScopedArray<F>::empty(pool, std::max<size_t>(plan.scores, 1)));
  ZORV_TRY(auto node_total, ScopedArray<F>::empty(pool, plan.stats));
  ZORV_TRY(auto node_max, ScopedArray<F>::empty(pool, plan.stats));
  ZORV_TRY(auto node_sq, ScopedArray<F>::empty(pool, plan.stats));
  std::optional<ScopedArray<F>> hist_part;
  std::optional<ScopedArray<uint32_t>> hist_u32;
  if (plan.hist_part > 0) {
    ZORV_TRY(auto h, ScopedArray<F>::empty(pool, plan.hist_part));
    hist_part.emplace(std::move(h));
  }
  if (plan.any_atomic) {
    ZORV_TRY(auto h, ScopedArray<uint32_t>::empty(pool, plan.hist));
    hist_u32.emplace(std::move(h));
  }
  ZORV_TRY(auto blk_cnt, ScopedArray<uint32_t>::empty(pool, std::max<size_t>(plan.blk_cnt, 1)));
  ZORV_TRY(auto best_val, ScopedArray<F>::empty(pool, plan.stats));
  ZORV_TRY(auto best_idx, ScopedArray<uint32_t>::empty(pool, plan.stats));
  std::optional<ScopedArray<uint32_t>> feat_gathered;
  if (c.mf < d) {
    ZORV_TRY(auto f, ScopedArray<uint32_t>::empty(pool, std::max<size_t>(plan.feat_chunk, 1)));
    feat_gathered.emplace(std::move(f));
  }
  return FitBuffers<F>{std::move(binned_t),   std::move(order_a),    std::move(order_b),   std::move(ranges_a),
                       std::move(ranges_b),   std::move(pos_a),      std::move(pos_b),     std::move(child_slot),
                       std::move(pair_parent), std::move(live),      std::move(hist),      std::move(scores),
                       std::move(node_total), std::move(node_max),   std::move(node_sq),   std::move(hist_part),
                       std::move(hist_u32),   std::move(blk_cnt),    std::move(best_val),  std::move(best_idx),
                       std::move(feat_gathered)};
}

// The forest's model arrays in training.
template <class F>
using ForestArrays = ModelArrays<F, int32_t>;

// The scalars the levels' kernels take from the fit's settings and targets.
template <class F>
struct SplitScalars {
  F min_split, min_leaf;
  F y_mul, mean_mul;  // the targets' sum scale and its inverse
  Binding y;          // the regression targets (unset for a classifier)
};

// The layout of the level in growth: slots a tree, and whether it is packed
// (else it has one slot a node of its full width, in heap order); and each
// tree's rows in the level's nodes (all n at the root: empty), which bound
// the work of its launches.
struct LevelLayout {
  size_t C = 1;
  bool packed = false;
  std::vector<uint32_t> rows;
  // The rows each tree of trees [t0, t1) holds in the level's nodes.
  std::vector<double> rows_of(size_t n, size_t t0, size_t t1) const {
    if (rows.empty()) return std::vector<double>(t1 - t0, double(n));
    return std::vector<double>(rows.begin() + ptrdiff_t(t0), rows.begin() + ptrdiff_t(t1));
  }
};

// Where one level's feature ids come from: a table of all its trees in
// feat_all (from feat_src_base) or its stream, chunk by chunk, in tree order.
// A packed level that draws them for its full width gathers them into its
// slots.
struct LevelFeatures {
  bool gather;
  size_t width;
  rng::SplitMix64 stream;
  size_t feat_src_base;
  std::vector<uint32_t> tree_ids;  // the full-width ids of tree_ids_of (one tree's node chunks)
  size_t tree_ids_of = SIZE_MAX;
};

// The feature ids one chunk reads, from feat_base of `feat`; `owned` holds
// them when the chunk drew its own.
struct ChunkFeatures {
  std::optional<ScopedArray<uint32_t>> owned;
  Binding feat;
  uint32_t feat_base = 0;
};

// The feature ids of one chunk: gathered into the level's slots (in groups of
// trees whose full-width ids fit the budget), read from the all-levels
// table, or drawn from the level's stream.
template <class F>
PrimResult<ChunkFeatures> chunk_features(const FitContext<F>& c, const HostInputs<F>& in, FitBuffers<F>& b,
                                         const LevelLayout& lv, LevelFeatures& lf, const Chunk& ch) {
  auto& pool = c.pool;
  const size_t mf = c.mf, width = lf.width, t_chunk = ch.t_chunk, nodes = ch.nodes;
  const uint64_t budget = std::min<uint64_t>(kChunkBudget, capability::max_binding_bytes());
  const size_t slot0 = ch.tree_base * lv.C + ch.node_base;
  ChunkFeatures out;
  if (lf.gather) {
    const size_t group = std::max<size_t>(1, size_t(budget / (width * mf * 4)));
    for (size_t t0 = 0; t0 < t_chunk; t0 += group) {
      const size_t t1 = std::min(t_chunk, t0 + group), g0 = ch.tree_base + t0;
      std::optional<ScopedArray<uint32_t>> up;
      Binding heap;
      if (in.feat_all) {
        heap = in.feat_all->bind(lf.feat_src_base + g0 * width * mf, (t1 - t0) * width * mf);
      } else {
        if (ch.whole || lf.tree_ids_of != g0) {
          lf.tree_ids = sample_features(lf.stream, t1 - t0, width, mf, c.d);
          lf.tree_ids_of = g0;
        }
        ZORV_TRY(auto u, ScopedArray<uint32_t>::from_host(pool, lf.tree_ids));
        up.emplace(std::move(u));
        heap = up->bind();
      }
      // In blocks of the group's trees (a slot reads its own tree's ids).
      ZORV_CHECK(for_blocks(c.client,
                            {.kernel = tk::RfFeatGatherInfo, .elem = runtime::ElemType::U32, .items = t1 - t0,
                             .work = per_item(double(nodes * mf))},
                            [&](const Block& bk) {
                              const size_t slots = bk.count * nodes, u0 = (t0 + bk.first) * nodes;
                              const auto g = over(slots * mf);
                              return tk::rf_feat_gather(
                                  c.client, g.count, g.size,
                                  tk::sub_binding(heap, bk.first * width * mf, bk.count * width * mf),
                                  b.pos_a.bind((g0 + bk.first) * lv.C + ch.node_base, slots),
                                  b.feat_gathered->bind(u0 * mf, slots * mf), uint32_t(slots), uint32_t(nodes),
                                  uint32_t(width), uint32_t(mf));
                            }));
    }
    out.feat = b.feat_gathered->bind();
  } else if (in.feat_all) {
    out.feat = in.feat_all->bind();
    out.feat_base = uint32_t(lf.feat_src_base + slot0 * mf);
  } else {
    auto ids = sample_features(lf.stream, t_chunk, nodes, mf, c.d);
    ZORV_TRY(auto up, ScopedArray<uint32_t>::from_host(pool, ids));
    out.owned.emplace(std::move(up));
    out.feat = out.owned->bind();
  }
  return out;
}

// The level arrays one chunk binds: whole trees index them from tree
// tree_base, a chunk of one tree's slots binds them from its first slot.
struct ChunkBindings {
  Binding ranges, pos, order;
};

// The share of trees [t0, t1) of a chunk's counting: its first tree, tree
// count and feature ids (nodes slots a tree, mf ids a slot).
tk::HistChunk sub_chunk(tk::HistChunk hc, size_t t0, size_t t1) {
  hc.tree_base += uint32_t(t0);
  hc.t_chunk = uint32_t(t1 - t0);
  hc.feat_base += uint32_t(t0 * hc.nodes * hc.mf);
  return hc;
}

// A share of a chunk's nodes for the kernels after the counting, which
// index every per-node array of the chunk from its first node: trees
// [t0, t1) of a chunk of whole trees, or slots [v0, v1) of a chunk of one
// tree's slots. p0 and count: the share's nodes among the chunk's; shape and
// cb: its layout and level arrays as its launches see them.
struct ChunkShare {
  size_t p0, count;
  tk::ChunkShape shape;
  ChunkBindings cb;
};

// The items the kernels after the counting take a chunk in: its trees (a
// chunk of whole trees) or its slots (a chunk of one tree's slots), and the
// nodes an item holds.
size_t chunk_items(const Chunk& ch) { return ch.whole ? ch.t_chunk : ch.nodes; }
size_t item_nodes(const Chunk& ch) { return ch.whole ? ch.nodes : 1; }

// The share of the chunk's nodes that block `b` of its items holds.
ChunkShare chunk_share(const Chunk& ch, const tk::ChunkShape& shape, const ChunkBindings& cb, const Block& b) {
  tk::ChunkShape s = shape;
  if (ch.whole) {
    s.tree_base += uint32_t(b.first);
    s.t_chunk = uint32_t(b.count);
    return ChunkShare{b.first * ch.nodes, b.count * ch.nodes, s, cb};
  }
  s.nodes = uint32_t(b.count);
  const ChunkBindings sb{tk::sub_binding(cb.ranges, 2 * b.first, 2 * b.count), tk::sub_binding(cb.pos, b.first, b.count),
                         cb.order};
  return ChunkShare{b.first, b.count, s, sb};
}

// The plan of a kernel after the counting over the chunk's items,
// `node_work` units a node (every node's results are its own).
BlockPlan chunk_plan(const runtime::KernelDef& k, runtime::ElemType e, const Chunk& ch, double node_work) {
  return BlockPlan{.kernel = k, .elem = e, .items = chunk_items(ch), .work = per_item(node_work * double(item_nodes(ch)))};
}

// One chunk's histograms, cumulated over the bins: classes counted on the
// atomic path (u32 counters, then cumulated into F), or partial histograms
// by row block summed into `hist` (classes, or scaled regression targets).
// The counting runs in blocks of the chunk's trees (a chunk of one tree's
// slots: that tree) over equal shares of every invocation's row steps
// (tree_model::count_plan), each tree's walk its rows in the level's nodes
// (`rows`), two units a row and feature slot (four for the regression's
// pair of sums), and its invocations' fixed work (the atomic path's
// workgroups clear and add their counters) every launch; every counter and
// partial sum takes its rows in the same order whatever the blocks, so the
// histograms do not depend on them.
template <class F>
PrimResult<void> chunk_histograms(const FitContext<F>& c, FitBuffers<F>& b, const SplitScalars<F>& sc,
                                  const RfLevelPlan& lp, const RfChunking& ck, const Chunk& ch,
                                  const ChunkBindings& cb, Binding feat, tk::HistChunk& hc,
                                  const tk::ChunkShape& shape, const std::vector<double>& rows) {
  auto& client = c.client;
  const size_t n = c.n, mf = c.mf, nb = c.nb, ncs = c.ncs, K = c.K;
  const uint32_t room = c.room;
  const size_t cn = ch.t_chunk * ch.nodes, cf = cn * mf, he = cf * nb * ncs;
  const auto elem = runtime::elem_of<F>();
  // Each tree's walk: per_row units a row of the tree in the chunk's nodes.
  auto walks = [&](double per_row) {
    std::vector<double> w(rows.size());
    for (size_t t = 0; t < rows.size(); ++t) w[t] = rows[t] * per_row;
    return w;
  };
  if (lp.atomic) {
    hc.bcount = uint32_t(atomic_hist_blocks(cn));
    // With one workgroup per node the first launch stores whole slices;
    // several workgroups add into a zeroed histogram.
    if (hc.bcount > 1)
      ZORV_CHECK(for_blocks(client,
                            {.kernel = tk::RfHistZeroU32Info, .elem = runtime::ElemType::U32, .items = he,
                             .work = per_item(1.0), .granule = kWidth},
                            [&](const Block& bk) {
                              const auto gz = over(bk.count);
                              return tk::rf_hist_zero_u32(client, gz.count, gz.size,
                                                          b.hist_u32->bind(bk.first, bk.count), uint32_t(bk.count));
                            }));
    const size_t counters = mf * nb * K;
    const size_t steps = ceil_div(n, size_t(hc.bcount) * kWidth);
    const size_t fixed = 2 * ceil_div(counters, kWidth) + 8;
    const size_t per = std::max<size_t>(1, (room - std::min<size_t>(fixed, room - 1)) / (mf + 1));
    const size_t tree_slice = ch.nodes * counters;  // a tree's counters in hist_u32
    // A workgroup's fixed work every launch: its invocations, and clearing
    // and adding its counters.
    const tree_model::TreeCount count{walks(double(2 * mf)),
                                      double(ch.nodes * hc.bcount) * double(kWidth + 2 * counters)};
    const size_t shares = tree_model::count_shares(
        count, block_budget(client, tk::RfHistClassAtomicInfo, runtime::ElemType::U32), ceil_div(steps, per));
    ZORV_CHECK(for_blocks(
        client, tree_model::count_plan(tk::RfHistClassAtomicInfo, runtime::ElemType::U32, count, shares),
        [&](const Block& bk) {
          const size_t t0 = bk.first, t1 = bk.end(), part = bk.slice_first;
          const auto cubes = launch_cubes_256(size_t(hc.bcount) * (t1 - t0) * ch.nodes);
          return tk::rf_hist_class_atomic(client, cubes.count, cubes.size, b.binned_t.bind(), cb.order, cb.ranges,
                                          feat, b.hist_u32->bind(t0 * tree_slice, (t1 - t0) * tree_slice),
                                          sub_chunk(hc, t0, t1), uint32_t(part), uint32_t(shares),
                                          hc.bcount == 1 && part == 0 ? 1u : 0u);
        }));
    ZORV_CHECK(for_blocks(client, chunk_plan(tk::RfHistCumU32Info, elem, ch, double(mf * nb * ncs)),
                          [&](const Block& bk) {
                            const ChunkShare sh = chunk_share(ch, shape, cb, bk);
                            const size_t h0 = sh.p0 * mf * nb * ncs, hn = sh.count * mf * nb * ncs;
                            const auto gc = over(sh.count * mf * ncs);
                            return tk::rf_hist_cum_u32<F>(client, gc.count, gc.size, b.hist_u32->bind(h0, hn),
                                                          b.hist.bind(h0, hn), sh.cb.ranges, sh.shape);
                          }));
    return {};
  }
  const size_t bh = ch.whole && ch.t_chunk < ck.tc ? ck.bh_last : ck.bh_full;
  hc.bcount = uint32_t(bh);
  ScopedArray<F>& target_buf = bh > 1 ? *b.hist_part : b.hist;
  const size_t slice = nb * ncs;
  const size_t steps = ceil_div(n, bh);
  // The partial kernels clear their own slices in the first launch when
  // the clearing loop leaves room for row steps; else the target is
  // zero-filled beforehand.
  const bool fill = slice + 16 > room / 2;
  if (fill) client.fill_u32(target_buf->handle, 0, bh * he * sizeof(F), 0u);
  const size_t per = std::max<size_t>(room - 16 - (fill ? 0 : slice), 1);
  const size_t tree_cols = ch.nodes * mf * bh;  // a tree's invocations, each a slice of target_buf
  const auto& def = c.cls ? tk::RfHistClassPartInfo : tk::RfHistRegPartInfo;
  const tree_model::TreeCount count{walks(double((c.cls ? 2 : 4) * mf)), double(tree_cols)};
  const size_t shares = tree_model::count_shares(count, block_budget(client, def, elem), ceil_div(steps, per));
  ZORV_CHECK(for_blocks(client, tree_model::count_plan(def, elem, count, shares), [&](const Block& bk) {
    const size_t t0 = bk.first, t1 = bk.end(), part = bk.slice_first;
    const auto gp = over((t1 - t0) * tree_cols);
    const Binding target = target_buf.bind(t0 * tree_cols * slice, (t1 - t0) * tree_cols * slice);
    const tk::HistChunk h = sub_chunk(hc, t0, t1);
    const uint32_t clear = (part == 0 && !fill) ? 1u : 0u;
    if (c.cls)
      return tk::rf_hist_class_part<F>(client, gp.count, gp.size, b.binned_t.bind(), cb.order, cb.ranges, feat, target,
                                       h, uint32_t(part), uint32_t(shares), clear);
    return tk::rf_hist_reg_part<F>(client, gp.count, gp.size, b.binned_t.bind(), sc.y, cb.order, cb.ranges, feat,
                                   target, h, uint32_t(part), uint32_t(shares), clear, sc.y_mul);
  }));
  const size_t node_hist = mf * slice;  // a node's histogram values
  if (bh > 1)
    ZORV_CHECK(for_blocks(client, chunk_plan(tk::RfHistReduceInfo, elem, ch, double(node_hist * bh)),
                          [&](const Block& bk) {
                            const ChunkShare sh = chunk_share(ch, shape, cb, bk);
                            const auto gr = over(sh.count * node_hist);
                            return tk::rf_hist_reduce<F>(
                                client, gr.count, gr.size,
                                b.hist_part->bind(sh.p0 * node_hist * bh, sh.count * node_hist * bh),
                                b.hist.bind(sh.p0 * node_hist, sh.count * node_hist), sh.cb.ranges, uint32_t(slice),
                                uint32_t(sh.count * mf), uint32_t(bh), sh.shape);
                          }));
  ZORV_CHECK(for_blocks(client, chunk_plan(tk::RfHistCumInfo, elem, ch, double(node_hist)), [&](const Block& bk) {
    const ChunkShare sh = chunk_share(ch, shape, cb, bk);
    const auto gc = over(sh.count * mf * ncs);
    return tk::rf_hist_cum<F>(client, gc.count, gc.size, b.hist.bind(sh.p0 * node_hist, sh.count * node_hist),
                              sh.cb.ranges, sh.shape);
  }));
  return {};
}

// One chunk's split search on its histograms: per node the totals, per
// candidate the score, and per node the best split or a leaf written into
// the model arrays (a leaf at every node of the last level); the best split
// takes the candidates as the second axis of its blocks, in ranges that keep
// each invocation within the loop budget.
template <class F>
PrimResult<void> chunk_split_search(const FitContext<F>& c, const HostInputs<F>& in, FitBuffers<F>& b,
                                    ForestArrays<F>& ma, const SplitScalars<F>& sc, size_t l, const Chunk& ch,
                                    const ChunkBindings& cb, const ChunkFeatures& cf_ids, uint32_t tb,
                                    const tk::ChunkShape& shape) {
  auto& client = c.client;
  const size_t mf = c.mf, nb = c.nb, nv = c.nv, TN = ma.total_nodes();
  const uint32_t room = c.room;
  auto model = [&](const Binding& bd, size_t per_slot) {
    return ch.whole ? bd : Binding{bd.buffer, ch.tree_base * TN * per_slot, TN * per_slot};
  };
  const size_t ncs = c.ncs, node_cands = mf * (nb - 1), node_hist = mf * nb * ncs;
  const auto elem = runtime::elem_of<F>();
  ZORV_CHECK(for_blocks(client, chunk_plan(tk::RfNodeStatsInfo, elem, ch, double(2 * ncs)), [&](const Block& bk) {
    const ChunkShare sh = chunk_share(ch, shape, cb, bk);
    const auto gn = over(sh.count);
    return tk::rf_node_stats<F>(client, gn.count, gn.size, b.hist.bind(sh.p0 * node_hist, sh.count * node_hist),
                                b.node_total.bind(sh.p0, sh.count), b.node_max.bind(sh.p0, sh.count),
                                b.node_sq.bind(sh.p0, sh.count), sh.cb.ranges, sh.shape, uint32_t(c.cls ? c.K : 1));
  }));
  const auto& score_def = c.cls ? tk::RfSplitScoresClassInfo : tk::RfSplitScoresRegInfo;
  ZORV_CHECK(for_blocks(client, chunk_plan(score_def, elem, ch, double(node_cands * (c.cls ? 2 * ncs : 4))),
                        [&](const Block& bk) {
                          const ChunkShare sh = chunk_share(ch, shape, cb, bk);
                          const auto gs = over(sh.count * node_cands);
                          const Binding hist = b.hist.bind(sh.p0 * node_hist, sh.count * node_hist);
                          const Binding scores = b.scores.bind(sh.p0 * node_cands, sh.count * node_cands);
                          if (c.cls)
                            return tk::rf_split_scores_class<F>(client, gs.count, gs.size, hist,
                                                                b.node_total.bind(sh.p0, sh.count), scores,
                                                                sh.cb.ranges, sc.min_leaf, sh.shape);
                          return tk::rf_split_scores_reg<F>(client, gs.count, gs.size, hist, scores, sh.cb.ranges,
                                                            sc.min_leaf, sh.shape);
                        }));
  // The best split over the candidates in ranges within the loop budget
  // (the running best kept between launches): a unit a node and candidate,
  // and nv + 8 a node every launch.
  const size_t nk = node_cands;
  const size_t per = std::max<size_t>(1, room - std::min<size_t>(nv + 16, room - 1));
  const double npi = double(item_nodes(ch));
  const BlockPlan best_plan{.kernel = tk::RfBestSplitInfo,
                            .elem = elem,
                            .items = chunk_items(ch),
                            .work = per_item_and_entry(npi * double(nv + 8), npi),
                            .slices = nk,
                            .max_slice = per};
  ZORV_CHECK(for_blocks(client, best_plan, [&](const Block& bk) {
    const ChunkShare sh = chunk_share(ch, shape, cb, bk);
    const auto gn = over(sh.count);
    const size_t p0 = sh.p0, cnt = sh.count;
    const tk::BestSplitArgs<F> bs{b.hist.bind(p0 * node_hist, cnt * node_hist),
                                  b.node_total.bind(p0, cnt),
                                  b.node_max.bind(p0, cnt),
                                  b.node_sq.bind(p0, cnt),
                                  b.scores.bind(p0 * node_cands, cnt * node_cands),
                                  cf_ids.feat,
                                  in.edges.bind(),
                                  model(ma.split_feature.bind(), 1),
                                  model(ma.split_bin.bind(), 1),
                                  model(ma.threshold.bind(), 1),
                                  model(ma.is_leaf.bind(), 1),
                                  model(ma.leaf.bind(), nv),
                                  model(ma.node_decrease->bind(), 1),
                                  b.best_val.bind(p0, cnt),
                                  b.best_idx.bind(p0, cnt),
                                  sh.cb.ranges,
                                  sh.cb.pos,
                                  sc.min_split,
                                  sc.mean_mul,
                                  uint32_t(mf),
                                  uint32_t(nb),
                                  uint32_t(ncs),
                                  uint32_t(nv),
                                  sh.shape.nodes,
                                  sh.shape.t_chunk,
                                  sh.shape.tree_base,
                                  uint32_t(cf_ids.feat_base + p0 * mf),
                                  uint32_t(TN),
                                  l == c.D ? 1u : 0u,
                                  c.cls ? 1u : 0u};
    return tk::rf_best_split<F>(client, gn.count, gn.size, bs, uint32_t(bk.slice_first), uint32_t(bk.slice_end()));
  }));
  return {};
}

// Level l's growth, chunk by chunk in tree order: each chunk's feature ids,
// histograms and split search.
template <class F>
PrimResult<void> search_level(const FitContext<F>& c, const HostInputs<F>& in, FitBuffers<F>& b,
                              ForestArrays<F>& ma, const SplitScalars<F>& sc, size_t l, const LevelLayout& lv,
                              const RfChunking& ck) {
  const RfLevelPlan& lp = c.plan.levels[l];
  const size_t n = c.n, mf = c.mf, nb = c.nb, ncs = c.ncs, K = c.K, C = lv.C;
  LevelFeatures lf{lv.packed && lp.full_width && mf < c.d, size_t(1) << l,
                   rng::SplitMix64(c.seeds.level.empty() ? 0 : c.seeds.level[l]),
                   in.feat_all ? in.feat_offsets[l] : 0};
  for (const Chunk& ch : level_chunks(ck, C, c.T)) {
    const size_t tb = ch.whole ? ch.tree_base : 0;
    const size_t slot0 = ch.tree_base * C + ch.node_base;
    const ChunkBindings cb{ch.whole ? b.ranges_a.bind() : b.ranges_a.bind(2 * slot0, 2 * ch.nodes),
                           ch.whole ? b.pos_a.bind() : b.pos_a.bind(slot0, ch.nodes),
                           ch.whole ? b.order_a->bind() : b.order_a->bind(ch.tree_base * n, n)};
    ZORV_TRY(const ChunkFeatures ids, chunk_features(c, in, b, lv, lf, ch));
    tk::HistChunk hc{uint32_t(n),          uint32_t(mf), uint32_t(nb), uint32_t(c.cls ? K : 0), uint32_t(ch.nodes),
                     uint32_t(ch.t_chunk), uint32_t(tb), ids.feat_base, 1};
    const tk::ChunkShape shape{uint32_t(mf),    uint32_t(nb),         uint32_t(ncs),
                               uint32_t(ch.nodes), uint32_t(ch.t_chunk), uint32_t(tb)};
    ZORV_CHECK(chunk_histograms(c, b, sc, lp, ck, ch, cb, ids.feat, hc, shape,
                                lv.rows_of(n, ch.tree_base, ch.tree_base + ch.t_chunk)));
    ZORV_CHECK(chunk_split_search(c, in, b, ma, sc, l, ch, cb, ids, uint32_t(tb), shape));
  }
  return {};
}

// The split features and decreases of one level's slots on the device,
// tree-major, kept for the importances.
template <class F>
struct DeviceSplits {
  size_t slots;
  ScopedArray<int32_t> feature;
  ScopedArray<F> decrease;
};

// The level's split features and decreases, read from the model arrays at
// the level's heap slots.
template <class F>
PrimResult<DeviceSplits<F>> record_level_splits(const FitContext<F>& c, const FitBuffers<F>& b,
                                                const ForestArrays<F>& ma, size_t C) {
  const size_t T = c.T, TN = ma.total_nodes();
  ZORV_TRY(auto f, ScopedArray<int32_t>::empty(c.pool, T * C));
  ZORV_TRY(auto dv, ScopedArray<F>::empty(c.pool, T * C));
  // In blocks of whole trees (a slot reads its own tree's arrays).
  ZORV_CHECK(for_blocks(c.client,
                        {.kernel = tk::RfLevelSplitsInfo, .elem = runtime::elem_of<F>(), .items = T,
                         .work = per_item(double(C))},
                        [&](const Block& bk) {
                          const size_t t0 = bk.first, trees = bk.count, u0 = t0 * C, slots = trees * C;
                          const auto g = over(slots);
                          return tk::rf_level_splits<F>(c.client, g.count, g.size, b.pos_a.bind(u0, slots),
                                                        ma.split_feature.bind(t0 * TN, trees * TN),
                                                        ma.node_decrease->bind(t0 * TN, trees * TN), f.bind(u0, slots),
                                                        dv.bind(u0, slots), uint32_t(slots), uint32_t(C), uint32_t(TN));
                        }));
  return DeviceSplits<F>{C, std::move(f), std::move(dv)};
}

// The partition into the next level's slots, after the count of each tree's
// split nodes (read back): with none the growth ends (false), every deeper
// slot staying an empty leaf; the next level is packed when it has to be,
// when its nodes cannot fill it and that leaves its sums as they are, or
// below a packed level. Lays `lv` out as the next level.
template <class F>
PrimResult<bool> partition_level(const FitContext<F>& c, FitBuffers<F>& b, const ForestArrays<F>& ma, size_t l,
                                 const RfChunking& ck, LevelLayout& lv) {
  auto& client = c.client;
  const size_t T = c.T, C = lv.C, TN = ma.total_nodes(), n = c.n, pb = ck.pb;
  const RfLevelPlan& next = c.plan.levels[l + 1];
  const size_t pairs = next.cap / 2;
  tk::PartitionLevel pl{uint32_t(n), uint32_t(C), uint32_t(T), uint32_t(TN), uint32_t(pb), uint32_t(next.cap), 0};
  // Each tree's split nodes and their rows (those of the next level's nodes,
  // which bound the work of this partition and of the next level's
  // counting): blocks of trees over their slots in ranges within the loop
  // budget (the counts carried between launches), then read back.
  ZORV_CHECK(for_blocks(client,
                        {.kernel = tk::RfChildSlotsInfo, .elem = runtime::ElemType::U32, .items = T,
                         .work = per_item_and_entry(0.0, 1.0), .slices = C, .max_slice = c.room},
                        [&](const Block& bk) {
                          const size_t t0 = bk.first, tc = bk.count;
                          const auto gt = over(tc);
                          tk::PartitionLevel s = pl;
                          s.trees = uint32_t(tc);
                          return tk::rf_child_slots(client, gt.count, gt.size, b.pos_a.bind(t0 * C, tc * C),
                                                    ma.is_leaf.bind(t0 * TN, tc * TN), b.child_slot.bind(t0 * C, tc * C),
                                                    b.pair_parent.bind(t0 * pairs, tc * pairs),
                                                    b.live.bind(2 * t0, 2 * tc), b.ranges_a.bind(2 * t0 * C, 2 * tc * C),
                                                    s, uint32_t(pairs), uint32_t(bk.slice_first),
                                                    uint32_t(bk.slice_end()));
                        }));
  ZORV_TRY(const std::vector<uint32_t> counts, b.live.read(kPrim));
  size_t splits = 0;
  std::vector<uint32_t> rows(T);
  for (size_t t = 0; t < T; ++t) {
    splits = std::max<size_t>(splits, counts[2 * t]);
    rows[t] = counts[2 * t + 1];
  }
  if (splits == 0) return false;
  const bool next_packed = next.compact || lv.packed || (2 * splits < next.cap && next.packable(c.cls));
  const size_t next_slots = next_packed ? 2 * splits : next.cap;
  pl.next_nodes = uint32_t(next_slots);
  pl.compact = next_packed ? 1u : 0u;
  if (next_packed) {
    client.fill_u32(b.ranges_b->handle, 0, 2 * T * next_slots * 4, 0u);
    client.fill_u32(b.pos_b->handle, 0, T * next_slots * 4, tk::kNone);
  }
  // The level's arrays of trees [t0, t0 + tc): the launches' trees index
  // every array but binned_t from their first.
  auto arrays = [&](size_t t0, size_t tc) {
    return tk::LevelArrays{b.binned_t.bind(),
                           b.order_a->bind(t0 * n, tc * n),
                           b.ranges_a.bind(2 * t0 * C, 2 * tc * C),
                           b.pos_a.bind(t0 * C, tc * C),
                           b.child_slot.bind(t0 * C, tc * C),
                           ma.split_feature.bind(t0 * TN, tc * TN),
                           ma.split_bin.bind(t0 * TN, tc * TN),
                           ma.is_leaf.bind(t0 * TN, tc * TN),
                           b.blk_cnt.bind(t0 * C * pb, tc * C * pb)};
  };
  auto level_of = [&](const Block& bk, size_t shares) {
    tk::PartitionLevel s = pl;
    s.trees = uint32_t(bk.count);
    s.part = uint32_t(bk.slice_first);
    s.parts = uint32_t(shares);
    return s;
  };
  // The count and the scatter in blocks of whole trees over shares of their
  // row blocks, the child ranges of the trees between them; a tree's walk is
  // its rows in split nodes (two units a row), its row blocks its fixed
  // work every launch.
  std::vector<double> walk(T);
  for (size_t t = 0; t < T; ++t) walk[t] = 2.0 * double(rows[t]);
  const tree_model::TreeCount count{std::move(walk), double(C * pb)};
  const auto u32 = runtime::ElemType::U32;
  const size_t count_shares = tree_model::count_shares(count, block_budget(client, tk::RfCountLeftBlocksInfo, u32), 1);
  ZORV_CHECK(for_blocks(client, tree_model::count_plan(tk::RfCountLeftBlocksInfo, u32, count, count_shares),
                        [&](const Block& bk) {
                          const auto g = over(pb * bk.count * C);
                          return tk::rf_count_left_blocks(client, g.count, g.size, arrays(bk.first, bk.count),
                                                          level_of(bk, count_shares));
                        }));
  ZORV_CHECK(for_blocks(client,
                        {.kernel = tk::RfChildRangesInfo, .elem = u32, .items = T, .work = per_item(double(C * pb))},
                        [&](const Block& bk) {
                          const auto g = over(bk.count * C);
                          tk::PartitionLevel s = pl;
                          s.trees = uint32_t(bk.count);
                          return tk::rf_child_ranges(client, g.count, g.size, arrays(bk.first, bk.count),
                                                     b.ranges_b.bind(2 * bk.first * next_slots, 2 * bk.count * next_slots),
                                                     b.pos_b.bind(bk.first * next_slots, bk.count * next_slots), s);
                        }));
  const size_t scatter_shares =
      tree_model::count_shares(count, block_budget(client, tk::RfPartitionBlocksInfo, u32), 1);
  ZORV_CHECK(for_blocks(client, tree_model::count_plan(tk::RfPartitionBlocksInfo, u32, count, scatter_shares),
                        [&](const Block& bk) {
                          const size_t t0 = bk.first, tc = bk.count;
                          const auto g = over(pb * tc * C);
                          return tk::rf_partition_blocks(client, g.count, g.size, arrays(t0, tc),
                                                         b.ranges_b.bind(2 * t0 * next_slots, 2 * tc * next_slots),
                                                         b.order_b->bind(t0 * n, tc * n), level_of(bk, scatter_shares));
                        }));
  std::swap(b.order_a, b.order_b);
  std::swap(b.ranges_a, b.ranges_b);
  std::swap(b.pos_a, b.pos_b);
  lv.C = next_slots;
  lv.packed = next_packed;
  lv.rows = std::move(rows);
  return true;
}

// The work buffers go back to the pool once the growth ends, in this order.
template <class F>
void release_work(HostInputs<F>& in, FitBuffers<F>& b) {
  auto drop = [](auto&& a) { auto tmp = std::move(a); };
  drop(std::move(b.hist));
  drop(std::move(b.scores));
  drop(std::move(b.node_total));
  drop(std::move(b.node_max));
  drop(std::move(b.node_sq));
  b.hist_part.reset();
  b.hist_u32.reset();
  drop(std::move(b.blk_cnt));
  drop(std::move(b.best_val));
  drop(std::move(b.best_idx));
  in.feat_all.reset();
  b.feat_gathered.reset();
  drop(std::move(b.binned_t));
  b.order_a.reset();
  b.order_b.reset();
  drop(std::move(b.ranges_a));
  drop(std::move(b.ranges_b));
  drop(std::move(b.pos_a));
  drop(std::move(b.pos_b));
  drop(std::move(b.child_slot));
  drop(std::move(b.pair_parent));
  drop(std::move(b.live));
  drop(std::move(in.edges));
}

// The mean decrease of impurity from the levels' splits, read back.
template <class F>
PrimResult<std::vector<double>> importances_of_levels(std::vector<DeviceSplits<F>>& level_splits, size_t n_trees,
                                                      size_t d) {
  std::vector<RfLevelSplits> splits_host;
  for (DeviceSplits<F>& lv : level_splits) {
    ZORV_TRY(std::vector<int32_t> feature, lv.feature.read(kPrim));
    ZORV_TRY(const std::vector<F> decrease, lv.decrease.read(kPrim));
    splits_host.push_back({lv.slots, std::move(feature), zorv_core::float_cast::to_f64_vec<F>(decrease)});
  }
  level_splits.clear();
  return importances_of(splits_host, n_trees, d);
}

// The fitted forest from the model arrays (moved out), with its packed walk.
template <class F>
PrimResult<void> assemble_model(BufferPool& pool, ForestArrays<F>& ma, RfModel<F>& m, size_t n_trees, size_t d,
                                size_t nv) {
  m.split_feature = ma.split_feature.take();
  m.threshold = ma.threshold.take();
  m.is_leaf = ma.is_leaf.take();
  m.leaf_dist = ma.leaf.take();
  m.node_decrease = ma.node_decrease->take();
  m.n_trees = n_trees;
  m.max_depth = ma.depth();
  m.total_nodes = ma.total_nodes();
  m.n_features = d;
  m.n_values = nv;
  return pack_walk(pool, m);
}

}  // namespace

template <class F>
PrimResult<RfFit<F>> rf_fit_impl(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d,
                                 const RfTarget<F>& target, const RfParams& p) {
  const bool cls = target.is_class();
  const size_t K = cls ? std::get<0>(target.v).n_classes : 0;
  ZORV_TRY(const RfPlan plan, plan_fit(n, d, x.len, cls, K, sizeof(F), p));
  auto& client = pool.client();
  RfProf prof;
  const size_t T = p.n_trees, D = p.max_depth, mf = plan.mf, nv = plan.n_values;
  const RfSeeds seeds = derive_seeds(p.seed, p.bootstrap, T, mf < d, D);
  const FitContext<F> c{pool, client, plan, p,  x,  target,   seeds,      cls,
                        K,    n,      d,    T,  D,  mf,       plan.nb,    plan.ncs,
                        nv,   capability::cpu_launch_units(), loop_room()};

  ZORV_TRY(HostInputs<F> in, host_inputs(c, prof));
  ZORV_TRY(FitBuffers<F> b, device_setup(c, in));
  prof.lap(client, "init(bin+order+feat)");

  // Model arrays of trees of depth ma.depth() (ma.total_nodes() slots a
  // tree), every slot an empty leaf until its level writes it. They start at
  // the first depth and are laid out again deeper (grow_depth) before a
  // level past them writes, and at the end at the deepest level that holds a
  // node.
  ZORV_TRY(auto ma, (ForestArrays<F>::make(pool, tk::kModel, T, nv, std::min(p.start_depth, D), &check_model)));
  size_t reached = 0;  // the deepest level that holds a node
  const SplitScalars<F> sc{zorv_core::float_cast::f64_to_host<F>(p.min_samples_split),
                           zorv_core::float_cast::f64_to_host<F>(p.min_samples_leaf),
                           zorv_core::float_cast::f64_to_host<F>(in.y_scale),
                           zorv_core::float_cast::f64_to_host<F>(1.0 / in.y_scale),
                           cls ? Binding{} : std::get<1>(target.v).y->bind()};

  // The levels, each grown into the model arrays, its splits kept, and
  // partitioned into the next level's slots.
  LevelLayout lv;
  std::vector<DeviceSplits<F>> level_splits;
  for (size_t l = 0; l <= D; ++l) {
    const RfLevelPlan& lp = plan.levels[l];
    if (l > ma.depth()) ZORV_CHECK(ma.deepen(l, D, kPrim));
    reached = l;
    RfChunking ck =
        lv.C == lp.cap && lv.packed == lp.compact ? lp.chunking() : level_chunking(plan, l, lv.C, lv.packed);
    if (l < D) ck.pb = std::min(ck.pb, plan.blk_cnt / (T * lv.C));
    ZORV_CHECK(search_level(c, in, b, ma, sc, l, lv, ck));
    ZORV_TRY(auto splits, record_level_splits(c, b, ma, lv.C));
    level_splits.push_back(std::move(splits));
    prof.lap(client, zorv_core::format::fill("L{}/hist+split", {zorv_core::format::count(l)}));
    if (l == D || plan.levels[l + 1].cap == 0) break;
    ZORV_TRY(const bool grows, partition_level(c, b, ma, l, ck, lv));
    if (!grows) break;
    prof.lap(client, zorv_core::format::fill("L{}/partition", {zorv_core::format::count(l)}));
  }

  // Finish: the work buffers go back to the pool, the model arrays are laid
  // out at the depth the trees reach, and the levels' splits read back for
  // the importances.
  release_work(in, b);
  if (ma.depth() != reached) ZORV_CHECK(ma.relayout(reached));
  {
    auto drop = [](auto&& a) { auto tmp = std::move(a); };
    drop(std::move(ma.split_bin));
  }
  ZORV_TRY(const std::vector<double> imp, importances_of_levels(level_splits, T, d));
  RfFit<F> out;
  out.importances = zorv_core::float_cast::f64_to_host<F>(imp);
  prof.lap(client, "importances(host)");
  prof.dump();

  ZORV_CHECK(assemble_model(pool, ma, out.model, T, d, nv));
  if (p.oob_score) {
    ZORV_TRY(double s, oob_score_of(pool, out.model, x, n, target, p, c.threads));
    out.oob_score = zorv_core::float_cast::f64_to_host<F>(s);
  }
  return out;
}

template <class F>
PrimResult<RfFit<F>> rf_fit_class(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d,
                                  std::span<const uint32_t> y_idx, size_t n_classes, const RfParams& params) {
  if (y_idx.size() != n) return std::unexpected(PrimError::ShapeMismatch("y_idx", n, 1, y_idx.size()));
  if (n_classes < 2 || n_classes > 1024)
    return std::unexpected(
        PrimError::OutOfRange("random_forest", "2 to 1024 classes", zorv_core::format::count(n_classes)));
  for (size_t i = 0; i < n; ++i)
    if (y_idx[i] >= n_classes)
      return std::unexpected(PrimError::LabelOutOfRange("random_forest", y_idx[i], i, n_classes));
  // Every check of the fit before the labels go up.
  ZORV_CHECK(plan_fit(n, d, x.len, true, n_classes, sizeof(F), params));
  ZORV_TRY(auto labels, ScopedArray<uint32_t>::from_host(pool, y_idx));
  RfTarget<F> target{typename RfTarget<F>::Class{&labels.get(), n_classes}};
  return rf_fit_impl(pool, x, n, d, target, params);
}

template PrimResult<RfFit<float>> rf_fit_impl<float>(BufferPool&, const DeviceArray<float>&, size_t, size_t,
                                                     const RfTarget<float>&, const RfParams&);
template PrimResult<RfFit<double>> rf_fit_impl<double>(BufferPool&, const DeviceArray<double>&, size_t, size_t,
                                                       const RfTarget<double>&, const RfParams&);
template PrimResult<RfFit<float>> rf_fit_class<float>(BufferPool&, const DeviceArray<float>&, size_t, size_t,
                                                      std::span<const uint32_t>, size_t, const RfParams&);
template PrimResult<RfFit<double>> rf_fit_class<double>(BufferPool&, const DeviceArray<double>&, size_t, size_t,
                                                        std::span<const uint32_t>, size_t, const RfParams&);

}  // namespace zorv_prims::random_forest
