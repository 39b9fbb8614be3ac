"""Arrow ingress checks, their messages, and egress round trips."""
import ctypes

import numpy as np
import pyarrow as pa
import pytest


@pytest.mark.parametrize("dtype", [pa.float32(), pa.float64()])
def test_roundtrip_through_device(t, dtype):
    values = np.random.default_rng(0).standard_normal(1001).astype(dtype.to_pandas_dtype())
    values[:4] = [np.nan, np.inf, -0.0, -np.inf]
    out = t.arrow_roundtrip(pa.array(values, type=dtype))
    assert out.type == dtype and out.null_count == 0
    np.testing.assert_array_equal(out.to_numpy(), values)
    assert np.signbit(out.to_numpy()[2])


def test_roundtrip_via_capsule_protocol(t):
    class Producer:
        def __init__(self, arr):
            self.arr = arr

        def __arrow_c_array__(self, requested_schema=None):
            return self.arr.__arrow_c_array__()

    out = t.arrow_roundtrip(Producer(pa.array([1.0, 2.0], pa.float64())))
    assert out.to_pylist() == [1.0, 2.0]


def test_empty_array_passes(t):
    assert t.arrow_roundtrip(pa.array([], pa.float64())).to_pylist() == []


def test_validity_bitmap_without_nulls_is_accepted(t):
    arr = pa.array([1.0, None, 3.0], pa.float32()).fill_null(2.0)
    # An all-valid bitmap with the null count left for the consumer to count.
    with_bitmap = pa.Array.from_buffers(pa.float32(), 3, [pa.py_buffer(b"\x07"), arr.buffers()[1]], null_count=-1)
    assert with_bitmap.buffers()[0] is not None
    assert t.arrow_roundtrip(with_bitmap).to_pylist() == [1.0, 2.0, 3.0]


class _Bad:
    def __init__(self, result):
        self.result = result

    def __arrow_c_array__(self, requested_schema=None):
        return self.result


def _capsules():
    return pa.array([1.0], pa.float64()).__arrow_c_array__()


_new_capsule = ctypes.pythonapi.PyCapsule_New
_new_capsule.restype = ctypes.py_object
_new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
_held = []  # the memory of the hand-made capsules, kept for the session


def _capsule(name, size):
    """A capsule named `name` (None: no name) over `size` zero bytes: a
    released Arrow structure (its release callback null)."""
    data = ctypes.create_string_buffer(size)
    label = None if name is None else ctypes.create_string_buffer(name.encode())
    _held.append((data, label))
    return _new_capsule(ctypes.addressof(data), None if label is None else ctypes.addressof(label), None)


# The C structures: ArrowSchema is 9 pointer-sized fields, ArrowArray 10.
_SCHEMA_BYTES, _ARRAY_BYTES = 72, 80


@pytest.mark.parametrize(
    "make, exc, text",
    [
        (lambda: pa.array([1, 2, 3, 4, 5], pa.float32()).slice(3), ValueError,
         "arrow array has non-zero offset 3; expected a non-sliced (offset == 0) array"),
        (lambda: pa.array([1.0, None, None], pa.float64()), ValueError,
         "arrow array contains 2 null(s); a null-free buffer is required"),
        (lambda: pa.array([1, 2], pa.int64()), TypeError,
         "zorv: unsupported Arrow dtype Int64; expected Float32 or Float64"),
        (lambda: pa.array(["a"]), TypeError, "zorv: unsupported Arrow dtype Utf8; expected Float32 or Float64"),
        (lambda: pa.array([1.0], pa.float16()), TypeError,
         "zorv: unsupported Arrow dtype Float16; expected Float32 or Float64"),
        (lambda: [1.0, 2.0], TypeError, "Expected instance of pyarrow.lib.Array, got builtins.list"),
        (lambda: _Bad(_capsules()[0]), TypeError,
         "Expected __arrow_c_array__ to return a tuple of (schema, array) capsules."),
        (lambda: _Bad((_capsules()[1], _capsules()[1])), ValueError,
         "Expected name 'arrow_schema' in PyCapsule, instead got 'arrow_array'"),
        (lambda: _Bad((_capsules()[0], _capsules()[0])), ValueError,
         "Expected name 'arrow_array' in PyCapsule, instead got 'arrow_schema'"),
        (lambda: _Bad((_capsule(None, _SCHEMA_BYTES), _capsules()[1])), ValueError,
         "Expected schema PyCapsule to have name set."),
        (lambda: _Bad((_capsule("arrow_schema", _SCHEMA_BYTES), _capsule("arrow_array", _ARRAY_BYTES))),
         pa.ArrowException, "arrow import failed: capsule holds a released structure"),
    ],
)
def test_ingress_errors(t, make, exc, text):
    with pytest.raises(exc) as info:
        t.arrow_roundtrip(make())
    assert str(info.value) == text


def test_failed_check_leaves_pool_untouched(t):
    before = t.pool_stats()
    with pytest.raises(ValueError):
        t.arrow_roundtrip(pa.array([1.0, None], pa.float64()))
    after = t.pool_stats()
    assert (after["misses"], after["hits"]) == (before["misses"], before["hits"])


@pytest.mark.parametrize("fn, typ, values", [
    ("egress_f32", pa.float32(), [1.5, -2.25]),
    ("egress_f64", pa.float64(), [1.5, 2.5]),
    ("egress_i32", pa.int32(), [-1, 0, 2147483647]),
    ("egress_f64", pa.float64(), []),
])
def test_egress(t, fn, typ, values):
    out = getattr(t, fn)(values)
    assert isinstance(out, pa.Array) and out.type == typ
    assert out.null_count == 0 and out.offset == 0 and out.buffers()[0] is None
    assert out.to_pylist() == values


def test_repeated_uploads_reuse_one_buffer(t):
    arr = pa.array(np.arange(4096, dtype=np.float32))
    t.arrow_roundtrip(arr)
    before = t.pool_stats()
    for _ in range(5):
        t.arrow_roundtrip(arr)
    after = t.pool_stats()
    assert after["hits"] - before["hits"] == 5
    assert after["misses"] == before["misses"]
    assert after["free_buffers"] == before["free_buffers"]
