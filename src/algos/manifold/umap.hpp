// UMAP. The fit builds the k-nearest-neighbour graph of the rows on the
// device, turns it into the symmetric fuzzy graph on the host, fits the curve
// parameters a and b unless both are given, lays out a spectral (at most 64
// rows) or random start, rescales it with small noise, moves each column onto
// [0, 10] (as umap-learn starts), and runs the layout epochs on the device,
// every edge pulling both of its ends. The transform ties new rows to their
// nearest training rows, starts them at the weighted mean of those rows'
// coordinates and runs a shorter layout with the training rows fixed. Host arithmetic is f64 for
// both widths; f32 values are rounded only where they meet the device.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "algos/decomposition/shared.hpp"
#include "algos/error.hpp"
#include "algos/manifold/common.hpp"
#include "algos/manifold/umap_init.hpp"
#include "algos/manifold/umap_internals.hpp"
#include "algos/manifold/umap_layout.hpp"
#include "algos/typestate.hpp"
#include "core/checked.hpp"
#include "core/format.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "kernels/distance_metrics.hpp"
#include "prims/distance.hpp"
#include "prims/knn_graph.hpp"
#include "prims/topk.hpp"

namespace zorv_algos::manifold::umap {

namespace ui = umap_internals;
namespace ul = umap_layout;

inline constexpr std::string_view kName = "umap";

// Metric codes, shared with the neighbour graph.
enum Metric : uint32_t { Euclidean = 0, Manhattan = 1, Cosine = 2, Chebyshev = 3, Minkowski = 4 };
enum class Init { Spectral, Random };

struct Hyper {
  size_t n_neighbors = 15;
  size_t n_components = 2;
  double min_dist = 0.1;
  double spread = 1.0;
  uint32_t metric = Euclidean;
  double p = 0.0;  // the Minkowski exponent
  std::optional<size_t> n_epochs;
  Init init = Init::Spectral;
  std::optional<uint64_t> random_state;
  double learning_rate = 1.0;
  double set_op_mix_ratio = 1.0;
  double local_connectivity = 1.0;
  double repulsion_strength = 1.0;
  size_t negative_sample_rate = 5;
  std::optional<double> a, b;
};

template <class F, class S = Unfit>
struct Umap : Hyper {
  std::optional<DeviceArray<F>> embedding_;  // n_train × n_components
  std::optional<DeviceArray<F>> x_train_;    // n_train × n_features
  size_t n_features_in_ = 0;
};

// The settings no fit can use, whatever the data, in order: n_neighbors < 2
// (a row's only neighbour would be itself); spread not finite and > 0;
// learning_rate not finite and > 0; set_op_mix_ratio outside [0, 1];
// local_connectivity not finite and >= 0; repulsion_strength not finite and
// >= 0; a or b, when given, not finite and > 0. (negative_sample_rate is a
// count: never negative.)
inline BuildResult<void> check_settings(const Hyper& h) {
  using error::BuildError;
  auto bad = [](std::string_view param, double v, std::string_view rule) {
    return std::unexpected(BuildError::InvalidSetting(kName, param, v, rule));
  };
  auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
  auto non_negative = [](double v) { return std::isfinite(v) && v >= 0.0; };
  if (h.n_neighbors < 2) return std::unexpected(BuildError::InvalidCountSetting(kName, "n_neighbors", h.n_neighbors, ">= 2"));
  if (!positive(h.spread)) return bad("spread", h.spread, "finite and > 0");
  if (!positive(h.learning_rate)) return bad("learning_rate", h.learning_rate, "finite and > 0");
  if (!(h.set_op_mix_ratio >= 0.0 && h.set_op_mix_ratio <= 1.0))
    return bad("set_op_mix_ratio", h.set_op_mix_ratio, "in [0, 1]");
  if (!non_negative(h.local_connectivity)) return bad("local_connectivity", h.local_connectivity, "finite and >= 0");
  if (!non_negative(h.repulsion_strength)) return bad("repulsion_strength", h.repulsion_strength, "finite and >= 0");
  if (h.a && !positive(*h.a)) return bad("a", *h.a, "finite and > 0");
  if (h.b && !positive(*h.b)) return bad("b", *h.b, "finite and > 0");
  return {};
}

// The negative samples of one epoch are counted in 32 bits. The graph of
// `rows` rows with k neighbours each holds at most rows·k·`directions` edges
// (2 for the fit's symmetric graph, 1 for the new rows' edges of a
// transform), and each edge draws at most 2·negative_sample_rate + 1
// negatives in an epoch (the rate for every epoch it waited, at most its
// period plus one). A rate that could take one epoch's count past 2^32 - 1 is
// refused before anything is sized from it.
inline AlgoResult<void> check_negative_sample_rate(const Hyper& h, uint64_t rows, uint64_t k, uint64_t directions) {
  const auto rk = zorv_core::checked::mul(rows, k);
  const auto e = rk ? zorv_core::checked::mul(*rk, directions) : std::nullopt;
  const uint64_t edges = e ? std::max<uint64_t>(*e, 1) : UINT64_MAX;
  const uint64_t per_edge = UINT32_MAX / edges;
  const uint64_t most = per_edge == 0 ? 0 : (per_edge - 1) / 2;
  if (h.negative_sample_rate <= most) return {};
  namespace fmt = zorv_core::format;
  return std::unexpected(AlgoError::CountOutOfRange(
      kName, "negative_sample_rate", h.negative_sample_rate, 0, most,
      fmt::fill("the negative samples one epoch can count over {} edges", {fmt::count(edges)})));
}

struct UmapBuilder : Hyper {
  // check_settings, then min_dist finite and ≤ spread, then n_components ≥ 1.
  template <class F>
  BuildResult<Umap<F>> build() const {
    if (auto ok = check_settings(*this); !ok) return std::unexpected(ok.error());
    if (!std::isfinite(min_dist) || !(min_dist <= spread)) return std::unexpected(BuildError::InvalidMinDist(kName, min_dist));
    if (n_components == 0) return std::unexpected(BuildError::InvalidNComponents(kName, "n_components", 0));
    Umap<F> u;
    static_cast<Hyper&>(u) = *this;
    return u;
  }
};

// ---- host helpers (umap.cpp) ----------------------------------------------------

// Every value finite. The neighbour distances of finite rows are not finite
// only when their products overflow the element type.
inline bool all_finite(std::span<const double> v) {
  return std::all_of(v.begin(), v.end(), [](double d) { return std::isfinite(d); });
}

// Each row scaled to unit Euclidean length (a zero row stays zero).
std::vector<double> l2_normalize_rows(std::span<const double> x, size_t n, size_t d);

// (a, b): the given pair when both are given, else fit_ab(min_dist, spread).
AlgoResult<std::pair<double, double>> resolve_ab(const Hyper& h);

// ---- device helpers ----------------------------------------------------------------

// A device array of the values rounded to F that does not come from the pool
// (the fitted arrays of the estimator).
template <class F>
AlgoResult<DeviceArray<F>> fresh_array(BufferPool& pool, std::span<const double> v) {
  std::vector<F> host(v.begin(), v.end());
  auto h = pool.client().create(std::as_bytes(std::span<const F>(host)));
  if (!h) return std::unexpected(AlgoError(h.error()));
  return DeviceArray<F>{std::move(*h), host.size()};
}

struct Neighbours {
  std::vector<double> idx, dist;  // nq × k, nearest first
};

// The k nearest training rows of each query row under `metric` (Euclidean:
// true distances; cosine: 1 − cos of rows the caller has normalised;
// Manhattan, Chebyshev, Minkowski(p): the kernels' distances), ties to the
// lower training index. The query rows run in blocks whose nq_block × nt
// distances fit one device binding.
template <class F>
AlgoResult<Neighbours> query_neighbours(BufferPool& pool, std::span<const F> q, size_t nq, const DeviceArray<F>& train,
                                        size_t nt, size_t d, size_t k, uint32_t metric, double p) {
  Neighbours out;
  out.idx.reserve(nq * k);
  out.dist.reserve(nq * k);
  const uint64_t limit = zorv_device::capability::max_binding_bytes();
  const size_t by_dist = std::max<size_t>(1, size_t(limit / std::max<uint64_t>(1, uint64_t(nt) * sizeof(F))));
  const size_t by_rows = std::max<size_t>(1, size_t(limit / std::max<uint64_t>(1, uint64_t(d) * sizeof(F))));
  const size_t block = std::min({by_dist, by_rows, nq});
  for (size_t r0 = 0; r0 < nq; r0 += block) {
    const size_t nb = std::min(block, nq - r0);
    auto dq_raw = DeviceArray<F>::from_host(pool, q.subspan(r0 * d, nb * d));
    if (!dq_raw) return std::unexpected(AlgoError(dq_raw.error()));
    ScopedArray<F> dq(pool, std::move(*dq_raw));
    std::optional<ScopedArray<F>> dist;
    if (metric == Euclidean || metric == Cosine) {
      auto dd = zorv_prims::distance::distance_with_ynorm<F>(pool, dq.get(), nb, d, train, nt, d, false);
      if (!dd) return std::unexpected(AlgoError(dd.error()));
      dist.emplace(pool, std::move(*dd));
    } else {
      auto dd = ScopedArray<F>::empty(pool, nb * nt);
      if (!dd) return std::unexpected(AlgoError(dd.error()));
      dist.emplace(std::move(*dd));
      auto r = zorv_prims::knn_graph::metric_distances<F>(pool.client(), dq.get(), nb, train, nt, d, metric, F(p),
                                                          dist->get());
      if (!r) return std::unexpected(AlgoError(r.error()));
    }
    dq.take().release(pool);
    auto sel = zorv_prims::topk::top_k<F>(pool, dist->get(), nb, nt, k, metric == Euclidean);
    if (!sel) return std::unexpected(AlgoError(sel.error()));
    dist->take().release(pool);
    ScopedArray<F> vals(pool, std::move(sel->first));
    ScopedArray<uint32_t> idx(pool, std::move(sel->second));
    ZORV_TRY(const auto ih, idx.read("umap neighbours"));
    ZORV_TRY(const auto vh, vals.read("umap neighbours"));
    for (uint32_t i : ih) out.idx.push_back(double(i));
    const double scale = metric == Cosine ? 0.5 : 1.0;
    for (F v : vh) out.dist.push_back(double(v) * scale);
  }
  return out;
}

// ---- fit ------------------------------------------------------------------------------

// Rounds per epoch of the fit's layout: with each owner's items in 4 rounds
// the layout is as trustworthy as umap-learn's edge-after-edge one from 10
// epochs and 5 neighbours on (more rounds gain little and cost a launch each).
inline constexpr size_t kFitRounds = 4;

// Errors, in order: the shape of x ("x"), n_components ≥ rows, an
// embedding past one storage binding (check_layout_fits), a
// negative_sample_rate the graph's edges cannot count, the neighbour graph
// (knn_graph), the curve fit, the spectral layout, a non-finite fuzzy-graph
// weight.
template <class F>
AlgoResult<Umap<F, Fitted>> fit(Umap<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x, size_t rows,
                                size_t cols) {
  const size_t n = rows, d = cols, nc = est.n_components;
  if (n == 0 || d == 0 || !zorv_core::checked::product_is(n, d, x.len))
    return std::unexpected(AlgoError(PrimError::ShapeMismatch("x", n, d, x.len)));
  if (nc >= n) return std::unexpected(AlgoError::NComponentsOutOfRangeOf(kName, nc, n - 1, "n_samples - 1"));
  ZORV_CHECK(check_layout_fits<F>(kName, n, nc));
  const size_t k = std::max<size_t>(1, std::min(est.n_neighbors, n - 1));
  ZORV_CHECK(check_negative_sample_rate(est, n, k, 2));

  // The k nearest other rows of every row (true distances for Euclidean).
  Neighbours nbrs;
  {
    auto g = zorv_prims::knn_graph::knn_graph<F>(pool, x, n, d, k, est.p, est.metric == Minkowski ? est.p : 2.0,
                                                 est.metric, false);
    if (!g) return std::unexpected(AlgoError(g.error()));
    ScopedArray<int32_t> gi(pool, std::move(g->first));
    ScopedArray<F> gd(pool, std::move(g->second));
    ZORV_TRY(const auto ih, gi.read("umap neighbours"));
    ZORV_TRY(const auto dh, gd.read("umap neighbours"));
    for (int32_t i : ih) nbrs.idx.push_back(double(uint32_t(i)));
    for (F v : dh) nbrs.dist.push_back(double(v));
  }
  if (!all_finite(nbrs.dist)) return std::unexpected(decomposition::shared::overflow_error<F>(kName));

  ZORV_TRY(const auto sm, ui::smooth_knn_dist(nbrs.dist, n, k, est.n_neighbors, est.local_connectivity));
  const auto directed = ui::compute_membership_strengths(nbrs.idx, nbrs.dist, sm.rho, sm.sigma, n, k, true);
  const auto graph = ui::fuzzy_union(directed, n, est.set_op_mix_ratio);
  ZORV_TRY(const auto ab, resolve_ab(est));
  const uint64_t seed = est.random_state.value_or(42);

  std::vector<double> emb;
  if (est.init == Init::Random) {
    emb = umap_init::random_init<F>(n, nc, seed);
  } else {
    for (size_t e = 0; e < graph.rows.size(); ++e)
      if (graph.rows[e] >= n || graph.cols[e] >= n)
        return std::unexpected(AlgoError::InvalidGraphInput(
            kName, zorv_core::format::fill("fuzzy-graph edge ({}, {}) out of range for n_samples {}",
                                           {zorv_core::format::count(graph.rows[e]),
                                            zorv_core::format::count(graph.cols[e]), zorv_core::format::count(n)})));
    if (n <= zorv_prims::eig::kMaxOrder) {
      std::vector<F> dense(n * n, F(0));
      for (size_t e = 0; e < graph.rows.size(); ++e) dense[graph.rows[e] * n + graph.cols[e]] = F(graph.vals[e]);
      auto g = DeviceArray<F>::from_host(pool, dense);
      if (!g) return std::unexpected(AlgoError(g.error()));
      auto s = umap_init::spectral_init<F>(pool, *g, n, nc, seed);
      // the affinity is dropped, not pooled
      if (!s) return std::unexpected(decomposition::shared::decomposition_error<F>(kName, s.error()));
      g->release(pool);
      emb = std::move(*s);
    } else {
      emb = umap_init::random_init<F>(n, nc, seed);
    }
  }
  umap_init::noisy_scale_coords(emb, seed ^ 0x53504543ull, 10.0, 1e-4);
  umap_init::box_coords(emb, n, nc, 10.0);

  const size_t n_epochs = est.n_epochs ? *est.n_epochs : (n <= 10000 ? 500 : 200);
  ZORV_TRY(auto eps, ul::make_epochs_per_sample(graph.vals, n_epochs));
  std::vector<uint32_t> heads(graph.rows.begin(), graph.rows.end()), tails(graph.cols.begin(), graph.cols.end());
  ul::Schedule sched(std::move(heads), std::move(tails), std::move(eps), est.negative_sample_rate, true);
  ul::StepParams sp{ab.first, ab.second, est.repulsion_strength, est.learning_rate, nc, kFitRounds};
  ZORV_CHECK(ul::run_epochs<F>(pool, emb, n, sched, n_epochs, seed, sp));

  Umap<F, Fitted> out;
  static_cast<Hyper&>(out) = static_cast<const Hyper&>(est);
  ZORV_TRY(auto de, fresh_array<F>(pool, emb));
  ZORV_TRY(const auto xh, x.read(pool, "umap fit"));
  ZORV_TRY(auto dx, fresh_array<F>(pool, std::vector<double>(xh.begin(), xh.end())));
  out.embedding_ = std::move(de);
  out.x_train_ = std::move(dx);
  out.n_features_in_ = d;
  return out;
}

// ---- transform ------------------------------------------------------------------------

// The embedding of n_new new rows (x_new, n_new × n_features, already checked
// against the fitted width) among the fitted ones, n_new × n_components
// values of F.
template <class F>
AlgoResult<std::vector<F>> transform_new_points(BufferPool& pool, const Umap<F, Fitted>& est, const DeviceArray<F>& x_new,
                                                size_t n_new, size_t n_features) {
  const size_t nc = est.n_components;
  if (nc == 0) return std::unexpected(AlgoError::InvalidGraphInput(kName, "n_components is 0 on the fitted estimator"));
  if (!est.embedding_) zorv_core::error::panic("embedding_ is Some by construction on Umap<F, Fitted>");
  if (!est.x_train_) zorv_core::error::panic("x_train_ is Some by construction on Umap<F, Fitted>");
  const size_t emb_len = est.embedding_->len;
  if (emb_len % nc != 0)
    return std::unexpected(AlgoError::InvalidGraphInput(
        kName, zorv_core::format::fill("fitted embedding length {} is not a multiple of n_components {}",
                                       {zorv_core::format::count(emb_len), zorv_core::format::count(nc)})));
  const size_t n_train = emb_len / nc;
  const size_t k = std::max<size_t>(1, std::min(est.n_neighbors, n_train == 0 ? 0 : n_train - 1));
  // The new rows' negative samples are counted before anything is read back.
  ZORV_CHECK(check_negative_sample_rate(est, n_new, k, 1));
  ZORV_TRY(const auto emb_f, est.embedding_->read(pool, "umap transform"));
  const std::vector<double> emb_train(emb_f.begin(), emb_f.end());

  ZORV_TRY(auto q_f, x_new.read(pool, "umap transform"));
  std::optional<ScopedArray<F>> tn;
  if (est.metric == Cosine) {
    ZORV_TRY(const auto tr, est.x_train_->read(pool, "umap transform"));
    const auto trn = l2_normalize_rows(std::vector<double>(tr.begin(), tr.end()), n_train, n_features);
    const auto qn = l2_normalize_rows(std::vector<double>(q_f.begin(), q_f.end()), n_new, n_features);
    q_f.assign(qn.begin(), qn.end());
    std::vector<F> trf(trn.begin(), trn.end());
    auto u = DeviceArray<F>::from_host(pool, trf);
    if (!u) return std::unexpected(AlgoError(u.error()));
    tn.emplace(pool, std::move(*u));
  }
  ZORV_TRY(auto nbrs, query_neighbours<F>(pool, q_f, n_new, tn ? tn->get() : *est.x_train_, n_train, n_features, k,
                                          est.metric, est.p));
  tn.reset();
  if (!all_finite(nbrs.dist)) return std::unexpected(decomposition::shared::overflow_error<F>(kName));

  ZORV_TRY(const auto sm, ui::smooth_knn_dist(nbrs.dist, n_new, k, est.n_neighbors, est.local_connectivity));
  const auto g = ui::compute_membership_strengths(nbrs.idx, nbrs.dist, sm.rho, sm.sigma, n_new, k, false);
  const auto init = ui::init_graph_transform(g, emb_train, n_new, n_train, nc);
  ZORV_TRY(const auto ab, resolve_ab(est));

  const size_t total = n_train + n_new;
  std::vector<double> emb(emb_train);
  emb.insert(emb.end(), init.begin(), init.end());
  std::vector<uint32_t> heads, tails;
  std::vector<double> w;
  for (size_t e = 0; e < g.vals.size(); ++e)
    if (g.vals[e] > 0.0) {
      heads.push_back(uint32_t(n_train + g.rows[e]));
      tails.push_back(uint32_t(g.cols[e]));
      w.push_back(g.vals[e]);
    }
  const size_t n_epochs = est.n_epochs ? *est.n_epochs : 100;
  ZORV_TRY(auto eps, ul::make_epochs_per_sample(w, n_epochs));
  ul::Schedule sched(std::move(heads), std::move(tails), std::move(eps), est.negative_sample_rate);
  ul::StepParams sp{ab.first, ab.second, est.repulsion_strength, est.learning_rate, nc};
  ZORV_CHECK(ul::run_epochs<F>(pool, emb, total, sched, n_epochs, est.random_state.value_or(42), sp));
  return std::vector<F>(emb.begin() + ptrdiff_t(n_train * nc), emb.end());
}

}  // namespace zorv_algos::manifold::umap
