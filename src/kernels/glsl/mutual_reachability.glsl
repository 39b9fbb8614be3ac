// HDBSCAN's mutual-reachability transform of a distance matrix.

#ifdef KERNEL_mutual_reachability
#include "grid2d.glsl"

// out[i, j] = the largest of d[i, j] / alpha, core[row0 + i] and core[j],
// taken in that order with strict comparisons: a tie keeps the earlier value,
// a NaN quotient stands and a NaN core distance is passed over. d and out
// hold the rows row0 .. row0 + rows_x - 1 of the whole matrices; core is
// whole. Rows along grid x, columns along y, surplus blocks folded into z as
// (z mod rz, z / rz).
void main() {
  uint rows_x = S(rows_x);
  uint rows_y = S(rows_y);
  uint i, j;
  if (!grid_pos(rows_x, rows_y, i, j)) return;
  uint o = i * rows_y + j;
  precise F m = LOAD(d, o) / S(alpha);
  F a = LOAD(core, i + S(row0));
  F b = LOAD(core, j);
  if (a > m) m = a;
  if (b > m) m = b;
  STORE(out, o, m);
}
#endif
