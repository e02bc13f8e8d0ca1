// The frame around every exported C entry of the module.
//
// A CallFrame is made at the start of an entry. It waits for the library's
// load-time initialisation, looks up the receiver and the handle arguments,
// releases the interpreter lock for the functions that run without it, runs
// the library call, converts its result to the entry's C type and, when the
// frame ends, re-takes the interpreter lock and turns a failure into a Python
// exception. This destructor is the one place where errors of the library
// become Python exceptions:
//   - a failed base::Status becomes RuntimeError with the status's text and
//     its numeric code as the attribute `code` (the package's own module
//     raises the package's exception class of the code instead, see
//     SetPackageErrors);
//   - a caller error (a handle naming nothing where an object is needed, an
//     object of the wrong kind, a bad list position) becomes TypeError or
//     IndexError with a message naming the function, the parameter and the
//     handle.
// A receiver that names nothing is not an error: the entry answers the zero
// value of its result type. No C++ exception leaves a frame.
//
// Letting go of the interpreter lock and taking it back costs more than a
// small call's work, and no other thread can use the time: a function that
// runs without the lock keeps it all the same when every object argument is
// light (see Weigh), so that small vectors are measured and combined at the
// speed of a builtin. Anything that may take long (a large model, a
// composite, a learner, a container, no object arguments at all) lets go.
//
// Entries must be called with the interpreter lock held (as every Python C
// API function is); a frame that finds the lock not held (a foreign caller)
// leaves it alone and takes it only to report an error.
//
// Fork: a frame holds the library's fork guard (base/fork_guard.h) until
// just before it re-takes the interpreter lock, so a fork waits for the
// calls in flight to finish their library work.
//
// Exit: a thread whose call is in flight when the interpreter begins to
// finalise never returns into Python; it waits in its frame for the process
// to end, so that daemon threads inside calls do not stop a clean exit.
#ifndef HV_EXT_BRIDGE_CALL_FRAME_H_
#define HV_EXT_BRIDGE_CALL_FRAME_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/fork_guard.h"
#include "base/status.h"
#include "ext/bridge/kind_traits.h"
#include "ext/bridge/registry.h"
#include "hv/core/hyper_binary.h"

#define HV_EXPORT extern "C" __attribute__((visibility("default")))

namespace ext {

// Blocks until the library's load-time initialisation has finished and
// answers its outcome.
const base::Status& WaitForLoad();

// Creates a module (either of the two) once the library has loaded; raises
// ImportError with the reason when loading failed.
PyObject* CreateModule(PyModuleDef* definition);

enum class Gil { kHold, kRelease };

// Whose exceptions a frame raises for a failed status: _hv's (RuntimeError
// with a `code` attribute) or the package's (the class registered for the
// code, called with the text and the code).
enum class Errors { kModule, kPackage };

// Registers the package's exception classes, one per status code (a
// sequence of kNumCodes classes, each callable as cls(text, code)). Called
// with the interpreter lock held; the classes are kept for the process.
// Answers false with a Python exception set when `classes` is unusable.
bool SetPackageErrors(PyObject* classes);

// Result kinds of an entry that are not plain C scalars.
struct Handle {};   // an object: C int64_t, registered under a new handle
struct Text {};     // a string: C char*, newly allocated, freed by the caller
struct Outcome {};  // only a status: C char*, "" on success
struct Nothing {};  // no result: C void

template <typename R>
struct CTypeOf {
  using type = R;
};
template <>
struct CTypeOf<Handle> {
  using type = int64_t;
};
template <>
struct CTypeOf<Text> {
  using type = char*;
};
template <>
struct CTypeOf<Outcome> {
  using type = char*;
};
template <>
struct CTypeOf<Nothing> {
  using type = void;
};

// A newly allocated copy of text, for the C entries' text results.
char* NewText(const std::string& text);

class CallFrame {
 public:
  CallFrame(const char* function, Gil gil, Errors errors = Errors::kModule);
  // May let a forced unwind through (a thread that CPython ends while it
  // re-takes the interpreter lock at exit); it throws nothing else.
  ~CallFrame() noexcept(false);
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;

  const char* function() const { return function_; }
  // False once the receiver was not found or an error is pending: the
  // entry then answers its zero result without calling the library.
  bool proceed() const { return !stopped_; }

  // Reports a failed library operation (RuntimeError with its text).
  void Fail(const base::Status& status);
  // Reports a caller error with a Python exception type (TypeError,
  // IndexError, ValueError, MemoryError).
  void CallerError(PyObject* type, std::string message);

  // The receiver `_handle` (or `handle`) viewed as T. A handle that names
  // nothing stops the call quietly; one of another kind is a caller error.
  template <typename T>
  std::shared_ptr<T> Receiver(const char* param, int64_t handle) {
    if (stopped_) return nullptr;
    Registered found;
    if (auto part = Registry().LookupPart<T>(handle, registry_lock_, &found)) {
      Weigh(part.get());
      return part;
    }
    if (found.object == nullptr) {
      stopped_ = true;
      return nullptr;
    }
    std::shared_ptr<T> typed = ViewAs<T>(found.object, found.kind);
    if (typed == nullptr) WrongKind(param, handle, found.kind, KindOf<T>());
    Weigh(typed.get());
    return typed;
  }

  // An object argument viewed as T. A handle that names nothing is an
  // absent object: a caller error when `required`, else null.
  template <typename T>
  std::shared_ptr<T> Object(const char* param, int64_t handle, bool required) {
    if (stopped_) return nullptr;
    Registered found;
    if (auto part = Registry().LookupPart<T>(handle, registry_lock_, &found)) {
      Weigh(part.get());
      return part;
    }
    if (found.object == nullptr) {
      if (required) Missing(param, handle, KindOf<T>());
      return nullptr;
    }
    std::shared_ptr<T> typed = ViewAs<T>(found.object, found.kind);
    if (typed == nullptr && !IsEmptyReference(found, KindOf<T>())) {
      WrongKind(param, handle, found.kind, KindOf<T>());
    } else if (typed == nullptr && required) {
      Missing(param, handle, KindOf<T>());
    }
    Weigh(typed.get());
    return typed;
  }

  // Counts an object argument toward the decision to let go of the
  // interpreter lock in Invoke. Light are: vectors kept in place that are
  // made of no other vectors, while all of them together have at most
  // kLightSegments segments, and small values (names, seeds). Everything
  // else is heavy, and so is a call that weighed nothing. Receiver and
  // Object weigh what they find.
  void Weigh(const hv::HyperBinary& vector);
  template <typename T>
  void Weigh(const T* object) {
    if (object == nullptr) return;
    if constexpr (std::is_base_of_v<hv::HyperBinary, T>) {
      Weigh(static_cast<const hv::HyperBinary&>(*object));
    } else if constexpr (IsSmallValue<T>::value) {
      weighed_ = true;
    } else {
      weighed_ = heavy_ = true;
    }
  }
  static constexpr int64_t kLightSegments = 4096;

  // A call context argument; a handle that names nothing is no context.
  base::ContextPtr Context(const char* param, int64_t handle);

  // Runs the library call with the looked-up arguments and converts its
  // result to the entry's C type R (a scalar type, or one of the result
  // kinds above). Answers the zero result when the frame has stopped or
  // the call failed.
  template <typename R, typename Fn, typename... Args>
  typename CTypeOf<R>::type Invoke(Fn&& fn, Args&... args) {
    using C = typename CTypeOf<R>::type;
    if (registry_lock_.owns_lock()) registry_lock_.unlock();
    if (stopped_) return Zero<R>();
    if (gil_ == Gil::kRelease && (heavy_ || !weighed_)) LetGoOfInterpreter();
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<Fn, Args&...>>) {
        fn(args...);
        if constexpr (std::is_same_v<R, Outcome>) {
          return NewText("");
        } else {
          static_assert(std::is_void_v<C>, "a call without result needs a None result");
          return;
        }
      } else {
        return Convert<R>(fn(args...));
      }
    } catch (const std::bad_alloc&) {
      CallerError(PyExc_MemoryError, std::string(function_) + ": out of memory");
    } catch (const std::exception& e) {
      Fail(HV_INTERNAL("%s: %s", function_, e.what()));
    } catch (...) {
      Fail(HV_INTERNAL("%s: unexpected failure", function_));
    }
    return Zero<R>();
  }

  // The zero result of a result kind.
  template <typename R>
  typename CTypeOf<R>::type Zero() {
    if constexpr (std::is_same_v<R, Handle>) {
      return kNoObject;
    } else if constexpr (std::is_same_v<R, Text> || std::is_same_v<R, Outcome>) {
      return NewText("");
    } else if constexpr (std::is_same_v<R, Nothing>) {
      return;
    } else {
      return R{};
    }
  }

 private:
  template <typename R, typename V>
  typename CTypeOf<R>::type Convert(V&& value);

  void Missing(const char* param, int64_t handle, const Kind* wanted);
  void WrongKind(const char* param, int64_t handle, const Kind* found, const Kind* wanted);
  static bool IsEmptyReference(const Registered& found, const Kind* wanted);
  // Releases the interpreter lock until the frame ends, unless this thread
  // does not hold it or the interpreter finalises.
  void LetGoOfInterpreter();
  // The handle registry, locked for reading from the first lookup of the
  // frame's arguments until the library call (or the frame's end).
  const HandleRegistry& Registry() {
    if (!registry_lock_.owns_lock()) registry_lock_ = HandleRegistry::Instance().LockForReading();
    return HandleRegistry::Instance();
  }

  // Held from the start of the frame until it re-takes the interpreter
  // lock: a fork waits for the call, and never copies it half done.
  base::ForkGuard fork_guard_;
  HandleRegistry::ReadLock registry_lock_;
  const char* function_;
  Gil gil_;
  bool weighed_ = false;  // an object argument was weighed
  bool heavy_ = false;    // and one was heavy
  int64_t segments_ = 0;  // of the vectors weighed
  bool held_gil_ = false;
  PyThreadState* saved_ = nullptr;
  bool stopped_ = false;
  Errors errors_;
  PyObject* error_type_ = nullptr;
  std::string error_message_;
  int error_code_ = -1;  // the status code of a failed status, else -1
};

// ---- result conversion -------------------------------------------------

template <typename T>
struct IsStatusOr : std::false_type {};
template <typename T>
struct IsStatusOr<base::StatusOr<T>> : std::true_type {};
template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T>
struct IsUniquePtr : std::false_type {};
template <typename T, typename D>
struct IsUniquePtr<std::unique_ptr<T, D>> : std::true_type {};

template <typename R, typename V>
typename CTypeOf<R>::type CallFrame::Convert(V&& value) {
  using Value = std::decay_t<V>;
  if constexpr (IsStatusOr<Value>::value) {
    if (!value.ok()) {
      Fail(value.status());
      return Zero<R>();
    }
    return Convert<R>(std::move(value).value());
  } else if constexpr (std::is_same_v<Value, base::Status>) {
    static_assert(std::is_same_v<R, Outcome> || std::is_same_v<R, Nothing>,
                  "a bare status answers a status text or nothing");
    if (!value.ok()) Fail(value);
    if constexpr (std::is_same_v<R, Outcome>) return NewText("");
  } else if constexpr (std::is_same_v<R, Handle>) {
    if constexpr (IsSharedPtr<Value>::value) {
      return HandleRegistry::Instance().Register(std::forward<V>(value));
    } else if constexpr (IsUniquePtr<Value>::value) {
      using Object = typename Value::element_type;
      return HandleRegistry::Instance().Register(std::shared_ptr<Object>(std::move(value)));
    } else {
      // A record answered by value is copied into a new object.
      return HandleRegistry::Instance().Register(std::make_shared<Value>(std::forward<V>(value)));
    }
  } else if constexpr (std::is_same_v<R, Text>) {
    return NewText(value);
  } else {
    return static_cast<R>(value);
  }
}

}  // namespace ext

#endif  // HV_EXT_BRIDGE_CALL_FRAME_H_
