// The selection order of (value, index) pairs shared by the top-k and the
// fused k-NN kernels: ascending value (-0 == +0), equal values by ascending
// index, NaN after every number (+inf included) and NaNs among themselves by
// index. On distinct indices this is a strict total order, so a NaN can never
// displace a number, never repeats and never blocks a list.
#ifndef ZORV_PAIR_ORDER_GLSL
#define ZORV_PAIR_ORDER_GLSL

bool topk_precedes(F a, uint ia, F b, uint ib) {
  bool an = isnan(a);
  bool bn = isnan(b);
  if (an || bn) return bn && (!an || ia < ib);
  return a < b || (a == b && ia < ib);
}

// The same order with the indices carried as values of F (exact below 2^24
// in f32, for every u32 in f64).
bool topk_precedes_f(F a, F ia, F b, F ib) {
  bool an = isnan(a);
  bool bn = isnan(b);
  if (an || bn) return bn && (!an || ia < ib);
  return a < b || (a == b && ia < ib);
}

#endif
