#include "ext/call_frame.h"

#include <thread>

#include "ext/kinds.h"
#include "hv/registrar.h"

namespace ext {

namespace {

// The load-time initialisation starts on a thread of its own as soon as the
// shared object is loaded, so that it overlaps with the interpreter's work
// of importing the module. Every entry waits for it through WaitForLoad();
// InitLibrary() runs at most once and lets every other caller wait for it,
// so an entry that comes first simply finishes the work itself.
__attribute__((constructor)) void StartLoad() {
  try {
    std::thread([] { (void)hv::InitLibrary(); }).detach();
  } catch (...) {
    // No thread could be started: the first entry runs the initialisation.
  }
}

}  // namespace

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

char* NewText(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

CallFrame::CallFrame(const char* function, Gil gil) : function_(function) {
  const base::Status& load = WaitForLoad();
  if (!load.ok()) {
    stopped_ = true;
    error_type_ = PyExc_RuntimeError;
    error_message_ = load.Text();
  }
  if (gil == Gil::kRelease && PyGILState_Check()) {
    held_gil_ = true;
    saved_ = PyEval_SaveThread();
  }
}

CallFrame::~CallFrame() {
  if (saved_ != nullptr) PyEval_RestoreThread(saved_);
  if (error_type_ == nullptr) return;
  if (PyGILState_Check()) {
    PyErr_SetString(error_type_, error_message_.c_str());
  } else {
    PyGILState_STATE state = PyGILState_Ensure();
    PyErr_SetString(error_type_, error_message_.c_str());
    PyGILState_Release(state);
  }
}

void CallFrame::Fail(const base::Status& status) {
  if (status.ok() || error_type_ != nullptr) return;
  stopped_ = true;
  error_type_ = PyExc_RuntimeError;
  error_message_ = status.Text();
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
                                   std::to_string(handle) + " is a " + found->name +
                                   ", not a " + wanted->name);
}

bool CallFrame::IsEmptyReference(const Registered& found, const Kind* wanted) {
  return found.kind != nullptr && found.kind->element_of == wanted;
}

}  // namespace ext
