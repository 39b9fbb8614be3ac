"""Every class of the module walked through the refusals a user meets first:
a query before `fit`, a float64 fit on a device without float64, a second
`fit`, an accessor or method of the other width, a supported type of the
other width, a wrong column count, an empty input, an input of no columns
and one row. Each refusal names its cause; no text shows equal numbers as a
mismatch or reports an internal symptom."""
import re

import numpy as np
import pytest

from recipes import COLS, DTYPES, ROWS, arr, recipe_names, recipes, suffix

F32, F64 = np.float32, np.float64
EQUAL_MISMATCH = re.compile(r"rows\((\d+)\) \* cols\((\d+)\) = (\d+) != len\(\3\)")
NO_F64 = "backend 'vulkan' does not support float64 \u2014 pass float32 or install zorv-cpu"

seen_texts = []


def refused(exc, call):
    with pytest.raises(exc) as e:
        call()
    text = str(e.value)
    seen_texts.append(text)
    return text


def accessors(obj):
    """The fitted-attribute readers of one width: `name_f32()` / `name_f64()` taking no argument."""
    out = []
    for m in dir(obj):
        if m.endswith("_f32"):
            doc = (getattr(type(obj), m).__doc__ or "").split("\n")[0]
            if doc.endswith("(self)"):
                out.append(m[:-4])
    return out






def test_every_class_has_a_recipe(z, table):
    classes = [n for n in z.__all__ if isinstance(getattr(z, n), type)]
    assert sorted(set(classes) - {"ForestInference"}) == sorted(table)


@pytest.mark.parametrize("name", recipe_names())
def test_refusals_name_their_cause(z, t, table, name):
    c = table[name]
    est = c.est
    not_fitted = f"{est} is not fitted yet: call `fit` before `"

    # Before fit: every query and accessor says so.
    obj = c.make()
    for method, form in c.queries:
        for dt in DTYPES:
            assert refused(ValueError, lambda: c.query(obj, method, form, dt)).startswith(not_fitted), method
    for a in accessors(obj):
        for w in ("f32", "f64"):
            assert refused(ValueError, getattr(obj, f"{a}_{w}")).startswith(not_fitted), a

    # A float64 fit on a device without float64 leaves the object unfitted.
    try:
        t.set_override("ZORV_CAP_F64", "0")
        assert refused(ValueError, lambda: c.do_fit(obj, F64)) == NO_F64
    finally:
        t.set_override("ZORV_CAP_F64", None)
    assert not obj.is_fitted()

    # An empty fit, a fit on rows of no columns and, where the class needs
    # more, a fit on too few rows.
    if c.fit != "series":
        empty_y = c.targets()[:0] if c.fit == "xy" else None
        assert refused(ValueError, lambda: c.do_fit(c.make(), F64, x=c.matrix()[:0], y=empty_y)) == "x has no rows"
        all_y = c.targets() if c.fit == "xy" else None
        assert refused(ValueError, lambda: c.do_fit(c.make(), F64, x=c.matrix()[:, :0], y=all_y)) == (
            "x has no columns")
        if c.min_rows > 1:
            one_y = c.targets()[:1] if c.fit == "xy" else None
            text = refused(ValueError, lambda: c.do_fit(c.make(), F64, x=c.matrix()[:1], y=one_y))
            assert text == f"{est} needs at least {c.min_rows} rows, got 1"
        # A target of the other width.
        if c.fit == "xy":
            text = refused(TypeError, lambda: c.make().fit(arr(c.matrix(), F64), arr(c.targets(), F32), ROWS, COLS))
            assert text == "y is Float32 but x is Float64: pass both in one width"
            text = refused(TypeError, lambda: c.make().fit(arr(c.matrix(), F32), arr(c.targets(), F64), ROWS, COLS))
            assert text == "y is Float64 but x is Float32: pass both in one width"

    fitted = c.fitted(F64)
    # A second fit: fitted again, or refused by a class that fits once.
    if c.refit:
        c.do_fit(fitted, F64)
    else:
        assert refused(ValueError, lambda: c.do_fit(fitted, F64)) == (
            f"{est} is already fitted and fits once: make a new object")
    assert fitted.is_fitted()

    other = f"{est} was fitted as f64; the f32 accessor does not apply \u2014 call the f64 accessor instead"
    for a in accessors(fitted):
        assert refused(ValueError, getattr(fitted, f"{a}_f32")) == other, a
    for method, form in c.queries:
        cols = c.z_cols if form == "z" else c.matrix().shape[1]
        xname = "z" if form == "z" else "x"
        if "{w}" in method:
            # The f32 method on an f64 model, whatever the input's width.
            assert refused(ValueError, lambda: c.query(fitted, method, form, F32)) == other, method
            # The model's own method given the other width.
            call = getattr(fitted, method.format(w="f64"))
        else:
            call = getattr(fitted, method)
        q = np.ones((5, cols))
        extra = (2,) if form == "x_k" else ()
        if form == "xy":
            text = refused(TypeError, lambda: call(arr(q, F32), arr(np.zeros(5), F64), 5, cols))
        else:
            text = refused(TypeError, lambda: call(arr(q, F32), 5, cols, *extra))
        assert text == f"{xname} is Float32 but this model was fitted in float64: pass Float64 values", method
        # A wrong column count.
        fewer = np.ones((5, cols - 1))
        if form == "xy":
            text = refused(ValueError, lambda: c.query(fitted, method, form, F64, x=fewer, y=np.zeros(5)))
        else:
            text = refused(ValueError, lambda: c.query(fitted, method, form, F64, x=fewer))
        cols_of = f"the model has {cols} components" if form == "z" else f"the model was fitted on {cols}"
        plural = "column" if cols - 1 == 1 else "columns"
        assert text == f"{xname} has {cols - 1} {plural} but {cols_of}", method
        # An empty input.
        none = np.ones((0, cols))
        if method in c.empty_queries:
            assert len(c.query(fitted, method, form, F64, x=none)) == 0
        elif form == "xy":
            assert refused(ValueError, lambda: c.query(fitted, method, form, F64, x=none, y=np.zeros(0))) == (
                f"{xname} has no rows")
        else:
            assert refused(ValueError, lambda: c.query(fitted, method, form, F64, x=none)) == f"{xname} has no rows"
        # Rows of no columns.
        flat = np.ones((5, 0))
        if form == "xy":
            text = refused(ValueError, lambda: c.query(fitted, method, form, F64, x=flat, y=np.zeros(5)))
        else:
            text = refused(ValueError, lambda: c.query(fitted, method, form, F64, x=flat))
        assert text == f"{xname} has no columns", method

    # One row: fitted, or refused with the real cause.
    if c.fit != "series":
        one_y = c.targets()[:1] if c.fit == "xy" else None
        try:
            c.do_fit(c.make(), F64, x=c.matrix()[:1], y=one_y)
        except ValueError as e:
            seen_texts.append(str(e))
    else:
        for n in (0, 1):
            try:
                c.do_fit(c.make(), F64, y=np.arange(n, dtype=float))
            except ValueError as e:
                seen_texts.append(str(e))
                assert "failed to converge" not in str(e)

    for text in seen_texts:
        assert not EQUAL_MISMATCH.search(text), text
        assert "within 0 sweeps" not in text, text
        assert "unsupported Arrow dtype Float" not in text, text
    seen_texts.clear()


# A count of trees whose arrays pass one storage binding (4,096 bytes here)
# is refused by the setting that counts them, with the most that the other
# settings let one binding hold: that many fit, one more is refused with the
# same bound. Boosting counts iterations of one tree, or of one a class past
# two classes (7 slots of 4 bytes a tree at max_depth=2); a forest counts
# trees, each with its row order over the rows.
TREE_ROWS = 60
TREE_X = np.random.default_rng(3).normal(size=(TREE_ROWS, 2))
BOUND = "estimator '{}': {} = {} is out of range (must be 1..={} = {} one storage binding holds)"
TREE_COUNTS = [
    ("HistGradientBoostingClassifier", "max_iter", np.arange(TREE_ROWS) % 3, 48,
     "the iterations of 3 trees (one a class)"),
    ("HistGradientBoostingClassifier", "max_iter", np.arange(TREE_ROWS) % 2, 146, "the iterations of one tree"),
    ("HistGradientBoostingRegressor", "max_iter", TREE_X[:, 0] * 2.0, 146, "the iterations of one tree"),
    ("RandomForestClassifier", "n_estimators", np.arange(TREE_ROWS) % 3, 17, "the trees of 60 rows"),
    ("RandomForestRegressor", "n_estimators", TREE_X[:, 0] * 2.0, 10, "the trees of 60 rows"),
]


@pytest.mark.parametrize("cls,setting,y,most,what", TREE_COUNTS, ids=[f"{c[0]}-{c[3]}" for c in TREE_COUNTS])
def test_tree_counts_past_one_binding_name_their_setting(z, t, cls, setting, y, most, what):
    est = re.sub(r"(?<!^)(?=[A-Z])", "_", cls).lower()

    def fit(count):
        m = getattr(z, cls)(**{setting: count, "max_depth": 2, "n_bins": 8})
        m.fit(arr(TREE_X, F32), arr(y, F32), TREE_ROWS, 2)
        return m

    t.set_override("ZORV_CAP_MAX_BINDING", "4096")
    try:
        for count in (10**6, 2**64 - 1, most + 1):
            with pytest.raises(ValueError) as e:
                fit(count)
            assert str(e.value) == BOUND.format(est, setting, count, most, what)
        assert fit(most).is_fitted()
    finally:
        t.set_override("ZORV_CAP_MAX_BINDING", None)
