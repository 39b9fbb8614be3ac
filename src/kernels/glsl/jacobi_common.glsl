// Helpers shared by the one-workgroup Jacobi kernels (eigen and SVD sweeps).
#ifndef ZORV_JACOBI_COMMON_GLSL
#define ZORV_JACOBI_COMMON_GLSL

// Player at position i of round `rnd` in the circle schedule of m players
// (m even, >= 2): position 0 keeps player 0, the others advance by one per round.
uint circle_player(uint i, uint rnd, uint m) {
  uint result = 0u;
  if (i > 0u) result = ((i - 1u) + rnd) % (m - 1u) + 1u;
  return result;
}

// First stride of a tree sum over n values: 0 for n <= 1, else the largest
// power of two strictly below n.
uint next_pow2_half(uint n) {
  uint p = 1u;
  while (p * 2u < n) p = p * 2u;
  uint result = p;
  if (n <= 1u) result = 0u;
  return result;
}

#endif
