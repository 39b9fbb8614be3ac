// Softmax loss-gradient kernels (src/kernels/glsl/lbfgs.glsl): identity
// records and launch binder. The kernels run serially on the grid's first
// invocation; their only caller launches one workgroup of one invocation.
//
// The CPU Vulkan driver ends any loop silently once one invocation has run
// 65,535 loop iterations in total, which would leave part of the sums out.
// The binder therefore cuts the work into launches that each stay within
// half the device's loop budget (capability::loop_budget()), each resuming
// where the previous one stopped, so the sums accumulate exactly as in one
// pass:
// - softmax_loss_grad, when one row's loops fit in a launch: blocks of whole
//   rows, in row order;
// - softmax_loss_grad_walk, for rows longer than that (many classes times
//   many features): the same operations as one walk, cut anywhere, with its
//   cursor and partial values in a small state.
#pragma once
#include <cstdint>

#include "kernels/kernel.hpp"

namespace zorv_kernels::lbfgs {

inline const KernelDef SoftmaxLossGradInfo{"softmax_loss_grad",
                                           "lbfgs.glsl",
                                           {{"x", "F", Access::Read},
                                            {"w", "F", Access::Read},
                                            {"b", "F", Access::Read},
                                            {"y", "F", Access::Read},
                                            {"loss_out", "F", Access::ReadWrite},
                                            {"grad_w", "F", Access::ReadWrite},
                                            {"grad_b", "F", Access::ReadWrite}},
                                           {{"n", "uint"},
                                            {"d", "uint"},
                                            {"k_classes", "uint"},
                                            {"l2_reg", "F"},
                                            {"row_begin", "uint"},
                                            {"row_end", "uint"},
                                            {"phase", "uint"}}};

inline const KernelDef SoftmaxLossGradWalkInfo{"softmax_loss_grad_walk",
                                               "lbfgs.glsl",
                                               {{"x", "F", Access::Read},
                                                {"w", "F", Access::Read},
                                                {"b", "F", Access::Read},
                                                {"y", "F", Access::Read},
                                                {"loss_out", "F", Access::ReadWrite},
                                                {"grad_w", "F", Access::ReadWrite},
                                                {"grad_b", "F", Access::ReadWrite},
                                                {"state_f", "F", Access::ReadWrite},
                                                {"state_u", "uint", Access::ReadWrite}},
                                               {{"n", "uint"},
                                                {"d", "uint"},
                                                {"k_classes", "uint"},
                                                {"l2_reg", "F"},
                                                {"steps", "uint"},
                                                {"start", "uint"}}};

// Elements of the walk's two state bindings (F, then u32); the walk's phase
// (3 once it is done) is also left in state_f[8].
inline constexpr uint32_t kStateElemsF = 9, kStateElemsU = 8;

// Loop iterations the kernels cost for an exponential and a logarithm
// (their polynomial loops; the walk's EXP_COST and LOG_COST).
inline constexpr uint64_t kExpCost = 8, kLogCost = 10;

namespace softmax_loss_grad {
// Whether one row of d features and k_classes classes fits in one launch of
// the row-block kernel (else the binder launches the walk).
bool row_fits(uint64_t d, uint64_t k_classes);

// Loop iterations of the whole walk, (n·(4k + 1) + 2k)·(d + 1) plus per row
// 2k exponentials and one logarithm: every launch of `steps` iterations but
// the last advances it by at least steps − 1.
uint64_t walk_iterations(uint64_t n, uint64_t d, uint64_t k);

// Binds x (n·d, row-major), w (k_classes·d, class-major), b (k_classes),
// y (n class indices as F), loss_out (1), grad_w (k_classes·d), grad_b
// (k_classes) and, for the walk, its state (kStateElemsF of F, kStateElemsU
// of u32), and queues the launches of the whole computation.
//
// The kernels index without checks, so the binder refuses, before launching,
// any binding shorter than the sizes above (ShapeMismatch
// "softmax_loss_grad.<binding>" with the expected rows and cols and the bound
// length) and index ranges n·d or k_classes·d over 2³² − 1
// (GeometryOverflow "softmax_loss_grad" with the two factors).
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding w, Binding b, Binding y,
                        Binding loss_out, Binding grad_w, Binding grad_b, Binding state_f, Binding state_u,
                        uint32_t n, uint32_t d, uint32_t k_classes, F l2_reg);
// The same with the walk's state, when it needs one, in two small buffers
// the binder makes itself.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding w, Binding b, Binding y,
                        Binding loss_out, Binding grad_w, Binding grad_b, uint32_t n, uint32_t d, uint32_t k_classes,
                        F l2_reg);
}  // namespace softmax_loss_grad

}  // namespace zorv_kernels::lbfgs
