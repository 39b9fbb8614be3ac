/*
 * Computes matrices of squared Euclidean distances between rows of two matrices on the device,
 * either by summing feature differences directly or from a matrix product and row norms. The
 * direct path checks arguments, picks a kernel from the device type, shared memory and switches,
 * then launches it over blocks of rows and slices of features. The norm path settles shapes and
 * grids first, then queues the product, the norms, the clamping combine and, on request, an
 * in-place square root. Both end by handing back one result array, and a result taken from the
 * pool returns there when a launch is refused.
 */
#include "prims/distance.hpp"

#include <algorithm>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "prims/gemm.hpp"
#include "device/launch_blocks.hpp"
#include "prims/launch_blocks.hpp"
#include "prims/reduce.hpp"
#include "kernels/distance.hpp"
#include "kernels/elementwise.hpp"
#include "core/checked.hpp"

namespace zorv_prims::distance {

using device_array::ScopedArray;
using runtime::Binding;
using runtime::Client;
using zorv_core::error::panic;
namespace kd = zorv_kernels::distance;
namespace ke = zorv_kernels::elementwise;

namespace {

// Serves as the inclusive bound both for single dimensions and for products of two of them.
constexpr uint64_t kU32Max = 4294967295ull;
// Loop iterations kept in reserve for the fixed loops of an invocation outside
// its feature loop.
constexpr uint64_t kLoopMargin = 64;

// Rounds n / b up without forming n + b - 1, which could wrap for a large n. b must not be zero;
// blocks(33, 16) is 2 + 1 = 3 and blocks(0, 16) is 0.
uint64_t blocks(uint64_t n, uint64_t b) { return n / b + (n % b != 0 ? 1 : 0); }

// The shared checks of both entry points, in their order.
template <class F>
PrimResult<void> check_args(const DeviceArray<F>& x, size_t rows_x, size_t cols, const DeviceArray<F>& y,
                            size_t rows_y, size_t cols_y, const std::optional<DeviceArray<F>>& out) {
  // The products go through product_is because a plain rows * cols could wrap and match the length
  // by accident.
  if (!zorv_core::checked::product_is(rows_x, cols, x.len))
    return std::unexpected(PrimError::ShapeMismatch("x", rows_x, cols, x.len));
  if (!zorv_core::checked::product_is(rows_y, cols_y, y.len))
    return std::unexpected(PrimError::ShapeMismatch("y", rows_y, cols_y, y.len));
  if (cols != cols_y) return std::unexpected(PrimError::DimensionMismatch("cols", cols, cols_y));
  if (out && out->len != rows_x * rows_y)
    return std::unexpected(PrimError::ShapeMismatch("out", rows_x, rows_y, out->len));
  return {};
}

}  // namespace

// Uses the fewest layers per axis that respect the limit and spreads the blocks evenly over them.
// With a limit of 4, blocks_x = 5 needs 2 layers, so nx = 3 and rz = 2; the 6 slots cover the 5
// blocks. An axis of 0 blocks still gets one workgroup.
PrimResult<LaunchDims> folded_grid(uint64_t blocks_x, uint64_t blocks_y, const char* name) {
  const uint64_t limit = std::max<uint64_t>(1, capability::max_workgroups_per_dim());
  const uint64_t nx = std::max<uint64_t>(1, blocks(blocks_x, std::max<uint64_t>(1, blocks(blocks_x, limit))));
  const uint64_t ny = std::max<uint64_t>(1, blocks(blocks_y, std::max<uint64_t>(1, blocks(blocks_y, limit))));
  // The layer count is derived again from nx, since the kernels know only the grid they were
  // launched with and must reach the same rz to decode z.
  const uint64_t rz = std::max<uint64_t>(1, blocks(blocks_x, nx));
  const uint64_t cz = std::max<uint64_t>(1, blocks(blocks_y, ny));
  // Both axes fold into the single z dimension, so their layer counts multiply: 3 layers of x and
  // 2 of y take 6 workgroups in z, and that product has to respect the limit too.
  if (rz * cz > limit) return std::unexpected(PrimError::GeometryOverflow(name, blocks_x, blocks_y));
  return LaunchDims{{uint32_t(nx), uint32_t(ny), uint32_t(rz * cz)}, {16, 16, 1}};
}

namespace {

PrimResult<LaunchDims> folded(uint64_t blocks_x, uint64_t blocks_y) {
  return folded_grid(blocks_x, blocks_y, "distance_direct");
}

// This switch, def_of and launch_direct must agree for each kernel: the shape sizes the blocks,
// the definition sets the launch budget and the launch runs the code.
const kd::KernelShape& shape_of(DirectKernel k) {
  switch (k) {
    case DirectKernel::Untiled: return kd::kUntiledShape;
    case DirectKernel::Tiled: return kd::kTiledShape;
    case DirectKernel::Rb2: return kd::kRb2Shape;
    case DirectKernel::Rb4: return kd::kRb4Shape;
    case DirectKernel::Reg: return kd::kRegShape;
  }
  // Reached only by a value outside the enumerators, since each case returns.
  panic("distance: undefined direct kernel");
}

const runtime::KernelDef& def_of(DirectKernel k) {
  switch (k) {
    case DirectKernel::Untiled: return kd::EuclideanSqDistInfo;
    case DirectKernel::Tiled: return kd::EuclideanSqDistTiledInfo;
    case DirectKernel::Rb2: return kd::EuclideanSqDistRbInfo;
    case DirectKernel::Rb4: return kd::EuclideanSqDistRb4Info;
    case DirectKernel::Reg: return kd::EuclideanSqDistRegInfo;
  }
  panic("distance: undefined direct kernel");
}

// kb and ke_ bound the feature slice of this launch, with ke_ exclusive. Only the register kernel
// takes vec, the number of features per load; the others ignore it.
template <class F>
PrimResult<void> launch_direct(DirectKernel k, Client& c, const LaunchDims& d, const Binding& x, const Binding& y,
                               const Binding& out, uint32_t rx, uint32_t ry, uint32_t cols, uint32_t kb,
                               uint32_t ke_, uint32_t vec) {
  switch (k) {
    case DirectKernel::Reg:
      return kd::euclidean_sq_dist_reg::launch<F>(c, d.count, d.size, x, y, out, rx, ry, cols, kb, ke_, vec);
    case DirectKernel::Untiled: return kd::euclidean_sq_dist::launch<F>(c, d.count, d.size, x, y, out, rx, ry, cols, kb, ke_);
    case DirectKernel::Tiled:
      return kd::euclidean_sq_dist_tiled::launch<F>(c, d.count, d.size, x, y, out, rx, ry, cols, kb, ke_);
    case DirectKernel::Rb2: return kd::euclidean_sq_dist_rb::launch<F>(c, d.count, d.size, x, y, out, rx, ry, cols, kb, ke_);
    case DirectKernel::Rb4:
      return kd::euclidean_sq_dist_rb4::launch<F>(c, d.count, d.size, x, y, out, rx, ry, cols, kb, ke_);
  }
  panic("distance: undefined direct kernel");
}

}  // namespace

// A plain grid that does not consult the device's per-dimension limit, unlike folded_grid. For a =
// 33 and b = 16 it gives 3 x 1 workgroups.
LaunchDims launch_dims_2d(uint32_t a, uint32_t b) {
  return {{std::max(1u, (a + 15u) / 16u), std::max(1u, (b + 15u) / 16u), 1}, {16, 16, 1}};
}

LaunchDims launch_dims_blocked(uint32_t a, uint32_t b, uint32_t block) {
  // A zero block would divide by zero on the next line.
  if (block == 0) panic("launch_dims_blocked: block must be positive");
  return {{std::max(1u, (a + block - 1u) / block), std::max(1u, (b + block - 1u) / block), 1}, {16, 16, 1}};
}

bool untiled_distance_forced() { return abflag::is_on("ZORV_DIST_UNTILED"); }
bool tiled_1x1_forced() { return abflag::is_on("ZORV_DIST_TILED1X1"); }
bool rb2_forced() { return abflag::is_on("ZORV_DIST_RB2"); }
bool shared_tiles_forced() { return abflag::is_on("ZORV_DIST_TILES"); }
bool combine_elems_forced() { return abflag::is_on("ZORV_DIST_COMBINE_ELEMS"); }

namespace {
// Asks the active client, so the kernel choice can be made without a pool or a client argument.
bool cpu_device() { return runtime::active_client().props().kind == runtime::DeviceKind::Cpu; }
}  // namespace

// The switch is read only on a CPU device, because the left operand decides first.
bool combine_rows_selected() { return cpu_device() && !combine_elems_forced(); }

DirectKernel choose_direct_kernel(size_t elem_bytes) {
  // Returns before shared memory is queried, so the limit plays no part in the choice of the
  // register kernel.
  if (cpu_device() && !shared_tiles_forced()) return DirectKernel::Reg;
  const uint64_t shared = capability::active_max_shared_memory();
  auto fits = [&](const kd::KernelShape& s) { return shared >= uint64_t(s.shared_elems) * elem_bytes; };
  // Tests the largest kernel first, so the tier is the highest one that fits. With 16,384 bytes of
  // shared memory, f64 misses the 32,768 bytes of the 4x4 kernel and lands on tier 2, while f32
  // needs only 16,384 there and reaches tier 3.
  const int tier = fits(kd::kRb4Shape) ? 3 : fits(kd::kRb2Shape) ? 2 : fits(kd::kTiledShape) ? 1 : 0;
  // The order of these returns keeps a switch from raising the tier: on tier 1 the next line
  // returns Tiled before ZORV_DIST_RB2 is looked at.
  if (tier == 0 || untiled_distance_forced()) return DirectKernel::Untiled;
  if (tier == 1 || tiled_1x1_forced()) return DirectKernel::Tiled;
  if (tier == 2 || rb2_forced()) return DirectKernel::Rb2;
  return DirectKernel::Rb4;
}

uint64_t direct_slice_features(DirectKernel kernel) {
  const kd::KernelShape& s = shape_of(kernel);
  const uint64_t budget = capability::loop_budget();
  // Guards the unsigned subtraction: a budget of 64 or less would otherwise wrap to a huge value.
  // It yields 0 here, and the max below still grants one chunk so that a launch makes progress.
  const uint64_t avail = budget > kLoopMargin ? budget - kLoopMargin : 0;
  // Divides before multiplying, so only whole chunks count. If 936 iterations were available and a
  // chunk of 4 features took 10, the slice would be 93 * 4 = 372 features.
  return std::max<uint64_t>(1, avail / s.iters_per_chunk) * s.chunk;
}

namespace {

// The direct form after the shared checks, with x given as a binding of
// rows_x × cols elements (a whole array or a row range of one).
template <class F>
PrimResult<DeviceArray<F>> direct_rows(BufferPool& pool, const Binding& xb, size_t rows_x, size_t cols,
                                       const DeviceArray<F>& y, size_t rows_y, std::optional<DeviceArray<F>> out) {
  // These three checks must precede the products below: with each factor under 2^32, a product of
  // two fits in 64 bits and cannot wrap.
  if (rows_x > kU32Max) return std::unexpected(PrimError::PastIndexLimit("rows_x", rows_x));
  if (rows_y > kU32Max) return std::unexpected(PrimError::PastIndexLimit("rows_y", rows_y));
  if (cols > kU32Max) return std::unexpected(PrimError::PastIndexLimit("cols", cols));
  // The kernels index in 32 bits: every flat index must stay below 2^32.
  const uint64_t rx = rows_x, ry = rows_y, nc = cols;
  // A product of exactly 2^32 - 1 passes: 65,535 x 65,537 is accepted, 65,536 x 65,536 is refused.
  if (rx * nc > kU32Max || ry * nc > kU32Max || rx * ry > kU32Max)
    return std::unexpected(PrimError::GeometryOverflow("distance_direct", rows_x, rows_y));

  const DirectKernel kernel = choose_direct_kernel(sizeof(F));
  const kd::KernelShape& s = shape_of(kernel);
  // The grid of one launch over every row, refused before anything is taken.
  auto grid = [&](uint64_t rows) {
    // The untiled kernel has the rows of x on the first grid axis and the rows of y on the second;
    // the other kernels have them the other way round.
    return kernel == DirectKernel::Untiled ? folded(blocks(rows, s.block), blocks(ry, s.block))
                                           : folded(blocks(ry, s.block), blocks(rows, s.block));
  };
  // Checking all rows at once also covers the blocks launched later, since fewer rows never need
  // more layers.
  ZORV_CHECK(grid(rx));

  DeviceArray<F> result;
  const bool given = out.has_value();
  if (given) {
    result = std::move(*out);
  } else {
    // The product cannot wrap here, as it was bounded above.
    ZORV_TRY(result, DeviceArray<F>::empty(pool, rows_x * rows_y));
  }
  // Feature slices within the loop budget; an empty result needs only one
  // launch, whatever the number of features.
  const uint64_t loop_slice = direct_slice_features(kernel);
  const uint64_t last = rx * ry == 0 ? std::min<uint64_t>(nc, loop_slice) : nc;
  // Four features per load where every row starts on a multiple of 4 (a
  // block of rows starts on one too, its offset moved by whole rows).
  const uint32_t vec = kernel == DirectKernel::Reg && nc % 4 == 0 && xb.offset % 4 == 0 ? 4 : 1;
  // The rows of x in blocks of whole workgroups within the kernel's launch
  // budget, each block over the feature slices (whole chunks of the kernel's
  // feature loop, cut shorter than the loop budget's only where a
  // workgroup's rows over them would take far past the launch budget).
  // Every entry is summed as in one launch.
  Client& c = pool.client();
  // The cost depends on how many rows and features a launch covers, not on where the block starts,
  // so the first argument is unused.
  auto work = [ry](uint64_t, uint64_t count, uint64_t features) { return double(count) * kd::pair_work(ry, features); };
  // launch_when_empty matters for zero columns: the matrix still has entries, and nothing else in
  // this function writes their zeros.
  const zorv_device::BlockPlan plan{.kernel = def_of(kernel),
                                    .elem = runtime::elem_of<F>(),
                                    .items = rx,
                                    .work = work,
                                    .granule = s.block,
                                    .slices = last,
                                    .slice_granule = s.chunk,
                                    .max_slice = loop_slice,
                                    .launch_when_empty = true};
  const PrimResult<void> r = zorv_device::for_blocks(c, plan, [&](const zorv_device::Block& b) -> PrimResult<void> {
    // A failure here leaves only the lambda and comes back as r, so the release of a pooled result
    // below is still reached.
    ZORV_TRY(const LaunchDims dims, grid(b.count));
    // The kernel numbers rows from 0 within its block, so x and the result are shifted by whole
    // rows while y stays whole. With first = 32, nc = 10 and ry = 100, x starts 320 elements
    // further on and the result at element 3,200. The result binding is the same for each feature
    // slice of a block, so partial sums carry over from one slice to the next.
    const Binding xs{xb.buffer, xb.offset + b.first * nc, b.count * nc};
    return launch_direct<F>(kernel, c, dims, xs, y.bind(), result.bind(b.first * ry, b.count * ry), uint32_t(b.count),
                            uint32_t(ry), uint32_t(nc), uint32_t(b.slice_first), uint32_t(b.slice_end()), vec);
  });
  if (!r) {
    // A refused launch (the device's limits, or a request to stop): a
    // pooled result goes back, a given one is dropped.
    if (!given) result.release(pool);
    return std::unexpected(r.error());
  }
  return result;
}

}  // namespace

template <class F>
PrimResult<DeviceArray<F>> distance_direct(BufferPool& pool, const DeviceArray<F>& x, size_t rows_x, size_t cols,
                                           const DeviceArray<F>& y, size_t rows_y, size_t cols_y,
                                           std::optional<DeviceArray<F>> out) {
  // Runs while out is still held by this function, so a failed check drops the given array and
  // touches no pool.
  ZORV_CHECK(check_args(x, rows_x, cols, y, rows_y, cols_y, out));
  return direct_rows<F>(pool, x.bind(), rows_x, cols, y, rows_y, std::move(out));
}

template <class F>
PrimResult<DeviceArray<F>> distance_direct_rows(BufferPool& pool, const DeviceArray<F>& x, size_t row0,
                                                size_t rows_x, size_t cols, const DeviceArray<F>& y, size_t rows_y,
                                                size_t cols_y, std::optional<DeviceArray<F>> out) {
  // first, count and end are in elements, not rows: row0 = 100, rows_x = 50 and cols = 8 give 800,
  // 400 and 1,200, and x must hold at least 1,200. The builtins report wrapping, so a huge row0
  // cannot pass as a small end.
  uint64_t first = 0, count = 0, end = 0;
  if (__builtin_mul_overflow(uint64_t(row0), uint64_t(cols), &first) ||
      __builtin_mul_overflow(uint64_t(rows_x), uint64_t(cols), &count) ||
      __builtin_add_overflow(first, count, &end) || end > x.len)
    return std::unexpected(PrimError::ShapeMismatch("x", row0 + rows_x, cols, x.len));
  // The remaining checks are repeated instead of calling check_args, which demands that x hold
  // exactly rows_x * cols elements and would reject a view of a longer array.
  if (!zorv_core::checked::product_is(rows_y, cols_y, y.len))
    return std::unexpected(PrimError::ShapeMismatch("y", rows_y, cols_y, y.len));
  if (cols != cols_y) return std::unexpected(PrimError::DimensionMismatch("cols", cols, cols_y));
  if (out && out->len != rows_x * rows_y)
    return std::unexpected(PrimError::ShapeMismatch("out", rows_x, rows_y, out->len));
  // Bounds only the start of the view; the size of the view itself is bounded in direct_rows.
  if (first > kU32Max) return std::unexpected(PrimError::GeometryOverflow("distance_direct", row0, cols));
  return direct_rows<F>(pool, x.bind(first, count), rows_x, cols, y, rows_y, std::move(out));
}

template <class F>
PrimResult<void> combine_norm_form(Client& c, const Binding& xy, const Binding& xn, const Binding& yn,
                                   const Binding& out, uint64_t rows_x, uint64_t rows_y, bool rows_form) {
  // Blocks of rows of x within the combine's launch budget, its work its
  // invocations: an entry each, or eight in the row form.
  auto at = [](const Binding& b, uint64_t offset, uint64_t len) { return Binding{b.buffer, b.offset + offset, len}; };
  // The work is kept in floating point, so 100 columns in the row form count as 12.5 invocations
  // per row without rounding. The kernel named here must be the one launched below, as its budget
  // sets the block size.
  const zorv_device::BlockPlan plan{.kernel = rows_form ? ke::DistCombineClampRowsInfo : ke::DistCombineClampInfo,
                                    .elem = runtime::elem_of<F>(),
                                    .items = rows_x,
                                    .work = zorv_device::per_item(rows_form ? double(rows_y) / 8 : double(rows_y)),
                                    .granule = 16};
  return zorv_device::for_blocks(c, plan, [&](const zorv_device::Block& b) -> PrimResult<void> {
    const uint64_t r0 = b.first, nb = b.count;
    // The product, the norms of x and the output move with the block, while yn is passed whole
    // because each row needs all of it. For r0 = 16, nb = 16 and rows_y = 100, the product and
    // output start at element 1,600 and the norms at 16. The offsets add to those of the incoming
    // bindings, which may themselves be views.
    const Binding xyb = at(xy, r0 * rows_y, nb * rows_y), xnb = at(xn, r0, nb);
    const Binding ob = at(out, r0 * rows_y, nb * rows_y);
    if (rows_form) {
      ZORV_TRY(LaunchDims g, ke::dist_combine_clamp_rows::dims(nb, rows_y));
      return ke::dist_combine_clamp_rows::launch<F>(c, g.count, g.size, xyb, xnb, yn, ob, uint32_t(nb),
                                                    uint32_t(rows_y));
    }
    ZORV_TRY(LaunchDims g, ke::dist_combine_clamp::dims(nb, rows_y));
    return ke::dist_combine_clamp::launch<F>(c, g.count, g.size, xyb, xnb, yn, ob, uint32_t(nb), uint32_t(rows_y));
  });
}

template <class F>
PrimResult<DeviceArray<F>> distance_with_ynorm(BufferPool& pool, const DeviceArray<F>& x, size_t rows_x, size_t cols,
                                               const DeviceArray<F>& y, size_t rows_y, size_t cols_y, bool sqrt,
                                               std::optional<DeviceArray<F>> out, const DeviceArray<F>* ynorm) {
  ZORV_CHECK(check_args(x, rows_x, cols, y, rows_y, cols_y, out));
  // A null ynorm means the norms of y are computed below; a given one is only read.
  if (ynorm && ynorm->len != rows_y) return std::unexpected(PrimError::ShapeMismatch("ynorm", rows_y, 1, ynorm->len));
  // Geometry and the row reductions' shape rules are settled before anything
  // is launched, so a failing call leaves nothing queued (a block's grid is
  // never larger than the whole one's).
  const bool rows_combine = combine_rows_selected();
  // The same rows_combine value goes to combine_norm_form later, so the grid checked here belongs
  // to the kernel that runs.
  if (auto g = rows_combine ? ke::dist_combine_clamp_rows::dims(rows_x, rows_y)
                            : ke::dist_combine_clamp::dims(rows_x, rows_y);
      !g)
    return std::unexpected(g.error());
  if (sqrt)
    if (auto g = ke::map_dims(uint64_t(rows_x) * rows_y, "sqrt_elem"); !g) return std::unexpected(g.error());
  // Empty shapes are refused here because the row reduction comes after the product, and its own
  // refusal would leave the product already queued.
  if (rows_x == 0 || cols == 0) return std::unexpected(PrimError::ShapeMismatch("input", rows_x, cols, x.len));
  if (!ynorm && rows_y == 0) return std::unexpected(PrimError::ShapeMismatch("input", rows_y, cols, y.len));

  // The final true transposes y, whose dimensions are therefore given as cols x rows_y. Entry (i,
  // j) of the product is the dot product of row i of x and row j of y.
  ZORV_TRY(auto xy_raw, gemm::gemm<F>(pool, x, rows_x, cols, y, cols, rows_y, false, true));
  // Scoped ownership gives the product back to the pool on each early return below as well as at
  // the end.
  ScopedArray<F> xy(pool, std::move(xy_raw));
  auto norms = [&](const DeviceArray<F>& a, size_t rows) -> PrimResult<ScopedArray<F>> {
    ZORV_TRY(auto r, reduce::row_reduce<F>(pool, a, rows, cols, reduce::kOpSumSq, 1));
    // row_reduce can answer with an empty optional; for this call that counts as a broken
    // invariant, not as an error to report.
    if (!r) panic("shared path is never plane-gated to None");
    return ScopedArray<F>(pool, std::move(*r));
  };
  ZORV_TRY(auto xn, norms(x, rows_x));
  // Declared outside the branch so that computed norms outlive it: yn_bind refers to their buffer
  // until the combine has been launched.
  std::optional<ScopedArray<F>> yn_own;
  if (!ynorm) {
    ZORV_TRY(auto yn, norms(y, rows_y));
    yn_own.emplace(std::move(yn));
  }
  const Binding yn_bind = ynorm ? ynorm->bind() : yn_own->bind();

  DeviceArray<F> result;
  if (out) {
    result = std::move(*out);
  } else {
    // The result is taken last, so a failure in the product or the norms has no pooled result to
    // give back.
    ZORV_TRY(result, DeviceArray<F>::empty(pool, rows_x * rows_y));
  }
  Client& c = pool.client();
  auto r = combine_norm_form<F>(c, xy.bind(), xn.bind(), yn_bind, result.bind(), rows_x, rows_y, rows_combine);
  // Runs only after a successful combine, reading and writing the same range. The combine's clamp
  // has to come first: a rounding result such as -1e-7 becomes 0 there, whereas its square root
  // would be NaN.
  if (r && sqrt)
    r = launch_blocks::for_map_blocks(c, ke::SqrtElemInfo, runtime::elem_of<F>(), uint64_t(rows_x) * rows_y, "sqrt_elem",
                                      [&](uint64_t b, uint64_t count, const LaunchDims& g) {
                                        return ke::sqrt_elem::launch<F>(c, g.count, g.size, result.bind(b, count),
                                                                        result.bind(b, count));
                                      });
  if (!r) {
    // Moving from *out leaves the optional engaged, so it still tells a caller's array, which is
    // dropped, from a pooled one, which is released.
    if (!out) result.release(pool);
    return std::unexpected(r.error());
  }
  return result;
}

// The template bodies are defined only in this source file, so callers elsewhere link against
// these explicit instantiations. A changed signature must be changed here too.
#define ZORV_DIST_INST(F)                                                                                        \
  template PrimResult<void> combine_norm_form<F>(Client&, const Binding&, const Binding&, const Binding&,        \
                                                 const Binding&, uint64_t, uint64_t, bool);                      \
  template PrimResult<DeviceArray<F>> distance_direct<F>(BufferPool&, const DeviceArray<F>&, size_t, size_t,   \
                                                         const DeviceArray<F>&, size_t, size_t,                \
                                                         std::optional<DeviceArray<F>>);                       \
  template PrimResult<DeviceArray<F>> distance_direct_rows<F>(BufferPool&, const DeviceArray<F>&, size_t, size_t, \
                                                              size_t, const DeviceArray<F>&, size_t, size_t,     \
                                                              std::optional<DeviceArray<F>>);                   \
  template PrimResult<DeviceArray<F>> distance_with_ynorm<F>(BufferPool&, const DeviceArray<F>&, size_t, size_t, \
                                                             const DeviceArray<F>&, size_t, size_t, bool,        \
                                                             std::optional<DeviceArray<F>>, const DeviceArray<F>*);
// Another element type needs its own line here, or its callers fail to link.
ZORV_DIST_INST(float)
ZORV_DIST_INST(double)
#undef ZORV_DIST_INST

}  // namespace zorv_prims::distance
