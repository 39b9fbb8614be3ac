// Block reduction kernels, the reduction driver and argmax, against plain host
// loops: sums within a pairwise-summation tolerance, minima, maxima and argmax
// exactly (signed zeros included), NaN making minimum and maximum NaN and
// argmax point at the first NaN, folded grids, refused shapes and the gated
// subgroup path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/log.hpp"
#include "device/pool.hpp"
#include "device/launch.hpp"
#include "device/launch_blocks.hpp"
#include "prims/reduce.hpp"
#include "kernels/reduce.hpp"

using namespace zorv_device;
namespace prims = zorv_prims;
namespace red = zorv_prims::reduce;
namespace kr = zorv_kernels::reduce;
using device_array::DeviceArray;
using zorv_core::error::PrimError;

namespace {

runtime::Client& C() { return runtime::active_client(); }

template <class F>
bool type_available() {
  return !std::is_same_v<F, double> || capability::feature_enabled(capability::kKindF64);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Deterministic values in [-1, 1).
template <class F>
std::vector<F> make_values(size_t n, uint64_t seed = 1) {
  std::vector<F> v(n);
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 12345;
  for (auto& x : v) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    x = F(double(s >> 11) / double(1ull << 53) * 2.0 - 1.0);
  }
  return v;
}

template <class F>
std::vector<F> cast(const std::vector<double>& v) {
  return std::vector<F>(v.begin(), v.end());
}

// ---- host references ------------------------------------------------------------

// Minimum or maximum by a left-to-right scan: NaN as soon as one value is NaN,
// otherwise the first value among those equal to the extreme.
template <class F>
F host_extreme(const std::vector<F>& v, bool max) {
  F best = v[0];
  for (size_t i = 1; i < v.size() && !std::isnan(best); ++i)
    if (std::isnan(v[i]) || (max ? v[i] > best : v[i] < best)) best = v[i];
  return best;
}

// Position of the first NaN, else of the first largest value.
template <class F>
size_t host_argmax(const std::vector<F>& v) {
  size_t best = 0;
  for (size_t i = 1; i < v.size() && !std::isnan(v[best]); ++i)
    if (std::isnan(v[i]) || v[i] > v[best]) best = i;
  return best;
}

struct SumRef {
  double value;
  double bound;  // error bound of a pairwise sum in F
};

template <class F>
SumRef host_sum(const std::vector<F>& v, bool squares) {
  long double s = 0, a = 0;
  for (F x : v) {
    long double t = squares ? (long double)x * x : (long double)x;
    s += t;
    a += std::fabs(t);
  }
  const double eps = std::numeric_limits<F>::epsilon();
  return {double(s), (4.0 + 2.0 * std::log2(double(v.size()) + 1.0)) * eps * double(a) + 1e-300};
}

// The host value of a driver operation on one row or column.
template <class F>
void expect_op(const std::vector<F>& seg, uint8_t op, F got) {
  switch (op) {
    case red::kOpMin: EXPECT_EQ(got, host_extreme(seg, false)); break;
    case red::kOpMax: EXPECT_EQ(got, host_extreme(seg, true)); break;
    case red::kOpSum:
    case red::kOpSumSq: {
      SumRef r = host_sum(seg, op == red::kOpSumSq);
      EXPECT_NEAR(double(got), r.value, r.bound);
      break;
    }
    case red::kOpMean: {
      SumRef r = host_sum(seg, false);
      EXPECT_NEAR(double(got), r.value / double(seg.size()), r.bound / double(seg.size()) + 1e-300);
      break;
    }
    case red::kOpNorm: {
      SumRef r = host_sum(seg, true);
      EXPECT_NEAR(double(got), std::sqrt(r.value), r.bound / (2 * std::sqrt(r.value) + 1e-300) +
                                                       4 * std::numeric_limits<F>::epsilon() * std::sqrt(r.value));
      break;
    }
  }
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

// ---- device helpers ----------------------------------------------------------------

template <class F>
F reduce_one(pool::BufferPool& pool, const std::vector<F>& v, uint8_t kind, uint8_t use_shared) {
  auto a = *DeviceArray<F>::from_host(pool, v);
  auto r = red::reduce_segment(pool, a, v.size(), kind, use_shared);
  EXPECT_TRUE(r && r->has_value());
  F out = (*r)->to_host(pool)[0];
  (*r)->release(pool);
  a.release(pool);
  return out;
}

template <class F>
std::vector<F> axis_reduce(pool::BufferPool& pool, const DeviceArray<F>& a, size_t rows, size_t cols, uint8_t op,
                           bool by_rows, uint8_t use_shared = 1) {
  auto r = by_rows ? red::row_reduce(pool, a, rows, cols, op, use_shared)
                   : red::column_reduce(pool, a, rows, cols, op, use_shared);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r || !r->has_value()) return {};
  std::vector<F> out = (*r)->to_host(pool);
  (*r)->release(pool);
  return out;
}

template <class F>
std::vector<F> row_of(const std::vector<F>& m, size_t cols, size_t r) {
  return std::vector<F>(m.begin() + r * cols, m.begin() + (r + 1) * cols);
}
template <class F>
std::vector<F> col_of(const std::vector<F>& m, size_t rows, size_t cols, size_t c) {
  std::vector<F> out(rows);
  for (size_t i = 0; i < rows; ++i) out[i] = m[i * cols + c];
  return out;
}

// Which paths the device can run: shared always, subgroup when present.
std::vector<uint8_t> paths() {
  std::vector<uint8_t> p{1};
  if (capability::plane_supported()) p.push_back(0);
  return p;
}

const char* path_name(uint8_t use_shared) { return use_shared ? "shared" : "subgroup"; }

template <class F>
class ReduceTyped : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!type_available<F>()) GTEST_SKIP() << "device has no float64";
  }
  pool::BufferPool pool{C()};
};
using ElemTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ReduceTyped, ElemTypes);

}  // namespace

// ---- rules -------------------------------------------------------------------------

TEST(ReduceRules, CubeDimFor) {
  const std::pair<size_t, uint32_t> cases[] = {{0, 1},   {1, 1},   {2, 2},   {3, 4},    {100, 128},
                                               {128, 128}, {129, 256}, {255, 256}, {256, 256}, {1000000000, 256}};
  for (auto [n, w] : cases) EXPECT_EQ(red::cube_dim_for(n), w) << n;
}

// ---- the driver on the worked example ----------------------------------------------------

TYPED_TEST(ReduceTyped, ThreeByTwoExample) {
  using F = TypeParam;
  auto& pool = this->pool;
  const std::vector<F> m{1, 2, 3, 4, 5, 6};
  auto a = *DeviceArray<F>::from_host(pool, m);
  EXPECT_EQ(axis_reduce(pool, a, 3, 2, red::kOpMean, true), (std::vector<F>{1.5, 3.5, 5.5}));
  EXPECT_EQ(axis_reduce(pool, a, 3, 2, red::kOpMean, false), (std::vector<F>{3, 4}));
  EXPECT_EQ(axis_reduce(pool, a, 3, 2, red::kOpNorm, false), (std::vector<F>{std::sqrt(F(35)), std::sqrt(F(56))}));
  EXPECT_EQ(axis_reduce(pool, a, 3, 2, red::kOpSumSq, true), (std::vector<F>{5, 25, 61}));
  EXPECT_EQ(axis_reduce(pool, a, 3, 2, red::kOpSum, true), (std::vector<F>{3, 7, 11}));
  EXPECT_EQ(axis_reduce(pool, a, 3, 2, red::kOpMin, false), (std::vector<F>{1, 2}));
  EXPECT_EQ(axis_reduce(pool, a, 3, 2, red::kOpMax, false), (std::vector<F>{5, 6}));
  // A 1 x 1 matrix: the norm is the absolute value.
  const std::vector<F> one{-3};
  auto b = *DeviceArray<F>::from_host(pool, one);
  EXPECT_EQ(axis_reduce(pool, b, 1, 1, red::kOpNorm, true), (std::vector<F>{3}));
}

// ---- every operation over a table of run lengths -----------------------------------------

// Shapes whose rows or columns are runs of 1, 3, 257, 300 and 65,537 values;
// every row and every column is checked against the host, on every path.
TYPED_TEST(ReduceTyped, RowAndColumnOperationsMatchHost) {
  using F = TypeParam;
  auto& pool = this->pool;
  const std::pair<size_t, size_t> shapes[] = {{1, 1}, {3, 1}, {1, 3}, {5, 257}, {300, 4}, {2, 65537}, {65537, 2}};
  for (auto [rows, cols] : shapes) {
    const auto m = make_values<F>(rows * cols, rows * 31 + cols);
    auto a = *DeviceArray<F>::from_host(pool, m);
    for (uint8_t use_shared : paths()) {
      for (uint8_t op = 0; op <= 5; ++op) {
        SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols) + " op " + std::to_string(op) + " " +
                     path_name(use_shared));
        auto by_row = axis_reduce(pool, a, rows, cols, op, true, use_shared);
        ASSERT_EQ(by_row.size(), rows);
        for (size_t r = 0; r < rows; ++r) expect_op(row_of(m, cols, r), op, by_row[r]);
        auto by_col = axis_reduce(pool, a, rows, cols, op, false, use_shared);
        ASSERT_EQ(by_col.size(), cols);
        for (size_t c = 0; c < cols; ++c) expect_op(col_of(m, rows, cols, c), op, by_col[c]);
      }
    }
    a.release(pool);
  }
}

// Each row (column) of the matrix reductions is bit for bit what
// reduce_segment gives on that row (column) alone.
TYPED_TEST(ReduceTyped, MatrixReductionsEqualSegmentReductions) {
  using F = TypeParam;
  auto& pool = this->pool;
  const size_t rows = 7, cols = 300;
  const auto m = make_values<F>(rows * cols, 5);
  auto a = *DeviceArray<F>::from_host(pool, m);
  const uint8_t kinds[] = {red::kKindSum, red::kKindMin, red::kKindMax, red::kKindSumSq};
  const uint8_t ops[] = {red::kOpSum, red::kOpMin, red::kOpMax, red::kOpSumSq};
  for (uint8_t use_shared : paths()) {
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(std::string(path_name(use_shared)) + " kind " + std::to_string(kinds[k]));
      auto by_row = axis_reduce(pool, a, rows, cols, ops[k], true, use_shared);
      for (size_t r = 0; r < rows; ++r)
        EXPECT_TRUE(same_bits(by_row[r], reduce_one(pool, row_of(m, cols, r), kinds[k], use_shared))) << r;
      auto by_col = axis_reduce(pool, a, rows, cols, ops[k], false, use_shared);
      for (size_t c = 0; c < cols; c += 37)
        EXPECT_TRUE(same_bits(by_col[c], reduce_one(pool, col_of(m, rows, cols, c), kinds[k], use_shared))) << c;
    }
  }
}

TYPED_TEST(ReduceTyped, SegmentKindsOverLengths) {
  using F = TypeParam;
  auto& pool = this->pool;
  for (size_t len : {size_t(1), size_t(3), size_t(257), size_t(300), size_t(65537)}) {
    const auto v = make_values<F>(len, len);
    for (uint8_t use_shared : paths()) {
      SCOPED_TRACE(std::to_string(len) + " " + path_name(use_shared));
      expect_op(v, red::kOpSum, reduce_one(pool, v, red::kKindSum, use_shared));
      expect_op(v, red::kOpSumSq, reduce_one(pool, v, red::kKindSumSq, use_shared));
      expect_op(v, red::kOpMin, reduce_one(pool, v, red::kKindMin, use_shared));
      expect_op(v, red::kOpMax, reduce_one(pool, v, red::kKindMax, use_shared));
    }
  }
}

// A multi-pass sum of squares squares the values once, not the partial sums.
TYPED_TEST(ReduceTyped, SumOfSquaresSquaresOnce) {
  using F = TypeParam;
  auto& pool = this->pool;
  for (uint8_t use_shared : paths()) {
    EXPECT_EQ(reduce_one(pool, std::vector<F>(300, F(2)), red::kKindSumSq, use_shared), F(1200));
    EXPECT_EQ(reduce_one(pool, std::vector<F>(65537, F(-3)), red::kKindSumSq, use_shared), F(9 * 65537));
  }
}

// Within one workgroup the shared-memory sum pairs at distance B/2 first:
// ((x0 + x4) + (x2 + x6)) + ((x1 + x5) + (x3 + x7)), rounded in F.
TEST(ReduceKernels, SharedSumPairingOrder) {
  pool::BufferPool pool(C());
  const std::vector<float> x{1e8f, 1, -1e8f, 1, 1, 1, 1, 1};
  const float expected = ((x[0] + x[4]) + (x[2] + x[6])) + ((x[1] + x[5]) + (x[3] + x[7]));
  ASSERT_EQ(expected, 4.0f);  // left to right would give 5
  EXPECT_EQ(reduce_one(pool, x, red::kKindSum, 1), expected);
}

// The shared-memory sums over several passes follow exactly the halving tree
// of each block (rows past the run adding +0), pass after pass: checked bit for
// bit on values of very different magnitudes, where any other order rounds
// differently.
TYPED_TEST(ReduceTyped, SharedSumsFollowTheHalvingTree) {
  using F = TypeParam;
  auto& pool = this->pool;
  auto tree_pass = [](const std::vector<F>& v, bool squares) {
    const uint32_t B = red::cube_dim_for(v.size());
    std::vector<F> out;
    for (size_t g = 0; g * B < v.size(); ++g) {
      std::vector<F> s(B, F(0));
      for (uint32_t t = 0; t < B && g * B + t < v.size(); ++t) {
        const F x = v[g * B + t];
        s[t] = squares ? F(x * x) : x;
      }
      for (uint32_t st = B / 2; st > 0; st /= 2)
        for (uint32_t t = 0; t < st; ++t) s[t] = s[t] + s[t + st];
      out.push_back(s[0]);
    }
    return out;
  };
  for (size_t len : {size_t(8), size_t(300), size_t(65537)}) {
    std::vector<F> v = make_values<F>(len, 3 * len);
    for (size_t i = 0; i < len; ++i) v[i] *= F(std::pow(10.0, double(i % 7) * 1.5));
    for (bool squares : {false, true}) {
      std::vector<F> ref = tree_pass(v, squares);
      while (ref.size() > 1) ref = tree_pass(ref, false);
      const F got = reduce_one(pool, v, squares ? red::kKindSumSq : red::kKindSum, 1);
      EXPECT_TRUE(same_bits(got, ref[0])) << len << (squares ? " squares " : " ") << got << " vs " << ref[0];
    }
  }
}

// ---- folded grids --------------------------------------------------------------------------

// A run longer than 256 x 65,535 values needs more workgroups than one grid
// dimension holds: the pass runs on a folded grid.
TYPED_TEST(ReduceTyped, RunPastTheGridLimit) {
  using F = TypeParam;
  auto& pool = this->pool;
  const size_t len = 16776960 + 40;
  std::vector<F> v(len, F(1));
  v[len - 1] = F(5);
  v[len - 2] = F(-7);
  auto a = *DeviceArray<F>::from_host(pool, v);
  auto run = [&](uint8_t kind) {
    auto r = red::reduce_segment(pool, a, len, kind, 1);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    F out = (*r)->to_host(pool)[0];
    (*r)->release(pool);
    return out;
  };
  EXPECT_EQ(run(red::kKindSum), F(len - 2 + 5 - 7));
  EXPECT_EQ(run(red::kKindMax), F(5));
  EXPECT_EQ(run(red::kKindMin), F(-7));
  a.release(pool);
}

// With the per-dimension limit lowered to 30 workgroups the passes fold
// (430 blocks per run) and the 45 rows or columns go in batches of 30; the
// results are bit for bit those of the unfolded launches.
TYPED_TEST(ReduceTyped, FoldedLaunchesGiveTheSameBits) {
  using F = TypeParam;
  auto& pool = this->pool;
  const size_t rows = 45, cols = 110000, run = 200000;
  const auto m = make_values<F>(rows * cols, 77);
  const std::vector<F> head(m.begin(), m.begin() + run);
  auto a = *DeviceArray<F>::from_host(pool, m);
  for (uint8_t use_shared : paths()) {
    for (uint8_t op : {red::kOpSum, red::kOpMax, red::kOpNorm}) {
      SCOPED_TRACE(std::string(path_name(use_shared)) + " op " + std::to_string(op));
      const uint8_t kind = op == red::kOpMax ? red::kKindMax : red::kKindSum;
      const auto rows_plain = axis_reduce(pool, a, rows, cols, op, true, use_shared);
      const auto cols_plain = axis_reduce(pool, a, cols, rows, op, false, use_shared);
      const F run_plain = reduce_one(pool, head, kind, use_shared);
      abflag::ScopedOverride o(capability::kOverrideMaxWorkgroups, "30");
      EXPECT_EQ(axis_reduce(pool, a, rows, cols, op, true, use_shared), rows_plain);
      EXPECT_EQ(axis_reduce(pool, a, cols, rows, op, false, use_shared), cols_plain);
      EXPECT_EQ(reduce_one(pool, head, kind, use_shared), run_plain);
    }
  }
  a.release(pool);
}

// ---- NaN, signed zeros and infinities ----------------------------------------------------

// A NaN anywhere makes the minimum and the maximum NaN, on both paths, in one
// block and across passes.
TYPED_TEST(ReduceTyped, NanMakesMinimumAndMaximumNan) {
  using F = TypeParam;
  auto& pool = this->pool;
  std::vector<std::vector<F>> cases;
  cases.push_back(cast<F>({1, kNaN, 2, 50, 3, 60, 4, 70}));  // would lose 50, 60, 70 if NaN were skipped
  cases.push_back(cast<F>({1, 2, 3, 4, kNaN, 60, 70, 80}));
  cases.push_back(cast<F>({kNaN, 1, 2}));
  {
    std::vector<F> v(16);
    for (int i = 0; i < 8; ++i) v[i] = F(i + 1);
    v[8] = F(kNaN);
    for (int i = 9; i < 16; ++i) v[i] = F(81 + i);
    cases.push_back(v);
  }
  for (size_t len : {size_t(300), size_t(65537)}) {
    for (size_t at : {size_t(1), size_t(256), len - 1}) {
      auto v = make_values<F>(len, at);
      v[at] = F(kNaN);
      cases.push_back(v);
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    for (uint8_t use_shared : paths()) {
      SCOPED_TRACE("case " + std::to_string(i) + " " + path_name(use_shared));
      EXPECT_TRUE(std::isnan(reduce_one(pool, cases[i], red::kKindMax, use_shared)));
      EXPECT_TRUE(std::isnan(reduce_one(pool, cases[i], red::kKindMin, use_shared)));
      EXPECT_TRUE(std::isnan(reduce_one(pool, cases[i], red::kKindSum, use_shared)));
    }
  }
  // Columns are independent: a NaN in one leaves the others untouched.
  const std::vector<F> m = cast<F>({1, kNaN, 3, 4, 5, 6});
  auto a = *DeviceArray<F>::from_host(pool, m);
  auto mx = axis_reduce(pool, a, 3, 2, red::kOpMax, false);
  EXPECT_EQ(mx[0], F(5));
  EXPECT_TRUE(std::isnan(mx[1]));
  a.release(pool);
}

// Equal values keep the first one (+0 against -0); infinities are ordinary
// ordered values.
TYPED_TEST(ReduceTyped, SignedZerosAndInfinities) {
  using F = TypeParam;
  auto& pool = this->pool;
  struct Case {
    std::vector<F> v;
    uint8_t kind;
    double expected;
  };
  auto long_run = [](size_t first_zero, size_t second_zero, double first_sign) {
    std::vector<F> v(300, F(-1));
    v[first_zero] = F(first_sign * 0.0);
    v[second_zero] = F(-first_sign * 0.0);
    return v;
  };
  std::vector<F> big_neg(300, F(1));
  big_neg[10] = F(-0.0);
  big_neg[280] = F(0.0);
  const std::vector<Case> cases = {
      {cast<F>({0.0, -0.0}), red::kKindMax, 0.0},
      {cast<F>({-0.0, 0.0}), red::kKindMax, -0.0},
      {cast<F>({0.0, -0.0}), red::kKindMin, 0.0},
      {cast<F>({-0.0, 0.0}), red::kKindMin, -0.0},
      // The first zero is the one the block's own pairing would not keep.
      {cast<F>({-1, -0.0, 0.0, -1}), red::kKindMax, -0.0},
      {cast<F>({1, 0.0, -0.0, 1}), red::kKindMin, 0.0},
      // Across blocks and passes.
      {long_run(10, 280, -1), red::kKindMax, -0.0},
      {long_run(10, 280, 1), red::kKindMax, 0.0},
      {big_neg, red::kKindMin, -0.0},
      {cast<F>({3, -kInf, kInf, 2}), red::kKindMin, -kInf},
      {cast<F>({3, -kInf, kInf, 2}), red::kKindMax, kInf},
      {cast<F>({-kInf, -kInf}), red::kKindMax, -kInf},
      {cast<F>({3, -kInf, kInf, 2}), red::kKindSum, kNaN},
      {cast<F>({1, kInf}), red::kKindSum, kInf},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    for (uint8_t use_shared : paths()) {
      SCOPED_TRACE("case " + std::to_string(i) + " " + path_name(use_shared));
      EXPECT_TRUE(same_bits(reduce_one(pool, cases[i].v, cases[i].kind, use_shared), F(cases[i].expected)));
    }
  }
  // A square beyond the range of F is +inf.
  const std::vector<F> huge{std::numeric_limits<F>::max(), F(1)};
  EXPECT_EQ(reduce_one(pool, huge, red::kKindSumSq, 1), F(kInf));
}

// ---- argmax ---------------------------------------------------------------------------------

TYPED_TEST(ReduceTyped, ArgmaxMatchesHost) {
  using F = TypeParam;
  auto& pool = this->pool;
  std::vector<std::pair<std::vector<F>, size_t>> cases = {
      {cast<F>({4}), 0},
      {cast<F>({1, 3, 2}), 1},
      {cast<F>({2, 5, 5, 1}), 1},
      {cast<F>({0.2, 0.5, 0.5}), 1},
      {cast<F>({0, kNaN, 1, 9, 2, 3, 4, 5}), 1},
      {cast<F>({kNaN, 1, 9}), 0},
      {cast<F>({1, 2, 3, 4, 5, kNaN, 7, kNaN}), 5},
      {cast<F>({-1, 0.0, -0.0, -1}), 1},
      {cast<F>({-kInf, -kInf, -5}), 2},
  };
  auto zeros_with = [](size_t len, std::vector<std::pair<size_t, double>> at) {
    std::vector<F> v(len, F(0));
    for (auto [p, x] : at) v[p] = F(x);
    return v;
  };
  cases.push_back({zeros_with(300, {{0, 7}}), 0});                        // the fill of block 1 holds 7
  cases.push_back({zeros_with(300, {{280, 7}}), 280});
  cases.push_back({zeros_with(300, {{256, 7}, {10, 7}}), 10});
  cases.push_back({zeros_with(300, {{10, 7}, {280, kNaN}}), 280});         // NaN in a later block
  cases.push_back({zeros_with(300, {{290, kNaN}, {257, kNaN}}), 257});
  cases.push_back({zeros_with(300, {{0, kNaN}, {3, kNaN}}), 0});
  cases.push_back({zeros_with(65537, {{65536, 3}, {40000, 2}}), 65536});
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    ASSERT_EQ(host_argmax(cases[i].first), cases[i].second);
    auto a = *DeviceArray<F>::from_host(pool, cases[i].first);
    auto r = red::argmax(pool, a, a.len);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, cases[i].second);
    a.release(pool);
  }
  for (size_t len : {size_t(257), size_t(300), size_t(65537)}) {
    const auto v = make_values<F>(len, 9 * len);
    auto a = *DeviceArray<F>::from_host(pool, v);
    EXPECT_EQ(*red::argmax(pool, a, len), host_argmax(v)) << len;
    // Folded grid: 65,537 values take 257 blocks.
    abflag::ScopedOverride o(capability::kOverrideMaxWorkgroups, "20");
    EXPECT_EQ(*red::argmax(pool, a, len), host_argmax(v)) << len;
    a.release(pool);
  }
}

// The kernel reports, per block, the value found at the position it reports:
// for -1, +0, -0, -1 that is +0 at position 1.
TYPED_TEST(ReduceTyped, ArgmaxBlockValueBelongsToItsPosition) {
  using F = TypeParam;
  auto& pool = this->pool;
  const std::vector<F> v = cast<F>({-1, 0.0, -0.0, -1});
  auto a = *DeviceArray<F>::from_host(pool, v);
  auto val = *DeviceArray<F>::empty(pool, 1);
  auto idx = *DeviceArray<uint32_t>::empty(pool, 1);
  ASSERT_TRUE(kr::argmax_shared::launch<F>(C(), {1, 1, 1}, {4, 1, 1}, a.bind(), val.bind(), idx.bind()));
  EXPECT_EQ(idx.to_host(pool)[0], 1u);
  EXPECT_TRUE(same_bits(val.to_host(pool)[0], 0.0));
  // A block past the row's first value: 3 values, B = 4, the fill slot holds
  // input[0] at position 4 and does not win.
  const std::vector<F> w = cast<F>({1, 3, 2});
  auto b = *DeviceArray<F>::from_host(pool, w);
  ASSERT_TRUE(kr::argmax_shared::launch<F>(C(), {1, 1, 1}, {4, 1, 1}, b.bind(), val.bind(), idx.bind()));
  EXPECT_EQ(idx.to_host(pool)[0], 1u);
  EXPECT_EQ(val.to_host(pool)[0], F(3));
}

TEST(ReduceRules, ArgmaxMergeOrder) {
  // Block 1 (of 256) reports NaN at local 3: the first NaN wins over 5.
  EXPECT_EQ(red::argmax_merge<float>(std::vector<float>{5, NAN}, std::vector<uint32_t>{0, 3}, 256), 259u);
  // A fill winner (position B) never beats block 0's equal value.
  EXPECT_EQ(red::argmax_merge<double>(std::vector<double>{7, 7}, std::vector<uint32_t>{0, 256}, 256), 0u);
  EXPECT_EQ(red::argmax_merge<double>(std::vector<double>{1, 7, 7}, std::vector<uint32_t>{0, 5, 2}, 8), 13u);
  EXPECT_EQ(red::argmax_merge<float>(std::vector<float>{NAN, NAN}, std::vector<uint32_t>{4, 0}, 8), 4u);
}

// ---- the kernels launched directly --------------------------------------------------------

// Per-block results of every kernel over runs whose last block is short:
// sums count the missing positions as 0, minimum and maximum fill them with
// input[0] (which cannot change them).
TYPED_TEST(ReduceTyped, KernelsPerBlock) {
  using F = TypeParam;
  auto& pool = this->pool;
  const bool plane = capability::plane_supported();
  const uint32_t W = red::cube_dim_for(std::max<uint32_t>(capability::active_plane_width(), 1));
  struct K {
    const char* name;
    bool plane;
    int op;  // 0 sum, 1 sum of squares, 2 min, 3 max
    decltype(&kr::reduce_sum_shared::launch<F>) launch;
  };
  const K kernels[] = {
      {"reduce_sum_shared", false, 0, &kr::reduce_sum_shared::launch<F>},
      {"reduce_sumsq_shared", false, 1, &kr::reduce_sumsq_shared::launch<F>},
      {"reduce_min_shared", false, 2, &kr::reduce_min_shared::launch<F>},
      {"reduce_max_shared", false, 3, &kr::reduce_max_shared::launch<F>},
      {"reduce_sum_plane", true, 0, &kr::reduce_sum_plane::launch<F>},
      {"reduce_sumsq_plane", true, 1, &kr::reduce_sumsq_plane::launch<F>},
      {"reduce_min_plane", true, 2, &kr::reduce_min_plane::launch<F>},
      {"reduce_max_plane", true, 3, &kr::reduce_max_plane::launch<F>},
  };
  std::vector<std::vector<F>> runs = {cast<F>({-5, -7, -6}), make_values<F>(1, 3), make_values<F>(16, 4),
                                      make_values<F>(300, 5), make_values<F>(1000, 6)};
  {  // a NaN inside the second block
    auto v = make_values<F>(40, 7);
    v[19] = F(kNaN);
    runs.push_back(v);
  }
  for (const K& k : kernels) {
    if (k.plane && !plane) continue;
    for (const auto& v : runs) {
      for (uint32_t B : {red::cube_dim_for(v.size()), 16u, 256u}) {
        if (k.plane) B = std::max(B, W);
        SCOPED_TRACE(std::string(k.name) + " len " + std::to_string(v.size()) + " B " + std::to_string(B));
        const uint32_t G = prims::div_ceil(uint32_t(v.size()), B);
        auto a = *DeviceArray<F>::from_host(pool, v);
        auto out = *DeviceArray<F>::empty(pool, G);
        ASSERT_TRUE(k.launch(C(), {G, 1, 1}, {B, 1, 1}, a.bind(), out.bind()));
        const auto got = out.to_host(pool);
        for (uint32_t g = 0; g < G; ++g) {
          std::vector<F> block(v.begin() + g * B, v.begin() + std::min<size_t>((g + 1) * B, v.size()));
          if (k.op >= 2) {
            if (block.size() < B) block.push_back(v[0]);
            EXPECT_TRUE(same_bits(got[g], host_extreme(block, k.op == 3))) << g;
          } else {
            SumRef r = host_sum(block, k.op == 1);
            if (std::isnan(r.value))
              EXPECT_TRUE(std::isnan(got[g])) << g;
            else
              EXPECT_NEAR(double(got[g]), r.value, r.bound) << g;
          }
        }
        a.release(pool);
        out.release(pool);
      }
    }
  }
}

// The subgroup sum adds neighbouring lanes first and then the subgroup totals
// from +0 in subgroup order.
TEST(ReduceKernels, SubgroupSumOrder) {
  if (!capability::plane_supported()) GTEST_SKIP() << "no subgroup operations";
  const uint32_t W = C().props().subgroup_size;
  if (W < 2 || W > 128 || (W & (W - 1)) != 0) GTEST_SKIP() << "unusual subgroup width";
  pool::BufferPool pool(C());
  const uint32_t B = 2 * W;
  std::vector<float> x(B, 1.0f);
  x[0] = 1e8f;
  x[W / 2] = -1e8f;  // meets x[0] only at the last butterfly step
  x[W] = 3.0f;
  // Butterfly of one subgroup: pairwise halves, same in every lane.
  auto subgroup_total = [&](uint32_t base) {
    std::vector<float> acc(x.begin() + base, x.begin() + base + W);
    for (uint32_t off = 1; off < W; off <<= 1) {
      std::vector<float> next(W);
      for (uint32_t l = 0; l < W; ++l) next[l] = acc[l] + acc[l ^ off];
      acc = next;
    }
    return acc[0];
  };
  const float expected = (0.0f + subgroup_total(0)) + subgroup_total(W);
  auto a = *DeviceArray<float>::from_host(pool, x);
  auto out = *DeviceArray<float>::empty(pool, 1);
  ASSERT_TRUE(kr::reduce_sum_plane::launch<float>(C(), {1, 1, 1}, {B, 1, 1}, a.bind(), out.bind()));
  EXPECT_EQ(out.to_host(pool)[0], expected);
}

// ---- refused shapes and gated paths ---------------------------------------------------------

TYPED_TEST(ReduceTyped, BadShapesAreRefusedBeforeAnyWork) {
  using F = TypeParam;
  auto& pool = this->pool;
  auto a = *DeviceArray<F>::from_host(pool, make_values<F>(6));
  const uint64_t live = pool.live_bytes();
  const uint64_t launches = C().stats().launches;
  struct Shape {
    size_t rows, cols;
  };
  const Shape bad[] = {{0, 6}, {6, 0}, {4, 2}, {1, 7}, {SIZE_MAX / 2 + 1, 2}};
  for (auto s : bad) {
    for (bool by_rows : {true, false}) {
      for (uint8_t use_shared : {uint8_t(1), uint8_t(0)}) {
        auto r = by_rows ? red::row_reduce(pool, a, s.rows, s.cols, red::kOpSum, use_shared)
                         : red::column_reduce(pool, a, s.rows, s.cols, red::kOpSum, use_shared);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), PrimError::Kind::ShapeMismatch);
        EXPECT_EQ(r.error().prim(), "input");
        EXPECT_EQ(r.error().a(), s.rows);
        EXPECT_EQ(r.error().b(), s.cols);
        EXPECT_EQ(r.error().c(), 6u);
      }
    }
  }
  // An empty array whose product matches is still refused.
  DeviceArray<F> empty{a.handle, 0};
  EXPECT_EQ(red::row_reduce(pool, empty, 0, 5, red::kOpSum, 1).error().kind(), PrimError::Kind::ShapeMismatch);
  // reduce_segment: nothing to reduce, or more than the segment holds.
  EXPECT_EQ(red::reduce_segment(pool, a, 0, red::kKindSum, 1).error().kind(), PrimError::Kind::ShapeMismatch);
  EXPECT_EQ(red::reduce_segment(pool, a, 7, red::kKindMax, 1).error().kind(), PrimError::Kind::ShapeMismatch);
  EXPECT_EQ(red::argmax(pool, a, 0).error().kind(), PrimError::Kind::ShapeMismatch);
  EXPECT_EQ(pool.live_bytes(), live);
  EXPECT_EQ(C().stats().launches, launches);
  a.release(pool);
}

// Sizes whose positions do not fit in 32 bits are refused before anything is
// launched (the array's length is only claimed; it is never bound).
TYPED_TEST(ReduceTyped, PositionsPast32BitsAreRefused) {
  using F = TypeParam;
  auto& pool = this->pool;
  auto small = *DeviceArray<F>::from_host(pool, make_values<F>(4));
  const uint64_t launches = C().stats().launches;
  const uint64_t live = pool.live_bytes();
  DeviceArray<F> huge{small.handle, size_t(1) << 32};
  for (bool by_rows : {true, false}) {
    auto r = by_rows ? red::row_reduce(pool, huge, size_t(1) << 16, size_t(1) << 16, red::kOpMean, 1)
                     : red::column_reduce(pool, huge, size_t(1) << 16, size_t(1) << 16, red::kOpMean, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PrimError::Kind::GeometryOverflow);
  }
  EXPECT_EQ(red::reduce_segment(pool, huge, huge.len, red::kKindSum, 1).error().kind(),
            PrimError::Kind::GeometryOverflow);
  EXPECT_EQ(red::argmax(pool, huge, huge.len).error().kind(), PrimError::Kind::GeometryOverflow);
  EXPECT_EQ(C().stats().launches, launches);
  EXPECT_EQ(pool.live_bytes(), live);
  small.release(pool);
}

// A grid that cannot be folded under the device's limit is refused with
// GeometryOverflow, never launched, and leaves no buffer behind.
TYPED_TEST(ReduceTyped, UnfoldableGridIsRefused) {
  using F = TypeParam;
  auto& pool = this->pool;
  const auto v = make_values<F>(300 * 300);
  auto a = *DeviceArray<F>::from_host(pool, v);
  const uint64_t live = pool.live_bytes();
  abflag::ScopedOverride o(capability::kOverrideMaxWorkgroups, "1");
  auto r = red::reduce_segment(pool, a, v.size(), red::kKindSum, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PrimError::Kind::GeometryOverflow);
  auto c = red::column_reduce(pool, a, 300, 300, red::kOpSum, 1);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), PrimError::Kind::GeometryOverflow);
  EXPECT_EQ(pool.live_bytes(), live);
  a.release(pool);
}

namespace {
std::vector<std::pair<std::string, std::string>> g_records;
void record_sink(log::Level, std::string_view target, std::string_view msg) {
  g_records.emplace_back(std::string(target), std::string(msg));
}
}  // namespace

// On a device without subgroup operations the subgroup path gives no result,
// launches nothing and logs one warning; the shared path still computes.
TEST(ReduceDriver, SubgroupPathGatedWithoutSubgroups) {
  pool::BufferPool pool(C());
  const std::vector<float> m{1, 2, 3, 4, 5, 6};
  auto a = *DeviceArray<float>::from_host(pool, m);
  abflag::ScopedOverride hide(capability::kOverrideSubgroup, "0");
  g_records.clear();
  log::Sink old = log::set_sink(&record_sink);
  const uint64_t launches = C().stats().launches;
  const uint64_t live = pool.live_bytes();
  auto r = red::row_reduce(pool, a, 2, 3, red::kOpSum, 0);
  auto c = red::column_reduce(pool, a, 2, 3, red::kOpSum, 0);
  auto s = red::reduce_segment(pool, a, 6, red::kKindSum, 0);
  log::set_sink(old);
  ASSERT_TRUE(r && c && s);
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(c->has_value());
  EXPECT_FALSE(s->has_value());
  EXPECT_EQ(C().stats().launches, launches);
  EXPECT_EQ(pool.live_bytes(), live);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"zorv_prims::reduce", "reduce row plane-path skipped: adapter lacks subgroup support"},
      {"zorv_prims::reduce", "reduce column plane-path skipped: adapter lacks subgroup support"},
      {"zorv_prims::reduce", "reduce plane-path skipped: adapter lacks subgroup support"},
  };
  EXPECT_EQ(g_records, expected);
  EXPECT_EQ(axis_reduce(pool, a, 2, 3, red::kOpSum, true, 1), (std::vector<float>{6, 15}));
  // A bad shape is reported before the gate.
  EXPECT_FALSE(red::row_reduce(pool, a, 3, 3, red::kOpSum, 0));
  a.release(pool);
}

// Every temporary goes back to the pool: after a call only the caller's
// input and the result are live.
TEST(ReduceDriver, TemporariesReturnToThePool) {
  pool::BufferPool pool(C());
  const size_t rows = 70, cols = 65537;
  auto a = *DeviceArray<float>::from_host(pool, make_values<float>(rows * cols));
  for (uint8_t op : {red::kOpMean, red::kOpNorm, red::kOpMin}) {
    for (bool by_rows : {true, false}) {
      const uint64_t live = pool.live_bytes();
      auto r = by_rows ? red::row_reduce(pool, a, rows, cols, op, 1) : red::column_reduce(pool, a, rows, cols, op, 1);
      ASSERT_TRUE(r && r->has_value());
      EXPECT_EQ(pool.live_bytes() - live, (*r)->bytes());
      (*r)->release(pool);
      EXPECT_EQ(pool.live_bytes(), live);
    }
  }
  const uint64_t live = pool.live_bytes();
  auto s = red::reduce_segment(pool, a, a.len, red::kKindSumSq, 1);
  ASSERT_TRUE(s && s->has_value());
  EXPECT_EQ(pool.live_bytes() - live, sizeof(float));
  (*s)->release(pool);
  a.release(pool);
}

// ---- the one-invocation-per-block kernels (CPU devices) ------------------------------------

namespace {

// The halving tree of one block, as its definition: the upper half added to
// the lower half element by element, until one value is left.
template <class F>
F halving_sum(std::vector<F> s) {
  for (size_t h = s.size() / 2; h > 0; h /= 2) {
    for (size_t t = 0; t < h; ++t) s[t] = s[t] + s[t + h];
    s.resize(h);
  }
  return s[0];
}

// A run reduced by the passes of the shared-memory path: blocks of
// cube_dim_for(count) values padded with +0, squares in the first pass only.
template <class F>
F passes_sum(std::vector<F> v, bool squares) {
  for (bool first = true; v.size() > 1 || first; first = false) {
    const size_t b = red::cube_dim_for(v.size());
    std::vector<F> next((v.size() + b - 1) / b);
    for (size_t g = 0; g < next.size(); ++g) {
      std::vector<F> blk(b, F(0));
      for (size_t t = 0; t < b && g * b + t < v.size(); ++t) {
        const F x = v[g * b + t];
        blk[t] = squares && first ? F(x * x) : x;
      }
      next[g] = halving_sum(std::move(blk));
    }
    v = std::move(next);
  }
  return v[0];
}

// Values spread over many orders of magnitude, so that any other order of
// the additions rounds differently.
template <class F>
std::vector<F> wide_range_values(size_t n, uint64_t seed) {
  auto v = make_values<F>(n, seed);
  for (size_t i = 0; i < n; ++i) v[i] *= F(std::pow(10.0, double(i % 7) * 1.5));
  return v;
}

// Runs every operation by rows and by columns on both kernel families.
template <class F>
struct BothKernels {
  std::vector<F> rows[6], cols[6];
};
template <class F>
BothKernels<F> reduce_both(pool::BufferPool& pool, const DeviceArray<F>& a, size_t rows, size_t cols,
                           const char* kernel) {
  abflag::ScopedOverride k("ZORV_REDUCE_KERNEL", std::string(kernel));
  BothKernels<F> out;
  for (uint8_t op = 0; op <= 5; ++op) {
    out.rows[op] = axis_reduce(pool, a, rows, cols, op, true);
    out.cols[op] = axis_reduce(pool, a, rows, cols, op, false);
  }
  return out;
}

bool same_vectors(const auto& x, const auto& y) {
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i)
    if (!same_bits(double(x[i]), double(y[i]))) return false;
  return true;
}

}  // namespace

// Rows and columns of shapes whose widths are and are not multiples of the
// 8-value loads, with partial last elements, several passes (runs of 65,544
// values: 65,544 -> 257 -> 2 -> 1) and single rows or columns: sums and sums
// of squares bit for bit the passes of the halving tree, every operation bit
// for bit the workgroup-tree kernels.
TYPED_TEST(ReduceTyped, BlockKernelsFollowTheHalvingTree) {
  using F = TypeParam;
  auto& pool = this->pool;
  const std::pair<size_t, size_t> shapes[] = {{5, 8},   {300, 24}, {2, 65544}, {65544, 8}, {33, 20},
                                              {1, 1001}, {1001, 1}, {7, 4096},  {257, 40}};
  for (auto [rows, cols] : shapes) {
    SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
    auto m = wide_range_values<F>(rows * cols, rows + 7 * cols);
    // Ties and NaN for minimum and maximum.
    m[0] = F(-0.0);
    if (m.size() > 3 * cols) m[2 * cols] = F(0.0);
    if (cols > 2) m[m.size() - 2] = F(kNaN);
    auto a = *DeviceArray<F>::from_host(pool, m);
    const auto blocks = reduce_both(pool, a, rows, cols, "blocks");
    const auto tree = reduce_both(pool, a, rows, cols, "tree");
    for (uint8_t op = 0; op <= 5; ++op) {
      EXPECT_TRUE(same_vectors(blocks.rows[op], tree.rows[op])) << "rows op " << int(op);
      EXPECT_TRUE(same_vectors(blocks.cols[op], tree.cols[op])) << "columns op " << int(op);
    }
    for (size_t r = 0; r < rows; r += std::max<size_t>(1, rows / 5)) {
      const auto row = row_of(m, cols, r);
      EXPECT_TRUE(same_bits(blocks.rows[red::kOpSum][r], passes_sum(row, false))) << "row " << r;
      EXPECT_TRUE(same_bits(blocks.rows[red::kOpSumSq][r], passes_sum(row, true))) << "row " << r;
    }
    for (size_t c = 0; c < cols; c += std::max<size_t>(1, cols / 5)) {
      const auto col = col_of(m, rows, cols, c);
      EXPECT_TRUE(same_bits(blocks.cols[red::kOpSum][c], passes_sum(col, false))) << "column " << c;
      EXPECT_TRUE(same_bits(blocks.cols[red::kOpSumSq][c], passes_sum(col, true))) << "column " << c;
      EXPECT_TRUE(same_bits(blocks.cols[red::kOpMax][c], host_extreme(col, true))) << "column " << c;
    }
    a.release(pool);
  }
}

// One run read 8 values at a time, with and without a partial last element,
// past 65,536 values and past the per-invocation loop budget (lowered here; the
// block kernels loop at most a few times per invocation), on a folded grid.
TYPED_TEST(ReduceTyped, BlockKernelsOnLongRunsAndFoldedGrids) {
  using F = TypeParam;
  auto& pool = this->pool;
  abflag::ScopedOverride k("ZORV_REDUCE_KERNEL", std::string("blocks"));
  for (size_t len : {size_t(65544), size_t(65545), size_t(200003)}) {
    const auto v = wide_range_values<F>(len, len);
    const F sum = reduce_one(pool, v, red::kKindSum, 1);
    const F sumsq = reduce_one(pool, v, red::kKindSumSq, 1);
    EXPECT_TRUE(same_bits(sum, passes_sum(v, false))) << len;
    EXPECT_TRUE(same_bits(sumsq, passes_sum(v, true))) << len;
    abflag::ScopedOverride g(capability::kOverrideMaxWorkgroups, "30");
    abflag::ScopedOverride b(capability::kOverrideLoopBudget, "64");
    EXPECT_TRUE(same_bits(reduce_one(pool, v, red::kKindSum, 1), sum)) << len;
    EXPECT_TRUE(same_bits(reduce_one(pool, v, red::kKindSumSq, 1), sumsq)) << len;
    EXPECT_EQ(reduce_one(pool, v, red::kKindMin, 1), host_extreme(v, false)) << len;
  }
  // Matrices on a folded grid: 3,000 x 640 (rows of 640 values in 8-value
  // loads; 80 column groups of 8) give the unfolded bits.
  const size_t rows = 3000, cols = 640;
  const auto m = wide_range_values<F>(rows * cols, 11);
  auto a = *DeviceArray<F>::from_host(pool, m);
  const auto plain = reduce_both(pool, a, rows, cols, "blocks");
  abflag::ScopedOverride g(capability::kOverrideMaxWorkgroups, "30");
  const auto folded = reduce_both(pool, a, rows, cols, "blocks");
  for (uint8_t op = 0; op <= 5; ++op) {
    EXPECT_TRUE(same_vectors(plain.rows[op], folded.rows[op])) << int(op);
    EXPECT_TRUE(same_vectors(plain.cols[op], folded.cols[op])) << int(op);
  }
  a.release(pool);
}

// Passes cut into launches of a few runs or blocks each by a lowered launch
// budget: every operation along and across the runs, the paired sums and a
// single long run keep the bits of one launch per pass.
TYPED_TEST(ReduceTyped, BlockKernelsInLaunchBlocksKeepTheBits) {
  using F = TypeParam;
  auto& pool = this->pool;
  abflag::ScopedOverride k("ZORV_REDUCE_KERNEL", std::string("blocks"));
  const std::pair<size_t, size_t> shapes[] = {{300, 24}, {65544, 8}, {33, 20}, {1001, 1}, {1, 1001}, {257, 40}};
  for (auto [rows, cols] : shapes) {
    SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
    auto m = wide_range_values<F>(rows * cols, rows + 5 * cols);
    m[0] = F(-0.0);
    if (m.size() > 3) m[m.size() - 3] = F(kNaN);
    auto a = *DeviceArray<F>::from_host(pool, m);
    auto pairs = [&] {
      auto both = red::column_sums_and_squares<F>(pool, a, rows, cols);
      EXPECT_TRUE(both) << both.error().message();
      std::vector<F> out = both->first.to_host(pool), sq = both->second.to_host(pool);
      both->first.release(pool);
      both->second.release(pool);
      out.insert(out.end(), sq.begin(), sq.end());
      return out;
    };
    const auto whole = reduce_both(pool, a, rows, cols, "blocks");
    const auto whole_pairs = pairs();
    abflag::ScopedOverride cap(kOverrideLaunchWork, "500");
    const uint64_t before = C().stats().launches;
    const auto cut = reduce_both(pool, a, rows, cols, "blocks");
    EXPECT_GT(C().stats().launches - before, 12u);
    for (uint8_t op = 0; op <= 5; ++op) {
      EXPECT_TRUE(same_vectors(cut.rows[op], whole.rows[op])) << "rows op " << int(op);
      EXPECT_TRUE(same_vectors(cut.cols[op], whole.cols[op])) << "columns op " << int(op);
    }
    EXPECT_TRUE(same_vectors(pairs(), whole_pairs));
    a.release(pool);
  }
  const auto v = wide_range_values<F>(200003, 3);
  const F sum = reduce_one(pool, v, red::kKindSum, 1);
  abflag::ScopedOverride cap(kOverrideLaunchWork, "500");
  EXPECT_TRUE(same_bits(reduce_one(pool, v, red::kKindSum, 1), sum));
  EXPECT_TRUE(same_bits(reduce_one(pool, v, red::kKindSum, 1), passes_sum(v, false)));
}

// Column sums and sums of squares formed from one read give bit for bit the
// two separate column reductions, on both kernel families: aligned and
// unaligned widths, one and several passes (65,544 rows: 3 passes), single
// rows and columns, ±0, infinities and NaN, and on a folded grid.
TYPED_TEST(ReduceTyped, ColumnSumsAndSquaresMatchTheSeparateReductions) {
  using F = TypeParam;
  auto& pool = this->pool;
  const std::pair<size_t, size_t> shapes[] = {{5, 8},   {300, 24},  {65544, 8}, {33, 20},
                                              {1001, 1}, {1, 1001}, {257, 40},  {3000, 13}};
  for (const char* kernel : {"blocks", "tree"})
    for (auto [rows, cols] : shapes) {
      SCOPED_TRACE(std::string(kernel) + " " + std::to_string(rows) + "x" + std::to_string(cols));
      abflag::ScopedOverride k("ZORV_REDUCE_KERNEL", std::string(kernel));
      auto m = wide_range_values<F>(rows * cols, rows + 3 * cols);
      m[0] = F(-0.0);
      if (m.size() > 2 * cols + 1) m[2 * cols + 1] = F(kNaN);
      if (m.size() > 3) m[m.size() - 3] = std::numeric_limits<F>::infinity();
      auto a = *DeviceArray<F>::from_host(pool, m);
      auto check = [&] {
        auto both = red::column_sums_and_squares<F>(pool, a, rows, cols);
        ASSERT_TRUE(both) << both.error().message();
        const auto sums = both->first.to_host(pool), squares = both->second.to_host(pool);
        both->first.release(pool);
        both->second.release(pool);
        EXPECT_TRUE(same_vectors(sums, axis_reduce(pool, a, rows, cols, red::kOpSum, false)));
        EXPECT_TRUE(same_vectors(squares, axis_reduce(pool, a, rows, cols, red::kOpSumSq, false)));
      };
      check();
      {
        abflag::ScopedOverride g(capability::kOverrideMaxWorkgroups, "30");
        check();
      }
      a.release(pool);
    }
  auto a = *DeviceArray<F>::from_host(pool, std::vector<F>(12, F(1)));
  EXPECT_FALSE(red::column_sums_and_squares<F>(pool, a, 5, 2));  // 5 x 2 is not 12 values
  a.release(pool);
}
