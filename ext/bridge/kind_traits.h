// Run-time kinds of the objects that live in the handle registry.
//
// The registry holds every object as a shared_ptr<void> plus its Kind. A
// Kind knows how to view its objects as another kind: as one of the
// interfaces the object implements (a Sparkle viewed as a HyperBinary), as its
// first base part (a Set viewed as the SparseSegmented core it is built on),
// or, for element references into list storage, as the element's current
// value. KindOf<T>() gives the one Kind of a C++ type.
//
// A type becomes registrable by specialising KindTraits<T> (see ext/bridge/registered_kinds.h):
//   template <> struct KindTraits<hv::Seed128> {
//     static constexpr const char* kName = "Seed128";
//   };
// Optional members: `using Interfaces = TypeList<...>;` (polymorphic bases the
// object can be viewed as), and, for kinds built on a first base part,
// `using FirstBase = B; static std::shared_ptr<B> FirstBasePart(const
// std::shared_ptr<T>&);` (the part, which may be a copy), and
// `static std::shared_ptr<void> ExtraView(const std::shared_ptr<T>&, const
// Kind*)` for any other view. A kind that refers to
// a position of list storage declares `using ElementOf = E;` and a
// `static std::shared_ptr<void> View(const std::shared_ptr<void>&, const Kind*)`.
#ifndef HV_EXT_BRIDGE_KIND_TRAITS_H_
#define HV_EXT_BRIDGE_KIND_TRAITS_H_

#include <memory>
#include <type_traits>

namespace ext {

struct Kind {
  const char* name;
  // Returns `object` (of this kind) viewed as `target`, or null when it
  // cannot be. The result shares ownership of `object`.
  std::shared_ptr<void> (*view)(const std::shared_ptr<void>& object, const Kind* target);
  // The same view when it is a part of the object itself (the object as its
  // own kind, or as an interface it implements): a pointer into `object`,
  // valid as long as the object is. Null when the view needs more (a new
  // object, or the value of a list position); `view` then decides.
  void* (*part_view)(void* object, const Kind* target);
  // For a reference to a position of list storage: the kind that the
  // position holds. Its view answers null while the position is empty, which
  // then stands for an absent object rather than a wrong kind.
  const Kind* element_of = nullptr;
};

template <typename... Ts>
struct TypeList {};

template <typename T>
struct KindTraits;  // specialised per registrable type

// Kinds whose objects are small values (names, seeds): a call on them alone
// is quick (see CallFrame::Weigh). Specialised next to their KindTraits.
template <typename T>
struct IsSmallValue : std::false_type {};

template <typename T>
const Kind* KindOf();

namespace internal {

template <typename T, typename = void>
struct InterfacesOf {
  using type = TypeList<>;
};
template <typename T>
struct InterfacesOf<T, std::void_t<typename KindTraits<T>::Interfaces>> {
  using type = typename KindTraits<T>::Interfaces;
};

template <typename T, typename = void>
struct HasFirstBase : std::false_type {};
template <typename T>
struct HasFirstBase<T, std::void_t<typename KindTraits<T>::FirstBase>> : std::true_type {};

template <typename T, typename = void>
struct HasCustomView : std::false_type {};
template <typename T>
struct HasCustomView<T, std::void_t<decltype(&KindTraits<T>::View)>> : std::true_type {};

template <typename T, typename = void>
struct HasExtraView : std::false_type {};
template <typename T>
struct HasExtraView<T, std::void_t<decltype(&KindTraits<T>::ExtraView)>> : std::true_type {};

template <typename T, typename... Is>
std::shared_ptr<void> ViewAsInterface([[maybe_unused]] const std::shared_ptr<T>& typed,
                                      [[maybe_unused]] const Kind* target, TypeList<Is...>) {
  std::shared_ptr<void> out;
  ((out == nullptr && target == KindOf<Is>()
        ? (out = std::shared_ptr<void>(std::static_pointer_cast<Is>(typed)), 0)
        : 0),
   ...);
  return out;
}

template <typename T>
std::shared_ptr<void> View(const std::shared_ptr<void>& object, const Kind* target) {
  if (target == KindOf<T>()) return object;
  if constexpr (HasCustomView<T>::value) {
    return KindTraits<T>::View(object, target);
  } else {
    auto typed = std::static_pointer_cast<T>(object);
    std::shared_ptr<void> out = ViewAsInterface(typed, target, typename InterfacesOf<T>::type{});
    if (out != nullptr) return out;
    if constexpr (HasExtraView<T>::value) {
      out = KindTraits<T>::ExtraView(typed, target);
      if (out != nullptr) return out;
    }
    if constexpr (HasFirstBase<T>::value) {
      using Base = typename KindTraits<T>::FirstBase;
      std::shared_ptr<void> base = KindTraits<T>::FirstBasePart(typed);
      return View<Base>(base, target);
    }
    return nullptr;
  }
}

template <typename T, typename... Is>
void* PartViewAsInterface([[maybe_unused]] T* typed, [[maybe_unused]] const Kind* target,
                          TypeList<Is...>) {
  void* out = nullptr;
  ((out == nullptr && target == KindOf<Is>()
        ? (out = static_cast<void*>(static_cast<Is*>(typed)), 0)
        : 0),
   ...);
  return out;
}

// The views of View<T> that need no shared state of their own, in the same
// order: its own kind first, then the interfaces.
template <typename T>
void* PartView(void* object, const Kind* target) {
  if (target == KindOf<T>()) return object;
  if constexpr (HasCustomView<T>::value) {
    return nullptr;
  } else {
    return PartViewAsInterface(static_cast<T*>(object), target, typename InterfacesOf<T>::type{});
  }
}

}  // namespace internal

template <typename T, typename = void>
struct ElementKindOf {
  static const Kind* Get() { return nullptr; }
};
template <typename T>
struct ElementKindOf<T, std::void_t<typename KindTraits<T>::ElementOf>> {
  static const Kind* Get() { return KindOf<typename KindTraits<T>::ElementOf>(); }
};

template <typename T>
const Kind* KindOf() {
  static const Kind kind{KindTraits<T>::kName, &internal::View<T>, &internal::PartView<T>,
                         ElementKindOf<T>::Get()};
  return &kind;
}

// For kinds whose objects are handed around through an interface pointer
// (a HyperBinary that is really a Sparkle): the concrete object and kind.
template <typename T, typename = void>
struct HasConcrete : std::false_type {};
template <typename T>
struct HasConcrete<T, std::void_t<decltype(&KindTraits<T>::Concrete)>> : std::true_type {};

// Returns object viewed as T, or null.
template <typename T>
std::shared_ptr<T> ViewAs(const std::shared_ptr<void>& object, const Kind* kind) {
  if (object == nullptr || kind == nullptr) return nullptr;
  std::shared_ptr<void> viewed = kind->view(object, KindOf<T>());
  return std::static_pointer_cast<T>(viewed);
}

}  // namespace ext

#endif  // HV_EXT_BRIDGE_KIND_TRAITS_H_
