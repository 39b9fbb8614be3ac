#include "kernels/lbfgs.hpp"

#include "device/capability.hpp"
#include "device/launch.hpp"
#include "device/launch_blocks.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace zorv_kernels::lbfgs {

namespace {
PrimResult<void> need(const Binding& bnd, const char* name, uint64_t rows, uint64_t cols) {
  if (bnd.len < rows * cols)
    return std::unexpected(PrimError::ShapeMismatch(std::string("softmax_loss_grad.") + name, rows, cols, bnd.len));
  return {};
}

// The checks both forms make before launching.
PrimResult<void> check_bindings(const Binding& x, const Binding& w, const Binding& b, const Binding& y,
                                const Binding& loss_out, const Binding& grad_w, const Binding& grad_b, uint32_t n,
                                uint32_t d, uint32_t k_classes) {
  constexpr uint64_t kU32Max = 0xFFFFFFFFull;
  if (uint64_t(n) * d > kU32Max) return std::unexpected(PrimError::GeometryOverflow("softmax_loss_grad", n, d));
  if (uint64_t(k_classes) * d > kU32Max)
    return std::unexpected(PrimError::GeometryOverflow("softmax_loss_grad", k_classes, d));
  ZORV_CHECK(need(x, "x", n, d));
  ZORV_CHECK(need(w, "w", k_classes, d));
  ZORV_CHECK(need(b, "b", k_classes, 1));
  ZORV_CHECK(need(y, "y", n, 1));
  ZORV_CHECK(need(loss_out, "loss_out", 1, 1));
  ZORV_CHECK(need(grad_w, "grad_w", k_classes, d));
  ZORV_CHECK(need(grad_b, "grad_b", k_classes, 1));
  return {};
}
}  // namespace

namespace softmax_loss_grad {

namespace {

// Loop iterations of the row-block kernel, counted generously (each loop as
// its iterations plus one, then doubled): per row three class passes, the
// label's logit, the gradient updates, 2k exponentials and a logarithm; the
// zeroing and finishing passes once per launch.
uint64_t per_row(uint64_t d, uint64_t k) { return 2 * (4 * k * (d + 1) + 3 * k + d + 5 + 2 * k * kExpCost + kLogCost); }
uint64_t fixed_cost(uint64_t d, uint64_t k) { return 4 * (k + 1 + k * (d + 1)) + 8; }
}  // namespace

bool row_fits(uint64_t d, uint64_t k_classes) {
  return fixed_cost(d, k_classes) + per_row(d, k_classes) <= zorv_device::capability::loop_budget();
}

uint64_t walk_iterations(uint64_t n, uint64_t d, uint64_t k) {
  return (n * (4 * k + 1) + 2 * k) * (d + 1) + n * (2 * k * kExpCost + kLogCost);
}

template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding w, Binding b, Binding y,
                        Binding loss_out, Binding grad_w, Binding grad_b, Binding state_f, Binding state_u,
                        uint32_t n, uint32_t d, uint32_t k_classes, F l2_reg) {
  ZORV_CHECK(check_bindings(x, w, b, y, loss_out, grad_w, grad_b, n, d, k_classes));
  ZORV_CHECK(need(state_f, "state_f", kStateElemsF, 1));
  const uint64_t budget = zorv_device::capability::loop_budget();

  if (row_fits(d, k_classes)) {
    // Blocks of whole rows, in row order.
    const uint64_t block = (budget - fixed_cost(d, k_classes)) / per_row(d, k_classes);
    std::vector<Binding> binds{std::move(x),      std::move(w),      std::move(b),      std::move(y),
                               std::move(loss_out), std::move(grad_w), std::move(grad_b), std::move(state_f)};
    uint32_t begin = 0;
    do {
      uint32_t end = uint32_t(std::min<uint64_t>(n, begin + block));
      uint32_t phase = (begin == 0 ? 1u : 0u) | (end == n ? 2u : 0u);
      std::vector<Scalar> scalars{n, d, k_classes, l2_reg, begin, end, phase};
      ZORV_CHECK(client.launch(SoftmaxLossGradInfo, elem_of<F>(), count, size, binds, scalars));
      begin = end;
    } while (begin < n);
    return {};
  }

  // The walk: each launch but the last advances it by at least steps − 1 of
  // its iterations (a cut inside a pass costs one more outer iteration); one
  // launch more than that bound needs is queued, past the end it does nothing.
  ZORV_CHECK(need(state_u, "state_u", kStateElemsU, 1));
  const uint64_t steps = std::max<uint64_t>(2, budget / 2);
  const uint64_t total = walk_iterations(n, d, k_classes);
  const uint64_t launches = (total + steps - 2) / (steps - 1) + 1;
  std::vector<Binding> binds{std::move(x), std::move(w), std::move(b), std::move(y), std::move(loss_out),
                             std::move(grad_w), std::move(grad_b), std::move(state_f), std::move(state_u)};
  for (uint64_t i = 0; i < launches; ++i) {
    std::vector<Scalar> scalars{n, d, k_classes, l2_reg, uint32_t(steps), i == 0 ? 1u : 0u};
    ZORV_CHECK(client.launch(SoftmaxLossGradWalkInfo, elem_of<F>(), count, size, binds, scalars));
  }
  return {};
}

template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding w, Binding b, Binding y,
                        Binding loss_out, Binding grad_w, Binding grad_b, uint32_t n, uint32_t d, uint32_t k_classes,
                        F l2_reg) {
  ZORV_TRY(auto f, client.create_empty(kStateElemsF * sizeof(F)));
  Binding sf{f, 0, kStateElemsF}, su{};
  if (!row_fits(d, k_classes)) {
    ZORV_TRY(auto u, client.create_empty(kStateElemsU * sizeof(uint32_t)));
    su = Binding{u, 0, kStateElemsU};
  }
  return launch<F>(client, count, size, std::move(x), std::move(w), std::move(b), std::move(y), std::move(loss_out),
                   std::move(grad_w), std::move(grad_b), std::move(sf), std::move(su), n, d, k_classes, l2_reg);
}

template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, Binding,
                                        Binding, Binding, Binding, uint32_t, uint32_t, uint32_t, float);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, Binding,
                                         Binding, Binding, Binding, uint32_t, uint32_t, uint32_t, double);
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, Binding,
                                        Binding, uint32_t, uint32_t, uint32_t, float);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, Binding, Binding,
                                         Binding, uint32_t, uint32_t, uint32_t, double);

}  // namespace softmax_loss_grad

namespace softmax_row_parallel {

namespace {

constexpr uint32_t kTermsWidth = 64;

// Loop iterations one invocation may run in a launch: the budget less a
// margin for the loops' bookkeeping.
uint64_t span() {
  const uint64_t budget = zorv_device::capability::loop_budget();
  return std::max<uint64_t>(1, budget > 256 ? budget - 64 : budget / 2);
}

// Loop iterations of one row's terms, counted generously: three class
// passes, 2k exponentials and a logarithm, doubled.
uint64_t row_terms_cost(uint64_t k) { return 2 * (3 * (k + 1) + 2 * k * kExpCost + kLogCost); }

struct SumStep {
  uint64_t r0, r1, q0, q1;
};

// The sums' launches of one chunk of rows [cb, ce), cut along the rows (at
// most `max_rows` rows a launch besides the loop budget); the last chunk's
// last launch also takes the squared weights that fit beside its rows, and
// further launches the rest.
std::vector<SumStep> sum_steps(uint64_t cb, uint64_t ce, bool last_chunk, uint64_t kd,
                               uint64_t max_rows = UINT64_MAX) {
  const uint64_t s = span(), rs = std::max<uint64_t>(1, std::min(s, max_rows));
  std::vector<SumStep> steps;
  for (uint64_t r = cb; r < ce; r += rs) steps.push_back({r, std::min(ce, r + rs), 0, 0});
  if (!last_chunk) return steps;
  if (steps.empty()) steps.push_back({ce, ce, 0, 0});
  uint64_t q = 0;
  SumStep& tail = steps.back();
  tail.q1 = std::min(kd, s - (tail.r1 - tail.r0));
  q = tail.q1;
  while (q < kd) {
    const uint64_t q1 = std::min(kd, q + s);
    steps.push_back({ce, ce, q, q1});
    q = q1;
  }
  return steps;
}

uint64_t logit_launches(uint64_t d) { return std::max<uint64_t>(1, (d + span() - 1) / span()); }

// Workgroups of the sums: at least 16 of them (two for each of eight
// threads, which keeps a CPU device of common core counts busy), never below
// eight invocations. A fixed number, not the host's thread count, so that
// the launch's shape follows from the sums alone.
constexpr uint64_t kSumsGroups = 16;
uint32_t sums_width(uint64_t entries) {
  uint32_t wg = kTermsWidth;
  while (wg > 8 && (entries + wg - 1) / wg < kSumsGroups) wg /= 2;
  return wg;
}

Binding sub(const Binding& b, uint64_t offset, uint64_t len) { return Binding{b.buffer, b.offset + offset, len}; }

}  // namespace

bool applies(uint64_t k_classes) { return row_terms_cost(k_classes) <= zorv_device::capability::loop_budget(); }

uint64_t chunk_rows(uint64_t n, uint64_t k_classes, size_t elem_bytes) {
  const uint64_t elems = zorv_device::capability::max_binding_bytes() / elem_bytes;
  const uint64_t fit = elems > 2 ? (elems - 2) / (k_classes + 1) : 0;
  return std::max<uint64_t>(1, std::min(n, fit));
}

uint64_t scratch_len(uint64_t n, uint64_t k_classes, size_t elem_bytes) {
  return chunk_rows(n, k_classes, elem_bytes) * (k_classes + 1) + 2;
}

uint64_t launch_count(uint64_t n, uint64_t d, uint64_t k_classes, size_t elem_bytes) {
  const uint64_t cap = chunk_rows(n, k_classes, elem_bytes);
  uint64_t count = 0, cb = 0;
  do {
    const uint64_t ce = std::min(n, cb + cap);
    count += logit_launches(d) + 1 + sum_steps(cb, ce, ce == n, k_classes * d).size();
    cb = ce;
  } while (cb < n);
  return count;
}

template <class F>
PrimResult<void> launch(Client& client, Binding x, Binding w, Binding b, Binding y, Binding loss_out, Binding grad_w,
                        Binding grad_b, Binding scratch, uint32_t n, uint32_t d, uint32_t k_classes, F l2_reg) {
  ZORV_CHECK(check_bindings(x, w, b, y, loss_out, grad_w, grad_b, n, d, k_classes));
  if (!applies(k_classes))
    return std::unexpected(
        PrimError::GeometryOverflow("softmax_row_terms", k_classes, zorv_device::capability::loop_budget()));
  const uint64_t k = k_classes, kd = k * d;
  const uint64_t cap = chunk_rows(n, k, sizeof(F));
  ZORV_CHECK(need(scratch, "scratch", cap * (k + 1) + 2, 1));
  const Binding terms = sub(scratch, 0, cap * (k + 1));
  const Binding wsq = sub(scratch, cap * (k + 1), 2);
  const uint64_t s = span();
  const uint64_t entries = kd + k + 1;
  if (entries > 0xFFFFFFFFull) return std::unexpected(PrimError::GeometryOverflow("softmax_grad_sums", kd, k));
  const auto sums_dims = zorv_device::launch_dims_1d_folded(uint32_t(entries), sums_width(entries));

  bool first = true;
  uint64_t cb = 0;
  do {
    const uint64_t ce = std::min<uint64_t>(n, cb + cap);
    const uint64_t rows = ce - cb;
    // The chunk's logits in blocks of whole rows of about one launch's
    // budget, each cut along the features; then the row terms in blocks of
    // rows. A row's logits and terms are the same in any block (the block's
    // terms bound from its first row, its rows read from row cb + r0).
    const uint64_t slab = std::min<uint64_t>(d, s);
    ZORV_CHECK(zorv_device::for_launch_blocks(
        client, SoftmaxLogitsInfo, elem_of<F>(), double(k) * double(slab), rows,
        [&](uint64_t r0, uint64_t count) -> PrimResult<void> {
          const Binding tb = sub(terms, r0 * (k + 1), count * (k + 1));
          const auto dims = zorv_device::launch_dims_1d_folded(uint32_t(count * k), kTermsWidth);
          uint64_t j0 = 0;
          do {
            const uint64_t j1 = std::min<uint64_t>(d, j0 + s);
            std::vector<Scalar> sc{uint32_t(count), d, k_classes, uint32_t(cb + r0), uint32_t(j0), uint32_t(j1)};
            ZORV_CHECK(client.launch(SoftmaxLogitsInfo, elem_of<F>(), dims.count, dims.size,
                                     std::vector<Binding>{x, w, b, tb}, sc, {},
                                     double(count) * double(k) * double(j1 - j0)));
            j0 = j1;
          } while (j0 < d);
          return {};
        }));
    ZORV_CHECK(zorv_device::for_launch_blocks(
        client, SoftmaxRowTermsInfo, elem_of<F>(), double(k), rows, [&](uint64_t r0, uint64_t count) {
          const auto dims = zorv_device::launch_dims_1d_folded(uint32_t(count), kTermsWidth);
          return client.launch(SoftmaxRowTermsInfo, elem_of<F>(), dims.count, dims.size,
                               std::vector<Binding>{y, sub(terms, r0 * (k + 1), count * (k + 1))},
                               std::vector<Scalar>{uint32_t(count), k_classes, uint32_t(cb + r0)}, {},
                               double(count) * double(k));
        }));
    const bool last_chunk = ce == n;
    // The sums' launches hold about one launch's budget of rows (each row
    // adds one term to each of the `entries` sums).
    const uint64_t sum_rows =
        zorv_device::block_items(client, SoftmaxGradSumsInfo, elem_of<F>(), double(entries), std::max<uint64_t>(1, rows));
    const std::vector<SumStep> steps = sum_steps(cb, ce, last_chunk, kd, sum_rows);
    for (size_t i = 0; i < steps.size(); ++i) {
      const SumStep& st = steps[i];
      const uint32_t phase = (first ? 1u : 0u) | (last_chunk && i + 1 == steps.size() ? 2u : 0u);
      std::vector<Scalar> sc{n,         d,         k_classes, l2_reg,    uint32_t(cb),
                             uint32_t(st.r0), uint32_t(st.r1), uint32_t(st.q0), uint32_t(st.q1), phase};
      ZORV_CHECK(client.launch(SoftmaxGradSumsInfo, elem_of<F>(), sums_dims.count, sums_dims.size,
                               std::vector<Binding>{x, w, terms, wsq, loss_out, grad_w, grad_b}, sc, {},
                               double(entries) * double(st.r1 - st.r0) + double(st.q1 - st.q0)));
      first = false;
    }
    cb = ce;
  } while (cb < n);
  return {};
}

template PrimResult<void> launch<float>(Client&, Binding, Binding, Binding, Binding, Binding, Binding, Binding,
                                        Binding, uint32_t, uint32_t, uint32_t, float);
template PrimResult<void> launch<double>(Client&, Binding, Binding, Binding, Binding, Binding, Binding, Binding,
                                         Binding, uint32_t, uint32_t, uint32_t, double);

}  // namespace softmax_row_parallel

}  // namespace zorv_kernels::lbfgs
