// The plain hypervector: a model and the packed offsets of its segments.
//
// SparseSegmented is a small value (hash, model, shared packed buffer); copies
// share the buffer, which nothing writes once a vector holds it. Every other
// vector kind has one as its core.
//
// The identity vector of a model (every offset 0, the neutral element of
// binding) has no buffer and carries the model's identity hash. A buffer
// of zeros is dropped, so the identity has exactly one representation. A
// default-constructed vector is the empty object of the module's _CTor:
// model 0, no buffer.
//
// The stable hash (XXH64 of the packed bytes) is computed when first asked
// for and kept, for buffers no one writes again; most results of an
// operation are never hashed at all.
#ifndef HV_CORE_SPARSE_SEGMENTED_H_
#define HV_CORE_SPARSE_SEGMENTED_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/list.h"
#include "hv/core/bit_ops.h"
#include "hv/core/hyper_binary.h"

namespace hv {

class SparseSegmented final : public HyperBinary {
 public:
  SparseSegmented() = default;
  SparseSegmented(const SparseSegmented& other)
      : hash_(other.hash_.load(std::memory_order_relaxed)),
        hash_kept_(other.hash_kept_),
        model_(other.model_),
        offsets_(other.offsets_) {}
  SparseSegmented& operator=(const SparseSegmented& other) {
    hash_.store(other.hash_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    hash_kept_ = other.hash_kept_;
    model_ = other.model_;
    offsets_ = other.offsets_;
    return *this;
  }

  // The identity vector when `offsets` is null; otherwise `size` must be
  // OffsetsTotalByte(model) ("offsets size mismatch?"). The buffer is kept
  // without a copy (later writes to it show through the vector; FromPacked
  // takes a buffer no one writes again). Fails with "unknown model" outside
  // the five models.
  static base::StatusOr<SparseSegmented> New(hv::Model model, PackedBytes offsets, size_t size);
  static base::StatusOr<SparseSegmented> Identity(hv::Model model);
  // New() over a byte list, sharing its storage (later writes to the list
  // show through the vector); a null list is the absent buffer.
  static base::StatusOr<SparseSegmented> FromList(hv::Model model,
                                                  const base::List<uint8_t>* offsets);
  // The internal rule of every constructor that produced packed offsets:
  // known model; a present, non-empty buffer that is not all zeros is
  // kept, anything else gives the identity. The buffer is the vector's own
  // (never written again), so its stable hash is kept once computed.
  static base::StatusOr<SparseSegmented> FromPacked(hv::Model model, PackedBytes offsets);

  // Returns true iff the vector has no buffer.
  bool IsIdentity() const { return offsets_ == nullptr; }
  // Whether bit idx is on; idx must be below the width ("index (%d) out of
  // range, expects (0, %d)"), except in MODEL_4G_16BIT.
  base::StatusOr<bool> On(uint32_t idx) const;
  // The offset of segment seg; 0 for the identity, an error for a segment
  // outside the model.
  base::StatusOr<uint32_t> Offset(int32_t seg) const;
  // One offset per segment, in segment order.
  std::vector<uint32_t> Offsets() const;
  // Calls fn(segment, offset) in ascending order until it answers false.
  void OffsetIter(const std::function<bool(int32_t, uint32_t)>& fn) const;
  // Segments with equal offsets; both vectors must have one known model
  // ("model mismatch (%s vs. %s)").
  base::StatusOr<int32_t> Overlap(const SparseSegmented& other) const;
  // Whether the two have the same stable hash: the same model and the same
  // packed bytes (a buffer of zeros equals the identity). Compares the
  // bytes unless both hashes are known; never computes a hash.
  bool SameBits(const SparseSegmented& other) const;
  // Bits in which the vectors differ: 2 per differing segment.
  base::StatusOr<int32_t> Hamming(const SparseSegmented& other) const;
  // The vector raised to p as a plain vector.
  base::StatusOr<SparseSegmented> Raise(int32_t p) const;

  // The packed buffer (null for the identity).
  const PackedBytes& packed() const { return offsets_; }
  size_t packed_size() const { return static_cast<size_t>(OffsetsTotalByte(model_)); }

  // HyperBinary.
  int32_t Cardinality() const override { return hv::Cardinality(model_); }
  hv::Model Model() const override { return model_; }
  uint32_t Width() const override { return hv::Width(model_); }
  HyperBinaryPtr Clone() const override;
  SparseSegmented Core() const override { return *this; }
  const SparseSegmented* StoredCore() const override { return this; }
  int32_t Exponent() const override { return 1; }
  hv::Hint Hint() const override { return Hint::kSparseSegmented; }
  base::StatusOr<HyperBinaryPtr> Power(int32_t p) const override;
  // XXH64 of the buffer; the identity hash of the model for the identity
  // (0 for the empty object). Computed on the first call and kept for a
  // buffer no one writes again (any thread may call it), on every call for
  // a buffer over storage the caller may still write (New, FromList).
  uint64_t StableHash() const override;
  std::string Repr(ReprOptions opts) const override;
  base::StatusOr<ProtoPtr> ToProto(const base::ContextPtr& ctx) const override;

 private:
  SparseSegmented(uint64_t hash, hv::Model model, PackedBytes offsets)
      : hash_(hash), model_(model), offsets_(std::move(offsets)) {}

  // The stable hash once known (0 for "not yet"): always for the identity;
  // for other buffers after the first StableHash() when hash_kept_. Threads
  // racing to fill it store the same value.
  mutable std::atomic<uint64_t> hash_{0};
  // Whether the buffer is the vector's own, so that its hash may be kept;
  // false over a byte list's storage, which later writes reach.
  bool hash_kept_ = true;
  hv::Model model_ = hv::Model::kUnknown;
  PackedBytes offsets_;
};

// The core of a vector for the length of one computation: the one the
// vector keeps, read in place (no copy, no reference count), or else a
// snapshot held here. The vector must outlive the CoreRef.
class CoreRef {
 public:
  explicit CoreRef(const HyperBinary& x) : core_(x.StoredCore()) {
    if (core_ == nullptr) {
      snapshot_ = x.Core();
      core_ = &snapshot_;
    }
  }
  CoreRef(const CoreRef&) = delete;
  CoreRef& operator=(const CoreRef&) = delete;

  const SparseSegmented& operator*() const { return *core_; }
  const SparseSegmented* operator->() const { return core_; }

 private:
  const SparseSegmented* core_;
  SparseSegmented snapshot_;
};

}  // namespace hv

#endif  // HV_CORE_SPARSE_SEGMENTED_H_
