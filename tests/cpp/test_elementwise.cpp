// Elementwise kernels against host references in both element types: the
// plain maps, the distance combination, the kernel-function maps, the
// kernel-density profiles and the graph-Laplacian element kernels, plus the
// frame they share (bound test, short outputs, in-place launches, folded grids).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <iomanip>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "kernels/elementwise.hpp"

using namespace zorv_device;
namespace ew = zorv_kernels::elementwise;
using device_array::DeviceArray;
using runtime::Binding;
using runtime::Client;
using runtime::Dim3;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;

namespace {

Client& C() { return runtime::active_client(); }

template <class F>
constexpr F kInf = std::numeric_limits<F>::infinity();
template <class F>
constexpr F kNaN = std::numeric_limits<F>::quiet_NaN();
template <class F>
constexpr F kEps = std::numeric_limits<F>::epsilon();

// Written into outputs before a launch, to see which elements it touched.
template <class F>
constexpr F kSentinel = F(-777.25);

// Tolerances: exact results must match bit for bit in value and in the sign of
// zero; rounded ones within rel * |want| + abs.
struct Tol {
  double rel = 0, abs = 0;
  bool exact() const { return rel == 0 && abs == 0; }
};
template <class F>
Tol arith_tol() {
  return {2.0 * kEps<F>, 0.0};
}
// Device exp, cos, tanh and pow: a few units in the last place of F, with an
// absolute floor for results near zero (cos near its root).
template <class F>
Tol transc_tol() {
  return std::is_same_v<F, float> ? Tol{4e-6, 2e-7} : Tol{4e-14, 1e-16};
}

template <class F>
::testing::AssertionResult close(F got, F want, Tol t) {
  if (std::isnan(want)) {
    if (std::isnan(got)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << ", want NaN";
  }
  if (t.exact() || std::isinf(want)) {
    if (got == want && std::signbit(got) == std::signbit(want)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << ", want exactly " << want;
  }
  double err = std::fabs(double(got) - double(want));
  if (err <= t.rel * std::fabs(double(want)) + t.abs) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << std::setprecision(17) << "got " << got << ", want " << want
                                       << " (error " << err << ")";
}

template <class F>
using MapLaunch = std::function<PrimResult<void>(Client&, Dim3, Dim3, Binding, Binding)>;

// Runs a one-input map over `in`. The output buffer has as many elements as
// the input, is pre-filled with the sentinel and is declared with `out_len`
// elements; in place, the input buffer itself is bound as the output.
template <class F>
std::vector<F> run_map(const MapLaunch<F>& launch, const std::vector<F>& in, size_t out_len, bool in_place = false) {
  pool::BufferPool pool(C());
  auto a = *DeviceArray<F>::from_host(pool, in);
  auto d = ew::map_dims(in.size());
  EXPECT_TRUE(d);
  if (in_place) {
    EXPECT_TRUE(launch(C(), d->count, d->size, a.bind(), a.bind(0, out_len)));
    return a.to_host(pool);
  }
  auto out = *DeviceArray<F>::from_host(pool, std::vector<F>(in.size(), kSentinel<F>));
  EXPECT_TRUE(launch(C(), d->count, d->size, a.bind(), out.bind(0, out_len)));
  return out.to_host(pool);
}
template <class F>
std::vector<F> run_map(const MapLaunch<F>& launch, const std::vector<F>& in) {
  return run_map(launch, in, in.size());
}

// One map of a family with its host reference (the same operations in F, in
// the same order) and the inputs it is checked on.
template <class F>
struct MapCase {
  std::string name;
  MapLaunch<F> launch;
  std::function<F(F)> ref;
  std::vector<F> xs;
  Tol tol;
};

// A map applied to one input with its expected value written out.
template <class F>
struct SpecialCase {
  std::string name;
  MapLaunch<F> launch;
  F x;
  F want;
  Tol tol;
};

template <class F>
void check_family(const std::vector<MapCase<F>>& cases) {
  for (const auto& c : cases) {
    auto got = run_map(c.launch, c.xs);
    ASSERT_EQ(got.size(), c.xs.size());
    for (size_t i = 0; i < c.xs.size(); ++i)
      EXPECT_TRUE(close(got[i], c.ref(c.xs[i]), c.tol)) << c.name << " at x = " << c.xs[i];
  }
}

template <class F>
void check_specials(const std::vector<SpecialCase<F>>& cases) {
  for (const auto& c : cases) {
    auto got = run_map(c.launch, std::vector<F>{c.x});
    EXPECT_TRUE(close(got[0], c.want, c.tol)) << c.name << " at x = " << c.x;
  }
}

// ---- launchers --------------------------------------------------------------------
template <class F>
MapLaunch<F> scale_l(F f) {
  return [f](Client& c, Dim3 n, Dim3 s, Binding i, Binding o) { return ew::scale::launch<F>(c, n, s, i, o, f); };
}
template <class F>
MapLaunch<F> copy_l() {
  return [](Client& c, Dim3 n, Dim3 s, Binding i, Binding o) { return ew::copy_elem::launch<F>(c, n, s, i, o); };
}
template <class F>
MapLaunch<F> sqrt_l() {
  return [](Client& c, Dim3 n, Dim3 s, Binding i, Binding o) { return ew::sqrt_elem::launch<F>(c, n, s, i, o); };
}
template <class F>
MapLaunch<F> rbf_l(F g) {
  return [g](Client& c, Dim3 n, Dim3 s, Binding i, Binding o) { return ew::rbf_map::launch<F>(c, n, s, i, o, g); };
}
template <class F>
MapLaunch<F> poly_l(F g, F c0, F deg) {
  return [=](Client& c, Dim3 n, Dim3 s, Binding i, Binding o) {
    return ew::poly_map::launch<F>(c, n, s, i, o, g, c0, deg);
  };
}
template <class F>
MapLaunch<F> sigmoid_l(F g, F c0) {
  return [=](Client& c, Dim3 n, Dim3 s, Binding i, Binding o) {
    return ew::sigmoid_map::launch<F>(c, n, s, i, o, g, c0);
  };
}
template <class F>
MapLaunch<F> degree_guard_l() {
  return [](Client& c, Dim3 n, Dim3 s, Binding i, Binding o) { return ew::degree_guard::launch<F>(c, n, s, i, o); };
}
enum class Kde { Gaussian, Tophat, Epanechnikov, Exponential, Linear, Cosine };
template <class F>
MapLaunch<F> kde_l(Kde k, F h) {
  return [=](Client& c, Dim3 n, Dim3 s, Binding i, Binding o) -> PrimResult<void> {
    switch (k) {
      case Kde::Gaussian: return ew::kde_gaussian_map::launch<F>(c, n, s, i, o, h);
      case Kde::Tophat: return ew::kde_tophat_map::launch<F>(c, n, s, i, o, h);
      case Kde::Epanechnikov: return ew::kde_epanechnikov_map::launch<F>(c, n, s, i, o, h);
      case Kde::Exponential: return ew::kde_exponential_map::launch<F>(c, n, s, i, o, h);
      case Kde::Linear: return ew::kde_linear_map::launch<F>(c, n, s, i, o, h);
      case Kde::Cosine: return ew::kde_cosine_map::launch<F>(c, n, s, i, o, h);
    }
    return {};
  };
}

// Host forms of the kde profiles, step by step in F.
template <class F>
F kde_ref(Kde k, F h, F x) {
  const F P = F(1.5707963705062866f);
  volatile F s = h * h;
  switch (k) {
    case Kde::Gaussian: {
      volatile F r = F(1) / s;
      volatile F t = F(-0.5) * x;
      return std::exp(F(t * r));
    }
    case Kde::Tophat: return x >= h ? F(0) : F(1);
    case Kde::Epanechnikov: {
      volatile F t = x / s;
      return x >= s ? F(0) : F(F(1) - t);
    }
    case Kde::Exponential: return std::exp(F(F(-x) / h));
    case Kde::Linear: {
      volatile F t = x / h;
      return x >= h ? F(0) : F(F(1) - t);
    }
    case Kde::Cosine: {
      volatile F t = P * x;
      return x >= h ? F(0) : std::max(F(0), std::cos(F(t / h)));
    }
  }
  return 0;
}

// Every one-input map, for the frame tests (any distinct scalars will do).
template <class F>
std::vector<std::pair<std::string, MapLaunch<F>>> all_maps() {
  return {{"scale", scale_l<F>(F(-1.5))},
          {"copy_elem", copy_l<F>()},
          {"sqrt_elem", sqrt_l<F>()},
          {"rbf_map", rbf_l<F>(F(0.25))},
          {"poly_map", poly_l<F>(F(0.5), F(1), F(3))},
          {"sigmoid_map", sigmoid_l<F>(F(0.5), F(-0.25))},
          {"kde_gaussian_map", kde_l<F>(Kde::Gaussian, F(3))},
          {"kde_tophat_map", kde_l<F>(Kde::Tophat, F(30))},
          {"kde_epanechnikov_map", kde_l<F>(Kde::Epanechnikov, F(30))},
          {"kde_exponential_map", kde_l<F>(Kde::Exponential, F(7))},
          {"kde_linear_map", kde_l<F>(Kde::Linear, F(40))},
          {"kde_cosine_map", kde_l<F>(Kde::Cosine, F(40))},
          {"degree_guard", degree_guard_l<F>()}};
}

// Non-negative test data with a few exact zeros.
template <class F>
std::vector<F> ramp(size_t n) {
  std::vector<F> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = F(i % 97) * F(0.5);
  return v;
}

template <class F>
bool same_bits(const std::vector<F>& a, const std::vector<F>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(F)) == 0;
}

template <class F>
class Elementwise : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::is_same_v<F, double> && !capability::feature_enabled(capability::kKindF64))
      GTEST_SKIP() << "device without float64";
  }
};
using ElemTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Elementwise, ElemTypes);

}  // namespace

// ---- plain maps -------------------------------------------------------------------

TYPED_TEST(Elementwise, PlainMapsMatchHost) {
  using F = TypeParam;
  const std::vector<F> xs = {F(0), F(-0.0), F(1), F(2), F(0.1), F(3.75), F(1e-10), F(1e20), kInf<F>, F(12345.678)};
  std::vector<F> signed_xs = xs;
  signed_xs.insert(signed_xs.end(), {F(-2), -kInf<F>, kNaN<F>, F(-1e-3)});
  check_family<F>({
      {"scale -2.5", scale_l<F>(F(-2.5)), [](F x) { return F(x * F(-2.5)); }, signed_xs, {}},
      {"scale 1", scale_l<F>(F(1)), [](F x) { return x; }, signed_xs, {}},
      {"scale 0", scale_l<F>(F(0)), [](F x) { return F(x * F(0)); }, signed_xs, {}},
      {"copy_elem", copy_l<F>(), [](F x) { return x; }, signed_xs, {}},
      {"sqrt_elem", sqrt_l<F>(), [](F x) { return std::sqrt(x); }, xs, arith_tol<F>()},
  });
}

TYPED_TEST(Elementwise, CopyKeepsEveryBitPattern) {
  using F = TypeParam;
  // NaN with a payload, both zeros, both infinities, the largest finite value.
  std::vector<F> in = {kNaN<F>, -kNaN<F>, F(-0.0), F(0), kInf<F>, -kInf<F>, std::numeric_limits<F>::max()};
  using U = std::conditional_t<std::is_same_v<F, float>, uint32_t, uint64_t>;
  U payload;
  std::memcpy(&payload, &in[0], sizeof(U));
  payload |= 5;
  std::memcpy(&in[0], &payload, sizeof(U));
  EXPECT_TRUE(same_bits(run_map(copy_l<F>(), in), in));
}

// ---- kernel-function maps -----------------------------------------------------------

TYPED_TEST(Elementwise, KernelFunctionMapsMatchHost) {
  using F = TypeParam;
  const Tol t = transc_tol<F>();
  const std::vector<F> d2 = {F(0), F(0.01), F(0.5), F(1), F(2.5), F(7), F(20), F(60), kInf<F>};
  const std::vector<F> dots = {F(-4), F(-1.5), F(-0.3), F(0), F(0.2), F(0.9), F(1.7), F(3), F(6)};
  auto poly_ref = [](F g, F c0, F deg) {
    return [=](F x) {
      volatile F u = g * x;
      return F(std::pow(F(u + c0), deg));
    };
  };
  auto sig_ref = [](F g, F c0) {
    return [=](F x) {
      volatile F u = g * x;
      return F(std::tanh(F(u + c0)));
    };
  };
  auto rbf_ref = [](F g) {
    return [=](F x) {
      volatile F u = F(-g) * x;
      return F(std::exp(F(u)));
    };
  };
  check_family<F>({
      {"rbf 0.5", rbf_l<F>(F(0.5)), rbf_ref(F(0.5)), d2, t},
      {"rbf 0", rbf_l<F>(F(0)), rbf_ref(F(0)), d2, t},
      {"rbf -0.3 (values above 1)", rbf_l<F>(F(-0.3)), rbf_ref(F(-0.3)), {F(0), F(1), F(4), F(9)}, t},
      // Integral degrees take the signed power of negative bases (C pow agrees).
      {"poly 0.5,1,3", poly_l<F>(F(0.5), F(1), F(3)), poly_ref(F(0.5), F(1), F(3)), dots, t},
      {"poly 1,0,2", poly_l<F>(F(1), F(0), F(2)), poly_ref(F(1), F(0), F(2)), dots, t},
      {"poly 1,0,-2", poly_l<F>(F(1), F(0), F(-2)), poly_ref(F(1), F(0), F(-2)), dots, t},
      {"poly 1,-1,5", poly_l<F>(F(1), F(-1), F(5)), poly_ref(F(1), F(-1), F(5)), dots, t},
      {"poly 2,0,1", poly_l<F>(F(2), F(0), F(1)), poly_ref(F(2), F(0), F(1)), dots, t},
      // A non-integral degree over non-negative bases only.
      {"poly 0.7,5,2.5", poly_l<F>(F(0.7), F(5), F(2.5)), poly_ref(F(0.7), F(5), F(2.5)), dots, t},
      {"sigmoid 0.5,0.1", sigmoid_l<F>(F(0.5), F(0.1)), sig_ref(F(0.5), F(0.1)), dots, t},
      {"sigmoid 3,-1", sigmoid_l<F>(F(3), F(-1)), sig_ref(F(3), F(-1)), dots, t},
  });
}

TYPED_TEST(Elementwise, KernelFunctionSpecialValues) {
  using F = TypeParam;
  const Tol t = transc_tol<F>();
  const Tol x{};  // exact
  check_specials<F>({
      {"rbf d=0", rbf_l<F>(F(0.5)), F(0), F(1), x},
      {"rbf gamma=0", rbf_l<F>(F(0)), F(123), F(1), x},
      {"rbf d=inf", rbf_l<F>(F(2)), kInf<F>, F(0), x},
      {"rbf gamma=0, d=inf", rbf_l<F>(F(0)), kInf<F>, kNaN<F>, x},
      {"rbf gamma<0", rbf_l<F>(F(-1)), F(2), F(7.38905609893065), t},
      {"poly deg 0 of NaN", poly_l<F>(F(1), F(0), F(0)), kNaN<F>, F(1), x},
      {"poly deg 0 of negative", poly_l<F>(F(1), F(0), F(0)), F(-5), F(1), x},
      {"poly (-2)^3", poly_l<F>(F(1), F(0), F(3)), F(-2), F(-8), t},
      {"poly (-3)^2", poly_l<F>(F(1), F(0), F(2)), F(-3), F(9), t},
      {"poly (-2)^-2", poly_l<F>(F(1), F(0), F(-2)), F(-2), F(0.25), t},
      {"poly (-1.5)^4", poly_l<F>(F(1), F(0), F(4)), F(-1.5), F(5.0625), t},
      {"poly (-0.5)^3 via gamma, coef0", poly_l<F>(F(0.5), F(-1), F(3)), F(1), F(-0.125), t},
      {"poly (-1.5)^1", poly_l<F>(F(1), F(0), F(1)), F(-1.5), F(-1.5), t},
      {"poly 0^2.5", poly_l<F>(F(1), F(0), F(2.5)), F(0), F(0), x},
      {"poly 0^-2", poly_l<F>(F(1), F(0), F(-2)), F(0), kInf<F>, x},
      {"sigmoid 0", sigmoid_l<F>(F(1), F(0)), F(0), F(0), x},
      {"sigmoid 12", sigmoid_l<F>(F(1), F(0)), F(12), F(0.9999999999244973), t},
      {"sigmoid 25", sigmoid_l<F>(F(1), F(0)), F(25), F(1), x},
      {"sigmoid -25", sigmoid_l<F>(F(1), F(0)), F(-25), F(-1), x},
      {"sigmoid 1e3", sigmoid_l<F>(F(1), F(0)), F(1e3), F(1), x},
      {"sigmoid -1e3", sigmoid_l<F>(F(1), F(0)), F(-1e3), F(-1), x},
      {"sigmoid 1e30", sigmoid_l<F>(F(1), F(0)), F(1e30), F(1), x},
      {"sigmoid +inf", sigmoid_l<F>(F(1), F(0)), kInf<F>, F(1), x},
      {"sigmoid -inf", sigmoid_l<F>(F(1), F(0)), -kInf<F>, F(-1), x},
      {"sigmoid NaN", sigmoid_l<F>(F(1), F(0)), kNaN<F>, kNaN<F>, x},
      {"sigmoid 5", sigmoid_l<F>(F(1), F(0)), F(5), F(0.999909204262595), t},
  });
}

// The sign rule of the polynomial power reads the parity of degrees past
// 2^24, up to 2^53 and beyond, and tells the non-integers among them; the
// results over these bases are exact (+-1, +-0, +-inf, NaN), so the signs of
// zeros count too. coef0 = -0 keeps a -0 base as it is. In float the degrees
// round to other values, which the C pow sees the same way.
TYPED_TEST(Elementwise, PolynomialPowerParityAtWideDegrees) {
  using F = TypeParam;
  const std::vector<F> bases = {F(-1), F(1), F(-0.0), F(0), F(-2), F(2), F(-0.5), F(0.5), -kInf<F>, kInf<F>};
  const double degrees[] = {0x1p23 + 1, 0x1p24 + 1, 0x1p25 + 1, 16777216.5, 0x1p31 + 1,  0x1p32 + 1,
                            1e10 + 0.25, 1e15 + 0.5, 0x1p52 - 0.5, 0x1p52 + 1, 0x1p53 - 1, 0x1p53,
                            0x1p53 + 2,  0x1p23 - 0.5};
  for (double d : degrees)
    for (F deg : {F(d), F(-d)}) {
      auto got = run_map(poly_l<F>(F(1), F(-0.0), deg), bases);
      for (size_t i = 0; i < bases.size(); ++i)
        EXPECT_TRUE(close(got[i], F(std::pow(bases[i], deg)), Tol{}))
            << "(" << bases[i] << ")^" << std::setprecision(17) << double(deg);
    }
}

// ---- kernel-density profiles --------------------------------------------------------

TYPED_TEST(Elementwise, KdeProfilesMatchHost) {
  using F = TypeParam;
  std::vector<MapCase<F>> cases;
  const Kde all[] = {Kde::Gaussian, Kde::Tophat, Kde::Epanechnikov, Kde::Exponential, Kde::Linear, Kde::Cosine};
  const char* names[] = {"gaussian", "tophat", "epanechnikov", "exponential", "linear", "cosine"};
  for (F h : {F(2), F(0.7)}) {
    const F hh = h * h;
    const std::vector<F> xs = {F(0),  h / F(4), h / F(2), std::nextafter(h, F(0)), h, std::nextafter(h, F(10)),
                               hh / F(2), std::nextafter(hh, F(0)), hh, F(2) * h, F(1e30), kInf<F>};
    for (int k = 0; k < 6; ++k) {
      // Exp and cos run on the device; the rest is plain arithmetic.
      Tol tol = (all[k] == Kde::Gaussian || all[k] == Kde::Exponential || all[k] == Kde::Cosine) ? transc_tol<F>()
                                                                                                : arith_tol<F>();
      cases.push_back({std::string(names[k]) + " h=" + std::to_string(double(h)), kde_l<F>(all[k], h),
                       [k = all[k], h](F x) { return kde_ref<F>(k, h, x); }, xs, tol});
    }
  }
  check_family<F>(cases);
}

TYPED_TEST(Elementwise, KdeProfileSpecialValues) {
  using F = TypeParam;
  const Tol t = transc_tol<F>();
  const Tol x{};
  const F two = F(2);
  std::vector<SpecialCase<F>> cases = {
      {"gaussian at 0", kde_l<F>(Kde::Gaussian, two), F(0), F(1), x},
      {"gaussian d=h", kde_l<F>(Kde::Gaussian, two), F(4), F(0.6065306597126334), t},
      {"gaussian far", kde_l<F>(Kde::Gaussian, two), F(1e30), F(0), x},
      {"tophat at 0", kde_l<F>(Kde::Tophat, two), F(0), F(1), x},
      {"tophat below h", kde_l<F>(Kde::Tophat, two), std::nextafter(two, F(0)), F(1), x},
      {"tophat at h", kde_l<F>(Kde::Tophat, two), two, F(0), x},
      {"epanechnikov at 0", kde_l<F>(Kde::Epanechnikov, two), F(0), F(1), x},
      {"epanechnikov d=1", kde_l<F>(Kde::Epanechnikov, two), F(1), F(0.75), x},
      {"epanechnikov d=h", kde_l<F>(Kde::Epanechnikov, two), F(4), F(0), x},
      {"epanechnikov beyond", kde_l<F>(Kde::Epanechnikov, two), F(5), F(0), x},
      {"exponential at 0", kde_l<F>(Kde::Exponential, two), F(0), F(1), x},
      {"exponential d=h", kde_l<F>(Kde::Exponential, two), F(2), F(0.36787944117144233), t},
      {"exponential d=2h", kde_l<F>(Kde::Exponential, two), F(4), F(0.1353352832366127), t},
      {"linear at 0", kde_l<F>(Kde::Linear, two), F(0), F(1), x},
      {"linear h/2", kde_l<F>(Kde::Linear, two), F(1), F(0.5), x},
      {"linear at h", kde_l<F>(Kde::Linear, two), two, F(0), x},
      {"linear at 2h", kde_l<F>(Kde::Linear, two), F(4), F(0), x},
      {"cosine at 0", kde_l<F>(Kde::Cosine, two), F(0), F(1), x},
      // cos(P / 2) with P the single-precision value of pi/2, not sqrt(2)/2.
      {"cosine h/2", kde_l<F>(Kde::Cosine, two), F(1), F(std::cos(1.5707963705062866 / 2)), t},
      {"cosine at h", kde_l<F>(Kde::Cosine, two), two, F(0), x},
      {"cosine beyond h", kde_l<F>(Kde::Cosine, two), F(3), F(0), x},
  };
  if constexpr (std::is_same_v<F, double>) {
    // Just inside the support the single-precision pi/2 overshoots the root of
    // cos (cos is about -4.4e-8 there): the profile is clamped to +0.
    ASSERT_LT(std::cos(1.5707963705062866 * 1.99999999 / 2), 0.0);
    cases.push_back({"cosine just inside h", kde_l<F>(Kde::Cosine, two), 1.99999999, 0.0, x});
  }
  check_specials<F>(cases);
  if constexpr (std::is_same_v<F, float>) {
    // In f32 the product rounds onto the overshooting pi/2 for some x just
    // below h: the profile there is 0 or a tiny positive value, never negative.
    const F P = F(1.5707963705062866f);
    bool found = false;
    for (F h : {F(3), F(5), F(0.7), F(1.3), F(2.5)}) {
      F xin = h;
      for (int k = 0; k < 8 && !found; ++k) {
        xin = std::nextafter(xin, F(0));
        volatile F tt = P * xin;
        if (std::cos(F(tt / h)) < F(0)) {
          found = true;
          auto got = run_map(kde_l<F>(Kde::Cosine, h), std::vector<F>{xin});
          EXPECT_GE(got[0], F(0)) << "h " << h << " x " << xin;
          EXPECT_LE(got[0], F(2e-7)) << "h " << h << " x " << xin;
        }
      }
      if (found) break;
    }
    EXPECT_TRUE(found);
  }
}

// ---- graph-Laplacian element kernels --------------------------------------------------

TYPED_TEST(Elementwise, DegreeGuardValues) {
  using F = TypeParam;
  const Tol x{};
  check_specials<F>({
      {"zero degree", degree_guard_l<F>(), F(0), F(1), x},
      {"negative zero degree", degree_guard_l<F>(), F(-0.0), F(1), x},
      {"degree 4", degree_guard_l<F>(), F(4), F(2), x},
      {"degree 2", degree_guard_l<F>(), F(2), std::sqrt(F(2)), arith_tol<F>()},
      {"infinite degree", degree_guard_l<F>(), kInf<F>, kInf<F>, x},
      {"negative degree", degree_guard_l<F>(), F(-1), kNaN<F>, x},
      {"NaN degree", degree_guard_l<F>(), kNaN<F>, kNaN<F>, x},
  });
}

TYPED_TEST(Elementwise, ZeroDiagCopyAndLaplacianMapMatchHost) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  // n = 1, a small case, a non-multiple of 256 elements and one past it.
  for (uint32_t n : {1u, 4u, 17u}) {
    std::mt19937 rng(n);
    std::uniform_real_distribution<double> u(0.0, 3.0);
    std::vector<F> a(n * n), w(n), dd(n);
    for (auto& v : a) v = F(u(rng));
    // Self-affinities are NaN: the copy must drop them.
    for (uint32_t i = 0; i < n; ++i) a[i * n + i] = kNaN<F>;
    if (n > 1) a[1] = F(0);  // a zero affinity gives -0
    for (uint32_t i = 0; i < n; ++i) {
      w[i] = F(u(rng));
      dd[i] = std::sqrt(w[i]);
    }
    // Degrees that are zero (of either sign), negative and NaN.
    w[0] = F(0);
    dd[0] = F(1);
    if (n > 4) {
      w[1] = F(-0.0), dd[1] = F(1);
      w[2] = F(-2), dd[2] = kNaN<F>;
      w[3] = kNaN<F>, dd[3] = kNaN<F>;
    }
    auto da = *DeviceArray<F>::from_host(pool, a), dw = *DeviceArray<F>::from_host(pool, w),
         ddd = *DeviceArray<F>::from_host(pool, dd);
    auto copy = *DeviceArray<F>::empty(pool, n * n), lap = *DeviceArray<F>::empty(pool, n * n);
    auto g = *ew::map_dims(n * n);
    ASSERT_TRUE(ew::zero_diag_copy::launch<F>(C(), g.count, g.size, da.bind(), copy.bind(), n));
    // The Laplacian reads the input with its NaN diagonal: the diagonal must
    // not leak into the output either.
    ASSERT_TRUE(ew::laplacian_map::launch<F>(C(), g.count, g.size, da.bind(), dw.bind(), ddd.bind(), lap.bind(), n));
    auto hc = copy.to_host(pool), hl = lap.to_host(pool);
    for (uint32_t i = 0; i < n; ++i)
      for (uint32_t j = 0; j < n; ++j) {
        size_t p = size_t(i) * n + j;
        F want_c = i == j ? F(0) : a[p];
        volatile F s = dd[i] * dd[j];
        F want_l = i == j ? (w[i] == F(0) ? F(0) : F(1)) : F(F(-a[p]) / s);
        EXPECT_TRUE(close(hc[p], want_c, Tol{})) << "copy n=" << n << " (" << i << "," << j << ")";
        EXPECT_TRUE(close(hl[p], want_l, Tol{})) << "laplacian n=" << n << " (" << i << "," << j << ")";
      }
    if (n > 1) {
      EXPECT_TRUE(std::signbit(hl[1]) && hl[1] == F(0)) << "zero affinity must give -0";
    }
  }
}

// ---- the frame ----------------------------------------------------------------------

TYPED_TEST(Elementwise, ShortOutputDropsSurplusWrites) {
  using F = TypeParam;
  const auto in = ramp<F>(300);
  for (const auto& [name, launch] : all_maps<F>()) {
    auto full = run_map(launch, in);
    auto part = run_map(launch, in, 200);
    for (size_t i = 0; i < in.size(); ++i)
      ASSERT_TRUE(close(part[i], i < 200 ? full[i] : kSentinel<F>, Tol{})) << name << " at " << i;
  }
}

TYPED_TEST(Elementwise, InPlaceEqualsSeparateBuffers) {
  using F = TypeParam;
  const auto in = ramp<F>(777);
  for (const auto& [name, launch] : all_maps<F>()) {
    auto sep = run_map(launch, in);
    auto inpl = run_map(launch, in, in.size(), true);
    EXPECT_TRUE(same_bits(sep, inpl)) << name;
  }
}

TYPED_TEST(Elementwise, BoundIsTheDeclaredInputLength) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  const auto in = ramp<F>(600);
  for (const auto& [name, launch] : all_maps<F>()) {
    auto full = run_map(launch, in);
    for (size_t n : {size_t(0), size_t(256), size_t(513)}) {
      // The buffer holds 600 elements; input and output are declared with n
      // (in place) and the elements from n on are neither read nor changed.
      auto a = *DeviceArray<F>::from_host(pool, in);
      auto d = *ew::map_dims(n);
      EXPECT_EQ(d.count.x, std::max<uint32_t>(1, uint32_t((n + 255) / 256)));
      ASSERT_TRUE(launch(C(), d.count, d.size, a.bind(0, n), a.bind(0, n)));
      auto got = a.to_host(pool);
      for (size_t i = 0; i < in.size(); ++i)
        ASSERT_TRUE(close(got[i], i < n ? full[i] : in[i], Tol{})) << name << " n=" << n << " at " << i;
      a.release(pool);
    }
  }
}

TYPED_TEST(Elementwise, FoldedGridMatchesPlainGrid) {
  using F = TypeParam;
  const size_t n = 7 * 256 * 3 + 5;
  const auto in = ramp<F>(n);
  for (const auto& [name, launch] : all_maps<F>()) {
    auto plain = run_map(launch, in);
    std::vector<F> folded;
    {
      // With at most 7 workgroups per dimension the map needs a folded grid;
      // run in place, so an element visited twice would show.
      abflag::ScopedOverride o(capability::kOverrideMaxWorkgroups, "7");
      auto d = *ew::map_dims(n);
      EXPECT_GT(d.count.y, 1u);
      EXPECT_LE(d.count.x, 7u);
      folded = run_map(launch, in, n, true);
    }
    EXPECT_TRUE(same_bits(plain, folded)) << name;
  }
}

TEST(ElementwiseFrame, FoldPastDeviceLimitScalesEachElementOnce) {
  pool::BufferPool pool(C());
  const uint32_t n = 65535u * 256u + 1000u;  // more than 65,535 workgroups of 256
  std::vector<float> in(n);
  for (uint32_t i = 0; i < n; ++i) in[i] = float(i % 4099);
  auto a = *DeviceArray<float>::from_host(pool, in);
  auto d = *ew::map_dims(n);
  EXPECT_EQ(d.count.y, 2u);
  ASSERT_TRUE(ew::scale::launch<float>(C(), d.count, d.size, a.bind(), a.bind(), 2.0f));
  auto got = a.to_host(pool);
  size_t bad = 0;
  for (uint32_t i = 0; i < n; ++i) bad += got[i] != 2.0f * in[i];
  EXPECT_EQ(bad, 0u);
}

TEST(ElementwiseFrame, CountsPast32BitsAreRefused) {
  for (uint64_t n : {uint64_t(1) << 32, uint64_t(1) << 40}) {
    auto d = ew::map_dims(n, "scale");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), PrimError::Kind::GeometryOverflow);
    EXPECT_EQ(d.error().prim(), "scale");
  }
  auto ok = ew::map_dims(16'776'961);  // one past 65,535 workgroups
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->count.y, 2u);
  EXPECT_GE(uint64_t(ok->count.x) * ok->count.y * 256, 16'776'961u);
}

// ---- distance combination -------------------------------------------------------------

namespace {
template <class F>
F combine_ref(F xn, F yn, F xy) {
  volatile F s = xn + yn;
  volatile F t = F(2) * xy;
  F v = s - t;
  return v < F(0) ? F(0) : v;
}

// Runs dist_combine_clamp (or, with `rows_kernel`, dist_combine_clamp_rows,
// which must give the host's bits exactly) on random data with special values
// planted; the output buffer has `extra` sentinel elements past rows * cols.
template <class F>
void check_combine(uint32_t rows, uint32_t cols, bool in_place, size_t extra = 9, bool rows_kernel = false) {
  pool::BufferPool pool(C());
  std::mt19937 rng(rows * 7919 + cols);
  std::uniform_real_distribution<double> u(-3.0, 3.0);
  const size_t m = size_t(rows) * cols;
  std::vector<F> xn(rows), yn(cols), xy(m + extra, kSentinel<F>);
  for (auto& v : xn) v = F(std::fabs(u(rng)));
  for (auto& v : yn) v = F(std::fabs(u(rng)));
  for (size_t p = 0; p < m; ++p) xy[p] = F(u(rng));
  if (rows >= 2 && cols >= 3) {
    xn[0] = yn[0] = xy[0] = F(1.25);          // identical rows: exactly 0
    yn[1] = F(1);                             // s rounds below t: 0, not negative
    xn[1] = F(1);
    xy[cols + 1] = F(1) + kEps<F>;
    xy[2] = kInf<F>;                          // s - inf: 0
    xy[cols + 2] = -kInf<F>;                  // s + inf: +inf
  }
  if (rows >= 3 && cols >= 3) xn[rows - 1] = kNaN<F>;  // a NaN row stays NaN
  auto dxy = *DeviceArray<F>::from_host(pool, xy);
  auto dxn = *DeviceArray<F>::from_host(pool, xn), dyn = *DeviceArray<F>::from_host(pool, yn);
  auto out = in_place ? dxy : *DeviceArray<F>::from_host(pool, std::vector<F>(m + extra, kSentinel<F>));
  auto d = rows_kernel ? ew::dist_combine_clamp_rows::dims(rows, cols) : ew::dist_combine_clamp::dims(rows, cols);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size.x, 16u);
  EXPECT_EQ(d->size.y, 16u);
  if (rows_kernel) {
    ASSERT_TRUE(ew::dist_combine_clamp_rows::launch<F>(C(), d->count, d->size, dxy.bind(0, m), dxn.bind(), dyn.bind(),
                                                       out.bind(0, m), rows, cols));
  } else {
    ASSERT_TRUE(ew::dist_combine_clamp::launch<F>(C(), d->count, d->size, dxy.bind(0, m), dxn.bind(), dyn.bind(),
                                                  out.bind(), rows, cols));
  }
  auto got = out.to_host(pool);
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t c = 0; c < cols; ++c) {
      size_t p = size_t(r) * cols + c;
      const F want = combine_ref(xn[r], yn[c], xy[p]);
      const bool ok = rows_kernel ? (std::isnan(got[p]) && std::isnan(want)) || std::memcmp(&got[p], &want, sizeof(F)) == 0
                                  : close(got[p], want, Tol{});
      ASSERT_TRUE(ok) << (rows_kernel ? "rows " : "") << rows << "x" << cols << " (" << r << "," << c << "): " << got[p]
                      << " vs " << want;
    }
  for (size_t p = m; p < m + extra; ++p) ASSERT_EQ(got[p], kSentinel<F>) << "touched past rows * cols at " << p;
  if (rows >= 2 && cols >= 3) {
    EXPECT_EQ(got[0], F(0));
    EXPECT_EQ(got[cols + 1], F(0));
    EXPECT_EQ(got[2], F(0));
    EXPECT_EQ(got[cols + 2], kInf<F>);
  }
  if (rows >= 3 && cols >= 3) {
    EXPECT_TRUE(std::isnan(got[size_t(rows - 1) * cols]));
  }
}
}  // namespace

TYPED_TEST(Elementwise, DistCombineClampMatchesHost) {
  using F = TypeParam;
  const std::pair<uint32_t, uint32_t> shapes[] = {{1, 1},   {1, 40},  {37, 1}, {16, 16}, {17, 33}, {70, 45},
                                                  {9, 12},  {5, 131}, {3, 4},  {0, 5},   {5, 0}};
  for (auto [r, c] : shapes) {
    for (bool rows_kernel : {false, true}) {
      check_combine<F>(r, c, false, 9, rows_kernel);
      check_combine<F>(r, c, true, 9, rows_kernel);
    }
  }
}

TYPED_TEST(Elementwise, DistCombineClampFoldsBothDimensions) {
  using F = TypeParam;
  {
    // With 8 workgroups per dimension, 200 x 150 needs 13 x 10 blocks: both
    // dimensions fold into z.
    abflag::ScopedOverride o(capability::kOverrideMaxWorkgroups, "8");
    auto d = *ew::dist_combine_clamp::dims(200, 150);
    EXPECT_LE(d.count.x, 8u);
    EXPECT_LE(d.count.y, 8u);
    EXPECT_GT(d.count.z, 1u);
    for (bool rows_kernel : {false, true}) {
      check_combine<F>(200, 150, true, 9, rows_kernel);
      check_combine<F>(200, 1, false, 9, rows_kernel);
      check_combine<F>(1, 150, false, 9, rows_kernel);
    }
    check_combine<F>(200, 1200, false, 9, true);  // 13 x 10 blocks of rows x 8-entry groups
  }
  {
    // Too many slices for z as well: refused, not cut.
    abflag::ScopedOverride o(capability::kOverrideMaxWorkgroups, "2");
    auto d = ew::dist_combine_clamp::dims(100, 100);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), PrimError::Kind::GeometryOverflow);
    // 20 x 100: 2 x 7 blocks one entry each, 2 x 1 blocks of 8-entry groups.
    EXPECT_FALSE(ew::dist_combine_clamp::dims(20, 100));
    EXPECT_TRUE(ew::dist_combine_clamp_rows::dims(20, 100));
    auto r = ew::dist_combine_clamp_rows::dims(100, 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PrimError::Kind::GeometryOverflow);
  }
}

TEST(ElementwiseFrame, DistCombineClampPastDeviceLimit) {
  // More than 1,048,560 rows, then as many columns: one dimension folds.
  check_combine<float>(1'048'577, 1, false);
  check_combine<float>(2, 1'048'577, true);
  auto d = ew::dist_combine_clamp::dims(65536, 65536);  // 2^32 elements
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), PrimError::Kind::GeometryOverflow);
  EXPECT_FALSE(ew::dist_combine_clamp::dims(uint64_t(1) << 32, 1));
  EXPECT_TRUE(ew::dist_combine_clamp::dims(65535, 65537));
  // The eight-entry form refuses the same matrices by their size.
  check_combine<float>(1'048'577, 1, false, 9, true);
  check_combine<float>(2, 1'048'580, true, 9, true);
  EXPECT_FALSE(ew::dist_combine_clamp_rows::dims(65536, 65536));
  EXPECT_FALSE(ew::dist_combine_clamp_rows::dims(uint64_t(1) << 32, 1));
  EXPECT_TRUE(ew::dist_combine_clamp_rows::dims(65535, 65537));
}
