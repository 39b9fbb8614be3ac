"""Metric functions of zorv._zorv against scikit-learn.

Every numerical case is checked against the scikit-learn metric of the same
name (to 1e-12 in float64); where zorv deliberately behaves differently the
difference has a test of its own. Errors are checked with their exact texts
and in their order: argument conversion, lengths, options, scorer.
"""

import inspect
import math
import warnings

import numpy as np
import pytest
import sklearn.metrics as skm

from zorv import _zorv as z

EPS = 2.220446049250313e-16
NAN = float("nan")

METRIC_NAMES = [
    "accuracy_score",
    "confusion_matrix",
    "precision_score",
    "precision_score_per_class",
    "recall_score",
    "recall_score_per_class",
    "f1_score",
    "f1_score_per_class",
    "log_loss",
    "roc_auc_score_binary",
    "roc_auc_score_multiclass",
    "precision_recall_curve",
    "r2_score",
    "mean_squared_error",
    "mean_absolute_error",
]


def close(actual, expected, tol=1e-12):
    """Elementwise |a - e| <= tol * max(1, |e|), NaN matching NaN."""
    a = np.asarray(actual, dtype=float)
    e = np.asarray(expected, dtype=float)
    assert a.shape == e.shape, (a, e)
    assert np.allclose(a, e, rtol=tol, atol=tol, equal_nan=True), (a, e)


def sk(fn, *args, **kwargs):
    """scikit-learn call with its warnings (undefined metrics, etc.) silenced."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fn(*args, **kwargs)


# ---- data ------------------------------------------------------------------------


def _labels(rng, n, k):
    return rng.integers(0, k, size=n).tolist()


def _noisy(rng, y, k, flip):
    """Predictions equal to y except for a `flip` fraction of random labels."""
    out = list(y)
    for i in range(len(out)):
        if rng.random() < flip:
            out[i] = int(rng.integers(0, k))
    return out


def _weights(rng, n, zeros=True):
    w = rng.uniform(0.1, 3.0, size=n)
    if zeros:
        w[rng.random(n) < 0.15] = 0.0
    return w.tolist()


def _probs(rng, n, k):
    x = rng.normal(size=(n, k)) * 2.0
    p = np.exp(x - x.max(axis=1, keepdims=True))
    return p / p.sum(axis=1, keepdims=True)


def _label_cases():
    rng = np.random.default_rng(7)
    cases = {}
    yt = _labels(rng, 40, 2)
    cases["binary"] = (yt, _noisy(rng, yt, 2, 0.3), None, None)
    yt = _labels(rng, 40, 2)
    cases["binary_weighted"] = (yt, _noisy(rng, yt, 2, 0.3), _weights(rng, 40), None)
    yt = _labels(rng, 60, 4)
    cases["multiclass"] = (yt, _noisy(rng, yt, 4, 0.4), None, None)
    yt = _labels(rng, 60, 4)
    cases["multiclass_weighted"] = (yt, _noisy(rng, yt, 4, 0.4), _weights(rng, 60), None)
    yt = _labels(rng, 50, 4)
    cases["labels_subset_reordered"] = (yt, _noisy(rng, yt, 4, 0.4), None, [3, 0, 2])
    yt = _labels(rng, 50, 3)
    cases["labels_with_absent_class"] = (yt, _noisy(rng, yt, 3, 0.4), _weights(rng, 50), [0, 1, 2, 7])
    # class 3 is predicted but never true, class 2 true but never predicted
    cases["class_only_predicted"] = ([0, 1, 2, 2, 1, 0, 2], [0, 3, 1, 0, 1, 3, 3], None, None)
    return cases


LABEL_CASES = _label_cases()
BINARY_CASES = ["binary", "binary_weighted"]


def _score_cases():
    rng = np.random.default_rng(11)
    n = 50
    y = _labels(rng, n, 2)
    s = rng.normal(size=n)
    cases = {}
    cases["distinct"] = (y, s.tolist(), 1, None)
    cases["ties"] = (y, np.round(s, 0).tolist(), 1, None)
    cases["all_tied"] = (y, [0.25] * n, 1, None)
    cases["weighted_ties"] = (y, np.round(s, 1).tolist(), 1, _weights(rng, n, zeros=False))
    cases["pos_label_0"] = (y, s.tolist(), 0, None)
    y3 = _labels(rng, n, 3)
    cases["three_labels_pos_2"] = (y3, np.round(rng.normal(size=n), 1).tolist(), 2, None)
    return cases


SCORE_CASES = _score_cases()


# ---- the registered surface --------------------------------------------------------


def test_registered_last_in_order():
    assert z.__all__[-15:] == METRIC_NAMES
    for name in METRIC_NAMES:
        assert callable(getattr(z, name))


@pytest.mark.parametrize(
    "name, params",
    [
        ("accuracy_score", "y_true, y_pred, sample_weight=None, normalize=True"),
        ("confusion_matrix", "y_true, y_pred, labels=None, sample_weight=None"),
        (
            "precision_score",
            'y_true, y_pred, labels=None, pos_label=1, average="binary", sample_weight=None, zero_division=0.0',
        ),
        ("recall_score_per_class", "y_true, y_pred, labels=None, sample_weight=None, zero_division=0.0"),
        ("log_loss", "y_true, y_prob, n_classes, labels=None, sample_weight=None, eps=..., normalize=True"),
        ("roc_auc_score_binary", "y_true, y_score, pos_label=1, sample_weight=None"),
        (
            "roc_auc_score_multiclass",
            'y_true, y_score, n_classes, multi_class="ovr", average="macro", sample_weight=None',
        ),
        ("precision_recall_curve", "y_true, probas_pred, pos_label=1, sample_weight=None"),
        ("mean_absolute_error", "y_true, y_pred, sample_weight=None"),
    ],
)
def test_text_signature(name, params):
    fn = getattr(z, name)
    assert fn.__text_signature__ == f"({params})"
    assert not fn.__doc__
    inspect.signature(fn)  # parses


def test_every_parameter_by_keyword():
    got = z.precision_score(
        y_true=[0, 1, 1], y_pred=[0, 1, 0], labels=None, pos_label=1, average="macro",
        sample_weight=[1.0, 1.0, 1.0], zero_division=1.0,
    )
    close(got, sk(skm.precision_score, [0, 1, 1], [0, 1, 0], average="macro"))
    got = z.log_loss(y_true=[0, 1], y_prob=[0.9, 0.1, 0.2, 0.8], n_classes=2, labels=[0, 1],
                     sample_weight=None, eps=1e-15, normalize=False)
    close(got, -math.log(0.9) - math.log(0.8))


def test_sequences_of_any_kind_are_accepted():
    y = np.array([0, 1, 1, 0, 2], dtype=np.int64)
    p = (0, 1, 0, 0, 2)
    assert z.accuracy_score(y, p) == z.accuracy_score(list(y), list(p)) == 0.8
    assert z.mean_absolute_error(range(3), np.array([0.5, 1.0, 2.0])) == pytest.approx(1 / 6)


class _Seq:
    """A plain sequence: converted item by item through its iterator."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


def _label_forms(values):
    import array
    v = list(values)
    forms = [v, tuple(v), array.array("i", v), array.array("q", v), np.array(v, dtype=np.int64),
             np.array(v, dtype=np.int32), np.repeat(np.array(v, dtype=np.int16), 2)[::2], memoryview(array.array("l", v))]
    if min(v) >= 0 and max(v) < 256:
        forms += [bytes(v), np.array(v, dtype=np.uint8)]
    return forms


def _real_forms(values):
    import array
    v = [float(x) for x in values]
    return [v, tuple(v), array.array("d", v), np.array(v),
            np.repeat(np.array(v), 2)[::2], memoryview(array.array("d", v))]


def test_every_sequence_form_converts_like_its_items():
    # Lists, tuples and native buffers are read in place; each gives what its
    # items converted one by one give.
    y = [0, 1, 2, 1, 0, 2, 2]
    p = [0, 2, 2, 1, 0, 1, 2]
    want = z.accuracy_score(_Seq(y), _Seq(p))
    for form in _label_forms(y):
        assert z.accuracy_score(form, _Seq(p)) == want, type(form)
        assert z.confusion_matrix(_Seq(y), form) == z.confusion_matrix(_Seq(y), _Seq(y))
    t = [0.5, -1.25, 3.0, 1e300, -0.0, 7.0, 2.5]
    want = z.mean_squared_error(_Seq(t), _Seq(t[::-1]))
    for form in _real_forms(t):
        assert z.mean_squared_error(form, _Seq(t[::-1])) == want, type(form)
    for form in _label_forms(y):  # integer buffers are real numbers too
        assert z.mean_absolute_error(form, _Seq(y)) == 0.0
    f32 = np.array([0.1, 0.7, 0.3], dtype=np.float32)
    assert z.r2_score(f32, [0.2, 0.5, 0.4]) == z.r2_score(_Seq(f32), [0.2, 0.5, 0.4])


@pytest.mark.parametrize("bad,text", [
    (np.array([1, 2 ** 40, 3]), "item 1 is out of the 32-bit signed int range"),
    (np.array([1, 2, 2 ** 63 + 5], dtype=np.uint64), "item 2 is out of the 32-bit signed int range"),
    ([1, 2, 2 ** 31], "item 2 is out of the 32-bit signed int range"),
    ((1, 2.0, 3), "item 1 must be an int, not float"),
    (np.array([1.0, 2.0, 3.0]), "item 0 must be an int, not float64"),
    (np.array([True, False, True]), None),
])
def test_every_sequence_form_refuses_like_its_items(bad, text):
    want = None
    try:
        want = z.accuracy_score(_Seq(list(bad)), [1, 2, 3])
    except (TypeError, OverflowError) as e:
        want = (type(e), str(e))
    try:
        got = z.accuracy_score(bad, [1, 2, 3])
    except (TypeError, OverflowError) as e:
        got = (type(e), str(e))
    assert got == want
    if text is not None:
        assert got[1] == "argument 'y_true': " + text


# A buffer is read a step of 2**20 items at a time (with a look for a signal
# between two steps): across the steps every item lands in its place, in a
# strided view too, and an item out of the i32 range is named by its index
# at either side of a step's edge and at the end.
def test_buffers_read_in_steps_keep_every_item_and_name_the_bad_one():
    step = 1 << 20
    n = 3 * step + 5
    v = (np.arange(n, dtype=np.int64) * 7919) % 1000 - 500
    want = v.tolist()
    for form in (v, v.astype(np.int16), np.repeat(v, 2)[::2], v.astype(np.float64)):
        assert z.mean_absolute_error(form, want) == 0.0, form.dtype
    assert z.accuracy_score(v, want) == 1.0
    assert z.accuracy_score(np.repeat(v.astype(np.int32), 2)[1::2], want) == 1.0
    for at in (step - 1, step, 2 * step + 1, n - 1):
        bad = v.copy()
        bad[at] = 2 ** 40
        with pytest.raises(OverflowError) as e:
            z.accuracy_score(bad, want)
        assert str(e.value) == f"argument 'y_true': item {at} is out of the 32-bit signed int range"


def test_large_inputs_give_the_same_bits_for_one_and_eight_workers():
    rng = np.random.default_rng(21)
    n, k = 150_000, 3
    y = rng.integers(0, k, n).tolist()
    yp = rng.integers(0, k, n).tolist()
    prob = rng.random((n, k)) + 1e-3
    prob = (prob / prob.sum(axis=1, keepdims=True)).ravel().tolist()
    score = np.round(rng.random(n), 3).tolist()
    w = (rng.random(n) + 0.5).tolist()
    runs = []
    for units in ("1", "8"):
        z._testing.set_override("ZORV_CPU_UNITS", units)
        try:
            runs.append([z.log_loss(y, prob, k, sample_weight=w), z.roc_auc_score_binary(y, score, 2, w),
                         z.roc_auc_score_multiclass(y, prob, k), *z.f1_score_per_class(y, yp, sample_weight=w),
                         *sum(z.confusion_matrix(y, yp, sample_weight=w), []),
                         *z.precision_recall_curve(y, score, 1, w)[0]])
        finally:
            z._testing.set_override("ZORV_CPU_UNITS", None)
    assert np.array_equal(np.array(runs[0]).view(np.uint64), np.array(runs[1]).view(np.uint64))


def test_result_types():
    assert z.confusion_matrix([0, 1], [0, 1]) == [[1.0, 0.0], [0.0, 1.0]]
    curve = z.precision_recall_curve([0, 1], [0.2, 0.9])
    assert isinstance(curve, tuple) and len(curve) == 3 and all(isinstance(c, list) for c in curve)
    per_class = z.f1_score_per_class([0, 1, 1], [0, 1, 0])
    assert isinstance(per_class, list) and all(isinstance(v, float) for v in per_class)
    assert isinstance(z.accuracy_score([1], [1]), float)


# ---- accuracy and confusion matrix ---------------------------------------------------


@pytest.mark.parametrize("case", sorted(LABEL_CASES))
@pytest.mark.parametrize("normalize", [True, False])
def test_accuracy_matches_sklearn(case, normalize):
    yt, yp, w, _ = LABEL_CASES[case]
    close(z.accuracy_score(yt, yp, w, normalize), skm.accuracy_score(yt, yp, normalize=normalize, sample_weight=w))


def test_accuracy_of_empty_and_zero_weight_inputs():
    assert math.isnan(z.accuracy_score([], []))
    assert z.accuracy_score([], [], normalize=False) == 0.0
    assert math.isnan(z.accuracy_score([0, 1], [0, 0], [0.0, 0.0]))
    assert z.accuracy_score([0, 1], [0, 0], [2.0, 3.0], False) == 2.0


@pytest.mark.parametrize("case", sorted(LABEL_CASES))
def test_confusion_matrix_matches_sklearn(case):
    yt, yp, w, labels = LABEL_CASES[case]
    expected = skm.confusion_matrix(yt, yp, labels=labels, sample_weight=w).astype(float)
    close(z.confusion_matrix(yt, yp, labels, w), expected)


def test_confusion_matrix_label_order_and_dropped_samples():
    # rows and columns follow `labels`; samples labelled 2 drop out
    assert z.confusion_matrix([0, 1, 2, 1], [1, 1, 0, 2], labels=[1, 0]) == [[1.0, 0.0], [1.0, 0.0]]
    assert z.confusion_matrix([0, 1, 2], [0, 2, 1], sample_weight=[0.5, 1, 2]) == [
        [0.5, 0.0, 0.0], [0.0, 0.0, 1.0], [0.0, 2.0, 0.0]]


def test_confusion_matrix_labels_sklearn_refuses():
    # scikit-learn refuses these; here they are plain values
    assert z.confusion_matrix([0, 1], [1, 0], labels=[]) == []
    assert z.confusion_matrix([], [], labels=[4, 7]) == [[0.0, 0.0], [0.0, 0.0]]
    assert z.confusion_matrix([], []) == []
    # a repeated label collects all counts at its first position
    assert z.confusion_matrix([1, 1], [1, 0], labels=[1, 1, 0]) == [
        [1.0, 0.0, 1.0], [0.0, 0.0, 0.0], [0.0, 0.0, 0.0]]


# ---- the confusion matrix's size ------------------------------------------------------
#
# A k x k result costs 16 bytes an entry on the way out (the host counts and
# the row lists' slots); past the bound on one call's host tables (half the
# machine's memory, lowered for a test by the host-bytes override) it is
# refused before anything is built, and an allocation the process cannot make
# fails at once; both with a MemoryError naming the matrix.


def too_large(k, limit):
    return (f"confusion_matrix: the {k} \u00d7 {k} matrix needs more host memory than the {limit} bytes "
            "one call may take (16 bytes an entry)")


def out_of_memory(k):
    return (f"confusion_matrix: the {k} \u00d7 {k} matrix ran out of memory: the host memory it needs "
            "could not be allocated")


def table_too_large(k, limit, func="f1_score_per_class"):
    return (f"{func}: the per-class table of {k} classes needs more host memory than the {limit} bytes "
            "one call may take (104 bytes a class)")


def half_the_memory():
    import os
    return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 2


@pytest.fixture
def host_bytes():
    """Lowers the bound on one call's host tables on this thread."""
    t = z._testing
    yield lambda n: t.set_override("ZORV_CLUSTER_HOST_BYTES", str(n))
    t.clear_overrides()


# Each way of asking for k classes: given labels (a lazy range, a list), or
# the distinct values of the two vectors.
MATRIX_OF = {
    "labels_range": lambda k: z.confusion_matrix([0, 1], [1, 0], labels=range(k)),
    "labels_list": lambda k: z.confusion_matrix([0, 1], [1, 0], labels=list(range(k))),
    "distinct_values": lambda k: z.confusion_matrix(list(range(k)), list(range(k))),
    "distinct_values_of_both": lambda k: z.confusion_matrix([0] * k, list(range(k))),
}


@pytest.mark.parametrize("name", sorted(MATRIX_OF))
def test_confusion_matrix_is_bounded_at_16_bytes_an_entry(host_bytes, name):
    call = MATRIX_OF[name]
    host_bytes(16 * 60 * 60)
    m = call(60)  # exactly at the bound
    assert len(m) == 60 and all(len(row) == 60 for row in m)
    assert sum(map(sum, m)) == (2.0 if name.startswith("labels") else 60.0)
    for k in (61, 10**5) + ((2**31, 2**40) if name == "labels_range" else ()):
        with pytest.raises(MemoryError) as e:
            call(k)
        assert str(e.value) == too_large(k, 16 * 60 * 60)
    assert z.confusion_matrix([0, 1], [0, 1]) == [[1.0, 0.0], [0.0, 1.0]]


@pytest.mark.parametrize("fn", [z.precision_score, z.recall_score_per_class, z.f1_score, z.f1_score_per_class],
                         ids=lambda f: f.__name__)
def test_per_class_table_of_given_labels_is_bounded_at_104_bytes_a_class(host_bytes, fn):
    host_bytes(104 * 50)
    at_the_bound = fn([0, 1], [1, 1], labels=range(50))
    assert len(at_the_bound) == 50 if isinstance(at_the_bound, list) else at_the_bound > 0.0
    for k in (51, 2**40):
        with pytest.raises(MemoryError) as e:
            fn([0, 1], [1, 1], labels=range(k))
        assert str(e.value) == table_too_large(k, 104 * 50, fn.__name__)
    # the distinct values of the data are sized by the data
    assert len(z.f1_score_per_class(list(range(100)), list(range(100)))) == 100


def test_confusion_matrix_at_the_bound_matches_sklearn(host_bytes):
    rng = np.random.default_rng(5)
    yt, yp = rng.integers(0, 40, 300), rng.integers(0, 40, 300)
    w = rng.uniform(0.0, 2.0, 300)
    w[::7] = -0.0
    host_bytes(16 * 40 * 40)
    got = z.confusion_matrix(yt.tolist(), yp.tolist(), sample_weight=w.tolist())
    close(got, skm.confusion_matrix(yt, yp, sample_weight=w).astype(float))
    assert not any(math.copysign(1.0, v) < 0 for row in got for v in row)


# In a child under a 3 GiB address-space limit: a matrix past the machine's
# bound is refused on its size (labels by their length, before their items
# are read: range(2**31) would otherwise be read item by item); one below it
# that the limit cannot hold fails at its one-block allocation of the counts;
# under a limit 600 MB above what the process holds, a 7000 x 7000 matrix
# (392 MB of counts, then 392 MB of row lists) fails while its rows are
# made; so do the per-class table of 10**9 labels (on its size) and of
# 3 * 10**6 labels (about 300 MB) under a limit 100 MB above; the next call is
# normal.
CAPPED_SCRIPT = r"""
import json, resource
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
from zorv import _zorv as z

def past_a_limit(mb, call):
    z.confusion_matrix(list(range(8)) * 40000, list(range(8)) * 40000)  # every host worker started
    held = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) << 10
    resource.setrlimit(resource.RLIMIT_AS, (held + (mb << 20), 3 << 30))
    try:
        return len(call())
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))

out = {}
calls = {
    "labels_1e5": lambda: z.confusion_matrix([0, 1, 2, 3], [0, 1, 2, 3], labels=range(10**5)),
    "labels_2e31": lambda: z.confusion_matrix([0, 1, 2, 3], [0, 1, 2, 3], labels=range(2**31)),
    "values_1e5": lambda: z.confusion_matrix(list(range(10**5)), list(range(10**5))),
    "labels_2e4": lambda: z.confusion_matrix([0, 1], [0, 1], labels=range(20000)),
    "per_class_1e9": lambda: z.f1_score_per_class([0, 1], [0, 1], labels=range(10**9)),
    "per_class_3e6": lambda: past_a_limit(100, lambda: z.f1_score_per_class([0, 1], [0, 1], labels=range(3 * 10**6))),
    "rows_7000": lambda: past_a_limit(600, lambda: z.confusion_matrix([0, 1], [0, 1], labels=range(7000))),
    "after": lambda: z.confusion_matrix([0, 1], [1, 1]),
}
for name, call in calls.items():
    try:
        out[name] = ["ok", call()]
    except BaseException as e:
        out[name] = [type(e).__name__, str(e)]
print(json.dumps(out))
"""


def test_confusion_matrix_past_memory_is_refused_under_an_address_space_limit():
    import json
    import subprocess
    import sys

    run = subprocess.run([sys.executable, "-c", CAPPED_SCRIPT], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    out = json.loads(run.stdout)
    limit = half_the_memory()
    for name, k in (("labels_1e5", 10**5), ("labels_2e31", 2**31), ("values_1e5", 10**5)):
        assert out[name] == ["MemoryError", too_large(k, limit)], name
    # 3.2 GB of counts: past the limit of the process, or of the machine
    k = 20000
    assert out["labels_2e4"] == ["MemoryError", too_large(k, limit) if 16 * k * k > limit else out_of_memory(k)]
    assert out["rows_7000"] == ["MemoryError", out_of_memory(7000)]
    assert out["per_class_1e9"] == ["MemoryError", table_too_large(10**9, limit)]
    assert out["per_class_3e6"] == ["MemoryError", "f1_score_per_class: the per-class table ran out of memory: "
                                                   "the host memory it needs could not be allocated"]
    assert out["after"] == ["ok", [[0.0, 1.0], [0.0, 1.0]]]


# In a child, every function on lists of 2^20 samples with only so much
# address space: the heap's free space is taken first, so that the call has
# `headroom` bytes to allocate and no more. With 1 MB the host copy of
# y_true (4 or 8 bytes a sample) cannot be made, with that copy's bytes more
# the second argument's cannot; with room for both arguments and 2 MB more,
# a function answers as without the limit or runs out while it scores (the
# reported roc_auc_score_binary among them). Each is a MemoryError naming the
# function and what it was doing, never a bare one; the next call is normal.
LIMITED_METRICS = r"""
import ctypes, json, resource
from zorv import _zorv as z

n = 1 << 20
yt = [i % 3 for i in range(n)]
yp = [(i * 7 + 1) % 3 for i in range(n)]
yb = [i % 2 for i in range(n)]
sc = [((i * 37) % 101) / 101 for i in range(n)]
pr = []
for i in range(n):
    a = ((i * 13) % 7 + 1) / 10
    pr += [a, (1 - a) / 2, (1 - a) / 2]
r1 = [float((i * 5) % 11) for i in range(n)]
r2 = [float((i * 3) % 13) for i in range(n)]
L, R = 4 * n, 8 * n  # the host copies: labels, reals
# function: (call, the first argument's bytes, both arguments')
CALLS = {
    "accuracy_score": (lambda: z.accuracy_score(yt, yp), L, 2 * L),
    "confusion_matrix": (lambda: z.confusion_matrix(yt, yp), L, 2 * L),
    "precision_score": (lambda: z.precision_score(yt, yp, average="macro"), L, 2 * L),
    "precision_score_per_class": (lambda: z.precision_score_per_class(yt, yp), L, 2 * L),
    "recall_score": (lambda: z.recall_score(yt, yp, average="weighted"), L, 2 * L),
    "recall_score_per_class": (lambda: z.recall_score_per_class(yt, yp), L, 2 * L),
    "f1_score": (lambda: z.f1_score(yt, yp, average="micro"), L, 2 * L),
    "f1_score_per_class": (lambda: z.f1_score_per_class(yt, yp), L, 2 * L),
    "log_loss": (lambda: z.log_loss(yt, pr, 3), L, L + 3 * R),
    "roc_auc_score_binary": (lambda: z.roc_auc_score_binary(yb, sc), L, L + R),
    "roc_auc_score_multiclass": (lambda: z.roc_auc_score_multiclass(yt, pr, 3), L, L + 3 * R),
    "precision_recall_curve": (lambda: z.precision_recall_curve(yb, sc), L, L + R),
    "r2_score": (lambda: z.r2_score(r1, r2), R, 2 * R),
    "mean_squared_error": (lambda: z.mean_squared_error(r1, r2), R, 2 * R),
    "mean_absolute_error": (lambda: z.mean_absolute_error(r1, r2), R, 2 * R),
}
ref = {name: c[0]() for name, c in CALLS.items()}

libc = ctypes.CDLL("libc.so.6")
libc.malloc.restype, libc.malloc.argtypes, libc.free.argtypes = ctypes.c_void_p, [ctypes.c_size_t], [ctypes.c_void_p]
ptrs = (ctypes.c_void_p * (1 << 22))()

def under(name, headroom):
    call = CALLS[name][0]
    held = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) << 10
    resource.setrlimit(resource.RLIMIT_AS, (held, resource.RLIM_INFINITY))
    count = 0
    for size in (1 << 20, 1 << 16, 1 << 12, 1 << 8, 1 << 5):
        while count < len(ptrs) and (p := libc.malloc(size)):
            ptrs[count] = p
            count += 1
    resource.setrlimit(resource.RLIMIT_AS, (held + headroom, resource.RLIM_INFINITY))
    try:
        return "same" if call() == ref[name] else "differs"
    except BaseException as e:
        return [type(e).__name__, str(e)]
    finally:
        for i in range(count):
            libc.free(ptrs[i])
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

MB = 1 << 20
out = {}
for name, (_, first, both) in CALLS.items():
    out[name] = [under(name, MB), under(name, first + MB), under(name, both + 2 * MB)]
out["after"] = z.roc_auc_score_binary([0, 1, 1], [0.2, 0.9, 0.4])
print(json.dumps(out))
"""


def test_every_metric_under_an_address_space_limit_names_what_ran_out():
    import json
    import subprocess
    import sys

    run = subprocess.run([sys.executable, "-c", LIMITED_METRICS], capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, run.stdout + run.stderr
    out = json.loads(run.stdout)
    assert sorted(k for k in out if k != "after") == sorted(METRIC_NAMES)
    ran_out = lambda func, what: ["MemoryError", f"{func}: {what} ran out of memory: the host memory it needs "
                                                 "could not be allocated"]
    second = {"log_loss": "y_prob", "roc_auc_score_binary": "y_score", "roc_auc_score_multiclass": "y_score",
              "precision_recall_curve": "probas_pred"}
    for func in METRIC_NAMES:
        first_arg, second_arg, scoring = out[func]
        assert first_arg == ran_out(func, "reading argument 'y_true'"), func
        assert second_arg == ran_out(func, f"reading argument '{second.get(func, 'y_pred')}'"), func
        assert scoring in ("same", ran_out(func, "scoring")), func
    # The sorted labels and the class positions are sized by the samples, not
    # by the classes: the scorers that make them say so.
    for func in ("roc_auc_score_binary", "confusion_matrix", "precision_score", "f1_score_per_class", "log_loss"):
        assert out[func][2] == ran_out(func, "scoring"), func
    assert out["after"] == 1.0


# ---- precision, recall, F1 -------------------------------------------------------------

RATIOS = {
    "precision": (z.precision_score, z.precision_score_per_class, skm.precision_score),
    "recall": (z.recall_score, z.recall_score_per_class, skm.recall_score),
    "f1": (z.f1_score, z.f1_score_per_class, skm.f1_score),
}
ZERO_DIVISIONS = [0.0, 1.0, NAN]


@pytest.mark.parametrize("metric", sorted(RATIOS))
@pytest.mark.parametrize("case", sorted(LABEL_CASES))
@pytest.mark.parametrize("average", ["macro", "micro", "weighted"])
@pytest.mark.parametrize("zero_division", ZERO_DIVISIONS)
def test_averaged_ratios_match_sklearn(metric, case, average, zero_division):
    ours, _, ref = RATIOS[metric]
    yt, yp, w, labels = LABEL_CASES[case]
    got = ours(yt, yp, labels, 1, average, w, zero_division)
    expected = sk(ref, yt, yp, labels=labels, average=average, sample_weight=w, zero_division=zero_division)
    per_class = sk(ref, yt, yp, labels=labels, average=None, sample_weight=w, zero_division=zero_division)
    if average in ("macro", "weighted") and np.isnan(per_class).any():
        # scikit-learn skips NaN classes in these means; here NaN propagates
        # (see test_nan_zero_division_propagates)
        expected = NAN
    close(got, expected)


@pytest.mark.parametrize("metric", sorted(RATIOS))
@pytest.mark.parametrize("case", BINARY_CASES)
@pytest.mark.parametrize("pos_label", [0, 1])
@pytest.mark.parametrize("zero_division", ZERO_DIVISIONS)
def test_binary_average_matches_sklearn(metric, case, pos_label, zero_division):
    ours, _, ref = RATIOS[metric]
    yt, yp, w, _ = LABEL_CASES[case]
    got = ours(yt, yp, pos_label=pos_label, sample_weight=w, zero_division=zero_division)
    expected = sk(ref, yt, yp, pos_label=pos_label, sample_weight=w, zero_division=zero_division)
    close(got, expected)


@pytest.mark.parametrize("metric", sorted(RATIOS))
@pytest.mark.parametrize("case", sorted(LABEL_CASES))
@pytest.mark.parametrize("zero_division", ZERO_DIVISIONS)
def test_per_class_ratios_match_sklearn(metric, case, zero_division):
    _, ours, ref = RATIOS[metric]
    yt, yp, w, labels = LABEL_CASES[case]
    got = ours(yt, yp, labels, w, zero_division)
    close(got, sk(ref, yt, yp, labels=labels, average=None, sample_weight=w, zero_division=zero_division))


# ---- many distinct labels -------------------------------------------------------------
#
# The class list of the data is found by sorting, and each sample goes to its
# class by a binary search, for labels found in the data and for labels
# given (in their order, a repeated label keeping the first position).


def _many_labels(n, seed):
    """n distinct labels of both signs in random order, and predictions that
    are a permutation of them moved on a third of the samples."""
    rng = np.random.default_rng(seed)
    y_true = rng.permutation(np.arange(n, dtype=np.int64) * 2147 - 2**30)
    y_pred = y_true.copy()
    moved = np.flatnonzero(rng.random(n) < 1 / 3)
    y_pred[moved] = y_true[rng.permutation(moved)]
    return rng, y_true, y_pred


def _given_labels(rng, y_true, kind):
    if kind == "found":
        return None
    picked = rng.permutation(np.unique(y_true))[: len(y_true) * 2 // 3]
    if kind == "given_shuffled":
        return picked
    # repeats of a third of them, each after its first place
    repeats = picked[rng.permutation(len(picked))[: len(picked) // 3]]
    return np.concatenate([picked, repeats])


@pytest.mark.parametrize("kind", ["found", "given_shuffled", "given_with_repeats"])
@pytest.mark.parametrize("metric", sorted(RATIOS))
def test_many_distinct_labels_match_sklearn(metric, kind):
    _, ours, ref = RATIOS[metric]
    rng, yt, yp = _many_labels(3000, 17)
    w = rng.uniform(0.0, 2.0, len(yt))
    labels = _given_labels(rng, yt, kind)
    got = ours(yt.tolist(), yp.tolist(), None if labels is None else labels.tolist(), w.tolist(), 1.0)
    if kind != "given_with_repeats":
        close(got, sk(ref, yt, yp, labels=labels, average=None, sample_weight=w, zero_division=1.0))
        return
    # a repeated label has the value of its first place; its later places
    # count nothing and take zero_division
    _, first = np.unique(labels, return_index=True)
    unique_in_order = labels[np.sort(first)]
    expected = dict(zip(unique_in_order.tolist(), sk(ref, yt, yp, labels=unique_in_order, average=None,
                                                     sample_weight=w, zero_division=1.0)))
    seen = set()
    want = []
    for v in labels.tolist():
        want.append(1.0 if v in seen else expected[v])
        seen.add(v)
    close(got, want)


# 10**6 distinct labels in a child with a time limit: a search of the class
# list by a scan takes a minute or more (10**12 comparisons) where the sorted
# search takes well under a second; the results against their NumPy
# reference (each label is one sample's true label and one sample's
# prediction, so each class's precision, recall and F1 is whether that sample
# was predicted right), and a log loss whose labels have no column is refused
# after every sample's class has been looked up.
MANY_LABELS_SCRIPT = r"""
import json, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
from test_metrics import _many_labels
from zorv import _zorv as z

_, yt, yp = _many_labels(10**6, 23)
a, b = yt.tolist(), yp.tolist()
right = (yt == yp)[np.argsort(yt)].astype(float)
out = {
    "f1": z.f1_score_per_class(a, b) == right.tolist(),
    "precision_given": z.precision_score_per_class(a, b, labels=b) == (yt == yp)[np.argsort(yt)][
        np.searchsorted(np.sort(yt), yp)].astype(float).tolist(),
    "recall_macro": z.recall_score(a, b, average="macro") == float(np.sum(right) / len(right)),
}
order = np.argsort(yt)
first_smallest = [a[order[0]]] + a[: order[0]] + a[order[0] + 1 :]
try:
    z.log_loss(first_smallest, [1.0] * len(a), 1)
    out["log_loss"] = "no error"
except ValueError as e:
    out["log_loss"] = str(e)
print(json.dumps(out))
"""


def test_a_million_distinct_labels_take_a_sorted_search():
    import json
    import os
    import subprocess
    import sys

    here = os.path.dirname(os.path.abspath(__file__))
    run = subprocess.run([sys.executable, "-c", MANY_LABELS_SCRIPT, here], capture_output=True, text=True,
                         timeout=30)
    assert run.returncode == 0, run.stdout + run.stderr
    assert json.loads(run.stdout) == {
        "f1": True, "precision_given": True, "recall_macro": True,
        "log_loss": "zorv.metrics: y_true contains a label whose class position is not below n_classes "
                    "(y_prob has no column for it)"}


def test_binary_average_on_multiclass_input_is_the_pos_label_ratio():
    # scikit-learn refuses average='binary' for multiclass targets; here it is
    # the ratio of the pos_label class
    yt, yp, w, _ = LABEL_CASES["multiclass_weighted"]
    for metric, (ours, _, ref) in RATIOS.items():
        close(ours(yt, yp, pos_label=2, sample_weight=w),
              sk(ref, yt, yp, labels=[2], average=None, sample_weight=w)[0])


def test_worked_example():
    yt, yp = [0, 1, 1, 0], [0, 1, 0, 0]
    assert z.precision_score(yt, yp) == 1.0
    assert z.recall_score(yt, yp) == 0.5
    close(z.f1_score(yt, yp), 2 / 3)
    close(z.precision_score(yt, yp, average="macro"), 5 / 6)
    close(z.precision_score(yt, yp, average="micro"), 3 / 4)
    close(z.precision_score(yt, yp, average="weighted"), 5 / 6)
    close(z.precision_score_per_class(yt, yp), [2 / 3, 1.0])


@pytest.mark.parametrize("zero_division", ZERO_DIVISIONS)
@pytest.mark.parametrize("metric", sorted(RATIOS))
def test_pos_label_absent_gives_zero_division(metric, zero_division):
    # scikit-learn raises here; the undefined ratio is the zero_division value
    ours = RATIOS[metric][0]
    close(ours([0, 1, 1], [0, 1, 0], pos_label=5, zero_division=zero_division), zero_division)


def test_nan_zero_division_propagates():
    yt, yp = [0, 1, 1, 0], [0, 3, 1, 0]  # class 3 predicted, never true: recall 1, 0.5, undefined
    per_class = z.recall_score_per_class(yt, yp, zero_division=NAN)
    assert per_class[:2] == [1.0, 0.5] and math.isnan(per_class[2])
    assert math.isnan(z.recall_score(yt, yp, average="macro", zero_division=NAN))
    # scikit-learn leaves the NaN class out of the mean
    close(sk(skm.recall_score, yt, yp, average="macro", zero_division=np.nan), 0.75)
    close(z.recall_score(yt, yp, average="macro", zero_division=1.0), 2.5 / 3)
    close(z.recall_score(yt, yp, average="macro", zero_division=0.0), 1.5 / 3)


@pytest.mark.parametrize("zero_division", ZERO_DIVISIONS)
def test_empty_class_list(zero_division):
    # labels=[] and two empty vectors both give no classes at all
    for yt, yp, labels in [([0, 1, 2], [0, 2, 2], []), ([], [], None)]:
        for ours, per_class, _ in RATIOS.values():
            for average in ("binary", "micro", "weighted"):
                close(ours(yt, yp, labels, 1, average, None, zero_division), zero_division)
            assert math.isnan(ours(yt, yp, labels, 1, "macro"))
            assert per_class(yt, yp, labels) == []


def test_labels_none_and_empty_differ():
    yt, yp = [0, 1, 1], [0, 1, 0]
    assert z.precision_score_per_class(yt, yp, None) == [0.5, 1.0]
    assert z.precision_score_per_class(yt, yp, []) == []
    # with labels the listed order is kept and unlisted samples drop out
    assert z.recall_score_per_class([0, 1, 2, 1], [0, 1, 1, 0], [1, 0]) == [0.5, 1.0]
    # a repeated label: all counts at the first position, the second stays undefined
    assert z.recall_score_per_class([1, 1], [1, 0], [1, 1], zero_division=1.0) == [0.5, 1.0]


def test_zero_weights_count_nothing():
    yt, yp = [0, 1, 1, 0], [0, 1, 0, 1]
    w = [1.0, 1.0, -0.0, 0.0]
    close(z.f1_score(yt, yp, sample_weight=w), skm.f1_score(yt, yp, sample_weight=[1, 1, 0, 0]))


# ---- log loss ---------------------------------------------------------------------------


def _log_loss_cases():
    rng = np.random.default_rng(3)
    cases = {}
    y = _labels(rng, 30, 2)
    cases["binary"] = (y, _probs(rng, 30, 2), None, None, True)
    y = _labels(rng, 40, 4)
    cases["multiclass"] = (y, _probs(rng, 40, 4), None, None, True)
    cases["weighted_unnormalized"] = (y, _probs(rng, 40, 4), _weights(rng, 40), None, False)
    y = [v for v in _labels(rng, 30, 3)]
    cases["labels_with_absent_class"] = (y, _probs(rng, 30, 4), _weights(rng, 30), [0, 1, 2, 3], True)
    cases["sparse_labels"] = ([0, 5, 9, 5, 0], _probs(rng, 5, 3), None, None, True)
    # probabilities at the clipping bounds: exact zeros and ones
    onehot = np.eye(3)[[0, 1, 2, 1, 0, 2]]
    cases["at_clip_bounds"] = ([0, 1, 2, 0, 0, 1], onehot, None, None, True)
    cases["at_clip_bounds_sum"] = ([0, 1, 2, 0, 0, 1], onehot, [1, 2, 0.5, 1, 1, 3], None, False)
    return cases


LOG_LOSS_CASES = _log_loss_cases()


@pytest.mark.parametrize("case", sorted(LOG_LOSS_CASES))
def test_log_loss_matches_sklearn(case):
    y, p, w, labels, normalize = LOG_LOSS_CASES[case]
    got = z.log_loss(y, p.ravel().tolist(), p.shape[1], labels, w, normalize=normalize)
    expected = sk(skm.log_loss, y, p, labels=labels, sample_weight=w, normalize=normalize)
    close(got, expected)


def _log_loss_reference(y, p, classes, eps, w=None):
    k = [classes.index(v) for v in y]
    q = np.clip(p[np.arange(len(y)), k], eps, 1 - eps)
    return float(np.average(-np.log(q), weights=w))


@pytest.mark.parametrize("eps", [1e-3, 0.1, 0.5, 0.0])
def test_log_loss_eps_sets_the_clipping_interval(eps):
    # scikit-learn fixes eps at the machine epsilon; rows are not rescaled
    p = np.array([[0.0, 1.0], [0.3, 0.3], [1.0, 0.0], [0.95, 0.01]])
    y = [0, 1, 0, 1]
    got = z.log_loss(y, p.ravel().tolist(), 2, eps=eps)
    with np.errstate(divide="ignore"):
        close(got, _log_loss_reference(y, p, [0, 1], eps))


def test_log_loss_column_is_the_class_position():
    # label 2 is the second class, so it reads column 1
    close(z.log_loss([0, 2], [0.9, 0.1, 0.2, 0.8], 2), (-math.log(0.9) - math.log(0.8)) / 2)
    # labels are sorted (duplicates kept), so [5, 0] puts 0 in column 0
    close(z.log_loss([5], [0.25, 0.75], 2, labels=[5, 0]), -math.log(0.75))


def test_log_loss_degenerate_values():
    assert math.isnan(z.log_loss([], [], 3))
    assert z.log_loss([], [], 3, normalize=False) == 0.0
    assert math.isnan(z.log_loss([0, 1], [0.5, 0.5, 0.5, 0.5], 2, sample_weight=[0.0, 0.0]))
    # an empty input is a value even with an eps that leaves no interval
    assert math.isnan(z.log_loss([], [], 2, eps=0.9))


# ---- ROC AUC and the precision-recall curve ---------------------------------------------


@pytest.mark.parametrize("case", sorted(SCORE_CASES))
def test_roc_auc_binary_matches_sklearn(case):
    y, s, pos, w = SCORE_CASES[case]
    expected = skm.roc_auc_score([int(v == pos) for v in y], s, sample_weight=w)
    close(z.roc_auc_score_binary(y, s, pos, w), expected)


def test_extreme_finite_scores_rank_at_the_ends():
    # the largest finite scores order like any others
    y, s = [0, 1, 0, 1, 1, 0], [-1.7e308, 1.7e308, 0.5, 0.5, -1.7e308, 1e300]
    close(z.roc_auc_score_binary(y, s), skm.roc_auc_score(y, s))
    p, r, t = z.precision_recall_curve(y, s)
    ref_p, ref_r, _ = skm.precision_recall_curve(y, s)
    assert t == [-1.7e308, 0.5, 1e300, 1.7e308]
    close(p, ref_p)
    close(r, ref_r)


def test_roc_auc_binary_worked_example_and_ties():
    assert z.roc_auc_score_binary([0, 0, 1, 1], [0.1, 0.4, 0.35, 0.8]) == 0.75
    assert z.roc_auc_score_binary([0, 0, 1, 1], [0.5] * 4) == 0.5
    assert z.roc_auc_score_binary([0, 1, 0, 1], [-0.0, 0.0, 0.0, -0.0]) == 0.5


@pytest.mark.parametrize("case", sorted(SCORE_CASES))
def test_precision_recall_curve_matches_sklearn(case):
    y, s, pos, w = SCORE_CASES[case]
    yb = [int(v == pos) for v in y]
    precision, recall, thresholds = z.precision_recall_curve(y, s, pos, w)
    ref_p, ref_r, ref_t = skm.precision_recall_curve(yb, s, sample_weight=w)
    close(thresholds, ref_t)
    close(precision, ref_p)
    close(recall, ref_r)


def test_precision_recall_curve_worked_example_and_signed_zero():
    p, r, t = z.precision_recall_curve([0, 0, 1, 1], [0.1, 0.4, 0.35, 0.8])
    close(t, [0.1, 0.35, 0.4, 0.8])
    close(p, [0.5, 2 / 3, 0.5, 1.0, 1.0])
    close(r, [1.0, 1.0, 0.5, 0.5, 0.0])
    p, r, t = z.precision_recall_curve([0, 1, 1], [-0.0, 0.0, -0.0])
    assert t == [0.0] and math.copysign(1.0, t[0]) == 1.0
    assert p == [2 / 3, 1.0] and r == [1.0, 0.0]


def test_precision_recall_curve_where_sklearn_differs():
    # no positives: every recall is 0 (scikit-learn sets them to 1)
    p, r, t = z.precision_recall_curve([0, 0, 0], [0.1, 0.2, 0.3])
    assert (p, r, t) == ([0.0, 0.0, 0.0, 1.0], [0.0, 0.0, 0.0, 0.0], [0.1, 0.2, 0.3])
    # zero-weight samples keep their thresholds (scikit-learn drops them); a
    # point with no predicted weight has precision 1
    p, r, t = z.precision_recall_curve([1, 0, 1], [0.9, 0.5, 0.1], sample_weight=[0.0, 1.0, 1.0])
    assert t == [0.1, 0.5, 0.9]
    assert p == [0.5, 0.0, 1.0, 1.0] and r == [1.0, 0.0, 0.0, 0.0]
    # empty input
    assert z.precision_recall_curve([], []) == ([1.0], [0.0], [])


def _multiclass_cases():
    rng = np.random.default_rng(5)
    cases = {}
    y = _labels(rng, 60, 3)
    cases["k3"] = (y, _probs(rng, 60, 3), None)
    y = _labels(rng, 80, 4)
    cases["k4"] = (y, _probs(rng, 80, 4), None)
    cases["k4_weighted"] = (y, _probs(rng, 80, 4), _weights(rng, 80))
    # rows drawn from permutations of one triple: many ties in every column
    perms = np.array([[0.5, 0.3, 0.2], [0.3, 0.5, 0.2], [0.2, 0.3, 0.5], [0.5, 0.2, 0.3]])
    y = _labels(rng, 40, 3)
    cases["k3_ties"] = (y, perms[rng.integers(0, 4, size=40)], None)
    cases["k3_ties_weighted"] = (y, perms[rng.integers(0, 4, size=40)], _weights(rng, 40))
    return cases


MULTICLASS_CASES = _multiclass_cases()


@pytest.mark.parametrize(
    "case, multi_class",
    # weighted one-vs-one is refused (see test_errors)
    [(c, m) for c in sorted(MULTICLASS_CASES) for m in ("ovr", "ovo")
     if m == "ovr" or MULTICLASS_CASES[c][2] is None],
)
@pytest.mark.parametrize("average", ["macro", "weighted"])
def test_roc_auc_multiclass_matches_sklearn(case, multi_class, average):
    y, p, w = MULTICLASS_CASES[case]
    k = p.shape[1]
    got = z.roc_auc_score_multiclass(y, p.ravel().tolist(), k, multi_class, average, w)
    expected = skm.roc_auc_score(y, p, multi_class=multi_class, average=average, labels=list(range(k)),
                                 sample_weight=w)
    close(got, expected)


def test_roc_auc_multiclass_worked_example():
    y = [0, 1, 2, 2]
    s = [0.8, 0.1, 0.1, 0.2, 0.6, 0.2, 0.1, 0.2, 0.7, 0.3, 0.4, 0.15]
    close(z.roc_auc_score_multiclass(y, s, 3, "ovr", "macro"), 11 / 12)
    close(z.roc_auc_score_multiclass(y, s, 3, "ovr", "weighted"), 0.875)
    close(z.roc_auc_score_multiclass(y, s, 3, "ovo", "macro"), 11 / 12)
    close(z.roc_auc_score_multiclass(y, s, 3, "ovo", "weighted"), 0.90625)


def test_roc_auc_multiclass_without_classes_or_pairs_is_nan():
    assert math.isnan(z.roc_auc_score_multiclass([0, 1], [], 0, "ovr"))
    assert math.isnan(z.roc_auc_score_multiclass([0, 0], [0.3, 0.7], 1, "ovo"))


# ---- regression -------------------------------------------------------------------------

REGRESSION = [
    (z.r2_score, skm.r2_score),
    (z.mean_squared_error, skm.mean_squared_error),
    (z.mean_absolute_error, skm.mean_absolute_error),
]


def _regression_cases():
    rng = np.random.default_rng(9)
    y = rng.normal(size=50) * 3.0
    cases = {
        "plain": (y.tolist(), (y + rng.normal(size=50)).tolist(), None),
        "weighted": (y.tolist(), (y + rng.normal(size=50)).tolist(), _weights(rng, 50)),
        "ints": ([3, -1, 2, 7], [2, 0, 2, 8], None),
        "worked": ([3, -0.5, 2, 7], [2.5, 0.0, 2, 8], None),
        "constant_exact": ([2.0, 2.0, 2.0], [2.0, 2.0, 2.0], None),
        "constant_off": ([2.0, 2.0, 2.0], [1.0, 2.0, 3.0], [1.0, 0.5, 2.0]),
        "one_weight_left": ([1.0, 5.0], [2.0, 0.0], [1.0, 0.0]),
    }
    return cases


REGRESSION_CASES = _regression_cases()


@pytest.mark.parametrize("ours, ref", REGRESSION, ids=lambda f: getattr(f, "__name__", ""))
@pytest.mark.parametrize("case", sorted(REGRESSION_CASES))
def test_regression_matches_sklearn(ours, ref, case):
    yt, yp, w = REGRESSION_CASES[case]
    close(ours(yt, yp, w), sk(ref, yt, yp, sample_weight=w))


def test_regression_worked_values():
    close(z.r2_score([3, -0.5, 2, 7], [2.5, 0.0, 2, 8]), 1 - 1.5 / 29.1875)
    assert z.mean_squared_error([0, 0], [1, 4], [2, 1]) == 6.0
    assert z.mean_absolute_error([1, 2], [2, 0]) == 1.5


def test_r2_of_one_sample():
    # scikit-learn returns NaN below two samples; here the constant-target rule applies
    assert z.r2_score([1.5], [1.5]) == 1.0
    assert z.r2_score([1.5], [2.0]) == 0.0


# ---- non-finite values and probabilities out of [0, 1] -------------------------------------

INF = math.inf
NAN_TEXT = "Input contains NaN."
INF_TEXT = "Input contains infinity or a value too large for dtype('float64')."

# (ours, scikit-learn's, the arguments with `{v}` where the bad value goes,
# scikit-learn's arguments when they differ in form): every real-valued
# input of the six functions that take one.
NON_FINITE_INPUTS = [
    ("r2_true", z.r2_score, skm.r2_score, lambda v: ([1.0, v, 3.0], [1.0, 2.0, 3.0]), None),
    ("r2_pred", z.r2_score, skm.r2_score, lambda v: ([1.0, 2.0, 3.0], [1.0, v, 3.0]), None),
    ("mse_pred", z.mean_squared_error, skm.mean_squared_error, lambda v: ([1.0, 2.0], [v, 2.0]), None),
    ("mae_true", z.mean_absolute_error, skm.mean_absolute_error, lambda v: ([1.0, 2.0, v], [1.0, 2.0, 0.0]), None),
    ("roc_score", z.roc_auc_score_binary, skm.roc_auc_score, lambda v: ([0, 1, 0, 1], [0.1, v, 0.3, 0.9]), None),
    ("curve_probas", z.precision_recall_curve, skm.precision_recall_curve,
     lambda v: ([0, 1, 0, 1], [v, 0.5, 0.3, 0.9]), None),
    ("multiclass_score", z.roc_auc_score_multiclass, skm.roc_auc_score,
     lambda v: ([0, 1, 2], [0.5, 0.2, 0.3, 0.1, v, 0.1, 0.2, 0.2, 0.6], 3),
     lambda v: ([0, 1, 2], np.array([[0.5, 0.2, 0.3], [0.1, v, 0.1], [0.2, 0.2, 0.6]]))),
    ("log_loss_prob", z.log_loss, skm.log_loss, lambda v: ([0, 1], [0.5, 0.5, v, 0.5], 2),
     lambda v: ([0, 1], np.array([[0.5, 0.5], [v, 0.5]]))),
]


@pytest.mark.parametrize("value", [NAN, INF, -INF], ids=["nan", "inf", "-inf"])
@pytest.mark.parametrize("ours, ref, args, ref_args", [c[1:] for c in NON_FINITE_INPUTS],
                         ids=[c[0] for c in NON_FINITE_INPUTS])
def test_non_finite_values_are_refused_as_scikit_learn_does(ours, ref, args, ref_args, value):
    with pytest.raises(ValueError) as e:
        ours(*args(value))
    assert str(e.value) == (NAN_TEXT if math.isnan(value) else INF_TEXT)
    with pytest.raises(ValueError) as e:
        ref(*(ref_args or args)(value))
    assert str(e.value) == (NAN_TEXT if math.isnan(value) else INF_TEXT)


def test_nan_is_named_before_an_infinity():
    assert _error(z.r2_score, [INF, 1.0], [1.0, NAN]) == INF_TEXT  # y_true is looked at first
    assert _error(z.r2_score, [1.0, 1.0, INF, NAN], [1.0, 2.0, 3.0, 4.0]) == NAN_TEXT
    assert _error(z.roc_auc_score_binary, [0, 1, 0], [-INF, 0.5, NAN]) == NAN_TEXT
    # the lengths, the options and the weights' length come first
    assert _error(z.mean_squared_error, [NAN], [1.0, 2.0]) == "mean_squared_error: mismatched lengths (1 vs 2)"
    assert _error(z.roc_auc_score_multiclass, [0, 1], [NAN] * 4, 2, "OVR") == "unknown multi_class 'OVR'"
    assert _error(z.log_loss, [0, 1], [NAN] * 3, 2) == "log_loss: y_prob length 3 != y_true.len() (2) * n_classes (2)"


def _error(fn, *args, **kwargs):
    with pytest.raises(ValueError) as e:
        fn(*args, **kwargs)
    return str(e.value)


@pytest.mark.parametrize("prob, text", [
    ([0.8, 0.8, 1.6, 0.7], "y_prob contains values greater than 1: 1.6"),
    ([0.8, -0.2, 0.6, -0.1], "y_prob contains values less than 0: -0.2"),
    ([1.25, -0.2, 0.6, 1.5], "y_prob contains values greater than 1: 1.5"),  # the larger fault first
    ([1.0000000000000002, 0.0, 0.5, 0.5], "y_prob contains values greater than 1: 1.0000000000000002"),
    ([-5e-324, 1.0, 0.5, 0.5], "y_prob contains values less than 0: -5e-324"),
    ([2.0, 0.0, 0.5, 0.5], "y_prob contains values greater than 1: 2"),
])
def test_log_loss_refuses_probabilities_outside_the_unit_interval(prob, text):
    # doubled rows used to be clipped into a loss of 2e-16
    assert _error(z.log_loss, [0, 1], prob, 2) == text
    assert _error(z.log_loss, [0, 1], prob, 2, normalize=False, eps=0.6) == text  # before the clipping interval


def test_log_loss_takes_the_unit_interval_s_ends():
    close(z.log_loss([0, 1], [1.0, 0.0, -0.0, 1.0], 2), -math.log(1 - EPS))
    close(z.log_loss([0, 1], [1.0, 0.0, -0.0, 1.0], 2), skm.log_loss([0, 1], [[1.0, 0.0], [0.0, 1.0]]))


# ---- errors --------------------------------------------------------------------------------

MISMATCH = "zorv.metrics: mismatched input lengths"
BAD_WEIGHT = "zorv.metrics: sample_weight must be finite and non-negative"
SINGLE = "zorv.metrics: roc_auc_score requires at least two classes in y_true"
BAD_SHAPE = "zorv.metrics: input shape does not match the declared geometry"
OVO_WEIGHTS = "zorv.metrics: roc_auc_score(multi_class='ovo', sample_weight=...) is not supported"
NOT_IN_LABELS = "zorv.metrics: y_true contains a value not belonging to the passed labels"
ZERO_SUM = "zorv.metrics: sample_weight must contain at least one non-zero number"
EMPTY = "zorv.metrics: empty input"
EMPTY_CLIP = "zorv.metrics: eps must be at most 0.5 so that the clipping interval [eps, 1 - eps] is not empty"
NO_COLUMN = "zorv.metrics: y_true contains a label whose class position is not below n_classes (y_prob has no column for it)"
HUGE = 2**63

ERROR_CASES = [
    # argument conversion: the first bad parameter in parameter order
    ("str_y_true", z.accuracy_score, ("01", [0, 1]), {}, TypeError,
     "argument 'y_true': a str is not accepted as a sequence"),
    ("int_y_true", z.r2_score, (3, [1.0]), {}, TypeError, "argument 'y_true': expected a sequence, not int"),
    ("none_y_pred", z.f1_score, ([0], None), {}, TypeError, "argument 'y_pred': expected a sequence, not NoneType"),
    ("float_label", z.recall_score, ([0, 1.0], [0, 1]), {}, TypeError,
     "argument 'y_true': item 1 must be an int, not float"),
    ("label_overflow", z.accuracy_score, ([0, 2**31], [0, 1]), {}, OverflowError,
     "argument 'y_true': item 1 is out of the 32-bit signed int range"),
    ("label_underflow", z.confusion_matrix, ([0], [0], [-2**31 - 1]), {}, OverflowError,
     "argument 'labels': item 0 is out of the 32-bit signed int range"),
    ("str_score", z.roc_auc_score_binary, ([0, 1], [0.5, "x"]), {}, TypeError,
     "argument 'y_score': item 1 must be a real number, not str"),
    ("pos_label_float", z.precision_recall_curve, ([0, 1], [0.1, 0.2], 1.0), {}, TypeError,
     "argument 'pos_label': must be an int, not float"),
    ("pos_label_overflow", z.precision_score, ([0], [0]), {"pos_label": 2**31}, OverflowError,
     "argument 'pos_label': 2147483648 is out of the 32-bit signed int range"),
    ("n_classes_negative", z.log_loss, ([0], [1.0], -1), {}, OverflowError,
     "argument 'n_classes': must be a non-negative int, got -1"),
    ("n_classes_too_large", z.log_loss, ([0], [1.0], 2**64), {}, OverflowError,
     "argument 'n_classes': 18446744073709551616 is out of the unsigned 64-bit range"),
    ("n_classes_float", z.roc_auc_score_multiclass, ([0], [1.0], 1.0), {}, TypeError,
     "argument 'n_classes': must be an int, not float"),
    ("average_none", z.precision_score, ([0], [0]), {"average": None}, TypeError,
     "argument 'average': must be str, not NoneType"),
    ("zero_division_str", z.f1_score_per_class, ([0], [0]), {"zero_division": "warn"}, TypeError,
     "argument 'zero_division': must be a real number, not str"),
    ("normalize_int", z.accuracy_score, ([0], [0]), {"normalize": 1}, TypeError,
     "argument 'normalize': must be bool, not int"),
    ("conversion_before_length", z.accuracy_score, ([0, 1], [0], ["w"]), {}, TypeError,
     "argument 'sample_weight': item 0 must be a real number, not str"),
    ("conversion_order", z.precision_score, ([0], [0.5]), {"average": 3}, TypeError,
     "argument 'y_pred': item 0 must be an int, not float"),
    ("eps_past_float", z.log_loss, ([0], [1.0], 1), {"eps": 10**400}, OverflowError,
     "argument 'eps': too large to convert to float"),
    ("score_past_float", z.roc_auc_score_binary, ([0, 1], [0.5, 10**400]), {}, OverflowError,
     "argument 'y_score': item 1 is too large to convert to float"),
    # binding of arguments to parameters
    ("missing", z.log_loss, ([0],), {}, TypeError,
     "log_loss() missing 2 required positional arguments: 'y_prob' and 'n_classes'"),
    ("missing_one", z.r2_score, ([1.0],), {}, TypeError, "r2_score() missing 1 required positional argument: 'y_pred'"),
    ("missing_three", z.log_loss, (), {}, TypeError,
     "log_loss() missing 3 required positional arguments: 'y_true', 'y_prob', and 'n_classes'"),
    ("unknown_keyword", z.r2_score, ([1.0], [1.0]), {"weights": [1.0]}, TypeError,
     "r2_score() got an unexpected keyword argument 'weights'"),
    ("too_many", z.mean_squared_error, ([1.0], [1.0], None, 1), {}, TypeError,
     "mean_squared_error() takes from 2 to 3 positional arguments but 4 were given"),
    ("twice", z.accuracy_score, ([0], [0]), {"y_true": [0]}, TypeError,
     "accuracy_score() got multiple values for argument 'y_true'"),
    # lengths, before every option
    ("length", z.precision_score, ([0, 1], [0, 1, 1]), {}, ValueError, "precision_score: mismatched lengths (2 vs 3)"),
    ("length_before_average", z.precision_score, ([0, 1], [0, 1, 1]), {"average": "bogus"}, ValueError,
     "precision_score: mismatched lengths (2 vs 3)"),
    ("length_per_class", z.f1_score_per_class, ([0], [0, 1]), {"zero_division": 0.5}, ValueError,
     "f1_score_per_class: mismatched lengths (1 vs 2)"),
    ("length_curve", z.precision_recall_curve, ([0], [0.1, 0.2]), {}, ValueError,
     "precision_recall_curve: mismatched lengths (1 vs 2)"),
    ("length_regression", z.mean_absolute_error, ([1.0], []), {}, ValueError,
     "mean_absolute_error: mismatched lengths (1 vs 0)"),
    ("length_log_loss", z.log_loss, ([0, 1], [0.5, 0.5, 0.5], 2), {}, ValueError,
     "log_loss: y_prob length 3 != y_true.len() (2) * n_classes (2)"),
    ("length_log_loss_overflow", z.log_loss, ([0, 1], [], HUGE), {}, ValueError,
     f"log_loss: y_prob length 0 != y_true.len() (2) * n_classes ({HUGE})"),
    # options, before the scorer
    ("average_none_text", z.recall_score, ([0], [0]), {"average": "none", "sample_weight": [1.0, 2.0]}, ValueError,
     "average='none' is not valid here; call the '..._per_class' variant instead"),
    ("average_case", z.recall_score, ([0], [0]), {"average": "Macro"}, ValueError, "unknown average 'Macro'"),
    ("zero_division_half", z.precision_score, ([0], [0]), {"zero_division": 0.5, "sample_weight": [-1.0]},
     ValueError, "invalid zero_division 0.5 (accepted values: 0.0, 1.0, NaN)"),
    ("zero_division_inf", z.recall_score_per_class, ([0], [0]), {"zero_division": math.inf}, ValueError,
     "invalid zero_division inf (accepted values: 0.0, 1.0, NaN)"),
    ("average_before_zero_division", z.f1_score, ([0], [0]), {"average": "none", "zero_division": 2.0}, ValueError,
     "average='none' is not valid here; call the '..._per_class' variant instead"),
    ("multi_class_first", z.roc_auc_score_multiclass, ([0], [1.0], 1, "OVR", "micro"), {}, ValueError,
     "unknown multi_class 'OVR'"),
    ("multiclass_average", z.roc_auc_score_multiclass, ([0], [1.0], 1, "ovr", "micro"), {}, ValueError,
     "unknown average 'micro' (multiclass roc_auc_score accepts 'macro'/'weighted' only)"),
    # scorer errors
    ("weight_length", z.accuracy_score, ([0, 1], [0, 1], [1.0]), {}, ValueError, MISMATCH),
    ("weight_length_before_value", z.r2_score, ([1.0, 2.0], [1.0, 2.0], [NAN]), {}, ValueError, MISMATCH),
    ("weight_negative", z.confusion_matrix, ([0, 1], [0, 1]), {"sample_weight": [1.0, -1e-300]}, ValueError, BAD_WEIGHT),
    ("weight_nan", z.precision_score_per_class, ([0], [0]), {"sample_weight": [NAN]}, ValueError, BAD_WEIGHT),
    ("weight_inf", z.mean_squared_error, ([0.0], [0.0], [math.inf]), {}, ValueError, BAD_WEIGHT),
    ("nan_before_class_test", z.roc_auc_score_binary, ([1, 1], [0.5, NAN]), {}, ValueError, NAN_TEXT),
    ("single_class", z.roc_auc_score_binary, ([1, 1, 1], [0.1, 0.2, 0.3]), {}, ValueError, SINGLE),
    ("pos_label_absent", z.roc_auc_score_binary, ([0, 1], [0.1, 0.2], 2), {}, ValueError, SINGLE),
    ("positives_weigh_nothing", z.roc_auc_score_binary, ([0, 1], [0.1, 0.2], 1, [1.0, 0.0]), {}, ValueError, SINGLE),
    ("one_sample", z.roc_auc_score_binary, ([1], [0.1]), {}, ValueError, SINGLE),
    ("curve_nan", z.precision_recall_curve, ([0, 1], [NAN, 0.5]), {}, ValueError, NAN_TEXT),
    ("curve_weight_length", z.precision_recall_curve, ([0, 1], [0.1, 0.5], 1, [1.0]), {}, ValueError, MISMATCH),
    ("multiclass_shape", z.roc_auc_score_multiclass, ([0, 1], [0.5, 0.5, 0.5], 2), {}, ValueError, BAD_SHAPE),
    ("multiclass_shape_overflow", z.roc_auc_score_multiclass, ([0, 1], [], HUGE), {}, ValueError, BAD_SHAPE),
    ("shape_before_weights", z.roc_auc_score_multiclass, ([0, 1], [0.5], 2, "ovo"), {"sample_weight": [NAN]},
     ValueError, BAD_SHAPE),
    ("ovo_weight_rule_first", z.roc_auc_score_multiclass, ([0, 1], [0.5, 0.5, 0.5, 0.5], 2, "ovo"),
     {"sample_weight": [1.0, -1.0]}, ValueError, BAD_WEIGHT),
    ("ovo_weighted", z.roc_auc_score_multiclass, ([0, 1], [0.5, 0.5, 0.5, 0.5], 2, "ovo"),
     {"sample_weight": [1.0, 1.0]}, ValueError, OVO_WEIGHTS),
    ("ovr_absent_class", z.roc_auc_score_multiclass, ([0, 1, 0], [0.2, 0.3, 0.5] * 3, 3), {}, ValueError, SINGLE),
    ("ovo_absent_class", z.roc_auc_score_multiclass, ([0, 1, 0], [0.2, 0.3, 0.5] * 3, 3, "ovo"), {}, ValueError, SINGLE),
    ("ovr_nan_column", z.roc_auc_score_multiclass, ([0, 1], [0.5, NAN, 0.5, 0.5], 2), {}, ValueError, NAN_TEXT),
    ("log_loss_weights", z.log_loss, ([0, 1], [0.5] * 4, 2), {"sample_weight": [1.0]}, ValueError, MISMATCH),
    ("log_loss_label", z.log_loss, ([0, 3], [0.3] * 6, 3), {"labels": [0, 1, 5]}, ValueError, NOT_IN_LABELS),
    ("log_loss_eps_large", z.log_loss, ([0, 1], [0.5] * 4, 2), {"eps": 0.6}, ValueError, EMPTY_CLIP),
    ("log_loss_eps_nan", z.log_loss, ([0, 1], [0.5] * 4, 2), {"eps": NAN}, ValueError, EMPTY_CLIP),
    ("log_loss_first_label_before_eps", z.log_loss, ([3, 1], [0.5] * 4, 2), {"labels": [0, 1], "eps": 0.6},
     ValueError, NOT_IN_LABELS),
    ("log_loss_eps_before_later_label", z.log_loss, ([1, 3], [0.5] * 4, 2), {"labels": [0, 1], "eps": 0.6},
     ValueError, EMPTY_CLIP),
    ("log_loss_labels_beyond_columns", z.log_loss, ([2, 0], [0.5] * 4, 2), {"labels": [0, 1, 2]}, ValueError,
     NO_COLUMN),
    ("log_loss_classes_beyond_columns", z.log_loss, ([0, 1, 2], [0.5] * 6, 2), {}, ValueError, NO_COLUMN),
    ("empty_regression", z.r2_score, ([], []), {}, ValueError, EMPTY),
    ("empty_mae", z.mean_absolute_error, ([], []), {}, ValueError, EMPTY),
    ("empty_regression_weighted", z.mean_absolute_error, ([], [], []), {}, ValueError, EMPTY),
    ("zero_weights", z.mean_squared_error, ([1.0, 2.0], [0.0, 0.0], [0.0, -0.0]), {}, ValueError, ZERO_SUM),
    ("zero_weights_r2", z.r2_score, ([1.0, 2.0], [0.0, 0.0], [0.0, 0.0]), {}, ValueError, ZERO_SUM),
]


@pytest.mark.parametrize("fn, args, kwargs, exc, message", [c[1:] for c in ERROR_CASES],
                         ids=[c[0] for c in ERROR_CASES])
def test_errors(fn, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_log_loss_class_within_columns_is_fine():
    # a longer class list only fails for a sample whose column does not exist
    close(z.log_loss([0, 1], [0.9, 0.1, 0.2, 0.8], 2, labels=[0, 1, 2]), (-math.log(0.9) - math.log(0.8)) / 2)
