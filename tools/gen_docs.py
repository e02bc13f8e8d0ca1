"""Writes the API reference of the `hv` package: Markdown committed in
docs/reference/, and HTML with pdoc on demand.

    python tools/gen_docs.py --markdown        # rewrites docs/reference/
    python tools/gen_docs.py --check           # exits 1, naming them, if a page is stale
    python tools/gen_docs.py [output-directory]   # HTML with pdoc, default build/docs

The package is documented from python/hv of this checkout (put `python` on
the path first; the native module `_hv` comes from the installed build).

The Markdown pages are read off the package with `inspect` alone (the
signatures as written, the docstrings as they are), so they are the same on
every machine and need nothing beyond the package: a reader without a build
reads them in the repository, and tests/python/package/test_hv_reference.py
fails when they no longer match the code. One page per public module, its
names in the order of the module's `__all__`; a name `hv.something` in
backquotes becomes a link to where it is documented.

The HTML reference needs pdoc (`scripts/docs.sh` installs it): every
warning pdoc gives (an annotation it cannot resolve, a member whose
declaration it cannot find, ...) fails the run. Both forms fail on a name
written `hv.something` in backquotes in a docstring that names nothing in
the package: such a name would be left as plain code instead of a link.
"""

from __future__ import annotations

import enum
import importlib
import inspect
import pathlib
import re
import sys
import types
import warnings
from collections.abc import Callable
from typing import Any

ROOT = pathlib.Path(__file__).resolve().parent.parent
REFERENCE_DIR = ROOT / "docs" / "reference"
MODULES = ["hv", "hv.similarity", "hv.encoders", "hv.learn", "hv.dask", "hv.memory", "hv.structures"]

# `hv.name` or `hv.name.attr` in backquotes, possibly called: `hv.loads(data)`.
REFERENCE = re.compile(r"`(hv(?:\.\w+)+)")
# The same, whole, for links: the name, then arguments, then the closing quote.
LINKABLE = re.compile(r"`(hv(?:\.\w+)+)(\([^`]*\))?`")
# A signature longer than this is written one parameter a line.
WIDTH = 96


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


# -- Markdown, from inspect

def page_name(module: str) -> str:
    return f"{module}.md"


def summary(text: str) -> str:
    """The first sentence of a docstring, on one line, for a table."""
    first = text.split("\n\n")[0].replace("\n", " ")
    end = first.find(". ")
    first = first if end < 0 else first[:end + 1]
    if len(first) > 150:
        first = first[:146].rsplit(" ", 1)[0] + " ..."
        if first.count("`") % 2:
            first = first.replace(" ...", "` ...")
    return first.replace("|", "\\|")


def own_doc(obj: Any) -> str:
    """The object's own docstring, dedented (none inherited from a base)."""
    doc = obj.__doc__ if isinstance(getattr(obj, "__doc__", None), str) else None
    return inspect.cleandoc(doc) if doc else ""


def default_text(value: Any) -> str:
    if isinstance(value, enum.Enum):
        return f"{type(value).__name__}.{value.name}"
    text = repr(value)
    if " at 0x" in text:
        raise ValueError(f"the default {text} has no stable text form")
    return text


def signature_text(name: str, func: Callable[..., Any], *, skip_first: bool = False,
                   returns: bool = True) -> str:
    """`name(parameters) -> result`, the annotations as written."""
    try:
        sig = inspect.signature(func)
    except (TypeError, ValueError):
        return f"{name}(...)"
    params = list(sig.parameters.values())
    if skip_first and params:
        params = params[1:]
    shown = []
    previous = None
    for p in params:
        kind = p.kind
        if kind == p.KEYWORD_ONLY and previous not in (p.KEYWORD_ONLY, p.VAR_POSITIONAL):
            shown.append("*")
        if previous == p.POSITIONAL_ONLY and kind != p.POSITIONAL_ONLY:
            shown.append("/")
        text = p.name
        if kind == p.VAR_POSITIONAL:
            text = "*" + text
        elif kind == p.VAR_KEYWORD:
            text = "**" + text
        if p.annotation is not p.empty:
            annotation = p.annotation if isinstance(p.annotation, str) else inspect.formatannotation(p.annotation)
            text += f": {annotation}"
        if p.default is not p.empty:
            text += f" = {default_text(p.default)}" if p.annotation is not p.empty else f"={default_text(p.default)}"
        shown.append(text)
        previous = kind
    if previous == inspect.Parameter.POSITIONAL_ONLY:
        shown.append("/")
    result = ""
    if returns and sig.return_annotation is not sig.empty:
        returned = sig.return_annotation
        result = f" -> {returned if isinstance(returned, str) else inspect.formatannotation(returned)}"
    one_line = f"{name}({', '.join(shown)}){result}"
    if len(one_line) <= WIDTH or not shown:
        return one_line
    return f"{name}(\n" + "".join(f"    {s},\n" for s in shown) + f"){result}"


class Entry:
    """One documented object: its heading, code line and docstring."""

    def __init__(self, fullname: str, heading: str, code: str | None, doc: str, level: int) -> None:
        self.fullname, self.heading, self.code, self.doc, self.level = fullname, heading, code, doc, level


def is_function(obj: Any) -> bool:
    return inspect.isfunction(obj) or inspect.isbuiltin(obj) or isinstance(obj, types.MethodDescriptorType)


def member_entries(cls: type, owner: str) -> list[Entry]:
    """The class's own public members, in the order they are defined."""
    entries: list[Entry] = []
    short = cls.__name__
    if issubclass(cls, enum.Enum):
        for member in cls:
            entries.append(Entry(f"{owner}.{member.name}", f"{short}.{member.name}",
                                 f"{member.name} = {member.value!r}", "", 3))
    for name, raw in vars(cls).items():
        public = not name.startswith("_")
        documented_dunder = name.startswith("__") and name.endswith("__") and name not in (
            "__init__", "__new__", "__doc__", "__module__", "__qualname__") and own_doc(raw)
        if not public and not documented_dunder:
            continue
        if issubclass(cls, enum.Enum) and isinstance(getattr(cls, name, None), cls):
            continue
        fullname = f"{owner}.{name}"
        if isinstance(raw, property):
            returned = ""
            if raw.fget is not None:
                annotation = inspect.signature(raw.fget).return_annotation
                if annotation is not inspect.Signature.empty:
                    returned = f": {annotation}"
            entries.append(Entry(fullname, f"{short}.{name}", f"{name}{returned}  # property",
                                 own_doc(raw), 3))
        elif isinstance(raw, (classmethod, staticmethod)):
            func = raw.__func__
            prefix = "@classmethod\n" if isinstance(raw, classmethod) else "@staticmethod\n"
            entries.append(Entry(fullname, f"{short}.{name}", prefix + "def " + signature_text(
                name, func, skip_first=isinstance(raw, classmethod)), own_doc(func), 3))
        elif is_function(raw):
            entries.append(Entry(fullname, f"{short}.{name}", "def " + signature_text(name, raw, skip_first=True),
                                 own_doc(raw), 3))
        elif public and not callable(raw) and not isinstance(raw, types.MemberDescriptorType):
            if isinstance(raw, (int, float, str, bytes, tuple, frozenset, type(None))):
                entries.append(Entry(fullname, f"{short}.{name}", f"{name} = {default_text(raw)}", "", 3))
    return entries


def public_name(cls: type) -> str | None:
    """`module.Class` for a class of a public module (hv's own say `hv`)."""
    if any(part.startswith("_") for part in cls.__module__.split(".")):
        return None
    return f"{cls.__module__}.{cls.__qualname__}"


def class_entry(name: str, cls: type, fullname: str) -> list[Entry]:
    bases = [b for b in (public_name(base) for base in cls.__bases__ if base is not object) if b]
    base_text = f"({', '.join(bases)})" if bases else ""
    if issubclass(cls, enum.Enum):
        code = f"class {name}{base_text}"
    else:
        constructor = signature_text(name, cls, returns=False)
        code = f"class {name}{base_text}\n{constructor}"
    init_doc = own_doc(vars(cls)["__init__"]) if inspect.isfunction(vars(cls).get("__init__")) else ""
    doc = own_doc(cls) + (f"\n\n{init_doc}" if init_doc else "")
    return [Entry(fullname, f"class {fullname}", code, doc, 2), *member_entries(cls, fullname)]


def module_entries(module_name: str, documented_elsewhere: dict[int, str]) -> tuple[str, list[Entry]]:
    module = importlib.import_module(module_name)
    entries: list[Entry] = []
    for name in module.__all__:
        obj = getattr(module, name)
        fullname = f"{module_name}.{name}"
        if isinstance(obj, types.ModuleType):
            target = obj.__name__
            doc = (f"The module [`{target}`]({page_name(target)})." if target in MODULES
                   else f"The module `{target}`.")
            entries.append(Entry(fullname, fullname, None, doc, 2))
        elif id(obj) in documented_elsewhere and documented_elsewhere[id(obj)] != fullname:
            target = documented_elsewhere[id(obj)]
            entries.append(Entry(fullname, fullname, None, f"See `{target}`.", 2))
        elif inspect.isclass(obj):
            entries += class_entry(name, obj, fullname)
        elif callable(obj):
            entries.append(Entry(fullname, fullname, "def " + signature_text(name, obj), own_doc(obj), 2))
        else:
            entries.append(Entry(fullname, fullname, f"{name} = {default_text(obj)}", "", 2))
    return own_doc(module), entries


def render_pages(modules: list[str] | None = None) -> dict[str, str]:
    """Every page's file name with its text (a page per module, and the
    index, README.md). ValueError names any `hv.x` that names nothing."""
    modules = MODULES if modules is None else modules
    # A name that hv re-exports from a public submodule is documented there.
    homes: dict[int, str] = {}
    for module_name in MODULES:
        if module_name == "hv":
            continue
        try:
            module = importlib.import_module(module_name)
        except ImportError:
            continue
        for name in module.__all__:
            homes.setdefault(id(getattr(module, name)), f"{module_name}.{name}")
    collected = {m: module_entries(m, homes) for m in modules}
    where = {m: f"{page_name(m)}" for m in modules}
    anchors: dict[str, str] = {}  # full name -> its anchor on its page
    for m, (_, entries) in collected.items():
        taken: set[str] = set()
        for e in entries:
            # Lower case, as Markdown renderers make anchors; hv.Sparkle and
            # hv.sparkle then differ by a number, given in page order.
            base = e.fullname.replace(".", "-").lower()
            name, n = base, 1
            while name in taken:
                name, n = f"{base}-{n}", n + 1
            taken.add(name)
            anchors[e.fullname] = name
            if e.code is not None:
                where[e.fullname] = f"{page_name(m)}#{name}"

    problems: list[str] = []

    def linked(text: str, context: str) -> str:
        for ref in REFERENCE.findall(text):
            if not resolves(ref):
                problems.append(f"{context}: `{ref}` names nothing in the package")

        def link(match: re.Match[str]) -> str:
            target = where.get(match.group(1))
            return f"[{match.group(0)}]({target})" if target else match.group(0)
        # Code blocks (indented four spaces, or fenced) are left as they are.
        out, fenced = [], False
        for line in text.split("\n"):
            if line.lstrip().startswith("```"):
                fenced = not fenced
            out.append(line if fenced or line.startswith("    ") else LINKABLE.sub(link, line))
        return "\n".join(out)

    pages: dict[str, str] = {}
    for m, (doc, entries) in collected.items():
        lines = [f"# `{m}`", "", GENERATED, ""]
        if doc:
            lines += [linked(doc, m), ""]
        names = [e for e in entries if e.level == 2]
        if names:
            lines += ["| name | what |", "|---|---|"]
            for e in names:
                what = summary(e.doc) if e.doc else f"`{e.code}`" if e.code else ""
                short = e.fullname[len(m) + 1:]
                lines.append(f"| [`{short}`](#{anchors[e.fullname]}) | {what} |")
            lines.append("")
        for e in entries:
            lines += [f'<a id="{anchors[e.fullname]}"></a>', "", f"{'#' * e.level} `{e.heading}`", ""]
            if e.code is not None:
                lines += ["```python", e.code, "```", ""]
            if e.doc:
                lines += [linked(e.doc, e.fullname), ""]
        pages[page_name(m)] = "\n".join(lines).rstrip("\n") + "\n"
    index = ["# The `hv` package: API reference", "", GENERATED, "",
             "The guide (docs/guide.md) tells how the pieces fit; these pages give every public",
             "name of the package with its signature and docstring.", "",
             "| module | what |", "|---|---|"]
    for m, (doc, _) in collected.items():
        index.append(f"| [`{m}`]({page_name(m)}) | {summary(doc)} |")
    pages["README.md"] = "\n".join(index) + "\n"
    if problems:
        raise ValueError("\n".join(dict.fromkeys(problems)))
    return pages


GENERATED = ("Generated from the package's docstrings by `tools/gen_docs.py --markdown`; do not edit "
             "(a test fails when it is out of date).")


def write_markdown(out: pathlib.Path) -> int:
    pages = render_pages()
    out.mkdir(parents=True, exist_ok=True)
    for stale in sorted(set(p.name for p in out.glob("*.md")) - set(pages)):
        (out / stale).unlink()
    for name, text in pages.items():
        path = out / name
        if not path.exists() or path.read_text(encoding="utf-8") != text:
            path.write_text(text, encoding="utf-8")
            print(f"wrote {path.relative_to(ROOT) if path.is_relative_to(ROOT) else path}")
    return 0


def stale_pages(out: pathlib.Path = REFERENCE_DIR) -> list[str]:
    """The pages of `out` that differ from what the code gives, or are
    missing, or are left over."""
    pages = render_pages()
    stale = [name for name, text in pages.items()
             if not (out / name).exists() or (out / name).read_text(encoding="utf-8") != text]
    return stale + sorted(set(p.name for p in out.glob("*.md")) - set(pages))


# -- HTML, with pdoc

def docstrings(doc: Any) -> list[tuple[str, str]]:
    """(full name, docstring) of a documented object and of its public members."""
    import pdoc.doc
    found = [(doc.fullname, doc.docstring)]
    if isinstance(doc, (pdoc.doc.Module, pdoc.doc.Class)):
        for member in doc.members.values():
            if not member.name.startswith("_") or member.name == "__init__":
                found += docstrings(member)
    return found


def write_html(out: pathlib.Path) -> int:
    import pdoc
    import pdoc.doc
    import pdoc.render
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


def main(argv: list[str]) -> int:
    args = argv[1:]
    try:
        if "--check" in args:
            stale = stale_pages()
            if stale:
                print("stale API reference pages in docs/reference (run python tools/gen_docs.py "
                      "--markdown): " + ", ".join(stale), file=sys.stderr)
                return 1
            return 0
        if "--markdown" in args:
            rest = [a for a in args if a != "--markdown"]
            return write_markdown(pathlib.Path(rest[0]) if rest else REFERENCE_DIR)
    except ValueError as e:
        for problem in str(e).split("\n"):
            print(f"docs: {problem}", file=sys.stderr)
        return 1
    return write_html(pathlib.Path(args[0]) if args else ROOT / "build" / "docs")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
