// Sets and sequences: bundles of members bound with a marker of their kind.
//
// A Set bundles its members by their weights and binds the bundle with the
// SET_MARKER sparkle of its own domain; a Sequence first binds member i with
// the domain's STEP sparkle raised to start + i, so positions are part of
// the vector, and binds the bundle with the SEQUENCE_MARKER sparkle. So a
// set, a sequence and a key/value record of the same members are unlike
// each other and unlike a plain bundle. Both keep their member collection
// as passed.
#ifndef HV_KINDS_SET_H_
#define HV_KINDS_SET_H_

#include <memory>

#include "base/list.h"
#include "hv/kinds/composite.h"
#include "hv/kinds/hyper_binary_set.h"

namespace hv {

// Values of the prewired symbols the composites use.
inline constexpr int32_t kPrewiredStep = 1;
inline constexpr int32_t kPrewiredSetMarker = 16;
inline constexpr int32_t kPrewiredSequenceMarker = 17;
inline constexpr int32_t kPrewiredOctopusMarker = 18;

class Set final : public Composite {
 public:
  Set() = default;  // the empty record of the module's _CTor
  const HyperBinarySetPtr& members() const { return members_; }

  hv::Hint Hint() const override { return Hint::kSet; }
  base::StatusOr<HyperBinaryPtr> Power(int32_t p) const override { return PowerOf(*this, p); }
  std::string Repr(ReprOptions opts) const override;
  base::StatusOr<ProtoPtr> ToProto(const base::ContextPtr& ctx) const override;

 private:
  friend class Restorer;  // hv/records/restore.cc
  friend base::StatusOr<std::shared_ptr<Set>> NewSetFull(const hv::Domain&, const hv::Pod&,
                                                         HyperBinarySetPtr);
  HyperBinarySetPtr members_;
};

class Sequence final : public Composite {
 public:
  Sequence() = default;  // the empty record of the module's _CTor
  const HyperBinarySetPtr& members() const { return members_; }
  int32_t Start() const { return start_; }

  hv::Hint Hint() const override { return Hint::kSequence; }
  base::StatusOr<HyperBinaryPtr> Power(int32_t p) const override { return PowerOf(*this, p); }
  std::string Repr(ReprOptions opts) const override;
  base::StatusOr<ProtoPtr> ToProto(const base::ContextPtr& ctx) const override;

 private:
  friend class Restorer;  // hv/records/restore.cc
  friend base::StatusOr<std::shared_ptr<Sequence>> NewSequenceFull(const hv::Domain&,
                                                                   const hv::Pod&, int32_t,
                                                                   HyperBinarySetPtr);
  HyperBinarySetPtr members_;
  int32_t start_ = 0;
};

// Fail with "no members?" for an empty collection, "inconsistent model, %s
// vs. %s" for members of different models, "unknown model".
base::StatusOr<std::shared_ptr<Set>> NewSetFull(const hv::Domain& domain, const hv::Pod& pod,
                                                HyperBinarySetPtr members);
base::StatusOr<std::shared_ptr<Set>> NewSet(const hv::Domain& domain, const hv::Pod& pod,
                                            base::List<HyperBinaryPtr> members);
base::StatusOr<std::shared_ptr<Sequence>> NewSequenceFull(const hv::Domain& domain,
                                                          const hv::Pod& pod, int32_t start,
                                                          HyperBinarySetPtr members);
// Start 0, members as a uniform collection.
base::StatusOr<std::shared_ptr<Sequence>> NewSequence(const hv::Domain& domain, const hv::Pod& pod,
                                                      base::List<HyperBinaryPtr> members);

// The bundle of `parts` (with their weights) by a fresh accumulator of
// (domain id, pod seed), bound with the prewired marker of the domain.
base::StatusOr<SparseSegmented> BundleWithMarker(hv::Model model, const hv::Domain& domain,
                                                 const hv::Pod& pod,
                                                 const std::vector<HyperBinaryPtr>& parts,
                                                 const std::vector<double>& weights,
                                                 int32_t marker);

}  // namespace hv

#endif  // HV_KINDS_SET_H_
