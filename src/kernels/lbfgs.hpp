// Softmax loss-gradient kernels (src/kernels/glsl/lbfgs.glsl): identity
// records and launch binders of the two forms that give the same bits (the
// driver in prims/lbfgs plans their launches; each binder queues one).
//
// The serial form runs on the grid's first invocation (its caller launches
// one workgroup of one invocation): softmax_loss_grad over a block of whole
// rows, resuming the sums the previous block left, and
// softmax_loss_grad_walk, the same operations as one walk that a launch may
// cut anywhere, with its cursor and partial values in a small state.
//
// The row-parallel form computes the per-row terms of a chunk of rows at once
// (softmax_logits, softmax_row_terms) and then every output sum in its own
// invocation (softmax_grad_sums), adding the rows in the serial order (see
// the kernels' comments).
#pragma once
#include <cstddef>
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
                                            {"grad_b", "F", Access::ReadWrite},
                                            {"state_f", "F", Access::ReadWrite}},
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

inline const KernelDef SoftmaxLogitsInfo{"softmax_logits",
                                         "lbfgs.glsl",
                                         {{"x", "F", Access::Read},
                                          {"w", "F", Access::Read},
                                          {"b", "F", Access::Read},
                                          {"terms", "F", Access::ReadWrite}},
                                         {{"rows", "uint"},
                                          {"d", "uint"},
                                          {"k_classes", "uint"},
                                          {"row_base", "uint"},
                                          {"j0", "uint"},
                                          {"j1", "uint"}}};

inline const KernelDef SoftmaxRowTermsInfo{"softmax_row_terms",
                                           "lbfgs.glsl",
                                           {{"y", "F", Access::Read}, {"terms", "F", Access::ReadWrite}},
                                           {{"rows", "uint"}, {"k_classes", "uint"}, {"row_base", "uint"}}};

inline const KernelDef SoftmaxGradSumsInfo{"softmax_grad_sums",
                                           "lbfgs.glsl",
                                           {{"x", "F", Access::Read},
                                            {"w", "F", Access::Read},
                                            {"terms", "F", Access::Read},
                                            {"wsq", "F", Access::ReadWrite},
                                            {"loss_out", "F", Access::ReadWrite},
                                            {"grad_w", "F", Access::ReadWrite},
                                            {"grad_b", "F", Access::ReadWrite}},
                                           {{"n", "uint"},
                                            {"d", "uint"},
                                            {"k_classes", "uint"},
                                            {"l2_reg", "F"},
                                            {"row_base", "uint"},
                                            {"r0", "uint"},
                                            {"r1", "uint"},
                                            {"q0", "uint"},
                                            {"q1", "uint"},
                                            {"phase", "uint"}}};

// Elements of the serial kernels' state bindings (F, then u32; the row-block
// kernel uses the first): the walk's phase (3 once it is done) is also left in
// state_f[8], and both kernels keep the loss sum's compensation in
// state_f[9] between launches.
inline constexpr uint32_t kStateElemsF = 10, kStateElemsU = 8;

// Loop iterations the kernels cost for an exponential and a logarithm
// (their polynomial loops; the walk's EXP_COST and LOG_COST).
inline constexpr uint64_t kExpCost = 8, kLogCost = 10;

// Workgroup width of softmax_logits and softmax_row_terms.
inline constexpr uint32_t kTermsWidth = 64;

// Bits of `phase` of softmax_loss_grad and softmax_grad_sums: the first
// launch of an evaluation (the sums start at zero), the last (they are
// averaged and the penalty added).
inline constexpr uint32_t kPhaseFirst = 1, kPhaseLast = 2;

namespace softmax_loss_grad {
// x (n·d, row-major), w (k_classes·d, class-major), b (k_classes), y (n
// class indices as F), loss_out (1), grad_w (k_classes·d), grad_b
// (k_classes), state_f (kStateElemsF): the rows [row_begin, row_end).
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding w, Binding b, Binding y,
                        Binding loss_out, Binding grad_w, Binding grad_b, Binding state_f, uint32_t n, uint32_t d,
                        uint32_t k_classes, F l2_reg, uint32_t row_begin, uint32_t row_end, uint32_t phase);
}  // namespace softmax_loss_grad

namespace softmax_loss_grad_walk {
// The bindings of softmax_loss_grad and state_u (kStateElemsU): `steps` loop
// iterations of the walk, from its start when `start` is 1.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding w, Binding b, Binding y,
                        Binding loss_out, Binding grad_w, Binding grad_b, Binding state_f, Binding state_u,
                        uint32_t n, uint32_t d, uint32_t k_classes, F l2_reg, uint32_t steps, uint32_t start);
}  // namespace softmax_loss_grad_walk

namespace softmax_logits {
// The logits of `rows` rows from row_base over the features [j0, j1), into
// `terms` (k_classes + 1 values a row, from the first bound row).
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding w, Binding b, Binding terms,
                        uint32_t rows, uint32_t d, uint32_t k_classes, uint32_t row_base, uint32_t j0, uint32_t j1);
}  // namespace softmax_logits

namespace softmax_row_terms {
// The row terms of `rows` rows from row_base (terms bound from the first).
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding y, Binding terms, uint32_t rows,
                        uint32_t k_classes, uint32_t row_base);
}  // namespace softmax_row_terms

namespace softmax_grad_sums {
// The sums' terms of the rows [r0, r1) of the chunk from row_base (held in
// `terms`), and the squared weights [q0, q1) (wsq: 2 values).
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding w, Binding terms, Binding wsq,
                        Binding loss_out, Binding grad_w, Binding grad_b, uint32_t n, uint32_t d, uint32_t k_classes,
                        F l2_reg, uint32_t row_base, uint32_t r0, uint32_t r1, uint32_t q0, uint32_t q1,
                        uint32_t phase);
}  // namespace softmax_grad_sums

}  // namespace zorv_kernels::lbfgs
