// The eps-neighbourhood step of DBSCAN over a block of rows of a dense matrix
// of squared distances.

#ifdef KERNEL_eps_core_count
// Thread i (on a plain or folded 1-D grid) walks row i of the rows x n block
// d2, whose first row is row `row0` of the whole matrix: adj[i, j] = 1 when
// d2[i, j] <= eps2 (a NaN distance never passes), else 0; count[i] = the
// number of ones in the row. A row always counts itself: the entry of column
// row0 + i is flagged whatever its computed distance, which the norm form
// leaves a little off zero.
void main() {
  uint g = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint i = g * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  uint rows = S(rows);
  uint n = S(n);
  if (g >= (rows + gl_WorkGroupSize.x - 1u) / gl_WorkGroupSize.x) return;
  if (!(i < rows)) return;
  uint row = i * n;
  uint self = S(row0) + i;
  uint total = 0u;
  F eps2 = S(eps2);
  for (uint j = 0u; j < n; ++j) {
    uint flag = 0u;
    F dist = LOAD(d2, row + j);
    if (dist <= eps2 || j == self) {
      flag = 1u;
      total += 1u;
    }
    STORE(adj, row + j, flag);
  }
  STORE(count, i, total);
}
#endif
