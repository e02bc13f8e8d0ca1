"""Writes the API reference of the `hv` package as HTML, with pdoc.

    python tools/gen_docs.py [output-directory]   # default build/docs

The package is documented from python/hv of this checkout (put `python` on
the path first; the native module `_hv` comes from the installed build).
Every warning pdoc gives (an annotation it cannot resolve, a member whose
declaration it cannot find, ...) fails the run, and so does a name written
`hv.something` in backquotes in a docstring that names nothing in the
package: such a name would be left as plain code instead of a link.
`scripts/docs.sh` installs pdoc and runs this.
"""

from __future__ import annotations

import importlib
import pathlib
import re
import sys
import warnings

import pdoc
import pdoc.doc
import pdoc.render

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODULES = ["hv", "hv.similarity", "hv.encoders", "hv.learn", "hv.dask", "hv.memory", "hv.structures"]

# `hv.name` or `hv.name.attr` in backquotes, possibly called: `hv.loads(data)`.
REFERENCE = re.compile(r"`(hv(?:\.\w+)+)")


def resolves(dotted: str) -> bool:
    """Whether a dotted name starting with hv names a module or an attribute."""
    parts = dotted.split(".")
    obj: object = importlib.import_module(parts[0])
    for i, part in enumerate(parts[1:], start=1):
        if hasattr(obj, part):
            obj = getattr(obj, part)
            continue
        try:
            obj = importlib.import_module(".".join(parts[: i + 1]))
        except ImportError:
            return False
    return True


def docstrings(doc: pdoc.doc.Doc) -> list[tuple[str, str]]:
    """(full name, docstring) of a documented object and of its public members."""
    found = [(doc.fullname, doc.docstring)]
    if isinstance(doc, (pdoc.doc.Module, pdoc.doc.Class)):
        for member in doc.members.values():
            if not member.name.startswith("_") or member.name == "__init__":
                found += docstrings(member)
    return found


def main(argv: list[str]) -> int:
    out = pathlib.Path(argv[1]) if len(argv) > 1 else ROOT / "build" / "docs"
    problems: list[str] = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pdoc.render.configure(docformat="markdown", footer_text="hv")
        # hv with its public submodules, and hv.memory, which hv does not import.
        pdoc.pdoc("hv", "hv.memory", output_directory=out)
        seen = set()
        for name in MODULES:
            for fullname, text in docstrings(pdoc.doc.Module.from_name(name)):
                for ref in REFERENCE.findall(text):
                    if (fullname, ref) not in seen and not resolves(ref):
                        seen.add((fullname, ref))
                        problems.append(f"{fullname}: `{ref}` names nothing in the package")
    warned = dict.fromkeys(f"{w.category.__name__}: {w.message}" for w in caught)
    problems = list(warned) + problems
    for problem in problems:
        print(f"docs: {problem}", file=sys.stderr)
    if problems:
        print(f"docs: {len(problems)} problem(s); the reference in {out} is not to be trusted",
              file=sys.stderr)
        return 1
    pages = sorted(p.relative_to(out).as_posix() for p in out.rglob("*.html"))
    print(f"docs: the API reference is in {out} ({', '.join(pages)})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
