// The k-means host drivers: nearest-centre assignment, centroid sums and
// counts, the label-change count, k-means++ seeding and row gathering,
// empty-cluster relocation, the mean feature variance, per-row inertia and
// device sums. The Lloyd loop itself belongs to the k-means estimator
// (algos/cluster/kmeans).
//
// Every driver runs on the calling thread under the global pool lock, checks
// its arguments before it takes a buffer or queues work (the first failure
// is returned: ShapeMismatch naming the argument, rows = the size and cols 0
// against len 4294967295 for a size that does not fit in u32, rows 1 and
// cols k against len n for a k outside 1..=n), takes its temporaries from the
// pool uncleared and gives them back. Launches of one driver are queued in
// order and awaited only by the read-backs named below.
//
// Path switches act by presence alone (any value, "" and "0" included), read
// through abflag::var at every call: KM_GEMM and KM_ASSIGN_C1 (assignment),
// KM_GEMM_SUMS and KM_SUMS_GATHER (centroid sums).
#pragma once
#include "prims/prim.hpp"
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "device/device_array.hpp"
#include "device/launch.hpp"
#include "device/pool.hpp"
#include "kernels/kmeans.hpp"

namespace zorv_prims::kmeans {

using device_array::DeviceArray;
using pool::BufferPool;
using runtime::Binding;
using runtime::Client;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;

// ---- whole passes of the kernels --------------------------------------------------

// One kernel over all of its work (zorv_kernels::kmeans names the kernels and
// their results): u32 index products that do not fit are refused
// (GeometryOverflow naming the product), and bindings shorter than the work
// (ShapeMismatch naming the binding), before anything is queued; the work is
// laid over workgroups on folded grids, cut into launch blocks of about one
// launch's budget (zorv_device::for_blocks: blocks of rows, of row offsets
// within the row blocks, or of blocks for the reductions) and its loops into
// consecutive ranges of at most loop_range() iterations. The options that
// shape a kernel are chosen from the whole work first. The splits do not
// change any result bit. No work (a zero work count) queues nothing.
namespace pass {
using zorv_kernels::kmeans::Blocks;

template <class F>
PrimResult<void> dist_direct_2d(Client& client, const Binding& x, const Binding& centers, const Binding& dmat,
                                uint32_t n, uint32_t d, uint32_t k);
template <class F>
PrimResult<void> dist_direct_2d_c4(Client& client, const Binding& x, const Binding& centers, const Binding& dmat,
                                   uint32_t n, uint32_t d, uint32_t k);
template <class F>
PrimResult<void> argmin_dist_rows(Client& client, const Binding& dmat, const Binding& labels, const Binding& dist,
                                  uint32_t n, uint32_t k);
template <class F>
PrimResult<void> inertia_rows(Client& client, const Binding& x, const Binding& centers, const Binding& labels,
                              const Binding& out, uint32_t n, uint32_t d);
template <class F>
PrimResult<void> row_sqnorm(Client& client, const Binding& x, const Binding& out, uint32_t n, uint32_t d);
// Also refuses center_idx ≥ n (ShapeMismatch "center_idx"). Where the fused
// assignment serves d, the variant unrolled over the features; otherwise a
// split feature loop keeps its partial sums in a buffer of n values from
// `pool`, returned to it afterwards (a loop that one launch covers takes no
// buffer). The same bits either way.
template <class F>
PrimResult<void> kmeanspp_mind2(BufferPool& pool, const Binding& x, const Binding& min_d2, uint32_t center_idx,
                                bool first, uint32_t n, uint32_t d);
template <class F>
PrimResult<void> gather_rows_idx(Client& client, const Binding& x, const Binding& idx, const Binding& out, uint32_t d,
                                 uint32_t k);
// Refuses a d the kernel does not serve (ShapeMismatch "assign_rows_fused").
template <class F>
PrimResult<void> assign_rows_fused(Client& client, const Binding& x, const Binding& centers, const Binding& labels,
                                   const Binding& dist, uint32_t n, uint32_t d, uint32_t k);
// Refuses k, d whose sums do not fit (GeometryOverflow) and 4-wide rows on
// bindings that are not 4-aligned (ShapeMismatch "x").
template <class F>
PrimResult<void> centroid_sumcount_shared(Client& client, const Binding& x, const Binding& labels, const Binding& psums,
                                          const Binding& pcounts, uint32_t n, uint32_t d, uint32_t k, Blocks blocks,
                                          bool counts);
template <class F>
PrimResult<void> centroid_sumcount_blocked(Client& client, const Binding& x, const Binding& labels,
                                           const Binding& psums, const Binding& pcounts, uint32_t n, uint32_t d,
                                           uint32_t k, Blocks blocks);
template <class F>
PrimResult<void> centroid_reduce_partials(Client& client, const Binding& psums, const Binding& pcounts,
                                          const Binding& sums, const Binding& counts, uint32_t d, uint32_t k,
                                          uint32_t nblocks);
template <class F>
PrimResult<void> onehot_from_labels(Client& client, const Binding& labels, const Binding& onehot, uint32_t n,
                                    uint32_t k);
PrimResult<void> count_blocked(Client& client, const Binding& labels, const Binding& pcounts, uint32_t n, uint32_t k,
                               Blocks blocks);
PrimResult<void> count_reduce(Client& client, const Binding& pcounts, const Binding& counts, uint32_t k,
                              uint32_t nblocks);
PrimResult<void> labels_diff_blocked(Client& client, const Binding& a, const Binding& b, const Binding& out,
                                     uint32_t n, Blocks blocks, uint32_t out_offset);
template <class F>
PrimResult<void> col_sum_blocked(Client& client, const Binding& x, const Binding& psums, uint32_t n, uint32_t d,
                                 Blocks blocks);
template <class F>
PrimResult<void> col_sqdiff_blocked(Client& client, const Binding& x, const Binding& means, const Binding& psumsq,
                                    uint32_t n, uint32_t d, Blocks blocks);
template <class F>
PrimResult<void> block_sum_f(Client& client, const Binding& v, const Binding& out, uint32_t n, Blocks blocks);
}  // namespace pass

// ---- assignment ------------------------------------------------------------------

// True when KM_GEMM is present.
bool use_gemm_assign();

// How assign_min forms the distances for d features of `elem_bytes` bytes
// with (or without) row norms, after the switches.
enum class AssignPath : uint8_t { Gemm, Direct1, Direct4, Fused };
AssignPath assign_path(size_t d, bool have_xnorm);

// A new pooled array of the n squared row norms of x (n × d). Checks: "x"
// (n·d overflows or ≠ len(x), or n = 0 or d = 0), "n", "d".
template <class F>
PrimResult<DeviceArray<F>> row_sqnorms(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d);

// labels[i] = the nearest centre of row i of x (n × d) among the k rows of
// centers (squared Euclidean distance, ties to the lowest index, a NaN
// distance after every number) and dist[i] that squared distance; every
// element of both is written.
//
// Checks, in order: "x" (n·d overflows or ≠ len(x)), "k" (k = 0; k may pass
// n, as when a few rows are assigned to fitted centres), "n", "d", "k", "centers" (len ≠ k·d), "labels" (either output's len ≠ n; len the
// smaller), "xnorm" (given and len ≠ n), "n*k" (n·k > 4294967295).
//
// Paths: with xnorm given and KM_GEMM present, ‖x‖² + ‖c‖² − 2·x·cᵀ clamped at
// 0 from a matrix product; otherwise the direct sum of squared differences:
// one centre per invocation (KM_ASSIGN_C1), or, by default, the fused kernel
// that keeps rows in registers and needs no distance matrix (CPU devices with
// subgroups, d ≤ 128), else four centres per invocation. The direct paths
// give the same bits. The paths that hold an n × k distance matrix run in row
// blocks that keep it within one storage binding; rows are independent, so
// the results do not depend on the blocks.
template <class F>
PrimResult<void> assign_min(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& centers,
                            const DeviceArray<uint32_t>& labels, const DeviceArray<F>& dist,
                            const DeviceArray<F>* xnorm, size_t n, size_t d, size_t k);

// ---- centroid sums ------------------------------------------------------------------

// True when KM_SUMS_GATHER is absent, 1 ≤ kd ≤ 4096 and the shared-memory
// kernel's kd sums of `elem_bytes` bytes fit the device's workgroup memory.
bool use_shared_sums(size_t kd, size_t elem_bytes);

// (max(blocks, 1) workgroups folded over x and y, at most 65,535 each) of
// 64 × 1 × 1.
LaunchDims launch_cubes_64(uint32_t blocks);

// The row blocks of the partial paths: target = min(ceil(n / 256), cap) with
// cap = max(floor(8,388,608 / kd), 64), lowered so that nblocks·kd values of
// `elem_bytes` fit one storage binding; rows_per_block = ceil(n / target),
// nblocks = ceil(n / rows_per_block) (no block is empty). n ≥ 1, kd ≥ 1.
struct BlockPlan {
  size_t nblocks = 0;
  size_t rows_per_block = 0;
};
BlockPlan partial_blocks(size_t n, size_t kd, size_t elem_bytes);
// min(ceil(n / 256), 256) blocks by the same rule (counts, label changes, sums).
BlockPlan small_blocks(size_t n);

// Per-cluster feature sums (k × d, row-major, widened to f64) and row counts.
struct CentroidSums {
  std::vector<double> sums;
  std::vector<int64_t> counts;
};

// The sums and counts of the rows of x (n × d) by their labels, read back.
// Rows labelled k or more count nowhere. Checks, in order: "x" (n·d overflows
// or ≠ len(x), n = 0 or d = 0), "k", "n", "d", "labels" (len ≠ n), and, on the
// matrix-product path, "n*k"; k·d or nblocks·k·d of 2^32 or more is
// GeometryOverflow. Paths: KM_GEMM_SUMS present → one-hot matrix product
// (sums within rounding of the others); use_shared_sums(k·d) → per-block sums
// in workgroup memory; else per-(block, cluster, feature) sums. The two
// partial paths add in the same order (rows within a block, then blocks) and
// give the same bits. Counts are exact on every path.
template <class F>
PrimResult<CentroidSums> centroid_sums_dev(BufferPool& pool, const DeviceArray<F>& x,
                                           const DeviceArray<uint32_t>& labels, size_t n, size_t d, size_t k);

// centroid_sums_dev in two halves, so that a caller may queue more work
// before it waits: the sums and counts queued on the device (the one-hot
// path, which reads back as it goes, holds its result already), then read
// back by read() once the device has settled. The same checks and values.
template <class F>
struct QueuedSums {
  std::optional<device_array::ScopedArray<F>> sums;
  std::optional<device_array::ScopedArray<uint32_t>> counts;
  std::optional<CentroidSums> host;
  PrimResult<CentroidSums> read() const;
};
template <class F>
PrimResult<QueuedSums<F>> queue_centroid_sums(BufferPool& pool, const DeviceArray<F>& x,
                                              const DeviceArray<uint32_t>& labels, size_t n, size_t d, size_t k);

// ---- label changes ------------------------------------------------------------------

// The number of rows i < n with a[i] ≠ b[i], counted per block on the device
// (one launch, one read-back of at most 256 values). Checks: "x" (n = 0),
// "labels" (either len ≠ n; len the smaller), "n".
PrimResult<size_t> labels_changed(BufferPool& pool, const DeviceArray<uint32_t>& a, const DeviceArray<uint32_t>& b,
                                  size_t n);

// labels_changed in two halves: the per-block counts queued, then added up
// by read() once the device has settled. The same checks.
struct QueuedChanges {
  device_array::ScopedArray<uint32_t> parts;
  PrimResult<size_t> read() const;
};
PrimResult<QueuedChanges> queue_labels_changed(BufferPool& pool, const DeviceArray<uint32_t>& a,
                                               const DeviceArray<uint32_t>& b, size_t n);

// ---- seeding ------------------------------------------------------------------------

// One k-means++ update: min_d2 (n values) becomes the squared distance of
// every row to row center_idx when `first`, else keeps the smaller one; the
// whole array is read back and returned widened to f64.
template <class F>
PrimResult<std::vector<double>> mind2_update_readback(BufferPool& pool, const DeviceArray<F>& x,
                                                      const DeviceArray<F>& min_d2, size_t n, size_t d,
                                                      uint32_t center_idx, bool first);

// k distinct row indices by k-means++ with one candidate per step, on a
// SplitMix64 stream seeded with `seed`: the first uniform (rejection-sampled;
// no draw when n = 1), each later one with probability proportional to the
// row's squared distance to the nearest chosen centre (the walk lands on the
// last row with a positive distance when it meets a zero one, on the
// smallest unchosen row when it meets a chosen one; a total of 0 takes the
// smallest unchosen row without a draw). Checks: "x" (n·d overflows or ≠
// len(x)), "k", "n", "d".
template <class F>
PrimResult<std::vector<size_t>> kmeanspp_sample(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d,
                                                size_t k, uint64_t seed);

// A new pooled k × d array whose row r is row idx[r] of x (n × d), k the
// length of idx. Checks: "x", "k", "n", "d", "k*d" (GeometryOverflow), "idx"
// (the first index ≥ n).
template <class F>
PrimResult<DeviceArray<F>> gather_rows_device(BufferPool& pool, const DeviceArray<F>& x,
                                              std::span<const uint32_t> idx, size_t n, size_t d);

// ---- relocation ---------------------------------------------------------------------

// Gives every empty cluster (count 0, in ascending cluster order) one of the
// rows farthest from their centres (dist descending, NaN after every number,
// ties by ascending row), skipping rows already moved and rows whose cluster
// has fewer than two members: the row's values move from its cluster's sums
// to the empty one's and the counts change by one. First the
// min(n, 8·m + 64) best-ranked rows are ranked (m empty clusters), all n
// when those run out. Host work only; labels are not changed. No eligible
// row left: ShapeMismatch "labels" (n, k, m). Slices shorter than n, d and k
// require: ShapeMismatch naming the slice.
template <class F>
PrimResult<void> relocate_empty_clusters(std::vector<double>& sums, std::vector<int64_t>& counts,
                                         std::span<const F> x, std::span<const uint32_t> labels,
                                         std::span<const double> dist, size_t n, size_t d, size_t k);

// ---- statistics ---------------------------------------------------------------------

// The mean over the d features of each feature's population variance
// (divisor n), around column means rounded to F; column sums and squared
// deviations are summed per block on the device and in f64 on the host.
// Checks: "x" (n·d overflows or ≠ len(x), n = 0 or d = 0), "n", "d".
template <class F>
PrimResult<double> feature_mean_var(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d);

// out[i] = Σ_j (x[i, j] − centers[labels[i], j])² for every row i < n (labels
// must name rows of centers). Checks: "x", "labels" (labels or out of len ≠ n;
// len the smaller), "n", "d".
template <class F>
PrimResult<void> inertia_rows_device(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& centers,
                                     const DeviceArray<uint32_t>& labels, const DeviceArray<F>& out, size_t n,
                                     size_t d);

// Σ v[i] over i < n as f64: per-block sums on the device (at most 256), added
// on the host in ascending block order from −0.0. Checks: "x" (n = 0), "v"
// (len ≠ n), "n".
template <class F>
PrimResult<double> sum_device(BufferPool& pool, const DeviceArray<F>& v, size_t n);

}  // namespace zorv_prims::kmeans
