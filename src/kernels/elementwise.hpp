// Elementwise kernels (src/kernels/glsl/elementwise.glsl): their identity
// records, launch binders and launch geometry.
//
// Every kernel here gives each thread one output element at its linear
// position over the whole grid and bound-checks it, so one-dimensional maps
// run on a plain or a folded grid alike; `map_dims` is the geometry drivers
// should use (it folds past the per-dimension workgroup limit). The binders
// check nothing beyond what the kernel layer checks (a grid over the device
// limits is refused with GeometryOverflow). Maps that read and write element
// p only may be launched in place, with one buffer bound as input and output.
#pragma once
#include <cstdint>
#include <initializer_list>

#include "device/launch.hpp"
#include "kernels/kernel.hpp"

namespace zorv_kernels::elementwise {

using zorv_device::LaunchDims;

// Workgroup width of the one-dimensional maps (gather_launch_width()).
inline constexpr uint32_t kMapWidth = 256;

// Geometry of a one-dimensional map over n elements: workgroups of
// (256, 1, 1), max(1, ceil(n / 256)) of them, folded over x and y when the
// count passes the device's per-dimension limit. A count that does not fit in
// 32 bits (or a grid whose thread count would) is refused with
// GeometryOverflow naming `prim`.
PrimResult<LaunchDims> map_dims(uint64_t n, const char* prim = "elementwise");

namespace detail {
using B = zorv_device::runtime::BindingDecl;
using Sc = zorv_device::runtime::ScalarDecl;
inline constexpr const char* kFile = "elementwise.glsl";
}  // namespace detail

// ---- plain maps ---------------------------------------------------------------
inline const KernelDef ScaleInfo{
    "scale", detail::kFile, {{"input", "F", Access::Read}, {"output", "F", Access::Write}}, {{"factor", "F"}}};
inline const KernelDef CopyElemInfo{
    "copy_elem", detail::kFile, {{"input", "F", Access::Read}, {"output", "F", Access::Write}}, {}};
inline const KernelDef SqrtElemInfo{
    "sqrt_elem", detail::kFile, {{"input", "F", Access::Read}, {"output", "F", Access::Write}}, {}};
inline const KernelDef CenterColumnsInfo{"center_columns",
                                         detail::kFile,
                                         {{"a", "F", Access::Read},
                                          {"mean", "F", Access::Read},
                                          {"output", "F", Access::Write}},
                                         {{"cols", "uint"}}};

// ---- distance combination -----------------------------------------------------
inline const KernelDef DistCombineClampInfo{"dist_combine_clamp",
                                            detail::kFile,
                                            {{"xy", "F", Access::Read},
                                             {"xnorm", "F", Access::Read},
                                             {"ynorm", "F", Access::Read},
                                             {"out", "F", Access::Write}},
                                            {{"rows", "uint"}, {"cols", "uint"}}};
// The eight-entries-per-invocation form; xy, ynorm and out of type KV (F, or
// 4-vectors of F with the option VEC = 4).
inline const KernelDef DistCombineClampRowsInfo{"dist_combine_clamp_rows",
                                                detail::kFile,
                                                {{"xy", "KV", Access::Read},
                                                 {"xnorm", "F", Access::Read},
                                                 {"ynorm", "KV", Access::Read},
                                                 {"out", "KV", Access::Write}},
                                                {{"rows", "uint"}, {"cols", "uint"}}};

// ---- kernel-function maps -----------------------------------------------------
inline const KernelDef RbfMapInfo{
    "rbf_map", detail::kFile, {{"input", "F", Access::Read}, {"output", "F", Access::Write}}, {{"gamma", "F"}}};
inline const KernelDef PolyMapInfo{"poly_map",
                                   detail::kFile,
                                   {{"input", "F", Access::Read}, {"output", "F", Access::Write}},
                                   {{"gamma", "F"}, {"coef0", "F"}, {"degree", "F"}}};
inline const KernelDef SigmoidMapInfo{"sigmoid_map",
                                      detail::kFile,
                                      {{"input", "F", Access::Read}, {"output", "F", Access::Write}},
                                      {{"gamma", "F"}, {"coef0", "F"}}};

// ---- kernel-density profiles --------------------------------------------------
#define ZORV_KDE_INFO(var, name) \
  inline const KernelDef var{    \
      name, detail::kFile, {{"input", "F", Access::Read}, {"output", "F", Access::Write}}, {{"h", "F"}}};
ZORV_KDE_INFO(KdeGaussianMapInfo, "kde_gaussian_map")
ZORV_KDE_INFO(KdeTophatMapInfo, "kde_tophat_map")
ZORV_KDE_INFO(KdeEpanechnikovMapInfo, "kde_epanechnikov_map")
ZORV_KDE_INFO(KdeExponentialMapInfo, "kde_exponential_map")
ZORV_KDE_INFO(KdeLinearMapInfo, "kde_linear_map")
ZORV_KDE_INFO(KdeCosineMapInfo, "kde_cosine_map")
#undef ZORV_KDE_INFO

// ---- graph-Laplacian element kernels ------------------------------------------
inline const KernelDef ZeroDiagCopyInfo{"zero_diag_copy",
                                        detail::kFile,
                                        {{"a", "F", Access::Read}, {"output", "F", Access::Write}},
                                        {{"n", "uint"}, {"row0", "uint"}}};
inline const KernelDef DegreeGuardInfo{
    "degree_guard", detail::kFile, {{"w", "F", Access::Read}, {"output", "F", Access::Write}}, {}};
inline const KernelDef LaplacianMapInfo{"laplacian_map",
                                        detail::kFile,
                                        {{"a", "F", Access::Read},
                                         {"w", "F", Access::Read},
                                         {"dd", "F", Access::Read},
                                         {"output", "F", Access::Write}},
                                        {{"n", "uint"}, {"row0", "uint"}}};

// ---- launch binders -------------------------------------------------------------
// Arguments: the client, the workgroup count and size, the arrays in parameter
// order (each with its declared element count), then the scalars. F is float
// or double. Each queues one launch and returns without waiting.

namespace detail {
template <class F, class... S>
PrimResult<void> run(const KernelDef& k, Client& c, Dim3 count, Dim3 size, std::initializer_list<Binding> arrays,
                     S... scalars) {
  return c.launch(k, zorv_device::runtime::elem_of<F>(), count, size, arrays,
                  {zorv_device::runtime::Scalar(scalars)...});
}
}  // namespace detail

// output[p] = input[p] * factor.
namespace scale {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding input, Binding output, F factor) {
  return detail::run<F>(ScaleInfo, c, count, size, {input, output}, factor);
}
}  // namespace scale

// output[p] = input[p].
namespace copy_elem {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding input, Binding output) {
  return detail::run<F>(CopyElemInfo, c, count, size, {input, output});
}
}  // namespace copy_elem

// output[p] = sqrt(input[p]).
namespace sqrt_elem {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding input, Binding output) {
  return detail::run<F>(SqrtElemInfo, c, count, size, {input, output});
}
}  // namespace sqrt_elem

// output[p] = a[p] - mean[p mod cols], p below the length of a.
namespace center_columns {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding a, Binding mean, Binding output, uint32_t cols) {
  return detail::run<F>(CenterColumnsInfo, c, count, size, {a, mean, output}, cols);
}
}  // namespace center_columns

// out[r * cols + c] = xnorm[r] + ynorm[c] - 2 * xy[r * cols + c], negative
// results set to 0 (NaN kept); `out` may be `xy`. Use `dims` for the geometry.
namespace dist_combine_clamp {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding xy, Binding xnorm, Binding ynorm, Binding out,
                        uint32_t rows, uint32_t cols) {
  return detail::run<F>(DistCombineClampInfo, c, count, size, {xy, xnorm, ynorm, out}, rows, cols);
}
// 16 x 16 workgroups, rows along x and columns along y, folded into z where a
// dimension passes the device's per-dimension limit (more than 1,048,560 rows
// or columns on a 65,535 limit). rows * cols must fit in 32 bits, else
// GeometryOverflow.
PrimResult<LaunchDims> dims(uint64_t rows, uint64_t cols);
}  // namespace dist_combine_clamp

// The values of dist_combine_clamp, eight adjacent entries of one row per
// invocation (for CPU devices, where one element per invocation is dominated
// by position decoding and per-element loads). Reads and writes go four
// entries at a time where cols and the offsets of xy, ynorm and out are
// multiples of 4, else one at a time; `out` may be `xy`. Use `dims`: it
// refuses the same matrix sizes as dist_combine_clamp::dims, and its grid is
// never larger along either axis, so it folds wherever that one folds.
namespace dist_combine_clamp_rows {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding xy, Binding xnorm, Binding ynorm, Binding out,
                        uint32_t rows, uint32_t cols);
// 16 x 16 workgroups over rows × ceil(cols / 8), folded as dist_combine_clamp.
PrimResult<LaunchDims> dims(uint64_t rows, uint64_t cols);
}  // namespace dist_combine_clamp_rows

// exp((-gamma) * input[p]).
namespace rbf_map {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding input, Binding output, F gamma) {
  return detail::run<F>(RbfMapInfo, c, count, size, {input, output}, gamma);
}
}  // namespace rbf_map

// power(gamma * input[p] + coef0, degree), with the signed power for negative
// bases and integral degrees.
namespace poly_map {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding input, Binding output, F gamma, F coef0,
                        F degree) {
  return detail::run<F>(PolyMapInfo, c, count, size, {input, output}, gamma, coef0, degree);
}
}  // namespace poly_map

// tanh(gamma * input[p] + coef0).
namespace sigmoid_map {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding input, Binding output, F gamma, F coef0) {
  return detail::run<F>(SigmoidMapInfo, c, count, size, {input, output}, gamma, coef0);
}
}  // namespace sigmoid_map

// Kernel-density profiles with bandwidth h (the forms are in elementwise.glsl).
#define ZORV_KDE_LAUNCH(ns, info)                                                               \
  namespace ns {                                                                                \
  template <class F>                                                                            \
  PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding input, Binding output, F h) { \
    return detail::run<F>(info, c, count, size, {input, output}, h);                            \
  }                                                                                             \
  }
ZORV_KDE_LAUNCH(kde_gaussian_map, KdeGaussianMapInfo)
ZORV_KDE_LAUNCH(kde_tophat_map, KdeTophatMapInfo)
ZORV_KDE_LAUNCH(kde_epanechnikov_map, KdeEpanechnikovMapInfo)
ZORV_KDE_LAUNCH(kde_exponential_map, KdeExponentialMapInfo)
ZORV_KDE_LAUNCH(kde_linear_map, KdeLinearMapInfo)
ZORV_KDE_LAUNCH(kde_cosine_map, KdeCosineMapInfo)
#undef ZORV_KDE_LAUNCH

// output = a (n x n) with its diagonal set to 0, for the rows row0 .. of a
// and output that the bindings hold (whole rows).
namespace zero_diag_copy {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding a, Binding output, uint32_t n, uint32_t row0 = 0) {
  return detail::run<F>(ZeroDiagCopyInfo, c, count, size, {a, output}, n, row0);
}
}  // namespace zero_diag_copy

// output[p] = sqrt(w[p]), 1 where w[p] == 0.
namespace degree_guard {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding w, Binding output) {
  return detail::run<F>(DegreeGuardInfo, c, count, size, {w, output});
}
}  // namespace degree_guard

// The normalised Laplacian from the zero-diagonal affinity a, degrees w and
// scales dd, for the rows row0 .. of a and output that the bindings hold
// (whole rows; w and dd whole).
namespace laplacian_map {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding a, Binding w, Binding dd, Binding output,
                        uint32_t n, uint32_t row0 = 0) {
  return detail::run<F>(LaplacianMapInfo, c, count, size, {a, w, dd, output}, n, row0);
}
}  // namespace laplacian_map

}  // namespace zorv_kernels::elementwise
