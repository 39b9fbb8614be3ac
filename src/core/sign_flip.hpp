// Sign alignment that makes decomposition results deterministic: a vector is
// negated when its entry of largest magnitude (the first on ties) is negative.
#pragma once
#include <span>
#include <vector>

namespace zorv_core::sign_flip {

std::vector<double> align_sign(std::span<const double> v);
std::vector<std::vector<double>> align_rows(const std::vector<std::vector<double>>& rows);

}  // namespace zorv_core::sign_flip
