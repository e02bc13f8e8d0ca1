#include "ext/bridge/call_frame.h"

#include <chrono>
#include <thread>

#include "ext/bridge/registered_kinds.h"
#include "hv/core/library_init.h"

namespace ext {

namespace {

// The load-time initialisation starts on a thread of its own as soon as the
// shared object is loaded, so that it overlaps with the interpreter's work
// of importing the module. Every entry waits for it through WaitForLoad();
// InitLibrary() runs at most once and lets every other caller wait for it,
// so an entry that comes first simply finishes the work itself.
__attribute__((constructor)) void StartLoad() {
  try {
    std::thread([] {
      base::ForkGuard hold;
      (void)hv::InitLibrary();
    }).detach();
  } catch (...) {
    // No thread could be started: the first entry runs the initialisation.
  }
}

// Whether the interpreter has begun to finalise. From then on CPython ends
// every thread but the finalising one that tries to take the interpreter
// lock (PyThread_exit_thread: a forced unwind of the thread's stack).
bool InterpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// A thread that may not re-take the interpreter lock waits here for the
// process to end. Returning into Python is impossible (the lock is gone for
// good), and letting CPython end the thread unwinds it through frames that
// are not written for a forced unwind; waiting costs nothing, and exit()
// ends the thread with the process.
[[noreturn]] void ParkUntilExit() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The package's exception classes by status code; set once, never freed.
PyObject* package_errors[base::kNumCodes] = {};

// Sets the pending Python exception of a failed frame: `type` with the
// text, or for a status (code >= 0) the exception carrying its code.
void Raise(PyObject* type, const std::string& text, int code, Errors errors) {
  PyObject* message =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (message == nullptr) return;
  PyObject* exception = nullptr;
  if (code < 0) {
    exception = PyObject_CallOneArg(type, message);
  } else if (errors == Errors::kPackage && code < static_cast<int>(base::kNumCodes) &&
             package_errors[code] != nullptr) {
    exception = PyObject_CallFunction(package_errors[code], "Oi", message, code);
  } else {
    exception = PyObject_CallOneArg(type, message);
    PyObject* number = exception != nullptr ? PyLong_FromLong(code) : nullptr;
    if (number == nullptr || PyObject_SetAttrString(exception, "code", number) < 0) {
      Py_CLEAR(exception);
    }
    Py_XDECREF(number);
  }
  Py_DECREF(message);
  if (exception == nullptr) return;  // the failure to build it is pending instead
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
  Py_DECREF(exception);
}

}  // namespace

bool SetPackageErrors(PyObject* classes) {
  PyObject* items = PySequence_Fast(classes, "the error classes must be a sequence");
  if (items == nullptr) return false;
  if (PySequence_Fast_GET_SIZE(items) != static_cast<Py_ssize_t>(base::kNumCodes)) {
    PyErr_Format(PyExc_ValueError, "expected %d error classes, got %zd",
                 static_cast<int>(base::kNumCodes), PySequence_Fast_GET_SIZE(items));
    Py_DECREF(items);
    return false;
  }
  for (uint32_t code = 0; code < base::kNumCodes; ++code) {
    PyObject* cls = PySequence_Fast_GET_ITEM(items, code);
    if (!PyCallable_Check(cls)) {
      PyErr_Format(PyExc_TypeError, "error class %u is not callable", code);
      Py_DECREF(items);
      return false;
    }
  }
  for (uint32_t code = 0; code < base::kNumCodes; ++code) {
    PyObject* cls = PySequence_Fast_GET_ITEM(items, code);
    Py_INCREF(cls);
    Py_XSETREF(package_errors[code], cls);
  }
  Py_DECREF(items);
  return true;
}

const base::Status& WaitForLoad() {
  static thread_local bool done = false;
  static base::Status* status = nullptr;
  if (!done) {
    base::Status result = hv::InitLibrary();
    static std::once_flag once;
    std::call_once(once, [&] { status = new base::Status(result); });
    done = true;
  }
  return *status;
}

PyObject* CreateModule(PyModuleDef* definition) {
  const base::Status& load = WaitForLoad();
  if (!load.ok()) {
    PyErr_SetString(PyExc_ImportError, load.Text().c_str());
    return nullptr;
  }
  return PyModule_Create2(definition, 1013);
}

char* NewText(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

CallFrame::CallFrame(const char* function, Gil gil, Errors errors)
    : function_(function), gil_(gil), errors_(errors) {
  const base::Status& load = WaitForLoad();
  if (!load.ok()) {
    stopped_ = true;
    error_type_ = PyExc_RuntimeError;
    error_message_ = load.Text();
    error_code_ = static_cast<int>(load.code());
  }
}

// A call made while the interpreter finalises comes from the finalising
// thread itself (every other thread is stopped at the lock by then); it
// keeps the lock, so that its frame never has to re-take it.
void CallFrame::LetGoOfInterpreter() {
  if (saved_ != nullptr || !PyGILState_Check() || InterpreterFinalizing()) return;
  held_gil_ = true;
  saved_ = PyEval_SaveThread();
}

void CallFrame::Weigh(const hv::HyperBinary& vector) {
  weighed_ = true;
  if (heavy_) return;
  segments_ += vector.Cardinality();
  heavy_ = vector.StoredCore() == nullptr || vector.Depth() != 0 || segments_ > kLightSegments;
}

// Re-taking the interpreter lock at the end of a call is where a daemon
// thread meets the interpreter's exit. A frame that let go of the lock did
// so before finalisation began, so it belongs to a thread other than the
// finalising one; if finalisation has begun meanwhile, it parks instead of
// re-taking the lock. Finalisation can still begin while the thread waits
// inside PyEval_RestoreThread; CPython then ends the thread with a forced
// unwind, which is why this destructor is noexcept(false): the unwind passes
// through it (and the entry above it, which holds no lock) instead of
// meeting an implicit noexcept and terminating the process.
CallFrame::~CallFrame() noexcept(false) {
  // The library work is done; a fork waiting for it must not also wait for
  // this thread to get the interpreter lock, which the forking thread holds.
  // No library lock may outlive the guard.
  if (registry_lock_.owns_lock()) registry_lock_.unlock();
  fork_guard_.Release();
  if (saved_ != nullptr) {
    if (InterpreterFinalizing()) ParkUntilExit();
    PyEval_RestoreThread(saved_);
  }
  if (error_type_ == nullptr) return;
  if (PyGILState_Check()) {
    Raise(error_type_, error_message_, error_code_, errors_);
  } else if (InterpreterFinalizing()) {
    // A foreign thread: the error has nowhere to go once the interpreter
    // finalises, and PyGILState_Ensure would end the thread.
    return;
  } else {
    PyGILState_STATE state = PyGILState_Ensure();
    Raise(error_type_, error_message_, error_code_, errors_);
    PyGILState_Release(state);
  }
}

void CallFrame::Fail(const base::Status& status) {
  if (status.ok() || error_type_ != nullptr) return;
  stopped_ = true;
  error_type_ = PyExc_RuntimeError;
  error_message_ = status.Text();
  error_code_ = static_cast<int>(status.code());
}

void CallFrame::CallerError(PyObject* type, std::string message) {
  stopped_ = true;
  if (error_type_ != nullptr) return;
  error_type_ = type;
  error_message_ = std::move(message);
}

base::ContextPtr CallFrame::Context(const char* param, int64_t handle) {
  return Object<base::Context>(param, handle, /*required=*/false);
}

void CallFrame::Missing(const char* param, int64_t handle, const Kind* wanted) {
  CallerError(PyExc_TypeError, std::string(function_) + ": " + param + ": handle " +
                                   std::to_string(handle) + " names no object (expected a " +
                                   wanted->name + ")");
}

void CallFrame::WrongKind(const char* param, int64_t handle, const Kind* found,
                          const Kind* wanted) {
  CallerError(PyExc_TypeError, std::string(function_) + ": " + param + ": handle " +
                                   std::to_string(handle) + " is a " + found->name + ", not a " +
                                   wanted->name);
}

bool CallFrame::IsEmptyReference(const Registered& found, const Kind* wanted) {
  return found.kind != nullptr && found.kind->element_of == wanted;
}

}  // namespace ext
