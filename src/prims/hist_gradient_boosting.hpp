// Histogram gradient boosting on the device: the trainer, the raw-score and
// probability predictors, and the classification entry.
//
// Training (`hgb_fit_impl`): the matrix is read back once for the bin edges
// (the forest's `compute_edges`) and binned on the device in two layouts
// (row-major for the histograms and the raw-score update, feature-major for
// the partition). Every iteration computes the loss gradients from the
// current raw scores, grows the k trees of the iteration together level by
// level (one launch per kernel covers all k trees and all node slots of a
// level, or a chunk of slots when the level passes the node budget), and
// adds the new trees' leaf values to the raw scores. A level holds node
// slots: the 2^l nodes of its full width while it can hold that many nodes,
// then at most the nodes min_samples_leaf allows, packed into the first
// slots of each tree (see HgbLevelPlan). The fit is queued without a wait
// except on deep packed levels, whose split counts are read back: a level
// without a split ends the iteration's trees, and a wide next level is laid
// out with just its nodes. HGB_PROFILE laps synchronise.
//
// A level: the cumulative (count, g, h) histograms of its nodes (private
// row-block partials summed, then prefix sums over the bins; below the root,
// while the whole level fits one launch, only the child with fewer rows of
// each sibling pair is gathered and the other is the parent's histogram minus
// it), the gain of every candidate split, and each node's best split or leaf
// with its leaf value −lr·G/(H + l2 + ε); below the last level the rows move
// into their children's slots. Squared-error gradients are scaled by a power
// of two where their sums could overflow (random_forest::sum_scale) and the
// leaf values scaled back.
//
// Model (`HgbModel`): tree it·k + c is the tree of raw-score column c in
// iteration it, a complete binary tree of total_nodes = 2^(max_depth+1) − 1
// slots in heap order (max_depth the deepest level the fit ran, at most the
// parameter's; the arrays follow the levels as they run) (children of j at 2j + 1 and 2j + 2); per slot
// split_feature (0xFFFFFFFF at a leaf), threshold (0 at a leaf; a row goes
// left when its value is strictly below it, so NaN goes right), is_leaf (1 =
// leaf) and leaf_value (the learning rate included; every slot is filled as
// an empty leaf, leaf value −0, before the fit, and the levels write their
// nodes).
// A row's raw score in column c is baseline[c] plus the leaf values it
// reaches in the trees of column c.
#pragma once
#include "prims/prim.hpp"
#include "prims/random_forest.hpp"
#include "prims/tree_model.hpp"

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace zorv_prims::hist_gradient_boosting {

using device_array::DeviceArray;
using pool::BufferPool;
using runtime::Binding;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;

// The name the trainer's refusals give it.
inline constexpr const char* kPrim = "hist_gradient_boosting";
inline constexpr uint64_t kU32Max = 4294967295ull;
// Bytes of one level launch's histograms and scores (the node budget), and
// of a histogram's row-block partials.
inline constexpr uint64_t kLevelBudget = 67108864ull;
// Threads the raw-score prediction aims at.
inline constexpr uint64_t kPredictThreads = 262144;
inline constexpr double kMinHessian = 0.001;

struct HgbParams {
  size_t max_iter = 100;
  size_t max_depth = 6;
  size_t n_bins = 64;
  double learning_rate = 0.1;
  double l2_regularization = 0.0;
  size_t min_samples_leaf = 20;
  // The model arrays' first depth (capped at max_depth); a deeper level lays
  // them out again deeper (tree_model::grow_depth), and the finish at the
  // deepest level run.
  size_t start_depth = tree_model::kModelStartDepth;
};

// The loss: squared error (y: n values of F), logistic (y: n values of F, 0
// or 1), softmax over the classes (y: n u32 class indices).
enum class HgbTarget : uint64_t { Regression = 0, Binary = 1, Multi = 2 };

// The target array of a fit: `values` for Regression and Binary, `classes`
// for Multi.
template <class F>
struct HgbY {
  const DeviceArray<F>* values = nullptr;
  const DeviceArray<uint32_t>* classes = nullptr;
};

template <class F>
struct HgbModel {
  DeviceArray<uint32_t> split_feature;
  DeviceArray<F> threshold;
  DeviceArray<uint32_t> is_leaf;
  DeviceArray<F> leaf_value;
  DeviceArray<F> baseline;
  size_t n_iters = 0;
  size_t k = 0;
  size_t n_classes = 0;
  size_t max_depth = 0;
  size_t total_nodes = 0;
  size_t n_features = 0;
  // The trees laid out for the uniform prediction walk at the end of the fit
  // (random_forest::pack_trees, leaf values as the payload); empty when the
  // layout would pass the fused budget, and prediction then walks the arrays
  // above. Both walks give the same bits.
  DeviceArray<uint32_t> walk;
  DeviceArray<F> walk_final;
};

// ---- the fit plan ------------------------------------------------------------------

// A level of the k trees of an iteration. It holds `cap` node slots a tree:
// 2^l while the level is no wider than its nodes can be, then at most the
// nodes that min_samples_leaf rows each allow (an even number below the
// root); such a level is `compact`, its nodes taking the first slots of their
// tree in heap order. The level's gathers take their row blocks, and the
// choice between one launch for the level and chunks of nodes, from `rule`
// nodes a tree: the full width 2^l while that fits one launch, else cap. A
// level's sums thus follow its full width, not how many of its nodes exist
// or how its slots are laid out.
struct HgbLevelPlan {
  size_t cap = 1;
  bool compact = false;
  size_t rule = 1;
  bool single = true;  // one gather covers the level (rule within the node budget)
  bool pairs = false;  // it gathers one child a sibling pair, the other from the parent level's histogram
  bool keep = false;   // the level's histogram is kept for the next level's pairs
  size_t pb = 1;       // row blocks a node of the partition and the leaf values
};

// The sizes of a fit, fixed before any device work.
struct HgbPlan {
  size_t n = 0, d = 0, k = 0, nb = 0, max_depth = 0, n_trees = 0;
  size_t elem = 4;             // bytes per F
  size_t nodes_chunk_raw = 0;  // nodes of a level one launch may cover (0: not even one)
  size_t nodes_chunk = 1;      // max(nodes_chunk_raw, 1)
  size_t launch_nodes = 1;     // most slots per tree of one split-search launch
  size_t blk_cnt = 0;          // elements of the largest partition block-count buffer
  size_t cap_max = 1;          // the widest level's slots a tree
  bool any_compact = false;
  std::vector<size_t> partition_blocks;  // row blocks a node of each level (partition, leaf values)
  std::vector<HgbLevelPlan> levels;
};

// The trainer's checks in order (the parameters, the u32 index products,
// then every device buffer of the fit against one storage binding); the
// first failure is returned as ShapeMismatch named after the quantity. A
// refusal that one iteration would pass is max_iter's: TooManyTrees with the
// most iterations that pass (rounds of k trees).
PrimResult<HgbPlan> plan_fit(size_t n, size_t d, size_t x_len, size_t k, size_t elem_bytes, const HgbParams& p);

// The checks of the model arrays of n_trees trees laid out at `depth`: the
// u32 index of n_trees · slots, then each array against one storage binding.
PrimResult<void> check_model(size_t n_trees, size_t depth, size_t elem_bytes);

// Row blocks and launches of one histogram gather over `cols` columns: the
// block count of the partial rule (1 past 4,096 columns; else up to 64, at
// most 4,096 column blocks, halved while the partials pass the budget),
// raised so that no invocation walks more rows than the loop budget allows
// where the partials still fit; how many invocations share a workgroup's
// memory (0: the partials take the sums in place), the rows a block walks per
// launch, and whether the partials are zero-filled before the first launch
// instead of by it.
struct HistBlocks {
  size_t blocks = 1;
  size_t lanes = 0;
  size_t rows_per_launch = 0;
  size_t launches = 1;
  bool fill = false;
};
HistBlocks hist_blocks(size_t cols, size_t n, size_t nb, size_t elem_bytes);

// Iteration blocks of a raw-score prediction of q·k scores over n_iters
// iterations: ⌈n_iters / ⌈n_iters / c0⌉⌉ blocks, c0 = ⌈262,144 / (q·k)⌉
// clamped to 1 … n_iters (and to the loop budget of the partial sums).
struct PredictBlocks {
  size_t iters_per_block = 1;
  size_t n_blocks = 1;
};
PredictBlocks predict_blocks(size_t qk, size_t n_iters);

// ---- profiler -------------------------------------------------------------------------

// Phase timings of one fit, printed to standard error when HGB_PROFILE is set
// (whatever its value): one line per label in the order of first use with
// the summed time and the lap count, then the total. Each lap first waits
// for the device queue.
class HgbProf {
 public:
  HgbProf();
  void lap(runtime::Client& client, const char* label);
  void dump() const;
  bool enabled() const { return on_; }

 private:
  struct Entry {
    const char* label;
    double total;
    uint64_t count;
  };
  std::vector<Entry> laps_;
  std::chrono::steady_clock::time_point last_;
  bool on_;
};

// ---- trainer and predictors ----------------------------------------------------------

// k = baseline.size() raw-score columns (1 for Regression and Binary, the
// class count for Multi); y holds n targets of the loss's kind.
template <class F>
PrimResult<HgbModel<F>> hgb_fit_impl(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d, HgbTarget loss,
                                     const HgbY<F>& y, std::span<const double> baseline, size_t n_classes,
                                     const HgbParams& params);

// Two classes train on the logistic loss from the log-odds of class 1,
// three to 1,024 on the softmax from the centred logarithms of the class
// shares.
template <class F>
PrimResult<HgbModel<F>> hgb_fit_class(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d,
                                      std::span<const uint32_t> y_idx, size_t n_classes, const HgbParams& params);

// q·k raw scores, row-major.
template <class F>
PrimResult<DeviceArray<F>> hgb_predict_raw(BufferPool& pool, const HgbModel<F>& model, const DeviceArray<F>& xq,
                                           size_t q, size_t d);

// q·n_classes probabilities, row-major (binary: 1 − p, p).
template <class F>
PrimResult<DeviceArray<F>> hgb_predict_proba(BufferPool& pool, const HgbModel<F>& model, const DeviceArray<F>& xq,
                                             size_t q, size_t d);

}  // namespace zorv_prims::hist_gradient_boosting
