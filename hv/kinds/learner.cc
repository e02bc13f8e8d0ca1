#include "hv/kinds/learner.h"

#include <cstring>

#include "hv/core/library_init.h"
#include "hv/ops/similarity.h"
#include "hv/records/header.h"
#include "hv/records/text_form.h"

namespace hv {

using base::Status;
using base::StatusOr;

namespace {

inline int32_t WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

Learner::Learner(hv::Model model, hv::Domain domain, hv::Pod pod, SparseSegmented core)
    : NamedVector(std::move(core), std::move(domain), std::move(pod)),
      model_(model),
      pcg_(PcgGenerator(domain_.ID(), pod_.Seed())) {}

Learner::Learner(const Learner& other) : Learner(other, std::unique_lock<std::mutex>(other.mu_)) {}

Learner::Learner(const Learner& other, std::unique_lock<std::mutex>)
    : NamedVector(other),
      model_(other.model_),
      pcg_(other.pcg_),
      age_(other.Age()),
      buffer_(other.buffer_) {
  core_ = other.core_.IsIdentity()
              ? other.core_
              : *std::static_pointer_cast<const SparseSegmented>(other.core_.Clone());
}

SparseSegmented Learner::Core() const {
  std::lock_guard<std::mutex> lock(mu_);
  return core_;
}

PcgGenerator Learner::pcg() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pcg_;
}

std::vector<uint8_t> Learner::buffer() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buffer_;
}

bool Learner::has_buffer() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !buffer_.empty();
}

StatusOr<std::shared_ptr<Learner>> Learner::New(hv::Model model, const hv::Domain& domain,
                                                const hv::Pod& pod) {
  HV_ASSIGN_OR_RETURN(SparseSegmented identity, SparseSegmented::Identity(model));
  return std::shared_ptr<Learner>(new Learner(model, domain, pod, std::move(identity)));
}

StatusOr<std::shared_ptr<Learner>> Learner::WithSeed(hv::Model model, const Seed128& seed) {
  return New(model, hv::Domain::ByID(seed.High()), hv::Pod::BySeed(seed.Low()));
}

StatusOr<std::shared_ptr<Learner>> Learner::Random(const SparseOperation& so) {
  if (!IsKnownModel(so.Model())) return UnknownModelError();
  HV_ASSIGN_OR_RETURN(Seed128 seed, NewRandomSeed128(so));
  return WithSeed(so.Model(), seed);
}

StatusOr<std::shared_ptr<Learner>> Learner::Full(hv::Model model, const hv::Domain& domain,
                                                 const hv::Pod& pod, int32_t age,
                                                 const PcgGenerator& pcg,
                                                 const std::vector<uint8_t>& buffer) {
  if (!IsKnownModel(model)) return UnknownModelError();
  if (age == 0) return New(model, domain, pod);
  if (buffer.size() != static_cast<size_t>(OffsetsTotalByte(model))) {
    return HV_FAILED_PRECONDITION("buffer size mismatch?");
  }
  HV_ASSIGN_OR_RETURN(std::shared_ptr<Learner> learner, New(model, domain, pod));
  std::lock_guard<std::mutex> lock(learner->mu_);
  learner->buffer_ = buffer;
  learner->pcg_ = pcg;
  learner->age_.store(age);
  HV_RETURN_IF_ERROR(learner->RebuildCore());
  return learner;
}

void Learner::EnsureBuffer() {
  if (buffer_.empty()) buffer_.assign(static_cast<size_t>(OffsetsTotalByte(Model())), 0);
}

Status Learner::RebuildCore() {
  std::shared_ptr<uint8_t> bytes(new uint8_t[buffer_.size()], std::default_delete<uint8_t[]>());
  std::memcpy(bytes.get(), buffer_.data(), buffer_.size());
  HV_ASSIGN_OR_RETURN(core_, SparseSegmented::FromPacked(Model(), std::move(bytes)));
  return base::OkStatus();
}

Status Learner::UpdateOne(const SparseSegmented& observed, int32_t multiple) {
  if (!IsKnownModel(Model())) return UnknownModelError();
  if (observed.Model() != Model()) return ModelMismatchError(observed.Model(), Model());
  std::lock_guard<std::mutex> lock(mu_);
  const int32_t age = Age();
  // The load is checked before the buffer is made: a refused update leaves
  // a fresh learner without one.
  HV_RETURN_IF_ERROR(TotalLoad(age, multiple).status());
  EnsureBuffer();
  HV_RETURN_IF_ERROR(
      AccumulateOne(Model(), buffer_.data(), pcg_, age, observed.packed().get(), multiple));
  age_.store(WrapAdd(age, multiple));
  return RebuildCore();
}

Status Learner::UpdateSet(const std::vector<HyperBinaryPtr>& members,
                          const std::vector<double>& weights, int32_t multiple) {
  if (!IsKnownModel(Model())) return UnknownModelError();
  if (members.empty()) return HV_FAILED_PRECONDITION("no members?");
  if (weights.size() != members.size()) {
    return HV_FAILED_PRECONDITION("members and weights mismatch: %d and %d",
                                  static_cast<int>(members.size()),
                                  static_cast<int>(weights.size()));
  }
  // The members' cores are taken before this learner's lock: a member may
  // be this very learner, and the copies keep every buffer alive meanwhile.
  HV_ASSIGN_OR_RETURN(std::vector<SparseSegmented> kept, MemberCores(Model(), members));
  std::vector<const uint8_t*> cores(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) cores[i] = kept[i].packed().get();
  std::lock_guard<std::mutex> lock(mu_);
  const int32_t age = Age();
  HV_RETURN_IF_ERROR(TotalLoad(age, multiple).status());
  EnsureBuffer();
  HV_RETURN_IF_ERROR(AccumulateSet(Model(), buffer_.data(), pcg_, age, cores, weights, multiple));
  age_.store(WrapAdd(Age(), multiple));
  return RebuildCore();
}

Status Learner::BundleMultiple(const HyperBinary& observed, int32_t weight) {
  if (observed.Model() != Model()) {
    return HV_FAILED_PRECONDITION("mismatched model, %s vs %s", ModelName(observed.Model()).c_str(),
                                  ModelName(Model()).c_str());
  }
  return UpdateOne(observed.Core(), weight);
}

Status Learner::BundleSet(const HyperBinarySet& hbs) {
  HV_RETURN_IF_ERROR(CheckMembers(hbs));
  if (hbs.Model() != Model()) return HV_FAILED_PRECONDITION("mismatched model?");
  // A collection's weight list may have been written after it was made;
  // the learner takes the weights a composite of the collection would.
  HV_ASSIGN_OR_RETURN(HyperBinarySetPtr frozen, Freeze(hbs));
  return UpdateSet(frozen->Members(), frozen->Weights(), 1);
}

StatusOr<double> Learner::Weight(const HyperBinary& probe) const {
  const SparseSegmented probed = probe.Core();  // before Core(): the probe may be this learner
  HV_ASSIGN_OR_RETURN(int32_t overlap, Core().Overlap(probed));
  double segments = static_cast<double>(Cardinality());
  double sparsity = 1.0 / static_cast<double>(uint64_t{1} << SparsityOffset(Model()));
  return (static_cast<double>(overlap) - 1.0) / (segments * (1.0 - sparsity));
}

std::string Learner::Repr(ReprOptions opts) const {
  std::string out = KindSymbol(static_cast<int>(Hint::kLearner));
  out += "{";
  int32_t age = Age();
  if (age > 0) AppendValue(out, opts, kMarkLearnerHash, StableHash());
  out += ",age=" + std::to_string(age) + "}";
  return out;
}

// The record carries the stream state, and, whenever the age is not 0, the
// age and the buffer (zeros for a learner that has none yet), so that every
// learner loads back to the state it was saved in. A record of age 0 is a
// fresh learner by the schema's definition (no buffer, the stream at its
// seed); a trained learner revitalised to age 0 has a buffer and a stream
// moved on, which no record can carry, so it is refused rather than written
// as a record that loads as something else.
StatusOr<ProtoPtr> Learner::ToProto(const base::ContextPtr& ctx) const {
  return base::MaybeValidate<orvane::api::HyperBinaryProto>(
      ctx, [this](const base::ContextPtr&) -> StatusOr<ProtoPtr> {
        std::lock_guard<std::mutex> lock(mu_);
        if (Age() == 0 && !buffer_.empty()) {
          return HV_FAILED_PRECONDITION(
              "trained learner at age 0 cannot be written (its record would load as a fresh "
              "learner); revitalize it to a positive age first?");
        }
        auto record = std::make_unique<orvane::api::HyperBinaryProto>();
        FillHeader(*record, Hint(), core_, &domain_, &pod_, nullptr);
        auto* payload = record->mutable_learner();
        payload->set_rng_state(pcg_.MarshalState());
        int32_t age = Age();
        if (age != 0) {
          payload->set_age(age);
          if (buffer_.empty()) {
            payload->set_buffer(std::string(static_cast<size_t>(OffsetsTotalByte(Model())), '\0'));
          } else {
            payload->set_buffer(reinterpret_cast<const char*>(buffer_.data()), buffer_.size());
          }
        }
        return record;
      });
}

}  // namespace hv
