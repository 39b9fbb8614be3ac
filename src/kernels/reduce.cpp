#include "kernels/reduce.hpp"

#include <string>
#include <vector>

namespace zorv_kernels::reduce {

using zorv_device::runtime::Define;
using zorv_device::runtime::elem_of;

#define ZORV_REDUCE_BINDER(ns, info)                                                              \
  namespace ns {                                                                                  \
  template <class F>                                                                              \
  PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding input, Binding output) { \
    return client.launch(info, elem_of<F>(), count, size, {std::move(input), std::move(output)}); \
  }                                                                                               \
  template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding);                 \
  template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding);                \
  }
ZORV_REDUCE_BINDER(reduce_sum_shared, ReduceSumSharedInfo)
ZORV_REDUCE_BINDER(reduce_sumsq_shared, ReduceSumsqSharedInfo)
ZORV_REDUCE_BINDER(reduce_min_shared, ReduceMinSharedInfo)
ZORV_REDUCE_BINDER(reduce_max_shared, ReduceMaxSharedInfo)
ZORV_REDUCE_BINDER(reduce_sum_plane, ReduceSumPlaneInfo)
ZORV_REDUCE_BINDER(reduce_sumsq_plane, ReduceSumsqPlaneInfo)
ZORV_REDUCE_BINDER(reduce_min_plane, ReduceMinPlaneInfo)
ZORV_REDUCE_BINDER(reduce_max_plane, ReduceMaxPlaneInfo)
#undef ZORV_REDUCE_BINDER

namespace argmax_shared {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding input, Binding out_val, Binding out_idx) {
  return client.launch(ArgmaxSharedInfo, elem_of<F>(), count, size,
                       {std::move(input), std::move(out_val), std::move(out_idx)});
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding);
}  // namespace argmax_shared

namespace reduce_segments {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding input, Binding output, uint32_t op,
                        bool plane, uint32_t seg_len, uint32_t in_seg_stride, uint32_t in_elem_stride,
                        uint32_t out_seg_stride) {
  const std::vector<Define> defines{{"RK_OP", std::to_string(op)}, {"RK_PLANE", plane ? "1" : "0"}};
  return client.launch(ReduceSegmentsInfo, elem_of<F>(), count, size, {std::move(input), std::move(output)},
                       {seg_len, in_seg_stride, in_elem_stride, out_seg_stride}, defines);
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, uint32_t, bool, uint32_t, uint32_t,
                                        uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, uint32_t, bool, uint32_t, uint32_t,
                                         uint32_t, uint32_t);
}  // namespace reduce_segments

}  // namespace zorv_kernels::reduce
