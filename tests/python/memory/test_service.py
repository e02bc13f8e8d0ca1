"""The memory service through its client: what each call gives back."""

from __future__ import annotations

import pytest

import hv
import hv.memory as hm

from service_support import MODEL


def test_set_then_get_by_name(trainer: hm.Client, reader: hm.Client) -> None:
    written = trainer.set(hm.terminal("countries", "France", note="fr"))
    france = hv.sparkle("France", domain="countries", model=MODEL)
    assert written.id == france and written.code == france and written.note == "fr"
    (found,) = reader.get(hm.key("countries", "France"))
    assert found.id == france and found.code == france and found.note == "fr"


def test_missing_chunk_is_not_found_unless_labelled(reader: hm.Client) -> None:
    with pytest.raises(hm.ServiceError, match="no chunk") as error:
        reader.get(hm.key("countries", "Atlantis"))
    assert error.value.code_name == "NotFound"
    (labelled,) = reader.get(hm.labelled(hm.key("countries", "Atlantis")))
    assert labelled.note == "not found" and labelled.code is None
    assert labelled.id == hv.sparkle("Atlantis", domain="countries", model=MODEL)
