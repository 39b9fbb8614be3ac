// Sizing rules of the tree kernels, the up-front plan of a forest fit (every
// check and every buffer size before any device work), and the profiler.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/format.hpp"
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

PrimError too_big(const char* name, uint64_t value) { return PrimError::PastIndexLimit(name, value); }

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

template <class F>
double sum_scale(std::span<const F> v, size_t n_sums) {
  double m = 0.0;
  for (F x : v) {
    const double a = std::fabs(double(x));
    if (!std::isfinite(a)) return 1.0;
    m = std::max(m, a);
  }
  // The sums of n_sums values of |v| ≤ 2m: their squares, and the sum of two
  // such squares over counts of at least one, stay finite below 2^62 (f32)
  // or 2^510 (f64).
  const int top = sizeof(F) == 4 ? 62 : 510;
  const double bound = 2.0 * double(std::max<size_t>(n_sums, 1)) * m;
  if (!(bound > std::ldexp(1.0, top))) return 1.0;
  return std::ldexp(1.0, top - std::ilogb(bound) - 1);
}
template double sum_scale<float>(std::span<const float>, size_t);
template double sum_scale<double>(std::span<const double>, size_t);

RfChunking level_chunking(const RfPlan& pl, size_t l, size_t slots, bool packed) {
  const RfLevelPlan& lp = pl.levels[l];
  const size_t T = pl.n_trees, mf = pl.mf, nb = pl.nb, ncs = pl.ncs, n = pl.n;
  RfChunking ck;
  const uint64_t budget = std::min<uint64_t>(kChunkBudget, capability::max_binding_bytes());
  const uint64_t per_node = mul(mf * (nb * ncs + nb - 1) + 3, pl.elem);
  const uint64_t per_tree = mul(std::max<size_t>(slots, 1), per_node);
  if (per_tree <= budget) {
    ck.tc = std::min<size_t>(size_t(budget / per_tree), T);
    ck.nodes_chunk = slots;
  } else {
    // Chunks of one tree's slots; the row blocks those of the whole tree's
    // level, whose histogram alone takes more than half the budget (one
    // block).
    ck.tc = 1;
    ck.nodes_chunk = std::clamp<size_t>(size_t(budget / per_node), 1, std::max<size_t>(slots, 1));
  }
  if (!lp.atomic && !packed && ck.nodes_chunk == slots) {
    const size_t sizes[2] = {ck.tc, T % ck.tc};
    for (int c = 0; c < 2; ++c) {
      if (sizes[c] == 0) continue;
      const size_t cf = sizes[c] * slots * mf, he = cf * nb * ncs;
      (c == 0 ? ck.bh_full : ck.bh_last) = hist_blocks(cf, he * pl.elem, n, slots, nb * ncs);
    }
  }
  if (l < pl.max_depth) {
    // Enough blocks that no block of a node holds more rows than an
    // invocation may walk (the partition does not depend on the count).
    ck.pb = std::max(partition_blocks(T * slots, n, slots), ceil_div(n, loop_room()));
  }
  return ck;
}

namespace {

// The settings' checks of a fit, in order, after the shape of x.
PrimResult<void> check_fit_settings(size_t n, size_t d, size_t x_len, const RfParams& p) {
  if (n == 0 || d == 0 || mul(n, d) != x_len) return std::unexpected(PrimError::ShapeMismatch("x", n, d, x_len));
  using zorv_core::format::count;
  if (p.n_trees == 0) return std::unexpected(PrimError::OutOfRange(kPrim, "n_trees >= 1", "0"));
  if (p.max_depth < 1 || p.max_depth > 16)
    return std::unexpected(PrimError::OutOfRange(kPrim, "1 <= max_depth <= 16", count(p.max_depth)));
  if (p.n_bins < 2 || p.n_bins > 256)
    return std::unexpected(PrimError::OutOfRange(kPrim, "2 <= n_bins <= 256", count(p.n_bins)));
  if (p.max_features == 0 || p.max_features > d)
    return std::unexpected(
        PrimError::OutOfRange(kPrim, "1 <= max_features <= " + count(d) + " (the columns)", count(p.max_features)));
  // The estimators' bounds: a split needs two rows, a leaf one.
  if (!(std::isfinite(p.min_samples_split) && p.min_samples_split >= 2.0) ||
      !(std::isfinite(p.min_samples_leaf) && p.min_samples_leaf >= 1.0))
    return std::unexpected(PrimError::OutOfRange(
        kPrim, "finite min_samples_split >= 2 and min_samples_leaf >= 1",
        zorv_core::format::real(p.min_samples_split) + " and " + zorv_core::format::real(p.min_samples_leaf)));
  // Without bootstrap samples no row is ever out of bag.
  if (p.oob_score && !p.bootstrap)
    return std::unexpected(PrimError::Refused(kPrim, "computes oob_score only with bootstrap samples"));
  return {};
}

// The levels' slots and feature-id layouts; answers the feature ids of all
// levels together. Every node of a tree holds at least one of its n draws, so
// a level has at most n nodes, an even number below the root.
uint64_t lay_out_levels(RfPlan& pl) {
  const size_t n = pl.n, d = pl.d, D = pl.max_depth, T = pl.n_trees, mf = pl.mf;
  const size_t row_cap = 2 * (n / 2);
  uint64_t feat_total = 0;
  for (size_t l = 0; l <= D; ++l) {
    RfLevelPlan lp;
    lp.level = l;
    const size_t width = size_t(1) << l;
    lp.cap = l == 0 ? 1 : std::min(width, row_cap);
    lp.compact = lp.cap < width;
    pl.cap_max = std::max(pl.cap_max, lp.cap);
    // A compacted level keeps the subsets of every node of its full width
    // while they are few; otherwise (and without sampling) one subset a slot.
    lp.full_width = !lp.compact || (mf < d && mul(mul(T, width), mf) <= kFullWidthIds);
    feat_total = feat_total + mul(mul(T, lp.width()), mf);
    pl.levels.push_back(lp);
  }
  return feat_total;
}

// Each level's counting path and chunks, and the work buffers' sizes at the
// largest chunk of any level.
void size_level_work(RfPlan& pl) {
  const size_t n = pl.n, D = pl.max_depth, T = pl.n_trees, mf = pl.mf, nb = pl.nb, ncs = pl.ncs;
  const size_t elem_bytes = pl.elem;
  const uint64_t budget = std::min<uint64_t>(kChunkBudget, capability::max_binding_bytes());
  for (size_t l = 0; l <= D; ++l) {
    RfLevelPlan& lp = pl.levels[l];
    const size_t cap = lp.cap;
    if (cap == 0) continue;
    // A level whose nodes average fewer rows than a quarter of a workgroup
    // counts on the partial path: the atomic path would start a workgroup per
    // node, mostly idle. Class counts are exact on both paths below 2^24
    // rows, so the histograms do not depend on the choice.
    lp.atomic = pl.atomic && (n >> l) >= kAtomicMinRows && n <= (size_t(1) << 24);
    pl.any_atomic = pl.any_atomic || lp.atomic;
    const RfChunking ck = level_chunking(pl, l, cap, lp.compact);
    lp.tc = ck.tc;
    lp.nodes_chunk = ck.nodes_chunk;
    lp.bh_full = ck.bh_full;
    lp.bh_last = ck.bh_last;
    lp.pb = ck.pb;
    const bool whole = lp.nodes_chunk == cap;
    // A packed level is laid out with at most cap slots a tree: its chunks
    // hold at most the budget's nodes (and at most all its slots).
    const uint64_t per_node = mul(mf * (nb * ncs + nb - 1) + 3, elem_bytes);
    const size_t bound = std::min<size_t>(T * cap, std::max<size_t>(size_t(budget / per_node), 1));
    const size_t chunk_nodes[3] = {lp.tc * lp.nodes_chunk, whole ? (T % lp.tc) * cap : 0, l > 0 ? bound : 0};
    for (int c = 0; c < 3; ++c) {
      const size_t cn = chunk_nodes[c];
      if (cn == 0) continue;
      const size_t cf = cn * mf, he = cf * nb * ncs;
      pl.hist = std::max(pl.hist, he);
      pl.scores = std::max(pl.scores, cf * (nb - 1));
      pl.stats = std::max(pl.stats, cn);
      pl.feat_chunk = std::max(pl.feat_chunk, cf);
      const size_t bh = c == 0 ? lp.bh_full : c == 1 ? lp.bh_last : 1;
      if (bh >= 2) pl.hist_part = std::max<size_t>(pl.hist_part, size_t(mul(bh, he)));
    }
    if (l < D) pl.blk_cnt = std::max<size_t>(pl.blk_cnt, size_t(mul(lp.pb, T * cap)));
  }
}

// The plan's index limits, and every device buffer of the fit within one
// storage binding.
PrimResult<void> check_fit_buffers(const RfPlan& pl, uint64_t feat_total) {
  const size_t n = pl.n, d = pl.d, T = pl.n_trees, nb = pl.nb;
  if (std::max(pl.hist, pl.hist_part) > kU32Max)
    return std::unexpected(too_big("level_hist_part", std::max(pl.hist, pl.hist_part)));
  if (pl.blk_cnt > kU32Max) return std::unexpected(too_big("partition_units", pl.blk_cnt));
  if (mul(2 * T, pl.cap_max) > kU32Max) return std::unexpected(too_big("level_slots", mul(2 * T, pl.cap_max)));

  const uint64_t limit = capability::max_binding_bytes();
  const uint64_t F = pl.elem;
  const uint64_t feat_bytes = pl.feat_all ? mul(feat_total, 4) : mul(pl.feat_chunk, 4);
  const std::pair<const char*, uint64_t> buffers[] = {
      {"edges", mul(mul(d, nb - 1), F)},
      {"binned_t", mul(mul(n, d), 4)},
      {"order", mul(mul(T, n), 4)},
      {"ranges", mul(mul(2 * T, pl.cap_max), 4)},
      {"feat_ids", feat_bytes},
      {"hist", mul(pl.hist, F)},
      {"scores", mul(pl.scores, F)},
      {"node_total", mul(pl.stats, F)},
      {"hist_part", mul(pl.hist_part, F)},
      {"hist_u32", pl.any_atomic ? mul(pl.hist, 4) : 0},
      {"blk_cnt", mul(pl.blk_cnt, 4)},
  };
  for (const auto& [name, bytes] : buffers)
    if (bytes > limit) return std::unexpected(PrimError::BindingTooLarge(name, bytes, limit));
  return {};
}

}  // namespace

namespace {

// The plan of plan_fit at exactly these settings.
PrimResult<RfPlan> plan_with(size_t n, size_t d, size_t x_len, bool classify, size_t n_classes, size_t elem_bytes,
                             const RfParams& p) {
  ZORV_CHECK(check_fit_settings(n, d, x_len, p));

  RfPlan pl{.n = n,
            .d = d,
            .n_trees = p.n_trees,
            .max_depth = p.max_depth,
            .nb = p.n_bins,
            .mf = p.max_features,
            .ncs = classify ? n_classes : 2,
            .n_values = classify ? n_classes : 1,
            .elem = elem_bytes,
            .classify = classify};
  const size_t D = p.max_depth, T = p.n_trees, mf = pl.mf, nb = pl.nb, ncs = pl.ncs;

  if (mul(n, d) > kU32Max) return std::unexpected(too_big("n*d", mul(n, d)));
  if (mul(T, n) > kU32Max) return std::unexpected(too_big("n_trees*n", mul(T, n)));
  const uint64_t payload = mul(mul(T, heap_slots(std::min(p.start_depth, D))), pl.n_values);
  if (payload > kU32Max) return std::unexpected(too_big("n_trees*total_nodes*n_values", payload));

  pl.atomic = classify && mf * nb * ncs <= tree_k::kAtomicCounters &&
              capability::active_max_shared_memory() >= tree_k::kAtomicCounters * 4;

  const uint64_t feat_total = lay_out_levels(pl);
  pl.feat_all = mul(feat_total, 4) <= std::min<uint64_t>(kChunkBudget, capability::max_binding_bytes());
  size_level_work(pl);
  ZORV_CHECK(check_fit_buffers(pl, feat_total));
  // The model arrays at their first depth; deeper levels check their own.
  ZORV_CHECK(check_model(T, std::min(p.start_depth, D), pl.n_values, elem_bytes));
  return pl;
}

}  // namespace

PrimResult<RfPlan> plan_fit(size_t n, size_t d, size_t x_len, bool classify, size_t n_classes, size_t elem_bytes,
                            const RfParams& p) {
  auto pl = plan_with(n, d, x_len, classify, n_classes, elem_bytes, p);
  if (pl || p.n_trees < 2) return pl;
  // A refusal that fewer trees pass is the trees': the most that pass, with
  // every other setting as it is.
  RfParams q = p;
  auto passes = [&](size_t trees) {
    q.n_trees = trees;
    return plan_with(n, d, x_len, classify, n_classes, elem_bytes, q).has_value();
  };
  if (!passes(1)) return pl;
  return std::unexpected(PrimError::TooManyTrees(kPrim, p.n_trees, tree_model::most_passing(p.n_trees, passes), 1));
}

PrimResult<void> check_model(size_t n_trees, size_t depth, size_t n_values, size_t elem_bytes) {
  const uint64_t slots = mul(n_trees, heap_slots(depth)), payload = mul(slots, n_values);
  if (payload > kU32Max) return std::unexpected(too_big("n_trees*total_nodes*n_values", payload));
  const uint64_t limit = capability::max_binding_bytes();
  const std::pair<const char*, uint64_t> buffers[] = {
      {"split_feature", mul(slots, 4)},
      {"threshold", mul(slots, elem_bytes)},
      {"leaf_dist", mul(payload, elem_bytes)},
  };
  for (const auto& [name, bytes] : buffers)
    if (bytes > limit) return std::unexpected(PrimError::BindingTooLarge(name, bytes, limit));
  return {};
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
