// Building blocks of the text forms.
//
// Every 64-bit value shown (a hash, a domain id, a pod seed) follows the
// options: full ("H0x0123456789abcdef"), omitted, or short by default
// ("H0x..cdef", the low 16 bits). Domains and pods show their name, word or
// prewired label before their numbers.
#ifndef HV_REPR_H_
#define HV_REPR_H_

#include <cstdint>
#include <string>

#include "hv/hyper_binary.h"

namespace hv {

// Fixed marks of the text forms.
inline constexpr const char kMarkHash[] = "H";
inline constexpr const char kMarkLearnerHash[] = "\U0001F4DD";  // 📝
inline constexpr const char kMarkDomainName[] = "\U0001F517";   // 🔗
inline constexpr const char kMarkDomainId[] = "\U0001F310";     // 🌐
inline constexpr const char kMarkPrewired[] = "\U0001F340";     // 🍀
inline constexpr const char kMarkWord[] = "\U0001F331";         // 🌱
inline constexpr const char kMarkSeed[] = "\U0001FADB";         // 🫛
inline constexpr const char kMarkExponent[] = "\U0001F4AA";     // 💪
inline constexpr const char kMarkStartText[] = "\U0001F3C1";    // 🏁

// Appends mark and v as the options say; returns true iff it wrote.
bool AppendValue(std::string& out, ReprOptions opts, const char* mark, uint64_t v);

// printf into a string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace hv

#endif  // HV_REPR_H_
