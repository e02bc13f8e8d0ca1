#include "hv/repr.h"

#include <cinttypes>
#include <cstdio>
#include <unordered_set>

#include "hv/deep_stack.h"
#include "hv/library_init.h"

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

namespace {

// The state of the text form being written on this thread, if any.
struct WalkState {
  bool active = false;
  size_t shown = 0;  // text shown by parts so far
  std::unordered_set<const HyperBinary*> composites;
};

WalkState& State() {
  static thread_local WalkState state;
  return state;
}

constexpr char kElided[] = "\u2026";  // …

template <typename Show>
std::string ShowPart(const HyperBinary* part, const Show& show) {
  if (part == nullptr) return "absent";
  ReprWalk walk;  // joins the walk of the composite showing the part
  WalkState& state = State();
  if (state.shown >= kMaxReprBytes) return kElided;
  const bool composite = part->Depth() > 0;
  if (composite && state.composites.count(part) != 0) {
    state.shown += 8;
    return KindSymbol(static_cast<int>(part->Hint())) + kElided;
  }
  std::string text = show(*part);
  // A composite's own text holds its parts', which were counted as they
  // were shown; only what it adds around them is its own.
  state.shown += composite ? 8 : text.size();
  if (composite) state.composites.insert(part);
  return text;
}

}  // namespace

ReprWalk::ReprWalk() : outermost_(!State().active) { State().active = true; }

ReprWalk::~ReprWalk() {
  if (!outermost_) return;
  WalkState& state = State();
  state.active = false;
  state.shown = 0;
  state.composites.clear();
}

bool ShowOnDeepStack(int32_t depth, const std::function<std::string()>& show, std::string* out) {
  if (!NeedsDeepStack(depth)) return false;
  // Text forms cannot fail: without a thread, the walk stays where it is.
  return RunOnDeepStack([&] { *out = show(); }).ok();
}

bool ReprFull(const std::string& out) {
  return out.size() >= kMaxReprBytes || (State().active && State().shown >= kMaxReprBytes);
}

std::string PartRepr(const HyperBinary* part, ReprOptions opts) {
  return ShowPart(part, [opts](const HyperBinary& p) { return p.Repr(opts); });
}

std::string PartString(const HyperBinary* part) {
  return ShowPart(part, [](const HyperBinary& p) { return p.String(); });
}

}  // namespace hv
