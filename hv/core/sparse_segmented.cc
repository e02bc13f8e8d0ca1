#include "hv/core/sparse_segmented.h"

#include <xxhash.h>

#include <cstring>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "hv/core/bit_ops.h"
#include "hv/core/library_init.h"
#include "hv/core/packed_bind.h"
#include "hv/records/text_form.h"
#include "hv/simd/kernels.h"

namespace hv {

using base::Status;
using base::StatusOr;

// ---- HyperBinary defaults ------------------------------------------------

int32_t HyperBinary::Cardinality() const { return Core().Cardinality(); }
hv::Model HyperBinary::Model() const { return Core().Model(); }
uint32_t HyperBinary::Width() const { return Core().Width(); }
uint64_t HyperBinary::StableHash() const { return Core().StableHash(); }

// ---- construction ------------------------------------------------------

StatusOr<SparseSegmented> SparseSegmented::FromPacked(hv::Model model, PackedBytes offsets) {
  if (!IsKnownModel(model)) return UnknownModelError();
  size_t size = static_cast<size_t>(OffsetsTotalByte(model));
  if (offsets != nullptr && size > 0 && !AllZero(offsets.get(), size)) {
    return SparseSegmented(0, model, std::move(offsets));
  }
  return SparseSegmented(IdentityHash(model), model, nullptr);
}

StatusOr<SparseSegmented> SparseSegmented::New(hv::Model model, PackedBytes offsets, size_t size) {
  if (offsets != nullptr && size != static_cast<size_t>(OffsetsTotalByte(model))) {
    return HV_FAILED_PRECONDITION("offsets size mismatch?");
  }
  HV_ASSIGN_OR_RETURN(SparseSegmented vector, FromPacked(model, std::move(offsets)));
  // The caller keeps the buffer and may write it later: its hash is not kept.
  vector.hash_kept_ = vector.IsIdentity();
  return vector;
}

StatusOr<SparseSegmented> SparseSegmented::FromList(hv::Model model,
                                                    const base::List<uint8_t>* offsets) {
  if (offsets == nullptr) return Identity(model);
  base::List<uint8_t> view = *offsets;  // one consistent header
  if (view.size() != static_cast<size_t>(OffsetsTotalByte(model))) {
    return HV_FAILED_PRECONDITION("offsets size mismatch?");
  }
  HV_ASSIGN_OR_RETURN(SparseSegmented vector, FromPacked(model, view.SharedData()));
  // The list's storage may be written later: its hash is not kept.
  vector.hash_kept_ = vector.IsIdentity();
  return vector;
}

StatusOr<SparseSegmented> SparseSegmented::Identity(hv::Model model) {
  return FromPacked(model, nullptr);
}

// ---- queries -------------------------------------------------------------

StatusOr<bool> SparseSegmented::On(uint32_t idx) const {
  uint32_t width = Width();
  if (WidthOffset(model_) < 32 && idx >= width) {
    return HV_FAILED_PRECONDITION("index (%u) out of range, expects (0, %u)", idx, width);
  }
  uint8_t s = SparsityOffset(model_);
  HV_ASSIGN_OR_RETURN(uint32_t offset, Offset(static_cast<int32_t>(idx >> s)));
  return offset == (idx & SegmentMask(model_));
}

StatusOr<uint32_t> SparseSegmented::Offset(int32_t seg) const {
  if (IsIdentity()) return 0u;
  if (seg < 0 || seg >= Cardinality()) {
    return HV_FAILED_PRECONDITION("segment (%d) out of range, expects (0, %d)", seg, Cardinality());
  }
  return DispatchModel(
      model_, [&](auto m) { return PackingOf<decltype(m)::value>::GetOne(offsets_.get(), seg); });
}

std::vector<uint32_t> SparseSegmented::Offsets() const {
  if (!IsKnownModel(model_)) return {};
  std::vector<uint32_t> out(static_cast<size_t>(Cardinality()));
  if (IsIdentity()) return out;
  DispatchModel(model_, [&](auto m) {
    using P = PackingOf<decltype(m)::value>;
    const uint8_t* buf = offsets_.get();
    for (int32_t seg = 0; seg < ModelTraits<decltype(m)::value>::kSegments; seg += 4) {
      P::Get(buf, seg, &out[seg]);
    }
  });
  return out;
}

void SparseSegmented::OffsetIter(const std::function<bool(int32_t, uint32_t)>& fn) const {
  if (!IsKnownModel(model_)) return;
  DispatchModel(model_, [&](auto m) {
    using P = PackingOf<decltype(m)::value>;
    uint32_t group[4];
    for (int32_t seg = 0; seg < Cardinality(); seg += 4) {
      P::Get(offsets_.get(), seg, group);
      for (int32_t k = 0; k < 4; ++k) {
        if (!fn(seg + k, group[k])) return;
      }
    }
  });
}

StatusOr<int32_t> SparseSegmented::Overlap(const SparseSegmented& other) const {
  if (model_ != other.model_) return ModelMismatchError(model_, other.model_);
  if (!IsKnownModel(model_)) return UnknownModelError();
  const uint8_t* a = offsets_.get();
  const uint8_t* b = other.offsets_.get();
  if (a == nullptr && b == nullptr) return Cardinality();
  const Kernels& kernels = KernelsFor(model_);
  if (a == nullptr || b == nullptr) return kernels.zeros(a != nullptr ? a : b);
  return kernels.overlap(a, b);
}

StatusOr<int32_t> SparseSegmented::Hamming(const SparseSegmented& other) const {
  HV_ASSIGN_OR_RETURN(int32_t overlap, Overlap(other));
  return Cardinality() + other.Cardinality() - 2 * overlap;
}

bool SparseSegmented::SameBits(const SparseSegmented& other) const {
  if (model_ != other.model_) return false;
  const uint64_t h = hash_.load(std::memory_order_relaxed);
  const uint64_t other_h = other.hash_.load(std::memory_order_relaxed);
  if (h != 0 && other_h != 0) return h == other_h;
  const uint8_t* a = offsets_.get();
  const uint8_t* b = other.offsets_.get();
  if (a == b) return true;
  // A buffer over a caller's storage may have been zeroed since: it then
  // equals the identity, as its hash would say.
  if (a == nullptr) return AllZero(b, other.packed_size());
  if (b == nullptr) return AllZero(a, packed_size());
  return std::memcmp(a, b, packed_size()) == 0;
}

uint64_t SparseSegmented::StableHash() const {
  uint64_t hash = hash_.load(std::memory_order_relaxed);
  if (hash != 0) return hash;
  if (offsets_ == nullptr) return IdentityHash(model_);
  hash = XXH64(offsets_.get(), packed_size(), 0);
  if (hash_kept_) hash_.store(hash, std::memory_order_relaxed);
  return hash;
}

// ---- power and clone ---------------------------------------------------

StatusOr<SparseSegmented> SparseSegmented::Raise(int32_t p) const {
  if (p == 1) return *this;
  if (p == 0 || IsIdentity()) return Identity(model_);
  if (!IsKnownModel(model_)) return UnknownModelError();
  std::shared_ptr<uint8_t> raised(new uint8_t[packed_size()], std::default_delete<uint8_t[]>());
  HV_RETURN_IF_ERROR(RaiseOffsets(model_, offsets_.get(), p, raised.get()));
  return FromPacked(model_, std::move(raised));
}

StatusOr<HyperBinaryPtr> SparseSegmented::Power(int32_t p) const {
  HV_ASSIGN_OR_RETURN(SparseSegmented raised, Raise(p));
  return HyperBinaryPtr(std::make_shared<SparseSegmented>(std::move(raised)));
}

HyperBinaryPtr SparseSegmented::Clone() const {
  PackedBytes copy;
  if (offsets_ != nullptr) {
    size_t size = packed_size();
    std::shared_ptr<uint8_t> bytes(new uint8_t[size], std::default_delete<uint8_t[]>());
    std::memcpy(bytes.get(), offsets_.get(), size);
    copy = std::move(bytes);
  }
  return std::make_shared<SparseSegmented>(
      SparseSegmented(hash_.load(std::memory_order_relaxed), model_, std::move(copy)));
}

// ---- text and wire forms -------------------------------------------------

std::string SparseSegmented::Repr(ReprOptions opts) const {
  std::string out = KindSymbol(static_cast<int>(Hint::kSparseSegmented));
  if (IsIdentity()) {
    out += "IDENT";
  } else {
    AppendValue(out, opts, kMarkHash, StableHash());
  }
  return out;
}

StatusOr<ProtoPtr> SparseSegmented::ToProto(const base::ContextPtr& ctx) const {
  return base::MaybeValidate<orvane::api::HyperBinaryProto>(
      ctx, [this](const base::ContextPtr&) -> StatusOr<ProtoPtr> {
        auto record = std::make_unique<orvane::api::HyperBinaryProto>();
        record->set_hint(orvane::api::HyperBinaryProto::SPARSE_SEGMENTED);
        record->set_model(static_cast<orvane::api::Model>(model_));
        record->set_stable_hash(StableHash());
        if (offsets_ != nullptr) {
          record->set_offsets(reinterpret_cast<const char*>(offsets_.get()), packed_size());
        }
        return record;
      });
}

}  // namespace hv
