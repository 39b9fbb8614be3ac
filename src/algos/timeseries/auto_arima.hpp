// AutoARIMA: the AR and MA orders of a zero-mean ARIMA model by an exhaustive
// grid search at a differencing order the caller fixes. Every (p, q) with
// p <= max_p and q <= max_q is fitted; the model kept is the one with the
// least finite AICc among the fits that converged, ties going to the order
// met first (smaller p, then smaller q). The candidates are the fits of
// fit_grid (each order's search may also start from its nested orders' fits,
// so every candidate is the ARIMA fit of its order), on several host threads
// (capability::cpu_launch_units()); the choice is made afterwards in grid
// order, so it does not depend on the thread count.
#pragma once
#include <cstddef>
#include <span>
#include <string_view>

#include "algos/timeseries/arima.hpp"

namespace zorv_algos::timeseries {

inline constexpr std::string_view kAutoArimaName = "auto_arima";

struct AutoArima {
  // The fitted model of the chosen order. Errors, in order:
  //   n_obs != len(y)                         ShapeMismatch "y" (n_obs, 1, len(y))
  //   max_p > 10, d > 5 or max_q > 10         InvalidArimaOrder "auto_arima"
  //   fewer than d + 3 observations           Refused "auto_arima" (no order has a finite AICc)
  //   no candidate converges                  FailedToConverge "auto_arima" (200)
  // The series is finite (callers check it). Candidates that fail (too few
  // observations for their order) are skipped.
  template <class F>
  static AlgoResult<Arima<F, Fitted>> search(BufferPool& pool, const DeviceArray<F>& y, size_t n_obs, size_t d,
                                             size_t max_p, size_t max_q);
  // The same on a host series already read (and checked against n_obs):
  // the order bounds, then the search.
  template <class F>
  static AlgoResult<Arima<F, Fitted>> search_series(std::span<const double> y, size_t d, size_t max_p,
                                                    size_t max_q);
};

// The search on a host series (after the bound check), with `threads`
// workers (0: capability::cpu_launch_units()).
AlgoResult<ArimaModel> search_host(std::span<const double> y, size_t d, size_t max_p, size_t max_q,
                                   size_t threads = 0);

}  // namespace zorv_algos::timeseries
