/*
 * Selects k values and their u32 indices from each row of a row-major rows × cols device matrix,
 * with an optional square root of the selected values. The public entry points validate the shape
 * first and then let choose_kernel pick one of four kernels from cols, k, the device's loop budget
 * and the test switches. Three of them give each row a workgroup of its own; the fourth cuts rows
 * into strips and merges the strips' candidates level by level. Every launch covers a block of
 * rows and sees its slices of the inputs and outputs. Roots are taken last, in place, on the
 * selected values alone.
 */
#include "prims/topk.hpp"

#include <algorithm>
#include <bit>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/runtime.hpp"
#include "kernels/elementwise.hpp"
#include "prims/distance.hpp"
#include "device/launch_blocks.hpp"
#include "prims/launch_blocks.hpp"

namespace zorv_prims::topk {

using device_array::ScopedArray;
using runtime::Dim3;
using zorv_core::error::PrimError;
namespace tk = zorv_kernels::topk;

namespace {
constexpr uint64_t kU32Max = 4294967295ull;

// Iterations kept in reserve below the device's budget.
uint64_t usable_budget(uint64_t budget) { return budget > 128 ? budget - 64 : std::max<uint64_t>(budget / 2, 1); }

// Exact only for a power of two, which the workgroup sizes passed here are (bit_floor, or 1): 256
// has eight trailing zeros and gives 8. A zero argument would give 32.
uint32_t log2_pow2(uint32_t p) { return uint32_t(std::countr_zero(p)); }

// Invocations per workgroup of the row-strip kernels.
constexpr uint32_t kRowsGroup = 64;
// Invocations a row-strip selection wants in flight: 256 for each of eight
// threads, which keeps common core counts busy. A fixed number, not the
// host's thread count, so that a row's strips follow from the selection's
// shape alone.
constexpr uint64_t kRowsItems = 2048;
// Shortest strip worth an invocation of its own.
constexpr uint64_t kRowsMinStrip = 256;

// Strips are chosen only on a CPU client. On other devices choose_kernel falls through to the
// kernels that take one workgroup per row.
bool rows_device() { return runtime::active_client().props().kind == runtime::DeviceKind::Cpu; }

// Largest extent used along one grid dimension: the device's own limit, held to 65535 even where
// the device reports more.
uint64_t grid_limit() { return std::min<uint64_t>(65535u, capability::max_workgroups_per_dim()); }
// Whether `groups` workgroups fit a grid folded over two dimensions.
bool fits_folded_grid(uint64_t groups) {
  // The fold needs ceil(groups / limit) lines of at most limit groups, and that number of lines
  // must itself fit the second dimension. With a limit of 65535, 100000 groups need 2 lines and
  // fit.
  const uint64_t limit = grid_limit();
  return (groups + limit - 1) / limit <= limit;
}

// Longest strip of the row-strip kernels within the budget: a strip of len
// columns costs at most len + ceil(len / 32) loop iterations.
uint64_t rows_max_strip(uint64_t budget) { return usable_budget(budget) * 32 / 33; }
}  // namespace

// Checks shapes only and touches no device memory. Zero rows pass when dist is empty as well, so
// the launch helpers below must cope with an empty row count. An output length is compared only
// when its flag is set.
PrimResult<void> validate_geometry(size_t dist_len, size_t rows, size_t cols, size_t k, bool has_out_val,
                                   size_t out_val_len, bool has_out_idx, size_t out_idx_len) {
  uint64_t n = 0;
  bool overflow = __builtin_mul_overflow(uint64_t(rows), uint64_t(cols), &n);
  if (overflow || n != dist_len) return std::unexpected(PrimError::ShapeMismatch("dist", rows, cols, dist_len));
  // The subtraction wraps for k = 0 to the largest u64, so this one comparison rejects k = 0, k >
  // cols and cols = 0. With cols = 5, k = 5 gives 4 ≥ 5, which is false, and passes.
  if (uint64_t(k) - 1 >= uint64_t(cols)) return std::unexpected(PrimError::ShapeMismatch("k", 1, k, cols));
  // The kernels take row and column counts as u32, so each side must fit on its own. The product
  // is held to the same limit later, by the callers.
  if (uint64_t(rows) > kU32Max) return std::unexpected(PrimError::PastIndexLimit("rows", rows));
  if (uint64_t(cols) > kU32Max) return std::unexpected(PrimError::PastIndexLimit("cols", cols));
  const uint64_t out_len = uint64_t(rows) * uint64_t(k);  // k <= cols, so no overflow
  if (has_out_val && out_val_len != out_len)
    return std::unexpected(PrimError::ShapeMismatch("out_val", rows, k, out_val_len));
  if (has_out_idx && out_idx_len != out_len)
    return std::unexpected(PrimError::ShapeMismatch("out_idx", rows, k, out_idx_len));
  return {};
}

// One workgroup of a single invocation per row. Zero rows still give a grid of one, since a
// dimension is never reported as zero.
LaunchDims launch_dims_rows(uint32_t rows) { return {{std::max(rows, 1u), 1, 1}, {1, 1, 1}}; }

// One workgroup per row, its size the largest power of two not above min(cols, 256): 100 columns
// give 64 invocations, 1000 give 256. The size depends on cols alone, so plans made with rows = 1
// hold for blocks of any number of rows. The power of two is what log2_pow2 relies on.
LaunchDims launch_dims_rows_parallel(uint32_t rows, size_t cols) {
  size_t m = std::max<size_t>(std::min<size_t>(cols, 256), 1);
  return {{std::max(rows, 1u), 1, 1}, {uint32_t(std::bit_floor(m)), 1, 1}};
}

// Replaces the count by a grid folded over dimensions, so that more rows than one dimension allows
// can be launched. The workgroup size stays as it was.
LaunchDims fold_rows(LaunchDims dims, uint32_t rows) {
  dims.count = launch_dims_1d_folded(rows, 1).count;
  return dims;
}

bool serial_select_forced() { return abflag::is_on(kSwitchSerial); }
bool multipass_select_forced() { return abflag::is_on(kSwitchMultipass); }
// Constant, so the serial kernel is reached only through its switch.
bool cpu_serial_select() { return false; }

// Upper estimate of the loop iterations of one invocation when a row is handled by p invocations
// in a single launch. For cols = 1000, k = 10, p = 256 each scans 4 columns: 4·11 + 10·(8 + 1) + 2
// = 136. choose_kernel compares it with the usable budget.
uint64_t onepass_cost(uint32_t cols, uint32_t k, uint32_t p) {
  // Scan: ceil(cols / p) columns, each inserted with a walk of up to k - 1
  // entries; merge: k steps of log2(p) reduction steps.
  const uint64_t scanned = (uint64_t(cols) + p - 1) / p;
  return scanned * (uint64_t(k) + 1) + uint64_t(k) * (log2_pow2(p) + 1) + 2;
}

// Cuts the k passes over a row into launches that stay within the budget, each covering a range of
// passes and a range of columns. Ranges come out in order of pass, then column, and together cover
// every pair once. The width p must be the workgroup size the launches really use, or the
// estimated cost is wrong.
std::vector<PassRange> multipass_plan(uint32_t cols, uint32_t k, uint32_t p, uint64_t budget) {
  std::vector<PassRange> plan;
  const uint64_t usable = usable_budget(budget);
  const uint64_t fixed = uint64_t(log2_pow2(p)) + 2;  // the pass loop and the reduction
  const uint64_t per_pass = (uint64_t(cols) + p - 1) / p + fixed;
  // Whole passes fit, so several share a launch. With budget 1128 (1064 usable), cols = 10000, p =
  // 256 and k = 50, a pass costs 40 + 10 = 50 iterations, 21 passes fit, and the launches run
  // passes [0, 21), [21, 42) and [42, 50).
  if (per_pass <= usable) {
    const uint64_t passes = std::max<uint64_t>(usable / per_pass, 1);
    for (uint64_t b = 0; b < k; b += passes)
      plan.push_back({uint32_t(b), uint32_t(std::min<uint64_t>(k, b + passes)), 0, cols});
    return plan;
  }
  // A single pass is too long, so its columns are split as well. The chunk is a multiple of p, at
  // least one column per invocation even when the budget is used up by the fixed part. With 1064
  // usable, p = 1 and cols = 2500 it is 1062, giving [0, 1062), [1062, 2124) and [2124, 2500) for
  // each pass.
  const uint64_t chunk = std::max<uint64_t>(usable > fixed ? (usable - fixed) * p : p, p);
  for (uint32_t t = 0; t < k; ++t)
    for (uint64_t c = 0; c < cols; c += chunk)
      plan.push_back({t, t + 1, uint32_t(c), uint32_t(std::min<uint64_t>(cols, c + chunk))});
  return plan;
}

// Picks a strip length that spreads about kRowsItems invocations over all the rows. For 100 rows
// of 10000 columns and k = 10 under a large budget, 21 strips are wanted, the length is ceil(10000
// / 21) = 477 and 21 strips result. From 2048 rows on, one strip per row is wanted and only the
// budget cuts it.
RowsPlan rows_plan(size_t rows, size_t cols, size_t k, uint64_t budget) {
  const uint64_t target = kRowsItems;
  const uint64_t strips_wanted = std::max<uint64_t>(1, (target + std::max<uint64_t>(rows, 1) - 1) / std::max<uint64_t>(rows, 1));
  uint64_t len = (uint64_t(cols) + strips_wanted - 1) / strips_wanted;
  // A strip of at least 2k columns leaves no more than about half of them as candidates, which is
  // what makes each merge level smaller than the one before. A row shorter than this minimum
  // becomes a single strip.
  len = std::max<uint64_t>(len, std::min<uint64_t>(cols, std::max<uint64_t>(kRowsMinStrip, 2 * uint64_t(k))));
  // The budget cap comes last and can undercut the 2k minimum. choose_kernel therefore offers
  // strips only when the cap is at least 2k.
  len = std::max<uint64_t>(std::min<uint64_t>(len, rows_max_strip(budget)), 1);
  RowsPlan p;
  p.strip_len = uint32_t(len);
  p.strips = uint32_t(std::max<uint64_t>(1, (uint64_t(cols) + len - 1) / len));
  return p;
}

// The tests run in order of precedence: the serial switch beats everything, and a large k or the
// multi-pass switch beats the strip and one-pass kernels. The result depends on cols and k, not on
// the number of rows, so top_k_norm can ask here and top_k gets the same answer again.
Kernel choose_kernel(size_t cols, size_t k) {
  if (serial_select_forced() || cpu_serial_select()) return Kernel::Serial;
  if (k > kOnepassMaxK || multipass_select_forced()) return Kernel::Shared;
  // The last condition guarantees that the merge levels of run_rows end: with strips shorter than
  // 2k the candidates might not shrink from one level to the next.
  if (cols >= kRowsMinCols && rows_device() && rows_max_strip(capability::loop_budget()) >= 2 * uint64_t(k))
    return Kernel::Rows;
  const uint32_t p = launch_dims_rows_parallel(1, cols).size.x;
  // A row too long for one invocation's loop budget cannot be held in the
  // private lists; the multi-pass kernel splits it over launches instead.
  if (onepass_cost(uint32_t(cols), uint32_t(k), p) > usable_budget(capability::loop_budget())) return Kernel::Shared;
  return Kernel::Onepass;
}

namespace {

// A binding's elements [offset, offset + len).
Binding sub(const Binding& b, uint64_t offset, uint64_t len) { return Binding{b.buffer, b.offset + offset, len}; }

// The rows of a selection in blocks within the launch budget of `kernel`,
// each row `row_work` values a launch scans (a launch block's work); every
// row is selected as in one launch.
zorv_device::BlockPlan row_plan(const runtime::KernelDef& kernel, runtime::ElemType elem, uint64_t rows,
                                double row_work) {
  return {.kernel = kernel, .elem = elem, .items = rows, .work = zorv_device::per_item(row_work)};
}

// The row-strip selection: `first(r0, rows, count, size, out_val, out_idx,
// strip_len, strips)` queues the first level over the rows r0 .. r0 + rows - 1
// of the values (`first_def` its kernel); levels of several strips write
// candidates to pooled temporaries that the merge kernel reduces, strip by
// strip, until one strip per row remains. Every level's plan is that of all
// the rows; its launches run over blocks of rows.
template <class F, class First>
PrimResult<void> run_rows(BufferPool& pool, size_t rows, size_t cols, size_t k, const Binding& vals,
                          const Binding& idx, const runtime::KernelDef& first_def, First&& first) {
  // Here m is the row length at the current level: cols at first, then the number of candidates
  // each row still has.
  auto& client = pool.client();
  const uint64_t budget = capability::loop_budget();
  const uint32_t kk = uint32_t(k);
  uint64_t m = cols;
  std::optional<ScopedArray<F>> cand_val;
  std::optional<ScopedArray<uint32_t>> cand_idx;
  // With strips of at least 2k, a level that needs several leaves strips·k < m/2 + k < m values
  // per row, so the loop ends. In the example of 100 rows, 10000 columns and k = 10, the first
  // level leaves 21·10 = 210 candidates per row, which the second level takes as one strip.
  for (bool level0 = true;; level0 = false) {
    const RowsPlan plan = rows_plan(rows, m, k, budget);
    const bool last = plan.strips == 1;
    const uint64_t items = uint64_t(rows) * plan.strips;
    // Candidate positions and the rounding up to whole workgroups must stay within u32, and the
    // grid must fit when folded. The test uses all the rows, although the launches below run over
    // smaller blocks.
    if (items * k > kU32Max || items > kU32Max - kRowsGroup || !fits_folded_grid((items + kRowsGroup - 1) / kRowsGroup))
      return std::unexpected(PrimError::GeometryOverflow("top_k", rows, m));
    std::optional<ScopedArray<F>> next_val;
    std::optional<ScopedArray<uint32_t>> next_idx;
    if (!last) {
      ZORV_TRY(auto nv, ScopedArray<F>::empty(pool, items * k));
      next_val.emplace(std::move(nv));
      ZORV_TRY(auto ni, ScopedArray<uint32_t>::empty(pool, items * k));
      next_idx.emplace(std::move(ni));
    }
    // The last level writes straight into the caller's outputs; with one strip per row its output
    // row is exactly k values, the same layout.
    const Binding ov = last ? vals : next_val->bind();
    const Binding oi = last ? idx : next_idx->bind();
    const uint64_t out_row = uint64_t(plan.strips) * k;
    const auto level_plan =
        row_plan(level0 ? first_def : tk::SelectKRowsMergeInfo, runtime::elem_of<F>(), rows, tk::scan_work(1, m));
    ZORV_CHECK(zorv_device::for_blocks(client, level_plan, [&](const zorv_device::Block& b) -> PrimResult<void> {
      const uint64_t r0 = b.first, nb = b.count;
      const LaunchDims d = launch_dims_1d_folded(uint32_t(nb * plan.strips), kRowsGroup);
      const Binding bv = sub(ov, r0 * out_row, nb * out_row), bi = sub(oi, r0 * out_row, nb * out_row);
      if (level0) return first(r0, nb, d.count, d.size, bv, bi, plan.strip_len, plan.strips);
      // Reached only from the second level on, when both candidate arrays are set. Their rows are
      // m values apart because m was set to the previous level's strips·k.
      return tk::select_k_rows_merge::launch<F>(client, d.count, d.size, cand_val->bind(r0 * m, nb * m),
                                                cand_idx->bind(r0 * m, nb * m), bv, bi, uint32_t(nb), uint32_t(m), kk,
                                                plan.strip_len, plan.strips);
    }));
    if (last) return {};
    // The old candidates are replaced only after all merge launches that read them have been
    // queued.
    cand_val = std::move(next_val);
    cand_idx = std::move(next_idx);
    m = uint64_t(plan.strips) * k;
  }
}

// The square roots of the rows x k selected values, in place, in blocks
// within the map's launch budget.
template <class F>
PrimResult<void> root_selected(BufferPool& pool, size_t rows, size_t k, const Binding& vals) {
  namespace ke = zorv_kernels::elementwise;
  ZORV_CHECK(ke::map_dims(uint64_t(rows) * k, "top_k"));
  runtime::Client& c = pool.client();
  return launch_blocks::for_map_blocks(c, ke::SqrtElemInfo, runtime::elem_of<F>(), uint64_t(rows) * k, "top_k",
                                       [&](uint64_t b, uint64_t count, const LaunchDims& g) {
                                         // The same slice is bound as input and output, so no
                                         // second buffer is needed.
                                         const Binding part = sub(vals, b, count);
                                         return ke::sqrt_elem::launch<F>(c, g.count, g.size, part, part);
                                       });
}

// Shared by top_k and top_k_into, which have validated the shape. Writes rows·k values and indices
// into the bindings and allocates nothing except the candidates of the strip levels.
template <class F>
PrimResult<void> run_selection(BufferPool& pool, const DeviceArray<F>& dist, size_t rows, size_t cols, size_t k,
                               bool sqrt, const Binding& vals, const Binding& idx) {
  uint64_t n = uint64_t(rows) * uint64_t(cols);
  if (n > kU32Max) return std::unexpected(PrimError::GeometryOverflow("top_k", rows, cols));
  const Kernel kernel = choose_kernel(cols, k);
  // The row-strip kernels fold their (row, strip) invocations themselves;
  // the others take a workgroup per row.
  if (kernel != Kernel::Rows && !fits_folded_grid(rows))
    return std::unexpected(PrimError::GeometryOverflow("top_k", rows, grid_limit()));

  auto& client = pool.client();
  const uint32_t c = uint32_t(cols), kk = uint32_t(k);
  const Binding in = dist.bind();
  const runtime::ElemType elem = runtime::elem_of<F>();
  // The rows in blocks within the kernel's launch budget: a block's values,
  // its outputs and its row count bound for each launch.
  auto block_in = [&](uint64_t r0, uint64_t nb) { return sub(in, r0 * cols, nb * cols); };
  // Outputs are k values per row while inputs are cols, so the same block of rows starts at a
  // different offset in each.
  auto block_val = [&](uint64_t r0, uint64_t nb) { return sub(vals, r0 * k, nb * k); };
  auto block_idx = [&](uint64_t r0, uint64_t nb) { return sub(idx, r0 * k, nb * k); };
  // A multi-pass kernel runs its plan's launches (passes and column ranges,
  // the second axis of its blocks, one a launch) over each block, a row's
  // work the longest of them.
  auto multipass = [&](const runtime::KernelDef& def, LaunchDims (*dims_of)(uint32_t, size_t), uint32_t width,
                       auto&& launch) {
    const std::vector<PassRange> plan = multipass_plan(c, kk, width, capability::loop_budget());
    uint64_t longest = 1;
    for (const PassRange& pr : plan)
      longest = std::max<uint64_t>(longest, uint64_t(pr.pass_end - pr.pass_begin) * (pr.col_end - pr.col_begin));
    // With max_slice = 1 a launch gets one entry of the plan, since an entry is already sized to
    // the loop budget. The work of a row is set by the longest entry, so the block size suits all
    // of them.
    const zorv_device::BlockPlan blocks{.kernel = def,
                                        .elem = elem,
                                        .items = rows,
                                        .work = zorv_device::per_item_and_entry(0.0, double(longest)),
                                        .slices = plan.size(),
                                        .max_slice = 1};
    return zorv_device::for_blocks(client, blocks, [&](const zorv_device::Block& b) -> PrimResult<void> {
      const LaunchDims d = fold_rows(dims_of(uint32_t(b.count), cols), uint32_t(b.count));
      return launch(d, b.first, b.count, plan[b.slice_first]);
    });
  };
  switch (kernel) {
    case Kernel::Serial: {
      // Width 1 matches the single invocation per row of launch_dims_rows; the lambda only adapts
      // its signature to the one multipass expects.
      ZORV_CHECK(multipass(tk::SelectKInfo, [](uint32_t r, size_t) { return launch_dims_rows(r); }, 1,
                           [&](const LaunchDims& d, uint64_t r0, uint64_t nb, const PassRange& pr) {
                             return tk::select_k::launch<F>(client, d.count, d.size, block_in(r0, nb),
                                                            block_val(r0, nb), block_idx(r0, nb), uint32_t(nb), c,
                                                            kk, pr);
                           }));
      break;
    }
    case Kernel::Shared: {
      // The width is taken from the same function that sizes the launches, so the plan and the
      // workgroups agree.
      ZORV_CHECK(multipass(tk::SelectKSharedInfo, launch_dims_rows_parallel, launch_dims_rows_parallel(1, cols).size.x,
                           [&](const LaunchDims& d, uint64_t r0, uint64_t nb, const PassRange& pr) {
                             return tk::select_k_shared::launch<F>(client, d.count, d.size, block_in(r0, nb),
                                                                   block_val(r0, nb), block_idx(r0, nb),
                                                                   uint32_t(nb), c, kk, pr);
                           }));
      break;
    }
    case Kernel::Onepass: {
      ZORV_CHECK(zorv_device::for_blocks(
          client, row_plan(tk::SelectKOnepassInfo, elem, rows, tk::scan_work(1, cols)),
          [&](const zorv_device::Block& b) {
            const uint64_t r0 = b.first, nb = b.count;
            const LaunchDims d = fold_rows(launch_dims_rows_parallel(uint32_t(nb), cols), uint32_t(nb));
            return tk::select_k_onepass::launch<F>(client, d.count, d.size, block_in(r0, nb), block_val(r0, nb),
                                                   block_idx(r0, nb), uint32_t(nb), c, kk);
          }));
      break;
    }
    case Kernel::Rows: {
      ZORV_CHECK(run_rows<F>(pool, rows, cols, k, vals, idx, tk::SelectKRowsInfo,
                             [&](uint64_t r0, uint64_t nb, Dim3 count, Dim3 size, const Binding& ov,
                                 const Binding& oi, uint32_t len, uint32_t strips) {
                               return tk::select_k_rows::launch<F>(client, count, size, block_in(r0, nb), ov, oi,
                                                                   uint32_t(nb), c, kk, len, strips);
                             }));
      break;
    }
  }
  // Rooting after the selection costs rows·k operations instead of rows·cols, and it must follow
  // the launches above, which write the values it reads.
  if (sqrt) ZORV_CHECK(root_selected<F>(pool, rows, k, vals));
  return {};
}

}  // namespace

// Output arrays passed in are moved from, filled and returned; those left out are allocated from
// the pool. Either way the caller owns the returned pair.
template <class F>
PrimResult<std::pair<DeviceArray<F>, DeviceArray<uint32_t>>> top_k(BufferPool& pool, const DeviceArray<F>& dist,
                                                                   size_t rows, size_t cols, size_t k, bool sqrt,
                                                                   std::optional<DeviceArray<F>> out_val,
                                                                   std::optional<DeviceArray<uint32_t>> out_idx) {
  ZORV_CHECK(validate_geometry(dist.len, rows, cols, k, out_val.has_value(), out_val ? out_val->len : 0,
                               out_idx.has_value(), out_idx ? out_idx->len : 0));
  // Tested before any allocation, so an oversized matrix is refused without taking buffers from
  // the pool.
  if (uint64_t(rows) * uint64_t(cols) > kU32Max)
    return std::unexpected(PrimError::GeometryOverflow("top_k", rows, cols));
  const size_t n = rows * k;
  DeviceArray<F> vals;
  if (out_val) {
    vals = std::move(*out_val);
  } else {
    ZORV_TRY(vals, DeviceArray<F>::empty(pool, n));
  }
  DeviceArray<uint32_t> idx;
  if (out_idx) {
    idx = std::move(*out_idx);
  } else {
    // Handled by hand instead of through ZORV_TRY, because a values array allocated just above has
    // to go back to the pool before the error is returned.
    auto made = DeviceArray<uint32_t>::empty(pool, n);
    if (!made) {
      if (!out_val) vals.release(pool);
      return std::unexpected(made.error());
    }
    idx = std::move(*made);
  }
  auto run = run_selection<F>(pool, dist, rows, cols, k, sqrt, vals.bind(), idx.bind());
  if (!run) {
    // Nothing was queued that reaches these buffers; give back what was taken.
    if (!out_val) vals.release(pool);
    // Only arrays allocated in this call are returned to the pool, not ones the caller supplied.
    if (!out_idx) idx.release(pool);
    return std::unexpected(run.error());
  }
  return std::pair{std::move(vals), std::move(idx)};
}

// Writes into bindings the caller keeps, so nothing is returned or released here. Both outputs are
// required, each of exactly rows·k elements.
template <class F>
PrimResult<void> top_k_into(BufferPool& pool, const DeviceArray<F>& dist, size_t rows, size_t cols, size_t k,
                            bool sqrt, const Binding& out_val, const Binding& out_idx) {
  ZORV_CHECK(validate_geometry(dist.len, rows, cols, k, true, out_val.len, true, out_idx.len));
  return run_selection<F>(pool, dist, rows, cols, k, sqrt, out_val, out_idx);
}

// Selects from distances given as products xy and the norms of both sides. With the strip kernel
// the combination happens inside the first selection level and no distance matrix is stored; with
// the other kernels the full matrix is built first.
template <class F>
PrimResult<std::pair<DeviceArray<F>, DeviceArray<uint32_t>>> top_k_norm(BufferPool& pool, const DeviceArray<F>& xy,
                                                                        const DeviceArray<F>& xnorm,
                                                                        const DeviceArray<F>& ynorm, size_t rows,
                                                                        size_t cols, size_t k, bool sqrt) {
  namespace ke = zorv_kernels::elementwise;
  ZORV_CHECK(validate_geometry(xy.len, rows, cols, k, false, 0, false, 0));
  if (xnorm.len != rows) return std::unexpected(PrimError::ShapeMismatch("xnorm", rows, 1, xnorm.len));
  if (ynorm.len != cols) return std::unexpected(PrimError::ShapeMismatch("ynorm", cols, 1, ynorm.len));
  if (uint64_t(rows) * uint64_t(cols) > kU32Max)
    return std::unexpected(PrimError::GeometryOverflow("top_k", rows, cols));
  auto& client = pool.client();
  // This path needs a temporary of rows·cols values, and top_k then repeats the same kernel choice
  // on it.
  if (choose_kernel(cols, k) != Kernel::Rows) {
    ZORV_CHECK(ke::dist_combine_clamp::dims(rows, cols));
    ZORV_TRY(auto dist, ScopedArray<F>::empty(pool, rows * cols));
    ZORV_CHECK(distance::combine_norm_form<F>(client, xy.bind(), xnorm.bind(), ynorm.bind(), dist.bind(), rows, cols,
                                              false));
    return top_k<F>(pool, dist.get(), rows, cols, k, sqrt);
  }
  // Scoped, so an error return below does not leave the arrays with the caller; take() hands them
  // over on success.
  ZORV_TRY(auto vals, ScopedArray<F>::empty(pool, rows * k));
  ZORV_TRY(auto idx, ScopedArray<uint32_t>::empty(pool, rows * k));
  const uint32_t c = uint32_t(cols), kk = uint32_t(k);
  ZORV_CHECK(run_rows<F>(pool, rows, cols, k, vals.bind(), idx.bind(), tk::SelectKRowsNormInfo,
                         [&](uint64_t r0, uint64_t nb, Dim3 count, Dim3 size, const Binding& ov, const Binding& oi,
                             uint32_t len, uint32_t strips) {
                           // A block of rows gets its part of xy and xnorm but the whole of ynorm,
                           // because every row spans all the columns. Later levels merge plain
                           // values and need no norms.
                           return tk::select_k_rows_norm::launch<F>(client, count, size, xy.bind(r0 * cols, nb * cols),
                                                                    xnorm.bind(r0, nb), ynorm.bind(), ov, oi,
                                                                    uint32_t(nb), c, kk, len, strips);
                         }));
  if (sqrt) ZORV_CHECK(root_selected<F>(pool, rows, k, vals.bind()));
  return std::pair{vals.take(), idx.take()};
}

// The templates are defined in this source file, so each element type callers use must be
// instantiated here.
#define ZORV_TOPK_INST(F)                                                                                    \
  template PrimResult<std::pair<DeviceArray<F>, DeviceArray<uint32_t>>> top_k<F>(                            \
      BufferPool&, const DeviceArray<F>&, size_t, size_t, size_t, bool, std::optional<DeviceArray<F>>,       \
      std::optional<DeviceArray<uint32_t>>);                                                                 \
  template PrimResult<void> top_k_into<F>(BufferPool&, const DeviceArray<F>&, size_t, size_t, size_t, bool, \
                                          const Binding&, const Binding&);                                   \
  template PrimResult<std::pair<DeviceArray<F>, DeviceArray<uint32_t>>> top_k_norm<F>(                       \
      BufferPool&, const DeviceArray<F>&, const DeviceArray<F>&, const DeviceArray<F>&, size_t, size_t, size_t, bool);
ZORV_TOPK_INST(float)
ZORV_TOPK_INST(double)
#undef ZORV_TOPK_INST

}  // namespace zorv_prims::topk
