// Softmax loss-gradient kernels (src/kernels/glsl/lbfgs.glsl): identity
// records and launch binders, in two forms that give the same bits.
//
// The serial form, softmax_loss_grad (and its walk), runs on the grid's first
// invocation; its caller launches one workgroup of one invocation. It is the
// reference, and the form for rows whose class passes do not fit one
// invocation's loop budget (see softmax_row_parallel::applies).
//
// The CPU Vulkan driver ends any loop silently once one invocation has run
// 65,535 loop iterations in total, which would leave part of the sums out.
// The serial binder therefore cuts the work into launches that each stay
// within half the device's loop budget (capability::loop_budget()), each
// resuming where the previous one stopped, so the sums accumulate exactly as
// in one pass:
// - softmax_loss_grad, when one row's loops fit in a launch: blocks of whole
//   rows, in row order;
// - softmax_loss_grad_walk, for rows longer than that (many classes times
//   many features): the same operations as one walk, cut anywhere, with its
//   cursor and partial values in a small state.
//
// The row-parallel form (softmax_row_parallel) computes the per-row terms of
// all rows at once and then every output sum in its own invocation, adding
// the rows in the serial order (see the kernels' comments).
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
// (k_classes), state_f (kStateElemsF of F) and, for the walk, state_u
// (kStateElemsU of u32), and queues the launches of the whole computation.
// The loss is a compensated sum over the rows, so its error does not grow
// with their count.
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
// The same with the state in small buffers the binder makes itself.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding w, Binding b, Binding y,
                        Binding loss_out, Binding grad_w, Binding grad_b, uint32_t n, uint32_t d, uint32_t k_classes,
                        F l2_reg);
}  // namespace softmax_loss_grad

namespace softmax_row_parallel {
// Whether the row-parallel form fits the device: one row's class passes
// (3k loop iterations, 2k exponentials and a logarithm) within one
// invocation's loop budget.
bool applies(uint64_t k_classes);

// Rows held at once in the scratch: all n, or as many as one binding of
// (k + 1) values a row (plus two) allows.
uint64_t chunk_rows(uint64_t n, uint64_t k_classes, size_t elem_bytes);
// Elements of F the scratch binding needs: chunk_rows·(k + 1) + 2 (the rows'
// terms, then the squared weights' sum and the loss sum's compensation
// between launches).
uint64_t scratch_len(uint64_t n, uint64_t k_classes, size_t elem_bytes);
// Launches the binder queues for one evaluation while each kernel's rows fit
// one launch's budget (items_per_launch); larger evaluations are cut into
// more launches of whole rows.
uint64_t launch_count(uint64_t n, uint64_t d, uint64_t k_classes, size_t elem_bytes);

// Binds x, w, b, y, loss_out, grad_w and grad_b as the serial form does, and
// `scratch` (scratch_len values of F, contents unspecified), and queues the
// launches of one evaluation: per chunk of rows the logits (cut along the
// features to fit the loop budget), the row terms and the sums over its rows
// (cut along the rows); the squared weights ride on the last sums' launches.
// Every kernel's rows are further cut into launches of about one launch's
// budget, each stating its work; the bits are those of one launch.
// Refuses what the serial binder refuses (the same errors), a scratch shorter
// than scratch_len (ShapeMismatch "softmax_loss_grad.scratch") and class
// counts for which the form does not apply (GeometryOverflow
// "softmax_row_terms" with k and the loop budget).
template <class F>
PrimResult<void> launch(Client& client, Binding x, Binding w, Binding b, Binding y, Binding loss_out, Binding grad_w,
                        Binding grad_b, Binding scratch, uint32_t n, uint32_t d, uint32_t k_classes, F l2_reg);
}  // namespace softmax_row_parallel

}  // namespace zorv_kernels::lbfgs
