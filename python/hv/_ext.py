"""The package's own native module, `hv._native_ext`.

It is built into the same shared object as `_hv` and shares its handle
registry, so handles pass freely between the two. Python finds a module's
entry point by the module's name, so the package loads it from `_hv`'s file
under its own name; `_hv` itself keeps exactly its own functions. The
module's functions are typed in `_native_ext.pyi`.
"""

from __future__ import annotations

import importlib
import importlib.machinery
import importlib.util
import sys
from types import ModuleType

__all__ = ["load_budget_context", "native"]

_NAME = "hv._native_ext"


def _load() -> ModuleType:
    found = sys.modules.get(_NAME)
    if found is not None:
        return found
    path = importlib.import_module("_hv").__file__
    if path is None:  # pragma: no cover - an extension module always has its file
        raise ImportError(f"cannot find the file of _hv to load {_NAME} from")
    loader = importlib.machinery.ExtensionFileLoader(_NAME, path)
    found_at = importlib.util.spec_from_file_location(_NAME, path, loader=loader)
    if found_at is None:  # pragma: no cover - the file is there: _hv came from it
        raise ImportError(f"cannot load {_NAME} from {path}")
    module = importlib.util.module_from_spec(found_at)
    loader.exec_module(module)
    sys.modules[_NAME] = module
    return module


_load()

from . import _native_ext as native  # noqa: E402  (loaded just above)


def load_budget_context(parent: int, max_bytes: int, max_members: int, max_depth: int) -> int:
    """A new handle of a call context: `parent` (0 for the background) plus
    a load budget."""
    return native.load_budget_context(parent, max_bytes, max_members, max_depth)
