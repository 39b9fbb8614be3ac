// Step kernels of the minibatch SGD solver (src/kernels/glsl/sgd.glsl): their
// identity records and launch binders. The binders check nothing beyond what
// the kernel layer checks; the driver in prims/sgd chooses the
// geometry and the arguments.
//
// Geometry: sgd_margin, sgd_grad, sgd_weight_update and sgd_copy take one
// element per invocation over 1-D workgroups of 256 (a plain or a folded
// grid); sgd_l1_shrink takes one weight per workgroup of one invocation (a
// plain or a folded grid); sgd_bias_update and sgd_delta_max run as one
// workgroup of one invocation. The overloads without a range cover the whole
// loop in one launch (for loops within the device's loop budget).
//
// sgd_epoch runs the whole step sequence of a run of minibatches in one
// workgroup of kEpochWidth invocations, with barriers between the steps, so a
// run costs one launch instead of three to seven per minibatch.
#pragma once
#include <cstdint>

#include "kernels/kernel.hpp"

namespace zorv_kernels::sgd {

namespace detail {
inline constexpr const char* kFile = "sgd.glsl";
}

// Loss codes of sgd_grad's `loss_id`.
inline constexpr uint32_t kHinge = 0, kLogLoss = 1, kSquaredHinge = 2, kSquaredError = 3,
                          kEpsilonInsensitive = 4, kSquaredEpsilonInsensitive = 5;

// Bound of the clipped derivatives: 1e12 rounded to f32, in both widths.
inline constexpr double kGradClip = 999999995904.0;

inline const KernelDef SgdMarginInfo{"sgd_margin",
                                     detail::kFile,
                                     {{"x", "F", Access::Read},
                                      {"w", "F", Access::Read},
                                      {"bias", "F", Access::Read},
                                      {"p", "F", Access::ReadWrite}},
                                     {{"row_offset", "uint"}, {"b", "uint"}, {"d", "uint"}, {"j0", "uint"},
                                      {"j1", "uint"}}};

inline const KernelDef SgdGradInfo{"sgd_grad",
                                   detail::kFile,
                                   {{"p", "F", Access::Read}, {"y", "F", Access::Read}, {"g", "F", Access::Write}},
                                   {{"row_offset", "uint"}, {"b", "uint"}, {"loss_id", "uint"}, {"epsilon", "F"}}};

inline const KernelDef SgdWeightUpdateInfo{
    "sgd_weight_update",
    detail::kFile,
    {{"x", "F", Access::Read}, {"g", "F", Access::Read}, {"w", "F", Access::ReadWrite}, {"acc", "F", Access::ReadWrite}},
    {{"eta", "F"},
     {"inv_b", "F"},
     {"l2_factor", "F"},
     {"row_offset", "uint"},
     {"d", "uint"},
     {"b", "uint"},
     {"r0", "uint"},
     {"r1", "uint"}}};

inline const KernelDef SgdBiasUpdateInfo{"sgd_bias_update",
                                         detail::kFile,
                                         {{"g", "F", Access::Read},
                                          {"bias", "F", Access::ReadWrite},
                                          {"acc", "F", Access::ReadWrite}},
                                         {{"eta", "F"}, {"inv_b", "F"}, {"b", "uint"}, {"r0", "uint"}, {"r1", "uint"}}};

inline const KernelDef SgdL1ShrinkInfo{"sgd_l1_shrink",
                                       detail::kFile,
                                       {{"w", "F", Access::ReadWrite}, {"q", "F", Access::ReadWrite}},
                                       {{"u_start", "F"}, {"du", "F"}, {"d", "uint"}, {"r0", "uint"}, {"r1", "uint"}}};

inline const KernelDef SgdCopyInfo{
    "sgd_copy", detail::kFile, {{"src", "F", Access::Read}, {"dst", "F", Access::Write}}, {{"n", "uint"}}};

inline const KernelDef SgdDeltaMaxInfo{
    "sgd_delta_max",
    detail::kFile,
    {{"w", "F", Access::Read}, {"w_snap", "F", Access::Read}, {"stats", "F", Access::ReadWrite}},
    {{"j0", "uint"}, {"j1", "uint"}}};

// A run of minibatches in one launch of one workgroup (see the kernel).
inline const KernelDef SgdEpochInfo{"sgd_epoch",
                                    detail::kFile,
                                    {{"x", "F", Access::Read},
                                     {"y", "F", Access::Read},
                                     {"sched", "F", Access::Read},
                                     {"w", "F", Access::ReadWrite},
                                     {"bias", "F", Access::ReadWrite},
                                     {"q", "F", Access::ReadWrite},
                                     {"g", "F", Access::ReadWrite},
                                     {"wd", "F", Access::ReadWrite},
                                     {"stats", "F", Access::ReadWrite}},
                                    {{"n", "uint"},
                                     {"d", "uint"},
                                     {"B", "uint"},
                                     {"m0", "uint"},
                                     {"m_count", "uint"},
                                     {"loss_id", "uint"},
                                     {"epsilon", "F"},
                                     {"flags", "uint"}}};

// Flags of sgd_epoch.
inline constexpr uint32_t kEpochIntercept = 1, kEpochL1 = 2, kEpochTol = 4;
// Its workgroup size.
inline constexpr uint32_t kEpochWidth = 64;

namespace sgd_margin {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding w, Binding bias, Binding p,
                        uint32_t row_offset, uint32_t b, uint32_t d);
// The features [j0, j1) only (see the kernel).
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding w, Binding bias, Binding p,
                        uint32_t row_offset, uint32_t b, uint32_t d, uint32_t j0, uint32_t j1);
}

namespace sgd_grad {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding p, Binding y, Binding g, uint32_t row_offset,
                        uint32_t b, uint32_t loss_id, F epsilon);
}

namespace sgd_weight_update {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding g, Binding w, F eta, F inv_b,
                        F l2_factor, uint32_t row_offset, uint32_t d, uint32_t b);
// The rows [r0, r1) only, partial sums in acc (d elements; see the kernel).
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding g, Binding w, Binding acc, F eta,
                        F inv_b, F l2_factor, uint32_t row_offset, uint32_t d, uint32_t b, uint32_t r0, uint32_t r1);
}

namespace sgd_bias_update {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding g, Binding bias, F eta, F inv_b, uint32_t b);
// The rows [r0, r1) only, the partial sum in acc[0] (see the kernel).
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding g, Binding bias, Binding acc, F eta, F inv_b,
                        uint32_t b, uint32_t r0, uint32_t r1);
}

namespace sgd_l1_shrink {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding w, Binding q, F u_start, F du, uint32_t d,
                        uint32_t b);
// The steps [r0, r1) only.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding w, Binding q, F u_start, F du, uint32_t d,
                        uint32_t r0, uint32_t r1);
}

namespace sgd_copy {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding src, Binding dst, uint32_t n);
}

namespace sgd_delta_max {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding w, Binding w_snap, Binding stats, uint32_t d);
// The features [j0, j1) only.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding w, Binding w_snap, Binding stats, uint32_t j0,
                        uint32_t j1);
}

namespace sgd_epoch {
// x (n·d), y (n), sched (6 per minibatch), w (d), bias (1), q (d, read with
// the L1 flag), g (B), wd (2·d, with the tolerance flag), stats (2, with the
// tolerance flag); unused bindings may repeat another buffer.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding y, Binding sched, Binding w,
                        Binding bias, Binding q, Binding g, Binding wd, Binding stats, uint32_t n, uint32_t d,
                        uint32_t B, uint32_t m0, uint32_t m_count, uint32_t loss_id, F epsilon, uint32_t flags);
}

}  // namespace zorv_kernels::sgd
