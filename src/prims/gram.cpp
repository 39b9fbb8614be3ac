/*
 * Forms XᵀX and Xᵀy by cutting the rows into blocks, letting one workgroup sum each block into its
 * own slice of a scratch buffer, and adding the slices in a final launch. The same `Blocks` value
 * sizes the scratch, plans the launches and drives the reduction, so these must agree. Plain sums
 * fall back to two matrix products when the matrix is too wide or its blocks too long; the f64 and
 * float-pair sums share one driver, templated on a carry type, and refuse instead. That driver can
 * first run a pass for the means, which the main pass takes off. Scratch is released only after
 * the launches that use it are queued.
 */
#include "prims/gram.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/launch_blocks.hpp"
#include "prims/gemm.hpp"
#include "kernels/gram.hpp"

namespace zorv_prims::gram {

using device_array::ScopedArray;
using runtime::Client;
using runtime::KernelDef;

namespace {
// Counted in values, not bytes: a full pgram is 32 MiB of f32, and 64 MiB as f64 or as float
// pairs.
constexpr uint64_t kPartialCap = 8388608;  // elements of pgram at most
// Adds the remainder test instead of computing a + b − 1, which could wrap for large a; b must not
// be 0.
constexpr uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// The plan of a block kernel's launches: whole row blocks of `blk` (one
// workgroup each) in launches of about one launch's budget of `kernel`,
// `work_per_row` units a row. Every block kernel reads its rows and writes
// its slice relative to the bindings, so a block's sums are the same
// whichever launch holds it.
zorv_device::BlockPlan row_block_plan(const KernelDef& kernel, const Blocks& blk, uint64_t n, double work_per_row) {
  // Copied out so that the lambda holds plain values and does not depend on `blk` outliving the
  // plan.
  const uint64_t rpb = blk.rows_per_block;
  return {.kernel = kernel,
          .elem = runtime::ElemType::F32,
          .items = blk.nblocks,
          .work = [=](uint64_t b0, uint64_t nb, uint64_t) {
            // The last block may be short, so the row count is clipped at n: with n = 1027 and 206
            // rows per block, block 4 starts at row 824 and is charged for 203 rows.
            return double(std::min<uint64_t>(n - b0 * rpb, nb * rpb)) * work_per_row;
          }};
}

// The rows [r0, r0 + rows) of a launch of the row blocks of `b`.
struct BlockRows {
  uint64_t r0, rows;
};
// The subtraction cannot wrap for blocks of the plan: nblocks is ceil(n / rows_per_block), so each
// block starts below n.
BlockRows rows_of(const zorv_device::Block& b, const Blocks& blk, uint64_t n) {
  const uint64_t r0 = b.first * blk.rows_per_block;
  return {r0, std::min<uint64_t>(n - r0, b.count * blk.rows_per_block)};
}

}  // namespace

// Only gram_xty asks this; the f64 and pair sums have no product path to switch to and go by their
// own availability tests. d = 64 gives 4,096 and still takes the blocks, d = 65 gives 4,225 and
// does not.
bool use_shared_gram(size_t d_squared) {
  if (abflag::var("LR_GRAM_GEMM")) return false;
  return d_squared <= 4096;
}

// Rounding y up first keeps x within the limit. With a limit of 65,535, 70,001 blocks give y = 2
// and x = 35,001, a grid of 70,002 with one surplus workgroup.
LaunchDims launch_cubes_64(uint32_t nblocks) {
  const uint64_t limit = std::min<uint64_t>(65535, capability::max_workgroups_per_dim());
  const uint64_t b = std::max<uint32_t>(nblocks, 1);
  const uint64_t y = ceil_div(b, limit);
  const uint64_t x = ceil_div(b, y);
  return {{uint32_t(x), uint32_t(y), 1}, {64, 1, 1}};
}

// n must be at least 1, since n = 0 makes the target 0 and the next division fails; callers check
// this first.
Blocks gram_blocks(uint64_t n, uint64_t d) {
  const uint64_t dd = std::max<uint64_t>(d * d, 1);
  const uint64_t cap = dd > kPartialCap ? 0 : kPartialCap / dd;
  // Every invocation of the reduction adds nblocks partials twice over, so
  // nblocks stays within a quarter of the device's per-invocation loop budget.
  const uint64_t budget_cap = std::max<uint64_t>(1, capability::loop_budget() / 4);
  // For n = 1,000,000 and d = 64, 256-row blocks would need 3,907 of them, but the partials cap
  // allows 8,388,608 / 4,096 = 2,048, so that is the target unless the loop budget is tighter. The
  // floor of 64 matters only once d² passes 131,072, far wider than the block path takes.
  const uint64_t target =
      std::min<uint64_t>({ceil_div(n, 256), std::max<uint64_t>(cap, 64), budget_cap});
  Blocks b;
  b.rows_per_block = ceil_div(n, target);
  // Recomputed because rounding the rows up can leave fewer blocks than the target: in the same
  // example 489 rows per block need 2,045 blocks, not 2,048. Using the target itself would leave
  // trailing blocks that start past row n.
  b.nblocks = ceil_div(n, b.rows_per_block);
  return b;
}

// At d = 64 a row costs 64 + 3 = 67, so blocks of 256 rows need 256 · 67 + 134 = 17,286
// iterations, which must fit in half the budget.
bool block_within_budget(uint64_t rows_per_block, uint64_t d) {
  const uint64_t per_row = (d * d + 63) / 64 + 3;
  return rows_per_block * per_row + 2 * per_row <= capability::loop_budget() / 2;
}

// Validates the shapes, picks the block or product path, and returns the Gram matrix first and the
// cross-product second. Both paths give the same shapes, so callers need not know which one ran.
template <class F>
PrimResult<std::pair<DeviceArray<F>, DeviceArray<F>>> gram_xty(BufferPool& pool, const DeviceArray<F>& x,
                                                               const DeviceArray<F>& y, size_t n, size_t d) {
  // The overflow test comes before the length comparison, so a wrapped n·d can never match x.len
  // by chance.
  uint64_t nd = 0;
  if (n == 0 || d == 0 || __builtin_mul_overflow(uint64_t(n), uint64_t(d), &nd) || nd != x.len)
    return std::unexpected(PrimError::ShapeMismatch("x", n, d, x.len));
  if (y.len != n) return std::unexpected(PrimError::ShapeMismatch("y", n, 1, y.len));

  if (!use_shared_gram(size_t(d) * d)) {
    // x is stored n × d, so reading it transposed as the left operand makes op(A) d × n: m = d and
    // the shared dimension is n. y serves as an n × 1 matrix, giving a d × 1 result.
    ZORV_TRY(auto g, gemm::gemm<F>(pool, x, d, n, x, n, d, true, false));
    ZORV_TRY(auto xy, gemm::gemm<F>(pool, x, d, n, y, n, 1, true, false));
    return std::pair{std::move(g), std::move(xy)};
  }

  // The kernels index in 32 bits: n·d must fit (it does whenever x fits in
  // one binding); the partial buffers hold at most 8,388,608 elements.
  if (nd > UINT32_MAX) return std::unexpected(PrimError::GeometryOverflow("gram_xty", n, d));
  // d is at most 64 from here on, so dd is at most 4,096 and the partial buffers stay within
  // kPartialCap.
  const Blocks blk = gram_blocks(n, d);
  const uint64_t dd = uint64_t(d) * d;
  // Rows so long per block that one invocation of the block kernel would run
  // past half the loop budget (each row costs it ceil(d² / 64) + 3 loop
  // iterations) go through the product path, which splits its own loops.
  if (!block_within_budget(blk.rows_per_block, d)) {
    ZORV_TRY(auto g, gemm::gemm<F>(pool, x, d, n, x, n, d, true, false));
    ZORV_TRY(auto xy, gemm::gemm<F>(pool, x, d, n, y, n, 1, true, false));
    return std::pair{std::move(g), std::move(xy)};
  }
  ZORV_TRY(auto pgram, ScopedArray<F>::empty(pool, blk.nblocks * dd));
  ZORV_TRY(auto pxty, ScopedArray<F>::empty(pool, blk.nblocks * d));
  ZORV_TRY(auto gram, ScopedArray<F>::empty(pool, dd));
  ZORV_TRY(auto xty, ScopedArray<F>::empty(pool, d));
  zorv_device::BlockPlan plan = row_block_plan(zorv_kernels::gram::GramXtySharedInfo, blk, n, double(dd + d));
  // row_block_plan fills in F32; the plan has to carry the element type really launched, which is
  // f64 when F is double.
  plan.elem = runtime::elem_of<F>();
  // Each launch binds only its own rows and its own blocks' slices of the partials, so the kernel
  // counts from zero while the slices of different launches stay disjoint. The reduction later
  // finds block i at i · dd in pgram and i · d in pxty.
  ZORV_CHECK(zorv_device::for_blocks(pool.client(), plan, [&](const zorv_device::Block& b) {
    const auto [r0, rows] = rows_of(b, blk, n);
    const LaunchDims g = launch_cubes_64(uint32_t(b.count));
    return zorv_kernels::gram::gram_xty_shared::launch<F>(
        pool.client(), g.count, g.size, x.bind(r0 * d, rows * d), y.bind(r0, rows),
        pgram.bind(b.first * dd, b.count * dd), pxty.bind(b.first * d, b.count * d), uint32_t(rows), uint32_t(d),
        uint32_t(b.count), uint32_t(blk.rows_per_block));
  }));
  // Binds the partials of all blocks, so it must be queued after every block launch. The grid is
  // sized by the dd Gram entries, which also covers the d entries of Xᵀy because d ≤ d².
  const LaunchDims r = launch_dims_1d(uint32_t(dd), capability::gather_launch_width());
  ZORV_CHECK(zorv_kernels::gram::gram_xty_reduce_partials::launch<F>(pool.client(), r.count, r.size, pgram.bind(),
                                                                     pxty.bind(), gram.bind(), xty.bind(),
                                                                     uint32_t(d), uint32_t(blk.nblocks)));
  // The scratch goes back to the pool at once, pgram first; a later user of
  // those buffers runs after both launches (submission order).
  pgram.take().release(pool);
  pxty.take().release(pool);
  return std::pair{gram.take(), xty.take()};
}

// The zero and width tests must precede gram_blocks, which divides by a count derived from n. The
// 32-bit bound on n·d also makes the later uint32_t casts of n, row counts and block counts
// lossless.
bool pair_available(size_t n, size_t d) {
  if (n == 0 || d == 0 || d > 64) return false;
  uint64_t nd = 0;
  if (__builtin_mul_overflow(uint64_t(n), uint64_t(d), &nd) || nd > UINT32_MAX) return false;
  return block_within_budget(gram_blocks(n, d).rows_per_block, d);
}

bool wide_available(size_t n, size_t d) {
  return capability::feature_enabled(capability::kKindF64) && pair_available(n, d);
}

namespace {

namespace kg = zorv_kernels::gram;

// The kernels and storage of one way of carrying the sums: T the element
// type of the sum arrays, W the elements per value.
struct WideCarry {
  using T = double;
  static constexpr size_t W = 1;
  static constexpr const char* kPrim = "gram_xty_wide";
  static constexpr const KernelDef& kColsum = kg::GramColsumWideInfo;
  static constexpr const KernelDef& kPartials = kg::GramXtySharedWideInfo;
  static constexpr const char* kNeeds = "needs 64-bit floats on the device, at most 64 columns and blocks within "
                                        "the loop budget";
  static bool available(size_t n, size_t d) { return wide_available(n, d); }
  // These forwarders give differently named kernels one common name, so carried_sums can be
  // written once for both carries.
  template <class... A>
  static PrimResult<void> colsum(A&&... a) { return kg::gram_colsum_wide::launch(std::forward<A>(a)...); }
  template <class... A>
  static PrimResult<void> mean(A&&... a) { return kg::gram_mean_wide::launch(std::forward<A>(a)...); }
  template <class... A>
  static PrimResult<void> partials(A&&... a) { return kg::gram_xty_shared_wide::launch(std::forward<A>(a)...); }
  // Doubles add as ordinary elements, so this reuses the reduction of gram_xty.
  template <class... A>
  static PrimResult<void> reduce(A&&... a) { return kg::gram_xty_reduce_partials::launch<double>(std::forward<A>(a)...); }
};

// Offers the same members as WideCarry; carried_sums relies on the two matching.
struct PairCarry {
  using T = float;
  // Each value takes two adjacent floats, hi then lo, so every buffer length and slice offset is
  // multiplied by this.
  static constexpr size_t W = 2;
  static constexpr const char* kPrim = "gram_xty_pair";
  static constexpr const KernelDef& kColsum = kg::GramColsumPairInfo;
  static constexpr const KernelDef& kPartials = kg::GramXtySharedPairInfo;
  static constexpr const char* kNeeds = "needs at most 64 columns and blocks within the loop budget";
  static bool available(size_t n, size_t d) { return pair_available(n, d); }
  template <class... A>
  static PrimResult<void> colsum(A&&... a) { return kg::gram_colsum_pair::launch(std::forward<A>(a)...); }
  template <class... A>
  static PrimResult<void> mean(A&&... a) { return kg::gram_mean_pair::launch(std::forward<A>(a)...); }
  template <class... A>
  static PrimResult<void> partials(A&&... a) { return kg::gram_xty_shared_pair::launch(std::forward<A>(a)...); }
  // A separate kernel is needed because the two floats of a pair must be summed as one value, not
  // as independent elements.
  template <class... A>
  static PrimResult<void> reduce(A&&... a) { return kg::gram_reduce_pair::launch(std::forward<A>(a)...); }
};

// Lengths in elements of T are d²·W for gram, d·W for xty and (d + 1)·W for means.
template <class C>
struct Sums {
  DeviceArray<typename C::T> gram, xty, means;
};

// Runs an optional mean pass, then the block pass, then the reduction, all over the same row
// blocks. Availability is tested after the shapes and before any array is acquired, so a refusal
// costs nothing.
template <class C>
PrimResult<Sums<C>> carried_sums(BufferPool& pool, const DeviceArray<float>& x, const DeviceArray<float>& y,
                                 size_t n, size_t d, bool centre) {
  using T = typename C::T;
  constexpr size_t W = C::W;
  uint64_t nd = 0;
  if (n == 0 || d == 0 || __builtin_mul_overflow(uint64_t(n), uint64_t(d), &nd) || nd != x.len)
    return std::unexpected(PrimError::ShapeMismatch("x", n, d, x.len));
  if (y.len != n) return std::unexpected(PrimError::ShapeMismatch("y", n, 1, y.len));
  if (!C::available(n, d)) return std::unexpected(PrimError::Refused(C::kPrim, C::kNeeds));

  const Blocks blk = gram_blocks(n, d);
  const uint64_t dd = uint64_t(d) * d;
  const uint32_t rpb = uint32_t(blk.rows_per_block);
  // Filled by exactly one of the two branches below, so the later dereferences always find an
  // array.
  std::optional<ScopedArray<T>> means;
  if (centre) {
    // Each block keeps d + 1 sums: one per column of x and a last one for y.
    ZORV_TRY(auto psum, ScopedArray<T>::empty(pool, blk.nblocks * (d + 1) * W));
    ZORV_TRY(auto m, ScopedArray<T>::empty(pool, (d + 1) * W));
    const uint64_t ps = (d + 1) * W;
    ZORV_CHECK(zorv_device::for_blocks(
        pool.client(), row_block_plan(C::kColsum, blk, n, double(d + 1)), [&](const zorv_device::Block& b) {
          const auto [r0, rows] = rows_of(b, blk, n);
          const LaunchDims g = launch_cubes_64(uint32_t(b.count));
          return C::colsum(pool.client(), g.count, g.size, x.bind(r0 * d, rows * d), y.bind(r0, rows),
                           psum.bind(b.first * ps, b.count * ps), uint32_t(rows), uint32_t(d), uint32_t(b.count), rpb);
        }));
    const LaunchDims r = launch_dims_1d(uint32_t(d + 1), 64);
    ZORV_CHECK(C::mean(pool.client(), r.count, r.size, psum.bind(), m.bind(), uint32_t(n), uint32_t(d),
                       uint32_t(blk.nblocks)));
    // The mean launch is already queued, so psum can be reused before the larger partial buffers
    // are acquired.
    psum.take().release(pool);
    means.emplace(std::move(m));
  } else {
    // The block kernel takes a means binding either way; zeros leave the data unchanged, so no
    // second kernel is needed for uncentred sums.
    const std::vector<T> zeros((d + 1) * W, T(0));
    ZORV_TRY(auto m, ScopedArray<T>::from_host(pool, std::span<const T>(zeros)));
    means.emplace(std::move(m));
  }
  ZORV_TRY(auto pgram, ScopedArray<T>::empty(pool, blk.nblocks * dd * W));
  ZORV_TRY(auto pxty, ScopedArray<T>::empty(pool, blk.nblocks * d * W));
  ZORV_TRY(auto gram, ScopedArray<T>::empty(pool, dd * W));
  ZORV_TRY(auto xty, ScopedArray<T>::empty(pool, d * W));
  // Every launch gets the whole means array, while rows and partials are cut to its blocks. The x
  // and y slices carry no factor W because the inputs are plain floats; only the sums are widened.
  ZORV_CHECK(zorv_device::for_blocks(
      pool.client(), row_block_plan(C::kPartials, blk, n, double(dd + d)), [&](const zorv_device::Block& b) {
        const auto [r0, rows] = rows_of(b, blk, n);
        const LaunchDims g = launch_cubes_64(uint32_t(b.count));
        return C::partials(pool.client(), g.count, g.size, x.bind(r0 * d, rows * d), y.bind(r0, rows), means->bind(),
                           pgram.bind(b.first * dd * W, b.count * dd * W), pxty.bind(b.first * d * W, b.count * d * W),
                           uint32_t(rows), uint32_t(d), uint32_t(b.count), rpb);
      }));
  // Counts values, not elements: with pairs it is still dd, although gram holds 2·dd floats.
  const LaunchDims r = launch_dims_1d(uint32_t(dd), capability::gather_launch_width());
  ZORV_CHECK(C::reduce(pool.client(), r.count, r.size, pgram.bind(), pxty.bind(), gram.bind(), xty.bind(),
                       uint32_t(d), uint32_t(blk.nblocks)));
  // The scratch goes back to the pool at once; later users run after these
  // launches (submission order).
  pgram.take().release(pool);
  pxty.take().release(pool);
  // The means are returned without centring too, as zeros, so the result has the same shape either
  // way.
  return Sums<C>{gram.take(), xty.take(), means->take()};
}

}  // namespace

PrimResult<WideSums> gram_xty_wide(BufferPool& pool, const DeviceArray<float>& x, const DeviceArray<float>& y,
                                   size_t n, size_t d, bool centre) {
  ZORV_TRY(auto s, carried_sums<WideCarry>(pool, x, y, n, d, centre));
  return WideSums{std::move(s.gram), std::move(s.xty), std::move(s.means)};
}

PrimResult<PairSums> gram_xty_pair(BufferPool& pool, const DeviceArray<float>& x, const DeviceArray<float>& y,
                                   size_t n, size_t d, bool centre) {
  ZORV_TRY(auto s, carried_sums<PairCarry>(pool, x, y, n, d, centre));
  return PairSums{std::move(s.gram), std::move(s.xty), std::move(s.means)};
}

// The template body is defined in this source file, so other files can link only against the
// element types instantiated here.
template PrimResult<std::pair<DeviceArray<float>, DeviceArray<float>>> gram_xty<float>(BufferPool&,
                                                                                       const DeviceArray<float>&,
                                                                                       const DeviceArray<float>&,
                                                                                       size_t, size_t);
template PrimResult<std::pair<DeviceArray<double>, DeviceArray<double>>> gram_xty<double>(BufferPool&,
                                                                                          const DeviceArray<double>&,
                                                                                          const DeviceArray<double>&,
                                                                                          size_t, size_t);

}  // namespace zorv_prims::gram
