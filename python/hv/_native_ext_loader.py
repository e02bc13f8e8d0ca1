"""Registers the package's own native module as `hv._native_ext`.

The module is built into the same shared object as `_hv` and shares its
handle registry, so handles pass freely between the two. Python finds a
module's entry point by the module's name, so the package loads it from
`_hv`'s file under its own name; `_hv` itself keeps exactly its own
functions. The package's `__init__` imports this module before any other,
so every module of the package then imports the native module by its one
name, `from . import _native_ext`, typed by `_native_ext.pyi`.
"""

from __future__ import annotations

import importlib
import importlib.machinery
import importlib.util
import sys
from types import ModuleType

__all__ = ["NAME", "load"]

NAME = "hv._native_ext"


def load() -> ModuleType:
    """The package's native module, loaded and registered in `sys.modules`
    on the first call."""
    found = sys.modules.get(NAME)
    if found is not None:
        return found
    path = importlib.import_module("_hv").__file__
    if path is None:  # pragma: no cover - an extension module always has its file
        raise ImportError(f"cannot find the file of _hv to load {NAME} from")
    loader = importlib.machinery.ExtensionFileLoader(NAME, path)
    found_at = importlib.util.spec_from_file_location(NAME, path, loader=loader)
    if found_at is None:  # pragma: no cover - the file is there: _hv came from it
        raise ImportError(f"cannot load {NAME} from {path}")
    module = importlib.util.module_from_spec(found_at)
    loader.exec_module(module)
    sys.modules[NAME] = module
    return module


load()
