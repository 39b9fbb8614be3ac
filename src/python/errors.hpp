// Python exceptions as deferred values: a kind and a message, turned into a
// real Python exception only once the interpreter lock is held again. Every
// library error type is mapped here and nowhere else.
#pragma once
#include <string>
#include <string_view>
#include <optional>
#include <span>

#include "algos/error.hpp"
#include "core/error.hpp"

namespace zorv_py::errors {

enum class PyExcKind { TypeError, ValueError, RuntimeError, OverflowError, ImportError, ArrowException };

struct PyErr {
  PyExcKind kind;
  std::string message;
};

// Raises `e` as a Python exception (requires the interpreter lock; never returns).
[[noreturn]] void raise(const PyErr& e);

PyErr algo_err_to_py(zorv_algos::error::AlgoError e);
PyErr build_err_to_py(zorv_algos::error::BuildError e);
PyErr bridge_err_to_py(zorv_core::error::BridgeError e);

PyErr not_fitted(std::string_view estimator, std::string_view label);
// A second `fit` of a class that fits once.
PyErr already_fitted(std::string_view estimator);
// Note the order: the requested width comes before the fitted one.
PyErr dtype_mismatch(std::string_view estimator, std::string_view requested, std::string_view fitted);
PyErr dtype_mismatch_in_stream(std::string_view estimator);
// The refusal of a NaN or an infinity in an input (the module's one text,
// zorv_algos::error::non_finite_text) as a ValueError.
PyErr non_finite(std::string_view input, bool nan, std::string_view dtype_label,
                 std::optional<uint64_t> index = std::nullopt);

// The short name of the GPU back end, used in the import and float64 texts.
inline constexpr std::string_view kBackendName = "vulkan";

}  // namespace zorv_py::errors
