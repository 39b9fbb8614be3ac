/*
 * Computes linear predictions on the device, one value per row of a row-major n × d matrix, and a
 * second operation that combines the rows with targets into one value per feature. Entry points
 * check shapes and 32-bit index ranges before launching, then for_blocks cuts the rows into
 * launches that bind only their own part of the matrix. Prediction picks one of two kernels by
 * feature count and shared memory. The per-feature operation writes d partial values for each row
 * block, then reduces them in a final launch. The host variant wraps prediction with a finiteness
 * test, an upload and a readback.
 */
#include "prims/linear_predict.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/host_parallel.hpp"
#include "device/launch_blocks.hpp"
#include "kernels/linear_predict.hpp"

namespace zorv_prims::linear_predict {

using device_array::ScopedArray;
using runtime::Client;

namespace {

// Rounds up without forming a + b − 1, so it cannot overflow for large a; b must not be zero. For
// example, 130 over 64 gives 2 + 1 = 3.
constexpr uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// The environment is read on the first call and kept for the life of the process, so changing the
// variable later has no effect. call_once makes concurrent first calls agree on one value.
bool force_gather() {
  static std::once_flag once;
  static bool value = false;
  std::call_once(once, [] { value = abflag::env("LR_PREDICT_GATHER").has_value(); });
  return value;
}

// Returns the first failed check, or nullopt when the shapes agree. Both prediction and
// residual_xtr use it, so it leaves out the bias.
template <class F>
std::optional<PrimError> validate_x(size_t x_len, const DeviceArray<F>& coef, size_t n, size_t d) {
  uint64_t nd = 0;
  // The order matters: zero sizes are refused first, and nd is compared with the length only once
  // the product is known not to have wrapped.
  if (n == 0 || d == 0 || __builtin_mul_overflow(uint64_t(n), uint64_t(d), &nd) || nd != x_len)
    return PrimError::ShapeMismatch("x", n, d, x_len);
  if (coef.len != d) return PrimError::DimensionMismatch("n_features", coef.len, d);
  return std::nullopt;
}

template <class F>
std::optional<PrimError> validate(size_t x_len, const DeviceArray<F>& coef, const DeviceArray<F>& bias, size_t n,
                                  size_t d) {
  if (auto e = validate_x(x_len, coef, n, d)) return e;
  // Only an empty bias is refused; a longer array passes this check.
  if (bias.len == 0) return PrimError::Refused("linear_predict", "needs one bias value, got none");
  return std::nullopt;
}

}  // namespace

bool use_shared_predict(size_t d, size_t element_bytes) {
  const bool gather = force_gather();
  // Both ends are included: 24 and 64 features qualify, 23 and 65 do not.
  if (d < 24 || d > 64) return false;
  if (gather) return false;
  // The kernel's shared array holds a fixed number of elements, so its byte size grows with the
  // element type: a device may take this path for float and not for double.
  return element_bytes * zorv_kernels::linear_predict::kSharedElems <= capability::active_max_shared_memory();
}

// Folds a count of blocks into a two-dimensional grid of 64-wide workgroups so that x stays within
// the per-dimension limit. With a limit of 65535, 100000 blocks give y = 2 and x = 50000. The grid
// can exceed the count: 131071 blocks give 43691 × 3 = 131073 workgroups, and callers pass the
// true block count to the kernel as well. A count of 0 still yields one workgroup.
LaunchDims launch_cubes_block(uint32_t nblocks) {
  const uint64_t limit = std::min<uint64_t>(65535, capability::max_workgroups_per_dim());
  const uint64_t t = std::max<uint32_t>(nblocks, 1);
  const uint64_t y = ceil_div(t, limit);
  const uint64_t x = ceil_div(t, y);
  return {{uint32_t(x), uint32_t(y), 1}, {64, 1, 1}};
}

// Half the loop budget, held at 1 or more so that slicing the features always advances. A budget
// of 65535 gives ranges of up to 32767 features.
uint32_t feature_chunk() { return std::max<uint32_t>(1, capability::loop_budget() / 2); }

template <class F>
PrimResult<DeviceArray<F>> linear_predict(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& coef,
                                          const DeviceArray<F>& bias, size_t n, size_t d) {
  if (auto e = validate(x.len, coef, bias, n, d)) return std::unexpected(*e);
  // The kernels index in 32 bits: n·d must fit (it does whenever x fits in
  // one device binding).
  if (uint64_t(n) * d > UINT32_MAX) return std::unexpected(PrimError::GeometryOverflow("linear_predict", n, d));
  // The scoped array owns the output until take() hands it to the caller, so an early error return
  // does not leak the buffer.
  ZORV_TRY(auto out, ScopedArray<F>::empty(pool, n));
  namespace kl = zorv_kernels::linear_predict;
  Client& client = pool.client();
  // The rows in launches of about one launch's budget, d units of work a
  // row: each row's sum is formed alike whichever launch holds it.
  if (use_shared_predict(d, sizeof(F))) {
    // Whole blocks of 64 rows a launch.
    ZORV_CHECK(for_blocks(client,
                          {.kernel = kl::LinearPredictBiasSharedInfo, .elem = runtime::elem_of<F>(), .items = n,
                           .work = per_item(double(d)), .granule = 64},
                          [&](const Block& b) {
                            // Only the last block of 64 can be short: 130 rows make 3 blocks, the
                            // last with 2 rows, which is why the row count is passed along with
                            // nblocks.
                            const uint64_t nblocks = ceil_div(b.count, 64);
                            const LaunchDims g = launch_cubes_block(uint32_t(nblocks));
                            return kl::linear_predict_bias_shared::launch<F>(
                                client, g.count, g.size, x.bind(b.first * d, b.count * d), coef.bind(), bias.bind(),
                                out.bind(b.first, b.count), uint32_t(b.count), uint32_t(d), uint32_t(nblocks));
                          }));
  } else {
    // Each block of rows over consecutive feature ranges of at most
    // feature_chunk() terms, one accumulating launch each (a single launch
    // below the loop budget).
    ZORV_CHECK(for_blocks(client,
                          {.kernel = kl::LinearPredictBiasInfo, .elem = runtime::elem_of<F>(), .items = n,
                           .work = per_item_and_entry(0.0, 1.0), .slices = d, .max_slice = feature_chunk()},
                          [&](const Block& b) {
                            // x and out are bound from the block's first row, so the kernel's row
                            // indices start at 0 in each launch. The feature range stays absolute
                            // within 0..d, because coef is bound whole and d remains the row
                            // stride. With a slice limit of 32767, 70000 features need at least
                            // three launches per row block, each adding to the same outputs.
                            const LaunchDims g =
                                launch_dims_1d_folded(uint32_t(b.count), capability::gather_launch_width());
                            return kl::linear_predict_bias::launch<F>(
                                client, g.count, g.size, x.bind(b.first * d, b.count * d), coef.bind(), bias.bind(),
                                out.bind(b.first, b.count), uint32_t(b.count), uint32_t(d), uint32_t(b.slice_first),
                                uint32_t(b.slice_end()));
                          }));
  }
  return out.take();
}

// Chooses rows per block as 64·q, where a block costs q·p + c against half the loop budget h. For
// h = 32767, d = 100 and n = 1000: c = 2, p = 231, fit = 141, so q = 4, giving 256 rows a block
// and 4 blocks.
ResidualBlocks residual_blocks(uint64_t n, uint64_t d) {
  const uint64_t h = capability::loop_budget() / 2;
  const uint64_t c = ceil_div(d, 64);
  const uint64_t p = d + 65 * c + 1;
  // The h > c test keeps the unsigned subtraction from wrapping.
  const uint64_t fit = h > c ? (h - c) / p : 0;
  // The first term grows q with n so that there are never more than h blocks, which bounds the
  // partials to reduce per feature. The second asks for up to 4 runs of 64 rows when they fit.
  const uint64_t q = std::max<uint64_t>(ceil_div(n, 64 * std::max<uint64_t>(h, 1)), std::min<uint64_t>(4, fit));
  // An empty result tells the caller that no block size fits. With h = 32767 and d = 30000, p is
  // 60486, so even one run is too long.
  if (q == 0 || q * p + c > h) return {};
  const uint64_t rows = 64 * q;
  return {rows, ceil_div(n, rows)};
}

template <class F>
PrimResult<DeviceArray<F>> residual_xtr(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& coef,
                                        const DeviceArray<F>& y, size_t n, size_t d) {
  if (auto e = validate_x(x.len, coef, n, d)) return std::unexpected(*e);
  if (y.len != n) return std::unexpected(PrimError::ShapeMismatch("y", n, 1, y.len));
  if (uint64_t(n) * d > UINT32_MAX) return std::unexpected(PrimError::GeometryOverflow("residual_xtr", n, d));
  const ResidualBlocks b = residual_blocks(n, d);
  if (b.nblocks == 0)
    return std::unexpected(PrimError::Refused("residual_xtr", "cannot fit a run of 64 rows in the loop budget"));
  // The partials are indexed in 32 bits too, so their count needs its own check besides n·d.
  if (b.nblocks * d > UINT32_MAX) return std::unexpected(PrimError::GeometryOverflow("residual_xtr", b.nblocks, d));
  ZORV_TRY(auto partial, ScopedArray<F>::empty(pool, b.nblocks * d));
  ZORV_TRY(auto out, ScopedArray<F>::empty(pool, d));
  // The row blocks in launches of about one launch's budget (each block's
  // partials formed alike whichever launch holds it), every row of a block
  // read twice.
  Client& client = pool.client();
  const uint64_t rpb = b.rows_per_block;
  // Rows covered by nb blocks from block b0, cut at n for the short last block: with n = 1000 and
  // 256 rows a block, block 3 covers 232. b0 must be below nblocks, or the subtraction wraps.
  auto rows_from = [&](uint64_t b0, uint64_t nb) { return std::min<uint64_t>(n - b0 * rpb, nb * rpb); };
  ZORV_CHECK(for_blocks(client,
                        {.kernel = zorv_kernels::linear_predict::LinearResidualXtrInfo,
                         .elem = runtime::elem_of<F>(),
                         .items = b.nblocks,
                         .work = [&](uint64_t b0, uint64_t nb, uint64_t) {
                           return 2.0 * double(rows_from(b0, nb)) * double(d);
                         }},
                        [&](const Block& blk) {
                          // x and y are offset by rows but partial by blocks, so each launch fills
                          // its own d-value slots.
                          const uint64_t r0 = blk.first * rpb, rows = rows_from(blk.first, blk.count);
                          const LaunchDims g = launch_cubes_block(uint32_t(blk.count));
                          return zorv_kernels::linear_predict::linear_residual_xtr::launch<F>(
                              client, g.count, g.size, x.bind(r0 * d, rows * d), coef.bind(), y.bind(r0, rows),
                              partial.bind(blk.first * d, blk.count * d), uint32_t(rows), uint32_t(d),
                              uint32_t(blk.count), uint32_t(rpb));
                        }));
  // The reduction reads the partials of all blocks, so it must come after every block launch; it
  // is spread over the d outputs.
  const LaunchDims r = launch_dims_1d_folded(uint32_t(d), 64);
  ZORV_CHECK(zorv_kernels::linear_predict::linear_xtr_reduce::launch<F>(pool.client(), r.count, r.size,
                                                                        partial.bind(), out.bind(), uint32_t(d),
                                                                        uint32_t(b.nblocks)));
  return out.take();
}

// Returns the predictions with true, or an empty vector with false when x holds a NaN or an
// infinity; in that case nothing is uploaded or launched.
template <class F>
PrimResult<std::pair<std::vector<F>, bool>> linear_predict_from_host(BufferPool& pool, std::span<const F> x,
                                                                     const DeviceArray<F>& coef,
                                                                     const DeviceArray<F>& bias, size_t n, size_t d) {
  if (!zorv_device::host_parallel::all_finite<F>(x)) {
    // Shapes are checked here so that bad sizes still give an error rather than the false flag.
    // Finite input gets the same checks inside linear_predict, after the upload.
    if (auto e = validate(x.size(), coef, bias, n, d)) return std::unexpected(*e);
    return std::pair{std::vector<F>{}, false};
  }
  // The upload goes into a pooled buffer and back to the pool afterwards, on
  // failure too, so repeated predictions do not grow the pool.
  ZORV_TRY(auto dx, ScopedArray<F>::from_host(pool, x));
  ZORV_TRY(auto out, linear_predict(pool, dx.get(), coef, bias, n, d));
  // Counted before the read, so a failed read is counted too.
  pool.readbacks += 1;
  // The read's result is held unchecked until both buffers are back in the pool; returning the
  // error earlier would skip out.release.
  auto host = out.read(pool, "linear_predict");
  dx.take().release(pool);
  out.release(pool);
  if (!host) return std::unexpected(host.error());
  return std::pair{std::move(*host), true};
}

// The template bodies live in this source file, so callers elsewhere can link only against the
// element types instantiated here; a new type needs its own lines for each function.
template PrimResult<DeviceArray<float>> linear_predict<float>(BufferPool&, const DeviceArray<float>&,
                                                              const DeviceArray<float>&, const DeviceArray<float>&,
                                                              size_t, size_t);
template PrimResult<DeviceArray<double>> linear_predict<double>(BufferPool&, const DeviceArray<double>&,
                                                                const DeviceArray<double>&,
                                                                const DeviceArray<double>&, size_t, size_t);
template PrimResult<DeviceArray<float>> residual_xtr<float>(BufferPool&, const DeviceArray<float>&,
                                                            const DeviceArray<float>&, const DeviceArray<float>&,
                                                            size_t, size_t);
template PrimResult<DeviceArray<double>> residual_xtr<double>(BufferPool&, const DeviceArray<double>&,
                                                              const DeviceArray<double>&, const DeviceArray<double>&,
                                                              size_t, size_t);
template PrimResult<std::pair<std::vector<float>, bool>> linear_predict_from_host<float>(BufferPool&,
                                                                                         std::span<const float>,
                                                                                         const DeviceArray<float>&,
                                                                                         const DeviceArray<float>&,
                                                                                         size_t, size_t);
template PrimResult<std::pair<std::vector<double>, bool>> linear_predict_from_host<double>(
    BufferPool&, std::span<const double>, const DeviceArray<double>&, const DeviceArray<double>&, size_t, size_t);

}  // namespace zorv_prims::linear_predict
