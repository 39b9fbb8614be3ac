// What the forest (tree.hpp) and boosting (gbt.hpp) level-partition kernels
// share: their identity records differ only in the scalars that count and
// place the launch's trees (the forest's n_trees, boosting's k and
// tree_base), and their binders pass the same buffers and scalars.
#pragma once
#include <cstdint>
#include <vector>

#include "kernels/kernel.hpp"

namespace zorv_kernels::tree_partition {

using zorv_device::runtime::ScalarDecl;

// The slot index of no node (pos, child_slot).
inline constexpr uint32_t kNone = 0xFFFFFFFFu;

struct PartitionKernels {
  KernelDef count_left, child_ranges, partition_blocks, child_slots;
};

// The four identity records with `trees` in place of the tree scalars. With
// `slot_rows` the child-slot kernel also reads the level's `ranges` and
// counts each tree's rows in its split nodes (see tree_partition.glsl).
inline PartitionKernels make_kernels(const char* count_left, const char* child_ranges, const char* partition_blocks,
                                     const char* child_slots, const char* file, const std::vector<ScalarDecl>& trees,
                                     bool slot_rows) {
  auto scalars = [&](bool with_n, bool with_next) {
    std::vector<ScalarDecl> s;
    if (with_n) s.push_back({"n", "uint"});
    s.push_back({"nodes", "uint"});
    s.insert(s.end(), trees.begin(), trees.end());
    s.push_back({"total_nodes", "uint"});
    s.push_back({"bcount", "uint"});
    if (with_next) {
      s.push_back({"next_nodes", "uint"});
      s.push_back({"compact", "uint"});
    }
    // The count and the scatter take a share of every row block.
    if (with_n) s.insert(s.end(), {{"part", "uint"}, {"parts", "uint"}});
    return s;
  };
  std::vector<ScalarDecl> slot_scalars{{"nodes", "uint"}};
  slot_scalars.insert(slot_scalars.end(), trees.begin(), trees.end());
  for (const char* name : {"total_nodes", "next_pairs", "s0", "s1"}) slot_scalars.push_back({name, "uint"});
  std::vector<zorv_device::runtime::BindingDecl> slot_bindings = {{"pos", "uint", Access::Read},
                                                                  {"is_leaf", "uint", Access::Read},
                                                                  {"child_slot", "uint", Access::Write},
                                                                  {"pair_parent", "uint", Access::Write},
                                                                  {"live", "uint", Access::ReadWrite}};
  if (slot_rows) slot_bindings.push_back({"ranges", "uint", Access::Read});
  return {KernelDef{count_left,
                    file,
                    {{"binned_t", "uint", Access::Read},
                     {"order", "uint", Access::Read},
                     {"ranges", "uint", Access::Read},
                     {"pos", "uint", Access::Read},
                     {"split_feature", "uint", Access::Read},
                     {"split_bin", "uint", Access::Read},
                     {"is_leaf", "uint", Access::Read},
                     {"blk_cnt", "uint", Access::ReadWrite}},
                    scalars(true, false)},
          KernelDef{child_ranges,
                    file,
                    {{"ranges", "uint", Access::Read},
                     {"pos", "uint", Access::Read},
                     {"is_leaf", "uint", Access::Read},
                     {"child_slot", "uint", Access::Read},
                     {"blk_cnt", "uint", Access::ReadWrite},
                     {"ranges_next", "uint", Access::Write},
                     {"pos_next", "uint", Access::Write}},
                    scalars(false, true)},
          KernelDef{partition_blocks,
                    file,
                    {{"binned_t", "uint", Access::Read},
                     {"order", "uint", Access::Read},
                     {"ranges", "uint", Access::Read},
                     {"pos", "uint", Access::Read},
                     {"child_slot", "uint", Access::Read},
                     {"ranges_next", "uint", Access::Read},
                     {"split_feature", "uint", Access::Read},
                     {"split_bin", "uint", Access::Read},
                     {"is_leaf", "uint", Access::Read},
                     {"blk_cnt", "uint", Access::ReadWrite},
                     {"order_next", "uint", Access::Write}},
                    scalars(true, true)},
          KernelDef{child_slots, file, slot_bindings, slot_scalars}};
}

// The scalars of one partition level: `nodes` slots a tree, and the next
// level's `next_nodes` slots a tree, compacted or not (see
// tree_partition.glsl); `tree_base` is passed only by the boosting kernels;
// the count and the scatter take share `part` of `parts` of every row block.
struct PartitionLevel {
  uint32_t n, nodes, trees, total_nodes, bcount;
  uint32_t next_nodes = 0;
  uint32_t compact = 0;
  uint32_t tree_base = 0;
  uint32_t part = 0, parts = 1;
};

inline std::vector<Scalar> level_scalars(const PartitionLevel& s, bool with_n, bool with_next, bool boosting) {
  std::vector<Scalar> v;
  if (with_n) v.push_back(s.n);
  v.push_back(s.nodes);
  v.push_back(s.trees);
  if (boosting) v.push_back(s.tree_base);
  v.push_back(s.total_nodes);
  v.push_back(s.bcount);
  if (with_next) {
    v.push_back(s.next_nodes);
    v.push_back(s.compact);
  }
  if (with_n) {
    v.push_back(s.part);
    v.push_back(s.parts);
  }
  return v;
}

// The level's arrays as the kernels bind them; `child_slot` is read only on
// a compacted level (any binding serves otherwise).
struct LevelArrays {
  Binding binned_t, order, ranges, pos, child_slot, split_feature, split_bin, is_leaf, blk_cnt;
};

inline PrimResult<void> count_left(Client& c, const PartitionKernels& k, bool boosting, Dim3 count, Dim3 size,
                                   const LevelArrays& a, const PartitionLevel& s) {
  const Binding b[] = {a.binned_t, a.order, a.ranges, a.pos, a.split_feature, a.split_bin, a.is_leaf, a.blk_cnt};
  return c.launch(k.count_left, ElemType::U32, count, size, b, level_scalars(s, true, false, boosting));
}
inline PrimResult<void> child_ranges(Client& c, const PartitionKernels& k, bool boosting, Dim3 count, Dim3 size,
                                     const LevelArrays& a, Binding ranges_next, Binding pos_next,
                                     const PartitionLevel& s) {
  const Binding b[] = {a.ranges, a.pos, a.is_leaf, a.child_slot, a.blk_cnt, ranges_next, pos_next};
  return c.launch(k.child_ranges, ElemType::U32, count, size, b, level_scalars(s, false, true, boosting));
}
inline PrimResult<void> partition_blocks(Client& c, const PartitionKernels& k, bool boosting, Dim3 count, Dim3 size,
                                         const LevelArrays& a, Binding ranges_next, Binding order_next,
                                         const PartitionLevel& s) {
  const Binding b[] = {a.binned_t, a.order,     a.ranges,  a.pos,     a.child_slot, ranges_next,
                       a.split_feature, a.split_bin, a.is_leaf, a.blk_cnt, order_next};
  return c.launch(k.partition_blocks, ElemType::U32, count, size, b, level_scalars(s, true, true, boosting));
}
// Slots [s0, s1) of every tree of the launch (one invocation a tree);
// `ranges` is bound only by a kernel that counts its trees' rows (an unset
// binding otherwise).
inline PrimResult<void> child_slots(Client& c, const PartitionKernels& k, bool boosting, Dim3 count, Dim3 size,
                                    Binding pos, Binding is_leaf, Binding child_slot, Binding pair_parent,
                                    Binding live, Binding ranges, const PartitionLevel& s, uint32_t next_pairs,
                                    uint32_t s0, uint32_t s1) {
  std::vector<Binding> b = {pos, is_leaf, child_slot, pair_parent, live};
  if (k.child_slots.bindings.size() > b.size()) b.push_back(ranges);
  std::vector<Scalar> v{s.nodes, s.trees};
  if (boosting) v.push_back(s.tree_base);
  for (uint32_t x : {s.total_nodes, next_pairs, s0, s1}) v.push_back(x);
  return c.launch(k.child_slots, ElemType::U32, count, size, b, v);
}

}  // namespace zorv_kernels::tree_partition
