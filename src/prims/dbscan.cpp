#include "prims/dbscan.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <optional>
#include <utility>
#include <limits>

#include "core/checked.hpp"
#include "core/format.hpp"
#include "device/capability.hpp"
#include "device/host_parallel.hpp"
#include "device/interrupt.hpp"
#include "device/launch.hpp"
#include "device/launch_blocks.hpp"
#include "kernels/dbscan.hpp"
#include "prims/distance.hpp"

namespace zorv_prims::dbscan {

using device_array::ScopedArray;
using zorv_core::error::PrimError;

std::vector<size_t> EpsCoreMask::neighbors(size_t i) const {
  const size_t n = is_core.size();
  const uint32_t* row = adjacency.data() + i * n;
  std::vector<size_t> out;
  for (size_t j = 0; j < n; ++j)
    if (row[j] != 0) out.push_back(j);
  return out;
}

std::vector<bool> core_flags_from_counts(std::span<const uint32_t> counts, uint64_t min_samples) {
  std::vector<bool> flags(counts.size());
  for (size_t i = 0; i < counts.size(); ++i) flags[i] = uint64_t(counts[i]) >= min_samples;
  return flags;
}

size_t max_rows() { return std::min<size_t>(capability::loop_budget(), 65535); }

size_t rows_per_block(size_t n, size_t elem_bytes) {
  if (n == 0) return 1;
  const uint64_t row_bytes = uint64_t(n) * std::max<size_t>(elem_bytes, sizeof(uint32_t));
  const uint64_t by_binding = capability::max_binding_bytes() / row_bytes;
  const uint64_t by_index = uint64_t(UINT32_MAX) / n;
  return size_t(std::clamp<uint64_t>(std::min(by_binding, by_index), 1, n));
}

namespace {

// eps * eps in f64, rounded to F; a square beyond F's range is +inf.
template <class F>
F squared_radius(double eps) {
  const double sq = eps * eps;
  if (sq > double(std::numeric_limits<F>::max())) return std::numeric_limits<F>::infinity();
  return F(sq);
}

PrimResult<void> check_n(size_t n, size_t elem_bytes, bool whole_table) {
  if (n > UINT32_MAX) return std::unexpected(PrimError::PastIndexLimit("n", n));
  if (n > max_rows())
    return std::unexpected(PrimError::Refused(
        "eps_core_count", "takes at most " + zorv_core::format::count(max_rows()) + " rows, got " +
                              zorv_core::format::count(n)));
  if (whole_table && rows_per_block(n, elem_bytes) < n)
    return std::unexpected(PrimError::BindingTooLarge(
        "eps_core_count", uint64_t(n) * n * std::max<size_t>(elem_bytes, sizeof(uint32_t)),
        capability::max_binding_bytes()));
  return {};
}

// Flags and counts of the `rows` rows of `d2` (rows x n, starting at row
// row0) read back into adj (rows x n) and counts (rows). The rows go in
// blocks within the kernel's launch budget (a row's work its n columns).
template <class F>
PrimResult<void> flag_block(BufferPool& pool, const DeviceArray<F>& d2, size_t rows, size_t n, size_t row0, F eps2,
                            std::span<uint32_t> adj_out, std::span<uint32_t> counts_out) {
  ZORV_TRY(auto adj, ScopedArray<uint32_t>::empty(pool, rows * n));
  ZORV_TRY(auto count, ScopedArray<uint32_t>::empty(pool, rows));
  auto& client = pool.client();
  const uint32_t width = capability::gather_launch_width();
  const zorv_device::BlockPlan plan{.kernel = zorv_kernels::dbscan::EpsCoreCountInfo,
                                    .elem = runtime::elem_of<F>(),
                                    .items = rows,
                                    .work = zorv_device::per_item(double(n)),
                                    .granule = width};
  ZORV_CHECK(zorv_device::for_blocks(client, plan, [&](const zorv_device::Block& b) {
    const LaunchDims dims = launch_dims_1d_folded(uint32_t(b.count), width);
    return zorv_kernels::dbscan::eps_core_count::launch<F>(client, dims.count, dims.size, d2.bind(b.first * n, b.count * n),
                                                           adj.bind(b.first * n, b.count * n),
                                                           count.bind(b.first, b.count), eps2, uint32_t(b.count),
                                                           uint32_t(n), uint32_t(row0 + b.first));
  }));
  ZORV_CHECK(client.settle("eps_core_count"));
  client.read_into(count->handle, 0, std::as_writable_bytes(counts_out.first(rows)));
  client.read_into(adj->handle, 0, std::as_writable_bytes(adj_out.first(rows * n)));
  return {};
}

EpsCoreMask empty_mask(size_t n) {
  EpsCoreMask mask;
  mask.counts.resize(n);
  mask.adjacency.resize(n * n);
  return mask;
}

}  // namespace

template <class F>
PrimResult<EpsCoreMask> eps_core_mask(BufferPool& pool, DeviceArray<F> d2, size_t n, double eps,
                                      uint64_t min_samples) {
  // The distance matrix is ours: back to the pool whatever happens.
  ScopedArray<F> dist(pool, std::move(d2));
  if (!zorv_core::checked::product_is(n, n, dist.len()))
    return std::unexpected(PrimError::ShapeMismatch("d2", n, n, dist.len()));
  ZORV_CHECK(check_n(n, sizeof(F), true));
  if (n == 0) return EpsCoreMask{};
  EpsCoreMask mask = empty_mask(n);
  ZORV_CHECK(flag_block<F>(pool, dist.get(), n, n, 0, squared_radius<F>(eps), mask.adjacency, mask.counts));
  mask.is_core = core_flags_from_counts(mask.counts, min_samples);
  return mask;
}

uint64_t bit_table_words(size_t n) { return uint64_t(n) * ((uint64_t(n) + 31) / 32); }

namespace {

namespace kdb = zorv_kernels::dbscan;

// Loop iterations kept in reserve for an invocation's fixed loops.
constexpr uint64_t kLoopMargin = 64;
// Rows of one launch block are a multiple of the kernel's 64-row workgroups.
constexpr size_t kBlockRows = 64;

// In-place transpose of a 32 x 32 bit matrix held as 32 rows, bit c of a[r]
// being entry (r, c): quadrants are swapped pairwise, then their quadrants,
// down to single bits.
void transpose32(uint32_t* a) {
  uint32_t m = 0x0000FFFFu;
  for (uint32_t j = 16; j != 0; j >>= 1, m ^= m << j)
    for (uint32_t k = 0; k < 32; k = ((k | j) + 1) & ~j) {
      const uint32_t t = ((a[k] >> j) ^ a[k | j]) & m;
      a[k] ^= t << j;
      a[k | j] ^= t;
    }
}

// Fills the words left of every position's diagonal tile from the transposed
// tiles above the diagonal, then counts each position's bits and marks the
// core rows. Tile rows are independent, so they go over the host workers;
// asked to stop, they give up (Interrupted, the table unfinished).
PrimResult<void> complete(EpsNeighbourBits& nb, uint64_t min_samples) {
  const size_t n = nb.n, words = nb.words;
  uint32_t* bits = nb.bits.data();
  // A tile row's steps: its transposed tiles' words and its rows' words.
  ZORV_CHECK(zorv_device::host_parallel::for_ranges_or_stop(
      "eps_neighbour_bits", words, 16, 64 * words, [&](size_t t0, size_t t1) {
        uint32_t a[32];
        for (size_t ti = t0; ti < t1; ++ti) {
          const size_t r_end = std::min<size_t>(32, n - ti * 32);
          for (size_t tj = 0; tj < ti; ++tj) {
            // Tile (tj, ti) lies above the diagonal; all of its 32 rows exist.
            for (size_t r = 0; r < 32; ++r) a[r] = bits[(tj * 32 + r) * words + ti];
            transpose32(a);
            for (size_t c = 0; c < r_end; ++c) bits[(ti * 32 + c) * words + tj] = a[c];
          }
          for (size_t r = 0; r < r_end; ++r) {
            const size_t i = ti * 32 + r;
            uint32_t total = 0;
            for (size_t w = 0; w < words; ++w) total += uint32_t(std::popcount(bits[i * words + w]));
            nb.counts[nb.order[i]] = total;
          }
        }
      }));
  nb.is_core = core_flags_from_counts(nb.counts, min_samples);
  return {};
}

// Rows per launch block: the most multiples of 64 rows whose bit rows fit one
// binding and 32-bit indices (at least 64).
size_t bit_block_rows(size_t n, size_t words) {
  const uint64_t row_bytes = uint64_t(words) * sizeof(uint32_t);
  const uint64_t by_binding = capability::max_binding_bytes() / row_bytes;
  const uint64_t by_index = uint64_t(UINT32_MAX) / words;
  const uint64_t rows = std::min(by_binding, by_index) / kBlockRows * kBlockRows;
  return size_t(std::clamp<uint64_t>(rows, kBlockRows, std::max<uint64_t>(kBlockRows, n)));
}

// Positions of the rows in runs of 32 that lie close together: a range is
// halved along the feature of widest spread (measured on at most 256 of its
// rows), at a multiple of 32 from its start, recursively down to runs of 32.
// Ties go by row index, so the order is fixed by the data alone.
// Asked to stop, it gives up (Interrupted, no order).
template <class F>
PrimResult<std::vector<uint32_t>> spatial_order(std::span<const F> x, size_t n, size_t d) {
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::vector<std::pair<size_t, size_t>> todo{{0, n}};
  // A halving's steps: its sampled spreads (most ranges are short).
  zorv_device::host_parallel::StopTicker stop(256 * d + 64);
  while (!todo.empty()) {
    const auto [lo, hi] = todo.back();
    todo.pop_back();
    if (hi - lo <= 32) continue;
    if (stop.tick()) break;
    const size_t step = std::max<size_t>(1, (hi - lo) / 256);
    size_t axis = 0;
    double widest = -1;
    for (size_t k = 0; k < d; ++k) {
      double a = std::numeric_limits<double>::infinity(), b = -a;
      for (size_t i = lo; i < hi; i += step) {
        const double v = double(x[size_t(order[i]) * d + k]);
        a = std::min(a, v);
        b = std::max(b, v);
      }
      if (b - a > widest) {
        widest = b - a;
        axis = k;
      }
    }
    const size_t mid = lo + 32 * ((hi - lo + 63) / 64);
    std::nth_element(order.begin() + lo, order.begin() + mid, order.begin() + hi, [&](uint32_t p, uint32_t q) {
      const F a = x[size_t(p) * d + axis], b = x[size_t(q) * d + axis];
      return a < b || (a == b && p < q);
    });
    todo.emplace_back(lo, mid);
    todo.emplace_back(mid, hi);
  }
  ZORV_CHECK(zorv_device::interrupt::check("eps_neighbour_bits"));
  return order;
}

// Bit J % 32 of word I * ceil(tiles / 32) + J / 32 set for the tile pairs
// (I <= J, 32 rows each of the n x d rows xp) that may hold a pair within
// eps: those whose bounding boxes lie at most eps apart, widened by the
// rounding of the kernel's sums (their relative error stays below (d + 3)
// unit roundoffs of F, eps^2 rounded to F adds one more). All pairs are open
// where that bound is not small or eps^2 is not finite. Each tile row has
// words of its own. `skipped` counts the closed pairs. Asked to stop, it
// gives up (Interrupted, no mask).
template <class F>
PrimResult<std::vector<uint32_t>> open_tile_pairs(std::span<const F> xp, size_t n, size_t d, F eps2,
                                                  size_t& skipped) {
  const size_t tiles = (n + 31) / 32, stride = (tiles + 31) / 32;
  std::vector<uint32_t> mask(tiles * stride, 0u);
  const double u = std::numeric_limits<F>::epsilon() / 2;
  const double slack = 2.0 * (double(d) + 8.0) * u;
  skipped = 0;
  if (!std::isfinite(double(eps2)) || slack >= 0.25) {
    std::fill(mask.begin(), mask.end(), ~0u);
    return mask;
  }
  const double limit = double(eps2) * (1.0 + slack) / (1.0 - slack);
  std::vector<double> lo(tiles * d), hi(tiles * d);
  for (size_t t = 0; t < tiles; ++t)
    for (size_t k = 0; k < d; ++k) {
      double a = std::numeric_limits<double>::infinity(), b = -a;
      for (size_t i = t * 32; i < std::min(n, t * 32 + 32); ++i) {
        a = std::min(a, double(xp[i * d + k]));
        b = std::max(b, double(xp[i * d + k]));
      }
      lo[t * d + k] = a;
      hi[t * d + k] = b;
    }
  // Tile rows go over the workers; each writes only its own words. A tile
  // row's steps: its pairs' features.
  std::vector<size_t> kept(tiles, 0);
  ZORV_CHECK(zorv_device::host_parallel::for_ranges_or_stop(
      "eps_neighbour_bits", tiles, 8, tiles * d, [&](size_t t0, size_t t1) {
    for (size_t ti = t0; ti < t1; ++ti) {
      for (size_t tj = ti; tj < tiles; ++tj) {
        double gap2 = 0;
        for (size_t k = 0; k < d && !(gap2 > limit); ++k) {
          const double g = std::max({0.0, lo[tj * d + k] - hi[ti * d + k], lo[ti * d + k] - hi[tj * d + k]});
          gap2 += g * g;
        }
        if (!(gap2 > limit)) {
          mask[ti * stride + tj / 32] |= 1u << (tj % 32);
          ++kept[ti];
        }
      }
    }
  }));
  skipped = tiles * (tiles + 1) / 2 - std::accumulate(kept.begin(), kept.end(), size_t(0));
  return mask;
}

// The bits of blocks of norm-form distances flagged by eps_core_count, for
// rows whose features pass the fused kernel's loop budget.
template <class F>
PrimResult<void> bits_from_distances(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d, F eps2,
                                     EpsNeighbourBits& nb) {
  const size_t block = rows_per_block(n, sizeof(F));
  std::vector<F> host_x;
  if (block < n) {
    ZORV_TRY(host_x, x.read(pool, "eps_neighbour_bits"));
  }
  std::vector<uint32_t> adj(block * n), counts(block);
  for (size_t r0 = 0; r0 < n; r0 += block) {
    const size_t rows = std::min(block, n - r0);
    std::optional<ScopedArray<F>> xb;
    if (block < n) {
      ZORV_TRY(auto up, ScopedArray<F>::from_host(pool, std::span<const F>(host_x).subspan(r0 * d, rows * d)));
      xb.emplace(std::move(up));
    }
    const DeviceArray<F>& xr = xb ? xb->get() : x;
    ZORV_TRY(auto d2, distance::distance_with_ynorm<F>(pool, xr, rows, d, x, n, d, false));
    ScopedArray<F> dist(pool, std::move(d2));
    ZORV_CHECK(flag_block<F>(pool, dist.get(), rows, n, r0, eps2, adj, counts));
    for (size_t r = 0; r < rows; ++r) {
      uint32_t* out = nb.bits.data() + (r0 + r) * nb.words;
      std::fill(out, out + nb.words, 0u);
      for (size_t j = 0; j < n; ++j)
        if (adj[r * n + j] != 0) out[j / 32] |= 1u << (j % 32);
    }
  }
  return {};
}

}  // namespace

template <class F>
PrimResult<EpsNeighbourBits> eps_neighbour_bits(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d,
                                                double eps, uint64_t min_samples) {
  if (n == 0 || d == 0 || !zorv_core::checked::product_is(n, d, x.len))
    return std::unexpected(PrimError::ShapeMismatch("x", n, d, x.len));
  ZORV_CHECK(check_n(n, sizeof(F), false));
  if (d > UINT32_MAX) return std::unexpected(PrimError::PastIndexLimit("d", d));
  const F eps2 = squared_radius<F>(eps);
  EpsNeighbourBits nb;
  nb.n = n;
  nb.words = (n + 31) / 32;
  nb.bits.resize(bit_table_words(n));
  nb.counts.resize(n);

  const uint32_t vec = d % 4 == 0 ? 4 : 1;
  const uint64_t per_quad = (uint64_t(d) + 3) / 4 + (vec == 4 ? 0 : 3);
  const uint64_t budget = capability::loop_budget();
  const uint64_t room = budget > kLoopMargin ? budget - kLoopMargin : 0;
  if (per_quad > room) {
    nb.order.resize(n);
    std::iota(nb.order.begin(), nb.order.end(), 0u);
    nb.position = nb.order;
    ZORV_CHECK(bits_from_distances<F>(pool, x, n, d, eps2, nb));
    ZORV_CHECK(complete(nb, min_samples));
    return nb;
  }

  // The rows in spatial order, and the tile pairs their bounds leave open.
  ZORV_TRY(const std::vector<F> host_x, x.read(pool, "eps_neighbour_bits"));
  ZORV_TRY(nb.order, spatial_order<F>(host_x, n, d));
  nb.position.resize(n);
  for (size_t k = 0; k < n; ++k) nb.position[nb.order[k]] = uint32_t(k);
  std::vector<F> xp(n * d);
  for (size_t k = 0; k < n; ++k)
    std::copy_n(host_x.data() + size_t(nb.order[k]) * d, d, xp.data() + k * d);
  ZORV_TRY(const std::vector<uint32_t> mask, open_tile_pairs<F>(xp, n, d, eps2, nb.tile_pairs_skipped));
  ZORV_TRY(auto dx, ScopedArray<F>::from_host(pool, xp));
  ZORV_TRY(auto dmask, ScopedArray<uint32_t>::from_host(pool, mask));

  const uint32_t quads = uint32_t(std::min<uint64_t>(8, room / per_quad));
  const size_t block = bit_block_rows(n, nb.words);
  // The pairs of the 64-row groups before each group (prefix sums): a group
  // computes 32 x 32 pairs for each open tile pair of its two tile rows.
  const size_t tiles = (n + 31) / 32, stride = (tiles + 31) / 32;
  const size_t groups = (n + kBlockRows - 1) / kBlockRows;
  std::vector<uint64_t> pairs_before(groups + 1, 0);
  for (size_t t = 0; t < tiles; ++t)
    for (size_t w = 0; w < stride; ++w)
      pairs_before[t / 2 + 1] += 1024u * uint64_t(std::popcount(mask[t * stride + w]));
  for (size_t g = 0; g < groups; ++g) pairs_before[g + 1] += pairs_before[g];
  auto& client = pool.client();
  // Rows in blocks whose bit rows fit one binding, each read back whole.
  for (size_t r0 = 0; r0 < n; r0 += block) {
    const size_t rows = std::min(block, n - r0);
    ZORV_TRY(auto out, ScopedArray<uint32_t>::empty(pool, rows * nb.words));
    // Launches over sub-blocks of whole 64-row groups whose open pairs stay
    // within the kernel's launch budget, each over the column quads in
    // ranges within the loop budget (fewer a launch only where one group's
    // pairs over them would take far past the launch budget); a word's bits
    // are those of its quads however they are cut.
    auto work = [&](uint64_t first, uint64_t count, uint64_t q) {
      const uint64_t g0 = (r0 + first) / kBlockRows, g1 = (r0 + first + count + kBlockRows - 1) / kBlockRows;
      return kdb::bits_work(pairs_before[g1] - pairs_before[g0], count, nb.words, d, uint32_t(q));
    };
    const zorv_device::BlockPlan plan{.kernel = kdb::EpsNeighbourBitsInfo,
                                      .elem = runtime::elem_of<F>(),
                                      .items = rows,
                                      .work = work,
                                      .granule = kBlockRows,
                                      .slices = 8,
                                      .max_slice = quads};
    ZORV_CHECK(zorv_device::for_blocks(client, plan, [&](const zorv_device::Block& b) -> PrimResult<void> {
      ZORV_TRY(auto dims, distance::folded_grid((nb.words + 15) / 16, (b.count + kBlockRows - 1) / kBlockRows,
                                                "eps_neighbour_bits"));
      return kdb::eps_neighbour_bits::launch<F>(client, dims.count, dims.size, dx.bind(), dmask.bind(),
                                                out.bind(b.first * nb.words, b.count * nb.words), eps2, uint32_t(n),
                                                uint32_t(d), uint32_t(b.count), uint32_t(r0 + b.first),
                                                uint32_t(nb.words), uint32_t(b.slice_first),
                                                uint32_t(b.slice_end()), vec);
    }));
    ZORV_CHECK(client.settle("eps_neighbour_bits"));
    client.read_into(out->handle, 0,
                     std::as_writable_bytes(std::span<uint32_t>(nb.bits.data() + r0 * nb.words, rows * nb.words)));
  }
  ZORV_CHECK(complete(nb, min_samples));
  return nb;
}

template PrimResult<EpsCoreMask> eps_core_mask<float>(BufferPool&, DeviceArray<float>, size_t, double, uint64_t);
template PrimResult<EpsCoreMask> eps_core_mask<double>(BufferPool&, DeviceArray<double>, size_t, double, uint64_t);
template PrimResult<EpsNeighbourBits> eps_neighbour_bits<float>(BufferPool&, const DeviceArray<float>&, size_t,
                                                                size_t, double, uint64_t);
template PrimResult<EpsNeighbourBits> eps_neighbour_bits<double>(BufferPool&, const DeviceArray<double>&, size_t,
                                                                 size_t, double, uint64_t);

}  // namespace zorv_prims::dbscan
