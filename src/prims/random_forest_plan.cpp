// Sizing rules of the tree kernels, the up-front plan of a forest fit (every
// check and every buffer size before any device work), and the profiler.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "kernels/tree.hpp"
#include "prims/random_forest.hpp"

namespace zorv_prims::random_forest {

namespace tree_k = zorv_kernels::tree;

namespace {

size_t pos1(size_t v) { return std::max<size_t>(v, 1); }
size_t ceil_div(size_t a, size_t b) { return a / b + (a % b != 0); }

// a·b, saturated at the largest u64 (a refused product then reports that).
uint64_t mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

PrimError too_big(const char* name, uint64_t value) { return PrimError::ShapeMismatch(name, value, 0, kU32Max); }

}  // namespace

size_t partition_blocks(size_t nodes_all, size_t rows, size_t nodes_per_tree) {
  const size_t cap = ceil_div(131072, pos1(nodes_all));
  const size_t want = std::max<size_t>(rows / pos1(nodes_per_tree) / 16, 1);
  return std::max<size_t>(std::min({want, cap, size_t(512)}), 1);
}

size_t hist_blocks(size_t a, size_t b, size_t c, size_t e, size_t f) {
  const size_t g = ceil_div(131072, pos1(a));
  const size_t h = pos1(b) > kChunkBudget ? 0 : size_t(kChunkBudget / pos1(b));
  const size_t m = std::min(g, h);
  if (m == 0) return 1;
  return std::min({std::max<size_t>(c / pos1(e) / pos1(f), 1), m, size_t(512)});
}

size_t atomic_hist_blocks(size_t a) { return std::min<size_t>(ceil_div(512, pos1(a)), 64); }

LaunchDims launch_cubes_256(size_t c) {
  const size_t m = pos1(c);
  const size_t y = ceil_div(m, 65535);
  const size_t x = ceil_div(m, y);
  return {{uint32_t(x), uint32_t(y), 1}, {256, 1, 1}};
}

uint32_t loop_room() {
  const uint32_t budget = capability::loop_budget();
  if (budget == UINT32_MAX) return budget;
  return std::max<uint32_t>(budget - budget / 8, 1);
}

PrimResult<RfPlan> plan_fit(size_t n, size_t d, size_t x_len, bool classify, size_t n_classes, size_t elem_bytes,
                            const RfParams& p) {
  if (n == 0 || d == 0 || mul(n, d) != x_len) return std::unexpected(PrimError::ShapeMismatch("x", n, d, x_len));
  if (p.n_trees == 0) return std::unexpected(PrimError::ShapeMismatch("n_trees", 0, 0, 0));
  if (p.max_depth < 1 || p.max_depth > 16)
    return std::unexpected(PrimError::ShapeMismatch("max_depth", p.max_depth, 1, 16));
  if (p.n_bins < 2 || p.n_bins > 256) return std::unexpected(PrimError::ShapeMismatch("n_bins", p.n_bins, 2, 256));
  if (p.max_features == 0 || p.max_features > d)
    return std::unexpected(PrimError::ShapeMismatch("max_features", p.max_features, 1, d));
  // The estimators' bounds: a split needs two rows, a leaf one.
  if (!(std::isfinite(p.min_samples_split) && p.min_samples_split >= 2.0) ||
      !(std::isfinite(p.min_samples_leaf) && p.min_samples_leaf >= 1.0))
    return std::unexpected(PrimError::ShapeMismatch("min_samples", 0, 0, 0));
  // Without bootstrap samples no row is ever out of bag.
  if (p.oob_score && !p.bootstrap) return std::unexpected(PrimError::ShapeMismatch("oob_score", 0, 0, 0));

  RfPlan pl;
  pl.n = n;
  pl.d = d;
  pl.n_trees = p.n_trees;
  pl.max_depth = p.max_depth;
  pl.nb = p.n_bins;
  pl.mf = p.max_features;
  pl.classify = classify;
  pl.ncs = classify ? n_classes : 2;
  pl.n_values = classify ? n_classes : 1;
  pl.total_nodes = (size_t(2) << p.max_depth) - 1;
  pl.elem = elem_bytes;
  const size_t D = p.max_depth, T = p.n_trees, mf = pl.mf, nb = pl.nb, ncs = pl.ncs, TN = pl.total_nodes;

  if (mul(n, d) > kU32Max) return std::unexpected(too_big("n*d", mul(n, d)));
  if (mul(T, n) > kU32Max) return std::unexpected(too_big("n_trees*n", mul(T, n)));
  const uint64_t payload = mul(mul(T, TN), pl.n_values);
  if (payload > kU32Max) return std::unexpected(too_big("n_trees*total_nodes*n_values", payload));
  const uint64_t level_hist = mul(mul(mul(mul(T, size_t(1) << D), mf), nb), ncs);
  if (level_hist > kU32Max) return std::unexpected(too_big("level_hist", level_hist));

  pl.atomic = classify && mf * nb * ncs <= tree_k::kAtomicCounters &&
              capability::active_max_shared_memory() >= tree_k::kAtomicCounters * 4;
  pl.feat_all = mul(mul(mul(mf, T), TN), 4) <= kChunkBudget;

  const uint32_t room = loop_room();
  const size_t min_pb = ceil_div(n, room);
  for (size_t l = 0; l <= D; ++l) {
    RfLevelPlan lp;
    const size_t nodes = size_t(1) << l;
    // A level whose nodes average fewer rows than a quarter of a workgroup
    // counts on the partial path: the atomic path would start a workgroup per
    // node, mostly idle. Class counts are exact on both paths below 2^24
    // rows, so the histograms do not depend on the choice.
    lp.atomic = pl.atomic && (n >> l) >= kAtomicMinRows && n <= (size_t(1) << 24);
    pl.any_atomic = pl.any_atomic || lp.atomic;
    const uint64_t per_tree = mul(mul(nodes, mf * (nb * ncs + nb - 1) + 3), elem_bytes);
    lp.tc = per_tree > kChunkBudget ? 1 : std::min<size_t>(size_t(kChunkBudget / per_tree), T);
    const size_t chunk_sizes[2] = {lp.tc, T % lp.tc};
    for (int c = 0; c < 2; ++c) {
      const size_t tc = chunk_sizes[c];
      if (tc == 0) continue;
      const size_t cn = tc * nodes, cf = cn * mf, he = cf * nb * ncs;
      pl.hist = std::max(pl.hist, he);
      pl.scores = std::max(pl.scores, cf * (nb - 1));
      pl.stats = std::max(pl.stats, cn);
      size_t bh = 1;
      if (!lp.atomic) {
        bh = hist_blocks(cf, he * elem_bytes, n, nodes, nb * ncs);
        if (bh >= 2) pl.hist_part = std::max<size_t>(pl.hist_part, size_t(mul(bh, he)));
      }
      (c == 0 ? lp.bh_full : lp.bh_last) = bh;
    }
    if (l < D) {
      // Enough blocks that no block of a node holds more rows than an
      // invocation may walk (the partition does not depend on the count).
      lp.pb = std::max(partition_blocks(T * nodes, n, nodes), min_pb);
      pl.blk_cnt = std::max<size_t>(pl.blk_cnt, size_t(mul(lp.pb, T * nodes)));
    }
    pl.levels.push_back(lp);
  }
  if (std::max(pl.hist, pl.hist_part) > kU32Max)
    return std::unexpected(too_big("level_hist_part", std::max(pl.hist, pl.hist_part)));
  if (pl.blk_cnt > kU32Max) return std::unexpected(too_big("partition_units", pl.blk_cnt));

  // Every device buffer of the fit within one storage binding.
  const uint64_t limit = capability::max_binding_bytes();
  const uint64_t F = elem_bytes, slots = mul(T, TN);
  const std::pair<const char*, uint64_t> buffers[] = {
      {"edges", mul(mul(d, nb - 1), F)},
      {"binned_t", mul(mul(n, d), 4)},
      {"order", mul(mul(T, n), 4)},
      {"ranges", mul(mul(2 * T, size_t(1) << D), 4)},
      {"feat_ids", pl.feat_all ? mul(mul(mul(mf, T), TN), 4) : mul(mul(mul(T, size_t(1) << D), mf), 4)},
      {"split_feature", mul(slots, 4)},
      {"threshold", mul(slots, F)},
      {"leaf_dist", mul(payload, F)},
      {"hist", mul(pl.hist, F)},
      {"scores", mul(pl.scores, F)},
      {"node_total", mul(pl.stats, F)},
      {"hist_part", mul(pl.hist_part, F)},
      {"hist_u32", pl.any_atomic ? mul(pl.hist, 4) : 0},
      {"blk_cnt", mul(pl.blk_cnt, 4)},
  };
  for (const auto& [name, bytes] : buffers)
    if (bytes > limit) return std::unexpected(PrimError::ShapeMismatch(name, bytes, 0, limit));
  return pl;
}

RfProf::RfProf() : start_(std::chrono::steady_clock::now()), enabled_(std::getenv("RF_PROFILE") != nullptr) {}

void RfProf::lap(runtime::Client& client, std::string label) {
  if (!enabled_) return;
  client.sync();
  const auto now = std::chrono::steady_clock::now();
  laps_.emplace_back(std::move(label), std::chrono::duration<double>(now - start_).count());
  start_ = now;
}

void RfProf::dump() const {
  if (!enabled_) return;
  std::fprintf(stderr, "=== RF_PROFILE (sync per phase; totals inflated by the syncs) ===\n");
  double total = 0.0;
  for (const auto& [label, s] : laps_) {
    std::fprintf(stderr, "%22s: %9.3f ms\n", label.c_str(), s * 1000.0);
    total += s;
  }
  std::fprintf(stderr, "%22s: %9.3f ms\n", "TOTAL", total * 1000.0);
}

}  // namespace zorv_prims::random_forest
