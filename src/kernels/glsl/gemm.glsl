// General matrix product C = op(A) · op(B) over strided views.
//
// Every kernel here reads its operands through views: element (i, k) of op(A)
// is a[a_start + i·a_rs + k·a_cs], element (k, j) of op(B) is
// b[b_start + k·b_rs + j·b_cs], and element (i, j) of the result goes to
// c[c_start + slice·slice_stride + i·c_rs + j]. A transposed operand is the
// same buffer with its two strides swapped; nothing is copied.
//
// Split K: the k range is cut into slices of `kslice` steps; gl_WorkGroupID.z
// (or, for gemm_naive, the flat position) selects the slice, and each slice
// writes its own partial result `slice_stride` elements after the previous
// one. gemm_reduce then adds the slices in ascending order. With one slice the
// kernels write the result directly.
//
// Output tiles are numbered row-major over (row tile, column tile). One
// launch computes the `tile_count` tiles from `tile0` on, laid over a folded
// 2-D grid: tile = tile0 + wg.y · num_wg.x + wg.x; surplus workgroups past
// the launch's last tile return at once. A tile is computed alike whichever
// launch holds it, so a product may be cut into launches of whole tiles.
//
// The inner loops index the binding arrays directly from a base read once
// (RAW, BASE): on CPU devices every read of the parameter block inside a loop
// costs as much as a buffer load.

#if ZORV_F64
#define FV4 dvec4
#else
#define FV4 vec4
#endif

#ifdef KERNEL_gemm_reg
// Register-blocked product for CPU devices, where shared memory and barriers
// cost more than they save and every buffer load is paid per invocation.
//
// One workgroup is one subgroup of LANES invocations and computes a tile of
// TMS rows × 4·LANES columns; each invocation owns 4 adjacent columns of all
// TMS rows (TMS 4-wide accumulators). K advances 4 steps at a time. The
// op(A) panel of a step (TMS × 4 values) is loaded once per subgroup, spread
// over the lanes as TMS / LANES quads each, and handed to every lane with
// subgroup broadcasts; each lane loads its own 4 × 4 block of op(B).
//
// VEC = 4: the bindings hold 4-wide vectors (ZV is vec4 or dvec4) and every
// quad is one load; the driver guarantees that each operand's contiguous
// dimension is a multiple of 4 and passes offsets and the other strides in
// units of quads. When neither operand is contiguous along k, k need not be
// a multiple of 4: steps past the slice end read as zero in both operands. VEC = 1: the bindings hold scalars, quads are assembled from
// four loads with clamped indices, and steps past the slice end read as zero
// in both operands (so that 0 · 0, never 0 · inf, enters the sum).
//
// TA = 1: op(A) is contiguous along i (A stored transposed); TA = 0: along k.
// TB = 1: op(B) is contiguous along k (B stored transposed); TB = 0: along j.
#define NQ (TMS / LANES)
void main() {
  uint lane = gl_SubgroupInvocationID;
  uint M = S(m), N = S(n);
  uint local = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  if (local >= S(tile_count)) return;
  uint tile = S(tile0) + local;
  uint ct = tile % S(col_tiles);
  uint rt = tile / S(col_tiles);
  if (rt >= S(row_tiles)) return;
  uint row0 = rt * TMS;
  uint col = ct * (4u * LANES) + 4u * lane;
  uint kb = gl_WorkGroupID.z * S(kslice);
  uint ke = min(kb + S(kslice), S(k));
  uint ars = S(a_rs), acs = S(a_cs), brs = S(b_rs), bcs = S(b_cs);
  uint abase = BASE(a) + S(a_start);
  uint bbase = BASE(b) + S(b_start);

  // Where this lane's quads of the op(A) panel start.
  uint aq_at[NQ];
#if TA == 1
  uint aq_kk[NQ];
#endif
  [[unroll]] for (uint q = 0; q < NQ; ++q) {
    uint v = lane + LANES * q;
#if TA == 0
    aq_at[q] = abase + min(row0 + v, M - 1u) * ars;
#else
    aq_kk[q] = v % 4u;
#if VEC == 4
    aq_at[q] = abase + min(row0 / 4u + v / 4u, M / 4u - 1u);
#else
    aq_at[q] = row0 + 4u * (v / 4u);
#endif
#endif
  }
  // Where this lane's columns of op(B) start.
  uint bj[4];
  [[unroll]] for (uint t = 0; t < 4u; ++t) bj[t] = min(col + t, N - 1u) * bcs;
#if VEC == 4 && TB == 0
  uint bcol4 = bbase + min(col, N - 4u) / 4u;
#endif

  FV4 acc[TMS];
  [[unroll]] for (uint r = 0; r < TMS; ++r) acc[r] = FV4(0);

  for (uint k0 = kb; k0 < ke; k0 += 4u) {
    FV4 aq[NQ];
    [[unroll]] for (uint q = 0; q < NQ; ++q) {
#if VEC == 4
#if TA == 0
      aq[q] = RAW(a, aq_at[q] + k0 / 4u);
#else
      uint kx = k0 + aq_kk[q];
      FV4 v = RAW(a, aq_at[q] + min(kx, ke - 1u) * acs);
      aq[q] = kx < ke ? v : FV4(0);
#endif
#else
#if TA == 0
      [[unroll]] for (uint t = 0; t < 4u; ++t) {
        uint kk = k0 + t;
        F v = RAW(a, aq_at[q] + min(kk, ke - 1u) * acs);
        aq[q][t] = kk < ke ? v : F(0);
      }
#else
      uint kk = k0 + aq_kk[q];
      uint ka = abase + min(kk, ke - 1u) * acs;
      [[unroll]] for (uint t = 0; t < 4u; ++t) {
        F v = RAW(a, ka + min(aq_at[q] + t, M - 1u) * ars);
        aq[q][t] = kk < ke ? v : F(0);
      }
#endif
#endif
    }
    FV4 bq[4];
#if VEC == 4
#if TB == 0
    [[unroll]] for (uint kk = 0; kk < 4u; ++kk) {
      uint kx = k0 + kk;
      FV4 v = RAW(b, bcol4 + min(kx, ke - 1u) * brs);
      bq[kk] = kx < ke ? v : FV4(0);
    }
#else
    FV4 bt[4];
    [[unroll]] for (uint t = 0; t < 4u; ++t) bt[t] = RAW(b, bbase + k0 / 4u + bj[t]);
    [[unroll]] for (uint kk = 0; kk < 4u; ++kk) bq[kk] = FV4(bt[0][kk], bt[1][kk], bt[2][kk], bt[3][kk]);
#endif
#else
    [[unroll]] for (uint kk = 0; kk < 4u; ++kk) {
      uint ki = k0 + kk;
      uint kb_ = bbase + min(ki, ke - 1u) * brs;
      [[unroll]] for (uint t = 0; t < 4u; ++t) {
        F v = RAW(b, kb_ + bj[t]);
        bq[kk][t] = ki < ke ? v : F(0);
      }
    }
#endif
    [[unroll]] for (uint r = 0; r < TMS; ++r) {
#if TA == 0
      FV4 ar = subgroupBroadcast(aq[r / LANES], r % LANES);
      [[unroll]] for (uint kk = 0; kk < 4u; ++kk) acc[r] = fma(FV4(ar[kk]), bq[kk], acc[r]);
#else
      [[unroll]] for (uint kk = 0; kk < 4u; ++kk) {
        uint v = (r / 4u) * 4u + kk;
        F av = subgroupBroadcast(aq[v / LANES][r % 4u], v % LANES);
        acc[r] = fma(FV4(av), bq[kk], acc[r]);
      }
#endif
    }
  }

  uint cbase = BASE(c) + S(c_start) + gl_WorkGroupID.z * S(slice_stride);
  uint crs = S(c_rs);
  [[unroll]] for (uint r = 0; r < TMS; ++r) {
    uint i = row0 + r;
    if (i < M) {
#if VEC == 4
      if (col < N) RAW(c, cbase + i * crs + col / 4u) = acc[r];
#else
      [[unroll]] for (uint t = 0; t < 4u; ++t)
        if (col + t < N) RAW(c, cbase + i * crs + col + t) = acc[r][t];
#endif
    }
  }
}
#endif

#if defined(KERNEL_gemm_reg8) || defined(KERNEL_gemm_reg8t) || defined(KERNEL_gemm_reg4dt)
// The register-blocked product for CPU devices that reads several values per
// load: a CPU device pays every load per invocation and per component,
// whatever its width. Operands and result are read and written in units of
// 32 bytes, RU values (8 floats, or 4 doubles for gemm_reg4dt), held as VPU
// 4-wide vectors:
//   gemm_reg8 (f32): the bindings hold 64-bit words (dvec2 or dvec4) carrying
//     4 or 8 consecutive floats, taken out by their bits (unpackDouble2x32);
//   gemm_reg8t (f32): `a` and `b` are float texels, two per unit;
//   gemm_reg4dt (f64): `a` and `b` are unsigned texels, two per unit, each
//     holding two doubles by their bits (packDouble2x32).
// Texels are read with vector gathers on a CPU device, where it reads a
// storage buffer one invocation at a time.
//
// Every invocation computes its own tile of TR rows × RU·TCW columns and loads
// every value it uses itself: on a CPU device a value handed between
// invocations (subgroup broadcast) costs more than loading it again. The
// LR × LC invocations of a workgroup cover LR·TR rows × RU·TCW·LC columns
// (invocation t at row block t / LC, column block t % LC). K advances KS steps
// per iteration; the tile of accumulators is large, so that each loaded value
// serves many multiply-adds.
//
// Layouts (the driver checks the alignment and passes offsets and strides in
// units of the binding element):
//   TA = 0: op(A) contiguous along k; `a` holds KS values of one row per
//           element (ZA), k a multiple of KS. TA = 1: contiguous along i; `a`
//           holds units of RU rows at one k, m a multiple of RU.
//   TB = 0: op(B) contiguous along j; `b` holds units of RU columns, n a
//           multiple of RU. TB = 1: contiguous along k; `b` holds KS values
//           of one column per element (ZB), k a multiple of KS.
//   `c` holds units of the result rows (n, the offset and the row stride are
//   multiples of RU).
// With texels an element of KS values along k is KS / 4 texels (float) or
// KS / 2 (unsigned), a unit two, at the element index times that count.
// When neither operand is contiguous along k, k need not be a multiple of KS:
// steps past the slice end read as zero in both operands. Rows and columns past
// the matrix read clamped indices and are never stored.
//
// With texels, the operands read k-row by k-row (TA = 1, TB = 0) may come
// packed by gemm_pack (PACKA, PACKB): panels of TR rows or RU·TCW columns
// whose k rows follow each other, so that each invocation reads one panel
// front to back (a_rs / b_cs: elements from one panel to the next; a_cs /
// b_rs: from one k to the next).
#ifdef KERNEL_gemm_reg4dt
#define RU 4u
#define VPU 1u
#define V4 dvec4
#define S1 double
#else
#define RU 8u
#define VPU 2u
#define V4 vec4
#define S1 float
#endif
#define NCV (VPU * TCW)
#define NK4 (KS / 4)

#ifdef KERNEL_gemm_reg8
void unpack8(dvec4 d, out vec4 lo, out vec4 hi) {
  uvec2 a = unpackDouble2x32(d.x), b = unpackDouble2x32(d.y), c = unpackDouble2x32(d.z), e = unpackDouble2x32(d.w);
  lo = uintBitsToFloat(uvec4(a, b));
  hi = uintBitsToFloat(uvec4(c, e));
}
// The KS floats of one element along k, as KS / 4 vec4.
#if KS == 4
void unpackk(dvec2 d, out vec4 v[1]) { v[0] = uintBitsToFloat(uvec4(unpackDouble2x32(d.x), unpackDouble2x32(d.y))); }
#else
void unpackk(dvec4 d, out vec4 v[2]) { unpack8(d, v[0], v[1]); }
#endif
#endif
#ifdef KERNEL_gemm_reg4dt
dvec4 texels_to_dvec4(uvec4 lo, uvec4 hi) {
  return dvec4(packDouble2x32(lo.xy), packDouble2x32(lo.zw), packDouble2x32(hi.xy), packDouble2x32(hi.zw));
}
#endif
// The result unit of row r, columns of unit w, as stored in `c`.
dvec4 unit_of(V4 acc[NCV], uint w) {
#ifdef KERNEL_gemm_reg4dt
  return acc[w];
#else
  uvec4 l = floatBitsToUint(acc[2u * w]), h = floatBitsToUint(acc[2u * w + 1u]);
  return dvec4(packDouble2x32(l.xy), packDouble2x32(l.zw), packDouble2x32(h.xy), packDouble2x32(h.zw));
#endif
}

// LOADU(b, i, arr, o): the unit at element index i into arr[o .. o + VPU - 1];
// LOADK(b, i, v): the KS values along k at element index i into v[0 .. NK4 - 1].
#if defined(KERNEL_gemm_reg8t)
#define LOADU(b, i, arr, o) { uint i_ = BASE(b) + 2u * (i); arr[o] = TEXEL(b, i_); arr[(o) + 1u] = TEXEL(b, i_ + 1u); }
#if KS == 4
#define LOADK(b, i, v) { v[0] = TEXEL(b, BASE(b) + (i)); }
#else
#define LOADK(b, i, v) { uint i_ = BASE(b) + 2u * (i); v[0] = TEXEL(b, i_); v[1] = TEXEL(b, i_ + 1u); }
#endif
#define OPBASE(b) 0u
#elif defined(KERNEL_gemm_reg4dt)
#define LOADU(b, i, arr, o) { uint i_ = BASE(b) + 2u * (i); arr[o] = texels_to_dvec4(TEXEL(b, i_), TEXEL(b, i_ + 1u)); }
#define LOADK(b, i, v) \
  { uint i_ = BASE(b) + uint(KS / 2) * (i); \
    [[unroll]] for (uint q_ = 0u; q_ < uint(NK4); ++q_) v[q_] = texels_to_dvec4(TEXEL(b, i_ + 2u * q_), TEXEL(b, i_ + 2u * q_ + 1u)); }
#define OPBASE(b) 0u
#else
#define LOADU(b, i, arr, o) unpack8(RAW(b, i), arr[o], arr[(o) + 1u])
#define LOADK(b, i, v) unpackk(RAW(b, i), v)
#define OPBASE(b) BASE(b)
#endif

void main() {
  uint lid = gl_LocalInvocationID.x;
  uint M = S(m), N = S(n);
  uint local = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  if (local >= S(tile_count)) return;
  uint tile = S(tile0) + local;
  uint ct = tile % S(col_tiles);
  uint rt = tile / S(col_tiles);
  if (rt >= S(row_tiles)) return;
  uint row0 = (rt * LR + lid / LC) * TR;
  uint colo = (ct * LC + lid % LC) * TCW;  // the invocation's first column unit
  uint kb = gl_WorkGroupID.z * S(kslice);
  uint ke = min(kb + S(kslice), S(k));
  uint ars = S(a_rs), acs = S(a_cs), brs = S(b_rs), bcs = S(b_cs);
  uint abase = OPBASE(a) + S(a_start);
  uint bbase = OPBASE(b) + S(b_start);
  uint nou = N / RU;

#if TA == 0
  uint a_at[TR];
  [[unroll]] for (uint r = 0; r < TR; ++r) a_at[r] = abase + min(row0 + r, M - 1u) * ars;
#elif PACKA
  uint a_at[TR / RU];
  uint apanel = min(row0 / TR, (M / RU - 1u) / (TR / RU));
  [[unroll]] for (uint q = 0; q < TR / RU; ++q) a_at[q] = abase + apanel * ars + q;
#else
  uint a_at[TR / RU];
  [[unroll]] for (uint q = 0; q < TR / RU; ++q) a_at[q] = abase + min(row0 / RU + q, M / RU - 1u);
#endif
#if TB == 0 && PACKB
  uint b_at[TCW];
  uint bpanel = min(colo / TCW, (nou - 1u) / TCW);
  [[unroll]] for (uint w = 0; w < TCW; ++w) b_at[w] = bbase + bpanel * bcs + w;
#elif TB == 0
  uint b_at[TCW];
  [[unroll]] for (uint w = 0; w < TCW; ++w) b_at[w] = bbase + min(colo + w, nou - 1u);
#else
  uint b_at[RU * TCW];
  [[unroll]] for (uint t = 0; t < RU * TCW; ++t) b_at[t] = bbase + min(colo * RU + t, N - 1u) * bcs;
#endif

  V4 acc[TR][NCV];
  [[unroll]] for (uint r = 0; r < TR; ++r)
    [[unroll]] for (uint w = 0; w < NCV; ++w) acc[r][w] = V4(0);

  for (uint k0 = kb; k0 < ke; k0 += KS) {
    // bv[kk][w]: op(B)(k0 + kk, columns 4w .. 4w + 3 of the invocation).
    V4 bv[KS][NCV];
#if TB == 0
    [[unroll]] for (uint kk = 0; kk < KS; ++kk) {
      uint kx = k0 + kk;
      uint kr = min(kx, ke - 1u) * brs;
      [[unroll]] for (uint w = 0; w < TCW; ++w) {
        LOADU(b, b_at[w] + kr, bv[kk], VPU * w);
#if TA == 1
        [[unroll]] for (uint h = 0; h < VPU; ++h) bv[kk][VPU * w + h] = kx < ke ? bv[kk][VPU * w + h] : V4(0);
#endif
      }
    }
#else
    [[unroll]] for (uint t = 0; t < RU * TCW; ++t) {
      V4 o[NK4];
      LOADK(b, b_at[t] + k0 / KS, o);
      [[unroll]] for (uint kk = 0; kk < KS; ++kk) bv[kk][t / 4u][t % 4u] = o[kk / 4u][kk % 4u];
    }
#endif
#if TA == 0
    [[unroll]] for (uint r = 0; r < TR; ++r) {
      V4 av[NK4];
      LOADK(a, a_at[r] + k0 / KS, av);
      [[unroll]] for (uint kk = 0; kk < KS; ++kk)
        [[unroll]] for (uint w = 0; w < NCV; ++w) acc[r][w] = fma(V4(av[kk / 4u][kk % 4u]), bv[kk][w], acc[r][w]);
    }
#else
    [[unroll]] for (uint q = 0; q < TR / RU; ++q)
      [[unroll]] for (uint kk = 0; kk < KS; ++kk) {
        uint kx = k0 + kk;
        V4 au[VPU];
        LOADU(a, a_at[q] + min(kx, ke - 1u) * acs, au, 0u);
        [[unroll]] for (uint h = 0; h < VPU; ++h) au[h] = kx < ke ? au[h] : V4(0);
        [[unroll]] for (uint e = 0; e < RU; ++e) {
          S1 av = au[e / 4u][e % 4u];
          [[unroll]] for (uint w = 0; w < NCV; ++w) acc[RU * q + e][w] = fma(V4(av), bv[kk][w], acc[RU * q + e][w]);
        }
      }
#endif
  }

  uint cbase = BASE(c) + S(c_start) + gl_WorkGroupID.z * S(slice_stride);
  uint crs = S(c_rs);
  [[unroll]] for (uint r = 0; r < TR; ++r) {
    uint i = row0 + r;
    if (i < M)
      [[unroll]] for (uint w = 0; w < TCW; ++w)
        if (colo + w < nou) RAW(c, cbase + i * crs + colo + w) = unit_of(acc[r], w);
  }
}
#endif

#ifdef KERNEL_gemm_pack
// Copies an operand whose contiguous dimension holds units of 32 bytes (8
// floats or 4 doubles) into panels for the texel products: panel t holds
// units t·pw .. t·pw + pw - 1 of every k, k-major (unit (t, kk, w) at
// (t·k + kk)·pw + w), so that the product reads each panel front to back.
// Units past the operand (ncu of them per k) are zero. One invocation per
// packed unit over a folded 1-D grid, one launch the units [first, total);
// the source is read as unsigned texels, two per unit, and copied by its
// bits.
void main() {
  uint g = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint p = S(first) + g * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  if (p >= S(total)) return;
  uint pw = S(pw), kn = S(k);
  uint t = p / (kn * pw);
  uint r = p - t * (kn * pw);
  uint kk = r / pw, w = r - (r / pw) * pw;
  uint cu = t * pw + w;
  uint at = BASE(src) + 2u * (S(src_start) + kk * S(src_ks) + min(cu, S(ncu) - 1u));
  uvec4 lo = TEXEL(src, at), hi = TEXEL(src, at + 1u);
  lo = cu < S(ncu) ? lo : uvec4(0);
  hi = cu < S(ncu) ? hi : uvec4(0);
  RAW(dst, BASE(dst) + p) = dvec4(packDouble2x32(lo.xy), packDouble2x32(lo.zw), packDouble2x32(hi.xy), packDouble2x32(hi.zw));
}
#endif

#ifdef KERNEL_gemm_tiled
// Shared-memory tiled product for GPUs: workgroups of 16 × 16 invocations
// compute 64 × 64 tiles, 4 × 4 outputs per invocation (rows ty + 16·r,
// columns tx + 16·t), staging 64 × 16 panels of op(A) and 16 × 64 panels of
// op(B) in shared memory. Values outside the matrices or the slice read as
// zero. TA / TB choose the loading order that follows each operand's
// contiguous dimension, so that neighbouring invocations read neighbouring
// addresses.
shared F a_tile[16][65];
shared F b_tile[16][65];
void main() {
  uint tx = gl_LocalInvocationID.x, ty = gl_LocalInvocationID.y;
  uint tid = ty * 16u + tx;
  uint M = S(m), N = S(n);
  uint local = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  if (local >= S(tile_count)) return;
  uint tile = S(tile0) + local;
  uint ct = tile % S(col_tiles);
  uint rt = tile / S(col_tiles);
  if (rt >= S(row_tiles)) return;
  uint row0 = rt * 64u, col0 = ct * 64u;
  uint kb = gl_WorkGroupID.z * S(kslice);
  uint ke = min(kb + S(kslice), S(k));
  uint ars = S(a_rs), acs = S(a_cs), brs = S(b_rs), bcs = S(b_cs);
  uint abase = BASE(a) + S(a_start);
  uint bbase = BASE(b) + S(b_start);
  F acc[4][4];
  [[unroll]] for (uint r = 0; r < 4u; ++r)
    [[unroll]] for (uint t = 0; t < 4u; ++t) acc[r][t] = F(0);
  for (uint k0 = kb; k0 < ke; k0 += 16u) {
    [[unroll]] for (uint e = 0; e < 4u; ++e) {
      uint idx = tid + 256u * e;
#if TA == 1
      uint ii = idx % 64u, kk = idx / 64u;
#else
      uint kk = idx % 16u, ii = idx / 16u;
#endif
      uint i = row0 + ii, kx = k0 + kk;
      F v = F(0);
      if (i < M && kx < ke) v = RAW(a, abase + i * ars + kx * acs);
      a_tile[kk][ii] = v;
#if TB == 1
      uint kb2 = idx % 16u, jj = idx / 16u;
#else
      uint jj = idx % 64u, kb2 = idx / 64u;
#endif
      uint j = col0 + jj, ky = k0 + kb2;
      F w = F(0);
      if (j < N && ky < ke) w = RAW(b, bbase + ky * brs + j * bcs);
      b_tile[kb2][jj] = w;
    }
    barrier();
    [[unroll]] for (uint kk = 0; kk < 16u; ++kk) {
      F av[4], bv[4];
      [[unroll]] for (uint r = 0; r < 4u; ++r) av[r] = a_tile[kk][ty + 16u * r];
      [[unroll]] for (uint t = 0; t < 4u; ++t) bv[t] = b_tile[kk][tx + 16u * t];
      [[unroll]] for (uint r = 0; r < 4u; ++r)
        [[unroll]] for (uint t = 0; t < 4u; ++t) acc[r][t] = fma(av[r], bv[t], acc[r][t]);
    }
    barrier();
  }
  uint cbase = BASE(c) + S(c_start) + gl_WorkGroupID.z * S(slice_stride);
  uint crs = S(c_rs);
  [[unroll]] for (uint r = 0; r < 4u; ++r) {
    uint i = row0 + ty + 16u * r;
    [[unroll]] for (uint t = 0; t < 4u; ++t) {
      uint j = col0 + tx + 16u * t;
      if (i < M && j < N) RAW(c, cbase + i * crs + j) = acc[r][t];
    }
  }
}
#endif

#ifdef KERNEL_gemm_naive
// One invocation per output element and k slice, over a folded 1-D grid:
// position p = slice · (m·n) + i·n + j. One launch computes the `count`
// positions from `first` on. For small products, thin outputs (a column or
// a row) and as the universal fallback.
void main() {
  uint g = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint local = g * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  if (local >= S(count)) return;
  uint p = S(first) + local;
  uint M = S(m), N = S(n);
  uint mn = M * N;
  if (p >= mn * S(slices)) return;
  uint slice = p / mn;
  uint q = p - slice * mn;
  uint i = q / N, j = q - (q / N) * N;
  uint kb = slice * S(kslice);
  uint ke = min(kb + S(kslice), S(k));
  uint acs = S(a_cs), brs = S(b_rs);
  uint ai = BASE(a) + S(a_start) + i * S(a_rs) + kb * acs;
  uint bi = BASE(b) + S(b_start) + kb * brs + j * S(b_cs);
  F acc = F(0);
  for (uint kk = kb; kk < ke; ++kk) {
    acc = fma(RAW(a, ai), RAW(b, bi), acc);
    ai += acs;
    bi += brs;
  }
  RAW(c, BASE(c) + S(c_start) + slice * S(slice_stride) + i * S(c_rs) + j) = acc;
}
#endif

#ifdef KERNEL_gemm_reduce
// c(i, j) = the sum of the `slices` partial products part[s·m·n + i·n + j],
// added in ascending slice order from zero; one invocation per element over a
// folded 1-D grid.
void main() {
  uint g = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint p = g * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  uint N = S(n);
  uint mn = S(m) * N;
  if (p >= mn) return;
  uint i = p / N, j = p - (p / N) * N;
  uint pb = BASE(part) + p;
  F acc = F(0);
  uint ns = S(slices);
  for (uint s = 0; s < ns; ++s) acc += RAW(part, pb + s * mn);
  RAW(c, BASE(c) + S(c_start) + i * S(c_rs) + j) = acc;
}
#endif
