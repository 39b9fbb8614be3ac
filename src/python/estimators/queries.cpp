// The check of a result's size and the row blocks a prediction runs in.
#include "python/estimators/queries.hpp"

#include <algorithm>
#include <optional>

#include "algos/host_memory.hpp"
#include "core/checked.hpp"
#include "device/capability.hpp"

namespace zorv_py::estimators::common {

size_t rows_per_block(size_t row_bytes, size_t max_rows) {
  const uint64_t limit = zorv_device::capability::max_binding_bytes();
  // A zero `row_bytes` sets no binding bound, which leaves `max_rows` as the only cap.
  const uint64_t by_binding = row_bytes == 0 ? UINT64_MAX : limit / row_bytes;
  // At least 1 even when one row exceeds the binding, so `plan_row_blocks` can divide by it.
  return std::max<size_t>(1, size_t(std::min<uint64_t>(by_binding, max_rows)));
}

RowBlocks plan_row_blocks(size_t rows, size_t row_bytes, size_t max_rows) {
  const size_t most = rows_per_block(row_bytes, max_rows);
  // Rounds up without a sum that could wrap when `most` is SIZE_MAX: 10 rows at most 4 give 2 + 1
  // = 3 blocks, of 3, 3 and 4 rows. Zero rows still give one empty block.
  const size_t count = rows <= most ? 1 : rows / most + (rows % most != 0);
  return RowBlocks{count, rows};
}

PyResult<void> admit_result(std::string_view est, const ResultSize& result, std::initializer_list<uint64_t> shape) {
  const uint64_t limit = zorv_algos::host_memory::table_limit();
  std::optional<uint64_t> bytes = result.entry_bytes;
  // Once empty, the product stays empty through later axes, even a zero one, and is refused like
  // one over the limit.
  for (const uint64_t n : shape) bytes = bytes ? zorv_core::checked::mul(*bytes, n) : std::nullopt;
  if (bytes && *bytes <= limit) return {};
  const std::span<const uint64_t> axes(shape.begin(), shape.size());
  return std::unexpected(errors::result_too_large(est, result.label, axes, limit, result.entry_bytes));
}

}  // namespace zorv_py::estimators::common
