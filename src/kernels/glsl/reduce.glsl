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
// True when `o` replaces the held value `h`: o is NaN and h is not, or o is
// strictly better. The caller offers only values from later positions, so on
// equality the earlier one stays and among NaNs the first stays.
bool rk_better(F o, F h) {
  bool on = isnan(o), hn = isnan(h);
#if RK_OP == 3
  return (on && !hn) || o > h;
#else
  return (on && !hn) || o < h;
#endif
}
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
