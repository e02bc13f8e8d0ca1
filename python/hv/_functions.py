"""The native module `_hv`, re-exported with type information.

`_hv` speaks in integer handles and plain values; its 389 functions are
typed in the stub `_functions.pyi` beside this file, which
`tools/gen_stub.py` generates from the module's function table. The rest of
the package calls the module only through this re-export, so that type
checkers see the signatures.
"""

from _hv import *  # noqa: F401,F403

from _hv import ModuleInit as _module_init

# Every function waits for the library's load-time initialisation anyway;
# waiting once here makes the first real call as fast as the others.
_module_init()
