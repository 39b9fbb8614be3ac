// The model arrays of a fit in training as the kernels see them
// (src/kernels/glsl/tree_model.glsl, included by the forest's tree.glsl and
// boosting's gbt.glsl): the identity records of a family's init and
// re-layout kernels, the arrays' bindings and their launch binders.
//
// n_trees complete trees in heap order, per slot split_feature, split_bin,
// threshold, is_leaf and nv payload values `leaf` (the forest's leaf_dist,
// boosting's leaf value), and for the forest node_decrease. Two kernels a
// family:
// - init: every slot an empty leaf (split_feature 0xFFFFFFFF, split_bin 0,
//   threshold 0, is_leaf 1, the payload the family's empty value: 0 for the
//   forest, −0 for boosting; node_decrease 0); scalars slots, nv;
// - relayout: the arrays of n_trees trees laid out again at dst_nodes slots a
//   tree from src_nodes: each tree's first min(src_nodes, dst_nodes) slots
//   copied bit for bit, the slots past them empty leaves as the init writes
//   them; scalars n_trees, src_nodes, dst_nodes, nv.
// The binders queue one launch on the caller's geometry and check nothing.
#pragma once
#include <cstdint>
#include <vector>

#include "kernels/kernel.hpp"

namespace zorv_kernels::tree_model {

struct ModelKernels {
  KernelDef init, relayout;
  bool decrease;  // the arrays carry node_decrease
};
inline ModelKernels make_model_kernels(const char* init, const char* relayout, const char* file, bool decrease) {
  using zorv_device::runtime::BindingDecl;
  const std::vector<BindingDecl> src = {
      {"src_split_feature", "uint", Access::Read}, {"src_split_bin", "uint", Access::Read},
      {"src_threshold", "F", Access::Read},        {"src_is_leaf", "uint", Access::Read},
      {"src_leaf", "F", Access::Read},             {"src_node_decrease", "F", Access::Read}};
  const std::vector<BindingDecl> dst = {
      {"split_feature", "uint", Access::Write}, {"split_bin", "uint", Access::Write},
      {"threshold", "F", Access::Write},        {"is_leaf", "uint", Access::Write},
      {"leaf", "F", Access::Write},             {"node_decrease", "F", Access::Write}};
  // The first five arrays, and node_decrease where the family carries it.
  const size_t n = decrease ? 6 : 5;
  std::vector<BindingDecl> both(src.begin(), src.begin() + n);
  both.insert(both.end(), dst.begin(), dst.begin() + n);
  return {KernelDef{init, file, std::vector<BindingDecl>(dst.begin(), dst.begin() + n),
                    {{"slots", "uint"}, {"nv", "uint"}}},
          KernelDef{relayout, file, both,
                    {{"n_trees", "uint"}, {"src_nodes", "uint"}, {"dst_nodes", "uint"}, {"nv", "uint"}}},
          decrease};
}

// The model arrays as the kernels bind them; node_decrease is bound only by
// the kernels of a family that carries it (the forest's).
struct ModelBindings {
  Binding split_feature, split_bin, threshold, is_leaf, leaf, node_decrease;
};
// Elements [offset, offset + len) of what `b` binds (an unset binding stays
// unset): a block's share of an array.
inline Binding sub_binding(const Binding& b, uint64_t offset, uint64_t len) {
  return b.buffer ? Binding{b.buffer, b.offset + offset, len} : b;
}
// The bindings of slots [s0, s0 + count) of the arrays, nv payload values a
// slot.
inline ModelBindings model_slots(const ModelBindings& a, uint64_t s0, uint64_t count, uint64_t nv) {
  auto at = [&](const Binding& b, uint64_t per) { return sub_binding(b, s0 * per, count * per); };
  return {at(a.split_feature, 1), at(a.split_bin, 1), at(a.threshold, 1),
          at(a.is_leaf, 1),       at(a.leaf, nv),      at(a.node_decrease, 1)};
}
inline std::vector<Binding> model_bindings(const ModelKernels& k, const ModelBindings& a) {
  std::vector<Binding> v = {a.split_feature, a.split_bin, a.threshold, a.is_leaf, a.leaf};
  if (k.decrease) v.push_back(a.node_decrease);
  return v;
}
template <class F>
PrimResult<void> model_init(Client& c, const ModelKernels& k, Dim3 count, Dim3 size, const ModelBindings& a,
                            uint32_t slots, uint32_t nv) {
  const Scalar scalars[] = {slots, nv};
  return c.launch(k.init, elem_of<F>(), count, size, model_bindings(k, a), scalars);
}
template <class F>
PrimResult<void> model_relayout(Client& c, const ModelKernels& k, Dim3 count, Dim3 size, const ModelBindings& src,
                                const ModelBindings& dst, uint32_t n_trees, uint32_t src_nodes, uint32_t dst_nodes,
                                uint32_t nv) {
  std::vector<Binding> b = model_bindings(k, src);
  const std::vector<Binding> d = model_bindings(k, dst);
  b.insert(b.end(), d.begin(), d.end());
  const Scalar scalars[] = {n_trees, src_nodes, dst_nodes, nv};
  return c.launch(k.relayout, elem_of<F>(), count, size, b, scalars);
}

}  // namespace zorv_kernels::tree_model
