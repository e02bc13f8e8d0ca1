/*
 * Checks the hashing helpers. The tests pin FNV-1 64-bit values, including bytes at or above 0x80.
 * They also pin the fixed seed constant and its check, the agreement between the string and byte
 * forms of Hash64, and that CurrTimeAsSeed reads the wall clock in nanoseconds.
 */
#include "hv/core/hash.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace hv {
namespace {

TEST(HashTest, Fnv1KnownValues) {
  const struct {
    std::string input;
    uint64_t want;
  } cases[] = {
      {"", 0xCBF29CE484222325ULL},
      // Reference FNV-1 values; FNV-1a would give 0xaf63dc4c8601ec8c and
      // 0x85944171f73967e8.
      {"a", 0xaf63bd4c8601b7beULL},
      {"foobar", 0x340d8765a4dda9c2ULL},
  };
  for (const auto& c : cases) {
    // The input is printed in quotes so an empty input still shows in the failure message.
    EXPECT_EQ(Fnv1Hash64(c.input), c.want) << '"' << c.input << '"';
  }
}

TEST(HashTest, Fnv1HashesBytesAboveAscii) {
  // Prewired labels are UTF-8; bytes >= 0x80 must enter unsigned.
  const std::string check_mark = "\xE2\x9C\x85";  // U+2705
  uint64_t h = 0xCBF29CE484222325ULL;
  // Each step multiplies by the FNV prime and then XORs in the byte. Looping over uint8_t values
  // keeps each byte unsigned, where a signed char would sign-extend.
  for (uint8_t byte : {0xE2, 0x9C, 0x85}) h = (h * 0x100000001B3ULL) ^ byte;
  EXPECT_EQ(Fnv1Hash64(check_mark), h);
}

TEST(HashTest, HouseSeed) {
  EXPECT_EQ(kOrvanelleSeed, 0x74ca52c0584989deULL);
  EXPECT_EQ(OrvanelleSeed(), kOrvanelleSeed);
  // The seed constant must equal Hash64FromString of a fixed label, and CheckHouseSeed must agree.
  EXPECT_EQ(Hash64FromString("Orvanelle"), kOrvanelleSeed);
  EXPECT_TRUE(CheckHouseSeed().ok());
}

TEST(HashTest, StringAndBytesAgree) {
  const std::string text = "segmented";
  EXPECT_EQ(Hash64FromString(text),
            Hash64FromBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  EXPECT_NE(Hash64FromString(text), Hash64FromString("segmente"));

  // XXH64 of the empty input, seed 0.
  constexpr uint64_t kEmpty = 0xEF46DB3751D8E999ULL;
  EXPECT_EQ(Hash64FromString(""), kEmpty);
  // A null pointer or a real pointer with length 0 must hash like the empty string.
  EXPECT_EQ(Hash64FromBytes(nullptr, 0), kEmpty);
  const uint8_t byte = 0;
  EXPECT_EQ(Hash64FromBytes(&byte, 0), kEmpty);
}

TEST(HashTest, CurrTimeAsSeedIsWallClockNanoseconds) {
  auto now_ns = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  };
  // The seed is bracketed between two system_clock readings, so any clock other than nanoseconds
  // since the epoch would fall outside them.
  const uint64_t before = now_ns();
  const uint64_t seed = CurrTimeAsSeed();
  const uint64_t after = now_ns();
  EXPECT_LE(before, seed);
  EXPECT_LE(seed, after);
}

}  // namespace
}  // namespace hv
