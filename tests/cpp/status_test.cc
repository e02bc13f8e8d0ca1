/*
 * Checks base::Status: the name of each numbered code, the "message: CodeName" text, printf-style
 * formatting in the HV_ error macros, and how StatusOr with HV_ASSIGN_OR_RETURN passes a value on
 * or returns the first error.
 */
#include "base/status.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(StatusTest, CodeNamesFollowTheCanonicalTable) {
  struct Case {
    uint32_t code;
    const char* name;
  } cases[] = {
      {0, "OK"},
      {1, "Canceled"},
      {2, "Unknown"},
      {3, "InvalidArgument"},
      {4, "DeadlineExceeded"},
      {5, "NotFound"},
      {6, "AlreadyExists"},
      {7, "PermissionDenied"},
      {8, "ResourceExhausted"},
      {9, "FailedPrecondition"},
      {10, "Aborted"},
      {11, "OutOfRange"},
      {12, "Unimplemented"},
      {13, "Internal"},
      {14, "Unavailable"},
      {15, "DataLoss"},
      {16, "Unauthenticated"},
      {17, "Code(17)"},
      {4294967295u, "Code(4294967295)"},
  };
  // Codes 0 to 16 have names, and any other number, up to the largest uint32, prints as Code(n).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(CodeName(c.code), c.name);
  }
}

TEST(StatusTest, TextIsMessageColonCodeName) {
  EXPECT_EQ(Status(Code::kFailedPrecondition, "nil payload?").Text(),
            "nil payload?: FailedPrecondition");
  EXPECT_EQ(Status(Code::kInternal, "malformed api.HyperBinarySetProto").Text(),
            "malformed api.HyperBinarySetProto: Internal");
  // An OK status has empty text, not "OK".
  EXPECT_EQ(OkStatus().Text(), "");
}

TEST(StatusTest, MessagesAreFormattedWithTheirPlaceholders) {
  // The macros take printf formats: %f gives six decimals and %016llx pads to 16 hex digits. Each
  // status also records the file it was made in.
  Status index = HV_FAILED_PRECONDITION("index (%d) out of range, expects (0, %d)", 70000, 65536);
  EXPECT_EQ(index.Text(), "index (70000) out of range, expects (0, 65536): FailedPrecondition");
  EXPECT_EQ(HV_OUT_OF_RANGE("out-of-bound value (%f) found", -0.25).message(),
            "out-of-bound value (-0.250000) found");
  EXPECT_EQ(HV_FAILED_PRECONDITION("inconsistent hash? expect 0x%016llx, found 0x%016llx", 0xabcULL,
                                   0x123456789abcdef0ULL)
                .message(),
            "inconsistent hash? expect 0x0000000000000abc, found 0x123456789abcdef0");
  EXPECT_STRNE(index.site().file, "");
}

StatusOr<int> Half(int x) {
  if (x % 2 != 0) return HV_INVALID_ARGUMENT("odd");
  return x / 2;
}

Status Quarter(int x, int* out) {
  // Quarter(8) halves to 4, then 2. Quarter(6) halves to 3, and the second Half fails with "odd",
  // which HV_ASSIGN_OR_RETURN returns as Quarter's status.
  HV_ASSIGN_OR_RETURN(int half, Half(x));
  HV_ASSIGN_OR_RETURN(*out, Half(half));
  return OkStatus();
}

TEST(StatusTest, StatusOrCarriesAValueOrAnError) {
  int out = 0;
  EXPECT_TRUE(Quarter(8, &out).ok());
  EXPECT_EQ(out, 2);
  Status failed = Quarter(6, &out);
  EXPECT_EQ(failed.code(), Code::kInvalidArgument);
  EXPECT_EQ(failed.Text(), "odd: InvalidArgument");
  // A StatusOr can never hold an OK status without a value.
  StatusOr<int> broken{OkStatus()};
  EXPECT_FALSE(broken.ok());
  EXPECT_EQ(broken.status().code(), Code::kInternal);
}

}  // namespace
}  // namespace base
