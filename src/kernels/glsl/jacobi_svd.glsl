// One-sided Jacobi SVD of one tall matrix (rows × cols, cols ≤ 64) in a single
// workgroup of (at least) cols invocations.

#ifdef KERNEL_jacobi_svd_sweep
// The working matrix lives in a_out, column-contiguous (entry (i, t) at
// t·rows + i), so that every pair of columns is two contiguous runs. Pairs of
// columns are rotated round by round (round-robin schedule); the sweeps end
// after the first sweep in which every pair passed the skip test, or when
// max_sweeps sweeps have run. The accumulated rotation V is kept with row t
// holding column t of V and finally written to v_out (rows × stride cols).
//
// A pair (p, q) is rotated when |a_p · a_q| > skip_rel·‖a_p‖·‖a_q‖ (at least
// skip_floor) and counts as settled when |a_p · a_q| ≤ that bound. The test is
// relative to the two columns, so small columns are made as orthogonal as
// large ones and the decision does not depend on the scale of the matrix. A
// NaN inner product or bound is neither rotated nor settled: such a matrix
// never converges. The setup multiplies every entry by `scale`, a power of
// two (exact) that the driver picks to keep the inner products and the
// squared ones of the final measure inside F's range.
//
// Status info_out: [sweeps performed, pairs not settled in the last sweep
// (0: converged), off-diagonal norm]. The off-diagonal norm (the Frobenius
// norm of the off-diagonal part of the Gram matrix of the rotated columns) is
// measured only when the sweeps ran out unsettled; otherwise it is 0.
//
// The sweeps of one decomposition may be spread over several launches
// (software Vulkan implementations stop any invocation after a fixed total
// number of loop iterations, so one launch must stay below that): resume = 0
// starts from a_in and the identity; resume = 1 continues from a_out, v_out
// and the status of the previous launch, whose count of unsettled pairs tells
// whether it has already converged. Each launch runs sweeps while the count is
// below both max_sweeps and sweep_end. Row loops are unrolled by four (same
// order of operations) to keep the iteration count low.
//
// V_SHARED = 1: V lives in a 64 × 64 shared tile (row stride 64).
// V_SHARED = 0 (devices whose shared memory cannot hold 4,160 elements of F):
// V is rotated in v_out itself (row stride cols); the arithmetic and its order
// are the same, and there is no separate write-back.
#if V_SHARED
shared F v_tile[4096];
#define VT(r, c) v_tile[(r) * 64u + (c)]
#else
#define VT(r, c) AT(v_out, (r) * S(cols) + (c))
#endif
shared F red[64];

#include "jacobi_common.glsl"

// Every invocation must call this at the same points. Orders the writes to
// the working matrix and V in device memory as well as the shared arrays.
void sync_all() {
  memoryBarrierBuffer();
  memoryBarrierShared();
  barrier();
}

// red[0] = red[0] + … + red[n − 1] by a tree of pairwise sums, every level
// behind a barrier; the caller's writes to red come first, and every
// invocation calls it.
void sum_red(uint tid, uint n) {
  sync_all();
  for (uint stride = next_pow2_half(n); stride > 0u; stride = stride / 2u) {
    if (tid < stride && tid + stride < n) {
      precise F sum = red[tid] + red[tid + stride];
      red[tid] = sum;
    }
    sync_all();
  }
}

void main() {
  const uint rows = S(rows);
  const uint cols = S(cols);
  const F scale = S(scale);
  const F skip_rel = S(skip_rel);
  const F skip_floor = S(skip_floor);
  const uint max_sweeps = S(max_sweeps);
  const uint resume = S(resume);
  const uint sweep_end = S(sweep_end);
  const uint tid = gl_LocalInvocationID.x;
  const F zero = F(0);
  const F one = F(1);
  const uint rows4 = rows - rows % 4u;
  const uint cols4 = cols - cols % 4u;

  // The sweep state: fresh, or the previous launch's status (read before the
  // first barrier, so before thread 0 rewrites it at the end of this launch).
  // `last` counts the pairs of the last sweep that were not settled.
  uint sweep = 0u;
  F last = zero;
  if (resume != 0u) {
    sweep = uint(AT(info_out, 0));
    last = AT(info_out, 1);
  }
  bool done = false;
  if (resume != 0u && sweep > 0u && last == zero) done = true;

  // Setup: column tid of A into its contiguous slot, row tid of the identity
  // (or, resuming, row tid of V back into the tile). red is cleared so that
  // nothing uninitialised is ever read.
  if (tid < cols) {
    if (resume == 0u) {
      for (uint i = 0u; i < rows; ++i) AT(a_out, tid * rows + i) = AT(a_in, i * cols + tid) * scale;
      for (uint j = 0u; j < cols; ++j) {
        F value;
        if (j == tid) value = one;
        else value = zero;
        VT(tid, j) = value;
      }
    } else {
#if V_SHARED
      for (uint j = 0u; j < cols; ++j) v_tile[tid * 64u + j] = AT(v_out, tid * cols + j);
#endif
    }
    red[tid] = zero;
  }
  sync_all();

  for (;;) {
    if (!(sweep < max_sweeps && sweep < sweep_end && !done)) break;
    uint m = cols;
    if (cols % 2u != 0u) m = cols + 1u;
    uint rounds = 0u;
    if (m > 0u) rounds = m - 1u;
    // Pairs of this thread (as the smaller column) not settled in this sweep.
    uint unsettled = 0u;
    for (uint round = 0u; round < rounds; ++round) {
      if (tid < cols) {
        // Pair step: the pair of this round whose smaller column is tid. The
        // scan only records it; the work follows the scan, so that threads
        // executed together in SIMD form do their pairs at the same time.
        uint half_m = m / 2u;
        uint p = 0u;
        uint q = 0u;
        bool has_pair = false;
        for (uint k = 0u; k < half_m; ++k) {
          uint a = circle_player(k, round, m);
          uint b = circle_player((m - 1u) - k, round, m);
          uint lo;
          if (a < b) lo = a;
          else lo = b;
          uint hi;
          if (a < b) hi = b;
          else hi = a;
          if (((tid == lo) && (lo != hi)) && (hi < cols)) {
            p = lo;
            q = hi;
            has_pair = true;
          }
        }
        if (has_pair) {
          const uint po = p * rows;
          const uint qo = q * rows;
          F alpha = zero;
          F beta = zero;
          F gamma = zero;
#define SVD_PAIR_SUMS(i)               \
  {                                    \
    F ap = AT(a_out, po + (i));        \
    F aq = AT(a_out, qo + (i));        \
    precise F na = alpha + ap * ap;    \
    precise F nb = beta + aq * aq;     \
    precise F ng = gamma + ap * aq;    \
    alpha = na;                        \
    beta = nb;                         \
    gamma = ng;                        \
  }
          uint i = 0u;
          for (; i < rows4; i += 4u) {
            SVD_PAIR_SUMS(i) SVD_PAIR_SUMS(i + 1u) SVD_PAIR_SUMS(i + 2u) SVD_PAIR_SUMS(i + 3u)
          }
          for (; i < rows; ++i) SVD_PAIR_SUMS(i)
          // Skip test relative to the two column norms (NaN skips).
          precise F thr = skip_rel * (sqrt(alpha) * sqrt(beta));
          if (thr < skip_floor) thr = skip_floor;
          if (!(abs(gamma) <= thr)) unsettled = unsettled + 1u;
          if (abs(gamma) > thr) {
            // Rotation that makes columns p and q orthogonal (|angle| ≤ 45°).
            const F two = F(2);
            precise F zeta = (beta - alpha) / (two * gamma);
            precise F t = one / (abs(zeta) + sqrt(one + zeta * zeta));
            if (zeta < zero) t = -t;
            precise F c = one / sqrt(one + t * t);
            precise F s = c * t;
#define SVD_ROT_COL(i)                 \
  {                                    \
    F ap = AT(a_out, po + (i));        \
    F aq = AT(a_out, qo + (i));        \
    precise F np = c * ap - s * aq;    \
    precise F nq = s * ap + c * aq;    \
    AT(a_out, po + (i)) = np;          \
    AT(a_out, qo + (i)) = nq;          \
  }
            uint r = 0u;
            for (; r < rows4; r += 4u) {
              SVD_ROT_COL(r) SVD_ROT_COL(r + 1u) SVD_ROT_COL(r + 2u) SVD_ROT_COL(r + 3u)
            }
            for (; r < rows; ++r) SVD_ROT_COL(r)
#define SVD_ROT_V(kk)                  \
  {                                    \
    F vp = VT(p, (kk));                \
    F vq = VT(q, (kk));                \
    precise F np = c * vp - s * vq;    \
    precise F nq = s * vp + c * vq;    \
    VT(p, (kk)) = np;                  \
    VT(q, (kk)) = nq;                  \
  }
            uint kk = 0u;
            for (; kk < cols4; kk += 4u) {
              SVD_ROT_V(kk) SVD_ROT_V(kk + 1u) SVD_ROT_V(kk + 2u) SVD_ROT_V(kk + 3u)
            }
            for (; kk < cols; ++kk) SVD_ROT_V(kk)
          }
        }
      }
      sync_all();
    }

    // Converged when no pair of the whole sweep was left unsettled.
    if (tid < cols) red[tid] = F(unsettled);
    sum_red(tid, cols);
    last = red[0];
    if (last == zero) done = true;
    sync_all();
    sweep = sweep + 1u;
  }

  // Sweeps exhausted without convergence: the off-diagonal norm,
  // √(Σ over j ≠ tid of (a_tid · a_j)²), each inner product in row order.
  F off = zero;
  if (!done && sweep >= max_sweeps) {
    if (tid < cols) {
      F acc = zero;
      const uint to = tid * rows;
      for (uint j = 0u; j < cols; ++j) {
        if (j != tid) {
          const uint jo = j * rows;
          F d = zero;
#define SVD_DOT(i)                                                 \
  {                                                                \
    precise F nd = d + AT(a_out, to + (i)) * AT(a_out, jo + (i));  \
    d = nd;                                                        \
  }
          uint i = 0u;
          for (; i < rows4; i += 4u) {
            SVD_DOT(i) SVD_DOT(i + 1u) SVD_DOT(i + 2u) SVD_DOT(i + 3u)
          }
          for (; i < rows; ++i) SVD_DOT(i)
          precise F nacc = acc + d * d;
          acc = nacc;
        }
      }
      red[tid] = acc;
    }
    sum_red(tid, cols);
    off = sqrt(red[0]);
  }

#if V_SHARED
  if (tid < cols) {
    for (uint k = 0u; k < cols; ++k) AT(v_out, tid * cols + k) = v_tile[tid * 64u + k];
  }
#endif
  if (tid == 0u) {
    AT(info_out, 0) = F(sweep);
    AT(info_out, 1) = last;
    AT(info_out, 2) = off;
  }
}
#endif
