// Error values of the host drivers (PrimError) and of the Arrow validation
// (BridgeError), plus the one unwinding path of the library: panic().
//
// Fallible calls return std::expected<T, E>; nothing here is thrown. A panic is
// reserved for broken internal invariants and device failures (a failed
// read-back, a kernel that does not compile): it unwinds to the Python
// boundary, which raises the module's panic exception and poisons the pool lock.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zorv_core::error {

// What an overflow or underflow refusal names when the sums and products of
// the data itself leave the width (every floor's refusals use this one text).
inline constexpr std::string_view kProductsOfData = "the products of this data";

class PrimError {
 public:
  enum class Kind { ShapeMismatch, DimensionMismatch, NotSquare, NoConvergence,
                    NotPositiveDefinite, GeometryOverflow, UnexpectedNone, Overflow, Refused, NonFinite, Interrupted,
                    TooManyTrees, TreesTooDeep, OutOfMemory };
  // Which memory a driver could not have.
  enum class Memory { Host, Device };

  static PrimError ShapeMismatch(std::string_view prim, uint64_t rows, uint64_t cols, uint64_t len) {
    return PrimError(Kind::ShapeMismatch, prim, {}, rows, cols, len, 0.0);
  }
  static PrimError DimensionMismatch(std::string_view what, uint64_t lhs, uint64_t rhs) {
    return PrimError(Kind::DimensionMismatch, what, {}, lhs, rhs, 0, 0.0);
  }
  static PrimError NotSquare(std::string_view prim, uint64_t rows, uint64_t cols) {
    return PrimError(Kind::NotSquare, prim, {}, rows, cols, 0, 0.0);
  }
  static PrimError NoConvergence(std::string_view prim, uint32_t sweeps, double off_norm) {
    return PrimError(Kind::NoConvergence, prim, {}, sweeps, 0, 0, off_norm);
  }
  static PrimError NotPositiveDefinite(std::string_view prim, double pivot, uint64_t index) {
    return PrimError(Kind::NotPositiveDefinite, prim, {}, index, 0, 0, pivot);
  }
  // A factorisation's pivot at or below its threshold: the text names both.
  static PrimError NotPositiveDefinite(std::string_view prim, double pivot, uint64_t index, double threshold) {
    PrimError e(Kind::NotPositiveDefinite, prim, {}, index, 0, 0, pivot);
    e.threshold_ = threshold;
    return e;
  }
  static PrimError GeometryOverflow(std::string_view prim, uint64_t a, uint64_t b) {
    return PrimError(Kind::GeometryOverflow, prim, {}, a, b, 0, 0.0);
  }
  // A buffer of `bytes` bytes past the device's largest storage binding of
  // `limit` bytes: a geometry overflow whose text names both sizes.
  static PrimError BindingTooLarge(std::string_view prim, uint64_t bytes, uint64_t limit) {
    PrimError e(Kind::GeometryOverflow, prim, {}, bytes, limit, 0, 0.0);
    e.binding_ = true;
    return e;
  }
  static PrimError UnexpectedNone(std::string_view prim, std::string_view what) {
    return PrimError(Kind::UnexpectedNone, prim, what, 0, 0, 0, 0.0);
  }
  // Values of finite input whose arithmetic leaves the float range (`what`
  // says which and what is needed instead).
  static PrimError Overflow(std::string_view prim, std::string_view what) {
    return PrimError(Kind::Overflow, prim, what, 0, 0, 0, 0.0);
  }

  // An argument the driver cannot take, with its cause: "primitive '{}' {}"
  // (a size past its limit, an empty matrix, a parameter out of range).
  static PrimError Refused(std::string_view prim, std::string_view detail) {
    return PrimError(Kind::Refused, prim, detail, 0, 0, 0, 0.0);
  }
  // A parameter outside its range: "primitive '{}' needs {rule}, got {got}".
  static PrimError OutOfRange(std::string_view prim, std::string_view rule, std::string_view got);
  // A size or index past the 32-bit indices of the kernels.
  static PrimError PastIndexLimit(std::string_view what, uint64_t value);
  // A row's class label index past the class count (refused).
  static PrimError LabelOutOfRange(std::string_view prim, uint64_t label, uint64_t row, uint64_t n_classes);
  // A tree trainer asked for `rounds` rounds of `per_round` trees where its
  // arrays (the model's and those the tree count sizes) fit one storage
  // binding, at its other settings, for `most` rounds at most: the caller
  // names the setting that counts them.
  static PrimError TooManyTrees(std::string_view prim, uint64_t rounds, uint64_t most, uint64_t per_round) {
    return PrimError(Kind::TooManyTrees, prim, {}, rounds, most, per_round, 0.0);
  }
  // A tree trainer's `n_trees` trees reached level `depth`, past the deepest
  // layout (`deepest` levels) whose model arrays fit one storage binding: the
  // caller names the setting that lets them grow so deep.
  static PrimError TreesTooDeep(std::string_view prim, uint64_t depth, uint64_t deepest, uint64_t n_trees) {
    return PrimError(Kind::TreesTooDeep, prim, {}, depth, deepest, n_trees, 0.0);
  }
  // A NaN or an infinity met in the driver's input or in its products.
  static PrimError NonFinite(std::string_view prim) { return PrimError(Kind::NonFinite, prim, {}, 0, 0, 0, 0.0); }
  // Work stopped at `prim` because it was asked to stop (device/interrupt.hpp):
  // the caller gives up its result; the Python boundary raises what stopped it.
  static PrimError Interrupted(std::string_view prim) {
    return PrimError(Kind::Interrupted, prim, {}, 0, 0, 0, 0.0);
  }

  // A buffer of `bytes` bytes that the device could not allocate: its
  // memory (device memory, or host memory for the driver's own records) has
  // run out. The caller gives up; the Python boundary raises MemoryError
  // naming the estimator and method that ran out.
  static PrimError OutOfMemory(std::string_view prim, uint64_t bytes, Memory memory) {
    PrimError e(Kind::OutOfMemory, prim, {}, bytes, 0, 0, 0.0);
    e.memory_ = memory;
    return e;
  }

  Kind kind() const { return kind_; }
  // The memory that ran out, for OutOfMemory.
  Memory memory() const { return memory_; }
  std::string_view prim() const { return prim_; }
  uint64_t a() const { return a_; }
  uint64_t b() const { return b_; }
  uint64_t c() const { return c_; }
  double value() const { return r_; }
  std::optional<double> threshold() const { return threshold_; }
  std::string message() const;

 private:
  PrimError(Kind k, std::string_view p, std::string_view w, uint64_t a, uint64_t b, uint64_t c, double r)
      : kind_(k), prim_(p), what_(w), a_(a), b_(b), c_(c), r_(r) {}
  Kind kind_;
  std::string prim_;
  std::string what_;
  uint64_t a_, b_, c_;
  double r_;
  bool binding_ = false;
  Memory memory_ = Memory::Host;
  std::optional<double> threshold_;
};

class BridgeError {
 public:
  enum class Kind { NonZeroOffset, Nulls, Layout, TypeMismatch };
  static BridgeError NonZeroOffset(uint64_t offset) { return BridgeError(Kind::NonZeroOffset, offset, {}, {}); }
  static BridgeError Nulls(uint64_t count) { return BridgeError(Kind::Nulls, count, {}, {}); }
  static BridgeError Layout(std::string detail) { return BridgeError(Kind::Layout, 0, std::move(detail), {}); }
  static BridgeError TypeMismatch(std::string expected, std::string found) {
    return BridgeError(Kind::TypeMismatch, 0, std::move(expected), std::move(found));
  }
  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  BridgeError(Kind k, uint64_t n, std::string t1, std::string t2)
      : kind_(k), n_(n), t1_(std::move(t1)), t2_(std::move(t2)) {}
  Kind kind_;
  uint64_t n_;
  std::string t1_, t2_;
};

template <class T>
using PrimResult = std::expected<T, PrimError>;

// The unwinding payload of a fatal internal error.
struct Panic {
  std::string message;
};

[[noreturn]] void panic(std::string message);

}  // namespace zorv_core::error

#define ZORV_CAT2(a, b) a##b
#define ZORV_CAT(a, b) ZORV_CAT2(a, b)

// `ZORV_TRY(auto x, expr);` binds the value of a std::expected or returns its
// error from the enclosing function (converted to that function's error type).
#define ZORV_TRY(lhs, expr)                                              \
  auto ZORV_CAT(zorv_try_, __LINE__) = (expr);                           \
  if (!ZORV_CAT(zorv_try_, __LINE__))                                    \
    return std::unexpected(std::move(ZORV_CAT(zorv_try_, __LINE__)).error()); \
  lhs = std::move(*ZORV_CAT(zorv_try_, __LINE__))

// `ZORV_CHECK(expr);` for a std::expected<void, E>.
#define ZORV_CHECK(expr)                                                 \
  do {                                                                   \
    auto zorv_chk_ = (expr);                                             \
    if (!zorv_chk_) return std::unexpected(std::move(zorv_chk_).error()); \
  } while (0)
