// Building blocks of the text forms.
//
// Every 64-bit value shown (a hash, a domain id, a pod seed) follows the
// options: full ("H0x0123456789abcdef"), omitted, or short by default
// ("H0x..cdef", the low 16 bits). Domains and pods show their name, word or
// prewired label before their numbers.
#ifndef HV_RECORDS_TEXT_FORM_H_
#define HV_RECORDS_TEXT_FORM_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "hv/core/hyper_binary.h"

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

// The most a text form shows in full: 64 KiB of text.
inline constexpr size_t kMaxReprBytes = size_t{64} << 10;

// The text forms of composites show their parts, and parts are shared: `x =
// x * x` thirty times is thirty objects but 2^30 uses of the first. A text
// form is therefore written as one walk (the outermost composite's text form
// on this thread, and all it shows) in two passes:
//   1. measure: the size of the full text, each distinct part measured once
//      (sizes past kMaxReprBytes all count as just past it), so that it
//      costs time in proportion to the distinct parts, however often they
//      are used;
//   2. write: the full text if it is at most kMaxReprBytes long (byte for
//      byte what showing every part in full gives, repeated parts too);
//      otherwise a bounded text in which
//        - a composite part shown before appears again as its kind symbol
//          and "…" ("🪢…"), and
//        - once the parts shown add up to kMaxReprBytes of text, the
//          remaining parts appear as "…",
//      so that it costs at most about kMaxReprBytes.
//
// Every composite's Repr (and every text form that shows parts) begins with
// ShowOnDeepStack, which runs both passes for the outermost one, then opens
// a ReprWalk and shows its parts with PartRepr or PartString, asking
// ReprFull before each. The parts of a composite never change (it keeps a
// copy of a learner), so both passes see the same text; a collection's
// learner members may be trained between them, which moves a few bytes per
// member, and ReprFull stops even that text at twice kMaxReprBytes.
namespace repr_internal {
struct WalkState;
}  // namespace repr_internal

// A composite's Repr keeps one while it shows its parts. Inside a walk it
// does nothing; a text form that did not begin with ShowOnDeepStack starts a
// walk of its own here, which writes the bounded text at once.
class ReprWalk {
 public:
  ReprWalk();
  ~ReprWalk();
  ReprWalk(const ReprWalk&) = delete;
  ReprWalk& operator=(const ReprWalk&) = delete;

 private:
  std::unique_ptr<repr_internal::WalkState> owned_;
};

// True when the composite writing `out` should end its list of parts with
// "…" instead of showing the rest: never while the full text is written;
// in the bounded text, once the walk has shown kMaxReprBytes or `out` has
// grown to it.
bool ReprFull(const std::string& out);

// The first step of a composite's text form; `show` is the text form
// itself, and `depth` the composite's nesting. For the outermost text form
// on this thread, runs the walk (both passes of `show`, on a deep stack when
// the composite is deep), puts its text in `out` and answers true. Inside a
// walk, for a deep composite on a thread whose stack is not a deep one,
// runs `show` on a deep stack in the same walk, puts its text in `out` and
// answers true; otherwise answers false and the text form goes on where it
// is.
bool ShowOnDeepStack(int32_t depth, const std::function<std::string()>& show, std::string* out);

// The text of a part inside a composite's text form: "absent" for a null
// part, else part->Repr(opts), or what the walk's pass makes of it.
std::string PartRepr(const HyperBinary* part, ReprOptions opts);
// The same with the part's short text form, part->String().
std::string PartString(const HyperBinary* part);

}  // namespace hv

#endif  // HV_RECORDS_TEXT_FORM_H_
