// Exact t-SNE kernels: pairwise squared distances of the rows of one matrix,
// Student-t numerators, row sums and the gradient over all pairs.
//
// The pairwise kernels place rows (points) along grid x and columns (points,
// or components for the gradient) along grid y on a plain 2-D grid; the row
// sum is one invocation per row along x. All index arithmetic is u32.
//
// Loops whose length the caller sets (features, columns, points) run over the
// range [j0, j1) of one launch: a launch with j0 > 0 resumes from the partial
// sum an earlier launch left in `out`, so a loop split over consecutive ranges
// gives the same bits as one pass while no invocation runs more iterations
// than the device allows. Every sum is sequential in F from 0, its terms in
// ascending order.

// The invocation's (row, col); false outside the rows × cols result.
bool plain_pos(uint rows, uint cols, out uint row, out uint col) {
  row = gl_GlobalInvocationID.x;
  col = gl_GlobalInvocationID.y;
  return row < rows && col < cols;
}

#if defined(KERNEL_tsne_qnum) || defined(KERNEL_tsne_qnum_rows)
#if !QNUM_RECIPROCAL
#include "zorv_math.glsl"
#endif
// (1 + dsq · inv_dof)^exponent; with the QNUM_RECIPROCAL option (the exponent
// −1 of one degree of freedom, the default of embeddings in one or two
// dimensions) the correctly rounded reciprocal, which zpow matches to within
// one ulp at many times the cost.
F numerator(F dsq) {
  precise F t = dsq * S(inv_dof);
  precise F base = F(1) + t;
#if QNUM_RECIPROCAL
  precise F v = F(1) / base;
  return v;
#else
  return zpow(base, S(exponent));
#endif
}
#endif

#ifdef KERNEL_tsne_sqdist
// out[i·n + j] = Σ_k (x[i·d + k] − x[j·d + k])², k over [j0, j1), for the
// rows i in [row0, row0 + rows). The diagonal is computed like any other
// entry (exactly 0 for a finite row).
void main() {
  uint n = S(n), d = S(d), j0 = S(j0), j1 = S(j1);
  uint i, j;
  if (!plain_pos(S(rows), n, i, j)) return;
  i += S(row0);
  uint o = i * n + j;
  uint xi = i * d, xj = j * d;
  F sum = j0 == 0u ? F(0) : AT(out, o);
  for (uint k = j0; k < j1; ++k) {
    precise F diff = AT(x, xi + k) - AT(x, xj + k);
    precise F s = sum + diff * diff;
    sum = s;
  }
  AT(out, o) = sum;
}
#endif

#ifdef KERNEL_tsne_qnum
// out[i·n + j] = numerator(dsq[i·n + j]) off the diagonal, 0 on it (whatever
// dsq holds there), for the rows i in [row0, row0 + rows).
void main() {
  uint n = S(n);
  uint i, j;
  if (!plain_pos(S(rows), n, i, j)) return;
  i += S(row0);
  uint o = i * n + j;
  F v = numerator(AT(dsq, o));
  if (i == j) v = F(0);
  AT(out, o) = v;
}
#endif

#ifdef KERNEL_tsne_rowsum
// out[i] = Σ_j m[i·cols + j], j over [j0, j1). One invocation per row along x.
void main() {
  uint rows = S(rows), cols = S(cols), j0 = S(j0), j1 = S(j1);
  uint i = gl_GlobalInvocationID.x;
  if (i >= rows) return;
  uint base = i * cols;
  F sum = j0 == 0u ? F(0) : AT(out, i);
  for (uint j = j0; j < j1; ++j) {
    precise F s = sum + AT(m, base + j);
    sum = s;
  }
  AT(out, i) = sum;
}
#endif

#ifdef KERNEL_tsne_grad
// out[i·d + k] = c_f · Σ_{j ≠ i} (p_ij − max(qnum_ij · inv_qsum, eps)) · qnum_ij
// · (y_ik − y_jk), j ascending. Over a split point loop the partial sum is
// carried unscaled in `out`, and the launch whose range ends at n (`last` = 1)
// applies c_f once.
void main() {
  uint n = S(n), d = S(d), j0 = S(j0), j1 = S(j1);
  uint i, k;
  if (!plain_pos(n, d, i, k)) return;
  uint o = i * d + k;
  F yik = AT(y, o);
  F inv_qsum = S(inv_qsum), eps = S(eps);
  F acc = j0 == 0u ? F(0) : AT(out, o);
  uint row = i * n;
  for (uint j = j0; j < j1; ++j) {
    uint idx = row + j;
    F num = AT(qnum, idx);
    precise F q = num * inv_qsum;
    if (q < eps) q = eps;
    precise F w = (AT(p, idx) - q) * num;
    if (j == i) w = F(0);
    precise F diff = yik - AT(y, j * d + k);
    precise F s = acc + w * diff;
    acc = s;
  }
  if (S(last) == 1u) {
    precise F r = S(c_f) * acc;
    acc = r;
  }
  AT(out, o) = acc;
}
#endif

#ifdef KERNEL_tsne_qnum_rows
// The distance, numerator and row-sum kernels in one pass, one invocation per
// row i over the columns j in [j0, j1): qnum[i·n + j] from the squared
// distance of rows i and j of y (summed over k ascending, as tsne_sqdist does),
// 0 on the diagonal, and rs[i] (+)= the numerators in ascending j (as
// tsne_rowsum adds them). The same bits as the three kernels.
void main() {
  uint wg = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint i = wg * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  uint n = S(n), d = S(d), j0 = S(j0), j1 = S(j1);
  if (i >= n) return;
  uint yi = i * d, row = i * n;
  F sum = j0 == 0u ? F(0) : AT(rs, i);
  for (uint j = j0; j < j1; ++j) {
    uint yj = j * d;
    F dsq = F(0);
    for (uint k = 0u; k < d; ++k) {
      precise F diff = AT(y, yi + k) - AT(y, yj + k);
      precise F s = dsq + diff * diff;
      dsq = s;
    }
    F v = numerator(dsq);
    if (i == j) v = F(0);
    AT(out, row + j) = v;
    precise F s2 = sum + v;
    sum = s2;
  }
  AT(rs, i) = sum;
}
#endif

#ifdef KERNEL_tsne_grad_rows
// tsne_grad for up to four components of one point per invocation: the
// invocation (i, g) computes out[i·d + k] for k = 4g … min(4g + 3, d − 1),
// sharing the pair weight of each j between them; every component's sum is
// the one tsne_grad forms, in the same order.
void main() {
  uint wg = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint pos = wg * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  uint n = S(n), d = S(d), j0 = S(j0), j1 = S(j1);
  uint groups = (d + 3u) / 4u;
  if (groups == 0u || pos >= n * groups) return;
  uint i = pos / groups;
  uint k0 = (pos - i * groups) * 4u;
  uint kc = min(4u, d - k0);
  uint o = i * d + k0;
  F y0 = AT(y, o);
  F y1 = kc > 1u ? AT(y, o + 1u) : F(0);
  F y2 = kc > 2u ? AT(y, o + 2u) : F(0);
  F y3 = kc > 3u ? AT(y, o + 3u) : F(0);
  F a0 = F(0), a1 = F(0), a2 = F(0), a3 = F(0);
  if (j0 != 0u) {
    a0 = AT(out, o);
    if (kc > 1u) a1 = AT(out, o + 1u);
    if (kc > 2u) a2 = AT(out, o + 2u);
    if (kc > 3u) a3 = AT(out, o + 3u);
  }
  F inv_qsum = S(inv_qsum), eps = S(eps);
  uint row = i * n;
  for (uint j = j0; j < j1; ++j) {
    uint idx = row + j;
    F num = AT(qnum, idx);
    precise F q = num * inv_qsum;
    if (q < eps) q = eps;
    precise F w = (AT(p, idx) - q) * num;
    if (j == i) w = F(0);
    uint yj = j * d + k0;
    precise F d0 = y0 - AT(y, yj);
    precise F s0 = a0 + w * d0;
    a0 = s0;
    if (kc > 1u) {
      precise F d1 = y1 - AT(y, yj + 1u);
      precise F s1 = a1 + w * d1;
      a1 = s1;
    }
    if (kc > 2u) {
      precise F d2 = y2 - AT(y, yj + 2u);
      precise F s2 = a2 + w * d2;
      a2 = s2;
    }
    if (kc > 3u) {
      precise F d3 = y3 - AT(y, yj + 3u);
      precise F s3 = a3 + w * d3;
      a3 = s3;
    }
  }
  if (S(last) == 1u) {
    F c_f = S(c_f);
    precise F r0 = c_f * a0;
    precise F r1 = c_f * a1;
    precise F r2 = c_f * a2;
    precise F r3 = c_f * a3;
    a0 = r0;
    a1 = r1;
    a2 = r2;
    a3 = r3;
  }
  AT(out, o) = a0;
  if (kc > 1u) AT(out, o + 1u) = a1;
  if (kc > 2u) AT(out, o + 2u) = a2;
  if (kc > 3u) AT(out, o + 3u) = a3;
}
#endif
