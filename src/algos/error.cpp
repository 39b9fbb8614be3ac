/*
 * Turns failures of the estimators into readable text. A BuildError or AlgoError keeps a kind and
 * the pieces of text that belong to it, and the sentence itself is put together when message() is
 * called. The factories convert their inputs to strings in the order of the "{}" slots of the
 * kind's template; message() looks the template up by kind and fill_vec puts the pieces in. An
 * AlgoError may instead hold a BuildError or PrimError, whose own message is then shown behind a
 * prefix. Template and factory are tied by position alone, so the two must be changed together.
 */
#include "algos/error.hpp"

#include "core/format.hpp"
#include <cmath>

namespace zorv_algos::error {

namespace {
using zorv_core::format::count;
using zorv_core::format::fill;
using zorv_core::format::real;
// Gives the error its own copy of the characters, so that message() can still be called after the
// text a view pointed at is gone.
std::string str(std::string_view s) { return std::string(s); }

// The sentence for a build error, with one "{}" per argument of the matching factory. The limits
// in the wording are plain text and are checked nowhere here: changing a rule means changing the
// test that raises the error as well as this sentence.
const char* build_template(BuildError::Kind k) {
  using K = BuildError::Kind;
  // There is no default label, so that a compiler with switch warnings on can point at a newly
  // added kind that has no sentence.
  switch (k) {
    case K::InvalidAlpha: return "estimator '{}': alpha = {} is invalid (must be >= 0)";
    case K::InvalidL1Ratio: return "estimator '{}': l1_ratio = {} is invalid (must be 0 <= l1_ratio <= 1)";
    case K::InvalidEps: return "estimator '{}': eps = {} is invalid (must be >= 0)";
    case K::InvalidC: return "estimator '{}': C = {} is invalid (must be > 0)";
    case K::InvalidEta0: return "estimator '{}': eta0 = {} is invalid (must be > 0)";
    case K::InvalidEpsilon: return "estimator '{}': epsilon = {} is invalid (must be >= 0)";
    case K::InvalidPowerT: return "estimator '{}': power_t = {} is invalid (must be a finite value)";
    // This kind and the next two carry no estimator name: their single slot is the rejected value
    // itself. An estimator name passed first would be printed as the unknown loss.
    case K::UnknownLoss: return "unknown loss '{}'";
    case K::UnknownPenalty: return "unknown penalty '{}'";
    case K::UnknownLearningRate: return "unknown learning_rate '{}'";
    case K::InvalidLossForEstimator: return "estimator '{}': loss '{}' is not valid for this estimator";
    case K::InvalidVarSmoothing: return "estimator '{}': var_smoothing = {} is invalid (must be >= 0)";
    case K::InvalidClassPrior: return "estimator '{}': class prior entries must be finite and non-negative";
    case K::InvalidMinCategories: return "estimator '{}': min_categories entries must be non-negative";
    case K::InvalidMinDist: return "estimator '{}': min_dist = {} is invalid (must be finite and <= spread)";
    // The second slot is the parameter's name, so that one kind can serve settings that are called
    // differently but share the rule of being at least 1.
    case K::InvalidNComponents: return "estimator '{}': {} = {} is invalid (must be >= 1)";
    case K::InvalidNNeighbors: return "estimator '{}': n_neighbors = {} is invalid (must be >= 1)";
    case K::InvalidNClusters: return "estimator '{}': n_clusters = {} is invalid (must be >= 1)";
    case K::InvalidNEstimators: return "estimator '{}': n_estimators = {} is invalid (must be >= 1)";
    // The bound of 16 is also what kMaxPath in tree_shap.cpp is sized for (16 splits below the
    // root entry, plus a spare). Its fixed-size local arrays would be overrun by deeper trees, so
    // raising the limit takes more than new wording.
    case K::InvalidMaxDepth:
      return "estimator '{}': max_depth = {} is invalid (must be in 1..=16; zorv trees are depth-bounded, "
             "unlike an unbounded max_depth=None)";
    case K::InvalidNBins: return "estimator '{}': n_bins = {} is invalid (must be in 2..=256)";
    case K::InvalidMaxFeatures: return "estimator '{}': max_features = {} is invalid (must be >= 1)";
    // Both rules are spelled out whichever parameter failed; the second slot says which one it
    // was. The value is a double, which is why the text can also ask for it to be finite.
    case K::InvalidMinSamplesForest:
      return "estimator '{}': {} = {} is invalid (min_samples_split must be >= 2, min_samples_leaf >= 1, both finite)";
    case K::OobRequiresBootstrap:
      return "estimator '{}': oob_score = true requires bootstrap = true (out-of-bag estimation only available if "
             "bootstrap=True)";
    case K::InvalidPerplexity: return "estimator '{}': perplexity = {} is invalid (must be finite and > 0)";
    case K::InvalidEarlyExaggeration:
      return "estimator '{}': early_exaggeration = {} is invalid (must be finite and >= 1)";
    case K::InvalidMaxIter: return "estimator '{}': max_iter = {} is invalid (must be >= 1)";
    case K::InvalidLearningRate: return "estimator '{}': learning_rate = {} is invalid (must be finite and > 0)";
    case K::InvalidL2Regularization:
      return "estimator '{}': l2_regularization = {} is invalid (must be finite and >= 0)";
    case K::InvalidMinClusterSize: return "estimator '{}': min_cluster_size = {} is invalid (must be >= 2)";
    case K::InvalidMinSamples: return "estimator '{}': min_samples = {} is invalid (must be >= 1 when Some)";
    // The value 0 is a legal setting here and means no bound, so the sentence names it next to the
    // lower limit. The last slot is the min_cluster_size in force, not a constant.
    case K::InvalidMaxClusterSize:
      return "estimator '{}': max_cluster_size = {} is invalid (must be 0 = unbounded, or >= min_cluster_size = {})";
    // Alpha has three kinds because the accepted range differs: InvalidAlpha allows 0, while this
    // one and InvalidAlphaOptimal demand more than 0, the latter for the 'optimal' learning rate.
    // Merging them would give a wrong rule for alpha = 0.
    case K::InvalidAlphaHdbscan: return "estimator '{}': alpha = {} is invalid (must be > 0)";
    case K::InvalidMinkowskiP: return "estimator '{}': minkowski p = {} is invalid (must be >= 1)";
    case K::InvalidArimaOrder:
      return "estimator '{}': order ({}, {}, {}) has a component over the zorv bound (p, q <= {}, d <= {})";
    case K::InvalidAlphaOptimal:
      return "estimator '{}': alpha = {} is invalid (must be > 0 with learning_rate 'optimal')";
    // The general form: parameter name, value and rule all come from the caller, so a new setting
    // can be reported without a new kind. The rule has to read on after "must be", for example ">=
    // 1".
    case K::InvalidSetting: return "estimator '{}': {} = {} is invalid (must be {})";
  }
  // Reached by a kind that has no case above. The empty template makes message() return an empty
  // string, where running off the end of the function would be undefined behaviour.
  return "";
}

// The same lookup for AlgoError. Many of these sentences depend on the data as well as the
// settings, so their slots also take sizes such as n_samples that the caller has to supply.
const char* algo_template(AlgoError::Kind k) {
  using K = AlgoError::Kind;
  switch (k) {
    case K::NComponentsOutOfRange:
      return "estimator '{}': n_components = {} is out of range (must be 1..={} = min(n_samples, n_features))";
    case K::InvalidAlpha: return "estimator '{}': alpha = {} is invalid (must be >= 0)";
    case K::NotFitted: return "estimator '{}': '{}' called before fit (no fitted state)";
    case K::UnsupportedOperation: return "estimator '{}': operation '{}' is not supported";
    case K::KOutOfRange: return "estimator '{}': {} = {} is out of range (must be 1..={} = n_samples)";
    case K::InvalidEps: return "estimator '{}': eps = {} is invalid (must be >= 0)";
    case K::InvalidMinSamples: return "estimator '{}': min_samples = {} is invalid (must be >= 1)";
    case K::InvalidL1Ratio: return "estimator '{}': l1_ratio = {} is invalid (must be 0 <= l1_ratio <= 1)";
    case K::InvalidC: return "estimator '{}': C = {} is invalid (must be > 0)";
    case K::InvalidDensity: return "estimator '{}': density = {} is invalid (must be 0 < density <= 1)";
    case K::InvalidBatchSize: return "estimator '{}': batch_size = {} is invalid (must be >= 1)";
    case K::EpsOutOfUnitInterval: return "estimator '{}': eps = {} is invalid (must be 0 < eps < 1)";
    case K::InvalidBandwidth: return "estimator '{}': bandwidth = {} is invalid (must be {})";
    case K::InvalidDegree: return "estimator '{}': degree = {} is invalid (must be >= 1)";
    case K::InvalidGamma: return "estimator '{}': gamma = {} is invalid (must be a finite value > 0)";
    case K::EigensolverCapExceeded:
      return "estimator '{}': n_samples = {} exceeds the dense eigensolver cap (must be <= {} = MAX_DIM)";
    case K::GramEigCapExceeded:
      return "estimator '{}': n_features = {} exceeds the large-n_samples Gram+eig cap (must be <= {} = MAX_DIM); "
             "reduce n_features or keep n_samples.max(n_features) within the direct-SVD path";
    case K::UnsupportedKernel: return "estimator '{}': kernel '{}' is not supported";
    case K::FailedToConverge: return "estimator '{}': failed to converge within max_iter = {} iterations";
    // The escape is a dash that takes several bytes in UTF-8. fill_vec copies byte by byte and
    // none of those bytes equals a brace, so it comes through whole.
    case K::InvalidLabels: return "estimator '{}': invalid labels \u2014 {}";
    case K::InvalidCategoricalInput: return "estimator '{}': invalid categorical input \u2014 {}";
    case K::InvalidGraphInput: return "estimator '{}': invalid graph input \u2014 {}";
    case K::InvalidTreeInput: return "estimator '{}': invalid tree input \u2014 {}";
    case K::PerplexityTooLarge: return "estimator '{}': perplexity = {} must be less than n_samples = {}";
    case K::NonFiniteInput: return "estimator '{}': {} holds a non-finite value at index {}";
    // The whole sentence is the argument: non_finite_text has already worded it, and no estimator
    // prefix is added.
    case K::InputContainsNaN: return "{}";
    case K::InputContainsInfinity: return "{}";
    case K::HostMemoryExceeded:
      return "estimator '{}': {} needs {} bytes of host memory, more than the {} bytes a fit may take";
    case K::Build: return "estimator build error: {}";
    case K::Prim: return "estimator primitive error: {}";
    case K::Refused: return "estimator '{}': {}";
    // The last slot sits directly against "scaled data", so its argument is either empty or ends
    // in a space. For float32 the advice reads "pass float64 or scaled data", for float64 "pass
    // scaled data".
    case K::Overflow: return "estimator '{}': {} overflow in {}: pass {}scaled data";
    case K::Underflow: return "estimator '{}': {} underflow in {}: pass {}scaled data";
    case K::NComponentsOutOfRangeOf: return "estimator '{}': n_components = {} is out of range (must be 1..={} = {})";
    case K::CountOutOfRange: return "estimator '{}': {} = {} is out of range (must be {}..={} = {})";
  }
  return "";
}

// Replaces each "{}" from left to right with the next argument in a single pass. Text that was put
// in is not scanned again, so braces inside a label or detail stay as they are. Once the arguments
// run out, further "{}" are copied literally: "a {} b {}" with the one argument "x" gives "a x b
// {}". Surplus arguments are dropped without notice.
std::string fill_vec(const char* tmpl, const std::vector<std::string>& args) {
  std::string out;
  std::string_view t(tmpl);
  size_t k = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    // The length test comes before the look at i + 1, so a lone "{" at the very end is copied and
    // nothing past the view is read.
    if (t[i] == '{' && i + 1 < t.size() && t[i + 1] == '}' && k < args.size()) {
      out += args[k++];
      // Steps over the closing brace; the loop's own increment then moves past the pair.
      ++i;
    } else {
      out.push_back(t[i]);
    }
  }
  return out;
}
}  // namespace

// Puts a kind and its arguments together. The number of arguments is not compared with the
// template at compile time, so a missing one shows up as a literal "{}" in the message. The
// factories below test nothing: the caller has already decided that the value is bad.
#define B(NAME, ...) BuildError(BuildError::Kind::NAME, {__VA_ARGS__})
BuildError BuildError::InvalidAlpha(S e, double v) { return B(InvalidAlpha, str(e), real(v)); }
BuildError BuildError::InvalidL1Ratio(S e, double v) { return B(InvalidL1Ratio, str(e), real(v)); }
BuildError BuildError::InvalidEps(S e, double v) { return B(InvalidEps, str(e), real(v)); }
BuildError BuildError::InvalidC(S e, double v) { return B(InvalidC, str(e), real(v)); }
BuildError BuildError::InvalidEta0(S e, double v) { return B(InvalidEta0, str(e), real(v)); }
BuildError BuildError::InvalidEpsilon(S e, double v) { return B(InvalidEpsilon, str(e), real(v)); }
BuildError BuildError::InvalidPowerT(S e, double v) { return B(InvalidPowerT, str(e), real(v)); }
BuildError BuildError::UnknownLoss(S v) { return B(UnknownLoss, str(v)); }
BuildError BuildError::UnknownPenalty(S v) { return B(UnknownPenalty, str(v)); }
BuildError BuildError::UnknownLearningRate(S v) { return B(UnknownLearningRate, str(v)); }
BuildError BuildError::InvalidLossForEstimator(S e, S l) { return B(InvalidLossForEstimator, str(e), str(l)); }
BuildError BuildError::InvalidVarSmoothing(S e, double v) { return B(InvalidVarSmoothing, str(e), real(v)); }
BuildError BuildError::InvalidClassPrior(S e) { return B(InvalidClassPrior, str(e)); }
BuildError BuildError::InvalidMinCategories(S e) { return B(InvalidMinCategories, str(e)); }
BuildError BuildError::InvalidMinDist(S e, double v) { return B(InvalidMinDist, str(e), real(v)); }
BuildError BuildError::InvalidNComponents(S e, S p, uint64_t v) { return B(InvalidNComponents, str(e), str(p), count(v)); }
BuildError BuildError::InvalidNNeighbors(S e, uint64_t v) { return B(InvalidNNeighbors, str(e), count(v)); }
BuildError BuildError::InvalidNClusters(S e, uint64_t v) { return B(InvalidNClusters, str(e), count(v)); }
BuildError BuildError::InvalidNEstimators(S e, uint64_t v) { return B(InvalidNEstimators, str(e), count(v)); }
BuildError BuildError::InvalidMaxDepth(S e, uint64_t v) { return B(InvalidMaxDepth, str(e), count(v)); }
BuildError BuildError::InvalidNBins(S e, uint64_t v) { return B(InvalidNBins, str(e), count(v)); }
BuildError BuildError::InvalidMaxFeatures(S e, uint64_t v) { return B(InvalidMaxFeatures, str(e), count(v)); }
BuildError BuildError::InvalidMinSamplesForest(S e, S w, double v) {
  return B(InvalidMinSamplesForest, str(e), str(w), real(v));
}
BuildError BuildError::OobRequiresBootstrap(S e) { return B(OobRequiresBootstrap, str(e)); }
BuildError BuildError::InvalidPerplexity(S e, double v) { return B(InvalidPerplexity, str(e), real(v)); }
BuildError BuildError::InvalidEarlyExaggeration(S e, double v) { return B(InvalidEarlyExaggeration, str(e), real(v)); }
BuildError BuildError::InvalidMaxIter(S e, uint64_t v) { return B(InvalidMaxIter, str(e), count(v)); }
BuildError BuildError::InvalidLearningRate(S e, double v) { return B(InvalidLearningRate, str(e), real(v)); }
BuildError BuildError::InvalidL2Regularization(S e, double v) { return B(InvalidL2Regularization, str(e), real(v)); }
BuildError BuildError::InvalidMinClusterSize(S e, uint64_t v) { return B(InvalidMinClusterSize, str(e), count(v)); }
BuildError BuildError::InvalidMinSamples(S e, uint64_t v) { return B(InvalidMinSamples, str(e), count(v)); }
BuildError BuildError::InvalidMaxClusterSize(S e, uint64_t mx, uint64_t mn) {
  return B(InvalidMaxClusterSize, str(e), count(mx), count(mn));
}
BuildError BuildError::InvalidAlphaHdbscan(S e, double v) { return B(InvalidAlphaHdbscan, str(e), real(v)); }
BuildError BuildError::InvalidMinkowskiP(S e, double v) { return B(InvalidMinkowskiP, str(e), real(v)); }
// The bounds come last, the one shared by p and q before the one for d. With p = 7, d = 1, q = 0,
// mpq = 5 and md = 2 the order is shown as (7, 1, 0) against p, q <= 5 and d <= 2.
BuildError BuildError::InvalidArimaOrder(S e, uint64_t p, uint64_t d, uint64_t q, uint64_t mpq, uint64_t md) {
  return B(InvalidArimaOrder, str(e), count(p), count(d), count(q), count(mpq), count(md));
}
BuildError BuildError::InvalidAlphaOptimal(S e, double v) { return B(InvalidAlphaOptimal, str(e), real(v)); }
BuildError BuildError::InvalidSetting(S e, S p, double v, S rule) {
  return B(InvalidSetting, str(e), str(p), real(v), str(rule));
}
// Shares the InvalidSetting kind and differs in formatting the value as an integer. Code that
// looks at the kind can't tell the two factories apart.
BuildError BuildError::InvalidCountSetting(S e, S p, uint64_t v, S rule) {
  return B(InvalidSetting, str(e), str(p), count(v), str(rule));
}
#undef B

// The text is built anew on each call from the stored kind and arguments.
std::string BuildError::message() const { return fill_vec(build_template(kind_), args_); }

// Names the vector type outright, since the payload of an AlgoError can also be a nested error.
// message() expects exactly this vector for the kinds that are filled from a template.
#define A(NAME, ...) AlgoError(AlgoError::Kind::NAME, std::vector<std::string>{__VA_ARGS__})
AlgoError AlgoError::NComponentsOutOfRange(S e, uint64_t n, uint64_t m) {
  return A(NComponentsOutOfRange, str(e), count(n), count(m));
}
AlgoError AlgoError::InvalidAlpha(S e, double v) { return A(InvalidAlpha, str(e), real(v)); }
AlgoError AlgoError::NotFitted(S e, S op) { return A(NotFitted, str(e), str(op)); }
AlgoError AlgoError::UnsupportedOperation(S e, S op) { return A(UnsupportedOperation, str(e), str(op)); }
AlgoError AlgoError::KOutOfRange(S e, S param, uint64_t v, uint64_t n) {
  return A(KOutOfRange, str(e), str(param), count(v), count(n));
}
AlgoError AlgoError::InvalidEps(S e, double v) { return A(InvalidEps, str(e), real(v)); }
AlgoError AlgoError::InvalidMinSamples(S e, uint64_t v) { return A(InvalidMinSamples, str(e), count(v)); }
AlgoError AlgoError::InvalidL1Ratio(S e, double v) { return A(InvalidL1Ratio, str(e), real(v)); }
AlgoError AlgoError::InvalidC(S e, double v) { return A(InvalidC, str(e), real(v)); }
AlgoError AlgoError::InvalidDensity(S e, double v) { return A(InvalidDensity, str(e), real(v)); }
AlgoError AlgoError::InvalidBatchSize(S e, uint64_t v) { return A(InvalidBatchSize, str(e), count(v)); }
AlgoError AlgoError::EpsOutOfUnitInterval(S e, double v) { return A(EpsOutOfUnitInterval, str(e), real(v)); }
// NaN counts as not finite too, so it gets the longer rule just as infinity does, while -1 is told
// "must be > 0".
AlgoError AlgoError::InvalidBandwidth(S e, double v) {
  // "inf is invalid (must be > 0)" would contradict itself.
  return A(InvalidBandwidth, str(e), real(v), std::string(std::isfinite(v) ? "> 0" : "finite and > 0"));
}
AlgoError AlgoError::InvalidDegree(S e, double v) { return A(InvalidDegree, str(e), real(v)); }
AlgoError AlgoError::InvalidGamma(S e, double v) { return A(InvalidGamma, str(e), real(v)); }
AlgoError AlgoError::EigensolverCapExceeded(S e, uint64_t n, uint64_t m) {
  return A(EigensolverCapExceeded, str(e), count(n), count(m));
}
// Here n is the number of features, whereas in EigensolverCapExceeded it is the number of samples.
// The signatures are identical, so swapping the two compiles and misreports the cause.
AlgoError AlgoError::GramEigCapExceeded(S e, uint64_t n, uint64_t m) {
  return A(GramEigCapExceeded, str(e), count(n), count(m));
}
AlgoError AlgoError::UnsupportedKernel(S e, S k) { return A(UnsupportedKernel, str(e), str(k)); }
AlgoError AlgoError::FailedToConverge(S e, uint64_t m) { return A(FailedToConverge, str(e), count(m)); }
AlgoError AlgoError::InvalidLabels(S e, S d) { return A(InvalidLabels, str(e), str(d)); }
// Formats its own detail and hands it to InvalidLabels, so the resulting kind is InvalidLabels and
// the text starts with that kind's "invalid labels" wording.
AlgoError AlgoError::PriorsSumNotOne(S e, double sum) {
  return InvalidLabels(e, fill("the sum of the priors should be 1 (got {})", {real(sum)}));
}
AlgoError AlgoError::InvalidCategoricalInput(S e, S d) { return A(InvalidCategoricalInput, str(e), str(d)); }
AlgoError AlgoError::InvalidGraphInput(S e, S d) { return A(InvalidGraphInput, str(e), str(d)); }
AlgoError AlgoError::InvalidTreeInput(S e, S d) { return A(InvalidTreeInput, str(e), str(d)); }
AlgoError AlgoError::PerplexityTooLarge(S e, double p, uint64_t n) {
  return A(PerplexityTooLarge, str(e), real(p), count(n));
}
AlgoError AlgoError::NonFiniteInput(S e, S array, uint64_t index) {
  return A(NonFiniteInput, str(e), str(array), count(index));
}
// When data holds both NaN and infinity, passing has_nan = true reports the NaN. False is taken to
// mean infinity, so this must be called after a non-finite value was found. The empty name makes
// the sentence start with plain "Input".
AlgoError AlgoError::InputContainsNonFinite(bool has_nan, S dtype) {
  return has_nan ? A(InputContainsNaN, non_finite_text("", true, dtype))
                 : A(InputContainsInfinity, non_finite_text("", false, dtype));
}

// Words the complaint for one array, with the name and position optional. The NaN sentence leaves
// dtype out; the infinity one needs it, because a value may be finite yet too large for that type.
std::string non_finite_text(std::string_view input, bool nan, std::string_view dtype, std::optional<uint64_t> index) {
  const std::string subject = input.empty() ? "Input" : "Input " + std::string(input);
  // Tests whether an index was given, not its value, so index 0 is still reported. The leading
  // space lets the piece drop out cleanly when it is empty.
  const std::string where = index ? fill(" (first at index {})", {count(*index)}) : std::string();
  if (nan) return subject + " contains NaN" + where + ".";
  return fill("{} contains infinity or a value too large for dtype('{}'){}.", {subject, dtype, where});
}
AlgoError AlgoError::HostMemoryExceeded(S e, S what, uint64_t bytes, uint64_t limit) {
  return A(HostMemoryExceeded, str(e), str(what), count(bytes), count(limit));
}
AlgoError AlgoError::Refused(S e, S detail) { return A(Refused, str(e), str(detail)); }
AlgoError AlgoError::Overflow(S e, S what, bool f32) {
  return A(Overflow, str(e), str(what), f32 ? "float32" : "float64", f32 ? "float64 or " : "");
}
AlgoError AlgoError::Underflow(S e, S what, bool f32) {
  return A(Underflow, str(e), str(what), f32 ? "float32" : "float64", f32 ? "float64 or " : "");
}
AlgoError AlgoError::NComponentsOutOfRangeOf(S e, uint64_t n, uint64_t m, S bound) {
  return A(NComponentsOutOfRangeOf, str(e), count(n), count(m), str(bound));
}
AlgoError AlgoError::CountOutOfRange(S e, S param, uint64_t v, uint64_t lo, uint64_t hi, S bound) {
  return A(CountOutOfRange, str(e), str(param), count(v), count(lo), count(hi), str(bound));
}
// Reported as CountOutOfRange with a lower end of 1. With param "n", v = 500, most = 400 and what
// = "rows" it says that n = 500 must be 1..=400 = rows one storage binding holds.
AlgoError AlgoError::PastOneBinding(S e, S param, uint64_t v, uint64_t most, S what) {
  return CountOutOfRange(e, param, v, 1, most, str(what) + " one storage binding holds");
}
#undef A

std::string AlgoError::message() const {
  // Build and Prim have to be picked out first: their payload is a nested error, and std::get for
  // the argument vector would throw std::bad_variant_access on them. A further kind that wraps
  // another error needs its own case here.
  switch (kind_) {
    case Kind::Build: return "estimator build error: " + std::get<BuildError>(inner_).message();
    case Kind::Prim: return "estimator primitive error: " + std::get<PrimError>(inner_).message();
    default: return fill_vec(algo_template(kind_), std::get<std::vector<std::string>>(inner_));
  }
}

}  // namespace zorv_algos::error
