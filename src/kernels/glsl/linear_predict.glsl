// Linear prediction out[r] = x[r, ·]·coef + bias[0] for a row-major m × n
// matrix x, and the residual y[r] − x[r, ·]·coef with its products Xᵀr. The
// two prediction kernels form the same expression in the same order:
// ((…((0 + x[r,0]·coef[0]) + x[r,1]·coef[1]) + …) + x[r,n−1]·coef[n−1]) + bias[0],
// each product rounded before its addition, so they agree bit for bit.

#if defined(KERNEL_linear_predict_bias) || defined(KERNEL_linear_residual_xtr)
// The terms of the features [j0, j1) of row `row` added in order to `acc`.
F row_terms(uint row, uint n, uint j0, uint j1, F acc) {
  uint base = row * n;
  for (uint j = j0; j < j1; ++j) {
    precise F v = acc + AT(x, base + j) * AT(coef, j);
    acc = v;
  }
  return acc;
}
#endif

#ifdef KERNEL_linear_predict_bias
// One invocation per row over a folded grid of 1-D workgroups; invocations
// past the last row do nothing. One launch adds the terms of the features
// [j0, j1) in order (row_terms) and adds bias[0] when j1 = n. Wide rows are
// so split into consecutive feature ranges, one launch each, so that no
// invocation runs more loop iterations than the device allows; the split
// does not change the order of the sum, nor its bits (the partial sums are
// held in F either way).
void main() {
  uint g = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint row = g * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  if (row >= S(m)) return;
  uint n = S(n), j0 = S(j0), j1 = S(j1);
  F acc = row_terms(row, n, j0, j1, j0 == 0u ? F(0) : AT(out, row));
  if (j1 == n) {
    precise F o = acc + AT(bias, 0);
    acc = o;
  }
  AT(out, row) = acc;
}
#endif

#ifdef KERNEL_linear_residual_xtr
// One workgroup of 64 invocations per block of rows_per_block consecutive
// rows (a multiple of 64; the last block may be shorter); workgroups past
// nblocks do nothing. The block's rows go in runs of 64: invocation t forms
// the residual of row run + t, y − ((…(0 + x[r,0]·coef[0]) + …) +
// x[r,n−1]·coef[n−1]) in F, into shared memory; after a barrier, invocation
// t adds x[r, c]·res[r] over the run's rows in ascending order to the
// block's partial of each column c ≡ t (mod 64), partial[block·n + c], which
// starts at 0: every partial is one running sum in F over its block's rows
// in order.
shared F res_run[64];
void main() {
  uint tid = gl_LocalInvocationID.x;
  uint block = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  if (block >= S(nblocks)) return;  // the same for the whole workgroup
  uint m = S(m), n = S(n);
  uint row0 = block * S(rows_per_block);
  uint row_end = min(m, row0 + S(rows_per_block));
  uint base = block * n;
  for (uint c = tid; c < n; c += 64u) AT(partial, base + c) = F(0);
  for (uint run = row0; run < row_end; run += 64u) {
    uint row = run + tid;
    F r = F(0);
    if (row < row_end) {
      precise F o = AT(y, row) - row_terms(row, n, 0u, n, F(0));
      r = o;
    }
    res_run[tid] = r;
    barrier();
    uint len = min(64u, row_end - run);
    for (uint c = tid; c < n; c += 64u) {
      F acc = AT(partial, base + c);
      for (uint i = 0u; i < len; ++i) {
        precise F v = acc + AT(x, (run + i) * n + c) * res_run[i];
        acc = v;
      }
      AT(partial, base + c) = acc;
    }
    barrier();
  }
}
#endif

#ifdef KERNEL_linear_xtr_reduce
// out[c] = Σ_b partial[b·n + c], added in ascending block order from zero;
// one invocation per column.
void main() {
  uint g = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint c = g * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  uint n = S(n);
  if (c >= n) return;
  uint nb = S(nblocks);
  F acc = F(0);
  for (uint b = 0u; b < nb; ++b) {
    precise F v = acc + AT(partial, b * n + c);
    acc = v;
  }
  AT(out, c) = acc;
}
#endif

#ifdef KERNEL_linear_predict_bias_shared
// One workgroup of 64 invocations per block of 64 consecutive rows (n ≤ 64):
// the block's rows, one contiguous range of x, are copied by consecutive
// invocations into a shared tile with row stride 65 (so that the 64
// simultaneous reads of one column fall on different banks), the
// coefficients into a shared cache; after one barrier each invocation
// computes one row from shared memory. Workgroups past nblocks do nothing.
shared F x_tile[4160];
shared F coef_cache[64];
void main() {
  uint tid = gl_LocalInvocationID.x;
  uint block = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  if (block >= S(nblocks)) return;  // the same for the whole workgroup
  uint m = S(m), n = S(n);
  if (tid < n) coef_cache[tid] = AT(coef, tid);
  uint row0 = block * 64u;
  uint total = 64u * n;
  for (uint i = tid; i < total; i += gl_WorkGroupSize.x) {
    uint r = i / n;
    uint col = i - r * n;
    uint row = row0 + r;
    if (row < m) x_tile[r * 65u + col] = AT(x, row * n + col);
  }
  barrier();
  if (tid < 64u) {
    uint row = row0 + tid;
    if (row < m) {
      uint base = tid * 65u;
      F acc = F(0);
      for (uint j = 0u; j < n; ++j) {
        precise F v = acc + x_tile[base + j] * coef_cache[j];
        acc = v;
      }
      precise F o = acc + AT(bias, 0);
      AT(out, row) = o;
    }
  }
}
#endif
