#include "hv/core/bit_ops.h"

namespace hv {

PackedBytes NewPackedBytes(size_t size, uint8_t** data) {
  std::shared_ptr<uint8_t> bytes(new uint8_t[size](), std::default_delete<uint8_t[]>());
  *data = bytes.get();
  return bytes;
}

PackedBytes NewPackedBytesForOverwrite(size_t size, uint8_t** data) {
  std::shared_ptr<uint8_t> bytes(new uint8_t[size], std::default_delete<uint8_t[]>());
  *data = bytes.get();
  return bytes;
}

bool AllZero(const uint8_t* data, size_t size) {
  size_t i = 0;
  for (; i + 64 <= size; i += 64) {
    uint64_t w[8];
    std::memcpy(w, data + i, sizeof(w));
    if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) != 0) return false;
  }
  for (; i < size; ++i) {
    if (data[i] != 0) return false;
  }
  return true;
}

namespace {

// Constant-initialised and trivially destructible: usable before and during
// the load-time initialisation and until the process ends.
constexpr BitOps8Bit kBitOps8Bit;
constexpr BitOps10Bit kBitOps10Bit;
constexpr BitOps12Bit kBitOps12Bit;
constexpr BitOps14Bit kBitOps14Bit;
constexpr BitOps16Bit kBitOps16Bit;

// Indexed by model number; MODEL_UNKNOWN has no packing.
constexpr const BitOps* kBitOpsMapping[kLastModel + 1] = {
    nullptr, &kBitOps8Bit, &kBitOps10Bit, &kBitOps12Bit, &kBitOps14Bit, &kBitOps16Bit,
};

}  // namespace

const BitOps* BitOpsFor(Model m) {
  return IsKnownModel(m) ? kBitOpsMapping[static_cast<int32_t>(m)] : nullptr;
}

void UnpackOffsets(Model m, const uint8_t* packed, uint16_t* out) {
  DispatchModel(m, [&](auto model) {
    constexpr Model M = decltype(model)::value;
    uint32_t group[4];
    for (int32_t seg = 0; seg < ModelTraits<M>::kSegments; seg += 4) {
      PackingOf<M>::Get(packed, seg, group);
      for (int k = 0; k < 4; ++k) out[seg + k] = static_cast<uint16_t>(group[k]);
    }
  });
}

base::Status PackOffsets(Model m, const uint32_t* offsets, uint8_t* out) {
  const int32_t segments = Cardinality(m);
  const uint32_t size = static_cast<uint32_t>(SegmentSize(m));
  for (int32_t seg = 0; seg < segments; ++seg) {
    if (offsets[seg] >= size) {
      return HV_INVALID_ARGUMENT("offset %u of segment %d is outside [0, %u)?", offsets[seg], seg,
                                 size);
    }
  }
  DispatchModel(m, [&](auto model) {
    constexpr Model M = decltype(model)::value;
    for (int32_t seg = 0; seg < ModelTraits<M>::kSegments; seg += 4) {
      PackingOf<M>::Set(out, seg, offsets[seg], offsets[seg + 1], offsets[seg + 2],
                        offsets[seg + 3]);
    }
  });
  return base::OkStatus();
}

}  // namespace hv
