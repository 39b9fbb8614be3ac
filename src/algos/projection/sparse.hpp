// Sparse (Achlioptas) random projection: entries +s, −s or 0 with
// probabilities d/2, d/2 and 1 − d (s = √(1/(d·n))), drawn on the host from a
// seeded stream and stored dense on the device.
#pragma once
#include <cmath>
#include <optional>

#include "algos/projection/bound.hpp"
#include "algos/typestate.hpp"
#include "prims/rng.hpp"

namespace zorv_algos::projection::sparse {

using typestate::Fitted;
using typestate::Unfit;

struct SparseName {
  static constexpr std::string_view kName = "sparse_random_projection";
  static constexpr const char* kType = "SparseRandomProjection<F, Fitted>";
};
inline constexpr std::string_view kName = SparseName::kName;

template <class F, class S = Unfit>
struct SparseRandomProjection : Projection<F, S, SparseName> {
  std::optional<double> density;  // none: 1/√n_features
  double density_ = 0.0;          // the density used
};

struct SparseRandomProjectionBuilder {
  std::optional<size_t> n_components;
  std::optional<double> density;
  double eps = 0.1;
  uint64_t seed = 0;

  template <class F>
  SparseRandomProjection<F> build() const {
    SparseRandomProjection<F> s;
    s.n_components = n_components;
    s.density = density;
    s.eps = eps;
    s.seed = seed;
    return s;
  }
};

// The fit from the shape of the input alone: `len` is its element count.
template <class F>
AlgoResult<SparseRandomProjection<F, Fitted>> fit_shape(SparseRandomProjection<F, Unfit> est, BufferPool& pool,
                                                  size_t len, size_t rows, size_t cols) {
  if (rows == 0 || cols == 0 || !shape_is(rows, cols, len)) return std::unexpected(shape_error("x", rows, cols, len));
  const double d = est.density ? *est.density : 1.0 / std::sqrt(double(cols));
  if (!(std::isfinite(d) && d > 0.0 && d <= 1.0)) return std::unexpected(AlgoError::InvalidDensity(kName, d));
  ZORV_TRY(const size_t n, resolve_n_components(kName, est.n_components, est.eps, rows, cols,
                                                         most_components<F>(cols)));
  auto r = zorv_prims::rng::sparse_achlioptas_matrix<F>(pool, est.seed, n, cols, d);
  if (!r) return std::unexpected(AlgoError(r.error()));
  auto out = fitted_projection<SparseRandomProjection<F, Fitted>>(est, std::move(*r), n, cols);
  out.density = est.density;
  out.density_ = d;
  return out;
}

template <class F>
AlgoResult<SparseRandomProjection<F, Fitted>> fit(SparseRandomProjection<F, Unfit> est, BufferPool& pool,
                                            const DeviceArray<F>& x, const DeviceArray<F>* /*y*/, size_t rows,
                                            size_t cols) {
  return fit_shape<F>(std::move(est), pool, x.len, rows, cols);
}

}  // namespace zorv_algos::projection::sparse
