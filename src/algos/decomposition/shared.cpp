/*
 * Splits a flat row-major matrix into sign-aligned rows, then flattens the leading ones again for
 * upload.
 */
#include "algos/decomposition/shared.hpp"

#include "core/sign_flip.hpp"

namespace zorv_algos::decomposition::shared {

std::vector<std::vector<double>> aligned_rows(std::span<const double> m, size_t rows, size_t cols) {
  std::vector<std::vector<double>> r(rows);
  for (size_t i = 0; i < rows; ++i) r[i].assign(m.begin() + i * cols, m.begin() + (i + 1) * cols);
  return zorv_core::sign_flip::align_rows(r);
}

// Needs n ≤ rows.size(), as the index is unchecked; the fits ensure it by refusing nc > k.
std::vector<double> first_rows(const std::vector<std::vector<double>>& rows, size_t n) {
  std::vector<double> out;
  for (size_t i = 0; i < n; ++i) out.insert(out.end(), rows[i].begin(), rows[i].end());
  return out;
}

}  // namespace zorv_algos::decomposition::shared
