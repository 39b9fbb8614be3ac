// Host sampling of a forest fit: seed derivation, bootstrap counts, per-tree
// row orders and per-node feature subsets. Every tree and every level draws
// from its own SplitMix64 stream, so the results depend on the seed and the
// sizes alone, never on the thread count. The tables are written into
// memory the caller allocated, so that the host workers allocate nothing
// larger than one subset's scratch.
#include <algorithm>
#include <numeric>

#include "device/host_parallel.hpp"
#include "prims/random_forest.hpp"

namespace zorv_prims::random_forest {

namespace host_parallel = zorv_device::host_parallel;

RfSeeds derive_seeds(uint64_t seed, bool bootstrap, size_t n_trees, bool sample_levels, size_t max_depth) {
  rng::SplitMix64 s(seed);
  RfSeeds out;
  if (bootstrap)
    for (size_t t = 0; t < n_trees; ++t) out.tree.push_back(s.next_u64());
  if (sample_levels)
    for (size_t l = 0; l <= max_depth; ++l) out.level.push_back(s.next_u64());
  return out;
}

uint64_t uniform_below(rng::SplitMix64& s, uint64_t m) {
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % m);
  uint64_t z = s.next_u64();
  while (z >= limit) z = s.next_u64();
  return z % m;
}

void bootstrap_counts_into(std::span<uint32_t> counts, std::span<const uint64_t> seeds, size_t n, size_t threads) {
  host_parallel::for_worker_ranges(seeds.size(), threads, [&](size_t t0, size_t t1) {
    host_parallel::StopTicker stop(n);
    for (size_t t = t0; t < t1 && !stop.tick(); ++t) {
      rng::SplitMix64 s(seeds[t]);
      uint32_t* c = counts.data() + t * n;
      std::fill(c, c + n, 0u);
      for (size_t k = 0; k < n; ++k) ++c[n == 1 ? 0 : uniform_below(s, n)];
    }
  });
}

std::vector<uint32_t> bootstrap_counts(std::span<const uint64_t> seeds, size_t n, size_t threads) {
  std::vector<uint32_t> counts(seeds.size() * n);
  bootstrap_counts_into(counts, seeds, n, threads);
  return counts;
}

void expand_order_into(std::span<uint32_t> order, std::span<const uint32_t> counts, size_t n_trees, size_t n,
                       size_t threads) {
  host_parallel::for_worker_ranges(n_trees, threads, [&](size_t t0, size_t t1) {
    host_parallel::StopTicker stop(n);
    for (size_t t = t0; t < t1 && !stop.tick(); ++t) {
      uint32_t* o = order.data() + t * n;
      const uint32_t* c = counts.data() + t * n;
      size_t k = 0;
      for (size_t i = 0; i < n; ++i)
        for (uint32_t r = 0; r < c[i]; ++r) o[k++] = uint32_t(i);
    }
  });
}

std::vector<uint32_t> expand_order(std::span<const uint32_t> counts, size_t n_trees, size_t n, size_t threads) {
  std::vector<uint32_t> order(n_trees * n);
  expand_order_into(order, counts, n_trees, n, threads);
  return order;
}

void sample_features_into(std::span<uint32_t> out, rng::SplitMix64& state, size_t n_trees, size_t nodes,
                          size_t max_features, size_t d) {
  const size_t subsets = n_trees * nodes;
  uint32_t* o = out.data();
  std::vector<uint32_t> perm(d);
  std::iota(perm.begin(), perm.end(), 0u);
  if (max_features == d) {
    for (size_t s = 0; s < subsets; ++s) o = std::copy(perm.begin(), perm.end(), o);
    return;
  }
  std::vector<size_t> swaps(max_features);
  for (size_t s = 0; s < subsets; ++s) {
    for (size_t j = 0; j < max_features; ++j) {
      swaps[j] = j + size_t(uniform_below(state, d - j));
      std::swap(perm[j], perm[swaps[j]]);
    }
    o = std::copy(perm.begin(), perm.begin() + ptrdiff_t(max_features), o);
    // Undoing the swaps in reverse restores 0 … d − 1.
    for (size_t j = max_features; j-- > 0;) std::swap(perm[j], perm[swaps[j]]);
  }
}

std::vector<uint32_t> sample_features(rng::SplitMix64& state, size_t n_trees, size_t nodes, size_t max_features,
                                      size_t d) {
  std::vector<uint32_t> out(n_trees * nodes * max_features);
  sample_features_into(out, state, n_trees, nodes, max_features, d);
  return out;
}

std::vector<size_t> level_offsets(size_t n_trees, std::span<const size_t> widths, size_t max_features) {
  std::vector<size_t> offsets(widths.size() + 1);
  for (size_t l = 0; l < widths.size(); ++l) offsets[l + 1] = offsets[l] + max_features * n_trees * widths[l];
  return offsets;
}

void sample_features_all_into(std::span<uint32_t> all, std::span<const size_t> offsets,
                              std::span<const uint64_t> level_seeds, size_t n_trees, std::span<const size_t> widths,
                              size_t max_features, size_t d) {
  // One level a range, the ranges taken in turn by the workers the budget
  // gives: the levels' sizes differ by powers of two.
  host_parallel::for_worker_ranges(widths.size(), widths.size(), [&](size_t l0, size_t l1) {
    for (size_t l = l0; l < l1; ++l) {
      rng::SplitMix64 s(level_seeds.empty() ? 0 : level_seeds[l]);
      sample_features_into(all.subspan(offsets[l], max_features * n_trees * widths[l]), s, n_trees, widths[l],
                           max_features, d);
    }
  });
}

}  // namespace zorv_prims::random_forest
