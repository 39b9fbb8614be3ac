// Per-row k-smallest selection kernels (src/kernels/glsl/topk.glsl): identity
// records and launch bindings.
//
// All four kernels write, for every row r below `rows`, the k first pairs of
// the row in selection order to out_val / out_idx at r * k ... r * k + k - 1:
// ascending value, equal values by ascending column, NaN after every number
// (NaNs among themselves by column). The row of a workgroup is its linear
// index over a grid that may be folded over x and y (wg.y * num_wg.x + wg.x);
// workgroups past the last row do nothing.
//
// The bindings hold no policy: each binds its arguments in parameter order
// and queues one launch with the caller's geometry. Callers guarantee
// 1 <= k <= cols, the buffer lengths, offsets that fit in u32, a power-of-two
// workgroup size of at most 256 (1 for select_k) and, for the one-pass
// kernels, k <= 32. The selection driver (prims/topk.hpp) also keeps
// every invocation inside the device's loop budget.
#pragma once
#include <cstdint>
#include <string>

#include "kernels/kernel.hpp"

namespace zorv_kernels::topk {

namespace detail {
inline constexpr const char* kFile = "topk.glsl";
}

// One-pass selection, k <= 32: a sorted private list per thread, merged
// through shared memory in k steps.
inline const KernelDef SelectKOnepassInfo{"select_k_onepass",
                                          detail::kFile,
                                          {{"dist", "F", Access::Read},
                                           {"out_val", "F", Access::Write},
                                           {"out_idx", "uint", Access::Write}},
                                          {{"rows", "uint"}, {"cols", "uint"}, {"k", "uint"}}};

// One-pass merge of candidate pairs: ordered by (value, column within the
// row), out_idx receives cand_idx of the winning column.
inline const KernelDef SelectKOnepassIndexedInfo{"select_k_onepass_indexed",
                                                 detail::kFile,
                                                 {{"cand_val", "F", Access::Read},
                                                  {"cand_idx", "uint", Access::Read},
                                                  {"out_val", "F", Access::Write},
                                                  {"out_idx", "uint", Access::Write}},
                                                 {{"rows", "uint"}, {"cols", "uint"}, {"k", "uint"}}};

// Serial selection: one single-thread workgroup per row. Runs the passes
// [pass_begin, pass_end) over the columns [col_begin, col_end) of every row;
// a pass split over several launches keeps its running best pair in its own
// output slot, so the outputs are read as well as written.
inline const KernelDef SelectKInfo{"select_k",
                                   detail::kFile,
                                   {{"dist", "F", Access::Read},
                                    {"out_val", "F", Access::ReadWrite},
                                    {"out_idx", "uint", Access::ReadWrite}},
                                   {{"rows", "uint"},
                                    {"cols", "uint"},
                                    {"k", "uint"},
                                    {"pass_begin", "uint"},
                                    {"pass_end", "uint"},
                                    {"col_begin", "uint"},
                                    {"col_end", "uint"}}};

// Shared-memory multi-pass selection: one workgroup per row, one pass per
// selected pair, with the same pass and column ranges as select_k.
inline const KernelDef SelectKSharedInfo{"select_k_shared",
                                         detail::kFile,
                                         {{"dist", "F", Access::Read},
                                          {"out_val", "F", Access::ReadWrite},
                                          {"out_idx", "uint", Access::ReadWrite}},
                                         {{"rows", "uint"},
                                          {"cols", "uint"},
                                          {"k", "uint"},
                                          {"pass_begin", "uint"},
                                          {"pass_end", "uint"},
                                          {"col_begin", "uint"},
                                          {"col_end", "uint"}}};

// Row-strip selection for CPU devices: one invocation per (row, strip) of
// strip_len columns, a sorted list of KMAX >= k entries in registers (the
// compile-time option KMAX, one of kRowsCapacities). One strip writes the
// row's k pairs at r * k; several write k pairs per strip at
// (r * strips + s) * k (global column indices, padded by (NaN, 0xffffffff)),
// which select_k_rows_merge reduces. Invocation g takes row g % rows and
// strip g / rows; the grid covers rows * strips invocations.
inline const KernelDef SelectKRowsInfo{"select_k_rows",
                                       detail::kFile,
                                       {{"dist", "F", Access::Read},
                                        {"out_val", "F", Access::Write},
                                        {"out_idx", "uint", Access::Write}},
                                       {{"rows", "uint"}, {"cols", "uint"}, {"k", "uint"}, {"strip_len", "uint"},
                                        {"strips", "uint"}}};

// The same over norm-form squared distances formed from a product on the fly:
// max(xnorm[r] + ynorm[c] - 2 xy[r, c], 0), as dist_combine_clamp forms them.
inline const KernelDef SelectKRowsNormInfo{"select_k_rows_norm",
                                           detail::kFile,
                                           {{"xy", "F", Access::Read},
                                            {"xnorm", "F", Access::Read},
                                            {"ynorm", "F", Access::Read},
                                            {"out_val", "F", Access::Write},
                                            {"out_idx", "uint", Access::Write}},
                                           {{"rows", "uint"}, {"cols", "uint"}, {"k", "uint"}, {"strip_len", "uint"},
                                            {"strips", "uint"}}};

// The same over candidate pairs (cand_val, cand_idx), rows x cols, ordered
// by (value, carried index): the merge of the strips' lists, itself in strips
// when the candidates of a row pass one invocation's loop budget.
inline const KernelDef SelectKRowsMergeInfo{"select_k_rows_merge",
                                            detail::kFile,
                                            {{"cand_val", "F", Access::Read},
                                             {"cand_idx", "uint", Access::Read},
                                             {"out_val", "F", Access::Write},
                                             {"out_idx", "uint", Access::Write}},
                                            {{"rows", "uint"}, {"cols", "uint"}, {"k", "uint"}, {"strip_len", "uint"},
                                             {"strips", "uint"}}};

// List capacities the row-strip kernels are compiled for.
inline constexpr uint32_t kRowsCapacities[] = {4, 8, 16, 24, 32};
// The smallest capacity of at least k (k <= 32).
inline uint32_t rows_capacity(uint32_t k) {
  for (uint32_t c : kRowsCapacities)
    if (k <= c) return c;
  return 32;
}

// The work units of the selections' launch blocks: the values a launch scans,
// a row's columns over the passes it runs.
inline double scan_work(uint64_t rows, uint64_t cols, uint64_t passes = 1) {
  return double(rows) * double(cols) * double(passes);
}
// The passes and columns one launch of a multi-pass kernel covers.
struct PassRange {
  uint32_t pass_begin = 0, pass_end = 0;
  uint32_t col_begin = 0, col_end = 0;
};

namespace select_k_onepass {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding dist, Binding out_val, Binding out_idx,
                        uint32_t rows, uint32_t cols, uint32_t k) {
  return c.launch(SelectKOnepassInfo, elem_of<F>(), count, size, {dist, out_val, out_idx}, {rows, cols, k});
}
}  // namespace select_k_onepass

namespace select_k_onepass_indexed {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding cand_val, Binding cand_idx, Binding out_val,
                        Binding out_idx, uint32_t rows, uint32_t cols, uint32_t k) {
  return c.launch(SelectKOnepassIndexedInfo, elem_of<F>(), count, size, {cand_val, cand_idx, out_val, out_idx},
                  {rows, cols, k});
}
}  // namespace select_k_onepass_indexed

namespace select_k {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding dist, Binding out_val, Binding out_idx,
                        uint32_t rows, uint32_t cols, uint32_t k, PassRange range) {
  return c.launch(SelectKInfo, elem_of<F>(), count, size, {dist, out_val, out_idx},
                  {rows, cols, k, range.pass_begin, range.pass_end, range.col_begin, range.col_end});
}
}  // namespace select_k

namespace select_k_shared {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding dist, Binding out_val, Binding out_idx,
                        uint32_t rows, uint32_t cols, uint32_t k, PassRange range) {
  return c.launch(SelectKSharedInfo, elem_of<F>(), count, size, {dist, out_val, out_idx},
                  {rows, cols, k, range.pass_begin, range.pass_end, range.col_begin, range.col_end});
}
}  // namespace select_k_shared

namespace select_k_rows {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding dist, Binding out_val, Binding out_idx,
                        uint32_t rows, uint32_t cols, uint32_t k, uint32_t strip_len, uint32_t strips) {
  const Define kmax[] = {{"KMAX", std::to_string(rows_capacity(k)) + "u"}};
  return c.launch(SelectKRowsInfo, elem_of<F>(), count, size, {dist, out_val, out_idx},
                  {rows, cols, k, strip_len, strips}, kmax);
}
}  // namespace select_k_rows

namespace select_k_rows_norm {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding xy, Binding xnorm, Binding ynorm, Binding out_val,
                        Binding out_idx, uint32_t rows, uint32_t cols, uint32_t k, uint32_t strip_len,
                        uint32_t strips) {
  const Define kmax[] = {{"KMAX", std::to_string(rows_capacity(k)) + "u"}};
  return c.launch(SelectKRowsNormInfo, elem_of<F>(), count, size, {xy, xnorm, ynorm, out_val, out_idx},
                  {rows, cols, k, strip_len, strips}, kmax);
}
}  // namespace select_k_rows_norm

namespace select_k_rows_merge {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding cand_val, Binding cand_idx, Binding out_val,
                        Binding out_idx, uint32_t rows, uint32_t cols, uint32_t k, uint32_t strip_len,
                        uint32_t strips) {
  const Define kmax[] = {{"KMAX", std::to_string(rows_capacity(k)) + "u"}};
  return c.launch(SelectKRowsMergeInfo, elem_of<F>(), count, size, {cand_val, cand_idx, out_val, out_idx},
                  {rows, cols, k, strip_len, strips}, kmax);
}
}  // namespace select_k_rows_merge

}  // namespace zorv_kernels::topk
