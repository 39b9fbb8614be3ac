// What the forest (tree.glsl) and boosting (gbt.glsl) kernels share: the flat
// invocation index of a folded grid, equal shares of a run (block_offset),
// the bin of a value in the binning kernels, and the four level-partition
// bodies (left counts per row block, the children's slots of a compacted
// level, child ranges, stable block scatter).
//
// The partition kernels serve both trainers. The including file defines
// PART_BIN(word), the bin of a `binned_t` word (the forest masks off the class
// packed above bit 16, boosting uses the whole word), PART_TREES, the trees of
// the launch, and PART_TREE_BASE, the model tree of the launch's first tree
// (0 for the forest): only the heap slots of the tree model arrays are
// shifted by it; `order`, `ranges`, `pos`, `blk_cnt` and the next level's
// arrays are indexed by the tree within the launch.
//
// A level holds `nodes` node slots per tree; slot u = t·nodes + s has the
// range ranges[2u], ranges[2u + 1] and the heap index pos[u] of its node
// within tree t (PART_NONE: no node, the range is empty). While every node of
// a level has its own slot (nodes = 2^level, slot s the node at heap index
// 2^level − 1 + s) the children of slot s are slots 2s and 2s + 1 of the next
// level; once the level would be wider than its nodes can be (`compact` = 1),
// the children of the split nodes of a tree take the next level's slots
// 2m and 2m + 1 in the order of their parents (m: the split nodes before
// them, `child_slot` from the child-slot kernel) and the other slots stay
// empty.
//
// Row blocks of a node with range [s, e): chunk = ceil((e − s) / bcount),
// block b covers [s + b·chunk, min(s + (b + 1)·chunk, e)). The count and the
// scatter use exactly these bounds, since the counts of one are the write
// offsets of the other. A launch of either takes share `part` of `parts`
// equal shares of every block (parts < 65536), in order: the count adds its
// share's left rows to those of the earlier shares, and the scatter carries
// the left rows it has placed in the block's count, so a block split over
// launches places its rows as one pass does. A row goes left when its bin is
// at most the node's split bin. All index arithmetic is u32.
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

// ⌊r·len / nbk⌋ for r ≤ nbk < 65536 without forming r·len:
// r·⌊len / nbk⌋ + ⌊r·(len mod nbk) / nbk⌋. Block r of nbk equal shares of a
// run of len items starts there.
uint block_offset(uint r, uint len, uint nbk) { return r * (len / nbk) + (r * (len % nbk)) / nbk; }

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
#define PART_NONE 0xFFFFFFFFu

#if defined(KERNEL_rf_count_left_blocks) || defined(KERNEL_gbt_count_left_blocks) || \
    defined(KERNEL_rf_child_ranges) || defined(KERNEL_gbt_child_ranges) || \
    defined(KERNEL_rf_partition_blocks) || defined(KERNEL_gbt_partition_blocks) || \
    defined(KERNEL_rf_child_slots) || defined(KERNEL_gbt_child_slots)

// The heap slot of the node in slot u = t·nodes + s of the launch, or
// PART_NONE for an empty slot: (tree_base + t)·total_nodes + pos[u].
uint part_slot(uint u) {
  uint h = AT(pos, u);
  if (h == PART_NONE) return PART_NONE;
  return (PART_TREE_BASE + u / S(nodes)) * S(total_nodes) + h;
}

// Whether slot u holds a split node.
bool part_split(uint u) {
  uint slot = part_slot(u);
  return slot != PART_NONE && AT(is_leaf, slot) == 0u;
}

#if defined(KERNEL_rf_child_ranges) || defined(KERNEL_gbt_child_ranges) || \
    defined(KERNEL_rf_partition_blocks) || defined(KERNEL_gbt_partition_blocks)
// The first of the two next-level slots of the children of slot u (within
// the launch: t·next_nodes + …), or PART_NONE.
uint part_children(uint u) {
  uint nodes = S(nodes);
  uint c = S(compact) == 1u ? AT(child_slot, u) : 2u * (u % nodes);
  if (c == PART_NONE) return PART_NONE;
  return (u / nodes) * S(next_nodes) + c;
}
#endif

#if !defined(KERNEL_rf_child_ranges) && !defined(KERNEL_gbt_child_ranges) && \
    !defined(KERNEL_rf_child_slots) && !defined(KERNEL_gbt_child_slots)
// Block b of node u for the count and scatter kernels, thread
// p = u·bcount + b: its node's range [s, e), its rows [lo, hi) and this
// launch's share of them, [a, z).
struct PartBlock {
  uint b, u, t, s, e, chunk, lo, hi, a, z;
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
  uint len = k.hi > k.lo ? k.hi - k.lo : 0u;
  k.a = k.lo + block_offset(S(part), len, S(parts));
  k.z = k.lo + block_offset(S(part) + 1u, len, S(parts));
  return k;
}
#endif

#if defined(KERNEL_rf_count_left_blocks) || defined(KERNEL_gbt_count_left_blocks)
// blk_cnt[p]: the rows of block b of node u that go left; 0 for a leaf, for
// an empty slot and for an empty block. Share 0 stores its count, later
// shares add theirs.
void main() {
  uint p;
  if (!tree_pos(p)) return;
  if (p >= PART_TREES * S(nodes) * S(bcount)) return;
  uint count = 0u;
  uint slot = part_slot(p / S(bcount));
  if (slot != PART_NONE && AT(is_leaf, slot) == 0u) {
    PartBlock k = part_block(p);
    uint sb = AT(split_bin, slot);
    uint ob = k.t * S(n), fb = AT(split_feature, slot) * S(n);
    for (uint q = k.a; q < k.z; ++q)
      if (PART_BIN(AT(binned_t, fb + AT(order, ob + q))) <= sb) count += 1u;
  }
  AT(blk_cnt, p) = S(part) == 0u ? count : AT(blk_cnt, p) + count;
}
#endif

#if defined(KERNEL_rf_child_ranges) || defined(KERNEL_gbt_child_ranges)
// Node g = t·nodes + s: the counts of a split node become exclusive prefix
// sums in place, and its children get their ranges (left [start, start + nl),
// right [start + nl, end)) and heap indices (2h + 1, 2h + 2) in the next
// level's slots. While the level keeps one slot per node (`compact` = 0) the
// children of every other slot are written empty ([0, 0), PART_NONE); a
// compacted level leaves the next level's other slots as they were filled.
void main() {
  uint g;
  if (!tree_pos(g)) return;
  uint bcount = S(bcount);
  if (g >= PART_TREES * S(nodes)) return;
  uint q = part_children(g);
  if (!part_split(g)) {
    if (S(compact) == 0u) {
      AT(ranges_next, 2u * q) = 0u;
      AT(ranges_next, 2u * q + 1u) = 0u;
      AT(ranges_next, 2u * q + 2u) = 0u;
      AT(ranges_next, 2u * q + 3u) = 0u;
      AT(pos_next, q) = PART_NONE;
      AT(pos_next, q + 1u) = PART_NONE;
    }
    return;
  }
  if (q == PART_NONE) return;
  uint base = g * bcount;
  uint nl = 0u;
  for (uint b = 0u; b < bcount; ++b) {
    uint x = AT(blk_cnt, base + b);
    AT(blk_cnt, base + b) = nl;
    nl += x;
  }
  uint s = AT(ranges, 2u * g), e = AT(ranges, 2u * g + 1u);
  AT(ranges_next, 2u * q) = s;
  AT(ranges_next, 2u * q + 1u) = s + nl;
  AT(ranges_next, 2u * q + 2u) = s + nl;
  AT(ranges_next, 2u * q + 3u) = e;
  uint h = AT(pos, g);
  AT(pos_next, q) = 2u * h + 1u;
  AT(pos_next, q + 1u) = 2u * h + 2u;
}
#endif

#if defined(KERNEL_rf_partition_blocks) || defined(KERNEL_gbt_partition_blocks)
// Block b of split node u writes its left rows from s + (left rows before
// its share: those of the earlier blocks, then of its earlier shares) and its
// right rows from the right child's start + (right rows before its share),
// each side in the order of `order`; blk_cnt[p] (the left rows of the earlier
// blocks, from the child ranges) then carries the left rows placed so far.
void main() {
  uint p;
  if (!tree_pos(p)) return;
  if (p >= PART_TREES * S(nodes) * S(bcount)) return;
  uint u = p / S(bcount);
  uint slot = part_slot(u);
  if (slot == PART_NONE || AT(is_leaf, slot) != 0u) return;
  uint q = part_children(u);
  if (q == PART_NONE) return;
  PartBlock k = part_block(p);
  if (k.a >= k.z) return;
  uint v = AT(split_bin, slot);
  uint before = AT(blk_cnt, p);
  uint lc = k.s + before;
  uint rc = AT(ranges_next, 2u * q + 1u) + ((k.a - k.s) - before);
  uint ob = k.t * S(n), fb = AT(split_feature, slot) * S(n);
  for (uint j = k.a; j < k.z; ++j) {
    uint r = AT(order, ob + j);
    if (PART_BIN(AT(binned_t, fb + r)) <= v) {
      AT(order_next, ob + lc) = r;
      lc += 1u;
    } else {
      AT(order_next, ob + rc) = r;
      rc += 1u;
    }
  }
  AT(blk_cnt, p) = lc - k.s;
}
#endif

#if defined(KERNEL_rf_child_slots) || defined(KERNEL_gbt_child_slots)
// One invocation per tree t of the launch, over its slots [s0, s1): the
// split node of slot s gets child_slot[t·nodes + s] = 2m (m: the split nodes
// of the tree before it) and pair_parent[t·next_pairs + m] = s; every other
// slot gets PART_NONE. The tree's count carries m between launches and ends
// as the tree's number of split nodes (its next level holds 2m nodes): in
// live[t] for boosting; the forest's kernel keeps two counts a tree, m in
// live[2t] and the rows of the tree's split nodes (the rows its next level's
// nodes hold, from `ranges`) in live[2t + 1]. A split past next_pairs pairs,
// which the trainers' capacities rule out, gets no slot (its rows still
// count).
#ifdef KERNEL_rf_child_slots
#define PART_LIVE(t) (2u * (t))
#else
#define PART_LIVE(t) (t)
#endif
void main() {
  uint t;
  if (!tree_pos(t)) return;
  if (t >= PART_TREES) return;
  uint nodes = S(nodes), pairs = S(next_pairs);
  bool resume = S(s0) > 0u;
  uint m = resume ? AT(live, PART_LIVE(t)) : 0u;
#ifdef KERNEL_rf_child_slots
  uint rows = resume ? AT(live, PART_LIVE(t) + 1u) : 0u;
#endif
  uint s1 = min(S(s1), nodes);
  for (uint s = S(s0); s < s1; ++s) {
    uint u = t * nodes + s;
    uint c = PART_NONE;
    bool split = part_split(u);
#ifdef KERNEL_rf_child_slots
    if (split) rows += AT(ranges, 2u * u + 1u) - AT(ranges, 2u * u);
#endif
    if (m < pairs && split) {
      c = 2u * m;
      AT(pair_parent, t * pairs + m) = s;
      m += 1u;
    }
    AT(child_slot, u) = c;
  }
  AT(live, PART_LIVE(t)) = m;
#ifdef KERNEL_rf_child_slots
  AT(live, PART_LIVE(t) + 1u) = rows;
#endif
}
#endif

#endif  // partition kernels

#endif
