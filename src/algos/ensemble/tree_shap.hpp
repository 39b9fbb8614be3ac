// Path-dependent TreeSHAP of a device forest, computed on the host in f64.
//
// The forest's arrays are read back once (split_feature, threshold,
// is_leaf, leaf_dist; an f32 forest is widened exactly) and every query row
// is explained tree by tree: for row q, feature f and output k the
// attribution phi[(q·n_features + f)·n_outputs + k], averaged over the trees
// like the forest's output, and per output the expected value the
// attributions are measured against (per tree the cover-weighted mean of its
// reachable leaves). The cover of a slot is the weight of the rows that
// reach it: given with an imported forest (`forest_shap_values`) or counted
// here from training rows (`native_forest_shap_values`).
//
// A row goes left exactly when its value is strictly below the threshold
// (NaN and equality go right), as in the device walk. The query rows run on
// capability::cpu_launch_units() host threads; each row's attributions add
// up tree by tree in tree order whichever thread holds it, so the result has
// the same bits for any thread count.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "algos/error.hpp"
#include "device/pool.hpp"
#include "prims/random_forest.hpp"

namespace zorv_algos::ensemble::tree_shap {

using zorv_algos::error::AlgoResult;
using zorv_device::pool::BufferPool;

struct ShapValues {
  std::vector<double> phi;             // n_query · n_features · n_outputs
  std::vector<double> expected_value;  // n_outputs
};

// Attributions from host arrays of n_trees complete trees of total_nodes
// slots each (heap order). Rows of `query` past its length and split
// features at or past n_features are never read (such a feature reads the
// value 0, like the device walk, and takes no attribution).
ShapValues shap_from_arrays(std::span<const int32_t> split_feature, std::span<const double> threshold,
                            std::span<const int32_t> is_leaf, std::span<const double> value,
                            std::span<const double> cover, size_t n_trees, size_t total_nodes, size_t n_outputs,
                            std::span<const double> query, size_t n_query, size_t n_features);

// Per slot the number of rows of `x` (n_rows × n_features, row-major) whose
// walk passes through it, the leaf included; trees run on the host threads.
std::vector<double> compute_cover_from_data(std::span<const int32_t> split_feature, std::span<const double> threshold,
                                            std::span<const int32_t> is_leaf, size_t n_trees, size_t total_nodes,
                                            std::span<const double> x, size_t n_rows, size_t n_features);

// TreeSHAP of `forest` with the caller's cover (n_trees · total_nodes values
// in the forest's heap layout).
// The forest is read back in waits that look for a stop; a stop during the
// walks gives the Interrupted error, never values cut short.
template <class F>
AlgoResult<ShapValues> forest_shap_values(BufferPool& pool, const zorv_prims::random_forest::RfModel<F>& forest,
                                          std::span<const double> cover, std::span<const double> query,
                                          size_t n_query);

// TreeSHAP of `forest` with the cover counted from the rows of x_train.
template <class F>
ShapValues native_forest_shap_values(BufferPool& pool, const zorv_prims::random_forest::RfModel<F>& forest,
                                     std::span<const double> x_train, size_t n_train, std::span<const double> query,
                                     size_t n_query);

}  // namespace zorv_algos::ensemble::tree_shap
