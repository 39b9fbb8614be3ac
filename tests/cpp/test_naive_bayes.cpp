// Naive-Bayes shared routines and device steps against plain host loops.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "algos/naive_bayes/gaussian_nb.hpp"
#include "algos/naive_bayes/nb_common.hpp"
#include "device/runtime.hpp"

namespace nbc = zorv_algos::naive_bayes::nb_common;
using zorv_device::device_array::DeviceArray;
using zorv_device::pool::BufferPool;

TEST(NaiveBayesCommon, DecodeClassesTable) {
  struct Case {
    std::vector<double> labels;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {{3, -1, 3, 7}, nullptr},
      {{0.0000005, 1.9999995}, nullptr},
      {{0.5}, "labels must be integers (got 0.5)"},
      {{std::nan("")}, "labels must be integers (got NaN)"},
      {{double(0.1f)}, "labels must be integers (got 0.10000000149011612)"},
      {{3000000000.0}, "class label 3000000000 does not fit in i32"},
      {{1e19}, "class label 9223372036854775807 does not fit in i32"},
  };
  for (const auto& c : cases) {
    auto r = nbc::decode_classes_host("x_nb", c.labels);
    if (!c.error) {
      ASSERT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
  auto r = nbc::decode_classes_host("x_nb", std::vector<double>{3, -1, 3, 7});
  EXPECT_EQ(r->classes, (std::vector<int64_t>{-1, 3, 7}));
  EXPECT_EQ(r->class_of_row, (std::vector<size_t>{1, 0, 1, 2}));
}

TEST(NaiveBayesCommon, NormalizeAndDecode) {
  auto a = nbc::log_sum_exp_normalize(std::vector<double>{1000, 0}, 2);
  EXPECT_EQ(a.proba[0], 1.0);
  EXPECT_EQ(a.proba[1], 0.0);
  EXPECT_EQ(a.log_proba[1], -1000.0);
  const double inf = std::numeric_limits<double>::infinity();
  auto b = nbc::log_sum_exp_normalize(std::vector<double>{-inf, -inf}, 2);
  EXPECT_TRUE(std::isnan(b.proba[0]) && std::isnan(b.log_proba[1]));
  std::vector<int64_t> cls{10, 20, 30};
  EXPECT_EQ(nbc::argmax_decode(std::vector<double>{1, 3, 3}, cls), std::vector<int32_t>{20});
  EXPECT_EQ(nbc::argmax_decode(std::vector<double>{std::nan(""), 5, 1}, cls), std::vector<int32_t>{10});
  EXPECT_EQ(nbc::argmin_decode(std::vector<double>{2, 1, 1}, cls), std::vector<int32_t>{20});
  EXPECT_NEAR(*nbc::accuracy_score(std::vector<int32_t>{1, 2, 3}, std::vector<int32_t>{1, 2, 4}), 2.0 / 3, 1e-15);
  EXPECT_EQ(nbc::accuracy_score(std::vector<int32_t>{1, 2, 3}, std::vector<int32_t>{1, 2}).error(),
            "accuracy_score: pred/y_true length mismatch: LengthMismatch");
}

TEST(NaiveBayesCommon, AlphaAndPriors) {
  EXPECT_EQ(*nbc::validate_discrete_alpha("m", true, std::nullopt, 0.0), 0.0);
  EXPECT_EQ(*nbc::validate_discrete_alpha("m", false, std::nullopt, 0.0), 1e-10);
  EXPECT_FALSE(nbc::validate_discrete_alpha("m", true, std::nullopt, -1.0).has_value());
  std::vector<double> count{1, 1};
  EXPECT_TRUE(nbc::resolve_class_log_prior("m", true, std::vector<double>{0.5, 0.5000005}, count, 2).has_value());
  auto bad = nbc::resolve_class_log_prior("m", true, std::vector<double>{0.5, 0.6}, count, 2);
  EXPECT_NE(bad.error().message().find("(got 1.1)"), std::string::npos);
  auto uni = nbc::resolve_class_log_prior("m", false, std::nullopt, std::vector<double>{1, 2, 3, 4}, 4);
  EXPECT_DOUBLE_EQ((*uni)[3], std::log(0.25));
}

template <class F>
void check_grouped_reduce(double tol) {
  BufferPool pool(zorv_device::runtime::active_client());
  const size_t rows = 300, cols = 37, nc = 4;
  std::mt19937 g(7);
  std::uniform_real_distribution<double> u(-2, 2);
  std::vector<F> x(rows * cols);
  for (auto& v : x) v = F(u(g));
  std::vector<size_t> cls(rows);
  for (size_t i = 0; i < rows; ++i) cls[i] = (i * 7) % 3;  // class 3 stays empty
  auto dx = *DeviceArray<F>::from_host(pool, std::span<const F>(x));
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
  for (size_t i = 0; i < rows; ++i) y[i] = float(cls[i] = (i * 5 + i / 7) % nc);
  auto dx = *DeviceArray<float>::from_host(pool, std::span<const float>(x));
  auto dy = *DeviceArray<float>::from_host(pool, std::span<const float>(y));
  const uint8_t ops[] = {0, 5};
  auto both = nbc::grouped_reduce_host<float>(pool, x, rows, cols, cls, nc, ops);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ((*both)[0], *nbc::grouped_reduce<float>(pool, dx, rows, cols, cls, nc, 0));
  EXPECT_EQ((*both)[1], *nbc::grouped_reduce<float>(pool, dx, rows, cols, cls, nc, 5));

  namespace g_nb = zorv_algos::naive_bayes::gaussian_nb;
  auto build = [] { return *g_nb::GaussianNBBuilder{}.build<float>(); };
  auto read_back = g_nb::fit<float>(build(), pool, dx, &dy, rows, cols);
  auto in_place = g_nb::fit<float>(build(), pool, dx, &dy, rows, cols, x, y);
  ASSERT_TRUE(read_back && in_place);
  EXPECT_EQ(*read_back->epsilon, *in_place->epsilon);
  EXPECT_EQ(read_back->variances->to_host(pool), in_place->variances->to_host(pool));
  auto a = read_back->predict_proba(pool, dx, rows, cols);
  auto b = in_place->predict_proba_host(pool, x, rows, cols);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->to_host(pool), *b);
  a->release(pool);
}
