// Random forests on the device, and the tree machinery that boosting shares.
//
// - Bin edges (host): per feature, the column sorted by a radix sort on
//   total-order keys, up to n_bins − 1 cut points (midpoints between
//   neighbouring distinct values, at equal-count positions when there are
//   more distinct values than cut points), padded to exactly n_bins − 1 with
//   a value above the column's maximum. NaN takes no part in the cuts; the
//   binning kernels give it the top bin, so it goes right at every split, in
//   training as in prediction. Features run on scoped host threads.
// - Sizing rules shared with boosting: partition_blocks, hist_blocks,
//   atomic_hist_blocks, launch_cubes_256.
// - Host sampling (bootstrap counts, per-tree row orders, per-node feature
//   subsets): one SplitMix64 stream per tree and per level, so results do not
//   depend on the thread count.
// - The trainer `rf_fit_impl` (classification entry `rf_fit_class`): all
//   trees grown together, level by level, into complete binary trees in heap
//   order; per level and chunk (of trees, or of one tree's node slots) the
//   device builds every node's histograms, scores every candidate split and
//   writes each node's split or leaf; below the last level it partitions the
//   rows into the next level's slots. A level holds node slots, not the 2^l
//   nodes of its full width once the nodes cannot fill them (see the level
//   plan), so a level's work and buffers follow its nodes. Each level waits
//   for one read-back, its trees' split counts, which size the next level
//   and end the growth at a level without a split; the model arrays are
//   read back no more (the importances come from each level's splits).
// - Regression targets are summed scaled by a power of two (sum_scale), so
//   that their squares stay finite; the leaf means are scaled back.
// - The device forest `RfModel` and its predictors.
// - The finish of a fit on the host: the importances from the levels'
//   splits and the out-of-bag score.
//
// The forest's model arrays, n_trees · total_nodes slots (total_nodes =
// 2^(max_depth+1) − 1), node i of tree t at slot t·total_nodes + i, children
// of i at 2i + 1 (left) and 2i + 2 (right): split_feature (0xFFFFFFFF at a
// leaf), threshold (0 at a leaf; a row goes left when its value is strictly
// below it), is_leaf (1 = leaf), leaf_dist (n_values per slot, slot-major:
// class shares, or the mean target), node_decrease (the impurity decrease of
// a split, 0 at a leaf; with scaled targets in the units of the scaled sums).
// Every slot of every tree holds a value: the trainer fills them all as empty
// leaves, and the levels write their nodes. A fitted model's max_depth is the
// deepest level that holds a node (at most the fit's max_depth); the deeper
// slots a walk would pass lie below leaves, where it goes left anyway.
#pragma once
#include "prims/prim.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kernels/tree.hpp"
#include "prims/rng.hpp"
#include "prims/tree_model.hpp"

namespace zorv_prims::random_forest {

using device_array::DeviceArray;
using pool::BufferPool;
using runtime::Binding;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;

// The name the trainer's refusals give it.
inline constexpr const char* kPrim = "random_forest";
inline constexpr uint64_t kU32Max = 4294967295ull;
// Memory budget of one chunk's level buffers, of the all-levels feature ids
// and of the partial histograms.
inline constexpr uint64_t kChunkBudget = 67108864ull;
// Rows a node averages at the least on a level counted on the atomic path.
inline constexpr size_t kAtomicMinRows = 64;
// Feature ids a compacted level may draw for the nodes of its full width
// (below it the level draws one subset per node slot instead).
inline constexpr uint64_t kFullWidthIds = uint64_t(1) << 20;

// ---- bin edges ------------------------------------------------------------------

// Sort ascending in the IEEE total order (negative NaNs < −∞ < … < −0 < +0 < …
// < +∞ < positive NaNs), LSD radix over the key bytes; the scratch vectors
// are regrown as needed.
void radix_sort_total(std::span<double> v, std::vector<uint64_t>& a, std::vector<uint64_t>& b);
void radix_sort_total_f32(std::span<float> v, std::vector<uint32_t>& a, std::vector<uint32_t>& b);

// The n_bins − 1 cut points of one column sorted in the total order (NaNs at
// either end are left out; an empty or all-NaN column gets pads of 1). A cut
// between neighbouring finite values a < b lies in (a, b] (in f32 once
// rounded, `f32`: the column holds f32 values widened) and is formed without
// overflow: the midpoint (a + b) / 2, or b where the midpoint rounds to a.
void edges_from_sorted(std::span<const double> sorted, size_t n_bins, std::span<double> out, bool f32 = false);

// d · (n_bins − 1) cut points, feature-major, of the row-major n × d matrix
// x, computed in double and rounded to F once at the end. `threads` workers
// (0: capability::cpu_launch_units()), never more than d; the result does not
// depend on the count. Preconditions: n ≥ 1, d ≥ 1, 2 ≤ n_bins ≤ 256.
template <class F>
std::vector<F> compute_edges(std::span<const F> x, size_t n, size_t d, size_t n_bins, size_t threads = 0);

// ---- sizing rules -----------------------------------------------------------------

// Row blocks per node of the partition kernels: min(ceil(131072 / nodes_all),
// max(floor(floor(rows / nodes_per_tree) / 16), 1), 512), zero arguments
// counting as 1.
size_t partition_blocks(size_t nodes_all, size_t rows, size_t nodes_per_tree);
// Row blocks per (node, feature) of the partial histograms.
size_t hist_blocks(size_t a, size_t b, size_t c, size_t e, size_t f);
// Workgroups per node of the atomic class histogram: min(ceil(512 / a), 64).
size_t atomic_hist_blocks(size_t a);
// max(c, 1) workgroups of 256 folded into rows of at most 65,535.
LaunchDims launch_cubes_256(size_t c);

// Loop iterations one kernel invocation may spend on the serial loops its
// driver sizes (the device's loop budget less a margin for the fixed loops).
uint32_t loop_room();

// ---- host sampling ------------------------------------------------------------------

struct RfSeeds {
  std::vector<uint64_t> tree;   // one per tree, with bootstrap sampling
  std::vector<uint64_t> level;  // one per level 0 … max_depth, when max_features < d
};
// One stream from `seed`: first the tree seeds, then the level seeds.
RfSeeds derive_seeds(uint64_t seed, bool bootstrap, size_t n_trees, bool sample_levels, size_t max_depth);

// Uniform draw below m (m ≥ 2) with rejection.
uint64_t uniform_below(rng::SplitMix64& s, uint64_t m);

// counts[t·n + i]: how often tree t drew row i (n draws per tree), the
// trees shared out among `threads` host workers; `counts` holds
// seeds.size() · n entries, every one written. This and expand_order below
// end early once the work has been asked to stop, their tables then
// unfinished: the caller answers the stop (interrupt::check) before it uses
// them.
void bootstrap_counts_into(std::span<uint32_t> counts, std::span<const uint64_t> seeds, size_t n, size_t threads);
std::vector<uint32_t> bootstrap_counts(std::span<const uint64_t> seeds, size_t n, size_t threads);
// Each tree's rows, row i repeated counts[t·n + i] times, ascending, into
// `order` (n_trees · n entries, every one written).
void expand_order_into(std::span<uint32_t> order, std::span<const uint32_t> counts, size_t n_trees, size_t n,
                       size_t threads);
std::vector<uint32_t> expand_order(std::span<const uint32_t> counts, size_t n_trees, size_t n, size_t threads);
// n_trees · nodes subsets of max_features distinct features (partial
// Fisher–Yates, draw order); 0 … d − 1 in order when max_features = d.
// The `_into` form writes them to `out`, which holds exactly that many ids.
void sample_features_into(std::span<uint32_t> out, rng::SplitMix64& state, size_t n_trees, size_t nodes,
                          size_t max_features, size_t d);
std::vector<uint32_t> sample_features(rng::SplitMix64& state, size_t n_trees, size_t nodes, size_t max_features,
                                      size_t d);
// Where each level's subsets start in the all-levels table (level l holds
// max_features · n_trees · widths[l] ids), the table's size last.
std::vector<size_t> level_offsets(size_t n_trees, std::span<const size_t> widths, size_t max_features);
// The subsets of all levels back to back into `all` (sized and laid out by
// level_offsets): level l's n_trees · widths[l] subsets from level_seeds[l],
// or 0 … d − 1 in order for every subset where there are no level seeds
// (max_features = d); the levels are drawn on the host workers.
void sample_features_all_into(std::span<uint32_t> all, std::span<const size_t> offsets,
                              std::span<const uint64_t> level_seeds, size_t n_trees, std::span<const size_t> widths,
                              size_t max_features, size_t d);

// The power of two by which a fit scales its targets (or gradients) before
// it sums them: n_sums values of magnitude up to 2·max|v| summed and squared
// must stay finite in F, so the scale brings that sum to at most 2^62 (f32)
// or 2^510 (f64); 1 where no scaling is needed or v holds a non-finite value.
template <class F>
double sum_scale(std::span<const F> v, size_t n_sums);

// ---- parameters, target, model ---------------------------------------------------------

// The model arrays' layout and depths (tree_model.hpp).
using tree_model::heap_slots;
using tree_model::kModelStartDepth;
using tree_model::ModelArrays;

struct RfParams {
  size_t n_trees = 100;
  size_t max_depth = 10;
  size_t n_bins = 32;
  size_t max_features = 1;  // resolved count
  double min_samples_split = 2.0;
  double min_samples_leaf = 1.0;
  uint64_t seed = 42;
  bool bootstrap = true;
  bool oob_score = false;
  size_t start_depth = kModelStartDepth;  // the model arrays' first depth (capped at max_depth)
};

template <class F>
struct RfTarget {
  struct Class {
    const DeviceArray<uint32_t>* y_idx;
    size_t n_classes;
  };
  struct Regression {
    const DeviceArray<F>* y;
  };
  std::variant<Class, Regression> v;
  bool is_class() const { return v.index() == 0; }
};

template <class F>
struct RfModel {
  DeviceArray<int32_t> split_feature;
  DeviceArray<F> threshold;
  DeviceArray<int32_t> is_leaf;
  DeviceArray<F> leaf_dist;
  DeviceArray<F> node_decrease;
  size_t n_trees = 0;
  size_t max_depth = 0;
  size_t total_nodes = 0;
  size_t n_features = 0;
  size_t n_values = 0;
  // The forest laid out for the fused prediction walk, built from the arrays
  // above when the model is made: per slot node_words<F>() u32 words (the
  // feature, then the threshold's bits; a leaf always sends the walk left),
  // and per tree and slot of depth max_depth the n_values payload the walk
  // ending there averages (empty when it would pass the fused budget; the
  // predictions then take leaf lookup and votes).
  DeviceArray<uint32_t> walk;
  DeviceArray<F> walk_final;

  // A forest from flat host arrays laid out as above (imported forests).
  static PrimResult<RfModel> from_parts(BufferPool& pool, std::span<const int32_t> split_feature,
                                        std::span<const F> threshold, std::span<const int32_t> is_leaf,
                                        std::span<const F> leaf_dist, size_t n_trees, size_t max_depth,
                                        size_t n_features, size_t n_values);
};

// The uniform-walk layout of n_trees complete trees of depth max_depth
// (total_nodes heap slots each, tree t from slot t·total_nodes): `walk`
// holds node_words<F>() u32 words per slot, `final` per tree and slot of
// depth max_depth the nv payload values of the first leaf on its root path
// (the slot's own when the path has none).
template <class F>
struct PackedTrees {
  DeviceArray<uint32_t> walk;
  DeviceArray<F> final_;
};

// Packs the model arrays (split_feature and is_leaf u32 words, threshold F,
// payload nv values of F per slot) of n_features-wide rows (launches
// queued). Answers nothing when nv passes kFusedMaxValues or either array
// would pass the fused budget (the caller then walks the arrays themselves).
template <class F>
PrimResult<std::optional<PackedTrees<F>>> pack_trees(BufferPool& pool, Binding split_feature, Binding threshold,
                                                     Binding is_leaf, Binding payload, size_t n_trees,
                                                     size_t max_depth, size_t total_nodes, size_t n_features,
                                                     size_t nv);

// Builds `walk` and `walk_final` from the model's arrays (launches queued).
template <class F>
PrimResult<void> pack_walk(BufferPool& pool, RfModel<F>& model);

template <class F>
struct RfFit {
  RfModel<F> model;
  std::vector<F> importances;
  std::optional<F> oob_score;
};

// ---- the level plan ---------------------------------------------------------------
//
// Level l holds up to `cap` node slots a tree: 2^l while the level is no
// wider than the rows, then at most the rows (2·⌊n / 2⌋), since every node
// holds at least one row of the tree's n draws (such a level is `compact`).
// The fit lays a level out either with one slot a node of its full width, in
// heap order, or packed: the nodes in the first slots of their tree, in heap
// order, with just the slots its trees need (twice the most split nodes of a
// tree on the level above, read back). A compact level is packed; so is a
// level that its nodes cannot fill, where the layout cannot change its sums
// (class counts are exact; a regression level counted in one row block),
// and every level below a packed one. A level's histograms, scores and split
// search run in chunks: of tc whole trees (nodes_chunk = the level's slots)
// while one tree's share fits the chunk budget, else of nodes_chunk slots of
// one tree.

// The chunks and row blocks of a level laid out with `slots` slots a tree.
struct RfChunking {
  size_t tc = 1;           // trees per chunk
  size_t nodes_chunk = 1;  // slots per chunk (all the level's slots for chunks of whole trees)
  size_t bh_full = 1;      // partial-histogram row blocks of a full chunk
  size_t bh_last = 1;      // … of the last, shorter chunk (when there is one)
  size_t pb = 1;           // partition row blocks (levels below max_depth)
};

struct RfLevelPlan {
  size_t level = 0;
  size_t cap = 1;          // node slots a tree
  bool compact = false;    // cap < 2^l
  bool full_width = true;  // the feature ids are drawn per node of the full width 2^l (else per slot)
  // Whether a packed layout leaves the level's histograms as they are.
  bool packable(bool classify) const { return classify || (bh_full == 1 && bh_last == 1); }
  size_t tc = 1;           // trees per chunk
  size_t nodes_chunk = 1;  // slots per chunk (cap for chunks of whole trees)
  size_t bh_full = 1;      // partial-histogram row blocks of a full chunk
  size_t bh_last = 1;      // … of the last, shorter chunk (when there is one)
  size_t pb = 1;           // partition row blocks (levels below max_depth)
  bool atomic = false;     // the level counts classes on the atomic path
  // The feature subsets the level draws a tree.
  size_t width() const { return full_width ? size_t(1) << level : cap; }
  RfChunking chunking() const { return {tc, nodes_chunk, bh_full, bh_last, pb}; }
};

struct RfPlan {
  size_t n = 0, d = 0, n_trees = 0, max_depth = 0, nb = 0, mf = 0, ncs = 0, n_values = 0;
  size_t elem = 4;        // bytes per F
  bool classify = false;
  bool atomic = false;      // the fit counts classes on the atomic path (levels with enough rows a node)
  bool any_atomic = false;  // some level does
  bool feat_all = false;  // one feature-id table for all levels
  std::vector<RfLevelPlan> levels;
  size_t cap_max = 1;     // the widest level's slots a tree
  size_t hist = 0, scores = 0, stats = 0, hist_part = 0, blk_cnt = 0;  // element counts
  size_t feat_chunk = 0;  // feature ids of the largest chunk
};

// The checks of a forest's model arrays laid out at `depth`: the u32 index
// of n_trees · slots · n_values, then split_feature, threshold and leaf_dist
// against one storage binding.
PrimResult<void> check_model(size_t n_trees, size_t depth, size_t n_values, size_t elem_bytes);

// Level l of the plan laid out with `slots` ≤ cap slots a tree, packed or
// not (the plan's own entries: cap slots, packed when compact). A packed
// level counts with one row block.
RfChunking level_chunking(const RfPlan& plan, size_t l, size_t slots, bool packed);

// Every size check of a fit, in order, and the plan of its buffers; refuses a
// fit before any device work (ShapeMismatch naming the failed quantity, or a
// buffer past one storage binding). A refusal that one tree would pass is
// the tree count's: TooManyTrees with the most trees that pass (rounds of
// one tree).
PrimResult<RfPlan> plan_fit(size_t n, size_t d, size_t x_len, bool classify, size_t n_classes, size_t elem_bytes,
                            const RfParams& p);

// ---- profiler ---------------------------------------------------------------------

// Phase timings of one fit, printed to standard error when RF_PROFILE is set
// (whatever its value); each lap first waits for the device queue.
class RfProf {
 public:
  RfProf();
  void lap(runtime::Client& client, std::string label);
  void dump() const;
  bool enabled() const { return enabled_; }

 private:
  std::vector<std::pair<std::string, double>> laps_;
  std::chrono::steady_clock::time_point start_;
  bool enabled_;
};

// ---- trainer and predictors ---------------------------------------------------------

template <class F>
PrimResult<RfFit<F>> rf_fit_impl(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d,
                                 const RfTarget<F>& target, const RfParams& params);
template <class F>
PrimResult<RfFit<F>> rf_fit_class(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d,
                                  std::span<const uint32_t> y_idx, size_t n_classes, const RfParams& params);

// n_trees · q leaf indices, tree-major (entry t·q + r: the node, within tree
// t, where row r's walk ends). The caller keeps n_trees · q below 2^32 and
// returns the buffer to the pool.
template <class F>
PrimResult<DeviceArray<uint32_t>> predict_leaves(BufferPool& pool, const RfModel<F>& model, const Binding& xq,
                                                 size_t q);
// The most query rows one predict_leaves call may take: their leaf indices
// (n_trees a row) fit one binding.
template <class F>
size_t leaf_rows_fit(const RfModel<F>& model) {
  return std::max<size_t>(1, capability::max_binding_bytes() / (std::max<size_t>(model.n_trees, 1) * 4));
}
// Per row the mean over the trees of the reached leaf's value (q values), or
// of its class distribution (q · n_values, row-major).
template <class F>
PrimResult<DeviceArray<F>> rf_predict_reg(BufferPool& pool, const RfModel<F>& model, const DeviceArray<F>& xq,
                                          size_t q, size_t d);
template <class F>
PrimResult<DeviceArray<F>> rf_predict_proba(BufferPool& pool, const RfModel<F>& model, const DeviceArray<F>& xq,
                                            size_t q, size_t d);
// The same through leaf lookup and votes (or means), whatever the payload
// width; rf_predict_reg and rf_predict_proba take the fused walk when the
// payload fits it, which gives the same bits.
template <class F>
PrimResult<DeviceArray<F>> rf_predict_two_pass(BufferPool& pool, const RfModel<F>& model, const DeviceArray<F>& xq,
                                               size_t q);

// ---- the finish of a fit ------------------------------------------------------------

// The split features and decreases of one level's slots, tree-major.
struct RfLevelSplits {
  size_t slots;  // a tree
  std::vector<int32_t> feature;
  std::vector<double> decrease;
};

// Mean decrease of impurity: each tree's per-feature decreases over its
// split nodes (the levels in order, each in heap order: the trees' slots in
// heap order), normalised by the tree's total; the mean over the trees with a
// positive total, normalised to sum 1. Only a split node has a non-zero
// decrease, so leaves and empty slots are skipped by it.
std::vector<double> importances_of(const std::vector<RfLevelSplits>& levels, size_t n_trees, size_t d);

// The out-of-bag score: each training row's summed class distribution (or
// mean value) over the trees whose bootstrap left it out, scored against its
// label (accuracy) or target (R²). Rows no tree left out are excluded and
// counted in a warning; with no row scored the score is 0, and so is the R²
// of scored targets that are all equal (SS_tot not positive).
template <class F>
PrimResult<double> oob_score_of(BufferPool& pool, const RfModel<F>& m, const DeviceArray<F>& x, size_t n,
                                const RfTarget<F>& target, const RfParams& p, size_t threads);

}  // namespace zorv_prims::random_forest
