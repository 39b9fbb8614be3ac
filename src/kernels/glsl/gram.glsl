// Per-block XᵀX and Xᵀy of a row-major n × d matrix X (d ≤ 64) and a vector
// y, and the sum of the per-block partials.

#ifdef KERNEL_gram_xty_shared
// One workgroup of 64 invocations per block of `rows_per_block` consecutive
// rows (the last block may be shorter, a block past n covers no row). The
// block's d × d partial XᵀX stays in shared memory while its rows stream
// through once; invocation t owns the tile entries p ≡ t (mod 64) and, for
// t < d, column t of the row buffer and of the Xᵀy accumulator, so no two
// invocations write the same element and no atomics are needed. Each entry
// receives the rows in ascending order, one product at a time, from zero.
// Output: pgram[b·d² + i·d + j] and pxty[b·d + i] for block b, every element
// of the first nblocks slices written (zeros for a block without rows).
shared F tile[4096];
shared F xty_acc[64];
shared F row_buf[64];
void main() {
  uint t = gl_LocalInvocationID.x;
  uint b = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  if (b >= S(nblocks)) return;  // the same for the whole workgroup
  uint d = S(d);
  uint dd = d * d;
  for (uint p = t; p < dd; p += 64u) tile[p] = F(0);
  if (t < d) xty_acc[t] = F(0);
  barrier();
  uint start = b * S(rows_per_block);
  uint end = start + S(rows_per_block);
  if (end > S(n)) end = S(n);
  for (uint r = start; r < end; ++r) {
    uint roff = r * d;
    if (t < d) row_buf[t] = AT(x, roff + t);
    barrier();
    for (uint p = t; p < dd; p += 64u) {
      uint i = p / d;
      uint j = p - i * d;
      precise F v = tile[p] + row_buf[i] * row_buf[j];
      tile[p] = v;
    }
    if (t < d) {
      precise F v = xty_acc[t] + row_buf[t] * AT(y, r);
      xty_acc[t] = v;
    }
    barrier();
  }
  uint base = b * dd;
  for (uint q = t; q < dd; q += 64u) AT(pgram, base + q) = tile[q];
  if (t < d) AT(pxty, b * d + t) = xty_acc[t];
}
#endif

#ifdef KERNEL_gram_xty_reduce_partials
// gram[pos] = Σ_b pgram[b·d² + pos] and, for pos < d, xty[pos] =
// Σ_b pxty[b·d + pos], added in ascending block order from zero; one
// invocation per element of XᵀX.
void main() {
  uint g = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint pos = g * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  uint d = S(d);
  uint dd = d * d;
  if (pos >= dd) return;
  uint nb = S(nblocks);
  F acc = F(0);
  for (uint b = 0; b < nb; ++b) {
    precise F v = acc + AT(pgram, b * dd + pos);
    acc = v;
  }
  AT(gram, pos) = acc;
  if (pos < d) {
    acc = F(0);
    for (uint b = 0; b < nb; ++b) {
      precise F v = acc + AT(pxty, b * d + pos);
      acc = v;
    }
    AT(xty, pos) = acc;
  }
}
#endif
