// HDBSCAN's mutual-reachability transform of a distance matrix.

#ifdef KERNEL_mutual_reachability
uint mr_blocks(uint n, uint w) { return n / w + ((n % w) != 0u ? 1u : 0u); }

// out[i, j] = the largest of d[i, j] / alpha, core[i] and core[j], taken in
// that order with strict comparisons: a tie keeps the earlier value, a NaN
// quotient stands and a NaN core distance is passed over. Rows along grid x,
// columns along y, surplus blocks folded into z as (z mod rz, z / rz).
void main() {
  uint rows_x = S(rows_x);
  uint rows_y = S(rows_y);
  uint wx = gl_WorkGroupSize.x;
  uint wy = gl_WorkGroupSize.y;
  uint row_blocks = mr_blocks(rows_x, wx);
  uint col_blocks = mr_blocks(rows_y, wy);
  uint nx = gl_NumWorkGroups.x;
  uint ny = gl_NumWorkGroups.y;
  uint rz = max(1u, mr_blocks(row_blocks, nx));
  uint rb = (gl_WorkGroupID.z % rz) * nx + gl_WorkGroupID.x;
  uint cb = (gl_WorkGroupID.z / rz) * ny + gl_WorkGroupID.y;
  if (rb >= row_blocks || cb >= col_blocks) return;
  uint i = rb * wx + gl_LocalInvocationID.x;
  uint j = cb * wy + gl_LocalInvocationID.y;
  if (!(i < rows_x)) return;
  if (!(j < rows_y)) return;
  uint o = i * rows_y + j;
  precise F m = LOAD(d, o) / S(alpha);
  F a = LOAD(core, i);
  F b = LOAD(core, j);
  if (a > m) m = a;
  if (b > m) m = b;
  STORE(out, o, m);
}
#endif
