// Error templates and number formatting.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "algos/error.hpp"
#include "core/error.hpp"
#include "core/format.hpp"

using zorv_algos::error::AlgoError;
using zorv_algos::error::BuildError;
using zorv_core::error::BridgeError;
using zorv_core::error::PrimError;
namespace fmt = zorv_core::format;

// Expected strings are compared as text, so the sign of -0.0 counts, though -0.0 == 0.0 as
// numbers. Plain form never switches to an exponent in these cases: 1e-7 is written with all its
// zeros and 1e21 with all 22 digits.
TEST(Format, RealsPlainShortest) {
  const double inf = std::numeric_limits<double>::infinity();
  // Shortest means the fewest digits that still read back as the same double, so 0.1 stays "0.1"
  // while 1.0 / 3.0 needs sixteen threes.
  const std::pair<double, const char*> cases[] = {
      {0.5, "0.5"}, {1.0, "1"}, {-2.0, "-2"}, {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"},
      {-0.0, "-0"}, {std::nan(""), "NaN"}, {inf, "inf"}, {-inf, "-inf"}, {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
  };
  // One assertion serves the whole table, so the streamed value tells which row failed.
  for (auto [v, s] : cases) EXPECT_EQ(fmt::real(v), s) << v;
}

// The exponent has no plus sign and no zero padding: 3.0 gives "3e0", where printf's %e style
// would give "e+00". NaN and infinity carry no exponent and read as in the plain form.
TEST(Format, RealsExponentShortest) {
  const std::pair<double, const char*> cases[] = {
      {0.00012, "1.2e-4"}, {3.0, "3e0"}, {-25.0, "-2.5e1"}, {0.0, "0e0"}, {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"}, {1e100, "1e100"}, {1.5e-300, "1.5e-300"},
  };
  for (auto [v, s] : cases) EXPECT_EQ(fmt::real_exp(v), s) << v;
}

TEST(Errors, PrimTemplates) {
  EXPECT_EQ(PrimError::ShapeMismatch("input", 3, 4, 10).message(),
            "primitive 'input' shape mismatch: rows(3) * cols(4) = 12 != len(10)");
  // Lengths that agree are no mismatch: the text names the shape instead.
  const struct {
    // Each row keeps a built error beside its full text. With a zero length, the zero dimension
    // picks the wording, and two zeros give "is empty" rather than either one-sided text; 3 * 4 =
    // 12 with length 12 falls through to "cannot take".
    PrimError e;
    const char* text;
  } agree[] = {
      {PrimError::ShapeMismatch("input", 0, 4, 0), "primitive 'input' has no rows (cols = 4)"},
      {PrimError::ShapeMismatch("input", 3, 0, 0), "primitive 'input' has no columns (rows = 3)"},
      {PrimError::ShapeMismatch("input", 0, 0, 0), "primitive 'input' is empty"},
      {PrimError::ShapeMismatch("input", 3, 4, 12), "primitive 'input' cannot take rows(3) * cols(4)"},
      {PrimError::Refused("cholesky", "solves at most 64 unknowns, got 65"),
       "primitive 'cholesky' solves at most 64 unknowns, got 65"},
      {PrimError::NonFinite("eig"),
       "primitive 'eig' met a NaN or an infinity (in its input, or in products that overflow the float width)"},
  };
  // The rows are const, so message() must stay callable on a const error.
  for (const auto& c : agree) EXPECT_EQ(c.e.message(), c.text);
  // Sizes whose product passes 64 bits show the true product.
  const struct {
    // The last two shape rows are the sharpest: in 64 bits, 2^32 * 2^32 wraps to 0 and UINT64_MAX
    // squared wraps to 1, exactly the lengths given. A wrapped comparison would take them for
    // agreeing lengths and choose another text. The widest product still fits in 128 bits.
    PrimError e;
    const char* text;
  } large[] = {
      {PrimError::ShapeMismatch("a", uint64_t(1) << 32, (uint64_t(1) << 32) + 1, 5),
       "primitive 'a' shape mismatch: rows(4294967296) * cols(4294967297) = 18446744078004518912 != len(5)"},
      {PrimError::ShapeMismatch("x", uint64_t(1) << 40, uint64_t(1) << 30, 400),
       "primitive 'x' shape mismatch: rows(1099511627776) * cols(1073741824) = 1180591620717411303424 != len(400)"},
      {PrimError::ShapeMismatch("x", UINT64_MAX, UINT64_MAX, 1),
       "primitive 'x' shape mismatch: rows(18446744073709551615) * cols(18446744073709551615) = "
       "340282366920938463426481119284349108225 != len(1)"},
      {PrimError::ShapeMismatch("x", uint64_t(1) << 32, uint64_t(1) << 32, 0),
       "primitive 'x' shape mismatch: rows(4294967296) * cols(4294967296) = 18446744073709551616 != len(0)"},
      {PrimError::BindingTooLarge("device_buffer", 160000000, 134217728),
       "primitive 'device_buffer' needs 160000000 bytes, more than the device's largest storage binding "
       "(134217728 bytes)"},
  };
  for (const auto& c : large) EXPECT_EQ(c.e.message(), c.text);
  // An oversized binding shares its kind with GeometryOverflow, so callers that branch on kind()
  // cannot tell the two apart; only the message differs.
  EXPECT_EQ(PrimError::BindingTooLarge("device_buffer", 9, 8).kind(), PrimError::Kind::GeometryOverflow);
  // The tree trainers' refusals of what their settings count, which the
  // estimators name by those settings.
  EXPECT_EQ(PrimError::TooManyTrees("hist_gradient_boosting", 100000, 88069, 3).message(),
            "primitive 'hist_gradient_boosting' lays out 100000 \u00d7 3 trees, past the 88069 \u00d7 3 whose arrays "
            "fit one storage binding");
  // The tree count is the last argument but comes first in the text. All three are plain integers,
  // so a swapped pair would still compile and only this text would show it.
  EXPECT_EQ(PrimError::TreesTooDeep("random_forest", 9, 8, 5).message(),
            "primitive 'random_forest' grows its 5 trees to level 9, past depth 8, the deepest whose model arrays "
            "fit one storage binding");
  // The norm uses the exponent form, 1.2e-4, not the plain 0.00012.
  EXPECT_EQ(PrimError::NoConvergence("eig", 30, 0.00012).message(),
            "primitive 'eig' did not converge within 30 sweeps (off-diagonal norm 1.2e-4)");
  // A NaN pivot is reported under the same "non-positive" wording as a negative or zero one would
  // be.
  EXPECT_EQ(PrimError::NotPositiveDefinite("cholesky", std::nan(""), 2).message(),
            "primitive 'cholesky' is not positive-definite: non-positive pivot NaN at diagonal index 2 (matrix is not "
            "SPD; Cholesky factor does not exist)");
  // The factors are printed unmultiplied. 7 * 9 is tiny, which shows that the factory formats what
  // it is given and leaves the limit check to its caller.
  EXPECT_EQ(PrimError::GeometryOverflow("gram", 7, 9).message(),
            "primitive 'gram' geometry 7 * 9 is past the 32-bit index space of one launch");
  // Here the name sits in parentheses instead of quotes after "primitive".
  EXPECT_EQ(PrimError::DimensionMismatch("k", 3, 4).message(),
            "primitive dimension mismatch (k): lhs declares 3, rhs declares 4");
  EXPECT_EQ(PrimError::NotSquare("eig", 2, 3).message(), "primitive 'eig' must be square: rows(2) != cols(3)");
  EXPECT_EQ(PrimError::UnexpectedNone("svd", "u").message(),
            "primitive 'svd' returned an unexpected None (u); an internal invariant was violated");
}

TEST(Errors, BridgeTemplates) {
  EXPECT_EQ(BridgeError::NonZeroOffset(3).message(),
            "arrow array has non-zero offset 3; expected a non-sliced (offset == 0) array");
  EXPECT_EQ(BridgeError::Nulls(2).message(), "arrow array contains 2 null(s); a null-free buffer is required");
  // The expected type comes first, then the one found.
  EXPECT_EQ(BridgeError::TypeMismatch("Float32", "Int64").message(),
            "arrow data type mismatch: expected Float32, found Int64");
}

TEST(Errors, BuildAndAlgoWrapping) {
  auto b = BuildError::InvalidAlpha("ridge", -1.0);
  EXPECT_EQ(b.message(), "estimator 'ridge': alpha = -1 is invalid (must be >= 0)");
  // Copy-initialisation needs an implicit conversion from BuildError; making that constructor
  // explicit would break this line. The inner message is kept whole behind a prefix.
  AlgoError wrapped = b;
  EXPECT_EQ(wrapped.message(), "estimator build error: estimator 'ridge': alpha = -1 is invalid (must be >= 0)");
  // A PrimError converts the same way but gets its own prefix, so the text shows which layer
  // failed.
  AlgoError prim = PrimError::ShapeMismatch("input", 3, 4, 10);
  EXPECT_EQ(prim.message(),
            "estimator primitive error: primitive 'input' shape mismatch: rows(3) * cols(4) = 12 != len(10)");
  // Errors built directly as AlgoError get no wrapping prefix.
  EXPECT_EQ(AlgoError::NotFitted("logistic_regression", "fit (requires y)").message(),
            "estimator 'logistic_regression': 'fit (requires y)' called before fit (no fitted state)");
  EXPECT_EQ(BuildError::InvalidPerplexity("tsne", std::nan("")).message(),
            "estimator 'tsne': perplexity = NaN is invalid (must be finite and > 0)");
  EXPECT_EQ(AlgoError::InvalidLabels("gaussian_nb", "empty").message(),
            "estimator 'gaussian_nb': invalid labels \u2014 empty");
  // The second number is the min_cluster_size in force, quoted so the reader sees why 3 fails
  // against 5.
  EXPECT_EQ(BuildError::InvalidMaxClusterSize("hdbscan", 3, 5).message(),
            "estimator 'hdbscan': max_cluster_size = 3 is invalid (must be 0 = unbounded, or >= min_cluster_size = 5)");
  // The order is (p, d, q), followed by the bound for p and q, then the one for d. (1, 2, 3) lies
  // within 5 and 2, so this checks wording only, not the bound itself.
  EXPECT_EQ(BuildError::InvalidArimaOrder("arima", 1, 2, 3, 5, 2).message(),
            "estimator 'arima': order (1, 2, 3) has a component over the zorv bound (p, q <= 5, d <= 2)");
}
