// Gradient-boosting kernels (src/kernels/glsl/gbt.glsl): identity records and
// launch binders of the set-up and level partition of the k trees of one
// boosting iteration. The partition kernels run the forest's bodies
// (tree_partition.glsl) with `k` and `tree_base` in place of the forest's
// `n_trees`: only the tree model arrays are addressed at heap slot
// (tree_base + t)·total_nodes + level_base + i; `order`, `ranges`,
// `ranges_next` and `blk_cnt` hold just the iteration's trees. The
// `binned_t` words are whole bins (no class packed above them). All are
// integer kernels and exist once; the binders check nothing.
#pragma once
#include <cstdint>

#include "kernels/kernel.hpp"
#include "kernels/tree_partition.hpp"

namespace zorv_kernels::gbt {

inline const KernelDef GbtInitPartitionInfo{"gbt_init_partition",
                                            "gbt.glsl",
                                            {{"order", "uint", Access::Write}, {"ranges", "uint", Access::Write}},
                                            {{"n", "uint"}, {"k", "uint"}}};
inline const tree_partition::PartitionKernels kPartition =
    tree_partition::make_kernels("gbt_count_left_blocks", "gbt_child_ranges", "gbt_partition_blocks", "gbt.glsl",
                                 {{"k", "uint"}, {"tree_base", "uint"}});
inline const KernelDef& GbtCountLeftBlocksInfo = kPartition.count_left;
inline const KernelDef& GbtChildRangesInfo = kPartition.child_ranges;
inline const KernelDef& GbtPartitionBlocksInfo = kPartition.partition_blocks;

// The scalars of one boosting partition level (trees = k, and tree_base).
using tree_partition::PartitionLevel;

inline PrimResult<void> gbt_init_partition(Client& c, Dim3 count, Dim3 size, Binding order, Binding ranges,
                                           uint32_t n, uint32_t k) {
  return c.launch(GbtInitPartitionInfo, ElemType::U32, count, size, {order, ranges}, {n, k});
}
inline PrimResult<void> gbt_count_left_blocks(Client& c, Dim3 count, Dim3 size, Binding binned_t, Binding order,
                                              Binding ranges, Binding split_feature, Binding split_bin,
                                              Binding is_leaf, Binding blk_cnt, const PartitionLevel& s) {
  return tree_partition::count_left(c, kPartition, true, count, size, binned_t, order, ranges, split_feature,
                                    split_bin, is_leaf, blk_cnt, s);
}
inline PrimResult<void> gbt_child_ranges(Client& c, Dim3 count, Dim3 size, Binding ranges, Binding is_leaf,
                                         Binding blk_cnt, Binding ranges_next, const PartitionLevel& s) {
  return tree_partition::child_ranges(c, kPartition, true, count, size, ranges, is_leaf, blk_cnt, ranges_next, s);
}
inline PrimResult<void> gbt_partition_blocks(Client& c, Dim3 count, Dim3 size, Binding binned_t, Binding order,
                                             Binding ranges, Binding ranges_next, Binding split_feature,
                                             Binding split_bin, Binding is_leaf, Binding blk_cnt, Binding order_next,
                                             const PartitionLevel& s) {
  return tree_partition::partition_blocks(c, kPartition, true, count, size, binned_t, order, ranges, ranges_next,
                                          split_feature, split_bin, is_leaf, blk_cnt, order_next, s);
}

}  // namespace zorv_kernels::gbt
