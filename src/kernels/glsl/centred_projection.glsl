// Projection of centred rows onto a small set of axes in one pass.

#ifdef KERNEL_centred_projection
// y[i·nc + j] = Σ over k of (x[i·cols + k] − mean[k]) · ct[k·ncp + j] for the
// rows × cols matrix x: each difference is rounded to F, and each sum is
// accumulated from 0 by fused multiply-adds in ascending k, the arithmetic of
// the matrix-product kernels on an explicitly centred copy of x. ct holds the
// cols × nc axis matrix transposed, its rows padded with zeros to ncp = a
// multiple of JB columns; bound as 4-vectors (CV).
//
// The invocation at (row block r, output block b) of a
// ceil(rows / RB) × (ncp / JB) grid forms the RB × JB sums of rows
// RB·r … RB·r + RB − 1 and outputs j = JB·b … JB·b + JB − 1 and writes those
// inside y: every value of x and of ct it loads serves JB or RB sums. JB is a
// multiple of 4 up to 16, RB·JB / 4 ≤ 32 vector accumulators.
// VEC = 4: x and mean are bindings of 4-vectors (cols a multiple of 4), read a
// vector at a time; VEC = 1: element by element.
#include "grid2d.glsl"
#if ZORV_F64
#define FV4 dvec4
#else
#define FV4 vec4
#endif
#define NV (JB / 4u)

void main() {
  const uint rows = S(rows);
  const uint cols = S(cols);
  const uint nc = S(nc);
  const uint ncp = S(ncp);
  uint rb, b;
  if (!grid_pos(grid_blocks(rows, RB), ncp / JB, rb, b)) return;
  const uint crow = ncp / 4u;  // a row of ct in vectors
  const uint c0 = b * NV;
  // Rows past the end read the last row; their sums are not written.
  uint xr[RB];
  [[unroll]] for (uint r = 0u; r < RB; ++r) xr[r] = min(rb * RB + r, rows - 1u);
  FV4 acc[RB][NV];
  [[unroll]] for (uint r = 0u; r < RB; ++r)
    [[unroll]] for (uint v = 0u; v < NV; ++v) acc[r][v] = FV4(0);
#if VEC == 4
  const uint xrow = cols / 4u;
  for (uint k4 = 0u; k4 < cols / 4u; ++k4) {
    const FV4 mv = AT(mean, k4);
    FV4 xc[RB];
    [[unroll]] for (uint r = 0u; r < RB; ++r) {
      precise FV4 d = AT(x, xr[r] * xrow + k4) - mv;
      xc[r] = d;
    }
    [[unroll]] for (uint kk = 0u; kk < 4u; ++kk) {
      const uint cb = (4u * k4 + kk) * crow + c0;
      FV4 cv[NV];
      [[unroll]] for (uint v = 0u; v < NV; ++v) cv[v] = AT(ct, cb + v);
      [[unroll]] for (uint r = 0u; r < RB; ++r)
        [[unroll]] for (uint v = 0u; v < NV; ++v) acc[r][v] = fma(FV4(xc[r][kk]), cv[v], acc[r][v]);
    }
  }
#else
  for (uint k = 0u; k < cols; ++k) {
    const F mk = AT(mean, k);
    const uint cb = k * crow + c0;
    FV4 cv[NV];
    [[unroll]] for (uint v = 0u; v < NV; ++v) cv[v] = AT(ct, cb + v);
    [[unroll]] for (uint r = 0u; r < RB; ++r) {
      precise F d = AT(x, xr[r] * cols + k) - mk;
      [[unroll]] for (uint v = 0u; v < NV; ++v) acc[r][v] = fma(FV4(d), cv[v], acc[r][v]);
    }
  }
#endif
  const uint j0 = b * JB;
  [[unroll]] for (uint r = 0u; r < RB; ++r) {
    const uint row = rb * RB + r;
    if (row < rows) {
      [[unroll]] for (uint v = 0u; v < NV; ++v) {
        [[unroll]] for (uint t = 0u; t < 4u; ++t) {
          const uint j = j0 + 4u * v + t;
          if (j < nc) AT(y, row * nc + j) = acc[r][v][t];
        }
      }
    }
  }
}
#endif
