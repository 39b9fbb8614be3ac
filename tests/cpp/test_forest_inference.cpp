// Imported forests and TreeSHAP: the depth measurement (shared subtrees,
// cycles, long chains), the stored thresholds, the heap layout and the
// cover, and TreeSHAP on worked trees, on unreachable slots, with covers
// counted from rows, and with the same bits for any thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "algos/ensemble/forest_inference.hpp"
#include "algos/ensemble/tree_shap.hpp"
#include "device/abflag.hpp"
#include "device/pool.hpp"
#include "test_util.hpp"

using namespace zorv_device;
using abflag::ScopedOverride;
namespace fi = zorv_algos::ensemble::forest_inference;
namespace ts = zorv_algos::ensemble::tree_shap;

namespace {

runtime::Client& C() { return zorv_test::client(); }
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

fi::TreeSpec tree_of(std::vector<int64_t> l, std::vector<int64_t> r) {
  fi::TreeSpec t;
  const size_t n = l.size();
  t.children_left = std::move(l);
  t.children_right = std::move(r);
  t.feature.assign(n, 0);
  t.threshold.assign(n, 0.5);
  t.value.assign(n, 1.0);
  return t;
}

TEST(ForestInference, TreeDepth) {
  // Node 0 splits into 1 and 4, node 1 into 2 and 3.
  const auto t = tree_of({1, 2, -1, -1, -1}, {4, 3, -1, -1, -1});
  EXPECT_EQ(fi::tree_depth(t, 0, 0), 2u);
  EXPECT_EQ(fi::tree_depth(t, 1, 3), 4u);
  EXPECT_EQ(fi::tree_depth(t, 1, 5), std::nullopt);  // deeper than the node count
  EXPECT_EQ(fi::tree_depth(t, 4, 0), 0u);
  EXPECT_EQ(fi::tree_depth(t, 5, 0), std::nullopt);
  EXPECT_EQ(fi::tree_depth(tree_of({1, -1}, {-1, -1}), 0, 0), std::nullopt);        // no right child
  EXPECT_EQ(fi::tree_depth(tree_of({1, -1}, {2, -1}), 0, 0), std::nullopt);         // child past the tree
  EXPECT_EQ(fi::tree_depth(tree_of({1, 0, -1}, {2, 2, -1}), 0, 0), std::nullopt);   // cycle 0 -> 1 -> 0
  EXPECT_EQ(fi::tree_depth(tree_of({0}, {0}), 0, 0), std::nullopt);                 // self link

  // 80 diamonds: each node's two children are the same next node, so there
  // are 2^80 root paths; measured once per node.
  std::vector<int64_t> l, r;
  for (int64_t i = 0; i < 80; ++i) l.push_back(i + 1), r.push_back(i + 1);
  l.push_back(-1), r.push_back(-1);
  EXPECT_EQ(fi::tree_depth(tree_of(l, r), 0, 0), 80u);

  // A chain of 200,000 splits: no recursion on the call stack.
  const int64_t n = 200000;
  l.assign(n + 1, -1), r.assign(n + 1, -1);
  for (int64_t i = 0; i + 1 < n; ++i) l[i] = i + 1, r[i] = n;
  l[n - 1] = -1;
  EXPECT_EQ(fi::tree_depth(tree_of(l, r), 0, 0), uint64_t(n - 1));
}

template <class F>
uint64_t bits(F v) {
  if constexpr (sizeof(F) == 4) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
  } else {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return b;
  }
}

TEST(ForestInference, StoredThresholds) {
  using L32 = std::numeric_limits<float>;
  using L64 = std::numeric_limits<double>;
  const float one_up = std::nextafter(1.0f, 2.0f);
  struct Case {
    double t;
    float f32;
    double f64;
  };
  const Case cases[] = {
      {1.0, one_up, std::nextafter(1.0, 2.0)},
      {-1.0, std::nextafter(-1.0f, 0.0f), std::nextafter(-1.0, 0.0)},
      // Between 1 and the next f32 (nearer the latter): the step starts from 1.
      {1.0 + 0.75 * std::ldexp(1.0, -23), one_up, std::nextafter(1.0 + 0.75 * std::ldexp(1.0, -23), 2.0)},
      {0.0, L32::min(), L64::min()},
      {-0.0, L32::min(), L64::min()},
      {1e-40, L32::min(), std::nextafter(1e-40, 1.0)},
      {-1e-320, 0.0f, 0.0},
      {-1e-40, 0.0f, std::nextafter(-1e-40, 0.0)},
      {kInf, L32::infinity(), kInf},
      {-kInf, L32::lowest(), L64::lowest()},
      {1e300, L32::infinity(), std::nextafter(1e300, kInf)},
      {-1e300, L32::lowest(), std::nextafter(-1e300, 0.0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bits(fi::stored_threshold<float>(c.t)), bits(c.f32)) << c.t;
    EXPECT_EQ(bits(fi::stored_threshold<double>(c.t)), bits(c.f64)) << c.t;
  }
  EXPECT_TRUE(std::isnan(fi::stored_threshold<float>(kNaN)));
  EXPECT_TRUE(std::isnan(fi::stored_threshold<double>(kNaN)));
}

TEST(ForestInference, HeapLayoutAndCover) {
  pool::BufferPool pool(C());
  auto t = tree_of({1, 2, -1, -1, -1}, {4, 3, -1, -1, -1});
  t.feature = {1, 0, -2, -2, -2};
  t.threshold = {0.25, -3.0, 0, 0, 0};
  t.value = {0, 0, 5, 6, 7};
  t.node_sample_weight = {10, 6, 2, 4, 4};
  auto single = tree_of({-1}, {-1});
  single.value = {9};
  single.node_sample_weight = {3};
  const std::vector<fi::TreeSpec> trees{t, single};
  auto f = fi::ForestInference<double>::from_trees(pool, trees, fi::Kind::Regressor, 1, 2);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->model.max_depth, 2u);
  EXPECT_EQ(f->model.total_nodes, 7u);
  EXPECT_EQ(f->model.is_leaf.to_host(pool), (std::vector<int32_t>{0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(f->model.split_feature.to_host(pool), (std::vector<int32_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(f->model.leaf_dist.to_host(pool), (std::vector<double>{0, 0, 7, 5, 6, 0, 0, 9, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(f->cover.has_value());
  EXPECT_EQ(*f->cover, (std::vector<double>{10, 6, 4, 2, 4, 0, 0, 3, 0, 0, 0, 0, 0, 0}));

  // Weights in some trees only: no cover, and no TreeSHAP.
  const std::vector<fi::TreeSpec> partial{t, tree_of({-1}, {-1})};
  auto g = fi::ForestInference<float>::from_trees(pool, partial, fi::Kind::Regressor, 1, 2);
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(g->cover.has_value());
  const std::vector<double> q{0.0, 0.0};
  auto s = g->shap_values(pool, q, 1);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "estimator 'forest_inference': operation 'shap_values without an imported node_sample_weight (cover)' "
            "is not supported");
}

// A regressor's leaf values are taken times 2^value_exp in double before
// they are rounded to the width (values past float32 fit it so), a
// classifier's fractions as they are.
TEST(ForestInference, LeafValuesScaledByAPowerOfTwo) {
  pool::BufferPool pool(C());
  auto t = tree_of({1, -1, -1}, {2, -1, -1});
  t.feature = {0, -2, -2};
  t.threshold = {0.5, 0, 0};
  t.value = {0, 1e39, -5e38};
  const std::vector<fi::TreeSpec> trees{t};
  auto f = fi::ForestInference<float>::from_trees(pool, trees, fi::Kind::Regressor, 1, 1, -130);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->model.leaf_dist.to_host(pool), (std::vector<float>{0, float(std::ldexp(1e39, -130)),
                                                                   float(std::ldexp(-5e38, -130))}));
  t.value = {0, 0, 3, 1, 1, 1};
  const std::vector<fi::TreeSpec> classes{t};
  auto c = fi::ForestInference<double>::from_trees(pool, classes, fi::Kind::Classifier, 2, 1, -130);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->model.leaf_dist.to_host(pool), (std::vector<double>{0, 0, 0.75, 0.25, 0.5, 0.5}));
}

// Malformed trees from a C++ caller (the Python import slices its arrays per
// tree, so only these reach the per-tree lengths): each refusal names the
// array, the tree and the lengths.
TEST(ForestInference, RefusedTreesNameTheArrayAndTheTree) {
  pool::BufferPool pool(C());
  struct Case {
    void (*spoil)(fi::TreeSpec&);
    fi::Kind kind;
    uint64_t n_values;
    const char* text;
  };
  const Case cases[] = {
      {[](fi::TreeSpec& t) { t.children_right.clear(); }, fi::Kind::Regressor, 1,
       "children_right of tree 1 has 0 entries, expected 3"},
      {[](fi::TreeSpec& t) { t.feature.pop_back(); }, fi::Kind::Regressor, 1, "feature of tree 1 has 2 entries, expected 3"},
      {[](fi::TreeSpec& t) { t.threshold.push_back(0.0); }, fi::Kind::Regressor, 1,
       "threshold of tree 1 has 4 entries, expected 3"},
      {[](fi::TreeSpec&) {}, fi::Kind::Classifier, 2, "value of tree 0 has 1 entries, expected 2"},
      {[](fi::TreeSpec& t) { t.node_sample_weight = {1.0}; }, fi::Kind::Regressor, 1,
       "node_sample_weight of tree 1 has 1 entries, expected 0 or 3"},
      {[](fi::TreeSpec& t) { t.value[1] = kNaN; }, fi::Kind::Regressor, 1, "value of tree 1, node 1 is NaN (must be finite)"},
      {[](fi::TreeSpec& t) { t.threshold[0] = -kInf; }, fi::Kind::Regressor, 1,
       "threshold of tree 1, node 0 is -inf (must be finite)"},
  };
  for (const Case& c : cases) {
    std::vector<fi::TreeSpec> trees{tree_of({-1}, {-1}), tree_of({1, -1, -1}, {2, -1, -1})};
    c.spoil(trees[1]);
    auto f = fi::ForestInference<float>::from_trees(pool, trees, c.kind, c.n_values, 1);
    ASSERT_FALSE(f.has_value()) << c.text;
    EXPECT_EQ(f.error().message(), std::string("estimator 'forest_inference': invalid tree input \u2014 ") + c.text);
  }
}

// Heap arrays of one tree for shap_from_arrays.
struct HeapTree {
  std::vector<int32_t> feature, leaf;
  std::vector<double> threshold, value, cover;
  explicit HeapTree(size_t slots) : feature(slots, 0), leaf(slots, 1), threshold(slots, 0), value(slots, 0), cover(slots, 0) {}
  void split(size_t s, int32_t f, double t, double c) { feature[s] = f, leaf[s] = 0, threshold[s] = t, cover[s] = c; }
  void put(size_t s, double v, double c) { value[s] = v, cover[s] = c; }
  ts::ShapValues shap(const std::vector<double>& q, size_t n_query, size_t d) const {
    return ts::shap_from_arrays(feature, threshold, leaf, value, cover, 1, feature.size(), 1, q, n_query, d);
  }
};

TEST(TreeShap, OneSplit) {
  HeapTree t(3);
  t.split(0, 0, 0.5, 4);
  t.put(1, 1, 3);
  t.put(2, 5, 1);
  const auto s = t.shap({0.2, 9.0, 0.5, 9.0, kNaN, 9.0}, 3, 2);
  EXPECT_EQ(s.expected_value, std::vector<double>{2.0});
  // 0.5 is not below the threshold and goes right, as does NaN.
  EXPECT_EQ(s.phi, (std::vector<double>{-1, 0, 3, 0, 3, 0}));
}

TEST(TreeShap, RepeatedFeatureAndUnreachableSlots) {
  HeapTree t(15);
  t.split(0, 0, 0.5, 8);
  t.split(1, 0, 0.25, 4);
  t.split(2, 1, 0.0, 4);
  t.put(3, 10, 1), t.put(4, 20, 3), t.put(5, 30, 2), t.put(6, 40, 2);
  // Slots below the leaves: marked leaves with cover and payload, never reached.
  for (size_t s = 7; s < 15; ++s) t.put(s, 1000, 5);
  const auto s = t.shap({0.1, 1.0, 0.3, -1.0, 0.9, -1.0, 0.9, 1.0}, 4, 2);
  EXPECT_EQ(s.expected_value, std::vector<double>{26.25});
  const std::vector<double> want{-17.5, 1.25, -5, -1.25, 7.5, -3.75, 10, 3.75};
  ASSERT_EQ(s.phi.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(s.phi[i], want[i], 1e-12) << i;
}

TEST(TreeShap, RootLeafAndZeroCovers) {
  HeapTree t(3);
  t.put(0, 7, 2);
  auto s = t.shap({0.0}, 1, 1);
  EXPECT_EQ(s.expected_value, std::vector<double>{7});
  EXPECT_EQ(s.phi, std::vector<double>{0});
  // A leaf without cover on the branch the row does not take.
  HeapTree u(3);
  u.split(0, 0, 0.5, 3);
  u.put(1, 1, 3);
  u.put(2, 5, 0);
  s = u.shap({0.2}, 1, 1);
  EXPECT_EQ(s.expected_value, std::vector<double>{1});
  EXPECT_EQ(s.phi, std::vector<double>{0});
  s = u.shap({0.9}, 1, 1);
  EXPECT_EQ(s.phi, std::vector<double>{4});
}

// A random complete forest of depth 6 over 5 features, 3 outputs.
struct RandomForest {
  size_t n_trees = 12, tn = 127, d = 5, no = 3;
  std::vector<int32_t> feature, leaf;
  std::vector<double> threshold, value;
  RandomForest() {
    const auto r = zorv_test::noise<double>(n_trees * tn * 2, 7, 0.0, 1.0);
    feature.resize(n_trees * tn), leaf.resize(n_trees * tn), threshold.resize(n_trees * tn);
    value = zorv_test::noise<double>(n_trees * tn * no, 8);
    for (size_t g = 0; g < n_trees * tn; ++g) {
      const size_t s = g % tn;
      feature[g] = int32_t(r[2 * g] * double(d));
      threshold[g] = r[2 * g + 1] * 2 - 1;
      // Some internal slots end early; the last level is all leaves.
      leaf[g] = s >= 63 || (s > 6 && r[2 * g] < 0.1) ? 1 : 0;
    }
  }
};

// The path algorithm written out plainly, one heap-allocated path per node
// and one unwound sum per position, for a bit-for-bit comparison.
namespace plain {
struct El {
  uint64_t f;
  double z, o, w;
};
struct Tree {
  const int32_t* feat;
  const double* thr;
  const int32_t* leaf;
  const double* val;
  const double* cov;
  size_t no;
};
double unwound(const std::vector<El>& p, size_t d, size_t j) {
  const double o = p[j].o, z = p[j].z;
  double total = 0;
  if (o != 0) {
    double next = p[d].w;
    for (size_t i = d; i-- > 0;) {
      const double tmp = next / (double(i + 1) * o);
      total = total + tmp;
      next = p[i].w - (tmp * z) * double(d - i);
    }
  } else {
    for (size_t i = d; i-- > 0;) total = total + p[i].w / (double(d - i) * z);
  }
  return total * double(d + 1);
}
void recurse(const Tree& t, const double* x, double* phi, size_t node, double pz, double po, size_t d,
             const std::vector<El>& parent, uint64_t pf) {
  std::vector<El> p(parent.begin(), parent.begin() + d + 1);
  p.push_back(El{0, 0, 0, 0});
  p[d] = El{pf, pz, po, d == 0 ? 1.0 : 0.0};
  for (size_t i = d; i-- > 0;) {
    p[i + 1].w = (double(i + 1) * (po * p[i].w)) / double(d + 1) + p[i + 1].w;
    p[i].w = ((p[i].w * pz) * double(d - i)) / double(d + 1);
  }
  if (t.leaf[node]) {
    if (d == 0) return;
    for (size_t j = 1; j <= d; ++j) {
      const double scale = (p[j].o - p[j].z) * unwound(p, d, j);
      for (size_t k = 0; k < t.no; ++k) phi[p[j].f * t.no + k] = t.val[node * t.no + k] * scale + phi[p[j].f * t.no + k];
    }
    return;
  }
  const uint64_t f = uint32_t(t.feat[node]);
  const size_t hot = t.thr[node] > x[f] ? 2 * node + 1 : 2 * node + 2;
  const size_t c = hot == 2 * node + 1 ? 2 * node + 2 : 2 * node + 1;
  if (!(t.cov[node] > 0)) return;
  const double hr = t.cov[hot] / t.cov[node], cr = t.cov[c] / t.cov[node];
  double iz = 1, io = 1;
  size_t cd = d + 1;
  for (size_t k = 0; k <= d; ++k) {
    if (p[k].f != f) continue;
    iz = p[k].z, io = p[k].o;
    if (io != 0) {
      double next = p[d].w;
      for (size_t i = d; i-- > 0;) {
        const double tmp = p[i].w;
        p[i].w = (next * double(d + 1)) / (double(i + 1) * io);
        next = tmp - ((p[i].w * iz) * double(d - i)) / double(d + 1);
      }
    } else {
      for (size_t i = d; i-- > 0;) p[i].w = (p[i].w * double(d + 1)) / (double(d - i) * iz);
    }
    for (size_t i = k; i < d; ++i) p[i].f = p[i + 1].f, p[i].z = p[i + 1].z, p[i].o = p[i + 1].o;
    cd = d;
    break;
  }
  if (!(hr * iz == 0 && io == 0)) recurse(t, x, phi, hot, hr * iz, io, cd, p, f);
  if (cr * iz != 0) recurse(t, x, phi, c, cr * iz, 0.0, cd, p, f);
}
}  // namespace plain

TEST(TreeShap, CoverFromRowsGivesLocalAccuracyAndSameBitsForAnyThreadCount) {
  RandomForest f;
  const size_t n = 300, q = 40;
  // The queries are training rows, so every slot they reach has cover.
  auto x = zorv_test::noise<double>(n * f.d, 11);
  x[3] = kNaN;
  const std::vector<double> xq(x.begin(), x.begin() + q * f.d);
  std::vector<double> cover;
  ts::ShapValues ref;
  for (const char* units : {"1", "3", "8"}) {
    ScopedOverride o("ZORV_CPU_UNITS", units);
    const auto c = ts::compute_cover_from_data(f.feature, f.threshold, f.leaf, f.n_trees, f.tn, x, n, f.d);
    auto s = ts::shap_from_arrays(f.feature, f.threshold, f.leaf, f.value, c, f.n_trees, f.tn, f.no, xq, q, f.d);
    if (cover.empty()) {
      cover = c;
      ref = s;
      continue;
    }
    EXPECT_EQ(c, cover);
    ASSERT_EQ(s.phi.size(), ref.phi.size());
    EXPECT_EQ(0, std::memcmp(s.phi.data(), ref.phi.data(), s.phi.size() * 8)) << units;
    EXPECT_EQ(s.expected_value, ref.expected_value);
  }
  for (size_t t = 0; t < f.n_trees; ++t) EXPECT_EQ(cover[t * f.tn], double(n));

  // The same bits as the plain form (trees outer, rows inner, then the mean).
  std::vector<double> phi(ref.phi.size(), 0.0);
  for (size_t t = 0; t < f.n_trees; ++t) {
    const size_t b = t * f.tn;
    const plain::Tree pt{f.feature.data() + b, f.threshold.data() + b, f.leaf.data() + b,
                         f.value.data() + b * f.no, cover.data() + b, f.no};
    for (size_t r = 0; r < q; ++r)
      plain::recurse(pt, xq.data() + r * f.d, phi.data() + r * f.d * f.no, 0, 1, 1, 0, {plain::El{0, 0, 0, 0}},
                     UINT64_MAX);
  }
  for (double& v : phi) v *= 1.0 / double(f.n_trees);
  EXPECT_EQ(0, std::memcmp(phi.data(), ref.phi.data(), phi.size() * 8));

  // The attributions and the expected value add up to the forest's output.
  for (size_t r = 0; r < q; ++r) {
    for (size_t k = 0; k < f.no; ++k) {
      double out = 0;
      for (size_t t = 0; t < f.n_trees; ++t) {
        size_t s = 0;
        while (!f.leaf[t * f.tn + s]) {
          const size_t g = t * f.tn + s;
          s = f.threshold[g] > xq[r * f.d + size_t(f.feature[g])] ? 2 * s + 1 : 2 * s + 2;  // NaN: right
        }
        out += f.value[(t * f.tn + s) * f.no + k];
      }
      out /= double(f.n_trees);
      double sum = ref.expected_value[k];
      for (size_t j = 0; j < f.d; ++j) sum += ref.phi[(r * f.d + j) * f.no + k];
      EXPECT_NEAR(sum, out, 1e-9) << r << " " << k;
    }
  }

  // No training rows: every cover is 0, and so is everything else.
  const auto c0 = ts::compute_cover_from_data(f.feature, f.threshold, f.leaf, f.n_trees, f.tn, x, 0, f.d);
  const auto s0 = ts::shap_from_arrays(f.feature, f.threshold, f.leaf, f.value, c0, f.n_trees, f.tn, f.no, xq, q, f.d);
  for (double v : s0.phi) EXPECT_EQ(v, 0.0);
  for (double v : s0.expected_value) EXPECT_EQ(v, 0.0);
}

}  // namespace
