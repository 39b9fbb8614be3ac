// What the two random projections share: the Johnson–Lindenstrauss bound on
// the output dimension, the eps rule, the output dimension a fit settles on
// and the transform x · Rᵀ.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "algos/decomposition/shared.hpp"
#include "algos/typestate.hpp"
#include "device/capability.hpp"
#include "prims/gemm.hpp"

namespace zorv_algos::projection {

using namespace zorv_algos::decomposition::shared;

// The estimator name of the eps error, for both projections.
inline constexpr std::string_view kEpsName = "random_projection";

// floor(4·ln(n_samples) / (eps²/2 − eps³/3)) in double precision, as an
// unsigned 64-bit count: a negative value (n_samples below 1) gives 0; a
// value of 2⁶⁴ or more (or +inf) has no count and is refused, "estimator
// 'random_projection': the Johnson-Lindenstrauss bound for n_samples = {}
// and eps = {} is {}, too large (must be <= 18446744073709551615)". Both are
// decided by comparisons, before any conversion. n_samples and eps are the
// caller's to check (n_samples >= 0, eps_is_valid).
AlgoResult<uint64_t> johnson_lindenstrauss_min_dim(double n_samples, double eps);

// eps finite, 0 < eps < 1.
inline bool eps_is_valid(double eps) { return std::isfinite(eps) && eps > 0.0 && eps < 1.0; }

// The most components of `cols` features (rows of R) whose matrix, in F,
// one storage binding holds.
template <class F>
uint64_t most_components(size_t cols) {
  return zorv_device::capability::max_binding_bytes() / sizeof(F) / std::max<size_t>(cols, 1);
}

// The fit's output dimension: eps checked first (also when n_components is
// given), then the given n_components (0 refused; past `most`, the
// components of `cols` features one storage binding holds, refused by its
// count) or the bound on `rows` (0 for a single row, refused with that
// cause; past `most`, refused naming the bound, eps and `most`).
AlgoResult<size_t> resolve_n_components(std::string_view name, std::optional<size_t> n_components, double eps,
                                        size_t rows, size_t cols, uint64_t most);

// What both projections keep and do once fitted: the matrix R
// (n_components_ × n_features, row-major), and the transform x · Rᵀ with R
// read transposed in place. `Name` gives the estimator's name and type name.
template <class F, class S, class Name>
struct Projection {
  std::optional<size_t> n_components;  // none: the Johnson–Lindenstrauss bound
  std::optional<DeviceArray<F>> components_;
  uint64_t seed = 0;
  double eps = 0.1;
  size_t n_components_ = 0;
  size_t n_features = 0;

  const DeviceArray<F>& components() const
    requires std::same_as<S, typestate::Fitted>
  {
    if (!components_) zorv_core::error::panic(std::string("components_ is Some by construction on ") + Name::kType);
    return *components_;
  }

  AlgoResult<DeviceArray<F>> transform(BufferPool& pool, const DeviceArray<F>& x, size_t rows, size_t cols) const
    requires std::same_as<S, typestate::Fitted>
  {
    if (!components_) return std::unexpected(AlgoError::NotFitted(Name::kName, "transform"));
    if (rows == 0 || cols != n_features || !shape_is(rows, cols, x.len))
      return std::unexpected(shape_error("x", rows, cols, x.len));
    auto y = zorv_prims::gemm::gemm<F>(pool, x, rows, cols, *components_, cols, n_components_, false, true);
    if (!y) return std::unexpected(AlgoError(y.error()));
    return std::move(*y);
  }
};

// The fitted half of a projection from the unfit one: the configuration
// copied, R and the shape set.
template <class Out, class In, class F>
Out fitted_projection(const In& est, DeviceArray<F> r, size_t n, size_t cols) {
  Out out;
  out.n_components = est.n_components;
  out.components_ = std::move(r);
  out.seed = est.seed;
  out.eps = est.eps;
  out.n_components_ = n;
  out.n_features = cols;
  return out;
}

}  // namespace zorv_algos::projection
