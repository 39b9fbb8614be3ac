// Cholesky factor-and-solve for a symmetric positive-definite matrix of
// order n ≤ 64, spread over the invocations of a workgroup so that no
// invocation runs a long serial loop (the device stops an invocation's loops
// after a fixed total number of iterations).
//
// cholesky_solve (one workgroup of any size W) factors A = L·Lᵀ column by
// column and then solves the right-hand sides [0, solved) of b;
// cholesky_solve_rhs (a folded grid of workgroups) solves further
// right-hand sides from the factor left in l_out. Both form every element
// with the same operations in the same order:
//   L[i,j] = (a[i,j] − L[i,0]·L[j,0] − … − L[i,j−1]·L[j,j−1]) / L[j,j]   (i > j)
//   d_j    = a[j,j] − L[j,0]² − … − L[j,j−1]²,  L[j,j] = sqrt(d_j)
//   forward z_i = (b_i − L[i,0]·z_0 − … − L[i,i−1]·z_{i−1}) / L[i,i]
//   back    x_i = (z_i − L[i+1,i]·x_{i+1} − … − L[n−1,i]·x_{n−1}) / L[i,i]
// (k ascending in every sum, each product rounded before its subtraction),
// so a column's solution does not depend on which kernel, launch or
// invocation solved it. Only the lower triangle of a_in (c ≤ r) is read,
// and only the lower triangle of l_out is written.
//
// Status info_out: [0, 0, 0, 0] on success; [−1, j, d_j, t_j] for the first
// row j whose diagonal remainder d_j (before its square root) is not greater
// than its threshold t_j, NaN included. The threshold is relative to the
// row's own diagonal entry: t_j = (n·eps)·max(a[j,j], 0), eps the machine
// epsilon of F (NaN when a[j,j] is NaN, which fails). A remainder at or
// below t_j is lost in the rounding of the sums that formed it, so the
// factor does not exist in F; measured against the row's own entry, the test
// does not change when a variable (a row and column of A) is rescaled.
// After a failure the remaining columns are still computed with the
// placeholder diagonal 1 (0 in l_out), no right-hand side is solved and
// x_out is not written.
//
// FACTOR_SHARED = 1: L lives in a 64 × 64 shared array (row stride 64).
// FACTOR_SHARED = 0 (devices whose shared memory cannot hold 4,096 elements
// of F): L is read back from l_out itself (row stride n), whose diagonal then
// holds the placeholder 1 after a failure instead of 0; the arithmetic and
// its order are the same.
//
// Loop work per invocation (the driver plans with it): the factor phase of
// cholesky_solve runs at most n·n + 3n iterations per invocation when
// W ≥ n − 1 (one row of each column's update per invocation, plus the
// diagonal on invocation 0); one right-hand side costs n·(n + 1) + 2n.

#if defined(KERNEL_cholesky_solve) || defined(KERNEL_cholesky_solve_rhs)
#if FACTOR_SHARED
shared F fac[4096];
#define LF(r, c) fac[(r) * 64u + (c)]
#define FACTOR_SYNC() barrier()
#else
#define LF(r, c) AT(l_out, (r) * n + (c))
#define FACTOR_SYNC() { memoryBarrierBuffer(); barrier(); }
#endif

// Forward pass L·z = b and back pass Lᵀ·x = z for right-hand side r, in
// x_out (row stride rhs).
void solve_column(uint n, uint rhs, uint r) {
  for (uint i = 0u; i < n; ++i) {
    F s = AT(b_in, i * rhs + r);
    for (uint k = 0u; k < i; ++k) {
      precise F t = s - LF(i, k) * AT(x_out, k * rhs + r);
      s = t;
    }
    precise F z = s / LF(i, i);
    AT(x_out, i * rhs + r) = z;
  }
  for (uint t = 0u; t < n; ++t) {
    uint i = (n - 1u) - t;
    F s = AT(x_out, i * rhs + r);
    for (uint k = i + 1u; k < n; ++k) {
      precise F u = s - LF(k, i) * AT(x_out, k * rhs + r);
      s = u;
    }
    precise F x = s / LF(i, i);
    AT(x_out, i * rhs + r) = x;
  }
}
#endif

#ifdef KERNEL_cholesky_solve
// Column j: invocation 0 forms the diagonal, then the rows below it are
// shared out over the invocations (row i on invocation (i − j − 1) mod W);
// a barrier separates the phases. Then invocation t solves the right-hand
// sides t, t + W, … below `solved`.
#if FACTOR_SHARED
#define LSET(r, c, v_shared, v_out) { fac[(r) * 64u + (c)] = (v_shared); AT(l_out, (r) * n + (c)) = (v_out); }
#else
#define LSET(r, c, v_shared, v_out) { AT(l_out, (r) * n + (c)) = (v_shared); }
#endif

// NaN by its bits, so that no compiler assumption about NaN can remove it.
bool is_nan_bits(F v) {
#if ZORV_F64
  uvec2 u = unpackDouble2x32(v);
  uint hi = u.y & 0x7fffffffu;
  return hi > 0x7ff00000u || (hi == 0x7ff00000u && u.x != 0u);
#else
  return (floatBitsToUint(v) & 0x7fffffffu) > 0x7f800000u;
#endif
}

shared uint factor_ok;

void main() {
  uint n = S(n), rhs = S(rhs), solved = S(solved);
  uint tid = gl_LocalInvocationID.x, w = gl_WorkGroupSize.x;
  bool lead = tid == 0u;
  // The machine epsilon by its bits (2^-52 and 2^-23, both exact in single
  // precision), so that no literal folding can change it.
#if ZORV_F64
  const F eps = F(uintBitsToFloat(0x25800000u));
#else
  const F eps = F(uintBitsToFloat(0x34000000u));
#endif
  precise F ne = F(n) * eps;
  bool ok = true;  // kept by invocation 0
  if (lead) {
    AT(info_out, 0) = F(0);
    AT(info_out, 1) = F(0);
    AT(info_out, 2) = F(0);
    AT(info_out, 3) = F(0);
  }
  for (uint j = 0u; j < n; ++j) {
    if (lead) {
      F ajj = AT(a_in, j * n + j);
      F dj = ajj;
      precise F threshold = ne * (ajj < F(0) ? F(0) : ajj);
      for (uint k = 0u; k < j; ++k) {
        F l = LF(j, k);
        precise F t = dj - l * l;
        dj = t;
      }
      bool passes = dj > threshold && !is_nan_bits(dj);
      if (!passes && ok) {
        AT(info_out, 0) = F(-1);
        AT(info_out, 1) = F(j);
        AT(info_out, 2) = dj;
        AT(info_out, 3) = threshold;
        ok = false;
      }
      if (ok) {
        F r = sqrt(dj);
        LSET(j, j, r, r);
      } else {
        LSET(j, j, F(1), F(0));
      }
    }
    FACTOR_SYNC();
    for (uint i = j + 1u + tid; i < n; i += w) {
      F s = AT(a_in, i * n + j);
      for (uint k = 0u; k < j; ++k) {
        precise F t = s - LF(i, k) * LF(j, k);
        s = t;
      }
      precise F v = s / LF(j, j);
      LSET(i, j, v, v);
    }
    FACTOR_SYNC();
  }
  if (lead) factor_ok = ok ? 1u : 0u;
  barrier();
  if (factor_ok == 1u) {
    for (uint r = tid; r < solved; r += w) solve_column(n, rhs, r);
  }
}
#endif

#ifdef KERNEL_cholesky_solve_rhs
// Right-hand sides r0 + g for g < count, g the global invocation index over
// a folded grid of 1-D workgroups, from the factor in l_out. Nothing is
// solved (x_out keeps its contents) when info_out records a failure.
void main() {
  uint n = S(n), rhs = S(rhs);
  if (AT(info_out, 0) < F(0)) return;  // the same for every invocation
  uint tid = gl_LocalInvocationID.x, w = gl_WorkGroupSize.x;
  uint wg = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
#if FACTOR_SHARED
  for (uint p = tid; p < n * n; p += w) {
    uint r = p / n;
    uint c = p - r * n;
    if (c <= r) fac[r * 64u + c] = AT(l_out, p);
  }
  barrier();
#endif
  uint g = wg * w + tid;
  if (g < S(count)) solve_column(n, rhs, S(r0) + g);
}
#endif
