/*
 * Bounds a record's encoded size from above and refuses any record whose bound passes
 * kMaxRecordBytes before ToProto builds it. Bound walks a vector or a collection, remembering each
 * composite's bound by address: a shared part is measured once but added at every use. WriteRecord
 * and WriteCollectionRecord run this bound and then ToProto inside WriteWithin, so both recursive
 * walks run on a deep stack when the depth asks for one.
 */
#include "hv/records/writer.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "hv/core/deep_stack.h"
#include "hv/kinds/knot.h"
#include "hv/kinds/learner.h"
#include "hv/kinds/octopus.h"
#include "hv/kinds/parcel.h"
#include "hv/kinds/set.h"
#include "hv/kinds/sparkle.h"

namespace hv {

using base::StatusOr;

namespace {

// Every record field costs its tag and, for messages and bytes, a length
// prefix: a small constant per field, generously counted. A record's
// header (hint, model, hash, domain, pod, exponent) is bounded by
// kHeaderBytes plus its names.
constexpr int64_t kFieldBytes = 16;
constexpr int64_t kHeaderBytes = 8 * kFieldBytes;

// Saturating sum of non-negative sizes. For a = INT64_MAX - 5 and b = 10, it answers INT64_MAX.
// Once a sum saturates, it stays at INT64_MAX.
int64_t Add(int64_t a, int64_t b) { return b > INT64_MAX - a ? INT64_MAX : a + b; }

// The walk: one bound per distinct object, kept in `seen`, so a part used
// many times is measured once and counted at each use.
class Bound {
 public:
  int64_t Of(const HyperBinary* hb) {
    // A null part still costs its field.
    if (hb == nullptr) return kFieldBytes;
    // Only composites can be reached twice at a cost; a vector made of none
    // is measured on the spot.
    if (hb->Depth() == 0) return Own(*hb);
    // A composite seen before answers its stored bound, so `x = x * x` thirty times costs thirty
    // measurements. Its bound doubles per level and saturates.
    auto found = seen_.find(hb);
    if (found != seen_.end()) return found->second;
    int64_t bytes = Own(*hb);
    seen_.emplace(hb, bytes);
    return bytes;
  }

  // Collections are not remembered by address. One reached through a Set, Sequence or Parcel is
  // measured once, because that enclosing composite is remembered.
  int64_t Of(const HyperBinarySet* set) {
    if (set == nullptr) return kFieldBytes;
    int64_t bytes = kHeaderBytes;
    const std::vector<HyperBinaryPtr> members = set->Members();
    for (const HyperBinaryPtr& member : members)
      bytes = Add(bytes, Add(kFieldBytes, Of(member.get())));
    // A weighted collection adds one field per member for its weight.
    if (set->IsWeighted()) bytes = Add(bytes, static_cast<int64_t>(members.size()) * kFieldBytes);
    return bytes;
  }

 private:
  static int64_t Names(const NamedVector& named) {
    return static_cast<int64_t>(named.domain().Name().size() + named.pod().Word().size());
  }

  int64_t Own(const HyperBinary& hb) {
    int64_t bytes = kHeaderBytes;
    // A model outside the known ones counts no vector bytes.
    const int64_t vector = IsKnownModel(hb.Model()) ? OffsetsTotalByte(hb.Model()) : 0;
    switch (hb.Hint()) {
      case Hint::kSparseSegmented: return Add(bytes, vector);
      case Hint::kLearner: {
        const auto& learner = static_cast<const Learner&>(hb);
        return Add(Add(bytes, vector), Names(learner));
      }
      case Hint::kSparkle:
      // These kinds count their names but no vector bytes.
      case Hint::kCyclone: return Add(bytes, Names(static_cast<const NamedVector&>(hb)));
      case Hint::kSet:
        return Add(Add(bytes, Names(static_cast<const Set&>(hb))),
                   Of(static_cast<const Set&>(hb).members().get()));
      case Hint::kSequence:
        return Add(Add(bytes, Names(static_cast<const Sequence&>(hb))),
                   Of(static_cast<const Sequence&>(hb).members().get()));
      case Hint::kParcel:
        return Add(Add(bytes, Names(static_cast<const Parcel&>(hb))),
                   Of(static_cast<const Parcel&>(hb).parts().get()));
      case Hint::kKnot: {
        const auto& knot = static_cast<const Knot&>(hb);
        bytes = Add(bytes, Names(knot));
        for (const HyperBinaryPtr& part : knot.parts().ToVector()) {
          bytes = Add(bytes, Add(kFieldBytes, Of(part.get())));
        }
        return bytes;
      }
      case Hint::kOctopus: {
        const auto& octopus = static_cast<const Octopus&>(hb);
        bytes = Add(bytes, Names(octopus));
        // Each Octopus key costs its length plus a field.
        for (const std::string& key : octopus.keys().ToVector()) {
          bytes = Add(bytes, Add(kFieldBytes, static_cast<int64_t>(key.size())));
        }
        for (const HyperBinaryPtr& value : octopus.values().ToVector()) {
          bytes = Add(bytes, Add(kFieldBytes, Of(value.get())));
        }
        return bytes;
      }
      case Hint::kDart: {
        const auto& dart = static_cast<const Dart&>(hb);
        bytes = Add(bytes, Names(dart));
        // A Dart always counts three points; a null point costs kFieldBytes.
        for (const HyperBinary* point :
             {dart.origin().get(), dart.axis_x().get(), dart.axis_y().get()}) {
          bytes = Add(bytes, Add(kFieldBytes, Of(point)));
        }
        return bytes;
      }
    }
    // A hint outside the cases above counts only the header.
    return bytes;
  }

  std::unordered_map<const HyperBinary*, int64_t> seen_;
};

base::Status TooLarge(int64_t bound) {
  // INT64_MAX means the sum saturated, so no byte count is shown.
  const std::string size =
      bound == INT64_MAX ? "more than 8 EiB" : "up to " + base::FormatBytes(bound);
  return HV_RESOURCE_EXHAUSTED(
      "record would take %s, more than the largest record written (%s)? (a record writes "
      "every use of a shared part in full)",
      size.c_str(), base::FormatBytes(kMaxRecordBytes).c_str());
}

// Runs a write where it stands for shallow objects, on a deep stack for
// deep ones.
template <typename T, typename Write>
StatusOr<T> WriteWithin(int32_t depth, const Write& write) {
  if (!NeedsDeepStack(depth)) return write();
  // The preset error is what the caller gets if RunOnDeepStack reports success without running the
  // write.
  StatusOr<T> out = HV_INTERNAL("the deep walk did not run");
  HV_RETURN_IF_ERROR(RunOnDeepStack([&] { out = write(); }));
  return out;
}

// A collection is one deeper than its deepest non-null member. An empty one has depth 1.
int32_t DepthOf(const HyperBinarySet& set) {
  int32_t depth = 0;
  for (const HyperBinaryPtr& member : set.Members()) {
    if (member != nullptr) depth = std::max(depth, member->Depth());
  }
  return depth + 1;
}

}  // namespace

// Each call builds a fresh Bound, so its remembered bounds last for one bound only.
int64_t RecordBytesBound(const HyperBinary& hb) { return Bound().Of(&hb); }
int64_t RecordBytesBound(const HyperBinarySet& set) { return Bound().Of(&set); }

StatusOr<ProtoPtr> WriteRecord(const HyperBinary& hb, const base::ContextPtr& ctx) {
  return WriteWithin<ProtoPtr>(hb.Depth(), [&]() -> StatusOr<ProtoPtr> {
    // The bound is computed inside the write, because its walk recurses as deep as the object and
    // needs the same stack as ToProto.
    const int64_t bound = RecordBytesBound(hb);
    if (bound > kMaxRecordBytes) return TooLarge(bound);
    return hb.ToProto(ctx);
  });
}

StatusOr<SetProtoPtr> WriteCollectionRecord(const HyperBinarySet& set,
                                            const base::ContextPtr& ctx) {
  return WriteWithin<SetProtoPtr>(DepthOf(set), [&]() -> StatusOr<SetProtoPtr> {
    const int64_t bound = RecordBytesBound(set);
    if (bound > kMaxRecordBytes) return TooLarge(bound);
    return set.ToProto(ctx);
  });
}

}  // namespace hv
