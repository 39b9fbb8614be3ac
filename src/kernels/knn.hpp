// Fused k-nearest-neighbour kernels, the row squared-norm kernel and the
// neighbour-mean kernel (src/kernels/glsl/knn.glsl): identity records, launch
// binders and the facts the search driver plans with.
//
// The fused kernels take x (rows_x × cols query rows), y (rows_y × cols
// reference rows), for the norm form xnorm / ynorm (squared row norms), the
// outputs out_val / out_idx (rows_x × strips × k) and the u32 scalars rows_x,
// rows_y, cols, k, strip_len, strips. Workgroup x is the strip, workgroup y
// the block of query rows. Preconditions, kept by the driver (prims/knn.hpp)
// and never tested here: 1 <= k <= 16, strip_len a positive multiple of 64,
// rows_x and rows_y at least 1, every index below 2^32, for f32 rows_y <= 2^24
// (the shared-tile merges carry rows as F), cols <= 32 for the norm-form
// shared-tile kernels. The binders bind in parameter order and queue one
// launch; they validate nothing and wait for nothing.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/kernel.hpp"

namespace zorv_kernels::knn {

namespace detail {
inline constexpr const char* kFile = "knn.glsl";
using B = zorv_device::runtime::BindingDecl;
using Sc = zorv_device::runtime::ScalarDecl;
inline const std::vector<Sc> kFusedScalars{{"rows_x", "uint"}, {"rows_y", "uint"},     {"cols", "uint"},
                                           {"k", "uint"},      {"strip_len", "uint"}, {"strips", "uint"}};
inline const std::vector<B> kDirectBindings{{"x", "F", Access::Read},
                                            {"y", "F", Access::Read},
                                            {"out_val", "F", Access::Write},
                                            {"out_idx", "uint", Access::Write}};
inline const std::vector<B> kDotBindings{{"x", "F", Access::Read},       {"y", "F", Access::Read},
                                         {"xnorm", "F", Access::Read},   {"ynorm", "F", Access::Read},
                                         {"out_val", "F", Access::Write}, {"out_idx", "uint", Access::Write}};
}  // namespace detail

// Shared-tile kernels (GPUs).
inline const KernelDef EuclideanTopkFusedInfo{"euclidean_topk_fused", detail::kFile, detail::kDirectBindings,
                                              detail::kFusedScalars};
inline const KernelDef EuclideanTopkFusedDotInfo{"euclidean_topk_fused_dot", detail::kFile, detail::kDotBindings,
                                                 detail::kFusedScalars};
inline const KernelDef EuclideanTopkFusedDotVec8Info{"euclidean_topk_fused_dot_vec8", detail::kFile,
                                                     detail::kDotBindings, detail::kFusedScalars};
// Register kernels (CPU devices with subgroups); compile-time options LANES,
// QR, RC and VEC (see RegShape). x and y have the element type KV: F, or
// with VEC = 4 vectors of four F (offsets and lengths in vectors).
inline const std::vector<detail::B> kRegDirectBindings{{"x", "KV", Access::Read},
                                                       {"y", "KV", Access::Read},
                                                       {"out_val", "F", Access::Write},
                                                       {"out_idx", "uint", Access::Write}};
inline const std::vector<detail::B> kRegDotBindings{{"x", "KV", Access::Read},        {"y", "KV", Access::Read},
                                                    {"xnorm", "F", Access::Read},     {"ynorm", "F", Access::Read},
                                                    {"out_val", "F", Access::Write}, {"out_idx", "uint", Access::Write}};
inline const KernelDef EuclideanTopkFusedRegInfo{"euclidean_topk_fused_reg", detail::kFile, kRegDirectBindings,
                                                 detail::kFusedScalars};
inline const KernelDef EuclideanTopkFusedDotRegInfo{"euclidean_topk_fused_dot_reg", detail::kFile, kRegDotBindings,
                                                    detail::kFusedScalars};

// The pre-filtered direct form for CPU devices (compile-time options LANES,
// QN, RC, COLS; see RegShape): x, y the original rows (F, read as vectors of
// 4); xp, yp their prefilter rows (8 cols8 floats per row, read as 64-bit
// words of two floats); xs, ys their shifted norms (float), all as
// knn_prefilter_rows writes them.
inline const KernelDef EuclideanTopkFusedPreRegInfo{"euclidean_topk_fused_pre_reg",
                                                    detail::kFile,
                                                    {{"x", "KV", Access::Read},
                                                     {"y", "KV", Access::Read},
                                                     {"xp", "dvec4", Access::Read},
                                                     {"yp", "dvec4", Access::Read},
                                                     {"xs", "float", Access::Read},
                                                     {"ys", "float", Access::Read},
                                                     {"out_val", "F", Access::Write},
                                                     {"out_idx", "uint", Access::Write}},
                                                    {{"rows_x", "uint"},
                                                     {"rows_y", "uint"},
                                                     {"cols", "uint"},
                                                     {"k", "uint"},
                                                     {"strip_len", "uint"},
                                                     {"strips", "uint"},
                                                     {"cols8", "uint"}}};
// Prefilter rows and their shifted norms (floats) of rows x cols rows of src.
inline const KernelDef KnnPrefilterRowsInfo{"knn_prefilter_rows",
                                            detail::kFile,
                                            {{"src", "F", Access::Read},
                                             {"colsum", "F", Access::Read},
                                             {"out", "float", Access::Write},
                                             {"norm", "float", Access::Write}},
                                            {{"rows", "uint"},
                                             {"cols", "uint"},
                                             {"cols8", "uint"},
                                             {"n_mean", "uint"},
                                             {"scale", "uint"}}};

inline const KernelDef RowSumsqInfo{
    "row_sumsq", detail::kFile, {{"x", "F", Access::Read}, {"out", "F", Access::Write}}, {{"rows", "uint"}, {"cols", "uint"}}};

// The neighbour-mean kernel walks the neighbours [j_begin, j_end) of every
// row; `comp` carries the compensation between the launches of one walk.
inline const KernelDef KnnRegressMeanInfo{"knn_regress_mean",
                                          detail::kFile,
                                          {{"y_train", "F", Access::Read},
                                           {"idx", "uint", Access::Read},
                                           {"out", "F", Access::ReadWrite},
                                           {"oob", "uint", Access::ReadWrite},
                                           {"comp", "F", Access::ReadWrite}},
                                          {{"n_query", "uint"},
                                           {"k", "uint"},
                                           {"n_train", "uint"},
                                           {"j_begin", "uint"},
                                           {"j_end", "uint"}}};

enum class FusedKernel : uint8_t { Direct, Dot, DotVec8, DirectReg, DotReg, DirectPreReg };

// Shape of a register kernel: LANES invocations (one subgroup) per
// workgroup, QR query rows per lane, blocks of RC reference rows (a multiple
// of LANES dividing 64). The pre-filtered kernel: QR query rows per
// workgroup (a multiple of LANES, at most 32, shared by the lanes in its
// test), RC reference rows per lane (blocks of RC * LANES rows dividing 64,
// at most 32), rows of `cols` features (a multiple of 4) compiled in.
struct RegShape {
  uint32_t lanes = 8;
  uint32_t qr = 4;
  uint32_t rc = 16;
  uint32_t vec = 1;  // 4: rows read four features per load (cols and offsets multiples of 4)
  uint32_t cols = 0;
};

// The kernel's identity record; norm form takes xnorm and ynorm.
const KernelDef& info_of(FusedKernel k);
bool is_norm_form(FusedKernel k);
bool is_register_kernel(FusedKernel k);

// Workgroup shape and query rows per workgroup.
Dim3 workgroup_of(FusedKernel k, const RegShape& reg);
uint32_t query_rows_per_workgroup(FusedKernel k, const RegShape& reg);

// Loop back-edges one invocation takes, at most: per 64 reference rows of its
// strip, and once (prologue and merge), for rows of `cols` features.
uint64_t loops_per_64_rows(FusedKernel k, uint32_t cols, const RegShape& reg);
uint64_t loops_fixed(FusedKernel k, uint32_t k_nn);

// The work units of one query row of a fused launch (those its launch
// blocks are measured in): every reference row's pair, of `cols` features
// and one list insertion.
inline double fused_row_work(uint64_t rows_y, uint64_t cols) { return double(rows_y) * double(cols + 4); }

// Queues one fused launch. `xnorm` / `ynorm` are ignored by the direct forms.
template <class F>
PrimResult<void> launch_fused(Client& c, FusedKernel kernel, const RegShape& reg, Dim3 count, Binding x, Binding y,
                              Binding xnorm, Binding ynorm, Binding out_val, Binding out_idx, uint32_t rows_x,
                              uint32_t rows_y, uint32_t cols, uint32_t k, uint32_t strip_len, uint32_t strips);

namespace euclidean_topk_fused {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding x, Binding y, Binding out_val, Binding out_idx,
                        uint32_t rows_x, uint32_t rows_y, uint32_t cols, uint32_t k, uint32_t strip_len,
                        uint32_t strips);
}
namespace euclidean_topk_fused_dot {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding x, Binding y, Binding xnorm, Binding ynorm,
                        Binding out_val, Binding out_idx, uint32_t rows_x, uint32_t rows_y, uint32_t cols, uint32_t k,
                        uint32_t strip_len, uint32_t strips);
}
namespace euclidean_topk_fused_dot_vec8 {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding x, Binding y, Binding xnorm, Binding ynorm,
                        Binding out_val, Binding out_idx, uint32_t rows_x, uint32_t rows_y, uint32_t cols, uint32_t k,
                        uint32_t strip_len, uint32_t strips);
}

// Queues one launch of the pre-filtered direct form (cols8 = prefilter row
// length in 8-float vectors; xp, yp bound as floats).
template <class F>
PrimResult<void> launch_fused_pre(Client& c, const RegShape& reg, Dim3 count, Binding x, Binding y, Binding xp,
                                  Binding yp, Binding xs, Binding ys, Binding out_val, Binding out_idx,
                                  uint32_t rows_x, uint32_t rows_y, uint32_t cols, uint32_t k, uint32_t strip_len,
                                  uint32_t strips, uint32_t cols8);

// Prefilter rows: `out` (rows x 8 cols8 floats) and `norm` (rows floats) of
// rows x cols rows of src; colsum the column sums of the n_mean reference rows.
namespace knn_prefilter_rows {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding src, Binding colsum, Binding out, Binding norm,
                        uint32_t rows, uint32_t cols, uint32_t cols8, uint32_t n_mean, uint32_t scale);
}

// out[i] = sum_f x[i, f]^2, ascending f; one invocation per row (folded grid).
namespace row_sumsq {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding x, Binding out, uint32_t rows, uint32_t cols);
}

// One launch of the neighbour-mean walk over [j_begin, j_end).
namespace knn_regress_mean {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding y_train, Binding idx, Binding out, Binding oob,
                        Binding comp, uint32_t n_query, uint32_t k, uint32_t n_train, uint32_t j_begin,
                        uint32_t j_end);
}

}  // namespace zorv_kernels::knn
