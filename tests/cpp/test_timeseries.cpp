// The ARIMA host core: the state-space arrays, the Kalman pass on cases with
// known answers and against the dense products, the MA part's invertible
// twin, fits and forecasts on hand-made series, fits and order
// choices that do not depend on the series' units, and the order search's
// independence from its thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "algos/timeseries/arima.hpp"
#include "algos/timeseries/auto_arima.hpp"
#include "test_util.hpp"

namespace ts = zorv_algos::timeseries;

namespace {

constexpr double kLn2Pi = 1.8378770664093453;

// An ARMA(2, 1) series from a fixed noise sequence.
std::vector<double> arma_series(size_t n, double phi1, double phi2, double theta1, uint64_t seed) {
  auto e = zorv_test::noise<double>(n + 50, seed, -1.0, 1.0);
  std::vector<double> y(n + 50, 0.0);
  for (size_t t = 2; t < y.size(); ++t) y[t] = phi1 * y[t - 1] + phi2 * y[t - 2] + e[t] + theta1 * e[t - 1];
  return std::vector<double>(y.begin() + 50, y.end());
}

// macrodata's quarterly US unemployment rate, 1959Q1 to 2009Q3 (as
// statsmodels ships it): an AR(2) fit has a root at 0.9955.
const std::vector<double> kUnemp = {
    5.8, 5.1, 5.3, 5.6, 5.2, 5.2, 5.6, 6.3, 6.8, 7.0, 6.8, 6.2, 5.6, 5.5, 5.6, 5.5, 5.8, 5.7, 5.5, 5.6, 5.5, 5.2,
    5.0, 5.0, 4.9, 4.7, 4.4, 4.1, 3.9, 3.8, 3.8, 3.7, 3.8, 3.8, 3.8, 3.9, 3.7, 3.5, 3.5, 3.4, 3.4, 3.4, 3.6, 3.6,
    4.2, 4.8, 5.2, 5.8, 5.9, 5.9, 6.0, 6.0, 5.8, 5.7, 5.6, 5.3, 5.0, 4.9, 4.8, 4.8, 5.1, 5.2, 5.6, 6.6, 8.2, 8.9,
    8.5, 8.3, 7.7, 7.6, 7.7, 7.8, 7.5, 7.1, 6.9, 6.6, 6.3, 6.0, 6.0, 5.9, 5.9, 5.7, 5.9, 5.9, 6.3, 7.3, 7.7, 7.4,
    7.4, 7.4, 7.4, 8.2, 8.8, 9.4, 9.9, 10.7, 10.4, 10.1, 9.4, 8.5, 7.9, 7.5, 7.4, 7.3, 7.3, 7.3, 7.2, 7.0, 7.0, 7.2,
    7.0, 6.8, 6.6, 6.3, 6.0, 5.9, 5.7, 5.5, 5.5, 5.3, 5.2, 5.2, 5.3, 5.4, 5.3, 5.3, 5.7, 6.1, 6.6, 6.8, 6.9, 7.1,
    7.4, 7.6, 7.6, 7.4, 7.2, 7.1, 6.8, 6.6, 6.6, 6.2, 6.0, 5.6, 5.5, 5.7, 5.7, 5.6, 5.5, 5.5, 5.3, 5.3, 5.2, 5.0,
    4.9, 4.7, 4.6, 4.4, 4.5, 4.4, 4.3, 4.3, 4.2, 4.1, 4.0, 3.9, 4.0, 3.9, 4.2, 4.4, 4.8, 5.5, 5.7, 5.8, 5.7, 5.8,
    5.9, 6.2, 6.1, 5.8, 5.7, 5.6, 5.4, 5.4, 5.3, 5.1, 5.0, 4.9, 4.7, 4.7, 4.7, 4.4, 4.5, 4.5, 4.7, 4.8, 4.9, 5.4,
    6.0, 6.9, 8.1, 9.2, 9.6};

// A random walk of unit-variance steps from a fixed noise sequence.
std::vector<double> random_walk(size_t n, uint64_t seed) {
  auto e = zorv_test::noise<double>(n, seed, -std::sqrt(3.0), std::sqrt(3.0));
  std::vector<double> y(n);
  double acc = 0.0;
  for (size_t t = 0; t < n; ++t) y[t] = acc += e[t];
  return y;
}

std::vector<double> scaled(const std::vector<double>& y, double s) {
  std::vector<double> out(y.size());
  for (size_t i = 0; i < y.size(); ++i) out[i] = y[i] * s;
  return out;
}

// Changes of units the fits must not notice.
constexpr double kScales[] = {1e-10, 1e-8, 1e8, 1e10};

}  // namespace

TEST(ArimaStateSpace, SystemArrays) {
  // q >= p: r = q + 1, rows p .. r - 1 of T's first column are 0.
  auto s = ts::build_state_space(std::vector<double>{0.5}, std::vector<double>{0.2, -0.3}, 3);
  EXPECT_EQ(s.t, (std::vector<double>{0.5, 1, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(s.z, (std::vector<double>{1, 0, 0}));
  EXPECT_EQ(s.r, (std::vector<double>{1, 0.2, -0.3}));
  auto [phi, theta] = ts::split_params(std::vector<double>{1, 2, 3, 4, 9}, 1, 3);
  EXPECT_EQ(phi, (std::vector<double>{1}));
  EXPECT_EQ(theta, (std::vector<double>{2, 3, 4}));
  EXPECT_EQ(ts::mat_mat_t(std::vector<double>{1, 2, 3, 4}, std::vector<double>{5, 6, 7, 8}, 2),
            (std::vector<double>{17, 23, 39, 53}));
  EXPECT_EQ(ts::mat_vec(std::vector<double>{1, 2, 3, 4}, std::vector<double>{1, -1}, 2),
            (std::vector<double>{-1, -1}));
}

TEST(ArimaKalman, KnownCases) {
  const std::vector<double> y = {0.5, -1.25, 2.0, 0.75, -0.5};
  const double n = double(y.size());
  // p = q = 0: F = 1 throughout, v_t = y_t.
  auto w = ts::kalman_pass({}, {}, y);
  double ss = 0;
  for (double v : y) ss += v * v;
  EXPECT_DOUBLE_EQ(w.sigma2, ss / n);
  EXPECT_DOUBLE_EQ(w.loglik, -(n / 2) * (std::log(ss / n) + 1) - (n / 2) * kLn2Pi);
  EXPECT_EQ(w.state, (std::vector<double>{0.0}));
  EXPECT_EQ(w.state_cov, (std::vector<double>{1.0}));

  // AR(1) with phi 0.5: P0 = 4/3, first F = 4/3, every later F = 1.
  auto a = ts::kalman_pass(std::vector<double>{0.5}, {}, y);
  double s = y[0] * y[0] / (4.0 / 3.0);
  for (size_t t = 1; t < y.size(); ++t) s += (y[t] - 0.5 * y[t - 1]) * (y[t] - 0.5 * y[t - 1]);
  EXPECT_NEAR(a.sigma2, s / n, 1e-14);
  EXPECT_NEAR(a.loglik, -(n / 2) * (std::log(s / n) + 1) - (n / 2) * kLn2Pi - std::log(4.0 / 3.0) / 2, 1e-13);
  EXPECT_NEAR(a.state[0], 0.5 * y.back(), 1e-15);
  EXPECT_NEAR(a.state_cov[0], 1.0, 1e-15);

  // n = 0: zero state, P0, the floor and a zero log-likelihood.
  auto e = ts::kalman_pass(std::vector<double>{0.5}, {}, {});
  EXPECT_EQ(e.state, (std::vector<double>{0.0}));
  EXPECT_NEAR(e.state_cov[0], 4.0 / 3.0, 1e-13);
  EXPECT_EQ(e.sigma2, 1e-12);
  EXPECT_EQ(e.loglik, 0.0);

  // All-zero innovations: the floor.
  EXPECT_EQ(ts::kalman_pass(std::vector<double>{0.3}, std::vector<double>{0.2}, std::vector<double>(9, 0.0)).sigma2,
            1e-12);
  // The floor is the caller's: one in the units of a tiny series.
  EXPECT_EQ(ts::kalman_pass(std::vector<double>{0.3}, std::vector<double>{0.2}, std::vector<double>(9, 0.0), 1e-30)
                .sigma2,
            1e-30);
  EXPECT_NEAR(a.start_var, 4.0 / 3.0, 1e-13);
  // A non-stationary phi runs its 200 iterations and still returns; its
  // start variance is the 200th iterate's, 1.5^400 in size.
  auto ns = ts::kalman_pass(std::vector<double>{1.5}, {}, y);
  EXPECT_GT(ns.state_cov[0], 0.0);
  EXPECT_FALSE(std::isnan(ns.loglik));
  EXPECT_GT(ns.start_var, 1e70);
}

TEST(ArimaFit, RecoversCoefficientsAndForecasts) {
  const auto y = arma_series(600, 0.6, -0.2, 0.4, 11);
  auto m = ts::fit_model(2, 0, 1, y).value();
  EXPECT_TRUE(m.converged);
  EXPECT_NEAR(m.ar[0], 0.6, 0.12);
  EXPECT_NEAR(m.ar[1], -0.2, 0.12);
  EXPECT_NEAR(m.ma[0], 0.4, 0.12);
  EXPECT_EQ(m.nobs, 600u);
  // The criteria with k = p + q + 1 = 4.
  EXPECT_DOUBLE_EQ(m.aic, 8.0 - 2.0 * m.loglik);
  EXPECT_DOUBLE_EQ(m.aicc, m.aic + 40.0 / 595.0);
  EXPECT_DOUBLE_EQ(m.bic, 4.0 * std::log(600.0) - 2.0 * m.loglik);
  // The first forecast is the filter's one-step prediction; the next ones
  // follow the AR recursion (the MA term has run out).
  auto fc = m.forecast_values(3).value();
  EXPECT_EQ(fc[0], m.state[0]);
  EXPECT_NEAR(fc[2], m.ar[0] * fc[1] + m.ar[1] * fc[0], 1e-12);

  // The same series integrated twice: the differenced fit is the same, and
  // the forecasts are summed back up from the stored tails.
  std::vector<double> i1(y.size()), i2(y.size());
  double acc = 10.0;
  for (size_t t = 0; t < y.size(); ++t) i1[t] = acc += y[t];
  acc = -3.0;
  for (size_t t = 0; t < y.size(); ++t) i2[t] = acc += i1[t];
  auto m2 = ts::fit_model(2, 2, 1, i2).value();
  EXPECT_EQ(m2.nobs, 598u);
  ASSERT_EQ(m2.diff_tails.size(), 2u);
  EXPECT_EQ(m2.diff_tails[0], i2.back());
  auto f2 = m2.forecast_values(4).value();
  auto inner = m2;
  inner.diff_tails.clear();
  auto raw = inner.forecast_values(4).value();
  double lvl1 = m2.diff_tails[1], lvl2 = m2.diff_tails[0];
  for (size_t h = 0; h < 4; ++h) {
    lvl1 += raw[h];
    lvl2 += lvl1;
    EXPECT_NEAR(f2[h], lvl2, 1e-9 * std::fabs(lvl2));
  }
}

// Every change of units y -> s y leaves the coefficients, scales sigma2 by
// s^2 and the forecasts by s, and shifts the log-likelihood by -n' ln s (n'
// the differenced length) and the criteria by 2 n' ln s; the fits at the
// optimum say so at every scale.
TEST(ArimaFit, ResultsDoNotDependOnUnits) {
  struct Case {
    const char* name;
    std::vector<double> y;
    size_t p, d, q;
  };
  const std::vector<Case> cases = {
      {"unemp (2, 0, 0)", kUnemp, 2, 0, 0},
      {"unemp (1, 1, 1)", kUnemp, 1, 1, 1},
      {"random walk (1, 1, 1)", random_walk(300, 3), 1, 1, 1},
      {"random walk (0, 1, 0)", random_walk(300, 3), 0, 1, 0},
      {"arma (2, 0, 1)", arma_series(400, 0.6, -0.2, 0.4, 11), 2, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ref = ts::fit_model(c.p, c.d, c.q, c.y).value();
    EXPECT_TRUE(ref.converged);
    const auto ref_fc = ref.forecast_values(8).value();
    const double n1 = double(ref.nobs);
    for (double s : kScales) {
      SCOPED_TRACE(s);
      const auto m = ts::fit_model(c.p, c.d, c.q, scaled(c.y, s)).value();
      EXPECT_TRUE(m.converged);
      ASSERT_EQ(m.ar.size(), c.p);
      ASSERT_EQ(m.ma.size(), c.q);
      for (size_t i = 0; i < c.p; ++i) EXPECT_NEAR(m.ar[i], ref.ar[i], 1e-5);
      for (size_t i = 0; i < c.q; ++i) EXPECT_NEAR(m.ma[i], ref.ma[i], 1e-5);
      EXPECT_NEAR(m.sigma2 / (s * s) / ref.sigma2, 1.0, 1e-5);
      const double shift = n1 * std::log(s);
      EXPECT_NEAR(m.loglik + shift, ref.loglik, 1e-6);
      EXPECT_NEAR(m.aic - 2.0 * shift, ref.aic, 2e-6);
      EXPECT_NEAR(m.aicc - 2.0 * shift, ref.aicc, 2e-6);
      EXPECT_NEAR(m.bic - 2.0 * shift, ref.bic, 2e-6);
      const auto fc = m.forecast_values(8).value();
      for (size_t h = 0; h < fc.size(); ++h) EXPECT_NEAR(fc[h] / s, ref_fc[h], 1e-5 * std::fabs(ref_fc[h]) + 1e-12);
    }
  }
}

TEST(ArimaFit, TooFewObservations) {
  // r + d + 1 = 5 observations for (3, 1, 1): four are refused with the count.
  std::vector<double> y = {1, 2, 3, 4};
  auto e = ts::fit_model(3, 1, 1, y);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "estimator 'arima': order (3, 1, 1) needs at least 5 observations, got 4");
  y.push_back(5);
  EXPECT_TRUE(ts::fit_model(3, 1, 1, y));
}

// A forecast returns at most 2^24 periods; a longer one is refused before
// anything is allocated, in the words of the estimator that made the model,
// and leaves the model as it was.
template <class F>
void check_forecast_limit(const char* est) {
  const auto y = random_walk(120, 7);
  const auto m = ts::fit_from_host<F>(1, 1, 1, y).value();
  const auto before = m.forecast(8, est).value();
  const auto full = m.forecast(ts::kMaxForecastPeriods, est).value();
  ASSERT_EQ(full.size(), size_t(1) << 24);
  for (size_t h = 0; h < before.size(); ++h) EXPECT_EQ(full[h], before[h]);
  EXPECT_TRUE(std::isfinite(full.back()));
  const uint64_t past[] = {(uint64_t(1) << 24) + 1, 1000000000000ull, uint64_t(1) << 62,
                           std::numeric_limits<uint64_t>::max()};
  for (uint64_t n : past) {
    SCOPED_TRACE(n);
    auto r = m.forecast(size_t(n), est);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("estimator '") + est + "': n_periods = " + std::to_string(n) +
                                       " is invalid (must be <= 16777216)");
  }
  EXPECT_EQ(m.forecast(8, est).value(), before);
}

TEST(ArimaFit, ForecastPeriodLimit) {
  for (const char* est : {"arima", "auto_arima"}) {
    SCOPED_TRACE(est);
    check_forecast_limit<float>(est);
    check_forecast_limit<double>(est);
  }
  // The model's own name is the default.
  auto r = ts::fit_model(0, 0, 0, std::vector<double>{1.0, 2.0}).value().forecast_values(uint64_t(1) << 62);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "estimator 'arima': n_periods = 4611686018427387904 is invalid (must be <= 16777216)");
}

TEST(AutoArima, ChoiceDoesNotDependOnThreads) {
  const auto y = arma_series(300, 0.5, 0.2, -0.3, 5);
  auto one = ts::search_host(y, 0, 3, 3, 1).value();
  auto many = ts::search_host(y, 0, 3, 3, 8).value();
  EXPECT_EQ(one.p, many.p);
  EXPECT_EQ(one.q, many.q);
  EXPECT_EQ(one.ar, many.ar);
  EXPECT_EQ(one.ma, many.ma);
  EXPECT_EQ(one.aicc, many.aicc);
  // The choice is the least AICc among the converged fits, first in grid order.
  double best = std::numeric_limits<double>::infinity();
  size_t bp = 0, bq = 0;
  for (size_t p = 0; p <= 3; ++p)
    for (size_t q = 0; q <= 3; ++q) {
      auto m = ts::fit_model(p, 0, q, y);
      if (m && m->converged && std::isfinite(m->aicc) && m->aicc < best) {
        best = m->aicc;
        bp = p;
        bq = q;
      }
    }
  EXPECT_EQ(one.p, bp);
  EXPECT_EQ(one.q, bq);
  EXPECT_EQ(one.aicc, best);
}

TEST(AutoArima, ChoiceDoesNotDependOnUnits) {
  struct Case {
    const char* name;
    std::vector<double> y;
    size_t d;
  };
  const std::vector<Case> cases = {
      {"unemp", kUnemp, 0},
      {"random walk", random_walk(300, 3), 1},
      {"arma", arma_series(300, 0.5, 0.2, -0.3, 5), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ref = ts::search_host(c.y, c.d, 3, 3).value();
    for (double s : kScales) {
      SCOPED_TRACE(s);
      const auto m = ts::search_host(scaled(c.y, s), c.d, 3, 3).value();
      EXPECT_EQ(m.p, ref.p);
      EXPECT_EQ(m.q, ref.q);
      EXPECT_NEAR(m.aicc - 2.0 * double(m.nobs) * std::log(s), ref.aicc, 2e-6);
    }
  }
}

TEST(AutoArima, TooShortForAnyOrder) {
  // (0, d, 0) has a finite AICc from d + 3 observations on.
  for (size_t n : {0, 1, 2, 3}) {
    auto r = ts::search_host(std::vector<double>(n, 1.0), 1, 2, 2, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "estimator 'auto_arima': d = 1 needs at least 4 observations, got " + std::to_string(n));
  }
  auto r = ts::search_host(std::vector<double>{1.0, 3.0, 2.0, 5.0}, 1, 2, 2, 1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(std::isfinite(r->aicc));
}


TEST(AutoArima, HostSeriesFormChecksTheBoundsThenSearches) {
  // The form the module fits its normalised series with: the order bounds
  // first, then the search of search_host.
  const auto y = arma_series(200, 0.5, 0.2, -0.3, 9);
  auto r = ts::AutoArima::search_series<float>(y, 0, 11, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "estimator build error: estimator 'auto_arima': order (11, 0, 2) has a component "
                                 "over the zorv bound (p, q <= 10, d <= 5)");
  auto got = ts::AutoArima::search_series<double>(y, 0, 2, 2);
  ASSERT_TRUE(got) << got.error().message();
  const auto want = ts::search_host(y, 0, 2, 2).value();
  EXPECT_EQ(got->p, want.p);
  EXPECT_EQ(got->q, want.q);
  EXPECT_EQ(got->ar, want.ar);
  EXPECT_EQ(got->ma, want.ma);
  EXPECT_EQ(got->loglik, want.loglik);
}

namespace {

// The stationary covariance of the ARMA state, solved directly: vec P =
// (I - T (x) T)^-1 vec(R R^T), by Gaussian elimination in long double.
std::vector<double> lyapunov_direct(const std::vector<double>& phi, const std::vector<double>& theta) {
  const size_t r = std::max(phi.size(), theta.size() + 1), n = r * r;
  const auto s = ts::build_state_space(phi, theta, r);
  std::vector<long double> a(n * (n + 1), 0.0L);
  for (size_t i = 0; i < r; ++i)
    for (size_t j = 0; j < r; ++j) {
      const size_t row = i * r + j;
      a[row * (n + 1) + row] += 1.0L;
      for (size_t k = 0; k < r; ++k)
        for (size_t l = 0; l < r; ++l)
          a[row * (n + 1) + k * r + l] -= (long double)s.t[i * r + k] * (long double)s.t[j * r + l];
      a[row * (n + 1) + n] = (long double)s.r[i] * (long double)s.r[j];
    }
  for (size_t c = 0; c < n; ++c) {
    size_t piv = c;
    for (size_t k = c + 1; k < n; ++k)
      if (std::fabs(a[k * (n + 1) + c]) > std::fabs(a[piv * (n + 1) + c])) piv = k;
    for (size_t j = 0; j <= n; ++j) std::swap(a[c * (n + 1) + j], a[piv * (n + 1) + j]);
    for (size_t k = 0; k < n; ++k) {
      if (k == c) continue;
      const long double f = a[k * (n + 1) + c] / a[c * (n + 1) + c];
      for (size_t j = c; j <= n; ++j) a[k * (n + 1) + j] -= f * a[c * (n + 1) + j];
    }
  }
  std::vector<double> out(n);
  for (size_t k = 0; k < n; ++k) out[k] = double(a[k * (n + 1) + n] / a[k * (n + 1) + k]);
  return out;
}

// The plain fixed-point iteration: at most 200 steps, stopping once no entry
// moves by 1e-13 (`settled`, when given, says whether it did).
std::vector<double> lyapunov_iterated(const std::vector<double>& phi, const std::vector<double>& theta,
                                      bool* settled = nullptr) {
  const size_t r = std::max(phi.size(), theta.size() + 1);
  const auto s = ts::build_state_space(phi, theta, r);
  const auto noise = ts::outer(s.r, r);
  std::vector<double> p = noise;
  if (settled) *settled = false;
  for (int it = 0; it < 200; ++it) {
    auto next = ts::mat_mat_t(ts::mat_mat(s.t, p, r), s.t, r);
    double delta = 0.0;
    for (size_t k = 0; k < next.size(); ++k) {
      next[k] += noise[k];
      delta = std::max(delta, std::fabs(next[k] - p[k]));
    }
    p = next;
    if (delta < 1e-13) {
      if (settled) *settled = true;
      break;
    }
  }
  return p;
}

// A model of a table of cases.
struct ModelCase {
  const char* name;
  std::vector<double> phi, theta;
};

// The moduli of the roots of 1 - a_1 z - a_2 z^2 (a_2 != 0) or 1 - a_1 z.
std::vector<double> root_moduli(const std::vector<double>& a) {
  if (a.size() == 1) return {1.0 / std::fabs(a[0])};
  // a_2 z^2 + a_1 z - 1 = 0.
  const double disc = a[0] * a[0] + 4.0 * a[1];
  if (disc < 0) return {std::sqrt(-1.0 / a[1]), std::sqrt(-1.0 / a[1])};
  return {std::fabs((-a[0] + std::sqrt(disc)) / (2 * a[1])), std::fabs((-a[0] - std::sqrt(disc)) / (2 * a[1]))};
}

}  // namespace

TEST(ArimaKalman, StartCovarianceIsTheStationaryOne) {
  using Case = ModelCase;
  // Roots near the unit circle, where 200 iterations fall short, and one far
  // from it, where they settle.
  const std::vector<Case> cases = {
      {"AR(1) 0.999", {0.999}, {}},
      {"AR(2) roots 0.998, 0.9", {1.898, -0.8982}, {}},
      {"ARMA(2, 1) complex roots of modulus 0.995", {1.8, -0.990025}, {0.5}},
      {"ARMA(3, 2)", {2.5, -2.08, 0.5766}, {-0.3, 0.2}},
      {"ARMA(1, 1) 0.5", {0.5}, {0.4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ts::ar_stationary(c.phi));
    const auto got = ts::start_covariance(c.phi, c.theta);
    const auto want = lyapunov_direct(c.phi, c.theta);
    ASSERT_EQ(got.size(), want.size());
    double scale = 0.0;
    for (double v : want) scale = std::max(scale, std::fabs(v));
    for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-9 * scale) << k;
    // The filter starts from it.
    const std::vector<double> y = {0.3, -0.1, 0.7};
    const auto one = ts::kalman_pass(c.phi, c.theta, y);
    double sv = 0.0;
    for (size_t i = 0; i * i < got.size(); ++i) sv = std::max(sv, got[i * (size_t)std::sqrt(got.size()) + i]);
    EXPECT_EQ(one.start_var, sv);
  }
  // AR(1) 0.999: 1 / (1 - 0.999^2) = 500.25..., which 200 steps miss by 67%.
  EXPECT_NEAR(ts::start_covariance(std::vector<double>{0.999}, {})[0], 1.0 / (1.0 - 0.998001), 1e-9);
  EXPECT_LT(lyapunov_iterated({0.999}, {})[0], 170.0);
  // Where the iteration settles, its bits are the start.
  for (const auto& c : std::vector<Case>{{"AR(1)", {0.5}, {}}, {"ARMA(1, 1)", {0.5}, {0.4}},
                                         {"ARMA(2, 2)", {0.3, 0.2}, {0.5, -0.2}}, {"MA(3)", {}, {0.4, 0.3, 0.2}}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ts::start_covariance(c.phi, c.theta), lyapunov_iterated(c.phi, c.theta));
  }
  // A non-stationary AR keeps the 200th iterate.
  EXPECT_FALSE(ts::ar_stationary(std::vector<double>{1.001}));
  EXPECT_EQ(ts::start_covariance(std::vector<double>{1.001}, {}), lyapunov_iterated({1.001}, {}));
}

TEST(ArimaStarts, PartialAutocorrelationsAndStationarity) {
  // AR(2) (0.5, 0.3): k_2 = 0.3, k_1 = 0.5 / (1 - 0.3).
  auto k = ts::pacf_from_ar(std::vector<double>{0.5, 0.3});
  ASSERT_TRUE(k);
  EXPECT_NEAR((*k)[0], 0.5 / 0.7, 1e-15);
  EXPECT_NEAR((*k)[1], 0.3, 1e-15);
  // Round trips, both ways.
  const std::vector<double> ks = {0.9, -0.7, 0.3};
  const auto a = ts::ar_from_pacf(ks);
  const auto back = ts::pacf_from_ar(a).value();
  for (size_t i = 0; i < ks.size(); ++i) EXPECT_NEAR(back[i], ks[i], 1e-14);
  // Stationarity: the roots of 1 - 0.5 z - 0.6 z^2 include one inside the
  // unit circle (0.5 + 0.6 > 1); AR(1) 1 sits on it; NaN is never stationary.
  EXPECT_TRUE(ts::ar_stationary(std::vector<double>{0.5, 0.49}));
  EXPECT_FALSE(ts::ar_stationary(std::vector<double>{0.5, 0.6}));
  EXPECT_FALSE(ts::ar_stationary(std::vector<double>{1.0}));
  EXPECT_FALSE(ts::ar_stationary(std::vector<double>{std::nan("")}));
  EXPECT_TRUE(ts::ar_stationary(std::vector<double>{}));
}

TEST(ArimaStarts, RootsOutsideUnitCircle) {
  struct Case {
    const char* name;
    std::vector<double> c;
    bool ma = false;  // c holds MA coefficients
  };
  const std::vector<Case> cases = {
      {"AR(1) explosive", {1.2}, false},     {"MA(1) non-invertible", {2.0}, true},
      {"AR(2) real roots", {1.5, -0.3}, false}, {"AR(2) complex roots", {1.9, -0.99}, false},
      {"MA(2)", {-1.5, 0.95}, true},           {"AR(2) unit root", {1.0, 0.0}, false},
  };
  const double bound = 1.0 / ts::kStartRootRadius;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = ts::roots_outside_unit_circle(c.c, c.ma);
    std::vector<double> a = out;
    if (c.ma)
      for (double& v : a) v = -v;
    if (a.size() == 2 && a[1] == 0.0) a.pop_back();
    double least = std::numeric_limits<double>::infinity();
    for (double m : root_moduli(a)) least = std::min(least, m);
    // Moved just onto the bound: the smallest root at 1 / 0.95.
    EXPECT_NEAR(least, bound, 1e-9);
    // By a common factor l^j, which keeps the roots' directions.
    const double l = out[0] / c.c[0];
    for (size_t j = 1; j < out.size(); ++j) EXPECT_NEAR(out[j], c.c[j] * std::pow(l, double(j + 1)), 1e-12);
  }
  // Already outside: unchanged, bit for bit.
  for (auto [c, ma] : {std::pair{std::vector<double>{0.5, 0.2}, false}, std::pair{std::vector<double>{0.9}, true},
                       std::pair{std::vector<double>{}, false}})
    EXPECT_EQ(ts::roots_outside_unit_circle(c, ma), c);
}

TEST(ArimaStarts, ConsistentStartNearTheTruth) {
  // ARMA(1, 1) and ARMA(2, 1) of known coefficients on long series: the
  // estimate is within sampling error of them.
  struct Case {
    double phi1, phi2, theta1;
    size_t p;
  };
  for (const Case& c : {Case{0.7, 0.0, 0.4, 1}, Case{0.6, -0.2, 0.4, 2}, Case{-0.5, 0.0, -0.6, 1}}) {
    SCOPED_TRACE(c.phi1);
    const auto y = arma_series(4000, c.phi1, c.phi2, c.theta1, 21);
    const auto s = ts::consistent_start(c.p, 1, y);
    ASSERT_EQ(s.size(), c.p + 1);
    EXPECT_NEAR(s[0], c.phi1, 0.06);
    if (c.p == 2) EXPECT_NEAR(s[1], c.phi2, 0.06);
    EXPECT_NEAR(s[c.p], c.theta1, 0.06);
  }
  // A pure AR is the least-squares autoregression.
  const auto ar = ts::consistent_start(2, 0, arma_series(4000, 0.6, -0.2, 0.0, 3));
  EXPECT_NEAR(ar[0], 0.6, 0.05);
  EXPECT_NEAR(ar[1], -0.2, 0.05);
  // Too short for the regressions, or singular: zeros.
  EXPECT_EQ(ts::consistent_start(3, 3, std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}), std::vector<double>(6, 0.0));
  EXPECT_EQ(ts::consistent_start(1, 1, std::vector<double>(100, 0.0)), std::vector<double>(2, 0.0));
  // The estimate is stationary and invertible with room to spare.
  const auto unemp = ts::consistent_start(3, 3, kUnemp);
  EXPECT_TRUE(ts::ar_stationary(std::vector<double>(unemp.begin(), unemp.begin() + 3)));
  std::vector<double> ma(unemp.begin() + 3, unemp.end());
  for (double& v : ma) v = -v;
  EXPECT_TRUE(ts::ar_stationary(ma));
}

TEST(ArimaFit, ConvergedOnlyAtTheMaximum) {
  // A fit cut off after one iteration is not at the maximum and says so; the
  // full fit is, and its likelihood is higher.
  const auto y = arma_series(400, 0.6, -0.2, 0.4, 11);
  for (auto [p, q] : {std::pair<size_t, size_t>{2, 1}, {1, 2}, {3, 3}}) {
    SCOPED_TRACE(p * 10 + q);
    const auto cut = ts::fit_model(p, 0, q, y, 1).value();
    const auto full = ts::fit_model(p, 0, q, y).value();
    EXPECT_FALSE(cut.converged);
    EXPECT_TRUE(full.converged);
    EXPECT_GT(full.loglik, cut.loglik);
  }
}

namespace {

// The Kalman pass written out with the dense products: the start covariance
// iterated (or, where 200 steps do not settle, start_covariance's), then
// every step with mat_mat, mat_mat_t, mat_vec and outer.
ts::KalmanOutput kalman_dense(const std::vector<double>& phi, const std::vector<double>& theta,
                              const std::vector<double>& y) {
  const size_t r = std::max(phi.size(), theta.size() + 1);
  const auto s = ts::build_state_space(phi, theta, r);
  const auto noise = ts::outer(s.r, r);
  bool settled = false;
  std::vector<double> p = lyapunov_iterated(phi, theta, &settled);
  if (!settled) p = ts::start_covariance(phi, theta);
  std::vector<double> a(r, 0.0);
  double ss = 0.0, ls = 0.0;
  for (double yt : y) {
    const double v = yt - a[0];
    const double f = std::max(p[0], 1e-300);
    std::vector<double> u(r);
    for (size_t i = 0; i < r; ++i) u[i] = p[i * r];
    auto gain = ts::mat_vec(s.t, u, r);
    for (double& g : gain) g /= f;
    auto an = ts::mat_vec(s.t, a, r);
    for (size_t i = 0; i < r; ++i) an[i] += gain[i] * v;
    auto pn = ts::mat_mat_t(ts::mat_mat(s.t, p, r), s.t, r);
    const auto kk = ts::outer(gain, r);
    for (size_t k = 0; k < pn.size(); ++k) pn[k] = (pn[k] + noise[k]) - f * kk[k];
    ss += v * v / f;
    ls += std::log(f);
    a = an;
    p = pn;
  }
  ts::KalmanOutput out;
  const double n = double(y.size());
  out.sigma2 = std::max(ss / n, 1e-12);
  out.loglik = -(n / 2.0) * (std::log(out.sigma2) + 1.0) - (n / 2.0) * kLn2Pi - ls / 2.0;
  out.state = a;
  out.state_cov = p;
  return out;
}

}  // namespace

TEST(ArimaKalman, FilterGivesTheDenseProductsBits) {
  // The filter multiplies by the transition matrix through its non-zero
  // entries only and stops updating the covariance once an update leaves its
  // bits unchanged: the same bits as the full products at every step, for
  // every shape of T (AR longer or shorter than the state, zero coefficients
  // inside it, roots near the unit circle) and covariances that settle at
  // once (AR), late or never within the series (an MA root near the unit
  // circle).
  const std::vector<ModelCase> cases = {
      {"AR(1)", {0.6}, {}},
      {"MA(3)", {}, {0.4, -0.3, 0.2}},
      {"ARMA(2, 1)", {0.6, -0.2}, {0.4}},
      {"ARMA(1, 3)", {-0.7}, {0.5, 0.1, -0.2}},
      {"ARMA(3, 3), a zero inside", {0.5, 0.0, 0.2}, {0.3, 0.0, -0.1}},
      {"AR(2) near the unit circle", {1.898, -0.8982}, {}},
      {"ARMA(4, 1)", {0.3, -0.2, 0.1, 0.25}, {-0.6}},
      {"MA(1) -0.9", {}, {-0.9}},
      {"MA(2) a root at 1.001", {}, {-1.0 / 1.001 - 0.5, 0.5 / 1.001}},
  };
  const auto y = arma_series(300, 0.5, 0.2, -0.3, 13);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ts::kalman_pass(c.phi, c.theta, y);
    const auto want = kalman_dense(c.phi, c.theta, y);
    EXPECT_EQ(got.loglik, want.loglik);
    EXPECT_EQ(got.sigma2, want.sigma2);
    EXPECT_EQ(got.state, want.state);
    EXPECT_EQ(got.state_cov, want.state_cov);
  }
}

namespace {

// The coefficients 1, c_1 .. c_m of prod_k (1 - z / r_k).
std::vector<double> from_roots(const std::vector<std::complex<double>>& roots) {
  std::vector<std::complex<double>> poly{1.0};
  for (const auto& r : roots) {
    poly.push_back(0.0);
    for (size_t j = poly.size() - 1; j >= 1; --j) poly[j] -= poly[j - 1] / r;
  }
  std::vector<double> out;
  for (size_t j = 1; j < poly.size(); ++j) out.push_back(poly[j].real());
  return out;
}

}  // namespace

TEST(ArimaStarts, InvertibleTwinOfTheMaPart) {
  // Each root inside the unit circle goes to 1 / conj(z); the others stay.
  using C = std::complex<double>;
  struct Case {
    const char* name;
    std::vector<C> roots, twin;  // the MA polynomial's roots, and its twin's
    size_t pad = 0;               // trailing zero coefficients
  };
  const C i(0.0, 1.0);
  const std::vector<Case> cases = {
      {"MA(1) 2.5", {-0.4}, {-2.5}},
      {"MA(2) one root inside", {0.5, 2.0}, {2.0, 2.0}},
      {"MA(2) complex pair inside", {0.6 + 0.3 * i, 0.6 - 0.3 * i}, {1.0 / (0.6 - 0.3 * i), 1.0 / (0.6 + 0.3 * i)}},
      {"MA(3) a root just inside", {0.999, -1.5, 3.0}, {1.0 / 0.999, -1.5, 3.0}},
      {"MA(3) ending in a zero", {-0.25, 1.25}, {-4.0, 1.25}, 1},
  };
  const auto y = arma_series(300, 0.5, 0.2, -0.3, 17);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto theta = from_roots(c.roots);
    theta.resize(theta.size() + c.pad, 0.0);
    auto want = from_roots(c.twin);
    want.resize(want.size() + c.pad, 0.0);
    const auto got = ts::invertible_ma(theta);
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-12 * (1.0 + std::fabs(want[k])));
    std::vector<double> neg = got;
    for (double& v : neg) v = -v;
    while (!neg.empty() && neg.back() == 0.0) neg.pop_back();
    EXPECT_TRUE(ts::ar_stationary(neg));
    // The same concentrated likelihood, with the innovation variance divided
    // by the squared moduli of the roots moved.
    const std::vector<double> phi = {0.3};
    const auto a = ts::kalman_pass(phi, theta, y);
    const auto b = ts::kalman_pass(phi, got, y);
    EXPECT_NEAR(a.loglik, b.loglik, 1e-9 * std::fabs(a.loglik));
    double moved = 1.0;
    for (const auto& r : c.roots)
      if (std::abs(r) < 1.0) moved *= std::norm(r);
    EXPECT_NEAR(b.sigma2, a.sigma2 / moved, 1e-9 * b.sigma2);
  }
  // Invertible already (or no MA part): the same bits.
  for (const auto& theta : {std::vector<double>{0.4, -0.2}, std::vector<double>{-0.99}, std::vector<double>{}})
    EXPECT_EQ(ts::invertible_ma(theta), theta);
}

TEST(ArimaStarts, PolynomialRoots) {
  // 2 - 3z + z^2 = (z - 1)(z - 2); 1 + z^2 = (z - i)(z + i); a trailing zero
  // coefficient is no root; a constant has none.
  auto sorted = [](std::vector<std::complex<double>> r) {
    std::sort(r.begin(), r.end(), [](auto a, auto b) { return a.real() != b.real() ? a.real() < b.real() : a.imag() < b.imag(); });
    return r;
  };
  const auto a = sorted(ts::polynomial_roots(std::vector<double>{2.0, -3.0, 1.0, 0.0}));
  ASSERT_EQ(a.size(), 2u);
  EXPECT_NEAR(std::abs(a[0] - 1.0), 0.0, 1e-14);
  EXPECT_NEAR(std::abs(a[1] - 2.0), 0.0, 1e-14);
  const auto b = sorted(ts::polynomial_roots(std::vector<double>{1.0, 0.0, 1.0}));
  ASSERT_EQ(b.size(), 2u);
  EXPECT_NEAR(std::abs(b[0] - std::complex<double>(0, -1)), 0.0, 1e-14);
  EXPECT_NEAR(std::abs(b[1] - std::complex<double>(0, 1)), 0.0, 1e-14);
  EXPECT_TRUE(ts::polynomial_roots(std::vector<double>{3.0, 0.0}).empty());
  // Ten roots of assorted moduli, real and complex.
  std::vector<std::complex<double>> want = {0.5, -1.2, 3.0, {0.9, 0.4}, {0.9, -0.4}, {-0.2, 1.1}, {-0.2, -1.1}, 7.0,
                                            {2.0, 2.0}, {2.0, -2.0}};
  std::vector<double> c{1.0};
  for (double v : from_roots(want)) c.push_back(v);
  const auto got = sorted(ts::polynomial_roots(c));
  want = sorted(want);
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(std::abs(got[k] - want[k]), 0.0, 1e-10 * std::abs(want[k]));
}
