// One-thread-per-pair distance kernels (Manhattan, Chebyshev, Minkowski) and
// the removal of each point's own entry from its neighbour candidates.
//
// The pair kernels give the thread at row i of x and row j of y the entry
// out[i * rows_y + j]. Rows of x run along grid x and rows of y along grid y;
// where either passes the per-dimension workgroup limit the surplus blocks are
// folded into z, decoded as (z mod rz, z / rz) exactly as the distance
// combination map does, so a plain grid of (ceil(rows_x / 16), ceil(rows_y / 16))
// works unchanged.
//
// Column ranges: one launch walks the columns [col_begin, col_end) only, so
// that no invocation runs more loop iterations than the device allows. The
// first range (col_begin = 0) starts from 0; later ranges continue from the
// partial value the previous range stored in `out`. The value is carried in F
// through `out`, so a split walk gives bit for bit the value of one walk over
// all columns in increasing order. The Minkowski root is taken by the range
// that ends at `cols`.

#if defined(KERNEL_manhattan_dist) || defined(KERNEL_chebyshev_dist) || defined(KERNEL_minkowski_dist)
#include "grid2d.glsl"

// The thread's pair, false when it lies outside rows_x x rows_y.
bool dm_pair(out uint i, out uint j) { return grid_pos(S(rows_x), S(rows_y), i, j); }
#endif

#ifdef KERNEL_manhattan_dist
// out[i, j] = sum over columns t, in increasing t, of |x[i, t] - y[j, t]|.
void main() {
  uint i, j;
  if (!dm_pair(i, j)) return;
  uint cols = S(cols);
  uint x_base = i * cols;
  uint y_base = j * cols;
  uint o = i * S(rows_y) + j;
  uint c1 = S(col_end);
  precise F acc = (S(col_begin) == 0u) ? F(0) : LOAD(out, o);
  for (uint t = S(col_begin); t < c1; ++t) {
    precise F d = LOAD(x, x_base + t) - LOAD(y, y_base + t);
    F e = abs(d);
    acc = acc + e;
  }
  STORE(out, o, acc);
}
#endif

#ifdef KERNEL_chebyshev_dist
// out[i, j] = the largest |x[i, t] - y[j, t]| over the columns, 0 without
// columns. The strict comparison never takes a NaN difference.
void main() {
  uint i, j;
  if (!dm_pair(i, j)) return;
  uint cols = S(cols);
  uint x_base = i * cols;
  uint y_base = j * cols;
  uint o = i * S(rows_y) + j;
  uint c1 = S(col_end);
  F acc = (S(col_begin) == 0u) ? F(0) : LOAD(out, o);
  for (uint t = S(col_begin); t < c1; ++t) {
    precise F d = LOAD(x, x_base + t) - LOAD(y, y_base + t);
    F e = abs(d);
    if (e > acc) acc = e;
  }
  STORE(out, o, acc);
}
#endif

#ifdef KERNEL_minkowski_dist
#include "zorv_math.glsl"
// out[i, j] = (sum over columns t of |x[i, t] - y[j, t]|^p)^(1 / p), every
// term and the root through the general power, 1 / p formed in F. No special
// case for any p, zero sums or non-finite values.
void main() {
  uint i, j;
  if (!dm_pair(i, j)) return;
  uint cols = S(cols);
  uint x_base = i * cols;
  uint y_base = j * cols;
  uint o = i * S(rows_y) + j;
  uint c1 = S(col_end);
  F p = S(p);
  precise F acc = (S(col_begin) == 0u) ? F(0) : LOAD(out, o);
  for (uint t = S(col_begin); t < c1; ++t) {
    precise F d = LOAD(x, x_base + t) - LOAD(y, y_base + t);
    F e = abs(d);
    acc = acc + zpow(e, p);
  }
  if (c1 == cols) {
    precise F r = F(1) / p;
    acc = zpow(acc, r);
  }
  STORE(out, o, acc);
}
#endif

#ifdef KERNEL_self_drop_gather
// Row r (one workgroup per row, on a plain or folded 1-D grid; invocation 0
// only) keeps k of its k1 candidates: slot t copies candidate
// min(t + s_t, k1 - 1), s_t the number of candidates 0..t whose index is r.
// s_t is carried from slot to slot (it only grows by the test of candidate t),
// so a row costs k loop iterations, not k * (k + 1) / 2.
void main() {
  uint row = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  if (!(row < S(rows))) return;
  if (gl_LocalInvocationID.x != 0u) return;
  uint k = S(k);
  uint k1 = S(k1);
  uint base_in = row * k1;
  uint base_out = row * k;
  uint skips = 0u;
  for (uint t = 0u; t < k; ++t) {
    if (t < k1 && LOAD(in_idx, base_in + t) == row) skips += 1u;
    uint src = t + skips;
    if (src >= k1) src = k1 - 1u;
    STORE(out_val, base_out + t, LOAD(in_val, base_in + src));
    STORE(out_idx, base_out + t, LOAD(in_idx, base_in + src));
  }
}
#endif
