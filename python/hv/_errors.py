"""The exceptions of the package.

A failed operation carries its status code from the library: the package's
own native module raises the `HvError` class of the code directly; `_hv`
raises `RuntimeError` whose text is the library's message, ": " and the name
of the code ("no members?: FailedPrecondition") and whose attribute `code`
is the code's number, which `translate` turns into the package's class. The
names of the codes come from the library's one table.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from . import _native_ext

__all__ = [
    "HvError", "InvalidArgument", "ResourceExhausted", "FailedPrecondition", "OutOfRange",
    "Internal", "CODE_NAMES", "translate",
]

#: The status codes by number, with the names that the library's texts use.
CODE_NAMES: dict[int, str] = dict(enumerate(_native_ext.status_codes()))
_UNKNOWN = 2


def _split(text: str, code: int) -> str:
    """The message of a library text: the text without its code name."""
    suffix = ": " + CODE_NAMES.get(code, f"Code({code})")
    return text[:-len(suffix)] if text.endswith(suffix) else text


def _parse(text: str) -> tuple[str, int]:
    """(message, code) of a text that came without its code: the code name
    at its end, Unknown when it has none (the record decoder's texts)."""
    message, sep, name = text.rpartition(": ")
    if sep:
        for code, known in CODE_NAMES.items():
            if known == name:
                return message, code
        if name.startswith("Code(") and name.endswith(")") and name[5:-1].isdigit():
            return message, int(name[5:-1])
    return text, _UNKNOWN


class HvError(RuntimeError):
    """An operation of the library failed.

    `str(error)` is the library's text; `message` is that text without the
    code name, `code` the status code and `code_name` its name.
    """

    if TYPE_CHECKING:
        # Set by __init__ on every instance; declared here for type checkers
        # only (the class docstring describes them).
        code: int
        code_name: str
        message: str

    def __init__(self, text: str, code: int | None = None) -> None:
        text = str(text)
        super().__init__(text)
        if code is None:
            self.message, self.code = _parse(text)
        else:
            self.message, self.code = _split(text, code), code
        self.code_name = CODE_NAMES.get(self.code, f"Code({self.code})")

    @staticmethod
    def from_text(text: str) -> HvError:
        """The exception of the class that the text's status code selects."""
        _, code = _parse(str(text))
        return _BY_CODE.get(code, HvError)(str(text), code)


class InvalidArgument(HvError):
    """An argument that the operation cannot use (code 3), such as a cyclic
    period that does not divide the segment size."""


class ResourceExhausted(HvError):
    """The operation would pass a limit (code 8): a record that needs more
    than the load budget allows, or a record larger than the largest that is
    written."""


class FailedPrecondition(HvError):
    """The operands do not fit the operation (code 9): mismatched models, an
    empty member list, a record whose hash does not match, ..."""


class OutOfRange(HvError):
    """A value outside its range (code 11), such as a point's coordinate
    outside [0, 1]."""


class Internal(HvError):
    """A record that contradicts itself (code 13)."""


_BY_CODE: dict[int, type[HvError]] = {
    3: InvalidArgument, 8: ResourceExhausted, 9: FailedPrecondition, 11: OutOfRange,
    13: Internal,
}


def translate(error: RuntimeError) -> HvError:
    """The package's exception for a failure `_hv` raised, by its `code`."""
    code = getattr(error, "code", None)
    if not isinstance(code, int):
        return HvError.from_text(str(error))
    return _BY_CODE.get(code, HvError)(str(error), code)


_native_ext.register_errors(tuple(_BY_CODE.get(code, HvError) for code in range(len(CODE_NAMES))))
