"""Generates the C++ code of the `_hv` module from its function table.

For every function of ext/functions/functions.tbl this writes
  - the exported C entry under the function's own name, taking the C types
    of the docstring: it opens a call frame (ext/bridge/call_frame.h), looks up the
    receiver and handle arguments, runs the table's expression and converts
    the result;
  - the Python-level wrapper, which binds the arguments by the keyword list
    (vectorcall, see ext/bridge/arguments.h),
    applies the range check of narrow integers, calls the C entry and builds
    the Python result;
  - the row of the method table, with the docstring;
and the module definition with PyInit__hv.

Usage: gen_module.py <table> <output.cc>
"""

from __future__ import annotations

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import functable  # noqa: E402

C_PARAM = {"char *": "const char*", "PyObject *": "PyObject*"}
RESULT_TAG = {"str": "ext::Text", "status": "ext::Outcome", "none": "ext::Nothing",
              "bytes": "PyObject*", "int": "int"}
RESULT_C = {"str": "char*", "status": "char*", "none": "void", "bytes": "PyObject*",
            "int": "int"}
PY_BUILD = {
    "int64_t": "PyLong_FromLongLong(result)", "int32_t": "PyLong_FromLong(result)",
    "int16_t": "PyLong_FromLong(result)", "int8_t": "PyLong_FromLong(result)",
    "int": "PyLong_FromLong(result)", "uint64_t": "PyLong_FromUnsignedLongLong(result)",
    "uint32_t": "PyLong_FromUnsignedLong(result)", "uint16_t": "PyLong_FromUnsignedLong(result)",
    "uint8_t": "PyLong_FromUnsignedLong(result)", "double": "PyFloat_FromDouble(result)",
    "float": "PyFloat_FromDouble(result)", "bool": "PyBool_FromLong(result)",
}


def result_tag(f: functable.Function) -> str:
    if f.result.startswith("@"):
        return "ext::Handle"
    return RESULT_TAG.get(f.result, f.result)


def result_c(f: functable.Function) -> str:
    if f.result.startswith("@"):
        return "int64_t"
    return RESULT_C.get(f.result, f.result)


def cxx_type(table: functable.Table, kind: str) -> str:
    return table.kinds[kind]


def c_entry(table: functable.Table, f: functable.Function) -> str:
    params = ", ".join(f"{C_PARAM.get(p.c_type, p.c_type)} {p.cxx_name}" for p in f.params)
    gil = "ext::Gil::kRelease" if f.releases_gil else "ext::Gil::kHold"
    body = [f'  ext::CallFrame frame("{f.name}", {gil});']
    args = []
    for p in f.params:
        n, role = p.cxx_name, p.role
        if role == "receiver":
            body.append(f'  auto self_arg = frame.Receiver<{cxx_type(table, p.kind)}>("{p.name}", {n});')
            args.append(("self", "self_arg"))
            continue
        local = f"{n}_arg"
        if role in ("object", "optional"):
            required = "true" if role == "object" else "false"
            body.append(f'  auto {local} = frame.Object<{cxx_type(table, p.kind)}>'
                        f'("{p.name}", {n}, {required});')
        elif role == "list":
            tag = table.families[p.kind].tag
            body.append(f'  auto {local} = ext::ListArg<{tag}>(frame, "{p.name}", {n});')
        elif role == "ctx":
            body.append(f'  auto {local} = frame.Context("{p.name}", {n});')
        elif p.c_type == "char *":
            body.append(f"  std::string {local}({n});")
        else:
            body.append(f"  auto {local} = {n};")
        args.append((n, local))
    lambda_params = ", ".join(f"[[maybe_unused]] auto& {name}" for name, _ in args)
    call_args = "".join(f", {local}" for _, local in args)
    body.append(f"  return frame.Invoke<{result_tag(f)}>(")
    body.append(f"      [&]({lambda_params}) {{ return {f.call}; }}{call_args});")
    return (f"HV_EXPORT {result_c(f)} {f.name}({params}) {{\n" + "\n".join(body) + "\n}\n")


CONVERT = {
    "int64_t": ("long long", "ToInt64"), "int32_t": ("int", "ToInt"), "int": ("int", "ToInt"),
    "int16_t": ("int", "ToInt"), "int8_t": ("int", "ToInt"), "uint16_t": ("int", "ToInt"),
    "uint8_t": ("int", "ToInt"), "uint32_t": ("unsigned long", "ToUint32"),
    "uint64_t": ("unsigned long long", "ToUint64"), "double": ("double", "ToDouble"),
    "float": ("float", "ToFloat"), "bool": ("int", "ToBool"), "char *": ("const char*", None),
    "PyObject *": ("PyObject*", "ToObject"),
}


def py_wrapper(f: functable.Function) -> str:
    name = f.name
    if not f.params:
        head = f"static PyObject* py_{name}(PyObject*, PyObject*) {{\n"
        lines = []
    else:
        head = (f"static PyObject* py_{name}(PyObject*, PyObject* const* args, Py_ssize_t nargs, "
                "PyObject* kwnames) {\n")
        kw = ", ".join(f'"{p.name}"' for p in f.params)
        n = len(f.params)
        lines = [f"  static const char* const kKeywords[] = {{{kw}}};",
                 f"  PyObject* slots[{n}];",
                 f'  if (!ext::Bind("{name}", kKeywords, {n}, args, nargs, kwnames, slots)) return nullptr;']
        for i, p in enumerate(f.params):
            ctype, converter = CONVERT[p.c_type]
            init = " = nullptr" if ctype.endswith("*") else "{}"
            lines.append(f"  {ctype} {p.cxx_name}{init};")
            if converter is None:
                lines.append(f'  if (!ext::ToText("{name}", {i + 1}, slots[{i}], &{p.cxx_name})) return nullptr;')
            else:
                lines.append(f"  if (!ext::{converter}(slots[{i}], &{p.cxx_name})) return nullptr;")
            if p.c_type in functable.NARROW_MAX:
                lines.append(f"  if ({p.cxx_name} > {functable.NARROW_MAX[p.c_type]}) "
                             '{ PyErr_SetString(PyExc_ValueError, "Out of range"); return nullptr; }')
    call_args = []
    for p in f.params:
        if p.c_type in ("uint32_t", "uint64_t", "int16_t", "int8_t", "uint16_t", "uint8_t",
                        "int32_t", "int64_t", "bool"):
            call_args.append(f"static_cast<{p.c_type}>({p.cxx_name})")
        else:
            call_args.append(p.cxx_name)
    call = f"{name}({', '.join(call_args)})"
    r = f.result
    if r == "none":
        lines.append(f"  {call};")
        lines.append("  if (PyErr_Occurred()) return nullptr;")
        lines.append("  Py_RETURN_NONE;")
    elif r in ("str", "status"):
        lines.append(f"  char* result = {call};")
        lines.append("  return ext::TextResult(result);")
    elif r == "bytes":
        lines.append(f"  PyObject* result = {call};")
        lines.append("  if (PyErr_Occurred()) { Py_XDECREF(result); return nullptr; }")
        lines.append("  return result;")
    else:
        c = result_c(f)
        lines.append(f"  {c} result = {call};")
        lines.append("  if (PyErr_Occurred()) return nullptr;")
        lines.append(f"  return {PY_BUILD.get(c, 'PyLong_FromLongLong(result)')};")
    return head + "\n".join(lines) + "\n}\n"


def c_string(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def method_row(f: functable.Function) -> str:
    flags = "METH_NOARGS" if not f.params else "METH_FASTCALL | METH_KEYWORDS"
    return (f'    {{"{f.name}", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>('
            f"py_{f.name})), {flags}, {c_string(f.docstring)}}},")


def generate(table: functable.Table) -> str:
    out = [
        "// Generated by tools/gen_module.py from ext/functions/functions.tbl. Do not edit.",
        '#include "ext/functions/module_support.h"',
        "",
        "// ---- exported C entries " + "-" * 50,
    ]
    out += [c_entry(table, f) for f in table.functions]
    out.append("// ---- Python wrappers " + "-" * 53)
    out.append("namespace {")
    out += [py_wrapper(f) for f in table.functions]
    out.append("PyMethodDef kMethods[] = {")
    out += [method_row(f) for f in table.functions]
    out.append("    {nullptr, nullptr, 0, nullptr},")
    out.append("};")
    out.append("")
    out.append("PyModuleDef kModule = {PyModuleDef_HEAD_INIT, \"_hv\", nullptr, -1, kMethods,")
    out.append("                       nullptr, nullptr, nullptr, nullptr};")
    out.append("}  // namespace")
    out.append("")
    out.append("PyMODINIT_FUNC PyInit__hv(void) { return ext::CreateModule(&kModule); }")
    return "\n".join(out) + "\n"


def main() -> int:
    table = functable.parse(pathlib.Path(sys.argv[1]))
    text = generate(table)
    target = pathlib.Path(sys.argv[2])
    if not target.exists() or target.read_text() != text:
        target.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
