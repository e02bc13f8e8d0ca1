// Building blocks of the text forms.
//
// Every 64-bit value shown (a hash, a domain id, a pod seed) follows the
// options: full ("H0x0123456789abcdef"), omitted, or short by default
// ("H0x..cdef", the low 16 bits). Domains and pods show their name, word or
// prewired label before their numbers.
#ifndef HV_REPR_H_
#define HV_REPR_H_

#include <cstdint>
#include <functional>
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

// The most a text form shows before it elides the rest: 64 KiB of text.
inline constexpr size_t kMaxReprBytes = size_t{64} << 10;

// The text forms of composites show their parts, and parts are shared: `x =
// x * x` thirty times is thirty objects but 2^30 uses of the first. A text
// form is therefore one walk (the outermost composite's text form on this
// thread, and all it shows) in which
//   - a composite part shown before appears again as its kind symbol and
//     "…" ("🪢…"), and
//   - once the parts shown add up to kMaxReprBytes of text, the remaining
//     parts appear as "…",
// so a text form costs time and space in proportion to the distinct
// objects it shows, and at most about kMaxReprBytes. A tree without shared
// parts and below the limit shows as it always has.
//
// Every composite's Repr opens a ReprWalk; the first one on a thread runs
// the walk, the ones nested in it join it.
class ReprWalk {
 public:
  ReprWalk();
  ~ReprWalk();
  ReprWalk(const ReprWalk&) = delete;
  ReprWalk& operator=(const ReprWalk&) = delete;

 private:
  bool outermost_;
};

// True once the walk on this thread has shown kMaxReprBytes, or `out` (the
// text a composite is writing) has grown to it: the composite then ends its
// list of parts with "…" instead of showing the rest.
bool ReprFull(const std::string& out);

// The first step of a composite's text form: for a deep composite on a
// thread whose stack is not a deep one, runs `show` (the text form itself)
// on a deep stack, puts its text in `out` and answers true; otherwise
// answers false and the text form goes on where it is.
bool ShowOnDeepStack(int32_t depth, const std::function<std::string()>& show, std::string* out);

// The text of a part inside a composite's text form: "absent" for a null
// part, else part->Repr(opts), or the elisions of ReprWalk.
std::string PartRepr(const HyperBinary* part, ReprOptions opts);
// The same with the part's short text form, part->String().
std::string PartString(const HyperBinary* part);

}  // namespace hv

#endif  // HV_REPR_H_
