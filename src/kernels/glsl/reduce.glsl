// Block reductions: each workgroup of B threads (B a power of two, at most 256)
// reduces B consecutive values of a run to one partial result (sum, sum of
// squares, minimum or maximum) and writes it at its own workgroup index; a
// longer run is reduced by further passes over the partials. Each thread loads
// one value at most.
//
// Two families do the same work: the shared-memory kernels (*_shared) combine
// along a tree in workgroup shared memory; the subgroup kernels (*_plane)
// combine inside each subgroup by XOR shuffles and then across the subgroups
// through a small shared array.
//
// Kernels and their parameters (`input`, `output`, no scalars):
//   reduce_sum_shared, reduce_sumsq_shared, reduce_min_shared, reduce_max_shared,
//   reduce_sum_plane, reduce_sumsq_plane, reduce_min_plane, reduce_max_plane.
// The run is the bound length of `input`; positions past it take the fill
// value (+0 for the sums, input[0] for minimum and maximum, so no identity
// constant is needed). The workgroup index is gl_WorkGroupID.y *
// gl_NumWorkGroups.x + gl_WorkGroupID.x, so a pass of more than 65,535
// workgroups runs on a folded grid; writes past `output` are dropped.
//
// reduce_segments runs the same kernels over many runs at once (one run per
// gl_WorkGroupID.x, its blocks over y and z): compile-time options RK_OP
// (0 sum, 1 sum of squares, 2 minimum, 3 maximum) and RK_PLANE (0 shared, 1
// subgroup); scalars seg_len (values per run), in_seg_stride and
// in_elem_stride (value i of run s sits at input[s * in_seg_stride + i *
// in_elem_stride]) and out_seg_stride (block g of run s goes to output[s *
// out_seg_stride + g]). Every run gives exactly the partials that the
// one-run kernel gives on that run alone.
//
// Minimum and maximum: a NaN anywhere in a block makes its result NaN, and
// among values that compare equal (+0 and -0) the one at the lower position
// is kept. The sums follow IEEE 754 addition in F, in a fixed pairwise order.

// One step of a shared-memory tree sum: red[i] = red[i] + red[i + stride].
// The caller guards the indices and places the barriers. Other kernel families
// may include this file for it.
#ifndef ZORV_SHARED_TREE_SUM_STEP
#define ZORV_SHARED_TREE_SUM_STEP 1
#define shared_tree_sum_step(red, i, stride)             \
  {                                                      \
    precise F zorv_tree_s_ = (red)[i] + (red)[(i) + (stride)]; \
    (red)[i] = zorv_tree_s_;                             \
  }
#endif

// True when `o` replaces the held value `h` of a minimum (is_max false) or
// maximum scan: o is NaN and h is not, or o is strictly better. Callers offer
// only values from later positions, so on equality the earlier one stays and
// among NaNs the first stays.
bool reduce_takes(F o, F h, bool is_max) {
  bool on = isnan(o), hn = isnan(h);
  return (on && !hn) || (is_max ? o > h : o < h);
}

// Threads of the first combining stage of the shared-memory scheme.
#ifndef RK_LANES
#define RK_LANES 16
#endif

#if defined(KERNEL_reduce_sum_shared)
#define RK_OP 0
#define RK_PLANE 0
#elif defined(KERNEL_reduce_sumsq_shared)
#define RK_OP 1
#define RK_PLANE 0
#elif defined(KERNEL_reduce_min_shared)
#define RK_OP 2
#define RK_PLANE 0
#elif defined(KERNEL_reduce_max_shared)
#define RK_OP 3
#define RK_PLANE 0
#elif defined(KERNEL_reduce_sum_plane)
#define RK_OP 0
#define RK_PLANE 1
#elif defined(KERNEL_reduce_sumsq_plane)
#define RK_OP 1
#define RK_PLANE 1
#elif defined(KERNEL_reduce_min_plane)
#define RK_OP 2
#define RK_PLANE 1
#elif defined(KERNEL_reduce_max_plane)
#define RK_OP 3
#define RK_PLANE 1
#elif defined(KERNEL_reduce_segments)
#define RK_SEGMENTED 1
#endif

#ifdef RK_OP

#if RK_PLANE && !defined(ZORV_SUBGROUP)
#error "subgroup reduction kernels need a device with subgroup operations"
#endif

// ---- the run this workgroup reduces -------------------------------------------
#ifdef RK_SEGMENTED
// Runs along x (neighbouring workgroups read neighbouring columns of the same
// rows when the runs are columns), blocks along y and z.
uint rk_block() { return gl_WorkGroupID.z * gl_NumWorkGroups.y + gl_WorkGroupID.y; }
uint rk_len() { return S(seg_len); }
F rk_in(uint i) { return AT(input, gl_WorkGroupID.x * S(in_seg_stride) + i * S(in_elem_stride)); }
F rk_first() { return rk_in(0u); }
void rk_out(uint g, F v) {
  uint len = S(seg_len), b = gl_WorkGroupSize.x;
  uint blocks = len / b + (len % b != 0u ? 1u : 0u);
  if (g < blocks) AT(output, gl_WorkGroupID.x * S(out_seg_stride) + g) = v;
}
#else
uint rk_block() { return gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x; }
uint rk_len() { return LEN(input); }
F rk_in(uint i) { return AT(input, i); }
F rk_first() { return LOAD(input, 0u); }
void rk_out(uint g, F v) { STORE(output, g, v); }
#endif

void rk_sync() {
  memoryBarrierShared();
  barrier();
}

#if RK_OP >= 2
bool rk_better(F o, F h) { return reduce_takes(o, h, RK_OP == 3); }
#endif

// The value thread t of block g starts from.
F rk_load(uint g, uint t) {
  uint pos = g * gl_WorkGroupSize.x + t;
#if RK_OP >= 2
  F v = pos < rk_len() ? rk_in(pos) : rk_first();
#else
  F v = pos < rk_len() ? rk_in(pos) : F(0);
#endif
#if RK_OP == 1
  precise F sq = v * v;
  v = sq;
#endif
  return v;
}

#if !RK_PLANE
// ---- shared-memory scheme -----------------------------------------------------
// The values meet in a shared array and are combined in two stages with one
// barrier between them: L = min(B, RK_LANES) threads each combine a strided
// or contiguous share of the B slots, then thread 0 combines their L results.
// Far fewer barriers than one per tree level, and the same result:
//
// Sums follow the halving tree that pairs slot i with slot i + s at the level
// with stride s (s = B/2, B/4, ..., 1; with B = 8 the result is
// ((x0 + x4) + (x2 + x6)) + ((x1 + x5) + (x3 + x7))). Its levels with s >= L
// combine, for each t < L, only the slots t + L k among themselves, as a
// halving tree over k; thread t runs that tree in place on its own slots. The
// levels below L are a halving tree over slots 0 .. L-1, which thread 0 runs.
//
// Minimum and maximum keep the first value among equals, so only the order of
// positions matters: thread t scans the contiguous slots [t q, (t + 1) q)
// (q = B / L), and thread 0 scans the L partials in order.
shared F rk_vals[256];

void main() {
  uint t = gl_LocalInvocationID.x;
  uint B = gl_WorkGroupSize.x;
  uint g = rk_block();
  uint L = min(B, uint(RK_LANES));
  uint q = B / L;
  rk_vals[t] = rk_load(g, t);
  rk_sync();
#if RK_OP <= 1
  if (t < L) {
    for (uint s = q / 2u; s > 0u; s >>= 1)
      for (uint k = 0u; k < s; ++k) shared_tree_sum_step(rk_vals, t + L * k, L * s);
  }
  rk_sync();
  if (t == 0u) {
    for (uint s = L / 2u; s > 0u; s >>= 1)
      for (uint k = 0u; k < s; ++k) shared_tree_sum_step(rk_vals, k, s);
    rk_out(g, rk_vals[0]);
  }
#else
  if (t < L) {
    F acc = rk_vals[t * q];
    for (uint k = 1u; k < q; ++k) {
      F o = rk_vals[t * q + k];
      if (rk_better(o, acc)) acc = o;
    }
    rk_vals[t * q] = acc;
  }
  rk_sync();
  if (t == 0u) {
    F acc = rk_vals[0];
    for (uint k = 1u; k < L; ++k) {
      F o = rk_vals[k * q];
      if (rk_better(o, acc)) acc = o;
    }
    rk_out(g, acc);
  }
#endif
}

#else
// ---- subgroup scheme ------------------------------------------------------------
shared F rk_parts[256];

void main() {
  uint t = gl_LocalInvocationID.x;
  uint g = rk_block();
  F acc = rk_load(g, t);
  // Butterfly over the lanes that exist: a workgroup narrower than the
  // subgroup only fills its first B lanes.
  uint width = min(gl_SubgroupSize, gl_WorkGroupSize.x);
  for (uint off = 1u; off < width; off <<= 1) {
    F o = subgroupShuffleXor(acc, off);
#if RK_OP <= 1
    precise F s = acc + o;
    acc = s;
#else
    // Lane 0 always holds the lower range, so only its result is used.
    if (rk_better(o, acc)) acc = o;
#endif
  }
  if (gl_SubgroupInvocationID == 0u) rk_parts[gl_SubgroupID] = acc;
  rk_sync();
  if (t == 0u) {
    uint m = gl_NumSubgroups;
#if RK_OP <= 1
    precise F total = F(0);
    for (uint i = 0u; i < m; ++i) total = total + rk_parts[i];
#else
    F total = rk_parts[0];
    for (uint i = 1u; i < m; ++i)
      if (rk_better(rk_parts[i], total)) total = rk_parts[i];
#endif
    rk_out(g, total);
  }
}
#endif  // RK_PLANE

#endif  // RK_OP

#ifdef KERNEL_argmax_shared
// For every block of B consecutive values: the block's largest value
// (out_val[g]) and its position within the block (out_idx[g]). Positions past
// the bound length of `input` are fill slots holding input[0] at position B,
// which a real position beats on equality. A NaN counts above every number and
// the first NaN wins among NaNs; among equal values the lowest position wins,
// and the value written is the one found at the written position. The
// caller merges the per-block results in the same order.
shared F am_vals[256];
shared uint am_idx[256];

bool am_takes(F ov, uint oi, F mv, uint mi) {
  bool on = isnan(ov), mn = isnan(mv);
  if (on || mn) return on && (!mn || oi < mi);
  return ov > mv || (ov == mv && oi < mi);
}

void main() {
  uint t = gl_LocalInvocationID.x;
  uint B = gl_WorkGroupSize.x;
  uint g = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint pos = g * B + t;
  if (pos < LEN(input)) {
    am_vals[t] = AT(input, pos);
    am_idx[t] = t;
  } else {
    am_vals[t] = LOAD(input, 0u);
    am_idx[t] = B;
  }
  memoryBarrierShared();
  barrier();
  // The order is total (NaN first, then larger values, then lower positions;
  // fill slots are equal pairs), so the combining order does not matter: L
  // threads each take the slots t + L k, then thread 0 takes their results.
  uint L = min(B, uint(RK_LANES));
  if (t < L) {
    for (uint k = 1u; k < B / L; ++k) {
      F ov = am_vals[t + L * k];
      uint oi = am_idx[t + L * k];
      if (am_takes(ov, oi, am_vals[t], am_idx[t])) {
        am_vals[t] = ov;
        am_idx[t] = oi;
      }
    }
  }
  memoryBarrierShared();
  barrier();
  if (t == 0u) {
    for (uint k = 1u; k < L; ++k) {
      F ov = am_vals[k];
      uint oi = am_idx[k];
      if (am_takes(ov, oi, am_vals[0], am_idx[0])) {
        am_vals[0] = ov;
        am_idx[0] = oi;
      }
    }
  }
  if (t == 0u) {
    STORE(out_val, g, am_vals[0]);
    STORE(out_idx, g, am_idx[0]);
  }
}
#endif

#if defined(KERNEL_reduce_blocks) || defined(KERNEL_reduce_blocks2)
// Block reductions for CPU devices, one invocation per block: each invocation
// reduces B consecutive values of a run (or of W adjacent runs at once) in
// registers, with no shared memory and no barrier. A CPU device pays every
// buffer load per invocation and per component, whatever its width, so the
// values are read W at a time through 64-bit words (`wide`, dvec4: 8 floats
// or 4 doubles per load) where the layout allows.
//
// Value i of run s is input[s * in_seg + i * in_elem]; block g of run s covers
// the positions [g B, (g + 1) B) of the run (B = `block`, a power of two from
// 1 to 256), those at or past seg_len taking the fill value (+0 for the sums,
// the run's first value for minimum and maximum), and its result goes to
// output[s * out_seg + g * out_blk]. Each result is bit for bit that of the
// shared-memory kernels on the same block: sums follow the halving tree that
// pairs positions at distance B/2 first, evaluated here as the pairwise sum of
// adjacent leaves taken in bit-reversed order (the same additions of the same
// operands); minimum and maximum scan the positions in order, keeping the
// first value among equals and the first NaN.
//
// The leaves of a block: along a run with W > 1, its B/W wide elements (the
// halving tree over them runs on whole elements, component by component, and
// the levels below W inside the last one); otherwise its B positions, each a
// W-wide element across W runs (or one value). A loop takes RB_K leaves per
// iteration (a complete subtree of the bit-reversed order); the subtree sums
// meet on a stack of RB_DEPTH levels (at least log2 of the iterations).
//
// Compile-time options:
//   RB_OP   0 sum, 1 sum of squares, 2 minimum, 3 maximum, 4 (reduce_blocks2)
//           sum and sum of squares of the same values at once, each by its
//           own tree with the additions of RB_OP 0 and 1, the sums to
//           `output` and the sums of squares to `output2`;
//   RB_W    values per load: 1 (scalar loads from `input`), or the width of
//           one `wide` element (8 for f32, 4 for f64);
//   RB_ACROSS 0: a wide element holds W consecutive positions of one run
//           (in_elem = 1; in_seg, the binding offsets and the run starts are
//           multiples of W; B >= W and seg_len >= W); 1: it holds W adjacent
//           runs at one position (in_seg = 1, in_elem a multiple of W, the
//           run groups start at multiples of W and lie inside the binding).
//           With RB_W = 1 it only chooses how invocations map to runs;
//   RB_TAIL 1 when seg_len is not a multiple of W (along) and the run's last,
//           partial element may reach past the buffer: it is read value by
//           value (0: the driver's padded partials, read whole and masked);
//   RB_DIV  1: every result is divided by F(divisor) (the last pass of the
//           column-mean fold);
//   RB_K    leaves per loop iteration (a power of two, at most the leaves of
//           a block), RB_LK = log2 RB_K; RB_DEPTH >= log2 of the iterations.
// A block loops at most 256 / RB_K times, far inside the per-invocation loop
// budget of CPU devices.
// Invocations: p = flat position over a folded grid; along: s = p / nblk,
// g = p % nblk; across: run group q = p % ngroups (runs q W .. q W + W - 1),
// g = p / ngroups; p >= ngroups * nblk does nothing.

// Sum trees per invocation: two for RB_OP 4 (channel 0 the values, 1 their
// squares), else one.
#if RB_OP == 4
#define RB_NCH 2
#else
#define RB_NCH 1
#endif
#define RB_SUMS (RB_OP <= 1 || RB_OP == 4)

F rb_add(F a, F b) {
  precise F s = a + b;
  return s;
}

// The leaf of tree `ch` for the value v.
F rb_prep(F v, uint ch) {
#if RB_OP == 1
  precise F sq = v * v;
  return sq;
#elif RB_OP == 4
  precise F sq = v * v;
  return ch == 1u ? sq : v;
#else
  return v;
#endif
}

#if RB_OP == 2 || RB_OP == 3
bool rb_better(F o, F h) { return reduce_takes(o, h, RB_OP == 3); }
#endif

#if RB_W > 1
void rb_unpack(dvec4 d, out F x[RB_W]) {
#if ZORV_F64
  x[0] = d.x;
  x[1] = d.y;
  x[2] = d.z;
  x[3] = d.w;
#else
  uvec2 a = unpackDouble2x32(d.x), b = unpackDouble2x32(d.y), c = unpackDouble2x32(d.z), e = unpackDouble2x32(d.w);
  x[0] = uintBitsToFloat(a.x);
  x[1] = uintBitsToFloat(a.y);
  x[2] = uintBitsToFloat(b.x);
  x[3] = uintBitsToFloat(b.y);
  x[4] = uintBitsToFloat(c.x);
  x[5] = uintBitsToFloat(c.y);
  x[6] = uintBitsToFloat(e.x);
  x[7] = uintBitsToFloat(e.y);
#endif
}
#endif

#define RB_ALONG_WIDE (RB_W > 1 && !RB_ACROSS)

void main() {
  uint lid = gl_LocalInvocationID.x;
  uint p = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * gl_WorkGroupSize.x + lid;
  uint nblk = S(nblk), ngroups = S(ngroups);
  if (p >= ngroups * nblk) return;
  uint len = S(seg_len), B = S(block);
#if RB_ACROSS
  uint q = p % ngroups, g = p / ngroups;
  uint s0 = q * uint(RB_W);
#else
  uint s0 = p / nblk, g = p - (p / nblk) * nblk;
#endif
  uint in_seg = S(in_seg), in_elem = S(in_elem);
  uint ibase = BASE(input) + s0 * in_seg;
#if RB_W > 1
#if RB_ACROSS
  uint wbase = BASE(wide) + s0 / uint(RB_W);
  uint wstep = in_elem / uint(RB_W);
#else
  uint wbase = BASE(wide) + (s0 * in_seg) / uint(RB_W);
  // Elements of the run that may be read wide: the whole ones, and with
  // RB_TAIL = 0 also a last partial one.
#if RB_TAIL
  uint nread = len / uint(RB_W);
#else
  uint nread = (len + uint(RB_W) - 1u) / uint(RB_W);
#endif
#endif
#endif
#if RB_ALONG_WIDE
  uint U = B / uint(RB_W);
#else
  uint U = B;
#endif
  // log2 of the leaves per block, for the bit-reversed order.
  uint LU = uint(findMSB(U));

  // Fill values of positions past the run.
  F fill[RB_W];
#if !RB_SUMS
#if RB_W > 1 && RB_ACROSS
  rb_unpack(RAW(wide, wbase), fill);
#else
  F first = RAW(input, ibase);
  [[unroll]] for (uint c = 0u; c < uint(RB_W); ++c) fill[c] = first;
#endif
#else
  [[unroll]] for (uint c = 0u; c < uint(RB_W); ++c) fill[c] = F(0);
#endif
#if RB_TAIL
  // The run's last element, partial: its values one by one.
  F tail[RB_W];
  [[unroll]] for (uint c = 0u; c < uint(RB_W); ++c) {
    uint i = nread * uint(RB_W) + c;
    F v = RAW(input, ibase + min(i, len - 1u));
    tail[c] = i < len ? v : fill[c];
  }
#endif

  F res[RB_NCH][RB_W];
#if RB_SUMS
  F stk[RB_NCH][RB_DEPTH][RB_W];
#endif
  uint nit = U / uint(RB_K);
  for (uint it = 0u; it < nit; ++it) {
#if RB_SUMS
    F sub[RB_NCH][RB_LK + 1][RB_W];
#endif
    [[unroll]] for (uint k = 0u; k < uint(RB_K); ++k) {
      uint r = it * uint(RB_K) + k;
#if RB_SUMS
      uint j = LU == 0u ? 0u : bitfieldReverse(r) >> (32u - LU);
#else
      uint j = r;
#endif
      // Leaf j of the block.
      F x[RB_W];
#if RB_ALONG_WIDE
      uint u = g * U + j;
      rb_unpack(RAW(wide, wbase + min(u, nread - 1u)), x);
#if RB_TAIL
      if (u == nread)
        [[unroll]] for (uint c = 0u; c < uint(RB_W); ++c) x[c] = tail[c];
#endif
      [[unroll]] for (uint c = 0u; c < uint(RB_W); ++c) x[c] = u * uint(RB_W) + c < len ? x[c] : fill[c];
#else
      uint i = g * B + j;
      uint ic = min(i, len - 1u);
#if RB_W > 1
      rb_unpack(RAW(wide, wbase + ic * wstep), x);
#else
      x[0] = RAW(input, ibase + ic * in_elem);
#endif
      [[unroll]] for (uint c = 0u; c < uint(RB_W); ++c) x[c] = i < len ? x[c] : fill[c];
#endif

#if RB_SUMS
      // Pairwise over the subtree's leaves: leaf k closes the subtrees of its
      // trailing one bits, the earlier sibling on the left.
      [[unroll]] for (uint ch = 0u; ch < uint(RB_NCH); ++ch) {
        F y[RB_W];
        [[unroll]] for (uint c = 0u; c < uint(RB_W); ++c) y[c] = rb_prep(x[c], ch);
        [[unroll]] for (uint l = 0u; l < uint(RB_LK); ++l) {
          uint m = (2u << l) - 1u;
          if ((k & m) == m)
            [[unroll]] for (uint c = 0u; c < uint(RB_W); ++c) y[c] = rb_add(sub[ch][l][c], y[c]);
        }
        [[unroll]] for (uint l = 0u; l <= uint(RB_LK); ++l)
          if ((k & ((2u << l) - 1u)) == (1u << l) - 1u)
            [[unroll]] for (uint c = 0u; c < uint(RB_W); ++c) sub[ch][l][c] = y[c];
      }
#else
#if RB_ALONG_WIDE
      // Positions W j .. W j + W - 1, in order.
      [[unroll]] for (uint c = 0u; c < uint(RB_W); ++c)
        if ((r == 0u && c == 0u) || rb_better(x[c], res[0][0])) res[0][0] = x[c];
#else
      [[unroll]] for (uint c = 0u; c < uint(RB_W); ++c)
        if (r == 0u || rb_better(x[c], res[0][c])) res[0][c] = x[c];
#endif
#endif
    }
#if RB_SUMS
    // The subtree's sum joins the stack the same way, by the trailing one
    // bits of the iteration; the last iteration leaves the block's sum.
    [[unroll]] for (uint ch = 0u; ch < uint(RB_NCH); ++ch) {
      [[unroll]] for (uint c = 0u; c < uint(RB_W); ++c) res[ch][c] = sub[ch][RB_LK][c];
      [[unroll]] for (uint l = 0u; l < uint(RB_DEPTH); ++l) {
        uint m = (2u << l) - 1u;
        bool join = (it & m) == m;
        [[unroll]] for (uint c = 0u; c < uint(RB_W); ++c) {
          F sum = rb_add(stk[ch][l][c], res[ch][c]);
          res[ch][c] = join ? sum : res[ch][c];
        }
      }
      [[unroll]] for (uint l = 0u; l < uint(RB_DEPTH); ++l) {
        bool keep = (it & ((2u << l) - 1u)) == (1u << l) - 1u;
        [[unroll]] for (uint c = 0u; c < uint(RB_W); ++c) stk[ch][l][c] = keep ? res[ch][c] : stk[ch][l][c];
      }
    }
#endif
  }

#if RB_SUMS && RB_ALONG_WIDE
  // The levels below W: the halving tree inside the element.
  [[unroll]] for (uint ch = 0u; ch < uint(RB_NCH); ++ch)
    [[unroll]] for (uint st = uint(RB_W) / 2u; st > 0u; st >>= 1)
      [[unroll]] for (uint t = 0u; t < st; ++t) res[ch][t] = rb_add(res[ch][t], res[ch][t + st]);
#endif
#if RB_DIV
  F dv = F(S(divisor));
  [[unroll]] for (uint c = 0u; c < uint(RB_W); ++c) {
    precise F qv = res[0][c] / dv;
    res[0][c] = qv;
  }
#endif

  uint out_seg = S(out_seg), obase = g * S(out_blk);
#if RB_ACROSS
  uint nseg = S(nseg);
  [[unroll]] for (uint c = 0u; c < uint(RB_W); ++c)
    if (s0 + c < nseg) {
      RAW(output, BASE(output) + obase + (s0 + c) * out_seg) = res[0][c];
#if RB_OP == 4
      RAW(output2, BASE(output2) + obase + (s0 + c) * out_seg) = res[1][c];
#endif
    }
#else
  RAW(output, BASE(output) + obase + s0 * out_seg) = res[0][0];
#if RB_OP == 4
  RAW(output2, BASE(output2) + obase + s0 * out_seg) = res[1][0];
#endif
#endif
}
#endif
