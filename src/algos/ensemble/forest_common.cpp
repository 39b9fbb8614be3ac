/*
 * Turns forest settings and raw labels into what the tree trainer takes, and turns the trainer's
 * refusals back into errors that name a setting. Settings are checked in two stages: check needs
 * no data, while check_columns needs the column count, because max_features may be a rule that
 * only resolves against it. Boosting shares tree_refusal with the forests.
 */
#include "algos/ensemble/forest_common.hpp"

#include <algorithm>

#include "algos/labels.hpp"
#include "core/format.hpp"

namespace zorv_algos::ensemble {

uint64_t MaxFeatures::resolve(uint64_t d) const {
  switch (kind) {
    case Kind::Sqrt: return std::max<uint64_t>(uint64_t(std::floor(std::sqrt(double(d)))), 1);
    case Kind::Log2: {
      // For d = 10 this is floor(3.32) = 3; for d = 1 it is 0, raised to 1 below. For d = 0 it is
      // -infinity, which the v > 0 test keeps from being cast to an unsigned integer, an undefined
      // conversion.
      const double v = std::floor(std::log2(double(d)));
      return std::max<uint64_t>(v > 0.0 ? uint64_t(v) : 0, 1);
    }
    case Kind::All: return d;
    case Kind::Count: return count;
  }
  // Reached only when kind holds a value outside the enumerators.
  return d;
}

BuildResult<void> ForestHyper::check(std::string_view e) const {
  if (n_estimators == 0) return std::unexpected(BuildError::InvalidNEstimators(e, 0));
  if (max_depth < 1 || max_depth > 16) return std::unexpected(BuildError::InvalidMaxDepth(e, max_depth));
  if (n_bins < 2 || n_bins > 256) return std::unexpected(BuildError::InvalidNBins(e, n_bins));
  // The count is tested for Kind::Count alone, as the other kinds carry a 0 there that means
  // nothing.
  if (max_features.kind == MaxFeatures::Kind::Count && max_features.count == 0)
    return std::unexpected(BuildError::InvalidMaxFeatures(e, 0));
  // NaN compares false with 2.0, so the finiteness test is what refuses it.
  if (!std::isfinite(min_samples_split) || min_samples_split < 2.0)
    return std::unexpected(BuildError::InvalidMinSamplesForest(e, "min_samples_split", min_samples_split));
  if (!std::isfinite(min_samples_leaf) || min_samples_leaf < 1.0)
    return std::unexpected(BuildError::InvalidMinSamplesForest(e, "min_samples_leaf", min_samples_leaf));
  // Out-of-bag rows are those a tree's bootstrap draw left out; without the draw there are none to
  // score on.
  if (oob_score && !bootstrap) return std::unexpected(BuildError::OobRequiresBootstrap(e));
  return {};
}

AlgoResult<void> ForestHyper::check_columns(std::string_view e, size_t cols) const {
  // With at least one column, only an explicit count can exceed cols: the other kinds resolve to d
  // or less.
  const uint64_t k = max_features.resolve(cols);
  if (k > cols) return std::unexpected(AlgoError::CountOutOfRange(e, "max_features", k, 1, cols, "n_features"));
  return {};
}

zorv_prims::random_forest::RfParams ForestHyper::params(size_t cols) const {
  zorv_prims::random_forest::RfParams p;
  p.n_trees = n_estimators;
  p.max_depth = max_depth;
  p.n_bins = n_bins;
  // An explicit count is passed on unclamped, so check_columns has to come first.
  p.max_features = max_features.resolve(cols);
  p.min_samples_split = min_samples_split;
  p.min_samples_leaf = min_samples_leaf;
  p.seed = seed;
  p.bootstrap = bootstrap;
  p.oob_score = oob_score;
  return p;
}

AlgoError tree_refusal(std::string_view est, PrimError e, std::string_view count, std::string_view rounds,
                       uint64_t max_depth) {
  using zorv_core::format::fill;
  switch (e.kind()) {
    case PrimError::Kind::TooManyTrees: return AlgoError::PastOneBinding(est, count, e.a(), e.b(), rounds);
    // The refused value comes from the caller's max_depth; the error supplies the limit and the
    // number of trees.
    case PrimError::Kind::TreesTooDeep:
      return AlgoError::PastOneBinding(est, "max_depth", max_depth, e.b(),
                                       fill("the depth of {} trees", {zorv_core::format::count(e.c())}));
    default: return AlgoError(std::move(e));
  }
}

AlgoError forest_refusal(std::string_view est, PrimError e, const ForestHyper& h, size_t rows) {
  return tree_refusal(est, std::move(e), "n_estimators",
                      zorv_core::format::fill("the trees of {} rows", {zorv_core::format::count(rows)}), h.max_depth);
}

template <class F>
AlgoResult<Labels> ingest_labels(std::string_view estimator, std::span<const F> y) {
  // Labels 7, 3, 7 give classes {3, 7} and y_idx {1, 0, 1}. The I32Integer rule is what lets the
  // classes be narrowed to int32_t below.
  ZORV_TRY(auto lab, labels::classes_of<F>(estimator, y, labels::Rule::I32Integer));
  if (lab.classes.size() < 2)
    return std::unexpected(AlgoError::InvalidLabels(
        estimator, zorv_core::format::fill("need at least 2 distinct classes (got {})",
                                           {zorv_core::format::count(lab.classes.size())})));
  Labels out;
  out.classes = labels::as_integers<int32_t>(lab.classes);
  out.y_idx.resize(y.size());
  for (size_t i = 0; i < y.size(); ++i) out.y_idx[i] = uint32_t(lab.class_of_row[i]);
  return out;
}

// The template's body is in this source file, so other sources can link only to the element types
// instantiated here.
template AlgoResult<Labels> ingest_labels<float>(std::string_view, std::span<const float>);
template AlgoResult<Labels> ingest_labels<double>(std::string_view, std::span<const double>);

}  // namespace zorv_algos::ensemble
