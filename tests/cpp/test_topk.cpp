// Per-row k-smallest selection: every kernel and the driver against a host
// stable selection in the same order (ascending value, -0 == +0, equal values
// by column, NaN after every number, NaNs by column).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <tuple>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "device/runtime.hpp"
#include "kernels/elementwise.hpp"
#include "prims/topk.hpp"
#include "kernels/topk.hpp"
#include "test_util.hpp"

namespace {

using zorv_device::abflag::ScopedOverride;
using zorv_device::device_array::DeviceArray;
using zorv_device::pool::BufferPool;
using zorv_device::runtime::Dim3;
namespace tk = zorv_kernels::topk;
namespace drv = zorv_prims::topk;

// Strict order shared by the host references in these tests. With a NaN on either side, a comes
// first only if b is a NaN and a is a number or the lower-column NaN. Otherwise the column decides
// whenever a == b, which includes -0 against +0. Two different columns are never equivalent, so
// each row has exactly one correct selection and the tests can compare indices exactly.
template <class F>
bool host_precedes(F a, uint32_t ia, F b, uint32_t ib) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(b) && (!std::isnan(a) || ia < ib);
  return a < b || (a == b && ia < ib);
}

// Result of a selection, row by row: entry r * k + j of both vectors is the j-th smallest element
// of row r and its column. The two vectors grow together and have equal length.
template <class F>
struct Sel {
  std::vector<F> val;
  std::vector<uint32_t> idx;
};

// Row-wise stable selection on the host.
template <class F>
Sel<F> host_select(const std::vector<F>& d, size_t rows, size_t cols, size_t k) {
  Sel<F> s;
  // Columns are sorted rather than values, so the position of each selected value survives the
  // sort. For the row {5, 3, 5, 3} the order becomes 1, 3, 0, 2, and k = 2 yields the values 3, 3
  // with indices 1, 3.
  std::vector<uint32_t> order(cols);
  for (size_t r = 0; r < rows; ++r) {
    std::iota(order.begin(), order.end(), 0u);
    const F* row = d.data() + r * cols;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return host_precedes(row[a], a, row[b], b);
    });
    // Needs k <= cols, since order holds only cols entries and is read without a check. Callers
    // keep to this through ks_for, a skip, or fixed values.
    for (size_t j = 0; j < k; ++j) {
      s.val.push_back(row[order[j]]);
      s.idx.push_back(order[j]);
    }
  }
  return s;
}

// Bitwise-faithful comparison: NaN matches NaN, -0 only -0.
template <class F>
void expect_same(const Sel<F>& want, const std::vector<F>& val, const std::vector<uint32_t>& idx,
                 const std::string& what) {
  // The lengths are compared first because the loop below indexes both sides with the same i. A
  // fatal assertion returns from this helper only, so the calling test goes on to its next case;
  // `what` names the case that failed.
  ASSERT_EQ(val.size(), want.val.size()) << what;
  ASSERT_EQ(idx.size(), want.idx.size()) << what;
  for (size_t i = 0; i < val.size(); ++i) {
    ASSERT_EQ(idx[i], want.idx[i]) << what << " at " << i;
    // A NaN compares unequal to itself, so ASSERT_EQ would reject a correct result here. Sign and
    // payload of the NaN are left out of the comparison; its column has already been matched
    // above.
    if (std::isnan(want.val[i])) {
      ASSERT_TRUE(std::isnan(val[i])) << what << " at " << i;
    } else {
      ASSERT_EQ(val[i], want.val[i]) << what << " at " << i;
      // The equality above accepts -0 for +0. Checking the sign as well shows that the value was
      // copied from the selected column and not from another zero in the row.
      ASSERT_EQ(std::signbit(val[i]), std::signbit(want.val[i])) << what << " at " << i;
    }
  }
}

// One named input matrix. data is row-major and must hold rows * cols elements, since host_select
// reads row r from offset r * cols.
template <class F>
struct Case {
  const char* name;
  size_t rows, cols;
  std::vector<F> data;
};

// Rows full of ties, signed zeros, infinities and NaNs.
template <class F>
std::vector<Case<F>> special_cases() {
  const F inf = std::numeric_limits<F>::infinity();
  const F nan = std::numeric_limits<F>::quiet_NaN();
  std::vector<Case<F>> cs;
  // Both values occur twice, so equal values take neighbouring ranks: the full order is columns 1,
  // 3, 0, 2. Selecting one element at a time must then move on to the next column of the same
  // value without repeating or skipping one.
  cs.push_back({"pass-boundary duplicates", 1, 4, {5, 3, 5, 3}});
  cs.push_back({"all equal", 2, 9, std::vector<F>(18, F(2))});
  // The expected order is columns 5, 0, 1, 3, 4, 2. The four zeros keep their column order
  // although their signs are +, -, -, +, so an order that put -0 before +0 would fail.
  cs.push_back({"signed zeros", 1, 6, {F(0), F(-0.0), F(1), F(-0.0), F(0), F(-1)}});
  cs.push_back({"infinities", 1, 7, {inf, F(1), -inf, inf, F(-3), -inf, F(0)}});
  cs.push_back({"nan first", 1, 6, {nan, F(4), F(2), nan, F(-1), F(3)}});
  // Row 0 holds seven numbers and row 1 only four. A k of 7 therefore just exhausts the numbers of
  // row 0 and already takes three NaNs, by column, from row 1.
  cs.push_back({"nan scattered", 2, 10,
                {F(3), nan, F(1), inf, nan, F(-2), F(1), nan, -inf, F(0), nan, nan, nan, F(5), nan, F(5), nan, F(-5),
                 inf, nan}});
  cs.push_back({"all nan", 1, 5, std::vector<F>(5, nan)});
  // With a single column the answer is that column whatever it holds, so the middle row has to
  // return NaN with index 0.
  cs.push_back({"one column", 3, 1, {F(7), nan, -inf}});
  std::vector<F> ties(3 * 300);
  // 7919 leaves remainder 4 modulo 5, so the values run 0, 4, 3, 2, 1 and repeat. Each row of 300
  // has 60 copies of every value, spread over the whole row, and k = 32 is filled by zeros alone.
  for (size_t i = 0; i < ties.size(); ++i) ties[i] = F((i * 7919) % 5);
  cs.push_back({"ties past 256 columns", 3, 300, ties});
  auto noise = zorv_test::noise<F>(4 * 1000, 11);
  for (size_t i = 0; i < noise.size(); i += 37) noise[i] = nan;
  cs.push_back({"noise with nans", 4, 1000, noise});
  cs.push_back({"noise 100 cols", 5, 100, zorv_test::noise<F>(500, 3)});
  return cs;
}

// Values of k to try for a row length and a kernel limit, ascending and without repeats. For 300
// columns and a limit of 32 this gives 1, 2, 7, 32; for one column the list {1, 2, 1, 1} shrinks
// to just 1.
std::vector<size_t> ks_for(size_t cols, size_t kmax) {
  std::vector<size_t> ks = {1, 2, std::min<size_t>(cols, 7), std::min(cols, kmax)};
  ks.erase(std::remove_if(ks.begin(), ks.end(), [&](size_t k) { return k > cols || k > kmax; }), ks.end());
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  std::sort(ks.begin(), ks.end());
  ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
  return ks;
}

enum class K { Onepass, Indexed, Serial, Shared };
const char* kname(K k) {
  switch (k) {
    case K::Onepass: return "onepass";
    case K::Indexed: return "indexed";
    case K::Serial: return "serial";
    case K::Shared: return "shared";
  }
  return "?";
}

// Carried index of candidate column c in the indexed tests: deliberately not
// monotone in c and with repeats, so that only the column can decide ties.
uint32_t carried(uint32_t c) { return 1000u - (c % 7u) * 10u; }

// Launches one kernel directly with workgroup size p over all rows; the
// multi-pass kernels as the driver plans them, so that no invocation passes
// the device's loop budget.
template <class F>
std::pair<std::vector<F>, std::vector<uint32_t>> run_kernel(K kind, const std::vector<F>& d, size_t rows,
                                                            size_t cols, size_t k, uint32_t p) {
  BufferPool pool(zorv_test::client());
  auto& c = pool.client();
  auto dist = DeviceArray<F>::from_host(pool, d).value();
  auto ov = DeviceArray<F>::empty(pool, rows * k).value();
  auto oi = DeviceArray<uint32_t>::empty(pool, rows * k).value();
  // Zero rows still give one workgroup, so the grid is not empty.
  Dim3 count{uint32_t(std::max<size_t>(rows, 1)), 1, 1};
  Dim3 size{p, 1, 1};
  const uint32_t r = uint32_t(rows), cc = uint32_t(cols), kk = uint32_t(k);
  // The plan depends on the number of invocations that share a row, hence 1 for the serial kernel
  // and p for the shared one. It is computed for every kind, but only the two multi-pass cases
  // walk through it.
  auto plan = drv::multipass_plan(cc, kk, kind == K::Serial ? 1 : p, zorv_device::capability::loop_budget());
  switch (kind) {
    case K::Onepass:
      EXPECT_TRUE(tk::select_k_onepass::launch<F>(c, count, size, dist.bind(), ov.bind(), oi.bind(), r, cc, kk));
      break;
    case K::Indexed: {
      std::vector<uint32_t> ci(d.size());
      // The index array has the shape of the values, one carried index per element, and i % cols
      // recovers the column. Columns 3 and 10 both carry 970, so ordering ties by the carried
      // index could not tell them apart.
      for (size_t i = 0; i < ci.size(); ++i) ci[i] = carried(uint32_t(i % cols));
      auto cidx = DeviceArray<uint32_t>::from_host(pool, ci).value();
      EXPECT_TRUE(tk::select_k_onepass_indexed::launch<F>(c, count, size, dist.bind(), cidx.bind(), ov.bind(),
                                                          oi.bind(), r, cc, kk));
      cidx.release(pool);
      break;
    }
    case K::Serial:
      // The launches run in plan order, and each gets the same two output arrays, so what one
      // launch leaves there is available to the next. A plan may cut k passes into several
      // launches, or one pass into column ranges.
      for (const auto& pr : plan)
        EXPECT_TRUE(tk::select_k::launch<F>(c, count, {1, 1, 1}, dist.bind(), ov.bind(), oi.bind(), r, cc, kk, pr));
      break;
    case K::Shared:
      for (const auto& pr : plan)
        EXPECT_TRUE(tk::select_k_shared::launch<F>(c, count, size, dist.bind(), ov.bind(), oi.bind(), r, cc, kk, pr));
      break;
  }
  // The results are copied to the host before the arrays go back to the pool.
  auto out = std::pair{ov.to_host(pool), oi.to_host(pool)};
  dist.release(pool);
  ov.release(pool);
  oi.release(pool);
  return out;
}

template <class F>
class TopkKernels : public ::testing::Test {};
using ElemTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(TopkKernels, ElemTypes);

// Every kernel, every case, several k (1 up to the row length) and several
// workgroup sizes (the result must not depend on the workgroup size, also
// with threads that own no column).
TYPED_TEST(TopkKernels, MatchHostSelection) {
  using F = TypeParam;
  for (const auto& cs : special_cases<F>()) {
    for (K kind : {K::Onepass, K::Indexed, K::Serial, K::Shared}) {
      // The one-pass kernels are tried only up to k = 32, the same limit at which the driver turns
      // to a multi-pass kernel. The multi-pass kernels go up to the full row length.
      const size_t kmax = (kind == K::Onepass || kind == K::Indexed) ? 32 : cs.cols;
      for (size_t k : ks_for(cs.cols, kmax)) {
        Sel<F> want = host_select(cs.data, cs.rows, cs.cols, k);
        // The host selects by column first, and only then are the columns replaced by their
        // carried indices. Mapping them earlier would let the repeated carried indices influence
        // the expected order.
        if (kind == K::Indexed)
          for (auto& i : want.idx) i = carried(i);
        std::vector<uint32_t> ps = {1};
        if (kind != K::Serial) {
          // Sizes tried are 1, the driver's own choice for this row length, and 256. For the
          // four-column case, 256 leaves 252 invocations without a column; for 300 columns the
          // driver's choice is itself 256.
          ps.push_back(uint32_t(drv::launch_dims_rows_parallel(1, cs.cols).size.x));
          ps.push_back(256);
        }
        for (uint32_t p : ps) {
          auto [v, i] = run_kernel<F>(kind, cs.data, cs.rows, cs.cols, k, p);
          expect_same(want, v, i,
                      std::string(cs.name) + " " + kname(kind) + " k=" + std::to_string(k) + " p=" + std::to_string(p));
        }
      }
    }
  }
}

// A NaN never displaces a smaller number: the numbers of a row come first,
// whatever the kernel and wherever the NaNs stand.
TYPED_TEST(TopkKernels, NanNeverDisplacesNumbers) {
  using F = TypeParam;
  const F nan = std::numeric_limits<F>::quiet_NaN();
  // The row has exactly as many numbers as k = 4, and a NaN stands before each of them. A single
  // NaN taking a place would push a number out. Only values are compared, so the carried indices
  // of the indexed kernel do not matter here.
  std::vector<F> d = {nan, F(9), nan, F(4), nan, F(1), nan, F(6)};
  for (K kind : {K::Onepass, K::Indexed, K::Serial, K::Shared}) {
    auto [v, i] = run_kernel<F>(kind, d, 1, 8, 4, kind == K::Serial ? 1 : 8);
    EXPECT_EQ(std::vector<F>(v.begin(), v.end()), (std::vector<F>{1, 4, 6, 9})) << kname(kind);
  }
}

// Workgroups past `rows` write nothing, and rows = 0 runs one idle workgroup.
TYPED_TEST(TopkKernels, RowGuard) {
  using F = TypeParam;
  BufferPool pool(zorv_test::client());
  auto& c = pool.client();
  std::vector<F> d = {3, 1, 2, 9, 8, 7};
  auto dist = DeviceArray<F>::from_host(pool, d).value();
  // The values and the index 77 cannot come from this input: it has no negative element, and its
  // rows have only three columns. Any slot that still holds them was not overwritten with a
  // selection.
  const F sentinel = F(-42);
  for (K kind : {K::Onepass, K::Serial, K::Shared}) {
    for (uint32_t rows : {0u, 1u}) {
      // Four slots are room for two rows of k = 2. The arrays are filled afresh for each kernel
      // and row count, so a write by an earlier launch cannot be mistaken for one by the current
      // launch.
      auto ov = DeviceArray<F>::from_host(pool, std::vector<F>(4, sentinel)).value();
      auto oi = DeviceArray<uint32_t>::from_host(pool, std::vector<uint32_t>(4, 77u)).value();
      Dim3 count{3, 1, 1};  // more workgroups than rows
      // The full range for this input in a single launch: both passes for k = 2, over columns 0 to
      // 3 with the end excluded.
      tk::PassRange all{0, 2, 0, 3};
      if (kind == K::Onepass)
        ASSERT_TRUE(tk::select_k_onepass::launch<F>(c, count, {2, 1, 1}, dist.bind(), ov.bind(), oi.bind(), rows, 3, 2));
      if (kind == K::Serial)
        ASSERT_TRUE(tk::select_k::launch<F>(c, count, {1, 1, 1}, dist.bind(), ov.bind(), oi.bind(), rows, 3, 2, all));
      if (kind == K::Shared)
        ASSERT_TRUE(
            tk::select_k_shared::launch<F>(c, count, {2, 1, 1}, dist.bind(), ov.bind(), oi.bind(), rows, 3, 2, all));
      auto v = ov.to_host(pool);
      auto i = oi.to_host(pool);
      if (rows == 1) {
        EXPECT_EQ(v[0], F(1));
        EXPECT_EQ(v[1], F(2));
        EXPECT_EQ(i[0], 1u);
        EXPECT_EQ(i[1], 2u);
      }
      // Slots from rows * 2 on belong to no valid row: all four when rows is 0, the last two when
      // it is 1. The input does hold a second row {9, 8, 7}, so a missing row check would show up
      // as its values here.
      for (size_t j = rows * 2; j < 4; ++j) {
        EXPECT_EQ(v[j], sentinel) << kname(kind);
        EXPECT_EQ(i[j], 77u) << kname(kind);
      }
      ov.release(pool);
      oi.release(pool);
    }
  }
  dist.release(pool);
}

// The indexed merge of per-strip candidate blocks (each strip's k first pairs
// of its reference rows, in order, strips over ascending reference rows) gives
// what one-pass selection over the whole row gives, ties included.
TYPED_TEST(TopkKernels, StripMergeMatchesOnepass) {
  using F = TypeParam;
  const size_t rows = 6, strips = 5, strip_len = 64, k = 16, n = strips * strip_len;
  auto d = zorv_test::noise<F>(rows * n, 21, 0.0, 1.0);
  // Flooring every third value to a multiple of 0.25 leaves few distinct values among them, so
  // equal values turn up in different strips and the merge has to order them across strip borders.
  for (size_t i = 0; i < d.size(); i += 3) d[i] = F(std::floor(double(d[i]) * 4.0) / 4.0);  // many ties
  Sel<F> whole = host_select(d, rows, n, k);
  // The one-pass result over whole rows is checked first, so that the merge below is compared with
  // a reference which both the host and the kernel agree on.
  auto [ov1, oi1] = run_kernel<F>(K::Onepass, d, rows, n, k, 256);
  expect_same(whole, ov1, oi1, "onepass over whole rows");

  std::vector<F> cv;
  std::vector<uint32_t> ci;
  for (size_t r = 0; r < rows; ++r)
    for (size_t s = 0; s < strips; ++s) {
      std::vector<F> strip(d.begin() + r * n + s * strip_len, d.begin() + r * n + (s + 1) * strip_len);
      // Keeping k candidates per strip loses nothing: an element of the row's k smallest has fewer
      // than k elements before it in the row, and so also in its own strip.
      Sel<F> part = host_select(strip, 1, strip_len, k);
      for (size_t j = 0; j < k; ++j) {
        cv.push_back(part.val[j]);
        // The selection over one strip counts columns from the strip's start, so the offset is
        // added back. Local column 5 of strip 2 is column 2 * 64 + 5 = 133 of the row.
        ci.push_back(uint32_t(s * strip_len + part.idx[j]));
      }
    }
  BufferPool pool(zorv_test::client());
  auto a = DeviceArray<F>::from_host(pool, cv).value();
  auto b = DeviceArray<uint32_t>::from_host(pool, ci).value();
  auto ov = DeviceArray<F>::empty(pool, rows * k).value();
  auto oi = DeviceArray<uint32_t>::empty(pool, rows * k).value();
  // A merged row has 5 * 16 = 80 candidates instead of 320 columns. Equal values stand in it in
  // ascending order of their original column, so breaking ties by candidate position gives the
  // same result as breaking them by column.
  const uint32_t cols = uint32_t(strips * k);
  auto dims = drv::launch_dims_rows_parallel(uint32_t(rows), cols);
  ASSERT_TRUE(tk::select_k_onepass_indexed::launch<F>(pool.client(), dims.count, dims.size, a.bind(), b.bind(),
                                                      ov.bind(), oi.bind(), uint32_t(rows), cols, uint32_t(k)));
  expect_same(whole, ov.to_host(pool), oi.to_host(pool), "strip merge");
  // Two loops, because the value arrays and the index arrays have different types and cannot share
  // one pointer list.
  for (auto* x : {&a, &ov}) x->release(pool);
  for (auto* x : {&b, &oi}) x->release(pool);
}

// ---- driver ------------------------------------------------------------------

template <class F>
class TopkDriver : public ::testing::Test {};
TYPED_TEST_SUITE(TopkDriver, ElemTypes);

// One setting of the driver's two switches. An empty optional leaves a switch without an override
// value; otherwise the text is what the driver reads. The driver tests run through all four
// combinations, since the result must not depend on them.
struct SwitchSet {
  const char* name;
  std::optional<std::string> serial, multipass;
};
const SwitchSet kSwitchSets[] = {
    {"default", std::nullopt, std::nullopt},
    {"serial", "1", std::nullopt},
    {"multipass", std::nullopt, "1"},
    {"both", "1", "1"},
};

// Runs the driver once and compares with the host selection. The last argument of top_k is false,
// so the values come back unchanged and can be compared to the bit. The switches and budgets in
// force are those the caller has overridden.
template <class F>
void check_driver(const std::vector<F>& d, size_t rows, size_t cols, size_t k, const std::string& what) {
  BufferPool pool(zorv_test::client());
  auto dist = DeviceArray<F>::from_host(pool, d).value();
  auto res = drv::top_k<F>(pool, dist, rows, cols, k, false);
  ASSERT_TRUE(res) << what << ": " << res.error().message();
  auto& [v, i] = *res;
  expect_same(host_select(d, rows, cols, k), v.to_host(pool), i.to_host(pool), what);
  v.release(pool);
  i.release(pool);
  dist.release(pool);
}

// Each switch setting, both sides of k = 32, against the host.
TYPED_TEST(TopkDriver, EverySwitchMatchesHost) {
  using F = TypeParam;
  const F nan = std::numeric_limits<F>::quiet_NaN();
  auto d = zorv_test::noise<F>(3 * 200, 5);
  for (size_t i = 0; i < d.size(); i += 13) d[i] = F(0.5);
  // The NaNs are written after the 0.5 ties and win where both patterns meet, for example at
  // element 169.
  for (size_t i = 5; i < d.size(); i += 41) d[i] = nan;
  for (const auto& sw : kSwitchSets) {
    // Both overrides last until the end of the loop body, so every setting starts without those of
    // the one before.
    ScopedOverride s1(drv::kSwitchSerial, sw.serial);
    ScopedOverride s2(drv::kSwitchMultipass, sw.multipass);
    for (size_t k : {1, 5, 32, 33, 200}) check_driver(d, 3, 200, k, std::string(sw.name) + " k=" + std::to_string(k));
  }
}

TEST(TopkDriverChoice, SwitchesAndK) {
  struct Row {
    std::optional<std::string> serial, multipass;
    size_t k;
    drv::Kernel want;
  };
  // A switch counts as on only for the exact text "1": "true", "yes", "01" and "1 " with a
  // trailing space leave the default choice. With both switches on, serial wins. Without them k
  // alone decides, 32 being the last value for the one-pass kernel.
  const Row table[] = {
      {std::nullopt, std::nullopt, 32, drv::Kernel::Onepass},
      {std::nullopt, std::nullopt, 33, drv::Kernel::Shared},
      {std::nullopt, "1", 5, drv::Kernel::Shared},
      {"1", std::nullopt, 5, drv::Kernel::Serial},
      {"1", std::nullopt, 40, drv::Kernel::Serial},
      {"1", "1", 5, drv::Kernel::Serial},
      {"true", "yes", 5, drv::Kernel::Onepass},
      {"01", "1 ", 5, drv::Kernel::Onepass},
      {"", "0", 5, drv::Kernel::Onepass},
  };
  for (const auto& row : table) {
    ScopedOverride s1(drv::kSwitchSerial, row.serial);
    ScopedOverride s2(drv::kSwitchMultipass, row.multipass);
    // Rows of 100 columns are short enough that the row-strip kernel does not come into play, so
    // the same table holds on every kind of device.
    EXPECT_EQ(drv::choose_kernel(100, row.k), row.want)
        << row.serial.value_or("-") << "/" << row.multipass.value_or("-") << " k=" << row.k;
  }
}

TEST(TopkDriverChoice, Geometry) {
  // The expected size is the largest power of two not above the row length, at least 1 and at most
  // 256: 255 columns give 128, 256 give 256, and 300 stay at 256. Zero columns still give a size
  // of 1.
  for (auto [cols, p] : std::vector<std::pair<size_t, uint32_t>>{
           {0, 1}, {1, 1}, {2, 2}, {3, 2}, {5, 4}, {100, 64}, {200, 128}, {255, 128}, {256, 256}, {300, 256}}) {
    auto d = drv::launch_dims_rows_parallel(0, cols);
    EXPECT_EQ(d.size.x, p) << cols;
    // The row count passed in is 0, so this also shows that an empty input keeps one workgroup.
    EXPECT_EQ(d.count.x, 1u);
  }
  // The serial geometry gives each row a workgroup of its own with a single invocation.
  EXPECT_EQ(drv::launch_dims_rows(7).count.x, 7u);
  EXPECT_EQ(drv::launch_dims_rows(7).size.x, 1u);
}

// Plans cover every pass exactly once, in order, and every column of a split
// pass exactly once; each launch stays inside the budget.
TEST(TopkDriverChoice, MultipassPlansCoverPassesWithinBudget) {
  for (uint64_t budget : {65535ull, 300ull, 40ull}) {
    for (auto [cols, k, p] : std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>{
             {100, 100, 1}, {70000, 3, 1}, {1000, 200, 1}, {5000, 40, 256}, {1, 1, 1}, {300, 33, 256}}) {
      auto plan = drv::multipass_plan(cols, k, p, budget);
      // pass and col are where the next launch has to begin. Comparing every launch with them
      // rules out gaps, overlaps and reordering at once.
      uint32_t pass = 0, col = 0;
      for (const auto& pr : plan) {
        ASSERT_EQ(pr.pass_begin, pass);
        ASSERT_EQ(pr.col_begin, col);
        ASSERT_LT(pr.col_begin, pr.col_end);
        ASSERT_LT(pr.pass_begin, pr.pass_end);
        // A launch that sees only part of the columns may serve just one pass. The next pass
        // depends on the outcome of this one over the whole row, which is known only after the
        // last column range.
        if (pr.col_begin > 0 || pr.col_end < cols) ASSERT_EQ(pr.pass_end, pr.pass_begin + 1);
        // Iterations of one pass: the columns per invocation rounded up, plus log2(p) and 2 more;
        // countr_zero gives the logarithm because the p values used are powers of two. For 5000
        // columns and p = 256 this is 20 + 8 + 2 = 30, so a budget of 300 allows ten passes in a
        // launch.
        const uint64_t per_pass = (pr.col_end - pr.col_begin + p - 1) / p + std::countr_zero(p) + 2;
        if (budget >= 300) ASSERT_LE((pr.pass_end - pr.pass_begin) * per_pass, budget);
        // The pass counter moves on only when a launch reaches the last column. A plan that
        // stopped in the middle of a pass would therefore end below k and fail the check after the
        // loop.
        if (pr.col_end == cols) {
          pass = pr.pass_end;
          col = 0;
        } else {
          col = pr.col_end;
        }
      }
      EXPECT_EQ(pass, k);
    }
  }
}

// Split launches (passes over several launches, passes split over column
// chunks) give the same result: the budget is lowered so that small rows
// already need splitting; ties and NaNs test the carried state.
TYPED_TEST(TopkDriver, SplitLaunchesUnderLowBudget) {
  using F = TypeParam;
  const F nan = std::numeric_limits<F>::quiet_NaN();
  std::vector<F> d(4 * 700);
  // The remainder takes at most 23 values, shifted to -11 through 11, so a row of 700 columns has
  // many ties for the launches to carry across their borders.
  for (size_t i = 0; i < d.size(); ++i) d[i] = F(double((i * 2654435761u) % 23) - 11.0);
  for (size_t i = 3; i < d.size(); i += 29) d[i] = nan;
  // Written after the NaNs, so row 2 has none left. Its selection must be columns 0 to k - 1 in
  // order, whichever launch or column range each of them falls in.
  for (size_t i = 0; i < 700; i += 1) d[2 * 700 + i] = F(1);  // a row of ties
  // By the cost checked in the plan test, a serial pass over 700 columns takes 702 iterations and
  // must be split over columns. With 256 invocations a pass takes 3 + 8 + 2 = 13, so at most 23
  // passes fit in one launch and k = 40 needs a second.
  ScopedOverride b(zorv_device::capability::kOverrideLoopBudget, "300");
  for (const auto& sw : kSwitchSets) {
    ScopedOverride s1(drv::kSwitchSerial, sw.serial);
    ScopedOverride s2(drv::kSwitchMultipass, sw.multipass);
    for (size_t k : {1, 7, 32, 40}) check_driver(d, 4, 700, k, std::string("low budget ") + sw.name + " k=" + std::to_string(k));
  }
  // The one-pass kernel does not fit 300 iterations for rows of 700 with
  // k = 32; the driver runs the multi-pass kernel instead.
  EXPECT_EQ(drv::choose_kernel(700, 32), drv::Kernel::Shared);
}

// Passes split over column chunks, also for the shared-memory kernel: with a
// budget of 12 its rows of 40 go in chunks of 32 and 8 columns. Row 0 has its
// 32 smallest (tied) values in the first chunk, so passes 32 on find nothing
// there and must carry "nothing found" into the second chunk.
TYPED_TEST(TopkDriver, PassesSplitOverColumnChunks) {
  using F = TypeParam;
  const F nan = std::numeric_limits<F>::quiet_NaN();
  const size_t rows = 3, cols = 40;
  std::vector<F> d = zorv_test::noise<F>(rows * cols, 17);
  for (size_t c = 0; c < 32; ++c) d[c] = F(-1);
  // Row 1 gets 14 NaNs and keeps 26 numbers, so k = 33 and above must continue into the NaNs,
  // which lie in both column chunks.
  for (size_t c = 0; c < cols; c += 3) d[cols + c] = nan;
  // Column 35 belongs to the second chunk. The first pass over row 2 finds a candidate in the
  // first chunk and has to give it up for this lower value.
  d[2 * cols + 35] = F(-9);
  ScopedOverride b(zorv_device::capability::kOverrideLoopBudget, "12");
  // Checks the premise of the test, with the overridden budget and the workgroup size for 40
  // columns: even a single pass takes more than one launch. Without the split the comparisons
  // below would pass and say nothing about chunks.
  ASSERT_GT(drv::multipass_plan(cols, 1, 32, 12).size(), 1u);
  ASSERT_LT(drv::multipass_plan(cols, 1, 32, 12)[0].col_end, cols);
  for (const auto& sw : kSwitchSets) {
    ScopedOverride s1(drv::kSwitchSerial, sw.serial);
    ScopedOverride s2(drv::kSwitchMultipass, sw.multipass);
    // The values from 33 up go past the 32 columns of the first chunk, where row 0 has nothing
    // left to offer and only the second chunk can supply the result.
    for (size_t k : {1, 5, 33, 36, 40})
      check_driver(d, rows, cols, k, std::string("chunked ") + sw.name + " k=" + std::to_string(k));
  }
}

// Rows past the device's real loop budget of 65,535 iterations per invocation.
TYPED_TEST(TopkDriver, RowsPastLoopBudget) {
  using F = TypeParam;
  const size_t rows = 2, cols = 70001;
  auto d = zorv_test::noise<F>(rows * cols, 8);
  d[cols - 1] = F(-5);             // the minimum at the last column
  // Two equal minima at columns 65540 and 65541 of row 1. They must come out in that order, and
  // neither would be found by a loop that stopped at 65,535 columns.
  d[cols + 65540] = F(-5);         // and just past the budget in row 1
  d[cols + 65541] = F(-5);
  for (const auto& sw : kSwitchSets) {
    ScopedOverride s1(drv::kSwitchSerial, sw.serial);
    ScopedOverride s2(drv::kSwitchMultipass, sw.multipass);
    for (size_t k : {3, 32}) check_driver(d, rows, cols, k, std::string("long ") + sw.name + " k=" + std::to_string(k));
  }
  // Runs once with no switch set, after the overrides of the loop have ended, so k = 40 reaches
  // the multi-pass kernel through the driver's own choice.
  check_driver(d, rows, cols, 40, "long k=40");
}

// k = row length and rows of one column through the driver, and more rows
// than one grid dimension holds (the grid is folded).
TYPED_TEST(TopkDriver, WholeRowsOneColumnAndFoldedRows) {
  using F = TypeParam;
  auto d = zorv_test::noise<F>(9 * 37, 4);
  check_driver(d, 9, 37, 37, "k = cols");
  check_driver(std::vector<F>{F(3), F(-1), F(2)}, 3, 1, 1, "one column");
  // Declared after the two checks above, so they run with the device's own limit. From here on
  // nine rows exceed the four workgroups allowed in one dimension, and the row number has to be
  // put together from more than one grid coordinate.
  ScopedOverride o(zorv_device::capability::kOverrideMaxWorkgroups, "4");
  for (const auto& sw : kSwitchSets) {
    ScopedOverride s1(drv::kSwitchSerial, sw.serial);
    ScopedOverride s2(drv::kSwitchMultipass, sw.multipass);
    check_driver(d, 9, 37, 6, std::string("folded ") + sw.name);
  }
}

TYPED_TEST(TopkDriver, EmptyRows) {
  using F = TypeParam;
  BufferPool pool(zorv_test::client());
  auto dist = DeviceArray<F>::empty(pool, 0).value();
  // A zero-length input matches 0 rows of 5 columns, so this is a valid call. It must succeed with
  // two zero-length outputs, even with the square root requested.
  auto res = drv::top_k<F>(pool, dist, 0, 5, 3, true);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->first.len, 0u);
  EXPECT_EQ(res->second.len, 0u);
  res->first.release(pool);
  res->second.release(pool);
  dist.release(pool);
}

// Square roots of the selected values only; indices unchanged, zeros stay zero.
TYPED_TEST(TopkDriver, SquareRootAfterSelection) {
  using F = TypeParam;
  // All values are perfect squares, so the roots are exact and can be compared with ==. Row 0
  // selects 0, 1, 4 from columns 1, 4, 2, and row 1 selects 0, 4, 25 from columns 1, 4, 0.
  std::vector<F> d = {9, 0, 4, 16, 1, 25, 0, 36, 49, 4};
  BufferPool pool(zorv_test::client());
  auto dist = DeviceArray<F>::from_host(pool, d).value();
  auto res = drv::top_k<F>(pool, dist, 2, 5, 3, true);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->first.to_host(pool), (std::vector<F>{0, 1, 2, 0, 2, 5}));
  EXPECT_EQ(res->second.to_host(pool), (std::vector<uint32_t>{1, 4, 2, 1, 4, 0}));
  res->first.release(pool);
  res->second.release(pool);
  dist.release(pool);
}

// Given outputs are written in place; views into larger buffers receive
// exactly their stretch.
TYPED_TEST(TopkDriver, GivenOutputsAndViews) {
  using F = TypeParam;
  std::vector<F> d = {5, 3, 5, 3, 8, 1, 8, 0};
  BufferPool pool(zorv_test::client());
  auto dist = DeviceArray<F>::from_host(pool, d).value();
  auto ov = DeviceArray<F>::empty(pool, 4).value();
  auto oi = DeviceArray<uint32_t>::empty(pool, 4).value();
  // The handle is noted before ov is moved into the call. Finding the same handle in the result
  // shows that the driver used the given buffer and did not allocate one.
  auto h = ov.handle;
  auto res = drv::top_k<F>(pool, dist, 2, 4, 2, true, std::move(ov), std::move(oi));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->first.handle, h);
  auto v = res->first.to_host(pool);
  EXPECT_EQ(res->second.to_host(pool), (std::vector<uint32_t>{1, 3, 3, 1}));
  // The root is taken in the given output too. Row 0 selects 3 from columns 1 and 3; row 1 selects
  // 0 from column 3 and 1 from column 1.
  EXPECT_EQ(v[0], std::sqrt(F(3)));
  EXPECT_EQ(v[2], F(0));
  res->first.release(pool);
  res->second.release(pool);

  for (const auto& sw : kSwitchSets) {
    ScopedOverride s1(drv::kSwitchSerial, sw.serial);
    ScopedOverride s2(drv::kSwitchMultipass, sw.multipass);
    auto bv = DeviceArray<F>::from_host(pool, std::vector<F>(10, F(-7))).value();
    auto bi = DeviceArray<uint32_t>::from_host(pool, std::vector<uint32_t>(10, 99u)).value();
    // The views start at element 3 and span four elements, which is rows * k. Elements 3 to 6 must
    // receive the result and the three on each side must keep their fill, for every kernel the
    // switches select.
    ASSERT_TRUE(drv::top_k_into<F>(pool, dist, 2, 4, 2, false, bv.bind(3, 4), bi.bind(3, 4)));
    EXPECT_EQ(bv.to_host(pool), (std::vector<F>{-7, -7, -7, 3, 3, 0, 1, -7, -7, -7})) << sw.name;
    EXPECT_EQ(bi.to_host(pool), (std::vector<uint32_t>{99, 99, 99, 1, 3, 3, 1, 99, 99, 99})) << sw.name;
    bv.release(pool);
    bi.release(pool);
  }
  dist.release(pool);
}

TEST(TopkDriverErrors, ShapeChecksInOrder) {
  BufferPool pool(zorv_test::client());
  auto dist = DeviceArray<float>::empty(pool, 40).value();
  // Calls top_k and turns the outcome into text. nv and ni are the lengths of the given outputs;
  // an empty optional leaves that output for the driver to provide.
  auto msg = [&](size_t rows, size_t cols, size_t k, std::optional<size_t> nv, std::optional<size_t> ni) {
    std::optional<DeviceArray<float>> ov;
    std::optional<DeviceArray<uint32_t>> oi;
    if (nv) ov = DeviceArray<float>::empty(pool, *nv).value();
    if (ni) oi = DeviceArray<uint32_t>::empty(pool, *ni).value();
    auto r = drv::top_k<float>(pool, dist, rows, cols, k, false, std::move(ov), std::move(oi));
    return r ? std::string("ok") : r.error().message();
  };
  // The range check on k reuses the wording of a shape mismatch, with k in the place of the
  // columns and the row length as len. It rejects 0 and anything above the row length; a k in
  // between is accepted although it differs from len.
  EXPECT_EQ(msg(4, 10, 0, {}, {}), "primitive 'k' shape mismatch: rows(1) * cols(0) = 0 != len(10)");
  EXPECT_EQ(msg(4, 10, 11, {}, {}), "primitive 'k' shape mismatch: rows(1) * cols(11) = 11 != len(10)");
  // Both the input length and k are wrong here. The message names dist, so the input shape is
  // checked before k.
  EXPECT_EQ(msg(4, 9, 0, {}, {}), "primitive 'dist' shape mismatch: rows(4) * cols(9) = 36 != len(40)");
  EXPECT_EQ(msg(4, 10, 3, 11, 12), "primitive 'out_val' shape mismatch: rows(4) * cols(3) = 12 != len(11)");
  EXPECT_EQ(msg(4, 10, 3, 12, 11), "primitive 'out_idx' shape mismatch: rows(4) * cols(3) = 12 != len(11)");
  EXPECT_EQ(msg(4, 10, 10, 40, 40), "ok");
  EXPECT_EQ(msg(40, 1, 1, {}, {}), "ok");
  // With zero columns no k is possible, since even k = 1 exceeds the row length. The empty input
  // itself matches 3 * 0, so the error is about k.
  auto empty = DeviceArray<float>::empty(pool, 0).value();
  auto r = drv::top_k<float>(pool, empty, 3, 0, 1, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().prim(), "k");
  // The first four arguments are the input length, rows, columns and k. In this and the next two
  // calls the length equals rows * columns, so the shape check passes. Here k = 0 is reported
  // although rows is past the 32-bit limit: k is checked before the index limits.
  EXPECT_EQ(drv::validate_geometry(0, 4294967296ull, 0, 0, false, 0, false, 0).error().prim(), "k");
  EXPECT_EQ(drv::validate_geometry(4294967296ull, 4294967296ull, 1, 1, false, 0, false, 0).error().message(),
            "primitive \'rows\' is 4294967296, past the 32-bit index limit 4294967295");
  auto big = drv::validate_geometry(0, 0, 4294967296ull, 1, false, 0, false, 0);
  EXPECT_EQ(big.error().message(), "primitive \'cols\' is 4294967296, past the 32-bit index limit 4294967295");
  dist.release(pool);
  empty.release(pool);
}

// ---- row-strip kernels -------------------------------------------------------

bool cpu_device() { return zorv_test::client().props().kind == zorv_device::runtime::DeviceKind::Cpu; }

// Rows of every kind the row-strip kernels must order: the special cases, a
// long row of few distinct values (ties across strips and blocks), a long row
// with signed zeros, infinities and NaNs, a descending row (every column
// marked) and noise.
template <class F>
std::vector<Case<F>> rows_cases() {
  const F inf = std::numeric_limits<F>::infinity();
  const F nan = std::numeric_limits<F>::quiet_NaN();
  std::vector<Case<F>> cs = special_cases<F>();
  // Long enough that the strip lengths used in the test, up to 300, cut these rows into several
  // strips.
  const size_t n = 1100;
  std::vector<F> mixed(3 * n);
  for (size_t i = 0; i < mixed.size(); ++i) {
    // Starts from nine values between -4 and 4. The special values are laid over them in sequence,
    // and where several patterns meet the last assignment wins.
    mixed[i] = F(double((i * 2654435761u) % 9) - 4.0);
    if (i % 17 == 3) mixed[i] = nan;
    if (i % 23 == 5) mixed[i] = F(-0.0);
    if (i % 29 == 7) mixed[i] = inf;
    if (i % 31 == 11) mixed[i] = -inf;
  }
  // Row 1 is overwritten as a whole and falls from 1100 to 1. Every column is a new minimum, so
  // the list of the k smallest changes at each step, and the answer lies at the very end of the
  // row in reverse column order.
  for (size_t i = n; i < 2 * n; ++i) mixed[i] = F(double(2 * n - i));  // descending
  cs.push_back({"long mixed", 3, n, mixed});
  std::vector<F> nans(2 * 70, nan);
  // Each row gets eight numbers among 70 columns, so k = 9 and above must fill the remaining
  // places with NaNs in column order.
  for (size_t i = 0; i < nans.size(); i += 9) nans[i] = F(double(i % 4));
  cs.push_back({"few numbers among nans", 2, 70, nans});
  cs.push_back({"noise 777 cols", 4, 777, zorv_test::noise<F>(4 * 777, 29)});
  return cs;
}

// The row-strip kernels launched directly: the first level over strips of
// strip_len, then merges over strips of merge_len candidates until one strip
// remains (the driver's scheme with the strip lengths chosen here).
template <class F>
std::pair<std::vector<F>, std::vector<uint32_t>> run_rows_kernels(const std::vector<F>& d, size_t rows, size_t cols,
                                                                  size_t k, uint32_t strip_len, uint32_t merge_len,
                                                                  const std::vector<F>* norms = nullptr) {
  BufferPool pool(zorv_test::client());
  auto& c = pool.client();
  auto in = DeviceArray<F>::from_host(pool, d).value();
  std::optional<DeviceArray<F>> xn, yn;
  // norms holds the row norms first and the column norms after them, rows + cols values in all.
  // Both arrays are created only when the norm form is asked for.
  if (norms) {
    xn = DeviceArray<F>::from_host(pool, std::vector<F>(norms->begin(), norms->begin() + rows)).value();
    yn = DeviceArray<F>::from_host(pool, std::vector<F>(norms->begin() + rows, norms->end())).value();
  }
  const uint32_t r = uint32_t(rows), kk = uint32_t(k);
  // m is the row width at the current level and len the strip length: the columns and strip_len at
  // first, the number of candidates and merge_len afterwards.
  uint32_t m = uint32_t(cols), len = strip_len;
  std::optional<DeviceArray<F>> cv;
  std::optional<DeviceArray<uint32_t>> ci;
  for (bool first = true;; first = false) {
    // Rounded up, so the last strip may be shorter. 1100 columns in strips of 300 give 4 strips.
    const uint32_t strips = (m + len - 1) / len;
    // Every strip has k places in the output, even a strip with fewer than k columns. This fixed
    // spacing is what makes m = strips * k the row width of the next level.
    auto ov = DeviceArray<F>::empty(pool, rows * strips * k).value();
    auto oi = DeviceArray<uint32_t>::empty(pool, rows * strips * k).value();
    // One invocation per pair of row and strip, in workgroups of 64, with the grid folded where
    // one dimension cannot hold them.
    const auto dims = zorv_device::launch_dims_1d_folded(r * strips, 64);
    // Norms matter at the first level only. From then on the candidates are finished distances,
    // and the plain merge handles both forms.
    if (first && norms) {
      EXPECT_TRUE(tk::select_k_rows_norm::launch<F>(c, dims.count, dims.size, in.bind(), xn->bind(), yn->bind(),
                                                    ov.bind(), oi.bind(), r, m, kk, len, strips));
    } else if (first) {
      EXPECT_TRUE(tk::select_k_rows::launch<F>(c, dims.count, dims.size, in.bind(), ov.bind(), oi.bind(), r, m, kk,
                                               len, strips));
    } else {
      EXPECT_TRUE(tk::select_k_rows_merge::launch<F>(c, dims.count, dims.size, cv->bind(), ci->bind(), ov.bind(),
                                                     oi.bind(), r, m, kk, len, strips));
      // The previous level's candidates are released after the launch that reads them and before
      // cv and ci take over the new arrays.
      cv->release(pool);
      ci->release(pool);
    }
    cv = std::move(ov);
    ci = std::move(oi);
    if (strips == 1) break;
    // With 1100 columns, strips of 300, k = 32 and merges of 64, the levels have 4, 2 and 1
    // strips. This shrinks only if merge_len is at least 2k: with merge_len equal to k each merge
    // strip would hold one block, the count would stay the same and the loop would not end.
    m = strips * kk;
    len = merge_len;
  }
  auto out = std::pair{cv->to_host(pool), ci->to_host(pool)};
  for (auto* a : {&in, &*cv}) a->release(pool);
  ci->release(pool);
  if (xn) xn->release(pool);
  if (yn) yn->release(pool);
  return out;
}

template <class F>
class TopkRows : public ::testing::Test {};
TYPED_TEST_SUITE(TopkRows, ElemTypes);

// One strip per row and rows split into strips of every length class (shorter
// than k, one block of 32, not a multiple of 32), merged in one or several
// levels, for k at and around every list capacity.
TYPED_TEST(TopkRows, StripsAndMergesMatchHost) {
  using F = TypeParam;
  for (const auto& cs : rows_cases<F>()) {
    for (size_t k : {1, 2, 4, 5, 8, 9, 16, 17, 24, 25, 32}) {
      if (k > cs.cols) continue;
      const Sel<F> want = host_select(cs.data, cs.rows, cs.cols, k);
      const uint32_t whole = uint32_t(cs.cols);
      // Pairs of strip length and merge length. A strip of 3 is shorter than most k and gives 367
      // strips for 1100 columns, all merged at once. A merge length of 3k + 1 is no multiple of k
      // for k above 1, so its borders cut through candidate blocks.
      for (auto [len, merge] : std::vector<std::pair<uint32_t, uint32_t>>{
               {whole, whole}, {3, 1000000}, {32, 2 * uint32_t(k)}, {45, 3 * uint32_t(k) + 1}, {300, 64}}) {
        // Keeps run_rows_kernels to its condition for ending: when a row is split, a merge strip
        // must hold at least two blocks of k.
        if (len < whole && merge < 2 * k) continue;
        auto [v, i] = run_rows_kernels<F>(cs.data, cs.rows, cs.cols, k, std::min(len, whole), merge);
        expect_same(want, v, i,
                    std::string(cs.name) + " k=" + std::to_string(k) + " strip=" + std::to_string(len) +
                        " merge=" + std::to_string(merge));
      }
    }
  }
}

// The norm-form kernel gives exactly what selecting from dist_combine_clamp's
// output gives: the same values to the bit (negative results clamped to +0,
// NaN products kept), the same indices.
TYPED_TEST(TopkRows, NormFormMatchesCombinedDistances) {
  using F = TypeParam;
  const F nan = std::numeric_limits<F>::quiet_NaN();
  const size_t rows = 5, cols = 1300;
  auto xy = zorv_test::noise<F>(rows * cols, 41, -2.0, 2.0);
  auto norms = zorv_test::noise<F>(rows + cols, 43, 0.0, 4.0);
  for (size_t i = 0; i < xy.size(); i += 53) xy[i] = nan;
  // These products make the sum of the two norms minus twice the product about zero, so rounding
  // can land on either side. That exercises the clamp and produces many zeros, whose ties the
  // column has to settle.
  for (size_t i = 7; i < xy.size(); i += 11) xy[i] = F(0.5) * (norms[i / cols] + norms[rows + i % cols]);  // ~0
  BufferPool pool(zorv_test::client());
  auto dxy = DeviceArray<F>::from_host(pool, xy).value();
  auto dxn = DeviceArray<F>::from_host(pool, std::vector<F>(norms.begin(), norms.begin() + rows)).value();
  auto dyn = DeviceArray<F>::from_host(pool, std::vector<F>(norms.begin() + rows, norms.end())).value();
  auto dd = DeviceArray<F>::empty(pool, rows * cols).value();
  auto dims = zorv_kernels::elementwise::dist_combine_clamp::dims(rows, cols).value();
  ASSERT_TRUE(zorv_kernels::elementwise::dist_combine_clamp::launch<F>(
      pool.client(), dims.count, dims.size, dxy.bind(), dxn.bind(), dyn.bind(), dd.bind(), uint32_t(rows),
      uint32_t(cols)));
  // The reference starts from the distances the device computed, not from a host calculation. Both
  // sides then share the same rounding, and the comparison can demand equal bits.
  const std::vector<F> combined = dd.to_host(pool);
  for (size_t k : {1, 7, 20, 32}) {
    const Sel<F> want = host_select(combined, rows, cols, k);
    // The full width gives one strip and no merge. A length of 100 gives 13 strips, and even for k
    // = 32 their 416 candidates fit into a single merge strip of 1000.
    for (uint32_t len : {uint32_t(cols), 100u}) {
      auto [v, i] = run_rows_kernels<F>(xy, rows, cols, k, len, 1000, &norms);
      expect_same(want, v, i, "norm form k=" + std::to_string(k) + " strip=" + std::to_string(len));
    }
    // The driver, on the row-strip path and (short rows) through the
    // combined matrix, with the square root taken afterwards.
    for (size_t c : {cols, size_t(600)}) {
      std::vector<F> sub;
      // Takes the first c columns of every row. The rows must be packed together again, because
      // the driver expects row r at r * c. Each distance depends only on its own product and
      // norms, so the same cut of the combined matrix is the right reference.
      for (size_t r = 0; r < rows; ++r) sub.insert(sub.end(), xy.begin() + r * cols, xy.begin() + r * cols + c);
      auto sxy = DeviceArray<F>::from_host(pool, sub).value();
      auto syn = DeviceArray<F>::from_host(pool, std::vector<F>(norms.begin() + rows, norms.begin() + rows + c)).value();
      std::vector<F> sub_comb;
      for (size_t r = 0; r < rows; ++r)
        sub_comb.insert(sub_comb.end(), combined.begin() + r * cols, combined.begin() + r * cols + c);
      Sel<F> root = host_select(sub_comb, rows, c, k);
      // The root is applied after the selection, as in the driver. Rooting first could round two
      // different distances to the same value and change which column wins.
      for (auto& x : root.val) x = std::sqrt(x);
      auto res = drv::top_k_norm<F>(pool, sxy, dxn, syn, rows, c, k, true);
      ASSERT_TRUE(res) << res.error().message();
      expect_same(root, res->first.to_host(pool), res->second.to_host(pool),
                  "top_k_norm cols=" + std::to_string(c) + " k=" + std::to_string(k));
      res->first.release(pool);
      res->second.release(pool);
      sxy.release(pool);
      syn.release(pool);
    }
  }
  for (auto* a : {&dxy, &dxn, &dyn, &dd}) a->release(pool);
}

TYPED_TEST(TopkRows, NormFormErrors) {
  using F = TypeParam;
  BufferPool pool(zorv_test::client());
  auto xy = DeviceArray<F>::empty(pool, 12).value();
  auto n3 = DeviceArray<F>::empty(pool, 3).value();
  auto n4 = DeviceArray<F>::empty(pool, 4).value();
  // The input is fixed at 12 elements, so 3 rows of 4 columns is the one valid shape used here.
  // The calls vary the norm lengths, the rows and k; a successful call returns its outputs to the
  // pool.
  auto msg = [&](const DeviceArray<F>& xn, const DeviceArray<F>& yn, size_t rows, size_t cols, size_t k) {
    auto r = drv::top_k_norm<F>(pool, xy, xn, yn, rows, cols, k, false);
    if (r) {
      r->first.release(pool);
      r->second.release(pool);
      return std::string("ok");
    }
    return r.error().message();
  };
  EXPECT_EQ(msg(n3, n4, 3, 4, 5), "primitive 'k' shape mismatch: rows(1) * cols(5) = 5 != len(4)");
  EXPECT_EQ(msg(n3, n4, 4, 4, 1), "primitive 'dist' shape mismatch: rows(4) * cols(4) = 16 != len(12)");
  // Norms are checked as matrices of one column: one value per row for xnorm and one per column
  // for ynorm, with exact lengths.
  EXPECT_EQ(msg(n4, n4, 3, 4, 1), "primitive 'xnorm' shape mismatch: rows(3) * cols(1) = 3 != len(4)");
  EXPECT_EQ(msg(n3, n3, 3, 4, 1), "primitive 'ynorm' shape mismatch: rows(4) * cols(1) = 4 != len(3)");
  EXPECT_EQ(msg(n3, n4, 3, 4, 4), "ok");
  for (auto* a : {&xy, &n3, &n4}) a->release(pool);
}

// The driver's choice of the row-strip kernel and its plans.
TEST(TopkRowsDriver, ChoiceAndPlans) {
  if (!cpu_device()) GTEST_SKIP() << "the row-strip kernel serves CPU devices";
  EXPECT_EQ(drv::choose_kernel(drv::kRowsMinCols, 32), drv::Kernel::Rows);
  EXPECT_EQ(drv::choose_kernel(drv::kRowsMinCols - 1, 32), drv::Kernel::Onepass);
  EXPECT_EQ(drv::choose_kernel(5000, 33), drv::Kernel::Shared);
  {
    // Both switches outrank the row-strip kernel, even for long rows with a small k.
    ScopedOverride m(drv::kSwitchMultipass, "1");
    EXPECT_EQ(drv::choose_kernel(5000, 5), drv::Kernel::Shared);
  }
  {
    ScopedOverride s(drv::kSwitchSerial, "1");
    EXPECT_EQ(drv::choose_kernel(5000, 5), drv::Kernel::Serial);
  }
  {
    // Strips of 2k must fit the budget: (128 - 64) * 32 / 33 = 62 columns.
    ScopedOverride b(zorv_device::capability::kOverrideLoopBudget, "128");
    EXPECT_EQ(drv::choose_kernel(5000, 31), drv::Kernel::Rows);
    EXPECT_NE(drv::choose_kernel(5000, 32), drv::Kernel::Rows);
  }
  for (uint64_t budget : {65535ull, 500ull, 128ull}) {
    for (auto [rows, cols, k] : std::vector<std::tuple<size_t, size_t, size_t>>{
             {5000, 5000, 20}, {2, 70001, 32}, {1, 1024, 1}, {100000, 3000, 8}, {3, 400, 31}}) {
      // Skips shapes for which two blocks of k do not fit into the longest strip the budget
      // allows. A budget of 128 allows 62 columns, so k = 32 is left out while k = 31 stays.
      if (k * 2 > (budget - 64) * 32 / 33) continue;
      const auto p = drv::rows_plan(rows, cols, k, budget);
      // A strip costs one iteration per column and one more per started block of 32. A strip of 62
      // costs 62 + 2 = 64, exactly what a budget of 128 leaves after the 64 set aside.
      const uint64_t worst = p.strip_len + (p.strip_len + 31) / 32;
      EXPECT_LE(worst, budget - 64) << rows << "x" << cols << " budget " << budget;
      EXPECT_EQ(p.strips, (cols + p.strip_len - 1) / p.strip_len);
      // Strips that will be merged need at least 2k columns, so that each merge level at least
      // halves their number, rounded up. A single strip has no such minimum.
      if (p.strips > 1) EXPECT_GE(p.strip_len, 2 * k);
    }
  }
  // One strip of 5000 columns costs 5000 + 157 iterations, far below the full budget, so no merge
  // is planned.
  EXPECT_EQ(drv::rows_plan(5000, 5000, 20, 65535).strips, 1u);
}

// Long rows through the driver: one strip, strips merged over several levels
// under a lowered budget, and rows folded over a small grid.
TYPED_TEST(TopkRows, DriverMatchesHost) {
  using F = TypeParam;
  const F nan = std::numeric_limits<F>::quiet_NaN();
  const size_t rows = 5, cols = 2100;
  std::vector<F> d(rows * cols);
  // Multiples of 0.25 from 0 to 15 are exact in both element types, so the ties are the same for
  // float and double.
  for (size_t i = 0; i < d.size(); ++i) d[i] = F(double((i * 40503u) % 61) * 0.25);
  for (size_t i = 0; i < d.size(); i += 97) d[i] = nan;
  // Row 3 falls from 2100 to 1 and loses the NaNs written just before, so its smallest values are
  // in the last columns and in the last strip.
  for (size_t c = 0; c < cols; ++c) d[3 * cols + c] = F(double(cols - c));
  for (size_t k : {1, 6, 20, 32}) check_driver(d, rows, cols, k, "rows k=" + std::to_string(k));
  {
    // A budget of 200 allows strips of at most (200 - 64) * 32 / 33 = 131 columns, so a row needs
    // at least 17. For k = 20 that leaves 340 or more candidates, again too many for one strip.
    ScopedOverride b(zorv_device::capability::kOverrideLoopBudget, "200");
    for (size_t k : {3, 20}) check_driver(d, rows, cols, k, "rows budget 200 k=" + std::to_string(k));
  }
  // 60 rows in strips of 256: 300 invocations, five workgroups of 64 on a
  // grid of at most 3 per dimension.
  const size_t frows = 60, fcols = 1100;
  auto f = zorv_test::noise<F>(frows * fcols, 47);
  for (size_t i = 0; i < f.size(); i += 5) f[i] = F(0.25);
  ScopedOverride u(zorv_device::capability::kOverrideMaxWorkgroups, "3");
  // Checks that there are more invocations than three workgroups of 64 can hold. Otherwise the
  // grid would fit into one dimension and the folding would go untested.
  ASSERT_GT(uint64_t(frows) * drv::rows_plan(frows, fcols, 17, 65535).strips, 3u * 64u);
  for (size_t k : {2, 17}) check_driver(f, frows, fcols, k, "rows folded k=" + std::to_string(k));
}

}  // namespace
