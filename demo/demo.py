"""A short tour of zorv on this machine's device."""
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

    naive_bayes_digits(info["float64"])


def naive_bayes_digits(has_f64):
    """GaussianNB and MultinomialNB on the digits data, fitted on the device in
    each float width, beside scikit-learn's accuracy on the same split."""
    from sklearn import naive_bayes as sknb
    from sklearn.datasets import load_digits
    from sklearn.model_selection import train_test_split

    X, y = load_digits(return_X_y=True)
    X_tr, X_te, y_tr, y_te = train_test_split(X, y, test_size=0.3, random_state=0, stratify=y)
    widths = [np.float32] + ([np.float64] if has_f64 else [])
    print("naive Bayes on digits (test accuracy, zorv beside scikit-learn):")
    for name in ("GaussianNB", "MultinomialNB"):
        ref = getattr(sknb, name)().fit(X_tr, y_tr).score(X_te, y_te)
        for dt in widths:
            est = getattr(_zorv, name)()
            est.fit(pa.array(X_tr.astype(dt).ravel()), pa.array(y_tr.astype(dt)), *X_tr.shape)
            acc = est.score(pa.array(X_te.astype(dt).ravel()), pa.array(y_te.astype(dt)), *X_te.shape)
            print(f"  {name:<14} {est.dtype()}: zorv {acc:.4f}   scikit-learn {ref:.4f}")


if __name__ == "__main__":
    main()
