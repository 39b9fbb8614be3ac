/*
 * Settles how many components a random projection gets. A count given by the user is only checked
 * against the limits, while a missing one is computed from the number of rows and eps. Either way
 * a count that does not fit is refused, not reduced.
 */
#include "algos/projection/bound.hpp"

#include <cmath>

#include "core/format.hpp"

namespace zorv_algos::projection {

AlgoResult<uint64_t> johnson_lindenstrauss_min_dim(double n_samples, double eps) {
  using zorv_core::format::real;
  // Positive for every eps between 0 and 1, since eps / 3 stays below 1 / 2. For 1000 rows and eps
  // = 0.1 it is about 0.004667, and 27.631 / 0.004667 gives 5920 after the floor.
  const double denominator = (eps * eps) * 0.5 + (eps * (eps * eps)) / -3.0;
  const double value = (std::log(n_samples) * 4.0) / denominator;
  // Negated so that a NaN also ends here; zero samples give minus infinity and so 0.
  if (!(value >= 0.0)) return 0;
  // The constant is 2^64, exact in double. Converting a value this large to uint64_t would be
  // undefined, so the test must come first.
  if (value >= 18446744073709551616.0)
    return std::unexpected(AlgoError::Refused(
        kEpsName, zorv_core::format::fill("the Johnson-Lindenstrauss bound for n_samples = {} and eps = {} is {}, "
                                          "too large (must be <= 18446744073709551615)",
                                          {real(n_samples), real(eps), real(value)})));
  return uint64_t(std::floor(value));
}

AlgoResult<size_t> resolve_n_components(std::string_view name, std::optional<size_t> n_components, double eps,
                                        size_t rows, size_t cols, uint64_t most) {
  namespace fmt = zorv_core::format;
  if (!eps_is_valid(eps)) return std::unexpected(AlgoError::EpsOutOfUnitInterval(kEpsName, eps));
  const std::string features = fmt::fill(cols == 1 ? "{} feature" : "{} features", {fmt::count(cols)});
  const auto no_component = [&] {
    return AlgoError::Refused(name, fmt::fill("one component of {} is more than one storage binding holds", {features}));
  };
  if (n_components) {
    if (*n_components == 0) return std::unexpected(AlgoError::Refused(name, "n_components = 0 is invalid (must be >= 1)"));
    // Tested before the comparison with most, so that the error says not even one component fits.
    if (most == 0) return std::unexpected(no_component());
    if (*n_components > most)
      return std::unexpected(AlgoError::PastOneBinding(name, "n_components", *n_components, most,
                                                       fmt::fill("the components of {}", {features})));
    return *n_components;
  }
  // ln 1 = 0: only a single row gives no components.
  ZORV_TRY(const uint64_t n, johnson_lindenstrauss_min_dim(double(rows), eps));
  // Two rows already give at least 16, as 4 ln 2 = 2.77 is divided by less than 1 / 6.
  if (n == 0)
    return std::unexpected(AlgoError::Refused(
        name, "the Johnson-Lindenstrauss bound of " + fmt::count(rows) +
                  (rows == 1 ? " row" : " rows") + " is 0 components: fit at least 2 rows or give n_components"));
  if (most == 0) return std::unexpected(no_component());
  if (n > most)
    return std::unexpected(AlgoError::Refused(
        name, fmt::fill("the Johnson-Lindenstrauss bound of {} rows at eps = {} is {} components, more than the {} "
                        "components of {} one storage binding holds: raise eps or give n_components",
                        {fmt::count(rows), fmt::real(eps), fmt::count(n), fmt::count(most), features})));
  // The bound ignores the number of features, so the result may exceed cols: 1000 rows at eps =
  // 0.1 ask for 5920 components even of 100 features.
  return size_t(n);
}

}  // namespace zorv_algos::projection
