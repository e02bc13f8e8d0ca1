#include "hv/bit_ops.h"

namespace hv {

PackedBytes NewPackedBytes(size_t size, uint8_t** data) {
  std::shared_ptr<uint8_t> bytes(new uint8_t[size](), std::default_delete<uint8_t[]>());
  *data = bytes.get();
  return bytes;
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

}  // namespace hv
