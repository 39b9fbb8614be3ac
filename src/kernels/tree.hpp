// Random-forest kernels (src/kernels/glsl/tree.glsl): identity records and
// launch binders of the feature binning, the forest's row-order set-up and
// level partition, the histograms, the split search and the prediction
// kernels.
//
// A binder queues one launch on the caller's geometry (workgroup count and
// size) with the kernel's buffers and scalars in parameter order, and checks
// nothing: the drivers size every buffer and keep every index in u32. The
// float kernels exist for F = f32 and f64 from one definition; the integer
// kernels (partition, set-up, u32 counting) exist once.
//
// Beyond the buffers and scalars of their definitions, the kernels whose
// serial loops the caller sizes take a loop range of one launch, so a driver
// can keep every invocation within the device's loop budget:
// - rf_hist_class_atomic, rf_hist_class_part, rf_hist_reg_part: share
//   `part` of `parts` equal shares (parts < 65536) of the steps of each
//   invocation's strided walk over its node, so that every launch holds
//   about 1/parts of every node's rows; the partial kernels also take
//   `clear` (1: zero the invocation's slice first);
// - rf_best_split: candidates [k0, k1) of the node's scan, the running best
//   kept in best_val / best_idx between launches;
// - rf_child_slots: slots [s0, s1) of every tree, the running counts of split
//   nodes and of their rows kept in `live` between launches;
// - rf_vote_class, rf_mean_reg, rf_predict_fused: trees [t0, t1), the running
//   sums kept in the output between launches.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/kernel.hpp"
#include "kernels/tree_model.hpp"
#include "kernels/tree_partition.hpp"

namespace zorv_kernels::tree {

// ---- identity records -------------------------------------------------------

// The binning kernels: x, edges, [y_idx,] out; n, d, nb_edges, and for the
// feature-major ones the rows [r0, r0 + rows) of the launch.
inline KernelDef bin_def(const char* name, bool packed, bool row_range) {
  KernelDef k{name, "tree.glsl", {{"x", "F", Access::Read}, {"edges", "F", Access::Read}},
              {{"n", "uint"}, {"d", "uint"}, {"nb_edges", "uint"}}};
  if (packed) k.bindings.push_back({"y_idx", "uint", Access::Read});
  k.bindings.push_back({"out", "uint", Access::Write});
  if (row_range) k.scalars.insert(k.scalars.end(), {{"r0", "uint"}, {"rows", "uint"}});
  return k;
}
inline const KernelDef RfBinFeaturesInfo = bin_def("rf_bin_features", false, false);
inline const KernelDef RfBinFeaturesTInfo = bin_def("rf_bin_features_t", false, true);
inline const KernelDef RfBinFeaturesTPackedInfo = bin_def("rf_bin_features_t_packed", true, true);

inline const KernelDef RfOrderIotaInfo{
    "rf_order_iota", "tree.glsl", {{"order", "uint", Access::Write}}, {{"n", "uint"}, {"n_trees", "uint"}}};
inline const KernelDef RfRootRangesInfo{
    "rf_root_ranges", "tree.glsl", {{"ranges", "uint", Access::Write}}, {{"n", "uint"}, {"n_trees", "uint"}}};

// The split features and impurity decreases of a level's slots, read from
// the model arrays at their heap slots: for slot u = t·nodes + s,
// out_feature[u] = split_feature and out_decrease[u] = node_decrease at
// t·total_nodes + pos[u] (0xFFFFFFFF and 0 for an empty slot).
inline const KernelDef RfLevelSplitsInfo{"rf_level_splits",
                                         "tree.glsl",
                                         {{"pos", "uint", Access::Read},
                                          {"split_feature", "uint", Access::Read},
                                          {"node_decrease", "F", Access::Read},
                                          {"out_feature", "uint", Access::Write},
                                          {"out_decrease", "F", Access::Write}},
                                         {{"slots", "uint"}, {"nodes", "uint"}, {"total_nodes", "uint"}}};

// ---- model arrays (tree_model.hpp, shared with boosting) ---------------------

// The forest's model-array kernels: the payload is n_values class shares or
// the mean a slot, 0 in an empty leaf; the arrays carry node_decrease.
using tree_model::ModelKernels;
using tree_model::sub_binding;
inline const ModelKernels kModel =
    tree_model::make_model_kernels("rf_model_init", "rf_model_relayout", "tree.glsl", true);
inline const KernelDef& RfModelInitInfo = kModel.init;
inline const KernelDef& RfModelRelayoutInfo = kModel.relayout;

// The level partition (tree_partition.glsl, shared with boosting).
inline const tree_partition::PartitionKernels kPartition =
    tree_partition::make_kernels("rf_count_left_blocks", "rf_child_ranges", "rf_partition_blocks", "rf_child_slots",
                                 "tree.glsl", {{"n_trees", "uint"}}, true);
inline const KernelDef& RfCountLeftBlocksInfo = kPartition.count_left;
inline const KernelDef& RfChildRangesInfo = kPartition.child_ranges;
inline const KernelDef& RfPartitionBlocksInfo = kPartition.partition_blocks;
inline const KernelDef& RfChildSlotsInfo = kPartition.child_slots;

// The feature ids of a compacted level's slots from the ids of every node of
// its full width: out[u·mf + j] = heap_ids[(t·width + pos[u] − (width − 1))·mf
// + j] for slot u = t·nodes + s (0 for an empty slot).
inline const KernelDef RfFeatGatherInfo{"rf_feat_gather",
                                        "tree.glsl",
                                        {{"heap_ids", "uint", Access::Read},
                                         {"pos", "uint", Access::Read},
                                         {"out", "uint", Access::Write}},
                                        {{"slots", "uint"}, {"nodes", "uint"}, {"width", "uint"}, {"mf", "uint"}}};

inline const KernelDef RfHistZeroU32Info{
    "rf_hist_zero_u32", "tree.glsl", {{"hist", "uint", Access::Write}}, {{"len", "uint"}}};
// The counting kernels' scalars: n, mf, nb, [nc,] nodes, t_chunk, tree_base,
// feat_base, bcount, part, parts, then `last` (store or clear).
inline std::vector<zorv_device::runtime::ScalarDecl> hist_count_scalars(bool with_nc, const char* last) {
  std::vector<zorv_device::runtime::ScalarDecl> v = {{"n", "uint"}, {"mf", "uint"}, {"nb", "uint"}};
  if (with_nc) v.push_back({"nc", "uint"});
  for (const char* name : {"nodes", "t_chunk", "tree_base", "feat_base", "bcount", "part", "parts"}) v.push_back({name, "uint"});
  v.push_back({last, "uint"});
  return v;
}
// The regression counting kernel also takes y_scale (F), the factor of every
// target it adds (a power of two, so that the sums cannot overflow).
inline std::vector<zorv_device::runtime::ScalarDecl> reg_part_scalars() {
  auto v = hist_count_scalars(false, "clear");
  v.push_back({"y_scale", "F"});
  return v;
}
inline const KernelDef RfHistClassAtomicInfo{"rf_hist_class_atomic",
                                             "tree.glsl",
                                             {{"binned_t", "uint", Access::Read},
                                              {"order", "uint", Access::Read},
                                              {"ranges", "uint", Access::Read},
                                              {"feat_ids", "uint", Access::Read},
                                              {"hist", "uint", Access::ReadWrite}},
                                             hist_count_scalars(true, "store")};
inline const KernelDef RfHistCumU32Info{"rf_hist_cum_u32",
                                        "tree.glsl",
                                        {{"hist_u32", "uint", Access::Read},
                                         {"hist", "F", Access::Write},
                                         {"ranges", "uint", Access::Read}},
                                        {{"mf", "uint"},
                                         {"nb", "uint"},
                                         {"ncs", "uint"},
                                         {"nodes", "uint"},
                                         {"t_chunk", "uint"},
                                         {"tree_base", "uint"}}};
inline const KernelDef RfHistClassPartInfo{"rf_hist_class_part",
                                           "tree.glsl",
                                           {{"binned_t", "uint", Access::Read},
                                            {"order", "uint", Access::Read},
                                            {"ranges", "uint", Access::Read},
                                            {"feat_ids", "uint", Access::Read},
                                            {"hist_part", "F", Access::ReadWrite}},
                                           hist_count_scalars(true, "clear")};
inline const KernelDef RfHistRegPartInfo{"rf_hist_reg_part",
                                         "tree.glsl",
                                         {{"binned_t", "uint", Access::Read},
                                          {"y", "F", Access::Read},
                                          {"order", "uint", Access::Read},
                                          {"ranges", "uint", Access::Read},
                                          {"feat_ids", "uint", Access::Read},
                                          {"hist_part", "F", Access::ReadWrite}},
                                         reg_part_scalars()};
inline const KernelDef RfHistReduceInfo{"rf_hist_reduce",
                                        "tree.glsl",
                                        {{"hist_part", "F", Access::Read},
                                         {"hist", "F", Access::Write},
                                         {"ranges", "uint", Access::Read}},
                                        {{"slice", "uint"},
                                         {"total_cols", "uint"},
                                         {"bcount", "uint"},
                                         {"mf", "uint"},
                                         {"nodes", "uint"},
                                         {"tree_base", "uint"}}};
// `check` = 1: columns of nodes without rows (by `ranges`, from tree_base)
// are skipped; 0 (histograms of other layouts): `ranges` is not read.
inline const KernelDef RfHistCumInfo{"rf_hist_cum",
                                     "tree.glsl",
                                     {{"hist", "F", Access::ReadWrite}, {"ranges", "uint", Access::Read}},
                                     {{"mf", "uint"},
                                      {"nb", "uint"},
                                      {"ncs", "uint"},
                                      {"nodes", "uint"},
                                      {"t_chunk", "uint"},
                                      {"tree_base", "uint"},
                                      {"check", "uint"}}};

inline const KernelDef RfNodeStatsInfo{"rf_node_stats",
                                       "tree.glsl",
                                       {{"hist", "F", Access::Read},
                                        {"node_total", "F", Access::Write},
                                        {"node_max", "F", Access::Write},
                                        {"node_sq", "F", Access::Write},
                                        {"ranges", "uint", Access::Read}},
                                       {{"mf", "uint"},
                                        {"nb", "uint"},
                                        {"ncs", "uint"},
                                        {"nsum", "uint"},
                                        {"nodes", "uint"},
                                        {"t_chunk", "uint"},
                                        {"tree_base", "uint"}}};
inline const KernelDef RfSplitScoresClassInfo{"rf_split_scores_class",
                                              "tree.glsl",
                                              {{"hist", "F", Access::Read},
                                               {"node_total", "F", Access::Read},
                                               {"scores", "F", Access::Write},
                                               {"ranges", "uint", Access::Read}},
                                              {{"min_leaf", "F"},
                                               {"mf", "uint"},
                                               {"nb", "uint"},
                                               {"nc", "uint"},
                                               {"nodes", "uint"},
                                               {"t_chunk", "uint"},
                                               {"tree_base", "uint"}}};
inline const KernelDef RfSplitScoresRegInfo{"rf_split_scores_reg",
                                            "tree.glsl",
                                            {{"hist", "F", Access::Read},
                                             {"scores", "F", Access::Write},
                                             {"ranges", "uint", Access::Read}},
                                            {{"min_leaf", "F"},
                                             {"mf", "uint"},
                                             {"nb", "uint"},
                                             {"nodes", "uint"},
                                             {"t_chunk", "uint"},
                                             {"tree_base", "uint"}}};
inline const KernelDef RfBestSplitInfo{"rf_best_split",
                                       "tree.glsl",
                                       {{"hist", "F", Access::Read},
                                        {"node_total", "F", Access::Read},
                                        {"node_max", "F", Access::Read},
                                        {"node_sq", "F", Access::Read},
                                        {"scores", "F", Access::Read},
                                        {"feat_ids", "uint", Access::Read},
                                        {"edges", "F", Access::Read},
                                        {"split_feature", "uint", Access::Write},
                                        {"split_bin", "uint", Access::Write},
                                        {"threshold", "F", Access::Write},
                                        {"is_leaf", "uint", Access::Write},
                                        {"leaf_dist", "F", Access::Write},
                                        {"node_decrease", "F", Access::Write},
                                        {"best_val", "F", Access::ReadWrite},
                                        {"best_idx", "uint", Access::ReadWrite},
                                        {"ranges", "uint", Access::Read},
                                        {"pos", "uint", Access::Read}},
                                       {{"min_split", "F"},
                                        {"mean_scale", "F"},
                                        {"mf", "uint"},
                                        {"nb", "uint"},
                                        {"ncs", "uint"},
                                        {"nc_out", "uint"},
                                        {"nodes", "uint"},
                                        {"t_chunk", "uint"},
                                        {"tree_base", "uint"},
                                        {"feat_base", "uint"},
                                        {"total_nodes", "uint"},
                                        {"force_leaf", "uint"},
                                        {"mode_class", "uint"},
                                        {"k0", "uint"},
                                        {"k1", "uint"}}};

inline const KernelDef RfPredictLeafInfo{"rf_predict_leaf",
                                         "tree.glsl",
                                         {{"x", "F", Access::Read},
                                          {"split_feature", "uint", Access::Read},
                                          {"threshold", "F", Access::Read},
                                          {"is_leaf", "uint", Access::Read},
                                          {"out_leaf", "uint", Access::Write}},
                                         {{"q", "uint"},
                                          {"d", "uint"},
                                          {"max_depth", "uint"},
                                          {"n_trees", "uint"},
                                          {"total_nodes", "uint"}}};
inline const KernelDef RfVoteClassInfo{"rf_vote_class",
                                       "tree.glsl",
                                       {{"leaf", "uint", Access::Read},
                                        {"leaf_dist", "F", Access::Read},
                                        {"proba", "F", Access::ReadWrite}},
                                       {{"q", "uint"},
                                        {"nc", "uint"},
                                        {"n_trees", "uint"},
                                        {"total_nodes", "uint"},
                                        {"t0", "uint"},
                                        {"t1", "uint"}}};
inline const KernelDef RfMeanRegInfo{"rf_mean_reg",
                                     "tree.glsl",
                                     {{"leaf", "uint", Access::Read},
                                      {"leaf_value", "F", Access::Read},
                                      {"out", "F", Access::ReadWrite}},
                                     {{"q", "uint"}, {"n_trees", "uint"}, {"total_nodes", "uint"}, {"t0", "uint"}, {"t1", "uint"}}};
// `walk` holds NODE_T elements: uvec2 (f32) or uvec4 (f64), see node_type().
inline const KernelDef RfPackNodesInfo{"rf_pack_nodes",
                                       "tree.glsl",
                                       {{"split_feature", "uint", Access::Read},
                                        {"threshold", "F", Access::Read},
                                        {"is_leaf", "uint", Access::Read},
                                        {"walk", "NODE_T", Access::Write}},
                                       {{"slots", "uint"}, {"d", "uint"}}};
inline const KernelDef RfPackFinalInfo{"rf_pack_final",
                                       "tree.glsl",
                                       {{"is_leaf", "uint", Access::Read},
                                        {"leaf_dist", "F", Access::Read},
                                        {"final", "F", Access::Write}},
                                       {{"n_trees", "uint"}, {"max_depth", "uint"}, {"total_nodes", "uint"}, {"nv", "uint"}}};
// Compiled once per payload width NV (1 … kFusedMaxValues).
inline const KernelDef RfPredictFusedInfo{"rf_predict_fused",
                                          "tree.glsl",
                                          {{"x", "F", Access::Read},
                                           {"walk", "NODE_T", Access::Read},
                                           {"final", "F", Access::Read},
                                           {"out", "F", Access::ReadWrite}},
                                          {{"q", "uint"},
                                           {"d", "uint"},
                                           {"max_depth", "uint"},
                                           {"n_trees", "uint"},
                                           {"total_nodes", "uint"},
                                           {"t0", "uint"},
                                           {"t1", "uint"}}};

// Payload widths the fused prediction kernel serves (its running sums live
// in registers); wider class distributions take leaf lookup and votes.
inline constexpr uint32_t kFusedMaxValues = 8;
// u32 words per packed node of element type F.
template <class F>
constexpr uint32_t node_words() {
  return sizeof(F) == 8 ? 4u : 2u;
}
template <class F>
constexpr const char* node_type() {
  return sizeof(F) == 8 ? "uvec4" : "uvec2";
}
// Shared counters of one rf_hist_class_atomic workgroup.
inline constexpr uint32_t kAtomicCounters = 4096;

// ---- launch binders -----------------------------------------------------------

template <class F>
PrimResult<void> rf_bin_features(Client& c, Dim3 count, Dim3 size, Binding x, Binding edges, Binding out, uint32_t n,
                                 uint32_t d, uint32_t nb_edges) {
  return c.launch(RfBinFeaturesInfo, elem_of<F>(), count, size, {x, edges, out}, {n, d, nb_edges});
}
template <class F>
PrimResult<void> rf_bin_features_t(Client& c, Dim3 count, Dim3 size, Binding x, Binding edges, Binding out,
                                   uint32_t n, uint32_t d, uint32_t nb_edges, uint32_t r0, uint32_t rows) {
  return c.launch(RfBinFeaturesTInfo, elem_of<F>(), count, size, {x, edges, out}, {n, d, nb_edges, r0, rows});
}
template <class F>
PrimResult<void> rf_bin_features_t_packed(Client& c, Dim3 count, Dim3 size, Binding x, Binding edges, Binding y_idx,
                                          Binding out, uint32_t n, uint32_t d, uint32_t nb_edges, uint32_t r0,
                                          uint32_t rows) {
  return c.launch(RfBinFeaturesTPackedInfo, elem_of<F>(), count, size, {x, edges, y_idx, out},
                  {n, d, nb_edges, r0, rows});
}

inline PrimResult<void> rf_order_iota(Client& c, Dim3 count, Dim3 size, Binding order, uint32_t n, uint32_t n_trees) {
  return c.launch(RfOrderIotaInfo, ElemType::U32, count, size, {order}, {n, n_trees});
}
inline PrimResult<void> rf_root_ranges(Client& c, Dim3 count, Dim3 size, Binding ranges, uint32_t n,
                                       uint32_t n_trees) {
  return c.launch(RfRootRangesInfo, ElemType::U32, count, size, {ranges}, {n, n_trees});
}

// The scalars and arrays of one forest partition level (trees = n_trees).
using tree_partition::kNone;
using tree_partition::LevelArrays;
using tree_partition::PartitionLevel;
inline PrimResult<void> rf_count_left_blocks(Client& c, Dim3 count, Dim3 size, const LevelArrays& a,
                                             const PartitionLevel& s) {
  return tree_partition::count_left(c, kPartition, false, count, size, a, s);
}
inline PrimResult<void> rf_child_ranges(Client& c, Dim3 count, Dim3 size, const LevelArrays& a, Binding ranges_next,
                                        Binding pos_next, const PartitionLevel& s) {
  return tree_partition::child_ranges(c, kPartition, false, count, size, a, ranges_next, pos_next, s);
}
inline PrimResult<void> rf_partition_blocks(Client& c, Dim3 count, Dim3 size, const LevelArrays& a,
                                            Binding ranges_next, Binding order_next, const PartitionLevel& s) {
  return tree_partition::partition_blocks(c, kPartition, false, count, size, a, ranges_next, order_next, s);
}
// `live`: two counts a tree (its split nodes, then their rows, read from
// the level's `ranges`).
inline PrimResult<void> rf_child_slots(Client& c, Dim3 count, Dim3 size, Binding pos, Binding is_leaf,
                                       Binding child_slot, Binding pair_parent, Binding live, Binding ranges,
                                       const PartitionLevel& s, uint32_t next_pairs, uint32_t s0, uint32_t s1) {
  return tree_partition::child_slots(c, kPartition, false, count, size, pos, is_leaf, child_slot, pair_parent, live,
                                     ranges, s, next_pairs, s0, s1);
}
template <class F>
PrimResult<void> rf_level_splits(Client& c, Dim3 count, Dim3 size, Binding pos, Binding split_feature,
                                 Binding node_decrease, Binding out_feature, Binding out_decrease, uint32_t slots,
                                 uint32_t nodes, uint32_t total_nodes) {
  return c.launch(RfLevelSplitsInfo, elem_of<F>(), count, size,
                  {pos, split_feature, node_decrease, out_feature, out_decrease}, {slots, nodes, total_nodes});
}
inline PrimResult<void> rf_feat_gather(Client& c, Dim3 count, Dim3 size, Binding heap_ids, Binding pos, Binding out,
                                       uint32_t slots, uint32_t nodes, uint32_t width, uint32_t mf) {
  return c.launch(RfFeatGatherInfo, ElemType::U32, count, size, {heap_ids, pos, out}, {slots, nodes, width, mf});
}

// The scalars of one chunk of one level shared by the counting kernels. The
// chunk's feature ids start at feat_base, (c·nodes + v)·mf + j for feature
// slot j of node v of its tree c, whatever trees the chunk holds.
struct HistChunk {
  uint32_t n, mf, nb, nc, nodes, t_chunk, tree_base, feat_base, bcount;
};
inline PrimResult<void> rf_hist_zero_u32(Client& c, Dim3 count, Dim3 size, Binding hist, uint32_t len) {
  return c.launch(RfHistZeroU32Info, ElemType::U32, count, size, {hist}, {len});
}
inline PrimResult<void> rf_hist_class_atomic(Client& c, Dim3 count, Dim3 size, Binding binned_t, Binding order,
                                             Binding ranges, Binding feat_ids, Binding hist, const HistChunk& h,
                                             uint32_t part, uint32_t parts, uint32_t store) {
  return c.launch(RfHistClassAtomicInfo, ElemType::U32, count, size, {binned_t, order, ranges, feat_ids, hist},
                  {h.n, h.mf, h.nb, h.nc, h.nodes, h.t_chunk, h.tree_base, h.feat_base, h.bcount, part, parts, store});
}
// The chunk's layout as the kernels after the counting see it.
struct ChunkShape {
  uint32_t mf, nb, ncs, nodes, t_chunk, tree_base;
};
template <class F>
PrimResult<void> rf_hist_cum_u32(Client& c, Dim3 count, Dim3 size, Binding hist_u32, Binding hist, Binding ranges,
                                 const ChunkShape& k) {
  return c.launch(RfHistCumU32Info, elem_of<F>(), count, size, {hist_u32, hist, ranges},
                  {k.mf, k.nb, k.ncs, k.nodes, k.t_chunk, k.tree_base});
}
template <class F>
PrimResult<void> rf_hist_class_part(Client& c, Dim3 count, Dim3 size, Binding binned_t, Binding order,
                                    Binding ranges, Binding feat_ids, Binding hist_part, const HistChunk& h,
                                    uint32_t part, uint32_t parts, uint32_t clear) {
  return c.launch(RfHistClassPartInfo, elem_of<F>(), count, size, {binned_t, order, ranges, feat_ids, hist_part},
                  {h.n, h.mf, h.nb, h.nc, h.nodes, h.t_chunk, h.tree_base, h.feat_base, h.bcount, part, parts, clear});
}
template <class F>
PrimResult<void> rf_hist_reg_part(Client& c, Dim3 count, Dim3 size, Binding binned_t, Binding y, Binding order,
                                  Binding ranges, Binding feat_ids, Binding hist_part, const HistChunk& h,
                                  uint32_t part, uint32_t parts, uint32_t clear, F y_scale = F(1)) {
  return c.launch(RfHistRegPartInfo, elem_of<F>(), count, size, {binned_t, y, order, ranges, feat_ids, hist_part},
                  {h.n, h.mf, h.nb, h.nodes, h.t_chunk, h.tree_base, h.feat_base, h.bcount, part, parts, clear, y_scale});
}
template <class F>
PrimResult<void> rf_hist_reduce(Client& c, Dim3 count, Dim3 size, Binding hist_part, Binding hist, Binding ranges,
                                uint32_t slice, uint32_t total_cols, uint32_t bcount, const ChunkShape& k) {
  return c.launch(RfHistReduceInfo, elem_of<F>(), count, size, {hist_part, hist, ranges},
                  {slice, total_cols, bcount, k.mf, k.nodes, k.tree_base});
}
// `ranges` unset (no buffer): every column is summed and `ranges` is not read.
template <class F>
PrimResult<void> rf_hist_cum(Client& c, Dim3 count, Dim3 size, Binding hist, Binding ranges, const ChunkShape& k) {
  const uint32_t check = ranges.buffer ? 1u : 0u;
  return c.launch(RfHistCumInfo, elem_of<F>(), count, size, {hist, check ? ranges : Binding{hist.buffer, 0, 1}},
                  {k.mf, k.nb, k.ncs, k.nodes, k.t_chunk, k.tree_base, check});
}

template <class F>
PrimResult<void> rf_node_stats(Client& c, Dim3 count, Dim3 size, Binding hist, Binding node_total, Binding node_max,
                               Binding node_sq, Binding ranges, const ChunkShape& k, uint32_t nsum) {
  return c.launch(RfNodeStatsInfo, elem_of<F>(), count, size, {hist, node_total, node_max, node_sq, ranges},
                  {k.mf, k.nb, k.ncs, nsum, k.nodes, k.t_chunk, k.tree_base});
}
template <class F>
PrimResult<void> rf_split_scores_class(Client& c, Dim3 count, Dim3 size, Binding hist, Binding node_total,
                                       Binding scores, Binding ranges, F min_leaf, const ChunkShape& k) {
  return c.launch(RfSplitScoresClassInfo, elem_of<F>(), count, size, {hist, node_total, scores, ranges},
                  {min_leaf, k.mf, k.nb, k.ncs, k.nodes, k.t_chunk, k.tree_base});
}
template <class F>
PrimResult<void> rf_split_scores_reg(Client& c, Dim3 count, Dim3 size, Binding hist, Binding scores, Binding ranges,
                                     F min_leaf, const ChunkShape& k) {
  return c.launch(RfSplitScoresRegInfo, elem_of<F>(), count, size, {hist, scores, ranges},
                  {min_leaf, k.mf, k.nb, k.nodes, k.t_chunk, k.tree_base});
}

// The buffers and scalars of one rf_best_split launch, in parameter order.
template <class F>
struct BestSplitArgs {
  Binding hist, node_total, node_max, node_sq, scores, feat_ids, edges;
  Binding split_feature, split_bin, threshold, is_leaf, leaf_dist, node_decrease, best_val, best_idx, ranges, pos;
  F min_split, mean_scale;
  uint32_t mf, nb, ncs, nc_out, nodes, t_chunk, tree_base, feat_base, total_nodes, force_leaf, mode_class;
};
template <class F>
PrimResult<void> rf_best_split(Client& c, Dim3 count, Dim3 size, const BestSplitArgs<F>& a, uint32_t k0,
                               uint32_t k1) {
  return c.launch(RfBestSplitInfo, elem_of<F>(), count, size,
                  {a.hist, a.node_total, a.node_max, a.node_sq, a.scores, a.feat_ids, a.edges, a.split_feature,
                   a.split_bin, a.threshold, a.is_leaf, a.leaf_dist, a.node_decrease, a.best_val, a.best_idx,
                   a.ranges, a.pos},
                  {a.min_split, a.mean_scale, a.mf, a.nb, a.ncs, a.nc_out, a.nodes, a.t_chunk, a.tree_base,
                   a.feat_base, a.total_nodes, a.force_leaf, a.mode_class, k0, k1});
}

template <class F>
PrimResult<void> rf_predict_leaf(Client& c, Dim3 count, Dim3 size, Binding x, Binding split_feature,
                                 Binding threshold, Binding is_leaf, Binding out_leaf, uint32_t q, uint32_t d,
                                 uint32_t max_depth, uint32_t n_trees, uint32_t total_nodes) {
  return c.launch(RfPredictLeafInfo, elem_of<F>(), count, size, {x, split_feature, threshold, is_leaf, out_leaf},
                  {q, d, max_depth, n_trees, total_nodes});
}
template <class F>
PrimResult<void> rf_vote_class(Client& c, Dim3 count, Dim3 size, Binding leaf, Binding leaf_dist, Binding proba,
                               uint32_t q, uint32_t nc, uint32_t n_trees, uint32_t total_nodes, uint32_t t0,
                               uint32_t t1) {
  return c.launch(RfVoteClassInfo, elem_of<F>(), count, size, {leaf, leaf_dist, proba},
                  {q, nc, n_trees, total_nodes, t0, t1});
}
template <class F>
PrimResult<void> rf_mean_reg(Client& c, Dim3 count, Dim3 size, Binding leaf, Binding leaf_value, Binding out,
                             uint32_t q, uint32_t n_trees, uint32_t total_nodes, uint32_t t0, uint32_t t1) {
  return c.launch(RfMeanRegInfo, elem_of<F>(), count, size, {leaf, leaf_value, out}, {q, n_trees, total_nodes, t0, t1});
}
template <class F>
PrimResult<void> rf_pack_nodes(Client& c, Dim3 count, Dim3 size, Binding split_feature, Binding threshold,
                               Binding is_leaf, Binding walk, uint32_t slots, uint32_t d) {
  const Define defs[] = {{"NODE_T", node_type<F>()}};
  return c.launch(RfPackNodesInfo, elem_of<F>(), count, size, {split_feature, threshold, is_leaf, walk}, {slots, d}, defs);
}
template <class F>
PrimResult<void> rf_pack_final(Client& c, Dim3 count, Dim3 size, Binding is_leaf, Binding leaf_dist, Binding final_,
                               uint32_t n_trees, uint32_t max_depth, uint32_t total_nodes, uint32_t nv) {
  return c.launch(RfPackFinalInfo, elem_of<F>(), count, size, {is_leaf, leaf_dist, final_},
                  {n_trees, max_depth, total_nodes, nv});
}
// `nv`: payload values per slot, 1 … kFusedMaxValues.
template <class F>
PrimResult<void> rf_predict_fused(Client& c, Dim3 count, Dim3 size, Binding x, Binding walk, Binding final_,
                                  Binding out, uint32_t nv, uint32_t q, uint32_t d, uint32_t max_depth,
                                  uint32_t n_trees, uint32_t total_nodes, uint32_t t0, uint32_t t1) {
  const Define defs[] = {{"NODE_T", node_type<F>()}, {"NV", std::to_string(nv)}};
  return c.launch(RfPredictFusedInfo, elem_of<F>(), count, size, {x, walk, final_, out},
                  {q, d, max_depth, n_trees, total_nodes, t0, t1}, defs);
}

}  // namespace zorv_kernels::tree
