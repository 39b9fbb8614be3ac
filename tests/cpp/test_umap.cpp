// UMAP: the host steps against umap-learn fixtures (curve fit, fuzzy graph)
// and their worked examples; the layout kernel's worked examples in both
// owner mappings, and owners reading each other's step-start rows against a
// host form, on folded grids, in budget-split launches and run again; the
// epoch schedule and its rounds, and epochs in rounds against the host form;
// the estimator's errors, its transform, and repeated fits and transforms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "algos/manifold/umap.hpp"
#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "fixtures/umap_fixtures.inc"
#include "kernels/umap_layout.hpp"
#include "prims/rng.hpp"
#include "test_util.hpp"

using namespace zorv_device;
using device_array::DeviceArray;
namespace mu = zorv_algos::manifold::umap;
namespace ui = zorv_algos::manifold::umap_internals;
namespace uinit = zorv_algos::manifold::umap_init;
namespace ul = zorv_algos::manifold::umap_layout;
namespace kl = zorv_kernels::umap_layout;

namespace {

pool::BufferPool& P() {
  static pool::BufferPool p(runtime::active_client());
  return p;
}

// ---- host steps -----------------------------------------------------------------

TEST(UmapHost, FitAbMatchesUmapLearn) {
  const auto& f = umap_fixtures::kAb;
  for (size_t c = 0; c + 3 < f.size(); c += 4) {
    auto ab = uinit::fit_ab(f[c + 1], f[c]);
    ASSERT_TRUE(ab);
    EXPECT_NEAR(ab->first, f[c + 2], 1e-3) << "spread " << f[c] << " min_dist " << f[c + 1];
    EXPECT_NEAR(ab->second, f[c + 3], 1e-3) << "spread " << f[c] << " min_dist " << f[c + 1];
  }
  // spread 0: every trial is rejected, the start values come back.
  auto z = uinit::fit_ab(0.0, 0.0);
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, std::make_pair(1.0, 1.0));
}

void expect_graph(double lc, double mix, const std::vector<int>& rows, const std::vector<int>& cols,
                  const std::vector<double>& vals, const std::vector<double>& sigma, const std::vector<double>& rho) {
  using namespace umap_fixtures;
  const size_t n = kN, k = kK;
  std::vector<double> idx(kKnnIdx.begin(), kKnnIdx.end());
  const auto sm = ui::smooth_knn_dist(kKnnDist, n, k, k, lc).value();
  for (size_t i = 0; i < n; ++i) {
    EXPECT_NEAR(sm.sigma[i], sigma[i], 1e-5 * std::fabs(sigma[i])) << i;
    EXPECT_NEAR(sm.rho[i], rho[i], 1e-5 * std::fabs(rho[i]) + 1e-12) << i;
  }
  const auto g = ui::fuzzy_union(ui::compute_membership_strengths(idx, kKnnDist, sm.rho, sm.sigma, n, k), n, mix);
  ASSERT_EQ(g.rows.size(), rows.size());
  for (size_t e = 0; e < rows.size(); ++e) {
    EXPECT_EQ(g.rows[e], size_t(rows[e]));
    EXPECT_EQ(g.cols[e], size_t(cols[e]));
    EXPECT_NEAR(g.vals[e], vals[e], 1e-5 * vals[e]) << e;
  }
}

TEST(UmapHost, FuzzyGraphMatchesUmapLearn) {
  using namespace umap_fixtures;
  expect_graph(1.0, 1.0, kRows_10_10, kCols_10_10, kVals_10_10, kSigma_10_10, kRho_10_10);
  expect_graph(1.0, 0.5, kRows_10_5, kCols_10_5, kVals_10_5, kSigma_10_5, kRho_10_5);
  expect_graph(1.5, 1.0, kRows_15_10, kCols_15_10, kVals_15_10, kSigma_15_10, kRho_15_10);
  expect_graph(1.5, 0.5, kRows_15_5, kCols_15_5, kVals_15_5, kSigma_15_5, kRho_15_5);
}

TEST(UmapHost, SmoothingWorkedExamples) {
  // local_connectivity 1.5 with positive distances 1, 3: ρ = 2; 2 with one
  // positive 0.7: ρ = 0.7; 0.5: half the first positive distance.
  EXPECT_DOUBLE_EQ(ui::smooth_knn_dist(std::vector<double>{0, 1, 3}, 1, 3, 3, 1.5).value().rho[0], 2.0);
  EXPECT_DOUBLE_EQ(ui::smooth_knn_dist(std::vector<double>{0, 0.7}, 1, 2, 2, 2.0).value().rho[0], 0.7);
  EXPECT_DOUBLE_EQ(ui::smooth_knn_dist(std::vector<double>{0.6, 0.8}, 1, 2, 2, 0.5).value().rho[0], 0.3);
  // local_connectivity ≤ 0 and a row of zeros: ρ = 0 (no positive distance to read).
  const auto z = ui::smooth_knn_dist(std::vector<double>{0, 0, 1, 2}, 2, 2, 2, -1.0).value();
  EXPECT_EQ(z.rho[0], 0.0);
  // k = 1: with n_neighbors 1 the first round stops at σ = 1; with 2 every
  // round doubles σ, to 2^64, before the floor.
  EXPECT_EQ(ui::smooth_knn_dist(std::vector<double>{0.5}, 1, 1, 1, 1.0).value().sigma[0], 1.0);
  EXPECT_EQ(ui::smooth_knn_dist(std::vector<double>{0.5}, 1, 1, 2, 1.0).value().sigma[0], 18446744073709551616.0);
}

TEST(UmapHost, MembershipUnionAndPlacement) {
  // A distance equal to ρ gets weight 1; the self entry 0 in the fit only.
  const std::vector<double> idx{0, 1}, dist{0.5, 0.9}, rho{0.5}, sigma{0.2};
  const auto m = ui::compute_membership_strengths(idx, dist, rho, sigma, 1, 2);
  EXPECT_EQ(m.vals[0], 0.0);
  EXPECT_DOUBLE_EQ(m.vals[1], std::exp(-0.4 / 0.2));
  EXPECT_EQ(ui::compute_membership_strengths(idx, dist, rho, sigma, 1, 2, false).vals[0], 1.0);

  ui::Coo one{{0}, {1}, {0.5}};
  auto u = ui::fuzzy_union(one, 2, 1.0);
  EXPECT_EQ(u.rows, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(u.vals, (std::vector<double>{0.5, 0.5}));
  EXPECT_TRUE(ui::fuzzy_union(one, 2, 0.0).rows.empty());
  ui::Coo both{{2, 1, 0}, {5, 0, 1}, {0.3, 0.5, 0.5}};
  u = ui::fuzzy_union(both, 6, 1.0);
  EXPECT_EQ(u.rows, (std::vector<size_t>{0, 1, 2, 5}));  // row 0 first whatever the input order
  EXPECT_DOUBLE_EQ(u.vals[0], 0.75);
  EXPECT_DOUBLE_EQ(ui::fuzzy_union(both, 6, 0.5).vals[0], 0.5);

  // A new point without edges stays at the origin; another at the weighted mean.
  ui::Coo g{{1, 1}, {0, 1}, {1.0, 3.0}};
  const auto pl = ui::init_graph_transform(g, std::vector<double>{0, 0, 4, 8}, 2, 2, 2);
  EXPECT_EQ(pl, (std::vector<double>{0, 0, 3, 6}));
}

TEST(UmapHost, NoisyScaleAndRandomLayout) {
  std::vector<double> c{0, 0, 0};
  uinit::noisy_scale_coords(c, 5, 10.0, 1e-4);
  for (double v : c) EXPECT_LT(std::fabs(v), 1e-2);  // noise without scaling
  std::vector<double> one{-3};
  uinit::noisy_scale_coords(one, 5, 10.0, 0.0);
  EXPECT_DOUBLE_EQ(one[0], -10.0);
  const auto r = uinit::random_init<double>(5, 3, 42);
  zorv_prims::rng::SplitMix64 s(42);
  for (double v : r) EXPECT_EQ(v, s.next_f64() * 20.0 - 10.0);
  EXPECT_EQ(uinit::random_init<double>(5, 3, 42), r);
  // Each column onto [0, 10]; a column of one value to 0.
  std::vector<double> box{-3, 7, 5, 7, -1, 7};
  uinit::box_coords(box, 3, 2, 10.0);
  EXPECT_EQ(box, (std::vector<double>{0, 0, 10, 0, 2.5, 0}));
}

TEST(UmapHost, ScheduleAndNegatives) {
  auto eps = ul::make_epochs_per_sample(std::vector<double>{1.0, 0.5, 0.0}, 10);
  ASSERT_TRUE(eps);
  EXPECT_EQ(*eps, (std::vector<double>{1.0, 2.0, -1.0}));
  auto bad = ul::make_epochs_per_sample(std::vector<double>{1.0, NAN}, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "estimator 'umap': invalid graph input \u2014 fuzzy-graph edge weight NaN is "
                                   "non-finite at index 1");
  // The heaviest edge is due from epoch 1 on: 4 negatives in epoch 1, 5 later.
  ul::Schedule s({0}, {1}, {1.0}, 5);
  ul::EpochLists l;
  ASSERT_TRUE(s.epoch(0, 3, 42, l));
  EXPECT_TRUE(l.pos_tail.empty());
  ASSERT_TRUE(s.epoch(1, 3, 42, l));
  EXPECT_EQ(l.pos_tail, (std::vector<uint32_t>{1}));
  EXPECT_EQ(l.neg_idx.size(), 4u);
  uint64_t st = ul::negative_stream_state(42, 1, 0);
  for (uint32_t v : l.neg_idx) EXPECT_EQ(v, ul::draw_vertex(st, 3));
  ASSERT_TRUE(s.epoch(2, 3, 42, l));
  EXPECT_EQ(l.neg_idx.size(), 5u);
  EXPECT_EQ(l.pos_offsets, (std::vector<uint32_t>{0, 1, 1, 1}));
  // Many edges over many vertices: the parallel draws with their fast
  // remainder equal the stream's plain draws, on one thread or several; the
  // lists group each head's items in edge order (heads given out of order).
  const size_t nv = 1000003, ne = 20000;
  std::vector<uint32_t> hs(ne), ts(ne);
  std::vector<double> ws(ne);
  for (size_t i = 0; i < ne; ++i) hs[i] = uint32_t((i * 7919) % 5000), ts[i] = uint32_t(i % 977), ws[i] = 1.0;
  auto lists_of = [&](const char* units) {
    abflag::ScopedOverride u("ZORV_CPU_UNITS", units);
    ul::Schedule big(hs, ts, std::vector<double>(ne, 1.0), 3);
    ul::EpochLists out;
    EXPECT_TRUE(big.epoch(1, nv, 9, out));
    EXPECT_TRUE(big.epoch(2, nv, 9, out));
    return out;
  };
  const auto one = lists_of("1"), many = lists_of("8");
  EXPECT_EQ(one.neg_idx, many.neg_idx);
  EXPECT_EQ(one.pos_tail, many.pos_tail);
  ASSERT_EQ(one.neg_idx.size(), ne * 3);
  std::vector<size_t> by_head(ne);
  for (size_t i = 0; i < ne; ++i) by_head[i] = i;
  std::stable_sort(by_head.begin(), by_head.end(), [&](size_t a, size_t b) { return hs[a] < hs[b]; });
  for (size_t r = 0; r < ne; r += 997) {
    const size_t i = by_head[r];
    EXPECT_EQ(one.pos_tail[r], ts[i]);
    uint64_t st2 = ul::negative_stream_state(9, 2, i);
    for (size_t d = 0; d < 3; ++d) EXPECT_EQ(one.neg_idx[r * 3 + d], ul::draw_vertex(st2, nv)) << r;
  }
  // Laid out by load, the lists are numbered by device row.
  ul::Schedule lay({0, 1, 1, 2}, {1, 0, 2, 1}, {2.0, 1.0, 1.0, 2.0}, 0);
  const auto rows = lay.order_by_load(3);
  EXPECT_EQ(rows, (std::vector<uint32_t>{1, 0, 2}));  // vertex 1 owns the most
  ul::EpochLists ll;
  ASSERT_TRUE(lay.epoch(1, 3, 42, ll));
  EXPECT_EQ(ll.pos_offsets, (std::vector<uint32_t>{0, 2, 2, 2}));
  EXPECT_EQ(ll.pos_tail, (std::vector<uint32_t>{1, 2}));  // vertex 1's tails 0 and 2, as rows
  // Past one workgroup of owners, runs of 8 owners of like load are dealt
  // round as many groups as there are workgroups, the groups laid out one
  // after the other: vertex v owns 200 - v edges, 25 runs over 4 groups, so
  // the first group holds runs 0, 4, ..., 24 (56 rows), the second runs 1,
  // 5, ..., 21 from row 56, the third from row 104.
  {
    std::vector<uint32_t> hs, ts;
    for (uint32_t v = 0; v < 200; ++v)
      for (uint32_t j = 0; j < 200 - v; ++j) hs.push_back(v), ts.push_back((v + 1 + j) % 200);
    ul::Schedule wide(hs, ts, std::vector<double>(hs.size(), 1.0), 0);
    const auto wr = wide.order_by_load(200);
    for (uint32_t v = 0; v < 8; ++v) {
      EXPECT_EQ(wr[v], v);
      EXPECT_EQ(wr[32 + v], 8 + v);
      EXPECT_EQ(wr[192 + v], 48 + v);
      EXPECT_EQ(wr[8 + v], 56 + v);
      EXPECT_EQ(wr[16 + v], 104 + v);
    }
    std::vector<uint32_t> sorted(wr.begin(), wr.end());
    std::sort(sorted.begin(), sorted.end());
    for (uint32_t r = 0; r < 200; ++r) EXPECT_EQ(sorted[r], r);
  }
  // A rate of 0 draws no negatives at all.
  ul::Schedule s0({0}, {1}, {1.0}, 0);
  ASSERT_TRUE(s0.epoch(1, 3, 42, l));
  EXPECT_TRUE(l.neg_idx.empty());
  EXPECT_EQ(l.pos_tail.size(), 1u);
}

// A symmetric graph: each drawn pair in both directions, periods 1 and 2.
struct Pairs {
  std::vector<uint32_t> heads, tails;
  std::vector<double> periods;
  Pairs(size_t nv, size_t per_vertex, uint64_t seed) {
    for (uint32_t v = 0; v < nv; ++v)
      for (size_t j = 0; j < per_vertex; ++j) {
        const uint32_t u = ul::draw_vertex(seed, nv);
        if (u == v) continue;
        const double p = j % 2 ? 2.0 : 1.0;
        heads.insert(heads.end(), {v, u});
        tails.insert(tails.end(), {u, v});
        periods.insert(periods.end(), {p, p});
      }
  }
};

// In rounds, every due edge is listed in one round: for its head (its own
// pulls first, in edge order) and, two-sided, for its tail (after the tail's
// own pulls, in edge order); a head's items (pulls and negatives) are dealt
// round the rounds, so that the rounds hold like shares of them; the lists
// do not depend on the thread count.
TEST(UmapHost, RoundsListEveryDueEdgeForBothEnds) {
  const size_t nv = 40, R = 3;
  const Pairs g(nv, 5, 3);
  auto lists_of = [&](size_t rounds, bool two_sided, const char* units, size_t e) {
    abflag::ScopedOverride u("ZORV_CPU_UNITS", units);
    ul::Schedule s(g.heads, g.tails, g.periods, 4, two_sided);
    std::vector<ul::EpochLists> out(rounds);
    for (size_t k = 0; k <= e; ++k) EXPECT_TRUE(s.epoch(k, nv, 9, out));
    return out;
  };
  auto range = [](const std::vector<uint32_t>& v, const std::vector<uint32_t>& off, uint32_t o) {
    return std::vector<uint32_t>(v.begin() + off[o], v.begin() + off[o + 1]);
  };
  auto sorted = [](std::vector<uint32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  for (size_t e : {1, 2, 3}) {
    const auto whole = lists_of(1, false, "1", e)[0];
    const auto heads = lists_of(R, false, "1", e), both = lists_of(R, true, "1", e);
    EXPECT_EQ(lists_of(R, true, "8", e)[1].neg_idx, both[1].neg_idx);
    EXPECT_EQ(lists_of(R, true, "8", e)[2].pos_tail, both[2].pos_tail);
    for (uint32_t o = 0; o < nv; ++o) {
      // The owner's pulls and negatives of the whole epoch, shared out.
      const auto own = range(whole.pos_tail, whole.pos_offsets, o);
      const auto negs = range(whole.neg_idx, whole.neg_offsets, o);
      std::vector<uint32_t> all_own, all_negs;
      size_t least = SIZE_MAX, most = 0;
      for (size_t r = 0; r < R; ++r) {
        const auto p = range(heads[r].pos_tail, heads[r].pos_offsets, o);
        const auto q = range(heads[r].neg_idx, heads[r].neg_offsets, o);
        // The round's pulls in the epoch's order.
        size_t at = 0;
        for (uint32_t t : p) {
          while (at < own.size() && own[at] != t) ++at;
          EXPECT_LT(at++, own.size()) << e << " " << o << " " << r;
        }
        all_own.insert(all_own.end(), p.begin(), p.end());
        all_negs.insert(all_negs.end(), q.begin(), q.end());
        least = std::min(least, p.size() + q.size());
        most = std::max(most, p.size() + q.size());
        // Two-sided: the same own pulls, then the heads whose edges reach o.
        std::vector<uint32_t> want = p;
        for (uint32_t v = 0; v < nv; ++v)
          for (uint32_t i = heads[r].pos_offsets[v]; i < heads[r].pos_offsets[v + 1]; ++i)
            if (heads[r].pos_tail[i] == o) want.push_back(v);
        EXPECT_EQ(range(both[r].pos_tail, both[r].pos_offsets, o), want) << e << " " << o << " " << r;
      }
      EXPECT_EQ(sorted(all_own), sorted(own));
      EXPECT_EQ(sorted(all_negs), sorted(negs));
      EXPECT_LE(most, least + 1) << e << " " << o;
    }
    for (size_t r = 0; r < R; ++r) {
      EXPECT_EQ(both[r].neg_offsets, heads[r].neg_offsets);
      EXPECT_EQ(both[r].neg_idx, heads[r].neg_idx);
    }
  }
}

// One epoch's negatives are counted in 32 bits: no edge draws more than
// 2·rate + 1 of them in an epoch, whatever its period, and the rate is
// refused where the graph's edges could take that count past 2^32 - 1.
TEST(UmapHost, NegativeSampleRateBound) {
  const size_t rate = 7;
  const std::vector<double> periods{1.0, 1.01, 1.5, 2.7, 9.9};
  ul::Schedule s({0, 1, 2, 3, 4}, {1, 2, 3, 4, 0}, periods, rate);
  ul::EpochLists l;
  std::vector<uint32_t> most(periods.size(), 0);
  for (size_t e = 0; e < 60; ++e) {
    ASSERT_TRUE(s.epoch(e, periods.size(), 3, l));
    for (size_t v = 0; v < periods.size(); ++v)
      most[v] = std::max(most[v], l.neg_offsets[v + 1] - l.neg_offsets[v]);
  }
  for (size_t v = 0; v < periods.size(); ++v) {
    EXPECT_LE(most[v], 2 * rate + 1) << periods[v];
    EXPECT_GE(most[v], rate - 1) << periods[v];
  }

  mu::Hyper h;
  // 40 rows with 5 neighbours: at most 400 edges in the fit's graph, 200 in
  // a transform's; (2^32 - 1) / 400 = 10737418 negatives an edge, rate
  // (10737418 - 1) / 2.
  h.negative_sample_rate = 5368708;
  EXPECT_TRUE(mu::check_negative_sample_rate(h, 40, 5, 2));
  h.negative_sample_rate = 5368709;
  auto bad = mu::check_negative_sample_rate(h, 40, 5, 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "estimator 'umap': negative_sample_rate = 5368709 is out of range (must be "
                                   "0..=5368708 = the negative samples one epoch can count over 400 edges)");
  EXPECT_TRUE(mu::check_negative_sample_rate(h, 40, 5, 1));
  // A product past 64 bits leaves no rate but 0.
  h.negative_sample_rate = 1;
  EXPECT_FALSE(mu::check_negative_sample_rate(h, uint64_t(1) << 40, uint64_t(1) << 30, 2));
  h.negative_sample_rate = 0;
  EXPECT_TRUE(mu::check_negative_sample_rate(h, uint64_t(1) << 40, uint64_t(1) << 30, 2));
}

// ---- layout kernel ------------------------------------------------------------------

// One launch on `emb` with every other row read from `start` (the round's
// starting positions; `emb` itself when not given). With `resume` 0 every
// owner row first takes its value in `start`.
template <class F>
std::vector<F> step_from(const std::vector<F>& start, std::vector<F> emb, const ul::EpochLists& l, size_t n,
                         uint32_t dim, double a, double b, double gamma, double alpha, kl::OwnerMode mode,
                         uint32_t move_other = 0, uint32_t resume = 1) {
  auto& c = P().client();
  auto de = *DeviceArray<F>::from_host(P(), emb);
  auto ds = *DeviceArray<F>::from_host(P(), start);
  auto up = [&](const std::vector<uint32_t>& v) {
    return *DeviceArray<uint32_t>::from_host(P(), v.empty() ? std::vector<uint32_t>{0} : v);
  };
  auto po = up(l.pos_offsets), pt = up(l.pos_tail), no = up(l.neg_offsets), ni = up(l.neg_idx);
  const auto g = kl::dims(uint32_t(n), mode);
  auto r = kl::umap_layout_step::launch<F>(c, g.count, g.size, de.bind(), ds.bind(), po.bind(), pt.bind(), no.bind(),
                                           ni.bind(), F(a), F(b), F(gamma), F(alpha), dim, uint32_t(n), uint32_t(n),
                                           move_other, resume, mode);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  auto out = de.to_host(P());
  for (auto* d : {&de, &ds}) d->release(P());
  for (auto* d : {&po, &pt, &no, &ni}) d->release(P());
  return out;
}

template <class F>
std::vector<F> step(std::vector<F> emb, const ul::EpochLists& l, size_t n, uint32_t dim, double a, double b,
                    double gamma, double alpha, kl::OwnerMode mode, uint32_t move_other = 0) {
  return step_from<F>(emb, emb, l, n, dim, a, b, gamma, alpha, mode, move_other);
}

// The host form of one launch with move_other = 0, in F: each owner's row
// moved in place, item after item, against the other rows of `start`.
template <class F>
std::vector<F> host_step(const std::vector<F>& start, const ul::EpochLists& l, size_t n, size_t dim, F a, F b, F gamma,
                         F alpha) {
  std::vector<F> out = start;
  auto clip = [](F g) { return g > F(4) ? F(4) : (g < F(-4) ? F(-4) : g); };
  for (size_t o = 0; o < n; ++o) {
    F* x = &out[o * dim];
    auto d2_to = [&](const F* y) {
      F d2 = 0;
      for (size_t i = 0; i < dim; ++i) d2 += (x[i] - y[i]) * (x[i] - y[i]);
      return d2;
    };
    for (uint32_t e = l.pos_offsets[o]; e < l.pos_offsets[o + 1]; ++e) {
      const uint32_t t = l.pos_tail[e];
      if (t >= n || t == o) continue;
      const F* y = &start[t * dim];
      const F d2 = d2_to(y);
      const F coef = d2 > 0 ? (F(-2) * a * b * (std::pow(d2, b) / d2)) / (a * std::pow(d2, b) + F(1)) : F(0);
      for (size_t i = 0; i < dim; ++i) x[i] += clip(coef * (x[i] - y[i])) * alpha;
    }
    for (uint32_t s = l.neg_offsets[o]; s < l.neg_offsets[o + 1]; ++s) {
      const uint32_t k = l.neg_idx[s];
      if (k >= n || k == o) continue;
      const F* y = &start[k * dim];
      const F d2 = d2_to(y);
      if (!(d2 > 0)) {
        for (size_t i = 0; i < dim; ++i) x[i] += F(4) * alpha;
        continue;
      }
      const F coef = (F(2) * gamma * b) / ((F(0.001f) + d2) * (a * std::pow(d2, b) + F(1)));
      for (size_t i = 0; i < dim; ++i) x[i] += clip(coef * (x[i] - y[i])) * alpha;
    }
  }
  return out;
}

template <class F>
class UmapKernel : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(UmapKernel, Widths);

TYPED_TEST(UmapKernel, WorkedExamplesInBothOwnerMappings) {
  using F = TypeParam;
  for (auto mode : {kl::OwnerMode::Workgroup, kl::OwnerMode::Invocation}) {
    // Repulsion, a = b = gamma = alpha = 1: owner (1, 0), sample (0, 0).
    ul::EpochLists l{{0, 0, 0}, {}, {0, 1, 1}, {1}};
    auto o = step<F>({1, 0, 0, 0}, l, 2, 2, 1, 1, 1, 1, mode);
    EXPECT_NEAR(double(o[0]), 1.0 + 2.0 / (1.0 + double(F(0.001f))) / 2.0, 1e-6);
    EXPECT_EQ(o[1], F(0));
    EXPECT_EQ(o[2], F(0));  // the sample never moves
    // Close but distinct: the clip at 4 applies at (0.01, 0).
    o = step<F>({F(0.01), 0, 0, 0}, l, 2, 2, 1, 1, 1, 1, mode);
    EXPECT_NEAR(double(o[0]), 4.01, 1e-6);
    // Coincident sample: +4·alpha on every coordinate; the owner as its own sample: nothing.
    o = step<F>({0, 0, 0, 0}, l, 2, 2, 1, 1, 1, F(0.25), mode);
    EXPECT_EQ(o, (std::vector<F>{1, 1, 0, 0}));
    ul::EpochLists self{{0, 0, 0}, {}, {0, 1, 1}, {0}};
    EXPECT_EQ(step<F>({3, 4, 0, 0}, self, 2, 2, 1, 1, 1, 1, mode), (std::vector<F>{3, 4, 0, 0}));
    // Attraction, a = b = 1, d² = 1: coefficient −1, the owner moves by −alpha
    // towards the tail; with move_other the tail moves back by the same.
    ul::EpochLists pos{{0, 1, 1}, {1}, {0, 0, 0}, {}};
    EXPECT_EQ(step<F>({1, 0, 0, 0}, pos, 2, 2, 1, 1, 1, F(0.5), mode), (std::vector<F>{F(0.5), 0, 0, 0}));
    EXPECT_EQ(step<F>({1, 0, 0, 0}, pos, 2, 2, 1, 1, 1, F(0.5), mode, 1), (std::vector<F>{F(0.5), 0, F(0.5), 0}));
    EXPECT_EQ(step<F>({1, 0, 0, 0}, pos, 2, 2, 1, 1, 1, F(0.5), mode, 2), (std::vector<F>{F(0.5), 0, 0, 0}));
    // The owner as its own tail: nothing.
    ul::EpochLists loop{{0, 1, 1}, {0}, {0, 0, 0}, {}};
    EXPECT_EQ(step<F>({1, 2, 3, 4}, loop, 2, 2, 1, 1, 1, 1, mode), (std::vector<F>{1, 2, 3, 4}));
    // Tails and samples at or past n_vertices are skipped.
    ul::EpochLists out{{0, 1, 1}, {7}, {0, 1, 1}, {9}};
    EXPECT_EQ(step<F>({1, 2, 3, 4}, out, 2, 2, 1, 1, 1, 1, mode), (std::vector<F>{1, 2, 3, 4}));
    // The other rows come from the epoch's start, the owner's own row from the
    // embedding: owner 0 at (1, 0) is pulled towards where row 1 started,
    // (0, 0), not to (5, 5), where the embedding holds it.
    EXPECT_EQ(step_from<F>({7, 7, 0, 0}, {1, 0, 5, 5}, pos, 2, 2, 1, 1, 1, F(0.5), mode),
              (std::vector<F>{F(0.5), 0, 5, 5}));
    // With resume 0 every owner row starts from `start`, whatever `embedding`
    // holds: owner 0 from (1, 0), pulled towards row 1's start; row 1 copied.
    EXPECT_EQ(step_from<F>({1, 0, 0, 0}, {9, 9, 9, 9}, pos, 2, 2, 1, 1, 1, F(0.5), mode, 0, 0),
              (std::vector<F>{F(0.5), 0, 0, 0}));
    // Two owners that pull on each other both move from the positions the
    // step started with, whichever runs first: (1, 0) and (0, 0) meet halfway.
    ul::EpochLists pair{{0, 1, 2}, {1, 0}, {0, 0, 0}, {}};
    EXPECT_EQ(step<F>({1, 0, 0, 0}, pair, 2, 2, 1, 1, 1, F(0.5), mode), (std::vector<F>{F(0.5), 0, F(0.5), 0}));
  }
}

// Owners whose positive edges and negative samples reach every row, other
// owners' rows included; a few owners carry long lists.
template <class F>
struct Shared {
  size_t n = 300, dim = 3;
  std::vector<F> emb;
  ul::EpochLists lists;
  Shared() {
    emb = zorv_test::noise<F>(n * dim, 3, -5.0, 5.0);
    uint64_t s = 9;
    lists.pos_offsets.assign(n + 1, 0);
    lists.neg_offsets.assign(n + 1, 0);
    for (size_t o = 0; o < n; ++o) {
      const size_t np = (o % 7) * 3 + (o == 5 ? 40 : 0), nn = (o % 5) * 4;
      for (size_t t = 0; t < np; ++t) lists.pos_tail.push_back(ul::draw_vertex(s, n));
      for (size_t t = 0; t < nn; ++t) lists.neg_idx.push_back(ul::draw_vertex(s, n));
      lists.pos_offsets[o + 1] = uint32_t(lists.pos_tail.size());
      lists.neg_offsets[o + 1] = uint32_t(lists.neg_idx.size());
    }
  }
};

TYPED_TEST(UmapKernel, ModesFoldsSplitsAndRepeatsGiveTheSameBits) {
  using F = TypeParam;
  Shared<F> fx;
  const F a = F(1.58), b = F(0.9), gamma = F(1.0), alpha = F(0.3);
  auto run = [&](kl::OwnerMode mode) {
    return step<F>(fx.emb, fx.lists, fx.n, uint32_t(fx.dim), a, b, gamma, alpha, mode);
  };
  const auto ref = run(kl::OwnerMode::Workgroup);
  EXPECT_NE(ref, fx.emb);
  // Against the host form: every other row read at its start position.
  const auto want = host_step<F>(fx.emb, fx.lists, fx.n, fx.dim, a, b, gamma, alpha);
  // (Owners with long lists close to their tails carry the rounding of the
  // powers through coefficients of up to 2000·gamma·b.)
  const double tol = sizeof(F) == 4 ? 1e-5 : 1e-9;
  for (size_t i = 0; i < ref.size(); ++i)
    EXPECT_NEAR(double(ref[i]), double(want[i]), tol * (1 + std::fabs(double(want[i])))) << i;
  for (int rep = 0; rep < 3; ++rep) {
    EXPECT_EQ(run(kl::OwnerMode::Workgroup), ref);
    EXPECT_EQ(run(kl::OwnerMode::Invocation), ref);
  }
  {
    abflag::ScopedOverride wg(capability::kOverrideMaxWorkgroups, "32");
    EXPECT_GT(kl::dims(uint32_t(fx.n), kl::OwnerMode::Workgroup).count.y, 1u);
    EXPECT_EQ(run(kl::OwnerMode::Workgroup), ref);
    EXPECT_EQ(run(kl::OwnerMode::Invocation), ref);
  }
  // Split into launches of at most 5 items of the largest kind per owner, in
  // order, every launch reading the other rows from the same start.
  const uint64_t budget = 5 * ul::item_cost(true, fx.dim);
  const auto parts = ul::split_by_budget(fx.lists, fx.n, fx.dim, budget);
  ASSERT_GT(parts.size(), 5u);
  std::vector<F> e = fx.emb;
  for (const auto& p : parts) {
    for (size_t o = 0; o < fx.n; ++o) {
      const uint64_t cost = ul::item_cost(true, fx.dim) * (p.pos_offsets[o + 1] - p.pos_offsets[o]) +
                            ul::item_cost(false, fx.dim) * (p.neg_offsets[o + 1] - p.neg_offsets[o]);
      EXPECT_LE(cost, budget);
    }
    e = step_from<F>(fx.emb, e, p, fx.n, uint32_t(fx.dim), a, b, gamma, alpha, kl::OwnerMode::Invocation);
  }
  EXPECT_EQ(e, ref);
}

// Epochs in rounds, each round one step over the two swapped arrays, against
// the host form of the same lists round after round (two epochs of three
// rounds); a loop budget that
// splits rounds into several launches and other thread counts give the
// same bits.
TYPED_TEST(UmapKernel, EpochsInRoundsAgainstTheHostForm) {
  using F = TypeParam;
  const size_t n = 90, dim = 2, epochs = 3, R = 3;
  const Pairs g(n, 4, 11);
  const auto eps = *ul::make_epochs_per_sample(g.periods, epochs);
  const std::vector<double> start = [&] {
    const auto v = zorv_test::noise<F>(n * dim, 5, 0.0, 10.0);
    return std::vector<double>(v.begin(), v.end());
  }();
  const ul::StepParams sp{1.58, 0.9, 1.0, 1.0, dim, R};
  auto run = [&](const char* units) {
    abflag::ScopedOverride u("ZORV_CPU_UNITS", units);
    ul::Schedule s(g.heads, g.tails, eps, 5, true);
    auto e = start;
    auto r = ul::run_epochs<F>(P(), e, n, s, epochs, 7, sp);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return e;
  };
  const auto dev = run("1");
  ul::Schedule s(g.heads, g.tails, eps, 5, true);
  const auto rows = s.order_by_load(n);
  std::vector<F> cur(n * dim);
  for (size_t v = 0; v < n; ++v)
    for (size_t q = 0; q < dim; ++q) cur[rows[v] * dim + q] = F(start[v * dim + q]);
  std::vector<ul::EpochLists> lists(R);
  size_t steps = 0;
  for (size_t e = 0; e < epochs; ++e) {
    ASSERT_TRUE(s.epoch(e, n, 7, lists));
    const F alpha = F(1.0 - double(e) / double(epochs));
    for (const auto& l : lists)
      if (!l.pos_tail.empty() || !l.neg_idx.empty())
        cur = host_step<F>(cur, l, n, dim, F(sp.a), F(sp.b), F(sp.gamma), alpha), ++steps;
  }
  EXPECT_EQ(steps, 2 * R);
  // (Close rows amplify the rounding of the powers from one epoch to the
  // next: coefficients reach 2000·gamma·b.)
  const double tol = sizeof(F) == 4 ? 1e-3 : 1e-6;
  for (size_t v = 0; v < n; ++v)
    for (size_t q = 0; q < dim; ++q)
      EXPECT_NEAR(dev[v * dim + q], double(cur[rows[v] * dim + q]), tol * (1 + std::fabs(dev[v * dim + q]))) << v;
  EXPECT_EQ(run("8"), dev);
  {
    abflag::ScopedOverride budget(capability::kOverrideLoopBudget, std::to_string(3 * ul::item_cost(true, dim)).c_str());
    EXPECT_EQ(run("3"), dev);
  }
}

// ---- estimator ------------------------------------------------------------------------

template <class F>
auto fit_with(const std::vector<F>& x, size_t n, size_t d, mu::UmapBuilder b) {
  auto unfit = b.build<F>();
  EXPECT_TRUE(unfit);
  auto dx = *DeviceArray<F>::from_host(P(), x);
  auto r = mu::fit<F>(std::move(*unfit), P(), dx, n, d);
  dx.release(P());
  return r;
}

TYPED_TEST(UmapKernel, FitErrorsAndDegenerateRuns) {
  using F = TypeParam;
  auto msg = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
  mu::UmapBuilder b;
  EXPECT_EQ(msg(fit_with<F>(std::vector<F>(6), 3, 3, b)),
            "estimator primitive error: primitive 'x' shape mismatch: rows(3) * cols(3) = 9 != len(6)");
  b.n_components = 3;
  EXPECT_EQ(msg(fit_with<F>(std::vector<F>(9), 3, 3, b)),
            "estimator 'umap': n_components = 3 is out of range (must be 1..=2 = n_samples - 1)");
  mu::UmapBuilder bb;
  bb.min_dist = 2.0;
  EXPECT_EQ(bb.build<F>().error().message(), "estimator 'umap': min_dist = 2 is invalid (must be finite and <= spread)");
  bb = {};
  for (size_t k : {0, 1}) {
    bb.n_neighbors = k;
    EXPECT_EQ(bb.build<F>().error().message(),
              "estimator 'umap': n_neighbors = " + std::to_string(k) + " is invalid (must be >= 2)");
  }
  bb = {};
  bb.a = std::nan("");
  EXPECT_EQ(bb.build<F>().error().message(), "estimator 'umap': a = NaN is invalid (must be finite and > 0)");

  // n_epochs = 0: the scaled, jittered start; the same seed twice gives the same layout.
  const size_t n = 40, d = 3;
  const auto x = zorv_test::noise<F>(n * d, 4);
  mu::UmapBuilder z;
  z.n_epochs = 0;
  z.init = mu::Init::Random;
  auto r0 = fit_with<F>(x, n, d, z);
  ASSERT_TRUE(r0) << msg(r0);
  const auto e0 = r0->embedding_->to_host(P());
  double m = 0;
  for (F v : e0) m = std::max(m, std::fabs(double(v)));
  EXPECT_NEAR(m, 10.0, 1e-3);
  z.random_state = 42;  // absent behaves as 42
  EXPECT_EQ(fit_with<F>(x, n, d, z)->embedding_->to_host(P()), e0);
  // Spectral start on at most 64 rows, then epochs and a transform.
  mu::UmapBuilder s;
  s.n_neighbors = 5;
  s.n_epochs = 30;
  auto rs = fit_with<F>(x, n, d, s);
  ASSERT_TRUE(rs) << msg(rs);
  auto dq = *DeviceArray<F>::from_host(P(), std::vector<F>(x.begin(), x.begin() + 6 * d));
  auto t = mu::transform_new_points<F>(P(), *rs, dq, 6, d);
  dq.release(P());
  ASSERT_TRUE(t) << msg(t);
  EXPECT_EQ(t->size(), 6u * 2);
  for (F v : *t) EXPECT_TRUE(std::isfinite(double(v)));
}

// Hundreds of owners in each launch, sharing rows: fits and transforms
// repeat their bits, on one host thread or several.
TYPED_TEST(UmapKernel, FitAndTransformRepeatTheirBits) {
  using F = TypeParam;
  const size_t n = 400, nq = 150, d = 4;
  const auto x = zorv_test::noise<F>((n + nq) * d, 8);
  const std::vector<F> xt(x.begin(), x.begin() + n * d), xq(x.begin() + n * d, x.end());
  mu::UmapBuilder b;
  b.n_neighbors = 8;
  b.n_epochs = 40;
  b.init = mu::Init::Random;
  b.random_state = 5;
  auto run = [&](const char* units) {
    abflag::ScopedOverride u("ZORV_CPU_UNITS", units);
    auto f = fit_with<F>(xt, n, d, b);
    EXPECT_TRUE(f);
    auto dq = *DeviceArray<F>::from_host(P(), xq);
    auto t = mu::transform_new_points<F>(P(), *f, dq, nq, d);
    dq.release(P());
    EXPECT_TRUE(t);
    return std::make_pair(f->embedding_->to_host(P()), *t);
  };
  const auto ref = run("1");
  for (const char* units : {"1", "8", "3"}) {
    const auto again = run(units);
    EXPECT_EQ(again.first, ref.first) << units;
    EXPECT_EQ(again.second, ref.second) << units;
  }
}

}  // namespace
