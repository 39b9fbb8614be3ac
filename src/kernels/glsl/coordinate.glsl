// Coordinate-descent kernels for the elastic-net problem
//   ½·‖y − X·w‖² + l1·‖w‖₁ + ½·l2·‖w‖²
// on a row-major rows × cols matrix x (element (i, j) at i·cols + j; the
// caller guarantees rows·cols < 2³², so flat indices fit in uint).
//
// Both kernels cut the rows into chunks of CD_CHUNK = 16·256 rows, one
// workgroup of 256 invocations per chunk (and, for the gap, per pass), and
// write one partial sum per chunk; the driver adds the partials on the host.
// Inside a chunk the order is fixed: invocation t adds the rows
// chunk·CD_CHUNK + t + 256·k for k = 0, 1, …, 15 (those below rows), each
// product rounded before its addition, then the 256 sums are folded pairwise,
// s[t] ← s[t] + s[t + h] for h = 128, 64, …, 1. Every expression is
// `precise`, so no fused multiply-add changes the rounding, and a result
// does not depend on the grid or the device's thread count. Each invocation
// loops 16 + 8 times whatever the problem size.
//
// Both kernels take the residual update of the last coefficient that moved
// (upd = 1: r[i] + factor·x[i, j_upd]) so that it costs no launch of its
// own: cd_dot writes it into r before it reads r, cd_gap_partials uses the
// updated value without writing it (every workgroup computes the same bits).
#define CD_GROUP 256u
#define CD_ROWS_PER_INVOCATION 16u
#define CD_CHUNK (CD_GROUP * CD_ROWS_PER_INVOCATION)

#if defined(KERNEL_cd_dot) || defined(KERNEL_cd_gap_partials)
shared F fold_a[CD_GROUP];
shared F fold_b[CD_GROUP];

// Folds fold_a (and fold_b when `both`) onto element 0, pairwise in halves.
void fold(uint t, bool both) {
  barrier();
  for (uint h = CD_GROUP / 2u; h > 0u; h >>= 1u) {
    if (t < h) {
      precise F a = fold_a[t] + fold_a[t + h];
      fold_a[t] = a;
      if (both) {
        precise F b = fold_b[t] + fold_b[t + h];
        fold_b[t] = b;
      }
    }
    barrier();
  }
}

uint flat_group() { return gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x; }

// r[i], with the pending update when `upd`: r[i] + factor·x[i, j_upd].
F residual_at(uint i, uint cols, bool upd) {
  F ri = AT(r, i);
  if (upd) {
    precise F p = S(factor) * AT(x, i * cols + S(j_upd));
    precise F v = ri + p;
    ri = v;
  }
  return ri;
}
#endif

#ifdef KERNEL_cd_dot
// partial[chunk] = Σ x[i, j_dot]·r[i] over the chunk's rows, after r[i] took
// the pending update (upd = 1). Workgroups past the last chunk (a folded
// grid's spares) do nothing.
void main() {
  uint rows = S(rows), cols = S(cols);
  uint g = flat_group();
  uint t = gl_LocalInvocationID.x;
  uint first = g * CD_CHUNK;
  if (first >= rows) return;  // uniform over the workgroup
  bool upd = S(upd) != 0u;
  precise F acc = F(0);
  for (uint k = 0u; k < CD_ROWS_PER_INVOCATION; ++k) {
    uint i = first + k * CD_GROUP + t;
    if (i < rows) {
      F ri = residual_at(i, cols, upd);
      if (upd) AT(r, i) = ri;
      precise F q = AT(x, i * cols + S(j_dot)) * ri;
      acc = acc + q;
    }
  }
  fold_a[t] = acc;
  fold(t, false);
  if (t == 0u) AT(partial, g) = fold_a[0];
}
#endif

#ifdef KERNEL_cd_gap_partials
// The sums of the duality gap for residual r (with the pending update), one
// workgroup per (pass c, chunk), flat index c·nchunks + chunk: pass 0 writes
// Σ r[i]² to partial[chunk] and Σ r[i]·y[i] to partial[nchunks + chunk];
// pass c ≥ 1 writes Σ x[i, c − 1]·r[i] to partial[(c + 1)·nchunks + chunk].
void main() {
  uint rows = S(rows), cols = S(cols), nchunks = S(nchunks);
  uint g = flat_group();
  uint t = gl_LocalInvocationID.x;
  if (g >= (cols + 1u) * nchunks) return;  // uniform over the workgroup
  uint c = g / nchunks;
  uint chunk = g - c * nchunks;
  uint first = chunk * CD_CHUNK;
  bool upd = S(upd) != 0u;
  precise F acc_a = F(0);
  precise F acc_b = F(0);
  for (uint k = 0u; k < CD_ROWS_PER_INVOCATION; ++k) {
    uint i = first + k * CD_GROUP + t;
    if (i < rows) {
      F ri = residual_at(i, cols, upd);
      if (c == 0u) {
        precise F rr = ri * ri;
        acc_a = acc_a + rr;
        precise F ry = ri * AT(y, i);
        acc_b = acc_b + ry;
      } else {
        precise F xr = AT(x, i * cols + (c - 1u)) * ri;
        acc_a = acc_a + xr;
      }
    }
  }
  fold_a[t] = acc_a;
  fold_b[t] = acc_b;
  fold(t, c == 0u);
  if (t == 0u) {
    if (c == 0u) {
      AT(partial, chunk) = fold_a[0];
      AT(partial, nchunks + chunk) = fold_b[0];
    } else {
      AT(partial, (c + 1u) * nchunks + chunk) = fold_a[0];
    }
  }
}
#endif
