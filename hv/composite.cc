#include "hv/composite.h"

#include <string>

#include "hv/repr.h"

namespace hv {

void AppendExponent(std::string& out, int32_t exponent) {
  if (exponent == 0 || exponent == 1) return;
  out += kMarkExponent;
  out += std::to_string(exponent);
}

}  // namespace hv
