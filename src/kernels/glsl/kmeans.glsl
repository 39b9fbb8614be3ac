// k-means assignment kernels: squared distances from data rows to centres
// (one or four centres per invocation), the nearest centre of every row, the
// per-row inertia terms, row squared norms, the k-means++ running minimum
// distance and row gathering.
//
// Every kernel takes one work item per invocation at its flat position
// p = (wg.y · num_wg.x + wg.x) · width + local index over a folded 1-D grid
// and does nothing at or past its work count. Positions that would pass
// 2^32 − 1 are dropped before they are formed, so a grid larger than the
// work never wraps back onto a working position.
//
// Every sum is sequential in the kernel's own F, from 0, over the features in
// ascending order: ((0 + t(0)) + t(1)) + … + t(d − 1), each term rounded
// before its addition. Loops whose length the caller sets (features, centres)
// run over the range [j0, j1) of one launch: a launch with j0 > 0 resumes from
// the partial result an earlier launch left in the output, so a long loop
// split over consecutive ranges gives the same bits as one pass, and no
// invocation runs more loop iterations than the device allows.
//
// NaN ordering (argmin_dist_rows, kmeanspp_mind2): a NaN distance ranks after
// every number. A row takes its smallest non-NaN distance, the lowest centre
// index among equal ones; only a row whose distances are all NaN keeps the
// first one (label 0, distance NaN). The result therefore never depends on
// where a NaN centre sits in the centre order.

bool km_pos(out uint pos) {
  uint wg = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint l = gl_LocalInvocationID.x;
  if (wg > (0xFFFFFFFFu - l) / gl_WorkGroupSize.x) return false;
  pos = wg * gl_WorkGroupSize.x + l;
  return true;
}

#ifdef KERNEL_dist_direct_2d
// One invocation per (row, centre) pair: dmat[r·k + q] = Σ_j (x[r·d + j] − centers[q·d + j])².
void main() {
  uint pos;
  if (!km_pos(pos)) return;
  uint n = S(n), d = S(d), k = S(k), j0 = S(j0), j1 = S(j1);
  if (pos >= n * k) return;
  uint r = pos / k, q = pos - r * k;
  uint xo = BASE(x) + r * d, co = BASE(centers) + q * d;
  F acc = j0 == 0u ? F(0) : AT(dmat, pos);
  for (uint j = j0; j < j1; ++j) {
    precise F t = RAW(x, xo + j) - RAW(centers, co + j);
    precise F s = acc + t * t;
    acc = s;
  }
  AT(dmat, pos) = acc;
}
#endif

#ifdef KERNEL_dist_direct_2d_c4
// One invocation per row and group of four consecutive centres q0 … q0 + 3
// (those below k): every feature of the row is read once for the group. Only
// the last group of a row, when k is not a multiple of 4, takes the tail loop
// with its per-feature existence tests. Per (row, centre) the terms and their
// order are those of dist_direct_2d, so both kernels give the same bits.
void main() {
  uint pos;
  if (!km_pos(pos)) return;
  uint n = S(n), d = S(d), k = S(k), j0 = S(j0), j1 = S(j1);
  uint g = (k + 3u) / 4u;
  if (pos >= n * g) return;
  uint r = pos / g, grp = pos - r * g;
  uint q0 = 4u * grp;
  uint xo = BASE(x) + r * d, co = BASE(centers) + q0 * d;
  uint base = r * k + q0;
  bool full = q0 + 4u <= k;
  bool has1 = q0 + 1u < k, has2 = q0 + 2u < k, has3 = q0 + 3u < k;
  F s0 = F(0), s1 = F(0), s2 = F(0), s3 = F(0);
  if (j0 != 0u) {
    s0 = AT(dmat, base);
    if (has1) s1 = AT(dmat, base + 1u);
    if (has2) s2 = AT(dmat, base + 2u);
    if (has3) s3 = AT(dmat, base + 3u);
  }
  if (full) {
    uint c1 = co + d, c2 = co + 2u * d, c3 = co + 3u * d;
    for (uint j = j0; j < j1; ++j) {
      F a = RAW(x, xo + j);
      precise F t0 = a - RAW(centers, co + j);
      precise F u0 = s0 + t0 * t0;
      s0 = u0;
      precise F t1 = a - RAW(centers, c1 + j);
      precise F u1 = s1 + t1 * t1;
      s1 = u1;
      precise F t2 = a - RAW(centers, c2 + j);
      precise F u2 = s2 + t2 * t2;
      s2 = u2;
      precise F t3 = a - RAW(centers, c3 + j);
      precise F u3 = s3 + t3 * t3;
      s3 = u3;
    }
  } else {
    uint c1 = co + d, c2 = co + 2u * d;
    for (uint j = j0; j < j1; ++j) {
      F a = RAW(x, xo + j);
      precise F t0 = a - RAW(centers, co + j);
      precise F u0 = s0 + t0 * t0;
      s0 = u0;
      if (has1) {
        precise F t1 = a - RAW(centers, c1 + j);
        precise F u1 = s1 + t1 * t1;
        s1 = u1;
      }
      if (has2) {
        precise F t2 = a - RAW(centers, c2 + j);
        precise F u2 = s2 + t2 * t2;
        s2 = u2;
      }
    }
  }
  AT(dmat, base) = s0;
  if (has1) AT(dmat, base + 1u) = s1;
  if (has2) AT(dmat, base + 2u) = s2;
  if (has3) AT(dmat, base + 3u) = s3;
}
#endif

#ifdef KERNEL_argmin_dist_rows
// One invocation per row of the n × k matrix dmat: labels[p] is the index of
// the row's smallest entry (lowest index among equal ones; NaN ranks last,
// see the top of the file) and dist[p] that entry. A launch scans the columns
// [j0, j1); with j0 > 0 it resumes from the label and distance an earlier
// launch stored. k = 0 gives label 0 and distance 0.
void main() {
  uint pos;
  if (!km_pos(pos)) return;
  uint n = S(n), k = S(k), j0 = S(j0), j1 = S(j1);
  if (pos >= n) return;
  uint base = BASE(dmat) + pos * k;
  F best = F(0);
  uint bi = 0u;
  if (j0 != 0u) {
    best = AT(dist, pos);
    bi = AT(labels, pos);
  }
  for (uint j = j0; j < j1; ++j) {
    F v = RAW(dmat, base + j);
    if (j == 0u) {
      best = v;
    } else if (v < best || (isnan(best) && !isnan(v))) {
      best = v;
      bi = j;
    }
  }
  AT(labels, pos) = bi;
  AT(dist, pos) = best;
}
#endif

#ifdef KERNEL_inertia_rows
// One invocation per data row: out[p] = Σ_j (x[p·d + j] − centers[labels[p]·d + j])²,
// the same terms in the same order as dist_direct_2d for that centre. The
// centre reads are checked: a label past the centre rows reads zeros instead
// of memory outside the binding.
void main() {
  uint pos;
  if (!km_pos(pos)) return;
  uint n = S(n), d = S(d), j0 = S(j0), j1 = S(j1);
  if (pos >= n) return;
  uint xo = BASE(x) + pos * d, co = AT(labels, pos) * d;
  uint cb = BASE(centers), clen = LEN(centers);
  F acc = j0 == 0u ? F(0) : AT(out, pos);
  for (uint j = j0; j < j1; ++j) {
    F c = co + j < clen ? RAW(centers, cb + co + j) : F(0);
    precise F t = RAW(x, xo + j) - c;
    precise F s = acc + t * t;
    acc = s;
  }
  AT(out, pos) = acc;
}
#endif

#ifdef KERNEL_row_sqnorm
// One invocation per row: out[p] = Σ_j x[p·d + j]².
void main() {
  uint pos;
  if (!km_pos(pos)) return;
  uint n = S(n), d = S(d), j0 = S(j0), j1 = S(j1);
  if (pos >= n) return;
  uint base = BASE(x) + pos * d;
  F acc = j0 == 0u ? F(0) : AT(out, pos);
  for (uint j = j0; j < j1; ++j) {
    F v = RAW(x, base + j);
    precise F s = acc + v * v;
    acc = s;
  }
  AT(out, pos) = acc;
}
#endif

#ifdef KERNEL_kmeanspp_mind2
// One invocation per data row p of the launch's rows [row0, n) (the rows of
// x past n are not touched; row0 and n are absolute, so that the centre row
// may lie anywhere in x): s = Σ_j (x[p·d + j] − x[center_idx·d + j])²;
// first = 1 stores s in min_d2[p], any other value stores it only where it
// ranks before the stored value (strictly smaller, or the stored value is NaN
// and s is not). A launch adds the features [j0, j1) to the partial sum in
// part[p] (from 0 when j0 = 0); only the launch with j1 = d compares and
// stores, the others leave the partial sum in part. part is not touched
// when one launch covers every feature. Reads of the centre row past x give
// zeros.
//
// With the compile-time options D (= d), SG (a subgroup width) and V (1, or 4
// when the rows are read as 4-wide vectors XV), the feature loop is unrolled
// and the centre row is loaded SG elements at a time, one per lane, and
// handed round by subgroup broadcasts (the same sums: one launch covers every
// feature). Every invocation of a working workgroup then runs the whole body
// (rows past n read row n − 1 and store nothing). x is typed by the option XV
// (F on the plain path).
void km_mind2_store(uint pos, F acc) {
  if (S(first) == 1u) {
    AT(min_d2, pos) = acc;
  } else {
    F m = AT(min_d2, pos);
    if (acc < m || (isnan(m) && !isnan(acc))) AT(min_d2, pos) = acc;
  }
}
void main() {
#ifdef D
  const uint DV = D / V;
  uint wg = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint n = S(n), row0 = S(row0);
  uint rows = n - row0;
  uint groups = rows / gl_WorkGroupSize.x + (rows % gl_WorkGroupSize.x != 0u ? 1u : 0u);
  if (wg >= groups) return;
  uint pos = row0 + wg * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  uint lane = gl_SubgroupInvocationID;
  uint xb = BASE(x), last = LEN(x) - 1u;
  uint xo = xb + min(pos, n - 1u) * DV, co = S(center_idx) * DV;
  F acc = F(0);
  [[unroll]] for (uint j0 = 0u; j0 < DV; j0 += SG) {
    XV cl = RAW(x, xb + min(co + min(j0 + lane, DV - 1u), last));
    [[unroll]] for (uint jj = 0u; jj < SG; ++jj) {
      if (j0 + jj < DV) {
        XV c = subgroupBroadcast(cl, jj);
        XV v = RAW(x, xo + j0 + jj);
#if V == 4
        [[unroll]] for (uint e = 0u; e < 4u; ++e) {
          precise F t = v[e] - c[e];
          precise F s = acc + t * t;
          acc = s;
        }
#else
        precise F t = v - c;
        precise F s = acc + t * t;
        acc = s;
#endif
      }
    }
  }
  if (pos < n) km_mind2_store(pos, acc);
#else
  uint pos;
  if (!km_pos(pos)) return;
  uint n = S(n), d = S(d), j0 = S(j0), j1 = S(j1);
  if (pos >= n - S(row0)) return;
  pos += S(row0);
  uint xb = BASE(x), xlen = LEN(x);
  uint xo = xb + pos * d, co = S(center_idx) * d;
  F acc = j0 == 0u ? F(0) : AT(part, pos);
  for (uint j = j0; j < j1; ++j) {
    F c = co + j < xlen ? RAW(x, xb + co + j) : F(0);
    precise F t = RAW(x, xo + j) - c;
    precise F s = acc + t * t;
    acc = s;
  }
  if (j1 < d) {
    AT(part, pos) = acc;
    return;
  }
  km_mind2_store(pos, acc);
#endif
}
#endif

#ifdef KERNEL_gather_rows_idx
// One invocation per output element: out[p] = x[idx[p / d]·d + p mod d], so
// out row r is source row idx[r]. The source read is checked: an index past
// the source rows gives zeros instead of memory outside the binding.
void main() {
  uint pos;
  if (!km_pos(pos)) return;
  uint d = S(d), k = S(k);
  if (pos >= k * d) return;
  uint r = pos / d, j = pos - r * d;
  AT(out, pos) = LOAD(x, AT(idx, r) * d + j);
}
#endif

// ---------------------------------------------------------------------------
// Fused nearest-centre assignment.

#ifdef KERNEL_assign_rows_fused
// The nearest centre of every row without a distance matrix: labels[r] and
// dist[r] as argmin_dist_rows gives them on the matrix of dist_direct_2d
// (each distance the same sequential sum of (x − c)² over the features, the
// same tie and NaN rules), so the three kernels agree bit for bit.
//
// Compile-time options: D (the feature count), R (rows per invocation), SG
// (the subgroup width the broadcasts use, at most the device's). Each
// invocation keeps its R rows in registers; for every centre the subgroup
// loads SG features at a time, one per lane, and hands each to every lane by
// a subgroup broadcast, so one load feeds SG · R · SG distance terms. That is
// what makes it fast on CPU devices, which pay every buffer load per
// invocation.
//
// Invocation p takes rows p·R … p·R + R − 1 (those below n). A launch scans
// the centres [q0, q1); with q0 > 0 it resumes from the label and distance an
// earlier launch stored. Every invocation of a working workgroup runs the
// whole loop (rows past n read row n − 1 and store nothing), so the
// broadcasts always see a full subgroup; spare workgroups of a folded grid
// return as a whole.
void main() {
  uint wg = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint n = S(n), q0 = S(q0), q1 = S(q1);
  uint items = n / R + (n % R != 0u ? 1u : 0u);
  uint groups = items / gl_WorkGroupSize.x + (items % gl_WorkGroupSize.x != 0u ? 1u : 0u);
  if (wg >= groups) return;
  uint pos = wg * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  uint lane = gl_SubgroupInvocationID;
  uint xb = BASE(x), cb = BASE(centers), lb = BASE(labels), db = BASE(dist);
  F xr[R][D];
  F best[R];
  uint bi[R];
  [[unroll]] for (uint i = 0u; i < R; ++i) {
    uint r = min(pos * R + i, n - 1u);
    [[unroll]] for (uint j = 0u; j < D; ++j) xr[i][j] = RAW(x, xb + r * D + j);
    best[i] = F(0);
    bi[i] = 0u;
    if (q0 != 0u) {
      best[i] = RAW(dist, db + r);
      bi[i] = RAW(labels, lb + r);
    }
  }
  for (uint q = q0; q < q1; ++q) {
    F acc[R];
    [[unroll]] for (uint i = 0u; i < R; ++i) acc[i] = F(0);
    uint co = cb + q * D;
    [[unroll]] for (uint j0 = 0u; j0 < D; j0 += SG) {
      F cl = RAW(centers, co + min(j0 + lane, D - 1u));
      [[unroll]] for (uint jj = 0u; jj < SG; ++jj) {
        if (j0 + jj < D) {
          F c = subgroupBroadcast(cl, jj);
          [[unroll]] for (uint i = 0u; i < R; ++i) {
            precise F t = xr[i][j0 + jj] - c;
            precise F s = acc[i] + t * t;
            acc[i] = s;
          }
        }
      }
    }
    [[unroll]] for (uint i = 0u; i < R; ++i) {
      if (q == 0u || acc[i] < best[i] || (isnan(best[i]) && !isnan(acc[i]))) {
        best[i] = acc[i];
        bi[i] = q;
      }
    }
  }
  [[unroll]] for (uint i = 0u; i < R; ++i) {
    uint r = pos * R + i;
    if (pos < items && r < n) {
      RAW(labels, lb + r) = bi[i];
      RAW(dist, db + r) = best[i];
    }
  }
}
#endif

// ---------------------------------------------------------------------------
// Centroid update: per-block partial sums and counts, their reduction, the
// one-hot matrix, label counts and differences, column statistics and block
// sums.
//
// Row blocks: block b covers rows [b·rows_per_block, min((b + 1)·rows_per_block, n)).
// Kernels that walk the rows of a block walk the part [i0, i1) of it (offsets
// within the block) in one launch; with i0 > 0 they resume from the partial
// result an earlier launch left in their output, so a block walked in several
// launches gives the same bits as one walk. The same holds for the block
// ranges [b0, b1) of the reductions over blocks.

// The rows of block b that a launch with offsets [i0, i1) walks: [lo, hi).
void km_block_rows(uint b, uint n, uint rpb, uint i0, uint i1, out uint lo, out uint hi) {
  lo = n;
  hi = n;
  if (rpb == 0u || n == 0u || b > (n - 1u) / rpb) return;
  uint start = b * rpb;
  uint len = min(rpb, n - start);
  lo = start + min(i0, len);
  hi = start + min(i1, len);
}

#ifdef KERNEL_centroid_sumcount_shared
// One workgroup per row block (the block index is the workgroup's linear
// index in the folded grid) keeps the block's k·d sums in workgroup memory;
// the rows of the block are walked in ascending order, and for each row the
// invocations add its features into the slots of its cluster, invocation t
// owning the columns t, t + W, … (W = the workgroup width). Each slot has one
// accumulating invocation, so no atomics; rows labelled k or more are left
// out. Then the sums go to psums[b·k·d …] and, with COUNTS = 1, the block's
// row count of every cluster (kept beside the sums) to pcounts[b·k …].
//
// Compile-time options: D (features), KD (= k·D), V (columns per element, 1
// or 4: with 4 the rows and sums are read as 4-wide vectors, D a multiple of
// 4; the additions are the same componentwise), XV (the element type of x and
// psums: F or its 4-wide vector), W (the workgroup width), DYN (1: a loop over
// the columns of a row instead of an unrolled walk, for wide rows), COUNTS,
// USE_SUBGROUP. With
// subgroups, one subgroup of W invocations loads W labels at a time and hands
// each to every invocation by a broadcast; CPU devices pay every load per
// invocation, so the features are also read as wide as their layout allows.
shared XV km_sums[KD / V];
#if COUNTS
shared uint km_counts[KD / D];
#endif
void main() {
  const uint DV = D / V, KDV = KD / V, K = KD / D;
  uint b = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint t = gl_LocalInvocationID.x;
  uint n = S(n), i0 = S(i0);
  if (b >= S(nblocks)) return;
  uint pb = BASE(psums) + b * KDV;
  for (uint i = t; i < KDV; i += W) km_sums[i] = i0 == 0u ? XV(0) : RAW(psums, pb + i);
#if COUNTS
  uint cb = BASE(pcounts) + b * K;
  for (uint i = t; i < K; i += W) km_counts[i] = i0 == 0u ? 0u : RAW(pcounts, cb + i);
#endif
  barrier();
  uint lo, hi;
  km_block_rows(b, n, S(rows_per_block), i0, S(i1), lo, hi);
  uint xb = BASE(x), lb = BASE(labels);
  for (uint r0 = lo; r0 < hi; r0 += W) {
#if USE_SUBGROUP
    uint mine = RAW(labels, lb + min(r0 + t, hi - 1u));
#endif
    [[unroll]] for (uint rr = 0u; rr < W; ++rr) {
      uint r = r0 + rr;
#if USE_SUBGROUP
      uint q = subgroupBroadcast(mine, rr);
#else
      uint q = RAW(labels, lb + min(r, hi - 1u));
#endif
      if (r < hi && q < K) {
        uint xo = xb + r * DV, so = q * DV;
#if DYN
        for (uint j = t; j < DV; j += W) {
#else
        [[unroll]] for (uint m = 0u; m < DV; m += W) {
          uint j = m + t;
          if (j < DV)
#endif
          {
            precise XV s = km_sums[so + j] + RAW(x, xo + j);
            km_sums[so + j] = s;
          }
        }
#if COUNTS
        if (t == 0u) km_counts[q] += 1u;
#endif
      }
    }
  }
  barrier();
  for (uint i = t; i < KDV; i += W) RAW(psums, pb + i) = km_sums[i];
#if COUNTS
  for (uint i = t; i < K; i += W) RAW(pcounts, cb + i) = km_counts[i];
#endif
}
#endif

#ifdef KERNEL_centroid_sumcount_blocked
// One invocation per (block, cluster, feature), p = (b·k + q)·d + j: the sum
// of feature j over the rows of block b labelled q into psums[p] and, from
// the feature-0 invocation, their number into pcounts[b·k + q].
void main() {
  uint pos;
  if (!km_pos(pos)) return;
  uint n = S(n), d = S(d), k = S(k), i0 = S(i0);
  uint kd = k * d;
  if (pos >= S(nblocks) * kd) return;
  uint b = pos / kd, rem = pos - b * kd;
  uint q = rem / d, j = rem - q * d;
  uint lo, hi;
  km_block_rows(b, n, S(rows_per_block), i0, S(i1), lo, hi);
  F acc = i0 == 0u ? F(0) : AT(psums, pos);
  uint cnt = (i0 == 0u || j != 0u) ? 0u : AT(pcounts, b * k + q);
  uint xb = BASE(x), lb = BASE(labels);
  for (uint r = lo; r < hi; ++r) {
    if (RAW(labels, lb + r) == q) {
      precise F s = acc + RAW(x, xb + r * d + j);
      acc = s;
      cnt += 1u;
    }
  }
  AT(psums, pos) = acc;
  if (j == 0u) AT(pcounts, b * k + q) = cnt;
}
#endif

#ifdef KERNEL_centroid_reduce_partials
// One invocation per (cluster, feature) p < k·d: sums[p] = Σ_b psums[b·k·d + p]
// over the blocks [b0, b1) in ascending order; the feature-0 invocation of
// cluster q also folds pcounts[b·k + q] into counts[q].
void main() {
  uint pos;
  if (!km_pos(pos)) return;
  uint d = S(d), k = S(k), b0 = S(b0), b1 = S(b1);
  uint kd = k * d;
  if (pos >= kd) return;
  uint q = pos / d, j = pos - q * d;
  F acc = b0 == 0u ? F(0) : AT(sums, pos);
  uint pb = BASE(psums) + pos;
  for (uint b = b0; b < b1; ++b) {
    precise F s = acc + RAW(psums, pb + b * kd);
    acc = s;
  }
  AT(sums, pos) = acc;
  if (j == 0u) {
    uint cnt = b0 == 0u ? 0u : AT(counts, q);
    uint cb = BASE(pcounts) + q;
    for (uint b = b0; b < b1; ++b) cnt += RAW(pcounts, cb + b * k);
    AT(counts, q) = cnt;
  }
}
#endif

#ifdef KERNEL_onehot_from_labels
// onehot (n × k)[r·k + q] = 1 when labels[r] = q, else 0: a label of k or more
// gives a row of zeros.
void main() {
  uint pos;
  if (!km_pos(pos)) return;
  uint k = S(k);
  if (pos >= S(n) * k) return;
  uint r = pos / k, q = pos - r * k;
  AT(onehot, pos) = AT(labels, r) == q ? F(1) : F(0);
}
#endif

#ifdef KERNEL_count_blocked
// One invocation per (block, cluster), p = b·k + q: the rows of block b
// labelled q, into pcounts[p].
void main() {
  uint pos;
  if (!km_pos(pos)) return;
  uint n = S(n), k = S(k), i0 = S(i0);
  if (pos >= S(nblocks) * k) return;
  uint b = pos / k, q = pos - b * k;
  uint lo, hi;
  km_block_rows(b, n, S(rows_per_block), i0, S(i1), lo, hi);
  uint cnt = i0 == 0u ? 0u : AT(pcounts, pos);
  uint lb = BASE(labels);
  for (uint r = lo; r < hi; ++r) cnt += RAW(labels, lb + r) == q ? 1u : 0u;
  AT(pcounts, pos) = cnt;
}
#endif

#ifdef KERNEL_count_reduce
// One invocation per cluster q < k: counts[q] = Σ_b pcounts[b·k + q] over the
// blocks [b0, b1).
void main() {
  uint pos;
  if (!km_pos(pos)) return;
  uint k = S(k), b0 = S(b0), b1 = S(b1);
  if (pos >= k) return;
  uint cnt = b0 == 0u ? 0u : AT(counts, pos);
  uint pb = BASE(pcounts) + pos;
  for (uint b = b0; b < b1; ++b) cnt += RAW(pcounts, pb + b * k);
  AT(counts, pos) = cnt;
}
#endif

#ifdef KERNEL_labels_diff_blocked
// One invocation per block b < nblocks: the rows of block b where a and b
// differ, into out[out_offset + b].
void main() {
  uint pos;
  if (!km_pos(pos)) return;
  uint n = S(n), i0 = S(i0);
  if (pos >= S(nblocks)) return;
  uint lo, hi;
  km_block_rows(pos, n, S(rows_per_block), i0, S(i1), lo, hi);
  uint o = S(out_offset) + pos;
  uint cnt = i0 == 0u ? 0u : AT(out, o);
  uint ab = BASE(a), bb = BASE(b);
  for (uint r = lo; r < hi; ++r) cnt += RAW(a, ab + r) != RAW(b, bb + r) ? 1u : 0u;
  AT(out, o) = cnt;
}
#endif

#ifdef KERNEL_col_sum_blocked
// One invocation per (block, column), p = b·d + j: Σ of x[r·d + j] over the
// rows of block b, into psums[p].
void main() {
  uint pos;
  if (!km_pos(pos)) return;
  uint n = S(n), d = S(d), i0 = S(i0);
  if (pos >= S(nblocks) * d) return;
  uint b = pos / d, j = pos - b * d;
  uint lo, hi;
  km_block_rows(b, n, S(rows_per_block), i0, S(i1), lo, hi);
  F acc = i0 == 0u ? F(0) : AT(psums, pos);
  uint xb = BASE(x) + j;
  for (uint r = lo; r < hi; ++r) {
    precise F s = acc + RAW(x, xb + r * d);
    acc = s;
  }
  AT(psums, pos) = acc;
}
#endif

#ifdef KERNEL_col_sqdiff_blocked
// One invocation per (block, column), p = b·d + j: Σ of (x[r·d + j] − means[j])²
// over the rows of block b, into psumsq[p].
void main() {
  uint pos;
  if (!km_pos(pos)) return;
  uint n = S(n), d = S(d), i0 = S(i0);
  if (pos >= S(nblocks) * d) return;
  uint b = pos / d, j = pos - b * d;
  uint lo, hi;
  km_block_rows(b, n, S(rows_per_block), i0, S(i1), lo, hi);
  F m = AT(means, j);
  F acc = i0 == 0u ? F(0) : AT(psumsq, pos);
  uint xb = BASE(x) + j;
  for (uint r = lo; r < hi; ++r) {
    precise F t = RAW(x, xb + r * d) - m;
    precise F s = acc + t * t;
    acc = s;
  }
  AT(psumsq, pos) = acc;
}
#endif

#ifdef KERNEL_block_sum_f
// One invocation per block b < nblocks: Σ of v over the block, into out[b].
void main() {
  uint pos;
  if (!km_pos(pos)) return;
  uint n = S(n), i0 = S(i0);
  if (pos >= S(nblocks)) return;
  uint lo, hi;
  km_block_rows(pos, n, S(rows_per_block), i0, S(i1), lo, hi);
  F acc = i0 == 0u ? F(0) : AT(out, pos);
  uint vb = BASE(v);
  for (uint r = lo; r < hi; ++r) {
    precise F s = acc + RAW(v, vb + r);
    acc = s;
  }
  AT(out, pos) = acc;
}
#endif
