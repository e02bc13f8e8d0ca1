"""What the scikit-learn style classes of the package share (the
classifiers of `hv.learn` and the `FeatureEncoder` of `hv.encoders`): their
parameter protocol and the error of an estimator used before it was fitted.

scikit-learn is imported, lazily, only to make the error raised also its
`sklearn.exceptions.NotFittedError`, which its tools look for.
"""

from __future__ import annotations

import inspect
from typing import Any, Self

__all__ = ["NotFittedError", "Params", "not_fitted"]


def _same(a: object, b: object) -> bool:
    """Whether a parameter's value is its default (arrays compare element
    by element, so one that is not the default object counts as changed)."""
    try:
        return bool(a == b)
    except Exception:
        return a is b


class Params:
    """get_params, set_params and the text form in scikit-learn's way, read
    from the constructor's signature: the parameters are the keyword
    arguments of `__init__`, in their order, kept as attributes of the same
    name; `repr` shows those that differ from their defaults."""

    @classmethod
    def _param_names(cls) -> list[str]:
        signature = inspect.signature(cls.__init__)
        return [name for name, p in signature.parameters.items()
                if name != "self" and p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]

    def get_params(self, deep: bool = True) -> dict[str, Any]:
        """The constructor's parameters, by name."""
        return {name: getattr(self, name) for name in self._param_names()}

    def set_params(self, **params: Any) -> Self:
        """Sets constructor parameters by name; answers the estimator (a
        refit is needed for them to take effect). They are checked when
        the estimator is fitted: scikit-learn's searches set them one at a
        time."""
        valid = self._param_names()
        for name in params:
            if name not in valid:
                raise ValueError(f"Invalid parameter {name!r} for estimator {type(self).__name__}. "
                                 f"Valid parameters are: {valid!r}.")
        for name, value in params.items():
            setattr(self, name, value)
        return self

    def __repr__(self) -> str:
        defaults = {name: p.default for name, p in inspect.signature(type(self).__init__).parameters.items()}
        changed = [f"{name}={value!r}" for name, value in self.get_params().items()
                   if not _same(value, defaults.get(name, inspect.Parameter.empty))]
        return f"{type(self).__name__}({', '.join(changed)})"


class NotFittedError(ValueError, AttributeError):
    """An estimator was used before it was fitted. When scikit-learn is
    installed the error raised is also its
    `sklearn.exceptions.NotFittedError`."""


NotFittedError.__module__ = "hv.learn"  # where users meet it

_not_fitted_class: type[NotFittedError] | None = None


def not_fitted(estimator: object) -> NotFittedError:
    """The error to raise when `estimator` is used before it was fitted."""
    global _not_fitted_class
    if _not_fitted_class is None:
        try:
            from sklearn.exceptions import (  # type: ignore[import-not-found,import-untyped,unused-ignore]
                NotFittedError as SklearnNotFitted)
        except ImportError:
            _not_fitted_class = NotFittedError
        else:
            _not_fitted_class = type("NotFittedError", (NotFittedError, SklearnNotFitted),
                                     {"__module__": "hv.learn"})
    return _not_fitted_class(
        f"This {type(estimator).__name__} instance is not fitted yet. Call 'fit' with "
        "appropriate arguments before using this estimator.")
