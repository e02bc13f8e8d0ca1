"""Reader of the module's function table (ext/functions/functions.tbl).

The table is the one declaration of every function of the `_hv` module.
This reader turns it into Function records; the code generator
(tools/gen_module.py), the API reference generator and the tests all read
the table through it, so that none of them restates it.

Table syntax (one entry per function; `#` starts a comment line):

    kind <Name> = <C++ type>
        A registrable object kind, named in parameter and result types.

    family <Name> <C++ tag> <value C type> -> <element result>
        A list family; expands to the six list functions <Name>_CTor, _len,
        _elem, _subslice, _set and _append (see ext/bridge/containers.h).

    fn <name>(<param>: <type>, ...) -> <result>, <release|hold>
      = <C++ expression>
      : <one-line description>

    method <Template>(<param>: <type>, ...) -> <result>, <release|hold>
      = <C++ expression>
      : <one-line description>
        A method many kinds share, written once. In its parameters, result,
        expression and description `$` stands for the kind's name and
        `$type` for its C++ type. The template's name is the function's
        last name part, optionally after a variant prefix (`Collection.Model`
        is a variant of `Model`).

    methods <Kind>: <Template> <Template> ...
        The kind's copies of shared methods, expanded in place: template
        `Variant.Name` gives the function hv_<Kind>_<Name>.

The vector kinds (hv/kinds/kinds.inc, the one list of them) are kinds of the table
without a `kind` line: `kind <Class> = hv::<Class>` for each.

Parameter types: a C type (int64_t, int32_t, int16_t, int8_t, uint64_t,
uint32_t, uint16_t, uint8_t, int, double, float, bool, char *, PyObject *),
or a handle (C type int64_t) given as
    ^Kind    the receiver, bound to `self` in the expression; a handle that
             names nothing gives the zero result without an exception
    @Kind    an object that must be present
    @?Kind   an object that may be absent (null in the expression)
    [Family] a list of a family; a handle that names nothing is the empty list
    ctx      a call context; a handle that names nothing is no context
Results: a C scalar type, `str` (text), `status` (str, "" on success),
`none`, `bytes`, `int` (a length or count), or `@Kind` (a new handle).
The expression sees each parameter under its own name (a name that is a
C++ keyword gets a trailing underscore) and the call frame as `frame`.
"""

from __future__ import annotations

import dataclasses
import pathlib
import re

C_TYPES = (
    "int64_t", "int32_t", "int16_t", "int8_t", "uint64_t", "uint32_t",
    "uint16_t", "uint8_t", "int", "double", "float", "bool", "char *",
    "PyObject *",
)
NARROW_MAX = {"int16_t": 32767, "int8_t": 127, "uint16_t": 65535, "uint8_t": 255}
SCALAR_RESULTS = (
    "int64_t", "int32_t", "int16_t", "int8_t", "uint64_t", "uint32_t",
    "uint16_t", "uint8_t", "double", "float", "bool",
)
CXX_KEYWORDS = {
    "new", "delete", "default", "operator", "register", "class", "template",
    "typename", "this", "private", "public", "protected", "namespace", "union",
    "auto", "char", "short", "long", "signed", "unsigned", "void", "volatile",
}

TABLE = pathlib.Path(__file__).resolve().parent.parent / "ext" / "functions" / "functions.tbl"


def kinds_list(table_path: pathlib.Path = TABLE) -> list[tuple[str, str]]:
    """The vector kinds of hv/kinds/kinds.inc: (class, wire name) in list order.

    The list is hv/kinds/kinds.inc of the nearest folder above the table that
    holds one (the repository's root for ext/functions/functions.tbl)."""
    for root in table_path.resolve().parents:
        if (root / "hv" / "kinds" / "kinds.inc").is_file():
            break
    else:
        raise TableError(f"no hv/kinds/kinds.inc above {table_path}")
    text = (root / "hv" / "kinds" / "kinds.inc").read_text(encoding="utf-8")
    return re.findall(r"^HV_(?:CORE_)?KIND\((\w+), (\w+)\)", text, re.M)


@dataclasses.dataclass(frozen=True)
class Param:
    name: str
    type_text: str  # the parameter type as written in the table

    @property
    def role(self) -> str:
        if self.type_text.startswith("^"):
            return "receiver"
        if self.type_text.startswith("@?"):
            return "optional"
        if self.type_text.startswith("@"):
            return "object"
        if self.type_text.startswith("["):
            return "list"
        if self.type_text == "ctx":
            return "ctx"
        return "scalar"

    @property
    def kind(self) -> str | None:
        """The object kind or list family a handle parameter names."""
        if self.role in ("receiver", "object"):
            return self.type_text[1:]
        if self.role == "optional":
            return self.type_text[2:]
        if self.role == "list":
            return self.type_text[1:-1]
        if self.role == "ctx":
            return "Context"
        return None

    @property
    def c_type(self) -> str:
        """The C type of the docstring."""
        return self.type_text if self.role == "scalar" else "int64_t"

    @property
    def cxx_name(self) -> str:
        return self.name + "_" if self.name in CXX_KEYWORDS else self.name


@dataclasses.dataclass(frozen=True)
class Function:
    name: str
    params: tuple[Param, ...]
    result: str
    releases_gil: bool
    call: str
    doc: str
    family: str | None = None  # the list family it was expanded from

    @property
    def docstring(self) -> str:
        names = ", ".join(p.name for p in self.params)
        lines = [f"{self.name}({names})", ""]
        lines += [f"type: {p.name}: {p.c_type}" for p in self.params]
        if not self.params:
            return f"{self.name}()\n\n"
        return "\n".join(lines)

    @property
    def keywords(self) -> tuple[str, ...]:
        return tuple(p.name for p in self.params)

    @property
    def result_kind(self) -> str:
        """What Python receives: int, float, bool, str, bytes, None or handle."""
        r = self.result
        if r.startswith("@"):
            return "handle"
        if r in ("str", "status"):
            return "str"
        if r == "none":
            return "None"
        if r == "bytes":
            return "bytes"
        if r in ("double", "float"):
            return "float"
        if r == "bool":
            return "bool"
        return "int"


@dataclasses.dataclass(frozen=True)
class Family:
    name: str
    tag: str
    value_type: str
    elem_result: str


@dataclasses.dataclass
class Table:
    kinds: dict[str, str]
    families: dict[str, Family]
    functions: list[Function]

    def by_name(self) -> dict[str, Function]:
        return {f.name: f for f in self.functions}


class TableError(Exception):
    pass


_FN_HEAD = re.compile(r"^fn\s+(\w+)\((.*)\)\s*->\s*([^,]+),\s*(release|hold)\s*$")
_FAMILY = re.compile(r"^family\s+(\w+)\s+(\S+)\s+(.+?)\s*->\s*(\S+)\s*$")
_KIND = re.compile(r"^kind\s+([\w.]+)\s*=\s*(.+?)\s*$")
_METHOD_HEAD = re.compile(r"^method\s+([\w.]+)\((.*)\)\s*->\s*([^,]+),\s*(release|hold)\s*$")
_METHODS = re.compile(r"^methods\s+([\w.]+)\s*:\s*(.+?)\s*$")


@dataclasses.dataclass(frozen=True)
class Template:
    name: str
    params: str
    result: str
    lock: str
    call: str
    doc: str

    def expand(self, kind: str, cxx_type: str, where: str) -> Function:
        def fill(text: str) -> str:
            return text.replace("$type", cxx_type).replace("$", kind)

        name = f"hv_{kind}_{self.name.rpartition('.')[2]}"
        return Function(name, _parse_params(fill(self.params), where), fill(self.result).strip(),
                        self.lock == "release", fill(self.call), fill(self.doc))


def _parse_params(text: str, where: str) -> tuple[Param, ...]:
    text = text.strip()
    if not text:
        return ()
    params = []
    for part in text.split(","):
        name, sep, type_text = part.partition(":")
        name, type_text = name.strip(), " ".join(type_text.split())
        if not sep or not re.fullmatch(r"\w+", name):
            raise TableError(f"{where}: bad parameter {part.strip()!r}")
        param = Param(name, type_text)
        if param.role in ("receiver", "object", "optional") and not re.fullmatch(r"[\w.]+", param.kind):
            raise TableError(f"{where}: bad kind in {part.strip()!r}")
        if param.role == "scalar" and type_text not in C_TYPES:
            raise TableError(f"{where}: unknown C type {type_text!r}")
        params.append(param)
    return tuple(params)


def _family_functions(fam: Family) -> list[Function]:
    n, tag, v, r = fam.name, fam.tag, fam.value_type, fam.elem_result
    rows = [
        (f"{n}_CTor", "", f"@{n}", f"ext::ListNew<{tag}>()",
         f"A new empty {n} list (length 0, capacity 0)."),
        (f"{n}_len", f"handle: ^{n}", "int", "ext::ListLen(*self)",
         "The list's length; 0 when the handle names no list."),
        (f"{n}_elem", f"handle: @{n}, idx: int", r,
         f"ext::ListElem<{tag}>(frame, *handle, idx)",
         "The element at position idx (0 is the first)."),
        (f"{n}_subslice", f"handle: [{n}], st: int, ed: int", f"@{n}",
         f"ext::ListSub<{tag}>(frame, handle, st, ed)",
         "A new list viewing positions st to ed - 1 of the source's storage."),
        (f"{n}_set", f"handle: @{n}, idx: int, value: {v}", "none",
         f"ext::ListSet<{tag}>(frame, *handle, idx, value)",
         "Replaces the element at position idx."),
        (f"{n}_append", f"handle: @{n}, value: {v}", "none",
         f"ext::ListAppend<{tag}>(frame, *handle, value)",
         "Adds value after the last element."),
    ]
    return [
        Function(name, _parse_params(params, name), result, False, call, doc, n)
        for name, params, result, call, doc in rows
    ]


def _body(lines: list[str], i: int, path: pathlib.Path, where: str,
          name: str) -> tuple[str, str, int]:
    """The '= call' and ': description' lines after a head at line i - 1."""
    call = doc = None
    while i < len(lines) and lines[i].startswith((" ", "\t")) and lines[i].strip():
        cont = lines[i].strip()
        i += 1
        if cont.startswith("="):
            call = cont[1:].strip()
        elif cont.startswith(":"):
            doc = cont[1:].strip()
        else:
            raise TableError(f"{path.name}:{i}: expected '= call' or ': description'")
    if call is None or doc is None:
        raise TableError(f"{where}: {name} needs a '= call' line and a ': description' line")
    return call, doc, i


def parse(path: pathlib.Path = TABLE) -> Table:
    kinds: dict[str, str] = {cls: f"hv::{cls}" for cls, _ in kinds_list(path)}
    families: dict[str, Family] = {}
    templates: dict[str, Template] = {}
    functions: list[Function] = []
    lines = path.read_text(encoding="utf-8").splitlines()
    i = 0
    while i < len(lines):
        raw = lines[i]
        line = raw.strip()
        where = f"{path.name}:{i + 1}"
        i += 1
        if not line or line.startswith("#"):
            continue
        if m := _KIND.match(line):
            if m.group(1) in kinds:
                raise TableError(f"{where}: kind {m.group(1)} is declared twice")
            kinds[m.group(1)] = m.group(2)
            continue
        if m := _FAMILY.match(line):
            fam = Family(m.group(1), m.group(2), " ".join(m.group(3).split()), m.group(4))
            families[fam.name] = fam
            kinds.setdefault(fam.name, f"typename {fam.tag}::Object")
            functions.extend(_family_functions(fam))
            continue
        if m := _METHOD_HEAD.match(line):
            name, params, result, lock = m.groups()
            call, doc, i = _body(lines, i, path, where, name)
            if name in templates:
                raise TableError(f"{where}: method {name} is declared twice")
            templates[name] = Template(name, params, result, lock, call, doc)
            continue
        if m := _METHODS.match(line):
            kind, names = m.group(1), m.group(2).split()
            if kind not in kinds:
                raise TableError(f"{where}: unknown kind {kind!r}")
            for name in names:
                if name not in templates:
                    raise TableError(f"{where}: unknown method {name!r}")
                functions.append(templates[name].expand(kind, kinds[kind], where))
            continue
        m = _FN_HEAD.match(line)
        if not m:
            raise TableError(f"{where}: cannot read {line!r}")
        name, params, result, lock = m.groups()
        call, doc, i = _body(lines, i, path, where, name)
        functions.append(
            Function(name, _parse_params(params, where), result.strip(), lock == "release",
                     call, doc))
    table = Table(kinds, families, functions)
    _check(table)
    return table


def _check(table: Table) -> None:
    seen = set()
    for f in table.functions:
        if f.name in seen:
            raise TableError(f"{f.name} is declared twice")
        seen.add(f.name)
        if sum(p.role == "receiver" for p in f.params) > 1:
            raise TableError(f"{f.name}: more than one receiver")
        for p in f.params:
            if p.role in ("receiver", "object", "optional") and p.kind not in table.kinds:
                raise TableError(f"{f.name}: unknown kind {p.kind!r}")
            if p.role == "list" and p.kind not in table.families:
                raise TableError(f"{f.name}: unknown list family {p.kind!r}")
        r = f.result
        if r.startswith("@"):
            if r[1:] not in table.kinds:
                raise TableError(f"{f.name}: unknown result kind {r!r}")
        elif r not in SCALAR_RESULTS + ("str", "status", "none", "bytes", "int"):
            raise TableError(f"{f.name}: unknown result {r!r}")
