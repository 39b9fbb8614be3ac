// The k-means drivers and the KMeans estimator: the argument refusals of
// every driver in one table; the assignment paths (fused, four-centre,
// one-centre, matrix product) against each other and in row blocks; the
// centroid sum paths and their switch; block geometries; label changes;
// k-means++ against a host replay of the same draws; relocation of empty
// clusters; the feature variance and the device sums; and the estimator's
// fits (given centres, max_iter = 0, all-zero rows, k = n, an emptied
// cluster), refusals, NaN and infinity, and its profiling line.
#include <gtest/gtest.h>

#include "test_util.hpp"
#include "kmeans_reference.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "algos/cluster/kmeans.hpp"
#include "core/format.hpp"
#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/launch.hpp"
#include "device/launch_blocks.hpp"
#include "device/pool.hpp"
#include "kernels/kmeans.hpp"
#include "prims/kmeans.hpp"
#include "prims/rng.hpp"

using namespace zorv_device;
using device_array::DeviceArray;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;
namespace pk = zorv_prims::kmeans;
namespace akm = zorv_algos::cluster::kmeans;
using namespace zorv_test::kmeans_ref;

namespace {


// Blobs around `k` well-separated centres (spacing 20, spread ±1): labels of
// the nearest centre are then unambiguous on every path.
template <class F>
std::vector<F> blobs(size_t n, size_t d, size_t k, uint64_t seed, std::vector<F>* centres = nullptr) {
  auto noise = zorv_test::noise<F>(n * d, seed, -1, 1);
  std::vector<F> c(k * d);
  for (size_t q = 0; q < k; ++q)
    for (size_t j = 0; j < d; ++j) c[q * d + j] = F(20.0 * double((q * 7 + j * 3) % 11) + double(q));
  for (size_t r = 0; r < n; ++r)
    for (size_t j = 0; j < d; ++j) noise[r * d + j] += c[(r % k) * d + j];
  if (centres) *centres = c;
  return noise;
}

template <class T>
DeviceArray<T> up(pool::BufferPool& pool, const std::vector<T>& v) {
  return *DeviceArray<T>::from_host(pool, v);
}

// A device array of `len` elements without a buffer: enough for checks that
// refuse before any device work.
template <class T>
DeviceArray<T> fake(size_t len) {
  return DeviceArray<T>{nullptr, len};
}

template <class F>
class KmeansDrivers : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(KmeansDrivers, Widths);

// Every driver's refusals, in one table: the name, and for a few the whole text.
TYPED_TEST(KmeansDrivers, Refusals) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  auto x = fake<F>(12);
  auto u4 = fake<uint32_t>(4);
  auto f4 = fake<F>(4);
  struct Case {
    std::string name;
    std::function<std::optional<PrimError>()> run;
    const char* text = nullptr;
  };
  auto err = [](const auto& r) -> std::optional<PrimError> {
    if (r) return std::nullopt;
    return r.error();
  };
  abflag::ScopedOverride gs("KM_GEMM_SUMS", std::nullopt);
  const std::vector<Case> cases = {
      {"x", [&] { return err(pk::assign_min<F>(pool, x, fake<F>(6), u4, f4, nullptr, 4, 2, 2)); },
       "primitive 'x' shape mismatch: rows(4) * cols(2) = 8 != len(12)"},
      {"k", [&] { return err(pk::assign_min<F>(pool, x, fake<F>(0), u4, f4, nullptr, 4, 3, 0)); },
       "primitive 'k' shape mismatch: rows(1) * cols(0) = 0 != len(4)"},
      {"centers", [&] { return err(pk::assign_min<F>(pool, x, fake<F>(5), u4, f4, nullptr, 4, 3, 2)); }},
      {"dist", [&] { return err(pk::assign_min<F>(pool, x, fake<F>(6), u4, fake<F>(5), nullptr, 4, 3, 2)); },
       "primitive 'dist' shape mismatch: rows(4) * cols(1) = 4 != len(5)"},
      {"xnorm", [&] {
         auto xn = fake<F>(3);
         return err(pk::assign_min<F>(pool, x, fake<F>(6), u4, f4, &xn, 4, 3, 2));
       }},
      {"n*k", [&] {
         return err(pk::assign_min<F>(pool, fake<F>(70000), fake<F>(70000), fake<uint32_t>(70000), fake<F>(70000),
                                      nullptr, 70000, 1, 70000));
       },
       "primitive \'n*k\' is 4900000000, past the 32-bit index limit 4294967295"},
      {"x", [&] { return err(pk::centroid_sums_dev<F>(pool, fake<F>(0), u4, 4, 0, 2)); }},
      {"x", [&] { return err(pk::centroid_sums_dev<F>(pool, fake<F>(0), fake<uint32_t>(0), 0, 3, 1)); }},
      {"k", [&] { return err(pk::centroid_sums_dev<F>(pool, x, u4, 4, 3, 5)); },
       "primitive 'k' shape mismatch: rows(1) * cols(5) = 5 != len(4)"},
      {"labels", [&] { return err(pk::centroid_sums_dev<F>(pool, x, fake<uint32_t>(3), 4, 3, 2)); },
       "primitive 'labels' shape mismatch: rows(4) * cols(1) = 4 != len(3)"},
      {"x", [&] { return err(pk::labels_changed(pool, fake<uint32_t>(0), fake<uint32_t>(0), 0)); }},
      {"labels", [&] { return err(pk::labels_changed(pool, u4, fake<uint32_t>(3), 4)); }},
      {"k", [&] { return err(pk::kmeanspp_sample<F>(pool, x, 4, 3, 0, 0)); }},
      {"k", [&] { return err(pk::kmeanspp_sample<F>(pool, x, 4, 3, 5, 0)); }},
      {"x", [&] { return err(pk::kmeanspp_sample<F>(pool, x, 5, 3, 2, 0)); }},
      {"gather_rows", [&] {
         const std::vector<uint32_t> idx{1, 4, 9};
         return err(pk::gather_rows_device<F>(pool, x, idx, 4, 3));
       },
       "primitive 'gather_rows' row index 4 is out of range for 4 rows"},
      {"k", [&] { return err(pk::gather_rows_device<F>(pool, x, std::vector<uint32_t>{}, 4, 3)); }},
      {"x", [&] { return err(pk::feature_mean_var<F>(pool, fake<F>(0), 4, 0)); }},
      {"x", [&] { return err(pk::row_sqnorms<F>(pool, x, 4, 0)); }},
      {"v", [&] { return err(pk::sum_device<F>(pool, fake<F>(5), 4)); },
       "primitive 'v' shape mismatch: rows(4) * cols(1) = 4 != len(5)"},
      {"x", [&] { return err(pk::sum_device<F>(pool, fake<F>(0), 0)); }},
      {"labels", [&] { return err(pk::inertia_rows_device<F>(pool, x, fake<F>(6), fake<uint32_t>(3), f4, 4, 3)); }},
      {"out", [&] { return err(pk::inertia_rows_device<F>(pool, x, fake<F>(6), u4, fake<F>(3), 4, 3)); }},
  };
  for (const auto& cs : cases) {
    const auto e = cs.run();
    ASSERT_TRUE(e.has_value()) << cs.name;
    EXPECT_EQ(e->prim(), cs.name);
    if (cs.text) EXPECT_EQ(e->message(), cs.text);
  }
  // The one-hot path alone refuses n·k past 32 bits; the partial paths take it.
  abflag::ScopedOverride on("KM_GEMM_SUMS", "0");
  const auto e = pk::centroid_sums_dev<F>(pool, fake<F>(70000), fake<uint32_t>(70000), 70000, 1, 70000);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().prim(), "n*k");
  EXPECT_EQ(pool.misses + pool.hits, 0u);  // nothing was taken from the pool
}

// The assignment paths: the fused, four-centre and one-centre kernels give
// the same bits as the host; the matrix product the same labels on untied
// data; KM_GEMM without row norms takes a direct path.
TYPED_TEST(KmeansDrivers, AssignmentPathsAgree) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  const size_t n = 2000, d = 6, k = 13;
  std::vector<F> c;
  const auto x = blobs<F>(n, d, k, 5, &c);
  auto dx = up(pool, x);
  auto dc = up(pool, c);
  auto xn = *pk::row_sqnorms<F>(pool, dx, n, d);
  std::vector<uint32_t> wl;
  std::vector<F> wd;
  host_argmin(host_dmat(x, c, n, d, k), n, k, wl, wd);
  struct Path {
    const char* what;
    const char* flag;
    bool hide_subgroups;
    bool norms;
    pk::AssignPath expect;
  };
  const Path paths[] = {{"fused", nullptr, false, true, pk::AssignPath::Fused},
                        {"c4", nullptr, true, true, pk::AssignPath::Direct4},
                        {"c1", "KM_ASSIGN_C1", false, true, pk::AssignPath::Direct1},
                        {"gemm", "KM_GEMM", false, true, pk::AssignPath::Gemm},
                        {"gemm without norms", "KM_GEMM", true, false, pk::AssignPath::Direct4}};
  for (const auto& p : paths) {
    std::optional<abflag::ScopedOverride> sw, hide;
    if (p.flag) sw.emplace(p.flag, "");
    if (p.hide_subgroups) hide.emplace(capability::kOverrideSubgroup, "0");
    if (p.expect == pk::AssignPath::Fused && !zorv_kernels::kmeans::broadcast_device()) continue;
    EXPECT_EQ(pk::assign_path(d, p.norms), p.expect) << p.what;
    auto lab = up(pool, std::vector<uint32_t>(n, 77));
    auto dist = up(pool, std::vector<F>(n, F(-1)));
    ASSERT_TRUE(pk::assign_min<F>(pool, dx, dc, lab, dist, p.norms ? &xn : nullptr, n, d, k)) << p.what;
    EXPECT_EQ(lab.to_host(pool), wl) << p.what;
    const auto gd = dist.to_host(pool);
    if (p.expect == pk::AssignPath::Gemm) {
      for (size_t i = 0; i < n; ++i) EXPECT_NEAR(double(gd[i]), double(wd[i]), 1e-3 * (1 + double(xn.to_host(pool)[i])));
    } else {
      expect_bits(gd, wd, p.what);
    }
  }
  // k above n (a few rows against fitted centres) is accepted.
  auto lab3 = up(pool, std::vector<uint32_t>(3, 0));
  auto dist3 = up(pool, std::vector<F>(3, F(0)));
  ASSERT_TRUE(pk::assign_min<F>(pool, DeviceArray<F>{dx.handle, 3 * d}, dc, lab3, dist3, nullptr, 3, d, k));
  EXPECT_EQ(lab3.to_host(pool), (std::vector<uint32_t>{wl[0], wl[1], wl[2]}));
}

// The paths that hold a distance matrix split it into row blocks that fit a
// (lowered) binding limit: the same labels and distances as one block.
TYPED_TEST(KmeansDrivers, AssignmentInRowBlocks) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  const size_t n = 3001, d = 3, k = 40;
  std::vector<F> c;
  const auto x = blobs<F>(n, d, k, 9, &c);
  auto dx = up(pool, x);
  auto dc = up(pool, c);
  auto xn = *pk::row_sqnorms<F>(pool, dx, n, d);
  for (const char* flag : {"KM_ASSIGN_C1", "KM_GEMM", "ZORV_CAP_SUBGROUP"}) {
    abflag::ScopedOverride sw(flag, std::string(flag[0] == 'Z' ? "0" : "1"));
    std::vector<std::vector<uint32_t>> labels;
    std::vector<std::vector<F>> dists;
    for (const char* limit : {static_cast<const char*>(nullptr), "100000"}) {  // x fits, the 3001 x 40 distances do not
      std::optional<abflag::ScopedOverride> lim;
      if (limit) lim.emplace(capability::kOverrideMaxBinding, limit);
      auto lab = up(pool, std::vector<uint32_t>(n, 0));
      auto dist = up(pool, std::vector<F>(n, F(0)));
      ASSERT_TRUE(pk::assign_min<F>(pool, dx, dc, lab, dist, &xn, n, d, k)) << flag;
      labels.push_back(lab.to_host(pool));
      dists.push_back(dist.to_host(pool));
    }
    EXPECT_EQ(labels[0], labels[1]) << flag;
    expect_bits(dists[1], dists[0], flag);
  }
}

// Block geometries of the partial paths and of the small reductions.
TEST(KmeansGeometry, Blocks) {
  struct Case { size_t n, kd, elem, nblocks, rpb; };
  const Case partial[] = {{1000, 32, 4, 4, 250},           {257, 10, 4, 2, 129},           {1, 1, 8, 1, 1},
                          {3000000, 1000, 4, 8380, 358}, {1000000, 200000, 4, 64, 15625}, {1000000, 2048, 4, 3907, 256}};
  for (const auto& c : partial) {
    const auto p = pk::partial_blocks(c.n, c.kd, c.elem);
    EXPECT_EQ(p.nblocks, c.nblocks) << c.n << " " << c.kd;
    EXPECT_EQ(p.rows_per_block, c.rpb) << c.n << " " << c.kd;
  }
  {
    // The partial sums stay within one (lowered) binding: 1 MiB over 64 KiB slabs.
    abflag::ScopedOverride lim(capability::kOverrideMaxBinding, "1048576");
    const auto p = pk::partial_blocks(1000000, 16384, 4);
    EXPECT_EQ(p.nblocks, 16u);
    EXPECT_LE(p.nblocks * 16384 * 4, 1048576u);
  }
  const Case small[] = {{300, 0, 0, 2, 150}, {100000, 0, 0, 256, 391}, {65537, 0, 0, 256, 257}, {1, 0, 0, 1, 1}};
  for (const auto& c : small) {
    const auto p = pk::small_blocks(c.n);
    EXPECT_EQ(p.nblocks, c.nblocks) << c.n;
    EXPECT_EQ(p.rows_per_block, c.rpb) << c.n;
  }
  const auto g = pk::launch_cubes_64(70000);
  EXPECT_EQ(g.count.x, 35000u);
  EXPECT_EQ(g.count.y, 2u);
  EXPECT_EQ(g.size.x, 64u);
}

// The switch between the workgroup-memory and the blocked sums.
TEST(KmeansGeometry, SharedSumsSwitch) {
  abflag::ScopedOverride off("KM_SUMS_GATHER", std::nullopt);
  EXPECT_TRUE(pk::use_shared_sums(4096, 4));
  EXPECT_FALSE(pk::use_shared_sums(4097, 4));
  EXPECT_FALSE(pk::use_shared_sums(0, 4));
  if (capability::active_max_shared_memory() >= 32768) {
    EXPECT_TRUE(pk::use_shared_sums(4096, 8));
  }
  {
    abflag::ScopedOverride lim(capability::kOverrideMaxShared, "32767");
    EXPECT_FALSE(pk::use_shared_sums(4096, 8));
    EXPECT_TRUE(pk::use_shared_sums(4095, 8));
  }
  for (const char* v : {"", "0", "1"}) {
    abflag::ScopedOverride on("KM_SUMS_GATHER", std::string(v));
    EXPECT_FALSE(pk::use_shared_sums(16, 4)) << "'" << v << "'";
  }
}

// The centroid sums of every path: the partial paths bit for bit equal to
// the host in their block order (at k·d = 4096 and 4097, and with the
// workgroup memory lowered below the sums), the one-hot product within
// rounding (also in row blocks); counts exact; labels of k or more nowhere.
TYPED_TEST(KmeansDrivers, CentroidSumPaths) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  struct Case { size_t n, d, k; };
  for (const Case cs : {Case{3000, 64, 64}, Case{3000, 17, 241}, Case{1200, 5, 7}}) {
    const auto x = zorv_test::noise<F>(cs.n * cs.d, cs.n + cs.d, -50, 50);
    std::vector<uint32_t> labels(cs.n);
    for (size_t r = 0; r < cs.n; ++r) labels[r] = uint32_t((r * 2654435761u >> 4) % cs.k);
    labels[7] = uint32_t(cs.k);  // out of range: counted nowhere
    auto dx = up(pool, x);
    auto dl = up(pool, labels);
    const auto plan = pk::partial_blocks(cs.n, cs.k * cs.d, sizeof(F));
    std::vector<F> ps;
    std::vector<uint32_t> pc;
    host_partials(x, labels, cs.n, cs.d, cs.k, plan.nblocks, plan.rows_per_block, ps, pc);
    std::vector<F> want(cs.k * cs.d, F(0));
    std::vector<int64_t> wc(cs.k, 0);
    for (size_t b = 0; b < plan.nblocks; ++b) {
      for (size_t i = 0; i < cs.k * cs.d; ++i) want[i] = want[i] + ps[b * cs.k * cs.d + i];
      for (size_t q = 0; q < cs.k; ++q) wc[q] += pc[b * cs.k + q];
    }
    const std::vector<double> want64(want.begin(), want.end());
    const std::string what = "k*d=" + std::to_string(cs.k * cs.d);
    auto run = [&](const char* flag, const char* value, const char* shared_limit) {
      std::optional<abflag::ScopedOverride> sw, lim;
      if (flag) sw.emplace(flag, std::string(value));
      if (shared_limit) lim.emplace(capability::kOverrideMaxShared, shared_limit);
      auto r = pk::centroid_sums_dev<F>(pool, dx, dl, cs.n, cs.d, cs.k);
      EXPECT_TRUE(r.has_value()) << what;
      return *r;
    };
    for (auto [flag, limit] : {std::pair<const char*, const char*>{nullptr, nullptr}, {"KM_SUMS_GATHER", nullptr},
                               {nullptr, "1024"}}) {
      const auto got = run(flag, "", limit);
      expect_bits(got.sums, want64, what + (flag ? " blocked" : limit ? " small shared" : ""));
      EXPECT_EQ(got.counts, wc) << what;
    }
    for (const char* limit : {static_cast<const char*>(nullptr), "65536"}) {
      std::optional<abflag::ScopedOverride> lim;
      if (limit) lim.emplace(capability::kOverrideMaxBinding, limit);
      const auto got = run("KM_GEMM_SUMS", "0", nullptr);
      EXPECT_EQ(got.counts, wc) << what;
      for (size_t i = 0; i < want64.size(); ++i)
        EXPECT_NEAR(got.sums[i], want64[i], (sizeof(F) == 4 ? 2e-3 : 1e-9) * 50 * double(cs.n) / double(cs.k)) << i;
    }
  }
}

TYPED_TEST(KmeansDrivers, LabelsChanged) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  for (size_t n : {1, 300, 65537, 100000}) {
    std::vector<uint32_t> a(n), b(n);
    for (size_t i = 0; i < n; ++i) a[i] = b[i] = uint32_t(i % 9);
    auto da = up(pool, a);
    EXPECT_EQ(*pk::labels_changed(pool, da, up(pool, b), n), 0u) << n;
    size_t want = 0;
    for (size_t i = 0; i < n; i += 3, ++want) b[i] += 1;
    EXPECT_EQ(*pk::labels_changed(pool, da, up(pool, b), n), want) << n;
    for (auto& v : b) v += 100;
    EXPECT_EQ(*pk::labels_changed(pool, da, up(pool, b), n), n) << n;
  }
  (void)sizeof(F);
}

// The k-means++ picks against a host replay of the same SplitMix64 draws on
// host distances (which the device reproduces bit for bit); duplicates of a
// chosen row and the all-identical case.
template <class F>
std::vector<size_t> host_kmeanspp(const std::vector<F>& x, size_t n, size_t d, size_t k, uint64_t seed) {
  zorv_prims::rng::SplitMix64 rng(seed);
  std::vector<size_t> chosen;
  std::vector<bool> taken(n, false);
  size_t first = 0;
  if (n > 1) {
    const uint64_t zone = UINT64_MAX - UINT64_MAX % n;
    uint64_t z = rng.next_u64();
    while (z >= zone) z = rng.next_u64();
    first = size_t(z % n);
  }
  chosen.push_back(first);
  taken[first] = true;
  std::vector<double> m(n);
  for (size_t i = 0; i < n; ++i) m[i] = double(host_sqdist(&x[i * d], &x[first * d], d));
  auto unchosen = [&] {
    size_t i = 0;
    while (taken[i]) ++i;
    return i;
  };
  while (chosen.size() < k) {
    double total = -0.0;
    for (double v : m) total += v;
    size_t pick;
    if (total > 0 || std::isnan(total)) {
      const double target = rng.next_f64() * total;
      double cum = 0;
      pick = n - 1;
      for (size_t i = 0; i < n; ++i) {
        cum += m[i];
        if (cum >= target) {
          pick = i;
          break;
        }
      }
      if (m[pick] <= 0)
        for (size_t j = n; j-- > 0;)
          if (m[j] > 0) {
            pick = j;
            break;
          }
      if (taken[pick]) pick = unchosen();
    } else {
      pick = unchosen();
    }
    chosen.push_back(pick);
    taken[pick] = true;
    for (size_t i = 0; i < n; ++i) {
      const double s = double(host_sqdist(&x[i * d], &x[pick * d], d));
      if (s < m[i]) m[i] = s;
    }
  }
  return chosen;
}

TYPED_TEST(KmeansDrivers, KmeansppSeeding) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  struct Case { size_t n, d, k; uint64_t seed; };
  for (const Case cs : {Case{500, 4, 20, 3}, Case{37, 130, 9, 0}, Case{1, 3, 1, 5}, Case{64, 2, 64, 11}}) {
    auto x = zorv_test::noise<F>(cs.n * cs.d, cs.n + cs.seed, -5, 5);
    if (cs.n > 20) std::copy(x.begin(), x.begin() + cs.d, x.begin() + 10 * cs.d);  // row 10 = row 0
    auto dx = up(pool, x);
    const auto got = *pk::kmeanspp_sample<F>(pool, dx, cs.n, cs.d, cs.k, cs.seed);
    EXPECT_EQ(got, host_kmeanspp(x, cs.n, cs.d, cs.k, cs.seed)) << cs.n;
    std::vector<size_t> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "distinct";
    EXPECT_EQ(*pk::kmeanspp_sample<F>(pool, dx, cs.n, cs.d, cs.k, cs.seed), got) << "repeatable";
  }
  // All rows identical: after the first pick, the smallest unchosen rows in order.
  const size_t n = 9;
  auto same = up(pool, std::vector<F>(n * 2, F(1.5)));
  const auto picks = *pk::kmeanspp_sample<F>(pool, same, n, 2, 4, 7);
  std::vector<size_t> rest;
  for (size_t i = 0; i < n && rest.size() < 3; ++i)
    if (i != picks[0]) rest.push_back(i);
  EXPECT_EQ(std::vector<size_t>(picks.begin() + 1, picks.end()), rest);
  // The gather of chosen rows, in the order given.
  auto dx = up(pool, std::vector<F>{0, 1, 2, 3, 4, 5, 6, 7, 8});
  const std::vector<uint32_t> idx{2, 0, 2};
  auto g = *pk::gather_rows_device<F>(pool, dx, idx, 3, 3);
  EXPECT_EQ(g.to_host(pool), (std::vector<F>{6, 7, 8, 0, 1, 2, 6, 7, 8}));
}

// Relocation of empty clusters on the host, case by case.
TEST(KmeansRelocation, Cases) {
  using F = double;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<uint32_t> labels;
    std::vector<double> dist;
    size_t k;
    std::vector<int64_t> want_counts;
    std::vector<int> moved_to;  // per row: the cluster it was moved to, or -1
    bool fails = false;
  };
  const std::vector<Case> cases = {
      {"no empty cluster", {0, 1, 1}, {1, 2, 3}, 2, {1, 2}, {-1, -1, -1}},
      {"farthest row moves", {0, 0, 0, 2}, {1, 5, 2, 9}, 3, {2, 1, 1}, {-1, 1, -1, -1}},
      {"singleton skipped", {0, 0, 1}, {1, 2, 9}, 3, {1, 1, 1}, {-1, 2, -1}},
      {"ties by row", {0, 0, 0}, {4, 4, 1}, 2, {2, 1}, {1, -1, -1}},
      {"two empty clusters", {0, 0, 0, 2, 2}, {3, 1, 7, 6, 2}, 4, {2, 1, 1, 1}, {-1, -1, 1, 3, -1}},
      {"NaN ranks last", {0, 0, 0, 0}, {nan, 1, nan, 0.5}, 2, {3, 1}, {-1, 1, -1, -1}},
      {"no eligible row", {0, 1, 2}, {1, 2, 3}, 4, {}, {}, true},
  };
  for (const auto& cs : cases) {
    const size_t n = cs.labels.size(), d = 2;
    std::vector<F> x(n * d);
    for (size_t i = 0; i < x.size(); ++i) x[i] = double(i + 1);
    std::vector<double> sums(cs.k * d, 0.0);
    std::vector<int64_t> counts(cs.k, 0);
    for (size_t r = 0; r < n; ++r) {
      counts[cs.labels[r]]++;
      for (size_t j = 0; j < d; ++j) sums[cs.labels[r] * d + j] += x[r * d + j];
    }
    std::vector<double> want_sums = sums;
    const auto r = pk::relocate_empty_clusters<F>(sums, counts, x, cs.labels, cs.dist, n, d, cs.k);
    if (cs.fails) {
      ASSERT_FALSE(r) << cs.what;
      EXPECT_EQ(r.error().message(), "primitive 'kmeans' cannot move a row into each of 1 empty clusters from 3 rows");
      continue;
    }
    ASSERT_TRUE(r) << cs.what;
    EXPECT_EQ(counts, cs.want_counts) << cs.what;
    for (size_t row = 0; row < n; ++row) {
      if (cs.moved_to[row] < 0) continue;
      for (size_t j = 0; j < d; ++j) {
        want_sums[size_t(cs.moved_to[row]) * d + j] += x[row * d + j];
        want_sums[cs.labels[row] * d + j] -= x[row * d + j];
      }
    }
    EXPECT_EQ(sums, want_sums) << cs.what;
  }
  // More ineligible rows among the farthest than the first ranking holds
  // (8·1 + 64 = 72): the 73 farthest rows are singletons, the next eligible
  // row comes from the full ranking.
  const size_t n = 200, k = 75, d = 1;
  std::vector<uint32_t> labels(n);
  std::vector<double> dist(n);
  std::vector<F> x(n);
  for (size_t r = 0; r < n; ++r) {
    labels[r] = r < 73 ? uint32_t(r) : 73;
    dist[r] = 1000.0 - double(r);
    x[r] = double(r);
  }
  std::vector<double> sums(k, 0.0);
  std::vector<int64_t> counts(k, 0);
  for (size_t r = 0; r < n; ++r) {
    counts[labels[r]]++;
    sums[labels[r]] += x[r];
  }
  ASSERT_TRUE(pk::relocate_empty_clusters<F>(sums, counts, x, labels, dist, n, d, k));
  EXPECT_EQ(counts[74], 1);
  EXPECT_EQ(sums[74], 73.0);  // row 73, the farthest of cluster 73
  EXPECT_EQ(counts[73], 126);
}

TYPED_TEST(KmeansDrivers, VarianceAndSums) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  EXPECT_EQ(*pk::feature_mean_var<F>(pool, up(pool, std::vector<F>{1, 3}), 2, 1), 1.0);
  EXPECT_EQ(*pk::feature_mean_var<F>(pool, up(pool, std::vector<F>(30, F(2.5))), 10, 3), 0.0);
  const size_t n = 1000, d = 2;
  const auto x = zorv_test::noise<F>(n * d, 3, -4, 6);
  double want = 0;
  for (size_t j = 0; j < d; ++j) {
    double m = 0, v = 0;
    for (size_t r = 0; r < n; ++r) m += double(x[r * d + j]);
    m /= double(n);
    for (size_t r = 0; r < n; ++r) v += (double(x[r * d + j]) - m) * (double(x[r * d + j]) - m);
    want += v / double(n);
  }
  EXPECT_NEAR(*pk::feature_mean_var<F>(pool, up(pool, x), n, d), want / double(d), sizeof(F) == 4 ? 1e-5 : 1e-12);
  for (size_t len : {1, 300, 70000}) {
    const auto v = zorv_test::noise<F>(len, len, -3, 3);
    const auto plan = pk::small_blocks(len);
    double total = -0.0;
    for (size_t b = 0; b < plan.nblocks; ++b) {
      F part = F(0);
      for (size_t i = b * plan.rows_per_block; i < std::min(len, (b + 1) * plan.rows_per_block); ++i) part = part + v[i];
      total += double(part);
    }
    EXPECT_EQ(*pk::sum_device<F>(pool, up(pool, v), len), total) << len;
  }
}

// ---- the estimator ------------------------------------------------------------

template <class F>
akm::KMeans<F> unfit(size_t k, size_t max_iter = 300, std::optional<std::vector<double>> init = std::nullopt,
                     uint64_t seed = 0) {
  akm::KMeansBuilder b;
  b.n_clusters = k;
  b.max_iter = max_iter;
  b.init = std::move(init);
  b.seed = seed;
  return *std::move(b).template build<F>();
}

template <class F>
std::vector<int32_t> nearest(const std::vector<F>& x, const std::vector<F>& c, size_t n, size_t d, size_t k) {
  std::vector<uint32_t> lab;
  std::vector<F> dist;
  host_argmin(host_dmat(x, c, n, d, k), n, k, lab, dist);
  return std::vector<int32_t>(lab.begin(), lab.end());
}

// From given centres: a fixed point of Lloyd's step (every centre the mean of
// its rows, every label the nearest centre), the inertia their distances.
TYPED_TEST(KmeansDrivers, FitFromGivenCentres) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  const size_t n = 600, d = 3, k = 5;
  std::vector<F> c;
  const auto x = blobs<F>(n, d, k, 21, &c);
  std::vector<double> init;
  for (size_t i = 0; i < k * d; ++i) init.push_back(double(c[i]) + 3.0);
  auto dx = up(pool, x);
  auto fitted = akm::fit<F>(unfit<F>(k, 300, init), pool, dx, nullptr, n, d);
  ASSERT_TRUE(fitted) << fitted.error().message();
  const auto centres = fitted->centers(pool);
  const auto labels = fitted->labels(pool);
  EXPECT_EQ(labels, nearest(x, centres, n, d, k));
  std::vector<double> mean(k * d, 0.0), cnt(k, 0.0), inertia(1, 0.0);
  for (size_t r = 0; r < n; ++r) {
    cnt[size_t(labels[r])] += 1;
    for (size_t j = 0; j < d; ++j) mean[size_t(labels[r]) * d + j] += double(x[r * d + j]);
    inertia[0] += double(host_sqdist(&x[r * d], &centres[size_t(labels[r]) * d], d));
  }
  for (size_t i = 0; i < k * d; ++i) EXPECT_NEAR(double(centres[i]), mean[i] / cnt[i / d], sizeof(F) == 4 ? 1e-4 : 1e-10);
  EXPECT_NEAR(double(*fitted->inertia_), inertia[0], inertia[0] * (sizeof(F) == 4 ? 1e-5 : 1e-12));
  EXPECT_EQ(fitted->n_features, d);
  // predict_labels on the fitted rows gives the fitted labels.
  auto pred = *fitted->predict_labels(pool, dx, n, d);
  EXPECT_EQ(pred.to_host(pool), labels);
  // max_iter = 0: the given centres (rounded to F) and their assignment.
  auto zero = *akm::fit<F>(unfit<F>(k, 0, init), pool, dx, nullptr, n, d);
  std::vector<F> init_f(init.begin(), init.end());
  EXPECT_EQ(zero.centers(pool), init_f);
  EXPECT_EQ(zero.labels(pool), nearest(x, init_f, n, d, k));
  // Buffers go back to the pool.
  const size_t before = pool.free_total();
  std::move(*fitted).release_into(pool);
  EXPECT_EQ(pool.free_total(), before + 2);
}

// n rows that are all zero with k = 3: one iteration (relocation fills
// clusters 1 and 2 from rows 0 and 1, every centre stays 0), every label 0,
// inertia 0; the profiling line reports it.
TYPED_TEST(KmeansDrivers, AllZeroRowsAndProfile) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  auto dx = up(pool, std::vector<F>(10 * 2, F(0)));
  zorv_test::ScopedEnv prof("KM_PROFILE", "");
  ::testing::internal::CaptureStderr();
  auto fitted = akm::fit<F>(unfit<F>(3), pool, dx, nullptr, 10, 2);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fitted) << fitted.error().message();
  EXPECT_EQ(fitted->labels(pool), std::vector<int32_t>(10, 0));
  EXPECT_EQ(fitted->centers(pool), std::vector<F>(6, F(0)));
  EXPECT_EQ(*fitted->inertia_, F(0));
  EXPECT_NE(err.find("KM_PROFILE n=10 d=2 k=3: iters=1 sums+readback="), std::string::npos) << err;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(akm::fit<F>(unfit<F>(3, 0), pool, dx, nullptr, 10, 2));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "KM_PROFILE n=10 d=2 k=3: iters=0 sums+readback=0.0000s host+upload=0.0000s assign+changed=0.0000s\n");
}

// k = n on distinct rows: the centres are the rows themselves, inertia 0; the
// same seed gives the same fit.
TYPED_TEST(KmeansDrivers, EveryRowItsOwnCluster) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  const std::vector<F> x{0, 0, 1, 0, 0, 3, 5, 5, 2, 7, 9, 1};
  auto dx = up(pool, x);
  auto a = *akm::fit<F>(unfit<F>(6, 300, std::nullopt, 4), pool, dx, nullptr, 6, 2);
  auto b = *akm::fit<F>(unfit<F>(6, 300, std::nullopt, 4), pool, dx, nullptr, 6, 2);
  EXPECT_EQ(*a.inertia_, F(0));
  EXPECT_EQ(a.centers(pool), b.centers(pool));
  auto c = a.centers(pool);
  std::vector<std::pair<F, F>> rows, got;
  for (size_t i = 0; i < 6; ++i) {
    rows.emplace_back(x[2 * i], x[2 * i + 1]);
    got.emplace_back(c[2 * i], c[2 * i + 1]);
  }
  std::sort(rows.begin(), rows.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, rows);
}

// A centre far from every row empties its cluster at the first update; the
// relocation gives it a row and the fit ends with every cluster in use.
TYPED_TEST(KmeansDrivers, ClusterEmptiedMidFit) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  const size_t n = 400, d = 2, k = 4;
  std::vector<F> c;
  const auto x = blobs<F>(n, d, k, 31, &c);
  std::vector<double> init(c.begin(), c.end());
  init[2 * d] = 1e6;  // centre 2 far away: no row is nearest to it
  init[2 * d + 1] = 1e6;
  auto fitted = akm::fit<F>(unfit<F>(k, 300, init), pool, up(pool, x), nullptr, n, d);
  ASSERT_TRUE(fitted) << fitted.error().message();
  const auto labels = fitted->labels(pool);
  std::vector<int> used(k, 0);
  for (int32_t l : labels) used[size_t(l)] = 1;
  EXPECT_EQ(std::accumulate(used.begin(), used.end(), 0), int(k));
  for (F v : fitted->centers(pool)) EXPECT_TRUE(std::isfinite(v));
}

// Refusals in order (cluster count, shape, init length, then the data), and
// NaN or infinity in device data, found from the column sums (NaN named
// first); finite values whose sums overflow pass. A tol that is NaN,
// infinite or negative is refused by the builder.
TYPED_TEST(KmeansDrivers, EstimatorRefusals) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  const std::vector<F> x{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  auto dx = up(pool, x);
  auto msg = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
  EXPECT_EQ(msg(akm::fit<F>(unfit<F>(0), pool, dx, nullptr, 5, 2)),
            "estimator 'kmeans': n_clusters = 0 is out of range (must be 1..=5 = n_samples)");
  EXPECT_EQ(msg(akm::fit<F>(unfit<F>(6), pool, dx, nullptr, 5, 2)),
            "estimator 'kmeans': n_clusters = 6 is out of range (must be 1..=5 = n_samples)");
  EXPECT_EQ(msg(akm::fit<F>(unfit<F>(2), pool, dx, nullptr, 0, 2)),
            "estimator 'kmeans': x has no rows");
  EXPECT_EQ(msg(akm::fit<F>(unfit<F>(2), pool, dx, nullptr, 5, 0)),
            "estimator primitive error: primitive 'x' shape mismatch: rows(5) * cols(0) = 0 != len(10)");
  EXPECT_EQ(msg(akm::fit<F>(unfit<F>(2), pool, dx, nullptr, 4, 2)),
            "estimator primitive error: primitive 'x' shape mismatch: rows(4) * cols(2) = 8 != len(10)");
  EXPECT_EQ(msg(akm::fit<F>(unfit<F>(2, 300, std::vector<double>{1, 2, 3}), pool, dx, nullptr, 5, 2)),
            "estimator primitive error: primitive 'init' shape mismatch: rows(2) * cols(2) = 4 != len(3)");
  const char* inf_text = sizeof(F) == 4 ? "Input contains infinity or a value too large for dtype('float32')."
                                        : "Input contains infinity or a value too large for dtype('float64').";
  for (F bad : {kNaN<F>, std::numeric_limits<F>::infinity(), -std::numeric_limits<F>::infinity()}) {
    std::vector<F> y = x;
    y[7] = bad;
    const std::string want = std::isnan(bad) ? "Input contains NaN." : inf_text;
    EXPECT_EQ(msg(akm::fit<F>(unfit<F>(2), pool, up(pool, y), nullptr, 5, 2)), want);
  }
  {
    std::vector<F> both = x;
    both[1] = std::numeric_limits<F>::infinity();
    both[8] = kNaN<F>;
    EXPECT_EQ(msg(akm::fit<F>(unfit<F>(2), pool, up(pool, both), nullptr, 5, 2)), "Input contains NaN.");
  }
  for (double tol : {std::nan(""), std::numeric_limits<double>::infinity(), -1e-9}) {
    akm::KMeansBuilder b;
    b.tol = tol;
    auto r = std::move(b).template build<F>();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "estimator 'kmeans': tol = " + zorv_core::format::real(tol) +
                                       " is invalid (must be finite and >= 0)");
  }
  // Finite values whose column sums overflow F are not refused.
  const F big = std::numeric_limits<F>::max() / F(2);
  EXPECT_EQ(msg(akm::fit<F>(unfit<F>(1, 0), pool, up(pool, std::vector<F>{big, big, big}), nullptr, 3, 1)), "ok");

  auto fitted = *akm::fit<F>(unfit<F>(2), pool, dx, nullptr, 5, 2);
  EXPECT_EQ(msg(fitted.predict_labels(pool, up(pool, std::vector<F>{1, 2, 3}), 1, 3)),
            "estimator primitive error: primitive dimension mismatch (n_features): lhs declares 3, rhs declares 2");
  EXPECT_EQ(msg(fitted.predict_labels(pool, up(pool, std::vector<F>{1}), 0, 2)),
            "estimator primitive error: primitive 'x' shape mismatch: rows(0) * cols(2) = 0 != len(1)");
}

}  // namespace

// A fit and a prediction cut into launches of a few rows (or row offsets, or
// blocks) each by a lowered launch budget keep every bit: the seeding, the
// assignment and centroid paths (fused, four-centre, one-centre, matrix
// product; shared, blocked and one-hot sums), and features past the fused
// kernel.
TYPED_TEST(KmeansDrivers, LaunchBlocksKeepTheBits) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  struct Case {
    size_t n, d, k;
    const char* flag;
  };
  const Case cases[] = {{3001, 6, 13, nullptr},      {3001, 6, 13, "ZORV_CAP_SUBGROUP"}, {3001, 6, 13, "KM_ASSIGN_C1"},
                        {3001, 6, 13, "KM_GEMM"},     {3001, 6, 13, "KM_SUMS_GATHER"},    {3001, 6, 13, "KM_GEMM_SUMS"},
                        {700, 130, 5, nullptr}};
  for (const Case& cs : cases) {
    const std::string what = cs.flag ? cs.flag : "default d=" + std::to_string(cs.d);
    std::optional<abflag::ScopedOverride> sw;
    if (cs.flag) sw.emplace(cs.flag, std::string(cs.flag[0] == 'Z' ? "0" : "1"));
    const auto x = blobs<F>(cs.n, cs.d, cs.k, 31);
    auto dx = up(pool, x);
    struct Out {
      std::vector<F> centres;
      std::vector<int32_t> labels, pred;
      F inertia;
    };
    auto run = [&] {
      auto fitted = akm::fit<F>(unfit<F>(cs.k, 20, std::nullopt, 3), pool, dx, nullptr, cs.n, cs.d);
      EXPECT_TRUE(fitted) << what << ": " << fitted.error().message();
      if (!fitted) return Out{};
      auto pred = *fitted->predict_labels(pool, dx, cs.n, cs.d);
      Out o{fitted->centers(pool), fitted->labels(pool), pred.to_host(pool), *fitted->inertia_};
      pred.release(pool);
      std::move(*fitted).release_into(pool);
      return o;
    };
    const Out whole = run();
    abflag::ScopedOverride cap(kOverrideLaunchWork, "3000");
    const Out cut = run();
    expect_bits(cut.centres, whole.centres, what);
    EXPECT_EQ(cut.labels, whole.labels) << what;
    EXPECT_EQ(cut.pred, whole.pred) << what;
    expect_bits(std::vector<F>{cut.inertia}, std::vector<F>{whole.inertia}, what);
  }
}
