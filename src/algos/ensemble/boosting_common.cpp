/*
 * Refuses boosting settings outside their ranges, copies them into the trainer's parameter record,
 * and rewords a trainer's error in terms of those settings. The copy checks nothing itself, so
 * check has to pass before params is used.
 */
#include "algos/ensemble/boosting_common.hpp"

#include <cmath>
#include <string>

#include "core/format.hpp"

namespace zorv_algos::ensemble {

BuildResult<void> BoostHyper::check(std::string_view e) const {
  if (max_iter == 0) return std::unexpected(BuildError::InvalidMaxIter(e, 0));
  // The finiteness test is needed beside the sign test, since +infinity is greater than 0 and
  // would pass it.
  if (!std::isfinite(learning_rate) || !(learning_rate > 0.0))
    return std::unexpected(BuildError::InvalidLearningRate(e, learning_rate));
  if (max_depth < 1 || max_depth > 16) return std::unexpected(BuildError::InvalidMaxDepth(e, max_depth));
  if (n_bins < 2 || n_bins > 256) return std::unexpected(BuildError::InvalidNBins(e, n_bins));
  if (!std::isfinite(l2_regularization) || l2_regularization < 0.0)
    return std::unexpected(BuildError::InvalidL2Regularization(e, l2_regularization));
  if (min_samples_leaf == 0) return std::unexpected(BuildError::InvalidMinSamplesForest(e, "min_samples_leaf", 0.0));
  return {};
}

zorv_prims::hist_gradient_boosting::HgbParams BoostHyper::params() const {
  zorv_prims::hist_gradient_boosting::HgbParams p;
  p.max_iter = max_iter;
  p.max_depth = max_depth;
  p.n_bins = n_bins;
  p.learning_rate = learning_rate;
  p.l2_regularization = l2_regularization;
  p.min_samples_leaf = min_samples_leaf;
  return p;
}

AlgoError boost_refusal(std::string_view est, PrimError e, const BoostHyper& h) {
  using zorv_core::format::fill;
  // Only a TooManyTrees error is asked for its trees per iteration; other kinds take 1. With 3,
  // the text becomes "the iterations of 3 trees (one a class)". Both values are built before e is
  // moved away below.
  const uint64_t per = e.kind() == PrimError::Kind::TooManyTrees ? e.c() : 1;
  const std::string rounds = per == 1 ? std::string("the iterations of one tree")
                                      : fill("the iterations of {} trees (one a class)", {zorv_core::format::count(per)});
  return tree_refusal(est, std::move(e), "max_iter", rounds, h.max_depth);
}

}  // namespace zorv_algos::ensemble
