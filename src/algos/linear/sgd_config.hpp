// The option strings of the SGD and linear-SVM estimators: `Loss`, `Penalty`
// and `LearningRate` parsed from text (exact, case-sensitive matches), their
// canonical names, and the lowering of an SGD configuration into the solver's
// parameter record.
#pragma once
#include <string_view>

#include "algos/error.hpp"
#include "prims/sgd.hpp"

namespace zorv_algos::linear::sgd_config {

using error::BuildError;
using error::BuildResult;
using zorv_prims::sgd::LearningRate;
using zorv_prims::sgd::Loss;
using zorv_prims::sgd::Penalty;
using zorv_prims::sgd::SgdParams;

// "hinge", "log" and "log_loss", "squared_hinge", "squared_error" and
// "squared_loss", "epsilon_insensitive", "squared_epsilon_insensitive";
// anything else is UnknownLoss holding the text.
BuildResult<Loss> parse_loss(std::string_view s);
// "l1", "l2", "elasticnet"; else UnknownPenalty.
BuildResult<Penalty> parse_penalty(std::string_view s);
// "optimal", "invscaling", "constant", "adaptive"; else UnknownLearningRate.
BuildResult<LearningRate> parse_learning_rate(std::string_view s);

// The first accepted text of each value ("log", "squared_error", ...).
std::string_view loss_name(Loss l);

bool is_classification_loss(Loss l);  // hinge, log, squared_hinge

// The configuration both SGD estimators carry (the classifier's epsilon is 0).
struct SgdConfig {
  Loss loss = Loss::Hinge;
  Penalty penalty = Penalty::L2;
  double alpha = 1e-4;
  double l1_ratio = 0.15;
  bool fit_intercept = true;
  size_t max_iter = 1000;
  double tol = 1e-3;
  LearningRate learning_rate = LearningRate::Optimal;
  double eta0 = 0.01;
  double power_t = 0.5;
  double epsilon = 0.0;
  size_t batch_size = 1;
  bool shuffle = true;  // kept only: the solver has no random element
  uint64_t seed = 0;    // kept only
  // The exponents the fit's data were multiplied by (x·2^x_exp,
  // y·2^y_exp); the settings above stay in the data's own units and the
  // solver takes its steps to the scaled data's (sgd::step_units).
  int x_exp = 0;
  int y_exp = 0;
};

// The checks shared by both SGD builders, in order: alpha >= 0; alpha > 0
// with the "optimal" schedule; l1_ratio in [0, 1] with the "elasticnet"
// penalty; eta0 > 0 with any other schedule; power_t finite (NaN fails every
// comparison).
BuildResult<void> check_sgd_config(std::string_view estimator, const SgdConfig& c);

// The solver's record: l1_ratio 1.0 for "l1", 0.0 for "l2", the configured
// ratio for "elasticnet"; has_l1 unless "l2"; the exponents as they are;
// shuffle and seed dropped.
SgdParams lower_config(const SgdConfig& c);

// The fit error of an SGD estimator from a solver error: the solver's
// Overflow (a step that left the range of F) is the overflow refusal naming
// the SGD steps and the width; any other error is wrapped unchanged.
template <class F>
error::AlgoError sgd_fit_error(const zorv_core::error::PrimError& e, std::string_view estimator) {
  if (e.kind() == zorv_core::error::PrimError::Kind::Overflow)
    return error::overflow_error<F>(estimator, zorv_prims::sgd::kStepsOverflow);
  return error::AlgoError(e);
}

}  // namespace zorv_algos::linear::sgd_config
