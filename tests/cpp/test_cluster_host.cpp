// Host routines of the clustering estimators on small worked cases: spanning
// trees (dense, on demand, ties, infinite distances), the single-linkage and
// condensed trees, stability and deaths, selection and labels, outlier
// scores, centres, the agglomerative cut, recover, and the thread-count
// independence of the row-parallel loops.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "algos/cluster/agglomerative.hpp"
#include "algos/cluster/hdbscan/centers.hpp"
#include "algos/cluster/hdbscan/condensed.hpp"
#include "algos/cluster/hdbscan/distance.hpp"
#include "algos/cluster/hdbscan/mst.hpp"
#include "algos/cluster/hdbscan/outlier.hpp"
#include "algos/cluster/hdbscan/selection.hpp"
#include "algos/cluster/hdbscan/single_linkage.hpp"
#include "algos/cluster/spectral.hpp"
#include "device/abflag.hpp"
#include "device/interrupt.hpp"
#include "test_util.hpp"

namespace h = zorv_algos::cluster::hdbscan;
namespace ag = zorv_algos::cluster::agglomerative;
namespace sp = zorv_algos::cluster::spectral;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<double> line_distances(const std::vector<double>& pts) {
  const size_t n = pts.size();
  std::vector<double> d(n * n);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) d[i * n + j] = std::abs(pts[i] - pts[j]);
  return d;
}

void expect_edges(const std::vector<h::MstEdge>& got, const std::vector<h::MstEdge>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].from, want[i].from) << i;
    EXPECT_EQ(got[i].to, want[i].to) << i;
    EXPECT_EQ(got[i].weight, want[i].weight) << i;
  }
}

TEST(ClusterMst, DenseAndOnDemandPrim) {
  // Points at 0, 1 and 3, k = 1, alpha = 1.
  const auto d = line_distances({0, 1, 3});
  const auto core = h::core_distances_dense(d, 3, 1).value();
  EXPECT_EQ(core, (std::vector<double>{0, 0, 0}));
  auto dense = h::mst_from_mutual_reachability(
      [&](size_t i, size_t j) { return h::mutual_reachability(d[i * 3 + j], core[i], core[j]); }, 3);
  expect_edges(dense, {{0, 1, 1}, {1, 2, 2}});
  auto lazy = h::mst_from_data_matrix(core, 3, [&](size_t i, size_t j) { return d[i * 3 + j]; }, 1.0);
  expect_edges(lazy, {{0, 1, 1}, {1, 2, 2}});
  // Alpha divides the pair distances only; core distances keep their value,
  // and a vertex whose new value only equals its best keeps its older source.
  const std::vector<double> big_core = {1.5, 1.5, 1.5};
  auto halved = h::mst_from_data_matrix(big_core, 3, [&](size_t i, size_t j) { return d[i * 3 + j]; }, 2.0);
  expect_edges(halved, {{0, 1, 1.5}, {0, 2, 1.5}});
  // On demand, `from` is the tree vertex nearest to the new one.
  const auto d4 = line_distances({0, 10, 1, 11});
  auto near = h::mst_from_data_matrix(std::vector<double>(4, 0.0), 4,
                                      [&](size_t i, size_t j) { return d4[i * 4 + j]; }, 1.0);
  expect_edges(near, {{0, 2, 1}, {2, 1, 9}, {1, 3, 1}});
  // A point at infinite distance from all others joins last at +inf.
  std::vector<double> inf_d = {0, 1, kInf, 1, 0, kInf, kInf, kInf, 0};
  auto joined = h::mst_from_data_matrix(std::vector<double>(3, 0.0), 3,
                                        [&](size_t i, size_t j) { return inf_d[i * 3 + j]; }, 1.0);
  expect_edges(joined, {{0, 1, 1}, {1, 2, kInf}});
  EXPECT_TRUE(h::mst_from_data_matrix(std::vector<double>{0.0}, 1, [](size_t, size_t) { return 0.0; }, 1.0).empty());
}

TEST(ClusterMst, CoreDistancesAndSorting) {
  const auto d = line_distances({0, 1, 3, 7});
  EXPECT_EQ(h::core_distances_dense(d, 4, 0), (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(h::core_distances_dense(d, 4, 2), (std::vector<double>{1, 1, 2, 4}));
  EXPECT_EQ(h::core_distances_dense(d, 4, 9), (std::vector<double>{7, 6, 4, 7}));
  // The small-k selection and the full one agree, NaN last.
  auto v = zorv_test::noise<double>(500, 7);
  v[3] = std::numeric_limits<double>::quiet_NaN();
  for (size_t idx : {0, 5, 31, 40}) {
    auto a = v, b = v;
    std::sort(b.begin(), b.end(), h::total_less);
    EXPECT_EQ(h::nth_smallest(a, idx), b[idx]) << idx;
  }
  std::vector<h::MstEdge> e = {{0, 1, 2.0}, {1, 2, 0.0}, {2, 3, -0.0}, {3, 4, 2.0}, {4, 5, 1.0}};
  auto s = h::argsort_by_weight(e);
  EXPECT_EQ(s[0].from, 2u);  // -0 before +0
  EXPECT_EQ(s[1].from, 1u);
  EXPECT_EQ(s[3].from, 0u);  // equal weights keep their order
  EXPECT_EQ(s[4].from, 3u);
}

TEST(ClusterTrees, SingleLinkageRows) {
  auto rows = h::make_single_linkage(std::vector<h::MstEdge>{{2, 3, 0.5}, {0, 1, 0.7}, {1, 3, 0.9}}, 4);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ((std::vector<size_t>{rows[0].left, rows[0].right, rows[0].size}), (std::vector<size_t>{2, 3, 2}));
  EXPECT_EQ((std::vector<size_t>{rows[1].left, rows[1].right, rows[1].size}), (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ((std::vector<size_t>{rows[2].left, rows[2].right, rows[2].size}), (std::vector<size_t>{5, 4, 4}));
  EXPECT_EQ(rows[2].distance, 0.9);
  EXPECT_TRUE(h::make_single_linkage({}, 1).empty());
}

// Two groups of three points, far apart: in each, a pair merges at 1 and the
// third point joins at 2.
std::vector<h::SingleLinkageRow> two_groups() {
  // 0,1,2 merge at 1, 1; 3,4,5 at 1, 1; the groups at 10.
  const std::vector<h::MstEdge> e = {{0, 1, 1}, {1, 2, 2}, {3, 4, 1}, {4, 5, 2}, {2, 3, 10}};
  return h::make_single_linkage(h::argsort_by_weight(e), 6);
}

TEST(ClusterTrees, CondenseStabilityAndDeaths) {
  // min_cluster_size 2: root 6 splits into 7 and 8 at lambda 0.1; each loses
  // a point at 0.5 and the last two at 1.
  auto tree = h::condense_tree(two_groups(), 2);
  ASSERT_EQ(tree.size(), 8u);
  EXPECT_EQ(tree[0].parent, 6u);
  EXPECT_EQ(tree[0].child, 7u);
  EXPECT_EQ(tree[1].child, 8u);
  EXPECT_EQ(tree[0].lambda, 0.1);
  EXPECT_EQ(tree[0].child_size, 3u);
  auto st = h::compute_stability(tree);
  EXPECT_EQ(st.root, 6u);
  EXPECT_DOUBLE_EQ(st.at(6), 0.6);
  EXPECT_DOUBLE_EQ(st.at(7), (0.5 - 0.1) + 2 * (1.0 - 0.1));
  // min_cluster_size 3: each cluster ends at its pair's merge with the third
  // point, all three leaving at 0.5.
  auto ends = h::condense_tree(two_groups(), 3);
  ASSERT_EQ(ends.size(), 8u);
  EXPECT_EQ(ends[2].lambda, 0.5);
  EXPECT_DOUBLE_EQ(h::compute_stability(ends).at(7), 3 * (0.5 - 0.1));
  auto deaths = h::max_lambdas(tree);
  EXPECT_EQ(deaths[7], 1.0);
  EXPECT_EQ(deaths[6], 0.1);
  EXPECT_EQ(deaths[0], 0.0);
  // Two points: both fall out of the root.
  auto two = h::condense_tree(h::make_single_linkage(std::vector<h::MstEdge>{{0, 1, 4.0}}, 2), 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].parent, 2u);
  EXPECT_EQ(two[1].lambda, 0.25);
  // Duplicates leave at +inf; deaths keep the largest finite lambda.
  std::vector<h::CondensedNode> dup = {{3, 0, kInf, 1}, {3, 1, kInf, 1}, {3, 2, 0.5, 1}};
  EXPECT_EQ(h::max_lambdas(dup)[3], 0.5);
  EXPECT_TRUE(h::condense_tree({}, 2).empty());
}

TEST(ClusterTrees, SelectionLabelsAndProbabilities) {
  h::SelectionOptions eom;
  auto [labels, prob] = h::tree_to_labels(two_groups(), 6, 2, eom);
  EXPECT_EQ(labels, (std::vector<int32_t>{0, 0, 0, 1, 1, 1}));
  // Point 2 leaves at 0.5 of the cluster's largest lambda 1.
  EXPECT_EQ(prob, (std::vector<double>{1, 1, 0.5, 1, 1, 0.5}));
  h::SelectionOptions leaf;
  leaf.method = 1;
  EXPECT_EQ(h::tree_to_labels(two_groups(), 6, 2, leaf).first, (std::vector<int32_t>{0, 0, 0, 1, 1, 1}));
  // The size limit refuses both groups; the root is not selectable: noise.
  h::SelectionOptions small = eom;
  small.max_cluster_size = 2;
  EXPECT_EQ(h::tree_to_labels(two_groups(), 6, 2, small).first, std::vector<int32_t>(6, -1));
  // An epsilon above both births merges them up to the root's children,
  // which stay themselves without single_cluster_allowed.
  h::SelectionOptions eps = eom;
  eps.cluster_selection_epsilon = 20.0;
  EXPECT_EQ(h::tree_to_labels(two_groups(), 6, 2, eps).first, (std::vector<int32_t>{0, 0, 0, 1, 1, 1}));
  // One point: noise with probability 0.
  auto one = h::tree_to_labels({}, 1, 5, eom);
  EXPECT_EQ(one.first, std::vector<int32_t>{-1});
  EXPECT_EQ(one.second, std::vector<double>{0.0});
  // With single_cluster_allowed and a min_cluster_size no split passes, the
  // root is selected (every point leaves it at its largest lambda); without
  // the flag everything is noise.
  h::SelectionOptions single = eom;
  single.single_cluster_allowed = true;
  EXPECT_EQ(h::tree_to_labels(two_groups(), 6, 4, single).first, std::vector<int32_t>(6, 0));
  EXPECT_EQ(h::tree_to_labels(two_groups(), 6, 4, eom).first, std::vector<int32_t>(6, -1));
}

TEST(ClusterTrees, OutlierScores) {
  EXPECT_EQ(h::hdbscan_outlier_scores(std::vector<double>{0.0}, 1, 5, 2), std::vector<double>{0.0});
  // Two points with min_cluster_size 2 leave the root together: 0 each.
  EXPECT_EQ(h::hdbscan_outlier_scores(line_distances({0, 2}), 2, 1, 2), (std::vector<double>{0, 0}));
  auto tree = h::condense_tree(two_groups(), 2);
  auto s = h::outlier_scores(tree, 6);
  EXPECT_EQ(s, (std::vector<double>{0, 0, 0.5, 0, 0, 0.5}));
  // Duplicates keep every score finite and within [0, 1].
  const auto d = line_distances({0, 0, 0, 1, 1.1, 5, 5, 5.2, 9});
  auto dup = h::hdbscan_outlier_scores(d, 9, 2, 2);
  for (double v : dup) EXPECT_TRUE(std::isfinite(v) && v >= 0 && v <= 1) << v;
}

// A spanning tree cut short by a request to stop is no tree: the scores are
// dropped, not condensed from the edges found so far (that read past them).
TEST(ClusterTrees, OutlierScoresAskedToStopAreNone) {
  std::vector<double> pts(200);
  for (size_t i = 0; i < pts.size(); ++i) pts[i] = double((i * 37) % 101);
  const auto d = line_distances(pts);
  namespace ir = zorv_device::interrupt;
  ir::set_probe(+[] { return true; });
  {
    ir::Watch watch;
    std::this_thread::sleep_for(ir::kProbeInterval * 2);
    ASSERT_TRUE(ir::requested());
    EXPECT_TRUE(h::hdbscan_outlier_scores(d, pts.size(), 3, 5).empty());
  }
  ir::set_probe(nullptr);
  EXPECT_EQ(h::hdbscan_outlier_scores(d, pts.size(), 3, 5).size(), pts.size());
}

// The host tables asked to stop give up as a whole: Interrupted, never a
// table with rows left undone; the same calls once the stop is over give the
// whole tables.
TEST(ClusterHost, TablesAskedToStopAreInterrupted) {
  auto x = zorv_test::noise<double>(300 * 4, 21);
  const auto d = line_distances(std::vector<double>(x.begin(), x.begin() + 300));
  using Table = zorv_core::error::PrimResult<std::vector<double>>;
  struct Case {
    const char* what;
    std::function<Table()> run;
    size_t len;
  };
  const Case cases[] = {
      {"core distances", [&] { return h::core_distances_dense(d, 300, 5); }, 300},
      {"sorted row entries", [&] { return h::sorted_row_entries(d, 300, 0); }, 300},
      {"cosine distances", [&] { return h::cosine_distance_matrix(x, 300, 4); }, 300 * 300},
  };
  namespace ir = zorv_device::interrupt;
  ir::set_probe(+[] { return true; });
  {
    ir::Watch watch;
    std::this_thread::sleep_for(ir::kProbeInterval * 2);
    ASSERT_TRUE(ir::requested());
    for (const Case& c : cases) {
      const Table t = c.run();
      ASSERT_FALSE(t.has_value()) << c.what;
      EXPECT_EQ(t.error().kind(), zorv_core::error::PrimError::Kind::Interrupted) << c.what;
    }
  }
  ir::set_probe(nullptr);
  for (const Case& c : cases) {
    const Table t = c.run();
    ASSERT_TRUE(t.has_value()) << c.what;
    EXPECT_EQ(t->size(), c.len) << c.what;
  }
}

TEST(ClusterTrees, Centres) {
  const std::vector<double> x = {0, 0, 2, 2, 10, 10, 4, 4};
  const std::vector<int32_t> labels = {0, 0, -1, 2};
  const std::vector<double> p = {1.0, 0.0, 1.0, 0.5};
  auto [c, m] = h::weighted_cluster_center(x, labels, p, 2.0, 2, h::Metric::Euclidean, h::StoreCenters::Both);
  ASSERT_TRUE(c && m);
  EXPECT_EQ(*c, (std::vector<double>{0, 0, 0, 0, 4, 4}));
  EXPECT_EQ(*m, (std::vector<double>{0, 0, 0, 0, 4, 4}));
  auto [c2, m2] = h::weighted_cluster_center(x, std::vector<int32_t>(4, -1), p, 2.0, 2, h::Metric::Euclidean,
                                             h::StoreCenters::Centroid);
  EXPECT_TRUE(c2 && c2->empty());
  EXPECT_FALSE(m2);
}

TEST(ClusterHost, DistancesAndThreadCounts) {
  std::vector<double> x = {1, 0, 0, 0, 2, 0, 3, 4, 0, 0};  // 5 rows of 2, the last zero
  auto cos = h::cosine_distance_matrix(x, 5, 2).value();
  EXPECT_EQ(cos[0 * 5 + 2], 0.0);
  EXPECT_EQ(cos[0 * 5 + 1], 1.0);
  EXPECT_EQ(cos[4 * 5 + 4], 1.0);
  EXPECT_EQ(h::host_pairwise(x, 2, h::Metric::Cosine, 0, 4, 2.0), 1.0);
  EXPECT_EQ(h::host_pairwise(x, 2, h::Metric::Chebyshev, 0, 3, 2.0), 4.0);
  EXPECT_DOUBLE_EQ(h::host_pairwise(x, 2, h::Metric::Minkowski, 0, 3, 3.0), std::cbrt(8.0 + 64.0));
  // Row-parallel loops give the same bits on one and on eight threads.
  auto big = zorv_test::noise<double>(300 * 5, 11);
  std::vector<std::vector<double>> out;
  for (const char* units : {"1", "8"}) {
    zorv_device::abflag::ScopedOverride o("ZORV_CPU_UNITS", units);
    auto c = h::cosine_distance_matrix(big, 300, 5).value();
    auto d = h::core_distances_dense(c, 300, 7).value();
    c.insert(c.end(), d.begin(), d.end());
    out.push_back(c);
  }
  EXPECT_EQ(out[0], out[1]);
}

TEST(ClusterHost, AgglomerativeCutAndChildren) {
  // Two rows: one merge, labels [1, 0]; one cluster: zeros.
  std::vector<std::array<int64_t, 2>> ch = {{0, 1}};
  EXPECT_EQ(ag::hc_cut(2, ch, 2), (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(ag::hc_cut(1, ch, 2), (std::vector<int32_t>{0, 0}));
  // n_clusters = n: a permutation.
  const auto d = line_distances({0, 1, 3, 7, 15});
  auto edges = h::argsort_by_weight(ag::mst_linkage_core_dense<double>(d, 5));
  auto children = ag::ordered_linkage_children(edges, 5);
  EXPECT_EQ(children, (std::vector<std::array<int64_t, 2>>{{0, 1}, {2, 5}, {3, 6}, {4, 7}}));
  auto all = ag::hc_cut(5, children, 5);
  std::vector<int32_t> sorted = all;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(ag::hc_cut(2, children, 5), (std::vector<int32_t>{0, 0, 0, 0, 1}));
  // A NaN row joins last, at +inf.
  std::vector<double> nan_d = d;
  for (size_t j = 0; j < 5; ++j) nan_d[1 * 5 + j] = nan_d[j * 5 + 1] = std::numeric_limits<double>::quiet_NaN();
  auto e2 = ag::mst_linkage_core_dense<double>(nan_d, 5);
  EXPECT_EQ(e2.back().to, 1u);
  EXPECT_EQ(e2.back().weight, kInf);
}

TEST(ClusterHost, Recover) {
  // Eigenvectors of a 3 x 3 problem, largest eigenvalue first.
  const std::vector<double> vecs = {0.1, 0.2, 0.3, -3, 3, 1, 0.5, -0.25, 0.0};
  const std::vector<double> dd = {1, 2, 1};
  // Clustering form: the smallest two, divided by dd, sign-normalised.
  auto c = sp::recover<double>(vecs, dd, 3, 2, false, true);
  EXPECT_EQ(c, (std::vector<double>{0.5, 3, -0.125, -1.5, 0.0, -1}));
  // Embedding form drops the smallest.
  auto e = sp::recover<float>(vecs, dd, 3, 1, true, true);
  EXPECT_EQ(e, (std::vector<float>{3, -1.5f, -1}));
  // The UMAP form: no division and no sign change.
  auto u = sp::recover<double>(vecs, dd, 3, 1, true, false);
  EXPECT_EQ(u, (std::vector<double>{-3, 3, 1}));
}

}  // namespace
