// Drawing the packed offsets of a random vector.
#ifndef HV_CORE_RANDOM_OFFSETS_H_
#define HV_CORE_RANDOM_OFFSETS_H_

#include <cstdint>

#include "hv/core/bit_ops.h"
#include "hv/core/model.h"

namespace hv {

// The packed offsets of the random vector of model m with generator seed
// high:low, raised to `exponent`; null (the identity) for exponent 0.
//
// A private generator seeded with high:low gives one 64-bit output per group
// of four segments, in ascending order; its 16-bit fields, most significant
// first, are the raw offsets of the group's four segments, and each offset is
// field * exponent modulo 2^s. The result for exponent e is therefore the
// result for exponent 1 raised to the power e, which is what lets an atomic
// vector be kept as seed and exponent alone.
//
// m must be a known model (callers reject the others first). The buffer holds
// exactly OffsetsTotalByte(m) bytes. Safe to call from any thread.
PackedBytes RandomOffsets(Model m, uint64_t high, uint64_t low, int64_t exponent);

// The same offsets written into out[0 .. OffsetsTotalByte(m) - 1] (every
// byte is written; exponent 0 writes zeros).
void RandomOffsetsInto(Model m, uint64_t high, uint64_t low, int64_t exponent, uint8_t* out);

}  // namespace hv

#endif  // HV_CORE_RANDOM_OFFSETS_H_
