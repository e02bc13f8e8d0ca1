/*
 * Checks how enumeration values map to display names and labels. Each table case pairs a Label
 * result with its expected enum name and label, including empty labels for a value with no label
 * and for a number outside the enumeration. KindSymbol must give a symbol for kinds 0 to 9 and an
 * empty string beyond them. The registered schema files must each be found in the generated
 * descriptor pool.
 */
#include "base/label.h"

#include <gtest/gtest.h>

#include "hv/core/library_init.h"
#include "orvane/api/hv.pb.h"
#include "orvane/api/set_game.pb.h"

namespace base {
namespace {

using orvane::api::HyperBinaryProto;

// Each got field is computed when the table is built, so every Label call has run before the loop.
// SCOPED_TRACE then names the failing case.
TEST(LabelTest, NamesAndLabelsOfEnumerationValues) {
  struct Case {
    const char* trace;
    EnumLabel got;
    const char* name;
    const char* label;
  } cases[] = {
      {"Hint SET", Label(HyperBinaryProto::SET), "Hint", "\U0001FAE7"},
      {"Prewired TRUE", Label(orvane::api::Prewired::TRUE), "Prewired", "\u2705"},
      {"Prewired UNKNOWN", Label(orvane::api::Prewired::UNKNOWN), "Prewired", ""},
      {"Model 64K", Label(orvane::api::MODEL_64K_8BIT), "Model", ""},
      {"Prewired DOWN keeps its variation selector", Label(orvane::api::Prewired::DOWN), "Prewired",
       "\u2B07\uFE0F"},
      {"set-game colour", Label(orvane::api::COLOR_GREEN), "Color", "green"},
      {"a number outside the enumeration", Label(orvane::api::Prewired_E_descriptor(), 12),
       "Prewired", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    EXPECT_EQ(c.got.name, c.name);
    EXPECT_EQ(c.got.label, c.label);
  }
}

TEST(LabelTest, KindSymbolsAreTheHintLabels) {
  EXPECT_EQ(hv::KindSymbol(0), "\u2728");
  EXPECT_EQ(hv::KindSymbol(1), "\U0001F361");
  EXPECT_EQ(hv::KindSymbol(4), "\u26D3\uFE0F");
  EXPECT_EQ(hv::KindSymbol(9), "\U0001F3AF");
  // 10 and -1 both answer an empty string rather than failing.
  EXPECT_EQ(hv::KindSymbol(10), "");
  EXPECT_EQ(hv::KindSymbol(-1), "");
}

TEST(LabelTest, EverySchemaFileIsRegistered) {
  int count = 0;
  const char* const* files = hv::SchemaFiles(&count);
  // The count is fixed, so adding or removing a schema file must change this number. ASSERT stops
  // the test before indexing past count.
  ASSERT_EQ(count, 7);
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(files[i]);
    EXPECT_NE(google::protobuf::DescriptorPool::generated_pool()->FindFileByName(files[i]),
              nullptr);
  }
  EXPECT_NE(google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
                "orvane.api.CalyxorService"),
            nullptr);
}

}  // namespace
}  // namespace base
