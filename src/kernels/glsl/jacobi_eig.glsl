// One-workgroup cyclic parallel Jacobi eigen-solver for one symmetric matrix
// of order n ≤ 64. The whole iteration (every sweep and the convergence test)
// runs inside one launch; thread tid owns row tid for the load, the
// off-diagonal measure and the write-back, and the smaller index of a pair
// for that pair's rotation.
//
// Two entry points share the body:
//   jacobi_eig_sweep        both 64 × 64 tiles in workgroup shared memory
//                           (8,256 elements of F with red);
//   jacobi_eig_sweep_spill  for devices whose shared memory cannot hold both
//                           tiles: the tiles that do not fit live in the
//                           extra device buffer `work` (row stride n; the A
//                           tile at [0, n²) when A_SHARED = 0, the V tile after
//                           it). A_SHARED = 1 keeps the A tile shared and
//                           spills only V. The statements, their order and
//                           the barriers are the same in every form.
//
// Outputs: w_out[i] the final diagonal entry i (unsorted), row i of v_out the
// matching eigenvector (column i of V), info_out = [sweeps performed,
// Frobenius norm of the off-diagonal part after the last sweep].

#if defined(KERNEL_jacobi_eig_sweep) || defined(KERNEL_jacobi_eig_sweep_spill)

#ifdef KERNEL_jacobi_eig_sweep
#define A_SHARED 1
#define V_SHARED 1
#else
#define V_SHARED 0
#endif

#if A_SHARED
shared F a_tile[4096];
#define A_(r, c) a_tile[(r) * 64u + (c)]
#else
#define A_(r, c) AT(work, (r) * n + (c))
#endif

#if V_SHARED
shared F v_tile[4096];
#define V_(r, c) v_tile[(r) * 64u + (c)]
#else
#if A_SHARED
#define V_(r, c) AT(work, (r) * n + (c))
#else
#define V_(r, c) AT(work, n * n + (r) * n + (c))
#endif
#endif

shared F red[64];

// A workgroup barrier that also publishes the spilled tiles' writes.
#if A_SHARED && V_SHARED
#define WG_BARRIER() barrier()
#else
#define WG_BARRIER() { memoryBarrierBuffer(); memoryBarrierShared(); barrier(); }
#endif

// Loop budget. lavapipe ends every loop of an invocation once the invocation
// has taken 65,535 loop back-edges in total (its guard against endless
// loops), which a 64 × 64 solve with plainly counted inner loops passes in its
// fifth sweep. The loops over columns and over the pairs of a round therefore
// run in blocks of 16 unrolled, guarded steps: a sweep of order 64 takes about
// 950 back-edges (63 rounds of 15, the measure and the tree), 30 sweeps about
// 28,500. The steps and their order are those of the plain loop.
#define FOR_BLOCKED(k, count)                                  \
  for (uint k##_b = 0u; k##_b < (count); k##_b += 16u)         \
    [[unroll]] for (uint k##_i = 0u, k = k##_b; k##_i < 16u; ++k##_i, ++k) \
      if (k < (count))
#define FOR_N(k) FOR_BLOCKED(k, n)

#include "jacobi_common.glsl"

void main() {
  const uint n = S(n);
  const F skip_thr = S(skip_thr);
  const F conv_thr = S(conv_thr);
  const uint max_sweeps = S(max_sweeps);
  const uint tid = gl_LocalInvocationID.x;
  const F zero = F(0);
  const F one = F(1);
  const F two = F(2);

  // Load: row tid of the matrix and of the identity.
  if (tid < n) {
    FOR_N(j) {
      A_(tid, j) = AT(a_in, tid * n + j);
      V_(tid, j) = j == tid ? one : zero;
    }
  }
  WG_BARRIER();

  uint sweeps = 0u;
  bool converged = false;
  for (;;) {
    if (!(sweeps < max_sweeps && !converged)) break;
    uint m = n;
    if (n % 2u != 0u) m = n + 1u;
    uint rounds = 0u;
    if (m > 0u) rounds = m - 1u;
    for (uint rnd = 0u; rnd < rounds; ++rnd) {
      uint p = 0u, q = 0u;
      bool has_pair = false, rotated = false;
      F c = one, s = zero;
      if (tid < n) {
        // Pair scan: every pair of the round is visited; the thread owns the
        // pair whose smaller end it is, when the larger end is a real index.
        uint half_m = m / 2u;
        FOR_BLOCKED(k, half_m) {
          uint a = circle_player(k, rnd, m);
          uint b = circle_player(m - 1u - k, rnd, m);
          uint lo = a < b ? a : b;
          uint hi = a < b ? b : a;
          if (tid == lo && lo != hi && hi < n) {
            p = lo;
            q = hi;
            has_pair = true;
          }
        }
        if (has_pair) {
          F app = A_(p, p);
          F aqq = A_(q, q);
          F apq = A_(p, q);
          // Strict test: NaN and |apq| = skip_thr skip the pair.
          if (abs(apq) > skip_thr) {
            precise F theta = (aqq - app) / (two * apq);
            precise F t = one / (abs(theta) + sqrt(one + theta * theta));
            if (theta < zero) t = -t;
            precise F cc = one / sqrt(one + t * t);
            c = cc;
            precise F ss = c * t;
            s = ss;
            rotated = true;
            // Column phase: A·J, then V·J.
            FOR_N(k) {
              F x = A_(k, p);
              F y = A_(k, q);
              precise F nx = c * x - s * y;
              precise F ny = s * x + c * y;
              A_(k, p) = nx;
              A_(k, q) = ny;
            }
            FOR_N(k) {
              F x = V_(k, p);
              F y = V_(k, q);
              precise F nx = c * x - s * y;
              precise F ny = s * x + c * y;
              V_(k, p) = nx;
              V_(k, q) = ny;
            }
          }
        }
      }
      WG_BARRIER();
      if (has_pair && rotated) {
        // Row phase: Jᵀ·(A·J), after every pair's column phase.
        FOR_N(k) {
          F x = A_(p, k);
          F y = A_(q, k);
          precise F nx = c * x - s * y;
          precise F ny = s * x + c * y;
          A_(p, k) = nx;
          A_(q, k) = ny;
        }
      }
      WG_BARRIER();
    }

    // Off-diagonal sum of squares of row tid, in increasing j.
    if (tid < n) {
      precise F acc = zero;
      FOR_N(j) {
        if (j != tid) {
          F v = A_(tid, j);
          precise F sq = v * v;
          acc = acc + sq;
        }
      }
      red[tid] = acc;
    }
    WG_BARRIER();
    uint stride = next_pow2_half(n);
    while (stride > 0u) {
      if (tid < stride && tid + stride < n) {
        precise F sum = red[tid] + red[tid + stride];
        red[tid] = sum;
      }
      WG_BARRIER();
      stride = stride / 2u;
    }
    // Equality converges; NaN never does.
    if (sqrt(red[0]) <= conv_thr) converged = true;
    WG_BARRIER();
    sweeps = sweeps + 1u;
  }

  // Write-back: eigenvalue tid and column tid of V as row tid of v_out.
  if (tid < n) {
    AT(w_out, tid) = A_(tid, tid);
    FOR_N(j) AT(v_out, tid * n + j) = V_(j, tid);
  }
  // Status.
  if (tid == 0u) {
    AT(info_out, 0) = F(sweeps);
    AT(info_out, 1) = sqrt(red[0]);
  }
}
#endif
