// Multinomial logistic (softmax) loss and its full gradient in one launch.

#ifdef KERNEL_softmax_loss_grad
#include "zorv_math.glsl"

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
// One launch covers the rows [row_begin, row_end) of the n rows. `phase` bit 1
// (first block): zero grad_w and grad_b and start the loss sum at 0; without
// it the sum continues from loss_out[0]. Bit 2 (last block): average, add the
// penalty and write the objective to loss_out[0]; without it loss_out[0]
// keeps the unaveraged loss sum for the next block. Blocks run in row order,
// so every sum accumulates in the same order as one pass over all rows.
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

    // The label, checked before it is used as an index (NaN fails every test).
    F yv = AT(y, row);
    bool valid = yv >= zero && yv < F(k);
    uint label = valid ? uint(yv) : k;
    if (valid && (label >= k || F(label) != yv)) {
      valid = false;
      label = k;
    }
    F label_logit = valid ? class_logit(label, xbase) : zm_nan();
    precise F row_loss = log_norm - label_logit;
    loss_sum = loss_sum + row_loss;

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
  precise F mean_loss = loss_sum * inv_n;
  precise F half_reg = one_half * S(l2_reg);
  precise F penalty = half_reg * w_sq_sum;
  AT(loss_out, 0u) = mean_loss + penalty;
}
#endif
