#include "python/estimators/units.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <type_traits>

#include "device/host_parallel.hpp"

namespace zorv_py::estimators::common {

namespace {

// What a refusal says overflowed or underflowed when a setting taken to the
// data's units leaves the range of a double.
constexpr std::string_view kSettingsWhat = "the settings in these units";

// The refusal of a setting (`name`, `passed` as the user gave it) used among
// the data's products, whose value in the fit's units, `converted`, width F
// cannot hold (Held::AsProduct).
template <class F>
std::optional<PyErr> outside_width(std::string_view est, std::string_view name, double passed, double converted,
                                   bool nonzero) {
  using zorv_algos::error::AlgoError;
  if (!std::isfinite(passed)) return std::nullopt;
  constexpr double kMax = double(std::numeric_limits<F>::max());
  const bool beyond = !std::isfinite(converted) || std::fabs(converted) > kMax;
  const bool lost = nonzero && passed != 0.0 && F(converted) == F(0);
  if (!beyond && !lost) return std::nullopt;
  constexpr bool f32 = std::is_same_v<F, float>;
  if (f32 && (std::fabs(passed) > kMax || (lost && float(passed) == 0.0f)))
    return errors::outside_float32(est, name, passed);
  return errors::algo_err_to_py(beyond ? AlgoError::Overflow(est, kProductsOfData, f32)
                                       : AlgoError::Underflow(est, kProductsOfData, f32));
}

// The refusal of a setting `passed` whose value in the data's units is
// `converted`, rounded to F by the builder or kept in double (`range.held`)
// by a fit of width F, or nothing.
template <class F>
std::optional<PyErr> outside_holder(std::string_view est, std::string_view name, double passed, double converted,
                                    const SettingRange& range) {
  constexpr bool f32_fit = std::is_same_v<F, float>;
  if (passed == 0.0 || std::isnan(converted)) return std::nullopt;
  const double a = std::fabs(converted);
  if (std::isinf(a) && range.overflow_refused) return range_error(Range::Overflow, f32_fit, est, kSettingsWhat);
  if (f32_fit && range.held == Held::InWidth) {
    if (a > double(std::numeric_limits<float>::max())) return errors::outside_float32(est, name, passed);
    if (range.underflow_refused && a < double(std::numeric_limits<float>::min()))
      return errors::outside_float32(est, name, passed);
  } else if (range.underflow_refused && a < std::numeric_limits<double>::min()) {
    return range_error(Range::Underflow, f32_fit, est, kSettingsWhat);
  }
  return std::nullopt;
}

}  // namespace

template <class F>
FitSetting setting_in_fit_units(std::string_view est, std::string_view name, double passed, int exponent,
                                const SettingRange& range, bool valid) {
  const double value = !valid || !std::isfinite(passed) || passed == 0.0 ? passed : std::ldexp(passed, exponent);
  if (range.held == Held::AsProduct) return {value, outside_width<F>(est, name, passed, value, range.nonzero)};
  return {value, outside_holder<F>(est, name, passed, value, range)};
}
template FitSetting setting_in_fit_units<float>(std::string_view, std::string_view, double, int,
                                                const SettingRange&, bool);
template FitSetting setting_in_fit_units<double>(std::string_view, std::string_view, double, int,
                                                 const SettingRange&, bool);

template <class F>
int unit_exponent(double max_abs, double min_nonzero, int degree) {
  const int edge = safe_band<F>(degree);
  if (!(max_abs > 0.0) || !std::isfinite(max_abs)) return 0;
  int e_max = 0, e_min = 0;
  std::frexp(max_abs, &e_max);      // max_abs in [2^(e_max-1), 2^e_max)
  std::frexp(min_nonzero, &e_min);  // the same for the smallest magnitude
  // The largest value lands in [1, 2); raised where that would leave the
  // smallest below the band, as long as the largest stays inside it.
  int k = 1 - e_max;
  if (e_min - 1 + k < -edge) k = -edge + 1 - e_min;
  if (e_max + k > edge) return 0;  // the values span more than the band
  return k;
}

namespace hp = zorv_device::host_parallel;

PyErr interrupted_error(std::string_view est) {
  return errors::algo_err_to_py(zorv_algos::error::AlgoError(zorv_core::error::PrimError::Interrupted(est)));
}

namespace {
// Values a worker of the passes below takes at least: they run at memory
// speed, where a thread costs more than it saves below this.
constexpr size_t kValuesPerWorker = 262144;

// Whether 2^k is a normal number of T: then v·2^k is one product that gives
// the same correctly rounded value as ldexp (one rounding, only where the
// result leaves the normal range) and vectorises; past that, ldexp.
template <class T>
bool one_product(int k) {
  return k >= std::numeric_limits<T>::min_exponent - 1 && k < std::numeric_limits<T>::max_exponent;
}

// dst[i] = src[i]·2^k for i in [b, e).
template <class T>
void times_power_of_two(const T* src, T* dst, size_t b, size_t e, int k) {
  if (one_product<T>(k)) {
    const T f = std::ldexp(T(1), k);
    for (size_t i = b; i < e; ++i) dst[i] = src[i] * f;
  } else {
    for (size_t i = b; i < e; ++i) dst[i] = std::ldexp(src[i], k);
  }
}

// dst[i] = src[i]·2^k over the host workers.
template <class T>
void times_power_of_two(const T* src, T* dst, size_t n, int k) {
  hp::for_ranges(n, kValuesPerWorker, [&](size_t b, size_t e) { times_power_of_two<T>(src, dst, b, e, k); });
}

// The same with looks for a stop: the interruption naming `est`.
template <class T>
std::expected<void, PyErr> times_power_of_two_or_stop(const T* src, T* dst, size_t n, int k, std::string_view est) {
  if (!hp::for_ranges_or_stop(est, n, kValuesPerWorker, 1,
                              [&](size_t b, size_t e) { times_power_of_two<T>(src, dst, b, e, k); }))
    return std::unexpected(interrupted_error(est));
  return {};
}
}  // namespace

template <class F>
int batch_exponent(double max_abs, double min_nonzero, int kept, int degree) {
  int e_max = 0;
  std::frexp(max_abs, &e_max);  // max_abs in [2^(e_max-1), 2^e_max)
  if (!(max_abs > 0.0) || e_max + kept <= safe_band<F>(degree)) return kept;
  const int k = unit_exponent<F>(max_abs, min_nonzero, degree);
  return k < kept ? k : kept;
}

template <class F>
int normalised_into(std::span<const F> v, std::span<F> out, int degree) {
  double top = 0.0, least = 0.0;
  for (const F x : v) {
    const double a = std::fabs(double(x));
    top = std::max(top, a);
    if (a > 0.0 && (least == 0.0 || a < least)) least = a;
  }
  const int k = unit_exponent<F>(top, least, degree);
  times_power_of_two<F>(v.data(), out.data(), 0, v.size(), k);
  return k;
}

template <class F>
std::expected<std::vector<F>, PyErr> scaled_copy(std::span<const F> v, int k, std::string_view est) {
  std::vector<F> out(v.size());
  if (auto ok = times_power_of_two_or_stop<F>(v.data(), out.data(), v.size(), k, est); !ok)
    return std::unexpected(ok.error());
  return out;
}

template <class T>
void rescaled(std::span<T> v, const Units& units, const Scale& from, const Scale& to) {
  const int k = units.x * (to.x - from.x) + units.y * (to.y - from.y);
  if (k != 0) times_power_of_two<T>(v.data(), v.data(), v.size(), k);
}

double log_units_shift(size_t n, int k) { return double(n) * double(k) * std::log(2.0); }

template <class F>
Range range_of(double v, const Units& units, double scale_of) {
  if (std::isnan(v)) return Range::Overflow;
  if (std::isinf(v)) return (v < 0 ? units.neg_inf : units.pos_inf) ? Range::Ok : Range::Overflow;
  const double a = std::fabs(v);
  if (a > double(std::numeric_limits<F>::max())) return Range::Overflow;
  if (a == 0.0 || a >= double(std::numeric_limits<F>::min()) || units.log_density) return Range::Ok;
  // Below the normal numbers: noise under the rounding of the largest value
  // it came with is kept as it is.
  if (a <= scale_of * std::numeric_limits<F>::epsilon()) return Range::Ok;
  return Range::Underflow;
}

template <class F>
Range range_scaled(double v, int shift, const Units& u, double largest) {
  if (!std::isfinite(v) || v == 0.0 || shift == 0 || u.log_density) return range_of<F>(v, u, largest);
  int e = 0;
  std::frexp(v, &e);  // |v| in [2^(e-1), 2^e)
  const int after = e + shift;
  if (after > std::numeric_limits<double>::max_exponent) return Range::Overflow;
  if (after < std::numeric_limits<double>::min_exponent)
    return std::fabs(v) <= largest * double(std::numeric_limits<F>::epsilon()) ? Range::Ok : Range::Underflow;
  return range_of<F>(std::ldexp(v, shift), u, std::ldexp(largest, shift));
}

PyErr range_error(Range r, bool f32, std::string_view est, std::string_view what) {
  using zorv_algos::error::AlgoError;
  return errors::algo_err_to_py(r == Range::Underflow ? AlgoError::Underflow(est, what, f32)
                                                      : AlgoError::Overflow(est, what, f32));
}

template <class F>
std::expected<void, PyErr> unscale_checked(std::span<F> v, const Units& units, const Scale& scale, size_t cols,
                                           std::string_view est, std::string_view what) {
  const int k = -(units.x * scale.x + units.y * scale.y);
  const double shift = units.log_density ? log_units_shift(cols, scale.x) : 0.0;
  F* p = v.data();
  // Moving back to the user's units can only leave the width through an
  // exponent: values whose exponent k would take past F's normal range are
  // looked at one by one, the rest are exact.
  if (k != 0 && !units.log_density) {
    using Bits = std::conditional_t<sizeof(F) == 8, uint64_t, uint32_t>;
    constexpr int kMant = std::numeric_limits<F>::digits - 1;
    constexpr Bits kExpMask = sizeof(F) == 8 ? Bits(0x7FF) : Bits(0xFF);
    const Bits* bits = reinterpret_cast<const Bits*>(p);
    // The largest finite magnitude, for the noise floor of an underflow.
    std::atomic<Bits> top{0};
    auto topped = hp::for_ranges_or_stop(est, v.size(), kValuesPerWorker, 1, [&](size_t b, size_t e) {
      Bits m = 0;
      for (size_t i = b; i < e; ++i) {
        const Bits a = bits[i] & ~(Bits(1) << (sizeof(F) * 8 - 1));
        if ((a >> kMant) != kExpMask && a > m) m = a;
      }
      Bits cur = top.load();
      while (m > cur && !top.compare_exchange_weak(cur, m)) {
      }
    });
    if (!topped) return std::unexpected(interrupted_error(est));
    const Bits tb = top.load();
    F largest;
    std::memcpy(&largest, &tb, sizeof(F));
    const double big = double(largest);
    const auto bad = hp::find_first_or_stop(est, v.size(), kValuesPerWorker, [&](size_t i) {
      const Bits a = bits[i] & ~(Bits(1) << (sizeof(F) * 8 - 1));
      const int e = int(a >> kMant);
      if (e == int(kExpMask) || a == 0) return false;  // non-finite: judged below; zero stays zero
      const int after = (e == 0 ? 1 : e) + k;          // a subnormal is judged conservatively
      if (after >= 1 && after < int(kExpMask) && e != 0) return false;
      return range_scaled<F>(double(p[i]), k, units, big) != Range::Ok;
    });
    if (!bad) return std::unexpected(interrupted_error(est));
    if (*bad < v.size())
      return std::unexpected(range_error(range_scaled<F>(double(p[*bad]), k, units, big), sizeof(F) == 4, est, what));
  }
  if (shift != 0.0) {
    auto shifted = hp::for_ranges_or_stop(est, v.size(), kValuesPerWorker, 1, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) p[i] = F(double(p[i]) + shift);
    });
    if (!shifted) return std::unexpected(interrupted_error(est));
  } else if (k != 0) {
    if (auto ok = times_power_of_two_or_stop<F>(p, p, v.size(), k, est); !ok) return ok;
  }
  // Tested on the bits (NaN and +-inf have the largest exponent; -inf alone
  // may pass) so that the scan vectorises.
  using Bits = std::conditional_t<sizeof(F) == 8, uint64_t, uint32_t>;
  constexpr Bits kExp = sizeof(F) == 8 ? Bits(0x7FF0000000000000ull) : Bits(0x7F800000u);
  constexpr Bits kSign = sizeof(F) == 8 ? Bits(0x8000000000000000ull) : Bits(0x80000000u);
  const Bits neg_inf = units.neg_inf ? Bits(kExp | kSign) : Bits(0);
  const Bits pos_inf = units.pos_inf ? kExp : Bits(0);
  const Bits* bits = reinterpret_cast<const Bits*>(p);
  const auto bad = hp::find_first_or_stop(est, v.size(), kValuesPerWorker, [bits, neg_inf, pos_inf](size_t i) {
    const Bits b = bits[i];
    return (b & ~kSign) >= kExp && b != neg_inf && b != pos_inf;
  });
  if (!bad) return std::unexpected(interrupted_error(est));
  if (*bad < v.size()) return std::unexpected(range_error(Range::Overflow, sizeof(F) == 4, est, what));
  return {};
}

template <class F, class T>
std::expected<void, PyErr> unscale_in_width(std::span<T> v, const Units& units, const Scale& scale,
                                            std::string_view est, std::string_view what) {
  const int k = -(units.x * scale.x + units.y * scale.y);
  double largest = 0.0;
  hp::StopTicker stop(1);
  for (size_t i = 0; i < v.size() && !stop.tick(); ++i)
    if (std::isfinite(double(v[i]))) largest = std::max(largest, std::fabs(double(v[i])));
  if (stop.stopped()) return std::unexpected(interrupted_error(est));
  T* p = v.data();
  const auto bad = hp::find_first_or_stop(est, v.size(), kValuesPerWorker, [&](size_t i) {
    return range_scaled<F>(double(p[i]), k, units, largest) != Range::Ok;
  });
  if (!bad) return std::unexpected(interrupted_error(est));
  if (*bad < v.size())
    return std::unexpected(range_error(range_scaled<F>(double(p[*bad]), k, units, largest), sizeof(F) == 4, est, what));
  if (k != 0) return times_power_of_two_or_stop<T>(p, p, v.size(), k, est);
  return {};
}

namespace {
// One row of unscale_rows_in_width when every value of it passes a screen
// on its bits that unscale_in_width<F, F> passes too (0, or a finite normal
// value whose exponent stays normal in F once moved by 2^k; NaN and the
// infinities are left to the row's own check): moved in place and true;
// else false and the row as it was.
template <class F>
bool row_moved(F* p, size_t n, int k) {
  using Bits = std::conditional_t<sizeof(F) == 8, uint64_t, uint32_t>;
  constexpr int kMant = std::numeric_limits<F>::digits - 1;
  constexpr int kExpMax = sizeof(F) == 8 ? 0x7FF : 0xFF;
  bool plain = true;
  for (size_t i = 0; i < n; ++i) {
    Bits b;
    std::memcpy(&b, p + i, sizeof(F));
    const Bits a = b & ~(Bits(1) << (sizeof(F) * 8 - 1));
    const int e = int(a >> kMant), after = e + k;
    plain = plain && (a == 0 || (e != 0 && e != kExpMax && after >= 1 && after < kExpMax));
  }
  if (!plain) return false;
  if (k != 0) times_power_of_two<F>(p, p, 0, n, k);
  return true;
}
}  // namespace

template <class F>
std::expected<void, PyErr> unscale_rows_in_width(std::span<F> v, size_t row_len, std::span<const int> exponents,
                                                 const Units& units, std::string_view est, std::string_view what) {
  const size_t rows = exponents.size();
  if (row_len == 0 || rows == 0) return {};
  // The first row, in row order, that its own check refuses (left as it was).
  std::atomic<size_t> refused{rows};
  auto moved = hp::for_ranges_or_stop(
      est, rows, std::max<size_t>(1, kValuesPerWorker / row_len), row_len, [&](size_t r0, size_t r1) {
        for (size_t i = r0; i < r1 && i < refused.load(std::memory_order_relaxed); ++i) {
          const Scale s{.x = exponents[i]};
          const int k = -(units.x * s.x);
          std::span<F> row = v.subspan(i * row_len, row_len);
          if (row_moved<F>(row.data(), row_len, k)) continue;
          // A value the screen cannot pass: the row's own check decides.
          if (unscale_in_width<F, F>(row, units, s, est, what)) continue;
          size_t cur = refused.load(std::memory_order_relaxed);
          while (i < cur && !refused.compare_exchange_weak(cur, i, std::memory_order_relaxed)) {
          }
          return;
        }
      });
  if (!moved) return std::unexpected(interrupted_error(est));
  const size_t bad = refused.load();
  if (bad == rows) return {};
  // The refusal of that row, which its check left as it was.
  return unscale_in_width<F, F>(v.subspan(bad * row_len, row_len), units, Scale{.x = exponents[bad]}, est, what);
}
template std::expected<void, PyErr> unscale_rows_in_width<float>(std::span<float>, size_t, std::span<const int>,
                                                                 const Units&, std::string_view, std::string_view);
template std::expected<void, PyErr> unscale_rows_in_width<double>(std::span<double>, size_t, std::span<const int>,
                                                                  const Units&, std::string_view, std::string_view);
template std::expected<void, PyErr> unscale_in_width<float, float>(std::span<float>, const Units&, const Scale&,
                                                                   std::string_view, std::string_view);
template std::expected<void, PyErr> unscale_in_width<float, double>(std::span<double>, const Units&, const Scale&,
                                                                    std::string_view, std::string_view);
template std::expected<void, PyErr> unscale_in_width<double, double>(std::span<double>, const Units&, const Scale&,
                                                                     std::string_view, std::string_view);

template <class F>
std::expected<void, PyErr> unscale_then_check(std::span<double> v, const Units& units, const Scale& scale,
                                              std::string_view est, std::string_view what) {
  const int k = -(units.x * scale.x + units.y * scale.y);
  double largest = 0.0;
  for (double& x : v) {
    x = std::ldexp(x, k);
    if (std::isfinite(x)) largest = std::max(largest, std::fabs(x));
  }
  for (const double x : v)
    if (const Range r = range_of<F>(x, units, largest); r != Range::Ok)
      return std::unexpected(range_error(r, std::is_same_v<F, float>, est, what));
  return {};
}

template <class F>
bool may_leave_width(std::span<const F> v, const Units& units, const Scale& scale) {
  namespace hp = zorv_device::host_parallel;
  const int k = -(units.x * scale.x + units.y * scale.y);
  // The bounds in the fit's units: a value in user's units is v·2^k.
  const double hi = std::ldexp(double(std::numeric_limits<F>::max()), -k) * (1.0 - 1e-6);
  const double lo = std::ldexp(double(std::numeric_limits<F>::min()), -k) * (1.0 + 1e-6);
  std::mutex m;
  double largest = 0.0;
  std::atomic<bool> flagged{false};
  hp::for_ranges(v.size(), 262144, [&](size_t b, size_t e) {
    double top = 0.0;
    bool bad = false;
    for (size_t i = b; i < e; ++i) {
      const double x = double(v[i]), a = std::fabs(x);
      if (std::isfinite(x)) top = a > top ? a : top;
      else bad = bad || std::isnan(x) || !(x < 0 ? units.neg_inf : units.pos_inf);
    }
    if (bad) flagged = true;
    std::lock_guard lock(m);
    largest = std::max(largest, top);
  });
  if (flagged || largest > hi) return true;
  const double noise = largest * double(std::numeric_limits<F>::epsilon()) * (1.0 - 1e-6);
  return hp::find_first(v.size(), 262144, [&](size_t i) {
           const double a = std::fabs(double(v[i]));
           return a != 0.0 && a < lo && a > noise;
         }) < v.size();
}

template <class F>
std::optional<PyErr> left_width(std::span<const F> v, std::string_view est, std::string_view what) {
  const F* p = v.data();
  if (zorv_device::host_parallel::find_first(v.size(), 262144, [p](size_t i) { return !std::isfinite(p[i]); }) <
      v.size())
    return range_error(Range::Overflow, std::is_same_v<F, float>, est, what);
  return std::nullopt;
}

std::expected<double, PyErr> unscale_checked(double v, const Units& units, const Scale& scale, size_t cols,
                                             std::string_view est, bool f32, std::string_view what) {
  const int k = -(units.x * scale.x + units.y * scale.y);
  const double out = units.log_density ? v + log_units_shift(cols, scale.x) : std::ldexp(v, k);
  const Range r = units.log_density ? (f32 ? range_of<float>(out, units) : range_of<double>(out, units))
                                    : (f32 ? range_scaled<float>(v, k, units) : range_scaled<double>(v, k, units));
  if (r == Range::Overflow) return std::unexpected(range_error(r, f32, est, what));
  // A scalar that only the scaling back takes below the normal numbers.
  if (r == Range::Underflow && k != 0) return std::unexpected(range_error(r, f32, est, what));
  return out;
}

template int unit_exponent<float>(double, double, int);
template int unit_exponent<double>(double, double, int);
template Range range_of<float>(double, const Units&, double);
template Range range_of<double>(double, const Units&, double);
template Range range_scaled<float>(double, int, const Units&, double);
template Range range_scaled<double>(double, int, const Units&, double);
template std::expected<std::vector<float>, PyErr> scaled_copy<float>(std::span<const float>, int, std::string_view);
template std::expected<std::vector<double>, PyErr> scaled_copy<double>(std::span<const double>, int,
                                                                       std::string_view);
template int batch_exponent<float>(double, double, int, int);
template int batch_exponent<double>(double, double, int, int);
template int normalised_into<float>(std::span<const float>, std::span<float>, int);
template int normalised_into<double>(std::span<const double>, std::span<double>, int);
template void rescaled<double>(std::span<double>, const Units&, const Scale&, const Scale&);
template std::expected<void, PyErr> unscale_then_check<float>(std::span<double>, const Units&, const Scale&,
                                                              std::string_view, std::string_view);
template std::expected<void, PyErr> unscale_then_check<double>(std::span<double>, const Units&, const Scale&,
                                                               std::string_view, std::string_view);
template bool may_leave_width<float>(std::span<const float>, const Units&, const Scale&);
template bool may_leave_width<double>(std::span<const double>, const Units&, const Scale&);
template std::optional<PyErr> left_width<float>(std::span<const float>, std::string_view, std::string_view);
template std::optional<PyErr> left_width<double>(std::span<const double>, std::string_view, std::string_view);
template std::expected<void, PyErr> unscale_checked<float>(std::span<float>, const Units&, const Scale&, size_t,
                                                           std::string_view, std::string_view);
template std::expected<void, PyErr> unscale_checked<double>(std::span<double>, const Units&, const Scale&, size_t,
                                                            std::string_view, std::string_view);

}  // namespace zorv_py::estimators::common
