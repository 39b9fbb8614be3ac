// Block reduction kernels (src/kernels/glsl/reduce.glsl): identity records and
// launch binders.
//
// Every kernel here reduces each block of B consecutive values of its `input`
// (B = the workgroup width, a power of two from 1 to 256) to one partial
// result, written at the block's index in `output`. The run length is the
// bound length of `input`; positions past it take the fill value (+0 for the
// sums, input[0] for minimum, maximum and argmax), so `input` must not be
// empty for those. The block index is gl_WorkGroupID.y * gl_NumWorkGroups.x +
// gl_WorkGroupID.x: a count above the per-dimension limit is launched on a
// folded grid (prims::launch_dims_1d_folded), and writes of the spare
// workgroups past the bound length of `output` are dropped.
//
// Minimum, maximum and argmax: a NaN in a block makes the block's result NaN
// (argmax: the position of the block's first NaN); among equal values (+0 and
// -0) the lower position wins. Sums add in F along a fixed pairwise tree
// (shared kernels: pairs at distance B/2 first; subgroup kernels: XOR
// butterfly, then the subgroup totals from +0 in subgroup order).
//
// The binders queue one launch and check nothing beyond the kernel layer,
// which refuses a grid over the device limits with GeometryOverflow. The
// subgroup (*_plane) kernels need a device with subgroup operations.
#pragma once
#include <cstdint>

#include <optional>
#include <vector>

#include "kernels/kernel.hpp"

namespace zorv_kernels::reduce {

namespace detail {
inline constexpr const char* kFile = "reduce.glsl";
}  // namespace detail

#define ZORV_REDUCE_INFO(var, name) \
  inline const KernelDef var{name, detail::kFile, {{"input", "F", Access::Read}, {"output", "F", Access::Write}}, {}};

// ---- identity records ---------------------------------------------------------
ZORV_REDUCE_INFO(ReduceSumSharedInfo, "reduce_sum_shared")
ZORV_REDUCE_INFO(ReduceSumsqSharedInfo, "reduce_sumsq_shared")
ZORV_REDUCE_INFO(ReduceMinSharedInfo, "reduce_min_shared")
ZORV_REDUCE_INFO(ReduceMaxSharedInfo, "reduce_max_shared")
ZORV_REDUCE_INFO(ReduceSumPlaneInfo, "reduce_sum_plane")
ZORV_REDUCE_INFO(ReduceSumsqPlaneInfo, "reduce_sumsq_plane")
ZORV_REDUCE_INFO(ReduceMinPlaneInfo, "reduce_min_plane")
ZORV_REDUCE_INFO(ReduceMaxPlaneInfo, "reduce_max_plane")
#undef ZORV_REDUCE_INFO

inline const KernelDef ArgmaxSharedInfo{"argmax_shared",
                                        detail::kFile,
                                        {{"input", "F", Access::Read},
                                         {"out_val", "F", Access::Write},
                                         {"out_idx", "uint", Access::Write}},
                                        {}};

// Many runs in one launch: run s (gl_WorkGroupID.x) has seg_len values, value
// i at input[s * in_seg_stride + i * in_elem_stride]; its block g (the y and z
// dimensions, g = z * num_y + y) goes to output[s * out_seg_stride + g], and
// blocks at or past ceil(seg_len / B) write nothing. Compile-time options
// RK_OP (0 sum, 1 sum of squares, 2 minimum, 3 maximum) and RK_PLANE (0
// shared-memory, 1 subgroup scheme). Each run gets bit for bit the partials
// of the one-run kernel of the same scheme and operation.
inline const KernelDef ReduceSegmentsInfo{"reduce_segments",
                                          detail::kFile,
                                          {{"input", "F", Access::Read}, {"output", "F", Access::Write}},
                                          {{"seg_len", "uint"},
                                           {"in_seg_stride", "uint"},
                                           {"in_elem_stride", "uint"},
                                           {"out_seg_stride", "uint"}}};

namespace detail {
// The scalars of reduce_blocks and reduce_blocks2, in Params order.
inline const std::vector<zorv_device::runtime::ScalarDecl> kBlockScalars{
    {"nseg", "uint"},   {"ngroups", "uint"}, {"seg_len", "uint"}, {"nblk", "uint"},    {"block", "uint"},
    {"in_seg", "uint"}, {"in_elem", "uint"}, {"out_seg", "uint"}, {"out_blk", "uint"}, {"divisor", "uint"}};
}  // namespace detail

// One invocation per block, for CPU devices (see the GLSL file for the exact
// contract): block g of run s (value i at input[s * in_seg + i * in_elem],
// seg_len values, positions past them taking the fill value) goes to
// output[s * out_seg + g * out_blk], bit for bit the partial of the
// shared-memory kernel of the same operation and block length. `wide` is the
// input buffer again, read as dvec4 (8 floats or 4 doubles per element) with
// its offset in those units, or as F when the launch reads one value per load
// (the binder defines its type "RBW").
inline const KernelDef ReduceBlocksInfo{"reduce_blocks",
                                        detail::kFile,
                                        {{"input", "F", Access::Read},
                                         {"wide", "RBW", Access::Read},
                                         {"output", "F", Access::Write}},
                                        detail::kBlockScalars};

// reduce_blocks with RB_OP 4: the block sums to `output` and the block sums of
// squares of the same values to `output2` (same layout), from one read.
inline const KernelDef ReduceBlocks2Info{"reduce_blocks2",
                                         detail::kFile,
                                         {{"input", "F", Access::Read},
                                          {"wide", "RBW", Access::Read},
                                          {"output", "F", Access::Write},
                                          {"output2", "F", Access::Write}},
                                         detail::kBlockScalars};

// ---- launch binders -----------------------------------------------------------
#define ZORV_REDUCE_BINDER(ns)                                                               \
  namespace ns {                                                                             \
  template <class F>                                                                         \
  PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding input, Binding output); \
  }
ZORV_REDUCE_BINDER(reduce_sum_shared)
ZORV_REDUCE_BINDER(reduce_sumsq_shared)
ZORV_REDUCE_BINDER(reduce_min_shared)
ZORV_REDUCE_BINDER(reduce_max_shared)
ZORV_REDUCE_BINDER(reduce_sum_plane)
ZORV_REDUCE_BINDER(reduce_sumsq_plane)
ZORV_REDUCE_BINDER(reduce_min_plane)
ZORV_REDUCE_BINDER(reduce_max_plane)
#undef ZORV_REDUCE_BINDER

namespace argmax_shared {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding input, Binding out_val, Binding out_idx);
}

namespace reduce_segments {
// op: 0 sum, 1 sum of squares, 2 minimum, 3 maximum; plane: subgroup scheme.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding input, Binding output, uint32_t op,
                        bool plane, uint32_t seg_len, uint32_t in_seg_stride, uint32_t in_elem_stride,
                        uint32_t out_seg_stride);
}

namespace reduce_blocks {
// The compile-time choices of one launch.
struct Options {
  uint32_t op = 0;        // 0 sum, 1 sum of squares, 2 minimum, 3 maximum, 4 sum and sum of squares
  uint32_t leaves = 1;    // leaves per loop iteration (a power of two, at most the block's leaves)
  uint32_t width = 1;     // values per load: 1, or the values of one `wide` element
  bool across = false;    // wide elements (or neighbouring invocations) span runs
  bool tail = false;      // seg_len is not a multiple of `width` (along)
  bool divide = false;    // divide every result by `divisor`
};
// The scalars of one launch, in the order of ReduceBlocksInfo.
struct Params {
  uint32_t nseg = 1, ngroups = 1, seg_len = 1, nblk = 1, block = 1;
  uint32_t in_seg = 0, in_elem = 1, out_seg = 1, out_blk = 0, divisor = 1;
};
// `output2` is bound with op 4 (reduce_blocks2) only.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, const Options& opt, Binding input, Binding wide,
                        Binding output, const Params& p, std::optional<Binding> output2 = std::nullopt);
}  // namespace reduce_blocks

}  // namespace zorv_kernels::reduce
