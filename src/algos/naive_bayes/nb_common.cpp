/*
 * Turns labels into class positions, reduces feature columns per class on the device, and converts
 * joint log scores into probabilities or labels on the host. A fit decodes its labels first,
 * because the class positions drive both the grouped reduction and the class counts behind the
 * priors. Prediction runs the other way: a row-major table of scores, one column per class, is
 * normalised or decoded through the same class order. Malformed user input comes back as an error
 * value, while broken internal preconditions such as an empty class list panic.
 */
#include "algos/naive_bayes/nb_common.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "algos/labels.hpp"
#include "algos/metrics/classification.hpp"
#include "device/log.hpp"
#include "core/checked.hpp"
#include "core/format.hpp"
#include "prims/reduce.hpp"

namespace zorv_algos::naive_bayes::nb_common {

using zorv_core::format::count;
using zorv_core::format::fill;
using zorv_core::format::real;

namespace host_parallel = zorv_device::host_parallel;

// Labels {7, 3, 7} become classes {3, 7} and class_of_row {1, 0, 1}. Later code indexes by these
// positions and goes back to the label only when it writes results.
template <class T>
AlgoResult<DecodedClasses> decode_class_labels(std::string_view estimator, std::span<const T> labels) {
  ZORV_TRY(auto c, zorv_algos::labels::classes_of<T>(estimator, labels, zorv_algos::labels::Rule::Integer));
  // The range check comes before any use of the classes, because score_labels and decode later
  // narrow them to int32_t.
  ZORV_CHECK(zorv_algos::labels::check_i32(estimator, c.classes));
  DecodedClasses d;
  d.classes = zorv_algos::labels::as_integers<int64_t>(c.classes);
  d.n_classes = d.classes.size();
  d.class_of_row = std::move(c.class_of_row);
  return d;
}

// The template bodies live in this source file, so other translation units can link only the
// element types instantiated here.
template AlgoResult<DecodedClasses> decode_class_labels<float>(std::string_view, std::span<const float>);
template AlgoResult<DecodedClasses> decode_class_labels<double>(std::string_view, std::span<const double>);

// Runs the labels through the fit's decoding and maps each position back to its label, so the
// output keeps the input's length and order.
template <class T>
AlgoResult<std::vector<int32_t>> score_labels(std::string_view estimator, std::span<const T> labels) {
  ZORV_TRY(auto d, decode_class_labels<T>(estimator, labels));
  std::vector<int32_t> out(labels.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = int32_t(d.classes[d.class_of_row[i]]);
  return out;
}

template AlgoResult<std::vector<int32_t>> score_labels<float>(std::string_view, std::span<const float>);
template AlgoResult<std::vector<int32_t>> score_labels<double>(std::string_view, std::span<const double>);

template <class F>
PrimResult<std::vector<std::vector<std::vector<double>>>> grouped_reduce_host(
    BufferPool& pool, std::span<const F> x, size_t n_samples, size_t n_features, std::span<const size_t> class_of_row,
    size_t n_classes, std::span<const uint8_t> ops, const std::function<void()>& meanwhile) {
  // The gather below reads x by row offset without further checks, so its size must match the
  // shape exactly.
  if (!zorv_core::checked::product_is(n_samples, n_features, x.size()))
    return std::unexpected(PrimError::ShapeMismatch("x", n_samples, n_features, x.size()));
  if (class_of_row.size() != n_samples)
    zorv_core::error::panic(fill("grouped_reduce: class_of_row length {} != n_samples {}",
                                 {count(class_of_row.size()), count(n_samples)}));
  using Table = std::vector<std::vector<double>>;
  // Zero-filled at full size up front; a class without rows is skipped by every later loop and
  // keeps these zeros.
  std::vector<Table> out(ops.size(), Table(n_classes, std::vector<double>(n_features, 0.0)));
  // Rows grouped by class, each class's rows in ascending order (a counting sort).
  std::vector<size_t> start(n_classes + 1, 0);
  // Counts are stored one slot to the right so that the running sum turns them into block starts.
  // For class_of_row {1, 0, 1} and two classes, start goes from {0, 1, 2} to {0, 1, 3}: class c
  // owns positions start[c] up to start[c + 1].
  for (size_t c : class_of_row) start[c + 1]++;
  for (size_t c = 0; c < n_classes; ++c) start[c + 1] += start[c];
  std::vector<size_t> order(n_samples);
  {
    // The cursors are a copy because start is still needed for block sizes. Continuing the
    // example, order becomes {1, 0, 2}: row 1 for class 0, then rows 0 and 2 for class 1.
    std::vector<size_t> fill_at(start.begin(), start.end() - 1);
    for (size_t i = 0; i < n_samples; ++i) order[fill_at[class_of_row[i]]++] = i;
  }
  // Every block is gathered straight into its device buffer, all before the
  // first reduction is queued (so that nothing queued stands in the way of
  // the direct writes); the read-backs then wait once.
  std::vector<DeviceArray<F>> blocks(n_classes);
  // Filled class by class and, within a class, in the order of ops. The read-back loop relies on
  // exactly this sequence.
  std::vector<DeviceArray<F>> results;
  // Each return from here on calls this first, so that blocks and results obtained so far go back
  // to the pool on failure as well as on success.
  auto release_all = [&] {
    for (auto& r : results) r.release(pool);
    for (auto& b : blocks) b.release(pool);
  };
  std::vector<zorv_device::runtime::Client::WriteTarget> targets;
  for (size_t c = 0; c < n_classes; ++c) {
    const size_t m = start[c + 1] - start[c];
    // An empty class gets no buffer and no write target, so targets can be shorter than n_classes.
    if (m == 0) continue;
    auto dev = DeviceArray<F>::empty(pool, m * n_features);
    if (!dev) {
      release_all();
      return std::unexpected(dev.error());
    }
    blocks[c] = std::move(*dev);
    // The target keeps a pointer to the handle inside blocks. That vector was sized in advance and
    // must not be resized before the write is done.
    targets.push_back({&blocks[c].handle, 0, blocks[c].bytes()});
  }
  // One pass over the rows in class order: position p of the order is row
  // p - start[c] of class c's block.
  // The copy looks for a request to stop between slices; a stopped copy
  // leaves the blocks part-written and nothing is reduced.
  PrimResult<void> copied;
  pool.client().write_with(targets, [&](std::span<const std::span<std::byte>> dst) {
    // dst follows the order of targets, so t advances only for classes with rows; using c as the
    // index would go wrong after the first empty class.
    std::vector<F*> block_of(n_classes, nullptr);
    for (size_t c = 0, t = 0; c < n_classes; ++c)
      if (start[c + 1] > start[c]) block_of[c] = reinterpret_cast<F*>(dst[t++].data());
    copied = host_parallel::for_ranges_or_stop(
        "nb.grouped_reduce", n_samples, min_items_per_worker(n_features), n_features, [&](size_t begin, size_t end) {
          // A slice may begin in the middle of a class, so its class is looked up. With start {0,
          // 1, 1, 3} and begin 1, upper_bound stops at index 3 and c becomes 2, passing over the
          // empty class 1.
          size_t c = size_t(std::upper_bound(start.begin(), start.end(), begin) - start.begin()) - 1;
          for (size_t p = begin; p < end; ++p) {
            while (p >= start[c + 1]) ++c;
            std::copy_n(x.data() + order[p] * n_features, n_features, block_of[c] + (p - start[c]) * n_features);
          }
        });
  });
  // The outcome of the copy is carried out of the callback in copied and must be tested before any
  // block is reduced.
  if (!copied) {
    release_all();
    return std::unexpected(copied.error());
  }
  for (size_t c = 0; c < n_classes; ++c) {
    const size_t m = start[c + 1] - start[c];
    if (m == 0) continue;
    for (size_t k = 0; k < ops.size(); ++k) {
      const uint8_t op = ops[k];
      if (op == zorv_prims::reduce::kOpSum && k + 1 < ops.size() && ops[k + 1] == zorv_prims::reduce::kOpSumSq) {
        // Sums and sums of squares from one read of the block (same bits).
        auto both = zorv_prims::reduce::column_sums_and_squares<F>(pool, blocks[c], m, n_features);
        if (!both) {
          release_all();
          return std::unexpected(both.error());
        }
        results.push_back(std::move(both->first));
        results.push_back(std::move(both->second));
        // Skips the sum-of-squares op already served. Two results were pushed for two ops, so the
        // read-back order still holds.
        ++k;
        continue;
      }
      // The shared-memory path always produces a result.
      auto red = zorv_prims::reduce::column_reduce<F>(pool, blocks[c], m, n_features, op, 1);
      if (!red) {
        release_all();
        return std::unexpected(red.error());
      }
      if (!*red) zorv_core::error::panic("grouped_reduce: shared-memory column reduction gave no result");
      results.push_back(std::move(**red));
    }
  }
  // Flushing first lets the device work on the reductions while the host callback runs.
  if (meanwhile) {
    pool.client().flush();
    meanwhile();
  }
  // next moves in step with the pushes above: the same classes are skipped and there is one result
  // per op.
  size_t next = 0;
  for (size_t c = 0; c < n_classes; ++c) {
    if (start[c + 1] == start[c]) continue;
    for (size_t k = 0; k < ops.size(); ++k) {
      auto sums = results[next++].read(pool, "nb.grouped_reduce");
      if (!sums) {
        release_all();
        return std::unexpected(sums.error());
      }
      for (size_t j = 0; j < n_features; ++j) out[k][c][j] = static_cast<double>((*sums)[j]);
    }
  }
  release_all();
  return out;
}

template <class F>
PrimResult<std::vector<std::vector<double>>> grouped_reduce(BufferPool& pool, const DeviceArray<F>& x,
                                                            size_t n_samples, size_t n_features,
                                                            std::span<const size_t> class_of_row,
                                                            size_t n_classes, uint8_t op) {
  // The division tests for overflow before the product is formed, and the zero test keeps it from
  // dividing by zero.
  if ((n_features != 0 && n_samples > SIZE_MAX / n_features) || x.len != n_samples * n_features)
    return std::unexpected(PrimError::ShapeMismatch("x", n_samples, n_features, x.len));
  ZORV_TRY(const auto host, read_host_values(pool, x, {}, "nb.grouped_reduce"));
  const uint8_t ops[] = {op};
  ZORV_TRY(auto r, grouped_reduce_host<F>(pool, host.span(), n_samples, n_features, class_of_row, n_classes, ops));
  return std::move(r[0]);
}

#define ZORV_NB_GROUPED(F)                                                                                      \
  template PrimResult<std::vector<std::vector<std::vector<double>>>> grouped_reduce_host<F>(                   \
      BufferPool&, std::span<const F>, size_t, size_t, std::span<const size_t>, size_t, std::span<const uint8_t>,   \
      const std::function<void()>&);                                                                             \
  template PrimResult<std::vector<std::vector<double>>> grouped_reduce<F>(                                     \
      BufferPool&, const DeviceArray<F>&, size_t, size_t, std::span<const size_t>, size_t, uint8_t);
ZORV_NB_GROUPED(float)
ZORV_NB_GROUPED(double)
#undef ZORV_NB_GROUPED

std::vector<double> empirical_class_log_prior(std::span<const double> class_count) {
  // Each entry is the log of the class's share of the total: counts {1, 3} give log(0.25) and
  // log(0.75). Bad counts panic here because they come from the fit's own labels, not directly
  // from the user.
  if (class_count.empty()) zorv_core::error::panic("empirical_class_log_prior: empty class_count");
  double total = 0.0;
  for (double c : class_count) total += c;
  if (!(total > 0.0))
    zorv_core::error::panic(fill("empirical_class_log_prior: non-positive total count {}", {real(total)}));
  std::vector<double> out(class_count.size());
  for (size_t c = 0; c < class_count.size(); ++c) out[c] = std::log(class_count[c] / total);
  return out;
}

AlgoResult<void> check_class_prior(std::string_view estimator, std::string_view name,
                                   const std::optional<std::vector<double>>& prior, size_t n_classes) {
  if (!prior) return {};
  if (prior->size() != n_classes)
    return std::unexpected(AlgoError::InvalidLabels(
        estimator, fill("{} length {} != number of classes {}", {name, count(prior->size()), count(n_classes)})));
  // Starts from negative zero, the identity of floating-point addition.
  double s = -0.0;
  for (double p : *prior) s += p;
  if (std::fabs(s - 1.0) > 1e-6) return std::unexpected(AlgoError::PriorsSumNotOne(estimator, s));
  return {};
}

// A given prior wins, then the observed class frequencies if fit_prior is set, and otherwise a
// uniform prior, such as log(0.25) for each of four classes.
AlgoResult<std::vector<double>> resolve_class_log_prior(std::string_view estimator, bool fit_prior,
                                                        const std::optional<std::vector<double>>& class_prior,
                                                        std::span<const double> class_count, size_t n_classes) {
  if (class_prior) {
    ZORV_CHECK(check_class_prior(estimator, "class_prior", class_prior, n_classes));
    std::vector<double> out(n_classes);
    // A prior of 0 is accepted and becomes minus infinity, which keeps finite scores of that class
    // below those of the others.
    for (size_t c = 0; c < n_classes; ++c) out[c] = std::log((*class_prior)[c]);
    return out;
  }
  if (fit_prior) return empirical_class_log_prior(class_count);
  return std::vector<double>(n_classes, std::log(1.0 / double(n_classes)));
}

// Runs when the estimator is built, before any labels are known. It can therefore judge only the
// single prior entries; their number and sum are checked during the fit by check_class_prior.
BuildResult<double> validate_discrete_alpha(std::string_view estimator, bool force_alpha,
                                            std::optional<std::span<const double>> class_prior, double alpha) {
  // The negated comparison refuses NaN as well as negative values.
  if (!(alpha >= 0.0)) return std::unexpected(BuildError::InvalidAlpha(estimator, alpha));
  if (class_prior)
    for (double p : *class_prior)
      if (!std::isfinite(p) || p < 0.0) return std::unexpected(BuildError::InvalidClassPrior(estimator));
  // An alpha of 0 is thus kept only with force_alpha; without it the caller gets 1e-10 and a
  // warning. Callers must store the returned value, not their argument.
  if (alpha < 1e-10 && !force_alpha) {
    zorv_device::log::warn("zorv::naive_bayes",
                            fill("estimator '{}': alpha too small, setting alpha=1e-10. Use force_alpha=true to keep "
                                 "alpha unchanged.",
                                 {estimator}));
    return 1e-10;
  }
  return alpha;
}

// Subtracts the row's maximum before exponentiating, so the largest term is exp(0) = 1 and the sum
// neither overflows nor vanishes. For {-1000, -1000}, m is -1000, s is 2 and lse is about
// -999.307, giving log-probabilities of about -0.693 and probabilities of 0.5.
void normalize_row(const double* row, size_t n_classes, double* log_proba, double* proba) {
  double m = -std::numeric_limits<double>::infinity();
  for (size_t k = 0; k < n_classes; ++k)
    if (row[k] > m) m = row[k];  // NaN operands never win
  double s = -0.0;
  for (size_t k = 0; k < n_classes; ++k) s += std::exp(row[k] - m);
  const double ls = std::log(s);
  // At 2^32 neighbouring doubles are 2^-20 apart, about 1e-6, so adding ls to m would already
  // round away much of it.
  if (std::isfinite(m) && std::fabs(m) >= 0x1p32) {
    // Scores this large (counts in large units) would lose the log of the
    // sum in m + log(s) (two tied classes would each get probability 1): it
    // is taken off the differences instead.
    for (size_t k = 0; k < n_classes; ++k) {
      log_proba[k] = (row[k] - m) - ls;
      if (proba) proba[k] = std::exp(log_proba[k]);
    }
    return;
  }
  const double lse = m + ls;
  for (size_t k = 0; k < n_classes; ++k) {
    log_proba[k] = row[k] - lse;
    if (proba) proba[k] = std::exp(log_proba[k]);
  }
}

// Checked single-row form of normalize_row, which itself trusts its pointers and length; the
// output vectors are sized here for that reason.
Normalized log_sum_exp_normalize(std::span<const double> row, size_t n_classes) {
  if (n_classes == 0) zorv_core::error::panic("log_sum_exp_normalize: n_classes must be > 0");
  if (row.size() != n_classes)
    zorv_core::error::panic(fill("log_sum_exp_normalize: joint_ll length {} != n_classes {}",
                                 {count(row.size()), count(n_classes)}));
  Normalized out{std::vector<double>(n_classes), std::vector<double>(n_classes)};
  normalize_row(row.data(), n_classes, out.log_proba.data(), out.proba.data());
  return out;
}

template <class F>
PrimResult<std::vector<F>> normalized_rows(std::span<const double> jll, size_t n_classes, bool log) {
  if (n_classes == 0) zorv_core::error::panic("log_sum_exp_normalize: n_classes must be > 0");
  if (jll.size() % n_classes != 0)
    zorv_core::error::panic(fill("normalize: joint_ll length {} not a multiple of n_classes {}",
                                 {count(jll.size()), count(n_classes)}));
  const size_t rows = jll.size() / n_classes;
  std::vector<F> out(jll.size());
  // A class is weighted as 8 steps to reflect the cost of its exp calls. With 4 classes a row
  // counts 32 steps, so a worker gets at least 65536 / 32 = 2048 rows.
  ZORV_CHECK(host_parallel::for_ranges_or_stop(
      "nb.normalize", rows, min_items_per_worker(8 * n_classes), 8 * n_classes, [&](size_t begin, size_t end) {
        // Scratch space belongs to one slice, so workers never share it, and it is reused across
        // that slice's rows.
        std::vector<double> lp(n_classes), p(n_classes);
        for (size_t i = begin; i < end; ++i) {
          // A null proba skips the second round of exponentials when only logs are wanted.
          normalize_row(jll.data() + i * n_classes, n_classes, lp.data(), log ? nullptr : p.data());
          const auto& v = log ? lp : p;
          for (size_t c = 0; c < n_classes; ++c) out[i * n_classes + c] = static_cast<F>(v[c]);
        }
      }));
  return out;
}

template PrimResult<std::vector<float>> normalized_rows<float>(std::span<const double>, size_t, bool);
template PrimResult<std::vector<double>> normalized_rows<double>(std::span<const double>, size_t, bool);

// Rows are independent, and an empty score table yields an empty result.
PrimResult<std::vector<int32_t>> decode(std::span<const double> jll, std::span<const int64_t> classes,
                                        bool maximise) {
  if (classes.empty()) zorv_core::error::panic("decode: empty classes_");
  const size_t n = classes.size();
  if (jll.size() % n != 0)
    zorv_core::error::panic(fill("decode: joint_ll length {} not a multiple of n_classes {}", {count(jll.size()), count(n)}));
  const size_t rows = jll.size() / n;
  std::vector<int32_t> out(rows);
  ZORV_CHECK(host_parallel::for_ranges_or_stop("nb.decode", rows, min_items_per_worker(n), n, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const double* r = jll.data() + i * n;
      size_t best = 0;
      // The strict comparison keeps the earlier class on a tie. Scores {-2, -1, -1} for classes
      // {3, 7, 9} give 7 when maximising and 3 when minimising.
      for (size_t k = 1; k < n; ++k)
        if (maximise ? (r[k] > r[best]) : (r[k] < r[best])) best = k;
      out[i] = static_cast<int32_t>(classes[best]);
    }
  }));
  return out;
}

std::expected<double, std::string> accuracy_score(std::span<const int32_t> pred, std::span<const int32_t> y_true) {
  namespace m = zorv_algos::metrics;
  // The metric takes the true labels first, the reverse of this function's own parameter order.
  auto r = m::classification::accuracy_score(y_true, pred, std::nullopt, true);
  if (!r) return std::unexpected(std::string("accuracy_score: pred/y_true length mismatch: ") +
                                 std::string(m::name(r.error())));
  return *r;
}

// Counts are doubles so that the prior computation can divide them directly. Every position must
// be below n_classes, as it indexes the output unchecked.
std::vector<double> class_counts(std::span<const size_t> class_of_row, size_t n_classes) {
  std::vector<double> out(n_classes, 0.0);
  for (size_t c : class_of_row) out[c] += 1.0;
  return out;
}

std::string geometry_message(size_t rows, size_t cols, size_t n_features) {
  return fill("predict geometry: got {}x{}, fitted n_features={}", {count(rows), count(cols), count(n_features)});
}

AlgoResult<void> check_prediction_input(std::string_view estimator, bool fitted, size_t len, size_t rows,
                                        size_t cols, size_t n_features, bool categorical) {
  // The fitted state is tested before the geometry, so that an unfitted model is reported as such
  // and not as a mismatch with an unset feature count.
  if (!fitted) return std::unexpected(AlgoError::NotFitted(estimator, "predict (call fit first)"));
  if (!geometry_ok(len, rows, cols, n_features)) {
    // The message is the same for every model; categorical changes only the kind of error that
    // carries it.
    auto msg = geometry_message(rows, cols, n_features);
    return std::unexpected(categorical ? AlgoError::InvalidCategoricalInput(estimator, msg)
                                       : AlgoError::InvalidLabels(estimator, msg));
  }
  return {};
}

}  // namespace zorv_algos::naive_bayes::nb_common
