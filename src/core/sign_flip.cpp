/*
 * Flips the sign of whole vectors so that the entry of largest magnitude is not negative;
 * align_rows treats each row on its own.
 */
#include "core/sign_flip.hpp"

#include <cmath>

namespace zorv_core::sign_flip {

std::vector<double> align_sign(std::span<const double> v) {
  if (v.empty()) return {};
  size_t pick = 0;
  for (size_t i = 1; i < v.size(); ++i)
    if (std::fabs(v[i]) > std::fabs(v[pick])) pick = i;  // a NaN never compares greater
  // A NaN in v[0] keeps pick at 0 and compares false here, so the vector keeps its signs.
  const double factor = v[pick] < 0.0 ? -1.0 : 1.0;
  std::vector<double> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = v[i] * factor;
  return out;
}

std::vector<std::vector<double>> align_rows(const std::vector<std::vector<double>>& rows) {
  std::vector<std::vector<double>> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(align_sign(r));
  return out;
}

}  // namespace zorv_core::sign_flip
