"""The exceptions of the package.

The native module reports a failed operation as `RuntimeError` whose text
is the library's message, ": " and the name of its status code, for example
"no members?: FailedPrecondition". The package re-raises it as an `HvError`
of the code's class, keeping the text unchanged.
"""

from __future__ import annotations

import re

__all__ = [
    "HvError", "InvalidArgument", "ResourceExhausted", "FailedPrecondition", "OutOfRange",
    "Internal", "CODE_NAMES",
]

#: The status codes by number, with the names that the library's texts use.
CODE_NAMES: dict[int, str] = {
    0: "OK", 1: "Canceled", 2: "Unknown", 3: "InvalidArgument", 4: "DeadlineExceeded",
    5: "NotFound", 6: "AlreadyExists", 7: "PermissionDenied", 8: "ResourceExhausted",
    9: "FailedPrecondition", 10: "Aborted", 11: "OutOfRange", 12: "Unimplemented",
    13: "Internal", 14: "Unavailable", 15: "DataLoss", 16: "Unauthenticated",
}
_CODES = {name: code for code, name in CODE_NAMES.items()}
_NUMBERED = re.compile(r"Code\((\d+)\)")
_UNKNOWN = 2


def _parse(text: str) -> tuple[str, int, str]:
    """Splits a module text into (message, code, code name). A text without a
    code name (the record decoder's own messages) has the code Unknown."""
    message, sep, name = text.rpartition(": ")
    if sep:
        if name in _CODES:
            return message, _CODES[name], name
        m = _NUMBERED.fullmatch(name)
        if m:
            return message, int(m.group(1)), name
    return text, _UNKNOWN, CODE_NAMES[_UNKNOWN]


class HvError(RuntimeError):
    """An operation of the library failed.

    `str(error)` is the library's text; `message` is that text without the
    code name, `code` the status code and `code_name` its name.
    """

    code: int
    code_name: str
    message: str

    def __init__(self, text: str) -> None:
        text = str(text)
        super().__init__(text)
        self.message, self.code, self.code_name = _parse(text)

    @staticmethod
    def from_text(text: str) -> HvError:
        """The exception of the class that the text's status code selects."""
        text = str(text)
        _, code, _ = _parse(text)
        return _BY_CODE.get(code, HvError)(text)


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
