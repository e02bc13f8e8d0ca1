/*
 * Rebuilds a vector from a Restoration according to its kind, checking the result against the
 * carried stable hash on every path that returns one. Sparkles and cyclic vectors are drawn again
 * from their model, names and exponent, and a sparse segmented vector is taken as its core.
 * Learners are refused, and every other kind goes to Restorer::Composite. Composite checks the
 * core's hash and model, snapshots the parts, checks their count and model, and measures their
 * nesting. It then sets the composite's shared fields through Fill and its own fields directly.
 */
#include "hv/records/restore.h"

#include <cinttypes>

#include "hv/kinds/composite.h"
#include "hv/kinds/cyclone.h"
#include "hv/kinds/hyper_binary_set.h"
#include "hv/kinds/knot.h"
#include "hv/kinds/octopus.h"
#include "hv/kinds/parcel.h"
#include "hv/kinds/set.h"
#include "hv/kinds/sparkle.h"

namespace hv {

using base::Status;
using base::StatusOr;

namespace {

Status HashCheck(uint64_t computed, uint64_t carried) {
  if (computed != carried) {
    // The computed hash is printed as "expect" and the carried one as "found".
    return HV_FAILED_PRECONDITION("inconsistent hash? expect 0x%016" PRIx64 ", found 0x%016" PRIx64,
                                  computed, carried);
  }
  return base::OkStatus();
}

// Parts present, at least one, all of the core's model.
Status CheckParts(const std::vector<HyperBinaryPtr>& parts, hv::Model model) {
  // Checked before any model, so every composite kind, knots and octopuses included, refuses an
  // empty part list.
  if (parts.empty()) return HV_FAILED_PRECONDITION("no members?");
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == nullptr)
      return HV_FAILED_PRECONDITION("absent member %d?", static_cast<int>(i));
    if (parts[i]->Model() != model) {
      return InconsistentModelError(model, parts[i]->Model());
    }
  }
  return base::OkStatus();
}

// The frozen collection a set, sequence or parcel keeps.
StatusOr<HyperBinarySetPtr> CollectionOf(std::vector<HyperBinaryPtr> parts,
                                         std::vector<double> weights) {
  // No weights means equal weights and a UniformSet; otherwise counts must match, e.g. 3 parts
  // with 2 weights fails with "3 and 2".
  if (weights.empty()) {
    return HyperBinarySetPtr(std::make_shared<UniformSet>(base::List(std::move(parts))));
  }
  if (weights.size() != parts.size()) {
    return HV_FAILED_PRECONDITION("members and weights mismatch: %d and %d",
                                  static_cast<int>(parts.size()), static_cast<int>(weights.size()));
  }
  // Any error from LoadableWeights is returned unchanged, and no collection is made.
  HV_ASSIGN_OR_RETURN(std::vector<double> loadable, LoadableWeights(std::move(weights)));
  return HyperBinarySetPtr(std::make_shared<WeightedSet>(base::List<double>(std::move(loadable)),
                                                         base::List(std::move(parts))));
}

StatusOr<HyperBinaryPtr> Drawn(const Restoration& r) {
  HyperBinaryPtr vector;
  if (r.kind == Hint::kSparkle) {
    // Exponent 0 takes the sparkle's identity rather than raising it.
    if (r.exponent == 0) {
      HV_ASSIGN_OR_RETURN(Sparkle identity, Sparkle::Identity(r.model, r.domain, r.pod));
      vector = std::make_shared<Sparkle>(std::move(identity));
    } else {
      HV_ASSIGN_OR_RETURN(Sparkle raised, Sparkle::Raised(r.model, r.domain, r.pod, r.exponent));
      vector = std::make_shared<Sparkle>(std::move(raised));
    }
  } else {
    CycloneResult made = NewCyclone(r.model, r.domain, r.pod, r.period);
    HV_RETURN_IF_ERROR(made.status);
    vector = made.cyclone;
    // The cyclic vector is made with exponent 1, so Power runs only for other exponents.
    if (r.exponent != 1) {
      HV_ASSIGN_OR_RETURN(vector, vector->Power(r.exponent));
    }
  }
  // The hash is that of the vector after raising, so a record must carry the raised vector's hash.
  HV_RETURN_IF_ERROR(HashCheck(vector->StableHash(), r.stable_hash));
  return vector;
}

}  // namespace

// The one class the composites let set their fields directly.
class Restorer {
 public:
  static StatusOr<HyperBinaryPtr> Composite(Restoration r) {
    // The hash is checked before the model, so a damaged core reports an inconsistent hash rather
    // than an unknown model.
    HV_RETURN_IF_ERROR(HashCheck(r.core.StableHash(), r.stable_hash));
    const hv::Model model = r.core.Model();
    if (!IsKnownModel(model)) return UnknownModelError();
    // The checks, the nesting measure and the stored parts all use this snapshot.
    std::vector<HyperBinaryPtr> parts = SnapshotParts(std::move(r.parts));
    HV_RETURN_IF_ERROR(CheckParts(parts, model));
    // The depth from NestingOf can fail and is otherwise stored in the composite by Fill.
    HV_ASSIGN_OR_RETURN(int32_t depth, NestingOf(parts));
    switch (r.kind) {
      case Hint::kSet: {
        auto set = Fill(std::make_shared<Set>(), r, depth);
        // If the collection fails, the half-filled set is dropped and the error returned.
        HV_ASSIGN_OR_RETURN(set->members_, CollectionOf(std::move(parts), std::move(r.weights)));
        return HyperBinaryPtr(set);
      }
      case Hint::kSequence: {
        auto sequence = Fill(std::make_shared<Sequence>(), r, depth);
        HV_ASSIGN_OR_RETURN(sequence->members_,
                            CollectionOf(std::move(parts), std::move(r.weights)));
        // Only a sequence keeps the start; other kinds ignore it.
        sequence->start_ = r.start;
        return HyperBinaryPtr(sequence);
      }
      case Hint::kParcel: {
        auto parcel = Fill(std::make_shared<Parcel>(), r, depth);
        HV_ASSIGN_OR_RETURN(parcel->parts_, CollectionOf(std::move(parts), std::move(r.weights)));
        return HyperBinaryPtr(parcel);
      }
      case Hint::kKnot: {
        auto knot = Fill(std::make_shared<Knot>(), r, depth);
        knot->parts_ = base::List<HyperBinaryPtr>(std::move(parts));
        return HyperBinaryPtr(knot);
      }
      case Hint::kOctopus: {
        // Keys pair with values by index; each key is checked as a name, e.g. the third reported
        // as "key 2".
        if (r.keys.size() != parts.size()) return HV_FAILED_PRECONDITION("mismatched keys-values?");
        for (size_t i = 0; i < r.keys.size(); ++i) {
          HV_RETURN_IF_ERROR(CheckNameText(("key " + std::to_string(i)).c_str(), r.keys[i]));
        }
        auto octopus = Fill(std::make_shared<Octopus>(), r, depth);
        octopus->keys_ = base::List<std::string>(std::move(r.keys));
        octopus->values_ = base::List<HyperBinaryPtr>(std::move(parts));
        return HyperBinaryPtr(octopus);
      }
      case Hint::kDart: {
        // Exactly three parts, in the order origin, x axis, y axis.
        if (parts.size() != 3) return HV_FAILED_PRECONDITION("absent origin or axis?");
        for (double coordinate : {r.x, r.y}) {
          // The negated range test also refuses NaN coordinates.
          if (!(coordinate >= 0.0 && coordinate <= 1.0)) {
            return HV_OUT_OF_RANGE("out-of-bound value (%f) found", coordinate);
          }
        }
        auto dart = Fill(std::make_shared<Dart>(), r, depth);
        dart->origin_ = parts[0];
        dart->axis_x_ = parts[1];
        dart->axis_y_ = parts[2];
        dart->x_ = r.x;
        dart->y_ = r.y;
        return HyperBinaryPtr(dart);
      }
      // Kinds handled by Restore before this call, as well as unknown ones, end here.
      default:
        return HV_INVALID_ARGUMENT("kind %d is not restored from parts and a core",
                                   static_cast<int>(r.kind));
    }
  }

 private:
  template <typename Kind>
  static std::shared_ptr<Kind> Fill(std::shared_ptr<Kind> made, const Restoration& r,
                                    int32_t depth) {
    // These fields are common to every composite; the recorded exponent is stored as an hv::Exp.
    made->depth_ = depth;
    made->core_ = r.core;
    made->domain_ = r.domain;
    made->pod_ = r.pod;
    made->exp_ = hv::Exp(r.exponent);
    return made;
  }
};

StatusOr<HyperBinaryPtr> Restore(Restoration restoration) {
  switch (restoration.kind) {
    case Hint::kSparkle:
    case Hint::kCyclone: return Drawn(restoration);
    // The core is the whole vector, so only its hash is checked.
    case Hint::kSparseSegmented:
      HV_RETURN_IF_ERROR(HashCheck(restoration.core.StableHash(), restoration.stable_hash));
      return HyperBinaryPtr(std::make_shared<SparseSegmented>(std::move(restoration.core)));
    case Hint::kLearner:
      return HV_INVALID_ARGUMENT("a learner is not restored from parts and a core");
    default: return Restorer::Composite(std::move(restoration));
  }
}

}  // namespace hv
