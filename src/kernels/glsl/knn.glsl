// Fused k-nearest-neighbour search: kernels that compute squared Euclidean
// distances between query rows of x and one strip of reference rows of y and
// keep, per query row, the k best (distance, reference row) pairs, without
// ever storing a distance matrix; the row squared-norm kernel of the norm
// form; and the neighbour-mean kernel of the k-neighbours regressor.
//
// Every fused kernel writes, for query row q < rows_x and strip s, the k best
// pairs of the strip at q * strips * k + s * k + o (o < k), ascending in the
// selection order of pair_order.glsl (NaN after +inf, ties by row); ranks
// that the strip cannot fill hold the filler pair (largest finite F,
// 16777215). Strip s covers the reference rows s * strip_len up to
// min((s + 1) * strip_len, rows_y); the driver keeps strip_len a multiple of
// 64, so no tile of a strip reaches into the next one and candidates need
// only be bounded by rows_y.
//
// Two families share the lane lists below:
// - the shared-tile kernels for GPUs (euclidean_topk_fused, direct form;
//   euclidean_topk_fused_dot, scalar norm form; euclidean_topk_fused_dot_vec8,
//   8-wide norm form): 64 query rows per workgroup, tiles of x and y staged in
//   shared memory, every query row served by several threads whose lane lists
//   are merged through the tiles at the end;
// - the register kernels for CPU devices (euclidean_topk_fused_reg and
//   euclidean_topk_fused_dot_reg): one subgroup per workgroup, every lane owns
//   QR query rows for the whole strip and reads them straight from the buffer,
//   the RC reference rows of a block are loaded once per subgroup (RC / LANES
//   per lane) and handed to every lane by subgroup broadcasts. A lane's list
//   sees every row of the strip, so no merge is needed. Shared memory and
//   barriers cost more than they save on a CPU device, where every load is
//   paid per invocation.
// Both families form each distance with the same operations in the same
// order: direct form, e = x - y and s = s + e * e over the features in
// ascending order; norm form, dot = dot + x * y in ascending order, then
// (|x|^2 + |y|^2) - (dot + dot), negative results set to 0.
//
// Lane lists are indexed by compile-time constants only (every loop over list
// slots is unrolled), so that they live in registers and cost no loop
// iterations of the device's per-invocation loop budget.

#include "pair_order.glsl"

#if ZORV_F64
#define FV4 dvec4
F knn_fill_val() { return packDouble2x32(uvec2(0xffffffffu, 0x7fefffffu)); }
#else
#define FV4 vec4
F knn_fill_val() { return uintBitsToFloat(0x7f7fffffu); }
#endif
const uint KNN_FILL_IDX = 16777215u;

#if defined(KERNEL_euclidean_topk_fused) || defined(KERNEL_euclidean_topk_fused_dot) || \
    defined(KERNEL_euclidean_topk_fused_dot_vec8) || defined(KERNEL_euclidean_topk_fused_reg) || \
    defined(KERNEL_euclidean_topk_fused_dot_reg) || defined(KERNEL_euclidean_topk_fused_pre_reg)
// Offers a candidate to a sorted lane list of n <= k <= 16 entries.
TOPK_DEFINE_LIST_OFFER(lane_offer, 16)

#if defined(KERNEL_euclidean_topk_fused_reg) || defined(KERNEL_euclidean_topk_fused_dot_reg) || \
    defined(KERNEL_euclidean_topk_fused_pre_reg)
// Stores the k ranks of a lane list of n entries at o, the filler pair past
// its entries.
void knn_store_list(uint o, uint k, F lv[16], uint li[16], uint n) {
  [[unroll]] for (uint p = 0u; p < 16u; ++p) {
    if (p < k) {
      bool has = p < n;
      AT(out_val, o + p) = has ? lv[p] : knn_fill_val();
      AT(out_idx, o + p) = has ? li[p] : KNN_FILL_IDX;
    }
  }
}
#endif

// The strip of workgroup x: [strip_start, strip_end), empty when it starts at
// or past rows_y.
void knn_strip(out uint strip_start, out uint strip_end) {
  uint rows_y = S(rows_y);
  uint len = S(strip_len);
  strip_start = gl_WorkGroupID.x * len;
  strip_end = rows_y;
  if (strip_start < rows_y && rows_y - strip_start > len) strip_end = strip_start + len;
}

// The norm-form distance, clamped at 0 (a NaN stays NaN).
F knn_norm_dist(F qn, F rn, F dot) {
  F d = (qn + rn) - (dot + dot);
  if (d < F(0)) d = F(0);
  return d;
}
#endif

// ---------------------------------------------------------------------------
// Shared-tile kernels with 16 x 16 workgroups: the direct form and the scalar
// norm form. Thread (tx, ty) keeps list q for query row query_base + 16q + ty
// and is offered the reference rows tile + 16r + tx of every 64-row tile, so
// the 16 threads of one ty together see every row of the strip once.
#if defined(KERNEL_euclidean_topk_fused) || defined(KERNEL_euclidean_topk_fused_dot)
#ifdef KERNEL_euclidean_topk_fused_dot
#define KNN_DOT 1
#else
#define KNN_DOT 0
#endif

shared F tile_x[2048];
shared F tile_y[2048];

// The 4 x 4 update of tile column m: direct form adds (x - y)^2, norm form
// x * y.
#define KNN_COLUMN_UPDATE(m)                                                     \
  {                                                                              \
    F xq[4];                                                                     \
    F yr[4];                                                                     \
    [[unroll]] for (uint u = 0u; u < 4u; ++u) {                                  \
      xq[u] = tile_x[(m) * 64u + 16u * u + ty];                                  \
      yr[u] = tile_y[(m) * 64u + 16u * u + tx];                                  \
    }                                                                            \
    [[unroll]] for (uint q = 0u; q < 4u; ++q) {                                  \
      [[unroll]] for (uint r = 0u; r < 4u; ++r) { KNN_TERM(s[4u * q + r], xq[q], yr[r]); } \
    }                                                                            \
  }
#if KNN_DOT
#define KNN_TERM(acc, a, b) acc = acc + (a) * (b)
#else
#define KNN_TERM(acc, a, b) \
  {                         \
    F e = (a) - (b);        \
    acc = acc + e * e;      \
  }
#endif

void main() {
  uint tx = gl_LocalInvocationID.x;
  uint ty = gl_LocalInvocationID.y;
  uint rows_x = S(rows_x);
  uint rows_y = S(rows_y);
  uint cols = S(cols);
  uint k = S(k);
  uint query_base = 64u * gl_WorkGroupID.y;
  uint load_col = tx + 16u * (ty % 2u);
  uint load_row = ty / 2u;
  uint strip_start, strip_end;
  knn_strip(strip_start, strip_end);

  F lv[4][16];
  uint li[4][16];
  uint cnt[4];
  F last_v[4];
  uint last_i[4];
  [[unroll]] for (uint q = 0u; q < 4u; ++q) {
    cnt[q] = 0u;
    last_v[q] = F(0);
    last_i[q] = 0u;
  }

#if KNN_DOT
  // Query norms and the query tile, loaded once for the whole strip.
  F qnorm[4];
  [[unroll]] for (uint q = 0u; q < 4u; ++q) {
    uint row = query_base + 16u * q + ty;
    qnorm[q] = row < rows_x ? AT(xnorm, row) : F(0);
  }
  [[unroll]] for (uint t = 0u; t < 8u; ++t) {
    uint i = 8u * t + load_row;
    F v = F(0);
    if (query_base + i < rows_x && load_col < cols) v = AT(x, (query_base + i) * cols + load_col);
    tile_x[load_col * 64u + i] = v;
  }
  barrier();
#endif

  for (uint tile = strip_start; tile < strip_end; tile += 64u) {
    F s[16];
    [[unroll]] for (uint u = 0u; u < 16u; ++u) s[u] = F(0);
#if KNN_DOT
    [[unroll]] for (uint t = 0u; t < 8u; ++t) {
      uint i = 8u * t + load_row;
      F v = F(0);
      if (tile + i < rows_y && load_col < cols) v = AT(y, (tile + i) * cols + load_col);
      tile_y[load_col * 64u + i] = v;
    }
    barrier();
    {
      uint width = min(cols, 32u);
      for (uint chunk = 0u; chunk < width / 16u; ++chunk) {
        [[unroll]] for (uint cc = 0u; cc < 16u; ++cc) KNN_COLUMN_UPDATE(16u * chunk + cc)
      }
      for (uint m = (width / 16u) * 16u; m < width; ++m) KNN_COLUMN_UPDATE(m)
    }
    barrier();
#else
    for (uint col_base = 0u; col_base < cols; col_base += 32u) {
      uint gc = col_base + load_col;
      [[unroll]] for (uint t = 0u; t < 8u; ++t) {
        uint r = load_row + 8u * t;
        F xv = F(0);
        if (query_base + r < rows_x && gc < cols) xv = AT(x, (query_base + r) * cols + gc);
        tile_x[load_col * 64u + r] = xv;
        F yv = F(0);
        if (tile + r < rows_y && gc < cols) yv = AT(y, (tile + r) * cols + gc);
        tile_y[load_col * 64u + r] = yv;
      }
      barrier();
      uint width = min(cols - col_base, 32u);
      for (uint chunk = 0u; chunk < width / 16u; ++chunk) {
        [[unroll]] for (uint cc = 0u; cc < 16u; ++cc) KNN_COLUMN_UPDATE(16u * chunk + cc)
      }
      for (uint m = (width / 16u) * 16u; m < width; ++m) KNN_COLUMN_UPDATE(m)
      barrier();
    }
#endif
    [[unroll]] for (uint q = 0u; q < 4u; ++q) {
      [[unroll]] for (uint r = 0u; r < 4u; ++r) {
        uint j = tile + 16u * r + tx;
        if (j < rows_y) {
#if KNN_DOT
          F d = knn_norm_dist(qnorm[q], AT(ynorm, j), s[4u * q + r]);
#else
          F d = s[4u * q + r];
#endif
          lane_offer(d, j, k, lv[q], li[q], cnt[q], last_v[q], last_i[q]);
        }
      }
    }
  }

  // Lane merge: per query row, k rounds of a 16-way tournament over the list
  // heads of the row's 16 threads, through the tiles (value, row as F,
  // presence flag). A thread takes part only while its list has entries; the
  // owner of the winning row advances. Ranks with no entry left get the
  // filler pair.
  uint slot = ty * 16u + tx;
  uint wide = S(strips) * k;
  uint out_off = gl_WorkGroupID.x * k;
  [[unroll]] for (uint q = 0u; q < 4u; ++q) {
    uint row = query_base + 16u * q + ty;
    uint head = 0u;
    for (uint r = 0u; r < k; ++r) {
      bool has = head < cnt[q];
      F hv = F(0);
      uint hi = 0u;
      [[unroll]] for (uint p = 0u; p < 16u; ++p) {
        if (p == head) {
          hv = lv[q][p];
          hi = li[q][p];
        }
      }
      tile_x[slot] = has ? hv : F(0);
      tile_y[slot] = has ? F(hi) : F(0);
      tile_y[256u + slot] = has ? F(1) : F(0);
      barrier();
      [[unroll]] for (uint step = 8u; step > 0u; step >>= 1) {
        if (tx < step && tile_y[256u + slot + step] == F(1)) {
          F pv = tile_x[slot + step];
          F pi = tile_y[slot + step];
          if (tile_y[256u + slot] == F(0) || topk_precedes_f(pv, pi, tile_x[slot], tile_y[slot])) {
            tile_x[slot] = pv;
            tile_y[slot] = pi;
            tile_y[256u + slot] = F(1);
          }
        }
        barrier();
      }
      F wv = tile_x[ty * 16u];
      F wi = tile_y[ty * 16u];
      bool found = tile_y[256u + ty * 16u] == F(1);
      if (tx == 0u && row < rows_x) {
        uint o = row * wide + out_off + r;
        AT(out_val, o) = found ? wv : knn_fill_val();
        AT(out_idx, o) = found ? uint(wi) : KNN_FILL_IDX;
      }
      if (has && found && hi == uint(wi)) head += 1u;
      barrier();
    }
  }
}
#endif

// ---------------------------------------------------------------------------
// 8-wide norm form: workgroups of 8 x 16, every thread a block of 4 query rows
// (wy * 64 + 4 * ly + i) by 8 reference rows (tile + 8 * lx + s), both tiles
// as 4-wide vectors: vector f * 16 + g holds feature f of rows base + 4g ..
// base + 4g + 3. Only cols <= 32.
#ifdef KERNEL_euclidean_topk_fused_dot_vec8
shared FV4 tile_x[512];
shared FV4 tile_y[512];

// One 4 x 8 step of feature f.
#define KNN_VEC8_FEATURE(f)                                                  \
  {                                                                          \
    FV4 a = tile_x[(f) * 16u + ly];                                          \
    FV4 b0 = tile_y[(f) * 16u + 2u * lx];                                    \
    FV4 b1 = tile_y[(f) * 16u + 2u * lx + 1u];                               \
    [[unroll]] for (uint i = 0u; i < 4u; ++i) {                              \
      [[unroll]] for (uint t = 0u; t < 4u; ++t) {                            \
        sum[i][t] = sum[i][t] + a[i] * b0[t];                                \
        sum[i][t + 4u] = sum[i][t + 4u] + a[i] * b1[t];                      \
      }                                                                      \
    }                                                                        \
  }

// Fills a tile with the 64 rows from `base` of `src` (rows past `rows` and
// features past cols as 0): this thread's four vectors, groups gl4 + 4n.
#define KNN_VEC8_TILE(tile, src, base, rows)                                   \
  [[unroll]] for (uint n = 0u; n < 4u; ++n) {                                  \
    uint g = 4u * n + gl4;                                                     \
    FV4 v = FV4(0);                                                            \
    [[unroll]] for (uint e = 0u; e < 4u; ++e) {                                \
      uint row = (base) + 4u * g + e;                                          \
      if (row < (rows) && cl < cols) v[e] = AT(src, row * cols + cl);          \
    }                                                                          \
    tile[cl * 16u + g] = v;                                                    \
  }

void main() {
  uint lx = gl_LocalInvocationID.x;
  uint ly = gl_LocalInvocationID.y;
  uint tid = ly * 8u + lx;
  uint rows_x = S(rows_x);
  uint rows_y = S(rows_y);
  uint cols = S(cols);
  uint k = S(k);
  uint xbase = gl_WorkGroupID.y * 64u;
  uint cl = (ly % 4u) * 8u + lx;
  uint gl4 = ly / 4u;

  F lv[4][16];
  uint li[4][16];
  uint cnt[4];
  F last_v[4];
  uint last_i[4];
  [[unroll]] for (uint i = 0u; i < 4u; ++i) {
    cnt[i] = 0u;
    last_v[i] = F(0);
    last_i[i] = 0u;
  }
  F qnorm[4];
  [[unroll]] for (uint i = 0u; i < 4u; ++i) {
    uint row = xbase + ly * 4u + i;
    qnorm[i] = row < rows_x ? AT(xnorm, row) : F(0);
  }
  KNN_VEC8_TILE(tile_x, x, xbase, rows_x)
  barrier();

  uint strip_start, strip_end;
  knn_strip(strip_start, strip_end);
  for (uint tile = strip_start; tile < strip_end; tile += 64u) {
    KNN_VEC8_TILE(tile_y, y, tile, rows_y)
    barrier();
    F rnorm[8];
    [[unroll]] for (uint s = 0u; s < 8u; ++s) {
      uint row = tile + lx * 8u + s;
      rnorm[s] = row < rows_y ? AT(ynorm, row) : F(0);
    }
    F sum[4][8];
    [[unroll]] for (uint i = 0u; i < 4u; ++i)
      [[unroll]] for (uint s = 0u; s < 8u; ++s) sum[i][s] = F(0);
    for (uint blk = 0u; blk < cols / 16u; ++blk) {
      [[unroll]] for (uint u = 0u; u < 16u; ++u) KNN_VEC8_FEATURE(16u * blk + u)
    }
    for (uint f = 16u * (cols / 16u); f < cols; ++f) KNN_VEC8_FEATURE(f)
    barrier();
    [[unroll]] for (uint i = 0u; i < 4u; ++i) {
      [[unroll]] for (uint s = 0u; s < 8u; ++s) {
        uint j = tile + lx * 8u + s;
        if (j < rows_y) lane_offer(knn_norm_dist(qnorm[i], rnorm[s], sum[i][s]), j, k, lv[i], li[i], cnt[i], last_v[i], last_i[i]);
      }
    }
  }

  // Merge stage: for each query slot m, every thread packs its list m into
  // its four vectors of each tile (values in tile_x, rows as F in tile_y,
  // row -1 past the list's end), and the leader (lx = 0) of each row group
  // merges the eight lists of its row by an 8-way selection over the lane
  // heads, through windows of four entries per lane. A lane takes part only
  // while its head is a real entry; ranks with no entry left get the filler
  // pair.
  uint wide = S(strips) * k;
  uint out_off = gl_WorkGroupID.x * k;
  [[unroll]] for (uint m = 0u; m < 4u; ++m) {
    [[unroll]] for (uint g = 0u; g < 4u; ++g) {
      FV4 pv = FV4(knn_fill_val());
      FV4 pr = FV4(-1);
      [[unroll]] for (uint e = 0u; e < 4u; ++e) {
        if (4u * g + e < cnt[m]) {
          pv[e] = lv[m][4u * g + e];
          pr[e] = F(li[m][4u * g + e]);
        }
      }
      tile_x[tid * 4u + g] = pv;
      tile_y[tid * 4u + g] = pr;
    }
    barrier();
    uint q = xbase + ly * 4u + m;
    if (lx == 0u && q < rows_x) {
      uint head[8];
      uint win_group[8];
      FV4 win_val[8];
      FV4 win_idx[8];
      [[unroll]] for (uint l = 0u; l < 8u; ++l) {
        head[l] = 0u;
        win_group[l] = 0u;
        win_val[l] = tile_x[(ly * 8u + l) * 4u];
        win_idx[l] = tile_y[(ly * 8u + l) * 4u];
      }
      for (uint o = 0u; o < k; ++o) {
        uint best = 8u;
        F bv = F(0);
        F bi = F(0);
        [[unroll]] for (uint l = 0u; l < 8u; ++l) {
          uint h = head[l];
          if (h / 4u != win_group[l] && h < 16u) {
            win_val[l] = tile_x[(ly * 8u + l) * 4u + h / 4u];
            win_idx[l] = tile_y[(ly * 8u + l) * 4u + h / 4u];
            win_group[l] = h / 4u;
          }
          F hv = win_val[l][h % 4u];
          F hi = win_idx[l][h % 4u];
          if (h < 16u && hi >= F(0) && (best == 8u || topk_precedes_f(hv, hi, bv, bi))) {
            best = l;
            bv = hv;
            bi = hi;
          }
        }
        uint r = q * wide + out_off + o;
        AT(out_val, r) = best < 8u ? bv : knn_fill_val();
        AT(out_idx, r) = best < 8u ? uint(bi) : KNN_FILL_IDX;
        [[unroll]] for (uint l = 0u; l < 8u; ++l)
          if (l == best) head[l] += 1u;
      }
    }
    barrier();
  }
}
#endif

// ---------------------------------------------------------------------------
// Register kernels for CPU devices. Workgroup = one subgroup of LANES
// invocations (compile-time LANES, QR, RC); lane `lane` owns the query rows
// wy * QR * LANES + i * LANES + lane (i < QR) and keeps one list per row over
// the whole strip. Reference blocks of RC rows: lane `lane` loads rows
// block + m * LANES + lane (m < RC / LANES) feature by feature, and the
// subgroup broadcasts hand row block + c to every lane. Rows past the
// matrices are read clamped to the last row and never offered or written.
#if defined(KERNEL_euclidean_topk_fused_reg) || defined(KERNEL_euclidean_topk_fused_dot_reg)
#ifdef KERNEL_euclidean_topk_fused_dot_reg
#define KNN_DOT 1
#else
#define KNN_DOT 0
#endif
#define NY (RC / LANES)

#if KNN_DOT
#define KNN_REG_TERM(acc, a, b) acc = acc + (a) * (b)
#else
#define KNN_REG_TERM(acc, a, b) \
  {                             \
    F e = (a) - (b);            \
    acc = acc + e * e;          \
  }
#endif

// The QR x RC update of one feature, from this lane's query values xv[i]
// and its share yv[m] of the block's reference values.
#define KNN_REG_UPDATE(xv, yv)                                                      \
  [[unroll]] for (uint c = 0u; c < RC; ++c) {                                       \
    F yb = subgroupBroadcast(yv[c / LANES], c % LANES);                             \
    [[unroll]] for (uint i = 0u; i < QR; ++i) { KNN_REG_TERM(acc[i][c], xv[i], yb); } \
  }

// One feature f, read one element at a time (VEC = 1).
#define KNN_REG_FEATURE(f)                                                          \
  {                                                                                 \
    F xv[QR];                                                                       \
    F yv[NY];                                                                       \
    [[unroll]] for (uint i = 0u; i < QR; ++i) xv[i] = RAW(x, xo[i] + (f));          \
    [[unroll]] for (uint m = 0u; m < NY; ++m) yv[m] = RAW(y, yo[m] + (f));          \
    KNN_REG_UPDATE(xv, yv)                                                          \
  }

void main() {
  uint lane = gl_SubgroupInvocationID;
  uint rows_x = S(rows_x);
  uint rows_y = S(rows_y);
  uint cols = S(cols);
  uint k = S(k);
  uint qbase = gl_WorkGroupID.y * (QR * LANES);
  uint strip_start, strip_end;
  knn_strip(strip_start, strip_end);

  uint xo[QR];
#if KNN_DOT
  F qn[QR];
#endif
  F lv[QR][16];
  uint li[QR][16];
  uint cnt[QR];
  F last_v[QR];
  uint last_i[QR];
  [[unroll]] for (uint i = 0u; i < QR; ++i) {
    uint row = min(qbase + i * LANES + lane, rows_x - 1u);
    xo[i] = BASE(x) + row * (cols / uint(VEC));
#if KNN_DOT
    qn[i] = AT(xnorm, row);
#endif
    cnt[i] = 0u;
    last_v[i] = F(0);
    last_i[i] = 0u;
  }

  for (uint block = strip_start; block < strip_end; block += RC) {
    uint yo[NY];
#if KNN_DOT
    F rn[NY];
#endif
    [[unroll]] for (uint m = 0u; m < NY; ++m) {
      uint row = min(block + m * LANES + lane, rows_y - 1u);
      yo[m] = BASE(y) + row * (cols / uint(VEC));
#if KNN_DOT
      rn[m] = AT(ynorm, row);
#endif
    }
    F acc[QR][RC];
    [[unroll]] for (uint i = 0u; i < QR; ++i)
      [[unroll]] for (uint c = 0u; c < RC; ++c) acc[i][c] = F(0);
#if VEC == 4
    // Rows of a multiple of 4 features, read four features per load.
    for (uint f4 = 0u; f4 < cols / 4u; ++f4) {
      FV4 xq4[QR];
      FV4 yq4[NY];
      [[unroll]] for (uint i = 0u; i < QR; ++i) xq4[i] = RAW(x, xo[i] + f4);
      [[unroll]] for (uint m = 0u; m < NY; ++m) yq4[m] = RAW(y, yo[m] + f4);
      [[unroll]] for (uint u = 0u; u < 4u; ++u) {
        F xv[QR];
        F yv[NY];
        [[unroll]] for (uint i = 0u; i < QR; ++i) xv[i] = xq4[i][u];
        [[unroll]] for (uint m = 0u; m < NY; ++m) yv[m] = yq4[m][u];
        KNN_REG_UPDATE(xv, yv)
      }
    }
#else
    uint f = 0u;
    for (; f + 4u <= cols; f += 4u) {
      KNN_REG_FEATURE(f)
      KNN_REG_FEATURE(f + 1u)
      KNN_REG_FEATURE(f + 2u)
      KNN_REG_FEATURE(f + 3u)
    }
    for (; f < cols; ++f) KNN_REG_FEATURE(f)
#endif
    // The block's distances, then its candidates in ascending row order.
    // The candidate loop runs on the device (not unrolled), reading the
    // distances by a run-time index, so that only this small array, not the
    // accumulators, needs indexable storage.
    F dq[RC][QR];
    [[unroll]] for (uint c = 0u; c < RC; ++c) {
#if KNN_DOT
      F rnc = subgroupBroadcast(rn[c / LANES], c % LANES);
#endif
      [[unroll]] for (uint i = 0u; i < QR; ++i) {
#if KNN_DOT
        dq[c][i] = knn_norm_dist(qn[i], rnc, acc[i][c]);
#else
        dq[c][i] = acc[i][c];
#endif
      }
    }
    // Once the lists are full most blocks offer nothing they would take: the
    // admission test of every candidate first, the loop only when one passes.
    uint c_end = min(RC, rows_y - block);
    bool admit = false;
    [[unroll]] for (uint c = 0u; c < RC; ++c) {
      [[unroll]] for (uint i = 0u; i < QR; ++i)
        admit = admit || (c < c_end && (cnt[i] < k || topk_precedes(dq[c][i], block + c, last_v[i], last_i[i])));
    }
    if (subgroupBallot(admit) != uvec4(0u)) {
      for (uint c = 0u; c < c_end; ++c) {
        uint j = block + c;
        [[unroll]] for (uint i = 0u; i < QR; ++i) lane_offer(dq[c][i], j, k, lv[i], li[i], cnt[i], last_v[i], last_i[i]);
      }
    }
  }

  uint wide = S(strips) * k;
  uint out_off = gl_WorkGroupID.x * k;
  [[unroll]] for (uint i = 0u; i < QR; ++i) {
    uint row = qbase + i * LANES + lane;
    if (row < rows_x) knn_store_list(row * wide + out_off, k, lv[i], li[i], cnt[i]);
  }
}
#endif

// ---------------------------------------------------------------------------
// Pre-filtered direct form for CPU devices (euclidean_topk_fused_pre_reg),
// with the results of the direct-form register kernel bit for bit: every
// distance a list holds is sum (x - y)^2 over the original rows in ascending
// feature order, formed as there, and every list sees its candidates in
// ascending row order. A cheaper test decides which candidates are worth
// forming: the norm form on the prefilter rows of knn_prefilter_rows (floats,
// centred, their error bound folded into the norms), lo = (P + R) - a.(2b),
// with lo <= the direct-form distance of every pair (the proof is with
// knn_prefilter_rows below). A candidate whose lo exceeds thr, the k-th
// distance of its row's list rounded up to a float (+inf while the list has
// room), cannot enter the list and is not formed.
//
// Workgroup = one subgroup of LANES invocations (compile-time LANES, QN, RC
// and COLS = cols, a multiple of 4: x and y are read four features per
// load). The test: the QN query rows wy * QN + i are shared by all lanes
// (their prefilter rows sit in private arrays indexed by constants only,
// read once per strip; xq holds their floats bitwise in 64-bit words), and
// lane `lane` takes the reference rows block + c * LANES + lane (c < RC) of
// every block of RC * LANES rows, so no value of the test needs a broadcast.
// The lists: lane `lane` owns query rows wy * QN + s * LANES + lane (s < QN /
// LANES), indexed by constants only. For every reference of a block that
// passes for some row, in ascending row order, the lanes of every slot s
// that holds a passing row form their own row's distance to it and offer it
// (lane_offer rejects what does not enter, so offering it to the other lanes
// of the slot as well changes nothing). Once the lists are full, most blocks
// have no reference that passes.
//
// Loop budget: per block the block loop and at most RC * LANES trips of the
// candidate loop; everything else is unrolled.
#ifdef KERNEL_euclidean_topk_fused_pre_reg
#define NS (QN / LANES)
#define COLS8 ((COLS + 7u) / 8u)

void knn_unpack8(dvec4 d, out vec4 lo, out vec4 hi) {
  uvec2 a = unpackDouble2x32(d.x), b = unpackDouble2x32(d.y), c = unpackDouble2x32(d.z), e = unpackDouble2x32(d.w);
  lo = uintBitsToFloat(uvec4(a, b));
  hi = uintBitsToFloat(uvec4(c, e));
}

// The smallest float not below v (v >= 0 or NaN; NaN gives +inf).
float knn_thr_of(F v) {
#if ZORV_F64
  if (isnan(v)) return uintBitsToFloat(0x7f800000u);
  float t = float(v);
  if (double(t) < v) t = uintBitsToFloat(floatBitsToUint(t) + 1u);
  return t;
#else
  return isnan(v) ? uintBitsToFloat(0x7f800000u) : v;
#endif
}

// The direct-form distance of the row at xo to the row at yo (vectors of 4).
F knn_exact(uint xo, uint yo) {
  F s = F(0);
  [[unroll]] for (uint f4 = 0u; f4 < COLS / 4u; ++f4) {
    FV4 xv = RAW(x, xo + f4);
    FV4 yv = RAW(y, yo + f4);
    [[unroll]] for (uint u = 0u; u < 4u; ++u) {
      F e = xv[u] - yv[u];
      s = s + e * e;
    }
  }
  return s;
}

void main() {
  uint lane = gl_SubgroupInvocationID;
  uint rows_x = S(rows_x);
  uint rows_y = S(rows_y);
  uint k = S(k);
  uint qbase = gl_WorkGroupID.y * QN;
  uint strip_start, strip_end;
  knn_strip(strip_start, strip_end);
  const float kInf = uintBitsToFloat(0x7f800000u);

  dvec4 xq[COLS8][QN];
  float qs[QN];
  float thr[QN];
  [[unroll]] for (uint i = 0u; i < QN; ++i) {
    uint row = min(qbase + i, rows_x - 1u);
    uint at = BASE(xp) + row * COLS8;
    [[unroll]] for (uint f8 = 0u; f8 < COLS8; ++f8) xq[f8][i] = RAW(xp, at + f8);
    qs[i] = AT(xs, row);
    thr[i] = kInf;
  }
  uint xo[NS];
  F lv[NS][16];
  uint li[NS][16];
  uint cnt[NS];
  F last_v[NS];
  uint last_i[NS];
  [[unroll]] for (uint s = 0u; s < NS; ++s) {
    xo[s] = BASE(x) + min(qbase + s * LANES + lane, rows_x - 1u) * (COLS / 4u);
    cnt[s] = 0u;
    last_v[s] = F(0);
    last_i[s] = 0u;
  }

  for (uint block = strip_start; block < strip_end; block += RC * LANES) {
    uint yo[RC];
    bool valid[RC];
    float rs[RC];
    [[unroll]] for (uint c = 0u; c < RC; ++c) {
      uint j = block + c * LANES + lane;
      valid[c] = j < strip_end;
      uint row = min(j, rows_y - 1u);
      yo[c] = BASE(yp) + row * COLS8;
      rs[c] = AT(ys, row);
    }
    float acc[QN][RC];
    [[unroll]] for (uint i = 0u; i < QN; ++i)
      [[unroll]] for (uint c = 0u; c < RC; ++c) acc[i][c] = 0.0;
    [[unroll]] for (uint f8 = 0u; f8 < COLS8; ++f8) {
      vec4 yl[RC], yh[RC];
      [[unroll]] for (uint c = 0u; c < RC; ++c) knn_unpack8(RAW(yp, yo[c] + f8), yl[c], yh[c]);
      [[unroll]] for (uint i = 0u; i < QN; ++i) {
        vec4 xl, xh;
        knn_unpack8(xq[f8][i], xl, xh);
        [[unroll]] for (uint c = 0u; c < RC; ++c) {
          float a = acc[i][c];
          a = fma(xl.x, yl[c].x, a);
          a = fma(xl.y, yl[c].y, a);
          a = fma(xl.z, yl[c].z, a);
          a = fma(xl.w, yl[c].w, a);
          a = fma(xh.x, yh[c].x, a);
          a = fma(xh.y, yh[c].y, a);
          a = fma(xh.z, yh[c].z, a);
          a = fma(xh.w, yh[c].w, a);
          acc[i][c] = a;
        }
      }
    }
    // pm[c] bit i: query row i passes for reference c of this lane; refs bit
    // c * LANES + l: reference c of lane l passes for some row.
    uint pm[RC];
    uint refs = 0u;
    [[unroll]] for (uint c = 0u; c < RC; ++c) {
      pm[c] = 0u;
      [[unroll]] for (uint i = 0u; i < QN; ++i) {
        float lo = (qs[i] + rs[c]) - acc[i][c];
        if (valid[c] && !(lo > thr[i])) pm[c] |= 1u << i;
      }
      refs |= subgroupBallot(pm[c] != 0u).x << (c * LANES);
    }
    if (refs == 0u) continue;
    while (refs != 0u) {
      uint b = findLSB(refs);
      refs &= refs - 1u;
      uint rm = 0u;
      [[unroll]] for (uint c = 0u; c < RC; ++c) {
        uint v = subgroupShuffle(pm[c], b % LANES);
        if (c == b / LANES) rm = v;
      }
      uint j = block + b;
      uint yrow = BASE(y) + j * (COLS / 4u);
      [[unroll]] for (uint s = 0u; s < NS; ++s) {
        if (subgroupBallot(((rm >> (s * LANES + lane)) & 1u) != 0u) != uvec4(0u))
          lane_offer(knn_exact(xo[s], yrow), j, k, lv[s], li[s], cnt[s], last_v[s], last_i[s]);
      }
    }
    // Every lane's copy of the thresholds, from the owners of the rows.
    [[unroll]] for (uint s = 0u; s < NS; ++s) {
      float t = cnt[s] < k ? kInf : knn_thr_of(last_v[s]);
      [[unroll]] for (uint l = 0u; l < LANES; ++l) thr[s * LANES + l] = subgroupBroadcast(t, l);
    }
  }

  uint wide = S(strips) * k;
  uint out_off = gl_WorkGroupID.x * k;
  [[unroll]] for (uint s = 0u; s < NS; ++s) {
    uint row = qbase + s * LANES + lane;
    if (row < rows_x) knn_store_list(row * wide + out_off, k, lv[s], li[s], cnt[s]);
  }
}
#endif

// ---------------------------------------------------------------------------
// Prefilter rows of the pre-filtered direct form: for every row r of src
// (rows x cols, F), out[r * 8 * cols8 + f] = scale * float(src[r, f] - mu[f])
// for f < cols and 0 up to 8 * cols8, with mu[f] = colsum[f] / n_mean (0 where
// that is not finite: any mu is valid, distances do not depend on it), and
// norm[r] = the shifted squared norm of the unscaled row: with s = sum over f
// of a_f^2 (a_f = float(src[r, f] - mu[f]), in f32),
//   norm[r] = s * (1 - kappa) - A,  kappa = (6 cols + 64) 2^-24,  A = 2^-70,
// and -inf when s is not at most FLT_MAX / 8 (NaN or infinite values, or rows
// so large that a product could overflow). scale is 2 for reference rows, 1
// for query rows. One invocation per row, plain or folded grid.
//
// Why lo = fl(fl(P + R) - 2 a.b) never exceeds the direct-form distance
// D_comp of the pair (P, R the two shifted norms, u = 2^-24, N the sum of the
// exact squared norms of the centred rows a, b, N' that of the float rows):
//  - centring and rounding to float move each value by at most 2u |a_f| (plus
//    2^-126 where it underflows), so the exact distance D' of the float rows
//    is within 8.01 u N of the exact distance D (and N' <= N (1 + 4u));
//  - the norm form of the float rows is within (d + 6) u N' of D' after the
//    shift is taken away (sequential sums of d products, |2 a.b| <= N');
//  - D_comp, d squared differences summed in order, is at least
//    D (1 - (d + 2) u) >= D - 2 (d + 2) u N, and flushing of subnormal
//    inputs costs at most d u N more;
//  - every underflow costs at most 2^-126, far below A.
// The sum, (4d + 21) u N', is below kappa N', so lo <= D_comp. In f64 the
// distances are tighter still, and the test compares with the k-th distance
// rounded up to a float. A -inf norm makes lo -inf or NaN: the pair is always
// formed exactly. Rows whose norms are at most FLT_MAX / 8 keep every partial
// sum finite.
#ifdef KERNEL_knn_prefilter_rows
void main() {
  uint r = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  if (r >= S(rows)) return;
  uint cols = S(cols);
  uint width = 8u * S(cols8);
  F nm = F(S(n_mean));
  float scale = float(S(scale));
  uint src_at = r * cols;
  uint out_at = r * width;
  float s = 0.0;
  for (uint f = 0u; f < cols; ++f) {
    F mu = AT(colsum, f) / nm;
    if (isnan(mu) || isinf(mu)) mu = F(0);
    float a = float(AT(src, src_at + f) - mu);
    s = fma(a, a, s);
    AT(out, out_at + f) = scale * a;
  }
  for (uint f = cols; f < width; ++f) AT(out, out_at + f) = 0.0;
  const float kMax8 = uintBitsToFloat(0x7dffffffu);  // FLT_MAX / 8
  float kappa = float(6u * cols + 64u) * uintBitsToFloat(0x33800000u);  // 2^-24
  float shifted = s * (1.0 - kappa) - uintBitsToFloat(0x1c800000u);    // 2^-70
  AT(norm, r) = s <= kMax8 ? shifted : uintBitsToFloat(0xff800000u);
}
#endif

// ---------------------------------------------------------------------------
// out[i] = sum over f of x[i * cols + f]^2, in ascending f; one invocation
// per row on a plain or folded 1-D grid.
#ifdef KERNEL_row_sumsq
void main() {
  uint i = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  if (i >= S(rows)) return;
  uint cols = S(cols);
  uint b = i * cols;
  F s = F(0);
  for (uint f = 0u; f < cols; ++f) {
    F v = AT(x, b + f);
    s = s + v * v;
  }
  AT(out, i) = s;
}
#endif

// ---------------------------------------------------------------------------
// The unweighted mean of the k neighbour targets of each query row, summed
// with Neumaier compensation in neighbour order; one invocation per query row
// on a plain or folded 1-D grid. A launch walks the neighbours
// [j_begin, j_end) only, so that no invocation passes the loop budget: the
// running sum, its compensation and the out-of-range flag are carried from
// launch to launch in out, comp and oob. The launch that ends at k writes the
// mean: (sum + comp) / k, or sum / k when the sum is not finite (the
// compensation of an infinite sum is meaningless). A neighbour index at or
// past n_train is skipped and flags the row.
#ifdef KERNEL_knn_regress_mean
void main() {
  uint q = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  if (q >= S(n_query)) return;
  uint k = S(k);
  uint n_train = S(n_train);
  uint base = q * k;
  uint j0 = S(j_begin);
  uint j1 = S(j_end);
  precise F sum = F(0);
  precise F c = F(0);
  uint flag = 0u;
  if (j0 > 0u) {
    sum = AT(out, q);
    c = AT(comp, q);
    flag = AT(oob, q);
  }
  for (uint j = j0; j < j1; ++j) {
    uint t = AT(idx, base + j);
    if (t < n_train) {
      F v = AT(y_train, t);
      precise F s = sum + v;
      F as = sum < F(0) ? F(0) - sum : sum;
      F av = v < F(0) ? F(0) - v : v;
      if (as >= av) {
        precise F t1 = (sum - s) + v;
        c = c + t1;
      } else {
        precise F t2 = (v - s) + sum;
        c = c + t2;
      }
      sum = s;
    } else {
      flag = 1u;
    }
  }
  if (j1 == k) {
    F fk = F(k);
    bool finite = !isnan(sum) && !isinf(sum);
    precise F total = sum + c;
    AT(out, q) = finite ? total / fk : sum / fk;
  } else {
    AT(out, q) = sum;
    AT(comp, q) = c;
  }
  AT(oob, q) = flag;
}
#endif
