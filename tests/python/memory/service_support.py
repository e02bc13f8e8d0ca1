"""What the memory service's tests share beside their fixtures."""

from __future__ import annotations

import dataclasses
from pathlib import Path
from typing import Any

import hv

MODEL = hv.Model.MODEL_1M_10BIT


def memory_config(model: hv.Model = MODEL, **memory: Any) -> dict[str, Any]:
    return {"memory": {"name": "test", "model": model.name, **memory}}


@dataclasses.dataclass
class Tokens:
    """A tokens file with a token of each privilege the tests use."""

    file: Path
    reader: str
    trainer: str
    root: str
