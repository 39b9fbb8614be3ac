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

#ifdef KERNEL_tsne_sqdist
// out[i·n + j] = Σ_k (x[i·d + k] − x[j·d + k])², k over [j0, j1). The diagonal
// is computed like any other entry (exactly 0 for a finite row).
void main() {
  uint n = S(n), d = S(d), j0 = S(j0), j1 = S(j1);
  uint i, j;
  if (!plain_pos(n, n, i, j)) return;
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
#if !QNUM_RECIPROCAL
#include "zorv_math.glsl"
#endif
// out[i·n + j] = (1 + dsq[i·n + j] · inv_dof)^exponent off the diagonal, 0 on
// it (whatever dsq holds there). The exponent −1 of one degree of freedom (the
// default of embeddings in one or two dimensions) is taken as the correctly
// rounded reciprocal (the launch's QNUM_RECIPROCAL option), which zpow
// matches to within one ulp at many times the cost.
void main() {
  uint n = S(n);
  uint i, j;
  if (!plain_pos(n, n, i, j)) return;
  uint o = i * n + j;
  precise F t = AT(dsq, o) * S(inv_dof);
  precise F base = F(1) + t;
#if QNUM_RECIPROCAL
  precise F v = F(1) / base;
#else
  F v = zpow(base, S(exponent));
#endif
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
