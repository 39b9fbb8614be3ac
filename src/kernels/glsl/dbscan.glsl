// The eps-neighbourhood step of DBSCAN over a dense n x n matrix of squared
// distances.

#ifdef KERNEL_eps_core_count
// Thread i (on a plain or folded 1-D grid) walks row i: adj[i, j] = 1 when
// d2[i, j] <= eps2 (a NaN distance never passes), else 0; count[i] = the
// number of ones in the row, the row's own entry included when it passes.
void main() {
  uint g = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint i = g * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  uint n = S(n);
  if (g >= (n + gl_WorkGroupSize.x - 1u) / gl_WorkGroupSize.x) return;
  if (!(i < n)) return;
  uint row = i * n;
  uint total = 0u;
  F eps2 = S(eps2);
  for (uint j = 0u; j < n; ++j) {
    uint flag = 0u;
    F dist = LOAD(d2, row + j);
    if (dist <= eps2) {
      flag = 1u;
      total += 1u;
    }
    STORE(adj, row + j, flag);
  }
  STORE(count, i, total);
}
#endif
