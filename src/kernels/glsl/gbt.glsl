// Gradient-boosting kernels: packed binning, raw scores and loss gradients,
// the gradient histograms and split search, the set-up and level partition of
// the k trees of one boosting iteration, and prediction.
//
// Training bins are packed four to a word: row r's word w holds the bins of
// features 4w … 4w + 3 in its bytes from the lowest (n_bins ≤ 256), so the
// histogram kernels read one word for four features and the rows of the
// packed matrix are wpr = ⌈d / 4⌉ words long (padding bytes 0).
//
// The level partition: The partition bodies are those of the forest
// (tree_partition.glsl) with the boosting differences: k trees per launch,
// heap slots shifted by `tree_base` (the model tree of the iteration's first
// tree), and the whole `binned_t` word compared with the split bin (boosting
// bins carry no class).

#define PART_BIN(w) (w)
#define PART_TREES S(k)
#define PART_TREE_BASE S(tree_base)
#include "tree_partition.glsl"

#ifdef KERNEL_gbt_init_partition
// order[g] = g mod n for g < k·n, and the root range [0, n) of each of the k
// trees (written by the first k invocations).
void main() {
  uint pos;
  if (!tree_pos(pos)) return;
  uint n = S(n), k = S(k);
  if (pos >= k * n) return;
  AT(order, pos) = pos % n;
  if (pos < k) {
    AT(ranges, 2u * pos) = 0u;
    AT(ranges, 2u * pos + 1u) = n;
  }
}
#endif

#ifdef KERNEL_gbt_bin_packed
// Word w of row r (one invocation per word): the bins of features 4w … 4w + 3
// of the row-major n × d matrix x, byte c holding feature 4w + c.
void main() {
  uint pos;
  if (!tree_pos(pos)) return;
  uint n = S(n), d = S(d), wpr = S(wpr);
  if (pos >= n * wpr) return;
  uint r = pos / wpr, f0 = (pos % wpr) * 4u;
  uint w = 0u;
  for (uint c = 0u; c < 4u; ++c) {
    uint f = f0 + c;
    if (f < d) w |= tree_bin(AT(x, r * d + f), f, S(nb_edges)) << (8u * c);
  }
  AT(out, pos) = w;
}
#endif

// ---- raw scores and gradients -----------------------------------------------
//
// Raw scores, gradients and hessians are n × k row-major (row r, column c at
// r·k + c); k is 1 for regression and two classes, the class count otherwise.

#if defined(KERNEL_gbt_grad_binary) || defined(KERNEL_gbt_row_sumexp) || defined(KERNEL_gbt_grad_multi) || \
    defined(KERNEL_gbt_proba_binary) || defined(KERNEL_gbt_proba_multi)
#include "zorv_math.glsl"
#endif

#ifdef KERNEL_gbt_init_raw
// raw[i] = baseline[i mod k] for i < n·k.
void main() {
  uint pos;
  if (!tree_pos(pos)) return;
  uint k = S(k);
  if (pos >= S(n) * k) return;
  AT(raw, pos) = AT(baseline, pos % k);
}
#endif

#ifdef KERNEL_gbt_grad_reg
// Squared error: g = raw·g_scale − y·g_scale, h = 1. g_scale is a power of
// two chosen by the trainer so that no sum of gradients, nor its square,
// overflows; the products are exact, so g is (raw − y)·g_scale rounded once.
void main() {
  uint pos;
  if (!tree_pos(pos)) return;
  if (pos >= S(n)) return;
  F c = S(g_scale);
  AT(g, pos) = AT(raw, pos) * c - AT(y, pos) * c;
  AT(h, pos) = F(1);
}
#endif

// The tree arrays' init and re-layout (tree_model.glsl): boosting's payload
// is one leaf value a slot, −0 (from its bits, whatever the compiler makes of
// a negated constant) in an empty leaf.
#define MODEL_DECREASE 0
#if ZORV_F64
#define MODEL_LEAF_EMPTY packDouble2x32(uvec2(0u, 0x80000000u))
#else
#define MODEL_LEAF_EMPTY uintBitsToFloat(0x80000000u)
#endif
#include "tree_model.glsl"

#ifdef KERNEL_gbt_grad_binary
// Logistic: p = 1 / (1 + e^(−raw)), g = p − y, h = p·(1 − p).
void main() {
  uint pos;
  if (!tree_pos(pos)) return;
  if (pos >= S(n)) return;
  precise F s = F(1) + zexp(-AT(raw, pos));
  precise F p = F(1) / s;
  AT(g, pos) = p - AT(y, pos);
  precise F q = F(1) - p;
  precise F hh = p * q;
  AT(h, pos) = hh;
}
#endif

#ifdef KERNEL_gbt_row_max
// row_max[r]: the first strict maximum of the row's k scores, from column 0
// (a NaN in column 0 stays; later NaNs are skipped).
void main() {
  uint r;
  if (!tree_pos(r)) return;
  if (r >= S(n)) return;
  uint k = S(k), base = r * k;
  F m = AT(raw, base);
  for (uint c = 1u; c < k; ++c) {
    F v = AT(raw, base + c);
    if (v > m) m = v;
  }
  AT(row_max, r) = m;
}
#endif

#ifdef KERNEL_gbt_row_sumexp
// row_sumexp[r] = Σ_c e^(raw[r·k + c] − row_max[r]), columns in order from 0.
void main() {
  uint r;
  if (!tree_pos(r)) return;
  if (r >= S(n)) return;
  uint k = S(k), base = r * k;
  F mx = AT(row_max, r);
  F s = F(0);
  for (uint c = 0u; c < k; ++c) {
    precise F d = AT(raw, base + c) - mx;
    precise F a = s + zexp(d);
    s = a;
  }
  AT(row_sumexp, r) = s;
}
#endif

#ifdef KERNEL_gbt_grad_multi
// Softmax: p = e^(raw − row_max) / row_sumexp, g = p − [y = c], h = p·(1 − p).
void main() {
  uint pos;
  if (!tree_pos(pos)) return;
  uint k = S(k);
  if (pos >= S(n) * k) return;
  uint r = pos / k, c = pos % k;
  precise F d = AT(raw, pos) - AT(row_max, r);
  precise F p = zexp(d) / AT(row_sumexp, r);
  F t = AT(y_idx, r) == c ? F(1) : F(0);
  AT(g, pos) = p - t;
  precise F q = F(1) - p;
  precise F hh = p * q;
  AT(h, pos) = hh;
}
#endif

#ifdef KERNEL_gbt_update_raw
// raw[r·k + c] += the leaf value that row r reaches on its packed bins in tree
// tree_base + c (left when the bin is at most split_bin); exactly max_depth
// steps, a walk that meets a leaf staying on it.
void main() {
  uint p;
  if (!tree_pos(p)) return;
  uint k = S(k);
  if (p >= S(n) * k) return;
  uint i = p / k, c = p % k;
  uint base = (S(tree_base) + c) * S(total_nodes);
  uint node = 0u;
  for (uint depth = 0u; depth < S(max_depth); ++depth) {
    uint s = base + node;
    if (AT(is_leaf, s) == 0u) {
      uint child = 2u * node + 2u;
      uint f = AT(split_feature, s);
      uint bin = (AT(binned, i * S(wpr) + f / 4u) >> (8u * (f % 4u))) & 0xFFu;
      if (bin <= AT(split_bin, s)) child = 2u * node + 1u;
      node = child;
    }
  }
  AT(raw, p) = AT(raw, p) + AT(leaf_value, base + node);
}
#endif

// ---- histograms ----------------------------------------------------------------
//
// A level histogram of c gathered nodes of each of the k trees: per column
// (tree t, node j, feature f), col = (t·c + j)·d + f, nb bins of three
// channels at (col·nb + bin)·3 + ch: 0 the row count, 1 the gradient sum, 2
// the hessian sum. Gathered node j is level position node_base + j·node_stride.

#if defined(KERNEL_gbt_hist) || defined(KERNEL_gbt_hist_finish)
// Whether the right child (level index s + 1) of the sibling pair whose left
// child is s has fewer rows than the left (the left is taken on ties).
bool smaller_right(uint s) {
  return AT(ranges, 2u * s + 3u) - AT(ranges, 2u * s + 2u) < AT(ranges, 2u * s + 1u) - AT(ranges, 2u * s);
}
#endif

#ifdef KERNEL_gbt_hist
// Invocation i = (node·n_blocks + r)·wpr + w: word w (features 4w … 4w + 3)
// of row block r of gathered node `node` = t·c + j (with `smaller` = 1, node
// j of a pairs gather — node_base 0, stride 2 — is the child of pair j with
// fewer rows). Its partials, one (count, g, h, 0) vector per bin, sit at
// (col·n_blocks + r)·nb for the block's columns col = node·d + f, so every
// column's blocks follow each other. Block r covers positions
// [start + ⌊r·len / n_blocks⌋, start + ⌊(r + 1)·len / n_blocks⌋) of the node's
// range; this launch adds share `part` of `parts` equal shares of the block's
// positions in ascending order, starting from zero when `clear` is 1 and from
// the partials an earlier launch left otherwise. No atomics: each invocation
// owns its partials.
//
// With GBT_LANES > 0 the invocation sums in workgroup memory (GBT_LANES
// invocations a workgroup, four slots of nb vectors each; a padding byte of
// the last word feeds a slot that is never stored) and stores its partials at
// the end; otherwise it adds into the partials in place.
#if ZORV_F64
#define GBT_HV dvec4
#else
#define GBT_HV vec4
#endif
#if GBT_LANES > 0
shared GBT_HV gbt_sh[GBT_LANES * 4 * GBT_NB];
#endif
void main() {
  uint pos;
  if (!tree_pos(pos)) return;
  uint d = S(d), nb = S(nb), k = S(k), chunk = S(nodes_chunk), nbk = S(n_blocks), wpr = S(wpr);
  if (pos >= ((k * chunk) * nbk) * wpr) return;
  uint w = pos % wpr, q = pos / wpr;
  uint r = q % nbk, node = q / nbk;
  uint j = node % chunk, t = node / chunk;
  uint nf = min(d - 4u * w, 4u);
  // The partials of feature 4w + c start at gb + c·gs.
  uint gs = nbk * nb;
  uint gb = ((node * d + 4u * w) * nbk + r) * nb;
  bool clear = S(clear) == 1u;
  uint s = (t * S(nodes_total) + S(node_base)) + j * S(node_stride);
  if (S(smaller) == 1u && smaller_right(s)) s += 1u;
  uint start = AT(ranges, 2u * s), len = AT(ranges, 2u * s + 1u) - start;
  uint lo = start + block_offset(r, len, nbk);
  uint hi = start + block_offset(r + 1u, len, nbk);
  uint a = lo + block_offset(S(part), hi - lo, S(parts)), b = lo + block_offset(S(part) + 1u, hi - lo, S(parts));
  uint ob = t * S(n);
#if GBT_LANES > 0
  uint sb = gl_LocalInvocationID.x * (4u * nb);
  for (uint c = 0u; c < 4u; ++c)
    for (uint e = 0u; e < nb; ++e)
      gbt_sh[sb + c * nb + e] = (clear || c >= nf) ? GBT_HV(0) : AT(hist_part, gb + c * gs + e);
  uint s1 = sb + nb, s2 = sb + 2u * nb, s3 = sb + 3u * nb;
  for (uint i = a; i < b; ++i) {
    uint row = AT(order, ob + i);
    GBT_HV v = GBT_HV(F(1), AT(g, row * k + t), AT(h, row * k + t), F(0));
    uint word = AT(binned, row * wpr + w);
    uint x0 = sb + (word & 0xFFu), x1 = s1 + ((word >> 8) & 0xFFu);
    uint x2 = s2 + ((word >> 16) & 0xFFu), x3 = s3 + (word >> 24);
    gbt_sh[x0] = gbt_sh[x0] + v;
    gbt_sh[x1] = gbt_sh[x1] + v;
    gbt_sh[x2] = gbt_sh[x2] + v;
    gbt_sh[x3] = gbt_sh[x3] + v;
  }
  for (uint c = 0u; c < nf; ++c)
    for (uint e = 0u; e < nb; ++e) AT(hist_part, gb + c * gs + e) = gbt_sh[sb + c * nb + e];
#else
  if (clear)
    for (uint c = 0u; c < nf; ++c)
      for (uint e = 0u; e < nb; ++e) AT(hist_part, gb + c * gs + e) = GBT_HV(0);
  for (uint i = a; i < b; ++i) {
    uint row = AT(order, ob + i);
    GBT_HV v = GBT_HV(F(1), AT(g, row * k + t), AT(h, row * k + t), F(0));
    uint word = AT(binned, row * wpr + w);
    for (uint c = 0u; c < nf; ++c) {
      uint x = gb + c * gs + ((word >> (8u * c)) & 0xFFu);
      AT(hist_part, x) = AT(hist_part, x) + v;
    }
  }
#endif
}
#endif

#ifdef KERNEL_gbt_hist_finish
// The cumulative histograms of a gather from its row-block partials: one
// invocation per (tree t, gathered node j, feature f, channel ch); for every
// bin in [e0, e1) the bin's partials are summed over the blocks in ascending
// order from 0 and added to the running sum over the bins (resumed from bin
// e0 − 1 when e0 > 0), which is the output.
//
// pairs = 0: the output holds the c gathered nodes, column (t·c + j)·d + f.
// pairs = 1: gathered node j is the child with fewer rows of sibling pair j
// (slots 2j, 2j + 1 of the level; the left on ties, by `ranges`) and the
// output holds the 2c slots of the level (slot 2j, 2j + 1 of tree t at
// t·2c + …): the gathered child gets the sums, its sibling the parent's
// histogram minus them. The parent is slot p of the parent level's
// histogram (column (t·parent_nodes + p)·d + f), p = pair_parent[t·pair_stride
// + j] when `mapped` is 1, else j. A pair without rows (below a leaf, or no node)
// is left unwritten: no later kernel reads it.
// Layout [column][bin][channel], channels count, g, h.
void main() {
  uint pos;
  if (!tree_pos(pos)) return;
  uint nb = S(nb), d = S(d), c = S(nodes), nbk = S(n_blocks);
  if (pos >= ((S(k) * c) * d) * 3u) return;
  uint ch = pos % 3u, col = pos / 3u;
  uint f = col % d, q = col / d;
  uint j = q % c, t = q / c;
  uint out_col = col, other_col = 0u, parent_col = 0u;
  bool pairs = S(pairs) == 1u;
  if (pairs) {
    uint pl = t * (2u * c) + 2u * j;
    if (AT(ranges, 2u * pl + 1u) == AT(ranges, 2u * pl)) return;
    uint small = smaller_right(pl) ? pl + 1u : pl;
    out_col = small * d + f;
    other_col = (2u * pl + 1u - small) * d + f;
    uint p = S(mapped) == 1u ? AT(pair_parent, t * S(pair_stride) + j) : j;
    parent_col = (t * S(parent_nodes) + p) * d + f;
  }
  uint e0 = S(e0);
  F run = e0 > 0u ? AT(hist, (out_col * nb + e0 - 1u) * 3u + ch) : F(0);
  for (uint e = e0; e < S(e1); ++e) {
    F acc = F(0);
    for (uint r = 0u; r < nbk; ++r) acc = acc + AT(hist_part, (col * nbk + r) * nb + e)[ch];
    run = run + acc;
    AT(hist, (out_col * nb + e) * 3u + ch) = run;
    if (pairs) AT(hist, (other_col * nb + e) * 3u + ch) = AT(parent_hist, (parent_col * nb + e) * 3u + ch) - run;
  }
}
#endif

// ---- split search --------------------------------------------------------------

// 1e-15 rounded to single precision, the same value in both widths.
#define GBT_EPS F(1e-15)

#ifdef KERNEL_gbt_split_scores
// One invocation per (node slot, feature) of the launch, slot·d + f: the gain
// of every candidate b < nb − 1 (bins ≤ b left, the rest right),
// G_L²/(H_L + l2 + ε) + G_R²/(H_R + l2 + ε) − P (P = G²/(H + l2 + ε) of the
// node's totals below the root, 0 on the root level), or −1 when a side has
// fewer than min_leaf rows or less than min_hessian hessian; the first strict
// maximum from −1 and its bin go to feat_val / feat_bin (−1 and 0 when no
// candidate passes).
void main() {
  uint nf;
  if (!tree_pos(nf)) return;
  uint d = S(d), nb = S(nb), m = nb - 1u;
  if (nf >= (S(k) * S(nodes_chunk)) * d) return;
  uint slot = nf / d;
  uint base = nf * (nb * 3u);
  uint tot = (slot * d) * (nb * 3u) + m * 3u;
  F nt = AT(hist, tot), gt = AT(hist, tot + 1u), ht = AT(hist, tot + 2u);
  F l2 = S(l2);
  F parent = F(0);
  if (S(root_level) == 0u) {
    precise F g2 = gt * gt;
    precise F den = (ht + l2) + GBT_EPS;
    parent = g2 / den;
  }
  F best = F(-1);
  uint bb = 0u;
  for (uint b = 0u; b < m; ++b) {
    F nl = AT(hist, base + b * 3u), gl = AT(hist, base + b * 3u + 1u), hl = AT(hist, base + b * 3u + 2u);
    F nr = nt - nl, gr = gt - gl, hr = ht - hl;
    F score = F(-1);
    if (nl >= S(min_leaf) && nr >= S(min_leaf) && hl >= S(min_hessian) && hr >= S(min_hessian)) {
      precise F l2g = gl * gl;
      precise F r2g = gr * gr;
      precise F dl = (hl + l2) + GBT_EPS;
      precise F dr = (hr + l2) + GBT_EPS;
      precise F left = l2g / dl;
      precise F right = r2g / dr;
      precise F sc = (left + right) - parent;
      score = sc;
    }
    if (score > best) {
      best = score;
      bb = b;
    }
  }
  AT(feat_val, nf) = best;
  AT(feat_bin, nf) = bb;
}
#endif

#ifdef KERNEL_gbt_best_split
// Node slot p = t·nodes_chunk + j (tree t of the iteration, slot node_base + j
// of the level's `nodes` slots a tree) at tree slot
// s = (tree_base + t)·total_nodes + pos[t·nodes + node_base + j]: the first
// strict maximum of its candidates in feature-major order from −1, from the
// features' own first maxima (a launch scans features [k0, k1); one that
// stops before the last keeps the running best in best_val / best_idx, index
// f·(nb − 1) + b), its leaf value −lr·G/(H + l2 + ε)·leaf_scale from the
// node's totals (leaf_scale undoes the gradients' g_scale), and its split
// (feature, bin, cut point) or its leaf entries. A slot without a node
// writes nothing (the trainer fills the model with empty leaves first).
void main() {
  uint p;
  if (!tree_pos(p)) return;
  uint chunk = S(nodes_chunk);
  if (p >= S(k) * chunk) return;
  uint d = S(d), nb = S(nb), m = nb - 1u;
  uint t = p / chunk, j = p % chunk;
  uint hp = AT(pos, t * S(nodes) + S(node_base) + j);
  if (hp == 0xFFFFFFFFu) return;
  uint s = (S(tree_base) + t) * S(total_nodes) + hp;
  F best = F(-1);
  uint bi = 0u;
  if (S(k0) > 0u) {
    best = AT(best_val, p);
    bi = AT(best_idx, p);
  }
  for (uint f = S(k0); f < S(k1); ++f) {
    F v = AT(feat_val, p * d + f);
    if (v > best) {
      best = v;
      bi = f * m + AT(feat_bin, p * d + f);
    }
  }
  if (S(k1) < d) {
    AT(best_val, p) = best;
    AT(best_idx, p) = bi;
    return;
  }
  uint h = (p * d) * (nb * 3u) + m * 3u;
  F G = AT(hist, h + 1u), H = AT(hist, h + 2u);
  precise F num = (-S(lr)) * G;
  precise F den = (H + S(l2)) + GBT_EPS;
  precise F q = num / den;
  precise F lv = q * S(leaf_scale);
  AT(leaf_value, s) = lv;
  uint leaf = 0u;
  if (S(force_leaf) == 1u) leaf = 1u;
  if (best <= F(0)) leaf = 1u;
  AT(is_leaf, s) = leaf;
  if (leaf == 0u) {
    uint f = bi / m, b = bi % m;
    AT(split_feature, s) = f;
    AT(split_bin, s) = b;
    AT(threshold, s) = AT(edges, f * m + b);
  } else {
    AT(split_feature, s) = 0xFFFFFFFFu;
    AT(split_bin, s) = 0u;
    AT(threshold, s) = F(0);
  }
}
#endif

#ifdef KERNEL_gbt_leaf_raw
// Rows reaching a leaf of the level get its leaf value added to their raw
// score: invocation p = u·bcount + b (slot u = t·nodes + i of the level, row
// block b as in the partition) adds leaf_value of the node's heap slot
// (pos[u]) to raw[row·k + t] for the block's rows when the node is a leaf (a
// split node's rows go on to the next level); this launch takes share `part`
// of `parts` equal shares of the block. Over the levels of an iteration every
// row gets the value of the one leaf it reaches, once.
void main() {
  uint p;
  if (!tree_pos(p)) return;
  uint nodes = S(nodes), k = S(k), bcount = S(bcount);
  if (p >= (k * nodes) * bcount) return;
  uint u = p / bcount, b = p % bcount;
  uint t = u / nodes;
  uint hp = AT(pos, u);
  if (hp == 0xFFFFFFFFu) return;
  uint slot = (S(tree_base) + t) * S(total_nodes) + hp;
  if (AT(is_leaf, slot) == 0u) return;
  uint s = AT(ranges, 2u * u), e = AT(ranges, 2u * u + 1u);
  uint chunk = ((e - s) + bcount - 1u) / bcount;
  uint lo = s + b * chunk, hi = min(lo + chunk, e);
  uint len = hi > lo ? hi - lo : 0u;
  uint a = lo + block_offset(S(part), len, S(parts)), z = lo + block_offset(S(part) + 1u, len, S(parts));
  F v = AT(leaf_value, slot);
  uint ob = t * S(n);
  for (uint q = a; q < z; ++q) {
    uint i = AT(order, ob + q) * k + t;
    AT(raw, i) = AT(raw, i) + v;
  }
}
#endif

// ---- prediction ------------------------------------------------------------------

#if defined(KERNEL_gbt_predict_fused) || defined(KERNEL_gbt_predict_walk)
// Invocation pos: iteration block b = pos / (q·k), class m, row r (rows
// fastest). It walks, on the row's raw values, the trees it·k + m of the
// iterations it of its block (left when the value is strictly below the
// threshold, right otherwise, NaN included; at most max_depth descents, a
// leaf ending the walk) and adds the reached leaf values in increasing it,
// block 0 starting from baseline[m]. This launch walks the block's
// iterations [i0, i1) (relative to the block's start); a launch that does not
// start at 0 resumes from the partial sum an earlier launch left in `out`.
//
// The invocation's share: its iterations [it, stop), class m, output slot
// o, row offset xo and starting sum; false past the work.
bool raw_walk_share(out uint it, out uint stop, out uint m, out uint o, out uint xo, out F acc) {
  uint pos;
  it = 0u;
  stop = 0u;
  m = 0u;
  o = 0u;
  xo = 0u;
  acc = F(0);
  if (!tree_pos(pos)) return false;
  uint q = S(q), k = S(k), qk = q * k;
  if (pos >= qk * S(n_blocks)) return false;
  uint b = pos / qk, rest = pos % qk;
  m = rest / q;
  uint r = rest % q;
  uint ipb = S(iters_per_block);
  uint start = b * ipb;
  uint end = min(start + ipb, S(n_iters));
  it = start + S(i0);
  stop = min(start + S(i1), end);
  o = b * qk + r * k + m;
  if (S(i0) > 0u) acc = AT(out, o);
  else acc = b == 0u ? AT(baseline, m) : F(0);
  xo = r * S(d);
  return true;
}
#endif

#ifdef KERNEL_gbt_predict_fused
// The walk over the tree arrays.
void main() {
  uint it, stop, m, o, xo;
  F acc;
  if (!raw_walk_share(it, stop, m, o, xo, acc)) return;
  uint k = S(k), tn = S(total_nodes);
  for (; it < stop; ++it) {
    uint base = (it * k + m) * tn;
    uint node = 0u;
    for (uint depth = 0u; depth < S(max_depth); ++depth) {
      uint slot = base + node;
      if (AT(is_leaf, slot) != 0u) break;
      node = AT(x, xo + AT(split_feature, slot)) < AT(threshold, slot) ? 2u * node + 1u : 2u * node + 2u;
    }
    acc = acc + AT(leaf_value, base + node);
  }
  AT(out, o) = acc;
}
#endif

#ifdef KERNEL_gbt_predict_walk
#include "tree_walk.glsl"

// The same walk over the packed uniform-walk layout of the model's trees
// (tree_walk.glsl; `final` holds the leaf value each depth-max_depth slot's
// walk stands for): the same bits. Eight iterations' trees are walked side
// by side; their leaf values are still added one by one in increasing
// iteration.
void main() {
  uint it, stop, m, o, xo;
  F acc;
  if (!raw_walk_share(it, stop, m, o, xo, acc)) return;
  uint k = S(k), d = S(d), tn = S(total_nodes), depth = S(max_depth);
  uint width = 1u << depth, top = width - 1u;
  // Tree it·k + m starts at walk slot (it·k + m)·tn and at final slot
  // (it·k + m)·width; consecutive iterations are k trees apart.
  uint fs = k * width;
  for (; it + 8u <= stop; it += 8u) {
    uint nd[8];
    walk_eight((it * k + m) * tn, k * tn, xo, d, depth, nd);
    uint f = (it * k + m) * width - top;
    [[unroll]] for (uint j = 0u; j < 8u; ++j) acc = acc + AT(final, f + j * fs + nd[j]);
  }
  for (; it < stop; ++it) {
    uint t = it * k + m, node = 0u;
    for (uint level = 0u; level < depth; ++level) node = walk_step(t * tn, node, xo, d);
    acc = acc + AT(final, t * width + (node - top));
  }
  AT(out, o) = acc;
}
#endif

#ifdef KERNEL_gbt_sum_partials
// raw_out[i] = Σ_b partials[b·qk + i], blocks in ascending order from 0.
void main() {
  uint pos;
  if (!tree_pos(pos)) return;
  uint qk = S(qk);
  if (pos >= qk) return;
  F acc = F(0);
  for (uint b = 0u; b < S(n_blocks); ++b) acc = acc + AT(partials, b * qk + pos);
  AT(raw_out, pos) = acc;
}
#endif

#ifdef KERNEL_gbt_proba_binary
// proba[2r] = 1 − p, proba[2r + 1] = p, p = 1 / (1 + e^(−raw[r])).
void main() {
  uint pos;
  if (!tree_pos(pos)) return;
  if (pos >= S(q)) return;
  precise F s = F(1) + zexp(-AT(raw, pos));
  precise F p = F(1) / s;
  precise F c0 = F(1) - p;
  AT(proba, 2u * pos) = c0;
  AT(proba, 2u * pos + 1u) = p;
}
#endif

#ifdef KERNEL_gbt_proba_multi
// proba[i] = e^(raw[i] − row_max[r]) / row_sumexp[r], r = i / k.
void main() {
  uint pos;
  if (!tree_pos(pos)) return;
  uint k = S(k);
  if (pos >= S(q) * k) return;
  uint r = pos / k;
  precise F d = AT(raw, pos) - AT(row_max, r);
  precise F p = zexp(d) / AT(row_sumexp, r);
  AT(proba, pos) = p;
}
#endif
