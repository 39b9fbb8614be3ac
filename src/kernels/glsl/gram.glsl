// Per-block XᵀX and Xᵀy of a row-major n × d matrix X (d ≤ 64) and a vector
// y, and the sum of the per-block partials.

#ifdef KERNEL_gram_xty_shared
// One workgroup of 64 invocations per block of `rows_per_block` consecutive
// rows (the last block may be shorter, a block past n covers no row). The
// block's d × d partial XᵀX is cut into 4 × 4 tiles of entries; invocation t
// owns the tiles q ≡ t (mod 64) and, for t < d, entry t of the partial Xᵀy.
// It sums the sixteen entries of a tile together over the block's rows, read
// straight from x, so no two invocations write the same element and none
// waits for another. Each entry receives the rows in ascending order, one
// product at a time, from zero. The tile is written out by hand (no inner
// loops), so an invocation runs one loop iteration per row and tile.
// Output: pgram[b·d² + i·d + j] and pxty[b·d + i] for block b, every element
// of the first nblocks slices written (zeros for a block without rows).
#define ACC(u, v) { precise F s_ = acc##u##v + a##u * c##v; acc##u##v = s_; }
#define ACC_ROW(u) ACC(u, 0) ACC(u, 1) ACC(u, 2) ACC(u, 3)
#define PUT(u, v) \
  if (i0 + uint(u) < d && j0 + uint(v) < d) AT(pgram, base + (i0 + uint(u)) * d + (j0 + uint(v))) = acc##u##v;
void main() {
  uint t = gl_LocalInvocationID.x;
  uint b = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  if (b >= S(nblocks)) return;
  uint d = S(d);
  uint dd = d * d;
  uint start = b * S(rows_per_block);
  uint end = start + S(rows_per_block);
  if (end > S(n)) end = S(n);
  if (start > end) start = end;
  uint base = b * dd;
  uint td = (d + 3u) / 4u;
  for (uint q = t; q < td * td; q += 64u) {
    uint i0 = (q / td) * 4u;
    uint j0 = (q - (q / td) * td) * 4u;
    // Columns past d are read from column d − 1 and never stored.
    uint ia = min(i0, d - 1u), i1 = min(i0 + 1u, d - 1u), i2 = min(i0 + 2u, d - 1u), i3 = min(i0 + 3u, d - 1u);
    uint ja = min(j0, d - 1u), j1 = min(j0 + 1u, d - 1u), j2 = min(j0 + 2u, d - 1u), j3 = min(j0 + 3u, d - 1u);
    precise F acc00 = F(0);
    precise F acc01 = F(0);
    precise F acc02 = F(0);
    precise F acc03 = F(0);
    precise F acc10 = F(0);
    precise F acc11 = F(0);
    precise F acc12 = F(0);
    precise F acc13 = F(0);
    precise F acc20 = F(0);
    precise F acc21 = F(0);
    precise F acc22 = F(0);
    precise F acc23 = F(0);
    precise F acc30 = F(0);
    precise F acc31 = F(0);
    precise F acc32 = F(0);
    precise F acc33 = F(0);
    for (uint r = start; r < end; ++r) {
      uint roff = r * d;
      F a0 = AT(x, roff + ia), a1 = AT(x, roff + i1), a2 = AT(x, roff + i2), a3 = AT(x, roff + i3);
      F c0 = AT(x, roff + ja), c1 = AT(x, roff + j1), c2 = AT(x, roff + j2), c3 = AT(x, roff + j3);
      ACC_ROW(0) ACC_ROW(1) ACC_ROW(2) ACC_ROW(3)
    }
    PUT(0, 0) PUT(0, 1) PUT(0, 2) PUT(0, 3)
    PUT(1, 0) PUT(1, 1) PUT(1, 2) PUT(1, 3)
    PUT(2, 0) PUT(2, 1) PUT(2, 2) PUT(2, 3)
    PUT(3, 0) PUT(3, 1) PUT(3, 2) PUT(3, 3)
  }
  if (t < d) {
    precise F acc = F(0);
    for (uint r = start; r < end; ++r) {
      precise F v = acc + AT(x, r * d + t) * AT(y, r);
      acc = v;
    }
    AT(pxty, b * d + t) = acc;
  }
}
#undef ACC
#undef ACC_ROW
#undef PUT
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
