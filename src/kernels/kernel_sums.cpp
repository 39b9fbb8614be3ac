/*
 * Binds the two row-sum kernels by turning the run-time choices into compile-time defines and the
 * numbers into scalars, then returning whatever Client::launch reports. Ranges and kernel codes
 * are passed on as given, so the caller must already have split and checked them.
 */
#include "kernels/kernel_sums.hpp"

#include <string>
#include <vector>

namespace zorv_kernels::kernel_sums {

namespace {
// Picks the type by the size of F, so it stays in step with the elem_of<F>() given to the same
// launch: 8 bytes give dvec4, 4 bytes vec4.
template <class F>
const char* vec4_of() {
  return sizeof(F) == 8 ? "dvec4" : "vec4";
}
}  // namespace

namespace kde_row_sums {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding xy, Binding qn, Binding yn, Binding acc,
                        uint8_t kernel, F h, uint32_t rows, uint32_t n, uint32_t j0, uint32_t j1, uint32_t shifts,
                        bool direct) {
  std::vector<Define> defs{{"ZV", vec4_of<F>()}, {"KS_KERNEL", std::to_string(kernel)}};
  // Without direct the define is left out altogether, not set to 0.
  if (direct) defs.push_back({"KS_DIRECT", "1"});
  // Scalars follow the order of KdeRowSumsInfo. Five of them are uint32_t, so the compiler would
  // not notice a swap.
  return c.launch(KdeRowSumsInfo, elem_of<F>(), count, size, {xy, qn, yn, acc},
                  {Scalar(h), Scalar(rows), Scalar(n), Scalar(j0), Scalar(j1), Scalar(shifts)}, defs);
}
// The template body lives in this source file, so other files can link only against the types
// instantiated here.
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint8_t, float,
                                        uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, bool);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint8_t, double,
                                         uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, bool);
}  // namespace kde_row_sums

namespace kernel_row_sums {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding q, Binding xy, Binding yn, Binding w, Binding out,
                        uint8_t kind, F gamma, F degree, F coef0, uint32_t m, uint32_t d, uint32_t n, uint32_t t,
                        uint32_t j0, uint32_t j1) {
  const std::vector<Define> defs{{"ZV", vec4_of<F>()}, {"KS_KIND", std::to_string(kind)}};
  // Here t stands before j0 and j1, as in KernelRowSumsInfo; bindings and scalars are matched to
  // the record by position.
  return c.launch(KernelRowSumsInfo, elem_of<F>(), count, size, {q, xy, yn, w, out},
                  {Scalar(gamma), Scalar(degree), Scalar(coef0), Scalar(m), Scalar(d), Scalar(n), Scalar(t),
                   Scalar(j0), Scalar(j1)},
                  defs);
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, uint8_t,
                                        float, float, float, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                        uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, uint8_t,
                                         double, double, double, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                         uint32_t);
}  // namespace kernel_row_sums

}  // namespace zorv_kernels::kernel_sums
