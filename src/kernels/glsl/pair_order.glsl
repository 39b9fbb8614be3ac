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

// Defines NAME(v, j, k, lv, li, n, last_v, last_i), which offers the pair
// (v, j) to a list of n <= k <= LEN entries sorted by this order (lv, li of
// LEN slots; last_v, last_i its last entry): taken while the list has room,
// else only when it precedes the last entry; inserted by carry and swap over
// every slot, the pair carried out at the end appended while there is room
// and dropped otherwise. The loops run over all LEN slots so that they unroll
// with constant indices.
#define TOPK_DEFINE_LIST_OFFER(NAME, LEN)                                                              \
  void NAME(F v, uint j, uint k, inout F lv[LEN], inout uint li[LEN], inout uint n, inout F last_v,     \
            inout uint last_i) {                                                                       \
    if (n < k || topk_precedes(v, j, last_v, last_i)) {                                                \
      F cv = v;                                                                                        \
      uint ci = j;                                                                                     \
      [[unroll]] for (uint p = 0u; p < uint(LEN); ++p) {                                                     \
        if (p < n && topk_precedes(cv, ci, lv[p], li[p])) {                                            \
          F ev = lv[p];                                                                                \
          uint ei = li[p];                                                                             \
          lv[p] = cv;                                                                                  \
          li[p] = ci;                                                                                  \
          cv = ev;                                                                                     \
          ci = ei;                                                                                     \
        }                                                                                              \
      }                                                                                                \
      if (n < k) {                                                                                     \
        [[unroll]] for (uint p = 0u; p < uint(LEN); ++p) {                                                   \
          if (p == n) {                                                                                \
            lv[p] = cv;                                                                                \
            li[p] = ci;                                                                                \
          }                                                                                            \
        }                                                                                              \
        n += 1u;                                                                                       \
      }                                                                                                \
      [[unroll]] for (uint p = 0u; p < uint(LEN); ++p) {                                                     \
        if (p + 1u == n) {                                                                             \
          last_v = lv[p];                                                                              \
          last_i = li[p];                                                                              \
        }                                                                                              \
      }                                                                                                \
    }                                                                                                  \
  }

#endif
