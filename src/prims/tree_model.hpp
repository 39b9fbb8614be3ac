// The model arrays of a fit in training, shared by the forest
// (random_forest) and boosting (hist_gradient_boosting) trainers: their
// heap layout, the depths they are laid out at, and the arrays themselves;
// and the launch blocks both families' drivers cut their long work into.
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

// ---- launch blocks --------------------------------------------------------------
//
// Work whose one launch would grow with the caller's sizes (rows, trees,
// levels, slots) runs in blocks of independent items, each block as many
// items as one launch of its kernel should hold (about 100 ms of device
// time), each launch stating its work, so that the checks between launches
// come often. Blocks of one kind of item are zorv_device::for_launch_blocks's;
// the walks and counts below, whose launches cut two ways (rows and trees,
// trees and shares of their rows), size their blocks by the same
// zorv_device::block_items. Every item is computed alike whatever block
// holds it, so results do not depend on the blocks.

// The blocks of a walk of `rows` rows through `trees` trees (or boosting
// iterations), `work` units a (row, tree) pair, for a kernel whose launch
// walks a block of rows through trees [t0, t1) and keeps its running sums
// between launches: rows a block (all the trees of a block of rows in as
// few launches as the loop budget allows, `max_trees` a launch), and, where
// even `min_rows` rows through all those trees would pass the budget,
// blocks of min_rows rows and fewer trees a launch.
struct WalkBlocks {
  size_t rows = 1, trees = 1;
};
WalkBlocks walk_blocks(runtime::Client& c, const runtime::KernelDef& k, runtime::ElemType e, size_t rows,
                       size_t trees, size_t max_trees, double work, size_t min_rows);

// The blocks of a count over `trees` trees whose every invocation walks its
// rows in steps that a launch may split into `parts` equal shares (each
// launch holding share p of every invocation's walk): `tree_work` units a
// tree for the whole walk, plus `tree_fixed` units a tree in every launch
// (its invocations). Parts a walk (at least min_parts, the caller's loop
// bound; at most kMaxParts) so that one tree's share fits a launch where it
// can, and trees a launch (at least 1).
inline constexpr size_t kMaxParts = 65535;
struct PartBlocks {
  size_t trees = 1, parts = 1;
};
PartBlocks part_blocks(runtime::Client& c, const runtime::KernelDef& k, runtime::ElemType e, size_t trees,
                       double tree_work, double tree_fixed, size_t min_parts);

// Calls launch(t0, t1, part, parts, work) over the blocks of part_blocks:
// the blocks of trees in order, each in `parts` launches of its shares in
// order, `work` the launch's units.
template <class Launch>
PrimResult<void> over_parts(runtime::Client& c, const runtime::KernelDef& k, runtime::ElemType e, size_t trees,
                            double tree_work, double tree_fixed, size_t min_parts, Launch&& launch) {
  const PartBlocks b = part_blocks(c, k, e, trees, tree_work, tree_fixed, min_parts);
  for (size_t t0 = 0; t0 < trees; t0 += b.trees) {
    const size_t t1 = std::min(trees, t0 + b.trees);
    const double work = double(t1 - t0) * (tree_work / double(b.parts) + tree_fixed);
    for (size_t part = 0; part < b.parts; ++part) ZORV_CHECK(launch(t0, t1, part, b.parts, work));
  }
  return {};
}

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
