"""The units table every class of the module meets, walked over every class's
recipe (and the imported forest) in both widths.

Data in other units: x (and a regressor's target, a series) times s, at
float32 x1e-30, x1e-20, x1e20, x1e30, 2^-100, 2^100 and float64 x1e-250,
x1e-25, x1e25, x1e250, 2^-800, 2^800, the settings that carry units moved
with them (IN_UNITS). Every answer, each query and each fitted accessor, is
the x1 answer moved by the power of the units it carries (UNITS: this file's
dimensional analysis of every result), to 1e-4 (f32) / 1e-10 (f64) of the
array's largest value, bit for bit at powers of two for the pure arithmetic
classes (BIT_EXACT); or, where that moved answer leaves the width (past the
largest finite value, or a non-zero value below the smallest normal one that
is not noise under the array's largest value), the range refusal, the object
left as it was. A class that declares that its fit normalises its data (the
module's declarations: its problem maps exactly onto itself under a change of
units) answers wherever every moved answer is representable; the others
answer finitely or refuse with the range text, never with NaN or an infinity
as success and never naming a wrong cause.

Also: columns in far-apart units (one x1e-30, another x1e30, f64) against
scikit-learn, or the x1 answer where each column's units carry through
exactly; data holding one huge value; a refused query leaves the model; exact
units at powers of two."""
import math
import warnings

import numpy as np
import pytest

from recipes import (COLS, DTYPES, FOREST_INFERENCE_QUERIES, SERIES, X, arr, declarations, forest_inference,
                     overflow_text, range_cause, recipe_names, recipes, suffix)

SCALES = {np.float32: [1e-30, 1e-20, 1e20, 1e30, 2.0**-100, 2.0**100],
          np.float64: [1e-250, 1e-25, 1e25, 1e250, 2.0**-800, 2.0**800]}
HUGE = {np.float32: 1e37, np.float64: 1e300}
RTOL = {np.float32: 1e-4, np.float64: 1e-10}
WRONG_CAUSES = ("converge", "positive-definite", "primitive")

# The pure arithmetic classes: at units that are powers of two every answer
# is the x1 answer's bits moved by that power, whatever the class declares.
BIT_EXACT = {"PCA", "KMeans", "TSNE", "UMAP"}
# Embeddings by a long non-convex descent: data rounded in other units starts
# it a rounding apart and it ends elsewhere, so away from the powers of two
# their answers are held to being answers (finite, or the range refusal where
# one leaves the width), not to the x1 values.
CHAOTIC = {"TSNE", "UMAP"}
# Answers that name which of two features splitting a node into the same
# rows a tree took (the recipes' clusters are each cut off by two columns):
# the targets' sums decide a tie their rounding makes, so away from the
# powers of two these are held to being answers, as CHAOTIC's are.
TIES = {"RandomForestRegressor": {"feature_importances", "shap_values.0"}}
# Iterative fits whose stop bounds their distance from the optimum, above
# RTOL: the logistic fit stops where its loss changes by less than 2^-46 of
# itself (f64) or at the resolution of its f32 loss, so two fits of data
# rounded in other units end up to ~1e-6 of the coefficients apart (f64).
RTOL_OF = {"LogisticRegression": {np.float32: 3e-4, np.float64: 3e-6}}


def normalising(declared):
    """Whether a class declares that its fit normalises its data: its problem
    maps exactly onto itself under a change of units."""
    return declared["scaling"] is not None


def _equivariant():
    from zorv import _zorv
    return {name for name, d in declarations(_zorv).items() if normalising(d)}


EQUIVARIANT = _equivariant()

# The settings of each class at units s, in the data's units (s = 1: the x1
# problem). The penalties weigh squared residuals against squared weights
# (Ridge, the elastic nets with x and y in one unit) or unit-free losses
# against weights in 1/x (C); distances and bandwidths are in x; an rbf gamma
# in 1/x^2. The SGD steps keep their units with eta0/s^2 and alpha*s^2, and
# without an intercept (its step and the weights' cannot both keep theirs).
_TIGHT = {"tol": 1e-10, "max_iter": 10000}
_SGD = {"fit_intercept": False, "learning_rate": "constant", "tol": 0.0, "max_iter": 5}
IN_UNITS = {
    "Ridge": lambda s: {"alpha": 1.0 * s * s},
    "Lasso": lambda s: {"alpha": 0.1 * s * s, **_TIGHT},
    "ElasticNet": lambda s: {"alpha": 0.1 * s * s, **_TIGHT},
    "LogisticRegression": lambda s: {"C": 1.0 / s / s, "tol": 1e-10, "max_iter": 1000},
    "DBSCAN": lambda s: {"eps": 1.5 * s, "min_samples": 3},
    "KernelRidge": lambda s: {"kernel": "rbf", "gamma": 0.25 / s / s},
    "KernelDensity": lambda s: {"bandwidth": 1.0 * s},
    "SpectralClustering": lambda s: {"n_clusters": 3, "gamma": 1.0 / s / s},
    "HDBSCAN": lambda s: {"min_cluster_size": 5, "cluster_selection_epsilon": 0.5 * s},
    "MBSGDClassifier": lambda s: {"loss": "log_loss", "alpha": 1e-3 * s * s, "eta0": 0.01 / s / s, **_SGD},
    "MBSGDRegressor": lambda s: {"alpha": 1e-3 * s * s, "eta0": 0.01 / s / s, **_SGD},
    "LinearSVC": lambda s: {"C": 1.0 / s / s, "intercept_scaling": 1.0 * s, "tol": 1e-10, "max_iter": 1000},
    "LinearSVR": lambda s: {"C": 1.0 / s / s, "epsilon": 0.1 * s, "intercept_scaling": 1.0 * s, "tol": 1e-10,
                            "max_iter": 1000},
    # Settings without units that make the x1 answer one answer: a connected
    # neighbour graph, whose embedding is unique (one that is not connected
    # embeds in any basis of its null space); leaves of ten rows, so that
    # fewer candidate splits cut a node into the same rows (their scores,
    # equal but for their rounding, would be decided by the targets' rounding
    # in units that are not powers of two).
    "SpectralEmbedding": lambda s: {"n_neighbors": 15},
    "RandomForestRegressor": lambda s: {"n_estimators": 5, "max_depth": 4, "seed": 0, "min_samples_leaf": 10.0},
}

# ---- the units of every answer -----------------------------------------------------------
# Each answer's power in x's and y's units (x, y): it moves by s^x * s^y when
# x and the target move by s (a classifier's labels do not move: its y power
# counts for nothing). SAME: a discrete answer (labels, indices, counts,
# orders), unchanged. (LOG, m): a log density, shifted by m*ln s.
SAME = "same"
LOG = "log"
N_DIFF = len(SERIES) - 1  # the length of the recipes' series once differenced (d = 1)

_LINEAR_REGRESSOR = {"coef": (-1, 1), "intercept": (0, 1), "predict": (0, 1)}
_LINEAR_CLASSIFIER = {"coef": (-1, 0), "intercept": (0, 0), "classes_": SAME, "predict_labels": SAME,
                      "predict_proba": (0, 0)}
_NAIVE_BAYES = {"classes_": SAME, "predict_labels": SAME, "predict_proba": (0, 0), "predict_log_proba": (0, 0),
                "score": (0, 0)}
_PROJECTION = {"components": (0, 0), "n_components_": SAME, "transform": (1, 0)}
_IPCA = {"components": (0, 0), "explained_variance": (2, 0), "explained_variance_ratio": (0, 0),
         "singular_values": (1, 0), "mean": (1, 0), "var": (2, 0), "n_samples_seen": SAME, "transform": (1, 0),
         "inverse_transform": (1, 0)}
_SERIES = {"ar": (0, 0), "ma": (0, 0), "loglik": (LOG, -N_DIFF), "aicc": (LOG, 2 * N_DIFF),
           "forecast": (0, 1)}
UNITS = {
    "LinearRegression": _LINEAR_REGRESSOR,
    "Ridge": _LINEAR_REGRESSOR,
    "Lasso": _LINEAR_REGRESSOR,
    "ElasticNet": _LINEAR_REGRESSOR,
    "MBSGDRegressor": _LINEAR_REGRESSOR,
    "LinearSVR": _LINEAR_REGRESSOR,
    "LogisticRegression": {**_LINEAR_CLASSIFIER, "n_classes": SAME},
    "MBSGDClassifier": _LINEAR_CLASSIFIER,
    "LinearSVC": {k: v for k, v in _LINEAR_CLASSIFIER.items() if k != "predict_proba"},
    "KMeans": {"cluster_centers": (1, 0), "labels_": SAME, "inertia": (2, 0), "predict_labels": SAME},
    "DBSCAN": {"labels_": SAME, "core_sample_indices_": SAME},
    "PCA": {"components": (0, 0), "mean": (1, 0), "explained_variance": (2, 0), "explained_variance_ratio": (0, 0),
            "transform": (1, 0), "inverse_transform": (1, 0)},
    "TruncatedSVD": {"components": (0, 0), "singular_values": (1, 0), "explained_variance_ratio": (0, 0),
                     "transform": (1, 0)},
    # kneighbors: (distances, indices).
    "NearestNeighbors": {"kneighbors.0": (1, 0), "kneighbors.1": SAME},
    "KNeighborsClassifier": {"classes_": SAME, "n_classes": SAME, "predict_labels": SAME, "predict_proba": (0, 0)},
    "KNeighborsRegressor": {"predict": (0, 1)},
    "EmpiricalCovariance": {"covariance": (2, 0), "location": (1, 0), "precision": (-2, 0)},
    "LedoitWolf": {"covariance": (2, 0), "location": (1, 0), "shrinkage_": (0, 0)},
    "IncrementalPCA": {**_IPCA, **{"partial_fit:" + k: v for k, v in _IPCA.items()}},
    "GaussianRandomProjection": _PROJECTION,
    "SparseRandomProjection": {**_PROJECTION, "density_": (0, 0)},
    # (K + alpha I) c = y with a unit-free kernel: c carries y.
    "KernelRidge": {"dual_coef": (0, 1), "predict": (0, 1)},
    "KernelDensity": {"bandwidth_": (1, 0), "score_samples": (LOG, -COLS), "log_density": (LOG, -COLS)},
    "SpectralEmbedding": {"embedding": (0, 0)},
    "SpectralClustering": {"labels_": SAME},
    "GaussianNB": _NAIVE_BAYES,
    "MultinomialNB": _NAIVE_BAYES,
    "BernoulliNB": _NAIVE_BAYES,
    "ComplementNB": _NAIVE_BAYES,
    "CategoricalNB": _NAIVE_BAYES,
    "UMAP": {"embedding": (0, 0), "transform": (0, 0), "fit_transform": (0, 0)},
    "TSNE": {"embedding": (0, 0), "kl_divergence_": (0, 0), "n_iter_": SAME},
    "HDBSCAN": {"labels_": SAME, "probabilities": (0, 0), "outlier_scores": (0, 0), "fit_predict": SAME},
    "AgglomerativeClustering": {"labels_": SAME, "children_": SAME, "n_leaves_": SAME,
                                "n_connected_components_": SAME},
    # shap_values: (contributions, expected values), in the units of what they explain.
    "RandomForestClassifier": {"classes_": SAME, "feature_importances": (0, 0), "oob_score": (0, 0),
                               "predict_proba": (0, 0), "predict_labels": SAME, "shap_values.0": (0, 0),
                               "shap_values.1": (0, 0)},
    "RandomForestRegressor": {"feature_importances": (0, 0), "oob_score": (0, 0), "predict": (0, 1),
                              "shap_values.0": (0, 1), "shap_values.1": (0, 1)},
    "HistGradientBoostingClassifier": {"classes_": SAME, "predict_proba": (0, 0), "predict_labels": SAME},
    "HistGradientBoostingRegressor": {"predict": (0, 1)},
    # The series' likelihood is a density of its N_DIFF differenced values;
    # the criteria are -2 times it, plus terms free of units.
    "ARIMA": {**_SERIES, "sigma2": (0, 2), "aic": (LOG, 2 * N_DIFF), "bic": (LOG, 2 * N_DIFF), "converged": SAME},
    "AutoARIMA": {**_SERIES, "order": SAME},
}
FOREST_INFERENCE_UNITS = {
    "classifier": {"predict_proba": (0, 0), "predict_class_indices": SAME, "shap_values.0": (0, 0),
                   "shap_values.1": (0, 0), "n_trees": SAME, "n_features": SAME},
    "regressor": {"predict": (0, 1), "shap_values.0": (0, 1), "shap_values.1": (0, 1), "n_trees": SAME,
                  "n_features": SAME},
}


def moves_y(c):
    """Whether the walk moves the class's y with x (a regressor's target, a series)."""
    return c.fit == "series" or (c.fit == "xy" and c.y == "target")


def power_of(unit, y_moves):
    """The power of s an answer of `unit` moves by (None: it does not move as a power)."""
    if unit == SAME or unit[0] == LOG:
        return None
    return unit[0] + (unit[1] if y_moves else 0)


# ---- answers ------------------------------------------------------------------------------

def _values(v):
    """An answer as a flat long double array (None stays None)."""
    if v is None:
        return None
    if hasattr(v, "to_pylist"):
        v = v.to_pylist()
    return np.ravel(np.asarray(v, dtype=np.longdouble))


def _attempt(call):
    try:
        return call()
    except ValueError as e:
        return e


def accessor_names(obj, dtype):
    """The fitted accessors of a class in one width: its zero-argument methods,
    suffixed by the width or unsuffixed (found from the class itself)."""
    other = "_f64" if dtype == np.float32 else "_f32"
    out = []
    for name, v in vars(type(obj)).items():
        sig = getattr(v, "__nb_signature__", None)
        if name.startswith("_") or not sig or not sig[0][0].endswith("(self)") or name in ("is_fitted", "dtype"):
            continue
        if not name.endswith(other):
            out.append(name)
    return out


def _key(name):
    for w in ("_{w}", "_f32", "_f64"):
        if name.endswith(w):
            return name[: -len(w)]
    return name


def _put(out, key, r, split=True):
    if split and isinstance(r, tuple):
        for i, p in enumerate(r):
            out[f"{key}.{i}"] = _values(p)
    else:
        out[key] = r if isinstance(r, ValueError) else _values(r)


def data_at(c, s, ys=None):
    """The recipe's x (scaled where it has units: not category indices) and
    targets at units s (one factor, or one per column); the targets at ys
    (by default s where the walk moves them with x)."""
    x = c.matrix() * s if c.x != "categories" else c.matrix()
    ys = (s if moves_y(c) else 1.0) if ys is None else ys
    return x, c.targets() * ys


def fit_at(c, obj, dtype, s, ys=None):
    if c.fit == "series":
        return c.do_fit(obj, dtype, y=SERIES * s)
    x, y = data_at(c, s, ys)
    return c.do_fit(obj, dtype, x=x, y=y if c.fit == "xy" else None)


def fitted_answers(obj, dtype, prefix=""):
    out = {}
    for name in accessor_names(obj, dtype):
        _put(out, prefix + _key(name), _attempt(getattr(obj, name)), split=False)
    return out


def query_answers(c, obj, dtype, s, prefix="", ys=None, zs=None):
    out = {}
    x, y = data_at(c, s, ys)
    q, qy = x[:10], y[:10]
    for method, form in c.queries + [(m, f) for m, f in c.extras if f in ("x", "shap", "periods")]:
        if form == "periods":
            r = _attempt(lambda: getattr(obj, method)(6))
        else:
            qx = np.ones((5, c.z_cols)) * (s if zs is None else zs) if form == "z" else q
            r = _attempt(lambda: c.query(obj, method, form, dtype, x=qx, y=qy, train=x))
        _put(out, prefix + _key(method), r)
    return out


def answers(c, make, obj, dtype, s, ys=None, zs=None):
    """Every answer of `obj` (fitted at units s): its accessors, its queries
    (the inverse transforms' input at units zs, by default s), and the data
    methods that fit a new object (made by `make`)."""
    out = {**fitted_answers(obj, dtype), **query_answers(c, obj, dtype, s, ys=ys, zs=zs)}
    x, _ = data_at(c, s, ys)
    n, d = x.shape if c.fit != "series" else (0, 0)
    for method, form in c.extras:
        if form != "fit_x":
            continue
        new = make()
        call = getattr(new, method.format(w=suffix(dtype)))
        if method == "partial_fit":
            # Two batches merged: the summary and its queries.
            r = _attempt(lambda: (call(arr(x[: n // 2], dtype), n // 2, d),
                                  call(arr(x[n // 2:], dtype), n - n // 2, d)))
            if isinstance(r, ValueError):
                out["partial_fit:"] = r
            else:
                out.update(fitted_answers(new, dtype, "partial_fit:"))
                out.update(query_answers(c, new, dtype, s, "partial_fit:", ys, zs))
        else:
            _put(out, _key(method), _attempt(lambda: call(arr(x, dtype), n, d)))
    return out


def _bits(v):
    return None if v is None else (str(v) if isinstance(v, ValueError) else v.tobytes())


# ---- the check of one answer ---------------------------------------------------------------

def leaves(values, dtype):
    """"overflow" or "underflow" where `values` (long double, in the user's
    units) leave width dtype: past the largest finite value, or non-zero below
    the smallest normal one and not noise under the rounding of the largest.
    None where they are representable."""
    if values is None or values.size == 0:
        return None
    fi = np.finfo(dtype)
    a = np.abs(values[np.isfinite(values)])
    if np.any(a > np.longdouble(fi.max)):
        return "overflow"
    top = np.max(a, initial=np.longdouble(0))
    if np.any((a > 0) & (a < np.longdouble(fi.tiny)) & (a > top * np.longdouble(fi.eps))):
        return "underflow"
    return None


def moved(base, unit, s, y_moves):
    """The x1 answer in units s (long double holds every power used here)."""
    p = power_of(unit, y_moves)
    if base is None or p is None:
        return base
    return base * np.longdouble(s) ** p


def compare(key, got, base, unit, s, dtype, y_moves, exact, own, rtol):
    """The fault of answer `got` at units s against the x1 answer, or None."""
    if unit == SAME:
        same = (got is None and base is None) or (got is not None and base is not None and got.shape == base.shape
                                                  and np.array_equal(got, base))
        return None if same else f"{key}: {got} != {base}"
    if got is None or base is None:
        return None if got is base else f"{key}: {got} against {base}"
    if got.shape != base.shape:
        return f"{key}: shape {got.shape} != {base.shape}"
    # Infinities only where the x1 answer holds them (the log of a zero).
    inf = np.isinf(base)
    if not np.array_equal(np.isfinite(got), ~inf & ~np.isnan(base)) or np.any(got[inf] != base[inf]):
        return f"{key}: non-finite values {got[~np.isfinite(got)][:3]}"
    fin = ~inf
    if unit[0] == LOG:
        x1 = got[fin] - np.longdouble(unit[1]) * np.log(np.longdouble(s))
        ref = base[fin]
        tol = rtol * max(1.0, float(np.max(np.abs(ref), initial=0))) + 4 * np.finfo(dtype).eps * abs(
            unit[1] * math.log(s)) + 4 * own
    else:
        want = moved(base, unit, s, y_moves)[fin]
        if exact:
            if np.array_equal(got[fin], want):
                return None
            bad = np.flatnonzero(got[fin] != want)[:3]
            return f"{key}: not the x1 bits moved (at {bad.tolist()}: {got[fin][bad]} != {want[bad]})"
        p = power_of(unit, y_moves)
        x1 = got[fin] / np.longdouble(s) ** p
        ref = base[fin]
        tol = rtol * float(np.max(np.abs(ref), initial=0)) + 4 * own
    err = float(np.max(np.abs(x1 - ref), initial=0))
    return None if err <= tol else f"{key}: off by {err:.3g} (allowed {tol:.3g})"


def finite_fault(key, got, base):
    """The fault of an answer that no oracle fixes: NaN or an infinity the x1
    answer does not hold, or None."""
    if got is None or base is None or got.shape != base.shape:
        return None if got is None and base is None else f"{key}: {got} against {base}"
    ok = np.isfinite(got) | (np.isinf(base) & (got == base))
    return None if np.all(ok) else f"{key}: non-finite values {got[~ok][:3]}"


def own_error(base, wide, unit):
    """The width's own error on an x1 answer (against the f64 answer): the room
    the problem's conditioning leaves for data rounded in other units."""
    if unit == SAME or base is None or wide is None or isinstance(wide, ValueError) or base.shape != wide.shape:
        return 0.0
    fin = np.isfinite(base) & np.isfinite(wide)
    return float(np.max(np.abs(base[fin] - wide[fin]), initial=0))


def settings_at(name, s):
    """The constructor's settings at units s, or None where they leave a double
    (the problem in those units cannot be passed)."""
    rule = IN_UNITS.get(name)
    if rule is None:
        return {}
    one, at = rule(1.0), rule(s)
    for k, v in at.items():
        if isinstance(v, float) and (not math.isfinite(v) or (v == 0.0) != (one[k] == 0.0)):
            return None
    return at


def make_at(z, c, s):
    """An unfitted object with the settings at units s."""
    return getattr(z, c.name)(**settings_at(c.name, s)) if c.name in IN_UNITS else c.make()


def walk(z, c, dtype, strict=None, log=None):
    """The units table of one class in one width: {s: list of faults}, and the
    scales whose settings cannot be passed. `strict`: hold the class to the
    x1 answer moved (by default: where it declares that it normalises).
    `log`: a dict to fill with what happened at each scale."""
    log = {} if log is None else log
    strict = c.name in EQUIVARIANT if strict is None else strict
    units = UNITS[c.name]
    y_moves = moves_y(c)

    def make(s):
        return make_at(z, c, s)

    def x1(dt):
        obj = make(1.0)
        fit_at(c, obj, dt, 1.0)
        return answers(c, lambda: make(1.0), obj, dt, 1.0)

    base = x1(dtype)
    wide = x1(np.float64) if dtype == np.float32 else base
    for key, v in base.items():
        assert not isinstance(v, ValueError), f"x1 {key}: {v}"
    assert set(base) == set(units), f"answers {sorted(base)} against the units table {sorted(units)}"
    own = {k: own_error(base[k], wide.get(k), units[k]) for k in base}
    rtol = RTOL_OF.get(c.name, RTOL)[dtype]
    faults, unpassable = {}, []
    for s in SCALES[dtype]:
        if settings_at(c.name, s) is None:
            unpassable.append(s)
            log[s] = "settings past a double"
            continue
        f = faults.setdefault(s, [])
        exact = c.name in BIT_EXACT and math.frexp(s)[0] == 0.5
        # Held to the moved answer's range (no refusal where it is
        # representable, no answer where it is not), and to its values.
        judged = strict or exact
        compared = (strict and c.name not in CHAOTIC) or exact
        causes = {k: leaves(moved(base[k], units[k], s, y_moves), dtype) for k in base}
        leaving = {v for v in causes.values() if v}

        def refusal(what, text, allowed):
            cause = range_cause(text, c.est, dtype)
            if cause is None or any(w in text for w in WRONG_CAUSES):
                f.append(f"{what} refused: {text}")
            elif judged and cause not in allowed:
                f.append(f"{what} refused as {cause} where the answer is "
                         f"{'representable' if not allowed else ' or '.join(sorted(allowed))}: {text}")

        obj = make(s)
        before = None
        if c.refit:
            # A state to keep: the x1 data fitted first where the settings allow.
            if not isinstance(_attempt(lambda: fit_at(c, obj, dtype, 1.0)), ValueError):
                before = {k: _bits(v) for k, v in fitted_answers(obj, dtype).items()}
        r = _attempt(lambda: fit_at(c, obj, dtype, s))
        log[s] = f"fit refused: {r}" if isinstance(r, ValueError) else "answered"
        if isinstance(r, ValueError):
            refusal("the fit", str(r), leaving)
            if before is None:
                if obj.is_fitted():
                    f.append("a refused fit left the object fitted")
            elif {k: _bits(v) for k, v in fitted_answers(obj, dtype).items()} != before:
                f.append("a refused fit changed the object")
            continue
        got = answers(c, lambda: make(s), obj, dtype, s)
        if set(got) != set(base):
            # A refused partial_fit stands for all of its answers.
            missing = sorted(set(base) - set(got))
            if "partial_fit:" in got:
                refusal("partial_fit", str(got.pop("partial_fit:")),
                        {causes[k] for k in missing if k.startswith("partial_fit:")} - {None})
                missing = [k for k in missing if not k.startswith("partial_fit:")]
            if missing:
                f.append(f"answers missing: {missing}")
        refused_any = False
        for key, v in got.items():
            if isinstance(v, ValueError):
                refused_any = True
                log[s] += f"; {key} refused: {v}"
                refusal(key, str(v), {causes[key]} - {None})
                continue
            if judged and causes[key]:
                f.append(f"{key}: an answer past the width ({causes[key]}) came back")
                continue
            fault = (compare(key, v, base[key], units[key], s, dtype, y_moves, exact, own[key], rtol)
                     if compared and (exact or key not in TIES.get(c.name, ())) else finite_fault(key, v, base[key]))
            if fault:
                f.append(fault)
        if refused_any:
            again = answers(c, lambda: make(s), obj, dtype, s)
            if {k: _bits(v) for k, v in again.items()} != {k: _bits(v) for k, v in got.items()}:
                f.append("a refused query changed the answers")
    return {s: v for s, v in faults.items() if v}, unpassable


@pytest.mark.parametrize("dtype", DTYPES, ids=suffix)
@pytest.mark.parametrize("name", recipe_names())
def test_units_table(z, table, name, dtype):
    c = table[name]
    if c.x == "categories":
        pytest.skip("category indices have no units")
    faults, _ = walk(z, c, dtype)
    assert not faults, "\n".join(f"x{s:g}: " + "; ".join(v) for s, v in faults.items())


@pytest.mark.parametrize("dtype", DTYPES, ids=suffix)
@pytest.mark.parametrize("kind", ["classifier", "regressor"])
def test_units_table_of_the_imported_forest(z, kind, dtype):
    # The imported tree in other units (thresholds and a regressor's leaf
    # values moved with the data) answers the moved queries as it answered at
    # x1: nothing of its own to normalise, only comparisons and sums.
    units = FOREST_INFERENCE_UNITS[kind]
    methods = [m for k, m, _ in FOREST_INFERENCE_QUERIES if k == kind]

    def answers_at(s):
        fi = forest_inference(z, kind, dtype, x_units=s, y_units=s)
        out = fitted_answers(fi, dtype)
        q = X[:10] * s
        for m in methods:
            _put(out, _key(m), _attempt(lambda: getattr(fi, m.format(w=suffix(dtype)))(arr(q, dtype), 10, COLS)))
        return fi, out

    _, base = answers_at(1.0)
    assert set(base) == set(units), sorted(base)
    faults = {}
    for s in SCALES[dtype]:
        f = faults.setdefault(s, [])
        exact = math.frexp(s)[0] == 0.5
        fi, got = answers_at(s)
        before = {k: _bits(v) for k, v in got.items()}
        for key, v in got.items():
            cause = leaves(moved(base[key], units[key], s, True), dtype)
            if isinstance(v, ValueError):
                if range_cause(str(v), "forest_inference", dtype) != cause or cause is None:
                    f.append(f"{key} refused: {v}")
            elif cause:
                f.append(f"{key}: an answer past the width ({cause}) came back")
            else:
                fault = compare(key, v, base[key], units[key], s, dtype, True, exact, 0.0, RTOL[dtype])
                if fault:
                    f.append(fault)
        if any(isinstance(v, ValueError) for v in got.values()):
            assert {k: _bits(v) for k, v in answers_at(s)[1].items()} == before
    faults = {s: v for s, v in faults.items() if v}
    assert not faults, "\n".join(f"x{s:g}: " + "; ".join(v) for s, v in faults.items())


# ---- columns in far-apart units ------------------------------------------------------------
# One column x1e-30, another x1e30, the others as they are (f64): one power of
# two cannot normalise both, so the fit sees the data as a whole. The answers
# are scikit-learn's on the same data (its f64 arithmetic holds these values)
# where it has the class (for least squares the exact fit), the x1 answers where each column's units carry
# through the algorithm exactly (trees split on each column's own order), and
# for the rest answers all the same: finite, or the range refusal.
MIXED_UNITS = np.array([1e-30, 1e30, 1.0, 1.0])
# Settings in the units of the column that dominates the distances (x1e30).
MIXED_SETTINGS = {
    "DBSCAN": {"eps": 1.5e30, "min_samples": 3},
    "HDBSCAN": {"min_cluster_size": 5, "cluster_selection_epsilon": 0.5e30},
    "KernelRidge": {"kernel": "rbf", "gamma": 0.25e-60},
    "KernelDensity": {"bandwidth": 1e30},
    "SpectralClustering": {"n_clusters": 3, "gamma": 1e-60},
    "SpectralEmbedding": IN_UNITS["SpectralEmbedding"](1.0),
}
MIXED_RTOL = 1e-9
F64 = np.float64


def _flat(v):
    return np.ravel(np.asarray(v, dtype=np.float64))


def _sk_regressor(make):
    def ref(x, y, q, got):
        m = make().fit(x, y)
        # Each coefficient against its own column: coef_j * unit_j.
        return {"coef": (m.coef_, MIXED_UNITS), "intercept": m.intercept_, "predict": m.predict(q)}
    return ref


def _least_squares(x, y, q, got):
    # scikit-learn's least squares cuts its singular values relative to the
    # largest on the raw columns, which drops the x1e-30 column entirely: the
    # reference is the exact fit, solved on the centred columns at unit norm.
    xm, ym = x.mean(0), y.mean()
    norm = np.linalg.norm(x - xm, axis=0)
    w = np.linalg.lstsq((x - xm) / norm, y - ym, rcond=None)[0] / norm
    return {"coef": (w, MIXED_UNITS), "intercept": ym - xm @ w, "predict": q @ w + ym - xm @ w}


def _sk_classifier(make, proba=True, log=False, score=False):
    def ref(x, y, q, got):
        m = make().fit(x, y)
        out = {"classes_": (m.classes_, SAME), "predict_labels": (m.predict(q), SAME)}
        if proba:
            out["predict_proba"] = m.predict_proba(q)
        if log:
            out["predict_log_proba"] = m.predict_log_proba(q)
        if score:
            out["score"] = m.score(q, y[:10])
        return out
    return ref


def _aligned(got_rows, want_rows):
    """The signs that turn each of want's rows toward got's."""
    g, w = np.asarray(got_rows).reshape(want_rows.shape), want_rows
    return np.where((g * w).sum(axis=1) < 0, -1.0, 1.0)


def _pca_like(make, svd=False):
    def ref(x, y, q, got):
        n_comp = 2
        zq = np.ones((5, n_comp))
        if svd:
            _, sv, vt = np.linalg.svd(x, full_matrices=False)
            comp = vt[:n_comp]
            sign = _aligned(got["components"], comp)
            t = x @ comp.T
            return {"components": comp * sign[:, None], "singular_values": sv[:n_comp],
                    "explained_variance_ratio": t.var(axis=0) / x.var(axis=0).sum(),
                    "transform": (q @ comp.T) * sign}
        m = make().fit(x)
        sign = _aligned(got["components"], m.components_)
        # The means and variances of each column in its own units.
        out = {"components": m.components_ * sign[:, None], "mean": (m.mean_, 1 / MIXED_UNITS),
               "explained_variance": m.explained_variance_,
               "explained_variance_ratio": m.explained_variance_ratio_, "transform": m.transform(q) * sign,
               "inverse_transform": m.inverse_transform(zq * sign)}
        if hasattr(m, "var_"):
            out.update(var=(m.var_, 1 / MIXED_UNITS**2), singular_values=m.singular_values_, n_samples_seen=(m.n_samples_seen_, SAME))
        return out
    return ref


def _kmeans(x, y, q, got):
    # scikit-learn's Lloyd iterations from the module's centres stay there.
    from sklearn.cluster import KMeans
    centres = np.asarray(got["cluster_centers"], dtype=np.float64).reshape(-1, x.shape[1])
    m = KMeans(len(centres), init=centres, n_init=1).fit(x)
    return {"cluster_centers": (m.cluster_centers_, 1 / MIXED_UNITS), "inertia": m.inertia_,
            "labels_": (m.labels_, SAME), "predict_labels": (m.predict(q), SAME)}


def _clusters(make, core=False, probabilities=False):
    def ref(x, y, q, got):
        m = make().fit(x)
        out = {"labels_": (m.labels_, "partition")}
        if core:
            out["core_sample_indices_"] = (m.core_sample_indices_, SAME)
        if probabilities:
            out["probabilities"] = m.probabilities_
            out["fit_predict"] = (m.labels_, "partition")
        if hasattr(m, "children_") and not probabilities:
            out["children_"] = (m.children_, SAME)
        return out
    return ref


def _neighbors(x, y, q, got):
    from sklearn.neighbors import NearestNeighbors
    d, i = NearestNeighbors(n_neighbors=3).fit(x).kneighbors(q, 2)
    return {"kneighbors.0": d, "kneighbors.1": (i, SAME)}


def _covariance(make, precision=False):
    def ref(x, y, q, got):
        m = make().fit(x)
        # Each entry to the rounding of its own variances.
        sd = np.sqrt(np.diag(m.covariance_))
        out = {"covariance": (m.covariance_, 1 / np.outer(sd, sd)), "location": (m.location_, 1 / sd)}
        if precision:
            out["precision"] = m.precision_
        if hasattr(m, "shrinkage_"):
            out["shrinkage_"] = m.shrinkage_
        return out
    return ref


def _projection(x, y, q, got):
    comp = np.asarray(got["components"], dtype=np.float64).reshape(-1, x.shape[1])
    return {"transform": q @ comp.T}


def _kernel_ridge(x, y, q, got):
    from sklearn.kernel_ridge import KernelRidge
    m = KernelRidge(**{**MIXED_SETTINGS["KernelRidge"], "alpha": 1.0}).fit(x, y)
    return {"dual_coef": m.dual_coef_, "predict": m.predict(q)}


def _kernel_density(x, y, q, got):
    from sklearn.neighbors import KernelDensity
    d = KernelDensity(**MIXED_SETTINGS["KernelDensity"]).fit(x).score_samples(q)
    return {"score_samples": d, "log_density": d, "bandwidth_": MIXED_SETTINGS["KernelDensity"]["bandwidth"]}


def _spectral_embedding(x, y, q, got):
    from sklearn.manifold import SpectralEmbedding
    e = SpectralEmbedding(n_components=2, affinity="nearest_neighbors", random_state=0,
                          **MIXED_SETTINGS["SpectralEmbedding"]).fit(x)
    return {"embedding": (e.embedding_, "unit columns")}


def _references():
    import sklearn.cluster as skc
    import sklearn.covariance as skcov
    import sklearn.decomposition as skd
    import sklearn.linear_model as lm
    import sklearn.naive_bayes as sknb
    import sklearn.neighbors as skn
    tight = {"tol": 1e-13, "max_iter": 10**6}
    return {
        "LinearRegression": _least_squares,
        "Ridge": _sk_regressor(lambda: lm.Ridge(alpha=1.0)),
        "Lasso": _sk_regressor(lambda: lm.Lasso(alpha=0.1, **tight)),
        "ElasticNet": _sk_regressor(lambda: lm.ElasticNet(alpha=0.1, **tight)),
        "KMeans": _kmeans,
        "DBSCAN": _clusters(lambda: skc.DBSCAN(**MIXED_SETTINGS["DBSCAN"]), core=True),
        "HDBSCAN": _clusters(lambda: skc.HDBSCAN(**MIXED_SETTINGS["HDBSCAN"]), probabilities=True),
        "AgglomerativeClustering": _clusters(lambda: skc.AgglomerativeClustering(3, linkage="single")),
        "PCA": _pca_like(lambda: skd.PCA(2, svd_solver="full")),
        "TruncatedSVD": _pca_like(None, svd=True),
        "IncrementalPCA": _pca_like(lambda: skd.IncrementalPCA(2)),
        "NearestNeighbors": _neighbors,
        "KNeighborsClassifier": _sk_classifier(lambda: skn.KNeighborsClassifier(3)),
        "KNeighborsRegressor": lambda x, y, q, got: {"predict": skn.KNeighborsRegressor(3).fit(x, y).predict(q)},
        "EmpiricalCovariance": _covariance(skcov.EmpiricalCovariance, precision=True),
        "LedoitWolf": _covariance(skcov.LedoitWolf),
        "GaussianRandomProjection": _projection,
        "SparseRandomProjection": _projection,
        "KernelRidge": _kernel_ridge,
        "KernelDensity": _kernel_density,
        "SpectralEmbedding": _spectral_embedding,
        "GaussianNB": _sk_classifier(sknb.GaussianNB, log=True, score=True),
        "MultinomialNB": _sk_classifier(sknb.MultinomialNB, log=True, score=True),
        "ComplementNB": _sk_classifier(sknb.ComplementNB, log=True, score=True),
        "BernoulliNB": _sk_classifier(sknb.BernoulliNB, log=True, score=True),
    }


# Each column's units carry through exactly: the x1 answers.
PER_COLUMN = {"RandomForestClassifier", "RandomForestRegressor", "HistGradientBoostingClassifier",
              "HistGradientBoostingRegressor"}


def _unit_columns(e):
    e = e / np.linalg.norm(e, axis=0)
    return e * np.sign(e[np.abs(e).argmax(0), range(e.shape[1])])


def mixed_fault(key, got, want):
    """The fault of `got` against reference `want` ((values, kind) or values),
    or None. kind: SAME, "partition" (labels up to their names), "unit
    columns" (an embedding up to each column's scale and sign), or factors
    taking both to the units each entry is judged in."""
    kind = None
    if isinstance(want, tuple):
        want, kind = want
    want = np.asarray(want, dtype=np.float64)
    g = np.asarray(got, dtype=np.float64).reshape(want.shape) if got.size == want.size else None
    if g is None:
        return f"{key}: shape {got.shape} against {want.shape}"
    if isinstance(kind, str) and kind == SAME:
        return None if np.array_equal(g, want) else f"{key}: {g.ravel()[:12]} != {want.ravel()[:12]}"
    if isinstance(kind, str) and kind == "partition":
        same = np.array_equal(g == -1, want == -1) and np.array_equal(g[:, None] == g[None], want[:, None] == want[None])
        return None if same else f"{key}: partition {g[:12]} against {want[:12]}"
    if isinstance(kind, str) and kind == "unit columns":
        g, want = _unit_columns(g), _unit_columns(want)
        err = np.max(np.abs(g - want))
        return None if err <= 1e-5 else f"{key}: off by {err:.3g}"
    if kind is not None:
        g, want = g * kind, want * kind
    if not np.all(np.isfinite(g)):
        return f"{key}: non-finite values"
    err = float(np.max(np.abs(g - want), initial=0))
    scale = float(np.max(np.abs(want), initial=0))
    return None if err <= MIXED_RTOL * scale else f"{key}: off by {err:.3g} of {scale:.3g}"


def _mixed_names():
    from zorv import _zorv
    return [n for n, c in recipes(_zorv).items() if c.fit != "series" and c.x != "categories"]


@pytest.mark.parametrize("name", _mixed_names())
def test_columns_in_far_apart_units(z, table, name):
    c = table[name]
    refs = _references()
    if name in MIXED_SETTINGS:
        def make():
            return getattr(z, name)(**MIXED_SETTINGS[name])
    elif name in refs or name in PER_COLUMN:
        def make():
            return make_at(z, c, 1.0)  # the table's x1 settings
    else:
        make = c.make
    x, y = data_at(c, MIXED_UNITS, 1.0)
    obj = make()
    r = _attempt(lambda: c.do_fit(obj, F64, x=x, y=y if c.fit == "xy" else None))
    if isinstance(r, ValueError):
        assert range_cause(str(r), c.est, F64) and not any(w in str(r) for w in WRONG_CAUSES), str(r)
        assert not obj.is_fitted()
        return
    got = answers(c, make, obj, F64, MIXED_UNITS, ys=1.0, zs=1.0)
    faults = []
    want = {}
    if name in refs:
        with warnings.catch_warnings():
            # Sums that span 1e120 (scikit-learn says so; its solves hold
            # them) and the notices of its next versions.
            warnings.simplefilter("ignore")
            want = refs[name](x, y, x[:10], got)
    elif name in PER_COLUMN:
        one = make_at(z, c, 1.0)
        fit_at(c, one, F64, 1.0, 1.0)
        want = {k: (v, SAME) if UNITS[name][k] == SAME else v
                for k, v in answers(c, lambda: make_at(z, c, 1.0), one, F64, 1.0, ys=1.0).items() if v is not None}
    assert set(want) <= set(got), sorted(set(want) - set(got))
    for key, v in got.items():
        if isinstance(v, ValueError):
            if not range_cause(str(v), c.est, F64) or any(w in str(v) for w in WRONG_CAUSES):
                faults.append(f"{key} refused: {v}")
            elif key in want:
                faults.append(f"{key} refused where scikit-learn answers: {v}")
            continue
        if key in want:
            fault = mixed_fault(key, v, want[key])
        else:
            fault = None if v is None or np.all(np.isfinite(v) | (v == -np.inf)) else f"{key}: non-finite values"
        if fault:
            faults.append(fault)
    assert not faults, "; ".join(faults)


def test_imported_forest_in_far_apart_column_units(z):
    # Each threshold in its own feature's units: the x1 answers, bit for bit.
    for kind, method, _ in FOREST_INFERENCE_QUERIES:
        call = method.format(w="f64")
        one, mixed = forest_inference(z, kind, F64), forest_inference(z, kind, F64, x_units=MIXED_UNITS)
        a, b = {}, {}
        _put(a, "r", getattr(one, call)(arr(X[:10], F64), 10, COLS))
        _put(b, "r", getattr(mixed, call)(arr(X[:10] * MIXED_UNITS, F64), 10, COLS))
        assert {k: _bits(v) for k, v in a.items()} == {k: _bits(v) for k, v in b.items()}, (kind, call)


# ---- data holding one huge value -----------------------------------------------------------

def all_finite(values, method=""):
    a = np.asarray(values, float)
    if "log" in method or "score_samples" in method:
        return not np.any(np.isnan(a)) and not np.any(a == np.inf)
    return bool(np.all(np.isfinite(a)))


@pytest.mark.parametrize("dtype", DTYPES, ids=suffix)
@pytest.mark.parametrize("name", recipe_names())
def test_one_huge_value_answers_finitely_or_refuses_with_overflow(z, table, name, dtype):
    c = table[name]
    if c.fit == "series":
        series = SERIES.copy()
        series[7] = HUGE[dtype]
        obj = c.make()
        try:
            c.do_fit(obj, dtype, y=series)
        except ValueError as e:
            assert str(e) == overflow_text(c.est, dtype, "the squares of this series"), str(e)
            assert not any(w in str(e) for w in WRONG_CAUSES), str(e)
            assert not obj.is_fitted()
            return
        for attr in ("ar", "ma", "sigma2", "forecast"):
            if hasattr(obj, attr):
                v = getattr(obj, attr)(3) if attr == "forecast" else getattr(obj, attr)()
                assert all_finite(v), attr
        return
    x = c.matrix().copy()
    if c.x != "x":
        pytest.skip("count and category features: one huge count is another case")
    x[3, 1] = HUGE[dtype]
    obj = c.make()
    try:
        c.do_fit(obj, dtype, x=x)
    except ValueError as e:
        assert range_cause(str(e), c.est, dtype) == "overflow", str(e)
        assert not obj.is_fitted()
        return
    assert obj.is_fitted()
    for method, form in c.queries:
        q = np.ones((5, c.z_cols)) if form == "z" else c.matrix()[:10]
        try:
            r = c.query(obj, method, form, dtype, x=q)
        except ValueError as e:
            assert range_cause(str(e), c.est, dtype) == "overflow", f"{method}: {e}"
            continue
        parts = r if isinstance(r, tuple) else (r,)
        for p in parts:
            if hasattr(p, "to_pylist"):
                p = p.to_pylist()
            assert all_finite(np.atleast_1d(np.asarray(p, float)), method), method


# ---- a refused query, exact units ------------------------------------------------------------

def wide(x):
    """Values up to ~15, away from the origin."""
    return 2.0 * x + 3.0


@pytest.mark.parametrize("dtype", DTYPES, ids=suffix)
def test_refused_query_leaves_the_model_as_it_was(z, dtype):
    # A query row holding a huge value whose results leave the width is
    # refused; the model answers the ordinary rows as before.
    x = wide(np.random.default_rng(1).normal(size=(40, 3)))
    est = z.LinearRegression()
    est.fit(arr(x, dtype), arr(x @ [1.0, 2.0, 3.0], dtype), 40, 3)
    before = est.predict_f64(arr(x[:5], dtype), 5, 3) if dtype == np.float64 else est.predict_f32(arr(x[:5], dtype), 5, 3)
    q = x[:5].copy()
    q[2, 1] = np.finfo(dtype).max
    predict = est.predict_f64 if dtype == np.float64 else est.predict_f32
    with pytest.raises(ValueError) as e:
        predict(arr(q, dtype), 5, 3)
    assert str(e.value) == overflow_text("linear_regression", dtype)
    assert predict(arr(x[:5], dtype), 5, 3).to_pylist() == before.to_pylist()


@pytest.mark.parametrize("dtype", DTYPES, ids=suffix)
def test_scaled_fit_keeps_exact_units_at_powers_of_two(z, dtype):
    # Units that are powers of two move every result by the same power of
    # two exactly: the normalising itself adds no rounding.
    rng = np.random.default_rng(4)
    x = wide(rng.normal(size=(60, 4)))
    k = 50 if dtype == np.float32 else 400
    big = np.ldexp(x, k)
    if not np.all(np.isfinite(big.astype(dtype))):
        pytest.skip("past the width")
    a, b = z.PCA(2), z.PCA(2)
    a.fit(arr(x, dtype), 60, 4)
    b.fit(arr(big, dtype), 60, 4)
    w = suffix(dtype)
    assert getattr(b, f"components_{w}")() == getattr(a, f"components_{w}")()
    assert getattr(b, f"mean_{w}")() == [math.ldexp(v, k) for v in getattr(a, f"mean_{w}")()]
    assert getattr(b, f"transform_{w}")(arr(big[:5], dtype), 5, 4) == [
        math.ldexp(v, k) for v in getattr(a, f"transform_{w}")(arr(x[:5], dtype), 5, 4)]
