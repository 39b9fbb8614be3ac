// The model arrays of a fit in training, for the forest (tree.glsl) and
// boosting (gbt.glsl) trainers alike: every slot laid out as an empty leaf,
// and the arrays laid out again at another tree stride.
//
// n_trees complete trees in heap order, tree t from slot t·nodes: per slot
// split_feature (0xFFFFFFFF at a leaf), split_bin, threshold, is_leaf
// (1 = leaf) and nv payload values `leaf` (the forest's class shares or mean,
// boosting's leaf value); with MODEL_DECREASE 1 (the forest) also
// node_decrease. The including file defines MODEL_DECREASE and
// MODEL_LEAF_EMPTY, the payload value of an empty leaf (boosting: −0, what a
// leaf without rows computes; the forest: 0), after tree_partition.glsl
// (tree_pos).
#ifndef ZORV_TREE_MODEL_GLSL
#define ZORV_TREE_MODEL_GLSL

#if defined(KERNEL_rf_model_init) || defined(KERNEL_gbt_model_init)
#define MODEL_INIT 1
#endif
#if defined(KERNEL_rf_model_relayout) || defined(KERNEL_gbt_model_relayout)
#define MODEL_RELAYOUT 1
#endif

#if defined(MODEL_INIT) || defined(MODEL_RELAYOUT)
// Slot p as an empty leaf of nv payload values.
void model_empty_leaf(uint p, uint nv) {
  AT(split_feature, p) = 0xFFFFFFFFu;
  AT(split_bin, p) = 0u;
  AT(threshold, p) = F(0);
  AT(is_leaf, p) = 1u;
  for (uint c = 0u; c < nv; ++c) AT(leaf, p * nv + c) = MODEL_LEAF_EMPTY;
#if MODEL_DECREASE
  AT(node_decrease, p) = F(0);
#endif
}
#endif

#ifdef MODEL_INIT
// Every slot p < slots.
void main() {
  uint p;
  if (!tree_pos(p)) return;
  if (p >= S(slots)) return;
  model_empty_leaf(p, S(nv));
}
#endif

#ifdef MODEL_RELAYOUT
// Slot p = t·dst_nodes + i of the arrays laid out at dst_nodes slots a tree:
// slot i of tree t of the src arrays (src_nodes slots a tree), bit for bit,
// where it has one, else an empty leaf as the init writes it.
void main() {
  uint p;
  if (!tree_pos(p)) return;
  uint dn = S(dst_nodes), sn = S(src_nodes), nv = S(nv);
  if (p >= S(n_trees) * dn) return;
  uint t = p / dn, i = p % dn;
  if (i < sn) {
    uint q = t * sn + i;
    AT(split_feature, p) = AT(src_split_feature, q);
    AT(split_bin, p) = AT(src_split_bin, q);
    AT(threshold, p) = AT(src_threshold, q);
    AT(is_leaf, p) = AT(src_is_leaf, q);
    for (uint c = 0u; c < nv; ++c) AT(leaf, p * nv + c) = AT(src_leaf, q * nv + c);
#if MODEL_DECREASE
    AT(node_decrease, p) = AT(src_node_decrease, q);
#endif
  } else {
    model_empty_leaf(p, nv);
  }
}
#endif

#endif
