/*
 * Turns the option texts of the linear SGD estimators into enum values, vets a whole
 * configuration, and copies it into the flat record the solver reads. Each parser compares the
 * text with its fixed spellings and returns an error holding the text when none matches.
 * lower_config checks nothing itself, so the ranges hold in its record only if check_sgd_config
 * passed on the same configuration first.
 */
#include "algos/linear/sgd_config.hpp"

#include <cmath>

namespace zorv_algos::linear::sgd_config {

BuildResult<Loss> parse_loss(std::string_view s) {
  if (s == "hinge") return Loss::Hinge;
  if (s == "log" || s == "log_loss") return Loss::LogLoss;
  if (s == "squared_hinge") return Loss::SquaredHinge;
  if (s == "squared_error" || s == "squared_loss") return Loss::SquaredError;
  if (s == "epsilon_insensitive") return Loss::EpsilonInsensitive;
  if (s == "squared_epsilon_insensitive") return Loss::SquaredEpsilonInsensitive;
  return std::unexpected(BuildError::UnknownLoss(s));
}

BuildResult<Penalty> parse_penalty(std::string_view s) {
  if (s == "l1") return Penalty::L1;
  if (s == "l2") return Penalty::L2;
  if (s == "elasticnet") return Penalty::Elasticnet;
  return std::unexpected(BuildError::UnknownPenalty(s));
}

BuildResult<LearningRate> parse_learning_rate(std::string_view s) {
  if (s == "optimal") return LearningRate::Optimal;
  if (s == "invscaling") return LearningRate::Invscaling;
  if (s == "constant") return LearningRate::Constant;
  if (s == "adaptive") return LearningRate::Adaptive;
  return std::unexpected(BuildError::UnknownLearningRate(s));
}

std::string_view loss_name(Loss l) {
  switch (l) {
    case Loss::Hinge: return "hinge";
    // "log_loss" parses to this value too, so a text sent through parse_loss and loss_name can
    // come back in another spelling.
    case Loss::LogLoss: return "log";
    case Loss::SquaredHinge: return "squared_hinge";
    case Loss::SquaredError: return "squared_error";
    case Loss::EpsilonInsensitive: return "epsilon_insensitive";
    case Loss::SquaredEpsilonInsensitive: return "squared_epsilon_insensitive";
  }
  return "";
}

bool is_classification_loss(Loss l) {
  // A loss added to the enum counts as a regression loss until it is listed here.
  return l == Loss::Hinge || l == Loss::LogLoss || l == Loss::SquaredHinge;
}

BuildResult<void> check_sgd_config(std::string_view est, const SgdConfig& c) {
  // Written as a negated comparison so that NaN, for which >= is false, is refused too.
  if (!(c.alpha >= 0.0)) return std::unexpected(BuildError::InvalidAlpha(est, c.alpha));
  // The "optimal" schedule steps by 1 / (alpha·(t0 + t − 1)): unbounded at 0.
  if (c.learning_rate == LearningRate::Optimal && !(c.alpha > 0.0))
    return std::unexpected(BuildError::InvalidAlphaOptimal(est, c.alpha));
  // With "l1" or "l2" a ratio of 7 passes, because lower_config then writes 1.0 or 0.0 in its
  // place.
  if (c.penalty == Penalty::Elasticnet && !(c.l1_ratio >= 0.0 && c.l1_ratio <= 1.0))
    return std::unexpected(BuildError::InvalidL1Ratio(est, c.l1_ratio));
  if (c.learning_rate != LearningRate::Optimal && !(c.eta0 > 0.0))
    return std::unexpected(BuildError::InvalidEta0(est, c.eta0));
  if (!std::isfinite(c.power_t)) return std::unexpected(BuildError::InvalidPowerT(est, c.power_t));
  return {};
}

SgdParams lower_config(const SgdConfig& c) {
  SgdParams p;
  p.alpha = c.alpha;
  p.l1_ratio = c.penalty == Penalty::L1 ? 1.0 : c.penalty == Penalty::L2 ? 0.0 : c.l1_ratio;
  p.eta0 = c.eta0;
  p.power_t = c.power_t;
  p.epsilon = c.epsilon;
  p.batch_size = c.batch_size;
  p.max_iter = c.max_iter;
  p.tol = c.tol;
  p.loss = c.loss;
  p.learning_rate = c.learning_rate;
  // Follows the penalty and not the ratio: "elasticnet" with l1_ratio 0.0 still sets it.
  p.has_l1 = c.penalty != Penalty::L2;
  p.fit_intercept = c.fit_intercept;
  p.x_exp = c.x_exp;
  p.y_exp = c.y_exp;
  return p;
}

}  // namespace zorv_algos::linear::sgd_config
