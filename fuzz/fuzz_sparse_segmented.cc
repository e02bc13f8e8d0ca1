// A plain vector built from arbitrary bytes, then every query on it.
//
// Input: [model byte][mode byte][p: 4 bytes][q: 4 bytes][buffer bytes...].
// The model byte picks 0 to 7 (so unknown models are tried too); the mode
// decides how the buffer is formed: the bytes as they are, the bytes
// repeated up to the model's packed length (so the large models are reached
// with short inputs), the absent buffer, or a buffer one byte off.
// Checks: the packing reads back as the bytes, the stable hash is XXH64 of
// the buffer, the identity has one representation, self overlap is the
// segment count, powers compose (raising to p then q equals raising to
// p*q), On agrees with Offsets, and the record round trip keeps the vector.
#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "hv/core/packed_bind.h"
#include "hv/core/sparse_segmented.h"
#include "hv/kinds/knot.h"
#include "hv/ops/bind.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hv_fuzz::InitOrDie();
  return 0;
}

namespace {

// The packing, written out independently: group g of four s-bit offsets is
// the big-endian integer o0 << 3s | o1 << 2s | o2 << s | o3 of s/2 bytes.
std::vector<uint32_t> Unpack(const uint8_t* buf, int s, int32_t segments) {
  std::vector<uint32_t> out(static_cast<size_t>(segments));
  const int stride = s / 2;
  const uint64_t mask = (uint64_t{1} << s) - 1;
  for (int32_t g = 0; g < segments / 4; ++g) {
    uint64_t v = 0;
    for (int b = 0; b < stride; ++b) v = v << 8 | buf[g * stride + b];
    for (int k = 0; k < 4; ++k) out[4 * g + k] = static_cast<uint32_t>(v >> (s * (3 - k)) & mask);
  }
  return out;
}

std::shared_ptr<uint8_t> Copy(const std::string& bytes) {
  std::shared_ptr<uint8_t> copy(new uint8_t[bytes.size() + 1], std::default_delete<uint8_t[]>());
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  return copy;
}

std::string Tile(const std::string& seed, size_t n) {
  std::string out(n, '\0');
  if (seed.empty()) return out;
  for (size_t i = 0; i < n; ++i) out[i] = seed[i % seed.size()];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hv_fuzz::Reader in(data, size);
  const auto model = static_cast<hv::Model>(in.U8() % 8);
  const uint8_t mode = in.U8() % 4;
  const int32_t p = in.I32();
  const int32_t q = in.I32();
  std::string raw = in.Rest();

  const size_t total = static_cast<size_t>(hv::OffsetsTotalByte(model));
  std::string bytes;
  bool absent = false;
  switch (mode) {
    case 0: bytes = raw; break;
    case 1: bytes = Tile(raw, total); break;
    case 2: absent = true; break;
    default: bytes = Tile(raw, raw.size() % 2 ? total + 1 : (total ? total - 1 : 0)); break;
  }

  hv::PackedBytes packed = absent ? nullptr : hv::PackedBytes(Copy(bytes));
  auto made = hv::SparseSegmented::New(model, packed, bytes.size());
  const bool size_ok = absent || bytes.size() == total;
  if (!hv::IsKnownModel(model) || !size_ok) {
    HV_CHECK(!made.ok(), "accepted model %d with %zu bytes (%zu expected)", static_cast<int>(model),
             bytes.size(), total);
    return 0;
  }
  HV_CHECK(made.ok(), "refused a valid buffer: %s", made.status().Text().c_str());
  const hv::SparseSegmented& v = *made;

  const int s = hv::SparsityOffset(model);
  const int32_t segments = hv::Cardinality(model);
  const bool all_zero = absent || bytes.find_first_not_of('\0') == std::string::npos;
  HV_CHECK(v.IsIdentity() == all_zero, "identity flag %d for an all-zero flag %d", v.IsIdentity(),
           all_zero);
  HV_CHECK(v.Model() == model && v.Hint() == hv::Hint::kSparseSegmented && v.Exponent() == 1,
           "header fields");
  const uint64_t expected_hash =
      all_zero ? hv::IdentityHash(model) : XXH64(bytes.data(), bytes.size(), 0);
  HV_CHECK(v.StableHash() == expected_hash, "hash %s, expected %s",
           hv_fuzz::Hex64(v.StableHash()).c_str(), hv_fuzz::Hex64(expected_hash).c_str());

  // Offsets, Offset, OffsetIter and On agree with the packing.
  std::vector<uint32_t> offsets = v.Offsets();
  HV_CHECK(offsets.size() == static_cast<size_t>(segments), "%zu offsets", offsets.size());
  std::vector<uint32_t> reference =
      all_zero ? std::vector<uint32_t>(segments, 0)
               : Unpack(reinterpret_cast<const uint8_t*>(bytes.data()), s, segments);
  HV_CHECK(offsets == reference, "offsets differ from the packing");
  int32_t iterated = 0;
  v.OffsetIter([&](int32_t seg, uint32_t off) {
    HV_CHECK(seg == iterated && off == reference[seg], "iteration at %d", seg);
    ++iterated;
    return true;
  });
  HV_CHECK(iterated == segments, "iterated %d of %d", iterated, segments);
  int32_t zeros = 0;
  for (uint32_t o : reference) zeros += o == 0;
  for (int k = 0; k < 8; ++k) {
    int32_t seg =
        static_cast<int32_t>((static_cast<uint32_t>(p) + 977u * static_cast<uint32_t>(k)) %
                             static_cast<uint32_t>(segments));
    HV_CHECK(HV_MUST(v.Offset(seg)) == reference[seg], "Offset(%d)", seg);
    uint32_t bit = (static_cast<uint32_t>(seg) << s) + reference[seg];
    HV_CHECK(HV_MUST(v.On(bit)), "On(%u) of the set bit", bit);
    uint32_t other =
        (static_cast<uint32_t>(seg) << s) + ((reference[seg] + 1 + (q & 7)) & ((1u << s) - 1));
    if (other != bit) HV_CHECK(!HV_MUST(v.On(other)), "On(%u) of an unset bit", other);
  }
  if (model != hv::Model::k4G16Bit) HV_CHECK(!v.On(v.Width()).ok(), "On(width) accepted");
  if (!v.IsIdentity()) {
    HV_CHECK(!v.Offset(-1).ok() && !v.Offset(segments).ok(), "Offset outside the model accepted");
  }

  // Measures.
  HV_CHECK(HV_MUST(v.Overlap(v)) == segments, "self overlap");
  HV_CHECK(HV_MUST(v.Hamming(v)) == 0, "self Hamming");
  hv::SparseSegmented identity = HV_MUST(hv::SparseSegmented::Identity(model));
  HV_CHECK(HV_MUST(v.Overlap(identity)) == zeros,
           "overlap with the identity is not the zero count");
  hv::SparseSegmented other_model = HV_MUST(hv::SparseSegmented::Identity(
      model == hv::Model::k64K8Bit ? hv::Model::k1M10Bit : hv::Model::k64K8Bit));
  HV_CHECK(!v.Overlap(other_model).ok(), "overlap across models accepted");

  // Powers: raising to p then q equals raising to p*q (32-bit wrapping).
  hv::SparseSegmented vp = HV_MUST(v.Raise(p));
  hv::SparseSegmented vpq = HV_MUST(vp.Raise(q));
  const int32_t pq = static_cast<int32_t>(static_cast<uint32_t>(p) * static_cast<uint32_t>(q));
  hv::SparseSegmented direct = HV_MUST(v.Raise(pq));
  HV_CHECK(vpq.StableHash() == direct.StableHash(), "Raise(%d) then Raise(%d) != Raise(%d)", p, q,
           pq);
  std::vector<uint32_t> powered = vp.Offsets();
  for (int32_t seg = 0; seg < segments; ++seg) {
    uint32_t want = (reference[seg] * static_cast<uint32_t>(p)) & ((1u << s) - 1);
    HV_CHECK(powered[seg] == want, "Raise(%d) at segment %d: %u, expected %u", p, seg, powered[seg],
             want);
  }
  HV_CHECK(HV_MUST(v.Raise(0)).IsIdentity(), "power 0 is not the identity");
  HV_CHECK(HV_MUST(v.Raise(1)).StableHash() == v.StableHash(), "power 1 changed the vector");
  HV_CHECK(HV_MUST(v.Raise(1 << s)).IsIdentity(), "power 2^s is not the identity");
  hv::SparseSegmented inverse = HV_MUST(v.Raise(-1));
  HV_CHECK(HV_MUST(inverse.Raise(-1)).StableHash() == v.StableHash(), "double inverse");
  hv::SparseSegmented bound = HV_MUST(hv::BindDirect({v, inverse}));
  HV_CHECK(bound.IsIdentity(), "x bound with its inverse is not the identity");
  hv::HyperBinaryPtr powered_hb = HV_MUST(v.Power(p));
  HV_CHECK(powered_hb->StableHash() == vp.StableHash(), "Power and Raise differ");

  // Clone, text and record.
  hv::HyperBinaryPtr clone = v.Clone();
  HV_CHECK(clone->StableHash() == v.StableHash(), "clone hash");
  hv_fuzz::TouchTexts(v);
  hv_fuzz::CheckRoundTrip(v);
  return 0;
}
