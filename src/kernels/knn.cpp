/*
 * Chooses a nearest-neighbour kernel's record and workgroup, bounds its loop cost, and queues the
 * launches of the search, prefilter, row-norm and neighbour-mean kernels. The same FusedKernel and
 * RegShape must go to the sizing functions and to the binder, because the shape is also compiled
 * into the register kernels as defines. The two predicates decide the workgroup, the units of x
 * and y, and the binding list. No state is held here: a binder forwards its arguments to the
 * client and returns that call's result.
 */
#include "kernels/knn.hpp"

#include <algorithm>
#include <string>

namespace zorv_kernels::knn {

using zorv_device::runtime::Scalar;

// The records have static storage, so the references stay valid. An enumerator without a case here
// would get the Direct record from the final return.
const KernelDef& info_of(FusedKernel k) {
  switch (k) {
    case FusedKernel::Direct: return EuclideanTopkFusedInfo;
    case FusedKernel::Dot: return EuclideanTopkFusedDotInfo;
    case FusedKernel::DotVec8: return EuclideanTopkFusedDotVec8Info;
    case FusedKernel::DirectReg: return EuclideanTopkFusedRegInfo;
    case FusedKernel::DotReg: return EuclideanTopkFusedDotRegInfo;
    case FusedKernel::DirectPreReg: return EuclideanTopkFusedPreRegInfo;
  }
  return EuclideanTopkFusedInfo;
}

bool is_norm_form(FusedKernel k) { return k == FusedKernel::Dot || k == FusedKernel::DotVec8 || k == FusedKernel::DotReg; }
bool is_register_kernel(FusedKernel k) {
  return k == FusedKernel::DirectReg || k == FusedKernel::DotReg || k == FusedKernel::DirectPreReg;
}

// Register kernels run one invocation per lane, so this width must equal the LANES define built
// from the same reg. The shared-tile kernels ignore reg.
Dim3 workgroup_of(FusedKernel k, const RegShape& reg) {
  if (is_register_kernel(k)) return {reg.lanes, 1, 1};
  if (k == FusedKernel::DotVec8) return {8, 16, 1};
  return {16, 16, 1};
}

// DirectPreReg is tested first because is_register_kernel also holds for it, yet its lanes share
// the qr rows instead of owning qr each. With lanes 8 and qr 16 it covers 16 rows, where DirectReg
// would cover 128.
uint32_t query_rows_per_workgroup(FusedKernel k, const RegShape& reg) {
  if (k == FusedKernel::DirectPreReg) return reg.qr;
  return is_register_kernel(k) ? reg.lanes * reg.qr : 64u;
}

uint64_t loops_per_64_rows(FusedKernel k, uint32_t cols, const RegShape& reg) {
  // Back-edges of the loops that run per tile (the tile loop itself, the
  // feature loops), counted with their exits; list walks are unrolled.
  switch (k) {
    case FusedKernel::Direct: {
      // Rounds up to tiles of 32 features; the widening keeps the + 31 from wrapping. For cols =
      // 40 this gives 71 / 32 = 2 tiles, so 1 + 2 * 20 = 41 loops.
      const uint64_t col_tiles = (uint64_t(cols) + 31) / 32;
      return 1 + col_tiles * (1 + 3 + 16);
    }
    // No feature-tile factor is needed, since these kernels require cols <= 32.
    case FusedKernel::Dot:
    case FusedKernel::DotVec8: return 1 + 3 + 16;
    case FusedKernel::DirectReg:
    case FusedKernel::DotReg: {
      // Vector rows have no remainder term because cols must then be a multiple of 4. With rc 16,
      // vec 1 and cols 10 a block costs 1 + 2 + (2 + 2) + 16 + 1 = 24, and 64 / 16 = 4 blocks make
      // 96.
      const uint64_t per_block = 1 + 2 + (reg.vec == 4 ? cols / 4 : cols / 4 + cols % 4) + reg.rc + 1;
      return per_block * (64 / reg.rc);
    }
    case FusedKernel::DirectPreReg: {
      // Per block of RC * LANES rows: the block loop and at worst every
      // reference in the candidate loop (the rest is unrolled).
      const uint64_t block = uint64_t(reg.rc) * reg.lanes;
      // With rc 4 and lanes 8 a block is 32 rows, giving (1 + 32 + 1) * 2 = 68. The lower bound of
      // 1 keeps a block above 64 rows from making the cost zero.
      return (1 + block + 1) * std::max<uint64_t>(1, 64 / block);
    }
  }
  return 0;
}

uint64_t loops_fixed(FusedKernel k, uint32_t k_nn) {
  // The merges: one loop over the k ranks per query slot (four slots).
  if (is_register_kernel(k)) return 8;
  // Each slot counts its k passes and the loop exit: k_nn = 5 gives 8 + 4 * 6 = 32.
  return 8 + 4 * (uint64_t(k_nn) + 1);
}

namespace {
template <class F>
std::vector<Define> reg_defines(const RegShape& reg) {
  const bool f64 = sizeof(F) == 8;
  // KV must agree with the vec that in_vectors divides by, or the shader would index x and y in
  // the wrong units.
  const char* kv = reg.vec == 4 ? (f64 ? "dvec4" : "vec4") : (f64 ? "double" : "float");
  return {{"LANES", std::to_string(reg.lanes) + "u"}, {"QR", std::to_string(reg.qr) + "u"},
          {"RC", std::to_string(reg.rc) + "u"},       {"VEC", std::to_string(reg.vec)},
          {"KV", kv}};
}

// A binding of F elements as one of vectors of `vec` elements.
Binding in_vectors(Binding b, uint32_t vec) {
  // Both divisions truncate, so offset and len must be multiples of vec. Offset 64 and length 128
  // with vec 4 become 16 and 32; vec 1 changes nothing.
  b.offset /= vec;
  b.len /= vec;
  return b;
}
}  // namespace

// Serves the kernels other than DirectPreReg, whose record declares eight bindings and seven
// scalars and is launched by launch_fused_pre.
template <class F>
PrimResult<void> launch_fused(Client& c, FusedKernel kernel, const RegShape& reg, Dim3 count, Binding x, Binding y,
                              Binding xnorm, Binding ynorm, Binding out_val, Binding out_idx, uint32_t rows_x,
                              uint32_t rows_y, uint32_t cols, uint32_t k, uint32_t strip_len, uint32_t strips) {
  const KernelDef& def = info_of(kernel);
  const Dim3 size = workgroup_of(kernel, reg);
  const std::initializer_list<Scalar> scalars{rows_x, rows_y, cols, k, strip_len, strips};
  std::vector<Define> defs;
  if (is_register_kernel(kernel)) {
    defs = reg_defines<F>(reg);
    // Only x and y change units; the norms and outputs are declared with scalar elements, so their
    // offsets stay as given.
    x = in_vectors(std::move(x), reg.vec);
    y = in_vectors(std::move(y), reg.vec);
  }
  // The binding list must match the record in number and order, so the direct forms leave both
  // norms out. DotReg is a register kernel and a norm form, hence two separate tests.
  if (is_norm_form(kernel))
    return c.launch(def, elem_of<F>(), count, size, {x, y, xnorm, ynorm, out_val, out_idx}, scalars, defs);
  return c.launch(def, elem_of<F>(), count, size, {x, y, out_val, out_idx}, scalars, defs);
}

template <class F>
PrimResult<void> launch_fused_pre(Client& c, const RegShape& reg, Dim3 count, Binding x, Binding y, Binding xp,
                                  Binding yp, Binding xs, Binding ys, Binding out_val, Binding out_idx,
                                  uint32_t rows_x, uint32_t rows_y, uint32_t cols, uint32_t k, uint32_t strip_len,
                                  uint32_t strips, uint32_t cols8) {
  std::vector<Define> defs = reg_defines<F>(reg);
  // QN repeats the value already given as QR. COLS comes from the cols argument, not reg.cols, so
  // it agrees with the cols scalar passed below.
  defs.push_back({"QN", std::to_string(reg.qr) + "u"});
  defs.push_back({"COLS", std::to_string(cols) + "u"});
  // xp and yp are divided by 8 whatever F and reg.vec are: a dvec4 is 32 bytes, the size of eight
  // floats. A row with cols8 = 2 thus goes from 16 floats to 2 elements. xs and ys are plain
  // floats and keep their units.
  return c.launch(EuclideanTopkFusedPreRegInfo, elem_of<F>(), count, {reg.lanes, 1, 1},
                  {in_vectors(std::move(x), reg.vec), in_vectors(std::move(y), reg.vec), in_vectors(std::move(xp), 8),
                   in_vectors(std::move(yp), 8), xs, ys, out_val, out_idx},
                  {rows_x, rows_y, cols, k, strip_len, strips, cols8}, defs);
}

namespace knn_prefilter_rows {
// F types src and colsum only; out and norm hold floats even in the double instantiation.
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding src, Binding colsum, Binding out, Binding norm,
                        uint32_t rows, uint32_t cols, uint32_t cols8, uint32_t n_mean, uint32_t scale) {
  return c.launch(KnnPrefilterRowsInfo, elem_of<F>(), count, size, {src, colsum, out, norm},
                  {rows, cols, cols8, n_mean, scale});
}
}  // namespace knn_prefilter_rows

namespace euclidean_topk_fused {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding x, Binding y, Binding out_val, Binding out_idx,
                        uint32_t rows_x, uint32_t rows_y, uint32_t cols, uint32_t k, uint32_t strip_len,
                        uint32_t strips) {
  return c.launch(EuclideanTopkFusedInfo, elem_of<F>(), count, size, {x, y, out_val, out_idx},
                  {rows_x, rows_y, cols, k, strip_len, strips});
}
}  // namespace euclidean_topk_fused

// Both norm-form launchers share one signature and scalar order and differ only in namespace and
// record. Unlike launch_fused, they take the workgroup size from the caller.
#define ZORV_KNN_DOT_LAUNCH(ns, info)                                                                           \
  namespace ns {                                                                                               \
  template <class F>                                                                                           \
  PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding x, Binding y, Binding xnorm, Binding ynorm, \
                          Binding out_val, Binding out_idx, uint32_t rows_x, uint32_t rows_y, uint32_t cols,   \
                          uint32_t k, uint32_t strip_len, uint32_t strips) {                                   \
    return c.launch(info, elem_of<F>(), count, size, {x, y, xnorm, ynorm, out_val, out_idx},                    \
                    {rows_x, rows_y, cols, k, strip_len, strips});                                             \
  }                                                                                                            \
  }
ZORV_KNN_DOT_LAUNCH(euclidean_topk_fused_dot, EuclideanTopkFusedDotInfo)
ZORV_KNN_DOT_LAUNCH(euclidean_topk_fused_dot_vec8, EuclideanTopkFusedDotVec8Info)
#undef ZORV_KNN_DOT_LAUNCH

namespace row_sumsq {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding x, Binding out, uint32_t rows, uint32_t cols) {
  return c.launch(RowSumsqInfo, elem_of<F>(), count, size, {x, out}, {rows, cols});
}
}  // namespace row_sumsq

namespace knn_regress_mean {
// out, oob and comp are read and written, so the launches of one walk need the same three
// bindings. A walk with k = 10 can be cut into [0, 4) and [4, 10) while k stays 10.
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding y_train, Binding idx, Binding out, Binding oob,
                        Binding comp, uint32_t n_query, uint32_t k, uint32_t n_train, uint32_t j_begin,
                        uint32_t j_end) {
  return c.launch(KnnRegressMeanInfo, elem_of<F>(), count, size, {y_train, idx, out, oob, comp},
                  {n_query, k, n_train, j_begin, j_end});
}
}  // namespace knn_regress_mean

// The template bodies live in this source file, so other translation units can link only to the
// instantiations named here. A new launcher needs an entry, or its callers fail at link time.
#define ZORV_KNN_INST(F)                                                                                         \
  template PrimResult<void> launch_fused<F>(Client&, FusedKernel, const RegShape&, Dim3, Binding, Binding,       \
                                            Binding, Binding, Binding, Binding, uint32_t, uint32_t, uint32_t,    \
                                            uint32_t, uint32_t, uint32_t);                                       \
  template PrimResult<void> euclidean_topk_fused::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding,      \
                                                            Binding, uint32_t, uint32_t, uint32_t, uint32_t,     \
                                                            uint32_t, uint32_t);                                 \
  template PrimResult<void> euclidean_topk_fused_dot::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding,  \
                                                                Binding, Binding, Binding, uint32_t, uint32_t,   \
                                                                uint32_t, uint32_t, uint32_t, uint32_t);         \
  template PrimResult<void> euclidean_topk_fused_dot_vec8::launch<F>(Client&, Dim3, Dim3, Binding, Binding,      \
                                                                     Binding, Binding, Binding, Binding,         \
                                                                     uint32_t, uint32_t, uint32_t, uint32_t,     \
                                                                     uint32_t, uint32_t);                        \
  template PrimResult<void> launch_fused_pre<F>(Client&, const RegShape&, Dim3, Binding, Binding, Binding,       \
                                                Binding, Binding, Binding, Binding, Binding, uint32_t, uint32_t, \
                                                uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);               \
  template PrimResult<void> knn_prefilter_rows::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding,        \
                                                          Binding, uint32_t, uint32_t, uint32_t, uint32_t,       \
                                                          uint32_t);                                             \
  template PrimResult<void> row_sumsq::launch<F>(Client&, Dim3, Dim3, Binding, Binding, uint32_t, uint32_t);     \
  template PrimResult<void> knn_regress_mean::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, \
                                                        Binding, uint32_t, uint32_t, uint32_t, uint32_t,         \
                                                        uint32_t);
ZORV_KNN_INST(float)
ZORV_KNN_INST(double)
#undef ZORV_KNN_INST

}  // namespace zorv_kernels::knn
