#include "python/estimators/units.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "device/host_parallel.hpp"

namespace zorv_py::estimators::common {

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
  return errors::algo_err_to_py(beyond ? AlgoError::Overflow(est, "the products of this data", f32)
                                       : AlgoError::Underflow(est, "the products of this data", f32));
}
template std::optional<PyErr> outside_width<float>(std::string_view, std::string_view, double, double, bool);
template std::optional<PyErr> outside_width<double>(std::string_view, std::string_view, double, double, bool);

template <class F>
int unit_exponent(double max_abs, double min_nonzero, int degree) {
  // Squares of values up to 2^edge, summed over up to 2^30 terms, stay finite
  // and clear of the subnormals in F.
  const int edge = (std::is_same_v<F, float> ? 64 : 512) / std::max(degree, 1);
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

namespace {
// dst[i] = src[i]·2^k. Where 2^k is a normal number of T a product gives
// the same correctly rounded value as ldexp (one rounding, only where the
// result leaves the normal range) and vectorises; past that, ldexp.
template <class T>
void times_power_of_two(const T* src, T* dst, size_t n, int k) {
  const bool one_product = k >= std::numeric_limits<T>::min_exponent - 1 && k < std::numeric_limits<T>::max_exponent;
  const T f = one_product ? std::ldexp(T(1), k) : T(0);
  zorv_device::host_parallel::for_ranges(n, 262144, [&](size_t b, size_t e) {
    if (one_product)
      for (size_t i = b; i < e; ++i) dst[i] = src[i] * f;
    else
      for (size_t i = b; i < e; ++i) dst[i] = std::ldexp(src[i], k);
  });
}
}  // namespace

template <class F>
std::vector<F> scaled_copy(std::span<const F> v, int k) {
  std::vector<F> out(v.size());
  times_power_of_two<F>(v.data(), out.data(), v.size(), k);
  return out;
}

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
  const double shift = units.log_density ? double(cols) * double(scale.x) * std::log(2.0) : 0.0;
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
    zorv_device::host_parallel::for_ranges(v.size(), 262144, [&](size_t b, size_t e) {
      Bits m = 0;
      for (size_t i = b; i < e; ++i) {
        const Bits a = bits[i] & ~(Bits(1) << (sizeof(F) * 8 - 1));
        if ((a >> kMant) != kExpMask && a > m) m = a;
      }
      Bits cur = top.load();
      while (m > cur && !top.compare_exchange_weak(cur, m)) {
      }
    });
    const Bits tb = top.load();
    F largest;
    std::memcpy(&largest, &tb, sizeof(F));
    const double big = double(largest);
    const size_t bad = zorv_device::host_parallel::find_first(v.size(), 262144, [&](size_t i) {
      const Bits a = bits[i] & ~(Bits(1) << (sizeof(F) * 8 - 1));
      const int e = int(a >> kMant);
      if (e == int(kExpMask) || a == 0) return false;  // non-finite: judged below; zero stays zero
      const int after = (e == 0 ? 1 : e) + k;          // a subnormal is judged conservatively
      if (after >= 1 && after < int(kExpMask) && e != 0) return false;
      return range_scaled<F>(double(p[i]), k, units, big) != Range::Ok;
    });
    if (bad < v.size())
      return std::unexpected(range_error(range_scaled<F>(double(p[bad]), k, units, big), sizeof(F) == 4, est, what));
  }
  if (shift != 0.0)
    zorv_device::host_parallel::for_ranges(v.size(), 262144, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) p[i] = F(double(p[i]) + shift);
    });
  else if (k != 0)
    times_power_of_two<F>(p, p, v.size(), k);
  // Tested on the bits (NaN and +-inf have the largest exponent; -inf alone
  // may pass) so that the scan vectorises.
  using Bits = std::conditional_t<sizeof(F) == 8, uint64_t, uint32_t>;
  constexpr Bits kExp = sizeof(F) == 8 ? Bits(0x7FF0000000000000ull) : Bits(0x7F800000u);
  constexpr Bits kSign = sizeof(F) == 8 ? Bits(0x8000000000000000ull) : Bits(0x80000000u);
  const Bits neg_inf = units.neg_inf ? Bits(kExp | kSign) : Bits(0);
  const Bits pos_inf = units.pos_inf ? kExp : Bits(0);
  const Bits* bits = reinterpret_cast<const Bits*>(p);
  const size_t bad = zorv_device::host_parallel::find_first(v.size(), 262144, [bits, neg_inf, pos_inf](size_t i) {
    const Bits b = bits[i];
    return (b & ~kSign) >= kExp && b != neg_inf && b != pos_inf;
  });
  if (bad < v.size()) return std::unexpected(range_error(Range::Overflow, sizeof(F) == 4, est, what));
  return {};
}

template <class F, class T>
std::expected<void, PyErr> unscale_in_width(std::span<T> v, const Units& units, const Scale& scale,
                                            std::string_view est, std::string_view what) {
  const int k = -(units.x * scale.x + units.y * scale.y);
  double largest = 0.0;
  for (const T x : v)
    if (std::isfinite(double(x))) largest = std::max(largest, std::fabs(double(x)));
  T* p = v.data();
  const size_t bad = zorv_device::host_parallel::find_first(
      v.size(), 262144, [&](size_t i) { return range_scaled<F>(double(p[i]), k, units, largest) != Range::Ok; });
  if (bad < v.size())
    return std::unexpected(range_error(range_scaled<F>(double(p[bad]), k, units, largest), sizeof(F) == 4, est, what));
  if (k != 0) times_power_of_two<T>(p, p, v.size(), k);
  return {};
}
template std::expected<void, PyErr> unscale_in_width<float, float>(std::span<float>, const Units&, const Scale&,
                                                                   std::string_view, std::string_view);
template std::expected<void, PyErr> unscale_in_width<float, double>(std::span<double>, const Units&, const Scale&,
                                                                    std::string_view, std::string_view);
template std::expected<void, PyErr> unscale_in_width<double, double>(std::span<double>, const Units&, const Scale&,
                                                                     std::string_view, std::string_view);

std::expected<double, PyErr> unscale_checked(double v, const Units& units, const Scale& scale, size_t cols,
                                             std::string_view est, bool f32, std::string_view what) {
  const int k = -(units.x * scale.x + units.y * scale.y);
  const double out = units.log_density ? v + double(cols) * double(scale.x) * std::log(2.0) : std::ldexp(v, k);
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
template std::vector<float> scaled_copy<float>(std::span<const float>, int);
template std::vector<double> scaled_copy<double>(std::span<const double>, int);
template std::expected<void, PyErr> unscale_checked<float>(std::span<float>, const Units&, const Scale&, size_t,
                                                           std::string_view, std::string_view);
template std::expected<void, PyErr> unscale_checked<double>(std::span<double>, const Units&, const Scale&, size_t,
                                                            std::string_view, std::string_view);

}  // namespace zorv_py::estimators::common
