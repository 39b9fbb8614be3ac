// Kernel ridge regression: fitting solves (K + alpha I) dual_coef = y for the
// kernel matrix K of the training rows, one or several targets at once;
// prediction is K(x_new, x_fit) dual_coef, folded row by row from the product
// of the new rows with the stored training rows (no kernel matrix is stored;
// past the device's loop budget, the kernel matrix and a second product; the
// RBF kernel's matrix always, its distances from the coordinate differences,
// at fit and prediction alike). The
// kernel matrices, the solve and the products run on the device; the host
// adds alpha to the diagonal and checks the solution. The one-workgroup solve
// holds the whole system, so a fit takes at most 64 training rows.
#pragma once
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "algos/error.hpp"
#include "algos/typestate.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "prims/kernel_matrix.hpp"

namespace zorv_algos::kernel_ridge {

using error::AlgoError;
using error::AlgoResult;
using error::BuildError;
using error::BuildResult;
using typestate::Fitted;
using typestate::Unfit;
using zorv_device::device_array::DeviceArray;
using zorv_device::pool::BufferPool;
using zorv_prims::kernel_matrix::Kernel;

inline constexpr std::string_view kName = "kernel_ridge";

// Kernel codes, the tags of `Kernel<F>`.
inline constexpr uint8_t kLinear = 0;
inline constexpr uint8_t kRbf = 1;
inline constexpr uint8_t kPoly = 2;
inline constexpr uint8_t kSigmoid = 3;

template <class F, class S = Unfit>
struct KernelRidge {
  // The hyperparameters in F (gamma absent: 1 / n_features at fit).
  uint8_t kernel = kLinear;
  F alpha = F(1);
  std::optional<F> gamma;
  F degree = F(3);
  F coef0 = F(1);

  // Filled by fit.
  std::optional<Kernel<F>> kernel_;       // gamma resolved
  std::optional<DeviceArray<F>> x_fit_;   // own copy of the training rows, n x d
  std::pair<size_t, size_t> fit_shape_{0, 0};
  size_t n_targets_ = 0;
  std::optional<DeviceArray<F>> dual_coef_;  // n x t, row-major
  // The values of dual_coef_ as the fit read them back to check them, so
  // that they can be judged again without another read-back.
  std::vector<F> dual_coef_host_;

  // The fitted device array (null where absent) with its host values.
  std::array<std::pair<const DeviceArray<F>*, std::span<const F>>, 1> host_copies() const {
    return {{{dual_coef_ ? &*dual_coef_ : nullptr, dual_coef_host_}}};
  }

  // rows x t predictions (a pooled array the caller owns). Errors:
  //   rows = 0, cols = 0 or len(x) != rows * cols  ShapeMismatch "x_test"
  //   cols != the fitted column count              DimensionMismatch "n_features" (cols, d)
  // and those of the kernel matrix and the product.
  AlgoResult<DeviceArray<F>> predict(BufferPool& pool, const DeviceArray<F>& x, size_t rows, size_t cols) const
    requires std::same_as<S, Fitted>;
};

struct KernelRidgeBuilder {
  uint8_t kernel = kLinear;
  double alpha = 1.0;
  std::optional<double> gamma;
  double degree = 3.0;
  double coef0 = 1.0;

  // Refuses a negative alpha (a NaN alpha passes) and converts the values to F.
  template <class F>
  BuildResult<KernelRidge<F>> build() const {
    if (alpha < 0.0) return std::unexpected(BuildError::InvalidAlpha(kName, alpha));
    KernelRidge<F> est;
    est.kernel = kernel;
    est.alpha = F(alpha);
    if (gamma) est.gamma = F(*gamma);
    est.degree = F(degree);
    est.coef0 = F(coef0);
    return est;
  }
};

// Fits on x (rows x cols) and the targets y (rows x t values, row-major),
// both finite (the module's input check refuses NaN and infinities before a
// fit; they are not looked for again here). The checks, in order, before
// anything is launched:
//   y missing or empty                   ShapeMismatch "y" (rows, 1, 0)
//   rows = 0 or len(y) not a multiple of rows
//                                        ShapeMismatch "y" (rows, 0, len(y))
//   polynomial kernel with degree < 1    the degree error
//   cols = 0 or len(x) != rows * cols    ShapeMismatch "x"
//   resolved gamma not finite or <= 0    the gamma error (every kernel)
//   rows or t past the one-workgroup solve: the solve's own refusal
// A linear kernel of finite rows whose products leave F's range (one huge row
// among ordinary ones) is formed and solved again from rows scaled by powers
// of two, the same system in range. Then, where the regularised kernel
// matrix, its factorisation or the coefficients are not finite: a non-finite
// alpha (InvalidAlpha), else the overflow refusal
// (the overflow refusal naming kProductsOfData, or
// "the coefficients" for coefficients past F's range). A pivot at or below
// the solve's threshold on a finite system is
// linear::singular_system_error(KernelSystem). x and y stay the caller's.
template <class F>
AlgoResult<KernelRidge<F, Fitted>> fit(KernelRidge<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                       const DeviceArray<F>* y, size_t rows, size_t cols);

}  // namespace zorv_algos::kernel_ridge
