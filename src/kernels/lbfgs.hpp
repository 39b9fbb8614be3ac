// Softmax loss-gradient kernel (src/kernels/glsl/lbfgs.glsl): identity record
// and launch binder. The kernel runs serially on the grid's first invocation;
// its only caller launches one workgroup of one invocation.
//
// The CPU Vulkan driver ends any loop silently once one invocation has run
// 65,535 loop iterations in total, which would leave the later rows out of
// the sums. The binder therefore splits the rows into blocks whose loop count
// stays well inside that limit and launches the kernel once per block, in row
// order; the sums accumulate exactly as in one pass.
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

namespace softmax_loss_grad {
// Binds x (n·d, row-major), w (k_classes·d, class-major), b (k_classes),
// y (n class indices as F), loss_out (1), grad_w (k_classes·d) and
// grad_b (k_classes), and queues one launch.
//
// The kernel indexes without checks, so the binder refuses, before launching,
// any binding shorter than the sizes above (ShapeMismatch
// "softmax_loss_grad.<binding>" with the expected rows and cols and the bound
// length) and index ranges n·d or k_classes·d over 2³² − 1
// (GeometryOverflow "softmax_loss_grad" with the two factors), and class and
// feature counts whose single row, or whose zeroing and finishing passes,
// need more loop iterations than capability::loop_budget() (GeometryOverflow
// "softmax_loss_grad.row" with k_classes and d).
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding w, Binding b, Binding y,
                        Binding loss_out, Binding grad_w, Binding grad_b, uint32_t n, uint32_t d, uint32_t k_classes,
                        F l2_reg);
}  // namespace softmax_loss_grad

}  // namespace zorv_kernels::lbfgs
