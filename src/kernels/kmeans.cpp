/*
 * Checks and queues the launches of the k-means kernels: distances, assignment, seeding, centroid
 * sums and counts, and blocked column statistics. Most launchers take a half-open part of the
 * kernel's loop, refuse it when it is out of bounds or longer than the device's loop budget, and
 * only then hand bindings and scalars to Client::launch. Overloads without a range ask for the
 * whole loop at once and so fail where that loop exceeds the budget. The shared-memory centroid
 * kernel chooses its own workgroup shape, and its fit test, its step size and its launch all
 * derive from one function so that they agree.
 */
#include "kernels/kmeans.hpp"

#include <algorithm>
#include <string>

#include "device/capability.hpp"

namespace zorv_kernels::kmeans {

namespace {

// A range [j0, j1) within a loop of `len` iterations.
PrimResult<void> check_bounds(const char* kernel, uint32_t j0, uint32_t j1, uint32_t len) {
  // Together the two tests also bound j0 by len. An empty range passes, even at the end, as with
  // j0 = j1 = len.
  if (j0 > j1 || j1 > len) return std::unexpected(PrimError::ShapeMismatch(kernel, j0, j1, len));
  return {};
}

// A loop range [j0, j1) of a loop of `len` iterations that one launch may run.
PrimResult<void> check_range(const char* kernel, uint32_t j0, uint32_t j1, uint32_t len) {
  // Bounds come first because the length below is an unsigned difference: j0 = 5 and j1 = 3 would
  // otherwise wrap to 4294967294 and be reported as a budget overflow.
  ZORV_CHECK(check_bounds(kernel, j0, j1, len));
  const uint32_t budget = zorv_device::capability::loop_budget();
  // A range exactly as long as the budget is still accepted.
  if (j1 - j0 > budget) return std::unexpected(PrimError::GeometryOverflow(kernel, j1 - j0, budget));
  return {};
}

}  // namespace

// Half of the budget, so a kernel that walks its range twice still fits: a budget of 65535 gives
// 32767, and two walks take 65534. The floor of 1 keeps a caller that steps by this value moving
// forward when the budget is 0 or 1.
uint32_t loop_range() { return std::max<uint32_t>(1, zorv_device::capability::loop_budget() / 2); }

// True only for a CPU device that also has plane support. The active client is not queried when
// plane support is absent, because the first operand already decides.
bool broadcast_device() {
  return zorv_device::capability::plane_supported() &&
         zorv_device::runtime::active_client().props().kind == zorv_device::runtime::DeviceKind::Cpu;
}

namespace dist_direct_2d {
// The range covers features, so the loop length checked is d; n and k do not count towards the
// budget here.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding centers, Binding dmat, uint32_t n,
                        uint32_t d, uint32_t k, uint32_t j0, uint32_t j1) {
  ZORV_CHECK(check_range("dist_direct_2d", j0, j1, d));
  return client.launch(DistDirect2dInfo, elem_of<F>(), count, size, {std::move(x), std::move(centers), std::move(dmat)},
                       {n, d, k, j0, j1});
}
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding centers, Binding dmat, uint32_t n,
                        uint32_t d, uint32_t k) {
  // Needs d within the loop budget; a wider problem gets GeometryOverflow and has to be split
  // through the overload with j0 and j1.
  return launch<F>(client, count, size, std::move(x), std::move(centers), std::move(dmat), n, d, k, 0, d);
}
}  // namespace dist_direct_2d

namespace dist_direct_2d_c4 {
// Same arguments, range check and scalar order as dist_direct_2d; the kernel record and the name
// reported in errors are what differ.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding centers, Binding dmat, uint32_t n,
                        uint32_t d, uint32_t k, uint32_t j0, uint32_t j1) {
  ZORV_CHECK(check_range("dist_direct_2d_c4", j0, j1, d));
  return client.launch(DistDirect2dC4Info, elem_of<F>(), count, size,
                       {std::move(x), std::move(centers), std::move(dmat)}, {n, d, k, j0, j1});
}
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding centers, Binding dmat, uint32_t n,
                        uint32_t d, uint32_t k) {
  return launch<F>(client, count, size, std::move(x), std::move(centers), std::move(dmat), n, d, k, 0, d);
}
}  // namespace dist_direct_2d_c4

namespace argmin_dist_rows {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding dmat, Binding labels, Binding dist, uint32_t n,
                        uint32_t k, uint32_t j0, uint32_t j1) {
  // This loop runs over the k centres of a row, not over features, so j0 and j1 are centre
  // indices.
  ZORV_CHECK(check_range("argmin_dist_rows", j0, j1, k));
  return client.launch(ArgminDistRowsInfo, elem_of<F>(), count, size,
                       {std::move(dmat), std::move(labels), std::move(dist)}, {n, k, j0, j1});
}
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding dmat, Binding labels, Binding dist, uint32_t n,
                        uint32_t k) {
  // One launch over all k centres, refused when k exceeds the loop budget.
  return launch<F>(client, count, size, std::move(dmat), std::move(labels), std::move(dist), n, k, 0, k);
}
}  // namespace argmin_dist_rows

namespace inertia_rows {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding centers, Binding labels,
                        Binding out, uint32_t n, uint32_t d, uint32_t j0, uint32_t j1) {
  // The loop is over the d features of a row. No k is taken, so nothing here can check the labels
  // against the number of centres.
  ZORV_CHECK(check_range("inertia_rows", j0, j1, d));
  return client.launch(InertiaRowsInfo, elem_of<F>(), count, size,
                       {std::move(x), std::move(centers), std::move(labels), std::move(out)}, {n, d, j0, j1});
}
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding centers, Binding labels,
                        Binding out, uint32_t n, uint32_t d) {
  return launch<F>(client, count, size, std::move(x), std::move(centers), std::move(labels), std::move(out), n, d, 0,
                   d);
}
}  // namespace inertia_rows

namespace row_sqnorm {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding out, uint32_t n, uint32_t d,
                        uint32_t j0, uint32_t j1) {
  // Splitting is by feature again: n may be of any size without touching this check.
  ZORV_CHECK(check_range("row_sqnorm", j0, j1, d));
  return client.launch(RowSqnormInfo, elem_of<F>(), count, size, {std::move(x), std::move(out)}, {n, d, j0, j1});
}
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding out, uint32_t n, uint32_t d) {
  return launch<F>(client, count, size, std::move(x), std::move(out), n, d, 0, d);
}
}  // namespace row_sqnorm

namespace kmeanspp_mind2 {
// The full form, with a separate part binding, a feature range and a row0 that goes to the kernel
// unchecked.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding min_d2, Binding part,
                        uint32_t center_idx, uint32_t first, uint32_t n, uint32_t d, uint32_t j0, uint32_t j1,
                        uint32_t row0) {
  ZORV_CHECK(check_range("kmeanspp_mind2", j0, j1, d));
  // XV = F binds x as plain scalars. D, SG and V are left undefined here; only launch_unrolled
  // sets them.
  const Define defs[] = {{"XV", "F"}};
  return client.launch(KmeansppMind2Info, elem_of<F>(), count, size,
                       std::initializer_list<Binding>{std::move(x), std::move(min_d2), std::move(part)},
                       {center_idx, first, n, d, j0, j1, row0}, defs);
}
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding min_d2, uint32_t center_idx,
                        uint32_t first, uint32_t n, uint32_t d) {
  // The kernel record has a third slot, which this form fills with min_d2 a second time. The copy
  // has to be taken before min_d2 is moved from in the call below. The call gives no row0, so that
  // takes its declared default.
  Binding part = min_d2;
  return launch<F>(client, count, size, std::move(x), std::move(min_d2), std::move(part), center_idx, first, n, d, 0,
                   d);
}
// Uses the same kernel record as launch, but fixes the feature count at compile time, so each
// distinct d is a separate variant. The range passed is always the full 0 to d, and min_d2 again
// fills the part slot.
template <class F>
PrimResult<void> launch_unrolled(Client& client, Dim3 count, Dim3 size, Binding x, Binding min_d2,
                                 uint32_t center_idx, uint32_t first, uint32_t n, uint32_t d, uint32_t row0) {
  // All three must be multiples of 4, since in_vec4 divides offset and length and would drop a
  // remainder: an offset of 6 would become vector 1, which is element 4. With d = 8, offset 16 and
  // length 800 the binding becomes offset 4, length 200; with d = 6 the scalar form is used. The
  // test reads x, so it has to precede the move.
  const bool vec = d % 4 == 0 && x.offset % 4 == 0 && x.len % 4 == 0;
  // V and XV must change together with the binding of x below, as all three follow from vec.
  const Define defs[] = {{"D", std::to_string(d)},
                         {"SG", std::to_string(zorv_device::capability::active_plane_width())},
                         {"V", vec ? "4" : "1"},
                         {"XV", !vec ? "F" : sizeof(F) == 4 ? "vec4" : "dvec4"}};
  Binding part = min_d2;
  return client.launch(KmeansppMind2Info, elem_of<F>(), count, size,
                       std::initializer_list<Binding>{vec ? in_vec4(std::move(x)) : std::move(x), std::move(min_d2),
                                                      std::move(part)},
                       {center_idx, first, n, d, 0u, d, row0}, defs);
}
}  // namespace kmeanspp_mind2

namespace gather_rows_idx {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding idx, Binding out, uint32_t d,
                        uint32_t k) {
  // There is no loop range to split here, so nothing is checked before the launch.
  return client.launch(GatherRowsIdxInfo, elem_of<F>(), count, size, {std::move(x), std::move(idx), std::move(out)},
                       {d, k});
}
}  // namespace gather_rows_idx

namespace assign_rows_fused {
// The launch below does not repeat this test, so callers have to ask first. A d of 0 is refused.
bool supported(uint32_t d) { return d >= 1 && d <= kFusedMaxFeatures && broadcast_device(); }
// A launch given rows = 0 calls this itself. A caller that sizes count from the result must
// therefore pass that launch the same n, d and k, or the result itself as rows.
uint32_t rows_per_invocation(uint32_t n, uint32_t d, uint32_t k) {
  // The unrolled body holds rows × d terms per centre: larger blocks reuse
  // each broadcast centre value more, but compile for longer (about a second
  // at 512 terms), which only large assignments repay.
  const uint64_t work = uint64_t(n) * d * k;
  // For n = 100000, d = 16 and k = 100 the work is 160 million, between 2^24 and 2^28, so the
  // block gets 128 terms and the result is 128 / 16 = 8 rows.
  const uint32_t terms = work >= (uint64_t(1) << 28) ? 512 : work >= (uint64_t(1) << 24) ? 128 : 32;
  // The inner maximum avoids a division by zero. The clamp gives 1 row when d exceeds the terms
  // (32 / 64 is 0) and stops at 16 rows for narrow data (128 / 2 is 64).
  return std::clamp<uint32_t>(terms / std::max<uint32_t>(d, 1), 1, 16);
}
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding centers, Binding labels,
                        Binding dist, uint32_t n, uint32_t d, uint32_t k, uint32_t q0, uint32_t q1, uint32_t rows) {
  // The range is over centres. Neither d nor k is passed as a scalar: d reaches the kernel as the
  // define D, and k serves only this check and the default block size.
  ZORV_CHECK(check_range("assign_rows_fused", q0, q1, k));
  const Define defs[] = {{"D", std::to_string(d)},
                         {"R", std::to_string(rows != 0 ? rows : rows_per_invocation(n, d, k))},
                         {"SG", std::to_string(zorv_device::capability::active_plane_width())}};
  return client.launch(AssignRowsFusedInfo, elem_of<F>(), count, size,
                       std::initializer_list<Binding>{std::move(x), std::move(centers), std::move(labels),
                                                      std::move(dist)},
                       {n, q0, q1}, defs);
}
}  // namespace assign_rows_fused

namespace centroid_sumcount_shared {
namespace {
// Layout of one k × d problem in a workgroup and its cost in loop iterations per invocation.
struct Shape {
  uint32_t width;    // workgroup width
  uint32_t vec;      // columns per element
  bool dyn;          // a loop over the columns instead of an unrolled walk
  uint64_t fixed;    // loop iterations outside the row walk
  uint64_t per_step; // loop iterations per step of W rows
};
// The one source of the shape for fits, offsets_per_launch and launch; a formula changed for only
// one of them would let a step size pass that the launch then refuses. The result also depends on
// the active device, so all three must be called with the same device active.
Shape shape_of(uint64_t k, uint64_t d) {
  Shape s;
  s.width = broadcast_device() ? zorv_device::capability::active_plane_width() : 64;
  // Keeps the width usable as a divisor below if the plane width is reported as 0, and caps wide
  // planes at 64.
  s.width = std::clamp<uint32_t>(s.width, 1, 64);
  s.vec = d % 4 == 0 ? 4 : 1;
  const uint64_t cols = d / s.vec;
  // Rounded up, so a partly filled last step counts: 129 scalar columns at width 8 take 17 steps.
  const uint64_t col_steps = (cols + s.width - 1) / s.width;
  // Up to 16 steps are unrolled and cost no loop iterations. At width 8, d = 127 gives 16 steps
  // and stays unrolled, while d = 129 gives 17 and becomes a loop.
  s.dyn = col_steps > 16;
  const uint64_t kdv = k * cols;
  // Sums and counts are each charged twice, divided over the width and rounded up. For k = 10, d =
  // 64 and width 8 there are 16 vector columns, so 2 · 20 + 2 · 2 + 4 = 48. The count part is
  // charged even when counts are off, since this function is not told.
  s.fixed = 2 * ((kdv + s.width - 1) / s.width) + 2 * ((k + s.width - 1) / s.width) + 4;
  // An unrolled step costs 1. With the column loop, each of the W rows adds its column steps plus
  // one: 129 columns at width 8 give 1 + 8 · 18 = 145.
  s.per_step = 1 + (s.dyn ? s.width * (col_steps + 1) : 0);
  return s;
}
}  // namespace

// Whether the shared-memory kernel can take this problem at all; launch itself does not test the
// memory, so callers need this answer first.
bool fits(uint64_t k, uint64_t d, size_t elem_bytes, bool counts) {
  const uint64_t kd = k * d;
  // Covers k = 0 and d = 0 alike, before any shape is worked out.
  if (kd == 0) return false;
  // Each count takes 4 bytes whatever the type of F: k = 10 and d = 64 in float need 2560 bytes
  // for the sums and 40 for the counts.
  const uint64_t bytes = kd * elem_bytes + (counts ? 4 * k : 0);
  if (bytes > zorv_device::capability::active_max_shared_memory()) return false;
  const Shape s = shape_of(k, d);
  // At least one step of W rows must fit beside the fixed part, or no split of the rows could
  // help.
  return s.fixed + s.per_step <= loop_range();
}
// How many row offsets within a block one launch should cover, always a multiple of the width.
// Callers still have to cap i1 at rows_per_block, which launch enforces.
uint32_t offsets_per_launch(uint64_t k, uint64_t d) {
  const Shape s = shape_of(k, d);
  const uint64_t room = loop_range() > s.fixed ? loop_range() - s.fixed : 1;
  // With a budget of 65535, a fixed cost of 48 and a step cost of 1 at width 8, the room is 32767
  // - 48 = 32719 steps, or 261752 offsets. The upper clamp keeps the product within 32 bits; the
  // lower one yields a whole step even when the room is smaller than that.
  return uint32_t(std::clamp<uint64_t>(room / s.per_step, 1, UINT32_MAX / s.width) * s.width);
}
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Binding x, Binding labels, Binding psums, Binding pcounts,
                        uint32_t n, uint32_t d, uint32_t k, Blocks blocks, bool counts, uint32_t i0, uint32_t i1) {
  // Bounds only, not check_range: the offsets are shared out over the workgroup, so a valid range
  // such as 261752 may be far longer than the budget. The real cost is tested below.
  ZORV_CHECK(check_bounds("centroid_sumcount_shared", i0, i1, blocks.rows_per_block));
  const Shape s = shape_of(k, d);
  // The extra step covers a partial last one: 20 offsets at width 8 are charged 3 steps. For exact
  // multiples it charges one step too many, which the half-budget range of offsets_per_launch
  // leaves room for.
  const uint64_t iters = s.fixed + uint64_t((i1 - i0) / s.width + 1) * s.per_step;
  if (iters > zorv_device::capability::loop_budget())
    return std::unexpected(PrimError::GeometryOverflow("centroid_sumcount_shared", iters,
                                                       zorv_device::capability::loop_budget()));
  const char* scalar = sizeof(F) == 4 ? "float" : "double";
  const char* vec4 = sizeof(F) == 4 ? "vec4" : "dvec4";
  // The same test picks the width in shape_of, so USE_SUBGROUP and W agree.
  const bool subgroup = broadcast_device();
  // KD is multiplied in 64 bits so that a large k · d cannot wrap before it becomes text.
  const Define defs[] = {{"D", std::to_string(d)},
                         {"KD", std::to_string(uint64_t(k) * d)},
                         {"V", std::to_string(s.vec)},
                         {"XV", s.vec == 4 ? vec4 : scalar},
                         {"W", std::to_string(s.width)},
                         {"DYN", s.dyn ? "1" : "0"},
                         {"COUNTS", counts ? "1" : "0"},
                         {"USE_SUBGROUP", subgroup ? "1" : "0"}};
  // Bindings of 4-wide elements count vectors.
  auto widen = [&](Binding b) { return s.vec == 4 ? in_vec4(std::move(b)) : b; };
  // The workgroup size comes from the shape, which is why this launcher takes no size argument.
  // Only x and psums are widened; labels and pcounts stay scalar. The vector form follows from d
  // alone, so when d is a multiple of 4 the caller must bind x and psums with offsets and lengths
  // that are multiples of 4 too.
  return client.launch(CentroidSumcountSharedInfo, elem_of<F>(), count, Dim3{s.width, 1, 1},
                       std::initializer_list<Binding>{widen(std::move(x)), std::move(labels), widen(std::move(psums)),
                                                      std::move(pcounts)},
                       {n, blocks.nblocks, blocks.rows_per_block, i0, i1}, defs);
}
}  // namespace centroid_sumcount_shared

namespace centroid_sumcount_blocked {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding labels, Binding psums,
                        Binding pcounts, uint32_t n, uint32_t d, uint32_t k, Blocks blocks, uint32_t i0, uint32_t i1) {
  // Every offset of the block is charged as one iteration here, unlike in the shared-memory form,
  // so a launch can cover at most the budget's worth of offsets.
  ZORV_CHECK(check_range("centroid_sumcount_blocked", i0, i1, blocks.rows_per_block));
  return client.launch(CentroidSumcountBlockedInfo, elem_of<F>(), count, size,
                       {std::move(x), std::move(labels), std::move(psums), std::move(pcounts)},
                       {n, d, k, blocks.nblocks, blocks.rows_per_block, i0, i1});
}
}  // namespace centroid_sumcount_blocked

namespace centroid_reduce_partials {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding psums, Binding pcounts, Binding sums,
                        Binding counts, uint32_t d, uint32_t k, uint32_t b0, uint32_t b1) {
  // The total number of blocks is not a parameter, so b1 serves as its own limit and only b0 > b1
  // is refused. Keeping b1 within the partials is up to the caller.
  ZORV_CHECK(check_bounds("centroid_reduce_partials", b0, b1, b1));
  // The count fold runs a second loop over the same blocks.
  const uint64_t iters = 2 * uint64_t(b1 - b0);
  // Because of the doubling, a budget of 65535 allows 32767 blocks, which is what loop_range()
  // returns. The product is formed in 64 bits and cannot wrap.
  if (iters > zorv_device::capability::loop_budget())
    return std::unexpected(PrimError::GeometryOverflow("centroid_reduce_partials", iters,
                                                       zorv_device::capability::loop_budget()));
  return client.launch(CentroidReducePartialsInfo, elem_of<F>(), count, size,
                       {std::move(psums), std::move(pcounts), std::move(sums), std::move(counts)}, {d, k, b0, b1});
}
}  // namespace centroid_reduce_partials

namespace onehot_from_labels {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding labels, Binding onehot, uint32_t n,
                        uint32_t k) {
  // Takes no loop range, so the budget is not consulted.
  return client.launch(OnehotFromLabelsInfo, elem_of<F>(), count, size, {std::move(labels), std::move(onehot)},
                       {n, k});
}
}  // namespace onehot_from_labels

namespace count_blocked {
// Not a template: the launch is always made with U32 elements, so it needs no entry in the
// instantiation macro below.
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding labels, Binding pcounts, uint32_t n,
                        uint32_t k, Blocks blocks, uint32_t i0, uint32_t i1) {
  ZORV_CHECK(check_range("count_blocked", i0, i1, blocks.rows_per_block));
  return client.launch(CountBlockedInfo, ElemType::U32, count, size, {std::move(labels), std::move(pcounts)},
                       {n, k, blocks.nblocks, blocks.rows_per_block, i0, i1});
}
}  // namespace count_blocked

namespace count_reduce {
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding pcounts, Binding counts, uint32_t k,
                        uint32_t b0, uint32_t b1) {
  // As in centroid_reduce_partials, b1 is checked only against b0. Nothing is doubled here, so the
  // range may use the full budget.
  ZORV_CHECK(check_range("count_reduce", b0, b1, b1));
  return client.launch(CountReduceInfo, ElemType::U32, count, size, {std::move(pcounts), std::move(counts)},
                       {k, b0, b1});
}
}  // namespace count_reduce

namespace labels_diff_blocked {
// The range selects offsets within a block, not rows of the whole input, so its limit is
// rows_per_block and not n. out_offset is passed on unchecked.
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding a, Binding b, Binding out, uint32_t n,
                        Blocks blocks, uint32_t out_offset, uint32_t i0, uint32_t i1) {
  ZORV_CHECK(check_range("labels_diff_blocked", i0, i1, blocks.rows_per_block));
  return client.launch(LabelsDiffBlockedInfo, ElemType::U32, count, size,
                       {std::move(a), std::move(b), std::move(out)},
                       {n, blocks.nblocks, blocks.rows_per_block, out_offset, i0, i1});
}
}  // namespace labels_diff_blocked

namespace col_sum_blocked {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding psums, uint32_t n, uint32_t d,
                        Blocks blocks, uint32_t i0, uint32_t i1) {
  // Offsets within a block again: a block longer than the budget has to be covered by several
  // launches with adjoining ranges.
  ZORV_CHECK(check_range("col_sum_blocked", i0, i1, blocks.rows_per_block));
  return client.launch(ColSumBlockedInfo, elem_of<F>(), count, size, {std::move(x), std::move(psums)},
                       {n, d, blocks.nblocks, blocks.rows_per_block, i0, i1});
}
}  // namespace col_sum_blocked

namespace col_sqdiff_blocked {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding means, Binding psumsq, uint32_t n,
                        uint32_t d, Blocks blocks, uint32_t i0, uint32_t i1) {
  ZORV_CHECK(check_range("col_sqdiff_blocked", i0, i1, blocks.rows_per_block));
  // Scalars are in the same order as for col_sum_blocked; the additional input is a binding,
  // placed between x and the output.
  return client.launch(ColSqdiffBlockedInfo, elem_of<F>(), count, size,
                       {std::move(x), std::move(means), std::move(psumsq)},
                       {n, d, blocks.nblocks, blocks.rows_per_block, i0, i1});
}
}  // namespace col_sqdiff_blocked

namespace block_sum_f {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding v, Binding out, uint32_t n, Blocks blocks,
                        uint32_t i0, uint32_t i1) {
  // The input has no column count, so n is followed directly by the block geometry.
  ZORV_CHECK(check_range("block_sum_f", i0, i1, blocks.rows_per_block));
  return client.launch(BlockSumFInfo, elem_of<F>(), count, size, {std::move(v), std::move(out)},
                       {n, blocks.nblocks, blocks.rows_per_block, i0, i1});
}
}  // namespace block_sum_f

// The launcher templates are defined in this source file, so each signature used elsewhere must be
// instantiated here; a new template launcher or a changed parameter list needs its line updated.
// The names are relative to this namespace, so the macro has to be expanded inside it and after
// all the definitions.
#define ZORV_KMEANS_INSTANTIATE(F)                                                                                   \
  template PrimResult<void> dist_direct_2d::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t,      \
                                                      uint32_t, uint32_t, uint32_t, uint32_t);                       \
  template PrimResult<void> dist_direct_2d::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t,      \
                                                      uint32_t, uint32_t);                                           \
  template PrimResult<void> dist_direct_2d_c4::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t,   \
                                                         uint32_t, uint32_t, uint32_t, uint32_t);                    \
  template PrimResult<void> dist_direct_2d_c4::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t,   \
                                                         uint32_t, uint32_t);                                        \
  template PrimResult<void> argmin_dist_rows::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t,    \
                                                        uint32_t, uint32_t, uint32_t);                               \
  template PrimResult<void> argmin_dist_rows::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t,    \
                                                        uint32_t);                                                   \
  template PrimResult<void> inertia_rows::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding,         \
                                                    uint32_t, uint32_t, uint32_t, uint32_t);                         \
  template PrimResult<void> inertia_rows::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding,         \
                                                    uint32_t, uint32_t);                                             \
  template PrimResult<void> row_sqnorm::launch<F>(Client&, Dim3, Dim3, Binding, Binding, uint32_t, uint32_t,         \
                                                  uint32_t, uint32_t);                                               \
  template PrimResult<void> row_sqnorm::launch<F>(Client&, Dim3, Dim3, Binding, Binding, uint32_t, uint32_t);        \
  template PrimResult<void> kmeanspp_mind2::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t,      \
                                                      uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);   \
  template PrimResult<void> kmeanspp_mind2::launch<F>(Client&, Dim3, Dim3, Binding, Binding, uint32_t, uint32_t,     \
                                                      uint32_t, uint32_t);                                           \
  template PrimResult<void> kmeanspp_mind2::launch_unrolled<F>(Client&, Dim3, Dim3, Binding, Binding, uint32_t,      \
                                                               uint32_t, uint32_t, uint32_t, uint32_t);              \
  template PrimResult<void> gather_rows_idx::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t,     \
                                                       uint32_t);                                                    \
  template PrimResult<void> assign_rows_fused::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding,    \
                                                         uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t); \
  template PrimResult<void> centroid_sumcount_shared::launch<F>(Client&, Dim3, Binding, Binding, Binding, Binding,   \
                                                                uint32_t, uint32_t, uint32_t, Blocks, bool,          \
                                                                uint32_t, uint32_t);                                 \
  template PrimResult<void> centroid_sumcount_blocked::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding,     \
                                                                 Binding, uint32_t, uint32_t, uint32_t, Blocks,      \
                                                                 uint32_t, uint32_t);                                \
  template PrimResult<void> centroid_reduce_partials::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding,      \
                                                                Binding, uint32_t, uint32_t, uint32_t, uint32_t);    \
  template PrimResult<void> onehot_from_labels::launch<F>(Client&, Dim3, Dim3, Binding, Binding, uint32_t,           \
                                                          uint32_t);                                                 \
  template PrimResult<void> col_sum_blocked::launch<F>(Client&, Dim3, Dim3, Binding, Binding, uint32_t, uint32_t,    \
                                                       Blocks, uint32_t, uint32_t);                                  \
  template PrimResult<void> col_sqdiff_blocked::launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t,  \
                                                          uint32_t, Blocks, uint32_t, uint32_t);                     \
  template PrimResult<void> block_sum_f::launch<F>(Client&, Dim3, Dim3, Binding, Binding, uint32_t, Blocks,          \
                                                   uint32_t, uint32_t);

// These two are the element types other files can link against; a launch with another F would fail
// at link time.
ZORV_KMEANS_INSTANTIATE(float)
ZORV_KMEANS_INSTANTIATE(double)

}  // namespace zorv_kernels::kmeans
