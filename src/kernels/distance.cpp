#include "kernels/distance.hpp"

namespace zorv_kernels::distance {

#define ZORV_DIST_LAUNCH_DEF(ns, info)                                                                          \
  namespace ns {                                                                                               \
  template <class F>                                                                                           \
  PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding y, Binding out, uint32_t rows_x, \
                          uint32_t rows_y, uint32_t cols, uint32_t k_begin, uint32_t k_end) {                    \
    return client.launch(info, elem_of<F>(), count, size, {std::move(x), std::move(y), std::move(out)},          \
                         {rows_x, rows_y, cols, k_begin, k_end});                                               \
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

}  // namespace zorv_kernels::distance
