// Kernel-density row sums over a query x training product: for every query
// row, the sum over the training rows of a kernel-density profile of the
// pair's distance, folded straight from the matrix product into one value
// per row (no distance or kernel-value matrix is written).
//
// One workgroup per query row (workgroup index wg.y * num_wg.x + wg.x over a
// folded grid; workgroups at or past the row count write nothing), its W
// invocations over the row's columns j = j0 + l, j0 + l + W, ... below j1.
// A pair's squared distance is the norm form of the distance driver,
// (qn[i] + yn[j]) - 2 xy[i * n + j] with negative values set to 0 (NaN kept);
// the tophat, exponential, linear and cosine profiles read its square root.
//
// The kernel runs in two phases, each over consecutive column ranges
// [j0, j1) so that no invocation passes the device's loop budget; a launch
// with j0 > 0 folds its range into what the earlier launches of its phase
// left in `acc` (2 * rows values: acc[i] the sum of row i, acc[rows + i] its
// shift):
//   phase 0 (gaussian and exponential only): the row's least value v_min,
//           its shift, NaN when any value is NaN;
//   phase 1: the sum of exp(-(v - v_min) c) for the gaussian (v = r^2,
//           c = 1 / (2 h^2)) and the exponential (v = r, c = 1 / h), whose
//           largest term is exp(0) = 1, so that no row sum underflows (the
//           caller adds -v_min c back in the log domain); the sum of the
//           plain profile values, with shift 0, for the compact kernels.
// Within a launch each invocation accumulates its columns in order, then
// the W partials are combined along a fixed tree in shared memory, so the
// result depends only on the column ranges, not on scheduling.
//
// Option KS_KERNEL: 0 gaussian, 1 tophat, 2 epanechnikov, 3 exponential,
// 4 linear, 5 cosine.

#ifdef KERNEL_kde_row_sums
#include "kde_profile.glsl"

#if KS_KERNEL == 0 || KS_KERNEL == 3
#define KS_SHIFTED 1
#else
#define KS_SHIFTED 0
#endif

shared F ks_part[256];

// e^x for x <= 0 (NaN passes through): Cody-Waite reduction by ln 2 and a
// Taylor polynomial on |r| <= ln(2) / 2, exact to about an ulp; -inf and
// arguments below the smallest subnormal give +0. Straight-line code, for
// the inner loop (zexp's special-case branches cost far more there).
F ks_exp_neg(F x) {
#if ZORV_F64
  precise double xc = x < -750.0LF ? -750.0LF : x;
  precise double k = floor(xc * 1.4426950408889634LF + 0.5LF);
  precise double r = (xc - k * 6.93147180369123816490e-01LF) - k * 1.90821492927058770002e-10LF;
  precise double p = 1.6059043836821613e-10LF;  // 1 / 13!
  p = p * r + 2.08767569878681e-09LF;            // 1 / 12!
  p = p * r + 2.505210838544172e-08LF;
  p = p * r + 2.755731922398589e-07LF;
  p = p * r + 2.7557319223985893e-06LF;
  p = p * r + 2.48015873015873e-05LF;
  p = p * r + 1.984126984126984e-04LF;
  p = p * r + 1.388888888888889e-03LF;
  p = p * r + 8.333333333333333e-03LF;
  p = p * r + 4.1666666666666664e-02LF;
  p = p * r + 0.16666666666666666LF;
  p = p * r + 0.5LF;
  p = p * r + 1.0LF;
  p = p * r + 1.0LF;
  return ldexp(p, int(k));
#else
  precise float xc = x < -110.0 ? -110.0 : x;
  precise float k = floor(xc * 1.442695041 + 0.5);
  precise float r = (xc - k * 0.693145751953125) - k * 1.428606765330187e-06;
  precise float p = 1.984127e-04;  // 1 / 7!
  p = p * r + 1.3888889e-03;
  p = p * r + 8.333334e-03;
  p = p * r + 4.1666668e-02;
  p = p * r + 0.16666667;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  return ldexp(p, int(k));
#endif
}

// The pair value of column j: r^2, or r for the profiles on plain distances.
F ks_value(F qnv, uint base, uint j) {
  precise F a = qnv + AT(yn, j);
  precise F b = F(2) * AT(xy, base + j);
  precise F v = a - b;
  if (v < F(0)) v = F(0);
#if KS_KERNEL == 0 || KS_KERNEL == 2
  return v;
#else
  return sqrt(v);
#endif
}

// The least of a and b, NaN when either is NaN.
F ks_min(F a, F b) {
  if (zm_isnan(a) || zm_isnan(b)) return zm_isnan(a) ? a : b;
  return b < a ? b : a;
}

F ks_term(F v, F lo, F h) {
#if KS_SHIFTED
  if (zm_isinf(v)) return F(0);  // an infinite distance adds nothing
  precise F x = v - lo;
#if KS_KERNEL == 0
  precise F s = h * h;
  precise F t = (F(-0.5) * x) * (F(1) / s);
#else
  precise F t = (-x) / h;
#endif
  return ks_exp_neg(t);
#elif KS_KERNEL == 1
  return kde_tophat(v, h);
#elif KS_KERNEL == 2
  return kde_epanechnikov(v, h);
#elif KS_KERNEL == 4
  return kde_linear(v, h);
#else
  return kde_cosine(v, h);
#endif
}

void main() {
  uint row = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint l = gl_LocalInvocationID.x, w = gl_WorkGroupSize.x;
  uint rows = S(rows), n = S(n), j0 = S(j0), j1 = S(j1);
  bool live = row < rows;
  F h = S(h);
  F qnv = live ? AT(qn, row) : F(0);
  uint base = row * n;
  F part;
  if (S(phase) == 0u) {
    part = zm_inf();
    if (live)
      for (uint j = j0 + l; j < j1; j += w) part = ks_min(part, ks_value(qnv, base, j));
  } else {
#if KS_SHIFTED
    F lo = live ? AT(acc, rows + row) : F(0);
#else
    F lo = F(0);
#endif
    part = F(0);
    if (live)
      for (uint j = j0 + l; j < j1; j += w) {
        precise F s = part + ks_term(ks_value(qnv, base, j), lo, h);
        part = s;
      }
  }
  ks_part[l] = part;
  barrier();
  for (uint st = w / 2u; st > 0u; st >>= 1u) {
    if (l < st) {
      F a = ks_part[l], b = ks_part[l + st];
      if (S(phase) == 0u) {
        ks_part[l] = ks_min(a, b);
      } else {
        precise F s = a + b;
        ks_part[l] = s;
      }
    }
    barrier();
  }
  if (l != 0u || !live) return;
  F total = ks_part[0];
  if (S(phase) == 0u) {
    if (j0 != 0u) total = ks_min(AT(acc, rows + row), total);
    AT(acc, rows + row) = total;
  } else {
    if (j0 != 0u) {
      precise F s = AT(acc, row) + total;
      total = s;
    }
    AT(acc, row) = total;
#if !KS_SHIFTED
    AT(acc, rows + row) = F(0);
#endif
  }
}
#endif
