// The real power of the polynomial kernel, shared by the polynomial map and
// the fused kernel sums.
#ifndef ZORV_KERNEL_POWER_GLSL
#define ZORV_KERNEL_POWER_GLSL
#include "zorv_math.glsl"

// Real power with the sign rule for negative bases: e == 0 gives 1 (NaN base
// included); an even integer e gives |v|^e; a positive odd integer e with a
// negative base gives -((-v)^e); anything else is the plain power (zpow, with
// C semantics for zero and infinite bases). The parity comes from the bits
// of e (zm_int_kind), exact for every e.
F kernel_power(F v, F e) {
  if (e == F(0)) return F(1);
  int k = zm_int_kind(e);
  if (k == ZM_EVEN_INT) return zpow(abs(v), e);
  if (k == ZM_ODD_INT && e > F(0) && v < F(0)) return -zpow(-v, e);
  return zpow(v, e);
}
#endif
