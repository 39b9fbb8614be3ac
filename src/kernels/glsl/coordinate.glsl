// Coordinate-descent kernels for the elastic-net problem
//   ½·‖y − X·w‖² + l1·‖w‖₁ + ½·l2·‖w‖²
// on a row-major rows × cols matrix x (element (i, j) at i·cols + j; the
// caller guarantees rows·cols < 2³², so flat indices fit in uint).
//
// cd_dot and cd_gap_partials cut the rows into chunks of CD_CHUNK = 16·256
// rows, one workgroup of 256 invocations per chunk (and, for the gap, per
// block of columns), and write one partial sum per chunk; the driver adds
// the partials on the host. Inside a chunk the order is fixed (below, at each
// kernel), each product rounded before its addition. Every expression is
// `precise`, so no fused multiply-add changes the rounding, and a result
// does not depend on the grid or the device's thread count. No invocation
// loops more than about a thousand times whatever the problem size.
//
// Both kernels take the residual update of the last coefficient that moved
// (upd = 1: r[i] + factor·x[i, j_upd]) so that it costs no launch of its
// own: cd_dot writes it into r before it reads r, cd_gap_partials uses the
// updated value without writing it (every workgroup computes the same bits).
// cd_update applies the changes of a whole sweep at once.
#define CD_GROUP 256u
#define CD_ROWS_PER_INVOCATION 16u
#define CD_CHUNK (CD_GROUP * CD_ROWS_PER_INVOCATION)
#define CD_GAP_BLOCK 64u

#if defined(KERNEL_cd_dot) || defined(KERNEL_cd_gap_partials) || defined(KERNEL_cd_update)
uint flat_group() { return gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x; }
#endif

#if defined(KERNEL_cd_dot) || defined(KERNEL_cd_gap_partials)
shared F fold_a[CD_GROUP];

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
// the pending update (upd = 1). Invocation t adds the rows
// chunk·CD_CHUNK + t + 256·k for k = 0, 1, …, 15 (those below rows), then the
// 256 sums are folded pairwise, s[t] ← s[t] + s[t + h] for h = 128, 64, …, 1.
// Workgroups past the last chunk (a folded grid's spares) do nothing.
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
  barrier();
  for (uint h = CD_GROUP / 2u; h > 0u; h >>= 1u) {
    if (t < h) {
      precise F a = fold_a[t] + fold_a[t + h];
      fold_a[t] = a;
    }
    barrier();
  }
  if (t == 0u) AT(partial, g) = fold_a[0];
}
#endif

#ifdef KERNEL_cd_gap_partials
// The sums of the duality gap for residual r (with the pending update) over
// the extended columns e = 0 (r[i]²), e = 1 (r[i]·y[i]) and e = j + 2
// (x[i, j]·r[i]), written to partial[e·nchunks + chunk]. A launch covers the
// chunks [chunk0, chunk0 + count) of the nchunks: one workgroup per (block of
// CD_GAP_BLOCK extended columns, chunk), flat index
// block·count + chunk − chunk0. In a block of `width` columns, invocation t takes
// column e0 + t mod width and the rows of subset s = t / width (of
// floor(256 / width) subsets: chunk·CD_CHUNK + s, + subsets, … ascending), so
// neighbouring invocations read neighbouring elements of a row; then
// invocation t < width adds the subsets' sums in ascending s. At most
// 4096 / 4 + 64 loop iterations per invocation.
void main() {
  uint rows = S(rows), cols = S(cols), nchunks = S(nchunks), count = S(count);
  uint ext = cols + 2u;
  uint nblocks = (ext + CD_GAP_BLOCK - 1u) / CD_GAP_BLOCK;
  uint g = flat_group();
  uint t = gl_LocalInvocationID.x;
  if (g >= nblocks * count) return;  // uniform over the workgroup
  uint b = g / count;
  uint chunk = S(chunk0) + (g - b * count);
  uint e0 = b * CD_GAP_BLOCK;
  uint width = min(CD_GAP_BLOCK, ext - e0);
  uint subsets = CD_GROUP / width;
  uint e = e0 + t % width;
  uint sub = t / width;
  bool upd = S(upd) != 0u;
  precise F acc = F(0);
  if (sub < subsets) {
    uint last = min(chunk * CD_CHUNK + CD_CHUNK, rows);
    for (uint i = chunk * CD_CHUNK + sub; i < last; i += subsets) {
      F ri = residual_at(i, cols, upd);
      F other = e == 0u ? ri : (e == 1u ? AT(y, i) : AT(x, i * cols + (e - 2u)));
      precise F term = other * ri;
      acc = acc + term;
    }
  }
  fold_a[t] = acc;
  barrier();
  if (t < width) {
    precise F sum = F(0);
    for (uint q = 0u; q < subsets; ++q) {
      precise F v = sum + fold_a[q * width + t];
      sum = v;
    }
    AT(partial, e * nchunks + chunk) = sum;
  }
}
#endif

#ifdef KERNEL_cd_update
// The changes of a whole sweep: r[i] ← r[i] + delta[k]·x[i, k] for
// k = 0, 1, …, cols − 1 in turn, skipping the zero changes, each rounded as
// a single update is (so r gets the bits of the updates one at a time). One
// row per invocation over a folded grid; the driver keeps cols ≤ 64.
void main() {
  uint i = flat_group() * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  if (i >= S(rows)) return;
  uint cols = S(cols);
  F ri = AT(r, i);
  for (uint k = 0u; k < cols; ++k) {
    F dk = AT(delta, k);
    if (dk != F(0)) {
      precise F p = dk * AT(x, i * cols + k);
      precise F v = ri + p;
      ri = v;
    }
  }
  AT(r, i) = ri;
}
#endif
