// Coordinate-descent kernels for the elastic-net problem
//   ½·‖y − X·w‖² + l1·‖w‖₁ + ½·l2·‖w‖²
// on a row-major rows × cols matrix x (element (i, j) at i·cols + j; the
// caller guarantees rows·cols < 2³², so flat indices fit in uint).
//
// col_dot and enet_gap are serial: one invocation does the work, so every sum
// is a plain sequential sum in F in increasing index order, each product
// rounded before its addition (all such expressions are `precise`, so no
// fused multiply-add changes the rounding). Both walk their loop in pieces,
// one launch each, resuming from the state the previous piece stored (in F,
// so the cut changes no bit): the driver keeps every piece within the
// device's per-invocation loop budget.
#ifdef KERNEL_col_dot
// out[0] = Σᵢ x[i, j]·r[i], i ascending. This launch adds the rows [i0, i1):
// from 0 when i0 = 0, else from the partial sum in out[0].
void main() {
  if (gl_LocalInvocationIndex != 0u) return;
  uint cols = S(cols), j = S(j), i0 = S(i0), i1 = S(i1);
  precise F acc = i0 == 0u ? F(0) : AT(out, 0);
  for (uint i = i0; i < i1; ++i) {
    precise F p = AT(x, i * cols + j) * AT(r, i);
    acc = acc + p;
  }
  AT(out, 0) = acc;
}
#endif

#ifdef KERNEL_residual_axpy
// r[i] += factor·x[i, j], one row per invocation over a folded 1-D grid;
// invocations past the last row do nothing.
void main() {
  uint g = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint i = g * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  if (i >= S(rows)) return;
  uint idx = i * S(cols) + S(j);
  precise F p = S(factor) * AT(x, idx);
  precise F v = AT(r, i) + p;
  AT(r, i) = v;
}
#endif

#ifdef KERNEL_enet_gap
// Duality gap of w with residual r = y − X·w. With M = maxⱼ |x_jᵀr − l2·w[j]|
// and s = l1 / M when M > l1, else 1:
//   gap = (M > l1 ? ½·(‖r‖² + s²·‖r‖²) : ‖r‖²)
//         + (l1·‖w‖₁ − s·rᵀy) + ½·l2·(1 + s²)·‖w‖².
// A column correlation that is NaN would be passed over by the running
// maximum and leave a finite, meaningless gap; it makes the gap NaN instead.
//
// The walk has (cols + 1)·(rows + 1) steps: pass c = 0 adds row i of ‖r‖²
// and rᵀy at its step i < rows; pass c ≥ 1 adds row i of x_{c−1}ᵀr, and its
// step rows folds column c − 1 into the maximum and the norms of w (the step
// rows of pass 0 only moves on). This launch runs `steps` steps from pass c0,
// step i0: from the start when both are 0, else from `state`; when the walk
// is not finished, the state goes back to `state` (8 elements) and gap_out
// is left alone, else gap_out[0] is written and `state` is not.
void main() {
  if (gl_LocalInvocationIndex != 0u) return;
  uint rows = S(rows), cols = S(cols);
  F l1 = S(l1_reg), l2 = S(l2_reg);
  uint c = S(c0), i = S(i0), steps = S(steps);
  precise F res_sq, res_dot_y, corr_max, coef_sq, coef_abs, col_corr;
  F nan_corr;
  bool corr_nan;
  if (c == 0u && i == 0u) {
    res_sq = F(0);
    res_dot_y = F(0);
    corr_max = F(0);
    coef_sq = F(0);
    coef_abs = F(0);
    col_corr = F(0);
    nan_corr = F(0);
    corr_nan = false;
  } else {
    res_sq = AT(state, 0);
    res_dot_y = AT(state, 1);
    corr_max = AT(state, 2);
    coef_sq = AT(state, 3);
    coef_abs = AT(state, 4);
    col_corr = AT(state, 5);
    nan_corr = AT(state, 6);
    corr_nan = AT(state, 7) != F(0);
  }
  for (uint k = 0u; k < steps; ++k) {
    if (i < rows) {
      if (c == 0u) {
        F t = AT(r, i);
        precise F tt = t * t;
        res_sq = res_sq + tt;
        precise F ty = t * AT(y, i);
        res_dot_y = res_dot_y + ty;
      } else {
        precise F p = AT(x, i * cols + (c - 1u)) * AT(r, i);
        col_corr = col_corr + p;
      }
      ++i;
    } else {
      if (c > 0u) {
        F v = AT(w, c - 1u);
        precise F lv = l2 * v;
        col_corr = col_corr - lv;
        if (col_corr < F(0)) col_corr = -col_corr;
        if (isnan(col_corr)) {
          corr_nan = true;
          nan_corr = col_corr;
        }
        if (col_corr > corr_max) corr_max = col_corr;
        precise F vv = v * v;
        coef_sq = coef_sq + vv;
        F a = v;
        if (a < F(0)) a = -a;
        coef_abs = coef_abs + a;
      }
      col_corr = F(0);
      i = 0u;
      ++c;
    }
  }
  if (c <= cols) {
    AT(state, 0) = res_sq;
    AT(state, 1) = res_dot_y;
    AT(state, 2) = corr_max;
    AT(state, 3) = coef_sq;
    AT(state, 4) = coef_abs;
    AT(state, 5) = col_corr;
    AT(state, 6) = nan_corr;
    AT(state, 7) = corr_nan ? F(1) : F(0);
    return;
  }
  precise F dual_scale = F(1);
  if (corr_max > l1) dual_scale = l1 / corr_max;
  precise F gap = res_sq;
  if (corr_max > l1) {
    precise F scaled = (res_sq * dual_scale) * dual_scale;
    gap = F(0.5) * (res_sq + scaled);
  }
  precise F p = (l1 * coef_abs) - (dual_scale * res_dot_y);
  precise F q = ((F(0.5) * l2) * (F(1) + dual_scale * dual_scale)) * coef_sq;
  gap = gap + (p + q);
  if (corr_nan) gap = nan_corr;
  AT(gap_out, 0) = gap;
}
#endif
