// Elementwise kernels: one thread per output element. Every thread takes its
// linear position over the whole launch grid (so a kernel runs unchanged on a
// plain or a folded grid), tests it against the bound, reads its inputs at
// that element, computes in F and writes one result. Reads go through LOAD
// (0 past the declared length) and writes through STORE (dropped past it), so
// an output declared shorter than the input loses only the surplus writes.
//
// Each thread reads element `pos` of its inputs before it writes element `pos`
// of its output and touches no other element, so input and output may be one
// buffer bound twice (in-place maps).

// The thread's linear position: gx + gy * (Nx * Wx) + gz * (Nx * Wx * Ny * Wy).
// Under a folded 1-D grid of (256, 1, 1) workgroups this is
// (wg.y * Nx + wg.x) * 256 + local.x.
uint ew_pos() {
  uint row_x = gl_NumWorkGroups.x * gl_WorkGroupSize.x;
  uint plane = row_x * gl_NumWorkGroups.y * gl_WorkGroupSize.y;
  return gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * row_x + gl_GlobalInvocationID.z * plane;
}

// ---------------------------------------------------------------------------
// Plain maps.

#ifdef KERNEL_scale
// output[p] = input[p] * factor.
void main() {
  uint p = ew_pos();
  if (p >= LEN(input)) return;
  precise F v = LOAD(input, p) * S(factor);
  STORE(output, p, v);
}
#endif

#ifdef KERNEL_copy_elem
// output[p] = input[p], bit for bit (NaN payloads and signed zeros included).
void main() {
  uint p = ew_pos();
  if (p >= LEN(input)) return;
  STORE(output, p, LOAD(input, p));
}
#endif

#ifdef KERNEL_sqrt_elem
#include "zorv_math.glsl"
// output[p] = sqrt(input[p]); callers pass non-negative values only.
void main() {
  uint p = ew_pos();
  if (p >= LEN(input)) return;
  precise F v = zsqrt(LOAD(input, p));
  STORE(output, p, v);
}
#endif

#ifdef KERNEL_center_columns
// output[p] = a[p] - mean[p mod cols] over a row-major matrix of `cols` columns.
void main() {
  uint p = ew_pos();
  if (p >= LEN(a)) return;
  precise F v = LOAD(a, p) - LOAD(mean, p % S(cols));
  STORE(output, p, v);
}
#endif

// ---------------------------------------------------------------------------
// Norm-form distance combination: out[r * cols + c] =
// (xnorm[r] + ynorm[c]) - 2 * xy[r * cols + c], negative results set to 0
// (NaN kept). Rows run along x and columns along y (16 x 16 workgroups). A
// grid too long for one dimension is folded into z: with Nx workgroups along x
// and Rz = ceil(row blocks / Nx) slices of rows, workgroup z takes row slice
// z mod Rz and column slice z / Rz. On an unfolded grid (one workgroup along
// z, Nx * 16 >= rows) this is row = global x, col = global y.

#ifdef KERNEL_dist_combine_clamp
#include "grid2d.glsl"

void main() {
  uint rows = S(rows);
  uint cols = S(cols);
  uint row, col;
  if (!grid_pos(rows, cols, row, col)) return;
  uint idx = row * cols + col;
  precise F s = LOAD(xnorm, row) + LOAD(ynorm, col);
  precise F t = F(2) * LOAD(xy, idx);
  precise F v = s - t;
  if (v < F(0)) v = F(0);
  STORE(out, idx, v);
}
#endif

#ifdef KERNEL_dist_combine_clamp_rows
// The same values as dist_combine_clamp, eight adjacent entries of one row
// per invocation (fewer position decodes and loads on CPU devices): the
// invocation at (row, g) of a rows x ceil(cols / 8) grid writes the entries
// 8g .. min(8g + 8, cols) - 1 of its row. VEC = 4: xy, ynorm and out are
// bindings of 4-vectors (cols a multiple of 4, offsets and lengths in
// vectors), read and written a vector at a time; VEC = 1: element by element.
#include "grid2d.glsl"
#if ZORV_F64
#define FV4 dvec4
#else
#define FV4 vec4
#endif

void main() {
  uint rows = S(rows);
  uint cols = S(cols);
  uint row, g;
  if (!grid_pos(rows, grid_blocks(cols, 8u), row, g)) return;
  uint c0 = g * 8u;
  F xn = AT(xnorm, row);
#if VEC == 4
  uint base = (row * cols + c0) / 4u;
  [[unroll]] for (uint v = 0u; v < 2u; ++v) {
    if (c0 + 4u * v < cols) {
      precise FV4 s = FV4(xn) + AT(ynorm, c0 / 4u + v);
      precise FV4 t = F(2) * AT(xy, base + v);
      precise FV4 d = s - t;
      FV4 r = mix(d, FV4(0), lessThan(d, FV4(0)));
      AT(out, base + v) = r;
    }
  }
#else
  uint base = row * cols + c0;
  [[unroll]] for (uint u = 0u; u < 8u; ++u) {
    if (c0 + u < cols) {
      precise F s = xn + AT(ynorm, c0 + u);
      precise F t = F(2) * AT(xy, base + u);
      precise F v = s - t;
      if (v < F(0)) v = F(0);
      AT(out, base + u) = v;
    }
  }
#endif
}
#endif

// ---------------------------------------------------------------------------
// Kernel-function maps over squared distances (rbf) or dot products.

#ifdef KERNEL_rbf_map
#include "zorv_math.glsl"
// output[p] = exp((-gamma) * input[p]).
void main() {
  uint p = ew_pos();
  if (p >= LEN(input)) return;
  precise F t = -S(gamma);
  precise F u = t * LOAD(input, p);
  precise F v = zexp(u);
  STORE(output, p, v);
}
#endif

#ifdef KERNEL_poly_map
#include "kernel_power.glsl"
// output[p] = power(gamma * input[p] + coef0, degree) (kernel_power: the
// sign rule for negative bases).
void main() {
  uint p = ew_pos();
  if (p >= LEN(input)) return;
  precise F u = S(gamma) * LOAD(input, p);
  precise F v = u + S(coef0);
  precise F w = kernel_power(v, S(degree));
  STORE(output, p, w);
}
#endif

#ifdef KERNEL_sigmoid_map
#include "zorv_math.glsl"
// output[p] = tanh(gamma * input[p] + coef0); ztanh saturates to +-1 for
// large |v| (a plain exponential form would overflow to NaN there).
void main() {
  uint p = ew_pos();
  if (p >= LEN(input)) return;
  precise F u = S(gamma) * LOAD(input, p);
  precise F v = u + S(coef0);
  precise F w = ztanh(v);
  STORE(output, p, w);
}
#endif

// ---------------------------------------------------------------------------
// Kernel-density profiles (their forms are in kde_profile.glsl): output[p] =
// profile(input[p], h).

#if defined(KERNEL_kde_gaussian_map) || defined(KERNEL_kde_tophat_map) || defined(KERNEL_kde_epanechnikov_map) || \
    defined(KERNEL_kde_exponential_map) || defined(KERNEL_kde_linear_map) || defined(KERNEL_kde_cosine_map)
#include "kde_profile.glsl"
F kde_profile(F x, F h) {
#if defined(KERNEL_kde_gaussian_map)
  return kde_gaussian(x, h);
#elif defined(KERNEL_kde_tophat_map)
  return kde_tophat(x, h);
#elif defined(KERNEL_kde_epanechnikov_map)
  return kde_epanechnikov(x, h);
#elif defined(KERNEL_kde_exponential_map)
  return kde_exponential(x, h);
#elif defined(KERNEL_kde_linear_map)
  return kde_linear(x, h);
#else
  return kde_cosine(x, h);
#endif
}

void main() {
  uint p = ew_pos();
  if (p >= LEN(input)) return;
  F v = kde_profile(LOAD(input, p), S(h));
  STORE(output, p, v);
}
#endif

// ---------------------------------------------------------------------------
// Graph-Laplacian element kernels.

#ifdef KERNEL_zero_diag_copy
// output = a with its diagonal set to 0: a holds the rows row0 .. of an
// n x n row-major matrix.
void main() {
  uint p = ew_pos();
  if (p >= LEN(a)) return;
  uint n = S(n);
  uint i = p / n + S(row0);
  uint j = p % n;
  F v = LOAD(a, p);
  if (i == j) v = F(0);
  STORE(output, p, v);
}
#endif

#ifdef KERNEL_degree_guard
#include "zorv_math.glsl"
// output[p] = sqrt(w[p]), or 1 where w[p] == 0 (either sign of zero).
void main() {
  uint p = ew_pos();
  if (p >= LEN(w)) return;
  F d = LOAD(w, p);
  precise F r = zsqrt(d);
  if (d == F(0)) r = F(1);
  STORE(output, p, r);
}
#endif

#ifdef KERNEL_laplacian_map
// Off the diagonal -a[i][j] / (dd[i] * dd[j]); on the diagonal 1, or 0 for a
// node of zero degree. The affinity's own diagonal never reaches the output.
// a and output hold the rows row0 .. of the n x n matrices; w and dd are
// whole.
void main() {
  uint p = ew_pos();
  if (p >= LEN(a)) return;
  uint n = S(n);
  uint i = p / n + S(row0);
  uint j = p % n;
  precise F t = -LOAD(a, p);
  precise F s = LOAD(dd, i) * LOAD(dd, j);
  precise F off = t / s;
  F diag = F(1);
  if (LOAD(w, i) == F(0)) diag = F(0);
  F v = off;
  if (i == j) v = diag;
  STORE(output, p, v);
}
#endif
