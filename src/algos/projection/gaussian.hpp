// Gaussian random projection: an n × n_features matrix of standard-normal
// entries scaled by 1/√n, drawn on the host from a seeded stream and uploaded
// once; the fit reads only the shape of its input.
#pragma once
#include <optional>

#include "algos/projection/bound.hpp"
#include "algos/typestate.hpp"
#include "prims/rng.hpp"

namespace zorv_algos::projection::gaussian {

using typestate::Fitted;
using typestate::Unfit;

struct GaussianName {
  static constexpr std::string_view kName = "gaussian_random_projection";
  static constexpr const char* kType = "GaussianRandomProjection<F, Fitted>";
};
inline constexpr std::string_view kName = GaussianName::kName;

template <class F, class S = Unfit>
struct GaussianRandomProjection : Projection<F, S, GaussianName> {};

struct GaussianRandomProjectionBuilder {
  std::optional<size_t> n_components;
  double eps = 0.1;
  uint64_t seed = 0;

  template <class F>
  GaussianRandomProjection<F> build() const {
    GaussianRandomProjection<F> g;
    g.n_components = n_components;
    g.eps = eps;
    g.seed = seed;
    return g;
  }
};

// The fit from the shape of the input alone: `len` is its element count.
template <class F>
AlgoResult<GaussianRandomProjection<F, Fitted>> fit_shape(GaussianRandomProjection<F, Unfit> est, BufferPool& pool,
                                                  size_t len, size_t rows, size_t cols) {
  if (rows == 0 || cols == 0 || !shape_is(rows, cols, len)) return std::unexpected(shape_error("x", rows, cols, len));
  ZORV_TRY(const size_t n, resolve_n_components(kName, est.n_components, est.eps, rows, cols,
                                                         most_components<F>(cols)));
  auto r = zorv_prims::rng::gaussian_matrix<F>(pool, est.seed, n, cols);
  if (!r) return std::unexpected(AlgoError(r.error()));
  return fitted_projection<GaussianRandomProjection<F, Fitted>>(est, std::move(*r), n, cols);
}

template <class F>
AlgoResult<GaussianRandomProjection<F, Fitted>> fit(GaussianRandomProjection<F, Unfit> est, BufferPool& pool,
                                            const DeviceArray<F>& x, const DeviceArray<F>* /*y*/, size_t rows,
                                            size_t cols) {
  return fit_shape<F>(std::move(est), pool, x.len, rows, cols);
}

}  // namespace zorv_algos::projection::gaussian
