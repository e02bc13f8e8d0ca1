#include "hv/repr.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace hv {

bool AppendValue(std::string& out, ReprOptions opts, const char* mark, uint64_t v) {
  char buffer[32];
  if (opts & kReprFullValues) {
    std::snprintf(buffer, sizeof buffer, "0x%016" PRIx64, v);
  } else if (opts & kReprOmitValues) {
    return false;
  } else {
    std::snprintf(buffer, sizeof buffer, "0x..%04" PRIx64, v & 0xffff);
  }
  out += mark;
  out += buffer;
  return true;
}

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char small[128];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string out;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

}  // namespace hv
