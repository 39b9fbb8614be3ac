// Units and range: a fit that may normalise its data by a power of two
// (`Scaling`), the exponents it took the data by (`Scale`), how each value
// moves with the data's units (`Units`), the exponent that normalises a set
// of values, settings taken into the fit's units with their range judged,
// and results brought back to the user's units and judged against the
// width (the overflow and underflow refusals). Every estimator family
// states the units of its settings and results here and leaves the
// arithmetic to these functions.
#pragma once
#include <cmath>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "python/errors.hpp"

namespace zorv_py::estimators::common {

using errors::PyErr;
using zorv_algos::error::kProductsOfData;

// ---- units: data normalised by a power of two ----------------------------------
// A class whose problem maps exactly onto itself under a change of the data's
// units declares what it may scale (`Spec::kScaling`): its fit then sees its
// input multiplied by the power of two that puts the largest magnitude in
// [1, 2) (exact, as LAPACK's drivers scale), the settings that carry units
// converted with it (in double, before any rounding to the width), and every
// result is scaled back by the power its units carry. The absolute constants
// inside an algorithm (tolerances, floors, clamps, search starts) then act on
// normalised data, which makes the answer free of the data's units. The other
// classes see the data as given.
//
// The words of this section, one a concept:
//   Scaling          what a class's fit may normalise (its Spec's kScaling);
//   Scale            the exponents a fit took its data by: the fit's units;
//   Units            how one value moves with the data's units;
//   unit_exponent, batch_exponent, normalised_into
//                    the exponent that normalises a set of values (a later
//                    batch of a streaming fit, a row on its own);
//   safe_band        the exponents within which sums of a degree stay clear
//                    of overflow and of the subnormals;
//   in_fit_units     a setting, or a query's input, taken into the fit's units;
//   setting_in_fit_units
//                    a setting taken into the fit's units with its range
//                    judged there (the refusal of one the width cannot hold);
//   unscale_checked, unscale_in_width, unscale_then_check, range_scaled,
//   FittedCheck      values brought back to the user's units and judged
//                    against the width (the overflow and underflow refusals);
//   may_leave_width, left_width
//                    a screen before that judgement, and the refusal of
//                    values the fit's units took past the width;
//   rescaled         values kept in one set of units moved to another;
//   log_units_shift  how a log density or likelihood moves with the units.

// The exponents the fit multiplied its data by: x·2^x and y·2^y.
struct Scale {
  int x = 0;
  int y = 0;
};

// How a result moves with the data's units: a value of the fit on scaled
// data is the value on the user's data times 2^(x·Scale::x + y·Scale::y).
// `log_density`: a log density of the x space, shifted by cols·Scale::x·ln 2.
// `neg_inf`: -inf is a meaning here (the log of a zero density or
// probability), not an overflow. `pos_inf`: +inf is a meaning (an
// information criterion of a sample too short for it).
struct Units {
  int x = 0;
  int y = 0;
  bool log_density = false;
  bool neg_inf = false;
  bool pos_inf = false;
};
// Each distinct unit a class states, named once:
// a value free of the data's units (a count, a probability, a ratio, a
// unit-free coefficient or embedding);
inline constexpr Units kNoUnits{};
// a point, a length or a distance in x (means, centres, projections,
// singular values, a bandwidth);
inline constexpr Units kXUnits{.x = 1};
// a product of two of them (variances, covariances, inertia);
inline constexpr Units kXSquared{.x = 2};
// the inverse of such a product (a precision);
inline constexpr Units kPerXSquared{.x = -2};
// a value of the targets or the series (predictions, intercepts, leaf
// values, forecasts);
inline constexpr Units kYUnits{.y = 1};
// the square of one (an innovation variance);
inline constexpr Units kYSquared{.y = 2};
// a change of y per unit of x (regression coefficients);
inline constexpr Units kYPerX{.x = -1, .y = 1};
// a product of x and y (an L1 penalty weighed against squared residuals);
inline constexpr Units kXTimesY{.x = 1, .y = 1};
// the log of a probability (-inf: a probability of 0);
inline constexpr Units kLogProbability{.neg_inf = true};
// a log density (-inf: a density of 0);
inline constexpr Units kLogDensity{.log_density = true, .neg_inf = true};
// the log of a value with units that is never 0, judged finite as it is;
inline constexpr Units kLogValue{.log_density = true};
// a value free of units for which both infinities are meanings (a log of
// odds, a cut above or below every finite value);
inline constexpr Units kBothInfinities{.neg_inf = true, .pos_inf = true};
// an information criterion, -2 times a log likelihood plus a penalty (+inf:
// a sample too short for it).
inline constexpr Units kInformationCriterion{.log_density = true, .pos_inf = true};

// Which inputs a fit may scale, and the highest power of a value its sums
// form (2 for squares and products, 4 where squares are squared). `together`:
// x and y take one exponent (the problem mixes their units, as a penalty on
// coefficients measured against the residual does).
struct Scaling {
  bool x = false;
  bool y = false;
  int degree = 2;
  bool together = false;
};
inline constexpr Scaling kNoScaling{};
inline constexpr Scaling kScaleX{.x = true};
inline constexpr Scaling kScaleXY{.x = true, .y = true};
inline constexpr Scaling kScaleTogether{.x = true, .y = true, .together = true};

// The exponent k (0 for none) that normalises values with largest magnitude
// `max_abs` and smallest non-zero magnitude `min_nonzero` for width F: the
// largest lands in [1, 2), raised where the smallest would leave the band in
// which sums of the given degree stay clear of the subnormals; 0 where the
// values span more than that band holds (they are taken as given).
template <class F>
int unit_exponent(double max_abs, double min_nonzero, int degree);

// The band of unit_exponent: squares of values up to 2^edge, summed over up
// to 2^30 terms, stay finite and clear of the subnormals in F; sums of a
// higher degree narrow it.
template <class F>
constexpr int safe_band(int degree) {
  return (std::is_same_v<F, float> ? 64 : 512) / (degree > 1 ? degree : 1);
}

// The exponent a later batch of a model that keeps its values in the units
// of data scaled by 2^kept is taken in: kept, unless the batch (largest
// magnitude `max_abs`, smallest non-zero `min_nonzero`) would stand past the
// safe band there and the exponent that normalises it is smaller; then that
// one (the model's values move to it).
template <class F>
int batch_exponent(double max_abs, double min_nonzero, int kept, int degree);

// v·2^k into `out` (of v's size), k the exponent that normalises v for sums
// of the given degree, which it returns: one row of a block whose rows the
// caller spreads over the host workers.
template <class F>
int normalised_into(std::span<const F> v, std::span<F> out, int degree);

// v·2^k, value by value (exact unless a value leaves the width), over the
// host workers with looks for a stop: the interruption naming `est` when the
// work was asked to stop.
template <class F>
std::expected<std::vector<F>, PyErr> scaled_copy(std::span<const F> v, int k, std::string_view est);

// The refusal that ends work of estimator `est` asked to stop on request
// (the call's boundary raises the signal handler's exception instead).
PyErr interrupted_error(std::string_view est);

// Values kept in the units of the data scaled by `from` (a model's summary,
// moved when later data ask for other units), moved by their `units` to the
// units of the data scaled by `to`, in place: exact, but where a value
// leaves the width.
template <class T>
void rescaled(std::span<T> v, const Units& units, const Scale& from, const Scale& to);

// n·k·ln 2: what the log of a density over n values of a space scaled by 2^k
// lost to the scaling, to be added back to bring a log density or log
// likelihood computed on the scaled data to the user's units (-2 times it
// for an information criterion).
double log_units_shift(size_t n, int k);

// The check of a value in the user's units against width F: finite (or an
// infinity that `units` says is a meaning), and not a non-zero value below
// the smallest normal number unless it is noise below the rounding of the
// largest value it came with (`scale_of`: that largest magnitude, in the same
// units).
enum class Range { Ok, Overflow, Underflow };
template <class F>
Range range_of(double v, const Units& units, double scale_of = 0.0);
// The range in width F of v·2^shift, a value computed on normalised data
// taken to the user's units, judged on its exponent before any rounding (a
// double product would turn a value below double's subnormals into 0, which
// passes); `largest`: the largest magnitude v came with, in v's units.
template <class F>
Range range_scaled(double v, int shift, const Units& units, double largest = 0.0);

// The refusal of estimator `est` in width F for a value out of range.
PyErr range_error(Range r, bool f32, std::string_view est, std::string_view what);

// A result of width F scaled back to the user's units (in place), then
// checked: NaN or an infinity left (but those `units` allows) is the overflow
// refusal of estimator `est`, a non-zero value that falls below the width's
// normal numbers (but noise below the rounding of the largest value) the
// underflow refusal. `cols` is the x space's dimension (for a log density).
// Its passes run over the host workers with looks for a stop: the
// interruption naming `est` when the work was asked to stop (v then partly
// moved).
template <class F>
std::expected<void, PyErr> unscale_checked(std::span<F> v, const Units& units, const Scale& scale, size_t cols,
                                           std::string_view est, std::string_view what = kProductsOfData);
// Host results of any floating type T computed on normalised data (an f32
// fit's values kept in double), judged against width F and brought back to
// the user's units in place (not log densities); a value out of range leaves
// v as it was and is the range refusal. Its passes look for a stop (the
// interruption naming `est`, v then partly moved).
template <class F, class T>
std::expected<void, PyErr> unscale_in_width(std::span<T> v, const Units& units, const Scale& scale,
                                            std::string_view est, std::string_view what);
// Rows of `row_len` values of a result of width F, row i computed on its own
// input row normalised by 2^exponents[i] (Scale{.x = exponents[i]}): each
// row judged and brought back to the user's units in place as
// unscale_in_width<F, F> does it on its own, the rows shared out among the
// host workers with looks for a stop. The refusal of the first row, in row
// order, with a value out of range (that row left as it was, others maybe
// moved); the interruption naming `est` when the work was asked to stop.
template <class F>
std::expected<void, PyErr> unscale_rows_in_width(std::span<F> v, size_t row_len, std::span<const int> exponents,
                                                 const Units& units, std::string_view est,
                                                 std::string_view what = kProductsOfData);
// Host results in double computed on normalised data (a model's attributions
// and expected values, one call for each), brought back to the user's units
// in place and then judged against width F: NaN or a value past the width is
// the overflow refusal of `est`, a non-zero value below its normal numbers
// that is not noise under the rounding of the largest of `v` the underflow
// refusal.
template <class F>
std::expected<void, PyErr> unscale_then_check(std::span<double> v, const Units& units, const Scale& scale,
                                              std::string_view est,
                                              std::string_view what = kProductsOfData);
// Whether the fitted check could refuse any value of `v` (width F, in the
// fit's units) in the user's units (`units`, the fit's `scale`): NaN, an
// infinity that `units` does not allow, a value near or past the width's
// largest, or a non-zero value near or below its smallest normal that is not
// noise under the rounding of the largest. Plain comparisons with margins,
// over the host workers: a screen for arrays of tens of millions of values,
// which the check's own test, value by value, would take long to walk; an
// array it flags goes through that test for the verdict and the text.
template <class F>
bool may_leave_width(std::span<const F> v, const Units& units, const Scale& scale);
// The overflow refusal of `est` where a value of v, taken into the fit's
// units, has left width F (NaN or an infinity); nothing where none has.
template <class F>
std::optional<PyErr> left_width(std::span<const F> v, std::string_view est,
                                std::string_view what = kProductsOfData);
// The same for one scalar, returned as a Python float (`f32` names the
// width in the refusal).
std::expected<double, PyErr> unscale_checked(double v, const Units& units, const Scale& scale, size_t cols,
                                             std::string_view est, bool f32,
                                             std::string_view what = kProductsOfData);

// A setting that moves like x^power, in the units of the data scaled by
// 2^scale.x (in double, before any rounding to the fit's width). Values a fit
// refuses on their own (NaN, infinities, zero and negative ones: `valid`
// false) stay as given, so that the refusal shows the value the user passed.
inline double in_fit_units(double v, int power, const Scale& scale, bool valid = true) {
  if (!valid || !std::isfinite(v) || v == 0.0) return v;
  return std::ldexp(v, power * scale.x);
}

// How the fit holds a setting taken into its units, and so how its range is
// judged there.
enum class Held {
  // Rounded to the fit's width F and used among the data's products (a
  // kernel's or a distance's setting): a value F cannot hold there is the
  // "is outside float32's range: pass float64" refusal where float32 cannot
  // hold it as passed either, else the overflow of the data's products with
  // it. NaN and infinities pass (the fit refuses them with its own text).
  AsProduct,
  // Rounded to F by the estimator's builder (a penalty, a rate, a column of
  // the design): in an f32 fit, a value past float32's range (or, where
  // `underflow_refused`, below its normal numbers) is the float32 range
  // refusal of the value as passed.
  InWidth,
  // Kept in double through the fit.
  InDouble,
};
struct SettingRange {
  Held held = Held::AsProduct;
  // AsProduct: a setting that divides (a bandwidth), for which a value that
  // rounds to 0 in F is not held either (the underflow of the data's
  // products where only the units take it there).
  bool nonzero = false;
  // InWidth, InDouble: a value past a double's range is the overflow of "the
  // settings in these units"; else a meaning (no penalty left, or a penalty
  // that holds every coefficient at 0).
  bool overflow_refused = true;
  // InWidth, InDouble: a positive value below the normal numbers of the
  // width that holds it is refused (C, whose 0 is an infinite penalty: in
  // double, the underflow of "the settings in these units"); else it is
  // rounded (a penalty or a column that vanishes).
  bool underflow_refused = false;
};

// A setting in the fit's units and the refusal of a value its width cannot
// hold there (empty where it can).
struct FitSetting {
  double value;
  std::optional<PyErr> refusal;
};
// The setting `passed` (named `name` in the texts of estimator `est`) taken
// into the units of data scaled by 2^exponent (in double, before any
// rounding to the fit's width F), with its range judged by `range`. Values a
// fit refuses on their own (NaN, infinities, 0, and those `valid` false)
// stay as given, so that the refusal shows the value the user passed.
template <class F>
FitSetting setting_in_fit_units(std::string_view est, std::string_view name, double passed, int exponent,
                                const SettingRange& range = {}, bool valid = true);
// The same for a setting that moves with the data's units as `units`, in the
// units of data scaled by `scale`.
template <class F>
FitSetting setting_in_fit_units(std::string_view est, std::string_view name, double passed, const Units& units,
                                const Scale& scale, const SettingRange& range = {}, bool valid = true) {
  return setting_in_fit_units<F>(est, name, passed, units.x * scale.x + units.y * scale.y, range, valid);
}

}  // namespace zorv_py::estimators::common
