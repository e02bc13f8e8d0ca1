"""Generates `_functions.pyi`, the type stub of the native module `_hv`.

The stub is derived from the module's function table (ext/functions/functions.tbl),
read with the table reader in tools/functable.py, so that it names every
function with its parameters, their Python types and a one-line
description. Run it from a source checkout after changing the table:

    python tools/gen_stub.py          # rewrites python/hv/_functions.pyi
    python tools/gen_stub.py --check  # exits 1 if the stub is stale

`tools/regenerate.py` runs it with the other generators.
"""

from __future__ import annotations

import pathlib
import sys
from types import ModuleType
from typing import Any

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
STUB = ROOT / "python" / "hv" / "_functions.pyi"

# Python types of the C parameter types, as the module's argument
# conversion accepts them.
PARAM_TYPES = {
    "int64_t": "int", "int32_t": "int", "int16_t": "int", "int8_t": "int", "int": "int",
    "uint64_t": "int", "uint32_t": "int", "uint16_t": "int", "uint8_t": "int",
    "double": "float", "float": "float", "bool": "object", "char *": "str",
    "PyObject *": "bytes",
}
RESULT_TYPES = {"handle": "Handle", "int": "int", "float": "float", "bool": "bool",
                "str": "str", "bytes": "bytes", "None": "None"}


def load_functable(root: pathlib.Path = ROOT) -> ModuleType:
    """The reader of the function table, from tools/ of a source checkout."""
    path = root / "tools" / "functable.py"
    if not path.is_file():
        raise FileNotFoundError(f"no function table reader at {path}: run this from a source checkout")
    module = ModuleType("functable")
    module.__file__ = str(path)
    # Its dataclasses look their module up while the classes are made.
    module = sys.modules.setdefault("functable", module)
    if not hasattr(module, "parse"):
        exec(compile(path.read_text(encoding="utf-8"), str(path), "exec"), module.__dict__)
    return module


def _param(p: Any) -> str:
    if p.role == "scalar":
        return f"{p.name}: {PARAM_TYPES[p.c_type]}"
    return f"{p.name}: Handle"


def _doc(f: Any) -> str:
    lines = [f.doc]
    handles = [p for p in f.params if p.role != "scalar"]
    if handles or f.result.startswith("@"):
        lines.append("")
    for p in handles:
        what = {
            "receiver": f"handle of the receiver, a {p.kind}",
            "object": f"handle of a {p.kind}",
            "optional": f"handle of a {p.kind}, or 0 for none",
            "list": f"handle of a {p.kind} list",
            "ctx": "handle of a call context, or 0 for none",
        }[p.role]
        lines.append(f"{p.name}: {what}")
    if f.result.startswith("@"):
        lines.append(f"Returns a new handle of a {f.result[1:]}.")
    return "\n".join(lines).replace("\\", "\\\\").replace('"""', '\\"\\"\\"')


def render(table: Any) -> str:
    out = [
        '"""Type stub of the native module `_hv`, re-exported by `hv._functions`.',
        "",
        "Generated from ext/functions/functions.tbl by tools/gen_stub.py; do not edit.",
        '"""',
        "",
        "from typing import TypeAlias",
        "",
        "#: A 64-bit handle naming an object in the module's registry (-1: none).",
        "Handle: TypeAlias = int",
        "",
    ]
    for f in sorted(table.functions, key=lambda f: f.name):
        params = ", ".join(_param(p) for p in f.params)
        result = RESULT_TYPES[f.result_kind]
        out.append(f"def {f.name}({params}) -> {result}:")
        doc = _doc(f)
        if "\n" in doc:
            body = "\n".join(f"    {line}" if line else "" for line in doc.split("\n"))
            out.append(f'    """{body.lstrip()}\n    """')
        else:
            out.append(f'    """{doc}"""')
        out.append("")
    return "\n".join(out)


def main(argv: list[str]) -> int:
    table = load_functable().parse()
    text = render(table)
    if "--check" in argv:
        if not STUB.exists() or STUB.read_text(encoding="utf-8") != text:
            print(f"{STUB} is stale: run python {pathlib.Path(__file__).relative_to(ROOT)}",
                  file=sys.stderr)
            return 1
        return 0
    STUB.write_text(text, encoding="utf-8")
    print(f"wrote {STUB} ({len(table.functions)} functions)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
