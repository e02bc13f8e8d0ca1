#include "hv/learner.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "hv/bit_ops.h"
#include "hv/registrar.h"
#include "hv/repr.h"
#include "hv/similarity.h"
#include "hv/wire_header.h"

namespace hv {

using base::Status;
using base::StatusOr;

int32_t TruncateToInt32(double value) {
  constexpr double kLimit = 2147483648.0;  // 2^31
  if (std::isnan(value) || value >= kLimit || value <= -kLimit - 1.0) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(value);
}

namespace {

inline uint16_t Low16(int32_t v) { return static_cast<uint16_t>(static_cast<uint32_t>(v)); }
inline int32_t WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Index of the first anchor at or above the dial; anchors.size() if none.
inline size_t FirstAnchorAtOrAbove(const std::vector<uint16_t>& anchors, uint16_t dial) {
  size_t low = 0, high = anchors.size();
  while (low < high) {
    size_t middle = (low + high) / 2;
    if (anchors[middle] < dial) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

// FirstAnchorAtOrAbove for anchors in non-decreasing order, where every
// correct search gives the same index: this one halves the range without a
// branch on the dial (the dials are random, so a branch on them would be
// mispredicted half the time). anchors must not be empty.
inline size_t FirstAnchorAtOrAboveSorted(const uint16_t* anchors, size_t n, uint16_t dial) {
  const uint16_t* base = anchors;
  while (n > 1) {
    const size_t half = n / 2;
    base = base[half] < dial ? base + half : base;
    n -= half;
  }
  return static_cast<size_t>(base - anchors) + (*base < dial);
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
  core_ = other.core_.IsIdentity() ? other.core_ : *std::static_pointer_cast<const SparseSegmented>(other.core_.Clone());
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

Status Learner::CheckLoad(int32_t multiple, int32_t* total) const {
  *total = WrapAdd(multiple, Age());
  if (*total <= 0) return HV_FAILED_PRECONDITION("total load %d not positive?", *total);
  return base::OkStatus();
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
  int32_t age = Age();
  int32_t total;
  HV_RETURN_IF_ERROR(CheckLoad(multiple, &total));
  if (age == 0) {
    EnsureBuffer();
    if (!observed.IsIdentity()) std::memcpy(buffer_.data(), observed.packed().get(), buffer_.size());
  } else {
    const uint16_t threshold = Low16(
        TruncateToInt32(static_cast<double>(multiple) / static_cast<double>(total) * 65535.0));
    EnsureBuffer();
    DispatchModel(Model(), [&](auto m) {
      using P = PackingOf<decltype(m)::value>;
      uint8_t* buf = buffer_.data();
      const uint8_t* seen = observed.packed().get();
      uint32_t current[4], candidate[4];
      for (int32_t seg = 0; seg < ModelTraits<decltype(m)::value>::kSegments; seg += 4) {
        const uint64_t r = pcg_.Uint64();
        P::Get(buf, seg, current);
        P::Get(seen, seg, candidate);
        for (int k = 0; k < 4; ++k) {
          if (static_cast<uint16_t>(r >> (48 - 16 * k)) < threshold) current[k] = candidate[k];
        }
        P::Set(buf, seg, current[0], current[1], current[2], current[3]);
      }
    });
  }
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
  std::vector<SparseSegmented> kept;
  kept.reserve(members.size());
  std::vector<const uint8_t*> cores(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i] == nullptr) return HV_FAILED_PRECONDITION("absent member %d?", static_cast<int>(i));
    kept.push_back(members[i]->Core());
    if (kept[i].Model() != Model()) {
      return HV_FAILED_PRECONDITION("inconsistent model, %s vs. %s", ModelName(Model()).c_str(),
                                    ModelName(kept[i].Model()).c_str());
    }
    cores[i] = kept[i].packed().get();
  }
  std::lock_guard<std::mutex> lock(mu_);
  int32_t total;
  HV_RETURN_IF_ERROR(CheckLoad(multiple, &total));
  std::vector<uint16_t> anchors(members.size());
  double running = 0.0;
  for (size_t i = 0; i < members.size(); ++i) {
    running += weights[i] * static_cast<double>(multiple);
    anchors[i] = Low16(TruncateToInt32(running / static_cast<double>(total) * 65535.0));
  }
  EnsureBuffer();
  // Anchors are in order unless weights are negative or the running sum
  // leaves 16 bits; then only the plain binary search defines the winners.
  const bool sorted = std::is_sorted(anchors.begin(), anchors.end());
  DispatchModel(Model(), [&](auto m) {
    using P = PackingOf<decltype(m)::value>;
    uint8_t* buf = buffer_.data();
    const size_t n = anchors.size();
    auto winner = [&](uint16_t dial) {
      return sorted ? FirstAnchorAtOrAboveSorted(anchors.data(), n, dial)
                    : FirstAnchorAtOrAbove(anchors, dial);
    };
    uint32_t current[4];
    auto pick = [&](auto k, int32_t seg, uint64_t r) {
      const size_t w = winner(static_cast<uint16_t>(r >> (48 - 16 * k.value)));
      if (w < n) current[k.value] = P::template GetInGroup<k.value>(cores[w], seg);
    };
    for (int32_t seg = 0; seg < ModelTraits<decltype(m)::value>::kSegments; seg += 4) {
      const uint64_t r = pcg_.Uint64();
      P::Get(buf, seg, current);
      pick(std::integral_constant<int, 0>(), seg, r);
      pick(std::integral_constant<int, 1>(), seg, r);
      pick(std::integral_constant<int, 2>(), seg, r);
      pick(std::integral_constant<int, 3>(), seg, r);
      P::Set(buf, seg, current[0], current[1], current[2], current[3]);
    }
  });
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
