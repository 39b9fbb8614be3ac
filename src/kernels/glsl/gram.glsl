// Per-block XᵀX and Xᵀy of a row-major n × d matrix X (d ≤ 64) and a vector
// y, and the sum of the per-block partials.

// The rows [start, end) of block b: rows_per_block consecutive rows from
// b·rows_per_block, cut at n (none for a block past n).
#define BLOCK_ROWS(b) \
  uint start = (b) * S(rows_per_block); \
  uint end = start + S(rows_per_block); \
  if (end > S(n)) end = S(n); \
  if (start > end) start = end;
// Tile q of the 4 × 4 tiles of a d × d matrix (td tiles a side): its first
// row i0 and column j0, and the rows ia, i1..i3 and columns ja, j1..j3 it
// reads. Columns past d are read from column d − 1 and never stored.
#define TILE_COLUMNS(q) \
  uint i0 = ((q) / td) * 4u; \
  uint j0 = ((q) - ((q) / td) * td) * 4u; \
  uint ia = min(i0, d - 1u), i1 = min(i0 + 1u, d - 1u), i2 = min(i0 + 2u, d - 1u), i3 = min(i0 + 3u, d - 1u); \
  uint ja = min(j0, d - 1u), j1 = min(j0 + 1u, d - 1u), j2 = min(j0 + 2u, d - 1u), j3 = min(j0 + 3u, d - 1u);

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
  BLOCK_ROWS(b)
  uint base = b * dd;
  uint td = (d + 3u) / 4u;
  for (uint q = t; q < td * td; q += 64u) {
    TILE_COLUMNS(q)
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

// ---- XᵀX and Xᵀy of f32 data in f64 ------------------------------------------------------------
// The wide kernels read x and y as float and form every sum in double: the
// product of two floats is exact in double, so the Gram matrix of f32 data
// carries the rounding of double sums alone (the f32 sums lose cond(X)²·2^-24
// of the solution, which least squares through XᵀX cannot win back). Same
// blocks and geometry as gram_xty_shared.

#ifdef KERNEL_gram_colsum_wide
// psum[b·(d+1) + c] = Σ x[r·d + c] over the rows r of block b (c < d), and
// Σ y[r] at c = d, each in double in ascending row order from zero;
// invocation t sums the columns c ≡ t (mod 64).
void main() {
  uint t = gl_LocalInvocationID.x;
  uint b = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  if (b >= S(nblocks)) return;
  uint d = S(d);
  BLOCK_ROWS(b)
  for (uint c = t; c <= d; c += 64u) {
    precise double acc = 0.0;
    if (c < d) {
      for (uint r = start; r < end; ++r) {
        precise double v = acc + double(AT(x, r * d + c));
        acc = v;
      }
    } else {
      for (uint r = start; r < end; ++r) {
        precise double v = acc + double(AT(y, r));
        acc = v;
      }
    }
    AT(psum, b * (d + 1u) + c) = acc;
  }
}
#endif

#ifdef KERNEL_gram_mean_wide
// means[c] = (Σ_b psum[b·(d+1) + c]) / n for c ≤ d, the blocks added in
// ascending order from zero; one invocation per column (the last one y's).
void main() {
  uint g = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint c = g * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  uint d = S(d);
  if (c > d) return;
  uint nb = S(nblocks);
  precise double acc = 0.0;
  for (uint b = 0; b < nb; ++b) {
    precise double v = acc + AT(psum, b * (d + 1u) + c);
    acc = v;
  }
  precise double m = acc / double(S(n));
  AT(means, c) = m;
}
#endif

#ifdef KERNEL_gram_xty_shared_wide
// gram_xty_shared on the data less `means` (d values for the columns of x,
// then y's), each value turned to double and the mean subtracted in double
// before the products: pgram[b·d² + i·d + j] = Σ (x_ri − m_i)(x_rj − m_j) and
// pxty[b·d + i] = Σ (x_ri − m_i)(y_r − m_d) over the rows r of block b, in
// double. Zero means give the sums of the data themselves, exactly as
// products.
#define ACC(u, v) { precise double s_ = acc##u##v + a##u * c##v; acc##u##v = s_; }
#define ACC_ROW(u) ACC(u, 0) ACC(u, 1) ACC(u, 2) ACC(u, 3)
#define PUT(u, v) \
  if (i0 + uint(u) < d && j0 + uint(v) < d) AT(pgram, base + (i0 + uint(u)) * d + (j0 + uint(v))) = acc##u##v;
#define LD(col, m) (double(AT(x, roff + col)) - m)
void main() {
  uint t = gl_LocalInvocationID.x;
  uint b = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  if (b >= S(nblocks)) return;
  uint d = S(d);
  uint dd = d * d;
  BLOCK_ROWS(b)
  uint base = b * dd;
  uint td = (d + 3u) / 4u;
  for (uint q = t; q < td * td; q += 64u) {
    TILE_COLUMNS(q)
    double ma = AT(means, ia), m1 = AT(means, i1), m2 = AT(means, i2), m3 = AT(means, i3);
    double na = AT(means, ja), n1 = AT(means, j1), n2 = AT(means, j2), n3 = AT(means, j3);
    precise double acc00 = 0.0;
    precise double acc01 = 0.0;
    precise double acc02 = 0.0;
    precise double acc03 = 0.0;
    precise double acc10 = 0.0;
    precise double acc11 = 0.0;
    precise double acc12 = 0.0;
    precise double acc13 = 0.0;
    precise double acc20 = 0.0;
    precise double acc21 = 0.0;
    precise double acc22 = 0.0;
    precise double acc23 = 0.0;
    precise double acc30 = 0.0;
    precise double acc31 = 0.0;
    precise double acc32 = 0.0;
    precise double acc33 = 0.0;
    for (uint r = start; r < end; ++r) {
      uint roff = r * d;
      precise double a0 = LD(ia, ma), a1 = LD(i1, m1), a2 = LD(i2, m2), a3 = LD(i3, m3);
      precise double c0 = LD(ja, na), c1 = LD(j1, n1), c2 = LD(j2, n2), c3 = LD(j3, n3);
      ACC_ROW(0) ACC_ROW(1) ACC_ROW(2) ACC_ROW(3)
    }
    PUT(0, 0) PUT(0, 1) PUT(0, 2) PUT(0, 3)
    PUT(1, 0) PUT(1, 1) PUT(1, 2) PUT(1, 3)
    PUT(2, 0) PUT(2, 1) PUT(2, 2) PUT(2, 3)
    PUT(3, 0) PUT(3, 1) PUT(3, 2) PUT(3, 3)
  }
  if (t < d) {
    double mt = AT(means, t), my = AT(means, d);
    precise double acc = 0.0;
    for (uint r = start; r < end; ++r) {
      precise double v = acc + (double(AT(x, r * d + t)) - mt) * (double(AT(y, r)) - my);
      acc = v;
    }
    AT(pxty, b * d + t) = acc;
  }
}
#undef ACC
#undef ACC_ROW
#undef PUT
#undef LD
#endif

// ---- the same sums in double-words of two floats ---------------------------------------------
// For a device without 64-bit floats: every sum is carried as an unevaluated
// pair hi + lo of floats (stored at 2k and 2k + 1), about 48 bits; products
// are exact through Veltkamp-Dekker splitting (not fma, which a device may
// evaluate unfused), sums follow Knuth's two-sum on hi and gather the errors
// in lo (Ogita, Rump and Oishi's Sum2 and Dot2). Same blocks, geometry and
// orders as the f64 kernels. Every intermediate is `precise`. Values past
// about 2^115 in magnitude overflow the split (NaN or inf: the caller scales
// such data).
#if defined(KERNEL_gram_colsum_pair) || defined(KERNEL_gram_mean_pair) || defined(KERNEL_gram_xty_shared_pair) || \
    defined(KERNEL_gram_reduce_pair)
// (s, e) with s + e = a + b exactly.
#define TWO_SUM(s, e, a, b) \
  precise float s = (a) + (b); \
  precise float s##_bb = s - (a); \
  precise float e = ((a) - (s - s##_bb)) + ((b) - s##_bb);
// hi + lo = a with hi holding the upper 12 bits of the significand.
vec2 pair_split(float a) {
  precise float c = 4097.0 * a;
  precise float h = c - (c - a);
  precise float l = a - h;
  return vec2(h, l);
}
// acc + v for a pair acc and a pair v: two-sum on the high parts, the low
// parts and the error gathered in acc.y.
vec2 pair_add(vec2 acc, vec2 v) {
  TWO_SUM(s, e, acc.x, v.x)
  precise float l = acc.y + (e + v.y);
  return vec2(s, l);
}
// The pair (x − m.x) − m.y, normalised.
vec2 pair_centre(float x, vec2 m) {
  TWO_SUM(s, e, x, -m.x)
  precise float l = e - m.y;
  precise float h = s + l;
  precise float t = l - (h - s);
  return vec2(h, t);
}
#define LOAD_PAIR(b, k) vec2(AT(b, 2u * (k)), AT(b, 2u * (k) + 1u))
#define STORE_PAIR(b, k, v) { vec2 v_ = (v); AT(b, 2u * (k)) = v_.x; AT(b, 2u * (k) + 1u) = v_.y; }
#endif

#ifdef KERNEL_gram_colsum_pair
// gram_colsum_wide in pairs: psum pair b·(d+1) + c.
void main() {
  uint t = gl_LocalInvocationID.x;
  uint b = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  if (b >= S(nblocks)) return;
  uint d = S(d);
  BLOCK_ROWS(b)
  for (uint c = t; c <= d; c += 64u) {
    vec2 acc = vec2(0.0);
    for (uint r = start; r < end; ++r) {
      float v = c < d ? AT(x, r * d + c) : AT(y, r);
      acc = pair_add(acc, vec2(v, 0.0));
    }
    STORE_PAIR(psum, b * (d + 1u) + c, acc)
  }
}
#endif

#ifdef KERNEL_gram_mean_pair
// gram_mean_wide in pairs: the block sums added in ascending order, the total
// normalised and divided by n as a pair.
void main() {
  uint g = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint c = g * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  uint d = S(d);
  if (c > d) return;
  uint nb = S(nblocks);
  vec2 acc = vec2(0.0);
  for (uint b = 0; b < nb; ++b) acc = pair_add(acc, LOAD_PAIR(psum, b * (d + 1u) + c));
  precise float hs = acc.x + acc.y;
  precise float ls = acc.y - (hs - acc.x);
  // n = nh + nl exactly (past 2^24 rows nh holds the bits from 2^8 up), nf
  // n rounded to a float. One step of long division: q1 = hs / nf, the
  // remainder (hs + ls) − q1·(nh + nl) formed from exact products, q2 its
  // quotient.
  uint n = S(n);
  uint nhi = n >= 16777216u ? (n & 0xFFFFFF00u) : n;
  float nh = float(nhi), nl = float(n - nhi);
  precise float nf = nh + nl;
  precise float q1 = hs / nf;
  precise float p = q1 * nh;
  precise float pl = q1 * nl;
  vec2 sq = pair_split(q1), sn = pair_split(nh), sl = pair_split(nl);
  precise float pe = (((sq.x * sn.x - p) + sq.x * sn.y) + sq.y * sn.x) + sq.y * sn.y;
  precise float ple = (((sq.x * sl.x - pl) + sq.x * sl.y) + sq.y * sl.x) + sq.y * sl.y;
  precise float r = ((((hs - p) - pl) + ls) - pe) - ple;
  precise float q2 = r / nf;
  precise float mh = q1 + q2;
  precise float ml = q2 - (mh - q1);
  STORE_PAIR(means, c, vec2(mh, ml))
}
#endif

#ifdef KERNEL_gram_xty_shared_pair
// gram_xty_shared_wide in pairs: each value centred as the pair
// (x − m.hi) − m.lo, the product of two centred pairs a·c as the exact
// product of their high parts plus a.hi·c.lo + a.lo·c.hi.
#define CENT(col, m) pair_centre(AT(x, roff + col), m)
#define ACC(u, v) { \
    precise float p_ = a##u.x * c##v.x; \
    precise float e_ = (((sa##u.x * sc##v.x - p_) + sa##u.x * sc##v.y) + sa##u.y * sc##v.x) + sa##u.y * sc##v.y; \
    precise float x_ = a##u.x * c##v.y + a##u.y * c##v.x; \
    TWO_SUM(s_, t_, acc##u##v.x, p_) \
    precise float l_ = acc##u##v.y + (t_ + (e_ + x_)); \
    acc##u##v = vec2(s_, l_); }
#define ACC_ROW(u) ACC(u, 0) ACC(u, 1) ACC(u, 2) ACC(u, 3)
#define PUT(u, v) \
  if (i0 + uint(u) < d && j0 + uint(v) < d) STORE_PAIR(pgram, base + (i0 + uint(u)) * d + (j0 + uint(v)), acc##u##v)
void main() {
  uint t = gl_LocalInvocationID.x;
  uint b = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  if (b >= S(nblocks)) return;
  uint d = S(d);
  uint dd = d * d;
  BLOCK_ROWS(b)
  uint base = b * dd;
  uint td = (d + 3u) / 4u;
  for (uint q = t; q < td * td; q += 64u) {
    TILE_COLUMNS(q)
    vec2 ma = LOAD_PAIR(means, ia), m1 = LOAD_PAIR(means, i1), m2 = LOAD_PAIR(means, i2), m3 = LOAD_PAIR(means, i3);
    vec2 na = LOAD_PAIR(means, ja), n1 = LOAD_PAIR(means, j1), n2 = LOAD_PAIR(means, j2), n3 = LOAD_PAIR(means, j3);
    vec2 acc00 = vec2(0.0), acc01 = vec2(0.0), acc02 = vec2(0.0), acc03 = vec2(0.0);
    vec2 acc10 = vec2(0.0), acc11 = vec2(0.0), acc12 = vec2(0.0), acc13 = vec2(0.0);
    vec2 acc20 = vec2(0.0), acc21 = vec2(0.0), acc22 = vec2(0.0), acc23 = vec2(0.0);
    vec2 acc30 = vec2(0.0), acc31 = vec2(0.0), acc32 = vec2(0.0), acc33 = vec2(0.0);
    for (uint r = start; r < end; ++r) {
      uint roff = r * d;
      vec2 a0 = CENT(ia, ma), a1 = CENT(i1, m1), a2 = CENT(i2, m2), a3 = CENT(i3, m3);
      vec2 c0 = CENT(ja, na), c1 = CENT(j1, n1), c2 = CENT(j2, n2), c3 = CENT(j3, n3);
      vec2 sa0 = pair_split(a0.x), sa1 = pair_split(a1.x), sa2 = pair_split(a2.x), sa3 = pair_split(a3.x);
      vec2 sc0 = pair_split(c0.x), sc1 = pair_split(c1.x), sc2 = pair_split(c2.x), sc3 = pair_split(c3.x);
      ACC_ROW(0) ACC_ROW(1) ACC_ROW(2) ACC_ROW(3)
    }
    PUT(0, 0) PUT(0, 1) PUT(0, 2) PUT(0, 3)
    PUT(1, 0) PUT(1, 1) PUT(1, 2) PUT(1, 3)
    PUT(2, 0) PUT(2, 1) PUT(2, 2) PUT(2, 3)
    PUT(3, 0) PUT(3, 1) PUT(3, 2) PUT(3, 3)
  }
  if (t < d) {
    vec2 mt = LOAD_PAIR(means, t), my = LOAD_PAIR(means, d);
    vec2 acc00 = vec2(0.0);
    for (uint r = start; r < end; ++r) {
      vec2 a0 = pair_centre(AT(x, r * d + t), mt), c0 = pair_centre(AT(y, r), my);
      vec2 sa0 = pair_split(a0.x), sc0 = pair_split(c0.x);
      ACC(0, 0)
    }
    STORE_PAIR(pxty, b * d + t, acc00)
  }
}
#undef CENT
#undef ACC
#undef ACC_ROW
#undef PUT
#endif

#ifdef KERNEL_gram_reduce_pair
// gram_xty_reduce_partials in pairs: the block partials added in ascending
// block order from zero.
void main() {
  uint g = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint pos = g * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  uint d = S(d);
  uint dd = d * d;
  if (pos >= dd) return;
  uint nb = S(nblocks);
  vec2 acc = vec2(0.0);
  for (uint b = 0; b < nb; ++b) acc = pair_add(acc, LOAD_PAIR(pgram, b * dd + pos));
  STORE_PAIR(gram, pos, acc)
  if (pos < d) {
    acc = vec2(0.0);
    for (uint b = 0; b < nb; ++b) acc = pair_add(acc, LOAD_PAIR(pxty, b * d + pos));
    STORE_PAIR(xty, pos, acc)
  }
}
#endif
