"""What a fit reads back from the device, by class. The fitted check judges
every fitted array before the fit becomes the object's state; where the fit
computed an array on the host (the linear solvers' weights) or read it back
already (kernel ridge's dual coefficients, checked for finiteness), the check
judges those host values instead of reading the device array again. The
counts are `_testing.pool_stats()["readbacks"]` over one fit; what a count
holds besides the check's is the solve's own. SGD's weights come from the
device: the check reads back its coefficients and intercept."""
import numpy as np
import pyarrow as pa
import pytest

FIT_READBACKS = [
    ("LinearRegression", {}, 1),
    ("Ridge", {"alpha": 0.5}, 0),
    ("Lasso", {"alpha": 0.01}, 1),
    ("ElasticNet", {"alpha": 0.01}, 1),
    ("LogisticRegression", {}, 9),
    ("LinearSVC", {}, 0),
    ("LinearSVR", {}, 0),
    ("KernelRidge", {"alpha": 0.5}, 0),
    ("MBSGDRegressor", {}, 2),
]
CLASSIFIERS = {"LogisticRegression", "LinearSVC"}


@pytest.mark.parametrize("dt", [np.float64, np.float32], ids=["f64", "f32"])
@pytest.mark.parametrize("name,kwargs,count", FIT_READBACKS, ids=[r[0] for r in FIT_READBACKS])
def test_fitted_check_reads_back_only_what_the_host_does_not_hold(z, t, name, kwargs, count, dt):
    rng = np.random.default_rng(3)
    x = rng.standard_normal((40, 5))
    y = x @ np.arange(1.0, 6.0) + 0.5 + 0.01 * rng.standard_normal(40)
    if name in CLASSIFIERS:
        y = (y > np.median(y)).astype(np.float64)
    est = getattr(z, name)(**kwargs)
    before = t.pool_stats()["readbacks"]
    est.fit(pa.array(x.astype(dt).ravel()), pa.array(y.astype(dt)), 40, 5)
    assert t.pool_stats()["readbacks"] - before == count
    assert est.is_fitted()


@pytest.mark.parametrize("name,kwargs", [
    ("LinearRegression", {}), ("Ridge", {"alpha": 0.0}), ("Lasso", {"alpha": 0.0}),
])
def test_weights_judged_from_the_host_are_still_refused_past_float32(z, name, kwargs):
    # A target near float32's largest value on tiny x: the weights, computed
    # on the normalised data and judged from their host copies in the user's
    # units, leave float32, and the fit is refused as before.
    x = np.array([[1e-30, 0.0], [0.0, 1e-30], [1e-30, 1e-30], [2e-30, 1e-30]])
    y = np.array([3e38, -3e38, 3e38, 1e38])
    est = getattr(z, name)(**kwargs)
    with pytest.raises(ValueError, match=r"the coefficients overflow in float32"):
        est.fit(pa.array(x.astype(np.float32).ravel()), pa.array(y.astype(np.float32)), 4, 2)
    assert not est.is_fitted()
