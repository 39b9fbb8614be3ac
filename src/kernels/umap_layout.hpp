// The UMAP layout-step kernel (src/kernels/glsl/umap_layout.glsl): identity
// record, launch binder and geometry. The binder queues one launch and checks
// nothing: the offsets need n_owners + 1 entries, every listed index must lie
// inside its list, and the embedding and the step's starting positions
// (`start`, a separate buffer) must each hold n_vertices × dim values.
#pragma once
#include <cstdint>

#include "device/launch.hpp"
#include "kernels/kernel.hpp"

namespace zorv_kernels::umap_layout {

inline const KernelDef UmapLayoutStepInfo{"umap_layout_step",
                                          "umap_layout.glsl",
                                          {{"embedding", "F", Access::ReadWrite},
                                           {"start", "F", Access::Read},
                                           {"pos_offsets", "uint", Access::Read},
                                           {"pos_tail", "uint", Access::Read},
                                           {"neg_offsets", "uint", Access::Read},
                                           {"neg_idx", "uint", Access::Read}},
                                          {{"a", "F"},
                                           {"b", "F"},
                                           {"gamma", "F"},
                                           {"alpha", "F"},
                                           {"dim", "uint"},
                                           {"n_owners", "uint"},
                                           {"n_vertices", "uint"},
                                           {"move_other", "uint"},
                                           {"resume", "uint"}}};

// How owners map onto the grid: one single-unit workgroup per owner, or one
// owner per invocation of kOwnerWidth-wide workgroups.
enum class OwnerMode : uint8_t { Workgroup, Invocation };
inline constexpr uint32_t kOwnerWidth = 64;

// The mode the estimators use.
inline constexpr OwnerMode kDefaultMode = OwnerMode::Invocation;

// The grid of `n_owners` owners in `mode`, folded over x and y past the
// per-dimension workgroup limit.
inline zorv_device::LaunchDims dims(uint32_t n_owners, OwnerMode mode) {
  return zorv_device::launch_dims_1d_folded(n_owners, mode == OwnerMode::Workgroup ? 1u : kOwnerWidth);
}

namespace umap_layout_step {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding embedding, Binding start, Binding pos_offsets,
                        Binding pos_tail, Binding neg_offsets, Binding neg_idx, F a, F b, F gamma, F alpha,
                        uint32_t dim, uint32_t n_owners, uint32_t n_vertices, uint32_t move_other,
                        uint32_t resume, OwnerMode mode = kDefaultMode) {
  const Define opt[] = {{"OWNER_PER_INVOCATION", mode == OwnerMode::Invocation ? "1" : "0"}};
  return c.launch(UmapLayoutStepInfo, elem_of<F>(), count, size,
                  {embedding, start, pos_offsets, pos_tail, neg_offsets, neg_idx},
                  {Scalar(a), Scalar(b), Scalar(gamma), Scalar(alpha), Scalar(dim), Scalar(n_owners),
                   Scalar(n_vertices), Scalar(move_other), Scalar(resume)},
                  opt);
}
}  // namespace umap_layout_step

}  // namespace zorv_kernels::umap_layout
