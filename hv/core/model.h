// The five vector models and their parameters.
//
// A model fixes the geometry of a vector: 2^w bits (the width offset w) in
// segments of 2^s bits (the sparsity offset s), one bit on per segment, the
// offset of that bit packed in s bits. In every model w = 2s, so the number
// of segments equals the segment size.
//
// The parameter functions answer from read-only tables that InitModelTables()
// fills once at load; a model outside 1 to 5 reads as 0 in every table. They
// never fail and are safe to call from any thread once loading has finished.
#ifndef HV_CORE_MODEL_H_
#define HV_CORE_MODEL_H_

#include <cstdint>
#include <string>

#include "base/status.h"

namespace hv {

// Same numbers and names as the wire enumeration orvane.api.Model. Any
// 32-bit value can be held; only 1 to 5 name a model.
enum class Model : int32_t {
  kUnknown = 0,
  k64K8Bit = 1,
  k1M10Bit = 2,
  k16M12Bit = 3,
  k256M14Bit = 4,
  k4G16Bit = 5,
};

inline constexpr int32_t kFirstModel = 1;
inline constexpr int32_t kLastModel = 5;

// Returns true iff the model is one of the five vector models.
constexpr bool IsKnownModel(Model m) {
  return static_cast<int32_t>(m) >= kFirstModel && static_cast<int32_t>(m) <= kLastModel;
}

// The enumerator's name ("MODEL_64K_8BIT"), or the decimal number for a
// value without one.
std::string ModelName(Model m);

// The errors of models, one text each (FailedPrecondition):
// "unknown model" for a value outside the five models;
base::Status UnknownModelError();
// "model mismatch (%s vs. %s)" for two operands compared or combined
// pairwise, the first operand's model named first;
base::Status ModelMismatchError(Model a, Model b);
// "inconsistent model, %s vs. %s" for a list of members or operands, the
// first member's model named first, then the differing one.
base::Status InconsistentModelError(Model first, Model other);

uint8_t WidthOffset(Model m);       // w
uint8_t SparsityOffset(Model m);    // s
uint32_t Width(Model m);            // 2^w in 32 bits (0 for 2^32)
int32_t SegmentSize(Model m);       // 2^s
uint32_t SegmentMask(Model m);      // 2^s - 1
int32_t Cardinality(Model m);       // number of segments, 2^(w-s)
double Sparsity(Model m);           // 1 / 2^s
int32_t OffsetsTotalByte(Model m);  // bytes of packed offsets
int32_t RandomOverlap(Model m);     // expected overlap of unrelated vectors
int32_t ThresNoise(Model m);        // noise threshold
// XXH64 (seed 0) of OffsetsTotalByte zero bytes; 0 outside 1 to 5.
uint64_t IdentityHash(Model m);

// Fill the tables: first the masks and offsets, then (after the hash
// self-test) the identity hashes. Both run once, during the library's
// load-time initialisation, before any other function of this header is used.
void InitModelTables();
void InitIdentityHashes();

// Compile-time parameters of a model, for the loops that are specialised
// per model.
template <Model M>
struct ModelTraits {
  static_assert(IsKnownModel(M), "not a vector model");
  static constexpr int kSparsityOffset = 8 + 2 * (static_cast<int>(M) - 1);
  static constexpr int kWidthOffset = 2 * kSparsityOffset;
  static constexpr int32_t kSegments = int32_t{1} << kSparsityOffset;
  static constexpr uint32_t kSegmentMask = (uint32_t{1} << kSparsityOffset) - 1;
  static constexpr int32_t kStride = kSparsityOffset / 2;  // bytes per group of 4
  static constexpr int32_t kTotalBytes = kSegments / 8 * kSparsityOffset;
};

// Calls fn(std::integral_constant<Model, M>{}) for the runtime model m, so
// that fn's body is compiled once per model. m must be a known model.
template <typename Fn>
decltype(auto) DispatchModel(Model m, Fn&& fn);

}  // namespace hv

#include <type_traits>

namespace hv {
template <typename Fn>
decltype(auto) DispatchModel(Model m, Fn&& fn) {
  switch (m) {
    case Model::k64K8Bit: return fn(std::integral_constant<Model, Model::k64K8Bit>{});
    case Model::k1M10Bit: return fn(std::integral_constant<Model, Model::k1M10Bit>{});
    case Model::k16M12Bit: return fn(std::integral_constant<Model, Model::k16M12Bit>{});
    case Model::k256M14Bit: return fn(std::integral_constant<Model, Model::k256M14Bit>{});
    default: return fn(std::integral_constant<Model, Model::k4G16Bit>{});
  }
}
}  // namespace hv

#endif  // HV_CORE_MODEL_H_
