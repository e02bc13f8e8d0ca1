"""The API reference committed in docs/reference is the package's as it is
now: a changed signature, docstring or public name fails here until
`python tools/gen_docs.py --markdown` writes the pages again. The pages are
read off the package with `inspect` alone, so the check needs no pdoc."""

from __future__ import annotations

import importlib.util
import pathlib
import re
import sys
from types import ModuleType

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
REFERENCE = ROOT / "docs" / "reference"
HAVE_GRPC = importlib.util.find_spec("grpc") is not None


def generator() -> ModuleType:
    spec = importlib.util.spec_from_file_location("gen_docs_under_test", ROOT / "tools" / "gen_docs.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def pages() -> dict[str, str]:
    # pdoc made unimportable: the Markdown reference must not need it.
    saved = sys.modules.get("pdoc")
    sys.modules["pdoc"] = None  # type: ignore[assignment]
    try:
        gen = generator()
        modules = [m for m in gen.MODULES if HAVE_GRPC or m != "hv.memory"]
        rendered: dict[str, str] = gen.render_pages(modules)
    finally:
        if saved is None:
            del sys.modules["pdoc"]
        else:
            sys.modules["pdoc"] = saved
    return rendered


def test_the_committed_reference_is_the_code_s(pages: dict[str, str]) -> None:
    if not HAVE_GRPC:  # the index lists hv.memory, which needs grpc to import
        pages = {name: text for name, text in pages.items() if name != "README.md"}
    stale = [name for name, text in pages.items()
             if not (REFERENCE / name).exists() or (REFERENCE / name).read_text(encoding="utf-8") != text]
    assert not stale, f"stale pages in docs/reference: {stale}; run python tools/gen_docs.py --markdown"
    if HAVE_GRPC:
        left_over = sorted({p.name for p in REFERENCE.glob("*.md")} - set(pages))
        assert not left_over, f"pages of nothing in docs/reference: {left_over}"


def test_every_link_of_the_reference_lands_on_an_anchor(pages: dict[str, str]) -> None:
    anchors = {name: re.findall(r'<a id="([^"]+)"></a>', text) for name, text in pages.items()}
    for name, found in anchors.items():
        assert len(found) == len(set(found)), f"{name}: an anchor given twice"
    for name, text in pages.items():
        for target in re.findall(r"\]\(((?:[\w.]+\.md)?(?:#[\w-]+)?)\)", text):
            page, _, anchor = target.partition("#")
            page = page or name
            assert page in pages, f"{name}: a link to {target}, a page that does not exist"
            assert not anchor or anchor in anchors[page], f"{name}: a link to {target}, an anchor that does not exist"


def test_signatures_and_docstrings_are_the_code_s(pages: dict[str, str]) -> None:
    page = pages["hv.md"]
    assert ("def topk(\n    queries: Block | HyperBinary | Iterable[HyperBinary],\n    k: int,\n"
            ") -> tuple[np.ndarray, np.ndarray]") in page
    import hv
    first_line = hv.ngrams.__doc__.splitlines()[0]  # type: ignore[union-attr]
    assert first_line in page
    # Enum defaults by name, never by their repr.
    assert "model: Model | int = Model.MODEL_64K_8BIT" in page and "<Model." not in page
