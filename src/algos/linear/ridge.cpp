#include "algos/linear/ridge.hpp"

#include <cstdio>
#include <optional>
#include <vector>

#include "core/float_cast.hpp"
#include "prims/center.hpp"
#include "prims/cholesky.hpp"
#include "prims/gram.hpp"

namespace zorv_algos::linear {

template <class F>
BuildResult<Ridge<F>> RidgeBuilder::build() const {
  if (!(alpha >= 0.0)) return std::unexpected(BuildError::InvalidAlpha(kRidgeName, alpha));
  Ridge<F> e;
  e.alpha = F(alpha);
  e.fit_intercept = fit_intercept;
  return e;
}

template <class F>
AlgoResult<Ridge<F, Fitted>> fit(Ridge<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                 const DeviceArray<F>* y, size_t rows, size_t cols) {
  ZORV_CHECK(check_x_shape(x.len, rows, cols));
  ZORV_CHECK(check_target(kRidgeName, y, rows));
  // The solve takes at most 64 unknowns: refuse a wider problem with its own
  // error before the Gram matrix is formed for nothing.
  if (cols > zorv_prims::cholesky::kWorkgroup)
    ZORV_CHECK(zorv_prims::cholesky::validate_geometry(cols * cols, cols, cols, 1, false, 0));

  const bool profile = profile_on("RIDGE_PROFILE");
  const uint64_t t0 = now_ns();

  std::vector<double> x_means(cols, 0.0);
  double y_mean = 0.0;
  std::optional<ScopedArray<F>> xc, yc;
  if (est.fit_intercept) {
    ZORV_TRY(auto cx, zorv_prims::center::center_columns<F>(pool, x, rows, cols));
    ZORV_TRY(auto cy, zorv_prims::center::center_columns<F>(pool, *y, rows, 1));
    xc.emplace(pool, std::move(cx.first));
    yc.emplace(pool, std::move(cy.first));
    ScopedArray<F> mx(pool, std::move(cx.second)), my(pool, std::move(cy.second));
    x_means = zorv_core::float_cast::to_f64_vec<F>(mx.to_host());
    y_mean = double(my.to_host()[0]);
  }
  const double center_s = profile ? seconds_since(t0) : 0.0;

  const uint64_t t1 = now_ns();
  ZORV_TRY(auto gb, zorv_prims::gram::gram_xty<F>(pool, xc ? xc->get() : x, yc ? yc->get() : *y, rows, cols));
  ScopedArray<F> g(pool, std::move(gb.first)), b(pool, std::move(gb.second));
  if (profile) (void)b.to_host();
  const double gram_s = profile ? seconds_since(t1) : 0.0;
  xc.reset();
  yc.reset();

  // alpha on the diagonal, in F.
  std::vector<F> shifted = g.to_host();
  g.take().release(pool);
  for (size_t i = 0; i < cols; ++i) shifted[i * (cols + 1)] = shifted[i * (cols + 1)] + est.alpha;
  ZORV_TRY(auto a, DeviceArray<F>::from_host(pool, std::span<const F>(shifted)));

  const uint64_t t2 = now_ns();
  // The solve reads the matrix through the second handle and pools it after.
  DeviceArray<F> handle = a;
  auto solved = zorv_prims::cholesky::cholesky_solve<F>(pool, a, b.get(), cols, 1, std::move(handle));
  if (!solved) return std::unexpected(AlgoError(solved.error()));
  const std::vector<F> w = solved->to_host(pool);
  const double solve_s = profile ? seconds_since(t2) : 0.0;

  const double icpt = est.fit_intercept ? intercept_from_means<F>(x_means, y_mean, w) : 0.0;
  ZORV_TRY(auto intercept, upload_scalar<F>(pool, icpt));
  b.take().release(pool);
  if (profile)
    std::fprintf(stderr, "RIDGE_PROFILE n=%zu d=%zu: center=%.4fs gram_xty=%.4fs solve=%.4fs\n", rows, cols, center_s,
                 gram_s, solve_s);

  Ridge<F, Fitted> out;
  out.coef_ = std::move(*solved);
  out.intercept_ = std::move(intercept);
  out.alpha = est.alpha;
  out.fit_intercept = est.fit_intercept;
  return out;
}

template BuildResult<Ridge<float>> RidgeBuilder::build<float>() const;
template BuildResult<Ridge<double>> RidgeBuilder::build<double>() const;
template AlgoResult<Ridge<float, Fitted>> fit<float>(Ridge<float, Unfit>, BufferPool&, const DeviceArray<float>&,
                                                     const DeviceArray<float>*, size_t, size_t);
template AlgoResult<Ridge<double, Fitted>> fit<double>(Ridge<double, Unfit>, BufferPool&, const DeviceArray<double>&,
                                                       const DeviceArray<double>*, size_t, size_t);

}  // namespace zorv_algos::linear
