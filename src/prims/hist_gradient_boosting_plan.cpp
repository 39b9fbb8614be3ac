// The up-front plan of a boosting fit (every check and every buffer size
// before any device work), the block rules of the histogram gathers and of
// the raw-score prediction, and the phase profiler.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "core/format.hpp"
#include "prims/hist_gradient_boosting.hpp"
#include "prims/random_forest.hpp"

namespace zorv_prims::hist_gradient_boosting {

namespace rf = zorv_prims::random_forest;

namespace {

size_t ceil_div(size_t a, size_t b) { return a / b + (a % b != 0); }

// a·b, saturated at the largest u64 (a refused product then reports that).
uint64_t mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

PrimError too_big(const char* name, uint64_t value) { return PrimError::PastIndexLimit(name, value); }

// The bytes one level launch may hold in histograms and scores, and its
// partials: the node budget, within one storage binding.
uint64_t level_budget() { return std::min<uint64_t>(kLevelBudget, capability::max_binding_bytes()); }

}  // namespace

HistBlocks hist_blocks(size_t cols, size_t n, size_t nb, size_t elem_bytes) {
  const uint64_t budget = level_budget();
  // Partials: one vector of four F per bin.
  const uint64_t col_bytes = mul(mul(cols, 4 * nb), elem_bytes);
  size_t b = 1;
  if (cols <= 4096) {
    size_t m = std::min<size_t>(4096 / std::max<size_t>(cols, 1), 64);
    while (m >= 2 && mul(m, col_bytes) > budget) m /= 2;
    if (m >= 2) b = m;
  }
  HistBlocks hb;
  const uint32_t room = rf::loop_room();
  // An invocation takes four features: it clears (or loads) 4·nb partials,
  // walks its rows and, accumulating in workgroup memory, stores its 4·nb
  // partials. Workgroup memory serves up to 8 invocations a workgroup, when
  // at least two fit and the two loops leave most of the budget to the rows;
  // else the partials take the sums in place, zero-filled beforehand where
  // their clearing would take most of the budget.
  const size_t lane_bytes = 4 * nb * 4 * elem_bytes;
  const size_t lanes = std::min<size_t>(capability::active_max_shared_memory() / lane_bytes, 8);
  if (lanes >= 2 && 8 * nb + 16 <= room / 2) {
    hb.lanes = lanes;
    hb.rows_per_launch = room - 16 - 8 * nb;
  } else {
    hb.fill = 4 * nb + 16 > room / 2;
    hb.rows_per_launch = room - 16 - (hb.fill ? 0 : 4 * nb);
  }
  // A node may hold nearly all n rows: enough blocks that one launch walks
  // each block whole, where their partials fit.
  const size_t need = ceil_div(std::max<size_t>(n, 1), hb.rows_per_launch);
  if (need > b && need <= std::min<size_t>(65535, room - 16) && mul(need, col_bytes) <= budget) b = need;
  hb.blocks = b;
  hb.launches = std::max<size_t>(ceil_div(ceil_div(n, b), hb.rows_per_launch), 1);
  return hb;
}

PredictBlocks predict_blocks(size_t qk, size_t n_iters) {
  PredictBlocks pb;
  size_t c0 = qk >= kPredictThreads ? 1 : ceil_div(kPredictThreads, std::max<size_t>(qk, 1));
  // The partial sums add n_blocks values in one invocation.
  c0 = std::clamp<size_t>(c0, 1, std::max<size_t>(std::min<size_t>(n_iters, rf::loop_room() - 16), 1));
  pb.iters_per_block = ceil_div(n_iters, c0);
  pb.n_blocks = ceil_div(n_iters, pb.iters_per_block);
  return pb;
}

namespace {

// The settings' checks of a fit, in order, after the shape of x.
PrimResult<void> check_fit_settings(size_t n, size_t d, size_t x_len, const HgbParams& p) {
  if (n == 0 || d == 0 || mul(n, d) != x_len) return std::unexpected(PrimError::ShapeMismatch("x", n, d, x_len));
  using zorv_core::format::count;
  using zorv_core::format::real;
  if (p.max_iter == 0) return std::unexpected(PrimError::OutOfRange(kPrim, "max_iter >= 1", "0"));
  if (p.max_depth < 1 || p.max_depth > 16)
    return std::unexpected(PrimError::OutOfRange(kPrim, "1 <= max_depth <= 16", count(p.max_depth)));
  if (p.n_bins < 2 || p.n_bins > 256)
    return std::unexpected(PrimError::OutOfRange(kPrim, "2 <= n_bins <= 256", count(p.n_bins)));
  if (!std::isfinite(p.learning_rate) || !(p.learning_rate > 0.0))
    return std::unexpected(PrimError::OutOfRange(kPrim, "a finite learning_rate > 0", real(p.learning_rate)));
  if (!std::isfinite(p.l2_regularization) || p.l2_regularization < 0.0)
    return std::unexpected(
        PrimError::OutOfRange(kPrim, "a finite l2_regularization >= 0", real(p.l2_regularization)));
  if (p.min_samples_leaf == 0) return std::unexpected(PrimError::OutOfRange(kPrim, "min_samples_leaf >= 1", "0"));
  return {};
}

// The levels' slots a tree and how each is gathered. Below the root every
// node holds at least min_samples_leaf rows (counts are exact in F below
// 2^24 rows for f32, 2^53 for f64; past that, at least one row).
void lay_out_levels(HgbPlan& pl, size_t min_samples_leaf) {
  const size_t n = pl.n, D = pl.max_depth;
  const bool exact = pl.elem == 8 || n <= (size_t(1) << 24);
  const size_t most = exact ? std::max<size_t>(n / min_samples_leaf, 1) : n;
  const size_t raw = pl.nodes_chunk_raw;
  for (size_t l = 0; l <= D; ++l) {
    HgbLevelPlan lp;
    const size_t width = size_t(1) << l;
    lp.cap = l == 0 ? 1 : std::min(width, 2 * (most / 2));
    lp.compact = lp.cap < width;
    lp.rule = width <= raw ? width : lp.cap;
    lp.single = lp.rule <= raw;
    pl.any_compact = pl.any_compact || lp.compact;
    pl.cap_max = std::max(pl.cap_max, lp.cap);
    pl.levels.push_back(lp);
  }
  for (size_t l = 0; l <= D; ++l) {
    HgbLevelPlan& lp = pl.levels[l];
    lp.keep = l < D && lp.single && pl.levels[l + 1].single && pl.levels[l + 1].cap > 0;
    lp.pairs = l > 0 && pl.levels[l - 1].keep;
  }
}

// The largest histogram, partials and split-search columns of any gather.
struct GatherSizes {
  uint64_t hist_len = 0, part_len = 0, split_cols = 0;
};

// The histograms and partials of every gather, its scores and split
// search, and the partition's block counts.
GatherSizes size_level_gathers(HgbPlan& pl) {
  const size_t n = pl.n, d = pl.d, k = pl.k, nb = pl.nb, D = pl.max_depth, elem_bytes = pl.elem;
  const size_t min_pb = ceil_div(n, rf::loop_room());
  GatherSizes gs;
  for (size_t l = 0; l <= D; ++l) {
    HgbLevelPlan& lp = pl.levels[l];
    const size_t cap = lp.cap;
    lp.pb = std::max(rf::partition_blocks(k * cap, n, cap), min_pb);
    pl.partition_blocks.push_back(lp.pb);
    if (cap == 0) continue;
    if (l < D) pl.blk_cnt = std::max<size_t>(pl.blk_cnt, size_t(mul(mul(lp.pb, k), cap)));
    // (slots gathered, slots the row blocks follow, slots of the output)
    std::vector<std::array<size_t, 3>> gathers;
    if (lp.pairs) gathers.push_back({cap / 2, lp.rule / 2, cap});
    else if (lp.single) gathers.push_back({cap, lp.rule, cap});
    else
      for (size_t s0 = 0; s0 < cap; s0 += pl.nodes_chunk) {
        const size_t c = std::min(pl.nodes_chunk, cap - s0);
        gathers.push_back({c, c, c});
      }
    for (const auto& [c, rule_c, out_c] : gathers) {
      const uint64_t cols = mul(mul(k, d), c);
      const HistBlocks hb = hist_blocks(size_t(std::min<uint64_t>(mul(mul(k, d), rule_c), SIZE_MAX)), n, nb,
                                        elem_bytes);
      gs.hist_len = std::max(gs.hist_len, mul(mul(mul(mul(k, d), out_c), 3), nb));
      gs.part_len = std::max(gs.part_len, mul(mul(mul(cols, 4), nb), hb.blocks));
      gs.split_cols = std::max(gs.split_cols, mul(mul(k, d), out_c));
      pl.launch_nodes = std::max(pl.launch_nodes, out_c);
    }
  }
  return gs;
}

// The level slots' and block counts' index limits, and every device buffer
// of the fit within one storage binding.
PrimResult<void> check_fit_buffers(const HgbPlan& pl, const GatherSizes& gs) {
  const size_t n = pl.n, d = pl.d, k = pl.k, nb = pl.nb;
  const uint64_t level_slots = mul(mul(2, k), pl.cap_max);
  if (level_slots > kU32Max) return std::unexpected(too_big("level_slots", level_slots));
  if (pl.blk_cnt > kU32Max) return std::unexpected(too_big("k*nodes*partition_blocks", pl.blk_cnt));

  const uint64_t limit = capability::max_binding_bytes();
  const uint64_t F = pl.elem;
  const std::pair<const char*, uint64_t> buffers[] = {
      {"edges", mul(mul(d, nb - 1), F)},
      {"binned", mul(mul(n, (d + 3) / 4), 4)},
      {"binned_t", mul(mul(n, d), 4)},
      {"raw", mul(mul(n, k), F)},
      {"g", mul(mul(n, k), F)},
      {"h", mul(mul(n, k), F)},
      {"order", mul(mul(n, k), 4)},
      {"ranges", mul(level_slots, 4)},
      {"hist", mul(gs.hist_len, F)},
      {"hist_part", mul(gs.part_len, F)},
      {"feat_val", mul(gs.split_cols, F)},
      {"blk_cnt", mul(pl.blk_cnt, 4)},
  };
  for (const auto& [name, bytes] : buffers)
    if (bytes > limit) return std::unexpected(PrimError::BindingTooLarge(name, bytes, limit));
  return {};
}

}  // namespace

namespace {

// The plan of plan_fit at exactly these settings.
PrimResult<HgbPlan> plan_with(size_t n, size_t d, size_t x_len, size_t k, size_t elem_bytes, const HgbParams& p) {
  ZORV_CHECK(check_fit_settings(n, d, x_len, p));

  HgbPlan pl;
  pl.n = n;
  pl.d = d;
  pl.k = k;
  pl.nb = p.n_bins;
  pl.max_depth = p.max_depth;
  pl.elem = elem_bytes;
  const size_t D = p.max_depth, nb = pl.nb;
  // The model arrays start at this depth and follow the levels that run.
  const size_t depth0 = std::min(p.start_depth, D);
  if (mul(n, d) > kU32Max) return std::unexpected(too_big("n*d", mul(n, d)));
  if (mul(n, k) > kU32Max) return std::unexpected(too_big("n*k", mul(n, k)));
  if (mul(n, 64) > kU32Max) return std::unexpected(too_big("n*blocks", mul(n, 64)));
  const uint64_t slots = mul(mul(p.max_iter, k), tree_model::heap_slots(depth0));
  if (slots > kU32Max) return std::unexpected(too_big("n_trees*total_nodes", slots));
  pl.n_trees = p.max_iter * k;

  // The node budget: two level histograms and one set of scores per node.
  const uint64_t budget = level_budget();
  const uint64_t node_bytes = mul(mul(mul(k, d), 7 * nb - 1), elem_bytes);
  pl.nodes_chunk_raw = node_bytes <= budget ? size_t(budget / node_bytes) : 0;
  pl.nodes_chunk = std::max<size_t>(pl.nodes_chunk_raw, 1);

  lay_out_levels(pl, p.min_samples_leaf);
  const GatherSizes gs = size_level_gathers(pl);
  ZORV_CHECK(check_fit_buffers(pl, gs));
  ZORV_CHECK(check_model(pl.n_trees, depth0, elem_bytes));
  return pl;
}

}  // namespace

PrimResult<HgbPlan> plan_fit(size_t n, size_t d, size_t x_len, size_t k, size_t elem_bytes, const HgbParams& p) {
  auto pl = plan_with(n, d, x_len, k, elem_bytes, p);
  if (pl || p.max_iter < 2) return pl;
  // A refusal that fewer iterations pass is the iterations': the most that
  // pass, with every other setting as it is.
  HgbParams q = p;
  auto passes = [&](size_t iters) {
    q.max_iter = iters;
    return plan_with(n, d, x_len, k, elem_bytes, q).has_value();
  };
  if (!passes(1)) return pl;
  return std::unexpected(PrimError::TooManyTrees(kPrim, p.max_iter, tree_model::most_passing(p.max_iter, passes), k));
}

PrimResult<void> check_model(size_t n_trees, size_t depth, size_t elem_bytes) {
  const uint64_t slots = mul(n_trees, tree_model::heap_slots(depth));
  if (slots > kU32Max) return std::unexpected(too_big("n_trees*total_nodes", slots));
  const uint64_t limit = capability::max_binding_bytes();
  const std::pair<const char*, uint64_t> buffers[] = {
      {"split_feature", mul(slots, 4)},     {"split_bin", mul(slots, 4)}, {"threshold", mul(slots, elem_bytes)},
      {"is_leaf", mul(slots, 4)},           {"leaf_value", mul(slots, elem_bytes)},
  };
  for (const auto& [name, bytes] : buffers)
    if (bytes > limit) return std::unexpected(PrimError::BindingTooLarge(name, bytes, limit));
  return {};
}

HgbProf::HgbProf() : last_(std::chrono::steady_clock::now()), on_(std::getenv("HGB_PROFILE") != nullptr) {}

void HgbProf::lap(runtime::Client& client, const char* label) {
  if (!on_) return;
  client.sync();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - last_).count();
  auto it = std::find_if(laps_.begin(), laps_.end(), [&](const Entry& e) { return std::string_view(e.label) == label; });
  if (it != laps_.end()) {
    it->total = elapsed + it->total;
    it->count += 1;
  } else {
    laps_.push_back({label, elapsed, 1});
  }
  last_ = std::chrono::steady_clock::now();
}

void HgbProf::dump() const {
  if (!on_) return;
  std::fprintf(stderr, "=== HGB_PROFILE (sync per phase; totals inflated by the syncs) ===\n");
  double total = 0.0;
  for (const auto& e : laps_) {
    std::fprintf(stderr, "%14s: %9.3f ms  (%5llu laps)\n", e.label, e.total * 1000.0,
                 static_cast<unsigned long long>(e.count));
    total += e.total;
  }
  std::fprintf(stderr, "%14s: %9.3f ms\n", "TOTAL", total * 1000.0);
}

}  // namespace zorv_prims::hist_gradient_boosting
