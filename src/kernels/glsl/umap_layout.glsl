// One UMAP layout step: every owner row moves towards the rows of its
// positive list (attraction), then away from its negative samples
// (repulsion), in list order. The owner's own row is moved in place in
// `embedding`, so each item sees the moves of the items before it; every
// other row is read from `start`, positions no launch of the step writes.
// With `resume` = 0 the owner's row is first copied from `start` into
// `embedding` (so a step may read one buffer and write the other, and the two
// swap for the next step); with `resume` = 1 it continues from `embedding`,
// for a step cut into several launches (each owner's items in order, `start`
// unchanged between them), which gives the bits of one launch. With
// move_other = 0 each row of `embedding` is written only by its own owner, so
// the result does not depend on how the device schedules the owners. A row
// listed for its own owner moves nothing. With move_other = 1 the attraction
// also subtracts its step from the listed row in `embedding`; owners sharing
// a row then race.
//
// The owner is the workgroup's linear index in a grid folded over x and y
// (wg.y · num_wg.x + wg.x), worked by the workgroup's unit 0; with the
// OWNER_PER_INVOCATION option every unit of a workgroup works an owner of its
// own, (wg.y · num_wg.x + wg.x) · width + local x. Both run the same steps.
//
// Powers are zpow in both widths; 0.001 enters as its single-precision value.

#ifdef KERNEL_umap_layout_step
#include "zorv_math.glsl"

// The squared distance between the owner row at o (as `embedding` holds it
// now) and the epoch-start row at b: Σ_i (owner[i] − start[b + i])², i
// ascending from 0.
F row_sqdist(uint o, uint b, uint dim) {
  F d2 = F(0);
  for (uint i = 0u; i < dim; ++i) {
    precise F diff = AT(embedding, o + i) - AT(start, b + i);
    precise F s = d2 + diff * diff;
    d2 = s;
  }
  return d2;
}

void main() {
  uint wg = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
#if OWNER_PER_INVOCATION
  uint l = gl_LocalInvocationID.x;
  if (wg > (0xFFFFFFFFu - l) / gl_WorkGroupSize.x) return;
  uint owner = wg * gl_WorkGroupSize.x + l;
#else
  if (gl_LocalInvocationID.x != 0u) return;
  uint owner = wg;
#endif
  uint n_owners = S(n_owners);
  if (owner >= n_owners) return;
  uint dim = S(dim), n_vertices = S(n_vertices);
  bool move_other = S(move_other) == 1u;
  F a = S(a), b = S(b), gamma = S(gamma), alpha = S(alpha);
  uint ob = owner * dim;
  if (S(resume) == 0u)
    for (uint i = 0u; i < dim; ++i) AT(embedding, ob + i) = AT(start, ob + i);

  // One loop over the owner's items, its positive list and then its
  // negative samples: owners worked side by side in one vector then wait on
  // each other only for their count of items, not for each list's.
  uint p0 = AT(pos_offsets, owner), p1 = AT(pos_offsets, owner + 1u);
  uint s0 = AT(neg_offsets, owner), s1 = AT(neg_offsets, owner + 1u);
  uint np = p1 > p0 ? p1 - p0 : 0u, nn = s1 > s0 ? s1 - s0 : 0u;
  for (uint it = 0u; it < np + nn; ++it) {
    bool pos = it < np;
    uint k = pos ? AT(pos_tail, p0 + it) : AT(neg_idx, s0 + (it - np));
    if (k >= n_vertices || k == owner) continue;
    uint kb = k * dim;
    F d2 = row_sqdist(ob, kb, dim);
    F coef = F(0);
    bool push = false;  // a negative sample at the owner's position
    if (d2 > F(0)) {
      F p = zpow(d2, b);
      if (pos) {
        // Attraction; d2^(b - 1) as d2^b / d2: one power.
        precise F q = p / d2;
        precise F num = ((F(-2.0) * a) * b) * q;
        precise F den = (a * p) + F(1.0);
        precise F c = num / den;
        coef = c;
      } else {
        // Repulsion.
        precise F t = F(0.001) + d2;
        precise F u = (a * p) + F(1.0);
        precise F den = t * u;
        precise F num = (F(2.0) * gamma) * b;
        precise F c = num / den;
        coef = c;
      }
    } else {
      push = !pos;
    }
    for (uint i = 0u; i < dim; ++i) {
      F xo = AT(embedding, ob + i);
      if (push) {
        precise F no = xo + F(4.0) * alpha;
        AT(embedding, ob + i) = no;
        continue;
      }
      F xk = AT(start, kb + i);
      precise F g = coef * (xo - xk);
      if (g > F(4.0)) g = F(4.0);
      if (g < F(-4.0)) g = F(-4.0);
      precise F no = xo + g * alpha;
      AT(embedding, ob + i) = no;
      if (pos && move_other) {
        precise F nt = AT(embedding, kb + i) - g * alpha;
        AT(embedding, kb + i) = nt;
      }
    }
  }
}
#endif
