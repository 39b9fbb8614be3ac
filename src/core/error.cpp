/*
 * Builds the text of the library's error values and raises its panic. The factories of PrimError
 * and BridgeError store raw values in shared slots; the message() methods read those slots back by
 * kind_ and pass them through the format helpers to fill. What a_, b_ and c_ mean depends on the
 * kind, so the argument order here has to match the order in which the factory set them.
 */
#include "core/error.hpp"

#include "core/format.hpp"

namespace zorv_core::error {

using zorv_core::format::count;
using zorv_core::format::count_wide;
using zorv_core::format::fill;
using zorv_core::format::real_exp;

std::string PrimError::message() const {
  switch (kind_) {
    case Kind::ShapeMismatch: {
      // The true product: two 64-bit sizes multiply within 128 bits.
      const unsigned __int128 product = (unsigned __int128)a_ * b_;
      // Compared in 128 bits so that a wrapped product is still reported: rows = cols = 2^32 gives
      // 2^64, not 0, and so differs from a len of 0.
      if (product != c_)
        return fill("primitive '{}' shape mismatch: rows({}) * cols({}) = {} != len({})",
                    {prim_, count(a_), count(b_), count_wide(product), count(c_)});
      // The lengths agree: the shape itself is what the driver cannot take.
      if (a_ == 0 && b_ != 0) return fill("primitive '{}' has no rows (cols = {})", {prim_, count(b_)});
      if (b_ == 0 && a_ != 0) return fill("primitive '{}' has no columns (rows = {})", {prim_, count(a_)});
      // Both tests above have failed, so a zero a_ here means that rows and cols are both zero.
      if (a_ == 0) return fill("primitive '{}' is empty", {prim_});
      return fill("primitive '{}' cannot take rows({}) * cols({})", {prim_, count(a_), count(b_)});
    }
    case Kind::DimensionMismatch:
      return fill("primitive dimension mismatch ({}): lhs declares {}, rhs declares {}",
                  {prim_, count(a_), count(b_)});
    case Kind::NotSquare:
      return fill("primitive '{}' must be square: rows({}) != cols({})", {prim_, count(a_), count(b_)});
    case Kind::NoConvergence:
      return fill("primitive '{}' did not converge within {} sweeps (off-diagonal norm {})",
                  {prim_, count(a_), real_exp(r_)});
    case Kind::NotPositiveDefinite:
      if (threshold_)
        return fill("primitive '{}' is not positive-definite: pivot {} ≤ threshold {} at diagonal index {} "
                    "(matrix is not SPD; Cholesky factor does not exist)",
                    {prim_, real_exp(r_), real_exp(*threshold_), count(a_)});
      return fill("primitive '{}' is not positive-definite: non-positive pivot {} at diagonal index {} "
                  "(matrix is not SPD; Cholesky factor does not exist)",
                  {prim_, real_exp(r_), count(a_)});
    case Kind::GeometryOverflow:
      // Here a_ is the buffer's size in bytes and b_ the limit, not two factors.
      if (binding_)
        return fill("primitive '{}' needs {} bytes, more than the device's largest storage binding ({} bytes)",
                    {prim_, count(a_), count(b_)});
      // Now a_ and b_ are factors: 65536 * 65536 = 2^32 fits in 64 bits and gets the index-space
      // text, while 2^32 * 2^32 falls through to the overflow text.
      if (uint64_t p; !__builtin_mul_overflow(a_, b_, &p))
        return fill("primitive '{}' geometry {} * {} is past the 32-bit index space of one launch",
                    {prim_, count(a_), count(b_)});
      return fill("primitive '{}' geometry overflows usize: {} * {} does not fit in usize",
                  {prim_, count(a_), count(b_)});
    case Kind::Overflow:
      return fill("primitive '{}' overflows: {}", {prim_, what_});
    case Kind::Refused: return fill("primitive '{}' {}", {prim_, what_});
    case Kind::NonFinite:
      return fill("primitive '{}' met a NaN or an infinity (in its input, or in products that overflow the float "
                  "width)",
                  {prim_});
    case Kind::Interrupted: return fill("primitive '{}' stopped: the work was interrupted", {prim_});
    case Kind::TooManyTrees:
      // c_, the trees per round, is used twice: rounds 500, most 200 and per_round 3 read as 500 ×
      // 3 against 200 × 3.
      return fill("primitive '{}' lays out {} \u00d7 {} trees, past the {} \u00d7 {} whose arrays fit one storage "
                  "binding",
                  {prim_, count(a_), count(c_), count(b_), count(c_)});
    case Kind::TreesTooDeep:
      return fill("primitive '{}' grows its {} trees to level {}, past depth {}, the deepest whose model arrays "
                  "fit one storage binding",
                  {prim_, count(c_), count(a_), count(b_)});
    case Kind::OutOfMemory:
      return fill("primitive '{}' ran out of memory: the {} memory a buffer of {} bytes needs could not be allocated",
                  {prim_, memory_ == Memory::Device ? "device" : "host", count(a_)});
    case Kind::UnexpectedNone:
      return fill("primitive '{}' returned an unexpected None ({}); an internal invariant was violated",
                  {prim_, what_});
  }
  // Reached only if kind_ holds none of the enumerators, as each case returns; a new Kind without
  // its own case would get an empty message.
  return {};
}

// n_ holds the offset or the null count, and t1_ the layout detail or the expected type, depending
// on kind_.
std::string BridgeError::message() const {
  switch (kind_) {
    case Kind::NonZeroOffset:
      return fill("arrow array has non-zero offset {}; expected a non-sliced (offset == 0) array", {count(n_)});
    case Kind::Nulls:
      return fill("arrow array contains {} null(s); a null-free buffer is required", {count(n_)});
    case Kind::Layout:
      return fill("arrow buffer is misaligned or wrongly sized for the target element type: {}", {t1_});
    case Kind::TypeMismatch:
      return fill("arrow data type mismatch: expected {}, found {}", {t1_, t2_});
  }
  return {};
}

// The filled text is a temporary, but PrimError copies it into what_ before the return expression
// ends.
PrimError PrimError::OutOfRange(std::string_view prim, std::string_view rule, std::string_view got) {
  return Refused(prim, fill("needs {}, got {}", {rule, got}));
}

// Compares nothing itself: the caller must have found value too large. The name in what takes the
// primitive's place in the text.
PrimError PrimError::PastIndexLimit(std::string_view what, uint64_t value) {
  return Refused(what, fill("is {}, past the 32-bit index limit 4294967295", {count(value)}));
}

PrimError PrimError::LabelOutOfRange(std::string_view prim, uint64_t label, uint64_t row, uint64_t n_classes) {
  return Refused(prim, fill("label index {} of row {} is out of range for {} classes",
                            {count(label), count(row), count(n_classes)}));
}

// Panic does not derive from std::exception, so a handler for that type lets it pass.
void panic(std::string message) { throw Panic{std::move(message)}; }

}  // namespace zorv_core::error
