"""A small fitting recipe for every class of the module: how to make it, what
it fits on and which methods query it. The refusal tables (non-finite input,
shapes, widths, state) walk these recipes, so a class added to the module
needs only a recipe here to meet the same checks."""
import numpy as np
import pyarrow as pa

DTYPES = [np.float32, np.float64]

ROWS, COLS = 40, 4


def arr(a, dtype):
    return pa.array(np.ascontiguousarray(a, dtype=dtype).ravel())


def suffix(dtype):
    return "f32" if dtype == np.float32 else "f64"


def dtype_name(dtype):
    return "float32" if dtype == np.float32 else "float64"


def overflow_text(est, dtype, what="the products of this data"):
    """The module's refusal of finite data whose arithmetic or answer leaves the width."""
    hint = "pass float64 or scaled data" if dtype == np.float32 else "pass scaled data"
    return f"estimator '{est}': {what} overflow in {dtype_name(dtype)}: {hint}"


def is_overflow_text(text, est, dtype):
    """True for the overflow refusal of `est` in `dtype`, whatever it says overflows."""
    head, tail = overflow_text(est, dtype, "\0").split("\0")
    return text.startswith(head) and text.endswith(tail) and len(text) > len(head) + len(tail)


def underflow_text(est, dtype, what="the products of this data"):
    """The module's refusal of finite data whose answer falls below the width's normal numbers."""
    return overflow_text(est, dtype, what).replace(f" overflow in {dtype_name(dtype)}: ",
                                                   f" underflow in {dtype_name(dtype)}: ")


def range_cause(text, est, dtype):
    """"overflow" or "underflow" for the range refusal of `est` in `dtype`
    (whatever it says left the width), else None."""
    for cause, form in (("overflow", overflow_text), ("underflow", underflow_text)):
        head, tail = form(est, dtype, "\0").split("\0")
        if text.startswith(head) and text.endswith(tail) and len(text) > len(head) + len(tail):
            return cause
    return None


def bits(result):
    """A query's answer in a form that compares bit for bit."""
    if isinstance(result, tuple):
        return tuple(bits(r) for r in result)
    if hasattr(result, "to_pylist"):
        result = result.to_pylist()
    a = np.asarray(result)
    return a.tobytes(), a.dtype.str, a.shape


def _data():
    rng = np.random.default_rng(7)
    centres = np.array([[0.0, 0.0, 0.0, 0.0], [4.0, 4.0, 0.0, 0.0], [0.0, 4.0, 4.0, 4.0]])
    labels = np.arange(ROWS) % 3
    x = centres[labels] + rng.normal(scale=0.6, size=(ROWS, COLS))
    target = x @ np.array([1.0, -2.0, 0.5, 3.0]) + 0.1 * rng.normal(size=ROWS)
    counts = rng.integers(0, 5, size=(ROWS, COLS)).astype(np.float64) + labels[:, None]
    categories = rng.integers(0, 3, size=(ROWS, COLS)).astype(np.float64)
    series = np.cumsum(rng.normal(size=ROWS * 2))
    return x, labels.astype(np.float64), target, counts, categories, series


X, LABELS, TARGET, COUNTS, CATEGORIES, SERIES = _data()


class Recipe:
    """`make()` builds an unfitted object. `fit` is "xy" (x, y, rows, cols),
    "x" (x, rows, cols) or "series" (y, n). `x` names the feature matrix the
    class fits on ("x", "counts", "categories"), `y` its targets ("labels",
    "target"). `queries` lists (method, form): form "x" calls method(x, rows,
    cols), "x_k" adds k=2, "xy" passes (x, y, rows, cols), "z" passes a matrix
    of `z_cols` columns (inverse transforms). Method names hold "{w}" where
    the width suffix goes. `est` is the snake-case name the messages use;
    `min_rows` the fewest rows a fit takes; `empty_queries` the methods that
    answer an empty input with an empty output."""

    def __init__(self, name, est, make, fit="xy", x="x", y="labels", queries=(), z_cols=None, min_rows=1,
                 fit_args=(), empty_queries=(), extras=()):
        self.name, self.est, self.make, self.fit, self.x, self.y = name, est, make, fit, x, y
        # Methods that take data besides `fit` and `queries`: (method, form),
        # form "fit_x" for the ones that fit (called on a new object), "x" as
        # in `queries`, "shap" for shap_values(x_train, rows, cols, query,
        # rows, cols), "periods" for forecast(n).
        self.extras = list(extras)
        self.empty_queries = set(empty_queries)
        self.queries, self.z_cols = list(queries), z_cols
        # What the class declares (the module's `_testing.declarations()`),
        # filled in by `recipes`: `refit`, a second fit is allowed (it does
        # not fit once); `accepts_nan`, NaN and infinity in x are data (the
        # tree ensembles route them).
        self.declared, self.refit, self.accepts_nan = None, None, None
        self.min_rows, self.fit_args = min_rows, tuple(fit_args)

    def matrix(self):
        return {"x": X, "counts": COUNTS, "categories": CATEGORIES}[self.x]

    def targets(self):
        return {"labels": LABELS, "target": TARGET}[self.y]

    def do_fit(self, obj, dtype, x=None, y=None, rows=None, cols=None):
        x = self.matrix() if x is None else x
        if self.fit == "series":
            s = SERIES if y is None else y
            n = len(s) if rows is None else rows
            return obj.fit(arr(s, dtype), n, *self.fit_args)
        rows = x.shape[0] if rows is None else rows
        cols = x.shape[1] if cols is None else cols
        if self.fit == "x":
            return obj.fit(arr(x, dtype), rows, cols)
        y = self.targets() if y is None else y
        return obj.fit(arr(x, dtype), arr(y, dtype), rows, cols)

    def fitted(self, dtype):
        obj = self.make()
        self.do_fit(obj, dtype)
        return obj

    def query(self, obj, method, form, dtype, x=None, rows=None, cols=None, y=None, train=None):
        fn = getattr(obj, method.format(w=suffix(dtype)))
        if form == "z":
            x = np.ones((5, self.z_cols)) if x is None else x
        x = self.matrix()[:10] if x is None else x
        rows = x.shape[0] if rows is None else rows
        cols = x.shape[1] if cols is None else cols
        if form == "x":
            return fn(arr(x, dtype), rows, cols)
        if form == "x_k":
            return fn(arr(x, dtype), rows, cols, 2)
        if form == "z":
            return fn(arr(x, dtype), rows, cols)
        if form == "xy":
            y = self.targets()[:rows] if y is None else y
            return fn(arr(x, dtype), arr(y, dtype), rows, cols)
        if form == "shap":
            train = self.matrix() if train is None else train
            return fn(arr(train, dtype), train.shape[0], cols, arr(x, dtype), rows, cols)
        raise AssertionError(form)


def _recipes(z):
    nb_queries = [("predict_labels", "x"), ("predict_proba_{w}", "x"), ("predict_log_proba_{w}", "x"),
                  ("score", "xy")]
    linear_reg = [("predict_{w}", "x")]
    clf = [("predict_labels", "x"), ("predict_proba_{w}", "x")]
    r = [
        Recipe("LinearRegression", "linear_regression", lambda: z.LinearRegression(), y="target", queries=linear_reg),
        Recipe("Ridge", "ridge", lambda: z.Ridge(), y="target", queries=linear_reg),
        Recipe("Lasso", "lasso", lambda: z.Lasso(alpha=0.1), y="target", queries=linear_reg),
        Recipe("ElasticNet", "elastic_net", lambda: z.ElasticNet(alpha=0.1), y="target", queries=linear_reg),
        Recipe("LogisticRegression", "logistic_regression", lambda: z.LogisticRegression(), queries=clf),
        Recipe("KMeans", "kmeans", lambda: z.KMeans(n_clusters=3, random_state=0), fit="x", queries=[("predict_labels", "x")]),
        Recipe("DBSCAN", "dbscan", lambda: z.DBSCAN(eps=1.5, min_samples=3), fit="x"),
        Recipe("PCA", "pca", lambda: z.PCA(2), fit="x", queries=[("transform_{w}", "x"), ("inverse_transform_{w}", "z")],
               z_cols=2, min_rows=2, empty_queries=["transform_{w}", "inverse_transform_{w}"]),
        Recipe("TruncatedSVD", "truncated_svd", lambda: z.TruncatedSVD(2), fit="x", queries=[("transform_{w}", "x")],
               min_rows=2, empty_queries=["transform_{w}"]),
        Recipe("NearestNeighbors", "nearest_neighbors", lambda: z.NearestNeighbors(n_neighbors=3), fit="x",
               queries=[("kneighbors_{w}", "x_k")]),
        Recipe("KNeighborsClassifier", "kneighbors_classifier", lambda: z.KNeighborsClassifier(n_neighbors=3), queries=clf),
        Recipe("KNeighborsRegressor", "kneighbors_regressor", lambda: z.KNeighborsRegressor(n_neighbors=3), y="target",
               queries=[("predict_{w}", "x")]),
        Recipe("EmpiricalCovariance", "empirical_covariance", lambda: z.EmpiricalCovariance(), fit="x"),
        Recipe("LedoitWolf", "ledoit_wolf", lambda: z.LedoitWolf(), fit="x"),
        Recipe("IncrementalPCA", "incremental_pca", lambda: z.IncrementalPCA(2), fit="x",
               queries=[("transform_{w}", "x"), ("inverse_transform_{w}", "z")], z_cols=2,
               extras=[("partial_fit", "fit_x")]),
        Recipe("GaussianRandomProjection", "gaussian_random_projection", lambda: z.GaussianRandomProjection(n_components=2), fit="x",
               queries=[("transform_{w}", "x")]),
        Recipe("SparseRandomProjection", "sparse_random_projection", lambda: z.SparseRandomProjection(n_components=2), fit="x",
               queries=[("transform_{w}", "x")]),
        Recipe("KernelRidge", "kernel_ridge", lambda: z.KernelRidge(kernel="rbf"), y="target", queries=[("predict_{w}", "x")]),
        Recipe("KernelDensity", "kernel_density", lambda: z.KernelDensity(), fit="x", queries=[("score_samples_{w}", "x")],
               extras=[("log_density_{w}", "x")]),
        Recipe("SpectralEmbedding", "spectral_embedding", lambda: z.SpectralEmbedding(n_neighbors=5), fit="x",
               min_rows=2),
        Recipe("SpectralClustering", "spectral_clustering", lambda: z.SpectralClustering(n_clusters=3), fit="x"),
        Recipe("MBSGDClassifier", "mbsgd_classifier", lambda: z.MBSGDClassifier(loss="log_loss"), y="labels01",
               queries=clf),
        Recipe("MBSGDRegressor", "mbsgd_regressor", lambda: z.MBSGDRegressor(), y="target", queries=linear_reg),
        Recipe("LinearSVC", "linear_svc", lambda: z.LinearSVC(), y="labels01", queries=[("predict_labels", "x")]),
        Recipe("LinearSVR", "linear_svr", lambda: z.LinearSVR(), y="target", queries=linear_reg),
        Recipe("GaussianNB", "gaussian_nb", lambda: z.GaussianNB(), queries=nb_queries),
        Recipe("MultinomialNB", "multinomial_nb", lambda: z.MultinomialNB(), x="counts", queries=nb_queries),
        Recipe("BernoulliNB", "bernoulli_nb", lambda: z.BernoulliNB(), x="counts", queries=nb_queries),
        Recipe("ComplementNB", "complement_nb", lambda: z.ComplementNB(), x="counts", queries=nb_queries),
        Recipe("CategoricalNB", "categorical_nb", lambda: z.CategoricalNB(), x="categories", queries=nb_queries),
        Recipe("UMAP", "umap", lambda: z.UMAP(n_neighbors=5, n_epochs=20, random_state=0), fit="x",
               queries=[("transform_{w}", "x")], min_rows=2, extras=[("fit_transform_{w}", "fit_x")]),
        Recipe("TSNE", "tsne", lambda: z.TSNE(perplexity=5.0, max_iter=250, random_state=0), fit="x", min_rows=2),
        Recipe("HDBSCAN", "hdbscan", lambda: z.HDBSCAN(min_cluster_size=5), fit="x",
               extras=[("fit_predict", "fit_x")]),
        Recipe("AgglomerativeClustering", "agglomerative_clustering", lambda: z.AgglomerativeClustering(n_clusters=3),
               fit="x", min_rows=2),
        Recipe("RandomForestClassifier", "random_forest_classifier", lambda: z.RandomForestClassifier(n_estimators=5, max_depth=4, seed=0),
               queries=clf, extras=[("shap_values", "shap")]),
        Recipe("RandomForestRegressor", "random_forest_regressor", lambda: z.RandomForestRegressor(n_estimators=5, max_depth=4, seed=0),
               y="target", queries=[("predict_{w}", "x")], extras=[("shap_values", "shap")]),
        Recipe("HistGradientBoostingClassifier", "hist_gradient_boosting_classifier", lambda: z.HistGradientBoostingClassifier(max_iter=5),
               queries=clf),
        Recipe("HistGradientBoostingRegressor", "hist_gradient_boosting_regressor", lambda: z.HistGradientBoostingRegressor(max_iter=5), y="target",
               queries=[("predict_{w}", "x")]),
        Recipe("ARIMA", "arima", lambda: z.ARIMA(order=(1, 1, 0)), fit="series", extras=[("forecast", "periods")]),
        Recipe("AutoARIMA", "auto_arima", lambda: z.AutoARIMA(), fit="series", fit_args=(1, 2, 2),
               extras=[("forecast", "periods")]),
    ]
    return {c.name: c for c in r}


_LABELS01 = (LABELS > 0).astype(np.float64)


def declarations(z):
    """What each class declares, by class name: {"est", "fits_once",
    "x_values" ("finite", "routed", "counts"), "scaling" (None or {"x", "y",
    "together", "degree"}), "lists_fitted"}, read from the
    module so that the walks follow the classes instead of restating them."""
    return z._testing.declarations()


def recipes(z):
    table = _recipes(z)
    declared = declarations(z)
    for c in table.values():
        if c.y == "labels01":
            c.targets = lambda: _LABELS01
        d = declared[c.name]
        assert d["est"] == c.est, c.name
        c.declared, c.refit, c.accepts_nan = d, not d["fits_once"], d["x_values"] == "routed"
    return table


def data_methods(cls):
    """The methods of a class that take data: every method but `__init__` whose
    text signature has arguments besides `self`, found from the class itself
    (so that a method added to the module cannot escape the walks)."""
    out = []
    for name, v in vars(cls).items():
        sig = getattr(v, "__nb_signature__", None)
        if not sig or name == "__init__":
            continue
        text = sig[0][0]
        if not text.endswith("(self)"):
            out.append(name)
    return out


def forest_inference(z, kind, dtype, x_units=1.0, y_units=1.0):
    """An imported one-tree forest (a scikit-learn tree of depth 3 on the
    recipes' data): "classifier" on the labels, "regressor" on the target.
    `x_units` (one factor, or one per column) and `y_units` give the same tree
    in other units: each threshold times its feature's factor, a regressor's
    leaf values times y_units."""
    from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor
    clf = kind == "classifier"
    model = (DecisionTreeClassifier if clf else DecisionTreeRegressor)(max_depth=3, random_state=0)
    model.fit(X, LABELS if clf else TARGET)
    t = model.tree_
    v = (t.value[:, 0, :] if clf else t.value[:, 0, :1] * y_units).ravel()
    units = np.broadcast_to(np.asarray(x_units, dtype=np.float64), (COLS,))
    threshold = [float(th * units[f]) if f >= 0 else float(th) for th, f in zip(t.threshold, t.feature)]
    return z.ForestInference.load_from_arrays(
        [int(i) for i in t.children_left], [int(i) for i in t.children_right], [int(i) for i in t.feature],
        threshold, list(v), list(t.weighted_n_node_samples), [t.node_count],
        len(model.classes_) if clf else 1, kind, COLS, suffix(dtype))


# The imported forest's methods: (kind, method, form); form "x" takes
# (x, rows, cols).
FOREST_INFERENCE_QUERIES = [
    ("regressor", "predict_{w}", "x"),
    ("classifier", "predict_proba_{w}", "x"),
    ("classifier", "predict_class_indices", "x"),
    ("classifier", "shap_values", "x"),
    ("regressor", "shap_values", "x"),
]


def recipe_names():
    """The recipes' class names, for parametrising tests at collection."""
    from zorv import _zorv
    return list(recipes(_zorv))
