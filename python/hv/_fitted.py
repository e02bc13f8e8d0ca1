"""The error of an estimator used before it was fitted, shared by the
classifiers of `hv.learn` and the `FeatureEncoder` of `hv.encoders`.

scikit-learn is imported, lazily, only to make the error raised also its
`sklearn.exceptions.NotFittedError`, which its tools look for.
"""

from __future__ import annotations

__all__ = ["NotFittedError", "not_fitted"]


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
