"""A short tour of zorv on this machine's device: a few estimator families on
real data sets, each beside scikit-learn's answer on the same data."""
import time

import numpy as np
import pyarrow as pa

from zorv import _zorv


def main():
    t = _zorv._testing
    info = t.device_info()
    print(f"device: {info['name']} ({info['kind']})")
    print(f"  float64: {info['float64']}, subgroups: {info['subgroup']} (width {info['subgroup_width']})")
    print(f"  shared memory per workgroup: {info['max_shared_memory']} bytes")
    print(f"  workgroups per grid dimension: {info['max_workgroups_per_dim']}")
    print(f"  largest storage binding: {info['max_binding_bytes'] // (1 << 20)} MiB")
    print(f"  host worker threads: {info['cpu_launch_units']}")
    print(f"registered names: {len(_zorv.__all__)}")

    # An Arrow array through a device buffer and back.
    values = np.linspace(-1.0, 1.0, 7)
    out = t.arrow_roundtrip(pa.array(values))
    print("arrow round trip:", out.type, out.to_pylist() == values.tolist())

    widths = [np.float32] + ([np.float64] if info["float64"] else [])
    classifiers_on_digits(widths)
    regression_on_diabetes(widths)
    unsupervised_on_iris(widths)


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0


def classifiers_on_digits(widths):
    """Six classifier families on the digits data, fitted on the device in
    each float width; test accuracy beside scikit-learn's on the same split.
    (The first fit of a width compiles its kernels.)"""
    from sklearn import ensemble, linear_model, naive_bayes, neighbors
    from sklearn.datasets import load_digits
    from sklearn.model_selection import train_test_split
    from sklearn.preprocessing import StandardScaler

    X, y = load_digits(return_X_y=True)
    X_tr, X_te, y_tr, y_te = train_test_split(X, y, test_size=0.3, random_state=0, stratify=y)
    scaler = StandardScaler().fit(X_tr)
    S_tr, S_te = scaler.transform(X_tr), scaler.transform(X_te)
    cases = [
        ("GaussianNB", {}, naive_bayes.GaussianNB(), False),
        ("MultinomialNB", {}, naive_bayes.MultinomialNB(), False),
        ("KNeighborsClassifier", {"n_neighbors": 5}, neighbors.KNeighborsClassifier(5, algorithm="brute"), False),
        ("LogisticRegression", {"C": 1.0, "max_iter": 200}, linear_model.LogisticRegression(max_iter=200), True),
        ("RandomForestClassifier", {"n_estimators": 50, "max_depth": 10, "seed": 0},
         ensemble.RandomForestClassifier(50, max_depth=10, random_state=0), False),
        ("HistGradientBoostingClassifier", {"max_iter": 50, "max_depth": 4, "min_samples_leaf": 20},
         ensemble.HistGradientBoostingClassifier(max_iter=50, max_depth=4, max_leaf_nodes=None,
                                                 early_stopping=False, random_state=0), False),
    ]
    print("classifiers on digits (test accuracy, zorv beside scikit-learn):")
    for name, kw, ref_model, scaled in cases:
        a_tr, a_te = (S_tr, S_te) if scaled else (X_tr, X_te)
        ref = ref_model.fit(a_tr, y_tr).score(a_te, y_te)
        for dt in widths:
            est = getattr(_zorv, name)(**kw)
            _, secs = timed(lambda: est.fit(pa.array(a_tr.astype(dt).ravel()), pa.array(y_tr.astype(dt)),
                                            *a_tr.shape))
            labels = np.asarray(est.predict_labels(pa.array(a_te.astype(dt).ravel()), *a_te.shape))
            acc = float(np.mean(labels == y_te))
            print(f"  {name:<31} {est.dtype()}: zorv {acc:.4f}   scikit-learn {ref:.4f}   (fit {secs:.2f} s)")


def regression_on_diabetes(widths):
    """Ridge, a random forest and gradient boosting on the diabetes data: test R²."""
    from sklearn import ensemble, linear_model
    from sklearn.datasets import load_diabetes
    from sklearn.metrics import r2_score
    from sklearn.model_selection import train_test_split

    X, y = load_diabetes(return_X_y=True)
    X_tr, X_te, y_tr, y_te = train_test_split(X, y, test_size=0.3, random_state=0)
    print("regressors on diabetes (test R², zorv beside scikit-learn):")
    cases = [
        ("Ridge", {"alpha": 1.0}, linear_model.Ridge(alpha=1.0)),
        ("RandomForestRegressor", {"n_estimators": 50, "max_depth": 8, "seed": 0},
         ensemble.RandomForestRegressor(50, max_depth=8, random_state=0)),
        ("HistGradientBoostingRegressor", {"max_iter": 50, "max_depth": 3, "min_samples_leaf": 20},
         ensemble.HistGradientBoostingRegressor(max_iter=50, max_depth=3, max_leaf_nodes=None,
                                                early_stopping=False, random_state=0)),
    ]
    for name, kw, ref_model in cases:
        ref = r2_score(y_te, ref_model.fit(X_tr, y_tr).predict(X_te))
        for dt in widths:
            est = getattr(_zorv, name)(**kw)
            est.fit(pa.array(X_tr.astype(dt).ravel()), pa.array(y_tr.astype(dt)), *X_tr.shape)
            pred = getattr(est, "predict_" + est.dtype())(pa.array(X_te.astype(dt).ravel()), *X_te.shape)
            r2 = r2_score(y_te, np.asarray(pred, dtype=np.float64))
            print(f"  {name:<31} {est.dtype()}: zorv {r2:.4f}   scikit-learn {ref:.4f}")


def unsupervised_on_iris(widths):
    """PCA's explained variance and k-means clusters on the iris data."""
    from sklearn.cluster import KMeans
    from sklearn.datasets import load_iris
    from sklearn.decomposition import PCA
    from sklearn.metrics import adjusted_rand_score

    X, y = load_iris(return_X_y=True)
    n, d = X.shape
    ref_ratio = PCA(2).fit(X).explained_variance_ratio_
    # k-means from one seeding can stop in a poor local optimum; both sides
    # keep the best of five seeds.
    ref_km = KMeans(3, n_init=5, random_state=0).fit(X)
    print("unsupervised on iris (zorv beside scikit-learn):")
    for dt in widths:
        w = "f32" if dt == np.float32 else "f64"
        x = pa.array(X.astype(dt).ravel())
        pca = _zorv.PCA(2)
        pca.fit(x, n, d)
        ratio = np.asarray(getattr(pca, "explained_variance_ratio_" + w)())
        fits = []
        for seed in range(5):
            km = _zorv.KMeans(n_clusters=3, random_state=seed)
            km.fit(x, n, d)
            fits.append((getattr(km, "inertia_" + w)(), km.labels_()))
        ari = adjusted_rand_score(y, min(fits, key=lambda f: f[0])[1])
        print(f"  PCA(2) explained variance ratio {w}: zorv {np.round(ratio, 5)}   "
              f"scikit-learn {np.round(ref_ratio, 5)}")
        print(f"  KMeans(3), best of 5 seeds, {w}: adjusted Rand index against the species: zorv {ari:.4f}   "
              f"scikit-learn {adjusted_rand_score(y, ref_km.labels_):.4f}")


if __name__ == "__main__":
    main()
