// The model arrays of a fit in training, shared by the forest
// (random_forest) and boosting (hist_gradient_boosting) trainers: their
// heap layout, the depths they are laid out at, and the arrays themselves;
// and the launch-block plans of the counts both families cut into shares.
//
// n_trees complete binary trees of depth `depth` in heap order, heap_slots(
// depth) slots a tree, node i of tree t at slot t·heap_slots(depth) + i, the
// children of i at 2i + 1 (left) and 2i + 2 (right). Every slot of every tree
// holds a value: the trainer lays them all out as empty leaves, and the
// levels write their nodes.
#pragma once
#include "prims/prim.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "device/launch_blocks.hpp"
#include "kernels/tree_model.hpp"

namespace zorv_prims::tree_model {

using pool::BufferPool;
using runtime::Binding;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;

// The depth a fit first lays its model arrays out at (capped at max_depth).
// A level below the arrays' depth lays them out again deeper (grow_depth),
// and the finish brings them to the deepest level that holds a node, so a
// model costs what its trees reach rather than what max_depth allows.
inline constexpr size_t kModelStartDepth = 6;

// Slots of a complete tree of depth `depth` in heap order.
inline size_t heap_slots(size_t depth) { return (size_t(2) << depth) - 1; }

// The depth a fit's model arrays grow to when level l passes their depth
// `depth`: twice that depth (at least l, at most max_depth), so a fit whose
// trees keep growing lays its arrays out a few times only; less while `fits`
// refuses the arrays at that depth, and l when nothing deeper fits.
template <class Fits>
size_t grow_depth(size_t l, size_t depth, size_t max_depth, Fits&& fits) {
  for (size_t to = std::min(max_depth, std::max(l, 2 * depth)); to > l; --to)
    if (fits(to)) return to;
  return l;
}

// The largest count below `fails` at which `passes` holds, where it holds at
// 1 and fails at `fails` and the sizes it judges grow with the count: a
// binary search, so the answer passes and one more fails.
template <class Passes>
size_t most_passing(size_t fails, Passes&& passes) {
  size_t lo = 1, hi = fails;
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    (passes(mid) ? lo : hi) = mid;
  }
  return lo;
}

// ---- counts in shares ----------------------------------------------------------
//
// The counting kernels of both families (histograms, the partition's count
// and scatter, boosting's leaf values) give every invocation a walk over its
// rows in steps, of which one launch takes share `part` of `parts` equal
// shares (parts < 65536): a block split over launches gives the bits of one
// pass. Such a count runs as a launch-block plan over the trees (or the one
// item of a gather that covers them all) whose second axis is the shares,
// one a launch: the driver first chooses how many shares with count_shares,
// so that one tree's share fits a launch where it can, then runs
// count_plan's blocks through zorv_device::for_blocks, each block of trees
// over its shares in order.

inline constexpr size_t kMaxShares = 65535;

// A count's work: each tree's walk (its rows' steps, in the kernel's units)
// and the units a tree holds in every launch whatever its share (its
// invocations' fixed work).
struct TreeCount {
  std::vector<double> walk;
  double fixed = 0;
};

// The shares of every tree's walk: at least min_shares (the caller's loop
// bound), more where the longest tree's share would pass `budget` with the
// tree's fixed units (while the fixed units leave room), at most kMaxShares.
size_t count_shares(const TreeCount& c, double budget, size_t min_shares);

// The plan of a count over its trees in `shares` shares: blocks of whole
// trees, each over the shares one a launch (slice_first is the share); a
// block's work is its trees' walks' share and their fixed units.
zorv_device::BlockPlan count_plan(const runtime::KernelDef& k, runtime::ElemType e, const TreeCount& c,
                                  size_t shares);

// The model arrays of a fit in training, the forest's and boosting's alike:
// n_trees complete trees laid out at depth() (total_nodes() slots a tree,
// tree t from slot t·total_nodes()), every slot an empty leaf until its level
// writes it. split_feature, split_bin, threshold and is_leaf hold one value a
// slot, `leaf` nv payload values (the forest's class shares or mean,
// boosting's leaf value) and node_decrease, which only the forest's kernels
// carry, one. I is the index type of split_feature and is_leaf in the
// family's model. `check(depth)` is the trainer's check of the arrays at a
// depth; both make and relayout refuse with it before allocating.
template <class F, class I>
class ModelArrays {
 public:
  using Check = PrimResult<void> (*)(size_t n_trees, size_t depth, size_t nv, size_t elem_bytes);

  // The arrays at `depth`, every slot an empty leaf (launches queued).
  static PrimResult<ModelArrays> make(BufferPool& pool, const zorv_kernels::tree_model::ModelKernels& kernels,
                                      size_t n_trees, size_t nv, size_t depth, Check check);
  // Lays the arrays out again at depth `to` in one device pass: every tree's
  // first min(old, new) slots copied bit for bit to the new tree stride, the
  // slots past them empty leaves. split_bin is copied too, though only the
  // level that writes it reads it.
  PrimResult<void> relayout(size_t to);
  // Lays the arrays out deep enough for level l (past depth()): at
  // grow_depth's choice among the depths up to max_depth that the check
  // takes. Where not even depth l fits, the refusal TreesTooDeep of `prim`:
  // depth() is then the deepest layout that fits.
  PrimResult<void> deepen(size_t l, size_t max_depth, std::string_view prim);

  zorv_kernels::tree_model::ModelBindings bindings() const;
  size_t depth() const { return depth_; }
  size_t total_nodes() const { return heap_slots(depth_); }

  device_array::ScopedArray<I> split_feature;
  device_array::ScopedArray<uint32_t> split_bin;
  device_array::ScopedArray<F> threshold;
  device_array::ScopedArray<I> is_leaf;
  device_array::ScopedArray<F> leaf;
  std::optional<device_array::ScopedArray<F>> node_decrease;

 private:
  ModelArrays(BufferPool& pool, const zorv_kernels::tree_model::ModelKernels& kernels, size_t n_trees, size_t nv,
              size_t depth, Check check, device_array::ScopedArray<I> sf, device_array::ScopedArray<uint32_t> sb,
              device_array::ScopedArray<F> th, device_array::ScopedArray<I> il, device_array::ScopedArray<F> lf,
              std::optional<device_array::ScopedArray<F>> nd)
      : split_feature(std::move(sf)), split_bin(std::move(sb)), threshold(std::move(th)), is_leaf(std::move(il)),
        leaf(std::move(lf)), node_decrease(std::move(nd)), pool_(&pool), kernels_(&kernels), n_trees_(n_trees),
        nv_(nv), depth_(depth), check_(check) {}
  // Arrays at `depth` with unspecified contents.
  static PrimResult<ModelArrays> alloc(BufferPool& pool, const zorv_kernels::tree_model::ModelKernels& kernels,
                                       size_t n_trees, size_t nv, size_t depth, Check check);

  BufferPool* pool_;
  const zorv_kernels::tree_model::ModelKernels* kernels_;
  size_t n_trees_, nv_, depth_;
  Check check_;
};

}  // namespace zorv_prims::tree_model
