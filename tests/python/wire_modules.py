"""Python message classes of the wire schemas, generated while the tests run.

The schema files are compiled with grpc_tools.protoc from the same import
roots that the build uses (the repository's api/ folder and the root of
googleapis-common-protos), so the records that the module writes can be read
with PyPI's protobuf runtime, and records made with that runtime can be
handed to the module.

The schemas import "buf/validate/validate.proto". When a package loaded
before the generation (a validation library) has already put a file of that
name into the default descriptor pool, no second one is generated: the
option numbers of our declaration are the published ones, so our schemas
read the same against either file.
"""

import importlib
import importlib.util
import pathlib
import subprocess
import sys
import types

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCHEMA_ROOT = ROOT / "api"
VALIDATE_FILE = "buf/validate/validate.proto"
OWN_FILES = ("orvane/api/annotations.proto", "orvane/api/hv.proto")


def googleapis_root() -> pathlib.Path:
    """The folder that holds google/api/*.proto of googleapis-common-protos."""
    found = importlib.util.find_spec("google.api")
    return pathlib.Path(list(found.submodule_search_locations)[0]).parent.parent


def protobuf_include() -> pathlib.Path:
    """The google/protobuf/*.proto files that grpc_tools ships."""
    found = importlib.util.find_spec("grpc_tools")
    return pathlib.Path(list(found.submodule_search_locations)[0]) / "_proto"


def in_default_pool(name: str) -> bool:
    from google.protobuf import descriptor_pool
    try:
        descriptor_pool.Default().FindFileByName(name)
        return True
    except KeyError:
        return False


def _load_validation_library():
    """Imports protovalidate when it is installed, so that whatever it puts
    into the default pool is there before we decide what to generate."""
    try:
        import protovalidate  # noqa: F401
    except Exception:  # absent or unusable: part of what its own tests report
        pass


def _ensure_validate_module_importable():
    """The generated hv_pb2 imports buf.validate.validate_pb2 for its side
    effect alone (the file in the pool). When the file is in the pool but no
    module of that name can be imported, stand in an empty one."""
    try:
        importlib.import_module("buf.validate.validate_pb2")
        return
    except ImportError:
        pass
    for name in ("buf", "buf.validate", "buf.validate.validate_pb2"):
        if name not in sys.modules:
            module = types.ModuleType(name)
            module.__path__ = []
            sys.modules[name] = module
    sys.modules["buf"].validate = sys.modules["buf.validate"]
    sys.modules["buf.validate"].validate_pb2 = sys.modules["buf.validate.validate_pb2"]


def generate(out_dir: pathlib.Path) -> types.SimpleNamespace:
    """Generates the modules into out_dir and imports them.

    Returns a namespace with `hv` (the module of orvane/api/hv.proto),
    `annotations`, `validate` (the module of buf/validate/validate.proto, or
    None when another one was already in the pool) and `own_validate` (True
    when ours was generated)."""
    _load_validation_library()
    own_validate = not in_default_pool(VALIDATE_FILE)
    files = list(OWN_FILES) + ([VALIDATE_FILE] if own_validate else [])
    out_dir = pathlib.Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    command = [
        sys.executable, "-m", "grpc_tools.protoc",
        f"-I{SCHEMA_ROOT}",
        f"-I{googleapis_root()}",
        f"-I{protobuf_include()}",
        f"--python_out={out_dir}",
        *files,
    ]
    done = subprocess.run(command, capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise RuntimeError(f"protoc failed ({done.returncode}): {done.stderr}")
    for stale in [m for m in sys.modules if m == "orvane" or m.startswith("orvane.")]:
        del sys.modules[stale]
    sys.path.insert(0, str(out_dir))
    try:
        validate = None
        if own_validate:
            validate = importlib.import_module("buf.validate.validate_pb2")
            assert pathlib.Path(validate.__file__).is_relative_to(out_dir), validate.__file__
        else:
            _ensure_validate_module_importable()
        annotations = importlib.import_module("orvane.api.annotations_pb2")
        hv = importlib.import_module("orvane.api.hv_pb2")
    finally:
        sys.path.remove(str(out_dir))
    return types.SimpleNamespace(hv=hv, annotations=annotations, validate=validate,
                                 own_validate=own_validate)
