// The fused assignment kernel and the centroid-update kernels against host
// loops in the kernels' own order: bit for bit for every feature count the
// fused kernel is compiled for, ties, NaN, row counts that leave partial
// invocations and workgroups; partial sums and counts of both partial kernels
// (with labels of k or more left out), their reduction, the one-hot matrix,
// label counts and differences, column statistics and block sums; loops split
// past a lowered loop budget, folded grids and the refusals.
#include <gtest/gtest.h>

#include "test_util.hpp"
#include "kmeans_reference.hpp"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/launch.hpp"
#include "device/launch_blocks.hpp"
#include "device/pool.hpp"
#include "kernels/kmeans.hpp"
#include "prims/kmeans.hpp"

using namespace zorv_device;
using device_array::DeviceArray;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;
namespace km = zorv_kernels::kmeans;
namespace kp = zorv_prims::kmeans::pass;
using namespace zorv_test::kmeans_ref;

namespace {

// Fill value for 32-bit label and count buffers before a kernel runs. It is far above the labels
// and counts these tests expect, so an element still holding it afterwards was not written.
constexpr uint32_t kMarkU = 0xDEADBEEFu;

// Makes a buffer of len + 1 elements, all v. Callers bind the first len elements, so the extra one
// acts as a guard that shows a write past the end. The nonzero fill also exposes a kernel that
// adds to old contents or skips an element it should set to zero.
template <class T>
DeviceArray<T> stale(pool::BufferPool& pool, size_t len, T v) {
  return *DeviceArray<T>::from_host(pool, std::vector<T>(len + 1, v));
}

// Cuts the guard element off a buffer read back from stale(), so the rest compares with a
// reference of exactly len elements. The min keeps the end iterator valid when v is shorter than
// len.
template <class T>
std::vector<T> head(const std::vector<T>& v, size_t len) {
  return std::vector<T>(v.begin(), v.begin() + std::min(len, v.size()));
}

template <class F>
class KmeansUpdate : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(KmeansUpdate, Widths);

// Labels and distances of the fused kernel against dmat + arg-min.
template <class F>
void check_fused(const std::vector<F>& x, const std::vector<F>& c, uint32_t n, uint32_t d, uint32_t k,
                 const std::string& what) {
  pool::BufferPool pool(C());
  auto dx = *DeviceArray<F>::from_host(pool, x);
  auto dc = *DeviceArray<F>::from_host(pool, c);
  auto lab = stale<uint32_t>(pool, n, kMarkU);
  auto dist = stale<F>(pool, n, F(-7));
  // A failed ASSERT leaves only this helper, not the test that called it, so a caller's loop goes
  // on with its next case. The text in what then tells which case failed.
  ASSERT_TRUE(kp::assign_rows_fused<F>(C(), dx.bind(), dc.bind(), lab.bind(0, n), dist.bind(0, n), n, d, k))
      << what;
  std::vector<uint32_t> wl;
  std::vector<F> wd;
  host_argmin(host_dmat(x, c, n, d, k), n, k, wl, wd);
  const auto gl = lab.to_host(pool);
  const auto gd = dist.to_host(pool);
  // The guard sits behind the n bound labels. It is checked apart from them because head() drops
  // it from the comparison that follows.
  EXPECT_EQ(gl.back(), kMarkU) << what;
  EXPECT_EQ(head(gl, n), wl) << what;
  expect_bits(head(gd, n), wd, what);
}

// Every feature count up to the compiled maximum in steps that cover the
// subgroup chunk remainders, row counts that leave the last invocation and
// workgroup partial, ties between duplicated centres, a row on a centre.
TYPED_TEST(KmeansUpdate, FusedAssignMatchesDirect) {
  using F = TypeParam;
  if (!km::assign_rows_fused::supported(1)) GTEST_SKIP() << "no subgroups";
  struct Case { uint32_t n, d, k; };
  // Several row counts lie one past a power of two (65, 129, 513, 2049), so the last group of rows
  // holds a single row. The feature counts mix 1, multiples of 8 and values just beside them such
  // as 7, 9 and 33.
  const Case cases[] = {{1, 1, 1},    {37, 3, 5},   {70, 7, 2},    {1000, 8, 64}, {513, 9, 9},
                        {2049, 32, 17}, {300, 33, 4}, {129, 64, 13}, {65, 100, 3}, {40, 128, 6}};
  for (const auto& cs : cases) {
    auto x = zorv_test::noise<F>(size_t(cs.n) * cs.d, cs.n + cs.d, -3, 3);
    auto c = zorv_test::noise<F>(size_t(cs.k) * cs.d, cs.k * 3 + cs.d, -3, 3);
    // Makes an exact tie between two centres. With k = 5 and d = 3, elements 3 to 5 are copied
    // over 12 to 14. It needs k > 2: with two centres, centre 1 is already the last one and the
    // copy would land on itself, and with one centre there is no centre 1.
    if (cs.k > 2) std::copy(c.begin() + cs.d, c.begin() + 2 * cs.d, c.end() - cs.d);  // last centre = centre 1
    std::copy(c.begin(), c.begin() + cs.d, x.begin());                               // row 0 on centre 0
    check_fused(x, c, cs.n, cs.d, cs.k, "n=" + std::to_string(cs.n) + " d=" + std::to_string(cs.d) + " k=" +
                                            std::to_string(cs.k));
  }
  // Both ends of the supported range: one feature more than the compiled maximum, and no features
  // at all, must be turned down.
  EXPECT_FALSE(km::assign_rows_fused::supported(km::kFusedMaxFeatures + 1));
  EXPECT_FALSE(km::assign_rows_fused::supported(0));
}

// NaN distances rank after every number: a NaN centre is never taken while a
// finite one exists, a NaN row gets label 0 and distance NaN.
TYPED_TEST(KmeansUpdate, FusedAssignNaNRule) {
  using F = TypeParam;
  if (!km::assign_rows_fused::supported(1)) GTEST_SKIP() << "no subgroups";
  const uint32_t n = 50, d = 5, k = 7;
  auto x = zorv_test::noise<F>(n * d, 3);
  auto c = zorv_test::noise<F>(k * d, 4);
  // Centre 0 is the telling place for a NaN. A running minimum that starts from centre 0 and
  // replaces it on a plain less-than would keep the NaN, since comparisons with NaN are false. The
  // NaN in centre 3 tests the same rule in mid-walk.
  c[0 * d + 1] = kNaN<F>;
  c[3 * d + 4] = kNaN<F>;
  // One NaN coordinate makes the distances from row 11 to all 7 centres NaN, so no finite
  // candidate exists for that row.
  x[11 * d + 2] = kNaN<F>;
  check_fused(x, c, n, d, k, "nan");
}

// The centre loop split over launches by a lowered loop budget (ranges of 4
// centres), with the minimum tied across a boundary, and a grid folded into
// two dimensions.
TYPED_TEST(KmeansUpdate, FusedAssignSplitsAndFolds) {
  using F = TypeParam;
  if (!km::assign_rows_fused::supported(1)) GTEST_SKIP() << "no subgroups";
  const uint32_t n = 5000, d = 4, k = 11;
  auto x = zorv_test::noise<F>(n * d, 8);
  auto c = zorv_test::noise<F>(k * d, 9);
  // In ranges of 4 the 11 centres split into 0 to 3, 4 to 7 and 8 to 10. Centre 2 is in the first
  // range and its copy, centre 9, in the third, so the tie has to be settled between the result
  // carried over from an earlier launch and a later one.
  std::copy(c.begin() + 2 * d, c.begin() + 3 * d, c.begin() + 9 * d);  // centre 9 = centre 2
  {
    // The inner scope ends this override before the folded case below, so the two cases test one
    // lowered limit at a time.
    abflag::ScopedOverride budget(capability::kOverrideLoopBudget, "9");
    // Pins the range length that the tie above relies on. If a budget of 9 gave ranges of 10
    // centres or more, both equal centres would fall into one launch and the case would no longer
    // test the boundary.
    ASSERT_EQ(km::loop_range(), 4u);
    check_fused(x, c, n, d, k, "split");
  }
  abflag::ScopedOverride lim(capability::kOverrideMaxWorkgroups, "2");
  // Uses the first 600 rows of the same x. The reference walks the same n, so the remaining rows
  // play no part.
  check_fused(x, c, 600, d, k, "folded");
}

// One problem size with its split into nblocks blocks of rpb consecutive rows. The blocks must
// cover all n rows, and the last may be short: n = 10 with 3 blocks of 4 gives 4, 4 and 2 rows.
struct BlockCase {
  uint32_t n, d, k, nblocks, rpb;
};

// Output of one partial kernel, block after block. The k * d sums of block b start at b * k * d in
// psums, and its count for centre q is at b * k + q in pcounts.
template <class F>
struct Partials {
  std::vector<F> psums;
  std::vector<uint32_t> pcounts;
};

// Selects the kernel for run_partials. Shared and SharedCounts run the same workgroup-memory
// kernel and differ in the flag that makes it write counts, while Blocked takes the other kernel.
enum class Sums { Shared, SharedCounts, Blocked };

// The partials of one kernel on stale output buffers.
template <class F>
Partials<F> run_partials(Sums kind, const std::vector<F>& x, const std::vector<uint32_t>& labels, const BlockCase& b) {
  pool::BufferPool pool(C());
  auto dx = *DeviceArray<F>::from_host(pool, x);
  auto dl = *DeviceArray<uint32_t>::from_host(pool, labels);
  // Widened before multiplying, so the buffer lengths and bind ranges below are worked out in
  // size_t rather than in 32 bits.
  const size_t kd = size_t(b.k) * b.d;
  auto ps = stale<F>(pool, b.nblocks * kd, F(-3));
  auto pc = stale<uint32_t>(pool, size_t(b.nblocks) * b.k, kMarkU);
  const km::Blocks blocks{b.nblocks, b.rpb};
  PrimResult<void> r;
  // Both branches bind the count buffer, even for Sums::Shared, which asks for no counts. That
  // lets the caller check that the marks in it survived.
  if (kind == Sums::Blocked)
    r = kp::centroid_sumcount_blocked<F>(C(), dx.bind(), dl.bind(), ps.bind(0, b.nblocks * kd),
                                         pc.bind(0, size_t(b.nblocks) * b.k), b.n, b.d, b.k, blocks);
  else
    r = kp::centroid_sumcount_shared<F>(C(), dx.bind(), dl.bind(), ps.bind(0, b.nblocks * kd),
                                        pc.bind(0, size_t(b.nblocks) * b.k), b.n, b.d, b.k, blocks,
                                        kind == Sums::SharedCounts);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns Partials. After a failure the stale contents are returned and the
  // caller's comparisons fail too.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  Partials<F> out{ps.to_host(pool), pc.to_host(pool)};
  // Checks the two guards, then removes them, so callers can compare whole vectors with the
  // reference.
  EXPECT_EQ(out.psums.back(), F(-3));
  EXPECT_EQ(out.pcounts.back(), kMarkU);
  out.psums.pop_back();
  out.pcounts.pop_back();
  return out;
}

// Both partial kernels against the host loop, bit for bit: feature counts of
// both element layouts (multiples of 4 and not), wide rows, short last
// blocks, labels of k or more left out of every sum and count.
TYPED_TEST(KmeansUpdate, PartialSumsAndCounts) {
  using F = TypeParam;
  const BlockCase cases[] = {{10, 3, 2, 3, 4},     {1000, 4, 8, 4, 250}, {257, 2, 5, 2, 129}, {1, 1, 1, 1, 1},
                             {600, 32, 64, 3, 200}, {90, 100, 2, 2, 45},  {70, 12, 5, 9, 8},  {33, 200, 1, 1, 33}};
  for (const auto& b : cases) {
    const std::string what = "n=" + std::to_string(b.n) + " d=" + std::to_string(b.d) + " k=" + std::to_string(b.k);
    auto x = zorv_test::noise<F>(size_t(b.n) * b.d, b.n * 5 + b.d, -100, 100);
    std::vector<uint32_t> labels(b.n);
    // The product wraps modulo 2^32, and the shift comes before the remainder. In the first case
    // (k = 2) row 1 gives 82951117 % 3 = 1, a real centre, while row 4 gives 63369014 % 3 = 2,
    // which equals k and must be left out.
    for (uint32_t r = 0; r < b.n; ++r) labels[r] = (r * 2654435761u >> 5) % (b.k + 1);  // some at k
    // A label far beyond k, as the largest k in the table is 64. Used unchecked as an index it
    // would land well away from its block's sums, not just one centre on. The one-row case has no
    // row 3.
    if (b.n > 3) labels[3] = 1000;
    std::vector<F> want_s;
    std::vector<uint32_t> want_c;
    host_partials(x, labels, b.n, b.d, b.k, b.nblocks, b.rpb, want_s, want_c);
    const auto blocked = run_partials(Sums::Blocked, x, labels, b);
    expect_bits(blocked.psums, want_s, "blocked " + what);
    EXPECT_EQ(blocked.pcounts, want_c) << what;
    // The shared kernel runs only where its sums and counts fit in workgroup memory. Asking with
    // counts covers the run without them as well, since that needs less. The blocked kernel has no
    // such condition and has already run.
    if (km::centroid_sumcount_shared::fits(b.k, b.d, sizeof(F), true)) {
      const auto counted = run_partials(Sums::SharedCounts, x, labels, b);
      expect_bits(counted.psums, want_s, "shared " + what);
      EXPECT_EQ(counted.pcounts, want_c) << what;
      const auto uncounted = run_partials(Sums::Shared, x, labels, b);
      expect_bits(uncounted.psums, want_s, "shared, no counts " + what);
      // Without counts the kernel must leave the count buffer alone, so the expected contents are
      // the marks rather than zeros.
      EXPECT_EQ(uncounted.pcounts, std::vector<uint32_t>(want_c.size(), kMarkU)) << what;
    }
  }
}

// The row walks split over launches (lowered loop budget) and grids folded
// into two dimensions give the one-pass partials.
TYPED_TEST(KmeansUpdate, PartialsSplitAndFold) {
  using F = TypeParam;
  const BlockCase b{3000, 8, 6, 5, 600};
  auto x = zorv_test::noise<F>(size_t(b.n) * b.d, 17, -9, 9);
  std::vector<uint32_t> labels(b.n);
  // Taken modulo k, so all labels here are real centres and all 3000 rows enter the sums.
  for (uint32_t r = 0; r < b.n; ++r) labels[r] = (r * 7 + r / 13) % b.k;
  std::vector<F> want_s;
  std::vector<uint32_t> want_c;
  host_partials(x, labels, b.n, b.d, b.k, b.nblocks, b.rpb, want_s, want_c);
  // A null budget stands for the folded variant. The list type is spelled out because a string
  // literal and nullptr give no common element type to deduce.
  for (const char* budget : std::initializer_list<const char*>{"120", nullptr}) {
    // One of the two is set in each pass, and both end with the loop body, so the split and the
    // fold are tested apart.
    std::optional<abflag::ScopedOverride> o, lim;
    if (budget) o.emplace(capability::kOverrideLoopBudget, budget);
    else lim.emplace(capability::kOverrideMaxWorkgroups, "3");  // 5 blocks fold into 3 x 2
    const std::string what = budget ? "split" : "folded";
    for (Sums kind : {Sums::Blocked, Sums::SharedCounts}) {
      if (kind != Sums::Blocked && !km::centroid_sumcount_shared::fits(b.k, b.d, sizeof(F), true)) continue;
      const auto got = run_partials(kind, x, labels, b);
      expect_bits(got.psums, want_s, what);
      EXPECT_EQ(got.pcounts, want_c) << what;
    }
  }
}

// The workgroup memory check follows the device's (lowered) limit: k·d sums
// of F, and k counts beside them.
TYPED_TEST(KmeansUpdate, SharedFitsTheDevice) {
  using F = TypeParam;
  // Exactly the room for 64 * 64 sums: 16384 bytes for float, 32768 for double. The sums alone
  // just fit, any counts beside them do not, and a 65th centre is 64 elements too many.
  const size_t bytes = 64 * 64 * sizeof(F);
  abflag::ScopedOverride lim(capability::kOverrideMaxShared, std::to_string(bytes));
  EXPECT_TRUE(km::centroid_sumcount_shared::fits(64, 64, sizeof(F), false));
  EXPECT_FALSE(km::centroid_sumcount_shared::fits(64, 64, sizeof(F), true));
  EXPECT_FALSE(km::centroid_sumcount_shared::fits(65, 64, sizeof(F), false));
  EXPECT_FALSE(km::centroid_sumcount_shared::fits(0, 64, sizeof(F), false));
  pool::BufferPool pool(C());
  auto a = *DeviceArray<F>::from_host(pool, std::vector<F>(65 * 64, F(0)));
  auto u = *DeviceArray<uint32_t>::from_host(pool, std::vector<uint32_t>(65 * 64, 0));
  // The lengths agree with 65 rows, 64 features, 65 centres and one block, so no shape check can
  // fail first and the error must come from the memory limit.
  const auto r = kp::centroid_sumcount_shared<F>(C(), a.bind(0, 65 * 64), u.bind(0, 65), a.bind(), u.bind(),
                                                 65, 64, 65, km::Blocks{1, 65}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PrimError::Kind::GeometryOverflow);
}

// The reduction over blocks: the worked example, one block, no block, and a
// split over block ranges equal to one pass.
TYPED_TEST(KmeansUpdate, ReducePartials) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  auto reduce = [&](const std::vector<F>& ps, const std::vector<uint32_t>& pc, uint32_t d, uint32_t k,
                    uint32_t nblocks) {
    auto dps = *DeviceArray<F>::from_host(pool, ps.empty() ? std::vector<F>{F(0)} : ps);
    auto dpc = *DeviceArray<uint32_t>::from_host(pool, pc.empty() ? std::vector<uint32_t>{0} : pc);
    auto s = stale<F>(pool, size_t(k) * d, F(-3));
    auto c = stale<uint32_t>(pool, k, kMarkU);
    EXPECT_TRUE(kp::centroid_reduce_partials<F>(C(), dps.bind(), dpc.bind(), s.bind(0, size_t(k) * d),
                                                c.bind(0, k), d, k, nblocks));
    return std::make_pair(s.to_host(pool), c.to_host(pool));
  };
  // Two blocks of two centres with two features: 1, 2, 3, 4 and 10, 20, 30, 40 add up to 11, 22,
  // 33, 44. The counts 1, 2 and 3, 4 add up to 4 and 6.
  const std::vector<F> ps{1, 2, 3, 4, 10, 20, 30, 40};
  const std::vector<uint32_t> pc{1, 2, 3, 4};
  auto [s2, c2] = reduce(ps, pc, 2, 2, 2);
  EXPECT_EQ(s2, (std::vector<F>{11, 22, 33, 44, F(-3)}));
  EXPECT_EQ(c2, (std::vector<uint32_t>{4, 6, kMarkU}));
  // With one block, the second half of the same buffers must be ignored.
  auto [s1, c1] = reduce(ps, pc, 2, 2, 1);
  EXPECT_EQ(s1, (std::vector<F>{1, 2, 3, 4, F(-3)}));
  EXPECT_EQ(c1, (std::vector<uint32_t>{1, 2, kMarkU}));
  // With no blocks the outputs must still be written as zeros. Leaving them alone would show as -3
  // or as the mark.
  auto [s0, c0] = reduce(ps, pc, 2, 2, 0);
  EXPECT_EQ(s0, (std::vector<F>{0, 0, 0, 0, F(-3)}));
  EXPECT_EQ(c0, (std::vector<uint32_t>{0, 0, kMarkU}));
  // 37 blocks of full-mantissa partials, d = 1: ascending block order.
  const uint32_t nb = 37, d = 1, k = 5;
  const auto big = zorv_test::noise<F>(nb * k * d, 99, -1e3, 1e3);
  std::vector<uint32_t> bc(nb * k);
  for (size_t i = 0; i < bc.size(); ++i) bc[i] = uint32_t(i % 7);
  std::vector<F> want(k * d, F(0));
  std::vector<uint32_t> wc(k, 0);
  // Floating-point addition is not associative, so the reference has to add the blocks in
  // ascending order, starting from zero, to give the same bits as the kernel.
  for (uint32_t b = 0; b < nb; ++b)
    for (uint32_t i = 0; i < k * d; ++i) want[i] = want[i] + big[b * k * d + i];
  for (uint32_t b = 0; b < nb; ++b)
    for (uint32_t q = 0; q < k; ++q) wc[q] += bc[b * k + q];
  auto [sa, ca] = reduce(big, bc, d, k, nb);
  // Set after the first reduction, so sa and ca come from the normal budget and sb and cb from the
  // lowered one. Both are held against the same reference.
  abflag::ScopedOverride budget(capability::kOverrideLoopBudget, "13");
  auto [sb, cb] = reduce(big, bc, d, k, nb);
  for (auto* s : {&sa, &sb}) {
    s->pop_back();
    expect_bits(*s, want, "reduce");
  }
  for (auto* c : {&ca, &cb}) {
    c->pop_back();
    EXPECT_EQ(*c, wc);
  }
}

// One-hot rows, block counts and their reduction, label differences: the
// worked examples, out-of-range labels, a split row walk.
TYPED_TEST(KmeansUpdate, OnehotCountsAndDifferences) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  {
    auto lab = *DeviceArray<uint32_t>::from_host(pool, std::vector<uint32_t>{1, 0, 1});
    auto oh = stale<F>(pool, 6, F(-3));
    ASSERT_TRUE(kp::onehot_from_labels<F>(C(), lab.bind(), oh.bind(0, 6), 3, 2));
    EXPECT_EQ(oh.to_host(pool), (std::vector<F>{0, 1, 1, 0, 0, 1, F(-3)}));
    // Label 5 is outside the 3 columns, so its row is all zeros. Those zeros must be written,
    // since the buffer starts out filled with -3.
    auto lab2 = *DeviceArray<uint32_t>::from_host(pool, std::vector<uint32_t>{0, 5});
    auto oh2 = stale<F>(pool, 6, F(-3));
    ASSERT_TRUE(kp::onehot_from_labels<F>(C(), lab2.bind(), oh2.bind(0, 6), 2, 3));
    EXPECT_EQ(oh2.to_host(pool), (std::vector<F>{1, 0, 0, 0, 0, 0, F(-3)}));
  }
  // Runs the two count passes as a chain: count_reduce reads the partial counts that count_blocked
  // has just written, so a wrong partial shows in both results.
  auto counts_of = [&](const std::vector<uint32_t>& labels, uint32_t k, km::Blocks b) {
    auto lab = *DeviceArray<uint32_t>::from_host(pool, labels);
    auto pc = stale<uint32_t>(pool, size_t(b.nblocks) * k, kMarkU);
    auto c = stale<uint32_t>(pool, k, kMarkU);
    EXPECT_TRUE(kp::count_blocked(C(), lab.bind(), pc.bind(0, size_t(b.nblocks) * k),
                                  uint32_t(labels.size()), k, b));
    EXPECT_TRUE(kp::count_reduce(C(), pc.bind(0, size_t(b.nblocks) * k), c.bind(0, k), k, b.nblocks));
    return std::make_pair(pc.to_host(pool), c.to_host(pool));
  };
  // Blocks of two rows hold the labels 0, 1 then 1, 0 then 1. Their counts are 1, 1 then 1, 1 then
  // 0, 1, which makes 2 and 3 in total.
  auto [pc, c] = counts_of({0, 1, 1, 0, 1}, 2, {3, 2});
  EXPECT_EQ(pc, (std::vector<uint32_t>{1, 1, 1, 1, 0, 1, kMarkU}));
  EXPECT_EQ(c, (std::vector<uint32_t>{2, 3, kMarkU}));
  // Label 3 is out of range for k = 2, so three rows give only two counted labels.
  auto [pc3, c3] = counts_of({0, 3, 1}, 2, {1, 3});
  EXPECT_EQ(pc3, (std::vector<uint32_t>{1, 1, kMarkU}));
  EXPECT_EQ(c3, (std::vector<uint32_t>{1, 1, kMarkU}));
  // A long walk split by a lowered budget.
  std::vector<uint32_t> many(1000);
  // The labels repeat as 0, 3, 2, 1, so each of the four values occurs 250 times.
  for (size_t i = 0; i < many.size(); ++i) many[i] = uint32_t((i * 31) % 4);
  std::vector<uint32_t> want(4, 0);
  for (uint32_t v : many) want[v]++;
  {
    abflag::ScopedOverride budget(capability::kOverrideLoopBudget, "40");
    auto [pcs, cs] = counts_of(many, 4, {2, 500});
    cs.pop_back();
    EXPECT_EQ(cs, want);
  }

  // Writes the count of differing rows per block, starting at element off of out. The elements
  // before off belong to the caller and must keep their marks.
  auto diff = [&](const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, km::Blocks blocks, uint32_t off) {
    auto da = *DeviceArray<uint32_t>::from_host(pool, a);
    auto db = *DeviceArray<uint32_t>::from_host(pool, b);
    auto out = stale<uint32_t>(pool, off + blocks.nblocks, kMarkU);
    EXPECT_TRUE(kp::labels_diff_blocked(C(), da.bind(), db.bind(), out.bind(0, off + blocks.nblocks),
                                        uint32_t(a.size()), blocks, off));
    return out.to_host(pool);
  };
  // The labels differ in rows 1 and 4. In blocks of two rows that gives 1, 0 and 1.
  EXPECT_EQ(diff({0, 1, 2, 3, 4}, {0, 2, 2, 3, 0}, {3, 2}, 0), (std::vector<uint32_t>{1, 0, 1, kMarkU}));
  EXPECT_EQ(diff({0, 1, 2, 3, 4}, {0, 2, 2, 3, 0}, {3, 2}, 4),
            (std::vector<uint32_t>{kMarkU, kMarkU, kMarkU, kMarkU, 1, 0, 1, kMarkU}));
  std::vector<uint32_t> other = many;
  // Changes rows 0, 3, 6 up to 999, which makes 334 of the 1000. The pass compares labels only for
  // equality, so a raised label of 4 needs no centre behind it.
  for (size_t i = 0; i < other.size(); i += 3) other[i] += 1;
  abflag::ScopedOverride budget(capability::kOverrideLoopBudget, "40");
  const auto split = diff(many, other, {3, 334}, 0);
  // Checks the total over the three blocks: a row lost or counted twice where the walk is split
  // would change it.
  EXPECT_EQ(split[0] + split[1] + split[2], 334u);
}

// Column sums, squared deviations and block sums: the worked examples and
// full-mantissa data in the kernels' order, also split by a lowered budget.
TYPED_TEST(KmeansUpdate, ColumnAndBlockSums) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  {
    auto x = *DeviceArray<F>::from_host(pool, std::vector<F>{1, 2, 3, 4, 5, 6});
    auto ps = stale<F>(pool, 4, F(-3));
    // The rows are (1, 2), (3, 4) and (5, 6). The first block adds two of them to (4, 6), and the
    // second holds the last row alone.
    ASSERT_TRUE(kp::col_sum_blocked<F>(C(), x.bind(), ps.bind(0, 4), 3, 2, {2, 2}));
    EXPECT_EQ(ps.to_host(pool), (std::vector<F>{4, 6, 5, 6, F(-3)}));
    auto v = *DeviceArray<F>::from_host(pool, std::vector<F>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    auto out = stale<F>(pool, 3, F(-3));
    // Ten values in blocks of four: 1 to 4 add up to 10, 5 to 8 to 26, and the short last block 9
    // and 10 to 19.
    ASSERT_TRUE(kp::block_sum_f<F>(C(), v.bind(), out.bind(0, 3), 10, {3, 4}));
    EXPECT_EQ(out.to_host(pool), (std::vector<F>{10, 26, 19, F(-3)}));
  }
  const uint32_t n = 1000, d = 5;
  // Three blocks of 334 rows cover 1002, so the last one holds 332. The reference clamps its row
  // loop to n for that reason.
  const km::Blocks b{3, 334};
  const auto x = zorv_test::noise<F>(n * d, 61, -1e4, 1e4);
  const auto means = zorv_test::noise<F>(d, 62, -10, 10);
  std::vector<F> ws(b.nblocks * d, F(0)), wq(b.nblocks * d, F(0)), wb(b.nblocks, F(0));
  for (uint32_t blk = 0; blk < b.nblocks; ++blk)
    for (uint32_t r = blk * b.rows_per_block; r < std::min(n, (blk + 1) * b.rows_per_block); ++r) {
      for (uint32_t j = 0; j < d; ++j) {
        ws[blk * d + j] = ws[blk * d + j] + x[r * d + j];
        const F t = x[r * d + j] - means[j];
        // The square is rounded before it is added. A fused multiply-add would round once and
        // could change the last bit, which the bitwise comparison would report.
        wq[blk * d + j] = wq[blk * d + j] + t * t;
      }
      wb[blk] = wb[blk] + x[r * d];
    }
  auto dx = *DeviceArray<F>::from_host(pool, x);
  auto dm = *DeviceArray<F>::from_host(pool, means);
  // A budget of 50 is below the 334 rows of a block, so running sums must carry over between
  // launches without changing a bit.
  for (const char* budget : {"1000000", "50"}) {
    abflag::ScopedOverride o(capability::kOverrideLoopBudget, budget);
    auto ps = *DeviceArray<F>::empty(pool, b.nblocks * d);
    ASSERT_TRUE(kp::col_sum_blocked<F>(C(), dx.bind(), ps.bind(), n, d, b));
    expect_bits(ps.to_host(pool), ws, std::string("col_sum budget ") + budget);
    // Reuses ps, which still holds the column sums, so this pass must overwrite them rather than
    // add to them.
    ASSERT_TRUE(kp::col_sqdiff_blocked<F>(C(), dx.bind(), dm.bind(), ps.bind(), n, d, b));
    expect_bits(ps.to_host(pool), wq, std::string("col_sqdiff budget ") + budget);
    // Column 0 as a strided vector is not a plain vector: sum a copy of it.
    std::vector<F> col(n);
    for (uint32_t r = 0; r < n; ++r) col[r] = x[r * d];
    auto dv = *DeviceArray<F>::from_host(pool, col);
    auto out = *DeviceArray<F>::empty(pool, b.nblocks);
    ASSERT_TRUE(kp::block_sum_f<F>(C(), dv.bind(), out.bind(), n, b));
    expect_bits(out.to_host(pool), wb, std::string("block_sum budget ") + budget);
  }
}

// Every update pass and the fused assignment cut into launch blocks by a
// lowered launch work budget (ranges of row offsets, of blocks for the
// reductions, blocks of rows of whole workgroups over centre ranges for the
// assignment) gives the host loops' bits, as the whole pass does, with more
// launches.
TYPED_TEST(KmeansUpdate, PassesInSmallLaunchBlocks) {
  using F = TypeParam;
  const BlockCase b{3000, 8, 6, 5, 600};
  const km::Blocks blocks{b.nblocks, b.rpb};
  const auto x = zorv_test::noise<F>(size_t(b.n) * b.d, 23, -9, 9);
  // Eleven centres for the fused assignment only. The partial passes use b.k = 6.
  const auto c = zorv_test::noise<F>(size_t(11) * b.d, 24, -9, 9);
  std::vector<uint32_t> labels(b.n), other(b.n);
  for (uint32_t r = 0; r < b.n; ++r) {
    // The remainder is taken by k + 1 = 7, so the value 6 is no centre: row 4 gives 20 % 7 = 6 and
    // is left out.
    labels[r] = (r * 5 + r / 7) % (b.k + 1);  // some at k, left out
    // Raises every third label, also those already at k. That makes 200 differing rows in each
    // block of 600.
    other[r] = r % 3 == 0 ? labels[r] + 1 : labels[r];
  }
  std::vector<F> want_s, want_red(size_t(b.k) * b.d, F(0)), want_col(b.nblocks * b.d, F(0)), want_v(b.nblocks, F(0));
  std::vector<uint32_t> want_c, want_cnt(b.k, 0), want_diff(b.nblocks, 0);
  host_partials(x, labels, b.n, b.d, b.k, b.nblocks, b.rpb, want_s, want_c);
  for (uint32_t blk = 0; blk < b.nblocks; ++blk) {
    // Adds the host partials in ascending block order, as the reduction does. Summing the rows
    // directly would round differently and could miss the expected bits.
    for (uint32_t i = 0; i < b.k * b.d; ++i) want_red[i] = want_red[i] + want_s[blk * b.k * b.d + i];
    for (uint32_t q = 0; q < b.k; ++q) want_cnt[q] += want_c[blk * b.k + q];
    for (uint32_t r = blk * b.rpb; r < std::min(b.n, (blk + 1) * b.rpb); ++r) {
      for (uint32_t j = 0; j < b.d; ++j) want_col[blk * b.d + j] = want_col[blk * b.d + j] + x[r * b.d + j];
      want_v[blk] = want_v[blk] + x[r * b.d];
      want_diff[blk] += labels[r] != other[r] ? 1u : 0u;
    }
  }
  std::vector<F> want_onehot(size_t(b.n) * b.k, F(0));
  for (uint32_t r = 0; r < b.n; ++r)
    if (labels[r] < b.k) want_onehot[size_t(r) * b.k + labels[r]] = F(1);
  std::vector<F> col0(b.n);
  for (uint32_t r = 0; r < b.n; ++r) col0[r] = x[r * b.d];

  pool::BufferPool pool(C());
  auto dx = *DeviceArray<F>::from_host(pool, x);
  auto dl = *DeviceArray<uint32_t>::from_host(pool, labels);
  auto dother = *DeviceArray<uint32_t>::from_host(pool, other);
  auto dv = *DeviceArray<F>::from_host(pool, col0);
  const size_t kd = size_t(b.k) * b.d;
  // Runs the same passes each time and returns how many launches they took, so two runs under
  // different budgets can be compared.
  auto run = [&](const std::string& how) {
    const uint64_t before = C().stats().launches;
    for (Sums kind : {Sums::Blocked, Sums::SharedCounts}) {
      if (kind != Sums::Blocked && !km::centroid_sumcount_shared::fits(b.k, b.d, sizeof(F), true)) continue;
      const auto got = run_partials(kind, x, labels, b);
      expect_bits(got.psums, want_s, "partials " + how);
      EXPECT_EQ(got.pcounts, want_c) << how;
    }
    // Feeds the reduction with the host's partials, so an error in the partial kernels cannot show
    // up as a reduction error.
    auto ps = *DeviceArray<F>::from_host(pool, want_s);
    auto pc = *DeviceArray<uint32_t>::from_host(pool, want_c);
    auto s = stale<F>(pool, kd, F(-3));
    auto cn = stale<uint32_t>(pool, b.k, kMarkU);
    EXPECT_TRUE(kp::centroid_reduce_partials<F>(C(), ps.bind(), pc.bind(), s.bind(0, kd), cn.bind(0, b.k), b.d, b.k,
                                                b.nblocks));
    expect_bits(head(s.to_host(pool), kd), want_red, "reduce " + how);
    EXPECT_EQ(head(cn.to_host(pool), b.k), want_cnt) << how;
    auto oh = stale<F>(pool, size_t(b.n) * b.k, F(-3));
    EXPECT_TRUE(kp::onehot_from_labels<F>(C(), dl.bind(), oh.bind(0, size_t(b.n) * b.k), b.n, b.k));
    expect_bits(head(oh.to_host(pool), size_t(b.n) * b.k), want_onehot, "onehot " + how);
    auto pcb = stale<uint32_t>(pool, size_t(b.nblocks) * b.k, kMarkU);
    auto cr = stale<uint32_t>(pool, b.k, kMarkU);
    EXPECT_TRUE(kp::count_blocked(C(), dl.bind(), pcb.bind(0, size_t(b.nblocks) * b.k), b.n, b.k, blocks));
    EXPECT_TRUE(kp::count_reduce(C(), pcb.bind(0, size_t(b.nblocks) * b.k), cr.bind(0, b.k), b.k, b.nblocks));
    EXPECT_EQ(head(pcb.to_host(pool), size_t(b.nblocks) * b.k), want_c) << how;
    EXPECT_EQ(head(cr.to_host(pool), b.k), want_cnt) << how;
    auto diff = stale<uint32_t>(pool, b.nblocks, kMarkU);
    EXPECT_TRUE(kp::labels_diff_blocked(C(), dl.bind(), dother.bind(), diff.bind(0, b.nblocks), b.n, blocks, 0));
    EXPECT_EQ(head(diff.to_host(pool), b.nblocks), want_diff) << how;
    auto col = stale<F>(pool, b.nblocks * b.d, F(-3));
    EXPECT_TRUE(kp::col_sum_blocked<F>(C(), dx.bind(), col.bind(0, b.nblocks * b.d), b.n, b.d, blocks));
    expect_bits(head(col.to_host(pool), b.nblocks * b.d), want_col, "col_sum " + how);
    auto bs = stale<F>(pool, b.nblocks, F(-3));
    EXPECT_TRUE(kp::block_sum_f<F>(C(), dv.bind(), bs.bind(0, b.nblocks), b.n, blocks));
    expect_bits(head(bs.to_host(pool), b.nblocks), want_v, "block_sum " + how);
    if (km::assign_rows_fused::supported(b.d)) check_fused(x, c, b.n, b.d, 11, "fused " + how);
    return C().stats().launches - before;
  };
  const uint64_t whole = run("whole");
  // Set only after the uncapped run, whose launch count is the baseline for the comparison below.
  abflag::ScopedOverride cap(kOverrideLaunchWork, "100");
  const uint64_t cut = run("cut");
  // Shows that the lowered budget really cut the passes. If it had no effect, the bitwise checks
  // would pass without testing any block boundary.
  EXPECT_GT(cut, whole);
}

// Refusals before anything is queued.
TYPED_TEST(KmeansUpdate, Refusals) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  auto a = *DeviceArray<F>::from_host(pool, std::vector<F>(16, F(1)));
  auto u = *DeviceArray<uint32_t>::from_host(pool, std::vector<uint32_t>(16, 0));
  using K = PrimError::Kind;
  // One block of 3 rows does not cover the 4 rows.
  expect_err(kp::centroid_sumcount_blocked<F>(C(), a.bind(), u.bind(), a.bind(), u.bind(), 4, 4, 1,
                                              {1, 3}),
                                              K::ShapeMismatch, "nblocks");
  // The product is 2^17 * 2^16 * 4 = 2^35, past 32 bits. The buffers hold 16 elements, so the size
  // check has to come before the length checks for this error to be the one reported.
  expect_err(kp::centroid_sumcount_blocked<F>(C(), a.bind(), u.bind(), a.bind(), u.bind(), 4, 4, 1u << 16,
                                              {1u << 17, 1}),
                                              K::GeometryOverflow, "nblocks*k*d");
  // One block of 2 centres with 4 features needs 8 sums, and 7 are bound. The refusals below
  // likewise bind an output or input a little too short.
  expect_err(kp::centroid_sumcount_blocked<F>(C(), a.bind(), u.bind(), a.bind(0, 7), u.bind(), 4, 4, 2,
                                              {1, 4}),
                                              K::ShapeMismatch, "psums");
  expect_err(kp::centroid_reduce_partials<F>(C(), a.bind(), u.bind(), a.bind(0, 3), u.bind(), 2, 2, 1),
                                             K::ShapeMismatch, "sums");
  expect_err(kp::onehot_from_labels<F>(C(), u.bind(), a.bind(), 1u << 17, 1u << 16), K::GeometryOverflow,
                                       "n*k");
  expect_err(kp::count_blocked(C(), u.bind(0, 3), u.bind(), 4, 2, {2, 2}), K::ShapeMismatch, "labels");
  // Two blocks written from offset 2 need 4 elements, and 3 are bound.
  expect_err(kp::labels_diff_blocked(C(), u.bind(), u.bind(), u.bind(0, 3), 16, {2, 8}, 2),
                                     K::ShapeMismatch, "out");
  expect_err(kp::col_sqdiff_blocked<F>(C(), a.bind(), a.bind(0, 3), a.bind(), 4, 4, {1, 4}),
                                       K::ShapeMismatch, "means");
  expect_err(kp::block_sum_f<F>(C(), a.bind(), a.bind(0, 1), 16, {2, 8}), K::ShapeMismatch, "out");
  // These two cases call the kernels' launch functions directly. The first asks for one row more
  // than the loop budget in a single launch, and the second for a row range that reaches past the
  // block's 4 rows.
  const auto g = launch_dims_1d_folded(1, 256);
  const uint32_t big = capability::loop_budget() + 1;
  expect_err(km::count_blocked::launch(C(), g.count, g.size, u.bind(), u.bind(), 1, 1, {1, big}, 0, big),
             K::GeometryOverflow, "count_blocked");
  expect_err(km::block_sum_f::launch<F>(C(), g.count, g.size, a.bind(), a.bind(), 1, {1, 4}, 2, 5), K::ShapeMismatch,
             "block_sum_f");
  if (km::assign_rows_fused::supported(1)) {
    expect_err(kp::assign_rows_fused<F>(C(), a.bind(), a.bind(), u.bind(0, 2), a.bind(), 4, 4, 1),
                                        K::ShapeMismatch, "labels");
  }
}

}  // namespace
