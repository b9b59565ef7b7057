// The test harness hands every test process the paths of both trees; tests
// write their pictures and find built programs through them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testing/built_paths.h"

namespace halcyte {
namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

TEST(HarnessEnvironment, EveryTestProcessGetsBothTrees) {
  // Run by hand, outside the harness, a test sees neither.
  if (variable("HALCYTE_SOURCE_DIR").empty()) GTEST_SKIP() << "not started by ctest";
  EXPECT_EQ(variable("HALCYTE_SOURCE_DIR"), built::kSourceDir);
  EXPECT_EQ(variable("HALCYTE_BINARY_DIR"), built::kBinaryDir);
}

}  // namespace
}  // namespace halcyte
