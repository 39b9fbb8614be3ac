#include "algos/ensemble/forest_inference.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "core/format.hpp"
#include "device/capability.hpp"
#include "device/host_parallel.hpp"
#include "device/interrupt.hpp"
#include "prims/tree_model.hpp"

namespace zorv_algos::ensemble::forest_inference {

namespace {

// The first malformed link met by the depth-first walk of a tree.
struct LinkFault {
  bool cycle;     // a link back onto the current path (else a child outside the tree)
  size_t node;    // the node holding the link
  bool right;     // the link is in children_right (else children_left)
  int64_t child;  // the link's value
};

// The height of the subtree below `node` (< the node count), or its first
// malformed link: a child index past the tree, a split without a right child,
// or a cycle of child links. Depth-first with an explicit stack; state 1
// marks the nodes on the current path (a link back to one of them is a
// cycle), state 2 the nodes whose height is known. Each node is measured
// once; a node reachable from several parents is allowed.
std::expected<uint64_t, LinkFault> subtree_height(const TreeSpec& tree, size_t node) {
  const size_t n = tree.children_left.size();
  std::vector<uint8_t> state(n, 0);
  std::vector<uint64_t> height(n, 0);
  std::vector<size_t> stack{node};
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
    if (uint64_t(l) >= n) return std::unexpected(LinkFault{false, u, false, l});
    const int64_t r = u < tree.children_right.size() ? tree.children_right[u] : -1;
    if (r < 0 || uint64_t(r) >= n) return std::unexpected(LinkFault{false, u, true, r});
    state[u] = 1;
    for (const bool right : {false, true}) {
      const int64_t c = right ? r : l;
      if (state[size_t(c)] == 1) return std::unexpected(LinkFault{true, u, right, c});
      if (state[size_t(c)] == 0) stack.push_back(size_t(c));
    }
  }
  return height[node];
}

}  // namespace

std::optional<uint64_t> tree_depth(const TreeSpec& tree, uint64_t node, uint64_t depth) {
  const size_t n = tree.children_left.size();
  if (node >= n) return std::nullopt;
  const auto height = subtree_height(tree, size_t(node));
  if (!height) return std::nullopt;
  const uint64_t deepest = depth + *height;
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

using zorv_core::format::count;
using zorv_core::format::fill;
using zorv_core::format::real;

// The refusal of the entry of `array` for `node` of tree `t`, which holds
// `value`; `why` says what is wrong with it.
AlgoError bad_node(const char* array, size_t t, size_t node, std::string_view value, std::string_view why) {
  return AlgoError::InvalidTreeInput(
      kName, fill("{} of tree {}, node {} is {} ({})", {array, count(t), count(node), value, why}));
}

// a · b in decimal, without overflow.
std::string product(size_t a, size_t b) { return zorv_core::format::count_wide((unsigned __int128)a * b); }

// The deepest the device forest lays a tree out.
constexpr uint64_t kMaxImportDepth = 16;

// The checks of tree `ti`, in order: its arrays' lengths, its links (from
// the root), its split features, then the values the forest reads: the
// thresholds of the splits and the value rows of the leaves must be finite,
// the node sample weights (the cover of TreeSHAP) finite and not negative.
// Its depth on success.
AlgoResult<uint64_t> check_tree(const TreeSpec& t, size_t ti, size_t stride, uint64_t n_features) {
  const size_t n = t.children_left.size();
  if (n == 0) return std::unexpected(AlgoError::InvalidTreeInput(kName, fill("tree {} has no nodes", {count(ti)})));
  auto length = [&](const char* array, size_t have, const std::string& want) {
    return AlgoError::InvalidTreeInput(
        kName, fill("{} of tree {} has {} entries, expected {}", {array, count(ti), count(have), want}));
  };
  if (t.children_right.size() != n) return std::unexpected(length("children_right", t.children_right.size(), count(n)));
  if (t.feature.size() != n) return std::unexpected(length("feature", t.feature.size(), count(n)));
  if (t.threshold.size() != n) return std::unexpected(length("threshold", t.threshold.size(), count(n)));
  size_t want_values = 0;
  if (__builtin_mul_overflow(n, stride, &want_values) || t.value.size() != want_values)
    return std::unexpected(length("value", t.value.size(), product(n, stride)));
  if (!t.node_sample_weight.empty() && t.node_sample_weight.size() != n)
    return std::unexpected(length("node_sample_weight", t.node_sample_weight.size(), "0 or " + count(n)));

  const auto height = subtree_height(t, 0);
  if (!height) {
    const LinkFault& f = height.error();
    return std::unexpected(bad_node(f.right ? "children_right" : "children_left", ti, f.node, std::to_string(f.child),
                                    f.cycle ? "a link back onto its own path from the root: the links form a cycle"
                                            : fill("must be a node index below {}", {count(n)})));
  }
  if (*height > kMaxImportDepth)
    return std::unexpected(AlgoError::InvalidTreeInput(
        kName,
        fill("tree {} is {} levels deep (must be at most {})", {count(ti), count(*height), count(kMaxImportDepth)})));
  // A feature id outside the row would make the walk read past it.
  const std::string features = fill("must be a feature index below n_features = {}", {count(n_features)});
  for (size_t i = 0; i < n; ++i) {
    if (t.children_left[i] < 0) continue;
    const int64_t f = t.feature[i];
    if (f < 0 || uint64_t(f) >= n_features)
      return std::unexpected(bad_node("feature", ti, i, std::to_string(f), features));
  }
  for (size_t i = 0; i < n; ++i) {
    if (t.children_left[i] >= 0) {
      if (!std::isfinite(t.threshold[i]))
        return std::unexpected(bad_node("threshold", ti, i, real(t.threshold[i]), "must be finite"));
      continue;
    }
    for (size_t c = 0; c < stride; ++c)
      if (const double v = t.value[i * stride + c]; !std::isfinite(v))
        return std::unexpected(bad_node("value", ti, i, real(v), "must be finite"));
  }
  for (size_t i = 0; i < t.node_sample_weight.size(); ++i)
    if (const double w = t.node_sample_weight[i]; !(std::isfinite(w) && w >= 0.0))
      return std::unexpected(bad_node("node_sample_weight", ti, i, real(w), "must be finite and >= 0"));
  return *height;
}

}  // namespace

template <class F>
AlgoResult<ForestInference<F>> ForestInference<F>::from_trees(BufferPool& pool, std::span<const TreeSpec> trees,
                                                              Kind kind, uint64_t n_values, uint64_t n_features,
                                                              int value_exp) {
  if (trees.empty()) return std::unexpected(AlgoError(BuildError::InvalidNEstimators(kName, 0)));
  const size_t stride = kind == Kind::Regressor ? 1 : n_values;
  // Both walks over the trees look for a stop between trees, about every
  // kStepsBetweenChecks nodes (a tree's mean node count a step).
  size_t all_nodes = 0;
  for (const TreeSpec& t : trees) all_nodes += t.children_left.size();
  const size_t tree_steps = std::max<size_t>(all_nodes / trees.size(), 1) * (4 + stride);
  uint64_t m = 0;
  {
    zorv_device::host_parallel::StopTicker stop(tree_steps);
    for (size_t ti = 0; ti < trees.size(); ++ti) {
      if (stop.tick()) break;
      ZORV_TRY(uint64_t d, check_tree(trees[ti], ti, stride, n_features));
      m = std::max(m, d);
    }
  }
  ZORV_CHECK(zorv_device::interrupt::check(kName));
  const size_t depth = std::max<uint64_t>(m, 1);
  const size_t tn = zorv_prims::tree_model::heap_slots(depth);
  // Refused before the host arrays are made: more slots than 32-bit indices
  // reach, or a model array past one storage binding.
  size_t slots = 0;
  if (__builtin_mul_overflow(trees.size(), tn, &slots) || slots > rf::kU32Max)
    return std::unexpected(AlgoError::InvalidTreeInput(
        kName, fill("{} trees laid out {} levels deep take {} node slots, more than the {} a forest may index",
                    {count(trees.size()), count(depth), product(trees.size(), tn), count(rf::kU32Max)})));
  // The largest array of a tree is its leaf values (stride of F a slot) or,
  // without values, its thresholds: a forest of more trees than one storage
  // binding holds at this depth is refused by its tree count, and a tree that
  // alone passes it by the depth the deepest tree sets.
  const uint64_t limit = zorv_device::capability::max_binding_bytes();
  const unsigned __int128 tree_bytes = (unsigned __int128)tn * std::max<size_t>(stride, 1) * sizeof(F);
  const uint64_t most = uint64_t(std::min<unsigned __int128>(limit / tree_bytes, UINT64_MAX));
  if (most == 0)
    return std::unexpected(AlgoError::Refused(
        kName, fill("one tree laid out {} levels deep needs {} bytes, more than one storage binding holds ({} bytes): "
                    "the deepest tree sets the depth of every tree",
                    {count(depth), zorv_core::format::count_wide(tree_bytes), count(limit)})));
  if (trees.size() > most)
    return std::unexpected(AlgoError::PastOneBinding(kName, "len(node_counts)", trees.size(), most,
                                                     fill("the trees laid out {} levels deep", {count(depth)})));
  const size_t dist_len = slots * stride;
  std::vector<int32_t> split_feature(slots, 0);
  std::vector<F> threshold(slots, F(0));
  std::vector<int32_t> is_leaf(slots, 1);
  std::vector<F> leaf_dist(dist_len, F(0));
  bool with_cover = true;
  for (const TreeSpec& t : trees) with_cover = with_cover && !t.node_sample_weight.empty();
  std::vector<double> cover(with_cover ? slots : 0, 0.0);

  std::vector<std::pair<size_t, size_t>> stack;
  zorv_device::host_parallel::StopTicker stop(tree_steps);
  for (size_t ti = 0; ti < trees.size(); ++ti) {
    if (stop.tick()) break;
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
          leaf_dist[g] = F(std::ldexp(t.value[node], value_exp));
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

  // Arrays a stop left unfinished are not laid out.
  ZORV_CHECK(zorv_device::interrupt::check(kName));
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
  auto read = p.read(pool);
  p.release(pool);
  if (!read) return std::unexpected(AlgoError(read.error()));
  const std::vector<F> ph = std::move(*read);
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
