// The shared test helpers check what they claim to.
#include "tests/cpp/test_util.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/status.h"

namespace hv_test {
namespace {

using base::Code;
using base::Status;
using base::StatusOr;

// Every StatusIs call runs while the array is built, and the loop only renders each result. A
// failure names the actual code with its quoted message, then the wanted code, with a quoted
// message only when one was passed: "other code" shows none. A StatusOr holding a value counts as
// OK with an empty message.
TEST(TestUtilTest, StatusIsComparesTheCodeAndTheExactMessage) {
  const Status failed(Code::kFailedPrecondition, "nil payload?");
  // The outcome as "ok" or the failure's text.
  struct Case {
    const char* name;
    ::testing::AssertionResult result;
    std::string outcome;
  } cases[] = {
      {"code", StatusIs(failed, Code::kFailedPrecondition), "ok"},
      {"code and message", StatusIs(failed, Code::kFailedPrecondition, "nil payload?"), "ok"},
      {"ok", StatusIs(base::OkStatus(), Code::kOk), "ok"},
      {"other code", StatusIs(failed, Code::kInternal),
       "the status is FailedPrecondition (\"nil payload?\"), not Internal"},
      {"other message", StatusIs(failed, Code::kFailedPrecondition, "nil payload"),
       "the status is FailedPrecondition (\"nil payload?\"), not FailedPrecondition "
       "(\"nil payload\")"},
      {"result", StatusIs(StatusOr<int>(failed), Code::kFailedPrecondition, "nil payload?"), "ok"},
      {"result with a value", StatusIs(StatusOr<int>(3), Code::kInvalidArgument),
       "the status is OK (\"\"), not InvalidArgument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An AssertionResult converts to true on success, so passing cases compare as "ok" and failing
    // ones by their message text.
    EXPECT_EQ(c.result ? std::string("ok") : std::string(c.result.message()), c.outcome);
  }
}

TEST(TestUtilTest, MustUnwrapsAValueAndThrowsOnAFailure) {
  EXPECT_EQ(Must(StatusOr<int>(7)), 7);
  try {
    // Must returns the value of an ok StatusOr and throws on a failure, so reaching the next line
    // means nothing was thrown.
    Must(StatusOr<int>(Status(Code::kOutOfRange, "too far")));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    // The thrown text is the prefix, then the status message, then the code name.
    EXPECT_EQ(std::string(e.what()), "unexpected failure: too far: OutOfRange");
  }
}

}  // namespace
}  // namespace hv_test
