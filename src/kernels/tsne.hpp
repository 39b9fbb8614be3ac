// Exact t-SNE kernels (src/kernels/glsl/tsne.glsl): identity records and launch
// binders. Each binder queues one launch on the caller's geometry and checks
// nothing; the loop range [j0, j1) of a launch lets the driver split a long
// loop over several launches (see the kernel file). Geometry: the pairwise
// kernels take any 2-D grid covering their rows along x and columns along y
// (zorv_prims::tsne::launch_dims_2d), the row sum a 1-D grid over the rows.
#pragma once
#include <cstdint>

#include "kernels/kernel.hpp"

namespace zorv_kernels::tsne {

inline const KernelDef TsneSqdistInfo{"tsne_sqdist",
                                      "tsne.glsl",
                                      {{"x", "F", Access::Read}, {"out", "F", Access::ReadWrite}},
                                      {{"n", "uint"},
                                       {"d", "uint"},
                                       {"j0", "uint"},
                                       {"j1", "uint"},
                                       {"row0", "uint"},
                                       {"rows", "uint"}}};

inline const KernelDef TsneQnumInfo{"tsne_qnum",
                                    "tsne.glsl",
                                    {{"dsq", "F", Access::Read}, {"out", "F", Access::Write}},
                                    {{"n", "uint"}, {"inv_dof", "F"}, {"exponent", "F"}, {"row0", "uint"}, {"rows", "uint"}}};

inline const KernelDef TsneRowsumInfo{"tsne_rowsum",
                                      "tsne.glsl",
                                      {{"m", "F", Access::Read}, {"out", "F", Access::ReadWrite}},
                                      {{"rows", "uint"}, {"cols", "uint"}, {"j0", "uint"}, {"j1", "uint"}}};

inline const KernelDef TsneGradInfo{"tsne_grad",
                                    "tsne.glsl",
                                    {{"p", "F", Access::Read},
                                     {"qnum", "F", Access::Read},
                                     {"y", "F", Access::Read},
                                     {"out", "F", Access::ReadWrite}},
                                    {{"n", "uint"},
                                     {"d", "uint"},
                                     {"inv_qsum", "F"},
                                     {"eps", "F"},
                                     {"c_f", "F"},
                                     {"j0", "uint"},
                                     {"j1", "uint"},
                                     {"last", "uint"}}};

// The fused forms: the distances, numerators and row sums of the embedding in
// one pass (one invocation per row), and the gradient with up to four
// components per invocation. 1-D grids (zorv_prims::tsne::rows_dims).
inline const KernelDef TsneQnumRowsInfo{"tsne_qnum_rows",
                                        "tsne.glsl",
                                        {{"y", "F", Access::Read},
                                         {"out", "F", Access::Write},
                                         {"rs", "F", Access::ReadWrite}},
                                        {{"n", "uint"},
                                         {"d", "uint"},
                                         {"inv_dof", "F"},
                                         {"exponent", "F"},
                                         {"j0", "uint"},
                                         {"j1", "uint"}}};

inline const KernelDef TsneGradRowsInfo{"tsne_grad_rows",
                                        "tsne.glsl",
                                        {{"p", "F", Access::Read},
                                         {"qnum", "F", Access::Read},
                                         {"y", "F", Access::Read},
                                         {"out", "F", Access::ReadWrite}},
                                        {{"n", "uint"},
                                         {"d", "uint"},
                                         {"inv_qsum", "F"},
                                         {"eps", "F"},
                                         {"c_f", "F"},
                                         {"j0", "uint"},
                                         {"j1", "uint"},
                                         {"last", "uint"}}};

namespace detail {
// The numerator kernels' compile-time option: the reciprocal form for an
// exponent of exactly −1.
template <class F>
Define reciprocal_option(F exponent) {
  return {"QNUM_RECIPROCAL", exponent == F(-1) ? "1" : "0"};
}

template <class F, class... Sc>
PrimResult<void> run(const KernelDef& k, Client& c, Dim3 count, Dim3 size, std::initializer_list<Binding> arrays,
                     Sc... scalars) {
  return c.launch(k, elem_of<F>(), count, size, arrays, {Scalar(scalars)...});
}
}  // namespace detail

// out[i·n + j] (+)= Σ_{k in [j0, j1)} (x[i·d + k] − x[j·d + k])², i in [row0, row0 + rows).
namespace tsne_sqdist {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding x, Binding out, uint32_t n, uint32_t d,
                        uint32_t j0, uint32_t j1, uint32_t row0, uint32_t rows) {
  return detail::run<F>(TsneSqdistInfo, c, count, size, {x, out}, n, d, j0, j1, row0, rows);
}
}  // namespace tsne_sqdist

// out[i·n + j] = (1 + dsq[i·n + j]·inv_dof)^exponent, 0 on the diagonal, i in
// [row0, row0 + rows). An exponent of exactly −1 compiles the reciprocal form.
namespace tsne_qnum {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding dsq, Binding out, uint32_t n, F inv_dof,
                        F exponent, uint32_t row0, uint32_t rows) {
  const Define recip[] = {detail::reciprocal_option(exponent)};
  return c.launch(TsneQnumInfo, elem_of<F>(), count, size, {dsq, out},
                  {Scalar(n), Scalar(inv_dof), Scalar(exponent), Scalar(row0), Scalar(rows)}, recip);
}
}  // namespace tsne_qnum

// out[i] (+)= Σ_{j in [j0, j1)} m[i·cols + j].
namespace tsne_rowsum {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding m, Binding out, uint32_t rows, uint32_t cols,
                        uint32_t j0, uint32_t j1) {
  return detail::run<F>(TsneRowsumInfo, c, count, size, {m, out}, rows, cols, j0, j1);
}
}  // namespace tsne_rowsum

// out[i·d + k] (+)= Σ_{j in [j0, j1), j ≠ i} (p_ij − max(qnum_ij·inv_qsum, eps))·qnum_ij·(y_ik − y_jk),
// times c_f when `last` is 1.
namespace tsne_grad {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding p, Binding qnum, Binding y, Binding out,
                        uint32_t n, uint32_t d, F inv_qsum, F eps, F c_f, uint32_t j0, uint32_t j1, bool last) {
  return detail::run<F>(TsneGradInfo, c, count, size, {p, qnum, y, out}, n, d, inv_qsum, eps, c_f, j0, j1,
                        uint32_t(last ? 1 : 0));
}
}  // namespace tsne_grad

// out[i·n + j] = the numerator of rows i, j of y, rs[i] (+)= their sum, j in [j0, j1).
namespace tsne_qnum_rows {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding y, Binding out, Binding rs, uint32_t n, uint32_t d,
                        F inv_dof, F exponent, uint32_t j0, uint32_t j1) {
  const Define recip[] = {detail::reciprocal_option(exponent)};
  return c.launch(TsneQnumRowsInfo, elem_of<F>(), count, size, {y, out, rs},
                  {Scalar(n), Scalar(d), Scalar(inv_dof), Scalar(exponent), Scalar(j0), Scalar(j1)}, recip);
}
}  // namespace tsne_qnum_rows

// tsne_grad's sums for up to four components of a point per invocation.
namespace tsne_grad_rows {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding p, Binding qnum, Binding y, Binding out,
                        uint32_t n, uint32_t d, F inv_qsum, F eps, F c_f, uint32_t j0, uint32_t j1, bool last) {
  return detail::run<F>(TsneGradRowsInfo, c, count, size, {p, qnum, y, out}, n, d, inv_qsum, eps, c_f, j0, j1,
                        uint32_t(last ? 1 : 0));
}
}  // namespace tsne_grad_rows

}  // namespace zorv_kernels::tsne
