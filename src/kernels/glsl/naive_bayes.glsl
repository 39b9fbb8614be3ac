// Device step of the naive-Bayes predictions: the product of the input with a
// transposed per-class weight matrix (the class scores).

#ifdef KERNEL_nb_matmul_bt
// out[i][c] = sum over j of a[i][j] * b[c][j]: a is rows x k, b is n x k,
// both row-major, out is rows x n. One thread per output entry over a folded
// 1-D grid; the terms are added in feature order.
void main() {
  uint g = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint p = g * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  uint n = S(n);
  uint k = S(k);
  if (p >= S(rows) * n) return;
  uint i = p / n;
  uint c = p - i * n;
  precise F acc = F(0);
  for (uint j = 0u; j < k; ++j) {
    precise F t = AT(a, i * k + j) * AT(b, c * k + j);
    acc = acc + t;
  }
  STORE(out_prod, p, acc);
}
#endif
