// Squared-Euclidean distance matrices, summed directly from the coordinate
// differences: out[i * rows_y + j] = sum over k of (x[i * cols + k] - y[j * cols + k])^2
// for row i of x and row j of y (both row-major with `cols` features).
//
// Five kernels compute the same matrix with the same arithmetic: every entry
// starts from 0 and adds (x - y) * (x - y) one feature at a time in ascending
// feature order, every operation `precise` (no contraction), so all five give
// bit-identical results. They differ in data reuse:
//   euclidean_sq_dist        one thread per entry, no shared memory;
//   euclidean_sq_dist_tiled  16 x 16 entries per workgroup, 16-feature chunks
//                            staged in two shared tiles of 256 values;
//   euclidean_sq_dist_rb     32 x 32 entries per workgroup, 2 x 2 per thread,
//                            tiles of 512 values;
//   euclidean_sq_dist_rb4    64 x 64 entries per workgroup, 4 x 4 per thread,
//                            32-feature chunks, tiles of 2,048 values;
//   euclidean_sq_dist_reg    64 x 64 entries per workgroup, 4 x 4 per thread,
//                            rows read straight from the buffers (CPU devices).
// The four blocked kernels need workgroups of exactly 16 x 16.
//
// Feature slices: each launch sums only the features k_begin .. min(k_end, cols) - 1.
// With k_begin = 0 an entry starts from 0; otherwise it starts from the value
// already in `out`, so a run of launches over consecutive slices adds the
// terms in exactly the order of one launch over all features. Drivers use
// this to keep every invocation's loop count within the device's loop budget.
// k_begin must be a multiple of the kernel's chunk length (16, 32 for rb4, 4
// for reg).
//
// Grids: the untiled kernel runs its x axis over the rows of x and its y axis
// over the rows of y; the shared-memory kernels the other way round. A grid
// may be folded into z: the block along x is (z mod rz) * Nx + wg.x and the
// block along y is (z / rz) * Ny + wg.y, with rz = max(1, ceil(blocks_x / Nx)).
// Spare workgroups of a fold return as a whole before any barrier.
//
// All indices are 32-bit: the driver keeps rows_x * cols, rows_y * cols and
// rows_x * rows_y below 2^32. Entries outside rows_x x rows_y are never
// written; reads outside x and y are excluded by the guards (tiles hold 0
// there and the compute loops stop at the slice's end).

#include "grid2d.glsl"

// acc += (a - b) * (a - b), rounded as written.
#define DIST_ADD(acc, a, b) \
  {                         \
    precise F d_ = (a) - (b); \
    precise F s_ = d_ * d_; \
    acc = acc + s_;         \
  }

// ---------------------------------------------------------------------------
#ifdef KERNEL_euclidean_sq_dist
// One thread per entry: i from the grid's x axis, j from its y axis.
void main() {
  uint rows_x = S(rows_x);
  uint rows_y = S(rows_y);
  uint cols = S(cols);
  uint k_begin = S(k_begin);
  uint k_end = min(S(k_end), cols);
  uint bx, by;
  if (!grid_block(grid_blocks(rows_x, gl_WorkGroupSize.x), grid_blocks(rows_y, gl_WorkGroupSize.y), bx, by)) return;
  uint i = bx * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  uint j = by * gl_WorkGroupSize.y + gl_LocalInvocationID.y;
  if (i < rows_x) {
    if (j < rows_y) {
      uint a = i * cols;
      uint b = j * cols;
      uint o = i * rows_y + j;
      precise F acc = F(0);
      if (k_begin != 0u) acc = AT(out, o);
      for (uint k = k_begin; k < k_end; ++k) DIST_ADD(acc, AT(x, a + k), AT(y, b + k));
      AT(out, o) = acc;
    }
  }
}
#endif

// ---------------------------------------------------------------------------
#ifdef KERNEL_euclidean_sq_dist_tiled
// Tiles are feature-major: feature u of the chunk, tile row r at u * 16 + r.
shared F tile_x[256];
shared F tile_y[256];

void main() {
  uint rows_x = S(rows_x);
  uint rows_y = S(rows_y);
  uint cols = S(cols);
  uint k_begin = S(k_begin);
  uint k_end = min(S(k_end), cols);
  uint tx = gl_LocalInvocationID.x;
  uint ty = gl_LocalInvocationID.y;
  uint bx, by;
  if (!grid_block(grid_blocks(rows_y, 16u), grid_blocks(rows_x, 16u), bx, by)) return;
  uint i = by * 16u + ty;   // output row, and the x row this thread loads
  uint j = bx * 16u + tx;   // output column
  uint ry = bx * 16u + ty;  // the y row this thread loads
  bool mine = i < rows_x && j < rows_y;
  precise F acc = F(0);
  if (k_begin != 0u && mine) acc = AT(out, i * rows_y + j);
  for (uint k0 = k_begin; k0 < k_end; k0 += 16u) {
    uint kc = k0 + tx;
    F a = F(0);
    if (i < rows_x) {
      if (kc < k_end) a = AT(x, i * cols + kc);
    }
    tile_x[tx * 16u + ty] = a;
    F b = F(0);
    if (ry < rows_y) {
      if (kc < k_end) b = AT(y, ry * cols + kc);
    }
    tile_y[tx * 16u + ty] = b;
    memoryBarrierShared();
    barrier();
    for (uint u = 0u; u < 16u; ++u) {
      if (k0 + u < k_end) DIST_ADD(acc, tile_x[u * 16u + ty], tile_y[u * 16u + tx]);
    }
    memoryBarrierShared();
    barrier();
  }
  if (i < rows_x) {
    if (j < rows_y) AT(out, i * rows_y + j) = acc;
  }
}
#endif

// ---------------------------------------------------------------------------
#ifdef KERNEL_euclidean_sq_dist_rb
// 32 x 32 block per workgroup; thread (tx, ty) owns rows bi + ty, bi + ty + 16
// and columns bj + tx, bj + tx + 16. Tiles: block row r, chunk feature t at
// t * 32 + r.
shared F tile_x[512];
shared F tile_y[512];

void main() {
  uint rows_x = S(rows_x);
  uint rows_y = S(rows_y);
  uint cols = S(cols);
  uint k_begin = S(k_begin);
  uint k_end = min(S(k_end), cols);
  uint tx = gl_LocalInvocationID.x;
  uint ty = gl_LocalInvocationID.y;
  uint bx, by;
  if (!grid_block(grid_blocks(rows_y, 32u), grid_blocks(rows_x, 32u), bx, by)) return;
  uint bi = by * 32u;
  uint bj = bx * 32u;
  uint i0 = bi + ty, i1 = i0 + 16u;
  uint j0 = bj + tx, j1 = j0 + 16u;
  precise F acc00 = F(0), acc01 = F(0), acc10 = F(0), acc11 = F(0);
  if (k_begin != 0u) {
    if (i0 < rows_x) {
      if (j0 < rows_y) acc00 = AT(out, i0 * rows_y + j0);
      if (j1 < rows_y) acc01 = AT(out, i0 * rows_y + j1);
    }
    if (i1 < rows_x) {
      if (j0 < rows_y) acc10 = AT(out, i1 * rows_y + j0);
      if (j1 < rows_y) acc11 = AT(out, i1 * rows_y + j1);
    }
  }
  for (uint k0 = k_begin; k0 < k_end; k0 += 16u) {
    uint c = k0 + tx;
    bool col_ok = c < k_end;
    F v = F(0);
    if (i0 < rows_x) {
      if (col_ok) v = AT(x, i0 * cols + c);
    }
    tile_x[tx * 32u + ty] = v;
    v = F(0);
    if (i1 < rows_x) {
      if (col_ok) v = AT(x, i1 * cols + c);
    }
    tile_x[tx * 32u + ty + 16u] = v;
    v = F(0);
    if (bj + ty < rows_y) {
      if (col_ok) v = AT(y, (bj + ty) * cols + c);
    }
    tile_y[tx * 32u + ty] = v;
    v = F(0);
    if (bj + ty + 16u < rows_y) {
      if (col_ok) v = AT(y, (bj + ty + 16u) * cols + c);
    }
    tile_y[tx * 32u + ty + 16u] = v;
    memoryBarrierShared();
    barrier();
    for (uint t = 0u; t < 16u; ++t) {
      if (k0 + t < k_end) {
        F a0 = tile_x[t * 32u + ty];
        F a1 = tile_x[t * 32u + 16u + ty];
        F b0 = tile_y[t * 32u + tx];
        F b1 = tile_y[t * 32u + 16u + tx];
        DIST_ADD(acc00, a0, b0);
        DIST_ADD(acc01, a0, b1);
        DIST_ADD(acc10, a1, b0);
        DIST_ADD(acc11, a1, b1);
      }
    }
    memoryBarrierShared();
    barrier();
  }
  if (i0 < rows_x) {
    if (j0 < rows_y) AT(out, i0 * rows_y + j0) = acc00;
    if (j1 < rows_y) AT(out, i0 * rows_y + j1) = acc01;
  }
  if (i1 < rows_x) {
    if (j0 < rows_y) AT(out, i1 * rows_y + j0) = acc10;
    if (j1 < rows_y) AT(out, i1 * rows_y + j1) = acc11;
  }
}
#endif

// ---------------------------------------------------------------------------
#ifdef KERNEL_euclidean_sq_dist_rb4
// 64 x 64 block per workgroup; thread (tx, ty) owns rows bi + 16r + ty and
// columns bj + 16s + tx (r, s in 0..3). 32-feature chunks; tiles: block row t,
// chunk feature q at q * 64 + t. For loading, thread (tx, ty) takes chunk
// feature lc = tx + 16 (ty mod 2) of block rows lr, lr + 8, ..., lr + 56
// (lr = ty / 2), so the 256 threads fill each tile's 2,048 slots once.
shared F tile_x[2048];
shared F tile_y[2048];

// The four accumulators of output row r, unrolled by hand so that the
// register block costs no loop iterations.
#define RB4_ROW(r, A0, A1, A2, A3) \
  {                                \
    F a_ = tile_x[q * 64u + 16u * r + ty]; \
    DIST_ADD(A0, a_, b0);          \
    DIST_ADD(A1, a_, b1);          \
    DIST_ADD(A2, a_, b2);          \
    DIST_ADD(A3, a_, b3);          \
  }
#define RB4_LOAD_ROW(r, A0, A1, A2, A3) \
  {                                     \
    uint i_ = bi + 16u * r + ty;        \
    if (i_ < rows_x) {                  \
      if (bj + tx < rows_y) A0 = AT(out, i_ * rows_y + bj + tx); \
      if (bj + 16u + tx < rows_y) A1 = AT(out, i_ * rows_y + bj + 16u + tx); \
      if (bj + 32u + tx < rows_y) A2 = AT(out, i_ * rows_y + bj + 32u + tx); \
      if (bj + 48u + tx < rows_y) A3 = AT(out, i_ * rows_y + bj + 48u + tx); \
    }                                   \
  }
#define RB4_STORE_ROW(r, A0, A1, A2, A3) \
  {                                      \
    uint i_ = bi + 16u * r + ty;         \
    if (i_ < rows_x) {                   \
      if (bj + tx < rows_y) AT(out, i_ * rows_y + bj + tx) = A0; \
      if (bj + 16u + tx < rows_y) AT(out, i_ * rows_y + bj + 16u + tx) = A1; \
      if (bj + 32u + tx < rows_y) AT(out, i_ * rows_y + bj + 32u + tx) = A2; \
      if (bj + 48u + tx < rows_y) AT(out, i_ * rows_y + bj + 48u + tx) = A3; \
    }                                    \
  }

void main() {
  uint rows_x = S(rows_x);
  uint rows_y = S(rows_y);
  uint cols = S(cols);
  uint k_begin = S(k_begin);
  uint k_end = min(S(k_end), cols);
  uint tx = gl_LocalInvocationID.x;
  uint ty = gl_LocalInvocationID.y;
  uint bx, by;
  if (!grid_block(grid_blocks(rows_y, 64u), grid_blocks(rows_x, 64u), bx, by)) return;
  uint bi = by * 64u;
  uint bj = bx * 64u;
  uint lc = tx + 16u * (ty % 2u);
  uint lr = ty / 2u;
  precise F acc00 = F(0), acc01 = F(0), acc02 = F(0), acc03 = F(0);
  precise F acc10 = F(0), acc11 = F(0), acc12 = F(0), acc13 = F(0);
  precise F acc20 = F(0), acc21 = F(0), acc22 = F(0), acc23 = F(0);
  precise F acc30 = F(0), acc31 = F(0), acc32 = F(0), acc33 = F(0);
  if (k_begin != 0u) {
    RB4_LOAD_ROW(0u, acc00, acc01, acc02, acc03)
    RB4_LOAD_ROW(1u, acc10, acc11, acc12, acc13)
    RB4_LOAD_ROW(2u, acc20, acc21, acc22, acc23)
    RB4_LOAD_ROW(3u, acc30, acc31, acc32, acc33)
  }
  for (uint k0 = k_begin; k0 < k_end; k0 += 32u) {
    uint kc = k0 + lc;
    bool col_ok = kc < k_end;
    for (uint m = 0u; m < 8u; ++m) {
      uint t = m * 8u + lr;
      F v = F(0);
      if (bi + t < rows_x) {
        if (col_ok) v = AT(x, (bi + t) * cols + kc);
      }
      tile_x[lc * 64u + t] = v;
      v = F(0);
      if (bj + t < rows_y) {
        if (col_ok) v = AT(y, (bj + t) * cols + kc);
      }
      tile_y[lc * 64u + t] = v;
    }
    memoryBarrierShared();
    barrier();
    for (uint q = 0u; q < 32u; ++q) {
      if (k0 + q < k_end) {
        F b0 = tile_y[q * 64u + tx];
        F b1 = tile_y[q * 64u + 16u + tx];
        F b2 = tile_y[q * 64u + 32u + tx];
        F b3 = tile_y[q * 64u + 48u + tx];
        RB4_ROW(0u, acc00, acc01, acc02, acc03)
        RB4_ROW(1u, acc10, acc11, acc12, acc13)
        RB4_ROW(2u, acc20, acc21, acc22, acc23)
        RB4_ROW(3u, acc30, acc31, acc32, acc33)
      }
    }
    memoryBarrierShared();
    barrier();
  }
  RB4_STORE_ROW(0u, acc00, acc01, acc02, acc03)
  RB4_STORE_ROW(1u, acc10, acc11, acc12, acc13)
  RB4_STORE_ROW(2u, acc20, acc21, acc22, acc23)
  RB4_STORE_ROW(3u, acc30, acc31, acc32, acc33)
}
#endif

// ---------------------------------------------------------------------------
// Register-block helpers of the CPU kernels below: a 4 x 4 block of
// accumulators acc[r][s] over four rows of x (element offsets xo[r]) and four
// rows of y (yo[s]).
#if defined(KERNEL_euclidean_sq_dist_reg) || defined(KERNEL_eps_neighbour_bits)
#if ZORV_F64
#define FV4 dvec4
#else
#define FV4 vec4
#endif

// The 4 x 4 accumulators, declared and cleared.
#define REG_ACC_ZERO                        \
  precise F acc[4][4];                      \
  [[unroll]] for (uint r = 0u; r < 4u; ++r) \
    [[unroll]] for (uint s = 0u; s < 4u; ++s) acc[r][s] = F(0);

#define REG_UPDATE(xv, yv)                          \
  [[unroll]] for (uint r = 0u; r < 4u; ++r)         \
    [[unroll]] for (uint s = 0u; s < 4u; ++s) DIST_ADD(acc[r][s], xv[r], yv[s])
// One feature f, read one element per row.
#define REG_FEATURE(f)                                                     \
  {                                                                        \
    F xv[4];                                                               \
    F yv[4];                                                               \
    [[unroll]] for (uint r = 0u; r < 4u; ++r) xv[r] = RAW(x, xo[r] + (f)); \
    [[unroll]] for (uint s = 0u; s < 4u; ++s) yv[s] = RAW(y, yo[s] + (f)); \
    REG_UPDATE(xv, yv)                                                     \
  }

// Adds the terms of features kb .. ke - 1 to acc, in ascending feature order
// (VEC = 4: kb and ke multiples of 4, x and y bindings of 4-vectors).
#if VEC == 4
#define REG_SUM(kb, ke)                                                          \
  for (uint f4 = (kb) / 4u; f4 < (ke) / 4u; ++f4) {                             \
    FV4 xq[4];                                                                   \
    FV4 yq[4];                                                                   \
    [[unroll]] for (uint r = 0u; r < 4u; ++r) xq[r] = RAW(x, xo[r] + f4);        \
    [[unroll]] for (uint s = 0u; s < 4u; ++s) yq[s] = RAW(y, yo[s] + f4);        \
    [[unroll]] for (uint u = 0u; u < 4u; ++u) {                                  \
      F xv[4];                                                                   \
      F yv[4];                                                                   \
      [[unroll]] for (uint r = 0u; r < 4u; ++r) xv[r] = xq[r][u];                \
      [[unroll]] for (uint s = 0u; s < 4u; ++s) yv[s] = yq[s][u];                \
      REG_UPDATE(xv, yv)                                                         \
    }                                                                            \
  }
#else
#define REG_SUM(kb, ke)                                                          \
  {                                                                              \
    uint f = (kb);                                                               \
    for (; f + 4u <= (ke); f += 4u) {                                            \
      REG_FEATURE(f)                                                             \
      REG_FEATURE(f + 1u)                                                        \
      REG_FEATURE(f + 2u)                                                        \
      REG_FEATURE(f + 3u)                                                        \
    }                                                                            \
    for (; f < (ke); ++f) REG_FEATURE(f)                                         \
  }
#endif
#endif

#ifdef KERNEL_euclidean_sq_dist_reg
// For CPU devices: no shared memory and no barriers. 64 x 64 block per
// workgroup of 16 x 16 (grid as the tiled kernels); thread (tx, ty) owns rows
// bi + 16r + ty and four columns (r, s in 0..3) and reads its four x rows and
// four y rows straight from the buffers: one load per row and feature serves
// four entries. Rows past the matrices are read clamped to the last row and
// never stored. Compile-time options: VEC = 4 reads four features per load
// (x and y are then bindings of 4-vectors: cols, k_begin and k_end multiples
// of 4, offsets and lengths in vectors), VEC = 1 one feature per load with
// the feature loop unrolled by 4. OUTV = 4 gives a thread the four adjacent
// columns bx * 64 + 4tx + s and stores them as one 4-vector (out is then a
// binding of 4-vectors: rows_y and its offset multiples of 4); OUTV = 1 gives
// it columns bx * 64 + tx + 16s, stored one by one. Stores dominate the
// kernel's time on CPU devices, and a 4-vector store is one instead of four.
// Both give every entry the same bits.
void main() {
  uint rows_x = S(rows_x);
  uint rows_y = S(rows_y);
  uint cols = S(cols);
  uint k_begin = S(k_begin);
  uint k_end = min(S(k_end), cols);
  if (rows_x == 0u || rows_y == 0u) return;
  uint tx = gl_LocalInvocationID.x;
  uint ty = gl_LocalInvocationID.y;
  uint bx, by;
  if (!grid_block(grid_blocks(rows_y, 64u), grid_blocks(rows_x, 64u), bx, by)) return;
  uint bi = by * 64u + ty;
#if OUTV == 4
  uint bj = bx * 64u + 4u * tx;
#define REG_COL(s) (bj + (s))
#else
  uint bj = bx * 64u + tx;
#define REG_COL(s) (bj + 16u * (s))
#endif
  uint stride = cols / uint(VEC);
  uint xo[4];
  uint yo[4];
  [[unroll]] for (uint r = 0u; r < 4u; ++r) xo[r] = BASE(x) + min(bi + 16u * r, rows_x - 1u) * stride;
  [[unroll]] for (uint s = 0u; s < 4u; ++s) yo[s] = BASE(y) + min(REG_COL(s), rows_y - 1u) * stride;
  REG_ACC_ZERO
  if (k_begin != 0u) {
    [[unroll]] for (uint r = 0u; r < 4u; ++r) {
      uint i = min(bi + 16u * r, rows_x - 1u);
#if OUTV == 4
      FV4 o = AT(out, (i * rows_y + min(bj, rows_y - 4u)) / 4u);
      [[unroll]] for (uint s = 0u; s < 4u; ++s) acc[r][s] = o[s];
#else
      [[unroll]] for (uint s = 0u; s < 4u; ++s) acc[r][s] = AT(out, i * rows_y + min(REG_COL(s), rows_y - 1u));
#endif
    }
  }
  REG_SUM(k_begin, k_end)
  [[unroll]] for (uint r = 0u; r < 4u; ++r) {
    uint i = bi + 16u * r;
    if (i < rows_x) {
#if OUTV == 4
      if (bj < rows_y) AT(out, (i * rows_y + bj) / 4u) = FV4(acc[r][0], acc[r][1], acc[r][2], acc[r][3]);
#else
      [[unroll]] for (uint s = 0u; s < 4u; ++s) {
        uint j = REG_COL(s);
        if (j < rows_y) AT(out, i * rows_y + j) = acc[r][s];
      }
#endif
    }
  }
}
#endif

#ifdef KERNEL_eps_neighbour_bits
// DBSCAN's eps-neighbourhoods of a block of rows as bits, without a distance
// matrix. x and y are the same n x cols rows (two bindings of one buffer, as
// 4-vectors with VEC = 4). The block holds rows row0 .. row0 + rows - 1 of the
// n rows (row0 a multiple of 64); its output row li is words 32-bit words at
// bits[li * words], and bit b of word w says whether column j = 32w + b lies
// within eps of row i = row0 + li: the squared distance, summed from the
// coordinate differences as the distance kernels do, is at most eps2, or
// j = i (a row always neighbours itself). Bits of columns at or past n are 0.
//
// Only the upper triangle of 32 x 32 tiles is computed: word w of row i is
// written when w >= i / 32, and the words left of the diagonal tile are left
// untouched (the caller fills them by transposing). The squared differences
// are exactly symmetric, so the transposed tiles are what the kernel would
// have computed for them. Tile pairs (I, J) whose bit J % 32 of word
// I * ceil(words / 32) + J / 32 of tile_mask is clear hold no neighbours
// (the caller knows it from bounds on the tiles): their words are written as
// 0 without computing a distance.
//
// Workgroups of 16 x 16 over blocks of 64 rows (grid y) and 16 words (grid
// x), folded into z as grid_block decodes: thread (tx, ty) owns rows
// 4tx .. 4tx + 3 of its block and word 16 bx + ty. Column quads q_begin ..
// q_end - 1 (of the word's 8) are computed per launch, so the loop budget
// bounds quads x features; a launch with q_begin > 0 adds its bits to the
// word already stored.
void main() {
  uint n = S(n);
  uint cols = S(cols);
  uint rows = S(rows);
  uint row0 = S(row0);
  uint words = S(words);
  uint q_begin = S(q_begin);
  uint q_end = min(S(q_end), 8u);
  F eps2 = S(eps2);
  if (rows == 0u || n == 0u) return;
  uint bx, by;
  if (!grid_block(grid_blocks(words, 16u), grid_blocks(rows, 64u), bx, by)) return;
  uint w = bx * 16u + gl_LocalInvocationID.y;
  uint li0 = by * 64u + gl_LocalInvocationID.x * 4u;
  if (w >= words || li0 >= rows) return;
  uint i0 = row0 + li0;
  if (w < i0 / 32u) return;
  uint mask_word = (i0 / 32u) * ((words + 31u) / 32u) + w / 32u;
  if (((AT(tile_mask, mask_word) >> (w % 32u)) & 1u) == 0u) {
    if (q_begin == 0u)
      [[unroll]] for (uint r = 0u; r < 4u; ++r)
        if (li0 + r < rows) AT(bits, (li0 + r) * words + w) = 0u;
    return;
  }
  uint stride = cols / uint(VEC);
  uint xo[4];
  [[unroll]] for (uint r = 0u; r < 4u; ++r) xo[r] = BASE(x) + min(i0 + r, row0 + rows - 1u) * stride;
  uint word[4];
  [[unroll]] for (uint r = 0u; r < 4u; ++r) word[r] = 0u;
  for (uint q = q_begin; q < q_end; ++q) {
    uint j0 = w * 32u + q * 4u;
    if (j0 >= n) break;
    uint yo[4];
    [[unroll]] for (uint s = 0u; s < 4u; ++s) yo[s] = BASE(y) + min(j0 + s, n - 1u) * stride;
    REG_ACC_ZERO
    REG_SUM(0u, cols)
    [[unroll]] for (uint r = 0u; r < 4u; ++r)
      [[unroll]] for (uint s = 0u; s < 4u; ++s) {
        uint j = j0 + s;
        if (j < n && (acc[r][s] <= eps2 || j == i0 + r)) word[r] |= 1u << (q * 4u + s);
      }
  }
  [[unroll]] for (uint r = 0u; r < 4u; ++r) {
    if (li0 + r < rows) {
      uint k = (li0 + r) * words + w;
      if (q_begin == 0u) AT(bits, k) = word[r];
      else AT(bits, k) = AT(bits, k) | word[r];
    }
  }
}
#endif
