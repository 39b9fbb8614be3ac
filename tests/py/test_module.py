"""Import, registration and the device probe."""
import os
import pathlib
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
from surface import recorded  # noqa: E402

# The registration order of the module's surface, as recorded with it
# (tools/surface.py writes both from the module).
REGISTRATION_ORDER = [e["name"] for e in recorded()]


def test_all_lists_registered_names_in_order(z):
    names = list(z.__all__)
    assert names[0] == "backend_supports_f64"
    assert len(names) == len(set(names))
    assert all(n in REGISTRATION_ORDER for n in names), set(names) - set(REGISTRATION_ORDER)
    assert names == [n for n in REGISTRATION_ORDER if n in names]
    for n in names:
        assert hasattr(z, n)
    assert "PanicException" not in names and "_testing" not in names


def test_backend_supports_f64(z, t):
    assert z.backend_supports_f64() is True  # lavapipe computes in float64
    assert t.device_info()["float64"] is True
    with pytest.raises(TypeError):
        z.backend_supports_f64(1)


def test_panic_exception_is_base_exception(z):
    assert issubclass(z.PanicException, BaseException)
    assert not issubclass(z.PanicException, Exception)


def test_import_without_driver_raises_import_error(tmp_path):
    # Point the Vulkan loader at a driver manifest that does not exist.
    env = dict(os.environ)
    missing = str(tmp_path / "no-such-driver.json")
    env["VK_ICD_FILENAMES"] = missing
    env["VK_DRIVER_FILES"] = missing
    code = (
        "import sys\n"
        "try:\n"
        "    import zorv._zorv\n"
        "except ImportError as e:\n"
        "    print(str(e)); sys.exit(0)\n"
        "sys.exit(3)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.strip() == (
        "zorv-vulkan requires the vulkan runtime/driver; none was detected. "
        "Install the vulkan driver or use a different zorv backend wheel."
    )


def test_device_override_index_out_of_range_fails_import():
    env = dict(os.environ, ZORV_VULKAN_DEVICE="99")
    code = "import zorv._zorv"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode != 0
    assert "requires the vulkan runtime/driver" in out.stderr


# The timing switches by the names users set: each fit below prints its
# profile under the unprefixed name, read from the environment alone (a
# thread's override does not turn it on) and never under a ZORV_ name.
PROFILE_FITS = """
import numpy as np, pyarrow as pa
from zorv import _zorv as z
x = np.random.default_rng(0).standard_normal((300, 5)).astype(np.float32)
y = x[:, 0] * 2 + 1
xs, ys = pa.array(x.ravel()), pa.array(y)
z._testing.set_override("KM_PROFILE", "1")
z._testing.set_override("LR_PROFILE", "1")
z.KMeans(n_clusters=3, random_state=0).fit(xs, 300, 5)
z.LinearRegression().fit(xs, ys, 300, 5)
z.Ridge().fit(xs, ys, 300, 5)
z.RandomForestRegressor(n_estimators=2, max_depth=2).fit(xs, ys, 300, 5)
z.HistGradientBoostingRegressor(max_iter=2, max_depth=2).fit(xs, ys, 300, 5)
"""
PROFILE_SWITCHES = ["KM_PROFILE", "LR_PROFILE", "RIDGE_PROFILE", "RF_PROFILE", "HGB_PROFILE"]


@pytest.mark.parametrize("prefix", ["", "ZORV_"])
def test_timing_switches_by_their_names(prefix):
    env = {k: v for k, v in os.environ.items() if not k.endswith("_PROFILE")}
    env.update({prefix + name: "0" for name in PROFILE_SWITCHES})
    out = subprocess.run([sys.executable, "-c", PROFILE_FITS], env=env, capture_output=True, text=True,
                         timeout=240)
    assert out.returncode == 0, out.stderr
    for name in PROFILE_SWITCHES:
        printed = f"{name} n=300 d=5" in out.stderr or f"=== {name} (" in out.stderr
        assert printed == (prefix == ""), (name, out.stderr)
