// Kernel-density row sums over a query x training product: for every query
// row, the sum over the training rows of a kernel-density profile of the
// pair's distance, folded straight from the matrix product into one value
// per row (no distance or kernel-value matrix is written).
//
// One workgroup per query row (workgroup index wg.y * num_wg.x + wg.x over a
// folded grid; workgroups at or past the row count write nothing), its W
// invocations over the row's columns j = j0 + l, j0 + l + W, ... below j1.
// A pair's squared distance is the norm form of the distance driver,
// (qn[i] + yn[j]) - 2 xy[i * ld + j] with negative values set to 0 (NaN kept);
// the tophat, exponential, linear and cosine profiles read its square root.
// The product's rows lie ld = 4 * ceil(n / 4) values apart and xy and yn are
// bound as 4-wide vectors of F (compile-time option ZV), read four columns
// per load; the padding columns are never used.
//
// The row's columns run in consecutive ranges [j0, j1) of groups of four,
// one launch each, so that no invocation passes the device's loop budget; a
// launch with j0 > 0 folds its range into what the earlier launches left in
// `acc` (2 * rows values: acc[i] the sum of row i, acc[rows + i] its shift).
// The gaussian (v = r^2, c = 1 / (2 h^2)) and the exponential (v = r,
// c = 1 / h) keep the sum relative to the least value v_min met so far,
// sum exp(-(v - v_min) c), rescaling it when a smaller value arrives: the
// largest term is exp(0) = 1, so no row sum underflows, and the caller adds
// -v_min c back in the log domain. An infinite value adds nothing, a NaN
// makes the sum NaN. The compact kernels sum their plain profile values,
// with shift 0. Each invocation folds its columns in order, then the W
// partials meet along a fixed tree in shared memory, so the result depends
// only on the column ranges, not on scheduling.
//
// Option KS_KERNEL: 0 gaussian, 1 tophat, 2 epanechnikov, 3 exponential,
// 4 linear, 5 cosine. Option KS_DIRECT (0 or 1): with 1, xy holds the pair's
// squared distance itself (summed from the coordinate differences), rows ld
// apart as above, and qn and yn are not read.
//
// kernel_row_sums: the kernel-weighted sums of kernel ridge prediction over
// a query x training product, out[i * t + c] = sum over training rows j of
// k_ij * w[j * t + c] for every target c < t, summed over j ascending from 0.
// The kernel value comes from the product p = xy[i * ld + j] (rows ld =
// 4 * ceil(n / 4) apart, read as 4-wide vectors) (option KS_KIND):
// 0 linear p; 1 RBF exp((-gamma) r^2) with r^2 = max((qn_i + yn[j]) - 2 p, 0)
// and qn_i the sum of squares of query row i of q (m x d), summed here;
// 2 polynomial power(gamma p + coef0, degree); 3 sigmoid
// tanh(gamma p + coef0). One invocation per query row at its flat position
// over a folded 1-D grid; each launch covers the training rows [j0, j1) and a
// launch with j0 > 0 adds to what the earlier ones left in `out`, so a split
// gives the same bits as one launch.

#if defined(KERNEL_kde_row_sums) || defined(KERNEL_kernel_row_sums)
#include "zorv_math.glsl"

// e^x for x <= 0 (NaN passes through): Cody-Waite reduction by ln 2 and a
// Taylor polynomial on |r| <= ln(2) / 2, exact to about an ulp; -inf and
// arguments below the smallest subnormal give +0. Straight-line code, for
// the inner loop (zexp's special-case branches cost far more there).
F ks_exp_neg(F x) {
#if ZORV_F64
  precise double xc = x < -750.0LF ? -750.0LF : x;
  precise double k = floor(xc * 1.4426950408889634LF + 0.5LF);  // |k| <= 1083, below 2^24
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

#endif

#ifdef KERNEL_kde_row_sums
#include "kde_profile.glsl"

#if KS_KERNEL == 0 || KS_KERNEL == 3
#define KS_SHIFTED 1
#else
#define KS_SHIFTED 0
#endif
#ifndef KS_DIRECT
#define KS_DIRECT 0
#endif

shared F ks_part[256];
shared F ks_lo[256];

// The pair value from the product p and the training norm y: r^2, or r for
// the profiles on plain distances.
F ks_value(F qnv, F y, F p) {
#if KS_DIRECT
  F v = p;
#else
  precise F a = qnv + y;
  precise F b = F(2) * p;
  precise F v = a - b;
  if (v < F(0)) v = F(0);
#endif
#if KS_KERNEL == 0 || KS_KERNEL == 2
  return v;
#else
  return sqrt(v);
#endif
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

// Folds the partial (lo_b, s_b) into (lo_a, s_a): the least shift, each sum
// rescaled to it (an empty partial, s = 0, adds nothing).
void ks_merge(inout F lo_a, inout F s_a, F lo_b, F s_b, F h) {
#if KS_SHIFTED
  F lo = lo_b < lo_a ? lo_b : lo_a;
  F ta = s_a == F(0) ? F(0) : s_a * ks_term(lo_a, lo, h);
  F tb = s_b == F(0) ? F(0) : s_b * ks_term(lo_b, lo, h);
  precise F t = ta + tb;
  s_a = t;
  lo_a = lo;
#else
  precise F t = s_a + s_b;
  s_a = t;
#endif
}

void main() {
  uint row = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint l = gl_LocalInvocationID.x, w = gl_WorkGroupSize.x;
  uint rows = S(rows), n = S(n), j0 = S(j0), j1 = S(j1);
  bool live = row < rows;
  F h = S(h);
#if KS_DIRECT
  F qnv = F(0);
#else
  F qnv = live ? AT(qn, row) : F(0);
#endif
  // Rows of the product lie ld = 4 * ceil(n / 4) values apart; xy and yn are
  // read four columns at a time (j0, j1 and the loop count those groups).
  uint base = row * ((n + 3u) / 4u);
  F lo = zm_inf(), s = F(0);
  if (live)
    for (uint g = j0 + l; g < j1; g += w) {
#if KS_DIRECT
      ZV p4 = AT(xy, base + g), y4 = ZV(0);
#else
      ZV p4 = AT(xy, base + g), y4 = AT(yn, g);
#endif
      [[unroll]] for (uint c = 0u; c < 4u; ++c) {
        if (4u * g + c >= n) continue;
        F v = ks_value(qnv, y4[c], p4[c]);
#if KS_SHIFTED
        if (v < lo) {
          // A new least value: the sum so far rescaled to it, plus exp(0).
          precise F t = s * ks_term(lo, v, h);
          s = t + F(1);
          lo = v;
          continue;
        }
#endif
        precise F t = s + ks_term(v, lo, h);
        s = t;
      }
    }
  ks_lo[l] = lo;
  ks_part[l] = s;
  barrier();
  for (uint st = w / 2u; st > 0u; st >>= 1u) {
    if (l < st) {
      F la = ks_lo[l], sa = ks_part[l];
      ks_merge(la, sa, ks_lo[l + st], ks_part[l + st], h);
      ks_lo[l] = la;
      ks_part[l] = sa;
    }
    barrier();
  }
  if (l != 0u || !live) return;
  F tlo = ks_lo[0], ts = ks_part[0];
  uint shifts = S(shifts);
  if (j0 != 0u) {
    F plo = AT(acc, shifts + row), ps = AT(acc, row);
    ks_merge(plo, ps, tlo, ts, h);
    tlo = plo;
    ts = ps;
  }
  AT(acc, row) = ts;
#if KS_SHIFTED
  AT(acc, shifts + row) = tlo;
#else
  AT(acc, shifts + row) = F(0);
#endif
}
#endif

#ifdef KERNEL_kernel_row_sums
#include "kernel_power.glsl"
#define KS_GROUP 4u

F ks_kernel(F p, F qnv, uint j) {
#if KS_KIND == 0
  return p;
#elif KS_KIND == 1
  precise F a = qnv + AT(yn, j);
  precise F b = F(2) * p;
  precise F v = a - b;
  if (v < F(0)) v = F(0);
  precise F u = (-S(gamma)) * v;
  return ks_exp_neg(u);
#else
  precise F u = S(gamma) * p;
  precise F v = u + S(coef0);
#if KS_KIND == 2
  return kernel_power(v, S(degree));
#else
  return ztanh(v);
#endif
#endif
}

void main() {
  uint wg = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint l = gl_LocalInvocationID.x;
  if (wg > (0xFFFFFFFFu - l) / gl_WorkGroupSize.x) return;
  uint i = wg * gl_WorkGroupSize.x + l;
  uint m = S(m), d = S(d), n = S(n), t = S(t), j0 = S(j0), j1 = S(j1);
  if (i >= m) return;
  F qnv = F(0);
#if KS_KIND == 1
  for (uint k = 0u; k < d; ++k) {
    F v = AT(q, i * d + k);
    precise F s = qnv + v * v;
    qnv = s;
  }
#endif
  uint xo = i * ((n + 3u) / 4u), oo = i * t;
  // Targets in groups of KS_GROUP, each group's sums held in registers over
  // the training rows (the kernel values are recomputed per group).
  for (uint c0 = 0u; c0 < t; c0 += KS_GROUP) {
    uint cn = min(KS_GROUP, t - c0);
    F sum[KS_GROUP];
    [[unroll]] for (uint c = 0u; c < KS_GROUP; ++c) sum[c] = (j0 == 0u || c >= cn) ? F(0) : AT(out, oo + c0 + c);
    for (uint g = j0 / 4u; 4u * g < j1; ++g) {
      ZV p4 = AT(xy, xo + g);
      [[unroll]] for (uint e = 0u; e < 4u; ++e) {
        uint j = 4u * g + e;
        if (j < j0 || j >= j1) continue;
        F kv = ks_kernel(p4[e], qnv, j);
        uint wo = j * t + c0;
        [[unroll]] for (uint c = 0u; c < KS_GROUP; ++c) {
          if (c < cn) {
            precise F nv = sum[c] + kv * AT(w, wo + c);
            sum[c] = nv;
          }
        }
      }
    }
    [[unroll]] for (uint c = 0u; c < KS_GROUP; ++c)
      if (c < cn) AT(out, oo + c0 + c) = sum[c];
  }
}
#endif
