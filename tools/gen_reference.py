"""Writes the API reference of the `_hv` module (docs/api.md) from the
function table, so that the reference and the module cannot drift apart.

Usage: gen_reference.py [output]   (default: docs/api.md; "-" for stdout)
"""

from __future__ import annotations

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import functable  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent

SECTIONS = [
    ("Frame", lambda n: n in ("ModuleInit", "IncRef", "DecRef", "NumHandles")),
    ("List containers", lambda n: n.startswith("Slice_") or n.startswith("hv_UniformSet_")
     and n.rsplit("_", 1)[1] in ("CTor", "len", "elem", "subslice", "set", "append")),
    ("Library functions and methods", lambda n: True),
]

RESULT_TEXT = {
    "handle": "handle", "str": "str", "None": "None", "bytes": "bytes", "float": "float",
    "bool": "bool", "int": "int",
}


def describe_result(f: functable.Function) -> str:
    if f.result.startswith("@"):
        return f"handle of a {f.result[1:]}"
    if f.result == "status":
        return 'str ("" on success)'
    if f.result == "int":
        return "int (count)"
    if f.result_kind == "int":
        return f"int ({f.result})"
    return RESULT_TEXT[f.result_kind]


def render(table: functable.Table) -> str:
    lines = [
        "# `_hv` API reference",
        "",
        "Generated from `ext/functions/functions.tbl` by `tools/gen_reference.py`; do not edit.",
        f"The module has {len(table.functions)} functions; "
        f"{sum(f.releases_gil for f in table.functions)} of them release the interpreter lock "
        "while the library works, unless every object argument is a small plain vector "
        "(4,096 segments in all).",
        "",
        "Handles are 64-bit integers naming objects in the module's registry (-1: no object).",
        "A parameter of type `int64_t` named after an object kind takes such a handle.",
        "",
    ]
    remaining = list(table.functions)
    for title, wanted in SECTIONS:
        chosen = [f for f in remaining if wanted(f.name)]
        remaining = [f for f in remaining if not wanted(f.name)]
        lines += [f"## {title}", "", "| Function | Parameters | Result | Lock | Description |",
                  "|---|---|---|---|---|"]
        for f in sorted(chosen, key=lambda f: f.name.lower()):
            params = ", ".join(f"`{p.name}`: {p.c_type}" + (f" ({p.kind})" if p.kind else "")
                               for p in f.params) or "none"
            lock = "released" if f.releases_gil else "held"
            doc = f.doc.replace("|", "\\|")
            lines.append(f"| `{f.name}` | {params} | {describe_result(f)} | {lock} | {doc} |")
        lines.append("")
    return "\n".join(lines)


def main() -> int:
    text = render(functable.parse())
    target = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "docs" / "api.md")
    if target == "-":
        sys.stdout.write(text)
    else:
        pathlib.Path(target).write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
