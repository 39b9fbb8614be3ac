// Exact t-SNE. The device computes the input's squared distances once and, at
// every iteration, the embedding's Student-t numerators, their sum and the
// gradient over all pairs (zorv_prims::tsne); the host does the rest in f64
// whatever F is: the perplexity search for the joint probabilities P, the
// starting layout, the gains-and-momentum updates of the two phases (early
// exaggeration, then the main phase), the convergence tests and the final
// Kullback-Leibler divergence.
//
// Every n × n matrix is dense (P, the distances and the numerators live on the
// device in F), so n·n·size_of(F) must fit one device binding: n ≤ 4,096 in
// f64 and 5,792 in f32 on a 128 MiB binding; larger inputs are refused before
// any device work.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "algos/decomposition/shared.hpp"
#include "algos/error.hpp"
#include "device/interrupt.hpp"
#include "algos/manifold/common.hpp"
#include "algos/typestate.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "algos/decomposition/pca.hpp"
#include "core/checked.hpp"
#include "core/format.hpp"
#include "device/capability.hpp"
#include "prims/eig.hpp"
#include "prims/gemm.hpp"
#include "prims/svd.hpp"
#include "prims/tsne.hpp"

namespace zorv_algos::manifold::tsne {


inline constexpr std::string_view kName = "tsne";
inline constexpr double kEps = 0x1.0p-52;
inline constexpr double kHuge = std::numeric_limits<double>::max();

enum class TsneInit { Pca, Random };

struct Hyper {
  size_t n_components = 2;
  double perplexity = 30.0;
  double early_exaggeration = 12.0;
  std::optional<double> learning_rate;  // absent: max(n / early_exaggeration / 4, 50)
  size_t max_iter = 1000;
  uint64_t random_state = 0;
  double grad_norm_floor = 1e-7;
  TsneInit init = TsneInit::Pca;
};

template <class F, class S = Unfit>
struct Tsne : Hyper {
  std::optional<DeviceArray<F>> embedding_;  // n × n_components, row-major
  double kl_divergence_ = 0.0;
  size_t n_iter_ = 0;
  size_t n_features = 0;
};

struct TsneBuilder : Hyper {
  // The checks in order: n_components ≥ 1, perplexity finite and > 0,
  // early_exaggeration finite and ≥ 1, a given learning_rate finite and > 0,
  // max_iter ≥ 1.
  template <class F>
  BuildResult<Tsne<F>> build() const {
    if (n_components == 0) return std::unexpected(BuildError::InvalidNComponents(kName, "n_components", 0));
    if (!std::isfinite(perplexity) || !(perplexity > 0.0))
      return std::unexpected(BuildError::InvalidPerplexity(kName, perplexity));
    if (!std::isfinite(early_exaggeration) || !(early_exaggeration >= 1.0))
      return std::unexpected(BuildError::InvalidEarlyExaggeration(kName, early_exaggeration));
    if (learning_rate && (!std::isfinite(*learning_rate) || !(*learning_rate > 0.0)))
      return std::unexpected(BuildError::InvalidLearningRate(kName, *learning_rate));
    if (max_iter == 0) return std::unexpected(BuildError::InvalidMaxIter(kName, 0));
    Tsne<F> t;
    static_cast<Hyper&>(t) = *this;
    return t;
  }
};

// ---- host steps (tsne.cpp) ----------------------------------------------------

// P from the n × n squared distances (read rounded to f32): per row the
// Gaussian precision whose conditional distribution has entropy
// ln(perplexity) (binary search, at most 100 evaluations, tolerance 1e-5),
// then (C + Cᵀ) normalised by its sum, every off-diagonal entry at least
// 2^-52, the diagonal 0. Rows are searched on worker threads; asked to stop,
// Interrupted naming "tsne affinities".
zorv_core::error::PrimResult<std::vector<double>> joint_probabilities(std::span<const double> d2, size_t n,
                                                                     double perplexity);

// n·nc starting values: Box-Muller pairs (cosine, then sine) of a SplitMix64
// stream started at `seed`, times 1e-4.
std::vector<double> random_layout(size_t n, size_t nc, uint64_t seed);

// Σ_i Σ_{j≠i} p_ij · ln(max(p_ij, 2^-52) / max(qnum_ij / qsum, 2^-52)) in
// row-major order; asked to stop, the rows left over are not added (the
// caller looks for the stop).
double kl_from_numerators(std::span<const double> p, std::span<const double> qnum, double qsum, size_t n);

// One gains-and-momentum step over every coordinate (update, gains and y in
// place); returns the norm of the gain-scaled gradient.
double apply_step(std::span<double> y, std::span<double> update, std::span<double> gains, std::span<const double> grad,
                  double momentum, double learning_rate);

// Y₀ scaled so that its first column has standard deviation 1e-4 (population
// variance; a zero or NaN variance leaves the factor 1e-4).
void scale_pca_layout(std::vector<double>& y, size_t n, size_t nc);

// ---- device-driven steps ------------------------------------------------------------

template <class F>
AlgoResult<DeviceArray<F>> upload(BufferPool& pool, std::span<const double> v) {
  return decomposition::shared::upload<F>(pool, v);
}

template <class F>
std::vector<double> widen(const std::vector<F>& v) {
  return std::vector<double>(v.begin(), v.end());
}

// One optimisation phase over iterations [start_iter, end_iter): the pair
// (divergence at the last check, index of the last iteration run). The
// divergence is measured against `p` every 50th iteration and at the last;
// the phase stops on a check whose gain-scaled gradient norm is at most
// `grad_norm_floor`, or that finds no improvement more than `stall_limit`
// iterations after the best one.
template <class F>
AlgoResult<std::pair<double, size_t>> gradient_descent(BufferPool& pool, std::vector<double>& y,
                                                       std::span<const double> p, size_t n, size_t dim, double dof,
                                                       double momentum, double learning_rate, double grad_norm_floor,
                                                       size_t start_iter, size_t end_iter, size_t stall_limit) {
  if (start_iter >= end_iter) return std::pair{kHuge, start_iter == 0 ? size_t(0) : start_iter - 1};
  ZORV_TRY(auto dp_raw, upload<F>(pool, p));
  ScopedArray<F> dp(pool, std::move(dp_raw));
  const size_t nn = n * dim;
  std::vector<double> update(nn, 0.0), gains(nn, 1.0), grad(nn);
  double best = kHuge, kl = kHuge;
  size_t best_iter = start_iter;
  for (size_t it = start_iter; it < end_iter; ++it) {
    const bool check = (it + 1) % 50 == 0 || it == end_iter - 1;
    ZORV_TRY(auto dy_raw, upload<F>(pool, y));
    ScopedArray<F> dy(pool, std::move(dy_raw));
    auto g = zorv_prims::tsne::tsne_gradient<F>(pool, dy.get(), dp.get(), n, dim, dof);
    if (!g) return std::unexpected(AlgoError(g.error()));
    dy.take().release(pool);
    ScopedArray<F> qnum(pool, std::move(g->qnum));
    if (check) {
      ZORV_TRY(const auto qh, qnum.read("tsne divergence"));
      kl = kl_from_numerators(p, widen(qh), g->qsum, n);
      ZORV_CHECK(zorv_device::interrupt::check("tsne divergence"));
    }
    qnum.take().release(pool);
    for (size_t k = 0; k < nn; ++k) grad[k] = double(g->grad[k]);
    const double norm = apply_step(y, update, gains, grad, momentum, learning_rate);
    if (!check) continue;
    if (best > kl) {
      if (norm <= grad_norm_floor) return std::pair{kl, it};
      best = kl;
      best_iter = it;
    } else if (it - best_iter > stall_limit || norm <= grad_norm_floor) {
      return std::pair{kl, it};
    }
  }
  return std::pair{kl, end_iter - 1};
}

// The divergence of the layout `y` against `p` (the gradient is computed and
// discarded).
template <class F>
AlgoResult<double> kl_divergence(BufferPool& pool, std::span<const double> y, std::span<const double> p, size_t n,
                                 size_t dim, double dof) {
  ZORV_TRY(auto dy_raw, upload<F>(pool, y));
  ScopedArray<F> dy(pool, std::move(dy_raw));
  ZORV_TRY(auto dp_raw, upload<F>(pool, p));
  ScopedArray<F> dp(pool, std::move(dp_raw));
  auto g = zorv_prims::tsne::tsne_gradient<F>(pool, dy.get(), dp.get(), n, dim, dof);
  if (!g) return std::unexpected(AlgoError(g.error()));
  ScopedArray<F> qnum(pool, std::move(g->qnum));
  ZORV_TRY(const auto qh, qnum.read("tsne divergence"));
  const double kl = kl_from_numerators(p, widen(qh), g->qsum, n);
  ZORV_CHECK(zorv_device::interrupt::check("tsne divergence"));
  return kl;
}

// The rows of x (n × d, d ≤ 64) projected on the nc leading eigenvectors of
// the d × d scatter matrix of the centred rows, the axes sign-aligned as PCA
// aligns its components: the PCA projection without the SVD's row limits.
template <class F>
AlgoResult<std::vector<double>> scatter_projection(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d,
                                                   size_t nc) {
  namespace sh = zorv_algos::decomposition::shared;
  // Centred rows on the host in f64, rounded to F once.
  ZORV_TRY(const auto xf, x.read(pool, "tsne pca"));
  const auto xh = widen(xf);
  std::vector<double> mean(d, 0.0);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < d; ++j) mean[j] += xh[i * d + j];
  for (auto& m : mean) m /= double(n);
  std::vector<double> xc(n * d);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < d; ++j) xc[i * d + j] = xh[i * d + j] - mean[j];
  ZORV_TRY(auto dxc_raw, upload<F>(pool, xc));
  ScopedArray<F> dxc(pool, std::move(dxc_raw));
  auto scatter = zorv_prims::gemm::gemm<F>(pool, dxc.get(), d, n, dxc.get(), n, d, true, false);
  if (!scatter) return std::unexpected(AlgoError(scatter.error()));
  ScopedArray<F> sc(pool, std::move(*scatter));
  auto ev = zorv_prims::eig::eig<F>(pool, sc.get(), d);
  if (!ev) return std::unexpected(sh::decomposition_error<F>(kName, ev.error()));
  ScopedArray<F> vals(pool, std::move(ev->values)), vecs(pool, std::move(ev->vectors));
  ZORV_TRY(const auto vh, vecs.read("tsne pca"));
  const auto axes = sh::first_rows(sh::aligned_rows(widen(vh), d, d), nc);
  ZORV_TRY(auto dax_raw, upload<F>(pool, axes));
  ScopedArray<F> dax(pool, std::move(dax_raw));
  auto proj = zorv_prims::gemm::gemm<F>(pool, dxc.get(), n, d, dax.get(), d, nc, false, true);
  if (!proj) return std::unexpected(AlgoError(proj.error()));
  ScopedArray<F> pr(pool, std::move(*proj));
  ZORV_TRY(const auto ph, pr.read("tsne pca"));
  return widen(ph);
}

// The count of components each start takes: init "pca" projects on nc
// principal axes, so 1 <= nc <= min(n, d) (in every case, the random
// fallback past 64 columns too); init "random" is bounded by the layout one
// storage binding holds. Refused in TSNE's words before any device work.
template <class F>
AlgoResult<void> check_components(TsneInit init, size_t n, size_t d, size_t nc) {
  if (init == TsneInit::Random) return manifold::check_layout_fits<F>(kName, n, nc);
  const size_t k = std::min(n, d);
  if (nc == 0 || nc > k) return std::unexpected(AlgoError::NComponentsOutOfRange(kName, nc, k));
  return {};
}

// The starting layout of init "pca", nc within check_components' range (fit
// checks it first): the projection on the nc leading principal axes, scaled
// by scale_pca_layout. Within the PCA estimator's SVD limits the PCA
// estimator itself fits and transforms x; past them, with at most 64
// columns, the axes are the leading eigenvectors of the cols × cols scatter
// matrix of the centred rows (a device product and the eigen-solver),
// sign-aligned as PCA aligns its axes; with more columns too the layout is
// that of init "random".
template <class F>
AlgoResult<std::vector<double>> pca_layout(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d, size_t nc,
                                           uint64_t seed) {
  namespace pca = zorv_algos::decomposition::pca;
  std::vector<double> y0;
  if (zorv_prims::svd::validate_geometry(x.len, n, d)) {
    pca::PcaBuilder b;
    b.n_components = nc;
    ZORV_TRY(auto fitted, pca::fit<F>(b.build<F>(), pool, x, nullptr, n, d));
    ZORV_TRY(auto proj, fitted.transform(pool, x, n, d));
    ScopedArray<F> pr(pool, std::move(proj));
    ZORV_TRY(const auto ph, pr.read("tsne pca"));
    y0 = widen(ph);
  } else if (d <= zorv_prims::eig::kMaxOrder) {
    ZORV_TRY(y0, scatter_projection<F>(pool, x, n, d, nc));
  } else {
    return random_layout(n, nc, seed);
  }
  scale_pca_layout(y0, n, nc);
  return y0;
}

// Fits the embedding of the rows of x (rows × cols). Errors, in order, all
// before any device work: the shape of x ("x"), perplexity ≥ n, a single row
// (Refused: at least 2 rows), matrices that do not fit the device ("p"),
// n_components outside its start's range (check_components); then errors of
// the starting layout and of the gradient.
template <class F>
AlgoResult<Tsne<F, Fitted>> fit(Tsne<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                const DeviceArray<F>* /*y*/, size_t rows, size_t cols) {
  const size_t n = rows, d = cols, nc = est.n_components;
  if (n == 0 || d == 0 || !zorv_core::checked::product_is(n, d, x.len))
    return std::unexpected(AlgoError(PrimError::ShapeMismatch("x", n, d, x.len)));
  if (est.perplexity >= double(n)) return std::unexpected(AlgoError::PerplexityTooLarge(kName, est.perplexity, n));
  if (n < 2) return std::unexpected(AlgoError::Refused(kName, "needs at least 2 rows, got 1"));
  if (auto c = zorv_prims::tsne::check_pairwise_fits<F>("p", n, d); !c) return std::unexpected(AlgoError(c.error()));
  // The layout's own count, before the distances and the affinities (seconds
  // of work at a few thousand rows).
  ZORV_CHECK(check_components<F>(est.init, n, d, nc));

  std::vector<double> p;
  {
    auto dist = zorv_prims::tsne::squared_distance<F>(pool, x, n, d);
    if (!dist) return std::unexpected(AlgoError(dist.error()));
    ScopedArray<F> dd(pool, std::move(*dist));
    ZORV_TRY(const auto dh, dd.read("tsne affinities"));
    const auto d2 = widen(dh);
    // Finite rows whose squared distances overflow F have no affinities.
    for (double v : d2)
      if (!std::isfinite(v)) return std::unexpected(zorv_algos::decomposition::shared::overflow_error<F>(kName));
    ZORV_TRY(p, joint_probabilities(d2, n, est.perplexity));
  }

  std::vector<double> y;
  if (est.init == TsneInit::Random) {
    y = random_layout(n, nc, est.random_state);
  } else {
    ZORV_TRY(y, pca_layout<F>(pool, x, n, d, nc, est.random_state));
  }

  const double lr = est.learning_rate ? *est.learning_rate : std::max(double(n) / est.early_exaggeration * 0.25, 50.0);
  const double dof = std::max(double(nc) - 1.0, 1.0);

  const size_t e = std::min<size_t>(est.max_iter, 250);
  size_t it1;
  {
    std::vector<double> p_ex(p.size());
    for (size_t i = 0; i < p.size(); ++i) p_ex[i] = p[i] * est.early_exaggeration;
    ZORV_TRY(auto r1, gradient_descent<F>(pool, y, p_ex, n, nc, dof, 0.5, lr, est.grad_norm_floor, 0, e, 250));
    it1 = r1.second;
  }
  size_t n_iter = it1;
  if (!(it1 + 1 >= e && est.max_iter <= 250)) {
    ZORV_TRY(auto r2, gradient_descent<F>(pool, y, p, n, nc, dof, 0.8, lr, est.grad_norm_floor, it1 + 1,
                                          est.max_iter, 300));
    n_iter = r2.second;
  }
  ZORV_TRY(const double kl, kl_divergence<F>(pool, y, p, n, nc, dof));

  Tsne<F, Fitted> out;
  static_cast<Hyper&>(out) = static_cast<const Hyper&>(est);
  ZORV_TRY(auto emb, upload<F>(pool, y));
  out.embedding_ = std::move(emb);
  out.kl_divergence_ = kl;
  out.n_iter_ = n_iter;
  out.n_features = d;
  return out;
}

}  // namespace zorv_algos::manifold::tsne
