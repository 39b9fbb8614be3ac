// Kernel-density profiles, each 1 at distance 0 and without normalising
// factor, shared by the elementwise profile maps and the fused kernel sums.
// Gaussian and epanechnikov read squared distances, the others plain
// distances; h is the bandwidth in units of plain distance. The compact
// profiles compute their formula everywhere and then replace it by 0 at and
// beyond the cut-off.
#ifndef ZORV_KDE_PROFILE_GLSL
#define ZORV_KDE_PROFILE_GLSL
#include "zorv_math.glsl"

// exp((-0.5 * x) * (1 / (h * h))).
F kde_gaussian(F x, F h) {
  precise F s = h * h;
  precise F r = F(1) / s;
  precise F t = F(-0.5) * x;
  precise F u = t * r;
  return zexp(u);
}

// 1 below h, 0 from h on.
F kde_tophat(F x, F h) { return x >= h ? F(0) : F(1); }

// 1 - x / (h * h) below h * h, 0 from there on.
F kde_epanechnikov(F x, F h) {
  precise F s = h * h;
  precise F t = x / s;
  precise F v = F(1) - t;
  return x >= s ? F(0) : v;
}

// exp((-x) / h).
F kde_exponential(F x, F h) {
  precise F t = -x;
  precise F u = t / h;
  return zexp(u);
}

// 1 - x / h below h, 0 from h on.
F kde_linear(F x, F h) {
  precise F t = x / h;
  precise F v = F(1) - t;
  return x >= h ? F(0) : v;
}

// cos((half_pi * x) / h) below h, 0 from h on. half_pi is the single-precision
// value nearest pi/2 in both element types; it lies above pi/2, so just inside
// the cut-off the cosine is a tiny negative number, which is clamped to 0 (a
// density sum of only such terms would otherwise be negative).
F kde_cosine(F x, F h) {
  const F half_pi = F(1.5707963705062866);
  precise F t = half_pi * x;
  precise F u = t / h;
  F v = zcos(u);
  if (v < F(0)) v = F(0);
  return x >= h ? F(0) : v;
}
#endif
