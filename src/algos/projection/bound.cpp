#include "algos/projection/bound.hpp"

#include <cmath>

#include "core/format.hpp"

namespace zorv_algos::projection {

AlgoResult<uint64_t> johnson_lindenstrauss_min_dim(double n_samples, double eps) {
  using zorv_core::format::real;
  const double denominator = (eps * eps) * 0.5 + (eps * (eps * eps)) / -3.0;
  const double value = (std::log(n_samples) * 4.0) / denominator;
  if (!(value >= 0.0)) return 0;
  if (value >= 18446744073709551616.0)
    return std::unexpected(AlgoError::Refused(
        kEpsName, zorv_core::format::fill("the Johnson-Lindenstrauss bound for n_samples = {} and eps = {} is {}, "
                                          "too large (must be <= 18446744073709551615)",
                                          {real(n_samples), real(eps), real(value)})));
  return uint64_t(std::floor(value));
}

AlgoResult<size_t> resolve_n_components(std::string_view name, std::optional<size_t> n_components, double eps,
                                        size_t rows, size_t /*cols*/) {
  if (!eps_is_valid(eps)) return std::unexpected(AlgoError::EpsOutOfUnitInterval(kEpsName, eps));
  if (n_components) {
    if (*n_components == 0) return std::unexpected(AlgoError::Refused(name, "n_components = 0 is invalid (must be >= 1)"));
    return *n_components;
  }
  // ln 1 = 0: only a single row gives no components.
  ZORV_TRY(const uint64_t n, johnson_lindenstrauss_min_dim(double(rows), eps));
  if (n == 0)
    return std::unexpected(AlgoError::Refused(
        name, "the Johnson-Lindenstrauss bound of " + zorv_core::format::count(rows) +
                  (rows == 1 ? " row" : " rows") + " is 0 components: fit at least 2 rows or give n_components"));
  return size_t(n);
}

}  // namespace zorv_algos::projection
