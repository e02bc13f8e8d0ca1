// The list containers of the module (the Slice_ families).
//
// Every family is a list of one element kind (base::List), registered as an
// object of its own. A family is described by a tag:
//   using Element = ...;   // what the storage holds
//   using Object = ...;    // the registered list object (SliceList<Tag>)
//   static Element Store(CallFrame&, CValue);       // value of set/append
//   static auto Load(CallFrame&, const List&, size_t i);  // result of elem
// Families that are the same list kind (Slice_byte and Slice_uint8,
// Slice_rune and Slice_int32) share one tag, so their handles are accepted
// interchangeably. The six list operations are written once, below, for
// every tag; the function table names them per family.
//
// All container functions run with the interpreter lock held.
#ifndef HV_EXT_BRIDGE_CONTAINERS_H_
#define HV_EXT_BRIDGE_CONTAINERS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/list.h"
#include "ext/bridge/call_frame.h"
#include "ext/bridge/kind_traits.h"
#include "ext/bridge/registered_kinds.h"
#include "orvane/api/hv.pb.h"

namespace ext {

// The registered object of a Slice_ family.
template <typename Tag>
struct SliceList {
  base::List<typename Tag::Element> list;
};

template <typename Tag>
base::List<typename Tag::Element>& ListOf(SliceList<Tag>& object) {
  return object.list;
}

// ---- scalar, text and error families ------------------------------------

template <typename E, const char* const* Name>
struct ScalarTag {
  using Element = E;
  using Object = SliceList<ScalarTag>;
  static constexpr const char* const* kName = Name;
  static Element Store(CallFrame&, E value) { return value; }
  static E Load(CallFrame&, const base::List<E>& list, size_t i) { return list.Get(i); }
};

// Names of the list kinds; shared tags carry the first family's name.
inline constexpr const char* kSliceBool = "Slice_bool";
inline constexpr const char* kSliceByte = "Slice_byte";
inline constexpr const char* kSliceInt8 = "Slice_int8";
inline constexpr const char* kSliceInt16 = "Slice_int16";
inline constexpr const char* kSliceUint16 = "Slice_uint16";
inline constexpr const char* kSliceInt32 = "Slice_int32";
inline constexpr const char* kSliceUint32 = "Slice_uint32";
inline constexpr const char* kSliceInt = "Slice_int";
inline constexpr const char* kSliceInt64 = "Slice_int64";
inline constexpr const char* kSliceUint = "Slice_uint";
inline constexpr const char* kSliceUint64 = "Slice_uint64";
inline constexpr const char* kSliceFloat32 = "Slice_float32";
inline constexpr const char* kSliceFloat64 = "Slice_float64";

using BoolTag = ScalarTag<bool, &kSliceBool>;
using ByteTag = ScalarTag<uint8_t, &kSliceByte>;  // Slice_byte and Slice_uint8
using Int8Tag = ScalarTag<int8_t, &kSliceInt8>;
using Int16Tag = ScalarTag<int16_t, &kSliceInt16>;
using Uint16Tag = ScalarTag<uint16_t, &kSliceUint16>;
using Int32Tag = ScalarTag<int32_t, &kSliceInt32>;  // Slice_int32 and Slice_rune
using Uint32Tag = ScalarTag<uint32_t, &kSliceUint32>;
using IntTag = ScalarTag<int64_t, &kSliceInt>;
using Int64Tag = ScalarTag<int64_t, &kSliceInt64>;
using UintTag = ScalarTag<uint64_t, &kSliceUint>;
using Uint64Tag = ScalarTag<uint64_t, &kSliceUint64>;
using Float32Tag = ScalarTag<float, &kSliceFloat32>;
using Float64Tag = ScalarTag<double, &kSliceFloat64>;

struct StringTag {
  using Element = std::string;
  using Object = SliceList<StringTag>;
  static constexpr const char* kNameText = "Slice_string";
  static constexpr const char* const* kName = &kNameText;
  static Element Store(CallFrame&, const std::string& value) { return value; }
  static char* Load(CallFrame&, const base::List<Element>& list, size_t i) {
    return NewText(list.Get(i));
  }
};

// An error list holds error values; the module hands them in and out as
// their text. A position that was never written holds no error.
struct ErrorTag {
  using Element = std::optional<std::string>;
  using Object = SliceList<ErrorTag>;
  static constexpr const char* kNameText = "Slice_error";
  static constexpr const char* const* kName = &kNameText;
  static Element Store(CallFrame&, const std::string& text) { return text; }
  static char* Load(CallFrame&, const base::List<Element>& list, size_t i) {
    Element error = list.Get(i);
    return NewText(error ? *error : std::string());
  }
};

// ---- wire record references ------------------------------------------

// The handle of an element of a wire-record list refers to the position,
// not to the record: each use reads the record the position holds then.
template <typename Tag>
struct ElementRef {
  base::List<typename Tag::Element> list;
  size_t index;
};

struct ProtoRefTag {
  using Element = std::shared_ptr<orvane::api::HyperBinaryProto>;
  using Object = SliceList<ProtoRefTag>;
  static constexpr const char* kNameText = "Slice_Ptr_api_HyperBinaryProto";
  static constexpr const char* const* kName = &kNameText;
  static Element Store(CallFrame& frame, int64_t handle) {
    return frame.Object<orvane::api::HyperBinaryProto>("value", handle, /*required=*/false);
  }
  static std::shared_ptr<ElementRef<ProtoRefTag>> Load(CallFrame&, const base::List<Element>& list,
                                                       size_t i) {
    return std::make_shared<ElementRef<ProtoRefTag>>(ElementRef<ProtoRefTag>{list, i});
  }
};

// ---- vector families ---------------------------------------------------

// A list of vectors of any kind, held by shared reference; a handle that
// names nothing stores an absent element.
struct HyperBinaryTag {
  using Element = hv::HyperBinaryPtr;
  using Object = SliceList<HyperBinaryTag>;
  static constexpr const char* kNameText = "Slice_hv_HyperBinary";
  static constexpr const char* const* kName = &kNameText;
  static Element Store(CallFrame& frame, int64_t handle) {
    return frame.Object<hv::HyperBinary>("value", handle, /*required=*/false);
  }
  static Element Load(CallFrame&, const base::List<Element>& list, size_t i) { return list.Get(i); }
};

// A list of plain vectors stored by value (they share their immutable
// packed buffers). The handle of an element refers to the position in the
// list's storage, so a later set of that position shows through it.
struct SparseSegmentedTag {
  using Element = hv::SparseSegmented;
  using Object = SliceList<SparseSegmentedTag>;
  static constexpr const char* kNameText = "Slice_hv_SparseSegmented";
  static constexpr const char* const* kName = &kNameText;
  static Element Store(CallFrame& frame, int64_t handle) {
    auto vector = frame.Object<hv::SparseSegmented>("value", handle, /*required=*/true);
    return vector ? *vector : Element();
  }
  static std::shared_ptr<ElementRef<SparseSegmentedTag>> Load(CallFrame&,
                                                              const base::List<Element>& list,
                                                              size_t i) {
    return std::make_shared<ElementRef<SparseSegmentedTag>>(
        ElementRef<SparseSegmentedTag>{list, i});
  }
};

// A list of Replacements stored by value (their parts are shared
// references). The handle of an element refers to the replacement in the
// list's storage: the field setters applied to it change the list's element.
struct ReplacementTag {
  using Element = hv::Replacement;
  using Object = SliceList<ReplacementTag>;
  static constexpr const char* kNameText = "Slice_hv_Replacement";
  static constexpr const char* const* kName = &kNameText;
  static Element Store(CallFrame& frame, int64_t handle) {
    auto replacement = frame.Object<hv::Replacement>("value", handle, /*required=*/true);
    return replacement ? *replacement : Element();
  }
  static std::shared_ptr<ElementRef<ReplacementTag>> Load(CallFrame&,
                                                          const base::List<Element>& list,
                                                          size_t i) {
    return std::make_shared<ElementRef<ReplacementTag>>(ElementRef<ReplacementTag>{list, i});
  }
};

// The six list functions of a uniform set, which is itself a list of
// vectors: they change the set in place, without the constructor's checks.
struct UniformSetTag : HyperBinaryTag {
  using Object = hv::UniformSet;
};

inline base::List<hv::HyperBinaryPtr>& ListOf(hv::UniformSet& set) { return set.list(); }

// ---- the six list operations -------------------------------------------

template <typename Tag>
std::shared_ptr<typename Tag::Object> ListNew() {
  return std::make_shared<typename Tag::Object>();
}

template <typename Object>
int ListLen(Object& object) {
  return static_cast<int>(static_cast<int32_t>(ListOf(object).size()));
}

bool CheckIndex(CallFrame& frame, int idx, size_t length);
bool CheckBounds(CallFrame& frame, int st, int ed, size_t capacity);

template <typename Tag, typename Object>
auto ListElem(CallFrame& frame, Object& object, int idx)
    -> decltype(Tag::Load(frame, ListOf(object), 0)) {
  const auto& list = ListOf(object);
  if (!CheckIndex(frame, idx, list.size())) return {};
  return Tag::Load(frame, list, static_cast<size_t>(idx));
}

template <typename Tag>
std::shared_ptr<typename Tag::Object> ListSub(CallFrame& frame,
                                              const base::List<typename Tag::Element>& list, int st,
                                              int ed) {
  if (!CheckBounds(frame, st, ed, list.capacity())) return nullptr;
  auto sub = std::make_shared<typename Tag::Object>();
  ListOf(*sub) = list.Sub(static_cast<size_t>(st), static_cast<size_t>(ed));
  return sub;
}

template <typename Tag, typename Object, typename Value>
void ListSet(CallFrame& frame, Object& object, int idx, Value value) {
  auto& list = ListOf(object);
  if (!CheckIndex(frame, idx, list.size())) return;
  typename Tag::Element element = Tag::Store(frame, value);
  if (!frame.proceed()) return;
  list.Set(static_cast<size_t>(idx), std::move(element));
}

template <typename Tag, typename Object, typename Value>
void ListAppend(CallFrame& frame, Object& object, Value value) {
  typename Tag::Element element = Tag::Store(frame, value);
  if (!frame.proceed()) return;
  ListOf(object).Append(std::move(element));
}

// A list argument of a library operation (or the source of a sub-list): a
// copy of the list's header, sharing its storage. A handle that names
// nothing is the empty list.
template <typename Tag>
base::List<typename Tag::Element> ListArg(CallFrame& frame, const char* param, int64_t handle) {
  auto object = frame.Object<typename Tag::Object>(param, handle, /*required=*/false);
  if (object == nullptr) return {};
  return ListOf(*object);
}

// ---- bytes ---------------------------------------------------------------

// A new byte list holding a copy of a Python bytes object.
std::shared_ptr<SliceList<ByteTag>> BytesToList(CallFrame& frame, PyObject* bytes);
// A new Python bytes object holding a copy of the list's elements.
PyObject* ListToBytes(CallFrame& frame, const base::List<uint8_t>& list);

// ---- kinds -------------------------------------------------------------

}  // namespace ext

namespace ext {

template <typename Tag>
struct KindTraits<SliceList<Tag>> {
  static constexpr const char* kName = *Tag::kName;
};

// A reference to a wire record position views as the record it holds now
// (none while the position is empty).
template <>
struct KindTraits<ElementRef<ProtoRefTag>> {
  static constexpr const char* kName = "HyperBinaryProto element";
  using ElementOf = orvane::api::HyperBinaryProto;
  static std::shared_ptr<void> View(const std::shared_ptr<void>& object, const Kind* target) {
    if (target != KindOf<orvane::api::HyperBinaryProto>()) return nullptr;
    auto ref = std::static_pointer_cast<ElementRef<ProtoRefTag>>(object);
    return ref->list.Get(ref->index);
  }
};

// A reference to a Replacement position views as the record in place.
template <>
struct KindTraits<ElementRef<ReplacementTag>> {
  static constexpr const char* kName = "Replacement element";
  static std::shared_ptr<void> View(const std::shared_ptr<void>& object, const Kind* target) {
    if (target != KindOf<hv::Replacement>()) return nullptr;
    auto ref = std::static_pointer_cast<ElementRef<ReplacementTag>>(object);
    return ref->list.ElementRef(ref->index);
  }
};

// A reference to a plain vector position views as a copy of the vector the
// position holds now, and through it as any of the vector's interfaces.
template <>
struct KindTraits<ElementRef<SparseSegmentedTag>> {
  static constexpr const char* kName = "SparseSegmented element";
  static std::shared_ptr<void> View(const std::shared_ptr<void>& object, const Kind* target) {
    auto ref = std::static_pointer_cast<ElementRef<SparseSegmentedTag>>(object);
    auto vector = std::make_shared<hv::SparseSegmented>(ref->list.Get(ref->index));
    return KindOf<hv::SparseSegmented>()->view(vector, target);
  }
};

}  // namespace ext

#endif  // HV_EXT_BRIDGE_CONTAINERS_H_
