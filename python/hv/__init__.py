"""hv: hyperdimensional computing on sparse segmented binary hypervectors.

A hypervector of a model has `2**16` to `2**32` bits in `2**8` to `2**16`
equal segments, with exactly one bit on in each. Atomic vectors (sparkles) are
named by a domain and a word; composites (sets, sequences, key/value
records, knots, parcels, points, cyclic vectors) are built from them and
remember their parts; learners accumulate observations over time.

    >>> import hv
    >>> cat, dog = hv.sparkle("cat", domain="animals"), hv.sparkle("dog", domain="animals")
    >>> pets = hv.set_of(cat, dog)
    >>> hv.loads(bytes(pets)) == pets
    True

A vector, collection, domain, pod, seed or random source holds its library
object itself. It has a handle in the registry of the native module `_hv`
only once one is needed: an object made by a `_hv` function keeps the
handle it came from, and any other gets one the first time a call through
`_hv` needs it (reading `handle`, and the queries and text forms that `_hv`
answers, such as `model` or `str(x)`). The handle is released when the
object is collected. Blocks, counting bundles, item memories and the plans
of split work never take a handle. Failures of the library raise
`hv.HvError`.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

# First: registers the package's native module as hv._native_ext, which the
# modules below import by that name.
from . import _native_ext_loader  # noqa: F401
from . import _functions
from . import learn, similarity
from ._block import Block, records, sequences, set_threads, sparkles, threads
from ._budget import LoadBudget, load_budget
from ._counting import CountingBundle, count_groups, group_majorities
from ._factorize import Factorization, factorize
from ._ngrams import ngrams
from ._memory import ItemMemory
from ._search import SearchIndex
from . import encoders
from ._collections import HyperBinarySet, UniformSet, WeightedSet
from ._composites import Dart, Knot, Learner, Octopus, Parcel, Sequence, Set
from ._enums import Hint, Model, Prewired, ReprOptions
from ._errors import (FailedPrecondition, HvError, Internal, InvalidArgument, OutOfRange,
                      ResourceExhausted)
from ._naming import Domain, Pod, Seed128, hash64
from ._random import SparseOperation
from ._records import dumps, loads
from ._vectors import DEFAULT_MODEL, Cyclone, HyperBinary, Sparkle, SparseSegmented
from ._split import BundlePlan, LearnerPart, PartialBundle
from . import dask  # Dask itself is imported only by its functions
from . import structures
from ._ops import (bind, bundle, cyclone, identity, learner, majority, permute, point, record, release,
                   replace, replace_all, sequence_of, set_of, sparkle, template)
from .similarity import (equal, frame_coefficient, frame_correlation, frame_cross,
                         frame_cross_noise, frame_inner_product, hamming, inner_product,
                         jaccard_distance, jaccard_index, nearest, overlap, overlaps)

if TYPE_CHECKING:
    # The public classes and functions say they belong to this module (see
    # the end of this file), so tools that read their annotations, such as
    # the API reference's generator (tools/gen_docs.py), look the
    # annotations' names up here.
    from collections.abc import Hashable, Iterable, Mapping  # noqa: F401
    from typing import Any, ClassVar  # noqa: F401

    import numpy as np  # noqa: F401
    import numpy.typing as npt  # noqa: F401

    from ._naming import DomainLike, PodLike, SeedLike  # noqa: F401
    from .similarity import V  # noqa: F401

__version__ = "0.1.0"

__all__ = [
    # kinds
    "HyperBinary", "SparseSegmented", "Sparkle", "Learner", "Set", "Sequence", "Octopus", "Knot",
    "Parcel", "Cyclone", "Dart", "HyperBinarySet", "UniformSet", "WeightedSet", "Domain", "Pod",
    "Seed128", "SparseOperation",
    # enumerations
    "Model", "ReprOptions", "Hint", "Prewired", "DEFAULT_MODEL",
    # errors
    "HvError", "InvalidArgument", "ResourceExhausted", "FailedPrecondition", "OutOfRange",
    "Internal",
    # operators and constructors
    "bind", "bundle", "majority", "release", "template", "replace", "replace_all", "sparkle", "identity",
    "permute", "set_of", "sequence_of", "record", "point", "cyclone", "learner",
    # measures
    "similarity", "overlap", "hamming", "jaccard_distance", "jaccard_index", "equal",
    "inner_product", "overlaps", "nearest", "frame_inner_product", "frame_cross",
    "frame_correlation", "frame_cross_noise", "frame_coefficient",
    # batches
    "Block", "ItemMemory", "SearchIndex", "encoders", "threads", "set_threads", "sparkles", "records",
    "sequences", "ngrams",
    # factorization
    "factorize", "Factorization",
    # counting
    "CountingBundle", "count_groups", "group_majorities", "learn",
    # structures held in counting bundles
    "structures",
    # work split over processes (hv.dask builds on these)
    "BundlePlan", "PartialBundle", "LearnerPart", "dask",
    # persistence and helpers
    "loads", "dumps", "LoadBudget", "load_budget", "hash64", "live_handles",
]


def live_handles() -> int:
    """The number of live handles in the native module's registry.

    It counts the handles of the package's objects that have one (see the
    package's docstring: made by a `_hv` function, or taken the first time
    a call through `_hv` needed it), the handles a call holds while it runs,
    and handles taken by calling `_hv` directly, until they are released;
    objects that never needed a handle are not counted.
    """
    return _functions.NumHandles()


# The public names belong to the package itself, for reprs and pickles.
for _name in __all__:
    _obj = globals()[_name]
    if isinstance(_obj, type) or callable(_obj) and hasattr(_obj, "__module__"):
        if _name not in ("similarity", "encoders", "learn", "dask", "structures"):
            try:
                _obj.__module__ = __name__
            except (AttributeError, TypeError):
                pass
del _name, _obj
