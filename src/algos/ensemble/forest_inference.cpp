#include "algos/ensemble/forest_inference.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "device/capability.hpp"

namespace zorv_algos::ensemble::forest_inference {

using zorv_core::error::PrimError;

std::optional<uint64_t> tree_depth(const TreeSpec& tree, uint64_t node, uint64_t depth) {
  const size_t n = tree.children_left.size();
  if (node >= n) return std::nullopt;
  // Depth-first with an explicit stack; state 1 marks the nodes on the
  // current path (a link back to one of them is a cycle), state 2 the nodes
  // whose height is known.
  std::vector<uint8_t> state(n, 0);
  std::vector<uint64_t> height(n, 0);
  std::vector<size_t> stack{size_t(node)};
  while (!stack.empty()) {
    const size_t u = stack.back();
    if (state[u] == 2) {
      stack.pop_back();
      continue;
    }
    const int64_t l = tree.children_left[u];
    if (state[u] == 1) {
      const int64_t r = tree.children_right[u];
      height[u] = 1 + std::max(height[size_t(l)], height[size_t(r)]);
      state[u] = 2;
      stack.pop_back();
      continue;
    }
    if (l < 0) {
      state[u] = 2;
      stack.pop_back();
      continue;
    }
    if (u >= tree.children_right.size()) return std::nullopt;
    const int64_t r = tree.children_right[u];
    if (r < 0 || uint64_t(l) >= n || uint64_t(r) >= n) return std::nullopt;
    state[u] = 1;
    for (const int64_t c : {l, r}) {
      if (state[size_t(c)] == 1) return std::nullopt;
      if (state[size_t(c)] == 0) stack.push_back(size_t(c));
    }
  }
  const uint64_t deepest = depth + height[size_t(node)];
  if (deepest < depth || deepest > n) return std::nullopt;
  return deepest;
}

template <class F>
F stored_threshold(double t) {
  constexpr F kInf = std::numeric_limits<F>::infinity();
  // The largest F at or below t, then one step up: for every x of type F,
  // x < stored exactly when x <= t.
  F v = F(t);
  if (std::isnan(v) || v == kInf) return v;
  if (double(v) > t) v = std::nextafter(v, -kInf);
  const F up = std::nextafter(v, kInf);
  if (std::fabs(up) < std::numeric_limits<F>::min()) return t >= 0.0 ? std::numeric_limits<F>::min() : F(0);
  return up;
}

template float stored_threshold<float>(double);
template double stored_threshold<double>(double);

namespace {

AlgoError tree_shape_error(size_t n, size_t stride, size_t value_len) {
  return AlgoError(PrimError::ShapeMismatch("tree_spec", n, stride, value_len));
}

// The shape, link and feature checks of one tree; its depth on success.
AlgoResult<uint64_t> check_tree(const TreeSpec& t, size_t stride, uint64_t n_features) {
  const size_t n = t.children_left.size();
  size_t want_values = 0;
  const bool values_ok = !__builtin_mul_overflow(n, stride, &want_values) && t.value.size() == want_values;
  if (n == 0 || t.children_right.size() != n || t.feature.size() != n || t.threshold.size() != n ||
      (!t.node_sample_weight.empty() && t.node_sample_weight.size() != n) || !values_ok)
    return std::unexpected(tree_shape_error(n, stride, t.value.size()));
  auto depth = tree_depth(t, 0, 0);
  if (!depth) return std::unexpected(AlgoError(PrimError::ShapeMismatch("tree_spec (child index out of range)", n, 0, 0)));
  // A feature id outside the row would make the walk read past it.
  for (size_t i = 0; i < n; ++i) {
    if (t.children_left[i] < 0) continue;
    const int64_t f = t.feature[i];
    if (f < 0 || uint64_t(f) >= n_features)
      return std::unexpected(AlgoError(PrimError::ShapeMismatch("tree_spec (feature out of range)", i, uint64_t(f), n_features)));
  }
  return *depth;
}

}  // namespace

template <class F>
AlgoResult<ForestInference<F>> ForestInference<F>::from_trees(BufferPool& pool, std::span<const TreeSpec> trees,
                                                              Kind kind, uint64_t n_values, uint64_t n_features) {
  if (trees.empty()) return std::unexpected(AlgoError(BuildError::InvalidNEstimators(kName, 0)));
  const size_t stride = kind == Kind::Regressor ? 1 : n_values;
  uint64_t m = 0;
  for (const TreeSpec& t : trees) {
    ZORV_TRY(uint64_t d, check_tree(t, stride, n_features));
    m = std::max(m, d);
  }
  if (m > 16) return std::unexpected(AlgoError(BuildError::InvalidMaxDepth(kName, m)));
  const size_t depth = std::max<uint64_t>(m, 1);
  const size_t tn = (size_t(2) << depth) - 1;
  const size_t slots = trees.size() * tn;
  // Refused before the host arrays are made: more slots than 32-bit indices
  // reach, or a model array past one storage binding.
  if (slots > rf::kU32Max) return std::unexpected(AlgoError(PrimError::ShapeMismatch("total_nodes", slots, 0, rf::kU32Max)));
  size_t dist_len = 0;
  const uint64_t limit = zorv_device::capability::max_binding_bytes();
  if (__builtin_mul_overflow(slots, stride, &dist_len) || dist_len > limit / sizeof(F))
    return std::unexpected(AlgoError(PrimError::BindingTooLarge(
        "leaf_dist", uint64_t(std::min<unsigned __int128>((unsigned __int128)slots * stride * sizeof(F), UINT64_MAX)),
        limit)));
  if (slots > limit / sizeof(F))
    return std::unexpected(AlgoError(PrimError::BindingTooLarge("threshold", slots * sizeof(F), limit)));
  std::vector<int32_t> split_feature(slots, 0);
  std::vector<F> threshold(slots, F(0));
  std::vector<int32_t> is_leaf(slots, 1);
  std::vector<F> leaf_dist(dist_len, F(0));
  bool with_cover = true;
  for (const TreeSpec& t : trees) with_cover = with_cover && !t.node_sample_weight.empty();
  std::vector<double> cover(with_cover ? slots : 0, 0.0);

  std::vector<std::pair<size_t, size_t>> stack;
  for (size_t ti = 0; ti < trees.size(); ++ti) {
    const TreeSpec& t = trees[ti];
    const size_t base = ti * tn;
    stack.assign(1, {0, 0});
    while (!stack.empty()) {
      const auto [node, s] = stack.back();
      stack.pop_back();
      const size_t g = base + s;
      if (with_cover) cover[g] = t.node_sample_weight[node];
      if (t.children_left[node] < 0) {
        is_leaf[g] = 1;
        if (kind == Kind::Regressor) {
          leaf_dist[g] = F(t.value[node]);
        } else {
          // Class counts or fractions become fractions; a row that does not
          // sum to a positive value stays all zero.
          const double* r = t.value.data() + node * stride;
          double sum = -0.0;
          for (size_t c = 0; c < stride; ++c) sum += r[c];
          const double k = sum > 0.0 ? 1.0 / sum : 0.0;
          if (k != 0.0)
            for (size_t c = 0; c < stride; ++c) leaf_dist[g * stride + c] = F(r[c] * k);
        }
        continue;
      }
      is_leaf[g] = 0;
      split_feature[g] = int32_t(uint32_t(uint64_t(t.feature[node])));
      threshold[g] = stored_threshold<F>(t.threshold[node]);
      stack.push_back({size_t(t.children_left[node]), 2 * s + 1});
      stack.push_back({size_t(t.children_right[node]), 2 * s + 2});
    }
  }

  auto model = rf::RfModel<F>::from_parts(pool, split_feature, threshold, is_leaf, leaf_dist, trees.size(), depth,
                                          n_features, stride);
  if (!model) return std::unexpected(AlgoError(model.error()));
  ForestInference out;
  out.model = std::move(*model);
  out.kind = kind;
  out.n_values = n_values;
  if (with_cover) out.cover = std::move(cover);
  return out;
}

template <class F>
AlgoResult<DeviceArray<F>> ForestInference<F>::predict(BufferPool& pool, const DeviceArray<F>& x, size_t rows,
                                                       size_t cols) const {
  if (kind == Kind::Classifier)
    return std::unexpected(AlgoError::UnsupportedOperation(kName, "predict (regression) on a classifier import"));
  ZORV_TRY(auto p, rf::rf_predict_reg<F>(pool, model, x, rows, cols));
  return p;
}

template <class F>
AlgoResult<DeviceArray<F>> ForestInference<F>::predict_proba(BufferPool& pool, const DeviceArray<F>& x, size_t rows,
                                                             size_t cols) const {
  if (kind == Kind::Regressor)
    return std::unexpected(AlgoError::UnsupportedOperation(kName, "predict_proba on a regressor import"));
  ZORV_TRY(auto p, rf::rf_predict_proba<F>(pool, model, x, rows, cols));
  return p;
}

template <class F>
AlgoResult<std::vector<uint32_t>> ForestInference<F>::predict_class_indices(BufferPool& pool, const DeviceArray<F>& x,
                                                                            size_t rows, size_t cols) const {
  if (kind == Kind::Regressor)
    return std::unexpected(AlgoError::UnsupportedOperation(kName, "predict (class) on a regressor import"));
  ZORV_TRY(auto p, rf::rf_predict_proba<F>(pool, model, x, rows, cols));
  pool.readbacks++;
  const std::vector<F> ph = p.to_host(pool);
  p.release(pool);
  const size_t b = n_values;
  std::vector<uint32_t> out(rows);
  for (size_t r = 0; r < rows; ++r) out[r] = uint32_t(first_largest(ph.data() + r * b, b));
  return out;
}

template <class F>
AlgoResult<tree_shap::ShapValues> ForestInference<F>::shap_values(BufferPool& pool, std::span<const double> query,
                                                                  size_t rows) const {
  if (!cover)
    return std::unexpected(
        AlgoError::UnsupportedOperation(kName, "shap_values without an imported node_sample_weight (cover)"));
  return tree_shap::forest_shap_values<F>(pool, model, *cover, query, rows);
}

template struct ForestInference<float>;
template struct ForestInference<double>;

}  // namespace zorv_algos::ensemble::forest_inference
