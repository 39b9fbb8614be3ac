// What the random-forest classifier and regressor share: the choice of
// features per split (`MaxFeatures`), the nine hyperparameters with their
// builder checks, the label intake of the classifiers, and the shape checks
// of every operation.
#pragma once
#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "algos/error.hpp"
#include "device/device_array.hpp"
#include "prims/random_forest.hpp"

namespace zorv_algos::ensemble {

using error::AlgoError;
using error::AlgoResult;
using error::BuildError;
using error::BuildResult;
using zorv_core::error::PrimError;
using zorv_device::device_array::DeviceArray;
using zorv_device::pool::BufferPool;

// How many features a split may consider.
struct MaxFeatures {
  enum class Kind { Sqrt, Log2, All, Count };
  Kind kind = Kind::Sqrt;
  uint64_t count = 0;  // Count only

  static MaxFeatures sqrt() { return {Kind::Sqrt, 0}; }
  static MaxFeatures log2() { return {Kind::Log2, 0}; }
  static MaxFeatures all() { return {Kind::All, 0}; }
  static MaxFeatures of(uint64_t k) { return {Kind::Count, k}; }

  // The count for d features: floor(sqrt d) or floor(log2 d), at least 1; d;
  // or the given count unchanged (a fit refuses one above d: check_columns).
  uint64_t resolve(uint64_t d) const;
};

// The hyperparameters of a forest, with the defaults of the classifier (the
// regressor's builder sets max_features to All).
struct ForestHyper {
  uint64_t n_estimators = 100;
  uint64_t max_depth = 10;
  uint64_t n_bins = 32;
  MaxFeatures max_features = MaxFeatures::sqrt();
  double min_samples_split = 2.0;
  double min_samples_leaf = 1.0;
  bool bootstrap = true;
  bool oob_score = false;
  uint64_t seed = 42;

  // The builders' checks, in order; the first failure is returned.
  BuildResult<void> check(std::string_view estimator) const;
  // The check of the settings against the data's `cols` columns, made by a
  // fit before any device work: a max_features count past the columns
  // ("estimator '{estimator}': max_features = 5 is out of range (must be
  // 1..=4 = n_features)").
  AlgoResult<void> check_columns(std::string_view estimator, size_t cols) const;
  // The trainer's parameter record for `cols` features.
  zorv_prims::random_forest::RfParams params(size_t cols) const;
};

// A tree trainer's refusal in the terms of the settings behind it:
// TooManyTrees names the setting `count` that counts the rounds (its value,
// and the most rounds, `rounds` saying what a round is: "the trees of 24
// rows", that one storage binding holds at the other settings), TreesTooDeep
// names max_depth (and the deepest layout of the fit's trees that fits);
// any other error is passed on as it is.
AlgoError tree_refusal(std::string_view estimator, PrimError e, std::string_view count, std::string_view rounds,
                       uint64_t max_depth);
// A forest trainer's, for `rows` rows: the rounds are n_estimators' trees.
AlgoError forest_refusal(std::string_view estimator, PrimError e, const ForestHyper& h, size_t rows);

// Classifier labels: the distinct integer labels ascending, and each row's
// index among them. Labels must be whole numbers in the i32 range
// (labels::Rule::I32Integer); at least two distinct ones.
struct Labels {
  std::vector<int32_t> classes;
  std::vector<uint32_t> y_idx;
};
template <class F>
AlgoResult<Labels> ingest_labels(std::string_view estimator, std::span<const F> y);

// The position of the first largest of row[0 .. n): ties keep the lowest
// position, and a NaN neither replaces the current best nor is replaced.
template <class F>
size_t first_largest(const F* row, size_t n) {
  size_t best = 0;
  for (size_t j = 1; j < n; ++j)
    if (row[j] > row[best]) best = j;
  return best;
}

// rows > 0, cols > 0 and x holding rows · cols values ("x" shape mismatch).
template <class F>
AlgoResult<void> check_x(const DeviceArray<F>& x, size_t rows, size_t cols) {
  size_t prod = 0;
  if (rows == 0 || cols == 0 || __builtin_mul_overflow(rows, cols, &prod) || prod != x.len)
    return std::unexpected(AlgoError(PrimError::ShapeMismatch("x", rows, cols, x.len)));
  return {};
}

// The data checks of `fit`: x's shape, y present and of `rows` values.
template <class F>
AlgoResult<void> check_fit_data(std::string_view estimator, const DeviceArray<F>& x, const DeviceArray<F>* y,
                                size_t rows, size_t cols) {
  ZORV_CHECK(check_x(x, rows, cols));
  if (!y) return std::unexpected(AlgoError::NotFitted(estimator, "fit (requires y)"));
  if (y->len != rows) return std::unexpected(AlgoError(PrimError::ShapeMismatch("y", rows, 1, y->len)));
  return {};
}

// Labels from a classifier's rows · n_classes probabilities: each row's
// first largest column mapped through `classes`. The probabilities are read back
// (counted in the pool's read-backs) and their buffer returned to the pool.
template <class F>
AlgoResult<DeviceArray<int32_t>> labels_from_proba(BufferPool& pool, DeviceArray<F> p, size_t rows,
                                                   const std::vector<int32_t>& classes) {
  const size_t nc = classes.size();
  pool.readbacks++;
  auto read = p.read(pool);
  p.release(pool);
  if (!read) return std::unexpected(AlgoError(read.error()));
  const std::vector<F> ph = std::move(*read);
  std::vector<int32_t> labels(rows);
  for (size_t r = 0; r < rows; ++r) labels[r] = classes[first_largest(ph.data() + r * nc, nc)];
  ZORV_TRY(auto out, DeviceArray<int32_t>::from_host(pool, std::span<const int32_t>(labels)));
  return out;
}

}  // namespace zorv_algos::ensemble
