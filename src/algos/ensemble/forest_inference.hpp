// Inference on a tree ensemble trained elsewhere. The trees arrive in their
// source's own node numbering (`TreeSpec`: child links, features, thresholds
// with the rule "left when x <= threshold", leaf payloads and optional node
// sample weights); they are checked (array lengths, links, features, finite
// thresholds and leaf values, finite and non-negative weights: a refusal
// names the tree, the node and the value), laid out as complete binary trees
// in heap order with one depth shared by all trees, and uploaded as the
// device forest of the random-forest predictors. Thresholds are stored one step
// above the source value, so that the device's "left when x < threshold"
// reproduces the source rule. Regression values and class probabilities
// come from the random-forest predictors, class indices are the host argmax
// of the probabilities, and TreeSHAP uses the node sample weights as cover.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "algos/ensemble/forest_common.hpp"
#include "algos/ensemble/tree_shap.hpp"

namespace zorv_algos::ensemble::forest_inference {

namespace rf = zorv_prims::random_forest;

inline constexpr std::string_view kName = "forest_inference";

// One imported tree; node 0 is the root, the node count is the length of
// children_left. A negative left child marks a leaf.
struct TreeSpec {
  std::vector<int64_t> children_left;
  std::vector<int64_t> children_right;
  std::vector<int64_t> feature;
  std::vector<double> threshold;
  std::vector<double> value;               // n · stride, row-major; read at leaves only
  std::vector<double> node_sample_weight;  // n, or empty
};

enum class Kind { Classifier, Regressor };

// The depth (root at `depth`) of the deepest leaf below `node`, or nothing
// when the subtree is malformed: a child index past the tree, an internal
// node without a right child, or a cycle of child links. Iterative, each
// node measured once; a node reachable from several parents is allowed.
std::optional<uint64_t> tree_depth(const TreeSpec& tree, uint64_t node, uint64_t depth);

// The stored form of a source threshold t in F: the next value of F above
// the largest F at or below t, so that x < stored exactly when x <= t for
// every x of type F. NaN and +∞ are kept; a t above the largest finite F
// becomes +∞.
// A result that would be zero or subnormal (which the device flushes to
// zero) becomes the smallest normal of F when t ≥ 0 (−0 included), else 0.
template <class F>
F stored_threshold(double t);

template <class F>
struct ForestInference {
  rf::RfModel<F> model;
  Kind kind = Kind::Regressor;
  uint64_t n_values = 0;
  std::optional<std::vector<double>> cover;  // node sample weights in heap layout

  // A regressor's leaf values are multiplied by 2^value_exp (in double,
  // before they are rounded to F), so that a caller may hold them normalised
  // and scale its results back; a classifier's class fractions are not.
  static AlgoResult<ForestInference> from_trees(BufferPool& pool, std::span<const TreeSpec> trees, Kind kind,
                                                uint64_t n_values, uint64_t n_features, int value_exp = 0);

  // Per row the mean of the reached leaves' values (regressor imports).
  AlgoResult<DeviceArray<F>> predict(BufferPool& pool, const DeviceArray<F>& x, size_t rows, size_t cols) const;
  // rows × n_values class fractions, row-major (classifier imports).
  AlgoResult<DeviceArray<F>> predict_proba(BufferPool& pool, const DeviceArray<F>& x, size_t rows,
                                           size_t cols) const;
  // Per row the position of the first largest probability (classifier imports).
  AlgoResult<std::vector<uint32_t>> predict_class_indices(BufferPool& pool, const DeviceArray<F>& x, size_t rows,
                                                          size_t cols) const;
  // TreeSHAP of rows × n_features query values (f64 for both widths) with
  // the imported node sample weights as cover.
  AlgoResult<tree_shap::ShapValues> shap_values(BufferPool& pool, std::span<const double> query, size_t rows) const;
};

}  // namespace zorv_algos::ensemble::forest_inference
