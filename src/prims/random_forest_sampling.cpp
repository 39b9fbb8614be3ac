// Host sampling of a forest fit: seed derivation, bootstrap counts, per-tree
// row orders and per-node feature subsets. Every tree and every level draws
// from its own SplitMix64 stream, so the results depend on the seed and the
// sizes alone, never on the thread count.
#include <algorithm>
#include <numeric>
#include <thread>

#include "prims/random_forest.hpp"

namespace zorv_prims::random_forest {

namespace {

// Runs fn(t0, t1) over consecutive chunks of ceil(items / w) items on scoped
// threads, w = min(threads, items) (at least 1).
template <class Fn>
void over_item_chunks(size_t items, size_t threads, Fn&& fn) {
  if (items == 0) return;
  const size_t w = std::clamp<size_t>(threads, 1, items);
  const size_t per = (items + w - 1) / w;
  if (w == 1) {
    fn(size_t(0), items);
    return;
  }
  std::vector<std::jthread> workers;
  for (size_t t0 = 0; t0 < items; t0 += per) workers.emplace_back(fn, t0, std::min(t0 + per, items));
}

}  // namespace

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

std::vector<uint32_t> bootstrap_counts(std::span<const uint64_t> seeds, size_t n, size_t threads) {
  std::vector<uint32_t> counts(seeds.size() * n, 0);
  over_item_chunks(seeds.size(), threads, [&](size_t t0, size_t t1) {
    for (size_t t = t0; t < t1; ++t) {
      rng::SplitMix64 s(seeds[t]);
      uint32_t* c = counts.data() + t * n;
      for (size_t k = 0; k < n; ++k) ++c[n == 1 ? 0 : uniform_below(s, n)];
    }
  });
  return counts;
}

std::vector<uint32_t> expand_order(std::span<const uint32_t> counts, size_t n_trees, size_t n, size_t threads) {
  std::vector<uint32_t> order(n_trees * n, 0);
  over_item_chunks(n_trees, threads, [&](size_t t0, size_t t1) {
    for (size_t t = t0; t < t1; ++t) {
      uint32_t* o = order.data() + t * n;
      const uint32_t* c = counts.data() + t * n;
      size_t k = 0;
      for (size_t i = 0; i < n; ++i)
        for (uint32_t r = 0; r < c[i]; ++r) o[k++] = uint32_t(i);
    }
  });
  return order;
}

std::vector<uint32_t> sample_features(rng::SplitMix64& state, size_t n_trees, size_t nodes, size_t max_features,
                                      size_t d) {
  const size_t subsets = n_trees * nodes;
  std::vector<uint32_t> out;
  out.reserve(subsets * max_features);
  std::vector<uint32_t> perm(d);
  std::iota(perm.begin(), perm.end(), 0u);
  if (max_features == d) {
    for (size_t s = 0; s < subsets; ++s) out.insert(out.end(), perm.begin(), perm.end());
    return out;
  }
  std::vector<size_t> swaps(max_features);
  for (size_t s = 0; s < subsets; ++s) {
    for (size_t j = 0; j < max_features; ++j) {
      swaps[j] = j + size_t(uniform_below(state, d - j));
      std::swap(perm[j], perm[swaps[j]]);
    }
    out.insert(out.end(), perm.begin(), perm.begin() + ptrdiff_t(max_features));
    // Undoing the swaps in reverse restores 0 … d − 1.
    for (size_t j = max_features; j-- > 0;) std::swap(perm[j], perm[swaps[j]]);
  }
  return out;
}

std::pair<std::vector<uint32_t>, std::vector<size_t>> sample_features_all(std::span<const uint64_t> level_seeds,
                                                                          size_t n_trees,
                                                                          std::span<const size_t> widths,
                                                                          size_t max_features, size_t d) {
  std::vector<size_t> offsets(widths.size());
  size_t total = 0;
  for (size_t l = 0; l < widths.size(); ++l) {
    offsets[l] = total;
    total += max_features * n_trees * widths[l];
  }
  std::vector<uint32_t> all(total, 0);
  {
    std::vector<std::jthread> workers;
    for (size_t l = 0; l < widths.size(); ++l)
      workers.emplace_back([&, l] {
        rng::SplitMix64 s(level_seeds[l]);
        auto part = sample_features(s, n_trees, widths[l], max_features, d);
        std::copy(part.begin(), part.end(), all.begin() + ptrdiff_t(offsets[l]));
      });
  }
  return {std::move(all), std::move(offsets)};
}

}  // namespace zorv_prims::random_forest
