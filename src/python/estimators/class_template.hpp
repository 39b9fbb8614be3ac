// What a class is made of: the backstop that judges every fitted value
// (`FittedCheck` and a Spec's `fitted` list), the class template
// `PyClass<Spec>`, and the Spec vocabulary with the `EstimatorSpec` concept
// and the `spec_*` helpers that read its optional members. The fit sequence
// over these is in fit.hpp.
#pragma once
#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "algos/host_input.hpp"
#include "device/host_parallel.hpp"
#include "device/interrupt.hpp"
#include "python/estimators/arguments.hpp"
#include "python/estimators/input_check.hpp"
#include "python/estimators/state.hpp"
#include "python/estimators/units.hpp"

namespace zorv_py::estimators::common {

// ---- the backstop: every fitted value in the width's range --------------------------
// Each Spec lists what its fitted estimator holds and exposes,
//   template <class F> static void fitted(const Est<F>& est, FittedCheck<F>& check);
// calling `check(values, units, what)` for every fitted array (host vectors or
// spans of any floating type, device arrays, optional ones) and
// `check.scalar(v, units, what)` for every fitted scalar, in the units the fit
// computed in; `what` names the values in the refusal ("the coefficients").
// A device array is read back, unless the estimator kept the host values its
// fit uploaded into it (`host_copies()`, see check_fitted): those are judged.
// The fit sequence runs the list under the pool lock before the fit becomes
// the object's state: a value that, in the user's units, leaves width F is
// the range refusal and the object keeps what it had.
template <class F>
class FittedCheck {
 public:
  FittedCheck(BufferPool& pool, const Scale& scale, std::string_view est) : pool_(pool), scale_(scale), est_(est) {}

  template <class T>
    requires std::is_floating_point_v<T>
  void operator()(std::span<const T> v, const Units& units = {}, std::string_view what = kProductsOfData) {
    judge<F>(v, units, what);
  }
  template <class T>
    requires std::is_floating_point_v<T>
  void operator()(const std::vector<T>& v, const Units& units = {}, std::string_view what = kProductsOfData) {
    (*this)(std::span<const T>(v), units, what);
  }
  void operator()(const DeviceArray<F>& a, const Units& units = {}, std::string_view what = kProductsOfData) {
    if (error_) return;
    for (const auto& [device, host] : copies_)
      if (device == &a && host.size() == a.len) return judge<F>(host, units, what);
    if (const auto v = read(a)) (*this)(std::span<const F>(*v), units, what);
  }
  // A fitted device array read back (counted in `readbacks`) once the device
  // has settled; nothing when the work was asked to stop meanwhile, which the
  // check then ends as.
  template <class T>
  std::optional<std::vector<T>> read(const DeviceArray<T>& a) {
    if (error_) return std::nullopt;
    pool_.readbacks++;
    auto v = a.read(pool_, est_);
    if (!v) {
      interrupted(v.error());
      return std::nullopt;
    }
    return std::move(*v);
  }
  template <class A>
  void operator()(const std::optional<A>& a, const Units& units = {}, std::string_view what = kProductsOfData) {
    if (a) (*this)(*a, units, what);
  }
  // Values a fit of width F keeps in double and uses only in double (never
  // handed out in width F): judged against double's range.
  template <class T>
    requires std::is_floating_point_v<T>
  void held(const std::vector<T>& v, const Units& units = {}, std::string_view what = kProductsOfData) {
    judge<double>(std::span<const T>(v), units, what);
  }
  void scalar(double v, const Units& units = {}, std::string_view what = kProductsOfData) {
    if (error_) return;
    if (const Range r = range_scaled<F>(v, shift(units), units); r != Range::Ok) fail(r, what);
  }

  // The values a fit uploaded into its device array `a`: `a` is judged from
  // them, without a read-back.
  void host_copy(const DeviceArray<F>* a, std::span<const F> host) {
    if (a) copies_.emplace_back(a, host);
  }

  BufferPool& pool() { return pool_; }
  const Scale& scale() const { return scale_; }
  // The first refusal, if any value was out of range.
  std::optional<PyErr> take_error() { return std::move(error_); }

 private:
  // Every value of v in the user's units against width W.
  template <class W, class T>
  // Both passes tick a StopTicker once a value (a fitted state can hold tens
  // of millions) and end as the interruption.
  void judge(std::span<const T> v, const Units& units, std::string_view what) {
    if (error_ || v.empty()) return;
    zorv_device::host_parallel::StopTicker stop(1);
    double largest = 0.0;
    for (size_t i = 0; i < v.size() && !stop.tick(); ++i)
      if (std::isfinite(double(v[i]))) largest = std::max(largest, std::fabs(double(v[i])));
    const int k = shift(units);
    for (size_t i = 0; i < v.size() && !stop.stopped() && !stop.tick(); ++i)
      if (const Range r = range_scaled<W>(double(v[i]), k, units, largest); r != Range::Ok) return fail(r, what);
    if (auto ok = zorv_device::interrupt::check(est_); !ok) interrupted(ok.error());
  }
  // The work was asked to stop: the check ends as the interruption.
  void interrupted(const zorv_core::error::PrimError& e) {
    error_ = errors::algo_err_to_py(zorv_algos::error::AlgoError(e));
  }
  int shift(const Units& u) const { return u.log_density ? 0 : -(u.x * scale_.x + u.y * scale_.y); }
  void fail(Range r, std::string_view what) { error_ = range_error(r, std::is_same_v<F, float>, est_, what); }

  BufferPool& pool_;
  Scale scale_;
  std::string_view est_;
  std::optional<PyErr> error_;
  std::vector<std::pair<const DeviceArray<F>*, std::span<const F>>> copies_;
};

template <class Spec>
concept ListsFitted = requires(const typename Spec::template Est<float>& e, FittedCheck<float>& c) {
  Spec::template fitted<float>(e, c);
};

// Runs Spec's list over a new fit of width F (pool lock held): the range
// refusal, or nothing. Device arrays whose host values the estimator kept
// (`host_copies()`: the fit computed them on the host and uploaded them) are
// judged from those values.
template <class Spec, class F>
std::optional<PyErr> check_fitted(const typename Spec::template Est<F>& est, BufferPool& pool, const Scale& scale) {
  FittedCheck<F> check(pool, scale, Spec::kName);
  if constexpr (requires { est.host_copies(); })
    for (const auto& [device, host] : est.host_copies()) check.host_copy(device, host);
  Spec::template fitted<F>(est, check);
  return check.take_error();
}

// ---- the class template ------------------------------------------------------------
// Every class of the module is a `PyClass` over a Spec (what a Spec states is
// the vocabulary below, at `EstimatorSpec`). The object holds the
// constructor's values, the three-arm state (unfit, or fitted in f32 or f64,
// with the units its data was scaled by) and the borrow flag.
template <class Spec>
struct PyClass {
  using Hyper = typename Spec::Hyper;
  template <class F>
  using Est = typename Spec::template Est<F>;

  Hyper hyper;
  AnyState<Hyper, Est<float>, Est<double>> state;
  BorrowFlag flag;

  explicit PyClass(Hyper h) : hyper(h), state{std::move(h)} {}

  // The fitted estimator of width F, or null.
  template <class F>
  const Est<F>* fitted() const {
    if constexpr (std::is_same_v<F, float>) return state.f32();
    else return state.f64();
  }
};

template <class Spec>
constexpr bool fits_once() {
  if constexpr (requires { Spec::kFitsOnce; }) return Spec::kFitsOnce;
  else return false;
}

// `go.template operator()<F>()` in the width an input or a fit names.
template <class Fn>
decltype(auto) in_width(ingress::FloatDtype d, Fn&& go) {
  return d == ingress::FloatDtype::F32 ? go.template operator()<float>() : go.template operator()<double>();
}
template <class Fn>
decltype(auto) in_width(Width w, Fn&& go) {
  return w == Width::F32 ? go.template operator()<float>() : go.template operator()<double>();
}

// ---- the Spec vocabulary -------------------------------------------------------------
// What a fit hands its estimator on the device.
enum class Upload { None, X, XY };

// What the estimator's fit is handed: the checked (normalised) host input,
// and its uploads where the Spec asks for them.
template <class F>
struct FitInput {
  BufferPool& pool;
  const Checked<F>& in;
  const DeviceArray<F>* x = nullptr;
  const DeviceArray<F>* y = nullptr;
};

// What a series fit is handed: the checked series in f64, normalised by
// 2^scale.y.
struct SeriesInput {
  BufferPool& pool;
  std::span<const double> series;
};

// What a merge is handed: the batch as passed (checked by the merge itself,
// against the state it folds into) and the exponents the state is kept in,
// which the merge may move.
struct MergeInput {
  BufferPool& pool;
  const ArrayRef& x;
  size_t rows = 0, cols = 0;
  Scale& scale;
};

// A Spec states, of its class:
//   kName                  the snake-case name of its texts;
//   Hyper                  the constructor's values, kept for the object's life;
//   Est<F>                 the fitted estimator of width F;
//   make<F>(hyper, scale)  the unfit estimator (or a BuildResult or PyResult
//                          of it), its settings taken to the data's normalised
//                          units; with Options, make<F>(hyper, options,
//                          scale); where the settings depend on the data's
//                          shape, either form with `rows, cols` appended;
//   fitted<F>(est, check)  every fitted value with its units, for the backstop:
//                          the shared unit names of units.hpp, a Spec member
//                          only where a role needs its own name or the fit
//                          decides the units (a static function of the fitted
//                          estimator), the names its accessors and queries use
//                          too;
// and may state:
//   fit<F>(unfit, input)   the estimator's fit on a FitInput (or, for a
//                          series, a SeriesInput) -> AlgoResult of Est<F>,
//                          where the estimator's own `fit(unfit, pool, x, y,
//                          rows, cols)` (found with the estimator) does not
//                          serve;
//   Options                what `make` takes besides the kept values: what
//                          `parse(hyper)` reads, or a fit's own arguments
//                          (AutoARIMA's search bounds);
//   parse(hyper)           the option strings, read with the interpreter lock
//                          held (-> BuildResult or PyResult of the Options);
//   limits<F>(hyper, rows, cols)  refusals checked before anything else of
//                          the fit (-> Refusal): shape limits, settings width F
//                          cannot hold;
//   kFitsOnce    a fitted object refuses a second fit (default: refits);
//   kXValues     what x may hold (default XValues::Finite);
//   kScaling     what the fit normalises (default: the data as given);
//   kMinRows     the fewest rows a fit takes (default 1);
//   kUpload      what the fit hands its estimator on the device (default: x,
//                and y where the fit takes one);
//   merge<F>(hyper, before, input)  a batch folded into the fitted state
//                (partial_fit; -> PyResult of Est<F>), with release<F>(est,
//                pool) giving a refused or replaced state's device arrays
//                back to the pool.
// Everything optional is read through the `spec_*` helpers below.
template <class Spec>
concept EstimatorSpec = requires {
  { Spec::kName } -> std::convertible_to<const char*>;
  typename Spec::Hyper;
  typename Spec::template Est<float>;
  typename Spec::template Est<double>;
} && ListsFitted<Spec>;

namespace detail {
// The unfit estimator a `make` gives (the value of a BuildResult).
template <class T>
struct unfit_of {
  using type = T;
};
template <class T, class E>
struct unfit_of<std::expected<T, E>> {
  using type = T;
};
}  // namespace detail
// The Spec reads option strings with the interpreter lock held.
template <class Spec>
concept Parses = requires(const typename Spec::Hyper& h) { Spec::parse(h); };
// The Spec's make takes options.
template <class Spec>
concept TakesOptions = Parses<Spec> || requires { typename Spec::Options; };
namespace detail {
template <class Spec>
struct options_of {
  using type = int;  // no options
};
template <class Spec>
  requires(!Parses<Spec> && TakesOptions<Spec>)
struct options_of<Spec> {
  using type = typename Spec::Options;
};
template <class Spec>
  requires Parses<Spec>
struct options_of<Spec> {
  using type = typename unfit_of<std::remove_cvref_t<decltype(Spec::parse(
      std::declval<const typename Spec::Hyper&>()))>>::type;
};
}  // namespace detail
template <class Spec>
using OptionsOf = typename detail::options_of<Spec>::type;
namespace detail {
// make<F> of a Spec, with its options where it takes them and the data's
// shape where its settings depend on it.
template <class Spec, class F>
auto make_of(const typename Spec::Hyper& h, const OptionsOf<Spec>& o, const Scale& s, size_t rows, size_t cols) {
  if constexpr (TakesOptions<Spec>) {
    if constexpr (requires { Spec::template make<F>(h, o, s, rows, cols); })
      return Spec::template make<F>(h, o, s, rows, cols);
    else return Spec::template make<F>(h, o, s);
  } else {
    if constexpr (requires { Spec::template make<F>(h, s, rows, cols); })
      return Spec::template make<F>(h, s, rows, cols);
    else return Spec::template make<F>(h, s);
  }
}
}  // namespace detail
template <class Spec, class F>
using UnfitOf = typename detail::unfit_of<decltype(detail::make_of<Spec, F>(
    std::declval<const typename Spec::Hyper&>(), std::declval<const OptionsOf<Spec>&>(), Scale{}, 0, 0))>::type;
// The Spec states its own fit<F>(unfit, FitInput).
template <class Spec, class F>
concept OwnFit = requires(UnfitOf<Spec, F> u, const FitInput<F>& in) { Spec::template fit<F>(std::move(u), in); };

// The estimator's fit on a FitInput: the Spec's own where it states one,
// else the estimator's `fit(unfit, pool, x, y, rows, cols[, host])` (found
// with the estimator), handed the checked host values the uploads came from
// (HostInput) where it takes them, so that it reads them in place instead of
// reading the device arrays back.
template <class Spec, class F, class U>
auto fit_estimator(U unfit, const FitInput<F>& in) {
  if constexpr (OwnFit<Spec, F>) return Spec::template fit<F>(std::move(unfit), in);
  else if constexpr (requires { fit(std::move(unfit), in.pool, *in.x, in.y, in.in.rows, in.in.cols,
                                    zorv_algos::HostInput<F>{}); })
    return fit(std::move(unfit), in.pool, *in.x, in.y, in.in.rows, in.in.cols,
               zorv_algos::HostInput<F>{in.in.x, in.in.y});
  else return fit(std::move(unfit), in.pool, *in.x, in.y, in.in.rows, in.in.cols);
}

template <class Spec>
constexpr Scaling spec_scaling() {
  if constexpr (requires { Spec::kScaling; }) return Spec::kScaling;
  else return kNoScaling;
}
template <class Spec>
constexpr XValues spec_x_values() {
  if constexpr (requires { Spec::kXValues; }) return Spec::kXValues;
  else return XValues::Finite;
}
template <class Spec>
constexpr size_t spec_min_rows() {
  if constexpr (requires { Spec::kMinRows; }) return Spec::kMinRows;
  else return 1;
}
template <class Spec>
constexpr Upload spec_upload(bool has_y) {
  if constexpr (requires { Spec::kUpload; }) return Spec::kUpload;
  else return has_y ? Upload::XY : Upload::X;
}
// The Spec's first refusals of a fit of width F, or nothing.
template <class Spec, class F>
Refusal spec_limits(const typename Spec::Hyper& hyper, size_t rows, size_t cols) {
  if constexpr (requires { Spec::template limits<F>(hyper, rows, cols); })
    return Spec::template limits<F>(hyper, rows, cols);
  else return std::nullopt;
}
// Gives the device arrays of a fitted state that the class will not keep
// back to the pool, where the Spec says how.
template <class Spec, class F>
void spec_release(typename Spec::template Est<F>& est, BufferPool& pool) {
  if constexpr (requires { Spec::template release<F>(est, pool); }) Spec::template release<F>(est, pool);
}

// How a Spec's fit checks x (and y).
template <class Spec>
InputRule spec_fit_rule() {
  InputRule r{Spec::kName, spec_x_values<Spec>()};
  r.min_rows = spec_min_rows<Spec>();
  r.scaling = spec_scaling<Spec>();
  return r;
}

// The options of a Spec that parses them, read with the interpreter lock held
// (raises the refusal), else nothing.
template <class Spec>
OptionsOf<Spec> spec_options(const typename Spec::Hyper& hyper) {
  if constexpr (Parses<Spec>) {
    auto o = Spec::parse(hyper);
    if (!o) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(o.error())>, PyErr>) errors::raise(o.error());
      else errors::raise(errors::build_err_to_py(o.error()));
    }
    return std::move(*o);
  } else {
    return {};
  }
}

}  // namespace zorv_py::estimators::common
