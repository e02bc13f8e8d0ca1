"""The module's functions written out by hand, family by family: every name
with its keyword parameters and their C types, and the set of functions that
let go of the interpreter lock while the library works.

This is kept apart from the generated function table on purpose, so that the
tests can hold the module (and the table) against an independent account.
"""

# Parameters that recur throughout.
H = ("_handle", "int64_t")      # the receiver of a method
HANDLE = ("handle", "int64_t")  # frame, container and field functions
MODEL = ("model", "int32_t")
D = ("d", "int64_t")
POD = ("pod", "int64_t")
CTX = ("ctx", "int64_t")
OPTS = ("opts", "uint32_t")
P = ("p", "int32_t")
HB = ("hb", "int64_t")
X = ("x", "int64_t")
Y = ("y", "int64_t")

CATALOGUE = {}


def _add(entries):
    for name, params in entries.items():
        assert name not in CATALOGUE, name
        CATALOGUE[name] = tuple(params)


# ---------------------------------------------------------------------------
# Module frame: registry and load-time wait.
FRAME = {
    "ModuleInit": (),
    "IncRef": (HANDLE,),
    "DecRef": (HANDLE,),
    "NumHandles": (),
}
_add(FRAME)

# ---------------------------------------------------------------------------
# List containers: the element C type that _set and _append take, per family.
SLICE_ELEMENT_CTYPE = {
    "Slice_bool": "bool",
    "Slice_byte": "uint8_t",
    "Slice_error": "char *",
    "Slice_float32": "float",
    "Slice_float64": "double",
    "Slice_int": "int64_t",
    "Slice_int16": "int16_t",
    "Slice_int32": "int32_t",
    "Slice_int64": "int64_t",
    "Slice_int8": "int8_t",
    "Slice_rune": "int32_t",
    "Slice_string": "char *",
    "Slice_uint": "uint64_t",
    "Slice_uint16": "uint16_t",
    "Slice_uint32": "uint32_t",
    "Slice_uint64": "uint64_t",
    "Slice_uint8": "uint8_t",
    "Slice_Ptr_api_HyperBinaryProto": "int64_t",
    "Slice_hv_HyperBinary": "int64_t",
    "Slice_hv_Replacement": "int64_t",
    "Slice_hv_SparseSegmented": "int64_t",
    # a uniform set is also a list of vectors
    "hv_UniformSet": "int64_t",
}


def _list_functions(prefix, ctype):
    return {
        prefix + "_CTor": (),
        prefix + "_len": (HANDLE,),
        prefix + "_elem": (HANDLE, ("idx", "int")),
        prefix + "_subslice": (HANDLE, ("st", "int"), ("ed", "int")),
        prefix + "_set": (HANDLE, ("idx", "int"), ("value", ctype)),
        prefix + "_append": (HANDLE, ("value", ctype)),
    }


CONTAINERS = {}
for _prefix, _ctype in SLICE_ELEMENT_CTYPE.items():
    CONTAINERS.update(_list_functions(_prefix, _ctype))
CONTAINERS["Slice_byte_from_bytes"] = (("o", "PyObject *"),)
CONTAINERS["Slice_byte_to_bytes"] = (HANDLE,)
_add(CONTAINERS)

# ---------------------------------------------------------------------------
# Model parameters.
_add({name: (MODEL,) for name in (
    "hv_WidthOffset", "hv_SparsityOffset", "hv_Width", "hv_SegmentSize",
    "hv_SegmentMask", "hv_Cardinality", "hv_Sparsity", "hv_OffsetsTotalByte",
    "hv_RandomOverlap", "hv_ThresNoise",
)})

# ---------------------------------------------------------------------------
# Sparse segmented vector and the vector interfaces.
_add({
    "hv_NewSparseSegmented": (MODEL, ("offsets", "int64_t")),
    "hv_NewSparseSegmentedIdentity": (MODEL,),
    "hv_FromSegmentOffset": (MODEL, ("seg", "int32_t"), ("offset", "uint32_t")),
    "hv_Inverse": (X,),
    "hv_IsIdentity": (X,),
})
_add({
    "hv_SparseSegmented_CTor": (),
    "hv_SparseSegmented_Model": (H,),
    "hv_SparseSegmented_Hint": (H,),
    "hv_SparseSegmented_Width": (H,),
    "hv_SparseSegmented_Cardinality": (H,),
    "hv_SparseSegmented_Exponent": (H,),
    "hv_SparseSegmented_StableHash": (H,),
    "hv_SparseSegmented_IsIdentity": (H,),
    "hv_SparseSegmented_Core": (H,),
    "hv_SparseSegmented_Clone": (H,),
    "hv_SparseSegmented_Offsets": (H,),
    "hv_SparseSegmented_Power": (H, P),
    "hv_SparseSegmented_On": (H, ("idx", "uint32_t")),
    "hv_SparseSegmented_Offset": (H, ("seg", "int32_t")),
    "hv_SparseSegmented_Overlap": (H, ("incoming", "int64_t")),
    "hv_SparseSegmented_Hamming": (H, ("incoming", "int64_t")),
    "hv_SparseSegmented_Repr": (H, OPTS),
    "hv_SparseSegmented_String": (H,),
    "hv_SparseSegmented_ToProto": (H, CTX),
})
# dispatch through HyperBinary
_add({
    "hv_HyperBinary_Cardinality": (H,),
    "hv_HyperBinary_Clone": (H,),
    "hv_HyperBinary_Core": (H,),
    "hv_HyperBinary_Exponent": (H,),
    "hv_HyperBinary_Hint": (H,),
    "hv_HyperBinary_Model": (H,),
    "hv_HyperBinary_Power": (H, P),
    "hv_HyperBinary_Repr": (H, OPTS),
    "hv_HyperBinary_StableHash": (H,),
    "hv_HyperBinary_String": (H,),
    "hv_HyperBinary_ToProto": (H, CTX),
    "hv_HyperBinary_Width": (H,),
})
# dispatch through HyperBinaryModel and Representer
_add({
    "hv_HyperBinaryModel_Cardinality": (H,),
    "hv_HyperBinaryModel_Model": (H,),
    "hv_HyperBinaryModel_Width": (H,),
    "hv_Representer_Repr": (H, OPTS),
})

# ---------------------------------------------------------------------------
# Seeds, random streams and hashing.
_add({
    "hv_NewSparseOperation": (MODEL, ("seedHigh", "uint64_t"), ("seedLow", "uint64_t")),
    "hv_NewRandomSparseSegmented": (("so", "int64_t"),),
    "hv_NewSeed128": (("high", "uint64_t"), ("low", "uint64_t")),
    "hv_Seed128Zero": (),
    "hv_NewRandomSeed128": (("so", "int64_t"),),
    "hv_Hash64FromString": (("s", "char *"),),
    "hv_Hash64FromBytes": (("raw", "int64_t"),),
    "hv_HashFromPrewired": (("p", "int32_t"),),
    "hv_OrvanelleSeed": (),
    "hv_CurrTimeAsSeed": (),
})
_add({
    "hv_SparseOperation_CTor": (),
    "hv_SparseOperation_Model": (H,),
    "hv_SparseOperation_WidthOffset": (H,),
    "hv_SparseOperation_Width": (H,),
    "hv_SparseOperation_Cardinality": (H,),
    "hv_SparseOperation_Sparsity": (H,),
    "hv_SparseOperation_Uint64": (H,),
    "hv_SparseOperation_String": (H,),
    "hv_SparseOperation_Seed": (H,),
    "hv_SparseOperation_RNG": (H,),
})
_add({
    "hv_Seed128_CTor": (),
    "hv_Seed128_High": (H,),
    "hv_Seed128_Low": (H,),
    "hv_Seed128_IsZero": (H,),
    "hv_Seed128_String": (H,),
    "hv_Seed128_NewPCG": (H,),
})

# ---------------------------------------------------------------------------
# Naming records.
_add({
    "hv_NewDomainByName": (("name", "char *"),),
    "hv_NewDomainByID": (("id", "uint64_t"),),
    "hv_D0": (),
    "hv_Domain_CTor": (),
    "hv_Domain_ID": (H,),
    "hv_Domain_Name": (H,),
    "hv_Domain_IsDefault": (H,),
    "hv_Domain_String": (H,),
    "hv_Domain_ToProto": (H, CTX),
})
_add({
    "hv_NewPodByWord": (("word", "char *"),),
    "hv_NewPodByPrewired": (("prewired", "int32_t"),),
    "hv_NewPodBySeed": (("seed", "uint64_t"),),
    "hv_P0": (),
    "hv_Pod_CTor": (),
    "hv_Pod_Seed": (H,),
    "hv_Pod_Prewired": (H,),
    "hv_Pod_Word": (H,),
    "hv_Pod_IsDefault": (H,),
    "hv_Pod_String": (H,),
    "hv_Pod_ToProto": (H, CTX),
})
_add({
    "hv_NewExp": (("exp", "int32_t"),),
    "hv_Exp_CTor": (),
    "hv_Exp_Exponent": (H,),
    "hv_Exp_String": (H,),
})

# ---------------------------------------------------------------------------
# Similarity measures.
_add({name: (X, Y) for name in (
    "hv_Equal", "hv_Overlap", "hv_InnerProd", "hv_Hamming",
    "hv_JaccardDistance", "hv_JaccardIndex",
)})

# ---------------------------------------------------------------------------
# Vector collections and frame measures (the uniform set's list functions
# are with the containers).
_add({
    "hv_NewUniformSet": (("members", "int64_t"),),
    "hv_NewWeightedSet": (("weights", "int64_t"), ("members", "int64_t")),
    "hv_FrameInnerProduct": (("hc0", "int64_t"), ("hc1", "int64_t")),
    "hv_FrameCross": (("hc0", "int64_t"), ("hc1", "int64_t")),
    "hv_FrameCorrelation": (("hc0", "int64_t"), ("hc1", "int64_t")),
    "hv_FrameCrossNoise": (("hc0", "int64_t"), ("hc1", "int64_t")),
    "hv_FrameCoefficient": (("hc", "int64_t"), ("probe", "int64_t")),
})


def _set_methods(kind):
    return {
        kind + "_Model": (H,),
        kind + "_Width": (H,),
        kind + "_Cardinality": (H,),
        kind + "_Count": (H,),
        kind + "_Clone": (H,),
        kind + "_String": (H,),
        kind + "_InnerProd": (H, HB),
        kind + "_ToProto": (H, CTX),
    }


_add(_set_methods("hv_UniformSet"))
_add(_set_methods("hv_WeightedSet"))
_add({"hv_WeightedSet_CTor": ()})
# dispatch through HyperBinarySet
_add(_set_methods("hv_HyperBinarySet"))

# ---------------------------------------------------------------------------
# Composite kinds: the methods every one of them declares for itself.


def _composite(kind, *, power=P, repr_=True):
    out = {
        kind + "_CTor": (),
        kind + "_Power": (H, power),
        kind + "_Exponent": (H,),
        kind + "_Hint": (H,),
        kind + "_String": (H,),
        kind + "_ToProto": (H, CTX),
    }
    if repr_:
        out[kind + "_Repr"] = (H, OPTS)
    return out


# Atomic vectors.
_add({
    "hv_NewSparkleFromDomainPod": (MODEL, D, POD),
    "hv_NewSparkleWithPrewired": (MODEL, D, ("prewired", "int32_t")),
    "hv_NewSparkleWithWord": (MODEL, D, ("seedWord", "char *")),
    "hv_NewSparkleWithSeed": (MODEL, D, ("seed", "uint64_t")),
    "hv_NewSparkleIdentity": (MODEL, D, POD),
    "hv_NewRandomSparkle": (D, ("so", "int64_t")),
})
_add(_composite("hv_Sparkle"))
_add({"hv_Sparkle_Clone": (H,)})

# Binding, release, templates and knots.
_add({
    "hv_Bind": (("operands", "int64_t"),),
    "hv_BindDirect": (("operands", "int64_t"),),
    "hv_Release": (("composite", "int64_t"), ("role", "int64_t")),
    "hv_ReplaceSingle": (("tmpl", "int64_t"), ("old", "int64_t"), ("new", "int64_t")),
    "hv_NewTemplate": (("seed", "int64_t"), ("roles", "int64_t")),
    "hv_Replace": (("tmpl", "int64_t"), ("seed", "int64_t"), ("reps", "int64_t")),
    "hv_NewKnot": (D, POD, ("parts", "int64_t")),
})
_add(_composite("hv_Knot"))
# Replacement: a plain record with two public fields
FIELD_ACCESSORS = {
    "hv_Replacement_Old_Get": (HANDLE,),
    "hv_Replacement_Old_Set": (HANDLE, ("val", "int64_t")),
    "hv_Replacement_New_Get": (HANDLE,),
    "hv_Replacement_New_Set": (HANDLE, ("val", "int64_t")),
}
_add({"hv_Replacement_CTor": ()})
_add(FIELD_ACCESSORS)

# Bundling and parcels; the parcel's power names its exponent p_.
_add({
    "hv_Bundle": (("seed", "int64_t"), ("operands", "int64_t")),
    "hv_BundleSet": (("seed", "int64_t"), ("hbs", "int64_t")),
    "hv_BundleDirect": (("seed", "int64_t"), ("operands", "int64_t")),
    "hv_NewParcel": (D, POD, ("parts", "int64_t")),
    "hv_NewWeightedParcel": (D, POD, ("weights", "int64_t"), ("parts", "int64_t")),
    "hv_NewParcelWithParts": (D, POD, ("parts", "int64_t")),
})
_add(_composite("hv_Parcel", power=("p_", "int32_t")))

# Set and Sequence.
_add({
    "hv_NewSet": (D, POD, ("members", "int64_t")),
    "hv_NewSetFull": (D, POD, ("members", "int64_t")),
    "hv_NewSequence": (D, POD, ("members", "int64_t")),
    "hv_NewSequenceFull": (D, POD, ("start", "int32_t"), ("members", "int64_t")),
})
_add(_composite("hv_Set"))
_add(_composite("hv_Sequence"))
_add({"hv_Sequence_Start": (H,)})

# Octopus and Dart.
_add({
    "hv_NewOctopus": (D, POD, ("keys", "int64_t"), ("values", "int64_t")),
    "hv_NewDart": (D, POD, ("origin", "int64_t"), ("axisX", "int64_t"),
                   ("axisY", "int64_t"), ("x", "double"), ("y", "double")),
})
_add(_composite("hv_Octopus"))
_add({"hv_Octopus_ValueByKey": (H, ("key", "char *"))})
_add(_composite("hv_Dart"))

# Cyclic vectors: no Repr of their own.
_add({"hv_NewCyclone": (MODEL, D, POD, ("period", "int32_t"))})
_add(_composite("hv_Cyclone", repr_=False))
_add({"hv_Cyclone_Period": (H,)})

# Learner: no Power or Exponent of its own, but a Clone.
_add({
    "hv_NewLearner": (MODEL, D, POD),
    "hv_NewLearnerWithSeed": (MODEL, ("seed", "int64_t")),
    "hv_NewRandomLearner": (("so", "int64_t"),),
    "hv_NewLearnerFull": (MODEL, D, POD, ("age", "int32_t"), ("pcg", "int64_t"),
                          ("buffer", "int64_t")),
    "hv_Learner_CTor": (),
    "hv_Learner_Bundle": (H, ("observed", "int64_t")),
    "hv_Learner_BundleMultiple": (H, ("observed", "int64_t"), ("weight", "int32_t")),
    "hv_Learner_BundleSet": (H, ("hbs", "int64_t")),
    "hv_Learner_Age": (H,),
    "hv_Learner_Revitalize": (H, ("age", "int32_t"), ("runDetached", "bool")),
    "hv_Learner_Weight": (H, ("probe", "int64_t")),
    "hv_Learner_Clone": (H,),
    "hv_Learner_Hint": (H,),
    "hv_Learner_String": (H,),
    "hv_Learner_Repr": (H, OPTS),
    "hv_Learner_ToProto": (H, CTX),
})

# ---------------------------------------------------------------------------
# Loading from wire records, byte encoding and decoding.
_add({
    "hv_UnloadHyperBinary": (CTX, ("p", "int64_t")),
    "hv_UnloadHyperBinarySet": (CTX, ("p", "int64_t")),
    "hv_UnloadDomain": (CTX, D),
    "hv_UnloadPod": (CTX, POD),
    "hv_MarshalHyperBinaryProto": (("pb", "int64_t"),),
    "hv_UnmarshalHyperBinaryProto": (("raw", "int64_t"),),
})

# Call context.
_add({"hv_Background": ()})

# ---------------------------------------------------------------------------
# Functions that keep the interpreter lock: the frame, every constructor of
# a zeroed object, the field accessors and the containers. All others let it
# go around the library call.
CONSTRUCTORS = {name for name in CATALOGUE
                if name.startswith("hv_") and name.endswith("_CTor")}
HOLDS_LOCK = set(FRAME) | CONSTRUCTORS | set(FIELD_ACCESSORS) | set(CONTAINERS)
RELEASES_LOCK = frozenset(set(CATALOGUE) - HOLDS_LOCK)

# C types that a docstring may name.
CTYPES = frozenset({
    "int64_t", "int32_t", "int16_t", "int8_t", "uint64_t", "uint32_t",
    "uint16_t", "uint8_t", "int", "double", "float", "bool", "char *",
    "PyObject *",
})
