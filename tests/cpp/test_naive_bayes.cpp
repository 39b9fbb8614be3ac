// Naive-Bayes shared routines and device steps against plain host loops.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <tuple>

#include "algos/naive_bayes/gaussian_nb.hpp"
#include "algos/naive_bayes/multinomial_nb.hpp"
#include "algos/naive_bayes/nb_common.hpp"
#include "device/runtime.hpp"

namespace nbc = zorv_algos::naive_bayes::nb_common;
using zorv_device::device_array::DeviceArray;
using zorv_device::pool::BufferPool;

// Rows that should fail are matched by substring, so any text around the expected part may change
// freely. Accepted rows in the table check success alone; the decoded values are checked once,
// after the loop.
TEST(NaiveBayesCommon, DecodeClassesTable) {
  struct Case {
    std::vector<double> labels;
    const char* error;  // nullptr: accepted
  };
  // The printed number must be the double as passed: 1 + 2^-40 shows as 1.0000000000009095, and
  // 0.1f widened to double shows as 0.10000000149011612. In a list with several labels the first
  // bad one is named, so the last row reports -3000000000 and not 1e19.
  const Case cases[] = {
      {{3, -1, 3, 7}, nullptr},
      {{-0.0, 0.0, 2}, nullptr},
      // Whole numbers only: a label near an integer is not one.
      {{0.0000005, 1.9999995}, "labels must be integers (got 0.0000005)"},
      {{1, 1 + std::ldexp(1.0, -40)}, "labels must be integers (got 1.0000000000009095)"},
      {{0.5}, "labels must be integers (got 0.5)"},
      {{std::nan("")}, "labels must be integers (got NaN)"},
      {{double(0.1f)}, "labels must be integers (got 0.10000000149011612)"},
      {{3000000000.0}, "class label 3000000000 does not fit in i32"},
      // Labels past 64 bits show as passed, not as the saturated integer.
      {{1e19}, "class label 10000000000000000000 does not fit in i32"},
      {{2, -1e30}, "class label -1000000000000000019884624838656 does not fit in i32"},
      {{9223372036854775808.0}, "class label 9223372036854775808 does not fit in i32"},
      {{-9223372036854775808.0}, "class label -9223372036854775808 does not fit in i32"},
      {{-3000000000.0, 1e19}, "class label -3000000000 does not fit in i32"},
  };
  for (const auto& c : cases) {
    auto r = nbc::decode_classes_host("x_nb", c.labels);
    if (!c.error) {
      ASSERT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      // The full message is streamed on failure because a failed find alone would not show what
      // text came back.
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
  auto r = nbc::decode_classes_host("x_nb", std::vector<double>{3, -1, 3, 7});
  // Classes come back distinct and ascending, and class_of_row indexes into them: label 3 sits at
  // position 1, -1 at 0 and 7 at 2, which gives {1, 0, 1, 2}.
  EXPECT_EQ(r->classes, (std::vector<int64_t>{-1, 3, 7}));
  EXPECT_EQ(r->class_of_row, (std::vector<size_t>{1, 0, 1, 2}));
}

TEST(NaiveBayesCommon, NormalizeAndDecode) {
  // exp(1000) overflows a double, so this passes only if the largest score is taken out before
  // exponentiating. What is left is exp(0) = 1 and exp(-1000), which underflows to 0, so the exact
  // comparisons hold.
  auto a = nbc::log_sum_exp_normalize(std::vector<double>{1000, 0}, 2);
  EXPECT_EQ(a.proba[0], 1.0);
  EXPECT_EQ(a.proba[1], 0.0);
  EXPECT_EQ(a.log_proba[1], -1000.0);
  const double inf = std::numeric_limits<double>::infinity();
  // With each score at -inf there is no finite maximum to subtract, and -inf - -inf is NaN. The
  // row is expected to stay NaN and not turn into equal probabilities.
  auto b = nbc::log_sum_exp_normalize(std::vector<double>{-inf, -inf}, 2);
  EXPECT_TRUE(std::isnan(b.proba[0]) && std::isnan(b.log_proba[1]));
  std::vector<int64_t> cls{10, 20, 30};
  // A tie goes to the lowest column: 3 appears in columns 1 and 2, and class 20 is returned. The
  // same holds for the minimum below.
  EXPECT_EQ(*nbc::argmax_decode(std::vector<double>{1, 3, 3}, cls), std::vector<int32_t>{20});
  // A NaN in the first column wins over the larger 5, so the row decodes to class 10.
  EXPECT_EQ(*nbc::argmax_decode(std::vector<double>{std::nan(""), 5, 1}, cls), std::vector<int32_t>{10});
  EXPECT_EQ(*nbc::argmin_decode(std::vector<double>{2, 1, 1}, cls), std::vector<int32_t>{20});
  EXPECT_NEAR(*nbc::accuracy_score(std::vector<int32_t>{1, 2, 3}, std::vector<int32_t>{1, 2, 4}), 2.0 / 3, 1e-15);
  EXPECT_EQ(nbc::accuracy_score(std::vector<int32_t>{1, 2, 3}, std::vector<int32_t>{1, 2}).error(),
            "accuracy_score: pred/y_true length mismatch: LengthMismatch");
}

TEST(NaiveBayesCommon, AlphaAndPriors) {
  // With the flag true a zero alpha is kept as given; with it false the value is raised to 1e-10.
  // A negative alpha is an error even when the flag is true.
  EXPECT_EQ(*nbc::validate_discrete_alpha("m", true, std::nullopt, 0.0), 0.0);
  EXPECT_EQ(*nbc::validate_discrete_alpha("m", false, std::nullopt, 0.0), 1e-10);
  EXPECT_FALSE(nbc::validate_discrete_alpha("m", true, std::nullopt, -1.0).has_value());
  std::vector<double> count{1, 1};
  // The priors need only sum to 1 within a tolerance: 1.0000005 is accepted, while 1.1 is an error
  // that quotes the sum.
  EXPECT_TRUE(nbc::resolve_class_log_prior("m", true, std::vector<double>{0.5, 0.5000005}, count, 2).has_value());
  auto bad = nbc::resolve_class_log_prior("m", true, std::vector<double>{0.5, 0.6}, count, 2);
  EXPECT_NE(bad.error().message().find("(got 1.1)"), std::string::npos);
  // With the flag false and no priors given, the counts 1, 2, 3, 4 are ignored: the last class
  // gets log(1/4), where its share of the counts would give log(4/10).
  auto uni = nbc::resolve_class_log_prior("m", false, std::nullopt, std::vector<double>{1, 2, 3, 4}, 4);
  EXPECT_DOUBLE_EQ((*uni)[3], std::log(0.25));
}

// Compares the device sums per class and column with a double loop on the host. The tolerance is
// tol * (1 + |want|): relative for large sums, absolute near zero, where a purely relative bound
// would be too tight.
template <class F>
void check_grouped_reduce(double tol) {
  BufferPool pool(zorv_device::runtime::active_client());
  const size_t rows = 300, cols = 37, nc = 4;
  std::mt19937 g(7);
  std::uniform_real_distribution<double> u(-2, 2);
  std::vector<F> x(rows * cols);
  for (auto& v : x) v = F(u(g));
  std::vector<size_t> cls(rows);
  // Since 7 mod 3 is 1, this is i % 3, with 100 rows in each of classes 0 to 2. The empty class
  // must still have a row of zeros in the result.
  for (size_t i = 0; i < rows; ++i) cls[i] = (i * 7) % 3;  // class 3 stays empty
  auto dx = *DeviceArray<F>::from_host(pool, std::span<const F>(x));
  // As the host loop below shows, op 0 sums the values and op 5 sums their squares.
  for (uint8_t op : {uint8_t(0), uint8_t(5)}) {
    auto r = nbc::grouped_reduce<F>(pool, dx, rows, cols, cls, nc, op);
    ASSERT_TRUE(r.has_value());
    for (size_t c = 0; c < nc; ++c)
      for (size_t j = 0; j < cols; ++j) {
        double want = 0;
        for (size_t i = 0; i < rows; ++i)
          if (cls[i] == c) want += op == 5 ? double(x[i * cols + j]) * x[i * cols + j] : double(x[i * cols + j]);
        EXPECT_NEAR((*r)[c][j], want, tol * (1 + std::fabs(want)));
      }
  }
  // One row more than the array and the class list hold must come back as an error.
  EXPECT_FALSE(nbc::grouped_reduce<F>(pool, dx, rows + 1, cols, cls, nc, 0).has_value());
}

TEST(NaiveBayesDevice, GroupedReduceF32) { check_grouped_reduce<float>(1e-4); }
TEST(NaiveBayesDevice, GroupedReduceF64) { check_grouped_reduce<double>(1e-12); }

// Several ops over one upload per class give exactly the sums of one op at a
// time, and a fit over the host values it was uploaded from equals a fit that
// reads the device arrays back.
TEST(NaiveBayesDevice, OneUploadPerClassServesEveryOp) {
  BufferPool pool(zorv_device::runtime::active_client());
  const size_t rows = 5000, cols = 9, nc = 3;
  std::mt19937 g(11);
  std::uniform_real_distribution<double> u(-2, 2);
  std::vector<float> x(rows * cols), y(rows);
  for (auto& v : x) v = float(u(g));
  std::vector<size_t> cls(rows);
  // One assignment fills both forms of the label, so cls and y cannot disagree; 0, 1 and 2 are
  // exact in float. The i / 7 term breaks the plain cycle: row 7 gets 36 % 3 = 0 instead of 35 % 3
  // = 2.
  for (size_t i = 0; i < rows; ++i) y[i] = float(cls[i] = (i * 5 + i / 7) % nc);
  auto dx = *DeviceArray<float>::from_host(pool, std::span<const float>(x));
  auto dy = *DeviceArray<float>::from_host(pool, std::span<const float>(y));
  const uint8_t ops[] = {0, 5};
  auto both = nbc::grouped_reduce_host<float>(pool, x, rows, cols, cls, nc, ops);
  ASSERT_TRUE(both.has_value());
  // Results follow the order of ops, so index 0 is the sum and index 1 the sum of squares.
  // Equality is exact, which means both routes must add the floats in the same order.
  EXPECT_EQ((*both)[0], *nbc::grouped_reduce<float>(pool, dx, rows, cols, cls, nc, 0));
  EXPECT_EQ((*both)[1], *nbc::grouped_reduce<float>(pool, dx, rows, cols, cls, nc, 5));

  namespace g_nb = zorv_algos::naive_bayes::gaussian_nb;
  auto build = [] { return *g_nb::GaussianNBBuilder{}.build<float>(); };
  auto read_back = g_nb::fit<float>(build(), pool, dx, &dy, rows, cols);
  // The trailing {x, y} must hold the same values that dx and dy were uploaded from; it is the
  // sole difference between the two fits.
  auto in_place = g_nb::fit<float>(build(), pool, dx, &dy, rows, cols, {x, y});
  ASSERT_TRUE(read_back && in_place);
  EXPECT_EQ(*read_back->epsilon, *in_place->epsilon);
  EXPECT_EQ(read_back->variances->to_host(pool), in_place->variances->to_host(pool));
  auto a = read_back->predict_proba(pool, dx, rows, cols);
  auto b = in_place->predict_proba_host(pool, x, rows, cols);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->to_host(pool), *b);
  a->release(pool);
}

// The Gaussian moments carry x's units: at a power of two they move by it
// exactly (means by 2^k, variances and epsilon by 2^2k), the class log-priors
// stay, and the probabilities (free of units) agree to rounding: only the
// log variance terms shift, by 2k ln 2.
template <class F>
void check_gaussian_moments_move_with_units(int k, double tol) {
  namespace g_nb = zorv_algos::naive_bayes::gaussian_nb;
  BufferPool pool(zorv_device::runtime::active_client());
  const size_t rows = 90, cols = 4;
  std::mt19937 g(5);
  std::normal_distribution<double> u(0, 1);
  std::vector<F> x(rows * cols), xs(rows * cols), y(rows);
  for (size_t i = 0; i < rows; ++i) {
    y[i] = F(i % 3);
    // Odd columns are shifted by 3 per class (class 2 is centred on 6) and even columns are pure
    // noise, so the classes differ in some features and overlap in others.
    for (size_t j = 0; j < cols; ++j) x[i * cols + j] = F(3.0 * double(i % 3) * double(j % 2) + u(g));
  }
  // Scaling by ldexp changes only the exponent, so no rounding enters here and the moments can be
  // compared with EXPECT_EQ.
  for (size_t i = 0; i < x.size(); ++i) xs[i] = std::ldexp(x[i], k);
  auto fit = [&](const std::vector<F>& v) {
    auto dx = *DeviceArray<F>::from_host(pool, std::span<const F>(v));
    auto dy = *DeviceArray<F>::from_host(pool, std::span<const F>(y));
    auto m = g_nb::fit<F>(*g_nb::GaussianNBBuilder{}.build<F>(), pool, dx, &dy, rows, cols, {v, y});
    // The inputs are released before the model is returned; its means and variances are read
    // afterwards, so they must not depend on dx or dy.
    dx.release(pool);
    dy.release(pool);
    return m;
  };
  auto a = fit(x), b = fit(xs);
  ASSERT_TRUE(a && b);
  const auto ma = a->means->to_host(pool), mb = b->means->to_host(pool);
  const auto va = a->variances->to_host(pool), vb = b->variances->to_host(pool);
  for (size_t i = 0; i < ma.size(); ++i) {
    EXPECT_EQ(mb[i], std::ldexp(ma[i], k)) << i;
    EXPECT_EQ(vb[i], std::ldexp(va[i], 2 * k)) << i;
  }
  EXPECT_EQ(*b->epsilon, std::ldexp(*a->epsilon, 2 * k));
  EXPECT_EQ(*b->class_log_prior, *a->class_log_prior);
  EXPECT_EQ(*b->class_count, *a->class_count);
  auto pa = a->predict_proba_host(pool, x, rows, cols), pb = b->predict_proba_host(pool, xs, rows, cols);
  ASSERT_TRUE(pa && pb);
  // At k = 200 each column's log variance moves by 400 ln 2, about 277, equally for each class.
  // Normalizing cancels the shift, but the larger terms round differently, hence a tolerance.
  for (size_t i = 0; i < pa->size(); ++i) EXPECT_NEAR(double((*pb)[i]), double((*pa)[i]), tol) << i;
}

TEST(NaiveBayesUnits, GaussianMomentsMoveWithPowersOfTwoF32) {
  // Variances move by 2^40 here and by 2^400 in the f64 test, well inside each type's range, so a
  // mismatch points to a constant that does not scale with the data.
  check_gaussian_moments_move_with_units<float>(20, 1e-5);
  check_gaussian_moments_move_with_units<float>(-20, 1e-5);
}
TEST(NaiveBayesUnits, GaussianMomentsMoveWithPowersOfTwoF64) {
  check_gaussian_moments_move_with_units<double>(200, 1e-12);
  check_gaussian_moments_move_with_units<double>(-200, 1e-12);
}

// Counts near the top of float32: class sums that overflow the device's f32
// sums are formed in f64, and query rows whose f32 product overflows are
// scored in long double, so that the model and its labels are those of the
// same counts in f64 (where nothing overflows).
TEST(NaiveBayesUnits, MultinomialCountsPastTheF32Sums) {
  namespace m_nb = zorv_algos::naive_bayes::multinomial_nb;
  BufferPool pool(zorv_device::runtime::active_client());
  const size_t rows = 40, cols = 3;
  std::vector<float> x(rows * cols), y(rows);
  std::vector<double> xd(rows * cols), yd(rows);
  for (size_t i = 0; i < rows; ++i) {
    y[i] = float(i % 2);
    // Counts run from 1e37 to 4e37, each finite in f32, but a class has 20 rows: the class sums
    // lie between 3.9e38 and 6.1e38, past the f32 maximum of about 3.4e38.
    for (size_t j = 0; j < cols; ++j) x[i * cols + j] = float(1e37 * double(1 + (i + j) % 3 + (j == i % 2)));
  }
  // Widening the rounded floats gives both fits identical counts; computing them afresh in double
  // would give slightly different ones and spoil the exact comparison below.
  for (size_t i = 0; i < x.size(); ++i) xd[i] = double(x[i]);
  for (size_t i = 0; i < rows; ++i) yd[i] = double(y[i]);
  auto fit = [&]<class F>(const std::vector<F>& v, const std::vector<F>& w) {
    auto dx = *DeviceArray<F>::from_host(pool, std::span<const F>(v));
    auto dy = *DeviceArray<F>::from_host(pool, std::span<const F>(w));
    auto m = m_nb::fit<F>(*m_nb::MultinomialNBBuilder{}.build<F>(), pool, dx, &dy, rows, cols, {v, w});
    dx.release(pool);
    dy.release(pool);
    return m;
  };
  auto narrow = fit(x, y);
  auto wide = fit(xd, yd);
  ASSERT_TRUE(narrow && wide);
  const auto fn = narrow->feature_log_prob->to_host(pool);
  const auto fw = wide->feature_log_prob->to_host(pool);
  for (size_t i = 0; i < fn.size(); ++i) {
    ASSERT_TRUE(std::isfinite(fn[i])) << i;
    // Equality with the f64 value rounded once to float leaves no room for f32 rounding in the
    // intermediate steps.
    EXPECT_EQ(fn[i], float(fw[i])) << i;
  }
  // Queries whose f32 scores pass f32 (about -3e38 per feature) get the
  // labels and probabilities of f64; the fitted rows (scores within f32)
  // those of f64 as well.
  std::vector<float> q = {3e38f, 3e38f, 3e38f, 3e38f, 1e38f, 0.0f, 0.0f, 2e38f, 3e38f, 3e38f, 3e38f, 0.0f};
  std::vector<double> qd(q.begin(), q.end());
  auto dq = *DeviceArray<float>::from_host(pool, std::span<const float>(q));
  // Calls the f32 device product directly to prove that these queries overflow it. Otherwise the
  // comparisons below could pass without reaching the long double scoring.
  auto raw = zorv_algos::naive_bayes::discrete::device_scores<float>(pool, dq, 4, cols, *narrow->feature_log_prob, 2);
  dq.release(pool);
  ASSERT_TRUE(raw);
  EXPECT_FALSE(std::isfinite((*raw)[0])) << "the fixture no longer overflows the f32 product";
  // Each pass takes the same rows in float and double: first the 40 fitted rows, then the 4
  // queries (12 values over 3 columns).
  for (const auto& [xn, xw, n] : {std::tuple{&x, &xd, rows}, std::tuple{&q, &qd, size_t(4)}}) {
    auto ln = narrow->predict_labels_host(pool, *xn, n, cols);
    auto lw = wide->predict_labels_host(pool, *xw, n, cols);
    ASSERT_TRUE(ln && lw);
    EXPECT_EQ(*ln, *lw);
    auto pn = narrow->predict_proba_host(pool, *xn, n, cols);
    auto pw = wide->predict_proba_host(pool, *xw, n, cols);
    ASSERT_TRUE(pn && pw);
    for (size_t i = 0; i < pn->size(); ++i) {
      ASSERT_TRUE(std::isfinite((*pn)[i])) << i;
      EXPECT_NEAR(double((*pn)[i]), (*pw)[i], 1e-6) << i;
    }
  }
}
