"""The module's surface as users see it, and its recorded copy.

`surface(z)` lists every class and function of `z.__all__` in registration
order, with each method's name, text signature and docstring. The recorded
copy, tests/py/fixtures/method_table.json, is what the tests compare the
module with; a deliberate change to the surface rewrites it:

    .venv/bin/python tools/surface.py          # rewrite the recorded table
    .venv/bin/python tools/surface.py --check  # exit 1 if the module differs
"""
import json
import pathlib
import sys

TABLE = pathlib.Path(__file__).resolve().parent.parent / "tests" / "py" / "fixtures" / "method_table.json"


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


def render(table):
    return json.dumps(table, indent=1, ensure_ascii=False)


def recorded():
    return json.loads(TABLE.read_text())


def main(argv):
    from zorv import _zorv
    text = render(surface(_zorv))
    if "--check" in argv:
        same = TABLE.read_text() == text
        print("the module matches the recorded table" if same else f"the module differs from {TABLE}")
        return 0 if same else 1
    TABLE.write_text(text)
    print(f"wrote {TABLE} ({len(_zorv.__all__)} names)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
