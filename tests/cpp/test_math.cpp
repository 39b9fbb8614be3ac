// The kernel maths include (zorv_math.glsl): zexp, zlog, zpow, ztanh, zcos,
// zsin and zsqrt in both element types, run on the device through the layer's
// check_math kernel and compared with the host's libm.
//
// Comparison rules (`agree`):
//   - a NaN reference needs a NaN result, an infinite one the same infinity;
//   - a zero reference with a zero result needs the same sign of zero;
//   - a subnormal reference is also met by a zero of the same sign: devices may
//     flush subnormal results to zero, and such a flush is accepted;
//   - otherwise the results may differ by at most a number of units in the
//     last place, counted along the ordered floating-point numbers.
// Bounds:
//   double: within 2 ulp of libm (the contract). Where long double is wider than
//     double, also within 1 ulp of the long-double libm rounded to double, a
//     nearly correctly rounded reference: glibc's own double tanh is up to 2 ulp
//     off, so the first bound alone would let a 1-ulp-worse implementation pass.
//   float: within 1 ulp of the double libm rounded to float.
//   zsqrt: 0 ulp in both (correctly rounded).
//
// Ranges (random arguments from fixed seeds, kSamples per range and type;
// "log" = log-uniform magnitude, "+-" = random sign; L = the type's largest
// finite value, m = its smallest normal, d = its smallest subnormal):
//   exp   [ln d, ln L] (subnormal results and the overflow edge included);
//         [-1, 1]; +- log [2^-40, 1]
//   log   log [d, L] (subnormal arguments included); [0.5, 2]; [1 - 2^-10, 1 + 2^-10]
//   pow   x log [1e-3, 1e3], y [-50, 50]; x [0.5, 2], y [-1000, 1000];
//         x [-10, -0.1], y integers in [-60, 60]; x log [m, L], y [-1, 1];
//         x [0.99, 1.01], y +- log [1, 1e5]
//   tanh  [-25, 25]; [-1, 1]; +- log [2^-30, 2^-3]
//   cos, sin  [-10, 10]; [-1e5, 1e5]; +- log [2^-30, 1]; +- log [1e5, 1e300] (float: to 3e38)
//   sqrt  log [d, L]
// and, per function, a table of special and boundary arguments: signed zeros,
// infinities, NaN, subnormals, the overflow and underflow thresholds, the
// branch points of each method; for pow the C99 table of zero, one, infinite,
// NaN and negative bases against odd, even, non-integer, huge and infinite
// exponents (odd, even and non-integer ones up to 2^53 and past it, whatever
// the device's rounding instructions do there); for cos and sin the values
// nearest to k pi/2.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "device/launch.hpp"
#include "kernels/layer_check.hpp"

using namespace zorv_device;
using zorv_kernels::layer_check::CheckMathInfo;
using device_array::DeviceArray;
using runtime::ElemType;

namespace {

runtime::Client& C() { return runtime::active_client(); }

// The MATH_FN values of check_math.
enum class Fn : int { Exp = 0, Log = 1, Pow = 2, Tanh = 3, Cos = 4, Sin = 5, Sqrt = 6 };

const char* fn_name(Fn f) {
  static const char* names[] = {"exp", "log", "pow", "tanh", "cos", "sin", "sqrt"};
  return names[int(f)];
}

constexpr size_t kSamples = 50000;

template <class T>
std::vector<T> device_eval(Fn f, const std::vector<T>& x, const std::vector<T>& y) {
  pool::BufferPool pool(C());
  auto dx = *DeviceArray<T>::from_host(pool, x);
  auto dy = *DeviceArray<T>::from_host(pool, y);
  auto out = *DeviceArray<T>::empty(pool, x.size());
  std::vector<runtime::Define> defines{{"MATH_FN", std::to_string(int(f))}};
  auto d = launch_dims_1d(uint32_t(x.size()), 256);
  EXPECT_TRUE(C().launch(CheckMathInfo, runtime::elem_of<T>(), d.count, d.size, {dx.bind(), dy.bind(), out.bind()},
                         {}, defines));
  return out.to_host(pool);
}

template <class R>
R host_eval(Fn f, R x, R y) {
  switch (f) {
    case Fn::Exp: return std::exp(x);
    case Fn::Log: return std::log(x);
    case Fn::Pow: return std::pow(x, y);
    case Fn::Tanh: return std::tanh(x);
    case Fn::Cos: return std::cos(x);
    case Fn::Sin: return std::sin(x);
    case Fn::Sqrt: return std::sqrt(x);
  }
  return R(0);
}

// Position of v along the ordered floating-point numbers (+0 and -0 both at 0).
template <class T>
int64_t ordinal(T v) {
  if constexpr (sizeof(T) == 8) {
    int64_t i;
    std::memcpy(&i, &v, 8);
    return i < 0 ? -(i & INT64_MAX) : i;
  } else {
    int32_t i;
    std::memcpy(&i, &v, 4);
    return i < 0 ? -int64_t(i & INT32_MAX) : int64_t(i);
  }
}

template <class T>
bool agree(T got, T ref, int64_t max_ulps) {
  if (std::isnan(ref) || std::isnan(got)) return std::isnan(ref) && std::isnan(got);
  if (std::isinf(ref) || std::isinf(got)) return got == ref;
  if (got == 0 && (ref == 0 || std::fpclassify(ref) == FP_SUBNORMAL))
    return std::signbit(got) == std::signbit(ref);
  int64_t d = ordinal(got) - ordinal(ref);
  return (d < 0 ? -d : d) <= max_ulps;
}

std::string show(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// Evaluates f over (x, y) on the device and checks every result against the
// host: the double libm (float: rounded to float) within `max_ulps`, and for double,
// where long double is wider, the long-double libm within 1 ulp. With
// `rate_check`, also at most 1 in 500 of the normal results may differ from
// the nearly correctly rounded reference (the long-double libm for double, the
// double libm for float; about 1 in 2000 do, at near-ties): the ulp bounds
// alone leave room for a method whose error has grown to a sizeable part of
// an ulp.
template <class T>
void check_against_libm(Fn f, const std::vector<T>& x, const std::vector<T>& y, int64_t max_ulps, bool rate_check,
                        const std::string& what) {
  SCOPED_TRACE(std::string(fn_name(f)) + (sizeof(T) == 8 ? " f64 " : " f32 ") + what);
  auto got = device_eval<T>(f, x, y);
  ASSERT_EQ(got.size(), x.size());
  constexpr bool extended = sizeof(T) == 8 && std::numeric_limits<long double>::digits > 53;
  constexpr bool trusted = sizeof(T) == 4 || extended;
  size_t bad = 0, normal = 0, off = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    T ref = T(host_eval<double>(f, double(x[i]), double(y[i])));
    bool ok = agree(got[i], ref, max_ulps);
    T best = ref;
    if constexpr (extended) {
      best = T(host_eval<long double>(f, x[i], y[i]));
      ok = ok && agree(got[i], best, 1);
    }
    if (std::fpclassify(best) == FP_NORMAL) {
      ++normal;
      off += got[i] != best;
    }
    if (!ok && ++bad <= 8) {
      ADD_FAILURE() << fn_name(f) << "(" << show(x[i]) << (f == Fn::Pow ? ", " + show(y[i]) : "")
                    << ") = " << show(got[i]) << ", libm " << show(ref) << (extended ? ", extended " + show(best) : "");
    }
  }
  EXPECT_EQ(bad, 0u) << "of " << x.size();
  if (rate_check && trusted) {
    EXPECT_LE(off, normal / 500) << "results not correctly rounded, of " << normal;
  }
}

// ---- arguments --------------------------------------------------------------

enum class Dist { Uniform, Log, LogSigned, Integer };

struct Range {
  Dist dist;
  double lo, hi;
};

double sample(std::mt19937_64& rng, Range r) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  double t = u(rng);
  switch (r.dist) {
    case Dist::Uniform: return r.lo + t * (r.hi - r.lo);
    case Dist::Integer: return std::round(r.lo + t * (r.hi - r.lo));
    case Dist::Log:
    case Dist::LogSigned: {
      double v = std::exp2(std::log2(r.lo) + t * (std::log2(r.hi) - std::log2(r.lo)));
      return (r.dist == Dist::LogSigned && u(rng) < 0.5) ? -v : v;
    }
  }
  return 0;
}

template <class T>
void check_range(Fn f, Range rx, Range ry, int64_t max_ulps, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<T> x(kSamples), y(kSamples);
  for (size_t i = 0; i < kSamples; ++i) {
    x[i] = T(sample(rng, rx));
    y[i] = T(sample(rng, ry));
  }
  std::string what = "range x [" + show(rx.lo) + ", " + show(rx.hi) + "]";
  if (f == Fn::Pow) what += " y [" + show(ry.lo) + ", " + show(ry.hi) + "]";
  check_against_libm<T>(f, x, y, max_ulps, true, what);
}

template <class T>
struct Lim {
  static constexpr double L = double(std::numeric_limits<T>::max());
  static constexpr double m = double(std::numeric_limits<T>::min());
  static constexpr double d = double(std::numeric_limits<T>::denorm_min());
  static constexpr T inf = std::numeric_limits<T>::infinity();
  static constexpr T nan = std::numeric_limits<T>::quiet_NaN();
};

template <class T>
T up(T v) { return std::nextafter(v, std::numeric_limits<T>::infinity()); }
template <class T>
T down(T v) { return std::nextafter(v, -std::numeric_limits<T>::infinity()); }

template <class T>
std::vector<T> with_negatives(std::vector<T> v) {
  size_t n = v.size();
  for (size_t i = 0; i < n; ++i) v.push_back(-v[i]);
  return v;
}

// One-argument special and boundary values of each function.
template <class T>
std::vector<T> specials(Fn f) {
  using Q = Lim<T>;
  const T L = T(Q::L), m = T(Q::m), d = T(Q::d), inf = Q::inf, nan = Q::nan;
  const bool f64 = sizeof(T) == 8;
  switch (f) {
    case Fn::Exp: {
      T hi = T(std::log(Q::L)), lo = T(std::log(Q::d)), lm = T(std::log(Q::m));
      return {T(0), T(-0.0), inf, -inf, nan, T(1), T(-1), d, -d, m, -m, hi, up(hi), down(hi), lm, up(lm), down(lm),
              lo, up(lo), down(lo), T(lo - 1), T(f64 ? 709.79 : 88.73), T(f64 ? -745.14 : -103.98), T(1000), T(-1000),
              L, -L, T(0.5 * std::log(2.0) / 32), T(-0.5 * std::log(2.0) / 32)};
    }
    case Fn::Log:
      return {T(0), T(-0.0), T(-1), -inf, inf, nan, T(1), up(T(1)), down(T(1)), T(2), T(0.5), T(M_E), T(10),
              T(0.75), down(T(0.75)), T(1.5), down(T(1.5)), T(1.0078125), L, m, d, T(m / 2), down(m), -d, -L};
    case Fn::Tanh:
      return with_negatives<T>({T(0), inf, nan, d, m, T(std::ldexp(1.0, -28)), T(std::ldexp(1.0, -27)),
                                down(T(std::ldexp(1.0, -27))), T(std::ldexp(1.0, -12)), down(T(std::ldexp(1.0, -12))),
                                T(0.03125), down(T(0.03125)), T(0.5), T(1), T(9.1), down(T(9.1)), T(19), T(22),
                                down(T(22)), L});
    case Fn::Cos:
    case Fn::Sin: {
      std::vector<T> v = {T(0), inf, nan, d, m, T(std::ldexp(1.0, -27)), down(T(std::ldexp(1.0, -27))),
                          T(M_PI / 4), up(T(M_PI / 4)), down(T(M_PI / 4)), T(M_PI / 2), T(M_PI), T(2 * M_PI),
                          T(1e5), T(1048576), down(T(1048576)), up(T(1048576)), T(1e22), L};
      for (int k = 1; k <= 2000; ++k) v.push_back(T(k * M_PI / 2));
      for (double k = 1e4; k < (f64 ? 1e16 : 1e6); k *= 3.7) v.push_back(T(std::round(k) * M_PI / 2));
      return with_negatives<T>(v);
    }
    case Fn::Sqrt:
      return {T(0), T(-0.0), inf, -inf, nan, T(-1), d, m, T(m / 2), down(m), L, T(2), T(4), T(0.25), T(1), up(T(1)),
              -d};
    case Fn::Pow: break;
  }
  return {};
}

// The C99 table of pow: every base against every exponent.
template <class T>
void pow_table(std::vector<T>& x, std::vector<T>& y) {
  using Q = Lim<T>;
  const T L = T(Q::L), m = T(Q::m), d = T(Q::d), inf = Q::inf, nan = Q::nan;
  const T big_odd = sizeof(T) == 8 ? T(9007199254740991.0) : T(16777215.0);  // 2^p - 1
  std::vector<T> xs = {T(0), T(-0.0), T(1), T(-1), T(2), T(-2), T(0.5), T(-0.5), T(3), T(-3), inf, -inf, nan, T(10),
                       T(0.1), L, m, d, -d, up(T(1)), down(T(1)), T(-1.5), -up(T(1)), -down(T(1))};
  std::vector<T> ys = {T(0), T(-0.0), T(1), T(-1), T(2), T(-2), T(3), T(-3), T(0.5), T(-0.5), T(2.5), T(-2.5), inf,
                       -inf, nan, T(1e20), T(-1e20), big_odd, -big_odd, T(1075), T(-1075), T(150), T(-150), T(0.1),
                       T(1e-30), d, L, -L};
  // Integrality and parity across the whole significand: exponents whose unit
  // bit or lowest fraction bit lies in either 32-bit word of a double, past
  // 2^24 (where rounding through a narrow integer gives out) up to 2^53, above
  // which every double is an even integer. In float most of them round to
  // other integers, which the reference sees the same way; the last three are
  // float's own edges (non-integers at its last fraction bit, an even integer
  // below 2^24).
  const double wide[] = {0x1p23 + 1,  0x1p24 + 1, 0x1p25 + 1, 16777216.5, 0x1p31 + 1,   0x1p32 + 1,
                         0x1p33 + 1,  1e10 + 0.25, 1e15 + 0.5, 0x1p51 + 0.5, 0x1p52 - 0.5, 0x1p52 + 1,
                         0x1p53,      0x1p53 + 2, 0x1p54 + 4, 0x1p23 - 0.5, 0x1p22 + 0.5, 0x1p24 - 2};
  for (double v : wide) {
    ys.push_back(T(v));
    ys.push_back(T(-v));
  }
  for (T a : xs)
    for (T b : ys) {
      x.push_back(a);
      y.push_back(b);
    }
}

template <class T>
void check_function(Fn f) {
  if (sizeof(T) == 8 && !C().props().f64) return;  // no double kernels on this device
  using Q = Lim<T>;
  const bool f64 = sizeof(T) == 8;
  const int64_t max_ulps = f == Fn::Sqrt ? 0 : f64 ? 2 : 1;
  // Special and boundary values.
  std::vector<T> sx, sy;
  if (f == Fn::Pow) {
    pow_table<T>(sx, sy);
  } else {
    sx = specials<T>(f);
    sy.assign(sx.size(), T(0));
  }
  check_against_libm<T>(f, sx, sy, max_ulps, false, "special values");
  // Random ranges.
  const Range none{Dist::Uniform, 0, 0};
  std::vector<std::pair<Range, Range>> ranges;
  switch (f) {
    case Fn::Exp:
      ranges = {{{Dist::Uniform, std::log(Q::d), std::log(Q::L)}, none},
                {{Dist::Uniform, -1, 1}, none},
                {{Dist::LogSigned, 0x1p-40, 1}, none}};
      break;
    case Fn::Log:
      ranges = {{{Dist::Log, Q::d, Q::L}, none},
                {{Dist::Uniform, 0.5, 2}, none},
                {{Dist::Uniform, 1 - 0x1p-10, 1 + 0x1p-10}, none}};
      break;
    case Fn::Pow:
      ranges = {{{Dist::Log, 1e-3, 1e3}, {Dist::Uniform, -50, 50}},
                {{Dist::Uniform, 0.5, 2}, {Dist::Uniform, -1000, 1000}},
                {{Dist::Uniform, -10, -0.1}, {Dist::Integer, -60, 60}},
                {{Dist::Log, Q::m, Q::L}, {Dist::Uniform, -1, 1}},
                {{Dist::Uniform, 0.99, 1.01}, {Dist::LogSigned, 1, 1e5}}};
      break;
    case Fn::Tanh:
      ranges = {{{Dist::Uniform, -25, 25}, none},
                {{Dist::Uniform, -1, 1}, none},
                {{Dist::LogSigned, 0x1p-30, 0x1p-3}, none}};
      break;
    case Fn::Cos:
    case Fn::Sin:
      ranges = {{{Dist::Uniform, -10, 10}, none},
                {{Dist::Uniform, -1e5, 1e5}, none},
                {{Dist::LogSigned, 0x1p-30, 1}, none},
                {{Dist::LogSigned, 1e5, f64 ? 1e300 : 3e38}, none}};
      break;
    case Fn::Sqrt:
      ranges = {{{Dist::Log, Q::d, Q::L}, none}};
      break;
  }
  uint64_t seed = 1000 * uint64_t(f);
  for (auto& [rx, ry] : ranges) check_range<T>(f, rx, ry, max_ulps, ++seed);
}

// Results that are exactly representable come out exact.
template <class T>
void check_exact() {
  struct Case {
    Fn f;
    double x, y, want;
  };
  const double d = Lim<T>::d;
  std::vector<Case> cases = {
      {Fn::Pow, 2, 10, 1024},       {Fn::Pow, -2, 3, -8},     {Fn::Pow, -2, -3, -0.125}, {Fn::Pow, 10, 2, 100},
      {Fn::Pow, 4, 0.5, 2},         {Fn::Pow, 0.25, -1.5, 8}, {Fn::Pow, -3, 4, 81},      {Fn::Pow, 7, 1, 7},
      {Fn::Pow, 2, sizeof(T) == 8 ? -1074.0 : -149.0, d},     {Fn::Exp, 0, 0, 1},        {Fn::Log, 1, 0, 0},
      {Fn::Cos, 0, 0, 1},           {Fn::Tanh, 0, 0, 0},      {Fn::Sqrt, 0.0625, 0, 0.25}};
  std::vector<T> x, y;
  for (auto& c : cases) {
    x = {T(c.x)};
    y = {T(c.y)};
    T got = device_eval<T>(c.f, x, y)[0];
    EXPECT_TRUE(got == T(c.want) || (c.want == d && got == 0))
        << fn_name(c.f) << "(" << c.x << ", " << c.y << ") = " << show(got) << ", want " << show(c.want);
  }
}

}  // namespace

TEST(KernelMath, Exp) {
  check_function<double>(Fn::Exp);
  check_function<float>(Fn::Exp);
}
TEST(KernelMath, Log) {
  check_function<double>(Fn::Log);
  check_function<float>(Fn::Log);
}
TEST(KernelMath, Pow) {
  check_function<double>(Fn::Pow);
  check_function<float>(Fn::Pow);
}
TEST(KernelMath, Tanh) {
  check_function<double>(Fn::Tanh);
  check_function<float>(Fn::Tanh);
}
TEST(KernelMath, Cos) {
  check_function<double>(Fn::Cos);
  check_function<float>(Fn::Cos);
}
TEST(KernelMath, Sin) {
  check_function<double>(Fn::Sin);
  check_function<float>(Fn::Sin);
}
TEST(KernelMath, Sqrt) {
  check_function<double>(Fn::Sqrt);
  check_function<float>(Fn::Sqrt);
}

// The double nearest to a multiple of pi/2 (6381956970095103 2^797, about
// 5.3e255: |x mod pi/2| is near 2^-61), where glibc's double cos is some 150 ulp
// off; the expected values are the correctly rounded ones, from a 600-digit
// computation, which the long-double libm agrees with.
TEST(KernelMath, HardestReductionIsExact) {
  if (!C().props().f64) GTEST_SKIP() << "no f64 on this device";
  const double x = std::ldexp(6381956970095103.0, 797);
  std::vector<double> xs = {x, -x}, ys = {0, 0};
  auto c = device_eval<double>(Fn::Cos, xs, ys);
  auto s = device_eval<double>(Fn::Sin, xs, ys);
  EXPECT_EQ(c[0], -4.687165924254628e-19);
  EXPECT_EQ(c[1], -4.687165924254628e-19);
  EXPECT_EQ(s[0], 1.0);
  EXPECT_EQ(s[1], -1.0);
}

TEST(KernelMath, ExactResultsStayExact) {
  if (C().props().f64) check_exact<double>();
  check_exact<float>();
}

// The accuracy above rests on error-free transformations, which break if the
// compiler fuses a multiply into an add. lavapipe never fuses, so the device
// results cannot show it: the SPIR-V must carry NoContraction on every
// floating-point add, subtract, multiply and divide of every function.
TEST(KernelMath, EveryRoundingIsNoContraction) {
  constexpr uint32_t kOpDecorate = 71, kNoContraction = 42;
  constexpr uint32_t kOpFAdd = 129, kOpFSub = 131, kOpFMul = 133, kOpFDiv = 136;
  for (ElemType t : {ElemType::F32, ElemType::F64}) {
    if (t == ElemType::F64 && !C().props().f64) continue;
    for (int f = 0; f <= 6; ++f) {
      std::vector<runtime::Define> defines{{"MATH_FN", std::to_string(f)}};
      auto code = C().spirv(CheckMathInfo, t, defines);
      std::vector<bool> exact(code.size() > 3 ? code[3] : 0, false);  // indexed by result id (bound)
      std::vector<uint32_t> arith;
      for (size_t i = 5; i < code.size();) {
        uint32_t op = code[i] & 0xFFFFu, words = code[i] >> 16;
        ASSERT_GT(words, 0u);
        if (op == kOpDecorate && words >= 3 && code[i + 2] == kNoContraction) exact[code[i + 1]] = true;
        if (op == kOpFAdd || op == kOpFSub || op == kOpFMul || op == kOpFDiv) arith.push_back(code[i + 2]);
        i += words;
      }
      size_t loose = 0;
      for (uint32_t id : arith) loose += !exact[id];
      EXPECT_EQ(loose, 0u) << fn_name(Fn(f)) << " " << runtime::elem_name(t) << ": of " << arith.size()
                           << " arithmetic instructions";
    }
  }
}
