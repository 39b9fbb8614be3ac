// What the forest (tree.glsl) and boosting (gbt.glsl) kernels share: the flat
// invocation index of a folded grid, the NaN test of the binning kernels, and
// the three level-partition bodies (left counts per row block, child ranges,
// stable block scatter).
//
// The partition bodies serve both trainers. The including file defines
// PART_BIN(word), the bin of a `binned_t` word (the forest masks off the class
// packed above bit 16, boosting uses the whole word), and passes the trees of
// the launch and `tree_base`, the model tree of the launch's first tree (0 for
// the forest): only the heap slots of the tree model arrays are shifted by it;
// `order`, `ranges`, `ranges_next` and `blk_cnt` are indexed by the tree within
// the launch.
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

// Each body is compiled only into the kernels that use it (it names their
// bindings and scalars).
#if defined(KERNEL_rf_count_left_blocks) || defined(KERNEL_gbt_count_left_blocks)
// blk_cnt[p]: the rows of block b of node (t, i) that go left; 0 for a leaf
// and for an empty block. p = ((t · nodes) + i) · bcount + b.
void part_count_left(uint p, uint trees, uint tree_base) {
  uint nodes = S(nodes), bcount = S(bcount), n = S(n);
  if (p >= trees * nodes * bcount) return;
  uint b = p % bcount;
  uint u = p / bcount;
  uint i = u % nodes;
  uint t = u / nodes;
  uint slot = (tree_base + t) * S(total_nodes) + (S(level_base) + i);
  uint count = 0u;
  if (AT(is_leaf, slot) == 0u) {
    uint f = AT(split_feature, slot);
    uint sb = AT(split_bin, slot);
    uint s = AT(ranges, 2u * u), e = AT(ranges, 2u * u + 1u);
    uint chunk = ((e - s) + bcount - 1u) / bcount;
    uint b0 = s + b * chunk;
    uint b1 = b0 + chunk;
    if (b1 > e) b1 = e;
    uint ob = t * n, fb = f * n;
    for (uint q = b0; q < b1; ++q) {
      uint row = AT(order, ob + q);
      if (PART_BIN(AT(binned_t, fb + row)) <= sb) count += 1u;
    }
  }
  AT(blk_cnt, p) = count;
}
#endif

#if defined(KERNEL_rf_child_ranges) || defined(KERNEL_gbt_child_ranges)
// Node g = t · nodes + i: its counts become exclusive prefix sums in place
// (split nodes only) and its children's ranges go to ranges_next[4g … 4g + 3];
// both children of a leaf are [0, 0).
void part_child_ranges(uint g, uint trees, uint tree_base) {
  uint nodes = S(nodes), bcount = S(bcount);
  if (g >= trees * nodes) return;
  uint t = g / nodes, i = g % nodes;
  uint slot = (tree_base + t) * S(total_nodes) + (S(level_base) + i);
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
// Block b of split node (t, i) writes its left rows from s + (left rows of the
// earlier blocks) and its right rows from the right child's start + (right
// rows of the earlier blocks), each side in the order of `order`.
void part_scatter(uint p, uint trees, uint tree_base) {
  uint nodes = S(nodes), bcount = S(bcount), n = S(n);
  if (p >= trees * nodes * bcount) return;
  uint b = p % bcount;
  uint g = p / bcount;
  uint i = g % nodes;
  uint t = g / nodes;
  uint slot = (tree_base + t) * S(total_nodes) + (S(level_base) + i);
  if (AT(is_leaf, slot) != 0u) return;
  uint f = AT(split_feature, slot);
  uint v = AT(split_bin, slot);
  uint s = AT(ranges, 2u * g), e = AT(ranges, 2u * g + 1u);
  uint chunk = ((e - s) + bcount - 1u) / bcount;
  uint lo = s + b * chunk;
  uint hi = lo + chunk;
  if (hi > e) hi = e;
  if (lo >= hi) return;
  uint before = AT(blk_cnt, p);
  uint rstart = AT(ranges_next, 4u * g + 1u);
  uint lc = s + before;
  uint rc = rstart + (b * chunk - before);
  uint ob = t * n, fb = f * n;
  for (uint j = lo; j < hi; ++j) {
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

#endif
