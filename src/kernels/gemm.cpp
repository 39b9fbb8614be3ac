/*
 * Binds matrix-product arguments to kernel records and launches them: each launch moves its
 * bindings into an ordered list, flattens the geometry into scalars in the record's order, and
 * returns the client's result unchanged. The register and tiled launches share one scalar list and
 * add compile-time defines; the naive, packing and reducing launches pass none. When a product is
 * split along k, it writes partial slices, and the reduce launch must follow to sum them into the
 * output. The template bodies live here, so callers can link only the float and double
 * instantiations.
 */
#include "kernels/gemm.hpp"

#include <string>
#include <vector>

namespace zorv_kernels::gemm {

using zorv_device::runtime::Define;
using zorv_device::runtime::elem_of;
using zorv_device::runtime::Scalar;

namespace {
// Values are matched to detail::kTileScalars by position, 17 in all. They are all uint32_t, so a
// swapped pair would still compile and hand the kernel wrong geometry; change this list and the
// record together. The naive kernel's slices, first and count are left out.
std::vector<Scalar> tiled_scalars(const ProductParams& p) {
  return {p.m,    p.n,      p.k,         p.a_start,   p.a_rs,         p.a_cs,  p.b_start,
          p.b_rs, p.b_cs,   p.c_start,   p.c_rs,      p.kslice,       p.col_tiles, p.row_tiles,
          p.slice_stride, p.tile0, p.tile_count};
}
std::string flag(bool b) { return b ? "1" : "0"; }
}  // namespace

namespace gemm_reg {
// Width decides first: anything but 8 is the plain register kernel for both element types. At
// width 8 double has a single record, so opt.texel is not consulted; only float chooses between
// gemm_reg8t and gemm_reg8.
template <class F>
const KernelDef& def(const Options& opt) {
  if (opt.vec != 8) return GemmRegInfo;
  if constexpr (sizeof(F) == 8) return GemmReg4dTexelInfo;
  return opt.texel ? GemmReg8TexelInfo : GemmReg8Info;
}
template const KernelDef& def<float>(const Options&);
template const KernelDef& def<double>(const Options&);

template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, const Options& opt, Binding a, Binding b, Binding c,
                        const ProductParams& p) {
  constexpr bool f64 = sizeof(F) == 8;
  auto sc = tiled_scalars(p);
  if (opt.vec == 8) {
    // def<double> returns the texel record whatever opt.texel says, so this stops a mismatched
    // request before any binding is moved.
    if (f64 && !opt.texel) zorv_core::error::panic("the f64 wide product reads texels");
    // A double carries the bits of two floats, so a group of ks = 4 floats is a dvec2 and a group
    // of 8 is a dvec4.
    const char* zk = opt.ks == 4 ? "dvec2" : "dvec4";
    // The operand contiguous along k takes the ks-sized type: a when trans_a is false, b when
    // trans_b is true. With ks = 4 and both flags false, ZA is dvec2 and ZB is dvec4. The texel
    // records spell out their own binding types and do not use these two for them.
    std::vector<Define> defs8{{"TR", std::to_string(opt.tms) + "u"},
                              {"LR", std::to_string(opt.lr) + "u"},
                              {"LC", std::to_string(opt.lc) + "u"},
                              {"TCW", std::to_string(opt.cw) + "u"},
                              {"KS", std::to_string(opt.ks)},
                              {"ZA", opt.trans_a ? "dvec4" : zk},
                              {"ZB", opt.trans_b ? zk : "dvec4"},
                              {"TA", flag(opt.trans_a)},
                              {"TB", flag(opt.trans_b)},
                              {"PACKA", flag(opt.pack_a)},
                              {"PACKB", flag(opt.pack_b)},
                              {"ZORV_SPIRV_PLAIN", "1"}};
    Binding bs[] = {std::move(a), std::move(b), std::move(c)};
    return client.launch(def<F>(opt), elem_of<F>(), count, size, bs, sc, defs8);
  }
  const char* zv = opt.vec == 4 ? (f64 ? "dvec4" : "vec4") : (f64 ? "double" : "float");
  std::vector<Define> defs{{"ZV", zv},
                           {"VEC", std::to_string(opt.vec)},
                           {"LANES", std::to_string(opt.lanes) + "u"},
                           {"TMS", std::to_string(opt.tms) + "u"},
                           {"TA", flag(opt.trans_a)},
                           {"TB", flag(opt.trans_b)}};
  Binding bs[] = {std::move(a), std::move(b), std::move(c)};
  // This is the record def returns for every vec other than 8, so work measured under def matches
  // what runs here.
  return client.launch(GemmRegInfo, elem_of<F>(), count, size, bs, sc, defs);
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, const Options&, Binding, Binding, Binding,
                                        const ProductParams&);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, const Options&, Binding, Binding, Binding,
                                         const ProductParams&);
}  // namespace gemm_reg

namespace gemm_pack {
// Must finish writing dst before a register product reads it with pack_a or pack_b set. The
// element type is fixed at F32 because the record names its binding types itself.
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding src, Binding dst, uint32_t src_start,
                        uint32_t src_ks, uint32_t ncu, uint32_t k, uint32_t pw, uint32_t total, uint32_t first) {
  return client.launch(GemmPackInfo, ElemType::F32, count, size, {std::move(src), std::move(dst)},
                       {src_start, src_ks, ncu, k, pw, total, first});
}
}  // namespace gemm_pack

namespace gemm_tiled {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, bool trans_a, bool trans_b, Binding a, Binding b,
                        Binding c, const ProductParams& p) {
  std::vector<Define> defs{{"TA", flag(trans_a)}, {"TB", flag(trans_b)}};
  Binding bs[] = {std::move(a), std::move(b), std::move(c)};
  // Same list as the register kernels, so both must keep reading kTileScalars.
  auto sc = tiled_scalars(p);
  return client.launch(GemmTiledInfo, elem_of<F>(), count, size, bs, sc, defs);
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, bool, bool, Binding, Binding, Binding,
                                        const ProductParams&);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, bool, bool, Binding, Binding, Binding,
                                         const ProductParams&);
}  // namespace gemm_tiled

namespace gemm_naive {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding a, Binding b, Binding c,
                        const ProductParams& p) {
  // The record has slices, first and count where the tiled list has tile counts and a tile range.
  // p.count is a number of positions, while the count argument is the number of workgroups.
  return client.launch(GemmNaiveInfo, elem_of<F>(), count, size, {std::move(a), std::move(b), std::move(c)},
                       {p.m, p.n, p.k, p.a_start, p.a_rs, p.a_cs, p.b_start, p.b_rs, p.b_cs, p.c_start, p.c_rs,
                        p.kslice, p.slices, p.slice_stride, p.first, p.count});
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, const ProductParams&);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, const ProductParams&);
}  // namespace gemm_naive

namespace gemm_reduce {
// m, n, c_start and c_rs must describe the same output view as the product launches, and slices
// must equal the number of partials they wrote.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding part, Binding c, uint32_t m, uint32_t n,
                        uint32_t slices, uint32_t c_start, uint32_t c_rs) {
  return client.launch(GemmReduceInfo, elem_of<F>(), count, size, {std::move(part), std::move(c)},
                       {m, n, slices, c_start, c_rs});
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, uint32_t, uint32_t, uint32_t, uint32_t,
                                        uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, uint32_t, uint32_t, uint32_t,
                                         uint32_t, uint32_t);
}  // namespace gemm_reduce

}  // namespace zorv_kernels::gemm
