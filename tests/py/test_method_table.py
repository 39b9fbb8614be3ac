"""The module's surface as users see it: every class and function of
`__all__`, in registration order, with each method's name, text signature and
docstring, against the table recorded in fixtures/method_table.json. A change
to the surface is a change to that file, made on purpose by
`tools/surface.py`, which writes it from the module."""
import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
from surface import recorded, render, surface  # noqa: E402


def test_surface_matches_the_recorded_table(z):
    want = recorded()
    got = json.loads(render(surface(z)))
    assert [e["name"] for e in got] == [e["name"] for e in want]
    for g, w in zip(got, want):
        assert g == w, g["name"]
