"""The module's surface as users see it: every class and function of
`__all__`, in registration order, with each method's name, text signature and
docstring, against the table recorded in fixtures/method_table.json. A change
to the surface is a change to that file, made on purpose."""
import json
import pathlib

TABLE = pathlib.Path(__file__).parent / "fixtures" / "method_table.json"


def surface(z):
    out = []
    for name in z.__all__:
        obj = getattr(z, name)
        if isinstance(obj, type):
            methods = [[k, [list(s) for s in v.__nb_signature__]] for k, v in vars(obj).items()
                       if hasattr(v, "__nb_signature__")]
            out.append({"name": name, "kind": "class", "doc": obj.__doc__, "methods": methods})
        else:
            sig = [list(s) for s in obj.__nb_signature__] if hasattr(obj, "__nb_signature__") else None
            out.append({"name": name, "kind": "function", "type": type(obj).__name__, "doc": obj.__doc__,
                        "text_signature": getattr(obj, "__text_signature__", None), "signature": sig})
    return out


def test_surface_matches_the_recorded_table(z):
    want = json.loads(TABLE.read_text())
    got = json.loads(json.dumps(surface(z)))
    assert [e["name"] for e in got] == [e["name"] for e in want]
    for g, w in zip(got, want):
        assert g == w, g["name"]
