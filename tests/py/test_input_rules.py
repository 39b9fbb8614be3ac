"""One rule for NaN and infinity across the module, walked over every class's
recipe: a non-finite value in x (at fit and at every query method), in y and
in a series is refused before any device work with one text, and the object
is left as it was. The tree ensembles route NaN and infinities in x instead."""
import numpy as np
import pytest

from recipes import DTYPES, arr, bits, dtype_name, recipe_names, recipes, suffix

BAD = [np.nan, np.inf, -np.inf]


def x_text(v, dtype):
    if np.isnan(v):
        return "Input contains NaN."
    return f"Input contains infinity or a value too large for dtype('{dtype_name(dtype)}')."


def y_text(v, dtype, index=None):
    where = "" if index is None else f" (first at index {index})"
    if np.isnan(v):
        return f"Input y contains NaN{where}."
    return f"Input y contains infinity or a value too large for dtype('{dtype_name(dtype)}'){where}."


def answers(c, obj, dtype):
    return [bits(c.query(obj, m, form, dtype)) for m, form in c.queries]






@pytest.mark.parametrize("dtype", DTYPES, ids=suffix)
@pytest.mark.parametrize("name", recipe_names())
def test_non_finite_input_is_refused_and_changes_nothing(z, table, name, dtype):
    c = table[name]
    if c.fit == "series":
        s = c.targets  # unused
        from recipes import SERIES
        for v in BAD:
            bad = SERIES.copy()
            bad[10] = v
            bad[20] = np.nan if not np.isnan(v) else np.inf  # NaN is named before an infinity
            obj = c.make()
            with pytest.raises(ValueError) as e:
                c.do_fit(obj, dtype, y=bad)
            first_nan = 10 if np.isnan(v) else 20
            assert str(e.value) == y_text(np.nan, dtype, first_nan)
            assert not obj.is_fitted()
            only = SERIES.copy()
            only[10] = v
            with pytest.raises(ValueError) as e:
                c.do_fit(obj, dtype, y=only)
            assert str(e.value) == y_text(v, dtype, 10)
        return

    x = c.matrix()
    # A refused fit leaves an unfitted object unfitted.
    for v in BAD:
        bad = x.copy()
        bad[3, 1] = v
        obj = c.make()
        if c.accepts_nan:
            c.do_fit(obj, dtype, x=bad)
            assert obj.is_fitted()
        else:
            with pytest.raises(ValueError) as e:
                c.do_fit(obj, dtype, x=bad)
            assert str(e.value) == x_text(v, dtype)
            assert not obj.is_fitted()
        if c.fit == "xy":
            ybad = c.targets().copy()
            ybad[5] = v
            obj = c.make()
            with pytest.raises(ValueError) as e:
                c.do_fit(obj, dtype, y=ybad)
            assert str(e.value) == y_text(v, dtype)
            assert not obj.is_fitted()
    # NaN is named before an infinity, wherever each sits.
    if not c.accepts_nan:
        bad = x.copy()
        bad[0, 0], bad[-1, -1] = np.inf, np.nan
        with pytest.raises(ValueError) as e:
            c.do_fit(c.make(), dtype, x=bad)
        assert str(e.value) == "Input contains NaN."

    fitted = c.fitted(dtype)
    before = answers(c, fitted, dtype)
    # A refused re-fit keeps the earlier fit (classes that fit again).
    if c.refit and not c.accepts_nan:
        bad = x.copy()
        bad[7, 2] = np.nan
        with pytest.raises(ValueError):
            c.do_fit(fitted, dtype, x=bad)
        assert fitted.is_fitted()
        assert answers(c, fitted, dtype) == before
    # A refused query changes nothing.
    for method, form in c.queries:
        q = c.matrix()[:10].copy() if form != "z" else np.ones((5, c.z_cols))
        for v in BAD:
            qb = q.copy()
            qb[2, 1] = v
            if c.accepts_nan:
                c.query(fitted, method, form, dtype, x=qb)
                continue
            with pytest.raises(ValueError) as e:
                c.query(fitted, method, form, dtype, x=qb)
            assert str(e.value) == x_text(v, dtype), method
            if form == "xy":
                yb = c.targets()[:10].copy()
                yb[4] = v
                with pytest.raises(ValueError) as e:
                    c.query(fitted, method, form, dtype, x=q, y=yb)
                assert str(e.value) == y_text(v, dtype), method
    assert answers(c, fitted, dtype) == before
