// Random-forest kernels: feature binning, the forest's row-order set-up and
// level partition, the per-node histograms (atomic class counts, private
// partial histograms, their reduction and prefix sums over the bins), the
// split search (node statistics, split scores, best split with leaf payload
// and impurity decrease) and prediction (leaf lookup, class votes, regression
// means, and the fused walk-and-average kernel over packed nodes).
//
// Every one-dimensional kernel takes its work item from the flat position of
// a folded grid (tree_pos) and does nothing at or past its work count, which
// it forms in u32 from its scalars. Floating-point sums run sequentially in
// the kernel's own F, from 0, in ascending order of bins, classes, row blocks
// or trees, so every result is the same bit for bit on every run.
//
// Loops whose length the caller sets and that could pass the device's loop
// budget run over a range of one launch (share `part` of `parts` equal
// shares of each invocation's row steps, [k0, k1) candidates, [t0, t1)
// trees); a launch that does not start the loop resumes from the partial
// result an earlier launch left, so a split loop gives the same bits as one
// pass.
//
// Tree model arrays (heap order, children of slot j at 2j + 1 and 2j + 2,
// tree t at t · total_nodes): split_feature (0xFFFFFFFF at a leaf), split_bin,
// threshold, is_leaf (1 = leaf), leaf_dist (nc_out values per slot, or one
// mean), node_decrease.

#define PART_BIN(w) ((w) & 0xFFFFu)
#define PART_TREES S(n_trees)
#define PART_TREE_BASE 0u
#include "tree_partition.glsl"

#ifdef KERNEL_rf_bin_features
// out[r·d + f] = bin (row-major).
void main() {
  uint pos;
  if (!tree_pos(pos)) return;
  uint n = S(n), d = S(d);
  if (pos >= n * d) return;
  AT(out, pos) = tree_bin(AT(x, pos), pos % d, S(nb_edges));
}
#endif

#ifdef KERNEL_rf_bin_features_t
// out[f·n + r] = bin (feature-major), rows [r0, r0 + rows) of the n.
void main() {
  uint pos;
  if (!tree_pos(pos)) return;
  uint n = S(n), d = S(d);
  if (pos >= S(rows) * d) return;
  uint r = S(r0) + pos / d, f = pos % d;
  AT(out, f * n + r) = tree_bin(AT(x, r * d + f), f, S(nb_edges));
}
#endif

#ifdef KERNEL_rf_bin_features_t_packed
// out[f·n + r] = y_idx[r]·65536 + bin (feature-major, class above the bin),
// rows [r0, r0 + rows) of the n.
void main() {
  uint pos;
  if (!tree_pos(pos)) return;
  uint n = S(n), d = S(d);
  if (pos >= S(rows) * d) return;
  uint r = S(r0) + pos / d, f = pos % d;
  AT(out, f * n + r) = AT(y_idx, r) * 65536u + tree_bin(AT(x, r * d + f), f, S(nb_edges));
}
#endif

#ifdef KERNEL_rf_order_iota
// order[g] = g mod n: every tree's segment holds 0 … n − 1.
void main() {
  uint pos;
  if (!tree_pos(pos)) return;
  uint n = S(n);
  if (pos >= S(n_trees) * n) return;
  AT(order, pos) = pos % n;
}
#endif

#ifdef KERNEL_rf_root_ranges
// The root range [0, n) of every tree.
void main() {
  uint pos;
  if (!tree_pos(pos)) return;
  if (pos >= S(n_trees)) return;
  AT(ranges, 2u * pos) = 0u;
  AT(ranges, 2u * pos + 1u) = S(n);
}
#endif

// ---- histograms -------------------------------------------------------------
//
// Layout (chunk of t_chunk trees, node of the chunk p = c·nodes + v, feature
// slot j, bin b, channel k): element ((p·mf + j)·nb + b)·ncs + k. Partial
// copies: copy r of column m = p·mf + j starts at (m·bcount + r)·nb·ncs.

// Slots without rows (below an earlier leaf, or holding no node) are skipped
// by every histogram and split kernel, and the best-split kernel writes
// nothing for them (the model is filled with empty leaves before the first
// level). A kernel learns it from the level's `ranges` at the slot's global
// index tree_base·nodes + (chunk node slot).
#if defined(KERNEL_rf_hist_cum_u32) || defined(KERNEL_rf_hist_reduce) || defined(KERNEL_rf_hist_cum) || \
    defined(KERNEL_rf_node_stats) || defined(KERNEL_rf_split_scores_class) || defined(KERNEL_rf_split_scores_reg) || \
    defined(KERNEL_rf_best_split)
bool node_has_rows(uint s) {
  uint g = 2u * (S(tree_base) * S(nodes) + s);
  return AT(ranges, g + 1u) > AT(ranges, g);
}
#endif

#ifdef KERNEL_rf_hist_zero_u32
void main() {
  uint pos;
  if (!tree_pos(pos)) return;
  if (pos < S(len)) AT(hist, pos) = 0u;
}
#endif

#if defined(KERNEL_rf_hist_class_atomic) || defined(KERNEL_rf_hist_class_part) || defined(KERNEL_rf_hist_reg_part)
// The steps [a, b) of this launch's share `part` of `parts` equal shares of
// a walk of `steps` steps (parts < 65536).
void part_steps(uint steps, out uint a, out uint b) {
  a = block_offset(S(part), steps, S(parts));
  b = block_offset(S(part) + 1u, steps, S(parts));
}
// The steps of a walk over positions first, first + stride, … below end.
uint walk_steps(uint first, uint end, uint stride) { return first < end ? (end - first - 1u) / stride + 1u : 0u; }
#endif

#ifdef KERNEL_rf_hist_class_atomic
// One workgroup per (tree of the chunk c, node v, row block k), workgroup
// index w = (c·nodes + v)·bcount + k. The workgroup counts its rows (runs of
// wg positions from start + k·wg, every bcount·wg; share `part` of the
// `parts` equal shares of that walk's steps belongs to this launch) into
// 4096 shared counters, (slot j, bin, class) at (j·nb + bin)·nc + class, then
// adds every non-zero counter into the node's slice of `hist` with one
// atomic add; with `store` = 1 (one workgroup per node, first launch) it
// stores every counter instead, so the slice needs no zeroing. A workgroup
// with no rows in its share does nothing.
shared uint hc_cnt[4096];
void main() {
  uint i = gl_LocalInvocationID.x, wgs = gl_WorkGroupSize.x;
  uint w = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint bcount = S(bcount), nodes = S(nodes), mf = S(mf), nb = S(nb), nc = S(nc), n = S(n);
  uint k = w % bcount;
  uint q = w / bcount;
  uint v = q % nodes;
  uint c = q / nodes;
  // Every test before the barriers is the same for the whole workgroup.
  if (c >= S(t_chunk)) return;
  uint t = S(tree_base) + c;
  uint s = t * nodes + v;
  uint start = AT(ranges, 2u * s), end = AT(ranges, 2u * s + 1u);
  uint stride = bcount * wgs;
  uint first = start + k * wgs;
  uint s0, s1;
  part_steps(walk_steps(first, end, stride), s0, s1);
  bool store = S(store) == 1u;
  if (start >= end || (s0 >= s1 && !store)) return;
  uint total = (mf * nb) * nc;
  for (uint e = i; e < total; e += wgs) hc_cnt[e] = 0u;
  memoryBarrierShared();
  barrier();
  uint fbase = S(feat_base) + q * mf;
  uint ob = t * n;
  uint r = first + s0 * stride + i;
  for (uint st = s0; st < s1 && r < end; ++st) {
    uint row = AT(order, ob + r);
    for (uint j = 0u; j < mf; ++j) {
      uint g = AT(feat_ids, fbase + j);
      uint x = AT(binned_t, g * n + row);
      atomicAdd(hc_cnt[j * (nb * nc) + (x & 0xFFFFu) * nc + (x >> 16)], 1u);
    }
    r += stride;
  }
  memoryBarrierShared();
  barrier();
  uint base = q * total;
  for (uint e = i; e < total; e += wgs) {
    uint val = hc_cnt[e];
    if (store) AT(hist, base + e) = val;
    else if (val > 0u) atomicAdd(AT(hist, base + e), val);
  }
}
#endif

#ifdef KERNEL_rf_hist_cum_u32
// hist[(m·nb + b)·ncs + k] = Σ_{b' ≤ b} F(hist_u32[…]) per (column, channel).
void main() {
  uint pos;
  if (!tree_pos(pos)) return;
  uint nb = S(nb), ncs = S(ncs);
  if (pos >= ((S(t_chunk) * S(nodes)) * S(mf)) * ncs) return;
  uint m = pos / ncs, k = pos % ncs;
  if (!node_has_rows(m / S(mf))) return;
  uint base = m * (nb * ncs) + k;
  F acc = F(0);
  for (uint b = 0u; b < nb; ++b) {
    uint i = base + b * ncs;
    acc = acc + F(AT(hist_u32, i));
    AT(hist, i) = acc;
  }
}
#endif

#if defined(KERNEL_rf_hist_class_part) || defined(KERNEL_rf_hist_reg_part)
// Invocation p = ((u·nodes + v)·mf + j)·bcount + k of a partial histogram:
// tree of the chunk u, node v, feature slot j, row block k. Its slice of
// `slice` values starts at p·slice (cleared first when `clear` is 1, the
// caller zero-filling beforehand otherwise); its rows are the positions
// start + k, start + k + bcount, … of the node, share `part` of the `parts`
// equal shares of that walk's steps in this launch (`steps` rows from r).
struct PartItem {
  uint base, ob, fb, r, steps;
};
// False for a node without rows (nothing is written).
bool part_begin(uint p, uint slice, out PartItem it) {
  uint bcount = S(bcount), mf = S(mf), nodes = S(nodes);
  uint q = p / bcount;
  uint v = (q / mf) % nodes;
  uint t = S(tree_base) + q / (mf * nodes);
  uint s = t * nodes + v;
  uint start = AT(ranges, 2u * s), end = AT(ranges, 2u * s + 1u);
  if (start >= end) return false;
  it.base = p * slice;
  if (S(clear) == 1u)
    for (uint e = 0u; e < slice; ++e) AT(hist_part, it.base + e) = F(0);
  it.ob = t * S(n);
  it.fb = AT(feat_ids, S(feat_base) + q) * S(n);
  uint first = start + p % bcount, s0, s1;
  part_steps(walk_steps(first, end, bcount), s0, s1);
  it.r = first + s0 * bcount;
  it.steps = s1 - s0;
  return true;
}
#endif

#ifdef KERNEL_rf_hist_class_part
// Counts of (bin, class) at bin·nc + class.
void main() {
  uint pos;
  if (!tree_pos(pos)) return;
  uint bcount = S(bcount), nc = S(nc);
  if (pos >= ((S(t_chunk) * S(nodes)) * S(mf)) * bcount) return;
  PartItem it;
  if (!part_begin(pos, S(nb) * nc, it)) return;
  uint r = it.r;
  for (uint st = 0u; st < it.steps; ++st) {
    uint x = AT(binned_t, it.fb + AT(order, it.ob + r));
    uint idx = it.base + (x & 0xFFFFu) * nc + (x >> 16);
    AT(hist_part, idx) = AT(hist_part, idx) + F(1);
    r += bcount;
  }
}
#endif

#ifdef KERNEL_rf_hist_reg_part
// (count, sum of y · y_scale) pairs at 2·bin; y_scale is a power of two, so
// the sums are those of y scaled exactly.
void main() {
  uint pos;
  if (!tree_pos(pos)) return;
  uint bcount = S(bcount);
  if (pos >= ((S(t_chunk) * S(nodes)) * S(mf)) * bcount) return;
  PartItem it;
  if (!part_begin(pos, 2u * S(nb), it)) return;
  uint r = it.r;
  for (uint st = 0u; st < it.steps; ++st) {
    uint row = AT(order, it.ob + r);
    uint idx = it.base + 2u * AT(binned_t, it.fb + row);
    AT(hist_part, idx) = AT(hist_part, idx) + F(1);
    AT(hist_part, idx + 1u) = AT(hist_part, idx + 1u) + AT(y, row) * S(y_scale);
    r += bcount;
  }
}
#endif

#ifdef KERNEL_rf_hist_reduce
// hist[m·slice + e] = Σ_r hist_part[(m·bcount + r)·slice + e], copy 0 first.
void main() {
  uint pos;
  if (!tree_pos(pos)) return;
  uint slice = S(slice), bcount = S(bcount);
  if (pos >= S(total_cols) * slice) return;
  uint m = pos / slice, e = pos % slice;
  if (!node_has_rows(m / S(mf))) return;
  F acc = F(0);
  for (uint r = 0u; r < bcount; ++r) acc = acc + AT(hist_part, ((m * bcount) + r) * slice + e);
  AT(hist, pos) = acc;
}
#endif

#ifdef KERNEL_rf_hist_cum
// In place: every (column, channel) becomes its inclusive prefix over bins.
void main() {
  uint pos;
  if (!tree_pos(pos)) return;
  uint nb = S(nb), ncs = S(ncs);
  if (pos >= ((S(t_chunk) * S(nodes)) * S(mf)) * ncs) return;
  uint m = pos / ncs, k = pos % ncs;
  if (S(check) == 1u && !node_has_rows(m / S(mf))) return;
  uint base = m * (nb * ncs) + k;
  F acc = F(0);
  for (uint b = 0u; b < nb; ++b) {
    uint i = base + b * ncs;
    acc = acc + AT(hist, i);
    AT(hist, i) = acc;
  }
}
#endif

// ---- split search -----------------------------------------------------------

#ifdef KERNEL_rf_node_stats
// From the last bin of feature slot 0 of node slot s: the sum of the first
// nsum channel totals, the largest channel total (at least 0) and the sum of
// the squared channel totals.
void main() {
  uint s;
  if (!tree_pos(s)) return;
  if (s >= S(nodes) * S(t_chunk)) return;
  if (!node_has_rows(s)) return;
  uint nb = S(nb), ncs = S(ncs), nsum = S(nsum);
  uint base = ((s * S(mf)) * nb + (nb - 1u)) * ncs;
  F sum = F(0), mx = F(0);
  for (uint c = 0u; c < ncs; ++c) {
    F v = AT(hist, base + c);
    if (c < nsum) sum = sum + v;
    if (v > mx) mx = v;
  }
  AT(node_total, s) = sum;
  AT(node_max, s) = mx;
  F sq = F(0);
  for (uint c = 0u; c < ncs; ++c) {
    F w = AT(hist, base + c);
    precise F w2 = w * w;
    precise F a = sq + w2;
    sq = a;
  }
  AT(node_sq, s) = sq;
}
#endif

#ifdef KERNEL_rf_split_scores_class
// Candidate p = (n·mf + s)·(nb − 1) + b: Σ_j L_j²/nL + Σ_j R_j²/nR, or −1
// when a child keeps fewer than min_leaf rows.
void main() {
  uint p;
  if (!tree_pos(p)) return;
  uint mf = S(mf), nb = S(nb), nc = S(nc);
  if (p >= ((S(t_chunk) * S(nodes)) * mf) * (nb - 1u)) return;
  uint m = mf * (nb - 1u);
  uint n = p / m, r = p % m;
  if (!node_has_rows(n)) return;
  uint s = r / (nb - 1u), b = r % (nb - 1u);
  uint base = (n * mf + s) * (nb * nc);
  uint lo = base + b * nc, top = base + (nb - 1u) * nc;
  F nl = F(0);
  for (uint j = 0u; j < nc; ++j) nl = nl + AT(hist, lo + j);
  F sl = F(0), sr = F(0);
  for (uint j = 0u; j < nc; ++j) {
    F l = AT(hist, lo + j);
    F rr = AT(hist, top + j) - l;
    precise F l2 = l * l;
    precise F r2 = rr * rr;
    precise F a = sl + l2;
    precise F c = sr + r2;
    sl = a;
    sr = c;
  }
  F nr = AT(node_total, n) - nl;
  F score = F(-1);
  if (nl >= S(min_leaf) && nr >= S(min_leaf)) score = sl / nl + sr / nr;
  AT(scores, p) = score;
}
#endif

#ifdef KERNEL_rf_split_scores_reg
// Candidate p: sL²/nL + sR²/nR from the (count, sum of y) channels, or −1.
void main() {
  uint p;
  if (!tree_pos(p)) return;
  uint mf = S(mf), nb = S(nb);
  if (p >= ((S(t_chunk) * S(nodes)) * mf) * (nb - 1u)) return;
  uint q = p / (nb - 1u), b = p % (nb - 1u);
  if (!node_has_rows(q / mf)) return;
  uint base = q * (nb * 2u);
  F nl = AT(hist, base + b * 2u);
  F sl = AT(hist, base + b * 2u + 1u);
  F nt = AT(hist, base + (nb - 1u) * 2u);
  F st = AT(hist, base + (nb - 1u) * 2u + 1u);
  F nr = nt - nl, sr = st - sl;
  F score = F(-1);
  if (nl >= S(min_leaf) && nr >= S(min_leaf)) {
    precise F a = sl * sl;
    precise F c = sr * sr;
    score = a / nl + c / nr;
  }
  AT(scores, p) = score;
}
#endif

#ifdef KERNEL_rf_best_split
// Node slot s of the chunk (tree q = s / nodes, slot n = s mod nodes, heap
// slot t = (tree_base + q)·total_nodes + pos[(tree_base + q)·nodes + n]): the
// first strict maximum B of the node's scores at index K, the leaf decision,
// and the node's model entries. A launch scans candidates [k0, k1); one that
// ends before the last candidate keeps (B, K) in best_val / best_idx for the
// next. An empty slot writes nothing: the trainer fills every slot of the
// model as an empty leaf before the first level. Regression means are
// multiplied by mean_scale (the inverse of the histograms' y_scale).
void main() {
  uint s;
  if (!tree_pos(s)) return;
  uint nodes = S(nodes);
  if (s >= nodes * S(t_chunk)) return;
  uint mf = S(mf), nb = S(nb), ncs = S(ncs);
  uint q = s / nodes;
  uint g = S(tree_base) + q;
  uint hp = AT(pos, g * nodes + s % nodes);
  if (hp == 0xFFFFFFFFu || !node_has_rows(s)) return;
  uint t = g * S(total_nodes) + hp;
  uint nk = mf * (nb - 1u);
  uint sb = (s * mf) * (nb - 1u);
  bool cls = S(mode_class) == 1u;
  F best = F(-1);
  uint kbest = 0u;
  if (S(k0) > 0u) {
    best = AT(best_val, s);
    kbest = AT(best_idx, s);
  }
  for (uint k = S(k0); k < S(k1); ++k) {
    F v = AT(scores, sb + k);
    if (v > best) {
      best = v;
      kbest = k;
    }
  }
  if (S(k1) < nk) {
    AT(best_val, s) = best;
    AT(best_idx, s) = kbest;
    return;
  }
  F tot = AT(node_total, s), mx = AT(node_max, s);
  uint leaf = 0u;
  if (S(force_leaf) == 1u) leaf = 1u;
  if (tot < S(min_split)) leaf = 1u;
  if (tot <= F(0)) leaf = 1u;
  if (cls && mx >= tot) leaf = 1u;
  if (best < F(0)) leaf = 1u;
  AT(is_leaf, t) = leaf;
  uint h = ((s * mf) * nb + (nb - 1u)) * ncs;
  if (cls) {
    uint nco = S(nc_out);
    for (uint c = 0u; c < nco; ++c) {
      F v = AT(hist, h + c);
      F x = F(0);
      if (tot > F(0)) x = v / tot;
      AT(leaf_dist, t * nco + c) = x;
    }
  } else {
    F sy = AT(hist, h + 1u);
    F m = F(0);
    if (tot > F(0)) m = sy / tot;
    AT(leaf_dist, t) = m * S(mean_scale);
  }
  if (leaf == 1u) {
    AT(node_decrease, t) = F(0);
  } else if (cls) {
    AT(node_decrease, t) = best - (AT(node_sq, s) / tot);
  } else {
    F sy = AT(hist, h + 1u);
    precise F sy2 = sy * sy;
    AT(node_decrease, t) = best - (sy2 / tot);
  }
  if (leaf == 0u) {
    uint j = kbest / (nb - 1u), b = kbest % (nb - 1u);
    uint f = AT(feat_ids, S(feat_base) + s * mf + j);
    AT(split_feature, t) = f;
    AT(split_bin, t) = b;
    AT(threshold, t) = AT(edges, f * (nb - 1u) + b);
  } else {
    AT(split_feature, t) = 0xFFFFFFFFu;
    AT(split_bin, t) = 0u;
    AT(threshold, t) = F(0);
  }
}
#endif

// The model arrays' init and re-layout (tree_model.glsl): the forest's
// payload is leaf_dist (nv values a slot) and node_decrease.
#define MODEL_DECREASE 1
#define MODEL_LEAF_EMPTY F(0)
#include "tree_model.glsl"

#ifdef KERNEL_rf_level_splits
void main() {
  uint u;
  if (!tree_pos(u)) return;
  if (u >= S(slots)) return;
  uint hp = AT(pos, u);
  uint f = 0xFFFFFFFFu;
  F dec = F(0);
  if (hp != 0xFFFFFFFFu) {
    uint t = (u / S(nodes)) * S(total_nodes) + hp;
    f = AT(split_feature, t);
    dec = AT(node_decrease, t);
  }
  AT(out_feature, u) = f;
  AT(out_decrease, u) = dec;
}
#endif

#ifdef KERNEL_rf_feat_gather
// One invocation per (slot u, feature slot j), p = u·mf + j.
void main() {
  uint p;
  if (!tree_pos(p)) return;
  uint mf = S(mf);
  if (p >= S(slots) * mf) return;
  uint u = p / mf, j = p % mf;
  uint hp = AT(pos, u);
  uint f = 0u;
  if (hp != 0xFFFFFFFFu) {
    uint width = S(width);
    f = AT(heap_ids, ((u / S(nodes)) * width + (hp - (width - 1u))) * mf + j);
  }
  AT(out, p) = f;
}
#endif

// ---- prediction -------------------------------------------------------------
//
// A walk starts at the root and takes at most max_depth steps; at an internal
// node it goes left (2i + 1) when the row's value of the node's feature is
// strictly below the threshold and right (2i + 2) otherwise, NaN included. A
// feature index at or past d (a malformed imported forest) reads the value 0
// rather than outside the row.

#ifdef KERNEL_rf_predict_leaf
// out_leaf[t·q + r]: the node (index within tree t) where row r's walk ends.
void main() {
  uint pos;
  if (!tree_pos(pos)) return;
  uint q = S(q), d = S(d), tn = S(total_nodes);
  if (pos >= q * S(n_trees)) return;
  uint tree = pos / q, row = pos % q;
  uint node = 0u;
  for (uint level = 0u; level < S(max_depth); ++level) {
    uint slot = tree * tn + node;
    if (AT(is_leaf, slot) == 0u) {
      uint f = AT(split_feature, slot);
      F th = AT(threshold, slot);
      F v = f < d ? AT(x, row * d + f) : F(0);
      uint child = 2u * node + 2u;
      if (v < th) child = 2u * node + 1u;
      node = child;
    }
  }
  AT(out_leaf, pos) = node;
}
#endif

#ifdef KERNEL_rf_vote_class
// proba[r·nc + j] = (Σ_t leaf_dist[(t·total_nodes + leaf[t·q + r])·nc + j]) / n_trees,
// trees [t0, t1) of the sum in this launch.
void main() {
  uint r;
  if (!tree_pos(r)) return;
  uint q = S(q), nc = S(nc), tn = S(total_nodes), t0 = S(t0), t1 = S(t1);
  if (r >= q) return;
  bool last = t1 == S(n_trees);
  for (uint j = 0u; j < nc; ++j) {
    F s = t0 == 0u ? F(0) : AT(proba, r * nc + j);
    for (uint t = t0; t < t1; ++t) {
      uint l = AT(leaf, t * q + r);
      s = s + AT(leaf_dist, (t * tn + l) * nc + j);
    }
    AT(proba, r * nc + j) = last ? s / F(S(n_trees)) : s;
  }
}
#endif

#ifdef KERNEL_rf_mean_reg
// out[r] = (Σ_t leaf_value[t·total_nodes + leaf[t·q + r]]) / n_trees, trees
// [t0, t1) in this launch.
void main() {
  uint r;
  if (!tree_pos(r)) return;
  uint q = S(q), tn = S(total_nodes), t0 = S(t0), t1 = S(t1);
  if (r >= q) return;
  F s = t0 == 0u ? F(0) : AT(out, r);
  for (uint t = t0; t < t1; ++t) s = s + AT(leaf_value, t * tn + AT(leaf, t * q + r));
  AT(out, r) = t1 == S(n_trees) ? s / F(S(n_trees)) : s;
}
#endif

// The uniform walk (rf_pack_nodes, rf_pack_final, rf_predict_fused): every
// node packed as NODE_T (uvec2 for f32, uvec4 for f64) holding a feature (at
// most d; d reads the value 0) and a threshold's bits (f32: word 1; f64:
// words 2 and 3). A leaf is packed as (d, +inf), so a walk that reaches it
// goes left on every later step and ends, after exactly max_depth steps, on
// the leaf's leftmost descendant at depth max_depth; `final` holds, for every
// depth-max_depth slot, the payload of the first leaf on its root path (the
// slot's own when the path has none). The walk thus needs no leaf test and
// every invocation takes the same number of steps, and each reached payload
// is the one the leaf lookup finds.
#ifdef KERNEL_rf_pack_nodes
#if ZORV_F64
#define TREE_INF packDouble2x32(uvec2(0u, 0x7FF00000u))
#else
#define TREE_INF uintBitsToFloat(0x7F800000u)
#endif
void main() {
  uint p;
  if (!tree_pos(p)) return;
  if (p >= S(slots)) return;
  uint d = S(d);
  bool leaf = AT(is_leaf, p) != 0u;
  uint f = leaf ? d : min(AT(split_feature, p), d);
  F th = leaf ? TREE_INF : AT(threshold, p);
#if ZORV_F64
  uvec2 tb = unpackDouble2x32(th);
  AT(walk, p) = uvec4(f, 0u, tb.x, tb.y);
#else
  AT(walk, p) = uvec2(f, floatBitsToUint(th));
#endif
}
#endif

#ifdef KERNEL_rf_pack_final
// One invocation per (tree t, slot j of depth max_depth).
void main() {
  uint p;
  if (!tree_pos(p)) return;
  uint depth = S(max_depth), width = 1u << depth, nv = S(nv), tn = S(total_nodes);
  if (p >= S(n_trees) * width) return;
  uint t = p / width, h = (width - 1u) + p % width;
  uint at = h;
  for (uint k = 0u; k < depth; ++k) {
    uint a = ((h + 1u) >> (depth - k)) - 1u;
    if (AT(is_leaf, t * tn + a) != 0u) {
      at = a;
      break;
    }
  }
  uint src = (t * tn + at) * nv, dst = p * nv;
  for (uint c = 0u; c < nv; ++c) AT(final, dst + c) = AT(leaf_dist, src + c);
}
#endif

#ifdef KERNEL_rf_predict_fused
#include "tree_walk.glsl"

// One invocation per row: walks trees [t0, t1) over the packed nodes and adds
// each reached payload's NV values to NV running sums (tree order, in F),
// which the launch holding the last tree divides by n_trees: the same bits
// as rf_predict_leaf followed by rf_vote_class (or rf_mean_reg, NV = 1).
// Eight trees are walked side by side, so that their independent loads
// overlap; their payloads are still added in tree order.
void main() {
  uint r;
  if (!tree_pos(r)) return;
  uint q = S(q), d = S(d), tn = S(total_nodes), t0 = S(t0), t1 = S(t1), depth = S(max_depth);
  if (r >= q) return;
  uint xo = r * d, oo = r * uint(NV), width = 1u << depth, top = width - 1u;
  F acc[NV];
  for (uint c = 0u; c < uint(NV); ++c) acc[c] = t0 == 0u ? F(0) : AT(out, oo + c);
  uint t = t0;
  for (; t + 8u <= t1; t += 8u) {
    uint nd[8];
    walk_eight(t * tn, tn, xo, d, depth, nd);
    uint f = t * width - top;
    for (uint c = 0u; c < uint(NV); ++c) {
      F a = acc[c];
      [[unroll]] for (uint j = 0u; j < 8u; ++j) a = a + AT(final, (f + j * width + nd[j]) * uint(NV) + c);
      acc[c] = a;
    }
  }
  for (; t < t1; ++t) {
    uint node = 0u;
    for (uint level = 0u; level < depth; ++level) node = walk_step(t * tn, node, xo, d);
    uint lb = (t * width + (node - top)) * uint(NV);
    for (uint c = 0u; c < uint(NV); ++c) acc[c] = acc[c] + AT(final, lb + c);
  }
  bool last = t1 == S(n_trees);
  for (uint c = 0u; c < uint(NV); ++c) AT(out, oo + c) = last ? acc[c] / F(S(n_trees)) : acc[c];
}
#endif
