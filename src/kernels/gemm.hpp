// Matrix-product kernels (src/kernels/glsl/gemm.glsl): identity records and
// launch binders.
//
// Every kernel here reads op(A) and op(B) through strided views and writes the
// product (or, split along k, one partial product per slice); see the GLSL
// file for the exact index formulas. The binders check nothing beyond what
// the kernel layer checks; the driver in prims/gemm chooses the
// kernel, its compile-time options and the geometry, and may cut one product
// into launches of whole tiles (or, for gemm_naive and gemm_pack, of
// consecutive positions).
#pragma once
#include <cstdint>
#include <vector>

#include "kernels/kernel.hpp"

namespace zorv_kernels::gemm {

// The geometry every product kernel reads: sizes, the three views (start,
// row stride, column stride; the output's column stride is 1), the k slice
// length, the tile counts (register and tiled kernels) or the slice count
// (naive kernel), the distance between partial slices in the output, and the
// part of the product one launch computes: the tiles [tile0, tile0 +
// tile_count) (register and tiled kernels) or the positions [first, first +
// count) (naive kernel).
struct ProductParams {
  uint32_t m = 0, n = 0, k = 0;
  uint32_t a_start = 0, a_rs = 0, a_cs = 0;
  uint32_t b_start = 0, b_rs = 0, b_cs = 0;
  uint32_t c_start = 0, c_rs = 0;
  uint32_t kslice = 0;
  uint32_t col_tiles = 1, row_tiles = 1;  // tiled kernels
  uint32_t slices = 1;                    // naive kernel
  uint32_t slice_stride = 0;
  uint32_t tile0 = 0, tile_count = 0;  // tiled kernels
  uint32_t first = 0, count = 0;       // naive kernel
};

namespace detail {
inline constexpr const char* kFile = "gemm.glsl";
// The scalars of the register and tiled kernels, in ProductParams order.
inline const std::vector<zorv_device::runtime::ScalarDecl> kTileScalars{
    {"m", "uint"},         {"n", "uint"},         {"k", "uint"},         {"a_start", "uint"},
    {"a_rs", "uint"},      {"a_cs", "uint"},      {"b_start", "uint"},   {"b_rs", "uint"},
    {"b_cs", "uint"},      {"c_start", "uint"},   {"c_rs", "uint"},      {"kslice", "uint"},
    {"col_tiles", "uint"}, {"row_tiles", "uint"}, {"slice_stride", "uint"}, {"tile0", "uint"},
    {"tile_count", "uint"}};
}  // namespace detail

// Register-blocked CPU kernel. Its three bindings have the element type "ZV",
// which the binder defines as F (VEC = 1) or as the 4-wide vector of F
// (VEC = 4); with VEC = 4 the bindings, offsets and the non-unit strides
// count 4-wide vectors.
inline const KernelDef GemmRegInfo{"gemm_reg",
                                   detail::kFile,
                                   {{"a", "ZV", Access::Read}, {"b", "ZV", Access::Read}, {"c", "ZV", Access::Write}},
                                   detail::kTileScalars};

// The f32 register kernel reading several floats per load through 64-bit
// words (the device must support 64-bit floats): `c` and the operands
// contiguous along i or j hold octets of floats (dvec4), the operands
// contiguous along k hold groups of `ks` floats (dvec2 or dvec4; the binder
// defines "ZA" and "ZB"); offsets and non-unit strides count those elements.
inline const KernelDef GemmReg8Info{"gemm_reg8",
                                    detail::kFile,
                                    {{"a", "ZA", Access::Read}, {"b", "ZB", Access::Read},
                                     {"c", "dvec4", Access::Write}},
                                    detail::kTileScalars};

// gemm_reg8 reading both operands as float texels (the device must have
// texel bindings): the same element indices, two texels per octet.
inline const KernelDef GemmReg8TexelInfo{"gemm_reg8t",
                                         detail::kFile,
                                         {{"a", "vec4", Access::Texel}, {"b", "vec4", Access::Texel},
                                          {"c", "dvec4", Access::Write}},
                                         detail::kTileScalars};

// The f64 counterpart of gemm_reg8t: units of 4 doubles, `a` and `b` read as
// unsigned texels (two doubles each, by their bits).
inline const KernelDef GemmReg4dTexelInfo{"gemm_reg4dt",
                                          detail::kFile,
                                          {{"a", "uvec4", Access::Texel}, {"b", "uvec4", Access::Texel},
                                           {"c", "dvec4", Access::Write}},
                                          detail::kTileScalars};

// Panels of an operand for the texel products (see the GLSL file): the source
// as unsigned texels, the panels as units of 32 bytes (dvec4); offsets and
// strides count units.
inline const KernelDef GemmPackInfo{"gemm_pack",
                                    detail::kFile,
                                    {{"src", "uvec4", Access::Texel}, {"dst", "dvec4", Access::Write}},
                                    {{"src_start", "uint"}, {"src_ks", "uint"}, {"ncu", "uint"}, {"k", "uint"},
                                     {"pw", "uint"}, {"total", "uint"}, {"first", "uint"}}};

// Shared-memory GPU kernel: 16 × 16 invocations, 64 × 64 output tiles.
inline const KernelDef GemmTiledInfo{"gemm_tiled",
                                     detail::kFile,
                                     {{"a", "F", Access::Read}, {"b", "F", Access::Read}, {"c", "F", Access::Write}},
                                     detail::kTileScalars};

// One invocation per output element and slice.
inline const KernelDef GemmNaiveInfo{"gemm_naive",
                                     detail::kFile,
                                     {{"a", "F", Access::Read}, {"b", "F", Access::Read}, {"c", "F", Access::Write}},
                                     {{"m", "uint"}, {"n", "uint"}, {"k", "uint"},
                                      {"a_start", "uint"}, {"a_rs", "uint"}, {"a_cs", "uint"},
                                      {"b_start", "uint"}, {"b_rs", "uint"}, {"b_cs", "uint"},
                                      {"c_start", "uint"}, {"c_rs", "uint"}, {"kslice", "uint"},
                                      {"slices", "uint"}, {"slice_stride", "uint"}, {"first", "uint"},
                                      {"count", "uint"}}};

// Sum of the partial slices into the output view.
inline const KernelDef GemmReduceInfo{"gemm_reduce",
                                      detail::kFile,
                                      {{"part", "F", Access::Read}, {"c", "F", Access::Write}},
                                      {{"m", "uint"}, {"n", "uint"}, {"slices", "uint"},
                                       {"c_start", "uint"}, {"c_rs", "uint"}}};

namespace gemm_reg {
// Compile-time options: lanes = the subgroup size (the workgroup is one
// subgroup of `lanes` invocations), tms = rows per tile (a multiple of lanes
// and of 8), vec = 1, 4 or 8 (8: gemm_reg8 / gemm_reg8t / gemm_reg4dt), trans_a / trans_b =
// which dimension of op(A) / op(B) is contiguous (see the GLSL file).
// gemm_reg8 only: the workgroup is lr × lc invocations (lanes is not used),
// each computing tms rows × 8·cw columns, k advancing ks (4 or 8) steps per
// iteration.
struct Options {
  uint32_t lanes = 8, tms = 16, vec = 1;
  bool trans_a = false, trans_b = false;
  uint32_t lr = 2, lc = 4, cw = 4, ks = 4;
  // vec = 8 only: read a and b as texels (gemm_reg8t for f32; f64 always,
  // gemm_reg4dt, whose units are 4 doubles).
  bool texel = false;
  // With texels: op(A) (trans_a) / op(B) (!trans_b) packed by gemm_pack into
  // panels of tms rows / cw units of columns.
  bool pack_a = false, pack_b = false;
};
// The kernel record a launch with these options runs (its work is measured
// under it).
template <class F>
const KernelDef& def(const Options& opt);
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, const Options& opt, Binding a, Binding b, Binding c,
                        const ProductParams& p);
}  // namespace gemm_reg

namespace gemm_pack {
// Packs the units [first, total).
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding src, Binding dst, uint32_t src_start,
                        uint32_t src_ks, uint32_t ncu, uint32_t k, uint32_t pw, uint32_t total, uint32_t first);
}

namespace gemm_tiled {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, bool trans_a, bool trans_b, Binding a, Binding b,
                        Binding c, const ProductParams& p);
}

namespace gemm_naive {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding a, Binding b, Binding c,
                        const ProductParams& p);
}

namespace gemm_reduce {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding part, Binding c, uint32_t m, uint32_t n,
                        uint32_t slices, uint32_t c_start, uint32_t c_rs);
}

}  // namespace zorv_kernels::gemm
