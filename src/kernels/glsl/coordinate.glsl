// Coordinate-descent kernels for the elastic-net problem
//   ½·‖y − X·w‖² + l1·‖w‖₁ + ½·l2·‖w‖²
// on a row-major rows × cols matrix x (element (i, j) at i·cols + j; the
// caller guarantees rows·cols < 2³², so flat indices fit in uint).
//
// col_dot and enet_gap are serial: one invocation does the work, so every sum
// is a plain sequential sum in F in increasing index order, each product
// rounded before its addition (all such expressions are `precise`, so no
// fused multiply-add changes the rounding).

#ifdef KERNEL_col_dot
// out[0] = Σᵢ x[i, j]·r[i], i ascending.
void main() {
  if (gl_LocalInvocationIndex != 0u) return;
  uint rows = S(rows), cols = S(cols), j = S(j);
  precise F acc = F(0);
  for (uint i = 0u; i < rows; ++i) {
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
void main() {
  if (gl_LocalInvocationIndex != 0u) return;
  uint rows = S(rows), cols = S(cols);
  F l1 = S(l1_reg), l2 = S(l2_reg);

  precise F res_sq = F(0);
  precise F res_dot_y = F(0);
  for (uint i = 0u; i < rows; ++i) {
    F t = AT(r, i);
    precise F tt = t * t;
    res_sq = res_sq + tt;
    precise F ty = t * AT(y, i);
    res_dot_y = res_dot_y + ty;
  }

  precise F corr_max = F(0);
  precise F coef_sq = F(0);
  precise F coef_abs = F(0);
  bool corr_nan = false;
  F nan_corr = F(0);
  for (uint j = 0u; j < cols; ++j) {
    precise F col_corr = F(0);
    for (uint i = 0u; i < rows; ++i) {
      precise F p = AT(x, i * cols + j) * AT(r, i);
      col_corr = col_corr + p;
    }
    F v = AT(w, j);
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
