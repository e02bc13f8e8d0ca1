// Error values of the library.
//
// Every failing operation reports a Status: one of the canonical gRPC status
// codes and a short message. A Status is a value; functions return it (or a
// StatusOr<T>) and callers must look at it. The Python module turns a failed
// Status into an exception in exactly one place (ext/bridge/call_frame.h).
//
// The text of an error, which is what reaches Python, is the message, ": "
// and the code's name, for example "nil payload?: FailedPrecondition".
#ifndef HV_BASE_STATUS_H_
#define HV_BASE_STATUS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace base {

// The canonical status codes with their standard numbering.
enum class Code : uint32_t {
  kOk = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// The number of canonical codes (0 to kNumCodes - 1).
inline constexpr uint32_t kNumCodes = 17;

// Returns the name of a status code ("FailedPrecondition"), or "Code(17)"
// for a number outside the table.
std::string CodeName(uint32_t code);
inline std::string CodeName(Code code) { return CodeName(static_cast<uint32_t>(code)); }

// Where an error value was made; kept for diagnostics, never part of the text.
struct CallSite {
  const char* file = "";
  int line = 0;
};

class [[nodiscard]] Status {
 public:
  // The OK status.
  Status() = default;
  Status(Code code, std::string message, CallSite site = {})
      : code_(code), message_(std::move(message)), site_(site) {}
  // An error of another component (the record decoder, a validator) whose
  // text is its own: Text() is the message alone. Its code is Unknown.
  static Status Foreign(std::string text) {
    Status status(Code::kUnknown, std::move(text));
    status.foreign_ = true;
    return status;
  }

  bool ok() const { return code_ == Code::kOk; }
  base::Code code() const { return code_; }
  const std::string& message() const { return message_; }
  const CallSite& site() const { return site_; }
  // "message: CodeName"; empty for OK.
  std::string Text() const;
  // Marks a status as deliberately not inspected.
  void IgnoreError() const {}

  friend bool operator==(const Status& a, const Status& b) {
    return a.code_ == b.code_ && a.message_ == b.message_;
  }

 private:
  base::Code code_ = Code::kOk;
  std::string message_;
  CallSite site_;
  bool foreign_ = false;
};

inline Status OkStatus() { return Status(); }

// printf-style formatting of error messages (see base/status.cc for the
// placeholders the library uses).
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A size for a message: "300 bytes", "512.0 KiB", "1.9 GiB".
std::string FormatBytes(int64_t bytes);

// Builds an error value at the caller's site.
#define HV_ERROR(code, ...) \
  ::base::Status((code), ::base::Format(__VA_ARGS__), ::base::CallSite{__FILE__, __LINE__})
#define HV_FAILED_PRECONDITION(...) HV_ERROR(::base::Code::kFailedPrecondition, __VA_ARGS__)
#define HV_INVALID_ARGUMENT(...) HV_ERROR(::base::Code::kInvalidArgument, __VA_ARGS__)
#define HV_OUT_OF_RANGE(...) HV_ERROR(::base::Code::kOutOfRange, __VA_ARGS__)
#define HV_INTERNAL(...) HV_ERROR(::base::Code::kInternal, __VA_ARGS__)
#define HV_RESOURCE_EXHAUSTED(...) HV_ERROR(::base::Code::kResourceExhausted, __VA_ARGS__)

// Either a value or a failed Status.
template <typename T>
class [[nodiscard]] StatusOr {
 public:
  StatusOr(T value) : value_(std::move(value)) {}         // NOLINT: implicit by design
  StatusOr(Status status) : status_(std::move(status)) {  // NOLINT
    if (status_.ok()) status_ = HV_INTERNAL("StatusOr made from an OK status");
  }

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  // Only valid when ok().
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T& operator*() const& { return *value_; }
  T& operator*() & { return *value_; }
  const T* operator->() const { return &*value_; }
  T* operator->() { return &*value_; }

 private:
  Status status_;
  std::optional<T> value_;
};

}  // namespace base

// Returns early with the status of `expr` when it failed.
#define HV_RETURN_IF_ERROR(expr)             \
  do {                                       \
    ::base::Status hv_status_ = (expr);      \
    if (!hv_status_.ok()) return hv_status_; \
  } while (0)

#define HV_CONCAT_INNER(a, b) a##b
#define HV_CONCAT(a, b) HV_CONCAT_INNER(a, b)
// Declares `lhs` from the value of a StatusOr, or returns its status.
#define HV_ASSIGN_OR_RETURN(lhs, expr) \
  HV_ASSIGN_OR_RETURN_IMPL(HV_CONCAT(hv_statusor_, __LINE__), lhs, expr)
#define HV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp.ok()) return tmp.status();            \
  lhs = std::move(tmp).value()

#endif  // HV_BASE_STATUS_H_
