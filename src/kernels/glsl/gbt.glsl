// Gradient-boosting kernels: the set-up and level partition of the k trees of
// one boosting iteration. The partition bodies are those of the forest
// (tree_partition.glsl) with the boosting differences: k trees per launch,
// heap slots shifted by `tree_base` (the model tree of the iteration's first
// tree), and the whole `binned_t` word compared with the split bin (boosting
// bins carry no class).

#define PART_BIN(w) (w)
#define PART_TREES S(k)
#define PART_TREE_BASE S(tree_base)
#include "tree_partition.glsl"

#ifdef KERNEL_gbt_init_partition
// order[g] = g mod n for g < k·n, and the root range [0, n) of each of the k
// trees (written by the first k invocations).
void main() {
  uint pos;
  if (!tree_pos(pos)) return;
  uint n = S(n), k = S(k);
  if (pos >= k * n) return;
  AT(order, pos) = pos % n;
  if (pos < k) {
    AT(ranges, 2u * pos) = 0u;
    AT(ranges, 2u * pos + 1u) = n;
  }
}
#endif
