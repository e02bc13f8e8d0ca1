/*
 * Keeps per-model parameter tables indexed by model number, which InitModelTables and
 * InitIdentityHashes fill at load. Width, segment size, cardinality and byte counts are derived
 * from the two stored offsets. It also formats model names and the three model error statuses.
 */
#include "hv/core/model.h"

#include <xxhash.h>

#include <vector>

namespace hv {

namespace {

// Indexed by model number; entry 0 (MODEL_UNKNOWN) stays 0.
uint8_t width_offset[kLastModel + 1];
uint8_t sparsity_offset[kLastModel + 1];
uint32_t segment_mask[kLastModel + 1];
uint64_t identity_hash[kLastModel + 1];

const char* const kModelNames[] = {
    "MODEL_UNKNOWN",   "MODEL_64K_8BIT",   "MODEL_1M_10BIT",
    "MODEL_16M_12BIT", "MODEL_256M_14BIT", "MODEL_4G_16BIT",
};

// Folds every value outside 1 to 5 onto entry 0, so lookups never index out of range.
inline int Index(Model m) { return IsKnownModel(m) ? static_cast<int>(m) : 0; }

}  // namespace

std::string ModelName(Model m) {
  int32_t n = static_cast<int32_t>(m);
  if (n >= 0 && n <= kLastModel) return kModelNames[n];
  return std::to_string(n);
}

uint8_t WidthOffset(Model m) { return width_offset[Index(m)]; }
uint8_t SparsityOffset(Model m) { return sparsity_offset[Index(m)]; }
uint32_t SegmentMask(Model m) { return segment_mask[Index(m)]; }
uint64_t IdentityHash(Model m) { return identity_hash[Index(m)]; }

uint32_t Width(Model m) {
  unsigned w = WidthOffset(m);
  // The guard avoids a shift by 32: model 5 has w = 32 and answers 0.
  return w >= 32 ? 0 : uint32_t{1} << w;
}

int32_t SegmentSize(Model m) { return static_cast<int32_t>(uint32_t{1} << SparsityOffset(m)); }

int32_t Cardinality(Model m) {
  // For model 1, w = 16 and s = 8 give 1 << 8 = 256 segments; an unknown model reads w = s = 0 and
  // gets 1.
  uint8_t shift = static_cast<uint8_t>(WidthOffset(m) - SparsityOffset(m));
  return shift >= 32 ? 0 : static_cast<int32_t>(uint32_t{1} << shift);
}

double Sparsity(Model m) { return 1.0 / static_cast<double>(uint64_t{1} << SparsityOffset(m)); }

int32_t OffsetsTotalByte(Model m) {
  // Cardinality / 8 groups of eight offsets, each group taking s bytes; for model 1 that is 256 /
  // 8 × 8 = 256 bytes.
  return static_cast<int32_t>(static_cast<uint32_t>(Cardinality(m) >> 3) * SparsityOffset(m));
}

int32_t RandomOverlap(Model) { return 1; }
int32_t ThresNoise(Model) { return 8; }

void InitModelTables() {
  static const uint32_t kMasks[] = {255, 1023, 4095, 16383, 65535};
  for (int m = kFirstModel; m <= kLastModel; ++m) {
    segment_mask[m] = kMasks[m - 1];
    // Model m gets s = 8 + 2(m - 1) and w = 16 + 4(m - 1) = 2s, matching ModelTraits; model 3
    // gives s = 12 and w = 24.
    sparsity_offset[m] = static_cast<uint8_t>(8 + 2 * (m - 1));
    width_offset[m] = static_cast<uint8_t>(16 + 4 * (m - 1));
  }
}

void InitIdentityHashes() {
  for (int m = kFirstModel; m <= kLastModel; ++m) {
    std::vector<unsigned char> zeros(static_cast<size_t>(OffsetsTotalByte(static_cast<Model>(m))));
    // Zero offsets form the identity vector, so this is the hash every identity of the model must
    // report.
    identity_hash[m] = XXH64(zeros.data(), zeros.size(), 0);
  }
}

base::Status UnknownModelError() { return HV_FAILED_PRECONDITION("unknown model"); }

base::Status ModelMismatchError(Model a, Model b) {
  return HV_FAILED_PRECONDITION("model mismatch (%s vs. %s)", ModelName(a).c_str(),
                                ModelName(b).c_str());
}

base::Status InconsistentModelError(Model first, Model other) {
  return HV_FAILED_PRECONDITION("inconsistent model, %s vs. %s", ModelName(first).c_str(),
                                ModelName(other).c_str());
}

}  // namespace hv
