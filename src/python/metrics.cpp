// Python entry points of the host metric scorers: the shared checks and
// result builders, the fifteen functions and their method table. The calls'
// argument binding and conversions are in metrics_args.
//
// The functions are plain CPython built-ins (vectorcall with keywords) rather
// than nanobind bindings: that gives them a real __text_signature__, lets every
// argument be converted in parameter order with messages of the form
// "argument '<name>': ...", and keeps a str from being taken for a sequence of
// characters. They hold the interpreter lock throughout and touch no device
// state.
#include "python/metrics.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "algos/host_memory.hpp"
#include "algos/metrics/metrics.hpp"
#include "core/checked.hpp"
#include "device/host_parallel.hpp"
#include "python/errors.hpp"
#include "python/interrupt.hpp"
#include "python/metrics_args.hpp"
#include "python/registry.hpp"

namespace zorv_py::metrics {
namespace {

namespace zm = zorv_algos::metrics;
namespace zc = zorv_algos::metrics::classification;
namespace zr = zorv_algos::metrics::regression;
using errors::raise;

// ---- shared checks and results ----------------------------------------------------

zm::Weights weights(const std::optional<std::vector<double>>& w) {
  if (!w) return std::nullopt;
  return std::span<const double>(*w);
}

zm::OptLabels opt_labels(const std::optional<std::vector<std::int32_t>>& l) {
  if (!l) return std::nullopt;
  return std::span<const std::int32_t>(*l);
}

void check_lengths(const char* func, std::size_t a, std::size_t b) {
  if (a != b) raise(errors::mismatched_lengths(func, a, b));
}

// The values of y_true, y_pred, scores and probabilities must be finite: a NaN
// gives "Input contains NaN.", an infinity the float64 infinity text (NaN is
// named first wherever each sits). One pass on the host workers, which look
// for a stop as they go.
void check_finite(const char* func, const std::vector<double>& v) {
  const auto bad = zorv_device::host_parallel::find_non_finite_or_stop<double>(func, v);
  if (!bad) metric_error(zm::MetricError::Interrupted);
  if (bad->any()) raise(errors::non_finite("", bad->has_nan(), "float64"));
}

// Probabilities lie in [0, 1]: the largest value above 1 is named first, then
// the smallest below 0. One pass in order (the values are finite), in steps
// with a look for a stop before each.
void check_probabilities(const std::vector<double>& p) {
  if (p.empty()) return;
  double lo = p[0], hi = p[0];
  const auto swept = zm::detail::in_steps(p.size(), [&](std::size_t b, std::size_t e) {
    double l = lo, h = hi;
    for (std::size_t i = b; i < e; ++i) {
      l = p[i] < l ? p[i] : l;
      h = p[i] > h ? p[i] : h;
    }
    lo = l;
    hi = h;
  });
  if (!swept) metric_error(swept.error());
  if (hi > 1.0) raise(errors::probability_above_one(hi));
  if (lo < 0.0) raise(errors::probability_below_zero(lo));
}

zc::Average parse_average(const std::string& s) {
  if (s == "binary") return zc::Average::Binary;
  if (s == "macro") return zc::Average::Macro;
  if (s == "micro") return zc::Average::Micro;
  if (s == "weighted") return zc::Average::Weighted;
  if (s == "none") raise(errors::average_none());
  raise(errors::unknown_value("average", s));
}

// 0 (either sign), 1 and NaN are the only meaningful stand-ins for an
// undefined ratio; anything else is refused rather than taken as 0.
zc::ZeroDivision parse_zero_division(double v) {
  if (std::isnan(v)) return zc::ZeroDivision::Nan;
  if (v == 1.0) return zc::ZeroDivision::One;
  if (v == 0.0) return zc::ZeroDivision::Zero;
  raise(errors::invalid_zero_division(v));
}

PyObject* float_list(const std::vector<double>& v) {
  PyObject* list = checked(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(v[i]);
    if (!f) {
      Py_DECREF(list);
      pending();
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), f);  // steals f
    if (interrupt::handler_raised_after(i + 1)) {
      Py_DECREF(list);
      pending();
    }
  }
  return list;
}

// ---- results sized by their classes --------------------------------------------------
//
// A confusion matrix of k classes is held twice while it is handed over: as
// the host counts (8 bytes an entry) and as the row lists' item slots (8
// bytes an entry; every zero entry holds one shared float 0.0, and the
// non-zero entries, at most one per sample, are sized by the input). The
// per-class table of precision, recall and F1 holds up to 104 bytes a class:
// the labels, the class list, three counts, three terms and a ratio on the
// host, and a float and its slot in the per-class list. A result whose bytes
// would pass the bound on one call's host tables (half the machine's memory,
// host_memory::table_limit) is refused before any of it is made, with a
// MemoryError naming it: given labels by their length, before their items
// are read, and a confusion matrix of the data's distinct labels once they
// are known. The largest confusion matrix within the bound (about 28,000
// classes on a 24 GiB machine) takes seconds to build, not minutes. Within
// the bound, the counts are allocated in one block and each list whole, so
// an allocation the process cannot make (an address-space limit) fails at
// once, with the result's MemoryError as well.

constexpr std::uint64_t kMatrixEntryBytes = 16;
constexpr std::uint64_t kClassBytes = 104;

// Whether `entries` (nothing: past 64 bits) of `bytes` bytes each stay within
// `limit` bytes.
bool within(std::optional<std::uint64_t> entries, std::uint64_t bytes, std::uint64_t limit) {
  const auto total = entries ? zorv_core::checked::mul(*entries, bytes) : std::nullopt;
  return total && *total <= limit;
}

void admit_matrix(const char* func, std::size_t k) {
  const std::uint64_t limit = zorv_algos::host_memory::table_limit();
  if (!within(zorv_core::checked::mul(k, k), kMatrixEntryBytes, limit))
    raise(errors::matrix_too_large(func, k, limit, kMatrixEntryBytes));
}

void admit_classes(const char* func, std::size_t k) {
  const std::uint64_t limit = zorv_algos::host_memory::table_limit();
  if (!within(k, kClassBytes, limit)) raise(errors::class_table_too_large(func, k, limit, kClassBytes));
}

// Runs `step`, which makes a result sized by its classes; a host allocation
// that fails in it (std::bad_alloc, std::length_error for a size no vector
// holds, or a Python MemoryError of its lists) ends the call with `oom`.
template <typename F>
auto allocating(const errors::PyErr& oom, F&& step) -> decltype(step()) {
  return out_of_memory_as([&] { return oom; }, step);
}

// The counts as k row lists of floats. Counts start at +0.0 and only grow by
// weights that are not negative, so a zero entry is always +0.0.
PyObject* matrix_rows(std::span<const double> counts, std::size_t k) {
  Ref zero{checked(PyFloat_FromDouble(0.0))};
  Ref out{checked(PyList_New(static_cast<Py_ssize_t>(k)))};
  for (std::size_t r = 0; r < k; ++r) {
    PyObject* row = checked(PyList_New(static_cast<Py_ssize_t>(k)));
    PyList_SET_ITEM(out.p, static_cast<Py_ssize_t>(r), row);  // steals row
    for (std::size_t c = 0; c < k; ++c) {
      const double v = counts[r * k + c];
      PyObject* f = zero.p;
      if (std::bit_cast<std::uint64_t>(v) == 0) Py_INCREF(f);
      else f = checked(PyFloat_FromDouble(v));
      PyList_SET_ITEM(row, static_cast<Py_ssize_t>(c), f);  // steals f
    }
    if (interrupt::handler_raised_after((r + 1) * k, k)) pending();
  }
  return std::exchange(out.p, nullptr);
}

PyObject* float_result(double v) { return checked(PyFloat_FromDouble(v)); }

using Fast = PyObject* const*;

// ---- the functions ------------------------------------------------------------------
// Each: convert in parameter order, check lengths, check options, score.

PyObject* accuracy_score(PyObject*, Fast args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded("accuracy_score", [&] {
    static constexpr const char* kNames[] = {"y_true", "y_pred", "sample_weight", "normalize"};
    const Args a("accuracy_score", kNames, 2, args, nargs, kwnames);
    const auto y_true = a.labels(0);
    const auto y_pred = a.labels(1);
    const auto w = a.opt_reals(2);
    const bool normalize = a.flag(3, true);
    check_lengths("accuracy_score", y_true.size(), y_pred.size());
    return float_result(unwrap(zc::accuracy_score(y_true, y_pred, weights(w), normalize)));
  });
}

PyObject* confusion_matrix(PyObject*, Fast args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded("confusion_matrix", [&] {
    static constexpr const char* kNames[] = {"y_true", "y_pred", "labels", "sample_weight"};
    const Args a("confusion_matrix", kNames, 2, args, nargs, kwnames);
    const auto y_true = a.labels(0);
    const auto y_pred = a.labels(1);
    // Given labels are the class list as passed: their length is k, judged
    // before their items are read.
    admit_matrix("confusion_matrix", a.known_length(2));
    const auto labels = a.opt_labels(2);
    const auto w = a.opt_reals(3);
    check_lengths("confusion_matrix", y_true.size(), y_pred.size());
    const auto classes = unwrap(zc::confusion_classes(y_true, y_pred, opt_labels(labels), weights(w)));
    const std::size_t k = classes.size();
    admit_matrix("confusion_matrix", k);
    return allocating(errors::matrix_out_of_memory("confusion_matrix", k), [&] {
      return matrix_rows(unwrap(zc::confusion_counts(y_true, y_pred, classes, weights(w))), k);
    });
  });
}

using RatioScorer = zm::Result<zc::AverageResult> (*)(zm::Labels, zm::Labels, zm::OptLabels, std::int32_t,
                                                      zc::Average, zm::Weights, zc::ZeroDivision);

// precision_score, recall_score, f1_score: one averaged number.
PyObject* ratio_scalar(const char* func, RatioScorer scorer, Fast args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(func, [&] {
    static constexpr const char* kNames[] = {"y_true",  "y_pred",        "labels",       "pos_label",
                                             "average", "sample_weight", "zero_division"};
    const Args a(func, kNames, 2, args, nargs, kwnames);
    const auto y_true = a.labels(0);
    const auto y_pred = a.labels(1);
    admit_classes(func, a.known_length(2));
    const auto labels = a.opt_labels(2);
    const std::int32_t pos_label = a.i32(3, 1);
    const std::string average = a.text(4, "binary");
    const auto w = a.opt_reals(5);
    const double zero_division = a.real(6, 0.0);
    check_lengths(func, y_true.size(), y_pred.size());
    const zc::Average avg = parse_average(average);
    const zc::ZeroDivision zd = parse_zero_division(zero_division);
    return allocating(errors::class_table_out_of_memory(func), [&] {
      const auto r = unwrap(scorer(y_true, y_pred, opt_labels(labels), pos_label, avg, weights(w), zd));
      return float_result(std::get<double>(r));
    });
  });
}

// The *_per_class forms: the same scorer asked for no average.
PyObject* ratio_per_class(const char* func, RatioScorer scorer, Fast args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(func, [&] {
    static constexpr const char* kNames[] = {"y_true", "y_pred", "labels", "sample_weight", "zero_division"};
    const Args a(func, kNames, 2, args, nargs, kwnames);
    const auto y_true = a.labels(0);
    const auto y_pred = a.labels(1);
    admit_classes(func, a.known_length(2));
    const auto labels = a.opt_labels(2);
    const auto w = a.opt_reals(3);
    const double zero_division = a.real(4, 0.0);
    check_lengths(func, y_true.size(), y_pred.size());
    const zc::ZeroDivision zd = parse_zero_division(zero_division);
    return allocating(errors::class_table_out_of_memory(func), [&] {
      // pos_label plays no part without an average
      const auto r = unwrap(scorer(y_true, y_pred, opt_labels(labels), 1, zc::Average::None_, weights(w), zd));
      return float_list(std::get<std::vector<double>>(r));
    });
  });
}

PyObject* precision_score(PyObject*, Fast a, Py_ssize_t n, PyObject* k) {
  return ratio_scalar("precision_score", zc::precision_score, a, n, k);
}
PyObject* precision_score_per_class(PyObject*, Fast a, Py_ssize_t n, PyObject* k) {
  return ratio_per_class("precision_score_per_class", zc::precision_score, a, n, k);
}
PyObject* recall_score(PyObject*, Fast a, Py_ssize_t n, PyObject* k) {
  return ratio_scalar("recall_score", zc::recall_score, a, n, k);
}
PyObject* recall_score_per_class(PyObject*, Fast a, Py_ssize_t n, PyObject* k) {
  return ratio_per_class("recall_score_per_class", zc::recall_score, a, n, k);
}
PyObject* f1_score(PyObject*, Fast a, Py_ssize_t n, PyObject* k) {
  return ratio_scalar("f1_score", zc::f1_score, a, n, k);
}
PyObject* f1_score_per_class(PyObject*, Fast a, Py_ssize_t n, PyObject* k) {
  return ratio_per_class("f1_score_per_class", zc::f1_score, a, n, k);
}

constexpr double kMachineEpsilon = 2.220446049250313e-16;  // 2^-52

PyObject* log_loss(PyObject*, Fast args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded("log_loss", [&] {
    static constexpr const char* kNames[] = {"y_true",        "y_prob", "n_classes", "labels",
                                             "sample_weight", "eps",    "normalize"};
    const Args a("log_loss", kNames, 3, args, nargs, kwnames);
    const auto y_true = a.labels(0);
    const auto y_prob = a.reals(1);
    const std::size_t n_classes = a.count(2);
    const auto labels = a.opt_labels(3);
    const auto w = a.opt_reals(4);
    const double eps = a.real(5, kMachineEpsilon);
    const bool normalize = a.flag(6, true);
    // An overflowing product matches no real length.
    std::size_t expected = 0;
    if (__builtin_mul_overflow(y_true.size(), n_classes, &expected) || expected != y_prob.size())
      raise(errors::log_loss_length(y_prob.size(), y_true.size(), n_classes));
    check_finite("log_loss", y_prob);
    check_probabilities(y_prob);
    return float_result(
        unwrap(zc::log_loss(y_true, y_prob, n_classes, eps, opt_labels(labels), weights(w), normalize)));
  });
}

PyObject* roc_auc_score_binary(PyObject*, Fast args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded("roc_auc_score_binary", [&] {
    static constexpr const char* kNames[] = {"y_true", "y_score", "pos_label", "sample_weight"};
    const Args a("roc_auc_score_binary", kNames, 2, args, nargs, kwnames);
    const auto y_true = a.labels(0);
    const auto y_score = a.reals(1);
    const std::int32_t pos_label = a.i32(2, 1);
    const auto w = a.opt_reals(3);
    check_lengths("roc_auc_score_binary", y_true.size(), y_score.size());
    check_finite("roc_auc_score_binary", y_score);
    return float_result(unwrap(zc::roc_auc_score_binary(y_true, y_score, pos_label, weights(w))));
  });
}

PyObject* roc_auc_score_multiclass(PyObject*, Fast args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded("roc_auc_score_multiclass", [&] {
    static constexpr const char* kNames[] = {"y_true",      "y_score", "n_classes",
                                             "multi_class", "average", "sample_weight"};
    const Args a("roc_auc_score_multiclass", kNames, 3, args, nargs, kwnames);
    const auto y_true = a.labels(0);
    const auto y_score = a.reals(1);
    const std::size_t n_classes = a.count(2);
    const std::string multi_class = a.text(3, "ovr");
    const std::string average = a.text(4, "macro");
    const auto w = a.opt_reals(5);
    // no length check here: the scorer's shape check covers y_score
    if (multi_class != "ovr" && multi_class != "ovo") raise(errors::unknown_value("multi_class", multi_class));
    if (average != "macro" && average != "weighted") raise(errors::multiclass_average(average));
    check_finite("roc_auc_score_multiclass", y_score);
    const auto avg = average == "weighted" ? zc::Average::Weighted : zc::Average::Macro;
    return float_result(
        unwrap(zc::roc_auc_score_multiclass(y_true, y_score, n_classes, multi_class == "ovo", avg, weights(w))));
  });
}

PyObject* precision_recall_curve(PyObject*, Fast args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded("precision_recall_curve", [&] {
    static constexpr const char* kNames[] = {"y_true", "probas_pred", "pos_label", "sample_weight"};
    const Args a("precision_recall_curve", kNames, 2, args, nargs, kwnames);
    const auto y_true = a.labels(0);
    const auto probas = a.reals(1);
    const std::int32_t pos_label = a.i32(2, 1);
    const auto w = a.opt_reals(3);
    check_lengths("precision_recall_curve", y_true.size(), probas.size());
    check_finite("precision_recall_curve", probas);
    const auto curve = unwrap(zc::precision_recall_curve(y_true, probas, pos_label, weights(w)));
    PyObject* out = checked(PyTuple_New(3));
    const std::vector<double>* parts[] = {&curve.precision, &curve.recall, &curve.thresholds};
    for (Py_ssize_t i = 0; i < 3; ++i) {
      PyObject* list = nullptr;
      try {
        list = float_list(*parts[i]);
      } catch (...) {
        Py_DECREF(out);
        throw;
      }
      PyTuple_SetItem(out, i, list);  // steals list
    }
    return out;
  });
}

using RegressionScorer = zm::Result<double> (*)(zm::Values, zm::Values, zm::Weights);

PyObject* regression(const char* func, RegressionScorer scorer, Fast args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(func, [&] {
    static constexpr const char* kNames[] = {"y_true", "y_pred", "sample_weight"};
    const Args a(func, kNames, 2, args, nargs, kwnames);
    const auto y_true = a.reals(0);
    const auto y_pred = a.reals(1);
    const auto w = a.opt_reals(2);
    check_lengths(func, y_true.size(), y_pred.size());
    check_finite(func, y_true);
    check_finite(func, y_pred);
    return float_result(unwrap(scorer(y_true, y_pred, weights(w))));
  });
}

zm::Result<double> r2_f64(zm::Values t, zm::Values p, zm::Weights w) { return zr::r2_score(t, p, w); }

PyObject* r2_score(PyObject*, Fast a, Py_ssize_t n, PyObject* k) { return regression("r2_score", r2_f64, a, n, k); }
PyObject* mean_squared_error(PyObject*, Fast a, Py_ssize_t n, PyObject* k) {
  return regression("mean_squared_error", zr::mean_squared_error, a, n, k);
}
PyObject* mean_absolute_error(PyObject*, Fast a, Py_ssize_t n, PyObject* k) {
  return regression("mean_absolute_error", zr::mean_absolute_error, a, n, k);
}

// ---- method table -------------------------------------------------------------------

using FastWithKeywords = PyObject* (*)(PyObject*, Fast, Py_ssize_t, PyObject*);

PyCFunction as_cfunction(FastWithKeywords f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

// The docstrings hold only the text signature (the part before "--"), so the
// functions carry __text_signature__ and an empty __doc__. Registration order.
PyMethodDef kFunctions[] = {
    {"accuracy_score", as_cfunction(accuracy_score), kFlags,
     "accuracy_score(y_true, y_pred, sample_weight=None, normalize=True)\n--\n\n"},
    {"confusion_matrix", as_cfunction(confusion_matrix), kFlags,
     "confusion_matrix(y_true, y_pred, labels=None, sample_weight=None)\n--\n\n"},
    {"precision_score", as_cfunction(precision_score), kFlags,
     "precision_score(y_true, y_pred, labels=None, pos_label=1, average=\"binary\", "
     "sample_weight=None, zero_division=0.0)\n--\n\n"},
    {"precision_score_per_class", as_cfunction(precision_score_per_class), kFlags,
     "precision_score_per_class(y_true, y_pred, labels=None, sample_weight=None, "
     "zero_division=0.0)\n--\n\n"},
    {"recall_score", as_cfunction(recall_score), kFlags,
     "recall_score(y_true, y_pred, labels=None, pos_label=1, average=\"binary\", "
     "sample_weight=None, zero_division=0.0)\n--\n\n"},
    {"recall_score_per_class", as_cfunction(recall_score_per_class), kFlags,
     "recall_score_per_class(y_true, y_pred, labels=None, sample_weight=None, "
     "zero_division=0.0)\n--\n\n"},
    {"f1_score", as_cfunction(f1_score), kFlags,
     "f1_score(y_true, y_pred, labels=None, pos_label=1, average=\"binary\", "
     "sample_weight=None, zero_division=0.0)\n--\n\n"},
    {"f1_score_per_class", as_cfunction(f1_score_per_class), kFlags,
     "f1_score_per_class(y_true, y_pred, labels=None, sample_weight=None, "
     "zero_division=0.0)\n--\n\n"},
    {"log_loss", as_cfunction(log_loss), kFlags,
     "log_loss(y_true, y_prob, n_classes, labels=None, sample_weight=None, eps=..., "
     "normalize=True)\n--\n\n"},
    {"roc_auc_score_binary", as_cfunction(roc_auc_score_binary), kFlags,
     "roc_auc_score_binary(y_true, y_score, pos_label=1, sample_weight=None)\n--\n\n"},
    {"roc_auc_score_multiclass", as_cfunction(roc_auc_score_multiclass), kFlags,
     "roc_auc_score_multiclass(y_true, y_score, n_classes, multi_class=\"ovr\", "
     "average=\"macro\", sample_weight=None)\n--\n\n"},
    {"precision_recall_curve", as_cfunction(precision_recall_curve), kFlags,
     "precision_recall_curve(y_true, probas_pred, pos_label=1, sample_weight=None)\n--\n\n"},
    {"r2_score", as_cfunction(r2_score), kFlags, "r2_score(y_true, y_pred, sample_weight=None)\n--\n\n"},
    {"mean_squared_error", as_cfunction(mean_squared_error), kFlags,
     "mean_squared_error(y_true, y_pred, sample_weight=None)\n--\n\n"},
    {"mean_absolute_error", as_cfunction(mean_absolute_error), kFlags,
     "mean_absolute_error(y_true, y_pred, sample_weight=None)\n--\n\n"},
};

}  // namespace

void register_functions(nanobind::module_& m) {
  nanobind::object module_name = m.attr("__name__");
  for (PyMethodDef& def : kFunctions) {
    PyObject* f = PyCFunction_NewEx(&def, m.ptr(), module_name.ptr());
    if (!f) throw nanobind::python_error();
    m.attr(def.ml_name) = nanobind::steal(f);
    registry::append_all(m, def.ml_name);
  }
}

}  // namespace zorv_py::metrics
