// What the forest (tree.glsl) and boosting (gbt.glsl) kernels share: the flat
// invocation index of a folded grid, the bin of a value in the binning
// kernels, and the three level-partition bodies (left counts per row block,
// child ranges, stable block scatter).
//
// The partition kernels serve both trainers. The including file defines
// PART_BIN(word), the bin of a `binned_t` word (the forest masks off the class
// packed above bit 16, boosting uses the whole word), PART_TREES, the trees of
// the launch, and PART_TREE_BASE, the model tree of the launch's first tree
// (0 for the forest): only the heap slots of the tree model arrays are
// shifted by it; `order`, `ranges`, `ranges_next` and `blk_cnt` are indexed by
// the tree within the launch.
//
// Row blocks of a node with range [s, e): chunk = ceil((e − s) / bcount),
// block b covers [s + b·chunk, min(s + (b + 1)·chunk, e)). The count and the
// scatter use exactly these bounds, since the counts of one are the write
// offsets of the other. A row goes left when its bin is at most the node's
// split bin. All index arithmetic is u32.
#ifndef ZORV_TREE_PARTITION_GLSL
#define ZORV_TREE_PARTITION_GLSL

// p = (wg.y · num_wg.x + wg.x) · width + local index; false for positions
// that would pass 2^32 − 1, so a spare workgroup never wraps onto real work.
bool tree_pos(out uint pos) {
  uint wg = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint l = gl_LocalInvocationID.x;
  pos = 0u;
  if (wg > (0xFFFFFFFFu - l) / gl_WorkGroupSize.x) return false;
  pos = wg * gl_WorkGroupSize.x + l;
  return true;
}

// NaN from the bit pattern, so that it holds whatever the device's float
// controls are.
#if ZORV_F64
bool tree_isnan(F v) {
  uvec2 w = unpackDouble2x32(v);
  uint hi = w.y & 0x7FFFFFFFu;
  return hi > 0x7FF00000u || (hi == 0x7FF00000u && w.x != 0u);
}
#else
bool tree_isnan(F v) { return (floatBitsToUint(v) & 0x7FFFFFFFu) > 0x7F800000u; }
#endif

// The bin of value v of feature f: the number of its cut points (ascending,
// nb_edges of them in the `edges` binding) at or below v, found by bisection;
// NaN takes the top bin nb_edges, so it goes right at every split, in
// training as in prediction.
#if defined(KERNEL_rf_bin_features) || defined(KERNEL_rf_bin_features_t) || \
    defined(KERNEL_rf_bin_features_t_packed) || defined(KERNEL_gbt_bin_packed)
uint tree_bin(F v, uint f, uint nb_edges) {
  if (tree_isnan(v)) return nb_edges;
  uint base = f * nb_edges;
  // The cut points below position lo are at or below v, those from hi on
  // above it.
  uint lo = 0u, hi = nb_edges;
  while (lo < hi) {
    uint mid = (lo + hi) / 2u;
    if (v >= AT(edges, base + mid)) lo = mid + 1u;
    else hi = mid;
  }
  return lo;
}
#endif

// Each kernel body below is compiled only into its own kernel (it names that
// kernel's bindings and scalars).
#if defined(KERNEL_rf_count_left_blocks) || defined(KERNEL_gbt_count_left_blocks) || \
    defined(KERNEL_rf_child_ranges) || defined(KERNEL_gbt_child_ranges) || \
    defined(KERNEL_rf_partition_blocks) || defined(KERNEL_gbt_partition_blocks)

// The heap slot of node u = t·nodes + i of the launch:
// (tree_base + t)·total_nodes + level_base + i.
uint part_slot(uint u) { return (PART_TREE_BASE + u / S(nodes)) * S(total_nodes) + (S(level_base) + u % S(nodes)); }

#if !defined(KERNEL_rf_child_ranges) && !defined(KERNEL_gbt_child_ranges)
// Block b of node u for the count and scatter kernels, thread
// p = u·bcount + b: its node's range [s, e) and its rows [lo, hi).
struct PartBlock {
  uint b, u, t, s, e, chunk, lo, hi;
};
PartBlock part_block(uint p) {
  uint bcount = S(bcount);
  PartBlock k;
  k.b = p % bcount;
  k.u = p / bcount;
  k.t = k.u / S(nodes);
  k.s = AT(ranges, 2u * k.u);
  k.e = AT(ranges, 2u * k.u + 1u);
  k.chunk = ((k.e - k.s) + bcount - 1u) / bcount;
  k.lo = k.s + k.b * k.chunk;
  k.hi = min(k.lo + k.chunk, k.e);
  return k;
}
#endif

#if defined(KERNEL_rf_count_left_blocks) || defined(KERNEL_gbt_count_left_blocks)
// blk_cnt[p]: the rows of block b of node u that go left; 0 for a leaf and
// for an empty block.
void main() {
  uint p;
  if (!tree_pos(p)) return;
  if (p >= PART_TREES * S(nodes) * S(bcount)) return;
  uint count = 0u;
  uint slot = part_slot(p / S(bcount));
  if (AT(is_leaf, slot) == 0u) {
    PartBlock k = part_block(p);
    uint sb = AT(split_bin, slot);
    uint ob = k.t * S(n), fb = AT(split_feature, slot) * S(n);
    for (uint q = k.lo; q < k.hi; ++q)
      if (PART_BIN(AT(binned_t, fb + AT(order, ob + q))) <= sb) count += 1u;
  }
  AT(blk_cnt, p) = count;
}
#endif

#if defined(KERNEL_rf_child_ranges) || defined(KERNEL_gbt_child_ranges)
// Node g = t·nodes + i: its counts become exclusive prefix sums in place
// (split nodes only) and its children's ranges go to ranges_next[4g … 4g + 3];
// both children of a leaf are [0, 0).
void main() {
  uint g;
  if (!tree_pos(g)) return;
  uint nodes = S(nodes), bcount = S(bcount);
  if (g >= PART_TREES * nodes) return;
  uint slot = part_slot(g);
  uint q = 4u * g;
  if (AT(is_leaf, slot) == 1u) {
    AT(ranges_next, q) = 0u;
    AT(ranges_next, q + 1u) = 0u;
    AT(ranges_next, q + 2u) = 0u;
    AT(ranges_next, q + 3u) = 0u;
    return;
  }
  uint base = g * bcount;
  uint nl = 0u;
  for (uint b = 0u; b < bcount; ++b) {
    uint x = AT(blk_cnt, base + b);
    AT(blk_cnt, base + b) = nl;
    nl += x;
  }
  uint s = AT(ranges, 2u * g), e = AT(ranges, 2u * g + 1u);
  AT(ranges_next, q) = s;
  AT(ranges_next, q + 1u) = s + nl;
  AT(ranges_next, q + 2u) = s + nl;
  AT(ranges_next, q + 3u) = e;
}
#endif

#if defined(KERNEL_rf_partition_blocks) || defined(KERNEL_gbt_partition_blocks)
// Block b of split node u writes its left rows from s + (left rows of the
// earlier blocks) and its right rows from the right child's start + (right
// rows of the earlier blocks), each side in the order of `order`.
void main() {
  uint p;
  if (!tree_pos(p)) return;
  if (p >= PART_TREES * S(nodes) * S(bcount)) return;
  uint slot = part_slot(p / S(bcount));
  if (AT(is_leaf, slot) != 0u) return;
  PartBlock k = part_block(p);
  if (k.lo >= k.hi) return;
  uint v = AT(split_bin, slot);
  uint before = AT(blk_cnt, p);
  uint lc = k.s + before;
  uint rc = AT(ranges_next, 4u * k.u + 1u) + (k.b * k.chunk - before);
  uint ob = k.t * S(n), fb = AT(split_feature, slot) * S(n);
  for (uint j = k.lo; j < k.hi; ++j) {
    uint r = AT(order, ob + j);
    if (PART_BIN(AT(binned_t, fb + r)) <= v) {
      AT(order_next, ob + lc) = r;
      lc += 1u;
    } else {
      AT(order_next, ob + rc) = r;
      rc += 1u;
    }
  }
}
#endif

#endif  // partition kernels

#endif
