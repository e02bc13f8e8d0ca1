// Runs the library's load-time initialisation once before any test, as the
// Python module does when it is loaded.
#include <gtest/gtest.h>

#include "hv/core/library_init.h"

namespace {

class LibraryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(hv::InitLibrary().ok()); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment());

}  // namespace
