// The forest trainer: set-up (seeds, the host worker, bin edges, binning, row
// orders), level-wise growth of all trees (histograms, split search and the
// row partition per level, in chunks of trees or of one tree's node slots for
// the level buffers), and the finish (feature importances, out-of-bag score).
// Every launch of the fit is queued on the one compute client; the fit waits
// once a level, for its trees' split counts, which lay out the next level and
// end the growth at a level without a split.
#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>

#include "core/float_cast.hpp"
#include "core/format.hpp"
#include "device/log.hpp"
#include "kernels/tree.hpp"
#include "prims/random_forest.hpp"

namespace zorv_prims::random_forest {

namespace tk = zorv_kernels::tree;
using device_array::ScopedArray;

namespace {

constexpr uint32_t kWidth = 256;

size_t ceil_div(size_t a, size_t b) { return a / b + (a % b != 0); }

LaunchDims over(size_t count) { return launch_dims_1d_folded(uint32_t(count), kWidth); }

// What the host worker hands back: the bootstrap row order (with bootstrap)
// and the feature ids of all levels with their offsets (when they fit the
// budget).
struct WorkerOut {
  std::optional<std::vector<uint32_t>> order;
  std::optional<std::pair<std::vector<uint32_t>, std::vector<size_t>>> feats;
};

WorkerOut host_worker(const RfSeeds& seeds, size_t n, size_t n_trees, std::span<const size_t> widths, size_t mf,
                      size_t d, bool feat_all, size_t threads) {
  WorkerOut out;
  if (!seeds.tree.empty()) {
    auto counts = bootstrap_counts(seeds.tree, n, threads);
    out.order = expand_order(counts, n_trees, n, threads);
  }
  if (feat_all) {
    if (!seeds.level.empty()) {
      out.feats = sample_features_all(seeds.level, n_trees, widths, mf, d);
    } else {
      std::pair<std::vector<uint32_t>, std::vector<size_t>> f;
      for (size_t w : widths) {
        f.second.push_back(f.first.size());
        rng::SplitMix64 s(0);
        auto part = sample_features(s, n_trees, w, mf, d);
        f.first.insert(f.first.end(), part.begin(), part.end());
      }
      out.feats = std::move(f);
    }
  }
  return out;
}

// The split features and decreases of one level's slots, tree-major.
struct LevelSplits {
  size_t slots;  // a tree
  std::vector<int32_t> feature;
  std::vector<double> decrease;
};

// Mean decrease of impurity: each tree's per-feature decreases over its
// split nodes (the levels in order, each in heap order: the trees' slots in
// heap order), normalised by the tree's total; the mean over the trees with a
// positive total, normalised to sum 1. Only a split node has a non-zero
// decrease, so leaves and empty slots are skipped by it.
std::vector<double> importances_of(const std::vector<LevelSplits>& levels, size_t n_trees, size_t d) {
  std::vector<double> imp(d, 0.0), per(d);
  size_t used = 0;
  for (size_t t = 0; t < n_trees; ++t) {
    std::fill(per.begin(), per.end(), 0.0);
    for (const LevelSplits& lv : levels)
      for (size_t i = t * lv.slots; i < (t + 1) * lv.slots; ++i)
        if (lv.decrease[i] != 0.0) per[uint32_t(lv.feature[i])] += lv.decrease[i];
    double total = 0.0;
    for (double v : per) total += v;
    if (total > 0.0) {
      for (size_t f = 0; f < d; ++f) imp[f] += per[f] / total;
      ++used;
    }
  }
  if (used > 0) {
    for (double& v : imp) v /= double(used);
    double g = 0.0;
    for (double v : imp) g += v;
    if (g > 0.0)
      for (double& v : imp) v /= g;
  }
  return imp;
}

// Runs fn(i0, i1) over consecutive row ranges on scoped threads.
template <class Fn>
void over_rows(size_t n, size_t threads, Fn&& fn) {
  const size_t w = std::clamp<size_t>(threads, 1, std::max<size_t>(n / 4096, 1));
  const size_t per = ceil_div(n, w);
  std::vector<std::jthread> workers;
  for (size_t i0 = 0; i0 < n; i0 += per) workers.emplace_back(fn, i0, std::min(i0 + per, n));
}

// The out-of-bag score: each training row's summed class distribution (or
// mean value) over the trees whose bootstrap left it out, scored against its
// label (accuracy) or target (R²). Rows no tree left out are excluded and
// counted in a warning; with no row scored the score is 0, and so is the R²
// of scored targets that are all equal (SS_tot not positive).
template <class F>
PrimResult<double> oob_score_of(BufferPool& pool, const RfModel<F>& m, const DeviceArray<F>& x, size_t n,
                                const RfTarget<F>& target, const RfParams& p, size_t threads) {
  const size_t T = m.n_trees, TN = m.total_nodes, K = m.n_values, d = m.n_features;
  const auto seeds = derive_seeds(p.seed, true, T, false, 0);
  const auto counts = bootstrap_counts(seeds.tree, n, threads);
  const auto dist = zorv_core::float_cast::to_f64_vec<F>(m.leaf_dist.to_host(pool));
  const bool cls = target.is_class();
  std::vector<uint32_t> labels;
  std::vector<double> ys;
  if (cls) labels = std::get<0>(target.v).y_idx->to_host(pool);
  else ys = zorv_core::float_cast::to_f64_vec<F>(std::get<1>(target.v).y->to_host(pool));
  // Per row: the predicted class (or mean), NaN / UINT32_MAX when no tree
  // left the row out.
  std::vector<uint32_t> pred_class(cls ? n : 0, UINT32_MAX);
  std::vector<double> pred_value(cls ? 0 : n, std::nan(""));
  const size_t block = leaf_block_rows(m);
  for (size_t r0 = 0; r0 < n; r0 += block) {
    const size_t qb = std::min(block, n - r0);
    ZORV_TRY(auto dl, predict_leaves(pool, m, x.bind(r0 * d, qb * d), qb));
    const auto leaves = dl.to_host(pool);
    dl.release(pool);
    over_rows(qb, threads, [&](size_t i0, size_t i1) {
      std::vector<double> votes(K);
      for (size_t i = i0; i < i1; ++i) {
        const size_t row = r0 + i;
        size_t oob = 0;
        double sum = 0.0;
        std::fill(votes.begin(), votes.end(), 0.0);
        for (size_t t = 0; t < T; ++t) {
          if (counts[t * n + row] != 0) continue;
          const size_t slot = t * TN + leaves[t * qb + i];
          if (cls)
            for (size_t k = 0; k < K; ++k) votes[k] += dist[slot * K + k];
          else
            sum += dist[slot];
          ++oob;
        }
        if (oob == 0) continue;
        if (cls) {
          size_t best = 0;
          for (size_t k = 1; k < K; ++k)
            if (votes[k] > votes[best]) best = k;
          pred_class[row] = uint32_t(best);
        } else {
          pred_value[row] = sum / double(oob);
        }
      }
    });
  }
  size_t zero_rows = 0, scored = 0, correct = 0;
  double score = 0.0;
  if (cls) {
    for (size_t i = 0; i < n; ++i) {
      if (pred_class[i] == UINT32_MAX) {
        ++zero_rows;
        continue;
      }
      ++scored;
      correct += pred_class[i] == labels[i];
    }
    if (scored > 0) score = double(correct) / double(scored);
  } else {
    double sy = 0.0;
    for (size_t i = 0; i < n; ++i) {
      if (std::isnan(pred_value[i])) {
        ++zero_rows;
        continue;
      }
      ++scored;
      sy += ys[i];
    }
    if (scored > 0) {
      const double mean = sy / double(scored);
      double ss_res = 0.0, ss_tot = 0.0;
      for (size_t i = 0; i < n; ++i) {
        if (std::isnan(pred_value[i])) continue;
        ss_res += (ys[i] - pred_value[i]) * (ys[i] - pred_value[i]);
        ss_tot += (ys[i] - mean) * (ys[i] - mean);
      }
      score = ss_tot > 0.0 ? 1.0 - ss_res / ss_tot : 0.0;
    }
  }
  if (zero_rows > 0)
    zorv_device::log::warn("zorv_prims::random_forest",
                           zorv_core::format::fill("random_forest: {} training row(s) had zero out-of-bag trees and "
                                                   "were excluded from oob_score_ (increase n_estimators or "
                                                   "bootstrap variance)",
                                                   {zorv_core::format::count(zero_rows)}));
  return score;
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

}  // namespace

template <class F>
PrimResult<RfFit<F>> rf_fit_impl(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d,
                                 const RfTarget<F>& target, const RfParams& p) {
  const bool cls = target.is_class();
  const size_t K = cls ? std::get<0>(target.v).n_classes : 0;
  ZORV_TRY(const RfPlan plan, plan_fit(n, d, x.len, cls, K, sizeof(F), p));
  auto& client = pool.client();
  RfProf prof;
  const size_t T = p.n_trees, D = p.max_depth, mf = plan.mf, nb = plan.nb, ncs = plan.ncs, nv = plan.n_values;
  const size_t threads = capability::cpu_launch_units();
  const uint32_t room = loop_room();
  const RfSeeds seeds = derive_seeds(p.seed, p.bootstrap, T, mf < d, D);
  std::vector<size_t> widths;
  for (const RfLevelPlan& lp : plan.levels) widths.push_back(lp.width());

  // The host worker draws the bootstrap orders and feature ids while this
  // thread reads x (and a regression target) back and computes the bin edges.
  WorkerOut work;
  std::exception_ptr worker_fault;
  std::jthread worker([&] {
    try {
      work = host_worker(seeds, n, T, widths, mf, d, plan.feat_all, threads);
    } catch (...) {
      worker_fault = std::current_exception();
    }
  });
  double y_scale = 1.0;
  auto edges_up = [&]() -> PrimResult<ScopedArray<F>> {
    const std::vector<F> xh = x.to_host(pool);
    if (!cls) y_scale = sum_scale<F>(std::get<1>(target.v).y->to_host(pool), n);
    const std::vector<F> cuts = compute_edges<F>(xh, n, d, nb, threads);
    return ScopedArray<F>::from_host(pool, cuts);
  }();
  if (edges_up) prof.lap(client, "edges(host)");
  worker.join();
  if (worker_fault) zorv_core::error::panic("rf host worker panicked");
  if (!edges_up) return std::unexpected(edges_up.error());
  ScopedArray<F> edges = std::move(*edges_up);
  prof.lap(client, "boot+feat(host,overlap)");
  // The worker's host data goes up while the device is idle (direct copies).
  std::optional<ScopedArray<uint32_t>> order_up, feat_all;
  if (work.order) {
    ZORV_TRY(auto o, ScopedArray<uint32_t>::from_host(pool, *work.order));
    order_up.emplace(std::move(o));
    work.order.reset();
  }
  std::vector<size_t> feat_offsets;
  if (work.feats) {
    ZORV_TRY(auto f, ScopedArray<uint32_t>::from_host(pool, work.feats->first));
    feat_all.emplace(std::move(f));
    feat_offsets = std::move(work.feats->second);
    work.feats.reset();
  }

  // Binning, row orders and root ranges.
  ZORV_TRY(auto binned_t, ScopedArray<uint32_t>::empty(pool, n * d));
  const auto g_nd = over(n * d);
  if (cls)
    ZORV_CHECK(tk::rf_bin_features_t_packed<F>(client, g_nd.count, g_nd.size, x.bind(), edges.bind(),
                                               std::get<0>(target.v).y_idx->bind(), binned_t.bind(), uint32_t(n),
                                               uint32_t(d), uint32_t(nb - 1)));
  else
    ZORV_CHECK(tk::rf_bin_features_t<F>(client, g_nd.count, g_nd.size, x.bind(), edges.bind(), binned_t.bind(),
                                        uint32_t(n), uint32_t(d), uint32_t(nb - 1)));
  std::optional<ScopedArray<uint32_t>> order_a = std::move(order_up), order_b;
  if (!order_a) {
    ZORV_TRY(auto o, ScopedArray<uint32_t>::empty(pool, T * n));
    const auto g = over(T * n);
    ZORV_CHECK(tk::rf_order_iota(client, g.count, g.size, o.bind(), uint32_t(n), uint32_t(T)));
    order_a.emplace(std::move(o));
  }
  {
    ZORV_TRY(auto o, ScopedArray<uint32_t>::empty(pool, T * n));
    order_b.emplace(std::move(o));
  }
  // The level's slots: ranges and heap indices, for this level and the next;
  // each split node's child slot, each child pair's parent and each tree's
  // count of split nodes.
  const size_t cap_max = plan.cap_max;
  ZORV_TRY(auto ranges_a, ScopedArray<uint32_t>::empty(pool, 2 * T * cap_max));
  ZORV_TRY(auto ranges_b, ScopedArray<uint32_t>::empty(pool, 2 * T * cap_max));
  ZORV_TRY(auto pos_a, ScopedArray<uint32_t>::empty(pool, T * cap_max));
  ZORV_TRY(auto pos_b, ScopedArray<uint32_t>::empty(pool, T * cap_max));
  ZORV_TRY(auto child_slot, ScopedArray<uint32_t>::empty(pool, T * cap_max));
  ZORV_TRY(auto pair_parent, ScopedArray<uint32_t>::empty(pool, T * std::max<size_t>(cap_max / 2, 1)));
  ZORV_TRY(auto live, ScopedArray<uint32_t>::empty(pool, T));
  {
    const auto g = over(T);
    ZORV_CHECK(tk::rf_root_ranges(client, g.count, g.size, ranges_a.bind(), uint32_t(n), uint32_t(T)));
    client.fill_u32(pos_a->handle, 0, T * 4, 0u);
  }

  // Work buffers at the plan's largest sizes.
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
  // A packed level's feature ids by slot, from those of its full width.
  std::optional<ScopedArray<uint32_t>> feat_gathered;
  if (mf < d) {
    ZORV_TRY(auto f, ScopedArray<uint32_t>::empty(pool, std::max<size_t>(plan.feat_chunk, 1)));
    feat_gathered.emplace(std::move(f));
  }
  prof.lap(client, "init(bin+order+feat)");

  // Model arrays of trees of depth `depth` (TN slots a tree), every slot an
  // empty leaf until its level writes it (ModelArrays). They start at the
  // first depth and are laid out again deeper (grow_depth) before a level
  // past them writes, and at the end at the deepest level that holds a node.
  ZORV_TRY(auto model_arrays,
           (ModelArrays<F, int32_t>::make(pool, tk::kModel, T, nv, std::min(p.start_depth, D), &check_model)));
  size_t depth = model_arrays.depth(), TN = model_arrays.total_nodes();
  auto relayout = [&](size_t to) -> PrimResult<void> {
    ZORV_CHECK(model_arrays.relayout(to));
    depth = to;
    TN = model_arrays.total_nodes();
    return {};
  };
  auto& split_feature = model_arrays.split_feature;
  auto& split_bin = model_arrays.split_bin;
  auto& threshold = model_arrays.threshold;
  auto& is_leaf = model_arrays.is_leaf;
  auto& leaf_dist = model_arrays.leaf;
  auto& node_decrease = *model_arrays.node_decrease;
  size_t reached = 0;  // the deepest level that holds a node
  const F min_split = zorv_core::float_cast::f64_to_host<F>(p.min_samples_split);
  const F min_leaf = zorv_core::float_cast::f64_to_host<F>(p.min_samples_leaf);
  const F y_mul = zorv_core::float_cast::f64_to_host<F>(y_scale);
  const F mean_mul = zorv_core::float_cast::f64_to_host<F>(1.0 / y_scale);
  const Binding y_bind = cls ? Binding{} : std::get<1>(target.v).y->bind();

  // Slots a tree of the current level, and whether it is packed (else it
  // has one slot a node of its full width, in heap order).
  size_t C = 1;
  bool packed = false;
  struct Splits {
    size_t slots;
    ScopedArray<int32_t> feature;
    ScopedArray<F> decrease;
  };
  std::vector<Splits> level_splits;
  const uint64_t budget = std::min<uint64_t>(kChunkBudget, capability::max_binding_bytes());
  for (size_t l = 0; l <= D; ++l) {
    const RfLevelPlan& lp = plan.levels[l];
    const size_t width = size_t(1) << l;
    if (l > depth)
      ZORV_CHECK(relayout(grow_depth(l, depth, D, [&](size_t to) { return check_model(T, to, nv, sizeof(F)).has_value(); })));
    reached = l;
    RfChunking ck = C == lp.cap && packed == lp.compact ? lp.chunking() : level_chunking(plan, l, C, packed);
    if (l < D) ck.pb = std::min(ck.pb, plan.blk_cnt / (T * C));
    // The level's feature ids come from a table of all its trees in feat_all
    // (from feat_src_base) or from its stream, chunk by chunk, in tree order.
    // A packed level that draws them for its full width gathers them into
    // its slots.
    const bool gather = packed && lp.full_width && mf < d;
    rng::SplitMix64 stream(seeds.level.empty() ? 0 : seeds.level[l]);
    const size_t feat_src_base = feat_all ? feat_offsets[l] : 0;
    std::vector<uint32_t> tree_ids;  // the full-width ids of tree_ids_of (one tree's node chunks)
    size_t tree_ids_of = SIZE_MAX;
    for (const Chunk& ch : level_chunks(ck, C, T)) {
      const size_t t_chunk = ch.t_chunk, nodes = ch.nodes;
      const size_t cn = t_chunk * nodes, cf = cn * mf, he = cf * nb * ncs;
      // Chunks of whole trees index the level's arrays from tree tree_base;
      // a chunk of one tree's slots binds them from its first slot.
      const size_t tb = ch.whole ? ch.tree_base : 0;
      const size_t slot0 = ch.tree_base * C + ch.node_base;
      const Binding ranges = ch.whole ? ranges_a.bind() : ranges_a.bind(2 * slot0, 2 * nodes);
      const Binding pos = ch.whole ? pos_a.bind() : pos_a.bind(slot0, nodes);
      const Binding order = ch.whole ? order_a->bind() : order_a->bind(ch.tree_base * n, n);
      auto model = [&](const Binding& b, size_t per_slot) {
        return ch.whole ? b : Binding{b.buffer, ch.tree_base * TN * per_slot, TN * per_slot};
      };
      std::optional<ScopedArray<uint32_t>> feat_chunk;
      Binding feat;
      uint32_t feat_base = 0;
      if (gather) {
        // In groups of trees whose full-width ids fit the budget.
        const size_t group = std::max<size_t>(1, size_t(budget / (width * mf * 4)));
        for (size_t t0 = 0; t0 < t_chunk; t0 += group) {
          const size_t t1 = std::min(t_chunk, t0 + group), g0 = ch.tree_base + t0;
          std::optional<ScopedArray<uint32_t>> up;
          Binding heap;
          if (feat_all) {
            heap = feat_all->bind(feat_src_base + g0 * width * mf, (t1 - t0) * width * mf);
          } else {
            if (ch.whole || tree_ids_of != g0) {
              tree_ids = sample_features(stream, t1 - t0, width, mf, d);
              tree_ids_of = g0;
            }
            ZORV_TRY(auto u, ScopedArray<uint32_t>::from_host(pool, tree_ids));
            up.emplace(std::move(u));
            heap = up->bind();
          }
          const size_t slots = (t1 - t0) * nodes;
          const auto g = over(slots * mf);
          ZORV_CHECK(tk::rf_feat_gather(client, g.count, g.size, heap, pos_a.bind(g0 * C + ch.node_base, slots),
                                        feat_gathered->bind(t0 * nodes * mf, slots * mf), uint32_t(slots),
                                        uint32_t(nodes), uint32_t(width), uint32_t(mf)));
        }
        feat = feat_gathered->bind();
      } else if (feat_all) {
        feat = feat_all->bind();
        feat_base = uint32_t(feat_src_base + slot0 * mf);
      } else {
        auto ids = sample_features(stream, t_chunk, nodes, mf, d);
        ZORV_TRY(auto up, ScopedArray<uint32_t>::from_host(pool, ids));
        feat_chunk.emplace(std::move(up));
        feat = feat_chunk->bind();
      }
      tk::HistChunk hc{uint32_t(n),     uint32_t(mf),      uint32_t(nb), uint32_t(cls ? K : 0), uint32_t(nodes),
                       uint32_t(t_chunk), uint32_t(tb), feat_base,    1};
      const tk::ChunkShape shape{uint32_t(mf), uint32_t(nb), uint32_t(ncs), uint32_t(nodes), uint32_t(t_chunk),
                                 uint32_t(tb)};
      if (lp.atomic) {
        hc.bcount = uint32_t(atomic_hist_blocks(cn));
        // With one workgroup per node the first launch stores whole slices;
        // several workgroups add into a zeroed histogram.
        if (hc.bcount > 1) {
          const auto gz = over(he);
          ZORV_CHECK(tk::rf_hist_zero_u32(client, gz.count, gz.size, hist_u32->bind(), uint32_t(he)));
        }
        const auto cubes = launch_cubes_256(size_t(hc.bcount) * cn);
        const size_t counters = mf * nb * K;
        const size_t steps = ceil_div(n, size_t(hc.bcount) * kWidth);
        const size_t fixed = 2 * ceil_div(counters, kWidth) + 8;
        const size_t per = std::max<size_t>(1, (room - std::min<size_t>(fixed, room - 1)) / (mf + 1));
        for (size_t s0 = 0; s0 < steps; s0 += per)
          ZORV_CHECK(tk::rf_hist_class_atomic(client, cubes.count, cubes.size, binned_t.bind(), order, ranges, feat,
                                              hist_u32->bind(), hc, uint32_t(s0),
                                              uint32_t(std::min(s0 + per, steps)),
                                              hc.bcount == 1 && s0 == 0 ? 1u : 0u));
        const auto gc = over(cf * ncs);
        ZORV_CHECK(tk::rf_hist_cum_u32<F>(client, gc.count, gc.size, hist_u32->bind(), hist.bind(), ranges, shape));
      } else {
        const size_t bh = ch.whole && t_chunk < ck.tc ? ck.bh_last : ck.bh_full;
        hc.bcount = uint32_t(bh);
        ScopedArray<F>& target_buf = bh > 1 ? *hist_part : hist;
        const auto gp = over(bh * cf);
        const size_t slice = nb * ncs;
        const size_t steps = ceil_div(n, bh);
        // The partial kernels clear their own slices in the first launch when
        // the clearing loop leaves room for row steps; else the target is
        // zero-filled beforehand.
        const bool fill = slice + 16 > room / 2;
        if (fill) client.fill_u32(target_buf->handle, 0, bh * he * sizeof(F), 0u);
        size_t s0 = 0;
        bool first = true;
        while (first || s0 < steps) {
          const size_t budget = room - 16 - ((first && !fill) ? slice : 0);
          const size_t s1 = std::min(steps, s0 + std::max<size_t>(budget, 1));
          const uint32_t clear = (first && !fill) ? 1u : 0u;
          if (cls)
            ZORV_CHECK(tk::rf_hist_class_part<F>(client, gp.count, gp.size, binned_t.bind(), order, ranges, feat,
                                                 target_buf.bind(), hc, uint32_t(s0), uint32_t(s1), clear));
          else
            ZORV_CHECK(tk::rf_hist_reg_part<F>(client, gp.count, gp.size, binned_t.bind(), y_bind, order, ranges, feat,
                                               target_buf.bind(), hc, uint32_t(s0), uint32_t(s1), clear, y_mul));
          s0 = s1;
          first = false;
        }
        if (bh > 1) {
          const auto gr = over(he);
          ZORV_CHECK(tk::rf_hist_reduce<F>(client, gr.count, gr.size, hist_part->bind(), hist.bind(), ranges,
                                           uint32_t(slice), uint32_t(cf), uint32_t(bh), shape));
        }
        const auto gc = over(cf * ncs);
        ZORV_CHECK(tk::rf_hist_cum<F>(client, gc.count, gc.size, hist.bind(), ranges, shape));
      }
      const auto gn = over(cn);
      ZORV_CHECK(tk::rf_node_stats<F>(client, gn.count, gn.size, hist.bind(), node_total.bind(), node_max.bind(),
                                      node_sq.bind(), ranges, shape, uint32_t(cls ? K : 1)));
      const auto gs = over(cf * (nb - 1));
      if (cls)
        ZORV_CHECK(tk::rf_split_scores_class<F>(client, gs.count, gs.size, hist.bind(), node_total.bind(),
                                                scores.bind(), ranges, min_leaf, shape));
      else
        ZORV_CHECK(tk::rf_split_scores_reg<F>(client, gs.count, gs.size, hist.bind(), scores.bind(), ranges,
                                              min_leaf, shape));
      tk::BestSplitArgs<F> bs{hist.bind(),
                              node_total.bind(),
                              node_max.bind(),
                              node_sq.bind(),
                              scores.bind(),
                              feat,
                              edges.bind(),
                              model(split_feature.bind(), 1),
                              model(split_bin.bind(), 1),
                              model(threshold.bind(), 1),
                              model(is_leaf.bind(), 1),
                              model(leaf_dist.bind(), nv),
                              model(node_decrease.bind(), 1),
                              best_val.bind(),
                              best_idx.bind(),
                              ranges,
                              pos,
                              min_split,
                              mean_mul,
                              uint32_t(mf),
                              uint32_t(nb),
                              uint32_t(ncs),
                              uint32_t(nv),
                              uint32_t(nodes),
                              uint32_t(t_chunk),
                              uint32_t(tb),
                              feat_base,
                              uint32_t(TN),
                              l == D ? 1u : 0u,
                              cls ? 1u : 0u};
      const size_t nk = mf * (nb - 1);
      const size_t per = std::max<size_t>(1, room - std::min<size_t>(nv + 16, room - 1));
      size_t k0 = 0;
      do {
        const size_t k1 = std::min(nk, k0 + per);
        ZORV_CHECK(tk::rf_best_split<F>(client, gn.count, gn.size, bs, uint32_t(k0), uint32_t(k1)));
        k0 = k1;
      } while (k0 < nk);
    }
    {
      // The level's split features and decreases, for the importances.
      ZORV_TRY(auto f, ScopedArray<int32_t>::empty(pool, T * C));
      ZORV_TRY(auto dv, ScopedArray<F>::empty(pool, T * C));
      const auto g = over(T * C);
      ZORV_CHECK(tk::rf_level_splits<F>(client, g.count, g.size, pos_a.bind(0, T * C), split_feature.bind(),
                                        node_decrease.bind(), f.bind(), dv.bind(), uint32_t(T * C), uint32_t(C),
                                        uint32_t(TN)));
      level_splits.push_back({C, std::move(f), std::move(dv)});
    }
    prof.lap(client, zorv_core::format::fill("L{}/hist+split", {zorv_core::format::count(l)}));
    if (l == D || plan.levels[l + 1].cap == 0) break;
    // The partition into the next level's slots, after the count of each
    // tree's split nodes (read back): with none the growth ends, every deeper
    // slot staying an empty leaf; the next level is packed when it has to
    // be, when its nodes cannot fill it and that leaves its sums as they are,
    // or below a packed level.
    const RfLevelPlan& next = plan.levels[l + 1];
    const size_t A = T * C;
    tk::PartitionLevel pl{uint32_t(n), uint32_t(C), uint32_t(T), uint32_t(TN), uint32_t(ck.pb),
                          uint32_t(next.cap), 0};
    const auto gt = over(T);
    for (size_t s0 = 0; s0 < C; s0 += room)
      ZORV_CHECK(tk::rf_child_slots(client, gt.count, gt.size, pos_a.bind(), is_leaf.bind(), child_slot.bind(),
                                    pair_parent.bind(), live.bind(), pl, uint32_t(next.cap / 2), uint32_t(s0),
                                    uint32_t(std::min(C, s0 + room))));
    const auto counts = live.to_host();
    const size_t splits = size_t(*std::max_element(counts.begin(), counts.end()));
    if (splits == 0) break;
    const bool next_packed = next.compact || packed || (2 * splits < next.cap && next.packable(cls));
    const size_t next_slots = next_packed ? 2 * splits : next.cap;
    pl.next_nodes = uint32_t(next_slots);
    pl.compact = next_packed ? 1u : 0u;
    if (next_packed) {
      client.fill_u32(ranges_b->handle, 0, 2 * T * next_slots * 4, 0u);
      client.fill_u32(pos_b->handle, 0, T * next_slots * 4, tk::kNone);
    }
    const tk::LevelArrays arrays{binned_t.bind(),      order_a->bind(),   ranges_a.bind(),
                                 pos_a.bind(),         child_slot.bind(), split_feature.bind(),
                                 split_bin.bind(),     is_leaf.bind(),    blk_cnt.bind()};
    const auto gb = over(ck.pb * A);
    const auto ga = over(A);
    ZORV_CHECK(tk::rf_count_left_blocks(client, gb.count, gb.size, arrays, pl));
    ZORV_CHECK(tk::rf_child_ranges(client, ga.count, ga.size, arrays, ranges_b.bind(), pos_b.bind(), pl));
    ZORV_CHECK(tk::rf_partition_blocks(client, gb.count, gb.size, arrays, ranges_b.bind(), order_b->bind(), pl));
    std::swap(order_a, order_b);
    std::swap(ranges_a, ranges_b);
    std::swap(pos_a, pos_b);
    C = next_slots;
    packed = next_packed;
    prof.lap(client, zorv_core::format::fill("L{}/partition", {zorv_core::format::count(l)}));
  }

  // Finish: the work buffers go back to the pool, the model arrays are read
  // back for the importances.
  {
    auto drop = [](auto&& a) { auto tmp = std::move(a); };
    drop(std::move(hist));
    drop(std::move(scores));
    drop(std::move(node_total));
    drop(std::move(node_max));
    drop(std::move(node_sq));
    hist_part.reset();
    hist_u32.reset();
    drop(std::move(blk_cnt));
    drop(std::move(best_val));
    drop(std::move(best_idx));
    feat_all.reset();
    feat_gathered.reset();
    drop(std::move(binned_t));
    order_a.reset();
    order_b.reset();
    drop(std::move(ranges_a));
    drop(std::move(ranges_b));
    drop(std::move(pos_a));
    drop(std::move(pos_b));
    drop(std::move(child_slot));
    drop(std::move(pair_parent));
    drop(std::move(live));
    drop(std::move(edges));
  }
  // The model at the depth its trees reach.
  if (depth != reached) ZORV_CHECK(relayout(reached));
  {
    auto drop = [](auto&& a) { auto tmp = std::move(a); };
    drop(std::move(split_bin));
  }
  std::vector<LevelSplits> splits_host;
  for (Splits& lv : level_splits)
    splits_host.push_back({lv.slots, lv.feature.to_host(), zorv_core::float_cast::to_f64_vec<F>(lv.decrease.to_host())});
  level_splits.clear();
  const auto imp = importances_of(splits_host, T, d);
  RfFit<F> out;
  out.importances = zorv_core::float_cast::f64_to_host<F>(imp);
  prof.lap(client, "importances(host)");
  prof.dump();

  RfModel<F>& m = out.model;
  m.split_feature = split_feature.take();
  m.threshold = threshold.take();
  m.is_leaf = is_leaf.take();
  m.leaf_dist = leaf_dist.take();
  m.node_decrease = node_decrease.take();
  m.n_trees = T;
  m.max_depth = depth;
  m.total_nodes = TN;
  m.n_features = d;
  m.n_values = nv;
  ZORV_CHECK(pack_walk(pool, m));
  if (p.oob_score) {
    ZORV_TRY(double s, oob_score_of(pool, m, x, n, target, p, threads));
    out.oob_score = zorv_core::float_cast::f64_to_host<F>(s);
  }
  return out;
}

namespace {
PrimError label_out_of_range(const char* prim, size_t row, uint32_t label, size_t n_classes) {
  using zorv_core::format::count;
  return PrimError::Refused(prim, zorv_core::format::fill("label index {} of row {} is out of range for {} classes",
                                                          {count(label), count(row), count(n_classes)}));
}
}  // namespace

template <class F>
PrimResult<RfFit<F>> rf_fit_class(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d,
                                  std::span<const uint32_t> y_idx, size_t n_classes, const RfParams& params) {
  if (y_idx.size() != n) return std::unexpected(PrimError::ShapeMismatch("y_idx", n, 1, y_idx.size()));
  if (n_classes < 2 || n_classes > 1024)
    return std::unexpected(
        PrimError::OutOfRange("random_forest", "2 to 1024 classes", zorv_core::format::count(n_classes)));
  for (size_t i = 0; i < n; ++i)
    if (y_idx[i] >= n_classes) return std::unexpected(label_out_of_range("random_forest", i, y_idx[i], n_classes));
  // Every check of the fit before the labels go up.
  ZORV_CHECK(plan_fit(n, d, x.len, true, n_classes, sizeof(F), params));
  ZORV_TRY(auto labels, DeviceArray<uint32_t>::from_host(pool, y_idx));
  RfTarget<F> target{typename RfTarget<F>::Class{&labels, n_classes}};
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
