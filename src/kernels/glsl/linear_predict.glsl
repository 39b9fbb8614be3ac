// Linear prediction out[r] = x[r, ·]·coef + bias[0] for a row-major m × n
// matrix x, and the residual y[r] − x[r, ·]·coef. The two prediction kernels
// form the same expression in the same order:
// ((…((0 + x[r,0]·coef[0]) + x[r,1]·coef[1]) + …) + x[r,n−1]·coef[n−1]) + bias[0],
// each product rounded before its addition, so they agree bit for bit.

#if defined(KERNEL_linear_predict_bias) || defined(KERNEL_linear_residual)
// The terms of the features [j0, j1) of row `row` added in order: from 0
// when j0 = 0, else from the partial sum an earlier launch left in out[row].
F row_terms(uint row, uint n, uint j0, uint j1) {
  uint base = row * n;
  F acc = j0 == 0u ? F(0) : AT(out, row);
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
  uint n = S(n), j1 = S(j1);
  F acc = row_terms(row, n, S(j0), j1);
  if (j1 == n) {
    precise F o = acc + AT(bias, 0);
    acc = o;
  }
  AT(out, row) = acc;
}
#endif

#ifdef KERNEL_linear_residual
// The residual out[r] = y[r] − x[r, ·]·coef: the product formed as
// linear_predict_bias forms it (the same feature ranges and launches), taken
// from y[r] by the launch that ends the row (j1 = n), in F.
void main() {
  uint g = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint row = g * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  if (row >= S(m)) return;
  uint n = S(n), j1 = S(j1);
  F acc = row_terms(row, n, S(j0), j1);
  if (j1 == n) {
    precise F o = AT(y, row) - acc;
    acc = o;
  }
  AT(out, row) = acc;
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
