// The interface between the fit driver and one order's search: the floors
// and the series a grid of orders is fitted to, where a run starts, where it
// ends, and the tie between runs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "algos/timeseries/arima.hpp"
#include "prims/lbfgs.hpp"

namespace zorv_algos::timeseries {

// An order keeps its first start's fit unless a later one's log likelihood
// is higher by more than this many units per observation.
inline constexpr double kTieRel = 1e-6;

// The two variance floors of a fit, in the units of its (differenced)
// series, so that a change of units scales them with the series' variance
// and leaves the fit unchanged:
//   loss_floor    a sigma2 below it is penalised: 1e-6 of the variance v,
//                 and never below 1e-10 u;
//   sigma2_floor  the Kalman pass's floor, 1e-12 u,
// where u = max(v, 1e-4 m2) (m2 the mean square) lets a series whose level
// dwarfs its spread, or a constant one, keep floors on its own scale; an
// all-zero series has no units, and u = 1.
struct SeriesUnits {
  double loss_floor;
  double sigma2_floor;
};
SeriesUnits series_units(std::span<const double> w);

// The series one grid of orders is fitted to: the differenced values, their
// floors and the solver's iteration cap.
struct Series {
  std::span<const double> w;
  SeriesUnits units;
  size_t max_iter;
};

// Where one run of an order's search starts.
enum class Start : uint8_t {
  Zero,        // the zero coefficients
  Consistent,  // consistent_start, searched over partial autocorrelations first
  NestedAr,    // the fit of (p - 1, q), its AR part padded with a zero
  NestedMa,    // the fit of (p, q - 1), its MA part padded with a zero
  PureAr,      // the fit of (p, 0), its MA part zero
  SharedRoot,  // the fit of (p - 1, q - 1) times (1 - c z) on both sides
};

// Where a run ended, and whether that is the likelihood's maximum.
struct RunEnd {
  zorv_prims::lbfgs::LbfgsResult res;
  bool at_maximum = false;
};

// The search of ARMA(p, q) on s from `start` (x0: the nested fit's padded
// coefficients; ignored by the other starts).
zorv_core::error::PrimResult<RunEnd> search_order(size_t p, size_t q, const Series& s, Start start,
                                                  std::vector<double> x0);

}  // namespace zorv_algos::timeseries
