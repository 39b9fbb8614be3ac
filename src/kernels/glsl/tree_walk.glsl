// The step of the uniform tree walk that the forest (tree.glsl) and boosting
// (gbt.glsl) prediction kernels share. The including kernel binds `x` (the
// query rows, F) and `walk` (the packed nodes, NODE_T: uvec2 for f32 holding
// the feature and the threshold's bits, uvec4 for f64 holding the feature in
// word 0 and the threshold's bits in words 2 and 3). A feature at or past d
// reads the value 0; a leaf is packed as (d, +inf), so a walk that reaches it
// goes left on every later step.
#ifndef ZORV_TREE_WALK_GLSL
#define ZORV_TREE_WALK_GLSL

// One step of the walk of the tree whose root is walk slot `base`: the child
// of `node` (heap order) for the row at xo, left (2·node + 1) when the value
// is strictly below the threshold, right otherwise, NaN included.
uint walk_step(uint base, uint node, uint xo, uint d) {
  NODE_T w = AT(walk, base + node);
#if ZORV_F64
  F th = packDouble2x32(w.zw);
#else
  F th = uintBitsToFloat(w.y);
#endif
  bool inrow = w.x < d;
  F v = AT(x, inrow ? xo + w.x : xo);
  if (!inrow) v = F(0);
  return 2u * node + (v < th ? 1u : 2u);
}

// The depth-`depth` slots that the walks of eight trees reach for the row at
// xo, the trees' roots at walk slots base + j·stride (j = 0 … 7). The trees
// are walked side by side so that their independent loads overlap.
void walk_eight(uint base, uint stride, uint xo, uint d, uint depth, out uint nodes[8]) {
  [[unroll]] for (uint j = 0u; j < 8u; ++j) nodes[j] = 0u;
  for (uint level = 0u; level < depth; ++level) {
    [[unroll]] for (uint j = 0u; j < 8u; ++j) nodes[j] = walk_step(base + j * stride, nodes[j], xo, d);
  }
}

#endif
