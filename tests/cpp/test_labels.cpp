// The classifiers' shared label intake: whole numbers only under each rule
// (a label near an integer, 1e-30 or an infinity is refused, not merged into
// a class), the first refused label in row order shown as passed, the
// classes ascending with each row's position, and the i32 check of the
// classes with the label's own value past 64 bits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algos/labels.hpp"

namespace lb = zorv_algos::labels;

namespace {

const std::string kBad = "estimator 'e': invalid labels \u2014 ";

template <class T>
std::string intake(const std::vector<double>& y, lb::Rule rule, std::vector<double>* classes = nullptr,
                   std::vector<size_t>* rows = nullptr) {
  std::vector<T> v(y.begin(), y.end());
  auto r = lb::classes_of<T>("e", v, rule);
  if (!r) return r.error().message();
  if (classes) *classes = r->classes;
  if (rows) *rows = r->class_of_row;
  return "<ok>";
}

}  // namespace

TEST(ClassLabels, RulesTable) {
  using R = lb::Rule;
  const double inf = std::numeric_limits<double>::infinity();
  const std::string integers = kBad + "labels must be integers (got ";
  const std::string i32 = kBad + "labels must be i32-range integers (got ";
  const std::string non_negative = kBad + "labels must be non-negative integers in 0..n_classes (got ";
  struct Case {
    std::vector<double> y;
    R rule;
    std::string want;  // "<ok>" or the whole refusal
  };
  const Case cases[] = {
      {{0, 1e-30, 2e-30}, R::Integer, integers + "0.000000000000000000000000000001)"},
      {{0, 1e-30, 2e-30}, R::I32Integer, i32 + "0.000000000000000000000000000001)"},
      {{0, 1e-30, 2e-30}, R::NonNegativeInteger, non_negative + "0.000000000000000000000000000001)"},
      {{1, 1 + std::ldexp(1.0, -40)}, R::Integer, integers + "1.0000000000009095)"},
      {{2, -3.25, 0.5}, R::I32Integer, i32 + "-3.25)"},
      {{2, 0.5, -3.25}, R::NonNegativeInteger, non_negative + "0.5)"},
      {{2, -3, 0.5}, R::NonNegativeInteger, non_negative + "-3)"},
      {{1, std::nan("")}, R::Integer, integers + "NaN)"},
      {{1, inf}, R::Integer, integers + "inf)"},
      {{1, -inf}, R::I32Integer, i32 + "-inf)"},
      // Whole numbers of any size pass the integer rules; the i32 rule refuses
      // them with their value.
      {{0, std::ldexp(1.0, 70)}, R::Integer, "<ok>"},
      {{0, std::ldexp(1.0, 70)}, R::NonNegativeInteger, "<ok>"},
      {{0, std::ldexp(1.0, 70)}, R::I32Integer, i32 + "1180591620717411303424)"},
      {{-2147483648.0, 2147483647.0}, R::I32Integer, "<ok>"},
      {{0, 2147483648.0}, R::I32Integer, i32 + "2147483648)"},
      {{-0.0, 0.0}, R::NonNegativeInteger, "<ok>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(intake<double>(c.y, c.rule), c.want) << c.y[1];
  }
  // f32 labels: the refusal shows the widened value.
  EXPECT_EQ(intake<float>({1, 1 + std::ldexp(1.0, -23)}, R::Integer), integers + "1.0000001192092896)");
  EXPECT_EQ(intake<float>({0.1}, R::I32Integer), i32 + "0.10000000149011612)");
}

TEST(ClassLabels, ClassesAndRowPositions) {
  for (lb::Rule rule : {lb::Rule::Integer, lb::Rule::I32Integer, lb::Rule::NonNegativeInteger}) {
    std::vector<double> classes;
    std::vector<size_t> rows;
    ASSERT_EQ(intake<float>({9, 2, 5, -0.0, 9, 0}, rule, &classes, &rows), "<ok>");
    EXPECT_EQ(classes, (std::vector<double>{0, 2, 5, 9}));
    EXPECT_EQ(rows, (std::vector<size_t>{3, 1, 2, 0, 3, 0}));
  }
  std::vector<double> classes;
  ASSERT_EQ(intake<double>({}, lb::Rule::Integer, &classes), "<ok>");
  EXPECT_TRUE(classes.empty());
  // Integers past 64 bits are not merged.
  ASSERT_EQ(intake<double>({0x1p70, 0x1p71, 0x1p70}, lb::Rule::Integer, &classes), "<ok>");
  EXPECT_EQ(classes, (std::vector<double>{0x1p70, 0x1p71}));
}

TEST(ClassLabels, I32CheckOfTheClasses) {
  EXPECT_TRUE(lb::check_i32("e", std::vector<double>{-2147483648.0, 0, 2147483647.0}));
  const std::string tail = " does not fit in i32 (predicted labels are i32)";
  struct Case {
    std::vector<double> classes;
    std::string label;
  };
  const Case cases[] = {
      {{-3e9, 0, 3e9}, "-3000000000"},
      {{0, 2147483648.0, 5e9}, "2147483648"},
      {{0, 1e20}, "100000000000000000000"},
      {{0, 0x1p70}, "1180591620717411303424"},
  };
  for (const auto& c : cases) {
    auto r = lb::check_i32("e", c.classes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kBad + "class label " + c.label + tail);
  }
}
