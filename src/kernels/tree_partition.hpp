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

struct PartitionKernels {
  KernelDef count_left, child_ranges, partition_blocks;
};

// The three identity records with `trees` in place of the tree scalars.
inline PartitionKernels make_kernels(const char* count_left, const char* child_ranges, const char* partition_blocks,
                                     const char* file, const std::vector<ScalarDecl>& trees) {
  auto scalars = [&](bool with_n) {
    std::vector<ScalarDecl> s;
    if (with_n) s.push_back({"n", "uint"});
    s.push_back({"nodes", "uint"});
    s.insert(s.end(), trees.begin(), trees.end());
    s.push_back({"level_base", "uint"});
    s.push_back({"total_nodes", "uint"});
    s.push_back({"bcount", "uint"});
    return s;
  };
  return {KernelDef{count_left,
                    file,
                    {{"binned_t", "uint", Access::Read},
                     {"order", "uint", Access::Read},
                     {"ranges", "uint", Access::Read},
                     {"split_feature", "uint", Access::Read},
                     {"split_bin", "uint", Access::Read},
                     {"is_leaf", "uint", Access::Read},
                     {"blk_cnt", "uint", Access::Write}},
                    scalars(true)},
          KernelDef{child_ranges,
                    file,
                    {{"ranges", "uint", Access::Read},
                     {"is_leaf", "uint", Access::Read},
                     {"blk_cnt", "uint", Access::ReadWrite},
                     {"ranges_next", "uint", Access::Write}},
                    scalars(false)},
          KernelDef{partition_blocks,
                    file,
                    {{"binned_t", "uint", Access::Read},
                     {"order", "uint", Access::Read},
                     {"ranges", "uint", Access::Read},
                     {"ranges_next", "uint", Access::Read},
                     {"split_feature", "uint", Access::Read},
                     {"split_bin", "uint", Access::Read},
                     {"is_leaf", "uint", Access::Read},
                     {"blk_cnt", "uint", Access::Read},
                     {"order_next", "uint", Access::Write}},
                    scalars(true)}};
}

// The scalars of one partition level; `tree_base` is passed only by the
// boosting kernels.
struct PartitionLevel {
  uint32_t n, nodes, trees, level_base, total_nodes, bcount;
  uint32_t tree_base = 0;
};

inline std::vector<Scalar> level_scalars(const PartitionLevel& s, bool with_n, bool boosting) {
  std::vector<Scalar> v;
  if (with_n) v.push_back(s.n);
  v.push_back(s.nodes);
  v.push_back(s.trees);
  if (boosting) v.push_back(s.tree_base);
  v.push_back(s.level_base);
  v.push_back(s.total_nodes);
  v.push_back(s.bcount);
  return v;
}

inline PrimResult<void> count_left(Client& c, const PartitionKernels& k, bool boosting, Dim3 count, Dim3 size,
                                   Binding binned_t, Binding order, Binding ranges, Binding split_feature,
                                   Binding split_bin, Binding is_leaf, Binding blk_cnt, const PartitionLevel& s) {
  const Binding b[] = {binned_t, order, ranges, split_feature, split_bin, is_leaf, blk_cnt};
  return c.launch(k.count_left, ElemType::U32, count, size, b, level_scalars(s, true, boosting));
}
inline PrimResult<void> child_ranges(Client& c, const PartitionKernels& k, bool boosting, Dim3 count, Dim3 size,
                                     Binding ranges, Binding is_leaf, Binding blk_cnt, Binding ranges_next,
                                     const PartitionLevel& s) {
  const Binding b[] = {ranges, is_leaf, blk_cnt, ranges_next};
  return c.launch(k.child_ranges, ElemType::U32, count, size, b, level_scalars(s, false, boosting));
}
inline PrimResult<void> partition_blocks(Client& c, const PartitionKernels& k, bool boosting, Dim3 count, Dim3 size,
                                         Binding binned_t, Binding order, Binding ranges, Binding ranges_next,
                                         Binding split_feature, Binding split_bin, Binding is_leaf, Binding blk_cnt,
                                         Binding order_next, const PartitionLevel& s) {
  const Binding b[] = {binned_t, order, ranges, ranges_next, split_feature, split_bin, is_leaf, blk_cnt, order_next};
  return c.launch(k.partition_blocks, ElemType::U32, count, size, b, level_scalars(s, true, boosting));
}

}  // namespace zorv_kernels::tree_partition
