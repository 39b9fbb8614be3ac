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
  uint xo = r * d, co = q * d;
  F acc = j0 == 0u ? F(0) : AT(dmat, pos);
  for (uint j = j0; j < j1; ++j) {
    precise F t = AT(x, xo + j) - AT(centers, co + j);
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
  uint xo = r * d, co = q0 * d;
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
      F a = AT(x, xo + j);
      precise F t0 = a - AT(centers, co + j);
      precise F u0 = s0 + t0 * t0;
      s0 = u0;
      precise F t1 = a - AT(centers, c1 + j);
      precise F u1 = s1 + t1 * t1;
      s1 = u1;
      precise F t2 = a - AT(centers, c2 + j);
      precise F u2 = s2 + t2 * t2;
      s2 = u2;
      precise F t3 = a - AT(centers, c3 + j);
      precise F u3 = s3 + t3 * t3;
      s3 = u3;
    }
  } else {
    uint c1 = co + d, c2 = co + 2u * d;
    for (uint j = j0; j < j1; ++j) {
      F a = AT(x, xo + j);
      precise F t0 = a - AT(centers, co + j);
      precise F u0 = s0 + t0 * t0;
      s0 = u0;
      if (has1) {
        precise F t1 = a - AT(centers, c1 + j);
        precise F u1 = s1 + t1 * t1;
        s1 = u1;
      }
      if (has2) {
        precise F t2 = a - AT(centers, c2 + j);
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
  uint base = pos * k;
  F best = F(0);
  uint bi = 0u;
  if (j0 != 0u) {
    best = AT(dist, pos);
    bi = AT(labels, pos);
  }
  for (uint j = j0; j < j1; ++j) {
    F v = AT(dmat, base + j);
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
  uint xo = pos * d, co = AT(labels, pos) * d;
  F acc = j0 == 0u ? F(0) : AT(out, pos);
  for (uint j = j0; j < j1; ++j) {
    precise F t = AT(x, xo + j) - LOAD(centers, co + j);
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
  uint base = pos * d;
  F acc = j0 == 0u ? F(0) : AT(out, pos);
  for (uint j = j0; j < j1; ++j) {
    F v = AT(x, base + j);
    precise F s = acc + v * v;
    acc = s;
  }
  AT(out, pos) = acc;
}
#endif

#ifdef KERNEL_kmeanspp_mind2
// One invocation per data row: s = Σ_j (x[p·d + j] − x[center_idx·d + j])²;
// first = 1 stores s in min_d2[p], any other value stores it only where it
// ranks before the stored value (strictly smaller, or the stored value is NaN
// and s is not). A launch adds the features [j0, j1) to the partial sum in
// part[p] (from 0 when j0 = 0); only the launch with j1 = d compares and
// stores, the others leave the partial sum in part. part is not touched
// when one launch covers every feature.
void main() {
  uint pos;
  if (!km_pos(pos)) return;
  uint n = S(n), d = S(d), j0 = S(j0), j1 = S(j1);
  if (pos >= n) return;
  uint xo = pos * d, co = S(center_idx) * d;
  F acc = j0 == 0u ? F(0) : AT(part, pos);
  for (uint j = j0; j < j1; ++j) {
    precise F t = AT(x, xo + j) - LOAD(x, co + j);
    precise F s = acc + t * t;
    acc = s;
  }
  if (j1 < d) {
    AT(part, pos) = acc;
    return;
  }
  if (S(first) == 1u) {
    AT(min_d2, pos) = acc;
  } else {
    F m = AT(min_d2, pos);
    if (acc < m || (isnan(m) && !isnan(acc))) AT(min_d2, pos) = acc;
  }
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
