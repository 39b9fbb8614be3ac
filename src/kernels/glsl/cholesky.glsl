// One-workgroup Cholesky factor-and-solve for a symmetric positive-definite
// matrix of order n ≤ 64.

#ifdef KERNEL_cholesky_solve
// A = L·Lᵀ row by row (Cholesky–Banachiewicz), then for each right-hand side
// r a forward pass L·z = b and a back pass Lᵀ·x = z, all on invocation 0;
// the other invocations only pass the two barriers. Only the lower triangle
// of a_in (c ≤ r) is read.
//
// Status info_out: [0, 0, 0] on success; [−1, j, d_j] for the first row j
// whose diagonal remainder d_j (before its square root) is not greater than
// the threshold, NaN included. The threshold is the single-precision number
// nearest 1e-12, widened in the f64 kernel. After a failure the remaining
// rows are still computed with the placeholder diagonal 1 (0 in l_out), the
// solves do not run and x_out is not written.
//
// FACTOR_SHARED = 1: L lives in a 64 × 64 shared array (row stride 64).
// FACTOR_SHARED = 0 (devices whose shared memory cannot hold 4,096 elements
// of F): L is read back from l_out itself (row stride n), whose diagonal then
// holds the placeholder 1 after a failure instead of 0; the arithmetic and
// its order are the same.
#if FACTOR_SHARED
shared F fac[4096];
#define LF(r, c) fac[(r) * 64u + (c)]
#define LSET(r, c, v_shared, v_out) { fac[(r) * 64u + (c)] = (v_shared); AT(l_out, (r) * n + (c)) = (v_out); }
#else
#define LF(r, c) AT(l_out, (r) * n + (c))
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

void main() {
  uint n = S(n), rhs = S(rhs);
  bool worker = gl_LocalInvocationID.x == 0u;
  if (worker) {
    AT(info_out, 0) = F(0);
    AT(info_out, 1) = F(0);
    AT(info_out, 2) = F(0);
  }
  barrier();
  if (worker) {
    // The single-precision number nearest 1e-12 (9.999999960041972e-13), given
    // by its bits: the shader compiler folds float literals in double
    // precision, so F(1e-12) would be the double 1e-12 in the f64 kernel.
    const F threshold = F(uintBitsToFloat(0x2B8CBCCCu));
    bool ok = true;
    for (uint j = 0u; j < n; ++j) {
      for (uint i = 0u; i < j; ++i) {
        F s = AT(a_in, j * n + i);
        for (uint k = 0u; k < i; ++k) {
          precise F t = s - LF(j, k) * LF(i, k);
          s = t;
        }
        precise F v = s / LF(i, i);
        LSET(j, i, v, v);
      }
      F dj = AT(a_in, j * n + j);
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
        ok = false;
      }
      if (ok) {
        F r = sqrt(dj);
        LSET(j, j, r, r);
      } else {
        LSET(j, j, F(1), F(0));
      }
    }
    if (ok) {
      for (uint r = 0u; r < rhs; ++r) {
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
    }
  }
  barrier();
}
#endif
