#include "hv/records/text_form.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hv/core/deep_stack.h"
#include "hv/core/library_init.h"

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

namespace repr_internal {

// The passes of a walk (see repr.h).
enum class Pass { kMeasure, kFull, kBounded };

// A part as one text form shows it: its Repr under some options, or its
// String(). Both can appear in one walk (a dart shows its origin's String()
// inside a Repr).
struct ShownPart {
  const HyperBinary* part;
  uint64_t how;
  bool operator==(const ShownPart& other) const { return part == other.part && how == other.how; }
};
constexpr uint64_t kShownByString = uint64_t{1} << 32;  // no ReprOptions value

struct ShownPartHash {
  size_t operator()(const ShownPart& shown) const {
    return std::hash<const void*>()(shown.part) ^ (std::hash<uint64_t>()(shown.how) << 1);
  }
};

struct WalkState {
  Pass pass = Pass::kBounded;
  // kMeasure: the full size of every part measured so far, by identity (the
  // outermost object holds all its parts for the whole walk, so no address
  // is reused meanwhile), and, for each composite being measured, innermost
  // last, the sizes of the parts it has shown so far (its own text holds
  // none of them in this pass).
  std::unordered_map<ShownPart, size_t, ShownPartHash> sizes;
  std::vector<size_t> parts_shown;
  // kMeasure and kFull: the texts of the vectors without parts measured,
  // up to kMaxReprBytes of them, which the full text takes as they are
  // (a plain vector's text is a hash of all its bytes: worth computing once).
  std::unordered_map<ShownPart, std::string, ShownPartHash> leaf_texts;
  size_t leaf_bytes = 0;
  // kBounded: the text shown by parts so far, and the composites shown.
  size_t shown = 0;
  std::unordered_set<const HyperBinary*> composites;
};

}  // namespace repr_internal

namespace {

using repr_internal::Pass;
using repr_internal::ShownPart;
using repr_internal::WalkState;

constexpr char kElided[] = "\u2026";  // …

// Every size past the bound is one byte past it: a measure needs no more,
// and sums of two such sizes can never overflow, however often the parts
// are used (2^64 uses in 64 doublings).
constexpr size_t kPastBound = kMaxReprBytes + 1;
size_t AddSizes(size_t a, size_t b) { return std::min(a + b, kPastBound); }

// The walk on this thread, if any: a pointer, so that the part of a walk
// moved to a deep stack goes on with the caller's state.
WalkState*& Current() {
  static thread_local WalkState* current = nullptr;
  return current;
}

// The thread's walk for a scope.
class UseWalk {
 public:
  explicit UseWalk(WalkState* walk) : previous_(Current()) { Current() = walk; }
  ~UseWalk() { Current() = previous_; }
  UseWalk(const UseWalk&) = delete;
  UseWalk& operator=(const UseWalk&) = delete;

 private:
  WalkState* previous_;
};

// The measure of a part: its text in this pass holds none of its own
// parts' texts, which add their sizes to its entry of parts_shown instead.
// Each distinct part is shown once; a repeat adds its known size.
template <typename Show>
std::string Measure(WalkState& walk, const HyperBinary* part, uint64_t how, const Show& show) {
  const ShownPart key{part, how};
  size_t size;
  if (auto known = walk.sizes.find(key); known != walk.sizes.end()) {
    size = known->second;
  } else {
    walk.parts_shown.push_back(0);
    std::string text = show(*part);
    size = AddSizes(text.size(), walk.parts_shown.back());
    walk.parts_shown.pop_back();
    walk.sizes.emplace(key, size);
    if (part->Depth() == 0 && walk.leaf_bytes + text.size() <= kMaxReprBytes) {
      walk.leaf_bytes += text.size();
      walk.leaf_texts.emplace(key, std::move(text));
    }
  }
  walk.parts_shown.back() = AddSizes(walk.parts_shown.back(), size);
  return std::string();
}

template <typename Show>
std::string ShowPart(const HyperBinary* part, uint64_t how, const Show& show) {
  if (part == nullptr) return "absent";
  ReprWalk walk;  // a part shown outside any walk starts a bounded one
  WalkState& state = *Current();
  switch (state.pass) {
    case Pass::kMeasure: return Measure(state, part, how, show);
    case Pass::kFull: {
      auto known = state.leaf_texts.find(ShownPart{part, how});
      return known != state.leaf_texts.end() ? known->second : show(*part);
    }
    case Pass::kBounded: break;
  }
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

// The outermost text form on this thread: measures the full text, then
// writes it, or the bounded text when the full one would pass the bound.
std::string ShowWhole(int32_t depth, const std::function<std::string()>& show) {
  std::string text;
  auto whole = [&] {
    WalkState walk;
    UseWalk use(&walk);
    walk.pass = Pass::kMeasure;
    walk.parts_shown.push_back(0);
    const size_t own = show().size();  // before reading what its parts add
    const size_t size = AddSizes(own, walk.parts_shown.back());
    walk.sizes.clear();
    walk.parts_shown.clear();
    walk.pass = size <= kMaxReprBytes ? Pass::kFull : Pass::kBounded;
    text = show();
  };
  // Text forms cannot fail: without a thread, the walk stays where it is.
  if (!NeedsDeepStack(depth) || !RunOnDeepStack(whole).ok()) whole();
  return text;
}

}  // namespace

ReprWalk::ReprWalk() {
  if (Current() != nullptr) return;
  owned_ = std::make_unique<WalkState>();
  Current() = owned_.get();
}

ReprWalk::~ReprWalk() {
  if (owned_ != nullptr) Current() = nullptr;
}

bool ShowOnDeepStack(int32_t depth, const std::function<std::string()>& show, std::string* out) {
  if (Current() == nullptr) {
    *out = ShowWhole(depth, show);
    return true;
  }
  if (!NeedsDeepStack(depth)) return false;
  WalkState* walk = Current();
  return RunOnDeepStack([&] {
           UseWalk use(walk);
           *out = show();
         })
      .ok();
}

bool ReprFull(const std::string& out) {
  const WalkState* walk = Current();
  if (walk == nullptr) return out.size() >= kMaxReprBytes;
  switch (walk->pass) {
    case Pass::kMeasure:
      // Past the bound, the measure is known: the rest need not be shown.
      return AddSizes(out.size(), walk->parts_shown.back()) > kMaxReprBytes;
    case Pass::kFull:
      // Only a collection's learner trained meanwhile can get here.
      return out.size() >= 2 * kMaxReprBytes;
    case Pass::kBounded: break;
  }
  return out.size() >= kMaxReprBytes || walk->shown >= kMaxReprBytes;
}

std::string PartRepr(const HyperBinary* part, ReprOptions opts) {
  return ShowPart(part, opts, [opts](const HyperBinary& p) { return p.Repr(opts); });
}

std::string PartString(const HyperBinary* part) {
  return ShowPart(part, repr_internal::kShownByString,
                  [](const HyperBinary& p) { return p.String(); });
}

}  // namespace hv
