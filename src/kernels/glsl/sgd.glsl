// Step kernels of the minibatch SGD solver (driver: prims/sgd).
//
// Per-element kernels (sgd_margin, sgd_grad, sgd_weight_update, sgd_copy) give
// each invocation one element at its linear position over the grid, the
// workgroup index being gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x,
// so they run on a plain or a folded 1-D grid alike; invocations past the
// count do nothing. sgd_l1_shrink gives each workgroup (same linear index) one
// weight, worked by its invocation 0. sgd_bias_update and sgd_delta_max are
// serial: only invocation 0 of workgroup 0 (along x) works.
//
// Every rounding is fixed: each expression is evaluated in F in the order
// written, products and sums as separate operations (`precise`), and sums are
// plain sequential sums in increasing index order. Comparisons are written
// out so that NaN takes no branch that it should not.
//
// The serial loops (over the features of sgd_margin and sgd_delta_max, over
// the rows of sgd_weight_update, sgd_l1_shrink and sgd_bias_update) cover
// one range [lo, hi) per launch, so that the driver can cut a long loop into
// launches that each stay within the device's per-invocation loop budget:
// a launch resumes from the state the previous one stored (in F, so the cut
// changes neither the order nor the bits of any result).

#ifdef KERNEL_sgd_margin
// p[r] = (Σ_j x[(row_offset + r)·d + j] · w[j]) + bias[0], for r < b. This
// launch adds the features [j0, j1): from 0 when j0 = 0, else from the partial
// sum in p[r]; bias[0] is added when j1 = d.
void main() {
  uint wg = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint pos = wg * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  if (pos >= S(b)) return;
  uint d = S(d), j0 = S(j0), j1 = S(j1);
  uint base = (S(row_offset) + pos) * d;
  F acc = j0 == 0u ? F(0) : LOAD(p, pos);
  for (uint j = j0; j < j1; ++j) {
    precise F v = acc + LOAD(x, base + j) * LOAD(w, j);
    acc = v;
  }
  if (j1 == d) {
    precise F o = acc + LOAD(bias, 0u);
    acc = o;
  }
  STORE(p, pos, acc);
}
#endif

#if defined(KERNEL_sgd_grad) || defined(KERNEL_sgd_epoch)
#include "zorv_math.glsl"
// The derivative of loss `id` at margin p and target y, clipped to
// ±999,999,995,904 (1e12 rounded to f32, the same bound in both widths).
// Unknown codes give 0; a NaN margin gives NaN.
F sgd_dloss(F p, F y, uint id, F eps) {
  F d = F(0);
  if (id == 0u) {  // hinge: inclusive test at the margin
    precise F z = p * y;
    if (z <= F(1)) {
      precise F v = F(0) - y;
      d = v;
    }
  }
  if (id == 1u) {  // log loss: exp overflows to +inf and the quotient to ±0
    precise F yp = y * p;
    precise F den = F(1) + zexp(yp);
    precise F v = (F(0) - y) / den;
    d = v;
  }
  if (id == 2u) {  // squared hinge
    precise F m = F(1) - (p * y);
    if (m > F(0)) {
      precise F v = ((F(0) - F(2)) * y) * m;
      d = v;
    }
  }
  if (id == 3u) {  // squared error
    precise F v = p - y;
    d = v;
  }
  if (id == 4u) {  // epsilon-insensitive: two separate strict tests
    precise F a = y - p;
    if (a > eps) d = F(0) - F(1);
    precise F c = p - y;
    if (c > eps) d = F(1);
  }
  if (id == 5u) {  // squared epsilon-insensitive
    precise F e = y - p;
    if (e > eps) {
      precise F v = (F(0) - F(2)) * (e - eps);
      d = v;
    }
    precise F ne = F(0) - e;
    if (ne > eps) {
      precise F v = F(2) * (ne - eps);
      d = v;
    }
  }
  const F C = F(999999995904.0);
  if (d > C) d = C;
  if (d < F(0) - C) d = F(0) - C;
  // A NaN margin (terms of x·w that overflowed both ways) carries on into
  // the step, where the weights show it, instead of passing as a zero
  // derivative that would skip the row.
  if (isnan(p)) d = p;
  return d;
}
#endif

#ifdef KERNEL_sgd_grad
// g[i] = sgd_dloss(p[i], y[row_offset + i]) for i < b.
void main() {
  uint wg = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint i = wg * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  if (i >= S(b)) return;
  STORE(g, i, sgd_dloss(LOAD(p, i), LOAD(y, S(row_offset) + i), S(loss_id), S(epsilon)));
}
#endif

#ifdef KERNEL_sgd_weight_update
// w[j] ← (w[j] − (eta·inv_b) · Σ_r g[r]·x[(row_offset + r)·d + j]) · l2_factor.
// This launch adds the rows [r0, r1) of the b: from 0 when r0 = 0, else from
// the partial sum in acc[j]; when r1 < b the partial sum goes to acc[j] and w
// is left alone, when r1 = b the weight is updated (acc is not touched by a
// launch with r0 = 0 and r1 = b).
void main() {
  uint wg = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint j = wg * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  uint d = S(d);
  if (j >= d) return;
  uint b = S(b), r0 = S(r0), r1 = S(r1);
  uint row0 = S(row_offset);
  F s = r0 == 0u ? F(0) : LOAD(acc, j);
  for (uint r = r0; r < r1; ++r) {
    uint idx = (row0 + r) * d + j;
    precise F v = s + LOAD(g, r) * LOAD(x, idx);
    s = v;
  }
  if (r1 < b) {
    STORE(acc, j, s);
    return;
  }
  F old = LOAD(w, j);
  precise F t = S(eta) * S(inv_b);
  precise F u = t * s;
  precise F v = old - u;
  precise F nw = v * S(l2_factor);
  STORE(w, j, nw);
}
#endif

#if defined(KERNEL_sgd_l1_shrink) || defined(KERNEL_sgd_epoch)
// The row steps [r0, r1) of the cumulative L1 penalty on one weight: at step
// r the level is u = u_start + (r + 1)·du; a positive weight moves down by
// the part u + q it has not yet received, a negative one up by u − q, never
// past zero; q accumulates the change actually made. Zero weights (either
// sign) and NaN weights take no step.
void sgd_l1_steps(inout F wj, inout F qj, F u0, F du, uint r0, uint r1) {
  for (uint r = r0; r < r1; ++r) {
    precise F u = u0 + F(r + 1u) * du;
    F z = wj;
    if (z > F(0)) {
      precise F v = z - (u + qj);
      if (v < F(0)) v = F(0);
      wj = v;
    }
    if (z < F(0)) {
      precise F v = z + (u - qj);
      if (v > F(0)) v = F(0);
      wj = v;
    }
    precise F nq = qj + (wj - z);
    qj = nq;
  }
}
#endif

#ifdef KERNEL_sgd_l1_shrink
// The steps [r0, r1) of the b row steps, one weight per workgroup, from and
// back to w and q.
void main() {
  uint j = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  if (j >= S(d) || gl_LocalInvocationID.x != 0u) return;
  F wj = LOAD(w, j);
  F qj = LOAD(q, j);
  sgd_l1_steps(wj, qj, S(u_start), S(du), S(r0), S(r1));
  STORE(w, j, wj);
  STORE(q, j, qj);
}
#endif

#ifdef KERNEL_sgd_bias_update
// bias[0] ← bias[0] − (eta·inv_b) · Σ_{r<b} g[r], serially. This launch adds
// the rows [r0, r1): from 0 when r0 = 0, else from the partial sum in acc[0];
// when r1 < b the partial sum goes to acc[0] and the bias is left alone
// (acc is not touched by a launch with r0 = 0 and r1 = b).
void main() {
  if (gl_WorkGroupID.x >= 1u || gl_LocalInvocationID.x != 0u) return;
  uint b = S(b), r0 = S(r0), r1 = S(r1);
  F s = r0 == 0u ? F(0) : LOAD(acc, 0u);
  for (uint r = r0; r < r1; ++r) {
    precise F v = s + LOAD(g, r);
    s = v;
  }
  if (r1 < b) {
    STORE(acc, 0u, s);
    return;
  }
  F old = LOAD(bias, 0u);
  precise F t = S(eta) * S(inv_b);
  precise F u = t * s;
  precise F nb = old - u;
  STORE(bias, 0u, nb);
}
#endif

#ifdef KERNEL_sgd_copy
// dst[i] ← src[i] for i < n.
void main() {
  uint wg = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint i = wg * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  if (i >= S(n)) return;
  STORE(dst, i, LOAD(src, i));
}
#endif

#ifdef KERNEL_sgd_delta_max
// Folds max_j |w[j] − w_snap[j]| into stats[0] and max_j |w[j]| into stats[1],
// resuming from their contents. Strict greater-than: equal values and NaN
// never replace the running value. This launch folds the features [j0, j1).
void main() {
  if (gl_WorkGroupID.x >= 1u || gl_LocalInvocationID.x != 0u) return;
  F mc = LOAD(stats, 0u);
  F mw = LOAD(stats, 1u);
  for (uint j = S(j0); j < S(j1); ++j) {
    precise F diff = LOAD(w, j) - LOAD(w_snap, j);
    F delta = abs(diff);
    if (delta > mc) mc = delta;
    F mu = abs(LOAD(w, j));
    if (mu > mw) mw = mu;
  }
  STORE(stats, 0u, mc);
  STORE(stats, 1u, mw);
}
#endif

#ifdef KERNEL_sgd_epoch
// A run of consecutive minibatches in one launch of one workgroup: for
// minibatch m0 + k (k < m_count) of B rows (the last of an epoch shorter),
// every step of the per-kernel sequence above, with the same operations in
// the same order on every element, so the fit is bit for bit the one the
// step kernels give:
//   rows (invocation r, r + W, …)      margin p_r = x_r·w + bias, g[r] = sgd_dloss(p_r, y_r)
//   — barrier —
//   features (invocation j, j + W, …)  w_j ← (w_j − (eta·inv_b)·Σ_r g[r]·x[r, j])·l2_factor,
//                                      then the M cumulative L1 steps (flag 2), and with
//                                      flag 4 its change |w_j − w_old| and |w_j| into wd
//   invocation W − 1                   bias ← bias − (eta_b·inv_b)·Σ_r g[r] (flag 1)
//   — barrier —
// and, with flag 4, invocation 0 folds wd (change, then magnitude) into
// stats with strict greater-than while the next minibatch's rows run (and
// after the last one). The host's per-minibatch scalars come in sched, six
// per minibatch: eta, inv_b, l2_factor, u_start, du, eta_b (rounded to F;
// eta_b, the bias's rate, differs from the weights' eta where the host
// works on data in other units than its settings').
void main() {
  uint t = gl_LocalInvocationID.x;
  uint W = gl_WorkGroupSize.x;
  uint n = S(n), d = S(d), B = S(B), flags = S(flags);
  bool fit_b = (flags & 1u) != 0u;
  bool use_l1 = (flags & 2u) != 0u;
  bool use_tol = (flags & 4u) != 0u;
  uint loss_id = S(loss_id);
  F eps = S(epsilon);
  F mc = F(0), mw = F(0);
  if (use_tol && t == 0u) {
    mc = AT(stats, 0u);
    mw = AT(stats, 1u);
  }
  for (uint k = 0u; k <= S(m_count); ++k) {
    // The changes of the previous minibatch, folded by invocation 0 while
    // the others read only w and x.
    if (use_tol && t == 0u && k > 0u) {
      for (uint j = 0u; j < d; ++j) {
        F delta = AT(wd, j);
        if (delta > mc) mc = delta;
        F mu = AT(wd, d + j);
        if (mu > mw) mw = mu;
      }
    }
    if (k == S(m_count)) break;
    uint J = (S(m0) + k) * B;
    uint M = min(B, n - J);
    uint sk = 6u * k;
    F eta = AT(sched, sk), inv_b = AT(sched, sk + 1u), l2 = AT(sched, sk + 2u);
    F u0 = AT(sched, sk + 3u), du = AT(sched, sk + 4u), eta_b = AT(sched, sk + 5u);
    for (uint r = t; r < M; r += W) {
      uint base = (J + r) * d;
      F acc = F(0);
      for (uint j = 0u; j < d; ++j) {
        precise F v = acc + AT(x, base + j) * AT(w, j);
        acc = v;
      }
      precise F o = acc + AT(bias, 0u);
      AT(g, r) = sgd_dloss(o, AT(y, J + r), loss_id, eps);
    }
    memoryBarrierBuffer();
    barrier();
    for (uint j = t; j < d; j += W) {
      F old = AT(w, j);
      F s = F(0);
      for (uint r = 0u; r < M; ++r) {
        precise F v = s + AT(g, r) * AT(x, (J + r) * d + j);
        s = v;
      }
      precise F tt = eta * inv_b;
      precise F u = tt * s;
      precise F v = old - u;
      precise F wj = v * l2;
      if (use_l1) {
        F qj = AT(q, j);
        sgd_l1_steps(wj, qj, u0, du, 0u, M);
        AT(q, j) = qj;
      }
      AT(w, j) = wj;
      if (use_tol) {
        precise F diff = wj - old;
        AT(wd, j) = abs(diff);
        AT(wd, d + j) = abs(wj);
      }
    }
    if (fit_b && t == W - 1u) {
      F s = F(0);
      for (uint r = 0u; r < M; ++r) {
        precise F v = s + AT(g, r);
        s = v;
      }
      F old = AT(bias, 0u);
      precise F tt = eta_b * inv_b;
      precise F u = tt * s;
      precise F nb = old - u;
      AT(bias, 0u) = nb;
    }
    memoryBarrierBuffer();
    barrier();
  }
  if (use_tol && t == 0u) {
    AT(stats, 0u) = mc;
    AT(stats, 1u) = mw;
  }
}
#endif
