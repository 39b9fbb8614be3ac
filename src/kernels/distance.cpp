/*
 * Binds three buffers and five scalars to one of the squared-Euclidean kernels and returns the
 * client's launch result unchanged. Four binders share one macro body and differ only in their
 * kernel record; the register binder first settles how wide its loads and stores are, rebinds the
 * buffers to match and passes the choice on as defines. The template bodies live here, so callers
 * can link only the float and double forms instantiated below.
 */
#include "kernels/distance.hpp"

#include <string>

namespace zorv_kernels::distance {

// The scalar list must follow the record's parameter order; all five are uint32_t, so two swapped
// arguments would still compile.
#define ZORV_DIST_LAUNCH_DEF(ns, info)                                                                          \
  namespace ns {                                                                                               \
  template <class F>                                                                                           \
  PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding y, Binding out, uint32_t rows_x, \
                          uint32_t rows_y, uint32_t cols, uint32_t k_begin, uint32_t k_end) {                   \
    return client.launch(info, elem_of<F>(), count, size, {std::move(x), std::move(y), std::move(out)},          \
                         {rows_x, rows_y, cols, k_begin, k_end});                                                \
  }                                                                                                            \
  template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t, uint32_t,   \
                                          uint32_t, uint32_t, uint32_t);                                       \
  template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t, uint32_t,  \
                                           uint32_t, uint32_t, uint32_t);                                      \
  }

ZORV_DIST_LAUNCH_DEF(euclidean_sq_dist, EuclideanSqDistInfo)
ZORV_DIST_LAUNCH_DEF(euclidean_sq_dist_tiled, EuclideanSqDistTiledInfo)
ZORV_DIST_LAUNCH_DEF(euclidean_sq_dist_rb, EuclideanSqDistRbInfo)
ZORV_DIST_LAUNCH_DEF(euclidean_sq_dist_rb4, EuclideanSqDistRb4Info)
#undef ZORV_DIST_LAUNCH_DEF

namespace euclidean_sq_dist_reg {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding y, Binding out, uint32_t rows_x,
                        uint32_t rows_y, uint32_t cols, uint32_t k_begin, uint32_t k_end, uint32_t vec) {
  if (vec != 1 && vec != 4) zorv_core::error::panic("euclidean_sq_dist_reg: vec must be 1 or 4");
  if (vec == 4) {
    // kAllFeatures leaves 3 modulo 4, so an end at or past cols has to pass by the first test.
    // With cols = 8, k_end = 6 is refused.
    const bool end_ok = k_end >= cols || k_end % 4 == 0;
    // Row i starts at element i * cols: with cols = 6, row 1 would start inside the 4-vector of
    // elements 4 to 7.
    if (cols % 4 != 0 || k_begin % 4 != 0 || !end_ok || x.offset % 4 != 0 || y.offset % 4 != 0)
      zorv_core::error::panic("euclidean_sq_dist_reg: four-feature loads need rows on multiples of 4");
    x = in_vec4(std::move(x));
    y = in_vec4(std::move(y));
  }
  // Independent of vec, and a miss only falls back to single stores: rows_y = 10 starts row 1
  // inside the vector of entries 8 to 11.
  const bool outv = rows_y % 4 == 0 && out.offset % 4 == 0;
  if (outv) out = in_vec4(std::move(out));
  // KV and OV are the buffer types the record declares, so they must agree with the in_vec4
  // rebinding above.
  const Define defs[] = {{"VEC", std::to_string(vec)},
                         {"KV", vector_type<F>(vec == 4)},
                         {"OUTV", outv ? "4" : "1"},
                         {"OV", vector_type<F>(outv)}};
  return client.launch(EuclideanSqDistRegInfo, elem_of<F>(), count, size, {std::move(x), std::move(y), std::move(out)},
                       {rows_x, rows_y, cols, k_begin, k_end}, defs);
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t, uint32_t, uint32_t,
                                        uint32_t, uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t, uint32_t, uint32_t,
                                         uint32_t, uint32_t, uint32_t);
}  // namespace euclidean_sq_dist_reg

}  // namespace zorv_kernels::distance
