// The label intake of every classifier: class labels arrive as floats of the
// data's width, one per row. A label is a whole number, exactly: 2.0 and -0.0
// are labels, 2.5, 1 + 2^-40, 1e-30, NaN and the infinities are not, so
// labels that differ are never merged into one class. Labels stay doubles
// until their range is checked, so integers past 64 bits keep their value
// (and show it in a refusal) instead of saturating.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "algos/error.hpp"

namespace zorv_algos::labels {

using zorv_algos::error::AlgoError;
using zorv_algos::error::AlgoResult;

// Which whole numbers a classifier takes, each with its refusal detail
// (filled with the first refused value in row order, as passed; f32 labels
// widened):
// - Integer: any, "labels must be integers (got {})";
// - I32Integer: within the i32 range, "labels must be i32-range integers (got {})";
// - NonNegativeInteger: 0 and above, "labels must be non-negative integers in
//   0..n_classes (got {})".
enum class Rule { Integer, I32Integer, NonNegativeInteger };

// Whether v is a finite whole number.
bool is_integer(double v);

struct Classes {
  std::vector<double> classes;       // the distinct labels, ascending
  std::vector<size_t> class_of_row;  // each row's position in `classes`
};

// The classes of `labels` under `rule`, or the invalid-labels error of
// `estimator`. The scan and the row positions run over the host workers; the
// result is the same for any number of them.
template <class T>
AlgoResult<Classes> classes_of(std::string_view estimator, std::span<const T> labels, Rule rule);

// The first of the ascending `classes` outside the i32 range of predicted
// labels: "class label {} does not fit in i32 (predicted labels are i32)"
// with the label as passed.
AlgoResult<void> check_i32(std::string_view estimator, std::span<const double> classes);

// The classes as integers of type I (every one within I's range).
template <class I>
std::vector<I> as_integers(std::span<const double> classes) {
  std::vector<I> out(classes.size());
  for (size_t i = 0; i < classes.size(); ++i) out[i] = I(classes[i]);
  return out;
}

}  // namespace zorv_algos::labels
