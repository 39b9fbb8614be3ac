// What the two random projections share: the Johnson–Lindenstrauss bound on
// the output dimension, the eps rule, the output dimension a fit settles on
// and the transform x · Rᵀ.
#pragma once
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "algos/decomposition/shared.hpp"
#include "prims/gemm.hpp"

namespace zorv_algos::projection {

using namespace zorv_algos::decomposition::shared;

// The estimator name of the eps error, for both projections.
inline constexpr std::string_view kEpsName = "random_projection";

// floor(4·ln(n_samples) / (eps²/2 − eps³/3)) in double precision, as an
// unsigned 64-bit count: negative values and NaN give 0, values of 2⁶⁴ or
// more give 2⁶⁴ − 1 (both decided by comparisons, before any conversion).
uint64_t johnson_lindenstrauss_min_dim(double n_samples, double eps);

// eps finite, 0 < eps < 1.
inline bool eps_is_valid(double eps) { return std::isfinite(eps) && eps > 0.0 && eps < 1.0; }

// The fit's output dimension: eps checked first (also when n_components is
// given), then the given n_components or the bound on `rows`; 0 is the
// n_components range error of `name` with the column count as its bound.
AlgoResult<size_t> resolve_n_components(std::string_view name, std::optional<size_t> n_components, double eps,
                                        size_t rows, size_t cols);

// x (rows × cols) · Rᵀ with R the stored n × cols matrix, read transposed in
// place.
template <class F>
AlgoResult<DeviceArray<F>> project(BufferPool& pool, std::string_view name, const std::optional<DeviceArray<F>>& r,
                                   size_t n, size_t n_features, const DeviceArray<F>& x, size_t rows, size_t cols) {
  if (!r) return std::unexpected(AlgoError::NotFitted(name, "transform"));
  if (rows == 0 || cols != n_features || !shape_is(rows, cols, x.len))
    return std::unexpected(shape_error("x", rows, cols, x.len));
  auto y = zorv_prims::gemm::gemm<F>(pool, x, rows, cols, *r, cols, n, false, true);
  if (!y) return std::unexpected(AlgoError(y.error()));
  return std::move(*y);
}

}  // namespace zorv_algos::projection
