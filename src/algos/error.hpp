// Error values of the estimator builders (BuildError) and of estimator
// operations (AlgoError, which wraps BuildError and PrimError unchanged).
//
// Each variant has one fixed message template; the factories format their
// fields at construction (counts in decimal, reals in the shortest plain form),
// so a value is a kind plus its filled-in arguments.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace zorv_algos::error {

using zorv_core::error::kProductsOfData;
using zorv_core::error::PrimError;

class BuildError {
 public:
  enum class Kind {
    InvalidAlpha, InvalidL1Ratio, InvalidEps, InvalidC, InvalidEta0, InvalidEpsilon, InvalidPowerT,
    UnknownLoss, UnknownPenalty, UnknownLearningRate, InvalidLossForEstimator, InvalidVarSmoothing,
    InvalidClassPrior, InvalidMinCategories, InvalidMinDist, InvalidNComponents, InvalidNNeighbors,
    InvalidNClusters, InvalidNEstimators, InvalidMaxDepth, InvalidNBins, InvalidMaxFeatures,
    InvalidMinSamplesForest, OobRequiresBootstrap, InvalidPerplexity, InvalidEarlyExaggeration,
    InvalidMaxIter, InvalidLearningRate, InvalidL2Regularization, InvalidMinClusterSize,
    InvalidMinSamples, InvalidMaxClusterSize, InvalidAlphaHdbscan, InvalidMinkowskiP, InvalidArimaOrder,
    InvalidAlphaOptimal,
    InvalidSetting,
  };
  using S = std::string_view;
  static BuildError InvalidAlpha(S est, double alpha);
  static BuildError InvalidL1Ratio(S est, double l1_ratio);
  static BuildError InvalidEps(S est, double eps);
  static BuildError InvalidC(S est, double c);
  static BuildError InvalidEta0(S est, double eta0);
  static BuildError InvalidEpsilon(S est, double epsilon);
  static BuildError InvalidPowerT(S est, double power_t);
  static BuildError UnknownLoss(S value);
  static BuildError UnknownPenalty(S value);
  static BuildError UnknownLearningRate(S value);
  static BuildError InvalidLossForEstimator(S est, S loss);
  static BuildError InvalidVarSmoothing(S est, double var_smoothing);
  static BuildError InvalidClassPrior(S est);
  static BuildError InvalidMinCategories(S est);
  static BuildError InvalidMinDist(S est, double min_dist);
  static BuildError InvalidNComponents(S est, S param, uint64_t value);
  static BuildError InvalidNNeighbors(S est, uint64_t n_neighbors);
  static BuildError InvalidNClusters(S est, uint64_t n_clusters);
  static BuildError InvalidNEstimators(S est, uint64_t n_estimators);
  static BuildError InvalidMaxDepth(S est, uint64_t max_depth);
  static BuildError InvalidNBins(S est, uint64_t n_bins);
  static BuildError InvalidMaxFeatures(S est, uint64_t max_features);
  static BuildError InvalidMinSamplesForest(S est, S which, double value);
  static BuildError OobRequiresBootstrap(S est);
  static BuildError InvalidPerplexity(S est, double perplexity);
  static BuildError InvalidEarlyExaggeration(S est, double early_exaggeration);
  static BuildError InvalidMaxIter(S est, uint64_t max_iter);
  static BuildError InvalidLearningRate(S est, double learning_rate);
  static BuildError InvalidL2Regularization(S est, double l2_regularization);
  static BuildError InvalidMinClusterSize(S est, uint64_t min_cluster_size);
  static BuildError InvalidMinSamples(S est, uint64_t min_samples);
  static BuildError InvalidMaxClusterSize(S est, uint64_t max_cluster_size, uint64_t min_cluster_size);
  static BuildError InvalidAlphaHdbscan(S est, double alpha);
  static BuildError InvalidMinkowskiP(S est, double p);
  static BuildError InvalidArimaOrder(S est, uint64_t p, uint64_t d, uint64_t q, uint64_t max_pq, uint64_t max_d);
  // The SGD estimators' "optimal" schedule steps by 1 / (alpha·…).
  static BuildError InvalidAlphaOptimal(S est, double alpha);
  // A setting outside its range: "estimator '{est}': {param} = {value} is
  // invalid (must be {rule})", the value a real or a count.
  static BuildError InvalidSetting(S est, S param, double value, S rule);
  static BuildError InvalidCountSetting(S est, S param, uint64_t value, S rule);

  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  BuildError(Kind k, std::vector<std::string> args) : kind_(k), args_(std::move(args)) {}
  Kind kind_;
  std::vector<std::string> args_;
};

class AlgoError {
 public:
  enum class Kind {
    NComponentsOutOfRange, InvalidAlpha, NotFitted, UnsupportedOperation, KOutOfRange, InvalidEps,
    InvalidMinSamples, InvalidL1Ratio, InvalidC, InvalidDensity, InvalidBatchSize, EpsOutOfUnitInterval,
    InvalidBandwidth, InvalidDegree, InvalidGamma, EigensolverCapExceeded, GramEigCapExceeded,
    UnsupportedKernel, FailedToConverge, InvalidLabels, InvalidCategoricalInput, InvalidGraphInput,
    PerplexityTooLarge, NonFiniteInput, InputContainsNaN, InputContainsInfinity, HostMemoryExceeded,
    InvalidTreeInput, Build, Prim, Refused, NComponentsOutOfRangeOf, Overflow, Underflow, CountOutOfRange,
  };
  using S = std::string_view;
  static AlgoError NComponentsOutOfRange(S est, uint64_t n_components, uint64_t max);
  static AlgoError InvalidAlpha(S est, double alpha);
  static AlgoError NotFitted(S est, S operation);
  static AlgoError UnsupportedOperation(S est, S operation);
  // A count setting or argument `param` (n_clusters, n_neighbors, a
  // query's k) outside 1 to the rows it is counted among: "estimator
  // '{est}': {param} = {value} is out of range (must be 1..={n_samples} =
  // n_samples)".
  static AlgoError KOutOfRange(S est, S param, uint64_t value, uint64_t n_samples);
  static AlgoError InvalidEps(S est, double eps);
  static AlgoError InvalidMinSamples(S est, uint64_t min_samples);
  static AlgoError InvalidL1Ratio(S est, double l1_ratio);
  static AlgoError InvalidC(S est, double c);
  static AlgoError InvalidDensity(S est, double density);
  static AlgoError InvalidBatchSize(S est, uint64_t batch_size);
  static AlgoError EpsOutOfUnitInterval(S est, double eps);
  static AlgoError InvalidBandwidth(S est, double bandwidth);
  static AlgoError InvalidDegree(S est, double degree);
  static AlgoError InvalidGamma(S est, double gamma);
  static AlgoError EigensolverCapExceeded(S est, uint64_t n_samples, uint64_t max_dim);
  static AlgoError GramEigCapExceeded(S est, uint64_t n_features, uint64_t max_dim);
  static AlgoError UnsupportedKernel(S est, S kernel);
  static AlgoError FailedToConverge(S est, uint64_t max_iter);
  static AlgoError InvalidLabels(S est, S detail);
  // Class priors whose sum is not 1 (an InvalidLabels refusal naming the sum).
  static AlgoError PriorsSumNotOne(S est, double sum);
  static AlgoError InvalidCategoricalInput(S est, S detail);
  static AlgoError InvalidGraphInput(S est, S detail);
  static AlgoError PerplexityTooLarge(S est, double perplexity, uint64_t n_samples);
  static AlgoError NonFiniteInput(S est, S array, uint64_t index);
  // "Input contains NaN." when `has_nan`, else the infinity text naming the
  // NumPy dtype ("float32", "float64").
  static AlgoError InputContainsNonFinite(bool has_nan, S dtype);
  // A host table of `bytes` bytes (`what`) larger than the fit may take.
  static AlgoError HostMemoryExceeded(S est, S what, uint64_t bytes, uint64_t limit);
  // An imported tree that cannot be used; `detail` names the tree, the node
  // (or array) and the value at fault.
  static AlgoError InvalidTreeInput(S est, S detail);
  // An input or setting the estimator cannot take, with its cause:
  // "estimator '{est}': {detail}".
  static AlgoError Refused(S est, S detail);
  // Finite input whose arithmetic, or whose answer, leaves the float width:
  // "estimator '{est}': {what} overflow in float32: pass float64 or scaled
  // data" (in float64: "... overflow in float64: pass scaled data"). The one
  // overflow text of the module; `what` says what overflows ("the products of
  // this data", "the coefficients", "the SGD steps").
  static AlgoError Overflow(S est, S what, bool f32);
  // A non-zero answer whose value in the user's units lies below the width's
  // smallest normal number: "estimator '{est}': {what} underflow in float32:
  // pass float64 or scaled data" (float64: "... underflow in float64: pass
  // scaled data").
  static AlgoError Underflow(S est, S what, bool f32);
  // NComponentsOutOfRange with a bound other than min(n_samples, n_features):
  // "... (must be 1..={max} = {bound})".
  static AlgoError NComponentsOutOfRangeOf(S est, uint64_t n_components, uint64_t max, S bound);
  // A count setting past what the data's shape lets it size: "estimator
  // '{est}': {param} = {value} is out of range (must be {min}..={max} =
  // {bound})", `bound` saying what the largest value is.
  static AlgoError CountOutOfRange(S est, S param, uint64_t value, uint64_t min, uint64_t max, S bound);
  // A count whose arrays pass one storage binding past `most`: "estimator
  // '{est}': {param} = {value} is out of range (must be 1..={most} = {what}
  // one storage binding holds)", `what` saying what is counted ("the trees
  // of 24 rows").
  static AlgoError PastOneBinding(S est, S param, uint64_t value, uint64_t most, S what);

  // Wrapping conversions: a builder's or a driver's error passes through an
  // estimator operation unchanged.
  AlgoError(BuildError e) : kind_(Kind::Build), inner_(std::move(e)) {}
  AlgoError(PrimError e) : kind_(Kind::Prim), inner_(std::move(e)) {}

  Kind kind() const { return kind_; }
  const BuildError* build() const { return std::get_if<BuildError>(&inner_); }
  const PrimError* prim() const { return std::get_if<PrimError>(&inner_); }
  std::string message() const;

 private:
  AlgoError(Kind k, std::vector<std::string> args) : kind_(k), inner_(std::move(args)) {}
  Kind kind_;
  std::variant<std::vector<std::string>, BuildError, PrimError> inner_;
};

template <class T>
using AlgoResult = std::expected<T, AlgoError>;

// The refusal of a NaN or an infinity in an input, the one text of the
// module: "Input contains NaN." (x) or "Input y contains NaN." (`input` =
// "y"), else the infinity text naming the NumPy dtype ("float32",
// "float64"); `index`, when given, is added as " (first at index {})" before
// the full stop.
std::string non_finite_text(std::string_view input, bool nan, std::string_view dtype,
                            std::optional<uint64_t> index = std::nullopt);

// The overflow refusal of estimator `est` fitted or queried in width F.
template <class F>
AlgoError overflow_error(std::string_view est, std::string_view what = kProductsOfData) {
  return AlgoError::Overflow(est, what, sizeof(F) == 4);
}
// The underflow refusal of estimator `est` fitted or queried in width F.
template <class F>
AlgoError underflow_error(std::string_view est, std::string_view what = kProductsOfData) {
  return AlgoError::Underflow(est, what, sizeof(F) == 4);
}
template <class T>
using BuildResult = std::expected<T, BuildError>;

}  // namespace zorv_algos::error
