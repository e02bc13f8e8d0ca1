// The probes are built from the composite's own record of its domain, never
// from the request: the markers and key sparkles that bound a record are
// those of the domain it was bundled in, so a record written with a
// `bundle_seed` of another domain is read with that domain's markers.
#include "server/memory/decode.h"

#include <limits>

#include "hv/core/packed_bind.h"
#include "hv/kinds/hyper_binary_set.h"
#include "hv/kinds/octopus.h"
#include "hv/kinds/set.h"
#include "hv/kinds/sparkle.h"
#include "orvane/api/hv.pb.h"

namespace hv::server {

namespace {

// Converts hv::Hint to the proto enum by its value and takes that enum's name, so error messages
// use the kind names of the API.
std::string KindName(hv::Hint hint) {
  return orvane::api::HyperBinaryProto::Hint_Name(
      static_cast<orvane::api::HyperBinaryProto::Hint>(hint));
}

base::Status WrongKind(const std::string& what, const HyperBinaryPtr& code, hv::Hint expected) {
  return HV_INVALID_ARGUMENT("%s is of kind %s, not %s", what.c_str(),
                             KindName(code->Hint()).c_str(), KindName(expected).c_str());
}

template <typename Kind>
base::StatusOr<const Kind*> As(const HyperBinaryPtr& code, hv::Hint hint, const std::string& what) {
  // The hint is checked before the dynamic_cast is tried. A code whose hint differs fails even if
  // its class would cast, and a matching hint on an object that is not a `Kind` also fails. Both
  // cases become InvalidArgument through WrongKind.
  const Kind* kind = code->Hint() == hint ? dynamic_cast<const Kind*>(code.get()) : nullptr;
  if (kind == nullptr) return WrongKind(what, code, hint);
  return kind;
}

// `core` released by the marker `marker` of `domain` and by `also` (may be
// empty).
base::StatusOr<SparseSegmented> Released(const SparseSegmented& core, const hv::Domain& domain,
                                         int32_t marker, const std::vector<SparseSegmented>& also) {
  // The marker sparkle is drawn from the composite's own model and the given domain, so it lives
  // in the same space as `core`.
  HV_ASSIGN_OR_RETURN(Sparkle mark, Sparkle::WithPrewired(core.Model(), domain, marker));
  std::vector<SparseSegmented> operands{core};
  // Raising to -1 inverts a vector. Binding `core` with the inverse of the marker and of each part
  // in `also` removes those factors: for a core bound as marker * key * value, this leaves the
  // value in the segments where the bundle took it.
  HV_ASSIGN_OR_RETURN(SparseSegmented inverse, mark.Core().Raise(-1));
  operands.push_back(std::move(inverse));
  for (const SparseSegmented& part : also) {
    HV_ASSIGN_OR_RETURN(SparseSegmented inverse_part, part.Raise(-1));
    operands.push_back(std::move(inverse_part));
  }
  // The operands are bound in one call: the core first, then the marker's inverse, then each
  // inverse from `also` in order.
  return BindDirect(operands);
}

base::StatusOr<SparseSegmented> KeyOf(hv::Model model, const hv::Domain& domain,
                                      const std::string& key) {
  // A key's vector is the sparkle of its word in `domain`. A word the library refuses becomes
  // InvalidArgument with the key quoted, so the caller can see which key failed.
  auto sparkle = Sparkle::WithWord(model, domain, key);
  if (!sparkle.ok()) {
    return base::Status(base::Code::kInvalidArgument,
                        "key \"" + key + "\": " + sparkle.status().message());
  }
  return sparkle->Core();
}

}  // namespace

base::StatusOr<SparseSegmented> SetProbe(const HyperBinaryPtr& code, const std::string& what,
                                         int32_t* members) {
  HV_ASSIGN_OR_RETURN(const Set* set, As<Set>(code, Hint::kSet, what));
  // `members()` may be null; a set without a member list counts as 0 members.
  if (members != nullptr) {
    *members = set->members() ? static_cast<int32_t>(set->members()->Count()) : 0;
  }
  // A set is released by its marker alone, with no extra parts.
  return Released(set->Core(), set->domain(), kPrewiredSetMarker, {});
}

base::Status SequencePositions(const HyperBinaryPtr& code, const std::string& what, int32_t* start,
                               int32_t* count) {
  // This only reads the sequence's numbering. A sequence without a member list reports a count of
  // 0, which makes the position range empty.
  HV_ASSIGN_OR_RETURN(const Sequence* sequence, As<Sequence>(code, Hint::kSequence, what));
  *start = sequence->Start();
  *count = sequence->members() ? static_cast<int32_t>(sequence->members()->Count()) : 0;
  return base::OkStatus();
}

base::StatusOr<SparseSegmented> SequenceProbe(const HyperBinaryPtr& code, int32_t pos,
                                              const std::string& what) {
  HV_ASSIGN_OR_RETURN(const Sequence* sequence, As<Sequence>(code, Hint::kSequence, what));
  // The position enters as the STEP sparkle of the sequence's domain raised to `pos`. For example,
  // pos 3 releases STEP^3 together with the SEQUENCE_MARKER.
  HV_ASSIGN_OR_RETURN(Sparkle step,
                      Sparkle::WithPrewired(code->Model(), sequence->domain(), kPrewiredStep));
  HV_ASSIGN_OR_RETURN(SparseSegmented shifted, step.Core().Raise(pos));
  return Released(sequence->Core(), sequence->domain(), kPrewiredSequenceMarker, {shifted});
}

base::StatusOr<SparseSegmented> TentacleProbe(const HyperBinaryPtr& code, const std::string& key,
                                              const std::string& what) {
  HV_ASSIGN_OR_RETURN(const Octopus* record, As<Octopus>(code, Hint::kOctopus, what));
  // The key's sparkle comes from the record's domain, not from the request. The same key string
  // therefore gives a different vector for a record of another domain.
  HV_ASSIGN_OR_RETURN(SparseSegmented key_vector, KeyOf(code->Model(), record->domain(), key));
  return Released(record->Core(), record->domain(), kPrewiredOctopusMarker, {key_vector});
}

base::StatusOr<std::shared_ptr<Learner>> LearnerOf(const HyperBinaryPtr& code,
                                                   const std::string& what) {
  HV_ASSIGN_OR_RETURN(const Learner* learner, As<Learner>(code, Hint::kLearner, what));
  // The copy lets the caller update the learner without changing the one held by `code`, which may
  // be shared through the decoded cache.
  return std::make_shared<Learner>(*learner);
}

base::StatusOr<SparseSegmented> LearnerTentacleProbe(const HyperBinaryPtr& code,
                                                     const std::string& key,
                                                     const std::string& what) {
  HV_ASSIGN_OR_RETURN(const Learner* learner, As<Learner>(code, Hint::kLearner, what));
  HV_ASSIGN_OR_RETURN(SparseSegmented key_vector, KeyOf(code->Model(), learner->domain(), key));
  // The learner's core is read as a record: it is released exactly as TentacleProbe releases a
  // record, using the octopus marker and the key of the learner's domain.
  return Released(learner->Core(), learner->domain(), kPrewiredOctopusMarker, {key_vector});
}

base::StatusOr<SparseSegmented> AnalogyProbe(const HyperBinaryPtr& dst, const HyperBinaryPtr& src,
                                             const HyperBinaryPtr& feature) {
  // src's core is inverted and dst's is taken as is, so the probe is feature * dst * src^-1.
  HV_ASSIGN_OR_RETURN(SparseSegmented inverse, src->Core().Raise(-1));
  return BindDirect({feature->Core(), dst->Core(), inverse});
}

base::Status UpdateLearner(Learner& learner, LearnerUpdate how,
                           const std::vector<HyperBinaryPtr>& observed, int32_t multiple) {
  // A multiple below 1 is refused before the learner is touched.
  if (multiple < 1) return HV_INVALID_ARGUMENT("multiple %d is below 1", multiple);
  // The age is an int32 that every observation adds its weight to.
  const int64_t weight =
      int64_t{multiple} *
      (how == LearnerUpdate::kCluster ? static_cast<int64_t>(observed.size()) : 1);
  // The weight is worked out in 64 bits: a cluster update adds `multiple` for each observation and
  // a semantic update adds `multiple` once. For example, an age of 2^31 - 10 with 4 observations
  // at multiple 3 gives weight 12, which passes the limit and is refused before any observation is
  // bundled.
  if (int64_t{learner.Age()} + weight > std::numeric_limits<int32_t>::max()) {
    return HV_FAILED_PRECONDITION("the learner's age %d and the update's weight %lld pass 2^31 - 1",
                                  learner.Age(), static_cast<long long>(weight));
  }
  if (how == LearnerUpdate::kCluster) {
    for (const HyperBinaryPtr& code : observed) {
      // Each observation is bundled on its own with weight `multiple`. The first error ends the
      // loop and is returned.
      HV_RETURN_IF_ERROR(learner.BundleMultiple(*code, multiple));
    }
    return base::OkStatus();
  }
  // A semantic update first gathers all the observations into one uniform set. Freeze then yields
  // its members and weights for a single UpdateSet call scaled by `multiple`.
  HV_ASSIGN_OR_RETURN(auto context, NewUniformSet(base::List<HyperBinaryPtr>(observed)));
  HV_ASSIGN_OR_RETURN(HyperBinarySetPtr frozen, Freeze(*context));
  return learner.UpdateSet(frozen->Members(), frozen->Weights(), multiple);
}

}  // namespace hv::server
