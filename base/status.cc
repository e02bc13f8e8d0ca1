#include "base/status.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace base {

namespace {
const char* const kCodeNames[] = {
    "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated",
};
}  // namespace

static_assert(sizeof(kCodeNames) / sizeof(kCodeNames[0]) == kNumCodes);

std::string CodeName(uint32_t code) {
  if (code < sizeof(kCodeNames) / sizeof(kCodeNames[0])) return kCodeNames[code];
  return "Code(" + std::to_string(code) + ")";
}

std::string Status::Text() const {
  if (ok()) return "";
  if (foreign_) return message_;
  return message_ + ": " + CodeName(code_);
}

// The messages use %d, %s, %f (six decimals) and %016x-style hexadecimal,
// all of which printf renders exactly as the error texts require. Model
// names (%v in the error tables) are passed as %s.
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (size > 0) {
    std::vector<char> buffer(static_cast<size_t>(size) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    out.assign(buffer.data(), static_cast<size_t>(size));
  }
  va_end(args);
  return out;
}

std::string FormatBytes(int64_t bytes) {
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes);
  int unit = -1;
  while (value >= 1024.0 && unit < 5) {
    value /= 1024.0;
    ++unit;
  }
  return Format("%.1f %s", value, kUnits[unit]);
}

}  // namespace base
