/*
 * Picks an ARIMA order by fitting a whole grid of orders and comparing their AICc on the host.
 * Control runs from search, which reads the device series into host doubles, to search_series,
 * which checks the order bounds, and on to search_host, which fits the grid and chooses; the
 * winner is then converted to element type F. search_host does not check the bounds itself, so a
 * direct caller must do that first.
 */
#include "algos/timeseries/auto_arima.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include "core/format.hpp"

namespace zorv_algos::timeseries {

using zorv_algos::error::BuildError;

AlgoResult<ArimaModel> search_host(std::span<const double> y, size_t d, size_t max_p, size_t max_q, size_t threads) {
  // The smallest order, (0, d, 0), fits on d + 2 observations, but its AICc
  // (one parameter, n - d - 2 in the denominator of the correction) is
  // finite only from d + 3 on: with fewer no candidate can be chosen.
  if (y.size() < d + 3)
    return std::unexpected(AlgoError::Refused(
        kAutoArimaName, zorv_core::format::fill("d = {} needs at least {} observations, got {}",
                                                {zorv_core::format::count(d), zorv_core::format::count(d + 3),
                                                 zorv_core::format::count(y.size())})));
  ZORV_TRY(auto fits, fit_grid(max_p, d, max_q, y, kMaxIter, threads, kAutoArimaName));

  // Grid order: p outer, q inner; a later fit wins only with a strictly
  // smaller AICc.
  std::optional<size_t> best;
  for (size_t c = 0; c < fits.size(); ++c) {
    const auto& m = fits[c];
    // The test of m comes first because the others read through it. A NaN AICc must not become the
    // first best: every comparison with it is false, so no later fit could replace it.
    if (!m || !m->converged || !std::isfinite(m->aicc)) continue;
    // AICc values 12.0, 11.5, 11.5 leave best at index 1, since the third is not strictly smaller.
    if (!best || m->aicc < fits[*best]->aicc) best = c;
  }
  if (!best) return std::unexpected(AlgoError::FailedToConverge(kAutoArimaName, kMaxIter));
  return std::move(*fits[*best]);
}

template <class F>
AlgoResult<Arima<F, Fitted>> AutoArima::search(BufferPool& pool, const DeviceArray<F>& y, size_t n_obs, size_t d,
                                               size_t max_p, size_t max_q) {
  // Reading comes before the bound check, so a length mismatch is reported ahead of an invalid
  // order.
  ZORV_TRY(const std::vector<double> host, read_series(pool, y, n_obs));
  return search_series<F>(host, d, max_p, max_q);
}

template <class F>
AlgoResult<Arima<F, Fitted>> AutoArima::search_series(std::span<const double> y, size_t d, size_t max_p,
                                                      size_t max_q) {
  // With d bounded here, the d + 3 in search_host cannot wrap.
  if (max_p > kMaxPQ || d > kMaxD || max_q > kMaxPQ)
    return std::unexpected(AlgoError(BuildError::InvalidArimaOrder(kAutoArimaName, max_p, d, max_q, kMaxPQ, kMaxD)));
  ZORV_TRY(ArimaModel m, search_host(y, d, max_p, max_q));
  return as_fitted<F>(std::move(m));
}

template AlgoResult<Arima<float, Fitted>> AutoArima::search<float>(BufferPool&, const DeviceArray<float>&, size_t,
                                                                   size_t, size_t, size_t);
template AlgoResult<Arima<double, Fitted>> AutoArima::search<double>(BufferPool&, const DeviceArray<double>&, size_t,
                                                                     size_t, size_t, size_t);
template AlgoResult<Arima<float, Fitted>> AutoArima::search_series<float>(std::span<const double>, size_t, size_t,
                                                                          size_t);
template AlgoResult<Arima<double, Fitted>> AutoArima::search_series<double>(std::span<const double>, size_t, size_t,
                                                                            size_t);

}  // namespace zorv_algos::timeseries
