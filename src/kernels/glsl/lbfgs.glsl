// Multinomial logistic (softmax) loss and its full gradient in one launch.

#if defined(KERNEL_softmax_loss_grad) || defined(KERNEL_softmax_loss_grad_walk) || defined(KERNEL_softmax_row_terms)
// The class index of the label value yv, or k when yv is not an integer in
// [0, k) (fraction, negative, NaN, too large), so that it is checked before
// it is used as an index (NaN fails every test).
uint softmax_label(F yv, uint k) {
  if (!(yv >= F(0) && yv < F(k))) return k;
  uint label = uint(yv);
  return label < k && F(label) == yv ? label : k;
}
#endif

#if defined(KERNEL_softmax_loss_grad) || defined(KERNEL_softmax_loss_grad_walk) || defined(KERNEL_softmax_grad_sums)
#include "zorv_math.glsl"

// Where the serial kernels keep the loss sum's compensation between launches.
const uint LOSS_COMP_AT = 9u;

// Adds v to the loss sum s by compensated (Kahan) summation: c holds the
// rounding error of s so far, and s − c is the sum to within about one
// rounding, whatever the row count. A plain running sum of row losses of
// about one size rounds every addition alike once the sum is large, so the
// mean of n rows at log k each (weights near 0, labels the features do not
// explain) moves by up to n/4 units in its last place: 1.2e-3 at 100,000
// float rows, more than the decrease a step of the fit makes (about
// (k − 1)·d / 2n), so that the line search saw none. Once s is not finite c
// stays 0, and s is what the plain sum gives (an infinity or a NaN).
void loss_add(inout F s, inout F c, F v) {
  precise F y = v - c;
  precise F t = s + y;
  precise F e = (t - s) - y;
  s = t;
  c = zm_efield(t) == ZM_EXP_ALL ? F(0) : e;
}

// The value of the compensated sum (s, c).
F loss_total(F s, F c) {
  precise F r = s - c;
  return zm_efield(s) == ZM_EXP_ALL ? s : r;
}
#endif

#ifdef KERNEL_softmax_loss_grad

// The logit of class c for the row whose features start at x[xbase]:
// b[c] + Σ_j x[xbase + j]·w[c·d + j], summed in increasing j. Every pass of
// the row step forms a class's logit through this one function, so the same
// class always gets bit-identical logits.
F class_logit(uint c, uint xbase) {
  uint d = S(d);
  uint wbase = c * d;
  precise F z = AT(b, c);
  for (uint j = 0u; j < d; ++j) {
    precise F p = AT(x, xbase + j) * AT(w, wbase + j);
    z = z + p;
  }
  return z;
}

// One serial invocation computes, over rows i = 0 … n−1 with label t_i:
//   loss   = (1/n)·Σ_i (log Σ_c exp(z_ic) − z_{i,t_i}) + ½·l2_reg·Σ w²
//   grad_w = (1/n)·Σ_i (p_ic − [c = t_i])·x_i + l2_reg·w
//   grad_b = (1/n)·Σ_i (p_ic − [c = t_i])
// The log-sum-exp is shifted by the row's largest logit, so no exponent is
// positive. No per-class array is kept: each pass recomputes the logits.
//
// Only the first invocation of the whole grid works, so a launch with more
// workgroups or invocations still writes each output once, race-free.
//
// The loss is summed with compensation (loss_add).
//
// One launch covers the rows [row_begin, row_end) of the n rows. `phase` bit 1
// (first block): zero grad_w and grad_b and start the loss sum at 0; without
// it the sum continues from loss_out[0] and its compensation from
// state_f[LOSS_COMP_AT]. Bit 2 (last block): average, add the penalty and
// write the objective to loss_out[0]; without it loss_out[0] and state_f keep
// the unaveraged loss sum and its compensation for the next block. Blocks run
// in row order, so every sum accumulates in the same order as one pass over
// all rows.
//
// A label that is not an integer in [0, k_classes) (fraction, negative, NaN,
// too large) is never used as an index: its row adds NaN to the loss and its
// probabilities (without the label term) to the gradients, so the fault shows
// in the result instead of reading outside b and w.
void main() {
  if (gl_GlobalInvocationID.x != 0u || gl_GlobalInvocationID.y != 0u || gl_GlobalInvocationID.z != 0u) return;

  const F zero = F(0);
  const F one = F(1);
  const F one_half = F(0.5);
  uint n = S(n);
  uint d = S(d);
  uint k = S(k_classes);
  precise F inv_n = one / F(n);

  bool first = (S(phase) & 1u) != 0u;
  bool last = (S(phase) & 2u) != 0u;

  if (first) {
    for (uint c = 0u; c < k; ++c) {
      AT(grad_b, c) = zero;
      for (uint j = 0u; j < d; ++j) AT(grad_w, c * d + j) = zero;
    }
  }

  precise F loss_sum = first ? zero : AT(loss_out, 0u);
  F loss_comp = first ? zero : AT(state_f, LOSS_COMP_AT);
  for (uint row = S(row_begin); row < S(row_end); ++row) {
    uint xbase = row * d;

    // Pass 1: the largest logit (strict >, so the earliest class wins ties).
    F max_logit = zero;
    for (uint c = 0u; c < k; ++c) {
      F logit = class_logit(c, xbase);
      if (c == 0u) {
        max_logit = logit;
      } else if (logit > max_logit) {
        max_logit = logit;
      }
    }

    // Pass 2: the shifted normaliser.
    precise F sum_exp = zero;
    for (uint c = 0u; c < k; ++c) {
      precise F shifted = class_logit(c, xbase) - max_logit;
      sum_exp = sum_exp + zexp(shifted);
    }
    precise F log_norm = max_logit + zlog(sum_exp);

    uint label = softmax_label(AT(y, row), k);
    bool valid = label < k;
    F label_logit = valid ? class_logit(label, xbase) : zm_nan();
    precise F row_loss = log_norm - label_logit;
    loss_add(loss_sum, loss_comp, row_loss);

    // Pass 3: gradient contributions.
    for (uint c = 0u; c < k; ++c) {
      precise F shifted = class_logit(c, xbase) - log_norm;
      precise F prob = zexp(shifted);
      precise F dlogit = prob;
      if (c == label) dlogit = prob - one;
      AT(grad_b, c) = AT(grad_b, c) + dlogit;
      uint wbase = c * d;
      for (uint j = 0u; j < d; ++j) {
        precise F g = dlogit * AT(x, xbase + j);
        AT(grad_w, wbase + j) = AT(grad_w, wbase + j) + g;
      }
    }
  }

  if (!last) {
    AT(loss_out, 0u) = loss_sum;
    AT(state_f, LOSS_COMP_AT) = loss_comp;
    return;
  }

  // Averaging and the L2 penalty (weights only; intercepts are not penalised).
  precise F w_sq_sum = zero;
  for (uint c = 0u; c < k; ++c) {
    AT(grad_b, c) = AT(grad_b, c) * inv_n;
    for (uint j = 0u; j < d; ++j) {
      uint idx = c * d + j;
      F wv = AT(w, idx);
      precise F sq = wv * wv;
      w_sq_sum = w_sq_sum + sq;
      precise F avg = AT(grad_w, idx) * inv_n;
      precise F pen = S(l2_reg) * wv;
      AT(grad_w, idx) = avg + pen;
    }
  }
  precise F mean_loss = loss_total(loss_sum, loss_comp) * inv_n;
  precise F half_reg = one_half * S(l2_reg);
  precise F penalty = half_reg * w_sq_sum;
  AT(loss_out, 0u) = mean_loss + penalty;
}
#endif

#ifdef KERNEL_softmax_loss_grad_walk

// The loss and gradients of softmax_loss_grad, by the same operations in the
// same order, as one walk that a launch may cut anywhere (inside a row and
// inside a class's pass too), for rows too long for one launch. The walk:
// zero grad_b[c] and grad_w[c, ·] per class; per row pass 1 (the largest
// logit), pass 2 (Σ exp(z − max), then log_norm), the label's logit and the
// row loss, pass 3 (dlogit into grad_b[c], then dlogit·x_i into
// grad_w[c, ·]); then per class the averaging and the penalty; last
// loss_out[0].
//
// A launch runs at most `steps` loop iterations of the walk (its outer loop
// and its loops over features both count, and each exponential and logarithm
// as at most EXP_COST and LOG_COST iterations of its polynomial loop) from
// the cursor in state_u and the partial values in state_f, and leaves both
// there for the next launch (the loss sum's compensation in
// state_f[LOSS_COMP_AT]), the phase also in state_f[8]; `start` = 1 begins
// the walk afresh. The values are kept in F, so where the walk is cut
// changes no bit. The outputs are complete once the walk is done (phase 3).
const uint EXP_COST = 8u;
const uint LOG_COST = 10u;

void charge(inout uint budget, uint cost) { budget = budget > cost ? budget - cost : 0u; }

void main() {
  if (gl_GlobalInvocationID.x != 0u || gl_GlobalInvocationID.y != 0u || gl_GlobalInvocationID.z != 0u) return;

  const F zero = F(0);
  const F one = F(1);
  const F one_half = F(0.5);
  uint n = S(n);
  uint d = S(d);
  uint k = S(k_classes);
  F l2 = S(l2_reg);
  precise F inv_n = one / F(n);

  // Cursor: phase (0 zeroing, 1 rows, 2 finishing, 3 done), row, seg (pass 1,
  // pass 2, label, pass 3), class c, feature j, sub (pass 3: logit, then
  // gradient), label and its validity.
  uint phase = 0u, row = 0u, seg = 0u, c = 0u, j = 0u, sub = 0u, label = 0u;
  bool valid = false;
  precise F loss_sum = zero, z = zero, max_logit = zero, sum_exp = zero, log_norm = zero, label_logit = zero,
            dlogit = zero, w_sq_sum = zero;
  F loss_comp = zero;
  if (S(start) == 0u) {
    phase = AT(state_u, 0);
    row = AT(state_u, 1);
    seg = AT(state_u, 2);
    c = AT(state_u, 3);
    j = AT(state_u, 4);
    sub = AT(state_u, 5);
    label = AT(state_u, 6);
    valid = AT(state_u, 7) != 0u;
    loss_sum = AT(state_f, 0);
    z = AT(state_f, 1);
    max_logit = AT(state_f, 2);
    sum_exp = AT(state_f, 3);
    log_norm = AT(state_f, 4);
    label_logit = AT(state_f, 5);
    dlogit = AT(state_f, 6);
    w_sq_sum = AT(state_f, 7);
    loss_comp = AT(state_f, LOSS_COMP_AT);
  }

  uint budget = S(steps);
  while (phase < 3u && budget > 0u) {
    budget -= 1u;
    if (phase == 0u) {
      // Zeroing of class c: grad_b[c], then grad_w[c, j − 1] for j = 1 … d.
      if (j == 0u) {
        AT(grad_b, c) = zero;
        j = 1u;
      }
      uint lim = j + min(d + 1u - j, budget);
      budget -= lim - j;
      for (; j < lim; ++j) AT(grad_w, c * d + (j - 1u)) = zero;
      if (j <= d) continue;
      j = 0u;
      if (++c == k) {
        c = 0u;
        phase = n == 0u ? 2u : 1u;
      }
      continue;
    }
    if (phase == 1u) {
      uint xbase = row * d;
      if (seg != 3u || sub == 0u) {
        // A logit: of class c, or of the label in the label step.
        uint cc = seg == 2u ? label : c;
        if (seg == 2u && !valid) {
          j = d;
        } else {
          if (j == 0u) z = AT(b, cc);
          uint wbase = cc * d;
          uint lim = j + min(d - j, budget);
          budget -= lim - j;
          for (; j < lim; ++j) {
            precise F p = AT(x, xbase + j) * AT(w, wbase + j);
            z = z + p;
          }
          if (j < d) continue;
        }
        j = 0u;
        if (seg == 0u) {
          if (c == 0u) {
            max_logit = z;
          } else if (z > max_logit) {
            max_logit = z;
          }
          if (++c == k) {
            c = 0u;
            seg = 1u;
            sum_exp = zero;
          }
        } else if (seg == 2u) {
          label_logit = valid ? z : zm_nan();
          precise F row_loss = log_norm - label_logit;
          loss_add(loss_sum, loss_comp, row_loss);
          seg = 3u;
          sub = 0u;
        } else {
          // Passes 2 and 3 share one exponential.
          precise F shifted = z - (seg == 1u ? max_logit : log_norm);
          precise F e = zexp(shifted);
          charge(budget, EXP_COST);
          if (seg == 1u) {
            sum_exp = sum_exp + e;
            if (++c == k) {
              c = 0u;
              log_norm = max_logit + zlog(sum_exp);
              charge(budget, LOG_COST);
              seg = 2u;
              label = softmax_label(AT(y, row), k);
              valid = label < k;
            }
          } else {
            precise F dl = e;
            if (c == label) dl = e - one;
            dlogit = dl;
            AT(grad_b, c) = AT(grad_b, c) + dlogit;
            sub = 1u;
          }
        }
        continue;
      }
      // Pass 3, class c: its share of the row's gradient.
      uint wbase = c * d;
      uint lim = j + min(d - j, budget);
      budget -= lim - j;
      for (; j < lim; ++j) {
        precise F g = dlogit * AT(x, xbase + j);
        AT(grad_w, wbase + j) = AT(grad_w, wbase + j) + g;
      }
      if (j < d) continue;
      j = 0u;
      sub = 0u;
      if (++c == k) {
        c = 0u;
        seg = 0u;
        if (++row == n) {
          phase = 2u;
          w_sq_sum = zero;
        }
      }
      continue;
    }
    // Finishing of class c: grad_b[c], then feature j − 1 for j = 1 … d.
    if (j == 0u) {
      AT(grad_b, c) = AT(grad_b, c) * inv_n;
      j = 1u;
    }
    uint lim = j + min(d + 1u - j, budget);
    budget -= lim - j;
    for (; j < lim; ++j) {
      uint idx = c * d + (j - 1u);
      F wv = AT(w, idx);
      precise F sq = wv * wv;
      w_sq_sum = w_sq_sum + sq;
      precise F avg = AT(grad_w, idx) * inv_n;
      precise F pen = l2 * wv;
      AT(grad_w, idx) = avg + pen;
    }
    if (j <= d) continue;
    j = 0u;
    if (++c == k) {
      precise F mean_loss = loss_total(loss_sum, loss_comp) * inv_n;
      precise F half_reg = one_half * l2;
      precise F penalty = half_reg * w_sq_sum;
      AT(loss_out, 0u) = mean_loss + penalty;
      phase = 3u;
    }
  }

  AT(state_u, 0) = phase;
  AT(state_u, 1) = row;
  AT(state_u, 2) = seg;
  AT(state_u, 3) = c;
  AT(state_u, 4) = j;
  AT(state_u, 5) = sub;
  AT(state_u, 6) = label;
  AT(state_u, 7) = valid ? 1u : 0u;
  AT(state_f, 0) = loss_sum;
  AT(state_f, 1) = z;
  AT(state_f, 2) = max_logit;
  AT(state_f, 3) = sum_exp;
  AT(state_f, 4) = log_norm;
  AT(state_f, 5) = label_logit;
  AT(state_f, 6) = dlogit;
  AT(state_f, 7) = w_sq_sum;
  AT(state_f, 8) = F(phase);
  AT(state_f, LOSS_COMP_AT) = loss_comp;
}
#endif

// ---------------------------------------------------------------------------
// The same loss and gradients with the rows in parallel. The serial kernel's
// per-row terms depend on their row alone, and its sums run over the rows in
// order; these three kernels compute each term by the same operations as the
// serial kernel and add them in the same order, so every output has its bits.
//
// A chunk of rows [row_base, row_base + rows) lives in `terms`, k + 1 values
// a row (row r of the chunk at r·(k + 1)): first the k logits, which
// softmax_row_terms then replaces by the k values dlogit_c, followed by the
// row loss.
//   softmax_logits      one invocation per (row, class): the logit of the
//                       class, b[c] + Σ_j x·w in increasing j, over the
//                       features [j0, j1) of this launch, resumed from the
//                       stored partial value when j0 > 0;
//   softmax_row_terms   one invocation per row: the largest logit, the
//                       shifted normaliser, the label, the row loss and the
//                       dlogit of every class;
//   softmax_grad_sums   one invocation per sum: grad_w[c, j], grad_b[c] and
//                       the loss; each adds its term of the rows [r0, r1) in
//                       increasing row order to the value it stored in the
//                       previous launch (the loss with its compensation, as
//                       the serial kernel sums it), the loss's invocation
//                       also the squared weights [q0, q1); the last launch
//                       averages and adds the penalty.
// Grids are 1-D, folded into y when they need more than 65,535 workgroups;
// invocations past the count do nothing.

#ifdef KERNEL_softmax_logits
void main() {
  uint wg = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint pos = wg * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  uint k = S(k_classes);
  if (pos >= S(rows) * k) return;
  uint d = S(d);
  uint r = pos / k;
  uint c = pos - r * k;
  uint xbase = (S(row_base) + r) * d;
  uint wbase = c * d;
  uint at = r * (k + 1u) + c;
  uint j0 = S(j0);
  precise F z = j0 == 0u ? AT(b, c) : AT(terms, at);
  for (uint j = j0; j < S(j1); ++j) {
    precise F p = AT(x, xbase + j) * AT(w, wbase + j);
    z = z + p;
  }
  AT(terms, at) = z;
}
#endif

#ifdef KERNEL_softmax_row_terms
#include "zorv_math.glsl"

// Passes 1 to 3 of the serial kernel's row step, on the stored logits (which
// are the bits that its class_logit forms each time).
void main() {
  uint wg = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint r = wg * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  if (r >= S(rows)) return;
  const F zero = F(0);
  const F one = F(1);
  uint k = S(k_classes);
  uint base = r * (k + 1u);

  F max_logit = zero;
  for (uint c = 0u; c < k; ++c) {
    F logit = AT(terms, base + c);
    if (c == 0u) {
      max_logit = logit;
    } else if (logit > max_logit) {
      max_logit = logit;
    }
  }

  precise F sum_exp = zero;
  for (uint c = 0u; c < k; ++c) {
    precise F shifted = AT(terms, base + c) - max_logit;
    sum_exp = sum_exp + zexp(shifted);
  }
  precise F log_norm = max_logit + zlog(sum_exp);

  uint label = softmax_label(AT(y, S(row_base) + r), k);
  bool valid = label < k;
  F label_logit = valid ? AT(terms, base + label) : zm_nan();
  precise F row_loss = log_norm - label_logit;

  for (uint c = 0u; c < k; ++c) {
    precise F shifted = AT(terms, base + c) - log_norm;
    precise F prob = zexp(shifted);
    precise F dlogit = prob;
    if (c == label) dlogit = prob - one;
    AT(terms, base + c) = dlogit;
  }
  AT(terms, base + k) = row_loss;
}
#endif

#ifdef KERNEL_softmax_grad_sums
// Invocation e < k·d sums grad_w[e] (class e / d, feature e mod d), the next
// k sum grad_b, the one after them the loss. All of them run the one row
// loop (a term of column c of `terms`, times x[row, j] for grad_w), so that
// an invocation costs the same loop iterations wherever it sits. Between
// launches wsq[0] keeps the squared weights' sum and wsq[1] the loss sum's
// compensation. `phase` bit 1: the first launch (sums start at 0); bit 2: the
// last (finish).
void main() {
  uint wg = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  uint e = wg * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  uint d = S(d);
  uint k = S(k_classes);
  uint kd = k * d;
  if (e > kd + k) return;
  const F zero = F(0);
  const F one = F(1);
  const F one_half = F(0.5);
  bool first = (S(phase) & 1u) != 0u;
  bool last = (S(phase) & 2u) != 0u;
  precise F inv_n = one / F(S(n));

  bool weight = e < kd;
  uint col = weight ? e / d : e - kd;  // k for the loss
  uint j = weight ? e - col * d : 0u;
  bool loss = col == k;
  F acc = zero;
  F comp = zero;
  if (!first) {
    if (weight) {
      acc = AT(grad_w, e);
    } else if (!loss) {
      acc = AT(grad_b, col);
    } else {
      acc = AT(loss_out, 0u);
      comp = AT(wsq, 1u);
    }
  }

  uint stride = k + 1u;
  uint row_base = S(row_base);
  for (uint row = S(r0); row < S(r1); ++row) {
    F t = AT(terms, (row - row_base) * stride + col);
    precise F g = t * AT(x, row * d + j);
    if (loss) {
      loss_add(acc, comp, t);
    } else {
      precise F s = acc + (weight ? g : t);
      acc = s;
    }
  }

  if (loss) {
    // The loss: also the squared weights in storage order, then the finish.
    precise F w_sq_sum = S(q0) == 0u ? zero : AT(wsq, 0u);
    for (uint q = S(q0); q < S(q1); ++q) {
      F wv = AT(w, q);
      precise F sq = wv * wv;
      w_sq_sum = w_sq_sum + sq;
    }
    if (last) {
      precise F mean_loss = loss_total(acc, comp) * inv_n;
      precise F half_reg = one_half * S(l2_reg);
      precise F penalty = half_reg * w_sq_sum;
      AT(loss_out, 0u) = mean_loss + penalty;
    } else {
      AT(loss_out, 0u) = acc;
      AT(wsq, 0u) = w_sq_sum;
      AT(wsq, 1u) = comp;
    }
    return;
  }
  if (weight) {
    if (last) {
      F wv = AT(w, e);
      precise F avg = acc * inv_n;
      precise F pen = S(l2_reg) * wv;
      acc = avg + pen;
    }
    AT(grad_w, e) = acc;
  } else {
    if (last) {
      precise F avg = acc * inv_n;
      acc = avg;
    }
    AT(grad_b, col) = acc;
  }
}
#endif
