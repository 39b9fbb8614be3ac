// Column means of a row-major matrix by folding its rows.

#ifdef KERNEL_column_sum_fold
#include "reduce.glsl"
// One pass: the cur_len rows of `input` (d columns, row-major) are cut into
// blocks of B consecutive rows, and block b of column j is summed into
// output[b * d + j] along the halving tree of the shared-memory sum kernels
// (pairs at distance B/2 first, rows past cur_len adding +0). When is_final is
// 1 the sum is divided by n, the row count of the whole matrix.
//
// Grid: y runs over the columns (the launch's y count is the column count of
// the bound range); the blocks run over x and z, b = z * num_x + x, and the
// spare workgroups of that fold (b >= nblocks) do nothing.
shared F cf_vals[256];

void main() {
  uint t = gl_LocalInvocationID.x;
  uint B = gl_WorkGroupSize.x;
  uint j = gl_WorkGroupID.y;
  uint b = gl_WorkGroupID.z * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  // Uniform over the workgroup, so no barrier below is skipped by a part of it.
  if (b >= S(nblocks)) return;
  uint i = b * B + t;
  cf_vals[t] = i < S(cur_len) ? AT(input, i * S(d) + j) : F(0);
  memoryBarrierShared();
  barrier();
  // The halving tree in two stages, as in the shared-memory sum kernels: the
  // levels with stride >= L run on L threads, each over its own slots t + L k;
  // thread 0 runs the levels below L.
  uint L = min(B, uint(RK_LANES));
  if (t < L) {
    for (uint s = B / L / 2u; s > 0u; s >>= 1)
      for (uint k = 0u; k < s; ++k) shared_tree_sum_step(cf_vals, t + L * k, L * s);
  }
  memoryBarrierShared();
  barrier();
  if (t == 0u) {
    for (uint s = L / 2u; s > 0u; s >>= 1)
      for (uint k = 0u; k < s; ++k) shared_tree_sum_step(cf_vals, k, s);
    precise F total = cf_vals[0];
    if (S(is_final) == 1u) total = total / F(S(n));
    AT(output, b * S(d) + j) = total;
  }
}
#endif
