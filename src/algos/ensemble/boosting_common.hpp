// What the boosting classifier and regressor share: the six hyperparameters
// with their builder checks and the trainer's parameter record.
#pragma once
#include <cstdint>
#include <string_view>

#include "algos/ensemble/forest_common.hpp"
#include "prims/hist_gradient_boosting.hpp"

namespace zorv_algos::ensemble {

struct BoostHyper {
  uint64_t max_iter = 100;
  double learning_rate = 0.1;
  uint64_t max_depth = 6;
  uint64_t n_bins = 64;
  double l2_regularization = 0.0;
  uint64_t min_samples_leaf = 20;

  // The builders' checks, in order; the first failure is returned.
  BuildResult<void> check(std::string_view estimator) const;
  zorv_prims::hist_gradient_boosting::HgbParams params() const;
};

// A boosting trainer's refusal in the terms of the settings behind it
// (tree_refusal): the rounds are max_iter's iterations of one tree, or of one
// tree a class past two classes.
AlgoError boost_refusal(std::string_view estimator, PrimError e, const BoostHyper& h);

}  // namespace zorv_algos::ensemble
