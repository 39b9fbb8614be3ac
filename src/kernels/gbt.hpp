// Gradient-boosting kernels (src/kernels/glsl/gbt.glsl): identity records and
// launch binders of
// - the packed training bins (four 8-bit bins a word, see the kernel file);
// - the raw-score initialisation and the loss gradients (squared error,
//   logistic, softmax with its row maxima and sums of exponentials);
// - the gradient histograms (private row-block partials, then their sum over
//   the blocks and the bins in one pass, which also completes a level from
//   one gathered child per sibling pair), each feature's best split gain, the
//   best split per node, and the leaf values of a level added to the raw
//   scores of the rows that reach them;
// - the set-up and level partition of the k trees of one boosting iteration;
// - prediction: the fused tree walk, the sum of its iteration blocks, and
//   the binary and multiclass probabilities.
//
// Beyond the parameters of their definitions, the kernels whose serial loops
// the caller sizes take a loop range of one launch, so a driver keeps every
// invocation within the device's loop budget: gbt_hist share `part` of
// `parts` equal shares (parts < 65536) of each row block's positions (and
// `clear`: 1 starts from zero), so that every launch holds about 1/parts of
// every block's rows, gbt_hist_finish the
// bins [e0, e1), gbt_best_split the features [k0, k1) (the running best in
// best_val / best_idx between launches), gbt_predict_fused the iterations
// [i0, i1) of each block (the running sum kept in `out` between launches),
// gbt_child_slots the slots [s0, s1) of each tree (the running count in
// `live`). A split loop gives the same bits as one pass.
//
// The partition kernels run the forest's bodies
// (tree_partition.glsl) with `k` and `tree_base` in place of the forest's
// `n_trees`: only the model arrays are addressed at heap slot
// (tree_base + t)·total_nodes + pos[u] (u = t·nodes + s, the node's slot of
// the level); `order`, `ranges`, `pos`, `blk_cnt` and the next level's arrays
// hold just the iteration's trees. The
// `binned_t` words are whole bins (no class packed above them). They are
// integer kernels and exist once; the float kernels exist for f32 and f64
// from one definition. The binders check nothing.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/kernel.hpp"
#include "kernels/tree.hpp"
#include "kernels/tree_model.hpp"
#include "kernels/tree_partition.hpp"

namespace zorv_kernels::gbt {

inline const KernelDef GbtInitPartitionInfo{"gbt_init_partition",
                                            "gbt.glsl",
                                            {{"order", "uint", Access::Write}, {"ranges", "uint", Access::Write}},
                                            {{"n", "uint"}, {"k", "uint"}}};
inline const tree_partition::PartitionKernels kPartition =
    tree_partition::make_kernels("gbt_count_left_blocks", "gbt_child_ranges", "gbt_partition_blocks",
                                 "gbt_child_slots", "gbt.glsl", {{"k", "uint"}, {"tree_base", "uint"}}, false);
inline const KernelDef& GbtCountLeftBlocksInfo = kPartition.count_left;
inline const KernelDef& GbtChildRangesInfo = kPartition.child_ranges;
inline const KernelDef& GbtPartitionBlocksInfo = kPartition.partition_blocks;
inline const KernelDef& GbtChildSlotsInfo = kPartition.child_slots;

// The scalars and arrays of one boosting partition level (trees = k, and
// tree_base).
using tree_partition::LevelArrays;
using tree_partition::PartitionLevel;

inline PrimResult<void> gbt_init_partition(Client& c, Dim3 count, Dim3 size, Binding order, Binding ranges,
                                           uint32_t n, uint32_t k) {
  return c.launch(GbtInitPartitionInfo, ElemType::U32, count, size, {order, ranges}, {n, k});
}
inline PrimResult<void> gbt_count_left_blocks(Client& c, Dim3 count, Dim3 size, const LevelArrays& a,
                                              const PartitionLevel& s) {
  return tree_partition::count_left(c, kPartition, true, count, size, a, s);
}
inline PrimResult<void> gbt_child_ranges(Client& c, Dim3 count, Dim3 size, const LevelArrays& a, Binding ranges_next,
                                         Binding pos_next, const PartitionLevel& s) {
  return tree_partition::child_ranges(c, kPartition, true, count, size, a, ranges_next, pos_next, s);
}
inline PrimResult<void> gbt_partition_blocks(Client& c, Dim3 count, Dim3 size, const LevelArrays& a,
                                             Binding ranges_next, Binding order_next, const PartitionLevel& s) {
  return tree_partition::partition_blocks(c, kPartition, true, count, size, a, ranges_next, order_next, s);
}
inline PrimResult<void> gbt_child_slots(Client& c, Dim3 count, Dim3 size, Binding pos, Binding is_leaf,
                                        Binding child_slot, Binding pair_parent, Binding live, const PartitionLevel& s,
                                        uint32_t next_pairs, uint32_t s0, uint32_t s1) {
  return tree_partition::child_slots(c, kPartition, true, count, size, pos, is_leaf, child_slot, pair_parent, live,
                                     Binding{}, s, next_pairs, s0, s1);
}

// The model arrays' init and re-layout (tree_model.hpp, make_model_kernels):
// the payload is one leaf value a slot, −0 in an empty leaf (what a leaf
// without rows computes); no node_decrease.
inline const tree_model::ModelKernels kModel =
    tree_model::make_model_kernels("gbt_model_init", "gbt_model_relayout", "gbt.glsl", false);
inline const KernelDef& GbtModelInitInfo = kModel.init;
inline const KernelDef& GbtModelRelayoutInfo = kModel.relayout;

// ---- raw scores and gradients ---------------------------------------------------

// Packed training bins: n rows of wpr = ⌈d / 4⌉ words, byte c of word w the
// bin of feature 4w + c.
inline const KernelDef GbtBinPackedInfo{"gbt_bin_packed",
                                        "gbt.glsl",
                                        {{"x", "F", Access::Read}, {"edges", "F", Access::Read}, {"out", "uint", Access::Write}},
                                        {{"n", "uint"}, {"d", "uint"}, {"nb_edges", "uint"}, {"wpr", "uint"}}};
inline uint32_t words_per_row(size_t d) { return uint32_t((d + 3) / 4); }

inline const KernelDef GbtInitRawInfo{
    "gbt_init_raw", "gbt.glsl", {{"baseline", "F", Access::Read}, {"raw", "F", Access::Write}}, {{"n", "uint"}, {"k", "uint"}}};
inline KernelDef grad_def(const char* name) {
  return KernelDef{name,
                   "gbt.glsl",
                   {{"raw", "F", Access::Read}, {"y", "F", Access::Read}, {"g", "F", Access::Write}, {"h", "F", Access::Write}},
                   {{"n", "uint"}}};
}
// The squared-error gradient also takes g_scale (F), a power of two by which
// raw scores and targets are scaled before they are subtracted.
inline const KernelDef GbtGradRegInfo = [] {
  KernelDef k = grad_def("gbt_grad_reg");
  k.scalars.push_back({"g_scale", "F"});
  return k;
}();
inline const KernelDef GbtGradBinaryInfo = grad_def("gbt_grad_binary");
inline const KernelDef GbtRowMaxInfo{
    "gbt_row_max", "gbt.glsl", {{"raw", "F", Access::Read}, {"row_max", "F", Access::Write}}, {{"n", "uint"}, {"k", "uint"}}};
inline const KernelDef GbtRowSumexpInfo{"gbt_row_sumexp",
                                        "gbt.glsl",
                                        {{"raw", "F", Access::Read},
                                         {"row_max", "F", Access::Read},
                                         {"row_sumexp", "F", Access::Write}},
                                        {{"n", "uint"}, {"k", "uint"}}};
inline const KernelDef GbtGradMultiInfo{"gbt_grad_multi",
                                        "gbt.glsl",
                                        {{"raw", "F", Access::Read},
                                         {"row_max", "F", Access::Read},
                                         {"row_sumexp", "F", Access::Read},
                                         {"y_idx", "uint", Access::Read},
                                         {"g", "F", Access::Write},
                                         {"h", "F", Access::Write}},
                                        {{"n", "uint"}, {"k", "uint"}}};
// ---- histograms and split search -----------------------------------------------

inline const KernelDef GbtHistInfo{"gbt_hist",
                                   "gbt.glsl",
                                   {{"binned", "uint", Access::Read},
                                    {"g", "F", Access::Read},
                                    {"h", "F", Access::Read},
                                    {"order", "uint", Access::Read},
                                    {"ranges", "uint", Access::Read},
                                    {"hist_part", "GBT_HVT", Access::ReadWrite}},
                                   {{"n", "uint"},
                                    {"d", "uint"},
                                    {"wpr", "uint"},
                                    {"nb", "uint"},
                                    {"k", "uint"},
                                    {"nodes_total", "uint"},
                                    {"node_base", "uint"},
                                    {"nodes_chunk", "uint"},
                                    {"n_blocks", "uint"},
                                    {"node_stride", "uint"},
                                    {"smaller", "uint"},
                                    {"part", "uint"},
                                    {"parts", "uint"},
                                    {"clear", "uint"}}};
inline const KernelDef GbtHistFinishInfo{"gbt_hist_finish",
                                         "gbt.glsl",
                                         {{"hist_part", "GBT_HVT", Access::Read},
                                          {"parent_hist", "F", Access::Read},
                                          {"pair_parent", "uint", Access::Read},
                                          {"ranges", "uint", Access::Read},
                                          {"hist", "F", Access::ReadWrite}},
                                         {{"nb", "uint"},
                                          {"d", "uint"},
                                          {"k", "uint"},
                                          {"nodes", "uint"},
                                          {"n_blocks", "uint"},
                                          {"pairs", "uint"},
                                          {"parent_nodes", "uint"},
                                          {"mapped", "uint"},
                                          {"pair_stride", "uint"},
                                          {"e0", "uint"},
                                          {"e1", "uint"}}};
inline const KernelDef GbtSplitScoresInfo{"gbt_split_scores",
                                          "gbt.glsl",
                                          {{"hist", "F", Access::Read},
                                           {"feat_val", "F", Access::Write},
                                           {"feat_bin", "uint", Access::Write}},
                                          {{"min_leaf", "F"},
                                           {"min_hessian", "F"},
                                           {"l2", "F"},
                                           {"d", "uint"},
                                           {"nb", "uint"},
                                           {"nodes_chunk", "uint"},
                                           {"k", "uint"},
                                           {"root_level", "uint"}}};
inline const KernelDef GbtBestSplitInfo{"gbt_best_split",
                                        "gbt.glsl",
                                        {{"hist", "F", Access::Read},
                                         {"feat_val", "F", Access::Read},
                                         {"feat_bin", "uint", Access::Read},
                                         {"edges", "F", Access::Read},
                                         {"split_feature", "uint", Access::Write},
                                         {"split_bin", "uint", Access::Write},
                                         {"threshold", "F", Access::Write},
                                         {"is_leaf", "uint", Access::Write},
                                         {"leaf_value", "F", Access::Write},
                                         {"best_val", "F", Access::ReadWrite},
                                         {"best_idx", "uint", Access::ReadWrite},
                                         {"pos", "uint", Access::Read}},
                                        {{"lr", "F"},
                                         {"l2", "F"},
                                         {"leaf_scale", "F"},
                                         {"d", "uint"},
                                         {"nb", "uint"},
                                         {"nodes_chunk", "uint"},
                                         {"k", "uint"},
                                         {"tree_base", "uint"},
                                         {"nodes", "uint"},
                                         {"node_base", "uint"},
                                         {"total_nodes", "uint"},
                                         {"force_leaf", "uint"},
                                         {"k0", "uint"},
                                         {"k1", "uint"}}};

inline const KernelDef GbtLeafRawInfo{"gbt_leaf_raw",
                                      "gbt.glsl",
                                      {{"order", "uint", Access::Read},
                                       {"ranges", "uint", Access::Read},
                                       {"pos", "uint", Access::Read},
                                       {"is_leaf", "uint", Access::Read},
                                       {"leaf_value", "F", Access::Read},
                                       {"raw", "F", Access::ReadWrite}},
                                      {{"n", "uint"},
                                       {"nodes", "uint"},
                                       {"k", "uint"},
                                       {"tree_base", "uint"},
                                       {"total_nodes", "uint"},
                                       {"bcount", "uint"},
                                       {"part", "uint"},
                                       {"parts", "uint"}}};

// ---- prediction -------------------------------------------------------------------

inline const KernelDef GbtPredictFusedInfo{"gbt_predict_fused",
                                           "gbt.glsl",
                                           {{"x", "F", Access::Read},
                                            {"split_feature", "uint", Access::Read},
                                            {"threshold", "F", Access::Read},
                                            {"is_leaf", "uint", Access::Read},
                                            {"leaf_value", "F", Access::Read},
                                            {"baseline", "F", Access::Read},
                                            {"out", "F", Access::ReadWrite}},
                                           {{"q", "uint"},
                                            {"d", "uint"},
                                            {"k", "uint"},
                                            {"max_depth", "uint"},
                                            {"n_iters", "uint"},
                                            {"total_nodes", "uint"},
                                            {"iters_per_block", "uint"},
                                            {"n_blocks", "uint"},
                                            {"i0", "uint"},
                                            {"i1", "uint"}}};
// gbt_predict_fused over the packed layout: `walk` holds NODE_T elements
// (tree::node_type<F>()), `final` the leaf value of every depth-max_depth
// slot's walk (both from random_forest::pack_trees).
inline const KernelDef GbtPredictWalkInfo{"gbt_predict_walk",
                                          "gbt.glsl",
                                          {{"x", "F", Access::Read},
                                           {"walk", "NODE_T", Access::Read},
                                           {"final", "F", Access::Read},
                                           {"baseline", "F", Access::Read},
                                           {"out", "F", Access::ReadWrite}},
                                          GbtPredictFusedInfo.scalars};
inline const KernelDef GbtSumPartialsInfo{"gbt_sum_partials",
                                          "gbt.glsl",
                                          {{"partials", "F", Access::Read}, {"raw_out", "F", Access::Write}},
                                          {{"qk", "uint"}, {"n_blocks", "uint"}}};
inline const KernelDef GbtProbaBinaryInfo{
    "gbt_proba_binary", "gbt.glsl", {{"raw", "F", Access::Read}, {"proba", "F", Access::Write}}, {{"q", "uint"}}};
inline const KernelDef GbtProbaMultiInfo{"gbt_proba_multi",
                                         "gbt.glsl",
                                         {{"raw", "F", Access::Read},
                                          {"row_max", "F", Access::Read},
                                          {"row_sumexp", "F", Access::Read},
                                          {"proba", "F", Access::Write}},
                                         {{"q", "uint"}, {"k", "uint"}}};

// ---- launch binders -----------------------------------------------------------------

template <class F>
PrimResult<void> gbt_bin_packed(Client& c, Dim3 count, Dim3 size, Binding x, Binding edges, Binding out, uint32_t n,
                                uint32_t d, uint32_t nb_edges) {
  return c.launch(GbtBinPackedInfo, elem_of<F>(), count, size, {x, edges, out}, {n, d, nb_edges, words_per_row(d)});
}
template <class F>
PrimResult<void> gbt_init_raw(Client& c, Dim3 count, Dim3 size, Binding baseline, Binding raw, uint32_t n,
                              uint32_t k) {
  return c.launch(GbtInitRawInfo, elem_of<F>(), count, size, {baseline, raw}, {n, k});
}
template <class F>
PrimResult<void> gbt_grad_reg(Client& c, Dim3 count, Dim3 size, Binding raw, Binding y, Binding g, Binding h,
                              uint32_t n, F g_scale = F(1)) {
  return c.launch(GbtGradRegInfo, elem_of<F>(), count, size, {raw, y, g, h}, {n, g_scale});
}
template <class F>
PrimResult<void> gbt_grad_binary(Client& c, Dim3 count, Dim3 size, Binding raw, Binding y, Binding g, Binding h,
                                 uint32_t n) {
  return c.launch(GbtGradBinaryInfo, elem_of<F>(), count, size, {raw, y, g, h}, {n});
}
template <class F>
PrimResult<void> gbt_row_max(Client& c, Dim3 count, Dim3 size, Binding raw, Binding row_max, uint32_t n, uint32_t k) {
  return c.launch(GbtRowMaxInfo, elem_of<F>(), count, size, {raw, row_max}, {n, k});
}
template <class F>
PrimResult<void> gbt_row_sumexp(Client& c, Dim3 count, Dim3 size, Binding raw, Binding row_max, Binding row_sumexp,
                                uint32_t n, uint32_t k) {
  return c.launch(GbtRowSumexpInfo, elem_of<F>(), count, size, {raw, row_max, row_sumexp}, {n, k});
}
template <class F>
PrimResult<void> gbt_grad_multi(Client& c, Dim3 count, Dim3 size, Binding raw, Binding row_max, Binding row_sumexp,
                                Binding y_idx, Binding g, Binding h, uint32_t n, uint32_t k) {
  return c.launch(GbtGradMultiInfo, elem_of<F>(), count, size, {raw, row_max, row_sumexp, y_idx, g, h}, {n, k});
}
// The model arrays of a model in training, as the level kernels bind them
// (`leaf` the leaf values; node_decrease unbound).
using tree_model::ModelBindings;

// The partials of a gather: one (count, g, h, 0) vector of F per bin.
template <class F>
constexpr const char* hist_vec() {
  return sizeof(F) == 8 ? "dvec4" : "vec4";
}
// The scalars of one gbt_hist launch before its row share (`smaller`: see
// the kernel); `lanes` > 0 sums in workgroup memory with that many
// invocations a workgroup (the launch's workgroup size), 0 in the partials
// themselves.
struct HistGather {
  uint32_t n, d, nb, k, nodes_total, node_base, nodes_chunk, n_blocks, node_stride;
  uint32_t smaller = 0;
  uint32_t lanes = 0;
};
// `hist_part`: the partials in vectors (n_blocks · cols · nb of them).
template <class F>
PrimResult<void> gbt_hist(Client& c, Dim3 count, Dim3 size, Binding binned, Binding g, Binding h, Binding order,
                          Binding ranges, Binding hist_part, const HistGather& s, uint32_t part, uint32_t parts,
                          uint32_t clear) {
  const Define defs[] = {{"GBT_HVT", hist_vec<F>()},
                         {"GBT_LANES", std::to_string(s.lanes)},
                         {"GBT_NB", std::to_string(s.lanes > 0 ? s.nb : 1)}};
  return c.launch(GbtHistInfo, elem_of<F>(), count, size, {binned, g, h, order, ranges, hist_part},
                  {s.n, s.d, words_per_row(s.d), s.nb, s.k, s.nodes_total, s.node_base, s.nodes_chunk, s.n_blocks,
                   s.node_stride, s.smaller, part, parts, clear}, defs);
}
// The scalars of one gbt_hist_finish launch before its bin range: with
// `pairs`, the parent level's slots a tree (parent_nodes) and whether the
// pairs' parents are listed in `pair_parent` (mapped = 1, pair_stride entries
// a tree) or are the parent level's slots in order.
struct HistFinish {
  uint32_t nb, d, k, nodes, n_blocks, pairs, parent_nodes, mapped;
  uint32_t pair_stride = 0;
};
template <class F>
PrimResult<void> gbt_hist_finish(Client& c, Dim3 count, Dim3 size, Binding hist_part, Binding parent_hist,
                                 Binding pair_parent, Binding ranges, Binding hist, const HistFinish& s, uint32_t e0,
                                 uint32_t e1) {
  const Define defs[] = {{"GBT_HVT", hist_vec<F>()}};
  return c.launch(GbtHistFinishInfo, elem_of<F>(), count, size, {hist_part, parent_hist, pair_parent, ranges, hist},
                  {s.nb, s.d, s.k, s.nodes, s.n_blocks, s.pairs, s.parent_nodes, s.mapped, s.pair_stride, e0, e1},
                  defs);
}
template <class F>
PrimResult<void> gbt_split_scores(Client& c, Dim3 count, Dim3 size, Binding hist, Binding feat_val, Binding feat_bin,
                                  F min_leaf, F min_hessian, F l2, uint32_t d, uint32_t nb, uint32_t nodes_chunk,
                                  uint32_t k, uint32_t root_level) {
  return c.launch(GbtSplitScoresInfo, elem_of<F>(), count, size, {hist, feat_val, feat_bin},
                  {min_leaf, min_hessian, l2, d, nb, nodes_chunk, k, root_level});
}
// The buffers and scalars of one gbt_best_split launch before its candidate
// range, in parameter order.
// The launch covers slots node_base … node_base + nodes_chunk − 1 of a level
// of `nodes` slots a tree (their heap indices in `pos`).
template <class F>
struct BestSplit {
  Binding hist, feat_val, feat_bin, edges;
  ModelBindings tree;
  Binding best_val, best_idx, pos;
  F lr, l2, leaf_scale;
  uint32_t d, nb, nodes_chunk, k, tree_base, nodes, node_base, total_nodes, force_leaf;
};
template <class F>
PrimResult<void> gbt_best_split(Client& c, Dim3 count, Dim3 size, const BestSplit<F>& a, uint32_t k0, uint32_t k1) {
  return c.launch(GbtBestSplitInfo, elem_of<F>(), count, size,
                  {a.hist, a.feat_val, a.feat_bin, a.edges, a.tree.split_feature, a.tree.split_bin, a.tree.threshold,
                   a.tree.is_leaf, a.tree.leaf, a.best_val, a.best_idx, a.pos},
                  {a.lr, a.l2, a.leaf_scale, a.d, a.nb, a.nodes_chunk, a.k, a.tree_base, a.nodes, a.node_base,
                   a.total_nodes, a.force_leaf, k0, k1});
}

// Share s.part of s.parts of every row block (as the partition's count).
template <class F>
PrimResult<void> gbt_leaf_raw(Client& c, Dim3 count, Dim3 size, Binding order, Binding ranges, Binding pos,
                              const ModelBindings& t, Binding raw, const PartitionLevel& s) {
  return c.launch(GbtLeafRawInfo, elem_of<F>(), count, size, {order, ranges, pos, t.is_leaf, t.leaf, raw},
                  {s.n, s.nodes, s.trees, s.tree_base, s.total_nodes, s.bcount, s.part, s.parts});
}

// The buffers and scalars of one gbt_predict_fused launch before its
// iteration range.
struct PredictFused {
  Binding x, split_feature, threshold, is_leaf, leaf_value, baseline, out;
  uint32_t q, d, k, max_depth, n_iters, total_nodes, iters_per_block, n_blocks;
};
template <class F>
PrimResult<void> gbt_predict_fused(Client& c, Dim3 count, Dim3 size, const PredictFused& a, uint32_t i0,
                                   uint32_t i1) {
  return c.launch(GbtPredictFusedInfo, elem_of<F>(), count, size,
                  {a.x, a.split_feature, a.threshold, a.is_leaf, a.leaf_value, a.baseline, a.out},
                  {a.q, a.d, a.k, a.max_depth, a.n_iters, a.total_nodes, a.iters_per_block, a.n_blocks, i0, i1});
}
// The packed model of gbt_predict_walk; the other buffers and scalars are
// those of PredictFused (its split_feature, threshold, is_leaf and
// leaf_value are not bound).
struct PackedWalk {
  Binding walk, final_;
};
template <class F>
PrimResult<void> gbt_predict_walk(Client& c, Dim3 count, Dim3 size, const PredictFused& a, const PackedWalk& w,
                                  uint32_t i0, uint32_t i1) {
  const Define defs[] = {{"NODE_T", tree::node_type<F>()}};
  return c.launch(GbtPredictWalkInfo, elem_of<F>(), count, size, {a.x, w.walk, w.final_, a.baseline, a.out},
                  {a.q, a.d, a.k, a.max_depth, a.n_iters, a.total_nodes, a.iters_per_block, a.n_blocks, i0, i1}, defs);
}
template <class F>
PrimResult<void> gbt_sum_partials(Client& c, Dim3 count, Dim3 size, Binding partials, Binding raw_out, uint32_t qk,
                                  uint32_t n_blocks) {
  return c.launch(GbtSumPartialsInfo, elem_of<F>(), count, size, {partials, raw_out}, {qk, n_blocks});
}
template <class F>
PrimResult<void> gbt_proba_binary(Client& c, Dim3 count, Dim3 size, Binding raw, Binding proba, uint32_t q) {
  return c.launch(GbtProbaBinaryInfo, elem_of<F>(), count, size, {raw, proba}, {q});
}
template <class F>
PrimResult<void> gbt_proba_multi(Client& c, Dim3 count, Dim3 size, Binding raw, Binding row_max, Binding row_sumexp,
                                 Binding proba, uint32_t q, uint32_t k) {
  return c.launch(GbtProbaMultiInfo, elem_of<F>(), count, size, {raw, row_max, row_sumexp, proba}, {q, k});
}

}  // namespace zorv_kernels::gbt
