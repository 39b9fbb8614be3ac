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


if __name__ == "__main__":
    main()
