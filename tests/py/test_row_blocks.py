"""The row-block machinery every prediction body uses, through a device-form
operation that copies its block: the blocks fit the (lowered) binding limit,
come out even and in row order, and each result is read back once."""
import numpy as np
import pyarrow as pa
import pytest


@pytest.mark.parametrize("dt", [np.float32, np.float64])
@pytest.mark.parametrize("rows,cols,limit", [
    (1000, 8, None),   # fits: one block
    (1000, 8, 4096),   # at most 128 (f32) or 64 (f64) rows a block: 8 or 16 blocks of 125 or 63 rows
    (1001, 3, 100),    # blocks of a few rows, some one row shorter
    (7, 5, 40),        # one f64 row (two f32 rows) a block
])
def test_row_blocks_echo_the_input_in_order(t, dt, rows, cols, limit):
    x = np.arange(rows * cols, dtype=dt) * dt(0.5) - dt(3)
    if limit is not None:
        t.set_override("ZORV_CAP_MAX_BINDING", str(limit))
    try:
        out, count = t.row_block_echo(pa.array(x), rows, cols)
    finally:
        t.set_override("ZORV_CAP_MAX_BINDING", None)
    np.testing.assert_array_equal(np.array(out, dtype=dt), x)
    row_bytes = cols * np.dtype(dt).itemsize
    most = rows if limit is None else max(1, limit // row_bytes)
    assert count == -(-rows // most)


def test_input_of_another_length_is_refused_before_any_block(t):
    t.set_override("ZORV_CAP_MAX_BINDING", "64")
    try:
        with pytest.raises(ValueError) as e:
            t.row_block_echo(pa.array(np.arange(12, dtype=np.float32)), 5, 2)
    finally:
        t.set_override("ZORV_CAP_MAX_BINDING", None)
    assert str(e.value) == "estimator primitive error: primitive 'x' shape mismatch: rows(5) * cols(2) = 10 != len(12)"


def test_a_row_past_the_binding_is_refused(t):
    t.row_block_echo(pa.array(np.ones(10, dtype=np.float32)), 2, 5)  # a 20-byte buffer now cached
    t.set_override("ZORV_CAP_MAX_BINDING", "16")
    try:
        with pytest.raises(ValueError) as e:
            t.row_block_echo(pa.array(np.ones(10, dtype=np.float32)), 2, 5)
    finally:
        t.set_override("ZORV_CAP_MAX_BINDING", None)
    assert str(e.value) == ("estimator primitive error: primitive 'device_buffer' needs 20 bytes, more than the "
                            "device's largest storage binding (16 bytes)")
