"""Every Python block of README.md runs on its own, verbatim, in a fresh
interpreter: a reader can copy any one of them."""
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def blocks():
    text = README.read_text()
    out = []
    for m in re.finditer(r"^```python\n(.*?)^```", text, flags=re.S | re.M):
        line = text.count("\n", 0, m.start()) + 1
        out.append(pytest.param(m.group(1), id=f"line{line}"))
    return out


def test_readme_has_python_blocks():
    assert len(blocks()) >= 10


@pytest.mark.readme
@pytest.mark.parametrize("code", blocks())
def test_block_runs_alone(code, tmp_path):
    script = tmp_path / "block.py"
    script.write_text(code)
    r = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=600, cwd=tmp_path)
    assert r.returncode == 0, r.stderr[-3000:]
