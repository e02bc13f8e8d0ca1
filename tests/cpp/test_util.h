// Helpers shared by the C++ tests: unwrapping results that must succeed,
// making simple vectors and sets, and checking error values. A helper that
// two test files need lives here, not in a copy in each.
#ifndef HV_TESTS_CPP_TEST_UTIL_H_
#define HV_TESTS_CPP_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/list.h"
#include "base/status.h"
#include "hv/core/hyper_binary.h"
#include "hv/core/model.h"
#include "hv/core/sparse_segmented.h"
#include "hv/kinds/hyper_binary_set.h"
#include "hv/kinds/naming.h"
#include "hv/kinds/sparkle.h"
#include "hv/kinds/sparse_operation.h"

// Defined in a build with AddressSanitizer or ThreadSanitizer (GCC says so
// by its own macros, clang by __has_feature): tests that replace operator
// new, limit the address space or race on purpose skip there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HV_SANITIZED 1
#endif
#endif

namespace hv_test {

// Every model, smallest first.
inline constexpr hv::Model kAllModels[] = {hv::Model::k64K8Bit, hv::Model::k1M10Bit,
                                           hv::Model::k16M12Bit, hv::Model::k256M14Bit,
                                           hv::Model::k4G16Bit};

// The value of a result that must have succeeded; a failure throws, which
// ends the test with the status's text.
template <typename T>
T Must(base::StatusOr<T> result) {
  if (!result.ok()) throw std::runtime_error("unexpected failure: " + result.status().Text());
  return std::move(result).value();
}

// The sparkle of `word` in `domain`.
inline hv::HyperBinaryPtr Word(hv::Model model, const std::string& word,
                               const hv::Domain& domain = hv::Domain()) {
  return std::make_shared<hv::Sparkle>(Must(hv::Sparkle::WithWord(model, domain, word)));
}

inline base::List<hv::HyperBinaryPtr> ListOf(std::vector<hv::HyperBinaryPtr> members) {
  return base::List<hv::HyperBinaryPtr>(std::move(members));
}

// Succeeds when `status` has `code`; tells the status's text otherwise.
//   EXPECT_TRUE(StatusIs(result.status(), Code::kOutOfRange));
inline ::testing::AssertionResult StatusIs(const base::Status& status, base::Code code) {
  if (status.code() == code) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the status is " << base::CodeName(status.code()) << " (\"" << status.message()
         << "\"), not " << base::CodeName(code);
}

// Succeeds when `status` has `code` and exactly `message`.
//   EXPECT_TRUE(StatusIs(status, Code::kFailedPrecondition, "nil payload?"));
inline ::testing::AssertionResult StatusIs(const base::Status& status, base::Code code,
                                           const std::string& message) {
  if (status.code() == code && status.message() == message) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "the status is " << base::CodeName(status.code()) << " (\"" << status.message()
         << "\"), not " << base::CodeName(code) << " (\"" << message << "\")";
}

// The same for the status of a result.
template <typename T>
::testing::AssertionResult StatusIs(const base::StatusOr<T>& result, base::Code code) {
  return StatusIs(result.status(), code);
}
template <typename T>
::testing::AssertionResult StatusIs(const base::StatusOr<T>& result, base::Code code,
                                    const std::string& message) {
  return StatusIs(result.status(), code, message);
}

// Expects a FailedPrecondition with exactly `message`, the error of the
// library's checks on its arguments.
inline void ExpectFailure(const base::Status& status, const std::string& message) {
  EXPECT_TRUE(StatusIs(status, base::Code::kFailedPrecondition, message));
}

// A random plain vector of the model, drawn from the stream (stream, seed).
inline hv::HyperBinaryPtr RandomVector(hv::Model m, uint64_t stream, uint64_t seed) {
  auto v = hv::NewRandomSparseSegmented(*hv::SparseOperation::New(m, stream, seed));
  EXPECT_TRUE(v.ok()) << v.status().Text();
  return std::make_shared<hv::SparseSegmented>(*v);
}

// `n` random plain vectors of the model from one stream, seeds first_seed,
// first_seed + 1, ...
inline std::vector<hv::HyperBinaryPtr> RandomVectors(hv::Model m, uint64_t stream, int n,
                                                     uint64_t first_seed) {
  std::vector<hv::HyperBinaryPtr> out;
  for (int i = 0; i < n; ++i) out.push_back(RandomVector(m, stream, first_seed + i));
  return out;
}

// A vector of the 8-bit model, whose packed form is one byte per segment:
// segment i holds offset_of(i).
inline hv::HyperBinaryPtr Vec8(const std::function<uint8_t(int)>& offset_of) {
  constexpr int kSegments = 256;
  std::shared_ptr<uint8_t> bytes(new uint8_t[kSegments], std::default_delete<uint8_t[]>());
  for (int i = 0; i < kSegments; ++i) bytes.get()[i] = offset_of(i);
  auto v = hv::SparseSegmented::New(hv::Model::k64K8Bit, bytes, kSegments);
  EXPECT_TRUE(v.ok()) << v.status().Text();
  return std::make_shared<hv::SparseSegmented>(*v);
}

// A plain vector as a vector of any kind.
inline hv::HyperBinaryPtr Ptr(const hv::SparseSegmented& v) {
  return std::make_shared<hv::SparseSegmented>(v);
}

// The uniform set of `members`, and the weighted set of `members` with
// `weights`; both must succeed.
inline std::shared_ptr<hv::UniformSet> Uniform(const std::vector<hv::HyperBinaryPtr>& members) {
  return Must(hv::NewUniformSet(base::List<hv::HyperBinaryPtr>(members)));
}
inline std::shared_ptr<hv::WeightedSet> Weighted(const std::vector<double>& weights,
                                                 const std::vector<hv::HyperBinaryPtr>& members) {
  return Must(
      hv::NewWeightedSet(base::List<double>(weights), base::List<hv::HyperBinaryPtr>(members)));
}

// The domain of the bundle tests' words.
inline hv::Domain Fruit() { return hv::Domain::ByName("fruit"); }

// The offsets of the word "apple" in the domain "fruit", the base vector of
// the bundle tests.
inline std::vector<uint32_t> AppleOffsets(hv::Model m) {
  return Must(hv::Sparkle::WithWord(m, Fruit(), "apple")).Core().Offsets();
}

// The base vector with every offset moved by k: vectors of different k
// differ in every segment. k < 0 gives the identity.
inline std::vector<uint32_t> ShiftedOffsets(hv::Model m, int k) {
  std::vector<uint32_t> out = AppleOffsets(m);
  for (uint32_t& o : out) o = k < 0 ? 0 : (o + static_cast<uint32_t>(k)) & hv::SegmentMask(m);
  return out;
}

// The identity vector of the model (every offset 0).
inline hv::HyperBinaryPtr IdentityVector(hv::Model m) {
  return std::make_shared<hv::SparseSegmented>(*hv::SparseSegmented::Identity(m));
}

// The segment-wise sum modulo 2^s of the offsets of `terms`, each taken
// `times` times (negative for the inverse): binding one offset at a time.
inline std::vector<uint32_t> SumOffsets(
    hv::Model m, const std::vector<std::pair<hv::HyperBinaryPtr, int>>& terms) {
  std::vector<uint32_t> out(hv::Cardinality(m), 0);
  for (const auto& [v, times] : terms) {
    std::vector<uint32_t> o = v->Core().Offsets();
    for (size_t i = 0; i < out.size(); ++i) out[i] += static_cast<uint32_t>(times) * o[i];
  }
  for (uint32_t& o : out) o &= hv::SegmentMask(m);
  return out;
}

}  // namespace hv_test

#endif  // HV_TESTS_CPP_TEST_UTIL_H_
