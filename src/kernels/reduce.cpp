/*
 * Turns reduction requests into kernel launches, in three styles. The plain reductions and argmax
 * pass only buffers, reduce_segments adds strides as scalars and picks its operation through
 * defines, and reduce_blocks derives most of its defines from Options. Defines shape the compiled
 * kernel text, whereas scalars vary per launch, and scalars are matched to the record by position.
 */
#include "kernels/reduce.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace zorv_kernels::reduce {

using zorv_device::runtime::Define;
using zorv_device::runtime::elem_of;
using zorv_device::runtime::Scalar;

// Each expansion defines the binder declared under the same namespace in the header and
// instantiates it for float and double. The records it serves have no scalars, so the launch call
// ends with the two buffers.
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
  // Operation and scheme travel as text because the kernel needs them at compile time; the four
  // lengths and strides below stay scalars, so changing them leaves the defines as they are.
  const std::vector<Define> defines{{"RK_OP", std::to_string(op)}, {"RK_PLANE", plane ? "1" : "0"}};
  return client.launch(ReduceSegmentsInfo, elem_of<F>(), count, size, {std::move(input), std::move(output)},
                       {seg_len, in_seg_stride, in_elem_stride, out_seg_stride}, defines);
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, uint32_t, bool, uint32_t, uint32_t,
                                        uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, uint32_t, bool, uint32_t, uint32_t,
                                         uint32_t, uint32_t);
}  // namespace reduce_segments

namespace reduce_blocks {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, const Options& opt, Binding input, Binding wide,
                        Binding output, const Params& p, std::optional<Binding> output2) {
  // Checked in both directions: op 4 without output2 would leave a declared buffer unbound, and
  // output2 with another op would pick the two-output record for a kernel built for one result.
  // Either mismatch panics and is not returned as an error.
  if ((opt.op == 4) != output2.has_value()) zorv_core::error::panic("reduce_blocks: op 4 takes a second output");
  auto log2 = [](uint32_t v) {
    // Rounds up: the result is the smallest l with 2^l >= v, so 1 gives 0, 8 gives 3 and 5 would
    // give 3. For the power-of-two leaves it is exact.
    uint32_t l = 0;
    while ((1u << l) < v) ++l;
    return l;
  };
  // The loop over a block runs at most 256 / (leaves * values per leaf)
  // iterations; the stack holds log2 of that many subtree sums.
  const uint32_t per_leaf = opt.width > 1 && !opt.across ? opt.width : 1;
  // With 4 leaves of width 8 along a run, an iteration takes 32 values, 256 / 32 = 8 iterations
  // remain and depth is 3. With across set, a load contributes one value per run, so width is left
  // out and the same leaves give 64 iterations and depth 6. The inner min keeps the quotient at
  // least 1, and the outer max keeps one stack slot when a single iteration covers the block.
  // leaves must not be 0, as it ends up in the divisor.
  const uint32_t depth = std::max<uint32_t>(1, log2(256 / std::min<uint32_t>(256, opt.leaves * per_leaf)));
  // RB_K carries a u suffix to make it an unsigned literal in GLSL. RBW must agree with RB_W: any
  // width above 1 reads dvec4 even for float, and width 1 reads plain F.
  const std::vector<Define> defines{{"RB_OP", std::to_string(opt.op)},
                                    {"RB_K", std::to_string(opt.leaves) + "u"},
                                    {"RB_LK", std::to_string(log2(opt.leaves))},
                                    {"RB_DEPTH", std::to_string(depth)},
                                    {"RB_W", std::to_string(opt.width)},
                                    {"RB_ACROSS", opt.across ? "1" : "0"},
                                    {"RB_TAIL", opt.tail ? "1" : "0"},
                                    {"RB_DIV", opt.divide ? "1" : "0"},
                                    {"RBW", opt.width > 1 ? "dvec4" : (sizeof(F) == 8 ? "double" : "float")}};
  // Positional, in the order of detail::kBlockScalars; a new field has to be added at the same
  // place in both.
  const Scalar sc[] = {p.nseg, p.ngroups, p.seg_len, p.nblk, p.block, p.in_seg, p.in_elem, p.out_seg, p.out_blk, p.divisor};
  // The two records differ in their number of buffers, so the binding array is built separately
  // for each; scalars and defines are shared.
  if (output2) {
    Binding bs[] = {std::move(input), std::move(wide), std::move(output), std::move(*output2)};
    return client.launch(ReduceBlocks2Info, elem_of<F>(), count, size, bs, sc, defines);
  }
  Binding bs[] = {std::move(input), std::move(wide), std::move(output)};
  return client.launch(ReduceBlocksInfo, elem_of<F>(), count, size, bs, sc, defines);
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, const Options&, Binding, Binding, Binding,
                                        const Params&, std::optional<Binding>);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, const Options&, Binding, Binding, Binding,
                                         const Params&, std::optional<Binding>);
}  // namespace reduce_blocks

}  // namespace zorv_kernels::reduce
