// Small kernels that exercise the kernel layer itself: checked access,
// ordering, folded grids and IEEE special values. Used by the layer's tests
// and the launch benchmark.

#ifdef KERNEL_check_copy
// out[i] = input[i] over a folded 1-D grid; reads past `input` give 0 and
// writes past `output` are dropped.
void main() {
  uint g = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint i = g * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  if (i >= S(n)) return;
  STORE(output, i, LOAD(input, i));
}
#endif

#ifdef KERNEL_check_add
// buf[i] += s, in place.
void main() {
  uint g = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint i = g * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  if (i >= LEN(buf)) return;
  precise F v = AT(buf, i) + S(s);
  AT(buf, i) = v;
}
#endif

#ifdef KERNEL_check_count
// counts[i] += 1 for every position visited: a folded grid must visit each
// position exactly once.
void main() {
  uint g = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint i = g * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  if (i >= S(n)) return;
  atomicAdd(AT(counts, i), 1u);
}
#endif

#ifdef KERNEL_check_arith
// IEEE behaviour of the basic operations: out = (a * b) + c, and a / b.
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= LEN(a)) return;
  precise F p = AT(a, i) * AT(b, i);
  precise F s = p + AT(c, i);
  precise F q = AT(a, i) / AT(b, i);
  AT(sum, i) = s;
  AT(quot, i) = q;
}
#endif

#ifdef KERNEL_check_math
#include "zorv_math.glsl"
// out[i] = f(input[i]) or f(input[i], input2[i]) for the function chosen by MATH_FN.
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= LEN(input)) return;
  F x = AT(input, i);
  F y = AT(input2, i);
  F r;
#if MATH_FN == 0
  r = zexp(x);
#elif MATH_FN == 1
  r = zlog(x);
#elif MATH_FN == 2
  r = zpow(x, y);
#elif MATH_FN == 3
  r = ztanh(x);
#elif MATH_FN == 4
  r = zcos(x);
#elif MATH_FN == 5
  r = zsin(x);
#elif MATH_FN == 6
  r = zsqrt(x);
#endif
  AT(output, i) = r;
}
#endif
