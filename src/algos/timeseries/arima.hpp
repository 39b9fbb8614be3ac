// Zero-mean ARIMA(p, d, q) models of one series, on the host in f64: no
// constant, no trend, no seasonal part. The series is differenced d times;
// the AR and MA coefficients of the differenced series maximise the exact
// Gaussian likelihood (innovation variance concentrated out) of the ARMA
// model in state-space form, computed by a Kalman filter and minimised by
// L-BFGS over central-difference gradients; forecasts run the state forward
// and undifference back to the scale of the input series. The variance
// floors follow the series' own variance, so a change of units y -> s y
// leaves the coefficients and scales sigma2, the log-likelihood, the
// criteria and the forecasts as the units imply.
//
// The device is touched once, to read the uploaded series back. f32 and f64
// series are one computation: an f32 series is widened to f64 and the fitted
// model holds f64 values either way.
//
// The rooms: arima_filter.cpp (the state space, the start covariance, the
// Kalman likelihood and the forecast), arima_polynomials.cpp (stationarity,
// partial autocorrelations, roots and the invertible MA part),
// arima_search.cpp (one order's search from one start, the consistent start
// among them) and arima.cpp (the grid of orders and the estimator's fit).
#pragma once
#include <complex>
#include <concepts>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "algos/error.hpp"
#include "algos/typestate.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"

namespace zorv_algos::timeseries {

using error::AlgoError;
using error::AlgoResult;
using typestate::Fitted;
using typestate::Unfit;
using zorv_device::device_array::DeviceArray;
using zorv_device::pool::BufferPool;

inline constexpr std::string_view kArimaName = "arima";
// Order bounds of the Python classes: p, q <= 10 and d <= 5.
inline constexpr size_t kMaxPQ = 10;
inline constexpr size_t kMaxD = 5;
// The solver's iteration cap.
inline constexpr size_t kMaxIter = 200;
// The most forecast periods one call returns: 2^24 values, 128 MiB of f64
// here and about half a GiB as one Python list of floats. Longer horizons are
// refused before anything is allocated.
inline constexpr size_t kMaxForecastPeriods = size_t(1) << 24;
// Refuses a horizon past kMaxForecastPeriods, naming the estimator `est`:
// "estimator '{est}': n_periods = {n} is invalid (must be <= 16777216)".
// forecast_values runs it; a caller sizing a result by the horizon runs it
// first.
AlgoResult<void> check_forecast_periods(size_t n_periods, std::string_view est);

// ---- state space and Kalman likelihood --------------------------------------------
// Matrices are flat row-major r x r vectors, entry (i, j) at i * r + j;
// covariances are in units of the innovation variance.

// (phi, theta) = (x[0, p), x[p, p + q)); x must hold at least p + q values.
std::pair<std::vector<double>, std::vector<double>> split_params(std::span<const double> x, size_t p, size_t q);

struct StateSpace {
  std::vector<double> t;  // r x r: first column phi (0 past p), ones on the superdiagonal
  std::vector<double> z;  // r: (1, 0, ..., 0)
  std::vector<double> r;  // r: (1, theta_1, ..., theta_q, 0, ...)
};
// The system arrays at dimension r = max(p, q + 1); phi and theta may be
// shorter than r (missing entries are 0).
StateSpace build_state_space(std::span<const double> phi, std::span<const double> theta, size_t r);

// Small dense products, each a new r x r matrix (or r-vector).
std::vector<double> outer(std::span<const double> v, size_t r);                               // v v^T
std::vector<double> mat_mat(std::span<const double> a, std::span<const double> b, size_t r);    // A B
std::vector<double> mat_vec(std::span<const double> a, std::span<const double> x, size_t r);    // A x
std::vector<double> mat_mat_t(std::span<const double> a, std::span<const double> b, size_t r);  // A B^T

struct KalmanOutput {
  std::vector<double> state;      // predicted state after the last observation, r
  std::vector<double> state_cov;  // its covariance, r x r
  double sigma2 = 0.0;            // concentrated innovation variance, floored
  double loglik = 0.0;            // concentrated log-likelihood
  double start_var = 0.0;         // largest diagonal entry of the start covariance (NaN if any is)
};

// The covariance the filter starts from, r x r: the stationary state
// covariance, the solution of P = T P T^T + R R^T. It is iterated first, at
// most 200 times from R R^T, stopping once no entry moves by 1e-13 or more;
// when that has not settled (an AR root near the unit circle) and the AR
// polynomial is stationary, the fixed point is solved by doubling instead:
// X <- X + A X A^T, A <- A A from X = R R^T, A = T, until the added term is
// below 1e-16 of X. A non-stationary AR has no stationary covariance and
// keeps the 200th iterate (the fit's objective never evaluates one).
std::vector<double> start_covariance(std::span<const double> phi, std::span<const double> theta);

// The Kalman filter over y for the zero-mean ARMA(phi, theta) model, from a
// zero state and start_covariance(phi, theta).
// sigma2 is S / n raised to `sigma2_floor` (a NaN quotient gives the floor);
// the fit passes a floor in the units of its series.
// No error values: non-finite input propagates (floors aside).
KalmanOutput kalman_pass(std::span<const double> phi, std::span<const double> theta, std::span<const double> y,
                         double sigma2_floor = 1e-12);

// ---- stationarity and the starts of the search --------------------------------------
// The polynomial of AR coefficients c is 1 - c_1 z - ... - c_k z^k; that of
// MA coefficients theta is 1 + theta_1 z + ... + theta_k z^k, the AR form of
// -theta. A polynomial is stationary (invertible, for MA) when all its roots
// lie outside the unit circle.

// The partial autocorrelations of the AR polynomial of c, by the step-down
// (inverse Levinson-Durbin) recursion; empty optional when one of them has
// magnitude 1 or more, that is when c is not stationary.
std::optional<std::vector<double>> pacf_from_ar(std::span<const double> c);
// The AR coefficients of partial autocorrelations k (Levinson-Durbin); every
// |k_j| < 1 gives a stationary polynomial.
std::vector<double> ar_from_pacf(std::span<const double> k);
bool ar_stationary(std::span<const double> c);

// The roots' bound of the starts: every root of modulus 1/0.95 or more.
inline constexpr double kStartRootRadius = 0.95;
// AR coefficients c (or MA coefficients, `ma` true) whose polynomial has all
// its roots at modulus 1/0.95 or more: c itself when it has, else c_j l^j,
// which divides every root by l, with l = 0.95 / rho and rho the largest
// inverse root modulus (found by bisection on the stationarity test).
std::vector<double> roots_outside_unit_circle(std::span<const double> c, bool ma);

// The roots of c_0 + c_1 z + ... + c_m z^m, trailing zero coefficients
// dropped (a root at infinity each), by Aberth's iteration; empty for a
// constant.
std::vector<std::complex<double>> polynomial_roots(std::span<const double> c);
// The invertible twin of MA coefficients theta: each root z of
// 1 + theta_1 z + ... + theta_q z^q inside the unit circle replaced by
// 1 / conj(z). Both polynomials give the same autocovariances, the twin's
// with the innovation variance divided by |z|^2, hence the same concentrated
// likelihood and forecasts. theta itself when it is invertible already.
std::vector<double> invertible_ma(std::span<const double> theta);

// A consistent estimate of ARMA(p, q) on the series w (Hannan-Rissanen): a
// long autoregression by least squares gives residuals, then w_t is
// regressed on w_{t-1..t-p} and the residuals e_{t-1..t-q}; both
// polynomials are then moved within roots_outside_unit_circle. The p + q
// values (phi, then theta); zeros when the series is too short for the
// regressions or they are singular.
std::vector<double> consistent_start(size_t p, size_t q, std::span<const double> w);

// ---- the estimator ------------------------------------------------------------------

// The fields of a model, fitted or not (an unfit model holds only its order).
struct ArimaModel {
  std::vector<double> ar;          // phi_1 .. phi_p
  std::vector<double> ma;          // theta_1 .. theta_q
  std::vector<double> diff_tails;  // entry k: last value of the series after k differences
  std::vector<double> state;       // Kalman state at the fitted parameters, r
  std::vector<double> state_cov;   // its covariance, r x r (kept, not used by the forecast)
  size_t p = 0, d = 0, q = 0;
  double sigma2 = 0.0;             // concentrated innovation variance
  double loglik = 0.0;
  double aic = 0.0, aicc = 0.0, bic = 0.0;
  size_t nobs = 0;                 // n - d
  bool converged = false;          // the kept run's gradient or relative-decrease stop, a stop
                                   // within the gradient tolerance per observation, or a failed
                                   // line search whose step promised at most 1e-8 per observation;
                                   // within a gradient probe of the stationary boundary, the
                                   // gradient stops only; for a run over the partial
                                   // autocorrelations, also that search's stop when the polish
                                   // after it gained less than the tie

  // n_periods values on the scale of the input series: the state run forward
  // without noise, then summed back up once per differencing level. More
  // than kMaxForecastPeriods periods are refused (check_forecast_periods),
  // naming the estimator `est` ("arima", or "auto_arima" for the model of a
  // search).
  AlgoResult<std::vector<double>> forecast_values(size_t n_periods, std::string_view est = kArimaName) const;
};

template <class F, class S = Unfit>
struct Arima : ArimaModel {
  AlgoResult<std::vector<double>> forecast(size_t n_periods, std::string_view est = kArimaName) const
    requires std::same_as<S, Fitted>
  {
    return forecast_values(n_periods, est);
  }
};

// The unfit model of an order (bounds are the caller's business).
template <class F>
Arima<F> make_arima(size_t p, size_t d, size_t q) {
  Arima<F> a;
  a.p = p;
  a.d = d;
  a.q = q;
  return a;
}

// The host core of every fit (both float types alike), on a finite series
// (callers check it). The one error: n < max(p, q + 1) + d + 1, refused with
// the order and the observations it needs. A solver that stops without
// converging is no error: `converged` is false. `max_iter` caps each
// solver run (tests cut it short).
//
// The likelihood is maximised over the stationary AR polynomials (the
// objective is infinite outside them, and where the start covariance passes
// 1e10, beyond the filter's precision), from the zero coefficients and from
// consistent_start's estimate, with the search run on the partial
// autocorrelations (each through tanh, so that every point it visits is
// stationary and invertible) and then polished on the coefficients
// themselves; and from the fits of the nested orders (p - 1, q) and
// (p, q - 1), each padded with a zero coefficient, so that no order's
// likelihood falls below its nested orders' (by more than the tie); from
// the fit of (p, 0) with a zero MA part; and from the fit of (p - 1, q - 1)
// with both polynomials multiplied by (1 - c z), c = 0.5 and -0.5 (a
// cancelling pair of roots, the same likelihood), the way to a maximum
// whose extra roots nearly cancel. A search on the coefficients that stops
// short of the maximum goes on over the partial autocorrelations. The first run's fit is
// kept unless a later one's log likelihood is higher by more than the tie,
// 1e-6 n' (n' = n - d). The MA part is reported in its invertible form
// (invertible_ma). A fit whose likelihood still rises at the boundary of the
// stationary region keeps the best stationary point it reached and reports
// `converged` false.
//
// So a fit of (p, d, q) fits every nested order too: it is the (p, q) entry
// of fit_grid(p, d, q, y).
AlgoResult<ArimaModel> fit_model(size_t p, size_t d, size_t q, std::span<const double> y,
                                 size_t max_iter = kMaxIter);

// The fits of every order (i, d, j) with i <= max_p and j <= max_q, entry
// i * (max_q + 1) + j; empty where the series is too short for the order.
// The runs of the orders with one value of i + j, one per order and start,
// share up to `threads` host threads (0: capability::cpu_launch_units()),
// with the same result for any count. The one error: a differenced series
// whose squares leave double, the overflow text naming `est`.
AlgoResult<std::vector<std::optional<ArimaModel>>> fit_grid(size_t max_p, size_t d, size_t max_q,
                                                           std::span<const double> y, size_t max_iter = kMaxIter,
                                                           size_t threads = 0, std::string_view est = kArimaName);

// True when the mean square of `w` is a finite double (finite values whose
// squares leave the range are refused by the fits with the overflow text).
bool squares_representable(std::span<const double> w);

// A fitted model as the estimator of float type F.
template <class F>
Arima<F, Fitted> as_fitted(ArimaModel m) {
  Arima<F, Fitted> out;
  static_cast<ArimaModel&>(out) = std::move(m);
  return out;
}

template <class F>
AlgoResult<Arima<F, Fitted>> fit_from_host(size_t p, size_t d, size_t q, std::span<const double> y) {
  ZORV_TRY(ArimaModel m, fit_model(p, d, q, y));
  return as_fitted<F>(std::move(m));
}

// The series of n_obs values read back from the device, widened to f64; a
// length other than n_obs is ShapeMismatch "y" (n_obs, 1, len).
template <class F>
AlgoResult<std::vector<double>> read_series(BufferPool& pool, const DeviceArray<F>& y, size_t n_obs);

// Reads the series (n_obs values; else ShapeMismatch "y" (n_obs, 1, len))
// back and fits the unfit model's order.
template <class F>
AlgoResult<Arima<F, Fitted>> fit(Arima<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& y, size_t n_obs);

}  // namespace zorv_algos::timeseries
