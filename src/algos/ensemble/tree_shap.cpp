#include "algos/ensemble/tree_shap.hpp"

#include <algorithm>
#include <limits>

#include "device/host_parallel.hpp"
#include "device/interrupt.hpp"
#include "prims/tree_model.hpp"

namespace zorv_algos::ensemble::tree_shap {

namespace {

namespace hp = zorv_device::host_parallel;
namespace rf = zorv_prims::random_forest;

constexpr uint64_t kNoFeature = std::numeric_limits<uint64_t>::max();

// One entry of the unique path: the features split on between the root and
// the current node, each at most once.
struct PathElement {
  uint64_t feature = 0;
  double zero_fraction = 0.0;  // share of the cover that follows this branch
  double one_fraction = 0.0;   // 1 when the row itself follows it, else 0
  double path_weight = 0.0;
};

// One tree's slices of the forest arrays.
struct TreeView {
  const int32_t* split_feature;
  const double* threshold;
  const int32_t* is_leaf;
  const double* value;
  const double* cover;
  size_t total_nodes;
  size_t n_outputs;
};

// The slot a row at slot s moves to: left exactly when its value is strictly
// below the threshold. A feature at or past the row's width reads 0.
inline size_t child_of(const TreeView& t, size_t s, const double* x, size_t n_features) {
  const uint32_t f = uint32_t(t.split_feature[s]);
  const double v = f < n_features ? x[f] : 0.0;
  return t.threshold[s] > v ? 2 * s + 1 : 2 * s + 2;
}

// Longest unique path: 16 splits below the root entry, and one spare.
constexpr size_t kMaxPath = 20;

// The sum of the path weights with position j taken out, for every
// position j = 1 … d, into w[j]. The positions run
// side by side in two groups (one fraction nonzero, and zero), each an
// elementwise loop over the positions, so that the divisions vectorise;
// every position gets the same operations in the same order as alone.
void unwound_path_sums(const PathElement* path, size_t d, double* w) {
  double o1[kMaxPath], z1[kMaxPath], next[kMaxPath], tot1[kMaxPath], z0[kMaxPath], tot0[kMaxPath];
  size_t at1[kMaxPath], at0[kMaxPath];
  size_t m1 = 0, m0 = 0;
  for (size_t j = 1; j <= d; ++j) {
    if (path[j].one_fraction != 0.0) {
      o1[m1] = path[j].one_fraction, z1[m1] = path[j].zero_fraction, next[m1] = path[d].path_weight;
      tot1[m1] = 0.0, at1[m1++] = j;
    } else {
      z0[m0] = path[j].zero_fraction, tot0[m0] = 0.0, at0[m0++] = j;
    }
  }
  for (size_t i = d; i-- > 0;) {
    const double pw = path[i].path_weight, up = double(i + 1), back = double(d - i);
    for (size_t m = 0; m < m1; ++m) {
      const double tmp = next[m] / (up * o1[m]);
      tot1[m] = tot1[m] + tmp;
      next[m] = pw - (tmp * z1[m]) * back;
    }
    for (size_t m = 0; m < m0; ++m) tot0[m] = tot0[m] + pw / (back * z0[m]);
  }
  const double scale = double(d + 1);
  for (size_t m = 0; m < m1; ++m) w[at1[m]] = tot1[m] * scale;
  for (size_t m = 0; m < m0; ++m) w[at0[m]] = tot0[m] * scale;
}

// The path weights after the new position d was appended with fractions
// (pz, po): from the right, w[i+1] = (i+1)·po·w[i] / (d+1) + w[i+1] and then
// w[i] = w[i]·pz·(d−i) / (d+1). Each new weight depends only on the old
// ones, so both terms are formed elementwise (and vectorise) and added in
// the same order.
void extend_weights(PathElement* path, size_t d, double pz, double po) {
  double old[kMaxPath], shrunk[kMaxPath], grown[kMaxPath];
  const double dp1 = double(d + 1);
  for (size_t k = 0; k < d; ++k) old[k] = path[k].path_weight;
  double back[kMaxPath];  // d − k, as doubles
  for (size_t k = 0; k < d; ++k) back[k] = double(uint32_t(d - k));
  for (size_t k = 0; k < d; ++k) shrunk[k] = ((old[k] * pz) * back[k]) / dp1;
  shrunk[d] = path[d].path_weight;
  for (size_t k = 1; k <= d; ++k) grown[k] = (double(k) * (po * old[k - 1])) / dp1;
  path[0].path_weight = shrunk[0];
  for (size_t k = 1; k <= d; ++k) path[k].path_weight = grown[k] + shrunk[k];
}

// Takes position k out of the path (its weights unwound, the later entries
// moved down by one).
void unwind_path(PathElement* path, size_t d, size_t k, double o, double z) {
  if (o != 0.0) {
    double next = path[d].path_weight;
    for (size_t i = d; i-- > 0;) {
      const double tmp = path[i].path_weight;
      path[i].path_weight = (next * double(d + 1)) / (double(i + 1) * o);
      next = tmp - ((path[i].path_weight * z) * double(d - i)) / double(d + 1);
    }
  } else {
    for (size_t i = d; i-- > 0;)
      path[i].path_weight = (path[i].path_weight * double(d + 1)) / (double(d - i) * z);
  }
  for (size_t i = k; i < d; ++i) {
    path[i].feature = path[i + 1].feature;
    path[i].zero_fraction = path[i + 1].zero_fraction;
    path[i].one_fraction = path[i + 1].one_fraction;
  }
}

// The per-row walk of one tree. Each tree level owns one segment of `arena`
// (`stride` elements): a node copies its parent's path there and extends it,
// so no parent path is changed by a child.
struct Walker {
  const TreeView& t;
  const double* x;
  size_t n_features;
  double* phi;
  PathElement* arena;
  size_t stride;

  void recurse(size_t node, double pz, double po, size_t d, const PathElement* parent, uint64_t parent_feature,
               size_t level) {
    PathElement* path = arena + level * stride;
    std::copy(parent, parent + d + 1, path);
    path[d + 1] = PathElement{};
    path[d] = PathElement{parent_feature, pz, po, d == 0 ? 1.0 : 0.0};
    if (d > 0) extend_weights(path, d, pz, po);
    const size_t no = t.n_outputs;
    if (t.is_leaf[node] != 0) {
      if (d == 0) return;
      double w[kMaxPath];
      unwound_path_sums(path, d, w);
      const double* v = t.value + node * no;
      for (size_t j = 1; j <= d; ++j) {
        const uint64_t f = path[j].feature;
        if (f >= n_features) continue;
        const double scale = (path[j].one_fraction - path[j].zero_fraction) * w[j];
        double* out = phi + f * no;
        for (size_t k = 0; k < no; ++k) out[k] = v[k] * scale + out[k];
      }
      return;
    }
    // An internal slot on the last level has no children to go to.
    if (2 * node + 2 >= t.total_nodes) return;
    if (!(t.cover[node] > 0.0)) return;
    const uint64_t f = uint32_t(t.split_feature[node]);
    const size_t hot = child_of(t, node, x, n_features);
    const size_t cold = hot == 2 * node + 1 ? 2 * node + 2 : 2 * node + 1;
    const double hot_ratio = t.cover[hot] / t.cover[node];
    const double cold_ratio = t.cover[cold] / t.cover[node];
    double iz = 1.0, io = 1.0;
    size_t child_d = d + 1;
    for (size_t k = 0; k <= d; ++k) {
      if (path[k].feature == f) {
        iz = path[k].zero_fraction;
        io = path[k].one_fraction;
        unwind_path(path, d, k, io, iz);
        child_d = d;
        break;
      }
    }
    // A branch that neither the cover nor the row follows adds nothing; its
    // weights would be 0/0 at a zero-cover leaf.
    const double hz = hot_ratio * iz, cz = cold_ratio * iz;
    if (!(hz == 0.0 && io == 0.0)) recurse(hot, hz, io, child_d, path, f, level + 1);
    if (cz != 0.0) recurse(cold, cz, 0.0, child_d, path, f, level + 1);
  }
};

// Depth of the deepest slot level: total_nodes = 2^(depth+1) − 1.
size_t levels_of(size_t total_nodes) {
  size_t levels = 0;
  while (zorv_prims::tree_model::heap_slots(levels) < total_nodes) ++levels;
  return levels + 1;
}

struct HostForest {
  std::vector<int32_t> split_feature;
  std::vector<double> threshold;
  std::vector<int32_t> is_leaf;
  std::vector<double> value;
};

template <class F>
std::vector<double> widened(std::vector<F> v) {
  if constexpr (std::is_same_v<F, double>) return v;
  else return std::vector<double>(v.begin(), v.end());
}

// The forest's arrays on the host, read back after any queued device work
// in waits that look for a stop.
template <class F>
zorv_core::error::PrimResult<HostForest> read_back(BufferPool& pool, const rf::RfModel<F>& m) {
  HostForest h;
  ZORV_TRY(h.split_feature, m.split_feature.read(pool));
  ZORV_TRY(auto threshold, m.threshold.read(pool));
  ZORV_TRY(h.is_leaf, m.is_leaf.read(pool));
  ZORV_TRY(auto value, m.leaf_dist.read(pool));
  h.threshold = widened(std::move(threshold));
  h.value = widened(std::move(value));
  return h;
}

// The same read back where the caller cannot take an error (the estimators'
// shap_values): a plain wait for the device.
template <class F>
HostForest copy_back(BufferPool& pool, const rf::RfModel<F>& m) {
  return HostForest{m.split_feature.to_host(pool), widened(m.threshold.to_host(pool)), m.is_leaf.to_host(pool),
                    widened(m.leaf_dist.to_host(pool))};
}

}  // namespace

ShapValues shap_from_arrays(std::span<const int32_t> split_feature, std::span<const double> threshold,
                            std::span<const int32_t> is_leaf, std::span<const double> value,
                            std::span<const double> cover, size_t n_trees, size_t total_nodes, size_t n_outputs,
                            std::span<const double> query, size_t n_query, size_t n_features) {
  ShapValues out;
  out.expected_value.assign(n_outputs, 0.0);
  if (n_features > 0) n_query = std::min(n_query, query.size() / n_features);
  out.phi.assign(n_query * n_features * n_outputs, 0.0);
  if (n_trees == 0 || total_nodes == 0) return out;
  auto view = [&](size_t t) {
    const size_t b = t * total_nodes;
    return TreeView{split_feature.data() + b, threshold.data() + b, is_leaf.data() + b,
                    value.data() + b * n_outputs, cover.data() + b, total_nodes, n_outputs};
  };

  // Expected value: per tree the cover-weighted mean of its reachable leaves
  // (a slot is reachable when no slot above it is a leaf).
  std::vector<uint8_t> reach(total_nodes);
  for (size_t t = 0; t < n_trees; ++t) {
    const TreeView tv = view(t);
    if (!(tv.cover[0] > 0.0)) continue;
    reach[0] = 1;
    for (size_t j = 1; j < total_nodes; ++j) {
      const size_t p = (j - 1) / 2;
      reach[j] = reach[p] && tv.is_leaf[p] == 0;
    }
    for (size_t j = 0; j < total_nodes; ++j) {
      if (!reach[j] || tv.is_leaf[j] == 0 || !(tv.cover[j] > 0.0)) continue;
      const double ratio = tv.cover[j] / tv.cover[0];
      for (size_t k = 0; k < n_outputs; ++k)
        out.expected_value[k] = out.expected_value[k] + tv.value[j * n_outputs + k] * ratio;
    }
  }

  // Attributions: rows split over the host threads; within a range trees are
  // the outer loop, so each row's block adds up in tree order.
  const size_t levels = levels_of(total_nodes);
  const size_t stride = levels + 2;
  const size_t block = n_features * n_outputs;
  // A stop ends the loop with the rows' values unfinished: they are given up
  // (the caller's boundary raises what stopped it).
  const auto done = hp::for_ranges_or_stop("tree_shap", n_query, 1, n_trees * total_nodes, [&](size_t r0, size_t r1) {
    std::vector<PathElement> arena((levels + 1) * stride);
    const PathElement root[2] = {};
    for (size_t t = 0; t < n_trees; ++t) {
      const TreeView tv = view(t);
      for (size_t q = r0; q < r1; ++q) {
        Walker w{tv, query.data() + q * n_features, n_features, out.phi.data() + q * block, arena.data(), stride};
        w.recurse(0, 1.0, 1.0, 0, root, kNoFeature, 0);
      }
    }
  });
  if (!done) return out;

  const double s = 1.0 / double(n_trees);
  for (double& v : out.expected_value) v *= s;
  for (double& v : out.phi) v *= s;
  return out;
}

std::vector<double> compute_cover_from_data(std::span<const int32_t> split_feature, std::span<const double> threshold,
                                            std::span<const int32_t> is_leaf, size_t n_trees, size_t total_nodes,
                                            std::span<const double> x, size_t n_rows, size_t n_features) {
  std::vector<double> cover(n_trees * total_nodes, 0.0);
  if (n_features > 0) n_rows = std::min(n_rows, x.size() / n_features);
  if (total_nodes == 0) return cover;
  // Trees split over the host threads; each slot counts its rows in row order.
  // A stop ends the loop with the counts unfinished (the caller's boundary
  // raises what stopped it).
  (void)hp::for_ranges_or_stop("tree_shap", n_trees, 1, n_rows * levels_of(total_nodes), [&](size_t t0, size_t t1) {
    for (size_t r = 0; r < n_rows; ++r) {
      const double* row = x.data() + r * n_features;
      for (size_t t = t0; t < t1; ++t) {
        const size_t b = t * total_nodes;
        const TreeView tv{split_feature.data() + b, threshold.data() + b, is_leaf.data() + b, nullptr,
                          nullptr, total_nodes, 0};
        size_t s = 0;
        while (true) {
          cover[b + s] += 1.0;
          if (tv.is_leaf[s] != 0) break;
          const size_t c = child_of(tv, s, row, n_features);
          if (c >= total_nodes) break;
          s = c;
        }
      }
    }
  });
  return cover;
}

template <class F>
AlgoResult<ShapValues> forest_shap_values(BufferPool& pool, const rf::RfModel<F>& m, std::span<const double> cover,
                                          std::span<const double> query, size_t n_query) {
  ZORV_TRY(const HostForest h, read_back(pool, m));
  ShapValues v = shap_from_arrays(h.split_feature, h.threshold, h.is_leaf, h.value, cover, m.n_trees, m.total_nodes,
                                  m.n_values, query, n_query, m.n_features);
  // Values a stop cut short are not handed on.
  ZORV_CHECK(zorv_device::interrupt::check("tree_shap"));
  return v;
}

template <class F>
ShapValues native_forest_shap_values(BufferPool& pool, const rf::RfModel<F>& m, std::span<const double> x_train,
                                     size_t n_train, std::span<const double> query, size_t n_query) {
  const HostForest h = copy_back(pool, m);
  const std::vector<double> cover = compute_cover_from_data(h.split_feature, h.threshold, h.is_leaf, m.n_trees,
                                                            m.total_nodes, x_train, n_train, m.n_features);
  return shap_from_arrays(h.split_feature, h.threshold, h.is_leaf, h.value, cover, m.n_trees, m.total_nodes,
                          m.n_values, query, n_query, m.n_features);
}

template AlgoResult<ShapValues> forest_shap_values<float>(BufferPool&, const rf::RfModel<float>&,
                                                          std::span<const double>, std::span<const double>, size_t);
template AlgoResult<ShapValues> forest_shap_values<double>(BufferPool&, const rf::RfModel<double>&,
                                                           std::span<const double>, std::span<const double>, size_t);
template ShapValues native_forest_shap_values<float>(BufferPool&, const rf::RfModel<float>&, std::span<const double>,
                                                     size_t, std::span<const double>, size_t);
template ShapValues native_forest_shap_values<double>(BufferPool&, const rf::RfModel<double>&,
                                                      std::span<const double>, size_t, std::span<const double>,
                                                      size_t);

}  // namespace zorv_algos::ensemble::tree_shap
